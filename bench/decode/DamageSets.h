#pragma once

#include <QImage>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <random>
#include <utility>
#include <vector>

// Writes the damaged-symbol set for decode_bench: real UIN symbols (14x14, 16x16, 8x32) with k
// data modules flipped (k = 2, 4 ... 40) as random single modules, scratches (runs along a
// line) and blots (a patch), rendered clean and as microscope scenes of the second generator,
// two frames per item as a still camera gives them. DIR/items.jsonl: {"id", "class", "frames",
// "expected", "notes"}; the id holds render, size, kind, k and the spoilt codewords ("cw").
// The same seed writes the same set.
namespace damagesets {

struct Size
{
    int rows, cols;
};
inline constexpr const char *kKinds[] = {"random", "scratch", "blot"};

// The modules that carry codeword bits, as (row, col) of the whole symbol.
std::vector<std::pair<int, int>> dataModules(const Size &size);

// k data modules to flip: random ones (kind 0), runs along lines (1), or the ones nearest a
// point (2).
std::vector<std::pair<int, int>> damagePattern(const Size &size, int kind, int k,
                                               std::mt19937_64 &rng);

// A rendered scene's 8-bit BGR frame as an RGB32 image.
QImage fromBgr(const cv::Mat &bgr);

// cleanPerCell clean items and scenePerCell scenes for every (size, kind, k); the number of
// items written, or -1 when the set could not be written.
int writeDamageSet(const QString &directory, int cleanPerCell, int scenePerCell,
                   unsigned long long seed, int jobs);

// The set damaged toward a neighbouring UIN: the symbol of a neighbour (one digit pair away)
// with the mark's own codewords in all but margin+1, margin or margin-1 places, half of the
// items with two of those a payload codeword that is no digit pair. Beyond the margin the item
// expects the mark's own UIN, so a confirmed neighbour counts as wrong; within it the
// neighbour's. Classes "neighbour <render> <size> <m+1|m|m-1> x<impossible>".
int writeNeighbourSet(const QString &directory, int cleanPerCell, int scenePerCell,
                      unsigned long long seed, int jobs);

} // namespace damagesets
