/*
 * Turns a stream of recorder tasks into finished clips, each a video with a JSON sidecar. handle
 * passes each task to its handler; frames wait in a short ring until startClip opens a clip and
 * writes them out, and later frames go through appendFrame. Every ending passes through
 * finalizeClip, which keeps or deletes the video and then resets the clip. The encoder opens
 * lazily on the first frame, and its failure resets the clip, so callers must check clip.open
 * again after a call that may write.
 */
#include "telemetry/ClipRecorderWorker.h"

#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"
#include "platform/LinkSafeFiles.h"
#include "telemetry/ClipFiles.h"
#include "telemetry/MachineInfo.h"
#include "telemetry/RecorderClock.h"
#include "telemetry/SpoolFolders.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace telemetry {

namespace {

const QString decodedOutcome = QStringLiteral("decoded");

QJsonObject rectJson(const QRect &rect)
{
    return {{QStringLiteral("x"), rect.x()},
            {QStringLiteral("y"), rect.y()},
            {QStringLiteral("w"), rect.width()},
            {QStringLiteral("h"), rect.height()}};
}

QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject decoderStatsJson(const RuntimeMetricsSnapshot &m)
{
    // The ratio is taken over dropped plus processed frames, not received ones: 5 dropped and 95
    // processed give 0.05. With neither, it is 0 instead of a division by zero.
    const quint64 attempted = m.framesDropped + m.framesProcessed;
    const auto integer = [](quint64 value) { return QJsonValue(qint64(value)); };
    const auto &d = m.strategyDispatches;
    return {
        {QStringLiteral("frames_received"), integer(m.framesReceived)},
        {QStringLiteral("frames_processed"), integer(m.framesProcessed)},
        {QStringLiteral("frames_dropped"), integer(m.framesDropped)},
        {QStringLiteral("dropped_ratio"),
         attempted == 0 ? 0.0 : double(m.framesDropped) / attempted},
        {QStringLiteral("fast_attempts"), integer(m.fastAttempts)},
        {QStringLiteral("fast_candidates"), integer(m.fastCandidates)},
        {QStringLiteral("fallback_batches"), integer(m.fallbackBatches)},
        {QStringLiteral("rescue_idle_skipped"), integer(m.rescueIdleSkipped)},
        {QStringLiteral("module_observations"), integer(m.moduleObservations)},
        {QStringLiteral("fusion_attempts"), integer(m.fusionAttempts)},
        {QStringLiteral("fusion_hits"), integer(m.fusionHits)},
        {QStringLiteral("fusion_rejected"), integer(m.fusionRejected)},
        {QStringLiteral("strategy_dispatches"),
         QJsonObject{{QStringLiteral("raw"), integer(d[0])},
                     {QStringLiteral("elongated"), integer(d[1])},
                     {QStringLiteral("bright_roi"), integer(d[2])},
                     {QStringLiteral("de_glare"), integer(d[3])},
                     {QStringLiteral("lib_dmtx"), integer(d[4])},
                     {QStringLiteral("dot_peen"), integer(d[5])}}},
    };
}

// QJsonObject keeps its keys sorted, and the indented form uses four spaces.
QByteArray sidecarBytes(const QJsonObject &sidecar)
{
    return QJsonDocument(sidecar).toJson(QJsonDocument::Indented);
}

} // namespace

// The member order in the class matters: env is declared before the paths and the analyzer, whose
// initialisers read it.
ClipRecorderWorker::ClipRecorderWorker(Environment environment)
    : env(std::move(environment)), tmpDir(env.spoolDir + QLatin1Char('/') + tmpFolderName),
      finishedDir(env.spoolDir + QLatin1Char('/') + readyFolderName),
      analyzer(ClipTriggerAnalyzer::Config{env.config.triggerWarmupFrames, 2500, 12000})
{}

void ClipRecorderWorker::clearTemporaryFiles()
{
    // exists() follows links and is false for a dangling one, hence the separate link test.
    // Nothing is deleted unless isSpoolFolder accepts the folder.
    if (QFileInfo::exists(tmpDir) || QFileInfo(tmpDir).isSymLink()) {
        if (isSpoolFolder(env.spoolDir, tmpFolderName))
            deleteFilesIn(tmpDir);
    }
}

