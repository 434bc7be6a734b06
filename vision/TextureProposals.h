#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

// Where a symbol may be on a frame whose light no threshold or detector copes with: a ring of
// reflection across the symbol, or a light mark that is darker than polished metal on one side
// and lighter on the other. The modules' edges stay, whatever their polarity: the band-passed
// frame's local energy is high over a symbol and low over smooth reflections. Returns the
// rotated boxes (full-resolution corners, clockwise) of the strongest compact patches of such
// energy, strongest first, at most `maxQuads`.
std::vector<std::array<cv::Point2f, 4>> textureProposals(const cv::Mat &gray, int maxQuads);
