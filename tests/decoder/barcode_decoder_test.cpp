/*
 * Drives the decoder with made-up decode outcomes, so that the tests cover a frame's way through
 * admission, the fast stage, the rescue stage, the vote and the queued reports, and not the
 * reading of real symbols. A test typically scripts or holds a strategy, starts the decoder, feeds
 * frames, waits for the pools and then delivers the reports before it counts signals. Holding a
 * strategy pins a batch at a known point, so thread timing doesn't decide the result. Grey values
 * in the frames identify them inside the scripts, and tests about time windows replace the clock
 * with an atomic they set themselves.
 */
#include "decoder/BarcodeDecoder.h"

#include "DecoderTestKit.h"
#include "common/MessageLog.h"

#include <QPainter>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("1234567890123456");

// Owns the scripted decode function and the decoder built on it. A test may add scripts and holds
// before or after make(), but the decoder doesn't exist until make() has run.
class BarcodeDecoderTest : public ::testing::Test
{
protected:
    // With the default of 2 threads both pools get two workers, so two batches can sit in the fast
    // stage at once. The eyepiece search is switched off so that the scripts see the frame as it
    // was fed.
    void make(int threads = 2)
    {
        decoder = std::make_unique<BarcodeDecoder>(threads, nullptr, script.function());
        decoder->setAutoEyepieceRoi(false);
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion can leave a strategy held. The decoder's
        // destructor waits for its running work, so the holds have to go first or it would wait on
        // a blocked call.
        script.releaseAll();
        decoder.reset();
    }

    // Feeds one frame and lets every stage and report of it finish.
    void settle(const QImage &frame, bool priority = false)
    {
        if (priority)
            decoder->processPriorityFrame(frame);
        else
            decoder->processFrame(frame);
        // The order matters: a worker queues its reports while it runs, so delivering before the
        // pools are idle could miss some of them.
        decoder->waitForIdle();
        deliverReports(*decoder);
    }

    // Declared before the decoder so that it is destroyed after it.
    ScriptedDecode script;
    std::unique_ptr<BarcodeDecoder> decoder;
};

} // namespace

TEST(BarcodeDecoderPools, SizesFollowTheThreadsArgumentOrTheLogicalCores)
{
    struct Case
    {
        int threads, cores, fast, rescue;
    };
    // A positive thread count sets the fast pool directly whatever the cores, and the rescue pool
    // follows it up to 3: 5 threads on 2 cores give 5 and 3. Zero or a negative count means
    // automatic. The core counts sit on both sides of each step: 4 cores give 2 and 1, 5 give 4
    // and 2, 8 still give 4 and 2, and 9 give 6 and 3, which 64 cores don't exceed.
    for (const Case c : {Case{1, 16, 1, 1}, Case{2, 1, 2, 2}, Case{5, 2, 5, 3}, Case{12, 4, 12, 3},
                         Case{0, 1, 2, 1}, Case{0, 4, 2, 1}, Case{0, 5, 4, 2}, Case{-1, 8, 4, 2},
                         Case{0, 9, 6, 3}, Case{0, 64, 6, 3}}) {
        const DecoderPoolSizes sizes = decoderPoolSizes(c.threads, c.cores);
        EXPECT_EQ(sizes.fast, c.fast) << c.threads << " threads, " << c.cores << " cores";
        EXPECT_EQ(sizes.rescue, c.rescue) << c.threads << " threads, " << c.cores << " cores";
    }
    // The decoder sizes its pools so, with this machine's cores when left automatic.
    for (const int threads : {0, 3}) {
        BarcodeDecoder decoder(threads, nullptr, [](const QImage &, dmx::PreprocessStrategy) {
            return dmx::DecodeOutcome{};
        });
        // Computed from the same machine's core count, so the automatic case holds on whatever
        // computer runs the test.
        const DecoderPoolSizes expected = decoderPoolSizes(threads, QThread::idealThreadCount());
        EXPECT_EQ(decoder.fastThreadCount(), expected.fast) << threads;
        EXPECT_EQ(decoder.rescueThreadCount(), expected.rescue) << threads;
    }
}

