/*
 * Works out the server address afresh on each call and serves the capture switch from memory,
 * having read it from QSettings once at construction.
 */
#include "telemetry/ServerSettings.h"

#include <QSettings>

namespace telemetry {

namespace {
const QString captureKey = QStringLiteral("dataset/captureEnabled");
}

QString builtInServerBaseUrl()
{
    return QStringLiteral(QUORVANTA_SERVER_BASE_URL);
}

QString normalizeBaseUrl(const QString &url)
{
    QString result = url.trimmed();
    // Loops because several slashes may trail: "host/api//" becomes "host/api".
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

ServerSettings::ServerSettings(const QString &configuredBaseUrl, QObject *parent)
    : QObject(parent), configuredBaseUrl(configuredBaseUrl)
{
    captureEnabled = QSettings().value(captureKey, false).toBool();
}

QString ServerSettings::serverBaseUrl() const
{
    return normalizeBaseUrl(configuredBaseUrl.isEmpty() ? builtInServerBaseUrl()
                                                        : configuredBaseUrl);
}

void ServerSettings::setDatasetCaptureEnabled(bool enabled)
{
    QSettings().setValue(captureKey, enabled);
    if (enabled == captureEnabled)
        return;
    // The member changes before the signal, so a slot that calls datasetCaptureEnabled() already
    // gets the new value.
    captureEnabled = enabled;
    emit datasetCaptureEnabledChanged(enabled);
}

} // namespace telemetry
