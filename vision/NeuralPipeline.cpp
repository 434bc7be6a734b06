#include "vision/NeuralDataMatrixDetector.h"

#include "vision/NeuralDetectorImpl.h"

#include <QElapsedTimer>

NeuralDetectionResult NeuralDataMatrixDetector::processFrame(const cv::Mat &frame,
                                                             const cv::Rect &roi)
{
    QElapsedTimer timer;
    timer.start();
    NeuralDetectionResult result;
    Q_UNUSED(frame);
    Q_UNUSED(roi);
    result.latencyMs = timer.nsecsElapsed() / 1e6;
    return result;
}
