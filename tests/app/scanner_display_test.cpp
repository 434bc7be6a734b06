#include "app/ScannerWidget.h"

#include "ViewTestSupport.h"

#include <QBackingStore>
#include <QStackedWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace viewtest;
using Sample = ScannerWidget::BrightnessSample;

// Brightness measurement and brightening

TEST(FrameBrightness, LumaIsTheSameInEveryPixelFormat)
{
    const QColor colour(200, 100, 50);
    const double luma = (150 * 100 + 77 * 200 + 29 * 50) >> 8; // 124
    const QImage base = solidFrame(64, 48, colour);
    for (const QImage::Format format :
         {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied,
          QImage::Format_RGB888, QImage::Format_BGR888, QImage::Format_RGBX8888,
          QImage::Format_RGBA8888, QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGB16,
          QImage::Format_RGB30}) {
        const Sample sample = ScannerWidget::measureBrightness(base.convertToFormat(format));
        const double tolerance = format == QImage::Format_RGB16 ? 3 : 0;
        EXPECT_NEAR(sample.mean, luma, tolerance) << format;
        EXPECT_NEAR(sample.edgeMean, luma, tolerance) << format;
    }
    QImage grey(64, 48, QImage::Format_Grayscale8);
    grey.fill(77);
    EXPECT_EQ(ScannerWidget::measureBrightness(grey).mean, 77);
}

TEST(FrameBrightness, EdgeMeanComesFromTheOuterFifths)
{
    // Bright centre, dark sides: the side bands are x < 128 and x >= 512 of 640.
    QImage frame = greyFrame(20, 640, 480);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 128; x < 512; ++x)
            frame.setPixel(x, y, qRgb(220, 220, 220));
    const Sample sample = ScannerWidget::measureBrightness(frame);
    EXPECT_DOUBLE_EQ(sample.edgeMean, 20);
    // Every 10th column is sampled: 39 of the 64 lie in the bright centre.
    EXPECT_NEAR(sample.mean, 20 + 200 * 39.0 / 64, 1e-9);

    const Sample tiny = ScannerWidget::measureBrightness(greyFrame(200, 7, 100));
    EXPECT_EQ(tiny.mean, 0);
    EXPECT_EQ(tiny.edgeMean, 0);
}

TEST(FrameBrightness, BrighteningLiftsDarkFramesWithinItsLimits)
{
    const QImage dark = greyFrame(60, 64, 48);
    const QImage bright = ScannerWidget::brightenFrame(dark, 60, 100);
    EXPECT_EQ(bright.format(), QImage::Format_RGB32);
    const int lifted = qRed(bright.pixel(5, 5));
    EXPECT_GT(lifted, 60);
    EXPECT_LE(lifted, 255);
    // gain 100/60 -> clamped to 1.48, ratio 0.6, gamma 1 - 0.4 * 1.85 = 0.26 -> clamped to 0.44.
    EXPECT_EQ(lifted, int(std::floor(std::pow(60 * 1.48 / 255, 0.44) * 255 + 0.5)));

    // Shadows are pulled towards grey: a saturated dark red loses some of its cast.
    const QImage red = solidFrame(8, 8, QColor(60, 0, 0));
    const QRgb pulled = ScannerWidget::brightenFrame(red, 60, 100).pixel(1, 1);
    EXPECT_GT(qGreen(pulled), 0);
    EXPECT_LT(qGreen(pulled), qRed(pulled));

    for (const auto &[current, peak] : {std::pair{1.0, 100.0}, {60.0, 1.0}, {0.0, 0.0}})
        EXPECT_EQ(ScannerWidget::brightenFrame(dark, current, peak), dark);
    EXPECT_TRUE(ScannerWidget::brightenFrame(QImage(), 60, 100).isNull());
}

// The cycling display

class CyclingDisplay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        widget.resize(640, 480);
        widget.setCyclingDisplay(true);
    }

    // True when the frame (or a brightened copy of it) went on screen.
    bool shows(const QImage &frame)
    {
        const qint64 before = widget.displayedFrame().cacheKey();
        widget.displayFrame(frame);
        return widget.displayedFrame().cacheKey() != before;
    }

    ScannerWidget widget;
};

TEST_F(CyclingDisplay, DarkFramesAreHeldAtMostThreeTimesThenBrightened)
{
    ASSERT_TRUE(shows(greyFrame(100)));
    const QImage dark = greyFrame(51);
    EXPECT_FALSE(shows(dark));
    EXPECT_FALSE(shows(dark));
    EXPECT_FALSE(shows(dark));
    ASSERT_TRUE(shows(dark));
    EXPECT_GT(qRed(widget.displayedFrame().pixel(10, 10)), 51); // brightened: 51 < 92
    // A dark frame cannot become the snapshot while a brighter one is on screen.
    EXPECT_NE(widget.snapshotFrame(greyFrame(40)).pixel(0, 0), greyFrame(40).pixel(0, 0));
}

