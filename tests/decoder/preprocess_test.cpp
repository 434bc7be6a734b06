/*
 * Tests the steps that prepare a frame for decoding: grey conversion, wrapping between QImage and
 * cv::Mat, centre crop, upscaling, the two threshold presets and contrast sharpening. The frames
 * are synthetic with known pixel values, so results can be checked by exact pixel, by size or by
 * buffer address. Equal addresses tell a shared image from a copy, and null images are passed in
 * to see that they come back null or empty.
 */
#include "decoder/Preprocess.h"

#include "decoder/prep_images.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// Pixel value = column (mod 256), so a crop's origin can be read back.
QImage columnRamp(int w, int h)
{
    cv::Mat mat(h, w, CV_8UC1);
    // Each row shifts the ramp by 7, so the value depends on the row too: pixel (10, 5) holds 10 +
    // 35 = 45.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mat.at<uchar>(y, x) = uchar((x + 7 * y) % 256);
    return toImage(mat);
}

// A dark square on an unevenly lit light background.
cv::Mat darkSquareUnderGlare(cv::Size size)
{
    cv::Mat mat(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            mat.at<uchar>(y, x) = uchar(140 + 80 * x / size.width);
    // The intersection keeps mat(square) within the matrix: at 7 x 60 the square would start at x
    // = -17, and after clipping it spans all 7 columns.
    const cv::Rect square =
        cv::Rect(size.width / 2 - 20, size.height / 2 - 20, 40, 40) & cv::Rect({}, size);
    mat(square) -= cv::Scalar(100);
    return mat;
}

} // namespace

