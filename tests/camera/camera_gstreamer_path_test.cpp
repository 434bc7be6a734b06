/*
 * Runs CameraManager against a scripted GStreamer camera, from the device list through decoding to
 * the emitted image. Two fakes work side by side: the test camera decides what the stream does
 * (good or damaged files, stalling, vanishing, refusing to start), and the fake V4L2 nodes decide
 * what the manager learns when it asks the device why no picture came. A test that simulates a
 * fault therefore often has to set both so that they agree. Time-outs are fired by hand once the
 * wanted state is reached, while real frames are awaited with a bounded wait. Spies are attached
 * before a capture starts, so that no signal is missed.
 */
#include "GstTestCamera.h"
#include "common/Watchdog.h"

#include "camera/CameraManager.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/CameraTimers.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QMediaDevices>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

// The production camera path (QtCameraBackend over Qt Multimedia's GStreamer backend, the real
// video sink and the conversion worker), driven by the scripted test microscope.
namespace {

constexpr int WaitMs = 10000; // bounds every wait; the frames come every 33 ms

// Encodes a picture of a single colour. A flat area survives JPEG compression almost unchanged, so
// a test can recognise a file by the colour of its decoded frame.
QByteArray jpegOf(const QSize &size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

class GstCameraPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The node carries the same description as the listed camera; a node with another
        // description counts as a different device, which the silent-start test uses.
        io->nodes.insert(GstTestCamera::devicePath(),
                         FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
        // The largest size comes first, and the damaged-frame test relies on it: goodFiles.first()
        // is the 1920x1080 picture.
        for (const QSize size : {QSize(1920, 1080), QSize(1280, 720), QSize(640, 480)})
            goodFiles.append(
                write(QStringLiteral("good-%1x%2.jpg").arg(size.width()).arg(size.height()),
                      jpegOf(size, Qt::darkCyan)));
        camera.setFiles(goodFiles);
    }

    // Stores the bytes in the temporary directory and returns the full path. A failure is recorded
    // without ending the test, because the fatal gtest assertions cannot be used in a function
    // that returns a value.
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write " << name.toStdString();
        return file.fileName();
    }

    // Looks the id up by description on each call, since a camera plugged in again gets a new id.
    // An empty result means the camera is not listed, and the unplug tests wait for exactly that.
    static QString cameraId(const CameraManager &manager)
    {
        for (const auto &[id, description] : manager.availableCameras()) {
            if (description == GstTestCamera::description())
                return id;
        }
        return {};
    }

    // Returns a manager with the camera selected but no capture running, so that the caller can
    // attach its spies first. The fake nodes are set before the selection and stay shared with the
    // fixture: changes a test later makes to io are seen by this manager.
    std::unique_ptr<CameraManager> startManager(const CameraTimeouts &timeouts = {})
    {
        auto manager =
            std::make_unique<CameraManager>(std::make_shared<QtCameraDeviceList>(), timeouts);
        manager->setV4l2Io(io);
        manager->selectCamera(cameraId(*manager));
        EXPECT_TRUE(manager->hasCamera());
        return manager;
    }

    QTemporaryDir dir;
    QStringList goodFiles;
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    // Declared after dir and so destroyed before it: the files it plays still exist for as long as
    // it does.
    GstTestCamera camera;
};

TEST_F(GstCameraPath, ListsTheMicroscopeWithItsFormats)
{
    QtCameraDeviceList devices;
    const QList<CameraDeviceInfo> inputs = devices.videoInputs();
    const auto found = std::find_if(inputs.begin(), inputs.end(), [](const CameraDeviceInfo &d) {
        return d.description == GstTestCamera::description();
    });
    ASSERT_NE(found, inputs.end());
    QStringList formats;
    // Turns each format into a short text, for example Jpeg 1920x1080@30, so that a mismatch
    // prints readably.
    for (const CameraFormatInfo &f : found->formats)
        formats.append(QStringLiteral("%1 %2x%3@%4")
                           .arg(QVideoFrameFormat::pixelFormatToString(f.pixelFormat))
                           .arg(f.resolution.width())
                           .arg(f.resolution.height())
                           .arg(f.maxFrameRate));
    // List equality includes the order: Jpeg before YUYV, and the largest size first within each.
    EXPECT_EQ(formats, QStringList({"Jpeg 1920x1080@30", "Jpeg 1280x720@30", "Jpeg 640x480@30",
                                    "YUYV 1920x1080@5", "YUYV 1280x720@10", "YUYV 640x480@30"}));
}

