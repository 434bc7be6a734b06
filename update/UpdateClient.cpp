/*
 * Asks a server for a newer version and downloads the package it offers, with at most one check
 * and one download running. A check goes from checkNow through sendCheckRequest to
 * onCheckReplyFinished, which follows a redirect or reports the outcome by a signal. A download
 * validates the offer again, writes and hashes each piece as it arrives, and verifies the
 * signature before downloadFinished. checkReply and downloadReply mark what is running, and slots
 * ignore a sender that is not the current reply. Code that aborts a reply sets its reason flag
 * first, because the finished slot runs inside abort().
 */
#include "update/UpdateClient.h"

#include "update/ReleaseVerifier.h"
#include "update/UpdateFolder.h"

#include "logging/PersistentLogger.h"
#include "logging/UserFacingError.h"
#include "platform/ExchangeDeadline.h"
#include "platform/NetworkLimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <QStorageInfo>
#include <QTimer>
#include <QUrlQuery>
#include <QtDebug>

// The vendor API server, a build setting; without one no check can reach a server.
#ifndef QUORVANTA_SERVER_BASE_URL
#define QUORVANTA_SERVER_BASE_URL ""
#endif

namespace {

constexpr auto applicationVersion = "0.2.55";
constexpr auto checkPath = "/v1/updates/latest";
constexpr int checkTimeoutMs = 30000;
// Bytes that keep trickling in reset the time-out above; the whole check, redirects included,
// ends by this deadline all the same, so a start that waits for the first answer goes on offline.
constexpr qint64 checkDeadlineMs = 30000;
constexpr int firstCheckDelayMs = 30000;
// Four hours.
constexpr int periodicCheckMs = 14400000;
// Three minutes without any bytes; traffic restarts the count, so a long download is not cut by
// it.
constexpr int downloadTimeoutMs = 180000;
// A package has no fixed deadline: its announced size is not covered by the signature, and a
// large one on a slow but steady line should still arrive. Instead every minute of the download
// must bring at least 16 KiB/s on average.
constexpr qint64 downloadFloorWindowMs = 60000;
// 16 * 1024 * 60000 / 1000 = 983040 bytes per one-minute window.
constexpr qint64 downloadFloorBytes = qint64(16) * 1024 * downloadFloorWindowMs / 1000;
constexpr int redirectLimit = 3;
// A check answer, or an error answer to a download, is held in memory whole.
constexpr qint64 maxReplyBodyBytes = platform::maxReplyBodyBytes;
// A package may exceed its announced size by this much; without one, the ceiling holds, and no
// offer may announce more than it.
constexpr qint64 downloadSizeMarginBytes = 1048576;
constexpr qint64 downloadCeilingBytes = qint64(512) * 1048576;
constexpr qint64 downloadReadBufferBytes = 262144;
// Qt inflates a compressed body on this thread and refuses one that grows far beyond anything real
// (a gzip bomb) once this much came out of it; at its default of 10 MiB that alone holds the window
// for some 60 ms.
constexpr qint64 decompressionCheckAfterBytes = 1048576;

// A text from the server shown inside one of ours: a long one would stretch the box it is in.
QString clippedForText(const QString &text)
{
    constexpr qsizetype shownCharacters = 40;
    // A text of 40 characters is shown whole; one of 41 becomes its first 40 and an ellipsis.
    return text.size() <= shownCharacters ? text : text.left(shownCharacters) + QChar(0x2026);
}

// An announced 10000000 bytes gives a limit of 11048576. A size of 0 or less counts as not
// announced and gives the 512 MiB ceiling. The sum cannot overflow, because validateUpdateInfo has
// refused sizes above that ceiling before a download starts.
qint64 downloadLimitFor(const UpdateInfo &info)
{
    return info.size_bytes > 0 ? info.size_bytes + downloadSizeMarginBytes : downloadCeilingBytes;
}

// Gives 0 when no HTTP status line arrived, for example after a failed connection, so such a reply
// matches neither 200 nor a redirect.
int httpStatusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QNetworkRequest makeRequest(const QUrl &url, int timeoutMs)
{
    QNetworkRequest request(url);
    // Qt must not follow redirects by itself: each hop has to come back to the finished slots,
    // where validateRedirect and redirectLimit are applied.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    request.setDecompressedSafetyCheckThreshold(decompressionCheckAfterBytes);
    return request;
}

// Qt may end a transfer whose connection closed in the middle of the body without an error. Such
// a body is shorter than the length the reply announced or, without one (chunked), than the length
// the caller expects otherwise (0: none). (Qt drops the length of a body it decodes.)
bool endedShortOfDeclaredLength(QNetworkReply *reply, qint64 receivedBytes,
                                qint64 expectedWithoutAnnouncedLength = 0)
{
    bool announced = false;
    const qint64 length =
        reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
    // With 1000 bytes announced and 600 received the body is short. Without an announced length,
    // 4000 bytes against an expected 5000 are short too, while an expected 0 can never be
    // undercut.
    return receivedBytes < (announced ? length : expectedWithoutAnnouncedLength);
}

QString tooLargeText()
{
    return QStringLiteral("Ответ сервера обновлений слишком велик (более %1 МБ)")
        .arg(maxReplyBodyBytes / 1048576);
}

} // namespace

