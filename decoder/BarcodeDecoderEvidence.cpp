// What a batch's own image showed, and the end of what a session gathered once another mark is
// under the lens. A text is confirmed only on a frame that backs it (supportedByOwnFrame): one of
// its readers read it within the margin; or one of its sampled grids lies within the text's
// unique-decoding radius and shows no other UIN as near when turned or mirrored; or one lies no
// further than where the search for a nearer UIN is complete, in every orientation, and nothing
// the frame showed points at another UIN. A grid further off backs nothing, since a nearer UIN
// could hide there. A reading of another text restarts fusion, the sightings
// and the frame stack; the vote keeps its readings, weighing disagreeing ones itself, and what it
// confirms still needs the confirming frame's backing. Its readings are pruned to the batch's own
// only when a grid offered to fusion lies too far from every grid gathered.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/CorrectionMargin.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>

void BarcodeDecoder::noteOwnEvidence(const BatchPtr &batch,
                                     const std::optional<GridObservation> &grid,
                                     const QString &withinMarginText, const QString &heldBackText)
{
    bool otherMark = false;
    {
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch))
            return;
        if (grid && isBinaryGrid(grid->grid))
            batch->ownGrids.push_back(grid->grid);
        if (!heldBackText.isEmpty() && !batch->heldBackTexts.contains(heldBackText))
            batch->heldBackTexts.append(heldBackText);
        if (withinMarginText.isEmpty())
            return;
        if (!batch->ownTexts.contains(withinMarginText))
            batch->ownTexts.append(withinMarginText);
        otherMark = (!gatheredText.isEmpty() && gatheredText != withinMarginText) ||
                    (!fusedTextCache.isEmpty() && fusedTextCache != withinMarginText);
        gatheredText = withinMarginText;
        if (otherMark) {
            // The vote keeps its readings: it weighs disagreeing ones itself, and nothing it
            // confirms stands without this frame's support.
            fusion->restart();
            fusedTextCache.clear();
            fusedCorrectionCache.reset();
            recentNeuralTexts.removeIf(
                [&](const NeuralSighting &s) { return s.text != withinMarginText; });
            if (lastSightingPlace && lastSightingPlace->text != withinMarginText)
                lastSightingPlace.reset();
        }
    }
    if (otherMark) {
        qDebug().noquote() << QStringLiteral("BarcodeDecoder: another mark read | gathered grids "
                                             "and frames dropped | batch=%1")
                                  .arg(batch->batchId);
        restartFrameStack(batch);
    }
}

bool BarcodeDecoder::supportedByOwnFrame(const BatchContext &batch, const QString &text) const
{
    if (batch.ownTexts.contains(text))
        return true;
    // Within the unique-decoding radius no other UIN's symbol lies as near the grid in the
    // orientation the text lies nearest in; another orientation may still show one.
    bool searchable = false;
    for (const ModuleGrid &grid : batch.ownGrids) {
        const std::optional<CorrectionUse> measured = measureCorrection(grid, text);
        if (measured && withinUniqueRadius(*measured) && !showsAnotherUin(grid, text))
            return true;
        searchable = searchable || (measured && nearerUinSearchComplete(*measured));
    }
    // Beyond the range where every nearer UIN is found, one may hide, as on a frame of the next
    // item scratched toward this one: such a grid backs nothing.
    if (!searchable)
        return false;
    // Within it a neighbouring UIN's symbol may still lie nearer: nothing the frame showed may
    // point at another text.
    const auto another = [&text](const QString &read) { return read != text; };
    if (std::any_of(batch.ownTexts.begin(), batch.ownTexts.end(), another) ||
        std::any_of(batch.heldBackTexts.begin(), batch.heldBackTexts.end(), another))
        return false;
    return std::none_of(batch.ownGrids.begin(), batch.ownGrids.end(),
                        [&text](const ModuleGrid &grid) { return showsAnotherUin(grid, text); });
}

void BarcodeDecoder::dropGathered(const BatchContext &batch)
{
    consensus->keepOnlyBatch(batch.session, batch.batchId);
    fusedTextCache.clear();
    fusedCorrectionCache.reset();
    gatheredText = batch.ownTexts.isEmpty() ? QString() : batch.ownTexts.last();
    recentNeuralTexts.clear();
    lastSightingPlace.reset();
}

void BarcodeDecoder::restartFrameStack(const BatchPtr &batch)
{
    QMutexLocker locker(&frameStackMutex);
    if (!isCurrent(*batch) || frameStackSuspended.load() || batch->session != frameStackSession ||
        batch->gray.isNull())
        return;
    frameStack->clearFrames();
    frameStack->pushFrame(batch->gray);
}

void BarcodeDecoder::checkStackReading(const BatchPtr &batch, dmx::PreprocessStrategy strategy,
                                       const QString &text)
{
    {
        QMutexLocker locker(&decisionMutex);
        if (supportedByOwnFrame(*batch, text))
            return;
    }
    if (!batch->gray.isNull() && isLive(*batch)) {
        const dmx::DecodeOutcome own = decodeFn(preprocess(batch->gray, strategy), strategy);
        const bool ownUin = !own.text.isEmpty() && isUin(own.text);
        const bool ownReading = ownUin && own.correction && withinCorrectionMargin(*own.correction);
        std::optional<GridObservation> ownGrid;
        if (own.grid && (ownReading || heldBackGridIsSampled(own.grid->grid, own.text)))
            ownGrid = own.grid;
        noteOwnEvidence(batch, ownGrid, ownReading ? own.text : QString(),
                        ownUin && !ownReading ? own.text : QString());
        // What the frame itself reads is a candidate of its own.
        if (ownReading && own.text != text && submitCandidate(batch, own, strategy, false, false))
            return;
    }
    bool otherMark = false;
    {
        QMutexLocker locker(&decisionMutex);
        if (supportedByOwnFrame(*batch, text))
            return;
        // The frame's own reading of another text: the stack holds another mark's frames. A
        // grid far from the text alone may be a badly damaged frame of the same mark, whose
        // stack is what reads it.
        otherMark = !batch->ownTexts.isEmpty();
    }
    if (otherMark) {
        qDebug().noquote() << QStringLiteral("BarcodeDecoder: frame stack of another mark "
                                             "dropped | batch=%1")
                                  .arg(batch->batchId);
        restartFrameStack(batch);
    }
}
