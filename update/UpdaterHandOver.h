#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <string>

// Taking the console updater out of a verified release zip before it is started: the one named
// entry is written to a file, and its expected digest is read from the package's manifest.json.
// The messages of the release-package module stay English, as that module writes them.
namespace updatehandover {

// Writes the single entry named `entryName` to `destinationPath`. A name without a separator
// matches a file of that name in any folder of the zip; letter case is ignored. Fails when the
// name is missing or found more than once, and when any entry of the zip has an unsafe name.
// `refused` tells such a fault of the package itself from a failure to read or write it.
bool extractSingleEntry(const std::filesystem::path &zipPath, const std::string &entryName,
                        const std::filesystem::path &destinationPath, std::string *error,
                        bool *refused = nullptr);

// The 32-byte SHA-256 that manifest.json of the zip lists for `entryName`. The manifest must
// name `expectedVersion`, and `expectedChannel` when that is not empty; the entry must be listed
// exactly once.
bool readUpdaterDigestFromManifest(const std::filesystem::path &zipPath, const QString &entryName,
                                   const QString &expectedVersion, const QString &expectedChannel,
                                   QByteArray *digest, QString *error);

} // namespace updatehandover
