// Conversion of 1920x1080 camera frames to RGB32 on one core, per pixel format, a 30 fps
// burst through CameraManager (fake camera pushing into the real video sink) measuring what the
// GUI thread spends per frame on the hand-over, and the real path: 1920x1080 motion JPEG from
// the scripted GStreamer microscope of the tests through Qt's camera pipeline and sink.
//   frame_convert_bench [conversions per format (default 60)] [burst frames (default 300)]
#include "camera/CameraManager.h"
#include "camera/FrameConversion.h"
#include "camera/MjpegStreamGuard.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/VideoFrameFactory.h"
#include "platform/HeapTuning.h"
#include "platform/MediaBackend.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMediaCaptureSession>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVideoSink>

#include <gst/gst.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>
#include <time.h>

using Clock = std::chrono::steady_clock;
using PF = QVideoFrameFormat::PixelFormat;

namespace {

// Size of the synthetic picture, and the size conversionTable requires of each converted image;
// any other size counts as a failed conversion.
const QSize fullHd(1920, 1080);
// About 33.33 ms. It is both the limit for the p95 of a conversion and, cut to whole milliseconds,
// the interval of the burst timer.
constexpr double framePeriodMs = 1000.0 / 30.0;
// Compared with thread CPU time, not wall time, so time the scheduler gives to others does not
// count against it.
constexpr double handOverBudgetMs = 1.0;

// All three values are milliseconds and stay 0 when there were no samples.
struct Summary
{
    double median = 0;
    double p95 = 0;
    double max = 0;
};

// Takes its own copy of the samples because it sorts them; the caller's vector keeps its arrival
// order.
Summary summarise(std::vector<double> samples)
{
    // Must come before the index arithmetic: size() - 1 on an empty vector would wrap to a huge
    // unsigned value.
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    // Picks an existing sample without interpolating, rounding the index down. With 60 samples the
    // median is index 29 (0.5 * 59 = 29.5) and p95 is index 56 (56.05).
    const auto at = [&](double q) { return samples[std::size_t(q * double(samples.size() - 1))]; };
    return {at(0.5), at(0.95), samples.back()};
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread: what the GUI thread itself spends, without the time it waits
// while the scheduler runs something else (the conversion worker, other processes).
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// A camera-like picture: smooth light, a dark mark and sensor noise, so that JPEG sizes and
// decoding times are those of real frames rather than of a flat gradient.
QImage cameraPicture()
{
    QImage picture = makeTestPicture(fullHd);
    // Wraps the image's own pixels without copying, so writing to view changes picture. The stride
    // is passed because QImage rows may be padded.
    cv::Mat view(picture.height(), picture.width(), CV_8UC4, picture.bits(),
                 size_t(picture.bytesPerLine()));
    cv::Mat noise(view.size(), CV_8UC4);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(6));
    cv::Mat signedNoise;
    noise.convertTo(signedNoise, CV_16SC4);
    // Sixteen-bit channels hold sums beyond 255 without clipping, so clamping is left to the final
    // conversion: 250 + 10 stays 260 here and becomes 255 there.
    cv::Mat shifted;
    view.convertTo(shifted, CV_16SC4);
    cv::Mat sum = shifted + signedNoise - cv::Scalar::all(0);
    // view already has the matching size and type, so OpenCV reuses its memory and the result
    // lands in picture instead of a new buffer.
    sum.convertTo(view, CV_8UC4);
    return picture;
}

// A new frame object with the template's bytes (the sink ignores a frame it already holds).
QVideoFrame copyOf(const QVideoFrame &source)
{
    // map() is not const, so mapping goes through a second handle that shares the source's buffer.
    QVideoFrame from(source);
    QVideoFrame to(from.surfaceFormat());
    if (!from.map(QVideoFrame::ReadOnly) || !to.map(QVideoFrame::WriteOnly))
        return {};
    // Copies plane by plane, since NV12 has two planes and YUV420P three. The smaller of the two
    // mapped sizes bounds each copy, so neither buffer is overrun.
    for (int p = 0; p < from.planeCount(); ++p)
        std::memcpy(to.bits(p), from.bits(p),
                    size_t(std::min(from.mappedBytes(p), to.mappedBytes(p))));
    from.unmap();
    to.unmap();
    return to;
}

// One line of the conversion table; name is only the printed label, while format selects the frame
// layout and the conversion path.
struct FormatRow
{
    PF format;
    const char *name;
};

const FormatRow formats[] = {
    {QVideoFrameFormat::Format_YUYV, "YUYV"},     {QVideoFrameFormat::Format_UYVY, "UYVY"},
    {QVideoFrameFormat::Format_NV12, "NV12"},     {QVideoFrameFormat::Format_NV21, "NV21"},
    {QVideoFrameFormat::Format_YUV420P, "I420"},  {QVideoFrameFormat::Format_YV12, "YV12"},
    {QVideoFrameFormat::Format_BGRA8888, "BGRA"}, {QVideoFrameFormat::Format_BGRX8888, "BGRX"},
    {QVideoFrameFormat::Format_RGBA8888, "RGBA"}, {QVideoFrameFormat::Format_RGBX8888, "RGBX"},
    {QVideoFrameFormat::Format_ARGB8888, "ARGB"}, {QVideoFrameFormat::Format_XRGB8888, "XRGB"},
    {QVideoFrameFormat::Format_ABGR8888, "ABGR"}, {QVideoFrameFormat::Format_XBGR8888, "XBGR"},
    {QVideoFrameFormat::Format_Jpeg, "MJPEG"},
};

// An empty jpeg vector means a raw format, converted from the frame. Otherwise the compressed
// bytes are decoded directly and frame is ignored.
QImage convert(const QVideoFrame &frame, const std::vector<uchar> &jpeg)
{
    return jpeg.empty() ? videoFrameToImage(frame) : decodeJpegFrame(jpeg.data(), jpeg.size());
}

// Returns true only if each format's p95 fits into one frame period. A null or wrongly sized
// result ends the table at once with false, so later formats are not run.
bool conversionTable(const QImage &picture, int rounds)
{
    std::printf("Conversion to RGB32, 1920x1080, one core, %d conversions per format\n", rounds);
    std::printf("%-6s %9s %9s %9s  %s\n", "format", "median", "p95", "max", "within 33 ms");
    bool allWithin = true;
    const QByteArray jpegBytes = encodeJpeg(picture, 90);
    for (const FormatRow &row : formats) {
        const QVideoFrame frame = makeVideoFrame(picture, row.format);
        std::vector<uchar> jpeg;
        // Only the MJPEG row fills this vector, which is what makes convert() take the decoder
        // path for it.
        if (row.format == QVideoFrameFormat::Format_Jpeg)
            jpeg.assign(jpegBytes.begin(), jpegBytes.end());
        for (int i = 0; i < 3; ++i)
            convert(frame, jpeg); // warm caches and the allocator
        std::vector<double> samples;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            // The image lives until the end of the iteration, so releasing its memory falls
            // outside the measured time.
            const QImage image = convert(frame, jpeg);
            samples.push_back(msSince(start));
            if (image.isNull() || image.size() != fullHd) {
                std::printf("%-6s conversion failed\n", row.name);
                return false;
            }
        }
        const Summary s = summarise(samples);
        // Judging p95 rather than the maximum tolerates a few outliers: with 60 rounds the three
        // slowest conversions may exceed the limit.
        const bool within = s.p95 <= framePeriodMs;
        allWithin = allWithin && within;
        std::printf("%-6s %7.2f ms %6.2f ms %6.2f ms  %s\n", row.name, s.median, s.p95, s.max,
                    within ? "yes" : "NO");
    }
    std::printf("MJPEG frame: %lld bytes\n\n", static_cast<long long>(jpegBytes.size()));
    return allWithin;
}

