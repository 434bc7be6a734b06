/*
 * Hands the recorder's worker one task after another, each with its own millisecond time, and
 * checks the clips that come out. A session start is followed by frames and geometry, then by a
 * decode, a stop or a timeout, after which the video and its JSON sidecar move from the spool's
 * _tmp folder to ready. The tests read the outcome from the fixture's list of finished clips and
 * from the files themselves. Others cover clips that must be discarded, failing file operations,
 * linked folders and pruning; the crop and pruning functions are also called directly.
 */
#include "RecorderTestSupport.h"

#include "telemetry/ClipFiles.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>

#include <opencv2/videoio.hpp>

using namespace recordertest;
using telemetry::RecorderTask;

namespace {

// Counts by decoding the whole video, so the result does not rest on a frame count stored in the
// container. A file that cannot be opened gives 0, because read() then fails at once.
int videoFrames(const QString &path)
{
    cv::VideoCapture capture(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG);
    int frames = 0;
    cv::Mat image;
    while (capture.read(image))
        ++frames;
    return frames;
}

// Expected quad as the sidecar holds it. A zero origin gives source-frame coordinates; the corner
// of the video crop, such as (158, 86), gives coordinates inside the recorded picture.
QJsonArray pointsJson(const QList<QPointF> &points, QPoint origin)
{
    return telemetry::quadToJson(points, origin);
}

} // namespace

