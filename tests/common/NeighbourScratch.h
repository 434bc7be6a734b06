#pragma once

// Test and benchmark helper: a mark with a fixed scratch that spoils it toward a neighbouring
// UIN. The scratch leaves the grid one codeword past the mark's correction margin (so it never
// reads alone) and one codeword short of the neighbour's capacity: nearer the mark by several
// codewords, yet within "fewer differing codewords than correction codewords" of the neighbour.

#include "UinSymbol.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"

#include <QString>

#include <algorithm>
#include <bit>
#include <vector>

namespace testkit {

// `mark` + `step` as a 16-digit UIN (a later item of the same batch).
inline QString uinPlus(const QString &mark, qulonglong step)
{
    return QStringLiteral("%1").arg(mark.toULongLong() + step, 16, 10, QLatin1Char('0'));
}

// The symbol of `mark` scratched toward `neighbour`: some codewords take the neighbour's value,
// a few more are spoilt in one module, all where the two symbols differ, fewest modules first.
// Empty when the sizes do not allow it.
inline ModuleGrid scratchedToward(const QString &mark, const QString &neighbour, int rows, int cols)
{
    ModuleGrid grid = encodeSymbol(mark, rows, cols);
    const ModuleGrid other = encodeSymbol(neighbour, rows, cols);
    if (grid.isEmpty() || other.isEmpty())
        return {};
    const SymbolGeometry geometry = symbolTypeFor(rows, cols);
    const int capacity = geometry.ecCodewords;
    Codewords words = extractCodewords(grid);
    const Codewords toward = extractCodewords(other);
    std::vector<int> differing;
    for (int i = 0; i < int(words.size()); ++i)
        if (words[size_t(i)] != toward[size_t(i)])
            differing.push_back(i);
    std::stable_sort(differing.begin(), differing.end(), [&](int a, int b) {
        return std::popcount(unsigned(words[size_t(a)] ^ toward[size_t(a)])) <
               std::popcount(unsigned(words[size_t(b)] ^ toward[size_t(b)]));
    });
    const int fromMark = marginErrorLimit(capacity) + 1;
    const int moved = int(differing.size()) - (capacity - 1);
    const int spoilt = fromMark - moved;
    if (moved < 0 || spoilt < 0 || moved + spoilt > int(differing.size()))
        return {};
    for (int i = 0; i < moved; ++i)
        words[size_t(differing[size_t(i)])] = toward[size_t(differing[size_t(i)])];
    for (int i = moved; i < moved + spoilt; ++i) {
        std::uint8_t &word = words[size_t(differing[size_t(i)])];
        const std::uint8_t agree = std::uint8_t(~(word ^ toward[size_t(differing[size_t(i)])]));
        // One module where the two agree: the codeword is then neither the mark's nor the
        // neighbour's.
        word ^= agree != 0 ? std::uint8_t(agree & -agree) : std::uint8_t(1);
    }
    placeCodewords(grid, geometry.symbolType, words);
    return grid;
}

} // namespace testkit
