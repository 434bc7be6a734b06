/*
 * Checks the V4L2 camera backend against a fake device layer, from unit conversion up to the
 * camera control class that sits on top of it. Most tests adjust the fake's nodes or controls,
 * open a backend, call a setter or getter, then compare the result with the requests and values
 * the fake recorded. Controls are described while the backend opens, so a test has to change a
 * range, menu or flag before opening. Failures are injected per ioctl request and stay in force
 * until they are removed. The last test leaves the fake aside and tries the real nodes of the
 * machine, skipping itself when there is none it can open.
 */
#include "CameraControlTestSupport.h"

#include "camera/UvcCameraControl.h"
#include "camera/V4l2PropertyBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Uvc = UvcCameraControl;
using Backend = V4l2PropertyBackend;
using Pair = QPair<quint32, qint32>;

const QString Node0 = QStringLiteral("/dev/video0");

// GoogleTest builds a new fixture for each test, so edits to the fake's controls never leak
// between tests. Within one test they do persist, including across loop passes that reopen the
// backend.
class V4l2BackendTest : public ::testing::Test
{
protected:
    // The second node carries the same card name but only delivers metadata. Opening by path must
    // reject it, and opening by name must not count it as a match.
    void SetUp() override
    {
        io->nodes.insert(Node0, FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope")));
        io->nodes.insert(QStringLiteral("/dev/video1"),
                         FakeV4l2Io::metadataNode(QStringLiteral("USB Microscope")));
    }

    // Drops what opening itself sent to the device, so a test can count requests from zero and
    // index extRequests from its own first call. The result is null when the open fails.
    std::unique_ptr<Backend> open()
    {
        auto backend = Backend::openPath(io, Node0);
        io->extRequests.clear();
        io->ioctls.clear();
        return backend;
    }

    // Returns a reference into the fake, so an assignment changes the simulated device directly.
    // Changes to limits, menus or flags belong before open().
    FakeV4l2Io::Control &control(quint32 id) { return io->nodes[Node0].controls[id]; }

    // Shared with the backends under test, so the fixture can still read values and alter failures
    // while a backend is using the same fake.
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    camtest::MessageLog log;
};

TEST(V4l2Units, ExposurePresetsSurviveTheRoundTrip)
{
    struct Case
    {
        int log2Seconds;
        qint64 units;
    };
    // One unit is 100 µs, so seconds become 2^n * 10000, rounded to the nearest unit: 2^-5 s is
    // 312.5 units and gives 313, 2^-11 s is 4.88 units and gives 5.
    const Case cases[] = {{0, 10000}, {-3, 1250}, {-4, 625}, {-5, 313}, {-6, 156}, {-11, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log2Seconds);
        EXPECT_EQ(Backend::exposureToV4l2(c.log2Seconds), c.units);
        // The way back needs rounding to the nearest exponent: 313 units is slightly more than
        // 2^-5 s and 5 units slightly more than 2^-11 s, so truncating or rounding up would break
        // the round trip.
        EXPECT_EQ(Backend::exposureFromV4l2(c.units), c.log2Seconds);
    }
    EXPECT_EQ(Backend::exposureFromV4l2(0), -13); // read as 1 unit, never log2(0)
    EXPECT_EQ(Backend::exposureFromV4l2(-5), -13);
    // 2^1000 s is far beyond a 64-bit count of units, so the conversion has to limit the value
    // before the integer cast; a wrapped, negative result would fail here.
    EXPECT_GT(Backend::exposureToV4l2(1000), 0); // huge values stay finite
}

TEST(V4l2Units, ErrnoMapsToResultCodes)
{
    struct Case
    {
        int error;
        Uvc::HResult code;
    };
    // Apart from success and ENODEV, the code is 0xA0000000 with the errno in the low bits: EINVAL
    // is 22, hence 0xA0000016. The top bit makes the value negative as a signed 32-bit number,
    // which is how callers recognise failure.
    const Case cases[] = {
        {0, Uvc::ResultOk},
        {ENODEV, Uvc::ResultDeviceGone},
        {EINVAL, static_cast<qint32>(0xA0000016u)},
        {ERANGE, static_cast<qint32>(0xA0000022u)},
        {EIO, static_cast<qint32>(0xA0000005u)},
        {EBUSY, static_cast<qint32>(0xA0000010u)},
        {EACCES, static_cast<qint32>(0xA000000Du)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const Uvc::HResult code = Backend::resultFromErrno(c.error);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(code < 0, c.error != 0);
        EXPECT_FALSE(Uvc::isUnsupportedCode(code)); // one bad value never silences a property
    }
}

TEST_F(V4l2BackendTest, ExposureRangeIsRoundedOutwardsAndPresetsReadBack)
{
    auto backend = open();
    ASSERT_TRUE(backend);
    Uvc::PropertyRange range;
    ASSERT_EQ(backend->getCameraControlRange(Uvc::Exposure, range), Uvc::ResultOk);
    EXPECT_TRUE(range.valid);
    EXPECT_EQ(range.min, -12); // 3 units = 2^-11.7 s
    EXPECT_EQ(range.max, -2);  // 2047 units = 2^-2.3 s
    EXPECT_EQ(range.step, 1);
    EXPECT_EQ(range.defaultValue, -6);
    EXPECT_EQ(range.capsFlags, Uvc::FlagAuto | Uvc::FlagManual);

    // Each preset must come back unchanged although the device stores whole units. The loop ends
    // on -6, which is why the device holds 156 units afterwards.
    for (int preset : {-3, -4, -5, -6}) {
        SCOPED_TRACE(preset);
        ASSERT_EQ(backend->setCameraControl(Uvc::Exposure, preset, true), Uvc::ResultOk);
        long value = 0;
        // Starts as false so that a read which leaves the output untouched fails the check below.
        bool manual = false;
        ASSERT_EQ(backend->getCameraControl(Uvc::Exposure, value, manual), Uvc::ResultOk);
        EXPECT_EQ(value, preset);
        EXPECT_TRUE(manual);
    }
    EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), 156);
    // Beyond the device: clamped to its range.
    backend->setCameraControl(Uvc::Exposure, 4, true);
    EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), 2047);
}

