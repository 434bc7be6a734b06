/*
 * Sends finished clips from the spool's "ready" folder to the server, one at a time, and deletes
 * them once they are delivered or refused for good. A timer calls uploadNext, which checks the
 * settings and the backoff and starts a folder pass on a pool thread; onReadyPassFinished hands
 * the clip it found to sendClip, and onUploadFinished deletes it or plans a retry. At most one
 * pass and one reply run at a time; requests in between are remembered in passAgain and
 * askedWhileSending. Turning capture off deletes the waiting clips.
 */
#include "telemetry/DatasetUploader.h"

#include "logging/PersistentLogger.h"
#include "logging/UserFacingError.h"
#include "platform/ExchangeDeadline.h"
#include "platform/LinkSafeFiles.h"
#include "platform/NetworkLimits.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"
#include "telemetry/SpoolFolders.h"

#include <QDateTime>
#include <QDebug>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace telemetry {

namespace {

constexpr int pollIntervalMs = 45000;
constexpr int transferTimeoutMs = 120000;
// A video without a sidecar may still be waiting for it, so it is left alone until it is this old.
constexpr qint64 orphanGraceMs = 5000;
constexpr qint64 maxSidecarBytes = 4 * 1024 * 1024;
// These properties note on the reply why it was aborted, because abort itself reports only a
// cancelled operation.
constexpr char replyTooLargeProperty[] = "qvReplyTooLarge";
constexpr char replyTimedOutProperty[] = "qvReplyTimedOut";
// A server that trickles its answer must not hold the queue: the whole exchange gets a minute
// plus the time the clip takes at 16 KiB/s.
constexpr qint64 uploadDeadlineBaseMs = 60000;
constexpr qint64 uploadFloorBytesPerSecond = 16 * 1024;

// A clip of 1638400 bytes takes 100 s at the floor rate, so it gets 160 s in all.
qint64 uploadDeadlineMs(qint64 clipBytes)
{
    return uploadDeadlineBaseMs + std::max<qint64>(0, clipBytes) * 1000 / uploadFloorBytesPerSecond;
}

// Counts from its first call and is monotonic, so setting the system clock neither stretches nor
// cuts a backoff or a deadline.
qint64 processClockMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

// The same clip would be refused again, so a retry is pointless. Other failures, 401 and redirects
// among them, leave the clip in the spool.
bool isPermanentRejection(int status)
{
    return status == 400 || status == 413 || status == 415 || status == 422;
}

QHttpPart metadataPart(const QJsonObject &metadata)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"metadata\""));
    part.setHeader(QNetworkRequest::ContentTypeHeader,
                   QStringLiteral("application/json; charset=utf-8"));
    part.setBody(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    return part;
}

QUrl uploadUrl(const QString &baseUrl)
{
    return QUrl(baseUrl + QStringLiteral("/v1/telemetry/clips"), QUrl::TolerantMode);
}

struct ReadyFile
{
    QString path;
    QString baseName;
    qint64 modifiedMs = 0;
};

struct ReadyListing
{
    QList<ReadyFile> sidecars; // oldest first
    QList<ReadyFile> videos;
};

ReadyListing listReady(const QString &ready)
{
    ReadyListing listing;
    // Names are matched here rather than by name filters: foreign files cost one comparison.
    for (QDirIterator it(ready, QDir::Files); it.hasNext();) {
        it.next();
        const QString name = it.fileName();
        QList<ReadyFile> *list = nullptr;
        if (name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive))
            list = &listing.sidecars;
        else if (name.endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive) ||
                 name.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive))
            list = &listing.videos;
        if (!list)
            continue;
        const QFileInfo info = it.fileInfo();
        // completeBaseName drops only the last suffix, so "a.b.json" and "a.b.mp4" both yield
        // "a.b" and are matched as one clip.
        list->append({info.absoluteFilePath(), info.completeBaseName(),
                      info.lastModified().toMSecsSinceEpoch()});
    }
    std::sort(listing.sidecars.begin(), listing.sidecars.end(),
              [](const ReadyFile &a, const ReadyFile &b) {
                  // Equal times are ordered by path, which keeps the upload order the same from
                  // pass to pass.
                  return a.modifiedMs != b.modifiedMs ? a.modifiedMs < b.modifiedMs
                                                      : a.path < b.path;
              });
    return listing;
}

