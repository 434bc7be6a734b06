#include "logging/Redaction.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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

QString secretMarker()
{
    return QStringLiteral("[REDACTED_SECRET]");
}

QString uinMarker()
{
    return QStringLiteral("[REDACTED_UIN]");
}

// Words the secret rules need (case-insensitively); one pass over a text finds which it holds.
constexpr unsigned Auth = 1u << 0; // authorization, proxy-authorization, auth
constexpr unsigned Bearer = 1u << 1;
constexpr unsigned Cookie = 1u << 2;
constexpr unsigned Credential = 1u << 3;
constexpr unsigned Key = 1u << 4;  // api key, x-api-key, private key
constexpr unsigned Pass = 1u << 5; // password, passwd, pwd
constexpr unsigned Secret = 1u << 6;
constexpr unsigned Token = 1u << 7;
constexpr unsigned AnySecretWord = (1u << 8) - 1;

struct SecretRule
{
    Rule rule;
    unsigned words; // runs when the text holds one of these
    bool quoted;    // ...and a quote
};

// Secrets, applied in this order; later rules see the output of earlier ones. Quoted values go to
// their closing quote (escaped quotes included, or to the end when it is missing); header values
// go to the end of the line; other values end at white space, a comma or a semicolon.
const std::vector<SecretRule> &secretRules()
{
    // Key names between quotes, and names in free text that count where ':' or '=' follows.
    static const QString quotedKey = QStringLiteral(
        R"RE((?:(?:(?!\2)[\s\S])*(?:tokens?|password|passwd|pwd|secret|private[_ -]?key|api[_-]?key|cookie|credentials?)|(?:proxy-)?authorization|bearer|auth))RE");
    static const QString namedKey = QStringLiteral(
        R"RE((?:[a-z0-9_-]*tokens?|x[_\s-]?api[_\s-]?key|api[_\s-]?key|client[_\s-]?secret|[a-z0-9_-]*(?:password|passwd|pwd|secret|private[_\s-]?key|cookie|credentials?)|(?:proxy-)?authorization))RE");
    static const QString quotedValue = QStringLiteral(R"RE((?:\\[\s\S]|(?!\3)[^\\])*(\3)?)RE");
    static const std::vector<SecretRule> rules = {
        // JSON and dictionary members ("key": "value", 'key'='value'): key, separator and quotes
        // stay, the value goes. Also every JSON member the log has always redacted this way.
        {{compiled(QStringLiteral(R"RE((?i)((["'])%1\2\s*[:=]\s*(["'])))RE").arg(quotedKey) +
                   quotedValue),
          QStringLiteral("\\1[REDACTED_SECRET]\\4")},
         AnySecretWord,
         true},
        // Headers printed as pairs: ("Authorization", "Basic ...").
        {{compiled(QStringLiteral(R"RE((?i)([(\[]\s*(["'])%1\2\s*,\s*(["'])))RE").arg(quotedKey) +
                   quotedValue),
          QStringLiteral("\\1[REDACTED_SECRET]\\4")},
         AnySecretWord,
         true},
        // A name in free text with a quoted value: name, separator and the whole value go.
        {{compiled(
              QStringLiteral(
                  R"RE((?i)\b%1\s*[:=]\s*(?:"(?:\\[\s\S]|[^"\\])*"?|'(?:\\[\s\S]|[^'\\])*'?))RE")
                  .arg(namedKey)),
          secretMarker()},
         Token | Key | Secret | Pass | Cookie | Credential | Auth,
         true},
        // Secrets in free text: name, separator and value go.
        {{compiled(QStringLiteral(
              R"RE((?i)\b(?:authorization\s*:\s*bearer|bearer|(?:[a-z0-9_-]*tokens?|x[_\s-]?api[_\s-]?key|api[_\s-]?key|client[_\s-]?secret)(?=\s*[:=]))\s*[:=]?\s*[^\s,;]+)RE")),
          secretMarker()},
         Auth | Bearer | Token | Key | Secret,
         false},
        // Credential headers in any scheme (Basic, Digest, Token...): the value runs to the end of
        // the line.
        {{compiled(QStringLiteral(
              R"RE((?i)\b(?:(?:proxy-)?authorization|(?:set-)?cookie)[ \t]*[:=][ \t]*[^\r\n]*)RE")),
          secretMarker()},
         Auth | Cookie,
         false},
        // Passwords, secrets, private keys, cookies and credentials as key=value or key: value.
        {{compiled(QStringLiteral(
              R"RE((?i)\b[a-z0-9_-]*(?:password|passwd|pwd|secret|private[_\s-]?key|cookie|credentials?)\s*[:=]\s*[^\s,;]+)RE")),
          secretMarker()},
         Pass | Secret | Key | Cookie | Credential,
         false},
        // "token <value>", where the value looks like one (a digit, or long): "the token is" stays.
        {{compiled(
              QStringLiteral(R"RE((?i)\btoken[ \t]+(?:(?=[^\s,;]*\d)[^\s,;]{6,}|[^\s,;]{20,}))RE")),
          secretMarker()},
         Token,
         false},
    };
    return rules;
}

