#pragma once

#include "camera/CameraErrorInfo.h"
#include "camera/CameraManager.h"
#include "camera/FrameActivityMonitor.h"
#include "camera/UvcCameraControl.h"
#include "decoder/BarcodeDecoder.h"
#include "logging/UserFacingError.h"
#include "telemetry/RecorderTypes.h"
#include "update/UpdateInfo.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CameraComboBox;
class ExposureBracketController;
class GiisDmdkClient;
class JewelryTuner;
class QAction;
class QDialog;
class QLabel;
class FieldLineLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class ResultWidget;
class ScannerWidget;
class SceneLifecycle;
struct SceneMetrics;
class UpdateClient;

namespace telemetry {
class AccessTokenProvider;
class DatasetRecorder;
class DatasetUploader;
class ServerSettings;
} // namespace telemetry

// What the window builds its camera and decoder from. The defaults are the real ones; tests,
// benchmarks and the screenshot tool hand in the fake camera system, a scripted decode function
// and a scripted UVC property backend.
struct MainWindowSeams
{
    std::shared_ptr<CameraDeviceList> cameras; // null: the system's cameras
    CameraTimeouts cameraTimeouts;
    std::shared_ptr<platform::V4l2Io> v4l2;               // null: the camera manager's own
    BarcodeDecoder::DecodeFunction decode;                // empty: the real strategies
    BarcodeDecoder::NeuralDetectorFactory neuralDetector; // empty: the shipped models
    UvcCameraControl::BackendFactory uvcBackends;         // empty: V4L2
    std::function<QDateTime()> utcNow;                    // empty: the system clock
};

// The scanner's main window: owns every long-lived scanning component, wires camera frames to
// the view, the decoder, the tuner and the scene, runs scan sessions and the result page, and
// tears all of it down in a fixed order. GUI thread only. Each concern lives in its own file,
// named in the group comments below.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const MainWindowSeams &seams, QWidget *parent = nullptr);
    ~MainWindow() override;

    MainWindow(const MainWindow &) = delete;
    MainWindow &operator=(const MainWindow &) = delete;

    // Dataset upload and the automatic single-camera start (MainWindowDataset.cpp). The server
    // settings and token provider belong to main and outlive the window.
    void setupDatasetUpload(telemetry::ServerSettings *settings,
                            telemetry::AccessTokenProvider *tokens);

    // The update gate (MainWindowUpdates.cpp): main's update client, attached once after
    // setupDatasetUpload; starts the silent start-up check. Not owned; it outlives the window.
    void attachUpdateClient(UpdateClient *client);
    // Tells the operator, once the event loop runs, that the last update failed: the report and
    // exit code of the updater's marker.
    void reportFailedUpdate(const QString &details, int exitCode);
    // Whether a start may go ahead as far as updates are concerned.
    bool isScanningAllowed() const;

    // Read-only views for tests and the screenshot tool.
    CameraManager *cameraManagerForTesting() const { return cameraManager; }
    BarcodeDecoder *decoderForTesting() const { return decoder; }
    SceneLifecycle *sceneLifecycleForTesting() const { return sceneLifecycle; }
    bool isSessionActive() const { return sessionActive; }
    QString currentSessionId() const { return scanSessionId; }

