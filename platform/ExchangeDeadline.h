#pragma once

#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include <functional>

namespace platform {

// Milliseconds on a monotonic clock.
using MonotonicClock = std::function<qint64()>;
// The process's own monotonic clock.
qint64 steadyClockMs();

// Ends a network exchange that goes on too long as a whole. Qt's transfer time-out fires only
// when nothing arrives at all, so a server that sends a byte every few seconds would hold a
// request for ever. One of two limits: a deadline for the whole exchange, or a floor of throughput
// (at least `minBytes` in each window of `windowMs`). The clock is looked at on a
// coarse tick of the owner's event loop; tests bring a clock they move by hand.
class ExchangeDeadline : public QObject
{
    Q_OBJECT

public:
    explicit ExchangeDeadline(QObject *parent = nullptr);

    void setClock(MonotonicClock clock);
    // Expires `limitMs` from now.
    void startDeadline(qint64 limitMs);
    // Expires at the end of the first window of `windowMs` in which fewer than `minBytes` arrived.
    void startThroughputFloor(qint64 windowMs, qint64 minBytes);
    void addBytes(qint64 count);
    void stop();
    bool isRunning() const { return tick.isActive(); }
    // Looks at the clock now; the tick does so four times a second.
    void check();

signals:
    void expired();

private:
    bool windowFellShort(qint64 now);
    void startTicking();

    MonotonicClock clock;
    QTimer tick;
    qint64 deadlineMs = -1;
    qint64 windowMs = 0;
    qint64 minBytes = 0;
    qint64 windowStartMs = 0;
    qint64 windowBytes = 0;
};

} // namespace platform
