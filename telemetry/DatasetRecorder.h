#pragma once

#include "decoder/BarcodeDecoder.h"
#include "telemetry/RecorderTaskQueue.h"
#include "telemetry/RecorderTypes.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace telemetry {

// Records short clips of scan attempts with a JSON sidecar into a spool that the uploader
// empties. Every public call but flush and the destructor only copies its arguments into a task
// of a bounded queue (the GUI thread never waits on the disk or an encoder); one worker thread
// owns the clips, the encoder and the spool files.
class DatasetRecorder : public QObject
{
    Q_OBJECT

public:
    using MetricsProvider = std::function<RuntimeMetricsSnapshot()>;

    // An empty spoolDir means defaultSpoolDir(). Throws std::system_error when the worker thread
    // cannot be started.
    explicit DatasetRecorder(const QString &spoolDir = QString(),
                             const RecorderConfig &config = RecorderConfig(),
                             QObject *parent = nullptr);
    // Finishes an open clip as "app_shutdown" and joins the worker.
    ~DatasetRecorder() override;

    // "telemetry_spool" in the writable application-local data location.
    static QString defaultSpoolDir();
    // The recorder clock: every task time and time limit of the worker.
    static qint64 nowMs();

    QString spoolDir() const { return spool; }

    void addFrame(const QImage &frame, const std::optional<QRect> &eyepieceRoi);
    // The same, with the region asked for only when the frame passes the throttle: the caller's
    // region may sit behind a lock that most frames (30 per second against one per 140 ms)
    // have no reason to take.
    void addFrame(const QImage &frame, const std::function<std::optional<QRect>()> &eyepieceRoi);
    void noteGeometry(const DetectionGeometryHint &hint);
    void noteDecoded(const DecodeEvent &event);
    void noteExposureEvent(const QString &eventName);
    void setCaptureEnabled(bool enabled);
    bool isCaptureEnabled() const { return captureEnabled.load(); }
    void setRuntimeMetricsProvider(MetricsProvider provider);
    void setClipContext(const ClipContext &context);
    void startSession(const QString &scanSessionId);
    void stopSession(const QString &reason);
    // Blocks until every task queued before it was processed; returns at once after shutdown.
    void flush();

signals:
    // The final paths in "ready", delivered on the recorder's thread.
    void clipFinalized(const QString &videoPath, const QString &jsonPath);

private:
    friend class DatasetRecorderProbe; // the benchmark reads the backlog

    void enqueue(RecorderTask task);
    RecorderTask timedTask(RecorderTask::Kind kind) const;
    void runWorker();

    const QString spool;
    const RecorderConfig config;
    std::atomic<bool> captureEnabled{true};
    qint64 lastAcceptedFrameMs = -10000;

    std::mutex queueMutex;
    std::condition_variable taskAvailable;
    std::condition_variable taskProcessed;
    RecorderTaskQueue queue;
    quint64 lastProcessedSequence = 0;
    bool stopping = false;

    std::mutex providerMutex;
    MetricsProvider metricsProvider;

    std::thread worker;
};

} // namespace telemetry
