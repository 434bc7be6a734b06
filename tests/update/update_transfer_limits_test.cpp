// Servers that trickle or send a compressed body that does not decompress: every check and
// download ends within its limits and tells the operator why in Russian. The client's clock is the
// test's, moved by hand; the network is real (loopback).
#include "UpdateTestSupport.h"

#include "common/TestHttpServer.h"
#include "common/Watchdog.h"
#include "update/UpdateClient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace updatetest;
using namespace std::chrono_literals;
using qvtest::HttpReply;

namespace {

const QString timeoutText = QStringLiteral(
    "Превышено время ожидания ответа сервера. Проверьте интернет и повторите попытку.");
const QString undecodableText = QStringLiteral("Сервер передал повреждённые данные: сжатый ответ "
                                               "не распаковывается. Повторите попытку позже.");

// One byte every 20 ms from byte `from` of the message on: never silent long enough for Qt's
// transfer time-out, never done within a test.
HttpReply trickled(HttpReply reply, int from)
{
    reply.trickleMs = 20;
    reply.trickleFrom = from;
    return reply;
}

constexpr int headBytes = 0;     // the trickle starts with the status line
constexpr int intoTheBody = 300; // the head and some of the body arrive at once

QByteArray offerJson(const QByteArray &package)
{
    return QJsonDocument(QJsonObject{
                             {"version", "0.2.56"},
                             {"channel", "stable"},
                             {"url", "https://cdn.example.com/releases/Quorvanta-0.2.56.zip"},
                             {"size_bytes", package.size()},
                             {"sha256", QString::fromLatin1(sha256(package).toHex())},
                             {"signature_hex", QString::fromLatin1(sign(sha256(package)).toHex())},
                         })
        .toJson(QJsonDocument::Compact);
}

// White space before the JSON keeps a trickled body going for as long as a test runs.
QByteArray padded(const QByteArray &json)
{
    return QByteArray(100000, ' ') + json;
}

// A compressed body held open after its compressed bytes: Qt ends such a reply only at its
// transfer time-out.
HttpReply heldOpen(const QByteArray &compressed)
{
    HttpReply reply = HttpReply::gzipped(compressed + QByteArray(1000, 'x'));
    reply.stallAfterBytes = int(compressed.size());
    return reply;
}

QByteArray gzipBomb()
{
    return qvtest::gzip(QByteArray(64 * 1048576, '\0'));
}

QByteArray corruptGzip()
{
    QByteArray compressed = qvtest::gzip(QByteArray(5000, 'a'));
    compressed[20] = char(compressed[20] ^ 0x55);
    compressed[30] = char(compressed[30] ^ 0x55);
    return compressed;
}

// A reply that ends as Qt's transfer time-out ends one: cancelled, with Qt's English words.
class IdleTimeOutReply : public QNetworkReply
{
public:
    IdleTimeOutReply(const QNetworkRequest &request, int status, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        if (status > 0)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        open(QIODevice::ReadOnly);
        QTimer::singleShot(0, this, [this] {
            setError(OperationCanceledError, QStringLiteral("Operation canceled"));
            emit errorOccurred(OperationCanceledError);
            setFinished(true);
            emit finished();
        });
    }
    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

class IdleTimeOutNetwork : public QNetworkAccessManager
{
public:
    explicit IdleTimeOutNetwork(int status) : status(status) {}

protected:
    QNetworkReply *createRequest(Operation, const QNetworkRequest &request, QIODevice *) override
    {
        return new IdleTimeOutReply(request, status, this);
    }

private:
    int status;
};

// Counts the bytes each reply hands to the client, so a test knows when a piece the server sent
// has been taken. Its slot runs before the client's, which then reads what it counted.
class CountingNetwork : public QNetworkAccessManager
{
public:
    qint64 arrived = 0;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        QNetworkReply *reply = QNetworkAccessManager::createRequest(operation, request, data);
        connect(reply, &QNetworkReply::readyRead, this,
                [this, reply] { arrived += reply->bytesAvailable(); });
        return reply;
    }
};

class UpdateTransferLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(server.listen());
        package = samplePackage();
        offer = offerFor(package, server.url("/pkg/Quorvanta-0.2.56.zip").toString());
    }
    void TearDown() override { server.closeConnections(); }

    std::unique_ptr<UpdateClient> newClient()
    {
        auto client = std::make_unique<UpdateClient>(server.url("/").toString(), nullptr);
        client->setClock([this] { return now; });
        return client;
    }

    PrivateTmpDir temp;
    qvtest::TestHttpServer server;
    qint64 now = 5000000;
    QByteArray package;
    UpdateInfo offer;
};

