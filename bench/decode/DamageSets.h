#pragma once

#include <QString>

// Writes the damaged-symbol set for decode_bench: real UIN symbols (14x14, 16x16, 8x32) with k
// data modules flipped (k = 2, 4 ... 40) as random single modules, scratches (runs along a
// line) and blots (a patch), rendered clean and as microscope scenes of the second generator,
// two frames per item as a still camera gives them. DIR/items.jsonl: {"id", "class", "frames",
// "expected", "notes"}; the id holds render, size, kind, k and the spoilt codewords ("cw").
// The same seed writes the same set.
namespace damagesets {

// cleanPerCell clean items and scenePerCell scenes for every (size, kind, k); the number of
// items written, or -1 when the set could not be written.
int writeDamageSet(const QString &directory, int cleanPerCell, int scenePerCell,
                   unsigned long long seed, int jobs);

} // namespace damagesets
