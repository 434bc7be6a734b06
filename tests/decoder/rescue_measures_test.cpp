/*
 * Tests the texture check and the sharpness score on images whose pixel differences are known in
 * advance. Ramps, square waves and checkerboards put the measured values just below and just above
 * the limits, and a bright or dark surround shows which part of the image the texture check looks
 * at. The expected verdicts sit in case tables, with SCOPED_TRACE naming the case that failed.
 */
#include "decoder/RescueMeasures.h"

#include "decoder/prep_images.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// Every step-2 difference is constant: a ramp in x of 1/xDivisor per pixel and a
// period-4 square wave of amplitude `yStep` in y.
QImage gradientPattern(int xDivisor, int yStep)
{
    cv::Mat mat(192, 192, CV_8UC1);
    for (int y = 0; y < mat.rows; ++y)
        for (int x = 0; x < mat.cols; ++x)
            mat.at<uchar>(y, x) = uchar(x / xDivisor + ((y / 2) % 2) * yStep);
    return toImage(mat);
}

// 640 x 480: a darker middle disc and a fine pattern only in the four outer corners.
cv::Mat surroundWithCornerPattern(int surround, int centre, int low, int high)
{
    cv::Mat mat = disc({640, 480}, surround, centre, {320, 240}, 230);
    // The corner patches stay clear of the disc: their nearest points are 200 px sideways and
    // about 120 px up or down from the centre, some 233 px away, while the radius is 230.
    for (const cv::Point corner :
         {cv::Point(0, 0), cv::Point(520, 0), cv::Point(0, 360), cv::Point(520, 360)})
        checker(mat, cv::Rect(corner, cv::Size(120, 120)), 2, low, high);
    return mat;
}

} // namespace

TEST(RescueMeasures, TextureThresholdsOnWholeImages)
{
    cv::Mat flat(192, 192, CV_8UC1, cv::Scalar(90));
    cv::Mat narrowSpan = flat.clone();
    checker(narrowSpan, cv::Rect(0, 0, 192, 192), 2, 100, 108);
    cv::Mat wideSpan = flat.clone();
    checker(wideSpan, cv::Rect(0, 0, 192, 192), 2, 100, 109);

    struct Case
    {
        const char *name;
        QImage image;
        bool textured;
    };
    // The 191 px image and the colour image are never filled, so their verdict has to come from
    // size and format. In the gradient cases the squares of the two step-2 differences add up: 1 +
    // 9 = 10, 4 + 4 = 8 and 4 + 9 = 13.
    const Case cases[] = {
        {"null", QImage(), false},
        {"191 x 400 is too small to judge", QImage(191, 400, QImage::Format_Grayscale8), true},
        {"colour image is not judged", QImage(400, 400, QImage::Format_RGB32), true},
        {"flat 192 x 192", toImage(flat), false},
        {"span of 8 levels whatever the gradients", toImage(narrowSpan), false},
        {"span of 9 levels with strong gradients", toImage(wideSpan), true},
        {"mean squared difference 10", gradientPattern(2, 3), false},
        {"mean squared difference 8", gradientPattern(1, 2), false},
        {"mean squared difference 13", gradientPattern(1, 3), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasTexture(c.image, true, false), c.textured);
        EXPECT_EQ(hasTexture(c.image, false, false), c.textured);
    }
}

TEST(RescueMeasures, SurroundLimitsTheSearchToACentralCircle)
{
    const QImage brightSurround = toImage(surroundWithCornerPattern(200, 100, 180, 220));
    const QImage darkSurround = toImage(surroundWithCornerPattern(10, 150, 0, 40));
    cv::Mat centred = surroundWithCornerPattern(200, 100, 180, 220);
    checker(centred, cv::Rect(290, 210, 60, 60), 2, 80, 120);

    struct Case
    {
        const char *name;
        QImage image;
        bool scanZone;
        bool eyepiece;
        bool textured;
    };
    // The corner patterns begin about 233 px from the centre, outside both circles, so in the
    // first five cases `textured` tells whether the search reaches the corners.
    const Case cases[] = {
        {"bright surround, uncropped frame: circle 172", brightSurround, false, false, false},
        {"bright surround, eyepiece crop: circle 216", brightSurround, false, true, false},
        {"bright surround, scan zone: everywhere", brightSurround, true, false, true},
        {"dark surround, uncropped frame", darkSurround, false, false, false},
        {"dark surround, eyepiece crop: whole image", darkSurround, false, true, true},
        {"pattern inside the circle", toImage(centred), false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasTexture(c.image, c.scanZone, c.eyepiece), c.textured);
    }
}

TEST(RescueMeasures, SharpnessScore)
{
    cv::Mat fine(200, 200, CV_8UC1);
    checker(fine, cv::Rect(0, 0, 200, 200), 2, 0, 100);
    cv::Mat coarse(200, 200, CV_8UC1);
    checker(coarse, cv::Rect(0, 0, 200, 200), 15, 0, 100);

    EXPECT_EQ(sharpnessScore(QImage()), 0.0);
    EXPECT_EQ(sharpnessScore(toImage(cv::Mat(16, 16, CV_8UC1, cv::Scalar(77)))), 0.0);
    EXPECT_EQ(sharpnessScore(QImage(15, 100, QImage::Format_Grayscale8)), 0.0);
    EXPECT_EQ(sharpnessScore(QImage(200, 200, QImage::Format_RGB32)), 0.0);
    // Every sampled step of two pixels crosses a cell edge both ways.
    EXPECT_DOUBLE_EQ(sharpnessScore(toImage(fine)), 20000.0);
    // With 15 px cells a step of two pixels crosses an edge from only 2 of 15 positions, roughly
    // 20000 * 2 / 15 = 2667, well under the bound of 5000.
    const double coarseScore = sharpnessScore(toImage(coarse));
    EXPECT_GT(coarseScore, 0.0);
    EXPECT_LT(coarseScore, 20000.0 / 4);
}
