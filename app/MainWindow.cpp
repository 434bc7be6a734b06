/*
 * Creates the scanning components, joins them with signals and takes them apart again. Camera
 * frames go to the scanner page, the decoder, the tuner and the window, which passes them on to
 * the recorder; decoder results come back to the window by signal. Construction runs from
 * components to widgets to connections, because each step uses the pointers set by the one before.
 * Teardown first cuts the window's own connections, then ends the session, and only then deletes
 * the components. Modal dialogs run through a helper that notices when the window is destroyed
 * under them.
 */
#include "app/MainWindow.h"

#include "app/AboutDialog.h"
#include "app/CameraComboBox.h"
#include "app/FieldLineLabel.h"
#include "app/GiisDmdkClient.h"
#include "app/ResultWidget.h"
#include "app/ScannerWidget.h"
#include "app/SnapshotScaler.h"
#include "camera/ExposureBracketController.h"
#include "camera/JewelryTuner.h"
#include "telemetry/DatasetRecorder.h"
#include "telemetry/DatasetUploader.h"
#include "update/UpdateClient.h"
#include "vision/SceneLifecycle.h"

#include <QAction>
#include <QCloseEvent>
#include <QDebug>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <utility>

// Empty seams select the real camera system, decoder and clock.
MainWindow::MainWindow(QWidget *parent) : MainWindow(MainWindowSeams{}, parent) {}

MainWindow::MainWindow(const MainWindowSeams &seams, QWidget *parent) : QMainWindow(parent)
{
    createComponents(seams);

    // In automatic mode the bracket holds preset 0 and leaves it only for bursts and strobes.
    bracketController->setCycleLength(1);
    bracketController->setIntervalMs(1700);
    tuner->setExposureController(bracketController);

    QSettings settings;
    // Read before the widgets are built, because the scanner page's cycling display below is
    // switched on only for index 0.
    lightingModeIndex =
        clampedLightingMode(settings.value(QStringLiteral("camera/lightingModeIndex"), 0).toInt());

    connect(bracketController, &ExposureBracketController::exposureChanged, this,
            &MainWindow::onHardwareExposureChanged); // 1
    connect(bracketController, &ExposureBracketController::cyclingToggled, this,
            [this](bool enabled) { onCyclingToggled(enabled); }); // 2

    decoder->setAutoEyepieceRoi(
        settings.value(QStringLiteral("decoder/autoEyepieceRoiV2"), true).toBool());
    decoder->setRescueThrottle(true);

    // scannerPage is dereferenced from the next line on, and connectComponents() needs resultPage
    // as well.
    setupCentralArea();
    scannerPage->setDiagnosticHintsVisible(diagnosticsVisible);
    scannerPage->setCyclingDisplay(lightingModeIndex == 0);
    scannerPage->setManualZoneEnabled(
        settings.value(QStringLiteral("scanner/manualScanZoneEnabled"), false).toBool());

    setupToolbar();     // 3 to 6
    setupServiceMenu(); // 7 to 9

    refreshCameraList(true);

    // Comes after the first list fill, so a camerasChanged emitted during that fill does not reach
    // onCamerasChanged() through connection 15.
    connectComponents(); // 10 to 29

    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &MainWindow::updateStatusBar); // 30
    statusTimer->start(1000);

    setWindowTitle(QStringLiteral("Quorvanta — Считыватель микрокодов"));
    setMinimumWidth(660);
    resize(1024, 700);
}

// The order follows the constructor arguments: the UVC control must exist before the bracket
// controller and the tuner, which both receive it. Each empty seam falls back to a default, so
// utcNow, for one, can be called without a test afterwards.
void MainWindow::createComponents(const MainWindowSeams &seams)
{
    utcNow = seams.utcNow ? seams.utcNow : [] { return QDateTime::currentDateTimeUtc(); };
    sceneLifecycle = new SceneLifecycle();
    uinCheckClient = new GiisDmdkClient();
    uvcControl = new UvcCameraControl();
    if (seams.uvcBackends)
        uvcControl->setBackendFactory(seams.uvcBackends);
    bracketController = new ExposureBracketController(uvcControl);
    tuner = new JewelryTuner(uvcControl);
    decoder = seams.decode ? new BarcodeDecoder(-1, nullptr, seams.decode) : new BarcodeDecoder(-1);
    if (seams.neuralDetector)
        decoder->setNeuralDetectorFactory(seams.neuralDetector);
    // The seam's timeouts count only together with a seam's device list; without a list they are
    // ignored.
    cameraManager = seams.cameras ? new CameraManager(seams.cameras, seams.cameraTimeouts)
                                  : new CameraManager();
    if (seams.v4l2)
        cameraManager->setV4l2Io(seams.v4l2);
    try {
        recorder = new telemetry::DatasetRecorder(telemetry::DatasetRecorder::defaultSpoolDir(),
                                                  telemetry::RecorderConfig());
    } catch (const std::exception &error) {
        // Scanning goes on without dataset capture.
        qWarning() << "MainWindow: dataset recorder unavailable:" << error.what();
        // Null marks capture as unavailable; connectComponents() and the destructor test for it
        // before using the recorder.
        recorder = nullptr;
    }
}

