#pragma once

// Runs of the real program (offscreen) for the start-up tests.

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace apptest {

// Starts the program with its data (and so its log) under dataHome; runtimeDir, when given, is
// where it keeps its single-instance lock. Its stderr becomes the read channel. updateServer,
// when given, runs the program's test build against that update server instead.
inline void startProgram(QProcess &app, const QString &dataHome, const QString &runtimeDir = {},
                         const QString &updateServer = {}, const QString &program = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!runtimeDir.isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!updateServer.isEmpty())
        environment.insert(QStringLiteral("QUORVANTA_TEST_UPDATE_SERVER"), updateServer);
    app.setProcessEnvironment(environment);
    app.setReadChannel(QProcess::StandardError);
    if (!program.isEmpty())
        app.start(program, {});
    else
        app.start(updateServer.isEmpty() ? QStringLiteral(QUORVANTA_APP_PATH)
                                         : QStringLiteral(QUORVANTA_SEAMED_APP_PATH),
                  {});
}

// Reads stderr until the logger's echo "Persistent logs:" (it comes right after "app_start");
// false when the program never got there. stderrText keeps what was read.
inline bool waitUntilLogging(QProcess &app, QByteArray &stderrText)
{
    while (!stderrText.contains("Persistent logs:") && app.waitForReadyRead(20000))
        stderrText += app.readAllStandardError();
    return stderrText.contains("Persistent logs:");
}

inline QString programLogPath(const QString &dataHome)
{
    return QDir(dataHome).filePath(QStringLiteral("Quorvanta/Quorvanta/logs/quorvanta.jsonl"));
}

} // namespace apptest
