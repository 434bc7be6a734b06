/*
 * Puts a main window on fake devices and opens its private members to tests. Rig owns the fakes,
 * and seams() packs them for the window's constructor. MainWindowTestAccess then reads and drives
 * that window, while flushEvents() lets queued work run between steps. The access object holds
 * just a reference, so the window must outlive it.
 */
#pragma once

#include "LogCapture.h"

#include "app/CameraComboBox.h"
#include "app/FieldLineLabel.h"
#include "app/MainWindow.h"
#include "app/ScannerWidget.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/FakePropertyBackend.h"
#include "camera/testing/VideoFrameFactory.h"
#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <optional>
#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the global namespace
// with QString. It makes a failed comparison show readable text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Reaches the window's private state for the tests.
class MainWindowTestAccess
{
public:
    explicit MainWindowTestAccess(MainWindow &window) : w(window) {}

    CameraComboBox *combo() const { return w.cameraCombo; }
    QPushButton *captureButton() const { return w.captureToggleBtn; }
    QLabel *status() const { return w.statusLabel; }
    FieldLineLabel *fps() const { return w.fpsLabel; }
    FieldLineLabel *tuner() const { return w.tunerLabel; }
    ScannerWidget *scanner() const { return w.scannerPage; }
    QStackedWidget *stack() const { return w.stack; }
    bool sceneFeedOn() const { return bool(w.sceneFeedConnection); }
    bool autoStartConsumed() const { return w.autoStartConsumed; }

    // Sets the flag alone, without going through the handlers that would normally change it.
    void setMandatoryUpdatePending(bool on) { w.mandatoryUpdatePending = on; }
    void setAwaitingCheckBeforeStart(bool on) { w.awaitingCheckBeforeStart = on; }
    void setDiagnostics(bool on) { w.setDiagnosticsVisible(on); }
    void setStatusText(const QString &text) { w.setStatusText(text); }
    void updateControls() { w.updateControls(); }
    void clickCapture() { w.onCaptureToggleClicked(); }
    void refresh() { w.refreshCameraList(false); }

    // Update gate
    bool mandatoryUpdatePending() const { return w.mandatoryUpdatePending; }
    bool optionalOfferDeclined() const { return w.optionalOfferDeclined; }
    bool updateDialogOpen() const { return w.updateDialogOpen; }
    QTimer *retryTimer() const { return w.retryTimer; }
    int retryCount() const { return w.retryCount; }
    // Calls the handler directly, so a test need not wait for the timer to expire; the timer
    // itself is not touched here.
    void fireRetry() { w.onRetryTimer(); }
    void checkUpdatesFromMenu() { w.onCheckUpdatesClicked(); }
    void storePending(const UpdateInfo &info, bool userInitiated, bool startAfter)
    {
        w.storePendingUpdate(info, userInitiated, startAfter);
    }
    // The offer is copied out, so the result stays usable after the window drops or replaces its
    // pending update.
    std::optional<UpdateInfo> pendingOffer() const
    {
        return w.pendingUpdate ? std::optional<UpdateInfo>(w.pendingUpdate->info) : std::nullopt;
    }
    // Also false when nothing is pending; pendingOffer() tells the two cases apart.
    bool pendingUserInitiated() const { return w.pendingUpdate && w.pendingUpdate->userInitiated; }
    bool pendingStartAfter() const { return w.pendingUpdate && w.pendingUpdate->startAfter; }

    // Dataset capture
    telemetry::DatasetRecorder *recorder() const { return w.recorder; }
    telemetry::DatasetUploader *uploader() const { return w.uploader; }
    telemetry::ClipContext clipContext() { return w.buildClipContext(); }
    telemetry::RuntimeMetricsSnapshot metrics() const
    {
        // Passes this window's own camera manager and decoder, since the collecting function is
        // called on the class and not on the window.
        return MainWindow::collectRuntimeMetrics(w.cameraManager, w.decoder);
    }
    void endSession() { w.endScanSession(QStringLiteral("decoded"), QString(), QString()); }

private:
    MainWindow &w;
};

namespace windowtest {

inline const QString firstId = QStringLiteral("/dev/video0");
inline const QString secondId = QStringLiteral("/dev/video2");

// The fake camera system, a decoder that never reads anything (and no neural models) and a
// scripted UVC microscope behind the window.
struct Rig
{
    // Shared with the window, so a test can go on changing the fakes through the rig after the
    // window is built.
    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    std::shared_ptr<FakeUvcDevice> uvc = FakeUvcDevice::typicalMicroscope();

    // Repeated calls hand out the same fakes, so windows built from one rig share their cameras
    // and microscope.
    MainWindowSeams seams() const
    {
        MainWindowSeams seams;
        seams.cameras = cameras;
        seams.decode = [](const QImage &, dmx::PreprocessStrategy) { return dmx::DecodeOutcome{}; };
        seams.neuralDetector = [] { return std::unique_ptr<NeuralDataMatrixDetector>(); };
        seams.uvcBackends = fakeBackendFactory(uvc);
        return seams;
    }

    FakeCamera *camera(const QString &id = QString()) const { return cameras->camera(id); }
};

inline void flushEvents()
{
    // Handling one event may post another or call deleteLater(), hence several rounds. Deferred
    // deletes are sent explicitly because processEvents() alone may leave them waiting. If a
    // handler in round one deletes an object whose destructor posts an event, round two delivers
    // it; a chain longer than three rounds can leave work behind.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace windowtest
