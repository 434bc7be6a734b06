/*
 * These tests pin down which update offers the client accepts, from version syntax and precedence
 * through server URLs and redirects to the stored channel and the disk space a download needs.
 * Most of them walk a table of inputs and compare the exact result, so the Russian messages belong
 * to the tested behaviour. The offer tests share a fixture that starts from an acceptable offer,
 * changes it and reads back the refusal text. In those checks an empty string stands for
 * acceptance, and the free-space rule reports enough room the same way.
 */
#include "UpdateTestSupport.h"

#include "update/UpdateClient.h"
#include "update/UpdateRules.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <limits>

using namespace updatetest;

namespace {

// Parses both strings and returns the sign of their order: -1, 0 or 1. A failed parse is recorded
// with the offending text but does not stop the function, so the comparison after it still runs
// and may add a second failure.
int compareVersions(const char *a, const char *b)
{
    SemVer x, y;
    EXPECT_TRUE(parseSemVer(QString::fromLatin1(a), &x)) << a;
    EXPECT_TRUE(parseSemVer(QString::fromLatin1(b), &y)) << b;
    return compareSemVer(x, y);
}

TEST(SemVerRules, ParsesOnlyTheStrictSyntax)
{
    SemVer parsed;
    // A fatal assertion, because the checks below read fields that are filled only when parsing
    // succeeds.
    ASSERT_TRUE(parseSemVer("1.20.300-rc..b", &parsed));
    EXPECT_EQ(parsed.major, 1u);
    EXPECT_EQ(parsed.minor, 20u);
    EXPECT_EQ(parsed.patch, 300u);
    // The empty identifier between the two dots is kept as an element, so "rc..b" gives three
    // entries instead of two. The ordering rules depend on this, as an empty identifier takes part
    // in the comparison.
    EXPECT_EQ(parsed.preRelease, QStringList({"rc", "", "b"}));
    // The largest unsigned 64-bit number is still accepted, while one more is refused in the list
    // below. Passing null for the result asks only whether the text is valid.
    EXPECT_TRUE(parseSemVer("18446744073709551615.0.0", nullptr));
    // Parsing neither trims spaces nor drops a leading "v". A build suffix, a dash with nothing
    // after it, an underscore and a missing or empty number are refused as well.
    for (const char *bad : {"v1.0.0", " 1.0.0", "1.0.0 ", "1.0", "1.0.0+build.5", "1.0.0-",
                            "18446744073709551616.0.0", "1.0.0-rc_1", "", "1..0"})
        EXPECT_FALSE(parseSemVer(QString::fromLatin1(bad), nullptr)) << bad;
}

TEST(SemVerRules, OrdersByPrecedence)
{
    // Must stay sorted, since the loop compares neighbours only. The list covers numeric against
    // text order: beta.2 comes before beta.11 although "11" sorts first as text, and alpha.1 comes
    // before alpha.beta because numbers rank below words.
    const char *ascending[] = {
        "0.9.9",      "0.10.0",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
        "1.0.1",      "1.1.0"};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_EQ(compareVersions(ascending[i], ascending[i + 1]), -1) << ascending[i];
        // The swapped call catches a comparison that is right in one direction only.
        EXPECT_EQ(compareVersions(ascending[i + 1], ascending[i]), 1) << ascending[i];
    }
    // Leading zeros in a numeric identifier do not count, so "01" equals "1" although the texts
    // differ.
    EXPECT_EQ(compareVersions("1.0.0-rc.01", "1.0.0-rc.1"), 0);
    EXPECT_EQ(compareVersions("1.0.0-RC", "1.0.0-rc"), -1);     // ASCII order
    EXPECT_EQ(compareVersions("1.0.0-a..b", "1.0.0-a.1.b"), 1); // empty counts as text
    EXPECT_EQ(compareNumericIdentifiers("000", "0"), 0);
    // Numeric identifiers are compared as digit strings, and these two are too large for 64 bits.
    // Converting them to integers first would overflow and lose the order.
    EXPECT_EQ(compareNumericIdentifiers("99999999999999999999999", "100000000000000000000000"), -1);
    EXPECT_FALSE(isNumericIdentifier(""));
    EXPECT_FALSE(isNumericIdentifier("1a"));
}

