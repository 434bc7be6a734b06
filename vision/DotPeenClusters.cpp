#include "vision/DotPeenClusters.h"

#include "vision/DotDetector.h"
#include "vision/DotLattice.h"
#include "vision/NodeNet.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace {

constexpr size_t kMaxDots = 500;   // strongest dots of a window taken into the grouping
constexpr size_t kMinGroup = 24;   // fewer dots than a sparse 8x32 shows
constexpr double kLink = 1.55;     // pitches: joins diagonal neighbours, not stray pits
constexpr double kOnLattice = 0.3; // largest distance from a node, in steps
constexpr int kMaxSpan = 33;
constexpr double kSmoothing = 0.6;      // half-size px
constexpr double kPatchSmoothing = 1.5; // patch px (10 per module)

double medianNearest(const std::vector<DetectedDot> &dots)
{
    std::vector<double> nearest;
    nearest.reserve(dots.size());
    for (size_t i = 0; i < dots.size(); ++i) {
        double best = 1e18;
        for (size_t j = 0; j < dots.size(); ++j) {
            const double d2 = (dots[i].x - dots[j].x) * (dots[i].x - dots[j].x) +
                              (dots[i].y - dots[j].y) * (dots[i].y - dots[j].y);
            if (i != j && d2 > 1.0)
                best = std::min(best, d2);
        }
        if (best < 1e17)
            nearest.push_back(std::sqrt(best));
    }
    if (nearest.empty())
        return 0.0;
    std::nth_element(nearest.begin(), nearest.begin() + long(nearest.size() / 2), nearest.end());
    return nearest[nearest.size() / 2];
}

// Groups of dots linked through neighbours at most `link` apart, largest first.
std::vector<std::vector<DetectedDot>> linkedGroups(const std::vector<DetectedDot> &dots,
                                                   double link)
{
    std::vector<int> parent(dots.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&parent](int i) {
        while (parent[size_t(i)] != i)
            i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    };
    const double link2 = link * link;
    for (size_t i = 0; i < dots.size(); ++i)
        for (size_t j = i + 1; j < dots.size(); ++j) {
            const double dx = dots[i].x - dots[j].x, dy = dots[i].y - dots[j].y;
            if (dx * dx + dy * dy <= link2)
                parent[size_t(root(int(i)))] = root(int(j));
        }
    std::map<int, std::vector<DetectedDot>> byRoot;
    for (size_t i = 0; i < dots.size(); ++i)
        byRoot[root(int(i))].push_back(dots[i]);
    std::vector<std::vector<DetectedDot>> groups;
    for (auto &[r, members] : byRoot)
        if (members.size() >= kMinGroup)
            groups.push_back(std::move(members));
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return groups;
}

// First and last index line holding at least two dots: a stray dot on the lattice beyond the
// symbol does not widen it.
bool indexRange(const std::map<int, int> &counts, int &first, int &last)
{
    first = 0;
    last = -1;
    for (const auto &[index, n] : counts)
        if (n >= 2) {
            first = index;
            break;
        }
    for (auto it = counts.rbegin(); it != counts.rend(); ++it)
        if (it->second >= 2) {
            last = it->first;
            break;
        }
    return last >= first;
}

// Lines of dots a 14x14, 16x16 or 8x32 symbol spans, allowing for a lost or a stray line.
bool symbolSpans(int shortSpan, int longSpan)
{
    const bool square = shortSpan >= 12 && longSpan <= 18 && longSpan - shortSpan <= 3;
    const bool oblong = shortSpan >= 7 && shortSpan <= 10 && longSpan >= 28 && longSpan <= kMaxSpan;
    return square || oblong;
}

struct OnNode
{
    int c, r;
    double x, y;
};

struct Affine
{
    double ox, oy, ax, ay, bx, by; // node (c, r) at o + c * a + r * b
    double det() const { return ax * by - bx * ay; }
    cv::Point2f at(double c, double r) const
    {
        return {float(ox + c * ax + r * bx), float(oy + c * ay + r * by)};
    }
};