TEST_F(GstCameraPath, FramesReachTheSinkAndTheConversion)
{
    auto manager = startManager();
    QSignalSpy started(manager.get(), &CameraManager::captureStarted);
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 3; }, WaitMs));
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(errors.isEmpty());
    const QImage frame = frames.last().at(0).value<QImage>();
    // No resolution was chosen, so this also fixes the default: the largest Jpeg mode.
    EXPECT_EQ(frame.size(), QSize(1920, 1080));
    EXPECT_EQ(frame.format(), QImage::Format_RGB32);
    EXPECT_EQ(manager->pixelFormatName(), QStringLiteral("Jpeg"));
    EXPECT_NEAR(qGreen(frame.pixel(960, 540)), 128, 8); // the file's dark cyan
    EXPECT_NEAR(qRed(frame.pixel(960, 540)), 0, 8);
}

TEST_F(GstCameraPath, SwitchesResolutionStopsAndStartsAgain)
{
    auto manager = startManager();
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    QSignalSpy stopped(manager.get(), &CameraManager::captureStopped);
    // Needs at least one recorded frame, since last() on an empty spy is invalid. That is why each
    // use follows a wait for frames.
    const auto lastSize = [&] { return frames.last().at(0).value<QImage>().size(); };
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.isEmpty(); }, WaitMs));

    manager->setResolution(QSize(1280, 720));
    EXPECT_EQ(manager->currentResolution(), QSize(1280, 720));
    // Frames of the old size may still be recorded after the change, so the wait is for the newest
    // one to have the new size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastSize() == QSize(1280, 720); }, WaitMs));
    EXPECT_EQ(manager->state(), CameraState::Active);

    manager->stopCapture();
    EXPECT_EQ(manager->state(), CameraState::Idle);
    // Exactly one, from the explicit stop: changing the resolution in mid-stream must not show up
    // as a stopped capture.
    EXPECT_EQ(stopped.size(), 1);
    frames.clear();

    // Chosen while idle, so it has to take effect with the next start.
    manager->setResolution(QSize(640, 480));
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 2; }, WaitMs));
    EXPECT_EQ(lastSize(), QSize(640, 480));
    EXPECT_EQ(manager->pixelFormatName(), QStringLiteral("Jpeg"));
}

