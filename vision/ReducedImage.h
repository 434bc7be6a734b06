#pragma once

// Searches that run on a copy of the frame reduced by a whole factor, and the way their points
// go back to the full frame.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// `gray` reduced by `factor` in each direction, each pixel the mean of the area it covers.
inline cv::Mat reducedByArea(const cv::Mat &gray, int factor)
{
    cv::Mat reduced;
    cv::resize(gray, reduced, cv::Size(gray.cols / factor, gray.rows / factor), 0, 0,
               cv::INTER_AREA);
    return reduced;
}

// A point of an image reduced by `factor` (pixel centres kept aligned) in the full image, whose
// reduced part started at `origin`.
inline cv::Point2f enlargedPoint(cv::Point2f reduced, float factor, cv::Point2f origin = {})
{
    return (reduced + cv::Point2f(0.5f, 0.5f)) * factor - cv::Point2f(0.5f, 0.5f) + origin;
}
