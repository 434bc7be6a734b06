#include "platform/CameraPrivacySettings.h"

namespace platform {

std::optional<QUrl> cameraPrivacySettingsUrl()
{
#ifdef Q_OS_WIN
    return QUrl(QStringLiteral("ms-settings:privacy-webcam"));
#else
    // The Windows scheme means nothing here; handed to a desktop URL opener it would start
    // whatever program claims it.
    return std::nullopt;
#endif
}

} // namespace platform