// Clips are matched by base name, not by the sidecar's video_filename, so a video has to share its
// sidecar's base name to be kept. The age is measured with the wall clock because file times are.
void pruneOrphanVideos(const ReadyListing &listing)
{
    QSet<QString> clips;
    for (const ReadyFile &sidecar : listing.sidecars)
        clips.insert(sidecar.baseName);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const ReadyFile &video : listing.videos) {
        if (!clips.contains(video.baseName) && nowMs - video.modifiedMs >= orphanGraceMs)
            QFile::remove(video.path);
    }
}

// The video of a clip, only by its file name: a sidecar cannot point outside "ready". Empty when
// there is none.
QString videoOf(const QDir &ready, const QString &baseName, const QJsonObject &metadata)
{
    QString videoName =
        QFileInfo(metadata.value(QStringLiteral("video_filename")).toString()).fileName();
    if (videoName.isEmpty())
        videoName = baseName + QStringLiteral(".mp4");
    QString videoPath = ready.absoluteFilePath(videoName);
    if (QFileInfo(videoPath).isFile())
        return videoPath;
    // The last resort, reached both when the named video is missing and when no name was given and
    // there is no .mp4.
    videoPath = ready.absoluteFilePath(baseName + QStringLiteral(".avi"));
    return QFileInfo(videoPath).isFile() ? videoPath : QString();
}

struct ClipToSend
{
    QString clipId;
    QString sidecarPath;
    QString videoPath;
    QJsonObject metadata;
};

// The clip of `sidecar` when it and its video can be sent; otherwise the sidecar is deleted (and
// a video that is no regular file of ours).
std::optional<ClipToSend> readClip(const QDir &ready, const ReadyFile &sidecar)
{
    QJsonObject metadata;
    {
        QFile file;
        // A sidecar is a few kilobytes; anything huge, or a link, is not one of ours.
        if (platform::openWithoutFollowingLinks(file, sidecar.path, QIODevice::ReadOnly) !=
                platform::LinkSafeOpen::Opened ||
            file.size() > maxSidecarBytes) {
            QFile::remove(sidecar.path);
            return std::nullopt;
        }
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        if (!document.isObject()) {
            QFile::remove(sidecar.path);
            return std::nullopt;
        }
        metadata = document.object();
    }
    // Taken out of the copy that is uploaded; the sidecar on disk keeps the field.
    metadata.remove(QStringLiteral("decoded_uin"));
    const QString videoPath = videoOf(ready, sidecar.baseName, metadata);
    if (videoPath.isEmpty()) {
        QFile::remove(sidecar.path);
        return std::nullopt;
    }
    {
        // Opened only as a test and closed at the end of the block. sendClip opens the video again
        // and repeats the check, since the file may have changed by then.
        QFile video;
        if (platform::openWithoutFollowingLinks(video, videoPath, QIODevice::ReadOnly) !=
            platform::LinkSafeOpen::Opened) {
            QFile::remove(videoPath);
            QFile::remove(sidecar.path);
            return std::nullopt;
        }
    }
    // Without a textual clip_id, the sidecar's base name identifies the clip in signals and log
    // entries.
    const QJsonValue idValue = metadata.value(QStringLiteral("clip_id"));
    return ClipToSend{idValue.isString() ? idValue.toString() : sidecar.baseName, sidecar.path,
                      videoPath, metadata};
}

} // namespace

