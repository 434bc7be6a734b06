/*
 * Calls the feed from a single-shot timer inside a nested event loop, with tick() re-arming the
 * timer for the next step. run() resets the state, blocks until the loop quits and returns the
 * number fed; the clock passed to it must live that long.
 */
#include "bench/common/PacedFeed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace benchitems {

PacedFeed::PacedFeed(double intervalMs, std::size_t count, Feed feed)
    : intervalMs(intervalMs), count(count), feed(std::move(feed))
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [this] { tick(); });
}

std::size_t PacedFeed::run(const QElapsedTimer &runClock, Idle isIdle, double drain)
{
    clock = &runClock;
    idle = std::move(isIdle);
    drainMs = drain;
    fed = 0;
    stopped = false;
    timer.start(0);
    loop.exec();
    timer.stop();
    return fed;
}

void PacedFeed::stop()
{
    // The flag keeps tick() from re-arming the timer when stop() is called from within feed().
    stopped = true;
    loop.quit();
}

double PacedFeed::nowMs() const
{
    return double(clock->nsecsElapsed()) / 1e6;
}

void PacedFeed::tick()
{
    if (stopped)
        return;
    if (fed < count) {
        // Due times count from the clock's start, so delays do not add up. At 40 ms, frame 3 is
        // due at 120; seen at 118.4, the wait rounds up to 2 ms.
        if (nowMs() >= double(fed) * intervalMs) {
            feed(fed++);
            if (stopped) // the frame's own handling ended the run
                return;
        }
        if (fed < count) {
            const double wait = double(fed) * intervalMs - nowMs();
            timer.start(std::chrono::milliseconds(std::max(0L, std::lround(std::ceil(wait)))));
            return;
        }
    }
    // Frames used up: the consumer finishes what it holds.
    const double lastFrameMs = count > 0 ? double(count - 1) * intervalMs : 0.0;
    if (nowMs() >= lastFrameMs + drainMs && idle()) {
        loop.quit();
        return;
    }
    timer.start(std::chrono::milliseconds(1));
}

} // namespace benchitems