TEST(ServerUrlRule, AllowsHttpsAndLoopbackHttpOnly)
{
    const struct
    {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://updates.example.com/v1", true},
        {"HTTPS://Updates.Example.com/x.zip", true},
        {"http://localhost:8080/a.ZIP", true},
        {"http://127.0.0.1/x", true},
        {"http://[::1]:99/x", true},
        {"http://updates.example.com/x", false},
        {"http://127.0.0.2/x", false},
        {"ftp://updates.example.com/x", false},
        {"https://user@updates.example.com/x", false},
        {"https://user:pw@updates.example.com/x", false},
        {"https:///x", false},
        {"/v1/updates/latest", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isAllowedServerUrl(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
}

// Fixture for the offer rules: valid() supplies the starting offer and refusal() turns the verdict
// into a string the tables can compare.
class OfferValidation : public ::testing::Test
{
protected:
    // Must satisfy each rule for refusal()'s default arguments, current version 0.2.55 and channel
    // stable. Otherwise a changed offer could be refused for a reason other than the field under
    // test.
    UpdateInfo valid() const
    {
        return offerFor(QByteArray("zip"), QStringLiteral("https://cdn.example.com/q/0.2.56.zip"));
    }
    // Returns an empty string for an accepted offer and the message otherwise. A refusal therefore
    // has to set a message, as an empty one would read as acceptance here.
    QString refusal(const UpdateInfo &offer, const QString &current = QStringLiteral("0.2.55"),
                    const QString &channel = QStringLiteral("stable")) const
    {
        QString error;
        const bool ok = UpdateClient::validateUpdateInfo(offer, current, channel, &error);
        return ok ? QString() : error;
    }
};

TEST_F(OfferValidation, TakesAValidOfferAndNamesTheFirstBrokenRule)
{
    EXPECT_EQ(refusal(valid()), QString());
    // Builds a fresh valid offer and lets the callback alter it, so no case sees the changes of
    // another.
    const auto with = [this](auto change) {
        UpdateInfo offer = valid();
        change(offer);
        return offer;
    };
    // Each entry breaks one rule and expects its exact message. The archive check looks at the end
    // of the URL's path: "q.zip.exe" fails, and so does "q?f=a.zip", where ".zip" appears only in
    // the query.
    const struct
    {
        UpdateInfo offer;
        QString expected;
    } cases[] = {
        {with([](UpdateInfo &o) { o.version = "0.2.56.1"; }),
         "Некорректная версия обновления: 0.2.56.1"},
        {with([](UpdateInfo &o) { o.version = "0.2.55"; }),
         "Отклонён откат или повтор той же версии (0.2.55 <= 0.2.55)"},
        {with([](UpdateInfo &o) { o.version = "0.2.54"; }),
         "Отклонён откат или повтор той же версии (0.2.54 <= 0.2.55)"},
        {with([](UpdateInfo &o) { o.channel = "beta"; }),
         "Несовпадение канала обновлений: ожидался stable, получен beta"},
        {with([](UpdateInfo &o) { o.url = "https://me:pw@cdn.example.com/q.zip"; }),
         "Небезопасный или некорректный URL обновления: https://me:pw@cdn.example.com/q.zip"},
        {with([](UpdateInfo &o) { o.url = "http://cdn.example.com/q.zip"; }),
         "Небезопасный или некорректный URL обновления: http://cdn.example.com/q.zip"},
        {with([](UpdateInfo &o) { o.url = "https://cdn.example.com/q.zip.exe"; }),
         "Некорректный формат архива обновления (ожидался .zip): "
         "https://cdn.example.com/q.zip.exe"},
        {with([](UpdateInfo &o) { o.url = "https://cdn.example.com/q?f=a.zip"; }),
         "Некорректный формат архива обновления (ожидался .zip): "
         "https://cdn.example.com/q?f=a.zip"},
        {with([](UpdateInfo &o) { o.sha256.chop(1); }),
         "Сервер вернул некорректные данные проверки подписи UpdateInfo"},
        {with([](UpdateInfo &o) { o.signature.append('x'); }),
         "Сервер вернул некорректные данные проверки подписи UpdateInfo"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(c.offer), c.expected) << c.offer.url.toStdString();

    // The installed version has to parse too; two numbers are not enough.
    EXPECT_EQ(refusal(valid(), "0.2"), "Некорректная текущая версия: 0.2");
    // One URL covers two allowances: plain HTTP to a loopback host and an upper-case extension.
    EXPECT_EQ(refusal(with([](UpdateInfo &o) { o.url = "http://localhost:8080/a.ZIP"; })),
              QString());
    // The counterpart of "q?f=a.zip": the path ends in ".zip", so a query after it does no harm.
    EXPECT_EQ(refusal(with([](UpdateInfo &o) { o.url = "https://cdn.example.com/a.zip?x=1"; })),
              QString());
    // A release ranks above its own pre-release, so moving from 0.2.56-rc.1 to 0.2.56 is an
    // upgrade, and the next check refuses the reverse as a step back.
    EXPECT_EQ(refusal(with([](UpdateInfo &o) { o.version = "0.2.56"; }), "0.2.56-rc.1"), QString());
    EXPECT_NE(refusal(with([](UpdateInfo &o) { o.version = "0.2.56-beta"; }), "0.2.56"), QString());
}

// Every version the syntax takes is an offer's version, however long and whatever its numbers
// up to 64 bits (a build number such as 2026121701 among them); only an unparsable one is
// refused. The size must stay within the ceiling of a download without one.
TEST_F(OfferValidation, RefusesMalformedVersionsAndOversizedOffers)
{
    const auto with = [this](auto change) {
        UpdateInfo offer = valid();
        change(offer);
        return offer;
    };
    // Long enough to show that length alone never causes a refusal. With "+build" appended it
    // becomes malformed, and the message then quotes only the first 40 characters and an ellipsis.
    const QString longVersion = "1.0.0-" + QString(200 * 1024, u'a');
    const struct
    {
        // Labels the case in failure output, because the URL is the same in all of these offers
        // and a version may run to 200 KB.
        const char *what;
        UpdateInfo offer;
        QString expected; // empty: accepted
    } cases[] = {
        {"beyond 64 bits", with([](UpdateInfo &o) { o.version = "18446744073709551616.0.0"; }),
         "Некорректная версия обновления: 18446744073709551616.0.0"},
        {"the largest 64-bit numbers", with([](UpdateInfo &o) {
             o.version = "18446744073709551615.18446744073709551615.18446744073709551615";
         }),
         QString()},
        {"a ten-digit build number", with([](UpdateInfo &o) { o.version = "0.2.2026121701"; }),
         QString()},
        {"ten digits", with([](UpdateInfo &o) { o.version = "0.1000000000.0"; }), QString()},
        {"nine digits", with([](UpdateInfo &o) { o.version = "999999999.0.0"; }), QString()},
        {"200 KB", with([&](UpdateInfo &o) { o.version = longVersion; }), QString()},
        {"200 KB, malformed", with([&](UpdateInfo &o) { o.version = longVersion + "+build"; }),
         "Некорректная версия обновления: " + longVersion.left(40) + QChar(0x2026)},
        {"33 characters",
         with([](UpdateInfo &o) { o.version = "1.0.0-rc.aaaaaaaaaaaaaaaaaaaaaaaa"; }), QString()},
        {"32 characters",
         with([](UpdateInfo &o) { o.version = "1.0.0-rc.aaaaaaaaaaaaaaaaaaaaaaa"; }), QString()},
        {"50 GB", with([](UpdateInfo &o) { o.size_bytes = qint64(50) * 1024 * 1048576; }),
         "Сервер заявил слишком большой размер обновления: 51200 МБ (допустимо не более 512 МБ)"},
        {"a byte over 512 MiB", with([](UpdateInfo &o) { o.size_bytes = 512 * 1048576 + 1; }),
         "Сервер заявил слишком большой размер обновления: 513 МБ (допустимо не более 512 МБ)"},
        {"the largest size",
         with([](UpdateInfo &o) { o.size_bytes = std::numeric_limits<qint64>::max(); }),
         "Сервер заявил слишком большой размер обновления: 8796093022208 МБ (допустимо не более "
         "512 МБ)"},
        {"512 MiB", with([](UpdateInfo &o) { o.size_bytes = 512 * 1048576; }), QString()},
        {"no size", with([](UpdateInfo &o) { o.size_bytes = 0; }), QString()},
    };
    // Sizes in the messages are rounded up to whole MiB: 512 MiB plus one byte reads as 513, not
    // as the permitted 512. The largest qint64 becomes 8796093022208, which a round-up that adds
    // before dividing would overflow. A size of 0 is accepted.
    for (const auto &c : cases)
        EXPECT_EQ(refusal(c.offer), c.expected) << c.what;
}

// What a box and a file name show of a version: up to 32 characters whole, a longer one cut in
// the middle to 32, so its start and its end stay readable.
TEST(ShownVersion, KeepsShortVersionsWholeAndCutsLongOnesInTheMiddle)
{
    // The 32-character version stays whole and the 33-character one is cut. A cut keeps the first
    // 16 characters and the last 13 around three dots: 16 + 3 + 13 = 32.
    const struct
    {
        QString version;
        QString shown;
    } cases[] = {
        {"0.2.2026121701", "0.2.2026121701"},
        {"1.0.0-rc.aaaaaaaaaaaaaaaaaaaaaaa", "1.0.0-rc.aaaaaaaaaaaaaaaaaaaaaaa"},
        {"1.0.0-rc.aaaaaaaaaaaaaaaaaaaaaaaX", "1.0.0-rc.aaaaaaa...aaaaaaaaaaaaX"},
        {"18446744073709551615.18446744073709551615.18446744073709551615",
         "1844674407370955...4073709551615"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(shownVersion(c.version), c.shown) << c.version.toStdString();
        EXPECT_LE(shownVersion(c.version).size(), 32);
    }
}

// The match is exact: different case, a trailing space or an unknown name falls back to stable, as
// does a missing value.
TEST(UpdateChannelSetting, OnlyExactStableOrBeta)
{
    const struct
    {
        const char *stored; // null: not set
        const char *channel;
    } cases[] = {{nullptr, "stable"}, {"beta", "beta"},    {"stable", "stable"},
                 {"Beta", "stable"},  {"beta ", "stable"}, {"nightly", "stable"}};
    for (const auto &c : cases) {
        // updateChannel() takes no argument, so the test hands it the value through the
        // application's default settings store.
        QSettings settings;
        if (c.stored)
            settings.setValue("updates/channel", QString::fromLatin1(c.stored));
        else
            settings.remove("updates/channel");
        // Writes the change out before the channel is read back.
        settings.sync();
        EXPECT_EQ(UpdateClient::updateChannel(), QString::fromLatin1(c.channel))
            << (c.stored ? c.stored : "(unset)");
    }
    // Clears the key so that the last stored value does not carry over into other tests.
    QSettings().remove("updates/channel");
}

TEST(RedirectRule, FollowsOnlySafeTargets)
{
    const struct
    {
        const char *from;
        const char *target;
        const char *resolvedOrError;
        bool accepted;
    } cases[] = {
        {"https://a.example.com/v1/x", "/v2/y?z=1", "https://a.example.com/v2/y?z=1", true},
        {"https://a.example.com/v1/x", "https://b.example.com/p.zip", "https://b.example.com/p.zip",
         true},
        {"http://127.0.0.1:5/x", "http://localhost:6/y", "http://localhost:6/y", true},
        {"https://a.example.com/x", "",
         "Сервер вернул пустой или некорректный адрес перенаправления", false},
        {"https://a.example.com/x", "http://localhost/y",
         "Запрещено небезопасное понижение HTTPS при перенаправлении (http://localhost/y)", false},
        {"HTTPS://a.example.com/x", "ftp://a.example.com/y",
         "Запрещено небезопасное понижение HTTPS при перенаправлении (ftp://a.example.com/y)",
         false},
        {"http://127.0.0.1/x", "http://evil.example.com/y",
         "Недопустимый URL перенаправления: http://evil.example.com/y", false},
        {"https://a.example.com/x", "https://u:p@a.example.com/y",
         "Недопустимый URL перенаправления: https://u:p@a.example.com/y", false},
    };
    for (const auto &c : cases) {
        QUrl resolved;
        QString error;
        const bool accepted =
            UpdateClient::validateRedirect(QUrl(QString::fromLatin1(c.from)),
                                           QUrl(QString::fromLatin1(c.target)), &resolved, &error);
        EXPECT_EQ(accepted, c.accepted) << c.target;
        // One column serves both outcomes: the resolved address when accepted, the error text when
        // refused.
        EXPECT_EQ(accepted ? resolved.toString() : error, QString::fromUtf8(c.resolvedOrError));
    }
}

TEST(FreeSpaceRule, FloorsTheFreeSpaceAndCeilsTheNeed)
{
    const qint64 MiB = 1048576;
    // Takes both figures already rounded to whole MiB, so each expectation below spells out the
    // rounding it wants.
    const auto message = [](qint64 free, qint64 need) {
        return QStringLiteral("Недостаточно свободного места на диске для загрузки обновления "
                              "(доступно %1 МБ, требуется минимум %2 МБ).")
            .arg(free)
            .arg(need);
    };
    // The need is the download size plus a 32 MiB reserve: 80 + 32 = 112.
    EXPECT_EQ(downloadSpaceShortfall(100 * MiB, 80 * MiB), message(100, 112));
    // Free space one byte short of 101 MiB shows as 100, and a need one byte over 112 MiB shows as
    // 113. Rounding this way never makes the shortfall look smaller than it is.
    EXPECT_EQ(downloadSpaceShortfall(100 * MiB + MiB - 1, 80 * MiB + 1), message(100, 113));
    EXPECT_EQ(downloadSpaceShortfall(112 * MiB, 80 * MiB), QString());
    // Exactly 112 MiB is enough, and one byte less is not. Rounding down shows 111, so the message
    // never claims that 112 is available when 112 is required.
    EXPECT_EQ(downloadSpaceShortfall(112 * MiB - 1, 80 * MiB), message(111, 112));
    EXPECT_EQ(downloadSpaceShortfall(0, 0), QString());         // size unknown
    EXPECT_EQ(downloadSpaceShortfall(-1, 80 * MiB), QString()); // free space unknown
    // Adding the reserve to the largest qint64 would overflow, and a negative need would pass as
    // enough space. The test requires a shortfall here without fixing the wording.
    EXPECT_FALSE(downloadSpaceShortfall(1024 * MiB, std::numeric_limits<qint64>::max()).isEmpty());
}

} // namespace