TEST(Preprocess, GreyCopySharesGreyFramesAndConvertsOthers)
{
    const QImage grey = columnRamp(64, 32);
    const QImage raw = preprocess(grey, dmx::PreprocessStrategy::Raw);
    // Equal addresses mean that the grey frame is passed on without a copy, here and for the cast
    // value 42 below.
    EXPECT_EQ(raw.constBits(), grey.constBits());
    EXPECT_EQ(preprocess(grey, dmx::PreprocessStrategy::DotPeen).constBits(), grey.constBits());
    EXPECT_EQ(preprocess(grey, static_cast<dmx::PreprocessStrategy>(42)).constBits(),
              grey.constBits());

    const QImage colour =
        preprocess(grey.convertToFormat(QImage::Format_RGB32), dmx::PreprocessStrategy::Raw);
    EXPECT_EQ(colour.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(colour.size(), grey.size());

    for (const dmx::PreprocessStrategy s : dmx::strategyOrder())
        EXPECT_TRUE(preprocess(QImage(), s).isNull()) << dmx::strategyName(s);
}

TEST(Preprocess, GreyMatWrapsWithoutCopyAndImageCopiesDeep)
{
    const QImage grey = columnRamp(37, 5); // odd width: padded scan lines
    const GrayImageMat wrapped = toGray8Mat(grey);
    EXPECT_EQ(wrapped.mat.data, grey.constBits());
    // 37 bytes per row are padded to 40, so the matrix has to take the image's stride instead of
    // its width.
    EXPECT_EQ(wrapped.mat.step, size_t(grey.bytesPerLine()));
    EXPECT_TRUE(toGray8Mat(QImage()).mat.empty());

    const QImage back = toGray8Image(wrapped.mat);
    EXPECT_NE(back.constBits(), grey.constBits());
    EXPECT_EQ(back, grey);

    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    const QImage rgb = toGray8Image(bgr);
    ASSERT_EQ(rgb.format(), QImage::Format_RGB888);
    EXPECT_EQ(rgb.constScanLine(1)[3], 10); // stored order, no channel swap
    EXPECT_EQ(rgb.constScanLine(1)[5], 30);

    EXPECT_TRUE(toGray8Image(cv::Mat(4, 4, CV_32F, cv::Scalar(1))).isNull());
    EXPECT_TRUE(toGray8Image(cv::Mat(4, 4, CV_8UC4, cv::Scalar(1))).isNull());
    EXPECT_TRUE(toGray8Image(cv::Mat()).isNull());
}

TEST(Preprocess, CenterCropTakesTheMiddleRectangle)
{
    const QImage image = columnRamp(101, 51);
    const QImage crop = centerCrop(image.convertToFormat(QImage::Format_RGB32), 0.8);
    // 80.8 x 40.8 is cut down to 80 x 40, and the origin is (101 - 80) / 2 = 10 and (51 - 40) / 2
    // = 5, halves dropped.
    ASSERT_EQ(crop.size(), QSize(80, 40));
    EXPECT_EQ(crop.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(crop.pixelColor(0, 0), image.pixelColor(10, 5));
    EXPECT_EQ(crop.pixelColor(79, 39), image.pixelColor(89, 44));
    EXPECT_EQ(centerCrop(image, 1.0), image);
    EXPECT_EQ(centerCrop(image, 0.0), image);
}

TEST(Preprocess, UpscaleToShortSide)
{
    struct Case
    {
        cv::Size in;
        QSize out;
    };
    // 640 x 480 grows by 600 / 480 = 1.25. 50 x 40 would need 15 and gets 8. 1000 x 100 would need
    // 6, but 4096 / 1000 = 4.096 is the limit, which makes the height 409.6, rounded to 410.
    const Case cases[] = {
        {{800, 600}, {800, 600}},   {{640, 480}, {800, 600}},
        {{200, 150}, {800, 600}},   {{50, 40}, {400, 320}}, // at most 8 times
        {{1000, 100}, {4096, 410}},                         // long side limited to 4096
        {{600, 900}, {600, 900}},
    };
    for (const Case &c : cases) {
        const QImage out = upscaleToShortSide(600, cv::Mat(c.in, CV_8UC1, cv::Scalar(50)));
        EXPECT_EQ(out.size(), c.out) << c.in.width << "x" << c.in.height;
        EXPECT_EQ(out.format(), QImage::Format_Grayscale8);
    }
}

TEST(Preprocess, PresetsGiveInvertedMasksOfDarkModules)
{
    const cv::Mat source = darkSquareUnderGlare({320, 240});
    for (const auto &preset : {&deGlarePreset, &elongatedPreset}) {
        const QImage mask = preset(toImage(source).convertToFormat(QImage::Format_RGB32));
        ASSERT_EQ(mask.size(), QSize(320, 240));
        ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
        const cv::Mat m = toMat(mask);
        EXPECT_EQ(cv::countNonZero((m != 0) & (m != 255)), 0) << "binary";
        // The dark square's edge turns white; the plain background, even under the light
        // gradient, stays black.
        EXPECT_EQ(m.at<uchar>(120, 141), 255);
        // Matrix access takes the row first. The two background points lie near the ends of the
        // ramp, with source levels 145 and 215.
        EXPECT_EQ(m.at<uchar>(20, 20), 0);
        EXPECT_EQ(m.at<uchar>(220, 300), 0);
    }
    // Background on a one-pixel-wide small image.
    const QImage narrow = flattenClaheThreshold(toImage(darkSquareUnderGlare({7, 60})), 3.0,
                                                cv::Size(8, 8), 25, 10.0, 5);
    EXPECT_EQ(narrow.size(), QSize(7, 60));
    EXPECT_TRUE(deGlarePreset(QImage()).isNull());
}

TEST(Preprocess, ClaheSharpenKeepsSizeAndStretchesContrast)
{
    cv::Mat dull(120, 160, CV_8UC1, cv::Scalar(100));
    checker(dull, cv::Rect(40, 30, 80, 60), 6, 95, 110);
    const QImage sharp = claheSharpen(toImage(dull));
    ASSERT_EQ(sharp.size(), QSize(160, 120));
    double lo = 0;
    double hi = 0;
    // Only the checkered area is measured. Its levels start 15 apart, so the spread has to exceed
    // 22.5.
    cv::minMaxLoc(toMat(sharp)(cv::Rect(40, 30, 80, 60)), &lo, &hi);
    EXPECT_GT(hi - lo, 1.5 * (110 - 95));
    EXPECT_TRUE(claheSharpen(QImage()).isNull());
}
