/*
 * Exercises the soft decoder from whole module grids to text, on symbols that are intact, damaged
 * in a controlled way or purely random. Plain error correction needs only the grid, while the two
 * flags of decodeModuleGrid allow an erasure pass and a pass that flips doubtful modules, both
 * driven by confidences per module. The tests fix how much damage may be repaired and that more
 * gives no result. The arithmetic is that of Reed-Solomon: n parity codewords cover e erasures and
 * t errors while e + 2t <= n, with n = 10, 12 and 11 for types 0, 1 and 2.
 */
#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/TestSymbols.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace {

const QString kUin = QStringLiteral("6431234567890123");

// Overwrites codeword k of the grid with `value` and gives its modules `confidence`.
void setCodeword(ModuleGrid &grid, QList<float> *confidences, int type, int k, int value,
                 float confidence)
{
    // Bit 0 of the placement is the most significant bit: 0x5A is 01011010, so the second, fourth,
    // fifth and seventh modules become 1.
    for (int bit = 0; bit < 8; ++bit) {
        const auto [r, c] = placementTable(type)[k][bit];
        grid.cells[r * grid.cols + c] = static_cast<char>((value >> (7 - bit)) & 1);
        if (confidences)
            (*confidences)[r * grid.cols + c] = confidence;
    }
}

} // namespace

TEST(GridSoftDecoder, DecodesLibdmtxSymbolsInEveryReadingDirection)
{
    struct Case
    {
        int type;
        bool fnc1;
        bool transformed; // anti-diagonal for squares, upside down for 8x32
    };
    const Case cases[] = {{0, false, false}, {0, false, true}, {1, false, false},
                          {1, false, true},  {1, true, false}, {1, true, true},
                          {2, false, false}, {2, false, true}, {2, true, true}};
    for (const Case &c : cases) {
        ModuleGrid grid = testsym::encodeDmtx(kUin.toLatin1(), c.type, c.fnc1).grid;
        // Kept before the turn, because the decoder hands back its corrected grid in the normal
        // orientation, whatever direction it read.
        const ModuleGrid original = grid;
        if (c.transformed)
            grid = c.type == 2 ? testsym::rotate180(grid) : testsym::antiDiagonal(grid);
        const GridDecodeResult r = decodeModuleGrid(grid, nullptr, true, true);
        ASSERT_TRUE(r.ok) << c.type << c.fnc1 << c.transformed;
        EXPECT_EQ(r.text, kUin);
        EXPECT_EQ(r.symbolType, c.type);
        EXPECT_EQ(r.fnc1Prefix, c.fnc1);
        EXPECT_EQ(r.correctedErrors, 0);
        EXPECT_EQ(r.erasures, 0);
        EXPECT_EQ(r.correctedGrid, original);
    }
    // A plain transpose of a square symbol is not one of the two readings.
    const ModuleGrid sym = testsym::encodeDmtx(kUin.toLatin1(), 1).grid;
    // A transpose mirrors along the main diagonal, whereas the accepted mirrored reading uses the
    // other diagonal.
    ModuleGrid transposed = sym;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            transposed.cells[r * 16 + c] = sym.cells[c * 16 + r];
    EXPECT_FALSE(decodeModuleGrid(transposed, nullptr, true, true).ok);

    // Second pad variant needs our own encoder.
    const GridDecodeResult v1 =
        decodeModuleGrid(testsym::encodeOwn(kUin, 1, 1), nullptr, false, false);
    // Both optional passes are off and no argument names the variant, so the decoder has to try
    // the padding variants by itself.
    EXPECT_TRUE(v1.ok);
    EXPECT_EQ(v1.text, kUin);
}

