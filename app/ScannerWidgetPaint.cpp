/*
 * Paints the widget from its current members in one pass. With no frame shown it draws a card with
 * an icon and two texts; otherwise it recomputes imageRect, copies a cached scaled frame that
 * already holds the crosshair, dims the picture outside the zone and draws the detection outline
 * last. That order matters: the zone step returns the rectangle of its caption, and the outline
 * step moves its label off it. The rounded clip set at the start gives way to a plain rectangle
 * where the picture stays off the corners, always between save and restore, so the next step finds
 * the rounded clip again.
 */
#include "app/ScannerWidget.h"

#include "platform/PlatformAdvice.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const QColor background(0x2E, 0x1A, 0x1E);
const QColor border(0xE0, 0xD3, 0xB8);
const QColor zoneColour(0xDA, 0xE0, 0x72);

QColor withAlpha(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour;
}

// One pixel narrower and lower than the widget, so that the 1-pixel border drawn along it keeps
// its right and bottom edges inside: a 640 by 480 widget gives 639 by 479.
QRectF insetFrameRect(const QWidget &widget)
{
    return QRectF(widget.rect().adjusted(0, 0, -1, -1));
}

// Nearest-pixel scale on this thread. QImage::scaled paints through the raster engine, which
// hands a large image to Qt's thread pool and waits for it: on a busy machine that wait took
// tens of milliseconds of the GUI thread.
QImage scaledNearest(const QImage &source, QSize size)
{
    // Four bytes per pixel on both sides is what lets the loops below read and write rows as QRgb,
    // whatever format the source had.
    const QImage in = source.convertToFormat(QImage::Format_RGB32);
    QImage out(size, QImage::Format_RGB32);
    // An empty source or a failed allocation gives a null image. Its size then differs from the
    // target in drawFrame, so the next paint tries again.
    if (in.isNull() || out.isNull())
        return {};
    // The column mapping is the same for every row, so it is worked out once. Each output pixel
    // takes the source pixel under its centre: going from 1920 to 640 columns, x = 0 gives 1 *
    // 1920 / 1280 = 1, the middle of source columns 0 to 2.
    std::vector<int> columns(size_t(size.width()));
    for (int x = 0; x < size.width(); ++x)
        columns[size_t(x)] =
            std::min(in.width() - 1, int((qint64(x) * 2 + 1) * in.width() / (2 * size.width())));
    for (int y = 0; y < size.height(); ++y) {
        // The same centre rule for rows. The qint64 product cannot overflow an int at large sizes,
        // and the min keeps the index on the last row at most.
        const int row =
            std::min(in.height() - 1, int((qint64(y) * 2 + 1) * in.height() / (2 * size.height())));
        const auto *from = reinterpret_cast<const QRgb *>(in.constScanLine(row));
        auto *to = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            to[x] = from[columns[size_t(x)]];
    }
    return out;
}

// White at alpha 80 over one row and one column, as a 1-pixel pen draws the crosshair.
void blendCrosshair(QImage &image, int column, int row)
{
    // Integer blend with rounding: 0 becomes 80, 100 becomes 149 and 255 stays 255. The pixel
    // where the two lines cross is blended twice, so black ends at 135 there.
    const auto over = [](QRgb pixel) {
        const auto blend = [](int c) { return c + ((255 - c) * 80 + 127) / 255; };
        return qRgb(blend(qRed(pixel)), blend(qGreen(pixel)), blend(qBlue(pixel)));
    };
    // A position outside the image is skipped. A null image has no rows or columns, so it passes
    // through untouched.
    if (row >= 0 && row < image.height()) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(row));
        for (int x = 0; x < image.width(); ++x)
            line[x] = over(line[x]);
    }
    if (column >= 0 && column < image.width()) {
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            line[column] = over(line[column]);
        }
    }
}

// True when `area` stays off the four rounded corners of the widget's frame `inset`: there the
// rounded clip equals a plain rectangle one, and a plain clip keeps Qt's fills on this thread
// (through a path clip each span is clipped apart, and long span runs are split across Qt's
// thread pool while the GUI thread waits).
bool clearOfCorners(const QRect &area, const QRect &inset)
{
    // Must equal the radius of the rounded clip in paintEvent. QRect::right() and bottom() name
    // the last pixel inside, hence the + 1 below: with right at 638 the corner box covers 635 to
    // 638.
    constexpr int radius = 4;
    const QSize corner(radius, radius);
    return !area.intersects(QRect(inset.topLeft(), corner)) &&
           !area.intersects(QRect(QPoint(inset.right() - radius + 1, inset.top()), corner)) &&
           !area.intersects(QRect(QPoint(inset.left(), inset.bottom() - radius + 1), corner)) &&
           !area.intersects(
               QRect(QPoint(inset.right() - radius + 1, inset.bottom() - radius + 1), corner));
}

