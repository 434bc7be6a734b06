/*
 * Checks how repeated readings of one symbol are merged module by module. canonicalGrid brings
 * turned and mirrored forms to one orientation, so that grids can be compared and voted on cell by
 * cell. attemptFusion keeps the accepted grids in history and reports a fused grid from the third
 * agreeing one on, while majorityGrid is tried directly on hand-made histories. A session is set
 * with reset before grids are offered, and their times must not run backwards.
 */
#include "decoder/ModuleFusion.h"
#include "decoder/TestSymbols.h"

#include <gtest/gtest.h>

#include <climits>

namespace {
ModuleGrid symbol(const char *uin = "6431234567890123", int type = 1)
{
    return testsym::encodeDmtx(uin, type).grid;
}
} // namespace

TEST(ModuleFusion, CanonicalGridIgnoresTurnsAndMirrors)
{
    const ModuleGrid sym = symbol();
    const auto canonical = canonicalGrid(sym);
    ASSERT_TRUE(canonical.has_value());
    ModuleGrid form = sym;
    for (const bool mirror : {false, true}) {
        // Starting again from `sym` for each mirror value covers all eight forms: four quarter
        // turns of the symbol and four of its mirror image.
        form = mirror ? testsym::mirrorLeftRight(sym) : sym;
        for (int turn = 0; turn < 4; ++turn) {
            EXPECT_EQ(canonicalGrid(form), canonical) << mirror << turn;
            form = testsym::rotate90(form);
        }
    }
    // The rectangle keeps its 8 x 32 form.
    const ModuleGrid rect = symbol("6431234567890123", 2);
    EXPECT_EQ(canonicalGrid(testsym::rotate90(rect)), rect);
    EXPECT_DOUBLE_EQ(finderTimingScore(rect), 1.0);

    ModuleGrid withTwo = sym;
    withTwo.cells[40] = 2;
    EXPECT_FALSE(canonicalGrid(withTwo).has_value());
    EXPECT_FALSE(canonicalGrid(ModuleGrid{7, 7, QByteArray(49, 1)}).has_value());
    // Grids of different sizes have no cell-by-cell distance, so INT_MAX puts them beyond any
    // limit; two empty grids match in size and differ nowhere.
    EXPECT_EQ(hammingDistance(symbol("6431234567890123", 0), sym), INT_MAX);
    EXPECT_EQ(hammingDistance(ModuleGrid{}, ModuleGrid{}), 0);
}

TEST(ModuleFusion, FusesThreeGridsAndCountsGenerations)
{
    ModuleFusion fusion;
    fusion.reset(4);
    const ModuleGrid sym = symbol();
    ModuleGrid noisy = sym;
    noisy.cells[100] ^= 1;

    auto r = fusion.attemptFusion(sym, 4, 0);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.fused);
    r = fusion.attemptFusion(testsym::rotate90(noisy), 4, 100);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.fused);
    r = fusion.attemptFusion(testsym::rotate180(sym), 4, 200);
    ASSERT_TRUE(r.fused);
    ASSERT_TRUE(r.newGrid.has_value());
    EXPECT_EQ(*r.newGrid, *canonicalGrid(sym));
    EXPECT_EQ(r.generation, 1u);
    EXPECT_EQ(r.confidence.size(), 256);
    // The flipped cell may move when the grid is brought to canonical form, so index 100 cannot be
    // relied on. It is the one module with a split vote, 2 of 3, and is found by its lowest
    // confidence.
    const qsizetype noisyIndex = std::distance(
        r.confidence.begin(), std::min_element(r.confidence.begin(), r.confidence.end()));
    EXPECT_NEAR(r.confidence[noisyIndex], 2.0f / 3.0f, 1e-6);

    r = fusion.attemptFusion(sym, 4, 300);
    EXPECT_TRUE(r.fused);
    // The fourth grid leaves the fused result as it was, so no new grid is handed out and the
    // generation stays at 1.
    EXPECT_FALSE(r.newGrid.has_value());
    EXPECT_EQ(r.generation, 1u);

    // Stale time or another session change nothing.
    EXPECT_FALSE(fusion.attemptFusion(sym, 4, 299).accepted);
    EXPECT_FALSE(fusion.attemptFusion(sym, 5, 400).accepted);
    // Refused grids are not stored: the four entries are the calls at 0, 100, 200 and 300.
    EXPECT_EQ(fusion.history.size(), 4u);

    // 1501 ms later everything has expired.
    r = fusion.attemptFusion(sym, 4, 1801);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(fusion.history.size(), 1u);
}

TEST(ModuleFusion, ThirdMismatchRestartsTheHistory)
{
    ModuleFusion fusion;
    fusion.reset(1);
    const ModuleGrid first = symbol("6431234567890123");
    const ModuleGrid other = symbol("9876543210987654");
    ASSERT_GT(hammingDistance(*canonicalGrid(first), *canonicalGrid(other)), 81);
    fusion.attemptFusion(first, 1, 0);
    fusion.attemptFusion(first, 1, 10);
    // Two mismatches are refused and leave the first symbol's history in place. The third replaces
    // it, so the history then holds that grid alone and the count starts again from 0.
    EXPECT_FALSE(fusion.attemptFusion(other, 1, 20).accepted);
    EXPECT_FALSE(fusion.attemptFusion(other, 1, 30).accepted);
    EXPECT_TRUE(fusion.attemptFusion(other, 1, 40).accepted);
    ASSERT_EQ(fusion.history.size(), 1u);
    EXPECT_EQ(fusion.history.front().grid, *canonicalGrid(other));
    EXPECT_EQ(fusion.mismatchCount, 0);
}

TEST(ModuleFusion, MajorityRules)
{
    const ModuleGrid base{8, 8, QByteArray(64, 0)};
    // Each inner list names the dark cells of one grid. The entries go to majorityGrid without
    // canonicalGrid, so cell numbers keep their place.
    const auto history = [&base](const std::vector<std::vector<int>> &darkCellsPerGrid) {
        std::deque<ModuleFusion::HistoryEntry> h;
        for (const auto &dark : darkCellsPerGrid) {
            ModuleGrid g = base;
            for (const int i : dark)
                g.cells[i] = 1;
            h.push_back({g, 0});
        }
        return h;
    };
    QList<float> conf;
    EXPECT_FALSE(majorityGrid(history({{}, {}}), &conf).has_value());
    // 2 to 2 on one module: nothing.
    EXPECT_FALSE(majorityGrid(history({{5}, {5}, {}, {}}), &conf).has_value());
    // 3 to 2 is weak (below two thirds): light with confidence 0.2.
    auto g = majorityGrid(history({{5}, {5}, {5}, {}, {}}), &conf);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->cells[5], 0);
    EXPECT_FLOAT_EQ(conf[5], 0.2f);
    EXPECT_FLOAT_EQ(conf[0], 1.0f);
    // Weak modules above 12 % (8 of 64 = 12.5 %) void the fusion; 7 of 64 do not.
    const std::vector<int> seven{1, 2, 3, 4, 5, 6, 7};
    const std::vector<int> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(majorityGrid(history({seven, seven, seven, {}, {}}), &conf).has_value());
    EXPECT_FALSE(majorityGrid(history({eight, eight, eight, {}, {}}), &conf).has_value());
    // 4 of 5 dark wins with confidence 0.8.
    g = majorityGrid(history({{9}, {9}, {9}, {9}, {}}), &conf);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->cells[9], 1);
    EXPECT_FLOAT_EQ(conf[9], 0.8f);
}