UpdateClient::UpdateClient(QObject *parent) : UpdateClient(builtInServerBaseUrl(), parent) {}

UpdateClient::UpdateClient(const QString &serverBaseUrl, QObject *parent)
    : UpdateClient(serverBaseUrl, new QNetworkAccessManager, parent)
{}

// Takes ownership of `network`, which is destroyed with this client; the constructor above passes
// one without a parent and relies on that.
UpdateClient::UpdateClient(const QString &serverBaseUrl, QNetworkAccessManager *network,
                           QObject *parent)
    : QObject(parent), serverBaseUrl(serverBaseUrl), network(network),
      periodicTimer(new QTimer(this)), checkDeadline(new platform::ExchangeDeadline(this)),
      downloadDeadline(new platform::ExchangeDeadline(this))
{
    network->setParent(this);
    qRegisterMetaType<UpdateInfo>();
    // Decided once here. Without a usable key checkNow refuses before it sends anything.
    packagesVerifiable = ReleaseVerifier::isReleaseKeyValid();
    if (!packagesVerifiable)
        qWarning("[UpdateClient] release pubkey init failed — updates disabled");

    periodicTimer->setSingleShot(false);
    periodicTimer->setInterval(periodicCheckMs);
    connect(periodicTimer, &QTimer::timeout, this, &UpdateClient::onPeriodicTick);
    periodicTimer->start();
    connect(checkDeadline, &platform::ExchangeDeadline::expired, this,
            &UpdateClient::onCheckDeadline);
    connect(downloadDeadline, &platform::ExchangeDeadline::expired, this,
            &UpdateClient::onDownloadDeadline);

    // The repeating timer first fires after four hours, so this single shot makes the early check.
    // It stands back when a check is running or has already ended, even in failure. With `this` as
    // its context it cannot fire after the client is gone.
    QTimer::singleShot(firstCheckDelayMs, this, [this] {
        if (!completedCheck && !isCheckInProgress())
            checkNow(true);
    });

    qInfo().noquote() << "[UpdateClient] server  =" << updateServerBaseUrl()
                      << "channel =" << updateChannel() << "version =" << currentVersion();
}

UpdateClient::~UpdateClient()
{
    abortDownload(false);
    if (QNetworkReply *reply = std::exchange(checkReply, nullptr)) {
        // Disconnected before the abort, which would otherwise call onCheckReplyFinished on an
        // object that is being destroyed and emit a failure from it.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void UpdateClient::setClock(std::function<qint64()> clock)
{
    // Both deadlines get the same clock: the first takes a copy, the second the original.
    checkDeadline->setClock(clock);
    downloadDeadline->setClock(std::move(clock));
}

// Qt reports a compressed body that does not decompress, but when the server keeps the
// connection open it ends the reply only once the transfer time-out fires: end it at once.
void UpdateClient::watchForUndecodableBody(QNetworkReply *reply, QNetworkReply *const &current,
                                           bool *undecodable)
{
    // `current` refers to the member pointer itself, so the lambdas see its value at the time they
    // run, not at the time of connecting. A reply that a redirect or a cancel has replaced no
    // longer matches it. The flag is a member as well and lives as long as the connection's
    // context.
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, reply, &current, undecodable](QNetworkReply::NetworkError error) {
                if (error != QNetworkReply::UnknownContentError || reply != current ||
                    httpStatusOf(reply) != 200)
                    return;
                *undecodable = true;
                // Not inside Qt's own error report: the reply is still being set up for it.
                QMetaObject::invokeMethod(
                    this,
                    [guarded = QPointer<QNetworkReply>(reply), &current] {
                        // By the time the queued call runs the reply may be deleted, which empties
                        // the QPointer, or finished, which clears the member. In both cases there
                        // is nothing left to abort.
                        if (guarded && guarded == current)
                            guarded->abort();
                    },
                    Qt::QueuedConnection);
            });
}

QString UpdateClient::currentVersion()
{
    return QString::fromLatin1(applicationVersion);
}

