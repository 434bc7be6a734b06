/*
 * Checks how the server address, the capture switch and the access token are stored and read. The
 * switch lives in QSettings, which outlasts the process, so its test removes the key before and
 * after. The token comes from a file that TokenFileTest writes into a temporary folder; the
 * provider takes up changes to it without being rebuilt. A refused file shows as an empty token,
 * and a new token is announced through a signal from the event loop.
 */
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"

#include "common/MessageLog.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using telemetry::AccessTokenProvider;
using telemetry::normalizeBaseUrl;
using telemetry::ServerSettings;

TEST(NormalizeBaseUrl, TrimsBlanksAndTrailingSlashesOnly)
{
    // Only the ends change: the "//" after the scheme and the case of scheme and host stay.
    // Slashes alone shrink to an empty address.
    const struct
    {
        const char *in;
        const char *out;
    } cases[] = {
        {"  https://api.example.com/prefix//  ", "https://api.example.com/prefix"},
        {"https://api.example.com/prefix", "https://api.example.com/prefix"},
        {"https://api.example.com:8443/", "https://api.example.com:8443"},
        {"HTTP://Host/a/b/", "HTTP://Host/a/b"},
        {"///", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeBaseUrl(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(ServerSettings, ConfiguredUrlWinsAndIsNormalised)
{
    const ServerSettings configured(QStringLiteral(" https://clips.example.org/api/ "));
    EXPECT_EQ(configured.serverBaseUrl(), QStringLiteral("https://clips.example.org/api"));
    // The built-in address goes through normalizeBaseUrl here too, so the check holds even if it
    // is written with a trailing slash.
    const ServerSettings builtIn;
    EXPECT_EQ(builtIn.serverBaseUrl(), normalizeBaseUrl(telemetry::builtInServerBaseUrl()));
}

TEST(ServerSettings, CaptureSwitchWritesEveryTimeSignalsChangesAndSurvivesRestart)
{
    // A value left by an earlier run would break the check below that the switch starts off.
    QSettings().remove(QStringLiteral("dataset/captureEnabled"));
    {
        ServerSettings settings;
        EXPECT_FALSE(settings.datasetCaptureEnabled());
        QSignalSpy changed(&settings, &ServerSettings::datasetCaptureEnabledChanged);

        // Setting the value it already has sends no signal but still writes the key, so an
        // explicit "off" can be told from a switch nobody has touched.
        settings.setDatasetCaptureEnabled(false);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_TRUE(QSettings().contains(QStringLiteral("dataset/captureEnabled")));

        settings.setDatasetCaptureEnabled(true);
        // This must be an ASSERT, since at(0) on the next line needs a recorded signal.
        ASSERT_EQ(changed.count(), 1);
        EXPECT_TRUE(changed.at(0).at(0).toBool());
        settings.setDatasetCaptureEnabled(true);
        EXPECT_EQ(changed.count(), 1);
    }
    // The first object is gone by now, so the value can only come from the stored setting.
    const ServerSettings restarted;
    EXPECT_TRUE(restarted.datasetCaptureEnabled());
    QSettings().remove(QStringLiteral("dataset/captureEnabled"));
}

namespace {

class TokenFileTest : public ::testing::Test
{
protected:
    QString path() const { return dir.filePath(QStringLiteral("access_token")); }
    void writeToken(const QByteArray &content,
                    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        // Permissions are set on every call because truncating an existing file keeps its old
        // mode; without this, a file once made readable for others would stay so in later steps.
        ASSERT_TRUE(file.setPermissions(permissions));
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(TokenFileTest, AbsentFileGivesNoTokenUntilOneIsInstalled)
{
    // The provider is built before the file exists and finds it later with no refresh call, so a
    // missing file must not be remembered.
    const AccessTokenProvider tokens(path());
    EXPECT_TRUE(tokens.accessToken().isEmpty());
    writeToken("secret-token\n");
    EXPECT_EQ(tokens.accessToken(), QByteArray("secret-token"));
}

TEST_F(TokenFileTest, RefusesFilesOthersMayReadAndTokensThatCouldSplitAHeader)
{
    // "abc" would be a valid token, so only the permissions can be the reason for the refusal. In
    // the next step it is the other way round: private file, bad content.
    writeToken("abc", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    EXPECT_TRUE(AccessTokenProvider(path()).accessToken().isEmpty());

    writeToken("abc\r\nX-Evil: 1");
    EXPECT_TRUE(AccessTokenProvider(path()).accessToken().isEmpty());

    QFile::remove(path());
    // The target is private and holds a valid token, so the refusal is due to the link itself.
    writeToken("target");
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(path(), link));
    EXPECT_TRUE(AccessTokenProvider(link).accessToken().isEmpty());
}

// White space around the token is the file's, not the token's; inside it, nothing but visible
// ASCII goes into the header.
TEST_F(TokenFileTest, OnlyVisibleAsciiBetweenTheEndsMakesAToken)
{
    // The odd bytes are written in octal because such an escape ends after three digits; a
    // hexadecimal one would swallow the letters "def" that follow.
    const struct
    {
        const char *what;
        QByteArray content;
        QByteArray token; // empty: refused
    } cases[] = {
        {"plain", "abc-123_XYZ.~", "abc-123_XYZ.~"},
        {"blanks, tabs and line ends around it", " \t abc \r\n", "abc"},
        {"blank inside", "abc def", ""},
        {"tab inside", "abc\tdef", ""},
        {"line feed inside", "abc\ndef", ""},
        {"control byte inside", "abc\001def", ""},
        {"delete inside", "abc\177def", ""},
        {"byte above ASCII inside", "abc\303\251def", ""},
        {"only white space", " \t\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeToken(c.content);
        EXPECT_EQ(AccessTokenProvider(path()).accessToken(), c.token);
    }
}

// The token file is read on every upload poll; a file that stays bad is warned about once, and
// again only after it changed.
TEST_F(TokenFileTest, ABadTokenFileIsWarnedAboutOncePerChange)
{
    const QFile::Permissions shared =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner;
    const struct
    {
        const char *what;
        QByteArray content;
        // Differs from `content` in length too, 3 bytes against 4, so the change shows in the file
        // size even if both writes get the same time stamp.
        QByteArray changed;
        QFile::Permissions permissions;
        QString warning;
    } cases[] = {
        {"others may read it", "abc", "abcd", shared, "token file that others may read"},
        {"no usable token", "a b", "a  b", own, "holds no usable token"},
    };
    for (const auto &c : cases) {
        // A new log for each case lets the counts start from zero.
        testkit::MessageLog log;
        writeToken(c.content, c.permissions);
        const AccessTokenProvider tokens(path());
        for (int poll = 0; poll < 3; ++poll)
            EXPECT_TRUE(tokens.accessToken().isEmpty()) << c.what;
        EXPECT_EQ(log.matching(c.warning).size(), 1) << c.what;

        writeToken(c.changed, c.permissions);
        for (int poll = 0; poll < 3; ++poll)
            EXPECT_TRUE(tokens.accessToken().isEmpty()) << c.what;
        // Six polls give two warnings: one for the first content and one for the changed content.
        EXPECT_EQ(log.matching(c.warning).size(), 2) << c.what;

        // The default permissions apply again here, and the same provider must recover as soon as
        // the file is good.
        writeToken("good-token");
        EXPECT_EQ(tokens.accessToken(), QByteArray("good-token")) << c.what;
        QFile::remove(path());
    }
}

TEST_F(TokenFileTest, RefreshAnnouncesOnlyANewTokenAfterTheCallerReturned)
{
    writeToken("first");
    AccessTokenProvider tokens(path());
    QSignalSpy available(&tokens, &AccessTokenProvider::tokenAvailable);

    tokens.requestTokenRefresh();
    // The signal is delivered by the event loop; without this call a count of 0 would prove
    // nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(available.count(), 0) << "the same token again is no news";

    writeToken("second");
    tokens.requestTokenRefresh();
    EXPECT_EQ(available.count(), 0) << "announced later, not inside the caller";
    // The new token can be read before its announcement arrives.
    EXPECT_EQ(tokens.accessToken(), QByteArray("second"));
    QCoreApplication::processEvents();
    EXPECT_EQ(available.count(), 1);
}

