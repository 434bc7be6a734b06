#include "vision/BrushedMarkSearch.h"

#include "vision/ReducedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

constexpr int kReduction = 2;
constexpr double kSmoothSigma = 0.8;  // reduced pixels: keeps edges of 2.5 px modules
// Reduced pixels: light changing more slowly than this (the flank of a ring light's reflection,
// the edge of a lit area) is taken out before the gradients, so it neither counts as a mark's
// energy nor joins a mark into one patch with the light's whole rim.
constexpr double kShadingSigma = 4.0;
constexpr double kEnergySigma = 4.0;  // spreads the edges over a module or two
constexpr double kMinCoherence = 0.2; // share of the gradient energy in one direction
constexpr double kOverMedian = 2.0;   // a patch stands this far above the lit surface's energy
constexpr int kMinLit = 48;           // grey level: the dark surround of an eyepiece is no surface
constexpr int kJoin = 9;              // reduced pixels between pieces of one patch
constexpr int kMinArea = 150;
constexpr int kMaxArea = 40000;
constexpr float kMinShorter = 14.0f; // reduced pixels: a scratch stays thinner
constexpr float kMaxAspect = 6.0f;
constexpr double kMinFill = 0.55;
constexpr float kSpill = 3.0f; // reduced pixels the energy blur reaches past each side
// Edges steeper than a step of 25 grey levels and many times the surface's typical gradient
// along the streaks come from a stamp, engraved text or a deep scratch, never from a faint mark:
// they are left out of the energy, so a hallmark beside the mark neither outshines it nor joins
// it into one patch. (A 3x3 Sobel answers a step with four times its height.)
constexpr float kStrongStep = 4.0f * 25.0f;
constexpr float kStrongOverSurface = 25.0f;
constexpr int kStrongReach = 5; // reduced pixels around such an edge that are left out too

struct Patch
{
    cv::RotatedRect box;
    std::vector<cv::Point2f> outline; // four corners when the patch's hull is a quadrilateral
    double energy = 0.0;
};

// The patch's hull reduced to its four main corners: a symbol seen at a slant is a trapezoid,
// which no rectangle frames within a module at both ends. None when the hull is no
// quadrilateral.
std::vector<cv::Point2f> quadrilateralOutline(const std::vector<cv::Point> &points)
{
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull);
    const double perimeter = cv::arcLength(hull, true);
    for (double share = 0.02; share <= 0.1; share += 0.01) {
        std::vector<cv::Point> corners;
        cv::approxPolyDP(hull, corners, share * perimeter, true);
        if (corners.size() == 4)
            return {corners.begin(), corners.end()};
        if (corners.size() < 4)
            break;
    }
    return {};
}

// The typical value of `values` over the lit surface, from every fourth row and column.
bool surfaceLevel(const cv::Mat &energy, const cv::Mat &reduced, float &level)
{
    std::vector<float> sample;
    for (int y = 0; y < energy.rows; y += 4)
        for (int x = 0; x < energy.cols; x += 4)
            if (reduced.at<uchar>(y, x) >= kMinLit)
                sample.push_back(energy.at<float>(y, x));
    if (sample.empty())
        return false;
    auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    level = *middle;
    return level > 0.0f;
}

// Zeroes `gradients` on and around edges far steeper than the surface's own in `magnitude`
// (see kStrongStep).
void leaveOutStrongEdges(const cv::Mat &magnitude, const cv::Mat &reduced,
                         std::initializer_list<cv::Mat *> gradients, int reach = kStrongReach)
{
    float typical = 0.0f;
    if (!surfaceLevel(magnitude, reduced, typical))
        return;
    cv::Mat strong = magnitude > std::max(kStrongStep, kStrongOverSurface * typical);
    if (cv::countNonZero(strong) == 0)
        return;
    cv::dilate(
        strong, strong,
        cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1)));
    for (cv::Mat *gradient : gradients)
        gradient->setTo(0.0f, strong);
}

std::vector<Patch> compactPatches(const cv::Mat &energy, const cv::Mat &strong)
{
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(strong, labels, stats, centroids, 8, CV_32S);
    std::vector<Patch> patches;
    for (int i = 1; i < count; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < kMinArea || area > kMaxArea)
            continue;
        const cv::Rect bounds(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                              stats.at<int>(i, cv::CC_STAT_WIDTH),
                              stats.at<int>(i, cv::CC_STAT_HEIGHT));
        const cv::Mat mine = labels(bounds) == i;
        std::vector<cv::Point> points;
        cv::findNonZero(mine, points);
        for (cv::Point &point : points)
            point += bounds.tl();
        const cv::RotatedRect box = cv::minAreaRect(points);
        const float longer = std::max(box.size.width, box.size.height);
        const float shorter = std::min(box.size.width, box.size.height);
        // Scratches, the rim of an eyepiece and the flanks of reflections are thin or hollow.
        if (shorter < kMinShorter || longer > kMaxAspect * shorter ||
            area < kMinFill * longer * shorter)
            continue;
        patches.push_back(
            {box, quadrilateralOutline(points), cv::mean(energy(bounds), mine)[0] * area});
    }
    std::sort(patches.begin(), patches.end(),
              [](const Patch &a, const Patch &b) { return a.energy > b.energy; });
    return patches;
}

