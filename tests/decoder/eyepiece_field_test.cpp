/*
 * Runs the eyepiece search on synthetic frames, mostly 1280x720, and checks both the field found
 * by detectEyepiece and the square region returned by eyepieceRoi. The first test draws discs that
 * must be found and compares position, size and polarity. The second feeds images that must be
 * refused and expects both functions to return nothing.
 */
#include "decoder/EyepieceField.h"

#include "decoder/prep_images.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

QImage rgbDisc(int surround, int level, cv::Point centre = {640, 360}, int radius = 300)
{
    return toImage(disc({1280, 720}, surround, level, centre, radius))
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace

TEST(EyepieceField, FindsBrightAndDarkDiscsWithTheirSquareRegions)
{
    struct Case
    {
        const char *name;
        QImage image;
        bool inverted;
        double side;
    };
    // A bright disc gets a square of its full diameter, 2 * 300 = 600, while a dark one is cut to
    // 85 % of it, giving 510.
    const Case cases[] = {
        {"bright disc on dark, colour frame", rgbDisc(20, 200), false, 2 * 300},
        {"bright disc on dark, grey frame", toImage(disc({1280, 720}, 20, 200, {640, 360}, 300)),
         false, 2 * 300},
        {"dark disc on bright", rgbDisc(120, 40), true, 2 * 0.85 * 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the opposite value proves that the flag is written and not merely left as
        // it was.
        bool inverted = !c.inverted;
        const auto field = detectEyepiece(c.image, &inverted);
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(inverted, c.inverted);
        EXPECT_NEAR(field->centerX, 640, 6);
        EXPECT_NEAR(field->centerY, 360, 6);
        EXPECT_NEAR(field->radius, 300, 8);
        EXPECT_GE(field->fillRatio, 0.7);
        EXPECT_LE(field->fillRatio, 1.0);

        const auto roi = eyepieceRoi(c.image);
        ASSERT_TRUE(roi.has_value());
        EXPECT_NEAR(roi->width(), std::min(c.side, 720.0), 10);
        EXPECT_EQ(roi->width(), roi->height());
        EXPECT_EQ(roi->x() % 3, 0);
        EXPECT_EQ(roi->y() % 3, 0);
        EXPECT_TRUE(c.image.rect().contains(*roi));
        // Aligned down by less than 3 px: the region still covers the disc's centre square.
        EXPECT_NEAR(roi->center().x(), 640, 4);
    }
}

TEST(EyepieceField, RejectsWhatIsNoField)
{
    // Centre x 250 lies left of the middle half, 320 to 960, while radius 220 is above the size
    // limit of 720 / 4 = 180, so only the position is wrong.
    cv::Mat offCentre = disc({1280, 720}, 20, 200, {250, 360}, 220);
    cv::Mat tooSmall = disc({1280, 720}, 20, 200, {640, 360}, 150);
    // A cross fills far less than 70 % of its enclosing circle.
    cv::Mat cross(720, 1280, CV_8UC1, cv::Scalar(20));
    // The two bars cover 2 * 600 * 80 - 80 * 80 = 89600 px of a circle of radius about 303,
    // roughly 31 %.
    cv::rectangle(cross, cv::Rect(340, 320, 600, 80), cv::Scalar(200), cv::FILLED);
    cv::rectangle(cross, cv::Rect(600, 60, 80, 600), cv::Scalar(200), cv::FILLED);
    // The ring light mirrored by polished metal: round and closed, but dark inside.
    cv::Mat ringLight(720, 1280, CV_8UC1, cv::Scalar(30));
    cv::circle(ringLight, {640, 360}, 280, cv::Scalar(230), 30, cv::LINE_AA);
    // A wide ring of reflection on grey metal fills its circle almost as a field does.
    cv::Mat thickRing(720, 1280, CV_8UC1, cv::Scalar(100));
    // The band reaches from radius 170 to 350 and so covers about 76 % of its circle. That is
    // above the 70 % limit, so the fill ratio alone cannot refuse it.
    cv::circle(thickRing, {640, 360}, 260, cv::Scalar(250), 180, cv::LINE_AA);
    cv::Mat evenlyBright(720, 1280, CV_8UC1, cv::Scalar(160));
    cv::randu(evenlyBright(cv::Rect(0, 0, 640, 720)), 100, 220);

    struct Case
    {
        const char *name;
        QImage image;
    };
    const Case cases[] = {
        {"null", QImage()},
        {"99 px wide", QImage(99, 200, QImage::Format_Grayscale8)},
        {"flat grey", toImage(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(90)))},
        {"black disc on untextured surround", rgbDisc(120, 5)},
        {"centre outside the middle half", toImage(offCentre)},
        {"radius below a quarter of the short side", toImage(tooSmall)},
        {"blob filling little of its circle", toImage(cross)},
        {"evenly bright frame", toImage(evenlyBright)},
        {"ring light mirrored by polished metal", toImage(ringLight)},
        {"wide ring light on grey metal", toImage(thickRing)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool inverted = true;
        EXPECT_FALSE(detectEyepiece(c.image, &inverted).has_value());
        EXPECT_TRUE(inverted) << "written without a field";
        EXPECT_FALSE(eyepieceRoi(c.image).has_value());
    }
}
