#include "decoder/LibdmtxReader.h"

#include "decoder/CorrectionMargin.h"

#include <dmtx.h>

#include <optional>

namespace {

constexpr int kShrink = 2;
constexpr int kEdgeThreshold = 8;
constexpr int kGroupSeparator = 29;
constexpr unsigned char kFnc1Codeword = 232;

// Owns one libdmtx handle and releases it with the library's destroy function on every path.
template <typename Handle, DmtxPassFail (*Destroy)(Handle **)> class DmtxGuard
{
public:
    explicit DmtxGuard(Handle *handle = nullptr) : handle(handle) {}
    ~DmtxGuard() { reset(); }
    DmtxGuard(const DmtxGuard &) = delete;
    DmtxGuard &operator=(const DmtxGuard &) = delete;

    Handle *get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
    void reset(Handle *next = nullptr)
    {
        if (handle)
            Destroy(&handle);
        handle = next;
    }

private:
    Handle *handle;
};

using ImageGuard = DmtxGuard<DmtxImage, dmtxImageDestroy>;
using DecoderGuard = DmtxGuard<DmtxDecode, dmtxDecodeDestroy>;
using RegionGuard = DmtxGuard<DmtxRegion, dmtxRegionDestroy>;
using MessageGuard = DmtxGuard<DmtxMessage, dmtxMessageDestroy>;

// The decoded text: the library's output index is the message length (its buffer is larger and
// padded). A leading FNC1 (GS1 data) is reported as the group separator and is not part of it.
QString messageText(const DmtxMessage &message)
{
    const int length = message.outputIdx;
    if (message.output == nullptr || length <= 0 || size_t(length) > message.outputSize)
        return {};
    QString text = QString::fromLatin1(reinterpret_cast<const char *>(message.output), length);
    const bool gs1 =
        message.codeSize > 0 && message.code != nullptr && message.code[0] == kFnc1Codeword;
    if (gs1 && !text.isEmpty() && text.front() == QChar(kGroupSeparator))
        text.remove(0, 1);
    return text;
}

// The modules the library sampled for a region, as they were before its correction (the
// message keeps them beside the corrected codewords), top row first.
ModuleGrid sampledModules(DmtxMessage *message, int sizeIdx)
{
    ModuleGrid grid;
    const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx);
    const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx);
    if (message == nullptr || message->array == nullptr || rows <= 0 || cols <= 0)
        return grid;
    grid.rows = rows;
    grid.cols = cols;
    grid.cells = QByteArray(rows * cols, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // The library counts symbol rows from the bottom.
            const int status = dmtxSymbolModuleStatus(message, sizeIdx, rows - 1 - r, c);
            grid.cells[r * cols + c] = (status & DmtxModuleOnRGB) ? 1 : 0;
        }
    }
    return grid;
}

} // namespace

dmx::DecodeOutcome decodeWithLibdmtx(const QImage &image, int searchMillis)
{
    const QImage grey = image.format() == QImage::Format_Grayscale8
                            ? image
                            : image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.width() < 10 || grey.height() < 10)
        return {};

    // Wrapped, not copied: the library only reads the pixels, and `grey` outlives every handle.
    ImageGuard dmtxImage(dmtxImageCreate(const_cast<unsigned char *>(grey.constBits()),
                                         grey.width(), grey.height(), DmtxPack8bppK));
    if (!dmtxImage)
        return {};
    dmtxImageSetProp(dmtxImage.get(), DmtxPropRowPadBytes, int(grey.bytesPerLine()) - grey.width());
    // Rows are top-down as in QImage; libdmtx reads such a buffer upright without a flip (with
    // DmtxFlipY it would see the mirror image and read nothing).
    dmtxImageSetProp(dmtxImage.get(), DmtxPropImageFlip, DmtxFlipNone);

    DecoderGuard decoder(dmtxDecodeCreate(dmtxImage.get(), kShrink));
    if (!decoder)
        return {};
    dmtxDecodeSetProp(decoder.get(), DmtxPropEdgeThresh, kEdgeThreshold);
    dmtxDecodeSetProp(decoder.get(), DmtxPropFnc1, kGroupSeparator);

    DmtxTime deadline = dmtxTimeAdd(dmtxTimeNow(), searchMillis);
    while (dmtxTimeExceeded(deadline) == DmtxFalse) {
        RegionGuard region(dmtxRegionFindNext(decoder.get(), &deadline));
        if (!region)
            break;
        // Never more correction than leaves a margin. libdmtx 0.7.7 ignores that limit, tells
        // nothing of what it corrected and may return a miscorrection: what its text needed
        // is measured on the modules it sampled.
        const int sizeIdx = region.get()->sizeIdx;
        const int fixLimit =
            marginErrorLimit(dmtxGetSymbolAttribute(DmtxSymAttribSymbolErrorWords, sizeIdx));
        const MessageGuard message(dmtxDecodeMatrixRegion(decoder.get(), region.get(), fixLimit));
        if (!message)
            continue;
        const QString text = messageText(*message.get());
        if (!isUin(text))
            continue;
        const std::optional<CorrectionUse> correction =
            measureCorrection(sampledModules(message.get(), sizeIdx), text);
        if (correction && withinCorrectionMargin(*correction)) {
            dmx::DecodeOutcome outcome;
            outcome.text = text;
            outcome.correction = correction;
            return outcome;
        }
    }
    return {};
}