TEST_F(CyclingDisplay, NoSmoothingBelowAPeakOf80)
{
    ASSERT_TRUE(shows(greyFrame(79)));
    const QImage dark = greyFrame(20);
    ASSERT_TRUE(shows(dark));
    EXPECT_EQ(widget.displayedFrame(), dark);
    EXPECT_EQ(widget.snapshotFrame(dark), dark);
}

TEST_F(CyclingDisplay, TransitionHoldsTenFramesThenSettlesAfterTwo)
{
    ASSERT_TRUE(shows(greyFrame(120)));
    widget.noteExposureTransition(300, 100);
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(shows(greyFrame(240))) << i;
    EXPECT_TRUE(shows(greyFrame(240)));
    // While the exposure is away there is no good frame yet: the one on screen stands in.
    EXPECT_EQ(widget.snapshotFrame(greyFrame(10)), widget.displayedFrame());

    widget.noteExposureTransition(100, 100);
    EXPECT_FALSE(shows(greyFrame(130)));
    EXPECT_FALSE(shows(greyFrame(130)));
    const QImage good = greyFrame(110);
    ASSERT_TRUE(shows(good));
    EXPECT_EQ(widget.snapshotFrame(greyFrame(111)), greyFrame(111)); // settled: the frame itself

    // Away again: the snapshot is the last good frame, never the bracket frame decoded.
    widget.noteExposureTransition(-7, 100);
    const QImage bracket = greyFrame(15);
    EXPECT_EQ(widget.snapshotFrame(bracket), good);
}

TEST_F(CyclingDisplay, OneDarkFrameAfterSettlingIsSkippedAgainstABrightReference)
{
    ASSERT_TRUE(shows(greyFrame(120)));
    widget.noteExposureTransition(300, 100);
    widget.noteExposureTransition(100, 100);
    EXPECT_FALSE(shows(greyFrame(200)));
    EXPECT_FALSE(shows(greyFrame(200)));
    ASSERT_TRUE(shows(greyFrame(200))); // reference 200

    widget.noteExposureTransition(300, 100);
    widget.noteExposureTransition(100, 100);
    EXPECT_FALSE(shows(greyFrame(200)));
    EXPECT_FALSE(shows(greyFrame(200)));
    EXPECT_FALSE(shows(greyFrame(171))); // below 0.86 x 200 = 172
    const QImage dim = greyFrame(100);
    ASSERT_TRUE(shows(dim)); // accepted whatever its brightness
    EXPECT_EQ(widget.displayedFrame(), dim);

    // The new reference is 100 (< 150): no extra skip next time.
    widget.noteExposureTransition(300, 100);
    widget.noteExposureTransition(100, 100);
    EXPECT_FALSE(shows(greyFrame(50)));
    EXPECT_FALSE(shows(greyFrame(50)));
    EXPECT_TRUE(shows(greyFrame(50)));
}

TEST_F(CyclingDisplay, SwitchingOffShowsEveryFrameAndSnapshotsTheFrame)
{
    ASSERT_TRUE(shows(greyFrame(100)));
    widget.noteExposureTransition(300, 100);
    EXPECT_FALSE(shows(greyFrame(240)));
    widget.setCyclingDisplay(false);
    const QImage frame = greyFrame(30);
    EXPECT_TRUE(shows(frame));
    EXPECT_EQ(widget.displayedFrame(), frame);
    EXPECT_EQ(widget.snapshotFrame(frame), frame);
}

TEST_F(CyclingDisplay, NullFrameResetsToTheCard)
{
    ASSERT_TRUE(shows(greyFrame(100)));
    widget.displayFrame(QImage());
    EXPECT_TRUE(widget.displayedFrame().isNull());
    widget.noteExposureTransition(300, 100);
    EXPECT_TRUE(shows(greyFrame(240))); // nothing on screen: the first frame is shown
}

// Detection hint

DetectionGeometryHint hintOf(int kind, int corners = 4)
{
    DetectionGeometryHint hint;
    hint.kind = kind;
    hint.label = QStringLiteral("DM clean 16x16");
    for (int i = 0; i < corners; ++i)
        hint.corners << QPointF(100 + 50 * (i % 2), 100 + 50 * (i / 2));
    return hint;
}

