/*
 * Runs the decoder's life cycle: pool setup, start and stop, session changes, settings and
 * counters. Work is tied to a session number that endDecoderSession raises, so batches made under
 * an earlier number fail isCurrent and isLive without being tracked down one by one. Evidence and
 * confirmation state are reset under decisionMutex, settings and the last result sit under
 * stateMutex, and the liveness checks and counters read atomics without a lock. Both frame slots
 * lead to submitFrame and differ only in the priority flag.
 */
#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace {

constexpr int FrameStackDepth = 6;
constexpr qint64 StatsLineIntervalMs = 5000;

QString percentText(double ratio)
{
    return QStringLiteral("(%1%)").arg(ratio * 100.0, 0, 'f', 1);
}

} // namespace

// An explicit thread count ignores the cores: 5 gives 5 fast and 3 rescue threads. With 0 or a
// negative count the cores decide, so 8 cores give 4 and 2.
DecoderPoolSizes decoderPoolSizes(int threads, int logicalCores)
{
    if (threads < 1) {
        if (logicalCores <= 4)
            return {2, 1};
        if (logicalCores <= 8)
            return {4, 2};
        return {6, 3};
    }
    if (threads == 1)
        return {1, 1};
    if (threads == 2)
        return {2, 2};
    return {threads, 3};
}

void BarcodeDecoder::Counters::reset()
{
    // A new counter has to be added to this list, or it keeps its value across start(). Each store
    // is atomic but the group is not, so a concurrent reader may see a mix of old and cleared
    // counts.
    for (auto *counter :
         {&received, &idle, &processed, &dropped, &decodes, &fastAttempts, &fastCandidates,
          &fallbackBatches, &rescueSkipped, &moduleObservations, &fusionAttempts, &fusionHits,
          &fusionRejected, &nearSightingReads, &placeSightingReads})
        counter->store(0);
    for (auto &counter : dispatches)
        counter.store(0);
}

BarcodeDecoder::BarcodeDecoder(int threads, QObject *parent)
    : BarcodeDecoder(threads, parent, &BarcodeDecoder::defaultDecode)
{}

// An empty decode function falls back to defaultDecode. The consensus gets its time through
// fusionNow rather than from a fixed clock, so a clock set later with setClock reaches it too.
BarcodeDecoder::BarcodeDecoder(int threads, QObject *parent, DecodeFunction fn)
    : QObject(parent),
      decodeFn(fn ? std::move(fn) : DecodeFunction(&BarcodeDecoder::defaultDecode)),
      consensus(std::make_unique<DecodeConsensus>([this] { return fusionNow(); })),
      fusion(std::make_unique<ModuleFusion>()),
      frameStack(std::make_unique<FrameStack>(FrameStackDepth))
{
    // Queued calls can carry the hint between threads only once its type is registered.
    qRegisterMetaType<DetectionGeometryHint>("DetectionGeometryHint");

    const int ideal = QThread::idealThreadCount();
    const DecoderPoolSizes sizes = decoderPoolSizes(threads, ideal);
    fastCount = sizes.fast;
    fastPool.setMaxThreadCount(sizes.fast);
    fastPool.setThreadPriority(QThread::LowPriority);
    rescuePool.setMaxThreadCount(sizes.rescue);
    rescuePool.setThreadPriority(QThread::LowPriority);
    // A negative timeout keeps idle rescue threads alive instead of letting them expire between
    // batches.
    rescuePool.setExpiryTimeout(-1);

    stats.reset();
    // Both timers must run before statsNow or fusionNow is asked, because elapsed() on a timer
    // that was never started is undefined.
    statsClock.start();
    neuralClock.start();
    fusion->reset(0);

    qDebug() << "BarcodeDecoder: initialized with" << fastCount << "fast threads +"
             << rescuePool.maxThreadCount() << "rescue threads"
             << (threads > 0 ? "(manual)" : "(auto)") << "| CPU logical cores:" << ideal
             << "| strategies:" << 6;
}

