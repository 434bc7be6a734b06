/*
 * These tests check the conversion of video frames and JPEG data to RGB32 images, using OpenCV as
 * a second opinion. A test picture is packed into a frame, converted by videoFrameToImage(), and
 * compared with both OpenCV's reading of the same bytes and the picture itself. The JPEG tests
 * alter encoded bytes to resemble damaged camera streams and check whether decodeJpegFrame() gives
 * an image or a null one. The last group repeats conversions with a FrameBufferPool and checks
 * when its buffers are reused, dropped or freed.
 */
#include "camera/FrameConversion.h"
#include "camera/testing/VideoFrameFactory.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using PF = QVideoFrameFormat::PixelFormat;

// Both sides are even, as the formats with shared chroma need, and they differ, so swapped width
// and height would show.
const QSize pictureSize(64, 48);

// On a little-endian machine an RGB32 pixel lies in memory as blue, green, red and an unused byte,
// which is why OpenCV can read it as BGRA. The first Mat only borrows the image's memory; cvtColor
// writes into a Mat of its own, so the result outlives the local image.
cv::Mat bgrOf(const QImage &image)
{
    QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const cv::Mat bgra(rgb.height(), rgb.width(), CV_8UC4, rgb.bits(), size_t(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

// Largest per-channel difference, and the mean one.
struct Difference
{
    int max = 0;
    double mean = 0;
};

// Also checks that the converter gave RGB32, since bgrOf() would quietly convert another format.
Difference compare(const QImage &image, const cv::Mat &expectedBgr)
{
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    const cv::Mat actual = bgrOf(image);
    cv::Mat diff;
    cv::absdiff(actual, expectedBgr, diff);
    double maxValue = 0;
    // minMaxLoc takes one channel only, so the three are laid out as one. The mean then covers all
    // channels together.
    cv::minMaxLoc(diff.reshape(1), nullptr, &maxValue);
    return {int(maxValue), cv::mean(diff.reshape(1))[0]};
}

// The planes of a mapped frame packed back to back, as OpenCV's one-Mat YUV codes want them.
cv::Mat packedPlanes(QVideoFrame frame, const std::vector<std::pair<int, int>> &planeRowBytesRows)
{
    // Mapping changes the frame, hence the parameter by value. The planes can be read only between
    // map() and unmap(), so their bytes are copied in between.
    frame.map(QVideoFrame::ReadOnly);
    std::vector<uchar> bytes;
    for (int p = 0; p < int(planeRowBytesRows.size()); ++p) {
        const auto [rowBytes, rows] = planeRowBytesRows[size_t(p)];
        for (int y = 0; y < rows; ++y) {
            // Rows are copied singly because bytesPerLine may be larger than the used bytes; the
            // padding must not get into the packed data.
            const uchar *row = frame.bits(p) + qint64(y) * frame.bytesPerLine(p);
            bytes.insert(bytes.end(), row, row + rowBytes);
        }
    }
    frame.unmap();
    // The first plane sets the row length. For NV12 at 64 x 48 there are 64 * 48 + 64 * 24 = 4608
    // bytes, which gives the 72 rows (h * 3 / 2) OpenCV expects.
    const int width = planeRowBytesRows[0].first;
    // The Mat built on the vector does not own its memory, so clone() is needed before the vector
    // goes away.
    return cv::Mat(int(bytes.size()) / width, width, CV_8UC1, bytes.data()).clone();
}

// The picture in the frame's row order.
cv::Mat storedPicture(const QVideoFrame &frame, const QImage &picture)
{
    // Flips the picture for bottom-to-top frames, so that it lines up row by row with what was
    // decoded from the frame's bytes.
    cv::Mat bgr = bgrOf(picture);
    if (frame.surfaceFormat().scanLineDirection() == QVideoFrameFormat::BottomToTop)
        cv::flip(bgr, bgr, 0);
    return bgr;
}

// OpenCV's own reading of the frame's bytes (in stored row order), independent of the
// converters' plane handling.
cv::Mat openCvReference(const QVideoFrame &frame, const QImage &picture)
{
    const int w = frame.width(), h = frame.height();
    cv::Mat out;
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
        // Two bytes per pixel make rows of 128 bytes at width 64. reshape() turns them into 64
        // pixels of two channels, the layout the 4:2:2 codes take.
        const cv::Mat packed = packedPlanes(frame, {{w * 2, h}});
        cv::cvtColor(packed.reshape(2, h), out,
                     frame.pixelFormat() == QVideoFrameFormat::Format_YUYV
                         ? cv::COLOR_YUV2BGR_YUY2
                         : cv::COLOR_YUV2BGR_UYVY);
        return out;
    }
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
        // A full luma plane, then half as many rows of interleaved chroma, each still w bytes
        // long. NV12 and NV21 differ only in the order within a chroma pair.
        cv::cvtColor(packedPlanes(frame, {{w, h}, {w, h / 2}}), out,
                     frame.pixelFormat() == QVideoFrameFormat::Format_NV12
                         ? cv::COLOR_YUV2BGR_NV12
                         : cv::COLOR_YUV2BGR_NV21);
        return out;
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12:
        // Each chroma plane has half the width and half the height: 3072 + 768 + 768 = 4608 bytes
        // at 64 x 48, again 72 rows. The planes are taken in stored order and the colour code
        // tells which chroma comes first.
        cv::cvtColor(packedPlanes(frame, {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}}), out,
                     frame.pixelFormat() == QVideoFrameFormat::Format_YUV420P
                         ? cv::COLOR_YUV2BGR_I420
                         : cv::COLOR_YUV2BGR_YV12);
        return out;
    case QVideoFrameFormat::Format_Y8:
        // Computed from the picture, not from the frame's bytes. Going back to three channels lets
        // compare() treat grey like the colour formats.
        cv::cvtColor(storedPicture(frame, picture), out, cv::COLOR_BGR2GRAY);
        cv::cvtColor(out, out, cv::COLOR_GRAY2BGR);
        return out;
    default: // packed RGB is lossless
        return storedPicture(frame, picture);
    }
}

