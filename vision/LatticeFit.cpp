/*
 * Tests one guess of a dot lattice (two directions and two pitches) against a cluster of peaks and
 * collects the 14- and 16-module windows that look like a symbol. The peaks get integer indices, a
 * lattice is fitted to them by least squares, and the indexing is repeated once through that fit.
 * Windows are then slid over the index range; each is sampled from the darkness image, thresholded
 * and scored by peak support, background level and how well its border matches a finder pattern. A
 * hypothesis with too few peaks or an implausible lattice adds nothing to the caller's lists.
 */
#include "vision/DotLattice.h"

#include "decoder/Rounding.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kTwoPi = 6.283185307179586;

// Node (i, j) lies at origin + i * a + j * b in pixels; i runs along a window's columns and j
// along its rows.
struct Lattice
{
    double originX = 0, originY = 0, ax = 0, ay = 0, bx = 0, by = 0;
};

// Peaks matched to lattice nodes, with the bounds of the indices used. Two peaks may share a node;
// both are kept.
struct Assignment
{
    std::vector<LatticeObservation> observations;
    int minI = 0, maxI = 0, minJ = 0, maxJ = 0;

    // A difference, not a count: 14 columns span 13.
    int spanI() const { return maxI - minI; }
    int spanJ() const { return maxJ - minJ; }
    bool spansUsable() const
    {
        return spanI() >= 6 && spanI() <= 24 && spanJ() >= 6 && spanJ() <= 24;
    }

    void add(int i, int j, const LatticePeak &peak)
    {
        // The first peak sets the bounds; starting from the default 0 could stretch the range to
        // an index no peak has.
        if (observations.empty()) {
            minI = maxI = i;
            minJ = maxJ = j;
        }
        minI = std::min(minI, i);
        maxI = std::max(maxI, i);
        minJ = std::min(minJ, j);
        maxJ = std::max(maxJ, j);
        observations.push_back({i, j, peak.x, peak.y, peak.weight});
    }

    // Accepts the peak at fractional lattice coordinates (s, t) when it lies near a node.
    void offer(double s, double t, const LatticePeak &peak)
    {
        const int i = roundHalfAwayFromZero(s);
        const int j = roundHalfAwayFromZero(t);
        // A radius in units of the pitch: (3.3, 5.2) is 0.36 from node (3, 5) and accepted, (3.3,
        // 5.3) is 0.42 away and dropped.
        if (std::hypot(s - i, t - j) <= 0.4)
            add(i, j, peak);
    }
};

std::optional<Lattice> fit(const std::vector<LatticeObservation> &observations)
{
    Lattice l;
    if (!fitLattice(observations, l.originX, l.originY, l.ax, l.ay, l.bx, l.by))
        return std::nullopt;
    return l;
}

// Step lengths within the pitch range and directions not too far from perpendicular.
bool latticeUsable(const Lattice &l)
{
    if (!std::isfinite(l.originX) || !std::isfinite(l.originY))
        return false;
    const double a = std::hypot(l.ax, l.ay);
    const double b = std::hypot(l.bx, l.by);
    // The dot product limit means |cos| <= 0.3, so the axes meet at roughly 73 to 107 degrees. A
    // NaN step fails these comparisons and is rejected too.
    return a >= 7 && a <= 14 && b >= 7 && b <= 14 &&
           std::abs(l.ax * l.bx + l.ay * l.by) <= 0.3 * a * b;
}

struct Sample
{
    int X = 0;
    int Y = 0;
};

// Pixel of lattice index (i, j), or none when it lies within 2 px of the image border.
std::optional<Sample> samplePoint(const Lattice &l, int i, int j, int rows, int cols)
{
    const int X = roundHalfAwayFromZero(l.ax * i + l.originX + l.bx * j);
    const int Y = roundHalfAwayFromZero(l.ay * i + l.originY + l.by * j);
    // The margin also keeps the 3x3 neighbourhood read in enhancedEvaluation inside the image.
    if (X < 2 || X >= cols - 2 || Y < 2 || Y >= rows - 2)
        return std::nullopt;
    return Sample{X, Y};
}

float valueAtRank(const float *values, int n, int rank)
{
    // A copy, since nth_element reorders and the caller still needs the values in grid order. The
    // rank counts from 0.
    std::vector<float> copy(values, values + n);
    std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
    return copy[rank];
}

