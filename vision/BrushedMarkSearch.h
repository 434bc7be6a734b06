#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

// Where a faint mark may lie on brushed metal. The brushing's streaks barely change along their
// own direction, while a symbol's module edges run both ways: the frame's gradient along the
// dominant streak direction is weak over bare metal and stands out over a mark, however faint,
// where the plain local energy or darkness is outscored by the streaks. Returns, for the strongest
// square or 1:4 patches of that energy (at most `maxPatches`, strongest first), the patch's
// rotated box and, when its outline has four clear corners, that quadrilateral (full-resolution
// corners, loose by up to about a module); none when the surface shows no dominant direction.
std::vector<std::array<cv::Point2f, 4>> brushedMarkProposals(const cv::Mat &gray, int maxPatches);

// Unit vector along the brushing's streaks from the image's gradients (CV_32F): across the
// dominant gradient direction; false when no direction holds a clear share of the energy.
bool streakDirection(const cv::Mat &gx, const cv::Mat &gy, cv::Point2f &along);