bool ClipRecorderWorker::capturing() const
{
    // Without a flag, capture counts as enabled. The flag is read anew on each call, so a change
    // takes effect at the next task, even in mid-session.
    return env.captureEnabled == nullptr || env.captureEnabled->load();
}

void ClipRecorderWorker::handle(const RecorderTask &task)
{
    switch (task.kind) {
    case RecorderTask::Context:
        context = task.context;
        break;
    case RecorderTask::SessionStart:
        onSessionStart(task);
        break;
    case RecorderTask::SessionStop:
        onSessionStop(task);
        break;
    case RecorderTask::Frame:
        onFrame(task);
        break;
    case RecorderTask::Geometry:
        onGeometry(task);
        break;
    case RecorderTask::ExposureEvent:
        onExposureEvent(task);
        break;
    case RecorderTask::Decoded:
        onDecoded(task);
        break;
    case RecorderTask::Flush:
    // Neither kind does anything here; an open clip is finished through shutdown().
    case RecorderTask::Shutdown:
        break;
    }
}

void ClipRecorderWorker::shutdown(qint64 nowMs)
{
    // No decode event is passed, so the clip must meet the limits for undecoded clips or it is
    // deleted.
    if (clip.open)
        finalizeClip(QStringLiteral("app_shutdown"), nullptr, nowMs);
}

void ClipRecorderWorker::onSessionStart(const RecorderTask &task)
{
    // The old clip has to be finished before sessionId changes, because its sidecar records the
    // session id.
    if (clip.open)
        finalizeClip(QStringLiteral("session_restart"), nullptr, task.timestampMs);
    sessionId = task.text;
    sessionActive = true;
    sessionBurstUsed = false;
    analyzer.reset();
    lastCleanQuad.clear();
    currentRoi.reset();
    preRoll.clear();
}

void ClipRecorderWorker::onSessionStop(const RecorderTask &task)
{
    if (clip.open)
        finalizeClip(task.text.isEmpty() ? QStringLiteral("operator_stop") : task.text, nullptr,
                     task.timestampMs);
    sessionActive = false;
    analyzer.reset();
    lastCleanQuad.clear();
    currentRoi.reset();
    preRoll.clear();
}

// Updates the region, lets the analyzer judge the frame, then either stores it in the pre-roll or
// appends it to the open clip and checks whether the clip has to end.
void ClipRecorderWorker::onFrame(const RecorderTask &task)
{
    if (!sessionActive || !capturing() || task.frame.isNull())
        return;
    const qint64 t = task.timestampMs;
    if (task.eyepieceRoi && task.eyepieceRoi->isValid()) {
        currentRoi = task.eyepieceRoi;
        // The clip keeps its last valid region when a later frame brings none, while currentRoi is
        // cleared.
        if (clip.open)
            clip.eyepieceRoi = task.eyepieceRoi;
    } else {
        currentRoi.reset();
    }
    const ClipTriggerAnalyzer::Result result =
        analyzer.analyze(task.frame, currentRoi, t, clip.open);

    if (!clip.open) {
        preRoll.push_back({task.frame, t, result.active});
        // With a pre-roll of 0 the current frame is dropped too; a clip started now then opens its
        // encoder on the next frame.
        while (qint64(preRoll.size()) > env.config.preRollFrames)
            preRoll.pop_front();
        if (result.startClip)
            startClip(t);
        // The triggering frame is already in the ring that startClip writes out, so appending it
        // here would record it twice.
        return;
    }

    appendFrame(task.frame, t, result.active);
    if (!clip.open)
        return; // the encoder could not be opened
    if (result.triggered || result.recentGeometry)
        clip.lastActivityMs = t;
    // -1 means presence is not lost. The first frame without presence stores its time, and the
    // clip ends once the loss has lasted for the timeout: lost at 10000 with a timeout of 2000, it
    // ends at the first frame from 12000 on. A frame with presence starts the count afresh.
    if (result.presence) {
        clip.presenceLostMs = -1;
    } else if (clip.presenceLostMs < 0) {
        clip.presenceLostMs = t;
    } else if (t - clip.presenceLostMs >= env.config.undecodedTimeoutMs) {
        finalizeClip(QStringLiteral("undecoded"), nullptr, t);
        return;
    }
    if (t - clip.startMs >= env.config.maxClipDurationMs) {
        // This must be worked out before finalizeClip, which resets lastActivityMs along with the
        // rest of the clip.
        const bool stale = t - clip.lastActivityMs >= analyzer.staleActivityMs();
        finalizeClip(QStringLiteral("undecoded"), nullptr, t);
        // After a full-length clip without recent activity, the analyzer is told to wait for a
        // fresh trigger, so that the same scene does not open clip after clip.
        if (stale)
            analyzer.requireFreshTrigger();
    }
}

