#include "decoder/DotPeenStrategy.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/DotPeenScores.h"
#include "decoder/EyepieceField.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/ModuleFusion.h"
#include "decoder/RenderedGridDecode.h"
#include "vision/DotDetector.h"
#include "vision/DotLattice.h"
#include "vision/DotPeenClusters.h"
#include "vision/DotPeenLocator.h"
#include "vision/DotPeenRegions.h"
#include "vision/ModuleGridOrientation.h"
#include "vision/NodeNet.h"

#include <QElapsedTimer>
#include <QList>

#include <opencv2/imgproc.hpp>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr int kMinInputSide = 20;
constexpr int kWholeImageSlack = 16;
constexpr int kWholeImageMaxWidth = 960;
constexpr int kEyepieceMinWidth = 640;
constexpr int kEyepieceMinHeight = 480;
constexpr int kMinRoiSide = 64;
constexpr int kStretchMinSide = 240;
constexpr size_t kMaxCandidates = 48;
constexpr int kWholeViewMaxSide = 360;
constexpr size_t kRankedCandidates = 8;
constexpr size_t kMinDots = 10;
constexpr size_t kMaxDots = 180;
constexpr size_t kMaxDots14 = 140;
constexpr double kMinContrast = 15.0;
constexpr int kMaxRegions = 4;
// The outline and lattice search of one window costs about this much; started with less of the
// budget left it would mostly overrun it.
constexpr double kWindowSearchMs = 10.0;
// The dot-lattice search of a window (its spots, their best cluster and the cluster's spectrum)
// costs about this much before it can first stop.
constexpr double kLatticeSearchMs = 12.0;
// Finding the dots of a region and grouping them takes up to about this much.
constexpr double kClusterMs = 6.0;
// Reading one grid size (sampling and both decoders) takes up to about this much.
constexpr double kSizeMs = 4.0;
// Reading a candidate (its dots and one grid size) takes up to about this much.
constexpr double kCandidateMs = 5.0;

class Budget
{
public:
    Budget(qint64 budgetMs, std::function<double()> clock)
        : budgetMs_(budgetMs), clock_(std::move(clock)), start_(clock_())
    {}
    bool exceeded() const { return budgetMs_ > 0 && clock_() - start_ >= double(budgetMs_); }
    // Whether at least `ms` of the budget are left (always, without a budget).
    bool allows(double ms) const
    {
        return budgetMs_ <= 0 || clock_() - start_ + ms <= double(budgetMs_);
    }

private:
    qint64 budgetMs_;
    std::function<double()> clock_;
    double start_;
};

// A look-up table that stretches a dark, low-contrast picture so its dots stand out; nothing
// when the centre of the view is not such a picture.
std::optional<cv::Mat> stretchTable(const cv::Mat &view)
{
    const int cols = view.cols;
    const int rows = view.rows;
    const cv::Rect centre(cols / 4, rows / 4, cols / 2, rows / 2);
    std::array<long, 256> histogram{};
    long n = 0;
    for (int y = centre.y; y < centre.y + centre.height; y += 2) {
        const uchar *row = view.ptr<uchar>(y);
        for (int x = centre.x; x < centre.x + centre.width; x += 2) {
            ++histogram[row[x]];
            ++n;
        }
    }
    if (n == 0)
        return std::nullopt;

    const long t10 = n * 10 / 100;
    const long t85 = n * 85 / 100;
    int p10 = -1, p85 = -1;
    long running = 0;
    for (int level = 0; level < 256; ++level) {
        running += histogram[level];
        if (p10 < 0 && running >= t10)
            p10 = level;
        if (p85 < 0 && running >= t85)
            p85 = level;
    }
    if (p85 > 104 || p85 - p10 < 14)
        return std::nullopt;

    const int hi = std::max(p10 + 36, std::min(2 * p85, 220));
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const double t = std::clamp(double(v - p10) / double(hi - p10), 0.0, 1.0);
        const int value = static_cast<int>(std::pow(t, 0.55) * 228.0 + 12.0 + 0.5);
        lut.at<uchar>(v) = cv::saturate_cast<uchar>(std::clamp(value, 0, 245));
    }
    return lut;
}

