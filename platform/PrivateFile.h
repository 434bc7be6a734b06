#pragma once

#include <QByteArray>
#include <QString>

// Reading of a small secret kept in a file only its owner may read (mode 0600 or stricter).
namespace platform {

enum class PrivateFileStatus
{
    Read,      // the content is in the out-parameter
    Missing,   // no such file
    Unsafe,    // not a regular file of this user, reachable by others, or a symbolic link
    TooLarge,  // larger than the caller's limit
    Unreadable // any other failure
};

// Never follows a symbolic link; the file must belong to the effective user and grant nothing to
// group or others. `content` is cleared unless the status is Read.
PrivateFileStatus readPrivateFile(const QString &path, qint64 maxBytes, QByteArray *content);

} // namespace platform
