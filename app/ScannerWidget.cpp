/*
 * Decides which camera frames reach the screen and keeps the outline hint and the overlay state
 * that go with them. displayFrame is the entry: a null frame resets the display, a plain stream
 * goes straight to applyFrame, and a cycling one passes through displayCyclingFrame, which may
 * hold a frame back or brighten it. That choice rests on recent brightness until
 * noteExposureTransition arms the exposure logic, and from then on the reported exposures decide.
 * snapshotFrame makes a similar choice for a still picture without touching that state. Outlines
 * arrive separately and expire by timer.
 */
#include "app/ScannerWidget.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QRegion>
#include <QShortcut>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace {

constexpr int hintLifeMs = 1500;
constexpr std::size_t historyLength = 32;
constexpr double peakThreshold = 80;      // below it, neither skipping nor brightening
constexpr double darkSkipRatio = 0.52;    // a frame this much darker than the peak is held back
constexpr double brightenRatio = 0.92;    // below this share of the peak a frame is brightened
constexpr int maxDarkHolds = 3;           // consecutive dark frames held back at most
constexpr int maxTransitionHolds = 10;    // frames held back while the exposure is away
constexpr int settleFrames = 2;           // frames skipped after the exposure returned
constexpr double settledDarkRatio = 0.86; // one more skip for a frame darker than the reference
// The extra skip applies only when the reference is at least this bright; after a dimmer one a
// darker frame is accepted at once.
constexpr double brightReference = 150;

// The weights add up to 256, so the shift replaces a division and white stays 255.
inline int luma(int r, int g, int b)
{
    return (150 * g + 77 * r + 29 * b) >> 8;
}

} // namespace

ScannerWidget::ScannerWidget(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMouseTracking(true);
    hintTimer.setObjectName(QStringLiteral("hintTimer"));
    hintTimer.setSingleShot(true);
    hintTimer.setInterval(hintLifeMs);
    connect(&hintTimer, &QTimer::timeout, this, &ScannerWidget::clearDetectionGeometry);

    escapeShortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Window-wide, so Escape works without the focus being here. It starts disabled because an
    // enabled shortcut would take the key from the rest of the window; applyFrame has its state
    // updated with the first frame.
    escapeShortcut->setContext(Qt::WindowShortcut);
    escapeShortcut->setAutoRepeat(false);
    escapeShortcut->setEnabled(false);
    connect(escapeShortcut, &QShortcut::activated, this, &ScannerWidget::handleEscape);

    // Milliseconds since construction, unaffected by changes to the system time. The function owns
    // the timer through the shared pointer, so copies of it count from the same start.
    auto monotonic = std::make_shared<QElapsedTimer>();
    monotonic->start();
    clock = [monotonic] { return monotonic->elapsed(); };
}

ScannerWidget::~ScannerWidget() = default;

void ScannerWidget::setClock(MonotonicClock newClock)
{
    // An empty function is ignored, so clock stays callable.
    if (newClock)
        clock = std::move(newClock);
}

void ScannerWidget::setOverlayState(int state)
{
    // Done before the comparison below, so leftover error texts are cleared even when the state is
    // unchanged.
    if (state != CameraError) {
        overlayTitle.clear();
        overlaySubtitle.clear();
    }
    if (state == overlayState)
        return;
    overlayState = state;
    if (shownFrame.isNull())
        update();
}

void ScannerWidget::setErrorOverlayText(const QString &title, const QString &subtitle)
{
    if (title == overlayTitle && subtitle == overlaySubtitle)
        return;
    overlayTitle = title;
    overlaySubtitle = subtitle;
    if (shownFrame.isNull() && overlayState == CameraError)
        update();
}

// Forgets what was learnt from earlier frames but leaves transitionArmed and the two exposures
// alone, so a new frame size in the middle of a transition does not end it. darkFrameSkipped =
// true means that no extra skip is available; only a completed transition grants one.
void ScannerWidget::clearCyclingState()
{
    brightnessHistory.clear();
    holdCount = 0;
    settleCountdown = 0;
    darkFrameSkipped = true;
    settled = false;
    referenceBrightness = 0;
    lastGoodFrame = QImage();
}

void ScannerWidget::setCyclingDisplay(bool on)
{
    if (on == cyclingDisplay)
        return;
    cyclingDisplay = on;
    clearCyclingState();
    transitionArmed = false;
}

