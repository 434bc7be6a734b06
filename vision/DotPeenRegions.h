#pragma once

// Where in a large frame a dot-peened symbol may lie, found cheaply on a half-size copy: the
// density of dark and of bright dot-like spots. The candidate search then runs at full
// resolution on a window around each region only.

#include <opencv2/core.hpp>

#include <vector>

struct DotPeenRegion
{
    cv::Rect window;    // full-resolution window to search, inside the image
    int polarity = -1;  // -1: dark dots on a lighter ground, +1: bright dots on a darker ground
    double score = 0.0; // weighted spot count around the region's centre
};

// Side of the search window: holds an 8x32 symbol of 14 px modules in any rotation.
inline constexpr int kDotPeenWindowSide = 480;

// Up to maxRegions regions of the grey (CV_8UC1) image, densest first. An image whose sides are
// both at most the window side is one region of each polarity covering it whole.
// `halfSize`, when given, receives the half-size copy the search ran on (INTER_AREA), or an
// empty Mat for an image no larger than a window.
std::vector<DotPeenRegion> findDotPeenRegions(const cv::Mat &gray, int maxRegions,
                                              cv::Mat *halfSize = nullptr);
