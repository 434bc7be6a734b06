/*
 * Uses freshly encoded symbols as the truth and checks that orientGrid brings turned, inverted or
 * damaged copies back to them, moving the confidences along with the cells. The remaining tests
 * pin down the helpers: the direction and accepted angles of rotateGrid, the scores of
 * orientationScore, and the conversion of a matrix to a ModuleGrid. Grids are 8-bit matrices with
 * one cell per module, 1 for dark.
 */
#include "vision/ModuleGridOrientation.h"

#include "common/DotPeenRenderer.h"

#include <gtest/gtest.h>

using dotpeen_test::encodeModules;
using dotpeen_test::turned;

namespace {

const std::string kUin = "1234567890123456";

bool sameCells(const cv::Mat &a, const cv::Mat &b)
{
    // The size test must come first: comparing matrices of different sizes with != throws in
    // OpenCV, and a quarter turn of an 8x32 does change the size.
    return a.size() == b.size() && cv::countNonZero(a != b) == 0;
}

cv::Mat invertedCells(const cv::Mat &m)
{
    cv::Mat out;
    // compare writes 255 where a cell is 0 and 0 elsewhere; dividing by 255 brings that back to
    // 0/1 cells, so 0 becomes 1 and 1 becomes 0.
    cv::compare(m, 0, out, cv::CMP_EQ);
    return out / 255;
}

} // namespace

TEST(ModuleGridOrientation, EncodedSymbolsHaveTheStandardLayout)
{
    for (const DmtxSymbolSize size : {DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol8x32}) {
        const cv::Mat symbol = encodeModules(kUin, size);
        ASSERT_FALSE(symbol.empty());
        // 3.0 is the score of an intact layout at all three sizes; the all-dark grid further down
        // scores 0.
        EXPECT_DOUBLE_EQ(orientationScore(symbol), 3.0) << symbol.rows << "x" << symbol.cols;
    }
}

TEST(ModuleGridOrientation, TurnsEveryRotationAndPolarityToTheStandardPosition)
{
    for (const DmtxSymbolSize size : {DmtxSymbol14x14, DmtxSymbol16x16, DmtxSymbol8x32}) {
        const cv::Mat symbol = encodeModules(kUin, size);
        for (int quarter = 0; quarter < 4; ++quarter) {
            for (const bool invert : {false, true}) {
                cv::Mat input = turned(symbol, quarter);
                if (invert)
                    input = invertedCells(input);
                // Confidences are marked by their original cell index to follow the rotation.
                cv::Mat conf(input.size(), CV_32F);
                // Each cell gets a different value, so a confidence that lands in the wrong cell
                // shows up.
                for (int i = 0; i < int(conf.total()); ++i)
                    conf.at<float>(i) = float(i);
                const cv::Mat oriented = orientGrid(input, &conf);
                EXPECT_TRUE(sameCells(oriented, symbol))
                    << symbol.rows << "x" << symbol.cols << " quarter " << quarter << " invert "
                    << invert;
                // Undoes the turn given to the input: quarter 1 needs (4 - 1) % 4 * 90 = 270
                // degrees, and the modulo keeps quarter 0 at 0. The indices are built anew because
                // orientGrid has already changed conf in place. Inversion moves no cell, so the
                // expectation is the same for both polarities.
                const cv::Mat expectedConf = rotateGrid(
                    [&] {
                        cv::Mat c(input.size(), CV_32F);
                        for (int i = 0; i < int(c.total()); ++i)
                            c.at<float>(i) = float(i);
                        return c;
                    }(),
                    (4 - quarter) % 4 * 90);
                EXPECT_EQ(cv::countNonZero(conf != expectedConf), 0);
            }
        }
    }
}

