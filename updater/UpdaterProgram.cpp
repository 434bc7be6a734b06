#include "updater/UpdaterProgram.h"

#include "platform/ExecutableNames.h"
#include "platform/native/InstallFiles.h"
#include "platform/native/NativeFiles.h"
#include "platform/native/NativeProcess.h"
#include "updater/InstallTransaction.h"
#include "updater/package/PackagePaths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace updater {

namespace {

constexpr std::string_view usageTail =
    " --zip <path> --target <dir> --pid <PID> --sha256 <hex64> --sig <hex128> [--restart "
    "<exe>]\n\nQuorvanta silent updater: extracts a verified release zip over the install "
    "directory and restarts.\n";

void printUsage()
{
    std::printf("Usage: %s%.*s", platform::updaterExecutableNameText,
                static_cast<int>(usageTail.size()), usageTail.data());
    std::fflush(stdout);
}

bool isValidUtf8(std::string_view text)
{
    std::filesystem::path ignored;
    return utf8ToWidePath(text, &ignored, nullptr);
}

std::optional<std::uint32_t> parsePid(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295ull)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool isRegularFile(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::status(path, ec));
}

bool isDirectory(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::status(path, ec));
}

bool pathExists(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

void removeIgnoringErrors(const std::filesystem::path &path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

struct Options
{
    std::string zip, target, restart; // native
    std::string pid, sha256, sig;     // UTF-8
    bool hasZip = false, hasTarget = false, hasPid = false, hasSha256 = false, hasSig = false;
};

// Parses the options; a value >= 0 is the exit code to end with at once.
int parseOptions(const std::vector<CommandLineArgument> &args, Options *options)
{
    for (size_t i = 1; i < args.size();) {
        const std::string &arg = args[i].utf8;
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            printUsage();
            return 0;
        }
        if (arg == "--version" || arg == "-v") {
            std::printf("QuorvantaUpdater %s\n", programVersion);
            std::fflush(stdout);
            return 0;
        }
        std::string *nativeTarget = nullptr;
        std::string *utf8Target = nullptr;
        bool *flag = nullptr;
        if (arg == "--zip") {
            nativeTarget = &options->zip;
            flag = &options->hasZip;
        } else if (arg == "--target") {
            nativeTarget = &options->target;
            flag = &options->hasTarget;
        } else if (arg == "--pid") {
            utf8Target = &options->pid;
            flag = &options->hasPid;
        } else if (arg == "--restart") {
            nativeTarget = &options->restart;
        } else if (arg == "--sha256") {
            utf8Target = &options->sha256;
            flag = &options->hasSha256;
        } else if (arg == "--sig") {
            utf8Target = &options->sig;
            flag = &options->hasSig;
        } else {
            std::fprintf(stderr, "[updater] unknown option: %s\n", arg.c_str());
            printUsage();
            return 2;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "[updater] option %s requires a value\n", arg.c_str());
            return 2;
        }
        const CommandLineArgument &value = args[i + 1];
        if (nativeTarget)
            *nativeTarget = value.native;
        else
            *utf8Target = value.utf8;
        if (flag)
            *flag = true;
        i += 2;
    }
    if (!(options->hasZip && options->hasTarget && options->hasPid && options->hasSha256 &&
          options->hasSig)) {
        std::fprintf(
            stderr,
            "[updater] missing required options: --zip, --target, --pid, --sha256, --sig\n");
        printUsage();
        return 2;
    }
    return -1;
}

} // namespace

std::vector<CommandLineArgument> readCommandLineArgs(int argc, char **argv)
{
    std::vector<CommandLineArgument> args;
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        CommandLineArgument arg;
        arg.native = argv[i];
        if (isValidUtf8(arg.native))
            arg.utf8 = arg.native;
        args.push_back(std::move(arg));
    }
    return args;
}

bool isExpectedAppImage(std::string_view imagePath, bool testRunnerMayBeApplication)
{
    const size_t cut = imagePath.find_last_of("\\/");
    const std::string_view name =
        cut == std::string_view::npos ? imagePath : imagePath.substr(cut + 1);
    if (name.empty())
        return true;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string application = platform::applicationExecutableNameText;
    std::transform(application.begin(), application.end(), application.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == application)
        return true;
    if (!testRunnerMayBeApplication)
        return false;
    const std::string_view suffix = platform::executableSuffix;
    return lower.size() >= std::max<size_t>(suffix.size(), 4) && lower.ends_with(suffix) &&
           lower.find("test") != std::string::npos;
}

