#include "decoder/SmallSymbolReader.h"

#include "common/UinSymbol.h"
#include "decoder/BarcodeDecoder.h"
#include "decoder/BrushedMetalFrames.h"
#include "decoder/Ecc200Geometry.h"
#include "vision/SmallSymbolSearch.h"

#include <gtest/gtest.h>

namespace {

const QString kUin = QStringLiteral("4607129383516250");

cv::Mat asMat(const QImage &image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<uchar *>(image.constBits()),
                   static_cast<size_t>(image.bytesPerLine()));
}

cv::Point2d centreOf(const std::array<QPointF, 4> &corners)
{
    cv::Point2d sum;
    for (const QPointF &p : corners)
        sum += cv::Point2d(p.x(), p.y());
    return sum / 4.0;
}

// Small laser marks on brushed metal that the library readers do not read.
brushed::Mark smallMark(double module, double angle)
{
    brushed::Mark mark;
    mark.module = module;
    mark.angle = angle;
    mark.streaks = 9;
    mark.dark = 112;
    return mark;
}

// The grid with every bit of the given codewords inverted.
ModuleGrid withBadCodewords(ModuleGrid grid, std::initializer_list<int> codewords)
{
    const auto &table = placementTable(symbolTypeFor(grid.rows, grid.cols).symbolType);
    for (const int k : codewords)
        for (const auto &[r, c] : table[static_cast<size_t>(k)])
            grid.cells[r * grid.cols + c] = static_cast<char>(grid.cells[r * grid.cols + c] ^ 1);
    return grid;
}

} // namespace