TEST(ModuleGridOrientation, WritesIdealPatternsOverDamagedBorders)
{
    const cv::Mat symbol = encodeModules(kUin, DmtxSymbol8x32);
    // All three damaged cells lie on fixed patterns, which orientGrid rewrites. Data cells stay as
    // read, so damage there would survive and fail the comparison.
    cv::Mat damaged = symbol.clone();
    damaged.at<uchar>(7, 3) = 0;  // a missing finder dot
    damaged.at<uchar>(0, 5) = 1;  // a stray dot on the timing row
    damaged.at<uchar>(2, 16) = 0; // the solid column between the data regions
    EXPECT_TRUE(sameCells(orientGrid(turned(damaged, 2), nullptr), symbol));
}

TEST(ModuleGridOrientation, DegenerateInputs)
{
    // Too small: returned unchanged, unpatterned.
    const cv::Mat small = cv::Mat::zeros(3, 14, CV_8U);
    EXPECT_TRUE(sameCells(orientGrid(small, nullptr), small));

    // All dark: no variant scores, angle 0 plain is kept and still patterned.
    const cv::Mat allDark = cv::Mat::ones(14, 14, CV_8U);
    EXPECT_DOUBLE_EQ(orientationScore(allDark), 0.0);
    cv::Mat conf(14, 14, CV_32F, cv::Scalar(0.5));
    // Cell (0, 1) is rewritten from 1 to 0, yet its confidence has to stay 0.9: writing a pattern
    // leaves the confidences alone.
    conf.at<float>(0, 1) = 0.9f;
    const cv::Mat patterned = orientGrid(allDark, &conf);
    EXPECT_EQ(patterned.at<uchar>(0, 1), 0); // timing row written
    EXPECT_EQ(patterned.at<uchar>(5, 5), 1); // data untouched
    EXPECT_FLOAT_EQ(conf.at<float>(0, 1), 0.9f);

    // Confidences of a different size are left alone.
    cv::Mat wrongConf(5, 5, CV_32F, cv::Scalar(1));
    orientGrid(turned(encodeModules(kUin, DmtxSymbol14x14), 1), &wrongConf);
    EXPECT_EQ(wrongConf.size(), cv::Size(5, 5));
}

TEST(ModuleGridOrientation, RotateGridAngles)
{
    cv::Mat m = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
    // A negative angle is not taken as its positive equivalent, so -90 leaves the grid as it is,
    // like 45. 450 does wrap, to 90.
    EXPECT_TRUE(sameCells(rotateGrid(m, -90), m));
    EXPECT_TRUE(sameCells(rotateGrid(m, 45), m));
    // Clockwise: the left column 1, 4 read upwards becomes the top row 4, 1.
    const cv::Mat cw = (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3);
    EXPECT_TRUE(sameCells(rotateGrid(m, 90), cw));
    EXPECT_TRUE(sameCells(rotateGrid(m, 450), cw));
    EXPECT_TRUE(sameCells(rotateGrid(m, 180), (cv::Mat_<uchar>(2, 3) << 6, 5, 4, 3, 2, 1)));
    EXPECT_TRUE(sameCells(rotateGrid(m, 270), (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4)));
}

TEST(ModuleGridOrientation, GridFromMat)
{
    EXPECT_TRUE(gridFromMat(cv::Mat()).isEmpty());
    // An empty matrix and one that is not 8-bit both give an empty grid.
    EXPECT_TRUE(gridFromMat(cv::Mat::zeros(2, 3, CV_32F)).isEmpty());
    const cv::Mat m = (cv::Mat_<uchar>(2, 3) << 0, 7, 255, 255, 0, 1);
    const ModuleGrid grid = gridFromMat(m);
    EXPECT_EQ(grid.rows, 2);
    EXPECT_EQ(grid.cols, 3);
    // Cells are stored row by row and any nonzero value becomes 1: 0, 7, 255 gives 00 01 01 and
    // 255, 0, 1 gives 01 00 01.
    EXPECT_EQ(grid.cells, QByteArray::fromHex("000101010001"));
    EXPECT_TRUE(isBinaryGrid(grid));
}
