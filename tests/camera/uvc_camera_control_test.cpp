/*
 * Checks how the camera control turns requests into device calls, using a fake device that records
 * each call and can be told to fail. A write is fitted to the cached range, skipped if value and
 * mode are unchanged, and remembered on success; a read is answered from a remembered manual value
 * or else goes to the device. The tests therefore compare three things: the return value, the
 * device's store and call counts, and the log. Ranges, remembered values and suppressed properties
 * belong to one open, so a test that changes a range the control may already hold closes and opens
 * again.
 */
#include "CameraControlTestSupport.h"

#include "camera/UvcCameraControl.h"
#include "camera/testing/FakePropertyBackend.h"

#include <gtest/gtest.h>

namespace {

using Kind = FakeUvcDevice::CallKind;
using Uvc = UvcCameraControl;
// Passed to count() to say which property set an id belongs to: true for cameraControls, false for
// videoProcAmps.
constexpr bool CC = true;
constexpr bool VPA = false;
// The cast keeps the bit pattern and makes the value negative, as failing HRESULTs are.
constexpr Uvc::HResult GenericFailure = static_cast<qint32>(0x80004005u);

class UvcControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        control.setBackendFactory(fakeBackendFactory(device));
        ASSERT_TRUE(control.openByName(QStringLiteral("Fake")));
        // Opening already makes device calls and writes log lines; both are cleared so that the
        // counts in a test start at zero.
        device->forget();
        log.clear();
    }

    std::shared_ptr<FakeUvcDevice> device = FakeUvcDevice::typicalMicroscope();
    camtest::MessageLog log;
    UvcCameraControl control;
};

TEST(UvcControlClosed, AnswersZeroAndFalseWithoutLogging)
{
    camtest::MessageLog log;
    UvcCameraControl control;
    // Arbitrary start values that show a failed range query leaves its outputs alone.
    int min = 7, max = 9;
    EXPECT_FALSE(control.isOpen());
    EXPECT_EQ(control.exposure(), 0);
    EXPECT_FALSE(control.setExposure(-5, true));
    EXPECT_FALSE(control.setGain(3, true));
    EXPECT_FALSE(control.setWhiteBalanceAuto(true));
    EXPECT_FALSE(control.isWhiteBalanceAuto());
    EXPECT_FALSE(control.setBrightness(1));
    EXPECT_FALSE(control.brightnessRange(min, max));
    EXPECT_EQ(min, 7);
    EXPECT_EQ(max, 9);
    EXPECT_TRUE(log.all().isEmpty());
}

TEST_F(UvcControlTest, OpenFetchesExposureRangeAndReportsMissingFocus)
{
    // The control is already open from SetUp, so this open has to fetch the range anew for the
    // count of one to hold.
    device->forget();
    ASSERT_TRUE(control.openByDevicePath(QStringLiteral("/dev/video0")));
    EXPECT_EQ(device->count(Kind::Range, CC, Uvc::Exposure), 1);
    EXPECT_EQ(log.matching("opened by path Fake UVC Microscope (CameraControl: true, "
                           "VideoProcAmp: true)")
                  .size(),
              1);
    EXPECT_EQ(log.matching("UvcCameraControl: Focus NOT supported hr=0x80070490").size(), 1);
    // The exposure range is cached for the whole open.
    control.setExposure(-5, true);
    control.setExposure(-6, true);
    EXPECT_EQ(device->count(Kind::Range, CC, Uvc::Exposure), 1);
}

