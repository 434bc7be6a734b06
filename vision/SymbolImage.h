#pragma once

#include <opencv2/core.hpp>

// Image helpers shared by the neural detector stages, the corner refinement and the classical
// locator. All are stateless; failures give an empty Mat or false.

// Any 1, 3 or 4 channel image to 8-bit grey; an 8-bit grey input is returned as is (shared).
cv::Mat ensureGray8u(const cv::Mat &image);

// Tile-wise white level and global black level mapped to 15..240. Returns the input itself
// when the image is too small or already evenly lit.
cv::Mat normalizeIllumination(const cv::Mat &gray);

// Strictly convex, non-degenerate, finite quad in either winding.
bool isConvexQuad(const cv::Point2f quad[4]);
