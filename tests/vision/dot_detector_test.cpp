/*
 * Exercises the dot detector on small synthetic grey patches whose disc centres and levels are
 * known in advance, so the reported dots can be checked against what was drawn. Unusable input
 * must come back as an empty list, not an error. The other tests check position, radius, polarity,
 * input type, suppression of close neighbours, order by strength and kernel rounding. Calls
 * without explicit parameters rely on the defaults, which search for dark dots.
 */
#include "vision/DotDetector.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace {

// LINE_8 draws without antialiasing, so the patch holds exactly two grey levels, ground and disc.
// The default radius of 3 gives a dot 7 px across.
cv::Mat discPatch(int ground, int disc, cv::Point centre, int radius = 3, cv::Size size = {40, 40})
{
    cv::Mat patch(size, CV_8UC1, cv::Scalar(ground));
    cv::circle(patch, centre, radius, cv::Scalar(disc), cv::FILLED, cv::LINE_8);
    return patch;
}

} // namespace

TEST(DotDetector, RejectsUnusablePatchesAndParameters)
{
    const cv::Mat good = discPatch(200, 40, {20, 20});
    struct Case
    {
        const char *name;
        cv::Mat patch;
        DotDetectorParams params;
    };
    DotDetectorParams zeroMin;
    zeroMin.minRadius = 0.0f;
    DotDetectorParams inverted;
    inverted.minRadius = 5.0f;
    inverted.maxRadius = 4.0f;
    DotDetectorParams noBlur;
    noBlur.blurKernel = 0;
    DotDetectorParams noNms;
    noNms.nmsKernel = 0;
    // An even Sobel aperture has no centre pixel and OpenCV refuses it, so 4 must be rejected,
    // while even blur and suppression kernels are accepted in the last test.
    DotDetectorParams badSobel;
    badSobel.sobelKernel = 4;
    // Ordered comparisons with NaN are false, so a plain minRadius > maxRadius check would let
    // this one through.
    DotDetectorParams nanRadius;
    nanRadius.maxRadius = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"9x40 patch", cv::Mat(9, 40, CV_8UC1, cv::Scalar(128)), {}},
        {"empty patch", cv::Mat(), {}},
        {"minRadius 0", good, zeroMin},
        {"minRadius above maxRadius", good, inverted},
        {"blurKernel 0", good, noBlur},
        {"nmsKernel 0", good, noNms},
        {"sobelKernel 4", good, badSobel},
        {"NaN radius", good, nanRadius},
        {"uniform patch", cv::Mat(40, 40, CV_8UC1, cv::Scalar(128)), {}},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(detectDots(c.patch, c.params).empty()) << c.name;
}

TEST(DotDetector, FindsOneDiscOfEitherPolarity)
{
    const auto dark = detectDots(discPatch(200, 40, {17, 22}));
    ASSERT_EQ(dark.size(), 1u);
    EXPECT_NEAR(dark[0].x, 17.0, 0.6);
    EXPECT_NEAR(dark[0].y, 22.0, 0.6);
    EXPECT_DOUBLE_EQ(dark[0].radius, 3.0);
    EXPECT_GT(dark[0].strength, 0.0);

    DotDetectorParams bright;
    bright.polarity = 1;
    const cv::Mat brightPatch = discPatch(40, 200, {21, 18});
    const auto found = detectDots(brightPatch, bright);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].x, 21.0, 0.6);
    EXPECT_NEAR(found[0].y, 18.0, 0.6);
    // Dark-dot search on bright discs votes away from the disc and finds no clean centre there.
    for (const DetectedDot &d : detectDots(brightPatch))
        EXPECT_GT(std::hypot(d.x - 21.0, d.y - 18.0), 2.0);

    // Colour and float patches are converted, not rejected.
    cv::Mat colour;
    cv::cvtColor(discPatch(200, 40, {17, 22}), colour, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(detectDots(colour).size(), 1u);
    cv::Mat floating;
    // With no scale factor the float patch keeps the levels 200 and 40, so this covers floats in
    // the 0 to 255 range, not 0 to 1.
    discPatch(200, 40, {17, 22}).convertTo(floating, CV_32F);
    EXPECT_EQ(detectDots(floating).size(), 1u);
}

TEST(DotDetector, KeepsStrongerOfTwoCloseDotsAndOrdersByStrength)
{
    // Two discs 4 px apart: only one survives the 4.95 px minimum distance.
    cv::Mat close(40, 60, CV_8UC1, cv::Scalar(200));
    cv::circle(close, {20, 20}, 3, cv::Scalar(20), cv::FILLED);
    cv::circle(close, {24, 20}, 3, cv::Scalar(20), cv::FILLED);
    EXPECT_EQ(detectDots(close).size(), 1u);

    cv::Mat two(40, 60, CV_8UC1, cv::Scalar(200));
    // The faint disc (50 levels below the ground) is the left one and the deep disc (180 levels)
    // the right one, so a result in plain left-to-right order would fail. At 27 px apart neither
    // suppresses the other.
    cv::circle(two, {15, 20}, 3, cv::Scalar(150), cv::FILLED);
    cv::circle(two, {42, 20}, 3, cv::Scalar(20), cv::FILLED);
    const auto dots = detectDots(two);
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_NEAR(dots[0].x, 42.0, 0.6); // the deeper pit votes more strongly
    EXPECT_GT(dots[0].strength, dots[1].strength);
}

TEST(DotDetector, EvenKernelsBehaveAsTheNextOddOnes)
{
    cv::Mat patch(60, 60, CV_8UC1, cv::Scalar(190));
    // Centres run from (8, 10) to (48, 46), about 13.5 px apart and so clear of the minimum
    // distance. The contrast falls from 160 to 120 levels, which gives the dots a definite
    // strength order for the index-by-index comparison below.
    for (int k = 0; k < 5; ++k)
        cv::circle(patch, {8 + 10 * k, 10 + 9 * k}, 3, cv::Scalar(30 + 10 * k), cv::FILLED);
    DotDetectorParams even;
    even.blurKernel = 6;
    even.nmsKernel = 10;
    const auto a = detectDots(patch, even);
    // The reference run uses the defaults, so changing the default blur or suppression kernel
    // means changing 6 and 10 too.
    const auto b = detectDots(patch);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(b.size(), 5u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_DOUBLE_EQ(a[i].x, b[i].x);
        EXPECT_DOUBLE_EQ(a[i].y, b[i].y);
    }

    DotDetectorParams single;
    single.minRadius = single.maxRadius = 3.0f;
    EXPECT_EQ(detectDots(patch, single).size(), 5u);
}
