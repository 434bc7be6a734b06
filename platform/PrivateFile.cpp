/*
 * Reads a small owner-only file into memory. The path is opened once, and type, owner, mode and
 * size are then checked on that descriptor, so a rename after the open cannot swap in another file
 * between check and read. The caller's content stays empty until the whole read has succeeded.
 */
#include "platform/PrivateFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct FileDescriptor
{
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

PrivateFileStatus readPrivateFile(const QString &path, qint64 maxBytes, QByteArray *content)
{
    content->clear();
    const QByteArray nativePath = QFile::encodeName(path);
    FileDescriptor file;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW makes a link as
    // the last path component fail with ELOOP.
    file.fd = ::open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        if (errno == ENOENT)
            return PrivateFileStatus::Missing;
        return errno == ELOOP ? PrivateFileStatus::Unsafe : PrivateFileStatus::Unreadable;
    }
    struct stat info = {};
    if (::fstat(file.fd, &info) != 0)
        return PrivateFileStatus::Unreadable;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return PrivateFileStatus::Unsafe;
    if (info.st_size > maxBytes)
        return PrivateFileStatus::TooLarge;

    // The spare byte exposes growth: with maxBytes and st_size both 100, a read total of 101 is
    // refused as too large.
    QByteArray buffer(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < buffer.size()) {
        const ssize_t got = ::read(file.fd, buffer.data() + total, size_t(buffer.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return PrivateFileStatus::Unreadable;
        if (got == 0)
            break;
        total += got;
    }
    if (total > maxBytes)
        return PrivateFileStatus::TooLarge; // grew while being read
    buffer.truncate(total);
    *content = buffer;
    return PrivateFileStatus::Read;
}

} // namespace platform
