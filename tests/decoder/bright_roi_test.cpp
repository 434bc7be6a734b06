/*
 * Runs brightRoiCrop on synthetic grey frames whose bright areas are known, so the expected crop
 * follows by arithmetic. The frames cover a bright area on a dark ground, glare around a darker
 * table, and eyepiece views. Crop sizes are compared within 2 px, but pixels must match exactly
 * where the view should come back untouched. The last test ties the crop to the BrightROI strategy
 * of preprocess.
 */
#include "decoder/BrightRoi.h"

#include "decoder/EyepieceField.h"
#include "decoder/Preprocess.h"

#include "decoder/prep_images.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

cv::Mat brightRect(cv::Size size, cv::Rect rect, int background = 30, int level = 180)
{
    cv::Mat mat(size, CV_8UC1, cv::Scalar(background));
    // A sub-matrix shares its parent's pixels, so filling it paints into mat; the rectangle must
    // lie inside the frame.
    mat(rect).setTo(level);
    return mat;
}

// Glare all round a darker table with a lighter tag in the middle.
cv::Mat glareAroundTag(int table, int tag)
{
    cv::Mat mat(720, 1280, CV_8UC1, cv::Scalar(220));
    mat(cv::Rect(290, 110, 700, 500)).setTo(table);
    // Painted after the table, which would otherwise cover it.
    mat(cv::Rect(540, 285, 200, 150)).setTo(tag);
    return mat;
}

} // namespace

TEST(BrightRoi, OtsuPathCropsTheLargestBrightRegion)
{
    struct Case
    {
        const char *name;
        cv::Mat frame;
        QSize out;
    };
    // The 270 x 267 box covers 80 % of its view: widened by 15 % it passes all four edges, is
    // clipped to the full 300 x 300 and doubled to 600. At 61 % and 90 % the view keeps its size.
    const Case cases[] = {
        // 300 x 200 widened by 45 / 30 px, enlarged by 600 / 260.
        {"plain frame: crop and enlarge",
         brightRect({1280, 720}, {490, 260, 300, 200}),
         {900, 600}},
        {"bright region over 85 % of the frame",
         brightRect({1280, 720}, {20, 20, 1240, 680}),
         {1280, 720}},
        {"square eyepiece view, box of 61 %",
         brightRect({300, 300}, {40, 40, 234, 234}),
         {300, 300}},
        {"square eyepiece view, box of 80 %",
         brightRect({300, 300}, {15, 25, 270, 267}),
         {600, 600}},
        {"square eyepiece view, box of 90 %", brightRect({300, 300}, {5, 5, 285, 285}), {300, 300}},
        {"640 x 640 counts as an eyepiece view",
         brightRect({640, 640}, {100, 100, 300, 300}),
         {640, 640}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out = brightRoiCrop(toImage(c.frame), 600);
        EXPECT_EQ(out.format(), QImage::Format_Grayscale8);
        EXPECT_NEAR(out.width(), c.out.width(), 2);
        EXPECT_NEAR(out.height(), c.out.height(), 2);
    }
    // Equal sizes could hide altered pixels, so the last case is repeated as an exact comparison.
    const QImage whole = toImage(brightRect({640, 640}, {100, 100, 300, 300}));
    EXPECT_EQ(brightRoiCrop(whole, 600), whole);
}

TEST(BrightRoi, EyepieceFrameIsCutToTheEyepieceSquare)
{
    const QImage frame = toImage(disc({1280, 720}, 20, 200, {640, 360}, 300));
    const std::optional<QRect> roi = eyepieceRoi(frame);
    ASSERT_TRUE(roi.has_value());
    // Inside the disc there is no region to crop: the eyepiece view comes back as it is.
    const QImage out = brightRoiCrop(frame, 600);
    EXPECT_EQ(out, frame.copy(*roi));
}

TEST(BrightRoi, BrightSurroundPathCutsTheRimAndBrightensDarkCrops)
{
    struct Case
    {
        const char *name;
        int table;
        int tag;
        int cornerLevel; // the crop's plain table after the tone curve
        int tagLevel;
    };
    // The tag fills 30000 of the crop's 76200 px, about 39 %, so the 75th percentile falls on the
    // tag level (90 or 160) and the 5th on the table.
    const Case cases[] = {
        // lo 40, hi 90: t = 50 / 140 for the tag, int(230 t^0.55 + 12.5) = 143.
        {"dark crop is stretched: its 5th percentile becomes 12", 40, 90, 12, 143},
        {"crop with 75th percentile of 95 or more keeps its levels", 110, 160, 110, 160},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out = brightRoiCrop(toImage(glareAroundTag(c.table, c.tag)), 600);
        // The 200 x 150 tag widened by 50 / 52 px on each side, enlarged by 600 / 254.
        EXPECT_NEAR(out.width(), 709, 2);
        EXPECT_EQ(out.height(), 600);
        EXPECT_EQ(out.constScanLine(0)[0], c.cornerLevel);
        EXPECT_EQ(out.constScanLine(300)[354], c.tagLevel);
    }
}

TEST(BrightRoi, NullInputAndStrategy)
{
    EXPECT_TRUE(brightRoiCrop(QImage(), 600).isNull());
    const QImage frame = toImage(brightRect({1280, 720}, {490, 260, 300, 200}));
    const QImage prepared = preprocess(frame, dmx::PreprocessStrategy::BrightROI);
    EXPECT_EQ(prepared.size(), brightRoiCrop(frame, 600).size());
}