TEST_F(BarcodeDecoderTest, LifecycleLinesSessionsAndCounters)
{
    // Has to exist before make(), because the first line it looks for is written when the decoder
    // is built.
    MessageLog log;
    make(1);
    ASSERT_EQ(log.matching("BarcodeDecoder: initialized with").size(), 1);
    EXPECT_TRUE(log.matching("BarcodeDecoder: initialized with")
                    .first()
                    .startsWith("BarcodeDecoder: initialized with 1 fast threads + 1 rescue "
                                "threads (manual) | CPU logical cores:"));

    // Never started: stop is silent and keeps the session.
    decoder->stop();
    decoder->stop();
    EXPECT_EQ(decoder->decoderSessionId(), 0);
    EXPECT_TRUE(log.matching("stopped").isEmpty());

    QSignalSpy cleared(decoder.get(), &BarcodeDecoder::geometryCleared);
    // A reset counts a new session and clears the geometry even though the decoder was never
    // started.
    decoder->resetSession(true);
    decoder->resetSession(true);
    EXPECT_EQ(decoder->decoderSessionId(), 2);
    EXPECT_EQ(cleared.count(), 2);

    decoder->start();
    // With no frame received yet the ratio is 0, not the result of dividing by zero.
    EXPECT_EQ(decoder->dropRatio(), 0.0);
    // Valid strategy indexes run from 0 to 5; one past either end reads as 0.
    EXPECT_EQ(decoder->strategyDispatches(6), 0u);
    EXPECT_EQ(decoder->strategyDispatches(-1), 0u);
    settle(flatFrame());
    decoder->stop();
    // Stopping a running decoder ends its session, which takes the id from 2 to 3 and clears the
    // geometry a third time. The start in between left the id alone.
    EXPECT_EQ(decoder->decoderSessionId(), 3);
    EXPECT_EQ(cleared.count(), 3);
    const QStringList stopped = log.matching("BarcodeDecoder: stopped");
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_TRUE(stopped.first().startsWith("BarcodeDecoder: stopped | recv= 1 idle= 0 processed= 1 "
                                           "dropped= 0 \"(0.0%)\" | decodes= 0 fast= 1"))
        << stopped.first().toStdString();
    // Nothing was read in the flat frame, so it went through all six strategies, once each.
    EXPECT_TRUE(stopped.first().endsWith("dispatches=1/1/1/1/1/1"))
        << stopped.first().toStdString();
    // Counters stay readable after the stop.
    EXPECT_EQ(decoder->framesProcessed(), 1u);
    EXPECT_EQ(decoder->framesIdle(), 0u);
}

