#pragma once

// Test and benchmark helper: a frame of mark B that lies nearer B in the form it was sampled in,
// yet within reach of another mark A when the grid is turned or mirrored into another form. Such
// pairs seldom meet by chance; they are solved for: the modules of B's symbol and of A's symbol
// seen in the other form are linear in the bits of the two marks' digit-pair codewords, so the
// marks are found by requiring the two to agree outside the codewords the scratch may change.

#include "decoder/Ecc200Geometry.h"
#include "decoder/ReedSolomon.h"
#include "decoder/SoftDecodeHypothesis.h"

#include <QString>

#include <bitset>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace testkit {

// The grid in form `form` of its eight turns and mirrors (bit 2 transposes first, bit 0 flips the
// rows, bit 1 the columns); form 7 is the mirror about the anti-diagonal, which keeps the finder
// where it is.
inline ModuleGrid gridInForm(const ModuleGrid &grid, int form)
{
    const bool swap = form & 4;
    ModuleGrid out{swap ? grid.cols : grid.rows, swap ? grid.rows : grid.cols,
                   QByteArray(grid.cells.size(), 0)};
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
    return out;
}

// The grid that shows `grid` in form `form`.
inline ModuleGrid gridFromForm(const ModuleGrid &grid, int form)
{
    // Every form is its own inverse but the two quarter turns, which undo each other.
    const int inverse = (form == 5 || form == 6) ? 11 - form : form;
    return gridInForm(grid, inverse);
}

struct FormScratch
{
    QString markA; // lies `fromA` codewords away in form `form`
    QString markB; // lies `fromB` codewords away as sampled
    int form = 0;
    ModuleGrid scratched; // B's frame: B's finder, A's symbol within reach in the other form
    ModuleGrid viewOfA;   // A's clean symbol as the scratched grid shows it (form undone)
};

// The other forms the sets try: for a square the anti-diagonal mirror, which keeps the finder
// where it is, the row flip and the half turn; for 8x32 the row, column and both flips.
inline std::vector<int> scratchForms(int rows, int cols)
{
    return rows == cols ? std::vector<int>{7, 1, 3} : std::vector<int>{1, 2, 3};
}

// Codewords (from A, from B) the sets try per size: within A's unique-decoding radius, and as
// far as the search for a nearer UIN is complete.
inline std::vector<std::pair<int, int>> scratchDistances(int rows)
{
    if (rows == 14)
        return {{5, 5}, {6, 6}, {7, 6}, {7, 7}};
    if (rows == 16)
        return {{6, 6}, {8, 7}, {8, 8}};
    return {{5, 5}, {7, 6}, {7, 7}};
}

namespace formscratch {

constexpr int kUnknowns = 128;          // eight digit-pair codewords of A, then of B
using Row = std::bitset<kUnknowns + 1>; // the last bit is the constant side

// The symbol's codewords for eight digit pairs (given as codeword values), standard tail.
inline Codewords symbolCodewords(const SymbolGeometry &geometry, const std::uint8_t *pairs)
{
    Codewords words(size_t(geometry.totalCodewords), 0);
    for (int i = 0; i < 8; ++i)
        words[size_t(i)] = pairs[i];
    const Codewords tail = knownTailCodewords(geometry.symbolType, false, 0);
    for (size_t i = 0; i < tail.size(); ++i)
        words[8 + i] = tail[i];
    rsEncode(words.data(), geometry.dataCodewords, geometry.ecCodewords,
             words.data() + geometry.dataCodewords);
    return words;
}

// Module value at every placed position as a row over the 64 unknowns of one mark (offset).
inline std::vector<std::pair<int, Row>> moduleRows(const SymbolGeometry &geometry, int rows,
                                                   int cols, int offset, int form)
{
    const std::uint8_t zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const Codewords constant = symbolCodewords(geometry, zero);
    std::vector<Codewords> unit;
    for (int bit = 0; bit < 64; ++bit) {
        // Linear part only: the encoding of a lone bit minus that of nothing.
        std::uint8_t pairs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        pairs[bit / 8] = std::uint8_t(1 << (bit % 8));
        Codewords words = symbolCodewords(geometry, pairs);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] ^= constant[i];
        unit.push_back(words);
    }
    // Positions in the frame's own coordinates: where the form's module (r, c) comes from.
    std::vector<std::pair<int, Row>> out;
    const auto &table = placementTable(geometry.symbolType);
    for (size_t k = 0; k < table.size(); ++k) {
        for (int b = 0; b < 8; ++b) {
            const auto [r, c] = table[k][size_t(b)];
            int sr = (form & 4) ? c : r;
            int sc = (form & 4) ? r : c;
            if (form & 1)
                sr = rows - 1 - sr;
            if (form & 2)
                sc = cols - 1 - sc;
            Row row;
            for (int bit = 0; bit < 64; ++bit)
                row[size_t(offset + bit)] = (unit[size_t(bit)][k] >> (7 - b)) & 1;
            row[kUnknowns] = (constant[k] >> (7 - b)) & 1;
            out.push_back({sr * cols + sc, row});
        }
    }
    return out;
}

