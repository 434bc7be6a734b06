/*
 * Prepares images for the networks and checks quads before they are warped. ensureGray8u brings
 * the supported pixel types to 8-bit grey, the only type normalizeIllumination works on. That
 * function measures a white level per tile and one black level for the whole image, then stretches
 * each pixel between black and the white interpolated at its place. Both may return a Mat sharing
 * the caller's pixels, so the result must not be written to in place.
 */
#include "vision/NeuralImageOps.h"

#include <QDebug>
#include <QString>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <vector>

namespace {

constexpr int kTiles = 6;

// Grey level at the given rank (0 = darkest) of a 256-bin histogram.
int levelAtRank(const std::array<long long, 256> &hist, long long rank)
{
    long long cumulative = 0;
    for (int level = 0; level < 256; ++level) {
        cumulative += hist[level];
        if (cumulative > rank)
            return level;
    }
    return 255;
}

long long rankOf(long long n, int percent)
{
    // Ranks start at 0: 98 percent of 16 pixels is rank 15, the brightest. Up to 50 pixels the
    // white level is therefore the tile's maximum.
    return std::min(percent * n / 100, n - 1);
}

// Interpolation node and weight along one axis for the tile-centre grid.
struct AxisWeight
{
    int node = 0;
    double frac = 0.0;
};

std::vector<AxisWeight> axisWeights(int length)
{
    std::vector<AxisWeight> weights(length);
    for (int i = 0; i < length; ++i) {
        // Position in tile units, with tile centres at whole numbers: for length 120, pixel 30
        // gives 1.025, so node 1 and weight 0.025. Pixels outside the outer centres clamp to the
        // nearest tile's level, and the node stops at 4 so that node + 1 exists.
        const double u = (i + 0.5) * kTiles / length - 0.5;
        const int node = std::clamp(static_cast<int>(std::floor(u)), 0, kTiles - 2);
        weights[i] = {node, std::clamp(u - node, 0.0, 1.0)};
    }
    return weights;
}

cv::Mat toGray8u(const cv::Mat &image)
{
    cv::Mat gray = image;
    if (image.channels() > 1) {
        cv::Mat source = image;
        // cvtColor does not take 64-bit floats.
        if (image.depth() == CV_64F)
            image.convertTo(source, CV_32F);
        cv::cvtColor(source, gray,
                     image.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    }
    double scale = 1.0;
    switch (gray.depth()) {
    case CV_8U:
        return gray;
    case CV_16U: {
        double minValue = 0.0, maxValue = 0.0;
        cv::minMaxLoc(gray, &minValue, &maxValue);
        // The scale follows the content: a maximum of 4095 is divided by 256 and becomes 16, while
        // values up to 255 are kept as they are.
        scale = maxValue > 255.0 ? 1.0 / 256.0 : 1.0;
        break;
    }
    case CV_32F:
    case CV_64F: {
        double minValue = 0.0, maxValue = 0.0;
        cv::minMaxLoc(gray, &minValue, &maxValue);
        // Floats that look like 0..1, with some slack for overshoot, are stretched to 0..255;
        // convertTo saturates what goes past either end.
        scale = (minValue >= -0.05 && maxValue <= 1.5) ? 255.0 : 1.0;
        break;
    }
    default:
        break;
    }
    cv::Mat out;
    gray.convertTo(out, CV_8U, scale, 0.0);
    return out;
}

} // namespace

cv::Mat ensureGray8u(const cv::Mat &image)
{
    if (image.empty())
        return {};
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        return {};
    try {
        return toGray8u(image);
    } catch (const cv::Exception &e) {
        qWarning().noquote() << "ensureGray8u failed:" << QString::fromStdString(e.what());
    } catch (const std::exception &e) {
        qWarning().noquote() << "ensureGray8u std::exception:" << QString::fromStdString(e.what());
    } catch (...) {
        qWarning() << "ensureGray8u failed with unknown exception";
    }
    return {};
}

cv::Mat normalizeIllumination(const cv::Mat &gray)
{
    const int width = gray.cols;
    const int height = gray.rows;
    // With 16 pixels a side each of the 6 x 6 tiles has at least 2 x 2 pixels, so no histogram is
    // empty.
    if (width < 16 || height < 16 || gray.type() != CV_8UC1)
        return gray;

    std::array<long long, 256> whole{};
    double tileWhite[kTiles][kTiles] = {};
    int minWhite = 255, maxWhite = 0;
    for (int ty = 0; ty < kTiles; ++ty) {
        const int y0 = ty * height / kTiles, y1 = (ty + 1) * height / kTiles;
        for (int tx = 0; tx < kTiles; ++tx) {
            const int x0 = tx * width / kTiles, x1 = (tx + 1) * width / kTiles;
            std::array<long long, 256> hist{};
            for (int y = y0; y < y1; ++y) {
                const uchar *row = gray.ptr<uchar>(y);
                for (int x = x0; x < x1; ++x)
                    ++hist[row[x]];
            }
            const long long n = static_cast<long long>(y1 - y0) * (x1 - x0);
            for (int level = 0; level < 256; ++level)
                whole[level] += hist[level];
            const int white = levelAtRank(hist, rankOf(n, 98));
            tileWhite[ty][tx] = white;
            minWhite = std::min(minWhite, white);
            maxWhite = std::max(maxWhite, white);
        }
    }
    const long long total = static_cast<long long>(width) * height;
    const int black = levelAtRank(whole, rankOf(total, 2));
    int gmin = 0, gmax = 255;
    while (gmin < 255 && whole[gmin] == 0)
        ++gmin;
    while (gmax > 0 && whole[gmax] == 0)
        --gmax;
    // The full grey range, unlike the percentiles, counts even a single outlying pixel.
    const int range = gmax - gmin;

    // Small or dark images are stretched only from a range of 12 up, so that the noise of a flat
    // patch is not blown up into modules.
    const bool smallWithRange = width <= 160 && height <= 160 && range >= 12;
    const bool darkWithRange = gmax < 160 && range >= 12;
    const bool unevenWhite = maxWhite - minWhite > 30;
    if (!smallWithRange && !darkWithRange && !unevenWhite)
        return gray;

    const std::vector<AxisWeight> rowWeights = axisWeights(height);
    const std::vector<AxisWeight> colWeights = axisWeights(width);
    cv::Mat out(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        const AxisWeight wy = rowWeights[y];
        const uchar *in = gray.ptr<uchar>(y);
        uchar *dst = out.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const AxisWeight wx = colWeights[x];
            const double *upper = tileWhite[wy.node];
            const double *lower = tileWhite[wy.node + 1];
            const double top = (1.0 - wx.frac) * upper[wx.node] + wx.frac * upper[wx.node + 1];
            const double bottom = (1.0 - wx.frac) * lower[wx.node] + wx.frac * lower[wx.node + 1];
            const double white = std::clamp(top * (1.0 - wy.frac) + bottom * wy.frac, 0.0, 255.0);
            // The divisor is at least 25, which limits the gain where white is close to black:
            // black 40, white 50 and pixel 50 give 0.4, written as 105 instead of 240.
            const double level =
                std::clamp((in[x] - black) / std::max(white - black, 25.0), 0.0, 1.0);
            dst[x] = static_cast<uchar>(std::lround(level * 225.0 + 15.0));
        }
    }
    return out;
}

bool isConvexQuad(const cv::Point2f quad[4])
{
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(quad[k].x) || !std::isfinite(quad[k].y))
            return false;
    }
    int positive = 0, negative = 0;
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f a = quad[(k + 1) % 4] - quad[k];
        const cv::Point2f b = quad[(k + 2) % 4] - quad[(k + 1) % 4];
        const double z = static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
        // A cross product near zero means a side of no length or three corners in line, which
        // would leave the perspective transform unsolvable or unstable.
        if (std::abs(z) <= 0.01)
            return false;
        (z > 0 ? positive : negative) += 1;
    }
    // All four turns must go the same way; a self-crossing quad turns twice each way.
    if (positive != 4 && negative != 4)
        return false;
    const std::vector<cv::Point2f> contour(quad, quad + 4);
    return cv::isContourConvex(contour);
}
