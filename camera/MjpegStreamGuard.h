#pragma once

#include <cstddef>

// Qt 6.4's GStreamer camera decodes motion JPEG itself (jpegdec) before its video sink, so the
// frames reach this program already decoded. There a damaged frame from a cheap microscope is
// either lost or, when the decoder takes it for a picture it cannot handle, ends the stream for
// good while Qt only logs it. The guard, installed once for the process, mends what can be
// mended (junk before the start marker) and drops what cannot (no frame header, or one the
// decoder would refuse) before the decoder sees it, and lets the decoder's own errors never end
// the stream.
void installMjpegStreamGuard();

// What the guard does with one motion-JPEG frame: the span to pass on (offset and length within
// the frame), or length 0 to drop it. Pure.
struct MjpegSpan
{
    std::size_t offset = 0;
    std::size_t length = 0;
};
MjpegSpan guardMjpegFrame(const unsigned char *data, std::size_t size);
