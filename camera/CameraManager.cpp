/*
 * Runs one selected camera through a state machine (Idle, Starting, Active, Stopping, Failing) and
 * delivers its pictures as QImage. selectCamera creates the backend, startCapture attaches it to a
 * session, and the activeChanged signal moves the state on; four timers cover a camera that stays
 * silent. Frames go from the sink to a worker that decodes them and back to this object by a
 * queued call, tagged with captureEpoch so that leftovers of an earlier capture are discarded.
 * Receivers may delete the manager inside a signal, which is why several methods keep a QPointer
 * to it.
 */
#include "camera/CameraManager.h"

#include "camera/CameraNodeProbe.h"
#include "camera/FrameConversion.h"
#include "camera/QtCameraBackend.h"
#include "platform/PlatformAdvice.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMediaCaptureSession>
#include <QMutexLocker>
#include <QPointer>
#include <QSignalBlocker>
#include <QVideoSink>

#include <utility>

// Counts the nesting of camera signals being handled, so a camera is never deleted while it is
// still emitting; survives the manager being deleted by a receiver meanwhile.
class CameraCallbackScope
{
public:
    explicit CameraCallbackScope(CameraManager *manager) : manager(manager)
    {
        ++manager->cameraCallbackDepth;
    }
    ~CameraCallbackScope()
    {
        // Null once the manager is gone; touching its counter then would write to freed memory.
        if (manager)
            --manager->cameraCallbackDepth;
    }
    CameraCallbackScope(const CameraCallbackScope &) = delete;
    CameraCallbackScope &operator=(const CameraCallbackScope &) = delete;

private:
    QPointer<CameraManager> manager;
};

namespace {

CameraManager::Clock monotonicClock()
{
    // Held by a shared_ptr because the returned function object may be copied; every copy then
    // reads the same start point, in milliseconds.
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}

void setUpTimer(QTimer &timer, const char *name, int intervalMs)
{
    timer.setObjectName(QString::fromLatin1(name));
    timer.setSingleShot(true);
    timer.setInterval(intervalMs);
}

} // namespace

CameraManager::CameraManager(QObject *parent)
    : CameraManager(std::make_shared<QtCameraDeviceList>(), CameraTimeouts(), parent)
{
    // Set after the delegation: without a nodeIo, node lookup and probing are skipped.
    nodeIo = platform::systemV4l2Io();
}

CameraManager::CameraManager(std::shared_ptr<CameraDeviceList> deviceList,
                             const CameraTimeouts &timeouts, QObject *parent)
    : QObject(parent), devices(std::move(deviceList)), timeouts(timeouts), startTimer(this),
      stopTimer(this), firstFrameTimer(this), stallTimer(this), clock(monotonicClock()),
      frameDecoder([this](SingleSlotFrameDecoder::PendingFrame &&frame) {
          decodePendingFrame(std::move(frame));
      })
{
    qRegisterMetaType<CameraErrorInfo>("CameraErrorInfo");
    setUpTimer(startTimer, "startTimer", timeouts.startMs);
    setUpTimer(stopTimer, "stopTimer", timeouts.stopMs);
    setUpTimer(firstFrameTimer, "firstFrameTimer", timeouts.firstFrameMs);
    setUpTimer(stallTimer, "stallTimer", timeouts.stallMs);
    connect(&startTimer, &QTimer::timeout, this, &CameraManager::onStartTimeout);
    connect(&stopTimer, &QTimer::timeout, this, &CameraManager::onStopTimeout);
    connect(&firstFrameTimer, &QTimer::timeout, this, &CameraManager::onFirstFrameTimeout);
    connect(&stallTimer, &QTimer::timeout, this, &CameraManager::onFrameStallTimeout);

    if (devices) {
        connect(devices.get(), &CameraDeviceList::videoInputsChanged, this,
                &CameraManager::camerasChanged);
    }
}

