/*
 * Finds symbols as whole patches that are darker or lighter than the surface around them, without
 * looking at single modules. The grey image is turned into two smoothed difference maps, one for
 * dark and one for light marks. Each map is centred on zero and cut at a threshold taken from its
 * own noise, and its connected regions are filtered by size, shape and fill. The survivors of both
 * maps share one list, ranked by score, and the best become quads in the pixels of the input
 * image.
 */
#include "vision/ShadedSymbolLocator.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr int kSurfaceSide = 9; // pixels of the working image
constexpr double kMeanSigma = 2.5;
constexpr float kMinStandOut = 3.0f; // grey levels
constexpr float kNoiseFactor = 3.0f; // times the robust spread of the difference
constexpr double kMinSide = 18.0;    // pixels of the working image
constexpr double kMinFill = 0.6;     // patch area over its box
constexpr double kSquareAspect = 1.35;
constexpr double kMinBandAspect = 2.4;
constexpr double kMaxBandAspect = 5.5;

struct Patch
{
    cv::RotatedRect box;
    double score = 0.0;
};

// Median absolute value on every fourth pixel of every fourth row; the factor 1.4826 turns it into
// the standard deviation for normally distributed noise. A symbol covering a small part of the
// image hardly moves the median, whereas it would inflate a plain deviation. The values must
// already be centred on zero.
float robustSpread(const cv::Mat &difference)
{
    cv::Mat absolute = cv::abs(difference);
    std::vector<float> values;
    values.reserve(absolute.total() / 16 + 1);
    for (int r = 0; r < absolute.rows; r += 4) {
        const float *row = absolute.ptr<float>(r);
        for (int c = 0; c < absolute.cols; c += 4)
            values.push_back(row[c]);
    }
    if (values.empty())
        return 0.0f;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle * 1.4826f;
}

void collectPatches(const cv::Mat &standOut, float threshold, double maxSide,
                    std::vector<Patch> &patches)
{
    // The opening removes specks and cuts thin bridges that would join a patch to its
    // surroundings.
    cv::Mat mask = standOut > threshold;
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    // Label 0 is the background.
    for (int i = 1; i < count; ++i) {
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        // A cheap test on the upright box before the points are gathered. A square turned by 45
        // degrees has an upright box about 1.41 times its side, hence the slack of 1.5; the exact
        // limit is applied to the rotated box below.
        if (std::max(w, h) < kMinSide || std::max(w, h) > 1.5 * maxSide ||
            area < kMinSide * kMinSide / 2)
            continue;
        const cv::Rect bounds(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                              w, h);
        std::vector<cv::Point> points;
        points.reserve(static_cast<size_t>(area));
        for (int r = bounds.y; r < bounds.y + h; ++r) {
            const int *row = labels.ptr<int>(r);
            for (int c = bounds.x; c < bounds.x + w; ++c)
                if (row[c] == i)
                    points.emplace_back(c, r);
        }
        const cv::RotatedRect box = cv::minAreaRect(points);
        const double longer = std::max(box.size.width, box.size.height);
        // The floor of 1 avoids a division by zero for points on one line.
        const double shorter = std::max(1.0f, std::min(box.size.width, box.size.height));
        const double aspect = longer / shorter;
        // Aspects between 1.35 and 2.4 fit neither shape and are dropped. A band may be as narrow
        // as 7.2 pixels, since 18 / 2.5 = 7.2.
        const bool square = aspect <= kSquareAspect && shorter >= kMinSide;
        const bool band =
            aspect >= kMinBandAspect && aspect <= kMaxBandAspect && shorter >= kMinSide / 2.5;
        if ((!square && !band) || longer > maxSide)
            continue;
        const double fill = area / std::max(1.0, longer * shorter);
        if (fill < kMinFill)
            continue;
        // The label mask leaves out pixels of the box that belong to the background or to a
        // neighbouring patch.
        const double mean = cv::mean(standOut(bounds), labels(bounds) == i)[0];
        patches.push_back({box, mean * fill});
    }
}

} // namespace

std::vector<std::array<cv::Point2f, 4>> locateShadedSymbols(const cv::Mat &gray, int maxQuads)
{
    std::vector<std::array<cv::Point2f, 4>> quads;
    if (gray.empty() || gray.type() != CV_8UC1 || maxQuads <= 0 || gray.cols < 2 * kMinSide ||
        gray.rows < 2 * kMinSide)
        return quads;
    // The surface as a closing (opening for light marks) wider than the symbol's dark (light)
    // clusters but far narrower than the lighting's own shading, e.g. a ring light's band; the
    // difference, averaged over a few modules, is high over a symbol and near zero elsewhere.
    // A square element keeps the morphology separable and cheap on 8-bit pixels.
    const cv::Mat element =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kSurfaceSide, kSurfaceSide));
    cv::Mat closed, opened, darker, lighter;
    cv::morphologyEx(gray, closed, cv::MORPH_CLOSE, element);
    cv::morphologyEx(gray, opened, cv::MORPH_OPEN, element);
    cv::subtract(closed, gray, darker, cv::noArray(), CV_32F);
    cv::subtract(gray, opened, lighter, cv::noArray(), CV_32F);
    cv::GaussianBlur(darker, darker, cv::Size(), kMeanSigma);
    cv::GaussianBlur(lighter, lighter, cv::Size(), kMeanSigma);
    const double maxSide = 0.6 * std::min(gray.cols, gray.rows);
    std::vector<Patch> patches;
    // The references let the loop change the maps in place, as the elements of an initializer list
    // are const.
    for (cv::Mat &standOut : {std::ref(darker), std::ref(lighter)}) {
        // Centres the map on zero, as robustSpread needs. A spread of 0.8 then gives 2.4, raised
        // to the floor of 3, while a spread of 2 gives 6.
        standOut -= cv::mean(standOut)[0];
        const float threshold = std::max(kMinStandOut, kNoiseFactor * robustSpread(standOut));
        collectPatches(standOut, threshold, maxSide, patches);
    }
    std::sort(patches.begin(), patches.end(),
              [](const Patch &a, const Patch &b) { return a.score > b.score; });
    for (const Patch &patch : patches) {
        if (static_cast<int>(quads.size()) >= maxQuads)
            break;
        std::array<cv::Point2f, 4> quad;
        patch.box.points(quad.data());
        quads.push_back(quad);
    }
    return quads;
}
