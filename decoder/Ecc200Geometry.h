#pragma once

#include "decoder/DecodeRecords.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// The three ECC200 sizes the soft decoder reads: 0 = 14x14, 1 = 16x16, 2 = 8x32; 3 = other.
struct SymbolGeometry
{
    int symbolType = 3;
    int symbolRows = 0;
    int symbolCols = 0;
    int mappingRows = 0;
    int mappingCols = 0;
    int regionRows = 0;
    int regionCols = 0;
    int totalCodewords = 0;
    int dataCodewords = 0;
    int ecCodewords = 0;
};

// The module positions (row, column in the whole symbol) of one codeword's bits, MSB first.
using CodewordPlacement = std::array<std::pair<int, int>, 8>;
using Codewords = std::vector<std::uint8_t>;

SymbolGeometry symbolGeometry(int type);
SymbolGeometry symbolTypeFor(int rows, int cols);

// Data codewords first, then error correction; empty for unsupported types.
const std::vector<CodewordPlacement> &placementTable(int type);

// The codewords of a valid grid of a supported size, else empty.
Codewords extractCodewords(const ModuleGrid &grid);

// Writes codewords (bit 1 = dark) into a grid of the type's size through its placement table.
void placeCodewords(ModuleGrid &grid, int type, const Codewords &codewords);

// Draws finder and timing patterns (and the fixed 16x16 corner) into a grid of the type's size.
void applySymbolPatterns(ModuleGrid &grid, int type);

// True for a module on the finder or timing border of any data region.
bool isRegionBorder(const SymbolGeometry &geometry, int row, int col);
