#pragma once

// When the decode calls of an item ran, for the replay benchmarks' timing breakdown: a wrapper
// around the decoder's decode function that stamps each call against the item's clock. With the
// wrapper in place the decoder behaves exactly as with its own default function.

#include "decoder/BarcodeDecoder.h"

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace benchitems {

class DecodeTimeline
{
public:
    struct Call
    {
        double startMs = 0.0;
        double endMs = 0.0;
        int strategy = 0;
        bool read = false;
    };

    // The clock starts with the item; calls still running from the previous one are dropped.
    void startItem(const QElapsedTimer &itemClock)
    {
        const std::lock_guard lock(mutex);
        clock = itemClock;
        calls.clear();
    }

    BarcodeDecoder::DecodeFunction wrap(BarcodeDecoder::DecodeFunction inner)
    {
        return [this, inner = std::move(inner)](const QImage &image,
                                                dmx::PreprocessStrategy strategy) {
            const double start = nowMs();
            dmx::DecodeOutcome outcome = inner(image, strategy);
            const double end = nowMs();
            const std::lock_guard lock(mutex);
            calls.push_back({start, end, int(strategy), !outcome.text.isEmpty()});
            return outcome;
        };
    }

    // "first=<ms the first call began> busy=<ms of calls begun before the code was found>
    // calls=<n> read_at=<ms the first reading call ended>"
    QString summary(double foundMs) const
    {
        const std::lock_guard lock(mutex);
        double first = -1.0, busy = 0.0, readAt = -1.0;
        int count = 0;
        for (const Call &call : calls) {
            if (first < 0 || call.startMs < first)
                first = call.startMs;
            if (foundMs < 0 || call.startMs <= foundMs) {
                busy += call.endMs - call.startMs;
                ++count;
            }
            if (call.read && (readAt < 0 || call.endMs < readAt))
                readAt = call.endMs;
        }
        return QStringLiteral("first=%1 busy=%2 calls=%3 read_at=%4")
            .arg(first, 0, 'f', 1)
            .arg(busy, 0, 'f', 1)
            .arg(count)
            .arg(readAt, 0, 'f', 1);
    }

private:
    double nowMs() const
    {
        const std::lock_guard lock(mutex);
        return clock.isValid() ? double(clock.nsecsElapsed()) / 1e6 : 0.0;
    }

    mutable std::mutex mutex;
    QElapsedTimer clock;
    std::vector<Call> calls;
};

} // namespace benchitems
