// P-256's own field against the generic fixed-width curve, which serves as the
// oracle: the base-point and variable-point products and the verification sum over
// random and edge scalars (0, 1, n - 1, the scalars whose last window meets the
// doubling case), points equal and opposite, and the curve object's choice of path;
// each on both field kernels (MULX/ADCX/ADOX where the processor has them, and the
// portable one).

#include <gtest/gtest.h>

#include <random>

#include "ECTestUtil.h"
#include "crypto/HxECCryptography.h"
#include "crypto/HxECFixedField.h"
#include "crypto/HxP256.h"
#include "crypto/QvCpuFeatures.h"

namespace tessaly {
namespace {

using namespace testutil;

TBigInteger Int(int64_t v) {
    return TBigInteger::CreateFromInt64(v);
}

TBigInteger Random256(std::mt19937_64& rng) {
    TBytes b(32);
    for (auto& x : b)
        x = uint8_t(rng());
    return TBigInteger::CreateFromBytes(b);
}

struct TP256Fixture {
    std::unique_ptr<THxECCryptographyBI> Owner = CurveBI(secp256r1);
    THxECCryptographyFp& C = dynamic_cast<THxECCryptographyFp&>(*Owner);
    TFixedCurve Generic{*C.P, *C.A, *C.B, *C.N};
    const TBigInteger& N = *C.N;

