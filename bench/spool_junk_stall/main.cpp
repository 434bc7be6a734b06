// The longest stall of the GUI thread (the largest gap between ticks of a 1 ms timer) while the
// dataset uploader looks at a "ready" folder holding thousands of junk sidecars (not JSON, JSON
// that is no object, sidecars without a video) and one valid clip, newer than all of them, and
// while switching capture off clears the same number again. The valid clip's request goes to a
// loopback server that takes it and never answers.
//   spool_junk_stall_bench [--junk 20000]
// Prints each phase's longest stall, its GUI-thread CPU time and how long the phase took.
#include "bench/common/StallMeter.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace telemetry {

class DatasetUploaderTestProbe
{
public:
    static bool lookingAtReady(const DatasetUploader &uploader) { return uploader.passRunning; }
};

} // namespace telemetry

namespace {

using bench::threadCpuMs;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

void writeJunk(const QString &ready, int count)
{
    static const QByteArray kinds[] = {"not json", "[1, 2]",
                                       R"({"clip_id": "gone", "video_filename": "gone.mp4"})"};
    for (int i = 0; i < count; ++i)
        writeFile(ready + QStringLiteral("/junk_%1.json").arg(i), kinds[i % 3]);
}

int argument(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

struct Phase
{
    double longestStallMs = 0;
    double guiCpuMs = 0;
    double tookMs = 0;
    bool done = false;
};

// Runs the event loop from `start` until `finished` holds (or 120 s), timing the gaps between
// ticks of a 1 ms timer.
Phase measure(const std::function<void()> &start, const std::function<bool()> &finished)
{
    Phase phase;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        phase.longestStallMs =
            std::max(phase.longestStallMs, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
        if (finished() || clock.elapsed() > 120000) {
            phase.done = finished();
            phase.tookMs = double(clock.nsecsElapsed()) / 1e6;
            QCoreApplication::exit();
        }
    });
    const double cpuBefore = threadCpuMs();
    clock.start();
    sinceTick.start();
    ticker.start();
    start();
    phase.longestStallMs = std::max(phase.longestStallMs, double(sinceTick.nsecsElapsed()) / 1e6);
    sinceTick.restart();
    QCoreApplication::exec();
    phase.guiCpuMs = threadCpuMs() - cpuBefore;
    return phase;
}

void print(const char *name, const Phase &phase)
{
    std::printf("%-28s longest GUI stall %7.2f ms, GUI CPU %7.1f ms, took %8.1f ms%s\n", name,
                phase.longestStallMs, phase.guiCpuMs, phase.tookMs,
                phase.done ? "" : " (not finished)");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvantaBench"));
    QCoreApplication::setApplicationName(QStringLiteral("QuorvantaBench"));
    const int junk = std::max(1, argument(app.arguments(), QStringLiteral("--junk"), 20000));

    QTemporaryDir dir;
    const QString spool = dir.filePath(QStringLiteral("spool"));
    const QString ready = spool + QStringLiteral("/ready");
    QDir().mkpath(ready);
    writeJunk(ready, junk);
    writeFile(ready + QStringLiteral("/clip_valid.mp4"), "video");
    writeFile(ready + QStringLiteral("/clip_valid.json"),
              R"({"clip_id": "clip_valid", "video_filename": "clip_valid.mp4"})");
    {
        QFile sidecar(ready + QStringLiteral("/clip_valid.json"));
        sidecar.open(QIODevice::ReadOnly);
        sidecar.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60),
                            QFileDevice::FileModificationTime);
    }
    const QString token = dir.filePath(QStringLiteral("token"));
    writeFile(token, "bench-token");
    QFile(token).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QSettings().setValue(QStringLiteral("dataset/captureEnabled"), true);

    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    bool requested = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] { requested = true; });

    telemetry::ServerSettings settings(
        QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    telemetry::AccessTokenProvider tokens(token);
    telemetry::DatasetUploader uploader(&settings, &tokens, spool);

    const auto sidecarsLeft = [&] {
        return QDir(ready).entryList({QStringLiteral("*.json")}, QDir::Files).size();
    };
    const Phase send = measure([&] { uploader.scheduleUpload(0); }, [&] { return requested; });
    const qsizetype leftAfterSend = sidecarsLeft();

    writeJunk(ready, junk);
    const Phase purge =
        measure([&] { settings.setDatasetCaptureEnabled(false); },
                [&] { return !telemetry::DatasetUploaderTestProbe::lookingAtReady(uploader); });
    const qsizetype leftAfterPurge = sidecarsLeft();
    QSettings().remove(QStringLiteral("dataset/captureEnabled"));

    std::printf("junk sidecars %d\n", junk);
    print("clear junk, send valid clip", send);
    std::printf("%-28s sidecars left in ready: %lld (the valid clip's)\n", "",
                static_cast<long long>(leftAfterSend));
    print("capture off, clear all", purge);
    std::printf("%-28s sidecars left in ready: %lld\n", "", static_cast<long long>(leftAfterPurge));
    return 0;
}