TEST_F(UpdateTransferLimits, QtsOwnTransferTimeOutIsToldInRussian)
{
    const struct
    {
        const char *what;
        int status; // 0: the head never came
        bool download;
    } cases[] = {
        {"check, no head", 0, false},
        {"check, after a 200 head", 200, false},
        {"check, after a 503 head", 503, false},
        {"download, no head", 0, true},
        {"download, after a 200 head", 200, true},
        {"download, after a 404 head", 404, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdateClient client(server.url("/").toString(), new IdleTimeOutNetwork(c.status), nullptr);
        QSignalSpy checkFailed(&client, &UpdateClient::checkFailed);
        QSignalSpy downloadFailed(&client, &UpdateClient::downloadFailed);
        if (c.download)
            client.downloadUpdate(offer);
        else
            client.checkNow(false);
        ASSERT_TRUE(
            waitUntil([&] { return !checkFailed.isEmpty() || !downloadFailed.isEmpty(); }, 5000));
        EXPECT_EQ(c.download ? downloadFailed.first().at(1).toString()
                             : checkFailed.first().at(0).toString(),
                  timeoutText);
    }
}

TEST_F(UpdateTransferLimits, ATrickledCheckEndsAtItsDeadlineWithTheTimeOutText)
{
    const qvtest::Watchdog watchdog(120s, "the trickled checks");
    const QByteArray answer = offerJson(package);
    HttpReply slowRedirect = HttpReply::redirect(302, "/next");
    slowRedirect.body = QByteArray(40, 'r');
    const struct
    {
        const char *what;
        std::vector<HttpReply> replies;
        qint64 advanceAtFirstRequestMs; // the rest of the 30 s passes after the last request
    } cases[] = {
        {"the head trickles", {trickled(HttpReply::json(answer), headBytes)}, 0},
        {"the offer trickles", {trickled(HttpReply::json(padded(answer)), intoTheBody)}, 0},
        {"an error page trickles",
         {trickled(HttpReply::json(padded(R"({"detail":"busy"})"), 503), intoTheBody)},
         0},
        {"chunked",
         {[&] {
             HttpReply reply = HttpReply::json(padded(answer));
             reply.chunked = true;
             reply.chunkSize = 1;
             return trickled(reply, intoTheBody);
         }()},
         0},
        // The deadline is the whole exchange's: a redirect does not start it again.
        {"a slow redirect, then a trickle",
         {trickled(slowRedirect, intoTheBody / 4), trickled(HttpReply::json(answer), headBytes)},
         20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 start = now;
        const int requestsBefore = server.requestCount();
        for (const HttpReply &reply : c.replies)
            server.enqueue(reply);
        auto client = newClient();
        QSignalSpy failed(client.get(), &UpdateClient::checkFailed);
        client->checkNow(true);
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1));
        now += c.advanceAtFirstRequestMs;
        ASSERT_TRUE(server.waitForRequests(requestsBefore + int(c.replies.size())));
        EXPECT_TRUE(failed.isEmpty());
        EXPECT_TRUE(client->isCheckInProgress());

        now = start + 30000;
        ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }, 5000));
        EXPECT_EQ(failed.first().at(0).toString(), timeoutText);
        EXPECT_FALSE(client->isCheckInProgress());
        EXPECT_TRUE(client->hasCompletedCheck());
        EXPECT_FALSE(client->hasSucceededCheck());
        server.closeConnections();
    }
}

TEST_F(UpdateTransferLimits, ATrickledDownloadEndsBelowItsThroughputFloorWithTheTimeOutText)
{
    const qvtest::Watchdog watchdog(120s, "the trickled downloads");
    HttpReply slowRedirect = HttpReply::redirect(302, "/pkg/elsewhere.zip");
    slowRedirect.body = QByteArray(40, 'r');
    const struct
    {
        const char *what;
        HttpReply reply;
    } cases[] = {
        {"the head trickles", trickled(HttpReply::ok(package, "application/zip"), headBytes)},
        {"the package trickles", trickled(HttpReply::ok(package, "application/zip"), intoTheBody)},
        {"an error page trickles",
         trickled(HttpReply::json(padded(R"({"detail":"gone"})"), 404), intoTheBody)},
        {"a redirect trickles", trickled(slowRedirect, intoTheBody / 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int requestsBefore = server.requestCount();
        server.enqueue(c.reply);
        auto client = newClient();
        QSignalSpy failed(client.get(), &UpdateClient::downloadFailed);
        client->downloadUpdate(offer);
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1));
        EXPECT_TRUE(client->isDownloadInProgress());

        now += 60000; // one minute, far below 16 KiB/s
        ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }, 5000));
        EXPECT_EQ(failed.first().at(1).toString(), timeoutText);
        EXPECT_FALSE(client->isDownloadInProgress());
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
        server.closeConnections();
    }
}

