#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstddef>
#include <functional>

namespace benchitems {

// Feeds frames at a camera's pace while the GUI thread runs a real event loop, so a result
// posted from another thread is handled the moment it arrives, as in the application, and not
// after a polling sleep. Frame k goes in at k * interval from the clock's start (to the
// millisecond of Qt's timers). Once the frames are used up, the loop runs on until `idle()`
// holds, at least `drainMs` after the last frame. stop() ends it early, from any handler.
class PacedFeed
{
public:
    using Feed = std::function<void(std::size_t)>;
    using Idle = std::function<bool()>;

    PacedFeed(double intervalMs, std::size_t count, Feed feed);

    // Frames fed.
    std::size_t run(const QElapsedTimer &clock, Idle idle, double drainMs = 0.0);
    void stop();

private:
    void tick();
    double nowMs() const;

    double intervalMs;
    std::size_t count;
    Feed feed;
    Idle idle;
    double drainMs = 0.0;
    const QElapsedTimer *clock = nullptr;
    std::size_t fed = 0;
    bool stopped = false;
    QEventLoop loop;
    QTimer timer;
};

} // namespace benchitems
