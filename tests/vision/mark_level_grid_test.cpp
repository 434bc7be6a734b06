/*
 * Checks the reading of a mark of constant brightness on a background that ramps from darker to
 * lighter than it. The first test hands ideal samples, one per module, straight to
 * classifyByMarkLevel. The parameterised one paints the same ramp and mark into an image, adds
 * blur and noise, and goes through readFittedGrid, so corner fitting and decoding are covered too.
 * Both take the ramp from backgroundAt and the mark from kMarkLevel, so changing either moves the
 * place where the contrast flips.
 */
#include "vision/MarkLevelGrid.h"
#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("4752731387422290");
constexpr float kMarkLevel = 150.0f;

// Polished metal that goes from near black on the left to a blown-out reflection on the right,
// crossing the brightness of the (evenly scattering) mark on the way.
float backgroundAt(float x, float width)
{
    // Runs from 70 at x = 0 to 230 at x = width and equals kMarkLevel halfway: 70 + 160 * 0.5 =
    // 150.
    return 70.0f + 160.0f * x / width;
}

TEST(MarkLevelGrid, ReadsModulesOnBothSidesOfAContrastFlip)
{
    const ModuleGrid truth = uinscene::encodeGrid(kUin, 16, 16);
    cv::Mat values(16, 16, CV_32F);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            values.at<float>(r, c) = truth.at(r, c) ? kMarkLevel : backgroundAt(c + 0.5f, 16);

    const MarkLevelGrid read = classifyByMarkLevel(values);
    ASSERT_EQ(read.grid.rows, 16);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            // At 16 columns the background is 75 + 10c, so the gap is |10c - 75|. Columns 4 and 11
            // give 35 and are checked; columns 5 to 10 give at most 25 and are skipped, as mark
            // and metal look nearly alike there.
            const float gap = std::abs(backgroundAt(c + 0.5f, 16) - kMarkLevel);
            if (gap > 30.0f) {
                EXPECT_EQ(read.grid.at(r, c), truth.at(r, c)) << r << "," << c;
            }
        }
    }
    EXPECT_TRUE(classifyByMarkLevel(cv::Mat(12, 12, CV_32F, cv::Scalar(100))).grid.isEmpty());
}

struct FlipCase
{
    const char *name;
    int rows;
    int cols;
    testsym::Placement placement;
};

class MarkLevelFitTest : public ::testing::TestWithParam<FlipCase>
{};

// A light mark whose contrast flips across the symbol: dark on the left, light on the right.
TEST_P(MarkLevelFitTest, ReadsAFlippedContrastSymbolFromRoughCorners)
{
    const FlipCase &fc = GetParam();
    const std::vector<std::vector<int>> cells = uinscene::encodeCells(kUin, fc.rows, fc.cols);
    const cv::Size size(480, 360);
    // Rendered with 0 for background and 255 for mark, so each pixel serves as the mark's blending
    // weight, with partial values kept where a module edge crosses a pixel.
    const cv::Mat coverage = testsym::render(cells, fc.placement, size, 0, 255, 0.9f);
    cv::Mat image(size, CV_8UC1);
    const cv::Rect box = cv::boundingRect(
        std::vector<cv::Point2f>(fc.placement.quad.begin(), fc.placement.quad.end()));
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const float a = coverage.at<uchar>(y, x) / 255.0f;
            // The ramp follows image x across the upright bounding box of the tilted symbol.
            // Clamping holds it at 70 and 230 outside the box, so the surroundings continue the
            // symbol's edge brightness.
            const float xs =
                std::clamp(static_cast<float>(x - box.x), 0.0f, static_cast<float>(box.width));
            const float ground = backgroundAt(xs, static_cast<float>(box.width));
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(a * kMarkLevel + (1 - a) * ground);
        }
    }
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, 5);
    // Edge 0-1 spans the columns: 160 / 16 and 320 / 32 both give about 10 pixels.
    const float module = static_cast<float>(cv::norm(fc.placement.quad[1] - fc.placement.quad[0])) /
                         static_cast<float>(fc.cols);
    // The corners start at quad[2], half a turn from the symbol's own order, so the reader must
    // find the orientation itself. Each is off by 0.25 module, the length of (0.15, 0.2), or about
    // 2.5 pixels.
    const cv::Point2f rough[4] = {fc.placement.quad[2] + cv::Point2f(0.15f, -0.2f) * module,
                                  fc.placement.quad[3] + cv::Point2f(-0.2f, 0.15f) * module,
                                  fc.placement.quad[0] + cv::Point2f(0.2f, -0.15f) * module,
                                  fc.placement.quad[1] + cv::Point2f(-0.15f, 0.2f) * module};

    const FittedGridRead read = readFittedGrid(image, rough);
    ASSERT_TRUE(read.decode.ok) << fc.name;
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, fc.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MarkLevelFitTest,
    ::testing::Values(FlipCase{"16x16", 16, 16, testsym::rotatedRect({240, 180}, 160, 160, 8)},
                      FlipCase{"8x32", 8, 32, testsym::rotatedRect({240, 180}, 320, 80, -5)}),
    [](const ::testing::TestParamInfo<FlipCase> &info) {
        // Suffixes must be unique within the suite, so a further shape whose name does not start
        // with 8 would clash with "square".
        return std::string(info.param.name).substr(0, 1) == "8" ? std::string("long")
                                                                : std::string("square");
    });

} // namespace
