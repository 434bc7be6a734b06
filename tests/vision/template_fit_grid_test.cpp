#include "vision/TemplateFitGrid.h"

#include "vision/ClassicalLocator.h"
#include "vision/ReadingSteps.h"

#include "decoder/CorrectionMargin.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>
#include <random>

namespace {

const QString kUin = QStringLiteral("4752731387422290");

std::vector<std::vector<int>> uinCells(int rows, int cols)
{
    return uinscene::encodeCells(kUin, rows, cols);
}

// The quad a coarse detector would report: each corner off by up to `error` pixels, starting
// at another corner and, when asked, in the other winding.
void roughQuad(const testsym::Placement &p, float error, int start, bool reversed, unsigned seed,
               cv::Point2f out[4])
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-error, error);
    for (int j = 0; j < 4; ++j) {
        const int k = reversed ? (start + 4 - j) % 4 : (start + j) % 4;
        out[j] = p.quad[k] + cv::Point2f(jitter(rng), jitter(rng));
    }
}

struct FitCase
{
    const char *name;
    int rows;
    int cols;
    testsym::Placement placement;
    int paper;
    int ink;
    int start;
    bool reversed;
};

class TemplateFitGridTest : public ::testing::TestWithParam<FitCase>
{};

TEST_P(TemplateFitGridTest, ReadsTheSymbolFromRoughCorners)
{
    const FitCase &fc = GetParam();
    cv::Mat image = testsym::render(uinCells(fc.rows, fc.cols), fc.placement, {480, 360}, fc.paper,
                                    fc.ink, 0.85f);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 4.0, 7);
    const float module = static_cast<float>(cv::norm(fc.placement.quad[1] - fc.placement.quad[0])) /
                         static_cast<float>(fc.cols);
    cv::Point2f quad[4];
    roughQuad(fc.placement, 0.45f * module, fc.start, fc.reversed, 11, quad);

    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok) << fc.name;
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, fc.rows);
    EXPECT_EQ(read.cols, fc.cols);
    EXPECT_GE(read.patternMatch, 0.8f);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TemplateFitGridTest,
    ::testing::Values(
        // Rows bent by more than a module, as on the curved band of a ring.
        FitCase{"bent 8x32", 8, 32, testsym::rotatedRect({240, 180}, 320, 80, 12, 12), 200, 60, 2,
                false},
        FitCase{"bent 8x32 upward", 8, 32, testsym::rotatedRect({240, 180}, 320, 80, -8, -10), 190,
                70, 0, true},
        FitCase{"16x16 light on dark", 16, 16, testsym::rotatedRect({240, 180}, 160, 160, 33), 60,
                200, 3, true}),
    [](const ::testing::TestParamInfo<FitCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// A square UIN symbol of `side` modules with a two-module quiet zone, drawn upright and warped so
// that its own corners land on `seen` (clockwise from the top left) over what `image` already
// shows.
void drawSlantedSquare(cv::Mat &image, int side, int module, uchar paper, uchar ink,
                       const cv::Point2f seen[4])
{
    constexpr int kQuiet = 2;
    const cv::Mat upright =
        uinscene::drawGrid(uinscene::encodeGrid(kUin, side, side), module, kQuiet, paper, ink);
    const float lo = float(kQuiet * module);
    const float hi = float((kQuiet + side) * module);
    const cv::Point2f symbol[4] = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
    const cv::Mat h = cv::getPerspectiveTransform(symbol, seen);
    cv::Mat warped, mask;
    cv::warpPerspective(upright, warped, h, image.size(), cv::INTER_AREA, cv::BORDER_CONSTANT,
                        cv::Scalar(paper));
    cv::warpPerspective(cv::Mat(upright.size(), CV_8UC1, cv::Scalar(255)), mask, h, image.size(),
                        cv::INTER_NEAREST);
    warped.copyTo(image, mask);
}

TEST(TemplateFitGrid, ReadsASquareSymbolSeenAtASlant)
{
    // An upright 14x14 warped by a homography whose far side is a fifth shorter than the near
    // one; the corners given are off by about half a module and start at another corner.
    const cv::Point2f seen[4] = {{170, 100}, {296, 122}, {306, 246}, {150, 262}};
    cv::Mat image(360, 480, CV_8UC1, cv::Scalar(210));
    drawSlantedSquare(image, 14, 10, 210, 50, seen);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 4.0, 3);
    const cv::Point2f rough[4] = {seen[1] + cv::Point2f(4, -3), seen[2] + cv::Point2f(-3, 4),
                                  seen[3] + cv::Point2f(4, 3), seen[0] + cv::Point2f(-4, -2)};
    const FittedGridRead read = readFittedGrid(image, rough);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, 14);
}

