#pragma once

#include "common/AnotherAccount.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// Another local account (anotherAccount, as uid and gid) doing what any account may do to a
// folder it can read: it opens the folder, holds a flock on it, and tries to open and lock a file
// in it too. It holds what it got until destroyed. Becoming that account takes root; a child
// process does it, and tells over a pipe what it got, so nothing waits on time.
class ForeignLockHolder
{
public:
    static constexpr uid_t account = anotherAccount;

    struct Report
    {
        int folderError = -1; // 0: the folder was opened and locked; else the errno
        int fileError = -1;   // 0: the file was opened and locked too; else the errno
    };

    ForeignLockHolder(const std::filesystem::path &folder, const std::string &fileName)
    {
        int reports[2], releases[2];
        if (::pipe2(reports, O_CLOEXEC) != 0)
            return;
        if (::pipe2(releases, O_CLOEXEC) != 0) {
            ::close(reports[0]);
            ::close(reports[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(reports[0]);
            ::close(releases[1]);
            holdAsAnotherAccount(folder, fileName, reports[1], releases[0]);
        }
        ::close(reports[1]);
        ::close(releases[0]);
        release_ = releases[1];
        if (pid_ > 0 && ::read(reports[0], &report_, sizeof report_) != sizeof report_)
            report_ = {};
        ::close(reports[0]);
    }

    ForeignLockHolder(const ForeignLockHolder &) = delete;
    ForeignLockHolder &operator=(const ForeignLockHolder &) = delete;

    ~ForeignLockHolder()
    {
        if (release_ >= 0)
            ::close(release_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    const Report &report() const { return report_; }

private:
    // In the child: only calls that are safe after a fork.
    [[noreturn]] static void holdAsAnotherAccount(const std::filesystem::path &folder,
                                                  const std::string &fileName, int reportFd,
                                                  int releaseFd)
    {
        Report report;
        // The path is found as root; every open below is judged for the other account.
        const int where = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (where < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 ||
            ::setuid(account) != 0) {
            report.folderError = report.fileError = errno ? errno : EPERM;
        } else {
            report.folderError = lockAt(where, ".", O_RDONLY | O_DIRECTORY);
            report.fileError = lockAt(where, fileName.c_str(), O_RDONLY | O_NOFOLLOW);
        }
        if (::write(reportFd, &report, sizeof report) != sizeof report)
            ::_exit(1);
        char ignored;
        while (::read(releaseFd, &ignored, 1) > 0) {
        }
        ::_exit(0);
    }

    // The descriptor is left open: the lock lasts as long as the child.
    static int lockAt(int where, const char *name, int flags)
    {
        const int fd = ::openat(where, name, flags | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return errno;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }

    pid_t pid_ = -1;
    int release_ = -1;
    Report report_;
};

} // namespace qvtest
