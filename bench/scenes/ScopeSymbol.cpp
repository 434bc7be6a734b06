/*
 * Builds Data Matrix module grids with libdmtx and damages them by a chosen amount. encodeGrid
 * returns a grid of exactly the requested size or an empty one, which flipDataModules leaves
 * untouched; repairableFlips gives a flip count to pass to it. Randomness comes from the caller's
 * generator, so the order of calls on it affects the digits and flips.
 */
#include "bench/scenes/ScopeSymbol.h"

#include <dmtx.h>

#include <memory>

namespace scenegen::scope {

SymbolGrid encodeGrid(const std::string &text, int rows, int cols)
{
    // A size not listed below stays on automatic, and its grid is kept only if the library happens
    // to pick that size.
    int request = DmtxSymbolSquareAuto;
    if (rows == 14 && cols == 14)
        request = DmtxSymbol14x14;
    else if (rows == 16 && cols == 16)
        request = DmtxSymbol16x16;
    else if (rows == 8 && cols == 32)
        request = DmtxSymbol8x32;
    else if (rows == 18 && cols == 18)
        request = DmtxSymbol18x18;
    std::unique_ptr<DmtxEncode, void (*)(DmtxEncode *)> enc(
        dmtxEncodeCreate(), [](DmtxEncode *e) { dmtxEncodeDestroy(&e); });
    if (!enc)
        return {};
    dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, request);
    std::string bytes = text;
    if (dmtxEncodeDataMatrix(enc.get(), int(bytes.size()),
                             reinterpret_cast<unsigned char *>(bytes.data())) != DmtxPass)
        return {};
    const int sizeIdx = enc->region.sizeIdx;
    SymbolGrid grid;
    grid.rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx);
    grid.cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx);
    if (grid.rows != rows || grid.cols != cols)
        return {};
    grid.dark.resize(size_t(rows) * size_t(cols));
    // The library counts rows from the bottom, the grid from the top: with 14 rows, grid row 0
    // reads library row 13.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            grid.dark[size_t(r) * size_t(cols) + size_t(c)] =
                (dmtxSymbolModuleStatus(enc->message, sizeIdx, rows - 1 - r, c) & DmtxModuleOnRGB)
                    ? 1
                    : 0;
    return grid;
}

void flipDataModules(SymbolGrid &grid, int modules, Rng &rng)
{
    if (grid.empty() || modules <= 0)
        return;
    // Keep the flips apart (one per region block) so each spoils a different codeword.
    std::vector<std::pair<int, int>> used;
    std::uniform_int_distribution<int> rowPick(1, grid.rows - 2);
    std::uniform_int_distribution<int> colPick(1, grid.cols - 2);
    // The cap ends the loop when no free spot is left, so fewer flips than asked are possible.
    for (int tries = 0; int(used.size()) < modules && tries < 500; ++tries) {
        const int r = rowPick(rng), c = colPick(rng);
        bool near = false;
        // Too near means under 3 apart in both directions: after (5, 5), (7, 7) is refused and (5,
        // 8) is taken.
        for (const auto &[ur, uc] : used)
            near = near || (std::abs(ur - r) < 3 && std::abs(uc - c) < 3);
        if (near)
            continue;
        used.emplace_back(r, c);
        unsigned char &cell = grid.dark[size_t(r) * size_t(grid.cols) + size_t(c)];
        cell = cell ? 0 : 1;
    }
}

int repairableFlips(const SymbolGrid &grid)
{
    // Check words: 14x14 has 10, 16x16 12, 8x32 11; Reed-Solomon repairs half of them. Two
    // codewords are left for the pits and the scratch that the damaged scenes add.
    if (grid.rows == 14)
        return 3;
    // 12 check words repair 6 codewords, less the 2 held back.
    if (grid.rows == 16)
        return 4;
    // For 8x32, 11 check words repair 5, less 2; other sizes get 3 as well.
    return 3;
}

std::string randomDigits(Rng &rng, int count)
{
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text;
    for (int i = 0; i < count; ++i)
        text += char('0' + digit(rng));
    return text;
}

} // namespace scenegen::scope
