#pragma once

#include "decoder/DecodeRecords.h"
#include "decoder/Ecc200Geometry.h"

#include <vector>

// What follows the UIN payload in the symbol: FNC1 first or not, and which pad sequence.
struct TailHypothesis
{
    bool fnc1 = false;
    int padVariant = 0; // 0 standard pad randomisation, 1 positions counted from the first pad
};

// The data codewords after the payload that a symbol of this type must hold.
Codewords knownTailCodewords(int symbolType, bool fnc1, int padVariant);
std::vector<int> knownTailPositions(int symbolType, bool fnc1);

inline bool isDigitPair(int codeword)
{
    return codeword >= 130 && codeword <= 229;
}

// One try of the soft decoder: do these codewords, under this hypothesis, with these erasures
// and this many flipped modules, decode into a UIN within the plausibility limits? Writes
// `result` only on success.
bool decodeAttempt(const Codewords &codewords, const SymbolGeometry &geometry, bool fnc1,
                   int padVariant, const std::vector<int> &givenErasures, GridDecodeResult &result,
                   int flips);
