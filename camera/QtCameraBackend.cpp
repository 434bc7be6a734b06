#include "camera/QtCameraBackend.h"

#include "camera/GstVideoSources.h"
#include "camera/MjpegStreamGuard.h"

#include <QCamera>
#include <QMediaCaptureSession>

#include <algorithm>
#include <utility>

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
    if (session) {
        // A mode held back while the camera sat stopped in a session goes in before it joins the
        // new pipeline: switched right after the start, while that pipeline is still starting,
        // it leaves it without frames.
        if (pendingFormat && !camera->captureSession())
            camera->setCameraFormat(*std::exchange(pendingFormat, std::nullopt));
        session->setCamera(camera);
    } else if (QMediaCaptureSession *attached = camera->captureSession())
        attached->setCamera(nullptr);
}

void QtCameraBackend::setActive(bool active)
{
    camera->setActive(active);
    if (!active || !camera->isActive())
        return;
    hasRun = true;
    if (pendingFormat)
        camera->setCameraFormat(*std::exchange(pendingFormat, std::nullopt));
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
    return cameraFormatInfo(pendingFormat ? *pendingFormat : camera->cameraFormat());
}

void QtCameraBackend::setCameraFormat(int formatIndex)
{
    const QList<QCameraFormat> formats = qtDevice.videoFormats();
    if (formatIndex < 0 || formatIndex >= formats.size())
        return;
    if (hasRun && !camera->isActive() && camera->captureSession())
        pendingFormat = formats[formatIndex];
    else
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
    installMjpegStreamGuard();
    connect(&mediaDevices, &QMediaDevices::videoInputsChanged, this,
            &CameraDeviceList::videoInputsChanged);
}

CameraDeviceInfo QtCameraDeviceList::deviceInfo(const QCameraDevice &device)
{
    return {QString::fromUtf8(device.id()), device.description(),
            cameraFormatInfos(device.videoFormats())};
}

namespace {

bool sameCamera(const QCameraDevice &a, const QCameraDevice &b)
{
    return a.description() == b.description() && a.videoFormats() == b.videoFormats();
}

} // namespace

// Qt's GStreamer backend lists a camera present at its start twice (from the device monitor's
// first list, then again from the monitor's "added" message, which comes later) and drops only
// one entry on unplug. The first entry is kept, so a selected camera keeps its id. Two identical
// cameras at once show as one. An entry seen while GStreamer's providers did not hold its camera
// is the stale one an unplugged camera leaves behind: Qt's ids are never reused, so it stays out,
// also beside the new entry of the camera plugged in again.
QList<QCameraDevice> QtCameraDeviceList::distinctVideoInputs() const
{
    const std::optional<QStringList> present = gstVideoSourceNames();
    QList<QCameraDevice> inputs;
    for (const QCameraDevice &device : QMediaDevices::videoInputs()) {
        if (present && !present->contains(device.description()))
            staleIds.insert(device.id());
        if (staleIds.contains(device.id()))
            continue;
        if (std::none_of(inputs.begin(), inputs.end(),
                         [&](const QCameraDevice &kept) { return sameCamera(kept, device); }))
            inputs.append(device);
    }
    return inputs;
}

QList<CameraDeviceInfo> QtCameraDeviceList::videoInputs() const
{
    QList<CameraDeviceInfo> inputs;
    for (const QCameraDevice &device : distinctVideoInputs())
        inputs.append(deviceInfo(device));
    return inputs;
}

CameraBackend *QtCameraDeviceList::createCamera(const CameraDeviceInfo &device, QObject *parent)
{
    for (const QCameraDevice &candidate : distinctVideoInputs()) {
        if (QString::fromUtf8(candidate.id()) == device.id)
            return new QtCameraBackend(candidate, parent);
    }
    return nullptr;
}
