/*
 * Checks the geometry steps on drawn symbols whose corners are known: lighting correction, region
 * choice, module merging, template fit, the classical locator and corner refinement. The drawn
 * placement serves as the truth, and found corners are compared with it index by index, so a quad
 * that starts at the wrong corner fails as surely as one in the wrong place. The checks on output
 * patches use the solid left column, the solid bottom row and the alternating top row to prove the
 * orientation. Other cases check that unsuitable input is refused or passed through.
 */
#include "SymbolRender.h"

#include "vision/ClassicalLocator.h"
#include "vision/CornerRefinement.h"
#include "vision/DetectionRegion.h"
#include "vision/SymbolImage.h"
#include "vision/TemplateFit.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using testsym::Placement;

namespace {

// Compares corners by index without trying other starting corners, so the result is small only if
// the order matches too.
float maxCornerError(const cv::Point2f *found, const std::array<cv::Point2f, 4> &truth)
{
    float worst = 0;
    for (int i = 0; i < 4; ++i)
        worst = std::max(worst, static_cast<float>(cv::norm(found[i] - truth[i])));
    return worst;
}

} // namespace

// ---- image helpers -------------------------------------------------------------------------

TEST(SymbolImage, NormalizeIlluminationAppliesOnlyWhereNeeded)
{
    const cv::Mat flat(200, 200, CV_8UC1, cv::Scalar(128));
    // Equal data pointers show that no pixels were copied, so the returned image shares its memory
    // with the input.
    EXPECT_EQ(normalizeIllumination(flat).data, flat.data) << "flat image must come back as is";

    cv::Mat small(100, 100, CV_8UC1);
    // The upper bound of randu is exclusive: levels run from 50 to 70, a span of 20 that must grow
    // beyond 150.
    cv::randu(small, 50, 71);
    const cv::Mat stretched = normalizeIllumination(small);
    ASSERT_NE(stretched.data, small.data);
    double lo = 0, hi = 0;
    cv::minMaxLoc(stretched, &lo, &hi);
    EXPECT_GE(lo, 15);
    EXPECT_LE(hi, 240);
    EXPECT_GT(hi - lo, 150);

    // Full range but a strong lighting gradient: the white levels of the tiles differ.
    cv::Mat lit(480, 640, CV_8UC1);
    // Every eighth column is black, so the image already uses the full range and a plain stretch
    // could not even out the light. The columns compared below, 41 and 601, both leave remainder 1
    // and so hold white levels, 153 apart before flattening.
    for (int y = 0; y < lit.rows; ++y)
        for (int x = 0; x < lit.cols; ++x)
            lit.at<uchar>(y, x) = static_cast<uchar>((x % 8 == 0) ? 0 : 80 + x * 175 / 639);
    const cv::Mat flattened = normalizeIllumination(lit);
    ASSERT_NE(flattened.data, lit.data);
    // Raw levels 91 and 244; after flattening they sit close to the same white.
    EXPECT_NEAR(flattened.at<uchar>(240, 41), flattened.at<uchar>(240, 601), 30);
}

TEST(SymbolImage, ConvexQuadCases)
{
    struct Case
    {
        std::array<cv::Point2f, 4> q;
        bool convex;
    };
    // Ordered comparisons with NaN are false, so a check that only looks for a wrong turn
    // direction would let such a corner pass.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, true},
        {{{{0, 0}, {0, 10}, {10, 10}, {10, 0}}}, true},  // counter-clockwise
        {{{{0, 0}, {10, 0}, {10, 0}, {0, 10}}}, false},  // repeated corner
        {{{{0, 0}, {10, 0}, {2, 2}, {0, 10}}}, false},   // dent
        {{{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, false}, // bow tie
        {{{{0, 0}, {nan, 0}, {10, 10}, {0, 10}}}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isConvexQuad(c.q.data()), c.convex) << c.q[1] << c.q[2];
}

TEST(SymbolImage, EnsureGray8uDepths)
{
    EXPECT_TRUE(ensureGray8u(cv::Mat(4, 4, CV_8UC2)).empty());
    const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(ensureGray8u(grey).data, grey.data);
    // 16-bit values that fit into 8 bits keep their level, while 4000 is scaled by about 1/256 to
    // 15.6 and rounded to 16. Floating-point images are taken as 0 to 1, so 0.5 becomes 127.5 and
    // then 128.
    EXPECT_EQ(ensureGray8u(cv::Mat(4, 4, CV_16UC1, cv::Scalar(200))).at<uchar>(0, 0), 200);
    EXPECT_EQ(ensureGray8u(cv::Mat(4, 4, CV_16UC1, cv::Scalar(4000))).at<uchar>(0, 0), 16);
    EXPECT_EQ(ensureGray8u(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1.0))).at<uchar>(0, 0), 255);
    EXPECT_EQ(ensureGray8u(cv::Mat(4, 4, CV_64FC3, cv::Scalar(0.5, 0.5, 0.5))).at<uchar>(0, 0),
              128);
}

