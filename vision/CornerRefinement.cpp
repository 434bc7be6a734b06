/*
 * Sharpens a rough symbol quad to the corners of the dark pixels themselves. refineCorners cuts a
 * region around the quad, binarizes it, collects the symbol's blobs and takes their convex hull.
 * It then tries each corner of the hull's smallest rectangle as the corner of the finder L, scores
 * each resulting quad against the expected solid and alternating edges, and keeps the best. All
 * steps work in the region's coordinates, and the offset is added back only at the end. The
 * caller's quad is both the hint and the output, and it stays untouched when the result is false.
 */
#include "vision/CornerRefinement.h"

#include "vision/SymbolImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace {

using Quad = std::array<cv::Point2f, 4>;

// Positive when b lies clockwise from a on screen, because y grows downwards; the corner ordering
// in refineCorners relies on this sign.
float cross(cv::Point2f a, cv::Point2f b)
{
    return a.x * b.y - a.y * b.x;
}

float norm(cv::Point2f p)
{
    return std::hypot(p.x, p.y);
}

// The part of the image to binarize: the quad's bounds widened by 0.6 of the longer extent, which
// counts as at least 64. A quad 100 wide and 40 high starting at x = 300 gives columns 240 to 460.
// Small images and non-convex quads use the whole image.
cv::Rect workingRegion(const cv::Mat &gray, const cv::Point2f quad[4])
{
    const cv::Rect whole(0, 0, gray.cols, gray.rows);
    if ((gray.cols <= 256 && gray.rows <= 256) || !isConvexQuad(quad))
        return whole;
    float minX = quad[0].x;
    float maxX = quad[0].x;
    float minY = quad[0].y;
    float maxY = quad[0].y;
    for (int i = 1; i < 4; ++i) {
        minX = std::min(minX, quad[i].x);
        maxX = std::max(maxX, quad[i].x);
        minY = std::min(minY, quad[i].y);
        maxY = std::max(maxY, quad[i].y);
    }
    const float extent = std::max({maxX - minX, maxY - minY, 64.0f});
    const float margin = 0.6f * extent;
    // The clamps keep the region inside the image and at least one pixel wide even when the quad
    // lies outside; such a sliver then falls back to the whole image.
    const int x0 = std::clamp(static_cast<int>(std::floor(minX - margin)), 0, gray.cols - 1);
    const int y0 = std::clamp(static_cast<int>(std::floor(minY - margin)), 0, gray.rows - 1);
    const int x1 =
        std::min(std::max(static_cast<int>(std::ceil(maxX + margin)), x0 + 1), gray.cols);
    const int y1 =
        std::min(std::max(static_cast<int>(std::ceil(maxY + margin)), y0 + 1), gray.rows);
    if (x1 - x0 < 32 || y1 - y0 < 32)
        return whole;
    return {x0, y0, x1 - x0, y1 - y0};
}

