/*
 * Prepares images for symbol detection and checks the quads found in them. ensureGray8u brings
 * differing depths and channel counts to one 8-bit channel, the format that normalizeIllumination
 * reads directly and does not check. normalizeIllumination measures a white level per tile and one
 * black level for the whole image, then stretches each pixel between the two. Either function may
 * hand back its input with shared pixels, so writing to a result can change the source.
 */
#include "vision/SymbolImage.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace {

constexpr int kTiles = 6;

// Grey level at a rank of a histogram: the first level whose cumulative count exceeds it.
int levelAtRank(const std::array<int, 256> &hist, long long rank)
{
    // The rank counts from zero: with three pixels at 10 and one at 200, rank 2 gives 10 and rank
    // 3 gives 200.
    long long cumulative = 0;
    for (int level = 0; level < 256; ++level) {
        cumulative += hist[level];
        if (cumulative > rank)
            return level;
    }
    return 255;
}

double depthScale(const cv::Mat &grey)
{
    // The scale follows the content, not just the type. A 16-bit image peaking at 4095 is divided
    // by 256 and peaks near 16, while one peaking at 200 keeps its values. Floats within about 0
    // to 1 are stretched by 255, and the conversion saturates what overshoots.
    double minValue = 0.0;
    double maxValue = 0.0;
    switch (grey.depth()) {
    case CV_16U:
        cv::minMaxLoc(grey, &minValue, &maxValue);
        return maxValue > 255.0 ? 1.0 / 256.0 : 1.0;
    case CV_32F:
    case CV_64F:
        cv::minMaxLoc(grey, &minValue, &maxValue);
        return (minValue >= -0.05 && maxValue <= 1.5) ? 255.0 : 1.0;
    default:
        return 1.0;
    }
}

cv::Mat toGray8u(const cv::Mat &image)
{
    if (image.type() == CV_8UC1)
        return image;
    cv::Mat grey = image;
    if (image.channels() > 1) {
        cv::Mat source = image;
        // cvtColor does not take doubles, so they pass through 32-bit floats first.
        if (image.depth() == CV_64F)
            image.convertTo(source, CV_MAKETYPE(CV_32F, image.channels()));
        cv::cvtColor(source, grey,
                     image.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    }
    if (grey.depth() == CV_8U)
        return grey;
    cv::Mat out;
    grey.convertTo(out, CV_8U, depthScale(grey), 0.0);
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
        // Depths that cvtColor refuses, such as 32-bit integers in colour, throw here and end as
        // an empty Mat.
        return toGray8u(image);
    } catch (const cv::Exception &e) {
        qWarning() << "ensureGray8u failed:" << e.what();
    } catch (const std::exception &e) {
        qWarning() << "ensureGray8u std::exception:" << e.what();
    } catch (...) {
        qWarning() << "ensureGray8u failed with unknown exception";
    }
    return {};
}

