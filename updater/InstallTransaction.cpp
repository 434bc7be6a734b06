#include "updater/InstallTransaction.h"

#include "platform/ExecutableNames.h"
#include "platform/native/InstallFiles.h"
#include "platform/native/NativeFiles.h"
#include "platform/native/NativeSignals.h"
#include "updater/package/InstallJournal.h"
#include "updater/package/PackagePaths.h"
#include "updater/package/ReleaseCrypto.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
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

// A folder itself, not a link to one.
bool isRealDirectory(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// Removes `folder` and the folders below it as far as they hold nothing else.
void removeEmptyFolderTree(const std::filesystem::path &folder)
{
    if (!isRealDirectory(folder))
        return;
    std::vector<std::filesystem::path> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        children.push_back(it->path());
    for (const std::filesystem::path &child : children)
        removeEmptyFolderTree(child);
    std::filesystem::remove(folder, ec); // refused while anything is left in it
}

std::string lastComponent(std::string_view name)
{
    const size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

InstallStepHook stepHook = nullptr;

void stepDone()
{
    if (stepHook)
        stepHook();
}

// The whole transaction runs with termination requests held back; one that came meanwhile
// ends the program once the folder holds one release again.
class TransactionScope
{
public:
    ~TransactionScope()
    {
        if (deferral_.outermost() && platform::TerminationDeferral::requestPending())
            std::fprintf(stderr, "[updater] termination requested during the install; stopping "
                                 "now\n");
    }

private:
    platform::TerminationDeferral deferral_;
};

// The folders from `target` down to the one holding `relative`, as relative paths.
std::vector<std::string> parentFolders(const std::string &relative)
{
    std::vector<std::string> folders;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        if (slash > 0)
            folders.push_back(relative.substr(0, slash));
    }
    return folders;
}

// The first folder on the way to `relative` that is a link, or empty when there is none.
std::string linkOnTheWay(const std::filesystem::path &target, const std::string &relative)
{
    for (const std::string &folder : parentFolders(relative)) {
        std::filesystem::path converted;
        if (!utf8ToWidePath(folder, &converted, nullptr))
            return {};
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(target / converted, ec);
        if (std::filesystem::is_symlink(status))
            return folder;
        if (!std::filesystem::exists(status))
            return {};
    }
    return {};
}

std::filesystem::path journalPath(const std::filesystem::path &target)
{
    return target / installJournalName;
}

bool writeJournal(const std::filesystem::path &target, const InstallJournal &journal,
                  std::string *error)
{
    int code = 0;
    if (platform::writeFileDurably(journalPath(target), formatInstallJournal(journal), &code))
        return true;
    if (error)
        *error = "cannot write the install journal (" + platform::systemErrorText(code) + ")";
    return false;
}

// The journal goes once the folder holds one release again; failing that, the next run finds
// it and has nothing left to undo.
void removeJournal(const std::filesystem::path &target)
{
    int ignored = 0;
    platform::deleteFileDurably(journalPath(target), &ignored);
}

// The updater writes the journal as a plain file of its own only. Anything else under its name (a
// FIFO that would block the read for good, a folder that makes every later journal write fail, a
// link, a file another user made or may change) is not one of ours: it goes aside under a free
// name, and there is nothing to recover. `why` completes "the install journal ...".
bool setAsideForeignJournal(const std::filesystem::path &target, const std::string &why,
                            std::string *error)
{
    const std::filesystem::path journal = journalPath(target);
    std::filesystem::path aside = journal;
    aside += ".rejected";
    for (int n = 2; nameExists(aside); ++n) {
        aside = journal;
        aside += ".rejected-" + std::to_string(n);
    }
    int code = 0;
    if (!platform::renameReplacing(journal, aside, &code)) {
        if (error)
            *error = "the install journal " + why + " and cannot be set aside (" +
                     platform::systemErrorText(code) + ")";
        return false;
    }
    std::fprintf(stderr, "[updater] install journal %s; set aside as %s\n", why.c_str(),
                 aside.filename().c_str());
    return true;
}

// Removes the folders an install created, deepest first, as far as they are empty.
void removeCreatedFolders(const std::vector<std::string> &folders,
                          const std::filesystem::path &target)
{
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(*it, &relative, nullptr))
            continue;
        if (!linkOnTheWay(target, *it).empty())
            continue;
        const std::filesystem::path full = target / relative;
        std::error_code ec;
        if (isRealDirectory(full) && std::filesystem::is_empty(full, ec) && !ec)
            std::filesystem::remove(full, ec);
    }
}

