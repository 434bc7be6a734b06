#include "vision/TemplateFitGrid.h"

#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "vision/ModuleEqualiser.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr int kParams = 12; // four corners, bend of the top and bottom rows, column crowding
                            // and where along the symbol the crowding is centred
constexpr float kMinPatternMatch = 0.8f;
constexpr int kMaxDecodes = 4;
constexpr float kMaxCrowding = 1.4f;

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
        std::vector<cv::Point2f> out;
        out.reserve(uv.size());
        for (const cv::Point2f &q : uv) {
            double u = q.x;
            if (crowd > 1e-3 && span > 1e-6)
                u = (std::sin(2.0 * (u - middle) * crowd) - from) / span;
            const double w = h(2, 0) * u + h(2, 1) * q.y + h(2, 2);
            const double iw = std::abs(w) > 1e-9 ? 1.0 / w : 0.0;
            double x = (h(0, 0) * u + h(0, 1) * q.y + h(0, 2)) * iw;
            double y = (h(1, 0) * u + h(1, 1) * q.y + h(1, 2)) * iw;
            const double b = (bendTop * (1.0 - q.y) + bendBottom * q.y) * 4.0 * u * (1.0 - u);
            out.emplace_back(static_cast<float>(x + b * down.x),
                             static_cast<float>(y + b * down.y));
        }
        return out;
    }
};

float sampleAt(const cv::Mat &image, cv::Point2f pt)
{
    const float x = std::clamp(pt.x, 0.0f, static_cast<float>(image.cols - 1));
    const float y = std::clamp(pt.y, 0.0f, static_cast<float>(image.rows - 1));
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, image.cols - 1);
    const int y1 = std::min(y0 + 1, image.rows - 1);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const float *r0 = image.ptr<float>(y0);
    const float *r1 = image.ptr<float>(y1);
    const float upper = r0[x0] + fx * (r0[x1] - r0[x0]);
    const float lower = r1[x0] + fx * (r1[x1] - r1[x0]);
    return upper + fy * (lower - upper);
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
    const std::vector<cv::Point2f> pts = model.positions(uv);
    std::vector<float> samples(cells.size());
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
    score.contrast = light / nLight - dark / nDark;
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

// Coordinate ascent of the pattern contrast, from half a module down to a sixteenth.
void refine(const cv::Mat &image, Fit &fit, const std::vector<PatternCell> &cells,
            const std::vector<cv::Point2f> &uv, double module)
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
                    trial.contrast = patternContrast(image, trial.model, cells, uv, trial.polarity);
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

// Module values of the fitted grid, each with a threshold from its own neighbourhood so that a
// glare band or a shading across the symbol does not decide the colour.
struct Sampled
{
    ModuleGrid grid;
    cv::Mat confidence; // CV_32F
    float patternMatch = 0.0f;
};

Sampled sampleGrid(const cv::Mat &image, const Fit &fit, const std::vector<PatternCell> &cells)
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

    std::vector<float> all(values.begin<float>(), values.end<float>());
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
                    window.push_back(values.at<float>(rr, cc));
            std::sort(window.begin(), window.end());
            float lo = window[window.size() / 8];
            float hi = window[window.size() - 1 - window.size() / 8];
            if (hi - lo < 0.35f * globalSpan) {
                lo = globalLo;
                hi = globalHi;
            }
            const float threshold = 0.5f * (lo + hi);
            const float v = values.at<float>(r, c);
            out.grid.cells[r * cols + c] = v < threshold ? 1 : 0;
            out.confidence.at<float>(r, c) =
                std::min(1.0f, std::abs(v - threshold) / std::max(0.5f * (hi - lo), 1.0f));
        }
    }
    int matched = 0;
    for (const PatternCell &cell : cells)
        matched += (out.grid.at(cell.row, cell.col) != 0) == cell.dark ? 1 : 0;
    out.patternMatch = cells.empty() ? 0.0f : static_cast<float>(matched) / cells.size();
    return out;
}

// The fitted grid sampled again with a ring of quiet zone, and its modules decided with the
// blur between neighbours taken into account (see equaliseModules).
EqualisedModules equalisedSample(const cv::Mat &image, const Fit &fit,
                                 const std::vector<PatternCell> &cells, const ModuleGrid &initial,
                                 bool patternKnown)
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
    cv::Mat known(rows, cols, CV_8S, cv::Scalar(-1));
    if (patternKnown)
        for (const PatternCell &cell : cells)
            known.at<signed char>(cell.row, cell.col) = cell.dark ? 1 : 0;
    return equaliseModules(samples, known, initial);
}

float patternMatchOf(const ModuleGrid &grid, const std::vector<PatternCell> &cells)
{
    int matched = 0;
    for (const PatternCell &cell : cells)
        matched += (grid.at(cell.row, cell.col) != 0) == cell.dark ? 1 : 0;
    return cells.empty() ? 0.0f : static_cast<float>(matched) / static_cast<float>(cells.size());
}

const std::vector<double> kSquareScales = {0.8, 0.9, 1.0, 1.1};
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
    EqualisedModules equalised;
    float rank = 0.0f;
};