// Requests carry a bearer token, so plain http is accepted only for the loopback names, where it
// does not leave the machine. QUrl returns an IPv6 host without brackets, hence the bare "::1".
bool isAllowedUploadUrl(const QUrl &url)
{
    if (!url.isValid() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (host.isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
            host == QLatin1String("::1"));
}

DatasetUploader::DatasetUploader(ServerSettings *settings, AccessTokenProvider *tokens,
                                 const QString &spoolDir, QObject *parent)
    : QObject(parent), settings(settings), tokens(tokens), spoolDir(spoolDir),
      networkManager(new QNetworkAccessManager(this)),
      uploadDeadline(new platform::ExchangeDeadline(this)), clock(&processClockMs)
{
    // Goes through nowMs, so the deadline and the backoff run on the same clock.
    uploadDeadline->setClock([this] { return nowMs(); });
    connect(uploadDeadline, &platform::ExchangeDeadline::expired, this,
            &DatasetUploader::onUploadDeadline);
    uploadTimer.setSingleShot(true);
    // The regular poll finds clips that nobody announced through scheduleUpload.
    pollTimer.setInterval(pollIntervalMs);
    connect(&uploadTimer, &QTimer::timeout, this, &DatasetUploader::uploadNext);
    connect(&readyPass, &QFutureWatcher<ReadyPass>::finished, this,
            &DatasetUploader::onReadyPassFinished);
    connect(&pollTimer, &QTimer::timeout, this, &DatasetUploader::uploadNext);
    pollTimer.start();
    connect(tokens, &AccessTokenProvider::tokenAvailable, this, &DatasetUploader::resetBackoff);
    connect(settings, &ServerSettings::datasetCaptureEnabledChanged, this,
            &DatasetUploader::onCaptureEnabledChanged);
}

DatasetUploader::~DatasetUploader()
{
    if (activeReply) {
        QNetworkReply *reply = activeReply;
        activeReply = nullptr;
        // abort emits finished synchronously; without the disconnect, onUploadFinished would run
        // on an object being destroyed and count a failure. The clip stays in the spool.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    uploadTimer.stop();
    pollTimer.stop();
}

qint64 DatasetUploader::nowMs() const
{
    return clock();
}

// A nextAllowedMs of -1 means that no backoff is set and yields 0.
qint64 DatasetUploader::remainingBackoffMs() const
{
    return std::max<qint64>(0, nextAllowedMs - nowMs());
}

// The earliest attempt wins: with 300 ms left, a request for 500 ms changes nothing, while one for
// 100 ms restarts the timer. The clamp is needed because QTimer takes an int.
void DatasetUploader::startUploadTimer(qint64 delayMs)
{
    const qint64 delay = std::clamp<qint64>(delayMs, 0, INT_MAX);
    if (uploadTimer.isActive()) {
        const qint64 remaining = std::max<qint64>(0, uploadTimerDeadlineMs - nowMs());
        if (delay >= remaining)
            return; // a later attempt never pushes back an earlier one
    }
    uploadTimerDeadlineMs = nowMs() + delay;
    uploadTimer.start(int(delay));
}

void DatasetUploader::scheduleUpload(int delayMs)
{
    if (activeReply) {
        askedWhileSending = true; // looked at again when the reply is in
        return;
    }
    // The wait is the longest of the wish, 10 ms and the remaining backoff, so a caller cannot cut
    // a backoff short.
    startUploadTimer(std::max({qint64(delayMs), qint64(10), remainingBackoffMs()}));
}

// Called when a new token is available, since the earlier failures may have come from the old one.
// During an upload only the counters are cleared.
void DatasetUploader::resetBackoff()
{
    consecutiveFailures = 0;
    nextAllowedMs = -1;
    if (!activeReply)
        startUploadTimer(std::max<qint64>(500, remainingBackoffMs()));
}

void DatasetUploader::onCaptureEnabledChanged(bool enabled)
{
    if (!enabled) {
        purgeReadyClips();
        return;
    }
    if (!activeReply)
        startUploadTimer(std::max<qint64>(500, remainingBackoffMs()));
}

// Goes on to the next clip after 400 ms instead of waiting for the poll. The note in
// askedWhileSending is used up even if nothing is started.
void DatasetUploader::followUp(const Upload &upload)
{
    const bool more = upload.moreWaiting || askedWhileSending;
    askedWhileSending = false;
    if (more && !activeReply)
        startUploadTimer(std::max<qint64>(400, remainingBackoffMs()));
}

void DatasetUploader::dropClip(const QString &sidecarPath, const QString &videoPath)
{
    // The video goes first: if only the sidecar is left behind, readClip deletes it in a later
    // pass instead of sending the clip again.
    if (!videoPath.isEmpty())
        QFile::remove(videoPath);
    QFile::remove(sidecarPath);
}

void DatasetUploader::uploadNext()
{
    if (activeReply)
        return;
    if (!settings->datasetCaptureEnabled()) {
        purgeReadyClips();
        return;
    }
    // The poll timer knows nothing of the backoff and can fire in the middle of it.
    if (nowMs() < nextAllowedMs) {
        scheduleUpload(int(std::min<qint64>(remainingBackoffMs(), INT_MAX)));
        return;
    }
    if (!QFileInfo::exists(readyPath()))
        return;
    const QByteArray token = tokens->accessToken();
    const QString baseUrl = settings->serverBaseUrl();
    bool canSend = !token.isEmpty() && !baseUrl.isEmpty();
    if (canSend && !isAllowedUploadUrl(uploadUrl(baseUrl))) {
        qWarning() << "[DatasetUploader] refusing insecure telemetry upload URL";
        canSend = false;
    }
    // Without a token or a permitted URL the pass still runs, so that orphaned videos do not pile
    // up while nothing can be sent.
    startReadyPass(canSend ? ReadyWork::Pick : ReadyWork::Prune);
}

void DatasetUploader::startReadyPass(ReadyWork work)
{
    if (passRunning) {
        // The kind of work is not remembered. The repeat goes through uploadNext, which chooses
        // again from the current settings, so a purge asked for now still happens if capture stays
        // off.
        passAgain = true; // looked at again when this one is done
        return;
    }
    if (work != ReadyWork::Purge)
        ++readyListings;
    passRunning = true;
    // The pass is static and works on copies of its arguments, so the pool thread touches no
    // member of this object.
    readyPass.setFuture(QtConcurrent::run(&DatasetUploader::runReadyPass, spoolDir, work));
}

void DatasetUploader::onReadyPassFinished()
{
    if (!passRunning)
        return;
    passRunning = false;
    const ReadyPass pass = readyPass.result();
    // A request made during the pass makes its result stale, for instance after a purge was asked
    // for; the clip found is ignored and the folder is read again.
    if (std::exchange(passAgain, false) && !activeReply) {
        startUploadTimer(std::max<qint64>(10, remainingBackoffMs()));
        return;
    }
    // Capture may have been turned off while the pass was running.
    if (pass.found && !activeReply && settings->datasetCaptureEnabled())
        sendClip(pass);
}

void DatasetUploader::sendClip(const ReadyPass &pass)
{
    // Token and address are read again, because both may have changed since uploadNext checked
    // them.
    const QByteArray token = tokens->accessToken();
    const QString baseUrl = settings->serverBaseUrl();
    if (token.isEmpty() || baseUrl.isEmpty())
        return;
    const QUrl url = uploadUrl(baseUrl);
    if (!isAllowedUploadUrl(url))
        return;
    const bool avi = pass.videoPath.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive);

    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    body->append(metadataPart(pass.metadata));
    QHttpPart videoPart;
    videoPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                        avi ? QStringLiteral("form-data; name=\"video\"; filename=\"clip.avi\"")
                            : QStringLiteral("form-data; name=\"video\"; filename=\"clip.mp4\""));
    videoPart.setHeader(QNetworkRequest::ContentTypeHeader,
                        avi ? QStringLiteral("video/x-msvideo") : QStringLiteral("video/mp4"));
    // The file belongs to the body and the body later to the reply, so deleting the reply frees
    // all three. Before the post, deleting the body is enough.
    auto *video = new QFile(body);
    // A link would send whatever it points to.
    if (platform::openWithoutFollowingLinks(*video, pass.videoPath, QIODevice::ReadOnly) !=
        platform::LinkSafeOpen::Opened) {
        delete body;
        dropClip(pass.sidecarPath, pass.videoPath);
        scheduleUpload(100);
        return;
    }
    videoPart.setBodyDevice(video);
    body->append(videoPart);

    QNetworkRequest request(url);
    // A followed redirect would carry the token and the clip to an address that isAllowedUploadUrl
    // has not seen. A redirect answer therefore ends the request and counts as a transient
    // failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token);
    // This limit applies to a transfer that stands still; uploadDeadline bounds the exchange as a
    // whole.
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = networkManager->post(request, body);
    body->setParent(reply);
    activeReply = reply;
    askedWhileSending = false;
    uploadDeadline->startDeadline(uploadDeadlineMs(video->size()));
    // The raw file pointer is valid only as long as the reply lives, which is why onUploadFinished
    // uses it before the reply is deleted.
    const Upload upload{pass.clipId, pass.sidecarPath, pass.videoPath, video, pass.moreWaiting};
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, upload] { onUploadFinished(reply, upload); });
    // The reply is read whole at its end: one larger than the cap is cut off, never taken in.
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        if (reply->bytesAvailable() > platform::maxReplyBodyBytes) {
            reply->setProperty(replyTooLargeProperty, true);
            reply->abort();
        }
    });
}

