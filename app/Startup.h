#pragma once

#include <QString>

// Start-up work of the application that is not the window's.

// Removes what an earlier update left behind: the old bootstrap copy of the updater and every
// "*.quorvanta-bak" backup in the application folder (at any depth), and the bootstrap copies
// directly in the temp folder. While an install journal lies in the application folder, an
// interrupted install still needs its backups (they may be the only copies of the old release),
// so they are kept for the next updater run. Failures are ignored and nothing is logged.
void removeUpdaterLeftovers();

// The same for the given application and temp folders; an empty one is left out.
void removeUpdaterLeftoversIn(const QString &applicationDir, const QString &tempDir);

// "1.2.3" from texts such as " v1.2.3-beta+7 "; empty unless three dot-separated numbers remain.
QString normalizeVersion(const QString &text);

// The version the program shows: its own release number, else the application object's.
QString resolvedAppVersion();
