#pragma once

// Searches that run on a copy of the frame reduced by a whole factor, and the way their points
// go back to the full frame.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>

// `gray` reduced by `factor` in each direction, each pixel the mean of the area it covers.
inline cv::Mat reducedByArea(const cv::Mat &gray, int factor)
{
    cv::Mat reduced;
    cv::resize(gray, reduced, cv::Size(gray.cols / factor, gray.rows / factor), 0, 0,
               cv::INTER_AREA);
    return reduced;
}

// The reduced copy a search works on: empty when `gray` is not 8-bit grey or the copy would be
// under `minSide` pixels either way, too small to search.
inline cv::Mat reducedForSearch(const cv::Mat &gray, int factor, int minSide)
{
    if (gray.empty() || gray.type() != CV_8UC1 || gray.cols / factor < minSide ||
        gray.rows / factor < minSide)
        return {};
    return reducedByArea(gray, factor);
}

// A point of an image reduced by `factor` (pixel centres kept aligned) in the full image, whose
// reduced part started at `origin`.
inline cv::Point2f enlargedPoint(cv::Point2f reduced, float factor, cv::Point2f origin = {})
{
    return (reduced + cv::Point2f(0.5f, 0.5f)) * factor - cv::Point2f(0.5f, 0.5f) + origin;
}

// A box found on a part of the reduced image that starts at `reducedOrigin`, drawn in by `spill`
// on each side (by at most half its size: blurs reach past a symbol's edge by about that much),
// as a quad of the full image.
inline std::array<cv::Point2f, 4> enlargedBox(cv::RotatedRect box, float spill, float factor,
                                              cv::Point2f reducedOrigin = {})
{
    box.size.width = std::max(box.size.width - 2.0f * spill, box.size.width / 2);
    box.size.height = std::max(box.size.height - 2.0f * spill, box.size.height / 2);
    cv::Point2f corners[4];
    box.points(corners);
    std::array<cv::Point2f, 4> quad;
    for (size_t j = 0; j < 4; ++j)
        quad[j] = enlargedPoint(corners[j] + reducedOrigin, factor);
    return quad;
}
