#pragma once

// Candidates from the dots themselves: in a window where a symbol is expected, the dots are
// found at full resolution, the largest group on one lattice gives the symbol's exact outline
// and size in modules, and the outline is rectified like an outline candidate. Holds where the
// gradient outline is loose (noisy metal, long 8x32 symbols, small modules).

#include "vision/DotPeenLocator.h"

#include <vector>

// How the dots are looked for: the fine scale finds dots down to the smallest modules; the
// coarse one, on a smoother copy, sees a large pit with a bright rim as one dot rather than as
// the two or three spots that break its groups apart at the fine scale.
enum class DotScale
{
    Fine,
    Coarse
};

// Dark dots on a lighter ground (invert a bright-dot window first). The dots are looked for
// on `halfWindow`, the window at half size (INTER_AREA), and the patches cut from `window`. At
// most `maxCandidates`, largest group first; none when no group of dots forms a symbol-sized
// lattice.
std::vector<DotPeenCandidate> dotClusterCandidates(const cv::Mat &window, const cv::Mat &halfWindow,
                                                   int maxCandidates = 2,
                                                   DotScale scale = DotScale::Fine);
