#include "vision/LongSymbolSearch.h"

#include "vision/SmallSymbolSearch.h"

#include "vision/TemplateFitGrid.h"

#include "SymbolRender.h"
#include "UinScenes.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

const QString kUin = QStringLiteral("4752731387422290");
constexpr float kModule = 8.0f;

// An 8x32 on a lit band whose columns from..to a glare band washes out almost to white (keeping
// `residual` of their contrast), as the ring light does across a ring's band.
cv::Mat glaredSymbol(const testsym::Placement &p, float from = 12, float to = 20,
                     float residual = 0.1f, int metal = 180, int mark = 70)
{
    cv::Mat image =
        testsym::render(uinscene::encodeCells(kUin, 8, 32), p, {560, 360}, metal, mark, 0.85f);
    const cv::Point glare[4] = {
        testsym::mapPoint(p, from / 32, -1.0f), testsym::mapPoint(p, to / 32, -1.0f),
        testsym::mapPoint(p, to / 32, 2.0f), testsym::mapPoint(p, from / 32, 2.0f)};
    cv::Mat band = cv::Mat::zeros(image.size(), CV_8UC1);
    cv::fillConvexPoly(band, glare, 4, cv::Scalar(255));
    cv::GaussianBlur(band, band, {}, 6.0);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const float w = band.at<uchar>(y, x) / 255.0f;
            const float v = image.at<uchar>(y, x);
            image.at<uchar>(y, x) =
                cv::saturate_cast<uchar>((1 - w) * v + w * (235 + residual * v));
        }
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, 3);
    return image;
}

// The outline of columns from..to of the symbol, as a corner cluster would give it.
std::array<cv::Point2f, 4> pieceOf(const testsym::Placement &p, float from, float to)
{
    return {testsym::mapPoint(p, from / 32, 0.0f) + cv::Point2f(2, -1),
            testsym::mapPoint(p, to / 32, 0.0f) + cv::Point2f(-1, 2),
            testsym::mapPoint(p, to / 32, 1.0f) + cv::Point2f(1, 1),
            testsym::mapPoint(p, from / 32, 1.0f) + cv::Point2f(-2, 0)};
}

struct PieceCase
{
    const char *name;
    float from, to; // columns the piece covers
    float degrees;
};

class LongSymbolSearchTest : public ::testing::TestWithParam<PieceCase>
{};

TEST_P(LongSymbolSearchTest, FindsTheWholeSymbolFromOnePieceAndReadsIt)
{
    const PieceCase &pc = GetParam();
    const testsym::Placement p =
        testsym::rotatedRect({280, 180}, 32 * kModule, 8 * kModule, pc.degrees);
    const cv::Mat image = glaredSymbol(p);
    const std::array<cv::Point2f, 4> piece = pieceOf(p, pc.from, pc.to);
    ASSERT_FALSE(readFittedGrid(image, piece.data()).decode.ok) << pc.name;

    const auto places = longSymbolsAroundPiece(image, piece.data(), 2);
    ASSERT_FALSE(places.empty()) << pc.name;
    for (int j = 0; j < 4; ++j)
        EXPECT_LT(cv::norm(places.front()[j] - p.quad[j]), 0.6 * kModule) << pc.name << j;
    const FittedGridRead read = readGridInPlace(image, places.front().data(), 8, 32);
    ASSERT_TRUE(read.decode.ok) << pc.name;
    EXPECT_EQ(read.decode.text, kUin);
}

