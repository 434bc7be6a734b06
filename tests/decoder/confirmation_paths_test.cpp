// No path to a confirmation lets a wrong UIN through: module fusion, the positional vote and the
// repeat of a weak neural reading, each fed as a fast machine would feed them.

#include "decoder/BarcodeDecoder.h"

#include "DecoderLooks.h"
#include "DecoderTestKit.h"
#include "common/UinSymbol.h"
#include "decoder/BrushedMetalFrames.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/ZxingReader.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("6613385563456002");
// One digit pair away from Uin.
const QString Neighbour = QStringLiteral("6609385563456002");

constexpr qint64 FrameIntervalMs = 400;

// The symbol of `from` with `toward`'s codewords in all but `kept` of the places where the two
// differ: Reed-Solomon corrects it to `toward` with `kept` errors.
ModuleGrid codewordsBetween(const QString &from, const QString &toward, int rows, int cols,
                            int kept)
{
    ModuleGrid grid = encodeSymbol(from, rows, cols);
    const Codewords a = extractCodewords(grid);
    const Codewords b = extractCodewords(encodeSymbol(toward, rows, cols));
    Codewords received = b;
    for (size_t i = 0; i < a.size() && kept > 0; ++i) {
        if (a[i] != b[i]) {
            received[i] = a[i];
            --kept;
        }
    }
    placeCodewords(grid, symbolTypeFor(rows, cols).symbolType, received);
    return grid;
}

// Half the bits of the given codewords inverted.
ModuleGrid withBadCodewords(ModuleGrid grid, const std::vector<int> &positions)
{
    Codewords codewords = extractCodewords(grid);
    for (const int p : positions)
        codewords[size_t(p)] ^= 0x0F;
    placeCodewords(grid, symbolTypeFor(grid.rows, grid.cols).symbolType, codewords);
    return grid;
}

} // namespace

// A reader that shows the grid it corrected to, not the one it sampled: held back for its
// correction, it must not come back through fusion once three frames repeat it.
TEST(ConfirmationPaths, HeldBackReadingsWithACorrectedGridNeverConfirmThroughFusion)
{
    struct Case
    {
        int rows, cols;
        CorrectionUse correction;
    };
    const Case sizes[] = {{8, 32, {5, 0, 11}}, {14, 14, {5, 0, 10}}, {16, 16, {6, 0, 12}}};
    for (const Case &c : sizes) {
        for (const bool partial : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " partial " << partial);
            ASSERT_FALSE(withinCorrectionMargin(c.correction));
            const ModuleGrid corrected = encodeSymbol(Neighbour, c.rows, c.cols);
            ASSERT_FALSE(corrected.isEmpty());
            ScriptedLook look;
            look.script.script(PreprocessStrategy::DotPeen, [&](const QImage &) {
                dmx::DecodeOutcome outcome = uinOutcome(Neighbour, partial);
                outcome.grid = observed(corrected);
                outcome.correction = c.correction;
                return outcome;
            });
            look.feed(6);
            EXPECT_EQ(look.texts(), QStringList{});
        }
    }
}

// Damage that no single frame's correction can carry, in other codewords in each frame: fused,
// the sampled modules read the mark with little correction.
TEST(ConfirmationPaths, DamagedMarkWithinTheMarginStillConfirmsThroughFusion)
{
    const ModuleGrid truth = encodeSymbol(Uin, 16, 16);
    const std::vector<std::vector<int>> damage = {
        {0, 3, 7, 11, 15, 19}, {1, 4, 8, 12, 16, 20}, {2, 5, 9, 13, 17, 21}};
    ScriptedLook look;
    look.script.script(PreprocessStrategy::DotPeen, [&](const QImage &image) {
        const ModuleGrid sampled =
            withBadCodewords(truth, damage[size_t(frameNumber(image)) % damage.size()]);
        dmx::DecodeOutcome outcome = uinOutcome(Uin);
        outcome.grid = observed(sampled);
        outcome.correction = measureCorrection(sampled, Uin); // 6 of 12: held back
        return outcome;
    });
    look.feed(3);
    ASSERT_EQ(look.texts(), QStringList{Uin});
    const LastDecodeInfo info = look.decoder->lastDecodeInfo();
    EXPECT_EQ(info.path, "module_fusion");
    EXPECT_EQ(info.correction, (CorrectionUse{0, 0, 12}));
}

