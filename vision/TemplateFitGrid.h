#pragma once

#include "decoder/DecodeRecords.h"

#include <opencv2/core.hpp>

// Result of reading a symbol inside an approximate quad at full resolution.
struct FittedGridRead
{
    GridDecodeResult decode;   // ok with a UIN on success
    ModuleGrid sampled;        // the read grid as sampled, before any correction
    float patternMatch = 0.0f; // fraction of finder and timing modules that read as expected
    int rows = 0;
    int cols = 0;
    // Fitted corners: top-left, top-right, bottom-right, L corner; on a failed read, those of the
    // best fit tried, if any.
    cv::Point2f quad[4] = {};
};

// Reads a 14x14, 16x16 or 8x32 symbol whose corners are roughly known (any start corner, either
// winding, errors up to about a module). For every size and turn the quad allows, the module
// grid is fitted to the finder and timing pattern in the image itself: the four corners move
// freely (perspective), and an 8x32 grid may also bend its rows and crowd its columns towards
// the ends as on a curved band. The best fit is sampled with a local threshold per module and
// handed to the soft decoder with module confidences.
FittedGridRead readFittedGrid(const cv::Mat &gray, const cv::Point2f quad[4]);

// The same read with the crop's shading taken out first (see normaliseLocalContrast), for a faint
// mark on a reflection ramp many times its own contrast; straight fits only.
FittedGridRead readFittedGridFlattened(const cv::Mat &gray, const cv::Point2f quad[4]);

// Reads a rows x cols grid laid exactly on quad (top-left, top-right, bottom-right, then the
// finder's L corner), without fitting it: for a place a search has already fitted to the
// pattern. The same samplings and decodes as readFittedGrid.
FittedGridRead readGridInPlace(const cv::Mat &gray, const cv::Point2f quad[4], int rows, int cols);
