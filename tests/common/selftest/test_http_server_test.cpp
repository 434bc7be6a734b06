/*
 * Checks the scripted HTTP server and its multipart and gzip helpers by driving them with Qt's own
 * network client. A test queues replies, sends requests through the fixture, then compares what
 * the client got with what the server recorded. Client and server share the test's thread, so the
 * server answers while an event loop runs, chiefly the one in `finish()`. Replies are used up in
 * order, so the order of `enqueue()` and of the requests has to match.
 */
#include "common/TestHttpServer.h"

#include <QEventLoop>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace qvtest;

namespace {

// The outcome of one request, copied out so that it outlives the reply object. `status` stays 0
// when the connection ended before any status line, as the attribute is then unset.
struct Fetched
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray location;
};

class TestHttpServerTest : public ::testing::Test
{
protected:
    // The port is known only after listening, so this comes before any `request()`. A failed
    // assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    QNetworkRequest request(const QString &pathAndQuery) const
    {
        QNetworkRequest result(server.url(pathAndQuery));
        // The client must hand back a 302 as it is: following it would send another request and
        // take the next scripted reply.
        result.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                            QNetworkRequest::ManualRedirectPolicy);
        // Aborts a transfer that stands still for 10 s, which also ends the wait in `finish()`. A
        // trickled reply keeps moving and is not cut off.
        result.setTransferTimeout(10000);
        return result;
    }

    // Takes ownership of `reply` and deletes it on return, so callers must not use the pointer
    // afterwards.
    Fetched finish(QNetworkReply *reply)
    {
        std::unique_ptr<QNetworkReply> owned(reply);
        // A reply already finished has emitted its signal, and a loop started now would never
        // quit.
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        Fetched result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.error = reply->error();
        result.body = reply->readAll();
        result.location = reply->rawHeader("Location");
        return result;
    }

    Fetched get(const QString &pathAndQuery) { return finish(manager.get(request(pathAndQuery))); }

    TestHttpServer server;
    QNetworkAccessManager manager;
};

TEST_F(TestHttpServerTest, AnswersInScriptOrderAndRecordsEachRequest)
{
    server.enqueue(HttpReply::ok("first"));
    server.enqueue(HttpReply::redirect(302, "/elsewhere?x=1"));
    server.enqueue(HttpReply::noContent());

    QNetworkRequest first = request("/v1/a%20b?current_version=0.2.55&channel=stable");
    first.setRawHeader("X-Probe", "yes");
    const Fetched one = finish(manager.get(first));
    const Fetched two = get("/two");
    const Fetched three = get("/three");
    const Fetched four = get("/four");

    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "first");
    EXPECT_EQ(two.status, 302);
    EXPECT_EQ(two.location, "/elsewhere?x=1");
    EXPECT_EQ(three.status, 204);
    EXPECT_TRUE(three.body.isEmpty());
    EXPECT_EQ(four.status, 404); // nothing scripted any more

    ASSERT_EQ(server.requestCount(), 4);
    // Refers into the server's own list, so it is taken after the last request; a further one
    // could move the elements.
    const HttpRequest &recorded = server.requests().first();
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.path, "/v1/a b");
    // The target keeps `%20` as sent, while the path above has it decoded to a space.
    EXPECT_EQ(recorded.target, "/v1/a%20b?current_version=0.2.55&channel=stable");
    EXPECT_EQ(recorded.query.queryItemValue("current_version"), "0.2.55");
    EXPECT_EQ(recorded.query.queryItemValue("channel"), "stable");
    // Sent as `X-Probe`: the lookup ignores case.
    EXPECT_EQ(recorded.header("x-probe"), "yes");
    EXPECT_FALSE(recorded.hasHeader("Authorization"));
    EXPECT_EQ(server.requests().at(3).path, "/four");
}

TEST_F(TestHttpServerTest, ChunkedAndHandlerRepliesArriveWhole)
{
    // 777 is no multiple of the 26-letter cycle (29 * 26 + 23), so the second chunk starts at 'x'
    // and not 'a', and swapped chunks would show. The 50000 bytes make 64 full chunks and one of
    // 272.
    QByteArray big;
    for (int i = 0; i < 50000; ++i)
        big.append(char('a' + i % 26));
    HttpReply chunked = HttpReply::ok(big, "application/zip");
    chunked.chunked = true;
    chunked.chunkSize = 777;
    server.enqueue(chunked);
    // The queued reply goes first although a handler is set; the handler answers only the second
    // request.
    server.setHandler([](const HttpRequest &request) {
        return HttpReply::json("{\"path\":\"" + request.path.toUtf8() + "\"}", 201);
    });

    EXPECT_EQ(get("/zip").body, big);
    const Fetched handled = get("/handled");
    EXPECT_EQ(handled.status, 201);
    EXPECT_EQ(handled.body, "{\"path\":\"/handled\"}");
}

