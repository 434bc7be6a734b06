/*
 * Decides what the update client may do without touching disk or network: it parses and orders
 * versions, judges a server address and tells whether a download fits. The functions share no
 * changing state, so they can be called in any order. parseSemVer fills the SemVer that
 * compareSemVer ranks. There major, minor and patch compare as 64-bit numbers, while numeric
 * pre-release identifiers stay digit strings and so have no upper limit.
 */
#include "update/UpdateRules.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 downloadMarginBytes = 33554432; // 32 MiB beyond the package itself
constexpr qint64 bytesPerMiB = 1048576;
constexpr qsizetype maxShownVersionLength = 32;
constexpr qsizetype shownVersionHead = 16;

// QString::compare promises only the sign of its result, so it is reduced here to the -1, 0 or 1
// that callers are told to expect.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

// A numeric identifier ranks below any other, so 1.0.0-9 comes before 1.0.0-alpha. Two others go
// by character code, which puts "RC" before "alpha".
int compareIdentifiers(const QString &a, const QString &b)
{
    const bool aNumeric = isNumericIdentifier(a);
    const bool bNumeric = isNumericIdentifier(b);
    if (aNumeric && bNumeric)
        return compareNumericIdentifiers(a, b);
    if (aNumeric != bNumeric)
        return aNumeric ? -1 : 1;
    return sign(QString::compare(a, b, Qt::CaseSensitive));
}

template <typename T> int compareValues(const T &a, const T &b)
{
    // Subtracting the values themselves would wrap for the unsigned version fields.
    return (a > b) - (a < b);
}

} // namespace

bool parseSemVer(const QString &text, SemVer *out)
{
    // \z matches only at the very end, where $ would also let a trailing newline through.
    static const QRegularExpression pattern(
        QStringLiteral("\\A([0-9]+)\\.([0-9]+)\\.([0-9]+)(?:-([0-9A-Za-z.]+))?\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    SemVer parsed;
    bool okMajor = false, okMinor = false, okPatch = false;
    // The conversion clears its flag when the digits exceed 64 bits, so 18446744073709551616 is
    // refused rather than cut down. `out` is still untouched then.
    parsed.major = match.captured(1).toULongLong(&okMajor);
    parsed.minor = match.captured(2).toULongLong(&okMinor);
    parsed.patch = match.captured(3).toULongLong(&okPatch);
    if (!okMajor || !okMinor || !okPatch)
        return false;
    if (match.hasCaptured(4))
        parsed.preRelease = match.captured(4).split(u'.', Qt::KeepEmptyParts);
    if (out)
        *out = parsed;
    return true;
}

QString shownVersion(const QString &version)
{
    if (version.size() <= maxShownVersionLength)
        return version;
    const QString gap = QStringLiteral("...");
    // The tail gets 32 - 16 - 3 = 13 characters, so a 40-character version loses its characters 17
    // to 27 and comes out 32 long.
    return version.left(shownVersionHead) + gap +
           version.right(maxShownVersionLength - shownVersionHead - gap.size());
}

int compareSemVer(const SemVer &a, const SemVer &b)
{
    if (const int byMajor = compareValues(a.major, b.major))
        return byMajor;
    if (const int byMinor = compareValues(a.minor, b.minor))
        return byMinor;
    if (const int byPatch = compareValues(a.patch, b.patch))
        return byPatch;
    // A pre-release ranks below the release itself.
    if (a.preRelease.isEmpty() || b.preRelease.isEmpty())
        return compareValues(a.preRelease.isEmpty(), b.preRelease.isEmpty());
    const qsizetype common = std::min(a.preRelease.size(), b.preRelease.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (const int byIdentifier = compareIdentifiers(a.preRelease.at(i), b.preRelease.at(i)))
            return byIdentifier;
    }
    // With all shared identifiers equal the longer list ranks higher: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return compareValues(a.preRelease.size(), b.preRelease.size());
}

int compareNumericIdentifiers(const QString &a, const QString &b)
{
    const auto significant = [](const QString &digits) {
        qsizetype first = 0;
        // Stops before the last digit, so "000" becomes "0" and not an empty view.
        while (first + 1 < digits.size() && digits.at(first) == u'0')
            ++first;
        return QStringView(digits).mid(first);
    };
    const QStringView x = significant(a);
    const QStringView y = significant(b);
    // Without leading zeros more digits mean a larger value, as in 10 against 9. At equal length
    // character order is numeric order, so nothing is converted or can overflow.
    if (x.size() != y.size())
        return x.size() > y.size() ? 1 : -1;
    return sign(x.compare(y));
}

bool isNumericIdentifier(const QString &s)
{
    // all_of is true for an empty string, hence the separate test.
    return !s.isEmpty() &&
           std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool isAllowedServerUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || !url.userInfo().isEmpty())
        return false;
    // QUrl returns an IPv6 host without its brackets, which is why the comparison below uses
    // "::1".
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (host.isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    return scheme == u"http" && (host == u"127.0.0.1" || host == u"localhost" || host == u"::1");
}

QString downloadSpaceShortfall(qint64 availableBytes, qint64 sizeBytes)
{
    // An unknown size or unknown free space never refuses a download; 0 bytes available is a known
    // value and does.
    if (sizeBytes <= 0 || availableBytes < 0)
        return {};
    // Saturate rather than overflow on an absurd size from the server.
    const qint64 needed = sizeBytes > std::numeric_limits<qint64>::max() - downloadMarginBytes
                              ? std::numeric_limits<qint64>::max()
                              : sizeBytes + downloadMarginBytes;
    if (availableBytes >= needed)
        return {};
    const qint64 availableMiB = availableBytes / bytesPerMiB;
    // Needed space is rounded up and available space down, so the text cannot show two equal
    // numbers. For a 1-byte package and exactly 32 MiB free it says 32 and 33.
    const qint64 neededMiB = needed / bytesPerMiB + (needed % bytesPerMiB != 0 ? 1 : 0);
    return QStringLiteral("Недостаточно свободного места на диске для загрузки обновления "
                          "(доступно %1 МБ, требуется минимум %2 МБ).")
        .arg(availableMiB)
        .arg(neededMiB);
}