void threshold(const float *values, int n, float t, unsigned char *bits)
{
    // Strictly greater: with t at rank 82 of 196, at most 113 modules come out as 1.
    for (int k = 0; k < n; ++k)
        bits[k] = values[k] > t ? 1 : 0;
}

LatticeWindow makeWindow(double score, int N, int i0, int j0, const Lattice &l, float t,
                         const float *values)
{
    LatticeWindow w;
    w.score = score;
    w.size = N;
    w.i0 = i0;
    w.j0 = j0;
    w.originX = l.originX;
    w.originY = l.originY;
    w.ax = l.ax;
    w.ay = l.ay;
    w.bx = l.bx;
    w.by = l.by;
    w.threshold = t;
    std::copy(values, values + N * N, w.values.begin());
    return w;
}

struct WindowSupport
{
    double ws = 0.0; // inside weight minus twice the outside weight
    double bs = 0.0; // the same with a bonus for peaks on the window border (size 14)
    std::vector<LatticeObservation> inliers;
};

WindowSupport windowSupport(const std::vector<LatticeObservation> &observations, int N, int i0,
                            int j0)
{
    WindowSupport s;
    for (const LatticeObservation &o : observations) {
        const bool inside = o.i >= i0 && o.i < i0 + N && o.j >= j0 && o.j < j0 + N;
        if (!inside) {
            s.ws -= 2.0 * o.weight;
            s.bs -= 2.0 * o.weight;
            continue;
        }
        s.ws += o.weight;
        s.bs += o.weight;
        if (N == 14) {
            // The bonus is given once, also at a corner: a border peak of weight 2 adds 3.3 to bs
            // and 2 to ws, while outside the window it would cost 4 in both.
            if (o.i == i0 || o.i == i0 + 13 || o.j == j0 || o.j == j0 + 13)
                s.bs += 0.65 * o.weight;
            s.inliers.push_back(o);
        }
    }
    return s;
}

// Size 16 needs at least three peaks on each border line of the window.
bool bordersOccupied(const std::vector<LatticeObservation> &observations, int i0, int j0)
{
    int left = 0, right = 0, top = 0, bottom = 0;
    for (const LatticeObservation &o : observations) {
        if (o.i < i0 || o.i >= i0 + 16 || o.j < j0 || o.j >= j0 + 16)
            continue;
        left += o.i == i0;
        right += o.i == i0 + 15;
        top += o.j == j0;
        bottom += o.j == j0 + 15;
    }
    return left >= 3 && right >= 3 && top >= 3 && bottom >= 3;
}

std::optional<LatticeWindow> plainEvaluation(const LatticeImages &images, const Lattice &l, int N,
                                             int i0, int j0, double ws, int finderMin)
{
    // Both images are read as 32-bit float at the same pixel, and the bounds come from `darkness`
    // alone, so `background` must be at least as large.
    const int rows = images.darkness.rows;
    const int cols = images.darkness.cols;
    float values[256] = {};
    int count = 0;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const auto p = samplePoint(l, i0 + c, j0 + r, rows, cols);
            if (!p)
                return std::nullopt;
            values[r * N + c] = images.darkness.at<float>(p->Y, p->X);
            const float bg = images.background.at<float>(p->Y, p->X);
            count += bg >= 46.0f && bg <= 205.0f;
        }
    }
    const int n = N * N;
    // Size 14 takes the value at rank 82, size 16 the median, the mean of ranks 127 and 128 out of
    // 256.
    const float t = N == 14 ? valueAtRank(values, n, 82)
                            : (valueAtRank(values, n, 127) + valueAtRank(values, n, 128)) * 0.5f;
    unsigned char bits[256] = {};
    threshold(values, n, t, bits);
    const int finder = latticeFinderScore(bits, N);
    if (finder < finderMin)
        return std::nullopt;
    // The factors bring both sizes to one scale: a perfect finder scores 4N, and 64 x 14 / 16
    // equals the 56 of size 14. The background count is likewise scaled to 196 modules.
    const double score = ws + 1.5 * count * (196.0 / (N * N)) + 3.0 * finder * (14.0 / N);
    return makeWindow(score, N, i0, j0, l, t, values);
}

