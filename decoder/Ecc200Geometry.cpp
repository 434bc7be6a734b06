/*
 * Maps ECC200 codewords to module positions for three symbol sizes, and uses that map both to read
 * codewords out of a grid and to write them into one. The placement walk works on the mapping
 * matrix, which has no borders; its positions are then shifted into whole-symbol coordinates and
 * kept in static tables. Reading and writing share these tables, so a change to the walk moves
 * both together. Finder and timing borders are drawn separately, on modules that no codeword uses.
 */
#include "decoder/Ecc200Geometry.h"

namespace {

// A row's index must equal its symbolType, because lookups index by type. The codeword total is
// the number of mapping modules divided by 8: 12 x 12 gives 18, 6 x 28 gives 21, and 14 x 14 = 196
// gives 24 with four modules left over.
constexpr SymbolGeometry kGeometries[3] = {
    {0, 14, 14, 12, 12, 12, 12, 18, 8, 10},
    {1, 16, 16, 14, 14, 14, 14, 24, 12, 12},
    {2, 8, 32, 6, 28, 6, 14, 21, 10, 11},
};

// ECC200 symbol character placement (ISO/IEC 16022) on the mapping matrix.
class PlacementBuilder
{
public:
    PlacementBuilder(int rows, int cols)
        : m_rows(rows), m_cols(cols), m_owner(static_cast<size_t>(rows * cols), -1)
    {}

    // Sweeps diagonals up-right, then down-left, and adds one codeword at each free anchor until
    // both row and col have passed the matrix. The corner shapes fill places where the normal
    // shape does not fit: 12x12 meets corner1 at row 12, 14x14 meets corner2 at row 12, and 6x28
    // starts with corner3 at row 4.
    std::vector<std::array<std::pair<int, int>, 8>> build()
    {
        int row = 4;
        int col = 0;
        do {
            if (row == m_rows && col == 0)
                corner1();
            if (row == m_rows - 2 && col == 0 && m_cols % 4 != 0)
                corner2();
            if (row == m_rows - 2 && col == 0 && m_cols % 8 == 4)
                corner3();
            if (row == m_rows + 4 && col == 2 && m_cols % 8 == 0)
                corner4();
            do {
                // The anchor may already be taken: in 14x14, corner2 claims (12, 0) just before
                // the sweep starts there. The bounds tests come first because the sweep also
                // passes through positions outside the matrix.
                if (row < m_rows && col >= 0 && m_owner[row * m_cols + col] < 0)
                    utah(row, col);
                row -= 2;
                col += 2;
            } while (row >= 0 && col < m_cols);
            row += 1;
            col += 3;
            do {
                if (row >= 0 && col < m_cols && m_owner[row * m_cols + col] < 0)
                    utah(row, col);
                row += 2;
                col -= 2;
            } while (row < m_rows && col >= 0);
            row += 3;
            col += 1;
        } while (row < m_rows || col < m_cols);
        return m_codewords;
    }

private:
    void module(int row, int col, int bit)
    {
        // A position above or left of the matrix wraps to the opposite side and shifts along the
        // other axis. In 12x12, utah(4, 0) asks for (2, -2): col becomes 10 and row becomes 2 + 4
        // - 0 = 6. Rows go first, since their shift changes col before col is tested.
        if (row < 0) {
            row += m_rows;
            col += 4 - ((m_rows + 4) % 8);
        }
        if (col < 0) {
            col += m_cols;
            row += 4 - ((m_cols + 4) % 8);
        }
        // The index is that of the codeword begin() just added, so each shape has to call begin()
        // before its first module.
        m_owner[row * m_cols + col] = static_cast<int>(m_codewords.size()) - 1;
        m_codewords.back()[bit - 1] = {row, col};
    }
    void begin() { m_codewords.push_back({}); }
    void utah(int r, int c)
    {
        begin();
        module(r - 2, c - 2, 1);
        module(r - 2, c - 1, 2);
        module(r - 1, c - 2, 3);
        module(r - 1, c - 1, 4);
        module(r - 1, c, 5);
        module(r, c - 2, 6);
        module(r, c - 1, 7);
        module(r, c, 8);
    }
    void corner1()
    {
        begin();
        module(m_rows - 1, 0, 1);
        module(m_rows - 1, 1, 2);
        module(m_rows - 1, 2, 3);
        module(0, m_cols - 2, 4);
        module(0, m_cols - 1, 5);
        module(1, m_cols - 1, 6);
        module(2, m_cols - 1, 7);
        module(3, m_cols - 1, 8);
    }
    void corner2()
    {
        begin();
        module(m_rows - 3, 0, 1);
        module(m_rows - 2, 0, 2);
        module(m_rows - 1, 0, 3);
        module(0, m_cols - 4, 4);
        module(0, m_cols - 3, 5);
        module(0, m_cols - 2, 6);
        module(0, m_cols - 1, 7);
        module(1, m_cols - 1, 8);
    }
    void corner3()
    {
        begin();
        module(m_rows - 3, 0, 1);
        module(m_rows - 2, 0, 2);
        module(m_rows - 1, 0, 3);
        module(0, m_cols - 2, 4);
        module(0, m_cols - 1, 5);
        module(1, m_cols - 1, 6);
        module(2, m_cols - 1, 7);
        module(3, m_cols - 1, 8);
    }
    void corner4()
    {
        begin();
        module(m_rows - 1, 0, 1);
        module(m_rows - 1, m_cols - 1, 2);
        module(0, m_cols - 3, 3);
        module(0, m_cols - 2, 4);
        module(0, m_cols - 1, 5);
        module(1, m_cols - 3, 6);
        module(1, m_cols - 2, 7);
        module(1, m_cols - 1, 8);
    }

