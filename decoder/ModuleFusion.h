#pragma once

#include "decoder/DecodeRecords.h"

// Share (0..1) of border modules that match the ECC200 finder (left column, bottom row) and
// timing (top row, right column) patterns with the grid read in its normal orientation.
double finderTimingScore(const ModuleGrid &grid);
