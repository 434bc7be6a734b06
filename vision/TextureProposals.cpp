#include "vision/TextureProposals.h"

#include "vision/ReducedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kReduction = 2;
constexpr double kFineSigma = 0.8;   // keeps edges of modules down to about 2.5 px (reduced)
constexpr double kCoarseSigma = 3.0; // removes shading and the body of a reflection
constexpr double kEnergySigma = 4.0;
constexpr double kEnergyScale = 4.0; // spreads the edges over a module or two
constexpr double kOverMedian = 4.0;  // a patch stands this far above the frame's typical energy
constexpr double kMinEnergy = 4.0;   // grey levels: the curved flank of a reflection stays below
constexpr double kOfPeak = 0.35;     // ... and this near the frame's strongest
constexpr double kEdgeOfPatch = 0.5; // the patch's outline, as a share of its own strong energy
constexpr float kSpill = 3.0f;       // reduced pixels the patch's outline overstates each side
constexpr float kMaxAspect = 6.0f;   // 8x32 is 4:1; longer streaks are edges of reflections
constexpr int kJoin = 15;            // reduced pixels between pieces of one patch
constexpr int kMinArea = 300;
constexpr double kMinPiece = 40.0;
constexpr float kMinWidth = 8.0f; // reduced pixels, about two modules of the smallest symbols //
                                  // reduced pixels: a 14x14 of 2.5 px modules and up
constexpr int kMaxArea = 60000;

struct Patch
{
    cv::Rect box;
    int label = 0;
    double energy = 0.0;
};

cv::Mat joiner()
{
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(kJoin, kJoin));
}

// The outline of one patch: its energy cut at half its own strong level, all but specks.
bool outline(const cv::Mat &energy, const cv::Mat &labels, const Patch &patch,
             std::array<cv::Point2f, 4> &quad)
{
    const cv::Mat mine = labels(patch.box) == patch.label;
    std::vector<float> inside;
    for (int y = 0; y < mine.rows; ++y)
        for (int x = 0; x < mine.cols; ++x)
            if (mine.at<uchar>(y, x))
                inside.push_back(energy(patch.box).at<float>(y, x));
    if (inside.empty())
        return false;
    std::nth_element(inside.begin(), inside.begin() + static_cast<long>(inside.size() * 9 / 10),
                     inside.end());
    const float level = kEdgeOfPatch * inside[inside.size() * 9 / 10];
    cv::Mat core = (energy(patch.box) >= level) & mine;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(core, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Point> points;
    double area = 0.0;
    for (const auto &contour : contours) {
        const double pieceArea = cv::contourArea(contour);
        const cv::Size2f pieceSize = cv::minAreaRect(contour).size;
        if (pieceArea < kMinPiece || std::min(pieceSize.width, pieceSize.height) < kMinWidth)
            continue; // a speck, or a scratch or the rim of a reflection
        area += pieceArea;
        points.insert(points.end(), contour.begin(), contour.end());
    }
    if (area < kMinArea / 2)
        return false;
    const cv::RotatedRect box = cv::minAreaRect(points);
    const float longer = std::max(box.size.width, box.size.height);
    const float shorter = std::min(box.size.width, box.size.height);
    if (shorter < 4.0f || longer > kMaxAspect * shorter)
        return false;
    // The band-pass and the energy blur reach past the symbol's edge by about kSpill.
    quad = enlargedBox(box, kSpill, float(kReduction), cv::Point2f(patch.box.tl()));
    return true;
}

} // namespace

std::vector<std::array<cv::Point2f, 4>> textureProposals(const cv::Mat &gray, int maxQuads)
{
    std::vector<std::array<cv::Point2f, 4>> quads;
    const cv::Mat reduced = maxQuads > 0 ? reducedForSearch(gray, kReduction, 32) : cv::Mat();
    if (reduced.empty())
        return quads;
    // Kernels of three sigmas each way (the tails change nothing here), on 8-bit images in
    // fixed point; the band-passed values are kept four times over for their fractions.
    const auto kernel = [](double sigma) {
        const int half = static_cast<int>(std::ceil(3.0 * sigma));
        return cv::Size(2 * half + 1, 2 * half + 1);
    };
    cv::Mat fine, coarse, band;
    cv::GaussianBlur(reduced, fine, kernel(kFineSigma), kFineSigma);
    cv::GaussianBlur(reduced, coarse, kernel(kCoarseSigma), kCoarseSigma);
    cv::absdiff(fine, coarse, band);
    band.convertTo(band, CV_8U, kEnergyScale);
    cv::GaussianBlur(band, band, kernel(kEnergySigma), kEnergySigma);
    cv::Mat energy;
    band.convertTo(energy, CV_32F, 1.0 / kEnergyScale);

    // The typical energy from every fourth row and column is as good and far cheaper.
    std::vector<float> sample;
    sample.reserve(static_cast<size_t>((energy.rows / 4 + 1) * (energy.cols / 4 + 1)));
    for (int y = 0; y < energy.rows; y += 4)
        for (int x = 0; x < energy.cols; x += 4)
            sample.push_back(energy.at<float>(y, x));
    std::nth_element(sample.begin(), sample.begin() + static_cast<long>(sample.size() / 2),
                     sample.end());
    const float median = sample[sample.size() / 2];
    double peak = 0.0;
    cv::minMaxLoc(energy, nullptr, &peak);
    const double cut = std::max({kOverMedian * median, kOfPeak * peak, kMinEnergy});
    if (peak <= cut)
        return quads;
    cv::Mat strong = energy >= cut;
    // A band where mark and metal are alike splits a symbol's patch; join the pieces.
    cv::morphologyEx(strong, strong, cv::MORPH_CLOSE, joiner());

    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(strong, labels, stats, centroids, 8, CV_32S);
    std::vector<Patch> patches;
    for (int i = 1; i < count; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < kMinArea || area > kMaxArea)
            continue;
        Patch patch;
        patch.label = i;
        patch.box =
            cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        patch.energy = cv::mean(energy(patch.box), labels(patch.box) == i)[0] * area;
        patches.push_back(patch);
    }
    std::sort(patches.begin(), patches.end(),
              [](const Patch &a, const Patch &b) { return a.energy > b.energy; });
    for (const Patch &patch : patches) {
        if (static_cast<int>(quads.size()) >= maxQuads)
            break;
        std::array<cv::Point2f, 4> quad;
        if (outline(energy, labels, patch, quad))
            quads.push_back(quad);
    }
    return quads;
}