TEST(DetectionHint, ExpiresWithItsTimerAndIgnoresRejectedOnesWithoutDiagnostics)
{
    ScannerWidget widget;
    auto *timer = widget.findChild<QTimer *>(QStringLiteral("hintTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 1500);
    EXPECT_TRUE(timer->isSingleShot());

    widget.setDetectionGeometry(hintOf(1));
    ASSERT_TRUE(widget.detectionHint());
    EXPECT_TRUE(timer->isActive());

    widget.setDetectionGeometry(hintOf(2)); // rejected: left alone
    EXPECT_EQ(widget.detectionHint()->kind, 1);
    EXPECT_TRUE(timer->isActive());

    QMetaObject::invokeMethod(timer, "timeout");
    EXPECT_FALSE(widget.detectionHint());

    widget.setDiagnosticHintsVisible(true);
    widget.setDetectionGeometry(hintOf(2));
    EXPECT_EQ(widget.detectionHint()->kind, 2);
    widget.setDiagnosticHintsVisible(false);
    EXPECT_FALSE(widget.detectionHint());
    EXPECT_FALSE(timer->isActive());

    widget.setDetectionGeometry(hintOf(0, 3)); // stored, though never drawn
    EXPECT_TRUE(widget.detectionHint());
    widget.resetDisplay();
    EXPECT_FALSE(widget.detectionHint());
    EXPECT_FALSE(timer->isActive());
}

// Overlay card repaints

class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(OverlayCard, RepaintsOnlyForChangedTexts)
{
    ScannerWidget widget;
    widget.resize(640, 480);
    showActive(widget);
    PaintCounter counter;
    widget.installEventFilter(&counter);
    const auto paintsAfter = [&](auto change) {
        QApplication::processEvents();
        counter.paints = 0;
        change();
        QApplication::processEvents();
        return counter.paints;
    };
    EXPECT_EQ(paintsAfter([&] { widget.setOverlayState(ScannerWidget::CameraError); }), 1);
    EXPECT_EQ(paintsAfter([&] { widget.setErrorOverlayText("Нет доступа", "Проверьте"); }), 1);
    EXPECT_EQ(paintsAfter([&] { widget.setErrorOverlayText("Нет доступа", "Проверьте"); }), 0);
    // Another state empties the texts, so the same texts count as new afterwards.
    widget.setOverlayState(ScannerWidget::Ready);
    widget.setOverlayState(ScannerWidget::CameraError);
    EXPECT_EQ(paintsAfter([&] { widget.setErrorOverlayText("Нет доступа", "Проверьте"); }), 1);
    // With a frame on screen the card is not drawn: no repaint for it.
    widget.displayFrame(greyFrame(100));
    EXPECT_EQ(paintsAfter([&] { widget.setOverlayState(ScannerWidget::Starting); }), 0);
}

} // namespace

namespace {

TEST(ScannerPaint, CardBackgroundAndZoneDimming)
{
    ScannerWidget widget;
    widget.resize(640, 480);
    showActive(widget);
    const QImage card = widget.grab().toImage();
    EXPECT_EQ(card.pixelColor(100, 100), QColor(0x2E, 0x1A, 0x1E));

    // 1920 x 1080 in 640 x 480: image rows 60 .. 419; zone (300, 300, 600, 300) covers widget
    // pixels (100, 160) .. (299, 259).
    widget.setManualZoneEnabled(true);
    widget.displayFrame(greyFrame(200, 1920, 1080));
    widget.setScanZone(QRect(300, 300, 600, 300));
    const QImage live = widget.grab().toImage();
    EXPECT_EQ(live.pixelColor(20, 20), QColor(0x2E, 0x1A, 0x1E)); // letterbox band
    EXPECT_EQ(qRed(live.pixel(200, 230)), 200);                   // inside the zone
    for (const QPoint outside : {QPoint(50, 100), QPoint(500, 200), QPoint(200, 350),
                                 QPoint(200, 100), QPoint(400, 400)}) {
        const int dimmed = 200 * 155 / 255; // black at alpha 100 over the grey
        EXPECT_NEAR(qRed(live.pixel(outside)), dimmed, 2) << outside.x() << "," << outside.y();
    }
}

// The outline of a found symbol: its edge in the outline colour, a faint tint inside, and
// nothing on the letterbox band around the picture even when the outline runs past it.
TEST(ScannerPaint, DetectionOutlineTintsTheSymbolInsideThePicture)
{
    ScannerWidget widget;
    widget.resize(640, 480);
    showActive(widget);
    widget.displayFrame(greyFrame(100, 1920, 1080)); // image rows 60 .. 419, a third of the frame
    DetectionGeometryHint hint;
    hint.kind = 0;
    hint.label = QStringLiteral("DM clean 16x16");
    // Widget (100, 20) .. (300, 360): the top runs into the band above the picture.
    hint.corners = {QPointF(300, -120), QPointF(900, -120), QPointF(900, 900), QPointF(300, 900)};
    widget.setDetectionGeometry(hint);
    const QImage painted = widget.grab().toImage();

    const QColor green(0x34, 0xC7, 0x59);
    const auto tinted = [](int grey, int colour) { return grey + (colour - grey) * 35 / 255.0; };
    const QColor inside = painted.pixelColor(250, 300);
    EXPECT_NEAR(inside.red(), tinted(100, green.red()), 2);
    EXPECT_NEAR(inside.green(), tinted(100, green.green()), 2);
    EXPECT_NEAR(inside.blue(), tinted(100, green.blue()), 2);
    for (const QPoint edge : {QPoint(100, 250), QPoint(300, 250), QPoint(200, 360)})
        EXPECT_EQ(painted.pixelColor(edge), green) << edge.x() << "," << edge.y();
    for (const QPoint band : {QPoint(200, 40), QPoint(100, 40), QPoint(200, 59)})
        EXPECT_EQ(painted.pixelColor(band), QColor(0x2E, 0x1A, 0x1E))
            << band.x() << "," << band.y();
    EXPECT_EQ(qRed(painted.pixel(50, 300)), 100); // outside the outline: the frame as it is
}

// What the window holds on screen right now, without waiting for any scheduled paint.
QImage onScreen(QWidget &widget)
{
    QBackingStore *store = widget.window()->backingStore();
    QPaintDevice *device = store ? store->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return {};
    return static_cast<QImage *>(device)->copy(widget.rect());
}

DetectionGeometryHint cleanOutline(QPointF topLeft)
{
    DetectionGeometryHint hint;
    hint.kind = 0;
    hint.label = QStringLiteral("DM clean 16x16");
    const QPointF side(300, 300); // frame pixels: 100 widget pixels
    hint.corners = {topLeft, topLeft + QPointF(side.x(), 0), topLeft + side,
                    topLeft + QPointF(0, side.y())};
    return hint;
}

// Runs the calls queued so far, not the scheduled paints.
void runQueuedCalls()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// A clean outline is on screen once the reports queued before it have run, ahead of any
// scheduled paint: it replaces the previous outline without a trace, and a frame still waiting
// for its paint comes with it in the same pass.
TEST(ScannerPaint, CleanOutlineIsOnScreenBeforeTheNextPaint)
{
    ScannerWidget widget;
    widget.resize(640, 480);
    showActive(widget);
    widget.displayFrame(greyFrame(100, 1920, 1080)); // image rows 60 .. 419, a third
    QCoreApplication::processEvents();
    const QColor green(0x34, 0xC7, 0x59);

    widget.setDetectionGeometry(cleanOutline({150, 300})); // widget (50, 160) .. (150, 260)
    runQueuedCalls();
    ASSERT_FALSE(onScreen(widget).isNull());
    EXPECT_EQ(onScreen(widget).pixelColor(50, 230), green);

    widget.setDetectionGeometry(cleanOutline({600, 600}));  // replaced before it was painted
    widget.setDetectionGeometry(cleanOutline({1200, 600})); // widget (400, 260) .. (500, 360)
    runQueuedCalls();
    QImage screen = onScreen(widget);
    EXPECT_EQ(screen.pixelColor(400, 330), green);
    EXPECT_EQ(qRed(screen.pixel(50, 230)), 100); // the old outline is gone
    EXPECT_EQ(qRed(screen.pixel(100, 165)), 100);
    EXPECT_EQ(qRed(screen.pixel(200, 330)), 100); // the one never painted left nothing

    widget.displayFrame(greyFrame(180, 1920, 1080)); // scheduled, not yet painted
    widget.setDetectionGeometry(cleanOutline({150, 300}));
    runQueuedCalls();
    screen = onScreen(widget);
    EXPECT_EQ(screen.pixelColor(50, 230), green);
    EXPECT_EQ(qRed(screen.pixel(400, 330)), 180);
    EXPECT_EQ(qRed(screen.pixel(600, 100)), 180); // far from both outlines: the new frame
}

// The decoder queues a confirmed code right behind its clean outline, and the code turns the
// page: the hidden view then paints nothing.
TEST(ScannerPaint, CleanOutlineOfAPageTurnedAwayIsNotPainted)
{
    QStackedWidget pages;
    auto *view = new ScannerWidget;
    pages.addWidget(view);
    pages.addWidget(new QWidget);
    pages.resize(640, 480);
    showActive(pages);
    view->displayFrame(greyFrame(100, 1920, 1080));
    pages.repaint(); // nothing left to paint
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    view->installEventFilter(&counter);

    // Both reports waiting, as the decoder queues them.
    QMetaObject::invokeMethod(
        view,
        [view] {
            view->setDetectionGeometry(cleanOutline({150, 300}));
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        &pages, [&pages] { pages.setCurrentIndex(1); }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    EXPECT_TRUE(view->detectionHint().has_value()); // kept for its 1500 ms

    pages.setCurrentIndex(0); // back: the outline is there
    QCoreApplication::processEvents();
    EXPECT_GE(counter.paints, 1);
    EXPECT_EQ(onScreen(*view).pixelColor(50, 230), QColor(0x34, 0xC7, 0x59));
}

} // namespace
