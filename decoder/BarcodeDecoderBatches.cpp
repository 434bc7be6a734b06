// Frame admission, the fast and rescue stages of a batch, and the rescue queue.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/CorrectionMargin.h"

#include <QDebug>
#include <QMutexLocker>
#include <QRunnable>

#include <exception>
#include <utility>
#include <vector>

using dmx::PreprocessStrategy;

namespace {

// fuseFrameStack leaves the stack alone until it holds this many frames; with five, the rescue
// stage still reads the batch's own image.
constexpr int FullFrameStack = 6;
// While rescues are throttled, consecutive refused batches are counted: numbers 1 to 27 are
// skipped, number 28 is let through, then 56, unless a granted batch sets the count back to zero.
constexpr int ThrottledRescueEvery = 28;
// A newcomer replaces the parked batch unless it is clearly blurrier. With a parked score of 100,
// a score of 89 is turned away and 95 takes the place, so near ties go to the newer frame.
constexpr double ParkedSharpnessMargin = 0.9;
// Least side, in modules, for a grid from a later stage to be fused; one side is enough. A 12x12
// grid is passed over, a 12x26 grid qualifies.
constexpr int FusionSideFromLaterStages = 14;

// Writes "<message> <what>" for std::exception and the bare message for anything else. Must be
// called from inside a catch block.
void warnCurrentException(const char *withWhat, const char *withoutWhat)
{
    // Rethrows the exception being handled to find its type. With no exception active, the bare
    // throw would end the process.
    try {
        throw;
    } catch (const std::exception &e) {
        qWarning() << withWhat << e.what();
    } catch (...) {
        qWarning() << withoutWhat;
    }
}

// Raw is absent because the fast stage offers its grids to fusion at any size. LibDmtx is absent
// too, so a grid sampled from the fused stack is not fed back into fusion.
bool offersLargeGridsToFusion(PreprocessStrategy strategy)
{
    return strategy == PreprocessStrategy::Elongated || strategy == PreprocessStrategy::BrightROI ||
           strategy == PreprocessStrategy::DeGlare || strategy == PreprocessStrategy::DotPeen;
}

} // namespace

// Admits one ordinary frame per session at a time. A priority frame goes ahead even when the slot
// is taken, but then runs without holding it. A null frame that wins the slot still becomes a
// batch: preparation rejects it and the normal finish gives the slot back.
void BarcodeDecoder::submitFrame(const QImage &frame, bool priority)
{
    if (!started.load())
        return;
    stats.received.fetch_add(1);

    const int session = decoderSession.load();
    if (confirmedSession.load() == session)
        return;

    bool holdsSlot = false;
    {
        QMutexLocker locker(&waitingMutex);
        // Every change of the slot happens under this mutex: a plain test and set is enough.
        if (activeBatchSession.load() != session) {
            // The slot stores the session that owns it. A new session takes it over even while an
            // older batch is running; that batch's later release finds another number here and
            // leaves it alone.
            activeBatchSession.store(session);
            holdsSlot = true;
        }
        if (!holdsSlot && frame.isNull()) {
            // Nothing to decode; the frame already waiting keeps its place.
            locker.unlock();
            noteDroppedFrame();
            return;
        }
        if (!holdsSlot && !priority) {
            // The newest refused frame waits for the slot; an older waiting one is dropped
            // for good. It keeps a worker unit so the decoder stays busy until it ran.
            if (waitingFrame.isNull())
                activeWorkers.fetch_add(1);
            // A replaced frame hands its worker unit on to the new one, which is why the count
            // rises only when nothing was waiting.
            waitingFrame = frame;
            waitingSession = session;
            locker.unlock();
            noteDroppedFrame();
            return;
        }
    }
    startBatch(frame, session, priority, holdsSlot);
}