CameraManager::~CameraManager()
{
    // Cut off first, so that a device change during teardown cannot reach a half-destroyed object.
    if (devices)
        disconnect(devices.get(), nullptr, this, nullptr);
    stopTimers();
    if (sink)
        disconnect(sink, nullptr, this, nullptr);
    dropFrames();
    frameDecoder.stop(); // before the camera goes: no conversion may run on a dying manager
    currentState = CameraState::Idle;
    // Disconnected before the deactivation, so the camera's last state change is not handled by a
    // manager being destroyed.
    if (camera) {
        disconnect(camera, nullptr, this, nullptr);
        camera->setActive(false);
    }
    if (session)
        session->setCamera(nullptr);
    if (camera) {
        camera->setCaptureSession(nullptr);
        // Deleted from inside one of its own signals: let it finish emitting first.
        if (cameraCallbackDepth > 0)
            disposeCamera(std::exchange(camera, nullptr), true);
    }
}

QList<QPair<QString, QString>> CameraManager::availableCameras() const
{
    QList<QPair<QString, QString>> cameras;
    if (!devices)
        return cameras;
    for (const CameraDeviceInfo &device : devices->videoInputs())
        cameras.append({device.id, device.description});
    return cameras;
}

bool CameraManager::isStartingOrActive() const
{
    return currentState == CameraState::Starting || currentState == CameraState::Active;
}

bool CameraManager::isSelectedCameraPresent() const
{
    // Asks the list anew on each call. With no selection the answer is false, which the
    // classification reads as an unplugged camera.
    if (selectedId.isEmpty() || !devices)
        return false;
    for (const CameraDeviceInfo &device : devices->videoInputs()) {
        if (device.id == selectedId)
            return true;
    }
    return false;
}

// Leaves the new camera selected but not started. A running capture is stopped first; an empty or
// unknown id just clears the selection.
void CameraManager::selectCamera(const QString &cameraId)
{
    const QPointer<CameraManager> self(this);
    if (currentState == CameraState::Starting || currentState == CameraState::Active ||
        currentState == CameraState::Stopping) {
        quiesce();
        if (camera) {
            if (!deactivateForStop())
                return;
        } else {
            resetToIdle();
            if (!self)
                return;
        }
    }

    // Also reached while still Stopping: the old camera goes without waiting for its inactive
    // signal, and resetToIdle then emits the captureStopped that is still owed.
    dropFrames();
    releaseCamera(false);
    resetToIdle();
    if (!self || cameraId.isEmpty() || !devices)
        return;

    for (const CameraDeviceInfo &device : devices->videoInputs()) {
        if (device.id != cameraId)
            continue;
        camera = devices->createCamera(device, this);
        if (!camera)
            return;
        // Recorded only after the backend exists, so a failed creation leaves nothing selected.
        selectedId = cameraId;
        selectedNode = nodeIo ? findCameraNode(*nodeIo, device.id, device.description) : QString();
        connect(camera, &CameraBackend::activeChanged, this, &CameraManager::onCameraActiveChanged);
        connect(camera, &CameraBackend::errorOccurred, this, &CameraManager::onCameraErrorOccurred);
        // The index counts in device.formats. It is -1 only when that list is empty, and then the
        // camera's format is left untouched.
        const int formatIndex = preferredStartupFormatIndex(device.formats);
        if (formatIndex >= 0) {
            camera->setCameraFormat(formatIndex);
            const CameraFormatInfo &format = device.formats[formatIndex];
            qDebug().noquote() << "CameraManager: selected optimal format:"
                               << QStringLiteral("%1x%2")
                                      .arg(format.resolution.width())
                                      .arg(format.resolution.height())
                               << QVideoFrameFormat::pixelFormatToString(format.pixelFormat) << "@"
                               << format.maxFrameRate << "FPS";
        }
        return;
    }
}

