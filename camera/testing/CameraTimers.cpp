#include "camera/testing/CameraTimers.h"

#include "camera/CameraManager.h"

#include <QTimer>

#include <algorithm>

QTimer *cameraTimer(const CameraManager &manager, CameraTimer which)
{
    static const char *const names[] = {"startTimer", "stopTimer", "firstFrameTimer", "stallTimer"};
    return manager.findChild<QTimer *>(QString::fromLatin1(names[int(which)]),
                                       Qt::FindDirectChildrenOnly);
}

bool fireCameraTimer(CameraManager &manager, CameraTimer which)
{
    QTimer *timer = cameraTimer(manager, which);
    if (!timer || !timer->isActive())
        return false;
    timer->stop();
    // timeout() is a private signal; invoking it by name reaches every connection as expiry does.
    return QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
}

bool elapseCameraTimer(CameraManager &manager, CameraTimer which, int ms)
{
    QTimer *timer = cameraTimer(manager, which);
    if (!timer || !timer->isActive())
        return false;
    // A coarse timer may be due a little after its interval; the interval is what counts here.
    const int left = std::min(timer->remainingTime(), timer->interval()) - ms;
    if (left <= 0)
        return fireCameraTimer(manager, which);
    timer->start(left);
    return true;
}
