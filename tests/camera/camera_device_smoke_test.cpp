/*
 * Checks the camera manager with Qt Multimedia's own devices instead of fakes. The first test
 * streams from a real camera and skips itself when there is none or it can't start; the second
 * needs no hardware, since it asks for a device that does not exist.
 */
#include "camera/CameraManager.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

// Opens a real V4L2 camera when this machine has one; the test machines usually have none.
TEST(RealCamera, OpensStreamsAndStops)
{
    if (QDir("/dev").entryList({"video*"}, QDir::System).isEmpty())
        GTEST_SKIP() << "no /dev/video* node";
    CameraManager manager;
    auto cameras = manager.availableCameras();
    // The scripted camera may be listed beside real ones in this test program, and it must not
    // pass for hardware.
    cameras.removeIf([](const auto &camera) { return camera.second == "QV Test Microscope"; });
    if (cameras.isEmpty())
        GTEST_SKIP() << "video nodes exist, but none is a capture device";
    QSignalSpy started(&manager, &CameraManager::captureStarted);
    QSignalSpy failed(&manager, &CameraManager::cameraErrorDetailed);
    QSignalSpy frames(&manager, &CameraManager::frameReady);
    manager.selectCamera(cameras.first().first);
    ASSERT_TRUE(manager.hasCamera());
    manager.startCapture();
    // Waits for either outcome, so a camera that reports a failure leads to the skip below without
    // using up the 13 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty() || !failed.isEmpty(); }, 13000))
        << "the camera neither started nor failed";
    if (!failed.isEmpty()) {
        const auto info = failed.first().at(0).value<CameraErrorInfo>();
        GTEST_SKIP() << "camera could not start: " << cameraErrorKindName(info.kind).toStdString()
                     << " " << info.technicalDetail.toStdString();
    }
    ASSERT_EQ(started.size(), 1);
    // Waits up to 7 s for a frame that arrives after this point.
    ASSERT_TRUE(frames.wait(7000));
    EXPECT_EQ(frames.first().at(0).value<QImage>().format(), QImage::Format_RGB32);
    manager.stopCapture();
    // Only leaving Active is required, because stopping may still be under way.
    EXPECT_NE(manager.state(), CameraState::Active);
}

// The production wiring (Qt Multimedia's own device list and cameras) on any machine.
TEST(RealCamera, UnknownDeviceSelectsNothing)
{
    CameraManager manager;
    QSignalSpy failed(&manager, &CameraManager::cameraErrorDetailed);
    for (const auto &camera : manager.availableCameras())
        EXPECT_FALSE(camera.first.isEmpty());
    manager.selectCamera("/dev/video-none");
    EXPECT_FALSE(manager.hasCamera());
    EXPECT_FALSE(manager.startCapture());
    // One error in total for the failed selection and the refused start together.
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.first().at(0).value<CameraErrorInfo>().kind,
              int(CameraErrorKind::NoCameraSelected));
}
