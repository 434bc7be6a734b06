#include "vision/TemplateFitGrid.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "vision/BilinearSample.h"
#include "vision/LocalContrast.h"
#include "vision/LocalLevelGrid.h"
#include "vision/MarkLevelGrid.h"
#include "vision/ModuleEqualiser.h"
#include "vision/ReadingSteps.h"
#include "vision/StreakRemoval.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

constexpr int kParams = 12; // four corners, bend of the top and bottom rows, column crowding
                            // and where along the symbol the crowding is centred
constexpr float kMinPatternMatch = 0.8f;
constexpr int kMaxDecodes = 4;
constexpr int kMaxLevelDecodes = 2;
constexpr float kMaxCrowding = 1.4f;
// Of a module: the reach of the shading taken out for a faint mark. The module is taken from the
// quad's area as if it held 15x15 modules (a 14x14 or 16x16, or an 8x32 a little smaller).
constexpr double kFlattenModules = 1.5;
constexpr double kSquareModulesForScale = 225.0;
constexpr double kSteadyColumn = 0.5; // column contrast, share of half the symbol's
constexpr int kRefits = 2;
constexpr double kMinRefitMove = 1.0; // pixels
// Only a fit that found most of the finder and clock is started again: elsewhere the refits
// read nothing and only delay the rescue stage.
constexpr float kMinRefitMatch = 0.75f;
// The corner search: a fit reading this share of its pattern right is left as it is; the others
// try each corner within kCornerReach steps of kCornerStep modules.
constexpr double kSettledAgreement = 0.98;
constexpr double kMinCornerSearchAgreement = 0.7;
constexpr int kCornerReach = 8;
constexpr double kCornerStep = 1.0;
// Pixels the camera clipped: a saturated glare spot or crushed shadow says nothing of the mark
// under it. A module counts as unknown where nearly all of its own and its neighbours' area is
// clipped, so that marks that merely reach white beside unclipped metal stay known.
constexpr float kSaturatedLevel = 250.0f;
constexpr float kCrushedLevel = 2.0f;
constexpr double kClipReachModules = 2.2;
constexpr float kUnknownShare = 0.95f;
constexpr float kRimConfidence = 0.3f;
// Symbol lengths along the streaks over which each streak's own level is taken: long enough that
// the symbol's modules are a minority of the line.
constexpr double kStreakSymbols = 2.0;
// Of a module: the reach of the averaging across the streaks that are left (thin lines shorter
// than the window), which a module's centre sample would otherwise take for its colour.
constexpr double kAcrossStreakModules = 0.25;

struct PatternCell
{
    int row = 0;
    int col = 0;
    bool dark = false;
};

// The finder and timing modules of every data region (for 8x32 also the border between its two
// regions), as the symbol's own geometry draws them.
std::vector<PatternCell> patternCells(int rows, int cols)
{
    const SymbolGeometry geometry = symbolTypeFor(rows, cols);
    ModuleGrid pattern{rows, cols, QByteArray(rows * cols, 0)};
    applySymbolPatterns(pattern, geometry.symbolType);
    std::vector<PatternCell> cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (isRegionBorder(geometry, r, c))
                cells.push_back({r, c, pattern.at(r, c) != 0});
    return cells;
}

// A grid laid into the image: a homography of the unit square, plus for long symbols a bend of
// the rows along the symbol's height and a crowding of the columns towards both ends.
struct GridModel
{
    std::array<double, kParams> p{};
    bool curved = false;
    bool blockwise = false; // long symbols: pattern contrast block by block, see blockContrast
    int rows = 0;
    int cols = 0;

    cv::Point2f corner(int i) const
    {
        return {static_cast<float>(p[2 * i]), static_cast<float>(p[2 * i + 1])};
    }

    // Unit square to the quad in closed form (it runs for every trial of the search).
    cv::Matx33d homography() const
    {
        const double x0 = p[0], y0 = p[1], x1 = p[2], y1 = p[3];
        const double x2 = p[4], y2 = p[5], x3 = p[6], y3 = p[7];
        const double sx = x0 - x1 + x2 - x3;
        const double sy = y0 - y1 + y2 - y3;
        const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
        const double det = dx1 * dy2 - dx2 * dy1;
        double g = 0, h = 0;
        if (std::abs(det) > 1e-12) {
            g = (sx * dy2 - dx2 * sy) / det;
            h = (dx1 * sy - sx * dy1) / det;
        }
        return {x1 - x0 + g * x1,
                x3 - x0 + h * x3,
                x0,
                y1 - y0 + g * y1,
                y3 - y0 + h * y3,
                y0,
                g,
                h,
                1.0};
    }

    // Image position of the canonical point (u, v), u along the columns, v down the rows.
    std::vector<cv::Point2f> positions(const std::vector<cv::Point2f> &uv) const
    {
        std::vector<cv::Point2f> out;
        positionsInto(uv, out);
        return out;
    }

    // As positions, into a buffer the caller reuses (the fit's searches call it per trial).
    void positionsInto(const std::vector<cv::Point2f> &uv, std::vector<cv::Point2f> &out) const
    {
        const cv::Matx33d h = homography();
        const double bendTop = curved ? p[8] : 0.0;
        const double bendBottom = curved ? p[9] : 0.0;
        const double crowd = curved ? p[10] : 0.0;
        const double middle = curved ? p[11] : 0.5;
        cv::Point2d down =
            (cv::Point2d(corner(3) + corner(2)) - cv::Point2d(corner(0) + corner(1)));
        const double length = std::hypot(down.x, down.y);
        down = length > 1e-6 ? down / length : cv::Point2d(0, 0);
        const double from = std::sin(-2.0 * middle * crowd);
        const double span = std::sin(2.0 * (1.0 - middle) * crowd) - from;
        const bool crowded = crowd > 1e-3 && span > 1e-6;
        // The points lie on a few column centres: the crowding's sine once per centre.
        constexpr int kCachedCentres = 40;
        std::array<float, kCachedCentres> cachedAt;
        std::array<double, kCachedCentres> cachedU;
        cachedAt.fill(-1.0f);
        const auto crowdedU = [&](float at) {
            const long slot = std::lround(at * static_cast<float>(cols)) + 1;
            if (slot < 0 || slot >= kCachedCentres)
                return (std::sin(2.0 * (at - middle) * crowd) - from) / span;
            if (cachedAt[slot] != at) {
                cachedAt[slot] = at;
                cachedU[slot] = (std::sin(2.0 * (at - middle) * crowd) - from) / span;
            }
            return cachedU[slot];
        };
        out.clear();
        out.reserve(uv.size());
        for (const cv::Point2f &q : uv) {
            double u = q.x;
            if (crowded)
                u = crowdedU(q.x);
            const double w = h(2, 0) * u + h(2, 1) * q.y + h(2, 2);
            const double iw = std::abs(w) > 1e-9 ? 1.0 / w : 0.0;
            double x = (h(0, 0) * u + h(0, 1) * q.y + h(0, 2)) * iw;
            double y = (h(1, 0) * u + h(1, 1) * q.y + h(1, 2)) * iw;
            const double b = (bendTop * (1.0 - q.y) + bendBottom * q.y) * 4.0 * u * (1.0 - u);
            out.emplace_back(static_cast<float>(x + b * down.x),
                             static_cast<float>(y + b * down.y));
        }
    }
};

float sampleAt(const cv::Mat &image, cv::Point2f pt)
{
    return bilinearAt(image, pt.x, pt.y);
}