QString UpdateClient::updateChannel()
{
    const QString channel =
        QSettings().value(QStringLiteral("updates/channel"), QStringLiteral("stable")).toString();
    // Any other stored value counts as stable, so one of these two names goes to the server and
    // into the comparison with an offer.
    if (channel == u"stable" || channel == u"beta")
        return channel;
    return QStringLiteral("stable");
}

QString UpdateClient::builtInServerBaseUrl()
{
    return QString::fromUtf8(QUORVANTA_SERVER_BASE_URL);
}

QString UpdateClient::updateServerBaseUrl() const
{
    // checkPath begins with a slash, so the base must end without one: "host/api//" becomes
    // "host/api". A setting of blanks or slashes alone becomes empty, which checkNow reports as no
    // server.
    QString base = serverBaseUrl.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

QString UpdateClient::downloadFileName(const QString &version)
{
    return QStringLiteral("Quorvanta-%1.zip").arg(shownVersion(version));
}

QString UpdateClient::noServerText()
{
    return QStringLiteral("В этой сборке программы не настроен сервер обновлений");
}

QString UpdateClient::noReleaseKeyText()
{
    return QStringLiteral("В этой сборке программы нет ключа для проверки подписи обновлений");
}

// Applied twice to an offer: when the server's answer arrives and again when its download starts.
// The first rule that fails supplies the text, and `error` may be null. A size that is too large
// is rounded up in its text, so 536870913 bytes read as 513 MB rather than as the permitted 512.
bool UpdateClient::validateUpdateInfo(const UpdateInfo &info, const QString &currentVersion,
                                      const QString &expectedChannel, QString *error)
{
    const auto refuse = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    SemVer offered;
    if (!parseSemVer(info.version, &offered))
        return refuse(
            QStringLiteral("Некорректная версия обновления: %1").arg(clippedForText(info.version)));
    SemVer current;
    if (!parseSemVer(currentVersion, &current))
        return refuse(QStringLiteral("Некорректная текущая версия: %1").arg(currentVersion));
    // A signature proves where a package comes from, not that it is newer, so an older or equal
    // version is refused here. With 0.2.55 running, 0.2.55 compares as 0 and is refused, and
    // 0.2.56 passes.
    if (compareSemVer(offered, current) <= 0)
        return refuse(QStringLiteral("Отклонён откат или повтор той же версии (%1 <= %2)")
                          .arg(shownVersion(info.version), currentVersion));
    // The channel setting is read anew for each validation, so an offer found on one channel is
    // refused at download time if the user has switched since.
    if (info.channel != expectedChannel)
        return refuse(QStringLiteral("Несовпадение канала обновлений: ожидался %1, получен %2")
                          .arg(expectedChannel, info.channel));
    const QUrl url(info.url);
    if (!isAllowedServerUrl(url))
        return refuse(
            QStringLiteral("Небезопасный или некорректный URL обновления: %1").arg(info.url));
    // Only the path is looked at, so a query after the name does no harm: "a.ZIP?x=1" passes,
    // "a?f=b.zip" does not.
    if (!url.path(QUrl::FullyDecoded).endsWith(QLatin1StringView(".zip"), Qt::CaseInsensitive))
        return refuse(QStringLiteral("Некорректный формат архива обновления (ожидался .zip): %1")
                          .arg(info.url));
    // Malformed hex was decoded to an empty array and is caught here as a wrong length. Past this
    // point the digest is never empty, so verifyReleaseDigest cannot skip its comparison for a
    // download.
    if (info.sha256.size() != 32 || info.signature.size() != 64)
        return refuse(
            QStringLiteral("Сервер вернул некорректные данные проверки подписи UpdateInfo"));
    // The signature does not cover the size: a huge one would hold a slow download for weeks.
    if (info.size_bytes > downloadCeilingBytes)
        return refuse(QStringLiteral("Сервер заявил слишком большой размер обновления: %1 МБ "
                                     "(допустимо не более %2 МБ)")
                          .arg((info.size_bytes - 1) / 1048576 + 1)
                          .arg(downloadCeilingBytes / 1048576));
    return true;
}

bool UpdateClient::validateRedirect(const QUrl &currentUrl, const QUrl &target, QUrl *resolved,
                                    QString *error)
{
    const auto refuse = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!target.isValid() || target.isEmpty())
        return refuse(
            QStringLiteral("Сервер вернул пустой или некорректный адрес перенаправления"));
    // A relative target is completed from the address that sent it: "/b.zip" keeps the scheme and
    // host of `currentUrl`. An absolute target replaces it whole.
    const QUrl next = currentUrl.resolved(target);
    if (!next.isValid() || next.isRelative())
        return refuse(
            QStringLiteral("Некорректный URL перенаправления: %1").arg(target.toString()));
    // Checked per hop: once a chain has reached https it cannot leave it, while a step from http
    // to https passes this test.
    if (currentUrl.scheme().toLower() == u"https" && next.scheme().toLower() != u"https")
        return refuse(
            QStringLiteral("Запрещено небезопасное понижение HTTPS при перенаправлении (%1)")
                .arg(next.toString()));
    // Each hop must satisfy the same address rule as the offer's own URL, or a permitted server
    // could send the client on to an address that would be refused directly.
    if (!isAllowedServerUrl(next))
        return refuse(QStringLiteral("Недопустимый URL перенаправления: %1").arg(next.toString()));
    if (resolved)
        *resolved = next;
    return true;
}

