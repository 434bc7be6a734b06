// The reader each strategy uses unless the decoder is given another decode function.

#include "decoder/BarcodeDecoder.h"

#include "decoder/DotPeenStrategy.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/SmallSymbolReader.h"
#include "decoder/ZxingReader.h"
#include "vision/ReadingSteps.h"

namespace {
constexpr qint64 DotPeenBudgetMs = 40;
// The small-symbol reader's own allowance: its strongest candidate is always fitted once, and
// further fits, which on grainy metal only cost time, start only within it.
constexpr qint64 SmallSymbolBudgetMs = 40;

// The readers with their allowances, their time read from `elapsedMs` (the wall clock when
// empty) and libdmtx's search limit.
dmx::DecodeOutcome decodeWithAllowances(const QImage &image, dmx::PreprocessStrategy strategy,
                                        const std::function<double()> &elapsedMs,
                                        int libdmtxSearchMs)
{
    switch (strategy) {
    case dmx::PreprocessStrategy::DotPeen: {
        dmx::DecodeOutcome dots = elapsedMs ? decodeDotPeen(image, DotPeenBudgetMs, elapsedMs)
                                            : decodeDotPeen(image, DotPeenBudgetMs);
        if (!dots.text.isEmpty() || !readingStepOn(ReadingStep::SmallSymbols))
            return dots;
        // The unprocessed frame also serves the reader of small laser-marked modules, which
        // the other rescue readers lose in metal texture.
        dmx::DecodeOutcome small = decodeSmallSymbols(image, SmallSymbolBudgetMs, elapsedMs);
        return small.text.isEmpty() ? dots : small;
    }
    case dmx::PreprocessStrategy::LibDmtx:
        return decodeWithLibdmtx(image, libdmtxSearchMs);
    default:
        return decodeWithZxing(image);
    }
}
} // namespace

dmx::DecodeOutcome BarcodeDecoder::defaultDecode(const QImage &image,
                                                 dmx::PreprocessStrategy strategy)
{
    return decodeWithAllowances(image, strategy, {}, kLibdmtxSearchMillis);
}

dmx::DecodeOutcome BarcodeDecoder::timelessDecode(const QImage &image,
                                                  dmx::PreprocessStrategy strategy)
{
    // libdmtx ends its region search long before this.
    constexpr int searchForeverMs = 24 * 3600 * 1000;
    return decodeWithAllowances(
        image, strategy, [] { return 0.0; }, searchForeverMs);
}
