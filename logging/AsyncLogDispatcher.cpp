/*
 * Moves log writing off the calling threads: callers put records into a bounded queue and one
 * worker writes them in batches through LogFileWriter. A single mutex guards the queue, its
 * counters and the flush numbers, and is released during file work. A fatal message also takes a
 * flush number and blocks until the worker answers it or a timeout passes. Nothing is written
 * before start(); stop() closes the queue, lets the worker drain it and joins the thread. The
 * public class builds the records and forwards them to a shared Impl.
 */
#include "logging/AsyncLogDispatcher.h"

#include "logging/LogFileWriter.h"
#include "logging/Redaction.h"

#include <QMessageLogContext>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace logging {
namespace {

constexpr auto fatalFlushTimeout = std::chrono::seconds(2);
constexpr auto stopTimeout = std::chrono::milliseconds(2000);
// Some results are never collected, such as the one for stop() or for a caller that timed out.
// This cap keeps them from piling up.
constexpr std::size_t maxFlushResults = 64;

// The result indexes queuedByPriority, so it has to stay within 0 to 3. Level 2 is shared with
// events, see enqueueEvent.
int priorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        return 0;
    case QtWarningMsg:
        return 1;
    case QtCriticalMsg:
        return 2;
    case QtFatalMsg:
        return 3;
    }
    return 0;
}

QByteArray utf8OrNull(const QString &text)
{
    return text.isEmpty() ? QByteArray() : text.toUtf8();
}

// The pointer borrows from bytes, so the array has to outlive each use of it.
const char *pointerOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? nullptr : bytes.constData();
}

} // namespace

// The worker holds its own shared reference, so the object cannot be destroyed under a running
// workerLoop.
class AsyncLogDispatcher::Impl : public std::enable_shared_from_this<Impl>
{
public:
    explicit Impl(LogConfig config);
    ~Impl();

    void start();
    bool enqueue(LogRecord record);
    bool enqueueFatal(LogRecord record);
    void stop();

    bool isHealthy() const { return healthy.load(); }
    QString activeFilePath() const { return writer.activeFile(); }

private:
    using Queue = std::deque<LogRecord>;

    Queue::iterator findEvictable(bool allowPriority2);
    bool hasQueuedFatal() const { return queuedByPriority[3] > 0; }
    bool flushPending() const { return flushRequestSeq > lastCompletedSeq; }
    void append(LogRecord record);
    void erase(Queue::iterator position);
    bool waitForFlush(std::unique_lock<std::mutex> &lock, quint64 number);
    void storeFlushResults(quint64 last, bool result);
    bool writeRecord(const LogRecord &record);
    bool writeBatch(const Queue &batch, qint64 &dropped);
    void workerLoop();

    const int queueCapacity;
    const int protectedReserve;
    const int batchIntervalMs;
    LogFileWriter writer;
    std::mutex mutex;
    std::condition_variable wakeCv;
    std::condition_variable doneCv;
    Queue queue;
    // Has to match the queue at each unlock: append, erase and the swap in workerLoop change both
    // together.
    std::array<qsizetype, 4> queuedByPriority{}; // spares findEvictable a scan for nothing
    std::thread worker;
    std::atomic<bool> healthy{false};
    // Atomic because writeBatch takes and restores the count without holding the mutex.
    std::atomic<qint64> protectedRejected{0};
    // Flush requests are numbered from 1, and all up to lastCompletedSeq are answered. With 5 here
    // and 3 there, requests 4 and 5 are pending.
    quint64 flushRequestSeq = 0;
    quint64 lastCompletedSeq = 0;
    bool accepting = true;
    bool stopRequested = false;
    bool workerExited = false;
    bool stopping = false;
    bool stopped = false;
    // Remembers a failed batch until the next flush request is answered, so that a request does
    // not report success when records before it were lost.
    bool batchFailedSinceAck = false;
    std::map<quint64, bool> flushResults;
};

namespace {

LogConfig forDispatcher(LogConfig config)
{
    config.flushEachRecord = false; // one flush per batch
    return config;
}

} // namespace

// The three limits are declared before writer and so are initialised first, while config has not
// yet been moved from. Each is raised to at least 1.
AsyncLogDispatcher::Impl::Impl(LogConfig config)
    : queueCapacity(qMax(1, config.queueCapacity)),
      protectedReserve(qMax(1, config.protectedReserve)),
      batchIntervalMs(qMax(1, config.batchIntervalMs)), writer(forDispatcher(std::move(config)))
{
    healthy = writer.isOpen();
    if (!healthy) {
        // With no open file the object counts as already stopped: start() and stop() return at
        // once and records are refused.
        accepting = false;
        workerExited = true;
        stopped = true;
    }
}

