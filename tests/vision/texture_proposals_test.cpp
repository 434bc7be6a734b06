/*
 * Paints a ring-shaped glare as a float image, blends a rendered symbol into it where wanted, and
 * turns the result into a blurred, noisy 8-bit frame for the proposal search. One test follows the
 * first proposed quad through to a decoded text; the other expects no quads without a symbol.
 */
#include "vision/TemplateFitGrid.h"
#include "vision/TextureProposals.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("4752731387422290");
const cv::Size kFrame(960, 540);

// Dark polished metal with the bright ring of a ring light's reflection.
cv::Mat ringReflection(cv::Point2f centre, float radius)
{
    cv::Mat ground(kFrame, CV_32F);
    for (int y = 0; y < kFrame.height; ++y) {
        for (int x = 0; x < kFrame.width; ++x) {
            const float off = static_cast<float>(cv::norm(cv::Point2f(x, y) - centre)) - radius;
            // Brightness peaks at 250 on the ring and falls off to both sides: 30 pixels away it
            // is about 60 + 190 * 0.61 = 175.
            ground.at<float>(y, x) = 60.0f + 190.0f * std::exp(-off * off / (2 * 30.0f * 30.0f));
        }
    }
    return ground;
}

cv::Mat toFrame(const cv::Mat &ground, unsigned seed)
{
    cv::Mat image;
    ground.convertTo(image, CV_8U);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, seed);
    return image;
}

TEST(TextureProposals, FindsALightMarkOnTheEdgeOfARingReflection)
{
    // The ring's edge runs through the symbol: the metal is darker than the mark on one side and
    // lighter on the other.
    const std::vector<std::vector<int>> cells = uinscene::encodeCells(kUin, 14, 14);
    const cv::Point2f centre(630, 270);
    const testsym::Placement placement = testsym::rotatedRect(centre, 98, 98, 12);
    const cv::Mat coverage = testsym::render(cells, placement, kFrame, 0, 255, 0.9f);
    cv::Mat ground = ringReflection({450, 270}, 150);
    for (int y = 0; y < kFrame.height; ++y) {
        for (int x = 0; x < kFrame.width; ++x) {
            // Rendered with paper 0 and ink 255, the coverage is a blend weight: 1 gives the
            // mark's fixed 150, 0 leaves the metal.
            const float a = coverage.at<uchar>(y, x) / 255.0f;
            float &g = ground.at<float>(y, x);
            g = a * 150.0f + (1 - a) * g;
        }
    }
    const cv::Mat image = toFrame(ground, 3);

    const auto quads = textureProposals(image, 2);
    // Must stop the test here, since front() on an empty result is undefined.
    ASSERT_FALSE(quads.empty());
    cv::Point2f middle(0, 0);
    for (const cv::Point2f &corner : quads.front())
        middle += corner * 0.25f;
    // The tolerance is one module: 98 pixels / 14 = 7.
    EXPECT_LT(cv::norm(middle - centre), 7.0);
    const FittedGridRead read = readFittedGrid(image, quads.front().data());
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
}

TEST(TextureProposals, ProposesNothingOnABareReflection)
{
    EXPECT_TRUE(textureProposals(toFrame(ringReflection({450, 270}, 150), 4), 2).empty());
    EXPECT_TRUE(textureProposals(cv::Mat(), 2).empty());
}

} // namespace