// Damaged frames as cheap microscopes send them, each in its own colour, played in turn with a
// good one: the mendable ones come through, the others are dropped, and the stream goes on.
TEST_F(GstCameraPath, DamagedMotionJpegFramesDoNotStopTheStream)
{
    const QSize size(1920, 1080);
    // Encodes a flat colour, applies the damage to the bytes and writes the result under a name
    // that ends in the size, like the good files.
    const auto damaged = [&](const char *name, QColor color, auto &&damage) {
        return write(QString::fromLatin1(name) + "-1920x1080.jpg", damage(jpegOf(size, color)));
    };
    // Has the start and end markers of a JPEG but only filler between them, so looking at the two
    // ends alone would not reveal it.
    const QByteArray garbage =
        QByteArray("\xff\xd8") + QByteArray(5000, '\x37') + QByteArray("\xff\xd9");
    // The order gives each file its colour. Junk and padding lie outside the picture, noeoi loses
    // only the two-byte end marker, and truncated keeps the first half of its data. Headless keeps
    // the start marker and goes on at the start of scan, so the size and the tables needed for
    // decoding are gone.
    camera.setFiles({
        damaged("junk", Qt::red, [](const QByteArray &j) { return QByteArray(64, '\x55') + j; }),
        damaged("padded", Qt::green, [](const QByteArray &j) { return j + QByteArray(4096, 0); }),
        damaged("noeoi", Qt::blue, [](const QByteArray &j) { return j.left(j.size() - 2); }),
        damaged("truncated", Qt::yellow, [](const QByteArray &j) { return j.left(j.size() / 2); }),
        write("garbage-1920x1080.jpg", garbage),
        damaged("headless", Qt::white,
                [](const QByteArray &j) { return j.left(2) + j.mid(j.indexOf("\xff\xda")); }),
        goodFiles.first(),
    });
    auto manager = startManager();
    QSet<QString> seen; // the strong channels of each frame's top: "r", "gb", ...
    QObject::connect(manager.get(), &CameraManager::frameReady, [&](const QImage &frame) {
        // Row 50 of 1080 lies near the top, which the truncated file still contains; a pixel lower
        // down could fall into its lost half.
        const QRgb top = frame.pixel(960, 50);
        seen.insert(QString(qRed(top) > 100 ? "r" : "") + (qGreen(top) > 100 ? "g" : "") +
                    (qBlue(top) > 100 ? "b" : ""));
    });
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    ASSERT_TRUE(manager->startCapture());
    // Red, green and blue give r, g and b, yellow gives rg, and the good file's dark cyan (0, 128,
    // 128) gives gb because 128 is above the threshold of 100. White would give rgb, which only
    // the headless file could produce.
    const QSet<QString> mended = {"r", "g", "b", "rg", "gb"};
    // Seven files are played, so 14 served frames make two full rounds: the stream has gone on
    // past each damaged file at least once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return seen.contains(mended) && camera.framesServed() >= 14; }, WaitMs))
        << QStringList(seen.begin(), seen.end()).join(' ').toStdString() << ", frames served "
        << camera.framesServed();
    EXPECT_EQ(manager->state(), CameraState::Active);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_FALSE(seen.contains("rgb")) << "the headless frame came through";
}

// Unplugged while streaming: the list changes at once, Qt reports nothing more, and the stall
// time-out finds the node gone: a stop, not an error.
TEST_F(GstCameraPath, UnplugMidStreamStopsTheCapture)
{
    auto manager = startManager();
    QSignalSpy stopped(manager.get(), &CameraManager::captureStopped);
    QSignalSpy changed(manager.get(), &CameraManager::camerasChanged);
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    camera.setVanishAfter(3);
    ASSERT_TRUE(manager->startCapture());
    // Both conditions are needed: the frames can all be served before the change of the device
    // list has reached the manager.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return camera.framesServed() >= 3 && !changed.isEmpty(); }, WaitMs));
    EXPECT_EQ(manager->state(), CameraState::Active); // the list alone ends nothing
    io->nodes.clear();                                // the kernel drops the node with the device
    // Leaves only the signal that the time-out itself causes to be counted below.
    changed.clear();
    // Which timer runs depends on whether a frame was converted before the camera vanished: the
    // stall timer if so, otherwise still the first-frame timer.
    const CameraTimer timer = cameraTimer(*manager, CameraTimer::Stall)->isActive()
                                  ? CameraTimer::Stall
                                  : CameraTimer::FirstFrame;
    ASSERT_TRUE(fireCameraTimer(*manager, timer));
    EXPECT_EQ(stopped.size(), 1);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_FALSE(manager->hasCamera());
    EXPECT_EQ(manager->state(), CameraState::Idle);
}

// Qt's GStreamer backend lists a camera present at its start twice; the list shows it once.
TEST_F(GstCameraPath, ACameraIsListedOnce)
{
    QtCameraDeviceList devices;
    // Gives Qt up to one second to show its duplicate. Without one the test would prove nothing,
    // so it is skipped rather than passed.
    if (!QTest::qWaitFor([] { return QMediaDevices::videoInputs().size() > 1; }, 1000))
        GTEST_SKIP() << "this Qt lists the camera once by itself";
    int listed = 0;
    for (const CameraDeviceInfo &device : devices.videoInputs())
        listed += device.description == GstTestCamera::description();
    EXPECT_EQ(listed, 1);
}

