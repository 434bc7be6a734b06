/*
 * Looks for a symbol as a regular grid of dark dots and hands the likely grids on for fitting and
 * rendering. A ring filter turns the smoothed image into a dot response, whose local maxima become
 * weighted peaks. Nearby peaks are chained into clusters, and the most symbol-like one is tested
 * for periodicity over directions and pitches. The strongest pairs of nearly perpendicular
 * directions become hypotheses. Large image buffers are reused between steps, so the order of the
 * steps in the search matters.
 */
#include "vision/DotLattice.h"

#include "vision/ReusedBuffers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Directions are whole degrees from 0 to 194. pairScan reads up to 89 + 102 = 191 without wrapping
// round, so widening its angle range needs more rows here.
constexpr int kAngles = 195;
// Pitches run from 7.5 to 14.0 px in steps of 0.1; pairScan's index limits depend on this start
// and step.
constexpr int kPitches = 66;
// Must stay a power of two, because latticeSpectrum wraps its table index with a bit mask. The
// literal 4096 in the table constructor has to change with it.
constexpr int kPhaseSteps = 4096;
// bestCluster repeats this minimum as a literal 25, so the two should change together.
constexpr int kMinPeaks = 25;
// bestCluster may compare every peak with every other, so this cap bounds its cost on heavily
// textured images.
constexpr size_t kMaxPeaks = 450;

struct LatticeTrigTables
{
    double cosDeg[kAngles];
    double sinDeg[kAngles];
    double cosPhase[kPhaseSteps];
    double sinPhase[kPhaseSteps];

    LatticeTrigTables()
    {
        for (int k = 0; k < kAngles; ++k) {
            cosDeg[k] = std::cos(k * 0.017453292519943295);
            sinDeg[k] = std::sin(k * 0.017453292519943295);
        }
        for (int k = 0; k < kPhaseSteps; ++k) {
            cosPhase[k] = std::cos(k * (1.0 / 4096) * 6.283185307179586);
            sinPhase[k] = std::sin(k * (1.0 / 4096) * 6.283185307179586);
        }
    }
};

const LatticeTrigTables &trigTables()
{
    // Built once, on the first call; C++ makes this initialisation safe when several threads
    // arrive together.
    static const LatticeTrigTables tables;
    return tables;
}

double pitchAt(int p)
{
    return 7.5 + 0.1 * p;
}

// The search ellipse of a frame whose corners are bright and centre darker (the eyepiece field
// seen from outside), or none.
struct SearchEllipse
{
    bool active = false;
    double r1 = 0.0;
    double invX = 0.0;
    double invY = 0.0;
};

SearchEllipse brightSurroundEllipse(const cv::Mat &gray)
{
    const int rows = gray.rows;
    const int cols = gray.cols;
    const int m = std::min(rows, cols);
    const double r1 = 0.42 * m;
    double ry = r1;
    // The caller's minimum of 240 px per side makes the corner tiles 24 to 48 px wide.
    const int U = std::min(m / 10, 48);
    const double cornerMean =
        (cv::mean(gray(cv::Rect(0, 0, U, U)))[0] + cv::mean(gray(cv::Rect(cols - U, 0, U, U)))[0] +
         cv::mean(gray(cv::Rect(0, rows - U, U, U)))[0] +
         cv::mean(gray(cv::Rect(cols - U, rows - U, U, U)))[0]) /
        4.0;
    const double centreMean = cv::mean(
        gray(cv::Rect(cols / 4, rows / 4, std::max(cols / 2, 1), std::max(rows / 2, 1))))[0];
    SearchEllipse ellipse;
    ellipse.active = cornerMean > 145 && cornerMean > centreMean + 20;
    // In this band of corner brightness the ellipse is flattened vertically. With a short side of
    // 480 px the half-axes are 201.6 px across and 134.4 px down, instead of 201.6 both ways.
    if (ellipse.active && cornerMean > 195 && cornerMean < 230 && centreMean >= 25)
        ry = 0.28 * m;
    ellipse.r1 = r1;
    ellipse.invX = 1.0 / std::max(r1 * r1, 1.0);
    ellipse.invY = 1.0 / std::max(ry * ry, 1.0);
    return ellipse;
}