// Real crops have even origins and sides that are multiples of 16: a 200x200 region in 640x480
// becomes 320x304 at (158, 86). A region only 127 wide, a missing one and an empty one give the
// whole frame, and so does one of 560x420, which nearly fills it. In the 1921x1081 row the crop
// ends at 1568 + 352 = 1920 and 808 + 272 = 1080, one pixel short of the odd sides.
TEST(VideoCrop, RectTable)
{
    const struct
    {
        QSize source;
        std::optional<QRect> region;
        QRect expected;
    } cases[] = {
        {{640, 480}, QRect(220, 140, 200, 200), QRect(158, 86, 320, 304)},
        {{640, 480}, QRect(220, 140, 127, 300), QRect(0, 0, 640, 480)},
        {{640, 480}, QRect(40, 30, 560, 420), QRect(0, 0, 640, 480)},
        {{640, 480}, std::nullopt, QRect(0, 0, 640, 480)},
        {{640, 480}, QRect(), QRect(0, 0, 640, 480)},
        {{1920, 1080}, QRect(0, 0, 200, 200), QRect(0, 0, 320, 304)}, // clamped at the corner
        {{1920, 1080}, QRect(1800, 960, 300, 300), QRect(0, 0, 1920, 1080)}, // 120x120 inside
        {{1921, 1081}, QRect(1700, 900, 221, 181), QRect(1568, 808, 352, 272)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(telemetry::videoCropRect(c.source, c.region), c.expected)
            << (c.region ? c.region->x() : -1) << "," << (c.region ? c.region->width() : -1);
}

// An equal cacheKey means the returned image still shares the pixel data of the input, so nothing
// was cut or copied. This is expected for the full rectangle, for an empty one, and for one that
// leaves the 640-pixel-wide frame (600 + 100 = 700).
TEST(VideoCrop, CropImageOnlyCutsProperParts)
{
    const QImage image = frame();
    EXPECT_EQ(telemetry::cropImage(image, QRect(10, 10, 32, 16)).size(), QSize(32, 16));
    EXPECT_EQ(telemetry::cropImage(image, image.rect()).cacheKey(), image.cacheKey());
    EXPECT_EQ(telemetry::cropImage(image, QRect(600, 0, 100, 10)).cacheKey(), image.cacheKey());
    EXPECT_EQ(telemetry::cropImage(image, QRect()).cacheKey(), image.cacheKey());
}

// No frame was handed in before the decode, so the four frames in the video come from the decode
// task alone. A decoded clip needs none of the activity or length that undecoded clips must show.
TEST_F(WorkerFixture, DecodeAloneGivesFourFramesAndAFingerprintOnly)
{
    startSession(1000);
    handle(decodedTask(1500));
    ASSERT_EQ(finished.size(), 1);
    const QJsonObject json = lastSidecar();
    EXPECT_EQ(json.value("outcome").toString(), "decoded");
    EXPECT_EQ(json.value("frames_recorded").toInt(), 4);
    EXPECT_EQ(videoFrames(finished.last().video), 4);
    EXPECT_EQ(
        json.value("uin_sha256_12").toString(),
        QString::fromLatin1(QCryptographicHash::hash(testUin().toUtf8(), QCryptographicHash::Sha256)
                                .toHex()
                                .left(12)));
    EXPECT_EQ(json.value("detected_quad"), json.value("winning_quad"));
    EXPECT_FALSE(json.contains("detected_quad_source_frame"));
    EXPECT_EQ(json.value("winning_quad_source_frame").toArray(), pointsJson(quad(), {}));
    EXPECT_EQ(json.value("time_to_decode_ms").toInteger(), 850);
    EXPECT_EQ(json.value("scan_session_id").toString(), "session-1");

    // The session's recording ended with the decode.
    handle(geometryTask(1600));
    EXPECT_FALSE(worker->clipOpen());
}

TEST_F(WorkerFixture, FinishedClipIsWellFormedAndHoldsNoUin)
{
    telemetry::ClipContext context;
    context.appVersion = QStringLiteral("1.2.3");
    context.cameraName = QStringLiteral("USB Microscope");
    context.cameraVid = QStringLiteral("0x1234");
    context.neuralDetectorReady = true;
    RecorderTask contextTask = make(RecorderTask::Context, 0);
    contextTask.context = context;
    handle(contextTask);

    startSession(1000);
    // This frame arrives before any clip is open and is kept as pre-roll. It becomes the clip's
    // first frame, so its region fixes the crop and its time, 1100, starts the duration.
    handle(frameTask(1100, frame(), QRect(220, 140, 200, 200)));
    handle(geometryTask(1150));
    handle(frameTask(1240, frame(300), QRect(220, 140, 200, 200)));
    // The region moves while the clip is open. The crop stays as it was, and the sidecar reports
    // this later region.
    handle(frameTask(1380, frame(310), QRect(200, 120, 100, 100)));
    handle(decodedTask(1500, frame(320)));
    ASSERT_EQ(finished.size(), 1);

    const QRegularExpression name(QStringLiteral("^clip_\\d{8}_\\d{6}_[0-9a-f]{8}$"));
    const QFileInfo video(finished.last().video);
    EXPECT_TRUE(name.match(video.completeBaseName()).hasMatch()) << video.fileName();
    EXPECT_EQ(video.absolutePath(), QFileInfo(readyDir()).absoluteFilePath());
    EXPECT_EQ(readyFiles(), QStringList({video.completeBaseName() + ".json", video.fileName()}));
    EXPECT_TRUE(tmpFiles().isEmpty());

    QFile sidecarFile(finished.last().sidecar);
    ASSERT_TRUE(sidecarFile.open(QIODevice::ReadOnly));
    const QByteArray text = sidecarFile.readAll();
    const QJsonObject json = QJsonDocument::fromJson(text).object();
    EXPECT_TRUE(text.contains("\n    \"app_version\": \"1.2.3\",\n")) << "four-space indentation";
    EXPECT_FALSE(text.contains(testUin().toUtf8()));
    QFile videoFile(video.filePath());
    ASSERT_TRUE(videoFile.open(QIODevice::ReadOnly));
    const QByteArray videoBytes = videoFile.readAll();
    EXPECT_FALSE(videoBytes.contains(testUin().toUtf8()));
    EXPECT_EQ(json.value("video_sha256").toString(),
              QString::fromLatin1(
                  QCryptographicHash::hash(videoBytes, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(json.value("runtime").toObject().value("video_size_bytes").toInteger(),
              videoBytes.size());
    EXPECT_EQ(json.value("video_filename").toString(), video.fileName());

    // Top-level keys: exactly these (sorted in the file), with the conditional ones present here.
    QStringList keys = json.keys();
    const QStringList expected = {"app_version",
                                  "burst_used",
                                  "camera_name",
                                  "clip_id",
                                  "detected_quad",
                                  "decode_path",
                                  "duration_ms",
                                  "ended_at_utc",
                                  "exposure_preset",
                                  "eyepiece_roi",
                                  "eyepiece_roi_source_frame",
                                  "fps",
                                  "frames_recorded",
                                  "height",
                                  "machine",
                                  "machine_fp_short",
                                  "outcome",
                                  "recent_logs",
                                  "runtime",
                                  "scan_session_id",
                                  "source_height",
                                  "source_width",
                                  "started_at_utc",
                                  "time_to_decode_ms",
                                  "uin_sha256_12",
                                  "video_crop_rect",
                                  "video_filename",
                                  "video_sha256",
                                  "width",
                                  "winning_quad",
                                  "winning_quad_source_frame",
                                  "winning_strategy"};
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    EXPECT_EQ(keys, sortedExpected);
    qsizetype previous = -1;
    // Key order is visible only in the raw text, since a parsed object sorts its keys. The search
    // string starts with a line break and exactly four spaces, so a nested key, indented deeper,
    // cannot match. A missing key gives -1, which is never greater than the previous position.
    for (const QString &key : sortedExpected) {
        const qsizetype at = text.indexOf("\n    \"" + key.toUtf8() + "\": ");
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
    // Nothing that could be a UIN: no run of 16 digits outside the video's hash.
    QByteArray withoutHash = text;
    // A hex digest can by chance hold 16 decimal digits in a row, which would fail the check for
    // no reason.
    withoutHash.replace(json.value("video_sha256").toString().toLatin1(), "");
    EXPECT_FALSE(QRegularExpression(QStringLiteral("\\d{16}"))
                     .match(QString::fromUtf8(withoutHash))
                     .hasMatch());

    // Crop from the first frame's region, region and quads relative to it.
    EXPECT_EQ(json.value("video_crop_rect").toObject(),
              QJsonObject({{"x", 158}, {"y", 86}, {"w", 320}, {"h", 304}}));
    // Taken from the frame at 1380: 200 - 158 = 42 and 120 - 86 = 34. The size is unchanged, as
    // cropping only shifts the origin.
    EXPECT_EQ(json.value("eyepiece_roi").toObject(),
              QJsonObject({{"x", 42}, {"y", 34}, {"w", 100}, {"h", 100}}));
    EXPECT_EQ(json.value("eyepiece_roi_source_frame").toObject(),
              QJsonObject({{"x", 200}, {"y", 120}, {"w", 100}, {"h", 100}}));
    EXPECT_EQ(json.value("winning_quad").toArray(), pointsJson(quad(), QPoint(158, 86)));
    EXPECT_EQ(json.value("width").toInt(), 320);
    EXPECT_EQ(json.value("source_width").toInt(), 640);
    EXPECT_EQ(json.value("frames_recorded").toInt(), 4);
    // 1500 - 1100: from the pre-roll frame to the decode, not from the geometry at 1150 that
    // opened the clip.
    EXPECT_EQ(json.value("duration_ms").toInteger(), 400);
    EXPECT_TRUE(text.contains("\"fps\": 16,"));
    EXPECT_TRUE(json.value("ended_at_utc").toString().endsWith('Z'));

    const QJsonObject runtime = json.value("runtime").toObject();
    EXPECT_FALSE(runtime.contains("decoder_stats")) << "no metrics provider";
    EXPECT_FALSE(runtime.contains("camera_live_fps"));
    EXPECT_TRUE(runtime.value("neural_detector_ready").toBool()) << "from the context";
    EXPECT_EQ(runtime.value("camera_vid").toString(), "0x1234");
    EXPECT_FALSE(runtime.contains("camera_pid"));
    EXPECT_FALSE(runtime.contains("camera_pixel_format"));
    EXPECT_EQ(runtime.value("video_encoder").toString(), "opencv_mp4v");
    EXPECT_TRUE(json.value("machine").toObject().contains("cpu_arch"));
}

TEST_F(WorkerFixture, MetricsProviderFillsTheDecoderStatistics)
{
    // The ratio is dropped / (processed + dropped): 10 / 40 = 0.25. With no frames at all it must
    // be 0.0 and not the result of 0 / 0.
    const struct
    {
        quint64 processed;
        quint64 dropped;
        double ratio;
    } cases[] = {{0, 0, 0.0}, {30, 10, 0.25}};
    for (const auto &c : cases) {
        // Captures the case by value, so the provider stays valid beyond this pass of the loop.
        provider = [c] {
            telemetry::RuntimeMetricsSnapshot m;
            m.cameraLiveFps = 29.5;
            m.framesProcessed = c.processed;
            m.framesDropped = c.dropped;
            // Six different numbers, so that a swapped position shows: bright_roi must read the
            // third and dot_peen the sixth.
            m.strategyDispatches = {1, 2, 3, 4, 5, 6};
            m.neuralDetectorReady = false;
            return m;
        };
        startSession(1000);
        handle(decodedTask(1500));
        const QJsonObject runtime = lastSidecar().value("runtime").toObject();
        EXPECT_EQ(runtime.value("camera_live_fps").toDouble(), 29.5);
        EXPECT_FALSE(runtime.value("neural_detector_ready").toBool());
        const QJsonObject stats = runtime.value("decoder_stats").toObject();
        EXPECT_EQ(stats.value("dropped_ratio").toDouble(), c.ratio);
        EXPECT_EQ(stats.value("strategy_dispatches").toObject().value("dot_peen").toInteger(), 6);
        EXPECT_EQ(stats.value("strategy_dispatches").toObject().value("bright_roi").toInteger(), 3);
    }
}

// The geometry at 10 counts as recent up to 2510, so the first frame without presence is the one
// at 2520. 2520 + 2400 = 4920, and the next frame on the 140 ms grid is 5040, which ends the clip.
// The limit of 10000 in the loop only keeps a clip that does not end from hanging the test.
TEST_F(WorkerFixture, CleanGeometryOpensAClipAtOnceAndPresenceRunsOut)
{
    startSession(0);
    handle(geometryTask(10));
    ASSERT_TRUE(worker->clipOpen());
    // Still frames: presence lasts while the geometry is recent (2500 ms), then 2400 ms more.
    qint64 t = 140;
    for (; worker->clipOpen() && t < 10000; t += 140)
        handle(frameTask(t));
    const qint64 last = t - 140;
    EXPECT_EQ(last, 5040) << "presence lost at 2520, ended at the first frame 2400 ms later";
    ASSERT_EQ(finished.size(), 1);
    const QJsonObject json = lastSidecar();
    EXPECT_EQ(json.value("outcome").toString(), "undecoded");
    // 5040 / 140 = 36: the frame that ends the clip is recorded too.
    EXPECT_EQ(json.value("frames_recorded").toInt(), 36);
    EXPECT_EQ(json.value("duration_ms").toInteger(), 5040 - 10) << "from the geometry's time";
    EXPECT_EQ(json.value("detected_quad_source_frame").toArray(), pointsJson(quad(), {}));
    EXPECT_FALSE(json.contains("winning_quad"));
    EXPECT_FALSE(json.contains("uin_sha256_12"));
}

TEST_F(WorkerFixture, PresenceRegainedStartsTheLostClockAnew)
{
    startSession(0);
    handle(geometryTask(10));
    ASSERT_TRUE(worker->clipOpen());
    // frames() stops before its end time and returns the time of its last frame, here 3920.
    qint64 t = frames(140, 4060); // presence lost at 2520, 1400 ms ago
    ASSERT_TRUE(worker->clipOpen());
    // Frames at 4060, 4200 and 4340. The 12-pixel moves bring presence back without any new
    // geometry.
    for (const int itemX : {250, 262, 250}) // an item moves under the lens again
        handle(frameTask(t += 140, frame(itemX)));
    const qint64 regained = t;
    while (worker->clipOpen() && t < 20000)
        handle(frameTask(t += 140));
    // At least 4340 + 2400 = 6740. Had the first loss kept counting, the clip would have closed at
    // 5040.
    EXPECT_GE(t, regained + 2400) << "the second loss runs its own 2400 ms";
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(lastSidecar().value("outcome").toString(), "undecoded");
}

TEST_F(WorkerFixture, ClipEndsAfterItsLongestDuration)
{
    startSession(1000);
    handle(frameTask(1000));
    handle(geometryTask(1000));
    ASSERT_TRUE(worker->clipOpen());
    qint64 t = 1140;
    for (; worker->clipOpen() && t < 40000; t += 140) {
        // New geometry every 1400 ms, well within the 2500 ms it counts as recent, keeps presence
        // alive, so only the length limit can close the clip.
        if ((t - 1000) % 1400 == 0)
            handle(geometryTask(t));
        handle(frameTask(t));
    }
    // 250 steps of 140 ms are exactly 35000 ms, so the frame that reaches the limit already closes
    // the clip: 1000 + 35000 = 36000.
    EXPECT_EQ(t - 140, 36000) << "35000 ms after the oldest (pre-roll) frame";
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(lastSidecar().value("outcome").toString(), "undecoded");
    handle(geometryTask(t));
    EXPECT_TRUE(worker->clipOpen()) << "the session goes on with a new clip";
}

TEST_F(WorkerFixture, SessionEndsFinishTheClipWithTheirReason)
{
    // An empty stop reason becomes operator_stop, while the other two texts are passed through as
    // the outcome. A session start while a clip is open closes that clip as session_restart.
    const struct
    {
        RecorderTask::Kind kind;
        const char *text;
        const char *outcome;
    } cases[] = {
        {RecorderTask::SessionStop, "", "operator_stop"},
        {RecorderTask::SessionStop, "window_closed", "window_closed"},
        {RecorderTask::SessionStop, "disabled_remotely", "disabled_remotely"},
        {RecorderTask::SessionStart, "session-2", "session_restart"},
    };
    qint64 t = 0;
    for (const auto &c : cases) {
        startSession(t);
        handle(geometryTask(t + 10));
        // Eight frames, the fewest that an undecoded clip opened by geometry needs to be kept.
        t = frames(t + 140, t + 140 * 9);
        handle(make(c.kind, t, QString::fromLatin1(c.text)));
        EXPECT_EQ(lastSidecar().value("outcome").toString(), QString::fromLatin1(c.outcome));
        t += 1000;
    }
    EXPECT_EQ(finished.size(), 4);
}

TEST_F(WorkerFixture, DecodeAfterTheSessionStoppedWritesNothing)
{
    startSession(0);
    frames(0, 700);
    handle(make(RecorderTask::SessionStop, 800));
    handle(decodedTask(900));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(worker->clipOpen());
    handle(geometryTask(1000));
    EXPECT_FALSE(worker->clipOpen()) << "inactive until the next session";
}

TEST_F(WorkerFixture, CaptureSwitchedOffIgnoresFramesAndGeometry)
{
    startSession(0);
    capture = false;
    handle(geometryTask(10));
    handle(decodedTask(20));
    EXPECT_FALSE(worker->clipOpen());
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(WorkerFixture, UndecodedClipsNeedFramesAndActivity)
{
    // Clips opened by clean geometry need 8 frames.
    for (const int count : {7, 8}) {
        finished.clear();
        startSession(0);
        handle(geometryTask(0));
        frames(140, 140 * (count + 1));
        handle(make(RecorderTask::SessionStop, 5000));
        EXPECT_EQ(finished.size(), count == 8 ? 1 : 0) << count;
        EXPECT_TRUE(tmpFiles().isEmpty());
    }
    EXPECT_EQ(readyFiles().size(), 2);

    // Clips the analyser opened: 6 quiet pre-roll frames... and active ones.
    telemetry::RecorderConfig config;
    config.preRollFrames = 6;
    makeWorker(config);
    // Each pass ends with 8 frames, so only the number of active ones differs. The two that open
    // the clip count, giving 2, 3 or 4, and only 4 is enough.
    for (const int extraActive : {0, 1, 2}) {
        finished.clear();
        startSession(0);
        qint64 t = frames(140, 140 * 10); // warm-up on the empty scene, background learned
        handle(frameTask(t += 140, frame(250)));
        handle(frameTask(t += 140, frame(262)));
        ASSERT_TRUE(worker->clipOpen()) << "two triggering frames";
        // The six pre-roll frames already include the two that opened the clip.
        int recorded = 6;
        for (int i = 0; i < extraActive; ++i, ++recorded)
            handle(frameTask(t += 140, frame(250 + 12 * (i % 2))));
        for (; recorded < 8; ++recorded)
            handle(frameTask(t += 140));
        handle(make(RecorderTask::SessionStop, t + 140));
        EXPECT_EQ(finished.size(), extraActive == 2 ? 1 : 0)
            << "8 frames with " << 2 + extraActive << " active";
    }
}

// The failed start at base + 140 blocks new clips until base + 3140: 3139 is refused and 3140 is
// accepted. The blocking file is removed in between, so at 3139 only the wait can hold the clip
// back.
TEST_F(WorkerFixture, FailedEncoderBlocksClipsForThreeSeconds)
{
    const qint64 base = 100000000; // far beyond the process clock
    ASSERT_TRUE(QDir().mkpath(spoolDir()));
    {
        QFile blocker(tmpDir()); // a file where the folder should be
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    startSession(base);
    handle(frameTask(base + 100));
    handle(geometryTask(base + 140));
    EXPECT_FALSE(worker->clipOpen()) << "dropped at once";
    ASSERT_TRUE(QFile::remove(tmpDir()));

    handle(geometryTask(base + 3139));
    EXPECT_FALSE(worker->clipOpen());
    handle(geometryTask(base + 3140));
    EXPECT_TRUE(worker->clipOpen());
}

TEST_F(WorkerFixture, FailedSidecarOrMoveLeavesNothingBehind)
{
    // The sidecar cannot be written: a folder stands where its part file goes.
    startSession(0);
    handle(geometryTask(0));
    // Nine frames, one more than needed, so a missing clip can only be due to the failed sidecar.
    frames(140, 140 * 10);
    const QStringList videos = tmpFiles();
    ASSERT_EQ(videos.size(), 1);
    const QString base = QFileInfo(videos.first()).completeBaseName();
    ASSERT_TRUE(QDir(tmpDir()).mkdir(base + ".json.part"));
    handle(make(RecorderTask::SessionStop, 2000));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(tmpFiles().isEmpty());
    EXPECT_TRUE(readyFiles().isEmpty());

    // "ready" cannot be created: a file stands in its place.
    QDir(readyDir()).removeRecursively();
    {
        QFile blocker(readyDir());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // A decoded clip is kept without the eight frames, so the failed move is the only reason for
    // nothing to be reported.
    startSession(3000);
    handle(decodedTask(3100));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(tmpFiles().isEmpty());
}

// A folder of the spool, or the spool itself, that is a link: where it points gets nothing.
TEST_F(WorkerFixture, SpoolFoldersLinkedElsewhereReceiveNothing)
{
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    for (const QString &folder : {readyDir(), tmpDir(), spoolDir()}) {
        SCOPED_TRACE(folder.toStdString());
        // Clears the link of the pass before. removeRecursively() deletes a link itself and does
        // not enter its target; this also frees the path for the next link.
        QDir(spoolDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        if (folder == spoolDir()) {
            // In place of the spool: its real folders wait there.
            ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/_tmp")));
            ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/ready")));
        } else {
            ASSERT_TRUE(QDir().mkpath(spoolDir()));
        }
        ASSERT_TRUE(QFile::link(elsewhere, folder));
        makeWorker(telemetry::RecorderConfig());
        startSession(0);
        handle(decodedTask(100));
        handle(make(RecorderTask::SessionStop, 2000));
        EXPECT_TRUE(finished.isEmpty());
        QDirIterator written(elsewhere, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        EXPECT_FALSE(written.hasNext()) << written.next().toStdString();
        EXPECT_TRUE(QFileInfo(folder).isSymLink());
    }
}

TEST_F(WorkerFixture, ReadyIsPrunedToItsLimitsAfterEachClip)
{
    telemetry::RecorderConfig config;
    config.spoolMaxClips = 2;
    makeWorker(config);
    // The time is set back after each clip is finished, so a clip is the newest one when its own
    // pruning runs. The third exceeds the limit of 2 and pushes out the first.
    for (int i = 0; i < 3; ++i) {
        startSession(i * 1000);
        handle(decodedTask(i * 1000 + 100));
        // Distinct modification times, oldest first.
        ASSERT_TRUE(
            setModified(finished.last().sidecar, QDateTime::currentDateTimeUtc().addSecs(i - 10)));
    }
    ASSERT_EQ(finished.size(), 3);
    EXPECT_FALSE(QFile::exists(finished[0].video));
    EXPECT_FALSE(QFile::exists(finished[0].sidecar));
    EXPECT_EQ(readyFiles().size(), 4);

    // Even the clip just finished is over the limit and is deleted, yet it is still reported. A
    // receiver must expect that the files are already gone.
    config.spoolMaxBytes = 1000; // smaller than any clip
    makeWorker(config);
    startSession(9000);
    handle(decodedTask(9100));
    EXPECT_EQ(finished.size(), 4) << "the signal is still sent";
    EXPECT_TRUE(readyFiles().isEmpty());
}

TEST(SpoolPruning, OldestClipsGoFirstVideosBeforeSidecars)
{
    QTemporaryDir dir;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 51; ++i) {
        const QString base =
            dir.filePath(QStringLiteral("clip_%1").arg(i, 3, 10, QLatin1Char('0')));
        for (const char *ext : {".mp4", ".json"}) {
            QFile file(base + QLatin1String(ext));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(100, 'x'));
            file.close();
            // Set after close(), since the buffered bytes are written there and would renew the
            // time.
            ASSERT_TRUE(setModified(file.fileName(), now.addSecs(i - 100)));
        }
    }
    // 51 clips are 10200 bytes, far below the byte limit, so only the limit of 50 clips acts and
    // one clip goes.
    telemetry::pruneSpool(dir.path(), 524288000, 50);
    EXPECT_FALSE(QFile::exists(dir.filePath("clip_000.mp4")));
    EXPECT_FALSE(QFile::exists(dir.filePath("clip_000.json")));
    EXPECT_TRUE(QFile::exists(dir.filePath("clip_001.json")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 100);

    // 2000 bytes at 200 per clip leave the ten newest, 041 to 050; the limit of 50 clips is
    // already met.
    telemetry::pruneSpool(dir.path(), 100 * 2 * 10, 50); // bytes for 10 clips
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 20);
    EXPECT_TRUE(QFile::exists(dir.filePath("clip_041.avi")) == false);
    EXPECT_TRUE(QFile::exists(dir.filePath("clip_041.json")));
    EXPECT_FALSE(QFile::exists(dir.filePath("clip_040.json")));

    telemetry::pruneSpool(dir.filePath("missing"), 0, 0); // no folder: nothing
}
