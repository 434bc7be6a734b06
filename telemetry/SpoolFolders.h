#pragma once

#include <QString>

// The spool's folders as the recorder makes them: real folders of this user, never links to
// somewhere else, so nothing outside the spool is written, read, sent or deleted through them.
namespace telemetry {

inline constexpr QLatin1String tmpFolderName("_tmp");
inline constexpr QLatin1String readyFolderName("ready");

// `spoolDir` and its child folder `name` are both real folders of this user. With `create`,
// missing ones are made first.
bool isSpoolFolder(const QString &spoolDir, const QString &name, bool create = false);

// Deletes the files directly in `folder`: links themselves, never what they point to, and no
// subfolders. The caller has checked the folder with isSpoolFolder.
void deleteFilesIn(const QString &folder);

} // namespace telemetry