TEST_F(BarcodeDecoderTest, AdmissionDropsWhileTheFastStageHoldsTheSlot)
{
    MessageLog log;
    std::atomic<qint64> nowMs{0};
    make(2);
    decoder->setClock([&nowMs] { return nowMs.load(); });
    decoder->start();
    // Keeps the first batch inside its fast stage, so it holds the slot for the frames that
    // follow.
    script.hold(PreprocessStrategy::Raw);
    decoder->processFrame(flatFrame());
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw));

    decoder->processFrame(flatFrame());
    EXPECT_EQ(decoder->framesDropped(), 1u);
    // A priority frame starts a batch even while the slot is held.
    decoder->processPriorityFrame(flatFrame());
    EXPECT_EQ(decoder->framesProcessed(), 2u);
    // Both fast workers are now blocked in Raw. The batch started below can only queue behind
    // them, yet it counts as processed, because the count rises on admission and not when the work
    // ends.
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw, 2));

    // After a session reset the first frame takes the slot from the old session's batch.
    decoder->resetSession(true);
    decoder->processFrame(flatFrame());
    EXPECT_EQ(decoder->framesProcessed(), 3u);
    EXPECT_EQ(decoder->framesDropped(), 1u);
    EXPECT_EQ(decoder->framesReceived(), 4u);
    // One drop among four received frames.
    EXPECT_DOUBLE_EQ(decoder->dropRatio(), 0.25);

    // Drops write the stats line at most every 5000 ms.
    EXPECT_TRUE(log.matching("BarcodeDecoder stats:").isEmpty());
    // The drop at 0 ms wrote no line because no 5000 ms had passed since the start. This one,
    // exactly at 5000 ms, does: 2 of 5 frames dropped make the 40.0%. The drop at 5001 ms falls in
    // the next interval, so the list still holds one line.
    nowMs = 5000;
    decoder->processFrame(flatFrame());
    nowMs = 5001;
    decoder->processFrame(flatFrame());
    EXPECT_EQ(log.matching("BarcodeDecoder stats:"),
              QStringList{"BarcodeDecoder stats: recv=5 idle=0 proc=3 dropped=2 (40.0%)"});

    script.releaseAll();
    decoder->waitForIdle();
    EXPECT_FALSE(decoder->isBusy());
}

// Refusing a null frame must neither leave work behind that keeps the decoder busy nor push out a
// frame already waiting for the slot.
TEST_F(BarcodeDecoderTest, NullFrameRefusedDuringABatchLeavesTheDecoderIdleAfterwards)
{
    make(2);
    decoder->start();
    for (const bool frameWaiting : {false, true}) {
        SCOPED_TRACE(frameWaiting ? "behind a waiting frame" : "alone");
        // Both passes share one decoder and one script, whose counts keep growing, so each pass
        // compares against the values at its start.
        const quint64 processed = decoder->framesProcessed();
        const int entered = script.entered(PreprocessStrategy::Raw);
        script.hold(PreprocessStrategy::Raw);
        decoder->processFrame(flatFrame(10));
        ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw, entered + 1));
        if (frameWaiting)
            decoder->processFrame(flatFrame(20));
        decoder->processFrame(QImage());
        script.releaseAll();
        decoder->waitForIdle();
        EXPECT_FALSE(decoder->isBusy());
        // The waiting frame keeps its place.
        EXPECT_EQ(decoder->framesProcessed() - processed, frameWaiting ? 2u : 1u);
    }
}

TEST_F(BarcodeDecoderTest, NewestRefusedFrameTakesTheSlotWhenTheFastStageEnds)
{
    make(2);
    // Only the last of the refused frames carries the code.
    script.script(PreprocessStrategy::Raw, [](const QImage &image) {
        return qGray(image.pixel(0, 0)) == 77 ? uinOutcome(Uin) : dmx::DecodeOutcome{};
    });
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    decoder->start();
    script.hold(PreprocessStrategy::Raw);
    decoder->processFrame(flatFrame(10));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw));
    // The frame with grey 50 waits for the slot until the one with grey 77 replaces it; only the
    // newest refused frame is kept.
    decoder->processFrame(flatFrame(50));
    decoder->processFrame(flatFrame(77));
    // A waiting frame counts as dropped for as long as it waits.
    EXPECT_EQ(decoder->framesDropped(), 2u);
    EXPECT_EQ(decoder->framesProcessed(), 1u);

    script.releaseAll();
    decoder->waitForIdle();
    deliverReports(*decoder);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(qGray(found.first().at(1).value<QImage>().pixel(0, 0)), 77);
    EXPECT_EQ(decoder->framesProcessed(), 2u);
    // When the waiting frame gets the slot it moves from one count to the other: dropped goes from
    // 2 to 1 and processed from 1 to 2.
    EXPECT_EQ(decoder->framesDropped(), 1u);
    EXPECT_FALSE(decoder->isBusy());

    // A waiting frame ends with its session.
    decoder->resetSession(true);
    script.hold(PreprocessStrategy::Raw);
    decoder->processFrame(flatFrame(10));
    // Raw ran twice in the first half, for grey 10 and grey 77, so this batch is the third entry.
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw, 3));
    decoder->processFrame(flatFrame(77));
    // Ends the session while grey 77 waits behind the held batch. It is then never started:
    // processed stops at 3 and no second code arrives.
    decoder->resetSession(true);
    script.releaseAll();
    decoder->waitForIdle();
    deliverReports(*decoder);
    EXPECT_EQ(found.count(), 1);
    EXPECT_EQ(decoder->framesProcessed(), 3u);
    EXPECT_FALSE(decoder->isBusy());
}