TEST_F(UvcControlTest, FocusProbeLinesFollowTheDevice)
{
    struct Case
    {
        const char *label;
        std::function<void(FakeUvcDevice &)> arrange;
        const char *expected;
    };
    const Case cases[] = {
        {"supported, read in auto",
         [](FakeUvcDevice &d) {
             FakeUvcProperty focus =
                 FakeUvcDevice::property(0, 250, 5, 20, Uvc::FlagAuto | Uvc::FlagManual);
             // Differs from the default of 20, so current=40 can only come from a successful read.
             focus.value = 40;
             focus.manual = false;
             d.cameraControls.insert(Uvc::Focus, focus);
         },
         "Focus supported range=[0..250] step=5 default=20 current=40 readable=Y manual=Y auto=Y "
         "autoEnabled=Y"},
        {"supported, unreadable",
         [](FakeUvcDevice &d) {
             // Step 0 is reported as 1, and as the read fails, current shows the default of 3 and
             // autoEnabled falls to N.
             FakeUvcProperty focus = FakeUvcDevice::property(0, 10, 0, 3, Uvc::FlagManual);
             focus.getResult = GenericFailure;
             d.cameraControls.insert(Uvc::Focus, focus);
         },
         "Focus supported range=[0..10] step=1 default=3 current=3 readable=N manual=Y auto=N "
         "autoEnabled=N"},
        {"range query fails",
         [](FakeUvcDevice &d) {
             FakeUvcProperty focus = FakeUvcDevice::property(0, 10, 1, 3);
             focus.rangeResult = GenericFailure;
             d.cameraControls.insert(Uvc::Focus, focus);
         },
         "Focus probe failed hr=0x80004005"},
        {"no camera-control interface", [](FakeUvcDevice &d) { d.cameraControl = false; },
         "Focus probe unavailable (IAMCameraControl missing)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        device = FakeUvcDevice::typicalMicroscope();
        // Must come before the open, because the focus probe runs as part of it.
        c.arrange(*device);
        control.setBackendFactory(fakeBackendFactory(device));
        log.clear();
        ASSERT_TRUE(control.openByName(QString()));
        EXPECT_EQ(log.matching(QString::fromUtf8(c.expected)).size(), 1)
            << log.all().join('\n').toStdString();
    }
}

TEST_F(UvcControlTest, FailedOpenLeavesTheControlClosed)
{
    // The predicate refuses each lookup, so no device is found. The control was open since SetUp,
    // and the failed attempt must not leave it so.
    control.setBackendFactory(
        fakeBackendFactory(device, [](const QString &, bool) { return false; }));
    EXPECT_FALSE(control.openByDevicePath(QStringLiteral("/dev/video9")));
    EXPECT_FALSE(control.isOpen());
    EXPECT_EQ(log.matching("UvcCameraControl: no camera with DevicePath /dev/video9").size(), 1);
    EXPECT_FALSE(control.openByName(QStringLiteral("Scope")));
    EXPECT_EQ(log.matching("UvcCameraControl: camera Scope not found").size(), 1);
}

TEST_F(UvcControlTest, ExposureIsClampedAndAnUnchangedValueCostsNothing)
{
    device->cameraControls[Uvc::Exposure].range = {-11, -2, 1, -6, 3, true};
    // The old range was fetched when SetUp opened the camera; only a new open makes the control
    // see the one set above.
    control.close();
    ASSERT_TRUE(control.openByName(QString()));
    device->forget();
    log.clear();

    EXPECT_TRUE(control.setExposure(-12, true));
    EXPECT_EQ(device->cameraControls[Uvc::Exposure].value, -11);
    EXPECT_EQ(log.matching("UvcCameraControl: exposure -12 out of range [ -11 .. -2 ], clamped "
                           "to -11")
                  .size(),
              1);
    EXPECT_TRUE(control.setExposure(-12, true));
    // The second -12 is clamped to -11 first and then compared, so it equals the remembered value
    // and is not sent.
    EXPECT_EQ(device->count(Kind::Set, CC, Uvc::Exposure), 1);
    // The mode is part of the cached value.
    EXPECT_TRUE(control.setExposure(-11, false));
    EXPECT_EQ(device->count(Kind::Set, CC, Uvc::Exposure), 2);
}

TEST_F(UvcControlTest, GainIsClampedAndSnappedToItsStep)
{
    struct Case
    {
        int min, max, step, requested, written;
    };
    // Steps count from the minimum and not from zero: 15 in [10, 100] with step 4 becomes 10 + 4 =
    // 14, which is no multiple of 4. Step 0 means no snapping. With max below min both clamping
    // and snapping are left out, so 37 passes although the step is 5.
    const Case cases[] = {
        {0, 100, 5, 37, 35}, {0, 100, 5, 150, 100}, {10, 100, 4, -3, 10}, {10, 100, 4, 15, 14},
        {0, 100, 1, 37, 37}, {0, 100, 0, 37, 37},   {50, 10, 5, 37, 37}, // max < min: as given
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.requested << " in [" << c.min << "," << c.max << "] step " << c.step);
        device->videoProcAmps[Uvc::Gain].range = {c.min, c.max, c.step, c.min, 2, true};
        control.close();
        ASSERT_TRUE(control.openByName(QString()));
        EXPECT_TRUE(control.setGain(c.requested, true));
        EXPECT_EQ(device->videoProcAmps[Uvc::Gain].value, c.written);
    }
}

