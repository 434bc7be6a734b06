#pragma once

// A scripted decode function for BarcodeDecoder tests: per strategy an outcome, optionally held
// open by a latch until the test releases it, and counts of what ran.

#include "decoder/BarcodeDecoder.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace testkit {

using dmx::PreprocessStrategy;

class ScriptedDecode
{
public:
    using Script = std::function<dmx::DecodeOutcome(const QImage &image)>;

    // What a strategy returns; unscripted strategies return the empty outcome.
    void script(PreprocessStrategy s, Script fn)
    {
        std::lock_guard lock(mutex);
        slots_[index(s)].script = std::move(fn);
    }

    // Holds every call of the strategy inside the decode function until released.
    void hold(PreprocessStrategy s)
    {
        std::lock_guard lock(mutex);
        slots_[index(s)].held = true;
    }

    void release(PreprocessStrategy s)
    {
        {
            std::lock_guard lock(mutex);
            slots_[index(s)].held = false;
        }
        changed.notify_all();
    }

    void releaseAll()
    {
        {
            std::lock_guard lock(mutex);
            for (Slot &slot : slots_)
                slot.held = false;
        }
        changed.notify_all();
    }

    // Waits until the strategy was entered `count` times in total.
    bool waitEntered(PreprocessStrategy s, int count = 1)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return slots_[index(s)].entered >= count; });
    }

    int entered(PreprocessStrategy s) const
    {
        std::lock_guard lock(mutex);
        return slots_[index(s)].entered;
    }

    BarcodeDecoder::DecodeFunction function()
    {
        return [this](const QImage &image, PreprocessStrategy s) { return call(image, s); };
    }

private:
    struct Slot
    {
        Script script;
        bool held = false;
        int entered = 0;
    };

    static size_t index(PreprocessStrategy s) { return static_cast<size_t>(s); }

    dmx::DecodeOutcome call(const QImage &image, PreprocessStrategy s)
    {
        Script fn;
        {
            std::unique_lock lock(mutex);
            Slot &slot = slots_[index(s)];
            ++slot.entered;
            changed.notify_all();
            // A generous ceiling only, so a broken test fails instead of hanging.
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return !slot.held; });
            fn = slot.script;
        }
        return fn ? fn(image) : dmx::DecodeOutcome{};
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<Slot, 6> slots_{};
};

inline dmx::DecodeOutcome uinOutcome(const QString &text, bool partial = false)
{
    dmx::DecodeOutcome outcome;
    outcome.text = text;
    outcome.partial = partial;
    outcome.correction = CorrectionUse{0, 0, 12}; // read with no correction at all
    return outcome;
}

// A flat grey frame (no texture, no eyepiece field).
inline QImage flatFrame(int grey = 128, QSize size = QSize(640, 480))
{
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(qRgb(grey, grey, grey));
    return frame;
}

// Vertical two-pixel stripes: the sharpness score grows with the contrast, the base marks the
// frame so a test can tell batches apart.
inline QImage stripedFrame(int base, int contrast, QSize size = QSize(640, 480))
{
    QImage frame(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(frame.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int v = ((x / 2) % 2) ? base + contrast : base;
            line[x] = qRgb(v, v, v);
        }
    }
    return frame;
}

// The decoder's clock as the fastest machine would run it: it stands still while a frame is read
// and moves on one frame interval when the test says the next frame comes. However long a batch
// takes here, the time windows (votes, fusion, sightings, stats lines) see the frames as they
// came. The decoder keeps the count alive, so the two may end in any order.
class FrameClock
{
public:
    static constexpr qint64 FrameIntervalMs = 33; // 30 frames a second

    explicit FrameClock(BarcodeDecoder &decoder)
    {
        decoder.setClock([ms = ms] { return ms->load(); });
    }

    void nextFrame(qint64 intervalMs = FrameIntervalMs) { ms->fetch_add(intervalMs); }

private:
    std::shared_ptr<std::atomic<qint64>> ms = std::make_shared<std::atomic<qint64>>(10000);
};

// Runs the queued reports the decoder posted to this thread.
inline void deliverReports(BarcodeDecoder &decoder)
{
    QCoreApplication::sendPostedEvents(&decoder);
}

} // namespace testkit