void DatasetUploader::onUploadFinished(QNetworkReply *reply, const Upload &upload)
{
    // Cleared before anything else, because scheduleUpload and followUp start no timer while a
    // reply is active.
    if (reply == activeReply) {
        activeReply = nullptr;
        uploadDeadline->stop();
    }
    // Windows does not delete an open file, so the video must be closed before dropClip.
    if (upload.video->isOpen())
        upload.video->close();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool tooLarge = reply->property(replyTooLargeProperty).toBool();
    const bool timedOut = reply->property(replyTimedOutProperty).toBool();
    const QByteArray body = tooLarge || timedOut ? QByteArray() : reply->readAll();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    reply->deleteLater();

    // Checked before the status: a reply that was cut off may already carry a 200, yet its answer
    // was not read.
    if (tooLarge || timedOut) {
        onTransientFailure(upload, 0,
                           tooLarge ? QStringLiteral("reply too large")
                                    : QStringLiteral("upload deadline passed"));
        return;
    }

    if (error == QNetworkReply::NoError && (status == 200 || status == 201)) {
        const QJsonObject answer = QJsonDocument::fromJson(body).object();
        const QJsonValue capture = answer.value(QStringLiteral("dataset_capture_enabled"));
        // The server can switch capture through its answer. On false the purge takes this clip
        // along with the rest, and clipUploaded is not emitted; an answer without the field
        // changes nothing.
        if (capture.isBool()) {
            settings->setDatasetCaptureEnabled(capture.toBool());
            if (!capture.toBool()) {
                purgeReadyClips();
                return;
            }
        }
        dropClip(upload.sidecarPath, upload.videoPath);
        consecutiveFailures = 0;
        nextAllowedMs = -1;
        emit clipUploaded(upload.clipId);
        followUp(upload);
        return;
    }

    if (isPermanentRejection(status)) {
        const QString reason = QStringLiteral("HTTP %1").arg(status);
        qWarning() << "[DatasetUploader] dropping permanent-error clip" << upload.clipId << reason;
        PersistentLogger::logEvent(QStringLiteral("telemetry_upload_failed"),
                                   {{QStringLiteral("clipId"), upload.clipId},
                                    {QStringLiteral("httpStatus"), status},
                                    {QStringLiteral("permanent"), true},
                                    {QStringLiteral("reason"), reason}});
        dropClip(upload.sidecarPath, upload.videoPath);
        // A refusal of one clip says nothing against the server, so the next one need not wait.
        consecutiveFailures = 0;
        nextAllowedMs = -1;
        emit uploadFailed(upload.clipId, reason);
        followUp(upload);
        return;
    }
    onTransientFailure(upload, status, errorText);
}

