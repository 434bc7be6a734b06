/*
 * Builds Data Matrix module grids for tests and turns them into images. One encoding path asks
 * libdmtx for a symbol and reads the modules back from its image. The other builds the codewords
 * here, adds Reed-Solomon parity from its own field arithmetic and hands them to the shared
 * placement functions. Both give a grid holding 1 for a dark module, which the transforms copy
 * into a new orientation, render draws as pixels and frame places, turned, on a larger canvas. No
 * state is kept between calls; randomUin advances the generator its caller passes in.
 */
#include "decoder/TestSymbols.h"

#include <dmtx.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsym {

namespace {
int dmtxSizeFor(int type)
{
    switch (type) {
    case 0:
        return DmtxSymbol14x14;
    case 1:
        return DmtxSymbol16x16;
    case 2:
        return DmtxSymbol8x32;
    default:
        // For other types libdmtx picks a square size that fits the text, so the dimensions are
        // known only after encoding.
        return DmtxSymbolSquareAuto;
    }
}
} // namespace

Encoded encodeDmtxImpl(const QByteArray &text, int sizeIdx, bool fnc1)
{
    DmtxEncode *enc = dmtxEncodeCreate();
    dmtxEncodeSetProp(enc, DmtxPropScheme, DmtxSchemeAscii);
    dmtxEncodeSetProp(enc, DmtxPropSizeRequest, sizeIdx);
    // One pixel per module and no margin make image coordinates equal module coordinates, which
    // the read-back loop relies on.
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 0);
    QByteArray data = text;
    if (fnc1) {
        dmtxEncodeSetProp(enc, DmtxPropFnc1, 29);
        data.prepend('\x1d');
    }
    if (dmtxEncodeDataMatrix(enc, data.size(), reinterpret_cast<unsigned char *>(data.data())) !=
        DmtxPass) {
        dmtxEncodeDestroy(&enc);
        throw std::runtime_error("libdmtx could not encode");
    }
    // Taken from the encoded region, not from sizeIdx, because an automatic request names no real
    // size.
    const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, enc->region.sizeIdx);
    const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, enc->region.sizeIdx);
    Encoded out;
    out.grid.rows = rows;
    out.grid.cols = cols;
    out.grid.cells = QByteArray(rows * cols, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int value = 0;
            // libdmtx images have their origin at the bottom-left.
            dmtxImageGetPixelValue(enc->image, c, rows - 1 - r, 0, &value);
            out.grid.cells[r * cols + c] = value < 128 ? 1 : 0;
        }
    }
    // Copied before the destroy call, which frees the message together with the encoder.
    out.codewords.assign(enc->message->code, enc->message->code + enc->message->codeSize);
    dmtxEncodeDestroy(&enc);
    return out;
}

Encoded encodeDmtx(const QByteArray &text, int type, bool fnc1)
{
    return encodeDmtxImpl(text, dmtxSizeFor(type), fnc1);
}

Encoded encodeDmtxSizeIdx(const QByteArray &text, int dmtxSizeIdx)
{
    return encodeDmtxImpl(text, dmtxSizeIdx, false);
}

namespace {

// GF(256) with the DataMatrix polynomial x^8 + x^5 + x^3 + x^2 + 1, multiplied bit by bit so the
// parity does not share the decoder's tables.
std::uint8_t fieldMultiply(std::uint8_t a, std::uint8_t b)
{
    // Shift and add: a is doubled once per bit of b and reduced by 0x12D when it leaves eight
    // bits. For example 0x80 times 2 gives 0x100, which reduces to 0x2D.
    unsigned product = 0;
    unsigned shifted = a;
    for (; b != 0; b >>= 1) {
        if (b & 1)
            product ^= shifted;
        shifted <<= 1;
        if (shifted & 0x100)
            shifted ^= 0x12D;
    }
    return static_cast<std::uint8_t>(product);
}

std::uint8_t alphaPower(int exponent)
{
    std::uint8_t value = 1;
    for (int i = 0; i < exponent; ++i)
        value = fieldMultiply(value, 2);
    return value;
}

} // namespace

Codewords rsParity(const Codewords &data, int e)
{
    // Coefficients run from the highest power down, and each round multiplies by (x + alpha^i).
    // For e = 2 this gives {1, 2}, then {1, 6, 8}.
    Codewords generator{1};
    for (int i = 1; i <= e; ++i) {
        Codewords next(generator.size() + 1, 0);
        for (size_t j = 0; j < generator.size(); ++j) {
            next[j] ^= generator[j];
            next[j + 1] ^= fieldMultiply(generator[j], alphaPower(i));
        }
        generator = next;
    }
    Codewords remainder(static_cast<size_t>(e), 0);
    for (const std::uint8_t d : data) {
        // Long division one codeword at a time: the leading term cancels, so only generator[1]
        // onwards is applied. With e = 2 and the single codeword 1, the parity is {6, 8}.
        const std::uint8_t factor = d ^ remainder[0];
        std::rotate(remainder.begin(), remainder.begin() + 1, remainder.end());
        remainder.back() = 0;
        for (int j = 0; j < e; ++j)
            remainder[j] ^= fieldMultiply(generator[j + 1], factor);
    }
    return remainder;
}

