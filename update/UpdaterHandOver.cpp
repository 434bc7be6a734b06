/*
 * Reads a release zip for two purposes: to look up the digest and size that its manifest.json
 * lists for one entry, and to write that entry to a file. The size found by
 * readUpdaterDigestFromManifest can be handed to extractSingleEntry, which then refuses an entry
 * of another size. The digest is only returned; comparing it with the written copy is up to the
 * caller. Both functions return false with a text in `error`, and turn the package module's
 * ZipFault into `refused`, so that a bad package can be told from a local failure.
 */
#include "update/UpdaterHandOver.h"

#include "logging/UserFacingError.h"
#include "update/UpdateRules.h"
#include "updater/package/Manifest.h"
#include "updater/package/PackagePaths.h"
#include "updater/package/ZipReader.h"

#include <string_view>
#include <vector>
#include <zip.h>

namespace updatehandover {

namespace {

// Returns false so that a failing caller can report and leave in one statement; a null `error`
// just drops the text.
bool setError(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

bool setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// Splits at '/' only. The result is a view into `name` and must not outlive the string behind it.
std::string_view lastComponent(std::string_view name)
{
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

bool extractSingleEntry(const std::filesystem::path &zipPath, const std::string &entryName,
                        const std::filesystem::path &destinationPath, std::string *error,
                        bool *refused, std::optional<std::uint64_t> declaredSize)
{
    if (refused)
        *refused = false;
    // For faults of the package found here, which need a text of their own. failWith below serves
    // calls that were given `error` themselves, and only sorts their fault.
    const auto refuse = [error, refused](std::string message) {
        if (refused)
            *refused = true;
        return setError(error, std::move(message));
    };
    // An empty name is the caller's mistake, not the package's, so `refused` stays false.
    if (entryName.empty())
        return setError(error, "empty target entry name");
    const auto failWith = [refused](updater::ZipFault fault) {
        if (refused)
            *refused = fault == updater::ZipFault::Archive;
        return false;
    };
    updater::ZipReader reader;
    // Starts as Local, so a failure that reports no fault is not blamed on the package.
    updater::ZipFault fault = updater::ZipFault::Local;
    if (!reader.open(zipPath, error, &fault))
        return failWith(fault);

    const std::string wanted = updater::pathKey(entryName);
    // Either separator makes the name a whole path: "bin/upd" has to match the full key, while
    // "upd" also matches an entry in any folder.
    const bool byWholeName = entryName.find_first_of("/\\") != std::string::npos;
    std::vector<std::uint64_t> matches;
    const zip_int64_t count = zip_get_num_entries(reader.archive(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        updater::ZipEntryStat stat;
        if (!updater::statZipEntry(reader.archive(), std::uint64_t(index), &stat) ||
            stat.isDirectory)
            continue;
        // One unsafe name makes the whole package suspect, whatever entry we want from it.
        std::string name;
        if (!updater::resolveEntryPath(stat.rawName.c_str(), {}, &name, nullptr, error)) {
            // resolveEntryPath was given `error`, so only the flag is set here; refuse would
            // replace its text.
            if (refused)
                *refused = true;
            return false;
        }
        const std::string key = updater::pathKey(name);
        if ((byWholeName ? std::string_view(key) : lastComponent(key)) == wanted)
            matches.push_back(std::uint64_t(index));
    }
    if (matches.empty())
        return refuse(entryName + " not found in zip");
    // With both a/upd and b/upd in the zip, picking one would let entry order decide which program
    // is started.
    if (matches.size() > 1)
        return refuse(entryName + " appears " + std::to_string(matches.size()) + " times in zip");

    updater::ZipEntryStat stat;
    // The loop's record was local to each round, so the chosen entry is looked up again for its
    // link flag and size.
    if (!updater::statZipEntry(reader.archive(), matches.front(), &stat))
        return refuse("cannot stat entry " + entryName);
    // A link would be written out as a plain file holding its target.
    if (stat.isLink)
        return refuse("rejected link entry in zip: " + stat.rawName);
    // Judged before anything is written: the extraction then stops at the recorded size.
    if (stat.uncompressedSize > maxEntryBytes)
        return refuse(entryName + " is larger than " + std::to_string(maxEntryBytes) +
                      " bytes in zip");
    // Any difference refuses, smaller as well as larger. The test asks whether a size was given,
    // so a declared size of 0 is compared too.
    if (declaredSize && stat.uncompressedSize != *declaredSize)
        return refuse(entryName + " has " + std::to_string(stat.uncompressedSize) +
                      " bytes in zip, but manifest.json lists " + std::to_string(*declaredSize));
    // extractEntryToFile takes the file name and its folder apart, and the size checked above as
    // its limit.
    const std::string leaf = destinationPath.filename().string();
    if (!updater::extractEntryToFile(reader.archive(), matches.front(), stat.uncompressedSize, leaf,
                                     destinationPath.parent_path(), error, &fault))
        return failWith(fault);
    return true;
}

// Checks version, then channel, then the file list, and fills `digest` and `declaredSize` only
// after all have passed; on failure both keep what the caller had in them.
bool readUpdaterDigestFromManifest(const std::filesystem::path &zipPath, const QString &entryName,
                                   const QString &expectedVersion, const QString &expectedChannel,
                                   QByteArray *digest, QString *error,
                                   std::optional<std::uint64_t> *declaredSize, bool *refused)
{
    // Every way out below the read is a fault of the package.
    if (refused)
        *refused = true;
    std::string text;
    std::string message;
    updater::ZipFault fault = updater::ZipFault::Local;
    if (!updater::readEntryToString(zipPath, "manifest.json", updater::maxManifestBytes, &text,
                                    &message, &fault)) {
        // The one way out that may not be the package's fault, so the value set above is replaced
        // by what the read reported.
        if (refused)
            *refused = fault == updater::ZipFault::Archive;
        return setError(
            error, decodeNativeText(message, QStringLiteral("Не удалось прочитать manifest.json "
                                                            "из архива")));
    }
    updater::ManifestData manifest;
    if (!updater::parseManifest(text, &manifest, &message))
        return setError(
            error, decodeNativeText(message, QStringLiteral("Некорректный формат manifest.json")));

    // The signature covers the zip's digest only: without the manifest's own version an older
    // signed package could be passed off as the offered one.
    const QString version = QString::fromStdString(manifest.version).trimmed();
    if (version.isEmpty())
        return setError(error, QStringLiteral("В manifest.json не указана версия обновления"));
    // Compared as text, not by precedence: 01.2.0 and 1.2.0 rank equal in compareSemVer but do not
    // match here. Only the manifest's side is trimmed.
    if (version != expectedVersion)
        return setError(error, QStringLiteral("Версия в manifest.json не совпадает (ожидалась %1, "
                                              "получена %2)")
                                   .arg(shownVersion(expectedVersion), shownVersion(version)));
    const QString channel = QString::fromStdString(manifest.channel).trimmed();
    // An empty expected channel switches both channel checks off, whatever the manifest names.
    if (!expectedChannel.isEmpty() && channel.isEmpty())
        return setError(error, QStringLiteral("В manifest.json не указан канал обновлений"));
    if (!expectedChannel.isEmpty() && channel != expectedChannel)
        return setError(error, QStringLiteral("Канал в manifest.json не совпадает (ожидался %1, "
                                              "получен %2)")
                                   .arg(expectedChannel, channel));

    const std::string name = entryName.toStdString();
    const std::string wholeKey = updater::pathKey(name);
    const size_t separator = name.find_last_of("/\\");
    const std::string fileKey =
        updater::pathKey(separator == std::string::npos ? name : name.substr(separator + 1));
    // Points into manifest.files, which must not change while it is in use.
    const updater::ManifestEntry *found = nullptr;
    int matches = 0;
    for (const updater::ManifestEntry &entry : manifest.files) {
        // A listing counts by its whole path or by its file name alone, and once even if both fit.
        // A request for bin/upd therefore also counts old/upd, and the two together are refused
        // below as ambiguous.
        if (entry.key == wholeKey || lastComponent(entry.key) == fileKey) {
            found = &entry;
            ++matches;
        }
    }
    if (matches == 0)
        return setError(error,
                        QStringLiteral("Файл %1 отсутствует в manifest.json").arg(entryName));
    if (matches > 1)
        return setError(
            error, QStringLiteral("Файл %1 указан в manifest.json несколько раз").arg(entryName));
    // This QByteArray constructor copies the bytes, so the digest outlives the local manifest.
    if (digest)
        *digest = QByteArray(reinterpret_cast<const char *>(found->sha256.data()),
                             qsizetype(found->sha256.size()));
    // Without a listed size the caller's value is reset to nullopt, which makes extractSingleEntry
    // skip its size comparison.
    if (declaredSize)
        *declaredSize = found->hasSize ? std::optional(found->size) : std::nullopt;
    // Cleared only now that every check has passed; a return added above this line counts as a
    // fault of the package unless it clears the flag itself.
    if (refused)
        *refused = false;
    return true;
}

} // namespace updatehandover
