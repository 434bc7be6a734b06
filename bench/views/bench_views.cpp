// Live-view costs on the GUI thread, offscreen: one paint of a 1920x1080 frame in a 1024x640
// ScannerWidget with a scan zone and a detection hint, and one displayFrame call of the cycling
// display on each of its paths. The GUI thread must keep 30 fps with room to spare: the paint
// target is 8 ms or less. Repaints of one frame reuse its scaled copy; one row measures the
// first paint of each new frame.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_views [iterations]

#include "app/ScannerWidget.h"
#include "common/LiveViewFrame.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Figures
{
    double median = 0;
    double p95 = 0;
};

// `prepare` runs untimed before each timed step.
Figures measure(int iterations, const std::function<void()> &step,
                const std::function<void()> &prepare = {})
{
    for (int i = 0; i < 10; ++i)
        step(); // warm caches and lazily built glyphs
    std::vector<double> ms;
    ms.reserve(iterations);
    QElapsedTimer timer;
    for (int i = 0; i < iterations; ++i) {
        if (prepare)
            prepare();
        timer.start();
        step();
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

void report(const char *what, const Figures &f)
{
    std::printf("%-52s median %6.2f ms   p95 %6.2f ms\n", what, f.median, f.p95);
}

QImage scaledBrightness(const QImage &frame, double factor)
{
    QImage out = frame.copy();
    QPainter painter(&out);
    painter.fillRect(out.rect(), QColor(0, 0, 0, int(255 * (1 - factor))));
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int iterations = argc > 1 ? std::max(20, atoi(argv[1])) : 300;
    const testkit::LiveViewFrame live = testkit::liveViewFrame();

    ScannerWidget view;
    view.resize(1024, 640);
    view.show();
    QApplication::processEvents();
    // Without a frame: the card of a stopped camera.
    {
        QImage card(view.size(), QImage::Format_ARGB32_Premultiplied);
        view.setOverlayState(ScannerWidget::Ready);
        report("paint, no frame: the overlay card (render)",
               measure(iterations, [&] { view.render(&card); }));
    }
    view.setManualZoneEnabled(true);
    view.displayFrame(live.frame);
    view.setScanZone(QRect(600, 250, 700, 550));
    DetectionGeometryHint hint;
    hint.corners = live.corners;
    hint.kind = 0;
    hint.label = QStringLiteral("DM clean 16x16");
    view.setDetectionGeometry(hint);

    // The backing store of the window: what a paint really writes into.
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
    report("paint, frame + crosshair + zone + hint (render)",
           measure(iterations, [&] { view.render(&target); }));
    report("paint, frame + crosshair + zone + hint (grab)",
           measure(iterations, [&] { (void)view.grab(); }));
    view.setScanZone(QRect());
    report("paint, frame + crosshair + hint (render)",
           measure(iterations, [&] { view.render(&target); }));
    view.clearDetectionGeometry();
    view.setScanZone(QRect(600, 250, 700, 550));
    report("paint, frame + crosshair + zone (render)",
           measure(iterations, [&] { view.render(&target); }));
    view.setScanZone(QRect());
    report("paint, frame + crosshair only (render)",
           measure(iterations, [&] { view.render(&target); }));
    // The view keeps the scaled frame between paints; the first paint of each frame scales it.
    report("paint, a new frame + crosshair (render)",
           measure(
               iterations, [&] { view.render(&target); },
               [&] { view.displayFrame(live.frame.copy()); }));

    // Cycling display, per camera frame (no paint: displayFrame only schedules one).
    const QImage bright = live.frame;
    const QImage dim = scaledBrightness(live.frame, 0.75); // < 0.92 of the peak: brightened
    const QImage dark = scaledBrightness(live.frame, 0.4); // < 0.52 of the peak: held back
    view.setCyclingDisplay(true);
    view.displayFrame(bright);
    report("cycling, steady frame (measure + show)",
           measure(iterations, [&] { view.displayFrame(bright); }));
    // A bright frame before each keeps the peak up, as the bracket's brighter presets do.
    report("cycling, darker frame (measure + brighten + show)",
           measure(
               iterations, [&] { view.displayFrame(dim); }, [&] { view.displayFrame(bright); }));
    int count = 0;
    report("cycling, dark frame held back (3 in 4)", measure(iterations, [&] {
               // Every fourth dark frame is shown brightened; the others cost the measurement.
               view.displayFrame(++count % 4 == 0 ? bright : dark);
           }));
    view.noteExposureTransition(300, 100);
    report("cycling, frame held during a transition",
           measure(iterations, [&] { view.displayFrame(dark); }));
    report("snapshotFrame, exposure away (last good frame)",
           measure(iterations, [&] { (void)view.snapshotFrame(dark); }));
    report("measureBrightness 1920x1080",
           measure(iterations, [&] { (void)ScannerWidget::measureBrightness(bright); }));
    report("brightenFrame 1920x1080",
           measure(iterations, [&] { (void)ScannerWidget::brightenFrame(dim, 70, 110); }));
    return 0;
}