TEST(SmallSymbolReader, ReadsSmallModulesOnBrushedMetal)
{
    struct Case
    {
        int rows, cols;
        double module, angle;
    };
    for (const Case c : {Case{16, 16, 3.5, 14}, Case{14, 14, 3.5, 33}, Case{8, 32, 3.5, -24},
                         Case{16, 16, 4.2, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.rows << "x" << c.cols << " module " << c.module << " angle " << c.angle);
        const ModuleGrid grid = testkit::encodeSymbol(kUin, c.rows, c.cols);
        const brushed::Mark mark = smallMark(c.module, c.angle);
        const dmx::DecodeOutcome outcome = decodeSmallSymbols(brushed::frame(&grid, mark, 7));
        EXPECT_EQ(outcome.text, kUin);
        EXPECT_FALSE(outcome.partial);
        ASSERT_TRUE(outcome.grid.has_value());
        EXPECT_LT(cv::norm(centreOf(outcome.grid->corners) - mark.centre), c.module);
    }
}

TEST(SmallSymbolReader, TheRescueStageReadsThemWithTheUnprocessedFrame)
{
    const ModuleGrid grid = testkit::encodeSymbol(kUin, 16, 16);
    const QImage image = brushed::frame(&grid, smallMark(3.5, 14), 7);
    EXPECT_EQ(BarcodeDecoder::defaultDecode(image, dmx::PreprocessStrategy::DotPeen).text, kUin);
}

// A read is trusted alone only while plain error correction has a codeword to spare (the bad
// codewords are correction codewords: errors in the known padding would not count).
TEST(SmallSymbolReader, ReadsNearTheCorrectionLimitWaitForOtherFrames)
{
    const ModuleGrid grid = testkit::encodeSymbol(kUin, 16, 16); // 12 correction codewords
    brushed::Mark mark = smallMark(4.2, 0);
    mark.streaks = 3;
    const struct
    {
        std::initializer_list<int> bad;
        bool partial;
    } cases[] = {{{}, false}, {{13, 15, 17, 19, 21}, false}, {{13, 15, 17, 19, 21, 23}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bad.size() << " bad codewords");
        const ModuleGrid damaged = withBadCodewords(grid, c.bad);
        const dmx::DecodeOutcome outcome = decodeSmallSymbols(brushed::frame(&damaged, mark, 3));
        EXPECT_EQ(outcome.text, kUin);
        EXPECT_EQ(outcome.partial, c.partial);
    }
}

TEST(SmallSymbolReader, BareMetalAndOtherMarksReadNothing)
{
    for (const unsigned seed : {1u, 2u, 3u})
        EXPECT_TRUE(
            decodeSmallSymbols(brushed::frame(nullptr, smallMark(3.5, 0), seed)).text.isEmpty());
    const ModuleGrid foreign = testkit::encodeSymbol(QStringLiteral("QV-0042-A"), 16, 16);
    ASSERT_FALSE(foreign.cells.isEmpty());
    EXPECT_TRUE(decodeSmallSymbols(brushed::frame(&foreign, smallMark(4.2, 0), 7)).text.isEmpty());
}

// The brushing, a long scratch and the edge of the item vary in one direction only; the symbol
// is the strongest candidate among them.
TEST(SmallSymbolSearch, SymbolComesFirstAmongOneDirectionalStructures)
{
    const ModuleGrid grid = testkit::encodeSymbol(kUin, 14, 14);
    const brushed::Mark mark = smallMark(3.5, 10);
    QImage image = brushed::frame(&grid, mark, 5);
    cv::Mat pixels = asMat(image);
    cv::line(pixels, {60, 420}, {760, 330}, cv::Scalar(235), 3, cv::LINE_AA);
    pixels(cv::Rect(600, 0, 200, 480)) -= cv::Scalar(90);
    const std::vector<SymbolQuad> quads = smallSymbolQuads(pixels, 3);
    ASSERT_FALSE(quads.empty());
    const SymbolQuad &first = quads.front();
    const cv::Point2d centre = cv::Point2d(first[0] + first[1] + first[2] + first[3]) / 4.0;
    EXPECT_LT(cv::norm(centre - mark.centre), 2 * mark.module);
    const double side = cv::norm(first[1] - first[0]);
    EXPECT_NEAR(side, 14 * mark.module, 2 * mark.module);
}

namespace {

// Bare metal with patches of random pits the size of a small symbol: grain that the search
// takes for symbols and every fit of which fails.
QImage grainyFrame()
{
    QImage image = brushed::frame(nullptr, smallMark(3.5, 0), 2);
    cv::Mat pixels = asMat(image);
    cv::RNG rng(46);
    for (const cv::Point at : {cv::Point(120, 100), cv::Point(420, 260), cv::Point(620, 90)})
        for (int r = 0; r < 14; ++r)
            for (int c = 0; c < 14; ++c)
                if (rng.uniform(0, 2) == 1)
                    pixels(cv::Rect(at.x + 4 * c, at.y + 4 * r, 4, 4)) -= cv::Scalar(90);
    return image;
}

// A clock that moves on by a second at every reading, and counts them.
struct SteppingClock
{
    int readings = 0;
    std::function<double()> fn()
    {
        return [this] { return 1000.0 * readings++; };
    }
};

} // namespace

// Each fit costs up to hundreds of milliseconds on a large frame: with the budget spent only the
// strongest candidate's first fit runs, and the symbol is read by that fit.
TEST(SmallSymbolReader, SpentBudgetStopsFitsAfterTheFirst)
{
    const QImage grain = grainyFrame();
    int fitsAfterFirst = 0;
    const FittedGridRead unbounded = readSmallSymbols(asMat(grain), 3, [&fitsAfterFirst] {
        ++fitsAfterFirst;
        return false;
    });
    EXPECT_FALSE(unbounded.decode.ok);
    EXPECT_GE(fitsAfterFirst, 2) << "the fixture should offer several fits";

    SteppingClock clock;
    EXPECT_TRUE(decodeSmallSymbols(grain, 40, clock.fn()).text.isEmpty());
    EXPECT_EQ(clock.readings, 2); // the start and the check before the second fit

    const ModuleGrid grid = testkit::encodeSymbol(kUin, 16, 16);
    SteppingClock spent;
    EXPECT_EQ(decodeSmallSymbols(brushed::frame(&grid, smallMark(3.5, 14), 7), 40, spent.fn()).text,
              kUin);
}
