// Dataset capture fed from the window: the capture switch, the uploader, frames, geometry and
// decode reports of running scan sessions, the clip context and the runtime metrics.

#include "app/CameraComboBox.h"
#include "app/MainWindow.h"
#include "app/ScannerWidget.h"
#include "app/Startup.h"
#include "camera/CameraDeviceIds.h"
#include "telemetry/DatasetRecorder.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTimer>

namespace {

// Takes the first file that can be read and is not empty. Where neither exists the result is
// empty, and the machine simply has no fingerprint.
QByteArray systemMachineId()
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            // Trimming drops the line end, which would otherwise change the hash; the limit keeps
            // an odd file from being read whole.
            const QByteArray id = file.read(256).trimmed();
            if (!id.isEmpty())
                return id;
        }
    }
    return {};
}

} // namespace

// Worked out on the first call and kept for the life of the process, including an empty result.
QString machineFingerprintShort()
{
    // The system's machine id must not leave the machine as it is: a keyed hash of it is as
    // stable but tells nothing that another program could match.
    static const QString fingerprint = [] {
        const QByteArray id = systemMachineId();
        if (id.isEmpty())
            return QString();
        // The machine id is the message and the fixed text is the key. Changing a single letter of
        // that text gives every machine a new fingerprint and breaks the link to data recorded
        // earlier.
        const QByteArray digest = QMessageAuthenticationCode::hash(
            id, QByteArrayLiteral("Quorvanta dataset machine fingerprint"),
            QCryptographicHash::Sha256);
        return abbreviateId(QString::fromLatin1(digest.toHex()));
    }();
    return fingerprint;
}

// Connects the recorder to the server settings, creates the uploader for its spool directory and
// queues the automatic start. Without settings it returns before all of this.
void MainWindow::setupDatasetUpload(telemetry::ServerSettings *settings,
                                    telemetry::AccessTokenProvider *tokens)
{
    serverSettings = settings;
    tokenProvider = tokens;
    if (!settings)
        return;
    if (recorder) {
        // The signal reports changes only, so the present value has to be passed on by hand first.
        recorder->setCaptureEnabled(settings->datasetCaptureEnabled());
        connect(settings, &telemetry::ServerSettings::datasetCaptureEnabledChanged, this,
                [this](bool enabled) {
                    if (recorder)
                        recorder->setCaptureEnabled(enabled);
                });
        // The member points to the new uploader before the old one is deleted, so it never refers
        // to a dead object.
        delete std::exchange(
            uploader, new telemetry::DatasetUploader(settings, tokens, recorder->spoolDir()));
        uploader->scheduleUpload(1500);
    }
    // Runs once the event loop is reached; the method itself decides whether a start is allowed at
    // that point.
    QTimer::singleShot(0, this, [this] { autoStartIfSingleCamera(); });
}

// Takes a snapshot of camera, exposure, decoder and program. Each part may be absent, and then a
// neutral value is entered, so it can be called at any stage of the window's life.
telemetry::ClipContext MainWindow::buildClipContext()
{
    telemetry::ClipContext context;
    const bool hasRow = cameraCombo && cameraCombo->currentIndex() >= 0;
    if (hasRow) {
        context.cameraName = cameraCombo->currentText();
        const QPair<QString, QString> ids = cameraUsbIds(currentCameraId());
        context.cameraVid = ids.first;
        context.cameraPid = ids.second;
    }
    context.exposurePreset = lightingModeCaption();
    context.machineFpShort = machineFingerprintShort();
    context.appVersion = QCoreApplication::applicationVersion();
    context.cameraPixelFormat = cameraManager ? cameraManager->pixelFormatName() : QString();
    context.cameraCount = cameraCombo ? cameraCombo->count() : 0;
    context.uvcOpen = uvcControl && uvcControl->isOpen();
    // An open UVC control supplies its exposure; otherwise the camera's compensation is used, and
    // 0 when there is no camera either. Read it together with uvcOpen, which tells the two scales
    // apart.
    context.uvcExposure = context.uvcOpen ? uvcControl->exposure()
                          : cameraManager ? cameraManager->exposureCompensation()
                                          : 0;
    context.autoEyepieceRoi = decoder ? decoder->autoEyepieceRoi() : true;
    // An empty zone means that none was drawn; resetForCamera() sets just that.
    context.manualRoiActive = scannerPage && !scannerPage->scanZone().isEmpty();
    context.decoderFastThreads = decoder ? decoder->fastThreadCount() : 0;
    context.decoderRescueThreads = decoder ? decoder->rescueThreadCount() : 0;
    context.haveLibdmtx = true;
    context.neuralDetectorReady = decoder && decoder->neuralDetectorReady();
    return context;
}

