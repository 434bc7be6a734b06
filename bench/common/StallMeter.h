#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

namespace bench {

// CPU time of the calling thread in milliseconds.
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The longest gap, in wall time and in the thread's own CPU time: on a loaded machine the wall
// time also holds the time the thread waited for a core.
struct Stall
{
    double wallMs = 0;
    double cpuMs = 0;
};

// Gaps between ticks of a 1 ms timer on the thread that creates it.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { tick(); });
    }
    void start()
    {
        longest = {};
        clock.start();
        lastMs = 0;
        lastCpuMs = threadCpuMs();
        timer.start(1);
    }
    Stall stop()
    {
        tick();
        timer.stop();
        return longest;
    }

private:
    void tick()
    {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMs();
        longest.wallMs = std::max(longest.wallMs, now - lastMs);
        longest.cpuMs = std::max(longest.cpuMs, cpu - lastCpuMs);
        lastMs = now;
        lastCpuMs = cpu;
    }
    QTimer timer;
    QElapsedTimer clock;
    double lastMs = 0;
    double lastCpuMs = 0;
    Stall longest;
};

} // namespace bench
