#pragma once

// Test, benchmark and screenshot helper: a camera-like live frame of a DataMatrix UIN on warm
// metal, with the symbol's corners for a detection hint.

#include "common/UinSymbol.h"

#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QPointF>
#include <QRadialGradient>
#include <QTransform>

namespace testkit {

struct LiveViewFrame
{
    QImage frame;           // RGB32
    QList<QPointF> corners; // the symbol's four corners in frame pixels
};

inline LiveViewFrame liveViewFrame(QSize size = QSize(1920, 1080), double angle = 12,
                                   int modulePx = 18)
{
    const ModuleGrid grid = encodeSymbol(QStringLiteral("6431234567890123"), 16, 16);
    const int quiet = 2;
    const QImage symbol = renderGrid(grid, modulePx, quiet, 55, 215);

    LiveViewFrame live;
    live.frame = QImage(size, QImage::Format_RGB32);
    QPainter painter(&live.frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QRadialGradient metal(QPointF(size.width() * 0.45, size.height() * 0.4), size.width() * 0.7);
    metal.setColorAt(0, QColor(226, 200, 150));
    metal.setColorAt(0.45, QColor(170, 138, 92));
    metal.setColorAt(1, QColor(58, 44, 32));
    painter.fillRect(live.frame.rect(), metal);
    // A glare streak, as polished metal shows under the ring light.
    QLinearGradient glare(QPointF(0, size.height() * 0.2), QPointF(0, size.height() * 0.35));
    glare.setColorAt(0, QColor(255, 255, 255, 0));
    glare.setColorAt(0.5, QColor(255, 250, 235, 90));
    glare.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillRect(live.frame.rect(), glare);

    QTransform place;
    place.translate(size.width() / 2.0, size.height() / 2.0);
    place.rotate(angle);
    place.translate(-symbol.width() / 2.0, -symbol.height() / 2.0);
    painter.setTransform(place);
    painter.drawImage(0, 0, symbol);
    const double q = quiet * modulePx;
    const double w = grid.cols * modulePx;
    const double h = grid.rows * modulePx;
    for (const QPointF &corner :
         {QPointF(q, q), QPointF(q + w, q), QPointF(q + w, q + h), QPointF(q, q + h)})
        live.corners << place.map(corner);
    return live;
}

} // namespace testkit
