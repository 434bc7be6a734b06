#pragma once

#include "vision/MarkLevelGrid.h"

#include <opencv2/core.hpp>

// Module colours read against the levels of the mark and of the bare metal next to each module.
//
// On polished metal a ring-light reflection crosses the symbol as a band a few modules wide: the
// bare metal runs from near black to blown out within the symbol, and a light mark, which
// partly mirrors the same reflection, follows it at a smaller swing. Neither level is smooth
// enough for one surface over the whole symbol, but both are locally: each module is compared
// with a weighted mean of the neighbouring modules read as marked and of those read as bare
// (the quiet zone around the symbol counts as bare), and the reading is repeated until it
// settles. The finder and timing modules keep their known colours throughout.
//
// `samples`: CV_32F, (rows + 2) x (cols + 2), the module centres of a 14x14, 16x16 or 8x32 grid
// with a ring of quiet zone around it (row 1 the timing row, column 1 the finder). `initial`:
// a first reading of the rows x cols modules (1 = marked). `unknown`: CV_8U rows x cols, nonzero
// where the camera clipped the module (it lends no level and is read with no confidence); may be
// empty. Empty for other sizes.
MarkLevelGrid classifyByLocalLevels(const cv::Mat &samples, const ModuleGrid &initial,
                                    const cv::Mat &unknown = {});
