#pragma once

// ECC200 module grids made by libdmtx, oriented with the solid finder on the left and bottom.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace optics {

enum class SymbolShape
{
    Square14,
    Square16,
    Strip8x32
};

struct ModuleGrid
{
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> on; // row-major, row 0 at the top

    bool at(int row, int col) const { return on[size_t(row * cols + col)] != 0; }
    void set(int row, int col, bool value) { on[size_t(row * cols + col)] = value ? 1 : 0; }
};

std::optional<ModuleGrid> encodeSymbol(const std::string &text, SymbolShape shape);

// True when libdmtx reads the grid, drawn clean, as text (error correction included).
bool gridReadsAs(const ModuleGrid &grid, const std::string &text);

} // namespace optics
