/*
 * Checks the reading of Data Matrix symbols through zxing-cpp at several levels: the adapter over
 * the library, the choice of one outcome from several results, and the whole path from image to
 * text and module grid. Tests on drawn frames encode a known text, render it and compare what was
 * read with what was drawn; the selection tests pass hand-made results and need no image. Damage
 * is made by overwriting chosen codewords through the placement table, which keeps the number of
 * bad codewords under control.
 */
#include "decoder/GridSoftDecoder.h"
#include "decoder/RenderedGridDecode.h"
#include "decoder/SmallMarkImages.h"
#include "decoder/TestSymbols.h"
#include "decoder/ZxingCompat.h"
#include "decoder/ZxingReader.h"

#include <QLineF>
#include <ZXing/ReadBarcode.h>
#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <gtest/gtest.h>

namespace {
// Two digits share one codeword in the ASCII encoding of Data Matrix, so these sixteen digits fill
// eight codewords, the whole data capacity of a 14x14 symbol. The damage tests below count on
// this.
const QByteArray kUin = "6431234567890123";
// Locating undecodable symbols is bounded by wall-clock time; a loaded test machine needs more.
constexpr int kGenerousLocateMillis = 2000;

zxcompat::GreyView viewOf(const QImage &img)
{
    return {img.constBits(), img.width(), img.height(), static_cast<int>(img.bytesPerLine())};
}

zxcompat::ReaderOptions readerOptions()
{
    zxcompat::ReaderOptions o;
    o.returnErrors = true;
    o.maxNumberOfSymbols = 12;
    o.locateBudgetMs = kGenerousLocateMillis;
    return o;
}

ModuleGrid gridOf(const zxcompat::SymbolMatrix &m)
{
    ModuleGrid g{m.height, m.width, QByteArray(m.width * m.height, 0)};
    // A 0 pixel is a dark module, which the grid stores as 1. Both are stored row by row without
    // padding, so one index serves both.
    for (int i = 0; i < m.width * m.height; ++i)
        g.cells[i] = m.pixels[i] == 0 ? 1 : 0;
    return g;
}
} // namespace

// 1.4 reports the symbol's outer module edges as its position; the sampler relies on it.
TEST(ZxingCompat, SampledSymbolEqualsTheRenderedOne)
{
    struct Case
    {
        int dmtxSize;
        int scale;
        double angle;
    };
    // Eight sizes upright, one size at three scales and four angles, and four single cases make
    // 24; the polarity loop doubles them to 48 frames.
    std::vector<Case> cases;
    for (const int size : {DmtxSymbol10x10, DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol18x18,
                           DmtxSymbol26x26, DmtxSymbol8x32, DmtxSymbol12x36, DmtxSymbol16x48})
        cases.push_back({size, 4, 0});
    for (const int scale : {3, 6, 9})
        for (const double angle : {90.0, 180.0, 270.0, 21.0})
            cases.push_back({DmtxSymbol16x16, scale, angle});
    cases.push_back({DmtxSymbol14x14, 5, 33});
    cases.push_back({DmtxSymbol8x32, 5, 180});
    cases.push_back({DmtxSymbol8x32, 6, 12});
    cases.push_back({DmtxSymbol26x26, 6, 270});

    for (const Case &c : cases) {
        // A 10x10 symbol has room for three data codewords, so six digits are the most it can
        // hold.
        const QByteArray text = c.dmtxSize == DmtxSymbol10x10 ? QByteArray("123456") : kUin;
        const ModuleGrid sym = testsym::encodeDmtxSizeIdx(text, c.dmtxSize).grid;
        for (const bool inverted : {false, true}) {
            const QImage img = testsym::frame(sym, c.scale, c.angle, inverted, QSize(480, 360),
                                              QPointF(240, 180), inverted ? 30 : 220);
            const auto results = zxcompat::readBarcodes(viewOf(img), readerOptions());
            ASSERT_FALSE(results.empty()) << c.dmtxSize << " " << c.scale << " " << c.angle;
            EXPECT_EQ(results[0].text, text.toStdString());
            EXPECT_EQ(gridOf(results[0].symbol), sym)
                << "size " << c.dmtxSize << " scale " << c.scale << " angle " << c.angle
                << " inverted " << inverted;
        }
    }
}

