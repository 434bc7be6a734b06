/*
 * Renders data matrix symbols on streaky metal, locates them in a half-size copy and reads them
 * from the full-size image through the grid fit. The first quad returned is scaled back and handed
 * to readFittedGrid, so a case passes only if the decoded text matches the encoded one. A separate
 * test expects no quads on bare metal or on an empty image.
 */
#include "vision/ShadedSymbolLocator.h"
#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

// Brushed metal: fine streaks along one direction.
cv::Mat brushedSurface(cv::Size size, int level, double strength, unsigned seed)
{
    cv::Mat streaks(size, CV_32F);
    cv::theRNG().state = seed;
    cv::randn(streaks, 0, strength);
    cv::blur(streaks, streaks, cv::Size(41, 1));
    cv::Mat out;
    // Averaging 41 independent values divides their spread by about 6.4, so a strength of 2 ends,
    // after the factor 3, at roughly 0.9 grey levels.
    streaks.convertTo(out, CV_8U, 3.0, level);
    return out;
}

const QString kUin = QStringLiteral("8051447290316625");

struct ShadedCase
{
    const char *name;
    int rows;
    int cols;
    float moduleSide; // pixels of the full-resolution frame
    int ink;          // the surface is 170
    double blur;
};

class ShadedSymbolLocatorTest : public ::testing::TestWithParam<ShadedCase>
{};

// The quad found on the half-size working image, scaled back, is close enough for the grid fit
// to read the symbol at full resolution.
TEST_P(ShadedSymbolLocatorTest, FramesTheSymbolForTheGridFit)
{
    const ShadedCase &sc = GetParam();
    const std::vector<std::vector<int>> cells = uinscene::encodeCells(kUin, sc.rows, sc.cols);
    const testsym::Placement p =
        testsym::rotatedRect({660, 340}, sc.moduleSide * sc.cols, sc.moduleSide * sc.rows, 24);
    const cv::Mat symbol = testsym::render(cells, p, {1200, 680}, 170, sc.ink);
    cv::Mat image;
    // With level 0 the negative streaks saturate to 0 in the 8-bit image, so the texture can only
    // brighten the symbol.
    cv::addWeighted(symbol, 1.0, brushedSurface(symbol.size(), 0, 2.0, 6), 1.0, 0.0, image);
    cv::GaussianBlur(image, image, {}, sc.blur);
    cv::Mat half;
    cv::resize(image, half, {}, 0.5, 0.5, cv::INTER_AREA);

    const auto quads = locateShadedSymbols(half, 2);
    ASSERT_FALSE(quads.empty()) << sc.name;
    cv::Point2f quad[4];
    // Pixel centres lie at whole coordinates, so doubling needs the half-pixel shift: half-size
    // pixel 10 covers full-size pixels 20 and 21, and (10 + 0.5) * 2 - 0.5 = 20.5 is their middle.
    for (int j = 0; j < 4; ++j)
        quad[j] = (quads.front()[static_cast<size_t>(j)] + cv::Point2f(0.5f, 0.5f)) * 2.0f -
                  cv::Point2f(0.5f, 0.5f);
    const FittedGridRead read = readFittedGrid(image, quad);
    ASSERT_TRUE(read.decode.ok) << sc.name;
    EXPECT_EQ(read.decode.text, kUin);
}

INSTANTIATE_TEST_SUITE_P(Marks, ShadedSymbolLocatorTest,
                         ::testing::Values(ShadedCase{"blurred 14x14", 14, 14, 7.0f, 110, 3.0},
                                           ShadedCase{"faint 16x16", 16, 16, 6.0f, 150, 1.2},
                                           ShadedCase{"light 8x32", 8, 32, 6.0f, 215, 2.0}),
                         [](const ::testing::TestParamInfo<ShadedCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "faint 16x16" becomes "faint_16x16".
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(ShadedSymbolLocator, FindsNothingOnBareMetal)
{
    cv::Mat image = brushedSurface({600, 340}, 170, 2.0, 8);
    cv::GaussianBlur(image, image, {}, 1.0);
    EXPECT_TRUE(locateShadedSymbols(image, 2).empty());
    EXPECT_TRUE(locateShadedSymbols(cv::Mat(), 2).empty());
}

} // namespace
