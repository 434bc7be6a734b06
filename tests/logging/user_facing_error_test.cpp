/*
 * Pins down how raw error text becomes something a user can read. Tables of inputs run through
 * looksGarbled and sanitizeErrorText, which trims a text and gives the fallback where it is blank
 * or garbled. decodeNativeText then gets bytes in UTF-8, Windows-1251 and code page 866, and its
 * results are trimmed or replaced in the same way. The last tests check how message and hints are
 * joined and how consent values are named.
 */
#include "logging/CameraPrivacy.h"
#include "logging/UserFacingError.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace logging;

namespace {

const QString fallback = QStringLiteral("Неизвестная ошибка");

// "Ошибка доступа" in Windows-1251 and "Нет камеры" in code page 866.
const std::string cp1251Text = "\xce\xf8\xe8\xe1\xea\xe0\x20\xe4\xee\xf1\xf2\xf3\xef\xe0";
const std::string cp866Text = "\x8d\xa5\xe2\x20\xaa\xa0\xac\xa5\xe0\xeb";

TEST(SanitizeErrorText, CleansOrFallsBack)
{
    // Of an escape sequence just the ESC character is dropped, so [31m stays as ordinary text. CR
    // LF shrinks to LF, and an inner tab survives.
    const struct
    {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral(" Нет доступа "), QStringLiteral("Нет доступа")},
        {QStringLiteral("Camera\r\nbusy\tnow"), QStringLiteral("Camera\nbusy\tnow")},
        {QStringLiteral("\x1b[31mred"), QStringLiteral("[31mred")},
        {QStringLiteral("fine text") + QChar(0xFFFD), fallback},
        {QStringLiteral(" \t \n "), fallback},
        {QStringLiteral("Ошибка ???"), fallback},
        {QString(), fallback},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitizeErrorText(c.text, fallback), c.expected) << c.text.toStdString();
    EXPECT_EQ(sanitizeErrorText(QStringLiteral("???"), QString()), QString());
}

TEST(LooksGarbled, QuestionMarksControlsAndReplacementCharacters)
{
    // The share of question marks makes a text garbled somewhere above 4/14 (0.29) and no later
    // than 5/15 (0.33). The ESC literal is split because \x would take the following d, e and f as
    // further hex digits. The NUL case passes its length, since the text would otherwise end at
    // abc.
    const struct
    {
        QString text;
        bool garbled;
    } cases[] = {
        {QStringLiteral("hello ??"), false},       // 2 of 7
        {QStringLiteral("a???b"), true},           // the sequence itself
        {QStringLiteral("a?b?c?d?e?fghij"), true}, // 5 of 15
        {QStringLiteral("a?b?c?d?efghij"), false}, // 4 of 14
        {QStringLiteral("?? ?"), false},           // fewer than six characters
        {QStringLiteral("abc\x1b"
                        "def"),
         true},
        {QString::fromUtf16(u"abc\0def", 7), true},
        {QStringLiteral("line1\r\nline2"), false},
        {QStringLiteral("x") + QChar(0xFFFD), true},
        {QStringLiteral("   "), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(looksGarbled(c.text), c.garbled) << c.text.toStdString();
}

// The code set follows the C library locale; each case sets one and restores it.
class LocaleScope
{
public:
    // With a null name setlocale only queries. The result is copied because the next call may
    // overwrite the storage it points to.
    explicit LocaleScope(const char *name) : saved(std::setlocale(LC_CTYPE, nullptr))
    {
        std::setlocale(LC_CTYPE, name);
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, saved.c_str()); }

private:
    std::string saved;
};

TEST(DecodeNativeText, PrefersUtf8ThenTheCodePage)
{
    EXPECT_EQ(decodeNativeText(std::string(), fallback, 0), fallback);
    EXPECT_EQ(decodeNativeText(QStringLiteral(" Ошибка доступа\r\n").toStdString(), fallback, 0),
              QStringLiteral("Ошибка доступа"));
    EXPECT_EQ(decodeNativeText(cp866Text, fallback, 866), QStringLiteral("Нет камеры"));
    // Code page 0 leaves the choice to the locale, and both of these must end in Windows-1251. The
    // text gets that far because 0xCE opens a two-byte UTF-8 sequence that 0xF8 cannot continue.
    for (const char *locale : {"C.UTF-8", "C"}) {
        const LocaleScope scope(locale);
        EXPECT_EQ(decodeNativeText(cp1251Text, fallback, 0), QStringLiteral("Ошибка доступа"))
            << locale;
    }
    // 0x98 is no character of Windows-1251 and no UTF-8 either: nothing readable remains.
    EXPECT_EQ(decodeNativeText("\x98\xff", fallback, 0), fallback);
}

TEST(FormatUserError, NumbersTheNonBlankHints)
{
    UserFacingError error;
    error.title = QStringLiteral("Камера");
    error.details = QStringLiteral("not shown here");
    error.message = QStringLiteral("Камера недоступна.");
    // The blank second hint takes no number, so the third one, trimmed, becomes 2.
    error.hints = {QStringLiteral("Проверьте кабель."), QStringLiteral("   "),
                   QStringLiteral(" Перезапустите программу. ")};
    EXPECT_EQ(formatUserError(error), QStringLiteral("Камера недоступна.\n\nЧто можно сделать:"
                                                     "\n1. Проверьте кабель."
                                                     "\n2. Перезапустите программу."));
    // With nothing but blank hints the heading goes too.
    error.hints = {QStringLiteral(" "), QString()};
    EXPECT_EQ(formatUserError(error), QStringLiteral("Камера недоступна."));
    error.message.clear();
    error.hints = {QStringLiteral("Повторите.")};
    EXPECT_EQ(formatUserError(error), QStringLiteral("Произошла непредвиденная ошибка.\n\n"
                                                     "Что можно сделать:\n1. Повторите."));
}

TEST(CameraPrivacy, Names)
{
    EXPECT_EQ(consentName(CameraConsent::Allow), QStringLiteral("allow"));
    EXPECT_EQ(consentName(CameraConsent::Deny), QStringLiteral("deny"));
    EXPECT_EQ(consentName(CameraConsent::Unknown), QStringLiteral("unknown"));
    EXPECT_EQ(consentName(static_cast<CameraConsent>(9)), QStringLiteral("unknown"));
}

} // namespace
