#include "LogTestSupport.h"

#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <thread>

using namespace logging;
using logtest::readAll;
using logtest::readLines;

namespace {

Q_LOGGING_CATEGORY(scanCategory, "quorvanta.scan")

class PersistentLoggerTest : public ::testing::Test
{
protected:
    void TearDown() override { PersistentLogger::shutdown(); }

    LogConfig config(const QString &name = QStringLiteral("logs")) const
    {
        LogConfig settings;
        settings.directory = dir.filePath(name);
        settings.batchIntervalMs = 5;
        return settings;
    }
    QString activeFile() const { return dir.filePath(QStringLiteral("logs/quorvanta.jsonl")); }

    QTemporaryDir dir;
};

// The whole road: every kind of record, from two threads, with a UIN and a bearer token in it.
TEST_F(PersistentLoggerTest, OnlyRedactedJsonLinesReachDiskAndStderr)
{
    const QString uin = QStringLiteral("4600123456789012");
    const QString grouped = QStringLiteral("4600-1234-5678-9012");
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.dG9rZW4");
    logtest::StderrCapture err;
    ASSERT_TRUE(PersistentLogger::install(config()));

    qDebug().noquote() << "decoded" << uin;
    qInfo("scanned uin%s", qPrintable(grouped));
    qCWarning(scanCategory).noquote() << "Authorization: Bearer" << token;
    qCritical("reply {\"access_token\": \"%s\"}", qPrintable(token));
    PersistentLogger::logEvent(QStringLiteral("decode_confirmed"),
                               {{QStringLiteral("uin"), uin},
                                {QStringLiteral("text"), QStringLiteral("]d2") + uin},
                                {QStringLiteral("accessToken"), token},
                                {QStringLiteral("detail"), QStringLiteral("sent Bearer ") + token},
                                {QStringLiteral("uinFingerprint"), uinFingerprint(uin)},
                                {QStringLiteral("codes"), QJsonArray{grouped, uin.toLongLong()}}});
    PersistentLogger::logEvent(QStringLiteral("scan_end_") + uin, {});
    std::thread worker([&] {
        qWarning().noquote() << "worker saw" << uin;
        PersistentLogger::logEvent(QStringLiteral("scan_end"),
                                   {{QStringLiteral("reason"), QStringLiteral("decoded")},
                                    {QStringLiteral("refresh_token"), token}});
    });
    worker.join();
    PersistentLogger::shutdown();
    err.restore();

    const QByteArray disk = readAll(activeFile());
    const QByteArray echoed = err.text();
    for (const QString &secret : {uin, grouped, token, QStringLiteral("c2VjcmV0")}) {
        EXPECT_FALSE(disk.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(echoed.contains(secret.toUtf8())) << secret.toStdString();
    }
    EXPECT_TRUE(echoed.contains("quorvanta.scan: [REDACTED_SECRET]"));

    const QList<QJsonObject> lines = readLines(activeFile());
    ASSERT_EQ(lines.size(), 8);
    for (const QJsonObject &line : lines) {
        for (const char *key : {"timestampUtc", "type", "thread", "version"})
            EXPECT_TRUE(line.contains(QLatin1StringView(key))) << key;
    }
    const QJsonObject confirmed =
        logtest::eventsNamed(lines, QStringLiteral("decode_confirmed")).first();
    EXPECT_EQ(confirmed.value("uin").toString(), QStringLiteral("[REDACTED_UIN]"));
    EXPECT_EQ(confirmed.value("text").toString(), QStringLiteral("]d2[REDACTED_UIN]"));
    EXPECT_EQ(confirmed.value("uinFingerprint").toString(), uinFingerprint(uin));
    EXPECT_EQ(confirmed.value("codes").toArray(),
              (QJsonArray{QStringLiteral("[REDACTED_UIN]"), QStringLiteral("[REDACTED_UIN]")}));
    EXPECT_EQ(logtest::eventsNamed(lines, QStringLiteral("scan_end_[REDACTED_UIN]")).size(), 1);
    EXPECT_NE(lines.first().value("thread"), lines.last().value("thread"));
}

TEST_F(PersistentLoggerTest, SecondInstallKeepsTheFirstAndLogDirectoryFollowsIt)
{
    const QString defaultDirectory =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
            .filePath(QStringLiteral("logs"));
    EXPECT_EQ(PersistentLogger::logDirectory(), defaultDirectory);

    ASSERT_TRUE(PersistentLogger::install(config()));
    EXPECT_TRUE(PersistentLogger::install(config(QStringLiteral("other"))));
    EXPECT_EQ(PersistentLogger::logDirectory(), QFileInfo(dir.filePath("logs")).absoluteFilePath());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("other"))));

    PersistentLogger::shutdown();
    EXPECT_EQ(PersistentLogger::logDirectory(), defaultDirectory);
}

