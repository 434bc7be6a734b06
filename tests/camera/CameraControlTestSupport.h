/*
 * Draws synthetic camera frames for tests: a flat one without any detail and a textured one full
 * of sharp edges, both built in memory at a chosen size.
 */
#pragma once

#include "common/MessageLog.h"

#include <QImage>
#include <QStringList>
#include <QtGlobal>

#include <random>

namespace camtest {

using testkit::MessageLog;

// A frame of one grey level.
inline QImage flatFrame(int grey, QSize size = {320, 240},
                        QImage::Format format = QImage::Format_RGB32)
{
    // Filled as RGB32, which matches qRgb(), and converted only when another format is asked for.
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(grey, grey, grey));
    return format == QImage::Format_RGB32 ? image : image.convertToFormat(format);
}

// Random high-contrast blocks (a textured item); `seed` moves the texture.
inline QImage texturedFrame(unsigned seed = 1, QSize size = {320, 240}, int block = 3)
{
    QImage image(size, QImage::Format_RGB32);
    std::mt19937 random(seed);
    // The step must be above zero or the loops never advance. Blocks are clipped at the border: at
    // width 320 and block 3 the last column starts at 318 and is two pixels wide.
    for (int y = 0; y < size.height(); y += block) {
        for (int x = 0; x < size.width(); x += block) {
            const int grey = (random() & 1) ? 230 : 20;
            for (int yy = y; yy < std::min(y + block, size.height()); ++yy)
                for (int xx = x; xx < std::min(x + block, size.width()); ++xx)
                    image.setPixel(xx, yy, qRgb(grey, grey, grey));
        }
    }
    return image;
}

} // namespace camtest