// True means that the start is under way or was already done, not that frames arrive; later
// trouble comes through the error signals.
bool CameraManager::startCapture()
{
    if (currentState == CameraState::Stopping) {
        qWarning() << "CameraManager: startCapture rejected while stopping";
        return false;
    }
    const QPointer<CameraManager> self(this);
    if (!camera) {
        CameraErrorInfo info;
        info.kind = int(CameraErrorKind::NoCameraSelected);
        info.message = QStringLiteral("Камера не выбрана");
        // A camera this user may not open is not listed at all: name the refusal instead.
        const QStringList refused = refusedCameraNodes();
        if (!refused.isEmpty()) {
            // Presence is passed as true so that the text decides: its "denied" gives
            // AccessBlockedOrDenied unless the consent itself is Deny.
            info = classifyCameraError(
                QCamera::CameraError,
                QStringLiteral("Permission denied: cannot open %1").arg(refused.join(", ")), true,
                cameraPrivacyConsent(), QString());
        }
        qWarning().noquote() << "CameraManager:" << info.message;
        emit cameraErrorDetailed(info);
        if (self)
            emit cameraError(info.message);
        return false;
    }
    if (isStartingOrActive())
        return true;

    qDebug().noquote() << "CameraManager: starting camera" << cameraDescription();
    // State, counters and timer are set before setActive, since activeChanged may be emitted
    // inside that call and onCameraActiveChanged acts on Starting.
    currentState = CameraState::Starting;
    capturing = false;
    fpsFrameCount = 0;
    fpsWindowStart = -1;
    logBudget = 3;
    {
        const QMutexLocker lock(&fpsMutex);
        fps = 0.0;
    }
    startTimer.start(timeouts.startMs);
    attachCamera();
    camera->setActive(true);
    // A synchronous failure has already put the state back to Idle, or a receiver has deleted the
    // manager; both give false.
    return self && isStartingOrActive();
}

// From Idle this only clears leftovers and emits nothing. During Stopping it deactivates again and
// restarts the stop timer.
void CameraManager::stopCapture()
{
    quiesce();
    if (!camera || (currentState != CameraState::Starting && currentState != CameraState::Active &&
                    currentState != CameraState::Stopping)) {
        resetToIdle();
        return;
    }
    deactivateForStop();
}

// Stopping with the stop time-out; Idle at once when the camera is already inactive. False when
// the manager did not survive.
bool CameraManager::deactivateForStop()
{
    const QPointer<CameraManager> self(this);
    currentState = CameraState::Stopping;
    stopTimer.start(timeouts.stopMs);
    // May emit activeChanged at once; the handler then resets to Idle and emits captureStopped,
    // whose receiver may delete the manager or release the camera. Hence the checks below; a
    // second resetToIdle stays silent.
    camera->setActive(false);
    if (!self)
        return false;
    detachCamera();
    if (!camera || !camera->isActive())
        resetToIdle();
    return !self.isNull();
}

void CameraManager::stopTimers()
{
    startTimer.stop();
    stopTimer.stop();
    firstFrameTimer.stop();
    stallTimer.stop();
}

// Frames already on their way belong to an older epoch and are dropped wherever they are.
void CameraManager::dropFrames()
{
    // Example: a frame tagged 4 is being decoded when the epoch goes to 5; the comparison 4 != 5
    // drops it, even if a new capture has already set capturing again.
    capturing = false;
    ++captureEpoch;
    frameDecoder.clearPending();
}

void CameraManager::quiesce()
{
    // Leaves currentState alone, so that the caller can still tell what was running.
    dropFrames();
    stopTimers();
    firstFrameSeen = false;
}

void CameraManager::resetToIdle()
{
    dropFrames();
    // The signal goes out last, with the state already Idle and no member touched after it. A
    // reset from Idle or Failing is silent, so repeated calls do not repeat captureStopped.
    const CameraState previous = currentState;
    stopTimers();
    firstFrameSeen = false;
    currentState = CameraState::Idle;
    if (previous == CameraState::Starting || previous == CameraState::Active ||
        previous == CameraState::Stopping) {
        emit captureStopped();
    }
}

