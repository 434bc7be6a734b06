/*
 * Looks after the private folders that hold downloaded update packages. A new folder is checked
 * and remembered for this run, and the sweep of stale folders passes over remembered ones and
 * those marked for a manual install. The mark is a small file holding the package's version, and
 * it protects the folder only while that version is newer than the running program. Releasing a
 * folder just removes its mark and leaves the deletion to a later sweep. The set of remembered
 * folders is shared state behind a mutex.
 */
#include "update/UpdateFolder.h"

#include "platform/LinkSafeFiles.h"
#include "platform/NetworkLimits.h"
#include "update/UpdateClient.h"
#include "update/UpdateRules.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace updatefolder {

namespace {

// Creation and search both build on this prefix; folders made under a different one would no
// longer be found by the sweep.
const QString folderPrefix = QStringLiteral("Quorvanta-update-");

// Guards `runFolders`, whose entries are absolute paths both when stored and when looked up.
QMutex runFoldersMutex;
QSet<QString> runFolders; // made by this run: never stale

bool isOwnedByUs(const QFileInfo &info)
{
#ifdef Q_OS_WIN
    // No owner check here: on Windows isPrivateFolder rests on its other tests.
    Q_UNUSED(info);
    return true;
#else
    return info.ownerId() == uint(geteuid());
#endif
}

// Ours, a real folder, and closed to everyone else.
bool isPrivateFolder(const QString &path)
{
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder has to be ruled out separately.
    if (path.isEmpty() || !info.isAbsolute() || info.isSymLink() || !info.isDir())
        return false;
    // One bit for group or others is enough to fail: 0700 passes, 0750 does not.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    return isOwnedByUs(info) && (info.permissions() & others) == 0;
}

// In a kept folder: the version of the package a box pointed the operator at.
const QString keptMarkName = QStringLiteral("kept-for-manual-install.txt");

QFileInfoList privateFoldersBelow(const QString &base)
{
    QFileInfoList found;
    for (const QFileInfo &folder : QDir(base).entryInfoList(
             {folderPrefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden)) {
        // The name alone proves nothing, since others can create a matching folder in a shared
        // temp directory.
        if (isPrivateFolder(folder.absoluteFilePath()))
            found.append(folder);
    }
    return found;
}

} // namespace

QString baseFolder()
{
    // The variable is used only if it names a folder that passes the same privacy test; otherwise
    // the temp location serves.
    const QString runtime = QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return temp.isEmpty() ? QDir::tempPath() : temp;
}

QString createPrivateFolder(QString *error)
{
    QTemporaryDir folder(QDir(baseFolder()).filePath(folderPrefix + QStringLiteral("XXXXXX")));
    if (!folder.isValid()) {
        if (error)
            *error = folder.errorString();
        return {};
    }
    // Otherwise the destructor would delete the folder on return; from here on removal is up to
    // us, as in the failure branch below.
    folder.setAutoRemove(false);
    const QString path = folder.path();
    // QTemporaryDir makes it 0700; a folder that is not ours alone is never used.
    if (!isPrivateFolder(path)) {
        QDir().rmdir(path);
        if (error)
            *error = QStringLiteral("unsafe folder %1").arg(path);
        return {};
    }
    const QMutexLocker lock(&runFoldersMutex);
    runFolders.insert(QFileInfo(path).absoluteFilePath());
    return path;
}

void removeStaleFolders(const QString &base)
{
    if (base.isEmpty())
        return;
    for (const QFileInfo &folder : privateFoldersBelow(base)) {
        const QString path = folder.absoluteFilePath();
        {
            // Held for the lookup only, not during the file work.
            const QMutexLocker lock(&runFoldersMutex);
            if (runFolders.contains(path))
                continue;
        }
        if (isKeptForManualInstall(path))
            continue;
        QDir dir(path);
        // Not recursive: files and links to files go, a link itself rather than its target, while
        // subfolders stay and keep the folder alive.
        for (const QFileInfo &file :
             dir.entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
            QFile::remove(file.absoluteFilePath());
        dir.rmdir(path); // stays when something else is left in it
    }
}

bool keepForManualInstall(const QString &folder, const QString &version)
{
    // isKeptForManualInstall must be able to parse the version back, so one that does not parse is
    // refused before a mark is written.
    if (!isPrivateFolder(QFileInfo(folder).absoluteFilePath()) || !parseSemVer(version, nullptr))
        return false;
    QFile mark;
    if (platform::openWithoutFollowingLinks(mark, QDir(folder).filePath(keptMarkName),
                                            QIODevice::WriteOnly | QIODevice::Truncate) !=
        platform::LinkSafeOpen::Opened)
        return false;
    // The reader trims the newline; a short write counts as failure.
    const QByteArray line = version.toLatin1() + '\n';
    return mark.write(line) == line.size();
}

bool isKeptForManualInstall(const QString &folder)
{
    QFile mark;
    if (platform::openWithoutFollowingLinks(mark, QDir(folder).filePath(keptMarkName),
                                            QIODevice::ReadOnly) != platform::LinkSafeOpen::Opened)
        return false;
    // The version is written whole, and an offer's version may be as long as a check answer.
    SemVer kept, running;
    // A mark of 1.5.0 protects the folder while 1.4.0 runs; once 1.5.0 itself runs the comparison
    // gives 0 and the folder is stale. A mark that does not parse protects nothing.
    return parseSemVer(QString::fromLatin1(mark.read(platform::maxReplyBodyBytes)).trimmed(),
                       &kept) &&
           parseSemVer(UpdateClient::currentVersion(), &running) &&
           compareSemVer(kept, running) > 0;
}

void releaseKeptFolders(const QString &base, const QString &except)
{
    if (base.isEmpty())
        return;
    // Made absolute to match the listed paths. handOverToUpdater passes the current download here,
    // before a failure box may mark it.
    const QString keep = QFileInfo(except).absoluteFilePath();
    for (const QFileInfo &folder : privateFoldersBelow(base)) {
        // Most folders may have no mark; the failed removal is then harmless and ignored.
        if (folder.absoluteFilePath() != keep)
            QFile::remove(QDir(folder.absoluteFilePath()).filePath(keptMarkName));
    }
}

} // namespace updatefolder