std::optional<LatticeWindow> enhancedEvaluation(const LatticeImages &images,
                                                const Lattice &hypothesisLattice, int i0, int j0,
                                                const WindowSupport &support)
{
    constexpr int N = 14;
    Lattice l = hypothesisLattice;
    // Peaks outside the window may bend the fit, so the lattice is refitted to the inliers alone.
    // Their indices are unchanged, hence i0 and j0 still apply. A refit outside the pitch or angle
    // limits is ignored and the hypothesis lattice stays.
    if (support.inliers.size() >= 18) {
        const auto refit = fit(support.inliers);
        if (refit) {
            const double a = std::hypot(refit->ax, refit->ay);
            const double b = std::hypot(refit->bx, refit->by);
            if (a >= 7 && a <= 14 && b >= 7 && b <= 14 &&
                std::abs(refit->ax * refit->bx + refit->ay * refit->by) <= 0.3 * a * b)
                l = *refit;
        }
    }

    const int rows = images.darkness.rows;
    const int cols = images.darkness.cols;
    float raw[196];
    int count = 0;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const auto p = samplePoint(l, i0 + c, j0 + r, rows, cols);
            if (!p)
                return std::nullopt;
            // Blending in the strongest of the 3x3 pixels forgives a sample point slightly off the
            // dot's centre: 10 at the centre and a maximum of 20 give 5.5 + 9 = 14.5.
            float neighbourhoodMax = -1e30f;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    neighbourhoodMax =
                        std::max(neighbourhoodMax, images.darkness.at<float>(p->Y + dy, p->X + dx));
            raw[r * N + c] =
                0.55f * images.darkness.at<float>(p->Y, p->X) + 0.45f * neighbourhoodMax;
            const float bg = images.background.at<float>(p->Y, p->X);
            count += bg >= 46.0f && bg <= 235.0f;
        }
    }

    // Local contrast stretch over a 5x5 module neighbourhood.
    float values[256] = {};
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            float lo = 1e30f, hi = -1e30f;
            for (int rr = std::max(r - 2, 0); rr <= std::min(r + 2, N - 1); ++rr)
                for (int cc = std::max(c - 2, 0); cc <= std::min(c + 2, N - 1); ++cc) {
                    lo = std::min(lo, raw[rr * N + cc]);
                    hi = std::max(hi, raw[rr * N + cc]);
                }
            const float range = hi - lo;
            const float v = raw[r * N + c];
            // A nearly flat neighbourhood is left as it is, since stretching would amplify noise.
            // With lo = 2, range = 4 and v = 4 the result is 1.5 * 2 * 0.45 + 4 * 0.55 = 3.55.
            // Reading `raw` and writing `values` keeps stretched results out of later
            // neighbourhoods.
            values[r * N + c] =
                range >= 2.2f ? 6.0f / std::max(range, 2.5f) * (v - lo) * 0.45f + v * 0.55f : v;
        }
    }
    const float t = valueAtRank(values, N * N, 82);
    unsigned char bits[256] = {};
    threshold(values, N * N, t, bits);
    const int finder = latticeFinderScore(bits, N);
    if (finder < 34)
        return std::nullopt;
    // With the border bonus and the wider background limit, this score is not comparable with a
    // plain one, so the two kinds are kept in separate lists.
    const double score = support.bs + 1.5 * count + 3.0 * finder;
    return makeWindow(score, N, i0, j0, l, t, values);
}

} // namespace

// Weighted least squares for x = originX + i * ax + j * bx, and the same for y. Below 18
// observations it returns false and leaves the outputs untouched. Only the origin is checked for
// being finite; judging the steps is left to the caller.
bool fitLattice(const std::vector<LatticeObservation> &observations, double &originX,
                double &originY, double &ax, double &ay, double &bx, double &by)
{
    const int n = int(observations.size());
    if (n < 18)
        return false;
    cv::Mat A(n, 3, CV_64F), bxVec(n, 1, CV_64F), byVec(n, 1, CV_64F);
    for (int k = 0; k < n; ++k) {
        const LatticeObservation &o = observations[k];
        const double w = o.weight;
        // Both sides of each equation are multiplied by the weight, so a peak of weight 2 counts
        // four times in the squared error.
        A.at<double>(k, 0) = w;
        A.at<double>(k, 1) = o.i * w;
        A.at<double>(k, 2) = o.j * w;
        bxVec.at<double>(k) = w * o.x;
        byVec.at<double>(k) = w * o.y;
    }
    cv::Mat solX, solY;
    // x and y share the matrix but are solved separately. SVD also yields a solution when the
    // peaks do not determine both steps.
    if (!cv::solve(A, bxVec, solX, cv::DECOMP_SVD) || !cv::solve(A, byVec, solY, cv::DECOMP_SVD))
        return false;
    originX = solX.at<double>(0);
    ax = solX.at<double>(1);
    bx = solX.at<double>(2);
    originY = solY.at<double>(0);
    ay = solY.at<double>(1);
    by = solY.at<double>(2);
    return std::isfinite(originX) && std::isfinite(originY);
}