private slots:
    // Camera list and selection (MainWindowCameras.cpp)
    void onCameraSelected(int index);
    void onCamerasChanged();
    // Capture control and camera errors (MainWindowCapture.cpp)
    void onCaptureToggleClicked();
    void onStartCapture();
    void onStopCapture();
    void onCameraCaptureStarted();
    void onCameraCaptureStopped();
    void onCameraErrorDetailed(const CameraErrorInfo &info);
    // Scan sessions and the result page (MainWindowSessions.cpp)
    void onBarcodeFound(const QString &text, const QImage &frame);
    // Lighting modes (MainWindowLighting.cpp)
    void onSettingsClicked();
    // Scan sessions and the result page (MainWindowSessions.cpp)
    void onVerifyBarcode(const QString &code);
    void onBackToScan();
    // Layout and status bar (MainWindowLayout.cpp)
    void updateStatusBar();
    // Lighting modes (MainWindowLighting.cpp)
    void onHardwareExposureChanged(int exposure, int gain, const QString &presetName);
    // About box (MainWindow.cpp)
    void onAboutClicked();
    // Update gate (MainWindowUpdates.cpp)
    void onCheckUpdatesClicked();
    void onUpdateAvailable(const UpdateInfo &info);
    void onUpToDate();
    void onUpdateCheckFailed(const QString &reason, bool silent);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Construction and wiring (MainWindow.cpp)
    void createComponents(const MainWindowSeams &seams);
    void connectComponents();
    void connectCameraManager();
    void setSceneFeedEnabled(bool on);
    void setDiagnosticsVisible(bool on);
    void onFrameReady(const QImage &frame);

    // Layout, controls and status bar (MainWindowLayout.cpp)
    void setupCentralArea();
    void setupToolbar();
    void setupServiceMenu();
    void setStatusText(const QString &text);
    void updateControls();
    void updateCaptureButton(bool stopping, bool startingOrActive, bool hasSelection);
    void updateOverlay(bool startingOrActive, bool hasSelection);
    QString currentCameraId() const;

    // Camera list and selection (MainWindowCameras.cpp)
    void refreshCameraList(bool initial);
    void findRefusedCameraNodes(bool listEmpty);
    void rebuildCameraCombo(const QList<QPair<QString, QString>> &cameras, int current);
    void showCameraListStatus(bool initial, int previousRows, bool wasRunning, int found,
                              const QString &chosenDescription, int count);
    void selectFirstRowIfUnset();
    void queueRestartFor(const QString &cameraId);
    void resetForCamera(const QString &cameraId);
    bool hasCameraSelection() const;

    // Capture control and camera errors (MainWindowCapture.cpp)
    void stopScanning(const QString &reason, const QString &error, bool releaseUvc);
    void showCaptureStatus();
    void openUvcControl();
    void restoreExposureAndWhiteBalance();
    void showStartFailedBox();
    void showCameraErrorBox(const CameraErrorInfo &info);
    void autoStartIfSingleCamera();
    static QString cameraErrorStatusText(int kind);

    // Lighting modes and exposure escalation (MainWindowLighting.cpp)
    void setLightingMode(int index);
    QString lightingModeCaption() const;
    void onCyclingToggled(bool enabled);
    void onDecodeMissed();
    int clampedLightingMode(int index) const;
    static int baseExposure();

    // Scan sessions and the result page (MainWindowSessions.cpp)
    void beginScanSession();
    void endScanSession(const QString &reason, const QString &uin, const QString &error);
    void onScanZoneChanged(const QRect &zone);
    void onCodeCopied();

    // Update gate (MainWindowUpdates.cpp)
    struct PendingUpdate
    {
        UpdateInfo info;
        bool userInitiated = false;
        bool startAfter = false; // start capture once the dialog is done
    };
    bool updateGateBlocksStart();
    void onRetryTimer();
    void showUpdateDialog(const UpdateInfo &info, bool userInitiated, bool startAfter);
    void storePendingUpdate(const UpdateInfo &info, bool userInitiated, bool startAfter);
    void clearPendingUpdate();
    void scheduleDeferredUpdateDialog();
    void offerCachedMandatoryUpdate();
    void startAfterCheck(bool startAfter);
    // A camera error or a refused camera node is on the status line; it stays until resolved.
    bool cameraProblemShown() const;
    struct CheckAnswer
    {
        bool userInitiated = false;
        bool startAfter = false;
    };
    CheckAnswer takeCheckAnswer();

    // Dataset capture (MainWindowDataset.cpp)
    telemetry::ClipContext buildClipContext();
    void refreshClipContext();
    void feedRecorderFrame(const QImage &frame);
    void noteDecodedToRecorder(const QString &text, const QImage &frame);
    // Runs on the recorder's worker thread: touches only the thread-safe getters of the two.
    static telemetry::RuntimeMetricsSnapshot collectRuntimeMetrics(const CameraManager *camera,
                                                                   const BarcodeDecoder *decoder);

    // Components: created without a Qt parent, deleted by the destructor in its order.
    SceneLifecycle *sceneLifecycle = nullptr;
    GiisDmdkClient *uinCheckClient = nullptr;
    UvcCameraControl *uvcControl = nullptr;
    ExposureBracketController *bracketController = nullptr;
    JewelryTuner *tuner = nullptr;
    BarcodeDecoder *decoder = nullptr;
    CameraManager *cameraManager = nullptr;
    telemetry::DatasetRecorder *recorder = nullptr;
    telemetry::DatasetUploader *uploader = nullptr;

    // Not owned: main's objects, null until they are attached.
    UpdateClient *updateClient = nullptr;
    telemetry::ServerSettings *serverSettings = nullptr;
    telemetry::AccessTokenProvider *tokenProvider = nullptr;

    // Widgets, menus and timers: Qt children of the window.
    QStackedWidget *stack = nullptr;
    ScannerWidget *scannerPage = nullptr;
    ResultWidget *resultPage = nullptr;
    CameraComboBox *cameraCombo = nullptr;
    QPushButton *captureToggleBtn = nullptr;
    QPushButton *settingsBtn = nullptr;
    QPushButton *serviceBtn = nullptr;
    QMenu *serviceMenu = nullptr;
    QAction *checkUpdatesAction = nullptr;
    QAction *diagnosticsAction = nullptr;
    QAction *aboutAction = nullptr;
    QLabel *statusLabel = nullptr;
    FieldLineLabel *tunerLabel = nullptr;
    FieldLineLabel *fpsLabel = nullptr;
    QTimer *statusTimer = nullptr;
    QTimer *retryTimer = nullptr;

    // Window state shared by the handlers.
    std::function<QDateTime()> utcNow;
    bool closing = false;
    bool diagnosticsVisible = false;
    int lightingModeIndex = 0;
    FrameActivityMonitor frameActivity;
    bool sessionActive = false;
    QString scanSessionId;
    QElapsedTimer sessionTimer;
    std::optional<CameraErrorInfo> lastCameraError;
    QStringList refusedCameraNodes; // found while no camera is listed
    bool cameraErrorReported = false;
    bool awaitingFirstFrame = false; // started, no frame delivered yet
    bool operatorStopInProgress = false;
    bool autoStartConsumed = false;
    bool refreshBusy = false;
    bool refreshPending = false;
    bool mandatoryUpdatePending = false;
    bool userInitiatedCheck = false;
    QString statusBeforeManualCheck; // put back when the asked-for check fails
    bool awaitingCheckBeforeStart = false;
    bool updateDialogOpen = false;
    bool optionalOfferDeclined = false;
    std::optional<PendingUpdate> pendingUpdate;
    int retryCount = 0;
    QMetaObject::Connection sceneFeedConnection;

    friend class MainWindowTestAccess;
    friend class MainWindowFlowAccess; // scan-flow tests
};

// The status bar's frame-rate line: the label's rich text, the same cut into the fields it may
// drop from its end when narrow, and whether it is shown. `scene` is null when the window has no
// scene measurement.
struct FrameRateLine
{
    QString text;
    bool visible = false;
    QStringList fields;
};
FrameRateLine frameRateLine(double fps, bool capturing, bool diagnostics, double dropRatio,
                            const SceneMetrics *scene);

// The box of a failed update check; `blocking` when scanning waits for a successful one.
UserFacingError updateCheckFailureMessage(const QString &reason, bool blocking);

// A plain-text box with Russian button texts, run guarded like every dialog of the window.
int execLocalizedMessageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                            const QString &text, QMessageBox::StandardButtons buttons,
                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                            bool *parentSurvived = nullptr);

// The machine's identifier shortened for the clip context (from /etc/machine-id, else the
// D-Bus machine id); empty when the system has none.
QString machineFingerprintShort();

// Runs a modal dialog and deletes it afterwards, noticing whether the parent and the dialog were
// destroyed meanwhile. `parentSurvived` (when given) tells the caller whether it may go on.
int execDialogGuarded(QWidget *parent, QDialog *dialog, bool *parentSurvived = nullptr);
