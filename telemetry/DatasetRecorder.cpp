/*
 * Passes recording requests from the caller's thread to one worker thread as tasks. Public calls
 * fill a RecorderTask and push it under queueMutex; runWorker takes the oldest, hands it to
 * ClipRecorderWorker without holding the lock, and then publishes its sequence number, which flush
 * waits for. captureEnabled is atomic because both sides read it, and the metrics provider has a
 * mutex of its own. The destructor queues a Shutdown task, after which stopping makes enqueue and
 * flush return without effect.
 */
#include "telemetry/DatasetRecorder.h"

#include "platform/ThreadPriority.h"
#include "telemetry/ClipRecorderWorker.h"
#include "telemetry/RecorderClock.h"

#include <QMetaObject>
#include <QStandardPaths>

namespace telemetry {

DatasetRecorder::DatasetRecorder(const QString &spoolDir, const RecorderConfig &config,
                                 QObject *parent)
    : QObject(parent), spool(spoolDir.isEmpty() ? defaultSpoolDir() : spoolDir), config(config)
{
    // Started in the body, once every member is built, because runWorker uses the queue, the
    // mutexes and the config at once.
    worker = std::thread([this] { runWorker(); });
}

DatasetRecorder::~DatasetRecorder()
{
    {
        std::lock_guard lock(queueMutex);
        RecorderTask shutdown;
        shutdown.kind = RecorderTask::Shutdown;
        // A plain push may refuse the task; the worker would then wait forever and join would not
        // return.
        queue.pushUnbounded(std::move(shutdown));
    }
    taskAvailable.notify_all();
    if (worker.joinable())
        worker.join();
}

QString DatasetRecorder::defaultSpoolDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/telemetry_spool");
}

qint64 DatasetRecorder::nowMs()
{
    return recorderClockMs();
}

// The time is taken when the event is reported, so a backlog in the queue does not shift it.
RecorderTask DatasetRecorder::timedTask(RecorderTask::Kind kind) const
{
    RecorderTask task;
    task.kind = kind;
    task.timestampMs = nowMs();
    return task;
}

// A task that the queue refuses, or that comes after shutdown, is dropped silently; callers get no
// answer.
void DatasetRecorder::enqueue(RecorderTask task)
{
    {
        std::lock_guard lock(queueMutex);
        if (stopping || !queue.push(std::move(task)))
            return;
    }
    taskAvailable.notify_one();
}

void DatasetRecorder::addFrame(const QImage &frame, const std::optional<QRect> &eyepieceRoi)
{
    addFrame(frame, [&eyepieceRoi] { return eyepieceRoi; });
}

// With an interval of 140 ms and a frame every 33 ms, the frames at 0 and 165 ms pass and the four
// between them do not. lastAcceptedFrameMs has no lock, so addFrame and startSession must be
// called from the same thread.
void DatasetRecorder::addFrame(const QImage &frame,
                               const std::function<std::optional<QRect>()> &eyepieceRoi)
{
    if (!captureEnabled.load() || frame.isNull())
        return;
    const qint64 now = nowMs();
    if (now - lastAcceptedFrameMs < config.minFrameIntervalMs)
        return;
    // Set before queueing, so a frame the queue refuses still uses up its interval.
    lastAcceptedFrameMs = now;
    RecorderTask task;
    task.kind = RecorderTask::Frame;
    task.frame = frame; // shares the pixels
    task.eyepieceRoi = eyepieceRoi ? eyepieceRoi() : std::nullopt;
    task.timestampMs = now;
    enqueue(std::move(task));
}

void DatasetRecorder::noteGeometry(const DetectionGeometryHint &hint)
{
    if (!captureEnabled.load() || hint.corners.isEmpty() || hint.kind == 2)
        return;
    RecorderTask task = timedTask(RecorderTask::Geometry);
    task.corners = hint.corners;
    task.hintKind = hint.kind;
    enqueue(std::move(task));
}

void DatasetRecorder::noteDecoded(const DecodeEvent &event)
{
    if (!captureEnabled.load())
        return;
    RecorderTask task = timedTask(RecorderTask::Decoded);
    task.decoded = event;
    enqueue(std::move(task));
}

