// The reader each strategy uses unless the decoder is given another decode function.

#include "decoder/BarcodeDecoder.h"

#include "decoder/LibdmtxReader.h"
#include "decoder/ZxingReader.h"

dmx::DecodeOutcome BarcodeDecoder::defaultDecode(const QImage &image,
                                                 dmx::PreprocessStrategy strategy)
{
    switch (strategy) {
    case dmx::PreprocessStrategy::DotPeen:
        // The dot-peen reader is bound here once it is part of the build.
        return {};
    case dmx::PreprocessStrategy::LibDmtx:
        return decodeWithLibdmtx(image);
    default:
        return decodeWithZxing(image);
    }
}
