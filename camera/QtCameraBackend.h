#pragma once

#include "camera/CameraBackend.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QSet>

#include <optional>

class QCamera;

// The production camera: QCamera over the Qt Multimedia backend (GStreamer / V4L2 here).
class QtCameraBackend final : public CameraBackend
{
    Q_OBJECT

public:
    QtCameraBackend(const QCameraDevice &device, QObject *parent);

    CameraDeviceInfo device() const override;
    void setCaptureSession(QMediaCaptureSession *session) override;
    void setActive(bool active) override;
    bool isActive() const override;
    QString errorString() const override;
    CameraFormatInfo cameraFormat() const override;
    void setCameraFormat(int formatIndex) override;
    QCamera::ExposureMode exposureMode() const override;
    void setExposureMode(QCamera::ExposureMode mode) override;
    float exposureCompensation() const override;
    void setExposureCompensation(float value) override;
    int colorTemperature() const override;
    void setColorTemperature(int kelvin) override;

private:
    QCameraDevice qtDevice;
    QCamera *camera; // child
    // Qt's GStreamer camera ignores a mode set while it sits stopped in a capture session after
    // having run. CameraManager never leaves it there (a camera joins a session only to start
    // and leaves it at every stop or failure), so a mode set while stopped goes in at once; the
    // pending mode only covers a caller that would keep a stopped camera in its session.
    std::optional<QCameraFormat> pendingFormat;
    bool hasRun = false;
};

// The system's video inputs through QMediaDevices.
class QtCameraDeviceList final : public CameraDeviceList
{
    Q_OBJECT

public:
    explicit QtCameraDeviceList(QObject *parent = nullptr);

    QList<CameraDeviceInfo> videoInputs() const override;
    CameraBackend *createCamera(const CameraDeviceInfo &device, QObject *parent) override;

    static CameraDeviceInfo deviceInfo(const QCameraDevice &device);

private:
    QList<QCameraDevice> distinctVideoInputs() const;

    QMediaDevices mediaDevices;
    mutable QSet<QByteArray> staleIds; // Qt entries of cameras unplugged since
};
