#pragma once

#include "logging/LogConfig.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>

class QMessageLogContext;

namespace logging {

// Owns the log files: the active "quorvanta.jsonl", its rotation into numbered archives, the
// pruning of old archives, the repair of a last line a crash left torn, and the recovery after a
// failed write. Constructed on the installing thread; afterwards only the dispatcher's worker
// writes through it. Every operation runs under its own mutex. A link or another user's file
// where a log file, archive or the crash marker belongs is never written into: it is set aside
// ("quorvanta-corrupt-<time>.jsonl") and the log goes on in a new file of its own.
class LogFileWriter
{
public:
    static constexpr qint64 repairWindowBytes = 65536;
    static constexpr qint64 maxRepairableLineBytes = 1048576;

    // `betweenLookAndOpen`, for tests, runs after the active file's name was looked at and
    // before it is opened: a file planted there must be caught on the opened descriptor.
    explicit LogFileWriter(LogConfig settings, std::function<void()> betweenLookAndOpen = {});
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter &) = delete;
    LogFileWriter &operator=(const LogFileWriter &) = delete;

    bool isOpen() const;
    QString activeFile() const { return activeFilePath; }

    // Appends one compact JSON line, rotating first when it would make the file too large.
    bool writeLine(const QJsonObject &object);
    bool flush();

    // Line operations (the worker's only entry points for records).
    QJsonObject lineHeader(const QString &type, const QString &timestamp,
                           const QString &thread) const;
    bool writeEvent(const QString &eventName, const QJsonObject &fields, const QString &timestamp,
                    const QString &thread);
    bool writeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message,
                      const QString &timestamp, const QString &thread, bool alreadyRedacted);

private:
    // Mutex held for all of these.
    bool openActiveFile();
    bool openForAppend();
    bool setAsideActiveFileOfOthers();
    bool setAside(const QString &path, const char *why);
    QString setAsidePath(int attempt) const;
    void tidyOtherFiles();
    void repairTornLastLine();
    bool recoverAfterFailure();
    QString archivePath();
    void pruneArchives();

    const LogConfig config;
    const QString activeFilePath;
    const QString appVersion;
    const std::function<void()> betweenLookAndOpen;
    mutable QMutex mutex;
    QFile file;
    qint64 archiveCounter = 0;
    qint64 lastGoodSize = 0;
    bool disabled = false;
};

// "0x" and the calling thread's native id in lower-case hex.
QString currentThreadTag();

// Now in UTC, ISO 8601 with milliseconds.
QString utcTimestampNow();

} // namespace logging