TEST(GridSoftDecoder, RejectsUnsupportedInput)
{
    const GridDecodeResult fresh;
    // A refused input must leave these fields at their defaults, with symbolType 3 for none, so
    // that no half-filled result gets out.
    const auto isInitial = [&fresh](const GridDecodeResult &r) {
        return !r.ok && r.text.isEmpty() && r.symbolType == 3 && r.correctedGrid.isEmpty() &&
               r.correctedErrors == 0 && r.erasures == 0 && !r.fnc1Prefix;
    };
    EXPECT_TRUE(isInitial(fresh));
    EXPECT_TRUE(
        isInitial(decodeModuleGrid(ModuleGrid{15, 15, QByteArray(225, 0)}, nullptr, true, true)));
    ModuleGrid withTwo = testsym::encodeDmtx(kUin.toLatin1(), 0).grid;
    withTwo.cells[20] = 2;
    EXPECT_TRUE(isInitial(decodeModuleGrid(withTwo, nullptr, true, true)));
    EXPECT_TRUE(
        isInitial(decodeModuleGrid(ModuleGrid{32, 8, QByteArray(256, 0)}, nullptr, true, true)));

    EXPECT_TRUE(isInitial(decodeNeuralGrid(cv::Mat(), nullptr, true, true)));
    EXPECT_TRUE(isInitial(decodeNeuralGrid(cv::Mat::zeros(12, 12, CV_8U), nullptr, true, true)));
    EXPECT_TRUE(isInitial(decodeNeuralGrid(cv::Mat::zeros(16, 16, CV_8UC3), nullptr, true, true)));
    EXPECT_TRUE(isInitial(decodeNeuralGrid(cv::Mat::zeros(16, 16, CV_16U), nullptr, true, true)));
}

TEST(GridSoftDecoder, NeuralAndMatrixEntryPoints)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin.toLatin1(), 1).grid;
    cv::Mat asFloat(16, 16, CV_32F);
    cv::Mat asInt(16, 16, CV_32S);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            // Puts both values right at the threshold: 0.5 counts as dark and 0.49 as light.
            // Integer cells count as dark for a value such as 7, not just for 1.
            asFloat.at<float>(r, c) = sym.cells[r * 16 + c] ? 0.5f : 0.49f;
            asInt.at<int>(r, c) = sym.cells[r * 16 + c] ? 7 : 0;
        }
    EXPECT_EQ(decodeNeuralGrid(asFloat, nullptr, false, false).text, kUin);
    EXPECT_EQ(decodeNeuralGrid(asInt, nullptr, false, false).text, kUin);

    // Confidence matrices in every accepted depth drive the erasure pass.
    ModuleGrid damaged = sym;
    cv::Mat conf8(16, 16, CV_8U, cv::Scalar(240));
    // Nine wrong codewords are beyond the six that 12 parity codewords can correct without
    // positions. With six of them erased, the other three count as errors: 6 + 2 * 3 = 12, which
    // is just enough and matches the six erasures expected below.
    for (const int k : {12, 13, 14, 15, 16, 17, 18, 19, 20}) {
        setCodeword(damaged, nullptr, 1, k, 0x5A, 0);
        for (const auto &[r, c] : placementTable(1)[k])
            conf8.at<uchar>(r, c) = 10;
    }
    EXPECT_FALSE(decodeModuleGridMat(damaged, nullptr, true, true).ok);
    cv::Mat conf32, conf64;
    // Scaled by 1 / 255, 10 becomes about 0.04 and 240 about 0.94, so the three matrices say the
    // same at different depths.
    conf8.convertTo(conf32, CV_32F, 1.0 / 255);
    conf8.convertTo(conf64, CV_64F, 1.0 / 255);
    for (const cv::Mat *m : {&conf8, &conf32, &conf64}) {
        const GridDecodeResult r = decodeModuleGridMat(damaged, m, true, false);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, kUin);
        EXPECT_EQ(r.erasures, 6);
    }
    // A matrix that does not match the grid cannot help: the damage repaired above stays unread.
    const cv::Mat wrongSize(14, 14, CV_32F, cv::Scalar(0.1));
    EXPECT_FALSE(decodeModuleGridMat(damaged, &wrongSize, true, true).ok);
}

