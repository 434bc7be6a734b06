#include "decoder/ModuleFusion.h"

double finderTimingScore(const ModuleGrid &grid)
{
    if (!isBinaryGrid(grid) || grid.rows < 8 || grid.cols < 8)
        return 0.0;
    const int rows = grid.rows;
    const int cols = grid.cols;
    const auto cell = [&grid](int r, int c) { return grid.cells.at(r * grid.cols + c) != 0; };
    int matches = 0;
    for (int r = 0; r < rows; ++r)
        matches += cell(r, 0) ? 1 : 0;
    for (int c = 1; c < cols; ++c) {
        matches += cell(rows - 1, c) ? 1 : 0;
        matches += cell(0, c) == (c % 2 == 0) ? 1 : 0;
    }
    for (int r = 1; r <= rows - 2; ++r)
        matches += cell(r, cols - 1) == (r % 2 == 1) ? 1 : 0;
    return static_cast<double>(matches) / (2 * rows + 2 * cols - 4);
}
