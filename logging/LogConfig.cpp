/*
 * Builds the default log folder from the location Qt reports at construction; insideLogger starts
 * false in each thread.
 */
#include "logging/LogConfig.h"

#include <QDir>
#include <QStandardPaths>

namespace logging {

thread_local bool insideLogger = false;

LogConfig::LogConfig()
    : directory(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                    .filePath(QStringLiteral("logs")))
{}

} // namespace logging
