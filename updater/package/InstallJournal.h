#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The install journal: a small file the updater keeps in the application folder for the length
// of an install. While it is there, the folder may hold a mix of the old and the new release and
// the "*.quorvanta-bak" backups may be the only copies of the old files, so nobody but the next
// updater run may touch them. Both programs read it; only the updater writes it.
namespace updater {

inline constexpr char installJournalName[] = "quorvanta-install.journal";

// The file in the application folder whose lock an install or a recovery holds: only the
// folder's owner can open it. It stays between runs and is never part of a release.
inline constexpr char installLockName[] = "quorvanta-install.lock";

// Appended to a file's name for its backup during an install: app.dll -> app.dll.quorvanta-bak.
inline constexpr char backupSuffix[] = ".quorvanta-bak";

// Appended to a file's name while its new content is written beside it, before it is renamed
// over the file: app.dll -> app.dll.quorvanta-new. Never a name of the release itself.
inline constexpr char stagedSuffix[] = ".quorvanta-new";

struct InstallJournal
{
    enum class State
    {
        Installing, // backups and staged new files may be on disk: roll back
        Committed,  // every new file is staged whole on disk: rename the rest over, clean up
    };
    State state = State::Installing;
    std::vector<std::string> backups; // files that existed and are moved to backups, in order
    std::vector<std::string> created; // package files that did not exist before
    std::vector<std::string> folders; // folders the install creates, parents first
};

std::string formatInstallJournal(const InstallJournal &journal);
// False for anything but a complete journal whose paths all pass the package path rules.
bool parseInstallJournal(std::string_view text, InstallJournal *out, std::string *error);

// Whether `installFolder` holds an install journal (whatever its state or condition): an install
// or its clean-up was interrupted and the next updater run must finish it. Until then the
// backups in that folder must be kept.
bool installWasInterrupted(const std::filesystem::path &installFolder);

} // namespace updater
