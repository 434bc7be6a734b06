#include "logging/Redaction.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <cmath>

namespace logging {
namespace {

struct Rule
{
    QRegularExpression pattern;
    QString replacement;
};

QRegularExpression compiled(const QString &pattern)
{
    QRegularExpression re(pattern);
    re.optimize();
    return re;
}

// Applied in this order; later rules see the output of earlier ones.
const std::array<Rule, 7> &textRules()
{
    static const std::array<Rule, 7> rules = {{
        // JSON members whose key names a secret: only the string value goes.
        {compiled(QStringLiteral(
             R"RE((?i)("(?:authorization|bearer|[^"]*tokens?|api[_-]?key|x-api-key|client[_-]?secret)"\s*:\s*")[^"]*("))RE")),
         QStringLiteral("\\1[REDACTED_SECRET]\\2")},
        // Secrets in free text: name, separator and value go.
        {compiled(QStringLiteral(
             R"RE((?i)\b(?:authorization\s*:\s*bearer|bearer|(?:[a-z0-9_-]*tokens?|x[_\s-]?api[_\s-]?key|api[_\s-]?key|client[_\s-]?secret)(?=\s*[:=]))\s*[:=]?\s*[^\s,;]+)RE")),
         QStringLiteral("[REDACTED_SECRET]")},
        // Grouped UIN after a prefix (symbology id, the word uin, URL-encoded '='): prefix stays.
        {compiled(QStringLiteral(
             R"RE((?i)(\]d2|(?<![A-Za-z0-9])uin|%3d)\d{4}([- ])\d{4}\2\d{4}\2\d{4}(?![A-Za-z0-9]))RE")),
         QStringLiteral("\\1[REDACTED_UIN]")},
        // Grouped UIN standing alone.
        {compiled(QStringLiteral(
             R"RE((?<![A-Za-z0-9])\d{4}([- ])\d{4}\1\d{4}\1\d{4}(?![A-Za-z0-9]))RE")),
         QStringLiteral("[REDACTED_UIN]")},
        // Digit runs after a prefix.
        {compiled(QStringLiteral(
             R"RE((?i)(\]d2|(?<![A-Za-z0-9])uin|%3d)(?:\d{16,}|\d{8,15}(?![A-Za-z0-9])))RE")),
         QStringLiteral("\\1[REDACTED_UIN]")},
        // Any 16 or more digits, wherever they stand.
        {compiled(QStringLiteral(R"RE(\d{16,})RE")), QStringLiteral("[REDACTED_UIN]")},
        // Eight or more digits standing alone (also byte counts and timestamps: better safe).
        {compiled(QStringLiteral(R"RE((?<![A-Za-z0-9])\d{8,}(?![A-Za-z0-9]))RE")),
         QStringLiteral("[REDACTED_UIN]")},
    }};
    return rules;
}

// Every secret rule needs one of these words; every UIN rule needs four digits in a row.
bool mayHoldSecret(const QString &text)
{
    static const std::array<QLatin1StringView, 5> words = {
        QLatin1StringView("token"), QLatin1StringView("bearer"), QLatin1StringView("authorization"),
        QLatin1StringView("key"), QLatin1StringView("secret")};
    for (const auto &word : words) {
        if (text.contains(word, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool hasFourDigitRun(const QString &text)
{
    int run = 0;
    for (const QChar c : text) {
        run = (c >= u'0' && c <= u'9') ? run + 1 : 0;
        if (run >= 4)
            return true;
    }
    return false;
}

// Windows ("C:\Users\name") and Linux ("/home/name") user folders. The first rule of each pair
// takes a folder followed by a separator, the second one at the end of a path; "<USER>" holds
// characters the second excludes, so it never re-matches.
const std::array<QRegularExpression, 4> &userPathRules()
{
    static const std::array<QRegularExpression, 4> rules = {{
        compiled(QStringLiteral(
            R"RE((?i)([A-Za-z]:[\\/]Users[\\/])[^\\/:"'<>|?*;,()\[\]\r\n]+(?=[\\/]))RE")),
        compiled(QStringLiteral(R"RE((?i)([A-Za-z]:[\\/]Users[\\/])[^\\/\s"'<>|]+)RE")),
        compiled(
            QStringLiteral(R"RE(((?<![A-Za-z0-9_.~-])/home/)[^\\/:"'<>|?*;,()\[\]\r\n]+(?=/))RE")),
        compiled(QStringLiteral(R"RE(((?<![A-Za-z0-9_.~-])/home/)[^\\/\s"'<>|]+)RE")),
    }};
    return rules;
}

QString normalisedKey(const QString &key)
{
    QString normalised;
    normalised.reserve(key.size());
    for (const QChar c : key.toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            normalised.append(c);
    }
    return normalised;
}

bool isSecretKey(const QString &normalised)
{
    static const QStringList secretKeys = {
        QStringLiteral("authorization"), QStringLiteral("bearer"),       QStringLiteral("token"),
        QStringLiteral("accesstoken"),   QStringLiteral("refreshtoken"), QStringLiteral("apikey"),
        QStringLiteral("xapikey"),       QStringLiteral("clientsecret")};
    return secretKeys.contains(normalised) || normalised.endsWith(QLatin1StringView("token")) ||
           normalised.endsWith(QLatin1StringView("tokens"));
}

bool isUinKey(const QString &normalised)
{
    return normalised == QLatin1StringView("uin") || normalised == QLatin1StringView("uinvalue") ||
           normalised == QLatin1StringView("decodeduin");
}

bool isFingerprint(const QString &text)
{
    static const QRegularExpression pattern = compiled(QStringLiteral("^[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

QString redactText(const QString &text)
{
    QString result = text;
    const auto &rules = textRules();
    if (mayHoldSecret(result)) {
        result.replace(rules[0].pattern, rules[0].replacement);
        result.replace(rules[1].pattern, rules[1].replacement);
    }
    if (hasFourDigitRun(result)) {
        for (std::size_t i = 2; i < rules.size(); ++i)
            result.replace(rules[i].pattern, rules[i].replacement);
    }
    return result;
}

QString redactUserPaths(const QString &text)
{
    static const QString replacement = QStringLiteral("\\1<USER>");
    // Every rule needs one of these; most texts have neither.
    if (!text.contains(QLatin1StringView("users"), Qt::CaseInsensitive) &&
        !text.contains(QLatin1StringView("/home/")))
        return text;
    QString result = text;
    for (const auto &rule : userPathRules())
        result.replace(rule, replacement);
    return result;
}

QJsonValue redactUserPathsInJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return redactUserPaths(value.toString());
    case QJsonValue::Object: {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = redactUserPathsInJson(it.value());
        return object;
    }
    case QJsonValue::Array: {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = redactUserPathsInJson(*it);
        return array;
    }
    default:
        return value;
    }
}

QJsonValue sanitizeField(const QString &key, const QJsonValue &value)
{
    if (!key.isEmpty()) {
        const QString normalised = normalisedKey(key);
        if (isSecretKey(normalised))
            return QStringLiteral("[REDACTED_SECRET]");
        if (isUinKey(normalised))
            return QStringLiteral("[REDACTED_UIN]");
        if (normalised == QLatin1StringView("uinfingerprint") && value.isString()) {
            return isFingerprint(value.toString())
                       ? value
                       : QJsonValue(QStringLiteral("[REDACTED_SECRET]"));
        }
    }
    switch (value.type()) {
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::isfinite(number) && std::fabs(number) >= 1e7)
            return QStringLiteral("[REDACTED_UIN]");
        return value;
    }
    case QJsonValue::String:
        return redactText(value.toString());
    case QJsonValue::Object: {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = sanitizeField(it.key(), it.value());
        return object;
    }
    case QJsonValue::Array: {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = sanitizeField(QString(), *it);
        return array;
    }
    default:
        return value;
    }
}

QString uinFingerprint(const QString &uin)
{
    const QByteArray digest = QCryptographicHash::hash(uin.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(12));
}

} // namespace logging
