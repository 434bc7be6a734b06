/*
 * Diverts Qt's messages into a list while an object lives, so a test can check what was logged or
 * that nothing was. Qt takes a plain function as handler, so a static pointer leads it to the
 * object; that pointer holds one log, so logs must not overlap in time.
 */
#pragma once

// Collects the Qt messages of a test's lifetime (stage warnings, log lines, or their absence).

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace testkit {

class MessageLog
{
public:
    MessageLog()
    {
        instance = this;
        previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList all() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    QStringList matching(const QString &needle) const
    {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const QString &line : lines)
            if (line.contains(needle))
                out << line;
        return out;
    }
    // Takes no lock itself: matching() locks the mutex, which is not recursive, so a second lock
    // here would deadlock.
    bool contains(const QString &needle) const { return !matching(needle).isEmpty(); }
    void clear()
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        if (instance) {
            std::lock_guard lock(instance->mutex);
            instance->lines << text;
        }
    }

    static inline MessageLog *instance = nullptr;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QStringList lines;
};

} // namespace testkit
