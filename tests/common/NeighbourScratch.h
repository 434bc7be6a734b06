#pragma once

// Test and benchmark helper: a mark with a fixed scratch that spoils it toward a neighbouring
// UIN, beyond the mark's correction margin (so it never reads alone) and within "fewer differing
// codewords than correction codewords" of the neighbour, yet nearer the mark.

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

// The symbol of `mark` scratched toward `neighbour` so that it lies `fromMark` codewords from the
// mark's symbol and `fromNeighbour` from the neighbour's: where the two symbols differ, some
// codewords take the neighbour's value and some are spoilt in one module, fewest modules first;
// where that is not enough, codewords the two share are spoilt too. Empty when the sizes do not
// allow it.
inline ModuleGrid scratchedToward(const QString &mark, const QString &neighbour, int rows, int cols,
                                  int fromMark, int fromNeighbour)
{
    ModuleGrid grid = encodeSymbol(mark, rows, cols);
    const ModuleGrid other = encodeSymbol(neighbour, rows, cols);
    if (grid.isEmpty() || other.isEmpty())
        return {};
    const SymbolGeometry geometry = symbolTypeFor(rows, cols);
    Codewords words = extractCodewords(grid);
    const Codewords toward = extractCodewords(other);
    std::vector<int> differing, shared;
    for (int i = 0; i < int(words.size()); ++i)
        (words[size_t(i)] != toward[size_t(i)] ? differing : shared).push_back(i);
    std::stable_sort(differing.begin(), differing.end(), [&](int a, int b) {
        return std::popcount(unsigned(words[size_t(a)] ^ toward[size_t(a)])) <
               std::popcount(unsigned(words[size_t(b)] ^ toward[size_t(b)]));
    });
    // moved codewords count against the mark, spoilt ones against both, kept ones against the
    // neighbour; spoilt shared ones against both.
    const int m = int(differing.size());
    const int spoiltShared = std::max({0, fromMark - m, fromNeighbour - m});
    const int moved = m + spoiltShared - fromNeighbour;
    const int spoilt = fromMark - moved - spoiltShared;
    if (moved < 0 || spoilt < 0 || moved + spoilt > m || spoiltShared > int(shared.size()))
        return {};
    // One module where the two agree: the codeword is then neither the mark's nor the neighbour's.
    const auto spoil = [&](int at) {
        std::uint8_t &word = words[size_t(at)];
        const std::uint8_t agree = std::uint8_t(~(word ^ toward[size_t(at)]));
        word ^= agree != 0 ? std::uint8_t(agree & -agree) : std::uint8_t(1);
    };
    for (int i = 0; i < moved; ++i)
        words[size_t(differing[size_t(i)])] = toward[size_t(differing[size_t(i)])];
    for (int i = moved; i < moved + spoilt; ++i)
        spoil(differing[size_t(i)]);
    for (int i = 0; i < spoiltShared; ++i)
        spoil(shared[size_t(i)]);
    placeCodewords(grid, geometry.symbolType, words);
    return grid;
}

// The scratch one codeword past the mark's correction margin (so it never reads alone) and one
// short of the neighbour's capacity.
inline ModuleGrid scratchedToward(const QString &mark, const QString &neighbour, int rows, int cols)
{
    const int capacity = symbolTypeFor(rows, cols).ecCodewords;
    return scratchedToward(mark, neighbour, rows, cols, marginErrorLimit(capacity) + 1,
                           capacity - 1);
}

} // namespace testkit