// The worker unit taken here belongs to the preparation task and passes on to the Raw reader it
// queues. onWorkerFinished returns it, or the catch block below if the batch never got into the
// pool.
void BarcodeDecoder::startBatch(const QImage &frame, int session, bool priority, bool holdsSlot)
{
    activeWorkers.fetch_add(1);
    stats.processed.fetch_add(1);
    const quint64 batchId = batchSequence.fetch_add(1) + 1;
    QString scanSessionId;
    {
        QMutexLocker locker(&stateMutex);
        scanSessionId = sessionId;
    }
    try {
        BatchPtr batch = createBatch(session, batchId, scanSessionId, frame, priority, holdsSlot);
        fastPool.start(QRunnable::create([this, batch] { runPrepareTask(batch); }), 0);
    } catch (...) {
        warnCurrentException("BarcodeDecoder: failed to queue batch:",
                             "BarcodeDecoder: failed to queue batch");
        activeWorkers.fetch_sub(1);
        // Released like any other batch's slot, so a frame waiting for it is not stranded.
        if (holdsSlot)
            releaseBatchSlot(session);
    }
}

// Ends a batch's hold on the slot, either by starting the waiting frame or by freeing the slot.
// The caller must be the batch that took the slot for this session.
void BarcodeDecoder::releaseBatchSlot(int session)
{
    QImage next;
    {
        QMutexLocker locker(&waitingMutex);
        // A frame waiting for another session is not this batch's to start or to drop; it stays
        // for the batch that holds that session's slot.
        const bool waiting = !waitingFrame.isNull() && waitingSession == session;
        if (waiting && activeBatchSession.load() == session && started.load() &&
            session == decoderSession.load() && confirmedSession.load() != session) {
            // The slot passes straight to the waiting frame: no frame can slip in between.
            next = std::exchange(waitingFrame, QImage());
        } else {
            // Frees the slot only if this session still owns it. A plain store of -1 could free a
            // slot that a newer session has taken since.
            int expected = session;
            activeBatchSession.compare_exchange_strong(expected, -1);
            if (!waiting)
                return;
            // The frame was waiting for this session, but the decoder stopped, the session changed
            // or it was confirmed. The frame is discarded and its worker unit returned.
            waitingFrame = QImage();
            locker.unlock();
            activeWorkers.fetch_sub(1);
            return;
        }
    }
    // It was counted as dropped when it had to wait.
    stats.dropped.fetch_sub(1);
    // The new batch takes its own worker unit before the waiting unit is returned below, so the
    // active count cannot touch zero in between.
    startBatch(next, session, false, true);
    activeWorkers.fetch_sub(1);
}

void BarcodeDecoder::dropWaitingFrame()
{
    {
        QMutexLocker locker(&waitingMutex);
        if (waitingFrame.isNull())
            return;
        // Only the frame is cleared; the slot stays with the batch that holds it.
        waitingFrame = QImage();
    }
    activeWorkers.fetch_sub(1);
}

BarcodeDecoder::BatchPtr BarcodeDecoder::createBatch(int session, quint64 batchId,
                                                     const QString &scanSessionId,
                                                     const QImage &frame, bool priority,
                                                     bool holdsBatchSlot) const
{
    auto batch = std::make_shared<BatchContext>();
    batch->session = session;
    batch->batchId = batchId;
    batch->sessionId = scanSessionId;
    batch->priority = priority;
    batch->holdsBatchSlot = holdsBatchSlot;
    batch->frame = frame;
    batch->timer.start();
    return batch;
}

// On success the Raw task inherits this task's worker unit. On failure or an exception nothing
// else will return it, so the batch is finished here, which also releases its slot.
void BarcodeDecoder::runPrepareTask(const BatchPtr &batch)
{
    bool queued = false;
    try {
        queued = prepareBatch(batch);
    } catch (...) {
        warnCurrentException("BarcodeDecoder: preparation failed:",
                             "BarcodeDecoder: preparation failed");
    }
    if (!queued)
        onWorkerFinished(batch);
}

