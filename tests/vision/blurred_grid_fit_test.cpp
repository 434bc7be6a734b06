#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("6193008274511536");

struct BlurCase
{
    const char *name;
    int rows;
    int cols;
    float moduleSide; // pixels
    double blurSigma; // pixels, the optics' blur
    int paper;
    int ink;
    double noise;
};

class BlurredGridFitTest : public ::testing::TestWithParam<BlurCase>
{};

// A symbol blurred by about half a module: the finder and timing modules read barely apart, and
// a grid that drifts off the symbol towards the bright surface around it scores as well as the
// right one unless the surface itself is part of the fit.
TEST_P(BlurredGridFitTest, ReadsFromCornersAFewPixelsOff)
{
    const BlurCase &bc = GetParam();
    const std::vector<std::vector<int>> cells = uinscene::encodeCells(kUin, bc.rows, bc.cols);
    const testsym::Placement p =
        testsym::rotatedRect({240, 180}, bc.moduleSide * bc.cols, bc.moduleSide * bc.rows, -18);
    cv::Mat image = testsym::render(cells, p, {480, 360}, bc.paper, bc.ink);
    cv::GaussianBlur(image, image, {}, bc.blurSigma);
    testsym::addNoise(image, bc.noise, 3);

    const cv::Point2f off[4] = {{5, -4}, {-4, -5}, {-5, 4}, {4, 5}};
    cv::Point2f quad[4];
    for (int j = 0; j < 4; ++j)
        quad[j] = p.quad[static_cast<size_t>(j)] + off[j] * (bc.moduleSide / 10.0f);
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok) << bc.name;
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, bc.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Optics, BlurredGridFitTest,
    ::testing::Values(BlurCase{"14x14 blurred", 14, 14, 8.0f, 3.5, 190, 90, 2.0},
                      BlurCase{"16x16 blurred", 16, 16, 9.0f, 4.5, 180, 80, 2.0},
                      BlurCase{"14x14 faint", 14, 14, 8.0f, 2.5, 160, 138, 3.0},
                      // Blurred by half a module: the plain threshold misreads the timing.
                      BlurCase{"14x14 half a module", 14, 14, 8.0f, 4.0, 190, 90, 2.0}),
    [](const ::testing::TestParamInfo<BlurCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

} // namespace
