/*
 * Names and orders the decoding strategies, and holds the two checks that decide whether a text
 * counts as a UIN and whether a grid is well formed.
 */
#include "decoder/DecodeRecords.h"

namespace dmx {

const char *strategyName(PreprocessStrategy strategy)
{
    switch (strategy) {
    case PreprocessStrategy::Raw:
        return "Raw/ZXing";
    case PreprocessStrategy::Elongated:
        return "Elongated/ZXing";
    case PreprocessStrategy::BrightROI:
        return "BrightROI/ZXing";
    case PreprocessStrategy::DeGlare:
        return "DeGlare/ZXing";
    case PreprocessStrategy::LibDmtx:
        return "LibDmtx";
    case PreprocessStrategy::DotPeen:
        return "DotPeen";
    }
    // Reached only by a value outside the enum, such as one cast from a stray int.
    return "?";
}

const std::array<PreprocessStrategy, 6> &strategyOrder()
{
    static const std::array<PreprocessStrategy, 6> order{
        PreprocessStrategy::Raw,     PreprocessStrategy::Elongated, PreprocessStrategy::BrightROI,
        PreprocessStrategy::DeGlare, PreprocessStrategy::LibDmtx,   PreprocessStrategy::DotPeen,
    };
    return order;
}

} // namespace dmx

bool isUin(const QString &text)
{
    if (text.size() != 16)
        return false;
    for (const QChar ch : text) {
        if (ch.unicode() < u'0' || ch.unicode() > u'9')
            return false;
    }
    return true;
}

bool isBinaryGrid(const ModuleGrid &grid)
{
    if (grid.rows <= 0 || grid.cols <= 0)
        return false;
    // Widened before multiplying, since 65536 x 65536 would overflow an int. Once this holds,
    // `ModuleGrid::at` stays inside `cells` for every row and column in range.
    if (static_cast<qint64>(grid.cells.size()) !=
        static_cast<qint64>(grid.rows) * static_cast<qint64>(grid.cols))
        return false;
    for (const char cell : grid.cells) {
        if (cell != 0 && cell != 1)
            return false;
    }
    return true;
}
