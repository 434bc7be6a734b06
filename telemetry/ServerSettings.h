#pragma once

#include <QObject>
#include <QString>

// Where finished dataset clips go and whether the operator lets the program record them.
namespace telemetry {

// The base URL compiled into this build (a CMake cache setting); empty when none was given.
QString builtInServerBaseUrl();

// Blanks at both ends and every trailing '/' removed; nothing else changes.
QString normalizeBaseUrl(const QString &url);

// GUI thread only. The capture switch lives in the settings key "dataset/captureEnabled".
class ServerSettings : public QObject
{
    Q_OBJECT

public:
    // An empty configuredBaseUrl means the built-in one.
    explicit ServerSettings(const QString &configuredBaseUrl = QString(),
                            QObject *parent = nullptr);

    QString serverBaseUrl() const;
    bool datasetCaptureEnabled() const { return captureEnabled; }
    // Writes the key every time; signals only a change.
    void setDatasetCaptureEnabled(bool enabled);

signals:
    void datasetCaptureEnabledChanged(bool enabled);

private:
    QString configuredBaseUrl;
    bool captureEnabled = false;
};

} // namespace telemetry
