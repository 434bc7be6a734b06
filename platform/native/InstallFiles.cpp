#include "platform/native/InstallFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result; the destructor then has nothing left to do.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool finish(int code, int *errorCode)
{
    if (errorCode)
        *errorCode = code;
    return code == 0;
}

int openFresh(const std::filesystem::path &path, mode_t mode)
{
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  mode);
}

// Copies the regular file at `from` to `to` through `to`.partial, so `to` appears only whole.
int copyThroughTemporary(const std::filesystem::path &from, const std::filesystem::path &to)
{
    Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status = {};
    if (source.get() < 0)
        return errno;
    if (::fstat(source.get(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return EPERM;
    std::filesystem::path partial = to;
    partial += ".partial";
    Descriptor copy(openFresh(partial, status.st_mode & 0777));
    if (copy.get() < 0)
        return errno;
    int code = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            code = errno;
        if (n <= 0)
            break;
        if (!writeAll(copy.get(), buffer, static_cast<size_t>(n))) {
            code = errno ? errno : EIO;
            break;
        }
    }
    if (code == 0 && ::fsync(copy.get()) != 0)
        code = errno;
    if (!copy.close() && code == 0)
        code = errno;
    if (code == 0 && ::rename(partial.c_str(), to.c_str()) != 0)
        code = errno;
    if (code != 0)
        ::unlink(partial.c_str());
    return code;
}

} // namespace

bool keepSecondName(const std::filesystem::path &from, const std::filesystem::path &to,
                    int *errorCode)
{
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0)
        return finish(0, errorCode);
    const int code = errno;
    // File systems without hard links (FAT, some network shares) get a copy instead.
    if (code != EPERM && code != EXDEV && code != EMLINK && code != ENOTSUP && code != ENOSYS)
        return finish(code, errorCode);
    return finish(copyThroughTemporary(from, to), errorCode);
}

bool sameEntry(const std::filesystem::path &a, const std::filesystem::path &b)
{
    struct stat first = {}, second = {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool runningProgramIs(const std::filesystem::path &path)
{
    struct stat running = {}, file = {};
    return ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &file) == 0 &&
           running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

InstallFolderLock::InstallFolderLock(const std::filesystem::path &folder, Wait wait)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const int operation = LOCK_EX | (wait == Wait::DoNotBlock ? LOCK_NB : 0);
    int result = 0;
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        busy_ = errno == EWOULDBLOCK;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

InstallFolderLock::~InstallFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace platform