// One solution of the rows with the free unknowns drawn at random, or none.
inline std::optional<std::bitset<kUnknowns>> solve(std::vector<Row> rows, std::mt19937_64 &rng)
{
    std::vector<int> pivotOf;
    size_t rank = 0;
    for (int col = 0; col < kUnknowns && rank < rows.size(); ++col) {
        size_t pivot = rank;
        while (pivot < rows.size() && !rows[pivot][size_t(col)])
            ++pivot;
        if (pivot == rows.size())
            continue;
        std::swap(rows[rank], rows[pivot]);
        for (size_t i = 0; i < rows.size(); ++i)
            if (i != rank && rows[i][size_t(col)])
                rows[i] ^= rows[rank];
        pivotOf.push_back(col);
        ++rank;
    }
    for (size_t i = rank; i < rows.size(); ++i)
        if (rows[i][kUnknowns])
            return std::nullopt;
    std::bitset<kUnknowns> x;
    std::set<int> pivots(pivotOf.begin(), pivotOf.end());
    for (int col = 0; col < kUnknowns; ++col)
        if (!pivots.count(col))
            x[size_t(col)] = rng() & 1;
    for (size_t i = 0; i < rank; ++i) {
        bool value = rows[i][kUnknowns];
        for (int col = 0; col < kUnknowns; ++col)
            if (col != pivotOf[i] && rows[i][size_t(col)] && x[size_t(col)])
                value = !value;
        x[size_t(pivotOf[i])] = value;
    }
    return x;
}

inline QString textOf(const std::uint8_t *pairs)
{
    QString text;
    for (int i = 0; i < 8; ++i)
        text += QString::number(pairs[i] - 130).rightJustified(2, QLatin1Char('0'));
    return text;
}

inline int differingCodewords(const Codewords &a, const Codewords &b)
{
    int d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        d += a[i] != b[i] ? 1 : 0;
    return d;
}

} // namespace formscratch

