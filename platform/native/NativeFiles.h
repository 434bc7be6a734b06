#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

// File operations of the console updater with the system's error code.
namespace platform {

// Moves `from` to `to`, replacing an existing file at `to` in one step.
bool renameReplacing(const std::filesystem::path &from, const std::filesystem::path &to,
                     int *errorCode);

// Deletes a file (or link). A missing file counts as deleted. A program that is still running
// can be deleted here.
bool deleteFile(const std::filesystem::path &path, int *errorCode);

// Makes a folder's list of names durable: when it returns true, a power loss can no longer undo
// a rename or a new name in the folder. Links are not followed.
bool syncFolder(const std::filesystem::path &path, int *errorCode);

// Replaces `path` with `bytes` so that it holds either its old content or all of the new,
// whatever happens meanwhile, and the new content is durable on return: the bytes go to
// `path`.tmp first (a new file: anything already at that name is deleted, never written through),
// are flushed, renamed over `path`, and the folder is flushed.
bool writeFileDurably(const std::filesystem::path &path, std::string_view bytes, int *errorCode);

// Puts a new file holding `bytes`, readable and writable by the user alone, at `path` in place of
// whatever lay there: a file, link or FIFO at the name is removed, never followed or waited on.
// Refused (EPERM) unless the folder is a real folder of this user that neither its group nor
// others can write.
bool replaceWithPrivateFile(const std::filesystem::path &path, std::string_view bytes,
                            int *errorCode);

enum class EntryTrust
{
    Trusted,
    Missing,
    ForeignOwner,     // neither this user's nor the administrator's
    WritableByOthers, // another user may change it (for a folder: put or replace names in it):
                      // anyone, or a group that has members besides this user
    Error
};

// Whether another local user could have put `path` there or could change it: the name itself is
// examined, a link is not followed (its own permission bits mean nothing and are not looked at).
// Group write counts only when the group is shared (see groupSharedWithOthers), so a folder of
// the user's own private group stays trusted.
EntryTrust trustOf(const std::filesystem::path &path, int *errorCode);

// Whether `group` lets in an account other than `user` and the administrator: one listed as a
// member or one whose primary group it is. A group that cannot be looked up counts as shared.
bool groupSharedWithOthers(gid_t group, uid_t user);

// Test seam: the lookup trustOf asks; null restores groupSharedWithOthers.
using GroupSharedLookup = bool (*)(gid_t group, uid_t user);
void setGroupSharedLookup(GroupSharedLookup lookup);

// Deletes a file and flushes its folder, so the deletion survives a power loss.
bool deleteFileDurably(const std::filesystem::path &path, int *errorCode);

// There is no delete-at-next-boot on this platform: always false with ENOSYS, so callers
// report the file as left for the application's own clean-up.
bool scheduleDeletionAtReboot(const std::filesystem::path &path, int *errorCode);

enum class RegularFileRead
{
    Ok,
    Missing,
    Link,       // the name itself is a symbolic link
    NotRegular, // a folder, FIFO, device or socket
    TooLarge,
    Error
};

// Reads a whole regular file of at most `limit` bytes into `content`. The name is opened without
// following a link and without blocking, so a FIFO or device in its place is reported, never
// waited on.
RegularFileRead readRegularFile(const std::filesystem::path &path, std::size_t limit,
                                std::string *content, int *errorCode);

// "errno 13: Permission denied": the text of a system error code for messages.
std::string systemErrorText(int errorCode);

// A file held open by descriptor so it can be verified and then read again without a window
// in which the name is pointed at other bytes. Refuses links, files writable by anyone and
// files of another user (who may make them writable again and change the bytes in place).
class PinnedFile
{
public:
    enum class Status
    {
        Ok,
        Missing,
        NotRegular,
        Link,
        WorldWritable,
        ForeignOwner,
        Error
    };

    PinnedFile() = default;
    PinnedFile(const PinnedFile &) = delete;
    PinnedFile &operator=(const PinnedFile &) = delete;
    ~PinnedFile();

    Status open(const std::filesystem::path &path, int *errorCode);
    bool isOpen() const { return fd_ >= 0; }
    // A path that opens exactly the pinned file again, whatever happens to its name.
    std::filesystem::path reopenPath() const;

private:
    int fd_ = -1;
};

} // namespace platform
