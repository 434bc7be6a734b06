/*
 * Gets text out of a module grid by drawing it as an ideal symbol and handing the picture to the
 * zxing reader, with the soft decoder as a second attempt when confidences are given. Either way,
 * text that is not a UIN is dropped and an empty string returned.
 */
#include "decoder/RenderedGridDecode.h"

#include "decoder/GridSoftDecoder.h"
#include "decoder/ZxingReader.h"

QImage renderModuleGrid(const ModuleGrid &grid)
{
    if (!isBinaryGrid(grid))
        return {};
    // Adds 8 white pixels on each side: a 10 x 10 grid becomes 56 x 56.
    QImage image(4 * grid.cols + 16, 4 * grid.rows + 16, QImage::Format_Grayscale8);
    image.fill(255);
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            if (!grid.cells[r * grid.cols + c])
                continue;
            for (int y = 0; y < 4; ++y) {
                uchar *line = image.scanLine(8 + 4 * r + y);
                std::fill(line + 8 + 4 * c, line + 12 + 4 * c, uchar(0));
            }
        }
    }
    return image;
}

QString decodeRenderedGrid(const ModuleGrid &grid, const QList<float> *confidences)
{
    if (!isBinaryGrid(grid))
        return {};
    const QImage image = renderModuleGrid(grid);

    zxcompat::ReaderOptions options;
    options.isPure = true;
    // The drawing holds just the values 0 and 255, is upright and unscaled, so threshold
    // estimation and the extra search passes are switched off.
    options.binarizer = zxcompat::Binarizer::BoolCast;
    options.returnErrors = true;
    options.tryHarder = false;
    options.tryRotate = false;
    options.tryInvert = false;
    options.tryDownscale = false;
    options.textMode = zxcompat::TextMode::Plain;
    const zxcompat::GreyView view{image.constBits(), image.width(), image.height(),
                                  static_cast<int>(image.bytesPerLine())};
    const zxcompat::Barcode barcode = zxcompat::readBarcode(view, options);
    // returnErrors lets symbols that failed correction come back as found, so the error must be
    // tested as well.
    if (barcode.found && !barcode.error) {
        const QString text = resultText(barcode);
        if (isUin(text))
            return text;
    }

    if (confidences != nullptr) {
        const GridDecodeResult soft = decodeModuleGrid(grid, confidences, true, true);
        if (soft.ok && isUin(soft.text))
            return soft.text;
    }
    return {};
}
