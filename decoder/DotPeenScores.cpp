/*
 * Scores how much a sampled module grid or an image patch looks like a Data Matrix symbol; higher
 * is better. The two grid scores count border modules that match the solid and the alternating
 * sides, and give 0 when the grid is malformed or the match too weak. `dotPeenImageStats` weighs
 * grey levels and geometry instead, so its values are on another scale. The functions share no
 * state and need no order of calls.
 */
#include "decoder/DotPeenScores.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

bool dark(const cv::Mat &m, int r, int c)
{
    return m.at<uchar>(r, c) != 0;
}

// Scores one placement of the solid row and column, with the shorter side as rows. A perfect 8x32
// grid gives 32 + 7 + 31 + 6 = 76.
int landscapeFinderScore(const cv::Mat &m, bool fromTop, bool fromRight)
{
    const int S = m.rows;
    const int L = m.cols;
    auto column = [&](int j) { return fromRight ? L - 1 - j : j; };

    const int solidRowIndex = fromTop ? 0 : S - 1;
    int solidRow = 0;
    for (int j = 0; j < L; ++j)
        solidRow += dark(m, solidRowIndex, column(j));

    const int solidColIndex = fromRight ? L - 1 : 0;
    int solidCol = 0;
    // Leaves out the corner shared with the solid row, already counted there.
    for (int r = fromTop ? 1 : 0; r <= (fromTop ? S - 1 : S - 2); ++r)
        solidCol += dark(m, r, solidColIndex);

    const int timingRowIndex = fromTop ? S - 1 : 0;
    int timingRow = 0;
    int lightHits = 0;
    // `j` counts from the solid column, whose own module at 0 is skipped: even steps should be
    // dark, odd ones light.
    for (int j = 1; j < L; ++j) {
        const bool isDark = dark(m, timingRowIndex, column(j));
        if (j % 2 == 0 && isDark) {
            ++timingRow;
        } else if (j % 2 == 1 && !isDark) {
            ++timingRow;
            ++lightHits;
        }
    }

    const int timingColIndex = fromRight ? 0 : L - 1;
    int timingCol = 0;
    for (int k = 1; k <= S - 2; ++k) {
        const int r = fromTop ? S - 1 - k : k;
        // `k` counts from the timing row, so adding S ties the parity to the solid row: with S =
        // 8, k = 6 lies next to it and must be light.
        const bool darkExpected = (S + k) % 2 == 1;
        timingCol += dark(m, r, timingColIndex) == darkExpected;
    }

    // An all-dark grid fills the solid row but has no light hits, and an all-light one the
    // reverse, so both score 0.
    if (solidRow < 8 || lightHits < 8)
        return 0;
    return solidRow + solidCol + timingRow + timingCol;
}

} // namespace

int squarePatternScore(const cv::Mat &modules)
{
    const int n = modules.rows;
    if (modules.empty() || modules.type() != CV_8UC1 || modules.cols != n)
        return 0;
    // For n = 14 each solid side needs 10 of 14 dark modules, and each half of a timing side 5
    // matches of 7; a perfect placement scores 56.
    const int m = std::max(4, n / 2 - 2);
    const int s = n * 3 / 4;
    const cv::Mat &M = modules;
    int best = 0;
    // Tries the solid pair meeting at bottom-left, top-left, top-right and bottom-right. `ip`
    // walks a side backwards so that one even/odd rule fits each turn.
    for (int placement = 0; placement < 4; ++placement) {
        int solid1 = 0, solid2 = 0;
        int t1Even = 0, t1Odd = 0, t2Even = 0, t2Odd = 0;
        for (int i = 0; i < n; ++i) {
            const int ip = n - 1 - i;
            bool s1, s2, t1, t2;
            switch (placement) {
            case 0:
                s1 = dark(M, n - 1, i), s2 = dark(M, i, 0), t1 = dark(M, 0, i),
                t2 = dark(M, i, n - 1);
                break;
            case 1:
                s1 = dark(M, i, 0), s2 = dark(M, 0, ip), t1 = dark(M, i, n - 1),
                t2 = dark(M, n - 1, ip);
                break;
            case 2:
                s1 = dark(M, 0, ip), s2 = dark(M, ip, n - 1), t1 = dark(M, n - 1, ip),
                t2 = dark(M, ip, 0);
                break;
            default:
                s1 = dark(M, ip, n - 1), s2 = dark(M, n - 1, i), t1 = dark(M, ip, 0),
                t2 = dark(M, 0, i);
                break;
            }
            solid1 += s1;
            solid2 += s2;
            const bool even = i % 2 == 0;
            // Timing side 1 is dark at even i, side 2 at odd i.
            if (even) {
                t1Even += t1;
                t2Even += !t2;
            } else {
                t1Odd += !t1;
                t2Odd += t2;
            }
        }
        if (solid1 < s || solid2 < s || t1Even < m || t1Odd < m || t2Even < m || t2Odd < m)
            continue;
        best = std::max(best, solid1 + solid2 + t1Even + t1Odd + t2Even + t2Odd);
    }
    return best;
}

