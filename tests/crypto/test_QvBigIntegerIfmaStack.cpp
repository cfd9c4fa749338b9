// What an exponentiation on the 52-bit kernels leaves on the stack: after a private
// power at 3,072 and 4,096 bits, the stack region the products used holds none of the
// digits of the powers they formed (the secret accumulator in Montgomery form, before
// and after its last reduction). Skipped on processors without AVX-512 IFMA.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerIfma.h"
#include "crypto/QvCpuFeatures.h"

namespace tessaly {
namespace {

using namespace BigLimbs;

constexpr size_t kRegionWords = 16 * 1024; // 128 KiB below the caller's frame

TBigInteger RandomOf(std::mt19937_64& rng, size_t bits, bool odd) {
    // A leading zero byte keeps the number positive.
    TBytes bytes(bits / 8 + 1, 0);
    for (size_t i = 1; i < bytes.size(); ++i)
        bytes[i] = uint8_t(rng());
    bytes[1] |= 0x80;
    if (odd)
        bytes.back() |= 1;
    return TBigInteger::CreateFromBytes(bytes);
}

// The 52-bit digits of v, as the kernels hold them.
void AddDigits(std::set<uint64_t>& digits, const TBigInteger& v, size_t n) {
    TLimbs limbs = v.Magnitude();
    limbs.resize(n, 0);
    std::vector<TLimb> d(IfmaWords(n) + 8, 0);
    IfmaToDigits(d.data(), limbs.data(), n);
    for (size_t i = 0; i < IfmaDigits(n); ++i) {
        // Digits that could turn up by chance (small ones) prove nothing.
        if (d[i] > (uint64_t(1) << 40))
            digits.insert(d[i]);
    }
}

__attribute__((noinline)) TBigInteger PrivatePower(const TBigInteger& x, const TBigInteger& e,
                                                   const TBigInteger& m) {
    return x.ModPow(e, m);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Reads the stack region its frame takes, where the power's frames were: how many
// words there are digits of the powers.
__attribute__((noinline)) size_t DigitsLeftOnTheStack(const std::set<uint64_t>& digits) {
    volatile uint64_t region[kRegionWords];
    size_t found = 0;
    for (size_t i = 0; i < kRegionWords; ++i)
        found += digits.count(uint64_t(region[i]));
    return found;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(QvBigIntegerIfmaStack, APrivatePowerLeavesNoDigitsOnTheStack) {
    if (!DetectCpuFeatures().Has(cfAVX512IFMA))
        GTEST_SKIP() << "the processor has no AVX-512 IFMA";
    const TCpuFeatures saved = SetCpuFeatures(DetectCpuFeatures());
    std::mt19937_64 rng(3072);
    for (const size_t bits : {size_t{3072}, size_t{4096}}) {
        const size_t n = bits / 64;
        ASSERT_NE(IfmaWords(n), 0u);
        const TBigInteger m = RandomOf(rng, bits, true);
        const TBigInteger x = RandomOf(rng, bits - 8, false);
        const TBigInteger e = RandomOf(rng, bits - 1, true);
        const TBigInteger r = PrivatePower(x, e, m);
        // The accumulator before the last product is r R mod m with R = 2^(52 D);
        // the kernels keep values below 2m, so the value plus m counts too.
        const TBigInteger big = TBigInteger::CreateFromInt64(1).ShiftLeft(int32_t(52 * IfmaDigits(n)));
        const TBigInteger montgomery = r.Multiply(big).Modulo(m);
        std::set<uint64_t> digits;
        for (const TBigInteger& v : {r, montgomery, montgomery.Add(m)})
            AddDigits(digits, v, n);
        ASSERT_GT(digits.size(), IfmaDigits(n) / 2);
        PrivatePower(x, e, m);
        EXPECT_EQ(DigitsLeftOnTheStack(digits), 0u) << bits << " bits";
    }
    SetCpuFeatures(saved);
}

} // namespace
} // namespace tessaly
