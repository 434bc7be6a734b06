#pragma once

#include <QString>
#include <QtGlobal>

namespace logging {

// Settings of the persistent logger. The default constructor gives the product's defaults; the
// directory depends on the application and organisation names, so set those first.
struct LogConfig
{
    LogConfig();

    QString directory;             // "logs" under the application's local data location
    qint64 maxFileBytes = 5242880; // rotation size of the active file (values below 1 act as 1)
    int maxFiles = 10;             // active file plus archives kept (values below 1 act as 1)
    bool echoToStderr = true;      // also print every written Qt message to stderr
    int queueCapacity = 4096;      // records accepted for every priority
    int protectedReserve = 128;    // extra places for events, critical and fatal messages
    int batchIntervalMs = 250;     // how long the worker gathers a batch after its first record
    bool flushEachRecord = true;   // the dispatcher hands its writer false and flushes per batch
};

// Set while logger code runs on a thread: a Qt message raised there (for example a warning from
// the writer's own file operation) goes to stderr only, so the logger never feeds itself.
extern thread_local bool insideLogger;

// Sets insideLogger for a scope and restores the previous value.
class InsideLoggerScope
{
public:
    InsideLoggerScope() : previous(insideLogger) { insideLogger = true; }
    ~InsideLoggerScope() { insideLogger = previous; }
    InsideLoggerScope(const InsideLoggerScope &) = delete;
    InsideLoggerScope &operator=(const InsideLoggerScope &) = delete;

private:
    bool previous;
};

} // namespace logging

using logging::LogConfig;