void ClipRecorderWorker::onGeometry(const RecorderTask &task)
{
    if (!sessionActive || !capturing())
        return;
    const qint64 t = task.timestampMs;
    // Kind 0 is clean geometry: it can open a clip by itself and counts as activity. Kind 1 only
    // supplies a provisional quad further down.
    if (task.hintKind == 0) {
        // Stored before startClip, which copies it into the new clip as its detected quad.
        lastCleanQuad = task.corners;
        analyzer.noteGeometry(t);
        if (!clip.open) {
            startClip(t);
        } else {
            clip.detectedQuad = task.corners;
            clip.hasCleanQuad = true;
            clip.presenceLostMs = -1;
            clip.lastActivityMs = t;
        }
        return;
    }
    // A clean quad is never replaced by a kind 1 quad, and the latter is taken only while the
    // analyzer is active.
    if (task.hintKind == 1 && clip.open && !clip.hasCleanQuad && analyzer.activeState())
        clip.detectedQuad = task.corners;
}

void ClipRecorderWorker::onExposureEvent(const RecorderTask &task)
{
    if (!sessionActive || !capturing())
        return;
    const bool burst = task.text == QLatin1String("burst");
    analyzer.noteExposureChange(task.timestampMs);
    // Remembered for the session, so a clip opened after the burst is marked as well.
    if (burst)
        sessionBurstUsed = true;
    if (!clip.open)
        return;
    if (burst)
        clip.burstUsed = true;
    // An exposure change never opens a clip; it only keeps an open one alive, and only while the
    // analyzer is active.
    if (analyzer.activeState()) {
        clip.presenceLostMs = -1;
        clip.lastActivityMs = task.timestampMs;
    }
}

void ClipRecorderWorker::onDecoded(const RecorderTask &task)
{
    if (sessionActive && capturing()) {
        const DecodeEvent &event = task.decoded;
        if (event.eyepieceRoi && event.eyepieceRoi->isValid())
            currentRoi = event.eyepieceRoi;
        // A decode may come before any trigger; the clip then starts from the pre-roll. If
        // startClip refuses or the encoder fails, finalizeClip finds no open clip and returns.
        if (!clip.open)
            startClip(task.timestampMs);
        finalizeClip(decodedOutcome, &event, task.timestampMs);
    }
    // A decode ends the session even when capture is off. Frames and geometry are ignored until
    // the next session start.
    sessionActive = false;
    preRoll.clear();
}

void ClipRecorderWorker::startClip(qint64 t)
{
    // After an encoder failure no clip is opened until the retry time has passed.
    if (clip.open || t < retryUntilMs)
        return;
    resetClip();
    clip.open = true;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The name joins the UTC time to the second with eight hex digits of a random UUID, which tell
    // apart clips begun in the same second.
    clip.clipId =
        QStringLiteral("clip_%1_%2")
            .arg(now.toString(QStringLiteral("yyyyMMdd_HHmmss")),
                 QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)).left(8));
    clip.startedAtUtc = now;
    // The duration counts from the oldest pre-roll frame: with that frame at 9000 and the trigger
    // at 10000, the clip starts at 9000.
    clip.startMs = preRoll.empty() ? t : preRoll.front().timestampMs;
    clip.presenceLostMs = -1;
    clip.lastActivityMs = t;
    clip.burstUsed = sessionBurstUsed;
    clip.hasCleanQuad = !lastCleanQuad.isEmpty();
    clip.eyepieceRoi = currentRoi;
    clip.detectedQuad = lastCleanQuad;

    for (const PreRollEntry &entry : preRoll) {
        if (entry.frame.isNull())
            continue;
        // On failure ensureEncoder clears preRoll, which invalidates this loop's iterators, so the
        // function must return at once.
        if (!ensureEncoder(entry.frame, t))
            return; // the clip and the ring are gone
        writeCropped(entry.frame, entry.active);
    }
    preRoll.clear();
}

