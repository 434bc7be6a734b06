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
// name is deleted in any case; empty when there was no readable marker.
QString consumeMarker(const QString &path);

// The box that tells the operator; `details` is the report of consumeMarker.
UserFacingError notInstalledError(const QString &details);

} // namespace installfailure