bool deleteBackup(const std::filesystem::path &backup, std::string *error)
{
    // A folder that stood where the new release puts a file went aside whole.
    if (isRealDirectory(backup)) {
        std::error_code ec;
        std::filesystem::remove_all(backup, ec);
        if (ec && error)
            *error = ec.message();
        return !ec;
    }
    return deleteFileWithRetry(backup, error);
}

// A real folder where the new release puts a file goes aside whole, as that file's backup, when
// it holds nothing but files of the previous release (which then travel with it); anything else
// in it stops the install before anything moves.
bool takeFoldersInTheWay(const std::vector<std::string> &packageFiles,
                         const std::vector<ManifestEntry> &stale,
                         const std::filesystem::path &target, std::set<std::string> *moved,
                         std::string *error)
{
    std::set<std::string> staleKeys;
    for (const ManifestEntry &entry : stale)
        staleKeys.insert(diskPathKey(entry.path));
    for (const std::string &path : packageFiles) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(path, &relative, nullptr) || !isRealDirectory(target / relative))
            continue;
        const std::filesystem::path folder = target / relative;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code statusError;
            if (std::filesystem::is_directory(it->symlink_status(statusError)))
                continue;
            const std::string inside =
                path + "/" + it->path().lexically_relative(folder).generic_string();
            if (!staleKeys.count(diskPathKey(inside))) {
                if (error)
                    *error =
                        "cannot back up " + path + " (a folder of other files stands in its place)";
                return false;
            }
            moved->insert(diskPathKey(inside));
        }
        if (ec) {
            if (error)
                *error = "cannot back up " + path + " (" + ec.message() + ")";
            return false;
        }
    }
    return true;
}

// Backups left by an earlier install that ended without deleting them. Each must be gone before
// the journal is written, so that during this install every backup of a planned file is its
// own: one whose file is missing is the only copy and goes back in place; one whose file is
// there is out of date.
bool settleStaleBackups(const std::vector<std::string> &paths, const std::filesystem::path &target,
                        std::string *error)
{
    for (const std::string &path : paths) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(path, &relative, error))
            return false;
        const std::filesystem::path full = target / relative;
        const std::filesystem::path backup = backupPathFor(full);
        if (!nameExists(backup))
            continue;
        std::string message;
        const std::string why = entryOpenToOthers(backup);
        if (!nameExists(full) && !why.empty()) {
            if (error)
                *error = "refusing to restore stale backup of " + path + " (it " + why + ")";
            return false;
        }
        if (nameExists(full)) {
            if (!deleteFileWithRetry(backup, &message)) {
                if (error)
                    *error = "cannot remove stale backup for " + path + " (" + message + ")";
                return false;
            }
        } else if (moveFileWithRetry(backup, full, &message)) {
            std::fprintf(stderr, "[updater] restored stale backup of %s\n", path.c_str());
        } else {
            if (error)
                *error = "cannot restore stale backup of " + path + " (" + message + ")";
            return false;
        }
    }
    return true;
}

