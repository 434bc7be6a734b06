/*
 * Checks the spool folder and one child before use, creating missing ones on request, and empties
 * a folder of its files.
 */
#include "telemetry/SpoolFolders.h"

#include "platform/LinkSafeFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace telemetry {

namespace {

bool isOwnFolder(const QString &path, bool create)
{
    // exists() follows links, so a dangling link looks missing; the isSymLink() test keeps mkdir
    // away from it.
    if (create && !QFileInfo(path).isSymLink() && !QFileInfo::exists(path))
        QDir().mkdir(path);
    if (platform::isOwnRealFolder(path))
        return true;
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
        qWarning() << "[DatasetSpool] not a folder of this user; left unused:" << path;
    return false;
}

} // namespace

bool isSpoolFolder(const QString &spoolDir, const QString &name, bool create)
{
    if (create && !QFileInfo(spoolDir).isSymLink())
        QDir().mkpath(spoolDir);
    // The parent is checked first, so no child is made under a folder that fails.
    return isOwnFolder(spoolDir, false) && isOwnFolder(spoolDir + QLatin1Char('/') + name, create);
}

void deleteFilesIn(const QString &folder)
{
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(dir.filePath(name));
}

} // namespace telemetry
