/*
 * Tests one guess about a symbol's contents against the codewords read from it. Codewords the
 * guess fixes, a leading 232 and the padding behind the payload, overwrite the received ones
 * before Reed-Solomon runs. Payload codewords that cannot be digit pairs join the caller's
 * erasures. The corrected word must still agree with the guess and pass limits that depend on how
 * much was erased, overwritten or flipped.
 */
#include "decoder/SoftDecodeHypothesis.h"

#include "decoder/ReedSolomon.h"

#include <algorithm>

// The first pad is 129; later ones depend on their position, counted from 1. Standard: codeword 10
// gives 149 * 10 mod 253 = 225, and 129 + 225 + 1 = 355, less 254, is 101. Variant 1 counts from
// the first pad, so the second gives 45 and 175. With FNC1, padVariant has no effect.
Codewords knownTailCodewords(int symbolType, bool fnc1, int padVariant)
{
    switch (symbolType) {
    case 1:
        if (fnc1)
            return {129, 251, 147};
        return padVariant == 1 ? Codewords{129, 175, 70, 220} : Codewords{129, 101, 251, 147};
    case 2:
        if (fnc1)
            return {129};
        return padVariant == 1 ? Codewords{129, 175} : Codewords{129, 101};
    default:
        return {};
    }
}

// Zero-based indexes paired by order with knownTailCodewords, so both switches must change
// together: on a length mismatch the surplus is silently dropped. FNC1 shifts the payload to 1..8,
// hence the start at 9.
std::vector<int> knownTailPositions(int symbolType, bool fnc1)
{
    switch (symbolType) {
    case 1:
        return fnc1 ? std::vector<int>{9, 10, 11} : std::vector<int>{8, 9, 10, 11};
    case 2:
        return fnc1 ? std::vector<int>{9} : std::vector<int>{8, 9};
    default:
        return {};
    }
}

bool decodeAttempt(const Codewords &codewords, const SymbolGeometry &geometry, bool fnc1,
                   int padVariant, const std::vector<int> &givenErasures, GridDecodeResult &result,
                   int flips)
{
    const int total = geometry.totalCodewords;
    const int ec = geometry.ecCodewords;
    if (geometry.symbolType == 3 || total <= 0 || ec <= 0 || ec >= total ||
        (fnc1 && geometry.symbolType == 0) || static_cast<int>(codewords.size()) != total)
        return false;
    const bool is8x32 = geometry.symbolType == 2;
    const int h = fnc1 ? 1 : 0;
    if (h + 8 > geometry.dataCodewords)
        return false;

    Codewords w = codewords;
    int changed = 0;
    if (fnc1) {
        if (w[0] != 232)
            changed = 1;
        w[0] = 232;
    }
    const std::vector<int> tailPositions = knownTailPositions(geometry.symbolType, fnc1);
    const Codewords tailValues = knownTailCodewords(geometry.symbolType, fnc1, padVariant);
    const size_t tailCount = std::min(tailPositions.size(), tailValues.size());
    for (size_t i = 0; i < tailCount; ++i) {
        const int p = tailPositions[i];
        if (p < 0 || p >= total)
            continue;
        if (w[p] != tailValues[i])
            ++changed;
        w[p] = tailValues[i];
    }

    std::vector<int> erasures = givenErasures;
    for (int p = h; p < h + 8; ++p) {
        // A value outside 130..229 is surely wrong here; as an erasure it costs one parity
        // codeword, not the two of an unlocated error. The search avoids listing a position twice.
        if (!isDigitPair(w[p]) && std::find(erasures.begin(), erasures.end(), p) == erasures.end())
            erasures.push_back(p);
    }
    const int payloadErasures = static_cast<int>(std::count_if(
        erasures.begin(), erasures.end(), [h](int p) { return p >= h && p < h + 8; }));

    const bool guided = !givenErasures.empty() || flips > 0;
    int payloadLimit = guided ? 5 : 7;
    if (changed > 0 || (!givenErasures.empty() && !is8x32))
        payloadLimit = 4;
    if (payloadErasures > payloadLimit)
        return false;

    if (payloadErasures > 4) {
        // Many unreadable payload codewords plus blank-looking error correction: likely a
        // grid sampled off the symbol, where any "correction" would be invented.
        int blank = 0;
        for (int p = geometry.dataCodewords; p < total; ++p) {
            if (codewords[p] == 0 || codewords[p] == 255)
                ++blank;
        }
        if (blank >= 2)
            return false;
    }

    // Guided attempts keep two parity codewords back: with ec = 12 at most 10 erasures.
    const int erasureLimit = guided ? std::max(ec - 2, 0) : ec;
    const int erasureCount = static_cast<int>(erasures.size());
    if (erasureCount > erasureLimit)
        return false;

    Codewords c = w;
    if (!rsDecode(c.data(), total, ec, erasures.data(), erasureCount))
        return false;

    if (fnc1 && c[0] != 232)
        return false;
    for (int p = h; p < h + 8; ++p) {
        if (!isDigitPair(c[p]))
            return false;
    }
    // The decoder may alter forced codewords too; a result that does so contradicts the
    // hypothesis.
    for (size_t i = 0; i < tailCount; ++i) {
        const int p = tailPositions[i];
        if (p >= 0 && p < total && c[p] != tailValues[i])
            return false;
    }

    auto isErased = [&erasures](int p) {
        return std::find(erasures.begin(), erasures.end(), p) != erasures.end();
    };
    // A forced value that differs from the received one counts in correctedFromReceived only, so
    // it is reported but adds nothing to load.
    int corrections = 0;
    int correctedFromReceived = 0;
    for (int p = 0; p < total; ++p) {
        if (isErased(p))
            continue;
        if (c[p] != w[p])
            ++corrections;
        if (c[p] != codewords[p])
            ++correctedFromReceived;
    }
    const int load = erasureCount + 2 * corrections;

    // With ec = 12, a load of 8 (four erasures, two corrections) passes at once. Above that, a
    // guided attempt needs fewer than two flips, no overwritten codewords and at most 6 erasures.
    // A load equal to ec leaves no parity to confirm the result.
    const bool acceptA =
        load <= ec - 4 ||
        (flips < 2 && ((changed == 0 && (!guided || erasureCount <= (ec + 1) / 2)) ||
                       ((changed == 1 || changed == 2) && is8x32 && !guided)));
    const bool acceptB = payloadErasures <= 4 || is8x32 || load <= ec - 1;
    if (!acceptA || !acceptB)
        return false;

    QString text;
    text.reserve(16);
    for (int p = h; p < h + 8; ++p) {
        // Codeword 137 gives 7, written as "07", so leading zeros survive.
        const int v = c[p] - 130;
        text.append(QChar(u'0' + v / 10));
        text.append(QChar(u'0' + v % 10));
    }
    if (!isUin(text))
        return false;

    GridDecodeResult out;
    out.ok = true;
    out.text = text;
    out.fnc1Prefix = fnc1;
    out.symbolType = geometry.symbolType;
    out.erasures = erasureCount;
    out.correctedErrors = correctedFromReceived;
    out.correctedGrid.rows = geometry.symbolRows;
    out.correctedGrid.cols = geometry.symbolCols;
    out.correctedGrid.cells = QByteArray(geometry.symbolRows * geometry.symbolCols, 0);
    placeCodewords(out.correctedGrid, geometry.symbolType, c);
    applySymbolPatterns(out.correctedGrid, geometry.symbolType);
    result = out;
    return true;
}
