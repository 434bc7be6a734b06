/*
 * Turns mapped video frames and motion-JPEG data into RGB32 images. videoFrameToImage maps the
 * frame, picks a converter by pixel format and flips bottom-up pictures; decodeJpegFrame trims and
 * repairs the bytes, checks the declared size and only then decodes. The raw converters check
 * their planes with isPlaneUsable before reading a pixel, and the OpenCV paths write through
 * convertInto, which refuses a result that landed outside the image. Failures come back as null
 * images.
 */
#include "camera/FrameConversion.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QPixelFormat>

#include <algorithm>
#include <vector>

namespace {

// Keeps a frame mapped read-only for the life of the guard.
class MappedFrame
{
public:
    // Holds its own QVideoFrame handle because map() is not const; the handle shares the source's
    // buffer rather than copying pixels.
    explicit MappedFrame(const QVideoFrame &source) : frame(source)
    {
        mapped = frame.isValid() && frame.map(QVideoFrame::ReadOnly);
    }
    ~MappedFrame()
    {
        if (mapped)
            frame.unmap();
    }
    // A copied guard would unmap the same frame a second time.
    MappedFrame(const MappedFrame &) = delete;
    MappedFrame &operator=(const MappedFrame &) = delete;

    bool isMapped() const { return mapped; }
    const QVideoFrame &get() const { return frame; }

private:
    QVideoFrame frame;
    bool mapped = false;
};

bool isPlaneUsable(const QVideoFrame &frame, int plane, qint64 rowBytes, qint64 rows)
{
    if (plane >= frame.planeCount() || !frame.bits(plane) || rowBytes <= 0 || rows <= 0)
        return false;
    // Demands whole strides for all rows, including the padding of the last one: 480 rows of 640
    // bytes at a stride of 704 need 337,920 mapped bytes. A zero or negative stride fails the
    // first test.
    const qint64 stride = frame.bytesPerLine(plane);
    return stride >= rowBytes && qint64(frame.mappedBytes(plane)) >= rows * stride;
}

// A read-only OpenCV view over one plane (OpenCV takes non-const data).
cv::Mat planeMat(const QVideoFrame &frame, int plane, int rows, int cols, int type)
{
    return cv::Mat(rows, cols, type, const_cast<uchar *>(frame.bits(plane)),
                   size_t(frame.bytesPerLine(plane)));
}

cv::Mat imageMat(QImage &image)
{
    // bits() detaches a shared image, so this view covers the original buffer only while `image`
    // is its sole owner.
    return cv::Mat(image.height(), image.width(), CV_8UC4, image.bits(),
                   size_t(image.bytesPerLine()));
}

// Runs an OpenCV conversion that must land in `image`'s own buffer.
template <typename Convert> QImage convertInto(QImage image, Convert &&convert)
{
    if (image.isNull())
        return {};
    try {
        cv::Mat out = imageMat(image);
        // OpenCV allocates a new matrix when the output's size or type does not fit the
        // conversion. Comparing the data pointer afterwards reveals that.
        const uchar *buffer = out.data;
        convert(out);
        if (out.data != buffer)
            return {}; // OpenCV reallocated: the result is not in the image
        return image;
    } catch (const cv::Exception &) {
        return {};
    }
}

QImage newRgb32(QSize size, FrameBufferPool *pool)
{
    return pool ? pool->makeRgb32(size) : QImage(size, QImage::Format_RGB32);
}

QImage newRgb32(const QVideoFrame &frame, FrameBufferPool *pool)
{
    return newRgb32(frame.size(), pool);
}

QImage convertImageFormat(const QVideoFrame &frame, QImage::Format format, FrameBufferPool *pool)
{
    const int bitsPerPixel = QImage::toPixelFormat(format).bitsPerPixel();
    if (bitsPerPixel <= 0)
        return {};
    // Rounds up to whole bytes for formats below 8 bits a pixel: 641 pixels at 1 bit need 81
    // bytes.
    const qint64 rowBytes = (qint64(frame.width()) * bitsPerPixel + 7) / 8;
    if (!isPlaneUsable(frame, 0, rowBytes, frame.height()))
        return {};
    if (format == QImage::Format_RGB32) {
        // RGB32 must hold 0xFF in the unused byte; cameras often leave it 0. One vectorised pass
        // copies and sets it together (the compiler left a per-pixel loop scalar).
        const cv::Scalar alphaByte =
            Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? cv::Scalar(0, 0, 0, 255) : cv::Scalar(255, 0, 0, 0);
        return convertInto(newRgb32(frame, pool), [&](cv::Mat &out) {
            cv::bitwise_or(planeMat(frame, 0, frame.height(), frame.width(), CV_8UC4), alphaByte,
                           out);
        });
    }
    // This image only borrows the mapped memory. RGB32 was handled above, so the conversion below
    // changes the format and yields pixels of its own, which outlast the mapping.
    const QImage wrapped(frame.bits(0), frame.width(), frame.height(), frame.bytesPerLine(0),
                         format);
    return wrapped.convertToFormat(QImage::Format_RGB32);
}

// The three indexes are byte positions in memory, so the result does not depend on the machine's
// byte order. With 1, 2, 3 the bytes FF 10 20 30 become 0xFF102030; qRgb fills in the opaque
// alpha, and the source's fourth byte is ignored.
QImage convertPackedRgb32(const QVideoFrame &frame, int redByte, int greenByte, int blueByte,
                          FrameBufferPool *pool)
{
    const int width = frame.width();
    const int height = frame.height();
    if (!isPlaneUsable(frame, 0, qint64(width) * 4, height))
        return {};
    QImage image = newRgb32(frame, pool);
    if (image.isNull())
        return {};
    const uchar *bits = frame.bits(0);
    const int stride = frame.bytesPerLine(0);
    for (int y = 0; y < height; ++y) {
        const uchar *in = bits + qint64(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = qRgb(in[redByte], in[greenByte], in[blueByte]);
    }
    return image;
}

QImage convertYuv422(const QVideoFrame &frame, int code, FrameBufferPool *pool)
{
    const int width = frame.width();
    const int height = frame.height();
    // Two neighbouring pixels share one pair of chroma samples in four bytes, so an odd width
    // would end in half a group.
    if (width % 2 != 0 || !isPlaneUsable(frame, 0, qint64(width) * 2, height))
        return {};
    return convertInto(newRgb32(frame, pool), [&](cv::Mat &out) {
        cv::cvtColor(planeMat(frame, 0, height, width, CV_8UC2), out, code);
    });
}

void copyPlane(const QVideoFrame &frame, int plane, int rowBytes, int rows, uchar *to)
{
    const uchar *from = frame.bits(plane);
    const int stride = frame.bytesPerLine(plane);
    for (int y = 0; y < rows; ++y, to += rowBytes)
        std::copy_n(from + qint64(y) * stride, rowBytes, to);
}

QImage convertPlanarYuv420(const QVideoFrame &frame, int code, FrameBufferPool *pool)
{
    const int width = frame.width();
    const int height = frame.height();
    if (frame.planeCount() < 3 || width % 2 != 0 || height % 2 != 0 ||
        !isPlaneUsable(frame, 0, width, height) ||
        !isPlaneUsable(frame, 1, width / 2, height / 2) ||
        !isPlaneUsable(frame, 2, width / 2, height / 2)) {
        return {};
    }
    return convertInto(newRgb32(frame, pool), [&](cv::Mat &out) {
        // OpenCV wants the three planes back to back without padding.
        cv::Mat packed(height + height / 2, width, CV_8UC1);
        uchar *to = packed.data;
        const qint64 chromaBytes = qint64(width / 2) * (height / 2);
        // For 640x480 the planes start at 0, 307,200 and 384,000 of 460,800 bytes. They are copied
        // in the frame's own order; which chroma plane comes first is left to `code`.
        copyPlane(frame, 0, width, height, to);
        copyPlane(frame, 1, width / 2, height / 2, to + qint64(width) * height);
        copyPlane(frame, 2, width / 2, height / 2, to + qint64(width) * height + chromaBytes);
        cv::cvtColor(packed, out, code);
    });
}

QImage convertSemiPlanarYuv420(const QVideoFrame &frame, int code, FrameBufferPool *pool)
{
    const int width = frame.width();
    const int height = frame.height();
    // A chroma row holds width / 2 pairs, thus `width` bytes, and there are half as many rows as
    // in the luma plane.
    if (frame.planeCount() < 2 || width % 2 != 0 || height % 2 != 0 ||
        !isPlaneUsable(frame, 0, width, height) || !isPlaneUsable(frame, 1, width, height / 2)) {
        return {};
    }
    return convertInto(newRgb32(frame, pool), [&](cv::Mat &out) {
        // Takes each plane with its own stride, so unlike the three-plane case nothing has to be
        // packed first.
        cv::cvtColorTwoPlane(planeMat(frame, 0, height, width, CV_8UC1),
                             planeMat(frame, 1, height / 2, width / 2, CV_8UC2), out, code);
    });
}

QImage convertByPixelFormat(const QVideoFrame &frame, FrameBufferPool *pool)
{
    // Reached only for formats Qt cannot express as a QImage format.
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_XRGB8888:
        return convertPackedRgb32(frame, 1, 2, 3, pool);
    case QVideoFrameFormat::Format_ABGR8888:
    case QVideoFrameFormat::Format_XBGR8888:
        return convertPackedRgb32(frame, 3, 2, 1, pool);
    case QVideoFrameFormat::Format_UYVY:
        return convertYuv422(frame, cv::COLOR_YUV2BGRA_UYVY, pool);
    case QVideoFrameFormat::Format_YUYV:
        return convertYuv422(frame, cv::COLOR_YUV2BGRA_YUY2, pool);
    case QVideoFrameFormat::Format_YUV420P:
        return convertPlanarYuv420(frame, cv::COLOR_YUV2BGRA_IYUV, pool);
    case QVideoFrameFormat::Format_YV12:
        return convertPlanarYuv420(frame, cv::COLOR_YUV2BGRA_YV12, pool);
    case QVideoFrameFormat::Format_NV12:
        return convertSemiPlanarYuv420(frame, cv::COLOR_YUV2BGRA_NV12, pool);
    case QVideoFrameFormat::Format_NV21:
        return convertSemiPlanarYuv420(frame, cv::COLOR_YUV2BGRA_NV21, pool);
    default:
        return {};
    }
}

// Offset of the start-of-image marker within the first 64 bytes, or -1.
qsizetype jpegStart(const unsigned char *data, std::size_t size)
{
    // The caller must pass at least two bytes, or the unsigned subtraction wraps. Stopping at size
    // - 2 keeps data[i + 1] inside the data.
    const std::size_t last = std::min<std::size_t>(size - 2, 64);
    for (std::size_t i = 0; i <= last; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8)
            return qsizetype(i);
    }
    return -1;
}

