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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(environment);
    app.setReadChannel(QProcess::StandardError);
    app.start(QStringLiteral(QUORVANTA_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(10000));

    // The logger echoes each message as it writes it; this one comes right after "app_start".
    QByteArray stderrText;
    while (!stderrText.contains("Persistent logs:") && app.waitForReadyRead(20000))
        stderrText += app.readAllStandardError();
    if (!stderrText.contains("Persistent logs:")) {
        app.kill();
        app.waitForFinished();
        FAIL() << stderrText.constData();
    }
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

    QFile log(
        QDir(data.path()).filePath(QStringLiteral("Quorvanta/Quorvanta/logs/quorvanta.jsonl")));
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
