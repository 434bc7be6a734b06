#include "vision/BrushedMarkSearch.h"
#include "vision/NeuralDataMatrixDetector.h"
#include "vision/StreakRemoval.h"
#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

const QString kUin = QStringLiteral("2192834454973004");

struct Surface
{
    float streaks = 10.0f; // grey levels of the brushing's streaks (one sigma)
    bool brushed = true;   // streaks along one direction, else an even grain
    int length = 61;       // pixels each streak runs along the frame's width
};

// Brushed gold under a microscope: streaks along the frame's width, a scratch, and a dark mark
// whose modules lie only `markContrast` grey levels below the metal, softened by the lens.
cv::Mat markOnBrushedMetal(const testsym::Placement &placement, int rows, int cols, cv::Size size,
                           float markContrast, Surface surface, unsigned seed)
{
    cv::Mat grain(size, CV_32F);
    cv::RNG rng(seed);
    rng.fill(grain, cv::RNG::NORMAL, 0.0, 1.0);
    cv::Mat streaks;
    if (surface.brushed)
        cv::blur(grain, streaks, cv::Size(surface.length, 1));
    else
        cv::GaussianBlur(grain, streaks, cv::Size(), 1.5);
    cv::Scalar mean, spread;
    cv::meanStdDev(streaks, mean, spread);
    streaks *= surface.streaks / spread[0];

    const cv::Mat coverage =
        testsym::render(uinscene::encodeCells(kUin, rows, cols), placement, size, 0, 255, 0.9f);
    cv::Mat image(size, CV_32F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<float>(y, x) =
                180.0f + streaks.at<float>(y, x) - markContrast * coverage.at<uchar>(y, x) / 255.0f;
    cv::line(image, {size.width / 8, size.height * 3 / 4}, {size.width / 5, size.height / 2},
             cv::Scalar(235), 2, cv::LINE_AA);
    cv::Mat out;
    image.convertTo(out, CV_8U);
    cv::GaussianBlur(out, out, {}, 1.1);
    testsym::addNoise(out, 2.0, seed);
    return out;
}

cv::Point2f middleOf(const std::array<cv::Point2f, 4> &quad)
{
    return (quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f;
}

// The text of the first quad the grid fit reads, empty when none reads.
QString firstRead(const cv::Mat &image, const std::vector<std::array<cv::Point2f, 4>> &quads)
{
    for (const auto &quad : quads) {
        const FittedGridRead fitted = readFittedGrid(image, quad.data());
        if (fitted.decode.ok)
            return fitted.decode.text;
    }
    return {};
}

struct BrushedCase
{
    const char *name;
    int rows;
    int cols;
    float moduleSide;
    float degrees;
    float taper = 1.0f; // height of the right end over that of the left (seen at a slant)
};

// A rotated rectangle whose right end is `taper` times as high as its left.
testsym::Placement taperedRect(cv::Point2f centre, float width, float height, float degrees,
                               float taper)
{
    testsym::Placement placement = testsym::rotatedRect(centre, width, height, degrees);
    auto &q = placement.quad;
    const cv::Point2f rightMiddle = (q[1] + q[2]) * 0.5f;
    q[1] = rightMiddle + (q[1] - rightMiddle) * taper;
    q[2] = rightMiddle + (q[2] - rightMiddle) * taper;
    return placement;
}

class BrushedMarkTest : public ::testing::TestWithParam<BrushedCase>
{};

// A mark 12 grey levels deep on streaks that swing by more than that: the search frames it
// closely enough for the grid fit to read it.
TEST_P(BrushedMarkTest, FramesAFaintMarkOnBrushedMetal)
{
    const BrushedCase &bc = GetParam();
    const cv::Point2f centre(560, 300);
    const testsym::Placement placement =
        taperedRect(centre, bc.moduleSide * bc.cols, bc.moduleSide * bc.rows, bc.degrees, bc.taper);
    const cv::Mat image =
        markOnBrushedMetal(placement, bc.rows, bc.cols, {960, 540}, 12.0f, Surface{}, 7);

    const auto quads = brushedMarkProposals(image, 2);
    ASSERT_FALSE(quads.empty()) << bc.name;
    EXPECT_LT(cv::norm(middleOf(quads.front()) - centre), bc.moduleSide) << bc.name;
    EXPECT_EQ(firstRead(image, quads), kUin) << bc.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BrushedMarkTest,
                         ::testing::Values(BrushedCase{"square", 16, 16, 9.5f, -28.0f},
                                           BrushedCase{"long", 8, 32, 7.5f, 8.0f},
                                           BrushedCase{"slanted", 8, 32, 7.7f, -1.0f, 0.85f}),
                         [](const ::testing::TestParamInfo<BrushedCase> &info) {
                             return std::string(info.param.name);
                         });

// Streaks at a slant, each one level all along, swinging by more than a square mark differs
// from the metal: taken out, the metal is even and the mark keeps its depth.
TEST(StreakRemoval, LeavesTheMarkOnAnEvenSurface)
{
    const cv::Size size(300, 300);
    cv::Mat levels(1, 900, CV_32F);
    cv::RNG(3).fill(levels, cv::RNG::NORMAL, 0.0, 20.0);
    cv::GaussianBlur(levels, levels, cv::Size(9, 1), 1.5); // the lens softens them across
    const float s = std::sin(0.5f), c = std::cos(0.5f);
    cv::Mat image(size, CV_32F);
    const cv::Rect mark(120, 120, 60, 60);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float across = 450.0f - s * static_cast<float>(x) + c * static_cast<float>(y);
            const int line = static_cast<int>(across);
            const float t = across - static_cast<float>(line);
            image.at<float>(y, x) = 150.0f + (1 - t) * levels.at<float>(line) +
                                    t * levels.at<float>(line + 1) -
                                    (mark.contains({x, y}) ? 10.0f : 0.0f);
        }
    const cv::Mat even = withoutStreaks(image, 240.0, 0.0);
    ASSERT_EQ(even.size(), size);
    const cv::Rect around(mark.x - 40, mark.y - 40, mark.width + 80, mark.height + 80);
    cv::Mat metal(size, CV_8U, cv::Scalar(0));
    metal(around).setTo(255);
    metal(mark).setTo(0);
    cv::Scalar before, spreadBefore, level, spread;
    cv::meanStdDev(image, before, spreadBefore, metal);
    cv::meanStdDev(even, level, spread, metal);
    EXPECT_LT(spread[0], spreadBefore[0] / 4.0);
    EXPECT_NEAR(cv::mean(even(mark))[0] - level[0], -10.0, 2.5);

    cv::Mat grain(size, CV_32F);
    cv::RNG(4).fill(grain, cv::RNG::NORMAL, 150.0, 12.0);
    EXPECT_TRUE(withoutStreaks(grain, 240.0, 0.0).empty());
}

struct StreakedCase
{
    float streaks;
    float markContrast;
    float degrees;
    unsigned seed;
};

class StreakedMarkTest : public ::testing::TestWithParam<StreakedCase>
{};

// A located dark mark under thin streaks shorter than the symbol and near its own depth: at each
// module's centre they outweigh the mark, and only with them taken out does the symbol read.
TEST_P(StreakedMarkTest, ReadsTheLocatedMarkWithTheStreaksTakenOut)
{
    const StreakedCase &sc = GetParam();
    const testsym::Placement placement = testsym::rotatedRect({320, 240}, 128, 128, sc.degrees);
    const cv::Mat image = markOnBrushedMetal(placement, 16, 16, {640, 480}, sc.markContrast,
                                             Surface{sc.streaks, true, 31}, sc.seed);
    const FittedGridRead read = readFittedGrid(image, placement.quad.data());
    ASSERT_TRUE(read.decode.ok) << sc.seed;
    EXPECT_EQ(read.decode.text, kUin) << sc.seed;
}

INSTANTIATE_TEST_SUITE_P(Streaks, StreakedMarkTest,
                         ::testing::Values(StreakedCase{8.0f, 10.0f, 12.0f, 5},
                                           StreakedCase{8.0f, 10.0f, 12.0f, 1},
                                           StreakedCase{9.0f, 11.0f, 20.0f, 7}));

TEST(BrushedMarkSearch, ProposesNothingWithoutADirectionOrAnImage)
{
    const testsym::Placement placement = testsym::rotatedRect({480, 270}, 152, 152, -28);
    const Surface grain{10.0f, false};
    EXPECT_TRUE(
        brushedMarkProposals(markOnBrushedMetal(placement, 16, 16, {960, 540}, 12.0f, grain, 3), 2)
            .empty());
    EXPECT_TRUE(brushedMarkProposals(cv::Mat(), 2).empty());
}

// The whole detector on a frame: the streaks outscore the faint mark in every other search; bare
// brushed metal with its scratch reads nothing.
TEST(BrushedMarkFrame, DetectorReadsAFaintMarkOnBrushedMetal)
{
    NeuralDataMatrixDetector detector{NeuralDetectorConfig{}};
    ASSERT_TRUE(detector.isReady());
    const testsym::Placement placement = testsym::rotatedRect({1250, 680}, 154, 154, -28);
    const cv::Mat image = markOnBrushedMetal(placement, 16, 16, {1920, 1080}, 12.0f, Surface{}, 11);
    const NeuralDetectionResult result = detector.processFrame(image, cv::Rect());
    ASSERT_TRUE(result.decoded);
    EXPECT_EQ(result.text, kUin);

    const cv::Mat bare = markOnBrushedMetal(placement, 16, 16, {1920, 1080}, 0.0f, Surface{}, 11);
    EXPECT_FALSE(detector.processFrame(bare, cv::Rect()).decoded);
}

// A hallmark stamp struck beside the mark: a dark oval and digits, far stronger than the mark.
void strikeStamp(cv::Mat &image, cv::Point2f centre)
{
    cv::ellipse(image, centre, {62, 30}, 0.0, 0.0, 360.0, cv::Scalar(70), 3, cv::LINE_AA);
    cv::putText(image, "585", centre + cv::Point2f(-42, 16), cv::FONT_HERSHEY_SIMPLEX, 1.3,
                cv::Scalar(60), 3, cv::LINE_AA);
}

// The dark surround of an eyepiece outside a disc of `radius` around the frame's middle.
void darkenOutsideDisc(cv::Mat &image, float radius)
{
    cv::Mat outside(image.size(), CV_8U, cv::Scalar(255));
    cv::circle(outside, {image.cols / 2, image.rows / 2}, static_cast<int>(radius), cv::Scalar(0),
               cv::FILLED, cv::LINE_AA);
    cv::Mat noise(image.size(), CV_8U);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 18, 30);
    noise.copyTo(image, outside);
}

