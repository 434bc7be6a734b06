#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QVideoFrame>

// Camera frames made from an image, in the layouts real cameras deliver, for the fake camera,
// tests and benchmarks.

// A new frame of `format` holding `image` (any QImage format). YUV formats are encoded as BT.601
// video range, the 4:2:2 ones from the 4:2:0 chroma; they need an even width and height (odd
// sizes give a frame of the right geometry with zeroed planes). The X variants of packed RGB
// carry 0 in their unused byte, as many cameras do. With bottomToTop the rows are stored
// bottom first and the frame says so. Format_Jpeg gives makeJpegFrame(encodeJpeg(image)) (top
// down whatever bottomToTop says).
QVideoFrame makeVideoFrame(const QImage &image, QVideoFrameFormat::PixelFormat format,
                           bool bottomToTop = false);

// Baseline JPEG of the image.
QByteArray encodeJpeg(const QImage &image, int quality = 90);

// A motion-JPEG frame carrying these bytes followed by `zeroPadding` zero bytes (and at most 3
// more to fill the buffer), like a UVC payload in a fixed-size buffer.
QVideoFrame makeJpegFrame(const QByteArray &bytes, int zeroPadding = 0);

// A smooth colour test picture with a few sharp edges (even size recommended).
QImage makeTestPicture(QSize size);
