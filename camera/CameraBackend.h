#pragma once

#include "camera/CameraFormatChoice.h"

#include <QCamera>
#include <QList>
#include <QObject>
#include <QString>

class QMediaCaptureSession;

// A video input as the camera manager sees it.
struct CameraDeviceInfo
{
    QString id; // the Qt camera device id read as UTF-8 ("/dev/video0" on Linux)
    QString description;
    QList<CameraFormatInfo> formats; // in the device's order
};

// One opened camera. `CameraManager` talks to the camera only through this, so tests and
// benchmarks can put a fake in place of QCamera (which cannot be created for a device that does
// not exist). Frames do not pass through this interface: a camera delivers them to the video sink
// of the capture session it is attached to, as QCamera does.
//
// Like QCamera, an implementation may emit its signals synchronously from inside setActive(), and
// must not be deleted while it is emitting: owners delete it deferred from inside its signals.
class CameraBackend : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual CameraDeviceInfo device() const = 0;

    // Attaches to a capture session (whose video sink receives the frames); null detaches.
    virtual void setCaptureSession(QMediaCaptureSession *session) = 0;

    virtual void setActive(bool active) = 0;
    virtual bool isActive() const = 0;
    virtual QString errorString() const = 0;

    // The mode in use; a null record when the camera has none set.
    virtual CameraFormatInfo cameraFormat() const = 0;
    // Index into device().formats; out of range is ignored.
    virtual void setCameraFormat(int formatIndex) = 0;

    virtual QCamera::ExposureMode exposureMode() const = 0;
    virtual void setExposureMode(QCamera::ExposureMode mode) = 0;
    virtual float exposureCompensation() const = 0;
    virtual void setExposureCompensation(float value) = 0;
    virtual int colorTemperature() const = 0;
    virtual void setColorTemperature(int kelvin) = 0;

signals:
    void activeChanged(bool active);
    void errorOccurred(QCamera::Error error, const QString &errorString);
};

// The system's list of video inputs and the factory of their cameras.
class CameraDeviceList : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QList<CameraDeviceInfo> videoInputs() const = 0;
    // A camera for one entry of videoInputs(), with `parent` as Qt parent; null when the device
    // is not (or no longer) there.
    virtual CameraBackend *createCamera(const CameraDeviceInfo &device, QObject *parent) = 0;

signals:
    void videoInputsChanged();
};