TEST_F(BarcodeDecoderTest, RescueStageDoesNotHoldTheSlot)
{
    make(2);
    decoder->start();
    script.hold(PreprocessStrategy::LibDmtx);
    decoder->processFrame(flatFrame());
    // Once LibDmtx has been entered the first batch has left its fast stage, so the next frame
    // finds the slot free.
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx));
    decoder->processFrame(flatFrame());
    // Waiting for idle here would not end, since the rescue stage is still held.
    decoder->waitForFastStages();
    EXPECT_EQ(decoder->framesProcessed(), 2u);
    EXPECT_EQ(decoder->framesDropped(), 0u);
    script.releaseAll();
    decoder->waitForIdle();
    EXPECT_FALSE(decoder->isBusy());
}

TEST_F(BarcodeDecoderTest, FullReadingConfirmsOnceAndLaterFramesAreIgnored)
{
    make(2);
    script.script(PreprocessStrategy::Raw, [](const QImage &) { return uinOutcome(Uin); });
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    // The confirming worker tells the frame ahead of the signal.
    std::mutex toldMutex;
    QList<QImage> told;
    // Runs on the confirming worker and not on this thread, so the list it fills is guarded by a
    // mutex.
    decoder->setConfirmedFrameObserver([&](const QImage &frame) {
        const std::lock_guard lock(toldMutex);
        told.append(frame);
    });
    // Stays at -1 if the signal never arrives, which sets that apart from a signal that came
    // before the observer.
    qsizetype toldBeforeSignal = -1;
    QObject::connect(decoder.get(), &BarcodeDecoder::barcodeFound, decoder.get(), [&] {
        const std::lock_guard lock(toldMutex);
        toldBeforeSignal = told.size();
    });
    decoder->start();
    const QImage frame = flatFrame(90);
    settle(frame);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(found.first().at(1).value<QImage>(), frame);
    EXPECT_EQ(toldBeforeSignal, 1);
    // Equal cache keys mean the observer got the image data that was fed in and not a converted or
    // deep copy; comparing pixels would not show the difference.
    EXPECT_EQ(told.first().cacheKey(), frame.cacheKey());
    EXPECT_EQ(decoder->decodes(), 1u);
    const LastDecodeInfo info = decoder->lastDecodeInfo();
    EXPECT_EQ(info.strategy, "Raw/ZXing");
    EXPECT_EQ(info.path, "consensus_or_bypass");
    EXPECT_TRUE(info.corners.isEmpty());

    // The session has its code: frames are received, neither processed nor dropped.
    settle(flatFrame());
    // The second frame raises the received count alone, so neither the drop ratio nor the
    // processed count is affected by frames that come after the code.
    EXPECT_EQ(decoder->framesReceived(), 2u);
    EXPECT_EQ(decoder->framesProcessed(), 1u);
    EXPECT_EQ(decoder->framesDropped(), 0u);
    EXPECT_EQ(found.count(), 1);
    EXPECT_EQ(told.size(), 1);
    EXPECT_EQ(missed.count(), 0);
    // Only Raw ran: a full reading ends the fast stage.
    EXPECT_EQ(decoder->strategyDispatches(1), 0u);

    // A new start forgets the last result.
    decoder->stop();
    decoder->start();
    EXPECT_TRUE(decoder->lastDecodeInfo().strategy.isEmpty());
    EXPECT_EQ(decoder->lastDecodeInfo().latencyMs, 0);
}