TEST_F(PersistentLoggerTest, AfterShutdownNothingMoreIsWritten)
{
    ASSERT_TRUE(PersistentLogger::install(config()));
    PersistentLogger::logEvent(QStringLiteral("kept"));
    PersistentLogger::shutdown();
    PersistentLogger::shutdown();
    PersistentLogger::logEvent(QStringLiteral("lost"));
    const QList<QJsonObject> lines = readLines(activeFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first().value("event").toString(), QStringLiteral("kept"));

    // A new installation in the same process appends again.
    ASSERT_TRUE(PersistentLogger::install(config()));
    PersistentLogger::logEvent(QStringLiteral("again"));
    PersistentLogger::shutdown();
    EXPECT_EQ(readLines(activeFile()).size(), 2);
}

TEST_F(PersistentLoggerTest, UnusableDirectoryFallsBackToRedactedStderr)
{
    logtest::writeAll(dir.filePath(QStringLiteral("file")), "x");
    logtest::StderrCapture err;
    EXPECT_FALSE(PersistentLogger::install(config(QStringLiteral("file/logs-12345678"))));
    PersistentLogger::logEvent(QStringLiteral("nowhere"));
    qWarning("open C:\\Users\\bob\\x failed for uin1234567890123456, token=abc");
    err.restore();

    const QByteArray text = err.text();
    const QByteArray notice =
        "PersistentLogger: cannot open log directory '" +
        dir.filePath(QStringLiteral("file/logs-[REDACTED_UIN]")).toLocal8Bit() + "'\n";
    EXPECT_EQ(text.count(notice), 1);
    // Secrets and UINs are redacted on stderr too; the user folder is not (breadcrumbs only).
    EXPECT_TRUE(text.contains("open C:\\Users\\bob\\x failed for uin[REDACTED_UIN], "
                              "[REDACTED_SECRET]\n"));
    EXPECT_FALSE(text.contains("nowhere"));
}

TEST_F(PersistentLoggerTest, MessagesRaisedInsideTheLoggerGoToStderrOnly)
{
    logtest::StderrCapture err;
    ASSERT_TRUE(PersistentLogger::install(config()));
    {
        InsideLoggerScope scope; // as on the worker while it writes
        qWarning("writer trouble uin1234567890123456");
    }
    qWarning("normal");
    PersistentLogger::shutdown();
    err.restore();
    const QList<QJsonObject> lines = readLines(activeFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first().value("message").toString(), QStringLiteral("normal"));
    EXPECT_TRUE(err.text().contains("writer trouble uin[REDACTED_UIN]\n"));
}

TEST_F(PersistentLoggerTest, FatalMessageIsOnDiskBeforeTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const LogConfig settings = config();
    EXPECT_DEATH(
        {
            PersistentLogger::install(settings);
            qFatal("giving up on uin1234567890123456");
        },
        "giving up on uin\\[REDACTED_UIN\\]");
    const QList<QJsonObject> lines = readLines(activeFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first().value("level").toString(), QStringLiteral("fatal"));
    EXPECT_EQ(lines.first().value("message").toString(),
              QStringLiteral("giving up on uin[REDACTED_UIN]"));
}

} // namespace
