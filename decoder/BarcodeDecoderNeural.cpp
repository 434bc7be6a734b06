// The neural rescue worker and the evaluation of its result at the end of a rescue stage.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"

void BarcodeDecoder::setNeuralDetectorFactory(NeuralDetectorFactory factory)
{
    std::lock_guard lock(neuralMutex);
    neuralFactory = std::move(factory);
}

void BarcodeDecoder::runNeuralDetector(const BatchPtr &batch)
{
    // Runs the neural detector on the batch image and stores its result in the batch.
    Q_UNUSED(batch);
}

bool BarcodeDecoder::evaluateNeuralResult(const BatchPtr &batch)
{
    // Turns a stored neural result into a candidate or a fusion offer.
    Q_UNUSED(batch);
    return false;
}