// The device stops sending: the stall time-out names it.
TEST_F(GstCameraPath, StalledStreamIsReported)
{
    auto manager = startManager();
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    camera.setStallAfter(4);
    ASSERT_TRUE(manager->startCapture());
    // Waits for a converted frame as well as the fourth served one, because the stall timer takes
    // over only after a first frame has arrived.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !frames.isEmpty() && camera.framesServed() >= 4; }, WaitMs));
    // The node is asked only once this program has let go of it, or it would find itself there.
    io->openCount = 0;
    io->onOpen = [&] { EXPECT_EQ(camera.running(), 0); };
    ASSERT_TRUE(fireCameraTimer(*manager, CameraTimer::Stall));
    // Proves that the node was opened at all; otherwise the check inside onOpen would never have
    // run and the test would pass emptily.
    EXPECT_GT(io->openCount, 0);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().at(0).value<CameraErrorInfo>().kind,
              int(CameraErrorKind::StreamStalled));
    EXPECT_EQ(manager->state(), CameraState::Idle);
}

// The device refuses to start and Qt reports nothing: the time-out asks the node why, and the
// record says what the node said. A node that has vanished ends the capture as a stop.
TEST_F(GstCameraPath, SilentStartFailureIsExplainedByTheNode)
{
    // One answer of the node and the outcome expected from it. A zero in failingIoctl or openErrno
    // means that this step succeeds.
    struct Case
    {
        const char *name;
        unsigned long failingIoctl;
        int ioctlErrno;
        int openErrno;
        // False gives the node another description, so the selected camera has no node that could
        // be asked.
        bool listed;
        std::optional<CameraErrorKind> kind; // none: a stop without error
    };
    // Busy is recognised at either of two ioctls, and ENODEV ends in a stop without error. Where
    // the node answers everything, or none matches, the only finding left is that no frames came.
    const Case cases[] = {
        {"held by another program", VIDIOC_S_FMT, EBUSY, 0, true, CameraErrorKind::DeviceBusy},
        {"buffers held", VIDIOC_REQBUFS, EBUSY, 0, true, CameraErrorKind::DeviceBusy},
        {"refused", 0, 0, EACCES, true, CameraErrorKind::AccessBlockedOrDenied},
        {"device gone", VIDIOC_G_FMT, ENODEV, 0, true, std::nullopt},
        {"nothing found", 0, 0, 0, true, CameraErrorKind::NoFramesReceived},
        {"not a V4L2 camera", 0, 0, 0, false, CameraErrorKind::NoFramesReceived},
    };
    // The same for all cases, so the differing results can come only from the node. The text says
    // busy even where NoFramesReceived is expected.
    camera.setStartError(QStringLiteral("Device '/dev/video42' is busy"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all rounds, so the previous case's failures and node have to go
        // first.
        io->failWith.clear();
        io->nodes.clear();
        FakeV4l2Io::Node node = FakeV4l2Io::uvcMicroscope(
            c.listed ? GstTestCamera::description() : QStringLiteral("Other Camera"));
        node.openErrno = c.openErrno;
        io->nodes.insert(QStringLiteral("/dev/video0"), node);
        if (c.failingIoctl != 0)
            io->failWith.insert(c.failingIoctl, c.ioctlErrno);
        auto manager = startManager();
        QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
        QSignalSpy stopped(manager.get(), &CameraManager::captureStopped);
        manager->startCapture();
        // The refused start may leave the manager still starting or already waiting for its first
        // frame; the timer that belongs to that state is the one to fire.
        const CameraTimer timer = manager->state() == CameraState::Starting
                                      ? CameraTimer::Start
                                      : CameraTimer::FirstFrame;
        ASSERT_TRUE(fireCameraTimer(*manager, timer));
        // Either one error or one stop, never both: a vanished device must not also be reported as
        // a fault.
        ASSERT_EQ(errors.size(), c.kind ? 1 : 0);
        EXPECT_EQ(stopped.size(), c.kind ? 0 : 1);
        if (c.kind) {
            const auto info = errors.first().at(0).value<CameraErrorInfo>();
            EXPECT_EQ(info.kind, int(*c.kind)) << info.technicalDetail.toStdString();
        }
        EXPECT_EQ(manager->state(), CameraState::Idle);
        // A failed start also drops the selection, which is why a retry has to select the camera
        // again before it starts.
        EXPECT_FALSE(manager->hasCamera());
    }
}

// A node this user may not open is hidden from the list: the operator hears about permissions,
// not about plugging a camera in.
TEST_F(GstCameraPath, RefusedNodeIsNamedWhenNoCameraIsListed)
{
    FakeV4l2Io::Node refused = FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope"));
    refused.openErrno = EACCES;
    io->nodes.insert(QStringLiteral("/dev/video0"), refused);
    camera.setPresent(false);
    // Built directly, because startManager() expects a listed camera to select and would record a
    // failure here.
    CameraManager manager(std::make_shared<QtCameraDeviceList>());
    manager.setV4l2Io(io);
    QSignalSpy errors(&manager, &CameraManager::cameraErrorDetailed);
    // The refusal comes from the start call itself; no time-out has to be fired for it.
    EXPECT_FALSE(manager.startCapture());
    ASSERT_EQ(errors.size(), 1);
    const auto info = errors.first().at(0).value<CameraErrorInfo>();
    EXPECT_EQ(info.kind, int(CameraErrorKind::AccessBlockedOrDenied));
    EXPECT_TRUE(info.technicalDetail.contains("/dev/video0"));

    // Only the permission changes, so the different error that follows shows that the first one
    // really depended on it.
    io->nodes[QStringLiteral("/dev/video0")].openErrno = 0;
    errors.clear();
    manager.startCapture();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().at(0).value<CameraErrorInfo>().kind,
              int(CameraErrorKind::NoCameraSelected));
}

