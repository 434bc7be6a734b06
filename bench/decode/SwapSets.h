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

// The form-scratch set: pairs A, B solved so that B's frame lies nearer B as sampled yet within
// A's unique-decoding radius or as near as the nearer-UIN search is complete (14x14: 5/5, 6/6,
// 7/6, 7/7 codewords from A/from B; 16x16: 6/6, 8/7, 8/8; 8x32: 5/5, 7/6, 7/7) when the grid is
// turned or mirrored into another form (squares: the anti-diagonal mirror, which keeps the
// finder, the row flip and the half turn; 8x32: the row, column and both flips). A's look (two
// frames, or five that only the frame stack reads) shows A in that form; orders A, B; A, B, A;
// A, C, B as in the deep-scratch set. perCell items for every (size, form, distances, order,
// look, render).
int writeFormScratchSet(const QString &directory, int perCell, unsigned long long seed, int jobs);

} // namespace swapsets
