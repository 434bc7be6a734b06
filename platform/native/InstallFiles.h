#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// File steps of an install that keep every name of the application folder whole: a file is
// never written in place, and the old content stays reachable without its name going away.
namespace platform {

// Gives the entry at `from` a second name `to` (a hard link; a link at `from` is linked as
// itself, never followed). Where the file system has no hard links, a regular file is copied to
// `to` (through a temporary name, flushed), so `to` is either absent or whole. `to` must not
// exist. `from` keeps its name throughout.
bool keepSecondName(const std::filesystem::path &from, const std::filesystem::path &to,
                    int *errorCode);

// Both names lead to the same file (links themselves compared, not followed).
bool sameEntry(const std::filesystem::path &a, const std::filesystem::path &b);

// Whether the program running in this process is the file at `path` (false when either cannot
// be examined): after a file was renamed over it, the name leads to another file.
bool runningProgramIs(const std::filesystem::path &path);

// How a bounded wait reads the time and lets it pass; tests bring a clock they move by hand.
struct WaitClock
{
    std::function<std::int64_t()> nowMs;
    std::function<void(std::int64_t ms)> pause;
};

// The steady clock, with real pauses.
WaitClock steadyWaitClock();

// What makes the lock file at `path` one that someone besides its owner could open, and so lock:
// "is a symbolic link", "is not a regular file", "belongs to another user", "may be opened by
// other users", "has another name", or "cannot be examined (...)". Empty when it is sound or not
// there yet. The administrator counts as its owner.
std::string lockFileProblem(const std::filesystem::path &path);

// What the lock file at `path` is to this user, as far as it decides what mends it.
enum class LockFileUse
{
    Usable,       // not there yet, or its owner's alone and open to this user
    OpenToOthers, // its mode lets other users open it ("may be opened by other users")
    NotPrivate,   // a link, FIFO or folder, another user's file, or a file with another name
    ClosedToUser, // sound, but this user may not open it for writing (an administrator's
                  // private file), or it cannot be examined
};

// The judgement of lockFileProblem, and besides whether this user may open the file to lock it;
// `problem` gets the reason in the same words, "cannot be opened (...)" for a file closed to this
// user. Nothing is created or opened.
LockFileUse lockFileUse(const std::filesystem::path &path, std::string *problem = nullptr);

// Holds the install folder for one install or recovery, so that a program started while the
// updater works never settles the same folder at the same time. The lock is on a file in the
// folder that is created private to its owner and opened for writing: a lock on the folder
// itself could be taken by any account that may read it. The file stays for the next run; the
// lock goes with the process, so a killed updater leaves none behind.
class InstallFolderLock
{
public:
    enum class Status
    {
        Held,
        Busy,   // another process holds it, still at the end of the wait
        Unsafe, // the lock file is not its owner's alone (see lockFileProblem); left as it is
        Failed, // the lock file cannot be opened or locked
    };
    // Tries until `patienceMs` have passed on `clock`; once, when it is 0.
    explicit InstallFolderLock(const std::filesystem::path &lockFile, std::int64_t patienceMs = 0,
                               const WaitClock &clock = steadyWaitClock());
    InstallFolderLock(const InstallFolderLock &) = delete;
    InstallFolderLock &operator=(const InstallFolderLock &) = delete;
    ~InstallFolderLock();
    Status status() const { return status_; }
    bool held() const { return status_ == Status::Held; }
    // Unsafe or Failed: why, in the words of lockFileProblem ("cannot be opened (...)").
    const std::string &problem() const { return problem_; }

private:
    bool openLockFile(const std::filesystem::path &lockFile);
    void waitForLock(std::int64_t patienceMs, const WaitClock &clock);
    void giveUp(Status status, std::string problem);

    int fd_ = -1;
    Status status_ = Status::Failed;
    std::string problem_;
};

} // namespace platform
