// Every reader is judged by one measure of the correction its reading needs: a codeword whose
// value is merely impossible costs as much as any other error, whoever erased it to find the
// text, and the correction reported is the one the grid handed on needs.

#include "decoder/CorrectionMargin.h"

#include "DecoderLooks.h"
#include "DecoderTestKit.h"
#include "common/UinSymbol.h"
#include "decoder/BarcodeDecoder.h"
#include "decoder/BrushedMetalFrames.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/SmallSymbolReader.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("4607129383516250");

struct Size
{
    int rows, cols;
};
constexpr Size kSizes[] = {{14, 14}, {16, 16}, {8, 32}};

int capacityOf(const ModuleGrid &grid)
{
    return symbolTypeFor(grid.rows, grid.cols).ecCodewords;
}

// The symbol of Uin with `impossible` payload codewords replaced by values that are no digit
// pair and `errors` further error-correction codewords spoilt: `impossible + errors` codewords
// from the symbol in all.
ModuleGrid spoilt(const Size &size, int impossible, int errors)
{
    ModuleGrid grid = encodeSymbol(Uin, size.rows, size.cols);
    const SymbolGeometry geometry = symbolTypeFor(size.rows, size.cols);
    Codewords codewords = extractCodewords(grid);
    for (int k = 0; k < impossible; ++k)
        codewords[size_t(1 + 3 * k)] = std::uint8_t(20 + k); // payload codewords 1, 4, 7
    for (int k = 0; k < errors; ++k)
        codewords[size_t(geometry.dataCodewords + 2 * k)] ^= 0x5A;
    placeCodewords(grid, geometry.symbolType, codewords);
    return grid;
}

// Brushed metal a small-symbol reader reads whole when the mark is undamaged.
brushed::Mark smallMark()
{
    brushed::Mark mark;
    mark.module = 4.2;
    mark.angle = 0;
    mark.streaks = 3;
    mark.dark = 112;
    return mark;
}

} // namespace

// One grid and one text, given to the soft decoder and to the measure the library, dot-peen and
// fusion readings are judged by: the same correction and so the same verdict. The margin leaves
// a codeword's worth of errors unspent: margin+1 codewords are beyond it however many of them
// are impossible values that the decoder erased to find the text.
TEST(OneMeasure, SoftDecoderAndMeasureGiveOneVerdictOnOneGrid)
{
    for (const Size &size : kSizes) {
        const int margin = marginErrorLimit(symbolTypeFor(size.rows, size.cols).ecCodewords);
        for (const int distance : {margin - 1, margin, margin + 1}) {
            for (const int impossible : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols << ", " << distance
                                                << " codewords from the symbol, " << impossible
                                                << " of them impossible");
                const ModuleGrid grid = spoilt(size, impossible, distance - impossible);
                const GridDecodeResult soft = decodeModuleGrid(grid, nullptr, true, true);
                ASSERT_TRUE(soft.ok);
                ASSERT_EQ(soft.text, Uin);
                const std::optional<CorrectionUse> measured = measureCorrection(grid, Uin);
                ASSERT_TRUE(measured.has_value());
                EXPECT_EQ(correctionOf(soft), measured);
                EXPECT_EQ(*measured, (CorrectionUse{distance, 0, capacityOf(grid)}));
                EXPECT_EQ(withinCorrectionMargin(soft), distance <= margin);
                EXPECT_EQ(withinCorrectionMargin(*measured), distance <= margin);
            }
        }
    }
}

