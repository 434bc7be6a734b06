#pragma once

#include "camera/CameraBackend.h"

#include <QImage>
#include <QMediaCaptureSession>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVideoFrame>

#include <functional>

class CameraManager;
class FakeCameraDeviceList;

// How a fake camera answers setActive().
enum class FakeResponse
{
    Immediate, // reports the new state from inside setActive(), as QCamera on GStreamer does
    Queued,    // reports it from the event loop
    Never,     // never reports (a hung driver)
};

// A video input of the fake system and how its cameras behave.
struct FakeCameraDevice
{
    CameraDeviceInfo info;
    FakeResponse startResponse = FakeResponse::Immediate;
    FakeResponse stopResponse = FakeResponse::Immediate;
    // When set, starting fails instead: the camera reports this error, then stays inactive.
    QCamera::Error startError = QCamera::NoError;
    QString startErrorString;
};

// A camera of the fake system. Frames pushed into it go to the video sink of the capture session
// it is attached to, exactly as QCamera's do: a new QVideoFrame per push (the sink ignores the
// same frame twice). It keeps working after CameraManager dropped it, so a test can push stale
// frames.
class FakeCamera final : public CameraBackend
{
    Q_OBJECT

public:
    FakeCamera(const FakeCameraDevice &device, FakeCameraDeviceList *owner, QObject *parent);
    ~FakeCamera() override;

    CameraDeviceInfo device() const override { return spec.info; }
    void setCaptureSession(QMediaCaptureSession *session) override;
    void setActive(bool active) override;
    bool isActive() const override { return active; }
    QString errorString() const override { return lastErrorString; }
    CameraFormatInfo cameraFormat() const override;
    void setCameraFormat(int formatIndex) override;
    QCamera::ExposureMode exposureMode() const override { return exposure; }
    void setExposureMode(QCamera::ExposureMode mode) override { exposure = mode; }
    float exposureCompensation() const override { return compensation; }
    void setExposureCompensation(float value) override { compensation = value; }
    int colorTemperature() const override { return kelvin; }
    void setColorTemperature(int value) override { kelvin = value; }

    // What the test does to the "hardware".
    bool pushFrame(const QVideoFrame &frame); // false when not attached to a sink
    bool pushImage(const QImage &image,
                   QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_BGRX8888);
    void reportActive(bool nowActive); // the device reports a state by itself (even unchanged)
    void reportError(QCamera::Error error, const QString &text);
    // Pushes generator(n) every intervalMs while active (n counts from 0); for benches and demos.
    void streamFrames(std::function<QVideoFrame(int index)> generator, int intervalMs);
    void stopStreaming();

    int formatIndex() const { return currentFormat; }
    int activationRequests() const { return activations; }
    int deactivationRequests() const { return deactivations; }
    bool isAttached() const { return !session.isNull(); }

private:
    void emitGuarded(const std::function<void()> &emitSignal);
    void answer(bool requested, FakeResponse response);

    FakeCameraDevice spec;
    QPointer<FakeCameraDeviceList> owner;
    QPointer<QMediaCaptureSession> session;
    bool active = false;
    bool emitting = false;
    QString lastErrorString;
    int currentFormat = -1;
    QCamera::ExposureMode exposure = QCamera::ExposureAuto;
    float compensation = 0.0f;
    int kelvin = 0;
    int activations = 0;
    int deactivations = 0;
    QTimer streamTimer;
    std::function<QVideoFrame(int)> generator;
    int streamed = 0;
};

// The fake camera system: a device list the test edits (plug, unplug) and the factory of
// FakeCameras. Give it to CameraManager's seam constructor:
//
//     auto cameras = std::make_shared<FakeCameraDeviceList>();
//     cameras->addDevice(FakeCameraDeviceList::microscope());
//     CameraManager manager(cameras);
//     manager.selectCamera(cameras->videoInputs().first().id);
//     manager.startCapture();
//     cameras->camera()->pushImage(image);
//
// It also records misuse a real QCamera would not survive (deleted while emitting its own
// signal); check violations() at the end of a test.
class FakeCameraDeviceList final : public CameraDeviceList
{
    Q_OBJECT

public:
    explicit FakeCameraDeviceList(QObject *parent = nullptr);

    // A typical USB microscope: 1920x1080 and 1280x720 motion-JPEG at 30 fps, YUYV at 5 and 10.
    static FakeCameraDevice
    microscope(const QString &id = QStringLiteral("/dev/video0"),
               const QString &description = QStringLiteral("USB Microscope"));

    void addDevice(const FakeCameraDevice &device);          // plugs it in (videoInputsChanged)
    bool removeDevice(const QString &id);                    // unplugs it (videoInputsChanged)
    void setDeviceBehaviour(const FakeCameraDevice &device); // for cameras created later

    QList<CameraDeviceInfo> videoInputs() const override;
    CameraBackend *createCamera(const CameraDeviceInfo &device, QObject *parent) override;

    // The newest camera created (for the id, or of any device); null once deleted.
    FakeCamera *camera(const QString &id = QString()) const;
    int camerasCreated() const { return created; }
    int camerasAlive() const;
    QStringList violations() const { return misuse; }

private:
    friend class FakeCamera;

    QList<FakeCameraDevice> devices;
    QList<QPointer<FakeCamera>> cameras;
    int created = 0;
    QStringList misuse;
};
