// Starting and stopping the camera, and what the window does when the camera reports a start,
// a stop or an error.

#include "app/CameraComboBox.h"
#include "app/FieldLineLabel.h"
#include "app/MainWindow.h"
#include "app/ScannerWidget.h"
#include "app/boxes/MessageBoxes.h"
#include "camera/ExposureBracketController.h"
#include "camera/JewelryTuner.h"
#include "logging/CameraPrivacy.h"
#include "logging/PersistentLogger.h"
#include "platform/CameraPrivacySettings.h"
#include "platform/PlatformAdvice.h"
#include "update/UpdateClient.h"
#include "vision/SceneLifecycle.h"

#include <QDebug>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

// One button both starts and stops. A click while the camera is still stopping is ignored, since
// it could mean neither; an idle or failed camera falls through to onStartCapture().
void MainWindow::onCaptureToggleClicked()
{
    if (cameraManager) {
        if (cameraManager->state() == CameraState::Stopping)
            return;
        if (cameraManager->isStartingOrActive()) {
            onStopCapture();
            return;
        }
    }
    onStartCapture();
}

// Failure can arrive in two ways: startCapture() returns false, or onCameraErrorDetailed() runs
// during the call. The flag cameraErrorReported joins the two, so that the operator gets one
// message box and not two.
void MainWindow::onStartCapture()
{
    if (closing || !cameraManager)
        return;
    if (updateGateBlocksStart())
        return;
    qDebug() << "Starting capture...";

    // The combo can show a camera that the manager no longer holds, for example after an error. It
    // is selected again here, but not while a stop is still in progress.
    if (hasCameraSelection() && !cameraManager->hasCamera() &&
        (cameraManager->state() == CameraState::Idle ||
         cameraManager->state() == CameraState::Failing))
        cameraManager->selectCamera(currentCameraId());

    QPointer<MainWindow> self(this);
    // Both flags are set before startCapture(), because the camera's handlers may run inside that
    // call and they read or change them. Setting them afterwards would wipe out an error already
    // reported.
    cameraErrorReported = false;
    awaitingFirstFrame = true;
    const bool started = cameraManager->startCapture();
    if (!self)
        return;
    // The window began to close during the start: the capture just opened is stopped again and no
    // control is touched.
    if (closing) {
        if (started)
            cameraManager->stopCapture();
        return;
    }
    if (started) {
        stack->setCurrentIndex(0);
        if (!cameraManager->isCapturing())
            setStatusText(QStringLiteral("Запуск камеры..."));
        updateControls();
        return;
    }
    // Reads the flag and clears it in one step. When it was set, onCameraErrorDetailed() has
    // already queued a box with the details, and the general one below is left out.
    const bool errorReported = std::exchange(cameraErrorReported, false);
    updateControls();
    if (!errorReported)
        showStartFailedBox();
}

// The fallback for a start that failed without any report from the camera, so it can offer general
// hints only.
void MainWindow::showStartFailedBox()
{
    UserFacingError error;
    error.title = QStringLiteral("Камера");
    error.message = QStringLiteral("Не удалось запустить камеру.");
    error.hints = {
        QStringLiteral("Подождите 1–2 секунды, если камера ещё завершает предыдущую остановку, и "
                       "нажмите «Старт»."),
        platform::cameraStartFailedAccessHint(),
        QStringLiteral("Закройте другие программы, использующие камеру, или переподключите "
                       "USB-кабель."),
    };
    execDialogGuarded(this, makeUserErrorBox(this, QMessageBox::Warning, error, QMessageBox::Ok,
                                             QMessageBox::Ok));
}

// The stop asked for by the window itself: the operator's click, a camera switch, closing, or a
// start that is no longer allowed. Callers must expect the window to be gone afterwards and check
// for it before using members.
void MainWindow::onStopCapture()
{
    // While this is set onCameraCaptureStopped() returns at once; a stop reported inside
    // stopCapture() would otherwise run the clean-up twice and log a second reason.
    operatorStopInProgress = true;
    const auto clearFlag = qScopeGuard([this] { operatorStopInProgress = false; });

    stopScanning(closing ? QStringLiteral("window_closed") : QStringLiteral("operator_stop"),
                 QString(), false);
    if (cameraManager)
        cameraManager->stopCapture();
    // If the camera is still stopping, the UVC control stays open here. When the stop is reported
    // later, the flag is down again and onCameraCaptureStopped() closes the control through
    // stopScanning().
    if (!cameraManager || cameraManager->state() == CameraState::Idle)
        uvcControl->close();
    updateControls();
    setStatusText(mandatoryUpdatePending ? QStringLiteral("Требуется обязательное обновление")
                                         : QStringLiteral("Остановлено"));
}