TEST(ZxingCompat, NotFoundCarriesNoErrorAndNoFormat)
{
    QImage blank(200, 200, QImage::Format_Grayscale8);
    blank.fill(200);
    // The library is asked directly first. It reports a blank image without an error, so the
    // absence of an error does not mean success; the adapter's `found` flag makes the difference.
    const ZXing::Result raw =
        ZXing::ReadBarcode(ZXing::ImageView(blank.constBits(), 200, 200, ZXing::ImageFormat::Lum,
                                            static_cast<int>(blank.bytesPerLine())),
                           readerOptions().toDecodeHints());
    EXPECT_EQ(raw.format(), ZXing::BarcodeFormat::None);
    EXPECT_FALSE(raw.error());
    const zxcompat::Barcode none = zxcompat::readBarcode(viewOf(blank), readerOptions());
    EXPECT_FALSE(none.found);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.symbol.empty());
}

// 1.4 only finds symbols crossed by the image's middle row; the adapter finds them anywhere.
TEST(ZxingCompat, FindsSymbolsAwayFromTheMiddleRow)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin, 1).grid;
    // All centres keep the symbol off the middle row, 360. The closest, at y = 300, reaches down
    // to about 345: a 16x16 symbol at 5 px is 80 px wide, and the turn of 8 degrees raises its
    // half height from 40 to about 45.
    const QPointF places[] = {{120, 90}, {1160, 90}, {640, 620}, {60, 660}, {900, 300}};
    for (const QPointF &centre : places) {
        const QImage img = testsym::frame(sym, 5, 8, false, QSize(1280, 720), centre, 150);
        const auto results = zxcompat::readBarcodes(viewOf(img), readerOptions());
        ASSERT_FALSE(results.empty()) << centre.x() << "," << centre.y();
        EXPECT_EQ(results[0].text, kUin.toStdString());
        const auto &p = results[0].position;
        EXPECT_NEAR((p[0].x + p[2].x) / 2.0, centre.x(), 6);
        EXPECT_NEAR((p[0].y + p[2].y) / 2.0, centre.y(), 6);
    }
}

namespace {
zxcompat::Barcode fake(const std::string &text, ZXing::Error::Type error, int rows = 0,
                       int cols = 0, ZXing::ContentType type = ZXing::ContentType::Text)
{
    zxcompat::Barcode b;
    b.found = true;
    b.text = text;
    b.contentType = type;
    b.error = ZXing::Error(error);
    // Without rows the matrix stays empty, as for a result that has no sampled symbol. Otherwise
    // it is all light (255), with nothing in it to decode, so the outcome depends on text, error,
    // content type and size alone.
    if (rows > 0) {
        b.symbol.width = cols;
        b.symbol.height = rows;
        b.symbol.pixels.assign(static_cast<size_t>(rows * cols), 255);
    }
    return b;
}

zxcompat::Barcode fakeWithGrid(const ModuleGrid &g, ZXing::Error::Type error,
                               const std::string &text = "")
{
    zxcompat::Barcode b = fake(text, error, g.rows, g.cols);
    for (int i = 0; i < g.rows * g.cols; ++i)
        b.symbol.pixels[i] = g.cells[i] ? 0 : 255;
    return b;
}

using ET = ZXing::Error::Type;
} // namespace

