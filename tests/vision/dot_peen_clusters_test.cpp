/*
 * Renders dot-peened symbols at known corners and checks that grouping the dots recovers the
 * outline, the symbol size and the rectified patch. Each image goes to the search together with
 * its half-size copy, and the first candidate is compared with the renderer's corners. Corner
 * limits are half a module pitch, tight enough to notice a lost or extra line of dots. Bare ground
 * and empty images must give no candidates.
 */
#include "vision/DotPeenClusters.h"

#include "common/DotPeenRenderer.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace dotpeen_test;

namespace {

// At an exact factor of two INTER_AREA averages each 2x2 block, which keeps small dots visible and
// damps noise. An empty image must not be passed here, because cv::resize throws on it.
cv::Mat halfSize(const cv::Mat &image)
{
    cv::Mat half;
    cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    return half;
}

// Compares corner by corner, so the rendered corners are first put into the order of
// orderQuadCorners, which candidate.corners is expected to follow already. Returning the worst
// distance instead of the mean keeps one misplaced corner from hiding behind three good ones.
double farthestCornerMiss(const DotPeenCandidate &candidate,
                          const std::array<cv::Point2f, 4> &corners)
{
    cv::Point2f expected[4];
    orderQuadCorners(corners.data(), expected);
    double worst = 0.0;
    for (int k = 0; k < 4; ++k)
        worst = std::max(worst, cv::norm(candidate.corners[k] - expected[k]));
    return worst;
}

} // namespace

TEST(DotPeenClusters, OutlineAndSizeComeFromTheDotsThemselves)
{
    struct Case
    {
        const char *name;
        DmtxSymbolSize size;
        double pitch;
        double angle;
        int shape;
    };
    // Sizes where the gradient outline is loose: a long 8x32 and small modules.
    const Case cases[] = {{"8x32 turned", DmtxSymbol8x32, 11.0, 28.0, 2},
                          {"small 16x16", DmtxSymbol16x16, 8.0, 15.0, 1},
                          {"14x14", DmtxSymbol14x14, 9.0, 62.0, 0}};
    for (const Case &c : cases) {
        Style style;
        style.pitch = c.pitch;
        style.angleDeg = c.angle;
        style.noise = 2.0;
        style.texture = 3.0;
        style.seed = 7;
        const Rendered r =
            renderSymbol(encodeModules("4607012345678904", c.size), {480, 480}, {240, 240}, style);
        const std::vector<DotPeenCandidate> found =
            dotClusterCandidates(r.image, halfSize(r.image));
        ASSERT_FALSE(found.empty()) << c.name;
        // Shape indices as used here: 0 is 14x14, 1 is 16x16 and 2 is 8x32.
        EXPECT_EQ(found.front().shape, c.shape) << c.name;
        // At a pitch of 11 the limit is 5.5 px. Dropping an outer row or column would shift two
        // corners by about a full pitch and fail.
        EXPECT_LT(farthestCornerMiss(found.front(), r.corners), 0.5 * c.pitch) << c.name;
    }
}

TEST(DotPeenClusters, TiltedSymbolsKeepAllTheirLines)
{
    // A tilted item changes the pitch along the symbol: a lattice measured from one dot loses
    // the far lines.
    struct Case
    {
        const char *name;
        cv::Mat modules;
        double perspective;
        double angle;
    };
    const Case cases[] = {
        {"tilted 8x32", encodeModules("4607012345678904", DmtxSymbol8x32), 0.04, 8.0},
        {"tilted 16x16", encodeModules("4607012345678904", DmtxSymbol16x16), 0.06, 35.0},
    };
    for (const Case &c : cases) {
        // Three seeds per symbol, so that a pass doesn't hang on one lucky noise pattern.
        for (const unsigned seed : {3u, 4u, 5u}) {
            Style style;
            style.pitch = 10.0;
            style.angleDeg = c.angle;
            style.perspective = c.perspective;
            style.noise = 2.0;
            style.texture = 3.0;
            style.seed = seed;
            const Rendered r = renderSymbol(c.modules, {480, 480}, {240, 240}, style);
            const std::vector<DotPeenCandidate> found =
                dotClusterCandidates(r.image, halfSize(r.image));
            ASSERT_FALSE(found.empty()) << c.name << " seed " << seed;
            EXPECT_TRUE(found.front().onLattice);
            EXPECT_LT(farthestCornerMiss(found.front(), r.corners), 0.5 * style.pitch)
                << c.name << " seed " << seed;
        }
    }
}

TEST(DotPeenClusters, BareMetalGivesNothing)
{
    Style metal;
    metal.noise = 3.0;
    metal.texture = 8.0;
    // An all-zero module matrix draws no dots, leaving only textured, noisy ground.
    const Rendered bare =
        renderSymbol(cv::Mat::zeros(14, 14, CV_8U), {480, 480}, {240, 240}, metal);
    EXPECT_TRUE(dotClusterCandidates(bare.image, halfSize(bare.image)).empty());
    EXPECT_TRUE(dotClusterCandidates(cv::Mat(), cv::Mat()).empty());
}

TEST(DotPeenClusters, PatchHoldsExactlyTheSymbolsLines)
{
    // A row of stray pits on the lattice one module beside the symbol widens the dots' range to
    // 15 columns; the patch must still hold the 14 columns of the symbol, module for module.
    const cv::Mat symbol = encodeModules("4607012345678904", DmtxSymbol14x14);
    cv::Mat modules = cv::Mat::zeros(14, 15, CV_8U);
    symbol.copyTo(modules(cv::Rect(0, 0, 14, 14)));
    // Adds six pits, in rows 1, 3, 5, 7, 9 and 11 of the extra column 14.
    for (int r = 1; r < 13; r += 2)
        modules.at<uchar>(r, 14) = 1;
    Style style;
    style.pitch = 10.0;
    style.angleDeg = 20.0;
    style.noise = 2.0;
    style.texture = 3.0;
    style.seed = 7;
    const Rendered r = renderSymbol(modules, {480, 480}, {240, 240}, style);
    const std::vector<DotPeenCandidate> found = dotClusterCandidates(r.image, halfSize(r.image));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().shape, 0);
    // 14 modules at 10 px each; keeping the stray column would make the patch 150 px wide.
    EXPECT_EQ(found.front().patch.size(), cv::Size(140, 140));
    // The corners of the 14 symbol columns, not of the 15 rendered ones.
    const cv::Point2f tl = r.corners[0], tr = r.corners[1], br = r.corners[2], bl = r.corners[3];
    // The left corners are shared with the rendered grid, and the right ones lie 14/15 of the way
    // along the top and bottom edges, about 140 of 150 px.
    const std::array<cv::Point2f, 4> symbolCorners{tl, tl + (tr - tl) * (14.0f / 15.0f),
                                                   bl + (br - bl) * (14.0f / 15.0f), bl};
    // Half the pitch of 10: including the stray column would put the right corners about 10 px
    // off.
    EXPECT_LT(farthestCornerMiss(found.front(), symbolCorners), 5.0);
}
