#include "GstTestCamera.h"
#include "TestMicroscopeChecks.h"

#include "camera/CameraManager.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// The device as the production camera path leaves it while nothing captures: the scripted test
// microscope counts the sources holding it and the frames it serves.
namespace {

class IdleTestMicroscope : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(microscopetest::playGoodFrame(camera, dir));
        io->nodes.insert(GstTestCamera::devicePath(),
                         FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
        manager = std::make_unique<CameraManager>(std::make_shared<QtCameraDeviceList>());
        manager->setV4l2Io(io);
        frames = std::make_unique<QSignalSpy>(manager.get(), &CameraManager::frameReady);
    }

    QString cameraId() const
    {
        for (const auto &[id, description] : manager->availableCameras()) {
            if (description == GstTestCamera::description())
                return id;
        }
        return {};
    }

    void expectDeviceLeftAlone(quint64 served)
    {
        microscopetest::expectDeviceLeftAlone(camera, served);
    }

    void startAndSeeFrames()
    {
        frames->clear();
        ASSERT_TRUE(manager->startCapture());
        ASSERT_TRUE(microscopetest::convertsTenFrames(*frames, camera));
        EXPECT_EQ(manager->state(), CameraState::Active);
    }

    QTemporaryDir dir;
    GstTestCamera camera;
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    std::unique_ptr<CameraManager> manager;
    std::unique_ptr<QSignalSpy> frames;
};

// Selected before the first Start, stopped, and selected again while running (the camera switch):
// the device serves nothing until Start, and Start brings the picture back each time.
TEST_F(IdleTestMicroscope, ServesFramesOnlyBetweenStartAndStop)
{
    quint64 served = camera.framesServed();
    manager->selectCamera(cameraId());
    ASSERT_TRUE(manager->hasCamera());
    expectDeviceLeftAlone(served);
    startAndSeeFrames();

    manager->stopCapture();
    ASSERT_EQ(manager->state(), CameraState::Idle);
    served = camera.framesServed();
    expectDeviceLeftAlone(served);
    EXPECT_TRUE(manager->hasCamera());
    startAndSeeFrames();

    manager->selectCamera(cameraId());
    ASSERT_TRUE(manager->hasCamera());
    served = camera.framesServed();
    expectDeviceLeftAlone(served);
    startAndSeeFrames();

    manager->stopCapture();
    served = camera.framesServed();
    expectDeviceLeftAlone(served);
}

} // namespace