TEST(ZxingReader, SelectionOrderAndScoring)
{
    const std::string uin = kUin.toStdString();
    // A clean UIN after a clean non-UIN.
    auto out = selectZxingOutcome({fake("ABC", ET::None), fake(uin, ET::None, 16, 16)});
    EXPECT_EQ(out.text.toStdString(), uin);
    EXPECT_FALSE(out.partial);
    ASSERT_TRUE(out.grid.has_value());
    EXPECT_EQ(out.metadata->errorType, QStringLiteral("None"));
    EXPECT_TRUE(out.metadata->errorFree);

    // The clean pass runs over all results first.
    out = selectZxingOutcome({fake("1111111111111111", ET::Checksum), fake(uin, ET::None)});
    EXPECT_EQ(out.text.toStdString(), uin);
    EXPECT_FALSE(out.partial);
    EXPECT_FALSE(out.grid.has_value()); // no symbol matrix

    // GS1 with a leading group separator.
    out = selectZxingOutcome({fake("\x1d" + uin, ET::None, 0, 0, ZXing::ContentType::GS1)});
    EXPECT_EQ(out.text.toStdString(), uin);
    EXPECT_EQ(out.metadata->contentType, QStringLiteral("GS1"));

    // An error result with a 10x10 matrix and a UIN text: partial, its grid dropped.
    out = selectZxingOutcome({fake(uin, ET::Format, 10, 10)});
    EXPECT_EQ(out.text.toStdString(), uin);
    EXPECT_TRUE(out.partial);
    EXPECT_FALSE(out.grid.has_value());
    EXPECT_EQ(out.metadata->gridRows, 10);

    // Error results only: checksum 16x16 (3,000,256) beats format 8x32 (2,000,256).
    out = selectZxingOutcome({fake("x", ET::Format, 8, 32), fake("y", ET::Checksum, 16, 16),
                              fake("z", ET::Unsupported, 26, 26)});
    EXPECT_TRUE(out.text.isEmpty());
    ASSERT_TRUE(out.grid.has_value());
    // Both leading matrices have 256 modules, so the error kind decides. It also outweighs the
    // area: the Unsupported result loses in spite of its 676 modules.
    EXPECT_EQ(out.grid->grid.rows, 16);
    EXPECT_EQ(out.grid->errorKind, 2);
    EXPECT_EQ(out.metadata->errorType, QStringLiteral("Checksum"));

    EXPECT_EQ(errorTypeName(ZXing::Error()), QStringLiteral("None"));
    EXPECT_EQ(errorTypeName(ZXing::Error(ET::Unsupported)), QStringLiteral("Unsupported"));
    // With `false` the separator stays. The literal is split because a hex escape takes in all hex
    // digits that follow, so the 12 would otherwise become part of the escape.
    EXPECT_EQ(stripGroupSeparator(QStringLiteral("\x1d"
                                                 "12"),
                                  false),
              QStringLiteral("\x1d"
                             "12"));
}

TEST(ZxingReader, SoftRedecodeOfErrorGrids)
{
    // Six payload codewords unreadable: beyond errors-only, within the automatic erasures.
    struct Case
    {
        QByteArray uin;
        bool accepted; // needs the "643" prefix
    };
    for (const Case &c : {Case{"6431234567890123", true}, Case{"1231234567890123", false}}) {
        ModuleGrid g = testsym::encodeDmtx(c.uin, 0).grid;
        // Codewords 1 to 6 become 250, outside the range 130 to 229 of digit pairs. The ten
        // correction codewords of a 14x14 symbol repair five errors at unknown places but up to
        // ten at known ones, so six are within reach only as erasures.
        for (int k = 1; k < 7; ++k) {
            for (int bit = 0; bit < 8; ++bit) {
                const auto [r, col] = placementTable(0)[k][bit];
                // The placement table gives the row and column of each bit, the most significant
                // first, so bit 0 takes the top bit of the value.
                g.cells[r * 14 + col] = static_cast<char>((250 >> (7 - bit)) & 1);
            }
        }
        const auto out = selectZxingOutcome({fakeWithGrid(g, ET::Checksum, "garbage")});
        if (c.accepted) {
            EXPECT_EQ(out.text, QString::fromLatin1(c.uin));
            EXPECT_TRUE(out.partial);
            ASSERT_TRUE(out.grid.has_value());
        } else {
            EXPECT_TRUE(out.text.isEmpty());
            EXPECT_TRUE(out.grid.has_value());
        }
    }
    // A clean grid needs no erasure: the result's own (non-UIN) text stays.
    const ModuleGrid clean = testsym::encodeDmtx(kUin, 0).grid;
    // The matrix holds an intact number, but the text is taken from the result, and "x" is no UIN,
    // so the outcome stays without text.
    EXPECT_TRUE(selectZxingOutcome({fakeWithGrid(clean, ET::Checksum, "x")}).text.isEmpty());
}

