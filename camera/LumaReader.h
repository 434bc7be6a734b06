/*
 * Gives the brightness of single pixels straight from a QImage's memory, without converting the
 * frame first. The constructor turns the image format into a layout, a pixel stride and the byte
 * positions of red and blue, and operator() uses these for each read. Check supported() before
 * reading.
 */
#pragma once

#include <QImage>

namespace camera {

// Integer BT.601 luma.
inline int lumaOf(int r, int g, int b)
{
    // The weights add up to 256, so the shift by 8 keeps white at 255. Pure red gives 77 * 255 =
    // 19635, which shifts down to 76.
    return (77 * r + 150 * g + 29 * b) >> 8;
}

// Reads luma at (x, y) of the formats camera frames come in, in place; others are unsupported
// (convert them first). The image must outlive the reader.
class LumaReader
{
public:
    explicit LumaReader(const QImage &image)
        : bits(image.constBits()), bytesPerLine(image.bytesPerLine())
    {
        switch (image.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied:
            layout = Layout::Argb32;
            break;
        case QImage::Format_RGB888:
            layout = Layout::Bytes;
            stride = 3;
            break;
        case QImage::Format_BGR888:
            layout = Layout::Bytes;
            stride = 3;
            red = 2;
            blue = 0;
            break;
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied:
            layout = Layout::Bytes;
            stride = 4;
            break;
        case QImage::Format_Grayscale8:
            layout = Layout::Grey;
            break;
        // A null image has Format_Invalid and ends up here too.
        default:
            layout = Layout::Unsupported;
        }
    }

    bool supported() const { return layout != Layout::Unsupported; }

    // There is no bounds check: x and y must lie inside the image.
    int operator()(int x, int y) const
    {
        // Rows can be padded, so the row start comes from bytesPerLine.
        const uchar *line = bits + y * bytesPerLine;
        switch (layout) {
        case Layout::Argb32: {
            const QRgb pixel = reinterpret_cast<const QRgb *>(line)[x];
            return lumaOf(qRed(pixel), qGreen(pixel), qBlue(pixel));
        }
        case Layout::Bytes: {
            const uchar *p = line + x * stride;
            return lumaOf(p[red], p[1], p[blue]);
        }
        case Layout::Grey:
            return line[x];
        case Layout::Unsupported:
            break;
        }
        // An unsupported image reads as black.
        return 0;
    }

private:
    enum class Layout
    {
        Argb32,
        Bytes,
        Grey,
        Unsupported,
    };
    const uchar *bits; // the image's, read without a call per pixel
    qsizetype bytesPerLine;
    Layout layout = Layout::Unsupported;
    int stride = 0;
    int red = 0;
    int blue = 2;
};

} // namespace camera