void ScannerWidget::noteExposureTransition(int applied, int target)
{
    // Read before the fields are overwritten, since it tells whether the previous report left the
    // exposure away from its target. Reports of (-3, -6) and then (-6, -6), applied first, start
    // the settling; repeating (-6, -6) starts nothing new and leaves a running countdown alone.
    const bool wasPending = transitionArmed && targetExposure != appliedExposure;
    transitionArmed = true;
    targetExposure = target;
    appliedExposure = applied;
    // Each report grants a fresh allowance of held frames.
    holdCount = 0;
    if (applied != target) {
        settled = false;
    } else if (wasPending) {
        settleCountdown = settleFrames;
        darkFrameSkipped = false;
        settled = false;
    }
}

// Returns to the state without a picture. shownFrameSize is not cleared here, so if the next
// stream has another frame size, its first frame still counts as a size change and drops the zone.
void ScannerWidget::resetDisplay()
{
    shownFrame = QImage();
    imageRect = QRectF();
    clearCyclingState();
    statsFrameSize = QSize();
    appliedExposure = -3;
    targetExposure = -3;
    transitionArmed = false;
    captionHovered = false;
    endZoneEdit();
    hintTimer.stop();
    hint.reset();
    unsetCursor();
    update();
}

void ScannerWidget::setDiagnosticHintsVisible(bool on)
{
    if (on == diagnosticHints)
        return;
    diagnosticHints = on;
    if (!on && hint && hint->kind == 2)
        clearDetectionGeometry();
}

void ScannerWidget::setDetectionGeometry(const DetectionGeometryHint &newHint)
{
    if (newHint.kind == 2 && !diagnosticHints)
        return;
    if (newHint.kind != 0) {
        hint = newHint;
        hintTimer.start();
        update();
        return;
    }
    // A clean outline is the operator's cue to hold still: it is painted before the next frame,
    // as soon as the reports already queued have run. The decoder queues a confirmed code right
    // behind its outline; that turns the page, and then there is nothing to paint.
    const bool queued = cleanOutlinePaintQueued;
    // If several outlines arrive before the queued paint runs, only the first records what is on
    // screen. Overwriting it would leave the pixels of the outline actually painted out of the
    // repaint area.
    if (!queued)
        outlineOnScreen = hint;
    hint = newHint;
    hintTimer.start();
    if (queued)
        return;
    cleanOutlinePaintQueued = true;
    // The queued call runs after the events already posted to this widget, and having this as its
    // context cancels it if the widget is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { paintCleanOutline(); }, Qt::QueuedConnection);
}

void ScannerWidget::paintCleanOutline()
{
    // Both members are emptied before any return, so a skipped paint still leaves the next outline
    // free to queue its own.
    if (!std::exchange(cleanOutlinePaintQueued, false))
        return;
    const std::optional<DetectionGeometryHint> before = std::exchange(outlineOnScreen, {});
    if (!isVisible() || !hint)
        return;
    // Only the old and the new outline's pixels change (a zone's caption may move the label:
    // then all of them); any other pending change is painted in the same pass.
    if (!zone.isEmpty() || dragging) {
        repaint();
        return;
    }
    QRegion area(hintArea(*hint));
    if (before)
        area += hintArea(*before);
    repaint(area);
}

void ScannerWidget::clearDetectionGeometry()
{
    hintTimer.stop();
    if (!hint)
        return;
    hint.reset();
    update();
}

QRectF ScannerWidget::computeImageRect() const
{
    return scanzone::imageRectFor(size(), shownFrame.size());
}

void ScannerWidget::dropZoneForNewFrameSize()
{
    if (!zone.isEmpty())
        setScanZone(QRect());
    else
        endZoneEdit();
}

void ScannerWidget::displayFrame(const QImage &frame)
{
    if (frame.isNull()) {
        resetDisplay();
        return;
    }
    // Both flags must be taken here, because applyFrame overwrites the members they come from.
    // While a resized frame is held back, shownFrameSize keeps its old value and the next frame
    // reports the change again.
    const bool firstFrame = shownFrame.isNull();
    const bool sizeChanged = shownFrameSize.isValid() && shownFrameSize != frame.size();
    if (sizeChanged)
        dropZoneForNewFrameSize();
    if (!cyclingDisplay)
        applyFrame(frame, firstFrame, sizeChanged);
    else
        displayCyclingFrame(frame, firstFrame, sizeChanged);
}

double ScannerWidget::historyPeak() const
{
    double peak = 0;
    for (const BrightnessSample &sample : brightnessHistory)
        peak = std::max(peak, sample.edgeMean);
    return peak;
}

