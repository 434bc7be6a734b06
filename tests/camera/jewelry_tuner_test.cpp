/*
 * Drives the tuner with synthetic frames, barcode hits and misses and a hand-moved clock, then
 * reads the outcome from a fake camera device. A frame goes through onFrame into frame statistics,
 * from there into property writes on the uvc control, and ends as a value in the shared device,
 * which is where the tests look. The tuner analyses at most one frame per simulated second and
 * stands back while an attached bracket cycles unpaused. The camera must be open before enabling,
 * and a test that swaps the device must install a new backend factory and enable again.
 */
#include "CameraControlTestSupport.h"

#include "camera/ExposureBracketController.h"
#include "camera/JewelryTuner.h"
#include "camera/UvcCameraControl.h"
#include "camera/testing/FakePropertyBackend.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Uvc = UvcCameraControl;

// 8 × 8 cells of two grey levels: the tuner's 8-pixel sampling sees each half of the time.
QImage checker(int a, int b, QSize size = {640, 480})
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        // Format_RGB32 keeps one 32-bit QRgb per pixel, so the row can be written through this
        // cast; another format would need another pixel type.
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // The parity of cell column plus cell row picks the level: x=8, y=0 sums to 1 and
            // gives b, x=8, y=8 sums to 2 and gives a.
            const int grey = ((x / 8 + y / 8) % 2) ? b : a;
            line[x] = qRgb(grey, grey, grey);
        }
    }
    return image;
}

const QImage glare = checker(250, 150);   // mean 200, half clipped
const QImage dark = checker(20, 90);      // mean 55, half dark
const QImage flat = checker(120, 140);    // std 10
const QImage contrasty = checker(0, 255); // std 127
const QImage neutral = checker(100, 160); // changes nothing

class TunerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uvc.setBackendFactory(fakeBackendFactory(device));
        // The lambda reads now at each call, so a test moves the tuner's time by adding to now and
        // never has to sleep.
        tuner.setClock([this] { return now; });
    }

    // A failed ASSERT leaves only the function it stands in, so the calling test goes on after a
    // failure in here.
    void enable()
    {
        ASSERT_TRUE(uvc.openByName(QString()));
        tuner.setEnabled(true);
        ASSERT_TRUE(tuner.isEnabled());
    }

    // Enabled with a one-preset bracket attached and cycling.
    void enableWithCyclingBracket(ExposureBracketController &bracket)
    {
        bracket.setCycleLength(1);
        tuner.setExposureController(&bracket);
        enable();
        bracket.setCycling(true);
    }

    // One analysed frame a second later.
    void analyse(const QImage &frame, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            now += 1000;
            tuner.onFrame(frame);
        }
    }

    // Reads the fake device's own store, so an expectation sees what reached the camera and not
    // what the control has cached.
    int value(long id) { return int(device->videoProcAmps[id].value); }

    std::shared_ptr<FakeUvcDevice> device = FakeUvcDevice::typicalMicroscope();
    camtest::MessageLog log;
    UvcCameraControl uvc;
    // Takes the address of uvc and is therefore declared after it: members are destroyed in
    // reverse order, so the tuner goes first.
    JewelryTuner tuner{&uvc};
    qint64 now = 100000;
};

TEST(TunerStats, SampleTheCentreInEveryReadableFormat)
{
    const FrameStats stats = JewelryTuner::analyzeFrame(checker(0, 255));
    EXPECT_NEAR(stats.mean, 127.5, 0.6);
    EXPECT_NEAR(stats.stdDev, 127.5, 0.6);
    EXPECT_NEAR(stats.clipFraction, 0.5, 0.02);
    EXPECT_NEAR(stats.darkFraction, 0.5, 0.02);
    for (QImage::Format format :
         {QImage::Format_ARGB32, QImage::Format_RGB888, QImage::Format_BGR888,
          QImage::Format_RGBA8888, QImage::Format_Grayscale8, QImage::Format_RGB16}) {
        SCOPED_TRACE(int(format));
        const FrameStats converted =
            JewelryTuner::analyzeFrame(checker(30, 200).convertToFormat(format));
        // (30 + 200) / 2 = 115; the tolerance is wider than above because RGB16 has only five or
        // six bits per channel and shifts the greys a little.
        EXPECT_NEAR(converted.mean, 115.0, 2.0);
    }
    const FrameStats none = JewelryTuner::analyzeFrame(QImage());
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_EQ(none.stdDev, 0.0);
}