InstallJournal planJournal(const std::vector<std::string> &toBackUp,
                           const std::vector<std::string> &packageFiles,
                           const std::filesystem::path &target)
{
    InstallJournal journal;
    std::set<std::string> written;
    for (const std::string &path : packageFiles)
        written.insert(diskPathKey(path));
    written.insert(manifestName);
    auto exists = [&](const std::string &path) {
        std::filesystem::path relative;
        return utf8ToWidePath(path, &relative, nullptr) && nameExists(target / relative);
    };
    for (const std::string &path : toBackUp) {
        if (exists(path))
            journal.backups.push_back(path);
        else if (written.count(diskPathKey(path)))
            journal.created.push_back(path);
    }
    std::set<std::string> folders;
    for (const std::string &path : packageFiles) {
        for (const std::string &folder : parentFolders(path)) {
            if (!folders.count(folder) && !exists(folder)) {
                folders.insert(folder);
                journal.folders.push_back(folder);
            }
        }
    }
    return journal;
}

// Flushes the folders that name the given files, up to the target, so their renames and new
// names survive a power loss.
bool flushFolders(const std::vector<std::string> &paths, const std::filesystem::path &target,
                  std::string *error)
{
    std::set<std::string> folders{""};
    for (const std::string &path : paths) {
        for (const std::string &folder : parentFolders(path))
            folders.insert(folder);
    }
    for (const std::string &folder : folders) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(folder, &relative, nullptr))
            continue;
        const std::filesystem::path full = folder.empty() ? target : target / relative;
        if (!isRealDirectory(full))
            continue; // a folder of the old release that the roll-back would bring back
        int code = 0;
        if (!platform::syncFolder(full, &code)) {
            if (error)
                *error = "failed flushing " + (folder.empty() ? std::string(".") : folder) + " (" +
                         platform::systemErrorText(code) + ")";
            return false;
        }
    }
    return true;
}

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
                BackupLedger *ledger, std::string *error, BackupKind kind)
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
    // A file the new release replaces keeps its name until the new content is renamed over
    // it; a dropped file, or a folder where the new release puts a file, has to make room.
    bool kept = false;
    if (kind == BackupKind::KeepInPlace && !isRealDirectory(full)) {
        int code = 0;
        kept = platform::keepSecondName(full, backupPathFor(full), &code);
        if (!kept)
            message = platform::systemErrorText(code);
    } else {
        kept = moveFileWithRetry(full, backupPathFor(full), &message);
    }
    if (!kept) {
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
    auto restore = [&](const std::string &path, const std::filesystem::path &full) {
        const std::filesystem::path backup = backupPathFor(full);
        // Only what this user put aside goes back in place: a backup that another user made
        // or may change would be their file, later started as ours.
        if (const std::string why = entryOpenToOthers(backup); !why.empty()) {
            const std::string text = "refusing to restore " + path + " (its backup " + why + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
            return;
        }
        std::string message;
        if (!nameExists(backup))
            return;
        // Not yet replaced: the backup is a second name of the file itself.
        if (platform::sameEntry(backup, full)) {
            if (!deleteFileWithRetry(backup, &message)) {
                const std::string text =
                    "failed to remove backup of " + path + " during rollback (" + message + ")";
                std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
                failures.push_back(text);
            }
            return;
        }
        // Renamed over the new file, so the name never goes missing; only where a file and a
        // folder trade places does the new entry have to go first.
        int code = 0;
        if (!platform::renameReplacing(backup, full, &code) &&
            (code == EISDIR || code == ENOTDIR || code == ENOTEMPTY || code == EEXIST) &&
            !deleteFileWithRetry(full, &message)) {
            const std::string text =
                "failed to remove " + path + " during rollback (" + message + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
            return;
        }
        if (!nameExists(backup) || moveFileWithRetry(backup, full, &message)) {
            std::fprintf(stderr, "[updater] rollback: restored %s\n", path.c_str());
        } else {
            const std::string text = "failed to restore backup " + path + " (" + message + ")";
            std::fprintf(stderr, "[updater] rollback: %s\n", text.c_str());
            failures.push_back(text);
        }
    };
    // A backed-up file whose place a folder of the new release took is restored once the new
    // files have left that folder.
    std::vector<std::pair<std::string, std::filesystem::path>> replacedByFolder;
    for (const std::string &path : ledger.paths) {
        std::filesystem::path relative;
        std::string message;
        if (!utf8ToWidePath(path, &relative, &message)) {
            failures.push_back("invalid rollback path " + path + " (" + message + ")");
            continue;
        }
        const std::filesystem::path full = target / relative;
        if (isRealDirectory(full))
            replacedByFolder.emplace_back(path, full);
        else
            restore(path, full);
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
    // New content that was never renamed into place.
    for (const std::filesystem::path &staged : stagedBelow(target))
        deleteFileWithRetry(staged, nullptr);
    for (const auto &[path, full] : replacedByFolder) {
        // Everything in that folder came with the new release; only empty folders are left.
        removeEmptyFolderTree(full);
        restore(path, full);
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
        if (!deleteBackup(backup, &message))
            std::fprintf(stderr,
                         "[updater] could not remove backup immediately (%s); deferring to "
                         "self-cleanup\n",
                         message.c_str());
        stepDone();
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
    // A fresh file: whatever lies at the name (a link, a FIFO) goes first and is never opened.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (error)
            *error = "cannot open manifest.json for writing (errno=" + std::to_string(errno) + ")";
        return false;
    }
    std::string failure;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = "failed writing manifest.json";
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (failure.empty() && ::fsync(fd) != 0)
        failure = "failed flushing manifest.json";
    if (::close(fd) != 0 && failure.empty())
        failure = "failed closing manifest.json";
    if (!failure.empty()) {
        ::unlink(path.c_str());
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
    std::vector<ZipEntry> entries;
    if (!listEntries(zipPath, &entries, error))
        return false;
    std::unordered_set<std::string> seen;
    for (const ZipEntry &zipEntry : entries) {
        const std::string &name = zipEntry.name;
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
        // A file under a backup name would be taken for the backup of its neighbour by the
        // roll-back and deleted as a leftover after the install.
        if (key.ends_with(backupSuffix))
            return fail("rejected backup file name in zip: " + name);
        // Nor may a release file take the name under which a neighbour's new content waits.
        if (key.ends_with(stagedSuffix))
            return fail("rejected staging file name in zip: " + name);
        // The install journal (and its temporary copy) belong to the updater alone.
        if (key.starts_with(pathKey(installJournalName)))
            return fail("rejected install journal name in zip: " + name);
        // Nor may a release replace the lock that keeps installs apart.
        if (key == pathKey(installLockName))
            return fail("rejected install lock name in zip: " + name);
        const auto found = digests.find(key);
        if (found == digests.end())
            return fail("refusing zip entry not present in manifest.json: " + name);
        // Names that differ only in letter case are different files here; the zip must spell
        // each file as the manifest does, or the roll-back could miss what was written.
        if (diskPathKey(name) != found->second.diskKey)
            return fail("zip entry spelled differently from manifest.json: " + name);
        // The signed size bounds what the extraction may write.
        if (found->second.hasSize && zipEntry.uncompressedSize > found->second.size)
            return fail("zip entry larger than its size in manifest.json: " + name);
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
    TransactionScope scope;
    InstallResult result;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
        return result;
    };

    std::string message;
    if (!recoverInterruptedInstall(target, &message))
        return fail(message);
    std::string manifestBytes;
    if (!readEntryToString(zipPath, manifestName, maxManifestBytes, &manifestBytes, &message))
        return fail(message.empty() ? "failed to read manifest.json from zip" : message);
    ManifestData manifest;
    if (!parseManifest(manifestBytes, &manifest, &message))
        return fail(message.empty() ? "manifest.json contains no files" : message);

    DigestMap digests;
    std::set<std::string> newDiskKeys;
    for (const ManifestEntry &entry : manifest.files) {
        digests.emplace(entry.key, DigestEntry{entry.sha256, entry.size, entry.hasSize,
                                               diskPathKey(entry.path)});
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
                    !isSkipListed(skipList, entry.key) && isSafeRelativePath(entry.path) &&
                    entry.key != pathKey(installLockName))
                    stale.push_back(std::move(entry));
            }
        } else {
            std::fprintf(stderr,
                         "[updater] ignoring unreadable previous manifest.json (%s); skipping "
                         "stale pruning\n",
                         previousError.c_str());
        }
    }

    // What the install will move and create, settled before anything moves.
    std::vector<std::string> packageFiles;
    for (const ManifestEntry &entry : manifest.files) {
        if (!isSkipListed(skipList, entry.key))
            packageFiles.push_back(entry.path);
    }
    std::vector<std::string> toBackUp = packageFiles;
    std::set<std::string> plannedKeys;
    for (const std::string &path : packageFiles)
        plannedKeys.insert(diskPathKey(path));
    std::set<std::string> movedWithFolder;
    if (!takeFoldersInTheWay(packageFiles, stale, target, &movedWithFolder, &message))
        return fail(message);
    for (const ManifestEntry &entry : stale) {
        // A folder that now stands where a dropped file was is not the release's to take.
        std::filesystem::path relative;
        if (utf8ToWidePath(entry.path, &relative, nullptr) && isRealDirectory(target / relative))
            continue;
        const std::string key = diskPathKey(entry.path);
        if (!movedWithFolder.count(key) && plannedKeys.insert(key).second)
            toBackUp.push_back(entry.path);
    }
    toBackUp.emplace_back(manifestName);
    for (const std::string &path : toBackUp) {
        if (const std::string link = linkOnTheWay(target, path); !link.empty())
            return fail("refusing to write through a link in the install folder: " + link);
    }
    if (!settleStaleBackups(toBackUp, target, &message))
        return fail(message);
    const InstallJournal journal = planJournal(toBackUp, packageFiles, target);
    if (!writeJournal(target, journal, &message))
        return fail(message);
    stepDone();

    std::set<std::string> staleKeys;
    for (const ManifestEntry &entry : stale)
        staleKeys.insert(diskPathKey(entry.path));
    BackupLedger ledger;
    auto undo = [&](const std::vector<std::string> &written) {
        const std::vector<std::string> errors = rollback(ledger, written, target);
        removeCreatedFolders(journal.folders, target);
        if (errors.empty())
            removeJournal(target);
        appendRollbackErrors(errors, &result.error);
    };
    auto failAndUndo = [&](const std::string &message, const std::vector<std::string> &written) {
        result.error = message;
        std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
        undo(written);
        return result;
    };
    for (const std::string &path : toBackUp) {
        const BackupKind kind =
            staleKeys.count(diskPathKey(path)) ? BackupKind::MoveAside : BackupKind::KeepInPlace;
        if (!backupFile(path, target, &ledger, &message, kind))
            return failAndUndo(message, {});
        stepDone();
    }

    // Every new file is written whole beside its file first; the files themselves stay as they
    // are until all of the release is on disk.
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
        stepDone();
        return true;
    };
    // The two programs of a release must start after the install, also from a package whose
    // entries record no execute bit or no Unix mode at all (as zip tools on Windows write them).
    const std::vector<std::string> programs = {platform::applicationExecutableNameText,
                                               platform::updaterExecutableNameText};
    const ExtractResult extraction = extractAll(zipPath, target, extractionSkipList,
                                                verifyExtractedFile, stagedSuffix, programs);
    if (!extraction.ok || verifyFailed) {
        std::fprintf(stderr,
                     "[updater] extraction %s — rolling back %zu backed-up + %zu extracted files\n",
                     verifyFailed ? "sha256 failed" : "failed", ledger.paths.size(),
                     extraction.extracted.size());
        result.error = verifyFailed ? callbackError : extraction.error;
        undo(extraction.extracted);
        return result;
    }

    std::vector<std::string> written = extraction.extracted;
    written.emplace_back(manifestName);
    if (!writeManifestFile(stagedPathFor(installedManifest), manifestBytes, &message))
        return failAndUndo(message, written);
    stepDone();

    // The new release must be whole on disk before it takes the files' names: the files
    // flushed themselves as they were written; the folders that name them are flushed here.
    // From the commit on, an interrupted install is finished rather than undone.
    InstallJournal committed = journal;
    committed.state = InstallJournal::State::Committed;
    std::vector<std::string> touched = written;
    touched.insert(touched.end(), ledger.paths.begin(), ledger.paths.end());
    if (!flushFolders(touched, target, &message) || !writeJournal(target, committed, &message))
        return failAndUndo(message, written);
    stepDone();

    for (const std::string &path : written) {
        std::filesystem::path relative;
        if (!utf8ToWidePath(path, &relative, &message) ||
            !moveFileWithRetry(stagedPathFor(target / relative), target / relative, &message)) {
            // Back to undoing: the journal must say so before the first file goes back.
            const std::string failure = "cannot put " + path + " in place (" + message + ")";
            if (!writeJournal(target, journal, &message)) {
                result.error = failure + "; " + message;
                std::fprintf(stderr, "[updater] %s\n", result.error.c_str());
                return result; // the next run finishes the install from the journal
            }
            return failAndUndo(failure, written);
        }
        stepDone();
    }
    if (!flushFolders(written, target, &message))
        std::fprintf(stderr, "[updater] %s\n", message.c_str());

    removeBackups(ledger, target);
    for (const ManifestEntry &entry : stale) {
        std::filesystem::path relative;
        if (utf8ToWidePath(entry.path, &relative, nullptr))
            pruneEmptyParents(target, target / relative);
    }
    removeJournal(target);
    stepDone();
    std::fprintf(stderr, "[updater] extraction + verify OK (%zu files, %zu pruned)\n",
                 extraction.extracted.size(), stale.size());
    result.ok = true;
    return result;
}

