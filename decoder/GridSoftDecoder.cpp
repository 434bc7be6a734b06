/*
 * Tries a list of readings of one module grid and returns the first that decodeAttempt accepts.
 * Matrix input is converted to a ModuleGrid with optional confidences, and a grid then yields up
 * to two candidates, as given and transformed, with their codewords and an ordered list of guesses
 * about the data. The normal route goes from the plain attempt to growing erasures and then to
 * inverted modules. A grid with known unreadable modules takes its own route, with one fixed
 * erasure set per guess. Both routes measure a success on the grid the caller gave, and nothing is
 * kept between calls.
 */
#include "decoder/GridSoftDecoder.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/SoftDecodeHypothesis.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// One orientation of the grid with all that the passes need to decode it. It is built once and
// then only read: passes that invert modules or erase codewords work on copies or separate lists.
struct GridCandidate
{
    // Grid and confidences share one orientation, so index r * cols + c means the same module in
    // both.
    ModuleGrid grid;
    std::vector<float> confidences;
    bool hasConfidences = false;
    Codewords codewords;
    // Tried in this order; the first codeword decides which guess leads.
    std::vector<TailHypothesis> hypotheses;
};

using ConfidenceIndex = std::pair<float, int>;

// Adds a candidate only when the grid yields exactly the codeword count of its geometry; otherwise
// the list stays as it was. Callers must therefore cope with an empty list.
void buildCandidates(std::vector<GridCandidate> &candidates, ModuleGrid grid,
                     std::vector<float> confidences, bool hasConfidences,
                     const SymbolGeometry &geometry)
{
    // The 2x2 corner of the 16x16 symbol is a fixed pattern without data, at rows and columns 13
    // and 14 just inside the border. Writing it over before extraction repairs a misread there at
    // no cost.
    if (geometry.symbolType == 1) {
        auto set = [&grid](int r, int c, char v) { grid.cells[r * grid.cols + c] = v; };
        set(13, 13, 1);
        set(14, 14, 1);
        set(13, 14, 0);
        set(14, 13, 0);
    }
    Codewords codewords = extractCodewords(grid);
    if (static_cast<int>(codewords.size()) != geometry.totalCodewords)
        return;

    std::vector<TailHypothesis> hypotheses;
    if (geometry.symbolType == 0) {
        // This size gets a single guess: no FNC1, pad variant 0.
        hypotheses = {{false, 0}};
    } else if (codewords[0] == 232 || !isDigitPair(codewords[0])) {
        // A first codeword of 232 (FNC1), or one that is no digit pair, speaks for a leading FNC1.
        // The other guesses stay in the list because that codeword may itself be misread.
        hypotheses = {{true, 0}, {false, 0}, {false, 1}};
    } else {
        hypotheses = {{false, 0}, {false, 1}, {true, 0}};
    }
    candidates.push_back({std::move(grid), std::move(confidences), hasConfidences,
                          std::move(codewords), std::move(hypotheses)});
}

// The second reading of the same symbol: 8x32 upside down, squares across the anti-diagonal.
template <typename T>
std::vector<T> transformCells(const std::vector<T> &cells, int rows, int cols, bool rectangle)
{
    std::vector<T> out(cells.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // In a 14x14 grid, target (0, 0) takes source (13, 13), while the bottom-left corner
            // (13, 0) takes itself. Left column and bottom row change places, so the solid L stays
            // an L. The square formula uses rows for both sides and holds only when rows equals
            // cols.
            const int source = rectangle ? (rows - 1 - r) * cols + (cols - 1 - c)
                                         : (rows - 1 - c) * cols + (rows - 1 - r);
            out[r * cols + c] = cells[source];
        }
    }
    return out;
}

// Stops at the first guess that decodes. The codewords come separately from the candidate so that
// flipPass can hand in altered ones and still use the candidate's guesses.
bool runHypotheses(const GridCandidate &candidate, const Codewords &codewords,
                   const SymbolGeometry &geometry, const std::vector<int> &erasures, int flips,
                   GridDecodeResult &result)
{
    for (const TailHypothesis &hypothesis : candidate.hypotheses) {
        if (decodeAttempt(codewords, geometry, hypothesis.fnc1, hypothesis.padVariant, erasures,
                          result, flips))
            return true;
    }
    return false;
}

