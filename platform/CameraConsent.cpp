/*
 * Reduces the webcam consent values of the registry to one verdict. The list of keys, the
 * precedence rule and the reading are separate, and resolveCameraConsent gets its reader as a
 * function, so the rule also runs against values that come from elsewhere.
 */
#include "platform/CameraConsent.h"

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace platform {

const QStringList &cameraConsentKeys()
{
    static const QStringList keys = {
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                       "CapabilityAccessManager\\ConsentStore\\webcam"),
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                       "CapabilityAccessManager\\ConsentStore\\webcam\\NonPackaged"),
        QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                       "CapabilityAccessManager\\ConsentStore\\webcam"),
        QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                       "CapabilityAccessManager\\ConsentStore\\webcam\\NonPackaged"),
    };
    return keys;
}

CameraConsent resolveCameraConsent(const std::function<QString(const QString &key)> &readValue)
{
    // An Allow is only remembered, because a later key can still overrule it: machine-wide "Allow"
    // followed by per-user "Deny" returns Deny, while "Allow" and three empty values return Allow.
    bool allowSeen = false;
    for (const QString &key : cameraConsentKeys()) {
        const QString value = readValue(key).trimmed();
        if (value.compare(QLatin1StringView("Deny"), Qt::CaseInsensitive) == 0)
            return CameraConsent::Deny;
        if (value.compare(QLatin1StringView("Allow"), Qt::CaseInsensitive) == 0)
            allowSeen = true;
    }
    return allowSeen ? CameraConsent::Allow : CameraConsent::Unknown;
}

CameraConsent readCameraConsent()
{
#ifdef Q_OS_WIN
    return resolveCameraConsent([](const QString &key) {
        const QSettings settings(key, QSettings::NativeFormat);
        // A key without this entry gives an invalid QVariant, whose text is empty and so counts as
        // neither answer.
        return settings.value(QStringLiteral("Value")).toString();
    });
#else
    // No consent store here. The key texts must never reach QSettings: outside the registry
    // they would name (and create) configuration files.
    return CameraConsent::Unknown;
#endif
}

} // namespace platform
