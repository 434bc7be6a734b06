/*
 * Checks what becomes of a frame between the fake camera and the image signal. The tests select
 * the camera, start a capture and push frames of a known grey, then read the centre grey of the
 * images the spy recorded, so the grey serves as a serial number for order, loss and leftovers.
 * Stall time and frame rate are driven by hand, through the camera timers or a replaced clock, not
 * by sleeping. Conversion runs on a worker, so tests wait for a result before they count.
 */
#include "CameraManagerFixture.h"

#include <QMutex>

#include <vector>

namespace {

using Frames = CameraManagerFixture;

QImage shade(int value)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(value, value, value));
    return image;
}

int greyOf(const QImage &image)
{
    // One pixel is enough for the one-colour images of shade(); the centre also lies within any
    // non-empty picture.
    return qGray(image.pixel(image.width() / 2, image.height() / 2));
}

int greyOfFrame(const QSignalSpy &spy, qsizetype index)
{
    return greyOf(spy.at(index).at(0).value<QImage>());
}

TEST_F(Frames, EveryPixelFormatArrivesAsRgb32AndFeedsTheTimers)
{
    selectAndStart();
    const QImage picture = makeTestPicture(QSize(64, 48));
    for (const auto format : {QVideoFrameFormat::Format_Jpeg, QVideoFrameFormat::Format_YUYV,
                              QVideoFrameFormat::Format_NV12, QVideoFrameFormat::Format_BGRX8888,
                              QVideoFrameFormat::Format_ABGR8888}) {
        ASSERT_TRUE(deliver(picture, format)) << int(format);
        const QImage image = frames->last().at(0).value<QImage>();
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        EXPECT_EQ(image.size(), QSize(64, 48));
        // Chroma subsampling and JPEG rounding shift values a little, hence the tolerance of 4
        // grey levels.
        EXPECT_NEAR(greyOf(image), greyOf(picture), 4) << int(format);
    }
    // The first frame hands the watch over: from then on the stall timer guards the stream, not
    // the first-frame timer.
    EXPECT_FALSE(cameraTimer(*manager, CameraTimer::FirstFrame)->isActive());
    EXPECT_TRUE(cameraTimer(*manager, CameraTimer::Stall)->isActive());
}

// Every frame starts the 12 s stall count again, so a stream that keeps coming, one frame a
// second for longer than that, is never reported stalled.
TEST_F(Frames, AStreamThatKeepsComingIsNeverReportedStalled)
{
    selectAndStart();
    ASSERT_TRUE(deliver(shade(10)));
    for (int second = 1; second <= 15; ++second) {
        ASSERT_TRUE(elapseCameraTimer(*manager, CameraTimer::Stall, 1000)) << second;
        ASSERT_TRUE(deliver(shade(10 + second))) << second;
    }
    EXPECT_EQ(errors->size(), 0);
    EXPECT_EQ(manager->state(), CameraState::Active);

    // Counted from the last delivered frame: 11 s leaves the limit unreached, and the next 1 s
    // completes the 12 s exactly.
    ASSERT_TRUE(elapseCameraTimer(*manager, CameraTimer::Stall, 11000));
    EXPECT_EQ(errors->size(), 0) << "11 s without a frame are no stall yet";
    ASSERT_TRUE(elapseCameraTimer(*manager, CameraTimer::Stall, 1000));
    ASSERT_EQ(errors->size(), 1);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::StreamStalled));
}

TEST_F(Frames, NothingIsEmittedOutsideACapture)
{
    manager->selectCamera(microscopeId);
    EXPECT_FALSE(fake()->pushImage(shade(10))); // no session takes it
    selectAndStart();
    ASSERT_TRUE(deliver(shade(20)));
    manager->stopCapture();
    EXPECT_FALSE(fake()->pushImage(shade(30)));
    ASSERT_TRUE(manager->startCapture());
    ASSERT_TRUE(deliver(shade(40)));
    // Four pushes, two images: 10 came before a start and 30 after the stop, so just 20 and 40 are
    // left.
    ASSERT_EQ(frames->size(), 2);
    EXPECT_EQ(greyOfFrame(*frames, 0), 20);
    EXPECT_EQ(greyOfFrame(*frames, 1), 40);
}

// A frame handed to the worker right before a stop must not come out, neither from the slot nor
// from a result already queued back; the next capture's frame is the first one emitted.
TEST_F(Frames, FrameSubmittedBeforeAStopIsDropped)
{
    // Selecting the camera again in mid-capture must discard pending frames just as an explicit
    // stop does.
    const std::function<void(CameraManager &)> interruptions[] = {
        [](CameraManager &m) { m.stopCapture(); },
        [](CameraManager &m) { m.selectCamera(microscopeId); },
    };
    for (const auto &interrupt : interruptions) {
        frames->clear();
        selectAndStart();
        // Greys 1 to 5 lie far from 200, so a leftover shows as an extra entry or a wrong first
        // grey.
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(fake()->pushImage(shade(i)));
        interrupt(*manager);
        manager->selectCamera(microscopeId);
        ASSERT_TRUE(manager->startCapture());
        ASSERT_TRUE(deliver(shade(200)));
        ASSERT_EQ(frames->size(), 1);
        EXPECT_EQ(greyOfFrame(*frames, 0), 200);
    }
}

