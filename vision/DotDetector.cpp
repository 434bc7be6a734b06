/*
 * Finds round dots by letting edge pixels vote for the centre they point at. The patch becomes a
 * float grey image, its Sobel gradients are masked to the significant edges, and each remaining
 * pixel adds votes along its gradient line at a range of radii. Votes from around a dot's rim pile
 * up at its centre, so local maxima of the vote image become dots. These are refined to sub-pixel
 * positions, sorted by strength and thinned so that no two lie too close together.
 */
#include "vision/DotDetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// The finite checks come first because comparisons with NaN are false, so a NaN radius would slip
// through the range test below.
bool paramsUsable(const DotDetectorParams &p)
{
    if (!std::isfinite(p.minRadius) || !std::isfinite(p.maxRadius))
        return false;
    if (p.minRadius <= 0.0f || p.minRadius > p.maxRadius)
        return false;
    if (p.blurKernel < 1 || p.nmsKernel < 1)
        return false;
    return p.sobelKernel == 1 || p.sobelKernel == 3 || p.sobelKernel == 5 || p.sobelKernel == 7;
}

int oddKernel(int k)
{
    return (k % 2 == 0) ? k + 1 : k;
}

// A patch that is already single-channel float is returned without a copy and shares its pixels
// with the caller, so the result must not be written to. Values are not rescaled, so the gradient
// limits apply in the patch's own units.
cv::Mat greyFloat(const cv::Mat &patch)
{
    cv::Mat grey;
    if (patch.channels() > 1)
        cv::cvtColor(patch, grey, cv::COLOR_BGR2GRAY);
    else
        grey = patch;
    if (grey.type() != CV_32FC1) {
        cv::Mat converted;
        grey.convertTo(converted, CV_32F, 1.0, 0.0);
        return converted;
    }
    return grey;
}

struct Radius
{
    float signedRadius;
    float weight;
};

// Steps through the radii in half pixels; the 0.0001 keeps rounding from losing the last step. The
// defaults give 2, 2.5, 3, 3.5 and 4, with weights falling from 1.2625 at 2 to 0.86875 at 4. The
// gradient points towards brighter pixels, so a dark dot's centre lies against it and the radius
// turns negative.
std::vector<Radius> votingRadii(const DotDetectorParams &p)
{
    const int n = std::max(
        0, static_cast<int>(std::floor((double(p.maxRadius) - p.minRadius + 0.0001) * 2.0)));
    const double meanRadius = (double(p.minRadius) + p.maxRadius) / 2.0;
    std::vector<Radius> radii;
    radii.reserve(n + 1);
    for (int i = 0; i <= n; ++i) {
        const double r = p.minRadius + 0.5 * i;
        const double w = 1.0 + p.voteWeightSlope * (meanRadius / r - 1.0);
        radii.push_back({static_cast<float>(p.polarity < 0 ? -r : r), static_cast<float>(w)});
    }
    return radii;
}

cv::Mat voteImage(const cv::Mat &gx, const cv::Mat &gy, const cv::Mat &mag, const cv::Mat &mask,
                  const std::vector<Radius> &radii)
{
    const int rows = mag.rows;
    const int cols = mag.cols;
    cv::Mat votes = cv::Mat::zeros(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y) {
        const float *gxRow = gx.ptr<float>(y);
        const float *gyRow = gy.ptr<float>(y);
        const float *magRow = mag.ptr<float>(y);
        const uchar *maskRow = mask.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x) {
            const float m = magRow[x];
            // The magnitude is a divisor below, so near-zero and non-finite values must be dropped
            // here.
            if (!maskRow[x] || !std::isfinite(m) || m < 0.0001f)
                continue;
            const float ux = gxRow[x] / m;
            const float uy = gyRow[x] / m;
            for (const Radius &radius : radii) {
                const float px = x + radius.signedRadius * ux;
                const float py = y + radius.signedRadius * uy;
                if (!std::isfinite(px) || !std::isfinite(py))
                    continue;
                const int x0 = static_cast<int>(std::floor(px));
                const int y0 = static_cast<int>(std::floor(py));
                // Each vote writes to four pixels, so the right and lower neighbours must also lie
                // inside the image.
                if (x0 < 0 || x0 + 1 >= cols || y0 < 0 || y0 + 1 >= rows)
                    continue;
                const float fx = px - x0;
                const float fy = py - y0;
                const float v = m * radius.weight;
                float *top = votes.ptr<float>(y0);
                float *bottom = votes.ptr<float>(y0 + 1);
                // Splits the vote by distance, so the four shares add up to v. At px = 10.25, py =
                // 7.5 and v = 8 the upper pair gets 3 and 1, and so does the lower pair.
                top[x0] += (1 - fx) * (1 - fy) * v;
                top[x0 + 1] += fx * (1 - fy) * v;
                bottom[x0] += (1 - fx) * fy * v;
                bottom[x0 + 1] += fx * fy * v;
            }
        }
    }
    return votes;
}