// Counts the border modules that agree with two adjacent solid sides and two alternating ones,
// tries the four quarter turns and returns the best count, at most 4N, or 0 when no turn
// qualifies. Corners count once for each side they belong to.
int latticeFinderScore(const unsigned char *bits, int N)
{
    auto at = [&](int r, int c) { return bits[r * N + c] != 0; };
    int best = 0;
    for (int k = 0; k < 4; ++k) {
        int total = 0;
        int alt1On = 0, alt1Off = 0, alt2On = 0, alt2Off = 0;
        for (int t = 0; t < N; ++t) {
            const int s = N - 1 - t;
            int solid1r, solid1c, solid2r, solid2c, alt1r, alt1c, alt2r, alt2c;
            switch (k) {
            case 0:
                solid1r = N - 1, solid1c = t, solid2r = t, solid2c = 0;
                alt1r = 0, alt1c = t, alt2r = t, alt2c = N - 1;
                break;
            case 1:
                solid1r = t, solid1c = 0, solid2r = 0, solid2c = s;
                alt1r = t, alt1c = N - 1, alt2r = N - 1, alt2c = s;
                break;
            case 2:
                solid1r = 0, solid1c = s, solid2r = s, solid2c = N - 1;
                alt1r = N - 1, alt1c = s, alt2r = s, alt2c = 0;
                break;
            default:
                solid1r = s, solid1c = N - 1, solid2r = N - 1, solid2c = t;
                alt1r = s, alt1c = 0, alt2r = 0, alt2c = t;
                break;
            }
            total += at(solid1r, solid1c) + at(solid2r, solid2c);
            // The first alternating side starts set at the corner it shares with a solid side; the
            // second starts clear where the two alternating sides meet. They agree at that corner
            // because N is even.
            const bool alt1Expected = t % 2 == 0;
            const bool alt2Expected = t % 2 == 1;
            if (at(alt1r, alt1c) == alt1Expected) {
                ++total;
                (alt1Expected ? alt1On : alt1Off) += 1;
            }
            if (at(alt2r, alt2c) == alt2Expected) {
                ++total;
                (alt2Expected ? alt2On : alt2Off) += 1;
            }
        }
        // Without this a fully set border would pass: 2N solid plus N alternating matches make 42
        // for N = 14, above the minimum of 34, yet its clear-module counts are 0.
        const bool qualifies = alt1On >= 3 && alt1Off >= 3 && alt2On >= 3 && alt2Off >= 3;
        if (qualifies)
            best = std::max(best, total);
    }
    return best;
}

