#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The camera privacy consent that Windows keeps for desktop applications. Only Windows has such
// a store; elsewhere the consent is always Unknown.
namespace platform {

enum class CameraConsent : int
{
    Allow = 0,   // some consent key says "Allow" and none says "Deny"
    Deny = 1,    // one of the consent keys says "Deny"
    Unknown = 2, // neither found
};

// The four registry keys, machine-wide before per-user, each before its NonPackaged subkey.
const QStringList &cameraConsentKeys();

// The precedence over the keys in their order: the first "Deny" wins at once (later keys are not
// read), else "Allow" if any key said so, else Unknown. Values are trimmed and compared ignoring
// case; a missing value reads as empty.
CameraConsent resolveCameraConsent(const std::function<QString(const QString &key)> &readValue);

// Reads the store of this system; Unknown where there is none.
CameraConsent readCameraConsent();

} // namespace platform