    int m_rows;
    int m_cols;
    // Codeword index per module, -1 while free; the walk tests only the sign.
    std::vector<int> m_owner;
    std::vector<std::array<std::pair<int, int>, 8>> m_codewords;
};

std::vector<CodewordPlacement> buildTable(int type)
{
    const SymbolGeometry g = kGeometries[type];
    auto table = PlacementBuilder(g.mappingRows, g.mappingCols).build();
    for (auto &codeword : table) {
        for (auto &[r, c] : codeword) {
            // Adds one border line for the first region and two more for each region crossed. In
            // 8x32, mapping column 13 becomes 14 but column 14 becomes 17, stepping over the
            // borders at 15 and 16.
            r = r + 1 + 2 * (r / g.regionRows);
            c = c + 1 + 2 * (c / g.regionCols);
        }
    }
    return table;
}

bool hasSize(const ModuleGrid &grid, const SymbolGeometry &g)
{
    // The cell count is checked as well, because the callers index cells by these sizes.
    return g.symbolType >= 0 && g.symbolType <= 2 && grid.rows == g.symbolRows &&
           grid.cols == g.symbolCols && grid.cells.size() == g.symbolRows * g.symbolCols;
}

} // namespace

SymbolGeometry symbolGeometry(int type)
{
    if (type >= 0 && type <= 2)
        return kGeometries[type];
    // Keeps the caller's number but leaves every size at zero.
    SymbolGeometry none;
    none.symbolType = type;
    return none;
}

SymbolGeometry symbolTypeFor(int rows, int cols)
{
    for (const SymbolGeometry &g : kGeometries) {
        if (g.symbolRows == rows && g.symbolCols == cols)
            return g;
    }
    return symbolGeometry(3);
}

const std::vector<CodewordPlacement> &placementTable(int type)
{
    // Built on the first call and kept until the program ends, so returned references stay valid.
    // The empty fourth table answers for every other type, negative ones included.
    static const std::vector<CodewordPlacement> tables[4] = {
        buildTable(0), buildTable(1), buildTable(2), {}};
    return tables[(type >= 0 && type <= 2) ? type : 3];
}

Codewords extractCodewords(const ModuleGrid &grid)
{
    if (!isBinaryGrid(grid))
        return {};
    const SymbolGeometry g = symbolTypeFor(grid.rows, grid.cols);
    if (g.symbolType == 3)
        return {};
    const auto &table = placementTable(g.symbolType);
    if (static_cast<int>(table.size()) != g.totalCodewords)
        return {};
    Codewords out;
    out.reserve(table.size());
    const char *cells = grid.cells.constData();
    for (const CodewordPlacement &placement : table) {
        int value = 0;
        for (const auto &[r, c] : placement)
            value = (value << 1) | (cells[r * grid.cols + c] & 1);
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

void placeCodewords(ModuleGrid &grid, int type, const Codewords &codewords)
{
    const SymbolGeometry g = symbolGeometry(type);
    if (!hasSize(grid, g))
        return;
    const auto &table = placementTable(type);
    // A short list leaves the remaining modules as they were, and surplus codewords are ignored.
    const size_t count = std::min(table.size(), codewords.size());
    for (size_t k = 0; k < count; ++k) {
        for (int bit = 0; bit < 8; ++bit) {
            const auto [r, c] = table[k][bit];
            grid.cells[r * grid.cols + c] = static_cast<char>((codewords[k] >> (7 - bit)) & 1);
        }
    }
}

void applySymbolPatterns(ModuleGrid &grid, int type)
{
    const SymbolGeometry g = symbolGeometry(type);
    if (!hasSize(grid, g))
        return;
    const int blockRows = g.regionRows + 2;
    const int blockCols = g.regionCols + 2;
    auto set = [&grid](int r, int c, bool dark) { grid.cells[r * grid.cols + c] = dark ? 1 : 0; };
    // An 8x32 symbol has two 8x16 blocks, the second starting at column 16. Block sides are even
    // for all three sizes, so lines that meet in a corner agree on its colour: the top right is
    // light in both timing lines.
    for (int top = 0; top < g.symbolRows; top += blockRows) {
        for (int left = 0; left < g.symbolCols; left += blockCols) {
            const int bottom = top + blockRows - 1;
            const int right = left + blockCols - 1;
            for (int c = 0; c < blockCols; ++c)
                set(top, left + c, c % 2 == 0);
            for (int r = 0; r < blockRows; ++r)
                set(top + r, right, r % 2 == 1);
            for (int r = 0; r < blockRows; ++r)
                set(top + r, left, true);
            for (int c = 0; c < blockCols; ++c)
                set(bottom, left + c, true);
        }
    }
    // 24 codewords fill 192 of the 196 mapping modules. The four left over, at mapping rows and
    // columns 12 and 13, lie at 13 and 14 in the symbol.
    if (type == 1) {
        set(13, 13, true);
        set(14, 14, true);
        set(13, 14, false);
        set(14, 13, false);
    }
}

bool isRegionBorder(const SymbolGeometry &g, int row, int col)
{
    const int blockRows = g.regionRows + 2;
    const int blockCols = g.regionCols + 2;
    // Zero region sizes, as an unsupported type has, count as border everywhere.
    if (blockRows <= 2 || blockCols <= 2)
        return true;
    const int r = row % blockRows;
    const int c = col % blockCols;
    return r == 0 || r == blockRows - 1 || c == 0 || c == blockCols - 1;
}