// ---- detection region and merging -----------------------------------------------------------

TEST(DetectionRegion, RegionCases)
{
    // Starts as true so that the check after the call proves the function writes false.
    bool bright = true;
    EXPECT_EQ(selectDetectionRegion(cv::Mat(400, 95, CV_8UC1, cv::Scalar(100)), bright),
              cv::Rect(0, 0, 95, 400));
    EXPECT_FALSE(bright);
    // Without a bright surround 15 % is cut from each side: 0.15 * 1280 = 192 and 0.15 * 720 =
    // 108, which leaves 896 x 504.
    EXPECT_EQ(selectDetectionRegion(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(100)), bright),
              cv::Rect(192, 108, 896, 504));
    EXPECT_FALSE(bright);

    // Bright field with a dark piece: the piece's box shrunk by the margins.
    cv::Mat field(400, 500, CV_8UC1, cv::Scalar(230));
    cv::rectangle(field, cv::Rect(100, 80, 300, 200), cv::Scalar(60), cv::FILLED);
    // The margins are 8 % of the piece's width and 14 % of its height: 24 of 300 and 28 of 200. So
    // x = 100 + 24, y = 80 + 28, and the size is 300 - 48 by 200 - 56.
    EXPECT_EQ(selectDetectionRegion(field, bright), cv::Rect(124, 108, 252, 144));
    EXPECT_TRUE(bright);

    // Piece touching the left edge keeps the left side at 0.
    cv::Mat left(400, 500, CV_8UC1, cv::Scalar(230));
    cv::rectangle(left, cv::Rect(0, 80, 300, 200), cv::Scalar(60), cv::FILLED);
    // Only the right margin is taken from the width here: 300 - 24 = 276.
    EXPECT_EQ(selectDetectionRegion(left, bright), cv::Rect(0, 108, 276, 144));

    // Piece too narrow: the whole image, surround still reported.
    cv::Mat narrow(400, 500, CV_8UC1, cv::Scalar(230));
    cv::rectangle(narrow, cv::Rect(200, 100, 70, 200), cv::Scalar(60), cv::FILLED);
    EXPECT_EQ(selectDetectionRegion(narrow, bright), cv::Rect(0, 0, 500, 400));
    EXPECT_TRUE(bright);
}

TEST(DetectionRegion, MergeFlattensModulesAndBackground)
{
    const cv::Mat tiny(15, 40, CV_8UC1, cv::Scalar(9));
    const cv::Mat copy = mergeModulesForDetection(tiny, 0);
    // Even an image too small to be merged comes back as a copy with its own pixels, so writing to
    // the result leaves the input alone.
    EXPECT_NE(copy.data, tiny.data);
    EXPECT_EQ(cv::countNonZero(copy != tiny), 0);

    // A symbol under a strong lighting ramp comes out with flat levels.
    const auto grid = testsym::symbolGrid(14, 14, 3);
    cv::Mat image =
        testsym::render(grid, testsym::rotatedRect({160, 120}, 112, 112, 0), {320, 240}, 200, 70);
    cv::Mat ramp(image.size(), CV_32F);
    // The factor rises from 0.55 on the left to almost 1 on the right. At x = 20 it is about 0.58,
    // so the ground of 200 drops to about 116 and has to come back above 200 after merging.
    for (int x = 0; x < ramp.cols; ++x)
        ramp.col(x).setTo(0.55 + 0.45 * x / ramp.cols);
    cv::Mat lit;
    image.convertTo(lit, CV_32F);
    cv::multiply(lit, ramp, lit);
    lit.convertTo(image, CV_8U);
    // The symbol spans x 104 to 216 and y 64 to 176 with modules of 8 pixels. Row 174 lies in the
    // bottom module row, at its first and last column for x = 110 and 210; (116, 68) lies in
    // column 1 of the top row, since (116 - 104) / 8 = 1.5.
    for (int mode : {0, 1}) {
        const cv::Mat merged = mergeModulesForDetection(image, mode);
        // Centres of the solid bottom row (dark) and of a light timing module.
        EXPECT_LT(merged.at<uchar>(174, 110), 60) << mode;
        EXPECT_LT(merged.at<uchar>(174, 210), 60) << mode;
        EXPECT_GT(merged.at<uchar>(68, 116), 200) << mode;
        EXPECT_GT(merged.at<uchar>(20, 20), 200) << mode;
    }
}

