#pragma once

#include <QFile>
#include <QString>

// Opening and checking the program's own data files without being led elsewhere by a link that
// someone put in their place.
namespace platform {

enum class LinkSafeOpen
{
    Opened,
    Missing,
    Link,       // the name itself is a symbolic link
    NotRegular, // a folder, FIFO, device or socket
    Failed
};

// Opens `path` into `file`, which then owns the handle. A link in the last component is never
// followed, and only a regular file is accepted: a FIFO or device can neither block nor be
// written. WriteOnly and ReadWrite create a missing file unless ExistingOnly is given.
LinkSafeOpen openWithoutFollowingLinks(QFile &file, const QString &path, QIODevice::OpenMode mode);

// `path` is a folder of the effective user itself, not a link to one.
bool isOwnRealFolder(const QString &path);

} // namespace platform
