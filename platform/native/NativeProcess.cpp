/*
 * Watches, identifies and starts processes through Linux facilities. openProcess turns a pid into
 * a pidfd owned by a ProcessHandle, and waitForProcess polls that descriptor, so a pid reused
 * later cannot be mistaken for the process being watched. Image paths come from the exe links
 * under /proc. startDetached collects everything the child needs in spawn actions and attributes
 * first, then launches it once and does not wait.
 */
#include "platform/native/NativeProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so the started program gets this process's environment.
extern char **environ;

namespace platform {

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    // Without this test, assigning a handle to itself would close the descriptor and then keep its
    // dead number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Passes ownership to the caller, who must close the descriptor; the handle becomes invalid, so
// its destructor leaves the number alone.
int ProcessHandle::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

ProcessHandle openProcess(std::uint32_t pid, OpenProcessError *error, int *errorCode)
{
    auto report = [&](OpenProcessError e, int code) {
        if (error)
            *error = e;
        if (errorCode)
            *errorCode = code;
    };
    // The range test must precede the cast: 4294967295 would turn into pid -1.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        // Linux process ids are positive ints; anything larger names no process.
        report(OpenProcessError::NoSuchProcess, ESRCH);
        return {};
    }
    // A pidfd becomes readable when the process ends, whether or not it is our child.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) {
        const int code = errno;
        if (code == ESRCH)
            report(OpenProcessError::NoSuchProcess, code);
        else if (code == EPERM || code == EACCES)
            report(OpenProcessError::AccessDenied, code);
        else
            report(OpenProcessError::Other, code);
        return {};
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    report(OpenProcessError::None, 0);
    return ProcessHandle(static_cast<int>(fd));
}

WaitResult waitForProcess(const ProcessHandle &process, int timeoutMs, int *errorCode)
{
    if (errorCode)
        *errorCode = 0;
    if (!process.valid()) {
        if (errorCode)
            *errorCode = EBADF;
        return WaitResult::Failed;
    }
    using Clock = std::chrono::steady_clock;
    // A fixed deadline on the steady clock keeps interruptions from stretching the wait: with 500
    // ms allowed and a signal after 200, the next poll gets about 300. A negative timeout counts
    // as 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{process.fd(), POLLIN, 0};
        const int n = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n > 0)
            return WaitResult::Exited;
        if (n == 0) {
            // The remaining time is cut to whole milliseconds, so poll can return just before the
            // deadline; the loop then goes on until it has really passed.
            if (Clock::now() >= deadline)
                return WaitResult::TimedOut;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errorCode)
            *errorCode = errno;
        return WaitResult::Failed;
    }
}

namespace {

std::string readLink(const std::string &link)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return {};
        // readlink neither ends the text with a null nor reports cutting it short, so only a
        // result smaller than the buffer is surely whole. A target of 256 bytes fills the first
        // buffer and is read again with 512.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        // A target that fills even 65536 bytes is given up as unreadable rather than returned cut.
        if (buffer.size() >= 65536)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::string processImagePath(std::uint32_t pid)
{
    std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
    // The kernel marks an image whose file was since replaced or deleted; the name is what
    // tells us which program runs.
    static constexpr std::string_view deletedMark = " (deleted)";
    // "/opt/app/run (deleted)" becomes "/opt/app/run". An empty path from a failed readLink passes
    // through unchanged.
    if (path.size() > deletedMark.size() && path.ends_with(deletedMark))
        path.resize(path.size() - deletedMark.size());
    return path;
}

std::filesystem::path currentExecutablePath()
{
    std::string path = readLink("/proc/self/exe");
    static constexpr std::string_view deletedMark = " (deleted)";
    if (path.size() > deletedMark.size() && path.ends_with(deletedMark))
        path.resize(path.size() - deletedMark.size());
    return path;
}

namespace {

// Pairs init with destroy on each return of startDetached; ready keeps destroy away from an object
// whose init failed.
struct SpawnActions
{
    posix_spawn_file_actions_t actions;
    bool ready = false;
    SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes
{
    posix_spawnattr_t attributes;
    bool ready = false;
    SpawnAttributes() { ready = posix_spawnattr_init(&attributes) == 0; }
    ~SpawnAttributes()
    {
        if (ready)
            posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

bool startDetached(const std::filesystem::path &executable,
                   const std::filesystem::path &workingDirectory, int *errorCode)
{
    auto fail = [&](int code) {
        if (errorCode)
            *errorCode = code;
        return false;
    };
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ready || !attributes.ready)
        return fail(ENOMEM);
    // The posix_spawn family returns its error code instead of setting errno. Each step runs only
    // while rc is 0, so the first failure is the one reported.
    int rc = 0;
    // The restarted program must not hold our standard streams (whoever reads them would wait
    // for it) nor any other descriptor of ours.
    for (int stream = 0; stream <= 2 && rc == 0; ++stream)
        rc = posix_spawn_file_actions_addopen(&actions.actions, stream, "/dev/null",
                                              stream == 0 ? O_RDONLY : O_WRONLY, 0);
    // Closing starts at 3 to spare the three streams just opened on /dev/null; the child carries
    // out the actions in the order they were added.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
    // The folder changes in the child alone; this process keeps its own.
    if (rc == 0 && !workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions.actions, workingDirectory.c_str());
    // Signals we ignore are given back their default action in the started program.
    sigset_t defaults;
    // An ignored signal stays ignored across exec, whereas a handler is reset by exec itself, so
    // only ignored signals need listing.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    // Nor does a signal we hold back stay held back there.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attributes.attributes, &unblocked);
    // Without these flags the two signal sets above would have no effect. The new session also
    // detaches the program from our controlling terminal, so closing that terminal does not hang
    // it up.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID |
                                                                  POSIX_SPAWN_SETSIGDEF |
                                                                  POSIX_SPAWN_SETSIGMASK);
    if (rc != 0)
        return fail(rc);

    // A relative program path names a file from our working folder, not from the new one.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(executable, ec);
    // If the absolute path cannot be formed, the path is used as given. The string must outlive
    // the spawn call, since argv points into it.
    const std::string program = (ec ? executable : absolute).string();
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t child = 0;
    rc = posix_spawn(&child, program.c_str(), &actions.actions, &attributes.attributes, argv,
                     environ);
    // A program that cannot be executed, such as a missing file, shows up here as an error code.
    if (rc != 0)
        return fail(rc);
    if (errorCode)
        *errorCode = 0;
    return true;
}

} // namespace platform