// Darkness of each pixel against a ring of eight samples 5 px away, where the ring is clearly
// lighter on most sides. The inner loop is branch-free; the ellipse gate, when active, is
// applied per pixel afterwards.
void dotResponse(const cv::Mat &s5, const cv::Mat &background21, const SearchEllipse &ellipse,
                 cv::Mat &response)
{
    const int rows = s5.rows;
    const int cols = s5.cols;
    response.create(rows, cols, CV_32F);
    response.setTo(0.0f);
    const double r1sq = ellipse.r1 * ellipse.r1;
    // The 5 px margin on each side keeps all ring samples inside the image, so the loops need no
    // bounds checks.
    for (int y = 5; y <= rows - 6; ++y) {
        const float *bg = background21.ptr<float>(y);
        const float *c0 = s5.ptr<float>(y);
        // Ring offsets (dx, dy): (0,-5) (0,5) (-5,0) (5,0) (-4,-4) (4,4) (4,-4) (-4,4).
        const float *r0 = s5.ptr<float>(y - 5);
        const float *r1 = s5.ptr<float>(y + 5);
        const float *r2 = c0 - 5;
        const float *r3 = c0 + 5;
        const float *r4 = s5.ptr<float>(y - 4) - 4;
        const float *r5 = s5.ptr<float>(y + 4) + 4;
        const float *r6 = s5.ptr<float>(y - 4) + 4;
        const float *r7 = s5.ptr<float>(y + 4) - 4;
        float *out = response.ptr<float>(y);
        for (int x = 5; x <= cols - 6; ++x) {
            const float c = c0[x];
            const float d0 = r0[x] - c, d1 = r1[x] - c, d2 = r2[x] - c, d3 = r3[x] - c;
            const float d4 = r4[x] - c, d5 = r5[x] - c, d6 = r6[x] - c, d7 = r7[x] - c;
            const int count = (d0 >= 1.5f) + (d1 >= 1.5f) + (d2 >= 1.5f) + (d3 >= 1.5f) +
                              (d4 >= 1.5f) + (d5 >= 1.5f) + (d6 >= 1.5f) + (d7 >= 1.5f);
            const float sum = d0 + d1 + d2 + d3 + d4 + d5 + d6 + d7;
            const float ringMax =
                std::max(std::max(std::max(r0[x], r1[x]), std::max(r2[x], r3[x])),
                         std::max(std::max(r4[x], r5[x]), std::max(r6[x], r7[x])));
            const float mean = sum * 0.125f;
            // Two ring samples may fail, which lets a dot touch a darker neighbour. With a centre
            // of 90, six samples at 100 and two at 88, the count is 6 and the mean 7, so the dot
            // passes. The ring and background limits leave out glare and very dark or very bright
            // ground.
            const bool dot = count >= 6 && mean >= 1.8f && ringMax <= 215.0f && bg[x] >= 48.0f &&
                             bg[x] <= 185.0f;
            out[x] = dot ? mean : 0.0f;
        }
        if (ellipse.active) {
            const double dy = y - rows * 0.5;
            for (int x = 5; x <= cols - 6; ++x) {
                const double dx = x - cols * 0.5;
                if (dx * dx + dy * dy > r1sq ||
                    dx * dx * ellipse.invX + dy * dy * ellipse.invY > 1.0)
                    out[x] = 0.0f;
            }
        }
    }
}