bool recoverInterruptedInstall(const std::filesystem::path &target, std::string *error)
{
    TransactionScope scope;
    // A journal still being written when the install stopped: nothing had moved yet.
    std::filesystem::path unfinished = journalPath(target);
    unfinished += ".tmp";
    if (nameExists(unfinished)) {
        int ignored = 0;
        platform::deleteFileDurably(unfinished, &ignored);
    }
    if (!nameExists(journalPath(target)))
        return true;
    if (const std::string why = entryOpenToOthers(journalPath(target)); !why.empty())
        return setAsideForeignJournal(target, why, error);

    std::string text, message;
    int code = 0;
    const platform::RegularFileRead read =
        platform::readRegularFile(journalPath(target), 64u << 20, &text, &code);
    if (read == platform::RegularFileRead::Link || read == platform::RegularFileRead::NotRegular)
        return setAsideForeignJournal(target, "is not a regular file", error);
    if (read == platform::RegularFileRead::TooLarge)
        message = "journal too large";
    else if (read != platform::RegularFileRead::Ok)
        message = platform::systemErrorText(code);
    InstallJournal journal;
    const bool readable =
        read == platform::RegularFileRead::Ok && parseInstallJournal(text, &journal, &message);
    std::vector<std::string> failures;
    if (readable && journal.state == InstallJournal::State::Committed) {
        std::fprintf(stderr, "[updater] finishing an interrupted install\n");
        // Every new file was whole on disk at the commit; those not yet in place go there now.
        std::vector<std::string> planned = journal.backups;
        planned.insert(planned.end(), journal.created.begin(), journal.created.end());
        for (const std::string &path : planned) {
            std::filesystem::path relative;
            if (!linkOnTheWay(target, path).empty() || !utf8ToWidePath(path, &relative, nullptr))
                continue;
            const std::filesystem::path full = target / relative;
            const std::filesystem::path staged = stagedPathFor(full);
            if (!nameExists(staged))
                continue;
            if (const std::string why = entryOpenToOthers(staged); !why.empty()) {
                failures.push_back("refusing to put " + path + " in place (it " + why + ")");
                continue;
            }
            if (!moveFileWithRetry(staged, full, &message))
                failures.push_back("cannot put " + path + " in place (" + message + ")");
        }
        if (!failures.empty()) {
            if (error)
                *error = "cannot finish the interrupted install";
            appendRollbackErrors(failures, error);
            return false;
        }
        flushFolders(planned, target, nullptr);
        for (const std::string &path : journal.backups) {
            std::filesystem::path relative;
            if (!linkOnTheWay(target, path).empty() || !utf8ToWidePath(path, &relative, nullptr))
                continue;
            const std::filesystem::path backup = backupPathFor(target / relative);
            if (nameExists(backup) && !deleteBackup(backup, &message))
                std::fprintf(stderr,
                             "[updater] could not remove backup immediately (%s); deferring to "
                             "self-cleanup\n",
                             message.c_str());
            if (!nameExists(target / relative))
                pruneEmptyParents(target, target / relative);
        }
        removeJournal(target);
        return true;
    }

    BackupLedger ledger;
    std::vector<std::string> created;
    if (readable) {
        std::fprintf(stderr, "[updater] rolling back an interrupted install\n");
        for (const std::string &path : journal.backups) {
            std::filesystem::path relative;
            if (!linkOnTheWay(target, path).empty()) {
                failures.push_back("refusing to write through a link in the install folder: " +
                                   linkOnTheWay(target, path));
                continue;
            }
            // A file not yet moved when the install stopped is still the old one.
            if (utf8ToWidePath(path, &relative, nullptr) &&
                nameExists(backupPathFor(target / relative))) {
                ledger.paths.push_back(path);
                ledger.diskKeys.insert(diskPathKey(path));
            }
        }
        for (const std::string &path : journal.created) {
            if (linkOnTheWay(target, path).empty())
                created.push_back(path);
        }
    } else {
        // Without a readable plan every backup in the folder is one of the install's.
        std::fprintf(stderr,
                     "[updater] install journal unreadable (%s); restoring every backup found\n",
                     message.c_str());
        for (const std::filesystem::path &backup : backupsBelow(target)) {
            std::string path = backup.lexically_relative(target).generic_string();
            path.resize(path.size() - std::char_traits<char>::length(backupSuffix));
            ledger.paths.push_back(path);
            ledger.diskKeys.insert(diskPathKey(path));
        }
    }
    for (std::string &failure : rollback(ledger, created, target))
        failures.push_back(std::move(failure));
    removeCreatedFolders(journal.folders, target);
    if (!failures.empty()) {
        if (error)
            *error = "cannot roll back the interrupted install";
        appendRollbackErrors(failures, error);
        return false;
    }
    removeJournal(target);
    std::fprintf(stderr, "[updater] interrupted install rolled back\n");
    return true;
}