// Rounding the range outwards means an end preset may convert to a value outside the device's
// limits, and clamping then lands exactly on the limit. With limits 1 to 1000, -3 converts to 1250
// units and is written as 1000; with a minimum of 3, -12 converts to 2 units and is written as 3.
TEST_F(V4l2BackendTest, ExposureRangeReachesTheDeviceEndsAndKeepsPresetsApart)
{
    struct Case
    {
        qint32 min, max;
        int log2Min, log2Max;
    };
    // 1000 units (100 ms) lies between 2^-4 and 2^-3 s; 313, 5 and 1 are the device's own
    // roundings of 2^-5, 2^-11 and 2^-13 s and so are exact ends.
    const Case cases[] = {{1, 1000, -13, -3}, {5, 313, -11, -5}, {3, 10000, -12, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        // Set before open(), so that the backend opened in this pass describes the device with the
        // new limits.
        control(V4L2_CID_EXPOSURE_ABSOLUTE).min = c.min;
        control(V4L2_CID_EXPOSURE_ABSOLUTE).max = c.max;
        auto backend = open();
        ASSERT_TRUE(backend);
        Uvc::PropertyRange range;
        ASSERT_EQ(backend->getCameraControlRange(Uvc::Exposure, range), Uvc::ResultOk);
        EXPECT_EQ(range.min, c.log2Min);
        EXPECT_EQ(range.max, c.log2Max);
        ASSERT_EQ(backend->setCameraControl(Uvc::Exposure, range.max, true), Uvc::ResultOk);
        EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), c.max);
        ASSERT_EQ(backend->setCameraControl(Uvc::Exposure, range.min, true), Uvc::ResultOk);
        EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), c.min);
    }
    // The brightest preset now gets the device's longest exposure, one step apart from the next.
    control(V4L2_CID_EXPOSURE_ABSOLUTE).max = 1000;
    auto backend = open();
    ASSERT_TRUE(backend);
    backend->setCameraControl(Uvc::Exposure, -3, true);
    EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), 1000);
    backend->setCameraControl(Uvc::Exposure, -4, true);
    EXPECT_EQ(io->value(Node0, V4L2_CID_EXPOSURE_ABSOLUTE), 625);
}

