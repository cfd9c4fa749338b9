// TBigInteger as a polynomial over GF(2): the word products against a bit-by-bit
// carry-less multiply, the field polynomial's exponent list and the reductions. The
// products of whole field elements are checked against the oracle table in
// test_QvBigIntegerModular.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "BigIntTestUtil.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvCpuFeatures.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using testutil::BigHex;
using testutil::SignedHex;

const char* const SInvalidArgs = "Invalid input arguments";

// Requires the invalid arguments error by code and by text; an exception other than EHxError
// passes through to the test.
void ExpectInvalidArgs(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
        EXPECT_EQ(e.Message(), SInvalidArgs);
    }
}

// Schoolbook product without carries: a copy of a, shifted by i, is XORed in for each set bit i of
// b. For 3 and 3 that is 11 ^ 110 = 101 in binary, so 5. The cast comes before the shift, or the
// bits moved past 31 would be lost.
uint64_t ClMulBits(uint32_t a, uint32_t b) {
    uint64_t r = 0;
    for (unsigned i = 0; i < 32; ++i)
        if ((b >> i) & 1)
            r ^= static_cast<uint64_t>(a) << i;
    return r;
}

// Sets one bit per exponent, so {7, 6, 3, 0} becomes 0xC9. The order of the exponents makes no
// difference.
TBigInteger Poly(std::initializer_list<int> exponents) {
    TBigInteger v = TBigInteger::CreateFromInt64(0);
    for (const int e : exponents)
        v.SetBit(static_cast<uint32_t>(e));
    return v;
}

TEST(QvBigIntegerPoly, WordProducts) {
    // Both outputs start at 9, so a half that the product failed to write would show up, above all
    // the high one, which must become 0.
    uint32_t hi = 9, lo = 9;
    TBigInteger::PolyMul1x1(3, 3, hi, lo);
    EXPECT_EQ(hi, 0u);
    EXPECT_EQ(lo, 5u);
    // x^31 times x is x^32, the lowest bit of the high word.
    TBigInteger::PolyMul1x1(0x80000000u, 2, hi, lo);
    EXPECT_EQ(hi, 1u);
    EXPECT_EQ(lo, 0u);
    std::mt19937 rng(44);
    const uint32_t edges[] = {0, 1, 0x40000000u, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu, 0x3FFFFFFFu};
    for (int i = 0; i < 2000; ++i) {
        // The first 49 rounds pair each edge word with each other and itself: i % 7 runs through a
        // while i / 7 holds b. Round 10 takes edges[3] and edges[1]. Later rounds use random words
        // from a fixed seed, so a failure can be repeated.
        const uint32_t a = i < 49 ? edges[i % 7] : static_cast<uint32_t>(rng());
        const uint32_t b = i < 49 ? edges[i / 7] : static_cast<uint32_t>(rng());
        TBigInteger::PolyMul1x1(a, b, hi, lo);
        ASSERT_EQ((static_cast<uint64_t>(hi) << 32) | lo, ClMulBits(a, b)) << a << " " << b;
        const uint32_t a1 = static_cast<uint32_t>(rng()), b1 = static_cast<uint32_t>(rng());
        uint32_t r[4];
        // The high word of each factor is passed before the low one, while r receives the result
        // with its lowest word first.
        TBigInteger::PolyMul2x2(r, a1, a, b1, b);
        const uint64_t low = ClMulBits(a, b), high = ClMulBits(a1, b1);
        const uint64_t mid = ClMulBits(a1, b) ^ ClMulBits(a, b1);
        EXPECT_EQ(r[0], static_cast<uint32_t>(low));
        // The cross products start at bit 32 and so straddle two words: their lower half is XORed
        // into r[1], where the cast drops the rest, and their upper half into r[2].
        EXPECT_EQ(r[1], static_cast<uint32_t>((low >> 32) ^ mid));
        EXPECT_EQ(r[2], static_cast<uint32_t>(high ^ (mid >> 32)));
        EXPECT_EQ(r[3], static_cast<uint32_t>(high >> 32));
        const uint64_t square = ClMulBits(a, a);
        // Squaring only spreads the bits apart, because the cross terms cancel: 3 gives 5. Each
        // function takes the whole word and returns one half of the 64-bit square.
        EXPECT_EQ(TBigInteger::PolySqrLow(a), static_cast<uint32_t>(square));
        EXPECT_EQ(TBigInteger::PolySqrHigh(a), static_cast<uint32_t>(square >> 32));
    }
}

