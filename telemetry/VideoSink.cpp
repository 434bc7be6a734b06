/*
 * Opens a video file for a clip and feeds it frames through OpenCV. openVideoSink tries container
 * and codec pairs until a writer opens, and otherwise returns a closed sink. writeFrame converts
 * each image to BGR at the given size, which should be the size the sink was opened with, because
 * the sink does not keep it. close() releases the writer. The caller passes the same
 * MediaFoundationState for each clip so that a failed start-up is remembered.
 */
#include "telemetry/VideoSink.h"

#include <QDir>
#include <QFile>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>

namespace telemetry {

namespace {

struct OpenCvCandidate
{
    const char *extension;
    // Four characters with no terminating null, so this cannot be used as a C string.
    char fourcc[4];
    const char *encoderName;
};

const OpenCvCandidate openCvCandidates[] = {
    {".mp4", {'m', 'p', '4', 'v'}, "opencv_mp4v"},
    {".avi", {'M', 'J', 'P', 'G'}, "opencv_mjpg"},
};

// The file name in the local 8-bit encoding, empty when it does not survive the round trip.
QByteArray localPath(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    const QByteArray encoded = QFile::encodeName(native);
    // Encoding may replace characters the local encoding lacks; comparing the decoded name catches
    // that before OpenCV gets a different path.
    if (encoded.isEmpty() || QFile::decodeName(encoded) != native)
        return {};
    return encoded;
}

} // namespace

// Defined here because the header only forward-declares cv::VideoWriter, and unique_ptr needs the
// complete type to destroy it.
VideoSink::VideoSink() = default;
VideoSink::~VideoSink() = default; // the writer's destructor releases an unfinished file
VideoSink::VideoSink(VideoSink &&other) noexcept = default;
VideoSink &VideoSink::operator=(VideoSink &&other) noexcept = default;

qint64 h264BitRate(QSize size, double fps)
{
    // The product is computed in double, so large sizes cannot overflow int. 640x480 at 30 fps
    // gives 1751040; 1280x720 at 30 fps gives 5253120 and is cut to 4200000.
    const qint64 rate = std::llround(double(size.width()) * size.height() * fps * 0.19);
    return std::clamp<qint64>(rate, 900000, 4200000);
}

int h264FrameRateNumerator(double fps)
{
    // 29.97 fps gives 29970; 0.5 fps is raised to 1000 and 240 fps is cut to 120000.
    return int(std::clamp<long>(std::lround(fps * 1000.0), 1000, 120000));
}

qint64 h264SampleDuration(double fps)
{
    // 16 fps gives 625000 and 30 fps gives 333333.
    return std::max<qint64>(1, std::llround(10000000.0 / fps));
}

QString shortPathName(const QString &)
{
    return {};
}

bool openMediaFoundationSink(const QString &, double fps, QSize size, MediaFoundationState &state,
                             VideoSink &)
{
    // Refused before the state is touched, so an unsuitable clip does not use up the single
    // start-up attempt.
    if (size.width() < 1 || size.height() < 1 || size.width() % 2 != 0 || size.height() % 2 != 0 ||
        fps < 1.0)
        return false;
    if (!state.startupAttempted) {
        state.startupAttempted = true;
        state.started = false; // no Media Foundation libraries on this system
    }
    return state.started;
}

VideoSink openVideoSink(const QString &directory, const QString &baseName, double fps, QSize size,
                        MediaFoundationState &state)
{
    VideoSink sink;
    if (size.width() <= 0 || size.height() <= 0)
        return sink;
    QDir().mkpath(directory);
    if (openMediaFoundationSink(directory + QLatin1Char('/') + baseName + QStringLiteral(".mp4"),
                                fps, size, state, sink))
        return sink;

    QStringList directories;
    if (const QString shortDir = shortPathName(directory); !shortDir.isEmpty())
        directories << shortDir;
    // A short form would be tried first; with shortPathName returning nothing, this is the only
    // entry.
    directories << directory;

    for (const OpenCvCandidate &candidate : openCvCandidates) {
        for (const QString &dir : directories) {
            const QString file =
                dir + QLatin1Char('/') + baseName + QLatin1String(candidate.extension);
            const QByteArray encoded = localPath(file);
            if (encoded.isEmpty())
                continue;
            auto writer = std::make_unique<cv::VideoWriter>();
            const int fourcc = cv::VideoWriter::fourcc(candidate.fourcc[0], candidate.fourcc[1],
                                                       candidate.fourcc[2], candidate.fourcc[3]);
            bool opened = false;
            // An exception counts as a refusal, so the next candidate still gets its turn.
            try {
                opened = writer->open(encoded.toStdString(), cv::CAP_FFMPEG, fourcc, fps,
                                      cv::Size(size.width(), size.height()), true);
            } catch (const cv::Exception &) {
                opened = false;
            }
            if (opened && writer->isOpened()) {
                sink.writer = std::move(writer);
                sink.filePath = file;
                sink.fileExtension = QLatin1String(candidate.extension);
                sink.encoder = QLatin1String(candidate.encoderName);
                sink.open = true;
                return sink;
            }
            // The writer is destroyed first to let go of the file, then anything the failed
            // attempt left is deleted.
            writer.reset();
            QFile::remove(file);
        }
    }
    return sink;
}

bool VideoSink::writeFrame(QSize size, const QImage &image)
{
    if (image.isNull() || size.width() <= 0 || size.height() <= 0)
        return false;
    if (!writer || !writer->isOpened())
        return false;
    QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // The picture is stretched to fit, and converted again because smooth scaling may return
    // another pixel format.
    if (rgb.size() != size)
        rgb = rgb.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull())
        return false;
    // The Mat borrows the pixels of rgb, so rgb must outlive it. The row stride is passed because
    // QImage pads rows to four bytes: 642 pixels take 1926 bytes but occupy 1928.
    const cv::Mat wrapped(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
                          size_t(rgb.bytesPerLine()));
    try {
        cv::cvtColor(wrapped, bgr, cv::COLOR_RGB2BGR);
        writer->write(bgr);
    } catch (const cv::Exception &) {
        return false;
    }
    return true;
}

void VideoSink::close()
{
    if (usesMediaFoundation) {
        usesMediaFoundation = false; // nothing to finish on this system
    }
    if (writer && writer->isOpened())
        writer->release();
    // The released writer is kept, and its isOpened() test makes writeFrame refuse later frames.
    open = false;
}

} // namespace telemetry
