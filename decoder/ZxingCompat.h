#pragma once

// The one place that talks to zxing-cpp 1.4. It gives the rest of the decoder the reader
// behaviour it is written against: reader options with tryInvert, results that carry their
// symbol matrix, UTF-8 text, DataMatrix symbols found anywhere in the image (1.4 built
// without coroutines only searches along the middle row of an image), and tryDownscale as the
// newer reader does it: layers a third the size while the longer side is above 500 pixels
// (1.4 stops once the shorter side is, so a 1920x1080 frame never got the layer that large
// modules read in). Positions and symbol matrices always refer to the full image.

#include <ZXing/Content.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/Error.h>
#include <ZXing/Quadrilateral.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxcompat {

enum class Binarizer
{
    LocalAverage,
    GlobalHistogram,
    FixedThreshold,
    BoolCast
};
enum class TextMode
{
    Plain
};

struct ReaderOptions
{
    bool dataMatrixOnly = true;
    bool tryHarder = true;
    bool tryRotate = true;
    bool tryInvert = true;
    bool tryDownscale = true;
    bool isPure = false;
    bool returnErrors = false;
    Binarizer binarizer = Binarizer::LocalAverage;
    TextMode textMode = TextMode::Plain;
    int maxNumberOfSymbols = 255;
    // Wall-clock time per call for locating symbols that 1.4 saw but could not decode; 0 or
    // less: no limit.
    int locateBudgetMs = 20;

    ZXing::DecodeHints toDecodeHints() const;
};

// 8-bit grey pixels, not owned.
struct GreyView
{
    const std::uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int rowStride = 0;
};

// One pixel per module, 0 = dark, 255 = light (the layout of the newer library's symbol).
struct SymbolMatrix
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    bool empty() const { return width < 1 || height < 1 || pixels.empty(); }
    std::uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// One read symbol. A default Barcode is "not found": no format and no error.
struct Barcode
{
    bool found = false;
    std::string text; // UTF-8
    ZXing::ContentType contentType = ZXing::ContentType::Text;
    ZXing::Error error;
    std::string symbologyIdentifier;
    ZXing::QuadrilateralI position; // top-left, top-right, bottom-right, bottom-left
    int orientation = 0;
    bool isMirrored = false;
    SymbolMatrix symbol;
};

std::vector<Barcode> readBarcodes(const GreyView &image, const ReaderOptions &options);
Barcode readBarcode(const GreyView &image, const ReaderOptions &options);

// Samples the module matrix of a symbol whose outer module edges are the quadrilateral; the
// size is the one whose finder and timing patterns fit best. Empty when nothing fits.
SymbolMatrix sampleSymbolMatrix(const GreyView &image, const ZXing::QuadrilateralI &position);

// Finds one symbol's outer corners without decoding it (libdmtx region search), for symbols
// zxing-cpp 1.4 saw but did not return because they failed to decode. A timeout of 0 or less
// searches without limit.
std::optional<ZXing::QuadrilateralI> locateSymbol(const GreyView &image, int timeoutMs);

// Cheap guesses where symbols may be (centre and size, full-image pixels), best first.
struct Candidate
{
    int centerX = 0;
    int centerY = 0;
    int width = 0;
    int height = 0;
};
std::vector<Candidate> symbolCandidates(const GreyView &image, int maxCount);

} // namespace zxcompat
