#pragma once

#include "platform/V4l2Io.h"

#include <QString>
#include <QStringList>

// What the camera's own V4L2 node says when Qt Multimedia stays silent about a failure.
enum class CameraNodeState
{
    Unknown,       // no node found for the camera, or an answer that proves nothing
    Free,          // opens and takes a format: nothing holds it
    Gone,          // the node is not there (any more)
    AccessRefused, // open refused with EACCES or EPERM
    Busy,          // another program streams from it (EBUSY on S_FMT or REQBUFS)
};

struct CameraNodeVerdict
{
    CameraNodeState state = CameraNodeState::Unknown;
    QString path;
    QString detail; // English system text for the log and the technical detail
};

// The capture node of a camera: `cameraId` itself when it is a "/dev/" path, else the capture
// node whose card name is `description`, else the first node this user may not open (its name
// cannot be read); empty when none fits.
QString findCameraNode(platform::V4l2Io &io, const QString &cameraId, const QString &description);

// Probes a capture node. Must run while this program holds no stream on it, or it would find
// itself holding it. An empty path proves nothing.
CameraNodeVerdict probeCameraNode(platform::V4l2Io &io, const QString &path);

// The video nodes this user may not open (EACCES/EPERM): cameras the system hides from the list.
QStringList refusedVideoNodes(platform::V4l2Io &io);