void ScannerWidget::displayCyclingFrame(const QImage &frame, bool firstFrame, bool sizeChanged)
{
    // Brightness samples from another frame size are not compared with new ones, so learning
    // starts over.
    if (frame.size() != statsFrameSize) {
        statsFrameSize = frame.size();
        clearCyclingState();
    }
    // Nothing is held back while the screen is empty; the first frame is shown whatever its
    // brightness.
    const bool frameShown = !shownFrame.isNull();

    if (!transitionArmed) {
        const BrightnessSample sample = measureBrightness(frame);
        brightnessHistory.push_back(sample);
        while (brightnessHistory.size() > historyLength)
            brightnessHistory.pop_front();
        const double peak = historyPeak();
        // The peak includes this frame's own sample. With a peak of 200, an edge mean below 104 is
        // held back, one from 104 up to 184 is brightened, and a brighter one is shown as it is.
        // After three holds in a row a fourth dark frame is shown brightened, and the count starts
        // again.
        if (frameShown && peak >= peakThreshold && holdCount < maxDarkHolds &&
            sample.edgeMean < darkSkipRatio * peak) {
            ++holdCount;
            return;
        }
        holdCount = 0;
        if (peak >= peakThreshold && sample.edgeMean < brightenRatio * peak)
            applyFrame(brightenFrame(frame, sample.edgeMean, peak), firstFrame, sizeChanged);
        else
            applyFrame(frame, firstFrame, sizeChanged);
        return;
    }

    if (appliedExposure == targetExposure) {
        // Frames right after the exposure's return may still carry the old setting. They are
        // dropped, or shown when the screen is empty, but do not become the reference or
        // lastGoodFrame.
        if (settleCountdown > 0) {
            --settleCountdown;
            if (frameShown)
                return;
            applyFrame(frame, firstFrame, sizeChanged);
            return;
        }
        const double mean = measureBrightness(frame).mean;
        // With a reference of 160 the limit is 137.6, so a frame with mean 130 is skipped once. If
        // the next one is as dark, the scene itself counts as darker and 130 becomes the new
        // reference. After clearCyclingState the reference is 0 and the check cannot apply.
        if (!darkFrameSkipped && frameShown && referenceBrightness >= brightReference &&
            mean < settledDarkRatio * referenceBrightness) {
            darkFrameSkipped = true;
            return;
        }
        holdCount = 0;
        darkFrameSkipped = true;
        settled = true;
        referenceBrightness = mean;
        lastGoodFrame = frame;
        applyFrame(frame, firstFrame, sizeChanged);
        return;
    }

    // While the exposure is away the last picture stays for up to ten frames. holdCount then
    // remains at the limit, so later frames are shown until the next report resets it and the view
    // does not freeze.
    if (frameShown && holdCount < maxTransitionHolds) {
        ++holdCount;
        return;
    }
    applyFrame(frame, firstFrame, sizeChanged);
}

void ScannerWidget::applyFrame(const QImage &image, bool firstFrame, bool sizeChanged)
{
    shownFrame = image;
    shownFrameSize = image.size();
    // Must follow the new shownFrame, whose size it uses, and precede the hover refresh, so that
    // the pointer is judged against the new picture.
    imageRect = computeImageRect();
    if (sizeChanged)
        dropZoneForNewFrameSize();
    if (firstFrame)
        updateEscapeShortcut();
    if (firstFrame || sizeChanged) {
        if (visibleInActiveWindow()) {
            refreshHover();
        } else {
            captionHovered = false;
            // During a drag the cursor is kept, as it belongs to the running gesture.
            if (!dragging)
                unsetCursor();
        }
    }
    update();
}

// Follows the rules of displayCyclingFrame, but adds no sample and counts no hold, so taking a
// snapshot does not disturb the live view.
QImage ScannerWidget::snapshotFrame(const QImage &frame) const
{
    if (!cyclingDisplay || frame.isNull())
        return frame;
    if (!transitionArmed) {
        const double peak = historyPeak();
        if (brightnessHistory.empty() || peak < peakThreshold)
            return frame;
        const double current = measureBrightness(frame).edgeMean;
        // Too dark to keep, so the picture on screen stands in. Unlike the live view there is no
        // limit on how often this happens.
        if (!shownFrame.isNull() && current < darkSkipRatio * peak)
            return shownFrame;
        if (current < brightenRatio * peak)
            return brightenFrame(frame, current, peak);
        return frame;
    }
    // Until a frame has been accepted at the target exposure, the last accepted one is preferred,
    // then whatever is shown. The frame itself is the last resort, when neither exists.
    if (appliedExposure != targetExposure || settleCountdown > 0 || !settled) {
        if (!lastGoodFrame.isNull())
            return lastGoodFrame;
        if (!shownFrame.isNull())
            return shownFrame;
    }
    return frame;
}

