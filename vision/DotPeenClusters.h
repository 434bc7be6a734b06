#pragma once

// Candidates from the dots themselves: in a window where a symbol is expected, the dots are
// found at full resolution, the largest group on one lattice gives the symbol's exact outline
// and size in modules, and the outline is rectified like an outline candidate. Holds where the
// gradient outline is loose (noisy metal, long 8x32 symbols, small modules).

#include "vision/DotPeenLocator.h"

#include <vector>

// Dark dots on a lighter ground (invert a bright-dot window first). The dots are looked for
// on `halfWindow`, the window at half size (INTER_AREA), and the patches cut from `window`. At
// most `maxCandidates`, largest group first; none when no group of dots forms a symbol-sized
// lattice.
std::vector<DotPeenCandidate> dotClusterCandidates(const cv::Mat &window, const cv::Mat &halfWindow,
                                                   int maxCandidates = 2);
