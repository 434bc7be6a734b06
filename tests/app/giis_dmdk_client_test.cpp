/*
 * Checks the address the client builds for a code and what happens when it is opened. The first
 * test works on checkUrl alone; the second routes https links to a catcher object and log messages
 * to a global list, calls openCheckPage, and compares both records with checkUrl. Both hooks are
 * process-wide, so they are taken down before the assertions, some of which can leave the test
 * early.
 */
#include "app/GiisDmdkClient.h"

#include "logging/Redaction.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

// Sixteen digits, so the \d{16} pattern in the log check would match it if it were printed whole.
const QString uin = QStringLiteral("6431234567890123");

// Decoding in full lets the tests compare plain text: an ampersand sent as %26 comes back as "&".
QList<std::pair<QString, QString>> queryItems(const QUrl &url)
{
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

TEST(UinCheckPage, AddressHasThePathAndExactlyOneUinItem)
{
    const GiisDmdkClient client;
    const QUrl url = client.checkUrl(uin);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_EQ(url.path(), QStringLiteral("/check-uin"));
    EXPECT_EQ(queryItems(url), (QList<std::pair<QString, QString>>{{"uin", uin}}));
    EXPECT_TRUE(url.toString().endsWith(QStringLiteral("/check-uin?uin=") + uin));

    // Repeated calls never pile up items; an empty code still gives the item.
    client.checkUrl(QStringLiteral("1111111111111111"));
    EXPECT_EQ(queryItems(client.checkUrl(uin)).size(), 1);
    EXPECT_EQ(queryItems(client.checkUrl(QString())),
              (QList<std::pair<QString, QString>>{{"uin", QString()}}));
    // Characters with a meaning in a query stay inside the one value.
    EXPECT_EQ(queryItems(client.checkUrl(QStringLiteral("12&uin=3#x"))),
              (QList<std::pair<QString, QString>>{{"uin", "12&uin=3#x"}}));
}

// Catches what the browser would be asked to open, so no browser starts.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }
};

// Global because a Qt message handler is a plain function that can carry no state of its own.
QStringList capturedDebug;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedDebug << message;
}

TEST(UinCheckPage, OpensTheAddressAndLogsOnlyPathAndFingerprint)
{
    UrlCatcher catcher;
    // Qt calls the handler by its slot name, so "open" must match the slot in UrlCatcher.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    capturedDebug.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const GiisDmdkClient client;
    const bool opened = client.openCheckPage(uin);
    qInstallMessageHandler(previous);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    EXPECT_TRUE(opened);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.first(), client.checkUrl(uin));

    ASSERT_EQ(capturedDebug.size(), 1);
    const QString line = capturedDebug.first();
    EXPECT_TRUE(line.startsWith(QStringLiteral("DMDK: opening"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("/check-uin")));
    EXPECT_TRUE(line.contains(QStringLiteral("uinFingerprint=")));
    EXPECT_TRUE(line.contains(logging::uinFingerprint(uin)));
    EXPECT_FALSE(line.contains(QRegularExpression(QStringLiteral("\\d{16}"))))
        << line.toStdString();
    // "uinFingerprint=" does not contain "uin=", so this finds only the raw query item.
    EXPECT_FALSE(line.contains(QStringLiteral("uin=")));
    EXPECT_FALSE(line.contains(client.checkUrl(uin).host()));
}

} // namespace

#include "giis_dmdk_client_test.moc"
