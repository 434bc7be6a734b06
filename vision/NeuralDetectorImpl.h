#pragma once

#include "vision/NeuralDataMatrixDetector.h"

#include <QMutex>

#include <opencv2/dnn.hpp>

// Private state of NeuralDataMatrixDetector; shared by the detector's stage sources only.
struct NeuralDataMatrixDetector::Impl
{
    NeuralDetectorConfig config;
    cv::dnn::Net cornerNet;  // empty when loading failed
    cv::dnn::Net gridNet;    // empty when loading failed
    mutable QMutex netMutex; // held around every use of either network
    bool ready = false;      // both networks loaded; fixed at construction

    int cornerSide() const { return std::max(config.cornerInputSize, 32); }
    int gridSide() const { return std::max(config.gridInputSize, 32); }
};

// Search state of one processFrame call, shared by its stages and decodeFromPatch.
struct NeuralDataMatrixDetector::SearchState
{
    GridPrediction bestGrid;
    GridDecodeResult bestDecode;
    cv::Point2f bestQuad[4] = {};
    bool decoded = false;   // a UIN was decoded; one within the correction margin ends the search
    float bestRank = -1.0f; // rank of bestGrid as a partial grid
};