// User name and password in a URL ("https://user:pass@host").
const Rule &urlUserInfoRule()
{
    static const Rule rule{
        compiled(QStringLiteral(R"RE((?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#]*@)RE")),
        QStringLiteral("\\1[REDACTED_SECRET]@")};
    return rule;
}

// UIN rules, applied in this order. Each is skipped when the text has too few digits for it.
struct UinRule
{
    Rule rule;
    int minRun;    // longest run of digits the rule needs
    int minDigits; // digits in all the rule needs
};

const std::array<UinRule, 5> &uinRules()
{
    static const std::array<UinRule, 5> rules = {{
        // Grouped UIN after a prefix (symbology id, the word uin, URL-encoded '='): prefix stays.
        {{compiled(QStringLiteral(
              R"RE((?i)(\]d2|(?<![A-Za-z0-9])uin|%3d)\d{4}([- ])\d{4}\2\d{4}\2\d{4}(?![A-Za-z0-9]))RE")),
          QStringLiteral("\\1[REDACTED_UIN]")},
         4,
         16},
        // Grouped UIN standing alone.
        {{compiled(QStringLiteral(
              R"RE((?<![A-Za-z0-9])\d{4}([- ])\d{4}\1\d{4}\1\d{4}(?![A-Za-z0-9]))RE")),
          uinMarker()},
         4,
         16},
        // Digit runs after a prefix.
        {{compiled(QStringLiteral(
              R"RE((?i)(\]d2|(?<![A-Za-z0-9])uin|%3d)(?:\d{16,}|\d{8,15}(?![A-Za-z0-9])))RE")),
          QStringLiteral("\\1[REDACTED_UIN]")},
         8,
         8},
        // Any 16 or more digits, wherever they stand.
        {{compiled(QStringLiteral(R"RE(\d{16,})RE")), uinMarker()}, 16, 16},
        // Eight or more digits standing alone (also byte counts and timestamps: better safe).
        {{compiled(QStringLiteral(R"RE((?<![A-Za-z0-9])\d{8,}(?![A-Za-z0-9]))RE")), uinMarker()},
         8,
         8},
    }};
    return rules;
}

// What one pass over a text finds: enough to skip every rule that cannot match.
struct TextTraits
{
    int digits = 0;             // decimal digits of any script
    int longestRun = 0;         // longest run of them
    bool foreignDigits = false; // some are not ASCII
    unsigned secretWords = 0;   // the secret words above
    bool quote = false;         // a double or single quote
    bool at = false;            // '@' and "://": a URL may hold user info
    bool scheme = false;
};

bool startsWithWord(QStringView text, qsizetype at, QLatin1StringView word)
{
    if (text.size() - at < word.size())
        return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        // Setting bit 5 lower-cases an ASCII letter and maps nothing else onto one.
        if ((text[at + i].unicode() | 0x20) != char16_t(word[i].unicode()))
            return false;
    }
    return true;
}

// The secret word that starts at `at`, or 0.
unsigned secretWordAt(QStringView text, qsizetype at)
{
    const auto is = [&](const char *word) {
        return startsWithWord(text, at, QLatin1StringView(word));
    };
    switch (text[at].unicode() | 0x20) {
    case u'a':
        return is("auth") ? Auth : 0;
    case u'b':
        return is("bearer") ? Bearer : 0;
    case u'c':
        return is("cookie") ? Cookie : is("credential") ? Credential : 0;
    case u'k':
        return is("key") ? Key : 0;
    case u'p':
        return is("pass") || is("pwd") ? Pass : 0;
    case u's':
        return is("secret") ? Secret : 0;
    case u't':
        return is("token") ? Token : 0;
    default:
        return 0;
    }
}

