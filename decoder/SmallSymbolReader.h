#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

#include <functional>

// Reads a symbol of small modules that the library readers lose in metal texture: candidates
// come from where module edges run in two directions, and each is read with a grid fitted to
// its own finder and timing pattern at full resolution. A read that needed corrections or
// guessed modules is returned as partial, so it counts only when other frames agree.
// With a budgetMs above 0, fits after the first one start only while the budget, measured by
// `elapsedMs` (milliseconds from any fixed start), lasts.
dmx::DecodeOutcome decodeSmallSymbols(const QImage &image, qint64 budgetMs = 0,
                                      const std::function<double()> &elapsedMs = {});