int waitForProcessExit(std::uint32_t pid, int timeoutMs, bool testRunnerMayBeApplication)
{
    if (pid == 0) {
        std::fprintf(stderr, "[updater] invalid PID 0\n");
        return 2;
    }
    platform::OpenProcessError openError = platform::OpenProcessError::None;
    int code = 0;
    const platform::ProcessHandle process = platform::openProcess(pid, &openError, &code);
    if (!process.valid()) {
        switch (openError) {
        case platform::OpenProcessError::AccessDenied:
            std::fprintf(stderr,
                         "[updater] PID %u: OpenProcess failed with ERROR_ACCESS_DENIED; refusing "
                         "to assume process exited.\n",
                         pid);
            return 2;
        case platform::OpenProcessError::NoSuchProcess:
            std::fprintf(stderr,
                         "[updater] PID %u: OpenProcess failed (already exited), "
                         "continuing.\n",
                         pid);
            return 0;
        default:
            std::fprintf(stderr, "[updater] PID %u: OpenProcess failed with error %d.\n", pid,
                         code);
            return 2;
        }
    }
    const std::string image = platform::processImagePath(pid);
    if (!image.empty() && !isExpectedAppImage(image, testRunnerMayBeApplication)) {
        std::fprintf(stderr,
                     "[updater] PID %u belongs to unrelated recycled process; treating parent as "
                     "exited.\n",
                     pid);
        return 0;
    }
    const int timeout = timeoutMs < 0 ? 0 : timeoutMs;
    std::fprintf(stderr, "[updater] waiting for PID %u to exit (timeout %d ms)...\n", pid, timeout);
    switch (platform::waitForProcess(process, timeout, &code)) {
    case platform::WaitResult::Exited:
        std::fprintf(stderr, "[updater] PID %u exited.\n", pid);
        return 0;
    case platform::WaitResult::TimedOut:
        std::fprintf(stderr, "[updater] PID %u did not exit within %d ms.\n", pid, timeout);
        return 1;
    case platform::WaitResult::Failed:
        break;
    }
    std::fprintf(stderr, "[updater] WaitForSingleObject returned %d (error %d)\n", -1, code);
    return 2;
}

bool launchApplication(const std::filesystem::path &executable,
                       const std::filesystem::path &workingDirectory, int *errorCode)
{
    int code = 0;
    const bool started = platform::startDetached(executable, workingDirectory, &code);
    if (!started)
        std::fprintf(stderr, "[updater] failed to launch Quorvanta (errno %d)\n", code);
    if (errorCode)
        *errorCode = code;
    return started;
}

bool deleteOrScheduleDeletion(const std::vector<std::filesystem::path> &paths)
{
    bool allDeleted = true;
    for (const std::filesystem::path &path : paths) {
        if (path.empty() || !pathExists(path))
            continue;
        // A running program can be deleted here, our own copy included.
        int code = 0;
        if (platform::deleteFile(path, &code))
            continue;
        allDeleted = false;
        int scheduleCode = 0;
        if (!platform::scheduleDeletionAtReboot(path, &scheduleCode) && code != EACCES &&
            code != EPERM)
            std::fprintf(stderr,
                         "[updater] cannot delete %s (%s) and this system has no delete at "
                         "reboot; left for the application's clean-up\n",
                         path.c_str(), platform::systemErrorText(code).c_str());
    }
    return allDeleted;
}

