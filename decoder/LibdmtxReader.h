#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

inline constexpr int kLibdmtxSearchMillis = 30;

// Reads the first DataMatrix region whose message is a UIN with libdmtx, searching for at most
// searchMillis (30 ms in the decoder). Gives the text only (no grid, no metadata) or the empty
// outcome.
dmx::DecodeOutcome decodeWithLibdmtx(const QImage &image, int searchMillis = kLibdmtxSearchMillis);
