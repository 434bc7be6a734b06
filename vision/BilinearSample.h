#pragma once

#include <opencv2/core.hpp>

#include <algorithm>

// The CV_32F image at (x, y), interpolated between its four nearest pixels; points outside are
// clamped to the border. Inline: the grid fits call it for every module of every trial.
inline float bilinearAt(const cv::Mat &image, float x, float y)
{
    x = std::clamp(x, 0.0f, static_cast<float>(image.cols - 1));
    y = std::clamp(y, 0.0f, static_cast<float>(image.rows - 1));
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, image.cols - 1);
    const int y1 = std::min(y0 + 1, image.rows - 1);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const float *r0 = image.ptr<float>(y0);
    const float *r1 = image.ptr<float>(y1);
    const float upper = r0[x0] + fx * (r0[x1] - r0[x0]);
    const float lower = r1[x0] + fx * (r1[x1] - r1[x0]);
    return upper + fy * (lower - upper);
}
