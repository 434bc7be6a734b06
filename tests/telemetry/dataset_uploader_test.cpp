/*
 * Tests the dataset uploader against a local HTTP server, with clips laid out in a temporary spool
 * and the uploader's clock replaced by a number the tests advance. A probe fires attempts by hand;
 * each one looks through "ready" on a pool thread, then may send a clip, and the tests read the
 * result from signals, the timer's remaining wait and the files left behind. Time for back-off and
 * deadlines is simulated, while the HTTP traffic and file times are real. The order matters
 * throughout: queue the server's replies, fire, let the look settle, and only then check what was
 * sent or deleted.
 */
#include "common/TestHttpServer.h"
#include "common/Watchdog.h"
#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"
#include "platform/ExchangeDeadline.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/DatasetUploader.h"
#include "telemetry/ServerSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using qvtest::HttpReply;
using telemetry::AccessTokenProvider;
using telemetry::DatasetUploader;
using telemetry::ServerSettings;

namespace telemetry {

// Reaches into the uploader's schedule: a fake clock, the pending timer, firing it by hand.
class DatasetUploaderTestProbe
{
public:
    // Keeps a reference, so the probe has to go before the uploader it was built on; TearDown()
    // and the destruction test reset them in that order.
    explicit DatasetUploaderTestProbe(DatasetUploader &uploader) : u(uploader) {}
    void setClock(std::function<qint64()> clock) { u.clock = std::move(clock); }
    bool timerActive() const { return u.uploadTimer.isActive(); }
    // Measured on the uploader's own clock: when a test moves the fake clock forward by 9999 ms, a
    // wait of 10000 reads as 1 at once, with no real time passing.
    qint64 timerRemaining() const { return u.uploadTimerDeadlineMs - u.nowMs(); }
    int failures() const { return u.consecutiveFailures; }
    bool sending() const { return u.activeReply != nullptr; }
    void resetBackoff()
    {
        u.consecutiveFailures = 0;
        // A time before any the fake clock shows, so the next attempt is not held back. Tests that
        // loop over cases need this to start each case from the first back-off step of 10000 ms.
        u.nextAllowedMs = -1;
    }
    // A running total, not a count per attempt: it reads 1 after the first attempt and 2 after the
    // second.
    int readyListings() const { return u.readyListings; }
    // Runs an attempt as the timer would, up to its end on the GUI thread.
    void fire()
    {
        // Stopped first, so that the attempt started by hand is not followed by the one the timer
        // still had pending.
        u.uploadTimer.stop();
        u.uploadNext();
        settle();
    }
    // Waits for the look at "ready" that runs on a pool thread and takes in what it found;
    // nothing else (no timer) runs meanwhile.
    void settle()
    {
        const qvtest::Watchdog watchdog(std::chrono::seconds(120), "the look at ready");
        while (u.passRunning) {
            // The pool thread's result arrives as an event posted to readyPass. Delivering the
            // events of that one object lets passRunning turn false without running a full event
            // loop, which could also fire timers or handle network replies.
            QCoreApplication::sendPostedEvents(&u.readyPass);
            std::this_thread::yield();
        }
    }
    // Returns without waiting for the look at "ready", unlike fire(). Needed while the pool is
    // blocked, where settle() would wait for a pass that cannot start.
    void startAttempt()
    {
        u.uploadTimer.stop();
        u.uploadNext();
    }
    // Looks at the clock of the exchange in flight now, as its tick would.
    void checkDeadline() { u.uploadDeadline->check(); }

private:
    DatasetUploader &u;
};

} // namespace telemetry

using telemetry::DatasetUploaderTestProbe;

namespace {

// Creates missing folders, so a test can write straight into "ready" before anything else has made
// it. The fatal assertion returns from this helper alone; the calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Sets the modification time relative to the real clock, not the fake one. A negative value lies
// in the future: -60 dates the file one minute from now.
void setAge(const QString &path, int seconds)
{
    QFile file(path);
    // setFileTime() works on an open file, so the file is opened although nothing is read from it.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-seconds),
                                 QFileDevice::FileModificationTime));
}

