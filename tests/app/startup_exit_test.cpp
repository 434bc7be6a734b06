#include "AppProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
#endif

} // namespace