std::vector<LatticePeak> responsePeaks(const cv::Mat &response, cv::Mat &dilated)
{
    // A pixel is kept if nothing within 3 px exceeds it by more than the tiny tolerance, so a flat
    // top can yield several peaks. The weight is capped at 20 to keep one very strong spot from
    // dominating the later sums.
    cv::dilate(response, dilated, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<LatticePeak> peaks;
    for (int y = 5; y <= response.rows - 6; ++y) {
        const float *r = response.ptr<float>(y);
        const float *d = dilated.ptr<float>(y);
        for (int x = 5; x <= response.cols - 6; ++x)
            if (r[x] >= 1.8f && r[x] >= d[x] - 0.00001f)
                peaks.push_back(
                    {double(x), double(y), std::min(std::max(double(r[x]), 1.0), 20.0)});
    }
    if (peaks.size() > kMaxPeaks) {
        // The cap on weights makes ties common, and breaking them by position keeps the choice of
        // survivors repeatable. At or below the limit the peaks stay in scan order.
        std::stable_sort(peaks.begin(), peaks.end(),
                         [](const LatticePeak &a, const LatticePeak &b) {
                             if (a.weight != b.weight)
                                 return a.weight > b.weight;
                             if (a.y != b.y)
                                 return a.y < b.y;
                             return a.x < b.x;
                         });
        peaks.resize(kMaxPeaks);
    }
    return peaks;
}

// Drops peaks weaker than `fraction` of the median of the strongest 60 (about a symbol's dots).
void dropWeakPeaks(std::vector<LatticePeak> &peaks, double fraction)
{
    // A fraction of zero or less turns the filter off. With fewer than 25 peaks there is nothing
    // to gain, since the caller gives up anyway.
    if (fraction <= 0.0 || peaks.size() < size_t(kMinPeaks))
        return;
    std::vector<double> weights;
    weights.reserve(peaks.size());
    for (const LatticePeak &p : peaks)
        weights.push_back(p.weight);
    const size_t strong = std::min<size_t>(60, weights.size());
    std::partial_sort(weights.begin(), weights.begin() + long(strong), weights.end(),
                      std::greater<>());
    // Only the first `strong` entries are sorted, and this index lies among them. With 60 entries
    // it is the 31st strongest; if that weighs 8 and the fraction is 0.5, peaks below 4 go.
    const double floor = fraction * weights[strong / 2];
    // The order of the remaining peaks is kept, which matters because bestCluster seeds its groups
    // in that order.
    std::erase_if(peaks, [floor](const LatticePeak &p) { return p.weight < floor; });
}

// Groups peaks at most 22 px apart and keeps the most symbol-like group.
bool bestCluster(const std::vector<LatticePeak> &peaks, LatticeCluster &cluster)
{
    // `cluster` is changed only when a group qualifies, so on a false return it is as the caller
    // passed it.
    std::vector<bool> used(peaks.size(), false);
    double bestScore = 0.0;
    bool found = false;
    std::vector<size_t> members;
    for (size_t seed = 0; seed < peaks.size(); ++seed) {
        if (used[seed])
            continue;
        members.assign(1, seed);
        used[seed] = true;
        // The list serves as its own queue: peaks joined here are visited later and pull in their
        // neighbours, so a group can extend far beyond 22 px. Indices are needed because push_back
        // may move the storage. Marking a peak as used when it joins keeps it from entering twice.
        for (size_t m = 0; m < members.size(); ++m) {
            const LatticePeak &member = peaks[members[m]];
            for (size_t k = 0; k < peaks.size(); ++k) {
                if (used[k])
                    continue;
                const double dx = peaks[k].x - member.x;
                const double dy = peaks[k].y - member.y;
                if (dx * dx + dy * dy <= 484.0) {
                    used[k] = true;
                    members.push_back(k);
                }
            }
        }
        if (members.size() < 25 || members.size() > 210)
            continue;
        double minX = 1e18, maxX = -1e18, minY = 1e18, maxY = -1e18, weightSum = 0.0;
        for (const size_t k : members) {
            minX = std::min(minX, peaks[k].x);
            maxX = std::max(maxX, peaks[k].x);
            minY = std::min(minY, peaks[k].y);
            maxY = std::max(maxY, peaks[k].y);
            weightSum += peaks[k].weight;
        }
        const double w = std::max(maxX - minX, 10.0);
        const double h = std::max(maxY - minY, 10.0);
        const double longSide = std::max(w, h);
        const double shortSide = std::min(w, h);
        if (longSide > 320)
            continue;
        // Density is 1 at one peak per 110 square px, about a 10.5 px grid. For 100 peaks in a
        // 130x130 box with a total weight of 600, density is 0.65 and the score about 390. The
        // clamps keep a poor shape or sparse dots from wiping out a strong group, and extra
        // crowding from raising the score without limit.
        const double density = 110.0 * double(members.size()) / std::max(w * h, 1000.0);
        const double score = std::min(std::max(shortSide / longSide, 0.25), 1.0) * weightSum *
                             std::min(std::max(density, 0.15), 1.2);
        // The strict comparison keeps the earlier group on a tie.
        if (!found || score > bestScore) {
            found = true;
            bestScore = score;
            cluster.peaks.clear();
            for (const size_t k : members)
                cluster.peaks.push_back(peaks[k]);
        }
    }
    if (!found)
        return false;
    double sx = 0.0, sy = 0.0, sw = 0.0;
    for (const LatticePeak &p : cluster.peaks) {
        sx += p.x;
        sy += p.y;
        sw += p.weight;
    }
    // The centroid ignores the weights, while weightSum is what the caller later uses to normalise
    // hypothesis scores.
    cluster.centroidX = sx / double(cluster.peaks.size());
    cluster.centroidY = sy / double(cluster.peaks.size());
    cluster.weightSum = sw;
    return true;
}

using Spectrum = std::vector<std::array<double, kPitches>>;

// Strength of the cluster's periodicity per direction (whole degrees) and pitch.
Spectrum latticeSpectrum(const LatticeCluster &cluster)
{
    // For each direction the peaks are projected onto it and every position is turned into a phase
    // of the tested pitch. The weighted unit vectors of these phases are summed. Peaks on evenly
    // spaced lines share a phase, and the length nears weightSum; unrelated peaks largely cancel.
    const LatticeTrigTables &trig = trigTables();
    double invPitch[kPitches];
    for (int p = 0; p < kPitches; ++p)
        invPitch[p] = 1.0 / pitchAt(p);

    const size_t n = cluster.peaks.size();
    std::vector<double> X(n), Y(n), P(n);
    for (size_t k = 0; k < n; ++k) {
        // Moving the origin shifts all phases alike and leaves the length of the sum unchanged, so
        // the centroid serves only to keep the projections small.
        X[k] = cluster.peaks[k].x - cluster.centroidX;
        Y[k] = cluster.peaks[k].y - cluster.centroidY;
    }
    Spectrum spectrum(kAngles);
    for (int a = 0; a < kAngles; ++a) {
        for (size_t k = 0; k < n; ++k)
            P[k] = X[k] * trig.cosDeg[a] + Y[k] * trig.sinDeg[a];
        for (int p = 0; p < kPitches; ++p) {
            double sumC = 0.0, sumS = 0.0;
            for (size_t k = 0; k < n; ++k) {
                // At pitch 10.5 a projection of 21 gives t = 2 and phase 0, while 26.25 gives t =
                // 2.5 and q = 2048, half a turn away, so two equal weights there cancel.
                const double t = P[k] * invPitch[p];
                const double q = (t - std::floor(t)) * kPhaseSteps;
                const int i = static_cast<int>(q);
                const double fr = q - i;
                // For a tiny negative t the fraction can round up to exactly 1, which makes i
                // 4096; the mask brings it back to entry 0.
                const int i0 = i & (kPhaseSteps - 1);
                const int i1 = (i + 1) & (kPhaseSteps - 1);
                const double c = trig.cosPhase[i0] + (trig.cosPhase[i1] - trig.cosPhase[i0]) * fr;
                const double s = trig.sinPhase[i0] + (trig.sinPhase[i1] - trig.sinPhase[i0]) * fr;
                sumC += cluster.peaks[k].weight * c;
                sumS += cluster.peaks[k].weight * s;
            }
            spectrum[a][p] = std::hypot(sumC, sumS);
        }
    }
    return spectrum;
}

// The best pair of near-perpendicular directions with similar pitches, and the best pair with
// larger pitches (a symbol seen at a different scale).
std::vector<LatticeHypothesis> pairScan(const Spectrum &spectrum)
{
    LatticeHypothesis best, alternative;
    // Two independent searches, each in the original loop order, so ties resolve alike.
    for (int angle1 = 0; angle1 <= 89; ++angle1) {
        const auto &row1 = spectrum[angle1];
        for (int angle2 = angle1 + 78; angle2 <= angle1 + 102; ++angle2) {
            const auto &row2 = spectrum[angle2];
            // Favours right angles slightly: a pair 12 degrees off keeps 0.976 of its sum.
            const double factor = 1.0 - 0.002 * std::abs(angle2 - angle1 - 90);
            for (int i = 0; i < kPitches; ++i) {
                const double a = row1[i];
                // Ten steps let the two pitches differ by at most 1.0 px.
                const int bestTo = std::min(i + 10, kPitches - 1);
                for (int j = std::max(i - 10, 0); j <= bestTo; ++j) {
                    const double value = (a + row2[j]) * factor;
                    if (value > best.score)
                        best = {value, angle1, angle2, pitchAt(i), pitchAt(j)};
                }
                // The second search needs both pitches at 9.2 px or more (index 17) and at least
                // one at 10.2 or more (index 27), up to 1.8 px apart. For i = 20, j therefore
                // starts at 27; for i = 40 it starts at 22.
                if (i < 17)
                    continue;
                const int altFrom = std::max(std::max(i - 18, 0), i >= 27 ? 17 : 27);
                const int altTo = std::min(i + 18, kPitches - 1);
                for (int j = altFrom; j <= altTo; ++j) {
                    const double value = (a + row2[j]) * factor;
                    if (value > alternative.score)
                        alternative = {value, angle1, angle2, pitchAt(i), pitchAt(j)};
                }
            }
        }
    }
    std::vector<LatticeHypothesis> hypotheses{best};
    // Both searches can settle on the same pair, and evaluating it twice would only duplicate
    // windows.
    const bool differs = alternative.angle1 != best.angle1 || alternative.angle2 != best.angle2 ||
                         alternative.pitch1 != best.pitch1 || alternative.pitch2 != best.pitch2;
    if (alternative.score > 0 && differs)
        hypotheses.push_back(alternative);
    return hypotheses;
}

} // namespace