TEST(ZxingReader, DecodesRenderedFrames)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin, 1).grid;
    struct Case
    {
        double angle;
        bool inverted;
        QPointF centre;
    };
    for (const Case &c : {Case{0, false, {320, 240}}, Case{0, true, {320, 240}},
                          Case{37, false, {150, 100}}, Case{180, true, {500, 380}}}) {
        const QImage grey = testsym::frame(sym, 5, c.angle, c.inverted, QSize(640, 480), c.centre,
                                           c.inverted ? 40 : 200);
        const auto out =
            decodeWithZxing(grey.convertToFormat(QImage::Format_RGB32), kGenerousLocateMillis);
        EXPECT_EQ(out.text, QString::fromLatin1(kUin)) << c.angle << " " << c.inverted;
        EXPECT_FALSE(out.partial);
        ASSERT_TRUE(out.grid.has_value());
        EXPECT_EQ(out.grid->grid, sym);
        EXPECT_EQ(out.grid->errorKind, 0);
        EXPECT_EQ(out.metadata->gridRows, 16);
    }
    // FNC1 first: a GS1 symbol whose text is the bare 16 digits.
    const ModuleGrid gs1 = testsym::encodeDmtx(kUin, 1, true).grid;
    const auto fnc1 = decodeWithZxing(
        testsym::frame(gs1, 5, 0, false, QSize(320, 240), {160, 120}, 200), kGenerousLocateMillis);
    EXPECT_EQ(fnc1.text, QString::fromLatin1(kUin));
    ASSERT_TRUE(fnc1.metadata.has_value());
    EXPECT_EQ(fnc1.metadata->contentType, QStringLiteral("GS1"));

    EXPECT_TRUE(decodeWithZxing(QImage()).text.isEmpty());
    EXPECT_FALSE(decodeWithZxing(QImage()).grid.has_value());
    // Extreme strips (a thin crop) are read, not thrown on.
    for (const QSize size : {QSize(20, 13000), QSize(13000, 20)}) {
        QImage strip(size, QImage::Format_Grayscale8);
        strip.fill(120);
        EXPECT_TRUE(decodeWithZxing(strip, kGenerousLocateMillis).text.isEmpty());
    }
}

namespace {
// A microscope frame filled by one large mark: modules of `module` px drawn as squares with thin
// light seams, modest contrast, on brushed metal (streaks along one direction, noise).
struct MarkFrame
{
    QImage image;
    std::array<QPointF, 4> corners; // top-left, top-right, bottom-right, bottom-left
};

// Paints on a float matrix, where streaks and noise can be negative, and converts to 8 bits once
// at the end. The returned corners come from the same geometry as the modules, so they need no
// measuring.
MarkFrame largeMarkFrame(const ModuleGrid &g, double module, double angle, bool inverted,
                         std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const cv::Size size(1920, 1080);
    const double base = inverted ? 70 : 150;
    cv::Mat metal(size, CV_32F, cv::Scalar(base));
    cv::Mat streaks(size, CV_32F, cv::Scalar(0));
    // The streaks all run at 1.1 radians, 150 to 550 px long. Their levels lie between -15 and 15,
    // so they brighten or darken the metal when added.
    for (int i = 0; i < 900; ++i) {
        const cv::Point2d a(unit(rng) * size.width, unit(rng) * size.height);
        const double len = 150 + 400 * unit(rng);
        const cv::Point2d b = a + len * cv::Point2d(std::cos(1.1), std::sin(1.1));
        cv::line(streaks, a, b, cv::Scalar((unit(rng) - 0.5) * 30),
                 1 + static_cast<int>(2 * unit(rng)), cv::LINE_AA);
    }
    cv::GaussianBlur(streaks, streaks, {0, 0}, 1.2);
    const double mark = inverted ? base + 60 : base - 55;
    // These draws follow those of the streaks on the same generator, so a change in the number of
    // streaks also moves the mark for a given seed.
    const cv::Point2d centre(860 + 120 * unit(rng), 500 + 80 * unit(rng));
    const double a = angle * CV_PI / 180;
    const cv::Point2d ex(std::cos(a), std::sin(a)), ey(-std::sin(a), std::cos(a));
    // ex and ey are one pixel long and point along the symbol's rows and columns. Going back half
    // the width and half the height from the centre gives the top-left corner: 210 px each way for
    // 14 modules of 30 px.
    const cv::Point2d origin = centre - ex * (g.cols * module / 2) - ey * (g.rows * module / 2);
    const double seam = 0.05;
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            if (!g.cells[r * g.cols + c])
                continue;
            std::vector<cv::Point> square;
            // The corners go round the square in order, as a convex polygon needs. Each side stops
            // 0.05 module short, which leaves a gap of 0.1 module between neighbours, 3 px at 30
            // px per module.
            for (const auto &[dx, dy] : {std::pair{seam, seam},
                                         {1 - seam, seam},
                                         {1 - seam, 1 - seam},
                                         {seam, 1 - seam}}) {
                const cv::Point2d p = origin + ex * ((c + dx) * module) + ey * ((r + dy) * module);
                // OpenCV takes whole-number points here; the shift of 4 in the fill call reads
                // them as sixteenths of a pixel, so the factor 16 and the shift must change
                // together.
                square.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
            }
            cv::fillConvexPoly(metal, square, cv::Scalar(mark), cv::LINE_AA, 4);
        }
    cv::Mat noise(size, CV_32F);
    cv::randn(noise, 0, 3);
    // Added after the modules are drawn, so the brushing and the noise run over the mark as well.
    // The noise comes from OpenCV's default generator, not from `rng`.
    metal += streaks + noise;
    cv::Mat grey;
    metal.convertTo(grey, CV_8U);
    MarkFrame out{QImage(grey.cols, grey.rows, QImage::Format_Grayscale8), {}};
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(out.image.scanLine(y), grey.ptr(y), static_cast<size_t>(grey.cols));
    const cv::Point2d w = ex * (g.cols * module), h = ey * (g.rows * module);
    int i = 0;
    for (const cv::Point2d &p : {origin, origin + w, origin + w + h, origin + h})
        out.corners[i++] = QPointF(p.x, p.y);
    return out;
}
} // namespace