TEST(DetectionRegion, MergeModeZeroLaysKernelsAlongTheStructure)
{
    // A 30-pixel dark bar is bridged only by a closing that runs across it (33 long, 11 wide).
    cv::Mat upright(200, 200, CV_8UC1, cv::Scalar(220));
    upright.colRange(85, 115).setTo(40);
    // The transposed bar needs the long side of the kernel in the other direction, so a kernel of
    // fixed direction would pass only one of the two checks. Mode 1 must leave the bar dark.
    const cv::Mat lying = upright.t();
    EXPECT_GT(mergeModulesForDetection(upright, 0).at<uchar>(100, 100), 200);
    EXPECT_GT(mergeModulesForDetection(lying, 0).at<uchar>(100, 100), 200);
    EXPECT_LT(mergeModulesForDetection(upright, 1).at<uchar>(100, 100), 60);
}

// ---- template fit and classical locator ----------------------------------------------------

TEST(TemplateFit, PercentileAndSampling)
{
    EXPECT_EQ(percentileBounds({}, 50), 0.0f);
    EXPECT_EQ(percentileBounds({4.0f}, 90), 4.0f);
    EXPECT_FLOAT_EQ(percentileBounds({0, 10, 20, 30, 40}, 50), 20.0f);
    // Percentiles interpolate between sorted values: 0.99 * 4 = 3.96 lies between 30 and 40 and
    // gives 39.6. Above 100 the percentage is clamped, so 150 returns the largest value.
    EXPECT_FLOAT_EQ(percentileBounds({0, 10, 20, 30, 40}, 99), 39.6f);
    EXPECT_FLOAT_EQ(percentileBounds({0, 10}, 150), 10.0f);

    const cv::Mat m = (cv::Mat_<uchar>(2, 2) << 0, 100, 200, 50);
    // Halfway between the four pixels the result is their mean, 350 / 4 = 87.5. Coordinates
    // outside are clamped to the border, so x = -3, y = 9 reads the lower left pixel, 200.
    EXPECT_FLOAT_EQ(sampleBilinear(m.data, m.step, 2, 2, 0.5f, 0.5f), 87.5f);
    EXPECT_FLOAT_EQ(sampleBilinear(m.data, m.step, 2, 2, -3.0f, 9.0f), 200.0f);
    EXPECT_FLOAT_EQ(sampleBilinear(m.data, m.step, 2, 2, std::nanf(""), 0.0f), 0.0f);
}

TEST(TemplateFit, BothOrientationsGiveCanonicalCornersAndPatch)
{
    const auto grid = testsym::symbolGrid(8, 32, 5);
    // The turned frame's symbol is mapped back through the inverse of this turn.
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(200, 150), 30, 1.0);
    cv::Mat inverse;
    cv::invertAffineTransform(rotation, inverse);
    for (float degrees : {0.0f, 180.0f}) {
        const Placement p = testsym::rotatedRect({200, 150}, 256, 64, degrees);
        // Soft edges, as a lens gives them, let the contrast term centre the modules.
        cv::Mat merged = testsym::render(grid, p, {400, 300}, 245, 10);
        cv::GaussianBlur(merged, merged, cv::Size(0, 0), 2.0);
        // The box is the exact extent of the symbol, 200 ± 128 by 150 ± 32. It is the same for 0
        // and 180 degrees, so only the module pattern can tell the two apart.
        const TemplateBox box{72, 328, 118, 182};
        cv::Mat patch;
        cv::Point2f quad[4];
        float score = 0;
        ASSERT_TRUE(fitRectangularTemplate(merged, box, rotation, 64, patch, quad, score))
            << degrees;
        EXPECT_GE(score, 0.95f) << degrees;
        std::vector<cv::Point2f> back;
        cv::transform(std::vector<cv::Point2f>(p.quad.begin(), p.quad.end()), back, inverse);
        const std::array<cv::Point2f, 4> expected = {back[0], back[1], back[2], back[3]};
        EXPECT_LT(maxCornerError(quad, expected), 1.2f) << degrees;
        ASSERT_EQ(patch.size(), cv::Size(64, 64));
        // The 256 x 64 symbol is squeezed into a square patch, so a module is 2 pixels wide and 8
        // high. Pixel column 0 is inside the left border, rows 62 and 63 inside the bottom one,
        // and pixel (3, 3) in column 1 of the top row.
        EXPECT_LT(cv::mean(patch(cv::Rect(0, 10, 1, 44)))[0], 60) << degrees; // solid left
        EXPECT_LT(cv::mean(patch(cv::Rect(4, 62, 56, 2)))[0], 60) << degrees; // solid bottom
        EXPECT_GT(patch.at<uchar>(3, 3), 150) << degrees; // second module of the timing row
    }
}

