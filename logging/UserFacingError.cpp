#include "logging/UserFacingError.h"

#include "platform/NativeText.h"

#include <QStringDecoder>

namespace logging {
namespace {

constexpr char16_t replacementCharacter = 0xFFFD;

bool isDroppedControl(char16_t unit)
{
    return unit < 0x20 && unit != u'\t' && unit != u'\n';
}

} // namespace

QString sanitizeErrorText(const QString &text, const QString &fallback)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == replacementCharacter)
            return fallback;
        if (!isDroppedControl(unit))
            kept.append(c);
    }
    kept = kept.trimmed();
    if (kept.isEmpty() || looksGarbled(kept))
        return fallback;
    return kept;
}

bool looksGarbled(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    if (trimmed.contains(QChar(replacementCharacter)) || trimmed.contains(QLatin1StringView("???")))
        return true;
    int visible = 0;
    int questionMarks = 0;
    int controls = 0;
    for (const QChar c : trimmed) {
        if (c.isSpace())
            continue;
        ++visible;
        if (c == u'?')
            ++questionMarks;
        else if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            ++controls;
    }
    return controls > 0 || (visible >= 6 && 10 * questionMarks > 3 * visible);
}

QString decodeNativeText(const std::string &bytes, const QString &fallback, int codePage)
{
    if (bytes.empty())
        return fallback;
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (text.contains(QChar(replacementCharacter))) {
        const std::optional<QString> converted = platform::decodeCodePage(bytes, codePage);
        text = converted.value_or(QString());
        if (text.isEmpty())
            text = QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
    }
    return sanitizeErrorText(text, fallback);
}

QString formatUserError(const UserFacingError &error)
{
    QString text =
        sanitizeErrorText(error.message, QStringLiteral("Произошла непредвиденная ошибка."));
    QStringList hints;
    for (const QString &hint : error.hints) {
        const QString trimmed = hint.trimmed();
        if (!trimmed.isEmpty())
            hints.append(trimmed);
    }
    if (hints.isEmpty())
        return text;
    text += QStringLiteral("\n\nЧто можно сделать:");
    for (int i = 0; i < hints.size(); ++i)
        text += QStringLiteral("\n%1. %2").arg(i + 1).arg(hints.at(i));
    return text;
}

} // namespace logging