void DatasetRecorder::noteExposureEvent(const QString &eventName)
{
    if (!captureEnabled.load())
        return;
    RecorderTask task = timedTask(RecorderTask::ExposureEvent);
    task.text = eventName;
    enqueue(std::move(task));
}

void DatasetRecorder::setCaptureEnabled(bool enabled)
{
    // The exchange lets only the call that really turns capture off queue the stop. enqueue does
    // not look at the flag, so this task still gets through.
    const bool was = captureEnabled.exchange(enabled);
    if (was && !enabled) {
        RecorderTask task = timedTask(RecorderTask::SessionStop);
        task.text = QStringLiteral("disabled_remotely");
        enqueue(std::move(task));
    }
}

void DatasetRecorder::setRuntimeMetricsProvider(MetricsProvider provider)
{
    std::lock_guard lock(providerMutex);
    metricsProvider = std::move(provider);
}

void DatasetRecorder::setClipContext(const ClipContext &context)
{
    // Not tied to captureEnabled, so the worker has the current context when capture is turned on
    // again.
    RecorderTask task;
    task.kind = RecorderTask::Context;
    task.context = context;
    enqueue(std::move(task));
}

void DatasetRecorder::startSession(const QString &scanSessionId)
{
    if (!captureEnabled.load())
        return;
    // Lets the first frame of a session through even if another was accepted a moment ago.
    lastAcceptedFrameMs = -10000;
    RecorderTask task = timedTask(RecorderTask::SessionStart);
    task.text = scanSessionId;
    enqueue(std::move(task));
}

void DatasetRecorder::stopSession(const QString &reason)
{
    RecorderTask task = timedTask(RecorderTask::SessionStop);
    task.text = reason;
    enqueue(std::move(task));
}

// Must not be called on the worker thread, which would wait for itself. Shutdown also ends the
// wait.
void DatasetRecorder::flush()
{
    std::unique_lock lock(queueMutex);
    if (stopping)
        return;
    RecorderTask task;
    task.kind = RecorderTask::Flush;
    const quint64 sequence = queue.pushUnbounded(std::move(task));
    lock.unlock();
    taskAvailable.notify_one();
    lock.lock();
    taskProcessed.wait(lock, [&] { return lastProcessedSequence >= sequence || stopping; });
}

void DatasetRecorder::runWorker()
{
    // Encoding must never take the core from the GUI thread that queued the frame.
    platform::makeCurrentThreadBackground();
    ClipRecorderWorker::Environment environment;
    environment.spoolDir = spool;
    environment.config = config;
    environment.captureEnabled = &captureEnabled;
    // The provider is copied under the lock and called outside it, so a slow one does not block
    // setRuntimeMetricsProvider.
    environment.currentProvider = [this] {
        std::lock_guard lock(providerMutex);
        return metricsProvider;
    };
    environment.clipFinalized = [this](const QString &video, const QString &sidecar) {
        // Queued, so that the signal is emitted from the recorder's own event loop and not on the
        // worker.
        QMetaObject::invokeMethod(
            this, [this, video, sidecar] { emit clipFinalized(video, sidecar); },
            Qt::QueuedConnection);
    };

    ClipRecorderWorker clips(std::move(environment));
    clips.clearTemporaryFiles();
    for (;;) {
        RecorderTask task;
        {
            std::unique_lock lock(queueMutex);
            taskAvailable.wait(lock, [this] { return !queue.empty(); });
            // The lock ends with this block; callers can go on queueing while a clip is being
            // encoded.
            task = queue.takeOldest();
        }
        if (task.kind == RecorderTask::Shutdown) {
            // An exception that escapes a std::thread ends the process, and one here would also
            // skip the release of flush below.
            try {
                clips.shutdown(nowMs());
            } catch (...) {
            }
            {
                std::lock_guard lock(queueMutex);
                lastProcessedSequence = task.sequence;
                stopping = true;
            }
            taskProcessed.notify_all();
            return;
        }
        try {
            clips.handle(task);
        } catch (...) {
            // No exception may leave the worker: the task is lost, the recorder goes on.
        }
        {
            // Advanced even when handle threw; otherwise a flush waiting for this task would hang.
            std::lock_guard lock(queueMutex);
            lastProcessedSequence = task.sequence;
        }
        taskProcessed.notify_all();
    }
}

} // namespace telemetry