// A light 16x16 on dark metal whose far side is a third shorter than the near one, framed by a
// locator that completed a parallelogram from three corners: the fourth lies five modules out,
// beyond what the ascent moves a corner, and only the search of each corner alone finds it.
TEST(TemplateFitGrid, ReadsAStrongPerspectiveFromAParallelogramQuad)
{
    const cv::Point2f seen[4] = {{150, 90}, {310, 120}, {300, 230}, {160, 280}};
    cv::Mat image(360, 480, CV_8UC1, cv::Scalar(45));
    drawSlantedSquare(image, 16, 10, 45, 190, seen);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 4.0, 13);
    const cv::Point2f parallelogram[4] = {seen[0], seen[1], seen[1] + seen[3] - seen[0], seen[3]};

    setReadingStepOn(ReadingStep::CornerSearch, false);
    const FittedGridRead without = readFittedGrid(image, parallelogram);
    setReadingStepOn(ReadingStep::CornerSearch, true);
    EXPECT_FALSE(without.decode.ok && withinCorrectionMargin(without.decode));

    const FittedGridRead read = readFittedGrid(image, parallelogram);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_TRUE(withinCorrectionMargin(read.decode));
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, 16);
}

TEST(TemplateFitGrid, ReadsRowsBentByMoreThanAModuleFromExactCorners)
{
    // Exact corners place a straight grid a module and more off in the middle of the rows;
    // only the bend of the fitted grid brings the samples back onto the modules.
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 320, 80, 0, 14);
    cv::Mat image = testsym::render(uinCells(8, 32), p, {480, 360}, 200, 60, 0.85f);
    cv::GaussianBlur(image, image, {}, 1.0);
    cv::Point2f quad[4] = {p.quad[0], p.quad[1], p.quad[2], p.quad[3]};
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
}

TEST(TemplateFitGrid, ReadsALongSymbolWhoseGlareBandReversesItsMarks)
{
    // A glare band across the rows of a ring's band: inside it the marks turn lighter than the
    // metal, so no threshold for the symbol as a whole reads those columns.
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 320, 80, 0, 4);
    cv::Mat image = testsym::render(uinCells(8, 32), p, {480, 360}, 170, 70, 0.85f);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 190; x < 270; ++x)
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(310 - image.at<uchar>(y, x));
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, 5);
    cv::Point2f quad[4];
    roughQuad(p, 3.0f, 0, false, 4, quad);
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
}

// A quad a locator reports further off than one fit reaches: a module and a half along the
// columns and 1.2 modules down the rows.
TEST(TemplateFitGrid, ReadsTheSymbolFromAQuadOffByMoreThanAModule)
{
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 168, 168, 20);
    cv::Mat image = testsym::render(uinCells(14, 14), p, {480, 360}, 190, 70, 0.85f);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 4.0, 9);
    const cv::Point2f along = (p.quad[1] - p.quad[0]) * (1.0f / 14.0f);
    const cv::Point2f down = (p.quad[3] - p.quad[0]) * (1.0f / 14.0f);
    const cv::Point2f moved = along * 1.5f + down * 1.2f;
    const auto at = [&](float u, float v) { return testsym::mapPoint(p, u, v) + moved; };
    const cv::Point2f quad[4] = {at(0, 0), at(1, 0), at(1, 1), at(0, 1)};

    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.cols, 14);
}

// A hot spot that clips the camera over a fifth of a light-on-dark 14x14: under it marks and
// metal read the same white, so its modules are unknown rather than light.
cv::Mat blownLightMark(double amplitude, cv::Point2f spot)
{
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 182, 182, 8);
    cv::Mat image = testsym::render(uinCells(14, 14), p, {480, 360}, 30, 200, 0.9f);
    cv::GaussianBlur(image, image, {}, 0.8);
    testsym::addNoise(image, 3.0, 21);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const double d2 = (x - spot.x) * (x - spot.x) + (y - spot.y) * (y - spot.y);
            // The lamp's image: a disc of a fifth of the symbol's area with a soft rim.
            const double glare = amplitude * std::clamp((48.0 - std::sqrt(d2)) / 12.0, 0.0, 1.0);
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(image.at<uchar>(y, x) + glare);
        }
    return image;
}

