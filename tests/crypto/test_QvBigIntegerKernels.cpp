// The limb kernels against each other: Karatsuba products and squares against the
// schoolbook ones (thresholds lowered so small data recurse deeply, unbalanced shapes
// included), and long division against the identity a = q d + r, 0 <= r < d, over
// divisors whose top limbs provoke the trial-quotient corrections and the add-back;
// the MULX/ADCX/ADOX Montgomery product against the portable one; and the 52-bit
// AVX-512 product against its definition, with exponentiation on every kernel alike.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerIfma.h"
#include "crypto/QvBigIntegerKernels.h"
#include "crypto/QvBigIntegerReduction.h"
#include "crypto/QvCpuFeatures.h"

namespace tessaly {
namespace {

using namespace BigLimbs;
using TVec = std::vector<TLimb>;

// Random limbs with the patterns carries and corrections trip over: all ones, zero,
// the top bit alone, and runs of them.
TVec Limbs(std::mt19937_64& rng, size_t n) {
    TVec v(n);
    const int style = static_cast<int>(rng() % 4);
    for (TLimb& x : v) {
        switch (style == 0 ? 0 : static_cast<int>(rng() % 5)) {
        case 0:
        case 1:
            x = rng();
            break;
        case 2:
            x = ~TLimb(0);
            break;
        case 3:
            x = 0;
            break;
        default:
            x = TLimb(1) << 63;
            break;
        }
    }
    return v;
}

TVec Schoolbook(const TVec& a, const TVec& b) {
    TVec r(a.size() + b.size());
    if (a.size() >= b.size())
        MulBasecase(r.data(), a.data(), a.size(), b.data(), b.size());
    else
        MulBasecase(r.data(), b.data(), b.size(), a.data(), a.size());
    return r;
}

TEST(QvBigIntegerKernels, KaratsubaProductsEqualSchoolbook) {
    std::mt19937_64 rng(20240601);
    const std::vector<std::pair<size_t, size_t>> shapes = {
        {2, 2},   {3, 2},  {5, 5},   {7, 4},   {8, 8},    {9, 9},    {16, 5},    {17, 16},
        {31, 30}, {40, 7}, {64, 64}, {65, 33}, {100, 51}, {100, 49}, {129, 128}, {200, 3},
    };
    for (const size_t threshold : {2, 3, 4, 7, 24}) {
        for (const auto& [an, bn] : shapes) {
            for (int rep = 0; rep < 3; ++rep) {
                const TVec a = Limbs(rng, an);
                const TVec b = Limbs(rng, bn);
                TVec r(an + bn);
                Mul(r.data(), a.data(), an, b.data(), bn, threshold);
                ASSERT_EQ(r, Schoolbook(a, b)) << an << "x" << bn << " threshold " << threshold;
            }
        }
    }
}

TEST(QvBigIntegerKernels, SquaresEqualProducts) {
    std::mt19937_64 rng(7);
    for (const size_t threshold : {2, 3, 5, 32}) {
        for (size_t n = 1; n <= 70; n += (n < 12 ? 1 : 7)) {
            const TVec a = Limbs(rng, n);
            TVec r(2 * n);
            Sqr(r.data(), a.data(), n, threshold);
            ASSERT_EQ(r, Schoolbook(a, a)) << n << " limbs, threshold " << threshold;
        }
    }
    const TVec ones(9, ~TLimb(0));
    TVec r(18);
    SqrBasecase(r.data(), ones.data(), 9);
    EXPECT_EQ(r, Schoolbook(ones, ones));
}

// q d + r must give a back, with r < d.
void ExpectDivision(const TVec& a, const TVec& d) {
    const size_t an = a.size();
    const size_t dn = d.size();
    TVec q(an - dn + 1), r(dn);
    if (dn == 1)
        r[0] = DivRem1(q.data(), a.data(), an, d[0]);
    else
        DivRem(q.data(), r.data(), a.data(), an, d.data(), dn);
    ASSERT_LT(Compare(r.data(), d.data(), dn), 0);
    TVec back = Schoolbook(q, d);
    back.resize(an + 1, 0);
    TVec rest(an + 1, 0);
    std::copy(r.begin(), r.end(), rest.begin());
    ASSERT_EQ(AddN(back.data(), back.data(), rest.data(), an + 1), 0u);
    TVec expected(a);
    expected.resize(an + 1, 0);
    ASSERT_EQ(back, expected) << an << " / " << dn;
}

TEST(QvBigIntegerKernels, LongDivisionMeetsItsIdentity) {
    std::mt19937_64 rng(99);
    for (int rep = 0; rep < 1500; ++rep) {
        const size_t dn = 1 + rng() % 20;
        const size_t an = dn + rng() % 24;
        TVec d = Limbs(rng, dn);
        if (d.back() == 0)
            d.back() = 1 + rng() % 3;
        // Dividends near multiples of the divisor, so remainders near 0 and near d.
        TVec a = Limbs(rng, an);
        if (rep % 3 == 0 && an > dn) {
            const TVec q = Limbs(rng, an - dn);
            TVec m = Schoolbook(q, d);
            m.resize(an);
            if (rep % 2 == 0)
                Sub1(m.data(), m.data(), m.size(), 1);
            a = m;
        }
        ExpectDivision(a, d);
    }
}

TEST(QvBigIntegerKernels, LongDivisionWithTheQuotientLimbAtItsMaximum) {
    const TLimb top = TLimb(1) << 63;
    const TLimb ones = ~TLimb(0);
    // A trial quotient of B (the dividend's top limb equals the divisor's), one of
    // B + 1 cut to B - 1, and a dividend needing the add-back step.
    ExpectDivision({0, 0, top}, {1, top});
    ExpectDivision({0, 0, top, top - 1}, {1, 0, top});
    ExpectDivision({ones, ones, ones, top}, {ones, top});
    ExpectDivision({0, ones, ones - 1}, {ones, ones});
    ExpectDivision({3, 0, top - 1}, {ones, top - 1});
}

// The MULX/ADCX/ADOX rows against the portable product plus Montgomery's reduction, for
// 16 and 32 limbs: moduli with full limbs, all ones, a top limb of 1 (the window's top
// bit and the final subtraction then matter most), operands 0, 1, m - 1 and random ones
// below m, squares with the result over the operand.
TEST(QvBigIntegerKernels, AdxMontgomeryProductEqualsPortable) {
    if (!DetectCpuFeatures().Has(cfADX))
        GTEST_SKIP() << "the processor has no MULX/ADCX/ADOX";
    std::mt19937_64 rng(59);
    for (const size_t n : {size_t{16}, size_t{32}}) {
        ASSERT_TRUE(MontMulAdxSupported(n));
        for (int shape = 0; shape < 12; ++shape) {
            TVec m = Limbs(rng, n);
            if (shape == 0)
                std::fill(m.begin(), m.end(), ~TLimb(0));
            if (shape == 1)
                m[n - 1] = 1;
            if (shape == 2)
                m[n - 1] = TLimb(1) << 63;
            m[0] |= 1;
            if (m[n - 1] == 0)
                m[n - 1] = rng() | 1;
            TModulusData data;
            PrepareModulus(data, m.data(), n);
            TVec mMinus1 = m;
            mMinus1[0] -= 1;
            TVec one(n, 0);
            one[0] = 1;
            std::vector<TVec> operands = {TVec(n, 0), one, mMinus1};
            for (int k = 0; k < 6; ++k) {
                TVec x = Limbs(rng, n);
                x[n - 1] = m[n - 1] == 0 ? 0 : x[n - 1] % m[n - 1];
                operands.push_back(x);
            }
            TVec t(2 * n), expected(n), got(n);
            for (const TVec& a : operands) {
                for (const TVec& b : operands) {
                    MontMul(expected.data(), a.data(), b.data(), data, t.data());
                    MontMulAdx(got.data(), a.data(), b.data(), m.data(), data.N0, n);
                    ASSERT_EQ(got, expected) << "n " << n << " shape " << shape;
                }
                got = a;
                MontMulAdx(got.data(), got.data(), got.data(), m.data(), data.N0, n);
                MontMul(expected.data(), a.data(), a.data(), data, t.data());
                ASSERT_EQ(got, expected) << "square, n " << n << " shape " << shape;
            }
        }
    }
    EXPECT_FALSE(MontMulAdxSupported(24));
}

// Odd moduli of n limbs in the shapes carries and the final subtraction trip over: all
// ones, a top limb of 1, the top bit alone (plus one), and random ones.
std::vector<TVec> Moduli(std::mt19937_64& rng, size_t n) {
    std::vector<TVec> moduli;
    for (int shape = 0; shape < 5; ++shape) {
        TVec m = Limbs(rng, n);
        if (shape == 0)
            std::fill(m.begin(), m.end(), ~TLimb(0));
        if (shape == 1)
            m[n - 1] = 1;
        if (shape == 2) {
            std::fill(m.begin(), m.end(), TLimb(0));
            m[n - 1] = TLimb(1) << 63;
        }
        m[0] |= 1;
        if (m[n - 1] == 0)
            m[n - 1] = rng() | 1;
        moduli.push_back(m);
    }
    return moduli;
}

TBigInteger Big(const TVec& limbs) {
    return TBigInteger::CreateFromMagnitude(TLimbs(limbs.begin(), limbs.end()), false);
}

// The digits of v (below 2^(52 D)) in `words` words, and back.
TVec ToDigits(const TBigInteger& v, size_t words) {
    TLimbs limbs = v.Magnitude();
    limbs.resize(words, 0);
    TVec d(words, 0);
    for (size_t i = 0; i < words; ++i) {
        const size_t at = 52 * i / 64;
        const unsigned offset = 52 * i % 64;
        TLimb x = limbs[at] >> offset;
        if (offset > 12 && at + 1 < limbs.size())
            x |= limbs[at + 1] << (64 - offset);
        d[i] = x & ((TLimb(1) << 52) - 1);
    }
    return d;
}

TBigInteger FromDigits(const TVec& d) {
    TLimbs limbs(d.size() + 1, 0);
    for (size_t i = 0; i < d.size(); ++i) {
        const size_t at = 52 * i / 64;
        const unsigned offset = 52 * i % 64;
        limbs[at] |= d[i] << offset;
        if (offset != 0)
            limbs[at + 1] |= d[i] >> (64 - offset);
    }
    return TBigInteger::CreateFromMagnitude(std::move(limbs), false);
}

// The 52-bit product against a b / 2^(52 D) mod m, on operands below 2m as the
// exponentiation feeds it (m itself, 2m - 1 and values between m and 2m included): the
// result must be congruent, below 2m, in normalised digits with the words past the top
// digit zero, and the same when it overwrites an operand.
TEST(QvBigIntegerKernels, IfmaMontgomeryProductMeetsItsDefinition) {
    if (!DetectCpuFeatures().Has(cfAVX512IFMA))
        GTEST_SKIP() << "the processor has no AVX-512 IFMA";
    std::mt19937_64 rng(5952);
    for (const size_t n : {size_t{16}, size_t{32}, size_t{48}, size_t{64}}) {
        const size_t words = IfmaWords(n);
        const size_t digits = IfmaDigits(n);
        ASSERT_NE(words, 0u);
        ASSERT_GE(52 * digits, 64 * n + 2);
        ASSERT_GT(words, digits);
        for (const TVec& mv : Moduli(rng, n)) {
            const TBigInteger m = Big(mv);
            const TBigInteger twoM = m.ShiftLeft(1);
            const TBigInteger one = TBigInteger::CreateFromInt64(1);
            const TBigInteger rInverse =
                one.ShiftLeft(static_cast<int32_t>(52 * digits)).Modulo(m).ModInverse(m);
            m.PrepareBarrett();
            std::vector<TBigInteger> operands = {TBigInteger::CreateFromInt64(0), one, m.Subtract(one), m,
                                                 twoM.Subtract(one)};
            for (int k = 0; k < 2; ++k) {
                const TBigInteger x = Big(Limbs(rng, n)).Modulo(m);
                operands.push_back(x);
                operands.push_back(x.Add(m));
            }
            const TVec md = ToDigits(m, words);
            TModulusData data;
            PrepareModulus(data, mv.data(), n);
            const TLimb k0 = data.N0 & ((TLimb(1) << 52) - 1);
            TVec got(words);
            for (const TBigInteger& a : operands) {
                const TVec ad = ToDigits(a, words);
                for (const TBigInteger& b : operands) {
                    const TVec bd = ToDigits(b, words);
                    IfmaMontMul(got.data(), ad.data(), bd.data(), md.data(), k0, n);
                    for (size_t i = 0; i < words; ++i)
                        ASSERT_LT(got[i], i < digits ? TLimb(1) << 52 : TLimb(1))
                            << "n " << n << " word " << i;
                    const TBigInteger r = FromDigits(got);
                    ASSERT_TRUE(r.CompareTo(twoM) < 0) << "n " << n;
                    ASSERT_TRUE(r.Modulo(m).IsEqual(a.ModMul(b, m).ModMul(rInverse, m))) << "n " << n;
                }
                TVec square = ad;
                IfmaMontMul(square.data(), square.data(), square.data(), md.data(), k0, n);
                IfmaMontMul(got.data(), ad.data(), ad.data(), md.data(), k0, n);
                ASSERT_EQ(square, got) << "n " << n;
            }
        }
    }
    EXPECT_EQ(IfmaWords(24), 0u);
}

// Exponentiation on the 52-bit kernel, the MULX/ADCX/ADOX rows and the portable columns
// gives the same powers: bases 0, 1, m - 1, random and longer than m; exponents 1, 2,
// 65537, every bit set over the modulus' width, and random ones whose top window is
// partial.
TEST(QvBigIntegerKernels, ExponentiationAgreesOnEveryKernel) {
    const TCpuFeatures detected = DetectCpuFeatures();
    std::vector<TCpuFeatures> paths = {TCpuFeatures()};
    for (const TCpuFeature f : {cfADX, cfAVX512IFMA}) {
        if (detected.Has(f)) {
            TCpuFeatures only;
            only.Include(f);
            paths.push_back(only);
        }
    }
    std::mt19937_64 rng(2059);
    const TCpuFeatures saved = CpuFeatures();
    for (const size_t n : {size_t{16}, size_t{32}, size_t{48}, size_t{64}}) {
        // Past 1,024 bits only the random base takes the long exponents, and the widest
        // moduli take short ones: the portable path is slow there.
        const size_t fullBits = 64 * n;
        const size_t someBits = n <= 32 ? fullBits - 3 : 130;
        for (const TVec& m : Moduli(rng, n)) {
            TModulusData data;
            PrepareModulus(data, m.data(), n);
            TVec mMinus1 = m;
            mMinus1[0] -= 1;
            const std::vector<TVec> bases = {TVec{0}, TVec{1}, mMinus1, Limbs(rng, n), Limbs(rng, 2 * n + 1)};
            std::vector<TVec> exponents = {TVec{1}, TVec{2}, TVec{65537}};
            TVec random = Limbs(rng, (someBits + 63) / 64);
            random.back() &= (TLimb(1) << (someBits % 64)) - 1;
            random.back() |= TLimb(1) << (someBits % 64 - 1);
            exponents.push_back(random);
            if (n <= 32)
                exponents.push_back(TVec(n, ~TLimb(0)));
            for (size_t b = 0; b < bases.size(); ++b) {
                for (const TVec& e : exponents) {
                    if (n > 16 && b != 3 && e.size() > 1)
                        continue;
                    const size_t ebits = 64 * (e.size() - 1) + static_cast<size_t>(std::bit_width(e.back()));
                    TVec expected;
                    for (const TCpuFeatures path : paths) {
                        SetCpuFeatures(path);
                        TVec got(n);
                        ModPowN(got.data(), bases[b].data(), bases[b].size(), e.data(), e.size(), ebits,
                                data);
                        if (expected.empty())
                            expected = got;
                        else
                            ASSERT_EQ(got, expected) << "n " << n << " base " << b << " ebits " << ebits;
                    }
                }
            }
        }
    }
    SetCpuFeatures(saved);
}

} // namespace
} // namespace tessaly
