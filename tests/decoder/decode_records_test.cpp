/*
 * Pins down the helpers and defaults that decoding records rest on: which text counts as a UIN,
 * which grids are well formed, how strategies are named and ordered, and what a new grid result
 * holds. The tests share no state.
 */
#include "decoder/DecodeRecords.h"

#include <gtest/gtest.h>

TEST(DecodeRecords, IsUinAcceptsExactlySixteenAsciiDigits)
{
    struct Case
    {
        QString text;
        bool expected;
    };
    // The space-padded strings are 16 characters long, so a length check alone would pass them.
    // The full-width digits are decimal digits in Unicode, so QChar::isDigit would accept them
    // too.
    const Case cases[] = {
        {QStringLiteral("0000000000000000"), true},
        {QStringLiteral("1234567890123456"), true},
        {QStringLiteral("123456789012345"), false},
        {QStringLiteral("12345678901234567"), false},
        {QStringLiteral(" 123456789012345"), false},
        {QStringLiteral("123456789012345 "), false},
        {QString::fromUtf8("１２３４５６７８９０１２３４５６"), false},
        {QStringLiteral("12345678901234a6"), false},
        {QString(), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isUin(c.text), c.expected) << c.text.toStdString();
}

TEST(DecodeRecords, IsBinaryGridRejectsMalformedGrids)
{
    // The length is passed because the data holds zero bytes: read as a C string it would end
    // after the first cell.
    ModuleGrid good{2, 2, QByteArray("\x01\x00\x00\x01", 4)};
    EXPECT_TRUE(isBinaryGrid(good));

    ModuleGrid withTwo = good;
    withTwo.cells[3] = 2;
    EXPECT_FALSE(isBinaryGrid(withTwo));

    // The empty array matches 0 x 2 cells, so only the zero dimension can reject this grid.
    EXPECT_FALSE(isBinaryGrid(ModuleGrid{0, 2, QByteArray()}));
    EXPECT_FALSE(isBinaryGrid(ModuleGrid{2, 2, QByteArray(3, 0)}));
    EXPECT_FALSE(isBinaryGrid(ModuleGrid{2, 2, QByteArray(5, 0)}));
    EXPECT_FALSE(isBinaryGrid(ModuleGrid{}));
}

TEST(DecodeRecords, StrategyNamesAndOrder)
{
    EXPECT_STREQ(dmx::strategyName(dmx::PreprocessStrategy::Raw), "Raw/ZXing");
    EXPECT_STREQ(dmx::strategyName(dmx::PreprocessStrategy::DotPeen), "DotPeen");
    EXPECT_STREQ(dmx::strategyName(static_cast<dmx::PreprocessStrategy>(6)), "?");
    EXPECT_STREQ(dmx::strategyName(static_cast<dmx::PreprocessStrategy>(-1)), "?");
    const auto &order = dmx::strategyOrder();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<int>(order[i]), i);

    const GridDecodeResult fresh;
    EXPECT_FALSE(fresh.ok);
    EXPECT_EQ(fresh.symbolType, 3);
}
