#include "logging/PersistentLogger.h"

#include "logging/AsyncLogDispatcher.h"
#include "logging/Breadcrumbs.h"
#include "logging/Redaction.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>

#include <cstdio>
#include <memory>

namespace logging {
namespace {

QBasicMutex facadeMutex;
std::shared_ptr<AsyncLogDispatcher> installedDispatcher;
QtMessageHandler previousHandler = nullptr;
bool handlerInstalled = false;
bool postRoutineRegistered = false;

void registerPostRoutineLocked()
{
    if (QCoreApplication::instance() && !postRoutineRegistered) {
        qAddPostRoutine(&PersistentLogger::shutdown);
        postRoutineRegistered = true;
    }
}

std::shared_ptr<AsyncLogDispatcher> currentDispatcher()
{
    QMutexLocker lock(&facadeMutex);
    return installedDispatcher;
}

} // namespace

void printToStderr(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

bool PersistentLogger::install(const LogConfig &config)
{
    {
        QMutexLocker lock(&facadeMutex);
        registerPostRoutineLocked();
        if (installedDispatcher)
            return true;
    }

    auto dispatcher = std::make_shared<AsyncLogDispatcher>(config);
    dispatcher->start();
    const bool ok = dispatcher->hasImpl() && dispatcher->isHealthy();
    if (!ok) {
        const QByteArray directory = redactText(config.directory).toLocal8Bit();
        std::fprintf(stderr, "PersistentLogger: cannot open log directory '%s'\n",
                     directory.constData());
        std::fflush(stderr);
    }

    {
        QMutexLocker lock(&facadeMutex);
        registerPostRoutineLocked();
        if (installedDispatcher)
            return true; // another thread won; ours is released (and stopped) below
        if (ok)
            installedDispatcher = dispatcher;
        if (!handlerInstalled) {
            previousHandler = qInstallMessageHandler(&PersistentLogger::messageHandler);
            handlerInstalled = true;
        }
    }
    return ok;
}

void PersistentLogger::shutdown()
{
    std::shared_ptr<AsyncLogDispatcher> dispatcher;
    {
        QMutexLocker lock(&facadeMutex);
        if (handlerInstalled) {
            qInstallMessageHandler(previousHandler);
            previousHandler = nullptr;
            handlerInstalled = false;
        }
        dispatcher = std::move(installedDispatcher);
        installedDispatcher.reset();
    }
    if (dispatcher && dispatcher->hasImpl())
        dispatcher->stop();
}

void PersistentLogger::logEvent(const QString &eventName, const QJsonObject &fields)
{
    if (const auto dispatcher = currentDispatcher())
        dispatcher->enqueueEvent(eventName, fields);
}

QString PersistentLogger::logDirectory()
{
    // Path work happens outside the mutex: a Qt warning raised by it would come back into the
    // message handler, which takes the same mutex.
    if (const auto dispatcher = currentDispatcher())
        return QFileInfo(dispatcher->activeFilePath()).absolutePath();
    return LogConfig().directory;
}

void PersistentLogger::messageHandler(QtMsgType type, const QMessageLogContext &context,
                                      const QString &message)
{
    if (insideLogger) {
        printToStderr(type, context, redactText(message));
        return;
    }
    InsideLoggerScope scope;
    const auto dispatcher = currentDispatcher();
    if (!dispatcher) {
        printToStderr(type, context, redactText(message));
        return;
    }
    const bool queued = dispatcher->enqueueMessage(type, context, message);
    if (!queued && (type == QtFatalMsg || !dispatcher->hasImpl() || !dispatcher->isHealthy()))
        printToStderr(type, context, redactText(message));
}

QJsonArray PersistentLogger::recentBreadcrumbs(int maxCount, int maxBytes)
{
    return BreadcrumbRing::instance().recent(maxCount, maxBytes);
}

} // namespace logging