// The patch's box, and its outline when it has one; both drawn in by the spill.
std::vector<std::array<cv::Point2f, 4>> patchQuads(const Patch &patch)
{
    std::vector<std::array<cv::Point2f, 4>> quads{
        enlargedBox(patch.box, kSpill, static_cast<float>(kReduction))};
    if (patch.outline.size() == 4) {
        std::array<cv::Point2f, 4> corners;
        // Each corner moves in along its diagonal by the spill on both of its sides.
        cv::Point2f centre(0, 0);
        for (const cv::Point2f &corner : patch.outline)
            centre += corner * 0.25f;
        for (size_t j = 0; j < 4; ++j) {
            const cv::Point2f outward = patch.outline[j] - centre;
            const float reach = static_cast<float>(cv::norm(outward));
            const float step = std::min(kSpill * static_cast<float>(std::sqrt(2.0)), reach / 2);
            corners[j] = enlargedPoint(patch.outline[j] - outward * (step / std::max(reach, 1.0f)),
                                       static_cast<float>(kReduction));
        }
        quads.push_back(corners);
    }
    return quads;
}

} // namespace

bool streakDirection(const cv::Mat &gx, const cv::Mat &gy, cv::Point2f &along)
{
    const double xx = cv::sum(gx.mul(gx))[0];
    const double yy = cv::sum(gy.mul(gy))[0];
    const double xy = cv::sum(gx.mul(gy))[0];
    const double total = xx + yy;
    if (total <= 0.0)
        return false;
    const double coherence = std::sqrt((xx - yy) * (xx - yy) + 4.0 * xy * xy) / total;
    if (coherence < kMinCoherence)
        return false;
    const double gradientAngle = 0.5 * std::atan2(2.0 * xy, xx - yy);
    along = {static_cast<float>(-std::sin(gradientAngle)),
             static_cast<float>(std::cos(gradientAngle))};
    return true;
}

std::vector<std::array<cv::Point2f, 4>> brushedMarkProposals(const cv::Mat &gray, int maxPatches)
{
    std::vector<std::array<cv::Point2f, 4>> quads;
    const cv::Mat reduced = maxPatches > 0 ? reducedForSearch(gray, kReduction, 32) : cv::Mat();
    if (reduced.empty())
        return quads;
    cv::Mat smooth, gx, gy;
    reduced.convertTo(smooth, CV_32F);
    cv::GaussianBlur(smooth, smooth, cv::Size(5, 5), kSmoothSigma);
    cv::Sobel(smooth, gx, CV_32F, 1, 0, 3);
    cv::Sobel(smooth, gy, CV_32F, 0, 1, 3);
    cv::Mat steep;
    cv::magnitude(gx, gy, steep);
    cv::Mat shading;
    cv::GaussianBlur(smooth, shading, cv::Size(), kShadingSigma);
    smooth -= shading;
    cv::Sobel(smooth, gx, CV_32F, 1, 0, 3);
    cv::Sobel(smooth, gy, CV_32F, 0, 1, 3);
    // Taking the shading out spreads a stamp's steep edges by about two of its sigmas.
    leaveOutStrongEdges(steep, reduced, {&gx, &gy},
                        kStrongReach + static_cast<int>(2.0 * kShadingSigma));
    // Strong edges neither set the streak direction (an eyepiece's rim runs every way) nor
    // count as a mark's energy; nor does the noise of an eyepiece's dark surround.
    cv::Mat magnitude;
    cv::magnitude(gx, gy, magnitude);
    leaveOutStrongEdges(magnitude, reduced, {&gx, &gy});
    const cv::Mat unlit = reduced < kMinLit;
    gx.setTo(0.0f, unlit);
    gy.setTo(0.0f, unlit);
    cv::Point2f along;
    if (!streakDirection(gx, gy, along))
        return quads;
    cv::Mat alongStreaks = gx * along.x + gy * along.y;
    leaveOutStrongEdges(cv::abs(alongStreaks), reduced, {&alongStreaks});
    cv::Mat energy;
    cv::GaussianBlur(alongStreaks.mul(alongStreaks), energy, cv::Size(), kEnergySigma);
    cv::sqrt(energy, energy);
    float level = 0.0f;
    if (!surfaceLevel(energy, reduced, level))
        return quads;
    cv::Mat strong = energy >= kOverMedian * level;
    cv::morphologyEx(strong, strong, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(kJoin, kJoin)));
    const std::vector<Patch> patches = compactPatches(energy, strong);
    for (size_t i = 0; i < patches.size() && static_cast<int>(i) < maxPatches; ++i)
        for (const auto &quad : patchQuads(patches[i]))
            quads.push_back(quad);
    return quads;
}
