#pragma once

#include <QPair>
#include <QString>

// USB vendor and product ids ("046D", "085E") written into a Windows device path such as
// "\\?\usb#vid_046d&pid_085e&mi_00#...". Markers must be lower case; digits come back upper
// case; a missing one is empty. Pure.
QPair<QString, QString> parseVidPid(const QString &cameraId);

// The ids of a camera whatever its id looks like: from the id text when it carries them, else,
// for a "/dev/videoN" node, from the USB device that node belongs to (sysfs).
QPair<QString, QString> cameraUsbIds(const QString &cameraId);