struct FormatCase
{
    PF format;
    double meanToPicture; // how close the decoded picture must stay to the original
};

// The YUV formats share chroma between neighbouring pixels and round, so they may drift by 3 on
// average; the RGB ones only reorder bytes. Y8 is left out because it drops the colour and could
// not stay near the picture.
const FormatCase formats[] = {
    {QVideoFrameFormat::Format_YUYV, 3},     {QVideoFrameFormat::Format_UYVY, 3},
    {QVideoFrameFormat::Format_NV12, 3},     {QVideoFrameFormat::Format_NV21, 3},
    {QVideoFrameFormat::Format_YUV420P, 3},  {QVideoFrameFormat::Format_YV12, 3},
    {QVideoFrameFormat::Format_ARGB8888, 0}, {QVideoFrameFormat::Format_XRGB8888, 0},
    {QVideoFrameFormat::Format_ABGR8888, 0}, {QVideoFrameFormat::Format_XBGR8888, 0},
    {QVideoFrameFormat::Format_BGRA8888, 0}, {QVideoFrameFormat::Format_BGRX8888, 0},
    {QVideoFrameFormat::Format_RGBA8888, 0}, {QVideoFrameFormat::Format_RGBX8888, 0},
};

TEST(FrameConversion, EveryFormatMatchesOpenCvAndThePicture)
{
    const QImage picture = makeTestPicture(pictureSize);
    for (const bool bottomToTop : {false, true}) {
        for (const FormatCase &c : formats) {
            const QString name = QVideoFrameFormat::pixelFormatToString(c.format) +
                                 (bottomToTop ? " bottom-to-top" : "");
            const QVideoFrame frame = makeVideoFrame(picture, c.format, bottomToTop);
            const QImage image = videoFrameToImage(frame);
            ASSERT_FALSE(image.isNull()) << name.toStdString();
            ASSERT_EQ(image.size(), pictureSize) << name.toStdString();
            cv::Mat reference = openCvReference(frame, picture);
            // The converter must deliver the image upright, while the reference is still in stored
            // row order.
            if (bottomToTop)
                cv::flip(reference, reference, 0);
            // The two limits catch different errors: at most 2 per channel against OpenCV allows
            // for rounding, and the mean against the picture, for example 3 + 0.5 for NV12, would
            // show a mistake that both decoders share.
            EXPECT_LE(compare(image, reference).max, 2) << name.toStdString();
            EXPECT_LE(compare(image, bgrOf(picture)).mean, c.meanToPicture + 0.5)
                << name.toStdString();
        }
    }
}

