/*
 * Checks the step between module grids and codewords, then the rules for accepting codewords. The
 * first tests go from symbolGeometry and placementTable to extractCodewords and back through
 * placeCodewords and applySymbolPatterns, with symbols drawn by libdmtx as the reference. The
 * later ones hand codewords to decodeAttempt under one fixed assumption about FNC1 and the padding
 * variant. Types 0, 1 and 2 mean 14x14, 16x16 and 8x32 throughout, and 3 means no supported
 * symbol.
 */
#include "decoder/Ecc200Geometry.h"
#include "decoder/SoftDecodeHypothesis.h"
#include "decoder/TestSymbols.h"

#include <gtest/gtest.h>

#include <set>

TEST(Ecc200Geometry, PlacementCoversEveryDataModuleOnce)
{
    // Codewords per symbol, data and error correction together: a 14x14 has 12x12 inner modules,
    // and 144 / 8 = 18.
    const int expectedEntries[] = {18, 24, 21};
    for (int type = 0; type < 3; ++type) {
        const SymbolGeometry g = symbolGeometry(type);
        const auto &table = placementTable(type);
        ASSERT_EQ(static_cast<int>(table.size()), expectedEntries[type]);
        std::set<std::pair<int, int>> seen;
        for (const auto &placement : table)
            for (const auto &rc : placement)
                EXPECT_TRUE(seen.insert(rc).second) << "type " << type;
        int dataModules = 0;
        for (int r = 0; r < g.symbolRows; ++r)
            for (int c = 0; c < g.symbolCols; ++c)
                if (!isRegionBorder(g, r, c))
                    ++dataModules;
        // The 16x16 symbol has 14x14 = 196 inner modules but its 24 codewords use only 192, so
        // four modules carry no codeword bit.
        const int fixed = type == 1 ? 4 : 0;
        EXPECT_EQ(static_cast<int>(seen.size()), dataModules - fixed);
        for (const auto &[r, c] : seen)
            EXPECT_FALSE(isRegionBorder(g, r, c));
    }
    EXPECT_TRUE(placementTable(3).empty());
    EXPECT_EQ(symbolTypeFor(32, 8).symbolType, 3);
    EXPECT_EQ(symbolTypeFor(8, 32).symbolType, 2);
}

TEST(Ecc200Geometry, MatchesLibdmtxSymbols)
{
    struct Case
    {
        QByteArray text;
        int type;
        bool fnc1;
    };
    // FNC1 takes a codeword of its own. Sixteen digits already fill the eight data codewords of a
    // 14x14, so the FNC1 cases use the larger types.
    const Case cases[] = {
        {"6431234567890123", 0, false}, {"6431234567890123", 1, false},
        {"0000000000000000", 1, true},  {"9999999999999999", 2, false},
        {"6430000011112222", 2, true},  {"12345678", 0, false},
    };
    for (const Case &c : cases) {
        const testsym::Encoded sym = testsym::encodeDmtx(c.text, c.type, c.fnc1);
        const SymbolGeometry g = symbolGeometry(c.type);
        ASSERT_EQ(sym.grid.rows, g.symbolRows);
        ASSERT_EQ(sym.grid.cols, g.symbolCols);
        EXPECT_EQ(extractCodewords(sym.grid), sym.codewords) << c.text.constData();

        // Rebuilding from the codewords reproduces libdmtx's symbol module for module.
        ModuleGrid rebuilt{g.symbolRows, g.symbolCols, QByteArray(sym.grid.cells.size(), 0)};
        placeCodewords(rebuilt, c.type, sym.codewords);
        applySymbolPatterns(rebuilt, c.type);
        EXPECT_EQ(rebuilt, sym.grid) << c.text.constData();
    }
}

TEST(Ecc200Geometry, RejectsUnsupportedGrids)
{
    EXPECT_TRUE(extractCodewords(ModuleGrid{32, 8, QByteArray(256, 0)}).empty());
    EXPECT_TRUE(extractCodewords(ModuleGrid{15, 15, QByteArray(225, 0)}).empty());
    ModuleGrid withTwo{14, 14, QByteArray(196, 0)};
    withTwo.cells[100] = 2;
    EXPECT_TRUE(extractCodewords(withTwo).empty());

    ModuleGrid square16{16, 16, QByteArray(256, 0)};
    const ModuleGrid before = square16;
    // Type 0 needs 14x14, so on a 16x16 grid the call must leave every cell as it was.
    applySymbolPatterns(square16, 0);
    EXPECT_EQ(square16, before);
}

namespace {
Codewords libdmtxCodewords(const char *uin, int type, bool fnc1)
{
    return testsym::encodeDmtx(uin, type, fnc1).codewords;
}
} // namespace

