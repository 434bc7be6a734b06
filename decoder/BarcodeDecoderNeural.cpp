// The neural rescue worker and the evaluation of its result at the end of a rescue stage.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/ModuleFusion.h"
#include "decoder/Preprocess.h"
#include "vision/NeuralDataMatrixDetector.h"
#include "vision/ReadingSteps.h"

#include <QMutexLocker>
#include <QPolygonF>

namespace {

constexpr float kStrongScore = 0.85f;
constexpr int kStrongMaxErasures = 4;
constexpr float kFusionScore = 0.82f;
// A rescue stage on a full frame takes up to about a second on two cores, and frames between two
// sightings of a hard symbol often read nothing: a repeat two or three stages later still counts.
constexpr qint64 kSightingLifetimeMs = 5000;
constexpr int kMaxSightings = 8;
// Around a weak reading's symbol, the next rescue first searches half the symbol's longer
// side on each side: a hand-held item moves a little between frames. The region is at least
// kMinSightingSide square, so the detector still works on a reduced copy and runs every step.
constexpr double kSightingMarginSides = 0.5;
constexpr double kMinSightingSide = 640.0;

// The detector's reading as a grid observation in batch-image pixels, with the modules as it
// sampled them: a corrected grid would carry a miscorrection into fusion.
GridObservation observationOf(const NeuralDetectionResult &result)
{
    GridObservation observation;
    observation.grid = result.grid.moduleGrid();
    for (int j = 0; j < 4; ++j)
        observation.corners[j] = QPointF(result.corners.corners[j].x, result.corners.corners[j].y);
    observation.errorKind = result.decoded ? 0 : 2;
    observation.orientation = 0;
    observation.mirrored = false;
    return observation;
}

dmx::DecodeOutcome neuralOutcome(const NeuralDetectionResult &result,
                                 const GridObservation &observation)
{
    dmx::DecodeOutcome outcome;
    outcome.text = result.text;
    outcome.partial = false;
    outcome.grid = observation;
    if (result.decode.ok && result.decode.text == result.text)
        outcome.correction = correctionOf(result.decode);
    else
        outcome.correction = measureCorrection(result.grid.moduleGrid(), result.text);
    return outcome;
}

std::array<QPointF, 4> frameCornersOf(const NeuralDetectionResult &result, QPointF roiOffset)
{
    std::array<QPointF, 4> corners;
    for (size_t j = 0; j < corners.size(); ++j)
        corners[j] = QPointF(result.corners.corners[j].x, result.corners.corners[j].y) + roiOffset;
    return corners;
}

QRectF boxOf(const std::array<QPointF, 4> &corners)
{
    return QPolygonF(QList<QPointF>(corners.begin(), corners.end())).boundingRect();
}

// The sighting's corners in batch-image pixels.
std::array<cv::Point2f, 4> batchCornersOf(const std::array<QPointF, 4> &frameCorners,
                                          QPointF roiOffset)
{
    std::array<cv::Point2f, 4> corners;
    for (size_t j = 0; j < corners.size(); ++j) {
        const QPointF at = frameCorners[j] - roiOffset;
        corners[j] = cv::Point2f(static_cast<float>(at.x()), static_cast<float>(at.y()));
    }
    return corners;
}

// The search region around a sighting's box (batch pixels), inside region.
std::optional<cv::Rect> nearSighting(const QRectF &box, const cv::Rect &region)
{
    const double side = std::max(box.width(), box.height());
    if (side <= 0.0)
        return std::nullopt;
    const double margin = side * kSightingMarginSides;
    const double padX = std::max(margin, (kMinSightingSide - box.width()) / 2.0);
    const double padY = std::max(margin, (kMinSightingSide - box.height()) / 2.0);
    const QRectF padded = box.adjusted(-padX, -padY, padX, padY);
    const cv::Rect near =
        cv::Rect(int(std::floor(padded.left())), int(std::floor(padded.top())),
                 int(std::ceil(padded.width())), int(std::ceil(padded.height()))) &
        region;
    // Only worth it when it saves most of the search.
    if (near.width < 64 || near.height < 64 || near.area() * 2 > region.area())
        return std::nullopt;
    return near;
}

} // namespace

std::optional<BarcodeDecoder::SightingPlace>
BarcodeDecoder::sightingPlaceFor(const BatchContext &batch)
{
    if (!readingStepOn(ReadingStep::SightingReads))
        return std::nullopt;
    QMutexLocker locker(&decisionMutex);
    if (!lastSightingPlace || lastSightingPlace->session != batch.session ||
        fusionNow() - lastSightingPlace->timeMs > kSightingLifetimeMs)
        return std::nullopt;
    return lastSightingPlace;
}

void BarcodeDecoder::setNeuralDetectorFactory(NeuralDetectorFactory factory)
{
    std::lock_guard lock(neuralMutex);
    neuralFactory = std::move(factory);
}

