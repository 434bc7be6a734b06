// The window over Qt's GStreamer camera and the scripted test microscope while nothing captures:
// the microscope counts the sources holding it and the frames it serves.

#include "TestMicroscopeWindow.h"

#include "GstTestCamera.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

constexpr int WaitMs = 10000; // bounds every wait; the frames come every 33 ms

class WindowIdleMicroscope : public TestMicroscopeWindow
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TestMicroscopeWindow::SetUp());
        io->nodes.insert(GstTestCamera::devicePath(),
                         FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    }

    void TearDown() override
    {
        frames.reset();
        TestMicroscopeWindow::TearDown();
    }

    void build()
    {
        TestMicroscopeWindow::build();
        frames = std::make_unique<QSignalSpy>(&manager(), &CameraManager::frameReady);
    }

    void expectDeviceLeftAlone(quint64 served)
    {
        microscopetest::expectDeviceLeftAlone(camera, served);
    }

    void startAndSeeFrames()
    {
        frames->clear();
        flow->startCapture();
        ASSERT_TRUE(microscopetest::convertsTenFrames(*frames, camera));
        EXPECT_EQ(access().status()->text(), QStringLiteral("Сканирование..."));
    }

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
    unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs));
    served = camera.framesServed();
    plugIn(FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 1 && manager().hasCamera(); }, WaitMs));
    expectDeviceLeftAlone(served);
    startAndSeeFrames();
}

} // namespace
