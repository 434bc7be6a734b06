#pragma once

#include "telemetry/ClipTriggerAnalyzer.h"
#include "telemetry/RecorderTypes.h"
#include "telemetry/VideoSink.h"

#include <QDateTime>
#include <QJsonObject>

#include <atomic>
#include <deque>
#include <functional>

namespace telemetry {

// The one clip the worker may have open.
struct ClipState
{
    bool open = false;
    QString clipId;
    QDateTime startedAtUtc;
    qint64 startMs = 0;
    qint64 presenceLostMs = -1;
    qint64 lastActivityMs = -1;
    VideoSink sink;
    QSize sourceSize;
    QRect cropRect;
    QSize videoSize;
    QImage lastImage;
    int framesRecorded = 0;
    int activeFrames = 0;
    bool burstUsed = false;
    bool hasCleanQuad = false;
    std::optional<QRect> eyepieceRoi;
    QList<QPointF> detectedQuad;
};

// What the dataset recorder's worker thread does with its tasks: follows the scan session, keeps
// the pre-roll, opens clips on activity, clean geometry or a decode, writes the cropped video and
// finishes each clip into the spool's "ready" folder with its sidecar. Single thread, no locks.
class ClipRecorderWorker
{
public:
    using MetricsProvider = std::function<RuntimeMetricsSnapshot()>;

    struct Environment
    {
        QString spoolDir;
        RecorderConfig config;
        const std::atomic<bool> *captureEnabled = nullptr; // read before frame-like tasks
        std::function<MetricsProvider()> currentProvider;  // a copy taken under the owner's lock
        std::function<void(const QString &video, const QString &sidecar)> clipFinalized;
    };

    explicit ClipRecorderWorker(Environment environment);

    // Leftovers of an earlier run in "_tmp" are never finished: deleted (files only).
    void clearTemporaryFiles();
    void handle(const RecorderTask &task);
    // Finishes an open clip as "app_shutdown" at `nowMs`.
    void shutdown(qint64 nowMs);

    bool clipOpen() const { return clip.open; }

private:
    struct PreRollEntry
    {
        QImage frame;
        qint64 timestampMs = 0;
        bool active = false;
    };

    bool capturing() const;
    void onSessionStart(const RecorderTask &task);
    void onSessionStop(const RecorderTask &task);
    void onFrame(const RecorderTask &task);
    void onGeometry(const RecorderTask &task);
    void onExposureEvent(const RecorderTask &task);
    void onDecoded(const RecorderTask &task);

    void startClip(qint64 t);
    bool ensureEncoder(const QImage &image, qint64 t);
    void appendFrame(const QImage &image, qint64 t, bool active);
    bool writeCropped(const QImage &image, bool active);
    void resetClip();

    void finalizeClip(const QString &outcome, const DecodeEvent *decode, qint64 t);
    void discardClip();
    QJsonObject sidecar(const QString &outcome, const DecodeEvent *decode, qint64 t,
                        const QString &videoHash, qint64 videoBytes) const;
    QJsonObject runtimeJson(qint64 videoBytes) const;

    Environment env;
    QString tmpDir;
    QString finishedDir;

    QString sessionId;
    bool sessionActive = false;
    bool sessionBurstUsed = false;
    std::optional<QRect> currentRoi;
    QList<QPointF> lastCleanQuad;
    ClipContext context;
    std::deque<PreRollEntry> preRoll;
    ClipTriggerAnalyzer analyzer;
    qint64 retryUntilMs = -1;
    MediaFoundationState mediaFoundation;
    ClipState clip;
};

} // namespace telemetry
