#include "updater/InstallTransaction.h"

#include "platform/native/NativeFiles.h"
#include "updater/package/PackagePaths.h"
#include "updater/package/ReleaseCrypto.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_set>

namespace updater {

namespace {

constexpr int deleteAttempts = 5;
constexpr int moveAttempts = 8;
constexpr auto retryPause = std::chrono::milliseconds(50);
constexpr char manifestName[] = "manifest.json";

bool pathExists(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

// Exists as a name, even as a dangling link.
bool nameExists(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string lastComponent(std::string_view name)
{
    const size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

struct FileCloser
{
    void operator()(std::FILE *file) const
    {
        if (file)
            std::fclose(file);
    }
};

} // namespace

bool isSkipListed(const std::vector<std::string> &skipList, std::string_view name)
{
    if (skipList.empty())
        return false;
    const std::string key = pathKey(lastComponent(name));
    for (const std::string &entry : skipList) {
        if (pathKey(entry) == key)
            return true;
    }
    return false;
}

std::filesystem::path backupPathFor(const std::filesystem::path &path)
{
    std::filesystem::path backup = path;
    backup += backupSuffix;
    return backup;
}

bool deleteFileWithRetry(const std::filesystem::path &path, std::string *error)
{
    int code = 0;
    for (int attempt = 1; attempt <= deleteAttempts; ++attempt) {
        if (!nameExists(path))
            return true;
        if (platform::deleteFile(path, &code))
            return true;
        if (attempt < deleteAttempts)
            std::this_thread::sleep_for(retryPause);
    }
    if (error)
        *error = platform::systemErrorText(code);
    return false;
}

bool moveFileWithRetry(const std::filesystem::path &from, const std::filesystem::path &to,
                       std::string *error)
{
    int code = 0;
    for (int attempt = 1; attempt <= moveAttempts; ++attempt) {
        if (platform::renameReplacing(from, to, &code))
            return true;
        if (attempt < moveAttempts)
            std::this_thread::sleep_for(retryPause);
    }
    if (error)
        *error = platform::systemErrorText(code);
    return false;
}

bool backupFile(const std::string &relativePath, const std::filesystem::path &target,
                BackupLedger *ledger, std::string *error)
{
    std::filesystem::path relative;
    if (!utf8ToWidePath(relativePath, &relative, error))
        return false;
    const std::filesystem::path full = target / relative;
    if (!nameExists(full))
        return true;
    std::string message;
    if (!deleteFileWithRetry(backupPathFor(full), &message)) {
        if (error)
            *error = "cannot remove stale backup for " + relativePath + " (" + message + ")";
        return false;
    }
    if (!moveFileWithRetry(full, backupPathFor(full), &message)) {
        if (error)
            *error = "cannot back up " + relativePath + " (file in use? " + message + ")";
        return false;
    }
    ledger->paths.push_back(relativePath);
    ledger->diskKeys.insert(diskPathKey(relativePath));
    return true;
}

std::vector<std::string> rollback(const BackupLedger &ledger,
                                  const std::vector<std::string> &extracted,
                                  const std::filesystem::path &target)
{
    std::vector<std::string> failures;
    for (const std::string &path : ledger.paths) {
        std::filesystem::path relative;
        std::string message;
        if (!utf8ToWidePath(path, &relative, &message)) {
            failures.push_back("invalid rollback path " + path + " (" + message + ")");
            continue;
        }
        const std::filesystem::path full = target / relative;
        const std::filesystem::path backup = backupPathFor(full);
        if (!deleteFileWithRetry(full, &message)) {
            const std::string text =
                "failed to remove " + path + " during rollback (" + message + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
            continue;
        }
        if (!nameExists(backup))
            continue;
        if (moveFileWithRetry(backup, full, &message)) {
            std::fprintf(stderr, "[updater] rollback: restored %s\n", path.c_str());
        } else {
            const std::string text = "failed to restore backup " + path + " (" + message + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
        }
    }
    for (const std::string &path : extracted) {
        if (ledger.diskKeys.count(diskPathKey(path)))
            continue;
        std::filesystem::path relative;
        if (!utf8ToWidePath(path, &relative, nullptr))
            continue;
        const std::filesystem::path full = target / relative;
        if (!nameExists(full))
            continue;
        std::string message;
        if (deleteFileWithRetry(full, &message)) {
            std::fprintf(stderr, "[updater] rollback: removed new file %s\n", path.c_str());
        } else {
            const std::string text = "failed to remove new file " + path + " (" + message + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
        }
    }
    return failures;
}

void appendRollbackErrors(const std::vector<std::string> &errors, std::string *error)
{
    if (errors.empty() || !error)
        return;
    *error += "; rollback errors: ";
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i > 0)
            *error += "; ";
        *error += errors[i];
    }
}

void removeBackups(const BackupLedger &ledger, const std::filesystem::path &target)
{
    for (const std::string &path : ledger.paths) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(path, &relative, nullptr))
            continue;
        const std::filesystem::path backup = backupPathFor(target / relative);
        if (!nameExists(backup))
            continue;
        std::string message;
        if (!deleteFileWithRetry(backup, &message))
            std::fprintf(stderr,
                         "[updater] could not remove backup immediately (%s); deferring to "
                         "self-cleanup\n",
                         message.c_str());
    }
}