// Makes sure the open clip has a running encoder. The first frame fixes source size, crop and
// video size for the whole clip; a region that changes later does not move the crop. On failure
// the clip and the pre-roll are dropped.
bool ClipRecorderWorker::ensureEncoder(const QImage &image, qint64 t)
{
    if (clip.sink.isOpen())
        return true;
    if (t < retryUntilMs) {
        resetClip();
        preRoll.clear();
        return false;
    }
    clip.sourceSize = image.size();
    clip.cropRect = videoCropRect(clip.sourceSize, clip.eyepieceRoi);
    clip.videoSize = clip.cropRect.size();
    // If the folder is not accepted, the sink stays closed and the failure path below handles it
    // like an encoder that would not open.
    if (isSpoolFolder(env.spoolDir, tmpFolderName, true))
        clip.sink =
            openVideoSink(tmpDir, clip.clipId, env.config.fps, clip.videoSize, mediaFoundation);
    if (clip.sink.isOpen())
        return true;
    qWarning() << "[DatasetRecorder] failed to open VideoWriter in" << tmpDir;
    resetClip();
    preRoll.clear();
    // A task may have waited in the queue, so the pause counts from the later of the two times.
    // With t at 10000 and the clock at 14000, it lasts until 17000; counted from t it would
    // already be over.
    retryUntilMs = std::max(t, recorderClockMs()) + 3000;
    return false;
}

bool ClipRecorderWorker::writeCropped(const QImage &image, bool active)
{
    const QImage cropped = cropImage(image, clip.cropRect);
    if (!clip.sink.writeFrame(clip.videoSize, cropped))
        return false;
    // Image and counters change only after a successful write, so framesRecorded matches what the
    // sink accepted and lastImage can be repeated as padding.
    clip.lastImage = cropped;
    ++clip.framesRecorded;
    if (active)
        ++clip.activeFrames;
    return true;
}

void ClipRecorderWorker::appendFrame(const QImage &image, qint64 t, bool active)
{
    if (!clip.open || image.isNull() || !ensureEncoder(image, t))
        return;
    writeCropped(image, active);
    // A start of zero or less counts as unset and is taken from this frame.
    if (clip.startMs <= 0)
        clip.startMs = t;
}

void ClipRecorderWorker::resetClip()
{
    clip = ClipState();
}

void ClipRecorderWorker::discardClip()
{
    // Runs after successful clips too. Clearing the quad keeps the next clip of the session from
    // inheriting clean geometry it never saw.
    lastCleanQuad.clear();
    resetClip();
}