void CameraManager::disposeCamera(CameraBackend *old, bool deferred)
{
    if (!old)
        return;
    if (deferred || cameraCallbackDepth > 0) {
        // Without a parent the manager's own destruction cannot delete it early; the event loop
        // deletes it once the signal on the stack has returned.
        old->setParent(nullptr);
        old->deleteLater();
    } else {
        delete old;
    }
}

void CameraManager::releaseCamera(bool deferred)
{
    if (session)
        session->setCamera(nullptr);
    if (camera) {
        camera->setCaptureSession(nullptr);
        disconnect(camera, nullptr, this, nullptr);
        disposeCamera(std::exchange(camera, nullptr), deferred);
        closeSession(deferred);
    }
    // The selection goes too: after a release, startCapture fails until selectCamera is called
    // again.
    selectedId.clear();
    selectedNode.clear();
}

// Qt's GStreamer camera streams whenever it sits in a capture session, active or not: a camera
// is attached only for a capture, so a selected or stopped one pulls no frames and leaves the
// device to other programs.
void CameraManager::attachCamera()
{
    if (!session)
        openSession();
    camera->setCaptureSession(session);
}

// Its session goes with it: the next start gets a fresh pipeline.
void CameraManager::detachCamera()
{
    if (camera)
        camera->setCaptureSession(nullptr);
    closeSession(false);
}

// Qt's GStreamer capture session does not recover from a source that failed to start: its
// pipeline stays paused after the first frame, whatever camera is attached next. Every capture
// therefore gets a session and a sink of its own.
void CameraManager::openSession()
{
    session = new QMediaCaptureSession(this);
    sink = new QVideoSink(this);
    session->setVideoSink(sink);
    connect(sink, &QVideoSink::videoFrameChanged, this, &CameraManager::onVideoFrameChanged);
}

void CameraManager::closeSession(bool deferred)
{
    if (!session)
        return;
    disconnect(sink, nullptr, this, nullptr);
    session->setCamera(nullptr);
    // Both members are null before anything is deleted, and the session goes before the sink it
    // writes to.
    QObject *oldSession = std::exchange(session, nullptr);
    QObject *oldSink = std::exchange(sink, nullptr);
    for (QObject *old : {oldSession, oldSink}) {
        if (deferred || cameraCallbackDepth > 0) {
            old->setParent(nullptr);
            old->deleteLater();
        } else {
            delete old;
        }
    }
}

// Takes down the capture and reports it through both error signals; captureStopped is not emitted.
void CameraManager::failCapture(const CameraErrorInfo &info)
{
    if (currentState == CameraState::Failing)
        return; // a failure raised while another is being handled
    const CameraState previous = currentState;
    // A capture that fails gives up its camera, as does a selection whose device has vanished.
    const bool release = previous == CameraState::Starting || previous == CameraState::Active ||
                         !isSelectedCameraPresent();
    quiesce();
    currentState = CameraState::Failing;
    if (camera) {
        if (release) // its deactivation must report nothing back
            disconnect(camera, nullptr, this, nullptr);
        // While Starting the camera may not be active yet, but its pending start has to be
        // withdrawn all the same.
        if (camera->isActive() || previous == CameraState::Starting) {
            const QPointer<CameraManager> self(this);
            camera->setActive(false);
            if (!self)
                return;
        }
        if (release)
            releaseCamera(true);
    }
    currentState = CameraState::Idle;
    qWarning().noquote() << "CameraManager:" << info.message << "| detail=" << info.technicalDetail;
    // The first signal may delete the manager, so callers must not touch members after failCapture
    // either.
    const QPointer<CameraManager> self(this);
    emit cameraErrorDetailed(info);
    if (self)
        emit cameraError(info.message);
}

// `nodeGone`: the camera's node has vanished though the list still names it (Qt's GStreamer
// backend may keep a stale entry).
bool CameraManager::handleDeviceGone(bool nodeGone)
{
    // Ends an unplugged capture as a stop, not as an error: receivers get captureStopped and
    // camerasChanged. Starting is left out, so a camera lost during start-up is reported as a
    // failure. After true the manager may be gone, so callers return at once.
    if (currentState != CameraState::Active || (!nodeGone && isSelectedCameraPresent()))
        return false;
    dropFrames();
    releaseCamera(true);
    const QPointer<CameraManager> self(this);
    resetToIdle();
    if (self)
        emit camerasChanged();
    return true;
}

