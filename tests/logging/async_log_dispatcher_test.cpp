/*
 * Checks which records the dispatcher accepts, which it pushes out when the queue is full, and
 * what is on disk once it stops. The eviction tests enqueue before start(), so no worker drains
 * the queue while it fills; the others run the worker against producers and concurrent stops.
 * Results are read back from the JSON-lines file, after stop() except where a fatal message must
 * already be there.
 */
#include "LogTestSupport.h"

#include "logging/AsyncLogDispatcher.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace logging;
using logtest::eventsNamed;
using logtest::readLines;

namespace {

class AsyncLogDispatcherTest : public ::testing::Test
{
protected:
    LogConfig config(int capacity = 4096, int reserve = 128, int batchMs = 250) const
    {
        LogConfig settings;
        settings.directory = dir.path();
        settings.queueCapacity = capacity;
        settings.protectedReserve = reserve;
        settings.batchIntervalMs = batchMs;
        settings.echoToStderr = false;
        return settings;
    }
    QList<QJsonObject> lines() const
    {
        return readLines(dir.filePath(QStringLiteral("quorvanta.jsonl")));
    }
    // Puts events and messages into one list in file order, taking the message text where a line
    // has no event name.
    QStringList written() const
    {
        QStringList names;
        for (const QJsonObject &line : lines()) {
            names.append(line.contains(QLatin1StringView("event"))
                             ? line.value(QLatin1StringView("event")).toString()
                             : line.value(QLatin1StringView("message")).toString());
        }
        return names;
    }
    static bool message(AsyncLogDispatcher &dispatcher, QtMsgType type, const char *text)
    {
        const QMessageLogContext context;
        return dispatcher.enqueueMessage(type, context, QString::fromLatin1(text));
    }

    QTemporaryDir dir;
};

TEST_F(AsyncLogDispatcherTest, ReservedRoomTakesEventsAndPushesOutDebugRecords)
{
    // Capacity 2 and reserve 1 make three places. d1 and d2 use up the ordinary ones, so d3 is
    // refused while e1 still gets the reserved one. When e4 comes, the queue holds e1 to e3 and no
    // debug record is left to give way.
    AsyncLogDispatcher dispatcher(config(2, 1));
    // The worker is not started yet, so the queue only fills.
    EXPECT_TRUE(message(dispatcher, QtDebugMsg, "d1"));
    EXPECT_TRUE(message(dispatcher, QtDebugMsg, "d2"));
    EXPECT_FALSE(message(dispatcher, QtDebugMsg, "d3"));
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("e1"), {}));
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("e2"), {})); // pushes out d1
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("e3"), {})); // pushes out d2
    EXPECT_FALSE(dispatcher.enqueueEvent(QStringLiteral("e4"), {}));

    dispatcher.start();
    dispatcher.stop();
    EXPECT_EQ(written(), (QStringList{"e1", "e2", "e3", "log_records_dropped"}));
    // Only e4 counts here; the refused d3 and the evicted d1 and d2 do not.
    EXPECT_EQ(eventsNamed(lines(), QStringLiteral("log_records_dropped"))
                  .first()
                  .value(QLatin1StringView("protectedRejected"))
                  .toInt(),
              1);
}

TEST_F(AsyncLogDispatcherTest, VictimsAreDebugThenWarningsAndOnlyFatalPushesOutEvents)
{
    // The queue goes from w, d, e1 to w, e1, e2, then to e1, e2, c, and with the fatal message to
    // e2, c, f.
    AsyncLogDispatcher dispatcher(config(2, 1));
    EXPECT_TRUE(message(dispatcher, QtWarningMsg, "w"));
    EXPECT_TRUE(message(dispatcher, QtDebugMsg, "d"));
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("e1"), {}));
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("e2"), {}));  // pushes out d, not w
    EXPECT_TRUE(message(dispatcher, QtCriticalMsg, "c"));            // pushes out w
    EXPECT_FALSE(dispatcher.enqueueEvent(QStringLiteral("e3"), {})); // never pushes out an event

    // A fatal message pushes out the oldest event. Without a worker nothing flushes it, so the
    // producer gives up after its 2 s.
    QElapsedTimer timer;
    timer.start();
    // False means only that the record was not confirmed on disk in time. It stays queued, and the
    // worker writes f after the late start.
    EXPECT_FALSE(message(dispatcher, QtFatalMsg, "f"));
    EXPECT_GE(timer.elapsed(), 1900);

    dispatcher.start();
    dispatcher.stop();
    EXPECT_EQ(written(), (QStringList{"e2", "c", "f", "log_records_dropped"}));
    EXPECT_EQ(lines()[2].value(QLatin1StringView("level")).toString(), QStringLiteral("fatal"));
}

