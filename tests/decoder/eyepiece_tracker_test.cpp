#include "decoder/EyepieceTracker.h"

#include <gtest/gtest.h>

namespace {

const QSize Frame(1920, 1080);
const QRect Field(600, 200, 700, 700);

// One batch through the tracker, as batch preparation runs it.
struct Step
{
    bool probed = false;
    EyepieceTracker::Decision decision;
};

Step runBatch(EyepieceTracker &tracker, const std::optional<QRect> &found, qint64 nowMs,
              QSize frame = Frame)
{
    Step step;
    const EyepieceTracker::Snapshot snapshot = tracker.begin(frame, false);
    if (!EyepieceTracker::needsProbe(snapshot)) {
        step.decision.region = snapshot.locked;
        return step;
    }
    step.probed = true;
    step.decision = tracker.finish(snapshot, found, frame, nowMs);
    return step;
}

} // namespace

TEST(EyepieceTracker, FirstFieldLocksAndLogsOnce)
{
    EyepieceTracker tracker;
    const Step first = runBatch(tracker, Field, 0);
    ASSERT_TRUE(first.decision.region);
    EXPECT_EQ(*first.decision.region, Field);
    ASSERT_TRUE(first.decision.event);
    EXPECT_TRUE(first.decision.event->detected);
    EXPECT_EQ(first.decision.event->roi, Field);
    EXPECT_EQ(first.decision.event->frameSize, Frame);
    EXPECT_EQ(tracker.lockedRegion(), Field);

    // Settling: every batch probes, the same field adds confirmations without events.
    const Step second = runBatch(tracker, Field.translated(3, -2), 100);
    EXPECT_TRUE(second.probed);
    EXPECT_FALSE(second.decision.event);
    EXPECT_EQ(tracker.stableCount(), 2);
}

TEST(EyepieceTracker, StableRegionIsProbedEvery42ndBatchAndRetriedAfterAMiss)
{
    EyepieceTracker tracker;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(runBatch(tracker, Field, i).probed);
    ASSERT_EQ(tracker.stableCount(), 16);

    for (int i = 1; i < 42; ++i) {
        const Step step = runBatch(tracker, std::nullopt, 100);
        ASSERT_FALSE(step.probed) << i;
        ASSERT_EQ(step.decision.region, Field);
    }
    // The 42nd batch probes and finds nothing: the region stays, the next probe is 4 later.
    const Step miss = runBatch(tracker, std::nullopt, 100);
    EXPECT_TRUE(miss.probed);
    EXPECT_EQ(miss.decision.region, Field);
    EXPECT_FALSE(miss.decision.event);
    EXPECT_EQ(tracker.framesSinceProbe(), 38);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(runBatch(tracker, Field, 100).probed);
    EXPECT_TRUE(runBatch(tracker, Field, 100).probed);
}

TEST(EyepieceTracker, SettlingRegionIsProbedAgainAtTheNextBatchAfterAMiss)
{
    EyepieceTracker tracker;
    runBatch(tracker, Field, 0);
    const Step miss = runBatch(tracker, std::nullopt, 10);
    EXPECT_TRUE(miss.probed);
    EXPECT_EQ(miss.decision.region, Field); // a lost field never unlocks the region
    EXPECT_TRUE(runBatch(tracker, Field, 20).probed);
}

