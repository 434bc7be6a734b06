// Detector, node net, sampling and orientation together on rendered candidate patches
// (10 px per module, as the locator rectifies them).

#include "vision/DotDetector.h"
#include "vision/ModuleGridOrientation.h"
#include "vision/NodeNet.h"

#include "common/DotPeenRenderer.h"

#include <gtest/gtest.h>

using namespace dotpeen_test;

namespace {

struct PatchCase
{
    DmtxSymbolSize size;
    int quarterTurns;
    int polarity;
    unsigned seed;
};

// Takes the size of the grid as it lies in the patch, not of the upright symbol; orientGrid then
// undoes the rotation. An empty result means no node net could be fitted to the dots.
cv::Mat readPatch(const cv::Mat &patch, int rows, int cols, int polarity)
{
    DotDetectorParams params;
    params.polarity = polarity;
    const std::vector<DetectedDot> dots = detectDots(patch, params);
    const NodeNet net = fitNodeNet(dots, rows, cols);
    if (!net.valid)
        return {};
    cv::Mat conf;
    const cv::Mat modules = sampleNodeNet(patch, net, dots, 15.0, &conf);
    return orientGrid(modules, &conf);
}

} // namespace

TEST(DotPeenPatchPipeline, ReadsTheRenderedGridInEveryRotationAndPolarity)
{
    const std::string uin = "4607012345678904";
    int failures = 0;
    for (const DmtxSymbolSize size : {DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol8x32}) {
        const cv::Mat symbol = encodeModules(uin, size);
        ASSERT_FALSE(symbol.empty());
        for (int quarter = 0; quarter < 4; ++quarter) {
            for (const int polarity : {-1, 1}) {
                const cv::Mat modules = turned(symbol, quarter);
                Style style;
                style.polarity = polarity;
                // Dark dots get a light ground and bright dots a dark one, leaving grey levels
                // free on the side where the dots go.
                style.groundLevel = polarity < 0 ? 170 : 70;
                // Gives 17 to 34 with no repeats among the eight quarter and polarity pairs, so
                // each has its own noise.
                style.seed = 17 + quarter * 5 + (polarity + 1);
                style.shading = 20;
                // An 8x32 symbol after one quarter turn has 32 rows and 8 columns, so its patch is
                // 80 px wide and 320 px high.
                const cv::Size patchSize(modules.cols * 10, modules.rows * 10);
                const Rendered r = renderSymbol(
                    modules, patchSize,
                    cv::Point2f(patchSize.width / 2.0f, patchSize.height / 2.0f), style);
                const cv::Mat read = readPatch(r.image, modules.rows, modules.cols, polarity);
                // Sizes are compared first because != on matrices of different size throws in
                // OpenCV.
                const bool ok = !read.empty() && read.size() == symbol.size() &&
                                cv::countNonZero(read != symbol) == 0;
                EXPECT_TRUE(ok) << symbol.rows << "x" << symbol.cols << " quarter " << quarter
                                << " polarity " << polarity;
                failures += !ok;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}
