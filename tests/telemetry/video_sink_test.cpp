/*
 * Writes short clips through openVideoSink, closes them and decodes them again with OpenCV to
 * check frame count, size and colour. A sink must be closed before its file is read back. The
 * fixture's MediaFoundationState is passed to each open and records whether a start-up was tried
 * and whether it worked. The last test checks the H.264 number helpers and the order of checks in
 * openMediaFoundationSink.
 */
#include "telemetry/VideoSink.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

using namespace telemetry;

namespace {

QImage solid(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB888);
    image.fill(color);
    return image;
}

struct ReadBack
{
    int frames = 0;
    cv::Size size;
    cv::Mat first; // BGR
};

ReadBack readBack(const QString &path)
{
    ReadBack result;
    // Naming the FFmpeg backend keeps OpenCV from choosing another reader. A file that cannot be
    // opened simply yields zero frames.
    cv::VideoCapture capture(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame)) {
        // The clone is needed because the next read may reuse the buffer of `frame`.
        if (result.frames++ == 0)
            result.first = frame.clone();
        result.size = frame.size();
    }
    return result;
}

class VideoSinkTest : public ::testing::Test
{
protected:
    // The fixture does not create this folder; openVideoSink has to.
    QString tmp() const { return dir.filePath(QStringLiteral("spool/_tmp")); }

    QTemporaryDir dir;
    MediaFoundationState mf;
};

} // namespace

TEST_F(VideoSinkTest, Mp4vFileReadsBackWithEveryFrame)
{
    VideoSink sink = openVideoSink(tmp(), QStringLiteral("clip_a"), 16.0, QSize(320, 304), mf);
    ASSERT_TRUE(sink.isOpen());
    EXPECT_EQ(sink.encoderName(), QStringLiteral("opencv_mp4v"));
    EXPECT_EQ(sink.extension(), QStringLiteral(".mp4"));
    EXPECT_EQ(sink.path(), tmp() + QStringLiteral("/clip_a.mp4"));
    // The attempt is recorded although it failed, and the clip still gets an encoder.
    EXPECT_TRUE(mf.startupAttempted);
    EXPECT_FALSE(mf.started);

    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(sink.writeFrame(QSize(320, 304), solid(QSize(320, 304), QColor(200, 40, 40))));
    sink.close();
    EXPECT_FALSE(sink.writeFrame(QSize(320, 304), solid(QSize(320, 304), Qt::red)));

    const ReadBack video = readBack(sink.path());
    EXPECT_EQ(video.frames, 7);
    EXPECT_EQ(video.size, cv::Size(320, 304));
    // cv::mean returns the channels in BGR order, so red is index 2; swapped channels would give
    // about 40 there. The margin of 12 allows for lossy coding.
    const cv::Scalar bgr = cv::mean(video.first);
    EXPECT_NEAR(bgr[2], 200, 12) << "red stays red: RGB is turned into BGR once";
    EXPECT_NEAR(bgr[0], 40, 12);
}

TEST_F(VideoSinkTest, OddSizesOpenWithMp4vAndLoseTheirLastColumnAndRow)
{
    VideoSink sink = openVideoSink(tmp(), QStringLiteral("odd"), 16.0, QSize(321, 303), mf);
    ASSERT_TRUE(sink.isOpen());
    EXPECT_EQ(sink.encoderName(), QStringLiteral("opencv_mp4v")) << "no H.264 for odd sizes";
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sink.writeFrame(QSize(321, 303), solid(QSize(321, 303), Qt::gray)));
    sink.close();
    const ReadBack video = readBack(sink.path());
    EXPECT_EQ(video.frames, 5);
    // OpenCV's FFmpeg writer stores the even size below the requested one.
    EXPECT_EQ(video.size, cv::Size(320, 302));
}

