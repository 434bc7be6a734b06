#include "vision/LocalLevelGrid.h"

#include "decoder/Ecc200Geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kReach = 4;           // modules each way that lend their level
constexpr double kBareSpread = 1.2; // Gaussian weight of the bare neighbours, in modules
constexpr double kMarkSpread = 1.5; // the mark changes more slowly than the bare metal
constexpr double kMinWeight = 1e-3; // a side with less weight nearby has no level there
constexpr int kMaxRounds = 6;

enum Known : signed char
{
    Free = -1,
    Bare = 0,
    Marked = 1
};

// exp(-x^2 / 2 spread^2) for x in -kReach..kReach: the module itself weighs 1.
cv::Mat kernel(double spread)
{
    cv::Mat k(2 * kReach + 1, 1, CV_32F);
    for (int x = -kReach; x <= kReach; ++x)
        k.at<float>(x + kReach) = static_cast<float>(std::exp(-(x * x) / (2.0 * spread * spread)));
    return k;
}

// Weighted sums over the neighbours, the module itself left out so that it does not vote for
// its own reading.
cv::Mat neighbourSum(const cv::Mat &values, const cv::Mat &k)
{
    cv::Mat sum;
    cv::sepFilter2D(values, sum, CV_32F, k, k, cv::Point(-1, -1), 0.0, cv::BORDER_CONSTANT);
    return sum - values;
}

} // namespace

MarkLevelGrid classifyByLocalLevels(const cv::Mat &samples, const ModuleGrid &initial,
                                    const cv::Mat &unknown)
{
    const int rows = samples.rows - 2;
    const int cols = samples.cols - 2;
    if (samples.type() != CV_32F || rows <= 0 || cols <= 0 || initial.rows != rows ||
        initial.cols != cols)
        return {};
    const SymbolGeometry geometry = symbolTypeFor(rows, cols);
    if (geometry.symbolType > 2)
        return {};
    ModuleGrid pattern{rows, cols, QByteArray(rows * cols, 0)};
    applySymbolPatterns(pattern, geometry.symbolType);

    // Ring and pattern fixed, data modules free; `marked` holds the current reading.
    cv::Mat known(samples.size(), CV_8S, cv::Scalar(Bare));
    cv::Mat marked(samples.size(), CV_8U, cv::Scalar(0));
    std::vector<cv::Point> pending;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool border = isRegionBorder(geometry, r, c);
            known.at<signed char>(r + 1, c + 1) =
                border ? (pattern.at(r, c) != 0 ? Marked : Bare) : Free;
            marked.at<uchar>(r + 1, c + 1) = (border ? pattern.at(r, c) : initial.at(r, c)) != 0;
        }
    }

    // Clipped modules lend no level to their neighbours and are read with no confidence.
    cv::Mat lends(samples.size(), CV_32F, cv::Scalar(1.0f));
    const bool withUnknown =
        unknown.rows == rows && unknown.cols == cols && unknown.type() == CV_8U;
    if (withUnknown)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (unknown.at<uchar>(r, c) != 0)
                    lends.at<float>(r + 1, c + 1) = 0.0f;
    static const cv::Mat bareKernel = kernel(kBareSpread);
    static const cv::Mat markKernel = kernel(kMarkSpread);
    MarkLevelGrid out;
    out.grid = ModuleGrid{rows, cols, QByteArray(rows * cols, 0)};
    out.confidence = cv::Mat(rows, cols, CV_32F, cv::Scalar(0.0f));
    std::vector<float> gaps(static_cast<size_t>(rows * cols), 0.0f);
    for (int round = 0; round < kMaxRounds; ++round) {
        cv::Mat markWeight;
        marked.convertTo(markWeight, CV_32F);
        const cv::Mat bareWeight = (1.0f - markWeight).mul(lends);
        markWeight = markWeight.mul(lends);
        const cv::Mat markSum = neighbourSum(samples.mul(markWeight), markKernel);
        const cv::Mat bareSum = neighbourSum(samples.mul(bareWeight), bareKernel);
        const cv::Mat markNear = neighbourSum(markWeight, markKernel);
        const cv::Mat bareNear = neighbourSum(bareWeight, bareKernel);
        bool changed = false;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int i = r * cols + c;
                const cv::Point at(c + 1, r + 1);
                uchar &current = marked.at<uchar>(at);
                if (markNear.at<float>(at) <= kMinWeight || bareNear.at<float>(at) <= kMinWeight ||
                    lends.at<float>(at) == 0.0f) {
                    out.grid.cells[i] = static_cast<char>(current);
                    out.confidence.at<float>(r, c) = 0.0f;
                    gaps[static_cast<size_t>(i)] = 0.0f;
                    continue;
                }
                const double mark = markSum.at<float>(at) / markNear.at<float>(at);
                const double bare = bareSum.at<float>(at) / bareNear.at<float>(at);
                const double v = samples.at<float>(at);
                const double toMark = std::abs(v - mark);
                const double toBare = std::abs(v - bare);
                const double gap = std::abs(mark - bare);
                const bool isMarked = toMark < toBare;
                out.grid.cells[i] = isMarked ? 1 : 0;
                out.confidence.at<float>(r, c) = static_cast<float>(
                    std::min(1.0, std::abs(toBare - toMark) / std::max(gap, 1.0)));
                gaps[static_cast<size_t>(i)] = static_cast<float>(gap);
                // Every module is read against the same round's levels; the new reading is
                // taken up by the next round.
                if (known.at<signed char>(at) == Free && current != (isMarked ? 1 : 0)) {
                    changed = true;
                    pending.push_back(at);
                }
            }
        }
        for (const cv::Point at : pending)
            marked.at<uchar>(at) ^= 1;
        pending.clear();
        if (!changed)
            break;
    }

    // Where the reflection passes the mark's own level the two sides barely differ: such a
    // module is a guess, whatever side it fell on, and the decoder should treat it as one.
    std::vector<float> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    const float typical = std::max(sorted[sorted.size() / 2], 1.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            out.confidence.at<float>(r, c) *=
                std::min(1.0f, gaps[static_cast<size_t>(r * cols + c)] / (0.5f * typical));
    return out;
}
