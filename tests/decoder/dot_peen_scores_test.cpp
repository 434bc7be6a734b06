#include "decoder/DotPeenScores.h"

#include "common/DotPeenRenderer.h"

#include <gtest/gtest.h>

using dotpeen_test::encodeModules;
using dotpeen_test::turned;

namespace {

const std::string kUin = "1234567890123456";

cv::Mat inverted(const cv::Mat &m)
{
    return (m == 0) / 255;
}

} // namespace

TEST(DotPeenScores, SquarePatternScoreFindsTheLayoutInAnyRotation)
{
    const cv::Mat s14 = encodeModules(kUin, DmtxSymbol14x14);
    const cv::Mat s16 = encodeModules(kUin, DmtxSymbol16x16);
    for (int quarter = 0; quarter < 4; ++quarter) {
        EXPECT_EQ(squarePatternScore(turned(s14, quarter)), 56) << quarter;
        EXPECT_EQ(squarePatternScore(turned(s16, quarter)), 64) << quarter;
        EXPECT_EQ(squarePatternScore(inverted(turned(s14, quarter))), 0) << quarter;
    }
    // A solid side with only 9 of 14 dark cells fails its minimum of 10.
    cv::Mat weak = s14.clone();
    for (int c = 0; c < 5; ++c)
        weak.at<uchar>(13, 2 * c + 1) = 0;
    EXPECT_EQ(squarePatternScore(weak), 0);
    // One light cell less still passes, and costs one match.
    cv::Mat ten = s14.clone();
    for (int c = 0; c < 4; ++c)
        ten.at<uchar>(13, 2 * c + 1) = 0;
    EXPECT_EQ(squarePatternScore(ten), 52);
    EXPECT_EQ(squarePatternScore(cv::Mat::zeros(8, 32, CV_8U)), 0);
}

TEST(DotPeenScores, FinderPatternOfRectangularGrids)
{
    const cv::Mat s = encodeModules(kUin, DmtxSymbol8x32);
    ASSERT_EQ(s.size(), cv::Size(32, 8));
    EXPECT_EQ(scoreFinderPattern(s, false, false), 76);
    EXPECT_EQ(scoreFinderPattern(s, true, false), 0); // the dark bottom row has no light cells
    // Mirrored placements find the mirrored symbol.
    cv::Mat flipped;
    cv::flip(s, flipped, -1); // solid row on top, solid column on the right
    EXPECT_EQ(scoreFinderPattern(flipped, true, true), 76);
    // The portrait form is the landscape form of the transpose.
    const cv::Mat portrait = s.t();
    EXPECT_EQ(scoreFinderPattern(portrait, false, false), 76);
    EXPECT_EQ(scoreFinderPattern(cv::Mat(), false, false), 0);
}

TEST(DotPeenScores, ImageStatsOfUnusableUniformAndRankedPatches)
{
    DotPeenCandidate c;
    c.patch = cv::Mat(7, 200, CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(dotPeenImageStats(c, 0), -1e9);
    c.patch = cv::Mat(140, 140, CV_8UC3, cv::Scalar(100, 100, 100));
    EXPECT_EQ(dotPeenImageStats(c, 0), -1e9);

    // Uniform grey: range 0 - 2, no edges, every sample at or below mid (darkTerm -1).
    c.patch = cv::Mat(140, 140, CV_8UC1, cv::Scalar(128));
    c.shape = 0;
    c.aspect = 1.0;
    c.area = 16000.0;
    EXPECT_NEAR(dotPeenImageStats(c, 0), 2 * -2.0 + 1.2 * -1.0 + 1.0 + 0.5 + 0.25, 1e-12);
    EXPECT_NEAR(dotPeenImageStats(c, 0) - dotPeenImageStats(c, 4), 0.125, 1e-12);

    // A dotted patch outranks it; an 8x32 candidate prefers an aspect of 0.25.
    DotPeenCandidate dotted = c;
    dotted.patch = cv::Mat(140, 140, CV_8UC1, cv::Scalar(190));
    for (int r = 0; r < 14; ++r)
        for (int col = 0; col < 14; ++col)
            if ((r * 3 + col) % 3 == 0)
                cv::circle(dotted.patch, {10 * col + 5, 10 * r + 5}, 3, cv::Scalar(60), cv::FILLED);
    EXPECT_GT(dotPeenImageStats(dotted, 0), dotPeenImageStats(c, 0) + 3.0);
    DotPeenCandidate rect = dotted;
    rect.shape = 2;
    rect.aspect = 0.25;
    DotPeenCandidate skewed = rect;
    skewed.aspect = 0.4;
    EXPECT_NEAR(dotPeenImageStats(rect, 0) - dotPeenImageStats(skewed, 0), 0.6, 1e-12);
}
