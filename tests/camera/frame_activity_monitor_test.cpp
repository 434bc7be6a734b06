/*
 * These tests feed synthetic frames and decode misses to FrameActivityMonitor and read its
 * counters, with a real ExposureBracketController running on a fake UVC device. In the fixture,
 * frames go in through feed() and missed decodes through miss(); the monitor drives the bracket,
 * whose exposureChanged signal comes back into the monitor within the same call. The expected
 * numbers build on each other: the second textured frame gives presence, 36 still frames make
 * stillness full, and the 8th and 14th miss raise the burst level. The MonitorMeasure tests need
 * no bracket and check measureActivity() alone.
 */
#include "CameraControlTestSupport.h"

#include "camera/ExposureBracketController.h"
#include "camera/FrameActivityMonitor.h"
#include "camera/UvcCameraControl.h"
#include "camera/testing/FakePropertyBackend.h"

#include <gtest/gtest.h>

namespace {

using camtest::flatFrame;
using camtest::texturedFrame;

// A monitor wired as the main window wires it: a real bracket holding the base preset on a
// fake camera, whose exposure changes come back into the monitor.
class MonitorTest : public ::testing::Test
{
protected:
    // The signal is connected before cycling starts, so the start itself already reaches the
    // monitor. The reset and the clear at the end then give each test zeroed counters and an empty
    // call-out list.
    void SetUp() override
    {
        uvc.setBackendFactory(fakeBackendFactory(FakeUvcDevice::typicalMicroscope()));
        ASSERT_TRUE(uvc.openByName(QString()));
        bracket.setCycleLength(1);
        bracket.setIntervalMs(1700);
        QObject::connect(&bracket, &ExposureBracketController::exposureChanged, &bracket,
                         [this](int exposure) {
                             // The copy is taken before the monitor handles the change, so it
                             // holds the state the monitor had when it called the bracket.
                             seenAtCallOut.append(monitor);
                             monitor.onHardwareExposureChanged(
                                 exposure, ExposureBracketController::presets().at(0).exposure);
                         });
        bracket.setCycling(true);
        monitor.reset(true, &bracket); // forget the two frames skipped after the start
        seenAtCallOut.clear();
    }

    // One call per camera frame. Frames fed while skipFrames is above zero use up a skip instead
    // of being analysed, unless a burst runs.
    void feed(const QImage &frame, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            monitor.onFrame(frame, &bracket);
    }

    // A textured item that keeps still until stillFrames is full.
    void settleStillItem()
    {
        // The first frame only gives something to compare with and the second makes the item
        // present with stillFrames 1, so 37 frames end at exactly 36.
        feed(still, 37);
        ASSERT_TRUE(monitor.present);
        ASSERT_EQ(monitor.stillFrames, 36);
    }

    // A miss is a frame in which nothing was decoded. It is reported apart from onFrame(), so
    // misses can be added without changing stillness.
    void miss(int times)
    {
        for (int i = 0; i < times; ++i)
            monitor.onDecodeMissed(&bracket);
    }

