#pragma once

#include "decoder/DecodeRecords.h"

#include <opencv2/core.hpp>

// Module colours read against the mark's own brightness instead of a threshold.
//
// A laser mark scatters light evenly, so its brightness changes slowly across the symbol, while
// polished metal around it goes from black to a blown-out reflection and may cross the mark's
// level: the contrast then flips inside one symbol, and no threshold (global or per
// neighbourhood) separates the modules. The mark's level is fitted as a smooth surface to the
// dark finder and timing modules; a module is dark (marked) when its value lies nearer that
// level than the background next to it. The confidence is the margin between the two distances
// against the gap between the levels, so a module half-way between them is the soft decoder's
// first suspect.
struct MarkLevelGrid
{
    ModuleGrid grid;    // 1 = marked
    cv::Mat confidence; // CV_32F, rows x cols, 0..1
};

// `values`: CV_32F, rows x cols, a sample at every module centre of a 14x14, 16x16 or 8x32 grid
// (row 0 the timing row, column 0 the finder). Empty for other sizes or a degenerate fit.
MarkLevelGrid classifyByMarkLevel(const cv::Mat &values);
