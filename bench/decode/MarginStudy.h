#pragma once

// How often a damaged symbol's reading is wrong, by how much of the symbol's correction it
// used: real UIN symbols with k data modules spoilt (as the damage set spoils them), sampled
// with noisy module confidences, decoded by the own Reed-Solomon decoder as it is (hard) and
// with erasures and flips (soft), and (every tenth trial, rendered clean) by libdmtx with
// unlimited correction, its correction measured on the grid it read. Prints per size and reserve
// (correction codewords left unspent: 2 * errors + erasures + reserve <= capacity) the readings
// accepted right and wrong.
namespace marginstudy {

int runMarginStudy(int trialsPerCell, unsigned long long seed);

} // namespace marginstudy
