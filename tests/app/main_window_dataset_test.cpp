// Dataset capture fed from the window: frames only while a scan session runs with capture on,
// prompt uploads of finished clips, and the clip context.

#include "MainWindowTestSupport.h"

#include "telemetry/AccessTokenProvider.h"
#include "telemetry/DatasetRecorder.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace telemetry {
// What the recorder and the uploader took, read from their private state.
class DatasetRecorderProbe
{
public:
    // The value -10000 is read as "no frame accepted yet" and any other as acceptance. The probe
    // can't tell which frame was taken, so a false result after several pushes covers all of them.
    static bool tookAFrame(const DatasetRecorder &recorder)
    {
        return recorder.lastAcceptedFrameMs != -10000;
    }
};
class DatasetUploaderTestProbe
{
public:
    // Gives the interval the timer was armed with, not the time left, so tests can compare exact
    // numbers however long they took. A stopped timer gives -1.
    static int uploadDelayMs(const DatasetUploader &uploader)
    {
        return uploader.uploadTimer.isActive() ? uploader.uploadTimer.interval() : -1;
    }
};
} // namespace telemetry

using namespace windowtest;
using telemetry::DatasetRecorderProbe;
using telemetry::DatasetUploaderTestProbe;

namespace {

// A device path as Windows names USB cameras: the ids are in the text.
const QString usbCameraId =
    QStringLiteral("\\\\?\\usb#vid_046d&pid_085e&mi_00#7&1a2b3c&0&0000#{65e8773d}\\global");

// Members are destroyed in reverse order: the access object first, then the window, and only then
// the settings and tokens whose addresses the window was given. Keep the window declared below
// them.
class DatasetFeed : public ::testing::Test
{
protected:
    // Call it once per test, before anything that uses the window. The single listed camera starts
    // by itself, so on return a session is expected to be running without a click on the capture
    // button.
    MainWindowTestAccess &open(bool captureOn)
    {
        rig.cameras->addDevice(FakeCameraDeviceList::microscope(usbCameraId, "Microscope"));
        settings.setDatasetCaptureEnabled(captureOn);
        window = std::make_unique<MainWindow>(rig.seams());
        access = std::make_unique<MainWindowTestAccess>(*window);
        window->setupDatasetUpload(&settings, &tokens);
        flushEvents(); // the queued automatic start of the single camera
        return *access;
    }
    void pushFrame()
    {
        // The spy exists before the push, so a frame delivered at once is already counted. Waiting
        // without checking the size first would then time out, as wait() needs a new signal. A
        // failed ASSERT leaves only this helper, and the test body goes on.
        QSignalSpy frames(window->cameraManagerForTesting(), &CameraManager::frameReady);
        ASSERT_TRUE(rig.camera()->pushImage(makeTestPicture(QSize(640, 480))));
        ASSERT_TRUE(frames.size() > 0 || frames.wait(5000));
    }

