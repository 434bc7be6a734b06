/*
 * Opens files with POSIX calls and hands the descriptor to QFile once its type is known. Checking
 * the open descriptor instead of the path means that nobody can swap the file between check and
 * use.
 */
#include "platform/LinkSafeFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

int openFlags(QIODevice::OpenMode mode)
{
    // O_NONBLOCK matters before the type is known: a read-only open of a FIFO would otherwise wait
    // for a writer.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const bool reads = mode.testFlag(QIODevice::ReadOnly);
    const bool writes = mode.testFlag(QIODevice::WriteOnly) || mode.testFlag(QIODevice::Append);
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (writes && !mode.testFlag(QIODevice::ExistingOnly))
        flags |= O_CREAT;
    if (writes && mode.testFlag(QIODevice::NewOnly))
        flags |= O_EXCL;
    if (mode.testFlag(QIODevice::Append))
        flags |= O_APPEND;
    // WriteOnly alone does not truncate here; old content stays unless Truncate is given.
    if (mode.testFlag(QIODevice::Truncate))
        flags |= O_TRUNC;
    return flags;
}

} // namespace

LinkSafeOpen openWithoutFollowingLinks(QFile &file, const QString &path, QIODevice::OpenMode mode)
{
    const int fd = ::open(QFile::encodeName(path).constData(), openFlags(mode), 0666);
    if (fd < 0) {
        if (errno == ELOOP)
            return LinkSafeOpen::Link;
        return errno == ENOENT || errno == ENOTDIR ? LinkSafeOpen::Missing : LinkSafeOpen::Failed;
    }
    struct stat info = {};
    const bool statFailed = ::fstat(fd, &info) != 0;
    if (statFailed || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return statFailed ? LinkSafeOpen::Failed : LinkSafeOpen::NotRegular;
    }
    // Only the open itself had to be non-blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (file.isOpen())
        file.close();
    // QFile takes over the descriptor only on success, so a failed open must close it here.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return LinkSafeOpen::Failed;
    }
    return LinkSafeOpen::Opened;
}

bool isOwnRealFolder(const QString &path)
{
    struct stat info = {};
    // lstat examines the name itself, so a link to a folder fails S_ISDIR.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid();
}

} // namespace platform