AsyncLogDispatcher::Impl::~Impl()
{
    stop();
    flushResults.clear();
}

void AsyncLogDispatcher::Impl::start()
{
    std::lock_guard lock(mutex);
    // The joinable test makes a second start() harmless.
    if (!healthy || stopped || worker.joinable())
        return;
    try {
        // shared_from_this needs an existing shared_ptr owner, so the thread cannot be started
        // from the constructor.
        worker = std::thread([self = shared_from_this()] { self->workerLoop(); });
    } catch (...) {
        // No worker: behave like a writer that never opened.
        healthy = false;
        accepting = false;
        workerExited = true;
        stopped = true;
    }
}

void AsyncLogDispatcher::Impl::append(LogRecord record)
{
    ++queuedByPriority[std::size_t(record.priority)];
    queue.push_back(std::move(record));
}

void AsyncLogDispatcher::Impl::erase(Queue::iterator position)
{
    // The counter is adjusted first because erasing invalidates position.
    --queuedByPriority[std::size_t(position->priority)];
    queue.erase(position);
}

// The oldest debug/info record, else the oldest warning, else (when allowed) the oldest event
// or critical message.
AsyncLogDispatcher::Impl::Queue::iterator
AsyncLogDispatcher::Impl::findEvictable(bool allowPriority2)
{
    // Fatal records never qualify, so a queue holding nothing else returns here without a scan.
    if (queuedByPriority[0] == 0 && queuedByPriority[1] == 0 &&
        (!allowPriority2 || queuedByPriority[2] == 0))
        return queue.end();
    auto oldestWarning = queue.end();
    auto oldestProtected = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->priority == 0)
            return it;
        if (it->priority == 1 && oldestWarning == queue.end())
            oldestWarning = it;
        else if (it->priority == 2 && oldestProtected == queue.end())
            oldestProtected = it;
    }
    if (oldestWarning != queue.end())
        return oldestWarning;
    return allowPriority2 ? oldestProtected : queue.end();
}

bool AsyncLogDispatcher::Impl::enqueue(LogRecord record)
{
    {
        std::lock_guard lock(mutex);
        if (!accepting || !healthy)
            return false;
        const auto queued = static_cast<qsizetype>(queue.size());
        // With a capacity of 100 and a reserve of 20, debug, info and warnings are refused once
        // 100 records wait. Events and critical messages get in up to 120, and beyond that only by
        // evicting a lower record. The total never exceeds 120.
        if (record.priority <= 1) {
            if (queued >= queueCapacity)
                return false;
        } else if (queued >= qsizetype(queueCapacity) + protectedReserve) {
            const auto victim = findEvictable(false);
            if (victim == queue.end()) {
                // Only refusals at this point are counted and later logged; evicted records and
                // refused low-priority ones are not.
                ++protectedRejected;
                wakeCv.notify_one();
                return false;
            }
            erase(victim);
        }
        append(std::move(record));
    }
    // Notified after the lock is released, so the worker does not wake just to block on the mutex.
    wakeCv.notify_one();
    return true;
}

bool AsyncLogDispatcher::Impl::enqueueFatal(LogRecord record)
{
    record.priority = 3;
    std::unique_lock lock(mutex);
    if (!accepting || !healthy)
        return false;
    if (static_cast<qsizetype>(queue.size()) >= qsizetype(queueCapacity) + protectedReserve) {
        const auto victim = findEvictable(true);
        if (victim == queue.end())
            return false;
        erase(victim);
    }
    // Record and flush number are set under one lock, so the batch that takes the record also
    // covers the number. Split apart, the request could be answered before its record was written.
    append(std::move(record));
    const quint64 number = ++flushRequestSeq;
    lock.unlock();
    wakeCv.notify_one();
    lock.lock();
    return waitForFlush(lock, number);
}

bool AsyncLogDispatcher::Impl::waitForFlush(std::unique_lock<std::mutex> &lock, quint64 number)
{
    // The predicate looks at stored results, so an answer that arrived before the wait began is
    // not missed. A timeout, or a worker that ended without an answer, gives false.
    doneCv.wait_for(lock, fatalFlushTimeout,
                    [&] { return flushResults.count(number) > 0 || workerExited; });
    const auto it = flushResults.find(number);
    if (it == flushResults.end())
        return false;
    const bool result = it->second;
    flushResults.erase(it);
    return result;
}

