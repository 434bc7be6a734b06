// Installing a release package (verify the zip, back up, extract, hash every file, clean up)
// against the plain work of `unzip` of the same package plus hashing it.
// Usage: bench_updater_install [files=2000] [bytes per file=104857]
#include "updater/InstallTransaction.h"
#include "updater/package/ReleaseCrypto.h"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Half noise, half repetition: compresses roughly like program files do.
std::string fileData(std::mt19937_64 &random, size_t size)
{
    std::string data(size, '\0');
    // The noise half is filled 8 bytes at a time, and the last copy is cut to what is left of it:
    // with 104857 bytes the half is 52428, so the copy at offset 52424 takes only 4 bytes of its
    // random value.
    for (size_t i = 0; i < size / 2; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&data[i], &value, std::min<size_t>(8, size / 2 - i));
    }
    for (size_t i = size / 2; i < size; ++i)
        data[i] = static_cast<char>("quorvanta"[i % 9]);
    return data;
}

// Generates the contents and their hashes first and only then opens the archive, because
// manifest.json, its first entry, lists the digest of each file. The whole data set stays in
// memory until the archive is written.
void buildPackage(const fs::path &zipPath, size_t files, size_t bytes)
{
    // The fixed seed gives the same file contents in each run with the same arguments, so figures
    // of separate runs can be compared.
    std::mt19937_64 random(42);
    std::deque<std::string> data;
    std::string manifest = "{\"version\":\"2\",\"files\":[";
    for (size_t i = 0; i < files; ++i) {
        data.push_back(fileData(random, bytes));
        unsigned char digest[32];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.back().data()),
                           data.back().size());
        // The path written here has to match the entry name built in the add loop below; file 41,
        // for example, is dir1/file41.bin in both places.
        manifest += (i ? "," : "") + std::string("{\"path\":\"dir") + std::to_string(i % 40) +
                    "/file" + std::to_string(i) + ".bin\",\"sha256\":\"" +
                    updater::encodeHex(digest, 32) + "\"}";
    }
    manifest += "]}";
    int error = 0;
    zip_t *archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    auto add = [&](const std::string &name, const std::string &bytes) {
        // The last argument 0 leaves the buffer with the caller: libzip reads it in zip_close, so
        // data and manifest must stay alive and unchanged until then.
        zip_source_t *source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_file_add(archive, name.c_str(), source, 0);
    };
    add("manifest.json", manifest);
    for (size_t i = 0; i < files; ++i)
        add("dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin", data[i]);
    zip_close(archive);
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Takes its values by copy since it sorts them; the list must not be empty. Of three values it
// returns index 3 / 2 = 1, the middle one, so a single slow round does not set the result.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 104857;
    if (sodium_init() < 0)
        return 1;
    const fs::path root = fs::temp_directory_path() / "qv-bench-updater";
    // A round that fails returns early and leaves this folder behind, so a leftover is removed
    // before the new package is built.
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path zip = root / "release.zip";
    buildPackage(zip, files, bytes);
    std::printf("package: %zu files, %.1f MB of data, zip %.1f MB\n", files, files * bytes / 1e6,
                fs::file_size(zip) / 1e6);

    unsigned char pk[32], sk[64];
    crypto_sign_ed25519_keypair(pk, sk);
    updater::Sha256Digest digest{};
    updater::sha256File(zip, digest.data(), nullptr);
    updater::Ed25519Signature signature{};
    // The signature covers the 32 raw bytes of the zip's SHA-256, not the zip itself, and is made
    // with a key pair generated for this run.
    crypto_sign_ed25519_detached(signature.data(), nullptr, digest.data(), 32, sk);
    const updater::ReleasePublicKey key =
        updater::parseReleasePublicKey(updater::encodeHex(pk, 32));

    std::vector<double> baseline, baselineAllFiles, freshInstall, overInstall;
    for (int round = 0; round < 3; ++round) {
        const fs::path unzipped = root / "unzipped";
        fs::remove_all(unzipped);
        auto start = Clock::now();
        const std::string unzip = "unzip -q -o '" + zip.string() + "' -d '" + unzipped.string() +
                                  "' && sha256sum '" + zip.string() + "' > /dev/null";
        if (std::system(unzip.c_str()) != 0)
            return 1;
        baseline.push_back(seconds(start));
        // This pass is timed on its own and added to the round's baseline: 0.8 s for unzip and zip
        // hash plus 0.2 s here is recorded as 1.0 s.
        const std::string hashAll =
            "find '" + unzipped.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
        start = Clock::now();
        std::system(hashAll.c_str());
        baselineAllFiles.push_back(baseline.back() + seconds(start));

        const fs::path target = root / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        // The clock starts once the target has been emptied, so clearing the previous round's
        // files does not count as install time.
        start = Clock::now();
        if (!updater::verifyReleaseZipWithKey(zip, signature, digest, key, nullptr) ||
            !updater::installFromZip(zip, target, {}).ok)
            return 1;
        freshInstall.push_back(seconds(start));
        // Again over the installed release: every file is backed up and replaced.
        start = Clock::now();
        if (!updater::verifyReleaseZipWithKey(zip, signature, digest, key, nullptr) ||
            !updater::installFromZip(zip, target, {}).ok)
            return 1;
        overInstall.push_back(seconds(start));
    }
    // Both updater rows are divided by this baseline, the one without the pass over the extracted
    // files: an install of 1.5 s against 1.0 s prints 1.50x.
    const double base = median(baseline);
    std::printf("unzip + sha256sum of the zip:          %.3f s\n", base);
    std::printf("unzip + sha256sum of zip and all files: %.3f s\n", median(baselineAllFiles));
    std::printf("updater, empty target:                 %.3f s (%.2fx)\n", median(freshInstall),
                median(freshInstall) / base);
    std::printf("updater, over the installed release:   %.3f s (%.2fx)\n", median(overInstall),
                median(overInstall) / base);
    fs::remove_all(root);
    return 0;
}
