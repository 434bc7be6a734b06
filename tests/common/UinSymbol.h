#pragma once

// Test and benchmark helpers: a real ECC200 symbol for a text (encoded by libdmtx) as a module
// grid, rendered into a camera-like frame.

#include "decoder/DecodeRecords.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>

#include <dmtx.h>

#include <memory>

namespace testkit {

// rows x cols of 14x14, 16x16 or 8x32; row 0 is the top, the solid finder is the left column
// and the bottom row. An empty grid when libdmtx cannot encode the text in that size.
inline ModuleGrid encodeSymbol(const QString &text, int rows, int cols)
{
    int sizeRequest = DmtxSymbolSquareAuto;
    if (rows == 14 && cols == 14)
        sizeRequest = DmtxSymbol14x14;
    else if (rows == 16 && cols == 16)
        sizeRequest = DmtxSymbol16x16;
    else if (rows == 8 && cols == 32)
        sizeRequest = DmtxSymbol8x32;
    else if (rows == 12 && cols == 12)
        sizeRequest = DmtxSymbol12x12;
    else if (rows == 18 && cols == 18)
        sizeRequest = DmtxSymbol18x18;

    std::unique_ptr<DmtxEncode, void (*)(DmtxEncode *)> enc(
        dmtxEncodeCreate(), [](DmtxEncode *e) { dmtxEncodeDestroy(&e); });
    if (!enc)
        return {};
    dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, sizeRequest);
    QByteArray bytes = text.toLatin1();
    if (dmtxEncodeDataMatrix(enc.get(), static_cast<int>(bytes.size()),
                             reinterpret_cast<unsigned char *>(bytes.data())) != DmtxPass)
        return {};
    const int sizeIdx = enc->region.sizeIdx;
    ModuleGrid grid;
    grid.rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx);
    grid.cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx);
    if (grid.rows != rows || grid.cols != cols)
        return {};
    grid.cells.resize(grid.rows * grid.cols);
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            // libdmtx counts symbol rows from the bottom.
            const int status = dmtxSymbolModuleStatus(enc->message, sizeIdx, grid.rows - 1 - r, c);
            grid.cells[r * grid.cols + c] = (status & DmtxModuleOnRGB) ? 1 : 0;
        }
    }
    return grid;
}

// The symbol drawn dark on light with a quiet zone of `quiet` modules, `modulePx` pixels each.
inline QImage renderGrid(const ModuleGrid &grid, int modulePx, int quiet = 2, int dark = 20,
                         int light = 235)
{
    const int w = (grid.cols + 2 * quiet) * modulePx;
    const int h = (grid.rows + 2 * quiet) * modulePx;
    QImage image(w, h, QImage::Format_Grayscale8);
    image.fill(light);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            if (grid.at(r, c))
                for (int y = 0; y < modulePx; ++y) {
                    uchar *line = image.scanLine((r + quiet) * modulePx + y);
                    for (int x = 0; x < modulePx; ++x)
                        line[(c + quiet) * modulePx + x] = static_cast<uchar>(dark);
                }
    return image;
}

// A camera frame (RGB32) of the given size and grey background with the image at its centre.
inline QImage frameWith(const QImage &symbol, QSize size = QSize(1920, 1080), int background = 128)
{
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(QColor(background, background, background));
    QPainter painter(&frame);
    painter.drawImage((size.width() - symbol.width()) / 2, (size.height() - symbol.height()) / 2,
                      symbol);
    return frame;
}

} // namespace testkit