// The clean-up shared by the operator's stop, a stop by the camera and a camera error. It ends the
// scan session and returns decoder, tuner and display to rest, but does not stop the camera: that
// is left to the caller.
void MainWindow::stopScanning(const QString &reason, const QString &error, bool releaseUvc)
{
    const int mode = lightingModeIndex;
    frameActivity.reset(true, bracketController);
    bracketController->setCycling(false);
    lightingModeIndex = mode; // the cycling handler may have moved it

    if (scannerPage) {
        // Needs the UVC control's state from before the close further down, so the display is
        // updated first.
        scannerPage->setCyclingDisplay(mode == 0 && uvcControl->isOpen());
        scannerPage->resetDisplay();
    }
    // A suspension set for the lighting of this session must not carry over into the next one.
    decoder->setFrameStackSuspended(false);
    decoder->stop();
    endScanSession(reason, QString(), error);
    decoder->resetSession(false);
    tuner->setEnabled(false);
    sceneLifecycle->reset();
    if (releaseUvc)
        uvcControl->close();
    tunerLabel->clearFields();
    tunerLabel->hide();
}

// The camera is running; now decoding, the scan session and the UVC control follow, in that order.
// The permission checks are repeated because closing or an update may have come up since
// onStartCapture().
void MainWindow::onCameraCaptureStarted()
{
    if (closing) {
        onStopCapture();
        return;
    }
    if (mandatoryUpdatePending || !isScanningAllowed()) {
        onStopCapture();
        offerCachedMandatoryUpdate();
        return;
    }
    qDebug() << "Capture started OK";
    lastCameraError.reset();

    QSettings settings;
    // Read at each start, so a changed setting takes effect with the next capture. Without a
    // stored value the automatic region is on.
    decoder->setAutoEyepieceRoi(
        settings.value(QStringLiteral("decoder/autoEyepieceRoiV2"), true).toBool());
    decoder->setRescueThrottle(true);
    decoder->start();
    beginScanSession();
    showCaptureStatus();

    // The stored value may be out of range, so it is clamped; with nothing stored the current mode
    // stays. It has to be settled before openUvcControl(), which applies it.
    lightingModeIndex = clampedLightingMode(
        settings.value(QStringLiteral("camera/lightingModeIndex"), lightingModeIndex).toInt());
    if (cameraCombo && cameraCombo->currentIndex() >= 0)
        openUvcControl();
    // Comes after the UVC control was opened, so that the clip context records its real state and
    // exposure.
    refreshClipContext();

    stack->setCurrentIndex(0);
    updateControls();
    showCaptureStatus();
    // With a single camera any successful start counts as the automatic one: after a stop the
    // window does not start it again by itself.
    if (cameraCombo && cameraCombo->count() == 1)
        autoStartConsumed = true;
}

// The status follows the camera: it scans only once the first frame is on screen.
void MainWindow::showCaptureStatus()
{
    setStatusText(awaitingFirstFrame ? QStringLiteral("Запуск камеры...")
                                     : QStringLiteral("Сканирование..."));
}

