#pragma once

#include "decoder/DecodeRecords.h"

#include <optional>

namespace cv {
class Mat;
}

// Beyond its capacity Reed-Solomon does not fail safely: a badly damaged symbol can decode as
// another valid symbol, and a scratch repeats that miscorrection in every frame. A reading is
// trusted only when its correction left this many correction codewords unspent (one error's
// worth).
inline constexpr int kCorrectionReserve = 2;

// Errors count twice, erasures once, against the symbol's correction codewords.
bool withinCorrectionMargin(const CorrectionUse &use);

// The most errors a reader may correct in a symbol of this many correction codewords.
int marginErrorLimit(int capacity);

// The correction a reading needs from a grid as sampled from the image: the codewords in which
// the grid, in the orientation that costs least, differs from the text's symbol of that size as a
// standard encoder writes it (16 digits in digit pairs, FNC1 first or not, padded). This is the
// one measure every reader is judged by. A codeword is an erasure only when one of its modules
// is nonzero in `unreadable` (CV_8U of the grid's size: modules the camera clipped, known before
// any decoding); every other differing codeword is an error, however impossible its value.
// Absent for a text that is not a UIN or a grid of another size than 14x14, 16x16 or 8x32.
std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text);
std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text,
                                               const cv::Mat &unreadable);

// The correction of an ok result of the own soft decoder, as measured on the grid it was given.
std::optional<CorrectionUse> correctionOf(const GridDecodeResult &result);

// An ok result of the own soft decoder that spent no more than the margin allows: the only kind
// of reading that ever confirms.
bool withinCorrectionMargin(const GridDecodeResult &result);

// Whether the grid of a reading held back beyond the margin can be the one its reader sampled:
// its own text must need more than the margin from it too. A grid that the text measures within
// the margin was corrected or redrawn by the reader, and fusing it would bring the reading back.
bool heldBackGridIsSampled(const ModuleGrid &grid, const QString &text);

// Beyond this radius (2 * errors + erasures above the capacity) another UIN's symbol may lie as
// near the grid as the measured text's; within it none can.
bool withinUniqueRadius(const CorrectionUse &use);

// Whether the grid, as sampled, shows a UIN other than `text` at least as near as `text` in any
// of its eight turns and mirrors: plain Reed-Solomon correction of one of its forms reads another
// UIN; or, in a form where `text`'s symbol lies nearest, another UIN's symbol lies no more
// codewords from it than `text`'s (found for certain when 3 * distance <= 2 * capacity + 1, and
// further out only for every symbol within (2 * capacity + 1 - distance) / 2 codewords); or,
// when 3 * distance <= 2 * capacity + 1, another UIN's symbol lies as near in any other form
// (found for certain).
bool showsAnotherUin(const ModuleGrid &sampled, const QString &text);

// Whether a text `use` away from a grid is near enough for showsAnotherUin to find, for certain,
// every other UIN's symbol as near in every form of the grid (3 * distance <= 2 * capacity + 1).
// Further out a nearer symbol can go unfound, so such a grid never backs its text.
bool nearerUinSearchComplete(const CorrectionUse &use);