TEST_F(TestHttpServerTest, ParsesMultipartUploads)
{
    auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart metadata;
    metadata.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    metadata.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"metadata\"");
    metadata.setBody("{\"clip\":1}");
    QHttpPart video;
    video.setHeader(QNetworkRequest::ContentTypeHeader, "video/mp4");
    video.setHeader(QNetworkRequest::ContentDispositionHeader,
                    "form-data; name=\"video\"; filename=\"clip_1_2.mp4\"");
    // The length is explicit because the data starts with a NUL, where a plain C string would end.
    // The line break and dashes inside resemble a delimiter and must not split the part.
    const QByteArray videoBytes("\x00\x01\r\n--not-a-boundary\r\n\xff", 24);
    video.setBody(videoBytes);
    multipart->append(metadata);
    multipart->append(video);

    QNetworkRequest post = request("/v1/telemetry/clips");
    post.setRawHeader("Authorization", "Bearer token-1");
    QNetworkReply *reply = manager.post(post, multipart);
    // The upload reads from `multipart` while it runs, so it must live as long as the reply, which
    // now deletes it.
    multipart->setParent(reply);
    // Still in time after `post()`: the server sees the request only once `finish()` runs the
    // event loop.
    server.enqueue(HttpReply::json("{}", 201));
    EXPECT_EQ(finish(reply).status, 201);

    ASSERT_EQ(server.requestCount(), 1);
    const HttpRequest &recorded = server.requests().first();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.header("Authorization"), "Bearer token-1");
    ASSERT_TRUE(recorded.multipartValid);
    ASSERT_EQ(recorded.parts.size(), 2);
    ASSERT_NE(recorded.part("metadata"), nullptr);
    EXPECT_EQ(recorded.part("metadata")->body, "{\"clip\":1}");
    EXPECT_EQ(recorded.part("metadata")->contentType, "application/json");
    ASSERT_NE(recorded.part("video"), nullptr);
    EXPECT_EQ(recorded.part("video")->fileName, "clip_1_2.mp4");
    EXPECT_EQ(recorded.part("video")->body, videoBytes);
}

TEST(MultipartParsing, NeedsTheClosingDelimiter)
{
    const QByteArray boundary = multipartBoundary("multipart/form-data; boundary=\"b-1\"");
    EXPECT_EQ(boundary, "b-1");
    QList<MultipartPart> parts;
    const QByteArray complete = "--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                                "x\r\n--b-1--\r\n";
    EXPECT_TRUE(parseMultipart(complete, boundary, &parts));
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts.first().body, "x");
    // Cutting 8 of the 9 bytes of `--b-1--` and its line break leaves a single dash, so the part
    // is never closed.
    EXPECT_FALSE(parseMultipart(complete.left(complete.size() - 8), boundary, &parts));
    EXPECT_TRUE(multipartBoundary("application/json").isEmpty());
}

TEST_F(TestHttpServerTest, StalledReplyHoldsItsRestUntilReleased)
{
    HttpReply stalledReply = HttpReply::ok(QByteArray(100000, 'z'));
    stalledReply.stallAfterBytes = 1000;
    server.enqueue(stalledReply);
    server.enqueue(HttpReply::ok("after"));

    QNetworkReply *reply = manager.get(request("/slow"));
    // Created before any event loop runs, so no `readyRead` is missed.
    QSignalSpy arrived(reply, &QNetworkReply::readyRead);
    // Wait until the first part has arrived, then let the rest go.
    while (reply->bytesAvailable() < 1000)
        ASSERT_TRUE(arrived.wait(5000)) << reply->bytesAvailable();
    // 99000 of the announced 100000 bytes are still held back.
    EXPECT_FALSE(reply->isFinished());
    server.releaseStalled();
    // Nothing has been read so far, only counted, so `finish()` gets the whole body.
    EXPECT_EQ(finish(reply).body.size(), 100000);
    EXPECT_EQ(get("/next").body, "after"); // the connection goes on serving
}

// A trickled reply comes a byte at a time but whole, in either framing; a gzip body is decoded by
// the client as any server's would be.
TEST_F(TestHttpServerTest, TrickledAndGzippedRepliesArriveWhole)
{
    const QByteArray text = QByteArray("trickled body ").repeated(5);
    const struct
    {
        const char *what;
        bool chunked;
        // Counted from the start of the message, so 80 includes the head.
        int trickleFrom;
    } cases[] = {
        {"from the status line", false, 0},
        {"from inside the body", false, 80},
        {"chunked", true, 40},
    };
    for (const auto &c : cases) {
        HttpReply reply = HttpReply::ok(text);
        reply.chunked = c.chunked;
        // Splits the 70 bytes of text into four chunks of 16 and one of 6.
        reply.chunkSize = 16;
        reply.trickleMs = 1;
        reply.trickleFrom = c.trickleFrom;
        server.enqueue(reply);
        const Fetched fetched = get(QStringLiteral("/trickle"));
        EXPECT_EQ(fetched.error, QNetworkReply::NoError) << c.what;
        EXPECT_EQ(fetched.body, text) << c.what;
    }

    const QByteArray json = QByteArray("{\"k\":\"") + QByteArray(20000, 'v') + "\"}";
    const QByteArray compressed = gzip(json);
    // One repeated letter shrinks far below a tenth of the 20008 bytes, so the equal body below
    // must come from the client decoding it.
    ASSERT_LT(compressed.size(), json.size() / 10);
    server.enqueue(HttpReply::gzipped(compressed));
    const Fetched fetched = get(QStringLiteral("/gzip"));
    EXPECT_EQ(fetched.error, QNetworkReply::NoError);
    EXPECT_EQ(fetched.body, json);
}

TEST_F(TestHttpServerTest, DroppedConnectionAndDelayedReply)
{
    HttpReply dropped;
    dropped.dropConnection = true;
    server.enqueue(dropped);
    server.enqueue(dropped); // the client retries a request once on a fresh connection
    EXPECT_EQ(get("/drop").error, QNetworkReply::RemoteHostClosedError);
    // Read here and not assumed, so the last check counts just the `/late` request, however often
    // the client retried.
    const int afterDrop = server.requestCount();

    HttpReply delayed = HttpReply::ok("late");
    delayed.delayMs = 20;
    server.enqueue(delayed);
    EXPECT_EQ(get("/late").body, "late");
    EXPECT_EQ(server.requestCount(), afterDrop + 1);
}

} // namespace
