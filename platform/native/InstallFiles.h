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

} // namespace platform
