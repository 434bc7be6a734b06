#include "camera/QtCameraBackend.h"

#include <QCamera>
#include <QMediaCaptureSession>

QtCameraBackend::QtCameraBackend(const QCameraDevice &device, QObject *parent)
    : CameraBackend(parent), qtDevice(device), camera(new QCamera(device, this))
{
    connect(camera, &QCamera::activeChanged, this, &CameraBackend::activeChanged);
    connect(camera, &QCamera::errorOccurred, this, &CameraBackend::errorOccurred);
}

CameraDeviceInfo QtCameraBackend::device() const
{
    return QtCameraDeviceList::deviceInfo(qtDevice);
}

void QtCameraBackend::setCaptureSession(QMediaCaptureSession *session)
{
    if (session)
        session->setCamera(camera);
    else if (QMediaCaptureSession *attached = camera->captureSession())
        attached->setCamera(nullptr);
}

void QtCameraBackend::setActive(bool active)
{
    camera->setActive(active);
}

bool QtCameraBackend::isActive() const
{
    return camera->isActive();
}

QString QtCameraBackend::errorString() const
{
    return camera->errorString();
}

CameraFormatInfo QtCameraBackend::cameraFormat() const
{
    return cameraFormatInfo(camera->cameraFormat());
}

void QtCameraBackend::setCameraFormat(int formatIndex)
{
    const QList<QCameraFormat> formats = qtDevice.videoFormats();
    if (formatIndex >= 0 && formatIndex < formats.size())
        camera->setCameraFormat(formats[formatIndex]);
}

QCamera::ExposureMode QtCameraBackend::exposureMode() const
{
    return camera->exposureMode();
}

void QtCameraBackend::setExposureMode(QCamera::ExposureMode mode)
{
    camera->setExposureMode(mode);
}

float QtCameraBackend::exposureCompensation() const
{
    return camera->exposureCompensation();
}

void QtCameraBackend::setExposureCompensation(float value)
{
    camera->setExposureCompensation(value);
}

int QtCameraBackend::colorTemperature() const
{
    return camera->colorTemperature();
}

void QtCameraBackend::setColorTemperature(int kelvin)
{
    camera->setColorTemperature(kelvin);
}

QtCameraDeviceList::QtCameraDeviceList(QObject *parent) : CameraDeviceList(parent)
{
    connect(&mediaDevices, &QMediaDevices::videoInputsChanged, this,
            &CameraDeviceList::videoInputsChanged);
}

CameraDeviceInfo QtCameraDeviceList::deviceInfo(const QCameraDevice &device)
{
    return {QString::fromUtf8(device.id()), device.description(),
            cameraFormatInfos(device.videoFormats())};
}

QList<CameraDeviceInfo> QtCameraDeviceList::videoInputs() const
{
    QList<CameraDeviceInfo> inputs;
    for (const QCameraDevice &device : QMediaDevices::videoInputs())
        inputs.append(deviceInfo(device));
    return inputs;
}

CameraBackend *QtCameraDeviceList::createCamera(const CameraDeviceInfo &device, QObject *parent)
{
    for (const QCameraDevice &candidate : QMediaDevices::videoInputs()) {
        if (QString::fromUtf8(candidate.id()) == device.id)
            return new QtCameraBackend(candidate, parent);
    }
    return nullptr;
}
