// The window over the production camera path (Qt's GStreamer camera) and the scripted test
// microscope: one window and one camera manager through failures, Retry, unplug and replug.

#include "TestMicroscopeWindow.h"

#include "GstTestCamera.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/CameraTimers.h"
#include "camera/testing/FakeV4l2Io.h"
#include "platform/PlatformAdvice.h"

#include <QBuffer>
#include <QImage>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

using namespace windowtest;

namespace {

constexpr int WaitMs = 10000; // bounds every wait; the frames come every 33 ms

const QStringList noCameraCard = {
    QStringLiteral("Камера не подключена"),
    QStringLiteral("Подключите USB-камеру — она появится в списке автоматически")};

class WindowOnTestMicroscope : public TestMicroscopeWindow
{
protected:
    // Fires the time-out that is waiting on the start, as it would fire on expiry.
    void expireStart()
    {
        const CameraTimer timer = manager().state() == CameraState::Starting
                                      ? CameraTimer::Start
                                      : CameraTimer::FirstFrame;
        ASSERT_TRUE(fireCameraTimer(manager(), timer));
    }
};

// When the guidance box shows (it is opened from the event loop), removes the cause and presses
// its Retry.
class MendThenRetry
{
public:
    explicit MendThenRetry(std::function<void()> mend) : mend(std::move(mend))
    {
        QObject::connect(&poll, &QTimer::timeout, [this] { answer(); });
        poll.start(5);
    }

    bool shown = false;

private:
    void answer()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        shown = true;
        mend();
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == QStringLiteral("Повторить запуск")) {
                button->click();
                return;
            }
        }
        box->reject();
    }

    std::function<void()> mend;
    QTimer poll;
};

// Each failure is met on a freshly plugged camera; after the operator's Retry the picture comes
// back, then the camera is stopped and unplugged, and the list and the card say so.
TEST_F(WindowOnTestMicroscope, RetryAfterEachFailureThenUnplugAndReplug)
{
    struct Case
    {
        const char *name;
        std::function<void(FakeV4l2Io::Node &)> fail;
        std::function<void()> mend;
        CameraErrorKind kind;
    };
    const QString path = GstTestCamera::devicePath();
    const Case cases[] = {
        {"busy, then freed",
         [&](FakeV4l2Io::Node &) {
             camera.setStartError(QStringLiteral("Device '/dev/video42' is busy"));
             io->failWith.insert(VIDIOC_S_FMT, EBUSY);
         },
         [&] {
             camera.setStartError({});
             io->failWith.clear();
         },
         CameraErrorKind::DeviceBusy},
        {"refused, then allowed",
         [&](FakeV4l2Io::Node &node) {
             camera.setStartError(QStringLiteral("Could not open device '/dev/video42' for reading "
                                                 "and writing."));
             node.openErrno = EACCES;
         },
         [&] {
             camera.setStartError({});
             io->nodes[path].openErrno = 0;
         },
         CameraErrorKind::AccessBlockedOrDenied},
        {"opens but sends nothing, then sends",
         [&](FakeV4l2Io::Node &) { camera.setStallAfter(0); }, [&] { camera.setStallAfter(-1); },
         CameraErrorKind::NoFramesReceived},
        {"plugged in again, nothing wrong", [](FakeV4l2Io::Node &) {}, [] {},
         CameraErrorKind::Unknown},
    };
    io->nodes.insert(path, FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    build();
    unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs));
    QSignalSpy errors(&manager(), &CameraManager::cameraErrorDetailed);
    QSignalSpy frames(&manager(), &CameraManager::frameReady);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool fails = c.kind != CameraErrorKind::Unknown;
        FakeV4l2Io::Node node = FakeV4l2Io::uvcMicroscope(GstTestCamera::description());
        c.fail(node);
        plugIn(node);
        ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 1; }, WaitMs));
        EXPECT_EQ(access().scanner()->cardText().value(0),
                  QStringLiteral("Камера готова к работе"));

        errors.clear();
        frames.clear();
        flow->startCapture();
        std::optional<MendThenRetry> retry;
        if (fails) {
            retry.emplace(c.mend);
            expireStart();
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors.first().at(0).value<CameraErrorInfo>().kind, int(c.kind));
            ASSERT_TRUE(QTest::qWaitFor([&] { return retry->shown; }, WaitMs));
        }
        ASSERT_TRUE(microscopetest::convertsTenFrames(frames, camera));
        EXPECT_EQ(errors.size(), fails ? 1 : 0);
        EXPECT_EQ(access().status()->text(), QStringLiteral("Сканирование..."));

        flow->stopCapture();
        unplug();
        ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs))
            << "the unplugged camera is still listed";
        EXPECT_EQ(access().scanner()->cardText(), noCameraCard);
        EXPECT_FALSE(access().captureButton()->isEnabled());
        EXPECT_EQ(access().status()->text(),
                  QStringLiteral("Камера не найдена — подключите USB-камеру"));
    }
}