int scoreFinderPattern(const cv::Mat &modules, bool fromTop, bool fromRight)
{
    if (modules.empty() || modules.type() != CV_8UC1)
        return 0;
    // After transposing, `fromTop` picks the original left column and `fromRight` the original
    // bottom row.
    if (modules.rows > modules.cols)
        return landscapeFinderScore(modules.t(), fromTop, fromRight);
    return landscapeFinderScore(modules, fromTop, fromRight);
}

double dotPeenImageStats(const DotPeenCandidate &candidate, size_t index)
{
    const cv::Mat &patch = candidate.patch;
    if (patch.empty() || patch.cols < 8 || patch.rows < 8 || patch.type() != CV_8UC1)
        return -1e9;

    const int step = std::max(2, std::min(patch.rows, patch.cols) / 64);
    std::array<int, 256> histogram{};
    long samples = 0, pairs = 0, edges = 0;
    for (int y = 0; y < patch.rows; y += step) {
        const uchar *row = patch.ptr<uchar>(y);
        const uchar *below = y + step < patch.rows ? patch.ptr<uchar>(y + step) : nullptr;
        for (int x = 0; x < patch.cols; x += step) {
            ++histogram[row[x]];
            ++samples;
            if (x + step < patch.cols) {
                ++pairs;
                edges += std::abs(int(row[x]) - int(row[x + step])) >= 18;
            }
            if (below) {
                ++pairs;
                edges += std::abs(int(row[x]) - int(below[x])) >= 18;
            }
        }
    }

    // At least one sample, or a small patch would take level 0 as its 5% point: 16 * 5 / 100 is 0.
    const long t5 = std::max(1L, samples * 5 / 100);
    const long t95 = std::max(t5, samples * 95 / 100);
    int p5 = 255, p95 = 255;
    bool p5Found = false;
    long running = 0;
    for (int level = 0; level < 256; ++level) {
        running += histogram[level];
        if (!p5Found && running >= t5) {
            p5 = level;
            p5Found = true;
        }
        if (running >= t95) {
            p95 = level;
            break;
        }
    }

    const int spread = p95 - p5;
    double range = std::clamp(spread / 120.0, 0.0, 1.2);
    // Pushes nearly flat patches down: a spread of 12 gives 0.1 - 2.0 = -1.9, weighted to -3.8.
    if (spread < 16)
        range -= 2.0;

    const int mid = (p5 + p95) / 2;
    long darkSamples = 0;
    for (int level = 0; level <= mid; ++level)
        darkSamples += histogram[level];
    const double f = double(darkSamples) / double(samples);
    // Full marks for 8% to 55% dark samples, ramping to 0 at 3% and 75% and dropping to -1 beyond;
    // 65% gives 0.5.
    double darkTerm = -1.0;
    if (f >= 0.08 && f <= 0.55)
        darkTerm = 1.0;
    else if (f >= 0.03 && f < 0.08)
        darkTerm = (f - 0.03) / 0.05;
    else if (f > 0.55 && f <= 0.75)
        darkTerm = (0.75 - f) / 0.2;

    const double edgeTerm =
        pairs > 0 ? std::clamp(4.0 * double(edges) / double(pairs), 0.0, 1.2) : 0.0;
    const double shapeTerm =
        candidate.shape == 2 ? 1.0 - std::clamp(4.0 * std::abs(candidate.aspect - 0.25), 0.0, 1.0)
                             : std::clamp(candidate.aspect, 0.0, 1.0);
    const double areaTerm = std::clamp((candidate.area - 4000.0) / 12000.0, 0.0, 1.0);
    // The index term only tips near-ties towards earlier candidates: 0.25 for index 0, 0.2 for 1,
    // 0.1 for 6.
    return 2.0 * range + 1.5 * edgeTerm + 1.2 * darkTerm + shapeTerm + 0.5 * areaTerm +
           0.25 / (0.25 * double(index) + 1.0);
}
