#include "platform/native/NativeFiles.h"
#include "updater/InstallTransaction.h"
#include "updater/UpdaterProgram.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char **argv)
{
    // Once files are moved the transaction must run to its end: a console that went away must
    // not kill us halfway (a broken pipe or hang-up then only loses the progress lines).
    // Termination requests are held back while the transaction runs (see installFromZip).
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    updater::UpdaterSettings settings;
    if (const char *marker = std::getenv(updater::failureMarkerVariable); marker && *marker)
        settings.failureMarker = marker;
#ifdef QUORVANTA_UPDATER_TEST_SEAMS
    // Test builds only: short waits, the test's own release key, and a test runner that may
    // stand in for the application.
    settings.testRunnerMayBeApplication = true;
    if (const char *wait = std::getenv("QUORVANTA_TEST_WAIT_MS"))
        settings.waitTimeoutMs = std::atoi(wait);
    if (const char *wait = std::getenv("QUORVANTA_TEST_LOCK_WAIT_MS"))
        settings.lockWaitTimeoutMs = std::atoi(wait);
    static updater::ReleasePublicKey testKey;
    if (const char *hex = std::getenv("QUORVANTA_TEST_RELEASE_PUBKEY_HEX")) {
        testKey = updater::parseReleasePublicKey(hex);
        if (!testKey.ok)
            std::fprintf(stderr,
                         "[UpdaterCrypto] QUORVANTA_RELEASE_PUBKEY_HEX must decode to 32 bytes\n");
        settings.publicKey = &testKey;
    }
    // Whether a group that may write the install folder lets in other accounts, instead of the
    // system's answer: "private" or "shared".
    if (const char *sharing = std::getenv("QUORVANTA_TEST_GROUP_SHARING")) {
        if (std::string_view(sharing) == "private")
            platform::setGroupSharedLookup([](gid_t, uid_t) { return false; });
        else if (std::string_view(sharing) == "shared")
            platform::setGroupSharedLookup([](gid_t, uid_t) { return true; });
    }
    // A fault at step N of the install: the signal QUORVANTA_TEST_FAULT_SIGNAL (default SIGKILL)
    // raised once the Nth step is done.
    if (const char *step = std::getenv("QUORVANTA_TEST_FAULT_STEP")) {
        static int faultStep = std::atoi(step);
        static int faultSignal = SIGKILL;
        if (const char *signal = std::getenv("QUORVANTA_TEST_FAULT_SIGNAL"))
            faultSignal = std::atoi(signal);
        updater::setInstallStepHook([] {
            if (--faultStep == 0)
                std::raise(faultSignal);
        });
    }
#endif
    return updater::runUpdater(updater::readCommandLineArgs(argc, argv), settings);
}
