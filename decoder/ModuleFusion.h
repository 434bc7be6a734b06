#pragma once

#include "decoder/DecodeRecords.h"

#include <QList>

#include <deque>
#include <optional>
#include <vector>

// Share (0..1) of border modules that match the ECC200 finder (left column, bottom row) and
// timing (top row, right column) patterns with the grid read in its normal orientation.
double finderTimingScore(const ModuleGrid &grid);

// The orientations (of the eight turns and mirrors) whose finder and timing fit best, when
// that fit is at least 0.85; empty otherwise.
std::vector<ModuleGrid> gridVariants(const ModuleGrid &grid);

bool canonicalLess(const ModuleGrid &a, const ModuleGrid &b);

// The one canonical orientation of a symbol's grid, or nothing for an unusable grid.
std::optional<ModuleGrid> canonicalGrid(const ModuleGrid &grid);

// Differing cells; INT_MAX for different sizes.
int hammingDistance(const ModuleGrid &a, const ModuleGrid &b);

// Codewords in which two grids of one size and orientation differ, the fewest over the eight
// turns and mirrors taken alike for both (a square symbol's finder fits two of them); INT_MAX
// for different sizes or a size without a codeword placement.
int codewordDistance(const ModuleGrid &a, const ModuleGrid &b);

// Damage of two frames of one mark, each spoilt in one codeword more than half its correction
// capacity (as fusion still reads them), leaves the two grids at most this many codewords apart;
// grids farther apart show two marks. 0 for an unmeasured size.
int farCodewords(const ModuleGrid &grid);

// Fuses grids of recent frames of one decoder session into a per-module majority grid.
// Not thread-safe: the decoder calls it under its decision mutex.
class ModuleFusion
{
public:
    struct HistoryEntry
    {
        ModuleGrid grid;
        qint64 timeMs = 0;
    };

    struct FusionResult
    {
        bool accepted = false;
        bool fused = false;
        std::optional<ModuleGrid> newGrid;
        QList<float> confidence;
        quint64 generation = 0;
        // The grid was too far from every grid gathered for damage to explain: the history
        // was dropped and this grid starts a new one.
        bool restarted = false;
    };

    static constexpr qint64 kWindowMs = 1500;
    static constexpr size_t kMaxHistory = 8;
    static constexpr int kMaxMismatches = 3;

    FusionResult attemptFusion(const ModuleGrid &grid, int session, qint64 nowMs);
    void reset(int session);
    // Forgets what was gathered within the session; the generation keeps counting.
    void restart();

    int session = 0;
    std::deque<HistoryEntry> history;
    std::optional<ModuleGrid> lastFused;
    quint64 generation = 0;
    qint64 lastTimeMs = -1;
    int mismatchCount = 0;
};

std::optional<ModuleGrid> majorityGrid(const std::deque<ModuleFusion::HistoryEntry> &history,
                                       QList<float> *confidence);