TEST_F(BarcodeDecoderTest, StartOnARunningDecoderDoesNotReopenAConfirmedSession)
{
    make(2);
    script.script(PreprocessStrategy::Raw, [](const QImage &) { return uinOutcome(Uin); });
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    decoder->start();
    settle(flatFrame());
    ASSERT_EQ(found.count(), 1);

    // Without a stop or a session reset the session still has its code.
    decoder->start();
    settle(flatFrame());
    EXPECT_EQ(found.count(), 1);
    // Starting again set the counter back to 0, and the frame fed since was ignored because the
    // session still had its code. The counters and the session's confirmed state are therefore
    // independent.
    EXPECT_EQ(decoder->framesProcessed(), 0u);

    // A new session reads again.
    decoder->resetSession(true);
    settle(flatFrame());
    EXPECT_EQ(found.count(), 2);
}

TEST_F(BarcodeDecoderTest, PartialReadingsConfirmOnTheThirdAgreeingBatchWithin1500Ms)
{
    make(2);
    std::atomic<qint64> nowMs{0};
    decoder->setClock([&nowMs] { return nowMs.load(); });
    // The flag marks the outcome as partial, so one reading is not enough and the vote across
    // batches has to decide.
    script.script(PreprocessStrategy::Raw, [](const QImage &) { return uinOutcome(Uin, true); });
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    // At 1600 ms the reading from 0 ms is 1600 ms old and outside the window, which leaves two. At
    // 1700 ms the readings from 1000, 1600 and 1700 ms lie within 700 ms and make the three that
    // confirm.
    for (const qint64 t : {0, 1000, 1600}) {
        nowMs = t;
        settle(flatFrame());
    }
    // The first reading expired before the third arrived.
    EXPECT_EQ(found.count(), 0);
    // A partial batch goes on to the fallback strategies.
    EXPECT_EQ(decoder->fallbackBatches(), 3u);
    nowMs = 1700;
    settle(flatFrame());
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(decoder->lastDecodeInfo().path, "positional_vote");
    // Batches that submitted a candidate never report a miss.
    EXPECT_EQ(missed.count(), 0);
}

TEST_F(BarcodeDecoderTest, TwoBatchesReadingTogetherConfirmOnce)
{
    make(2);
    script.script(PreprocessStrategy::Raw, [](const QImage &) { return uinOutcome(Uin); });
    script.hold(PreprocessStrategy::Raw);
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    decoder->start();
    decoder->processFrame(flatFrame());
    // The first batch holds the slot, so only a priority frame can bring a second one into Raw
    // beside it.
    decoder->processPriorityFrame(flatFrame());
    // Both batches must be inside Raw before the release; otherwise the first could confirm before
    // the second starts, and the race would not be tested.
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::Raw, 2));
    script.release(PreprocessStrategy::Raw);
    decoder->waitForIdle();
    deliverReports(*decoder);
    EXPECT_EQ(found.count(), 1);
    EXPECT_EQ(decoder->decodes(), 1u);
}

TEST_F(BarcodeDecoderTest, StopRightAfterTheVoteEmitsNothing)
{
    make(2);
    script.script(PreprocessStrategy::Raw, [](const QImage &) { return uinOutcome(Uin); });
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    decoder->start();
    decoder->processFrame(flatFrame());
    decoder->waitForIdle(); // the confirmation is queued, not yet delivered
    decoder->stop();
    deliverReports(*decoder);
    // The queued confirmation belongs to a session that the stop has ended, so delivering it
    // changes neither the signal count, nor the decode count, nor the last result.
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(decoder->decodes(), 0u);
    EXPECT_TRUE(decoder->lastDecodeInfo().path.isEmpty());
}

