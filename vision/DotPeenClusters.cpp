#include "vision/DotPeenClusters.h"

#include "vision/DotDetector.h"
#include "vision/NodeNet.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>

namespace {

constexpr size_t kMaxDots = 500;   // strongest dots of a window taken into the grouping
constexpr size_t kMinGroup = 24;   // fewer dots than a sparse 8x32 shows
constexpr double kLink = 1.55;     // pitches: joins diagonal neighbours, not stray pits
constexpr double kOnLattice = 0.3; // largest distance from a node, in steps
constexpr int kMaxSpan = 33;
constexpr double kSmoothing = 0.6;       // half-size px
constexpr double kPatchSmoothing = 1.5;  // patch px (10 per module)
constexpr double kCoarseSmoothing = 1.2; // half-size px, for large pits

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

// The symbol's plane seen through the lens: node (c, r) lies at H (c, r, 1). A projective map,
// not an affine one: on a tilted item the pitch changes along a long symbol by more than the
// tolerance of a node.
struct Lattice
{
    cv::Matx33d toPixel;
    cv::Matx33d toIndex;
    cv::Point2f at(double c, double r) const
    {
        const cv::Vec3d p = toPixel * cv::Vec3d(c, r, 1.0);
        return {float(p[0] / p[2]), float(p[1] / p[2])};
    }
    cv::Point2d index(double x, double y) const
    {
        const cv::Vec3d p = toIndex * cv::Vec3d(x, y, 1.0);
        return {p[0] / p[2], p[1] / p[2]};
    }
};

// Centring and scaling of a point set, for a well-conditioned fit.
cv::Matx33d normalising(const std::vector<cv::Point2d> &points)
{
    cv::Point2d mean(0.0, 0.0);
    for (const cv::Point2d &p : points)
        mean += p;
    mean *= 1.0 / double(points.size());
    double spread = 0.0;
    for (const cv::Point2d &p : points)
        spread += cv::norm(p - mean);
    const double scale = spread > 0.0 ? double(points.size()) / spread : 1.0;
    return {scale, 0.0, -scale * mean.x, 0.0, scale, -scale * mean.y, 0.0, 0.0, 1.0};
}

cv::Point2d applied(const cv::Matx33d &m, const cv::Point2d &p)
{
    const cv::Vec3d q = m * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

// Least-squares projective map through the nodes inside the index range; nothing when it folds
// or collapses the lattice anywhere in the range.
std::optional<Lattice> fitProjective(const std::vector<OnNode> &nodes, int c0, int c1, int r0,
                                     int r1)
{
    std::vector<cv::Point2d> index, pixel;
    for (const OnNode &p : nodes)
        if (p.c >= c0 && p.c <= c1 && p.r >= r0 && p.r <= r1) {
            index.emplace_back(double(p.c), double(p.r));
            pixel.emplace_back(p.x, p.y);
        }
    if (index.size() < kMinGroup)
        return std::nullopt;
    const cv::Matx33d ni = normalising(index);
    const cv::Matx33d np = normalising(pixel);
    // x (g u + h v + 1) = a u + b v + c and likewise for y, in normalised coordinates.
    cv::Mat A(int(2 * index.size()), 8, CV_64F, cv::Scalar(0.0));
    cv::Mat b(int(2 * index.size()), 1, CV_64F);
    for (size_t k = 0; k < index.size(); ++k) {
        const cv::Point2d u = applied(ni, index[k]);
        const cv::Point2d x = applied(np, pixel[k]);
        double *rx = A.ptr<double>(int(2 * k));
        double *ry = A.ptr<double>(int(2 * k + 1));
        rx[0] = u.x, rx[1] = u.y, rx[2] = 1.0, rx[6] = -u.x * x.x, rx[7] = -u.y * x.x;
        ry[3] = u.x, ry[4] = u.y, ry[5] = 1.0, ry[6] = -u.x * x.y, ry[7] = -u.y * x.y;
        b.at<double>(int(2 * k)) = x.x;
        b.at<double>(int(2 * k + 1)) = x.y;
    }
    cv::Mat h;
    if (!cv::solve(A, b, h, cv::DECOMP_SVD) || !cv::checkRange(h))
        return std::nullopt;
    const double *g = h.ptr<double>();
    const cv::Matx33d normalised(g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], 1.0);
    const cv::Matx33d H = np.inv() * normalised * ni;
    Lattice f{H, H.inv()};
    if (!cv::checkRange(cv::Mat(f.toIndex)))
        return std::nullopt;
    // The steps at the range's corners keep the same handedness and a usable area.
    double sign = 0.0;
    for (const int c : {c0, c1})
        for (const int r : {r0, r1}) {
            const cv::Point2f o = f.at(c, r), a = f.at(c + 1, r), b = f.at(c, r + 1);
            const double det = double(a.x - o.x) * (b.y - o.y) - double(a.y - o.y) * (b.x - o.x);
            if (!std::isfinite(det) || std::abs(det) < 1.0 || det * sign < 0.0)
                return std::nullopt;
            sign = det;
        }
    return f;
}

// The dots within kOnLattice of a node of the lattice, with their node indices.
std::vector<OnNode> onLattice(const std::vector<DetectedDot> &dots, const Lattice &f)
{
    std::vector<OnNode> nodes;
    for (const DetectedDot &d : dots) {
        const cv::Point2d uv = f.index(d.x, d.y);
        if (!std::isfinite(uv.x) || !std::isfinite(uv.y) || std::abs(uv.x) > 1000 ||
            std::abs(uv.y) > 1000)
            continue;
        const int c = int(std::lround(uv.x));
        const int r = int(std::lround(uv.y));
        if (std::hypot(uv.x - c, uv.y - r) <= kOnLattice)
            nodes.push_back({c, r, d.x, d.y});
    }
    return nodes;
}

// The mean position of a non-empty group of dots.
std::pair<double, double> middleOf(const std::vector<DetectedDot> &group)
{
    double cx = 0.0, cy = 0.0;
    for (const DetectedDot &d : group) {
        cx += d.x;
        cy += d.y;
    }
    return {cx / double(group.size()), cy / double(group.size())};
}

// Node indices of a linked group, handed from dot to neighbouring dot with the typical steps:
// each hand-over is one or two steps long, so a pitch that drifts along the symbol does not
// pile up into a wrong index as it would when every dot is measured from one origin.
std::vector<OnNode> propagatedNodes(const std::vector<DetectedDot> &group,
                                    const LatticeSteps &steps, double link)
{
    const double det = steps.colX * steps.rowY - steps.rowX * steps.colY;
    std::vector<OnNode> nodes;
    if (group.empty() || !std::isfinite(det) || std::abs(det) < 1.0)
        return nodes;
    const auto [cx, cy] = middleOf(group);
    // Seeds nearest the middle first, where the typical steps hold best; a stray seed off the
    // lattice hands on to few dots, so the largest component wins.
    std::vector<size_t> seeds(group.size());
    std::iota(seeds.begin(), seeds.end(), size_t(0));
    std::sort(seeds.begin(), seeds.end(), [&](size_t a, size_t b) {
        return std::hypot(group[a].x - cx, group[a].y - cy) <
               std::hypot(group[b].x - cx, group[b].y - cy);
    });

    std::vector<int> col(group.size()), row(group.size());
    std::vector<bool> placed(group.size(), false);
    std::vector<size_t> best;
    const double link2 = link * link;
    for (const size_t seed : seeds) {
        if (placed[seed])
            continue;
        if (2 * best.size() >= group.size())
            break;
        std::vector<size_t> queue{seed};
        placed[seed] = true;
        col[seed] = row[seed] = 0;
        for (size_t head = 0; head < queue.size(); ++head) {
            const size_t i = queue[head];
            for (size_t j = 0; j < group.size(); ++j) {
                if (placed[j])
                    continue;
                const double dx = group[j].x - group[i].x, dy = group[j].y - group[i].y;
                if (dx * dx + dy * dy > link2)
                    continue;
                const double du = (dx * steps.rowY - dy * steps.rowX) / det;
                const double dv = (dy * steps.colX - dx * steps.colY) / det;
                const long c = std::lround(du), r = std::lround(dv);
                if ((c == 0 && r == 0) || std::hypot(du - double(c), dv - double(r)) > kOnLattice)
                    continue;
                placed[j] = true;
                col[j] = col[i] + int(c);
                row[j] = row[i] + int(r);
                queue.push_back(j);
            }
        }
        if (queue.size() > best.size())
            best = std::move(queue);
    }
    nodes.reserve(best.size());
    for (const size_t i : best)
        nodes.push_back({col[i], row[i], group[i].x, group[i].y});
    return nodes;
}

// Square lattices made from either step and that step turned a quarter: when stray spots (a
// pit seen as two) pull one of the estimated steps off the lattice, the other still holds, and
// the modules are square.
std::array<LatticeSteps, 2> squareSteps(const LatticeSteps &steps)
{
    return {LatticeSteps{steps.colX, steps.colY, -steps.colY, steps.colX},
            LatticeSteps{steps.rowY, -steps.rowX, steps.rowX, steps.rowY}};
}

// Widens the index range by whole lines that still hold lattice dots, by at most one step on
// each side: the part of a symbol whose dots did not link to the rest (a dim end, a gap of
// light modules). Whether it grew.
bool extendRange(const std::vector<OnNode> &nodes, int &c0, int &c1, int &r0, int &r1)
{
    auto lineCount = [&](bool column, int index) {
        int n = 0;
        for (const OnNode &p : nodes)
            n += column ? (p.c == index && p.r >= r0 && p.r <= r1)
                        : (p.r == index && p.c >= c0 && p.c <= c1);
        return n;
    };
    // A symbol's line holds at least a quarter dots (a timing edge half); stray pits that
    // happen to lie on the lattice rarely fill one. A line of mostly light modules still holds
    // its finder dot, so it is crossed when a full line follows within two more.
    auto enough = [](int count, int across) { return count >= std::max(3, (across + 3) / 4); };
    auto reach = [&](bool column, int edge, int direction, int across, int room) {
        for (int k = 1; k <= std::min(3, room); ++k) {
            const int n = lineCount(column, edge + direction * k);
            if (enough(n, across))
                return k;
            if (n == 0)
                break;
        }
        return 0;
    };
    const int rows = r1 - r0 + 1;
    const int cols = c1 - c0 + 1;
    bool grew = false;
    if (const int k = reach(true, c0, -1, rows, kMaxSpan - 1 - cols)) {
        c0 -= k;
        grew = true;
    }
    if (const int k = reach(true, c1, +1, rows, kMaxSpan - 1 - (c1 - c0 + 1))) {
        c1 += k;
        grew = true;
    }
    if (const int k = reach(false, r0, -1, cols, kMaxSpan - 1 - rows)) {
        r0 -= k;
        grew = true;
    }
    if (const int k = reach(false, r1, +1, cols, kMaxSpan - 1 - (r1 - r0 + 1))) {
        r1 += k;
        grew = true;
    }
    return grew;
}

// Trims or widens the index range [first, last] of columns (or rows) to `size` lines, a line at
// a time: the end line with fewer dots is dropped, the outer line with more dots is added.
void fitRange(const std::vector<OnNode> &nodes, bool columns, int &first, int &last,
              int acrossFirst, int acrossLast, int size)
{
    auto dotsOn = [&](int index) {
        int n = 0;
        for (const OnNode &p : nodes) {
            const int along = columns ? p.c : p.r;
            const int across = columns ? p.r : p.c;
            n += along == index && across >= acrossFirst && across <= acrossLast;
        }
        return n;
    };
    while (last - first + 1 > size) {
        if (dotsOn(first) < dotsOn(last))
            ++first;
        else
            --last;
    }
    while (last - first + 1 < size) {
        if (dotsOn(first - 1) > dotsOn(last + 1))
            --first;
        else
            ++last;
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

// The dots of a large group nearest its middle: enough for its typical steps, which the node
// indices are handed out with from the middle, at a fraction of the cost (pairs of dots).
std::vector<DetectedDot> central(const std::vector<DetectedDot> &group)
{
    constexpr size_t kStepDots = 120;
    if (group.size() <= kStepDots)
        return group;
    const auto [cx, cy] = middleOf(group);
    std::vector<DetectedDot> nearest = group;
    std::nth_element(nearest.begin(), nearest.begin() + long(kStepDots), nearest.end(),
                     [&](const DetectedDot &a, const DetectedDot &b) {
                         return std::hypot(a.x - cx, a.y - cy) < std::hypot(b.x - cx, b.y - cy);
                     });
    nearest.resize(kStepDots);
    return nearest;
}

// A group of dots found at half size; `all` holds every dot of the window in full-size pixels.
std::optional<DotPeenCandidate> groupCandidate(const cv::Mat &window,
                                               const std::vector<DetectedDot> &halfGroup,
                                               const std::vector<DetectedDot> &all, double link)
{
    const std::vector<DetectedDot> group = fullSize(halfGroup);
    const std::optional<LatticeSteps> steps = estimateLatticeSteps(central(group));
    if (!steps)
        return std::nullopt;

    // Node indices of the group, its range without stray lines, then a fit over that range.
    std::vector<OnNode> nodes = propagatedNodes(group, *steps, link);
    if (2 * nodes.size() < group.size())
        for (const LatticeSteps &square : squareSteps(*steps)) {
            std::vector<OnNode> other = propagatedNodes(group, square, link);
            if (other.size() > nodes.size())
                nodes = std::move(other);
        }
    std::map<int, int> colCount, rowCount;
    for (const OnNode &p : nodes) {
        ++colCount[p.c];
        ++rowCount[p.r];
    }
    int c0, c1, r0, r1;
    if (nodes.size() < kMinGroup || !indexRange(colCount, c0, c1) || !indexRange(rowCount, r0, r1))
        return std::nullopt;
    std::optional<Lattice> fit = fitProjective(nodes, c0, c1, r0, r1);
    if (!fit)
        return std::nullopt;
    // With the fitted lattice every dot of the window may join and the range may widen; the
    // lattice is fitted again after every step, so its pitch follows a tilted symbol outwards.
    for (int pass = 0; pass < 2 * kMaxSpan; ++pass) {
        nodes = onLattice(all, *fit);
        const bool grew = extendRange(nodes, c0, c1, r0, r1);
        if (const std::optional<Lattice> refit = fitProjective(nodes, c0, c1, r0, r1))
            fit = refit;
        if (!grew && pass > 0)
            break;
    }
    if (!symbolSpans(std::min(c1 - c0, r1 - r0) + 1, std::max(c1 - c0, r1 - r0) + 1))
        return std::nullopt;
    // The patch is read as exactly the symbol's lines, so the ranges take the nearest symbol
    // size: a range with a stray line (gaps between bright dots, a pit's second spot) or a lost
    // one would put every module of the patch off its node.
    const bool oblong = std::max(c1 - c0, r1 - r0) + 1 >= 2 * (std::min(c1 - c0, r1 - r0) + 1);
    const bool wide = c1 - c0 > r1 - r0;
    const int square = (c1 - c0 + 1) + (r1 - r0 + 1) >= 31 ? 16 : 14;
    fitRange(nodes, true, c0, c1, r0, r1, oblong ? (wide ? 32 : 8) : square);
    fitRange(nodes, false, r0, r1, c0, c1, oblong ? (wide ? 8 : 32) : square);
    const int cols = c1 - c0 + 1;
    const int rows = r1 - r0 + 1;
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
    const double la = 0.5 * (cv::norm(quad[1] - quad[0]) + cv::norm(quad[2] - quad[3]));
    const double lb = 0.5 * (cv::norm(quad[3] - quad[0]) + cv::norm(quad[2] - quad[1]));
    candidate.area = la * lb;
    candidate.onLattice = true;
    candidate.aspect = std::min(la, lb) / std::max(la, lb);
    return candidate;
}

} // namespace

namespace {

// Candidates from the dots one detector finds on the smoothed half-size window.
std::vector<DotPeenCandidate> candidatesFromDots(const cv::Mat &window, const cv::Mat &halfWindow,
                                                 double smoothing,
                                                 const DotDetectorParams &detector,
                                                 int maxCandidates)
{
    std::vector<DotPeenCandidate> candidates;
    cv::Mat smooth;
    cv::GaussianBlur(halfWindow, smooth, cv::Size(0, 0), smoothing);
    std::vector<DetectedDot> dots = detectDots(smooth, detector);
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
        if (std::optional<DotPeenCandidate> c =
                groupCandidate(window, group, all, 2.0 * kLink * pitch))
            candidates.push_back(std::move(*c));
    }
    return candidates;
}

} // namespace

std::vector<DotPeenCandidate> dotClusterCandidates(const cv::Mat &window, const cv::Mat &halfWindow,
                                                   int maxCandidates, DotScale scale)
{
    if (window.empty() || window.type() != CV_8UC1 || halfWindow.empty() ||
        halfWindow.type() != CV_8UC1 || halfWindow.cols < 30 || halfWindow.rows < 30)
        return {};
    DotDetectorParams half; // the default detector at half the scale
    half.minRadius = 1.0f;
    half.maxRadius = 2.5f;
    half.sobelKernel = 3;
    half.blurKernel = 5;
    half.nmsKernel = 5;
    if (scale == DotScale::Fine)
        return candidatesFromDots(window, halfWindow, kSmoothing, half, maxCandidates);
    DotDetectorParams coarse = half;
    coarse.minRadius = 1.5f;
    coarse.maxRadius = 3.5f;
    coarse.nmsKernel = 7;
    return candidatesFromDots(window, halfWindow, kCoarseSmoothing, coarse, maxCandidates);
}
