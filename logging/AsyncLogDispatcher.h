#pragma once

#include "logging/LogConfig.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <memory>

class QMessageLogContext;

namespace logging {

// One queued record, copied into and out of the queue.
struct LogRecord
{
    int kind = 0; // 0 Qt message, 1 structured event
    QtMsgType type = QtDebugMsg;
    QString file;
    int line = 0;
    QString function;
    QString category;
    QString message; // already redacted
    QString eventName;
    QJsonObject fields;
    QString timestampUtc;
    QString thread;
    int priority = 0; // 0 debug/info, 1 warning, 2 critical/event, 3 fatal
};

// Keeps the logging threads off the disk: producers queue records into a bounded queue (with
// room reserved for events and serious messages), one worker writes them in batches with one
// flush per batch. A fatal message waits (at most 2 s) until it is on disk.
class AsyncLogDispatcher
{
public:
    explicit AsyncLogDispatcher(LogConfig config);
    ~AsyncLogDispatcher();
    AsyncLogDispatcher(const AsyncLogDispatcher &) = delete;
    AsyncLogDispatcher &operator=(const AsyncLogDispatcher &) = delete;

    void start();
    bool enqueueEvent(const QString &eventName, const QJsonObject &fields);
    // For QtFatalMsg: true only once the record is written and flushed.
    bool enqueueMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Writes what is queued, ends and joins the worker. Safe to call more than once.
    void stop();

    bool hasImpl() const { return impl != nullptr; }
    bool isHealthy() const;
    QString activeFilePath() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace logging