struct StampCase
{
    const char *name;
    bool disc;
};

class StampedMarkTest : public ::testing::TestWithParam<StampCase>
{};

// The stamp's edges, many times steeper than the faint mark's, neither win the ranking nor join
// the mark into one patch with the stamp, nor (with an eyepiece's rim and dark surround in the
// frame) hide the direction of the streaks.
TEST_P(StampedMarkTest, FramesTheFaintMarkBesideAStamp)
{
    const StampCase &sc = GetParam();
    const cv::Point2f centre(400, 280);
    const testsym::Placement placement = testsym::rotatedRect(centre, 140, 140, 6);
    cv::Mat image = markOnBrushedMetal(placement, 14, 14, {960, 540}, 10.0f, Surface{}, 21);
    strikeStamp(image, centre + cv::Point2f(170, 0));
    if (sc.disc)
        darkenOutsideDisc(image, 330);

    const auto quads = brushedMarkProposals(image, 2);
    ASSERT_FALSE(quads.empty()) << sc.name;
    EXPECT_LT(cv::norm(middleOf(quads.front()) - centre), 10.0) << sc.name;
    EXPECT_EQ(firstRead(image, quads), kUin) << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Surroundings, StampedMarkTest,
                         ::testing::Values(StampCase{"open", false}, StampCase{"eyepiece", true}),
                         [](const ::testing::TestParamInfo<StampCase> &info) {
                             return std::string(info.param.name);
                         });

