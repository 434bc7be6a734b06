#include "camera/MjpegStreamGuard.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t JunkLimit = 64; // bytes a UVC camera may put before the start marker

std::size_t startOfImage(const unsigned char *data, std::size_t size)
{
    const std::size_t last = std::min(size - 2, JunkLimit);
    for (std::size_t i = 0; i <= last; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8)
            return i;
    }
    return size;
}

bool isFrameHeader(unsigned char marker)
{
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments up to the scan: true when a frame header with a size and one or
// three components comes before it, as the decoder needs.
bool hasUsableHeader(const unsigned char *data, std::size_t size)
{
    std::size_t at = 2; // after the start marker
    while (at + 4 <= size) {
        if (data[at] != 0xFF)
            return false;
        const unsigned char marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        const std::size_t length = (std::size_t(data[at + 2]) << 8) | data[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        if (isFrameHeader(marker)) {
            if (length < 8)
                return false;
            const unsigned char *header = data + at + 4;
            const int height = (header[1] << 8) | header[2];
            const int width = (header[3] << 8) | header[4];
            const int components = header[5];
            return width > 0 && height > 0 && (components == 1 || components == 3);
        }
        if (marker == 0xDA) // scan before any frame header
            return false;
        at += 2 + length;
    }
    return false;
}

GstPadProbeReturn guardBuffer(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_DROP;
    const MjpegSpan span = guardMjpegFrame(map.data, map.size);
    const bool whole = span.offset == 0 && span.length == map.size;
    gst_buffer_unmap(buffer, &map);
    if (span.length == 0)
        return GST_PAD_PROBE_DROP;
    if (!whole) {
        buffer = gst_buffer_make_writable(buffer);
        gst_buffer_resize(buffer, gssize(span.offset), gssize(span.length));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

gboolean onElementAdded(GSignalInvocationHint *, guint count, const GValue *params, gpointer)
{
    if (count < 2)
        return TRUE;
    auto *element = GST_ELEMENT(g_value_get_object(&params[1]));
    GstElementFactory *factory = element ? gst_element_get_factory(element) : nullptr;
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "jpegdec") != 0)
        return TRUE;
    // Decoding errors are counted and, past a limit, end the stream; a camera stream goes on.
    g_object_set(element, "max-errors", -1, nullptr);
    if (GstPad *sink = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, guardBuffer, nullptr, nullptr);
        gst_object_unref(sink);
    }
    return TRUE; // stays installed
}

} // namespace

MjpegSpan guardMjpegFrame(const unsigned char *data, std::size_t size)
{
    if (!data || size < 4)
        return {};
    const std::size_t start = startOfImage(data, size);
    if (start >= size)
        return {};
    std::size_t length = size - start;
    while (length > 2 && data[start + length - 1] == 0)
        --length;
    if (!hasUsableHeader(data + start, length))
        return {};
    return {start, length};
}

void installMjpegStreamGuard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
        if (signal != 0)
            g_signal_add_emission_hook(signal, 0, onElementAdded, nullptr, nullptr);
    });
}
