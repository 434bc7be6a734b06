#include "decoder/SmallSymbolReader.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/Ecc200Geometry.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/Preprocess.h"
#include "vision/SmallSymbolSearch.h"

#include <QElapsedTimer>

namespace {

// Candidates read per image: on textured metal the symbol is the strongest one.
constexpr int kMaxCandidates = 3;
// A read trusted on its own frame: the grid as sampled decodes to the same text by plain
// Reed-Solomon correction (no guessed modules), the correction it needs (errors and the
// camera's clipped modules alike) stays within the margin, and the finder and timing modules
// read as clearly as a confident neural read.
constexpr float kMinCleanPatternMatch = 0.85f;

bool trustedAlone(const FittedGridRead &read)
{
    if (read.patternMatch < kMinCleanPatternMatch)
        return false;
    const GridDecodeResult plain = decodeModuleGrid(read.sampled, nullptr, false, false);
    return plain.ok && plain.text == read.decode.text && withinCorrectionMargin(read.decode);
}

} // namespace

dmx::DecodeOutcome decodeSmallSymbols(const QImage &image, qint64 budgetMs,
                                      const std::function<double()> &elapsedMs)
{
    QElapsedTimer timer;
    timer.start();
    const std::function<double()> clock =
        elapsedMs ? elapsedMs
                  : std::function<double()>([&timer] { return double(timer.elapsed()); });
    const double start = clock();
    const GrayImageMat grey = toGray8Mat(image);
    if (grey.mat.empty())
        return {};
    std::function<bool()> spent;
    if (budgetMs > 0)
        spent = [&] { return clock() - start >= double(budgetMs); };
    const FittedGridRead read = readSmallSymbols(grey.mat, kMaxCandidates, spent);
    if (!read.decode.ok || !isUin(read.decode.text))
        return {};

    GridObservation observation;
    // The modules as sampled: a corrected grid would carry a miscorrection into fusion.
    observation.grid = read.sampled;
    for (int j = 0; j < 4; ++j)
        observation.corners[j] = QPointF(read.quad[j].x, read.quad[j].y);
    observation.errorKind = read.decode.correctedErrors == 0 ? 0 : 2;

    dmx::DecodeOutcome outcome;
    outcome.text = read.decode.text;
    outcome.partial = !trustedAlone(read);
    outcome.grid = observation;
    outcome.correction = correctionOf(read.decode);
    return outcome;
}