// A small mark that plain Reed-Solomon corrects to its neighbour, on brushed metal, fed as six
// priority frames a look with the clock moving as on a fast machine: never confirmed. One look per
// module size, each a test of its own: under the sanitizer a look takes half a minute.
class SmallMiscorrectingMark : public ::testing::TestWithParam<double>
{};

TEST_P(SmallMiscorrectingMark, IsNeverConfirmed)
{
    const ModuleGrid mark = codewordsBetween(Uin, Neighbour, 16, 16, 6);
    BarcodeDecoder decoder(2);
    decoder.setAutoEyepieceRoi(false);
    std::atomic<qint64> nowMs{10000};
    decoder.setClock([&nowMs] { return nowMs.load(); });
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    brushed::Mark place;
    place.module = GetParam();
    place.angle = 14;
    place.dark = 112;
    for (unsigned frame = 0; frame < 6; ++frame) {
        decoder.processPriorityFrame(brushed::frame(&mark, place, 7 + frame));
        decoder.waitForIdle();
        deliverReports(decoder);
        nowMs += FrameIntervalMs;
    }
    for (const QList<QVariant> &signal : found)
        EXPECT_NE(signal.at(0).toString(), Neighbour);
    decoder.stop();
}

INSTANTIATE_TEST_SUITE_P(ConfirmationPaths, SmallMiscorrectingMark,
                         ::testing::Values(3.5, 3.8, 4.0, 4.2));

// A clean symbol of a size whose correction cannot be measured: what cannot be measured is never
// confirmed, through any path.
TEST(ConfirmationPaths, CleanSymbolOfAnUnmeasuredSizeStaysHeldBack)
{
    const ModuleGrid grid = encodeSymbol(Uin, 18, 18);
    ASSERT_FALSE(grid.isEmpty());
    const QImage frame = frameWith(renderGrid(grid, 8), QSize(640, 480));
    const dmx::DecodeOutcome zxing = decodeWithZxing(frame);
    ASSERT_EQ(zxing.text, Uin);
    EXPECT_FALSE(zxing.correction);

    BarcodeDecoder decoder(2);
    std::atomic<qint64> nowMs{10000};
    decoder.setClock([&nowMs] { return nowMs.load(); });
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    for (int k = 0; k < 6; ++k) {
        decoder.processPriorityFrame(frame);
        decoder.waitForIdle();
        deliverReports(decoder);
        nowMs += FrameIntervalMs;
    }
    EXPECT_EQ(found.count(), 0);
    decoder.stop();
}

namespace {

// A reading of the vote table: its text, the correction its reader spent and the grid it
// sampled, if any.
struct VoteReading
{
    QString text;
    CorrectionUse correction{0, 0, 12};
    std::optional<ModuleGrid> sampled{};
};

// `text` with the digit pair at `pair` (0..7) replaced by `digits`.
QString withPair(QString text, int pair, const char *digits)
{
    text.replace(2 * pair, 2, QLatin1String(digits));
    return text;
}

// `inside` in the quarter `quarter` (four digits), `outside` elsewhere.
QString quarterOf(const QString &inside, const QString &outside, int quarter)
{
    QString text = outside;
    text.replace(4 * quarter, 4, inside.mid(4 * quarter, 4));
    return text;
}

} // namespace