// Involuntary context switches of the calling thread so far.
long preemptions()
{
    // RUSAGE_THREAD limits the count to the calling thread, so preemptions of the conversion
    // worker do not show up in it.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// One stretch of GUI-thread work per frame, in wall and CPU time. On a busy machine the scheduler
// may preempt the thread in the middle; such samples are counted, and the longest CPU time is
// also given for the samples that ran through.
class Spans
{
public:
    // Only overwrites the start values, so after several calls in a row the span runs from the
    // latest one.
    void begin()
    {
        wallStart = Clock::now();
        cpuStart = threadCpuMs();
        switchesStart = preemptions();
    }
    // Needs a preceding begin() on the same thread, because both the CPU clock and the switch
    // count belong to the calling thread. Adds one entry to each vector, interrupted or not; only
    // an uninterrupted one can raise longestUnpreempted.
    void end()
    {
        wall.push_back(msSince(wallStart));
        cpu.push_back(threadCpuMs() - cpuStart);
        if (preemptions() != switchesStart)
            ++preempted;
        else
            longestUnpreempted = std::max(longestUnpreempted, cpu.back());
    }
    std::vector<double> wall, cpu;
    int preempted = 0;
    // CPU milliseconds; stays 0 until a sample has run through without an interruption.
    double longestUnpreempted = 0;

private:
    Clock::time_point wallStart;
    double cpuStart = 0;
    long switchesStart = 0;
};

// Outcome of one burst. The two spans are kept apart because the GUI thread does the work in two
// separate steps, with the worker's conversion between them.
struct BurstResult
{
    int pushed = 0;
    int delivered = 0;
    Spans submit;  // sink -> manager -> worker slot
    Spans deliver; // queued result -> frameReady
};

// Starts a delivery span when the manager's queued result arrives; frameReady ends it.
class DeliveryTimer : public QObject
{
public:
    // Keeps a reference only, so the Spans object must outlive the filter.
    explicit DeliveryTimer(Spans &spans) : spans(spans) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Qt delivers queued calls as MetaCall events, and a filter sees them before the receiver
        // does, so the span includes the dispatch into the manager. A queued call that ends
        // without frameReady leaves a start that the next one replaces.
        if (event->type() == QEvent::MetaCall)
            spans.begin();
        // False passes the event on; returning true would swallow the queued result and frameReady
        // would not follow from it.
        return false;
    }

private:
    Spans &spans;
};