void pruneEmptyParents(const std::filesystem::path &target,
                       const std::filesystem::path &removedFile)
{
    std::filesystem::path folder = removedFile.parent_path();
    while (!folder.empty()) {
        std::error_code ec;
        if (std::filesystem::equivalent(folder, target, ec) || ec)
            return;
        const auto status = std::filesystem::status(folder, ec);
        if (ec || !std::filesystem::is_directory(status))
            return;
        // A link to a folder elsewhere is never followed into.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec)) || ec)
            return;
        const bool empty = std::filesystem::is_empty(folder, ec);
        if (ec || !empty)
            return;
        if (!std::filesystem::remove(folder, ec) || ec)
            return;
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder)
            return;
        folder = parent;
    }
}

bool writeManifestFile(const std::filesystem::path &path, std::string_view bytes,
                       std::string *error)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
    if (!file) {
        if (error)
            *error = "cannot open manifest.json for writing (errno=" + std::to_string(errno) + ")";
        return false;
    }
    std::string failure;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        failure = "failed writing manifest.json";
    else if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        failure = "failed flushing manifest.json";
    const int closed = std::fclose(file.release());
    if (failure.empty() && closed != 0)
        failure = "failed closing manifest.json";
    if (!failure.empty()) {
        if (error)
            *error = failure;
        return false;
    }
    return true;
}

bool validateZipAgainstManifest(const std::filesystem::path &zipPath, const ManifestData &manifest,
                                const DigestMap &digests, const std::vector<std::string> &skipList,
                                std::string *error)
{
    auto fail = [&](std::string message) {
        if (error)
            *error = std::move(message);
        return false;
    };
    std::vector<std::string> names;
    if (!listEntryNames(zipPath, &names, error))
        return false;
    std::unordered_set<std::string> seen;
    for (const std::string &name : names) {
        if (!isSafeRelativePath(name))
            return fail("rejected unsafe path in zip: " + name);
        const std::string key = pathKey(name);
        if (key == ".")
            return fail("rejected invalid path in zip: " + name);
        if (!seen.insert(key).second)
            return fail("duplicate entry in zip: " + name);
        if (key == manifestName)
            continue;
        // Only the top-level manifest.json is kept out of the extraction; a file of that name
        // in a folder would be backed up but never written, so it is refused.
        if (pathKey(lastComponent(name)) == manifestName)
            return fail("rejected nested manifest.json in zip: " + name);
        const auto found = digests.find(key);
        if (found == digests.end())
            return fail("refusing zip entry not present in manifest.json: " + name);
        // Names that differ only in letter case are different files here; the zip must spell
        // each file as the manifest does, or the roll-back could miss what was written.
        if (diskPathKey(name) != found->second.diskKey)
            return fail("zip entry spelled differently from manifest.json: " + name);
    }
    for (const ManifestEntry &entry : manifest.files) {
        if (isSkipListed(skipList, entry.key))
            continue;
        if (!seen.count(entry.key))
            return fail("manifest entry missing from zip: " + entry.path);
    }
    return true;
}