    UvcCameraControl uvc;
    // Declared after uvc because it holds a pointer to it; members are destroyed in reverse order,
    // so the camera outlives the bracket.
    ExposureBracketController bracket{&uvc};
    FrameActivityMonitor monitor;
    QList<FrameActivityMonitor> seenAtCallOut;
    const QImage still = texturedFrame(1);
    const QImage empty = flatFrame(128);
};

// Compares the counters and lastSize. A frame that was turned away must leave all of these as in a
// new monitor.
bool sameCounters(const FrameActivityMonitor &a, const FrameActivityMonitor &b)
{
    return a.present == b.present && a.presentFrames == b.presentFrames &&
           a.stillFrames == b.stillFrames && a.absentFrames == b.absentFrames &&
           a.missCount == b.missCount && a.longStillFrames == b.longStillFrames &&
           a.framesSinceStrobe == b.framesSinceStrobe && a.skipFrames == b.skipFrames &&
           a.sampleCount == b.sampleCount && a.lastSize == b.lastSize;
}

TEST_F(MonitorTest, IgnoresFramesUnlessTheBracketHoldsTheBasePreset)
{
    struct Case
    {
        const char *label;
        std::function<void(ExposureBracketController &)> arrange;
        QImage frame;
        bool nullBracket;
    };
    // Each case breaks one condition: a frame only 47 pixels wide, an image without data, or a
    // bracket that is absent, paused, stopped or in a burst.
    const Case cases[] = {
        {"small frame", [](ExposureBracketController &) {}, texturedFrame(1, {47, 200}), false},
        {"null frame", [](ExposureBracketController &) {}, QImage(), false},
        {"paused", [](ExposureBracketController &b) { b.pause(); }, still, false},
        {"not cycling", [](ExposureBracketController &b) { b.setCycling(false); }, still, false},
        {"burst preset", [](ExposureBracketController &b) { b.setBurstLevel(1); }, still, false},
        {"no bracket", [](ExposureBracketController &) {}, still, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A bracket of its own for each case, so a pause or burst level does not carry over into
        // the next.
        ExposureBracketController local(&uvc);
        local.setCycleLength(1);
        local.setCycling(true);
        c.arrange(local);
        FrameActivityMonitor fresh;
        // Two frames, because one alone would not make an item present even if it were analysed.
        fresh.onFrame(c.frame, c.nullBracket ? nullptr : &local);
        fresh.onFrame(c.frame, c.nullBracket ? nullptr : &local);
        fresh.onDecodeMissed(c.nullBracket ? nullptr : &local);
        EXPECT_TRUE(sameCounters(fresh, FrameActivityMonitor{}));
    }
}

TEST(MonitorMeasure, MotionNeedsAComparablePreviousFrame)
{
    FrameActivityMonitor monitor;
    const QImage a = texturedFrame(1);
    EXPECT_FALSE(monitor.measureActivity(a).motionValid);
    const ActivitySample same = monitor.measureActivity(a);
    EXPECT_TRUE(same.motionValid);
    EXPECT_EQ(same.motion, 0.0);
    EXPECT_GE(same.edges, 14);
    const ActivitySample moved = monitor.measureActivity(texturedFrame(2));
    EXPECT_TRUE(moved.motionValid);
    EXPECT_GT(moved.motion, 7.5);
    // A new frame size leaves nothing to compare pixel by pixel, so motion is invalid although the
    // edges can still be measured.
    EXPECT_FALSE(monitor.measureActivity(texturedFrame(1, {640, 480})).motionValid);
    // The size is the same as in the call before, so only the reset can make the next motion
    // invalid.
    monitor.reset(false, nullptr);
    EXPECT_FALSE(monitor.measureActivity(texturedFrame(1, {640, 480})).motionValid);
    EXPECT_EQ(monitor.measureActivity(flatFrame(90)).edges, 0);
    EXPECT_FALSE(monitor.measureActivity(flatFrame(90, {40, 40})).motionValid);
}

TEST(MonitorMeasure, EveryReadableFormatGivesTheSameLuma)
{
    const QImage reference = texturedFrame(5, {200, 150});
    FrameActivityMonitor base;
    base.measureActivity(reference);
    // Each format is measured against the same picture in its source format, so any motion
    // reported is purely a difference in luma.
    const QImage::Format formats[] = {
        QImage::Format_ARGB32,     QImage::Format_ARGB32_Premultiplied,
        QImage::Format_RGB888,     QImage::Format_BGR888,
        QImage::Format_RGBX8888,   QImage::Format_RGBA8888,
        QImage::Format_Grayscale8, QImage::Format_RGB16, // converted first
    };
    for (QImage::Format format : formats) {
        SCOPED_TRACE(int(format));
        // Copying base also copies its remembered frame, which gives each format the same starting
        // point.
        FrameActivityMonitor monitor = base;
        const ActivitySample sample = monitor.measureActivity(reference.convertToFormat(format));
        EXPECT_TRUE(sample.motionValid);
        // RGB16 keeps only 5 or 6 bits per channel, so its luma may differ more than that of the
        // 8-bit formats.
        EXPECT_LT(sample.motion, format == QImage::Format_RGB16 ? 3.0 : 1.0);
        EXPECT_GE(sample.edges, 14);
    }
}

TEST_F(MonitorTest, AStillTexturedItemBecomesPresentAndFillsStillness)
{
    feed(still);
    EXPECT_FALSE(monitor.present);
    feed(still);
    EXPECT_TRUE(monitor.present);
    EXPECT_EQ(monitor.stillFrames, 1);
    feed(still, 34);
    EXPECT_EQ(monitor.stillFrames, 35);
    feed(still);
    EXPECT_EQ(monitor.stillFrames, 36);
    feed(still, 5);
    // stillFrames stops at 36 while longStillFrames goes on: 36 + 5 = 41.
    EXPECT_EQ(monitor.stillFrames, 36);
    EXPECT_EQ(monitor.longStillFrames, 41);
}

TEST_F(MonitorTest, MissesOnAStillItemEscalateAndMotionEndsTheBurst)
{
    miss(20); // nothing present yet
    EXPECT_EQ(monitor.missCount, 0);
    settleStillItem();
    // Seven misses are one short of the first burst level. The eighth raises it to 1, and six
    // more, 14 in all, raise it to 2.
    miss(7);
    EXPECT_EQ(bracket.burstLevel(), 0);
    miss(1);
    EXPECT_EQ(bracket.burstLevel(), 1);
    EXPECT_EQ(bracket.currentIndex(), 1); // the first burst step starts at once
    bracket.stepCycle();                  // back to the base preset: two frames skipped
    EXPECT_EQ(monitor.skipFrames, 2);
    miss(6);
    EXPECT_EQ(bracket.burstLevel(), 2);

    feed(texturedFrame(9)); // moves: analysed although a skip frame, since a burst runs
    EXPECT_EQ(bracket.burstLevel(), 0);
    EXPECT_EQ(monitor.missCount, 0);
    EXPECT_EQ(monitor.stillFrames, 0);
    EXPECT_EQ(bracket.currentIndex(), 0);
}

TEST_F(MonitorTest, MissesNeedAFullStillness)
{
    // The 14 misses are counted but start no burst at stillFrames 19. After 17 more still frames
    // (19 + 17 = 36), the 15th miss goes straight to level 2, since the count is already past both
    // limits.
    feed(still, 20); // present, stillFrames 19
    miss(14);
    EXPECT_EQ(monitor.missCount, 14);
    EXPECT_EQ(bracket.burstLevel(), 0);
    feed(still, 17);
    miss(1);
    EXPECT_EQ(bracket.burstLevel(), 2);
}

TEST_F(MonitorTest, AnEmptyViewEndsTheBurstAtOnceAndPresenceAfterSixFrames)
{
    settleStillItem();
    miss(8);
    bracket.stepCycle();
    ASSERT_EQ(bracket.burstLevel(), 1);
    feed(empty); // a skip frame, analysed during the burst
    EXPECT_EQ(bracket.burstLevel(), 0);
    EXPECT_EQ(monitor.absentFrames, 1);
    feed(empty); // the second skip frame: no burst any more, not analysed
    EXPECT_EQ(monitor.absentFrames, 1);
    // Only the first of the two skip frames was counted, so these four bring absentFrames to 5,
    // and the next one to the limit of 6.
    feed(empty, 4);
    EXPECT_TRUE(monitor.present);
    feed(empty);
    EXPECT_EQ(monitor.absentFrames, 6);
    EXPECT_FALSE(monitor.present);
    EXPECT_EQ(monitor.longStillFrames, 0);
}

TEST_F(MonitorTest, TheBaseExposureComingBackSkipsTwoFrames)
{
    feed(still, 3);
    // The first argument is the new exposure and the second the base one. Equal values mean the
    // base preset is back, and the next two frames may still show the old exposure.
    monitor.onHardwareExposureChanged(-3, -3);
    const int before = monitor.presentFrames;
    feed(still, 2);
    EXPECT_EQ(monitor.presentFrames, before);
    feed(still);
    EXPECT_EQ(monitor.presentFrames, before + 1);
    // A value other than the base counts as a strobe: the distance to the last strobe restarts and
    // no frames are skipped.
    monitor.onHardwareExposureChanged(-5, -3);
    EXPECT_EQ(monitor.framesSinceStrobe, 0);
    EXPECT_EQ(monitor.skipFrames, 0);
}

TEST_F(MonitorTest, LongStillnessStrobesStandardStandardDarker)
{
    QList<int> strobes;
    // Frames go in singly so that a strobe is seen right after the frame that started it. The
    // limit of 2000 ends the loop if strobes stop coming.
    for (int frame = 0; frame < 2000 && strobes.size() < 4; ++frame) {
        feed(still);
        if (bracket.currentIndex() != 0) {
            strobes << bracket.currentIndex();
            bracket.stepCycle(); // the strobe's short tick
        }
    }
    EXPECT_EQ(strobes, (QList<int>{1, 1, 2, 1}));
    EXPECT_TRUE(monitor.present);
}

TEST_F(MonitorTest, TheStructIsSettledWhenTheBracketCallsBack)
{
    settleStillItem();
    miss(7);
    // A value that only the call-back can turn into 0. If the monitor wrote its own counters after
    // calling the bracket, the 40 would come back.
    monitor.framesSinceStrobe = 40;
    miss(1); // the first burst step starts inside this call
    ASSERT_EQ(seenAtCallOut.size(), 1);
    EXPECT_EQ(seenAtCallOut.first().missCount, 8);
    EXPECT_EQ(monitor.framesSinceStrobe, 0); // what the call-back set survives

    // reset while the burst preset is held steps back to the base preset from inside.
    seenAtCallOut.clear();
    monitor.reset(true, &bracket);
    ASSERT_EQ(seenAtCallOut.size(), 1);
    // The snapshot shows the counters already cleared at the call-out, so reset() clears first and
    // calls the bracket afterwards. The two skip frames set by the call-back therefore remain.
    EXPECT_FALSE(seenAtCallOut.first().present);
    EXPECT_EQ(seenAtCallOut.first().missCount, 0);
    EXPECT_EQ(seenAtCallOut.first().sampleCount, 0);
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(monitor.skipFrames, 2);
}

} // namespace