// A start that failed for a cause that is then removed: the operator's Retry selects the camera
// again and starts it on the same manager, and the picture comes back. How soon is printed as a
// figure; the wait only bounds a hang.
TEST_F(GstCameraPath, RetryAfterAFailedStartBringsFramesBack)
{
    // fail sets up a cause and mend removes it again; mend has to undo everything fail did,
    // because the camera and the nodes are shared by all cases and both rounds.
    struct Case
    {
        const char *name;
        std::function<void()> fail;
        std::function<void()> mend;
        CameraErrorKind kind;
    };
    const QString node = GstTestCamera::devicePath();
    // The first two cases set the stream's start error and the node's errno together. The third
    // leaves the node healthy and only holds back the frames: 0 sends none, and -1 lifts the
    // limit.
    const Case cases[] = {
        {"busy, then freed",
         [&] {
             camera.setStartError(QStringLiteral("Device '/dev/video42' is busy"));
             io->failWith.insert(VIDIOC_S_FMT, EBUSY);
         },
         [&] {
             camera.setStartError({});
             io->failWith.clear();
         },
         CameraErrorKind::DeviceBusy},
        {"refused, then allowed",
         [&] {
             camera.setStartError(QStringLiteral("Could not open device '/dev/video42' for reading "
                                                 "and writing."));
             io->nodes[node].openErrno = EACCES;
         },
         [&] {
             camera.setStartError({});
             io->nodes[node].openErrno = 0;
         },
         CameraErrorKind::AccessBlockedOrDenied},
        {"opens but sends nothing, then sends", [&] { camera.setStallAfter(0); },
         [&] { camera.setStallAfter(-1); }, CameraErrorKind::NoFramesReceived},
    };
    auto manager = startManager();
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    // The second round shows that recovery can be repeated on one manager, and that the last case
    // leaves nothing behind for the first.
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(round);
            c.fail();
            errors.clear();
            manager->selectCamera(cameraId(*manager));
            manager->startCapture();
            const CameraTimer timer = manager->state() == CameraState::Starting
                                          ? CameraTimer::Start
                                          : CameraTimer::FirstFrame;
            ASSERT_TRUE(fireCameraTimer(*manager, timer));
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors.first().at(0).value<CameraErrorInfo>().kind, int(c.kind));
            ASSERT_EQ(manager->state(), CameraState::Idle);

            c.mend();
            manager->selectCamera(cameraId(*manager)); // as the window's Retry does after a failure
            // Frames from earlier rounds would otherwise satisfy the wait for ten at once.
            frames.clear();
            QElapsedTimer sinceRetry;
            sinceRetry.start();
            ASSERT_TRUE(manager->startCapture());
            ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 10; }, WaitMs))
                << frames.size() << " frames converted, " << camera.framesServed() << " served";
            std::cout << "[ figures ] " << c.name << ": 10 frames " << sinceRetry.elapsed()
                      << " ms after Retry" << std::endl;
            EXPECT_EQ(manager->state(), CameraState::Active);
            manager->stopCapture();
        }
    }
}

