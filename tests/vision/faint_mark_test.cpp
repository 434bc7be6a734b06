#include "vision/LocalContrast.h"
#include "vision/NeuralDataMatrixDetector.h"
#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

const QString kUin = QStringLiteral("6290451837712048");

// Polished metal under a ring light: a dark surface crossed by a reflection band whose
// brightness swings far more across the symbol than the frosted mark stands out from it.
cv::Mat faintMarkOnReflection(const testsym::Placement &placement, int rows, int cols,
                              cv::Size size, float markContrast, unsigned seed)
{
    const cv::Mat coverage =
        testsym::render(uinscene::encodeCells(kUin, rows, cols), placement, size, 0, 255, 0.95f);
    const cv::Point2f centre = (placement.quad[0] + placement.quad[2]) * 0.5f;
    const float reach = static_cast<float>(cv::norm(placement.quad[1] - placement.quad[0])) * 0.4f;
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // The band runs at a slant through a point beside the symbol's centre.
            const float d = (0.8f * (x - centre.x) + 0.6f * (y - centre.y) - reach * 0.5f) / reach;
            const float ground = 40.0f + 150.0f * std::exp(-d * d);
            const float mark = coverage.at<uchar>(y, x) / 255.0f;
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(ground + markContrast * mark);
        }
    }
    cv::GaussianBlur(image, image, {}, 0.9);
    testsym::addNoise(image, 2.0, seed);
    return image;
}

TEST(LocalContrast, TakesOutTheShadingAndKeepsTheModules)
{
    // A ramp of 120 levels with a 6-level checker on it: after flattening, the checker's two
    // levels lie on either side of the middle everywhere along the ramp.
    cv::Mat image(64, 256, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<uchar>(y, x) =
                cv::saturate_cast<uchar>(60 + x * 120 / 256 + (((x / 8) + (y / 8)) % 2) * 6);
    const cv::Mat flat = normaliseLocalContrast(image, 12.0);
    ASSERT_EQ(flat.type(), CV_32F);
    for (int x = 28; x < 228; x += 8) {
        const bool light = ((x / 8) + (28 / 8)) % 2 == 1;
        const float v = flat.at<float>(28, x);
        EXPECT_TRUE(light ? v > 140.0f : v < 116.0f) << x << ": " << v;
    }
    const cv::Mat even = normaliseLocalContrast(cv::Mat(32, 32, CV_8UC1, cv::Scalar(90)), 6.0);
    EXPECT_NEAR(cv::mean(even)[0], 128.0, 1e-3);
}

struct FaintCase
{
    const char *name;
    int rows;
    int cols;
    float moduleSide;
};

class FaintMarkTest : public ::testing::TestWithParam<FaintCase>
{};

// A mark 9 grey levels above a reflection band that swings by 150: the grid fit reads it from
// rough corners once the shading is taken out.
TEST_P(FaintMarkTest, GridFitReadsAFaintMarkOnAReflectionBand)
{
    const FaintCase &fc = GetParam();
    const testsym::Placement placement =
        testsym::rotatedRect({240, 180}, fc.moduleSide * fc.cols, fc.moduleSide * fc.rows, 12);
    const cv::Mat image = faintMarkOnReflection(placement, fc.rows, fc.cols, {480, 360}, 9.0f, 3);
    const float m = fc.moduleSide;
    const cv::Point2f rough[4] = {placement.quad[0] + cv::Point2f(0.3f, -0.25f) * m,
                                  placement.quad[1] + cv::Point2f(-0.2f, 0.3f) * m,
                                  placement.quad[2] + cv::Point2f(0.25f, 0.2f) * m,
                                  placement.quad[3] + cv::Point2f(-0.3f, -0.2f) * m};

    const FittedGridRead read = readFittedGridFlattened(image, rough);
    ASSERT_TRUE(read.decode.ok) << fc.name;
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, fc.rows);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FaintMarkTest,
                         ::testing::Values(FaintCase{"square", 16, 16, 9.0f},
                                           FaintCase{"long", 8, 32, 8.0f}),
                         [](const ::testing::TestParamInfo<FaintCase> &info) {
                             return std::string(info.param.name);
                         });

// The whole detector on a frame: no detector frames the faint mark on the band as it is; with the
// shading taken out it is found and read. Bare metal under the same band reads nothing.
TEST(FaintMarkFrame, DetectorFindsAFaintMarkOnAReflectionBand)
{
    NeuralDataMatrixDetector detector{NeuralDetectorConfig{}};
    ASSERT_TRUE(detector.isReady());
    const testsym::Placement placement = testsym::rotatedRect({700, 380}, 144, 144, 20);
    const cv::Mat image = faintMarkOnReflection(placement, 16, 16, {1280, 720}, 9.0f, 5);
    const NeuralDetectionResult result = detector.processFrame(image, cv::Rect());
    ASSERT_TRUE(result.decoded);
    EXPECT_EQ(result.text, kUin);

    const cv::Mat bare = faintMarkOnReflection(placement, 16, 16, {1280, 720}, 0.0f, 5);
    EXPECT_FALSE(detector.processFrame(bare, cv::Rect()).decoded);
}

} // namespace