std::optional<cv::Mat> stretchedView(const cv::Mat &view)
{
    const std::optional<cv::Mat> lut = stretchTable(view);
    if (!lut)
        return std::nullopt;
    cv::Mat stretched;
    cv::LUT(view, *lut, stretched);
    return stretched;
}

DotPeenCandidate wholeViewCandidate(const cv::Mat &view)
{
    DotPeenCandidate c;
    c.patch = view.clone();
    c.corners[0] = {0.0f, 0.0f};
    c.corners[1] = {float(view.cols), 0.0f};
    c.corners[2] = {float(view.cols), float(view.rows)};
    c.corners[3] = {0.0f, float(view.rows)};
    c.area = 0.0;
    c.aspect = 0.0;
    const double ratio = double(std::min(view.rows, view.cols)) / std::max(view.rows, view.cols);
    c.shape = ratio < 0.46 ? 2 : 0;
    return c;
}

int shapeClass(int shape)
{
    return (shape >= 0 && shape <= 2) ? shape : 3;
}

// The best-ranked candidate of each shape first, then the rest by rank; at most eight.
std::vector<DotPeenCandidate> rankCandidates(std::vector<DotPeenCandidate> candidates)
{
    std::vector<double> scores(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
        scores[i] = dotPeenImageStats(candidates[i], i);
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores[a] > scores[b]; });

    const size_t limit = std::min(kRankedCandidates, candidates.size());
    std::vector<bool> taken(order.size(), false);
    std::array<bool, 4> shapeTaken{};
    size_t count = 0;
    for (size_t rank = 0; rank < order.size() && count < limit; ++rank) {
        const int cls = shapeClass(candidates[order[rank]].shape);
        if (!shapeTaken[cls]) {
            shapeTaken[cls] = true;
            taken[rank] = true;
            ++count;
        }
    }
    for (size_t rank = 0; rank < order.size() && count < limit; ++rank) {
        if (!taken[rank]) {
            taken[rank] = true;
            ++count;
        }
    }
    std::vector<DotPeenCandidate> ranked;
    ranked.reserve(count);
    for (size_t rank = 0; rank < order.size(); ++rank)
        if (taken[rank])
            ranked.push_back(std::move(candidates[order[rank]]));
    return ranked;
}

std::vector<DetectedDot> findDots(const cv::Mat &patch, const Budget &budget)
{
    std::vector<DetectedDot> dots = detectDots(patch);
    if (dots.size() > kMaxDots && !budget.exceeded()) {
        // More dots than a symbol has: pits seen as two lobes or rings. Dots closer than
        // two thirds of a module (10 px in the patch) are one.
        DotDetectorParams merged;
        merged.nmsKernel = 15;
        dots = detectDots(patch, merged);
    }
    if (dots.size() < kMinDots && !budget.exceeded()) {
        DotDetectorParams bright;
        bright.minRadius = 2.0f;
        bright.maxRadius = 4.0f;
        bright.sobelKernel = 5;
        bright.blurKernel = 7;
        bright.offset = -4.0f;
        bright.voteWeightSlope = 0.525;
        bright.peakThresholdFactor = 1.0;
        bright.nmsKernel = 11;
        bright.polarity = 1;
        dots = detectDots(patch, bright);
    }
    return dots;
}

