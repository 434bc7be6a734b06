// A reading confirms only when its error correction left a margin: how the correction is
// measured, the rule, and what damaged symbols it keeps from being confirmed.

#include "decoder/CorrectionMargin.h"

#include "DecoderTestKit.h"
#include "common/UinSymbol.h"
#include "decoder/BarcodeDecoder.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/ReedSolomon.h"
#include "decoder/ZxingReader.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("6613385563456002");
// One digit pair away from Uin.
const QString Neighbour = QStringLiteral("6609385563456002");

// The grid is taken by value, so the caller's symbol stays intact. Its size selects the module
// layout and must be one that symbolTypeFor knows.
ModuleGrid withCodewords(ModuleGrid grid, const Codewords &codewords)
{
    placeCodewords(grid, symbolTypeFor(grid.rows, grid.cols).symbolType, codewords);
    return grid;
}

// Every codeword position in `positions` spoilt (all its modules inverted).
ModuleGrid damaged(const ModuleGrid &grid, const std::vector<int> &positions)
{
    // Positions are zero-based and unchecked, so they must lie within the symbol's codewords. A
    // position listed twice is inverted twice and ends up undamaged.
    Codewords codewords = extractCodewords(grid);
    for (int p : positions)
        codewords[size_t(p)] ^= 0xFF;
    return withCodewords(grid, codewords);
}

// An 8x32 symbol of Uin damaged in 7 codewords so that it lies 5 codewords (the code's whole
// reach) from Neighbour's symbol: a Reed-Solomon decoder corrects it to the wrong UIN.
ModuleGrid miscorrecting8x32()
{
    const ModuleGrid truth = encodeSymbol(Uin, 8, 32);
    const Codewords a = extractCodewords(truth);
    const Codewords b = extractCodewords(encodeSymbol(Neighbour, 8, 32));
    // Starting from Neighbour's codewords and putting back five of Uin's makes the distance to
    // Neighbour exactly 5. The two symbols differ in 12 places, which leaves the other 7 wrong for
    // Uin.
    Codewords received = b;
    int keptFromTruth = 0;
    for (size_t i = 0; i < a.size() && keptFromTruth < 5; ++i) {
        if (a[i] != b[i]) {
            received[i] = a[i];
            ++keptFromTruth;
        }
    }
    return withCodewords(truth, received);
}

QImage frameOf(const ModuleGrid &grid)
{
    return frameWith(renderGrid(grid, 8), QSize(640, 480));
}

} // namespace

TEST(CorrectionMargin, CleanSymbolsNeedNoCorrectionInAnyOrientation)
{
    struct Case
    {
        int rows, cols, capacity;
    };
    for (const Case c : {Case{14, 14, 10}, Case{16, 16, 12}, Case{8, 32, 11}}) {
        const ModuleGrid grid = encodeSymbol(Uin, c.rows, c.cols);
        ASSERT_FALSE(grid.isEmpty());
        EXPECT_EQ(measureCorrection(grid, Uin), (CorrectionUse{0, 0, c.capacity})) << c.rows;
        // Upside down, as a reader may hand it over.
        ModuleGrid turned = grid;
        // Reversing all cells turns the symbol by 180 degrees and keeps its rows and columns, so
        // the same size still applies.
        std::reverse(turned.cells.begin(), turned.cells.end());
        EXPECT_EQ(measureCorrection(turned, Uin), (CorrectionUse{0, 0, c.capacity})) << c.rows;
        // Two valid symbols with different data differ in at least capacity + 1 codewords, so a
        // clean symbol measured against the wrong text shows at least 13 errors at 16x16.
        EXPECT_GE(measureCorrection(grid, Neighbour)->errors, 1 + c.capacity) << c.rows;
    }
    // No value means the correction could not be measured, here for an 18x18 symbol and for a text
    // of 14 digits instead of 16. That differs from a measured zero.
    EXPECT_FALSE(measureCorrection(encodeSymbol(Uin, 18, 18), Uin));
    EXPECT_FALSE(measureCorrection(encodeSymbol(Uin, 16, 16), QStringLiteral("66133855634560")));
}

