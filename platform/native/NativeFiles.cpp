/*
 * Wraps the POSIX calls an updater needs to replace, delete, read and judge files, handing back
 * errno values through errorCode. Durable changes follow one path: the change to the name is made
 * first, then syncFolder flushes the folder that holds it. The judging half looks at owner and
 * mode bits, with trustOf turning to the account database only when a group may write. Reads open
 * the name first and examine the descriptor afterwards, so the judgement concerns the very file
 * that is then read.
 */
#include "platform/native/NativeFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes the descriptor on each way out of readRegularFile. Copying is barred because two owners
// would close the same number twice, and the second close could hit a descriptor opened meanwhile.
struct DescriptorCloser
{
    explicit DescriptorCloser(int descriptor) : fd(descriptor) {}
    DescriptorCloser(const DescriptorCloser &) = delete;
    DescriptorCloser &operator=(const DescriptorCloser &) = delete;
    ~DescriptorCloser() { ::close(fd); }
    const int fd;
};

// The folder that holds `path`, named so that syncFolder opens it even when the name given for it
// is a link (as an install folder may be): only a last component can be refused as a link.
std::filesystem::path folderHolding(const std::filesystem::path &path)
{
    // "app/run" gives "app/." and a bare "run" gives ".", since an empty path could not be opened.
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path() / ".";
}

} // namespace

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
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist under that name and
    // the file counts as gone, just as with ENOENT.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
        if (errorCode)
            *errorCode = 0;
        return true;
    }
    if (errorCode)
        *errorCode = errno;
    return false;
}

bool syncFolder(const std::filesystem::path &path, int *errorCode)
{
    const int fd = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int code = 0;
    if (fd < 0)
        code = errno;
    else if (::fsync(fd) != 0)
        code = errno;
    // The close happens even after a failed fsync, but its error is reported only when there is
    // none yet: the first failure is the one the caller sees.
    if (fd >= 0 && ::close(fd) != 0 && code == 0)
        code = errno;
    if (errorCode)
        *errorCode = code;
    return code == 0;
}

bool writeFileDurably(const std::filesystem::path &path, std::string_view bytes, int *errorCode)
{
    // The temporary name lies in the same folder as the target ("state" becomes "state.tmp"),
    // because rename replaces in one step only within one file system.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    int code = 0;
    // A fresh file every time: whatever lies at the name (a FIFO, a link, a hard link to
    // another file) goes first and is never opened, waited on or truncated.
    ::unlink(temporary.c_str());
    // O_EXCL makes the open fail with EEXIST if something takes the name again after the unlink,
    // so the bytes go only into a file created here.
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        code = errno;
    } else {
        const char *data = bytes.data();
        size_t left = bytes.size();
        while (left > 0 && code == 0) {
            // A write may take fewer bytes than offered: with 10 left and 4 taken, data moves on
            // by 4 and 6 remain. After EINTR neither branch applies and the same bytes are offered
            // again.
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno != EINTR)
                code = errno;
            if (n > 0) {
                data += n;
                left -= static_cast<size_t>(n);
            }
        }
        // The flush must come before the rename. Otherwise a power loss could leave the final name
        // leading to content that never reached the disk.
        if (code == 0 && ::fsync(fd) != 0)
            code = errno;
        if (::close(fd) != 0 && code == 0)
            code = errno;
        if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
            code = errno;
        if (code != 0)
            ::unlink(temporary.c_str());
    }
    // A failure here returns false although the new content already lies at the path; only its
    // survival of a power loss is unconfirmed.
    if (code == 0)
        syncFolder(folderHolding(path), &code);
    if (errorCode)
        *errorCode = code;
    return code == 0;
}