// A manual write to a property with an auto partner sends both controls in one request, the auto
// switch first. The list comparison is ordered, so swapping the two entries fails as well.
TEST_F(V4l2BackendTest, ManualWritesLeaveAutoModeInTheSameRequest)
{
    auto backend = open();
    ASSERT_EQ(backend->setCameraControl(Uvc::Exposure, -5, true), Uvc::ResultOk);
    ASSERT_EQ(backend->setVideoProcAmp(Uvc::WhiteBalance, 4500, true), Uvc::ResultOk);
    ASSERT_EQ(backend->setVideoProcAmp(Uvc::Gain, 7, true), Uvc::ResultOk);
    // Has to be an ASSERT, because the checks below index into the list and would read past its
    // end if a write had sent nothing.
    ASSERT_EQ(io->extRequests.size(), 3);
    EXPECT_EQ(io->ioctls.size(), 3); // one ioctl per write

    const FakeV4l2Io::ExtRequest &exposure = io->extRequests[0];
    EXPECT_EQ(exposure.request, VIDIOC_S_EXT_CTRLS);
    // The request names the class of its controls: exposure belongs to the camera class, white
    // balance to the user class.
    EXPECT_EQ(exposure.ctrlClass, V4L2_CTRL_CLASS_CAMERA);
    EXPECT_EQ(exposure.controls, (QList<Pair>{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
                                              {V4L2_CID_EXPOSURE_ABSOLUTE, 313}}));
    EXPECT_EQ(io->extRequests[1].ctrlClass, V4L2_CTRL_CLASS_USER);
    EXPECT_EQ(io->extRequests[1].controls,
              (QList<Pair>{{V4L2_CID_AUTO_WHITE_BALANCE, 0},
                           {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4500}}));
    // Gain has no auto partner here, so its value travels alone.
    EXPECT_EQ(io->extRequests[2].controls, (QList<Pair>{{V4L2_CID_GAIN, 7}}));
}

// The auto mode is chosen from the menu the device offers: aperture priority first, then full
// auto. With neither, the write is refused before anything reaches the device.
TEST_F(V4l2BackendTest, AutoWritesTouchOnlyTheAutoControl)
{
    struct Case
    {
        const char *label;
        QSet<qint32> menu;
        Uvc::HResult result;
        QList<Pair> sent;
    };
    const Case cases[] = {
        {"aperture priority offered",
         {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_AUTO},
         Uvc::ResultOk,
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}}},
        {"full auto only",
         {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_AUTO},
         Uvc::ResultOk,
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO}}},
        {"manual only", {V4L2_EXPOSURE_MANUAL}, Uvc::ResultInvalidArgument, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        control(V4L2_CID_EXPOSURE_AUTO).menuItems = c.menu;
        auto backend = open();
        // The -4 is ignored in auto mode: the expected requests hold the auto control and no
        // exposure value.
        EXPECT_EQ(backend->setCameraControl(Uvc::Exposure, -4, false), c.result);
        if (c.sent.isEmpty()) {
            EXPECT_TRUE(io->extRequests.isEmpty());
        } else {
            ASSERT_EQ(io->extRequests.size(), 1);
            EXPECT_EQ(io->extRequests[0].controls, c.sent);
        }
        Uvc::PropertyRange range;
        backend->getCameraControlRange(Uvc::Exposure, range);
        // The advertised flag has to agree with what a write accepts, so a device with a
        // manual-only menu must not offer auto.
        EXPECT_EQ(bool(range.capsFlags & Uvc::FlagAuto), c.result == Uvc::ResultOk);
    }
    auto backend = open();
    EXPECT_EQ(backend->setVideoProcAmp(Uvc::WhiteBalance, 0, false), Uvc::ResultOk);
    EXPECT_EQ(io->extRequests[0].controls, (QList<Pair>{{V4L2_CID_AUTO_WHITE_BALANCE, 1}}));
    // Without an automatic mode an auto write is refused, but not as "not implemented".
    EXPECT_EQ(backend->setVideoProcAmp(Uvc::Brightness, 0, false), Uvc::ResultInvalidArgument);
}

TEST_F(V4l2BackendTest, ReadsReportTheModeFromTheAutoControl)
{
    struct Case
    {
        qint32 autoValue;
        bool manual;
    };
    // What counts is who sets the exposure time. Under shutter priority the user picks it and only
    // the aperture is automatic, so it reads as manual; aperture priority is the reverse.
    const Case cases[] = {{V4L2_EXPOSURE_MANUAL, true},
                          {V4L2_EXPOSURE_SHUTTER_PRIORITY, true},
                          {V4L2_EXPOSURE_APERTURE_PRIORITY, false},
                          {V4L2_EXPOSURE_AUTO, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autoValue);
        control(V4L2_CID_EXPOSURE_AUTO).value = c.autoValue;
        control(V4L2_CID_EXPOSURE_ABSOLUTE).value = 625;
        auto backend = open();
        long value = 0;
        // Begins as the opposite of the expected mode, so an output that was never written is
        // noticed.
        bool manual = !c.manual;
        ASSERT_EQ(backend->getCameraControl(Uvc::Exposure, value, manual), Uvc::ResultOk);
        EXPECT_EQ(value, -4);
        EXPECT_EQ(manual, c.manual);
        // Value and mode come from a single read request, so they are not fetched by separate
        // calls between which the mode could change.
        ASSERT_EQ(io->extRequests.size(), 1);
        EXPECT_EQ(io->extRequests[0].request, VIDIOC_G_EXT_CTRLS);
    }
    // A control without an auto partner always reads as manual.
    auto backend = open();
    long value = 0;
    bool manual = false;
    ASSERT_EQ(backend->getVideoProcAmp(Uvc::Contrast, value, manual), Uvc::ResultOk);
    EXPECT_EQ(value, 50);
    EXPECT_TRUE(manual);
}

