#pragma once

#include "platform/CameraConsent.h"

#include <QString>

// Whether the operating system's privacy settings let desktop applications use the camera, so a
// camera failure can be blamed on the right cause.
namespace logging {

using CameraConsent = platform::CameraConsent;

// Blocks only for the registry reads (Windows); Unknown elsewhere. Any thread.
CameraConsent cameraPrivacyConsent();

// "allow", "deny", or "unknown" for anything else.
QString consentName(CameraConsent consent);

} // namespace logging

using logging::CameraConsent;
using logging::cameraPrivacyConsent;
using logging::consentName;