// The code point at `at` when it is a decimal digit outside ASCII, else 0; `units` gets its
// length in UTF-16 code units.
char32_t foreignDigitAt(QStringView text, qsizetype at, qsizetype &units)
{
    units = 1;
    const QChar c = text[at];
    if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        const char32_t ucs4 = QChar::surrogateToUcs4(c, text[at + 1]);
        units = 2;
        return QChar::isDigit(ucs4) ? ucs4 : 0;
    }
    return c.isDigit() ? c.unicode() : 0;
}

TextTraits traitsOf(QStringView text)
{
    TextTraits traits;
    int run = 0;
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text[i].unicode();
        qsizetype units = 1;
        bool digit = false;
        if (c < 0x80) {
            digit = c >= u'0' && c <= u'9';
            if (!digit)
                traits.secretWords |= secretWordAt(text, i);
            if (c == u'"' || c == u'\'')
                traits.quote = true;
            else if (c == u'@')
                traits.at = true;
            else if (c == u':' && text.mid(i).startsWith(QLatin1StringView("://")))
                traits.scheme = true;
        } else if (foreignDigitAt(text, i, units) != 0) {
            digit = true;
            traits.foreignDigits = true;
        }
        run = digit ? run + 1 : 0;
        traits.digits += digit ? 1 : 0;
        traits.longestRun = std::max(traits.longestRun, run);
        i += units;
    }
    return traits;
}

// Decimal digits of every script (full-width, Arabic-Indic, Devanagari...) become ASCII ones, so
// the UIN rules see them.
QString withAsciiDigits(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        qsizetype units = 1;
        const char32_t digit = text[i].unicode() < 0x80 ? 0 : foreignDigitAt(text, i, units);
        if (digit != 0)
            result.append(QChar(u'0' + QChar::digitValue(digit)));
        else
            result.append(QStringView(text).mid(i, units));
        i += units;
    }
    return result;
}

// Length of one separator that may join the groups of a written UIN at `at`, or 0: white space
// of any kind, zero-width and soft-hyphen format characters, dashes, punctuation, '+', '|', '~',
// the minus sign and a URL-encoded space.
qsizetype separatorAt(QStringView text, qsizetype at)
{
    const QChar c = text[at];
    if (c == u'%')
        return text.mid(at).startsWith(QLatin1StringView("%20")) ? 3 : 1;
    if (c.isSpace() || c == u'+' || c == u'|' || c == u'~' || c == u'\u2212')
        return 1;
    switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Format:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Other:
        return 1;
    default:
        return 0;
    }
}

struct DigitGroup
{
    qsizetype begin;
    qsizetype end;
    int size() const { return int(end - begin); }
};

// Groups as people write a UIN: all of one or all of two digits (read out), all of three or more
// (4-4-4-4, 5-5-6, 3-3-3-3-4), or thousands (a short first group, then threes). Mixed short and
// long groups are what timestamps, versions and decimal lists look like.
bool looksLikeUinGrouping(const DigitGroup *groups, qsizetype count)
{
    const int first = groups[0].size();
    bool allSame = true;
    bool allLong = true;
    bool restThree = true;
    for (qsizetype i = 0; i < count; ++i) {
        allSame = allSame && groups[i].size() == first;
        allLong = allLong && groups[i].size() >= 3;
        restThree = restThree && (i == 0 || groups[i].size() == 3);
    }
    return (allSame && first <= 2) || allLong || restThree;
}

constexpr int uinDigits = 16;
constexpr int maxSeparatorsBetweenGroups = 3; // "1234 - 5678"

// Spans of 16 digits written in two or more groups that a chain of joined groups holds, taken
// from the left; each span starts and ends at a group's edge, so no digit is split off a number.
void collectGroupedUins(const QList<DigitGroup> &chain, QList<DigitGroup> &spans)
{
    for (qsizetype first = 0; first < chain.size();) {
        int digits = 0;
        qsizetype last = first;
        for (; last < chain.size(); ++last) {
            digits += chain[last].size();
            if (digits >= uinDigits)
                break;
        }
        if (digits == uinDigits && last > first &&
            looksLikeUinGrouping(chain.constData() + first, last - first + 1)) {
            spans.append({chain[first].begin, chain[last].end});
            first = last + 1;
        } else {
            ++first;
        }
    }
}

