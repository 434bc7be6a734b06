// GUI-thread cost of the camera control per 1920 x 1080 RGB32 frame, pinned to one core:
// FrameActivityMonitor::onFrame with the bracket holding its base preset, and one full
// JewelryTuner analysis (statistics and adaptation). Then what a slow camera costs the GUI
// thread: each device call of a fake backend (and each ioctl of a fake V4L2 node) is made to
// take a fixed time, and every operation of the control layer is timed and its calls counted.
#include "camera/ExposureBracketController.h"
#include "camera/FrameActivityMonitor.h"
#include "camera/JewelryTuner.h"
#include "camera/UvcCameraControl.h"
#include "camera/V4l2PropertyBackend.h"
#include "camera/testing/FakePropertyBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

void pinToOneCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Stays on the core the thread is running on now. sched_getcpu() gives -1 on failure, which
    // max() turns into core 0.
    CPU_SET(std::max(0, sched_getcpu()), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Engraved-metal-like texture: random blocks of bright and dark with a little noise.
QImage texturedFrame(unsigned seed)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    std::mt19937 random(seed);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Each 6 x 6 pixel block gets one of five levels: 40, 85, 130, 175 or 220, with noise
            // of -4 to +4 added per pixel below. The seed shifts the pattern, so different seeds
            // move the blocks while equal seeds repeat the frame exactly.
            const int cell = ((x / 6) * 7919 + (y / 6) * 104729 + int(seed)) % 5;
            const int grey = std::clamp(40 + cell * 45 + int(random() % 9) - 4, 0, 255);
            line[x] = qRgb(grey, grey, std::max(0, grey - 20));
        }
    }
    return image;
}

struct Figures
{
    double medianMs = 0;
    double p95Ms = 0;
};