// The operator's Stop and Start on the same camera: the picture comes back each time.
TEST_F(GstCameraPath, StopThenStartBringsFramesBack)
{
    auto manager = startManager();
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        frames.clear();
        QElapsedTimer sinceStart;
        sinceStart.start();
        ASSERT_TRUE(manager->startCapture());
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 10; }, WaitMs))
            << frames.size() << " frames converted, " << camera.framesServed() << " served";
        std::cout << "[ figures ] start " << round << ": 10 frames " << sinceStart.elapsed()
                  << " ms after Start" << std::endl;
        manager->stopCapture();
        // The next round may start only from Idle, so the wait keeps the rounds apart.
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->state() == CameraState::Idle; }, WaitMs));
    }
}

// The operator's Stop and Start in quick succession, with the same mode or another one chosen
// while stopped, also before the first frame came: the device is left at every Stop, and every
// Start brings the picture back in the mode last chosen.
TEST_F(GstCameraPath, QuickStopStartCyclesAlwaysBringFramesBack)
{
    struct Case
    {
        const char *name;
        QList<QSize> sizes; // chosen in turn while stopped; empty: the mode stays
        bool framesBeforeStop;
    };
    const QList<QSize> allSizes = {QSize(640, 480), QSize(1280, 720), QSize(1920, 1080)};
    const Case cases[] = {
        {"same mode", {}, true},
        {"another mode each time", allSizes, true},
        {"stopped before the first frame", {}, false},
        {"another mode, stopped before the first frame", allSizes, false},
    };
    constexpr int Cycles = 20;
    // Limits the test as a whole, since the single waits do not: 40 cycles with frames and 4 final
    // starts, at up to 10 s each, could add up to 440 s.
    const qvtest::Watchdog watchdog(std::chrono::minutes(4), "quick Stop/Start cycles");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = startManager();
        QSignalSpy frames(manager.get(), &CameraManager::frameReady);
        QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
        // The default mode, expected until a case chooses another one.
        QSize expected(1920, 1080);
        // A fatal assertion in here leaves only the lambda, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        const auto startAndSeeFrames = [&] {
            frames.clear();
            ASSERT_TRUE(manager->startCapture());
            ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 2; }, WaitMs))
                << frames.size() << " frames converted, " << camera.framesServed() << " served";
            EXPECT_EQ(frames.last().at(0).value<QImage>().size(), expected);
        };
        for (int cycle = 0; cycle < Cycles; ++cycle) {
            SCOPED_TRACE(cycle);
            if (c.framesBeforeStop)
                ASSERT_NO_FATAL_FAILURE(startAndSeeFrames());
            else
                ASSERT_TRUE(manager->startCapture());
            manager->stopCapture();
            ASSERT_EQ(manager->state(), CameraState::Idle);
            // Checked straight after stopCapture() with no event loop in between: the device has
            // to be released before that call returns, or a quick Start would find it in use.
            ASSERT_EQ(camera.running(), 0) << "a stopped capture still holds the device";
            if (!c.sizes.isEmpty()) {
                // Cycle 0 picks 640x480, 1 picks 1280x720, 2 picks 1920x1080 and 3 starts over.
                // Beginning from 1920x1080, each choice differs from the mode before it. Cycle 19
                // picks 1280x720, which the final start must show.
                expected = c.sizes[cycle % c.sizes.size()];
                manager->setResolution(expected);
            }
        }
        // For the cases stopped before the first frame, this is the only start whose picture is
        // checked.
        ASSERT_NO_FATAL_FAILURE(startAndSeeFrames());
        EXPECT_TRUE(errors.isEmpty());
    }
}

