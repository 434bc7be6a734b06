#pragma once

#include <opencv2/core.hpp>

// Image helpers shared by the neural stages, corner refinement and the classical locator.

// Any 1/3/4-channel image as 8-bit grey; an empty Mat when that is impossible.
cv::Mat ensureGray8u(const cv::Mat &image);

// Tile-wise white and black levels spread to 15..240; returns the input itself when the
// image is tiny, or already evenly lit with enough range.
cv::Mat normalizeIllumination(const cv::Mat &gray);

// Finite, strictly convex quad (either winding), no side of zero length.
bool isConvexQuad(const cv::Point2f quad[4]);