TEST_F(VideoSinkTest, FramesOfAnotherSizeAreScaledToTheSink)
{
    VideoSink sink = openVideoSink(tmp(), QStringLiteral("scaled"), 16.0, QSize(160, 128), mf);
    ASSERT_TRUE(sink.isOpen());
    // Left half green, right half blue. Scaled from 640 to 160 columns, the seam moves from 320 to
    // 80; the rectangles below cover columns 8 to 67 and 92 to 151 and so keep clear of its blur.
    QImage big = solid(QSize(640, 480), Qt::blue);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 320; ++x)
            big.setPixelColor(x, y, Qt::green);
    ASSERT_TRUE(sink.writeFrame(QSize(160, 128), big));
    // The same picture in a second pixel format must be accepted too; its colours are not
    // compared.
    ASSERT_TRUE(sink.writeFrame(QSize(160, 128), big.convertToFormat(QImage::Format_ARGB32)));
    sink.close();
    const ReadBack video = readBack(sink.path());
    EXPECT_EQ(video.frames, 2);
    ASSERT_EQ(video.size, cv::Size(160, 128));
    const cv::Scalar left = cv::mean(video.first(cv::Rect(8, 8, 60, 100)));
    const cv::Scalar right = cv::mean(video.first(cv::Rect(92, 8, 60, 100)));
    EXPECT_GT(left[1], 180);
    EXPECT_GT(right[0], 180);
}

TEST_F(VideoSinkTest, NoEncoderLeavesNoFileBehind)
{
    ASSERT_TRUE(QDir().mkpath(tmp()));
    // Files of both extensions exist beforehand, so the test proves that a failed open also
    // removes what was already there.
    for (const char *stale : {"/huge.mp4", "/huge.avi"}) {
        QFile file(tmp() + QLatin1String(stale));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left over");
    }
    VideoSink sink = openVideoSink(tmp(), QStringLiteral("huge"), 16.0, QSize(70000, 70000), mf);
    EXPECT_FALSE(sink.isOpen());
    EXPECT_TRUE(sink.encoderName().isEmpty());
    EXPECT_FALSE(QFile::exists(tmp() + QStringLiteral("/huge.mp4")));
    EXPECT_FALSE(QFile::exists(tmp() + QStringLiteral("/huge.avi")));

    EXPECT_FALSE(openVideoSink(tmp(), QStringLiteral("empty"), 16.0, QSize(0, 10), mf).isOpen());
    EXPECT_FALSE(sink.writeFrame(QSize(10, 10), solid(QSize(10, 10), Qt::red)));
}

TEST(H264Parameters, BitRateFrameRateAndSampleDuration)
{
    EXPECT_EQ(h264BitRate(QSize(320, 304), 16.0), 900000) << "raised to the floor";
    // These values fit 0.19 bits per pixel and frame: 1280 * 720 * 16 * 0.19 = 2801664. The small
    // clip would get about 295731 and is raised; full HD at 30 would get 11819520 and is held at
    // 4200000.
    EXPECT_EQ(h264BitRate(QSize(1280, 720), 16.0), 2801664);
    EXPECT_EQ(h264BitRate(QSize(1920, 1080), 30.0), 4200000);
    EXPECT_EQ(h264FrameRateNumerator(16.0), 16000);
    // The numerator is the rate times 1000, but not below 1000: 0.5 would give 500.
    EXPECT_EQ(h264FrameRateNumerator(0.5), 1000);
    // Counted in units of 100 ns: 10000000 / 16 = 625000.
    EXPECT_EQ(h264SampleDuration(16.0), 625000);

    MediaFoundationState mf;
    VideoSink sink;
    EXPECT_FALSE(openMediaFoundationSink(QStringLiteral("x.mp4"), 16.0, QSize(321, 304), mf, sink));
    EXPECT_FALSE(mf.startupAttempted) << "odd sizes are refused before any start-up";
    EXPECT_FALSE(openMediaFoundationSink(QStringLiteral("x.mp4"), 16.0, QSize(320, 304), mf, sink));
    EXPECT_TRUE(mf.startupAttempted);
}