// Operators hold the mark large in the view: modules of 25-40 px must read like small ones, and
// the grid is sampled and placed in full-frame coordinates.
TEST(ZxingReader, ReadsLargeMarksFillingTheFrame)
{
    struct Case
    {
        int type; // 0 = 14x14, 2 = 8x32
        double module;
        double angle;
        bool inverted;
    };
    for (const Case &c : {Case{0, 30, 20, false}, Case{2, 28, -9, false}, Case{0, 34, 104, true}}) {
        const ModuleGrid sym = testsym::encodeDmtx(kUin, c.type).grid;
        const MarkFrame frame = largeMarkFrame(sym, c.module, c.angle, c.inverted, 7 + c.type);
        const auto out = decodeWithZxing(frame.image, kGenerousLocateMillis);
        EXPECT_EQ(out.text, QString::fromLatin1(kUin)) << c.type << " " << c.angle;
        EXPECT_TRUE(out.grid.has_value()) << c.type << " " << c.angle;
        if (!out.grid)
            continue;
        EXPECT_FALSE(out.partial);
        EXPECT_EQ(out.grid->grid, sym) << c.type << " " << c.angle;
        // Corners are compared by index, so their order has to follow the symbol and not the
        // image, even at 104 degrees. Half a module is 15 px at 30 px per module.
        for (int i = 0; i < 4; ++i)
            EXPECT_LT(QLineF(out.grid->corners[i], frame.corners[i]).length(), c.module / 2)
                << c.type << " " << c.angle << " corner " << i;
    }
}

// 1.4 reads a mirrored symbol; its sampled grid is then the anti-diagonal reflection, which is
// the soft decoder's second reading and has the same canonical form.
TEST(ZxingReader, MirroredSymbol)
{
    const ModuleGrid sym = testsym::encodeDmtx(kUin, 1).grid;
    const QImage grey = testsym::frame(testsym::mirrorLeftRight(sym), 5, 90, false, QSize(320, 240),
                                       {160, 120}, 200);
    const auto out = decodeWithZxing(grey, kGenerousLocateMillis);
    EXPECT_EQ(out.text, QString::fromLatin1(kUin));
    ASSERT_TRUE(out.grid.has_value());
    EXPECT_TRUE(out.grid->mirrored);
    // This diagonal runs from the bottom-left corner to the top-right one. Reflecting there keeps
    // the corner of the solid L-shaped border in place and swaps its two arms, so the mirrored
    // grid still looks like a symbol in normal position.
    EXPECT_EQ(out.grid->grid, testsym::antiDiagonal(sym));
    EXPECT_EQ(decodeModuleGrid(out.grid->grid, nullptr, false, false).text,
              QString::fromLatin1(kUin));
}

TEST(ZxingReader, DamagedSymbolsGivePartialUinOrGrid)
{
    struct Case
    {
        std::vector<int> codewords; // made unreadable (value 7, outside the digit pairs)
        bool uin;
    };
    // Each case has at least six bad codewords, more than the five a 14x14 symbol can repair
    // without knowing where they are, hence the checksum error expected throughout. Correction
    // codewords may take any value, so a 7 does not stand out there as it does among digit pairs.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, true},        // six payload erasures: beyond errors-only
        {{0, 1, 2, 3, 4, 5, 6, 7}, false}, // the whole payload
        {{8, 10, 12, 13, 15, 17}, false},  // six error-correction codewords
    };
    for (const Case &c : cases) {
        ModuleGrid g = testsym::encodeDmtx(kUin, 0).grid;
        for (const int k : c.codewords)
            for (int bit = 0; bit < 8; ++bit) {
                const auto [r, col] = placementTable(0)[k][bit];
                g.cells[r * 14 + col] = static_cast<char>((7 >> (7 - bit)) & 1);
            }
        const QImage grey = testsym::frame(g, 6, 0, false, QSize(320, 240), {160, 120}, 200);
        const auto out =
            decodeWithZxing(grey.convertToFormat(QImage::Format_RGB32), kGenerousLocateMillis);
        ASSERT_TRUE(out.grid.has_value()) << c.codewords.size();
        EXPECT_EQ(out.grid->grid, g);
        EXPECT_EQ(out.grid->errorKind, 2);
        EXPECT_EQ(out.metadata->errorType, QStringLiteral("Checksum"));
        EXPECT_FALSE(out.metadata->errorFree);
        EXPECT_EQ(out.partial, c.uin);
        EXPECT_EQ(out.text, c.uin ? QString::fromLatin1(kUin) : QString());
    }
}

