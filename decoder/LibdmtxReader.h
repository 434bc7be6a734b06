#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

// Reads the first DataMatrix region whose message is a UIN with libdmtx, searching for at most
// 30 ms. Gives the text only (no grid, no metadata) or the empty outcome.
dmx::DecodeOutcome decodeWithLibdmtx(const QImage &image);
