#pragma once

#include "app/CameraComboBox.h"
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

#include <memory>
#include <ostream>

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
    QLabel *fps() const { return w.fpsLabel; }
    ScannerWidget *scanner() const { return w.scannerPage; }
    QStackedWidget *stack() const { return w.stack; }
    bool sceneFeedOn() const { return bool(w.sceneFeedConnection); }
    bool autoStartConsumed() const { return w.autoStartConsumed; }

    void setMandatoryUpdatePending(bool on) { w.mandatoryUpdatePending = on; }
    void setAwaitingCheckBeforeStart(bool on) { w.awaitingCheckBeforeStart = on; }
    void setDiagnostics(bool on) { w.setDiagnosticsVisible(on); }
    void updateControls() { w.updateControls(); }
    void clickCapture() { w.onCaptureToggleClicked(); }
    void refresh() { w.refreshCameraList(false); }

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
    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    std::shared_ptr<FakeUvcDevice> uvc = FakeUvcDevice::typicalMicroscope();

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
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The persistent logger writing into a private folder while the object lives; events() shuts it
// down first, so everything queued is on disk.
class LogCapture
{
public:
    LogCapture()
    {
        LogConfig config;
        config.directory = dir.filePath(QStringLiteral("logs"));
        config.echoToStderr = false;
        config.batchIntervalMs = 1;
        installed = PersistentLogger::install(config);
    }
    ~LogCapture() { PersistentLogger::shutdown(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return installed; }

    QList<QJsonObject> events(const QString &name)
    {
        PersistentLogger::shutdown();
        QList<QJsonObject> found;
        QFile file(dir.filePath(QStringLiteral("logs/quorvanta.jsonl")));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QLatin1StringView("event")).toString() == name)
                found.append(object);
        }
        return found;
    }

private:
    QTemporaryDir dir;
    bool installed = false;
};

} // namespace windowtest
