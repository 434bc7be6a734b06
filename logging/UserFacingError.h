#pragma once

#include <QString>
#include <QStringList>

#include <string>

// Turning error text from Qt, the operating system or the network into something presentable,
// with a Russian fallback chosen by the caller. Stateless; callable from any thread.
namespace logging {

// The content of an error box, filled field by field.
struct UserFacingError
{
    QString title;     // empty: the product name
    QString message;   // the main sentence
    QStringList hints; // short steps, shown numbered
    QString details;   // technical text behind the details button
};

// The text without control characters (but TAB and LF), trimmed; the fallback when it is empty,
// holds a replacement character or looks garbled.
QString sanitizeErrorText(const QString &text, const QString &fallback);

// Mojibake or control-character noise: U+FFFD, "???", control characters, or more than 30 %
// question marks among at least six visible characters.
bool looksGarbled(const QString &text);

// Bytes that are UTF-8, else in `codePage` (0: the system's 8-bit code set, Windows-1251 when that
// is UTF-8 or unknown), else in the local 8-bit encoding; then sanitised.
QString decodeNativeText(const std::string &bytes, const QString &fallback, int codePage = 0);

// The message (or the generic sentence) followed by the numbered non-blank hints.
QString formatUserError(const UserFacingError &error);

} // namespace logging

using logging::decodeNativeText;
using logging::formatUserError;
using logging::looksGarbled;
using logging::sanitizeErrorText;
using logging::UserFacingError;