// Unplugged while streaming and plugged in again: the list drops the camera and takes it back,
// and Start on the same manager shows the picture.
TEST_F(GstCameraPath, ReplugThenStartBringsFramesBack)
{
    auto manager = startManager();
    QSignalSpy frames(manager.get(), &CameraManager::frameReady);
    QSignalSpy stopped(manager.get(), &CameraManager::captureStopped);
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    camera.setVanishAfter(3);
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return camera.framesServed() >= 3; }, WaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return cameraId(*manager).isEmpty(); }, WaitMs))
        << "the unplugged camera is still listed";
    io->nodes.remove(GstTestCamera::devicePath()); // the kernel drops the node with the device
    // The capture may have ended by itself by now; if not, the pending time-out ends it. Both ways
    // must give exactly one stop.
    if (manager->isStartingOrActive()) {
        const CameraTimer timer = cameraTimer(*manager, CameraTimer::Stall)->isActive()
                                      ? CameraTimer::Stall
                                      : CameraTimer::FirstFrame;
        ASSERT_TRUE(fireCameraTimer(*manager, timer));
    }
    EXPECT_EQ(stopped.size(), 1);
    EXPECT_FALSE(manager->hasCamera());

    // Lifts the limit before the camera returns, or it would vanish again after a few frames.
    camera.setVanishAfter(-1);
    io->nodes.insert(GstTestCamera::devicePath(),
                     FakeV4l2Io::uvcMicroscope(GstTestCamera::description()));
    // Taken before the camera is plugged in, so that an entry Qt still keeps for the unplugged one
    // counts as old.
    QSet<QByteArray> oldEntries;
    for (const QCameraDevice &device : QMediaDevices::videoInputs())
        oldEntries.insert(device.id());
    camera.setPresent(true);
    QByteArray newEntry; // Qt appends one for the camera plugged in, under a new id
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Keeps the last id that is not in the snapshot; an old id leaves newEntry as it was.
            for (const QCameraDevice &device : QMediaDevices::videoInputs())
                newEntry = oldEntries.contains(device.id()) ? newEntry : device.id();
            return !newEntry.isEmpty();
        },
        WaitMs));
    EXPECT_EQ(cameraId(*manager), QString::fromUtf8(newEntry))
        << "the entry the unplugged camera left is listed";
    // Selects by the new id, as the selection was lost with the unplugged camera.
    manager->selectCamera(cameraId(*manager));
    frames.clear();
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() >= 10; }, WaitMs))
        << frames.size() << " frames converted, " << camera.framesServed() << " served";
    std::cout << "[ figures ] replugged: 10 frames " << sinceStart.elapsed() << " ms after Start"
              << std::endl;
    // The spy has watched since before the unplugging, so neither the loss nor the return may have
    // raised an error.
    EXPECT_TRUE(errors.isEmpty());
}

// Unplugged while nothing runs: the list loses it, the window's selection of the old id finds
// nothing, and Start does not call the vanished camera one that "opens but sends nothing".
TEST_F(GstCameraPath, UnplugWhileIdleLeavesNoCamera)
{
    auto manager = startManager();
    // Kept from before the unplugging, because afterwards the lookup returns an empty id.
    const QString id = cameraId(*manager);
    QSignalSpy errors(manager.get(), &CameraManager::cameraErrorDetailed);
    camera.setPresent(false);
    io->nodes.remove(GstTestCamera::devicePath());
    EXPECT_TRUE(QTest::qWaitFor([&] { return cameraId(*manager).isEmpty(); }, WaitMs))
        << "the unplugged camera is still listed";

    manager->selectCamera(id); // the window selects its previous camera again
    // The result is left unchecked: the start may be refused at once or run into a time-out, and
    // both are accepted.
    manager->startCapture();
    if (manager->isStartingOrActive()) {
        const CameraTimer timer = manager->state() == CameraState::Starting
                                      ? CameraTimer::Start
                                      : CameraTimer::FirstFrame;
        ASSERT_TRUE(fireCameraTimer(*manager, timer));
    }
    // No error at all, or one of another kind, is fine; only the claim that the camera sends
    // nothing is ruled out.
    for (const QList<QVariant> &error : errors) {
        const auto info = error.at(0).value<CameraErrorInfo>();
        EXPECT_NE(info.kind, int(CameraErrorKind::NoFramesReceived))
            << info.technicalDetail.toStdString();
    }
    EXPECT_EQ(manager->state(), CameraState::Idle);
    EXPECT_FALSE(manager->hasCamera());
}

} // namespace