// Runs a nested event loop until count frames have been pushed and the last results have had time
// to return. Pushing and receiving both happen in that loop, so it must run on the thread that
// owns the manager.
BurstResult burst(const QImage &picture, PF format, int count)
{
    auto cameras = std::make_shared<FakeCameraDeviceList>();
    cameras->addDevice(FakeCameraDeviceList::microscope());
    CameraManager manager(cameras);
    manager.selectCamera(QStringLiteral("/dev/video0"));
    manager.startCapture();
    FakeCamera *camera = cameras->camera();

    const QVideoFrame pattern = makeVideoFrame(picture, format);
    BurstResult result;
    DeliveryTimer deliveryTimer(result.deliver);
    manager.installEventFilter(&deliveryTimer);
    QObject::connect(&manager, &CameraManager::frameReady, [&](const QImage &) {
        result.deliver.end();
        ++result.delivered;
    });

    QEventLoop loop;
    QTimer pacer;
    // Qt's default coarse timer may be off by about 5 percent, which would blur the frame pace.
    pacer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pacer, &QTimer::timeout, [&] {
        // Checked before pushing, so with a count of 300 the 301st tick pushes nothing and only
        // begins the shutdown.
        if (result.pushed == count) {
            pacer.stop();
            QTimer::singleShot(200, &loop, &QEventLoop::quit); // let the last one come back
            return;
        }
        // A fresh frame on each tick is essential: pushing pattern itself again would be ignored
        // by the sink after the first time.
        const QVideoFrame frame = copyOf(pattern); // the camera's buffer, not timed
        result.submit.begin();
        camera->pushFrame(frame);
        result.submit.end();
        ++result.pushed;
    });
    // The cast cuts 33.33 to 33 ms, so the real pace is slightly above 30 frames per second.
    pacer.start(int(framePeriodMs));
    loop.exec();
    manager.stopCapture();
    return result;
}

// Formats median/p95/max into one of four static buffers used in turn. A returned pointer stays
// valid for three further calls, just enough for the four cells of one burstTable row; a fifth
// cell in the same printf would overwrite the first.
const char *cell(const std::vector<double> &samples)
{
    static char text[4][40];
    static int next = 0;
    char *out = text[next++ % 4];
    const Summary s = summarise(samples);
    std::snprintf(out, 40, "%.3f/%.3f/%.3f", s.median, s.p95, s.max);
    return out;
}

