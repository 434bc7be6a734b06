// The longest stall of the GUI thread (the largest gap between ticks of a 1 ms timer) while an
// update check, an update download and a dataset upload each talk to a loopback server on another
// thread that sends one byte every few milliseconds, for a few seconds, until the exchange's own
// limit ends it; and while a check and a download receive a gzip bomb that Qt refuses. The limits
// run on a clock this program moves, so a run takes seconds, not minutes. Each stall is given as
// wall time and as the GUI thread's own CPU time.
// Usage: bench_net_trickle_stall [trickle seconds=3] [ms per byte=5]
#include "bench/common/StallMeter.h"
#include "common/TestHttpServer.h"
#include "platform/ExchangeDeadline.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"
#include "update/UpdateClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace telemetry {

// The uploader's clock and attempt, as its tests reach them.
class DatasetUploaderTestProbe
{
public:
    static void setClock(DatasetUploader &uploader, std::function<qint64()> clock)
    {
        uploader.clock = std::move(clock);
    }
    static void attempt(DatasetUploader &uploader) { uploader.uploadNext(); }
};

} // namespace telemetry

namespace {

using qvtest::HttpReply;
using telemetry::DatasetUploaderTestProbe;

using bench::Stall;
using bench::StallMeter;
using bench::threadCpuMs;

void runEventsFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void runEventsUntil(const bool &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

HttpReply trickled(HttpReply reply, int from, int msPerByte)
{
    reply.trickleMs = msPerByte;
    reply.trickleFrom = from;
    return reply;
}

HttpReply heldGzipBomb(const QByteArray &bomb)
{
    HttpReply reply = HttpReply::gzipped(bomb + QByteArray(1000, 'x'));
    reply.stallAfterBytes = int(bomb.size());
    return reply;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

Stall report(const char *what, const Stall &stall, const QString &outcome)
{
    std::printf("%-34s longest GUI stall %7.2f ms wall, %7.2f ms CPU  (%s)\n", what, stall.wallMs,
                stall.cpuMs, qUtf8Printable(outcome.left(60)));
    return stall;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(temp.filePath(QStringLiteral("config"))));
    qunsetenv("XDG_RUNTIME_DIR");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvantaBench"));
    QCoreApplication::setApplicationName(QStringLiteral("QuorvantaBench"));
    const int trickleMs = (argc > 1 ? std::atoi(argv[1]) : 3) * 1000;
    const int msPerByte = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);

    const QByteArray padding(1000000, ' ');
    const QByteArray bomb = qvtest::gzip(QByteArray(64 * 1048576, '\0'));
    qvtest::TestHttpServer server;
    server.listen();
    // Taken in the order of the exchanges below.
    server.enqueue(trickled(HttpReply::json(padding + "{}"), 0, msPerByte));
    server.enqueue(trickled(HttpReply::json(padding + "{}"), 300, msPerByte));
    server.enqueue(trickled(HttpReply::ok(padding, "application/zip"), 300, msPerByte));
    server.enqueue(trickled(HttpReply::json(padding + "{}", 201), 300, msPerByte));
    server.enqueue(heldGzipBomb(bomb));
    server.enqueue(heldGzipBomb(bomb));
    QThread serverThread;
    server.moveToThread(&serverThread);
    serverThread.start();

    qint64 now = 0;
    UpdateClient client(server.url(QStringLiteral("/")).toString(), nullptr);
    client.setClock([&now] { return now; });
    UpdateInfo offer;
    offer.version = QStringLiteral("0.2.56");
    offer.channel = UpdateClient::updateChannel();
    offer.url = server.url(QStringLiteral("/Quorvanta-0.2.56.zip")).toString();
    offer.size_bytes = padding.size();
    offer.sha256 = QByteArray(32, '\x01'); // the outcome does not matter here, only the stalls
    offer.signature = QByteArray(64, '\x02');

    bool done = false;
    QString outcome;
    QObject::connect(&client, &UpdateClient::checkFailed, [&](const QString &reason) {
        outcome = reason;
        done = true;
    });
    QObject::connect(&client, &UpdateClient::downloadFailed,
                     [&](const UpdateInfo &, const QString &reason) {
                         outcome = reason;
                         done = true;
                     });
    QObject::connect(&client, &UpdateClient::updateAvailable, [&] { done = true; });
    QObject::connect(&client, &UpdateClient::upToDate, [&] { done = true; });
    QObject::connect(&client, &UpdateClient::downloadFinished, [&] { done = true; });

    StallMeter meter;
    Stall worst;
    const auto measure = [&](const char *what, const std::function<void()> &begin, qint64 limitMs) {
        done = false;
        outcome.clear();
        meter.start();
        begin();
        if (limitMs > 0) {
            runEventsFor(trickleMs);
            now += limitMs;
        }
        runEventsUntil(done);
        const Stall stall = report(what, meter.stop(), outcome);
        worst.wallMs = std::max(worst.wallMs, stall.wallMs);
        worst.cpuMs = std::max(worst.cpuMs, stall.cpuMs);
    };

    measure(
        "check, the head trickles", [&] { client.checkNow(false); }, 30000);
    measure(
        "check, the body trickles", [&] { client.checkNow(false); }, 30000);
    measure(
        "download, the package trickles", [&] { client.downloadUpdate(offer); }, 60000);

    {
        const QString ready = temp.filePath(QStringLiteral("spool/ready"));
        QDir().mkpath(ready);
        writeFile(ready + QStringLiteral("/clip_a.mp4"), QByteArray(200000, 'v'));
        writeFile(ready + QStringLiteral("/clip_a.json"),
                  R"({"clip_id": "clip_a", "video_filename": "clip_a.mp4"})");
        const QString token = temp.filePath(QStringLiteral("token"));
        writeFile(token, "bench-token");
        QFile(token).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QSettings().setValue(QStringLiteral("dataset/captureEnabled"), true);
        telemetry::ServerSettings settings(server.url(QStringLiteral("/api")).toString());
        telemetry::AccessTokenProvider tokens(token);
        telemetry::DatasetUploader uploader(&settings, &tokens, temp.filePath("spool"));
        DatasetUploaderTestProbe::setClock(uploader, [&now] { return now; });
        QObject::connect(&uploader, &telemetry::DatasetUploader::uploadFailed,
                         [&](const QString &, const QString &reason) {
                             outcome = reason;
                             done = true;
                         });
        QObject::connect(&uploader, &telemetry::DatasetUploader::clipUploaded,
                         [&] { done = true; });
        measure(
            "upload, the reply trickles", [&] { DatasetUploaderTestProbe::attempt(uploader); },
            60000 + 200000 * 1000 / 16384);
    }

    measure(
        "check, a held gzip bomb", [&] { client.checkNow(false); }, 0);
    measure(
        "download, a held gzip bomb", [&] { client.downloadUpdate(offer); }, 0);

    QMetaObject::invokeMethod(
        &server, [&server] { server.closeConnections(); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    std::printf("worst: %.2f ms wall, %.2f ms CPU (limit 50 ms)\n", worst.wallMs, worst.cpuMs);
    return 0;
}
