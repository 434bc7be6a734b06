#pragma once

#include <opencv2/core.hpp>

// Replaces an estimated symbol quad with one measured in the image: the symbol's dark blob (and
// its neighbours), its convex hull, and the hull's box corner that best looks like the L of
// the finder. On success quad holds: end of the first solid edge, the corner opposite the L,
// end of the second solid edge, the L corner. On failure quad is left as it was.
bool refineCorners(const cv::Mat &gray, cv::Point2f quad[4]);
