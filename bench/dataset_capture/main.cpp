// A scanning session at 30 frames per second of 1920x1080 frames through the dataset recorder,
// in real time: a static textured background, a textured item that comes, moves and goes, clean
// geometry while it is seen and a decode in every other session.
//   dataset_capture_bench [--seconds 60] [--fps 30] [--spool DIR]
// Prints the calling thread's cost per frame (median, p99, max), the worker's backlog, the clips
// written and the video bytes per second. Run it under `taskset -c 0` for the one-core figure.
#include "telemetry/DatasetRecorder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace telemetry {

// Reads the length of the recorder's queue under the recorder's own mutex, so the size is not read
// while another thread changes it. main calls it after both clocks have been read, which keeps a
// wait for the lock out of the frame's cost.
class DatasetRecorderProbe
{
public:
    static int backlog(DatasetRecorder &recorder)
    {
        std::lock_guard lock(recorder.queueMutex);
        return recorder.queue.size();
    }
};

} // namespace telemetry

namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr int itemSide = 240;
// The item's path in main stays inside this rectangle: x runs from 700 to at most 999 and the item
// is 240 wide, so it ends by 1239, short of 1260; y stays within 400 to 440, so it ends by 680,
// short of 840.
const QRect eyepiece(660, 240, 600, 600);

QImage texturedBackground()
{
    QImage image(frameWidth, frameHeight, QImage::Format_RGB888);
    // The fixed seed gives the same background on every run. The base lies between 90 and 115, so
    // with the offsets of 10 the channels stay within 80 to 125 and the casts to uchar cannot
    // wrap.
    QRandomGenerator random(7);
    for (int y = 0; y < frameHeight; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < frameWidth; ++x) {
            const int base = 90 + (x / 64 + y / 64) % 2 * 20 + int(random.bounded(6));
            row[3 * x] = uchar(base + 10);
            row[3 * x + 1] = uchar(base);
            row[3 * x + 2] = uchar(base - 10);
        }
    }
    return image;
}

// A fresh frame as the camera delivers it, with the checkered item at (x, y) when x >= 0.
QImage cameraFrame(const QImage &background, int x, int y)
{
    QImage frame = background.copy();
    if (x < 0)
        return frame;
    for (int row = 0; row < itemSide; ++row) {
        // Nothing is clipped here: the caller must keep x + 240 within 1920 and y + 240 within
        // 1080. RGB888 holds three bytes per pixel, hence 3 * x.
        uchar *line = frame.scanLine(y + row) + 3 * x;
        for (int col = 0; col < itemSide; ++col) {
            const uchar level = ((row / 16 + col / 16) % 2) ? 40 : 220;
            line[3 * col] = line[3 * col + 1] = line[3 * col + 2] = level;
        }
    }
    return frame;
}