// The pattern with the ring of quiet zone just outside the symbol, light like the surface. A
// blurred symbol's timing modules read barely apart, and without the ring a grid that slides
// its light timing modules out onto the bright surface scores higher than the true one; with
// it, the surface taken for a timing row or the finder pushed out onto the surface both cost.
std::vector<PatternCell> withQuietZone(const std::vector<PatternCell> &cells, int rows, int cols)
{
    std::vector<PatternCell> out = cells;
    out.reserve(cells.size() + static_cast<size_t>(2 * (rows + cols) + 4));
    for (int c = -1; c <= cols; ++c) {
        out.push_back({-1, c, false});
        out.push_back({rows, c, false});
    }
    for (int r = 0; r < rows; ++r) {
        out.push_back({r, -1, false});
        out.push_back({r, cols, false});
    }
    return out;
}

std::vector<cv::Point2f> centres(const std::vector<PatternCell> &cells, int rows, int cols)
{
    std::vector<cv::Point2f> uv;
    uv.reserve(cells.size());
    for (const PatternCell &cell : cells)
        uv.emplace_back((cell.col + 0.5f) / static_cast<float>(cols),
                        (cell.row + 0.5f) / static_cast<float>(rows));
    return uv;
}

// The pattern contrast of a long symbol taken block by block along its columns, each block
// counting with its own sign: a glare band across the rows that fades or reverses the marks of
// a few columns then does not pull the grid off the rest of the symbol. The blocks' signs agree
// on an unbroken symbol, where this is the plain contrast.
double blockContrast(const std::vector<PatternCell> &cells, const std::vector<float> &samples)
{
    constexpr int kBlockCols = 4;
    constexpr int kBlocks = 32 / kBlockCols;
    std::array<double, kBlocks> dark{}, light{};
    std::array<int, kBlocks> nDark{}, nLight{};
    for (size_t k = 0; k < cells.size(); ++k) {
        const int block = std::clamp(cells[k].col / kBlockCols, 0, kBlocks - 1);
        if (cells[k].dark) {
            dark[block] += samples[k];
            ++nDark[block];
        } else {
            light[block] += samples[k];
            ++nLight[block];
        }
    }
    double signedSum = 0.0, absoluteSum = 0.0;
    int weight = 0;
    for (int b = 0; b < kBlocks; ++b) {
        if (nDark[b] == 0 || nLight[b] == 0)
            continue;
        const int n = nDark[b] + nLight[b];
        const double contrast = light[b] / nLight[b] - dark[b] / nDark[b];
        signedSum += n * contrast;
        absoluteSum += n * std::abs(contrast);
        weight += n;
    }
    if (weight == 0)
        return -1e9;
    // The polarity of the symbol as a whole still decides the sign.
    return (signedSum >= 0.0 ? absoluteSum : -absoluteSum) / weight;
}

struct PatternScore
{
    double contrast = -1e9;  // light minus dark mean, signed by polarity (+1 dark on light)
    double agreement = -1e9; // share of pattern modules read right, see patternScore
};

// Both scores from one sampling of the pattern. The agreement is the fraction of pattern
// modules on the right side of the midpoint between the dark and light means, plus a trace of
// contrast to break ties: a grid of the wrong size or place scores low there even where the
// plain contrast is high.
PatternScore patternScore(const cv::Mat &image, const GridModel &model,
                          const std::vector<PatternCell> &cells, const std::vector<cv::Point2f> &uv,
                          int polarity)
{
    thread_local std::vector<cv::Point2f> pts;
    thread_local std::vector<float> samples;
    model.positionsInto(uv, pts);
    samples.resize(cells.size());
    double dark = 0, light = 0;
    int nDark = 0, nLight = 0;
    for (size_t k = 0; k < cells.size(); ++k) {
        samples[k] = sampleAt(image, pts[k]) * static_cast<float>(polarity);
        if (cells[k].dark) {
            dark += samples[k];
            ++nDark;
        } else {
            light += samples[k];
            ++nLight;
        }
    }
    if (nDark == 0 || nLight == 0)
        return {};
    PatternScore score;
    score.contrast = model.blockwise && model.rows != model.cols ? blockContrast(cells, samples)
                                                                 : light / nLight - dark / nDark;
    const double threshold = 0.5 * (light / nLight + dark / nDark);
    int agree = 0;
    for (size_t k = 0; k < cells.size(); ++k)
        agree += (samples[k] < threshold) == cells[k].dark ? 1 : 0;
    score.agreement =
        static_cast<double>(agree) / static_cast<double>(cells.size()) + 1e-4 * score.contrast;
    return score;
}

double patternContrast(const cv::Mat &image, const GridModel &model,
                       const std::vector<PatternCell> &cells, const std::vector<cv::Point2f> &uv,
                       int polarity)
{
    return patternScore(image, model, cells, uv, polarity).contrast;
}

struct Fit
{
    GridModel model;
    int polarity = 1;
    double contrast = -1e9;
};

// Coordinate ascent of a fit score (kept in `fit.contrast`), from half a module down to a
// sixteenth.
template <typename Score> void ascend(Fit &fit, double module, const Score &score)
{
    const int count = fit.model.curved ? kParams : 8;
    for (const double scale : {0.5, 0.25, 0.125, 0.0625}) {
        for (int pass = 0; pass < 4; ++pass) {
            bool improved = false;
            for (int i = 0; i < count; ++i) {
                const double step = i >= 10 ? scale * 0.4 : scale * module;
                for (const double sign : {1.0, -1.0}) {
                    Fit trial = fit;
                    trial.model.p[i] += sign * step;
                    double &value = trial.model.p[static_cast<size_t>(i)];
                    if (i == 8 || i == 9)
                        value = std::clamp(value, -3.0 * module, 3.0 * module);
                    else if (i == 10)
                        value = std::clamp(value, 0.0, double(kMaxCrowding));
                    else if (i == 11)
                        value = std::clamp(value, 0.2, 0.8);
                    trial.contrast = score(trial.model);
                    if (trial.contrast > fit.contrast + 1e-6) {
                        fit = trial;
                        improved = true;
                        break;
                    }
                }
            }
            if (!improved)
                break;
        }
    }
}

void refine(const cv::Mat &image, Fit &fit, const std::vector<PatternCell> &cells,
            const std::vector<cv::Point2f> &uv, double module)
{
    ascend(fit, module, [&](const GridModel &model) {
        return patternContrast(image, model, cells, uv, fit.polarity);
    });
}

// A locator that completes a parallelogram from three corners, or a strong perspective, leaves
// one corner several modules from its place while the other three sit on the pattern: beyond
// the reach of the ascent, which moves a corner a module or two. Each corner alone is searched
// over a window around where it lies, the others held; the placement that reads the most
// pattern modules right is refined. False when no placement reads more than the fit's own.
bool searchCorners(const cv::Mat &image, Fit &fit, const std::vector<PatternCell> &cells,
                   const std::vector<cv::Point2f> &uv, double module)
{
    const double current = patternScore(image, fit.model, cells, uv, fit.polarity).agreement;
    if (current >= kSettledAgreement || current < kMinCornerSearchAgreement)
        return false;
    Fit best = fit;
    double bestScore = current;
    for (int j = 0; j < 4; ++j) {
        for (int dy = -kCornerReach; dy <= kCornerReach; ++dy) {
            for (int dx = -kCornerReach; dx <= kCornerReach; ++dx) {
                if (dx == 0 && dy == 0)
                    continue;
                Fit trial = fit;
                trial.model.p[2 * j] += dx * kCornerStep * module;
                trial.model.p[2 * j + 1] += dy * kCornerStep * module;
                const PatternScore score =
                    patternScore(image, trial.model, cells, uv, fit.polarity);
                if (score.agreement > bestScore) {
                    best = trial;
                    best.contrast = score.contrast;
                    bestScore = score.agreement;
                }
            }
        }
    }
    if (bestScore <= current)
        return false;
    fit = best;
    refine(image, fit, cells, uv, module);
    return true;
}