// Tries the device path first and the camera's display name second. Capture does not depend on the
// result: without UVC control scanning goes on, only exposure cycling and the tuner are missing.
void MainWindow::openUvcControl()
{
    const QString id = currentCameraId();
    const QString name = cameraCombo->currentText();
    qDebug() << "MainWindow: attempting UVC open. camId=" << id << " camName=" << name;
    bool opened = uvcControl->openByDevicePath(id);
    qDebug() << "MainWindow: openByDevicePath ->" << opened;
    if (!opened) {
        opened = uvcControl->openByName(name);
        qDebug() << "MainWindow: openByName fallback ->" << opened;
    }
    if (!opened) {
        qDebug() << "MainWindow: UVC control unavailable for" << name;
        // The controller is detached and its cycling stopped, and the frame stack resumed, so that
        // nothing waits for lighting changes that cannot happen.
        bracketController->setUvcControl(nullptr);
        bracketController->setCycling(false);
        decoder->setFrameStackSuspended(false);
        scannerPage->setCyclingDisplay(false);
        return;
    }
    // The saved values go in first; a lighting mode applied below may then override the exposure.
    restoreExposureAndWhiteBalance();
    tuner->setEnabled(true);
    qDebug() << "MainWindow: tuner enabled =" << tuner->isEnabled();

    bracketController->setUvcControl(uvcControl);
    // A negative index means that no lighting mode is chosen, so cycling is switched off and the
    // restored exposure stays in force.
    if (lightingModeIndex < 0) {
        bracketController->setCycling(false);
        decoder->setFrameStackSuspended(false);
        scannerPage->setCyclingDisplay(false);
        frameActivity.reset(true, bracketController);
    } else {
        setLightingMode(lightingModeIndex);
    }
}

void MainWindow::restoreExposureAndWhiteBalance()
{
    QSettings settings;
    // With neither key stored the exposure is not touched and the device keeps its own.
    if (settings.contains(QStringLiteral("camera/autoExposure")) ||
        settings.contains(QStringLiteral("camera/exposure"))) {
        const bool automatic =
            settings.value(QStringLiteral("camera/autoExposure"), false).toBool();
        const int exposure = settings.value(QStringLiteral("camera/exposure"), 0).toInt();
        // The second argument asks for manual exposure. A stored exposure of -6 without the
        // automatic key gives automatic = false and thus setExposure(-6, true).
        uvcControl->setExposure(exposure, !automatic);
        qDebug() << "MainWindow: restored exposure =" << exposure << " auto=" << automatic;
    }
    const bool autoWhiteBalance =
        settings.value(QStringLiteral("camera/autoWhiteBalance"), true).toBool();
    // A stored temperature is sent only when automatic white balance was turned off; otherwise it
    // would be overruled at once.
    if (!autoWhiteBalance && settings.contains(QStringLiteral("camera/whiteBalance"))) {
        const int kelvin = settings.value(QStringLiteral("camera/whiteBalance")).toInt();
        uvcControl->setWhiteBalance(kelvin);
        qDebug() << "MainWindow: restored white balance =" << kelvin;
    }
    uvcControl->setWhiteBalanceAuto(autoWhiteBalance);
    qDebug() << "MainWindow: restored auto WB =" << autoWhiteBalance;
}

// Handles stops that the window did not ask for, such as a pulled cable, and the late end of one
// it did.
void MainWindow::onCameraCaptureStopped()
{
    if (operatorStopInProgress)
        return;
    stopScanning(QStringLiteral("camera_stopped"), QString(), true);
    updateControls();
    if (mandatoryUpdatePending)
        return;
    setStatusText(!cameraManager || cameraManager->hasCamera()
                      ? QStringLiteral("Остановлено")
                      : QStringLiteral("Камера отключена — подключите USB-камеру"));
}

// Takes a plain int because CameraErrorInfo carries the kind that way; a value without a case of
// its own gets the general text.
QString MainWindow::cameraErrorStatusText(int kind)
{
    switch (CameraErrorKind(kind)) {
    case CameraErrorKind::WindowsPrivacyBlocked:
        return QStringLiteral("Доступ к камере отключён в настройках Windows");
    case CameraErrorKind::AccessBlockedOrDenied:
        return platform::cameraAccessBlockedStatus();
    case CameraErrorKind::DeviceBusy:
        return QStringLiteral("Камера занята другим приложением");
    case CameraErrorKind::NoFramesReceived:
    case CameraErrorKind::StreamStalled:
        return QStringLiteral("Нет изображения с камеры");
    default:
        return QStringLiteral("Камера не запущена");
    }
}

