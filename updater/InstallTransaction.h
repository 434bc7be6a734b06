#pragma once

#include "updater/package/InstallJournal.h"
#include "updater/package/Manifest.h"
#include "updater/package/ZipReader.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Laying a verified release over the application folder as one transaction at file level:
// every file to be replaced or dropped gets a backup first (a second name, or, for a dropped
// file, its move aside); every new file is written whole beside its file, flushed and checked
// against manifest.json; only then is each renamed over its file, so no name of the folder
// ever holds part of a file or goes missing. Any failure puts the backups back. An install
// journal in the folder (see updater/package/InstallJournal.h) lets the next run finish or undo
// an install that was killed halfway; termination requests wait until the transaction is over.
namespace updater {

struct InstallResult
{
    bool ok = false;
    std::string error;
};

struct DigestEntry
{
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t size = 0;
    bool hasSize = false;
    std::string diskKey; // the manifest's spelling, for the file on disk
};

using DigestMap = std::unordered_map<std::string, DigestEntry>;

InstallResult installFromZip(const std::filesystem::path &zipPath,
                             const std::filesystem::path &target,
                             const std::vector<std::string> &skipList);

// Finishes what an earlier, interrupted install left in `target`: rolls it back to the previous
// release, or completes its clean-up when it had already committed. True when there was nothing
// to do or all went well; false (journal kept, for another attempt) when a file resisted.
bool recoverInterruptedInstall(const std::filesystem::path &target, std::string *error);

// What a start of the application found of an interrupted install in its folder.
enum class InterruptedInstallOutcome
{
    None,               // no install journal: nothing to do
    Settled,            // finished or undone; the folder holds one whole release, no backups
    FolderOpenToOthers, // left alone: the journal and backups may be another user's plants
    LockFileUnusable,   // left alone: the install lock file is not this user's alone, or is
                        // closed to this user (platform::lockFileUse); only mending it helps
    Failed,             // a file resisted; the journal and backups stay for another attempt
};

// Run by the application at start, before it uses its folder: the same recovery as the
// updater's (recoverInterruptedInstall), under the same trust check of the folder. `error`
// gets the reason of the two failures.
InterruptedInstallOutcome settleInterruptedInstall(const std::filesystem::path &installFolder,
                                                   std::string *error);

// Why another local user could put files into `target` or replace its files, or hold it
// against an install: the target, or a folder below it (links are not followed into), that
// belongs to another user or that anyone, or a group with a member besides this user and the
// administrator, may write; or an install lock file that is not this user's alone. Empty when
// there is no such thing. The administrator counts as this user.
std::string folderOpenToOthers(const std::filesystem::path &target);

// The lock file that an install or recovery of `installFolder` holds (see
// platform::InstallFolderLock).
std::filesystem::path installLockPath(const std::filesystem::path &installFolder);

// Why the lock could not be taken, for a log line or marker: "install lock file
// quorvanta-install.lock is a symbolic link"; `problem` as platform::InstallFolderLock gives it.
std::string installLockProblem(std::string_view problem);

// What is wrong with the entry at `path` for another user's sake, as in "belongs to another
// user"; empty when it is this user's (or the administrator's) and nobody else may change it.
std::string entryOpenToOthers(const std::filesystem::path &path);

// Every backup ("*.quorvanta-bak", exact case) at any depth of `target`; links to folders are
// not followed.
std::vector<std::filesystem::path> backupsBelow(const std::filesystem::path &target);

// The same for new content written beside its file ("*.quorvanta-new").
std::vector<std::filesystem::path> stagedBelow(const std::filesystem::path &target);

// Where the new content of `path` is written before it is renamed over it.
std::filesystem::path stagedPathFor(const std::filesystem::path &path);

// Test seam: called at every step of the transaction that changes the disk, once the step is
// done (journal written, one file backed up or extracted, manifest written, commit, one backup
// deleted, journal removed). Null (the default) in the shipped program.
using InstallStepHook = void (*)();
void setInstallStepHook(InstallStepHook hook);

bool validateZipAgainstManifest(const std::filesystem::path &zipPath, const ManifestData &manifest,
                                const DigestMap &digests, const std::vector<std::string> &skipList,
                                std::string *error);

bool isSkipListed(const std::vector<std::string> &skipList, std::string_view name);

bool writeManifestFile(const std::filesystem::path &path, std::string_view bytes,
                       std::string *error);

std::filesystem::path backupPathFor(const std::filesystem::path &path);

bool deleteFileWithRetry(const std::filesystem::path &path, std::string *error);
bool moveFileWithRetry(const std::filesystem::path &from, const std::filesystem::path &to,
                       std::string *error);

// The files moved to backups, in the order of moving, with their on-disk keys.
struct BackupLedger
{
    std::vector<std::string> paths;
    std::set<std::string> diskKeys;
};

enum class BackupKind
{
    KeepInPlace, // the backup is a second name: the file stays where it is until replaced
    MoveAside,   // the file leaves its name (a dropped file, a folder in a new file's way)
};

bool backupFile(const std::string &relativePath, const std::filesystem::path &target,
                BackupLedger *ledger, std::string *error,
                BackupKind kind = BackupKind::KeepInPlace);

std::vector<std::string> rollback(const BackupLedger &ledger,
                                  const std::vector<std::string> &extracted,
                                  const std::filesystem::path &target);

void appendRollbackErrors(const std::vector<std::string> &errors, std::string *error);

void removeBackups(const BackupLedger &ledger, const std::filesystem::path &target);

void pruneEmptyParents(const std::filesystem::path &target,
                       const std::filesystem::path &removedFile);

} // namespace updater
