// What a batch's own image showed, and the end of what a session gathered once another mark is
// under the lens: readings, grids and frames of one mark never count toward another.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/CorrectionMargin.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

// A grid sampled from a frame shows a text when it differs from the text's symbol in fewer
// codewords than the symbol has correction codewords. Any other UIN's symbol of the size differs
// from the text's in more (the code's distance is one more), so a frame of another mark comes
// within only when its damage chanced on the text's own values in two codewords.
bool showsText(const CorrectionUse &measured)
{
    return measured.capacity > 0 && measured.errors < measured.capacity;
}

} // namespace

void BarcodeDecoder::noteOwnEvidence(const BatchPtr &batch,
                                     const std::optional<GridObservation> &grid,
                                     const QString &withinMarginText)
{
    bool otherMark = false;
    {
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch))
            return;
        if (grid && isBinaryGrid(grid->grid))
            batch->ownGrids.push_back(grid->grid);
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
    for (const ModuleGrid &grid : batch.ownGrids) {
        const std::optional<CorrectionUse> measured = measureCorrection(grid, text);
        if (measured && showsText(*measured))
            return true;
    }
    return false;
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
        const bool ownReading = !own.text.isEmpty() && isUin(own.text) && own.correction &&
                                withinCorrectionMargin(*own.correction);
        std::optional<GridObservation> ownGrid;
        if (own.grid && (ownReading || heldBackGridIsSampled(own.grid->grid, own.text)))
            ownGrid = own.grid;
        noteOwnEvidence(batch, ownGrid, ownReading ? own.text : QString());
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
