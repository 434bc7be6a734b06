// The reader each strategy uses unless the decoder is given another decode function.

#include "decoder/BarcodeDecoder.h"

#include "decoder/DotPeenStrategy.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/ZxingReader.h"

namespace {
constexpr qint64 DotPeenBudgetMs = 40;
}

dmx::DecodeOutcome BarcodeDecoder::defaultDecode(const QImage &image,
                                                 dmx::PreprocessStrategy strategy)
{
    switch (strategy) {
    case dmx::PreprocessStrategy::DotPeen:
        return decodeDotPeen(image, DotPeenBudgetMs);
    case dmx::PreprocessStrategy::LibDmtx:
        return decodeWithLibdmtx(image);
    default:
        return decodeWithZxing(image);
    }
}
