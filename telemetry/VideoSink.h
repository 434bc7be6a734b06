#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>

namespace cv {
class VideoWriter;
}

namespace telemetry {

// Whether the platform's H.264 encoder was started on the recorder's worker thread; it is tried
// at most once per worker.
struct MediaFoundationState
{
    bool startupAttempted = false;
    bool started = false;
};

// The encoder behind one clip: a platform H.264 writer where there is one, else OpenCV's FFmpeg
// backend with "mp4v" in .mp4 and then Motion JPEG in .avi. Worker thread only; movable.
class VideoSink
{
public:
    VideoSink();
    ~VideoSink();
    VideoSink(VideoSink &&other) noexcept;
    VideoSink &operator=(VideoSink &&other) noexcept;
    VideoSink(const VideoSink &) = delete;
    VideoSink &operator=(const VideoSink &) = delete;

    // Encodes one frame, scaled to `size` when it has another size; false when nothing was given
    // to an encoder.
    bool writeFrame(QSize size, const QImage &image);
    // Finishes the file; a closed sink stays closed.
    void close();

    bool isOpen() const { return open; }
    QString path() const { return filePath; }
    QString extension() const { return fileExtension; }
    // "mf_h264", "opencv_mp4v" or "opencv_mjpg".
    QString encoderName() const { return encoder; }

private:
    friend VideoSink openVideoSink(const QString &, const QString &, double, QSize,
                                   MediaFoundationState &);
    friend bool openMediaFoundationSink(const QString &, double, QSize, MediaFoundationState &,
                                        VideoSink &);

    qint64 sampleTime = 0; // 100 ns units, next H.264 sample
    qint64 sampleDuration = 625000;
    bool usesMediaFoundation = false;
    std::unique_ptr<cv::VideoWriter> writer;
    cv::Mat bgr; // reused between frames
    QString filePath;
    QString fileExtension;
    QString encoder;
    bool open = false;
};

// A sink that is open, or closed when no encoder accepted the parameters. Creates `directory`.
VideoSink openVideoSink(const QString &directory, const QString &baseName, double fps, QSize size,
                        MediaFoundationState &state);

// The platform H.264 attempt. This system has no Media Foundation: the start-up is recorded as
// attempted and failed once, and every call refuses.
bool openMediaFoundationSink(const QString &path, double fps, QSize size,
                             MediaFoundationState &state, VideoSink &sink);

// The H.264 parameters a platform writer uses: 0.19 bits per pixel and frame within
// [0.9, 4.2] Mbit/s, frame rate in thousandths, sample duration in 100 ns units.
qint64 h264BitRate(QSize size, double fps);
int h264FrameRateNumerator(double fps);
qint64 h264SampleDuration(double fps);

// The short (8.3) form of a path where the file system keeps one; empty here.
QString shortPathName(const QString &path);

} // namespace telemetry
