#include "decoder/CorrectionMargin.h"

#include "decoder/Ecc200Geometry.h"
#include "decoder/ReedSolomon.h"
#include "decoder/SoftDecodeHypothesis.h"

#include <algorithm>
#include <climits>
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

// The grid turned and mirrored every way (rows, cols and cell source per form).
std::vector<ModuleGrid> dihedralForms(const ModuleGrid &grid)
{
    std::vector<ModuleGrid> forms;
    for (int form = 0; form < 8; ++form) {
        const bool swap = form & 4; // transposed first
        ModuleGrid out;
        out.rows = swap ? grid.cols : grid.rows;
        out.cols = swap ? grid.rows : grid.cols;
        out.cells = QByteArray(grid.cells.size(), 0);
        for (int r = 0; r < out.rows; ++r) {
            for (int c = 0; c < out.cols; ++c) {
                int sr = swap ? c : r;
                int sc = swap ? r : c;
                if (form & 1)
                    sr = grid.rows - 1 - sr;
                if (form & 2)
                    sc = grid.cols - 1 - sc;
                out.cells[r * out.cols + c] = grid.cells[sr * grid.cols + sc];
            }
        }
        forms.push_back(std::move(out));
    }
    return forms;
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
    if (!isUin(text) || !isBinaryGrid(sampled))
        return std::nullopt;
    int best = INT_MAX;
    int capacity = 0;
    for (const ModuleGrid &form : dihedralForms(sampled)) {
        const SymbolGeometry geometry = symbolTypeFor(form.rows, form.cols);
        if (geometry.symbolType == 3)
            continue;
        const Codewords read = extractCodewords(form);
        if (int(read.size()) != geometry.totalCodewords)
            continue;
        const TailHypothesis tails[] = {{false, 0}, {false, 1}, {true, 0}};
        for (const TailHypothesis &tail : tails) {
            const Codewords expected = encodedUin(text, geometry, tail);
            if (expected.size() != read.size())
                continue;
            int differing = 0;
            for (size_t i = 0; i < read.size(); ++i)
                differing += read[i] != expected[i] ? 1 : 0;
            if (differing < best) {
                best = differing;
                capacity = geometry.ecCodewords;
            }
        }
    }
    if (best == INT_MAX)
        return std::nullopt;
    return CorrectionUse{best, 0, capacity};
}

std::optional<CorrectionUse> correctionOf(const GridDecodeResult &result)
{
    if (!result.ok)
        return std::nullopt;
    const SymbolGeometry geometry = symbolGeometry(result.symbolType);
    if (geometry.ecCodewords <= 0)
        return std::nullopt;
    return CorrectionUse{result.correctedErrors, result.erasures, geometry.ecCodewords};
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
