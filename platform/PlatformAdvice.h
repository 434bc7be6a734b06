#pragma once

#include <QString>
#include <QStringList>

// The steps the error boxes give where the advice depends on the operating system: the Windows
// build names its settings, Task Manager and antivirus; the Linux build names the video group,
// the node's permissions, `fuser` and the desktop's settings.
namespace platform {

QStringList noCameraHints();
QStringList cameraAccessHints();
QStringList cameraBusyHints();
QStringList cameraStartTimeoutHints();
QStringList cameraNoFramesHints(); // also for a stalled stream
QStringList cameraUnknownHints();

// Camera texts that name where access is decided: an antivirus on Windows, the device's
// permissions elsewhere.
QString cameraAccessBlockedMessage();
QString cameraAccessBlockedStatus();
QString cameraUnknownStartMessage();
QString cameraUnexpectedStopMessage();
QString cameraNotRunningStatus();
QString cameraErrorCardSubtitle();
QString cameraStartFailedAccessHint();

// The second hint of the "already running" box: how to end a hidden instance.
QString hiddenInstanceHint();
// The second hint of the "no browser" box: where the default browser is chosen.
QString defaultBrowserHint();

// Network failure texts that name where the clock and the proxy are set.
QString secureConnectionFailedMessage();
QString proxyFailedMessage();

// The update hand-over's advice on the updater copy written beside the downloaded package: the
// Windows build names the antivirus and the Temp folder; elsewhere the copy lies in the private
// download folder, where space, rights and a mount that forbids running programs decide.
// `copyName` is the copy's file name.
QString updaterStartBlockedHint(const QString &copyName);
// The first step of the box shown when the copy could not be written, as plain text.
QString updaterNotPreparedStep();

} // namespace platform
