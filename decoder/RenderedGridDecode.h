#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>
#include <QList>

// Reads a grid that did not come straight from a reader (fused, dot-peen): drawn as a perfect
// symbol for zxing-cpp, then, with confidences, through the soft decoder. A UIN or empty.
QString decodeRenderedGrid(const ModuleGrid &grid, const QList<float> *confidences);

// The picture read above: 4 pixels per module and a two-module white quiet zone.
QImage renderModuleGrid(const ModuleGrid &grid);