// Crops the frame, converts it to grayscale, adds it to the frame stack and queues the Raw reader.
// Returns true only once that reader is queued; on false the caller must finish the batch.
bool BarcodeDecoder::prepareBatch(const BatchPtr &batch)
{
    if (!isCurrent(*batch) || batch->frame.isNull())
        return false;

    const QRect frameRect = batch->frame.rect();
    QRect zone;
    {
        QMutexLocker locker(&stateMutex);
        zone = manualRoi;
    }

    QRect crop;
    if (zone.isValid() && !zone.isNull()) {
        // A zone wholly outside the frame gives an invalid crop. The full frame is then read and
        // the flag stays false; eyepiece tracking is not tried in its place.
        crop = zone.intersected(frameRect);
        batch->croppedToScanZone = crop.isValid();
    } else if (autoEyepieceRoiOn.load()) {
        const RoiStep step = trackEyepiece(batch);
        if (step.kind == RoiStep::Abandoned)
            return false;
        if (step.kind == RoiStep::Region) {
            crop = step.region.intersected(frameRect);
            batch->croppedToEyepiece = crop.isValid();
        }
    }

    const QImage work = crop.isValid() ? batch->frame.copy(crop) : batch->frame;
    // Position of the crop within the frame: with the crop's corner at (100, 50), point (5, 7) of
    // the cropped image lies at (105, 57) of the frame.
    if (crop.isValid())
        batch->roiOffset = QPointF(crop.topLeft());
    batch->gray = work.convertToFormat(QImage::Format_Grayscale8);
    if (batch->gray.isNull())
        return false;

    if (!isCurrent(*batch))
        return false;
    {
        QMutexLocker locker(&frameStackMutex);
        // Checked again under the lock, since the batch may have gone out of date while waiting
        // for it. A stale image must not enter the stack of a newer session.
        if (!isCurrent(*batch))
            return false;
        if (frameStackSuspended.load()) {
            frameStack->clearFrames();
            frameStackSession = batch->session;
        } else {
            // The first batch of a session empties the stack, so that frames of different sessions
            // are never fused together.
            if (batch->session != frameStackSession) {
                frameStack->clearFrames();
                frameStackSession = batch->session;
            }
            frameStack->pushFrame(batch->gray);
        }
    }

    if (!isCurrent(*batch))
        return false;
    QRunnable *raw =
        QRunnable::create([this, batch] { runStrategyTask(batch, PreprocessStrategy::Raw, true); });
    // Set before the task is queued: the reader may run at once, and its fallback dispatch
    // succeeds only from the Prepared stage.
    batch->stage.store(Prepared);
    fastPool.start(raw, 0);
    countDispatch(PreprocessStrategy::Raw);
    return true;
}

void BarcodeDecoder::runStrategyTask(const BatchPtr &batch, PreprocessStrategy strategy,
                                     bool fastStage)
{
    try {
        runStrategy(batch, strategy, fastStage);
    } catch (...) {
        warnCurrentException("BarcodeDecoder worker exception:",
                             "BarcodeDecoder worker unknown exception");
        // A Raw reader that threw counts as a miss, so the fallback readers still get their turn.
        // They must be queued before onWorkerFinished below, while this task's unit keeps the
        // batch from finishing its fast stage.
        if (fastStage && isLive(*batch)) {
            try {
                dispatchFastFallback(batch);
            } catch (...) {
                warnCurrentException("BarcodeDecoder worker exception:",
                                     "BarcodeDecoder worker unknown exception");
            }
        }
    }
    onWorkerFinished(batch);
}

