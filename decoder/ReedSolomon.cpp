/*
 * Corrects and produces Reed-Solomon codewords using log and antilog tables built at compile time.
 * Decoding runs in a fixed order: syndromes, erasure locator, Berlekamp-Massey for the unknown
 * errors, a root search for their positions, Forney's formula for their values, then a second
 * syndrome check. Each stage relies on the previous one, and the caller's buffer is written after
 * the last check has passed. Encoding uses the same field and the same roots alpha^1 to alpha^e,
 * so its output has all-zero syndromes.
 */
#include "decoder/ReedSolomon.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Sizes the fixed stack buffers below, so both entry points must refuse a larger e.
constexpr int kMaxEc = 68;
// The powers of alpha repeat after 255, so in a longer word two positions would share one locator.
constexpr int kMaxCodewords = 255;

// The antilog table is doubled so that a sum of two logs, at most 508, indexes it without a
// modulo. Zero has no logarithm: log[0] merely stays 0, and mul() must handle zero operands before
// the lookup.
struct GaloisTables
{
    std::array<std::uint8_t, 512> antilog{};
    std::array<int, 256> log{};

    constexpr GaloisTables()
    {
        int value = 1;
        for (int i = 0; i < 255; ++i) {
            antilog[i] = static_cast<std::uint8_t>(value);
            log[value] = i;
            value <<= 1;
            // Doubling past 8 bits is reduced by the field polynomial: 128 becomes 0x100, then
            // 0x100 ^ 0x12D = 45, so antilog[8] is 45.
            if (value & 0x100)
                value ^= 0x12D;
        }
        for (int i = 255; i < 512; ++i)
            antilog[i] = antilog[i - 255];
    }
};

constexpr GaloisTables kGf;

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return kGf.antilog[kGf.log[a] + kGf.log[b]];
}

inline std::uint8_t inverse(std::uint8_t a) // a != 0
{
    // For a = 1 the index is 255, which lies in the repeated part of the table and gives 1.
    return kGf.antilog[255 - kGf.log[a]];
}

inline std::uint8_t alphaPow(int exponent)
{
    // The C++ remainder keeps the sign, so negative exponents are shifted up: -1 becomes 254.
    exponent %= 255;
    if (exponent < 0)
        exponent += 255;
    return kGf.antilog[exponent];
}

// Evaluates poly[0] + poly[1] x + ... + poly[degree] x^degree.
std::uint8_t evaluateAscending(const std::uint8_t *poly, int degree, std::uint8_t x)
{
    std::uint8_t acc = 0;
    for (int i = degree; i >= 0; --i)
        acc = mul(acc, x) ^ poly[i];
    return acc;
}

// S_j = r(alpha^j), j = 1..e, stored at syndromes[j - 1]; true when all are zero.
bool computeSyndromes(const std::uint8_t *codewords, int n, int e, std::uint8_t *syndromes)
{
    bool allZero = true;
    for (int j = 1; j <= e; ++j) {
        const std::uint8_t x = alphaPow(j);
        std::uint8_t acc = 0;
        // Horner's rule from codeword 0, the highest power. A valid word is a multiple of the
        // generator and so gives zero at each of its roots.
        for (int i = 0; i < n; ++i)
            acc = mul(acc, x) ^ codewords[i];
        syndromes[j - 1] = acc;
        if (acc != 0)
            allZero = false;
    }
    return allZero;
}

} // namespace

namespace gf256 {
std::uint8_t multiply(std::uint8_t a, std::uint8_t b)
{
    return mul(a, b);
}
std::uint8_t power(int exponent)
{
    return alphaPow(exponent);
}
} // namespace gf256

