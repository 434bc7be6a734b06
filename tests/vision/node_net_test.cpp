#include "vision/NodeNet.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace {

std::vector<DetectedDot> lattice(int rows, int cols, double pitch, double x0 = 5, double y0 = 5,
                                 double strength = 1.0)
{
    std::vector<DetectedDot> dots;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            dots.push_back({x0 + c * pitch, y0 + r * pitch, 3.0, strength});
    return dots;
}

} // namespace

TEST(NodeNet, RejectsTooFewDotsAndDegenerateSizes)
{
    EXPECT_FALSE(fitNodeNet(lattice(1, 5, 10), 14, 14).valid);
    EXPECT_FALSE(fitNodeNet(lattice(14, 14, 10), 1, 14).valid);
    EXPECT_FALSE(fitNodeNet(lattice(14, 14, 10), 14, 1).valid);
    // All dots on one spot: no pitch.
    EXPECT_FALSE(fitNodeNet(std::vector<DetectedDot>(10, DetectedDot{3, 3, 3, 1}), 14, 14).valid);
}

TEST(NodeNet, FitsAFullLatticeAndIgnoresAnOffGridDot)
{
    auto dots = lattice(14, 14, 10.0);
    const NodeNet net = fitNodeNet(dots, 14, 14);
    ASSERT_TRUE(net.valid);
    EXPECT_NEAR(net.colStepX, 10.0, 1e-3);
    EXPECT_NEAR(net.colStepY, 0.0, 1e-3);
    EXPECT_NEAR(net.rowStepX, 0.0, 1e-3);
    EXPECT_NEAR(net.rowStepY, 10.0, 1e-3);
    EXPECT_NEAR(net.originX, 5.0, 1e-3);
    EXPECT_NEAR(net.originY, 5.0, 1e-3);
    EXPECT_NEAR(net.meanResidual, 0.0, 1e-3);
    EXPECT_EQ(net.rows, 14);
    EXPECT_EQ(net.cols, 14);

    dots.push_back({60.0, 45.0, 3.0, 1.0}); // halfway between two row neighbours
    const NodeNet same = fitNodeNet(dots, 14, 14);
    ASSERT_TRUE(same.valid);
    EXPECT_NEAR(same.originX, net.originX, 1e-3);
    EXPECT_NEAR(same.colStepX, net.colStepX, 1e-3);
    EXPECT_NEAR(same.meanResidual, 0.0, 1e-3);
}

TEST(NodeNet, FollowsASlightlyTurnedLatticeWithHoles)
{
    std::vector<DetectedDot> dots;
    const double a = 5.0 * CV_PI / 180.0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            if ((r * 7 + c * 3) % 5 != 0) // leave holes like data modules do
                dots.push_back({80 + 9.0 * (c * std::cos(a) - r * std::sin(a)),
                                20 + 9.0 * (c * std::sin(a) + r * std::cos(a)), 3, 1});
    const NodeNet net = fitNodeNet(dots, 16, 16);
    ASSERT_TRUE(net.valid);
    EXPECT_NEAR(std::hypot(net.colStepX, net.colStepY), 9.0, 0.05);
    EXPECT_NEAR(std::hypot(net.rowStepX, net.rowStepY), 9.0, 0.05);
    EXPECT_LT(net.meanResidual, 0.05);
}

TEST(NodeNet, FindsTheStepsOfATurnedOrUnevenlyScaledLattice)
{
    // Patches cut by a loose or skewed outline: the dots' extent overstates the pitch, so a
    // pitch range taken from it lets diagonal neighbours into the step estimate.
    struct Case
    {
        const char *name;
        int rows, cols;
        double angleDeg, colPitch, rowPitch;
    };
    const Case cases[] = {{"14x14 turned 12 degrees", 14, 14, 12.0, 7.5, 7.5},
                          {"8x32 with squeezed rows", 8, 32, 4.0, 9.5, 6.0},
                          {"16x16 turned 35 degrees", 16, 16, 35.0, 8.0, 8.0}};
    for (const Case &k : cases) {
        const double a = k.angleDeg * CV_PI / 180.0;
        std::vector<DetectedDot> dots;
        for (int r = 0; r < k.rows; ++r)
            for (int c = 0; c < k.cols; ++c)
                if (r == k.rows - 1 || c == 0 || (r * 7 + c * 3) % 5 > 1)
                    dots.push_back(
                        {100 + k.colPitch * c * std::cos(a) - k.rowPitch * r * std::sin(a),
                         20 + k.colPitch * c * std::sin(a) + k.rowPitch * r * std::cos(a), 3, 1});
        const NodeNet net = fitNodeNet(dots, k.rows, k.cols);
        ASSERT_TRUE(net.valid) << k.name;
        EXPECT_NEAR(std::hypot(net.colStepX, net.colStepY), k.colPitch, 0.05) << k.name;
        EXPECT_NEAR(std::hypot(net.rowStepX, net.rowStepY), k.rowPitch, 0.05) << k.name;
        EXPECT_LT(net.meanResidual, 0.05) << k.name;
    }
}