// The reflection of a ring light: a bright ring `height` grey levels over the metal, its flanks
// falling off over `spread` pixels.
void addLightRing(cv::Mat &image, cv::Point2f centre, float radius, float height, float spread)
{
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const float off =
                static_cast<float>(
                    cv::norm(cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - centre)) -
                radius;
            const float lift = height * std::exp(-0.5f * off * off / (spread * spread));
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(image.at<uchar>(y, x) + lift);
        }
}

// A faint long mark at the rim of a ring light's reflection: the rim's slow flank does not join
// the mark into one patch with the whole ring.
TEST(BrushedMarkSearch, FramesAFaintMarkBesideARingLight)
{
    const cv::Point2f centre(600, 300);
    const testsym::Placement placement = testsym::rotatedRect(centre, 7.0f * 32, 7.0f * 8, 0);
    cv::Mat image = markOnBrushedMetal(placement, 8, 32, {960, 540}, 12.0f, Surface{}, 9);
    addLightRing(image, {200, 270}, 240, 50, 35);

    const auto quads = brushedMarkProposals(image, 2);
    EXPECT_TRUE(std::any_of(quads.begin(), quads.end(), [&](const auto &quad) {
        return cv::norm(middleOf(quad) - centre) < 7.0;
    }));
    EXPECT_EQ(firstRead(image, quads), kUin);
}

} // namespace