INSTANTIATE_TEST_SUITE_P(Pieces, LongSymbolSearchTest,
                         ::testing::Values(PieceCase{"finder end", 0, 11, 14},
                                           PieceCase{"far end", 21, 32, -9},
                                           // As long as it is wide: it could run either way.
                                           PieceCase{"square piece", 22, 30, 31}),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

struct SquareEndCase
{
    const char *name;
    float from, to; // columns the square piece covers
    float degrees;
    float bend; // pixels the middle of the rows sags, as on a ring's band
};

class LongSymbolAroundSquaresTest : public ::testing::TestWithParam<SquareEndCase>
{};

TEST_P(LongSymbolAroundSquaresTest, ReadsTheStripFromASquareEndAfterQuadsThatAreNoEnd)
{
    const SquareEndCase &c = GetParam();
    const testsym::Placement p =
        testsym::rotatedRect({280, 180}, 32 * kModule, 8 * kModule, c.degrees, c.bend);
    cv::Mat image =
        testsym::render(uinscene::encodeCells(kUin, 8, 32), p, {560, 360}, 170, 90, 0.85f);
    cv::GaussianBlur(image, image, {}, 1.0);
    testsym::addNoise(image, 3.0, 11);
    const std::array<cv::Point2f, 4> end = pieceOf(p, c.from, c.to);
    ASSERT_FALSE(readFittedGrid(image, end.data()).decode.ok) << c.name;

    // A long quad over the symbol's edge frames no end and must not use up the search; a square
    // on the paper does, and the next square is still searched.
    const std::vector<std::array<cv::Point2f, 4>> quads = {
        {cv::Point2f(20, 10), cv::Point2f(300, 10), cv::Point2f(300, 50), cv::Point2f(20, 50)},
        {cv::Point2f(480, 280), cv::Point2f(540, 280), cv::Point2f(540, 340),
         cv::Point2f(480, 340)},
        end};
    const FittedGridRead read = readLongSymbolAroundSquares(image, quads, 2, 3, 720);
    ASSERT_TRUE(read.decode.ok) << c.name;
    EXPECT_EQ(read.decode.text, kUin);
    EXPECT_EQ(read.cols, 32);
    // Only the first square is searched with one search allowed.
    EXPECT_FALSE(readLongSymbolAroundSquares(image, quads, 1, 3, 720).decode.ok) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SquareEnds, LongSymbolAroundSquaresTest,
                         ::testing::Values(SquareEndCase{"finder end", 0, 8, 12, 0},
                                           SquareEndCase{"far end bent", 24, 32, -21, 6},
                                           SquareEndCase{"finder end bent", 0, 8, 200, 6}),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// The small-module reader's outline of a light mark on dark metal stops where a glare band
// washes the strip out: the strip is read from the places along that piece.
TEST(LongSymbolSearch, TheSmallSymbolReaderReadsAStripSplitByAGlareBand)
{
    for (const float degrees : {-12.0f, 23.0f}) {
        SCOPED_TRACE(degrees);
        const testsym::Placement p = testsym::rotatedRect({280, 180}, 32 * 6.0f, 8 * 6.0f, degrees);
        const cv::Mat image = glaredSymbol(p, 14, 32, 0.1f, 60, 170);
        const FittedGridRead read = readSmallSymbols(image, 3);
        ASSERT_TRUE(read.decode.ok);
        EXPECT_EQ(read.decode.text, kUin);
    }
}

TEST(LongSymbolSearch, TextureSquaresGiveNoRead)
{
    cv::Mat image(360, 560, CV_8UC1);
    cv::theRNG().state = 9;
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, {}, 2.5);
    const std::vector<std::array<cv::Point2f, 4>> quads = {
        {cv::Point2f(240, 150), cv::Point2f(304, 150), cv::Point2f(304, 214),
         cv::Point2f(240, 214)}};
    EXPECT_FALSE(readLongSymbolAroundSquares(image, quads, 2, 3, 720).decode.ok);
}

TEST(LongSymbolSearch, ColumnsWashedOutWithoutTraceReadAsErasures)
{
    // Too few pattern modules read right over the whole symbol; those of the columns that keep
    // their contrast all do, and the washed-out ones are erasures the correction can afford.
    const testsym::Placement p = testsym::rotatedRect({280, 180}, 32 * kModule, 8 * kModule, 7);
    const cv::Mat image = glaredSymbol(p, 11, 21, 0.0f);
    const FittedGridRead read = readGridInPlace(image, p.quad.data(), 8, 32);
    ASSERT_TRUE(read.decode.ok);
    EXPECT_EQ(read.decode.text, kUin);
}

TEST(LongSymbolSearch, TextureGivesNoPlaceThatReads)
{
    cv::Mat image(360, 560, CV_8UC1);
    cv::theRNG().state = 5;
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, {}, 2.5);
    const testsym::Placement p = testsym::rotatedRect({280, 180}, 256, 64, 10);
    const std::array<cv::Point2f, 4> piece = pieceOf(p, 0, 11);
    for (const auto &place : longSymbolsAroundPiece(image, piece.data(), 2))
        EXPECT_FALSE(readGridInPlace(image, place.data(), 8, 32).decode.ok);
}

TEST(LongSymbolSearch, RejectsUnusableInput)
{
    const cv::Mat image(200, 200, CV_8UC1, cv::Scalar(128));
    const cv::Point2f nan[4] = {{10, 10}, {std::nanf(""), 10}, {80, 80}, {10, 80}};
    EXPECT_TRUE(longSymbolsAroundPiece(image, nan, 2).empty());
    const cv::Point2f piece[4] = {{50, 50}, {130, 50}, {130, 90}, {50, 90}};
    EXPECT_TRUE(longSymbolsAroundPiece(cv::Mat(), piece, 2).empty());
    EXPECT_TRUE(longSymbolsAroundPiece(image, piece, 2).empty());
}

} // namespace