TEST(FrameConversion, GreyFrameBecomesGreyRgb)
{
    const QImage picture = makeTestPicture(pictureSize);
    const QVideoFrame frame = makeVideoFrame(picture, QVideoFrameFormat::Format_Y8);
    EXPECT_LE(compare(videoFrameToImage(frame), openCvReference(frame, picture)).max, 1);
}

TEST(FrameConversion, UnusedByteZeroComesOutOpaque)
{
    const QImage picture = makeTestPicture(pictureSize);
    for (const PF format : {QVideoFrameFormat::Format_BGRX8888, QVideoFrameFormat::Format_XRGB8888,
                            QVideoFrameFormat::Format_RGBX8888}) {
        const QImage image = videoFrameToImage(makeVideoFrame(picture, format));
        ASSERT_FALSE(image.isNull());
        bool opaque = true;
        for (int y = 0; y < image.height(); ++y) {
            // The raw pixels are read because QImage::pixel() reports full alpha for RGB32
            // whatever is stored. compare() drops this byte too, so the tests above would not
            // notice it.
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                opaque = opaque && qAlpha(row[x]) == 255;
        }
        EXPECT_TRUE(opaque) << QVideoFrameFormat::pixelFormatToString(format).toStdString();
    }
}

TEST(FrameConversion, UnconvertibleFramesGiveNullImages)
{
    struct BadCase
    {
        const char *name;
        QSize size;
        PF format;
    };
    // The 4:2:2 formats share chroma between two pixels in a row, so an odd width cannot be split.
    // The 4:2:0 formats share it across two rows as well, so an odd height fails too.
    const BadCase cases[] = {
        {"odd-width YUYV", {63, 48}, QVideoFrameFormat::Format_YUYV},
        {"odd-width UYVY", {63, 48}, QVideoFrameFormat::Format_UYVY},
        {"odd-height NV12", {64, 47}, QVideoFrameFormat::Format_NV12},
        {"odd-width NV21", {63, 48}, QVideoFrameFormat::Format_NV21},
        {"odd-width I420", {63, 48}, QVideoFrameFormat::Format_YUV420P},
        {"odd-height YV12", {64, 47}, QVideoFrameFormat::Format_YV12},
        {"pixel format without converter", {64, 48}, QVideoFrameFormat::Format_P010},
        {"JPEG is not a raw frame", {64, 48}, QVideoFrameFormat::Format_Jpeg},
    };
    for (const BadCase &c : cases) {
        // Only the size and format are given and no pixels are written, because the result must be
        // null whatever the content.
        const QVideoFrame frame(QVideoFrameFormat(c.size, c.format));
        EXPECT_TRUE(videoFrameToImage(frame).isNull()) << c.name;
    }
    EXPECT_TRUE(videoFrameToImage(QVideoFrame()).isNull());
}

std::vector<uchar> bytesOf(const QByteArray &data)
{
    return std::vector<uchar>(data.begin(), data.end());
}

// Decodes without a pool, so the image has memory of its own.
QImage decode(const std::vector<uchar> &bytes)
{
    return decodeJpegFrame(bytes.data(), bytes.size());
}

TEST(JpegFrame, DecodesLikeOpenCv)
{
    const QByteArray jpeg = encodeJpeg(makeTestPicture(pictureSize));
    const std::vector<uchar> bytes = bytesOf(jpeg);
    const QImage image = decode(bytes);
    ASSERT_FALSE(image.isNull());
    // No tolerance here: the result must equal OpenCV's own decoding in each channel.
    EXPECT_EQ(compare(image, cv::imdecode(bytes, cv::IMREAD_COLOR)).max, 0);
}