TEST(TemplateFitGrid, ReadsALightMarkWhoseMiddleIsBlownOut)
{
    const cv::Mat image = blownLightMark(400.0, {248, 186});
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 182, 182, 8);
    cv::Point2f quad[4];
    roughQuad(p, 4.0f, 1, false, 6, quad);
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_GE(read.decode.erasures, 1);
}

// The fitted read of `image` inside `quad`: the UIN, within the correction margin, with at least
// `minErasures` erasures.
void expectUinWithinMargin(const cv::Mat &image, const cv::Point2f quad[4], int minErasures = 0)
{
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    const std::optional<CorrectionUse> use = correctionOf(read.decode);
    ASSERT_TRUE(use.has_value());
    EXPECT_TRUE(withinCorrectionMargin(*use))
        << "errors " << use->errors << " erasures " << use->erasures;
    EXPECT_GE(use->erasures, minErasures);
}

// A dark mark on bright metal with a lamp's image clipped over a few modules near its middle: the
// marks under it read as bare metal. Counted as errors they spend more correction than the
// margin allows; erased as the unknown modules they are, they leave the reading within it.
TEST(TemplateFitGrid, ReadsWithinTheMarginWhenClippedModulesAreErased)
{
    struct Case
    {
        int rows;
        int cols;
        float width;
        float height;
        float spotX;
    };
    for (const Case c : {Case{14, 14, 168, 168, 240}, Case{8, 32, 320, 80, 200}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        const testsym::Placement p = testsym::rotatedRect({240, 180}, c.width, c.height, 6);
        cv::Mat image = testsym::render(uinCells(c.rows, c.cols), p, {480, 360}, 170, 50, 0.9f);
        cv::GaussianBlur(image, image, {}, 0.8);
        testsym::addNoise(image, 3.0, 21);
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x) {
                const double d = std::hypot(x - c.spotX, y - 184.0);
                const double glare = 400.0 * std::clamp((30.0 - d) / 8.0, 0.0, 1.0);
                image.at<uchar>(y, x) = cv::saturate_cast<uchar>(image.at<uchar>(y, x) + glare);
            }
        cv::Point2f quad[4];
        roughQuad(p, 3.0f, 0, false, 6, quad);
        expectUinWithinMargin(image, quad, 1);
    }
}

TEST(TemplateFitGrid, MarksClippedBesideUnclippedMetalStayKnown)
{
    // Over-exposed light marks: every mark is white, the metal between them is not, so no
    // module is unknown and the symbol reads without a single erasure.
    const testsym::Placement p = testsym::rotatedRect({240, 180}, 182, 182, -14);
    cv::Mat image = testsym::render(uinCells(14, 14), p, {480, 360}, 25, 200, 0.9f);
    cv::GaussianBlur(image, image, {}, 0.8);
    testsym::addNoise(image, 3.0, 23);
    image.convertTo(image, CV_8UC1, 1.6);
    cv::Point2f quad[4];
    roughQuad(p, 4.0f, 2, true, 8, quad);
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.decode.erasures, 0);
}

// A light mark on polished metal with a broad reflection over half of its length: the metal
// brightens towards the reflection's middle, the matte mark follows at a smaller swing, so the
// marks there fade and then turn darker than the metal. A reading is worth something only
// within the correction margin.
cv::Mat lightMarkUnderReflection(const testsym::Placement &p, float centreX, float halfWidth,
                                 unsigned seed)
{
    const cv::Size size(480, 240);
    const cv::Mat coverage = testsym::render(uinCells(8, 32), p, size, 0, 255, 0.85f);
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const float d = (static_cast<float>(x) - centreX) / halfWidth;
            const float metal = 40.0f + 200.0f * std::exp(-0.5f * d * d);
            const float mark = 0.5f * metal + 105.0f;
            const float a = coverage.at<uchar>(y, x) / 255.0f;
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(a * mark + (1 - a) * metal);
        }
    }
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, seed);
    return image;
}

