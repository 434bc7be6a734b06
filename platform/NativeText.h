#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// Conversion of text that child components report in the system's 8-bit code page ("ANSI code
// page" on Windows, the locale's code set elsewhere).
namespace platform {

inline constexpr int cyrillicCodePage = 1251;

// The code set of the current locale (nl_langinfo(CODESET)); empty where there is none.
QByteArray localeCodeSet();

// The converter name used for "automatic" (code page 0): the locale's code set, or Windows-1251
// when that is UTF-8 or says nothing (ASCII of the C locale, empty).
QByteArray automaticCodeSet(const QByteArray &localeCodeSet);

// The converter name of a Windows code page number (1251 -> "CP1251", 65001 -> "UTF-8", ...).
QByteArray codeSetOfCodePage(int codePage);

// Strict conversion: any byte sequence invalid in the code set fails the whole conversion.
// `codePage` 0 means automatic. Empty optional on failure.
std::optional<QString> decodeCodePage(const std::string &bytes, int codePage);

// Same as above with an explicit converter name.
std::optional<QString> decodeCodeSet(const std::string &bytes, const QByteArray &codeSet);

} // namespace platform