// Length up to and including the end-of-image marker when it lies within the last 66 bytes,
// else -1.
qsizetype jpegEnd(const unsigned char *data, qsizetype length)
{
    // Never goes below 2, so the start marker's own bytes are not searched. For 1000 bytes the
    // search runs backwards from 998 to 934 and takes the last marker it meets.
    const qsizetype lowest = std::max<qsizetype>(2, length - 66);
    for (qsizetype i = length - 2; i >= lowest; --i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD9)
            return i + 2;
    }
    return -1;
}

// The size declared by the frame header, found by walking the segments after the start
// marker; empty when the scan (or the data) begins before any frame header.
QSize jpegDeclaredSize(const unsigned char *data, qsizetype length)
{
    qsizetype i = 2;
    while (i + 4 <= length) {
        if (data[i] != 0xFF)
            return {};
        const unsigned char marker = data[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
            i += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return {};
        // The big-endian length includes its own two bytes, so a value below 2 is malformed.
        const qsizetype segment = (qsizetype(data[i + 2]) << 8) | data[i + 3];
        if (segment < 2)
            return {};
        // C4, C8 and CC lie within the frame header range but mean Huffman tables, a reserved
        // extension and arithmetic coding conditions; they carry no picture size.
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (segment < 7 || i + 9 > length)
                return {};
            // The header stores height before width, after one precision byte: 01 E0 02 80 reads
            // as 640x480.
            return QSize((int(data[i + 7]) << 8) | data[i + 8],
                         (int(data[i + 5]) << 8) | data[i + 6]);
        }
        // The length leaves out the two marker bytes. A segment of length 16 at offset 2 is
        // followed by the next marker at 20.
        i += 2 + segment;
    }
    return {};
}

