#pragma once

#include "vision/DotDetector.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

// A lattice of rows x cols module centres in patch pixels. Node (r, c) lies at
// origin + c * colStep + r * rowStep.
struct NodeNet
{
    double originX = 0.0;
    double originY = 0.0;
    double colStepX = 0.0;
    double colStepY = 0.0;
    double rowStepX = 0.0;
    double rowStepY = 0.0;
    int rows = 0;
    int cols = 0;
    double meanResidual = 0.0; // mean distance between fitted nodes and their dots
    bool valid = false;        // when false the other fields carry no meaning
};

// The two step vectors of the lattice the dots lie on, found from the vectors between
// neighbouring dots; the column step runs along x (x > 0), the row step along y (y > 0).
struct LatticeSteps
{
    double colX = 0.0;
    double colY = 0.0;
    double rowX = 0.0;
    double rowY = 0.0;
};
std::optional<LatticeSteps> estimateLatticeSteps(const std::vector<DetectedDot> &dots);

// Fits a rows x cols lattice to the dots; an unusable dot set gives an invalid net.
NodeNet fitNodeNet(const std::vector<DetectedDot> &dots, int rows, int cols);

// The rows x cols CV_8U module matrix (1 = dark) read at the nodes: dark where a dot sits near
// the node, else decided by the local grey contrast against minContrast. When given,
// confidences is overwritten with CV_32F values in [0.15, 1].
cv::Mat sampleNodeNet(const cv::Mat &patch, const NodeNet &net,
                      const std::vector<DetectedDot> &dots, double minContrast,
                      cv::Mat *confidences);
