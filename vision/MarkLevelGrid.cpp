#include "vision/MarkLevelGrid.h"

#include "decoder/Ecc200Geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr int kTerms = 6; // quadratic surface in the module position
constexpr int kReach = 2; // neighbourhood for the background level, in modules
constexpr float kRefitConfidence = 0.5f;

std::array<double, kTerms> terms(int row, int col, int rows, int cols)
{
    const double u = (col + 0.5) / cols - 0.5;
    const double v = (row + 0.5) / rows - 0.5;
    return {1.0, u, v, u * v, u * u, v * v};
}

// Least-squares mark level over the modules in `marked`; false when they do not pin it down.
bool fitLevel(const cv::Mat &values, const std::vector<cv::Point> &marked, cv::Mat &level)
{
    if (static_cast<int>(marked.size()) < 2 * kTerms)
        return false;
    cv::Mat a(static_cast<int>(marked.size()), kTerms, CV_64F);
    cv::Mat b(static_cast<int>(marked.size()), 1, CV_64F);
    for (int i = 0; i < a.rows; ++i) {
        const cv::Point cell = marked[static_cast<size_t>(i)];
        const auto t = terms(cell.y, cell.x, values.rows, values.cols);
        for (int k = 0; k < kTerms; ++k)
            a.at<double>(i, k) = t[static_cast<size_t>(k)];
        b.at<double>(i) = values.at<float>(cell.y, cell.x);
    }
    cv::Mat coef;
    if (!cv::solve(a, b, coef, cv::DECOMP_SVD))
        return false;
    level.create(values.rows, values.cols, CV_32F);
    for (int r = 0; r < values.rows; ++r) {
        for (int c = 0; c < values.cols; ++c) {
            const auto t = terms(r, c, values.rows, values.cols);
            double s = 0;
            for (int k = 0; k < kTerms; ++k)
                s += coef.at<double>(k) * t[static_cast<size_t>(k)];
            level.at<float>(r, c) = static_cast<float>(s);
        }
    }
    return true;
}

// Each module against the mark level and the background of its neighbourhood: the background is
// the median, by signed offset from the mark level, of the neighbours at least half as far from
// that level as the furthest one (a neighbourhood mostly of marks still finds its background).
MarkLevelGrid classify(const cv::Mat &values, const cv::Mat &level)
{
    const int rows = values.rows;
    const int cols = values.cols;
    MarkLevelGrid out;
    out.grid = ModuleGrid{rows, cols, QByteArray(rows * cols, 0)};
    out.confidence = cv::Mat(rows, cols, CV_32F);
    std::vector<float> offsets;
    std::vector<float> far;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const float mark = level.at<float>(r, c);
            offsets.clear();
            float furthest = 0.0f;
            for (int rr = std::max(0, r - kReach); rr <= std::min(rows - 1, r + kReach); ++rr) {
                for (int cc = std::max(0, c - kReach); cc <= std::min(cols - 1, c + kReach); ++cc) {
                    offsets.push_back(values.at<float>(rr, cc) - mark);
                    furthest = std::max(furthest, std::abs(offsets.back()));
                }
            }
            far.clear();
            for (const float offset : offsets)
                if (std::abs(offset) >= 0.5f * furthest)
                    far.push_back(offset);
            std::nth_element(far.begin(), far.begin() + static_cast<long>(far.size() / 2),
                             far.end());
            const float background = far[far.size() / 2];
            const float v = values.at<float>(r, c) - mark;
            const float toMark = std::abs(v);
            const float toBackground = std::abs(v - background);
            out.grid.cells[r * cols + c] = toMark < toBackground ? 1 : 0;
            out.confidence.at<float>(r, c) = std::min(
                1.0f, std::abs(toBackground - toMark) / std::max(std::abs(background), 1.0f));
        }
    }
    return out;
}

} // namespace

MarkLevelGrid classifyByMarkLevel(const cv::Mat &values)
{
    if (values.empty() || values.type() != CV_32F)
        return {};
    const SymbolGeometry geometry = symbolTypeFor(values.rows, values.cols);
    if (geometry.symbolType > 2)
        return {};
    ModuleGrid pattern{values.rows, values.cols, QByteArray(values.rows * values.cols, 0)};
    applySymbolPatterns(pattern, geometry.symbolType);
    std::vector<cv::Point> marked;
    for (int r = 0; r < values.rows; ++r)
        for (int c = 0; c < values.cols; ++c)
            if (isRegionBorder(geometry, r, c) && pattern.at(r, c) != 0)
                marked.emplace_back(c, r);
    cv::Mat level;
    if (!fitLevel(values, marked, level))
        return {};
    MarkLevelGrid first = classify(values, level);

    // The border alone leaves the middle of the level loosely fixed: fit again through every
    // module read as marked with some confidence, the border's marks included.
    for (int r = 0; r < values.rows; ++r)
        for (int c = 0; c < values.cols; ++c)
            if (!isRegionBorder(geometry, r, c) && first.grid.at(r, c) != 0 &&
                first.confidence.at<float>(r, c) >= kRefitConfidence)
                marked.emplace_back(c, r);
    if (!fitLevel(values, marked, level))
        return first;
    return classify(values, level);
}