// Where the reflection turns most of the marks over, the grid as sampled differs from the
// symbol in more codewords than the margin allows: the decoder's doubt about them finds the
// text, but doubt is not an unreadable module, so such a reading is held back for other frames.
TEST(TemplateFitGrid, ReadsALightLongMarkUnderAReflectionWithinTheMargin)
{
    struct Case
    {
        float degrees;
        float halfWidth; // of the reflection, pixels
        float centreX;   // of the reflection; the symbol spans about 96 to 384
        bool withinMargin;
    };
    for (const Case c :
         {Case{6, 40, 260, true}, Case{6, 40, 300, false}, Case{-10, 40, 280, false}}) {
        SCOPED_TRACE(testing::Message() << c.degrees << " " << c.halfWidth << " " << c.centreX);
        const testsym::Placement p = testsym::rotatedRect({240, 120}, 288, 72, c.degrees);
        const cv::Mat image = lightMarkUnderReflection(p, c.centreX, c.halfWidth, 13);
        cv::Point2f quad[4];
        roughQuad(p, 3.0f, 0, false, 4, quad);
        if (c.withinMargin) {
            expectUinWithinMargin(image, quad);
            continue;
        }
        const FittedGridRead read = readFittedGrid(image, quad);
        ASSERT_TRUE(read.decode.ok);
        EXPECT_EQ(read.decode.text, kUin);
        EXPECT_FALSE(withinCorrectionMargin(read.decode));
    }
}

TEST(TemplateFitGrid, TextureWithoutSymbolReadsNothing)
{
    cv::Mat image(360, 480, CV_8UC1);
    cv::theRNG().state = 5;
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, {}, 2.5);
    cv::Point2f quad[4] = {{150, 120}, {330, 120}, {330, 250}, {150, 250}};
    const FittedGridRead read = readFittedGrid(image, quad);
    EXPECT_FALSE(read.decode.ok);
    EXPECT_TRUE(read.decode.text.isEmpty());
}

TEST(TemplateFitGrid, RejectsUnusableInput)
{
    const cv::Mat image(100, 100, CV_8UC1, cv::Scalar(128));
    const cv::Point2f tiny[4] = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    EXPECT_FALSE(readFittedGrid(image, tiny).decode.ok);
    const cv::Point2f nan[4] = {{10, 10}, {std::nanf(""), 10}, {80, 80}, {10, 80}};
    EXPECT_FALSE(readFittedGrid(image, nan).decode.ok);
    EXPECT_FALSE(readFittedGrid(cv::Mat(), tiny).decode.ok);
}

} // namespace

namespace {

cv::Mat brushedMetal(cv::Size size)
{
    cv::Mat metal(size, CV_8UC1);
    cv::theRNG().state = 21;
    cv::randu(metal, 150, 230);
    cv::blur(metal, metal, {25, 1});
    return metal;
}

// A 14x14 symbol of 5 px modules seen at a slant, somewhere in a wide frame of brushed metal.
cv::Mat slantedSmallSymbolOnMetal()
{
    const cv::Point2f seen[4] = {{812, 402}, {880, 414}, {884, 474}, {804, 482}};
    cv::Mat image = brushedMetal({1280, 720});
    drawSlantedSquare(image, 14, 5, 190, 60, seen);
    cv::GaussianBlur(image, image, {}, 0.8);
    testsym::addNoise(image, 3.0, 8);
    return image;
}

TEST(LocateSymbolsReduced, FramesASmallSlantedSquareSymbolTheGridFitReads)
{
    const cv::Mat image = slantedSmallSymbolOnMetal();
    cv::Point2f quads[2][4];
    const int count = locateSymbolsReduced(image, 2.0, quads);
    ASSERT_GE(count, 1);
    const FittedGridRead read = readFittedGrid(image, quads[0]);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, 14);
}

TEST(LocateSymbolsReduced, BrushedMetalAloneReadsNothing)
{
    cv::Mat image = brushedMetal({1280, 720});
    testsym::addNoise(image, 3.0, 2);
    cv::Point2f quads[2][4];
    const int count = locateSymbolsReduced(image, 2.0, quads);
    for (int i = 0; i < count; ++i)
        EXPECT_FALSE(readFittedGrid(image, quads[i]).decode.ok);
}

} // namespace
