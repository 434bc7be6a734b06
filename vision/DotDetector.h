#pragma once

#include <opencv2/core.hpp>

#include <vector>

// Parameters of the radial-symmetry dot detector. The defaults find dark dots of radius 2..4 px
// in a patch rectified to 10 px per module.
struct DotDetectorParams
{
    float minRadius = 2.0f;
    float maxRadius = 4.0f;
    int sobelKernel = 5;            // 1, 3, 5 or 7
    int blurKernel = 7;             // local mean of the gradient magnitude; even -> odd
    float offset = -4.0f;           // added to the local mean to form the voting threshold
    double voteWeightSlope = 0.525; // weight of a vote by radius
    double peakThresholdFactor = 1.0;
    int nmsKernel = 11; // local-maximum diameter; even -> odd
    int polarity = -1;  // < 0: dark dots on a lighter ground; >= 0: bright dots
};

struct DetectedDot
{
    double x = 0.0; // sub-pixel column in patch pixels
    double y = 0.0; // sub-pixel row
    double radius = 0.0;
    double strength = 0.0; // vote value at the peak
};

// Dot centres of the patch (grey or BGR, any depth), strongest first. An unusable patch or
// invalid parameters give an empty list.
std::vector<DetectedDot> detectDots(const cv::Mat &patch, const DotDetectorParams &params);
std::vector<DetectedDot> detectDots(const cv::Mat &patch);