// Both limits are needed: 8192x8192 passes the side limit but has 67,108,864 pixels, while
// 8000x5000 is just allowed.
bool isDecodableJpegSize(QSize size)
{
    return !size.isEmpty() && size.width() <= maxJpegFrameSide &&
           size.height() <= maxJpegFrameSide &&
           qint64(size.width()) * size.height() <= maxJpegFramePixels;
}

} // namespace

QImage videoFrameToImage(const QVideoFrame &source, FrameBufferPool *pool)
{
    if (!source.isValid() || source.width() <= 0 || source.height() <= 0)
        return {};
    // Must live until the conversion is done, because the converters read straight from the mapped
    // planes.
    const MappedFrame mapped(source);
    if (!mapped.isMapped())
        return {};
    const QVideoFrame &frame = mapped.get();
    const QImage::Format imageFormat =
        QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
    QImage image = imageFormat != QImage::Format_Invalid
                       ? convertImageFormat(frame, imageFormat, pool)
                       : convertByPixelFormat(frame, pool);
    if (!image.isNull() &&
        frame.surfaceFormat().scanLineDirection() == QVideoFrameFormat::BottomToTop) {
        // Flips vertically only; left and right stay as they are.
        image.mirror(false, true);
    }
    return image;
}

QImage decodeJpegFrame(const unsigned char *data, std::size_t size, FrameBufferPool *pool)
{
    if (!data || size <= 2)
        return {};
    const qsizetype start = jpegStart(data, size);
    if (start < 0)
        return {};
    const unsigned char *begin = data + start;
    qsizetype length = qsizetype(size) - start;
    // Padding has to go first, since a long run of zeros would push the end marker out of the
    // stretch jpegEnd searches.
    while (length > 2 && begin[length - 1] == 0)
        --length;
    if (length <= 2)
        return {};
    const qsizetype end = jpegEnd(begin, length);
    if (end >= 0) {
        length = end;
    } else {
        // Reused across frames: this runs once per frame on the conversion thread.
        thread_local std::vector<unsigned char> repaired;
        // The input is const and may have no room behind it, so the missing marker is appended to
        // a copy. `begin` then points into this vector, which must stay unchanged until decoding
        // is over.
        repaired.assign(begin, begin + length);
        repaired.push_back(0xFF);
        repaired.push_back(0xD9);
        begin = repaired.data();
        length = qsizetype(repaired.size());
    }
    if (!isDecodableJpegSize(jpegDeclaredSize(begin, length)))
        return {};
    try {
        const cv::Mat encoded(1, int(length), CV_8UC1, const_cast<unsigned char *>(begin));
        const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
        if (decoded.empty() || decoded.cols <= 0 || decoded.rows <= 0)
            return {};
        // Sized from the decoded matrix, not the header, because imdecode may apply an EXIF
        // rotation that swaps the sides. The colour conversion adds the opaque fourth byte to
        // OpenCV's three-channel result.
        return convertInto(newRgb32(QSize(decoded.cols, decoded.rows), pool),
                           [&](cv::Mat &out) { cv::cvtColor(decoded, out, cv::COLOR_BGR2BGRA); });
    } catch (const cv::Exception &) {
        return {};
    }
}
