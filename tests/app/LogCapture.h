/*
 * Collects the log of one test by installing the logger into a temporary folder and reading its
 * JSON lines back by event name. Reading stops the logger, so call events() once the activity of
 * interest is over. The logger is reached through static calls, so two captures should not
 * overlap.
 */
#pragma once

#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

namespace windowtest {

// The persistent logger writing into a private folder while the object lives; events() shuts it
// down first, so everything queued is on disk.
class LogCapture
{
public:
    LogCapture()
    {
        LogConfig config;
        config.directory = dir.filePath(QStringLiteral("logs"));
        config.echoToStderr = false;
        config.batchIntervalMs = 1;
        installed = PersistentLogger::install(config);
    }
    // Runs before the members are destroyed, so the logger stops before its folder is removed.
    ~LogCapture() { PersistentLogger::shutdown(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return installed; }

    QList<QJsonObject> events(const QString &name)
    {
        PersistentLogger::shutdown();
        QList<QJsonObject> found;
        QFile file(dir.filePath(QStringLiteral("logs/quorvanta.jsonl")));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // A piece that is not a JSON object, such as the empty one after the last newline,
            // yields an empty object and matches no real event name.
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QLatin1StringView("event")).toString() == name)
                found.append(object);
        }
        return found;
    }

private:
    QTemporaryDir dir;
    bool installed = false;
};

} // namespace windowtest
