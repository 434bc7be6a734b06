/*
 * Flattens an image whose brightness runs in parallel streaks. withoutStreaks takes the streak
 * direction from the gradients, turns the image so that the streaks lie along rows, subtracts the
 * profile built by rowMedians and turns the remainder back. A mask turned with the image tells
 * real pixels from blank canvas, and both the medians and the later zeroing rely on it. The
 * subtraction leaves values around zero, so the median of the image is added last.
 */
#include "vision/StreakRemoval.h"

#include "vision/BrushedMarkSearch.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr double kSmoothSigma = 0.8;
constexpr int kLevels = 256;

// The median of a histogram of `count` values.
float histogramMedian(const std::array<int, kLevels> &histogram, int count)
{
    // Gives the lower median: with one pixel each at 10, 20, 30 and 40, half the count is reached
    // at 20. An empty histogram would answer 0, so the caller checks the count first.
    int seen = 0;
    for (int level = 0; level < kLevels; ++level) {
        seen += histogram[static_cast<size_t>(level)];
        if (2 * seen >= count)
            return static_cast<float>(level);
    }
    return kLevels - 1;
}

// Per row, the sliding median of the valid pixels over `window` columns, taken every `step`
// columns and linearly joined between.
cv::Mat rowMedians(const cv::Mat &values, const cv::Mat &valid, int window, int step)
{
    cv::Mat profile(values.size(), CV_32F, cv::Scalar(0));
    const int half = window / 2;
    std::vector<int> centres;
    // Running up to step - 1 past the end puts the last centre on the last column, so no column
    // lies beyond the centres: 10 columns at step 4 give 0, 4, 8 and 9.
    for (int x = 0; x < values.cols + step - 1; x += step)
        centres.push_back(std::min(x, values.cols - 1));
    std::vector<float> medians(centres.size());
    for (int y = 0; y < values.rows; ++y) {
        const float *row = values.ptr<float>(y);
        const uchar *ok = valid.ptr<uchar>(y);
        std::array<int, kLevels> histogram{};
        int count = 0, lo = 0, hi = 0; // the histogram holds columns [lo, hi)
        const auto level = [&](int x) {
            return std::clamp(static_cast<int>(std::lround(row[x])), 0, kLevels - 1);
        };
        // Centres never decrease, so both window ends only move right. Columns enter before others
        // leave, so none is taken out of the histogram before it was put in.
        for (size_t i = 0; i < centres.size(); ++i) {
            const int from = std::max(0, centres[i] - half);
            const int to = std::min(values.cols, centres[i] + half + 1);
            for (; hi < to; ++hi)
                if (ok[hi]) {
                    ++histogram[static_cast<size_t>(level(hi))];
                    ++count;
                }
            for (; lo < from; ++lo)
                if (ok[lo]) {
                    --histogram[static_cast<size_t>(level(lo))];
                    --count;
                }
            medians[i] = count > 0 ? histogramMedian(histogram, count) : -1.0f;
        }
        // Windows without a valid pixel (outside the turned image) take their neighbour's level.
        for (size_t i = 1; i < medians.size(); ++i)
            if (medians[i] < 0.0f)
                medians[i] = medians[i - 1];
        // The backward pass fills gaps at the start of the row. A row without a valid pixel keeps
        // -1, and the mask in withoutStreaks wipes it out.
        for (size_t i = medians.size() - 1; i > 0; --i)
            if (medians[i - 1] < 0.0f)
                medians[i - 1] = medians[i];
        float *out = profile.ptr<float>(y);
        const size_t last = centres.size() - 1;
        for (int x = 0; x < values.cols; ++x) {
            const size_t i = std::min(static_cast<size_t>(x / step), last);
            const size_t j = std::min(i + 1, last);
            const int a = centres[i], b = centres[j];
            const float t = b > a ? static_cast<float>(x - a) / static_cast<float>(b - a) : 0.0f;
            out[x] = medians[i] + t * (medians[j] - medians[i]);
        }
    }
    return profile;
}

} // namespace

cv::Mat withoutStreaks(const cv::Mat &image, double length, double acrossSigma)
{
    if (image.empty() || image.type() != CV_32F || length < 4.0)
        return {};
    cv::Mat smooth, gx, gy;
    cv::GaussianBlur(image, smooth, cv::Size(5, 5), kSmoothSigma);
    cv::Sobel(smooth, gx, CV_32F, 1, 0, 3);
    cv::Sobel(smooth, gy, CV_32F, 0, 1, 3);
    cv::Point2f along;
    if (!streakDirection(gx, gy, along))
        return {};
    // The image turned so that the streaks run along its rows, on a canvas that holds it whole.
    const double angle = std::atan2(along.y, along.x) * 180.0 / M_PI;
    const cv::Point2f centre(static_cast<float>(image.cols - 1) / 2.0f,
                             static_cast<float>(image.rows - 1) / 2.0f);
    cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 1.0);
    // These serve as cosine and sine, so the direction must have unit length. 100 x 50 pixels
    // turned by 30 degrees need a canvas of 112 x 94.
    const double c = std::abs(along.x), s = std::abs(along.y);
    const cv::Size canvas(static_cast<int>(std::ceil(image.cols * c + image.rows * s)),
                          static_cast<int>(std::ceil(image.cols * s + image.rows * c)));
    turn.at<double>(0, 2) += (canvas.width - 1) / 2.0 - centre.x;
    turn.at<double>(1, 2) += (canvas.height - 1) / 2.0 - centre.y;
    cv::Mat turned, valid;
    cv::warpAffine(image, turned, turn, canvas, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpAffine(cv::Mat(image.size(), CV_8U, cv::Scalar(255)), valid, turn, canvas,
                   cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    // The lowest bit makes the window odd, so it is centred on a column: a length of 64 gives 65,
    // with a median every 4 columns.
    const int window = static_cast<int>(std::lround(length)) | 1;
    const int step = std::max(2, window / 16);
    const cv::Mat profile = rowMedians(turned, valid, window, step);
    cv::Mat even = turned - profile;
    // Otherwise blank canvas would hold minus the row's level, and the blur below would drag that
    // into the image's edge.
    even.setTo(0.0f, valid == 0); // the canvas outside the image: neither light nor dark
    if (acrossSigma > 0.3)
        cv::GaussianBlur(even, even,
                         cv::Size(1, 2 * static_cast<int>(std::ceil(3 * acrossSigma)) + 1), 0.0,
                         acrossSigma);
    cv::Mat back;
    // With WARP_INVERSE_MAP the matrix is read as leading from output to source pixels, so the
    // forward matrix also serves the way back.
    cv::warpAffine(even, back, turn, image.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    std::vector<float> all(image.begin<float>(), image.end<float>());
    auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
    std::nth_element(all.begin(), middle, all.end());
    return back + *middle;
}
