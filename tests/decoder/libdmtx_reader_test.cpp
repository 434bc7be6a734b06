#include "decoder/LibdmtxReader.h"

#include "common/UinSymbol.h"
#include "decoder/SmallMarkImages.h"
#include "decoder/prep_images.h"

#include <dmtx.h>

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// A symbol encoded by libdmtx itself: dark modules 0, light 255, with a quiet zone.
cv::Mat encodeSymbol(const QByteArray &message, bool fnc1, int moduleSize = 6)
{
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, moduleSize);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 2 * moduleSize);
    if (fnc1)
        dmtxEncodeSetProp(enc, DmtxPropFnc1, 29); // the group separator is written as FNC1
    QByteArray data = message;
    cv::Mat symbol;
    if (dmtxEncodeDataMatrix(enc, int(data.size()),
                             reinterpret_cast<unsigned char *>(data.data())) == DmtxPass) {
        const int w = dmtxImageGetProp(enc->image, DmtxPropWidth);
        const int h = dmtxImageGetProp(enc->image, DmtxPropHeight);
        symbol.create(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int value = 0;
                dmtxImageGetPixelValue(enc->image, x, y, 0, &value);
                // libdmtx counts image rows from the bottom.
                symbol.at<uchar>(h - 1 - y, x) = uchar(value);
            }
        }
    }
    dmtxEncodeDestroy(&enc);
    return symbol;
}

QImage frameWith(const std::vector<cv::Mat> &symbols, cv::Size size = {640, 480})
{
    cv::Mat frame(size, CV_8UC1, cv::Scalar(200));
    int x = 40;
    for (const cv::Mat &symbol : symbols) {
        symbol.copyTo(
            frame(cv::Rect(x, (size.height - symbol.rows) / 2, symbol.cols, symbol.rows)));
        x += symbol.cols + 60;
    }
    return toImage(frame);
}

const QByteArray kUin = "1234567890123456";

} // namespace

constexpr int kGenerousSearchMillis = 5000;

TEST(LibdmtxReader, ReadsSixteenDigitMessages)
{
    struct Case
    {
        const char *name;
        QImage image;
        QString text;
    };
    const Case cases[] = {
        {"plain 16 digits", frameWith({encodeSymbol(kUin, false)}), kUin},
        {"FNC1 then 16 digits: the separator is dropped",
         frameWith({encodeSymbol("\x1d" + kUin, true)}), kUin},
        {"colour frame",
         frameWith({encodeSymbol(kUin, false)}).convertToFormat(QImage::Format_RGB32), kUin},
        {"odd width: padded rows", frameWith({encodeSymbol(kUin, false)}, {641, 401}), kUin},
        {"separator that is not FNC1 is kept, so no UIN",
         frameWith({encodeSymbol("\x1d" + kUin, false)}), QString()},
        {"15 digits", frameWith({encodeSymbol("123456789012345", false)}), QString()},
        {"blank frame", frameWith({}), QString()},
        {"9 x 200", QImage(9, 200, QImage::Format_Grayscale8), QString()},
        {"null", QImage(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A loaded test machine must not turn the search deadline into a miss.
        const dmx::DecodeOutcome outcome = decodeWithLibdmtx(c.image, kGenerousSearchMillis);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_FALSE(outcome.partial);
        EXPECT_FALSE(outcome.grid.has_value());
        EXPECT_FALSE(outcome.metadata.has_value());
    }
}

TEST(LibdmtxReader, SkipsARegionThatIsNotAUin)
{
    const QImage image =
        frameWith({encodeSymbol("HELLO WORLD", false), encodeSymbol(kUin, false)}, {900, 400});
    EXPECT_EQ(decodeWithLibdmtx(image, kGenerousSearchMillis).text, QString::fromLatin1(kUin));
}

TEST(LibdmtxReader, RegionSearchReadsASmallSymbolInALargeTexturedFrame)
{
    // 1920x1080 of grainy metal with one small symbol off-centre: the regions around likely
    // symbols are searched one by one.
    cv::Mat metal(1080, 1920, CV_8UC1);
    cv::RNG rng(11);
    rng.fill(metal, cv::RNG::NORMAL, 170, 6);
    const auto frameWithSymbol = [&](const cv::Mat &symbol) {
        cv::Mat frame = metal.clone();
        symbol.copyTo(frame(cv::Rect(cv::Point(1500, 820), symbol.size())));
        return toImage(frame).copy();
    };
    const QImage uinFrame = frameWithSymbol(encodeSymbol(kUin, false, 8));
    const QImage otherFrame = frameWithSymbol(encodeSymbol("HELLO WORLD", false, 8));

    EXPECT_EQ(decodeWithLibdmtxInRegions(uinFrame, 3, kGenerousSearchMillis).text,
              QString::fromLatin1(kUin));
    EXPECT_TRUE(decodeWithLibdmtxInRegions(otherFrame, 3, kGenerousSearchMillis).text.isEmpty());
    EXPECT_TRUE(
        decodeWithLibdmtxInRegions(toImage(metal).copy(), 3, kGenerousSearchMillis).text.isEmpty());
    EXPECT_TRUE(decodeWithLibdmtxInRegions(QImage(), 3).text.isEmpty());
    EXPECT_TRUE(decodeWithLibdmtxInRegions(uinFrame, 0).text.isEmpty());
}

// libdmtx searches at half size, where modules under about 5 px are lost: a region around a
// symbol of small modules is enlarged before the search.
TEST(LibdmtxReader, RegionSearchReadsSmallModules)
{
    const ModuleGrid grid = testkit::encodeSymbol(QString::fromLatin1(kUin), 16, 16);
    ASSERT_FALSE(grid.isEmpty());
    std::uint32_t seed = 5;
    for (const double module : {3.4, 4.0, 4.6}) {
        const QImage image = smallmark::render(grid, {module, 12, 80, 190, 0.6, 6.0}, ++seed);
        EXPECT_EQ(decodeWithLibdmtxInRegions(image, 3, kGenerousSearchMillis).text,
                  QString::fromLatin1(kUin))
            << module;
    }
}

// A laser raster leaves small modules as separate dots; the region is searched again with the
// dots grown into each other, for dark marks on light metal and light marks on dark.
TEST(LibdmtxReader, RegionSearchJoinsRasterDots)
{
    const ModuleGrid grid = testkit::encodeSymbol(QString::fromLatin1(kUin), 16, 16);
    ASSERT_FALSE(grid.isEmpty());
    for (const bool lightMarks : {false, true}) {
        smallmark::Look look{4.0, 20, lightMarks ? 200 : 70, lightMarks ? 90 : 190, 0.5, 5.0};
        look.fill = 0.5;
        const QImage image = smallmark::render(grid, look, lightMarks ? 21 : 22);
        EXPECT_EQ(decodeWithLibdmtxInRegions(image, 3, kGenerousSearchMillis).text,
                  QString::fromLatin1(kUin))
            << lightMarks;
    }
}
