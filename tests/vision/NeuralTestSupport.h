/*
 * Gives detector tests direct access to single stages, from the network runs through patch
 * rectification to decoding, and builds configurations that point at stub models. The forwarding
 * calls add no checks or state of their own.
 */
#pragma once

#include "vision/NeuralDataMatrixDetector.h"
#include "vision/NeuralDetectorImpl.h"

#include "common/MessageLog.h"

#include <QStringList>
#include <QtGlobal>

#include <string>

// Reaches the detector's private stages for stage-level tests.
struct NeuralDetectorTestPeer
{
    static CornerDetection runCornerNet(const NeuralDataMatrixDetector &detector,
                                        const cv::Mat &image)
    {
        return detector.runCornerNet(image);
    }
    static GridPrediction runGridNet(const NeuralDataMatrixDetector &detector, const cv::Mat &patch)
    {
        return detector.runGridNet(patch);
    }
    // The array parameter is really a pointer, so the compiler does not check that four points are
    // passed.
    static cv::Mat rectifyPatch(const NeuralDataMatrixDetector &detector, const cv::Mat &image,
                                const cv::Point2f quad[4])
    {
        return detector.rectifyPatch(image, quad);
    }
    using SearchState = NeuralDataMatrixDetector::SearchState;
    // The corners come from the same detection that is passed on, so the two cannot disagree. The
    // caller owns state and result, which are handed on by reference.
    static bool decodeFromPatch(const NeuralDataMatrixDetector &detector, SearchState &state,
                                NeuralDetectionResult &result, const cv::Mat &patch,
                                const CornerDetection &detection, bool allowPartial, bool strict)
    {
        return detector.decodeFromPatch(state, result, patch, detection.corners, detection,
                                        allowPartial, strict);
    }
};

inline std::string stubModel(const char *name)
{
    return std::string(QUORVANTA_TEST_DATA_DIR) + "/neural_stubs/" + name;
}

// Takes bare file names inside the stub folder; settings other than the two model paths keep their
// defaults.
inline NeuralDetectorConfig stubConfig(const char *corner, const char *grid)
{
    NeuralDetectorConfig config;
    config.cornerModelPath = stubModel(corner);
    config.gridModelPath = stubModel(grid);
    return config;
}

using MessageCapture = testkit::MessageLog;