// The floor is 16 KiB of the package in every second, counted over windows of a minute: a download
// just above it goes on through window after window to its end, and one below it, however far
// above a trickle, ends with the first window. The server sends the package in pieces of 15 s of
// the client's clock, and the clock moves only once the client has taken a piece.
TEST_F(UpdateTransferLimits, TheThroughputFloorHoldsPackageBytesToSixteenKiBEverySecond)
{
    const qvtest::Watchdog watchdog(120s, "the paced downloads");
    constexpr qint64 stepMs = 15000;
    constexpr int pieces = 20; // five minutes
    const struct
    {
        const char *what;
        qint64 bytesPerSecond;
        qint64 failsAfterMs; // 0: finishes
    } cases[] = {
        {"just above the floor", 17 * 1024, 0},
        {"below the floor, far above a trickle", 12 * 1024, 60000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 piece = c.bytesPerSecond * stepMs / 1000;
        const QByteArray body = noise(piece * pieces);
        HttpReply reply = HttpReply::ok(body, "application/zip");
        reply.stallAfterBytes = int(piece);
        server.enqueue(reply);
        auto *network = new CountingNetwork;
        UpdateClient client(server.url("/").toString(), network, nullptr);
        int clockReads = 0;
        client.setClock([&] {
            ++clockReads;
            return now;
        });
        QSignalSpy finished(&client, &UpdateClient::downloadFinished);
        QSignalSpy failed(&client, &UpdateClient::downloadFailed);
        const auto ended = [&] { return !finished.isEmpty() || !failed.isEmpty(); };
        const qint64 start = now;
        client.downloadUpdate(offerFor(body, server.url("/pkg/Quorvanta-0.2.56.zip").toString()));

        for (int sent = 1; !ended(); ++sent) {
            ASSERT_TRUE(waitUntil([&] { return network->arrived >= piece * sent || ended(); }));
            if (sent == pieces)
                break;
            const int readsBefore = clockReads;
            now += stepMs;
            // The floor has looked at the moved clock before the next piece goes out.
            ASSERT_TRUE(waitUntil([&] { return clockReads > readsBefore; }));
            if (!ended())
                server.releaseStalled(piece);
        }
        ASSERT_TRUE(waitUntil(ended));
        if (c.failsAfterMs == 0) {
            EXPECT_TRUE(failed.isEmpty())
                << failed.first().at(1).toString().toStdString() << " after " << now - start;
            EXPECT_EQ(finished.size(), 1);
            EXPECT_EQ(now - start, (pieces - 1) * stepMs);
            if (!finished.isEmpty()) // the package is the hand-over's to remove
                QDir(QFileInfo(finished.first().at(1).toString()).absolutePath())
                    .removeRecursively();
        } else {
            ASSERT_EQ(failed.size(), 1) << "finished after " << now - start;
            EXPECT_EQ(failed.first().at(1).toString(), timeoutText);
            EXPECT_EQ(now - start, c.failsAfterMs);
            EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
        }
        server.closeConnections();
    }
}

// Qt flags such a body at once, but while the server keeps the connection open it ends the reply
// only at the transfer time-out (30 s for the check, 180 s for the download).
TEST_F(UpdateTransferLimits, ACompressedBodyThatDoesNotDecompressEndsTheTransferAtOnce)
{
    const qvtest::Watchdog watchdog(120s, "the undecodable bodies");
    const QByteArray bomb = gzipBomb();
    const QByteArray corrupt = corruptGzip();
    const struct
    {
        const char *what;
        const QByteArray &compressed;
        bool download;
    } cases[] = {
        {"check, a gzip bomb", bomb, false},
        {"check, a corrupt stream", corrupt, false},
        {"download, a gzip bomb", bomb, true},
        {"download, a corrupt stream", corrupt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.enqueue(heldOpen(c.compressed));
        auto client = newClient();
        QSignalSpy checkFailed(client.get(), &UpdateClient::checkFailed);
        QSignalSpy downloadFailed(client.get(), &UpdateClient::downloadFailed);
        if (c.download)
            client->downloadUpdate(offer);
        else
            client->checkNow(false);
        // Far less than either transfer time-out; the test's clock does not move at all.
        ASSERT_TRUE(
            waitUntil([&] { return !checkFailed.isEmpty() || !downloadFailed.isEmpty(); }, 10000));
        const QString reason = c.download ? downloadFailed.first().at(1).toString()
                                          : checkFailed.first().at(0).toString();
        EXPECT_EQ(reason, undecodableText);
        EXPECT_FALSE(client->isCheckInProgress());
        EXPECT_FALSE(client->isDownloadInProgress());
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
        server.closeConnections();
    }
}

} // namespace
