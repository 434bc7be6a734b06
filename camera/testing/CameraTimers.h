#pragma once

class CameraManager;
class QTimer;

// Drives the time-outs of a CameraManager without waiting for them.
enum class CameraTimer
{
    Start,
    Stop,
    FirstFrame,
    Stall,
};

// The manager's timer, found by its object name; null if it has none.
QTimer *cameraTimer(const CameraManager &manager, CameraTimer which);

// Fires a running time-out as its timer would on expiry (stopped, then timeout()); false, doing
// nothing, when that timer is not running.
bool fireCameraTimer(CameraManager &manager, CameraTimer which);

// Lets `ms` pass on a running time-out: fires it (as fireCameraTimer) when that uses up what was
// left, else leaves only the rest running. False, doing nothing, when that timer is not running.
bool elapseCameraTimer(CameraManager &manager, CameraTimer which, int ms);
