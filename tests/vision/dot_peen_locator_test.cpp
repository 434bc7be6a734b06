#include "vision/DotDetector.h"
#include "vision/DotLattice.h"
#include "vision/DotPeenLocator.h"
#include "vision/ModuleGridOrientation.h"
#include "vision/NodeNet.h"

#include "common/DotPeenRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dotpeen_test;

namespace {

const std::string kUin = "4607012345678904";

// Reads a candidate patch as the DotPeen strategy does for one size.
cv::Mat readCandidate(const DotPeenCandidate &candidate, int rows, int cols)
{
    const std::vector<DetectedDot> dots = detectDots(candidate.patch);
    const NodeNet net = fitNodeNet(dots, rows, cols);
    if (!net.valid)
        return {};
    cv::Mat conf;
    return orientGrid(sampleNodeNet(candidate.patch, net, dots, 15.0, &conf), &conf);
}

// True when some candidate samples back to the symbol with at most `tolerance` wrong modules
// (the soft decoder corrects a few; the decode tests check that).
bool anyCandidateReads(const std::vector<DotPeenCandidate> &candidates, const cv::Mat &symbol,
                       int tolerance = 0)
{
    for (const DotPeenCandidate &c : candidates) {
        for (const auto &[rows, cols] :
             {std::pair{symbol.rows, symbol.cols}, std::pair{symbol.cols, symbol.rows}}) {
            const cv::Mat read = readCandidate(c, rows, cols);
            if (read.size() == symbol.size() && cv::countNonZero(read != symbol) <= tolerance)
                return true;
        }
    }
    return false;
}

Style smoothStyle(double angle, unsigned seed)
{
    Style style;
    style.angleDeg = angle;
    style.texture = 0.0; // the outline locator needs a quiet ground
    style.noise = 1.0;
    style.seed = seed;
    return style;
}

} // namespace

