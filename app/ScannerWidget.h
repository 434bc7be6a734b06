#pragma once

#include "app/ScanZone.h"
#include "decoder/BarcodeDecoder.h"

#include <QFont>
#include <QImage>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

class QShortcut;

// The live picture (page 0 of the main window): every camera frame fitted into the widget with a
// crosshair, the operator's scan zone, the decoder's symbol outline for 1500 ms, and a
// camera-state card while no frame is shown. While exposure cycling runs it holds back frames
// taken at other exposures and evens out brightness jumps. GUI thread only.
class ScannerWidget : public QWidget
{
    Q_OBJECT

public:
    enum OverlayState : int
    {
        NoCamera = 0,
        Ready = 1,
        Starting = 2,
        Paused = 3, // a mandatory update is pending
        CameraError = 4,
    };

    // Mean luma of a sparse grid of pixels: of the left and right fifths, and of all of them.
    struct BrightnessSample
    {
        double edgeMean = 0;
        double mean = 0;
    };

    // Milliseconds of a monotonic clock; tests step their own.
    using MonotonicClock = std::function<qint64()>;

    explicit ScannerWidget(QWidget *parent = nullptr);
    ~ScannerWidget() override;

    // Camera-state card.
    void setOverlayState(int state);
    void setErrorOverlayText(const QString &title, const QString &subtitle);
    // The card's title and subtitle as drawn while no frame is shown.
    QStringList cardText() const;

    // Exposure cycling: the display mode and the bracket's applied and target exposures.
    void setCyclingDisplay(bool on);
    void noteExposureTransition(int appliedExposure, int targetExposure);

    // Back to the card; the scan zone stays.
    void resetDisplay();
    void setDiagnosticHintsVisible(bool on);

    // What the result page shows for a decode made on this frame: never a held-back dark frame.
    QImage snapshotFrame(const QImage &frame) const;

    // Scan zone in frame pixels; empty means none.
    void setScanZone(const QRect &zone);
    QRect scanZone() const { return zone; }
    void setManualZoneEnabled(bool on);

    // Read-only views for tests and screenshots.
    QImage displayedFrame() const { return shownFrame; }
    std::optional<DetectionGeometryHint> detectionHint() const { return hint; }
    void setClock(MonotonicClock clock);

    static BrightnessSample measureBrightness(const QImage &frame);
    static QImage brightenFrame(const QImage &frame, double current, double peak);

public slots:
    void displayFrame(const QImage &frame);
    void setDetectionGeometry(const DetectionGeometryHint &hint);
    void clearDetectionGeometry();

signals:
    void roiChanged(QRect roi);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Display (ScannerWidget.cpp)
    QRectF computeImageRect() const;
    void applyFrame(const QImage &image, bool firstFrame, bool sizeChanged);
    void dropZoneForNewFrameSize();
    void displayCyclingFrame(const QImage &frame, bool firstFrame, bool sizeChanged);
    void clearCyclingState();
    double historyPeak() const;

    // Painting (ScannerWidgetPaint.cpp)
    void drawOverlayCard(QPainter &painter) const;
    void drawFrame(QPainter &painter);
    std::optional<QRect> drawZone(QPainter &painter) const;
    void drawHint(QPainter &painter, const std::optional<QRect> &zoneCaption) const;
    // Where a hint is drawn: its outline and label box in widget coordinates (the label moved
    // off the zone's caption when one is given).
    struct HintShape
    {
        QPolygonF outline;
        QRectF label;
    };
    HintShape hintShape(const DetectionGeometryHint &shown,
                        const std::optional<QRect> &zoneCaption) const;
    // The widget pixels a hint paints over, while no zone (or rubber band) is drawn.
    QRect hintArea(const DetectionGeometryHint &shown) const;
    // A clean outline's own repaint, queued behind the reports already waiting.
    void paintCleanOutline();
    const QFont &hintLabelFont() const;

    // Zone editing (ScannerWidgetZone.cpp)
    void startDrag(QPoint pos, bool activation, bool onCaption);
    void endZoneEdit();
    void clearEditingMembers();
    bool isEditing() const;
    void clearScanZone();
    void handleEscape();
    void onActivationChanged(bool active);
    void refreshHover();
    void updateHover(QPoint pos);
    void setCaptionHovered(bool hovered);
    void updateEscapeShortcut();
    bool insideImage(QPoint pos) const;
    bool visibleInActiveWindow() const;
    QRect frameToWidget(const QRect &frameZone) const;
    QRect widgetToFrame(const QRect &widgetRect) const;
    QPoint clampToImage(QPoint pos) const;
    scanzone::PixelBounds imagePixelBounds() const;
    scanzone::ZoneCaption captionLayout(const QRect &zoneInWidget, bool withClose) const;
    scanzone::ZoneCaption storedZoneCaption() const;
    QFont captionFont() const;

    QImage shownFrame;
    // shownFrame scaled to the pixels it covers, and the frame it was made from: a detection
    // outline repaints the same frame, and then the paint is a plain copy.
    QImage scaledFrame;
    qint64 scaledFrameKey = 0;
    int overlayState = NoCamera;
    QString overlayTitle;
    QString overlaySubtitle;
    QRect zone;
    QSize shownFrameSize;
    QRectF imageRect;
    std::optional<DetectionGeometryHint> hint;
    // The outline the screen shows while a clean outline's repaint is queued.
    std::optional<DetectionGeometryHint> outlineOnScreen;
    bool cleanOutlinePaintQueued = false;
    // The hint label's font, made from the widget's font once rather than on every paint.
    mutable QFont hintFontSource;
    mutable QFont hintFont;
    QTimer hintTimer{this}; // a child, destroyed before the widget's base
    bool diagnosticHints = false;
    bool cyclingDisplay = false;
    std::deque<BrightnessSample> brightnessHistory;
    QSize statsFrameSize;
    QImage lastGoodFrame;
    int holdCount = 0;
    bool transitionArmed = false;
    int appliedExposure = -3;
    int targetExposure = -3;
    int settleCountdown = 0;
    bool darkFrameSkipped = true;
    bool settled = false;
    double referenceBrightness = 0;

    bool manualZoneEnabled = false;
    bool dragging = false;
    bool rubberBandShown = false;
    bool pressOnCaption = false;
    bool captionHovered = false;
    bool pressOutsideZone = false;
    bool wasDeactivated = false;
    bool justActivated = false;
    bool activationClick = false;
    qint64 activationStartMs = -1; // -1: not started
    QPoint pressAnchor;
    QRect rubberBand;
    QShortcut *escapeShortcut = nullptr;
    MonotonicClock clock;
};
