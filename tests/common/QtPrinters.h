#pragma once

// How GoogleTest prints Qt values in failure messages. Every test file gets this header first
// (see quorvanta_tests), so every executable prints a QString as its text and a QByteArray as
// escaped bytes, not as a dump of the object or a list of characters.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
    *out << '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out << '\\' << c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            *out << c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            *out << escaped;
        }
    }
    *out << '"';
}
