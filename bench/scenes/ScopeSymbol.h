#pragma once

// ECC200 module grids for the scene generator (encoded by libdmtx, placed by our own code).

#include <random>
#include <string>
#include <vector>

namespace scenegen::scope {

using Rng = std::mt19937_64;

struct SymbolGrid
{
    int rows = 0;
    int cols = 0;
    std::vector<unsigned char> dark; // row-major, row 0 at the top; 1 = marked module

    bool empty() const { return rows == 0 || cols == 0; }
    bool at(int r, int c) const { return dark[size_t(r) * size_t(cols) + size_t(c)] != 0; }
};

// 14x14, 16x16 or 8x32 for a text; empty when that size cannot hold the text.
SymbolGrid encodeGrid(const std::string &text, int rows, int cols);

// Flips `modules` data modules (never the finder or the timing border).
void flipDataModules(SymbolGrid &grid, int modules, Rng &rng);

// Data modules that can be flipped while Reed-Solomon still repairs the symbol with a margin of
// two codewords: a flipped module spoils at most one codeword.
int repairableFlips(const SymbolGrid &grid);

std::string randomDigits(Rng &rng, int count);

} // namespace scenegen::scope