TEST_F(UvcControlTest, WhiteBalanceClampsAndManualValuesAreServedFromTheCache)
{
    EXPECT_TRUE(control.setWhiteBalance(9000));
    EXPECT_EQ(device->videoProcAmps[Uvc::WhiteBalance].value, 6500);
    EXPECT_EQ(
        log.matching("white balance 9000 out of range [ 2800 .. 6500 ], clamped to 6500").size(),
        1);
    EXPECT_TRUE(control.setWhiteBalance(4500));
    device->forget();
    // The value was written in manual mode, in which the camera does not change it by itself, so
    // the remembered one can be served without a read.
    EXPECT_EQ(control.whiteBalance(), 4500);
    EXPECT_FALSE(control.isWhiteBalanceAuto());
    EXPECT_EQ(device->count(Kind::Get), 0);

    EXPECT_TRUE(control.setWhiteBalanceAuto(true));
    ASSERT_EQ(device->count(Kind::Set, VPA, Uvc::WhiteBalance), 1);
    EXPECT_EQ(device->calls.last().value, 4500); // the cached value, no read
    EXPECT_FALSE(device->calls.last().manual);
    EXPECT_EQ(device->count(Kind::Get), 0);
    EXPECT_TRUE(control.setWhiteBalanceAuto(true)); // already automatic: no call
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::WhiteBalance), 1);
    EXPECT_TRUE(control.isWhiteBalanceAuto());

    // Stands for the camera adjusting itself in automatic mode, when the remembered 4500 no longer
    // tells what it uses.
    device->videoProcAmps[Uvc::WhiteBalance].value = 5100;
    EXPECT_EQ(control.whiteBalance(), 5100); // automatic: asks the device
    // The single read also shows that isWhiteBalanceAuto() above answered without asking the
    // device.
    EXPECT_EQ(device->count(Kind::Get, VPA, Uvc::WhiteBalance), 1);
}

TEST_F(UvcControlTest, ReadsNeverFillTheCacheAndFallBackToWhatIsKnown)
{
    EXPECT_EQ(control.exposure(), -6);
    EXPECT_EQ(control.exposure(), -6);
    // Had the first read been remembered, the second would not have reached the device.
    EXPECT_EQ(device->count(Kind::Get, CC, Uvc::Exposure), 2);

    // An automatic write is remembered, but the device is still asked.
    ASSERT_TRUE(control.setExposure(-5, false));
    device->cameraControls[Uvc::Exposure].value = -7;
    EXPECT_EQ(control.exposure(), -7);
    // A failing read gives the last written value, or the range's default without one.
    device->cameraControls[Uvc::Exposure].getResult = GenericFailure;
    // The last write was -5; the -7 read in between was not remembered.
    EXPECT_EQ(control.exposure(), -5);
    device->videoProcAmps[Uvc::Contrast].getResult = GenericFailure;
    // Contrast was never written here, so the range's default is the only value left to give.
    EXPECT_EQ(control.contrast(), 50);
    EXPECT_TRUE(log.matching("Contrast").isEmpty()); // read failures are silent
}

TEST_F(UvcControlTest, AFailedWriteForgetsTheValueAndLogsEveryTime)
{
    ASSERT_TRUE(control.setSharpness(40));
    device->videoProcAmps[Uvc::Sharpness].setResult = GenericFailure;
    // After a failure the control cannot know what the camera holds, so it drops the remembered
    // 40.
    EXPECT_FALSE(control.setSharpness(41));
    device->videoProcAmps[Uvc::Sharpness].setResult = Uvc::ResultOk;
    device->forget();
    EXPECT_TRUE(control.setSharpness(40)); // sent again: the entry was removed
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::Sharpness), 1);

    device->videoProcAmps[Uvc::Sharpness].setResult = GenericFailure;
    EXPECT_FALSE(control.setSharpness(42));
    // A generic failure does not suppress the property: the second attempt is sent and logged like
    // the first.
    EXPECT_FALSE(control.setSharpness(42));
    EXPECT_EQ(
        log.matching("UvcCameraControl: Set VPA Sharpness (4) = 42 FAILED hr=0x80004005").size(),
        2);
}

