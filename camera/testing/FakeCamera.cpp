/*
 * A scripted camera system run from the Qt event loop. The device list holds descriptions and
 * builds a camera from a copy of the matching one, keeping only weak pointers to the cameras it
 * made. A state request is counted, then answered at once, through a zero timer or not at all, as
 * the description says. Frames pass from the stream timer or a direct push through pushFrame() to
 * the sink of the attached session, while the state and error signals pass through emitGuarded(),
 * whose flag the destructor reads to record misuse in the list.
 */
#include "camera/testing/FakeCamera.h"

#include "camera/testing/VideoFrameFactory.h"

#include <QVideoSink>

FakeCamera::FakeCamera(const FakeCameraDevice &device, FakeCameraDeviceList *owner, QObject *parent)
    : CameraBackend(parent), spec(device), owner(owner), streamTimer(this)
{
    // The timer ticks even while the camera is inactive, but the index advances only when a frame
    // is generated. A frame generated without a sink is lost and still uses up its number.
    connect(&streamTimer, &QTimer::timeout, this, [this] {
        if (active && generator)
            pushFrame(generator(streamed++));
    });
}

FakeCamera::~FakeCamera()
{
    // The owner is a weak pointer, so a camera that outlives its list records nothing.
    if (emitting && owner) {
        owner->misuse.append(
            QStringLiteral("camera %1 deleted while emitting its own signal").arg(spec.info.id));
    }
}

void FakeCamera::setCaptureSession(QMediaCaptureSession *newSession)
{
    session = newSession;
}

CameraFormatInfo FakeCamera::cameraFormat() const
{
    // The index is -1 until a valid format has been set, which gives a default-constructed format
    // here.
    if (currentFormat < 0 || currentFormat >= spec.info.formats.size())
        return {};
    return spec.info.formats[currentFormat];
}

void FakeCamera::setCameraFormat(int formatIndex)
{
    if (formatIndex >= 0 && formatIndex < spec.info.formats.size())
        currentFormat = formatIndex;
}

void FakeCamera::emitGuarded(const std::function<void()> &emitSignal)
{
    // A slot may delete this camera, so the flag is touched afterwards only if the weak pointer
    // still holds. With nested emissions only the outermost clears it; otherwise an inner one
    // would end the guard while the outer signal is still running.
    const QPointer<FakeCamera> self(this);
    const bool outer = !emitting;
    emitting = true;
    emitSignal();
    if (self && outer)
        emitting = false;
}

void FakeCamera::answer(bool requested, FakeResponse response)
{
    // The comparison runs when the answer is delivered, not when it is requested: two queued
    // starts in a row give one activeChanged(true).
    const auto apply = [this, requested] {
        if (active == requested)
            return;
        active = requested;
        emitGuarded([this] { emit activeChanged(active); });
    };
    switch (response) {
    case FakeResponse::Immediate:
        apply();
        break;
    case FakeResponse::Queued:
        // With this camera as context object, a pending answer is dropped if the camera is deleted
        // first.
        QTimer::singleShot(0, this, apply);
        break;
    case FakeResponse::Never:
        break;
    }
}

void FakeCamera::setActive(bool requested)
{
    if (requested)
        ++activations;
    else
        ++deactivations;
    // A failing start leaves the active state as it was and emits no activeChanged(). With the
    // response Never, even the error stays unreported.
    if (requested && spec.startError != QCamera::NoError) {
        const auto fail = [this] { reportError(spec.startError, spec.startErrorString); };
        if (spec.startResponse == FakeResponse::Immediate)
            fail();
        else if (spec.startResponse == FakeResponse::Queued)
            QTimer::singleShot(0, this, fail);
        return;
    }
    // Streaming ends with the stop request itself, even if the stop is never answered. A later
    // start does not resume it; streamFrames() has to be called again.
    if (!requested)
        streamTimer.stop();
    answer(requested, requested ? spec.startResponse : spec.stopResponse);
}

bool FakeCamera::pushFrame(const QVideoFrame &frame)
{
    if (!session || !session->videoSink())
        return false;
    session->videoSink()->setVideoFrame(frame);
    return true;
}