// Modules across the dots' extent in units of their typical spacing: tells a small 16x16 from a
// 14x14 when the outline box was too small to do so. 0 when there are too few dots.
double modulesAcross(const std::vector<DetectedDot> &dots)
{
    const size_t n = dots.size();
    if (n < kMinDots)
        return 0.0;
    std::vector<double> xs, ys, nearest;
    for (const DetectedDot &a : dots) {
        xs.push_back(a.x);
        ys.push_back(a.y);
        double best = 1e18;
        for (const DetectedDot &b : dots) {
            const double d2 = (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
            if (d2 > 1.0)
                best = std::min(best, d2);
        }
        nearest.push_back(std::sqrt(best));
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    std::nth_element(nearest.begin(), nearest.begin() + long(n / 2), nearest.end());
    const double pitch = nearest[n / 2];
    if (!(pitch >= 2.0))
        return 0.0;
    // Two dots at either end are allowed to be strays.
    const double extent = std::max(xs[n - 3] - xs[2], ys[n - 3] - ys[2]);
    return extent / pitch + 1.0;
}

std::vector<std::pair<int, int>> gridSizesFor(const DotPeenCandidate &candidate,
                                              const std::vector<DetectedDot> &dots)
{
    if (candidate.onLattice)
        return {{candidate.patch.rows / 10, candidate.patch.cols / 10}};
    if (candidate.shape == 2) {
        if (candidate.patch.rows > candidate.patch.cols)
            return {{32, 8}, {8, 32}};
        return {{8, 32}, {32, 8}};
    }
    if (candidate.shape == 1 || modulesAcross(dots) >= 15.0)
        return {{16, 16}, {14, 14}};
    return {{14, 14}, {16, 16}};
}

// The confidences turned and mirrored like the oriented grid was to reach `canon`; empty when
// no turn matches.
cv::Mat alignedConfidences(const cv::Mat &oriented, const cv::Mat &confidences,
                           const ModuleGrid &canon)
{
    if (confidences.empty() || confidences.size() != oriented.size())
        return {};
    for (const bool mirror : {false, true}) {
        cv::Mat g = oriented.clone();
        cv::Mat c = confidences.clone();
        if (mirror) {
            cv::flip(g, g, 1);
            cv::flip(c, c, 1);
        }
        for (int turn = 0; turn < 4; ++turn) {
            if (gridFromMat(g) == canon)
                return c.clone();
            cv::rotate(g, g, cv::ROTATE_90_CLOCKWISE);
            cv::rotate(c, c, cv::ROTATE_90_CLOCKWISE);
        }
    }
    return {};
}

QList<float> confidenceList(const cv::Mat &confidences, const ModuleGrid &grid)
{
    QList<float> list;
    if (confidences.empty() || confidences.rows != grid.rows || confidences.cols != grid.cols ||
        confidences.type() != CV_32F)
        return list;
    list.reserve(qsizetype(grid.rows) * grid.cols);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            list.append(confidences.at<float>(r, c));
    return list;
}

int patternThreshold(int rows, int cols)
{
    if (rows == 14 && cols == 14)
        return 45;
    if (rows == 16 && cols == 16)
        return 50;
    return 54;
}

// Finder and timing evidence of the sampled modules before orientation; 0 when the interior's
// dark share is implausible for a symbol.
int patternScore(const cv::Mat &modules)
{
    const int rows = modules.rows;
    const int cols = modules.cols;
    if (rows >= 6 && cols >= 6) {
        const cv::Mat interior = modules(cv::Rect(1, 1, cols - 2, rows - 2));
        const double fraction = double(cv::countNonZero(interior)) / double(interior.total());
        const bool plausible =
            rows == cols ? (fraction >= 0.2 && fraction <= 0.68) : fraction <= 0.68;
        if (!plausible)
            return 0;
    }
    if (rows == cols)
        return squarePatternScore(modules);
    int best = 0;
    for (const bool fromTop : {false, true})
        for (const bool fromRight : {false, true})
            best = std::max(best, scoreFinderPattern(modules, fromTop, fromRight));
    return best;
}

struct SizeResult
{
    QString text;
    ModuleGrid grid;
    cv::Mat modules; // as sampled, before orientation
};

// The net a candidate rectified from its own dot lattice was drawn with.
NodeNet latticeNet(const DotPeenCandidate &candidate)
{
    NodeNet net;
    net.originX = net.originY = 5.0;
    net.colStepX = net.rowStepY = 10.0;
    net.rows = candidate.patch.rows / 10;
    net.cols = candidate.patch.cols / 10;
    net.valid = true;
    return net;
}

// Orients and decodes sampled modules with their confidences.
SizeResult readModules(cv::Mat modules, cv::Mat confidences)
{
    SizeResult out;
    out.modules = std::move(modules);
    const cv::Mat oriented = orientGrid(out.modules, &confidences);
    out.grid = gridFromMat(oriented);

    GridDecodeResult result = decodeModuleGridMat(out.grid, &confidences, true, true);
    if (!result.ok) {
        const std::optional<ModuleGrid> canon = canonicalGrid(out.grid);
        if (canon && !(*canon == out.grid)) {
            const cv::Mat aligned = alignedConfidences(oriented, confidences, *canon);
            const GridDecodeResult second =
                decodeModuleGridMat(*canon, aligned.empty() ? nullptr : &aligned, true, true);
            if (second.ok) {
                out.grid = *canon;
                result = second;
                confidences = aligned;
            }
        }
    }

    if (result.ok && isUin(result.text)) {
        out.text = result.text;
    } else {
        const QList<float> list = confidenceList(confidences, out.grid);
        out.text = decodeRenderedGrid(out.grid, list.isEmpty() ? nullptr : &list);
    }
    return out;
}

// Samples, orients and decodes the modules of one net.
std::optional<SizeResult> readNet(const DotPeenCandidate &candidate,
                                  const std::vector<DetectedDot> &dots, const NodeNet &net)
{
    if (!net.valid)
        return std::nullopt;
    cv::Mat confidences;
    cv::Mat modules = sampleNodeNet(candidate.patch, net, dots, kMinContrast, &confidences);
    return readModules(std::move(modules), std::move(confidences));
}

// The modules of a patch drawn from its own lattice (10 px a module), each by how much darker
// its middle is than the patch around it, split into two classes by their means, with
// confidences by the distance from the split. Holds where the dots do not: pits that merge
// into runs and bright pits seen as rings put the dots between the modules.
std::pair<cv::Mat, cv::Mat> sampleModuleDarkness(const cv::Mat &patch, int rows, int cols)
{
    constexpr int kHalfBox = 3;       // the middle 7x7 px of a module
    constexpr int kHalfSurround = 15; // three modules across: both classes in view
    cv::Mat integral;
    cv::integral(patch, integral, CV_32S);
    const auto meanOf = [&integral](int cx, int cy, int half) {
        const int x0 = std::max(cx - half, 0), x1 = std::min(cx + half + 1, integral.cols - 1);
        const int y0 = std::max(cy - half, 0), y1 = std::min(cy + half + 1, integral.rows - 1);
        const int sum = integral.at<int>(y1, x1) - integral.at<int>(y0, x1) -
                        integral.at<int>(y1, x0) + integral.at<int>(y0, x0);
        return double(sum) / double((x1 - x0) * (y1 - y0));
    };
    cv::Mat darkness(rows, cols, CV_32F);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int x = 10 * c + 5, y = 10 * r + 5;
            darkness.at<float>(r, c) = float(meanOf(x, y, kHalfSurround) - meanOf(x, y, kHalfBox));
        }
    // Two classes: the split halfway between their means, from a split at no difference.
    double split = 0.0, light = 0.0, dark = 0.0;
    for (int round = 0; round < 8; ++round) {
        double sumLight = 0.0, sumDark = 0.0;
        int nLight = 0, nDark = 0;
        for (auto it = darkness.begin<float>(); it != darkness.end<float>(); ++it) {
            if (*it > split) {
                sumDark += *it;
                ++nDark;
            } else {
                sumLight += *it;
                ++nLight;
            }
        }
        if (nLight == 0 || nDark == 0)
            break;
        light = sumLight / nLight;
        dark = sumDark / nDark;
        split = 0.5 * (light + dark);
    }
    cv::Mat modules(rows, cols, CV_8U), confidences(rows, cols, CV_32F);
    const double halfGap = std::max(0.5 * (dark - light), 1.0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double v = darkness.at<float>(r, c);
            modules.at<uchar>(r, c) = v > split ? 1 : 0;
            confidences.at<float>(r, c) =
                float(std::clamp(0.15 + 0.85 * std::abs(v - split) / halfGap, 0.15, 1.0));
        }
    return {modules, confidences};
}

// Fits, samples, orients and decodes one grid size of a candidate; nothing when the dots do
// not fit a net of that size. A candidate drawn from its own lattice is sampled on that lattice
// first: the dots of a blurred or crowded patch bend a net fitted to them.
std::optional<SizeResult> readSize(const DotPeenCandidate &candidate,
                                   const std::vector<DetectedDot> &dots, int rows, int cols,
                                   const Budget &budget)
{
    std::optional<SizeResult> onLattice;
    if (candidate.onLattice && candidate.patch.rows == 10 * rows &&
        candidate.patch.cols == 10 * cols) {
        onLattice = readNet(candidate, dots, latticeNet(candidate));
        if (onLattice && isUin(onLattice->text))
            return onLattice;
        auto [modules, confidences] = sampleModuleDarkness(candidate.patch, rows, cols);
        SizeResult byDarkness = readModules(std::move(modules), std::move(confidences));
        if (isUin(byDarkness.text))
            return byDarkness;
    }
    const size_t maxDots = (rows == 14 && cols == 14) ? kMaxDots14 : kMaxDots;
    if (dots.size() > maxDots || (onLattice && !budget.allows(kSizeMs)))
        return onLattice;
    std::optional<SizeResult> fitted = readNet(candidate, dots, fitNodeNet(dots, rows, cols));
    if (onLattice && !(fitted && isUin(fitted->text)))
        return onLattice;
    return fitted;
}

// Tries the candidates in order; the first UIN ends the search (its grid goes to `found`).
// Otherwise the first grid with enough finder and timing evidence is kept in `found` as a
// partial. Nothing when the candidates or the budget run out.
std::optional<QString> readCandidates(const std::vector<DotPeenCandidate> &candidates,
                                      cv::Point2f origin, const Budget &budget,
                                      std::optional<GridObservation> &found)
{
    for (const DotPeenCandidate &candidate : candidates) {
        if (!budget.allows(kCandidateMs))
            break;
        if (candidate.patch.empty())
            continue;
        const std::vector<DetectedDot> dots = findDots(candidate.patch, budget);
        if (dots.size() < kMinDots || dots.size() > kMaxDots)
            continue;

        std::array<QPointF, 4> corners;
        for (int k = 0; k < 4; ++k)
            corners[k] =
                QPointF(candidate.corners[k].x + origin.x, candidate.corners[k].y + origin.y);

        for (const auto &[rows, cols] : gridSizesFor(candidate, dots)) {
            if (!budget.allows(kSizeMs))
                return std::nullopt;
            const std::optional<SizeResult> read = readSize(candidate, dots, rows, cols, budget);
            if (!read)
                continue;
            if (isUin(read->text)) {
                found = GridObservation{read->grid, corners, 0, 0, false};
                return read->text;
            }
            const bool sampledSize = read->modules.rows == rows && read->modules.cols == cols;
            if (!found && isBinaryGrid(read->grid) && sampledSize &&
                patternScore(read->modules) >= patternThreshold(rows, cols))
                found = GridObservation{read->grid, corners, 2, 0, false};
        }
    }
    return std::nullopt;
}

// Sensor noise of a grey image: the median absolute difference of horizontal neighbours, scaled
// to a standard deviation (texture and edges barely move a median).
double noiseSigma(const cv::Mat &grey)
{
    std::array<int, 256> histogram{};
    int n = 0;
    for (int y = 0; y < grey.rows; y += 2) {
        const uchar *row = grey.ptr<uchar>(y);
        for (int x = 0; x + 1 < grey.cols; x += 2) {
            ++histogram[size_t(std::abs(int(row[x + 1]) - int(row[x])))];
            ++n;
        }
    }
    int running = 0, median = 0;
    while (median < 255 && (running += histogram[size_t(median)]) < n / 2)
        ++median;
    return (median + 0.5) / (0.6745 * std::sqrt(2.0));
}

// The candidate search expects at most about one grey level of noise after its own 1.2 px
// smoothing; a noisier window is smoothed just enough for that, by at most 2 px.
cv::Mat quieted(const cv::Mat &window)
{
    const double sigma = noiseSigma(window);
    const double needed = sigma / (2.0 * std::sqrt(CV_PI));
    const double extra = std::sqrt(std::max(0.0, needed * needed - 1.44));
    if (extra < 0.5)
        return window;
    cv::Mat smooth;
    cv::GaussianBlur(window, smooth, cv::Size(0, 0), std::min(extra, 2.0));
    return smooth;
}

// Reads the outline candidates of an image before its dot-lattice search runs: that search costs
// the most and is needed only when the outlines give at most two candidates.
std::optional<QString> readImage(const cv::Mat &image, const DotPeenLocatorParams &params,
                                 cv::Point2f origin, const Budget &budget,
                                 std::optional<GridObservation> &found)
{
    const std::function<bool()> outlinesOnly = [] { return true; };
    std::vector<DotPeenCandidate> candidates = locateDotPeenCandidates(image, params, outlinesOnly);
    const bool searchLattice = candidates.size() <= 2;
    if (candidates.size() >= 2)
        candidates = rankCandidates(std::move(candidates));
    if (std::optional<QString> text = readCandidates(candidates, origin, budget, found))
        return text;
    if (!searchLattice || !budget.allows(kLatticeSearchMs))
        return std::nullopt;
    std::vector<DotPeenCandidate> lattice;
    searchDotLattice(image, params, lattice, [&budget] { return budget.exceeded(); });
    if (lattice.size() >= 2)
        lattice = rankCandidates(std::move(lattice));
    return readCandidates(lattice, origin, budget, found);
}

// Searches full-resolution windows around the dot-dense regions of a large view, densest
// first, and reads each window's candidates before looking at the next one, so a spent budget
// ends the search at the next window or candidate. Bright-dot regions are searched inverted.
std::optional<QString> readRegions(const cv::Mat &view, cv::Point2f origin, const Budget &budget,
                                   std::optional<GridObservation> &found)
{
    struct Window
    {
        cv::Mat image; // dark dots on a lighter ground, smoothed when noisy
        cv::Point2f at;
        int polarity;
    };
    // First the dots' own lattice in every region: cheap, and exact where it holds. The
    // outline and lattice searches, which cost more, follow in the same order.
    std::vector<Window> windows;
    cv::Mat half;
    const std::vector<DotPeenRegion> regions = findDotPeenRegions(view, kMaxRegions, &half);
    if (half.empty())
        cv::resize(view, half, cv::Size(view.cols / 2, view.rows / 2), 0, 0, cv::INTER_AREA);
    std::vector<cv::Mat> halfWindows;
    for (const DotPeenRegion &region : regions) {
        if (!budget.allows(kClusterMs))
            return std::nullopt;
        // A second density peak of the same symbol gives nearly the same window: its search
        // would only repeat the first one's.
        const bool repeated = std::any_of(
            regions.begin(), regions.begin() + (&region - regions.data()),
            [&region](const DotPeenRegion &earlier) {
                return earlier.polarity == region.polarity &&
                       (earlier.window & region.window).area() >= 0.8 * region.window.area();
            });
        if (repeated)
            continue;
        cv::Mat window = view(region.window);
        const cv::Rect halfRect = cv::Rect(region.window.x / 2, region.window.y / 2,
                                           region.window.width / 2, region.window.height / 2) &
                                  cv::Rect(0, 0, half.cols, half.rows);
        cv::Mat halfWindow = half(halfRect);
        if (region.polarity > 0) {
            cv::Mat inverted, halfInverted;
            cv::bitwise_not(window, inverted);
            window = inverted;
            cv::bitwise_not(halfWindow, halfInverted);
            halfWindow = halfInverted;
        }
        windows.push_back({quieted(window),
                           origin + cv::Point2f(float(region.window.x), float(region.window.y)),
                           region.polarity});
        halfWindows.push_back(halfWindow);
        if (std::optional<QString> text =
                readCandidates(dotClusterCandidates(windows.back().image, halfWindow),
                               windows.back().at, budget, found))
            return text;
    }
    // Large pits with a bright rim, seen as one dot each on a smoother copy.
    for (size_t i = 0; i < windows.size(); ++i) {
        if (!budget.allows(kClusterMs))
            return std::nullopt;
        if (std::optional<QString> text = readCandidates(
                dotClusterCandidates(windows[i].image, halfWindows[i], 2, DotScale::Coarse),
                windows[i].at, budget, found))
            return text;
    }

    DotPeenLocatorParams params;
    params.relativePeakFloor = 0.3;
    const std::optional<cv::Mat> stretch = stretchTable(view);
    for (const Window &window : windows) {
        if (!budget.allows(kWindowSearchMs))
            break;
        if (std::optional<QString> text = readImage(window.image, params, window.at, budget, found))
            return text;
        if (stretch && window.polarity < 0 && budget.allows(kWindowSearchMs)) {
            cv::Mat stretched;
            cv::LUT(window.image, *stretch, stretched);
            if (std::optional<QString> text =
                    readImage(stretched, params, window.at, budget, found))
                return text;
        }
    }
    return std::nullopt;
}

// A read's grid is the one sampled from the dots (before any correction), so the correction the
// text needed is measured on it.
dmx::DecodeOutcome readOutcome(const QString &text, const std::optional<GridObservation> &grid)
{
    dmx::DecodeOutcome outcome{text, false, grid, std::nullopt, std::nullopt};
    if (grid)
        outcome.correction = measureCorrection(grid->grid, text);
    return outcome;
}

} // namespace

