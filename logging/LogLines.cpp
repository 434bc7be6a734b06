// What one line of the persistent log holds, and the breadcrumbs pushed on the way.
#include "logging/Breadcrumbs.h"
#include "logging/LogFileWriter.h"
#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"

#include <QFileInfo>

namespace logging {

QJsonObject LogFileWriter::lineHeader(const QString &type, const QString &timestamp,
                                      const QString &thread) const
{
    // An empty thread falls back to the thread running this call, so a record written on behalf of
    // another thread needs its tag passed in.
    return QJsonObject{
        {QStringLiteral("timestampUtc"), timestamp.isEmpty() ? utcTimestampNow() : timestamp},
        {QStringLiteral("type"), type},
        {QStringLiteral("thread"), thread.isEmpty() ? currentThreadTag() : thread},
        {QStringLiteral("version"), appVersion},
    };
}

bool LogFileWriter::writeEvent(const QString &eventName, const QJsonObject &fields,
                               const QString &timestamp, const QString &thread)
{
    InsideLoggerScope scope;
    // Fixed once here so that the breadcrumb and the log line carry the same time.
    const QString stamp = timestamp.isEmpty() ? utcTimestampNow() : timestamp;
    const QString name = redactText(eventName);
    QJsonObject sanitized;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        sanitized.insert(it.key(), sanitizeField(it.key(), it.value()));

    // The breadcrumb is pushed before the line is written, so it is kept even when the write
    // fails.
    if (isBreadcrumbEvent(name)) {
        QJsonObject breadcrumbFields = sanitized;
        // Breadcrumbs get copied into dataset clip sidecars, so the machine and log folder details
        // stay in the log line only.
        if (name == QLatin1StringView("app_start")) {
            breadcrumbFields.remove(QLatin1StringView("machine"));
            breadcrumbFields.remove(QLatin1StringView("logDirectory"));
        }
        QJsonObject breadcrumb{{QStringLiteral("ts"), stamp}, {QStringLiteral("event"), name}};
        if (!breadcrumbFields.isEmpty())
            breadcrumb.insert(QStringLiteral("fields"), breadcrumbFields);
        BreadcrumbRing::instance().push(std::move(breadcrumb));
    }

    // Fields go in first and the header over them: a caller's field named "type" or "thread" is
    // replaced by the header's value, and one named "event" by the event name below. The standard
    // keys of a line can therefore be relied on.
    QJsonObject line = sanitized;
    const QJsonObject header = lineHeader(QStringLiteral("event"), stamp, thread);
    for (auto it = header.begin(); it != header.end(); ++it)
        line.insert(it.key(), it.value());
    line.insert(QStringLiteral("event"), name);
    return writeLine(line);
}

bool LogFileWriter::writeMessage(QtMsgType type, const QMessageLogContext &context,
                                 const QString &message, const QString &timestamp,
                                 const QString &thread, bool alreadyRedacted)
{
    InsideLoggerScope scope;
    // A caller that passes alreadyRedacted vouches for the text: it reaches stderr, the file and
    // the breadcrumb without another redaction here.
    const QString text = alreadyRedacted ? message : redactText(message);
    // Echoed before the file is touched, so the message still shows on the terminal when writeLine
    // fails.
    if (config.echoToStderr)
        printToStderr(type, context, text);

    const QString stamp = timestamp.isEmpty() ? utcTimestampNow() : timestamp;
    QJsonObject line = lineHeader(QStringLiteral("qt"), stamp, thread);
    const QString level = levelName(type);
    line.insert(QStringLiteral("level"), level);
    // The context's strings may be null or empty, so both are checked before use; a missing
    // category becomes "default", while a missing file, function or line leaves its key out.
    line.insert(QStringLiteral("category"), context.category && *context.category
                                                ? QString::fromUtf8(context.category)
                                                : QStringLiteral("default"));
    line.insert(QStringLiteral("message"), text);
    // Only the base name is kept: "/src/app/main.cpp" becomes "main.cpp", which leaves the build
    // folders out of the log.
    if (context.file && *context.file)
        line.insert(QStringLiteral("file"), QFileInfo(QString::fromUtf8(context.file)).fileName());
    if (context.function && *context.function)
        line.insert(QStringLiteral("function"), QString::fromUtf8(context.function));
    if (context.line > 0)
        line.insert(QStringLiteral("line"), context.line);

    // Debug and info messages are left out, since the ring holds just 64 entries and they would
    // displace the serious ones. The breadcrumb gets a shortened text; the log line keeps the full
    // one.
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        BreadcrumbRing::instance().push(
            QJsonObject{{QStringLiteral("ts"), stamp},
                        {QStringLiteral("level"), level},
                        {QStringLiteral("msg"), text.left(BreadcrumbRing::maxMessageChars)}});
    }
    return writeLine(line);
}

} // namespace logging