// Has to run before the camera is released, as the name and the presence check both depend on the
// selection.
CameraErrorInfo CameraManager::classifyCurrentError(int qtErrorCode,
                                                    const QString &errorString) const
{
    return classifyCameraError(qtErrorCode, errorString, isSelectedCameraPresent(),
                               cameraPrivacyConsent(), cameraDescription());
}

void CameraManager::becomeActive()
{
    startTimer.stop();
    stopTimer.stop();
    stallTimer.stop();
    firstFrameSeen = false;
    currentState = CameraState::Active;
    // Raised before capturing is set: a frame that read the old epoch and then sees capturing true
    // still carries the old number and is dropped.
    ++captureEpoch;
    capturing = true;
    fpsFrameCount = 0;
    fpsWindowStart = clock();
    // Zero or less switches this watchdog off. The stall timer starts only with the first decoded
    // frame.
    if (timeouts.firstFrameMs > 0)
        firstFrameTimer.start(timeouts.firstFrameMs);
    qDebug() << "CameraManager: capture started, camera active:" << camera->isActive();
    emit captureStarted();
}

void CameraManager::onCameraActiveChanged(bool active)
{
    const CameraCallbackScope scope(this);
    qDebug() << "CameraManager: activeChanged" << active << "state" << int(currentState);
    if (active) {
        if (currentState == CameraState::Starting)
            becomeActive();
        else if (currentState != CameraState::Active && camera)
            camera->setActive(false); // an activation nobody asked for
        return;
    }
    // What an inactive camera means depends on the state: a failed start, a lost stream, or the
    // expected end of a stop. In Idle and Failing it is an echo of work already done.
    switch (currentState) {
    case CameraState::Starting:
        failCapture(
            classifyCurrentError(QCamera::CameraError, camera ? camera->errorString() : QString()));
        break;
    case CameraState::Active: {
        if (handleDeviceGone())
            return;
        CameraErrorInfo info =
            classifyCurrentError(QCamera::CameraError, camera ? camera->errorString() : QString());
        // The classifier's sentence for Unknown is a start message, but this camera was already
        // running.
        if (info.kind == int(CameraErrorKind::Unknown)) {
            info.message = platform::cameraUnexpectedStopMessage();
        }
        failCapture(info);
        break;
    }
    case CameraState::Stopping:
        resetToIdle();
        break;
    case CameraState::Idle:
    case CameraState::Failing:
        break;
    }
}

void CameraManager::onCameraErrorOccurred(QCamera::Error error, const QString &errorString)
{
    const CameraCallbackScope scope(this);
    // Errors during a stop, or after one, have no capture left to end.
    if (error == QCamera::NoError || !isStartingOrActive())
        return;
    if (currentState == CameraState::Active && handleDeviceGone())
        return;
    failCapture(classifyCurrentError(int(error), errorString));
}

CameraErrorInfo CameraManager::timeoutError(CameraErrorKind kind, const QString &message,
                                            const QString &detail) const
{
    CameraErrorInfo info;
    info.kind = int(kind);
    info.message = message;
    info.technicalDetail = detail;
    info.cameraName = cameraDescription();
    return info;
}