TEST(CorrectionMargin, DamagedCodewordsAreCountedAgainstTheCapacity)
{
    const ModuleGrid grid = encodeSymbol(Uin, 16, 16);
    // An inverted codeword counts as one error, however many of its bits are wrong.
    EXPECT_EQ(measureCorrection(damaged(grid, {0, 5, 20}), Uin), (CorrectionUse{3, 0, 12}));
    // Seven errors exceed the six that 12 check codewords can correct. The count is still exact
    // because the text to compare with is given.
    EXPECT_EQ(measureCorrection(damaged(grid, {1, 2, 3, 4, 13, 14, 15}), Uin)->errors, 7);
}

TEST(CorrectionMargin, OneErrorOfCapacityIsLeftUnspent)
{
    struct Case
    {
        CorrectionUse use;
        bool within;
    };
    // The measured cases fit 2 x errors + erasures <= capacity - 2. For capacity 11 the bound is
    // 9: 4 errors and 1 erasure make 9 and pass, 5 errors make 10 and fail. Zero capacity and
    // negative errors are refused too.
    const Case cases[] = {
        {{4, 0, 10}, true}, {{5, 0, 10}, false}, // 14x14: 5 errors reachable, 4 trusted
        {{3, 2, 10}, true}, {{3, 3, 10}, false}, // erasures at half weight
        {{0, 8, 10}, true}, {{0, 9, 10}, false}, //
        {{5, 0, 12}, true}, {{6, 0, 12}, false}, // 16x16
        {{4, 1, 11}, true}, {{5, 0, 11}, false}, // 8x32
        {{0, 0, 0}, false}, {{-1, 0, 12}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(withinCorrectionMargin(c.use), c.within)
            << c.use.errors << "+" << c.use.erasures << "/" << c.use.capacity;
    // The same bound with no erasures, rounded down: (11 - 2) / 2 gives 4, as for capacity 10, and
    // 12 gives 5.
    EXPECT_EQ(marginErrorLimit(10), 4);
    EXPECT_EQ(marginErrorLimit(11), 4);
    EXPECT_EQ(marginErrorLimit(12), 5);
}

TEST(CorrectionMargin, MiscorrectingEightByThirtyTwoDecodesWrongAndIsMeasuredAtTheLimit)
{
    const ModuleGrid grid = miscorrecting8x32();
    Codewords codewords = extractCodewords(grid);
    // Corrects the codewords in place. Success only means that a valid symbol lay within reach,
    // not that it is the one that was marked, as the next comparison shows.
    ASSERT_TRUE(rsDecode(codewords.data(), int(codewords.size()), 11, nullptr, 0));
    EXPECT_EQ(codewords, extractCodewords(encodeSymbol(Neighbour, 8, 32)));
    EXPECT_EQ(measureCorrection(grid, Neighbour), (CorrectionUse{5, 0, 11}));
    // Five errors weigh 10 against a bound of 9, so the margin alone turns away a reading that
    // Reed-Solomon accepted.
    EXPECT_FALSE(withinCorrectionMargin(*measureCorrection(grid, Neighbour)));
    EXPECT_GE(measureCorrection(grid, Uin)->errors, 6);
}

TEST(CorrectionMargin, ReadersReportTheirCorrectionAndLibdmtxGivesNoMiscorrection)
{
    const ModuleGrid truth = encodeSymbol(Uin, 8, 32);
    // Three errors weigh 6 of the 9 allowed at capacity 11.
    const ModuleGrid light = damaged(truth, {2, 9, 17}); // within the margin

    const dmx::DecodeOutcome dmtxLight = decodeWithLibdmtx(frameOf(light));
    EXPECT_EQ(dmtxLight.text, Uin);
    EXPECT_EQ(dmtxLight.correction, (CorrectionUse{3, 0, 11}));
    EXPECT_TRUE(decodeWithLibdmtx(frameOf(miscorrecting8x32())).text.isEmpty());

    const dmx::DecodeOutcome zxingLight = decodeWithZxing(frameOf(light));
    EXPECT_EQ(zxingLight.text, Uin);
    EXPECT_EQ(zxingLight.correction, (CorrectionUse{3, 0, 11}));
    const dmx::DecodeOutcome zxingWrong = decodeWithZxing(frameOf(miscorrecting8x32()));
    // ZXing may fail on this symbol or return the wrong UIN, and both are accepted. If it does
    // return Neighbour, it must also report a correction beyond the margin, since that is what
    // keeps the reading from confirming.
    if (zxingWrong.text == Neighbour) {
        ASSERT_TRUE(zxingWrong.correction);
        EXPECT_FALSE(withinCorrectionMargin(*zxingWrong.correction));
    }
}

TEST(CorrectionMargin, TheDecoderNeverConfirmsTheMiscorrectedSymbolAndStillReadsALightScratch)
{
    BarcodeDecoder decoder(2);
    FrameClock clock(decoder);
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    const QImage wrong = frameOf(miscorrecting8x32());
    // The same wrong symbol is repeated so that agreement between frames cannot confirm it either.
    // Each frame is finished and its reports delivered before the clock moves on.
    for (int frame = 0; frame < 3; ++frame) {
        decoder.processPriorityFrame(wrong);
        decoder.waitForIdle();
        deliverReports(decoder);
        clock.nextFrame();
    }
    for (const QList<QVariant> &signal : found)
        EXPECT_NE(signal.at(0).toString(), Neighbour);

    // Both the decoder's session and the recorded signals are cleared, so the single report
    // expected below can come only from the scratched frame.
    decoder.resetSession(false);
    found.clear();
    decoder.processFrame(frameOf(damaged(encodeSymbol(Uin, 8, 32), {2, 9, 17})));
    decoder.waitForIdle();
    deliverReports(decoder);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(decoder.lastDecodeInfo().correction.errors, 3);
    decoder.stop();
}

// Scripted readings replace the real readers, so the text stays the same and only the correction
// and the partial flag decide whether a repeated reading confirms.
TEST(CorrectionMargin, ReadingsNearTheLimitNeitherConfirmNorVoteHoweverOftenRepeated)
{
    struct Case
    {
        const char *name;
        std::optional<CorrectionUse> correction;
        bool partial;
        bool confirms;
    };
    // The partial cases weigh erasures as well: 1 error and 2 erasures make 4 of the 10 allowed at
    // capacity 12, while 3 and 6 make 12. An unmeasured correction is treated like one beyond the
    // margin.
    const Case cases[] = {
        {"full, margin left", CorrectionUse{4, 0, 11}, false, true},
        {"full, at the limit", CorrectionUse{5, 0, 11}, false, false},
        {"full, not measured", std::nullopt, false, false},
        {"partial, margin left", CorrectionUse{1, 2, 12}, true, true},
        {"partial, at the limit", CorrectionUse{3, 6, 12}, true, false},
    };
    for (const Case &c : cases) {
        // Declared before the decoder that uses its function, so it is destroyed after it.
        ScriptedDecode script;
        script.script(PreprocessStrategy::Raw, [&c](const QImage &) {
            dmx::DecodeOutcome outcome = uinOutcome(Uin, c.partial);
            outcome.correction = c.correction;
            return outcome;
        });
        BarcodeDecoder decoder(2, nullptr, script.function());
        FrameClock clock(decoder);
        QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
        decoder.start();
        for (int frame = 0; frame < 4; ++frame) {
            decoder.processFrame(flatFrame(100 + frame));
            decoder.waitForIdle();
            deliverReports(decoder);
            clock.nextFrame();
        }
        // Four agreeing frames still give a single report, so a repeat of a confirmed UIN is not
        // signalled again.
        EXPECT_EQ(found.count(), c.confirms ? 1 : 0) << c.name;
        decoder.stop();
    }
}
