#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Taking the console updater out of a verified release zip before it is started: the one named
// entry is written to a file, and its expected digest is read from the package's manifest.json.
// The messages of the release-package module stay English, as that module writes them.
namespace updatehandover {

// Largest entry taken out of a package: a bigger one is refused before a byte is written, so a
// bomb cannot fill the folder the copy goes to.
inline constexpr std::uint64_t maxEntryBytes = 67108864;

// Writes the single entry named `entryName` to `destinationPath`. A name without a separator
// matches a file of that name in any folder of the zip; letter case is ignored. Fails when the
// name is missing or found more than once, when any entry of the zip has an unsafe name, when
// the entry is a link, is larger than `maxEntryBytes` or than `declaredSize` (when given) says,
// or when its bytes cannot be read as the zip records them. `refused` tells such a fault of the
// package itself from a failure of this machine to read the zip file or to write the copy.
bool extractSingleEntry(const std::filesystem::path &zipPath, const std::string &entryName,
                        const std::filesystem::path &destinationPath, std::string *error,
                        bool *refused = nullptr,
                        std::optional<std::uint64_t> declaredSize = std::nullopt);

// The 32-byte SHA-256 that manifest.json of the zip lists for `entryName`, and the size it lists
// when it states one. The manifest must name `expectedVersion`, and `expectedChannel` when that
// is not empty; the entry must be listed exactly once. `refused` tells a fault of the package
// (not a zip, a broken or disagreeing manifest) from a failure of this machine to read it.
bool readUpdaterDigestFromManifest(const std::filesystem::path &zipPath, const QString &entryName,
                                   const QString &expectedVersion, const QString &expectedChannel,
                                   QByteArray *digest, QString *error,
                                   std::optional<std::uint64_t> *declaredSize = nullptr,
                                   bool *refused = nullptr);

} // namespace updatehandover
