/*
 * Converts between frame pixels and widget pixels for a picture drawn centred in a widget, and
 * places the zone's caption on it. imageRectFor yields the fractional rectangle on which the other
 * geometry is based, and imagePixelBounds reduces it to whole pixels used as inclusive limits.
 * Conversions round outwards, so a zone may grow but does not lose a pixel it touches inside the
 * image. Nothing is kept between calls, so callers must pass the rectangle that matches the
 * current widget and frame sizes.
 */
#include "app/ScanZone.h"

#include <QFontMetrics>

#include <algorithm>
#include <cmath>

namespace scanzone {

// A 1920x1080 frame in an 800x600 widget becomes 800x450 at y = 75. The result stays fractional,
// so rounding is left to the conversions.
QRectF imageRectFor(QSize widgetSize, QSize frameSize)
{
    if (widgetSize.isEmpty() || frameSize.isEmpty())
        return {};
    const QSizeF scaled = QSizeF(frameSize).scaled(QSizeF(widgetSize), Qt::KeepAspectRatio);
    return QRectF((widgetSize.width() - scaled.width()) * 0.5,
                  (widgetSize.height() - scaled.height()) * 0.5, scaled.width(), scaled.height());
}

// A pixel counts when its left or top edge lies within the image. From 0.5 with width 799 the
// columns are 1 to 799. The max keeps x1 >= x0 and y1 >= y0, which std::clamp requires of its
// limits in frameToWidget.
PixelBounds imagePixelBounds(const QRectF &imageRect)
{
    PixelBounds b;
    b.x0 = int(std::ceil(imageRect.left()));
    b.x1 = std::max(b.x0, int(std::ceil(imageRect.left() + imageRect.width())) - 1);
    b.y0 = int(std::ceil(imageRect.top()));
    b.y1 = std::max(b.y0, int(std::ceil(imageRect.top() + imageRect.height())) - 1);
    return b;
}

QPoint clampToImage(QPoint point, const PixelBounds &bounds)
{
    return {std::min(std::max(point.x(), bounds.x0), bounds.x1),
            std::min(std::max(point.y(), bounds.y0), bounds.y1)};
}

QRect frameToWidget(const QRect &zone, QSize frameSize, const QRectF &imageRect)
{
    if (frameSize.isEmpty() || imageRect.isEmpty() || !zone.isValid() || zone.isEmpty())
        return {};
    const QRect z = zone & QRect(QPoint(0, 0), frameSize);
    if (z.isEmpty())
        return {};
    const PixelBounds b = imagePixelBounds(imageRect);
    const double sx = imageRect.width() / frameSize.width();
    const double sy = imageRect.height() / frameSize.height();
    const int left = std::clamp(int(std::floor(imageRect.left() + sx * z.left())), b.x0, b.x1);
    const int top = std::clamp(int(std::floor(imageRect.top() + sy * z.top())), b.y0, b.y1);
    // The ceil gives the exclusive edge, and minus 1 the last pixel touched. At scale 800/1920 a
    // zone from 100, 101 wide, spans 41.67 to 83.75 and becomes columns 41 to 83. The outer max
    // leaves a very thin zone one pixel.
    const int right = std::max(
        std::min(int(std::ceil(imageRect.left() + sx * (z.left() + z.width()))) - 1, b.x1), left);
    const int bottom = std::max(
        std::min(int(std::ceil(imageRect.top() + sy * (z.top() + z.height()))) - 1, b.y1), top);
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Not an exact inverse of frameToWidget: columns 41 to 83 at scale 2.4 give frame pixels 98 to
// 201, wider than the original 100 to 200. A rectangle wholly outside the image clamps to an empty
// span and returns an empty QRect.
QRect widgetToFrame(const QRect &rect, QSize frameSize, const QRectF &imageRect)
{
    if (frameSize.isEmpty() || imageRect.isEmpty() || !rect.isValid() || rect.isEmpty())
        return {};
    const int w = frameSize.width();
    const int h = frameSize.height();
    const double kx = w / imageRect.width();
    const double ky = h / imageRect.height();
    const int fx0 = std::clamp(int(std::floor(kx * (rect.left() - imageRect.left()))), 0, w);
    const int fy0 = std::clamp(int(std::floor(ky * (rect.top() - imageRect.top()))), 0, h);
    const int fx1 =
        std::clamp(int(std::ceil(kx * (rect.left() + rect.width() - imageRect.left()))), 0, w);
    const int fy1 =
        std::clamp(int(std::ceil(ky * (rect.top() + rect.height() - imageRect.top()))), 0, h);
    if (fx0 < fx1 && fy0 < fy1)
        return QRect(fx0, fy0, fx1 - fx0, fy1 - fy0);
    return {};
}

QFont captionFont(const QFont &widgetFont)
{
    // A QFont has either a point size or a pixel size, the other being -1, so only the one in use
    // is changed. The floors can enlarge a tiny font: 7 points become 8.
    QFont font = widgetFont;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(font.pointSizeF() - 1, 8.0));
    else if (font.pixelSize() > 0)
        font.setPixelSize(std::max(font.pixelSize() - 1, 10));
    font.setWeight(QFont::DemiBold);
    return font;
}

ZoneCaption captionLayout(const QRect &zoneInWidget, const QRectF &imageRect, bool withClose,
                          const QFont &font)
{
    if (!zoneInWidget.isValid() || imageRect.isEmpty())
        return {};
    const QFontMetrics metrics(font);
    const auto boxFor = [&](const QString &text) {
        return metrics.size(Qt::TextSingleLine, text) + QSize(16, 6);
    };
    const QString longText =
        withClose ? QStringLiteral("Зона сканирования ×") : QStringLiteral("Зона сканирования");
    const QString shortText = withClose ? QStringLiteral("Зона ×") : QStringLiteral("Зона");
    const QSize longBox = boxFor(longText);

    const bool narrowImage = imageRect.width() < longBox.width() + 4;
    // The condition covers both tests: a narrow image or a narrow zone selects the short text.
    const QString insideText =
        narrowImage || zoneInWidget.width() < longBox.width() + 6 ? shortText : longText;
    const QString outsideText = narrowImage ? shortText : longText;
    const QSize insideBox = boxFor(insideText);
    const QSize outsideBox = boxFor(outsideText);
    const PixelBounds b = imagePixelBounds(imageRect);

    QString text;
    QSize box;
    int y = 0;
    bool inside = false;
    const bool roomAbove = imageRect.top() <= zoneInWidget.top() - longBox.height() - 2;
    const bool fitsInside = zoneInWidget.width() >= insideBox.width() + 6 &&
                            zoneInWidget.height() >= insideBox.height() + 8;
    // A caption below starts at bottom + 3 and ends at bottom + height + 2, so this is exactly the
    // case where its last row would leave the image.
    const bool noRoomBelow = b.y1 < outsideBox.height() + zoneInWidget.bottom() + 2;
    if (roomAbove) {
        text = outsideText;
        box = outsideBox;
        y = zoneInWidget.top() - box.height() - 2;
    } else if (fitsInside || noRoomBelow) {
        text = insideText;
        box = insideBox;
        y = zoneInWidget.top() + 3;
        inside = true;
    } else {
        text = outsideText;
        box = outsideBox;
        y = zoneInWidget.bottom() + 3;
    }

    int x = zoneInWidget.left() + (inside ? 4 : 0);
    // The 3 pixel margins on both sides need box width + 6. With less room they are dropped, since
    // std::clamp must not get a lower limit above the upper one.
    if (b.x1 - b.x0 + 1 < box.width() + 6)
        x = std::clamp(x, b.x0, std::max(b.x0, b.x1 - box.width() + 1));
    else
        x = std::clamp(x, b.x0 + 3, b.x1 - box.width() - 2);
    y = std::clamp(y, b.y0, std::max(b.y0, b.y1 - box.height() + 1));
    return {QRect(QPoint(x, y), box), text};
}

} // namespace scanzone
