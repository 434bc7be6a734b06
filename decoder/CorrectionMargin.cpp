#include "decoder/CorrectionMargin.h"

#include "decoder/Ecc200Geometry.h"
#include "decoder/ReedSolomon.h"
#include "decoder/SoftDecodeHypothesis.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

namespace {

constexpr std::uint8_t kFnc1 = 232;

// The symbol's codewords for a UIN under one tail hypothesis, or empty when it does not fit.
Codewords encodedUin(const QString &text, const SymbolGeometry &geometry,
                     const TailHypothesis &tail)
{
    Codewords data;
    if (tail.fnc1)
        data.push_back(kFnc1);
    for (int i = 0; i + 1 < text.size(); i += 2)
        data.push_back(
            std::uint8_t(130 + 10 * (text[i].unicode() - u'0') + (text[i + 1].unicode() - u'0')));
    for (const std::uint8_t pad :
         knownTailCodewords(geometry.symbolType, tail.fnc1, tail.padVariant))
        data.push_back(pad);
    if (int(data.size()) != geometry.dataCodewords)
        return {};
    Codewords all = data;
    all.resize(size_t(geometry.totalCodewords));
    rsEncode(data.data(), geometry.dataCodewords, geometry.ecCodewords,
             all.data() + geometry.dataCodewords);
    return all;
}

// The grid turned and mirrored every way, as form `form` (bit 2 transposes first, bit 0 flips
// the rows, bit 1 the columns); the cells of any per-module array move the same way.
QByteArray dihedralCells(const QByteArray &cells, int rows, int cols, int form)
{
    const bool swap = form & 4;
    const int outRows = swap ? cols : rows;
    const int outCols = swap ? rows : cols;
    QByteArray out(cells.size(), 0);
    for (int r = 0; r < outRows; ++r) {
        for (int c = 0; c < outCols; ++c) {
            int sr = swap ? c : r;
            int sc = swap ? r : c;
            if (form & 1)
                sr = rows - 1 - sr;
            if (form & 2)
                sc = cols - 1 - sc;
            out[r * outCols + c] = cells[sr * cols + sc];
        }
    }
    return out;
}

// Per codeword of the form: whether one of its modules is unreadable.
std::vector<bool> unreadableCodewords(const QByteArray &unreadable, const ModuleGrid &form,
                                      const SymbolGeometry &geometry)
{
    std::vector<bool> out(size_t(geometry.totalCodewords), false);
    if (unreadable.isEmpty())
        return out;
    const auto &table = placementTable(geometry.symbolType);
    for (size_t k = 0; k < table.size() && k < out.size(); ++k)
        for (const auto &[r, c] : table[k])
            if (unreadable[r * form.cols + c] != 0)
                out[k] = true;
    return out;
}

QByteArray maskCells(const ModuleGrid &grid, const cv::Mat &unreadable)
{
    if (unreadable.empty() || unreadable.rows != grid.rows || unreadable.cols != grid.cols ||
        unreadable.type() != CV_8U || cv::countNonZero(unreadable) == 0)
        return {};
    QByteArray cells(grid.rows * grid.cols, 0);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            cells[r * grid.cols + c] = unreadable.at<uchar>(r, c) != 0 ? 1 : 0;
    return cells;
}

} // namespace

bool withinCorrectionMargin(const CorrectionUse &use)
{
    return use.capacity > 0 && use.errors >= 0 && use.erasures >= 0 &&
           2 * use.errors + use.erasures + kCorrectionReserve <= use.capacity;
}

int marginErrorLimit(int capacity)
{
    return std::max(0, (capacity - kCorrectionReserve) / 2);
}

std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text)
{
    return measureCorrection(sampled, text, cv::Mat());
}

std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text,
                                               const cv::Mat &unreadable)
{
    if (!isUin(text) || !isBinaryGrid(sampled))
        return std::nullopt;
    const QByteArray mask = maskCells(sampled, unreadable);
    std::optional<CorrectionUse> best;
    const auto cost = [](const CorrectionUse &use) { return 2 * use.errors + use.erasures; };
    for (int f = 0; f < 8; ++f) {
        const bool swap = f & 4;
        const ModuleGrid form{swap ? sampled.cols : sampled.rows,
                              swap ? sampled.rows : sampled.cols,
                              dihedralCells(sampled.cells, sampled.rows, sampled.cols, f)};
        const SymbolGeometry geometry = symbolTypeFor(form.rows, form.cols);
        if (geometry.symbolType == 3)
            continue;
        const Codewords read = extractCodewords(form);
        if (int(read.size()) != geometry.totalCodewords)
            continue;
        const std::vector<bool> erased = unreadableCodewords(
            mask.isEmpty() ? mask : dihedralCells(mask, sampled.rows, sampled.cols, f), form,
            geometry);
        const TailHypothesis tails[] = {{false, 0}, {false, 1}, {true, 0}};
        for (const TailHypothesis &tail : tails) {
            const Codewords expected = encodedUin(text, geometry, tail);
            if (expected.size() != read.size())
                continue;
            CorrectionUse use{0, 0, geometry.ecCodewords};
            for (size_t i = 0; i < read.size(); ++i) {
                if (erased[i])
                    ++use.erasures;
                else if (read[i] != expected[i])
                    ++use.errors;
            }
            if (!best || cost(use) < cost(*best) ||
                (cost(use) == cost(*best) && use.errors < best->errors))
                best = use;
        }
    }
    return best;
}

std::optional<CorrectionUse> correctionOf(const GridDecodeResult &result)
{
    if (!result.ok)
        return std::nullopt;
    if (result.measured.capacity <= 0)
        return std::nullopt;
    return result.measured;
}

bool withinCorrectionMargin(const GridDecodeResult &result)
{
    const std::optional<CorrectionUse> use = correctionOf(result);
    return use && withinCorrectionMargin(*use);
}

bool heldBackGridIsSampled(const ModuleGrid &grid, const QString &text)
{
    const std::optional<CorrectionUse> measured = measureCorrection(grid, text);
    return !measured || !withinCorrectionMargin(*measured);
}