// Erases codewords one by one, the least sure first, and decodes after each addition, so a success
// uses the shortest list that works for that guess. The candidate must have confidences, which
// readModuleGrid checks.
bool erasurePass(const GridCandidate &candidate, const SymbolGeometry &geometry,
                 GridDecodeResult &result)
{
    // In Reed-Solomon decoding each erasure uses up one correction codeword. Holding two back
    // leaves some redundancy to contradict a wrong text: 12 correction codewords give a budget of
    // 10.
    const int budget = std::max(geometry.ecCodewords - 2, 0);
    const auto &table = placementTable(geometry.symbolType);
    std::vector<ConfidenceIndex> ranked;
    ranked.reserve(table.size());
    for (size_t k = 0; k < table.size(); ++k) {
        // A codeword is only as sure as its weakest module: confidences of 0.9, 0.8 and 0.3 give
        // 0.3.
        float confidence = 1.0f;
        for (const auto &[r, c] : table[k])
            confidence = std::min(confidence, candidate.confidences[r * candidate.grid.cols + c]);
        ranked.emplace_back(confidence, static_cast<int>(k));
    }
    // Pairs sort by confidence and then by codeword index, so ties have a fixed order.
    std::sort(ranked.begin(), ranked.end());

    for (const TailHypothesis &hypothesis : candidate.hypotheses) {
        // A leading FNC1 takes position 0 and moves the eight digit pairs to positions 1 to 8.
        const int h = hypothesis.fnc1 ? 1 : 0;
        int bad = 0;
        for (int p = h; p < h + 8; ++p) {
            if (!isDigitPair(candidate.codewords[p]))
                ++bad;
        }
        const std::vector<int> tail = knownTailPositions(geometry.symbolType, hypothesis.fnc1);
        std::vector<int> erasures;
        for (const auto &[confidence, k] : ranked) {
            // The two weakest eligible codewords are tried whatever their confidence. After that a
            // value of 0.5 or more ends the loop, as the ranking only rises from there.
            if (erasures.size() >= 2 && confidence >= 0.5f)
                break;
            // Position 0 is settled by the FNC1 guess, and the tail positions below are known too,
            // so erasing them would only waste budget.
            if (hypothesis.fnc1 && k == 0)
                continue;
            if (std::find(tail.begin(), tail.end(), k) != tail.end())
                continue;
            // Already counted in bad; listing it as well would charge the budget twice.
            if (k >= h && k < h + 8 && !isDigitPair(candidate.codewords[k]))
                continue;
            // With a budget of 10 and two bad codewords, eight can be listed: a ninth would make 8
            // + 2 + 1 = 11.
            if (static_cast<int>(erasures.size()) + bad + 1 > budget)
                break;
            erasures.push_back(k);
            if (decodeAttempt(candidate.codewords, geometry, hypothesis.fnc1, hypothesis.padVariant,
                              erasures, result, 0))
                return true;
        }
    }
    return false;
}