namespace {

// folderOpenToOthers without the lock file: the target and the folders below it.
// `real` gets the target's canonical path.
std::string foldersOpenToOthers(const std::filesystem::path &target,
                                std::filesystem::path *real = nullptr)
{
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(target, ec);
    if (ec)
        return "target folder cannot be examined (" + ec.message() + ")";
    if (real)
        *real = canonical;
    if (const std::string why = entryOpenToOthers(canonical); !why.empty())
        return "target folder " + why;
    std::filesystem::recursive_directory_iterator it(
        canonical, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        if (!std::filesystem::is_directory(it->symlink_status(statusError)))
            continue;
        if (const std::string why = entryOpenToOthers(it->path()); !why.empty())
            return "folder " + it->path().lexically_relative(canonical).generic_string() +
                   " in the target " + why;
    }
    if (ec)
        return "target folder cannot be examined (" + ec.message() + ")";
    return {};
}

} // namespace

InterruptedInstallOutcome settleInterruptedInstall(const std::filesystem::path &installFolder,
                                                   std::string *error)
{
    // A journal still being written when the install stopped is settled too: nothing had moved.
    std::filesystem::path unfinishedJournal = journalPath(installFolder);
    unfinishedJournal += ".tmp";
    if (!installWasInterrupted(installFolder) && !nameExists(unfinishedJournal))
        return InterruptedInstallOutcome::None;
    if (const std::string why = foldersOpenToOthers(installFolder); !why.empty()) {
        if (error)
            *error = why;
        return InterruptedInstallOutcome::FolderOpenToOthers;
    }
    // A lock file that this user cannot take would turn every start and every install away.
    std::string lockProblem;
    if (platform::lockFileUse(installLockPath(installFolder), &lockProblem) !=
        platform::LockFileUse::Usable) {
        if (error)
            *error = installLockProblem(lockProblem);
        return InterruptedInstallOutcome::LockFileUnusable;
    }
    // Only this user's processes can hold the lock: an updater at work, whose install is not
    // interrupted, only under way.
    const platform::InstallFolderLock lock(installLockPath(installFolder));
    switch (lock.status()) {
    case platform::InstallFolderLock::Status::Held:
        break;
    case platform::InstallFolderLock::Status::Busy:
        return InterruptedInstallOutcome::None;
    case platform::InstallFolderLock::Status::Unsafe:
        if (error)
            *error = installLockProblem(lock.problem());
        return InterruptedInstallOutcome::LockFileUnusable;
    case platform::InstallFolderLock::Status::Failed:
        if (error)
            *error = installLockProblem(lock.problem());
        return InterruptedInstallOutcome::Failed;
    }
    return recoverInterruptedInstall(installFolder, error) ? InterruptedInstallOutcome::Settled
                                                           : InterruptedInstallOutcome::Failed;
}