QUrl UpdateClient::redirectTarget(QNetworkReply *reply)
{
    // Qt's own attribute comes first, and the raw header is read only when that is missing. If
    // neither gives a target, the empty QUrl is refused by validateRedirect.
    const QUrl attribute = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (attribute.isValid() && !attribute.isEmpty())
        return attribute;
    const QByteArray location = reply->rawHeader("Location").trimmed();
    if (location.isEmpty())
        return {};
    return QUrl::fromEncoded(location);
}

// Does not fail: a missing or wrongly typed text becomes empty, and validateUpdateInfo then judges
// the fields that matter for an install.
UpdateInfo UpdateClient::offerFromJson(const QJsonObject &object)
{
    const auto text = [&object](const char *key) {
        return object.value(QLatin1StringView(key)).toString();
    };
    UpdateInfo offer;
    offer.version = text("version");
    offer.channel = text("channel");
    offer.url = text("url");
    offer.min_supported_version = text("min_supported_version");
    offer.notes = text("notes");
    bool sizeOk = false;
    // Going through QVariant accepts a JSON number as well as a string of digits. Anything else
    // becomes 0, the value for an unknown size.
    const qint64 size =
        object.value(QLatin1StringView("size_bytes")).toVariant().toLongLong(&sizeOk);
    offer.size_bytes = sizeOk ? size : 0;
    offer.sha256 = ReleaseVerifier::decodeHexStrict(text("sha256"));
    offer.signature = ReleaseVerifier::decodeHexStrict(text("signature_hex"));
    // Only the JSON literal true counts; "true" as text or the number 1 leaves the offer optional.
    offer.mandatory = object.value(QLatin1StringView("mandatory")) == QJsonValue(true);
    return offer;
}

// --- check ---------------------------------------------------------------------------------

void UpdateClient::onPeriodicTick()
{
    checkNow(true);
}

void UpdateClient::checkNow(bool silent)
{
    // A second request joins the running check. If it is not silent it makes the running check
    // report openly; a silent one does not quieten a check the user asked for.
    if (checkReply) {
        if (!silent)
            checkSilent = false;
        return;
    }
    checkSilent = silent;
    checkRedirects = 0;
    const QString base = updateServerBaseUrl();
    if (base.isEmpty()) {
        // The check is ended before its result is signalled, here and in the finished slot. A slot
        // that starts a new check from the signal would otherwise have the new deadline stopped by
        // the old check.
        endCheck();
        failCheck(noServerText());
        return;
    }
    // Every package would fail its verification: an offer could only end in a failed install.
    if (!packagesVerifiable) {
        endCheck();
        failCheck(noReleaseKeyText());
        return;
    }
    QUrl url(base + QLatin1StringView(checkPath));
    if (!isAllowedServerUrl(url)) {
        endCheck();
        failCheck(QStringLiteral("Небезопасный или некорректный адрес сервера обновлений (%1)")
                      .arg(base));
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("current_version"), currentVersion());
    query.addQueryItem(QStringLiteral("channel"), updateChannel());
    url.setQuery(query);
    checkTimedOut = false;
    // Started here and not in sendCheckRequest, which runs again for each redirect and would give
    // each hop a fresh 30 seconds.
    checkDeadline->startDeadline(checkDeadlineMs);
    sendCheckRequest(url);
}

void UpdateClient::sendCheckRequest(const QUrl &url)
{
    // These two flags describe a single reply and start anew with each hop; checkTimedOut belongs
    // to the whole check and is reset in checkNow.
    checkBodyTooLarge = false;
    checkBodyUndecodable = false;
    checkReply = network->get(makeRequest(url, checkTimeoutMs));
    connect(checkReply, &QNetworkReply::finished, this, &UpdateClient::onCheckReplyFinished);
    connect(checkReply, &QNetworkReply::readyRead, this, &UpdateClient::onCheckReadyRead);
    watchForUndecodableBody(checkReply, checkReply, &checkBodyUndecodable);
}

void UpdateClient::onCheckDeadline()
{
    if (!checkReply)
        return;
    // Must be set before the abort, since onCheckReplyFinished reads it during that call.
    checkTimedOut = true;
    checkReply->abort(); // finishes the check at once, inside this call
}