// Two kinds of absence are told apart: a control the device lacks or marks disabled gives
// ResultNotFound, while a property the backend does not map to a control gives
// ResultNotImplemented.
TEST_F(V4l2BackendTest, MissingDisabledAndUnmappedControlsAreNotImplemented)
{
    io->nodes[Node0].controls.remove(V4L2_CID_GAMMA);
    control(V4L2_CID_SHARPNESS).flags = V4L2_CTRL_FLAG_DISABLED;
    auto backend = open();
    long value = 0;
    bool manual = false;
    Uvc::PropertyRange range;
    EXPECT_EQ(backend->setVideoProcAmp(Uvc::Gamma, 100, true), Uvc::ResultNotFound);
    EXPECT_EQ(backend->getVideoProcAmp(Uvc::Sharpness, value, manual), Uvc::ResultNotFound);
    EXPECT_EQ(backend->getVideoProcAmpRange(Uvc::Sharpness, range), Uvc::ResultNotFound);
    EXPECT_EQ(backend->getCameraControl(Uvc::Focus, value, manual), Uvc::ResultNotFound);
    EXPECT_EQ(backend->getVideoProcAmp(Uvc::Hue, value, manual), Uvc::ResultNotImplemented);
    EXPECT_EQ(backend->setCameraControl(Uvc::Zoom, 1, true), Uvc::ResultNotImplemented);
    // The answers come from what was learned while opening; asking for an absent control costs no
    // device call.
    EXPECT_TRUE(io->ioctls.isEmpty());
    // Both codes count as unsupported, in contrast to the codes made from errno values, which must
    // not.
    for (Uvc::HResult code : {Uvc::ResultNotFound, Uvc::ResultNotImplemented})
        EXPECT_TRUE(Uvc::isUnsupportedCode(code));
}

// Runs through UvcCameraControl to show that a failed write is reported but does not switch the
// property off: after EINVAL and ERANGE the same setter works again once the failure is removed.
TEST_F(V4l2BackendTest, FailedIoctlsKeepThePropertyAlive)
{
    UvcCameraControl uvc;
    uvc.setBackendFactory(
        [this](const QString &key, bool byPath) { return createV4l2Backend(key, byPath, io); });
    ASSERT_TRUE(uvc.openByDevicePath(Node0));
    io->failWith.insert(VIDIOC_S_EXT_CTRLS, EINVAL);
    EXPECT_FALSE(uvc.setBrightness(5));
    io->failWith.insert(VIDIOC_S_EXT_CTRLS, ERANGE);
    EXPECT_FALSE(uvc.setBrightness(5));
    io->failWith.remove(VIDIOC_S_EXT_CTRLS);
    EXPECT_TRUE(uvc.setBrightness(5));
    EXPECT_EQ(io->value(Node0, V4L2_CID_BRIGHTNESS), 5);
    // The two failures log different codes, so the EINVAL one, 0xa0000016, appears exactly once.
    EXPECT_EQ(log.matching("Set VPA Brightness (0) = 5 FAILED hr=0xa0000016").size(), 1);

    io->failWith.insert(VIDIOC_S_EXT_CTRLS, ENODEV);
    EXPECT_FALSE(uvc.setExposure(-5, true));
    // ENODEV arrives as the device-gone code rather than in the 0xA0000000 form used for the other
    // errors.
    EXPECT_EQ(log.matching("Set CC Exposure (4) = -5 FAILED hr=0x8007048f").size(), 1);
    EXPECT_TRUE(log.matching("suppressing").isEmpty());
}

TEST_F(V4l2BackendTest, OpenByPathNeedsACaptureNode)
{
    auto backend = Backend::openPath(io, Node0);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->name(), QStringLiteral("USB Microscope"));
    EXPECT_TRUE(backend->hasCameraControl());
    EXPECT_TRUE(backend->hasVideoProcAmp());
    EXPECT_FALSE(Backend::openPath(io, QStringLiteral("/dev/video1"))); // metadata node
    EXPECT_FALSE(Backend::openPath(io, QStringLiteral("/dev/video7")));
    io->failWith.insert(VIDIOC_QUERYCAP, ENOTTY);
    EXPECT_FALSE(Backend::openPath(io, Node0));
    io->failWith.remove(VIDIOC_QUERYCAP);
    io->failWith.insert(VIDIOC_QUERYCTRL, ENODEV); // unplugged while being described
    EXPECT_FALSE(Backend::openPath(io, Node0));
    // The backend keeps its descriptor open for as long as it lives, so it must be destroyed
    // before the counts can match.
    backend.reset();
    EXPECT_EQ(io->openCount, io->closeCount); // every descriptor is closed again
}