TEST_F(Frames, BurstArrivesInOrderEndingWithTheNewest)
{
    selectAndStart();
    const int count = 40;
    for (int i = 1; i <= count; ++i)
        ASSERT_TRUE(fake()->pushImage(shade(i * 5), QVideoFrameFormat::Format_Jpeg));
    // The newest frame has grey 40 * 5 = 200; accepting 198 and up allows for JPEG rounding, while
    // the frame before it, at 195, stays below.
    while (frames->isEmpty() || greyOfFrame(*frames, frames->size() - 1) < count * 5 - 2)
        ASSERT_TRUE(frames->wait(10000));
    std::vector<int> seen;
    for (qsizetype i = 0; i < frames->size(); ++i)
        seen.push_back(greyOfFrame(*frames, i));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Neighbours are 5 levels apart at the source, so two equal greys in a row would mean one
    // frame emitted twice. Skipped frames are allowed, as the upper bound on the count shows.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_LE(seen.size(), size_t(count));
}

// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
QStringList frameLogLines;
void collectFrameLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    static const QStringList prefixes = {"CameraManager: frame", "CameraManager: invalid",
                                         "CameraManager: empty", "CameraManager: failed to map"};
    for (const QString &prefix : prefixes) {
        if (message.startsWith(prefix))
            frameLogLines.append(message);
    }
}

TEST_F(Frames, BadFramesAreDroppedWithAtMostThreeLogLinesPerStart)
{
    selectAndStart();
    frameLogLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectFrameLines);
    const QByteArray jpeg = encodeJpeg(shade(90));
    const QVideoFrame bad[] = {
        makeJpegFrame(QByteArray()),               // zero bytes
        makeJpegFrame(jpeg.left(jpeg.size() / 3)), // truncated
        makeJpegFrame(QByteArray(600, '\x11')),    // not a JPEG
        QVideoFrame(QVideoFrameFormat(QSize(63, 48), QVideoFrameFormat::Format_YUYV)),
        QVideoFrame(QVideoFrameFormat(QSize(64, 48), QVideoFrameFormat::Format_P010)),
        QVideoFrame(),
    };
    for (const QVideoFrame &frame : bad)
        fake()->pushFrame(frame);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(deliver(shade(100 + i)));
    qInstallMessageHandler(previous);
    // Six bad frames share one allowance of three lines, so logging one line per bad frame would
    // fail here.
    EXPECT_LE(frameLogLines.size(), 3) << frameLogLines.join(u'\n').toStdString();
    EXPECT_EQ(greyOfFrame(*frames, frames->size() - 1), 104);
    EXPECT_EQ(errors->size(), 0);
}

TEST_F(Frames, FrameRateOverWindowsOfAtLeastOneSecond)
{
    qint64 now = 0;
    manager->setClock([&now] { return now; });
    selectAndStart();
    EXPECT_EQ(manager->currentFps(), 0.0);
    for (int i = 0; i < 31; ++i) {
        // Integer division puts frame 0 at 33 ms and frame 30 at 1033 ms: 30 intervals in exactly
        // 1000 ms, hence 30 fps once the window is full.
        now = i * 1000 / 30 + 1000 / 30;
        ASSERT_TRUE(deliver(shade(i)));
    }
    EXPECT_NEAR(manager->currentFps(), 30.0, 1.0);
    manager->stopCapture();
    ASSERT_TRUE(manager->startCapture());
    // The rate of the previous capture must not carry over into a new one.
    EXPECT_EQ(manager->currentFps(), 0.0);
}

TEST_F(Frames, FakeCameraStreamsWhileActive)
{
    selectAndStart();
    fake()->streamFrames(
        [](int index) {
            return makeVideoFrame(shade(std::min(index, 255)), QVideoFrameFormat::Format_NV12);
        },
        0);
    while (frames->size() < 3)
        ASSERT_TRUE(frames->wait(10000));
    manager->stopCapture();
    const qsizetype emitted = frames->size();
    // Runs whatever was still queued when the capture stopped; a late result would raise the
    // count.
    QCoreApplication::processEvents();
    EXPECT_EQ(frames->size(), emitted);
    // The grey grows with the frame index up to 255, so the first image cannot be brighter than
    // the last.
    EXPECT_LE(greyOfFrame(*frames, 0), greyOfFrame(*frames, emitted - 1));
}

} // namespace
