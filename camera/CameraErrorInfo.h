#pragma once

#include "logging/CameraPrivacy.h"
#include "logging/UserFacingError.h"

#include <QMetaType>
#include <QString>

// What went wrong with the camera, as the log ("kind" of "camera_error") and the error box see it.
enum class CameraErrorKind : int
{
    NoCameraSelected = 0,
    WindowsPrivacyBlocked = 1,
    AccessBlockedOrDenied = 2,
    DeviceBusy = 3,
    DeviceDisconnected = 4,
    StartTimeout = 5,
    NoFramesReceived = 6,
    StreamStalled = 7,
    Unknown = 8,
};

// One camera failure. `kind` stays an int so that a value from outside the enumeration can be
// carried (and logged as "unknown") instead of being mistaken for a known kind.
struct CameraErrorInfo
{
    int kind = int(CameraErrorKind::Unknown);
    QString message;         // Russian sentence for the user
    QString technicalDetail; // sanitised system text, or a fixed English detail
    QString cameraName;      // device description; may be empty
};
Q_DECLARE_METATYPE(CameraErrorInfo)

// Classifies an error that Qt Multimedia reported. The consent and the device's presence are
// checked before the text, so a denied privacy switch or an unplugged camera is never blamed on
// another program. Pure; the caller reads the consent and presence.
CameraErrorInfo classifyCameraError(int qtErrorCode, const QString &errorString, bool cameraPresent,
                                    CameraConsent consent, const QString &cameraName);

// "no_camera_selected", ..., "stream_stalled"; "unknown" for 8 and any other value.
QString cameraErrorKindName(int kind);

// The error box for a failure: title "Камера", the message, numbered steps for its kind and the
// camera name and technical detail as details.
UserFacingError cameraErrorGuidance(const CameraErrorInfo &info);