bool burstTable(const QImage &picture, int count)
{
    std::printf("Burst of %d frames at 30 fps through CameraManager (fake camera, real sink)\n"
                "GUI thread per frame in ms, median/p95/max: CPU = its own CPU time, wall = "
                "including time the scheduler gave to others;\n'unpreempted' = longest CPU time "
                "of the frames the scheduler did not interrupt (count of interrupted ones)\n",
                count);
    std::printf("%-5s %5s %5s  %-19s %-19s %-19s %-19s %-15s %-15s %s\n", "fmt", "deliv", "repl",
                "submit CPU", "deliver CPU", "submit wall", "deliver wall", "submit unpreempt",
                "deliver unpreempt", "<= 1 ms");
    bool allWithin = true;
    for (const PF format : {QVideoFrameFormat::Format_Jpeg, QVideoFrameFormat::Format_YUYV,
                            QVideoFrameFormat::Format_NV12}) {
        const BurstResult r = burst(picture, format, count);
        // The slower of the two steps decides, not their sum: 0.7 ms for submit and 0.6 ms for
        // deliver gives 0.7 and passes. As this is a maximum, one slow uninterrupted frame is
        // enough for a NO.
        const double longest = std::max(r.submit.longestUnpreempted, r.deliver.longestUnpreempted);
        const bool within = longest <= handOverBudgetMs;
        allWithin = allWithin && within;
        // The "repl" column is pushed minus delivered, the frames that brought no frameReady: 300
        // pushed and 290 delivered prints 10.
        std::printf("%-5s %5d %5d  %-19s %-19s %-19s %-19s %6.3f (%3d)    %6.3f (%3d)     %s\n",
                    QVideoFrameFormat::pixelFormatToString(format).toLatin1().constData(),
                    r.delivered, r.pushed - r.delivered, cell(r.submit.cpu), cell(r.deliver.cpu),
                    cell(r.submit.wall), cell(r.deliver.wall), r.submit.longestUnpreempted,
                    r.submit.preempted, r.deliver.longestUnpreempted, r.deliver.preempted,
                    within ? "yes" : "NO");
    }
    return allWithin;
}

// User plus system time over all threads of the process, unlike threadCpuMs(), so the pipeline's
// decoding threads are included.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The scripted microscope plays `jpegFile`; false when its plugin is not built here.
bool scriptTestCamera(const QString &jpegFile)
{
    GstDeviceProvider *provider = gst_device_provider_factory_get_by_name("qvtestcamprovider");
    if (!provider)
        return false;
    const QByteArray file = jpegFile.toLocal8Bit();
    // The null entry ends the file list, and the last argument of g_object_set separately ends the
    // property list.
    const char *files[] = {file.constData(), nullptr};
    g_object_set(provider, "files", files, nullptr);
    // Drops only this reference; GStreamer keeps one provider instance per factory, so the setting
    // remains for the later device listing.
    gst_object_unref(provider);
    return true;
}

