// Scan sessions ("scan_start"/"scan_end"), the decoded code's result page and its actions.

#include "app/CameraComboBox.h"
#include "app/FieldLineLabel.h"
#include "app/GiisDmdkClient.h"
#include "app/MainWindow.h"
#include "app/ResultWidget.h"
#include "app/ScanSessionId.h"
#include "app/ScannerWidget.h"
#include "app/boxes/MessageBoxes.h"
#include "camera/ExposureBracketController.h"
#include "camera/JewelryTuner.h"
#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"
#include "platform/PlatformAdvice.h"
#include "telemetry/DatasetRecorder.h"
#include "vision/SceneLifecycle.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>

// Brackets each scan between a start and an end record and moves the window between the scanner
// page and the result page. Beginning a session gives one new id to the decoder, the recorder and
// the log; ending it logs the decoder's counters and clears the id, so whatever needs the id must
// run before the end. A found code stops the decoder, closes the session and shows the result, and
// going back resets the per-scan state and opens a new session if the camera still captures.
// Beginning while a session is active first ends the old one as "restarted", so sessions never
// overlap.
void MainWindow::beginScanSession()
{
    if (sessionActive)
        endScanSession(QStringLiteral("restarted"), QString(), QString());
    sessionActive = true;
    scanSessionId = newScanSessionId();
    decoder->setSessionId(scanSessionId);
    sessionTimer.start();

    const bool hasRow = cameraCombo && cameraCombo->currentIndex() >= 0;
    const QSize resolution = cameraManager->currentResolution();
    if (recorder) {
        recorder->setClipContext(buildClipContext());
        recorder->startSession(scanSessionId);
    }
    PersistentLogger::logEvent(
        QStringLiteral("scan_start"),
        {{QStringLiteral("session"), scanSessionId},
         {QStringLiteral("cameraName"), hasRow ? cameraCombo->currentText() : QString()},
         {QStringLiteral("cameraId"), hasRow ? currentCameraId() : QString()},
         {QStringLiteral("width"), resolution.width()},
         {QStringLiteral("height"), resolution.height()},
         {QStringLiteral("decoderThreads"), decoder->fastThreadCount()},
         {QStringLiteral("decoderSessionId"), decoder->decoderSessionId()}});
}

void MainWindow::endScanSession(const QString &reason, const QString &uin, const QString &error)
{
    // Makes a repeated end harmless: the first call writes the record, and later ones return until
    // a new session begins.
    if (!sessionActive)
        return;
    // The camera manager and the decoder are both optional here. Without a manager the record
    // carries -1 by -1 and 0 fps; without a decoder the counters are left out.
    const QSize resolution = cameraManager ? cameraManager->currentResolution() : QSize(-1, -1);
    // QJsonValue has no constructor for unsigned 64-bit numbers, so the counters go through qint64
    // to avoid an ambiguous conversion.
    const auto count = [](quint64 value) { return QJsonValue(qint64(value)); };
    QJsonObject fields{
        {QStringLiteral("session"), scanSessionId},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("durationMs"), sessionTimer.isValid() ? sessionTimer.elapsed() : 0},
        {QStringLiteral("fps"), cameraManager ? cameraManager->currentFps() : 0.0},
        {QStringLiteral("width"), resolution.width()},
        {QStringLiteral("height"), resolution.height()},
    };
    if (decoder) {
        fields.insert(QStringLiteral("framesReceived"), count(decoder->framesReceived()));
        fields.insert(QStringLiteral("framesProcessed"), count(decoder->framesProcessed()));
        fields.insert(QStringLiteral("framesDropped"), count(decoder->framesDropped()));
        fields.insert(QStringLiteral("framesIdle"), count(decoder->framesIdle()));
        fields.insert(QStringLiteral("decodes"), count(decoder->decodes()));
        fields.insert(QStringLiteral("fastAttempts"), count(decoder->fastAttempts()));
        fields.insert(QStringLiteral("fastCandidates"), count(decoder->fastCandidates()));
        fields.insert(QStringLiteral("fallbackBatches"), count(decoder->fallbackBatches()));
        fields.insert(QStringLiteral("moduleObservations"), count(decoder->moduleObservations()));
        fields.insert(QStringLiteral("fusionAttempts"), count(decoder->fusionAttempts()));
        fields.insert(QStringLiteral("fusionHits"), count(decoder->fusionHits()));
        fields.insert(QStringLiteral("fusionRejected"), count(decoder->fusionRejected()));
        // The position of a key is the strategy number passed to strategyDispatches: 0 is logged
        // as "raw", 5 as "dotPeen". The order and the loop bound of 6 have to change together with
        // the decoder's numbering.
        static const char *const strategyKeys[] = {"raw",     "elongated", "brightRoi",
                                                   "deGlare", "libDmtx",   "dotPeen"};
        QJsonObject dispatches;
        for (int strategy = 0; strategy < 6; ++strategy)
            dispatches.insert(QLatin1StringView(strategyKeys[strategy]),
                              count(decoder->strategyDispatches(strategy)));
        fields.insert(QStringLiteral("strategyDispatches"), dispatches);
    }
    // The record holds the length and the fingerprint of the code, not its text.
    if (!uin.isEmpty()) {
        fields.insert(QStringLiteral("uinLength"), qint64(uin.size()));
        fields.insert(QStringLiteral("uinFingerprint"), logging::uinFingerprint(uin));
    }
    if (!error.isEmpty())
        fields.insert(QStringLiteral("error"), error);
    PersistentLogger::logEvent(QStringLiteral("scan_end"), fields);
    // A decoded session ends in the recorder through its decode report.
    if (recorder && reason != QLatin1StringView("decoded"))
        recorder->stopSession(reason);

    // The state is cleared only after the record is written and the recorder is stopped, since the
    // fields above use the id and the timer.
    sessionActive = false;
    if (decoder)
        decoder->setSessionId(QString());
    scanSessionId.clear();
    sessionTimer.invalidate();
}