// Preprocesses and decodes the image with one strategy, then sorts the outcome into evidence,
// candidate and fusion input. The batch is checked again after each slow step, so a result that
// came too late is dropped.
void BarcodeDecoder::runStrategy(const BatchPtr &batch, PreprocessStrategy strategy, bool fastStage)
{
    if (!isLive(*batch))
        return;
    const bool useFused =
        strategy == PreprocessStrategy::LibDmtx && !fastStage && !batch->fused.isNull();
    const QImage &input = useFused ? batch->fused : batch->gray;
    if (input.isNull())
        return;

    // finishFastStage grants no rescue to a batch that never got this far.
    batch->attempted.store(true);
    if (fastStage)
        stats.fastAttempts.fetch_add(1);

    const QImage prepared = preprocess(input, strategy);
    if (!isLive(*batch))
        return;
    const dmx::DecodeOutcome outcome = decodeFn(prepared, strategy);
    if (!isLive(*batch))
        return;

    const bool uin = !outcome.text.isEmpty() && isUin(outcome.text);
    // A reading held back for the correction it needed goes on like a miss: another strategy
    // may read the mark with less.
    const bool withinMargin = outcome.correction && withinCorrectionMargin(*outcome.correction);
    const bool clean = !outcome.partial && withinMargin;
    // Held back, a reading leaves only the modules it sampled: they may still fuse with other
    // frames', but its place is not shown.
    const bool heldBack = uin && !withinMargin;
    const bool fusable =
        outcome.grid && (!heldBack || heldBackGridIsSampled(outcome.grid->grid, outcome.text));
    if (useFused) {
        // The stack's frames may be of the mark before this one: its reading must be
        // supported by this batch's own image.
        if (uin && withinMargin)
            checkStackReading(batch, strategy, outcome.text);
    } else {
        // Evidence is noted before the candidate is submitted or fused below, so that a
        // confirmation can already find this reading among the batch's own.
        noteOwnEvidence(batch, fusable ? outcome.grid : std::nullopt,
                        uin && withinMargin ? outcome.text : QString(),
                        heldBack ? outcome.text : QString());
    }
    if (fastStage) {
        if (uin) {
            stats.fastCandidates.fetch_add(1);
            if (clean && outcome.grid)
                publishGeometry(batch, *outcome.grid, 0);
            const bool finished = submitCandidate(batch, outcome, strategy, false, false);
            // A clean reading ends the fast stage even if it did not finish the decision. A
            // partial or held-back one goes on to fusion and the fallback readers.
            if (finished || clean)
                return;
        }
        if (fusable && tryFusionDecode(batch, *outcome.grid, strategy, !heldBack))
            return;
        if (isLive(*batch))
            dispatchFastFallback(batch);
        return;
    }

    const bool usable = cornersMapToFrame(strategy);
    if (uin) {
        if (clean && outcome.grid && usable)
            publishGeometry(batch, *outcome.grid, 0);
        if (submitCandidate(batch, outcome, strategy, false, false))
            return;
    }
    // The corner flag is false for BrightROI, whose corners lie in a differently cropped image,
    // and for held-back readings, whose place is not shown.
    if (fusable &&
        (outcome.grid->grid.rows >= FusionSideFromLaterStages ||
         outcome.grid->grid.cols >= FusionSideFromLaterStages) &&
        offersLargeGridsToFusion(strategy) && !batch->fusionAccepted.load())
        tryFusionDecode(batch, *outcome.grid, strategy, usable && !heldBack);
}