void DatasetUploader::onUploadDeadline()
{
    if (!activeReply)
        return;
    // Has to be set before abort, which runs onUploadFinished before it returns.
    activeReply->setProperty(replyTimedOutProperty, true);
    activeReply->abort(); // the reply's end counts it as a transient failure, inside this call
}

// Keeps the clip and waits 10, 20, 40 and 80 s after the first four failures in a row, then 160 s
// after each further one.
void DatasetUploader::onTransientFailure(const Upload &upload, int status, const QString &errorText)
{
    // The refresh leads to tokenAvailable when it succeeds, and resetBackoff then ends the wait
    // early.
    if (status == 401)
        tokens->requestTokenRefresh();
    consecutiveFailures = std::min(consecutiveFailures + 1, 100);
    const qint64 delay =
        std::min<qint64>(qint64(10000) << (std::min(consecutiveFailures, 5) - 1), 300000);
    // The later time wins, so a new failure does not shorten a wait already set.
    nextAllowedMs = std::max(nextAllowedMs, nowMs() + delay);
    const QString reason = status >= 1
                               ? QStringLiteral("HTTP %1").arg(status)
                               : sanitizeErrorText(errorText, QStringLiteral("network error"));
    PersistentLogger::logEvent(QStringLiteral("telemetry_upload_failed"),
                               {{QStringLiteral("clipId"), upload.clipId},
                                {QStringLiteral("httpStatus"), status},
                                {QStringLiteral("permanent"), false},
                                {QStringLiteral("consecutiveFailures"), consecutiveFailures},
                                {QStringLiteral("reason"), reason}});
    emit uploadFailed(upload.clipId, reason);
    scheduleUpload(int(delay));
}