// Holds every thread of the global pool while it lives: work handed to the pool waits, and what
// was done meanwhile was done on the calling thread.
class PoolTaken
{
public:
    PoolTaken()
    {
        const int threads = QThreadPool::globalInstance()->maxThreadCount();
        // One blocking job per thread the pool may run: with a maximum of 8, eight jobs start and
        // none is left for other work.
        for (int i = 0; i < threads; ++i)
            QThreadPool::globalInstance()->start([this] {
                std::unique_lock lock(mutex);
                ++holding;
                changed.notify_all();
                // Waiting gives up the mutex, which lets the next job in to count itself. The
                // wake-ups sent by later jobs find released still false, so the earlier ones go
                // back to waiting.
                changed.wait(lock, [this] { return released; });
            });
        std::unique_lock lock(mutex);
        // The constructor returns once all the jobs hold their threads. Without this wait, a job
        // could still be on its way while the test's own work took the free thread.
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding == threads; }));
    }
    ~PoolTaken()
    {
        {
            // The flag changes under the mutex, so a job cannot check it, miss the notification
            // and then sleep forever.
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        // The jobs use the mutex and the condition variable of this object, so they must have
        // finished before the members are destroyed. Work that queued up behind them is also run
        // to its end here.
        QThreadPool::globalInstance()->waitForDone();
    }
    // The jobs hold a pointer to this object, so a copy would have no jobs of its own to release.
    PoolTaken(const PoolTaken &) = delete;
    PoolTaken &operator=(const PoolTaken &) = delete;

private:
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;
    bool released = false;
};

// Gives each test a fresh spool, token file, server and uploader. Tests prepare clips with
// addClip(), queue replies on the server and call attempt() when a request is expected, or
// probe->fire() when they look at the state themselves.
class UploaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        // The setting and the token file are in place before the objects that depend on them are
        // built.
        QSettings().setValue(QStringLiteral("dataset/captureEnabled"), true);
        writeToken("tok-123");
        settings = std::make_unique<ServerSettings>(server.url(QStringLiteral("/api/")).toString());
        tokens = std::make_unique<AccessTokenProvider>(tokenPath());
        uploader = std::make_unique<DatasetUploader>(settings.get(), tokens.get(), spool());
        probe = std::make_unique<DatasetUploaderTestProbe>(*uploader);
        // Reads the member on each call, so a test moves the uploader's time simply by adding to
        // now.
        probe->setClock([this] { return now; });
    }
    void TearDown() override
    {
        // The probe refers to the uploader, and the uploader was given plain pointers to settings
        // and tokens, so they go in this order.
        probe.reset();
        uploader.reset();
        // QSettings lives outside the temporary folder, so a value left here would carry over into
        // later tests.
        QSettings().remove(QStringLiteral("dataset/captureEnabled"));
    }

    QString spool() const { return dir.filePath(QStringLiteral("spool")); }
    QString ready(const QString &name = QString()) const
    {
        return spool() + QStringLiteral("/ready") + (name.isEmpty() ? QString() : "/" + name);
    }
    QString tokenPath() const { return dir.filePath(QStringLiteral("access_token")); }
    void writeToken(const QByteArray &token)
    {
        writeFile(tokenPath(), token);
        // Narrows the file to its owner, whatever default permissions it was created with.
        QFile(tokenPath()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // A clip as the recorder leaves it; `age` orders clips (older first).
    void addClip(const QString &id, int age, const QByteArray &video = "video-bytes",
                 const QString &extension = ".mp4")
    {
        // The full decoded_uin is put in on purpose: the multipart test checks that it does not
        // leave the machine, while the short uin_sha256_12 does.
        const QJsonObject sidecar{{"clip_id", id},
                                  {"video_filename", id + extension},
                                  {"outcome", "decoded"},
                                  {"decoded_uin", "4711081512345678"},
                                  {"uin_sha256_12", "abcdefabcdef"}};
        writeFile(ready(id + extension), video);
        writeFile(ready(id + ".json"), QJsonDocument(sidecar).toJson());
        // Just the sidecar is dated, and that is enough to order the clips; the video keeps the
        // time at which it was written.
        setAge(ready(id + ".json"), age);
    }
    QStringList readyFiles() const { return QDir(ready()).entryList(QDir::Files, QDir::Name); }

    // Fires the upload timer and waits for the attempt's outcome signal.
    bool attempt()
    {
        // Both spies exist before the attempt starts, so a signal sent early is not missed.
        QSignalSpy uploaded(uploader.get(), &DatasetUploader::clipUploaded);
        QSignalSpy failed(uploader.get(), &DatasetUploader::uploadFailed);
        probe->fire();
        // False also means that nothing was sent at all. lastFailure then still holds the text of
        // an earlier attempt, so check it only after an attempt that did send.
        if (!probe->sending())
            return false;
        // Waits up to 50 times 200 ms, ten seconds in all. wait() returns early for a success
        // only; a failure is noticed when the current 200 ms slice ends.
        for (int i = 0; i < 50 && uploaded.isEmpty() && failed.isEmpty(); ++i)
            uploaded.wait(200);
        lastFailure = failed.isEmpty() ? QString() : failed.first().at(1).toString();
        return !uploaded.isEmpty();
    }

    // Members are destroyed in reverse order, so the folder and the server outlive the uploader
    // that uses them. Keep tokens and settings declared before uploader for the same reason.
    QTemporaryDir dir;
    qvtest::TestHttpServer server;
    // Milliseconds on the fake clock. It stands still unless a test moves it.
    qint64 now = 1000000;
    std::unique_ptr<ServerSettings> settings;
    std::unique_ptr<AccessTokenProvider> tokens;
    std::unique_ptr<DatasetUploader> uploader;
    std::unique_ptr<DatasetUploaderTestProbe> probe;
    QString lastFailure;
};

} // namespace