TEST(JpegFrame, RepairsWhatUvcStreamsDo)
{
    const std::vector<uchar> jpeg = bytesOf(encodeJpeg(makeTestPicture(pictureSize)));
    // The byte 0x11 cannot be taken for part of a marker, so the real start marker lies at exactly
    // offset count. An offset of 64 is still accepted and 65 is not.
    const auto withJunk = [&](int count) {
        std::vector<uchar> bytes(size_t(count), 0x11);
        bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
        return bytes;
    };
    std::vector<uchar> padded = jpeg;
    padded.resize(jpeg.size() + 5000, 0);
    std::vector<uchar> trailing = jpeg;
    trailing.insert(trailing.end(), 60, 0x55);
    // A JPEG ends with the two-byte end marker FF D9, so dropping two bytes removes just that and
    // keeps the picture data.
    std::vector<uchar> noEnd(jpeg.begin(), jpeg.end() - 2);
    std::vector<uchar> noEndPadded = noEnd;
    noEndPadded.resize(noEnd.size() + 100, 0);

    struct RepairCase
    {
        const char *name;
        std::vector<uchar> bytes;
        bool decodes;
    };
    const RepairCase cases[] = {
        {"64 bytes of junk first", withJunk(64), true},
        {"start marker at offset 65", withJunk(65), false},
        {"zero padding", padded, true},
        {"bytes after the end marker", trailing, true},
        {"no end marker", noEnd, true},
        {"no end marker, zero padded", noEndPadded, true},
        {"only zeros", std::vector<uchar>(4096, 0), false},
        {"start marker then garbage", {0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9}, false},
        {"start marker and zeros", {0xFF, 0xD8, 0, 0, 0}, false},
        {"two bytes", {0xFF, 0xD8}, false},
    };
    for (const RepairCase &c : cases) {
        const QImage image = decode(c.bytes);
        // The rows that must fail matter as much as the others: start and end markers alone do not
        // make a picture, and neither does a block of zeros.
        EXPECT_EQ(!image.isNull(), c.decodes) << c.name;
        if (c.decodes) {
            EXPECT_EQ(image.size(), pictureSize) << c.name;
            EXPECT_EQ(image.format(), QImage::Format_RGB32) << c.name;
        }
    }
    // A null pointer must be refused even though the length claims 100 bytes.
    EXPECT_TRUE(decodeJpegFrame(nullptr, 100).isNull());
}

TEST(JpegFrame, HugeDeclaredSizeIsRefusedBeforeDecoding)
{
    const std::vector<uchar> jpeg = bytesOf(encodeJpeg(makeTestPicture(QSize(16, 16))));
    // Rewrites the size in the baseline frame header, which starts with FF C0. After the marker
    // come a two-byte length and one byte of precision, so height is at offsets 5 and 6 and width
    // at 7 and 8, high byte first. For example, 20000 is stored as 4E 20. The picture data stays
    // that of a 16 x 16 image.
    const auto declaring = [&](int width, int height) {
        std::vector<uchar> bytes = jpeg;
        for (size_t i = 2; i + 9 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
                bytes[i + 5] = uchar(height >> 8);
                bytes[i + 6] = uchar(height);
                bytes[i + 7] = uchar(width >> 8);
                bytes[i + 8] = uchar(width);
                break;
            }
        }
        return bytes;
    };
    // Shows that the unchanged bytes do decode, so the null images below come from the declared
    // size alone.
    ASSERT_FALSE(decode(jpeg).isNull());
    // The side limit and the pixel limit are tested apart: one case is a single pixel over on one
    // side, another has both sides allowed but too large an area.
    const struct
    {
        const char *name;
        int width;
        int height;
    } refused[] = {
        {"20000 x 20000", 20000, 20000},
        {"one side too long", maxJpegFrameSide + 1, 16},
        {"too many pixels", maxJpegFrameSide, maxJpegFrameSide},
        {"no height", 16, 0},
    };
    for (const auto &c : refused)
        EXPECT_TRUE(decode(declaring(c.width, c.height)).isNull()) << c.name;
}

TEST(JpegFrame, TruncatedOrCorruptDataNeverCrashes)
{
    const std::vector<uchar> jpeg = bytesOf(encodeJpeg(makeTestPicture(pictureSize)));
    // About sixteen prefixes of growing length, each in a vector of its own. The results are
    // ignored, since a cut picture may or may not decode; what counts is that the call returns.
    for (size_t cut = 3; cut < jpeg.size(); cut += jpeg.size() / 16)
        decode(std::vector<uchar>(jpeg.begin(), jpeg.begin() + qsizetype(cut)));
    std::vector<uchar> corrupt = jpeg;
    // Starts behind the first 20 bytes so that the start marker survives and the decoder gets into
    // the damaged part.
    for (size_t i = 20; i < corrupt.size(); i += 7)
        corrupt[i] ^= 0x5A;
    decode(corrupt);
    SUCCEED();
}

} // namespace