// Pixels of the blob most likely to be the symbol, joined with its neighbours.
std::vector<cv::Point> symbolPixels(const cv::Mat &binary, cv::Point2f centre)
{
    const int cols = binary.cols;
    const int rows = binary.rows;
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    const double diag =
        std::max(std::hypot(static_cast<double>(cols), static_cast<double>(rows)), 1.0);
    const int maxArea = static_cast<int>(cols * 0.65 * rows);
    // True when the blob's bounds reach the border of the region, as cut-off background often
    // does.
    auto touches = [&](int label) {
        const int left = stats.at<int>(label, cv::CC_STAT_LEFT);
        const int top = stats.at<int>(label, cv::CC_STAT_TOP);
        const int width = stats.at<int>(label, cv::CC_STAT_WIDTH);
        const int height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
        return !(left > 0 && top > 0 && left + width < cols && top + height < rows);
    };
    int chosen = 0;
    double bestWeight = -1.0;
    for (int label = 1; label < n; ++label) {
        const int area = stats.at<int>(label, cv::CC_STAT_AREA);
        if (area < 8 || area > maxArea)
            continue;
        const double dx = centroids.at<double>(label, 0) - centre.x;
        const double dy = centroids.at<double>(label, 1) - centre.y;
        // Area is discounted by distance from the expected centre: 1000 pixels a quarter of the
        // diagonal away weigh 500, and only 50 if the blob also touches the border.
        double weight = area / (std::hypot(dx, dy) / diag * 4.0 + 1.0);
        if (touches(label))
            weight *= 0.1;
        if (weight > bestWeight) {
            bestWeight = weight;
            chosen = label;
        }
    }

    std::vector<cv::Point> pixels;
    if (chosen > 0 && stats.at<int>(chosen, cv::CC_STAT_AREA) >= 8) {
        std::vector<cv::Point> own;
        for (int y = 0; y < rows; ++y) {
            const int *l = labels.ptr<int>(y);
            for (int x = 0; x < cols; ++x) {
                if (l[x] == chosen)
                    own.emplace_back(x, y);
            }
        }
        // The modules of a symbol often fall into separate blobs, so the chosen blob's rectangle
        // is used to collect the others. A half side of 0.625 instead of 0.5 enlarges it by a
        // quarter, and the floor of 16 keeps each half side at 10 pixels or more.
        const cv::RotatedRect box = cv::minAreaRect(own);
        const double a = box.angle * 0.017453292;
        const double halfW = 0.625 * std::max(16.0, static_cast<double>(box.size.width));
        const double halfH = 0.625 * std::max(16.0, static_cast<double>(box.size.height));
        const bool chosenTouches = touches(chosen);
        std::vector<char> member(n, 0);
        member[chosen] = 1;
        for (int label = 1; label < n; ++label) {
            // Blobs at the border join only when the chosen one touches it as well; otherwise
            // background would stretch the hull.
            if (label == chosen || (touches(label) && !chosenTouches))
                continue;
            const double dx = centroids.at<double>(label, 0) - box.center.x;
            const double dy = centroids.at<double>(label, 1) - box.center.y;
            // The offset is turned into the rectangle's own axes, and only the blob's centroid has
            // to lie inside. Label 0, the background, never becomes a member.
            if (std::fabs(dy * std::sin(a) + dx * std::cos(a)) <= halfW &&
                std::fabs(dy * std::cos(a) - dx * std::sin(a)) <= halfH)
                member[label] = 1;
        }
        for (int y = 0; y < rows; ++y) {
            const int *l = labels.ptr<int>(y);
            for (int x = 0; x < cols; ++x) {
                if (member[l[x]])
                    pixels.emplace_back(x, y);
            }
        }
    }
    // With no blob of a usable size, all the dark pixels stand in for the symbol.
    if (pixels.empty())
        cv::findNonZero(binary, pixels);
    return pixels;
}

// One reading of the hull as a symbol: corners in region coordinates, ordered as patternScore
// expects, and their score.
struct Candidate
{
    Quad quad;
    float total = 0;
};

// Samples the binary image, where dark ink is non-zero. Points outside take the nearest border
// pixel, so a quad may reach past the region.
bool dark(const cv::Mat &binary, cv::Point2f p)
{
    const int x = std::clamp(static_cast<int>(std::floor(p.x)), 0, binary.cols - 1);
    const int y = std::clamp(static_cast<int>(std::floor(p.y)), 0, binary.rows - 1);
    return binary.at<uchar>(y, x) != 0;
}

// How much the quad's edges look like the finder L (Q3-Q0, Q3-Q2) and timing (Q0-Q1, Q1-Q2).
float patternScore(const cv::Mat &binary, const Quad &q, float fA, float fB)
{
    // Position inside the quad: alpha runs from Q0 towards Q1, beta from Q0 towards Q3, so (0, 1)
    // is Q3 and (1, 1) is Q2.
    auto at = [&](float alpha, float beta) {
        return (1.0f - beta) * ((1.0f - alpha) * q[0] + alpha * q[1]) +
               beta * ((1.0f - alpha) * q[3] + alpha * q[2]);
    };
    int darkCount[4] = {0, 0, 0, 0};
    int changes[4] = {0, 0, 0, 0};
    for (int line = 0; line < 4; ++line) {
        bool previous = false;
        for (int m = 0; m < 28; ++m) {
            const float t = 0.08f + 0.84f * static_cast<float>(m) / 27.0f;
            cv::Point2f p;
            switch (line) {
            case 0:
                p = at(fA, t);
                break;
            case 1:
                p = at(t, 1.0f - fB);
                break;
            case 2:
                p = at(t, fB);
                break;
            default:
                p = at(1.0f - fA, t);
                break;
            }
            const bool d = dark(binary, p);
            darkCount[line] += d ? 1 : 0;
            if (m > 0 && d != previous)
                ++changes[line];
            previous = d;
        }
    }
    const float solid = static_cast<float>(darkCount[0] + darkCount[1]) / 28.0f;
    const float timing = static_cast<float>(darkCount[2] + darkCount[3]) / 28.0f;
    const float transitions =
        0.04f * static_cast<float>(changes[2] + changes[3] - changes[0] - changes[1]);
    // Three corners should be dark and the one opposite the finder's corner light. With a solid
    // finder, half-dark timing edges of ten changes each and four right corners, the score is 2 -
    // 1 + 0.8 + 1.4 = 3.2.
    int cornerHits = 0;
    cornerHits += dark(binary, at(fA, 1.0f - fB)) ? 1 : 0;
    cornerHits += dark(binary, at(fA, fB)) ? 1 : 0;
    cornerHits += dark(binary, at(1.0f - fA, 1.0f - fB)) ? 1 : 0;
    cornerHits += dark(binary, at(1.0f - fA, fB)) ? 0 : 1;
    return solid - timing + transitions + 0.35f * static_cast<float>(cornerHits);
}