void DatasetUploader::purgeReadyClips()
{
    startReadyPass(ReadyWork::Purge);
}

// Runs on a pool thread and reports only through its result. Purge empties the folder, Prune
// removes orphaned videos, and Pick does that and then looks for the oldest clip that can be sent.
DatasetUploader::ReadyPass DatasetUploader::runReadyPass(const QString &spoolDir, ReadyWork work)
{
    ReadyPass pass;
    const QString ready = spoolDir + QStringLiteral("/ready");
    // Has to come first, because all the work below deletes files in this folder.
    if (!QFileInfo::exists(ready) || !isSpoolFolder(spoolDir, readyFolderName))
        return pass;
    if (work == ReadyWork::Purge) {
        deleteFilesIn(ready);
        return pass;
    }
    const ReadyListing listing = listReady(ready);
    pruneOrphanVideos(listing);
    if (work != ReadyWork::Pick)
        return pass;
    // Broken clips go at once, all of them: thousands of them neither hold up the next valid
    // clip nor take an attempt each.
    for (qsizetype i = 0; i < listing.sidecars.size(); ++i) {
        // readClip deletes each broken sidecar on the way, so the loop ends at the first valid
        // clip or with none left.
        if (const std::optional<ClipToSend> clip = readClip(QDir(ready), listing.sidecars.at(i))) {
            pass.found = true;
            pass.clipId = clip->clipId;
            pass.sidecarPath = clip->sidecarPath;
            pass.videoPath = clip->videoPath;
            pass.metadata = clip->metadata;
            // Later sidecars have not been read yet and may be broken. With three sidecars and the
            // second one valid, i is 1 and 2 < 3 reports more.
            pass.moreWaiting = i + 1 < listing.sidecars.size();
            return pass;
        }
    }
    return pass;
}

} // namespace telemetry