TEST_F(TunerTest, EnablingNeedsAnOpenCameraAndAppliesTheBasePreset)
{
    QSignalSpy changed(&tuner, &JewelryTuner::parametersChanged);
    tuner.setEnabled(true);
    EXPECT_FALSE(tuner.isEnabled());
    EXPECT_EQ(log.matching("JewelryTuner: cannot enable — UVC not open").size(), 1);

    enable();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].at(0).toString(), QStringLiteral("preset: S=80 C=80 G=214 B=0"));
    EXPECT_EQ(value(Uvc::Sharpness), 80);
    EXPECT_EQ(log.matching("JewelryTuner: enabled").size(), 1);

    tuner.setEnabled(true); // again: ranges and preset once more
    EXPECT_EQ(changed.size(), 2);
    tuner.setEnabled(false);
    tuner.setEnabled(false);
    EXPECT_EQ(log.matching("JewelryTuner: disabled").size(), 1);
}

TEST_F(TunerTest, AnalysesAtMostOncePerSecond)
{
    enable();
    now += 999;
    tuner.onFrame(flat); // too soon after enabling
    EXPECT_EQ(value(Uvc::Contrast), 80);
    now += 1;
    tuner.onFrame(flat);
    EXPECT_EQ(value(Uvc::Contrast), 81);
    now += 500;
    // The interval runs from the last analysed frame: this one is rejected after 500 ms and does
    // not restart it, so 500 ms more are enough.
    tuner.onFrame(flat);
    EXPECT_EQ(value(Uvc::Contrast), 81);
    now += 500;
    tuner.onFrame(flat);
    EXPECT_EQ(value(Uvc::Contrast), 82);
}

TEST_F(TunerTest, BrightnessFollowsGlareAndDarknessWithinTheRangeLimits)
{
    struct Case
    {
        int min, max;
        int preset, afterGlare, afterDark;
    };
    // The figures for 0 to 255 and 0 to 100 agree with fixed shares of the span, fractions cut
    // off: limits at 35 and 65 percent (89.25 and 165.75 of 255) and a glare step of 4 percent
    // (10.2 of 255).
    const Case cases[] = {
        {-64, 64, -10, -15, -7}, // limits -15 and 20, steps 5 and 3
        {0, 255, 107, 97, 113},  // limits 89 and 165, steps 10 and 6
        {0, 100, 42, 38, 44},    // span 100: limits 35 and 65, steps 4 and 2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.min << "," << c.max << "]");
        device = FakeUvcDevice::typicalMicroscope();
        device->videoProcAmps[Uvc::Brightness].range = {c.min, c.max, 1, c.min, 2, true};
        // The old factory still refers to the previous device, so it is replaced before enable()
        // opens the camera again.
        uvc.setBackendFactory(fakeBackendFactory(device));
        enable();
        EXPECT_EQ(value(Uvc::Brightness), c.preset);
        // Glare has to last for three analysed frames before brightness drops, darkness only for
        // two before it rises.
        analyse(glare, 2);
        EXPECT_EQ(value(Uvc::Brightness), c.preset);
        analyse(glare);
        EXPECT_EQ(value(Uvc::Brightness), c.afterGlare);
        tuner.reset(); // back to the preset
        analyse(dark);
        EXPECT_EQ(value(Uvc::Brightness), c.preset);
        analyse(dark);
        EXPECT_EQ(value(Uvc::Brightness), c.afterDark);
    }
}

TEST_F(TunerTest, GlareLowersBacklightCompensationAndUniformFramesClearTheCounters)
{
    device->videoProcAmps[Uvc::BacklightCompensation].rangeResult =
        static_cast<qint32>(0x80004005u); // preset leaves it, the tuner keeps [0, 2]
    device->videoProcAmps[Uvc::BacklightCompensation].value = 2;
    enable();
    analyse(glare, 2);
    analyse(checker(255, 250)); // all clipped and flat: counters cleared, nothing changed
    // Without the clearing, these would be the third and fourth glare frames and would already
    // have lowered the value.
    analyse(glare, 2);
    EXPECT_EQ(value(Uvc::BacklightCompensation), 2);
    analyse(glare);
    EXPECT_EQ(value(Uvc::BacklightCompensation), 1);
    // Three frames are needed per step, so six would allow two steps; the value stops at 0, the
    // lower end of the range.
    analyse(glare, 6);
    EXPECT_EQ(value(Uvc::BacklightCompensation), 0);
}

TEST_F(TunerTest, ADarkFixedPresetKeepsBrightnessAndGamma)
{
    ExposureBracketController bracket(&uvc);
    tuner.setExposureController(&bracket);
    enable();
    bracket.applyPreset(2); // -5, not cycling
    // Four dark frames are twice what normally raises brightness, so the unchanged values come
    // from the fixed preset.
    analyse(dark, 4);
    EXPECT_EQ(value(Uvc::Brightness), -10);
    EXPECT_EQ(value(Uvc::Gamma), 214);
    bracket.applyPreset(1);
    analyse(dark, 2);
    EXPECT_EQ(value(Uvc::Brightness), -7);
    // Gamma moves on both dark frames, 214 - 2 × 10 = 194, while brightness waits for the second
    // and moves once.
    EXPECT_EQ(value(Uvc::Gamma), 194);
}