void evaluateLatticeHypothesis(const LatticeImages &images, const LatticeCluster &cluster,
                               const LatticeHypothesis &hypothesis,
                               std::vector<LatticeWindow> &plainWindows,
                               std::vector<LatticeWindow> &enhancedWindows)
{
    const double cos1 = std::cos(hypothesis.angle1 * kDegToRad);
    const double sin1 = std::sin(hypothesis.angle1 * kDegToRad);
    const double cos2 = std::cos(hypothesis.angle2 * kDegToRad);
    const double sin2 = std::sin(hypothesis.angle2 * kDegToRad);

    // Phase of the lattice along both directions.
    double su = 0, cu = 0, sv = 0, cv_ = 0;
    // A weighted circular mean finds the offset of the peaks from whole multiples of the pitch.
    // Angles are used because fractions wrap: 0.95 and 0.05 average to 0, not 0.5.
    for (const LatticePeak &p : cluster.peaks) {
        const double X = p.x - cluster.centroidX;
        const double Y = p.y - cluster.centroidY;
        const double u = (X * cos1 + Y * sin1) / hypothesis.pitch1 * kTwoPi;
        const double v = (X * cos2 + Y * sin2) / hypothesis.pitch2 * kTwoPi;
        su += p.weight * std::sin(u);
        cu += p.weight * std::cos(u);
        sv += p.weight * std::sin(v);
        cv_ += p.weight * std::cos(v);
    }
    const double phase1 = std::atan2(su, cu) / kTwoPi;
    const double phase2 = std::atan2(sv, cv_) / kTwoPi;

    Assignment assignment;
    for (const LatticePeak &p : cluster.peaks) {
        const double X = p.x - cluster.centroidX;
        const double Y = p.y - cluster.centroidY;
        assignment.offer((X * cos1 + Y * sin1) / hypothesis.pitch1 - phase1,
                         (X * cos2 + Y * sin2) / hypothesis.pitch2 - phase2, p);
    }
    if (assignment.observations.size() < 18 || !assignment.spansUsable())
        return;
    auto lattice = fit(assignment.observations);
    if (!lattice)
        return;

    // Assign again through the fitted lattice, which follows perspective better.
    const double det = lattice->ax * lattice->by - lattice->bx * lattice->ay;
    // The determinant is the cell area in square pixels, 100 for a 10 px square grid; near zero,
    // the division below would blow up.
    if (std::abs(det) > 10) {
        Assignment again;
        for (const LatticePeak &p : cluster.peaks) {
            const double dx = p.x - lattice->originX;
            const double dy = p.y - lattice->originY;
            again.offer((dx * lattice->by - dy * lattice->bx) / det,
                        (dy * lattice->ax - dx * lattice->ay) / det, p);
        }
        // The second indexing is taken only if it matches at least as many peaks and can be
        // fitted. Observations and lattice are replaced together, because the indices have meaning
        // only with the lattice fitted to them.
        if (again.observations.size() >= assignment.observations.size() && again.spansUsable()) {
            if (const auto refit = fit(again.observations)) {
                assignment = std::move(again);
                lattice = refit;
            }
        }
    }
    if (!latticeUsable(*lattice))
        return;

    const std::vector<LatticeObservation> &obs = assignment.observations;
    const int minI = assignment.minI, maxI = assignment.maxI;
    const int minJ = assignment.minJ, maxJ = assignment.maxJ;
    for (const int N : {14, 16}) {
        // Size 16 is tried only when the peaks span at least 15 index positions in both
        // directions.
        if (N == 16 && (assignment.spanI() < 14 || assignment.spanJ() < 14))
            continue;
        const int finderMin = N == 14 ? 34 : 40;
        // The starts reach past the peaks, so windows whose border dots were not found are still
        // tried: for indices 0 to 13, size 14 starts run from -4 to 4.
        const int iFrom = N == 14 ? std::min(minI - 4, maxI - 15) : minI - 4;
        const int iTo = N == 14 ? std::max(minI + 2, maxI - 9) : maxI - 11;
        const int jFrom = N == 14 ? std::min(minJ - 4, maxJ - 15) : minJ - 4;
        const int jTo = N == 14 ? std::max(minJ + 2, maxJ - 9) : maxJ - 11;

        std::optional<LatticeWindow> bestPlain, bestEnhanced, secondEnhanced;
        for (int i0 = iFrom; i0 <= iTo; ++i0) {
            for (int j0 = jFrom; j0 <= jTo; ++j0) {
                if (N == 16 && !bordersOccupied(obs, i0, j0))
                    continue;
                const WindowSupport support = windowSupport(obs, N, i0, j0);
                if (auto plain =
                        plainEvaluation(images, *lattice, N, i0, j0, support.ws, finderMin)) {
                    if (!bestPlain || plain->score > bestPlain->score)
                        bestPlain = std::move(plain);
                }
                if (N != 14)
                    continue;
                if (auto enhanced = enhancedEvaluation(images, *lattice, i0, j0, support)) {
                    if (!bestEnhanced) {
                        bestEnhanced = std::move(enhanced);
                    } else if (enhanced->score > bestEnhanced->score) {
                        // The old best must move to second place before it is overwritten. Scores
                        // of 300, 320 and 310 end with 320 best and 310 second.
                        secondEnhanced = std::move(bestEnhanced);
                        bestEnhanced = std::move(enhanced);
                    } else if (!secondEnhanced || enhanced->score > secondEnhanced->score) {
                        secondEnhanced = std::move(enhanced);
                    }
                }
            }
        }
        // One hypothesis adds at most one plain window per size, and two enhanced ones for size
        // 14.
        if (bestPlain)
            plainWindows.push_back(*bestPlain);
        if (N == 14) {
            if (bestEnhanced)
                enhancedWindows.push_back(*bestEnhanced);
            if (secondEnhanced)
                enhancedWindows.push_back(*secondEnhanced);
        }
    }
}