// Frames of the scripted microscope through QtCameraBackend, Qt's pipeline (its jpegdec with our
// guard, videoconvert) and a real sink; our conversion timed on each frame the sink gives.
void realPathTable(const QImage &picture, int frames)
{
    // Deleted with its contents on return. Being declared before the camera it is destroyed after
    // it, so the file exists for as long as the camera can play it.
    QTemporaryDir dir;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Quality 85 here against 90 in conversionTable, so the JPEG sizes printed by the two tables
    // differ.
    picture.save(&buffer, "JPEG", 85);
    QFile file(dir.filePath(QStringLiteral("frame-1920x1080.jpg")));
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
        return;
    // Flushes the data to disk before the path is handed to the test camera.
    file.close();
    QtCameraDeviceList devices;
    if (!scriptTestCamera(file.fileName())) {
        std::printf("\nReal path: the scripted test camera is not built; skipped\n");
        return;
    }
    std::unique_ptr<CameraBackend> camera;
    for (const CameraDeviceInfo &device : devices.videoInputs()) {
        // createCamera gets no parent, so the unique_ptr is the sole owner of the returned camera.
        if (device.description == QLatin1String("QV Test Microscope"))
            camera.reset(devices.createCamera(device, nullptr));
    }
    if (!camera)
        return;
    camera->setCameraFormat(0); // MJPEG 1920x1080 at 30 fps
    QMediaCaptureSession session;
    QVideoSink sink;
    session.setVideoSink(&sink);
    camera->setCaptureSession(&session);
    std::vector<double> convertMs;
    QString pixelFormat;
    int seen = 0;
    double cpuStart = 0;
    Clock::time_point wallStart;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, [&](const QVideoFrame &frame) {
        // The first five frames are skipped. The sixth starts the process-wide clocks and is also
        // the first one whose conversion is timed.
        if (seen++ == 5) { // after start-up
            cpuStart = processCpuMs();
            wallStart = Clock::now();
        }
        if (seen <= 5 || int(convertMs.size()) >= frames)
            return;
        pixelFormat = QVideoFrameFormat::pixelFormatToString(frame.pixelFormat());
        const auto start = Clock::now();
        const QImage image = videoFrameToImage(frame);
        // A failed conversion is stored as -1, so it still counts towards the requested number and
        // the wait below can end.
        convertMs.push_back(image.isNull() ? -1 : msSince(start));
    });
    camera->setActive(true);
    QElapsedTimer waited;
    waited.start();
    // Frames arrive while events are processed here; the 60 second limit ends the wait if the
    // pipeline delivers too few or none.
    while (int(convertMs.size()) < frames && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Read before the camera is stopped, so that shutting the pipeline down is not charged to the
    // frames. The minimum of 1 avoids dividing by zero when no frame came.
    const double cpuPerFrame =
        (processCpuMs() - cpuStart) / std::max<std::size_t>(1, convertMs.size());
    const double wallPerFrame = msSince(wallStart) / std::max<std::size_t>(1, convertMs.size());
    camera->setActive(false);
    // session is declared after camera and so destroyed first; detaching keeps the camera from
    // holding a pointer to it.
    camera->setCaptureSession(nullptr);

    std::vector<double> guardMs;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        // Timed separately on the JPEG in memory, because inside the pipeline the guard's share
        // cannot be told from the decoder's. A zero length is recorded as -1.
        const MjpegSpan span = guardMjpegFrame(reinterpret_cast<const uchar *>(jpeg.constData()),
                                               std::size_t(jpeg.size()));
        guardMs.push_back(span.length ? msSince(start) : -1);
    }
    const Summary convert = summarise(convertMs);
    const Summary guard = summarise(guardMs);
    std::printf("\nReal path: %zu frames of 1920x1080 MJPEG (%lld bytes) through Qt's GStreamer "
                "camera and sink, arriving as %s\n",
                convertMs.size(), static_cast<long long>(jpeg.size()), qPrintable(pixelFormat));
    std::printf(
        "  our conversion of a sink frame to RGB32: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
        convert.median, convert.p95, convert.max);
    std::printf("  motion-JPEG guard before the decoder: median %.3f ms, max %.3f ms\n",
                guard.median, guard.max);
    std::printf("  whole process (source, jpegdec, videoconvert, sink, conversion): %.2f ms CPU "
                "per frame, one frame every %.1f ms\n",
                cpuPerFrame, wallPerFrame);
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes before the first picture is allocated, so that all image buffers measured below are
    // served by the tuned heap.
    platform::tuneHeapForLargeImages(); // as the application does
    platform::preferGStreamerMediaBackend();
#ifdef QUORVANTA_TEST_GST_PLUGIN_DIR
    // The scripted microscope of the tests, for the real-path table.
    qputenv("GST_PLUGIN_PATH", QUORVANTA_TEST_GST_PLUGIN_DIR);
    // A registry file of its own keeps the test plugin out of the user's GStreamer plugin cache.
    // Both variables must be set before GStreamer initialises.
    qputenv("GST_REGISTRY", QUORVANTA_TEST_GST_PLUGIN_DIR "/registry.bin");
#endif
    // Lets the benchmark run without a display while respecting a platform chosen by the user.
    // QGuiApplication reads the variable in its constructor, so it has to be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keeps OpenCV from spreading work over several threads, which the "one core" figures depend
    // on.
    cv::setNumThreads(1);
    QGuiApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}"));
    // atoi gives 0 for text that is not a number, and the lower bound turns that and negative
    // values into 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int burstFrames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;

    const QImage picture = cameraPicture();
    const bool conversions = conversionTable(picture, rounds);
    const bool handOver = burstTable(picture, burstFrames);
    // At most 150 frames, about 5 seconds at 30 fps, even with the default burst of 300. This
    // table is informative only and does not affect the exit code.
    realPathTable(picture, std::min(burstFrames, 150));
    double load[3] = {};
    // getloadavg returns how many values it filled in, or -1 on failure; a printed load of -1.0
    // therefore means unknown.
    if (getloadavg(load, 3) < 1)
        load[0] = -1;
    std::printf(
        "\nTargets: every format within one frame period (33 ms, p95): %s; hand-over at "
        "most 1 ms of GUI-thread CPU per uninterrupted frame: %s (load average %.1f on %d CPUs)\n",
        conversions ? "met" : "MISSED", handOver ? "met" : "MISSED", load[0],
        QThread::idealThreadCount());
    // Exit code 0 requires both targets, so a script can use the benchmark as a pass or fail
    // check.
    return conversions && handOver ? 0 : 1;
}