// Far corner D from the hull points along the two timing edges, else the parallelogram corner.
cv::Point2f farCorner(const std::vector<cv::Point2f> &hull, cv::Point2f a, cv::Point2f b,
                      cv::Point2f c, cv::Point2f uA, cv::Point2f uB, float lenA, float lenB)
{
    const cv::Point2f fallback = a + (b - c);
    int f1 = -1;
    int f2 = -1;
    float best1 = 0;
    float best2 = 0;
    // For each timing edge, takes the farthest hull point within 2.5 pixels of the line that
    // starts at one arm's end and runs parallel to the other arm. It must lie beyond a quarter of
    // that arm's length, so points next to the start do not set a direction.
    for (int i = 0; i < static_cast<int>(hull.size()); ++i) {
        const cv::Point2f fromA = hull[i] - a;
        const float along1 = uB.dot(fromA);
        if (along1 > 0.25f * lenB && std::fabs(uA.dot(fromA)) <= 2.5f &&
            (f1 < 0 || along1 > best1)) {
            f1 = i;
            best1 = along1;
        }
        const cv::Point2f fromB = hull[i] - b;
        const float along2 = uA.dot(fromB);
        if (along2 > 0.25f * lenA && std::fabs(uB.dot(fromB)) <= 2.5f &&
            (f2 < 0 || along2 > best2)) {
            f2 = i;
            best2 = along2;
        }
    }
    if (f1 < 0 || f2 < 0)
        return fallback;
    const cv::Point2f d1 = hull[f1] - a;
    const cv::Point2f d2 = hull[f2] - b;
    const float det = cross(d1, d2);
    if (std::fabs(det) < 1e-5f)
        return fallback;
    // Solves a + t * d1 = b + s * d2 for t. Nearly parallel lines were turned away above, since
    // det would be close to zero.
    const float t = cross(b - a, d2) / det;
    const cv::Point2f d = a + t * d1;
    if (!std::isfinite(d.x) || !std::isfinite(d.y))
        return fallback;
    return d;
}

// Reads the hull as a symbol whose finder corner is near box[(l + 3) % 4], or gives nothing when
// the shape is too small or not convex. The box runs clockwise from the top left, so l = 0 is the
// upright case, with the finder on the left and at the bottom.
std::optional<Candidate> candidateFor(const cv::Mat &binary, const std::vector<cv::Point2f> &hull,
                                      const cv::Point2f box[4], cv::Point2f centre, int l,
                                      double minArea)
{
    const cv::Point2f pivot = box[(l + 3) % 4];
    const cv::Point2f e1 = box[l] - pivot;
    const cv::Point2f e2 = box[(l + 2) % 4] - pivot;
    const float n1 = norm(e1);
    const float n2 = norm(e2);
    if (n1 < 6.0f || n2 < 6.0f)
        return std::nullopt;

    int ia = 0;
    int ib = 0;
    int ic = 0;
    float bestA = -1e30f;
    float bestB = -1e30f;
    float bestC = -1e30f;
    for (int i = 0; i < static_cast<int>(hull.size()); ++i) {
        const cv::Point2f d = hull[i] - centre;
        // Coordinates are fractions of the box sides, so both axes count alike on a long symbol.
        // At the box corners they are 0.5 or -0.5, and each of the three sums peaks at 1 in its
        // own corner. The hull point with the highest sum becomes that corner.
        const float a = d.dot(e1 * (1.0f / n1)) / n1;
        const float b = d.dot(e2 * (1.0f / n2)) / n2;
        if (a - b > bestA) {
            bestA = a - b;
            ia = i;
        }
        if (b - a > bestB) {
            bestB = b - a;
            ib = i;
        }
        if (-a - b > bestC) {
            bestC = -a - b;
            ic = i;
        }
    }
    const cv::Point2f pA = hull[ia];
    const cv::Point2f pB = hull[ib];
    const cv::Point2f pC = hull[ic];
    const float lenA = norm(pA - pC);
    const float lenB = norm(pB - pC);
    if (lenA < 6.0f || lenB < 6.0f)
        return std::nullopt;
    const cv::Point2f uA = (pA - pC) * (1.0f / lenA);
    const cv::Point2f uB = (pB - pC) * (1.0f / lenB);
    const cv::Point2f pD = farCorner(hull, pA, pB, pC, uA, uB, lenA, lenB);

    // Hull points are pixel indices; the first half moves to the pixel's centre, the others push
    // each side out to the pixel's edge. An upright symbol on columns 20 to 119 and rows 10 to 49
    // gets sides at 20, 120, 10 and 50.
    const cv::Point2f half(0.5f, 0.5f);
    const Quad q = {pA + half + uA * 0.5f - uB * 0.5f, pD + half + uA * 0.5f + uB * 0.5f,
                    pB + half - uA * 0.5f + uB * 0.5f, pC + half - uA * 0.5f - uB * 0.5f};
    if (!isConvexQuad(q.data()))
        return std::nullopt;
    const std::vector<cv::Point2f> contour(q.begin(), q.end());
    if (std::fabs(cv::contourArea(contour)) < minArea)
        return std::nullopt;

    // Sampling lines run half a module inside the outline: 1/64 and 1/16 suit 32 by 8 modules,
    // while 1/30 is half of one fifteenth of a side.
    const bool longAlongB = lenB > 1.8f * lenA;
    const float fA = longAlongB ? 0.015625f : 1.0f / 30.0f;
    const float fB = longAlongB ? 0.0625f : 1.0f / 30.0f;
    float total = patternScore(binary, q, fA, fB);
    // A long symbol must have its long finder arm between Q3 and Q2. The penalty takes a score of
    // 3.2 down to 0.2, below what refineCorners accepts.
    if (lenA > 1.5f * lenB)
        total -= 3.0f;
    // A small bonus that lets the upright reading win near ties.
    if (l == 0)
        total += 0.05f;
    return Candidate{q, total};
}

} // namespace

