#include "decoder/LibdmtxReader.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/Preprocess.h"
#include "decoder/ZxingCompat.h"

#include <dmtx.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

constexpr int kShrink = 2;
constexpr int kEdgeThreshold = 8;
constexpr int kGroupSeparator = 29;
constexpr unsigned char kFnc1Codeword = 232;
// Module size (pixels, before the library's shrink) a region crop is enlarged towards.
constexpr double kWantedModulePx = 12.0;
constexpr double kMaxEnlargement = 2.5;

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

// libdmtx works on the image shrunk by kShrink and loses modules under about 5 px there: a
// crop whose candidate looks like a symbol of smaller modules is enlarged first. The module
// size is guessed from the candidate's shorter side as if it were 16 modules wide (the widest
// UIN symbol; a wider candidate only means larger modules).
QImage enlargedForLibdmtx(const QImage &crop, const zxcompat::Candidate &candidate)
{
    const int shortSide = std::max(1, std::min(candidate.width, candidate.height));
    const double factor = std::min(kMaxEnlargement, kWantedModulePx * 16.0 / shortSide);
    if (factor < 1.25)
        return crop;
    cv::Mat enlarged;
    cv::resize(toGray8Mat(crop).mat, enlarged, cv::Size(), factor, factor, cv::INTER_CUBIC);
    return toGray8Image(enlarged);
}

// A laser's raster leaves small modules as separate dots with light gaps between them, so the
// library's edge search finds no solid finder: the marks are grown by one pixel into the gaps
// (dark marks on a light surface, or light on dark, by the crop's prevailing level).
QImage withDotsJoined(const QImage &crop)
{
    const GrayImageMat grey = toGray8Mat(crop);
    const cv::Mat &source = grey.mat;
    cv::Mat sorted = source.clone().reshape(1, 1); // rows of a QImage may be padded
    cv::sort(sorted, sorted, cv::SORT_ASCENDING);
    const auto level = [&sorted](int percent) {
        return int(sorted.at<uchar>(0, (sorted.cols - 1) * percent / 100));
    };
    const bool darkMarks = level(50) > (level(2) + level(98)) / 2;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3});
    cv::Mat joined;
    if (darkMarks)
        cv::erode(source, joined, kernel);
    else
        cv::dilate(source, joined, kernel);
    return toGray8Image(joined);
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

dmx::DecodeOutcome decodeWithLibdmtxInRegions(const QImage &image, int maxRegions, int searchMillis)
{
    const QImage grey = image.format() == QImage::Format_Grayscale8
                            ? image
                            : image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.width() < 10 || grey.height() < 10 || maxRegions < 1)
        return {};
    const zxcompat::GreyView view{grey.constBits(), grey.width(), grey.height(),
                                  static_cast<int>(grey.bytesPerLine())};
    const qint64 imageArea = qint64(grey.width()) * grey.height();
    bool enlargedTried = false;
    for (const zxcompat::Candidate &c : zxcompat::symbolCandidates(view, maxRegions)) {
        // A quiet zone's worth of room around the region; crops near the image's own size add
        // nothing to the whole-image search unless they are enlarged.
        const int side = std::max(c.width, c.height) * 8 / 5 + 48;
        const QRect crop =
            QRect(c.centerX - side / 2, c.centerY - side / 2, side, side).intersected(grey.rect());
        if (crop.width() < 10 || crop.height() < 10)
            continue;
        const QImage part = grey.copy(crop);
        if (qint64(crop.width()) * crop.height() * 2 <= imageArea) {
            const dmx::DecodeOutcome outcome = decodeWithLibdmtx(part, searchMillis);
            if (!outcome.text.isEmpty())
                return outcome;
        }
        // One region of small modules per call gets the enlarged looks, which keeps the
        // search's time bounded.
        if (enlargedTried)
            continue;
        const QImage region = enlargedForLibdmtx(part, c);
        if (region.width() == part.width())
            continue;
        enlargedTried = true;
        dmx::DecodeOutcome outcome = decodeWithLibdmtx(region, searchMillis);
        if (outcome.text.isEmpty())
            outcome = decodeWithLibdmtx(enlargedForLibdmtx(withDotsJoined(part), c), searchMillis);
        if (!outcome.text.isEmpty())
            return outcome;
    }
    return {};
}
