#include "decoder/ReedSolomon.h"
#include "decoder/TestSymbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Systematic encoder with generator roots alpha^1..alpha^e (independent of the decoder's code).
Bytes encode(const Bytes &data, int e)
{
    const Bytes remainder = testsym::rsParity(data, e);
    Bytes out = data;
    out.insert(out.end(), remainder.begin(), remainder.end());
    return out;
}

} // namespace

TEST(ReedSolomon, KnownDataMatrixCodewordIsClean)
{
    // "123456" in a 10x10 symbol: data 142 164 186, error correction from ISO/IEC 16022 annex O.
    Bytes symbol{142, 164, 186, 114, 25, 5, 88, 102};
    const Bytes copy = symbol;
    EXPECT_TRUE(rsDecode(symbol.data(), 8, 5, nullptr, 0));
    EXPECT_EQ(symbol, copy);
    EXPECT_EQ(encode({142, 164, 186}, 5), copy);
}

TEST(ReedSolomon, CorrectsUpToCapacityAndFailsBeyond)
{
    std::mt19937 rng(12345);
    struct Shape
    {
        int n, e;
    };
    for (const Shape shape : {Shape{18, 10}, Shape{24, 12}, Shape{21, 11}, Shape{8, 5}}) {
        for (int trial = 0; trial < 200; ++trial) {
            Bytes data(static_cast<size_t>(shape.n - shape.e));
            for (auto &d : data)
                d = static_cast<std::uint8_t>(rng());
            const Bytes clean = encode(data, shape.e);
            std::vector<int> positions(static_cast<size_t>(shape.n));
            std::iota(positions.begin(), positions.end(), 0);
            std::shuffle(positions.begin(), positions.end(), rng);

            auto corrupt = [&](Bytes word, int count) {
                for (int i = 0; i < count; ++i)
                    word[positions[i]] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                return word;
            };
            // f erasures plus floor((e - f) / 2) errors are corrected.
            const int f = static_cast<int>(rng() % (shape.e + 1));
            const int t = (shape.e - f) / 2;
            Bytes word = corrupt(clean, f + t);
            // The first f corrupted positions are declared; the others are unknown errors.
            EXPECT_TRUE(rsDecode(word.data(), shape.n, shape.e, positions.data(), f))
                << "n=" << shape.n << " f=" << f << " t=" << t;
            EXPECT_EQ(word, clean);

            // e - 1 erasures plus one error exceed the capacity and fail, input unchanged.
            Bytes beyond = corrupt(clean, shape.e);
            const Bytes before = beyond;
            EXPECT_FALSE(rsDecode(beyond.data(), shape.n, shape.e, positions.data(), shape.e - 1));
            EXPECT_EQ(beyond, before);
            // With e erasures every word is consistent (MDS): one more error yields another
            // codeword, never the clean one. The callers' acceptance limits exist for this.
            Bytes allErased = corrupt(clean, shape.e + 1);
            if (rsDecode(allErased.data(), shape.n, shape.e, positions.data(), shape.e)) {
                EXPECT_NE(allErased, clean);
            }

            // floor(e/2) + 1 errors: fails, or rarely lands on another valid codeword.
            Bytes tooMany = corrupt(clean, shape.e / 2 + 1);
            if (rsDecode(tooMany.data(), shape.n, shape.e, nullptr, 0)) {
                EXPECT_NE(tooMany, clean);
            }
        }
    }
}

TEST(ReedSolomon, IgnoresBadErasuresAndRefusesBadArguments)
{
    const Bytes clean = encode({10, 20, 30, 40, 50, 60, 70, 80}, 10);
    Bytes word = clean;
    word[3] ^= 0x55;
    const int erasures[] = {-1, 18, 3, 3, 3};
    EXPECT_TRUE(rsDecode(word.data(), 18, 10, erasures, 5));
    EXPECT_EQ(word, clean);

    // More than e distinct erasures fail.
    const int tooMany[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    word[3] ^= 0x55;
    EXPECT_FALSE(rsDecode(word.data(), 18, 10, tooMany, 11));

    Bytes big(256, 0);
    big[0] = 1;
    EXPECT_FALSE(rsDecode(nullptr, 18, 10, nullptr, 0));
    EXPECT_FALSE(rsDecode(word.data(), 18, 18, nullptr, 0));
    EXPECT_FALSE(rsDecode(word.data(), 18, 0, nullptr, 0));
    EXPECT_FALSE(rsDecode(word.data(), 0, 0, nullptr, 0));
    EXPECT_FALSE(rsDecode(big.data(), 256, 10, nullptr, 0));
    EXPECT_FALSE(rsDecode(big.data(), 200, 69, nullptr, 0));
}