// Queues the three fallback readers, at most once per batch. The calling worker must still hold
// its own unit, otherwise the batch could finish while readers are being added.
bool BarcodeDecoder::dispatchFastFallback(const BatchPtr &batch)
{
    if (!isCurrent(*batch) || batch->decoded.load())
        return false;

    static constexpr PreprocessStrategy fallback[] = {
        PreprocessStrategy::Elongated, PreprocessStrategy::BrightROI, PreprocessStrategy::DeGlare};
    // All the tasks are built before the stage changes, so a failed allocation leaves the batch in
    // Prepared with nothing queued.
    std::vector<std::unique_ptr<QRunnable>> items;
    try {
        for (const PreprocessStrategy strategy : fallback)
            items.emplace_back(QRunnable::create(
                [this, batch, strategy] { runStrategyTask(batch, strategy, false); }));
    } catch (...) {
        warnCurrentException("BarcodeDecoder: fallback allocation failed:",
                             "BarcodeDecoder: fallback allocation failed");
        return false;
    }

    {
        QMutexLocker locker(&decisionMutex);
        // The exchange lets a single caller through. A second call, such as from the exception
        // handler after the readers were already dispatched, finds FastFallback here and returns.
        int expected = Prepared;
        if (!isCurrent(*batch) || batch->decoded.load() ||
            !batch->stage.compare_exchange_strong(expected, FastFallback))
            return false;
        stats.fallbackBatches.fetch_add(1);
    }

    bool queuedAny = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!isCurrent(*batch) || batch->decoded.load())
            break;
        // Counted before the start, because a quick reader could otherwise finish and take its
        // unit off before it was added.
        batch->pendingWorkers.fetch_add(1);
        activeWorkers.fetch_add(1);
        try {
            fastPool.start(items[i].get(), 0);
            // The pool deletes the task after running it, so ownership is given up once it is
            // queued. If start throws, the pointer still owns the task and frees it.
            items[i].release();
            countDispatch(fallback[i]);
            queuedAny = true;
        } catch (...) {
            batch->pendingWorkers.fetch_sub(1);
            activeWorkers.fetch_sub(1);
            warnCurrentException("BarcodeDecoder: failed to queue fallback:",
                                 "BarcodeDecoder: failed to queue fallback");
        }
    }
    return queuedAny;
}

// Each task calls this once as its last step. The worker that brings the batch count to zero moves
// the batch on: from the fast stage to the rescue decision, or from the rescue to Done and the
// next parked batch.
void BarcodeDecoder::onWorkerFinished(const BatchPtr &batch)
{
    const int before = batch->pendingWorkers.fetch_sub(1);
    if (before == 1) {
        if (batch->stage.load() == Rescue) {
            batch->stage.store(Done);
            postMiss(batch);
            drainPendingRescue();
        } else {
            finishFastStage(batch);
        }
    }
    if (before - 1 < 0)
        qWarning() << "BarcodeDecoder: per-batch worker count underflow";
    // The global unit goes last. Follow-up work has taken its own units by then, so the decoder
    // does not look idle between two stages.
    if (activeWorkers.fetch_sub(1) - 1 < 0)
        qWarning() << "BarcodeDecoder: active worker count underflow";
}

void BarcodeDecoder::finishFastStage(const BatchPtr &batch)
{
    // Released before the rescue is considered, so the next frame can start its fast stage while
    // this batch is still being rescued.
    if (batch->holdsBatchSlot)
        releaseBatchSlot(batch->session);

    if (!batch->attempted.load() || !isLive(*batch)) {
        batch->stage.store(Done);
        return;
    }

    // The texture test comes last and runs only when the throttle is on and no cheaper reason
    // grants the rescue.
    const bool granted =
        !rescueThrottle.load() || batch->priority || batch->candidateSubmitted.load() ||
        batch->fusionAccepted.load() ||
        hasTexture(batch->gray, batch->croppedToScanZone, batch->croppedToEyepiece);
    if (granted)
        rescueBatchCounter.store(0);
    if (!isCurrent(*batch)) {
        batch->stage.store(Done);
        return;
    }
    if (!granted) {
        const int count = rescueBatchCounter.fetch_add(1) + 1;
        if (count % ThrottledRescueEvery != 0) {
            stats.rescueSkipped.fetch_add(1);
            batch->stage.store(Done);
            return;
        }
    }
    if (!scheduleRescue(batch))
        batch->stage.store(Done);
}

// Returns the unit taken when the batch was parked, so it must be called once, and only for a
// batch taken out of pendingRescue.
void BarcodeDecoder::retireParked(const BatchPtr &batch)
{
    batch->stage.store(Done);
    activeWorkers.fetch_sub(1);
}

