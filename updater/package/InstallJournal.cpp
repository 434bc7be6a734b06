/*
 * Writes the install journal as text, reads it back and looks for one in an install folder. The
 * text holds one item per line: header, state, a tagged line for each path, then an end line.
 * Formatter and parser share the constants for the fixed lines, but the tags backup, create and
 * folder are spelled out in both, so change them together. The parser takes a whole journal or
 * nothing, so a text cut short is refused rather than read in part.
 */
#include "updater/package/InstallJournal.h"

#include "updater/package/PackagePaths.h"

namespace updater {

namespace {

constexpr std::string_view header = "quorvanta install journal 1";
constexpr std::string_view installingLine = "state installing";
constexpr std::string_view committedLine = "state committed";
constexpr std::string_view endLine = "end";

// Returns false so that a refusal is a single return statement; a null error just drops the
// message.
bool setError(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

} // namespace

std::string formatInstallJournal(const InstallJournal &journal)
{
    std::string text(header);
    text += '\n';
    text += journal.state == InstallJournal::State::Committed ? committedLine : installingLine;
    text += '\n';
    // Package paths hold no control characters, so one per line needs no quoting.
    auto list = [&](std::string_view tag, const std::vector<std::string> &paths) {
        for (const std::string &path : paths) {
            text += tag;
            text += ' ';
            text += path;
            text += '\n';
        }
    };
    list("backup", journal.backups);
    list("create", journal.created);
    list("folder", journal.folders);
    text += endLine;
    text += '\n';
    return text;
}

bool parseInstallJournal(std::string_view text, InstallJournal *out, std::string *error)
{
    std::vector<std::string_view> lines;
    // Each line must end in a newline, so a text cut inside its last line is refused here; one cut
    // between lines lacks the end line and fails below.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return setError(error, "unterminated line");
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // Header, state and end are the least a journal can have, so lines[1] exists from here on.
    if (lines.size() < 3 || lines.front() != header)
        return setError(error, "not an install journal");
    if (lines.back() != endLine)
        return setError(error, "journal is incomplete");
    InstallJournal parsed;
    if (lines[1] == committedLine)
        parsed.state = InstallJournal::State::Committed;
    else if (lines[1] != installingLine)
        return setError(error, "unknown journal state");
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // Splits at the first space, so a path may hold spaces: "backup my app.dll" gives the tag
        // backup and the path "my app.dll".
        const size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return setError(error, "malformed journal line " + std::to_string(i + 1));
        const std::string_view tag = line.substr(0, space);
        const std::string_view path = line.substr(space + 1);
        if (!isSafeRelativePath(path))
            return setError(error, "unsafe path in journal line " + std::to_string(i + 1));
        std::vector<std::string> *list = tag == "backup"   ? &parsed.backups
                                         : tag == "create" ? &parsed.created
                                         : tag == "folder" ? &parsed.folders
                                                           : nullptr;
        if (!list)
            return setError(error, "malformed journal line " + std::to_string(i + 1));
        list->emplace_back(path);
    }
    *out = std::move(parsed);
    return true;
}

bool installWasInterrupted(const std::filesystem::path &installFolder)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link by that name counts as a journal
    // too.
    const auto status = std::filesystem::symlink_status(installFolder / installJournalName, ec);
    // A journal we cannot even look at is taken as present: keeping backups is the safe side.
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace updater
