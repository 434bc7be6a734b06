#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Processes as the console updater needs them: wait for a process that is not our child,
// find the executable image of a process, start a program detached from us.
namespace platform {

// An open handle on a process that lets us wait for its end, even when it is not our child
// and even while it lingers as a zombie. Closed on destruction.
class ProcessHandle
{
public:
    ProcessHandle() = default;
    explicit ProcessHandle(int fd) : fd_(fd) {}
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    ProcessHandle(ProcessHandle &&other) noexcept : fd_(other.release()) {}
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ~ProcessHandle();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

enum class OpenProcessError
{
    None,
    NoSuchProcess, // the process has ended and been reaped (or never existed)
    AccessDenied,
    Other,
};

// Opens `pid` for waiting. On failure the handle is invalid and `error`/`errorCode` say why.
ProcessHandle openProcess(std::uint32_t pid, OpenProcessError *error, int *errorCode);

enum class WaitResult
{
    Exited,
    TimedOut,
    Failed
};

// Waits up to `timeoutMs` (0: just test) for the process to end.
WaitResult waitForProcess(const ProcessHandle &process, int timeoutMs, int *errorCode);

// Full path of the executable image of `pid`; empty when it cannot be read (no such process,
// a zombie, no rights). A replaced or deleted image still reports its original path.
std::string processImagePath(std::uint32_t pid);

// Full path of the running program; empty when unknown.
std::filesystem::path currentExecutablePath();

// Starts `executable` (no arguments) in its own session with `workingDirectory` (when not
// empty) and the standard streams on /dev/null; never waits for it. False with an errno when
// the program could not be started.
bool startDetached(const std::filesystem::path &executable,
                   const std::filesystem::path &workingDirectory, int *errorCode);

} // namespace platform