TEST(SoftDecodeHypothesis, AcceptsCleanSymbolsUnderTheirHypothesisOnly)
{
    GridDecodeResult r;
    const SymbolGeometry g16 = symbolGeometry(1);
    const Codewords plain = libdmtxCodewords("6431234567890123", 1, false);
    ASSERT_TRUE(decodeAttempt(plain, g16, false, 0, {}, r, 0));
    EXPECT_EQ(r.text, QStringLiteral("6431234567890123"));
    EXPECT_EQ(r.correctedErrors, 0);
    EXPECT_EQ(r.erasures, 0);
    EXPECT_FALSE(r.fnc1Prefix);
    EXPECT_EQ(r.symbolType, 1);
    EXPECT_EQ(r.correctedGrid, testsym::encodeDmtx("6431234567890123", 1).grid);

    const ModuleGrid variant1 = testsym::encodeOwn("6431234567890123", 1, 1);
    const Codewords v1 = extractCodewords(variant1);
    GridDecodeResult r1;
    // These codewords contain no errors; the refusal comes from the padding, which is not what
    // variant 0 expects. The result stays not ok and can be passed on to the next attempt.
    EXPECT_FALSE(decodeAttempt(v1, g16, false, 0, {}, r1, 0));
    EXPECT_FALSE(r1.ok);
    ASSERT_TRUE(decodeAttempt(v1, g16, false, 1, {}, r1, 0));
    EXPECT_EQ(r1.correctedErrors, 0);
    EXPECT_EQ(r1.correctedGrid, variant1);
    // Our variant-0 encoder agrees with libdmtx.
    EXPECT_EQ(testsym::encodeOwn("6431234567890123", 1, 0),
              testsym::encodeDmtx("6431234567890123", 1).grid);

    const Codewords withFnc1 = libdmtxCodewords("6431234567890123", 1, true);
    GridDecodeResult rf;
    ASSERT_TRUE(decodeAttempt(withFnc1, g16, true, 0, {}, rf, 0));
    EXPECT_TRUE(rf.fnc1Prefix);
    EXPECT_EQ(rf.text, QStringLiteral("6431234567890123"));

    GridDecodeResult r14;
    const Codewords c14 = libdmtxCodewords("6431234567890123", 0, false);
    // A 14x14 has no room for FNC1 in front of eight digit pairs, so this hypothesis fails even on
    // an undamaged symbol.
    EXPECT_FALSE(decodeAttempt(c14, symbolGeometry(0), true, 0, {}, r14, 0));
    EXPECT_TRUE(decodeAttempt(c14, symbolGeometry(0), false, 0, {}, r14, 0));
}

TEST(SoftDecodeHypothesis, PlausibilityLimits)
{
    const SymbolGeometry g16 = symbolGeometry(1);
    Codewords clean = libdmtxCodewords("6431234567890123", 1, false);

    // Five payload codewords outside the digit pairs: erased automatically, limit 7.
    Codewords five = clean;
    // A digit pair is stored as 130 plus its value, so pairs run from 130 to 229 and 10 cannot be
    // one.
    for (int p = 0; p < 5; ++p)
        five[p] = 10;
    GridDecodeResult r;
    ASSERT_TRUE(decodeAttempt(five, g16, false, 0, {}, r, 0));
    EXPECT_EQ(r.text, QStringLiteral("6431234567890123"));
    EXPECT_EQ(r.erasures, 5);
    // ... unless two received error-correction codewords look blank.
    Codewords blank = five;
    // Indices 12 to 23 are the error correction of a 16x16. Five erasures and two errors cost 5 +
    // 2 * 2 = 9 of its 12 parity codewords, so the arithmetic would still work out; the refusal is
    // a plausibility rule.
    blank[14] = 0;
    blank[20] = 255;
    EXPECT_FALSE(decodeAttempt(blank, g16, false, 0, {}, r, 0));

    // Given erasures on a 14x14: five payload erasures exceed the limit of 4.
    const SymbolGeometry g14 = symbolGeometry(0);
    Codewords c14 = libdmtxCodewords("6431234567890123", 0, false);
    for (int p = 0; p < 5; ++p)
        c14[p] = 5;
    GridDecodeResult r14;
    // One given and five payload erasures make six, which ten parity codewords could still fill;
    // the payload limit decides.
    EXPECT_FALSE(decodeAttempt(c14, g14, false, 0, {17}, r14, 0));
    // On an 8x32 with given erasures they are allowed (limit 5).
    const SymbolGeometry g832 = symbolGeometry(2);
    Codewords c832 = libdmtxCodewords("6431234567890123", 2, false);
    for (int p = 0; p < 5; ++p)
        c832[p] = 5;
    GridDecodeResult r832;
    EXPECT_TRUE(decodeAttempt(c832, g832, false, 0, {20}, r832, 0));

    // A correction that would make a payload codeword 231 is refused: build a valid codeword
    // whose payload holds 231 and check it is never accepted.
    Codewords data(clean.begin(), clean.begin() + 12);
    // The parity is computed after this change, so Reed-Solomon finds nothing wrong and the value
    // itself has to cause the refusal.
    data[3] = 231;
    Codewords bad = data;
    const Codewords parity = testsym::rsParity(data, 12);
    bad.insert(bad.end(), parity.begin(), parity.end());
    EXPECT_FALSE(decodeAttempt(bad, g16, false, 0, {}, r, 0));
    EXPECT_FALSE(decodeAttempt(bad, g16, false, 0, {5}, r, 0));
}