// How well the pattern fits a mark whose contrast may flip inside the symbol: the marked
// pattern modules should lie on one smooth level (see MarkLevelGrid) and the bare ones away
// from it. Mean distance of the bare modules from the level minus that of the marked ones.
class MarkLevelScore
{
public:
    MarkLevelScore(const std::vector<PatternCell> &cells, const std::vector<cv::Point2f> &uv)
        : cells(cells), uv(uv)
    {
        for (const cv::Point2f &q : uv) {
            const double u = q.x - 0.5, v = q.y - 0.5;
            terms.push_back({1.0, u, v, u * v, u * u, v * v});
        }
        // The level's normal equations depend on the pattern only, not on the image.
        for (size_t k = 0; k < cells.size(); ++k)
            if (cells[k].dark)
                normal += terms[k] * terms[k].t();
    }

    double operator()(const cv::Mat &image, const GridModel &model) const
    {
        model.positionsInto(uv, pts);
        cv::Vec6d rhs = cv::Vec6d::all(0.0);
        samples.resize(cells.size());
        for (size_t k = 0; k < cells.size(); ++k) {
            samples[k] = sampleAt(image, pts[k]);
            if (!cells[k].dark)
                continue;
            rhs += samples[k] * terms[k];
        }
        cv::Vec6d coef;
        if (!cv::solve(normal, rhs, coef, cv::DECOMP_CHOLESKY))
            return -1e9;
        double dark = 0, light = 0;
        int nDark = 0, nLight = 0;
        for (size_t k = 0; k < cells.size(); ++k) {
            const double off = std::abs(samples[k] - coef.dot(terms[k]));
            (cells[k].dark ? dark : light) += off;
            ++(cells[k].dark ? nDark : nLight);
        }
        if (nDark == 0 || nLight == 0)
            return -1e9;
        return light / nLight - dark / nDark;
    }

private:
    const std::vector<PatternCell> &cells;
    const std::vector<cv::Point2f> &uv;
    std::vector<cv::Vec6d> terms;
    cv::Matx66d normal = cv::Matx66d::zeros();
    // Scratch reused by every trial of one fit (a fit runs on one thread).
    mutable std::vector<cv::Point2f> pts;
    mutable std::vector<double> samples;
};

