#pragma once

#include "updater/package/ReleaseCrypto.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The console updater: waits for the application to end, verifies the release zip, installs it
// over the application folder and starts the application again. Exit codes:
// 0 installed (or usage/version shown), 1 install failed and the old version restarted,
// 2 usage or precondition error, the wait failed, or the install folder stayed locked by another
// install (after a refused precondition, or that lock, the application is started again once it
// has ended, where its folder and program are sound), 3 the application did not end in time,
// 4 verification failed (zip deleted, application restarted unchanged), 5 installed (zip deleted),
// but the application could not be started again. A restart that fails after a refusal or a
// failed install leaves that outcome's code.
// Nothing that another local user owns or may replace is moved into place or started.
namespace updater {

// The exit code (and marker) of an install after which the application could not be started.
inline constexpr int exitInstalledButNotStarted = 5;

inline constexpr char programVersion[] = "0.2.55";
inline constexpr int processWaitTimeoutMs = 60000;
// Another install of the same user, or a start that settles a cut one, holds the folder that
// long at most; a lock held beyond it is not waited out.
inline constexpr int installLockWaitTimeoutMs = 60000;
// The environment variable through which the application names the failure marker.
inline constexpr char failureMarkerVariable[] = "QUORVANTA_UPDATE_FAILURE_MARKER";

struct CommandLineArgument
{
    std::string utf8;   // empty when the argument is not valid UTF-8
    std::string native; // the bytes as the system passed them (file names)
};

// What differs between the shipped program and test builds of it.
struct UpdaterSettings
{
    int waitTimeoutMs = processWaitTimeoutMs;
    int lockWaitTimeoutMs = installLockWaitTimeoutMs;
    // Null: the release key compiled into the program.
    const ReleasePublicKey *publicKey = nullptr;
    // Test builds: a test runner may stand in for the application.
    bool testRunnerMayBeApplication = false;
    // Where a failed run leaves its exit code and last message for the application to report
    // (beside its log); empty: nowhere.
    std::filesystem::path failureMarker;
};

std::vector<CommandLineArgument> readCommandLineArgs(int argc, char **argv);

int runUpdater(const std::vector<CommandLineArgument> &args, const UpdaterSettings &settings);

// 0 the process has ended (or the id now belongs to another program), 1 time-out, 2 failure.
int waitForProcessExit(std::uint32_t pid, int timeoutMs, bool testRunnerMayBeApplication = false);

// Whether a process image may be the application: its own name (or, in test builds, a test
// runner standing in for it).
bool isExpectedAppImage(std::string_view imagePath, bool testRunnerMayBeApplication = false);

// Starts the application detached; false (with the line saying so, and the errno in
// `errorCode`) when it could not be started.
bool launchApplication(const std::filesystem::path &executable,
                       const std::filesystem::path &workingDirectory, int *errorCode = nullptr);

// Deletes each existing file; true when all went at once.
bool deleteOrScheduleDeletion(const std::vector<std::filesystem::path> &paths);

} // namespace updater
