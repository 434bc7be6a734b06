#pragma once

#include "decoder/DecodeRecords.h"

#include <opencv2/core.hpp>

// Module colours of a blurred or faint symbol, decided with the blur between neighbours taken
// into account. A centre sample of a blurred symbol is pulled towards its neighbours' colour, so
// a lone dark module among light ones reads light under any threshold. Here every sample is
// modelled as a level plus the module's own colour plus a share of its four side and four
// diagonal neighbours' colours; the model is fitted to the samples by least squares and each
// unknown module takes the colour that explains its own and its neighbours' samples best, a few
// rounds in turn.
struct EqualisedModules
{
    ModuleGrid grid;    // 1 = dark
    cv::Mat confidence; // rows x cols CV_32F in 0..1
    bool ok = false;    // false when the samples do not fit the model (no contrast)
};

// `samples`: (rows + 2) x (cols + 2) CV_32F module-centre samples, dark modules low, with a ring
// of one module of quiet zone around the symbol (taken as light). `known`: rows x cols CV_8S,
// 1 dark, 0 light, -1 unknown (finder and timing modules are known once a grid is fitted).
// `initial`: a first decision for every module, 1 = dark.
EqualisedModules equaliseModules(const cv::Mat &samples, const cv::Mat &known,
                                 const ModuleGrid &initial);