// Share of clipped pixels (saturated or crushed) in a window of a little over two modules
// around every pixel of the crop; empty when the crop has none.
cv::Mat clippedShareOf(const cv::Mat &crop, double module)
{
    cv::Mat clipped = (crop >= kSaturatedLevel) | (crop <= kCrushedLevel);
    if (cv::countNonZero(clipped) == 0)
        return {};
    cv::Mat share;
    clipped.convertTo(share, CV_32F, 1.0 / 255.0);
    const int side = std::max(3, static_cast<int>(std::lround(kClipReachModules * module)) | 1);
    cv::blur(share, share, cv::Size(side, side), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    return share;
}

// The modules of the fit that lie wholly in clipped pixels, as CV_8U 1.
cv::Mat moduleValues(const cv::Mat &image, const Fit &fit);

cv::Mat unknownModules(const Fit &fit, const cv::Mat &clippedShare)
{
    if (clippedShare.empty())
        return cv::Mat(fit.model.rows, fit.model.cols, CV_8U, cv::Scalar(0));
    Fit plain = fit;
    plain.polarity = 1;
    cv::Mat unknown = moduleValues(clippedShare, plain) >= kUnknownShare;
    unknown.setTo(1, unknown);
    return unknown;
}

// The confidences with every unknown module at 0, so that the decoder erases its codewords
// instead of trusting whatever colour the clipping gave it.
cv::Mat withUnknownErased(const cv::Mat &confidence, const cv::Mat &unknown)
{
    if (unknown.empty() || cv::countNonZero(unknown) == 0)
        return confidence;
    cv::Mat out = confidence.clone();
    // The rim of a clipped area is lit by the same hot spot: its modules are doubtful.
    cv::Mat rim;
    cv::dilate(unknown, rim, cv::Mat::ones(3, 3, CV_8U));
    cv::Mat doubtful;
    cv::min(out, kRimConfidence, doubtful);
    doubtful.copyTo(out, rim);
    out.setTo(0.0f, unknown);
    return out;
}

// Module values of the fitted grid, each with a threshold from its own neighbourhood so that a
// glare band or a shading across the symbol does not decide the colour.
struct Sampled
{
    ModuleGrid grid;
    cv::Mat confidence; // CV_32F
    float patternMatch = 0.0f;
    float independentMatch = 0.0f; // column sampling: the pattern against neighbours' levels
};

// The image at every module centre of the fit, signed by its polarity.
cv::Mat moduleValues(const cv::Mat &image, const Fit &fit)
{
    const int rows = fit.model.rows;
    const int cols = fit.model.cols;
    std::vector<cv::Point2f> uv;
    uv.reserve(static_cast<size_t>(rows * cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            uv.emplace_back((c + 0.5f) / static_cast<float>(cols),
                            (r + 0.5f) / static_cast<float>(rows));
    const std::vector<cv::Point2f> pts = fit.model.positions(uv);
    cv::Mat values(rows, cols, CV_32F);
    for (int i = 0; i < rows * cols; ++i)
        values.at<float>(i / cols, i % cols) =
            sampleAt(image, pts[static_cast<size_t>(i)]) * static_cast<float>(fit.polarity);
    return values;
}

float patternMatch(const ModuleGrid &grid, const std::vector<PatternCell> &cells)
{
    int matched = 0;
    for (const PatternCell &cell : cells)
        matched += (grid.at(cell.row, cell.col) != 0) == cell.dark ? 1 : 0;
    return cells.empty() ? 0.0f : static_cast<float>(matched) / cells.size();
}

Sampled sampleGrid(const cv::Mat &values, const std::vector<PatternCell> &cells,
                   const cv::Mat &unknown = {})
{
    const int rows = values.rows;
    const int cols = values.cols;
    // Clipped modules set no level: their value is the camera's limit, not the mark's.
    const auto known = [&](int r, int c) {
        return unknown.empty() || unknown.at<uchar>(r, c) == 0;
    };

    std::vector<float> all;
    all.reserve(static_cast<size_t>(rows * cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (known(r, c))
                all.push_back(values.at<float>(r, c));
    if (all.size() < 10)
        all.assign(values.begin<float>(), values.end<float>());
    std::sort(all.begin(), all.end());
    const float globalLo = all[all.size() / 10];
    const float globalHi = all[all.size() * 9 / 10];
    const float globalSpan = std::max(globalHi - globalLo, 1.0f);

    Sampled out;
    out.grid = ModuleGrid{rows, cols, QByteArray(rows * cols, 0)};
    out.confidence = cv::Mat(rows, cols, CV_32F);
    constexpr int kReach = 2;
    std::vector<float> window;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            window.clear();
            for (int rr = std::max(0, r - kReach); rr <= std::min(rows - 1, r + kReach); ++rr)
                for (int cc = std::max(0, c - kReach); cc <= std::min(cols - 1, c + kReach); ++cc)
                    if (known(rr, cc))
                        window.push_back(values.at<float>(rr, cc));
            std::sort(window.begin(), window.end());
            float lo = window.empty() ? globalLo : window[window.size() / 8];
            float hi = window.empty() ? globalHi : window[window.size() - 1 - window.size() / 8];
            if (window.size() < 8 || hi - lo < 0.35f * globalSpan) {
                lo = globalLo;
                hi = globalHi;
            }
            const float threshold = 0.5f * (lo + hi);
            const float v = values.at<float>(r, c);
            out.grid.cells[r * cols + c] = v < threshold ? 1 : 0;
            out.confidence.at<float>(r, c) =
                known(r, c)
                    ? std::min(1.0f, std::abs(v - threshold) / std::max(0.5f * (hi - lo), 1.0f))
                    : 0.0f;
        }
    }
    out.patternMatch = patternMatch(out.grid, cells);
    return out;
}

// A reading of the modules with its pattern match; empty with no match when nothing was read.
Sampled sampledFrom(MarkLevelGrid read, const std::vector<PatternCell> &cells)
{
    if (read.grid.isEmpty())
        return {};
    Sampled out;
    out.grid = std::move(read.grid);
    out.confidence = std::move(read.confidence);
    out.patternMatch = patternMatch(out.grid, cells);
    return out;
}

// The same module values read against the mark's own level (see MarkLevelGrid), for marks whose
// contrast flips inside the symbol; an empty grid and no match when the level cannot be fitted.
Sampled sampleByMarkLevel(const cv::Mat &values, const std::vector<PatternCell> &cells)
{
    return sampledFrom(classifyByMarkLevel(values), cells);
}

// A long symbol on a curved band is crossed by a glare band that runs across its rows: inside
// it the marks fade or even turn lighter than the metal. Each column is read against the finder
// and timing modules of its own neighbourhood (the solid bottom row and the alternating top row
// cross every column), which gives its dark and light level and so its polarity. A column whose
// pattern shows no contrast carries no confidence, so the decoder erases its codewords.
Sampled sampleGridByColumns(const cv::Mat &values, const std::vector<PatternCell> &cells)
{
    const int rows = values.rows;
    const int cols = values.cols;

    // Dark and light levels of the pattern per column, and the symbol's contrast as a whole.
    std::vector<double> darkSum(cols, 0.0), lightSum(cols, 0.0);
    std::vector<int> darkCount(cols, 0), lightCount(cols, 0);
    double allDark = 0.0, allLight = 0.0;
    int allDarkCount = 0, allLightCount = 0;
    for (const PatternCell &cell : cells) {
        const float v = values.at<float>(cell.row, cell.col);
        (cell.dark ? darkSum : lightSum)[cell.col] += v;
        ++(cell.dark ? darkCount : lightCount)[cell.col];
        (cell.dark ? allDark : allLight) += v;
        ++(cell.dark ? allDarkCount : allLightCount);
    }
    Sampled out;
    out.grid = ModuleGrid{rows, cols, QByteArray(rows * cols, 0)};
    out.confidence = cv::Mat(rows, cols, CV_32F, cv::Scalar(0.0f));
    if (allDarkCount == 0 || allLightCount == 0)
        return out;
    const double overall = allLight / allLightCount - allDark / allDarkCount;
    if (overall <= 0.0)
        return out;

    // Dark and light level of the pattern in the columns from c - reach to c + reach, without
    // column c itself when asked; false where one of them has no module there.
    const auto levels = [&](int c, int reach, bool withOwn, double &dark, double &light) {
        dark = light = 0.0;
        int nDark = 0, nLight = 0;
        for (int cc = std::max(0, c - reach); cc <= std::min(cols - 1, c + reach); ++cc) {
            if (cc == c && !withOwn)
                continue;
            dark += darkSum[cc];
            light += lightSum[cc];
            nDark += darkCount[cc];
            nLight += lightCount[cc];
        }
        if (nDark == 0 || nLight == 0)
            return false;
        dark /= nDark;
        light /= nLight;
        return true;
    };
    const auto isDarkAt = [&](int r, int c, double dark, double light) {
        const double v = values.at<float>(r, c);
        const double threshold = 0.5 * (light + dark);
        return light >= dark ? v < threshold : v > threshold;
    };

    int reversed = 0;
    std::vector<double> columnWeight(static_cast<size_t>(cols), 0.0);
    for (int c = 0; c < cols; ++c) {
        double dark = 0.0, light = 0.0;
        if (!levels(c, 1, true, dark, light))
            continue;
        const double contrast = light - dark; // negative where the column is reversed
        reversed += contrast < -0.25 * overall ? 1 : 0;
        const double threshold = 0.5 * (light + dark);
        const double weight = std::min(1.0, std::abs(contrast) / (0.5 * overall));
        columnWeight[static_cast<size_t>(c)] = weight;
        for (int r = 0; r < rows; ++r) {
            const double v = values.at<float>(r, c);
            out.grid.cells[r * cols + c] = isDarkAt(r, c, dark, light) ? 1 : 0;
            const double margin = std::abs(v - threshold) / std::max(0.5 * std::abs(contrast), 1.0);
            out.confidence.at<float>(r, c) = static_cast<float>(std::min(1.0, margin) * weight);
        }
    }
    out.patternMatch = patternMatch(out.grid, cells);

    // Each column sets its own levels, so the pattern above mostly agrees with itself. Whether
    // the grid sits on a symbol at all is checked against levels from the neighbouring columns
    // only, and a glare band reverses a minority of the columns, never most of them as a grid
    // laid on texture does.
    if (reversed * 3 > cols)
        return out;
    // Columns a glare band has washed out read as erasures; a minority of them does not count
    // against the pattern either.
    const long steady = std::count_if(columnWeight.begin(), columnWeight.end(),
                                      [](double w) { return w >= kSteadyColumn; });
    const bool skipFaded = steady * 3 >= 2L * cols;
    int confirmed = 0, counted = 0;
    for (const PatternCell &cell : cells) {
        if (skipFaded && columnWeight[static_cast<size_t>(cell.col)] < kSteadyColumn)
            continue;
        ++counted;
        double dark = 0.0, light = 0.0;
        if (levels(cell.col, 2, false, dark, light))
            confirmed += isDarkAt(cell.row, cell.col, dark, light) == cell.dark ? 1 : 0;
    }
    out.independentMatch = counted == 0 ? 0.0f : static_cast<float>(confirmed) / counted;
    return out;
}

// The image at every module centre of the fit and on a ring of quiet zone around it, signed by
// its polarity: (rows + 2) x (cols + 2).
cv::Mat moduleValuesWithRing(const cv::Mat &image, const Fit &fit)
{
    const int rows = fit.model.rows;
    const int cols = fit.model.cols;
    std::vector<cv::Point2f> uv;
    uv.reserve(static_cast<size_t>((rows + 2) * (cols + 2)));
    for (int r = -1; r <= rows; ++r)
        for (int c = -1; c <= cols; ++c)
            uv.emplace_back((c + 0.5f) / static_cast<float>(cols),
                            (r + 0.5f) / static_cast<float>(rows));
    const std::vector<cv::Point2f> pts = fit.model.positions(uv);
    cv::Mat samples(rows + 2, cols + 2, CV_32F);
    for (size_t i = 0; i < pts.size(); ++i)
        samples.at<float>(static_cast<int>(i) / (cols + 2), static_cast<int>(i) % (cols + 2)) =
            sampleAt(image, pts[i]) * static_cast<float>(fit.polarity);
    return samples;
}

// The fitted grid sampled again with a ring of quiet zone, and its modules decided with the
// blur between neighbours taken into account (see equaliseModules).
EqualisedModules equalisedSample(const cv::Mat &image, const Fit &fit,
                                 const std::vector<PatternCell> &cells, const ModuleGrid &initial,
                                 bool patternKnown)
{
    const int rows = fit.model.rows;
    const int cols = fit.model.cols;
    const cv::Mat samples = moduleValuesWithRing(image, fit);
    cv::Mat known(rows, cols, CV_8S, cv::Scalar(-1));
    if (patternKnown)
        for (const PatternCell &cell : cells)
            known.at<signed char>(cell.row, cell.col) = cell.dark ? 1 : 0;
    return equaliseModules(samples, known, initial);
}

const std::vector<double> kSquareScales = {0.8, 0.9, 1.0, 1.1};
const std::vector<double> kLevelScales = {0.9, 1.0, 1.15};
const std::vector<double> kLongAlong = {0.8, 0.9, 1.0, 1.1, 1.2};
const std::vector<double> kLongAcross = {0.5, 0.65, 0.8, 1.0, 1.15};

// The model's quad grown or shrunk about its centre, su along the columns and sv along the rows,
// through its own homography so that a slanted quad stays slanted alike.
GridModel scaledModel(const GridModel &model, double su, double sv)
{
    GridModel out = model;
    const std::vector<cv::Point2f> corners =
        model.positions({{static_cast<float>(0.5 - su / 2), static_cast<float>(0.5 - sv / 2)},
                         {static_cast<float>(0.5 + su / 2), static_cast<float>(0.5 - sv / 2)},
                         {static_cast<float>(0.5 + su / 2), static_cast<float>(0.5 + sv / 2)},
                         {static_cast<float>(0.5 - su / 2), static_cast<float>(0.5 + sv / 2)}});
    for (int j = 0; j < 4; ++j) {
        out.p[2 * j] = corners[static_cast<size_t>(j)].x;
        out.p[2 * j + 1] = corners[static_cast<size_t>(j)].y;
    }
    return out;
}

double sideLength(const cv::Point2f q[4], int a, int b)
{
    return cv::norm(q[b] - q[a]);
}

// Clockwise on screen (y down), as the canonical grid runs from its top-left corner.
void clockwise(cv::Point2f q[4])
{
    const cv::Point2f e1 = q[1] - q[0];
    const cv::Point2f e2 = q[2] - q[1];
    if (e1.x * e2.y - e1.y * e2.x < 0)
        std::swap(q[1], q[3]);
}

struct Candidate
{
    Fit fit;
    Sampled sampled;
    Sampled byColumns;     // long symbols only: each column against its own pattern
    Sampled byLocalLevels; // mark-level candidates: against the levels around each module
    // The image the fit samples, for candidates that also get blur-aware decisions: made only
    // when the candidate reaches the decoder (most never do).
    cv::Mat deferredImage;
    cv::Mat unknown; // modules the camera clipped, see unknownModules
    float rank = 0.0f;
    bool byMarkLevel = false; // read against the mark's level (tried after the threshold reads)
};

// The 8x32 fits to the mark's level per start corner, kept from the plain pass for the blockwise
// one: the level score does not depend on how the pattern contrast is taken.
struct LongLevelFits
{
    std::array<std::optional<std::vector<Candidate>>, 4> byStart;
};

enum class FitPass
{
    Plain,
    Blockwise, // 8x32 only, the pattern contrast taken block by block
    Corners,   // squares only: the straight fits with each corner searched, see searchCorners
};

// Every grid fit of the sizes and turns the quad (crop pixels, clockwise) allows that reads
// enough of the finder and timing pattern, as the pass asks.
std::vector<Candidate> fitCandidates(const cv::Mat &crop, const cv::Point2f q[4], FitPass pass,
                                     const cv::Mat &clippedShare,
                                     LongLevelFits *levelFits = nullptr)
{
    const bool blockwise = pass == FitPass::Blockwise;
    const bool cornerSearch = pass == FitPass::Corners;
    const double area = std::abs(cv::contourArea(std::vector<cv::Point2f>(q, q + 4)));
    const double across = (sideLength(q, 0, 1) + sideLength(q, 3, 2)) / 2.0;
    const double down = (sideLength(q, 1, 2) + sideLength(q, 0, 3)) / 2.0;
    const double aspect = std::max(across, down) / std::max(std::min(across, down), 1.0);
    struct Size
    {
        int rows, cols;
    };
    std::vector<Size> sizes;
    std::vector<Candidate> candidates;
    if (aspect < 2.6 && !blockwise)
        sizes.insert(sizes.end(), {{14, 14}, {16, 16}});
    if (aspect > 1.5 && !cornerSearch)
        sizes.push_back({8, 32});

    for (const Size size : sizes) {
        const bool rectangular = size.rows != size.cols;
        const double module = std::sqrt(area / (size.rows * size.cols));
        cv::Mat coarse, fine;
        cv::GaussianBlur(crop, coarse, cv::Size(), std::max(0.7, module / 3.0));
        cv::GaussianBlur(crop, fine, cv::Size(), std::max(0.5, module / 6.0));
        const std::vector<PatternCell> cells = patternCells(size.rows, size.cols);
        const std::vector<cv::Point2f> uv = centres(cells, size.rows, size.cols);
        const std::vector<PatternCell> fitCells = withQuietZone(cells, size.rows, size.cols);
        const std::vector<cv::Point2f> fitUv = centres(fitCells, size.rows, size.cols);
        // The quiet zone counts as bare metal there too: a grid that frames only the part of a
        // mark on one side of a reflection puts its ring on marks and scores low.
        const MarkLevelScore markLevel(fitCells, fitUv);
        for (int start = 0; start < 4; ++start) {
            GridModel model;
            model.rows = size.rows;
            model.cols = size.cols;
            model.p[11] = 0.5;
            model.blockwise = blockwise;
            for (int j = 0; j < 4; ++j) {
                model.p[2 * j] = q[(start + j) % 4].x;
                model.p[2 * j + 1] = q[(start + j) % 4].y;
            }
            if (rectangular && sideLength(q, start, (start + 1) % 4) <
                                   sideLength(q, (start + 1) % 4, (start + 2) % 4))
                continue; // the 32 columns run along the long side
            const auto shifted = [&](const GridModel &base, int reach, double step, bool byMatch,
                                     int polarity) {
                Fit found;
                found.polarity = polarity;
                double foundScore = -1e9;
                for (int dy = -reach; dy <= reach; ++dy) {
                    for (int dx = -reach; dx <= reach; ++dx) {
                        Fit trial;
                        trial.model = base;
                        trial.polarity = polarity;
                        for (int j = 0; j < 4; ++j) {
                            trial.model.p[2 * j] += dx * step;
                            trial.model.p[2 * j + 1] += dy * step;
                        }
                        const PatternScore scores =
                            patternScore(coarse, trial.model, fitCells, fitUv, polarity);
                        trial.contrast = scores.contrast;
                        const double score = byMatch ? scores.agreement : scores.contrast;
                        if (score > foundScore) {
                            found = trial;
                            foundScore = score;
                        }
                    }
                }
                return std::make_pair(found, foundScore);
            };
            const auto keep = [&](const Fit &fit) {
                const cv::Mat values = moduleValues(fine, fit);
                const cv::Mat unknown = unknownModules(fit, clippedShare);
                Candidate byThreshold;
                byThreshold.fit = fit;
                byThreshold.unknown = unknown;
                byThreshold.sampled = sampleGrid(values, cells, unknown);
                if (rectangular)
                    byThreshold.byColumns = sampleGridByColumns(values, cells);
                const float match = byThreshold.sampled.patternMatch;
                byThreshold.rank = std::max(match, byThreshold.byColumns.independentMatch);
                if (byThreshold.rank < kMinPatternMatch) {
                    // Under heavy blur the plain threshold misreads the timing modules; the
                    // pattern as the blur-aware decision reads it, unaided, may still pass.
                    const EqualisedModules blind =
                        equalisedSample(fine, fit, cells, byThreshold.sampled.grid, false);
                    if (blind.ok)
                        byThreshold.rank = patternMatch(blind.grid, cells);
                }
                if (byThreshold.rank >= kMinPatternMatch) {
                    // A smooth shading or the halo of a hot spot moves both levels at once; read
                    // against the levels around each module too, in the fit's polarity.
                    byThreshold.byLocalLevels =
                        sampledFrom(classifyByLocalLevels(moduleValuesWithRing(fine, fit),
                                                          byThreshold.sampled.grid, unknown),
                                    cells);
                    byThreshold.deferredImage = fine;
                    candidates.push_back(std::move(byThreshold));
                }
                Sampled level = sampleByMarkLevel(values, cells);
                // A reflection band narrower than the symbol bends the level more than one
                // smooth surface follows; the levels around each module follow it.
                Sampled local;
                if (!level.grid.isEmpty())
                    local = sampledFrom(
                        classifyByLocalLevels(moduleValuesWithRing(fine, fit), level.grid, unknown),
                        cells);
                const float levelRank = std::max(level.patternMatch, local.patternMatch);
                if (levelRank >= kMinPatternMatch) {
                    Candidate byLevel;
                    byLevel.fit = fit;
                    byLevel.unknown = unknown;
                    byLevel.rank = levelRank;
                    byLevel.byMarkLevel = true;
                    byLevel.sampled = std::move(level);
                    byLevel.byLocalLevels = std::move(local);
                    candidates.push_back(std::move(byLevel));
                }
                // The threshold reading's match picks the polarity (the mark level's is the
                // same in both).
                return match;
            };
            const auto finish = [&](Fit fit, bool curved) {
                fit.model.curved = curved;
                fit.contrast = patternContrast(fine, fit.model, fitCells, fitUv, fit.polarity);
                refine(fine, fit, fitCells, fitUv, module * 0.5);
                return keep(fit);
            };

            // A straight grid fitted to the mark's own level, for a mark whose contrast flips
            // under a reflection (a contrast fit is pulled off the symbol there).
            std::optional<std::vector<Candidate>> *kept =
                levelFits && rectangular ? &levelFits->byStart[static_cast<size_t>(start)]
                                         : nullptr;
            if (kept && blockwise && kept->has_value()) {
                candidates.insert(candidates.end(), (*kept)->begin(), (*kept)->end());
            } else if (!cornerSearch) {
                const size_t before = candidates.size();
                Fit level;
                double levelScore = -1e9;
                const auto shiftedByLevel = [&](const GridModel &base, int reach, double step) {
                    for (int dy = -reach; dy <= reach; ++dy) {
                        for (int dx = -reach; dx <= reach; ++dx) {
                            Fit trial;
                            trial.model = base;
                            for (int j = 0; j < 4; ++j) {
                                trial.model.p[2 * j] += dx * step;
                                trial.model.p[2 * j + 1] += dy * step;
                            }
                            trial.contrast = markLevel(coarse, trial.model);
                            if (trial.contrast > levelScore) {
                                level = trial;
                                levelScore = trial.contrast;
                            }
                        }
                    }
                };
                shiftedByLevel(model, 3, module / 3.0);
                // Detectors often frame only the part of such a mark on one side of the
                // reflection: the quad grown or shrunk is another start.
                for (const double su : kLevelScales)
                    for (const double sv : kLevelScales)
                        if (su != 1.0 || sv != 1.0)
                            shiftedByLevel(scaledModel(model, su, sv), 2, module / 2.0);
                ascend(level, module, [&](const GridModel &m) { return markLevel(coarse, m); });
                level.contrast = markLevel(fine, level.model);
                ascend(level, module * 0.5, [&](const GridModel &m) { return markLevel(fine, m); });
                keep(level);
                if (kept && !blockwise)
                    kept->emplace(candidates.begin() + static_cast<long>(before), candidates.end());
            }

            // A straight grid in both polarities from the quad as given, shifted by up to a
            // module. The further searches run only in the polarity that read better.
            Fit initial[2];
            Fit straight[2];
            float match[2] = {-1.0f, -1.0f};
            for (int i = 0; i < 2; ++i) {
                const int polarity = i == 0 ? 1 : -1;
                initial[i] = shifted(model, 3, module / 3.0, false, polarity).first;
                if (initial[i].contrast <= 0)
                    continue;
                straight[i] = initial[i];
                if (cornerSearch) {
                    // From the quad as given, before the ascent bends its good corners towards
                    // the bad one; a second corner may be off as well. The plain pass has kept
                    // the fits the search leaves where they were.
                    if (!searchCorners(coarse, straight[i], fitCells, fitUv, module))
                        continue;
                    searchCorners(coarse, straight[i], fitCells, fitUv, module);
                } else {
                    refine(coarse, straight[i], fitCells, fitUv, module);
                }
                match[i] = finish(straight[i], false);
            }
            if (cornerSearch)
                continue;
            const int chosen = match[1] > match[0] ? 1 : 0;
            if (match[chosen] < 0)
                continue;
            const int polarity = chosen == 0 ? 1 : -1;

            // A long symbol may also be bent: bent once the straight grid sits on the pattern
            // (strong perspective), and bent from the start (a band curved so much that no
            // straight grid fits).
            const auto bentVariants = [&](const Fit &start, const Fit &straightFit) {
                finish(straightFit, true);
                Fit bent = start;
                bent.model.curved = true;
                bent.contrast = patternContrast(coarse, bent.model, fitCells, fitUv, polarity);
                refine(coarse, bent, fitCells, fitUv, module);
                finish(bent, true);
            };
            if (rectangular)
                bentVariants(initial[chosen], straight[chosen]);

            // Detectors often report part of the surface around a symbol or stop short of its
            // ends: the quad grown or shrunk along both axes wherever that makes the most
            // pattern modules read right is another start.
            const std::vector<double> &along = rectangular ? kLongAlong : kSquareScales;
            const std::vector<double> &across = rectangular ? kLongAcross : kSquareScales;
            Fit rescaled;
            double rescaledScore = -1e9;
            bool rescaledMoved = false;
            for (const double su : along) {
                for (const double sv : across) {
                    const auto [fit, score] =
                        shifted(scaledModel(model, su, sv), 2, module / 2.0, true, polarity);
                    if (score > rescaledScore) {
                        rescaled = fit;
                        rescaledScore = score;
                        rescaledMoved = su != 1.0 || sv != 1.0;
                    }
                }
            }
            if (rescaledMoved && rescaled.contrast > 0) {
                Fit rescaledStraight = rescaled;
                refine(coarse, rescaledStraight, fitCells, fitUv, module);
                finish(rescaledStraight, false);
                if (rectangular)
                    bentVariants(rescaled, rescaledStraight);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        if (a.byMarkLevel != b.byMarkLevel)
            return !a.byMarkLevel;
        return a.rank > b.rank;
    });
    return candidates;
}

// The best candidates through the soft decoder; true with `result` filled on a UIN. A reading
// that spends more correction than the margin allows is never confirmed: the next samplings
// and candidates are tried for one that needs less, and it is reported only when none does.
bool decodeCandidates(const std::vector<Candidate> &candidates, cv::Point2f offset,
                      FittedGridRead &result)
{
    std::optional<FittedGridRead> fallback;
    // The correction reported is the one the reported grid needs, whichever sampling decoded:
    // the camera's clipped modules are its only erasures.
    const auto measuredOnReported = [](const Candidate &candidate, GridDecodeResult decode,
                                       const ModuleGrid &reported) {
        decode.measured =
            measureCorrection(reported, decode.text, candidate.unknown).value_or(CorrectionUse{});
        return decode;
    };
    const auto accept = [&](const Candidate &candidate, const GridDecodeResult &decoded,
                            const ModuleGrid &sampled, float match) {
        const GridDecodeResult decode = measuredOnReported(candidate, decoded, sampled);
        FittedGridRead read = result;
        read.decode = decode;
        read.sampled = sampled;
        read.patternMatch = match;
        read.rows = candidate.fit.model.rows;
        read.cols = candidate.fit.model.cols;
        for (int j = 0; j < 4; ++j)
            read.quad[j] = candidate.fit.model.corner(j) + offset;
        if (withinCorrectionMargin(decode) && (!fallback || fallback->decode.text == decode.text)) {
            result = read;
            return true;
        }
        if (!fallback)
            fallback = read;
        return false;
    };
    // Where the camera clipped modules, a decode with exactly their codewords erased comes
    // first: the plain decode counts them as errors and may spend the margin on them.
    const auto readsWithUnknownErased = [&](const Candidate &candidate, const ModuleGrid &grid,
                                            const ModuleGrid &reported, float match) {
        if (candidate.unknown.empty() || cv::countNonZero(candidate.unknown) == 0)
            return false;
        const GridDecodeResult decode = decodeModuleGridWithUnknown(grid, candidate.unknown);
        return decode.ok && isUin(decode.text) &&
               withinCorrectionMargin(measuredOnReported(candidate, decode, reported)) &&
               accept(candidate, decode, reported, match);
    };
    int tries[2] = {0, 0}; // threshold reads, mark-level reads
    for (const Candidate &candidate : candidates) {
        int &tried = tries[candidate.byMarkLevel ? 1 : 0];
        if (tried >= (candidate.byMarkLevel ? kMaxLevelDecodes : kMaxDecodes))
            continue;
        ++tried;
        const cv::Mat &unknown = candidate.unknown;
        // Each sampling of the grid goes to the decoder only if it reads enough of the pattern.
        for (const Sampled *sampled :
             {&candidate.sampled, &candidate.byColumns, &candidate.byLocalLevels}) {
            if (sampled->patternMatch < kMinPatternMatch)
                continue;
            // The column sampling's own agreement flatters it; report the independent check.
            const float match =
                sampled == &candidate.byColumns ? sampled->independentMatch : sampled->patternMatch;
            if (readsWithUnknownErased(candidate, sampled->grid, sampled->grid, match))
                return true;
            const cv::Mat confidence = withUnknownErased(sampled->confidence, unknown);
            const GridDecodeResult decode =
                decodeModuleGridMat(sampled->grid, &confidence, true, true);
            if (!decode.ok || !isUin(decode.text))
                continue;
            if (accept(candidate, decode, sampled->grid, match))
                return true;
        }
        if (candidate.deferredImage.empty())
            continue;
        const EqualisedModules equalised =
            equalisedSample(candidate.deferredImage, candidate.fit,
                            patternCells(candidate.fit.model.rows, candidate.fit.model.cols),
                            candidate.sampled.grid, true);
        if (!equalised.ok)
            continue;
        if (readsWithUnknownErased(candidate, equalised.grid, candidate.sampled.grid,
                                   candidate.sampled.patternMatch))
            return true;
        const cv::Mat confidence = withUnknownErased(equalised.confidence, unknown);
        const GridDecodeResult decode =
            decodeModuleGridMat(equalised.grid, &confidence, true, true);
        if (!decode.ok || !isUin(decode.text))
            continue;
        // Reported with the plain sampling, whose grid did not read alone, so such a read
        // never counts as one that plain correction confirms on its own.
        if (accept(candidate, decode, candidate.sampled.grid, candidate.sampled.patternMatch))
            return true;
    }
    if (fallback) {
        result = *fallback;
        return true;
    }
    if (!candidates.empty() && candidates.front().sampled.patternMatch > result.patternMatch) {
        result.patternMatch = candidates.front().sampled.patternMatch;
        result.rows = candidates.front().fit.model.rows;
        result.cols = candidates.front().fit.model.cols;
        for (int j = 0; j < 4; ++j)
            result.quad[j] = candidates.front().fit.model.corner(j) + offset;
    }
    return false;
}

struct QuadCrop
{
    cv::Point2f q[4]; // the quad clockwise, in crop pixels
    cv::Mat image;    // CV_32F
    cv::Point2f offset;
    double area = 0.0;
    cv::Mat clippedShare;
};

// The quad (clockwise) and its crop in float, with the crop's place in gray; nothing where the
// quad is too small or leaves the image.
std::optional<QuadCrop> cropAroundQuad(const cv::Mat &gray, const cv::Point2f quad[4])
{
    QuadCrop crop;
    cv::Point2f *q = crop.q;
    if (gray.empty() || gray.type() != CV_8UC1)
        return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(quad[i].x) || !std::isfinite(quad[i].y))
            return std::nullopt;
    std::copy(quad, quad + 4, q);
    clockwise(q);
    const double area = std::abs(cv::contourArea(std::vector<cv::Point2f>(q, q + 4)));
    if (area < 256.0)
        return std::nullopt;
    cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(q, q + 4));
    const int pad = std::max(box.width, box.height) / 4 + 8;
    box = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
          cv::Rect(0, 0, gray.cols, gray.rows);
    if (box.width < 16 || box.height < 16)
        return std::nullopt;
    const cv::Point2f offset(static_cast<float>(box.x), static_cast<float>(box.y));
    for (int i = 0; i < 4; ++i)
        q[i] -= offset;
    gray(box).convertTo(crop.image, CV_32F);
    crop.offset = offset;
    crop.area = area;
    crop.clippedShare = clippedShareOf(crop.image, std::sqrt(area / kSquareModulesForScale));
    return crop;
}

bool trusted(const FittedGridRead &read)
{
    return withinCorrectionMargin(read.decode);
}

// The later of two reads of one place when it is trusted and does not contradict the earlier.
void preferTrusted(FittedGridRead &read, const FittedGridRead &later)
{
    if (!read.decode.ok ||
        (!trusted(read) && trusted(later) && later.decode.text == read.decode.text))
        read = later;
}

// A fit whose pattern read well enough to be tried but did not decode within the margin is
// started again from where it ended, as each search reaches only about a module from its start;
// the first read is kept unless a later one decodes better.
template <typename Read> FittedGridRead refitted(const cv::Point2f quad[4], const Read &read)
{
    FittedGridRead first = read(quad);
    if (!readingStepOn(ReadingStep::Refits))
        return first;
    FittedGridRead last = first;
    for (int round = 0;
         round < kRefits && !trusted(last) && last.rows > 0 && last.patternMatch >= kMinRefitMatch;
         ++round) {
        // The fit starts at any corner, so each of its corners is matched to the nearest given.
        double moved = 0.0;
        for (const cv::Point2f &corner : last.quad) {
            double nearest = std::numeric_limits<double>::max();
            for (int j = 0; j < 4; ++j)
                nearest = std::min(nearest, cv::norm(corner - quad[j]));
            moved = std::max(moved, nearest);
        }
        if (round == 0 && moved < kMinRefitMove)
            break;
        cv::Point2f from[4];
        std::copy(last.quad, last.quad + 4, from);
        last = read(from);
        if (trusted(last) && (!first.decode.ok || first.decode.text == last.decode.text))
            return last;
        if (!first.decode.ok && last.decode.ok)
            first = last;
    }
    return first;
}

FittedGridRead fittedRead(const cv::Mat &gray, const cv::Point2f quad[4])
{
    FittedGridRead result;
    const std::optional<QuadCrop> crop = cropAroundQuad(gray, quad);
    if (!crop)
        return result;
    // A glare band across a long symbol can pull the plain fit off; the fit block by block is
    // the second try.
    LongLevelFits levelFits;
    decodeCandidates(
        fitCandidates(crop->image, crop->q, FitPass::Plain, crop->clippedShare, &levelFits),
        crop->offset, result);
    if (!trusted(result) && readingStepOn(ReadingStep::BlockwiseFit)) {
        FittedGridRead blockwise = result;
        decodeCandidates(
            fitCandidates(crop->image, crop->q, FitPass::Blockwise, crop->clippedShare, &levelFits),
            crop->offset, blockwise);
        preferTrusted(result, blockwise);
    }
    return result;
}

// The fits the pass asks for on the crop around the quad, its image as `prepare` gives it.
template <typename Prepare>
FittedGridRead readCropFits(const cv::Mat &gray, const cv::Point2f quad[4], FitPass pass,
                            Prepare prepare)
{
    FittedGridRead result;
    const std::optional<QuadCrop> crop = cropAroundQuad(gray, quad);
    if (!crop)
        return result;
    decodeCandidates(fitCandidates(prepare(*crop), crop->q, pass, crop->clippedShare), crop->offset,
                     result);
    return result;
}

FittedGridRead flattenedRead(const cv::Mat &gray, const cv::Point2f quad[4])
{
    return readCropFits(gray, quad, FitPass::Plain, [](const QuadCrop &crop) {
        const double module = std::sqrt(crop.area / kSquareModulesForScale);
        return normaliseLocalContrast(crop.image, kFlattenModules * module);
    });
}

// The square fits of the crop with each corner searched (see searchCorners): the plain read has
// tried them where the ascent left them.
FittedGridRead cornerSearchedRead(const cv::Mat &gray, const cv::Point2f quad[4])
{
    return readCropFits(gray, quad, FitPass::Corners,
                        [](const QuadCrop &crop) { return crop.image; });
}

// The read on the crop with brushed metal's streaks taken out (see withoutStreaks); each streak's
// level is taken from the metal around the crop as well.
FittedGridRead destreakedRead(const cv::Mat &gray, const cv::Point2f quad[4])
{
    FittedGridRead result;
    const std::optional<QuadCrop> crop = cropAroundQuad(gray, quad);
    if (!crop)
        return result;
    const cv::Rect inner(
        cv::Point(static_cast<int>(crop->offset.x), static_cast<int>(crop->offset.y)),
        crop->image.size());
    const cv::Rect symbol = cv::boundingRect(std::vector<cv::Point2f>(crop->q, crop->q + 4));
    const double length = kStreakSymbols * std::max(symbol.width, symbol.height);
    const int reach = static_cast<int>(
        std::ceil(std::max(0.0, length - std::max(inner.width, inner.height)) / 2.0));
    const cv::Rect outer = cv::Rect(inner.x - reach, inner.y - reach, inner.width + 2 * reach,
                                    inner.height + 2 * reach) &
                           cv::Rect(0, 0, gray.cols, gray.rows);
    cv::Mat wide;
    gray(outer).convertTo(wide, CV_32F);
    const double module = std::sqrt(crop->area / kSquareModulesForScale);
    const cv::Mat even = withoutStreaks(wide, length, kAcrossStreakModules * module);
    if (even.empty())
        return result;
    decodeCandidates(
        fitCandidates(even(inner - outer.tl()), crop->q, FitPass::Plain, crop->clippedShare),
        crop->offset, result);
    return result;
}

} // namespace

FittedGridRead readFittedGrid(const cv::Mat &gray, const cv::Point2f quad[4])
{
    FittedGridRead read =
        refitted(quad, [&](const cv::Point2f *from) { return fittedRead(gray, from); });
    // Only where a fit found most of the finder and clock: the search costs a fit per corner.
    if (!trusted(read) && read.patternMatch >= kMinPatternMatch &&
        readingStepOn(ReadingStep::CornerSearch)) {
        const FittedGridRead searched = cornerSearchedRead(gray, quad);
        if (searched.decode.ok)
            preferTrusted(read, searched);
    }
    // Only where the fit found the finder and clock: the read costs another fit.
    if (!trusted(read) && read.patternMatch >= kMinPatternMatch &&
        readingStepOn(ReadingStep::Destreaked)) {
        const FittedGridRead even = destreakedRead(gray, quad);
        if (even.decode.ok)
            preferTrusted(read, even);
    }
    return read;
}

FittedGridRead readFittedGridFlattened(const cv::Mat &gray, const cv::Point2f quad[4])
{
    return refitted(quad, [&](const cv::Point2f *from) { return flattenedRead(gray, from); });
}

FittedGridRead readGridInPlace(const cv::Mat &gray, const cv::Point2f quad[4], int rows, int cols)
{
    FittedGridRead result;
    if (gray.empty() || gray.type() != CV_8UC1 || rows <= 0 || cols <= 0)
        return result;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(quad[i].x) || !std::isfinite(quad[i].y))
            return result;
    const std::vector<cv::Point2f> corners(quad, quad + 4);
    const double area = std::abs(cv::contourArea(corners));
    if (area < 256.0)
        return result;
    cv::Rect box = cv::boundingRect(corners);
    const int pad = std::max(box.width, box.height) / 8 + 4;
    box = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
          cv::Rect(0, 0, gray.cols, gray.rows);
    if (box.width < 16 || box.height < 16)
        return result;
    const cv::Point2f offset(static_cast<float>(box.x), static_cast<float>(box.y));
    cv::Mat crop;
    gray(box).convertTo(crop, CV_32F);
    const double module = std::sqrt(area / (rows * cols));
    const cv::Mat clippedShare = clippedShareOf(crop, module);
    cv::Mat fine;
    cv::GaussianBlur(crop, fine, cv::Size(), std::max(0.5, module / 6.0));

    const std::vector<PatternCell> cells = patternCells(rows, cols);
    std::vector<Candidate> candidates;
    for (const int polarity : {1, -1}) {
        Candidate candidate;
        candidate.fit.polarity = polarity;
        candidate.fit.model.rows = rows;
        candidate.fit.model.cols = cols;
        candidate.fit.model.p[11] = 0.5;
        for (int j = 0; j < 4; ++j) {
            candidate.fit.model.p[2 * j] = quad[j].x - offset.x;
            candidate.fit.model.p[2 * j + 1] = quad[j].y - offset.y;
        }
        const cv::Mat values = moduleValues(fine, candidate.fit);
        candidate.unknown = unknownModules(candidate.fit, clippedShare);
        candidate.sampled = sampleGrid(values, cells, candidate.unknown);
        if (rows != cols)
            candidate.byColumns = sampleGridByColumns(values, cells);
        candidate.rank =
            std::max(candidate.sampled.patternMatch, candidate.byColumns.independentMatch);
        if (candidate.rank < kMinPatternMatch)
            continue;
        candidate.deferredImage = fine;
        candidates.push_back(std::move(candidate));
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.rank > b.rank; });
    decodeCandidates(candidates, offset, result);
    return result;
}