// Digit groups of the text, split into chains: neighbours joined by a short run of separators.
QList<DigitGroup> groupedUinSpans(QStringView text)
{
    QList<DigitGroup> spans;
    QList<DigitGroup> chain;
    int separators = 0; // since the last group; -1 once something else came between
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            qsizetype end = i + 1;
            while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
                ++end;
            // The symbology identifier "]d2" is not part of the code after it.
            if (c == u'2' && i >= 2 && text[i - 2] == u']' &&
                (text[i - 1].unicode() | 0x20) == u'd')
                ++i;
            if (i == end) {
                separators = -1;
                continue;
            }
            if (separators < 1 || separators > maxSeparatorsBetweenGroups) {
                collectGroupedUins(chain, spans);
                chain.clear();
            }
            chain.append({i, end});
            separators = 0;
            i = end;
            continue;
        }
        const qsizetype length = separatorAt(text, i);
        if (length == 0)
            separators = -1;
        else if (separators >= 0)
            ++separators;
        i += length == 0 ? 1 : length;
    }
    collectGroupedUins(chain, spans);
    return spans;
}

// 16 digits in groups joined by any short run of separators ("1234.5678.9012.3456",
// "12345 67890 123456", "1234 - 5678 9012-3456") become one marker; what stands around stays.
void redactGroupedUins(QString &text)
{
    const QList<DigitGroup> spans = groupedUinSpans(text);
    for (auto it = spans.crbegin(); it != spans.crend(); ++it)
        text.replace(it->begin, it->end - it->begin, uinMarker());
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
        QStringLiteral("xapikey"),       QStringLiteral("clientsecret"), QStringLiteral("auth")};
    // Also dbPassword, appSecret, sessionCookie, Proxy-Authorization, userCredentials...
    static const std::array<QLatin1StringView, 11> secretEndings = {
        QLatin1StringView("token"),        QLatin1StringView("tokens"),
        QLatin1StringView("password"),     QLatin1StringView("passwd"),
        QLatin1StringView("pwd"),          QLatin1StringView("secret"),
        QLatin1StringView("privatekey"),   QLatin1StringView("credentials"),
        QLatin1StringView("credential"),   QLatin1StringView("cookie"),
        QLatin1StringView("authorization")};
    if (secretKeys.contains(normalised))
        return true;
    return std::any_of(secretEndings.begin(), secretEndings.end(),
                       [&](QLatin1StringView ending) { return normalised.endsWith(ending); });
}

// A string in a list that names a secret ("Authorization" in ["Authorization", "Basic ..."]):
// headers are often logged as name, value pairs.
bool namesSecret(const QJsonValue &value)
{
    return value.isString() && isSecretKey(normalisedKey(value.toString()));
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
    const TextTraits traits = traitsOf(text);
    QString result = text;
    for (const SecretRule &secret : secretRules()) {
        if ((traits.secretWords & secret.words) != 0 && (traits.quote || !secret.quoted))
            result.replace(secret.rule.pattern, secret.rule.replacement);
    }
    if (traits.at && traits.scheme)
        result.replace(urlUserInfoRule().pattern, urlUserInfoRule().replacement);
    if (traits.digits < 8)
        return result;
    if (traits.foreignDigits)
        result = withAsciiDigits(result);
    const auto &rules = uinRules();
    // The grouped form runs before the digit-run rules, so a UIN such as 4-8-4 is not split into
    // a marker between two readable halves.
    const std::size_t firstDigitRunRule = 2;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i == firstDigitRunRule && traits.digits >= uinDigits)
            redactGroupedUins(result);
        if (traits.longestRun >= rules[i].minRun && traits.digits >= rules[i].minDigits)
            result.replace(rules[i].rule.pattern, rules[i].rule.replacement);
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
    case QJsonValue::Object:
        return sanitizeFields(value.toObject());
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        QJsonArray sanitized;
        for (qsizetype i = 0; i < array.size(); ++i) {
            const bool valueOfSecret = i > 0 && namesSecret(array.at(i - 1));
            sanitized.append(valueOfSecret ? QJsonValue(secretMarker())
                                           : sanitizeField(QString(), array.at(i)));
        }
        return sanitized;
    }
    default:
        return value;
    }
}

QJsonObject sanitizeFields(const QJsonObject &fields)
{
    QJsonObject sanitized;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // The key is judged as written; it is stored redacted, since callers may build keys
        // from data (a code, a token) and keys reach the disk like values do.
        sanitized.insert(redactText(it.key()), sanitizeField(it.key(), it.value()));
    }
    return sanitized;
}

QString uinFingerprint(const QString &uin)
{
    const QByteArray digest = QCryptographicHash::hash(uin.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(12));
}

} // namespace logging