// Every grid fit of the sizes and turns the quad (crop pixels, clockwise) allows that reads
// enough of the finder and timing pattern.
std::vector<Candidate> fitCandidates(const cv::Mat &crop, const cv::Point2f q[4])
{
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
    if (aspect < 2.6)
        sizes.insert(sizes.end(), {{14, 14}, {16, 16}});
    if (aspect > 1.5)
        sizes.push_back({8, 32});

    for (const Size size : sizes) {
        const bool rectangular = size.rows != size.cols;
        const double module = std::sqrt(area / (size.rows * size.cols));
        cv::Mat coarse, fine;
        cv::GaussianBlur(crop, coarse, cv::Size(), std::max(0.7, module / 3.0));
        cv::GaussianBlur(crop, fine, cv::Size(), std::max(0.5, module / 6.0));
        const std::vector<PatternCell> cells = patternCells(size.rows, size.cols);
        const std::vector<PatternCell> fitCells = withQuietZone(cells, size.rows, size.cols);
        const std::vector<cv::Point2f> uv = centres(fitCells, size.rows, size.cols);
        for (int start = 0; start < 4; ++start) {
            GridModel model;
            model.rows = size.rows;
            model.cols = size.cols;
            model.p[11] = 0.5;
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
                            patternScore(coarse, trial.model, fitCells, uv, polarity);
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
                Candidate candidate;
                candidate.fit = fit;
                candidate.sampled = sampleGrid(fine, fit, cells);
                candidate.rank = candidate.sampled.patternMatch;
                const float match = candidate.sampled.patternMatch;
                if (match < kMinPatternMatch) {
                    // Under heavy blur the plain threshold misreads the timing modules; the
                    // pattern as the blur-aware decision reads it, unaided, may still pass.
                    const EqualisedModules blind =
                        equalisedSample(fine, fit, cells, candidate.sampled.grid, false);
                    if (!blind.ok || patternMatchOf(blind.grid, cells) < kMinPatternMatch)
                        return match;
                    candidate.rank = patternMatchOf(blind.grid, cells);
                }
                candidate.equalised =
                    equalisedSample(fine, fit, cells, candidate.sampled.grid, true);
                candidates.push_back(std::move(candidate));
                return match;
            };
            const auto finish = [&](Fit fit, bool curved) {
                fit.model.curved = curved;
                fit.contrast = patternContrast(fine, fit.model, fitCells, uv, fit.polarity);
                refine(fine, fit, fitCells, uv, module * 0.5);
                return keep(fit);
            };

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
                refine(coarse, straight[i], fitCells, uv, module);
                match[i] = finish(straight[i], false);
            }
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
                bent.contrast = patternContrast(coarse, bent.model, fitCells, uv, polarity);
                refine(coarse, bent, fitCells, uv, module);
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
                refine(coarse, rescaledStraight, fitCells, uv, module);
                finish(rescaledStraight, false);
                if (rectangular)
                    bentVariants(rescaled, rescaledStraight);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.rank > b.rank; });
    return candidates;
}

// The best candidates through the soft decoder; true with `result` filled on a UIN.
bool decodeCandidates(const std::vector<Candidate> &candidates, cv::Point2f offset,
                      FittedGridRead &result)
{
    const int tries = std::min<int>(kMaxDecodes, static_cast<int>(candidates.size()));
    for (int i = 0; i < tries; ++i) {
        const Candidate &candidate = candidates[static_cast<size_t>(i)];
        GridDecodeResult decode =
            decodeModuleGridMat(candidate.sampled.grid, &candidate.sampled.confidence, true, true);
        if ((!decode.ok || !isUin(decode.text)) && candidate.equalised.ok)
            decode = decodeModuleGridMat(candidate.equalised.grid, &candidate.equalised.confidence,
                                         true, true);
        if (!decode.ok || !isUin(decode.text))
            continue;
        result.decode = decode;
        result.patternMatch = candidate.sampled.patternMatch;
        result.rows = candidate.fit.model.rows;
        result.cols = candidate.fit.model.cols;
        for (int j = 0; j < 4; ++j)
            result.quad[j] = candidate.fit.model.corner(j) + offset;
        return true;
    }
    if (!candidates.empty() && candidates.front().sampled.patternMatch > result.patternMatch) {
        result.patternMatch = candidates.front().sampled.patternMatch;
        result.rows = candidates.front().fit.model.rows;
        result.cols = candidates.front().fit.model.cols;
    }
    return false;
}

} // namespace

FittedGridRead readFittedGrid(const cv::Mat &gray, const cv::Point2f quad[4])
{
    FittedGridRead result;
    if (gray.empty() || gray.type() != CV_8UC1)
        return result;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(quad[i].x) || !std::isfinite(quad[i].y))
            return result;

    cv::Point2f q[4];
    std::copy(quad, quad + 4, q);
    clockwise(q);
    const double area = std::abs(cv::contourArea(std::vector<cv::Point2f>(q, q + 4)));
    if (area < 256.0)
        return result;

    // Work on a crop around the quad.
    cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(q, q + 4));
    const int pad = std::max(box.width, box.height) / 4 + 8;
    box = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
          cv::Rect(0, 0, gray.cols, gray.rows);
    if (box.width < 16 || box.height < 16)
        return result;
    const cv::Point2f offset(static_cast<float>(box.x), static_cast<float>(box.y));
    for (cv::Point2f &pt : q)
        pt -= offset;
    cv::Mat crop;
    gray(box).convertTo(crop, CV_32F);

    decodeCandidates(fitCandidates(crop, q), offset, result);
    return result;
}