// A pooled buffer comes back dirty: every converter must still write every pixel.
TEST(FrameBufferPool, ConversionsIntoReusedBuffersMatchFreshOnes)
{
    const QImage picture = makeTestPicture(pictureSize);
    FrameBufferPool pool;
    // Both images are alive at once, so the pool must give two different buffers. They return when
    // the lambda ends, each full of a pattern that no conversion would produce as a whole.
    const auto dirtyBuffers = [&] {
        QImage a = pool.makeRgb32(pictureSize), b = pool.makeRgb32(pictureSize);
        a.fill(0x12345678);
        b.fill(0x9ABCDEF0);
    };
    for (const bool bottomToTop : {false, true}) {
        for (const FormatCase &c : formats) {
            const QVideoFrame frame = makeVideoFrame(picture, c.format, bottomToTop);
            // Needed before each conversion: a buffer left from the last round holds the same
            // picture and would hide pixels the converter failed to write.
            dirtyBuffers();
            const QImage pooled = videoFrameToImage(frame, &pool);
            const QString name = QVideoFrameFormat::pixelFormatToString(c.format);
            EXPECT_EQ(pooled, videoFrameToImage(frame)) << name.toStdString();
            EXPECT_EQ(pooled.format(), QImage::Format_RGB32) << name.toStdString();
        }
    }
    // Without any reuse the loop would only have compared fresh buffers with fresh ones.
    EXPECT_GT(pool.buffersReused(), 0);
    const std::vector<uchar> jpeg = bytesOf(encodeJpeg(picture));
    dirtyBuffers();
    EXPECT_EQ(decodeJpegFrame(jpeg.data(), jpeg.size(), &pool), decode(jpeg));
}

TEST(FrameBufferPool, ABufferIsReusedOnlyOnceEveryImageOfItIsGone)
{
    const QSize size(32, 16);
    FrameBufferPool pool(2);
    QImage first = pool.makeRgb32(size);
    // constBits() is used because bits() on a shared image makes a private copy, which would
    // change the address being tracked.
    const uchar *firstBits = first.constBits();
    // Copying a QImage shares its buffer, so clearing first alone does not free it.
    QImage copy = first;
    first = QImage();
    QImage second = pool.makeRgb32(size);
    EXPECT_NE(second.constBits(), firstBits) << "handed out while a copy still held it";
    EXPECT_EQ(pool.buffersReused(), 0);

    copy = QImage();
    // The last image of the first buffer is gone now, while second still holds the other one, so
    // exactly one is free.
    EXPECT_EQ(pool.freeBuffers(), 1);
    QImage third = pool.makeRgb32(size);
    EXPECT_EQ(third.constBits(), firstBits);
    EXPECT_EQ(pool.buffersReused(), 1);
    // Writing to the only image of a pooled buffer writes into it, without a copy.
    EXPECT_EQ(third.bits(), firstBits);

    // At most two are kept; a buffer of another size is not handed out.
    QImage a = pool.makeRgb32(size), b = pool.makeRgb32(size), c = pool.makeRgb32(size);
    // Five buffers come back at once, but a pool made with a limit of 2 keeps two and lets the
    // other three go.
    a = b = c = second = third = QImage();
    EXPECT_EQ(pool.freeBuffers(), 2);
    const QImage other = pool.makeRgb32(QSize(16, 16));
    // A request for another size also drops the free buffers of the old size, so a change of
    // resolution does not leave them behind.
    EXPECT_EQ(pool.freeBuffers(), 0);
    EXPECT_EQ(other.size(), QSize(16, 16));
    // An empty size gives a null image.
    EXPECT_TRUE(pool.makeRgb32(QSize()).isNull());
}

TEST(FrameBufferPool, ImagesOutliveThePool)
{
    QImage kept;
    {
        FrameBufferPool pool;
        // Still held when the pool's scope ends, so its memory must not go with the pool.
        kept = pool.makeRgb32(QSize(8, 8));
        kept.fill(Qt::red);
        QImage dropped = pool.makeRgb32(QSize(8, 8)); // back to the pool, freed with it
    }
    EXPECT_EQ(kept.pixel(3, 3), QColor(Qt::red).rgb());
    kept = QImage(); // its cleanup runs after the pool is gone
}
