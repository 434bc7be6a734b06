#include "decoder/Ecc200Geometry.h"
#include "decoder/SoftDecodeHypothesis.h"
#include "decoder/TestSymbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

TEST(Ecc200Geometry, PlacementCoversEveryDataModuleOnce)
{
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
    EXPECT_FALSE(decodeAttempt(c14, symbolGeometry(0), true, 0, {}, r14, 0));
    EXPECT_TRUE(decodeAttempt(c14, symbolGeometry(0), false, 0, {}, r14, 0));
}

TEST(SoftDecodeHypothesis, PlausibilityLimits)
{
    const SymbolGeometry g16 = symbolGeometry(1);
    Codewords clean = libdmtxCodewords("6431234567890123", 1, false);

    // Five payload codewords outside the digit pairs: erased automatically, limit 7.
    Codewords five = clean;
    for (int p = 0; p < 5; ++p)
        five[p] = 10;
    GridDecodeResult r;
    ASSERT_TRUE(decodeAttempt(five, g16, false, 0, {}, r, 0));
    EXPECT_EQ(r.text, QStringLiteral("6431234567890123"));
    EXPECT_EQ(r.erasures, 5);
    // ... unless two received error-correction codewords look blank.
    Codewords blank = five;
    blank[14] = 0;
    blank[20] = 255;
    EXPECT_FALSE(decodeAttempt(blank, g16, false, 0, {}, r, 0));

    // Given erasures on a 14x14: five payload erasures exceed the limit of 4.
    const SymbolGeometry g14 = symbolGeometry(0);
    Codewords c14 = libdmtxCodewords("6431234567890123", 0, false);
    for (int p = 0; p < 5; ++p)
        c14[p] = 5;
    GridDecodeResult r14;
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
    data[3] = 231;
    Codewords bad = data;
    const Codewords parity = testsym::rsParity(data, 12);
    bad.insert(bad.end(), parity.begin(), parity.end());
    EXPECT_FALSE(decodeAttempt(bad, g16, false, 0, {}, r, 0));
    EXPECT_FALSE(decodeAttempt(bad, g16, false, 0, {5}, r, 0));
}

// Where the acceptance rules draw the line between a correction and an invention.
TEST(SoftDecodeHypothesis, AcceptanceRuleBoundaries)
{
    struct Case
    {
        const char *what;
        int type;
        std::vector<int> errors;    // received codewords changed (kept off 0 and 255)
        std::vector<int> nonDigits; // payload codewords made unreadable (erased automatically)
        std::vector<int> given;     // erasures handed in
        int flips;
        bool accepted;
    };
    const Case cases[] = {
        {"5 errors, plain pass", 0, {8, 10, 12, 14, 16}, {}, {}, 0, true},
        {"5 errors after one flip", 0, {8, 10, 12, 14, 16}, {}, {}, 1, true},
        {"5 errors after two flips", 0, {8, 10, 12, 14, 16}, {}, {}, 2, false},
        {"load e-4 after two flips", 0, {8, 10, 12}, {}, {}, 2, true},
        {"load e-2 after two flips", 0, {8, 10, 12, 14}, {}, {}, 2, false},
        {"5 given erasures and 2 errors",
         0,
         {8, 9, 10, 11, 12, 14, 16},
         {},
         {8, 9, 10, 11, 12},
         0,
         true},
        {"6 given erasures and 2 errors",
         0,
         {8, 9, 10, 11, 12, 13, 14, 16},
         {},
         {8, 9, 10, 11, 12, 13},
         0,
         false},
        {"16x16 tail replaced, 2 errors", 1, {10, 13, 15}, {}, {}, 0, true},
        {"16x16 tail replaced, 5 errors", 1, {10, 13, 15, 17, 19, 21}, {}, {}, 0, false},
        {"8x32 tail replaced, 5 errors", 2, {9, 11, 13, 15, 17, 19}, {}, {}, 0, true},
        {"8x32 tail replaced, 5 errors, guided", 2, {9, 11, 13, 15, 17, 19}, {}, {20}, 0, false},
        {"6 payload erasures, 2 errors", 1, {13, 15}, {0, 1, 2, 3, 4, 5}, {}, 0, true},
        {"6 payload erasures, 3 errors", 1, {13, 15, 17}, {0, 1, 2, 3, 4, 5}, {}, 0, false},
        {"8x32 7 payload erasures, 2 errors", 2, {12, 14}, {0, 1, 2, 3, 4, 5, 6}, {}, 0, true},
    };
    const QString uin = QStringLiteral("6431234567890123");
    for (const Case &c : cases) {
        const SymbolGeometry g = symbolGeometry(c.type);
        Codewords cw = libdmtxCodewords("6431234567890123", c.type, false);
        for (const int p : c.errors) {
            cw[p] ^= 0x11;
            ASSERT_NE(cw[p], 0);
            ASSERT_NE(cw[p], 255);
        }
        for (const int p : c.nonDigits)
            cw[p] = 5;
        int blank = 0;
        for (int p = g.dataCodewords; p < g.totalCodewords; ++p)
            blank += (cw[p] == 0 || cw[p] == 255) ? 1 : 0;
        ASSERT_LT(blank, 2) << c.what;

        GridDecodeResult r;
        EXPECT_EQ(decodeAttempt(cw, g, false, 0, c.given, r, c.flips), c.accepted) << c.what;
        EXPECT_EQ(r.ok, c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(r.text, uin) << c.what;
            const int erased = static_cast<int>(c.given.size() + c.nonDigits.size());
            EXPECT_EQ(r.erasures, erased) << c.what;
            int outsideErasures = 0;
            for (const int p : c.errors)
                outsideErasures +=
                    std::find(c.given.begin(), c.given.end(), p) == c.given.end() ? 1 : 0;
            EXPECT_EQ(r.correctedErrors, outsideErasures) << c.what;
        }
    }
}