// Ends the open clip: adds the decode frame, closes the video, checks the limits, hashes the file,
// writes the sidecar and moves both into the ready folder. Each path that finds an open clip
// leaves it reset, and a clip that cannot be completed has its files removed.
void ClipRecorderWorker::finalizeClip(const QString &outcome, const DecodeEvent *decodeEvent,
                                      qint64 t)
{
    if (!clip.open)
        return;
    const DecodeEvent *decode = outcome == decodedOutcome ? decodeEvent : nullptr;
    if (decode) {
        // Set before the decode frame is appended, because that frame may be the one that opens
        // the encoder and fixes the crop.
        if (decode->eyepieceRoi && decode->eyepieceRoi->isValid())
            clip.eyepieceRoi = decode->eyepieceRoi;
        if (!decode->frame.isNull())
            appendFrame(decode->frame, t, false);
        // A decoded clip holds at least four frames.
        while (clip.sink.isOpen() && !clip.lastImage.isNull() && clip.framesRecorded < 4) {
            // A clip with one frame gets three copies of it. The copies do not count as active
            // frames.
            if (!clip.sink.writeFrame(clip.videoSize, clip.lastImage))
                break;
            ++clip.framesRecorded;
        }
        if (!clip.open) {
            discardClip(); // the encoder could not be opened for the decode frame
            return;
        }
    }

    // Read before close(), since a closed sink no longer tells whether it had been opened.
    const bool sinkOpened = clip.sink.isOpen();
    const QString videoPath = clip.sink.path();
    clip.sink.close();

    const int minFrames = decode ? 1 : env.config.minUndecodedClipFrames;
    // The smaller setting applies, so activity never demands more frames than the clip length
    // does: with 10 clip frames and 15 active frames configured, 10 active ones are enough. A
    // clean quad replaces this test.
    const bool enoughActivity =
        clip.hasCleanQuad || clip.activeFrames >= std::min(env.config.minUndecodedClipFrames,
                                                           env.config.minActiveFrames);
    if (!sinkOpened || clip.framesRecorded < minFrames || (!decode && !enoughActivity)) {
        if (!videoPath.isEmpty())
            QFile::remove(videoPath);
        discardClip();
        return;
    }

    // Hashed after close(), when the encoder has finished writing the file.
    const QString videoHash = sha256OfFile(videoPath);
    if (videoHash.isEmpty()) {
        QFile::remove(videoPath);
        discardClip();
        return;
    }
    const qint64 videoBytes = QFileInfo(videoPath).size();
    if (!isSpoolFolder(env.spoolDir, readyFolderName, true)) {
        QFile::remove(videoPath);
        discardClip();
        return;
    }

    const QString readyVideo = finishedDir + QLatin1Char('/') + clip.clipId + clip.sink.extension();
    const QString readySidecar =
        finishedDir + QLatin1Char('/') + clip.clipId + QStringLiteral(".json");
    // The sidecar is written in full in the temporary folder first, so a failed write leaves no
    // partial one in the ready folder.
    const QString partFile = tmpDir + QLatin1Char('/') + clip.clipId + QStringLiteral(".json.part");

    const QByteArray document = sidecarBytes(sidecar(outcome, decode, t, videoHash, videoBytes));
    bool written = false;
    {
        // The inner block closes the file before it is moved, as an open file cannot be renamed on
        // every platform. A short write or a failed flush leaves written false.
        QFile part;
        if (platform::openWithoutFollowingLinks(part, partFile,
                                                QIODevice::WriteOnly | QIODevice::Truncate) ==
            platform::LinkSafeOpen::Opened)
            written = part.write(document) == document.size() && part.flush();
    }
    // The video moves first, so a sidecar appears in the ready folder only once its video is
    // there.
    if (written && moveFile(videoPath, readyVideo) && moveFile(partFile, readySidecar)) {
        pruneSpool(finishedDir, env.config.spoolMaxBytes, env.config.spoolMaxClips);
        // The clip is reset before the callback runs, so clipOpen() is already false there; the
        // two paths are locals and survive the reset.
        discardClip();
        if (env.clipFinalized)
            env.clipFinalized(readyVideo, readySidecar);
        return;
    }
    // Depending on the step that failed, any of the four may exist; removing an absent file does
    // no harm.
    for (const QString &path : {videoPath, partFile, readyVideo, readySidecar})
        QFile::remove(path);
    discardClip();
}