// Solves for marks A and B (standard tails) and B's scratched frame: `fromB` codewords from B as
// sampled (B's fixed tail codewords kept), `fromA` codewords from A in form `form`, which must give
// a grid of the same size. Deterministic for a seed; empty when no solution turns up.
inline std::optional<FormScratch> formScratch(int rows, int cols, int form, int fromA, int fromB,
                                              unsigned long long seed)
{
    using namespace formscratch;
    const SymbolGeometry geometry = symbolTypeFor(rows, cols);
    const bool swap = form & 4;
    if (geometry.symbolType == 3 || (swap && rows != cols) || form <= 0 || form > 7)
        return std::nullopt;
    const int n = geometry.totalCodewords;
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + unsigned(rows * 1000 + cols * 10 + form));

    const auto rowsB = moduleRows(geometry, rows, cols, 64, 0);
    const auto rowsA = moduleRows(geometry, rows, cols, 0, form);
    std::vector<Row> atB(size_t(rows * cols)), atA(size_t(rows * cols));
    std::vector<int> codewordB(size_t(rows * cols), -1), codewordA(size_t(rows * cols), -1);
    for (size_t i = 0; i < rowsB.size(); ++i) {
        atB[size_t(rowsB[i].first)] = rowsB[i].second;
        codewordB[size_t(rowsB[i].first)] = int(i / 8);
        atA[size_t(rowsA[i].first)] = rowsA[i].second;
        codewordA[size_t(rowsA[i].first)] = int(i / 8);
    }
    std::vector<int> changeableB;
    for (int k = 0; k < n; ++k)
        if (k < 8 || k >= geometry.dataCodewords)
            changeableB.push_back(k);
    std::vector<int> allA(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k)
        allA[size_t(k)] = k;

    for (int attempt = 0; attempt < 400; ++attempt) {
        std::shuffle(changeableB.begin(), changeableB.end(), rng);
        const std::set<int> setB(changeableB.begin(), changeableB.begin() + fromB);
        // A's scratch where it meets B's least: the fewer modules both leave alone, the fewer
        // the equations.
        std::vector<int> overlap(static_cast<size_t>(n), 0);
        for (int p = 0; p < rows * cols; ++p)
            if (codewordA[size_t(p)] >= 0 && setB.count(codewordB[size_t(p)]))
                ++overlap[size_t(codewordA[size_t(p)])];
        std::shuffle(allA.begin(), allA.end(), rng);
        std::stable_sort(allA.begin(), allA.end(), [&overlap](int a, int b) {
            return overlap[size_t(a)] < overlap[size_t(b)];
        });
        const std::set<int> setA(allA.begin(), allA.begin() + fromA);
        std::vector<Row> equations;
        for (int p = 0; p < rows * cols; ++p) {
            if (codewordB[size_t(p)] < 0 || codewordA[size_t(p)] < 0 ||
                setB.count(codewordB[size_t(p)]) || setA.count(codewordA[size_t(p)]))
                continue;
            equations.push_back(atB[size_t(p)] ^ atA[size_t(p)]);
        }
        for (int k = 0; k < 16; ++k) {
            Row top; // every digit pair codeword is 130..229: its top bit is set
            top[size_t(8 * k + 7)] = true;
            top[kUnknowns] = true;
            equations.push_back(top);
        }
        for (int draw = 0; draw < 200; ++draw) {
            const std::optional<std::bitset<kUnknowns>> x = solve(equations, rng);
            if (!x)
                break;
            std::uint8_t pairs[16];
            bool digits = true;
            for (int k = 0; k < 16; ++k) {
                int value = 0;
                for (int b = 0; b < 8; ++b)
                    value |= int((*x)[size_t(8 * k + b)]) << b;
                pairs[k] = std::uint8_t(value);
                digits = digits && isDigitPair(value);
            }
            if (!digits)
                continue;
            FormScratch out;
            out.markA = textOf(pairs);
            out.markB = textOf(pairs + 8);
            out.form = form;
            if (out.markA == out.markB)
                continue;
            const Codewords wordsA = symbolCodewords(geometry, pairs);
            const Codewords wordsB = symbolCodewords(geometry, pairs + 8);
            ModuleGrid symbolB{rows, cols, QByteArray(rows * cols, 0)};
            applySymbolPatterns(symbolB, geometry.symbolType);
            placeCodewords(symbolB, geometry.symbolType, wordsB);
            ModuleGrid symbolA{swap ? cols : rows, swap ? rows : cols, QByteArray(rows * cols, 0)};
            applySymbolPatterns(symbolA, geometry.symbolType);
            placeCodewords(symbolA, geometry.symbolType, wordsA);
            out.viewOfA = gridFromForm(symbolA, form);
            // Outside both scratches the two agree; in B's scratch the frame shows A, in A's B,
            // and where both scratches meet, neither.
            out.scratched = symbolB;
            for (int p = 0; p < rows * cols; ++p) {
                if (codewordB[size_t(p)] < 0)
                    continue;
                const bool inB = setB.count(codewordB[size_t(p)]) > 0;
                const bool inA = setA.count(codewordA[size_t(p)]) > 0;
                if (inB && inA)
                    out.scratched.cells[p] = char(symbolB.cells[p] ^ 1);
                else if (inB)
                    out.scratched.cells[p] = out.viewOfA.cells[p];
            }
            const Codewords seenAsB = extractCodewords(out.scratched);
            const Codewords seenAsA = extractCodewords(gridInForm(out.scratched, form));
            if (differingCodewords(seenAsB, wordsB) == fromB &&
                differingCodewords(seenAsA, wordsA) == fromA)
                return out;
        }
    }
    return std::nullopt;
}

} // namespace testkit
