/*
 * Turns a QImage into a QVideoFrame in a requested pixel layout. makeVideoFrame maps a new frame
 * for writing, brings the picture into one BGR matrix with toBgr, lets a filler for the format
 * write the planes, and unmaps the frame again. JPEG takes its own path: encodeJpeg compresses the
 * picture and makeJpegFrame puts the bytes into a frame one row high. The fillers write straight
 * into the frame's memory, so they need it mapped and do not check that themselves. When mapping
 * fails, the caller gets a default-constructed frame.
 */
#include "camera/testing/VideoFrameFactory.h"

#include <QPainter>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The picture as OpenCV BGR, upright or stored bottom row first.
cv::Mat toBgr(const QImage &image, bool bottomToTop)
{
    // Format_RGB32 lies in memory as blue, green, red, 0xFF on a little-endian machine, which is
    // the channel order the BGRA matrix below expects.
    QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    if (bottomToTop)
        rgb.mirror(false, true);
    // This matrix only borrows the pixels of rgb. The conversion below writes into a buffer of its
    // own, so the returned matrix outlives the local image.
    const cv::Mat bgra(rgb.height(), rgb.width(), CV_8UC4, rgb.bits(), size_t(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

// The source rows must follow each other without gaps, while the frame's rows start bytesPerLine
// apart, which may be more than rowBytes. Copying row by row keeps the picture from shearing;
// padding at the end of a row is left untouched.
void writeRows(QVideoFrame &frame, int plane, const uchar *from, int rowBytes, int rows)
{
    uchar *to = frame.bits(plane);
    const int stride = frame.bytesPerLine(plane);
    for (int y = 0; y < rows; ++y)
        std::memcpy(to + qint64(y) * stride, from + qint64(y) * rowBytes, size_t(rowBytes));
}

// Each output byte looks up its source channel in order. With {3, 2, 1, 0} byte 0 gets the unused
// value, byte 1 in[2] (red), byte 2 green and byte 3 blue.
void fillPackedRgb(QVideoFrame &frame, const cv::Mat &bgr, const int order[4], bool opaque)
{
    // order[i]: what byte i holds: 0 blue, 1 green, 2 red, 3 alpha/unused.
    const uchar unused = opaque ? 0xFF : 0x00;
    for (int y = 0; y < bgr.rows; ++y) {
        const uchar *in = bgr.ptr<uchar>(y);
        uchar *out = frame.bits(0) + qint64(y) * frame.bytesPerLine(0);
        for (int x = 0; x < bgr.cols; ++x, in += 3, out += 4) {
            for (int i = 0; i < 4; ++i)
                out[i] = order[i] == 3 ? unused : in[order[i]];
        }
    }
}

bool fillYuv(QVideoFrame &frame, const cv::Mat &bgr)
{
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat i420;
    // The result is one block: w * h luma bytes, then the quarter-size U plane, then V. For a 4 x
    // 4 picture U starts at byte 16 and V at byte 20. The plane arithmetic needs an even width and
    // height, which makeVideoFrame checks before calling.
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const uchar *y = i420.data;
    const uchar *u = y + qint64(w) * h;
    const uchar *v = u + qint64(w / 2) * (h / 2);
    const int cw = w / 2;
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P:
        writeRows(frame, 0, y, w, h);
        writeRows(frame, 1, u, cw, h / 2);
        writeRows(frame, 2, v, cw, h / 2);
        return true;
    case QVideoFrameFormat::Format_YV12:
        writeRows(frame, 0, y, w, h);
        // Same planes as YUV420P, but V comes before U.
        writeRows(frame, 1, v, cw, h / 2);
        writeRows(frame, 2, u, cw, h / 2);
        return true;
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21: {
        const bool uFirst = frame.pixelFormat() == QVideoFrameFormat::Format_NV12;
        writeRows(frame, 0, y, w, h);
        for (int row = 0; row < h / 2; ++row) {
            uchar *out = frame.bits(1) + qint64(row) * frame.bytesPerLine(1);
            for (int x = 0; x < cw; ++x) {
                out[2 * x] = uFirst ? u[row * cw + x] : v[row * cw + x];
                out[2 * x + 1] = uFirst ? v[row * cw + x] : u[row * cw + x];
            }
        }
        return true;
    }
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
        const bool lumaFirst = frame.pixelFormat() == QVideoFrameFormat::Format_YUYV;
        for (int row = 0; row < h; ++row) {
            uchar *out = frame.bits(0) + qint64(row) * frame.bytesPerLine(0);
            const uchar *luma = y + qint64(row) * w;
            // Two picture rows share one chroma row: rows 0 and 1 both read from offset 0, rows 2
            // and 3 from cw. Each pass of the inner loop then writes four bytes for two pixels.
            const int c = (row / 2) * cw;
            for (int x = 0; x < cw; ++x, out += 4) {
                const uchar y0 = luma[2 * x], y1 = luma[2 * x + 1];
                const uchar cu = u[c + x], cv = v[c + x];
                if (lumaFirst) {
                    out[0] = y0, out[1] = cu, out[2] = y1, out[3] = cv;
                } else {
                    out[0] = cu, out[1] = y0, out[2] = cv, out[3] = y1;
                }
            }
        }
        return true;
    }
    // Nothing has been written to the frame here; the false return makes the caller zero the
    // planes.
    default:
        return false;
    }
}

void zeroPlanes(QVideoFrame &frame)
{
    for (int p = 0; p < frame.planeCount(); ++p)
        std::memset(frame.bits(p), 0, size_t(frame.mappedBytes(p)));
}

} // namespace

