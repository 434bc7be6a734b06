/*
 * Finds the USB ids behind a video node by climbing its sysfs device tree. The node name is
 * checked first, the device link is resolved to a real path, and parents are tried until a
 * directory holds both id files or the walk leaves the root.
 */
#include "platform/UsbDeviceIds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace platform {
namespace {

// sysfs attributes are one short line; anything longer is not an id.
QString readHexId(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The trim removes the line break before the match, so a file holding "0a1b" and a newline
    // gives "0A1B".
    const QString value = QString::fromLatin1(file.read(32)).trimmed();
    static const QRegularExpression fourHex(QStringLiteral("^[0-9a-fA-F]{4}$"));
    return fourHex.match(value).hasMatch() ? value.toUpper() : QString();
}

} // namespace

UsbIds usbIdsOfVideoNode(const QString &deviceNode, const QString &sysfsRoot)
{
    // Only the node name reaches the path, so an id cannot point the walk elsewhere.
    static const QRegularExpression nodePattern(QStringLiteral("^/dev/(video[0-9]{1,4})$"));
    const QRegularExpressionMatch node = nodePattern.match(deviceNode);
    if (!node.hasMatch())
        return {};
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    if (root.isEmpty())
        return {};
    const QString link =
        root + QStringLiteral("/class/video4linux/") + node.captured(1) + QStringLiteral("/device");
    // A missing node resolves to an empty path, which skips the loop.
    QString dir = QFileInfo(link).canonicalFilePath();
    // The trailing slash keeps a sibling such as /sys2 from passing as part of /sys, and ends the
    // walk at the root itself.
    const QString rootPrefix = root.endsWith(u'/') ? root : root + u'/';
    while (dir.startsWith(rootPrefix)) {
        const QDir here(dir);
        if (here.exists(QStringLiteral("idVendor")) && here.exists(QStringLiteral("idProduct"))) {
            return {readHexId(here.filePath(QStringLiteral("idVendor"))),
                    readHexId(here.filePath(QStringLiteral("idProduct")))};
        }
        const QString parent = QFileInfo(dir).path();
        if (parent == dir)
            break;
        dir = parent;
    }
    return {};
}

} // namespace platform