// Shuts the scan down before showing anything: cycling pauses and the decoder stops first, so the
// counters are read after the stop.
void MainWindow::onBarcodeFound(const QString &text, const QImage &frame)
{
    frameActivity.reset(false, bracketController);
    bracketController->pause();
    tuner->onBarcodeFound();
    sceneLifecycle->markDecoded();
    decoder->stop();
    // Has to precede endScanSession, which clears the session id and, for the reason "decoded",
    // leaves the recorder's session to this report.
    noteDecodedToRecorder(text, frame);
    endScanSession(QStringLiteral("decoded"), text, QString());

    // The page may turn the decoded frame into its own snapshot; without a page the frame is shown
    // as it came.
    const QImage snapshot = scannerPage ? scannerPage->snapshotFrame(frame) : frame;
    resultPage->setResult(text, snapshot);
    // Page 1 of the stack is the result, page 0 the scanner that onBackToScan returns to.
    stack->setCurrentIndex(1);
    resultPage->focusBackButton();
    setStatusText(QStringLiteral("Код найден: %1").arg(text));
}

void MainWindow::onBackToScan()
{
    if (closing)
        return;
    // A pending mandatory update keeps the operator on the result page and brings up the offer
    // again instead of a new scan.
    if (mandatoryUpdatePending) {
        offerCachedMandatoryUpdate();
        return;
    }
    stack->setCurrentIndex(0);
    tuner->reset();
    sceneLifecycle->reset();
    const bool capturing = cameraManager->isCapturing();
    // The camera may have stopped while the result was shown, so the state read here decides both
    // the reset and whether scanning restarts.
    decoder->resetSession(capturing);
    frameActivity.reset(true, bracketController);
    tunerLabel->clearFields();
    if (capturing) {
        decoder->start();
        // The decoder was stopped when the code was found and runs again before the session opens;
        // the bracket, paused at the same moment, resumes last.
        beginScanSession();
        bracketController->resume();
        setStatusText(QStringLiteral("Сканирование..."));
        return;
    }
    // Without a capture no session is opened, and the status separates a camera that failed from
    // one that was simply stopped.
    setStatusText(lastCameraError
                      ? platform::cameraNotRunningStatus()
                      : QStringLiteral("Остановлено"));
}

void MainWindow::onVerifyBarcode(const QString &code)
{
    // The usual path ends here; the box below is only the fallback for a browser that did not
    // open.
    if (uinCheckClient->openCheckPage(code)) {
        setStatusText(QStringLiteral("Открыта проверка в ГИИС ДМДК"));
        return;
    }
    setStatusText(QStringLiteral("Не удалось открыть браузер"));
    if (closing)
        return;
    // Taken into a local before the box runs, because the same text serves as the details of the
    // message and as the clipboard content.
    const QString address = uinCheckClient->checkUrl(code).toString();
    UserFacingError error;
    error.title = QStringLiteral("Проверка в ГИИС ДМДК");
    error.message =
        QStringLiteral("Не удалось автоматически открыть страницу проверки в браузере.");
    error.hints = {
        QStringLiteral("Нажмите «Скопировать ссылку», откройте браузер вручную и вставьте "
                       "адрес в адресную строку."),
        platform::defaultBrowserHint()};
    error.details = address;
    QMessageBox *box = makeUserErrorBox(this, QMessageBox::Warning, error, QMessageBox::NoButton,
                                        QMessageBox::NoButton);
    QPushButton *copy =
        box->addButton(QStringLiteral("Скопировать ссылку"), QMessageBox::ActionRole);
    box->addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    box->setDefaultButton(copy);
    bool copyClicked = false;
    // Captures a local by reference, which holds because the box runs modally inside this call.
    // The box is the context object, so the connection ends with it.
    connect(box, &QMessageBox::buttonClicked, box,
            [&copyClicked, copy](QAbstractButton *button) { copyClicked = button == copy; });
    bool windowSurvived = false;
    execDialogGuarded(this, box, &windowSurvived);
    // The survival flag comes first: if the window is gone, the status bar at the end must not be
    // touched.
    if (!windowSurvived || !copyClicked || !QApplication::clipboard())
        return;
    QApplication::clipboard()->setText(address);
    statusBar()->showMessage(QStringLiteral("Ссылка ГИИС ДМДК скопирована в буфер обмена"), 2500);
}

void MainWindow::onCodeCopied()
{
    statusBar()->showMessage(QStringLiteral("Код скопирован в буфер обмена"), 2000);
}

void MainWindow::onScanZoneChanged(const QRect &zone)
{
    if (decoder) {
        decoder->setManualRoi(zone);
        // Results gathered in the old zone do not belong to the new one, so the decoder starts
        // afresh right after the zone is set.
        decoder->resetSession(true);
    }
    // The clip context is tied to a session; outside one, beginScanSession builds it anew.
    if (sessionActive)
        refreshClipContext();
}