void UpdateClient::onCheckReadyRead()
{
    QNetworkReply *reply = checkReply;
    // Nothing is read from the reply until it finishes, so bytesAvailable() is the size of the
    // body so far.
    if (!reply || sender() != reply || reply->bytesAvailable() <= maxReplyBodyBytes)
        return;
    checkBodyTooLarge = true;
    reply->abort(); // finishes the check at once, inside this call
}

// Runs for failed checks too, so lastCheck and completedCheck say that a check ended, not that it
// worked; succeededCheck is set only where a valid answer arrived.
void UpdateClient::endCheck()
{
    checkDeadline->stop();
    lastCheck = QDateTime::currentDateTimeUtc();
    completedCheck = true;
}

void UpdateClient::onCheckReplyFinished()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != checkReply)
        return;
    // Cleared first, so that slots called from here find the client idle and may start another
    // check. deleteLater keeps the reply readable for the rest of this function.
    checkReply = nullptr;
    reply->deleteLater();
    const int status = httpStatusOf(reply);

    // Must come before the time-out test: the abort in onCheckReadyRead also ends with
    // OperationCanceledError and would be reported as a time-out.
    if (checkBodyTooLarge) {
        endCheck();
        failCheck(tooLargeText());
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    // Only the time-outs cancel a check here: ours, or Qt's when nothing arrived for too long.
    const bool timedOut = checkTimedOut || error == QNetworkReply::OperationCanceledError;
    if (timedOut || checkBodyUndecodable) {
        endCheck();
        failCheck(brokenTransferMessage(error, status, timedOut, checkBodyUndecodable));
        return;
    }
    if (isRedirectStatus(status)) {
        // Three redirects are followed; the fourth finds the counter at 3 and fails the check.
        if (checkRedirects >= redirectLimit) {
            endCheck();
            failCheck(
                QStringLiteral("Слишком много перенаправлений при проверке обновлений (HTTP %1, "
                               "макс. %2)")
                    .arg(status)
                    .arg(redirectLimit));
            return;
        }
        QUrl next;
        QString refusal;
        if (!validateRedirect(reply->url(), redirectTarget(reply), &next, &refusal)) {
            endCheck();
            failCheck(refusal);
            return;
        }
        ++checkRedirects;
        sendCheckRequest(next);
        return;
    }

    endCheck();
    // The server's answer for "nothing newer". An offer from an earlier check is dropped, as it no
    // longer stands.
    if (status == 204 && error == QNetworkReply::NoError) {
        cachedOffer.reset();
        succeededCheck = true;
        emit upToDate();
        return;
    }
    // Time-outs and undecodable bodies have returned above, hence the two false arguments. An
    // empty text means the transfer did not break off, and the answer itself is judged next.
    if (const QString broken = brokenTransferMessage(error, status, false, false);
        !broken.isEmpty()) {
        qWarning("[UpdateClient] check transfer broke off: %s",
                 qUtf8Printable(reply->errorString()));
        failCheck(broken);
        return;
    }
    if (status != 200 || error != QNetworkReply::NoError) {
        const QString networkText = reply->errorString();
        failCheck(updateErrorMessage(status, serverErrorDetail(reply->readAll(), networkText),
                                     networkText, false));
        return;
    }

    const QByteArray body = reply->readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // JSON that was cut off in transit is blamed on the connection: with 800 bytes announced
        // and 500 received, the user reads that the connection closed, not that the server sent
        // bad JSON.
        failCheck(endedShortOfDeclaredLength(reply, body.size())
                      ? networkErrorMessage(QNetworkReply::RemoteHostClosedError, 0, {})
                      : QStringLiteral("Сервер вернул некорректный JSON: %1")
                            .arg(parseError.errorString()));
        return;
    }
    const UpdateInfo offer = offerFromJson(document.object());
    QString refusal;
    if (!validateUpdateInfo(offer, currentVersion(), updateChannel(), &refusal)) {
        failCheck(refusal);
        return;
    }
    // Stored only after validation, so the cached offer has passed the checks for the version and
    // channel in force at that moment.
    cachedOffer = offer;
    succeededCheck = true;
    emit updateAvailable(offer);
}

void UpdateClient::failCheck(const QString &reason)
{
    // A failed check also withdraws the offer of an earlier successful one.
    cachedOffer.reset();
    const QString result =
        sanitizeErrorText(reason, QStringLiteral("Неизвестная ошибка проверки обновлений"));
    qWarning("[UpdateClient] check failed: %s", qUtf8Printable(result));
    PersistentLogger::logEvent(QStringLiteral("update_error"),
                               QJsonObject{{QStringLiteral("phase"), QStringLiteral("check")},
                                           {QStringLiteral("silent"), checkSilent},
                                           {QStringLiteral("reason"), result}});
    emit checkFailed(result, checkSilent);
}

