#pragma once

#include <QString>

// Where downloaded packages and the updater's bootstrap copy live: a fresh folder only this user
// can enter, with a name nobody can guess, under the per-user runtime folder when there is a safe
// one, else under the temp folder. Another local user can neither plant a file of the same name
// nor read or swap what is in it.
namespace updatefolder {

// The folder the private folders are made in.
QString baseFolder();

// Makes a new private folder (0700) and returns its path; empty with `error` on failure.
QString createPrivateFolder(QString *error);

// Removes what earlier runs left in their private folders below `base` (a zip of a failed
// install or hand-over, a bootstrap copy) and the folders themselves. Folders of this run, of
// other users, links, and folders kept for a manual install are left alone.
void removeStaleFolders(const QString &base);

// Keeps the private folder `folder` and the package of `version` in it past later starts: a box
// told the operator to unpack that package by hand. It stays until this program runs `version`
// or a later one, or until releaseKeptFolders lets it go.
bool keepForManualInstall(const QString &folder, const QString &version);

// Whether `folder` is kept for a manual install of a version newer than the running one.
bool isKeptForManualInstall(const QString &folder);

// A newer package replaces the kept ones: every folder below `base` but `except` is no longer
// kept, so the next start removes it.
void releaseKeptFolders(const QString &base, const QString &except);

} // namespace updatefolder