// Least-squares lattice through the nodes inside the index range.
std::optional<Affine> fitAffine(const std::vector<OnNode> &nodes, int c0, int c1, int r0, int r1)
{
    std::vector<LatticeObservation> inside;
    for (const OnNode &p : nodes)
        if (p.c >= c0 && p.c <= c1 && p.r >= r0 && p.r <= r1)
            inside.push_back({p.c, p.r, p.x, p.y, 1.0});
    Affine f{};
    if (inside.size() < kMinGroup || !fitLattice(inside, f.ox, f.oy, f.ax, f.ay, f.bx, f.by))
        return std::nullopt;
    if (!std::isfinite(f.det()) || std::abs(f.det()) < 1.0)
        return std::nullopt;
    return f;
}

// The dots within kOnLattice of a node of the lattice, with their node indices.
std::vector<OnNode> onLattice(const std::vector<DetectedDot> &dots, const Affine &f)
{
    const double det = f.det();
    std::vector<OnNode> nodes;
    for (const DetectedDot &d : dots) {
        const double dx = d.x - f.ox, dy = d.y - f.oy;
        const double u = (dx * f.by - dy * f.bx) / det;
        const double v = (dy * f.ax - dx * f.ay) / det;
        if (!std::isfinite(u) || !std::isfinite(v) || std::abs(u) > 1000 || std::abs(v) > 1000)
            continue;
        const int c = int(std::lround(u));
        const int r = int(std::lround(v));
        if (std::hypot(u - c, v - r) <= kOnLattice)
            nodes.push_back({c, r, d.x, d.y});
    }
    return nodes;
}

// Widens the index range by whole lines that still hold lattice dots: the part
// of a symbol whose dots did not link to the rest (a dim end, a gap of light modules).
void extendRange(const std::vector<OnNode> &nodes, int &c0, int &c1, int &r0, int &r1)
{
    auto lineCount = [&](bool column, int index) {
        int n = 0;
        for (const OnNode &p : nodes)
            n += column ? (p.c == index && p.r >= r0 && p.r <= r1)
                        : (p.r == index && p.c >= c0 && p.c <= c1);
        return n;
    };
    // A symbol's line holds at least a quarter dots (a timing edge half); stray pits that
    // happen to lie on the lattice rarely fill one.
    auto enough = [](int count, int across) { return count >= std::max(3, (across + 3) / 4); };
    for (bool grew = true; grew;) {
        grew = false;
        const int cols = c1 - c0 + 1, rows = r1 - r0 + 1;
        const bool roomC = cols < kMaxSpan - 1;
        const bool roomR = rows < kMaxSpan - 1;
        if (roomC && enough(lineCount(true, c0 - 1), rows)) {
            --c0;
            grew = true;
        }
        if (roomC && enough(lineCount(true, c1 + 1), rows)) {
            ++c1;
            grew = true;
        }
        if (roomR && enough(lineCount(false, r0 - 1), cols)) {
            --r0;
            grew = true;
        }
        if (roomR && enough(lineCount(false, r1 + 1), cols)) {
            ++r1;
            grew = true;
        }
    }
}

// Half-size dot positions in full-size pixels.
std::vector<DetectedDot> fullSize(std::vector<DetectedDot> dots)
{
    for (DetectedDot &d : dots) {
        d.x = 2.0 * d.x + 0.5;
        d.y = 2.0 * d.y + 0.5;
    }
    return dots;
}