// --- download ------------------------------------------------------------------------------

void UpdateClient::downloadUpdate(const UpdateInfo &info)
{
    // The refusal names the new offer and leaves the running download, its file and its counters
    // untouched.
    if (downloadReply || downloadFile) {
        failDownload(info, QStringLiteral("Загрузка обновления уже выполняется"));
        return;
    }
    QString refusal;
    if (!validateUpdateInfo(info, currentVersion(), updateChannel(), &refusal)) {
        failDownload(info, refusal);
        return;
    }
    // Asked before anything is created, so a refusal for lack of space leaves nothing to clean up.
    const QString shortfall = downloadSpaceShortfall(
        QStorageInfo(updatefolder::baseFolder()).bytesAvailable(), info.size_bytes);
    if (!shortfall.isEmpty()) {
        failDownload(info, shortfall);
        return;
    }

    // Set before openDownloadFile, which takes the version for the file name from it.
    currentDownload = info;
    writeFailed = false;
    writeError.clear();
    downloadTooLarge = false;
    downloadedBytes = 0;
    downloadHash.reset();
    downloadRedirects = 0;
    downloadTooSlow = false;
    downloadCutByClient = false;
    QString openError;
    if (!openDownloadFile(&openError)) {
        // Copied because discardDownloadFile clears the member, and the message still needs the
        // path.
        const QString path = downloadPath;
        discardDownloadFile();
        currentDownload = UpdateInfo{};
        failDownload(
            info, QStringLiteral("Не удалось открыть файл %1 для записи: %2").arg(path, openError));
        return;
    }
    // Covers the whole download: redirects do not restart it, and it runs until the reply's end or
    // abortDownload stops it.
    downloadDeadline->startThroughputFloor(downloadFloorWindowMs, downloadFloorBytes);
    sendDownloadRequest(QUrl(info.url));
}

