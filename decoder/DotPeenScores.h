#pragma once

#include "vision/DotPeenLocator.h"

#include <opencv2/core.hpp>

#include <cstddef>

// Ranking score of the candidate at position `index` of the candidate list: contrast, edge
// density, dark fraction, shape and size of its patch; -1e9 for an unusable patch.
double dotPeenImageStats(const DotPeenCandidate &candidate, size_t index);

// For a square module matrix (CV_8UC1, non-zero = dark): the best count of finder and timing
// matches over the four rotations of the standard layout whose sides pass their minimums.
int squarePatternScore(const cv::Mat &modules);

// For a non-square matrix: the finder and timing matches of one of the four mirror placements
// of the standard layout (solid row at the top when fromTop, solid column on the right when
// fromRight); 0 when the solid row or the light timing cells fall short.
int scoreFinderPattern(const cv::Mat &modules, bool fromTop, bool fromRight);
