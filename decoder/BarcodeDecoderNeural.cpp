// The neural rescue worker and the evaluation of its result at the end of a rescue stage.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/ModuleFusion.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QMutexLocker>

namespace {

constexpr float kStrongScore = 0.85f;
constexpr int kStrongMaxErasures = 4;
constexpr float kFusionScore = 0.82f;
// A rescue stage on a full frame takes up to about a second on two cores, and frames between two
// sightings of a hard symbol often read nothing: a repeat two or three stages later still counts.
constexpr qint64 kSightingLifetimeMs = 5000;
constexpr int kMaxSightings = 8;

// The detector's reading as a grid observation in batch-image pixels.
GridObservation observationOf(const NeuralDetectionResult &result)
{
    GridObservation observation;
    observation.grid = result.decode.ok ? result.decode.correctedGrid : result.grid.moduleGrid();
    for (int j = 0; j < 4; ++j)
        observation.corners[j] = QPointF(result.corners.corners[j].x, result.corners.corners[j].y);
    observation.errorKind = result.decoded ? 0 : 2;
    observation.orientation = 0;
    observation.mirrored = false;
    return observation;
}

dmx::DecodeOutcome neuralOutcome(const QString &text, const GridObservation &observation)
{
    dmx::DecodeOutcome outcome;
    outcome.text = text;
    outcome.partial = false;
    outcome.grid = observation;
    return outcome;
}

} // namespace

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

void BarcodeDecoder::runNeuralDetector(const BatchPtr &batch)
{
    if (!isLive(*batch))
        return;
    const QImage image = !batch->gray.isNull() ? batch->gray : batch->fused;
    if (image.isNull() || image.format() != QImage::Format_Grayscale8)
        return;
    batch->attempted.store(true);
    // A view of the image's pixels; `image` keeps them alive for the whole run.
    const cv::Mat pixels(image.height(), image.width(), CV_8UC1,
                         const_cast<uchar *>(image.constBits()),
                         static_cast<size_t>(image.bytesPerLine()));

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

    NeuralDetectionResult result;
    {
        std::lock_guard lock(neuralMutex);
        if (!isLive(*batch))
            return;
        // Built once per decoder; a detector whose models did not load stays, never rebuilt.
        if (!neuralDetector)
            neuralDetector = neuralFactory ? neuralFactory() : createDefaultNeuralDetector();
        const bool ready = neuralDetector && neuralDetector->isReady();
        neuralReady.store(ready);
        if (!ready)
            return;
        result = neuralDetector->processFrame(pixels, region);
    }
    if (isLive(*batch))
        batch->neuralResult = std::move(result);
}

bool BarcodeDecoder::evaluateNeuralResult(const BatchPtr &batch)
{
    if (!batch->neuralResult || !isCurrent(*batch) || batch->decoded.load() ||
        confirmedSession.load() == batch->session)
        return false;
    const NeuralDetectionResult &result = *batch->neuralResult;
    if (!result.corners.found || !result.grid.confident)
        return false;

    GridObservation observation = observationOf(result);
    const bool readUin = result.decoded && isUin(result.text);

    // A clean, confident reading is a candidate at once.
    if (readUin && result.decode.correctedErrors == 0 &&
        result.decode.erasures <= kStrongMaxErasures && result.grid.score >= kStrongScore) {
        publishGeometry(batch, observation, 0);
        if (submitCandidate(batch, neuralOutcome(result.text, observation),
                            dmx::PreprocessStrategy::Raw, true, true))
            return true;
    }

    // A usable grid of a size this batch has not fused yet goes to module fusion.
    const std::optional<ModuleGrid> canonical = canonicalGrid(observation.grid);
    if (!batch->decoded.load() && canonical && result.grid.score >= kFusionScore) {
        int fusedKey = 0;
        {
            QMutexLocker locker(&decisionMutex);
            fusedKey = batch->fusedGridKey;
        }
        if (gridSizeKey(canonical->rows, canonical->cols) != fusedKey) {
            observation.grid = *canonical;
            if (tryFusionDecode(batch, observation, dmx::PreprocessStrategy::Raw, true))
                return true;
        }
    }

    // A weak reading counts only when another batch of the session read the same text lately.
    if (!readUin)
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
        }
    }
    if (!repeated)
        return false;
    publishGeometry(batch, observation, 0);
    return submitCandidate(batch, neuralOutcome(result.text, observation),
                           dmx::PreprocessStrategy::Raw, true, true);
}