// Each download gets a fresh folder of its own: in the shared temp folder another user could
// otherwise take the name first, or a zip left by an earlier attempt would block it.
bool UpdateClient::openDownloadFile(QString *error)
{
    downloadFolder = updatefolder::createPrivateFolder(error);
    if (downloadFolder.isEmpty())
        return false;
    downloadPath = QDir(downloadFolder).filePath(downloadFileName(currentDownload.version));
    downloadFile = std::make_unique<QFile>(downloadPath);
    // NewOnly fails on an existing name instead of writing into that file, and only the owner gets
    // access. After a failure the unopened QFile stays set, and downloadUpdate clears it through
    // discardDownloadFile.
    if (downloadFile->open(QIODevice::WriteOnly | QIODevice::NewOnly,
                           QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return true;
    *error = downloadFile->errorString();
    return false;
}

// Removes the file, when there is one, and its folder; the members are cleared.
void UpdateClient::discardDownloadFile()
{
    if (downloadFile) {
        downloadFile->close();
        downloadFile.reset();
    }
    // Path and folder are handled apart from the QFile, because a failed write drops the file
    // object earlier while the folder remains. The file goes first: rmdir removes only an empty
    // folder.
    if (!downloadPath.isEmpty())
        QFile::remove(downloadPath);
    if (!downloadFolder.isEmpty())
        QDir().rmdir(downloadFolder);
    downloadPath.clear();
    downloadFolder.clear();
}

void UpdateClient::sendDownloadRequest(const QUrl &url)
{
    downloadReply = network->get(makeRequest(url, downloadTimeoutMs));
    // The network keeps at most this much for us: each piece is written and hashed within a
    // few milliseconds, and no backlog builds up into one long stall of the window.
    downloadReply->setReadBufferSize(downloadReadBufferBytes);
    downloadErrorBody.clear();
    downloadBodyUndecodable = false;
    watchForUndecodableBody(downloadReply, downloadReply, &downloadBodyUndecodable);
    connect(downloadReply, &QNetworkReply::downloadProgress, this,
            &UpdateClient::onDownloadProgress);
    connect(downloadReply, &QNetworkReply::readyRead, this, &UpdateClient::onDownloadReadyRead);
    connect(downloadReply, &QNetworkReply::finished, this, &UpdateClient::onDownloadReplyFinished);
}

void UpdateClient::cancelDownload()
{
    abortDownload(true);
}

void UpdateClient::onDownloadDeadline()
{
    if (!downloadReply)
        return;
    // Tells this abort apart in downloadTimedOut and must be set before the call below.
    downloadTooSlow = true;
    downloadReply->abort(); // the reply's end reports it, inside this call
}

// Ours, or Qt's when nothing arrived for too long; not an abort of the client's own.
bool UpdateClient::downloadTimedOut(QNetworkReply::NetworkError error) const
{
    return downloadTooSlow ||
           (error == QNetworkReply::OperationCanceledError && !downloadCutByClient);
}

void UpdateClient::onDownloadProgress(qint64 received, qint64 total)
{
    QNetworkReply *reply = downloadReply;
    if (!reply || sender() != reply)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        return; // a redirect's or an error's body is no progress of the package
    emit downloadProgress(received, total);
}

void UpdateClient::onDownloadReadyRead()
{
    QNetworkReply *reply = downloadReply;
    if (!reply || sender() != reply)
        return;
    if (httpStatusOf(reply) != 200) {
        // Such a body is kept whole for the end; it must stay small.
        const QByteArray bytes = reply->readAll();
        downloadDeadline->addBytes(bytes.size());
        downloadErrorBody += bytes;
        if (downloadErrorBody.size() > maxReplyBodyBytes) {
            downloadCutByClient = true;
            reply->abort();
        }
        return;
    }
    // Once a write has failed nothing more may be added; the rest of the reply is only waiting to
    // be aborted.
    if (!downloadFile || !downloadFile->isOpen() || writeFailed)
        return;
    const QByteArray bytes = reply->readAll();
    downloadDeadline->addBytes(bytes.size());
    if (writeDownloadChunk(bytes))
        return;
    // The file is removed at once, but the folder stays until onDownloadReplyFinished calls
    // discardDownloadFile. That slot finds no open file and takes the cause from writeFailed and
    // downloadTooLarge.
    downloadFile->close();
    downloadFile.reset();
    QFile::remove(downloadPath);
    // Without it the OperationCanceledError of this abort would count as a time-out and hide the
    // write error.
    downloadCutByClient = true;
    reply->abort(); // the reply's end reports the write error, inside this call
}

// Hashes what it writes, so the finished file needs no second pass on this thread.
bool UpdateClient::writeDownloadChunk(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    // Tested before the write, so the file does not grow past the limit. Both flags are set:
    // writeFailed stops further writing, downloadTooLarge selects the message.
    if (downloadedBytes + bytes.size() > downloadLimitFor(currentDownload)) {
        writeFailed = true;
        downloadTooLarge = true;
        return false;
    }
    // A full disk can give a short count or -1. Only a piece written whole is counted and hashed,
    // which keeps the byte count and the digest in step with the file.
    if (downloadFile->write(bytes) == bytes.size()) {
        downloadedBytes += bytes.size();
        downloadHash.addData(bytes);
        return true;
    }
    writeFailed = true;
    writeError = downloadFile->errorString();
    return false;
}

void UpdateClient::onDownloadReplyFinished()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != downloadReply)
        return;
    downloadReply = nullptr;
    // Copies are taken because the clean-up below resets the members, while the reports still need
    // the offer and the path.
    const UpdateInfo info = currentDownload;
    const QString path = downloadPath;
    reply->deleteLater();
    const int status = httpStatusOf(reply);
    const QNetworkReply::NetworkError error = reply->error();

    if (downloadTimedOut(error) || downloadBodyUndecodable) {
        // The text is built before abortDownload, which resets the very flags it depends on.
        const QString reason =
            brokenTransferMessage(error, status, downloadTimedOut(error), downloadBodyUndecodable);
        abortDownload(false);
        failDownload(info, reason);
        return;
    }
    if (isRedirectStatus(status)) {
        if (downloadRedirects >= redirectLimit) {
            abortDownload(false);
            failDownload(info, QStringLiteral("Слишком много перенаправлений при скачивании "
                                              "(HTTP %1, макс. %2)")
                                   .arg(status)
                                   .arg(redirectLimit));
            return;
        }
        QUrl next;
        QString refusal;
        if (!validateRedirect(reply->url(), redirectTarget(reply), &next, &refusal)) {
            abortDownload(false);
            failDownload(info, refusal);
            return;
        }
        // The next hop starts from an empty file, a zero count and a fresh hash, so the digest
        // covers the final reply's body alone.
        if (downloadFile && downloadFile->isOpen()) {
            downloadFile->seek(0);
            downloadFile->resize(0);
        }
        downloadedBytes = 0;
        downloadHash.reset();
        ++downloadRedirects;
        sendDownloadRequest(next);
        return;
    }

    if (downloadFile && downloadFile->isOpen()) {
        // Bytes that arrived without a readyRead of their own are still in the reply. They must be
        // written before the flush and before the digest is taken, and this write can fail like
        // any other.
        if (!writeFailed && status == 200)
            writeDownloadChunk(reply->readAll());
        // QFile buffers its writes, so an error such as a full disk may show only here.
        if (!writeFailed && !downloadFile->flush()) {
            writeFailed = true;
            writeError = downloadFile->errorString();
        }
        downloadFile->close();
    }
    downloadFile.reset();
    downloadDeadline->stop();
    const QByteArray digest = downloadHash.result();
    currentDownload = UpdateInfo{};
    downloadRedirects = 0;

    // Comes before the writeFailed test because an oversized package sets both flags, and
    // writeError is empty in that case.
    if (downloadTooLarge) {
        discardDownloadFile();
        // The limit is rounded up to whole megabytes: 11048576 bytes, about 10.5, are shown as 11.
        failDownload(info, QStringLiteral("Сервер передал больше данных, чем заявлено для "
                                          "обновления (более %1 МБ)")
                               .arg((downloadLimitFor(info) + 1048575) / 1048576));
        return;
    }
    if (writeFailed) {
        discardDownloadFile();
        failDownload(info, QStringLiteral("Ошибка записи файла обновления: %1").arg(writeError));
        return;
    }
    if (error != QNetworkReply::NoError || status != 200) {
        const QString networkText = reply->errorString();
        // onDownloadReadyRead has already taken most of an error answer out of the reply; the two
        // parts are joined again to find the server's explanation.
        const QString detail =
            serverErrorDetail(std::exchange(downloadErrorBody, {}) + reply->readAll(), networkText);
        discardDownloadFile();
        // A transfer that broke off after a good start is the connection's fault, not the
        // server's answer.
        const QString broken = brokenTransferMessage(error, status, false, false);
        if (!broken.isEmpty())
            qWarning("[UpdateClient] download transfer broke off: %s", qUtf8Printable(networkText));
        failDownload(info, broken.isEmpty() ? updateErrorMessage(status, detail, networkText, true)
                                            : broken);
        return;
    }
    // Reached only by a complete 200 reply without a network error. The digest was built while
    // writing, so the file is not read again.
    if (!ReleaseVerifier::verifyReleaseDigest(digest, info.signature, info.sha256)) {
        discardDownloadFile();
        // A cut-off body also fails verification, so its length decides the wording. Without an
        // announced length the offer's size serves: 4000 bytes of an offered 5000 read as a closed
        // connection, not as a bad signature.
        failDownload(info,
                     endedShortOfDeclaredLength(reply, downloadedBytes, info.size_bytes)
                         ? networkErrorMessage(QNetworkReply::RemoteHostClosedError, 0, {})
                         : QStringLiteral("Проверка целостности не пройдена: SHA-256 или подпись "
                                          "Ed25519 не совпадают"));
        return;
    }
    downloadPath.clear();
    downloadFolder.clear(); // the package and its folder now belong to the hand-over
    // Comes last, with the members already cleared, so a slot may start another download at once.
    emit downloadFinished(info, path);
}

