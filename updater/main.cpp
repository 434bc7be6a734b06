#include "updater/UpdaterProgram.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    updater::UpdaterSettings settings;
#ifdef QUORVANTA_UPDATER_TEST_SEAMS
    // Test builds only: a short wait and the test's own release key.
    if (const char *wait = std::getenv("QUORVANTA_TEST_WAIT_MS"))
        settings.waitTimeoutMs = std::atoi(wait);
    static updater::ReleasePublicKey testKey;
    if (const char *hex = std::getenv("QUORVANTA_TEST_RELEASE_PUBKEY_HEX")) {
        testKey = updater::parseReleasePublicKey(hex);
        if (!testKey.ok)
            std::fprintf(stderr,
                         "[UpdaterCrypto] QUORVANTA_RELEASE_PUBKEY_HEX must decode to 32 bytes\n");
        settings.publicKey = &testKey;
    }
#endif
    return updater::runUpdater(updater::readCommandLineArgs(argc, argv), settings);
}
