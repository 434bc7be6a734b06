#include "vision/ShadedSymbolLocator.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

// Largest distance between the quad's corners and the placement's, over every start corner
// and winding.
double cornerError(const std::array<cv::Point2f, 4> &quad, const testsym::Placement &p)
{
    double best = 1e9;
    for (int start = 0; start < 4; ++start) {
        for (const int step : {1, 3}) {
            double worst = 0;
            for (int j = 0; j < 4; ++j)
                worst = std::max<double>(
                    worst, cv::norm(quad[static_cast<size_t>((start + step * j) % 4)] -
                                    p.quad[static_cast<size_t>(j)]));
            best = std::min(best, worst);
        }
    }
    return best;
}

// Brushed metal: fine streaks along one direction.
cv::Mat brushedSurface(cv::Size size, int level, double strength, unsigned seed)
{
    cv::Mat streaks(size, CV_32F);
    cv::theRNG().state = seed;
    cv::randn(streaks, 0, strength);
    cv::blur(streaks, streaks, cv::Size(41, 1));
    cv::Mat out;
    streaks.convertTo(out, CV_8U, 3.0, level);
    return out;
}

struct ShadedCase
{
    const char *name;
    int rows;
    int cols;
    float moduleSide;
    int ink; // the surface is 170
    double blur;
};

class ShadedSymbolLocatorTest : public ::testing::TestWithParam<ShadedCase>
{};

TEST_P(ShadedSymbolLocatorTest, FramesTheSymbolWithinAModule)
{
    const ShadedCase &sc = GetParam();
    const ModuleGrid grid =
        uinscene::encodeGrid(QStringLiteral("8051447290316625"), sc.rows, sc.cols);
    std::vector<std::vector<int>> cells(sc.rows, std::vector<int>(sc.cols, 0));
    for (int r = 0; r < sc.rows; ++r)
        for (int c = 0; c < sc.cols; ++c)
            cells[r][c] = grid.at(r, c);
    const testsym::Placement p =
        testsym::rotatedRect({330, 170}, sc.moduleSide * sc.cols, sc.moduleSide * sc.rows, 24);
    const cv::Mat symbol = testsym::render(cells, p, {600, 340}, 170, sc.ink);
    cv::Mat image;
    cv::addWeighted(symbol, 1.0, brushedSurface(symbol.size(), 0, 2.0, 6), 1.0, 0.0, image);
    cv::GaussianBlur(image, image, {}, sc.blur);

    const auto quads = locateShadedSymbols(image, 2);
    ASSERT_FALSE(quads.empty()) << sc.name;
    EXPECT_LT(cornerError(quads.front(), p), 1.2 * sc.moduleSide) << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Marks, ShadedSymbolLocatorTest,
                         ::testing::Values(ShadedCase{"blurred 14x14", 14, 14, 3.0f, 110, 1.5},
                                           ShadedCase{"faint 16x16", 16, 16, 2.6f, 150, 0.6},
                                           ShadedCase{"light 8x32", 8, 32, 3.0f, 215, 1.0}),
                         [](const ::testing::TestParamInfo<ShadedCase> &info) {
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
