// Cost of logging for the threads that log, and how many lines the worker writes per second.
//   bench_logging [rounds]
#include "logging/AsyncLogDispatcher.h"
#include "logging/PersistentLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int callsPerRound = 2000; // well inside the default queue of 4096

struct Summary
{
    double medianUs;
    double p99Us;
};

Summary summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::size_t(q * double(samples.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

logging::LogConfig benchConfig(const QString &directory)
{
    logging::LogConfig config;
    config.directory = directory;
    config.echoToStderr = false; // the echo is the worker's cost, and would flood the terminal
    return config;
}

// Per-call cost on the producing thread through the installed logger. Each round starts from an
// empty queue: the logger is shut down (writing everything) between rounds, outside the timing.
Summary producerCost(const QString &directory, int rounds, const std::function<void(int)> &call)
{
    std::vector<double> samples;
    samples.reserve(std::size_t(rounds) * callsPerRound);
    for (int round = 0; round < rounds; ++round) {
        logging::PersistentLogger::install(benchConfig(directory));
        for (int i = 0; i < callsPerRound; ++i) {
            const auto start = Clock::now();
            call(i);
            const auto end = Clock::now();
            samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        logging::PersistentLogger::shutdown();
    }
    return summarise(std::move(samples));
}

void logMessage(int i)
{
    qInfo("BarcodeDecoder: batch %d finished in %d ms, strategy Raw/ZXing, candidates %d", i,
          i % 97, i % 5);
}

// Passes the pre-check: the UIN rules run (a grouped code, a timestamp, a byte count).
void logMessageWithDigits(int i)
{
    qInfo("Scan: code 4600-1234-5678-%04d read at 2025-03-01 10:00:00.123, frame %d bytes",
          i % 10000, 6220800 + i);
}

// Passes the pre-check: the secret rules run.
void logMessageWithSecretWord(int i)
{
    qInfo("Updater: request %d sent with Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.c2Vj, "
          "reply token expired",
          i);
}

void logEvent(int i)
{
    logging::PersistentLogger::logEvent(
        QStringLiteral("scan_end"),
        {{QStringLiteral("reason"), QStringLiteral("decoded")},
         {QStringLiteral("durationMs"), i % 5000},
         {QStringLiteral("uinFingerprint"), QStringLiteral("0123456789ab")},
         {QStringLiteral("scanSessionId"),
          QStringLiteral("5f1c2a9e-3b7d-4c1e-9a0f-2d6b8e4c7a31")}});
}

// Lines in the active file and its archives.
qint64 countLines(const QString &directory)
{
    qint64 lines = 0;
    const QDir dir(directory);
    for (const QString &name : dir.entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            lines += file.readAll().count('\n');
    }
    return lines;
}

// Lines per second the worker sustains with the default settings: one producer keeps the queue
// full for two seconds; the count is what was accepted, and the time runs until stop has
// written it all.
double workerLinesPerSecond(const QString &directory, bool events)
{
    QDir(directory).removeRecursively();
    logging::AsyncLogDispatcher dispatcher(benchConfig(directory));
    dispatcher.start();
    const QMessageLogContext context("decoder/BarcodeDecoder.cpp", 812, "void process()",
                                     "default");
    qint64 accepted = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(2);
    for (int i = 0; Clock::now() < until; ++i) {
        const bool taken =
            events ? dispatcher.enqueueEvent(QStringLiteral("scan_end"),
                                             {{QStringLiteral("reason"), QStringLiteral("decoded")},
                                              {QStringLiteral("durationMs"), i % 5000}})
                   : dispatcher.enqueueMessage(
                         QtInfoMsg, context,
                         QStringLiteral("BarcodeDecoder: batch %1 finished in %2 ms")
                             .arg(i)
                             .arg(i % 97));
        accepted += taken ? 1 : 0;
        if (!taken)
            std::this_thread::yield();
    }
    dispatcher.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 written = countLines(directory);
    if (written < accepted) // more is fine: "log_records_dropped" reports
        std::fprintf(stderr, "warning: %lld accepted but %lld written\n", accepted, written);
    return double(written) / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("0.2.55"));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    const QString directory = dir.filePath(QStringLiteral("logs"));
    const Summary message = producerCost(directory, rounds, logMessage);
    const Summary digits = producerCost(directory, rounds, logMessageWithDigits);
    const Summary secret = producerCost(directory, rounds, logMessageWithSecretWord);
    const Summary event = producerCost(directory, rounds, logEvent);
    std::printf("producer, queued message: median %.2f us, p99 %.2f us (%d calls)\n",
                message.medianUs, message.p99Us, rounds * callsPerRound);
    std::printf("producer, message with digits: median %.2f us, p99 %.2f us (%d calls)\n",
                digits.medianUs, digits.p99Us, rounds * callsPerRound);
    std::printf("producer, message with a secret word: median %.2f us, p99 %.2f us (%d calls)\n",
                secret.medianUs, secret.p99Us, rounds * callsPerRound);
    std::printf("producer, queued event:   median %.2f us, p99 %.2f us (%d calls)\n",
                event.medianUs, event.p99Us, rounds * callsPerRound);
    std::printf("worker, messages: %.0f lines/s\n", workerLinesPerSecond(directory, false));
    std::printf("worker, events:   %.0f lines/s\n", workerLinesPerSecond(directory, true));
    return 0;
}
