#pragma once

#include <cstdint>

// Reed-Solomon errors-and-erasures decoder over GF(256), polynomial 0x12D, first root alpha^1
// (the DataMatrix ECC200 code). Codeword 0 is the coefficient of the highest power.
//
// Corrects `codewords[0..n)` in place; `e` is the number of error-correction codewords and
// `erasurePositions` lists known-bad positions (out-of-range and repeated ones are ignored).
// Returns false, with the codewords unchanged, when they cannot be corrected.
bool rsDecode(std::uint8_t *codewords, int n, int e, const int *erasurePositions, int erasureCount);

// The `e` error-correction codewords of `data[0..k)` (parity[0] follows the last data codeword).
void rsEncode(const std::uint8_t *data, int k, int e, std::uint8_t *parity);

namespace gf256 {
std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
std::uint8_t power(int exponent); // alpha^exponent, any integer exponent
} // namespace gf256