void UpdateClient::abortDownload(bool logCancel)
{
    // Taken before the reply pointer is cleared. When onDownloadReplyFinished calls this, the
    // reply is already null and the file alone shows that there is something to discard.
    const bool active = downloadReply || downloadFile;
    if (QNetworkReply *reply = std::exchange(downloadReply, nullptr)) {
        // Keeps the finished slot from running inside the abort, so a cancelled download ends
        // without a downloadFailed signal.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    downloadDeadline->stop();
    if (active)
        discardDownloadFile();
    // Logged before currentDownload is reset, which would lose the version.
    if (logCancel && active)
        qInfo("[UpdateClient] download cancelled (%s)", qUtf8Printable(currentDownload.version));
    downloadPath.clear();
    downloadFolder.clear();
    currentDownload = UpdateInfo{};
    writeFailed = false;
    writeError.clear();
    downloadTooLarge = false;
    downloadRedirects = 0;
    downloadTooSlow = false;
    downloadCutByClient = false;
    downloadBodyUndecodable = false;
}

// Only logs and signals. A caller that ends a download cleans up first, so a slot may start a new
// one from the signal; a refused second request comes here too and must not disturb the running
// download.
void UpdateClient::failDownload(const UpdateInfo &info, const QString &reason)
{
    const QString result =
        sanitizeErrorText(reason, QStringLiteral("Неизвестная ошибка загрузки обновления"));
    qWarning("[UpdateClient] download failed (%s): %s", qUtf8Printable(info.version),
             qUtf8Printable(result));
    PersistentLogger::logEvent(QStringLiteral("update_error"),
                               QJsonObject{{QStringLiteral("phase"), QStringLiteral("download")},
                                           {QStringLiteral("targetVersion"), info.version},
                                           {QStringLiteral("reason"), result}});
    emit downloadFailed(info, result);
}
