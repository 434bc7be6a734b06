/*
 * Gives the recorder its milliseconds, from a replacement function if one is set, else from a
 * timer started on first use.
 */
#include "telemetry/RecorderClock.h"

#include <QElapsedTimer>

#include <atomic>

namespace telemetry {

namespace {
std::atomic<RecorderClockFunction> clockOverride{nullptr};
}

qint64 recorderClockMs()
{
    // Loaded once, so the pointer tested is the pointer called.
    if (const RecorderClockFunction clock = clockOverride.load())
        return clock();
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

void setRecorderClockForTests(RecorderClockFunction clock)
{
    clockOverride.store(clock);
}

} // namespace telemetry