std::unique_ptr<NeuralDataMatrixDetector> BarcodeDecoder::createDefaultNeuralDetector()
{
    NeuralDetectorConfig config;
    config.cornerModelPath = ":/models/jewel_corner_mv3.onnx";
    config.gridModelPath = ":/models/jewel_grid_cnn.onnx";
    config.cornerConfThreshold = 0.5f;
    config.cornerInputSize = 192;
    config.gridInputSize = 128;
    config.maxDetectSide = 600;
    config.useErasures = true;
    config.useFlips = true;
    return std::make_unique<NeuralDataMatrixDetector>(config);
}

bool BarcodeDecoder::ensureNeuralDetector()
{
    // Built once per decoder; a detector whose models did not load stays, never rebuilt.
    if (!neuralDetector)
        neuralDetector = neuralFactory ? neuralFactory() : createDefaultNeuralDetector();
    const bool ready = neuralDetector && neuralDetector->isReady();
    neuralReady.store(ready);
    return ready;
}

std::optional<NeuralDetectionResult> BarcodeDecoder::readAtSighting(const cv::Mat &pixels,
                                                                    const SightingPlace &sighting,
                                                                    QPointF roiOffset)
{
    NeuralDetectionResult read =
        neuralDetector->readAtPlace(pixels, batchCornersOf(sighting.frameCorners, roiOffset));
    if (!read.decoded || read.text != sighting.text)
        return std::nullopt;
    stats.nearSightingReads.fetch_add(1);
    stats.placeSightingReads.fetch_add(1);
    return read;
}

void BarcodeDecoder::runNeuralDetector(const BatchPtr &batch)
{
    if (!isLive(*batch))
        return;
    const QImage image = !batch->gray.isNull() ? batch->gray : batch->fused;
    if (image.isNull() || image.format() != QImage::Format_Grayscale8)
        return;
    batch->attempted.store(true);
    // `grey` shares the image's pixels and keeps them alive for the whole run.
    const GrayImageMat grey = toGray8Mat(image);
    const cv::Mat &pixels = grey.mat;

    cv::Rect region(0, 0, image.width(), image.height());
    if (!batch->croppedToScanZone && !batch->croppedToEyepiece) {
        std::optional<QRect> locked;
        {
            QMutexLocker locker(&stateMutex);
            locked = eyepiece.lockedRegion();
        }
        const QRect frameRect(0, 0, image.width(), image.height());
        if (locked && locked->isValid()) {
            const QRect inside = locked->intersected(frameRect);
            if (inside.isValid() && !inside.isEmpty() && frameRect.contains(inside) &&
                (inside.width() < image.width() || inside.height() < image.height()))
                region = cv::Rect(inside.x(), inside.y(), inside.width(), inside.height());
        }
    }

    const std::optional<SightingPlace> sighting = sightingPlaceFor(*batch);
    NeuralDetectionResult result;
    {
        std::lock_guard lock(neuralMutex);
        if (!isLive(*batch))
            return;
        if (!ensureNeuralDetector())
            return;
        // A second reading of the same text where the last one lay confirms it at a fraction of
        // a whole search; anything else gets the whole search. An item held still is read by the
        // grid fitted at the same place first, with no search at all.
        if (sighting && !batch->sightingPlaceRead.exchange(true)) {
            if (std::optional<NeuralDetectionResult> read =
                    readAtSighting(pixels, *sighting, batch->roiOffset))
                result = std::move(*read);
        }
        if (sighting && !result.decoded) {
            if (const std::optional<cv::Rect> near = nearSighting(
                    boxOf(sighting->frameCorners).translated(-batch->roiOffset), region)) {
                NeuralDetectionResult nearResult = neuralDetector->processFrame(pixels, *near);
                if (nearResult.decoded && nearResult.text == sighting->text) {
                    result = std::move(nearResult);
                    stats.nearSightingReads.fetch_add(1);
                }
            }
        }
        if (!result.decoded)
            result = neuralDetector->processFrame(pixels, region);
    }
    if (isLive(*batch))
        batch->neuralResult = std::move(result);
}

bool BarcodeDecoder::evaluateNeuralResult(const BatchPtr &batch)
{
    return batch->neuralResult && judgeNeuralResult(batch, *batch->neuralResult);
}

void BarcodeDecoder::readParkedBatch(const BatchPtr &current)
{
    BatchPtr parked;
    {
        QMutexLocker locker(&rescueMutex);
        parked = pendingRescue;
    }
    if (!parked || parked == current)
        return;
    // A frame parking while a neural search runs leaves the read to the end of that search: its
    // worker must not wait.
    if (const std::optional<SightingPlace> sighting = sightingPlaceFor(*parked))
        readBatchAtSighting(parked, *sighting, current != nullptr);
}

