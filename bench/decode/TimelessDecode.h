#pragma once

#include "decoder/BarcodeDecoder.h"

// The decoder's own readers as on a machine where reading takes no time: the libdmtx search and
// the dot-peen and small-symbol budgets are there but never run out, so those readers do all the
// work their allowance could hold and give the same answer however loaded the machine. zxing
// keeps its 20 ms allowance for locating symbols it saw but could not decode: without a limit
// that step alone makes a run four times as long. Follows BarcodeDecoder::defaultDecode.
namespace timelessdecode {

dmx::DecodeOutcome decode(const QImage &image, dmx::PreprocessStrategy strategy);

} // namespace timelessdecode