// Starts the rescue if none is running, otherwise parks the batch in the single waiting place.
// True means it was started or parked; on false the caller marks it Done.
bool BarcodeDecoder::scheduleRescue(const BatchPtr &batch)
{
    BatchPtr retired;
    {
        QMutexLocker locker(&rescueMutex);
        if (!isLive(*batch))
            return false;

        if (!rescueRunning) {
            rescueRunning = true;
            retired = std::move(pendingRescue);
            pendingRescue.reset();
            pendingRescueSharpness = 0.0;
        } else {
            const double score = sharpnessScore(batch->gray);
            const BatchPtr &parked = pendingRescue;
            // The parked batch keeps its place only while its session is current and unconfirmed,
            // the newcomer has no priority, and it either has priority itself or is clearly
            // sharper. In any other case the newcomer replaces it.
            if (parked && started.load() && parked->session == decoderSession.load() &&
                confirmedSession.load() != parked->session && !batch->priority &&
                (parked->priority || score < ParkedSharpnessMargin * pendingRescueSharpness))
                return false;
            retired = std::move(pendingRescue);
            pendingRescue = batch;
            pendingRescueSharpness = score;
            // A parked batch has no running task, so this unit keeps the decoder busy until the
            // batch is dispatched or retired.
            activeWorkers.fetch_add(1);
            locker.unlock();
            if (retired)
                retireParked(retired);
            readBatchesAtSighting(nullptr);
            return true;
        }
    }

    if (retired)
        retireParked(retired);
    if (!dispatchRescue(batch)) {
        // rescueRunning was set above. Draining starts a batch parked in the meantime or clears
        // the flag; without it later batches would be parked with no rescue to take them up.
        drainPendingRescue();
        return false;
    }
    return true;
}

void BarcodeDecoder::fuseFrameStack(const BatchPtr &batch)
{
    if (!batch->fused.isNull() || frameStackSuspended.load())
        return;
    QMutexLocker locker(&frameStackMutex);
    // The session is compared with the stack's as well as the decoder's, so a late batch does not
    // get the fused image of another session's frames.
    if (!started.load() || batch->session != decoderSession.load() ||
        batch->session != frameStackSession || frameStack->frameCount() < FullFrameStack)
        return;
    // The fusion runs outside any work item's handler; an OpenCV or allocation failure here
    // must not end the process, so the rescue stage then reads the batch's own image.
    try {
        QImage fused = frameStack->fuseFrames();
        if (!fused.isNull())
            batch->fused = fused;
    } catch (const std::exception &e) {
        qWarning() << "BarcodeDecoder: frame stack fusion failed:" << e.what();
    } catch (...) {
        qWarning() << "BarcodeDecoder: frame stack fusion failed";
    }
}

// Queues the two library readers and the neural search. True means the batch now finishes through
// onWorkerFinished; false means nothing was queued and the caller must retire it and keep the
// queue moving.
bool BarcodeDecoder::dispatchRescue(const BatchPtr &batch)
{
    if (!isLive(*batch))
        return false;

    struct Item
    {
        std::unique_ptr<QRunnable> runnable;
        std::optional<PreprocessStrategy> strategy; // none for the neural item
    };
    std::vector<Item> items;
    try {
        for (const PreprocessStrategy strategy :
             {PreprocessStrategy::LibDmtx, PreprocessStrategy::DotPeen})
            items.push_back({std::unique_ptr<QRunnable>(QRunnable::create([this, batch, strategy] {
                                 runStrategyTask(batch, strategy, false);
                             })),
                             strategy});
        // The neural search is the longest. With a second rescue thread it starts first and
        // the two library readers share the other meanwhile; alone, it waits for their
        // quicker reads.
        Item neural{
            std::unique_ptr<QRunnable>(QRunnable::create([this, batch] { runNeuralTask(batch); })),
            std::nullopt};
        if (rescuePool.maxThreadCount() >= 2)
            items.insert(items.begin(), std::move(neural));
        else
            items.push_back(std::move(neural));
    } catch (...) {
        warnCurrentException("BarcodeDecoder: rescue allocation failed:",
                             "BarcodeDecoder: rescue allocation failed");
        return false;
    }

    // Done before any reader is queued, since the LibDmtx reader picks the fused image without
    // taking a lock.
    fuseFrameStack(batch);

    {
        QMutexLocker locker(&decisionMutex);
        if (!isLive(*batch))
            return false;
        batch->stage.store(Rescue);
    }
    const int count = static_cast<int>(items.size());
    // Stored rather than added, as the fast stage has already brought the count to zero. It is set
    // to the full three before the first start, so an early finisher cannot end the batch while
    // others are still being queued.
    batch->pendingWorkers.store(count);
    activeWorkers.fetch_add(count);

    for (Item &item : items) {
        try {
            rescuePool.start(item.runnable.get());
            item.runnable.release();
            if (item.strategy)
                countDispatch(*item.strategy);
        } catch (...) {
            item.runnable.reset();
            warnCurrentException("BarcodeDecoder: failed to queue rescue:",
                                 "BarcodeDecoder: failed to queue rescue");
            // A task that could not be queued is finished in its place. The count still reaches
            // zero, and if all three fail the last one ends the batch and drains the queue.
            onWorkerFinished(batch);
        }
    }
    return true;
}

