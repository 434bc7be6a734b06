#pragma once

#include "camera/FrameBufferPool.h"

#include <QImage>
#include <QVideoFrame>

#include <cstddef>

// Conversion of camera frames to QImage::Format_RGB32, the one format every consumer of camera
// frames works on. With a pool the images are made over its buffers. Thread-safe and stateless
// apart from a per-thread JPEG repair buffer; no exception leaves them. A frame that cannot be
// converted (unmappable, unknown pixel format, odd size where the format needs even, planes too
// small, bad JPEG) gives a null image.

// Every non-JPEG pixel format: those with a QImage equivalent are copied through QImage, the
// packed 32-bit RGB orders and the YUV 4:2:2 and 4:2:0 layouts through OpenCV. Bottom-to-top
// frames come out upright.
QImage videoFrameToImage(const QVideoFrame &frame, FrameBufferPool *pool = nullptr);

// The largest frame a JPEG header may declare. A few hundred bytes can claim any size, and the
// decoder allocates what the header claims before it finds the data missing.
inline constexpr int maxJpegFrameSide = 8192;
inline constexpr qint64 maxJpegFramePixels = 40'000'000;

// One motion-JPEG frame, after the repairs a UVC stream needs: up to 64 bytes of junk before the
// start marker, zero padding after the data, bytes after the end marker within the last 66, and a
// missing end marker. A frame whose header declares no size, or one beyond the limits above, is
// refused before decoding.
QImage decodeJpegFrame(const unsigned char *data, std::size_t size,
                       FrameBufferPool *pool = nullptr);
