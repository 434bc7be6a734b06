#pragma once

#include <QImage>

// A grey crop around the object under the lens, enlarged towards `targetShortSide`. Without a
// suitable region the working view comes back unenlarged; null for a null image or when OpenCV
// failed.
QImage brightRoiCrop(const QImage &image, int targetShortSide);