cv::Mat normalizeIllumination(const cv::Mat &gray)
{
    const int width = gray.cols;
    const int height = gray.rows;
    if (width < 16 || height < 16)
        return gray;

    std::array<int, 256> whole{};
    std::array<std::array<float, kTiles>, kTiles> white{};
    int whiteMax = 0;
    int whiteMin = 255;
    for (int ty = 0; ty < kTiles; ++ty) {
        for (int tx = 0; tx < kTiles; ++tx) {
            std::array<int, 256> tile{};
            const int y0 = ty * height / kTiles;
            const int y1 = (ty + 1) * height / kTiles;
            const int x0 = tx * width / kTiles;
            const int x1 = (tx + 1) * width / kTiles;
            for (int y = y0; y < y1; ++y) {
                const uchar *row = gray.ptr<uchar>(y);
                for (int x = x0; x < x1; ++x)
                    ++tile[row[x]];
            }
            for (int level = 0; level < 256; ++level)
                whole[level] += tile[level];
            const long long n = static_cast<long long>(y1 - y0) * (x1 - x0);
            // The 98th percentile keeps a few glints from setting the white level of the tile.
            const int level = levelAtRank(tile, std::min(98 * n / 100, n - 1));
            white[ty][tx] = static_cast<float>(level);
            whiteMax = std::max(whiteMax, level);
            whiteMin = std::min(whiteMin, level);
        }
    }

    const long long n = static_cast<long long>(width) * height;
    const int black = levelAtRank(whole, std::min(2 * n / 100, n - 1));
    int gmin = 0;
    while (gmin < 255 && whole[gmin] == 0)
        ++gmin;
    int gmax = 255;
    while (gmax > 0 && whole[gmax] == 0)
        --gmax;
    const int range = gmax - gmin;

    // One of three reasons is enough to go on: a small image, a dark one, or white levels more
    // than 30 apart between tiles. The first two also need a range of 12 levels, so that a nearly
    // flat image is not stretched into noise.
    const bool smallWithContrast = width <= 160 && height <= 160 && range >= 12;
    const bool darkWithContrast = gmax < 160 && range >= 12;
    const bool unevenWhite = whiteMax - whiteMin > 30;
    if (!smallWithContrast && !darkWithContrast && !unevenWhite)
        return gray;

    // Tile centres are the interpolation nodes; beyond the outer centres the level is constant.
    auto node = [](int pos, int size, int &index, double &frac) {
        // In a width of 600, column 149 gives u = 0.995, almost wholly the second tile. The index
        // stops at kTiles - 2 because the blend also reads the tile after it; column 599 gets
        // index 4 and fraction 1, the last tile.
        const double u = (pos + 0.5) * kTiles / size - 0.5;
        index = std::clamp(static_cast<int>(std::floor(u)), 0, kTiles - 2);
        frac = std::clamp(u - index, 0.0, 1.0);
    };
    std::vector<int> colIndex(width);
    std::vector<double> colFrac(width);
    for (int x = 0; x < width; ++x)
        node(x, width, colIndex[x], colFrac[x]);

    cv::Mat out(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        int r = 0;
        double fy = 0.0;
        node(y, height, r, fy);
        const uchar *in = gray.ptr<uchar>(y);
        uchar *dst = out.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const int c = colIndex[x];
            const double fx = colFrac[x];
            const double top = (1.0 - fx) * white[r][c] + fx * white[r][c + 1];
            const double bottom = (1.0 - fx) * white[r + 1][c] + fx * white[r + 1][c + 1];
            const double w = std::clamp(top * (1.0 - fy) + bottom * fy, 0.0, 255.0);
            // The divisor of at least 25 limits the gain to 9 where white and black nearly meet.
            // With black 20 and white 120, a pixel of 70 gives t = 0.5 and becomes 128.
            const double t = std::clamp((in[x] - black) / std::max(w - black, 25.0), 0.0, 1.0);
            dst[x] = static_cast<uchar>(std::floor(t * 225.0 + 15.0 + 0.5));
        }
    }
    return out;
}

bool isConvexQuad(const cv::Point2f quad[4])
{
    // This has to come first: a NaN cross product would slip through the threshold below and count
    // as a negative turn.
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(quad[k].x) || !std::isfinite(quad[k].y))
            return false;
    }
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f a = quad[(k + 1) % 4] - quad[k];
        const cv::Point2f b = quad[(k + 2) % 4] - quad[(k + 1) % 4];
        const float z = a.x * b.y - a.y * b.x;
        // Repeated corners and three corners in a line give a cross product near zero. A crossed
        // quad turns both ways and fails the sign test after it.
        if (std::fabs(z) <= 0.01f)
            return false;
        const int s = z > 0 ? 1 : -1;
        if (sign != 0 && s != sign)
            return false;
        sign = s;
    }
    const std::vector<cv::Point2f> points(quad, quad + 4);
    return cv::isContourConvex(points);
}
