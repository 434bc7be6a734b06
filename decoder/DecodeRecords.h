#pragma once

#include <QByteArray>
#include <QPointF>
#include <QString>

#include <array>
#include <optional>

namespace dmx {

// How a frame is prepared and which reader reads it. The int values are stable: they index
// the per-strategy counters and appear in logs.
enum class PreprocessStrategy : int {
    Raw = 0,
    Elongated = 1,
    BrightROI = 2,
    DeGlare = 3,
    LibDmtx = 4,
    DotPeen = 5,
};

const char *strategyName(PreprocessStrategy strategy);
const std::array<PreprocessStrategy, 6> &strategyOrder();

} // namespace dmx

// The modules of one symbol, finder and timing included; 1 = dark. Empty means "no grid".
struct ModuleGrid
{
    int rows = 0;
    int cols = 0;
    QByteArray cells;

    bool isEmpty() const { return rows == 0 && cols == 0 && cells.isEmpty(); }
    char at(int r, int c) const { return cells.at(r * cols + c); }
    bool operator==(const ModuleGrid &other) const = default;
};

// A grid as a reader sampled it, with where and how it was found.
struct GridObservation
{
    ModuleGrid grid;
    std::array<QPointF, 4> corners{}; // top-left, top-right, bottom-right, bottom-left
    quint8 errorKind = 0;             // 0 none, 1 format, 2 checksum, 3 unsupported, 4 other
    int orientation = 0;              // degrees
    bool mirrored = false;
};

// The reader's description of one decoded symbol.
struct DecodeMetadata
{
    QString contentType;
    QString symbologyIdentifier;
    QString errorType;
    int gridRows = 0;
    int gridColumns = 0;
    bool errorFree = false;
};

// How much of its symbol's error correction a reading spent, in codewords: errors were found at
// unknown positions (two correction codewords each), erasures at known ones (one each).
struct CorrectionUse
{
    int errors = 0;
    int erasures = 0;
    int capacity = 0; // error-correction codewords of the symbol
    bool operator==(const CorrectionUse &other) const = default;
};

namespace dmx {

// What one strategy returns for one image; the empty outcome means "nothing".
struct DecodeOutcome
{
    QString text; // a UIN or empty
    bool partial = false;
    std::optional<GridObservation> grid;
    std::optional<DecodeMetadata> metadata;
    // The correction the text needed; absent when the reader could not tell, and such a
    // reading is never confirmed.
    std::optional<CorrectionUse> correction;
};

} // namespace dmx

// Result of the own soft decoder. Fields other than ok are meaningful only when ok.
struct GridDecodeResult
{
    bool ok = false;
    QString text;
    // The decoder's own account: codewords corrected outside its erasures (flipped modules and
    // replaced tail codewords included), and the codewords it erased to find the text.
    int correctedErrors = 0;
    int erasures = 0;
    // What the text needs from the grid as given, by the one measure every reader is judged by
    // (see measureCorrection): a codeword whose value is merely impossible is an error here,
    // even where the decoder erased it to find the text.
    CorrectionUse measured;
    int symbolType = 3; // 0 = 14x14, 1 = 16x16, 2 = 8x32, 3 = unsupported
    bool fnc1Prefix = false;
    ModuleGrid correctedGrid;
};

// The one test of what counts as a reading: exactly 16 ASCII digits.
bool isUin(const QString &text);

// rows, cols > 0, cells.size() == rows * cols, and every cell is 0 or 1.
bool isBinaryGrid(const ModuleGrid &grid);