// Doubtful codewords are corrected up to what the acceptance rules allow and refused beyond:
// 7 on 14x14, 9 on 16x16 and 8 on 8x32 (an errors-only decode corrects 5, 6 and 5).
TEST(GridSoftDecoder, ErasurePassCorrectsUpToItsBudget)
{
    struct Case
    {
        int type;
        // The most wrong but flagged codewords that must be repaired. One more must be refused
        // although its positions would still fit the parity, for instance eight of ten on a 14x14.
        int maxErasures;
    };
    std::mt19937 rng(7);
    for (const Case c : {Case{0, 7}, Case{1, 9}, Case{2, 8}}) {
        const SymbolGeometry g = symbolGeometry(c.type);
        for (int trial = 0; trial < 20; ++trial) {
            const QString uin = testsym::randomUin(rng);
            const ModuleGrid sym = testsym::encodeDmtx(uin.toLatin1(), c.type).grid;
            // Damage codewords outside the payload and tail, spread over the symbol.
            std::vector<int> pool;
            // A 14x14 has no padding here, so its payload may be hit too; the pools hold 18, 12
            // and 11 codewords.
            for (int k = 0; k < g.totalCodewords; ++k)
                if (k >= g.dataCodewords || (c.type == 0 && k < 8))
                    pool.push_back(k);
            std::shuffle(pool.begin(), pool.end(), rng);
            for (const int count : {c.maxErasures, c.maxErasures + 1}) {
                if (count > static_cast<int>(pool.size()))
                    continue;
                ModuleGrid damaged = sym;
                QList<float> conf(sym.cells.size(), 0.95f);
                for (int i = 0; i < count; ++i) {
                    const int k = pool[i];
                    const Codewords original = extractCodewords(sym);
                    int value = static_cast<int>(rng() % 256);
                    // The value must really be wrong, or fewer codewords than counted would be
                    // damaged. For payload, the formula further down adds 1 to 99 modulo 100 to
                    // the pair, which never gives the old one: 194 is pair 64, and a draw of 50
                    // gives (64 + 1 + 50) % 100 = 15, stored as 145.
                    if (value == original[k])
                        value ^= 0x81;
                    // Keep payload damage inside the digit pairs so it is not auto-erased.
                    if (k < 8)
                        value = 130 + (original[k] - 130 + 1 + static_cast<int>(rng() % 99)) % 100;
                    setCodeword(damaged, &conf, c.type, k, value, 0.05f);
                }
                const GridDecodeResult r = decodeModuleGrid(damaged, &conf, true, false);
                if (count <= c.maxErasures) {
                    EXPECT_TRUE(r.ok) << "type " << c.type << " erasures " << count;
                    EXPECT_EQ(r.text, uin);
                } else {
                    EXPECT_FALSE(r.ok) << "type " << c.type << " erasures " << count << " "
                                       << r.text.toStdString() << " " << uin.toStdString()
                                       << " E=" << r.erasures << " corr=" << r.correctedErrors;
                }
                // Without confidences the erasure and flip passes do nothing.
                if (count > 6) {
                    EXPECT_FALSE(decodeModuleGrid(damaged, nullptr, true, true).ok);
                }
            }
        }
    }
}

TEST(GridSoftDecoder, FlipPassInvertsOnlyLowConfidenceDataModules)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin.toLatin1(), 0).grid;
    const Codewords original = extractCodewords(sym);
    // Five confidently wrong codewords (errors-only capacity) plus one doubtful module.
    ModuleGrid damaged = sym;
    QList<float> conf(sym.cells.size(), 0.9f);
    // Marked 0.9, these raise no suspicion, and five errors use up all ten parity codewords. The
    // single module flipped in codeword 5 makes a sixth error.
    for (const int k : {9, 11, 13, 15, 17})
        setCodeword(damaged, &conf, 0, k, original[k] ^ 0x33, 0.9f);
    const auto [fr, fc] = placementTable(0)[5][3];
    const int flipIndex = fr * 14 + fc;
    damaged.cells[flipIndex] ^= 1;

    struct Case
    {
        float confidence;
        bool decodes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case c : {Case{0.3f, true}, Case{nan, true}, Case{0.55f, false}}) {
        // NaN counts as doubtful just like 0.3, whereas 0.55 is confident enough to be left alone.
        conf[flipIndex] = c.confidence;
        // Erasing the doubtful codeword does not help, as 1 + 2 * 5 = 11 is more than ten.
        // Flipping the module back removes that error altogether.
        EXPECT_FALSE(decodeModuleGrid(damaged, &conf, true, false).ok);
        const GridDecodeResult r = decodeModuleGrid(damaged, &conf, true, true);
        EXPECT_EQ(r.ok, c.decodes) << c.confidence;
        if (c.decodes) {
            EXPECT_EQ(r.text, kUin);
            EXPECT_EQ(r.correctedErrors, 6); // five codewords plus the flip
        }
    }
}