void BarcodeDecoder::readEarlierBatch(const BatchPtr &current)
{
    BatchPtr earlier;
    qint64 earlierAtMs = 0;
    bool newerWaiting = false;
    {
        QMutexLocker locker(&rescueMutex);
        earlier = std::exchange(lastSearchedBatch, BatchPtr{});
        earlierAtMs = lastSearchedAtMs;
        newerWaiting = pendingRescue && pendingRescue != current;
        if (isLive(*current)) {
            lastSearchedBatch = current;
            lastSearchedAtMs = fusionNow();
        }
    }
    // A frame waiting for the rescue stage is newer and gets the same read first: a failed read
    // of the earlier one would only hold it up.
    if (!earlier || earlier == current || earlier->session != current->session || newerWaiting ||
        fusionNow() - earlierAtMs > kSightingLifetimeMs)
        return;
    // Only a reading this batch has just made: an older one was already looked for in the
    // frames after it.
    const std::optional<SightingPlace> sighting = sightingPlaceFor(*current);
    if (sighting && sighting->batchId == current->batchId)
        readBatchAtSighting(earlier, *sighting, true);
}

void BarcodeDecoder::readBatchAtSighting(const BatchPtr &target, const SightingPlace &sighting,
                                         bool wait)
{
    if (!isLive(*target) || target->gray.isNull() ||
        target->gray.format() != QImage::Format_Grayscale8)
        return;
    std::optional<NeuralDetectionResult> read;
    {
        std::unique_lock lock(neuralMutex, std::defer_lock);
        if (wait)
            lock.lock();
        else if (!lock.try_lock())
            return;
        if (!isLive(*target) || target->sightingPlaceRead.exchange(true) || !ensureNeuralDetector())
            return;
        read = readAtSighting(toGray8Mat(target->gray).mat, sighting, target->roiOffset);
    }
    if (read && isLive(*target))
        judgeNeuralResult(target, *read);
}

bool BarcodeDecoder::judgeNeuralResult(const BatchPtr &batch, const NeuralDetectionResult &result)
{
    if (!isCurrent(*batch) || batch->decoded.load() || confirmedSession.load() == batch->session)
        return false;
    if (!result.corners.found || !result.grid.confident)
        return false;

    GridObservation observation = observationOf(result);
    const bool readUin = result.decoded && isUin(result.text);
    const dmx::DecodeOutcome outcome = neuralOutcome(result, observation);
    // A reading beyond the correction margin may be a miscorrection: it leaves no sighting, no
    // hint and no repeat, only its sampled grid for fusion.
    const bool withinMargin =
        readUin && outcome.correction && withinCorrectionMargin(*outcome.correction);
    const bool heldBack = readUin && !withinMargin;
    const bool sampled = !heldBack || heldBackGridIsSampled(observation.grid, result.text);
    noteOwnEvidence(batch, sampled ? std::optional<GridObservation>(observation) : std::nullopt,
                    withinMargin ? result.text : QString(), heldBack ? result.text : QString());

    // A clean, confident reading is a candidate at once.
    if (withinMargin && result.decode.correctedErrors == 0 &&
        result.decode.erasures <= kStrongMaxErasures && result.grid.score >= kStrongScore) {
        publishGeometry(batch, observation, 0);
        if (submitCandidate(batch, outcome, dmx::PreprocessStrategy::Raw, true, true))
            return true;
    }

    // A usable grid of a size this batch has not fused yet goes to module fusion.
    const std::optional<ModuleGrid> canonical = canonicalGrid(observation.grid);
    if (!batch->decoded.load() && canonical && result.grid.score >= kFusionScore && sampled) {
        int fusedKey = 0;
        {
            QMutexLocker locker(&decisionMutex);
            fusedKey = batch->fusedGridKey;
        }
        if (gridSizeKey(canonical->rows, canonical->cols) != fusedKey) {
            observation.grid = *canonical;
            if (tryFusionDecode(batch, observation, dmx::PreprocessStrategy::Raw, !heldBack))
                return true;
        }
    }

    // A weak reading counts only when another batch of the session read the same text lately.
    if (!withinMargin)
        return false;
    bool repeated = false;
    {
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch) || confirmedSession.load() == batch->session)
            return false;
        const qint64 now = fusionNow();
        while (!recentNeuralTexts.isEmpty()) {
            const NeuralSighting &front = recentNeuralTexts.front();
            if (front.session == batch->session && now - front.timeMs <= kSightingLifetimeMs)
                break;
            recentNeuralTexts.removeFirst();
        }
        for (qsizetype i = 0; i < recentNeuralTexts.size(); ++i) {
            const NeuralSighting &sighting = recentNeuralTexts.at(i);
            if (sighting.session == batch->session && sighting.batchId != batch->batchId &&
                sighting.text == result.text) {
                recentNeuralTexts.removeAt(i);
                repeated = true;
                break;
            }
        }
        if (!repeated) {
            if (recentNeuralTexts.size() >= kMaxSightings)
                recentNeuralTexts.removeFirst();
            recentNeuralTexts.append({result.text, batch->batchId, now, batch->session});
            lastSightingPlace = SightingPlace{result.text, frameCornersOf(result, batch->roiOffset),
                                              now, batch->session, batch->batchId};
        } else {
            lastSightingPlace.reset();
        }
    }
    if (!repeated)
        return false;
    publishGeometry(batch, observation, 0);
    return submitCandidate(batch, outcome, dmx::PreprocessStrategy::Raw, true, true);
}