// Times every call by itself, then sorts the times and picks by rank: of 3000 calls, the median is
// element 1500 and the p95 element 2850. At least one iteration is required, as an empty list has
// nothing to pick.
Figures measure(int iterations, const std::function<void(int)> &body)
{
    std::vector<double> ms;
    ms.reserve(size_t(iterations));
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        body(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The target is only printed beside the figures; missing it does not fail the run.
void report(const char *what, const Figures &f, double target)
{
    std::printf("%-44s median %7.4f ms   p95 %7.4f ms   (target <= %.1f ms)\n", what, f.medianMs,
                f.p95Ms, target);
}

double timeMs(const std::function<void()> &body)
{
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void frameCosts()
{
    // Equal seeds make the first two frames identical in content though separate in memory. In the
    // i % 3 rotation, 0 to 1 is therefore unchanged, while 1 to 2 and 2 to 0 are changes.
    const QImage frames[] = {texturedFrame(1), texturedFrame(1), texturedFrame(2)};
    UvcCameraControl uvc;
    uvc.setBackendFactory(fakeBackendFactory(FakeUvcDevice::typicalMicroscope()));
    uvc.openByName(QString());
    ExposureBracketController bracket(&uvc);
    bracket.setCycleLength(1);
    bracket.setIntervalMs(1700);
    bracket.setCycling(true);
    FrameActivityMonitor monitor;
    monitor.reset(true, &bracket);
    // Still, still, moved: both the stillness and the motion paths are taken.
    report("FrameActivityMonitor::onFrame (1920x1080)",
           measure(3000, [&](int i) { monitor.onFrame(frames[i % 3], &bracket); }), 0.5);

    // Cycling ends before the tuner is measured, so its figures are taken without the bracket's
    // cycle.
    bracket.setCycling(false);
    // Simulated time for the tuner, which reads it by reference; it is declared first so that it
    // outlives the tuner. The 3000 calls below span 3,000,000 ms without any waiting.
    qint64 now = 0;
    JewelryTuner tuner(&uvc);
    tuner.setClock([&now] { return now; });
    tuner.setExposureController(&bracket);
    tuner.setEnabled(true);
    report("JewelryTuner analysis (1920x1080)",
           measure(3000,
                   [&](int i) {
                       now += 1000; // every call is due for an analysis
                       tuner.onFrame(frames[i % 3]);
                   }),
           3.0);
    report("  of which JewelryTuner::analyzeFrame",
           measure(3000,
                   [&](int i) {
                       // The volatile store uses the result, so the optimiser cannot discard the
                       // analysis being timed.
                       volatile double mean = JewelryTuner::analyzeFrame(frames[i % 3]).mean;
                       (void)mean;
                   }),
           3.0);
}

// The order of the rows matters: each one starts from the camera, bracket and tuner state that the
// row before it left behind. "return to base", for example, needs the burst level set just before
// it.
void slowBackendCosts(int delayMs)
{
    std::printf("\nFake camera answering every property call after %d ms:\n", delayMs);
    auto device = FakeUvcDevice::typicalMicroscope();
    UvcCameraControl uvc;
    uvc.setBackendFactory(fakeBackendFactory(device));
    ExposureBracketController bracket(&uvc);
    bracket.setCycleLength(1);
    bracket.setIntervalMs(1700);
    JewelryTuner tuner(&uvc);
    qint64 now = 0;
    tuner.setClock([&now] { return now; });
    // Set before the first row, so that opening the camera already pays the delay.
    device->delayMs = delayMs;

    const auto row = [&](const char *what, const std::function<void()> &body) {
        device->forget();
        const double ms = timeMs(body);
        std::printf("  %-40s %3d calls %8.1f ms\n", what, int(device->calls.size()), ms);
    };
    row("open (exposure range, focus probe)", [&] { uvc.openByName(QString()); });
    row("cycling on (first base preset)", [&] { bracket.setCycling(true); });
    row("steady base tick", [&] { bracket.stepCycle(); });
    row("burst step (exposure only)", [&] { bracket.setBurstLevel(1); });
    row("return to base", [&] { bracket.stepCycle(); });
    row("tuner on (ranges, preset, read-back)", [&] {
        bracket.setCycling(false);
        tuner.setEnabled(true);
    });
    const QImage flat(QSize(1920, 1080), QImage::Format_RGB32);
    QImage grey = flat;
    // Overwrites every pixel, so the uninitialised contents of the new image never reach the
    // tuner.
    grey.fill(qRgb(128, 128, 128));
    // Every 16th row is 12 levels brighter, which leaves the frame almost flat but not quite: 68
    // of the 1080 rows lift the mean from 128 to about 128.8.
    for (int y = 0; y < grey.height(); y += 16)
        for (int x = 0; x < grey.width(); ++x)
            grey.setPixel(x, y, qRgb(140, 140, 140));
    row("tuner step (one property changed)", [&] {
        now += 1000;
        tuner.onFrame(grey);
    });
}

// The backend comes from createV4l2Backend() and only its I/O object is the fake, so the counts
// show which operations of the control layer reach the node and how often.
void slowV4l2Costs(int delayMs)
{
    std::printf("\nFake V4L2 node answering every ioctl after %d ms:\n", delayMs);
    auto io = std::make_shared<FakeV4l2Io>();
    io->nodes.insert(QStringLiteral("/dev/video0"),
                     FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope")));
    io->delayMs = delayMs;
    UvcCameraControl uvc;
    // The lambda holds the shared pointer by value, so a backend it creates works on the same fake
    // node whose ioctl list the rows read.
    uvc.setBackendFactory(
        [io](const QString &key, bool byPath) { return createV4l2Backend(key, byPath, io); });
    const auto row = [&](const char *what, const std::function<void()> &body) {
        // Cleared before each operation, so the count belongs to that row alone. At 20 ms per
        // ioctl, five of them explain about 100 ms; time above that is spent elsewhere.
        io->ioctls.clear();
        const double ms = timeMs(body);
        std::printf("  %-40s %3d ioctls %7.1f ms\n", what, int(io->ioctls.size()), ms);
    };
    row("open by path (caps, 12 controls, menu)",
        [&] { uvc.openByDevicePath(QStringLiteral("/dev/video0")); });
    row("manual exposure write", [&] { uvc.setExposure(-5, true); });
    // Repeats the previous write with identical arguments, to be compared with the row above.
    row("same value again", [&] { uvc.setExposure(-5, true); });
    row("exposure read (manual value cached)", [&] { uvc.exposure(); });
    row("white balance read (automatic)", [&] { uvc.whiteBalance(); });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern(QString());
    // Discards Qt's messages, so that printing them neither adds to the measured times nor mixes
    // with the printed rows.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Comes before the measurements, so that none of them includes a move between cores.
    pinToOneCore();
    frameCosts();
    slowBackendCosts(20);
    slowV4l2Costs(20);
    return 0;
}