TEST(UploadUrl, OnlyHttpsOrLoopbackHttpWithoutUserInfo)
{
    const struct
    {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://api.example.com/v1/telemetry/clips", true},
        {"HTTPS://API.example.com/x", true},
        {"http://api.example.com/v1", false},
        {"http://127.0.0.1:8080/v1", true},
        {"http://localhost/v1", true},
        {"http://[::1]:9/v1", true},
        {"http://127.0.0.2/v1", false},
        {"https://user:pw@api.example.com/v1", false},
        {"https://user@api.example.com/v1", false},
        {"ftp://api.example.com/v1", false},
        {"https:///v1", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            telemetry::isAllowedUploadUrl(QUrl(QString::fromLatin1(c.url), QUrl::TolerantMode)),
            c.allowed)
            << c.url;
}

TEST_F(UploaderTest, SendsTheMultipartFormWithTheBearerTokenAndDeletesOnSuccess)
{
    addClip("clip_a", 10, QByteArray(5000, 'v'));
    server.enqueue(HttpReply::json("{}", 201));
    uploader->scheduleUpload(1500);
    // The deadline is now + 1500 on the fake clock, which has not moved. attempt() then fires at
    // once instead of waiting for it.
    EXPECT_EQ(probe->timerRemaining(), 1500);
    ASSERT_TRUE(attempt());

    ASSERT_EQ(server.requestCount(), 1);
    const qvtest::HttpRequest &request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    // The server address ends in "/api/", so the upload path is appended to the configured base
    // path rather than replacing it.
    EXPECT_EQ(request.path, "/api/v1/telemetry/clips");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    EXPECT_TRUE(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
    ASSERT_TRUE(request.multipartValid);
    ASSERT_EQ(request.parts.size(), 2);

    const qvtest::MultipartPart &metadata = request.parts.at(0);
    EXPECT_EQ(metadata.name, "metadata");
    EXPECT_TRUE(metadata.fileName.isEmpty());
    EXPECT_EQ(metadata.contentType, "application/json; charset=utf-8");
    EXPECT_FALSE(metadata.body.contains('\n')) << "compact JSON";
    const QJsonObject sent = QJsonDocument::fromJson(metadata.body).object();
    EXPECT_FALSE(sent.contains("decoded_uin"));
    // Searches the raw bytes as well, which would catch the number under some other key.
    EXPECT_FALSE(metadata.body.contains("4711081512345678"));
    EXPECT_EQ(sent.value("uin_sha256_12").toString(), "abcdefabcdef");

    const qvtest::MultipartPart &video = request.parts.at(1);
    EXPECT_EQ(video.name, "video");
    // The name sent is a generic one; the file on disk is called clip_a.mp4.
    EXPECT_EQ(video.fileName, "clip.mp4");
    EXPECT_EQ(video.contentType, "video/mp4");
    EXPECT_EQ(video.body, QByteArray(5000, 'v'));

    EXPECT_TRUE(readyFiles().isEmpty());
    EXPECT_FALSE(probe->timerActive()) << "nothing left to send";
}

TEST_F(UploaderTest, ClipsGoOutOldestFirstFourHundredMillisecondsApart)
{
    // Written in an order that is neither oldest nor newest first, so creation order or directory
    // order cannot pass for sorting by age.
    addClip("clip_new", 1);
    addClip("clip_old", 30);
    addClip("clip_mid", 20);
    server.setFallback(HttpReply::json("{}", 200));
    QStringList order;
    QObject::connect(uploader.get(), &DatasetUploader::clipUploaded,
                     [&order](const QString &id) { order << id; });
    ASSERT_TRUE(attempt());
    for (int i = 0; i < 2; ++i) {
        // The 400 ms are a delay on the timer, not a ban: the next attempt() sends although the
        // fake clock has not moved. A back-off, by contrast, also stops an attempt fired by hand.
        EXPECT_EQ(probe->timerRemaining(), 400);
        ASSERT_TRUE(attempt());
    }
    EXPECT_EQ(order, QStringList({"clip_old", "clip_mid", "clip_new"}));
    EXPECT_FALSE(probe->timerActive());
}

TEST_F(UploaderTest, ServerErrorsBackOffUpTo160Seconds)
{
    addClip("clip_a", 20);
    addClip("clip_b", 10);
    // Replies are used up in order: six failures, then the success that the seventh request meets.
    for (int i = 0; i < 6; ++i)
        server.enqueue(HttpReply::json("busy", 503));
    server.enqueue(HttpReply::json("{}", 201));

    // The wait doubles from 10 s with each failure in a row and stays at 160 s from the fifth on.
    const qint64 expected[] = {10000, 20000, 40000, 80000, 160000, 160000};
    for (const qint64 delay : expected) {
        EXPECT_FALSE(attempt());
        EXPECT_EQ(lastFailure, "HTTP 503");
        EXPECT_EQ(probe->timerRemaining(), delay);
        // A kick before the back-off ran out sends nothing and keeps the wait.
        now += delay - 1;
        uploader->scheduleUpload(200);
        // The kick asked for 200 ms, but the timer was already due in 1 ms, and that earlier time
        // stays.
        EXPECT_EQ(probe->timerRemaining(), 1);
        probe->fire();
        // The timer is bypassed here, so it is the attempt itself that refuses to send 1 ms before
        // the back-off ends.
        EXPECT_FALSE(probe->sending());
        now += 1;
    }
    EXPECT_EQ(probe->failures(), 6);
    ASSERT_TRUE(attempt());
    EXPECT_EQ(probe->failures(), 0);
    EXPECT_EQ(probe->timerRemaining(), 400) << "the next clip right after the success";
    EXPECT_EQ(readyFiles(), QStringList({"clip_b.json", "clip_b.mp4"}));
    // Six failures and one success: the attempts fired too early reached the server in no case.
    EXPECT_EQ(server.requestCount(), 7);
}

// A server that trickles its answer holds the one request in flight, and with it the queue, only
// until the deadline: a minute plus the clip's size at 16 KiB/s. Then it is an ordinary transient
// failure, and the clip goes again after the back-off.
TEST_F(UploaderTest, ATricklingServerHoldsTheQueueOnlyUntilTheDeadline)
{
    const auto trickled = [](HttpReply reply, int from) {
        reply.trickleMs = 20;
        reply.trickleFrom = from;
        return reply;
    };
    const struct
    {
        const char *what;
        HttpReply reply;
        qsizetype clipBytes;
        qint64 deadlineMs;
    } cases[] = {
        {"the head trickles", trickled(HttpReply::json("{}", 201), 0), 5000, 60305},
        {"the body trickles", trickled(HttpReply::json(QByteArray(100000, ' ') + "{}", 201), 300),
         5000, 60305},
        {"a larger clip gets longer", trickled(HttpReply::json("{}", 201), 0), 163840, 70000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        probe->resetBackoff();
        addClip("clip_a", 10, QByteArray(c.clipBytes, 'v'));
        server.enqueue(c.reply);
        QSignalSpy failed(uploader.get(), &DatasetUploader::uploadFailed);
        const int requestsBefore = server.requestCount();
        probe->fire();
        ASSERT_TRUE(probe->sending());
        // The request must have reached the server before the clock jumps; otherwise the test
        // would time out an upload that was still being sent rather than a slow answer.
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1));

        // One millisecond short of the deadline the upload must survive; the next millisecond must
        // end it.
        now += c.deadlineMs - 1;
        probe->checkDeadline();
        EXPECT_TRUE(probe->sending());
        EXPECT_TRUE(failed.isEmpty());
        now += 1;
        probe->checkDeadline();
        EXPECT_FALSE(probe->sending());
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed.first().at(1).toString(), "upload deadline passed");
        EXPECT_EQ(probe->failures(), 1);
        EXPECT_EQ(probe->timerRemaining(), 10000);
        EXPECT_EQ(readyFiles(), QStringList({"clip_a.json", "clip_a.mp4"}));
        // Ends the trickling answer on the server's side, so it does not run on beside the retry.
        server.closeConnections();

        // Moves exactly to the end of the first back-off step, the earliest time at which the
        // retry may send.
        now += 10000;
        server.enqueue(HttpReply::json("{}", 201));
        ASSERT_TRUE(attempt()) << lastFailure.toStdString();
        EXPECT_TRUE(readyFiles().isEmpty());
    }
}

