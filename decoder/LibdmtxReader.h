#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

inline constexpr int kLibdmtxSearchMillis = 30;

// Reads the first DataMatrix region whose message is a UIN with libdmtx, searching for at most
// searchMillis (30 ms in the decoder). Gives the text only (no grid, no metadata) or the empty
// outcome.
dmx::DecodeOutcome decodeWithLibdmtx(const QImage &image, int searchMillis = kLibdmtxSearchMillis);

// The same search in crops around the likeliest symbol regions of the image (at most
// maxRegions, each searched for at most searchMillis): on a whole frame the library's search
// rarely reaches a small symbol before its deadline, in a crop around it, it does.
dmx::DecodeOutcome decodeWithLibdmtxInRegions(const QImage &image, int maxRegions,
                                              int searchMillis = kLibdmtxSearchMillis);
