#pragma once

#include <QString>

// Which USB device a V4L2 video node belongs to, read from sysfs.
namespace platform {

struct UsbIds
{
    QString vendorId;  // four upper-case hex digits, or empty
    QString productId; // likewise
};

// For "/dev/videoN": follows <sysfsRoot>/class/video4linux/videoN/device to the first ancestor
// (the node's own device included) holding both idVendor and idProduct, and returns them upper
// case. Anything else (another id form, no such node, not a USB camera, a walk that would leave
// sysfsRoot) gives two empty texts. Tests pass a fake tree as the root.
UsbIds usbIdsOfVideoNode(const QString &deviceNode,
                         const QString &sysfsRoot = QStringLiteral("/sys"));

} // namespace platform