// Qt Multimedia may report neither an error nor an inactive camera (its GStreamer backend only
// logs pipeline errors): the node itself tells a held, refused or vanished camera. Our own
// stream is stopped first, so the probe does not find this program holding the node.
std::optional<CameraErrorInfo> CameraManager::errorFromNode()
{
    if (!camera || !nodeIo)
        return std::nullopt;
    {
        // Qt's GStreamer camera keeps its pipeline playing after setActive(false); only leaving
        // the session stops it. The failure that follows releases the camera in any case.
        const QSignalBlocker quiet(camera);
        // With signals on, activeChanged would reach onCameraActiveChanged and be handled as a
        // failure before the probe has an answer.
        camera->setActive(false);
        if (session)
            session->setCamera(nullptr);
        camera->setCaptureSession(nullptr);
    }
    const CameraDeviceInfo device = camera->device();
    // A node that was not found at selection is searched for again.
    const CameraNodeVerdict node = probeCameraNode(
        *nodeIo, selectedNode.isEmpty() ? findCameraNode(*nodeIo, device.id, device.description)
                                        : selectedNode);
    qDebug().noquote() << "CameraManager: node probe" << node.path << int(node.state)
                       << node.detail;
    // Gone passes presence as false, so it becomes DeviceDisconnected whatever the text says; a
    // refused or busy node is told apart by node.detail. With consent Deny all three become
    // WindowsPrivacyBlocked. Unknown and Free explain nothing, and the caller reports its own
    // time-out.
    switch (node.state) {
    case CameraNodeState::Gone:
    case CameraNodeState::AccessRefused:
    case CameraNodeState::Busy:
        return classifyCameraError(QCamera::CameraError, node.detail,
                                   node.state != CameraNodeState::Gone, cameraPrivacyConsent(),
                                   device.description);
    case CameraNodeState::Unknown:
    case CameraNodeState::Free:
        break;
    }
    return std::nullopt;
}

// True when the node explained the failure (and it has been reported, or ended as a stop).
bool CameraManager::failFromNode()
{
    const std::optional<CameraErrorInfo> info = errorFromNode();
    if (!info)
        return false;
    // Only an Active capture ends as a quiet stop here; during Starting handleDeviceGone returns
    // false and failCapture reports the loss.
    if (info->kind == int(CameraErrorKind::DeviceDisconnected) && handleDeviceGone(true))
        return true;
    failCapture(*info);
    return true;
}

void CameraManager::onStartTimeout()
{
    if (currentState != CameraState::Starting)
        return;
    // The probe runs only when neither the consent nor a missing device explains the time-out.
    // True means the failure is already reported.
    if (cameraPrivacyConsent() != CameraConsent::Deny && isSelectedCameraPresent() &&
        failFromNode())
        return;
    if (cameraPrivacyConsent() == CameraConsent::Deny) {
        failCapture(
            timeoutError(CameraErrorKind::WindowsPrivacyBlocked,
                         QStringLiteral("Не удалось запустить камеру: доступ к камере "
                                        "отключён в настройках конфиденциальности Windows."),
                         QStringLiteral("Windows ConsentStore\\webcam = Deny")));
    } else if (isSelectedCameraPresent()) {
        failCapture(timeoutError(
            CameraErrorKind::StartTimeout,
            QStringLiteral("Не удалось запустить камеру: устройство не ответило за 12 секунд."),
            QStringLiteral("Camera start timeout (%1 ms)").arg(timeouts.startMs)));
    } else {
        failCapture(timeoutError(
            CameraErrorKind::DeviceDisconnected,
            QStringLiteral("Не удалось запустить камеру: USB-камера отключена или не обнаружена."),
            QStringLiteral("Device disappeared before startup completed")));
    }
}

void CameraManager::onStopTimeout()
{
    if (currentState != CameraState::Stopping)
        return;
    qWarning() << "CameraManager: stop timeout elapsed; forcing stopped state";
    // The camera stays selected; an inactive signal that arrives while Idle is ignored.
    resetToIdle();
}

void CameraManager::onFirstFrameTimeout()
{
    // The list check comes first, the node probe second; a true from either means the case is
    // closed and the manager possibly deleted. With a nodeIo set, the probe has already stopped
    // the camera by the time the failure below is raised.
    if (currentState != CameraState::Active || handleDeviceGone() || failFromNode())
        return;
    failCapture(timeoutError(
        CameraErrorKind::NoFramesReceived,
        QStringLiteral("Не удалось запустить камеру: устройство открылось, "
                       "но не передаёт изображение."),
        QStringLiteral("No video frames received within %1 ms").arg(timeouts.firstFrameMs)));
}

