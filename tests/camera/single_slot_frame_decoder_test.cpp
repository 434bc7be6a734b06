/*
 * Checks the one-slot hand-over between a submitting thread and the decoder's worker. Frames carry
 * only an epoch that matters; the worker passes each one it takes to a recorder, which can block
 * it there while the test fills, replaces or clears the waiting slot. The tests wait for a frame
 * to be taken before the next step, so the expected lists do not depend on thread timing.
 */
#include "camera/SingleSlotFrameDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using PendingFrame = SingleSlotFrameDecoder::PendingFrame;

// Records the epochs the worker took; can hold the worker inside the callback.
class Recorder
{
public:
    void operator()(PendingFrame &&frame)
    {
        std::unique_lock lock(mutex);
        taken.push_back(frame.epoch);
        changed.notify_all();
        // Waiting releases the mutex, so the test can still call waitFor() and release(). Only the
        // held epoch blocks here.
        changed.wait(lock, [&] { return !holding || frame.epoch != heldEpoch; });
        // Thrown after the epoch was recorded, so waitFor() also sees a frame whose callback
        // fails.
        if (frame.epoch == throwOn)
            throw std::runtime_error("conversion failed");
    }
    void hold(quint64 epoch)
    {
        const std::lock_guard lock(mutex);
        holding = true;
        heldEpoch = epoch;
    }
    void release()
    {
        const std::lock_guard lock(mutex);
        holding = false;
        // Worker and test thread may wait on the same condition variable with different
        // predicates, hence notify_all.
        changed.notify_all();
    }
    // Waits (bounded) until the worker took `count` frames.
    std::vector<quint64> waitFor(size_t count)
    {
        std::unique_lock lock(mutex);
        // On a timeout the list is returned as it is, so a stuck worker shows up as a failed
        // comparison and not as a hang.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken.size() >= count; });
        return taken;
    }
    // The default is the largest quint64, an epoch no test uses. It is written without the mutex,
    // so set it before the decoder exists.
    quint64 throwOn = ~quint64(0);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<quint64> taken;
    bool holding = false;
    quint64 heldEpoch = 0;
};

PendingFrame frameOf(quint64 epoch)
{
    PendingFrame frame;
    frame.epoch = epoch;
    frame.jpeg = {0xFF, 0xD8};
    return frame;
}

TEST(SingleSlotFrameDecoder, BurstKeepsOnlyTheNewestWaitingFrame)
{
    Recorder recorder;
    // A Recorder holds a mutex and cannot be copied, so the lambda refers to it; it is declared
    // first to outlive the decoder.
    SingleSlotFrameDecoder decoder([&](PendingFrame &&f) { recorder(std::move(f)); });
    recorder.hold(1);
    decoder.submit(frameOf(1));
    // Without this wait, frame 2 could replace frame 1 in the slot before the worker took it.
    recorder.waitFor(1); // the worker is busy with 1
    for (quint64 epoch = 2; epoch <= 10; ++epoch)
        decoder.submit(frameOf(epoch));
    recorder.release();
    EXPECT_EQ(recorder.waitFor(2), (std::vector<quint64>{1, 10}));
}

TEST(SingleSlotFrameDecoder, ClearPendingDropsTheWaitingFrameAndKeepsRunning)
{
    Recorder recorder;
    SingleSlotFrameDecoder decoder([&](PendingFrame &&f) { recorder(std::move(f)); });
    recorder.hold(1);
    decoder.submit(frameOf(1));
    recorder.waitFor(1);
    decoder.submit(frameOf(2));
    decoder.clearPending();
    recorder.release();
    decoder.submit(frameOf(3));
    EXPECT_EQ(recorder.waitFor(2), (std::vector<quint64>{1, 3}));
}

TEST(SingleSlotFrameDecoder, StopEndsTheWorkerForGoodAndIsRepeatable)
{
    Recorder recorder;
    auto decoder =
        std::make_unique<SingleSlotFrameDecoder>([&](PendingFrame &&f) { recorder(std::move(f)); });
    decoder->submit(frameOf(1));
    recorder.waitFor(1);
    decoder->stop();
    decoder->submit(frameOf(2)); // dropped: nobody would ever take it
    decoder->clearPending();
    decoder->stop();
    decoder.reset();
    EXPECT_EQ(recorder.waitFor(1), (std::vector<quint64>{1}));
}

TEST(SingleSlotFrameDecoder, ThrowingCallbackDoesNotEndTheWorker)
{
    Recorder recorder;
    recorder.throwOn = 1;
    SingleSlotFrameDecoder decoder([&](PendingFrame &&f) { recorder(std::move(f)); });
    decoder.submit(frameOf(1));
    recorder.waitFor(1);
    decoder.submit(frameOf(2));
    EXPECT_EQ(recorder.waitFor(2), (std::vector<quint64>{1, 2}));
}

} // namespace