// Call it after changes to the camera or lighting. Outside a session it does nothing.
void MainWindow::refreshClipContext()
{
    if (recorder && sessionActive)
        recorder->setClipContext(buildClipContext());
}

// Frames that arrive outside a scan session are dropped. Without a decoder the callback yields no
// region, and the frame is offered without one.
void MainWindow::feedRecorderFrame(const QImage &frame)
{
    // With capture off no frame is even copied into the queue.
    if (!sessionActive || !recorder || !recorder->isCaptureEnabled())
        return;
    // The region takes the decoder's lock: read it only for the frames the throttle keeps.
    recorder->addFrame(frame, [this] { return decoder ? decoder->currentRoi() : std::nullopt; });
}

// Joins the decoded text and its frame with what the decoder remembers of its last success, so it
// should be called before another decode replaces that.
void MainWindow::noteDecodedToRecorder(const QString &text, const QImage &frame)
{
    if (!recorder || !sessionActive)
        return;
    const LastDecodeInfo info = decoder ? decoder->lastDecodeInfo() : LastDecodeInfo();
    telemetry::DecodeEvent event;
    event.code = text;
    event.frame = frame;
    event.strategy = info.strategy;
    event.decodePath = info.path;
    // A session timer that was never started yields 0 instead of a meaningless time.
    event.timeToDecodeMs = sessionTimer.isValid() ? sessionTimer.elapsed() : 0;
    event.eyepieceRoi = decoder ? decoder->currentRoi() : std::nullopt;
    event.quad = info.corners;
    recorder->noteDecoded(event);
}

// Uses its arguments alone; the parameter named decoder hides the window's member. With no decoder
// the counters keep their defaults and only the camera's frame rate is filled in.
telemetry::RuntimeMetricsSnapshot MainWindow::collectRuntimeMetrics(const CameraManager *camera,
                                                                    const BarcodeDecoder *decoder)
{
    telemetry::RuntimeMetricsSnapshot metrics;
    if (camera)
        metrics.cameraLiveFps = camera->currentFps();
    if (!decoder)
        return metrics;
    metrics.framesReceived = decoder->framesReceived();
    metrics.framesProcessed = decoder->framesProcessed();
    metrics.framesDropped = decoder->framesDropped();
    metrics.fastAttempts = decoder->fastAttempts();
    metrics.fastCandidates = decoder->fastCandidates();
    metrics.fallbackBatches = decoder->fallbackBatches();
    metrics.moduleObservations = decoder->moduleObservations();
    metrics.fusionAttempts = decoder->fusionAttempts();
    metrics.fusionHits = decoder->fusionHits();
    metrics.fusionRejected = decoder->fusionRejected();
    metrics.rescueIdleSkipped = decoder->rescueSkipped();
    // The target array needs room for these six entries; raise the bound and the array together.
    for (int strategy = 0; strategy < 6; ++strategy)
        metrics.strategyDispatches[size_t(strategy)] = decoder->strategyDispatches(strategy);
    metrics.neuralDetectorReady = decoder->neuralDetectorReady();
    return metrics;
}
