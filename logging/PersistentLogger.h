#pragma once

#include "logging/LogConfig.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

class QMessageLogContext;

namespace logging {

// The process-wide entry to the persistent log: `main` installs it once; every subsystem logs
// structured events through logEvent, and every Qt message of every thread reaches it through
// the message handler it installs. Records are written, redacted, by one worker thread; when
// nothing is installed (or a record that must not be lost is refused) the text goes to stderr.
class PersistentLogger
{
public:
    PersistentLogger() = delete;

    // True when a working logger is installed (also when one already was).
    static bool install(const LogConfig &config);
    // Restores the previous message handler, writes what is queued and stops the worker.
    static void shutdown();
    // Queues one event; returns at once; silent when no logger is installed.
    static void logEvent(const QString &eventName, const QJsonObject &fields = {});
    // Absolute directory of the active log file, or the default directory when not installed.
    static QString logDirectory();
    static void messageHandler(QtMsgType type, const QMessageLogContext &context,
                               const QString &message);
    // The newest breadcrumbs within both limits, oldest first; callable from any thread.
    static QJsonArray recentBreadcrumbs(int maxCount, int maxBytes);
};

// Qt's message format, local 8-bit encoding, one line, flushed.
void printToStderr(QtMsgType type, const QMessageLogContext &context, const QString &message);

} // namespace logging

using logging::PersistentLogger;
