/*
 * Checks which part of a camera's JPEG frame the guard hands on to the decoder. A small real JPEG
 * is cut, padded or patched at its markers, and the returned span must either cover the usable
 * bytes or have length zero, which means the frame is dropped.
 */
#include "camera/MjpegStreamGuard.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace {

QByteArray smallJpeg()
{
    QImage image(32, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

TEST(MjpegStreamGuard, MendsWhatTheDecoderCanTakeAndDropsTheRest)
{
    const QByteArray good = smallJpeg();
    // FF DA starts the scan data, so cutting after this point loses only picture content while the
    // headers stay whole.
    const qsizetype scan = good.indexOf("\xff\xda");
    ASSERT_GT(scan, 0);
    struct Case
    {
        const char *name;
        QByteArray frame;
        std::size_t offset, length; // length 0: dropped
    };
    const Case cases[] = {
        {"good", good, 0, std::size_t(good.size())},
        {"junk before the start", QByteArray(64, 'U') + good, 64, std::size_t(good.size())},
        {"too much junk", QByteArray(65, 'U') + good, 0, 0},
        {"zero padding", good + QByteArray(100, 0), 0, std::size_t(good.size())},
        {"no end marker", good.left(good.size() - 2), 0, std::size_t(good.size() - 2)},
        {"truncated in the scan", good.left(scan + 20), 0, std::size_t(scan + 20)},
        {"truncated in the frame header", good.left(good.indexOf("\xff\xc0") + 6), 0, 0},
        {"no frame header", good.left(2) + good.mid(scan), 0, 0},
        {"garbage", QByteArray("\xff\xd8") + QByteArray(500, '7'), 0, 0},
        {"empty", QByteArray(), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MjpegSpan span = guardMjpegFrame(reinterpret_cast<const uchar *>(c.frame.constData()),
                                               std::size_t(c.frame.size()));
        EXPECT_EQ(span.length, c.length);
        // A dropped frame is recognised by its length alone; its offset carries no meaning.
        if (c.length != 0) {
            EXPECT_EQ(span.offset, c.offset);
        }
    }
}

TEST(MjpegStreamGuard, HeaderWithoutUsableComponentsIsDropped)
{
    QByteArray frame = smallJpeg();
    const qsizetype sof = frame.indexOf("\xff\xc0");
    ASSERT_GT(sof, 0);
    // Behind FF C0 come length (2 bytes), precision (1), height (2) and width (2), so the
    // component count is at offset 9 from the marker.
    frame[sof + 9] = 2; // two components: no colour space the decoder knows
    EXPECT_EQ(guardMjpegFrame(reinterpret_cast<const uchar *>(frame.constData()),
                              std::size_t(frame.size()))
                  .length,
              0u);
}

} // namespace