void AsyncLogDispatcher::Impl::storeFlushResults(quint64 last, bool result)
{
    // Answers all requests since the last completed one, so callers must update lastCompletedSeq
    // only afterwards. If last is not newer, nothing is added.
    for (quint64 number = lastCompletedSeq + 1; number <= last; ++number)
        flushResults[number] = result;
    // The map is ordered by number, so the oldest results go first.
    while (flushResults.size() > maxFlushResults)
        flushResults.erase(flushResults.begin());
}

bool AsyncLogDispatcher::Impl::writeRecord(const LogRecord &record)
{
    if (record.kind == 1)
        return writer.writeEvent(record.eventName, record.fields, record.timestampUtc,
                                 record.thread);
    // These arrays must live until writeMessage returns, since context only points into them.
    // Empty strings become null pointers again.
    const QByteArray file = utf8OrNull(record.file);
    const QByteArray function = utf8OrNull(record.function);
    const QByteArray category = utf8OrNull(record.category);
    const QMessageLogContext context(pointerOrNull(file), record.line, pointerOrNull(function),
                                     pointerOrNull(category));
    return writer.writeMessage(record.type, context, record.message, record.timestampUtc,
                               record.thread, true);
}

bool AsyncLogDispatcher::Impl::writeBatch(const Queue &batch, qint64 &dropped)
{
    InsideLoggerScope scope;
    bool allOk = true;
    dropped = 0;
    try {
        // writeRecord stands on the left of && so that later records are still written after one
        // fails.
        for (const LogRecord &record : batch)
            allOk = writeRecord(record) && allOk;
        // Taking the count and adding it back on failure keeps refusals made meanwhile: 3 taken, 1
        // new, write fails, 4 remain.
        dropped = protectedRejected.exchange(0);
        if (dropped > 0) {
            allOk = writer.writeEvent(QStringLiteral("log_records_dropped"),
                                      {{QStringLiteral("protectedRejected"), double(dropped)}},
                                      QString(), QString()) &&
                    allOk;
        }
    } catch (...) {
        allOk = false; // nothing may leave the worker; the batch counts as failed
    }
    bool flushed = false;
    // Tried even after an exception above, so that records written before it still get flushed.
    try {
        flushed = writer.flush();
    } catch (...) {
    }
    const bool ok = flushed && allOk;
    if (!ok && dropped > 0)
        protectedRejected += dropped; // reported with a later batch
    return ok;
}

void AsyncLogDispatcher::Impl::workerLoop()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wakeCv.wait(lock, [&] { return stopRequested || !queue.empty() || flushPending(); });
        // Gives further records up to batchIntervalMs to join the batch. A stop, a flush request,
        // a fatal record or a full queue ends the wait early.
        if (!stopRequested && !queue.empty() && !flushPending() && !hasQueuedFatal()) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(batchIntervalMs);
            wakeCv.wait_until(lock, deadline, [&] {
                return stopRequested || flushPending() || hasQueuedFatal() ||
                       static_cast<qsizetype>(queue.size()) >= queueCapacity;
            });
        }
        Queue batch; // taken in one step so producers wait no longer than a swap
        batch.swap(queue);
        queuedByPriority.fill(0);
        // Read under the same lock as the swap: requests up to this number have their records in
        // this batch or an earlier one. Later ones wait for the next round.
        const quint64 target = flushRequestSeq;
        lock.unlock();

        qint64 dropped = 0;
        const bool ok = writeBatch(batch, dropped);

        lock.lock();
        // If an earlier batch failed with no request pending, the next request gets false even
        // though its own batch succeeded; after that the flag is cleared.
        const bool result = ok && !batchFailedSinceAck;
        if (!ok)
            batchFailedSinceAck = true;
        storeFlushResults(target, result);
        if (target > lastCompletedSeq) {
            batchFailedSinceAck = false;
            lastCompletedSeq = target;
        }
        // A failed batch alone does not end logging while the file is still open. Once a stop is
        // requested, healthy must not turn true again.
        if (!ok)
            healthy = stopRequested ? false : writer.isOpen();
        doneCv.notify_all();

        // If records arrived while the last batch was being written, the loop runs once more
        // before leaving.
        if (stopRequested && queue.empty()) {
            lock.unlock();
            batch.clear();
            bool flushed = false;
            try {
                InsideLoggerScope scope;
                flushed = writer.flush();
            } catch (...) {
            }
            lock.lock();
            // Answers requests made during the last write, such as the number stop() takes after
            // target was read.
            storeFlushResults(flushRequestSeq, flushed && !batchFailedSinceAck);
            batchFailedSinceAck = false;
            lastCompletedSeq = qMax(lastCompletedSeq, flushRequestSeq);
            workerExited = true;
            accepting = false;
            healthy = false;
            doneCv.notify_all();
            return;
        }
        // The records are destroyed without the mutex, so freeing a large batch does not hold up
        // producers.
        lock.unlock();
        batch.clear();
        lock.lock();
    }
}

