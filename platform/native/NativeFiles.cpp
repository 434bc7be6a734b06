#include "platform/native/NativeFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool renameReplacing(const std::filesystem::path &from, const std::filesystem::path &to,
                     int *errorCode)
{
    if (::rename(from.c_str(), to.c_str()) == 0) {
        if (errorCode)
            *errorCode = 0;
        return true;
    }
    if (errorCode)
        *errorCode = errno;
    return false;
}

bool deleteFile(const std::filesystem::path &path, int *errorCode)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
        if (errorCode)
            *errorCode = 0;
        return true;
    }
    if (errorCode)
        *errorCode = errno;
    return false;
}

bool scheduleDeletionAtReboot(const std::filesystem::path &, int *errorCode)
{
    if (errorCode)
        *errorCode = ENOSYS;
    return false;
}

std::string systemErrorText(int errorCode)
{
    return "errno " + std::to_string(errorCode) + ": " + std::strerror(errorCode);
}

PinnedFile::~PinnedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

PinnedFile::Status PinnedFile::open(const std::filesystem::path &path, int *errorCode)
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (errorCode)
        *errorCode = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (errorCode)
            *errorCode = code;
        if (code == ELOOP)
            return Status::Link;
        return code == ENOENT || code == ENOTDIR ? Status::Missing : Status::Error;
    }
    struct stat info
    {};
    if (::fstat(fd, &info) != 0) {
        if (errorCode)
            *errorCode = errno;
        ::close(fd);
        return Status::Error;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Status::NotRegular;
    }
    if (info.st_mode & S_IWOTH) {
        ::close(fd);
        return Status::WorldWritable;
    }
    fd_ = fd;
    return Status::Ok;
}

std::filesystem::path PinnedFile::reopenPath() const
{
    if (fd_ < 0)
        return {};
    return std::filesystem::path("/proc/self/fd") / std::to_string(fd_);
}

} // namespace platform