TEST_F(TunerTest, ContrastClimbsOnFlatFramesAndFallsToSeventyPercentOnHardOnes)
{
    device->videoProcAmps[Uvc::Contrast].range = {0, 30, 1, 15, 2, true};
    enable();
    EXPECT_EQ(value(Uvc::Contrast), 24);
    // Ten steps of one would lead from 24 to 34; the range maximum of 30 stops the climb.
    analyse(flat, 10);
    EXPECT_EQ(value(Uvc::Contrast), 30);
    analyse(contrasty, 15);
    // 70 percent of 30 is 21, which acts as the floor for hard frames.
    EXPECT_EQ(value(Uvc::Contrast), 21);
}

TEST_F(TunerTest, GammaFollowsTheShareOfDarkAndBrightPixels)
{
    device->videoProcAmps[Uvc::Gamma].range = {1, 500, 1, 100, 2, true};
    enable();
    EXPECT_EQ(value(Uvc::Gamma), 60);
    analyse(glare, 10); // bright, nothing dark: up to 140
    EXPECT_EQ(value(Uvc::Gamma), 140);
    analyse(dark, 3);
    // Three dark frames at 10 each: 140 - 30 = 110.
    EXPECT_EQ(value(Uvc::Gamma), 110);
}

TEST_F(TunerTest, ManyMissesToggleSharpnessBetweenEightyAndSeventyPercent)
{
    enable();
    QSignalSpy changed(&tuner, &JewelryTuner::parametersChanged);
    for (int i = 0; i < 41; ++i)
        tuner.onBarcodeMiss();
    analyse(neutral); // only 1000 ms after the first miss
    EXPECT_EQ(value(Uvc::Sharpness), 80);
    // Together with the second added by analyse() this makes 5000 ms since the misses, which were
    // kept while the tuner waited.
    now += 4000;
    analyse(neutral);
    EXPECT_EQ(value(Uvc::Sharpness), 70);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].at(0).toString(),
              QStringLiteral("mean=130 std=30 clip=0.0% dark=0.0%  →  S=70 C=80 G=214 B=0 Br=-10"));
    EXPECT_EQ(log.matching("JewelryTuner: mean=130").size(), 1);
    analyse(neutral);
    EXPECT_EQ(value(Uvc::Sharpness), 70); // the count starts again
    for (int i = 0; i < 41; ++i)
        tuner.onBarcodeMiss();
    // One second after the new misses is enough here, unlike in the first round.
    analyse(neutral);
    EXPECT_EQ(value(Uvc::Sharpness), 80);
}

TEST_F(TunerTest, AFoundCodeStopsAdaptingUntilALateMiss)
{
    ExposureBracketController bracket(&uvc);
    enableWithCyclingBracket(bracket);
    tuner.onBarcodeFound();
    EXPECT_TRUE(bracket.isPaused());
    analyse(flat);
    EXPECT_EQ(value(Uvc::Contrast), 80); // found: nothing adapts

    // Renews the time of the last hit. analyse() moved the clock by 1000 ms, so measured from the
    // first hit the miss below would already count as late.
    tuner.onBarcodeFound();
    now += 300; // the miss of the batch that was still running
    tuner.onBarcodeMiss();
    EXPECT_TRUE(bracket.isPaused());
    now += 300;
    tuner.onBarcodeMiss();
    EXPECT_FALSE(bracket.isPaused());
    bracket.pause(); // as the window does to let the tuner work
    analyse(flat);
    EXPECT_EQ(value(Uvc::Contrast), 81);
}

TEST_F(TunerTest, StaysOutOfTheWayWhileTheBracketCycles)
{
    ExposureBracketController bracket(&uvc);
    enableWithCyclingBracket(bracket);
    analyse(flat, 3);
    EXPECT_EQ(value(Uvc::Contrast), 80);
    // More than twice the 41 misses that toggle sharpness elsewhere; had they been stored, the
    // analysis after the pause would act on them.
    for (int i = 0; i < 100; ++i)
        tuner.onBarcodeMiss(); // not counted
    bracket.pause();
    now += 10000;
    analyse(neutral);
    EXPECT_EQ(value(Uvc::Sharpness), 80);
}

TEST_F(TunerTest, ResetReappliesThePresetAndResumesThePausedBracket)
{
    ExposureBracketController bracket(&uvc);
    enableWithCyclingBracket(bracket);
    tuner.onBarcodeFound();
    // Written past the tuner, so that only a reapplied preset can bring contrast back to 80.
    uvc.setContrast(5);
    tuner.reset();
    EXPECT_FALSE(bracket.isPaused());
    EXPECT_EQ(value(Uvc::Contrast), 80);
}

} // namespace
