/*
 * Forwards each consent query to the platform layer and keeps no result here, so a later call asks
 * again.
 */
#include "logging/CameraPrivacy.h"

namespace logging {

CameraConsent cameraPrivacyConsent()
{
    return platform::readCameraConsent();
}

QString consentName(CameraConsent consent)
{
    switch (consent) {
    case CameraConsent::Allow:
        return QStringLiteral("allow");
    case CameraConsent::Deny:
        return QStringLiteral("deny");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace logging
