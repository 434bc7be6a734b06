/*
 * Renders Data Matrix symbols with libdmtx, pastes them into grey camera-like frames and checks
 * what decodeWithLibdmtx reads back from them. The symbols are encoded in memory, so each expected
 * text follows from the message given to the encoder. Frames with no sixteen-digit message must
 * give an empty text.
 */
#include "decoder/LibdmtxReader.h"

#include "decoder/prep_images.h"

#include <dmtx.h>

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// A symbol encoded by libdmtx itself: dark modules 0, light 255, with a quiet zone.
cv::Mat encodeSymbol(const QByteArray &message, bool fnc1, int moduleSize = 6)
{
    // The encoder owns the image it renders, so the pixels are copied into the matrix before it is
    // destroyed. If encoding fails, the matrix returned is empty.
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, moduleSize);
    // The margin is in pixels and lies on every side: at 6 pixels a module, a 14-module symbol
    // comes out 14 * 6 + 2 * 12 = 108 pixels wide.
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 2 * moduleSize);
    if (fnc1)
        dmtxEncodeSetProp(enc, DmtxPropFnc1, 29); // the group separator is written as FNC1
    // libdmtx takes a non-const pointer, hence the local copy.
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

// Symbols go left to right from x = 40, centred vertically, with 60 pixels of background between
// them. They must fit in the frame, since OpenCV throws on a rectangle that reaches outside it.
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
    // An 8-bit QImage row of 641 pixels takes 644 bytes, so a reader that assumes packed rows
    // would skew that image.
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
        // QString compares null and empty as equal, so either passes where no text is expected.
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_FALSE(outcome.partial);
        EXPECT_FALSE(outcome.grid.has_value());
        EXPECT_FALSE(outcome.metadata.has_value());
    }
}

TEST(LibdmtxReader, SkipsARegionThatIsNotAUin)
{
    // The first symbol is readable but holds no digits, so the search has to go on past it to the
    // second.
    const QImage image =
        frameWith({encodeSymbol("HELLO WORLD", false), encodeSymbol(kUin, false)}, {900, 400});
    EXPECT_EQ(decodeWithLibdmtx(image, kGenerousSearchMillis).text, QString::fromLatin1(kUin));
}