BarcodeDecoder::~BarcodeDecoder()
{
    // Stopping first makes work still in the pools fail isCurrent; the wait then empties both
    // pools before the members are destroyed. The wait is needed even if stop() was called earlier
    // and returns at once here.
    stop();
    waitForIdle();
}

void BarcodeDecoder::waitForIdle()
{
    // Fast work may still hand a batch to the rescue pool, so the fast pool drains first.
    fastPool.waitForDone();
    rescuePool.waitForDone();
}

void BarcodeDecoder::setClock(Clock clock)
{
    testClock = std::move(clock);
}

qint64 BarcodeDecoder::statsNow() const
{
    return testClock ? testClock() : statsClock.elapsed();
}

qint64 BarcodeDecoder::fusionNow() const
{
    return testClock ? testClock() : neuralClock.elapsed();
}

void BarcodeDecoder::start()
{
    stats.reset();
    rescueBatchCounter.store(0);
    {
        // A start on a running decoder keeps the session, so it must not reopen a session that
        // already confirmed its code: that would show the same UIN a second time.
        QMutexLocker locker(&decisionMutex);
        if (!started.load()) {
            // Session numbers start at 0 and only rise, so -1 matches none of them and means that
            // nothing is confirmed.
            confirmedSession.store(-1);
            confirmedBatchId.store(0);
        }
    }
    {
        QMutexLocker locker(&stateMutex);
        lastDecode = LastDecodeInfo();
    }
    statsTimeMs.store(statsNow());
    // Set last, so isCurrent stays false on a stopped decoder until the counters, confirmation
    // state and last result are reset.
    started.store(true);
    qDebug() << "BarcodeDecoder: started";
}

void BarcodeDecoder::stop()
{
    // The exchange lets only one caller through; a repeated stop neither raises the session nor
    // logs again.
    if (!started.exchange(false))
        return;
    endDecoderSession();
    // Reads the session number after endDecoderSession has raised it, so the clear belongs to the
    // new session.
    clearGeometry(decoderSession.load());

    QDebug line = qDebug();
    line << "BarcodeDecoder: stopped | recv=" << framesReceived() << "idle=" << framesIdle()
         << "processed=" << framesProcessed() << "dropped=" << framesDropped()
         << percentText(dropRatio()) << "| decodes=" << decodes() << "fast=" << fastAttempts()
         << "candidates=" << fastCandidates() << "fallback=" << fallbackBatches()
         << "rescueSkipped=" << rescueSkipped() << "modules=" << moduleObservations()
         << "fusion=" << fusionAttempts() << "/" << fusionHits() << "rejected=" << fusionRejected();
    line.noquote() << QStringLiteral("dispatches=%1/%2/%3/%4/%5/%6")
                          .arg(strategyDispatches(0))
                          .arg(strategyDispatches(1))
                          .arg(strategyDispatches(2))
                          .arg(strategyDispatches(3))
                          .arg(strategyDispatches(4))
                          .arg(strategyDispatches(5));
}

void BarcodeDecoder::resetSession(bool keepRoi)
{
    endDecoderSession();
    if (!keepRoi)
        resetRoiState();
    clearGeometry(decoderSession.load());
}

void BarcodeDecoder::endDecoderSession()
{
    {
        // The new number and the emptied evidence are published under one lock, so code holding
        // decisionMutex never sees readings of the old session under the new number. If session 4
        // ends, 5 is stored and batches tagged 4 are no longer current.
        QMutexLocker locker(&decisionMutex);
        const int next = decoderSession.load() + 1;
        decoderSession.store(next);
        confirmedBatchId.store(0);
        confirmedSession.store(-1);
        newestGeometryBatch.store(0);
        consensus->clear();
        fusion->reset(next);
        fusedTextCache.clear();
        fusedTextGeneration = 0;
        fusedCorrectionCache.reset();
        gatheredText.clear();
        recentNeuralTexts.clear();
    }
    // decisionMutex is already released here, so it is not held while the waiting frame and the
    // parked rescue are dropped.
    rescueBatchCounter.store(0);
    dropWaitingFrame();
    dropPendingRescue();
}