std::filesystem::path installLockPath(const std::filesystem::path &installFolder)
{
    return installFolder / installLockName;
}

std::string installLockProblem(std::string_view problem)
{
    return "install lock file " + std::string(installLockName) + " " + std::string(problem);
}

std::string entryOpenToOthers(const std::filesystem::path &path)
{
    int code = 0;
    switch (platform::trustOf(path, &code)) {
    case platform::EntryTrust::Trusted:
    case platform::EntryTrust::Missing:
        return {};
    case platform::EntryTrust::ForeignOwner:
        return "belongs to another user";
    case platform::EntryTrust::WritableByOthers:
        return "is writable by other users";
    case platform::EntryTrust::Error:
        break;
    }
    return "cannot be examined (" + platform::systemErrorText(code) + ")";
}

std::string folderOpenToOthers(const std::filesystem::path &target)
{
    std::filesystem::path real;
    if (const std::string why = foldersOpenToOthers(target, &real); !why.empty())
        return why;
    if (const std::string why = platform::lockFileProblem(installLockPath(real)); !why.empty())
        return installLockProblem(why);
    return {};
}

namespace {

std::vector<std::filesystem::path> entriesBelow(const std::filesystem::path &target,
                                                std::string_view suffix)
{
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        target, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::filesystem::path &path = it->path();
        if (path.extension() != suffix)
            continue;
        std::error_code entryError;
        const auto status = std::filesystem::symlink_status(path, entryError);
        if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))
            found.push_back(path);
    }
    return found;
}

} // namespace

std::vector<std::filesystem::path> backupsBelow(const std::filesystem::path &target)
{
    return entriesBelow(target, backupSuffix);
}

std::vector<std::filesystem::path> stagedBelow(const std::filesystem::path &target)
{
    return entriesBelow(target, stagedSuffix);
}

std::filesystem::path stagedPathFor(const std::filesystem::path &path)
{
    std::filesystem::path staged = path;
    staged += stagedSuffix;
    return staged;
}

void setInstallStepHook(InstallStepHook hook)
{
    stepHook = hook;
}

} // namespace updater