void MainWindow::connectComponents()
{
    connect(decoder, &BarcodeDecoder::barcodeFound, this, &MainWindow::onBarcodeFound); // 10
    // The result page's snapshot scale starts on the decoder's worker as the code is confirmed,
    // ahead of the queued barcodeFound.
    decoder->setConfirmedFrameObserver(
        [scaler = resultPage->snapshotScaler()](const QImage &frame) { scaler->prepare(frame); });
    connect(decoder, &BarcodeDecoder::geometryObserved, scannerPage,
            &ScannerWidget::setDetectionGeometry); // 11
    connect(decoder, &BarcodeDecoder::geometryObserved, this,
            [this](const DetectionGeometryHint &hint) {
                if (sessionActive && recorder)
                    recorder->noteGeometry(hint);
            }); // 12
    connect(decoder, &BarcodeDecoder::geometryCleared, scannerPage,
            &ScannerWidget::clearDetectionGeometry); // 13
    if (recorder) {
        // Emitted on the recorder's thread, handled here on the GUI thread.
        connect(recorder, &telemetry::DatasetRecorder::clipFinalized, this, [this] {
            // Tested at each signal and not at connection time, since the uploader may be attached
            // later than this connection is made.
            if (uploader)
                uploader->scheduleUpload(200);
        }); // 14
        // The provider captures these two pointers instead of `this`, so the recorder's worker
        // thread never reads the window's members, which the GUI thread changes.
        CameraManager *const camera = cameraManager;
        BarcodeDecoder *const decodes = decoder;
        recorder->setRuntimeMetricsProvider(
            [camera, decodes] { return collectRuntimeMetrics(camera, decodes); });
    }

    // With diagnostics off this connects nothing. A feed switched on later joins behind the four
    // frame receivers below, because Qt calls slots in the order they were connected.
    setSceneFeedEnabled(diagnosticsVisible);

    connect(cameraManager, &CameraManager::camerasChanged, this,
            &MainWindow::onCamerasChanged); // 15
    // The frame's receivers run in this order: view, decoder, tuner, window (then the scene).
    connect(cameraManager, &CameraManager::frameReady, scannerPage,
            &ScannerWidget::displayFrame); // 16
    connect(cameraManager, &CameraManager::frameReady, decoder,
            &BarcodeDecoder::processFrame);                                            // 17
    connect(cameraManager, &CameraManager::frameReady, tuner, &JewelryTuner::onFrame); // 18
    connect(cameraManager, &CameraManager::frameReady, this,
            [this](const QImage &frame) { onFrameReady(frame); }); // 19
    connect(cameraManager, &CameraManager::captureStarted, this,
            &MainWindow::onCameraCaptureStarted); // 20
    connect(cameraManager, &CameraManager::captureStopped, this,
            &MainWindow::onCameraCaptureStopped); // 21
    connect(cameraManager, &CameraManager::cameraErrorDetailed, this,
            &MainWindow::onCameraErrorDetailed);                                          // 22
    connect(decoder, &BarcodeDecoder::decodeMissed, tuner, &JewelryTuner::onBarcodeMiss); // 23
    connect(decoder, &BarcodeDecoder::decodeMissed, this, [this] { onDecodeMissed(); });  // 24
    connect(scannerPage, &ScannerWidget::roiChanged, this,
            [this](const QRect &zone) { onScanZoneChanged(zone); }); // 25
    connect(tuner, &JewelryTuner::parametersChanged, this, [this](const QString &summary) {
        // Without this test a summary arriving after diagnostics were switched off would refill
        // and show the label that setDiagnosticsVisible() had just cleared and hidden.
        if (!diagnosticsVisible)
            return;
        tunerLabel->setPlainFields(summary);
        tunerLabel->show();
    }); // 26
    connect(resultPage, &ResultWidget::verifyRequested, this,
            &MainWindow::onVerifyBarcode);                                            // 27
    connect(resultPage, &ResultWidget::codeCopied, this, [this] { onCodeCopied(); }); // 28
    connect(resultPage, &ResultWidget::backToScanRequested, this,
            &MainWindow::onBackToScan); // 29
}