ModuleGrid encodeOwn(const QString &uin, int type, int padVariant)
{
    const SymbolGeometry g = symbolGeometry(type);
    Codewords data;
    // Each digit pair becomes one ASCII-mode codeword, 130 plus its value, so "46" gives 176 and
    // 16 digits fill 8 codewords.
    for (int i = 0; i < 16; i += 2)
        data.push_back(static_cast<std::uint8_t>(130 + uin.mid(i, 2).toInt()));
    int padIndex = 0;
    while (static_cast<int>(data.size()) < g.dataCodewords) {
        ++padIndex;
        if (padIndex == 1) {
            data.push_back(129);
            continue;
        }
        // The variants differ only in the position fed to the pad formula: variant 1 counts from
        // the first pad, otherwise from the first codeword. After 8 data codewords the second pad
        // is 175 in variant 1 (p = 2) and 101 otherwise (p = 10). Without room for a second pad,
        // both give the same symbol.
        const int p = padVariant == 1 ? padIndex : static_cast<int>(data.size()) + 1;
        int v = 129 + ((149 * p) % 253) + 1;
        if (v > 254)
            v -= 254;
        data.push_back(static_cast<std::uint8_t>(v));
    }
    Codewords all = data;
    const Codewords parity = rsParity(data, g.ecCodewords);
    all.insert(all.end(), parity.begin(), parity.end());
    ModuleGrid grid{g.symbolRows, g.symbolCols, QByteArray(g.symbolRows * g.symbolCols, 0)};
    placeCodewords(grid, type, all);
    applySymbolPatterns(grid, type);
    return grid;
}

QString randomUin(std::mt19937 &rng)
{
    QString s;
    for (int i = 0; i < 16; ++i)
        s.append(QChar(u'0' + static_cast<int>(rng() % 10)));
    return s;
}

namespace {
// Pulls rather than pushes: source maps each output cell to the row and column to read in g, and
// must stay inside g.
template <typename F> ModuleGrid remap(const ModuleGrid &g, int rows, int cols, F source)
{
    ModuleGrid out{rows, cols, QByteArray(rows * cols, 0)};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const auto [sr, sc] = source(r, c);
            out.cells[r * cols + c] = g.cells[sr * g.cols + sc];
        }
    return out;
}
} // namespace

// Mirrors a square grid across its anti-diagonal, whose cells stay put; for 14x14, new (0, 0) is
// old (13, 13).
ModuleGrid antiDiagonal(const ModuleGrid &g)
{
    const int n = g.rows;
    return remap(g, g.cols, g.rows, [n](int r, int c) { return std::pair{n - 1 - c, n - 1 - r}; });
}
ModuleGrid rotate180(const ModuleGrid &g)
{
    return remap(g, g.rows, g.cols, [&g](int r, int c) {
        return std::pair{g.rows - 1 - r, g.cols - 1 - c};
    });
}
ModuleGrid rotate90(const ModuleGrid &g)
{
    // new (r, c) = old (R - 1 - c, r)
    return remap(g, g.cols, g.rows, [&g](int r, int c) { return std::pair{g.rows - 1 - c, r}; });
}
ModuleGrid mirrorLeftRight(const ModuleGrid &g)
{
    return remap(g, g.rows, g.cols, [&g](int r, int c) { return std::pair{r, g.cols - 1 - c}; });
}

QImage render(const ModuleGrid &g, int scale, int quiet, bool inverted)
{
    const int w = (g.cols + 2 * quiet) * scale;
    const int h = (g.rows + 2 * quiet) * scale;
    QImage img(w, h, QImage::Format_Grayscale8);
    const uchar light = inverted ? 0 : 255;
    const uchar dark = inverted ? 255 : 0;
    // The quiet zone gets its colour here, so inverting swaps it too; only dark modules are
    // painted afterwards.
    img.fill(light);
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            if (!g.cells[r * g.cols + c])
                continue;
            for (int y = 0; y < scale; ++y) {
                uchar *line = img.scanLine((r + quiet) * scale + y);
                std::fill(line + (c + quiet) * scale, line + (c + quiet + 1) * scale, dark);
            }
        }
    return img;
}

} // namespace testsym

#include <opencv2/imgproc.hpp>

namespace testsym {
QImage frame(const ModuleGrid &g, int scale, double angle, bool inverted, QSize canvas,
             QPointF centre, int background)
{
    const QImage symbol = render(g, scale, 2, inverted);
    // Wraps the image's pixels without copying, so symbol must outlive src. The stride is passed
    // because QImage pads lines to four bytes: 54 pixels take 56.
    const cv::Mat src(symbol.height(), symbol.width(), CV_8UC1, const_cast<uchar *>(symbol.bits()),
                      static_cast<size_t>(symbol.bytesPerLine()));
    cv::Mat rot = cv::getRotationMatrix2D(
        cv::Point2f(symbol.width() / 2.0f, symbol.height() / 2.0f), angle, 1.0);
    // The rotation leaves the symbol's centre fixed, so adding this offset moves it to the
    // requested point. A 72 px symbol bound for (320, 240) shifts by (284, 204).
    rot.at<double>(0, 2) += centre.x() - symbol.width() / 2.0;
    rot.at<double>(1, 2) += centre.y() - symbol.height() / 2.0;
    cv::Mat out;
    cv::warpAffine(src, out, rot, cv::Size(canvas.width(), canvas.height()), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(background));
    QImage img(out.cols, out.rows, QImage::Format_Grayscale8);
    // Copied line by line because the two images may pad their rows differently.
    for (int y = 0; y < out.rows; ++y)
        std::memcpy(img.scanLine(y), out.ptr(y), static_cast<size_t>(out.cols));
    return img;
}
} // namespace testsym