// A group of dots found at half size; `all` holds every dot of the window in full-size pixels.
std::optional<DotPeenCandidate> groupCandidate(const cv::Mat &window,
                                               const std::vector<DetectedDot> &halfGroup,
                                               const std::vector<DetectedDot> &all)
{
    const std::vector<DetectedDot> group = fullSize(halfGroup);
    const std::optional<LatticeSteps> steps = estimateLatticeSteps(group);
    if (!steps)
        return std::nullopt;
    const Affine first{group[0].x, group[0].y, steps->colX, steps->colY, steps->rowX, steps->rowY};
    if (!std::isfinite(first.det()) || std::abs(first.det()) < 1.0)
        return std::nullopt;

    // Node indices of the group, its range without stray lines, then a fit over that range.
    std::vector<OnNode> nodes = onLattice(group, first);
    std::map<int, int> colCount, rowCount;
    for (const OnNode &p : nodes) {
        ++colCount[p.c];
        ++rowCount[p.r];
    }
    int c0, c1, r0, r1;
    if (nodes.size() < kMinGroup || !indexRange(colCount, c0, c1) || !indexRange(rowCount, r0, r1))
        return std::nullopt;
    std::optional<Affine> fit = fitAffine(nodes, c0, c1, r0, r1);
    if (!fit)
        return std::nullopt;
    // With the fitted lattice every dot of the window may join, the range may widen, and the
    // lattice is fitted once more over it.
    nodes = onLattice(all, *fit);
    extendRange(nodes, c0, c1, r0, r1);
    if (const std::optional<Affine> refit = fitAffine(nodes, c0, c1, r0, r1))
        fit = refit;
    const int cols = c1 - c0 + 1;
    const int rows = r1 - r0 + 1;
    if (!symbolSpans(std::min(cols, rows), std::max(cols, rows)))
        return std::nullopt;
    const cv::Point2f quad[4] = {fit->at(c0 - 0.5, r0 - 0.5), fit->at(c1 + 0.5, r0 - 0.5),
                                 fit->at(c1 + 0.5, r1 + 0.5), fit->at(c0 - 0.5, r1 + 0.5)};
    DotPeenCandidate candidate;
    orderQuadCorners(quad, candidate.corners);
    const int shortSpan = std::min(cols, rows);
    const int longSpan = std::max(cols, rows);
    int width = 140, height = 140;
    if (longSpan >= 2 * shortSpan) {
        candidate.shape = 2;
        const double top = cv::norm(candidate.corners[1] - candidate.corners[0]);
        const double left = cv::norm(candidate.corners[3] - candidate.corners[0]);
        width = top >= left ? 320 : 80;
        height = top >= left ? 80 : 320;
    } else if (longSpan >= 15) {
        candidate.shape = 1;
        width = height = 160;
    }
    const cv::Point2f target[4] = {
        {0, 0}, {float(width), 0}, {float(width), float(height)}, {0, float(height)}};
    const cv::Mat M = cv::getPerspectiveTransform(candidate.corners, target, cv::DECOMP_LU);
    cv::warpPerspective(window, candidate.patch, M, cv::Size(width, height), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
    // A pit seen as a ring or as two lobes (a ring light in a bright pit) is one dot.
    cv::GaussianBlur(candidate.patch, candidate.patch, cv::Size(0, 0), kPatchSmoothing);
    const double la = cols * std::hypot(fit->ax, fit->ay);
    const double lb = rows * std::hypot(fit->bx, fit->by);
    candidate.area = la * lb;
    candidate.aspect = std::min(la, lb) / std::max(la, lb);
    return candidate;
}

} // namespace

std::vector<DotPeenCandidate> dotClusterCandidates(const cv::Mat &window, const cv::Mat &halfWindow,
                                                   int maxCandidates)
{
    std::vector<DotPeenCandidate> candidates;
    if (window.empty() || window.type() != CV_8UC1 || halfWindow.empty() ||
        halfWindow.type() != CV_8UC1 || halfWindow.cols < 30 || halfWindow.rows < 30)
        return candidates;
    cv::Mat smooth;
    cv::GaussianBlur(halfWindow, smooth, cv::Size(0, 0), kSmoothing);
    DotDetectorParams half; // the default detector at half the scale
    half.minRadius = 1.0f;
    half.maxRadius = 2.5f;
    half.sobelKernel = 3;
    half.blurKernel = 5;
    half.nmsKernel = 5;
    std::vector<DetectedDot> dots = detectDots(smooth, half);
    if (dots.size() > kMaxDots)
        dots.resize(kMaxDots);
    if (dots.size() < kMinGroup)
        return candidates;
    const double pitch = medianNearest(dots);
    if (!(pitch >= 2.0))
        return candidates;
    const std::vector<DetectedDot> all = fullSize(dots);
    for (const std::vector<DetectedDot> &group : linkedGroups(dots, kLink * pitch)) {
        if (int(candidates.size()) >= maxCandidates)
            break;
        if (std::optional<DotPeenCandidate> c = groupCandidate(window, group, all))
            candidates.push_back(std::move(*c));
    }
    return candidates;
}
