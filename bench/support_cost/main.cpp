// Time of showsAnotherUin, the search that judges whether a frame still supports a text: per size
// and distance from the text (1 up to capacity - 1 codewords, random damage, where the search
// finds nothing and runs whole), on the next item's frame scratched toward the text (where it
// finds the neighbour), and on a frame of another mark that comes within reach of the text when
// turned or mirrored (solved pairs; it finds that mark). "complete" marks the distances where the
// search finds every nearer UIN for certain, in every turn and mirror of the grid: only there can
// a grid back its text; further out it still runs on a frame's other grids, to veto. Last, the
// bound on the search in the forms where the text does not lie nearest: the decodes it takes when
// every form looks like a UIN's symbol, and their time at the measured cost of one decode.
//
//   bench_support_cost [grids-per-cell]

#include "common/FormScratch.h"
#include "common/NeighbourScratch.h"
#include "common/UinSymbol.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/ReedSolomon.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QString Text = QStringLiteral("6431000000012345");

struct Size
{
    int rows, cols;
};

// The text's symbol with `spoilt` distinct codewords changed to other values.
ModuleGrid damaged(const Size &size, int spoilt, std::mt19937 &rng)
{
    ModuleGrid grid = testkit::encodeSymbol(Text, size.rows, size.cols);
    const SymbolGeometry geometry = symbolTypeFor(size.rows, size.cols);
    Codewords words = extractCodewords(grid);
    std::vector<size_t> order(words.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < spoilt; ++i)
        words[order[size_t(i)]] ^= std::uint8_t(1 + rng() % 255);
    placeCodewords(grid, geometry.symbolType, words);
    return grid;
}

struct Timing
{
    double medianMs = 0, maxMs = 0;
    int found = 0;
};

