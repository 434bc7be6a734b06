/*
 * Fits the fixed border and middle modules of an 8x32 symbol to a grey image in which the symbol
 * lies roughly level. fitRectangularTemplate runs three grid searches, each finer and centred on
 * the best result so far, with both orientations tried only in the first. Fitter holds that best
 * result across searches, so a later one can replace it only with a higher score. An accepted fit
 * is resampled into a square patch, and its corners are taken back through the rotation. On
 * failure the patch, quad and score stay untouched.
 */
#include "vision/TemplateFit.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Rows 0 and 7 give 32 modules each, and four columns over the six rows between give 24.
constexpr int kModules = 88;
// Sixteen in row 0 and three each in columns 15 and 31; the other 66 are dark.
constexpr int kLightModules = 22;
constexpr float kDarkBelow = 165.0f;

// Position of a module's centre as a fraction of the symbol's width and height: row 0, column 0
// lies at u = 0.015625, v = 0.0625.
struct TemplateModule
{
    float u = 0;
    float v = 0;
    bool dark = false;
};

// The finder and timing modules of an 8x32 symbol, row by row.
const std::array<TemplateModule, kModules> &templateModules()
{
    static const std::array<TemplateModule, kModules> modules = [] {
        std::array<TemplateModule, kModules> m{};
        int k = 0;
        auto add = [&](int row, int col, bool dark) {
            m[k++] = {(col + 0.5f) * 0.03125f, (row + 0.5f) * 0.125f, dark};
        };
        for (int col = 0; col < 32; ++col)
            add(0, col, col % 2 == 0);
        for (int row = 1; row <= 6; ++row) {
            add(row, 0, true);
            add(row, 15, row % 2 == 1);
            add(row, 16, true);
            add(row, 31, row % 2 == 1);
        }
        for (int col = 0; col < 32; ++col)
            add(7, col, true);
        return m;
    }();
    return modules;
}

struct FitParams
{
    float xL = 0;
    float xR = 0;
    float top = 0;
    float slope = 0;
    float bend = -1.0f;
    float height = 0;
    float warp = 0.08f;
    bool flipped = false;
};

// The very low starting score lets the first trial win. If no trial ran, matched stays 0 and the
// fit is refused.
struct Best
{
    FitParams params;
    float fitScore = -1e9f;
    int matched = 0;
    int lightMatched = 0;
};

// Per-orientation module terms, computed once.
struct Terms
{
    std::array<float, kModules> u{};
    std::array<float, kModules> bendTerm{}; // 4u(1 - u)
    std::array<float, kModules> v{};
    std::array<float, kModules> vv{}; // v(1 - v)
    std::array<bool, kModules> dark{};
};

// A flipped symbol is turned by half a circle, so u and v are both mirrored while each module
// keeps its colour.
Terms termsFor(bool flipped)
{
    Terms t;
    const auto &modules = templateModules();
    for (int k = 0; k < kModules; ++k) {
        const float u = flipped ? 1.0f - modules[k].u : modules[k].u;
        const float v = flipped ? 1.0f - modules[k].v : modules[k].v;
        t.u[k] = u;
        t.bendTerm[k] = 4.0f * u * (1.0f - u);
        t.v[k] = v;
        t.vv[k] = v * (1.0f - v);
        t.dark[k] = modules[k].dark;
    }
    return t;
}

// Borrows the pixels of the image without holding a reference to them, so the image must outlive
// the fitter.
class Fitter
{
public:
    explicit Fitter(const cv::Mat &merged)
        : data_(merged.ptr<uchar>(0)), step_(merged.step[0]), cols_(merged.cols),
          rows_(merged.rows), terms_{termsFor(false), termsFor(true)}
    {}

