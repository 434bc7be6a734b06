#pragma once

#include <filesystem>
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

// Holds the install folder for one install or recovery, so that a program started while the
// updater works never settles the same folder at the same time. The lock goes with the process,
// so a killed updater leaves none behind.
class InstallFolderLock
{
public:
    enum class Wait
    {
        Block,
        DoNotBlock
    };
    InstallFolderLock(const std::filesystem::path &folder, Wait wait);
    InstallFolderLock(const InstallFolderLock &) = delete;
    InstallFolderLock &operator=(const InstallFolderLock &) = delete;
    ~InstallFolderLock();
    bool held() const { return fd_ >= 0; }
    // With DoNotBlock: another process holds the folder.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

} // namespace platform