TEST(EyepieceTracker, GrowingFieldWinsAtOnceShrinkingFieldMustRepeat)
{
    {
        EyepieceTracker tracker;
        for (int i = 0; i < 5; ++i)
            runBatch(tracker, Field, i);
        const QRect wider = Field.adjusted(0, 0, 7, 0);
        EXPECT_EQ(runBatch(tracker, wider, 10).decision.region, wider);
        EXPECT_EQ(tracker.stableCount(), 1);
    }
    {
        // Confirmed three times: a smaller field is ignored for good.
        EyepieceTracker tracker;
        for (int i = 0; i < 3; ++i)
            runBatch(tracker, Field, i);
        const QRect narrower = Field.adjusted(0, 0, -7, 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(runBatch(tracker, narrower, 10 + i).decision.region, Field);
    }
    {
        // Seen once only: the smaller field wins after three probes within 12 px.
        EyepieceTracker tracker;
        runBatch(tracker, Field, 0);
        const QRect smaller(620, 220, 600, 600);
        EXPECT_EQ(runBatch(tracker, smaller, 1).decision.region, Field);
        EXPECT_EQ(runBatch(tracker, smaller.translated(12, 0), 2).decision.region, Field);
        const QRect third = smaller.translated(4, 4);
        EXPECT_EQ(runBatch(tracker, third, 3).decision.region, third);
        EXPECT_EQ(tracker.stableCount(), 3);
    }
    {
        // A jump of more than 12 px restarts the count.
        EyepieceTracker tracker;
        runBatch(tracker, Field, 0);
        const QRect smaller(620, 220, 600, 600);
        runBatch(tracker, smaller, 1);
        runBatch(tracker, smaller.translated(13, 0), 2);
        EXPECT_EQ(runBatch(tracker, smaller.translated(13, 0), 3).decision.region, Field);
    }
}

TEST(EyepieceTracker, EventCadence)
{
    EyepieceTracker tracker;
    ASSERT_TRUE(runBatch(tracker, Field, 0).decision.event);

    // Jitter within 5 px of the logged region never logs, whatever the time.
    EXPECT_FALSE(runBatch(tracker, Field.translated(5, 5), 10000).decision.event);
    // A change of 6 px logs, but at most once every 2000 ms.
    EXPECT_TRUE(runBatch(tracker, Field.translated(6, 0), 10100).decision.event);
    EXPECT_FALSE(runBatch(tracker, Field.translated(20, 0), 12099).decision.event);
    EXPECT_TRUE(runBatch(tracker, Field.translated(20, 0), 12100).decision.event);
}

TEST(EyepieceTracker, NoFieldLogsAtMostEveryFiveSeconds)
{
    EyepieceTracker tracker;
    const Step first = runBatch(tracker, std::nullopt, 1000);
    ASSERT_TRUE(first.decision.event);
    EXPECT_FALSE(first.decision.region);
    EXPECT_FALSE(first.decision.event->detected);
    EXPECT_EQ(first.decision.event->roi, QRect(0, 0, 1920, 1080));
    EXPECT_FALSE(runBatch(tracker, std::nullopt, 5999).decision.event);
    EXPECT_TRUE(runBatch(tracker, std::nullopt, 6000).decision.event);
}

TEST(EyepieceTracker, ResolutionChangeAndResetForgetTheRegionButNotTheEventClock)
{
    EyepieceTracker tracker;
    runBatch(tracker, Field, 0);
    const Step other = runBatch(tracker, std::nullopt, 100, QSize(1280, 720));
    EXPECT_TRUE(other.probed);
    EXPECT_FALSE(other.decision.region);
    EXPECT_FALSE(tracker.lockedRegion());

    tracker.reset();
    runBatch(tracker, Field, 200);
    EXPECT_TRUE(tracker.lockedRegion());
    // The miss clock kept its last event (at 200), so a miss right after a reset stays quiet.
    tracker.reset();
    EXPECT_FALSE(runBatch(tracker, std::nullopt, 300).decision.event);
    // The first lock after a reset always logs.
    EXPECT_TRUE(runBatch(tracker, Field, 400).decision.event);
}

TEST(EyepieceTracker, ScanZoneFreezesTheProbeCount)
{
    EyepieceTracker tracker;
    runBatch(tracker, Field, 0);
    for (int i = 0; i < 5; ++i)
        tracker.begin(Frame, true);
    EXPECT_EQ(tracker.framesSinceProbe(), 0);
}
