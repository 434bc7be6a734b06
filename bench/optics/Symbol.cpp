/*
 * Converts text to a module grid with libdmtx and checks whether a grid still decodes to a given
 * text. Encoding has libdmtx draw one pixel per module, thresholds the pixels and mirrors the grid
 * until its solid finder edges lie left and bottom. Checking goes the other way: the grid is drawn
 * enlarged inside a light border, then searched and decoded. The libdmtx handles sit in
 * unique_ptrs with matching deleters, so the early returns release them too.
 */
#include "bench/optics/Symbol.h"

#include <dmtx.h>
#include <opencv2/core.hpp>

#include <memory>

namespace optics {
namespace {

struct EncodeFree
{
    // The destroy call takes the pointer's address to clear it; here it clears the parameter, a
    // local copy.
    void operator()(DmtxEncode *p) const { dmtxEncodeDestroy(&p); }
};
struct ImageFree
{
    void operator()(DmtxImage *p) const { dmtxImageDestroy(&p); }
};
struct DecodeFree
{
    void operator()(DmtxDecode *p) const { dmtxDecodeDestroy(&p); }
};
struct RegionFree
{
    void operator()(DmtxRegion *p) const { dmtxRegionDestroy(&p); }
};
struct MessageFree
{
    void operator()(DmtxMessage *p) const { dmtxMessageDestroy(&p); }
};

int sizeIndex(SymbolShape shape)
{
    switch (shape) {
    case SymbolShape::Square14:
        return DmtxSymbol14x14;
    case SymbolShape::Square16:
        return DmtxSymbol16x16;
    case SymbolShape::Strip8x32:
        return DmtxSymbol8x32;
    }
    return DmtxSymbolSquareAuto;
}

bool rowFull(const ModuleGrid &g, int row)
{
    for (int c = 0; c < g.cols; ++c)
        if (!g.at(row, c))
            return false;
    return true;
}

bool colFull(const ModuleGrid &g, int col)
{
    for (int r = 0; r < g.rows; ++r)
        if (!g.at(r, col))
            return false;
    return true;
}

ModuleGrid flipped(const ModuleGrid &g, bool vertical, bool horizontal)
{
    ModuleGrid out = g;
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
            out.set(r, c, g.at(vertical ? g.rows - 1 - r : r, horizontal ? g.cols - 1 - c : c));
    return out;
}

} // namespace

std::optional<ModuleGrid> encodeSymbol(const std::string &text, SymbolShape shape)
{
    std::unique_ptr<DmtxEncode, EncodeFree> enc(dmtxEncodeCreate());
    if (!enc)
        return std::nullopt;
    // A fixed size is requested, so text too long for the shape makes the encode call below fail
    // and the result is nullopt.
    dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, sizeIndex(shape));
    dmtxEncodeSetProp(enc.get(), DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(enc.get(), DmtxPropMarginSize, 0);
    std::vector<unsigned char> bytes(text.begin(), text.end());
    if (dmtxEncodeDataMatrix(enc.get(), int(bytes.size()), bytes.data()) != DmtxPass)
        return std::nullopt;
    // Owned by enc and freed with it, so it needs no deleter of its own.
    DmtxImage *image = enc->image;
    ModuleGrid grid;
    grid.cols = dmtxImageGetProp(image, DmtxPropWidth);
    grid.rows = dmtxImageGetProp(image, DmtxPropHeight);
    grid.on.assign(size_t(grid.rows * grid.cols), 0);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c) {
            // Starts light, so a pixel that could not be read would count as an unset module.
            int value = 255;
            dmtxImageGetPixelValue(image, c, r, 0, &value);
            grid.set(r, c, value < 128);
        }
    // The finder's solid edges go left and bottom whatever row order the image used.
    const bool top = rowFull(grid, 0), bottom = rowFull(grid, grid.rows - 1);
    // The edges opposite the solid ones alternate, so a full top row without a full bottom row
    // means the grid is upside down.
    const bool left = colFull(grid, 0), right = colFull(grid, grid.cols - 1);
    return flipped(grid, top && !bottom, right && !left);
}

bool gridReadsAs(const ModuleGrid &grid, const std::string &text)
{
    const int quiet = 3, px = 5;
    cv::Mat img((grid.rows + 2 * quiet) * px, (grid.cols + 2 * quiet) * px, CV_8U, cv::Scalar(255));
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            if (grid.at(r, c))
                img(cv::Rect((c + quiet) * px, (r + quiet) * px, px, px)).setTo(0);
    // libdmtx works on img's pixels without copying them, so img has to outlive dimg and dec.
    std::unique_ptr<DmtxImage, ImageFree> dimg(
        dmtxImageCreate(img.data, img.cols, img.rows, DmtxPack8bppK));
    if (!dimg)
        return false;
    dmtxImageSetProp(dimg.get(), DmtxPropImageFlip, DmtxFlipNone);
    std::unique_ptr<DmtxDecode, DecodeFree> dec(dmtxDecodeCreate(dimg.get(), 1));
    if (!dec)
        return false;
    // The 1500 ms bound the region search; the first region found is the one decoded.
    DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), 1500);
    std::unique_ptr<DmtxRegion, RegionFree> region(dmtxRegionFindNext(dec.get(), &timeout));
    if (!region)
        return false;
    std::unique_ptr<DmtxMessage, MessageFree> msg(
        dmtxDecodeMatrixRegion(dec.get(), region.get(), DmtxUndefined));
    if (!msg)
        return false;
    return std::string(reinterpret_cast<const char *>(msg->output), size_t(msg->outputIdx)) == text;
}

} // namespace optics
