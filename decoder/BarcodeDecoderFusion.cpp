// Grids that a reader saw but could not decode are fused across frames and read again.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/CorrectionMargin.h"

#include <QDebug>
#include <QMutexLocker>

// Offers one sampled grid to the fusion shared by the session's batches and submits the text the
// fused grid gives. Returns true only when submitCandidate does, so a rejected grid, an unreadable
// majority and a batch that is stale or already decoded all give false. With publish false, as for
// a held-back neural reading, the grid still votes but no geometry is published.
bool BarcodeDecoder::tryFusionDecode(const BatchPtr &batch, const GridObservation &grid,
                                     dmx::PreprocessStrategy strategy, bool publish)
{
    const int key = gridSizeKey(grid.grid.rows, grid.grid.cols);
    bool accepted = false;
    quint64 generation = 0;
    std::optional<ModuleGrid> majority;
    QList<float> confidences;
    QString cachedText;
    std::optional<CorrectionUse> cachedCorrection;
    bool otherMark = false;
    {
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch) || batch->fusionAccepted.load())
            return false;
        // Each recorded size is offered once per batch, so strategies that sample the same frame
        // don't vote repeatedly with it. The key is stored before the attempt, so a rejected grid
        // uses up its size too.
        const auto keysEnd = batch->gridKeys.begin() + batch->gridKeyCount;
        if (std::find(batch->gridKeys.begin(), keysEnd, key) != keysEnd)
            return false;
        if (batch->gridKeyCount < static_cast<int>(batch->gridKeys.size()))
            batch->gridKeys[static_cast<size_t>(batch->gridKeyCount++)] = key;

        const ModuleFusion::FusionResult result =
            fusion->attemptFusion(grid.grid, batch->session, fusionNow());
        accepted = result.accepted;
        if (result.restarted) {
            // This grid lies too far from every grid gathered: what the session gathered was
            // another mark's.
            otherMark = true;
            // Must come before the cache lookup below: it clears fusedTextCache, so the previous
            // mark's text can't be submitted for this one.
            dropGathered(*batch);
        }
        if (accepted) {
            batch->fusedGridKey = key;
            // From here on, further calls for this batch return at the top, whatever their grid
            // size.
            batch->fusionAccepted.store(true);
            stats.moduleObservations.fetch_add(1);
            generation = result.generation;
            // A new majority has to be read. Without one, the cached text stands only if it came
            // from the same generation: text cached at generation 5 serves a result of generation
            // 5, not 6.
            if (result.newGrid) {
                majority = result.newGrid;
                confidences = result.confidence;
            } else if (result.fused && !fusedTextCache.isEmpty() &&
                       result.generation == fusedTextGeneration) {
                cachedText = fusedTextCache;
                cachedCorrection = fusedCorrectionCache;
            }
        } else {
            stats.fusionRejected.fetch_add(1);
        }
    }

    if (otherMark) {
        qDebug().noquote() << QStringLiteral("BarcodeDecoder: grid of another mark | gathered "
                                             "readings, grids and frames dropped | batch=%1")
                                  .arg(batch->batchId);
        // Called after decisionMutex is released, since it takes frameStackMutex itself.
        restartFrameStack(batch);
    }
    if (!accepted) {
        if (publish)
            publishGeometry(batch, grid, 2);
        return false;
    }
    if (publish)
        publishGeometry(batch, grid, 1);

    // Pairs the text and correction of the fused grid with this batch's own observed grid.
    const auto fusedOutcome = [&grid](const QString &text,
                                      const std::optional<CorrectionUse> &correction) {
        dmx::DecodeOutcome outcome;
        outcome.text = text;
        outcome.grid = grid;
        outcome.correction = correction;
        return outcome;
    };

    // An unchanged majority that was already read needs no second rendering.
    if (!cachedText.isEmpty()) {
        if (!isCurrent(*batch) || batch->decoded.load())
            return false;
        if (publish)
            publishGeometry(batch, grid, 0);
        return submitCandidate(batch, fusedOutcome(cachedText, cachedCorrection), strategy, true,
                               false);
    }

    if (!majority || !isCurrent(*batch) || batch->decoded.load())
        return false;

    stats.fusionAttempts.fetch_add(1);
    const QString text =
        decodeRenderedGrid(*majority, confidences.isEmpty() ? nullptr : &confidences);
    qDebug().noquote() << QStringLiteral("[fusion] attempt gen=%1 grid=%2x%3 strategy=%4 hit=%5")
                              .arg(generation)
                              .arg(majority->rows)
                              .arg(majority->cols)
                              .arg(QString::fromLatin1(dmx::strategyName(strategy)))
                              .arg(text.isEmpty() ? QStringLiteral("N") : QStringLiteral("Y"));
    // Decoding ran without the mutex, so the batch may have been replaced or decoded meanwhile.
    if (text.isEmpty() || !isCurrent(*batch) || batch->decoded.load())
        return false;
    // The majority grid keeps a scratch that every frame shares: the text must still need
    // little correction from it.
    const std::optional<CorrectionUse> correction = measureCorrection(*majority, text);
    {
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch))
            return false;
        // Text, generation and correction change together under the lock, so a later batch can't
        // pair one majority's text with another's correction.
        fusedTextCache = text;
        fusedTextGeneration = generation;
        fusedCorrectionCache = correction;
    }
    stats.fusionHits.fetch_add(1);
    if (publish)
        publishGeometry(batch, grid, 0);
    return submitCandidate(batch, fusedOutcome(text, correction), strategy, true, false);
}
