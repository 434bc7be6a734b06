// Time of showsAnotherUin, the search that judges whether a frame beyond the unique-decoding
// radius still supports a text: per size and distance from the text (capacity/2 + 1 up to
// capacity - 1 codewords, random damage, where the search finds nothing and runs whole), and on
// the next item's frame scratched toward the text (where it finds the neighbour). "complete"
// marks the distances where the search finds every nearer UIN for certain: only there can a grid
// back its text; further out it still runs on a frame's other grids, to veto.
//
//   bench_support_cost [grids-per-cell]

#include "common/NeighbourScratch.h"
#include "common/UinSymbol.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"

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
        for (int spoilt = capacity / 2 + 1; spoilt < capacity; ++spoilt) {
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
    }
    return 0;
}