QByteArray encodeJpeg(const QImage &image, int quality)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", toBgr(image, false), bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

QVideoFrame makeJpegFrame(const QByteArray &bytes, int zeroPadding)
{
    // A Jpeg frame's buffer is width * 4 bytes per row; one row holds everything.
    const qint64 total = bytes.size() + std::max(0, zeroPadding);
    // Rounds up to whole four-byte pixels: 10 bytes without padding give width 3, a row of 12
    // bytes. The minimum of 1 keeps the frame size valid for empty input.
    const int width = int(std::max<qint64>(1, (total + 3) / 4));
    QVideoFrame frame(QVideoFrameFormat(QSize(width, 1), QVideoFrameFormat::Format_Jpeg));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    // Clearing the whole buffer first is what makes the padding and the rounding bytes zero, since
    // the copy covers only the JPEG data.
    std::memset(frame.bits(0), 0, size_t(frame.mappedBytes(0)));
    std::memcpy(frame.bits(0), bytes.constData(), size_t(bytes.size()));
    frame.unmap();
    return frame;
}

QVideoFrame makeVideoFrame(const QImage &image, QVideoFrameFormat::PixelFormat format,
                           bool bottomToTop)
{
    if (format == QVideoFrameFormat::Format_Jpeg)
        return makeJpegFrame(encodeJpeg(image)); // JPEG data is always stored top down
    QVideoFrameFormat surface(image.size(), format);
    if (bottomToTop)
        surface.setScanLineDirection(QVideoFrameFormat::BottomToTop);
    QVideoFrame frame(surface);
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    // The same flag flips the rows here and sets the scan line direction above; the two must
    // agree, or a reader that honours the direction shows the picture upside down.
    const cv::Mat bgr = toBgr(image, bottomToTop);
    static const int argb[4] = {3, 2, 1, 0}, abgr[4] = {3, 0, 1, 2}, bgra[4] = {0, 1, 2, 3},
                     rgba[4] = {2, 1, 0, 3};
    switch (format) {
    case QVideoFrameFormat::Format_ARGB8888:
        fillPackedRgb(frame, bgr, argb, true);
        break;
    case QVideoFrameFormat::Format_XRGB8888:
        fillPackedRgb(frame, bgr, argb, false);
        break;
    case QVideoFrameFormat::Format_ABGR8888:
        fillPackedRgb(frame, bgr, abgr, true);
        break;
    case QVideoFrameFormat::Format_XBGR8888:
        fillPackedRgb(frame, bgr, abgr, false);
        break;
    case QVideoFrameFormat::Format_BGRA8888:
        fillPackedRgb(frame, bgr, bgra, true);
        break;
    case QVideoFrameFormat::Format_BGRX8888:
        fillPackedRgb(frame, bgr, bgra, false);
        break;
    case QVideoFrameFormat::Format_RGBA8888:
        fillPackedRgb(frame, bgr, rgba, true);
        break;
    case QVideoFrameFormat::Format_RGBX8888:
        fillPackedRgb(frame, bgr, rgba, false);
        break;
    case QVideoFrameFormat::Format_Y8: {
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        writeRows(frame, 0, grey.data, grey.cols, grey.rows);
        break;
    }
    default:
        // The size test comes first, so fillYuv never sees an odd width or height. Formats it does
        // not know also end up zeroed.
        if (bgr.cols % 2 != 0 || bgr.rows % 2 != 0 || !fillYuv(frame, bgr))
            zeroPlanes(frame);
        break;
    }
    frame.unmap();
    return frame;
}

QImage makeTestPicture(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Red rises from 40 to 220 left to right, green does so top to bottom, and blue falls
            // from 200 to 50. The divisor of at least 1 covers pictures one pixel wide or high.
            row[x] = qRgb(40 + 180 * x / std::max(1, size.width() - 1),
                          40 + 180 * y / std::max(1, size.height() - 1),
                          200 - 150 * x / std::max(1, size.width() - 1));
        }
    }
    // An asymmetric dark block marks orientation (top left quarter).
    QPainter painter(&picture);
    // At 640 x 480 the block starts at (80, 60) and measures 160 x 80, so a flip or mirror moves
    // it visibly.
    painter.fillRect(
        QRect(size.width() / 8, size.height() / 8, size.width() / 4, size.height() / 6),
        QColor(20, 20, 20));
    return picture;
}