struct LocatorCase
{
    const char *name;
    float degrees;
    // Passed to the placement as its bend and added to the corner tolerance, as straight edges
    // cannot follow a bent row.
    float bend;
    // Draws modules at 0.75 of their size, so that neighbours no longer touch and the solid
    // borders become rows of separate marks.
    bool dots;
};

class ClassicalLocatorTest : public ::testing::TestWithParam<LocatorCase>
{};

TEST_P(ClassicalLocatorTest, FindsEngravedRectangularSymbol)
{
    const LocatorCase c = GetParam();
    const auto grid = testsym::symbolGrid(8, 32, 11);
    const Placement p = testsym::rotatedRect({200, 150}, 256, 64, c.degrees, c.bend);
    cv::Mat image = testsym::render(grid, p, {400, 300}, 190, 60, c.dots ? 0.75f : 1.0f);
    testsym::addNoise(image, 4, 5);

    cv::Mat patch;
    cv::Point2f quad[4];
    float score = -1;
    ASSERT_TRUE(classicalFallbackLocator(image, cv::Mat(), 128, patch, quad, score)) << c.name;
    EXPECT_GE(score, 0.8f) << c.name;
    // A bent row has no straight corners: the fit lands within the bend of them.
    EXPECT_LT(maxCornerError(quad, p.quad), 4.0f + c.bend) << c.name;
    // Here a module is 128 / 32 = 4 pixels wide and 128 / 8 = 16 high, so the left border fills
    // pixel columns 0 to 3, the bottom border starts at row 112, and column 1 covers x 4 to 7.
    ASSERT_EQ(patch.size(), cv::Size(128, 128));
    // Canonical patch: solid left column and bottom row dark, light timing gaps on top.
    EXPECT_LT(cv::mean(patch(cv::Rect(0, 20, 3, 90)))[0], 120) << c.name;
    EXPECT_LT(cv::mean(patch(cv::Rect(10, 122, 100, 5)))[0], 120) << c.name;
    EXPECT_GT(patch.at<uchar>(4, 6), 150) << c.name; // column 1 of the top row is light
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClassicalLocatorTest,
                         ::testing::Values(LocatorCase{"upright", 0, 0, false},
                                           LocatorCase{"rotated", 17, 0, false},
                                           LocatorCase{"upside_down_bent", 193, 3, false},
                                           LocatorCase{"dots_tilted", -8, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClassicalLocator, RefusesTextureAndTinyImages)
{
    cv::Mat patch;
    cv::Point2f quad[4] = {};
    // Starts at 1 so that the check below proves a refusal resets the score.
    float score = 1;
    EXPECT_FALSE(classicalFallbackLocator(cv::Mat(47, 200, CV_8UC1, cv::Scalar(0)), cv::Mat(), 128,
                                          patch, quad, score));
    EXPECT_EQ(score, 0.0f);
    EXPECT_FALSE(classicalFallbackLocator(cv::Mat(100, 200, CV_8UC1, cv::Scalar(90)), cv::Mat(),
                                          128, patch, quad, score));

    // Brushed metal with scratches.
    cv::Mat metal(300, 400, CV_8UC1);
    cv::randn(metal, 150, 40);
    cv::blur(metal, metal, cv::Size(31, 1));
    cv::RNG rng(7);
    for (int i = 0; i < 25; ++i)
        cv::line(metal, {rng.uniform(0, 400), rng.uniform(0, 300)},
                 {rng.uniform(0, 400), rng.uniform(0, 300)}, cv::Scalar(rng.uniform(40, 90)), 1);
    EXPECT_FALSE(classicalFallbackLocator(metal, cv::Mat(), 128, patch, quad, score));
    // The patch was never filled, so it shows that none of the three refusals left one behind.
    EXPECT_TRUE(patch.empty());
}

TEST(ClassicalLocator, GlareMaskHidesTheSymbol)
{
    const auto grid = testsym::symbolGrid(8, 32, 2);
    const Placement p = testsym::rotatedRect({200, 150}, 256, 64, 0);
    const cv::Mat image = testsym::render(grid, p, {400, 300}, 190, 60);
    // Masks the whole image, so nothing remains to be found. The same image without a usable mask
    // succeeds below, which shows that the mask caused the refusal.
    const cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(255));
    cv::Mat patch;
    cv::Point2f quad[4];
    float score = 0;
    EXPECT_FALSE(classicalFallbackLocator(image, mask, 128, patch, quad, score));
    EXPECT_TRUE(classicalFallbackLocator(image, cv::Mat(10, 10, CV_8UC1, cv::Scalar(255)), 16,
                                         patch, quad, score))
        << "a mask of another size is ignored";
    EXPECT_EQ(patch.size(), cv::Size(32, 32)) << "patches are never smaller than 32";
}

// ---- corner refinement --------------------------------------------------------------------

struct RefineCase
{
    const char *name;
    int rows;
    int cols;
    float degrees;
    float width;
    float height;
};

class RefineCornersTest : public ::testing::TestWithParam<RefineCase>
{};

TEST_P(RefineCornersTest, RecoversCanonicalCorners)
{
    const RefineCase c = GetParam();
    const auto grid = testsym::symbolGrid(c.rows, c.cols, 21);
    const Placement p = testsym::rotatedRect({160, 150}, c.width, c.height, c.degrees);
    cv::Mat image = testsym::render(grid, p, {320, 300}, 185, 50);
    testsym::addNoise(image, 3, 9);

    // A rough estimate: shifted and rotated one corner on, as a network might give.
    cv::Point2f quad[4];
    // The shift (4, -3) is 5 pixels long and the start is one corner off, so an estimate returned
    // unrefined would miss both limits below.
    for (int i = 0; i < 4; ++i)
        quad[i] = p.quad[(i + 1) % 4] + cv::Point2f(4, -3);
    ASSERT_TRUE(refineCorners(image, quad)) << c.name;
    // Modules are 4 to 8 pixels wide in these cases, so both limits stay below one module and a
    // fit that is off by a whole row or column fails.
    EXPECT_LT(maxCornerError(quad, p.quad), c.rows == c.cols ? 1.2f : 2.0f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefineCornersTest,
                         ::testing::Values(RefineCase{"square14", 14, 14, 23, 112, 112},
                                           RefineCase{"square16_upside", 16, 16, 161, 128, 128},
                                           RefineCase{"square16_small", 16, 16, -70, 64, 64},
                                           RefineCase{"rect8x32", 8, 32, 12, 224, 56},
                                           RefineCase{"rect8x32_turned", 8, 32, 250, 224, 56}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RefineCorners, EstimateOutsideTheImageSearchesTheWholeImage)
{
    const auto grid = testsym::symbolGrid(14, 14, 6);
    const Placement p = testsym::rotatedRect({150, 150}, 112, 112, 9);
    const cv::Mat image = testsym::render(grid, p, {300, 300}, 190, 50);
    // Convex, but clipped to a 1-pixel sliver of the image.
    cv::Point2f quad[4] = {{1000, 1000}, {1060, 1000}, {1060, 1060}, {1000, 1060}};
    ASSERT_TRUE(refineCorners(image, quad));
    EXPECT_LT(maxCornerError(quad, p.quad), 1.2f);
}

TEST(RefineCorners, RejectsTinyFlatAndSmallQuads)
{
    cv::Point2f quad[4] = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};
    // Kept to show at the end that a refusal leaves the caller's estimate untouched.
    const cv::Point2f original[4] = {quad[0], quad[1], quad[2], quad[3]};
    EXPECT_FALSE(refineCorners(cv::Mat(40, 13, CV_8UC1, cv::Scalar(0)), quad));
    cv::Mat lowRange(100, 100, CV_8UC1);
    // Levels run from 100 to 123 only, too little contrast for a fit.
    cv::randu(lowRange, 100, 124);
    EXPECT_FALSE(refineCorners(lowRange, quad));

    // A symbol under 0.5 % of a large image is refused however well it matches.
    const auto grid = testsym::symbolGrid(14, 14, 4);
    // 28 x 28 pixels are 784 of 360000, about 0.22 % of the image.
    const cv::Mat wide =
        testsym::render(grid, testsym::rotatedRect({300, 300}, 28, 28, 10), {600, 600}, 200, 40);
    EXPECT_FALSE(refineCorners(wide, quad));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(quad[i], original[i]);
}
