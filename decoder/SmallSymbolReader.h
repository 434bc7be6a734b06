#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

// Reads a symbol of small modules that the library readers lose in metal texture: candidates
// come from where module edges run in two directions, and each is read with a grid fitted to
// its own finder and timing pattern at full resolution. A read that needed corrections or
// guessed modules is returned as partial, so it counts only when other frames agree.
dmx::DecodeOutcome decodeSmallSymbols(const QImage &image);
