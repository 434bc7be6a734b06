#include "TimelessDecode.h"

#include "decoder/DotPeenStrategy.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/SmallSymbolReader.h"
#include "decoder/ZxingReader.h"
#include "vision/ReadingSteps.h"

namespace timelessdecode {
namespace {
// The decoder's allowances, kept so the readers take their budgeted paths.
constexpr qint64 kDotPeenBudgetMs = 40;
constexpr qint64 kSmallSymbolBudgetMs = 40;
// libdmtx stops at the end of its region search long before this.
constexpr int kLibdmtxSearchForeverMs = 24 * 3600 * 1000;

double noTimePassed()
{
    return 0.0;
}
} // namespace

dmx::DecodeOutcome decode(const QImage &image, dmx::PreprocessStrategy strategy)
{
    switch (strategy) {
    case dmx::PreprocessStrategy::DotPeen: {
        dmx::DecodeOutcome dots = decodeDotPeen(image, kDotPeenBudgetMs, &noTimePassed);
        if (!dots.text.isEmpty() || !readingStepOn(ReadingStep::SmallSymbols))
            return dots;
        dmx::DecodeOutcome small = decodeSmallSymbols(image, kSmallSymbolBudgetMs, &noTimePassed);
        return small.text.isEmpty() ? dots : small;
    }
    case dmx::PreprocessStrategy::LibDmtx:
        return decodeWithLibdmtx(image, kLibdmtxSearchForeverMs);
    default:
        return decodeWithZxing(image);
    }
}

} // namespace timelessdecode