// Partial readings, one per frame from the fast stage. Taken digit by digit, a vote may assemble
// a text no reading gave: it stands only when a sampled grid measures it within the margin.
TEST(ConfirmationPaths, PositionalVoteConfirmsOnlyWhatAReadingOrASampledGridSupports)
{
    const QString far = QStringLiteral("5502274452345991");
    const ModuleGrid truth = encodeSymbol(Uin, 16, 16);
    const auto garbled = [](int pair) { return withPair(withPair(Uin, 1, "09"), pair, "77"); };
    struct Case
    {
        const char *name;
        std::vector<VoteReading> readings;
        QString confirmed; // empty: nothing
        CorrectionUse correction{};
    };
    const Case cases[] = {
        {"each right in another quarter, wrong alike elsewhere",
         {{quarterOf(Uin, far, 0), {2, 0, 12}},
          {quarterOf(Uin, far, 1), {2, 0, 12}},
          {quarterOf(Uin, far, 2), {2, 0, 12}},
          {quarterOf(Uin, far, 3), {2, 0, 12}}},
         {}},
        {"clean readings sharing a wrong pair, each garbling another",
         {{garbled(3)}, {garbled(4)}, {garbled(5)}, {garbled(6)}},
         {}},
        {"one true reading outvoted by three sharing a wrong pair",
         {{Uin}, {garbled(4)}, {garbled(5)}, {garbled(6)}},
         {}},
        // Two grids only, so that fusion does not read them first.
        {"sampled grids contradict the voted text",
         {{garbled(3), {0, 0, 12}, encodeSymbol(garbled(3), 16, 16)},
          {garbled(4), {0, 0, 12}, encodeSymbol(garbled(4), 16, 16)},
          {garbled(5)},
          {garbled(6)}},
         {}},
        {"three agreeing readings",
         {{Uin, {2, 0, 12}}, {Uin, {1, 0, 12}}, {Uin, {2, 0, 12}}},
         Uin,
         {1, 0, 12}},
        {"three of four agreeing",
         {{Uin, {2, 0, 12}},
          {withPair(Uin, 7, "77"), {0, 0, 12}},
          {Uin, {2, 0, 12}},
          {Uin, {3, 0, 12}}},
         Uin,
         {2, 0, 12}},
        // The frame it is confirmed on sampled one of the grids.
        {"no reading whole, a sampled grid measures it",
         {{withPair(Uin, 2, "77"), {0, 0, 12}, withBadCodewords(truth, {21, 22})},
          {withPair(Uin, 6, "77"), {0, 0, 12}},
          {withPair(Uin, 0, "77"), {0, 0, 12}},
          {withPair(Uin, 4, "77"), {0, 0, 12}, withBadCodewords(truth, {20})}},
         Uin,
         {1, 0, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLook look;
        look.script.script(PreprocessStrategy::Raw, [&c](const QImage &image) {
            const size_t k = size_t(frameNumber(image));
            if (k >= c.readings.size())
                return dmx::DecodeOutcome{};
            const VoteReading &reading = c.readings[k];
            dmx::DecodeOutcome outcome = uinOutcome(reading.text, true);
            outcome.correction = reading.correction;
            if (reading.sampled)
                outcome.grid = observed(*reading.sampled);
            return outcome;
        });
        look.feed(int(c.readings.size()), false);
        if (c.confirmed.isEmpty()) {
            EXPECT_EQ(look.texts(), QStringList{});
            continue;
        }
        ASSERT_EQ(look.texts(), QStringList{c.confirmed});
        const LastDecodeInfo info = look.decoder->lastDecodeInfo();
        EXPECT_EQ(info.path, "positional_vote");
        EXPECT_EQ(info.correction, c.correction);
    }
}

// A neural reading beyond the margin leaves no sighting: a later reading within it is only the
// first of two, however close.
TEST(ConfirmationPaths, NeuralReadingBeyondTheMarginIsNoRepeatForALaterOne)
{
    struct Case
    {
        const char *name;
        std::vector<ModuleGrid> frames;
        QString confirmed;
    };
    const Case cases[] = {
        {"beyond, then weak",
         {codewordsBetween(Uin, Neighbour, 16, 16, 6), codewordsBetween(Uin, Neighbour, 16, 16, 4)},
         {}},
        {"weak, weak",
         {codewordsBetween(Neighbour, Uin, 16, 16, 4), codewordsBetween(Neighbour, Uin, 16, 16, 4)},
         Uin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NeuralLook look;
        for (const ModuleGrid &grid : c.frames)
            look.show(grid);
        EXPECT_EQ(foundTexts(look.found),
                  c.confirmed.isEmpty() ? QStringList{} : QStringList{c.confirmed});
        if (!c.confirmed.isEmpty()) {
            EXPECT_EQ(look.decoder.lastDecodeInfo().path, "neural_fallback");
        }
    }
}