bool FakeCamera::pushImage(const QImage &image, QVideoFrameFormat::PixelFormat format)
{
    return pushFrame(makeVideoFrame(image, format));
}

void FakeCamera::reportActive(bool nowActive)
{
    // Unlike answer(), this does not compare with the old state, so a repeated state is signalled
    // again.
    active = nowActive;
    emitGuarded([this] { emit activeChanged(active); });
}

void FakeCamera::reportError(QCamera::Error error, const QString &text)
{
    // Stored before the signal so that a slot calling errorString() already reads the new text.
    lastErrorString = text;
    emitGuarded([this, error, text] { emit errorOccurred(error, text); });
}

void FakeCamera::streamFrames(std::function<QVideoFrame(int index)> frames, int intervalMs)
{
    generator = std::move(frames);
    streamed = 0;
    streamTimer.start(intervalMs);
}

void FakeCamera::stopStreaming()
{
    streamTimer.stop();
}

FakeCameraDeviceList::FakeCameraDeviceList(QObject *parent) : CameraDeviceList(parent) {}

FakeCameraDevice FakeCameraDeviceList::microscope(const QString &id, const QString &description)
{
    FakeCameraDevice device;
    device.info.id = id;
    device.info.description = description;
    // The position in this list is the index setCameraFormat() takes: 1 selects 1920x1080 JPEG at
    // 5 to 30 fps.
    device.info.formats = {
        {QSize(1920, 1080), QVideoFrameFormat::Format_YUYV, 5.0f, 5.0f},
        {QSize(1920, 1080), QVideoFrameFormat::Format_Jpeg, 5.0f, 30.0f},
        {QSize(1280, 720), QVideoFrameFormat::Format_YUYV, 10.0f, 10.0f},
        {QSize(1280, 720), QVideoFrameFormat::Format_Jpeg, 5.0f, 30.0f},
        {QSize(640, 480), QVideoFrameFormat::Format_YUYV, 30.0f, 30.0f},
    };
    return device;
}

void FakeCameraDeviceList::addDevice(const FakeCameraDevice &device)
{
    devices.append(device);
    emit videoInputsChanged();
}

bool FakeCameraDeviceList::removeDevice(const QString &id)
{
    // Cameras already created for the id are left alone; they neither stop nor report an error by
    // themselves.
    const qsizetype removed =
        devices.removeIf([&](const FakeCameraDevice &d) { return d.info.id == id; });
    if (removed > 0)
        emit videoInputsChanged();
    return removed > 0;
}

void FakeCameraDeviceList::setDeviceBehaviour(const FakeCameraDevice &device)
{
    for (FakeCameraDevice &existing : devices) {
        if (existing.info.id == device.info.id)
            existing = device;
    }
}

QList<CameraDeviceInfo> FakeCameraDeviceList::videoInputs() const
{
    QList<CameraDeviceInfo> inputs;
    for (const FakeCameraDevice &device : devices)
        inputs.append(device.info);
    return inputs;
}

CameraBackend *FakeCameraDeviceList::createCamera(const CameraDeviceInfo &device, QObject *parent)
{
    for (const FakeCameraDevice &candidate : devices) {
        if (candidate.info.id != device.id)
            continue;
        auto *fake = new FakeCamera(candidate, this, parent);
        cameras.append(fake);
        ++created;
        return fake;
    }
    return nullptr;
}

FakeCamera *FakeCameraDeviceList::camera(const QString &id) const
{
    // Searched from the back because cameras are appended as they are created; entries whose
    // camera was deleted are null and skipped.
    for (auto it = cameras.crbegin(); it != cameras.crend(); ++it) {
        if (*it && (id.isEmpty() || (*it)->device().id == id))
            return it->data();
    }
    return nullptr;
}

int FakeCameraDeviceList::camerasAlive() const
{
    int alive = 0;
    for (const QPointer<FakeCamera> &camera : cameras)
        alive += camera ? 1 : 0;
    return alive;
}
