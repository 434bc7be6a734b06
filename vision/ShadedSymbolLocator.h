#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

// Quads of symbols too blurred or too faint for the corner detector. Whatever the blur and the
// surface texture, a symbol's modules are about half dark, so the symbol as a whole is a patch
// somewhat darker (or, for light marks, lighter) than the surface around it, with the size and
// outline of a square or a 1:4 band. The patches are found on how far the local mean falls below
// (rises above) the surface level and ranked by it; the quads are their rotated bounding boxes
// (any start corner), loose by up to about a module.
std::vector<std::array<cv::Point2f, 4>> locateShadedSymbols(const cv::Mat &gray, int maxQuads);