// Only modules unreadable before any decoding (clipped by the camera) are erasures: the decoder
// that erases exactly their codewords reports them as such, and the measure given the same
// modules agrees.
TEST(OneMeasure, ClippedModulesAloneAreErasures)
{
    const ModuleGrid clean = encodeSymbol(Uin, 16, 16);
    ModuleGrid grid = spoilt({16, 16}, 0, 3);
    cv::Mat unknown(grid.rows, grid.cols, CV_8U, cv::Scalar(0));
    const SymbolGeometry geometry = symbolTypeFor(16, 16);
    // Two payload codewords clipped: one still holds its value, the other reads as bare metal.
    for (const int k : {2, 5})
        for (const auto &[r, c] : placementTable(geometry.symbolType)[size_t(k)]) {
            unknown.at<uchar>(r, c) = 1;
            if (k == 5)
                grid.cells[r * grid.cols + c] = 0;
        }
    const GridDecodeResult decode = decodeModuleGridWithUnknown(grid, unknown);
    ASSERT_TRUE(decode.ok);
    ASSERT_EQ(decode.text, Uin);
    const CorrectionUse expected{3, 2, 12};
    EXPECT_EQ(correctionOf(decode), expected);
    EXPECT_EQ(measureCorrection(grid, Uin, unknown), expected);
    EXPECT_TRUE(withinCorrectionMargin(expected));
    // Without knowing them clipped, the bare codeword is one more error.
    EXPECT_EQ(measureCorrection(grid, Uin), (CorrectionUse{4, 0, 12}));
    EXPECT_EQ(measureCorrection(clean, Uin, unknown), (CorrectionUse{0, 2, 12}));
}

// The clipped modules turn with the grid: however the grid comes (turned, mirrored, transposed),
// the same codewords are erasures.
TEST(OneMeasure, ClippedModulesTurnWithTheGrid)
{
    for (const Size &size : kSizes) {
        const SymbolGeometry geometry = symbolTypeFor(size.rows, size.cols);
        ModuleGrid grid = spoilt(size, 0, 2);
        cv::Mat unknown(grid.rows, grid.cols, CV_8U, cv::Scalar(0));
        for (const int k : {2, 5})
            for (const auto &[r, c] : placementTable(geometry.symbolType)[size_t(k)]) {
                unknown.at<uchar>(r, c) = 1;
                grid.cells[r * grid.cols + c] = 0;
            }
        const CorrectionUse expected{2, 2, geometry.ecCodewords};
        ASSERT_EQ(measureCorrection(grid, Uin, unknown), expected);
        const cv::Mat cells(grid.rows, grid.cols, CV_8U, grid.cells.data());
        for (int form = 1; form < 8; ++form) {
            SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols << " form " << form);
            // Bit 2 transposes, bit 0 flips the rows, bit 1 the columns.
            const auto turn = [form](const cv::Mat &in) {
                cv::Mat out = (form & 4) ? cv::Mat(in.t()) : in.clone();
                if (form & 1)
                    cv::flip(out, out, 0);
                if (form & 2)
                    cv::flip(out, out, 1);
                return out;
            };
            const cv::Mat turnedCells = turn(cells);
            const ModuleGrid turned{turnedCells.rows, turnedCells.cols,
                                    QByteArray(reinterpret_cast<const char *>(turnedCells.data),
                                               int(turnedCells.total()))};
            EXPECT_EQ(measureCorrection(turned, Uin, turn(unknown)), expected);
        }
    }
}

// A small mark margin+1 codewords from its symbol, two of them payload codewords that are no
// digit pair: the small-symbol reader reads it but never trusts it alone, and the correction it
// reports is the one the grid it hands on needs.
TEST(OneMeasure, SmallSymbolReaderDoesNotConfirmBeyondTheMarginAlone)
{
    for (const Size &size : kSizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const int margin = marginErrorLimit(symbolTypeFor(size.rows, size.cols).ecCodewords);
        const ModuleGrid damaged = spoilt(size, 2, margin + 1 - 2);
        const dmx::DecodeOutcome outcome =
            decodeSmallSymbols(brushed::frame(&damaged, smallMark(), 3));
        ASSERT_EQ(outcome.text, Uin);
        EXPECT_TRUE(outcome.partial);
        ASSERT_TRUE(outcome.correction.has_value());
        EXPECT_FALSE(withinCorrectionMargin(*outcome.correction));
        ASSERT_TRUE(outcome.grid.has_value());
        EXPECT_EQ(measureCorrection(outcome.grid->grid, Uin), outcome.correction);
    }
}

