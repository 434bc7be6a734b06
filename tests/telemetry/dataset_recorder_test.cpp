/*
 * Exercises DatasetRecorder through its public calls. These queue work for a worker, and frames
 * that follow too closely on the last accepted one are dropped; a fake clock, moved on by hand,
 * sets that spacing without any waiting. flush() lets the queued work complete before a test reads
 * the files in ready, while the signal for a finished clip arrives only once the event loop runs.
 */
#include "RecorderTestSupport.h"

#include "telemetry/DatasetRecorder.h"
#include "telemetry/RecorderClock.h"

#include <QCoreApplication>
#include <QSignalSpy>

using namespace recordertest;
using telemetry::DatasetRecorder;
using telemetry::DecodeEvent;

namespace {

// Atomic, so that the clock can be read on another thread while the test moves it on.
std::atomic<qint64> fakeNow{0};
qint64 fakeClock()
{
    return fakeNow.load();
}

// Kind 0 is an outline that is accepted and opens a clip; kind 2 is rejected before it is queued.
DetectionGeometryHint hint(int kind)
{
    DetectionGeometryHint h;
    h.corners = quad();
    h.kind = kind;
    return h;
}

class RecorderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakeNow = 1000000;
        telemetry::setRecorderClockForTests(&fakeClock);
    }
    // Recorders are local to the tests, so they are destroyed before the fake clock is taken away.
    void TearDown() override { telemetry::setRecorderClockForTests(nullptr); }

    QString spool() const { return dir.filePath(QStringLiteral("spool")); }
    QStringList ready() const
    {
        return QDir(spool() + QStringLiteral("/ready")).entryList(QDir::Files, QDir::Name);
    }
    // Empty unless there is exactly one sidecar, so a test that reads through it also checks that
    // no second clip was written.
    QString readySidecar() const
    {
        const QStringList json = ready().filter(QStringLiteral(".json"));
        return json.size() == 1 ? spool() + QStringLiteral("/ready/") + json.first() : QString();
    }
    // One frame now, then the clock moves on by `stepMs`.
    void frameAndAdvance(DatasetRecorder &recorder, qint64 stepMs, const QImage &image = frame())
    {
        recorder.addFrame(image, std::nullopt);
        fakeNow += stepMs;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(RecorderTest, SessionEndsInReadyWithSignalAndThrottledFrames)
{
    DatasetRecorder recorder(spool());
    EXPECT_EQ(recorder.spoolDir(), spool());
    QSignalSpy finalized(&recorder, &DatasetRecorder::clipFinalized);

    recorder.startSession(QStringLiteral("s-1"));
    recorder.noteGeometry(hint(2)); // rejected outlines are never queued
    recorder.noteGeometry(hint(0));
    for (int i = 0; i < 10; ++i) {
        // Frames come at 0, 100, 140, 240, 280 and so on. The gap is measured from the last
        // accepted frame, so those 140 ms apart pass and ten of the twenty remain.
        frameAndAdvance(recorder, 100); // accepted
        frameAndAdvance(recorder, 40);  // 100 ms after the last one: dropped
    }
    recorder.stopSession(QString());
    recorder.flush();

    ASSERT_EQ(ready().size(), 2);
    const QJsonObject json = readJson(readySidecar());
    EXPECT_EQ(json.value("frames_recorded").toInt(), 10);
    EXPECT_EQ(json.value("outcome").toString(), "operator_stop");
    EXPECT_EQ(json.value("scan_session_id").toString(), "s-1");

    EXPECT_EQ(finalized.count(), 0) << "delivered through the event loop";
    QCoreApplication::processEvents();
    ASSERT_EQ(finalized.count(), 1);
    EXPECT_EQ(finalized.at(0).at(1).toString(), readySidecar());
    EXPECT_TRUE(QFile::exists(finalized.at(0).at(0).toString()));
}

TEST_F(RecorderTest, TheRegionIsAskedForOnlyWhenTheFrameIsTaken)
{
    DatasetRecorder recorder(spool());
    recorder.startSession(QStringLiteral("s"));
    int asked = 0;
    const auto region = [&asked] {
        ++asked;
        return std::optional<QRect>(QRect(10, 10, 64, 64));
    };
    for (int i = 0; i < 5; ++i) {
        recorder.addFrame(frame(), region); // taken
        fakeNow += 100;
        recorder.addFrame(frame(), region); // inside the throttle
        fakeNow += 40;
    }
    // 140 ms have passed since the last frame taken, so the throttle would let this one in; it is
    // the null image that is refused.
    recorder.addFrame(QImage(), region);
    recorder.setCaptureEnabled(false);
    // Long past the throttle, so only the switch can refuse the frame.
    fakeNow += 1000;
    recorder.addFrame(frame(), region);
    recorder.flush();
    EXPECT_EQ(asked, 5);
}

TEST_F(RecorderTest, StartSessionLetsTheNextFrameThrough)
{
    DatasetRecorder recorder(spool());
    recorder.startSession(QStringLiteral("a"));
    recorder.noteGeometry(hint(0));
    frameAndAdvance(recorder, 50);
    recorder.startSession(QStringLiteral("b")); // ends the first clip (one frame: discarded)
    recorder.noteGeometry(hint(0));
    // The first of these comes only 50 ms after the last frame. Without the reset at the session
    // start it would be dropped and 7 recorded.
    for (int i = 0; i < 8; ++i)
        frameAndAdvance(recorder, 140);
    // The event has no picture, so it adds no frame to the eight.
    recorder.noteDecoded(DecodeEvent{});
    recorder.flush();
    const QJsonObject json = readJson(readySidecar());
    EXPECT_EQ(json.value("scan_session_id").toString(), "b");
    EXPECT_EQ(json.value("frames_recorded").toInt(), 8) << "the first frame after the start passed";
}

TEST_F(RecorderTest, CaptureSwitchGatesTheCallerButNotContextOrStop)
{
    DatasetRecorder recorder(spool());
    recorder.startSession(QStringLiteral("s"));
    recorder.noteGeometry(hint(0));
    for (int i = 0; i < 8; ++i)
        frameAndAdvance(recorder, 140);
    recorder.flush(); // the worker drops queued frames once capture is off
    recorder.setCaptureEnabled(false);
    // Switching off twice must not finish or write anything a second time.
    recorder.setCaptureEnabled(false);
    EXPECT_FALSE(recorder.isCaptureEnabled());
    recorder.flush();
    EXPECT_EQ(readJson(readySidecar()).value("outcome").toString(), "disabled_remotely");

    telemetry::ClipContext context;
    context.appVersion = QStringLiteral("9.9");
    recorder.setClipContext(context); // queued while off
    recorder.startSession(QStringLiteral("ignored"));
    recorder.noteGeometry(hint(0));
    frameAndAdvance(recorder, 140);
    recorder.flush();
    EXPECT_EQ(ready().size(), 2);

    recorder.setCaptureEnabled(true);
    recorder.startSession(QStringLiteral("t"));
    recorder.noteDecoded(
        DecodeEvent{QStringLiteral("1234567890123456"), frame(), {}, {}, 0, {}, {}});
    recorder.flush();
    EXPECT_EQ(ready().size(), 4);
    bool sawContext = false;
    // readySidecar() returns nothing now that there are two sidecars, so both are searched; the
    // earlier clip was written before the context was set.
    for (const QString &name : ready().filter(QStringLiteral(".json")))
        sawContext |= readJson(spool() + "/ready/" + name).value("app_version").toString() == "9.9";
    EXPECT_TRUE(sawContext);
}

TEST_F(RecorderTest, DestructionFinishesTheOpenClipAsAppShutdown)
{
    {
        DatasetRecorder recorder(spool());
        recorder.startSession(QStringLiteral("s"));
        recorder.noteGeometry(hint(0));
        for (int i = 0; i < 9; ++i)
            frameAndAdvance(recorder, 140);
    }
    // The destructor has to finish the clip and move its files before it returns, as nothing here
    // waits for the worker.
    EXPECT_EQ(readJson(readySidecar()).value("outcome").toString(), "app_shutdown");
    EXPECT_TRUE(QDir(spool() + QStringLiteral("/_tmp")).entryList(QDir::Files).isEmpty());
}

TEST_F(RecorderTest, LeftoversInTmpAreDeletedAtStart)
{
    const QString tmp = spool() + QStringLiteral("/_tmp");
    // Only files are removed, hidden ones too; a folder in _tmp stays.
    ASSERT_TRUE(QDir().mkpath(tmp + QStringLiteral("/keep_dir")));
    for (const char *name : {"/clip_old.mp4", "/clip_old.json.part", "/.hidden"}) {
        QFile file(tmp + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    DatasetRecorder recorder(spool());
    recorder.flush();
    EXPECT_TRUE(QDir(tmp).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(QDir(tmp + QStringLiteral("/keep_dir")).exists());
    EXPECT_TRUE(ready().isEmpty());
}

TEST_F(RecorderTest, LinkedTmpKeepsTheFilesItPointsTo)
{
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    {
        // Lies directly in the link's target, where a clean-up that followed the link would delete
        // it.
        QFile file(elsewhere + QStringLiteral("/precious.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(spool()));
    ASSERT_TRUE(QFile::link(elsewhere, spool() + QStringLiteral("/_tmp")));
    DatasetRecorder recorder(spool());
    recorder.flush();
    EXPECT_TRUE(QFile::exists(elsewhere + QStringLiteral("/precious.txt")));
}

TEST_F(RecorderTest, DefaultSpoolIsInTheApplicationData)
{
    EXPECT_TRUE(DatasetRecorder::defaultSpoolDir().endsWith(QStringLiteral("/telemetry_spool")));
    // Uses the default folder instead of the temporary one; no session is started, so no clip is
    // recorded there.
    DatasetRecorder recorder;
    EXPECT_EQ(recorder.spoolDir(), DatasetRecorder::defaultSpoolDir());
    recorder.flush();
}