dmx::DecodeOutcome decodeDotPeen(const QImage &image, qint64 budgetMs)
{
    QElapsedTimer timer;
    timer.start();
    return decodeDotPeen(image, budgetMs, [&timer] { return double(timer.elapsed()); });
}

dmx::DecodeOutcome decodeDotPeen(const QImage &image, qint64 budgetMs,
                                 const std::function<double()> &elapsedMs)
{
    const Budget budget(budgetMs, elapsedMs);
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.width() < kMinInputSide || grey.height() < kMinInputSide)
        return {};

    // A view over the grey image's bits; `grey` outlives every use of it.
    cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar *>(grey.constBits()),
                 size_t(grey.bytesPerLine()));
    float originX = 0.0f;
    float originY = 0.0f;
    const bool nearlySquare = std::abs(grey.width() - grey.height()) <= kWholeImageSlack &&
                              grey.width() <= kWholeImageMaxWidth;
    if (!nearlySquare && grey.width() >= kEyepieceMinWidth && grey.height() >= kEyepieceMinHeight) {
        if (const std::optional<QRect> roi = eyepieceRoi(grey)) {
            const QRect clipped = roi->intersected(QRect(0, 0, view.cols, view.rows));
            if (clipped.width() >= kMinRoiSide && clipped.height() >= kMinRoiSide) {
                view = view(cv::Rect(clipped.x(), clipped.y(), clipped.width(), clipped.height()));
                originX = float(clipped.x());
                originY = float(clipped.y());
            }
        }
    }

    std::optional<GridObservation> partial;
    const bool large = view.cols > kDotPeenWindowSide || view.rows > kDotPeenWindowSide;
    if (large) {
        if (const std::optional<QString> text =
                readRegions(view, {originX, originY}, budget, partial))
            return readOutcome(*text, partial);
        // Without a time limit the whole view is searched as well, so nothing it would read is
        // lost; within a budget that search could never finish in time.
        if (budgetMs > 0)
            return {QString(), false, partial, std::nullopt, std::nullopt};
    }

    std::vector<DotPeenCandidate> candidates = findDotPeenCandidates(view);
    if (view.cols >= kStretchMinSide && view.rows >= kStretchMinSide && !budget.exceeded()) {
        if (const std::optional<cv::Mat> stretched = stretchedView(view)) {
            for (DotPeenCandidate &c : findDotPeenCandidates(*stretched)) {
                if (candidates.size() >= kMaxCandidates)
                    break;
                candidates.push_back(std::move(c));
            }
        }
    }
    if (candidates.empty() && view.cols <= kWholeViewMaxSide && view.rows <= kWholeViewMaxSide)
        candidates.push_back(wholeViewCandidate(view));
    if (candidates.size() >= 2)
        candidates = rankCandidates(std::move(candidates));

    if (const std::optional<QString> text =
            readCandidates(candidates, {originX, originY}, budget, partial))
        return readOutcome(*text, partial);
    return {QString(), false, partial, std::nullopt, std::nullopt};
}