bool rsDecode(std::uint8_t *codewords, int n, int e, const int *erasurePositions, int erasureCount)
{
    if (codewords == nullptr || n < 1 || n > kMaxCodewords || e < 1 || e >= n || e > kMaxEc)
        return false;

    std::uint8_t syndromes[kMaxEc];
    // A word that is already valid succeeds here, before the erasure list is examined, so even too
    // many erasures do not fail it.
    if (computeSyndromes(codewords, n, e, syndromes))
        return true;

    // Erasures: in range, first occurrence only, never more than e.
    int erasures[kMaxEc];
    int f = 0;
    for (int i = 0; erasurePositions != nullptr && i < erasureCount; ++i) {
        const int p = erasurePositions[i];
        // A repeated position would put a double root into the locator, which the position count
        // below would then reject.
        if (p < 0 || p >= n || std::find(erasures, erasures + f, p) != erasures + f)
            continue;
        if (f + 1 > e)
            return false;
        erasures[f++] = p;
    }
    std::sort(erasures, erasures + f);

    // Erasure locator Gamma(x) = prod (1 + X_k x); Berlekamp-Massey starts from it.
    std::uint8_t lambda[kMaxEc + 2] = {};
    std::uint8_t prev[kMaxEc + 2] = {};
    std::uint8_t scratch[kMaxEc + 2];
    lambda[0] = 1;
    for (int k = 0; k < f; ++k) {
        // Position p has the locator alpha^(n-1-p): with n = 10, position 0 gives alpha^9 and the
        // last one gives 1. The inner loop runs downwards so that lambda[i - 1] still holds its
        // old value.
        const std::uint8_t x = alphaPow(n - 1 - erasures[k]);
        for (int i = k + 1; i >= 1; --i)
            lambda[i] ^= mul(lambda[i - 1], x);
    }
    std::memcpy(prev, lambda, sizeof(lambda));

    int length = f;
    for (int r = f + 1; r <= e; ++r) {
        std::uint8_t delta = 0;
        for (int i = 0; i < r && i < kMaxEc + 2; ++i)
            delta ^= mul(lambda[i], syndromes[r - 1 - i]);
        // prev <- x * prev
        for (int i = kMaxEc + 1; i >= 1; --i)
            prev[i] = prev[i - 1];
        prev[0] = 0;
        // prev has been shifted even when delta is zero, because its power of x must count the
        // rounds since it was last replaced.
        if (delta == 0)
            continue;
        // The new locator is built aside because prev may still need the old lambda below.
        for (int i = 0; i < kMaxEc + 2; ++i)
            scratch[i] = lambda[i] ^ mul(delta, prev[i]);
        // The locator must grow when it is too short for the syndromes seen so far. With f = 2,
        // length = 2 and r = 3, 4 <= 4 holds and length becomes 3: one error besides the erasures.
        if (2 * length <= r - 1 + f) {
            const std::uint8_t inv = inverse(delta);
            for (int i = 0; i < kMaxEc + 2; ++i)
                prev[i] = mul(lambda[i], inv);
            length = r + f - length;
        }
        std::memcpy(lambda, scratch, sizeof(lambda));
    }

    // An unknown error costs two correction codewords and an erasure one: with e = 10 and 4
    // erasures, up to 3 errors fit.
    const int errorsBeyond = length - f;
    if (errorsBeyond < 0 || f + 2 * errorsBeyond > e)
        return false;

    int degree = kMaxEc + 1;
    while (degree > 0 && lambda[degree] == 0)
        --degree;

    // Chien search over the codeword positions only.
    int found[kMaxEc];
    int foundCount = 0;
    for (int p = 0; p < n; ++p) {
        // A position is bad when the inverse of its locator is a root. Roots that belong to
        // positions outside the word are not found, so the count below falls short and the word is
        // rejected.
        const std::uint8_t xInv = alphaPow(-(n - 1 - p));
        if (evaluateAscending(lambda, degree, xInv) == 0) {
            if (foundCount == kMaxEc)
                return false;
            found[foundCount++] = p;
        }
    }
    if (foundCount != f + errorsBeyond)
        return false;
    for (int k = 0; k < f; ++k) {
        if (std::find(found, found + foundCount, erasures[k]) == found + foundCount)
            return false;
    }

    // Forney: Omega(x) = S(x) Lambda(x) mod x^e.
    std::uint8_t omega[kMaxEc] = {};
    for (int i = 0; i < e; ++i) {
        std::uint8_t acc = 0;
        for (int j = 0; j <= i && j <= degree; ++j)
            acc ^= mul(lambda[j], syndromes[i - j]);
        omega[i] = acc;
    }
    std::uint8_t derivative[kMaxEc + 2] = {};
    // In characteristic 2 the even powers vanish from the derivative, and lambda[3] x^3 becomes
    // lambda[3] x^2.
    for (int i = 1; i <= degree; i += 2)
        derivative[i - 1] = lambda[i];

    std::uint8_t corrected[kMaxCodewords];
    // Corrections go into a copy, so a failure further down leaves the caller's codewords
    // unchanged.
    std::memcpy(corrected, codewords, static_cast<size_t>(n));
    for (int k = 0; k < foundCount; ++k) {
        const std::uint8_t xInv = alphaPow(-(n - 1 - found[k]));
        const std::uint8_t denominator =
            evaluateAscending(derivative, std::max(degree - 1, 0), xInv);
        if (denominator == 0)
            return false;
        // As the first root is alpha^1, the error value is the plain quotient, without an extra
        // power of the locator.
        const std::uint8_t numerator = evaluateAscending(omega, e - 1, xInv);
        corrected[found[k]] ^= mul(numerator, inverse(denominator));
    }

    std::uint8_t check[kMaxEc];
    if (!computeSyndromes(corrected, n, e, check))
        return false;
    std::memcpy(codewords, corrected, static_cast<size_t>(n));
    return true;
}

void rsEncode(const std::uint8_t *data, int k, int e, std::uint8_t *parity)
{
    if (data == nullptr || parity == nullptr || k < 0 || e < 1 || e > kMaxEc)
        return;
    // Generator (x + alpha^1)...(x + alpha^e), highest power first.
    std::array<std::uint8_t, kMaxEc + 1> generator{};
    generator[0] = 1;
    // Multiplies in one root per round, in place and from the end. For e = 2 this gives {1, 2},
    // then {1, 6, 8}.
    for (int i = 1; i <= e; ++i) {
        const std::uint8_t root = alphaPow(i);
        for (int j = i; j >= 1; --j)
            generator[j] = generator[j] ^ mul(generator[j - 1], root);
    }
    std::fill(parity, parity + e, std::uint8_t(0));
    for (int i = 0; i < k; ++i) {
        // One step of polynomial division, with parity as the running remainder. For e = 2 and the
        // single data codeword 1, feedback is 1 and parity becomes {6, 8}.
        const std::uint8_t feedback = data[i] ^ parity[0];
        std::memmove(parity, parity + 1, size_t(e - 1));
        parity[e - 1] = 0;
        for (int j = 0; j < e; ++j)
            parity[j] ^= mul(feedback, generator[j + 1]);
    }
}
