#pragma once

#include <QVideoFrame>
#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Hands camera frames from the GUI thread to one conversion thread through a single slot: a
// frame not yet taken is replaced by the next one, so a slow conversion drops frames instead of
// queueing them and latency stays at about one conversion. At most two frames are in flight:
// the one being converted and the one waiting.
class SingleSlotFrameDecoder
{
public:
    // Moved in and out of the slot, never copied.
    struct PendingFrame
    {
        std::vector<uchar> jpeg; // motion-JPEG bytes; empty for every other pixel format
        QVideoFrame frame;       // the (shared, not copied) frame when `jpeg` is empty
        quint64 epoch = 0;       // capture epoch read when the sink delivered the frame

        PendingFrame() = default;
        PendingFrame(PendingFrame &&) noexcept = default;
        PendingFrame &operator=(PendingFrame &&) noexcept = default;
        PendingFrame(const PendingFrame &) = delete;
        PendingFrame &operator=(const PendingFrame &) = delete;
    };
    using Callback = std::function<void(PendingFrame &&)>;

    // Starts the worker; throws std::system_error when the thread cannot be started.
    explicit SingleSlotFrameDecoder(Callback callback);
    ~SingleSlotFrameDecoder();

    SingleSlotFrameDecoder(const SingleSlotFrameDecoder &) = delete;
    SingleSlotFrameDecoder &operator=(const SingleSlotFrameDecoder &) = delete;

    // Dropped once stopped. The replaced frame is released outside the lock.
    void submit(PendingFrame &&frame);
    // Drops a waiting frame; the worker keeps running.
    void clearPending();
    // Ends and joins the worker; later calls do nothing. Never from the worker itself (it would
    // join itself).
    void stop();

private:
    void run();

    Callback callback;
    std::mutex mutex;
    std::condition_variable wake;
    PendingFrame pending;
    bool hasPending = false;
    bool stopping = false;
    std::thread worker;
};
