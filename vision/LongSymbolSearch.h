#pragma once

#include "vision/TemplateFitGrid.h"

#include <opencv2/core.hpp>

#include <array>
#include <vector>

// Where a whole 8x32 symbol lies when only a piece of it was located. A glare band across a
// ring's band washes out a run of columns, and the module corners on either side of it form two
// clusters; the locators frame one of them. The piece's width is the symbol's height, so the
// symbol is a 1:4 band of that width running along the piece (or across it, for a short piece):
// its places are searched by how well the finder, timing and quiet zone read, block by block of
// columns so that washed-out or reversed columns cost no more than texture. Returns the module
// area's corners (clockwise, L corner last) of the best places, best first, at most maxQuads and
// only those that read nearly as well as the best.
std::vector<std::array<cv::Point2f, 4>>
longSymbolsAroundPiece(const cv::Mat &gray, const cv::Point2f piece[4], int maxQuads);

// The long symbol `piece` belongs to, read: each place around it as placed and the best place
// also by the grid fit (a fit costs ten times more). Places wider or taller than maxSide pixels
// are skipped.
FittedGridRead readLongSymbolAroundPiece(const cv::Mat &gray, const cv::Point2f piece[4],
                                         int maxPlaces, int maxSide);

// A curved or partly washed-out 8x32 often shows the locators only one of its ends, which they
// frame as a square. The long symbol is searched around the first maxPieces of `quads` that are
// close to square (a long quad frames a whole symbol, not an end of one) and no wider or taller
// than maxSide.
FittedGridRead readLongSymbolAroundSquares(const cv::Mat &gray,
                                           const std::vector<std::array<cv::Point2f, 4>> &quads,
                                           int maxPieces, int maxPlaces, int maxSide);