void CameraManager::onFrameStallTimeout()
{
    // Each decoded frame restarts the timer, so this fires stallMs after the last one.
    if (currentState != CameraState::Active || handleDeviceGone() || failFromNode())
        return;
    failCapture(
        timeoutError(CameraErrorKind::StreamStalled,
                     QStringLiteral("Видеопоток камеры завис — кадры перестали поступать."),
                     QStringLiteral("Video stream stalled for %1 ms").arg(timeouts.stallMs)));
}

bool CameraManager::spendLogBudget()
{
    // One allowance of 3 messages per capture, shared by bad frames and the first good ones, so a
    // broken stream cannot flood the log.
    if (logBudget <= 0)
        return false;
    --logBudget;
    return true;
}

void CameraManager::onVideoFrameChanged(const QVideoFrame &frame)
{
    const quint64 epoch = captureEpoch.load(); // before `capturing`: a stop in between moves it
    if (!capturing)
        return;
    if (frame.pixelFormat() == QVideoFrameFormat::Format_Jpeg) {
        QVideoFrame mapped(frame);
        if (!mapped.map(QVideoFrame::ReadOnly)) {
            if (spendLogBudget())
                qDebug() << "CameraManager: failed to map frame";
            return;
        }
        // Copied here, so the camera's buffer goes back at once; decoded on the worker.
        std::vector<uchar> bytes;
        const uchar *bits = mapped.bits(0);
        const int count = mapped.mappedBytes(0);
        if (bits && count > 0)
            bytes.assign(bits, bits + count);
        mapped.unmap();
        // An empty vector must not be submitted: decodePendingFrame takes it as the sign of a raw
        // frame.
        if (bytes.empty()) {
            if (spendLogBudget()) {
                qWarning() << "CameraManager: empty JPEG frame; pixelFormat=" << frame.pixelFormat()
                           << "mappedBytes=" << count;
            }
            return;
        }
        // A stop may have come during the copy; without this check a stale frame could take the
        // decoder's single slot.
        if (!capturing || captureEpoch.load() != epoch)
            return;
        SingleSlotFrameDecoder::PendingFrame pending;
        pending.jpeg = std::move(bytes);
        pending.epoch = epoch;
        frameDecoder.submit(std::move(pending));
        return;
    }
    if (!frame.isValid()) {
        if (spendLogBudget())
            qDebug() << "CameraManager: invalid video frame";
        return;
    }
    if (!capturing || captureEpoch.load() != epoch)
        return;
    SingleSlotFrameDecoder::PendingFrame pending;
    pending.frame = frame; // shares the buffer; mapped only on the worker
    pending.epoch = epoch;
    frameDecoder.submit(std::move(pending));
}

// Worker thread: reads only the two atomics of the manager and posts the result back.
void CameraManager::decodePendingFrame(SingleSlotFrameDecoder::PendingFrame &&frame)
{
    try {
        // Checked before the conversion to save the work and again after it, since a stop may fall
        // in between.
        if (!capturing || frame.epoch != captureEpoch.load())
            return;
        QImage image = frame.jpeg.empty()
                           ? videoFrameToImage(frame.frame, &framePool)
                           : decodeJpegFrame(frame.jpeg.data(), frame.jpeg.size(), &framePool);
        if (image.isNull() || !capturing || frame.epoch != captureEpoch.load())
            return;
        // Queued, so the rest runs in the manager's thread; Qt drops the call if the manager is
        // destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, epoch = frame.epoch, image = std::move(image)] {
                onDecodedFrameReady(epoch, image, -1);
            },
            Qt::QueuedConnection);
    } catch (...) {
        // A frame that cannot be converted is dropped like any bad frame.
    }
}