TEST_F(BarcodeDecoderTest, RescueStageWithoutCandidateReportsAMiss)
{
    make(2);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    settle(flatFrame());
    EXPECT_EQ(missed.count(), 1);
    // LibDmtx and DotPeen form the rescue stage; the miss is reported only after both have come
    // back without a candidate.
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 1u);
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::DotPeen)), 1u);
}

TEST_F(BarcodeDecoderTest, ThrottleGrantsOneRescueInTwentyEightEmptyBatches)
{
    make(2);
    decoder->setRescueThrottle(true);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    const QImage small = flatFrame(128, QSize(256, 200)); // flat: no texture
    for (int i = 0; i < 27; ++i)
        settle(small);
    // The throttle lets the 28th empty batch in a row through, so 27 stay one short of it.
    EXPECT_EQ(decoder->rescueSkipped(), 27u);
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 0u);

    // A priority frame is always granted, and resets the count.
    settle(small, true);
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 1u);

    for (int i = 0; i < 27; ++i)
        settle(small);
    // The count began again at the priority frame, so these 27 are skipped as well and the next
    // batch is the 28th.
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 1u);
    settle(small);
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 2u);
    // 27 skipped before the priority frame and 27 after it; granted batches don't count.
    EXPECT_EQ(decoder->rescueSkipped(), 54u);
    // Skipped batches end silently; only the two rescue stages report misses.
    EXPECT_EQ(missed.count(), 2);

    // A textured image is granted at once.
    settle(stripedFrame(40, 120));
    // The grant just before had reset the count, so this one comes from the image's texture and
    // not from the number of batches.
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 3u);
}

TEST_F(BarcodeDecoderTest, ParkedRescueGoesToTheSharperOrNewerBatch)
{
    make(2);
    std::mutex seenMutex;
    std::vector<int> dotPeenBases;
    // Records which batches reach the rescue stage: the first pixel carries the base grey passed
    // to stripedFrame.
    script.script(PreprocessStrategy::DotPeen, [&](const QImage &image) {
        std::lock_guard lock(seenMutex);
        dotPeenBases.push_back(image.pixelColor(0, 0).red());
        return dmx::DecodeOutcome{};
    });
    // Keeps the first rescue running, so later batches have to compete for the single waiting
    // place.
    script.hold(PreprocessStrategy::LibDmtx);
    decoder->start();

    decoder->processFrame(stripedFrame(10, 40));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx));
    decoder->processFrame(stripedFrame(20, 100)); // parked
    // A batch asks for the waiting place when its fast stage ends. Waiting here makes the batches
    // ask in the order they were fed and frees the slot for the next frame.
    decoder->waitForFastStages();
    decoder->processFrame(stripedFrame(30, 95)); // 90.25 % as sharp: takes the place
    decoder->waitForFastStages();
    // Sharpness grows with the square of the contrast: (95/100)² = 0.9025 lets the newer batch
    // replace the older one, while (90/95)² = 0.8975 falls just short of 0.9.
    decoder->processFrame(stripedFrame(40, 90)); // below 90 % of the parked one: refused
    decoder->waitForFastStages();
    EXPECT_TRUE(decoder->isBusy());

    script.release(PreprocessStrategy::LibDmtx);
    decoder->waitForIdle();
    EXPECT_EQ(dotPeenBases, (std::vector<int>{10, 30}));
    // Four batches asked for a rescue and two got one: the first, and the one left in the waiting
    // place.
    EXPECT_EQ(decoder->strategyDispatches(int(PreprocessStrategy::LibDmtx)), 2u);
    EXPECT_FALSE(decoder->isBusy());
}