InstallResult installFromZip(const std::filesystem::path &zipPath,
                             const std::filesystem::path &target,
                             const std::vector<std::string> &skipList)
{
    InstallResult result;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
        return result;
    };

    std::string manifestBytes;
    std::string message;
    if (!readEntryToString(zipPath, manifestName, maxManifestBytes, &manifestBytes, &message))
        return fail(message.empty() ? "failed to read manifest.json from zip" : message);
    ManifestData manifest;
    if (!parseManifest(manifestBytes, &manifest, &message))
        return fail(message.empty() ? "manifest.json contains no files" : message);

    DigestMap digests;
    std::set<std::string> newDiskKeys;
    for (const ManifestEntry &entry : manifest.files) {
        digests.emplace(entry.key, DigestEntry{entry.sha256, entry.size, diskPathKey(entry.path)});
        newDiskKeys.insert(diskPathKey(entry.path));
    }
    if (!validateZipAgainstManifest(zipPath, manifest, digests, skipList, &message))
        return fail(message);

    // Files of the installed release that the new one no longer has (by their spelling on
    // disk, so a file that only changes letter case is replaced rather than left beside it).
    std::vector<ManifestEntry> stale;
    const std::filesystem::path installedManifest = target / manifestName;
    if (pathExists(installedManifest)) {
        ManifestData previous;
        std::string previousError;
        if (readManifestFile(installedManifest, &previous, &previousError)) {
            for (ManifestEntry &entry : previous.files) {
                if (!newDiskKeys.count(diskPathKey(entry.path)) &&
                    !isSkipListed(skipList, entry.key) && isSafeRelativePath(entry.path))
                    stale.push_back(std::move(entry));
            }
        } else {
            std::fprintf(stderr,
                         "[updater] ignoring unreadable previous manifest.json (%s); skipping "
                         "stale pruning\n",
                         previousError.c_str());
        }
    }

    BackupLedger ledger;
    auto backUpOrFail = [&](const std::string &path) {
        if (backupFile(path, target, &ledger, &message))
            return true;
        result.error = message;
        std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
        appendRollbackErrors(rollback(ledger, {}, target), &result.error);
        return false;
    };
    for (const ManifestEntry &entry : manifest.files) {
        if (!isSkipListed(skipList, entry.key) && !backUpOrFail(entry.path))
            return result;
    }
    for (const ManifestEntry &entry : stale) {
        if (!ledger.diskKeys.count(diskPathKey(entry.path)) && !backUpOrFail(entry.path))
            return result;
    }
    if (!backUpOrFail(manifestName))
        return result;

    std::vector<std::string> extractionSkipList = skipList;
    extractionSkipList.emplace_back(manifestName);
    bool verifyFailed = false;
    std::string callbackError;
    auto verifyExtractedFile = [&](const ZipEntry &entry, const std::filesystem::path &written) {
        const auto found = digests.find(pathKey(entry.name));
        if (found == digests.end()) {
            verifyFailed = true;
            callbackError = "zip entry not present in manifest.json: " + entry.name;
            std::fprintf(stderr, "[updater] %s\n", callbackError.c_str());
            return false;
        }
        std::array<std::uint8_t, 32> digest{};
        std::string hashError;
        const bool hashed = sha256File(written, digest.data(), &hashError);
        if (!hashed || digest != found->second.sha256) {
            verifyFailed = true;
            callbackError = "sha256 mismatch for " + entry.name;
            if (!hashed)
                callbackError += " (" + hashError + ")";
            std::fprintf(stderr, "[updater] %s\n", callbackError.c_str());
            return false;
        }
        return true;
    };
    const ExtractResult extraction =
        extractAll(zipPath, target, extractionSkipList, verifyExtractedFile);
    if (!extraction.ok || verifyFailed) {
        std::fprintf(stderr,
                     "[updater] extraction %s — rolling back %zu backed-up + %zu extracted files\n",
                     verifyFailed ? "sha256 failed" : "failed", ledger.paths.size(),
                     extraction.extracted.size());
        result.error = verifyFailed ? callbackError : extraction.error;
        appendRollbackErrors(rollback(ledger, extraction.extracted, target), &result.error);
        return result;
    }

    if (!writeManifestFile(installedManifest, manifestBytes, &message)) {
        result.error = message;
        std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
        appendRollbackErrors(rollback(ledger, extraction.extracted, target), &result.error);
        return result;
    }

    removeBackups(ledger, target);
    for (const ManifestEntry &entry : stale) {
        std::filesystem::path relative;
        if (utf8ToWidePath(entry.path, &relative, nullptr))
            pruneEmptyParents(target, target / relative);
    }
    std::fprintf(stderr, "[updater] extraction + verify OK (%zu files, %zu pruned)\n",
                 extraction.extracted.size(), stale.size());
    result.ok = true;
    return result;
}

} // namespace updater
