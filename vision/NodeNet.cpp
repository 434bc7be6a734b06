/*
 * Fits a regular grid of rows by cols nodes to a scattered set of detected dots, then reads that
 * grid out as a matrix of 0 and 1 modules with a confidence for each. The fit goes from rough to
 * exact: a typical dot spacing, two step vectors, whole-number indices for the dots, the best rows
 * by cols window of those indices, and last a least-squares solve for origin and steps. A stage
 * that finds too little evidence ends the fit with an invalid net. Sampling takes the fitted net
 * and walks its nodes, trusting a nearby dot first, then the contrast of the patch pixels, and
 * falling back to an undecided 0.5. The net, the dots and the patch must share one pixel
 * coordinate system.
 */
#include "vision/NodeNet.h"

#include "decoder/Rounding.h"

#include <QMessageLogger>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Vec2
{
    double x = 0.0;
    double y = 0.0;
    double length() const { return std::hypot(x, y); }
};

// A dot given integer lattice indices.
struct Node
{
    int c = 0;
    int r = 0;
    // Weight from the dot's strength, at least 0.1, so every node counts for something when
    // windows are compared.
    double w = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// Spacing as two plain lengths without direction, so it cannot describe a turned lattice by
// itself.
struct PitchEstimate
{
    double col = 0.0;
    double row = 0.0;
};

// Divides the extent of the dots by the number of gaps, then checks this against the median
// distance to the nearest neighbour. It reads dots[0], so the list must not be empty.
PitchEstimate estimatePitch(const std::vector<DetectedDot> &dots, int rows, int cols)
{
    std::vector<double> nearest;
    double minX = dots[0].x, maxX = dots[0].x, minY = dots[0].y, maxY = dots[0].y;
    for (size_t i = 0; i < dots.size(); ++i) {
        double best = 1e18;
        for (size_t j = 0; j < dots.size(); ++j) {
            if (i == j)
                continue;
            const double dx = dots[j].x - dots[i].x;
            const double dy = dots[j].y - dots[i].y;
            const double d2 = dx * dx + dy * dy;
            // Dots within one pixel of each other count as the same dot; otherwise a double
            // detection would pull the nearest distance towards zero.
            if (d2 > 1.0 && d2 < best)
                best = d2;
        }
        if (best < 1e17)
            nearest.push_back(std::sqrt(best));
        minX = std::min(minX, dots[i].x);
        maxX = std::max(maxX, dots[i].x);
        minY = std::min(minY, dots[i].y);
        maxY = std::max(maxY, dots[i].y);
    }
    // The extent is divided by gaps, not nodes: 10 columns spread over 90 pixels give 90 / 9 = 10.
    // The max with 1 avoids dividing by zero for a single row or column.
    PitchEstimate pitch{(maxX - minX) / std::max(cols - 1, 1),
                        (maxY - minY) / std::max(rows - 1, 1)};
    if (!nearest.empty()) {
        std::sort(nearest.begin(), nearest.end());
        const double median = nearest[nearest.size() / 2];
        // The median overrules an extent-based pitch more than 30 percent away from it. With a
        // median of 10, a stray dot that stretches the column pitch to 20 is outside 7 to 13, so
        // 10 is used. A median under 2 pixels is too small to overrule anything.
        if (median >= 2.0) {
            if (pitch.col < 0.7 * median || pitch.col > 1.3 * median)
                pitch.col = median;
            if (pitch.row < 0.7 * median || pitch.row > 1.3 * median)
                pitch.row = median;
        }
    }
    return pitch;
}

// Mean neighbour vectors along the columns and rows, or the axis-aligned pitch when none.
std::pair<Vec2, Vec2> estimateSteps(const std::vector<DetectedDot> &dots,
                                    const PitchEstimate &pitch)
{
    Vec2 colSum, rowSum;
    int colCount = 0, rowCount = 0;
    for (size_t i = 0; i < dots.size(); ++i) {
        for (size_t j = 0; j < dots.size(); ++j) {
            if (i == j)
                continue;
            const double dx = dots[j].x - dots[i].x;
            const double dy = dots[j].y - dots[i].y;
            const double d = std::hypot(dx, dy);
            // On a square lattice the upper bound keeps diagonals out: at pitch 10 the range is 7
            // to 12.5 and a diagonal is 14.1. Each pair is visited in both directions, so dx > 0
            // keeps one of them; with both, the sum would cancel to zero.
            if (d >= 0.7 * pitch.col && d <= 1.25 * pitch.col && std::abs(dx) > std::abs(dy) &&
                dx > 0) {
                colSum.x += dx;
                colSum.y += dy;
                ++colCount;
            }
            if (d >= 0.7 * pitch.row && d <= 1.25 * pitch.row && std::abs(dy) > std::abs(dx) &&
                dy > 0) {
                rowSum.x += dx;
                rowSum.y += dy;
                ++rowCount;
            }
        }
    }
    const Vec2 colStep =
        colCount ? Vec2{colSum.x / colCount, colSum.y / colCount} : Vec2{pitch.col, 0.0};
    const Vec2 rowStep =
        rowCount ? Vec2{rowSum.x / rowCount, rowSum.y / rowCount} : Vec2{0.0, pitch.row};
    return {colStep, rowStep};
}

// The two lattice vectors as the densest clusters of the vectors from each dot to its nearest
// neighbours. Unlike the mean over a pitch range this holds when the patch is turned or scaled
// unevenly against the lattice (a loose outline box): there the range also takes in diagonal
// neighbours and the mean lands between the two. Nothing when the dots show no clear pair.
std::optional<std::pair<Vec2, Vec2>> latticeModes(const std::vector<DetectedDot> &dots)
{
    constexpr size_t kNeighbours = 4;
    std::vector<Vec2> vectors;
    vectors.reserve(dots.size() * kNeighbours);
    std::vector<std::pair<double, Vec2>> near;
    for (size_t i = 0; i < dots.size(); ++i) {
        // The buffer is reused for each dot to save allocations, so it must be emptied here or
        // neighbours of the previous dot would leak in.
        near.clear();
        for (size_t j = 0; j < dots.size(); ++j) {
            const Vec2 v{dots[j].x - dots[i].x, dots[j].y - dots[i].y};
            const double d2 = v.x * v.x + v.y * v.y;
            if (i != j && d2 > 1.0)
                near.emplace_back(d2, v);
        }
        const size_t k = std::min(kNeighbours, near.size());
        // Only the first k entries need to be in order. k drops below four when a dot has fewer
        // neighbours, and is zero for a lone dot, which then adds no vectors.
        std::partial_sort(near.begin(), near.begin() + long(k), near.end(),
                          [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t n = 0; n < k; ++n) {
            Vec2 v = near[n].second;
            if (v.x < 0 || (v.x == 0 && v.y < 0))
                v = {-v.x, -v.y}; // a lattice vector and its opposite are one
            vectors.push_back(v);
        }
    }
    // Counts the vectors that match a or its opposite. Both signs are needed although the vectors
    // are folded: (0.1, 10) stays as it is, but its near twin (-0.1, 10) is folded to (0.1, -10).
    auto supportOf = [&vectors](const Vec2 &a) {
        const double r2 = 0.04 * (a.x * a.x + a.y * a.y);
        int count = 0;
        for (const Vec2 &b : vectors) {
            const double dx = b.x - a.x, dy = b.y - a.y;
            const double sx = b.x + a.x, sy = b.y + a.y;
            count += (dx * dx + dy * dy <= r2) || (sx * sx + sy * sy <= r2);
        }
        return count;
    };
    // The vector with the most others within a fifth of its length, then their mean (each
    // folded to the side of the seed), skipping seeds within 30 degrees of `away`.
    auto mode = [&vectors, &supportOf](const Vec2 *away, int &support) -> std::optional<Vec2> {
        int bestSupport = 0;
        size_t best = 0;
        // Some hundreds of seeds find the densest cluster as well as all of them.
        const size_t stride = std::max<size_t>(1, vectors.size() / 600);
        for (size_t i = 0; i < vectors.size(); i += stride) {
            const Vec2 &a = vectors[i];
            // Taking the absolute dot product treats a direction and its reverse alike, so the
            // second mode cannot be the first one turned round.
            if (away &&
                std::abs(a.x * away->x + a.y * away->y) > 0.866 * a.length() * away->length())
                continue;
            const int count = supportOf(a);
            if (count > bestSupport) {
                bestSupport = count;
                best = i;
            }
        }
        // The count includes the seed itself, so a cluster needs the seed and three more vectors.
        // An empty vector list also ends here, before vectors[best] is read.
        if (bestSupport < 4)
            return std::nullopt;
        const Vec2 seed = vectors[best];
        const double r2 = 0.04 * seed.length() * seed.length();
        Vec2 sum;
        int n = 0;
        for (const Vec2 &b : vectors) {
            const double dx = b.x - seed.x, dy = b.y - seed.y;
            const double sx = b.x + seed.x, sy = b.y + seed.y;
            if (dx * dx + dy * dy <= r2) {
                sum.x += b.x;
                sum.y += b.y;
                ++n;
            } else if (sx * sx + sy * sy <= r2) {
                sum.x -= b.x;
                sum.y -= b.y;
                ++n;
            }
        }
        support = n;
        // n is at least 1, since the seed lies in the list and matches itself.
        return Vec2{sum.x / n, sum.y / n};
    };
    int support1 = 0, support2 = 0;
    const std::optional<Vec2> first = mode(nullptr, support1);
    if (!first)
        return std::nullopt;
    const std::optional<Vec2> second = mode(&*first, support2);
    if (!second)
        return std::nullopt;
    Vec2 a = *first, b = *second;
    // Two diagonals span only every other node: a half of their sum or difference that the
    // neighbour vectors show as well is the true step.
    for (const Vec2 half :
         {Vec2{(a.x + b.x) / 2, (a.y + b.y) / 2}, Vec2{(a.x - b.x) / 2, (a.y - b.y) / 2}}) {
        // A candidate passes with at least 40 percent of the weaker cluster's support. It replaces
        // the longer of the two vectors, and the loop stops because the other candidate was built
        // from the old pair.
        if (2.5 * supportOf(half) >= std::min(support1, support2)) {
            (a.length() > b.length() ? a : b) = half;
            break;
        }
    }
    // Reduce the pair: a diagonal that won a cluster is replaced by the shorter lattice vector.
    for (int round = 0; round < 4; ++round) {
        if (a.length() > b.length())
            std::swap(a, b);
        const Vec2 sum{b.x + a.x, b.y + a.y}, diff{b.x - a.x, b.y - a.y};
        const Vec2 &shorter = sum.length() < diff.length() ? sum : diff;
        if (shorter.length() >= 0.9 * b.length())
            break;
        b = shorter;
    }
    // The column vector runs along x, the row vector along y.
    const bool aAlongX = std::abs(a.x) * b.length() >= std::abs(b.x) * a.length();
    Vec2 col = aAlongX ? a : b;
    Vec2 row = aAlongX ? b : a;
    // Signs are fixed so that column indices grow with x and row indices with y; without this the
    // sampled matrix could come out mirrored.
    if (col.x < 0)
        col = {-col.x, -col.y};
    if (row.y < 0)
        row = {-row.x, -row.y};
    return std::make_pair(col, row);
}

// Accepts a pair of steps only if both lengths are finite and in range and the two are not nearly
// parallel. The determinant is the product of the lengths times the sine of the angle between
// them, so 0.15 demands about 8.6 degrees. Callers divide by this determinant afterwards.
bool stepsUsable(const Vec2 &colStep, const Vec2 &rowStep, double minLength, double maxLength)
{
    const double colLen = colStep.length();
    const double rowLen = rowStep.length();
    if (!std::isfinite(colLen) || !std::isfinite(rowLen) || colLen < minLength ||
        rowLen < minLength || colLen > maxLength || rowLen > maxLength)
        return false;
    const double det = colStep.x * rowStep.y - colStep.y * rowStep.x;
    return std::isfinite(det) && std::abs(det) >= 0.15 * colLen * rowLen;
}

// Start of the window of `size` consecutive indices that holds the most weight, then the most
// weight on its two border lines, then lies closest to the mean index.
int bestWindowStart(const std::vector<Node> &nodes, int Node::*index, int minIndex, int maxIndex,
                    double meanIndex, int size)
{
    // When the indices span less than size, the two ends trade places and every window tried holds
    // all nodes. Indices 0 to 7 with size 10 give starts -2 to 0; indices 0 to 10 give starts 0
    // and 1.
    const int from = std::min(maxIndex - size + 1, minIndex);
    const int to = std::max(maxIndex - size + 1, minIndex);
    double bestTotal = -1.0, bestBorder = -1.0, bestDist = 1e18;
    int bestStart = from;
    for (int i = from; i <= to; ++i) {
        double total = 0.0, border = 0.0;
        for (const Node &node : nodes) {
            const int k = node.*index;
            if (k < i || k >= i + size)
                continue;
            total += node.w;
            if (k == i || k == i + size - 1)
                border += node.w;
        }
        const double dist = std::abs(i + (size - 1) / 2.0 - meanIndex);
        // Totals are compared with a small tolerance because they are sums of doubles; a bare
        // equality test could miss a tie and skip the border rule. On a complete tie the lowest
        // start stays.
        bool better = total > bestTotal + 1e-6;
        if (!better && std::abs(total - bestTotal) <= 1e-6) {
            better = border > bestBorder + 1e-6;
            if (!better && std::abs(border - bestBorder) <= 1e-6)
                better = dist < bestDist;
        }
        if (better) {
            bestTotal = total;
            bestBorder = border;
            bestDist = dist;
            bestStart = i;
        }
    }
    return bestStart;
}

} // namespace

// Returns the column step with x not negative and the row step with y not negative, or nothing if
// no clear pair is found or a step is shorter than one pixel. HUGE_VAL leaves the length without
// an upper limit. An empty list gives nothing.
std::optional<LatticeSteps> estimateLatticeSteps(const std::vector<DetectedDot> &dots)
{
    const auto modes = latticeModes(dots);
    if (!modes || !stepsUsable(modes->first, modes->second, 1.0, HUGE_VAL))
        return std::nullopt;
    return LatticeSteps{modes->first.x, modes->first.y, modes->second.x, modes->second.y};
}

// Any failure returns the untouched default net; valid is set only at the very end, once all
// checks have passed.
NodeNet fitNodeNet(const std::vector<DetectedDot> &dots, int rows, int cols)
{
    NodeNet invalid;
    if (dots.size() < 6 || rows < 2 || cols < 2)
        return invalid;

    // This pitch feeds only the fallback steps, but the check on it applies to both routes and
    // rejects dots that practically coincide.
    const PitchEstimate pitch = estimatePitch(dots, rows, cols);
    if (pitch.col <= 0.5 || pitch.row <= 0.5)
        return invalid;

    // The neighbour-vector modes where the dots show them, else the mean over the pitch range.
    const std::optional<LatticeSteps> modes = estimateLatticeSteps(dots);
    const auto [colStep, rowStep] =
        modes ? std::make_pair(Vec2{modes->colX, modes->colY}, Vec2{modes->rowX, modes->rowY})
              : estimateSteps(dots, pitch);
    if (!stepsUsable(colStep, rowStep, 1.0, HUGE_VAL))
        return invalid;
    const double det = colStep.x * rowStep.y - colStep.y * rowStep.x;

    // Lattice coordinates relative to the first dot and the phase of each axis.
    struct LatticePoint
    {
        double u, v, w, x, y;
    };
    std::vector<LatticePoint> points;
    points.reserve(dots.size());
    double sinU = 0, cosU = 0, sinV = 0, cosV = 0;
    const double x0 = dots[0].x;
    const double y0 = dots[0].y;
    for (const DetectedDot &dot : dots) {
        // Solves dot - first = u * colStep + v * rowStep by Cramer's rule. With steps (10, 0) and
        // (0, 10), det is 100, and an offset of (21, 10) gives u = 2.1 and v = 1.
        const double u = ((dot.x - x0) * rowStep.y - rowStep.x * (dot.y - y0)) / det;
        const double v = (colStep.x * (dot.y - y0) - colStep.y * (dot.x - x0)) / det;
        if (!std::isfinite(u) || !std::isfinite(v))
            continue;
        const double w = std::isfinite(dot.strength) ? std::max(dot.strength, 0.1) : 0.1;
        // Each coordinate becomes an angle, one full turn per lattice step, so only its fractional
        // part matters. Fractions 0.9 and 0.1 then average to 0, where a plain mean would give
        // 0.5. The first dot's own position error is thereby averaged out.
        sinU += w * std::sin(kTwoPi * u);
        cosU += w * std::cos(kTwoPi * u);
        sinV += w * std::sin(kTwoPi * v);
        cosV += w * std::cos(kTwoPi * v);
        points.push_back({u, v, w, dot.x, dot.y});
    }
    if (points.size() < 6)
        return invalid;
    // atan2 covers half a turn each way, so the phase lies between -0.5 and 0.5 of a step.
    const double phaseU = std::atan2(sinU, cosU) / kTwoPi;
    const double phaseV = std::atan2(sinV, cosV) / kTwoPi;

    std::vector<Node> nodes;
    int minC = 0, maxC = 0, minR = 0, maxR = 0;
    double sumC = 0, sumR = 0;
    for (const LatticePoint &p : points) {
        const double s = p.u - phaseU;
        const double t = p.v - phaseV;
        // The bound keeps the rounding to int within range when steps are tiny compared with the
        // spread of the dots.
        if (!std::isfinite(s) || !std::isfinite(t) || std::abs(s) > 10000 || std::abs(t) > 10000)
            continue;
        const int c = roundHalfAwayFromZero(s);
        const int r = roundHalfAwayFromZero(t);
        // Drops dots too far from any node, measured in steps rather than pixels. A dot at (2.3,
        // 1.3) is 0.424 away from node (2, 1) and is left out.
        if (std::hypot(s - c, t - r) > 0.42)
            continue;
        // The ranges start from the first accepted node, not from 0, or index 0 would be included
        // even when no dot lies there.
        if (nodes.empty()) {
            minC = maxC = c;
            minR = maxR = r;
        }
        minC = std::min(minC, c);
        maxC = std::max(maxC, c);
        minR = std::min(minR, r);
        maxR = std::max(maxR, r);
        sumC += c;
        sumR += r;
        nodes.push_back({c, r, p.w, p.x, p.y});
    }
    // A spread of more than four grids means the steps do not suit these dots. It also bounds the
    // number of windows tried below.
    if (nodes.size() < 6 || maxC - minC > 4 * cols || maxR - minR > 4 * rows)
        return invalid;

    const double accepted = double(nodes.size());
    const int colStart = bestWindowStart(nodes, &Node::c, minC, maxC, sumC / accepted, cols);
    const int rowStart = bestWindowStart(nodes, &Node::r, minR, maxR, sumR / accepted, rows);

    // Indices are shifted so the window starts at (0, 0), which makes the fitted origin the centre
    // of the first node. Two dots that share a node both stay and both enter the fit.
    std::vector<Node> window;
    for (const Node &node : nodes) {
        const int c = node.c - colStart;
        const int r = node.r - rowStart;
        if (c >= 0 && c < cols && r >= 0 && r < rows)
            window.push_back({c, r, node.w, node.x, node.y});
    }
    if (window.size() < 6)
        return invalid;

    const int n = int(window.size());
    // Each dot gives two equations, x = originX + c * colStepX + r * rowStepX and the same for y,
    // so x terms use the even columns and y terms the odd ones. A must start as zeros because only
    // three of its six entries per row are written; b is filled completely. All dots weigh the
    // same here.
    cv::Mat A = cv::Mat::zeros(2 * n, 6, CV_32F);
    cv::Mat b(2 * n, 1, CV_32F);
    for (int k = 0; k < n; ++k) {
        const Node &node = window[k];
        float *ax = A.ptr<float>(2 * k);
        float *ay = A.ptr<float>(2 * k + 1);
        ax[0] = 1.0f;
        ax[2] = float(node.c);
        ax[4] = float(node.r);
        ay[1] = 1.0f;
        ay[3] = float(node.c);
        ay[5] = float(node.r);
        b.at<float>(2 * k) = float(node.x);
        b.at<float>(2 * k + 1) = float(node.y);
    }
    cv::Mat solution;
    // SVD copes with more equations than unknowns and also with a singular system, so a solution
    // alone does not prove a sensible grid; hence the checks that follow.
    if (!cv::solve(A, b, solution, cv::DECOMP_SVD)) {
        QMessageLogger().warning("Unable to solve the system for nodes net");
        return invalid;
    }

    NodeNet net;
    net.originX = solution.at<float>(0);
    net.originY = solution.at<float>(1);
    net.colStepX = solution.at<float>(2);
    net.colStepY = solution.at<float>(3);
    net.rowStepX = solution.at<float>(4);
    net.rowStepY = solution.at<float>(5);
    if (!std::isfinite(net.originX) || !std::isfinite(net.originY))
        return invalid;
    // The bounds differ from those for the first estimate: a refined step may shrink to half a
    // pixel, but may not exceed 1000.
    if (!stepsUsable({net.colStepX, net.colStepY}, {net.rowStepX, net.rowStepY}, 0.5, 1000.0))
        return invalid;

    double residualSum = 0.0;
    for (const Node &node : window) {
        const double nx = net.originX + node.c * net.colStepX + node.r * net.rowStepX;
        const double ny = net.originY + node.c * net.colStepY + node.r * net.rowStepY;
        residualSum += std::hypot(node.x - nx, node.y - ny);
    }
    // Mean distance in pixels between the dots and their fitted nodes. It is only reported; no
    // limit is applied to it here.
    net.meanResidual = residualSum / n;
    net.rows = rows;
    net.cols = cols;
    net.valid = true;
    return net;
}

namespace {

// An 8-bit single-channel patch is returned without copying, so the result shares its pixels and
// must only be read. Other depths are converted without scaling and saturate, so values are
// expected on a 0 to 255 scale.
cv::Mat greyBytes(const cv::Mat &patch)
{
    if (patch.empty())
        return {};
    cv::Mat grey;
    if (patch.channels() > 1)
        cv::cvtColor(patch, grey, cv::COLOR_BGR2GRAY);
    else
        grey = patch;
    if (grey.depth() != CV_8U) {
        cv::Mat converted;
        grey.convertTo(converted, CV_8U, 1.0, 0.0);
        return converted;
    }
    return grey;
}

// Mean of the pixels at Chebyshev distance exactly R from (px, py) that lie inside the image.
bool ringMean(const cv::Mat &grey, int px, int py, int R, double &mean)
{
    // The side columns skip the first and last row, which the loop over x has covered, so corners
    // count once: R = 2 gives 10 + 6 = 16 pixels. If none lies inside the image, mean is left
    // unchanged.
    double sum = 0.0;
    int count = 0;
    auto add = [&](int x, int y) {
        if (x >= 0 && x < grey.cols && y >= 0 && y < grey.rows) {
            sum += grey.at<uchar>(y, x);
            ++count;
        }
    };
    for (int x = px - R; x <= px + R; ++x) {
        add(x, py - R);
        add(x, py + R);
    }
    for (int y = py - R + 1; y <= py + R - 1; ++y) {
        add(px - R, y);
        add(px + R, y);
    }
    if (count == 0)
        return false;
    mean = sum / count;
    return true;
}

} // namespace

// Returns a rows by cols matrix of 0 and 1, and fills confidences, if given, with values for the
// decision taken: a high value on a 0 means surely empty. A net without rows or columns yields
// empty matrices.
cv::Mat sampleNodeNet(const cv::Mat &patch, const NodeNet &net,
                      const std::vector<DetectedDot> &dots, double minContrast,
                      cv::Mat *confidences)
{
    if (net.rows < 1 || net.cols < 1) {
        if (confidences)
            *confidences = cv::Mat();
        return {};
    }
    cv::Mat modules = cv::Mat::zeros(net.rows, net.cols, CV_8U);
    cv::Mat conf = cv::Mat::zeros(net.rows, net.cols, CV_32F);
    const cv::Mat grey = greyBytes(patch);

    double pitch = std::hypot(net.colStepX, net.colStepY);
    if (!std::isfinite(pitch) || !(pitch > 0.1))
        pitch = 10.0;
    double maxStrength = 1.0;
    for (const DetectedDot &dot : dots)
        maxStrength = std::max(maxStrength, dot.strength);
    // Below half the column step, so the circles around two neighbouring nodes of a row cannot
    // overlap.
    const double snapRadius = 0.4 * pitch;
    // The inner clamp limits the value before it is turned into an int. The minimum of 2 keeps the
    // ring outside the 3 by 3 centre block; a pitch of 20 gives a radius of 7.
    const int ringRadius =
        std::clamp(roundHalfAwayFromZero(std::clamp(0.35 * pitch, 2.0, 64.0)), 2, 64);

    for (int r = 0; r < net.rows; ++r) {
        for (int c = 0; c < net.cols; ++c) {
            const double X = net.originX + c * net.colStepX + r * net.rowStepX;
            const double Y = net.originY + c * net.colStepY + r * net.rowStepY;

            const DetectedDot *nearest = nullptr;
            double nearestDist = 0.0;
            for (const DetectedDot &dot : dots) {
                const double d = std::hypot(dot.x - X, dot.y - Y);
                if (d <= snapRadius && (!nearest || d < nearestDist)) {
                    nearest = &dot;
                    nearestDist = d;
                }
            }
            if (nearest) {
                double s = nearest->strength;
                // Strengths above 1 are not on a 0 to 1 scale, so they are rated against the
                // strongest dot: 81 percent of it gives (0.81 - 0.62) / 0.38 = 0.5, and 71.5
                // percent or less gives the floor of 0.25.
                if (maxStrength > 1.0)
                    s = std::clamp((s / maxStrength - 0.62) / 0.38, 0.25, 1.0);
                modules.at<uchar>(r, c) = 1;
                // Distance takes off up to a quarter: a strength of 0.5 found halfway to the snap
                // radius gives 0.5 * 0.875 = 0.4375.
                conf.at<float>(r, c) = static_cast<float>(
                    std::clamp(s * (1.0 - 0.25 * nearestDist / snapRadius), 0.25, 1.0));
                continue;
            }

            bool measured = false;
            if (!grey.empty() && std::isfinite(X) && std::isfinite(Y) && std::abs(X) <= 100000 &&
                std::abs(Y) <= 100000) {
                const int px = roundHalfAwayFromZero(X);
                const int py = roundHalfAwayFromZero(Y);
                // The margin keeps the 3 by 3 block inside the image, which cv::Mat requires of a
                // sub-rectangle. The ring may still reach over the edge, as it skips outside
                // pixels.
                if (px >= 2 && px + 2 < grey.cols && py >= 2 && py + 2 < grey.rows) {
                    const double centre = cv::mean(grey(cv::Rect(px - 1, py - 1, 3, 3)))[0];
                    double ring = centre;
                    ringMean(grey, px, py, ringRadius, ring);
                    // Positive when the centre is darker than its surroundings, so dark dots on a
                    // lighter ground are what counts as set.
                    const double contrast = ring - centre;
                    if (contrast >= minContrast) {
                        modules.at<uchar>(r, c) = 1;
                        // Runs from 0.22 at the threshold to 0.65 at three times the threshold.
                        // With minContrast 10, a contrast of 20 gives 0.22 + 0.43 * 0.5 = 0.435.
                        conf.at<float>(r, c) = static_cast<float>(
                            0.22 + 0.43 * std::min(1.0, std::max(0.0, (contrast - minContrast) /
                                                                          (2.0 * minContrast))));
                    } else {
                        const double M = std::max(minContrast, 1.0);
                        const double F =
                            contrast <= 0 ? 1.0 : std::clamp((M - contrast) / M, 0.0, 1.0);
                        // The module stays 0 and the confidence falls as the contrast nears the
                        // threshold. With M = 10, a contrast of 0 or less gives 0.85, and 5 gives
                        // 0.5.
                        conf.at<float>(r, c) = static_cast<float>(0.15 + 0.7 * F);
                    }
                    measured = true;
                }
            }
            // With no dot and no usable pixels the module stays 0, and 0.5 marks it as undecided.
            if (!measured)
                conf.at<float>(r, c) = 0.5f;
        }
    }
    if (confidences)
        *confidences = conf;
    return modules;
}
