/*
 * Turns scored lattice windows into synthetic candidates. Both lists are sorted in place by score
 * and joined, plain windows ahead of enhanced ones, and the ranking is cut to a fixed number. For
 * each window kept, the frame corners are computed from its lattice and a patch is drawn from its
 * module values for one or more thresholds, so that a symbol whose dot cut-off is uncertain gets
 * several readings.
 */
#include "vision/DotLattice.h"

#include "decoder/Rounding.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Counts windows, not patches: a 14-module window yields three patches, so there can be 15
// candidates. Five plain windows leave no room for enhanced ones.
constexpr int kMaxRendered = 5;

void sortByScore(std::vector<LatticeWindow> &windows)
{
    std::stable_sort(
        windows.begin(), windows.end(),
        [](const LatticeWindow &a, const LatticeWindow &b) { return a.score > b.score; });
}

struct Levels
{
    float p15 = 0, p38 = 0, pMid = 0, p90 = 0;
};

Levels windowLevels(const LatticeWindow &w)
{
    const int n = w.size * w.size;
    std::vector<float> s(w.values.begin(), w.values.begin() + n);
    std::sort(s.begin(), s.end());
    // Ranks in the sorted values; for 14x14 (n = 196) they are 29, 74, the mean of 82 and 98, and
    // 176.
    return {s[n * 15 / 100], s[n * 38 / 100], (s[n * 42 / 100] + s[n / 2]) * 0.5f, s[n * 90 / 100]};
}

// A clean synthetic patch, 10 px per module: dark dots of radius 3 on a light ground, their
// darkness following how far each module lies above the threshold.
cv::Mat renderPatch(const LatticeWindow &w, float T, const Levels &levels)
{
    const int N = w.size;
    cv::Mat patch(10 * N, 10 * N, CV_8UC1, cv::Scalar(215));
    const float hiScale = std::max(levels.p90 - T, 1.5f);
    const float loScale = std::max(T - levels.p15, 1.0f);
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const float v = w.values[r * N + c];
            // Modules above T get grey 80 down to 40, the others 203 or lighter, so the two groups
            // stay far apart. With T = 10 and p90 = 20, v = 15 gives k = 155, grey 60.
            int k = 0;
            if (v > T)
                k = roundHalfAwayFromZero(
                    135.0f + 40.0f * std::min(std::max((v - T) / hiScale, 0.0f), 1.0f));
            else if (v > levels.p15)
                k = roundHalfAwayFromZero(
                    13.0f * std::min(std::max((v - levels.p15) / loScale, 0.0f), 0.95f));
            if (k > 0)
                cv::circle(patch, cv::Point(10 * c + 5, 10 * r + 5), 3,
                           cv::Scalar(std::min(std::max(215 - k, 35), 214)), cv::FILLED, cv::LINE_8,
                           0);
        }
    }
    return patch;
}

} // namespace

void renderLatticeCandidates(std::vector<LatticeWindow> &plainWindows,
                             std::vector<LatticeWindow> &enhancedWindows,
                             const DotPeenLocatorParams &params,
                             std::vector<DotPeenCandidate> &candidates)
{
    sortByScore(plainWindows);
    sortByScore(enhancedWindows);
    // Points into the two vectors, which must not change from here on.
    std::vector<const LatticeWindow *> ranking;
    for (const LatticeWindow &w : plainWindows)
        ranking.push_back(&w);
    for (const LatticeWindow &w : enhancedWindows)
        ranking.push_back(&w);
    if (ranking.size() > size_t(kMaxRendered))
        ranking.resize(kMaxRendered);

    for (const LatticeWindow *w : ranking) {
        const int N = w->size;
        const double La = N * std::hypot(w->ax, w->ay);
        const double Lb = N * std::hypot(w->bx, w->by);
        const double longSide = std::max(La, Lb);
        const double shortSide = std::min(La, Lb);

        auto P = [&](double u, double v) {
            return cv::Point2f(float(w->originX + w->ax * u + w->bx * v),
                               float(w->originY + w->ay * u + w->by * v));
        };
        // The outer edges of the window's outer modules.
        const cv::Point2f quad[4] = {P(w->i0 - 0.5, w->j0 - 0.5), P(w->i0 + N - 0.5, w->j0 - 0.5),
                                     P(w->i0 + N - 0.5, w->j0 + N - 0.5),
                                     P(w->i0 - 0.5, w->j0 + N - 0.5)};
        cv::Point2f corners[4];
        orderQuadCorners(quad, corners);

        const Levels levels = windowLevels(*w);
        std::vector<float> thresholds{w->threshold};
        // At size 14, the 38 % level and the middle level give a second and third reading with a
        // different number of dark dots.
        if (N == 14) {
            thresholds.push_back(levels.p38);
            thresholds.push_back(levels.pMid);
        }
        for (const float T : thresholds) {
            DotPeenCandidate candidate;
            candidate.shape = N == 16 ? 1 : 0;
            candidate.aspect = std::clamp(shortSide / longSide, params.aspectMin, params.aspectMax);
            // A 10 px pitch over 14 modules gives 140 x 140 = 19600; clamping keeps the figure
            // within the range accepted for outline contours.
            candidate.area = std::clamp(La * Lb, params.contourAreaMin, params.contourAreaMax);
            std::copy(corners, corners + 4, candidate.corners);
            candidate.patch = renderPatch(*w, T, levels);
            candidates.push_back(std::move(candidate));
        }
    }
}