TEST_F(BarcodeDecoderTest, PriorityNewcomerTakesTheWaitingPlaceAndSessionEndDropsIt)
{
    make(2);
    std::mutex seenMutex;
    std::vector<int> dotPeenBases;
    script.script(PreprocessStrategy::DotPeen, [&](const QImage &image) {
        std::lock_guard lock(seenMutex);
        dotPeenBases.push_back(image.pixelColor(0, 0).red());
        return dmx::DecodeOutcome{};
    });
    script.hold(PreprocessStrategy::LibDmtx);
    decoder->start();
    decoder->processFrame(stripedFrame(10, 40));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx));
    decoder->processFrame(stripedFrame(20, 100));
    decoder->waitForFastStages();
    // At a tenth of the contrast it has about 1 % of the parked batch's sharpness, so priority
    // alone wins it the place.
    decoder->processPriorityFrame(stripedFrame(30, 10)); // blurry, but priority
    decoder->waitForFastStages();
    decoder->processFrame(stripedFrame(40, 120)); // sharper, but the parked one has priority
    decoder->waitForFastStages();
    script.release(PreprocessStrategy::LibDmtx);
    decoder->waitForIdle();
    EXPECT_EQ(dotPeenBases, (std::vector<int>{10, 30}));

    // A session end drops the parked batch and gives back its unit.
    dotPeenBases.clear();
    script.hold(PreprocessStrategy::LibDmtx);
    decoder->processFrame(stripedFrame(50, 40));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx, 3));
    // The running batch's DotPeen has to be recorded before the session ends, so that the expected
    // list doesn't depend on whether the reset overtakes it. Bases 10 and 30 made the first two
    // entries.
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::DotPeen, 3));
    decoder->processFrame(stripedFrame(60, 40));
    decoder->waitForFastStages();
    decoder->resetSession(true);
    script.release(PreprocessStrategy::LibDmtx);
    decoder->waitForIdle();
    // Base 60 was parked when the session ended and never ran. If its unit of work were still
    // counted, the decoder would stay busy.
    EXPECT_EQ(dotPeenBases, (std::vector<int>{50}));
    EXPECT_FALSE(decoder->isBusy());
}

TEST_F(BarcodeDecoderTest, OlderBatchGeometryDoesNotReplaceANewerOne)
{
    // Batch 1 (grey 10) is held in Raw while batch 2 (grey 20) publishes a rejected grid; then
    // batch 1's rejected grid is dropped, but its clean reading (DotPeen) still shows.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool batchOneMayGo = false;
    // The 256 cells hold 2, which is neither a light nor a dark module, so the grid has the right
    // size but is rejected.
    ModuleGrid unusable{16, 16, QByteArray(256, 2)};
    GridObservation observation{
        unusable, {QPointF(10, 10), QPointF(60, 10), QPointF(60, 60), QPointF(10, 60)}};
    auto decode = [&](const QImage &image, PreprocessStrategy s) {
        const int base = image.isNull() ? -1 : qGray(image.pixel(0, 0));
        dmx::DecodeOutcome outcome;
        if (base == 10 && s == PreprocessStrategy::Raw) {
            std::unique_lock lock(gateMutex);
            // The 30 seconds are only a ceiling, so that a failure elsewhere can't hang the test.
            gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return batchOneMayGo; });
            outcome.grid = observation;
        } else if (base == 10 && s == PreprocessStrategy::DotPeen) {
            outcome.text = Uin;
            outcome.grid = observation;
            outcome.correction = CorrectionUse{0, 0, 12};
        } else if (base == 20 && s == PreprocessStrategy::Raw) {
            outcome.grid = observation;
        }
        return outcome;
    };
    decoder = std::make_unique<BarcodeDecoder>(2, nullptr, decode);
    decoder->setAutoEyepieceRoi(false);
    decoder->setManualRoi(QRect(100, 50, 400, 300));
    QSignalSpy hints(decoder.get(), &BarcodeDecoder::geometryObserved);
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    decoder->start();

    decoder->processFrame(flatFrame(10));
    decoder->processPriorityFrame(flatFrame(20));
    // Runs the event loop until the first hint arrives. It can only come from batch 2, since batch
    // 1 is still behind the gate.
    ASSERT_TRUE(hints.wait(20000));
    {
        // Setting the flag under the mutex keeps the change from slipping between the worker's
        // check and its wait, where the notification would be lost.
        std::lock_guard lock(gateMutex);
        batchOneMayGo = true;
    }
    gateChanged.notify_all();
    // The decode function refers to locals of this test while the decoder lives on until TearDown,
    // so the work has to end before the test returns.
    decoder->waitForIdle();
    deliverReports(*decoder);

    // The grid was seen three times, but batch 1's rejected one was held back because batch 2 had
    // already shown a newer one of the same kind.
    ASSERT_EQ(hints.count(), 2);
    const auto first = hints.at(0).at(0).value<DetectionGeometryHint>();
    const auto second = hints.at(1).at(0).value<DetectionGeometryHint>();
    EXPECT_EQ(first.kind, 2);
    EXPECT_EQ(first.label, "DM rejected 16x16");
    EXPECT_EQ(second.kind, 0);
    EXPECT_EQ(second.label, "DM clean 16x16");
    // Corners come back in frame coordinates: shifted by the scan zone's corner.
    EXPECT_EQ(second.corners.first(), QPointF(110, 60));
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(decoder->lastDecodeInfo().strategy, "DotPeen");
    // The third corner, (60, 60) in the cropped image, plus the zone's corner (100, 50).
    EXPECT_EQ(decoder->lastDecodeInfo().corners.value(2), QPointF(160, 110));
    EXPECT_EQ(decoder->fusionRejected(), 2u);
}