TEST_F(UploaderTest, PermanentRejectionDropsTheClipAndLogsIt)
{
    QTemporaryDir logDir;
    logging::LogConfig config;
    config.directory = logDir.path();
    config.echoToStderr = false;
    ASSERT_TRUE(PersistentLogger::install(config));

    addClip("clip_a", 20);
    addClip("clip_b", 10);
    // A transient failure comes first, so that the zero checked after the 413 shows the rejection
    // clearing the failure count, not a count that was never raised.
    server.enqueue(HttpReply::json("busy", 503));
    EXPECT_FALSE(attempt());
    now += 10000;
    server.enqueue(HttpReply::json("too big", 413));
    EXPECT_FALSE(attempt());
    EXPECT_EQ(lastFailure, "HTTP 413");
    // A rejected clip is dropped and says nothing about the next one, so clip_b follows after the
    // usual 400 ms instead of a back-off.
    EXPECT_EQ(probe->failures(), 0);
    EXPECT_EQ(probe->timerRemaining(), 400);
    EXPECT_EQ(readyFiles(), QStringList({"clip_b.json", "clip_b.mp4"}));
    // The logger is shut down before its files are read back.
    PersistentLogger::shutdown();

    QByteArray log;
    for (const QString &name : QDir(logDir.path()).entryList(QDir::Files)) {
        QFile file(logDir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        log += file.readAll();
    }
    EXPECT_FALSE(log.contains("tok-123")) << "the token is never logged";
    QList<QJsonObject> events;
    for (const QByteArray &line : log.split('\n')) {
        // A line that is not JSON gives an empty object, whose event is empty too, so it is passed
        // over.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("event").toString() == "telemetry_upload_failed")
            events << object;
    }
    ASSERT_EQ(events.size(), 2);
    // Accepts an event's values either nested under "fields" or at the top level of the line.
    const auto field = [](const QJsonObject &event, const char *key) {
        const QJsonObject fields = event.value("fields").toObject();
        return fields.isEmpty() ? event.value(QLatin1String(key))
                                : fields.value(QLatin1String(key));
    };
    EXPECT_FALSE(field(events[0], "permanent").toBool());
    EXPECT_EQ(field(events[0], "consecutiveFailures").toInt(), 1);
    EXPECT_EQ(field(events[1], "clipId").toString(), "clip_a");
    EXPECT_EQ(field(events[1], "httpStatus").toInt(), 413);
    EXPECT_TRUE(field(events[1], "permanent").toBool());
    EXPECT_EQ(field(events[1], "reason").toString(), "HTTP 413");
}

TEST_F(UploaderTest, UnauthorisedAsksForANewTokenAndRetriesWhenItComes)
{
    addClip("clip_a", 10);
    server.enqueue(HttpReply::json("no", 401));
    // The uploader's provider was built with tok-123. The file changes behind it, and the new
    // token is used after the 401 has made the provider read it again.
    writeToken("tok-456"); // the provider reads it when asked to refresh
    EXPECT_FALSE(attempt());
    EXPECT_EQ(lastFailure, "HTTP 401");
    EXPECT_EQ(readyFiles().size(), 2);
    QCoreApplication::processEvents(); // the provider announces the new token
    // The new token clears the failure and its back-off, so the retry is due in 500 ms rather than
    // 10000, and the attempt below sends without the clock moving.
    EXPECT_EQ(probe->failures(), 0);
    EXPECT_EQ(probe->timerRemaining(), 500);

    server.enqueue(HttpReply::json("{}", 201));
    ASSERT_TRUE(attempt());
    EXPECT_EQ(server.requests().last().header("Authorization"), "Bearer tok-456");
}

TEST_F(UploaderTest, RedirectIsATransientFailureAndNotFollowed)
{
    addClip("clip_a", 10);
    server.enqueue(HttpReply::redirect(302, "http://127.0.0.2:1/steal"));
    EXPECT_FALSE(attempt());
    // The status of the redirect itself is the outcome. Had the target been followed, the failure
    // would have been a network error or another server's status.
    EXPECT_EQ(lastFailure, "HTTP 302");
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(probe->timerRemaining(), 10000);
    EXPECT_EQ(readyFiles().size(), 2);
}

TEST_F(UploaderTest, DroppedConnectionReportsTheNetworkError)
{
    addClip("clip_a", 10);
    HttpReply drop;
    drop.dropConnection = true;
    server.setFallback(drop); // Qt sends a request again once after a dropped connection
    EXPECT_FALSE(attempt());
    EXPECT_FALSE(lastFailure.isEmpty());
    // Without an HTTP status the reason is the network layer's own text, which is not fixed here;
    // it just must not look like a status.
    EXPECT_FALSE(lastFailure.startsWith("HTTP")) << lastFailure.toStdString();
    EXPECT_EQ(probe->timerRemaining(), 10000);
    EXPECT_EQ(readyFiles().size(), 2);
}

// The reply is read into memory whole: one above the cap is cut off and is no success, so the clip
// stays for the next attempt instead of being deleted as uploaded.
TEST_F(UploaderTest, AReplyAboveTheCapIsCutOffAndKeepsTheClip)
{
    // 6 MiB lies above the cap and the 3 MiB of the last case below it. The exact limit is not
    // pinned down by this test.
    const QByteArray huge(6 * 1048576, ' ');
    const struct
    {
        const char *what;
        HttpReply reply;
        bool uploaded;
    } cases[] = {
        {"200 with a length", HttpReply::json("{}" + huge), false},
        {"201 chunked",
         [&] {
             HttpReply reply = HttpReply::json("{}" + huge, 201);
             reply.chunked = true;
             reply.chunkSize = 1048576;
             return reply;
         }(),
         false},
        {"200 below the cap", HttpReply::json("{}" + QByteArray(3 * 1048576, ' ')), true},
    };
    for (const auto &c : cases) {
        addClip("clip_a", 10);
        server.enqueue(c.reply);
        probe->resetBackoff();
        EXPECT_EQ(attempt(), c.uploaded) << c.what;
        if (c.uploaded) {
            EXPECT_TRUE(readyFiles().isEmpty()) << c.what;
        } else {
            EXPECT_EQ(lastFailure, "reply too large") << c.what;
            EXPECT_EQ(readyFiles().size(), 2) << c.what;
            EXPECT_EQ(probe->timerRemaining(), 10000) << c.what;
        }
        // The refused cases leave clip_a behind; removing the folder gives the next case a clean
        // start, and addClip() makes it again.
        QDir(ready()).removeRecursively();
    }
}

TEST_F(UploaderTest, ServerCanSwitchCaptureOff)
{
    addClip("clip_a", 20);
    addClip("clip_b", 10);
    server.enqueue(HttpReply::json(R"({"dataset_capture_enabled": "false"})", 200));
    ASSERT_TRUE(attempt());
    EXPECT_TRUE(settings->datasetCaptureEnabled()) << "a string is not a switch";
    server.enqueue(HttpReply::json(R"({"dataset_capture_enabled": true})", 200));
    ASSERT_TRUE(attempt());
    EXPECT_TRUE(settings->datasetCaptureEnabled());

    // The older clip_c is the one sent; clip_d is still waiting when the answer arrives and must
    // be cleared along with it.
    addClip("clip_c", 20);
    addClip("clip_d", 10);
    QSignalSpy changed(settings.get(), &ServerSettings::datasetCaptureEnabledChanged);
    server.enqueue(HttpReply::json(R"({"dataset_capture_enabled": false})", 200));
    EXPECT_FALSE(attempt()) << "no clipUploaded";
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(settings->datasetCaptureEnabled());
    // The clearing runs on a pool thread, so the files may still be there when attempt() returns.
    probe->settle();
    EXPECT_TRUE(readyFiles().isEmpty());
    EXPECT_FALSE(QSettings().value("dataset/captureEnabled").toBool());

    addClip("clip_e", 10);
    probe->fire(); // capture off: everything in "ready" goes, nothing is sent
    EXPECT_TRUE(readyFiles().isEmpty());
    // The three requests are those answered above; clip_e added none.
    EXPECT_EQ(server.requestCount(), 3);
}

// Whether or not anything can be sent: a video whose sidecar never came still goes.
TEST_F(UploaderTest, OrphanVideosGoAfterFiveSeconds)
{
    const struct
    {
        const char *what;
        QByteArray token;
        QString server;
    } cases[] = {
        {"a clip could be sent", "tok", server.url(QStringLiteral("/api/")).toString()},
        {"no token", "", server.url(QStringLiteral("/api/")).toString()},
        {"a server that is not https", "tok", QStringLiteral("http://example.com")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(tokenPath());
        if (!c.token.isEmpty())
            writeToken(c.token);
        // Each case builds its own provider, settings and uploader on the shared spool, so the
        // fixture's uploader takes no part.
        AccessTokenProvider token(tokenPath());
        ServerSettings where(c.server);
        DatasetUploader looking(&where, &token, spool());
        writeFile(ready("young.mp4"), "v");
        writeFile(ready("old.avi"), "v");
        // 3 and 6 seconds lie on either side of the limit. Writing both files anew in each case
        // also resets the young one left over from the case before.
        setAge(ready("young.mp4"), 3);
        setAge(ready("old.avi"), 6);
        DatasetUploaderTestProbe(looking).fire();
        EXPECT_EQ(readyFiles(), QStringList({"young.mp4"}));
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UploaderTest, SidecarCannotReachOutsideTheSpool)
{
    // Decoys at two levels: from "ready", "../../x.mp4" leads to the one in the temporary folder,
    // and one step up leads to the one in the spool.
    writeFile(dir.filePath("x.mp4"), "outside");
    writeFile(spool() + "/x.mp4", "outside");
    const QJsonObject sidecar{{"clip_id", "clip_a"}, {"video_filename", "../../x.mp4"}};
    writeFile(ready("clip_a.json"), QJsonDocument(sidecar).toJson());
    probe->fire();
    EXPECT_FALSE(probe->sending());
    EXPECT_TRUE(readyFiles().isEmpty()) << "no x.mp4 in ready: the sidecar is dropped";
    EXPECT_TRUE(QFile::exists(dir.filePath("x.mp4")));
    EXPECT_TRUE(QFile::exists(spool() + "/x.mp4"));

    writeFile(ready("clip_b.json"),
              QJsonDocument(QJsonObject{{"video_filename", "../../x.mp4"}}).toJson());
    // Now a file with the bare name exists in "ready". "../../x.mp4" is cut down to "x.mp4" and
    // finds that one, which the body "inside" proves.
    writeFile(ready("x.mp4"), "inside");
    server.enqueue(HttpReply::json("{}", 201));
    ASSERT_TRUE(attempt());
    EXPECT_EQ(server.requests().last().part("video")->body, "inside");
    EXPECT_TRUE(QFile::exists(dir.filePath("x.mp4")));
    EXPECT_TRUE(QFile::exists(spool() + "/x.mp4"));
}

// A folder of the spool that is a link to somewhere else: nothing in it is sent or deleted,
// whether capture is on or off.
TEST_F(UploaderTest, LinkedSpoolFoldersAreNeitherSentNorEmptied)
{
    const struct
    {
        const char *what;
        QString linked;
        QString readyBehind; // "ready" inside the folder the link points to
    } cases[] = {
        {"ready", ready(), QString()},
        {"the spool root", spool(), QStringLiteral("/ready")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere_") + c.what);
        // The case before ended with capture off, so it is switched on again for the half of the
        // test that needs it.
        settings->setDatasetCaptureEnabled(true);
        addClip("clip_a", 10);
        // The real folder moves away and a link takes its place, so the old path still leads to a
        // complete clip that could be sent.
        ASSERT_TRUE(QDir().rename(c.linked, elsewhere));
        ASSERT_TRUE(QFile::link(elsewhere, c.linked));
        const QString behind = elsewhere + c.readyBehind;
        const QStringList before = QDir(behind).entryList(QDir::Files, QDir::Name);
        // Makes sure the comparison at the end is between two real files and not between two empty
        // lists.
        ASSERT_EQ(before.size(), 2);
        server.setFallback(HttpReply::json("{}", 201));

        probe->fire(); // capture on
        EXPECT_FALSE(probe->sending());
        settings->setDatasetCaptureEnabled(false);
        probe->fire(); // capture off

        EXPECT_EQ(server.requestCount(), 0);
        EXPECT_EQ(QDir(behind).entryList(QDir::Files, QDir::Name), before);
        // Removes the link alone. The next addClip() then creates a real folder at that path.
        ASSERT_TRUE(QFile::remove(c.linked));
    }
}

TEST_F(UploaderTest, LinkedVideoIsNotSentAndItsTargetStays)
{
    const QString outside = dir.filePath("private.mp4");
    writeFile(outside, "private bytes");
    addClip("clip_a", 10);
    ASSERT_TRUE(QFile::remove(ready("clip_a.mp4")));
    ASSERT_TRUE(QFile::link(outside, ready("clip_a.mp4")));
    server.setFallback(HttpReply::json("{}", 201));
    probe->fire();
    EXPECT_FALSE(probe->sending());
    EXPECT_EQ(server.requestCount(), 0);
    // The listing would include a link to an existing file, so an empty list shows that the link
    // is gone too.
    EXPECT_TRUE(readyFiles().isEmpty()) << "the link and its sidecar are dropped";
    QFile kept(outside);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "private bytes");
}

TEST_F(UploaderTest, EachAttemptListsReadyOnceAmongManyForeignFiles)
{
    for (int i = 0; i < 2000; ++i)
        writeFile(ready(QStringLiteral("foreign_%1.dat").arg(i)), "x");
    addClip("clip_a", 20);
    addClip("clip_b", 10);
    server.setFallback(HttpReply::json("{}", 201));
    ASSERT_TRUE(attempt());
    // The 2000 other files cost no further listing: one pass both picks clip_a and learns that
    // clip_b is waiting.
    EXPECT_EQ(probe->readyListings(), 1);
    EXPECT_EQ(probe->timerRemaining(), 400) << "clip_b is known to wait without a second look";
    ASSERT_TRUE(attempt());
    EXPECT_EQ(probe->readyListings(), 2);
    EXPECT_FALSE(probe->timerActive());
}

// Thousands of broken sidecars in "ready" (only this user can put them there) are looked at and
// cleared away from the window's thread, all in one attempt, and the valid clip behind them goes
// out in that same attempt; switching capture off clears them the same way.
TEST_F(UploaderTest, ThousandsOfJunkSidecarsAreClearedInOneAttemptOffTheWindowThread)
{
    const qvtest::Watchdog watchdog(std::chrono::seconds(120), "junk sidecars");
    constexpr int junk = 20000;
    const struct
    {
        const char *name;
        QByteArray content;
    } kinds[] = {{"not JSON", "not json"},
                 {"no video", R"({"clip_id": "gone", "video_filename": "gone.mp4"})"},
                 {"an array", "[1, 2]"}};
    for (int i = 0; i < junk; ++i)
        writeFile(ready(QStringLiteral("junk_%1.json").arg(i)), kinds[i % 3].content);
    // Ages 21 files spread over the range. 997 leaves a remainder of 1 when divided by 3, so the
    // aged files go through all three kinds.
    for (int i = 0; i < junk; i += 997)
        setAge(ready(QStringLiteral("junk_%1.json").arg(i)), 60);
    addClip("clip_valid", -60); // the newest of all
    server.setFallback(HttpReply::json("{}", 201));

    {
        const PoolTaken taken;
        // With the pool blocked, a deletion seen now could only have been made on this thread. All
        // 20000 junk files and the two of the valid clip must still be there.
        probe->startAttempt();
        EXPECT_EQ(readyFiles().size(), junk + 2) << "the attempt only handed the look on";
    }
    // Leaving the block released the pool. The look's result still has to be delivered on this
    // thread before the upload can begin.
    probe->settle();
    EXPECT_TRUE(probe->sending()) << "the valid clip goes in the same attempt";
    EXPECT_EQ(probe->readyListings(), 1);
    EXPECT_EQ(readyFiles(), QStringList({"clip_valid.json", "clip_valid.mp4"}));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(probe->failures(), 0);

    for (int i = 0; i < junk; ++i)
        writeFile(ready(QStringLiteral("junk_%1.json").arg(i)), "not json");
    {
        const PoolTaken taken;
        const qsizetype before = readyFiles().size(); // the clip may have gone out meanwhile
        // No attempt is fired here: the switch itself starts the clearing, and it too must leave
        // the work to the pool.
        settings->setDatasetCaptureEnabled(false);
        EXPECT_EQ(readyFiles().size(), before);
    }
    probe->settle();
    EXPECT_TRUE(readyFiles().isEmpty());
}

TEST_F(UploaderTest, SidecarWithoutNamesFindsTheAviNextToIt)
{
    writeFile(ready("clip_z.json"), R"({"outcome": "undecoded"})");
    writeFile(ready("clip_z.avi"), "avi-bytes");
    server.enqueue(HttpReply::json("{}", 201));
    QSignalSpy uploaded(uploader.get(), &DatasetUploader::clipUploaded);
    ASSERT_TRUE(attempt());
    // With no clip_id in the sidecar, the id comes from the sidecar's file name, and the video is
    // found under the same base name.
    EXPECT_EQ(uploaded.first().at(0).toString(), "clip_z");
    const qvtest::MultipartPart *video = server.requests().last().part("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->fileName, "clip.avi");
    EXPECT_EQ(video->contentType, "video/x-msvideo");
}

TEST_F(UploaderTest, BrokenClipsAreDroppedWithoutBackOff)
{
    writeFile(ready("bad.json"), "not json");
    setAge(ready("bad.json"), 30);
    const QJsonObject lonely{{"clip_id", "lonely"}};
    writeFile(ready("lonely.json"), QJsonDocument(lonely).toJson());
    setAge(ready("lonely.json"), 20);

    probe->fire(); // both go in one attempt
    // Unreadable JSON and a missing video are faults of the clip, not of the server, so they are
    // cleared without counting as failures.
    EXPECT_TRUE(readyFiles().isEmpty());
    EXPECT_EQ(probe->failures(), 0);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UploaderTest, NothingIsSentWithoutTokenOrWithAnInsecureServer)
{
    addClip("clip_a", 10);
    QFile::remove(tokenPath());
    // Builds a provider that finds no token file. The uploader and the probe have to be replaced
    // after it, since each refers to the object before it.
    tokens = std::make_unique<AccessTokenProvider>(tokenPath());
    uploader = std::make_unique<DatasetUploader>(settings.get(), tokens.get(), spool());
    probe = std::make_unique<DatasetUploaderTestProbe>(*uploader);
    probe->fire();
    EXPECT_FALSE(probe->sending());

    writeToken("tok");
    ServerSettings insecure(QStringLiteral("http://example.com"));
    DatasetUploader plain(&insecure, tokens.get(), spool());
    DatasetUploaderTestProbe(plain).fire();
    EXPECT_FALSE(DatasetUploaderTestProbe(plain).sending());
    EXPECT_EQ(server.requestCount(), 0);
    // The clip itself is valid, so it waits in "ready" until it can be sent.
    EXPECT_EQ(readyFiles().size(), 2);
}

TEST_F(UploaderTest, DestructionAbortsTheRequestAndKeepsTheClip)
{
    addClip("clip_a", 10);
    HttpReply slow = HttpReply::json("{}", 201);
    // Holds the answer back for a minute, so the request is certain to be open when the uploader
    // is destroyed.
    slow.delayMs = 60000;
    server.enqueue(slow);
    probe->fire();
    ASSERT_TRUE(probe->sending());
    ASSERT_TRUE(server.waitForRequests(1));
    probe.reset();
    uploader.reset();
    // Lets events left over from the aborted request run with the uploader already gone; the clip
    // must survive them, because no success was reported.
    QCoreApplication::processEvents();
    EXPECT_EQ(readyFiles().size(), 2);
}
