/*
 * Runs the callback on a worker thread fed through one slot, which the mutex guards together with
 * its two flags. submit() fills the slot and wakes run(), which takes the frame out, unlocks and
 * calls the callback. stop() empties the slot and joins the worker.
 */
#include "camera/SingleSlotFrameDecoder.h"

#include <utility>

// The worker is the last member, so the slot, the mutex and the flags exist before the thread
// starts.
SingleSlotFrameDecoder::SingleSlotFrameDecoder(Callback callback)
    : callback(std::move(callback)), worker([this] { run(); })
{}

SingleSlotFrameDecoder::~SingleSlotFrameDecoder()
{
    stop();
}

void SingleSlotFrameDecoder::submit(PendingFrame &&frame)
{
    PendingFrame replaced;
    {
        const std::lock_guard lock(mutex);
        if (stopping)
            return; // `frame` is released by the caller
        replaced = std::exchange(pending, std::move(frame));
        hasPending = true;
    }
    wake.notify_one();
}

void SingleSlotFrameDecoder::clearPending()
{
    // Declared before the lock, so it is destroyed after the unlock and releasing the frame does
    // not hold up the worker.
    PendingFrame dropped;
    const std::lock_guard lock(mutex);
    if (hasPending) {
        dropped = std::move(pending);
        pending = PendingFrame();
        hasPending = false;
    }
}

void SingleSlotFrameDecoder::stop()
{
    PendingFrame dropped;
    {
        const std::lock_guard lock(mutex);
        if (!stopping || worker.joinable()) {
            stopping = true;
            dropped = std::move(pending);
            pending = PendingFrame();
            hasPending = false;
        }
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

void SingleSlotFrameDecoder::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || hasPending; });
        // Tested first, so no callback starts once stop() has set the flag.
        if (stopping)
            return;
        PendingFrame frame = std::move(pending);
        pending = PendingFrame();
        hasPending = false;
        lock.unlock();
        try {
            callback(std::move(frame));
        } catch (...) {
            // The callback catches its own failures; nothing may end this thread.
        }
        frame = PendingFrame(); // released before the lock is taken again
        lock.lock();
    }
}