void searchDotLattice(const cv::Mat &gray, const DotPeenLocatorParams &params,
                      std::vector<DotPeenCandidate> &candidates, const std::function<bool()> &stop)
{
    // An empty `stop` means the search is never interrupted, and calling it unchecked would throw.
    const auto stopped = [&stop] { return stop && stop(); };
    if (gray.cols < 240 || gray.rows < 240)
        return;

    ReusedBuffers<struct LatticeSearchBuffers, 5> buffers(gray.total());
    cv::Mat &f = buffers[0];
    cv::Mat &s5 = buffers[1];
    cv::Mat &background21 = buffers[2];
    cv::Mat &response = buffers[3];
    cv::Mat &dilated = buffers[4];
    gray.convertTo(f, CV_32F, 1.0, 0.0);
    cv::GaussianBlur(f, s5, cv::Size(5, 5), 1.2, 0, cv::BORDER_DEFAULT);

    const SearchEllipse ellipse = brightSurroundEllipse(gray);
    cv::GaussianBlur(f, background21, cv::Size(21, 21), 4.0, 0, cv::BORDER_DEFAULT);

    dotResponse(s5, background21, ellipse, response);
    std::vector<LatticePeak> peaks = responsePeaks(response, dilated);
    // The floor is applied before the count test, so an image with many faint peaks but few strong
    // ones ends here.
    dropWeakPeaks(peaks, params.relativePeakFloor);
    if (peaks.size() < size_t(kMinPeaks))
        return;

    LatticeCluster cluster;
    if (!bestCluster(peaks, cluster) || stopped())
        return;

    LatticeImages images;
    // background21 is spent, and s5 turns into the darkness.
    images.background = background21;
    // images.background shares its pixels with background21, so this blur overwrites the 21x21
    // result and must come after dotResponse. f has to stay unchanged until here because it is the
    // source of the blur.
    cv::GaussianBlur(f, images.background, cv::Size(31, 31), 0, 0, cv::BORDER_DEFAULT);
    // Subtracts in place, so s5 no longer holds the smoothed image afterwards. Positive values are
    // darker than the surroundings.
    cv::subtract(images.background, s5, s5);
    images.darkness = s5;

    std::vector<LatticeWindow> plainWindows, enhancedWindows;
    for (const LatticeHypothesis &hypothesis : pairScan(latticeSpectrum(cluster))) {
        // The score adds two directions, each at most about weightSum, so 0.56 asks for an average
        // of 0.28 of the full strength. A stop skips the hypotheses that remain, yet windows
        // already collected are still rendered below.
        if (hypothesis.score / cluster.weightSum < 0.56 || stopped())
            continue;
        evaluateLatticeHypothesis(images, cluster, hypothesis, plainWindows, enhancedWindows);
    }
    renderLatticeCandidates(plainWindows, enhancedWindows, params, candidates);
}