// Lists the cells worth inverting, least sure first, as indices into the candidate's own grid.
// Border modules are left out because they hold no codeword bits, so inverting them would only
// repeat a decode.
std::vector<int> flipOrder(const GridCandidate &candidate, const SymbolGeometry &geometry)
{
    std::vector<ConfidenceIndex> ranked;
    const int cols = candidate.grid.cols;
    for (int i = 0; i < static_cast<int>(candidate.confidences.size()); ++i) {
        const float confidence = candidate.confidences[i];
        if (!(confidence < 0.55f))
            continue;
        const int r = i / cols;
        const int c = i % cols;
        if (isRegionBorder(geometry, r, c))
            continue;
        if (geometry.symbolType == 1 && r >= 13 && c >= 13)
            continue; // fixed corner modules of the 16x16 symbol
        ranked.emplace_back(confidence, i);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> order;
    order.reserve(ranked.size());
    for (const auto &entry : ranked)
        order.push_back(entry.second);
    return order;
}

Codewords flippedCodewords(const GridCandidate &candidate, int first, int second = -1)
{
    ModuleGrid copy = candidate.grid;
    // Cells are 0 or 1, so an exclusive or with 1 inverts the module.
    copy.cells[first] = static_cast<char>(copy.cells[first] ^ 1);
    if (second >= 0)
        copy.cells[second] = static_cast<char>(copy.cells[second] ^ 1);
    return extractCodewords(copy);
}

// Tries single inversions on both orientations before any pair, so the smaller change wins. One
// candidate costs at most 10 + 15 altered grids, each decoded under up to three guesses, hence the
// low caps.
bool flipPass(const std::vector<GridCandidate> &candidates, const SymbolGeometry &geometry,
              GridDecodeResult &result)
{
    std::vector<std::vector<int>> orders;
    // One list per candidate keeps both vectors indexed alike; an empty list makes the loops below
    // pass the candidate over.
    for (const GridCandidate &candidate : candidates)
        orders.push_back(candidate.hasConfidences ? flipOrder(candidate, geometry)
                                                  : std::vector<int>{});

    for (size_t i = 0; i < candidates.size(); ++i) {
        const int count = std::min<int>(10, static_cast<int>(orders[i].size()));
        for (int m = 0; m < count; ++m) {
            const Codewords codewords = flippedCodewords(candidates[i], orders[i][m]);
            if (runHypotheses(candidates[i], codewords, geometry, {}, 1, result)) {
                // The codewords were altered before decoding, so the inverted module is added to
                // the count here.
                result.correctedErrors += 1;
                return true;
            }
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int count = std::min<int>(6, static_cast<int>(orders[i].size()));
        for (int a = 0; a < count; ++a) {
            // Six modules give 15 pairs. Starting b after a means no pair comes twice and no
            // module is inverted back.
            for (int b = a + 1; b < count; ++b) {
                const Codewords codewords =
                    flippedCodewords(candidates[i], orders[i][a], orders[i][b]);
                if (runHypotheses(candidates[i], codewords, geometry, {}, 2, result)) {
                    result.correctedErrors += 2;
                    return true;
                }
            }
        }
    }
    return false;
}

// The grid as read and turned across its other reading direction, each with its confidences.
std::vector<GridCandidate> gridCandidates(const ModuleGrid &grid,
                                          const std::vector<float> &sanitized, bool hasConfidences,
                                          const SymbolGeometry &geometry)
{
    const int cellCount = grid.rows * grid.cols;
    std::vector<GridCandidate> candidates;
    candidates.reserve(2);
    buildCandidates(candidates, grid, sanitized, hasConfidences, geometry);
    const bool rectangle = geometry.symbolType == 2;
    const std::vector<char> cells(grid.cells.begin(), grid.cells.end());
    const std::vector<char> moved = transformCells(cells, grid.rows, grid.cols, rectangle);
    ModuleGrid second{grid.rows, grid.cols, QByteArray(moved.data(), cellCount)};
    // Moved by the same mapping as the cells, so each confidence stays with its module.
    std::vector<float> movedConfidences =
        hasConfidences ? transformCells(sanitized, grid.rows, grid.cols, rectangle)
                       : std::vector<float>{};
    buildCandidates(candidates, std::move(second), std::move(movedConfidences), hasConfidences,
                    geometry);
    return candidates;
}

// The decoder erases impossible and doubtful codewords to find the text; the correction it
// reports is measured afresh on the grid it was given, by the rule every reader is judged by.
GridDecodeResult measuredOn(GridDecodeResult result, const ModuleGrid &grid,
                            const cv::Mat &unreadable = cv::Mat())
{
    // If no measurement can be made, a default CorrectionUse is stored and the result stays ok.
    if (result.ok)
        result.measured =
            measureCorrection(grid, result.text, unreadable).value_or(CorrectionUse{});
    return result;
}

// Runs the passes from the least to the most intrusive, each over both orientations before the
// next begins. Grids that are not binary or not of a supported size give a default result.
GridDecodeResult readModuleGrid(const ModuleGrid &grid, const QList<float> *confidences,
                                bool useErasures, bool useFlips)
{
    GridDecodeResult result;
    if (!isBinaryGrid(grid))
        return result;
    const SymbolGeometry geometry = symbolTypeFor(grid.rows, grid.cols);
    if (geometry.symbolType == 3)
        return result;

    const int cellCount = grid.rows * grid.cols;
    // A list of the wrong length is ignored as a whole, and the two later passes are then skipped.
    const bool hasConfidences = confidences != nullptr && confidences->size() == cellCount;
    std::vector<float> sanitized;
    if (hasConfidences) {
        sanitized.reserve(static_cast<size_t>(cellCount));
        // NaN and infinities become 0, the least sure. A NaN left in would break the ordering that
        // std::sort relies on.
        for (const float value : *confidences)
            sanitized.push_back(std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f);
    }
    const std::vector<GridCandidate> candidates =
        gridCandidates(grid, sanitized, hasConfidences, geometry);

    for (const GridCandidate &candidate : candidates) {
        if (runHypotheses(candidate, candidate.codewords, geometry, {}, 0, result))
            return result;
    }
    if (useErasures) {
        for (const GridCandidate &candidate : candidates) {
            if (candidate.hasConfidences && erasurePass(candidate, geometry, result))
                return result;
        }
    }
    if (useFlips && hasConfidences && flipPass(candidates, geometry, result))
        return result;
    // A fresh result, so nothing that a failed attempt may have written into the shared one gets
    // out.
    return GridDecodeResult{};
}

} // namespace

GridDecodeResult decodeModuleGrid(const ModuleGrid &grid, const QList<float> *confidences,
                                  bool useErasures, bool useFlips)
{
    return measuredOn(readModuleGrid(grid, confidences, useErasures, useFlips), grid);
}

GridDecodeResult decodeModuleGridMat(const ModuleGrid &grid, const cv::Mat *confidences,
                                     bool useErasures, bool useFlips)
{
    // An unusable confidence matrix does not fail the read; the grid is decoded without
    // confidences instead.
    if (confidences == nullptr || confidences->empty() || confidences->rows != grid.rows ||
        confidences->cols != grid.cols || confidences->channels() != 1 ||
        (confidences->depth() != CV_8U && confidences->depth() != CV_32F &&
         confidences->depth() != CV_64F))
        return decodeModuleGrid(grid, nullptr, useErasures, useFlips);

    QList<float> values;
    values.reserve(grid.rows * grid.cols);
    for (int r = 0; r < confidences->rows; ++r) {
        for (int c = 0; c < confidences->cols; ++c) {
            // The element type given to at must match the depth. Only 8U needs scaling: 255
            // becomes 1.0 and 51 becomes 0.2.
            switch (confidences->depth()) {
            case CV_8U:
                values.append(confidences->at<uchar>(r, c) / 255.0f);
                break;
            case CV_32F:
                values.append(confidences->at<float>(r, c));
                break;
            default:
                values.append(static_cast<float>(confidences->at<double>(r, c)));
                break;
            }
        }
    }
    return decodeModuleGrid(grid, &values, useErasures, useFlips);
}

GridDecodeResult decodeNeuralGrid(const cv::Mat &bits, const cv::Mat *confidences, bool useErasures,
                                  bool useFlips)
{
    if (bits.empty() || bits.channels() != 1 || symbolTypeFor(bits.rows, bits.cols).symbolType == 3)
        return {};
    const int depth = bits.depth();
    if (depth != CV_8U && depth != CV_32F && depth != CV_32S)
        return {};
    ModuleGrid grid{bits.rows, bits.cols, QByteArray(bits.rows * bits.cols, 0)};
    for (int r = 0; r < bits.rows; ++r) {
        for (int c = 0; c < bits.cols; ++c) {
            bool dark = false;
            if (depth == CV_8U)
                dark = bits.at<uchar>(r, c) > 0;
            else if (depth == CV_32F)
                dark = bits.at<float>(r, c) >= 0.5f;
            else
                dark = bits.at<int>(r, c) != 0;
            grid.cells[r * bits.cols + c] = dark ? 1 : 0;
        }
    }
    return decodeModuleGridMat(grid, confidences, useErasures, useFlips);
}

// Codewords with an unknown module are erased together, and each guess gets one attempt with that
// set.
GridDecodeResult decodeModuleGridWithUnknown(const ModuleGrid &grid, const cv::Mat &unknown)
{
    if (!isBinaryGrid(grid) || unknown.rows != grid.rows || unknown.cols != grid.cols ||
        unknown.type() != CV_8U)
        return {};
    const SymbolGeometry geometry = symbolTypeFor(grid.rows, grid.cols);
    if (geometry.symbolType == 3)
        return {};
    // The mask is turned into confidences of exactly 0 or 1 so that gridCandidates carries it
    // along into the second orientation. The exact comparison with 0.0f further down relies on
    // this.
    std::vector<float> known;
    known.reserve(static_cast<size_t>(grid.rows * grid.cols));
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            known.push_back(unknown.at<uchar>(r, c) != 0 ? 0.0f : 1.0f);
    const auto &table = placementTable(geometry.symbolType);
    GridDecodeResult result;
    for (const GridCandidate &candidate : gridCandidates(grid, known, true, geometry)) {
        for (const TailHypothesis &hypothesis : candidate.hypotheses) {
            const std::vector<int> tail = knownTailPositions(geometry.symbolType, hypothesis.fnc1);
            std::vector<int> erasures;
            for (size_t k = 0; k < table.size(); ++k) {
                const int position = static_cast<int>(k);
                // These positions are fixed by the guess, so an unknown module in them needs no
                // erasure. If no other codeword is touched, the guess is skipped.
                if ((hypothesis.fnc1 && k == 0) ||
                    std::find(tail.begin(), tail.end(), position) != tail.end())
                    continue;
                for (const auto &[r, c] : table[k]) {
                    if (candidate.confidences[r * candidate.grid.cols + c] == 0.0f) {
                        erasures.push_back(position);
                        // One unknown module is enough, and leaving here keeps each position in
                        // the list once.
                        break;
                    }
                }
            }
            if (erasures.empty())
                continue; // nothing unknown: the plain reading covers it
            if (decodeAttempt(candidate.codewords, geometry, hypothesis.fnc1, hypothesis.padVariant,
                              erasures, result, 0))
                return measuredOn(result, grid, unknown);
        }
    }
    return {};
}