void CameraManager::onDecodedFrameReady(quint64 epoch, const QImage &img, qint64 decodeMs)
{
    Q_UNUSED(decodeMs);
    // A stop can also fall between posting and delivery, hence a third check.
    if (!capturing || epoch != captureEpoch.load() || img.isNull())
        return;
    ++fpsFrameCount;
    if (camera) {
        if (!firstFrameSeen) {
            firstFrameSeen = true;
            firstFrameTimer.stop();
        }
        if (timeouts.stallMs > 0)
            stallTimer.start(timeouts.stallMs);
    }
    const qint64 now = clock();
    if (fpsWindowStart < 0) {
        fpsWindowStart = now;
    } else if (now - fpsWindowStart >= 1000) {
        // Averaged over at least one second of decoded frames: 31 frames in 1020 ms give 31 * 1000
        // / 1020, about 30.4. Frames dropped before decoding do not count.
        const QMutexLocker lock(&fpsMutex);
        fps = fpsFrameCount * 1000.0 / double(now - fpsWindowStart);
        fpsFrameCount = 0;
        fpsWindowStart = now;
    }
    if (spendLogBudget()) {
        // The budget is already lowered at this point: 2 left prints frame 1.
        qDebug() << "CameraManager: frame" << 3 - logBudget << img.size()
                 << "format:" << img.format();
    }
    emit frameReady(img);
}

double CameraManager::currentFps() const
{
    // Reads 0 until the first window of a capture closes, and keeps the last value after a stop
    // until the next start.
    const QMutexLocker lock(&fpsMutex);
    return fps;
}

QSize CameraManager::currentResolution() const
{
    return camera ? camera->cameraFormat().resolution : QSize();
}

QString CameraManager::cameraDescription() const
{
    return camera ? camera->device().description : QString();
}

bool CameraManager::isAutoExposure() const
{
    // Without a camera automatic exposure is reported, and the setter below does nothing.
    return !camera || camera->exposureMode() == QCamera::ExposureAuto;
}

void CameraManager::setAutoExposure(bool on)
{
    if (camera)
        camera->setExposureMode(on ? QCamera::ExposureAuto : QCamera::ExposureManual);
}

int CameraManager::exposureCompensation() const
{
    // The cast truncates toward zero: 0.7 reads as 0 and -1.5 as -1.
    return camera ? int(camera->exposureCompensation()) : 0;
}

void CameraManager::setExposureCompensation(int value)
{
    if (camera)
        camera->setExposureCompensation(float(value));
}

int CameraManager::colorTemperature() const
{
    return camera ? camera->colorTemperature() : 0;
}

void CameraManager::setColorTemperature(int kelvin)
{
    if (camera)
        camera->setColorTemperature(kelvin);
}

void CameraManager::setResolution(const QSize &size)
{
    if (!camera)
        return;
    const QList<CameraFormatInfo> formats = camera->device().formats;
    // A size the camera lacks still gives a mode, the fastest one, so currentResolution may differ
    // from the request.
    int index = pickCameraFormat(formats, size);
    if (index < 0) {
        qWarning() << "CameraManager: requested resolution" << size
                   << "yielded null format; falling back to preferred startup format";
        index = preferredStartupFormatIndex(formats);
    }
    if (index >= 0)
        camera->setCameraFormat(index);
}

QString CameraManager::pixelFormatName() const
{
    if (!camera)
        return {};
    const CameraFormatInfo format = camera->cameraFormat();
    if (format.isNull())
        return {};
    return QVideoFrameFormat::pixelFormatToString(format.pixelFormat);
}

QStringList CameraManager::refusedCameraNodes() const
{
    return nodeIo ? refusedVideoNodes(*nodeIo) : QStringList();
}

void CameraManager::setV4l2Io(std::shared_ptr<platform::V4l2Io> io)
{
    // Has to be set before selectCamera to affect the node lookup there; an empty pointer turns
    // probing off.
    nodeIo = std::move(io);
}

void CameraManager::setClock(Clock newClock)
{
    // An empty function brings the default clock back. fpsWindowStart keeps its reading of the old
    // clock, so a swap belongs outside a capture.
    clock = newClock ? std::move(newClock) : monotonicClock();
}