namespace {

// A private file's folder must be as private as the file: anyone who may write the folder may
// swap the file.
bool isOwnClosedFolder(const std::filesystem::path &folder)
{
    struct stat info
    {};
    // lstat does not follow a link, so a link to a folder fails S_ISDIR. A folder of this user
    // with mode 0755 passes, one with 0775 does not.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

GroupSharedLookup groupSharedLookup = nullptr;

// Buffers start at 16384 bytes and double up to this size, ten doublings in all. If ERANGE still
// comes back then, the lookup counts as failed.
constexpr std::size_t maxLookupBuffer = std::size_t(1) << 24;

// The account named `name` is `user` or the administrator; an unknown name is someone else.
bool namesUserOrAdministrator(const char *name, uid_t user)
{
    std::vector<char> buffer(16384);
    struct passwd entry
    {};
    struct passwd *found = nullptr;
    int code = 0;
    // An unknown name yields code 0 with found left null, so both must be tested before found is
    // read.
    while ((code = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < maxLookupBuffer)
        buffer.resize(buffer.size() * 2);
    return code == 0 && found && (found->pw_uid == user || found->pw_uid == 0);
}

// An account other than `user` and the administrator has `group` as its primary group. The walk
// over the accounts has one position per process, hence the lock; a walk that fails counts as
// finding one.
bool hasOtherPrimaryMember(gid_t group, uid_t user)
{
    static std::mutex walk;
    const std::lock_guard lock(walk);
    std::vector<char> buffer(16384);
    ::setpwent();
    bool shared = false;
    for (;;) {
        struct passwd entry
        {};
        struct passwd *found = nullptr;
        const int code = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        // The entry did not fit: the buffer grows and the read is repeated without setpwent, which
        // would start the walk over.
        if (code == ERANGE && buffer.size() < maxLookupBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // ENOENT is how getpwent_r reports the end of the accounts, so it leaves shared as it is,
        // unlike the other codes below.
        if (code == ENOENT || (code == 0 && !found))
            break;
        if (code != 0) {
            shared = true;
            break;
        }
        if (found->pw_gid == group && found->pw_uid != user && found->pw_uid != 0) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return shared;
}

// Returns 0 or an errno value. A write that takes nothing becomes EIO, so the loop cannot spin
// without progress; empty bytes return 0 with no write at all.
int writeAll(int fd, std::string_view bytes)
{
    const char *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

bool replaceWithPrivateFile(const std::filesystem::path &path, std::string_view bytes,
                            int *errorCode)
{
    int code = 0;
    // No "/." is added here, unlike in folderHolding: it would make lstat look through a link, and
    // a linked folder has to be refused. The check precedes the unlink, so a refusal removes
    // nothing.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    if (!isOwnClosedFolder(folder)) {
        code = EPERM;
    } else {
        ::unlink(path.c_str());
        // Mode 0600 applies from creation, so there is no moment at which other users could open
        // the file. Nothing is flushed here, in contrast to writeFileDurably.
        const int fd = ::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            code = errno;
        } else {
            code = writeAll(fd, bytes);
            if (::close(fd) != 0 && code == 0)
                code = errno;
        }
    }
    if (errorCode)
        *errorCode = code;
    return code == 0;
}

EntryTrust trustOf(const std::filesystem::path &path, int *errorCode)
{
    if (errorCode)
        *errorCode = 0;
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0) {
        // errno is copied at once, before another call can change it.
        const int code = errno;
        if (errorCode)
            *errorCode = code;
        return code == ENOENT || code == ENOTDIR ? EntryTrust::Missing : EntryTrust::Error;
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return EntryTrust::ForeignOwner;
    // This must come before the mode tests: Linux shows links with mode 0777, which would make
    // each of them look writable by others.
    if (S_ISLNK(info.st_mode))
        return EntryTrust::Trusted;
    if ((info.st_mode & S_IWOTH) != 0)
        return EntryTrust::WritableByOthers;
    const GroupSharedLookup shared = groupSharedLookup ? groupSharedLookup : &groupSharedWithOthers;
    // The account lookup runs only when the group may write: mode 0644 never reaches it, 0664
    // does.
    if ((info.st_mode & S_IWGRP) != 0 && shared(info.st_gid, ::geteuid()))
        return EntryTrust::WritableByOthers;
    return EntryTrust::Trusted;
}

// Two searches are needed because the member list of a group usually omits accounts that have it
// as their primary group. The cheaper member list goes first, and the walk over the accounts runs
// only if that finds nobody.
bool groupSharedWithOthers(gid_t group, uid_t user)
{
    std::vector<char> buffer(16384);
    struct group entry
    {};
    struct group *found = nullptr;
    int code = 0;
    while ((code = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < maxLookupBuffer)
        buffer.resize(buffer.size() * 2);
    if (code != 0 || !found)
        return true;
    // The names point into buffer, which therefore has to stay alive and unchanged through the
    // loop; a null pointer ends the list.
    for (char **member = found->gr_mem; member && *member; ++member) {
        if (!namesUserOrAdministrator(*member, user))
            return true;
    }
    return hasOtherPrimaryMember(group, user);
}

void setGroupSharedLookup(GroupSharedLookup lookup)
{
    groupSharedLookup = lookup;
}

bool deleteFileDurably(const std::filesystem::path &path, int *errorCode)
{
    // A file already missing still gets its folder flushed, so a repeated call can make durable an
    // earlier deletion whose flush failed.
    if (!deleteFile(path, errorCode))
        return false;
    return syncFolder(folderHolding(path), errorCode);
}

bool scheduleDeletionAtReboot(const std::filesystem::path &, int *errorCode)
{
    if (errorCode)
        *errorCode = ENOSYS;
    return false;
}

RegularFileRead readRegularFile(const std::filesystem::path &path, std::size_t limit,
                                std::string *content, int *errorCode)
{
    // Both pointers must be valid here; this function does not accept a null errorCode as its
    // neighbours do. NotRegular and TooLarge leave the code at 0.
    content->clear();
    *errorCode = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *errorCode = errno;
        if (*errorCode == ELOOP)
            return RegularFileRead::Link;
        return *errorCode == ENOENT || *errorCode == ENOTDIR ? RegularFileRead::Missing
                                                             : RegularFileRead::Error;
    }
    const DescriptorCloser closer{fd};
    struct stat info
    {};
    if (::fstat(fd, &info) != 0) {
        *errorCode = errno;
        return RegularFileRead::Error;
    }
    if (!S_ISREG(info.st_mode))
        return RegularFileRead::NotRegular;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *errorCode = errno;
            return RegularFileRead::Error;
        }
        if (got == 0)
            return RegularFileRead::Ok;
        content->append(block, std::size_t(got));
        // Tested after appending: with a limit of 100, a file of 100 bytes is Ok and one of 101 is
        // TooLarge. Content then keeps what was read, at most one block beyond the limit.
        if (content->size() > limit)
            return RegularFileRead::TooLarge;
    }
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
    // The earlier file is let go before the new one is tried, so after a failed open the object
    // holds nothing.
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
    // Stricter than trustOf: a file of the administrator is refused too, unless this process runs
    // as that user.
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return Status::ForeignOwner;
    }
    // The descriptor is stored only after all checks have passed, so isOpen implies an accepted
    // file.
    fd_ = fd;
    return Status::Ok;
}

std::filesystem::path PinnedFile::reopenPath() const
{
    if (fd_ < 0)
        return {};
    // Descriptor 7 gives "/proc/self/fd/7". The path holds only inside this process and only while
    // this object keeps the file open.
    return std::filesystem::path("/proc/self/fd") / std::to_string(fd_);
}

} // namespace platform
