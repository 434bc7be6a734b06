#include "AppProcess.h"

#include "common/TestHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

#ifndef Q_OS_WIN
// One real run: start, show the window, get asked to quit by SIGTERM, exit cleanly. The log in
// the (empty) local data location then holds the start and exit events.
TEST(Startup, OneRunLeavesStartAndExitEventsInTheLog)
{
    QTemporaryDir data;
    QProcess app;
    apptest::startProgram(app, data.path());
    ASSERT_TRUE(app.waitForStarted(10000));

    QByteArray stderrText;
    if (!apptest::waitUntilLogging(app, stderrText)) {
        app.kill();
        app.waitForFinished();
        FAIL() << stderrText.constData();
    }
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

    QFile log(apptest::programLogPath(data.path()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList events;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        for (const char *key : {"timestampUtc", "type", "thread", "version"})
            EXPECT_TRUE(object.contains(QLatin1StringView(key))) << line.constData();
        EXPECT_EQ(object.value(QLatin1StringView("version")).toString(), QStringLiteral("0.2.55"));
        // Other events may come between, such as the failed update check of a build without a
        // server ("update_error").
        const QString event = object.value(QLatin1StringView("event")).toString();
        if (object.value(QLatin1StringView("type")).toString() == QLatin1StringView("event") &&
            event.startsWith(QLatin1StringView("app_")))
            events.append(event);
    }
    EXPECT_EQ(events, (QStringList{"app_start", "app_exit_requested", "app_exit"}));
}

// The "app_*" events of the run logged under dataHome, in order.
QStringList appEvents(const QString &dataHome)
{
    QFile log(apptest::programLogPath(dataHome));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList events;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString event = object.value(QLatin1StringView("event")).toString();
        if (event.startsWith(QLatin1StringView("app_")))
            events.append(event);
    }
    return events;
}

// Sends the signal; the run must end cleanly, having logged these "app_*" events.
void expectEndsOnSignal(QProcess &app, int signalNumber, const QString &dataHome,
                        const QStringList &events)
{
    ::kill(pid_t(app.processId()), signalNumber);
    if (!app.waitForFinished(20000)) {
        app.kill();
        app.waitForFinished();
        FAIL() << "still running after the signal";
    }
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(appEvents(dataHome), events);
}

// A mandatory offer holds the operator back, never a termination signal: the run ends through
// its normal shutdown with the offer open.
TEST(Startup, ATerminationSignalEndsTheRunWithAMandatoryOfferOpen)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        qvtest::TestHttpServer server;
        ASSERT_TRUE(server.listen());
        server.setFallback(qvtest::HttpReply::json(
            QJsonDocument(QJsonObject{{"version", "0.2.56"},
                                      {"channel", "stable"},
                                      {"url", server.url("/Quorvanta-0.2.56.zip").toString()},
                                      {"size_bytes", 1000},
                                      {"sha256", QString(64, QLatin1Char('1'))},
                                      {"signature_hex", QString(128, QLatin1Char('2'))},
                                      {"mandatory", true}})
                .toJson()));
        QTemporaryDir data;
        QProcess app;
        apptest::startProgram(app, data.path(), {}, server.url("/").toString());
        ASSERT_TRUE(app.waitForStarted(10000));

        // The server answers from this event loop while the program starts and shows the offer.
        QByteArray stderrText;
        const QDeadlineTimer shown(30000);
        while (!stderrText.contains("update offer shown: 0.2.56 (mandatory)") &&
               app.state() == QProcess::Running && !shown.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            stderrText += app.readAllStandardError();
        }
        if (!stderrText.contains("update offer shown: 0.2.56 (mandatory)")) {
            app.kill();
            app.waitForFinished();
            FAIL() << stderrText.constData();
        }

        expectEndsOnSignal(app, signalNumber, data.path(),
                           {"app_start", "app_exit_requested", "app_exit"});
    }
}

// A box shown before the window, here for an install cut off in a folder others may write, does
// not keep the run going past a termination signal: it ends without opening the window.
TEST(Startup, ATerminationSignalEndsTheRunAtABoxBeforeTheWindow)
{
    QTemporaryDir data;
    QTemporaryDir install;
    const QString folder = install.filePath(QStringLiteral("app"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program =
        QDir(folder).filePath(QFileInfo(QStringLiteral(QUORVANTA_APP_PATH)).fileName());
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUORVANTA_APP_PATH), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::Permissions(0x7755)));
    const auto write = [&folder](const char *name, const QByteArray &text) {
        QFile file(QDir(folder).filePath(QLatin1StringView(name)));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    ASSERT_TRUE(write("core.dll", "core v1") && write("core.dll.quorvanta-bak", "core v1") &&
                write("core.dll.quorvanta-new", "core v2") &&
                write("quorvanta-install.journal",
                      "quorvanta install journal 1\nstate committed\nbackup core.dll\nend\n"));
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));

    QProcess app;
    apptest::startProgram(app, data.path(), {}, {}, program);
    ASSERT_TRUE(app.waitForStarted(10000));
    QByteArray stderrText;
    while (!stderrText.contains("interrupted update install left alone") &&
           app.waitForReadyRead(20000))
        stderrText += app.readAllStandardError();
    if (!stderrText.contains("interrupted update install left alone")) {
        app.kill();
        app.waitForFinished();
        FAIL() << stderrText.constData();
    }

    expectEndsOnSignal(app, SIGTERM, data.path(), {"app_start", "app_exit"});
    EXPECT_FALSE((stderrText + app.readAllStandardError()).contains("MainWindow:"));
}
#endif

} // namespace
