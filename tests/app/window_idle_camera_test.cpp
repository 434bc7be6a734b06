// Cameras the window holds without capturing: selected at start-up, stopped, or selected by
// itself after the running one was unplugged. None of them sits in a capture session, so no frame
// reaches the program, and Start still brings the picture.

#include "MainWindowTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

bool delivers(FakeCamera *camera, QSignalSpy &frames)
{
    const qsizetype before = frames.size();
    if (!camera || !camera->pushImage(makeTestPicture(QSize(640, 480))))
        return false;
    return frames.size() > before || frames.wait(5000);
}

TEST(IdleCamera, OnlyARunningCaptureTakesFrames)
{
    Rig rig;
    rig.cameras->addDevice(
        FakeCameraDeviceList::microscope(firstId, QStringLiteral("Microscope A")));
    rig.cameras->addDevice(
        FakeCameraDeviceList::microscope(secondId, QStringLiteral("Microscope B")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    QSignalSpy frames(window.cameraManagerForTesting(), &CameraManager::frameReady);
    ASSERT_NE(rig.camera(firstId), nullptr);
    EXPECT_FALSE(rig.camera(firstId)->isAttached()) << "selected at start-up";

    access.clickCapture();
    EXPECT_TRUE(delivers(rig.camera(firstId), frames));
    access.clickCapture();
    ASSERT_EQ(access.status()->text(), QStringLiteral("Остановлено"));
    EXPECT_FALSE(rig.camera(firstId)->isAttached()) << "stopped";
    access.clickCapture();
    EXPECT_TRUE(delivers(rig.camera(firstId), frames));

    rig.cameras->removeDevice(firstId);
    flushEvents();
    ASSERT_EQ(access.status()->text(),
              QStringLiteral("Активная камера отключена. Выбрана: Microscope B"));
    ASSERT_NE(rig.camera(secondId), nullptr);
    EXPECT_FALSE(rig.camera(secondId)->isAttached()) << "selected after the unplug";
    EXPECT_EQ(rig.camera(secondId)->activationRequests(), 0);

    access.clickCapture();
    EXPECT_TRUE(delivers(rig.camera(secondId), frames));
    EXPECT_TRUE(rig.cameras->violations().isEmpty())
        << rig.cameras->violations().join(u'\n').toStdString();
}

} // namespace