QJsonObject ClipRecorderWorker::sidecar(const QString &outcome, const DecodeEvent *decode, qint64 t,
                                        const QString &videoHash, qint64 videoBytes) const
{
    // Subtracting the origin turns source-frame coordinates into video coordinates: a region at x
    // 304 with a crop at x 160 lies at 144 in the video.
    const QPoint origin = clip.cropRect.isValid() ? clip.cropRect.topLeft() : QPoint(0, 0);
    const qint64 duration = t - clip.startMs;
    QJsonObject json{
        {QStringLiteral("clip_id"), clip.clipId},
        {QStringLiteral("scan_session_id"), sessionId},
        {QStringLiteral("started_at_utc"), utcText(clip.startedAtUtc)},
        {QStringLiteral("ended_at_utc"), utcText(QDateTime::currentDateTimeUtc())},
        {QStringLiteral("duration_ms"), duration < 1 ? qint64(0) : duration},
        {QStringLiteral("frames_recorded"), clip.framesRecorded},
        {QStringLiteral("fps"), env.config.fps},
        {QStringLiteral("width"), clip.videoSize.width()},
        {QStringLiteral("height"), clip.videoSize.height()},
        {QStringLiteral("source_width"), clip.sourceSize.width()},
        {QStringLiteral("source_height"), clip.sourceSize.height()},
        {QStringLiteral("video_crop_rect"), rectJson(clip.cropRect)},
        {QStringLiteral("app_version"), context.appVersion},
        {QStringLiteral("machine_fp_short"), context.machineFpShort},
        {QStringLiteral("camera_name"), context.cameraName},
        {QStringLiteral("exposure_preset"), context.exposurePreset},
        {QStringLiteral("burst_used"), clip.burstUsed},
        {QStringLiteral("outcome"), outcome},
        {QStringLiteral("video_filename"), clip.clipId + clip.sink.extension()},
        {QStringLiteral("video_sha256"), videoHash},
    };
    if (clip.eyepieceRoi && clip.eyepieceRoi->isValid()) {
        json.insert(QStringLiteral("eyepiece_roi"),
                    rectJson(clip.eyepieceRoi->translated(-origin)));
        json.insert(QStringLiteral("eyepiece_roi_source_frame"), rectJson(*clip.eyepieceRoi));
    }
    // The decoded quad takes precedence and is also written as detected_quad; the clip's own quad
    // is used only without it.
    if (decode && !decode->quad.isEmpty()) {
        const QJsonArray winning = quadToJson(decode->quad, origin);
        json.insert(QStringLiteral("winning_quad"), winning);
        json.insert(QStringLiteral("winning_quad_source_frame"),
                    quadToJson(decode->quad, QPoint(0, 0)));
        json.insert(QStringLiteral("detected_quad"), winning);
    } else if (!clip.detectedQuad.isEmpty()) {
        json.insert(QStringLiteral("detected_quad"), quadToJson(clip.detectedQuad, origin));
        json.insert(QStringLiteral("detected_quad_source_frame"),
                    quadToJson(clip.detectedQuad, QPoint(0, 0)));
    }
    if (decode) {
        // The sidecar carries a fingerprint of the code, not the code itself.
        json.insert(QStringLiteral("uin_sha256_12"), logging::uinFingerprint(decode->code));
        json.insert(QStringLiteral("winning_strategy"), decode->strategy);
        json.insert(QStringLiteral("decode_path"), decode->decodePath);
        json.insert(QStringLiteral("time_to_decode_ms"), decode->timeToDecodeMs);
    }
    json.insert(QStringLiteral("machine"), hostSnapshotJson(env.spoolDir));
    json.insert(QStringLiteral("runtime"), runtimeJson(videoBytes));
    json.insert(QStringLiteral("recent_logs"), PersistentLogger::recentBreadcrumbs(30, 6144));
    return json;
}

QJsonObject ClipRecorderWorker::runtimeJson(qint64 videoBytes) const
{
    const MachineInfo &machine = machineInfo();
    // Both the getter and the provider it returns may be empty. Without metrics, the detector
    // state comes from the context, and the live frame rate and decoder statistics are left out.
    const MetricsProvider provider =
        env.currentProvider ? env.currentProvider() : MetricsProvider();
    std::optional<RuntimeMetricsSnapshot> metrics;
    if (provider)
        metrics = provider();

    QJsonObject json{
        {QStringLiteral("qt_version"), machine.qtVersion},
        {QStringLiteral("opencv_version"), machine.opencvVersion},
        {QStringLiteral("have_libdmtx"), context.haveLibdmtx || machine.haveLibdmtx},
        {QStringLiteral("neural_detector_ready"),
         metrics ? metrics->neuralDetectorReady : context.neuralDetectorReady},
        {QStringLiteral("app_uptime_s"), appUptimeSeconds()},
        {QStringLiteral("decoder_fast_threads"), context.decoderFastThreads},
        {QStringLiteral("decoder_rescue_threads"), context.decoderRescueThreads},
        {QStringLiteral("camera_count"), context.cameraCount},
        {QStringLiteral("uvc_open"), context.uvcOpen},
        {QStringLiteral("uvc_exposure"), context.uvcExposure},
        {QStringLiteral("auto_eyepiece_roi"), context.autoEyepieceRoi},
        {QStringLiteral("manual_roi_active"), context.manualRoiActive},
        {QStringLiteral("video_encoder"), clip.sink.encoderName()},
        {QStringLiteral("video_size_bytes"), videoBytes},
    };
    // Unknown values are omitted, so a reader sees a missing key and not an empty string.
    const auto addIfSet = [&json](const char *key, const QString &value) {
        if (!value.isEmpty())
            json.insert(QLatin1StringView(key), value);
    };
    addIfSet("camera_vid", context.cameraVid);
    addIfSet("camera_pid", context.cameraPid);
    addIfSet("camera_pixel_format", context.cameraPixelFormat);
    if (metrics) {
        json.insert(QStringLiteral("camera_live_fps"), metrics->cameraLiveFps);
        json.insert(QStringLiteral("decoder_stats"), decoderStatsJson(*metrics));
    }
    return json;
}

} // namespace telemetry