// Hands the rescue stage to the parked batch, looping until one is dispatched or none is left.
void BarcodeDecoder::drainPendingRescue()
{
    for (;;) {
        BatchPtr next;
        {
            QMutexLocker locker(&rescueMutex);
            next = std::move(pendingRescue);
            pendingRescue.reset();
            pendingRescueSharpness = 0.0;
            if (!next) {
                // Cleared under the same lock that found the place empty. A batch arriving now
                // either parked earlier and was seen here, or finds the flag down and starts its
                // own rescue.
                rescueRunning = false;
                return;
            }
        }
        if (isLive(*next)) {
            const bool dispatched = dispatchRescue(next);
            // The parking unit is returned only after dispatchRescue has added the readers' units.
            // On failure it is gone already, so the batch is just marked Done below; retireParked
            // would subtract it twice.
            activeWorkers.fetch_sub(1);
            if (dispatched)
                return;
            next->stage.store(Done);
        } else {
            retireParked(next);
        }
    }
}

// Empties the waiting place but leaves rescueRunning as it is: a rescue under way clears the flag
// itself when it drains.
void BarcodeDecoder::dropPendingRescue()
{
    BatchPtr dropped;
    {
        QMutexLocker locker(&rescueMutex);
        dropped = std::move(pendingRescue);
        pendingRescue.reset();
        pendingRescueSharpness = 0.0;
        lastSearchedBatch.reset();
    }
    if (dropped)
        retireParked(dropped);
}

// A null batch, as passed right after parking, limits the work to the parked batch; the earlier
// batch is read only on behalf of a current one.
void BarcodeDecoder::readBatchesAtSighting(const BatchPtr &current)
{
    // Runs at the end of worker runs: nothing may escape.
    try {
        readParkedBatch(current);
        if (current)
            readEarlierBatch(current);
    } catch (...) {
        warnCurrentException("BarcodeDecoder sighting read exception:",
                             "BarcodeDecoder sighting read unknown exception");
    }
}

void BarcodeDecoder::runNeuralTask(const BatchPtr &batch)
{
    try {
        runNeuralDetector(batch);
    } catch (...) {
        warnCurrentException("BarcodeDecoder neural rescue worker exception:",
                             "BarcodeDecoder neural rescue worker unknown exception");
    }
    // Judged as soon as it is there: a reading must not wait for the library readers of the
    // same batch, which may still be running.
    if (batch->attempted.load() && isLive(*batch)) {
        try {
            evaluateNeuralResult(batch);
        } catch (...) {
            warnCurrentException("BarcodeDecoder neural fallback exception:",
                                 "BarcodeDecoder neural fallback unknown exception");
        }
    }
    // Comes before the unit is returned: until then this batch cannot complete its rescue and
    // drain the parked batch into the pool.
    readBatchesAtSighting(batch);
    onWorkerFinished(batch);
}