// A font has either a point size or a pixel size, and the unused one reads as -1, so whichever is
// set is reduced by one. The floors are 8 points and 10 pixels; a 7-point font therefore comes
// back at 8.
QFont smallerFont(QFont font)
{
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(font.pointSizeF() - 1, 8.0));
    else if (font.pixelSize() > 0)
        font.setPixelSize(std::max(font.pixelSize() - 1, 10));
    return font;
}

struct CardTexts
{
    QString title;
    QString subtitle;
};

// Single source of the card's wording for both cardText and drawOverlayCard, so what is reported
// and what is drawn agree. The two error texts count only in the CameraError state, and each falls
// back to a default on its own when empty.
CardTexts cardTexts(int state, const QString &errorTitle, const QString &errorSubtitle)
{
    switch (state) {
    case ScannerWidget::Ready:
        return {QStringLiteral("Камера готова к работе"),
                QStringLiteral("Нажмите «Старт» для начала сканирования")};
    case ScannerWidget::Starting:
        return {QStringLiteral("Запуск камеры..."), QStringLiteral("Ожидание видеосигнала")};
    case ScannerWidget::Paused:
        return {QStringLiteral("Сканирование приостановлено"),
                QStringLiteral("Установите обновление")};
    case ScannerWidget::CameraError:
        return {errorTitle.isEmpty() ? QStringLiteral("Ошибка запуска камеры") : errorTitle,
                errorSubtitle.isEmpty()
                    ? platform::cameraErrorCardSubtitle()
                    : errorSubtitle};
    // The state is a plain int, so this covers NoCamera and every value outside the enum.
    default:
        return {QStringLiteral("Камера не подключена"),
                QStringLiteral("Подключите USB-камеру — она появится в списке автоматически")};
    }
}

} // namespace

void ScannerWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(insetFrameRect(*this), 4, 4);
    painter.setClipPath(clip);
    painter.fillRect(rect(), background);

    if (shownFrame.isNull()) {
        // Without a frame the scaled copy is of no use; dropping it frees its pixels and makes the
        // next frame rebuild it.
        scaledFrame = QImage();
        scaledFrameKey = 0;
        drawOverlayCard(painter);
    } else {
        // Recomputed before anything is drawn, because the frame, zone and hint steps all place
        // themselves by this member.
        imageRect = computeImageRect();
        drawFrame(painter); // with the crosshair

        const std::optional<QRect> caption = drawZone(painter);
        drawHint(painter, caption);
    }

    // The border goes last and unclipped: the rounded clip runs along its centre line and would
    // cut off its outer half.
    painter.setClipping(false);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(insetFrameRect(*this), 4, 4);
}

// The frame is painted on the GUI thread, and a found code waits behind the repaint that a
// clean outline asks for. So the frame is scaled once (nearest pixel, as a scaled drawImage
// samples) with the crosshair blended in, and each paint copies whole pixels; away from the
// rounded corners through a rectangle clip. Through the antialiased path, and for the long
// thin crosshair spans, the raster engine splits the blend across Qt's own thread pool and
// waits for it, which on a busy machine took milliseconds per paint.
void ScannerWidget::drawFrame(QPainter &painter)
{
    const QRect target = imageRect.toRect();
    if (target.isEmpty())
        return;
    // cacheKey changes when the image is replaced or modified, and the size check catches a
    // resized widget. While both match, a repaint is a plain copy.
    if (scaledFrameKey != shownFrame.cacheKey() || scaledFrame.size() != target.size()) {
        scaledFrame = scaledNearest(shownFrame, target.size());
        scaledFrameKey = shownFrame.cacheKey();
        // The centre is made relative to the target's corner because the crosshair goes into the
        // scaled image, not onto the widget.
        const QPointF centre = imageRect.center() - QPointF(target.topLeft());
        blendCrosshair(scaledFrame, int(std::floor(centre.x())), int(std::floor(centre.y())));
    }
    const QRect inset = insetFrameRect(*this).toRect();
    // A picture that reaches a rounded corner has to keep the path clip, or it would paint square
    // corners over the background.
    if (!clearOfCorners(target, inset)) {
        painter.drawImage(target.topLeft(), scaledFrame);
        return;
    }
    painter.save();
    // setClipRect replaces the rounded clip here instead of narrowing it; the restore below brings
    // it back for the zone and the hint.
    painter.setClipRect(inset);
    painter.drawImage(target.topLeft(), scaledFrame);
    painter.restore();
}

