/*
 * Supplies the file operations of an install: giving a file a second name, telling whether two
 * paths are the same file, and holding a lock file. A second name is a hard link or, failing that,
 * a copy renamed into place. One judgement of the lock file serves both the queries, which look at
 * the path without opening it, and InstallFolderLock, which judges the descriptor it has opened
 * and then polls flock until it is held, patience runs out or a call fails.
 */
#include "platform/native/InstallFiles.h"

#include "platform/native/NativeFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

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
    // Hands the descriptor to the caller; the stored -1 stops the destructor from closing it too.
    int release() { return std::exchange(fd_, -1); }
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

// A write may take fewer bytes than asked, so pointer and size move on by what was accepted. A
// result of 0 counts as failure and so cannot loop forever.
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

// Turns an errno value into the bool result, 0 being success. The code is stored on success too,
// and errorCode may be null.
bool finish(int code, int *errorCode)
{
    if (errorCode)
        *errorCode = code;
    return code == 0;
}

// Removes a leftover first; O_EXCL then makes the open fail if anything, a link included, has
// taken the name in between. The umask still narrows the mode.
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
            // A write that returns 0 sets no errno. The code must not stay 0, or the incomplete
            // copy would be renamed into place.
            code = errno ? errno : EIO;
            break;
        }
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents never written out.
    if (code == 0 && ::fsync(copy.get()) != 0)
        code = errno;
    // The close runs even after an earlier error, but the first code is the one kept.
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
    // An existing target fails with EEXIST, which is reported and does not lead to the copy.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0)
        return finish(0, errorCode);
    const int code = errno;
    // File systems without hard links (FAT, some network shares) get a copy instead.
    if (code != EPERM && code != EXDEV && code != EMLINK && code != ENOTSUP && code != ENOSYS)
        return finish(code, errorCode);
    return finish(copyThroughTemporary(from, to), errorCode);
}

