// The longest stall of the GUI thread (the largest gap between ticks of a 1 ms timer) while the
// update dialog shows hostile release notes, and while a download of a generated package streams
// in from a loopback server on another thread and is written and hashed; for reference, the
// stall of hashing a file of the same size in one piece on the GUI thread. Each stall is given as
// wall time and as the GUI thread's own CPU time: on a loaded machine the wall time also holds the
// time the thread waited for a core.
// Usage: bench_update_gui_stall [MiB=1024]
#include "bench/common/StallMeter.h"
#include "update/ReleaseVerifier.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using bench::Stall;
using bench::StallMeter;
using bench::threadCpuMs;

// Serves one generated body of `size` bytes to every request, from its own thread.
class PackageServer : public QTcpServer
{
public:
    explicit PackageServer(qint64 size) : size(size) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto *sent = new qint64(-1);
        connect(socket, &QTcpSocket::destroyed, [sent] { delete sent; });
        const auto pump = [this, socket, sent] {
            if (*sent < 0) {
                if (!socket->canReadLine() && !socket->bytesAvailable())
                    return;
                socket->readAll();
                socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                                         "Content-Length: ") +
                              QByteArray::number(size) + "\r\nConnection: close\r\n\r\n");
                *sent = 0;
            }
            static const QByteArray piece = [] {
                QByteArray bytes(1048576, Qt::Uninitialized);
                for (qsizetype i = 0; i < bytes.size(); ++i)
                    bytes[i] = char((i * 2654435761u) >> 13);
                return bytes;
            }();
            while (*sent < size && socket->bytesToWrite() < 4 * piece.size()) {
                const qint64 part = std::min<qint64>(piece.size(), size - *sent);
                socket->write(piece.constData(), part);
                *sent += part;
            }
            if (*sent >= size && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::readyRead, socket, pump);
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    qint64 size;
};

// The longest of three showings of the dialog with `notes`, each from creation to painted.
Stall showNotes(const QString &what, const QString &notes)
{
    UpdateInfo offer;
    offer.version = QStringLiteral("0.2.56");
    offer.channel = QStringLiteral("stable");
    offer.notes = notes;
    Stall worst;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        const double cpu = threadCpuMs();
        {
            UpdateDialog dialog(nullptr, offer, nullptr);
            dialog.show();
            QCoreApplication::processEvents();
        }
        worst.wallMs = std::max(worst.wallMs, double(clock.nsecsElapsed()) / 1e6);
        worst.cpuMs = std::max(worst.cpuMs, threadCpuMs() - cpu);
    }
    std::printf("notes %-28s shown in %8.2f ms wall, %8.2f ms CPU\n", qUtf8Printable(what),
                worst.wallMs, worst.cpuMs);
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    qunsetenv("XDG_RUNTIME_DIR"); // the package goes below the temp folder above, removed at exit
    QApplication app(argc, argv);
    // The largest package an offer may announce.
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 512;
    const qint64 size = mib * 1048576;

    // Hostile notes: a FIFO and /dev/zero as images, and a long emphasis run.
    const QString fifo = temp.filePath(QStringLiteral("notes.fifo"));
    mkfifo(QFile::encodeName(fifo).constData(), 0600);
    showNotes("(warm-up, none)", QString());
    showNotes("(ordinary)", QStringLiteral("* faster reads\n* see https://example.com/notes"));
    Stall notesWorst;
    for (const Stall &stall :
         {showNotes("image of a FIFO", "![x](" + fifo + ")"),
          showNotes("image of /dev/zero", "![x](/dev/zero)"),
          showNotes("100 KB emphasis run", QStringLiteral("*a").repeated(50000)),
          showNotes("100 KB of words", QStringLiteral("abc *de* ").repeated(11000))}) {
        notesWorst.wallMs = std::max(notesWorst.wallMs, stall.wallMs);
        notesWorst.cpuMs = std::max(notesWorst.cpuMs, stall.cpuMs);
    }

    QThread serverThread;
    PackageServer server(size);
    server.listen(QHostAddress::LocalHost);
    server.moveToThread(&serverThread);
    serverThread.start();

    UpdateClient client(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()), nullptr);
    UpdateInfo offer;
    offer.version = QStringLiteral("0.2.56");
    offer.channel = UpdateClient::updateChannel();
    offer.url = QStringLiteral("http://127.0.0.1:%1/Quorvanta-0.2.56.zip").arg(server.serverPort());
    offer.size_bytes = size;
    offer.sha256 = QByteArray(32, '\x01'); // the outcome does not matter here, only the stalls
    offer.signature = QByteArray(64, '\x02');

    StallMeter meter;
    QElapsedTimer clock;
    bool done = false;
    qint64 received = 0;
    // The offer cannot be signed with the release key here, so the package fails verification
    // and is deleted; a second name for it keeps that deletion (of a file the size of the whole
    // package) out of the figure, as a verified package stays on disk for the updater.
    const QString keep = temp.filePath(QStringLiteral("kept.zip"));
    QObject::connect(&client, &UpdateClient::downloadProgress, [&](qint64 bytes, qint64) {
        received = bytes;
        if (QFile::exists(keep))
            return;
        QDirIterator files(temp.path(), {QStringLiteral("Quorvanta-0.2.56.zip")}, QDir::Files,
                           QDirIterator::Subdirectories);
        if (files.hasNext())
            link(QFile::encodeName(files.next()).constData(), QFile::encodeName(keep).constData());
    });
    QObject::connect(&client, &UpdateClient::downloadFinished, [&] { done = true; });
    QObject::connect(&client, &UpdateClient::downloadFailed, [&] { done = true; });
    clock.start();
    meter.start();
    client.downloadUpdate(offer);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const Stall downloadStall = meter.stop();
    const double seconds = double(clock.elapsed()) / 1000.0;
    std::printf("download of %lld MiB: %.1f s, %lld bytes received, longest GUI stall %.2f ms "
                "wall, %.2f ms CPU\n",
                static_cast<long long>(mib), seconds, static_cast<long long>(received),
                downloadStall.wallMs, downloadStall.cpuMs);

    QFile::remove(keep);

    // Reference: the same size hashed in one piece on this thread (a sparse file).
    const QString sparse = temp.filePath(QStringLiteral("sparse.zip"));
    {
        QFile file(sparse);
        if (file.open(QIODevice::WriteOnly))
            file.resize(size);
    }
    clock.restart();
    const double cpu = threadCpuMs();
    ReleaseVerifier::sha256OfFile(sparse);
    std::printf("reference: hashing %lld MiB in one piece on the GUI thread: %.2f ms wall, "
                "%.2f ms CPU\n",
                static_cast<long long>(mib), double(clock.nsecsElapsed()) / 1e6,
                threadCpuMs() - cpu);
    QFile::remove(sparse);

    serverThread.quit();
    serverThread.wait();
    std::printf("worst (wall / CPU): notes %.2f / %.2f ms, download %.2f / %.2f ms (limit 50 ms)\n",
                notesWorst.wallMs, notesWorst.cpuMs, downloadStall.wallMs, downloadStall.cpuMs);
    return 0;
}