QStringList ScannerWidget::cardText() const
{
    const CardTexts texts = cardTexts(overlayState, overlayTitle, overlaySubtitle);
    return {texts.title, texts.subtitle};
}

// Both texts are measured first, since the block is centred by its full height and wrapped text
// can take several lines.
void ScannerWidget::drawOverlayCard(QPainter &painter) const
{
    const bool error = overlayState == CameraError;
    const CardTexts texts = cardTexts(overlayState, overlayTitle, overlaySubtitle);
    const double cx = width() / 2.0;
    const double cy = height() / 2.0;

    // Leaves 24 pixels on each side. Below a width of 168 the text keeps 120 pixels, so it may
    // reach into those margins or past the widget.
    const int textWidth = std::max(width() - 48, 120);
    QFont titleFont = painter.font();
    if (titleFont.pointSizeF() > 0)
        titleFont.setPointSizeF(titleFont.pointSizeF() + 2);
    else
        titleFont.setPixelSize(titleFont.pixelSize() + 3);
    titleFont.setWeight(QFont::DemiBold);
    const QFont subtitleFont = font();
    const int textFlags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    const QRect measureBox(0, 0, textWidth, 1000);
    const int titleH =
        QFontMetrics(titleFont).boundingRect(measureBox, textFlags, texts.title).height() + 2;
    const int subH =
        QFontMetrics(subtitleFont).boundingRect(measureBox, textFlags, texts.subtitle).height() + 2;

    // The 70 is the 56-pixel circle plus a 14-pixel gap, and the 5 separates the two texts. With
    // heights of 22 and 18 in a 400-pixel widget the block is 115 high and starts at 142.5. In a
    // low widget it starts 16 pixels from the top and may run past the bottom.
    const double blockTop = std::max(cy - (titleH + 70 + 5 + subH) / 2.0, rect().top() + 16.0);
    const double gy = blockTop + 28;

    painter.save();
    if (error) {
        painter.setPen(QPen(QColor(212, 107, 94, 150), 1.8));
        painter.setBrush(QColor(176, 48, 58, 48));
    } else {
        painter.setPen(QPen(QColor(0xC9, 0xA9, 0x61, 90), 1.5));
        painter.setBrush(QColor(0xC9, 0xA9, 0x61, 24));
    }
    painter.drawEllipse(QPointF(cx, gy), 28, 28);

    const QColor glyph = error ? QColor(0xF5, 0xB7, 0xB1) : QColor(0xE8, 0xD9, 0xA0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(glyph, 1.6));
    painter.drawRoundedRect(QRectF(cx - 13, gy - 8, 26, 17), 3, 3);
    if (error) {
        painter.setPen(QPen(glyph, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(cx, gy - 4), QPointF(cx, gy + 2));
        painter.drawPoint(QPointF(cx, gy + 5.5));
        painter.setPen(QPen(glyph, 1.6));
    } else {
        painter.drawEllipse(QPointF(cx, gy + 0.5), 4.5, 4.5);
    }
    const QPointF viewfinder[] = {
        {cx - 5, gy - 8}, {cx - 3.5, gy - 11}, {cx + 3.5, gy - 11}, {cx + 5, gy - 8}};
    painter.drawPolyline(viewfinder, 4);

    if (overlayState == NoCamera) {
        const QLineF slash(QPointF(cx - 15, gy + 13), QPointF(cx + 15, gy - 13));
        // A wider stroke in the background colour first cuts a gap into the icon, so the thin
        // slash over it stands apart from the camera's lines.
        painter.setPen(QPen(background, 4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(slash);
        painter.setPen(QPen(QColor(0xC9, 0xA9, 0x61), 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(slash);
    }

    // The offset is the circle's radius and the gap, which puts the title 70 below blockTop, as
    // the height sum above assumes.
    const QRectF titleRect(cx - textWidth / 2.0, gy + 28 + 14, textWidth, titleH);
    painter.setFont(titleFont);
    painter.setPen(QColor(0xE8, 0xD9, 0xA0));
    painter.drawText(titleRect, textFlags, texts.title);
    const QRectF subtitleRect(titleRect.left(), titleRect.bottom() + 5, textWidth, subH);
    painter.setFont(subtitleFont);
    painter.setPen(QColor(0xB9, 0xA9, 0x9B));
    painter.drawText(subtitleRect, textFlags, texts.subtitle);
    painter.restore();
}

// Draws the rubber band or else the stored zone, and returns the caption's rectangle for drawHint
// to avoid. The result is empty when there is no zone or no caption was laid out.
std::optional<QRect> ScannerWidget::drawZone(QPainter &painter) const
{
    // A band not above 11 pixels in both sides would not become a zone on release, so the stored
    // zone stays on screen until it is.
    const bool showRubberBand =
        dragging && rubberBandShown && rubberBand.width() > 11 && rubberBand.height() > 11;
    const QRect shape = showRubberBand ? rubberBand : frameToWidget(zone);
    if (shape.isNull() || !shape.isValid())
        return std::nullopt;

    painter.save();
    // The image outside the zone, as four bands: plain rectangle fills cost a fraction of a path.
    const QRectF inner = QRectF(shape).intersected(imageRect);
    const QColor dim(0, 0, 0, 100);
    if (inner.isEmpty()) {
        painter.fillRect(imageRect, dim);
    } else {
        // The top and bottom bands span the full width, and the side bands only the zone's height.
        // Overlapping bands would darken the picture twice.
        painter.fillRect(QRectF(QPointF(imageRect.left(), imageRect.top()),
                                QPointF(imageRect.right(), inner.top())),
                         dim);
        painter.fillRect(QRectF(QPointF(imageRect.left(), inner.bottom()),
                                QPointF(imageRect.right(), imageRect.bottom())),
                         dim);
        painter.fillRect(
            QRectF(QPointF(imageRect.left(), inner.top()), QPointF(inner.left(), inner.bottom())),
            dim);
        painter.fillRect(
            QRectF(QPointF(inner.right(), inner.top()), QPointF(imageRect.right(), inner.bottom())),
            dim);
    }

    QPen outline(zoneColour, 2, Qt::DashLine);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(shape);

    const bool storedZone = !showRubberBand;
    // The close mark appears only where a click on the caption can clear something: on a stored
    // zone while manual editing is on.
    const scanzone::ZoneCaption caption = captionLayout(shape, storedZone && manualZoneEnabled);
    if (!caption.rect.isValid()) {
        painter.restore();
        return std::nullopt;
    }
    const bool hovered = captionHovered && storedZone && manualZoneEnabled;
    painter.setFont(captionFont());
    if (hovered) {
        painter.setPen(QPen(withAlpha(zoneColour, 180), 1));
        painter.setBrush(QColor(36, 26, 22, 215));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 175));
    }
    painter.drawRoundedRect(QRectF(caption.rect), 4, 4);
    painter.setPen(hovered ? QColor(0xF4, 0xF8, 0x9B) : zoneColour);
    painter.drawText(caption.rect, Qt::AlignCenter, caption.text);
    painter.restore();
    return caption.rect;
}

const QFont &ScannerWidget::hintLabelFont() const
{
    // hintFontSource starts as a default font, which may equal the widget's own; the second test
    // makes the first call build the label font even then.
    if (hintFontSource != font() || hintFont == QFont()) {
        hintFontSource = font();
        hintFont = smallerFont(font());
    }
    return hintFont;
}

// Maps the corners from frame pixels to widget coordinates and places the label. With a 1920 by
// 1080 frame shown at (0, 20) in 640 by 360, corner (960, 540) lands on (320, 200).
ScannerWidget::HintShape ScannerWidget::hintShape(const DetectionGeometryHint &shown,
                                                  const std::optional<QRect> &zoneCaption) const
{
    HintShape shape;
    const QSizeF frameSize(shownFrameSize);
    for (const QPointF &corner : shown.corners) {
        // Avoids dividing by an empty frame size; the outline still gets one point per corner.
        if (imageRect.isEmpty() || frameSize.isEmpty()) {
            shape.outline << QPointF(0, 0);
            continue;
        }
        shape.outline << QPointF(imageRect.x() + imageRect.width() * corner.x() / frameSize.width(),
                                 imageRect.y() +
                                     imageRect.height() * corner.y() / frameSize.height());
    }

    // The extra 8 by 4 is the padding that drawHint takes off again when it draws the text.
    const QSizeF box =
        QSizeF(QFontMetrics(hintLabelFont()).size(Qt::TextSingleLine, shown.label)) + QSizeF(8, 4);
    // The label stays within the picture. If it is larger than the picture, the limit falls back
    // to the left or top edge, so its beginning remains readable.
    const double maxX = std::max(imageRect.right() - box.width(), imageRect.left());
    const double maxY = std::max(imageRect.bottom() - box.height(), imageRect.top());
    const QPointF origin = shape.outline.boundingRect().topLeft() + QPointF(4, 4);
    QRectF &label = shape.label;
    label = QRectF(QPointF(std::max(std::min(origin.x(), maxX), imageRect.left()),
                           std::max(std::min(origin.y(), maxY), imageRect.top())),
                   box);

    if (zoneCaption && label.intersects(QRectF(*zoneCaption))) {
        // Keep the zone's caption (and its close mark) readable.
        const QRectF caption(*zoneCaption);
        // Tries below, above, right and left, taking the first place that fits with a 4-pixel gap.
        // With a label 20 high in a picture ending at 360, maxY is 340, so a caption ending at 30
        // moves the label to 34. If nothing fits, the overlap stays.
        if (caption.bottom() + 4 <= maxY) {
            label.moveTop(caption.bottom() + 4);
        } else if (caption.top() - 4 - box.height() >= imageRect.top()) {
            label.moveTop(std::min(caption.top() - 4 - box.height(), maxY));
        } else if (caption.right() + 4 <= maxX) {
            label.moveLeft(caption.right() + 4);
        } else if (caption.left() - 4 - box.width() >= imageRect.left()) {
            label.moveLeft(std::min(caption.left() - 4 - box.width(), maxX));
        }
    }
    return shape;
}

// The label is placed as if there were no caption. With one, drawHint may move it outside this
// rectangle, so the result holds only while no zone is drawn.
QRect ScannerWidget::hintArea(const DetectionGeometryHint &shown) const
{
    if (shown.corners.size() != 4 || shownFrame.isNull() || imageRect.isEmpty())
        return {};
    const HintShape shape = hintShape(shown, std::nullopt);
    // The 2-pixel outline reaches a pixel past the corners, and its antialiasing one more.
    const QRect area =
        shape.outline.boundingRect().united(shape.label).toAlignedRect().adjusted(-3, -3, 3, 3);
    return area.intersected(imageRect.toAlignedRect());
}

void ScannerWidget::drawHint(QPainter &painter, const std::optional<QRect> &zoneCaption) const
{
    if (!hint || hint->corners.size() != 4)
        return;
    const HintShape shape = hintShape(*hint, zoneCaption);
    static const QColor kindColours[] = {QColor(0x34, 0xC7, 0x59), QColor(0xE0, 0xC3, 0x4F),
                                         QColor(0xD6, 0x45, 0x45)};
    // A kind outside 0 to 2 takes the nearest colour instead of reading past the table: 5 draws as
    // 2.
    const QColor colour = kindColours[std::clamp(hint->kind, 0, 2)];

    painter.save();
    const QRect inset = insetFrameRect(*this).toRect();
    const QRect imagePixels = imageRect.toRect();
    // Here too the plain rectangle replaces the rounded clip only when the picture is off the
    // corners; otherwise the picture's rectangle is added to it.
    if (clearOfCorners(imagePixels, inset))
        painter.setClipRect(imagePixels.intersected(inset));
    else
        painter.setClipRect(imageRect, Qt::IntersectClip);
    // The faint fill without antialiasing: its edge lies under the 2-pixel outline, and an
    // antialiased fill is rasterised in span runs that Qt splits across its thread pool.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(colour, 35));
    painter.drawPolygon(shape.outline);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolygon(shape.outline);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 165));
    painter.drawRect(shape.label);
    painter.setFont(hintLabelFont());
    painter.setPen(colour);
    painter.drawText(shape.label.adjusted(4, 2, -4, -2), Qt::AlignLeft | Qt::AlignVCenter,
                     hint->label);
    painter.restore();
}