// Device and inode number together identify a file, so two hard links match. lstat does not follow
// links: a symbolic link and its target differ. A path that cannot be examined gives false.
bool sameEntry(const std::filesystem::path &a, const std::filesystem::path &b)
{
    struct stat first = {}, second = {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Unlike sameEntry this follows links, on both sides: /proc/self/exe leads to the running image,
// and path may itself be a link to it.
bool runningProgramIs(const std::filesystem::path &path)
{
    struct stat running = {}, file = {};
    return ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &file) == 0 &&
           running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

// A steady clock does not jump when the system time is set, so a deadline computed from it stays
// right.
WaitClock steadyWaitClock()
{
    return {[] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            },
            [](std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

namespace {

// How often a waiting install looks at the lock again.
constexpr std::int64_t lockPollMs = 100;

// The default verdict, Usable with an empty problem, means a sound file.
struct LockFileVerdict
{
    LockFileUse use = LockFileUse::Usable;
    std::string problem;
};

// The first failing test decides. Root's files are accepted beside the user's own, but a mode of
// 0644 leaves 044 after the mask and gives OpenToOthers.
LockFileVerdict judgeLockFile(const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return {LockFileUse::NotPrivate, "is a symbolic link"};
    if (!S_ISREG(info.st_mode))
        return {LockFileUse::NotPrivate, "is not a regular file"};
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return {LockFileUse::NotPrivate, "belongs to another user"};
    // flock needs only a descriptor, and any reader has one.
    if ((info.st_mode & 077) != 0)
        return {LockFileUse::OpenToOthers, "may be opened by other users"};
    // A second name could sit in a folder that others may change.
    if (info.st_nlink != 1)
        return {LockFileUse::NotPrivate, "has another name"};
    return {};
}

std::string cannotBeExamined(int code)
{
    return "cannot be examined (" + systemErrorText(code) + ")";
}

// The lock file at `path` as it lies, without opening it; sound when it is not there yet.
LockFileVerdict examineLockFile(const std::filesystem::path &path, bool *exists)
{
    struct stat info = {};
    *exists = ::lstat(path.c_str(), &info) == 0;
    if (*exists)
        return judgeLockFile(info);
    if (errno == ENOENT)
        return {};
    return {LockFileUse::ClosedToUser, cannotBeExamined(errno)};
}

} // namespace

std::string lockFileProblem(const std::filesystem::path &path)
{
    bool exists = false;
    return examineLockFile(path, &exists).problem;
}

LockFileUse lockFileUse(const std::filesystem::path &path, std::string *problem)
{
    bool exists = false;
    LockFileVerdict verdict = examineLockFile(path, &exists);
    // The lock opens its file for writing: an administrator's private one is sound, and still
    // no lock for anyone else.
    if (exists && verdict.use == LockFileUse::Usable &&
        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        const int code = errno;
        // A file that vanished since the examination keeps its verdict, because taking the lock
        // creates a missing file.
        if (code != ENOENT)
            verdict = {LockFileUse::ClosedToUser,
                       "cannot be opened (" + systemErrorText(code) + ")"};
    }
    if (problem)
        *problem = std::move(verdict.problem);
    return verdict.use;
}

InstallFolderLock::InstallFolderLock(const std::filesystem::path &lockFile, std::int64_t patienceMs,
                                     const WaitClock &clock)
{
    // Waiting starts only with a sound file open; otherwise giveUp has already recorded the
    // reason.
    if (openLockFile(lockFile))
        waitForLock(patienceMs, clock);
}

InstallFolderLock::~InstallFolderLock()
{
    // Closing the descriptor also releases the flock taken through it; the lock file itself stays
    // in place.
    if (fd_ >= 0)
        ::close(fd_);
}

bool InstallFolderLock::openLockFile(const std::filesystem::path &lockFile)
{
    // Never through a link, never waiting on a FIFO; a new file is its creator's alone.
    Descriptor file(
        ::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (file.get() < 0) {
        // Opened for writing without blocking, a FIFO that has no reader fails with ENXIO, and a
        // directory fails with EISDIR.
        const int code = errno;
        if (code == ELOOP)
            giveUp(Status::Unsafe, "is a symbolic link");
        else if (code == ENXIO || code == EISDIR)
            giveUp(Status::Unsafe, "is not a regular file");
        else
            giveUp(Status::Failed, "cannot be opened (" + systemErrorText(code) + ")");
        return false;
    }
    struct stat info = {};
    if (::fstat(file.get(), &info) != 0) {
        giveUp(Status::Failed, cannotBeExamined(errno));
        return false;
    }
    // The opened file is judged, not the path, so it cannot be exchanged between check and lock. A
    // verdict with a problem text ends as Unsafe here, OpenToOthers included.
    if (LockFileVerdict verdict = judgeLockFile(info); !verdict.problem.empty()) {
        giveUp(Status::Unsafe, std::move(verdict.problem));
        return false;
    }
    fd_ = file.release();
    return true;
}

void InstallFolderLock::waitForLock(std::int64_t patienceMs, const WaitClock &clock)
{
    // Negative patience counts as zero, and the lock is still tried once before giving up.
    const std::int64_t deadline = clock.nowMs() + std::max<std::int64_t>(patienceMs, 0);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            status_ = Status::Held;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            giveUp(Status::Failed, "cannot be locked (" + systemErrorText(errno) + ")");
            return;
        }
        const std::int64_t now = clock.nowMs();
        if (now >= deadline) {
            giveUp(Status::Busy, {});
            return;
        }
        // The pause is cut to the time left: a patience of 250 ms gives waits of about 100, 100
        // and 50 ms, then a last try.
        clock.pause(std::min(lockPollMs, deadline - now));
    }
}

// Ends the attempt in one place. With fd_ back at -1 the destructor has nothing to close, and
// callers build the text from errno beforehand, so this close cannot disturb it.
void InstallFolderLock::giveUp(Status status, std::string problem)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    status_ = status;
    problem_ = std::move(problem);
}

} // namespace platform
