#pragma once

#include "decoder/DecodeRecords.h"

#include <QString>

#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include <random>

// Test symbols: libdmtx encodes the UIN, these helpers draw it. Row 0 of a grid is the top
// (timing) row, so the solid finder is the left column and the bottom row.
inline ModuleGrid encodeUinGrid(const QString &uin, int rows, int cols)
{
    const int sizeIdx = rows == 14   ? DmtxSymbol14x14
                        : rows == 16 ? DmtxSymbol16x16
                                     : DmtxSymbol8x32;
    DmtxEncode *encode = dmtxEncodeCreate();
    dmtxEncodeSetProp(encode, DmtxPropSizeRequest, sizeIdx);
    QByteArray text = uin.toLatin1();
    ModuleGrid grid;
    if (dmtxEncodeDataMatrix(encode, text.size(), reinterpret_cast<unsigned char *>(text.data())) ==
        DmtxPass) {
        grid.rows = rows;
        grid.cols = cols;
        grid.cells.resize(rows * cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // libdmtx counts symbol rows from the bottom.
                const int status =
                    dmtxSymbolModuleStatus(encode->message, sizeIdx, rows - 1 - r, c);
                grid.cells[r * cols + c] = (status & DmtxModuleOnRed) ? 1 : 0;
            }
        }
    }
    dmtxEncodeDestroy(&encode);
    return grid;
}

// The grid drawn upright, moduleSize pixels a module, with a quiet zone.
inline cv::Mat drawGrid(const ModuleGrid &grid, int moduleSize, int quiet, uchar light = 220,
                        uchar dark = 40)
{
    cv::Mat image((grid.rows + 2 * quiet) * moduleSize, (grid.cols + 2 * quiet) * moduleSize,
                  CV_8UC1, cv::Scalar(light));
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            if (grid.at(r, c))
                image(cv::Rect((c + quiet) * moduleSize, (r + quiet) * moduleSize, moduleSize,
                               moduleSize))
                    .setTo(dark);
        }
    }
    return image;
}

// Places an upright symbol drawing into scene so that its module area's corners land on quad
// (top-left, top-right, bottom-right, bottom-left of the symbol).
inline void warpSymbolInto(cv::Mat &scene, const ModuleGrid &grid, const cv::Point2f quad[4],
                           uchar light = 220, uchar dark = 40)
{
    const int moduleSize = 12;
    const cv::Mat symbol = drawGrid(grid, moduleSize, 0, light, dark);
    const float w = static_cast<float>(symbol.cols), h = static_cast<float>(symbol.rows);
    const cv::Point2f source[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(source, quad);
    cv::Mat warped, mask;
    cv::warpPerspective(symbol, warped, transform, scene.size(), cv::INTER_AREA,
                        cv::BORDER_CONSTANT, cv::Scalar(light));
    cv::warpPerspective(cv::Mat(symbol.size(), CV_8UC1, cv::Scalar(255)), mask, transform,
                        scene.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    warped.copyTo(scene, mask);
}
