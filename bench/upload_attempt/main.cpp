// One dataset upload attempt, as the uploader's timer runs it on the GUI thread, with a clip and
// many foreign files in "ready". The request goes to a closed port on this machine and is
// abandoned unsent; only the synchronous part of the attempt is timed.
//   upload_attempt_bench [--foreign 5000] [--rounds 20]
// Prints the attempt's time (median, max) and how often it listed "ready".
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace telemetry {

class DatasetUploaderTestProbe
{
public:
    static void attempt(DatasetUploader &uploader) { uploader.uploadNext(); }
    static int listings(const DatasetUploader &uploader) { return uploader.readyListings; }
};

} // namespace telemetry

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

int argument(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvantaBench"));
    QCoreApplication::setApplicationName(QStringLiteral("QuorvantaBench"));
    const QStringList args = app.arguments();
    const int foreign = argument(args, QStringLiteral("--foreign"), 5000);
    const int rounds = std::max(1, argument(args, QStringLiteral("--rounds"), 20));

    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("spool/ready"));
    QDir().mkpath(ready);
    for (int i = 0; i < foreign; ++i)
        writeFile(ready + QStringLiteral("/foreign_%1.dat").arg(i), "x");
    writeFile(ready + QStringLiteral("/clip_a.mp4"), "video");
    writeFile(ready + QStringLiteral("/clip_a.json"),
              R"({"clip_id": "clip_a", "video_filename": "clip_a.mp4"})");
    const QString token = dir.filePath(QStringLiteral("token"));
    writeFile(token, "bench-token");
    QFile(token).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QSettings().setValue(QStringLiteral("dataset/captureEnabled"), true);

    std::vector<double> millis;
    int listings = 0;
    for (int round = 0; round < rounds; ++round) {
        telemetry::ServerSettings settings(QStringLiteral("http://127.0.0.1:9"));
        telemetry::AccessTokenProvider tokens(token);
        telemetry::DatasetUploader uploader(&settings, &tokens, dir.filePath("spool"));
        QElapsedTimer timer;
        timer.start();
        telemetry::DatasetUploaderTestProbe::attempt(uploader);
        millis.push_back(double(timer.nsecsElapsed()) / 1e6);
        listings += telemetry::DatasetUploaderTestProbe::listings(uploader);
    }
    QSettings().remove(QStringLiteral("dataset/captureEnabled"));
    std::sort(millis.begin(), millis.end());
    std::printf("foreign files %d, rounds %d: attempt median %.2f ms, max %.2f ms, listings per "
                "attempt %.1f\n",
                foreign, rounds, millis[millis.size() / 2], millis.back(),
                double(listings) / rounds);
    return 0;
}
