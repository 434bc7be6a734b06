/*
 * Drives ExchangeDeadline through a replaced clock, so that minutes of exchange time pass without
 * waiting. A table runs both modes, a fixed deadline and a minimum byte count per window, and
 * compares the expired signal after each step. Two further tests cover what is left after a stop
 * or a new start, and the object's own timer.
 */
#include "platform/ExchangeDeadline.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

using platform::ExchangeDeadline;

namespace {

// One step of a run: move the clock to `atMs`, add `bytes`, look at the clock.
struct Step
{
    qint64 atMs;
    qint64 bytes;
    bool expiredBy; // whether the deadline has expired after this step
};

struct Exchange
{
    const char *what;
    qint64 deadlineMs; // > 0: a whole-exchange deadline, else the floor below
    qint64 windowMs;
    qint64 minBytes;
    std::vector<Step> steps;
};

TEST(ExchangeDeadline, ExpiresByTheWholeDeadlineOrAWindowBelowTheFloor)
{
    // In the trickle case the first window is closed by the check at 61000, yet the second still
    // ends at 120000: windows are counted from the start, not from the check that noticed their
    // end. The second then holds at most 1 byte against a floor of 1000.
    const Exchange exchanges[] = {
        {"deadline, bytes do not put it off",
         30000,
         0,
         0,
         {{10000, 500, false}, {29999, 500, false}, {30000, 500, true}}},
        {"floor met in each window",
         0,
         60000,
         1000,
         {{59999, 999, false}, {60000, 1, false}, {119999, 1000, false}, {120000, 0, false}}},
        {"a window that falls short", 0, 60000, 1000, {{30000, 999, false}, {60000, 0, true}}},
        {"a trickle over two windows",
         0,
         60000,
         1000,
         {{59000, 1000, false}, {61000, 1, false}, {120000, 0, true}}},
        {"a jump past several windows", 0, 60000, 1000, {{1000, 5000, false}, {180000, 0, true}}},
    };
    for (const Exchange &run : exchanges) {
        SCOPED_TRACE(run.what);
        qint64 now = 1000000;
        ExchangeDeadline deadline;
        // Captured by reference, so assigning now moves the clock. It is set before the start,
        // whose time is taken from it.
        deadline.setClock([&now] { return now; });
        QSignalSpy expired(&deadline, &ExchangeDeadline::expired);
        const qint64 start = now;
        if (run.deadlineMs > 0)
            deadline.startDeadline(run.deadlineMs);
        else
            deadline.startThroughputFloor(run.windowMs, run.minBytes);
        for (const Step &step : run.steps) {
            now = start + step.atMs;
            // Bytes go in before the check, so 999 + 1 at exactly 60000 still meet the floor of
            // 1000.
            deadline.addBytes(step.bytes);
            deadline.check();
            EXPECT_EQ(expired.size(), step.expiredBy ? 1 : 0) << "at " << step.atMs;
        }
        EXPECT_EQ(deadline.isRunning(), expired.isEmpty());
    }
}

TEST(ExchangeDeadline, AStoppedOrRestartedDeadlineKeepsNothingOfTheLastExchange)
{
    qint64 now = 0;
    ExchangeDeadline deadline;
    deadline.setClock([&now] { return now; });
    QSignalSpy expired(&deadline, &ExchangeDeadline::expired);

    deadline.startDeadline(1000);
    deadline.stop();
    now = 5000;
    deadline.check();
    EXPECT_TRUE(expired.isEmpty());
    EXPECT_FALSE(deadline.isRunning());

    deadline.addBytes(10000); // bytes of no exchange
    // This window runs from 5000 to 6000 and must count 0 bytes, not the 10000 added while
    // stopped.
    deadline.startThroughputFloor(1000, 100);
    now = 6000;
    deadline.check();
    EXPECT_EQ(expired.size(), 1);
}

TEST(ExchangeDeadline, TheTickLooksAtTheClockWithoutBeingAsked)
{
    qint64 now = 0;
    ExchangeDeadline deadline;
    deadline.setClock([&now] { return now; });
    QSignalSpy expired(&deadline, &ExchangeDeadline::expired);
    deadline.startDeadline(30000);
    now = 30000;
    // Waits up to 5 s of real time with the event loop running; nothing here calls check().
    EXPECT_TRUE(expired.wait(5000));
}

} // namespace