    // One grid search; every axis is a list of values, loops run outer to inner as listed.
    void search(bool flipped, const std::vector<float> &xLs, const std::vector<float> &xRs,
                const std::vector<float> &tops, const std::vector<float> &slopes,
                const std::vector<float> &bends, const std::vector<float> &heights,
                const std::vector<float> &warps)
    {
        const Terms &t = terms_[flipped ? 1 : 0];
        // The y of a module splits into a base from top, slope and bend, plus height times a warp
        // term. Working out each part in the outermost loop that allows it leaves evaluate one
        // multiplication and one addition per module.
        std::vector<std::array<float, kModules>> vertical(warps.size());
        for (size_t w = 0; w < warps.size(); ++w) {
            for (int k = 0; k < kModules; ++k)
                vertical[w][k] = t.v[k] + warps[w] * t.vv[k];
        }
        std::array<float, kModules> xs{};
        std::array<float, kModules> yBase{};
        for (float xL : xLs) {
            for (float xR : xRs) {
                // Below 40 pixels the 32 columns would be narrower than 1.25 pixels each.
                if (xR - xL < 40.0f)
                    continue;
                for (int k = 0; k < kModules; ++k)
                    xs[k] = (1.0f - t.u[k]) * xL + t.u[k] * xR;
                for (float top : tops) {
                    for (float slope : slopes) {
                        for (float bend : bends) {
                            for (int k = 0; k < kModules; ++k)
                                yBase[k] = (1.0f - t.u[k]) * top + t.u[k] * (top + slope) +
                                           bend * t.bendTerm[k];
                            for (float height : heights) {
                                for (size_t w = 0; w < warps.size(); ++w) {
                                    evaluate(t, xs, yBase, vertical[w],
                                             {xL, xR, top, slope, bend, height, warps[w], flipped});
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    const Best &best() const { return best_; }

    // Must follow the same formula as search and evaluate, or the patch would be sampled off the
    // grid that was scored. Here u and v are positions in the image, so the caller mirrors them
    // for a flipped symbol.
    cv::Point2f moduleAt(const FitParams &p, float u, float v) const
    {
        const float x = (1.0f - u) * p.xL + u * p.xR;
        const float y = (1.0f - u) * p.top + u * (p.top + p.slope) +
                        p.bend * 4.0f * u * (1.0f - u) + p.height * (v + p.warp * v * (1.0f - v));
        return {x, y};
    }

    float sample(cv::Point2f point) const
    {
        return sampleBilinear(data_, step_, cols_, rows_, point.x, point.y);
    }

private:
    void evaluate(const Terms &t, const std::array<float, kModules> &xs,
                  const std::array<float, kModules> &yBase,
                  const std::array<float, kModules> &vertical, const FitParams &params)
    {
        int matched = 0;
        int lightMatched = 0;
        float contrast = 0.0f;
        for (int k = 0; k < kModules; ++k) {
            const float s = sampleBilinear(data_, step_, cols_, rows_, xs[k],
                                           yBase[k] + params.height * vertical[k]);
            const bool readDark = s < kDarkBelow;
            if (readDark == t.dark[k]) {
                ++matched;
                if (!t.dark[k])
                    ++lightMatched;
            }
            contrast += t.dark[k] ? kDarkBelow - s : s - kDarkBelow;
        }
        // Matches lead and contrast refines: 50 levels more of mean contrast weigh as much as one
        // more match. Contrast counts against the trial where a module reads the wrong way.
        const float fitScore = static_cast<float>(matched) + 0.02f * (contrast / kModules);
        // The strict comparison keeps the earlier trial on a tie.
        if (fitScore > best_.fitScore)
            best_ = {params, fitScore, matched, lightMatched};
    }

    const uchar *data_;
    size_t step_;
    int cols_;
    int rows_;
    std::array<Terms, 2> terms_;
    Best best_;
};

// The lower limit guards heights: a coarse height of 14 with an offset of -2.5 would give 11.5 and
// is raised to 12.
std::vector<float> around(float centre, std::initializer_list<float> offsets,
                          float atLeast = -1e30f)
{
    std::vector<float> values;
    for (float offset : offsets)
        values.push_back(std::max(centre + offset, atLeast));
    return values;
}

std::vector<float> steps(float start, float stepSize, int count)
{
    std::vector<float> values;
    for (int i = 0; i < count; ++i)
        values.push_back(start + stepSize * static_cast<float>(i));
    return values;
}

} // namespace

float sampleBilinear(const uchar *data, size_t step, int cols, int rows, float x, float y)
{
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(x))
        x = 0.0f;
    if (std::isnan(y))
        y = 0.0f;
    // Points outside the image read its nearest edge pixel, so trials may reach over the border.
    // This needs at least one row and one column.
    x = std::clamp(x, 0.0f, static_cast<float>(cols - 1));
    y = std::clamp(y, 0.0f, static_cast<float>(rows - 1));
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    // On the last column or row the neighbour is the pixel itself, which keeps the read inside the
    // image.
    const int x1 = std::min(x0 + 1, cols - 1);
    const int y1 = std::min(y0 + 1, rows - 1);
    const uchar *r0 = data + static_cast<size_t>(y0) * step;
    const uchar *r1 = data + static_cast<size_t>(y1) * step;
    const float upper = r0[x0] + fx * (static_cast<float>(r0[x1]) - r0[x0]);
    const float lower = r1[x0] + fx * (static_cast<float>(r1[x1]) - r1[x0]);
    return upper + fy * (lower - upper);
}

bool fitRectangularTemplate(const cv::Mat &merged, const TemplateBox &box, const cv::Mat &rotation,
                            int patchSize, cv::Mat &patch, cv::Point2f quad[4], float &score)
{
    if (merged.empty() || merged.type() != CV_8UC1 || rotation.rows != 2 || rotation.cols != 3)
        return false;
    Fitter fitter(merged);

    const float boxWidth = box.right - box.left;
    const float boxHeight = box.bottom - box.top;
    // The height range starts from the proportions of the symbol and widens to suit the box. A box
    // 200 wide and 50 high, with its top at 10, gives heights from 35 to 56 and tops from 4 to
    // 20.5.
    const float heightMin = std::max(std::min(0.175f * boxWidth, boxHeight - 6.0f), 14.0f);
    const float heightMax = std::max({heightMin + 6.0f, boxHeight + 6.0f, 0.255f * boxWidth});
    const float centre = (box.top + box.bottom) * 0.5f;
    const float topMin = std::min(centre - 0.5f * heightMax - 3.0f, box.top - 6.0f);
    const float topMax = std::max(centre - 0.5f * heightMin + 3.0f, box.top + 6.0f);

    std::vector<float> tops;
    for (int k = 0; k <= 6; ++k)
        tops.push_back(topMin + (static_cast<float>(k) / 6.0f) * (topMax - topMin));
    std::vector<float> heights;
    for (int m = 0; m <= 5; ++m)
        heights.push_back(heightMin + (static_cast<float>(m) / 5.0f) * (heightMax - heightMin));
    // The side edges move up to 9 pixels either way in steps of 3, while bend and warp stay fixed.
    // That makes up to 10290 trials per orientation, which is why the finer axes wait for later
    // searches.
    for (bool flipped : {false, true}) {
        fitter.search(flipped, steps(box.left - 9.0f, 3.0f, 7), steps(box.right - 9.0f, 3.0f, 7),
                      tops, {-8.0f, -4.0f, 0.0f, 4.0f, 8.0f}, {-1.0f}, heights, {0.08f});
    }
    // Two thirds of the modules must agree before the finer searches are worth running.
    if (fitter.best().matched < 58)
        return false;

    // Copied by value, because the next search overwrites the best result while these centres are
    // still needed.
    const FitParams coarse = fitter.best().params;
    fitter.search(coarse.flipped, around(coarse.xL, {-3.0f, -1.5f, 0.0f, 1.5f, 3.0f}),
                  around(coarse.xR, {-3.0f, -1.5f, 0.0f, 1.5f, 3.0f}),
                  around(coarse.top, {-2.0f, 0.0f, 2.0f}),
                  around(coarse.slope, {-2.5f, 0.0f, 2.5f}), {-3.5f, -1.5f, 0.0f, 1.5f},
                  around(coarse.height, {-2.5f, 0.0f, 2.5f}, 12.0f), {0.08f});

    const FitParams mid = fitter.best().params;
    fitter.search(mid.flipped, around(mid.xL, {-0.9f, 0.0f, 0.9f}),
                  around(mid.xR, {-0.9f, 0.0f, 0.9f}), around(mid.top, {-0.8f, 0.0f, 0.8f}),
                  around(mid.slope, {-0.8f, 0.0f, 0.8f}), around(mid.bend, {-0.7f, 0.0f, 0.7f}),
                  around(mid.height, {-1.0f, 0.0f, 1.0f}, 12.0f),
                  {-0.15f, -0.05f, 0.05f, 0.14f, 0.24f});

    const Best &best = fitter.best();
    // A uniformly dark area already matches the 66 dark modules, and two chance light ones would
    // bring it to 68. Asking for at least 8 of the 22 light modules turns such areas away.
    if (best.matched < 68 ||
        static_cast<float>(best.lightMatched) / static_cast<float>(kLightModules) < 0.35f)
        return false;
    const FitParams &p = best.params;

    // The patch is square although the symbol is about four times as wide as high, so its modules
    // come out stretched vertically.
    const int side = std::max(patchSize, 32);
    patch.create(side, side, CV_8UC1);
    for (int r = 0; r < side; ++r) {
        uchar *row = patch.ptr<uchar>(r);
        for (int c = 0; c < side; ++c) {
            float v = (static_cast<float>(r) + 0.5f) / static_cast<float>(side);
            float u = (static_cast<float>(c) + 0.5f) / static_cast<float>(side);
            // Mirroring here makes the patch upright: its first row shows the template's row 0
            // even when the symbol lies upside down.
            if (p.flipped) {
                u = 1.0f - u;
                v = 1.0f - v;
            }
            const float s = fitter.sample(fitter.moduleAt(p, u, v));
            // Stretches contrast around 162, close to the dark threshold: a sample of 162 becomes
            // 127 and one of 100 becomes 37.
            const float value = std::clamp((s - 162.0f) * 1.45f + 127.5f, 10.0f, 245.0f);
            row[c] = static_cast<uchar>(value);
        }
    }

    // Bend and warp vanish at the corners, so the four edge values give them exactly.
    const cv::Point2f tl(p.xL, p.top);
    const cv::Point2f tr(p.xR, p.top + p.slope);
    const cv::Point2f br(p.xR, p.top + p.slope + p.height);
    const cv::Point2f bl(p.xL, p.top + p.height);
    // The first corner is the template's own top left, which on a flipped symbol is the bottom
    // right in the searched image.
    const std::array<cv::Point2f, 4> turned = p.flipped
                                                  ? std::array<cv::Point2f, 4>{br, bl, tl, tr}
                                                  : std::array<cv::Point2f, 4>{tl, tr, br, bl};
    const double r00 = rotation.at<double>(0, 0);
    const double r01 = rotation.at<double>(0, 1);
    const double r02 = rotation.at<double>(0, 2);
    const double r10 = rotation.at<double>(1, 0);
    const double r11 = rotation.at<double>(1, 1);
    const double r12 = rotation.at<double>(1, 2);
    // Undoes the rotation by removing the shift and multiplying by the transpose. This inverts the
    // matrix only if it turns without scaling, and its elements must be doubles.
    for (int i = 0; i < 4; ++i) {
        const double dx = turned[i].x - r02;
        const double dy = turned[i].y - r12;
        quad[i] = cv::Point2f(static_cast<float>(r00 * dx + r10 * dy),
                              static_cast<float>(r01 * dx + r11 * dy));
    }
    // An accepted fit scores between 68/88, about 0.77, and 1.
    score = static_cast<float>(best.matched) / static_cast<float>(kModules);
    return true;
}