    // Scalars the products must agree on: small ones, the top of the group, each
    // n - 2 d (d = 1 .. 16: the variable-point product's last window then adds its
    // own sum) and random ones below n.
    std::vector<TBigInteger> Scalars(std::mt19937_64& rng, int randomCount) const {
        std::vector<TBigInteger> s = {Int(0), Int(1), Int(2), Int(16), Int(17), Int(33)};
        for (int64_t d = 1; d <= 16; ++d)
            s.push_back(N.SubtractInt64(2 * d));
        s.push_back(N.SubtractInt64(1));
        s.push_back(N.ShiftRight(1));
        s.push_back(TBigInteger::CreateFromInt64(1).ShiftLeft(255));
        for (int i = 0; i < randomCount; ++i)
            s.push_back(Random256(rng).Modulo(N));
        return s;
    }
};

void ExpectSameProduct(bool finiteA, const TBigInteger& xa, const TBigInteger& ya, bool finiteB,
                       const TBigInteger& xb, const TBigInteger& yb) {
    ASSERT_EQ(finiteA, finiteB);
    if (finiteA) {
        EXPECT_TRUE(xa.IsEqual(xb)) << xa.ToStringRadix(16) << " " << xb.ToStringRadix(16);
        EXPECT_TRUE(ya.IsEqual(yb));
    }
}

// Runs `body` with the processor-feature record as started and, where that has the
// MULX field's instructions, again without them.
template <class TBody> void OnEveryFieldPath(TBody body) {
    const TCpuFeatures saved = CpuFeatures();
    {
        SCOPED_TRACE("features as started");
        body();
    }
    if (saved.Has(cfADX)) {
        TCpuFeatures narrowed = saved;
        narrowed.Exclude(cfADX);
        SetCpuFeatures(narrowed);
        SCOPED_TRACE("portable field");
        body();
        SetCpuFeatures(saved);
    }
}

TEST(HxP256, RecognisesOnlyItsOwnParameters) {
    TP256Fixture f;
    const THxECCryptographyFp& c = f.C;
    EXPECT_TRUE(P256::IsCurve(*c.P, *c.A, *c.B, *c.N, *c.G->X, *c.G->Y));
    EXPECT_FALSE(P256::IsCurve(*c.P, *c.A, c.B->AddInt64(1), *c.N, *c.G->X, *c.G->Y));
    EXPECT_FALSE(P256::IsCurve(*c.P, *c.A, *c.B, *c.N, *c.G->Y, *c.G->X));
    auto k1 = CurveBI(secp256k1);
    EXPECT_FALSE(P256::IsCurve(*k1->P, *k1->A, *k1->B, *k1->N, *k1->G->X, *k1->G->Y));
    const TBigInteger twoTo256 = Int(1).ShiftLeft(256);
    EXPECT_FALSE(P256::IsCurve(twoTo256, *c.A, *c.B, *c.N, *c.G->X, *c.G->Y));
}

TEST(HxP256, ScalarRangeIsZeroToNMinusOne) {
    TP256Fixture f;
    for (const TBigInteger& k : {Int(0), Int(1), f.N.SubtractInt64(1), f.N.ShiftRight(1)})
        EXPECT_TRUE(P256::ScalarInRange(k)) << k.ToStringRadix(16);
    for (const TBigInteger& k : {f.N, f.N.AddInt64(1), Int(-1), Int(1).ShiftLeft(256), Int(1).ShiftLeft(300),
                                 f.N.Add(Int(1).ShiftLeft(256))})
        EXPECT_FALSE(P256::ScalarInRange(k)) << k.ToStringRadix(16);
}

TEST(HxP256, BaseProductsMatchTheGenericCurve) {
    OnEveryFieldPath([] {
        TP256Fixture f;
        std::mt19937_64 rng(59001);
        for (const TBigInteger& k : f.Scalars(rng, 24)) {
            SCOPED_TRACE(k.ToStringRadix(16));
            TBigInteger xa, ya, xb, yb;
            const bool a = P256::MultiplyBase(k, xa, ya);
            const bool b = f.Generic.Multiply(*f.C.G->X, *f.C.G->Y, k, xb, yb);
            ExpectSameProduct(a, xa, ya, b, xb, yb);
            EXPECT_EQ(a, k.BitCount() != 0);
        }
    });
}

TEST(HxP256, PointProductsMatchTheGenericCurve) {
    OnEveryFieldPath([] {
        TP256Fixture f;
        std::mt19937_64 rng(59002);
        // The base point, a random point and the base point's negative.
        std::vector<std::pair<TBigInteger, TBigInteger>> points = {{*f.C.G->X, *f.C.G->Y},
                                                                   {*f.C.G->X, f.C.P->Subtract(*f.C.G->Y)}};
        TBigInteger x, y;
        ASSERT_TRUE(f.Generic.Multiply(*f.C.G->X, *f.C.G->Y, Random256(rng).Modulo(f.N), x, y));
        points.emplace_back(x, y);
        for (const auto& [px, py] : points) {
            for (const TBigInteger& k : f.Scalars(rng, 8)) {
                SCOPED_TRACE(k.ToStringRadix(16));
                TBigInteger xa, ya, xb, yb;
                const bool a = P256::Multiply(px, py, k, xa, ya);
                const bool b = f.Generic.Multiply(px, py, k, xb, yb);
                ExpectSameProduct(a, xa, ya, b, xb, yb);
            }
        }
    });
}

// u1 G + u2 Q against the generic sum, where Q is another point, G itself (P == Q in
// the final addition when u1 = u2) and -G (the sum at infinity when u1 = u2).
TEST(HxP256, VerificationSumsMatchTheGenericCurve) {
    OnEveryFieldPath([] {
        TP256Fixture f;
        std::mt19937_64 rng(59003);
        const THxECPointBI& g = *f.C.G;
        TBigInteger qx, qy;
        ASSERT_TRUE(f.Generic.Multiply(*g.X, *g.Y, Random256(rng).Modulo(f.N), qx, qy));
        const std::pair<TBigInteger, TBigInteger> points[] = {
            {qx, qy}, {*g.X, *g.Y}, {*g.X, f.C.P->Subtract(*g.Y)}};
        std::vector<std::pair<TBigInteger, TBigInteger>> pairs = {
            {Int(0), Int(5)}, {Int(5), Int(0)}, {Int(7), Int(7)}, {f.N.SubtractInt64(1), Int(1)}};
        for (int i = 0; i < 6; ++i)
            pairs.emplace_back(Random256(rng).Modulo(f.N), Random256(rng).Modulo(f.N));
        const TBigInteger same = Random256(rng).Modulo(f.N);
        pairs.emplace_back(same, same);
        for (const auto& [px, py] : points) {
            for (const auto& [u1, u2] : pairs) {
                SCOPED_TRACE(u1.ToStringRadix(16) + " " + u2.ToStringRadix(16));
                std::vector<int32_t> d1, d2;
                THxECCryptographyBI::ComputeWNAF(u1, d1);
                THxECCryptographyBI::ComputeWNAF(u2, d2);
                TBigInteger xa, xb;
                const bool a = P256::LinearCombination(u1, px, py, d2, xa);
                const bool b = f.Generic.LinearCombination(*g.X, *g.Y, d1, px, py, d2, xb);
                ASSERT_EQ(a, b);
                if (a) {
                    EXPECT_TRUE(xa.IsEqual(xb));
                    const TBigInteger r = xa.Modulo(f.N);
                    EXPECT_TRUE(P256::SumMatches(u1, px, py, d2, r));
                    EXPECT_FALSE(P256::SumMatches(u1, px, py, d2, r.AddInt64(1).Modulo(f.N)));
                } else {
                    EXPECT_FALSE(P256::SumMatches(u1, px, py, d2, Int(0)));
                }
            }
        }
    });
}

// The curve object takes the dedicated field for P-256 and the generic one when told
// not to: keys, ECDH and signatures agree across the two, and scalars of n and more
// still reach the generic product.
TEST(HxP256, CurveObjectPathsAgree) {
    OnEveryFieldPath([] {
        auto fastOwner = CurveBI(secp256r1), slowOwner = CurveBI(secp256r1);
        auto& fast = dynamic_cast<THxECCryptographyFp&>(*fastOwner);
        auto& slow = dynamic_cast<THxECCryptographyFp&>(*slowOwner);
        slow.UseDedicatedField = false;
        for (int i = 0; i < 3; ++i) {
            THxECData a, b;
            fast.GenerateKey(a, nullptr);
            slow.GenerateKey(b, nullptr);
            const auto ab = fast.MultiplyPoint(b.PublicPoint.get(), a.PrivateKey.get());
            const auto ba = slow.MultiplyPoint(a.PublicPoint.get(), b.PrivateKey.get());
            EXPECT_TRUE(SameAffine(dynamic_cast<THxECPointBI&>(*ab), dynamic_cast<THxECPointBI&>(*ba)));
            const TBytes hash(32, uint8_t(0x30 + i));
            const TBytes s1 = fast.Sign(hash, a.PrivateKey.get(), nullptr);
            const TBytes s2 = slow.Sign(hash, b.PrivateKey.get(), nullptr);
            EXPECT_TRUE(slow.Verify(hash, s1, a.PublicPoint.get()));
            EXPECT_TRUE(fast.Verify(hash, s2, b.PublicPoint.get()));
            EXPECT_FALSE(fast.Verify(hash, s1, b.PublicPoint.get()));
            TBytes other = hash;
            other[0] ^= 1;
            EXPECT_FALSE(fast.Verify(other, s1, a.PublicPoint.get()));
        }
        const TBigInteger beyond = fast.N->AddInt64(5), five = Int(5);
        const auto viaGeneric = fast.MultiplyPoint(fast.G.get(), &beyond);
        const auto viaDedicated = fast.MultiplyPoint(fast.G.get(), &five);
        EXPECT_TRUE(
            SameAffine(dynamic_cast<THxECPointBI&>(*viaGeneric), dynamic_cast<THxECPointBI&>(*viaDedicated)));
        const TBigInteger n = *fast.N;
        ExpectHxError([&] { fast.MultiplyPoint(fast.G.get(), &n); }, sePointInfinitive);
    });
}

// The scalar inverse (Montgomery form, R = 2^256) against the big-integer inverse, for
// 1, 2, n - 1, n - 2 and random values.
TEST(HxP256, ScalarInverseMatchesTheBigIntegerInverse) {
    OnEveryFieldPath([] {
        TP256Fixture f;
        std::mt19937_64 rng(59004);
        const TBigInteger r = Int(1).ShiftLeft(256).Modulo(f.N);
        std::vector<TBigInteger> values = {Int(1), Int(2), f.N.SubtractInt64(1), f.N.SubtractInt64(2)};
        for (int i = 0; i < 16; ++i)
            values.push_back(Random256(rng).Modulo(f.N.SubtractInt64(1)).AddInt64(1));
        f.N.PrepareBarrett();
        for (const TBigInteger& x : values) {
            SCOPED_TRACE(x.ToStringRadix(16));
            const TBigInteger mont = x.ModMul(r, f.N);
            uint64_t in[4] = {}, out[4];
            const TBigInteger::TLimbs limbs = mont.Magnitude();
            for (size_t i = 0; i < limbs.size() && i < 4; ++i)
                in[i] = limbs[i];
            P256::ScalarInverse(out, in);
            const TBigInteger got =
                TBigInteger::CreateFromMagnitude(TBigInteger::TLimbs(out, out + 4), false);
            EXPECT_TRUE(got.IsEqual(x.ModInverse(f.N).ModMul(r, f.N))) << got.ToStringRadix(16);
        }
    });
}

} // namespace
} // namespace tessaly