bool refineCorners(const cv::Mat &gray, cv::Point2f quad[4])
{
    if (gray.empty() || gray.cols < 14 || gray.rows < 8)
        return false;

    const cv::Rect region = workingRegion(gray, quad);
    const cv::Mat crop = gray(region);
    Quad shifted;
    for (int i = 0; i < 4; ++i)
        shifted[i] =
            quad[i] - cv::Point2f(static_cast<float>(region.x), static_cast<float>(region.y));

    double minValue = 0.0;
    double maxValue = 0.0;
    cv::minMaxLoc(crop, &minValue, &maxValue);
    // Below 25 grey levels of contrast the Otsu threshold would only split noise.
    if (maxValue - minValue < 25.0)
        return false;

    cv::Mat binary;
    cv::threshold(normalizeIllumination(crop), binary, 0, 255,
                  cv::THRESH_BINARY_INV | cv::THRESH_OTSU);

    cv::Point2f expected(static_cast<float>(crop.cols) * 0.5f,
                         static_cast<float>(crop.rows) * 0.5f);
    // A usable quad says where the symbol should be; otherwise the middle of the region does.
    if (isConvexQuad(shifted.data()))
        expected = (shifted[0] + shifted[1] + shifted[2] + shifted[3]) * 0.25f;

    const std::vector<cv::Point> pixels = symbolPixels(binary, expected);
    if (pixels.size() < 16)
        return false;
    std::vector<cv::Point2f> hull;
    {
        std::vector<cv::Point2f> points(pixels.begin(), pixels.end());
        cv::convexHull(points, hull, true, true);
    }
    if (hull.size() < 4)
        return false;

    const cv::RotatedRect rect = cv::minAreaRect(hull);
    cv::Point2f p[4];
    rect.points(p);
    // Forces the corners clockwise on screen, since candidateFor finds the two arms by index.
    if (cross(p[1] - p[0], p[2] - p[1]) < 0)
        std::swap(p[1], p[3]);
    int first = 0;
    // The corner with the smallest x + y, the top left one, becomes box[0], which gives l its
    // fixed meaning.
    for (int i = 1; i < 4; ++i) {
        if (p[i].x + p[i].y < p[first].x + p[first].y)
            first = i;
    }
    cv::Point2f box[4];
    for (int i = 0; i < 4; ++i)
        box[i] = p[(first + i) % 4];

    // The least area follows the full image, not the region: 1000 by 1000 pixels ask for 5000, and
    // images of up to 51200 pixels use the floor of 256.
    const double minArea = std::max(0.005 * gray.cols * gray.rows, 256.0);
    std::optional<Candidate> best;
    for (int l = 0; l < 4; ++l) {
        const auto candidate = candidateFor(binary, hull, box, rect.center, l, minArea);
        if (candidate && (!best || candidate->total > best->total))
            best = candidate;
    }
    if (!best || best->total < 0.35f)
        return false;
    const cv::Point2f offset(static_cast<float>(region.x), static_cast<float>(region.y));
    for (int i = 0; i < 4; ++i)
        quad[i] = best->quad[i] + offset;
    return true;
}