TEST(QvBigIntegerPoly, NumBitsWord) {
    EXPECT_EQ(TBigInteger::NumBitsWord(0), 0);
    EXPECT_EQ(TBigInteger::NumBitsWord(1), 1);
    EXPECT_EQ(TBigInteger::NumBitsWord(0x8000), 16);
    // The count is the position of the highest set bit plus one, and 0 for 0. The samples place
    // that bit in each of the four bytes.
    EXPECT_EQ(TBigInteger::NumBitsWord(0x1FF), 9);
    EXPECT_EQ(TBigInteger::NumBitsWord(0x10000), 17);
    EXPECT_EQ(TBigInteger::NumBitsWord(0x01000000), 25);
    EXPECT_EQ(TBigInteger::NumBitsWord(0xFFFFFFFFu), 32);
}

TEST(QvBigIntegerPoly, ExponentListOfTheFieldPolynomial) {
    EXPECT_EQ(Poly({163, 7, 6, 3, 0}).GetPolyExponents(), (TIntArr{163, 7, 6, 3, 0}));
    EXPECT_EQ(Poly({233, 74, 0}).GetPolyExponents(), (TIntArr{233, 74, 0}));
    // Exponents 64 and 63 lie on either side of a word boundary.
    EXPECT_EQ(Poly({64, 63, 0}).GetPolyExponents(), (TIntArr{64, 63, 0}));
    // Four or six terms; three or five without the constant term, which the reduction
    // needs to end its walk; a negative value.
    for (const TBigInteger& bad :
         {Poly({163, 7, 6, 0}), Poly({9, 7, 6, 3, 2, 0}), Poly({163, 7, 6, 3, 1}), Poly({233, 74, 1}),
          Poly({0}), TBigInteger::CreateFromInt64(0), Poly({233, 74, 0}).Negate()})
        ExpectInvalidArgs([&] { bad.BuildPolyExponents(); });
}

TEST(QvBigIntegerPoly, ReductionModuloTheFieldPolynomial) {
    const TBigInteger f = Poly({163, 7, 6, 3, 0});
    // Never built: every reducing operation refuses it.
    ExpectInvalidArgs([&] { Poly({170}).PolyMod(f); });
    ExpectInvalidArgs([&] { Poly({5}).PolyMultiplyMod(Poly({3}), f); });
    f.BuildPolyExponents();
    // Modulo f, x^163 equals the remaining terms of f, as adding and subtracting are both XOR. A
    // degree below 163 is left alone, and f itself reduces to 0.
    EXPECT_TRUE(Poly({163}).PolyMod(f).IsEqual(Poly({7, 6, 3, 0})));
    EXPECT_TRUE(Poly({162, 5}).PolyMod(f).IsEqual(Poly({162, 5})));
    EXPECT_TRUE(f.PolyMod(f).IsEqual(TBigInteger::CreateFromInt64(0)));
    ExpectInvalidArgs([&] { TBigInteger::CreateFromInt64(0).PolyInverseMod(f); });
    // f is not zero as a number, but it is zero modulo itself and so has no inverse either.
    ExpectInvalidArgs([&] { f.PolyInverseMod(f); });
    ExpectInvalidArgs([&] { Poly({3}).PolyDivideMod(TBigInteger::CreateFromInt64(0), f); });
    ExpectInvalidArgs([&] { Poly({3}).Negate().PolyMod(f); });
    EXPECT_TRUE(TBigInteger::CreateFromInt64(1).PolyInverseMod(f).IsEqual(TBigInteger::CreateFromInt64(1)));
    // The same object as both factors squares it; a shared field polynomial keeps
    // its list through copies of its users.
    std::mt19937_64 rng(163);
    for (int i = 0; i < 50; ++i) {
        TBigInteger a = TBigInteger::CreateFromInt64(0);
        for (int b = 0; b < 163; ++b)
            if (rng() & 1)
                a.SetBit(static_cast<uint32_t>(b));
        // Zero has no inverse, so it would make the checks below throw.
        if (a.IsZeroOrNegative())
            continue;
        // Equal words in a different object: a multiplied by `copy` gives the reference for both a
        // multiplied by itself and PolySquareMod.
        const TBigInteger copy = a;
        EXPECT_TRUE(a.PolyMultiplyMod(a, f).IsEqual(a.PolyMultiplyMod(copy, f)));
        EXPECT_TRUE(a.PolySquareMod(f).IsEqual(a.PolyMultiplyMod(copy, f)));
        const TBigInteger inv = a.PolyInverseMod(f);
        EXPECT_TRUE(a.PolyMultiplyMod(inv, f).IsEqual(TBigInteger::CreateFromInt64(1))) << SignedHex(a);
        EXPECT_TRUE(a.PolyDivideMod(a, f).IsEqual(TBigInteger::CreateFromInt64(1)));
    }
}

} // namespace
} // namespace tessaly