    Rig rig;
    QTemporaryDir configDir;
    telemetry::ServerSettings settings{QStringLiteral("http://127.0.0.1:9")};
    // Its initializer calls configDir, so configDir has to stay declared above it.
    telemetry::AccessTokenProvider tokens{configDir.filePath(QStringLiteral("token"))};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowTestAccess> access;
};

// Each half lacks one of the two conditions: first a session with capture off, then capture on
// with the session ended.
TEST_F(DatasetFeed, FramesReachTheRecorderOnlyDuringASessionWithCaptureOn)
{
    MainWindowTestAccess &view = open(false);
    ASSERT_TRUE(window->isSessionActive()); // started by itself: one camera
    pushFrame();
    EXPECT_FALSE(view.recorder()->isCaptureEnabled());
    EXPECT_FALSE(DatasetRecorderProbe::tookAFrame(*view.recorder()));

    // Without a session (after a confirmed code) nothing goes, though the camera runs.
    settings.setDatasetCaptureEnabled(true);
    // No events are processed after the setting changes, so the recorder has to follow it at once.
    EXPECT_TRUE(view.recorder()->isCaptureEnabled());
    view.endSession();
    pushFrame();
    EXPECT_FALSE(DatasetRecorderProbe::tookAFrame(*view.recorder()));
}

// The positive counterpart of the test above: it shows that the probe does turn true when both
// conditions hold.
TEST_F(DatasetFeed, AFrameOfARunningSessionIsRecorded)
{
    MainWindowTestAccess &view = open(true);
    ASSERT_TRUE(window->isSessionActive());
    pushFrame();
    EXPECT_TRUE(DatasetRecorderProbe::tookAFrame(*view.recorder()));
}

TEST_F(DatasetFeed, AFinishedClipIsUploadedSoon)
{
    MainWindowTestAccess &view = open(true);
    ASSERT_NE(view.uploader(), nullptr);
    EXPECT_EQ(DatasetUploaderTestProbe::uploadDelayMs(*view.uploader()), 1500);
    // The signal is emitted by hand with made-up file names, so only the rescheduling is tested:
    // the wait armed at set-up, 1500 ms, has to shrink to 200 ms.
    emit view.recorder()->clipFinalized(QStringLiteral("a.mp4"), QStringLiteral("a.json"));
    flushEvents();
    EXPECT_EQ(DatasetUploaderTestProbe::uploadDelayMs(*view.uploader()), 200);
}

TEST_F(DatasetFeed, TheClipContextDescribesTheSetUp)
{
    MainWindowTestAccess &view = open(true);
    const telemetry::ClipContext context = view.clipContext();
    EXPECT_EQ(context.cameraName, "Microscope");
    // The id holds "vid_046d" in lower case, and the context is expected to carry the four digits
    // in upper case.
    EXPECT_EQ(context.cameraVid, "046D");
    EXPECT_EQ(context.cameraPid, "085E");
    EXPECT_EQ(context.cameraCount, 1);
    EXPECT_EQ(context.exposurePreset, "Авто-цикл");
    EXPECT_EQ(context.appVersion, QCoreApplication::applicationVersion());
    EXPECT_TRUE(context.uvcOpen);
    EXPECT_TRUE(context.autoEyepieceRoi);
    EXPECT_FALSE(context.manualRoiActive);
    // Compared with the live decoder, not with fixed numbers, so the test holds for whatever
    // thread counts it uses.
    EXPECT_EQ(context.decoderFastThreads, window->decoderForTesting()->fastThreadCount());
    EXPECT_EQ(context.decoderRescueThreads, window->decoderForTesting()->rescueThreadCount());
    EXPECT_TRUE(context.haveLibdmtx);
    EXPECT_FALSE(context.neuralDetectorReady); // the rig has no models

    // A keyed digest of the machine id, shortened: stable, and not the id itself.
    EXPECT_EQ(context.machineFpShort, machineFingerprintShort());
    QFile machineId(QStringLiteral("/etc/machine-id"));
    // Where this file can't be opened, the checks of the form are skipped and the equality above
    // still counts.
    if (machineId.open(QIODevice::ReadOnly)) {
        const QString id = QString::fromLatin1(machineId.readAll().trimmed());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{8}\\.\\.\\.[0-9a-f]{8}\\z"))
                        .match(context.machineFpShort)
                        .hasMatch())
            << context.machineFpShort.toStdString();
        // A shortened copy of the id would begin with the id's own first eight digits, so finding
        // them anywhere in it fails the test.
        EXPECT_FALSE(id.contains(context.machineFpShort.left(8)));
    }
}

TEST_F(DatasetFeed, RuntimeMetricsAreTheDecoderAndCameraCounters)
{
    MainWindowTestAccess &view = open(true);
    pushFrame();
    const telemetry::RuntimeMetricsSnapshot metrics = view.metrics();
    const BarcodeDecoder *decoder = window->decoderForTesting();
    // At least one frame has to be counted, or the equality on the next line could pass as 0 == 0.
    EXPECT_GE(metrics.framesReceived, 1u);
    EXPECT_EQ(metrics.framesReceived, decoder->framesReceived());
    EXPECT_EQ(metrics.strategyDispatches[0], decoder->strategyDispatches(0));
    EXPECT_EQ(metrics.neuralDetectorReady, decoder->neuralDetectorReady());
}

} // namespace
