#pragma once

#include <opencv2/core.hpp>

#include <vector>

// Linear-interpolated percentile of an ascending vector (0 for empty, the element for one).
float percentileBounds(const std::vector<float> &sorted, double percent);

// Last non-neural attempt on a grey crop: finds a compact cluster of small dark, corner-rich
// structures, deskews it and fits an 8x32 symbol to it. On success writes a square patch in
// canonical orientation (finder left and bottom), the symbol's corners in gray's coordinates
// (start of the top timing row first) and the matched fraction of the finder and timing
// modules; true only when that quad is convex. score is 0 on every failure.
bool classicalFallbackLocator(const cv::Mat &gray, const cv::Mat &glareMask, int patchSize,
                              cv::Mat &patch, cv::Point2f quad[4], float &score);

// The strongest cluster of module corners in gray reduced `factor` times (1 or more), as up to
// two quads in gray's coordinates, to be verified by a grid fit: the cluster's outline (any
// symbol size, at a slant too) and, where one fits, an 8x32 symbol. Returns how many.
int locateSymbolsReduced(const cv::Mat &gray, double factor, cv::Point2f quads[2][4]);