// Unplugged while idle, the camera leaves the list and the card; a Start cannot reach it.
TEST_F(WindowOnTestMicroscope, UnplugWhileIdleShowsNoCamera)
{
    io->nodes.insert(GstTestCamera::devicePath(),
                     FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    build();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 1; }, WaitMs));
    QSignalSpy errors(&manager(), &CameraManager::cameraErrorDetailed);

    unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs))
        << "the unplugged camera is still listed";
    EXPECT_EQ(access().scanner()->cardText(), noCameraCard);
    EXPECT_FALSE(access().captureButton()->isEnabled());
    EXPECT_FALSE(manager().hasCamera());
    EXPECT_TRUE(errors.isEmpty());
}

// A node this user may not open is not listed by Qt: the card names it and the permission, not
// a missing camera.
TEST_F(WindowOnTestMicroscope, RefusedUnlistedNodeIsNamedOnTheCard)
{
    unplug();
    FakeV4l2Io::Node refused = FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope"));
    refused.openErrno = EACCES;
    io->nodes.insert(QStringLiteral("/dev/video0"), refused);
    build();
    ASSERT_EQ(listed(), 0);

    const QStringList card = access().scanner()->cardText();
    ASSERT_EQ(card.size(), 2);
    EXPECT_EQ(card.first(),
              QStringLiteral("%1: /dev/video0").arg(platform::cameraAccessBlockedStatus()));
    EXPECT_EQ(card.last(), platform::cameraAccessHints().value(0));
    EXPECT_TRUE(access().status()->text().contains(QStringLiteral("/dev/video0")));

    io->nodes[QStringLiteral("/dev/video0")].openErrno = 0; // allowed, still not a listed camera
    access().refresh();
    EXPECT_EQ(access().scanner()->cardText(), noCameraCard);
}

// The last listed camera leaves the list while its node stays, refused to this user: the card
// and the status name the node and the permission, not a missing camera.
TEST_F(WindowOnTestMicroscope, RefusedNodeIsNamedWhenTheLastCameraLeavesTheList)
{
    const QString path = GstTestCamera::devicePath();
    io->nodes.insert(path, FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    build();
    QSignalSpy frames(&manager(), &CameraManager::frameReady);
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "idle");
        plugIn(FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 1; }, WaitMs));
        if (streaming) {
            frames.clear();
            flow->startCapture();
            ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 3; }, WaitMs));
        }

        camera.setPresent(false);
        io->nodes[path].openErrno = EACCES;
        ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == 0; }, WaitMs));
        flushEvents();
        const QString named =
            QStringLiteral("%1: %2").arg(platform::cameraAccessBlockedStatus(), path);
        EXPECT_EQ(access().scanner()->cardText(),
                  QStringList({named, platform::cameraAccessHints().value(0)}));
        EXPECT_EQ(access().status()->text(), named);
        EXPECT_FALSE(access().captureButton()->isEnabled());
    }
}

} // namespace