namespace {

// Written before the application is started again, so its next start finds it. Nobody reads our
// standard error when the application started us, so this is the only trace of a failed update.
// The marker's folder is the application's own: a link or FIFO at the name is replaced, never
// written through or waited on.
void leaveFailureMarker(const UpdaterSettings &settings, int exitCode, std::string message)
{
    if (settings.failureMarker.empty())
        return;
    std::replace_if(
        message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const std::string content = "exit=" + std::to_string(exitCode) + "\nmessage=" + message + "\n";
    int code = 0;
    if (!platform::replaceWithPrivateFile(settings.failureMarker, content, &code))
        std::fprintf(stderr, "[updater] cannot leave the failure marker (%s)\n",
                     platform::systemErrorText(code).c_str());
}

// Why the program at `executable` must not be started by us: another user owns it, or may
// replace it, or it leads (by a link) to such a file, or it cannot be examined. Empty when it
// may be started, or when it is not there at all (the start then fails and says so).
std::string reasonNotToStart(const std::filesystem::path &executable)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(executable, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return {};
    if (ec)
        return "it cannot be examined (" + ec.message() + ")";
    for (const std::filesystem::path &entry : {std::filesystem::absolute(executable, ec), real}) {
        if (const std::string why = entryOpenToOthers(entry); !why.empty())
            return "it " + why;
        if (const std::string why = entryOpenToOthers(entry.parent_path()); !why.empty())
            return "its folder " + why;
    }
    return {};
}

// Why the application was not started again; empty when it was.
std::string restartApplication(const std::filesystem::path &executable,
                               const std::filesystem::path &workingDirectory)
{
    if (const std::string why = reasonNotToStart(executable); !why.empty()) {
        std::fprintf(stderr, "[updater] not starting %s: %s\n", executable.c_str(), why.c_str());
        return why;
    }
    int code = 0;
    if (!launchApplication(executable, workingDirectory, &code))
        return platform::systemErrorText(code);
    return {};
}

// What a refusal needs to start the application again.
struct RestartPlan
{
    std::optional<std::uint32_t> pid;
    std::filesystem::path target;
    std::filesystem::path executable;
};

// After a refusal: the application is started again from a folder that nobody else may change.
// The folder is judged again here, as a wait may have come before.
int restartUnchanged(const RestartPlan &plan)
{
    if (!folderOpenToOthers(plan.target).empty())
        return 2;
    std::fprintf(stderr, "[updater] restarting Quorvanta; nothing was installed\n");
    restartApplication(plan.executable, plan.target);
    return 2;
}

// A check before the wait failed: nothing is installed, and the marker tells the operator why.
// The application quit to hand over; once it has ended it is started again, so that it shows
// the marker at once. Not when its end cannot be told (no usable pid), nor from a folder or file
// that another user could have changed.
int refuseBeforeWait(const UpdaterSettings &settings, const std::string &message,
                     const RestartPlan &plan)
{
    std::fprintf(stderr, "[updater] %s\n", message.c_str());
    leaveFailureMarker(settings, 2, message);
    if (!plan.pid || !isDirectory(plan.target) || !folderOpenToOthers(plan.target).empty() ||
        !isRegularFile(plan.executable) || !reasonNotToStart(plan.executable).empty())
        return 2;
    if (waitForProcessExit(*plan.pid, settings.waitTimeoutMs,
                           settings.testRunnerMayBeApplication) != 0)
        return 2;
    return restartUnchanged(plan);
}

// The application has ended, but its folder could not be taken for the install: nothing is
// installed, the marker tells why, and the application comes back as it was.
int refuseAfterWait(const UpdaterSettings &settings, const std::string &message,
                    const RestartPlan &plan)
{
    std::fprintf(stderr, "[updater] %s\n", message.c_str());
    leaveFailureMarker(settings, 2, message);
    return restartUnchanged(plan);
}

std::string whyFolderNotTaken(const platform::InstallFolderLock &lock, int patienceMs)
{
    if (lock.status() == platform::InstallFolderLock::Status::Busy)
        return "install folder stayed locked by another install for " + std::to_string(patienceMs) +
               " ms; refusing to install";
    return installLockProblem(lock.problem()) + "; refusing to install";
}

} // namespace

int runUpdater(const std::vector<CommandLineArgument> &args, const UpdaterSettings &settings)
{
    Options options;
    if (const int code = parseOptions(args, &options); code >= 0)
        return code;

    const std::optional<std::uint32_t> pid = parsePid(options.pid);
    const std::filesystem::path zip = options.zip;
    const std::filesystem::path target = options.target;
    const std::filesystem::path restart = options.restart.empty()
                                              ? target / platform::applicationExecutableNameText
                                              : std::filesystem::path(options.restart);
    const RestartPlan plan{pid, target, restart};
    auto refuse = [&](const std::string &message) {
        return refuseBeforeWait(settings, message, plan);
    };
    if (!pid)
        return refuse("invalid --pid: " + options.pid);
    Sha256Digest expectedSha256{};
    if (!decodeHex(options.sha256, expectedSha256.data(), expectedSha256.size()))
        return refuse("--sha256 must be 64 hex chars");
    Ed25519Signature signature{};
    if (!decodeHex(options.sig, signature.data(), signature.size()))
        return refuse("--sig must be 128 hex chars");
    const ReleasePublicKey &key = settings.publicKey ? *settings.publicKey : releasePublicKey();
    if (!key.ok)
        return refuse("release pubkey is not usable; refusing to install");
    if (!isRegularFile(zip))
        return refuse("zip not found");
    if (!isDirectory(target))
        return refuse("target is not a directory");
    // Another user who may write the folder could have planted the journal and backups that the
    // recovery below moves into place, or replace what is started afterwards.
    if (const std::string why = folderOpenToOthers(target); !why.empty())
        return refuse(why + "; refusing to install");

    // The zip is verified and read through one open file, so its name cannot be pointed at
    // other bytes in between; a link or a file anyone may write is not trusted at all.
    platform::PinnedFile pinnedZip;
    int pinError = 0;
    switch (pinnedZip.open(zip, &pinError)) {
    case platform::PinnedFile::Status::Ok:
        break;
    case platform::PinnedFile::Status::Link:
        return refuse("zip is a symbolic link; refusing to install");
    case platform::PinnedFile::Status::WorldWritable:
        return refuse("zip is writable by other users; refusing to install");
    case platform::PinnedFile::Status::ForeignOwner:
        return refuse("zip belongs to another user; refusing to install");
    case platform::PinnedFile::Status::Missing:
    case platform::PinnedFile::Status::NotRegular:
        return refuse("zip not found");
    case platform::PinnedFile::Status::Error:
        return refuse("cannot open zip (" + platform::systemErrorText(pinError) + ")");
    }
    const std::filesystem::path zipData = pinnedZip.reopenPath();

    std::fprintf(stderr, "[updater] pid    = %u\n", *pid);
    switch (waitForProcessExit(*pid, settings.waitTimeoutMs, settings.testRunnerMayBeApplication)) {
    case 1:
        std::fprintf(stderr, "[updater] timed out waiting for PID %u\n", *pid);
        leaveFailureMarker(settings, 3, "timed out waiting for the application to exit");
        return 3;
    case 2:
        std::fprintf(stderr, "[updater] cannot wait on PID %u (invalid PID or access denied)\n",
                     *pid);
        leaveFailureMarker(settings, 2, "cannot wait for the application to exit");
        return 2;
    default:
        break;
    }

    // A program started meanwhile must not settle the folder while this install works in it.
    const platform::InstallFolderLock folderLock(
        installLockPath(target), settings.lockWaitTimeoutMs, platform::steadyWaitClock());
    if (!folderLock.held())
        return refuseAfterWait(settings, whyFolderNotTaken(folderLock, settings.lockWaitTimeoutMs),
                               plan);
    // An install that was killed halfway is undone (or its clean-up finished) before anything
    // else happens to the folder, so even a refused package leaves one whole release behind.
    std::string error;
    if (!recoverInterruptedInstall(target, &error)) {
        std::fprintf(stderr, "[updater] FAILED: %s\n", error.c_str());
        leaveFailureMarker(settings, 1, error);
        std::fprintf(stderr, "[updater] restarting previous Quorvanta after failed update...\n");
        restartApplication(restart, target);
        return 1;
    }
    if (!verifyReleaseZipWithKey(zipData, signature, expectedSha256, key, &error)) {
        std::fprintf(stderr, "[updater] signature/sha256 check FAILED (%s) — not installing\n",
                     error.c_str());
        removeIgnoringErrors(zip);
        leaveFailureMarker(settings, 4, "signature/sha256 check failed: " + error);
        std::fprintf(stderr, "[updater] restarting Quorvanta; installation was left untouched\n");
        restartApplication(restart, target);
        return 4;
    }
    std::fprintf(stderr, "[updater] signature verified\n");

    const std::filesystem::path installedUpdater = target / platform::updaterExecutableNameText;
    const std::filesystem::path ownPath = platform::currentExecutablePath();
    const bool runningAsInstalled =
        !ownPath.empty() && pathExists(installedUpdater) && sameFile(ownPath, installedUpdater);
    std::vector<std::string> skipList;
    if (runningAsInstalled) {
        skipList.emplace_back(platform::updaterExecutableNameText);
        std::fprintf(stderr,
                     "[updater] running as the installed updater — %s will be left as "
                     "is\n",
                     platform::updaterExecutableNameText);
    }

    const InstallResult install = installFromZip(zipData, target, skipList);
    if (!install.ok) {
        std::fprintf(stderr, "[updater] FAILED: %s\n", install.error.c_str());
        leaveFailureMarker(settings, 1, install.error);
        std::fprintf(stderr, "[updater] restarting previous Quorvanta after failed update...\n");
        restartApplication(restart, target);
        return 1;
    }

    std::vector<std::filesystem::path> cleanup;
    cleanup.push_back(backupPathFor(installedUpdater));
    if (!runningAsInstalled && !ownPath.empty())
        cleanup.push_back(ownPath);
    for (std::filesystem::path &backup : backupsBelow(target))
        cleanup.push_back(std::move(backup));
    deleteOrScheduleDeletion(cleanup);

    std::fprintf(stderr, "[updater] launching Quorvanta...\n");
    const std::string notStarted = restartApplication(restart, target);
    removeIgnoringErrors(zip);
    if (!notStarted.empty()) {
        // Nobody would notice otherwise: the operator finds no program running.
        const std::string message =
            "installed, but the application could not be started again (" + notStarted + ")";
        std::fprintf(stderr, "[updater] %s\n", message.c_str());
        leaveFailureMarker(settings, exitInstalledButNotStarted, message);
        return exitInstalledButNotStarted;
    }
    std::fprintf(stderr, "[updater] done.\n");
    return 0;
}

} // namespace updater