MainWindow::~MainWindow()
{
    closing = true;

    // No handler of the window may run during teardown (the pages and the combo's model too:
    // the base class deletes them after this body).
    QObject *const senders[] = {cameraManager,
                                decoder,
                                bracketController,
                                cameraCombo,
                                scannerPage,
                                resultPage,
                                cameraCombo ? cameraCombo->model() : nullptr,
                                recorder,
                                updateClient};
    // Only connections that end in this window are cut. Those between components, such as
    // decodeMissed to the tuner, last until one of their two ends is deleted.
    for (QObject *sender : senders) {
        if (sender)
            QObject::disconnect(sender, nullptr, this, nullptr);
    }

    if (decoder)
        decoder->stop();
    // The session must end while the recorder still exists, so that flush() below comes after the
    // session's end.
    endScanSession(QStringLiteral("window_closed"), QString(), QString());
    if (recorder) {
        // The provider holds raw pointers to the camera manager and the decoder, so it is dropped
        // before either is deleted.
        recorder->setRuntimeMetricsProvider({});
        recorder->flush();
    }
    if (cameraManager)
        cameraManager->stopCapture();
    if (uvcControl)
        uvcControl->close();

    // Some lambdas stay connected to the components (the scene feed, the tuner's summary), so
    // each pointer is nulled as soon as its object is gone.
    delete std::exchange(uploader, nullptr);
    delete std::exchange(recorder, nullptr);
    QObject::disconnect(std::exchange(sceneFeedConnection, {}));
    delete std::exchange(cameraManager, nullptr);
    delete std::exchange(decoder, nullptr);
    // Users go before what they use: the tuner was given the bracket controller, and both were
    // given the UVC control.
    delete std::exchange(tuner, nullptr);
    delete std::exchange(bracketController, nullptr);
    delete std::exchange(uvcControl, nullptr);
    delete std::exchange(uinCheckClient, nullptr);
    delete std::exchange(sceneLifecycle, nullptr);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    closing = true;
    // Update handling returns to idle before capture stops: no pending offer, no asked-for check,
    // no start waiting for an answer, and a retry count of 0.
    clearPendingUpdate();
    userInitiatedCheck = false;
    awaitingCheckBeforeStart = false;
    if (retryTimer)
        retryTimer->stop();
    retryCount = 0;
    if (statusTimer)
        statusTimer->stop();
    onStopCapture(); // ends the session with "window_closed"
    QWidget::closeEvent(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    // A closed window can be shown again, and while `closing` is set handlers such as
    // onAboutClicked() return at once.
    closing = false;
    QWidget::showEvent(event);
}

void MainWindow::setSceneFeedEnabled(bool on)
{
    if (!sceneLifecycle || !cameraManager)
        return;
    // A connection handle converts to true while it is connected. Repeating the current state
    // therefore changes nothing; a second connection would deliver each frame to the scene twice.
    if (bool(sceneFeedConnection) == on)
        return;
    if (on) {
        // Reset before connecting, so the first frame of the new feed does not follow on from
        // frames seen before the pause.
        sceneLifecycle->reset();
        sceneFeedConnection = connect(cameraManager, &CameraManager::frameReady, sceneLifecycle,
                                      &SceneLifecycle::onFrame);
    } else {
        QObject::disconnect(sceneFeedConnection);
        sceneFeedConnection = {};
    }
}

void MainWindow::setDiagnosticsVisible(bool on)
{
    diagnosticsVisible = on;
    setSceneFeedEnabled(on);
    if (scannerPage)
        scannerPage->setDiagnosticHintsVisible(on);
    if (tunerLabel) {
        if (!on)
            tunerLabel->clearFields();
        // Switching on with no summary yet leaves the label hidden; the parametersChanged handler
        // shows it once text arrives.
        tunerLabel->setVisible(on && !tunerLabel->fullText().isEmpty());
    }
    // Applies the change now instead of at the next tick, up to a second away.
    updateStatusBar();
}

void MainWindow::onFrameReady(const QImage &frame)
{
    // exchange() reads and clears the flag in one step, so only the first frame after a start
    // updates the status. The flag is cleared even when no session is active.
    if (std::exchange(awaitingFirstFrame, false) && isSessionActive())
        showCaptureStatus();
    frameActivity.onFrame(frame, bracketController);
    feedRecorderFrame(frame);
}

void MainWindow::onAboutClicked()
{
    // The settings pointer is null until it is attached, and the dialog takes a reference, so it
    // must be tested before the dereference.
    if (closing || !serverSettings)
        return;
    auto *dialog = new AboutDialog(*serverSettings, this);
    execDialogGuarded(this, dialog);
}

// Both lambdas write to locals of this call. They are tied to `context`, whose destruction on
// return cuts the connections before a later destroyed signal could reach them.
int execDialogGuarded(QWidget *parent, QDialog *dialog, bool *parentSurvived)
{
    QObject context;
    // A null parent counts as not surviving: *parentSurvived then becomes false although nothing
    // was destroyed.
    bool parentAlive = parent != nullptr;
    bool dialogAlive = true;
    if (parent)
        QObject::connect(parent, &QObject::destroyed, &context,
                         [&parentAlive] { parentAlive = false; });
    QObject::connect(dialog, &QObject::destroyed, &context,
                     [&dialogAlive] { dialogAlive = false; });

    // exec() runs a nested event loop, in which the parent may be deleted and take its child
    // dialog along. Deleting the dialog again would then be a double free, hence the flag.
    const int result = dialog->exec();
    if (dialogAlive)
        delete dialog;
    // A caller that is a member of the parent must not touch its own fields after this call when
    // the value is false.
    if (parentSurvived)
        *parentSurvived = parentAlive;
    return result;
}