TEST(RenderedGridDecode, RendersAndReads)
{
    // 14 modules give 72 px and 32 give 144, so a module is 4 px and the margins add 16 px in all;
    // 8 * 4 + 16 = 48 fits as well.
    EXPECT_EQ(renderModuleGrid(ModuleGrid{14, 14, QByteArray(196, 0)}).size(), QSize(72, 72));
    EXPECT_EQ(renderModuleGrid(ModuleGrid{8, 32, QByteArray(256, 0)}).size(), QSize(144, 48));
    ModuleGrid withTwo = testsym::encodeDmtx(kUin, 0).grid;
    withTwo.cells[30] = 2;
    EXPECT_TRUE(decodeRenderedGrid(withTwo, nullptr).isEmpty());

    // Sizes the soft decoder does not know are read through zxing-cpp.
    const ModuleGrid big = testsym::encodeDmtxSizeIdx(kUin, DmtxSymbol18x18).grid;
    EXPECT_EQ(decodeRenderedGrid(big, nullptr), QString::fromLatin1(kUin));

    // Beyond zxing-cpp's correction: the soft decoder reads it only with confidences.
    ModuleGrid damaged = testsym::encodeDmtx(kUin, 1).grid;
    QList<float> conf(256, 0.95f);
    // Codewords 12 to 19 are eight of the twelve correction codewords of a 16x16 symbol: more than
    // the six errors that can be repaired blindly, fewer than the twelve erasures that can be.
    // Four bits of each are flipped, but all eight get the low confidence, so it marks the
    // codeword and not the wrong bits.
    for (int k = 12; k < 20; ++k)
        for (int bit = 0; bit < 8; ++bit) {
            const auto [r, c] = placementTable(1)[k][bit];
            damaged.cells[r * 16 + c] ^= static_cast<char>(bit % 2);
            conf[r * 16 + c] = 0.1f;
        }
    EXPECT_TRUE(decodeRenderedGrid(damaged, nullptr).isEmpty());
    EXPECT_EQ(decodeRenderedGrid(damaged, &conf), QString::fromLatin1(kUin));
    // One confidence per module is needed, 256 here; a list of ten gives no text.
    const QList<float> shortList(10, 0.1f);
    EXPECT_TRUE(decodeRenderedGrid(damaged, &shortList).isEmpty());
}

// An image cut tightly around one small symbol (a scan zone, a crop of the frame): the symbol
// fills half of it, which 1.4 alone does not read; modules of 3.5-4.5 px, and a faint one.
TEST(ZxingReader, ReadsSmallSymbolsInTightCrops)
{
    struct Case
    {
        int type; // 0 = 14x14, 1 = 16x16, 2 = 8x32
        smallmark::Look look;
    };
    const Case cases[] = {
        {1, {3.6, -5, 95, 190}},
        {0, {4.0, 28, 100, 185, 0.8}},
        {2, {4.5, -22, 90, 190, 0.6, 1.4}},
        {1, {4.2, 17, 160, 190, 0.7}}, // faint: 30 grey levels between module and metal
    };
    // Each case takes the next seed, 4 to 7, so a case added in the middle changes the images of
    // those after it.
    std::uint32_t seed = 3;
    for (const Case &c : cases) {
        const QImage crop =
            smallmark::render(testsym::encodeDmtx(kUin, c.type).grid, c.look, ++seed);
        EXPECT_EQ(decodeWithZxing(crop, kGenerousLocateMillis).text, QString::fromLatin1(kUin))
            << c.type << " " << c.look.module << " " << crop.width();
    }
}