TEST(NodeNet, ColumnWindowPrefersHeavierBorderThenCentre)
{
    // Only 13 occupied columns for a 14-column net: the window may start at column 0 or -1.
    // Heavier dots in column 12 pull the window's border onto it.
    auto dots = lattice(14, 13, 10.0);
    for (DetectedDot &d : dots)
        if (std::abs(d.x - (5 + 12 * 10.0)) < 1e-9)
            d.strength = 3.0;
    const NodeNet heavyRight = fitNodeNet(dots, 14, 14);
    ASSERT_TRUE(heavyRight.valid);
    EXPECT_NEAR(heavyRight.originX, -5.0, 1e-3); // window starts one column left of the dots

    auto mirrored = lattice(14, 13, 10.0);
    for (DetectedDot &d : mirrored)
        if (std::abs(d.x - 5.0) < 1e-9)
            d.strength = 3.0;
    const NodeNet heavyLeft = fitNodeNet(mirrored, 14, 14);
    ASSERT_TRUE(heavyLeft.valid);
    EXPECT_NEAR(heavyLeft.originX, 5.0, 1e-3);
}

TEST(NodeNet, SamplesDotsAndContrastWithConfidences)
{
    NodeNet net;
    net.originX = 10;
    net.originY = 10;
    net.colStepX = 10;
    net.rowStepY = 10;
    net.rows = 1;
    net.cols = 4;
    net.valid = true;

    cv::Mat patch(40, 60, CV_8UC1, cv::Scalar(150));
    // Node (0, 1) at (20, 10): a dark spot without a detected dot, ring 40 levels brighter.
    cv::rectangle(patch, cv::Rect(19, 9, 3, 3), cv::Scalar(110), cv::FILLED);
    // Node (0, 2) at (30, 10): centre brighter than the ring by 5.
    cv::rectangle(patch, cv::Rect(29, 9, 3, 3), cv::Scalar(155), cv::FILLED);

    // The strongest dot defines the scale; the dot 3 px (0.3 pitch) from node (0, 0) is it.
    const std::vector<DetectedDot> dots{{13.0, 10.0, 3, 8.0}, {40.0, 30.0, 3, 2.0}};
    cv::Mat conf;
    const cv::Mat modules = sampleNodeNet(patch, net, dots, 15.0, &conf);
    ASSERT_EQ(modules.size(), cv::Size(4, 1));
    ASSERT_EQ(conf.type(), CV_32F);
    EXPECT_EQ(modules.at<uchar>(0, 0), 1);
    EXPECT_NEAR(conf.at<float>(0, 0), 0.8125f, 1e-5);
    EXPECT_EQ(modules.at<uchar>(0, 1), 1);
    EXPECT_NEAR(conf.at<float>(0, 1), 0.22 + 0.43 * 25.0 / 30.0, 1e-5);
    EXPECT_EQ(modules.at<uchar>(0, 2), 0);
    EXPECT_NEAR(conf.at<float>(0, 2), 0.85f, 1e-5);
    // Node (0, 3) at (40, 10) has a uniform ground: light with full confidence.
    EXPECT_EQ(modules.at<uchar>(0, 3), 0);
    EXPECT_NEAR(conf.at<float>(0, 3), 0.85f, 1e-5);

    // A node whose rounded position is column 1 cannot be measured.
    NodeNet edge = net;
    edge.originX = 1.0;
    edge.cols = 1;
    const cv::Mat one = sampleNodeNet(patch, edge, {}, 15.0, &conf);
    EXPECT_EQ(one.at<uchar>(0, 0), 0);
    EXPECT_FLOAT_EQ(conf.at<float>(0, 0), 0.5f);

    NodeNet empty;
    conf = cv::Mat::ones(3, 3, CV_32F);
    EXPECT_TRUE(sampleNodeNet(patch, empty, dots, 15.0, &conf).empty());
    EXPECT_TRUE(conf.empty());
}