TEST_F(UvcControlTest, OnlyNotImplementedCodesSuppressAProperty)
{
    struct Case
    {
        Uvc::HResult code;
        bool suppresses;
    };
    const Case cases[] = {
        {Uvc::ResultNotImplemented, true},
        {Uvc::ResultNotFound, true},
        {Uvc::ResultSetNotFound, true},
        {GenericFailure, false},
        {Uvc::ResultDeviceGone, false},
        {Uvc::ResultInvalidArgument, false},
        {static_cast<qint32>(0xA0000016u), false}, // EINVAL from V4L2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Uvc::hresultToHex(c.code).toStdString());
        control.close();
        device = FakeUvcDevice::typicalMicroscope();
        control.setBackendFactory(fakeBackendFactory(device));
        ASSERT_TRUE(control.openByName(QString()));
        // Leaves a remembered manual value of 120, which the first read below has to return
        // although the device now fails.
        ASSERT_TRUE(control.setGamma(120));
        log.clear();
        device->forget();

        device->videoProcAmps[Uvc::Gamma].getResult = c.code;
        device->videoProcAmps[Uvc::Gamma].setResult = c.code;
        device->videoProcAmps[Uvc::Gamma].manual = false;
        // A manual entry answers without a call; a failing write then removes it.
        EXPECT_EQ(control.gamma(), 120);
        EXPECT_FALSE(control.setGamma(130));
        // A suppressed property reads as 0 without a call; otherwise the read fails and the
        // range's default of 100 is returned.
        EXPECT_EQ(control.gamma(), c.suppresses ? 0 : 100);
        EXPECT_FALSE(control.setGamma(140));
        const int calls =
            device->count(Kind::Set, VPA, Uvc::Gamma) + device->count(Kind::Get, VPA, Uvc::Gamma);
        // Suppressed: only the write of 130 got through. Otherwise three calls: the write of 130,
        // the failed read and the write of 140.
        EXPECT_EQ(calls, c.suppresses ? 1 : 3);
        EXPECT_EQ(log.matching("not supported on Fake UVC Microscope").size(),
                  c.suppresses ? 1 : 0);
        EXPECT_EQ(log.matching("FAILED").size(), c.suppresses ? 0 : 2);
        // Other properties are untouched, and a new open forgets the suppression.
        EXPECT_TRUE(control.setContrast(10));
        control.close();
        // Only writing works again, the read result still fails; the write of 150 succeeds because
        // it needs no read.
        device->videoProcAmps[Uvc::Gamma].setResult = Uvc::ResultOk;
        ASSERT_TRUE(control.openByName(QString()));
        EXPECT_TRUE(control.setGamma(150));
    }
}

TEST_F(UvcControlTest, SuppressionLineNamesTheDeviceOnce)
{
    // Without an entry the fake answers with its not-found code, one of those that suppress a
    // property.
    device->videoProcAmps.remove(Uvc::Gain);
    EXPECT_FALSE(control.setGain(3, true));
    EXPECT_FALSE(control.setGain(4, true));
    EXPECT_EQ(log.matching("UvcCameraControl: VPA Gain (9) not supported on Fake UVC Microscope "
                           "(hr=0x80070490); suppressing further calls")
                  .size(),
              1);
    // One call in all, be it the range query or the write, whichever meets the missing property
    // first; the second setGain causes neither.
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::Gain) + device->count(Kind::Range, VPA, Uvc::Gain),
              1);
}

TEST_F(UvcControlTest, WhiteBalanceAutoFallsBackWhenTheValueCannotBeRead)
{
    device->videoProcAmps[Uvc::WhiteBalance].getResult = GenericFailure;
    EXPECT_TRUE(control.setWhiteBalanceAuto(false));
    // Switching the mode has to send a value along, and with neither a remembered nor a readable
    // one the default is used.
    EXPECT_EQ(device->calls.last().value, 4600); // the range's default
    EXPECT_TRUE(device->calls.last().manual);
    // A value that came from the range is not known: reads go to the device.
    device->forget();
    control.whiteBalance();
    EXPECT_EQ(device->count(Kind::Get, VPA, Uvc::WhiteBalance), 1);

    // Unlike the generic failure, this code suppresses the property as soon as it is read, so
    // neither mode switch gets as far as a write.
    device->videoProcAmps[Uvc::WhiteBalance].getResult = Uvc::ResultNotImplemented;
    control.close();
    ASSERT_TRUE(control.openByName(QString()));
    EXPECT_FALSE(control.setWhiteBalanceAuto(true));
    EXPECT_FALSE(control.setWhiteBalanceAuto(false));
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::WhiteBalance), 0);
}

