#pragma once

#include <QFont>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

// Geometry of the scan zone on the live picture: where the frame is drawn, how widget and frame
// pixels map onto each other, and where the zone's caption goes. Pure functions.
namespace scanzone {

// The frame scaled into the widget keeping its aspect ratio and centred; empty when either size
// is empty.
QRectF imageRectFor(QSize widgetSize, QSize frameSize);

// The first and last whole widget pixels covered by the drawn image.
struct PixelBounds
{
    int x0 = 0;
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;
};
PixelBounds imagePixelBounds(const QRectF &imageRect);
QPoint clampToImage(QPoint point, const PixelBounds &bounds);

// A zone in frame pixels as widget pixels (covering every widget pixel the zone touches), and a
// widget rectangle as the frame pixels it covers. Empty for empty input or an empty image.
QRect frameToWidget(const QRect &zone, QSize frameSize, const QRectF &imageRect);
QRect widgetToFrame(const QRect &rect, QSize frameSize, const QRectF &imageRect);

// The widget's font one size smaller, semi-bold.
QFont captionFont(const QFont &widgetFont);

struct ZoneCaption
{
    QRect rect; // invalid: no caption
    QString text;
};

// Above the zone when there is room, else inside it when it is large enough (or nothing fits
// below), else below it; short texts over narrow images and zones.
ZoneCaption captionLayout(const QRect &zoneInWidget, const QRectF &imageRect, bool withClose,
                          const QFont &font);

} // namespace scanzone
