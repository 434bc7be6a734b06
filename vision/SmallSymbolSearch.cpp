#include "vision/SmallSymbolSearch.h"

#include "decoder/CorrectionMargin.h"
#include "vision/LongSymbolSearch.h"
#include "vision/ReducedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace {

// The search runs on the image halved: modules of 3 px and more still show both edge
// directions there.
constexpr int kReduce = 2;
constexpr int kWindow = 5; // structure window, reduced pixels (about two small modules)
constexpr float kMinStrength = 30.0f;
// Candidates stand out this far above the 90th percentile of the image, which stays on the
// background as long as symbols cover less than a tenth of it.
constexpr float kBackgroundFactor = 3.0f;
// Sides of a candidate, reduced pixels: a 14x14 of 3 px modules up to a 16x16 of 12 px.
constexpr int kMinSide = 8;
constexpr int kMaxSide = 110;
constexpr int kMaxAspect = 5;
constexpr std::array<float, 3> kOutlineScales{1.0f, 0.95f, 1.05f};
// A candidate's outline lies where its strength falls to this share of its upper quartile;
// the gradient kernel and the structure window carry that level this far (reduced pixels)
// past the symbol's edge.
constexpr float kOutlineLevel = 0.4f;
constexpr float kSpread = 3.0f;
// An outline this much longer than wide is no whole square symbol: it may be the part of an 8x32
// on one side of a glare band. The places along it are read first, far quicker than the fits.
constexpr double kMinPieceAspect = 1.5;
constexpr int kMaxPiecePlaces = 3;
constexpr int kMaxPieceSide = 720;

// Square root of the smaller eigenvalue of the gradient structure tensor averaged over the
// window, saturated to 8 bits.
void twoDirectionStrength(const cv::Mat &reduced, cv::Mat &strength)
{
    cv::Mat smaller;
    cv::cornerMinEigenVal(reduced, smaller, kWindow, 3);
    // OpenCV scales the 3x3 Sobel of 8-bit input by 1 / (4 * kWindow * 255) and sums the
    // window instead of averaging it; undone so the strength reads in grey levels per pixel.
    constexpr double kUnscale = 4.0 * kWindow * 255.0 / kWindow;
    cv::max(smaller, 0.0, smaller);
    cv::sqrt(smaller, smaller);
    smaller.convertTo(strength, CV_8U, kUnscale);
}

// The grey level below which `permille` of the image lies.
int level(const cv::Mat &image, int permille)
{
    int histogram[256] = {};
    for (int y = 0; y < image.rows; y += 2) {
        const uchar *row = image.ptr<uchar>(y);
        for (int x = 0; x < image.cols; x += 2)
            ++histogram[row[x]];
    }
    int total = 0;
    for (const int n : histogram)
        total += n;
    int count = 0;
    for (int v = 0; v < 256; ++v)
        if ((count += histogram[v]) * 1000LL >= static_cast<long long>(total) * permille)
            return v;
    return 255;
}

struct Blob
{
    double weight = 0;
    int label = 0;
};

// The candidate's outline where its strength falls to a fixed share of its own level, which
// does not move with the threshold that found it (one frame's texture sets that).
cv::RotatedRect outline(const cv::Mat &strength, const cv::Mat &labels, int label,
                        const cv::Rect &bounds, const std::vector<cv::Point> &points)
{
    std::vector<uchar> values;
    values.reserve(points.size());
    for (const cv::Point &p : points)
        values.push_back(strength.at<uchar>(p));
    const size_t at = values.size() * 3 / 4;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    const int edge = static_cast<int>(kOutlineLevel * values[at]);

    const int reach = static_cast<int>(2 * kSpread);
    const cv::Rect area = cv::Rect(bounds.x - reach, bounds.y - reach, bounds.width + 2 * reach,
                                   bounds.height + 2 * reach) &
                          cv::Rect(0, 0, strength.cols, strength.rows);
    cv::Mat mask = strength(area) > edge;
    cv::Mat parts;
    const int count = cv::connectedComponents(mask, parts, 8, CV_32S);
    std::vector<char> touches(static_cast<size_t>(count), 0);
    for (int y = 0; y < area.height; ++y) {
        const int *own = labels.ptr<int>(area.y + y) + area.x;
        const int *part = parts.ptr<int>(y);
        for (int x = 0; x < area.width; ++x)
            if (own[x] == label && part[x] > 0)
                touches[part[x]] = 1;
    }
    std::vector<cv::Point> kept;
    for (int y = 0; y < area.height; ++y) {
        const int *part = parts.ptr<int>(y);
        for (int x = 0; x < area.width; ++x)
            if (part[x] > 0 && touches[part[x]])
                kept.emplace_back(area.x + x, area.y + y);
    }
    return cv::minAreaRect(kept.empty() ? points : kept);
}

} // namespace