TEST(DotPeenLocator, OrdersQuadCornersWhateverTheInputOrder)
{
    std::array<cv::Point2f, 4> points{cv::Point2f(10, 10), cv::Point2f(50, 10), cv::Point2f(50, 30),
                                      cv::Point2f(10, 30)};
    std::sort(points.begin(), points.end(),
              [](auto a, auto b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
    do {
        cv::Point2f out[4];
        orderQuadCorners(points.data(), out);
        EXPECT_EQ(out[0], cv::Point2f(10, 10));
        EXPECT_EQ(out[1], cv::Point2f(50, 10));
        EXPECT_EQ(out[2], cv::Point2f(50, 30));
        EXPECT_EQ(out[3], cv::Point2f(10, 30));
    } while (std::next_permutation(points.begin(), points.end(), [](auto a, auto b) {
        return std::tie(a.x, a.y) < std::tie(b.x, b.y);
    }));

    // A diamond: points of equal y keep their input order.
    const cv::Point2f diamond[4] = {{30, 0}, {60, 30}, {30, 60}, {0, 30}};
    cv::Point2f out[4];
    orderQuadCorners(diamond, out);
    EXPECT_EQ(out[0], cv::Point2f(30, 0));
    EXPECT_EQ(out[1], cv::Point2f(60, 30));
    EXPECT_EQ(out[2], cv::Point2f(30, 60));
    EXPECT_EQ(out[3], cv::Point2f(0, 30));
    // Equal x within a pair: the second of the pair is the left one.
    const cv::Point2f vertical[4] = {{5, 0}, {5, 1}, {9, 8}, {9, 9}};
    orderQuadCorners(vertical, out);
    EXPECT_EQ(out[0], cv::Point2f(5, 1));
    EXPECT_EQ(out[1], cv::Point2f(5, 0));
    EXPECT_EQ(out[3], cv::Point2f(9, 9));
    EXPECT_EQ(out[2], cv::Point2f(9, 8));
}

TEST(DotPeenLocator, TooSmallImagesGiveNothing)
{
    EXPECT_TRUE(findDotPeenCandidates(cv::Mat()).empty());
    EXPECT_TRUE(findDotPeenCandidates(cv::Mat(29, 200, CV_8UC1, cv::Scalar(128))).empty());
    EXPECT_TRUE(findDotPeenCandidates(cv::Mat(200, 29, CV_8UC1, cv::Scalar(128))).empty());
    EXPECT_TRUE(findDotPeenCandidates(cv::Mat(30, 30, CV_8UC1, cv::Scalar(128))).empty());
}

TEST(DotPeenLocator, OutlineCandidatesCarryShapeAndRectifiedPatch)
{
    struct Case
    {
        DmtxSymbolSize size;
        double angle;
        int expectedShape;
        cv::Size expectedPatch;
    };
    // A 16x16 symbol at 10 px pitch has a box below 35000 px², so its outline is sized 14x14;
    // the strategy tries both square sizes on it.
    const Case cases[] = {
        {DmtxSymbol14x14, 10.0, 0, {140, 140}},
        {DmtxSymbol16x16, -25.0, 0, {140, 140}},
        {DmtxSymbol8x32, 8.0, 2, {320, 80}},
        {DmtxSymbol8x32, 80.0, 2, {80, 320}},
    };
    for (const Case &c : cases) {
        const cv::Mat symbol = encodeModules(kUin, c.size);
        const Rendered r = renderSymbol(symbol, {640, 480}, {320, 240}, smoothStyle(c.angle, 5));
        // The BGR path converts like the grey one.
        cv::Mat colour;
        cv::cvtColor(r.image, colour, cv::COLOR_GRAY2BGR);
        for (const cv::Mat &input : {r.image, colour}) {
            const auto candidates = findDotPeenCandidates(input);
            ASSERT_FALSE(candidates.empty()) << symbol.rows << "x" << symbol.cols;
            const DotPeenCandidate &first = candidates.front();
            EXPECT_EQ(first.shape, c.expectedShape);
            EXPECT_EQ(first.patch.size(), c.expectedPatch);
            EXPECT_EQ(first.patch.type(), CV_8UC1);
            EXPECT_GE(first.area, 5000.0);
            EXPECT_LE(first.area, 52000.0);
            EXPECT_GT(first.aspect, 0.0);
            EXPECT_LE(first.aspect, 1.0);
            // The corners enclose the symbol centre.
            const std::vector<cv::Point2f> quad(first.corners, first.corners + 4);
            EXPECT_GE(cv::pointPolygonTest(quad, cv::Point2f(320, 240), false), 0);
            // The blob box adds a margin that squeezes an 8x32 patch unevenly; square
            // symbols sample back exactly.
            if (c.expectedShape == 0) {
                EXPECT_TRUE(anyCandidateReads(candidates, symbol))
                    << symbol.rows << "x" << symbol.cols;
            }
        }
    }
}

TEST(DotLatticeSearch, RenderedLatticeCandidatesSampleBackToTheGrid)
{
    // A brushed, noisy ground defeats the outlines; the dots still form a lattice.
    const cv::Mat symbol = encodeModules(kUin, DmtxSymbol14x14);
    for (int quarter = 0; quarter < 4; ++quarter) {
        Style style;
        style.angleDeg = 12.0 + 20 * quarter;
        style.noise = 1.5;
        style.texture = 3.0;
        style.seed = 40 + quarter;
        const Rendered r = renderSymbol(turned(symbol, quarter), {480, 400}, {250, 190}, style);
        std::vector<DotPeenCandidate> candidates;
        searchDotLattice(r.image, DotPeenLocatorParams{}, candidates);
        ASSERT_FALSE(candidates.empty()) << "quarter " << quarter;
        EXPECT_LE(candidates.size(), 15u);
        for (const DotPeenCandidate &c : candidates) {
            EXPECT_EQ(c.patch.size(), c.shape == 1 ? cv::Size(160, 160) : cv::Size(140, 140));
            EXPECT_GE(c.area, 5000.0);
            EXPECT_LE(c.area, 52000.0);
            EXPECT_GE(c.aspect, 0.5);
        }
        EXPECT_TRUE(anyCandidateReads(candidates, symbol, 3)) << "quarter " << quarter;
    }
}

TEST(DotLatticeSearch, SixteenModuleWindowKeepsTheLatticeGeometry)
{
    // The 16x16 window is rendered at its median: the lattice is exact and nothing light turns
    // dark, but a symbol with more dark than light modules loses its faintest dots (the soft
    // decoder gets them as low-confidence modules).
    const cv::Mat symbol = encodeModules(kUin, DmtxSymbol16x16);
    Style style;
    style.angleDeg = 12.0;
    style.noise = 1.5;
    style.texture = 3.0;
    style.seed = 40;
    const Rendered r = renderSymbol(symbol, {480, 400}, {250, 190}, style);
    std::vector<DotPeenCandidate> candidates;
    searchDotLattice(r.image, DotPeenLocatorParams{}, candidates);
    bool found = false;
    for (const DotPeenCandidate &c : candidates) {
        if (c.shape != 1)
            continue;
        const cv::Mat read = readCandidate(c, 16, 16);
        ASSERT_EQ(read.size(), symbol.size());
        const int falseDark = cv::countNonZero(read & (symbol == 0));
        const int dark = cv::countNonZero(symbol);
        const int kept = cv::countNonZero(read & symbol);
        found |= falseDark == 0 && kept >= dark * 85 / 100;
    }
    EXPECT_TRUE(found);
}

TEST(DotLatticeSearch, SizeGateAndPlainGroundsAppendNothing)
{
    std::vector<DotPeenCandidate> candidates(1);
    const cv::Mat symbol = encodeModules(kUin, DmtxSymbol14x14);
    const Rendered narrow = renderSymbol(symbol, {239, 400}, {120, 200}, smoothStyle(0, 3));
    searchDotLattice(narrow.image, DotPeenLocatorParams{}, candidates);
    EXPECT_EQ(candidates.size(), 1u);

    Style plain;
    plain.texture = 8.0;
    plain.noise = 3.0;
    const cv::Mat metal =
        renderSymbol(cv::Mat::zeros(14, 14, CV_8U), {640, 480}, {320, 240}, plain).image;
    searchDotLattice(metal, DotPeenLocatorParams{}, candidates);
    EXPECT_EQ(candidates.size(), 1u);
}

TEST(LatticeFit, FitLatticeNeedsEighteenObservations)
{
    std::vector<LatticeObservation> obs;
    for (int k = 0; k < 17; ++k)
        obs.push_back({k % 5, k / 5, 3.0 + 10 * (k % 5) + 1.0 * (k / 5), 7.0 + 10 * (k / 5), 1.0});
    double ox, oy, ax, ay, bx, by;
    EXPECT_FALSE(fitLattice(obs, ox, oy, ax, ay, bx, by));
    obs.push_back({2, 4, 3.0 + 20 + 4, 47.0, 2.0});
    ASSERT_TRUE(fitLattice(obs, ox, oy, ax, ay, bx, by));
    EXPECT_NEAR(ox, 3.0, 1e-9);
    EXPECT_NEAR(oy, 7.0, 1e-9);
    EXPECT_NEAR(ax, 10.0, 1e-9);
    EXPECT_NEAR(ay, 0.0, 1e-9);
    EXPECT_NEAR(bx, 1.0, 1e-9);
    EXPECT_NEAR(by, 10.0, 1e-9);
}

TEST(LatticeFit, FinderScoreOfPerfectAndInvertedSymbols)
{
    for (const DmtxSymbolSize size : {DmtxSymbol14x14, DmtxSymbol16x16}) {
        const cv::Mat symbol = encodeModules(kUin, size);
        const int N = symbol.rows;
        for (int quarter = 0; quarter < 4; ++quarter) {
            const cv::Mat m = turned(symbol, quarter).clone();
            EXPECT_EQ(latticeFinderScore(m.data, N), 4 * N) << N << " quarter " << quarter;
            const cv::Mat inv = (m == 0) / 255;
            EXPECT_EQ(latticeFinderScore(inv.data, N), 0);
        }
    }
    // Uniform bits never qualify.
    const std::vector<unsigned char> none(196, 0);
    EXPECT_EQ(latticeFinderScore(none.data(), 14), 0);
}

namespace {

LatticeWindow window(int N, double score, float fill)
{
    LatticeWindow w;
    w.score = score;
    w.size = N;
    w.i0 = 0;
    w.j0 = 0;
    w.originX = 100;
    w.originY = 50;
    w.ax = 10;
    w.bx = 0;
    w.ay = 0;
    w.by = 10;
    for (int k = 0; k < N * N; ++k)
        w.values[k] = fill + float(k % 7); // levels 0..6 above fill
    w.threshold = fill + 3.0f;
    return w;
}

} // namespace

TEST(LatticeCandidates, RankingSizesAndGeometry)
{
    const DotPeenLocatorParams params;
    std::vector<DotPeenCandidate> candidates;
    std::vector<LatticeWindow> plain, enhanced;
    renderLatticeCandidates(plain, enhanced, params, candidates);
    EXPECT_TRUE(candidates.empty());

    // Four plain and three enhanced windows: the plain ones and the best enhanced are rendered.
    plain = {window(14, 1, 0), window(16, 5, 0), window(14, 3, 0), window(14, 2, 0)};
    enhanced = {window(14, 100, 0), window(14, 200, 0), window(14, 300, 0)};
    enhanced[2].i0 = 7; // mark the best enhanced one
    renderLatticeCandidates(plain, enhanced, params, candidates);
    ASSERT_EQ(candidates.size(), 1u + 3 + 3 + 3 + 3);
    EXPECT_EQ(candidates[0].shape, 1); // the size-16 plain window ranks first
    EXPECT_EQ(candidates[0].patch.size(), cv::Size(160, 160));
    for (size_t k = 1; k < candidates.size(); ++k) {
        EXPECT_EQ(candidates[k].shape, 0);
        EXPECT_EQ(candidates[k].patch.size(), cv::Size(140, 140));
    }
    // The last three come from the best enhanced window, seven lattice columns to the right.
    EXPECT_NEAR(candidates.back().corners[0].x, 100 - 5 + 70, 1e-4);
    // |a| = |b| = 10, N = 14: area 19600, aspect 1; corners on the outer module edges.
    EXPECT_DOUBLE_EQ(candidates[1].area, 19600.0);
    EXPECT_DOUBLE_EQ(candidates[1].aspect, 1.0);
    EXPECT_EQ(candidates[1].corners[0], cv::Point2f(95, 45));
    EXPECT_EQ(candidates[1].corners[2], cv::Point2f(235, 185));
}

TEST(LatticeCandidates, DotLevelsFollowTheModuleValues)
{
    LatticeWindow w = window(14, 1, 0);
    // Values: module (0,0) far above the threshold, (13,13) just above, (0,1) equal to it.
    for (int k = 0; k < 196; ++k)
        w.values[k] = float(k % 10); // p15 = 1, p90 = 9
    w.threshold = 5.0f;
    w.values[0] = 100.0f;
    w.values[195] = 5.001f;
    w.values[1] = 5.0f;
    std::vector<LatticeWindow> plain{w}, enhanced;
    std::vector<DotPeenCandidate> candidates;
    renderLatticeCandidates(plain, enhanced, DotPeenLocatorParams{}, candidates);
    ASSERT_EQ(candidates.size(), 3u);
    const cv::Mat &patch = candidates[0].patch;
    EXPECT_EQ(patch.at<uchar>(5, 5), 40);     // strongest
    EXPECT_EQ(patch.at<uchar>(135, 135), 80); // just above the threshold
    EXPECT_EQ(patch.at<uchar>(5, 15), 203);   // equal to the threshold: faint
    EXPECT_EQ(patch.at<uchar>(0, 0), 215);    // ground
    // Values at or below p15 are not drawn: module (0, 2) holds 2 > p15, (1, 2) holds 6.
    EXPECT_EQ(patch.at<uchar>(5, 105), 215); // module (0, 10) holds 0
}
