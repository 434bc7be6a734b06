#include "platform/ExchangeDeadline.h"

#include <QElapsedTimer>

namespace platform {

namespace {

// How often a running exchange looks at its clock: fine enough for limits of half a minute and
// more, and nothing for the event loop to carry.
constexpr int tickMs = 250;

} // namespace

qint64 steadyClockMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

ExchangeDeadline::ExchangeDeadline(QObject *parent) : QObject(parent), clock(&steadyClockMs)
{
    tick.setInterval(tickMs);
    connect(&tick, &QTimer::timeout, this, &ExchangeDeadline::check);
}

void ExchangeDeadline::setClock(MonotonicClock newClock)
{
    clock = std::move(newClock);
}

void ExchangeDeadline::startDeadline(qint64 limitMs)
{
    stop();
    deadlineMs = clock() + limitMs;
    startTicking();
}

void ExchangeDeadline::startThroughputFloor(qint64 window, qint64 bytes)
{
    stop();
    windowMs = window;
    minBytes = bytes;
    windowStartMs = clock();
    startTicking();
}

void ExchangeDeadline::addBytes(qint64 count)
{
    windowBytes += count;
}

void ExchangeDeadline::stop()
{
    tick.stop();
    deadlineMs = -1;
    windowMs = 0;
    minBytes = 0;
    windowBytes = 0;
}

void ExchangeDeadline::startTicking()
{
    windowBytes = 0;
    tick.start();
}

void ExchangeDeadline::check()
{
    if (!isRunning())
        return;
    const qint64 now = clock();
    if ((deadlineMs >= 0 && now >= deadlineMs) || windowFellShort(now)) {
        stop();
        emit expired();
    }
}

// Closes every window that has ended by `now`; true when one of them fell short.
bool ExchangeDeadline::windowFellShort(qint64 now)
{
    if (windowMs <= 0)
        return false;
    while (now - windowStartMs >= windowMs) {
        if (windowBytes < minBytes)
            return true;
        windowStartMs += windowMs;
        windowBytes = 0;
    }
    return false;
}

} // namespace platform