TEST_F(UvcControlTest, JewelryPresetComesFromTheRanges)
{
    struct Case
    {
        long id;
        int min, max;
        int expected;
    };
    // Gamma 60 fits [1, 500] but not [100, 300], where a third of the way up is 100 + 200 / 3 =
    // 166. Brightness is -10 on signed ranges, raised to -5 if that is the minimum, and agrees
    // with 42 percent on [0, 255], as 0.42 × 255 = 107.1. Sharpness and contrast take 80 percent,
    // and backlight compensation 0 is raised to its minimum of 1.
    const Case cases[] = {
        {Uvc::Gamma, 1, 500, 60},        {Uvc::Gamma, 100, 300, 166},
        {Uvc::Brightness, -64, 64, -10}, {Uvc::Brightness, 0, 255, 107},
        {Uvc::Brightness, -5, 64, -5},   {Uvc::Sharpness, 0, 100, 80},
        {Uvc::Contrast, 0, 30, 24},      {Uvc::BacklightCompensation, 1, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << Uvc::videoProcAmpName(c.id).toStdString() << " ["
                                        << c.min << "," << c.max << "]");
        device = FakeUvcDevice::typicalMicroscope();
        device->videoProcAmps[c.id].range = {c.min, c.max, 1, c.min, 2, true};
        control.setBackendFactory(fakeBackendFactory(device));
        ASSERT_TRUE(control.openByName(QString()));
        control.applyJewelryPreset();
        EXPECT_EQ(device->videoProcAmps[c.id].value, c.expected);
    }
}

TEST_F(UvcControlTest, JewelryPresetLogsWhatTheCameraHolds)
{
    control.applyJewelryPreset();
    // Gamma 60 is outside [72, 500]: a third of the way up.
    EXPECT_EQ(log.matching("UvcCameraControl: jewelry preset applied sharpness=80 contrast=80 "
                           "gamma=214 backlight=0 brightness=-10")
                  .size(),
              1)
        << log.all().join('\n').toStdString();
}

TEST_F(UvcControlTest, JewelryPresetSkipsWhatHasNoRange)
{
    device->videoProcAmps[Uvc::Brightness].range = {10, 5, 1, 7, 2, true}; // max < min
    device->videoProcAmps[Uvc::Gamma].rangeResult = GenericFailure;
    control.close();
    ASSERT_TRUE(control.openByName(QString()));
    device->forget();
    control.applyJewelryPreset();
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::Brightness), 0);
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::Gamma), 0);
    // A property without a usable range is skipped on its own; the rest of the preset is still
    // written.
    EXPECT_EQ(device->count(Kind::Set, VPA, Uvc::Sharpness), 1);

    control.close();
    log.clear();
    control.applyJewelryPreset();
    EXPECT_EQ(log.matching("UvcCameraControl: applyJewelryPreset — camera not open").size(), 1);
}

TEST_F(UvcControlTest, RangeGettersReadTheCacheAndLeaveOutputsOnFailure)
{
    int min = -1, max = -1;
    EXPECT_TRUE(control.contrastRange(min, max));
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 100);
    EXPECT_TRUE(control.contrastRange(min, max));
    // One query for two calls: a range that was read successfully is kept.
    EXPECT_EQ(device->count(Kind::Range, VPA, Uvc::Contrast), 1);

    device->videoProcAmps[Uvc::Gamma].rangeResult = GenericFailure;
    min = max = 7;
    EXPECT_FALSE(control.gammaRange(min, max));
    EXPECT_FALSE(control.gammaRange(min, max));
    // The outputs still hold the 7 set before, so a caller can preset its own fallback.
    EXPECT_EQ(min, 7);
    EXPECT_EQ(device->count(Kind::Range, VPA, Uvc::Gamma), 2); // failures are asked again
}

} // namespace
