#include <gtest/gtest.h>

// Failure messages show Qt strings as text in every test executable; the printers (and Qt's
// string headers) come with every test file, so this one includes nothing of its own.
TEST(QtPrinters, StringsPrintAsTextAndBytesEscaped)
{
    EXPECT_EQ(::testing::PrintToString(QStringLiteral("Код найден")), "\"Код найден\"");
    EXPECT_EQ(::testing::PrintToString(QByteArray("a \"b\"\t\xff")), "\"a \\\"b\\\"\\x09\\xff\"");
}
