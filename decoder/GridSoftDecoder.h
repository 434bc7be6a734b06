#pragma once

#include "decoder/DecodeRecords.h"

#include <QList>

namespace cv {
class Mat;
}

// Own ECC200 reader for 14x14, 16x16 and 8x32 grids: plain Reed-Solomon decode, then (with
// module confidences) erasure of the least confident codewords and inversion of the least
// confident modules. Returns a UIN only under strict plausibility rules.
//
// `confidences` counts only with exactly rows x cols values (1 = sure, 0 = no idea).
GridDecodeResult decodeModuleGrid(const ModuleGrid &grid, const QList<float> *confidences,
                                  bool useErasures, bool useFlips);

// Same with confidences as a single-channel 8U (0..255), 32F or 64F matrix of the grid's size.
GridDecodeResult decodeModuleGridMat(const ModuleGrid &grid, const cv::Mat *confidences,
                                     bool useErasures, bool useFlips);

// Reads a grid whose unknown modules (CV_8U, nonzero where the camera clipped them) are known
// before any decoding: every codeword holding one is erased, once, and nothing else is tried, so
// the erasures owe nothing to what a decoding found. Not ok where no module is unknown.
GridDecodeResult decodeModuleGridWithUnknown(const ModuleGrid &grid, const cv::Mat &unknown);

// Bits as a 14x14, 16x16 or 8x32 single-channel 8U (> 0), 32F (>= 0.5) or 32S (!= 0) matrix.
GridDecodeResult decodeNeuralGrid(const cv::Mat &bits, const cv::Mat *confidences, bool useErasures,
                                  bool useFlips);