// Averages a coarse grid instead of every pixel: 1920x1080 uses steps of 30 and 22, which makes 64
// columns by 50 rows. edgeMean covers only the outer fifths, here x below 384 or from 1536, so an
// object held in the middle hardly affects it. Frames under 8 pixels on a side give an empty
// sample.
ScannerWidget::BrightnessSample ScannerWidget::measureBrightness(const QImage &frame)
{
    if (frame.isNull() || frame.width() < 8 || frame.height() < 8)
        return {};
    QImage converted;
    const QImage *image = &frame;
    switch (frame.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_Grayscale8:
        break;
    default:
        // Other formats become RGB32, so the default branch in the loop meets only formats stored
        // as one QRgb per pixel.
        converted = frame.convertToFormat(QImage::Format_RGB32);
        if (converted.isNull())
            return {};
        image = &converted;
    }

    const int width = image->width();
    const int height = image->height();
    // At least 1, or the loops would not advance on images under 48 rows or 64 columns.
    const int rowStep = std::max(1, height / 48);
    const int columnStep = std::max(1, width / 64);
    const int bandLeft = width / 5;
    const int bandRight = (4 * width) / 5;
    const QImage::Format format = image->format();
    qint64 sum = 0;
    qint64 count = 0;
    qint64 edgeSum = 0;
    qint64 edgeCount = 0;
    for (int y = 0; y < height; y += rowStep) {
        const uchar *line = image->constScanLine(y);
        for (int x = 0; x < width; x += columnStep) {
            int value = 0;
            switch (format) {
            case QImage::Format_RGB888: {
                const uchar *p = line + 3 * x;
                value = luma(p[0], p[1], p[2]);
                break;
            }
            case QImage::Format_BGR888: {
                const uchar *p = line + 3 * x;
                value = luma(p[2], p[1], p[0]);
                break;
            }
            case QImage::Format_RGBX8888:
            case QImage::Format_RGBA8888:
            case QImage::Format_RGBA8888_Premultiplied: {
                const uchar *p = line + 4 * x;
                value = luma(p[0], p[1], p[2]);
                break;
            }
            case QImage::Format_Grayscale8:
                value = line[x];
                break;
            default: {
                const QRgb rgb = reinterpret_cast<const QRgb *>(line)[x];
                value = luma(qRed(rgb), qGreen(rgb), qBlue(rgb));
            }
            }
            sum += value;
            ++count;
            if (x < bandLeft || x >= bandRight) {
                edgeSum += value;
                ++edgeCount;
            }
        }
    }
    BrightnessSample sample;
    sample.mean = double(sum) / double(count);
    sample.edgeMean = edgeCount > 0 ? double(edgeSum) / double(edgeCount) : sample.mean;
    return sample;
}

QImage ScannerWidget::brightenFrame(const QImage &frame, double current, double peak)
{
    if (frame.isNull() || current <= 1 || peak <= 1)
        return frame;
    const QImage source = frame.convertToFormat(QImage::Format_RGB32);
    if (source.isNull())
        return frame;
    QImage out(source.size(), QImage::Format_RGB32);
    if (out.isNull())
        return frame;
    const double ratio = std::clamp(current / peak, 0.45, 1.0);
    const double gain = std::clamp(peak / std::max(current, 40.0), 1.0, 1.48);
    const double gamma = std::clamp(1.0 - (1.0 - ratio) * 1.85, 0.44, 1.0);
    // The power function runs 256 times per frame instead of three times per pixel.
    std::array<int, 256> lut{};
    for (int v = 0; v < 256; ++v) {
        const double x = std::clamp(v * gain / 255.0, 0.0, 1.0);
        lut[v] = std::clamp(int(std::floor(std::pow(x, gamma) * 255.0 + 0.5)), 0, 255);
    }
    const int width = source.width();
    for (int y = 0; y < source.height(); ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int r = qRed(in[x]);
            const int g = qGreen(in[x]);
            const int b = qBlue(in[x]);
            const int l = luma(r, g, b);
            int nr = lut[r];
            int ng = lut[g];
            int nb = lut[b];
            if (l < 40) {
                // Deep shadows lose their colour cast instead of turning into saturated noise.
                const int w = 55 + (45 * l) / 40;
                // Still multiplied by its percentage; the division by 100 follows once the colour
                // part is added.
                const int grey = (100 - w) * lut[l];
                nr = (w * nr + grey) / 100;
                ng = (w * ng + grey) / 100;
                nb = (w * nb + grey) / 100;
            }
            line[x] = qRgb(nr, ng, nb);
        }
    }
    return out;
}