void AsyncLogDispatcher::Impl::stop()
{
    std::unique_lock lock(mutex);
    if (stopped)
        return;
    // A second caller waits for the first to finish, so on return the dispatcher is stopped for
    // both.
    if (stopping) {
        doneCv.wait(lock, [&] { return stopped; });
        return;
    }
    stopping = true;
    // Closing the queue before waking the worker means it drains a queue that can no longer grow.
    accepting = false;
    healthy = false;
    stopRequested = true;
    ++flushRequestSeq;
    wakeCv.notify_all();
    if (worker.joinable()) // a dispatcher that was never started has nobody to wait for
        doneCv.wait_for(lock, stopTimeout, [&] { return workerExited; });
    // The mutex has to be free during the join, because workerLoop needs it to finish. Moving the
    // thread out first leaves worker empty for anyone who takes the lock meanwhile.
    std::thread finished = std::move(worker);
    lock.unlock();
    if (finished.joinable()) {
        if (finished.get_id() == std::this_thread::get_id())
            finished.detach(); // cannot happen by design; never join oneself
        else
            finished.join();
    }
    lock.lock();
    workerExited = true;
    stopping = false;
    stopped = true;
    doneCv.notify_all();
}

AsyncLogDispatcher::AsyncLogDispatcher(LogConfig config)
    : impl(std::make_shared<Impl>(std::move(config)))
{}

AsyncLogDispatcher::~AsyncLogDispatcher()
{
    // Releasing the pointer alone would not end the worker: its own reference would keep Impl
    // alive and ~Impl would not run. The explicit stop breaks that cycle.
    if (impl)
        impl->stop();
    impl.reset();
}

void AsyncLogDispatcher::start()
{
    if (impl)
        impl->start();
}

bool AsyncLogDispatcher::enqueueEvent(const QString &eventName, const QJsonObject &fields)
{
    if (!impl)
        return false;
    LogRecord record;
    record.kind = 1;
    record.eventName = eventName;
    record.fields = fields;
    // Time and thread are taken here, on the caller's side, since the worker writes the record
    // later and from another thread.
    record.timestampUtc = utcTimestampNow();
    record.thread = currentThreadTag();
    // Level 2 gives events access to the protected reserve.
    record.priority = 2;
    return impl->enqueue(std::move(record));
}

bool AsyncLogDispatcher::enqueueMessage(QtMsgType type, const QMessageLogContext &context,
                                        const QString &text)
{
    if (!impl)
        return false;
    LogRecord record;
    record.kind = 0;
    record.type = type;
    // The context's pointers are only relied on during this call, so their text is copied. A null
    // pointer becomes an empty string.
    record.file = QString::fromUtf8(context.file);
    record.line = context.line;
    record.function = QString::fromUtf8(context.function);
    record.category =
        context.category ? QString::fromUtf8(context.category) : QStringLiteral("default");
    // Redacted before queueing, so the raw text never waits in memory for the worker.
    record.message = redactText(text);
    record.timestampUtc = utcTimestampNow();
    record.thread = currentThreadTag();
    // Qt aborts the process once a fatal message has been handled, so this path waits for the
    // flush. For other types true means queued, not written.
    if (type == QtFatalMsg)
        return impl->enqueueFatal(std::move(record));
    record.priority = priorityOf(type);
    return impl->enqueue(std::move(record));
}

void AsyncLogDispatcher::stop()
{
    if (impl)
        impl->stop();
}

bool AsyncLogDispatcher::isHealthy() const
{
    return impl && impl->isHealthy();
}

QString AsyncLogDispatcher::activeFilePath() const
{
    return impl ? impl->activeFilePath() : QString();
}

} // namespace logging
