#include "vision/LocalLevelGrid.h"
#include "vision/MarkLevelGrid.h"
#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("4752731387422290");

// Polished metal under a ring light: dark, crossed by a reflection band a few modules wide. A
// light mark partly mirrors the band, so it is lighter than the metal beside the band and
// darker inside it.
struct Band
{
    cv::Point2f centre;
    cv::Point2f across; // unit vector across the band
    float halfWidth = 0;

    float metal(cv::Point2f at) const
    {
        const float d = (at - centre).dot(across) / halfWidth;
        return 60.0f + 180.0f * std::exp(-0.5f * d * d);
    }
    static float mark(float metal) { return 0.45f * metal + 105.0f; }
};

TEST(LocalLevelGrid, ReadsTheModulesOnBothSidesOfAReflectionBand)
{
    const ModuleGrid truth = uinscene::encodeGrid(kUin, 16, 16);
    const Band band{{13.0f, 4.0f}, {0.8f, 0.6f}, 5.0f};
    cv::Mat samples(18, 18, CV_32F);
    for (int r = 0; r < 18; ++r) {
        for (int c = 0; c < 18; ++c) {
            const bool marked = r >= 1 && r <= 16 && c >= 1 && c <= 16 && truth.at(r - 1, c - 1);
            const float metal = band.metal({c + 0.5f, r + 0.5f});
            samples.at<float>(r, c) = marked ? Band::mark(metal) : metal;
        }
    }
    // The first reading, against one smooth mark level, misses much of the band.
    const ModuleGrid initial = classifyByMarkLevel(samples(cv::Rect(1, 1, 16, 16)).clone()).grid;
    ASSERT_EQ(initial.rows, 16);

    const MarkLevelGrid read = classifyByLocalLevels(samples, initial);
    ASSERT_EQ(read.grid.rows, 16);
    int wrongFirst = 0;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            // Where the band passes the mark's own level a module cannot be told either way.
            const float metal = band.metal({c + 1.5f, r + 1.5f});
            if (std::abs(Band::mark(metal) - metal) > 25.0f) {
                EXPECT_EQ(read.grid.at(r, c), truth.at(r, c)) << r << "," << c;
                wrongFirst += initial.at(r, c) != truth.at(r, c) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(wrongFirst, 10);

    EXPECT_TRUE(
        classifyByLocalLevels(cv::Mat(14, 14, CV_32F, cv::Scalar(100)), initial).grid.isEmpty());
}

TEST(LocalLevelGrid, ReadsALightMarkCrossedByAReflectionBandFromRoughCorners)
{
    const std::vector<std::vector<int>> cells = uinscene::encodeCells(kUin, 16, 16);
    const cv::Size size(480, 360);
    const testsym::Placement placement = testsym::rotatedRect({240, 180}, 112, 112, 12);
    const cv::Mat coverage = testsym::render(cells, placement, size, 0, 255, 0.9f);
    const auto &q = placement.quad;
    const float module = static_cast<float>(cv::norm(q[1] - q[0])) / 16.0f;
    const cv::Point2f centre = (q[0] + q[1] + q[2] + q[3]) * 0.25f;
    const Band band{centre + cv::Point2f(3.0f, 2.0f) * module, {0.8f, 0.6f}, 5.0f * module};
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const float a = coverage.at<uchar>(y, x) / 255.0f;
            const float metal = band.metal({static_cast<float>(x), static_cast<float>(y)});
            image.at<uchar>(y, x) =
                cv::saturate_cast<uchar>(a * Band::mark(metal) + (1 - a) * metal);
        }
    }
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, 7);
    const cv::Point2f rough[4] = {
        q[1] + cv::Point2f(0.2f, -0.15f) * module, q[2] + cv::Point2f(0.15f, 0.2f) * module,
        q[3] + cv::Point2f(-0.2f, 0.15f) * module, q[0] + cv::Point2f(-0.15f, -0.2f) * module};

    const FittedGridRead read = readFittedGrid(image, rough);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.rows, 16);
}

} // namespace