void BarcodeDecoder::setAutoEyepieceRoi(bool on)
{
    autoEyepieceRoiOn.store(on);
    // Switching the tracking off also forgets its region; switching it on leaves the state alone.
    if (!on)
        resetRoiState();
}

void BarcodeDecoder::setRescueThrottle(bool on)
{
    rescueThrottle.store(on);
    rescueBatchCounter.store(0);
}

void BarcodeDecoder::setManualRoi(const QRect &zone)
{
    QMutexLocker locker(&stateMutex);
    manualRoi = zone;
}

void BarcodeDecoder::setSessionId(const QString &id)
{
    QMutexLocker locker(&stateMutex);
    sessionId = id;
}

void BarcodeDecoder::setFrameStackSuspended(bool suspended)
{
    frameStackSuspended.store(suspended);
    QMutexLocker locker(&frameStackMutex);
    // The frames are cleared on suspending and on resuming alike, so the stack never joins frames
    // from both sides of a pause.
    frameStack->clearFrames();
}

std::optional<QRect> BarcodeDecoder::currentRoi() const
{
    QMutexLocker locker(&stateMutex);
    return eyepiece.lockedRegion();
}

LastDecodeInfo BarcodeDecoder::lastDecodeInfo() const
{
    QMutexLocker locker(&stateMutex);
    return lastDecode;
}

quint64 BarcodeDecoder::strategyDispatches(int strategy) const
{
    // The index is a position in dmx::strategyOrder(), as counted by countDispatch; one out of
    // range reads as 0.
    if (strategy < 0 || strategy >= static_cast<int>(stats.dispatches.size()))
        return 0;
    return stats.dispatches[static_cast<size_t>(strategy)].load();
}

double BarcodeDecoder::dropRatio() const
{
    const quint64 dropped = framesDropped();
    const quint64 processed = framesProcessed();
    // Before any frame is dropped or processed the ratio is 0, not a division by zero. One dropped
    // and three processed frames give 0.25; idle frames do not count.
    if (dropped + processed == 0)
        return 0.0;
    return static_cast<double>(dropped) / static_cast<double>(dropped + processed);
}

void BarcodeDecoder::countDispatch(dmx::PreprocessStrategy strategy)
{
    const auto &order = dmx::strategyOrder();
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == strategy) {
            // The order may hold no more entries than the dispatches array. A strategy missing
            // from the order is not counted.
            stats.dispatches[i].fetch_add(1);
            return;
        }
    }
}

void BarcodeDecoder::noteDroppedFrame()
{
    stats.dropped.fetch_add(1);
    const qint64 now = statsNow();
    qint64 last = statsTimeMs.load();
    if (now - last < StatsLineIntervalMs)
        return;
    // Several threads may find the interval over at once; only the one that swaps in the new time
    // prints. After a line at 1000 ms, a drop at 5999 stays quiet and one at 6000 prints.
    if (!statsTimeMs.compare_exchange_strong(last, now))
        return;
    qDebug().noquote() << QStringLiteral("BarcodeDecoder stats: recv=%1 idle=%2 proc=%3 "
                                         "dropped=%4 (%5%)")
                              .arg(framesReceived())
                              .arg(framesIdle())
                              .arg(framesProcessed())
                              .arg(framesDropped())
                              .arg(dropRatio() * 100.0, 0, 'f', 1);
}

void BarcodeDecoder::processFrame(QImage frame)
{
    submitFrame(frame, false);
}

void BarcodeDecoder::processPriorityFrame(QImage frame)
{
    submitFrame(frame, true);
}

bool BarcodeDecoder::isCurrent(const BatchContext &batch) const
{
    return started.load() && batch.session == decoderSession.load();
}

// One confirmation ends the whole session: once confirmedSession equals the current number, every
// batch of it stops being live until the session changes. No lock is held, so the answer can be
// outdated as soon as it is returned.
bool BarcodeDecoder::isLive(const BatchContext &batch) const
{
    return isCurrent(batch) && !batch.decoded.load() &&
           confirmedSession.load() != decoderSession.load();
}