// CPU time of the calling thread: what the calls cost, without the waits for a core that a
// loaded machine adds to the wall-clock figure.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Takes the values by copy because it sorts them. The rank is rounded down: of 1800 values, q =
// 0.99 gives 0.99 * 1799 = 1781.01 and so index 1781, and q = 1.0 gives the maximum. q must lie
// between 0 and 1.
double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::size_t(q * double(values.size() - 1))];
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when the application object is built, so this has to come
    // first; it lets the bench run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    double seconds = 60.0;
    double fps = 30.0;
    QString spoolArg;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--fps"))
            fps = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--spool"))
            spoolArg = args[i + 1];
    }
    QTemporaryDir tmp;
    const QString spool = spoolArg.isEmpty() ? tmp.filePath(QStringLiteral("spool")) : spoolArg;

    const QImage background = texturedBackground();
    std::vector<double> guiMs;
    std::vector<double> guiCpuMs;
    std::vector<int> backlog;
    int clips = 0;
    qint64 videoBytes = 0;
    QElapsedTimer run;
    {
        // The recorder lives in an inner block so that it is destroyed before the totals are
        // worked out. The counters its signal handler captures by reference are declared outside
        // and outlive it.
        telemetry::DatasetRecorder recorder(spool);
        QObject::connect(&recorder, &telemetry::DatasetRecorder::clipFinalized,
                         [&](const QString &video, const QString &) {
                             ++clips;
                             videoBytes += QFileInfo(video).size();
                         });
        telemetry::ClipContext context;
        context.appVersion = QStringLiteral("bench");
        recorder.setClipContext(context);

        const int frames = int(seconds * fps);
        const qint64 framePeriodUs = qint64(1e6 / fps);
        const int cycleFrames = int(10 * fps); // one scan session every 10 s
        QElapsedTimer timer;
        run.start();
        for (int i = 0; i < frames; ++i) {
            const int inCycle = i % cycleFrames;
            const int cycle = i / cycleFrames;
            const double t = inCycle / fps;
            // At 30 frames per second the item is seen in frames 60 to 209 of each 300-frame
            // cycle; x = -1 tells cameraFrame to leave it out.
            const bool itemShown = t >= 2.0 && t < 7.0;
            const int x = itemShown ? 700 + int((t - 2.0) * 60) : -1;
            const int y = 420 + int(20 * std::sin(t * 3));
            const QImage frame = cameraFrame(background, x, y);

            // The frame is already drawn at this point, so the two clocks cover the recorder calls
            // and not the making of the picture.
            timer.start();
            const double cpuStart = threadCpuMs();
            if (inCycle == 0)
                recorder.startSession(QStringLiteral("bench-%1").arg(cycle));
            recorder.addFrame(frame, eyepiece);
            if (itemShown && inCycle % 5 == 0) {
                DetectionGeometryHint hint;
                hint.corners = {QPointF(x + 40, y + 40), QPointF(x + 200, y + 40),
                                QPointF(x + 200, y + 200), QPointF(x + 40, y + 200)};
                hint.kind = t > 3.0 ? 0 : 1;
                recorder.noteGeometry(hint);
            }
            // At 30 frames per second this is frame 165 of cycles 1, 3, 5 and so on, which agrees
            // with the 5500 ms reported below. The session ends here, yet addFrame is still called
            // for the remaining frames of the cycle.
            if (cycle % 2 == 1 && inCycle == int(5.5 * fps)) {
                telemetry::DecodeEvent event;
                event.code = QStringLiteral("4711081512345678");
                event.frame = frame;
                event.strategy = QStringLiteral("Raw");
                event.timeToDecodeMs = 5500;
                recorder.noteDecoded(event);
                recorder.stopSession(QStringLiteral("decoded"));
            }
            if (inCycle == cycleFrames - 1 && cycle % 2 == 0)
                recorder.stopSession(QStringLiteral("operator_stop"));
            guiCpuMs.push_back(threadCpuMs() - cpuStart);
            guiMs.push_back(timer.nsecsElapsed() / 1e6);
            if (qEnvironmentVariableIsSet("BENCH_TRACE") && guiMs.back() > 1.0)
                std::fprintf(stderr, "slow frame %d (%.2f ms) in cycle at %.2f s\n", i,
                             guiMs.back(), t);

            backlog.push_back(telemetry::DatasetRecorderProbe::backlog(recorder));
            QCoreApplication::processEvents();
            // The deadline counts from the start of the run, not from the previous frame, so a
            // slow frame is caught up by shorter sleeps and delays do not add up. A frame that is
            // already late gets no sleep.
            const qint64 wait = qint64(i + 1) * framePeriodUs - run.nsecsElapsed() / 1000;
            if (wait > 0)
                QThread::usleep(quint64(wait));
        }
        recorder.flush();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double elapsedS = run.elapsed() / 1000.0;

    const int lastSecond = int(fps);
    int maxBacklog = 0;
    double meanBacklog = 0;
    for (const int b : backlog) {
        maxBacklog = std::max(maxBacklog, b);
        meanBacklog += b;
    }
    meanBacklog /= std::max<std::size_t>(1, backlog.size());
    double lateBacklog = 0;
    // Starts one second of frames before the end: with 1800 samples at 30 per second, at index
    // 1770. The min keeps the unsigned subtraction from wrapping in a run shorter than a second.
    for (std::size_t i = backlog.size() - std::min<std::size_t>(backlog.size(), lastSecond);
         i < backlog.size(); ++i)
        lateBacklog += backlog[i];
    lateBacklog /= std::max(1, std::min<int>(int(backlog.size()), lastSecond));

    std::printf("{\"frames\": %zu, \"seconds\": %.1f, \"gui_ms_median\": %.4f, "
                "\"gui_ms_p99\": %.4f, \"gui_ms_max\": %.4f, \"gui_cpu_ms_median\": %.4f, "
                "\"gui_cpu_ms_p99\": %.4f, \"gui_cpu_ms_max\": %.4f, \"backlog_mean\": %.2f, "
                "\"backlog_max\": %d, \"backlog_last_second\": %.2f, \"clips\": %d, "
                "\"video_bytes\": %lld, \"video_bytes_per_s\": %.0f}\n",
                guiMs.size(), elapsedS, percentile(guiMs, 0.5), percentile(guiMs, 0.99),
                percentile(guiMs, 1.0), percentile(guiCpuMs, 0.5), percentile(guiCpuMs, 0.99),
                percentile(guiCpuMs, 1.0), meanBacklog, maxBacklog, lateBacklog, clips,
                static_cast<long long>(videoBytes), videoBytes / elapsedS);
    return 0;
}