// Over many damaged and random grids the decoder returns the true UIN or nothing.
TEST(GridSoftDecoder, NeverReturnsAWrongUin)
{
    std::mt19937 rng(20261214);
    int recovered = 0;
    int damagedTrials = 0;
    int wrong = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int type = trial % 3;
        const QString uin = testsym::randomUin(rng);
        const bool fnc1 = type != 0 && rng() % 4 == 0;
        ModuleGrid grid = testsym::encodeDmtx(uin.toLatin1(), type, fnc1).grid;
        const int cells = static_cast<int>(grid.cells.size());
        QList<float> conf(cells);
        for (auto &v : conf)
            v = 0.6f + 0.4f * static_cast<float>(rng() % 1000) / 1000.0f;
        // Damage: random module flips, a fraction of them flagged as doubtful, some decoys.
        const int flips = static_cast<int>(rng() % 40);
        // There are 0 to 39 flips, and a cell drawn twice is flipped back. About two in three are
        // marked below 0.5; the rest keep the confidence they had.
        for (int i = 0; i < flips; ++i) {
            const int cell = static_cast<int>(rng() % cells);
            grid.cells[cell] ^= 1;
            if (rng() % 3 != 0)
                conf[cell] = static_cast<float>(rng() % 500) / 1000.0f;
        }
        // Low marks placed regardless of damage can make correct modules look doubtful, which
        // tempts the erasure and flip passes.
        for (int i = 0; i < 10; ++i)
            conf[static_cast<int>(rng() % cells)] = static_cast<float>(rng() % 500) / 1000.0f;
        if (trial % 5 == 0)
            grid = type == 2 ? testsym::rotate180(grid) : testsym::antiDiagonal(grid);
        // Odd trials pass the confidences and even ones pass none, so errors-only decoding is
        // covered too.
        const GridDecodeResult r =
            decodeModuleGrid(grid, (trial % 2) ? &conf : nullptr, true, true);
        ++damagedTrials;
        if (r.ok) {
            if (r.text == uin)
                ++recovered;
            else
                ++wrong;
        }
    }
    int randomAccepted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const SymbolGeometry g = symbolGeometry(trial % 3);
        ModuleGrid grid{g.symbolRows, g.symbolCols, QByteArray(g.symbolRows * g.symbolCols, 0)};
        for (auto &cell : grid.cells)
            cell = static_cast<char>(rng() & 1);
        // Odd trials get proper border patterns, so the border gives no reason to refuse them and
        // the random codewords have to.
        if (trial % 2)
            applySymbolPatterns(grid, g.symbolType);
        QList<float> conf(grid.cells.size());
        for (auto &v : conf)
            v = static_cast<float>(rng() % 1000) / 1000.0f;
        if (decodeModuleGrid(grid, &conf, true, true).ok)
            ++randomAccepted;
    }
    std::printf("soft decoder: recovered %d of %d damaged grids, %d wrong; %d of 3000 random "
                "grids accepted\n",
                recovered, damagedTrials, wrong, randomAccepted);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(randomAccepted, 0);
}

TEST(GridSoftDecoder, ErasesTheCodewordsOfUnknownModulesBeforeDecoding)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin.toLatin1(), 0).grid;
    const Codewords original = extractCodewords(sym);
    ModuleGrid damaged = sym;
    cv::Mat unknown(sym.rows, sym.cols, CV_8U, cv::Scalar(0));
    // Five clipped codewords, read as anything, and one wrong codeword the camera saw.
    for (const int k : {9, 10, 11, 12, 13}) {
        setCodeword(damaged, nullptr, 0, k, original[k] ^ 0x5a, 1.0f);
        for (const auto &[r, c] : placementTable(0)[k])
            unknown.at<uchar>(r, c) = 1;
    }
    // Six wrong codewords exceed the five that an errors-only decode corrects here. With five
    // erased the cost is 5 + 2 * 1 = 7 of ten, so the unmarked error can be found as well.
    setCodeword(damaged, nullptr, 0, 15, original[15] ^ 0x33, 1.0f);

    const GridDecodeResult r = decodeModuleGridWithUnknown(damaged, unknown);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, kUin);
    EXPECT_EQ(r.erasures, 5);
    EXPECT_EQ(r.correctedErrors, 1);

    // Nothing unknown, or a mask of another size: nothing to add to the plain reading.
    EXPECT_FALSE(
        decodeModuleGridWithUnknown(damaged, cv::Mat(sym.rows, sym.cols, CV_8U, cv::Scalar(0))).ok);
    EXPECT_FALSE(decodeModuleGridWithUnknown(damaged, cv::Mat(4, 4, CV_8U, cv::Scalar(1))).ok);
}