void MainWindow::onCameraErrorDetailed(const CameraErrorInfo &info)
{
    cameraErrorReported = true;
    // Kept beyond this call: updateOverlay() builds its error card from it until a start succeeds
    // or the camera list changes.
    lastCameraError = info;
    // Logged before stopScanning(), while the session that the error belongs to is still open.
    PersistentLogger::logEvent(
        QStringLiteral("camera_error"),
        {{QStringLiteral("session"), scanSessionId},
         {QStringLiteral("kind"), cameraErrorKindName(info.kind)},
         {QStringLiteral("cameraName"), info.cameraName},
         {QStringLiteral("message"), info.message},
         {QStringLiteral("technicalDetail"), info.technicalDetail},
         {QStringLiteral("windowsCameraPrivacy"), consentName(cameraPrivacyConsent())}});
    stopScanning(QStringLiteral("camera_error"), info.message, true);
    updateControls();
    setStatusText(cameraErrorStatusText(info.kind));
    // The report arrives inside the camera's own signal; a modal loop here would let deferred
    // deletes remove that camera while it is still emitting. The box waits for the event loop.
    if (!closing)
        QTimer::singleShot(0, this, [this, info] {
            // Checked once more, as the window may have begun to close while the box was waiting.
            // The error was captured by value, because the signal's reference has ended by now.
            if (!closing)
                showCameraErrorBox(info);
        });
}

void MainWindow::showCameraErrorBox(const CameraErrorInfo &info)
{
    QMessageBox *box = makeUserErrorBox(this, QMessageBox::Warning, cameraErrorGuidance(info),
                                        QMessageBox::NoButton, QMessageBox::NoButton);
    // Stays null when there is no camera to retry with; the default button then falls back to
    // closing the box.
    QPushButton *retry = nullptr;
    if (hasCameraSelection() && info.kind != int(CameraErrorKind::NoCameraSelected))
        retry = box->addButton(QStringLiteral("Повторить запуск"), QMessageBox::AcceptRole);
    QPushButton *privacy = nullptr;
    const int kind = info.kind;
    // Only where the system has a camera privacy page to open.
    if ((kind == 1 || kind == 2 || kind == 5 || kind == 6) &&
        platform::cameraPrivacySettingsUrl().has_value())
        privacy =
            box->addButton(QStringLiteral("Настройки камеры Windows"), QMessageBox::ActionRole);
    QPushButton *close = box->addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    box->setDefaultButton(retry ? retry : close);

    enum class Choice
    {
        None,
        Retry,
        PrivacySettings
    };
    Choice choice = Choice::None; // taken while the box lives
    // A button that was not added is null and never equals the clicked one, so its choice cannot
    // come up by mistake.
    connect(box, &QMessageBox::buttonClicked, box, [&choice, retry, privacy](QAbstractButton *b) {
        choice = b == retry ? Choice::Retry : b == privacy ? Choice::PrivacySettings : Choice::None;
    });
    bool windowSurvived = false;
    execDialogGuarded(this, box, &windowSurvived);
    // The window can be destroyed while the modal loop runs; then no member may be touched any
    // more.
    if (!windowSurvived)
        return;
    if (choice == Choice::PrivacySettings) {
        if (!openCameraPrivacySettings())
            statusBar()->showMessage(
                QStringLiteral("Откройте вручную: Параметры Windows → Конфиденциальность → Камера"),
                6000);
    } else if (choice == Choice::Retry && !closing) {
        // Queued, so that this method has returned before the start, which may bring up a box of
        // its own.
        QTimer::singleShot(0, this, [this] { onStartCapture(); });
    }
}

// Each early return before the last lines leaves autoStartConsumed alone, so a later call can
// still succeed, for instance once the update check has finished.
void MainWindow::autoStartIfSingleCamera()
{
    if (closing || autoStartConsumed || pendingUpdate || updateDialogOpen)
        return;
    if (!cameraCombo || cameraCombo->count() != 1 || !hasCameraSelection())
        return;
    if (mandatoryUpdatePending || (updateClient && !updateClient->hasCompletedCheck()))
        return;
    if (cameraManager && cameraManager->isStartingOrActive())
        return;
    // Set before the start, so a failing camera is not started automatically over and over.
    autoStartConsumed = true;
    onStartCapture();
}
