#pragma once

#include "camera/CameraBackend.h"
#include "camera/CameraErrorInfo.h"
#include "camera/FrameBufferPool.h"
#include "camera/SingleSlotFrameDecoder.h"
#include "platform/V4l2Io.h"

#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QVideoFrame>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QMediaCaptureSession;
class QVideoSink;

// Idle 0, Starting 1, Active 2, Stopping 3, Failing 4 (only while a failure is being handled).
enum class CameraState : int
{
    Idle = 0,
    Starting = 1,
    Active = 2,
    Stopping = 3,
    Failing = 4,
};

// How long each step of a capture may take. The defaults are the product's; tests and benchmarks
// may pass others. First-frame and stall checks are off at 0.
struct CameraTimeouts
{
    int startMs = 12000;     // Starting until the camera reports active
    int firstFrameMs = 6000; // Active until the first converted frame
    int stallMs = 12000;     // between two converted frames
    int stopMs = 2500;       // Stopping until the camera reports inactive
};

// The frame source of the application: lists the cameras, creates the selected one (it takes no
// frames until a capture starts), starts and stops it with a time-out on every step, turns every failure into a CameraErrorInfo and emits
// every frame as a QImage::Format_RGB32 image. Lives on the GUI thread; frames are converted on
// its own worker thread (SingleSlotFrameDecoder) and handed back by queued calls.
//
// A capture epoch, increased on every activation, stop, selection and failure, travels with each
// frame; a frame from an older epoch is dropped on both sides of the hand-over, so nothing
// captured before a stop is ever emitted. After a failure the camera is released and the
// selection cleared (no captureStopped); a camera that vanishes while active ends as
// captureStopped + camerasChanged, not as an error.
//
// Only a capture holds the device: a camera that is merely selected, or stopped, pulls no frames
// and leaves the device free for other programs.
//
// Receivers may delete the manager from inside any of its signals; it then touches nothing of
// itself. A camera dropped from inside one of its own signals is deleted later, never while it
// is still emitting. Restarting from inside a signal works, but callers normally queue it.
//
// Seams (tests, benchmarks, the main window's tests): the second constructor takes another camera
// system, for example FakeCameraDeviceList of camera/testing, whose cameras push real QVideoFrames
// into this manager's real QVideoSink. The four time-outs are QTimer children named
// "startTimer", "stopTimer", "firstFrameTimer" and "stallTimer"; camera/testing fires them on
// demand (fireCameraTimer) so no test has to wait for one.
class CameraManager : public QObject
{
    Q_OBJECT

public:
    // Milliseconds on a monotonic clock; drives the frame-rate measurement.
    using Clock = std::function<qint64()>;

    // The system's cameras through Qt Multimedia.
    explicit CameraManager(QObject *parent = nullptr);
    CameraManager(std::shared_ptr<CameraDeviceList> devices, const CameraTimeouts &timeouts = {},
                  QObject *parent = nullptr);
    ~CameraManager() override;

    CameraManager(const CameraManager &) = delete;
    CameraManager &operator=(const CameraManager &) = delete;

    // (id, description) per video input, in the system's order.
    QList<QPair<QString, QString>> availableCameras() const;
    // Stops and drops the current camera, then creates the camera with this exact id (if listed)
    // and sets its start-up format; nothing streams until startCapture. An unknown or empty id
    // leaves no camera and reports nothing.
    void selectCamera(const QString &cameraId);
    // True when starting or running; false while stopping, without a camera (reported as
    // NoCameraSelected) or when the start failed at once.
    bool startCapture();
    void stopCapture();

    CameraState state() const { return currentState; }
    bool isCapturing() const { return capturing.load(); }
    bool isStartingOrActive() const;
    bool hasCamera() const { return camera != nullptr; }
    QString selectedCameraId() const { return selectedId; }
    // Frames per second over the last window of at least one second; any thread.
    double currentFps() const;
    QSize currentResolution() const;
    QString cameraDescription() const;

    bool isAutoExposure() const;
    void setAutoExposure(bool on);
    int exposureCompensation() const;
    void setExposureCompensation(int value);
    int colorTemperature() const;
    void setColorTemperature(int kelvin);

    // The mode picked for this size (the fastest mode when the camera lacks it); capture goes on.
    void setResolution(const QSize &size);
    // The current mode's pixel format as Qt names it ("Jpeg", "YUYV", ...); empty without camera
    // or mode.
    QString pixelFormatName() const;

    // Video nodes this user may not open: cameras the system leaves out of the list. Opens every
    // node, so it is asked when the list changes, not per frame.
    QStringList refusedCameraNodes() const;

    void setClock(Clock clock);
    // The V4L2 layer through which a silent failure is looked up on the camera's node: the
    // system's with the first constructor, none (no look-up) with the second unless set here.
    void setV4l2Io(std::shared_ptr<platform::V4l2Io> io);

signals:
    void camerasChanged();
    void frameReady(const QImage &frame);
    void cameraError(const QString &message);
    void cameraErrorDetailed(const CameraErrorInfo &info);
    void captureStarted();
    void captureStopped();

private slots:
    void onVideoFrameChanged(const QVideoFrame &frame);
    void onCameraActiveChanged(bool active);
    void onCameraErrorOccurred(QCamera::Error error, const QString &errorString);
    void onStartTimeout();
    void onStopTimeout();
    void onFirstFrameTimeout();
    void onFrameStallTimeout();

private:
    friend class CameraCallbackScope;

    Q_INVOKABLE void onDecodedFrameReady(quint64 epoch, const QImage &img, qint64 decodeMs);
    void decodePendingFrame(SingleSlotFrameDecoder::PendingFrame &&frame);

    bool isSelectedCameraPresent() const;
    void dropFrames();
    void quiesce();
    void stopTimers();
    void resetToIdle();
    bool deactivateForStop();
    void becomeActive();
    void releaseCamera(bool deferred);
    void attachCamera();
    void detachCamera();
    void openSession();
    void closeSession(bool deferred);
    void disposeCamera(CameraBackend *old, bool deferred);
    void failCapture(const CameraErrorInfo &info);
    bool handleDeviceGone(bool nodeGone = false);
    CameraErrorInfo classifyCurrentError(int qtErrorCode, const QString &errorString) const;
    CameraErrorInfo timeoutError(CameraErrorKind kind, const QString &message,
                                 const QString &detail) const;
    std::optional<CameraErrorInfo> errorFromNode();
    bool failFromNode();
    bool spendLogBudget();

    std::shared_ptr<CameraDeviceList> devices;
    const CameraTimeouts timeouts;
    QMediaCaptureSession *session = nullptr; // one per capture, with its sink
    QVideoSink *sink = nullptr;
    CameraBackend *camera = nullptr;
    QString selectedId;
    CameraState currentState = CameraState::Idle;
    std::atomic<bool> capturing{false};
    std::atomic<quint64> captureEpoch{0};
    int cameraCallbackDepth = 0; // inside a signal of a camera: it must not be deleted now

    QTimer startTimer;
    QTimer stopTimer;
    QTimer firstFrameTimer;
    QTimer stallTimer;
    bool firstFrameSeen = false;

    Clock clock;
    std::shared_ptr<platform::V4l2Io> nodeIo;
    QString selectedNode; // the selected camera's V4L2 node, found while it was there
    qint64 fpsWindowStart = -1;
    int fpsFrameCount = 0;
    mutable QMutex fpsMutex;
    double fps = 0.0;
    int logBudget = 3;

    FrameBufferPool framePool;           // the conversion worker's output buffers
    SingleSlotFrameDecoder frameDecoder; // last: its worker uses the members above
};
