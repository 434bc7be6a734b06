/*
 * Covers turning bytes in a named code set, a numbered code page or the locale's own set into a
 * QString. Conversion is all or nothing: decodeCodeSet gives a whole text or no value. The last
 * test ties the parts together, with code page 0 under a UTF-8 locale ending in CP1251.
 */
#include "platform/NativeText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace platform;

namespace {

TEST(NativeText, AutomaticCodeSetReplacesUtf8AndUnknownByCyrillic)
{
    // ANSI_X3.4-1968 is glibc's name for plain ASCII, as in the C locale. It has no Cyrillic, so
    // it is replaced like UTF-8, whereas the 8-bit sets listed here are kept.
    const struct
    {
        QByteArray locale;
        QByteArray expected;
    } cases[] = {
        {"UTF-8", "CP1251"},          {"utf8", "CP1251"},   {"", "CP1251"},
        {"ANSI_X3.4-1968", "CP1251"}, {"KOI8-R", "KOI8-R"}, {"CP1252", "CP1252"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(automaticCodeSet(c.locale), c.expected) << c.locale.constData();
}

TEST(NativeText, CodePageNumbersMapToConverterNames)
{
    EXPECT_EQ(codeSetOfCodePage(1251), QByteArray("CP1251"));
    EXPECT_EQ(codeSetOfCodePage(866), QByteArray("CP866"));
    EXPECT_EQ(codeSetOfCodePage(65001), QByteArray("UTF-8"));
    EXPECT_EQ(codeSetOfCodePage(20866), QByteArray("KOI8-R"));
    EXPECT_EQ(codeSetOfCodePage(28595), QByteArray("ISO-8859-5"));
}

TEST(NativeText, InvalidOrIncompleteInputFailsTheWholeConversion)
{
    // "Привет" in Windows-1251.
    const std::string greeting = "\xcf\xf0\xe8\xe2\xe5\xf2";
    EXPECT_EQ(decodeCodeSet(greeting, "CP1251"), std::optional<QString>(QStringLiteral("Привет")));
    // Empty input is a success with an empty text, distinct from no value.
    EXPECT_EQ(decodeCodeSet(std::string(), "CP1251"), std::optional<QString>(QString()));
    EXPECT_FALSE(decodeCodeSet(greeting + "\x98", "CP1251").has_value()); // unassigned byte
    EXPECT_FALSE(decodeCodeSet("ok\xd0", "UTF-8").has_value());           // cut sequence
    EXPECT_FALSE(decodeCodeSet("ok\xff", "UTF-8").has_value());
    EXPECT_FALSE(decodeCodeSet("ok", "NO-SUCH-CODE-SET").has_value());
}

TEST(NativeText, LocaleCodeSetDecidesTheAutomaticChoice)
{
    // Copied, as the next setlocale may overwrite the returned string.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(localeCodeSet(), QByteArray("UTF-8"));
    EXPECT_EQ(decodeCodePage("\xcf\xf0\xe8\xe2\xe5\xf2", 0),
              std::optional<QString>(QStringLiteral("Привет")));
    std::setlocale(LC_CTYPE, saved.c_str());
}

} // namespace