std::vector<SymbolQuad> smallSymbolQuads(const cv::Mat &gray, int maxCount)
{
    if (gray.empty() || gray.type() != CV_8UC1 || maxCount < 1 || gray.cols < 64 || gray.rows < 64)
        return {};
    const cv::Mat reduced = reducedByArea(gray, kReduce);
    cv::Mat strength;
    twoDirectionStrength(reduced, strength);

    const int threshold = static_cast<int>(
        std::max(kMinStrength, kBackgroundFactor * static_cast<float>(level(strength, 900))));
    cv::Mat mask = strength > threshold;
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));

    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<Blob> blobs;
    std::vector<std::vector<cv::Point>> points(static_cast<size_t>(count));
    std::vector<double> weights(static_cast<size_t>(count), 0.0);
    std::vector<char> wanted(static_cast<size_t>(count), 0);
    for (int i = 1; i < count; ++i) {
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        const int longSide = std::max(w, h);
        const int shortSide = std::min(w, h);
        wanted[i] = longSide <= kMaxSide && longSide >= kMinSide && shortSide >= kMinSide / 2 &&
                    longSide <= kMaxAspect * std::max(shortSide, 1) * 2;
    }
    for (int y = 0; y < labels.rows; ++y) {
        const int *l = labels.ptr<int>(y);
        const uchar *s = strength.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (l[x] > 0 && wanted[l[x]]) {
                points[l[x]].emplace_back(x, y);
                weights[l[x]] += s[x];
            }
    }
    for (int i = 1; i < count; ++i) {
        if (!wanted[i] || points[i].size() < 16)
            continue;
        const cv::RotatedRect box = cv::minAreaRect(points[i]);
        const double boxArea = std::max(1.0, double(box.size.width) * box.size.height);
        const double shortSide = std::min(box.size.width, box.size.height);
        const double longSide = std::max(box.size.width, box.size.height);
        if (double(points[i].size()) < 0.5 * boxArea || shortSide < kMinSide / 2.0 ||
            longSide > kMaxAspect * shortSide)
            continue;
        Blob blob;
        blob.weight = weights[i];
        blob.label = i;
        blobs.push_back(blob);
    }
    std::sort(blobs.begin(), blobs.end(),
              [](const Blob &a, const Blob &b) { return a.weight > b.weight; });
    std::vector<SymbolQuad> quads;
    for (const Blob &blob : blobs) {
        if (static_cast<int>(quads.size()) >= maxCount)
            break;
        const cv::Rect bounds(stats.at<int>(blob.label, cv::CC_STAT_LEFT),
                              stats.at<int>(blob.label, cv::CC_STAT_TOP),
                              stats.at<int>(blob.label, cv::CC_STAT_WIDTH),
                              stats.at<int>(blob.label, cv::CC_STAT_HEIGHT));
        const cv::RotatedRect box =
            outline(strength, labels, blob.label, bounds, points[blob.label]);
        cv::RotatedRect full = box;
        full.center = enlargedPoint(box.center, float(kReduce));
        full.size = cv::Size2f((box.size.width + 1 - 2 * kSpread) * kReduce,
                               (box.size.height + 1 - 2 * kSpread) * kReduce);
        if (full.size.width < 8 || full.size.height < 8)
            continue;
        SymbolQuad quad;
        full.points(quad.data());
        quads.push_back(quad);
    }
    return quads;
}

namespace {

bool elongated(const SymbolQuad &quad)
{
    const double first = cv::norm(quad[1] - quad[0]);
    const double second = cv::norm(quad[2] - quad[1]);
    return std::max(first, second) >= kMinPieceAspect * std::max(std::min(first, second), 1.0);
}

bool withinMargin(const FittedGridRead &read)
{
    return read.decode.ok && withinCorrectionMargin(read.decode);
}

} // namespace

FittedGridRead readSmallSymbols(const cv::Mat &gray, int maxCount,
                                const std::function<bool()> &stop)
{
    FittedGridRead best;
    bool first = true;
    // The strongest candidate's first fit always runs: it is where a small symbol reads.
    const auto mayFit = [&first, &stop] {
        const bool allowed = first || !stop || !stop();
        first = false;
        return allowed;
    };
    // A piece's read beyond the correction margin is held while the fits may read within it.
    std::optional<FittedGridRead> held;
    const std::vector<SymbolQuad> quads = smallSymbolQuads(gray, maxCount);
    for (size_t i = 0; i < quads.size(); ++i) {
        const SymbolQuad &quad = quads[i];
        if (elongated(quad)) {
            if (!mayFit())
                break;
            FittedGridRead whole =
                readLongSymbolAroundPiece(gray, quad.data(), kMaxPiecePlaces, kMaxPieceSide);
            if (withinMargin(whole))
                return whole;
            if (whole.decode.ok && !held)
                held = std::move(whole);
        }
        const cv::Point2f centre = (quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f;
        // The outline can be a module off on a small symbol, and the grid fit then settles a
        // module off too: the strongest candidate is also read from a slightly smaller and a
        // slightly larger outline.
        const size_t looks = i == 0 ? kOutlineScales.size() : 1;
        for (size_t k = 0; k < looks; ++k) {
            SymbolQuad scaled;
            for (int j = 0; j < 4; ++j)
                scaled[j] = centre + (quad[j] - centre) * kOutlineScales[k];
            if (!mayFit())
                return held ? *held : best;
            FittedGridRead read = readFittedGrid(gray, scaled.data());
            if (read.decode.ok && (withinMargin(read) || !held))
                return read;
            if (read.patternMatch > best.patternMatch)
                best = read;
        }
    }
    return held ? *held : best;
}