Timing timeCalls(const std::vector<ModuleGrid> &grids, const QString &text)
{
    std::vector<double> ms;
    Timing t;
    for (const ModuleGrid &grid : grids) {
        const auto start = Clock::now();
        t.found += showsAnotherUin(grid, text) ? 1 : 0;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    t.medianMs = ms[ms.size() / 2];
    t.maxMs = ms.back();
    return t;
}

double binomial(int n, int k)
{
    double out = 1;
    for (int i = 1; i <= k; ++i)
        out = out * (n - k + i) / i;
    return k < 0 ? 0 : out;
}

// Decodes the search in one other form takes at most, `distance` off: per distinct tail, every
// (2 * distance - capacity)-subset of the payload and parity codewords, when none of them is
// known wrong.
double otherFormDecodeBound(const SymbolGeometry &geometry, int distance)
{
    const int capacity = geometry.ecCodewords;
    const int erased = std::max(0, 2 * distance - capacity);
    const double perTail = binomial(8 + capacity, erased);
    // 14x14 has no pad (one tail); 16x16 and 8x32 two pad variants and FNC1 (whose FNC1 or
    // first pad is a known error wherever the others have none).
    if (geometry.symbolType == 0)
        return perTail;
    return 2 * perTail + binomial(8 + capacity - 1, std::max(0, erased - 1));
}

// Mean time of one erasure decode of a word that does not decode, `erased` erasures.
double decodeMicroseconds(const SymbolGeometry &geometry, int erased, std::mt19937 &rng)
{
    const int n = geometry.totalCodewords;
    constexpr int Rounds = 20000;
    std::vector<int> positions;
    for (int i = 0; i < erased; ++i)
        positions.push_back(i);
    Codewords word(static_cast<size_t>(n), 0);
    int decoded = 0;
    const auto start = Clock::now();
    for (int r = 0; r < Rounds; ++r) {
        for (auto &b : word)
            b = std::uint8_t(rng());
        decoded += rsDecode(word.data(), n, geometry.ecCodewords, positions.data(), erased);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return decoded >= 0 ? us / Rounds : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int perCell = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::mt19937 rng(7);
    std::printf("%-6s %-22s %6s %10s %10s %6s %9s\n", "size", "grid", "grids", "median ms",
                "max ms", "found", "complete");
    for (const Size &size : {Size{14, 14}, Size{16, 16}, Size{8, 32}}) {
        const int capacity = symbolTypeFor(size.rows, size.cols).ecCodewords;
        const QString name = QStringLiteral("%1x%2").arg(size.rows).arg(size.cols);
        for (int spoilt = 1; spoilt < capacity; ++spoilt) {
            std::vector<ModuleGrid> grids;
            for (int i = 0; i < perCell; ++i) {
                ModuleGrid grid = damaged(size, spoilt, rng);
                const std::optional<CorrectionUse> measured = measureCorrection(grid, Text);
                if (measured && measured->errors == spoilt)
                    grids.push_back(grid);
            }
            if (grids.empty())
                continue;
            const Timing t = timeCalls(grids, Text);
            std::printf("%-6s %-22s %6zu %10.3f %10.3f %6d %9s\n", qPrintable(name),
                        qPrintable(QStringLiteral("%1 codewords off").arg(spoilt)), grids.size(),
                        t.medianMs, t.maxMs, t.found,
                        nearerUinSearchComplete({spoilt, 0, capacity}) ? "yes" : "no");
        }
        for (const qulonglong step : {1ULL, 10ULL, 100ULL}) {
            const ModuleGrid scratched =
                testkit::scratchedToward(testkit::uinPlus(Text, step), Text, size.rows, size.cols);
            const Timing t = timeCalls(std::vector<ModuleGrid>(size_t(perCell), scratched), Text);
            std::printf("%-6s %-22s %6d %10.3f %10.3f %6d %9s\n", qPrintable(name),
                        qPrintable(QStringLiteral("next +%1, scratched").arg(step)), perCell,
                        t.medianMs, t.maxMs, t.found, "no");
        }
        const std::vector<int> forms =
            size.rows == size.cols ? std::vector<int>{7, 1, 3} : std::vector<int>{1, 2, 3};
        const int complete = (2 * capacity + 1) / 3;
        for (const int form : forms) {
            for (const int fromA : {capacity / 2, complete}) {
                // Each solved pair against its own A.
                std::vector<double> ms;
                int found = 0;
                for (int i = 0; i < perCell; ++i) {
                    const std::optional<testkit::FormScratch> solved = testkit::formScratch(
                        size.rows, size.cols, form, fromA, fromA - 1, unsigned(i + 1));
                    if (!solved)
                        continue;
                    const auto start = Clock::now();
                    found += showsAnotherUin(solved->scratched, solved->markA) ? 1 : 0;
                    ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                if (ms.empty())
                    continue;
                std::sort(ms.begin(), ms.end());
                std::printf(
                    "%-6s %-22s %6zu %10.3f %10.3f %6d %9s\n", qPrintable(name),
                    qPrintable(
                        QStringLiteral("form %1, %2/%3 off").arg(form).arg(fromA).arg(fromA - 1)),
                    ms.size(), ms[ms.size() / 2], ms.back(), found, "yes");
            }
        }
    }
    std::printf("\nthe search in forms where the text does not lie nearest, at its bound\n");
    std::printf("%-6s %9s %8s %13s %12s %12s\n", "size", "distance", "forms", "decodes",
                "us a decode", "bound ms");
    for (const Size &size : {Size{14, 14}, Size{16, 16}, Size{8, 32}}) {
        const SymbolGeometry geometry = symbolTypeFor(size.rows, size.cols);
        const int distance = (2 * geometry.ecCodewords + 1) / 3;
        const int otherForms = size.rows == size.cols ? 7 : 3;
        const double decodes = otherForms * otherFormDecodeBound(geometry, distance);
        const double us =
            decodeMicroseconds(geometry, std::max(0, 2 * distance - geometry.ecCodewords), rng);
        std::printf("%-6s %9d %8d %13.0f %12.3f %12.1f\n",
                    qPrintable(QStringLiteral("%1x%2").arg(size.rows).arg(size.cols)), distance,
                    otherForms, decodes, us, decodes * us / 1000.0);
    }
    return 0;
}
