#pragma once

#include <QString>

// Writes the mark-swap set for decode_bench: one item is a look at mark A that does not read at
// once (each frame spoils other codewords of A beyond its correction, on noisy frames), then,
// before anything is confirmed, mark B of the same size at the same place: A+1 or an unrelated
// UIN, its frames spoilt from nothing to just beyond the correction. Rendered clean with camera
// noise and as microscope scenes of the second generator. DIR/items.jsonl: {"id", "class",
// "frames", "expected" (B), "previous" (A), "swap_at" (B's first frame), "notes"}. A confirmed on
// B's frames is wrong; B or nothing is not; A confirmed on its own frames is counted apart.
// The same seed writes the same set.
namespace swapsets {

// perCell items for every (size, B's kind, render); the number written, or -1 on failure.
int writeSwapSet(const QString &directory, int perCell, unsigned long long seed, int jobs);

// The neighbour-scratch set: a short look at A (two frames, or five), then B = A+1, A+10 or A+100
// with one fixed scratch in all six of its frames, one codeword past B's margin and one short of
// A's capacity (nearer B by several codewords); in half the items A comes back within its margin
// for four frames ("back_at", A, B, A). Sizes 14x14, 16x16 and 8x32, clean and scene renders;
// perCell items for every (size, step, order, render). A confirmed on B's frames is wrong; B or
// nothing there is not; A confirmed once it is back is a reading.
int writeScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs);

// The deep-scratch set: as the neighbour-scratch set, but B's frames lie past the range where the
// search for a nearer UIN is complete (14x14: 9/8, 9/7, 8/7 codewords from A/from B; 16x16:
// 11/9, 11/8, 10/9, 10/8; 8x32: 10/8, 10/7, 9/8, 9/7), and a third order A, C, B puts two frames
// of C = A + 2 * step, spoilt beyond its correction, between A's look and B ("swap_at" is C's
// first frame: anything but B confirmed from there on is wrong). perCell items for every (size,
// distances, step, order, render).
int writeDeepScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs);

} // namespace swapsets
