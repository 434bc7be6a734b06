// The window over Qt's GStreamer camera and the scripted test microscope while nothing captures:
// the microscope counts the sources holding it and the frames it serves.

#include "MainWindowFlowAccess.h"

#include "GstTestCamera.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QImage>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

constexpr int WaitMs = 10000; // bounds every wait; the frames come every 33 ms

class WindowIdleMicroscope : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        ASSERT_TRUE(dir.isValid());
        QImage image(QSize(1920, 1080), QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString file = dir.filePath(QStringLiteral("good-1920x1080.jpg"));
        ASSERT_TRUE(image.save(file, "JPEG", 80));
        camera.setFiles({file});
        io->nodes.insert(GstTestCamera::devicePath(),
                         FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    }

    void TearDown() override
    {
        frames.reset();
        flow.reset();
        window.reset();
        flushEvents();
        QSettings().clear();
    }

    void build()
    {
        MainWindowSeams seams = rig.seams();
        seams.cameras = std::make_shared<QtCameraDeviceList>();
        seams.v4l2 = io;
        window = std::make_unique<MainWindow>(seams);
        flow = std::make_unique<MainWindowFlowAccess>(*window);
        frames = std::make_unique<QSignalSpy>(&manager(), &CameraManager::frameReady);
    }

    MainWindowTestAccess access() const { return MainWindowTestAccess(*window); }
    CameraManager &manager() const { return *window->cameraManagerForTesting(); }
    int listed() const { return access().combo()->count(); }

    // No source holds the device, and it has served nothing since `served`.
    void expectDeviceLeftAlone(quint64 served)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return camera.running() == 0; }, WaitMs))
            << camera.running() << " sources hold the device";
        EXPECT_EQ(camera.framesServed() - served, 0u);
    }

    void startAndSeeFrames()
    {
        frames->clear();
        flow->startCapture();
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames->size() >= 10; }, WaitMs))
            << frames->size() << " frames converted, " << camera.framesServed() << " served";
        EXPECT_EQ(access().status()->text(), QStringLiteral("Сканирование..."));
    }

    QTemporaryDir dir;
    GstTestCamera camera;
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    Rig rig;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowFlowAccess> flow;
    std::unique_ptr<QSignalSpy> frames;
};

// Selected at start-up, stopped by the operator, and selected by itself when plugged in again:
// the microscope serves nothing until Start, and Start shows the picture each time.
TEST_F(WindowIdleMicroscope, MicroscopeServesFramesOnlyWhileScanning)
{
    quint64 served = camera.framesServed();
    build();
    ASSERT_EQ(listed(), 1);
    ASSERT_TRUE(manager().hasCamera());
    expectDeviceLeftAlone(served);
    startAndSeeFrames();

    flow->stopCapture();
    EXPECT_EQ(access().status()->text(), QStringLiteral("Остановлено"));
    served = camera.framesServed();
    expectDeviceLeftAlone(served);
    startAndSeeFrames();

    flow->stopCapture();
    camera.setPresent(false);
    io->nodes.remove(GstTestCamera::devicePath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs));
    served = camera.framesServed();
    io->nodes.insert(GstTestCamera::devicePath(),
                     FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    camera.setPresent(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 1 && manager().hasCamera(); }, WaitMs));
    expectDeviceLeftAlone(served);
    startAndSeeFrames();
}

} // namespace