TEST_F(V4l2BackendTest, OpenByNameTakesTheFirstMatchingCaptureNodeInNumericOrder)
{
    io->nodes.insert(QStringLiteral("/dev/video10"),
                     FakeV4l2Io::uvcMicroscope(QStringLiteral("Integrated Webcam")));
    io->nodes.insert(QStringLiteral("/dev/video2"),
                     FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope 2")));
    struct Case
    {
        const char *name;
        const char *path; // empty: none
        bool warned;
    };
    // Matching ignores case and accepts part of a name: "usb microscope" also fits "USB Microscope
    // 2", hence the warning, while "MICROSCOPE 2" fits one node only.
    const Case cases[] = {
        {"usb microscope", "/dev/video0", true}, // video0 and video2; video1 is metadata
        {"MICROSCOPE 2", "/dev/video2", false},
        {"webcam", "/dev/video10", false},
        {"", "/dev/video0", true},
        {"Logitech", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto backend = Backend::openName(io, QString::fromUtf8(c.name));
        EXPECT_EQ(backend ? backend->nodePath() : QString(), QString::fromUtf8(c.path));
        EXPECT_EQ(log.matching("UvcCameraControl: WARNING — name").size(), c.warned ? 1 : 0);
    }
    // The log is cleared on every pass, so only messages from the last case remain here, and that
    // case matched no camera.
    EXPECT_EQ(log.matching("picked the first. Use openByDevicePath() to disambiguate.").size(), 0);
    log.clear();
    // The returned backend is discarded at once, which closes its descriptor before the counts are
    // compared at the end.
    Backend::openName(io, QStringLiteral("usb"));
    EXPECT_EQ(log.matching("UvcCameraControl: WARNING — name \"usb\" matches 2 cameras, picked the "
                           "first. Use openByDevicePath() to disambiguate.")
                  .size(),
              1);
    EXPECT_EQ(io->openCount, io->closeCount);
}

// Opens the same camera twice on one object, first by name and then by path, and expects the
// missing focus control to be reported once per open.
TEST_F(V4l2BackendTest, ControlOpensByPathOrByTheNameQtShows)
{
    UvcCameraControl uvc;
    uvc.setBackendFactory(
        [this](const QString &key, bool byPath) { return createV4l2Backend(key, byPath, io); });
    ASSERT_TRUE(uvc.openByName(QStringLiteral("USB Microscope")));
    EXPECT_EQ(uvc.openDeviceName(), QStringLiteral("USB Microscope"));
    EXPECT_EQ(uvc.exposure(), -6);
    EXPECT_TRUE(uvc.isWhiteBalanceAuto());
    ASSERT_TRUE(uvc.openByDevicePath(Node0));
    EXPECT_EQ(log.matching("UvcCameraControl: Focus NOT supported hr=0x80070490").size(), 2);
    // A failed open does not fall back to the camera that was open before; the object ends up
    // closed.
    EXPECT_FALSE(uvc.openByDevicePath(QStringLiteral("/dev/video1")));
    EXPECT_FALSE(uvc.isOpen());
}

// Opens the first real capture node of this machine, when there is one.
TEST(V4l2Hardware, SmokeOpensARealCaptureNode)
{
    // No backend factory is set in this test, so the control uses its default backend on whatever
    // nodes the system lists.
    const QStringList nodes = platform::systemV4l2Io()->videoNodes();
    if (nodes.isEmpty())
        GTEST_SKIP() << "no /dev/video* node on this machine";
    UvcCameraControl uvc;
    for (const QString &node : nodes) {
        if (uvc.openByDevicePath(node))
            break;
    }
    // Nodes may exist and still not open, for instance metadata nodes or ones this user may not
    // access, so this skips instead of failing.
    if (!uvc.isOpen())
        GTEST_SKIP() << "no capture node could be opened";
    EXPECT_FALSE(uvc.openDeviceName().isEmpty());
    int min = 0, max = 0;
    uvc.brightnessRange(min, max); // must not crash or hang on a real device
    uvc.exposure();
    uvc.close();
    EXPECT_FALSE(uvc.isOpen());
}

} // namespace
