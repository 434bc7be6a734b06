#pragma once

#include "logging/UserFacingError.h"

#include <QString>

// A failed update leaves the updater's exit code and last message beside the log; the next start
// logs it and tells the operator once that the previous version still runs.
namespace installfailure {

// "last_update_failure.txt" in the log folder.
QString markerPath();

// What the updater is given (in its environment) to find the marker.
QString markerVariable();

// The previous marker's report, redacted ("exit code N: message"); logged as "update_not_installed"
// when present. Only a regular file is read: a link or FIFO at the name is removed unread. The
// name is deleted in any case; empty when there was no readable marker. `exitCode` gets the
// updater's exit code, -1 when the marker gives none.
QString consumeMarker(const QString &path, int *exitCode = nullptr);

// What is wrong with the install lock file of `applicationDir` for this user (see
// platform::lockFileUse), and how to mend it; both empty when the lock file is usable. Until it
// is mended every install, and every start's recovery of a cut-off one, is refused.
struct LockFileAdvice
{
    QString problem; // what is wrong, then the file's path on a line of its own
    QString repair;  // a step for the hints
};
LockFileAdvice lockFileAdvice(const QString &applicationDir);

// The box that tells the operator; `details` and `exitCode` are what consumeMarker gave. An update
// that was installed, but after which the program could not be started, is told as installed.
// When the install lock file of `applicationDir` is one this user cannot use, the box says so and
// how to mend it.
UserFacingError failedUpdateError(const QString &details, int exitCode,
                                  const QString &applicationDir);

} // namespace installfailure