// Vertex of the parabola through three neighbouring votes. For 4, 10, 6 the curvature d is 10 and
// the offset 0.1 towards the larger neighbour. A flat triple gives 0, and the clamp keeps the
// centre within its own pixel.
double subPixelOffset(float before, float centre, float after)
{
    const double d = 2.0 * centre - before - after;
    if (std::abs(d) <= 0.0001)
        return 0.0;
    return std::clamp(0.5 * (double(after) - before) / d, -0.5, 0.5);
}

} // namespace

std::vector<DetectedDot> detectDots(const cv::Mat &patch, const DotDetectorParams &params)
{
    if (patch.empty() || patch.cols < 10 || patch.rows < 10 || !paramsUsable(params))
        return {};

    const cv::Mat grey = greyFloat(patch);
    // Dividing by 16 cancels the smoothing gain of the 5x5 kernel. A ramp of one grey level per
    // pixel then gives 8, as with size 3, so the fixed limit of 2 below means the same for both.
    const double sobelScale = params.sobelKernel == 5 ? 1.0 / 16.0 : 1.0;
    cv::Mat gx, gy, mag;
    cv::Sobel(grey, gx, CV_32F, 1, 0, params.sobelKernel, sobelScale, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(grey, gy, CV_32F, 0, 1, params.sobelKernel, sobelScale, 0.0, cv::BORDER_DEFAULT);
    cv::magnitude(gx, gy, mag);

    const int blurK = oddKernel(params.blurKernel);
    cv::Mat localMean;
    cv::blur(mag, localMean, cv::Size(blurK, blurK), cv::Point(-1, -1), cv::BORDER_DEFAULT);
    // With a negative offset the local threshold can fall below zero in flat areas, and the limit
    // of 2 then keeps noise from voting.
    const cv::Mat mask = (mag > 2.0) & (mag > (localMean + params.offset));

    const cv::Mat votes = voteImage(gx, gy, mag, mask, votingRadii(params));

    const int nmsK = oddKernel(params.nmsKernel);
    cv::Mat dilated;
    cv::dilate(votes, dilated, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(nmsK, nmsK)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

    cv::Scalar mean, stddev;
    cv::meanStdDev(votes, mean, stddev);
    double maxVote = 0.0;
    cv::minMaxLoc(votes, nullptr, &maxVote);
    if (maxVote <= 0.0)
        return {};
    // With a peak of 200, mean 10 and deviation 30 at factor 1, the limits are 30 and 25, so 30
    // applies.
    const float threshold = static_cast<float>(
        std::max(0.15 * maxVote, params.peakThresholdFactor * (mean[0] + 0.5 * stddev[0])));

    const double meanRadius = (double(params.minRadius) + params.maxRadius) / 2.0;
    std::vector<DetectedDot> peaks;
    for (int y = 1; y < votes.rows - 1; ++y) {
        const float *up = votes.ptr<float>(y - 1);
        const float *row = votes.ptr<float>(y);
        const float *down = votes.ptr<float>(y + 1);
        const float *dilatedRow = dilated.ptr<float>(y);
        for (int x = 1; x < votes.cols - 1; ++x) {
            const float v = row[x];
            // Dilation copies the largest neighbour unchanged, so exact equality marks a local
            // maximum.
            if (v < threshold || v != dilatedRow[x])
                continue;
            // Of a flat top only the first pixel in scan order counts.
            if (!(v > up[x - 1] && v > up[x] && v > up[x + 1] && v > row[x - 1]))
                continue;
            // The radius reported is the middle of the search range, not a measurement of this
            // dot.
            peaks.push_back({x + subPixelOffset(row[x - 1], v, row[x + 1]),
                             y + subPixelOffset(up[x], v, down[x]), meanRadius, double(v)});
        }
    }

    std::stable_sort(peaks.begin(), peaks.end(), [](const DetectedDot &a, const DetectedDot &b) {
        if (a.strength != b.strength)
            return a.strength > b.strength;
        if (a.y != b.y)
            return a.y < b.y;
        return a.x < b.x;
    });

    // Peaks arrive strongest first, so the weaker one of a close pair is dropped. The default 11
    // px kernel gives a minimum distance of 4.95 px.
    const double minDist = std::max(0.45 * nmsK, 2.0);
    const double minDist2 = minDist * minDist;
    std::vector<DetectedDot> dots;
    for (const DetectedDot &peak : peaks) {
        const bool farEnough = std::all_of(dots.begin(), dots.end(), [&](const DetectedDot &d) {
            const double dx = d.x - peak.x;
            const double dy = d.y - peak.y;
            return dx * dx + dy * dy >= minDist2;
        });
        if (farEnough)
            dots.push_back(peak);
    }
    return dots;
}

std::vector<DetectedDot> detectDots(const cv::Mat &patch)
{
    return detectDots(patch, DotDetectorParams{});
}