// A reading within the margin hands on the modules it sampled, damage and all: fusion then
// weighs what the frame showed, not what the correction made of it.
TEST(OneMeasure, SmallSymbolReaderHandsOnTheGridItSampled)
{
    for (const Size &size : kSizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const ModuleGrid damaged = spoilt(size, 0, 2);
        const dmx::DecodeOutcome outcome =
            decodeSmallSymbols(brushed::frame(&damaged, smallMark(), 3));
        ASSERT_EQ(outcome.text, Uin);
        ASSERT_TRUE(outcome.grid.has_value());
        ASSERT_TRUE(outcome.correction.has_value());
        EXPECT_EQ(*outcome.correction, (CorrectionUse{2, 0, capacityOf(damaged)}));
        EXPECT_EQ(measureCorrection(outcome.grid->grid, Uin), outcome.correction);
    }
}

// The neural detector's read of a small mark is fitted to the mark's own pattern: its result
// carries the grid the fit sampled, which needs the correction the result reports.
TEST(OneMeasure, NeuralFittedReadHandsOnTheGridItSampled)
{
    NeuralDataMatrixDetector detector{NeuralDetectorConfig{}};
    ASSERT_TRUE(detector.isReady());
    for (const Size &size : kSizes) {
        SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
        const ModuleGrid damaged = spoilt(size, 0, 2);
        // Modules of 3 px on a frame this large shrink below what the grid network reads on the
        // working image: the symbol is read by a grid fitted at full resolution.
        brushed::Mark mark = smallMark();
        mark.module = 3.0;
        const QImage frame = brushed::frame(&damaged, mark, 3, {1280, 720});
        const cv::Mat grey(frame.height(), frame.width(), CV_8UC1,
                           const_cast<uchar *>(frame.constBits()),
                           static_cast<size_t>(frame.bytesPerLine()));
        const NeuralDetectionResult result = detector.processFrame(grey, cv::Rect());
        ASSERT_TRUE(result.decoded);
        ASSERT_EQ(result.text, Uin);
        EXPECT_EQ(result.grid.confidence.at<float>(0, 0), 1.0f); // a fitted read's sampled grid
        const std::optional<CorrectionUse> reported = correctionOf(result.decode);
        ASSERT_TRUE(reported.has_value());
        EXPECT_GE(reported->errors, 2); // the spoilt codewords, and any the fit misread
        EXPECT_EQ(measureCorrection(result.grid.moduleGrid(), Uin), reported);
    }
}

// A reading held back beyond the margin may be a miscorrection: it still offers the modules it
// sampled to fusion, but shows no place or outline of the symbol, in the fast stage and in the
// rescue stage alike. A clean reading of the same place does show it.
TEST(OneMeasure, HeldBackReadingShowsNothingWhenOfferedToFusion)
{
    for (const PreprocessStrategy strategy :
         {PreprocessStrategy::Raw, PreprocessStrategy::DotPeen}) {
        for (const bool heldBack : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "strategy " << int(strategy) << " held back " << heldBack);
            const ModuleGrid sampled = heldBack ? spoilt({16, 16}, 2, 4) : spoilt({16, 16}, 0, 1);
            ScriptedLook look;
            look.script.script(strategy, [&](const QImage &) {
                dmx::DecodeOutcome outcome = uinOutcome(Uin);
                outcome.grid = observed(sampled);
                outcome.correction = measureCorrection(sampled, Uin);
                return outcome;
            });
            look.feed(heldBack ? 3 : 1);
            if (heldBack) {
                EXPECT_EQ(look.hints->count(), 0);
                EXPECT_EQ(look.found->count(), 0);
                EXPECT_GE(look.decoder->moduleObservations(), 1u);
            } else {
                EXPECT_GE(look.hints->count(), 1);
                EXPECT_EQ(look.found->count(), 1);
            }
        }
    }
}