TEST_F(AsyncLogDispatcherTest, FatalMessageReturnsOnceOnDiskWithoutWaitingForTheBatch)
{
    // With ten minutes between batches, lines that appear at once can only come from the flush the
    // fatal message forces. The earlier event has to go out with it, ahead of it.
    AsyncLogDispatcher dispatcher(config(4096, 128, 600000));
    dispatcher.start();
    EXPECT_TRUE(dispatcher.enqueueEvent(QStringLiteral("before"), {}));
    EXPECT_TRUE(message(dispatcher, QtFatalMsg, "fatal uin1234567890123456"));
    // On disk already, before any stop.
    EXPECT_EQ(written(), (QStringList{"before", "fatal uin[REDACTED_UIN]"}));
    dispatcher.stop();
    EXPECT_FALSE(message(dispatcher, QtFatalMsg, "after stop"));
}

TEST_F(AsyncLogDispatcherTest, StopWritesEverythingQueuedByManyThreadsAndRefusesLaterRecords)
{
    // Four threads with 250 events each make 1000 records, well under the capacity of 4096, so
    // nothing is dropped and no drop report adds a line to the count.
    AsyncLogDispatcher dispatcher(config(4096, 128, 600000));
    dispatcher.start();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        producers.emplace_back([&dispatcher, t] {
            for (int i = 0; i < 250; ++i)
                dispatcher.enqueueEvent(QStringLiteral("e"), {{QStringLiteral("i"), t * 1000 + i}});
        });
    }
    for (auto &producer : producers)
        producer.join();
    dispatcher.stop();
    EXPECT_EQ(lines().size(), 1000);
    EXPECT_FALSE(dispatcher.enqueueEvent(QStringLiteral("late"), {}));
    EXPECT_FALSE(message(dispatcher, QtWarningMsg, "late"));
    dispatcher.stop(); // a later stop has nothing to do
}

TEST_F(AsyncLogDispatcherTest, ConcurrentStopsAllReturnAfterTheWorkerIsJoined)
{
    AsyncLogDispatcher dispatcher(config(4096, 128, 600000));
    dispatcher.start();
    for (int i = 0; i < 100; ++i)
        message(dispatcher, QtInfoMsg, "m");
    // Whichever call comes second must still wait for the worker. The lines are counted only when
    // both stops have returned.
    std::thread other([&dispatcher] { dispatcher.stop(); });
    dispatcher.stop();
    other.join();
    EXPECT_EQ(lines().size(), 100);
}

TEST_F(AsyncLogDispatcherTest, DispatcherWhoseFileNeverOpenedRefusesAndStopsAtOnce)
{
    // A plain file stands where the parent folder should be, so the log directory cannot be
    // created, whatever rights the process has.
    logtest::writeAll(dir.filePath(QStringLiteral("file")), "x");
    LogConfig settings = config();
    settings.directory = dir.filePath(QStringLiteral("file/logs"));
    AsyncLogDispatcher dispatcher(settings);
    dispatcher.start();
    EXPECT_FALSE(dispatcher.isHealthy());
    EXPECT_FALSE(dispatcher.enqueueEvent(QStringLiteral("e"), {}));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(message(dispatcher, QtFatalMsg, "f"));
    dispatcher.stop();
    // Well under the 2 s a fatal message waits for a flush, so neither call may wait for a worker
    // that has nothing to write to.
    EXPECT_LT(timer.elapsed(), 1000);
}

} // namespace