TEST_F(BarcodeDecoderTest, EyepieceRegionLocksOnTheFirstBatchAndCropsIt)
{
    // A bright eyepiece disc inside a dark border.
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(qRgb(8, 8, 8));
    {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        // An outline would widen the disc beyond its 300 px radius and shift the bounds checked
        // below.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 200, 200));
        painter.drawEllipse(QPointF(640, 360), 300, 300);
    }
    std::mutex seenMutex;
    std::vector<QSize> rawSizes;
    script.script(PreprocessStrategy::Raw, [&](const QImage &image) {
        std::lock_guard lock(seenMutex);
        rawSizes.push_back(image.size());
        return dmx::DecodeOutcome{};
    });
    make(2);
    decoder->setAutoEyepieceRoi(true);
    decoder->start();
    settle(frame);
    const std::optional<QRect> roi = decoder->currentRoi();
    ASSERT_TRUE(roi);
    // The disc's square, give or take the few pixels of a field found at a quarter of the size.
    EXPECT_TRUE(QRect(334, 54, 612, 612).contains(*roi));
    // The disc covers 600 px from (340, 60). The outer square allows 6 px more on each side and
    // this inner one 6 px less.
    EXPECT_TRUE(roi->contains(QRect(346, 66, 588, 588)));
    ASSERT_EQ(rawSizes.size(), 1u);
    // Raw was given the cropped image in the same batch that found the region, not from the next
    // frame on.
    EXPECT_EQ(rawSizes.front(), roi->size());

    decoder->resetSession(true);
    // With true the reset keeps the region found for the eyepiece; with false it is forgotten and
    // has to be found again. Turning the search off forgets it too.
    EXPECT_EQ(decoder->currentRoi(), roi);
    decoder->resetSession(false);
    EXPECT_FALSE(decoder->currentRoi());
    settle(frame);
    EXPECT_TRUE(decoder->currentRoi());
    decoder->setAutoEyepieceRoi(false);
    EXPECT_FALSE(decoder->currentRoi());
    // A scan zone wins over the eyepiece region.
    decoder->setAutoEyepieceRoi(true);
    decoder->setManualRoi(QRect(0, 0, 300, 200));
    decoder->resetSession(true);
    settle(frame);
    // The eyepiece region would have given a crop of about 600 px square, so this size shows that
    // the zone was used.
    EXPECT_EQ(rawSizes.back(), QSize(300, 200));
}
