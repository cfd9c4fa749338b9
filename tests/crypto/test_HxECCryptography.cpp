/*
 * Checks elliptic-curve products, point and signature encodings, key generation and field
 * arithmetic for prime, binary and Curve25519 curves. Where it can, it computes one result by two
 * routes, such as the constant-time product against wNAF, or binary products against repeated
 * addition, and elsewhere it pins published values and error codes. A curve object holds the
 * parameters P, N and G along with switches such as UseSSHSignatureFormat and PreHashType; tests
 * flip these midway, so a later call depends on the last setting. The low-level point formulas may
 * leave a result projective, so it is normalized before it is compared as an affine point.
 */
#include <gtest/gtest.h>

#include <random>

#include "CryptoTestUtil.h"
#include "ECTestUtil.h"
#include "crypto/HxECCryptography.h"
#include "crypto/HxECFixedField.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvHash.h"

namespace tessaly {
namespace {

using namespace testutil;

// Prime curves only: the test that walks this list casts each object to THxECCryptographyFp, and
// the reference cast throws for another class.
const THxECName kPrimeCurves[] = {secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1,
                                  secp224k1, secp256r1, secp256k1, secp384r1, secp521r1};

TBigInteger Int(int64_t v) {
    return TBigInteger::CreateFromInt64(v);
}

// The size is rounded up to whole bytes: 521 bits draw 66 bytes, so a value can reach 2^528 - 1.
// Callers that need a residue reduce the result themselves.
TBigInteger RandomBelow(std::mt19937_64& rng, int32_t bits) {
    TBytes b(size_t(bits + 7) / 8);
    for (auto& x : b)
        x = uint8_t(rng());
    return TBigInteger::CreateFromBytes(b);
}

TEST(HxECCryptography, EncodesAndDecodesThePointsOfSec1) {
    auto c = CurveBI(secp256r1);
    const TBytes g = c->EncodePoint(c->G.get());
    const THxECParameters& row = CurveParameters(secp256r1);
    // The uncompressed form is the tag 04, then X and Y padded to 32 bytes each, 65 bytes in all.
    // The expected text comes from the parameter table and not from the curve object under test.
    EXPECT_EQ(ToHex(g.data(), g.size()),
              "04" + Hex(Hex16(row.Gx).GetBytesPadded(32)) + Hex(Hex16(row.Gy).GetBytesPadded(32)));
    const auto back = c->DecodePoint(g, 0, int32_t(g.size()));
    EXPECT_TRUE(back->IsEqual(c->G.get()));
    // Offset into a larger buffer.
    TBytes framed = {0xAA, 0xBB};
    framed.insert(framed.end(), g.begin(), g.end());
    EXPECT_TRUE(c->DecodePoint(framed, 2, 65)->IsEqual(c->G.get()));

    const auto inf = c->DecodePoint(TBytes{0}, 0, 1);
    const auto& p = dynamic_cast<const THxECPointBI&>(*inf);
    // Bit counts are not negative, so a sum of 0 means that all three coordinates are zero. Z = 0
    // is what marks infinity.
    EXPECT_EQ(p.X->BitCount() + p.Y->BitCount() + p.Z->BitCount(), 0);
    EXPECT_EQ(c->EncodePoint(inf.get()), TBytes{0});
}

TEST(HxECCryptography, RefusesMalformedPoints) {
    auto c = CurveBI(secp256r1);
    const TBytes g = c->EncodePoint(c->G.get());
    TBytes compressed(g.begin(), g.begin() + 33);
    // The tag is 02 for an even Y and 03 for an odd one, so this is a correct compressed G. It is
    // refused for its form, not for its contents.
    compressed[0] = 0x02 | (g.back() & 1);
    // Infinity has its own encoding, the single byte 00. Zero coordinates under tag 04 are just a
    // point that does not satisfy the equation.
    TBytes zeros(65, 0);
    zeros[0] = 4;
    TBytes offCurve = g;
    offCurve.back() ^= 1;
    // x + p on secp521r1 (p is far below 2^528): the same residue, not a field element.
    auto c521 = CurveBI(secp521r1);
    TBytes xPlusP = c521->EncodePoint(c521->G.get());
    // x + p stays below 2^522 and so fits the 66 bytes of a coordinate.
    const TBytes big = c521->G->X->Add(*c521->P).GetBytesPadded(66);
    std::copy(big.begin(), big.end(), xPlusP.begin() + 1);
    // The curve equation is taken modulo p and still holds, so the refusal that follows has to
    // come from a range check on the coordinate.
    EXPECT_TRUE(c521->IsPointOnCurve(*AffinePoint(TBigInteger::CreateFromBytes(big), *c521->G->Y)));
    ExpectHxError([&] { c521->DecodePoint(xPlusP, 0, 133); }, seWrongECPointFormat);
    TBytes wrongTag = g;
    wrongTag[0] = 6;
    // Offset and count are checked against the buffer as well as the format: "past the end" asks
    // for 1 + 65 = 66 bytes of a 65-byte buffer. The rows share one code and one message, so a
    // caller cannot tell which check refused the point.
    const struct {
        const char* what;
        TBytes data;
        int32_t offset, count;
    } cases[] = {
        {"compressed", compressed, 0, 33},
        {"zero coordinates", zeros, 0, 65},
        {"off the curve", offCurve, 0, 65},
        {"hybrid tag", wrongTag, 0, 65},
        {"one byte short", g, 0, 64},
        {"one byte long", Concat(g, TBytes{0}), 0, 66},
        {"empty", TBytes{}, 0, 0},
        {"count zero in a buffer", g, 0, 0},
        {"past the end", g, 1, 65},
        {"negative offset", g, -1, 65},
        {"single non-zero byte", TBytes{4}, 0, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        try {
            c->DecodePoint(tc.data, tc.offset, tc.count);
            ADD_FAILURE() << "accepted";
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongECPointFormat);
            EXPECT_EQ(e.Message(), "Wrong Elliptic Curve point format");
        }
    }
}

TEST(HxECCryptography, MultipliesAtTheEdgesOfTheGroup) {
    for (THxECName name : {secp256r1, secp521r1, sect163k1, sect233k1, sect163r1}) {
        SCOPED_TRACE(CurveParameters(name).OId);
        auto c = CurveBI(name);
        // The enumeration places the binary curves from sect163r1 on, so one comparison tells the
        // field. A prime curve added after it would be taken for a binary one here.
        const bool binary = name >= sect163r1;
        const TBigInteger k1 = Int(1);
        auto one = c->MultiplyPoint(c->G.get(), &k1);
        EXPECT_TRUE(SameAffine(dynamic_cast<THxECPointBI&>(*one), *c->G));
        // (n - 1)G is -G: the same X with Y negated, which makes the expected point computable
        // without a second multiplication.
        const TBigInteger nm1 = c->N->SubtractInt64(1);
        auto neg = c->MultiplyPoint(c->G.get(), &nm1);
        const auto& q = dynamic_cast<THxECPointBI&>(*neg);
        EXPECT_TRUE(q.X->IsEqual(*c->G->X));
        // Negation is p - y in a prime field but x XOR y on a binary curve.
        EXPECT_TRUE(q.Y->IsEqual(binary ? c->G->X->Xor(*c->G->Y) : c->P->Subtract(*c->G->Y)));
        // n, 0 and 3n are all multiples of the order, so the product is infinity. MultiplyPoint
        // reports that as an error and does not return a point with Z = 0.
        for (const TBigInteger& k : {*c->N, Int(0), c->N->MultiplyInt64(3)})
            ExpectHxError([&] { c->MultiplyPoint(c->G.get(), &k); }, sePointInfinitive);
        // Only affine points: Z of 2, and the point at infinity.
        THxECPointBI projective;
        projective.Assign(c->G.get());
        projective.Z = std::make_unique<TBigInteger>(Int(2));
        const TBigInteger k = Int(5);
        ExpectHxError([&] { c->MultiplyPoint(&projective, &k); }, seInvalidInputArgs);
        projective.Z = std::make_unique<TBigInteger>(Int(0));
        ExpectHxError([&] { c->MultiplyPoint(&projective, &k); }, seInvalidInputArgs);
        // A point of a foreign class and a null scalar are reported with the same code as an
        // unsuitable Z.
        THxECPointX25519 other;
        ExpectHxError([&] { c->MultiplyPoint(&other, &k); }, seInvalidInputArgs);
        ExpectHxError([&] { c->MultiplyPoint(c->G.get(), nullptr); }, seInvalidInputArgs);
    }
}

TEST(HxECCryptography, KeySizes) {
    EXPECT_EQ(CurveBI(secp256r1)->GetKeySize(), 256);
    EXPECT_EQ(CurveBI(secp521r1)->GetKeySize(), 521);
    // For a binary curve the size equals the bit length of the reduction polynomial, one more than
    // its degree: x^163 + ... + 1 has 164 bits. For a prime curve it is the length of p.
    EXPECT_EQ(CurveBI(sect163k1)->GetKeySize(), 164);
    EXPECT_EQ(CurveBI(sect571r1)->GetKeySize(), 572);
}

// The fixed-width ladder and the wNAF over the big-integer formulas are two
// implementations of one product: they must agree everywhere, scalars of n and more
// included, on the base point and on another point.
TEST(HxECCryptography, ConstantTimeAndWnafProductsAgree) {
    std::mt19937_64 rng(20261214);
    for (THxECName name : kPrimeCurves) {
        SCOPED_TRACE(CurveParameters(name).OId);
        auto owner = CurveBI(name);
        auto& c = dynamic_cast<THxECCryptographyFp&>(*owner);
        const TBigInteger& n = *c.N;
        // n - 1 and n + 1 lie on either side of infinity, and 2n + 7 has to act as 7. Multiples of
        // n are left out, because infinity has no affine coordinates to compare.
        std::vector<TBigInteger> scalars = {Int(1),
                                            Int(2),
                                            Int(15),
                                            Int(16),
                                            n.SubtractInt64(1),
                                            n.AddInt64(1),
                                            n.MultiplyInt64(2).AddInt64(7),
                                            RandomBelow(rng, n.BitCount() + 40)};
        for (int i = 0; i < 2; ++i)
            scalars.push_back(RandomBelow(rng, n.BitCount()).Modulo(n));
        // Adding 2 rules out the scalars 0 and 1, so the second base is neither infinity nor G
        // itself. It is not the base point, so a table made for G cannot serve it.
        const auto other = c.MultiplyPointWNAF(*c.G, RandomBelow(rng, 64).AddInt64(2));
        for (const THxECPointBI* base : {c.G.get(), other.get()}) {
            for (const TBigInteger& k : scalars) {
                // Leaves out 1, 2, 15 and 16 for the second base; they run on G only.
                if (base == other.get() && k.BitCount() < 64)
                    continue;
                SCOPED_TRACE(k.ToStringRadix(16));
                const auto ct = c.MultiplyPointConstantTime(*base, k);
                const auto wnaf = c.MultiplyPointWNAF(*base, k);
                EXPECT_TRUE(SameAffine(*ct, *wnaf));
                EXPECT_TRUE(c.IsPointOnCurve(*ct));
            }
        }
    }
}

TEST(HxECCryptography, WnafDigitsSumToTheScalar) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        const TBigInteger k = RandomBelow(rng, 1 + int32_t(rng() % 600));
        std::vector<int32_t> digits;
        THxECCryptographyBI::ComputeWNAF(k, digits);
        TBigInteger sum = Int(0);
        // Digits are stored lowest first, so the sum is rebuilt from the top by doubling and
        // adding. The digits -1, 0, 0, 0, 0, 1, for example, give 1, 2, 4, 8, 16 and then 32 - 1 =
        // 31.
        for (size_t j = digits.size(); j-- > 0;) {
            sum = sum.ShiftLeft(1).AddInt64(digits[j]);
            // A digit is zero or odd, from -15 to 15. The odd multiples P, 3P ... 15P and their
            // negatives therefore cover every digit, and a digit outside this set would have no
            // entry.
            EXPECT_TRUE(digits[j] == 0 || (digits[j] % 2 != 0 && digits[j] > -16 && digits[j] < 16));
        }
        EXPECT_TRUE(sum.IsEqual(k)) << k.ToStringRadix(16);
    }
}

TEST(HxECCryptography, PrimeFieldPointFormulas) {
    auto owner = CurveBI(secp256r1);
    auto& c = dynamic_cast<THxECCryptographyFp&>(*owner);
    THxECPointBI sum, twice, neg, inf;
    // With equal operands the usual addition formula degenerates to zeros, so AddPoints has to
    // notice the case and double.
    c.AddPoints(*c.G, *c.G, sum);
    c.DoublePoint(*c.G, twice);
    // The two routes may end with different Z values for the same point; only the normalized
    // coordinates can be compared.
    c.NormalizePoint(sum);
    c.NormalizePoint(twice);
    EXPECT_TRUE(SameAffine(sum, twice));
    EXPECT_TRUE(SameAffine(twice, *c.MultiplyPointWNAF(*c.G, Int(2))));
    neg.Assign(c.G.get());
    c.NegatePoint(neg);
    c.AddPoints(*c.G, neg, inf);
    EXPECT_EQ(inf.Z->BitCount(), 0);
    // Normalizing divides by Z, and Z = 0 has no inverse, so infinity is refused with its own
    // error.
    ExpectHxError([&] { c.NormalizePoint(inf); }, sePointInfinitive);
    c.NegatePoint(neg);
    EXPECT_TRUE(SameAffine(neg, *c.G));
    // G in Jacobian form with Z = 5: (X Z^2, Y Z^3, Z), added to affine G, doubles.
    THxECPointBI g5;
    const TBigInteger z = Int(5);
    g5.X = std::make_unique<TBigInteger>(c.G->X->ModMul(z.ModMul(z, *c.P), *c.P));
    g5.Y = std::make_unique<TBigInteger>(c.G->Y->ModMul(z.ModMul(z, *c.P).ModMul(z, *c.P), *c.P));
    g5.Z = std::make_unique<TBigInteger>(z);
    THxECPointBI r;
    // Both operands are G, yet their stored X and Y differ by the factors 25 and 125. AddPoints
    // has to compare them after scaling by Z; comparing the stored values would miss that they are
    // equal.
    c.AddPoints(g5, *c.G, r);
    c.NormalizePoint(r);
    EXPECT_TRUE(SameAffine(r, twice));
    // Infinity on either side gives the other operand.
    THxECPointBI infinity;
    THxECCryptographyBI::SetPointToInfinity(infinity);
    infinity.X = std::make_unique<TBigInteger>(Int(0));
    infinity.Y = std::make_unique<TBigInteger>(Int(0));
    c.AddPoints(infinity, *c.G, r);
    EXPECT_TRUE(SameAffine(r, *c.G));
    c.DoublePoint(infinity, r);
    EXPECT_EQ(r.Z->BitCount(), 0);
    EXPECT_TRUE(c.IsPointOnCurve(*c.G));
    THxECPointBI bent;
    bent.Assign(c.G.get());
    // Y XOR 1 is neither Y nor p - Y, the only two values that the curve allows for this X.
    bent.Y = std::make_unique<TBigInteger>(bent.Y->Xor(Int(1)));
    EXPECT_FALSE(c.IsPointOnCurve(bent));
}

// Lopez-Dahab (a = 1: sect163k1; a = 0: sect233k1) and affine (sect163r1) formulas
// against the plain sum G + G + ... + G.
TEST(HxECCryptography, BinaryFieldProductsMatchRepeatedAddition) {
    for (THxECName name : {sect163k1, sect233k1, sect163r1}) {
        SCOPED_TRACE(CurveParameters(name).OId);
        auto owner = CurveBI(name);
        auto& c = dynamic_cast<THxECCryptographyF2m&>(*owner);
        // The length of a picks the formulas: a of 0 or 1 allows the Lopez-Dahab ones, while
        // sect163r1 has a full-length a and uses the affine ones.
        EXPECT_EQ(c.ABitCount <= 1, name != sect163r1);
        THxECPointBI acc;
        THxECCryptographyBI::CopyPoint(*c.G, acc);
        for (int k = 2; k <= 40; ++k) {
            // At k = 2 both operands are G, so the first round goes through the doubling case. The
            // result is written over the first operand, so AddPoints must not overwrite acc while
            // it still needs to read it.
            c.AddPoints(acc, *c.G, acc);
            c.NormalizePoint(acc);
            const TBigInteger kk = Int(k);
            auto product = c.MultiplyPoint(c.G.get(), &kk);
            EXPECT_TRUE(SameAffine(dynamic_cast<THxECPointBI&>(*product), acc)) << k;
        }
        EXPECT_TRUE(c.IsPointOnCurve(acc));
        // NegatePoint normalizes a projective point first; twice restores it.
        THxECPointBI neg;
        c.DoublePoint(*c.G, neg);
        THxECPointBI twice;
        // Copied before the negations, because NegatePoint changes its argument in place.
        THxECCryptographyBI::CopyPoint(neg, twice);
        c.NormalizePoint(twice);
        c.NegatePoint(neg);
        EXPECT_TRUE(neg.Z->IsEqual(Int(1)));
        c.NegatePoint(neg);
        EXPECT_TRUE(SameAffine(neg, twice));
        // Lopez-Dahab addition takes its second operand affine only.
        if (c.ABitCount <= 1) {
            THxECPointBI projective;
            c.DoublePoint(*c.G, projective);
            ExpectHxError([&] { c.AddPointsLopezDahab(*c.G, projective, acc); }, seInvalidInputArgs);
        }
    }
}

TEST(HxECCryptography, BinaryPointOfOrderTwoDoublesToInfinity) {
    for (THxECName name : {sect163k1, sect163r1}) {
        auto owner = CurveBI(name);
        auto& c = dynamic_cast<THxECCryptographyF2m&>(*owner);
        // (0, sqrt(b)): sqrt(b) = b^(2^(m-1)).
        const int32_t m = c.P->BitCount() - 1;
        // Squaring m times is the identity in GF(2^m), so m - 1 squarings give the square root:
        // for m = 163, 162 of them. At x = 0 the curve equation is just y^2 = b, which makes (0,
        // root) a point.
        TBigInteger root = *c.B;
        for (int i = 0; i < m - 1; ++i)
            root = root.PolySquareMod(*c.P);
        auto point = AffinePoint(Int(0), root);
        ASSERT_TRUE(c.IsPointOnCurve(*point));
        THxECPointBI r;
        // The negative of (x, y) is (x, x XOR y), so with x = 0 the point is its own negative and
        // its double is infinity. The affine slope would divide by x, so this case needs its own
        // branch. Both doublings are called directly and thus run on both curves, whatever a is.
        c.DoublePointAffine(*point, r);
        EXPECT_EQ(r.Z->BitCount(), 0);
        c.DoublePointLopezDahab(*point, r);
        EXPECT_EQ(r.Z->BitCount(), 0);
    }
}

TEST(HxECCryptography, PreparesOnlyCompleteCurves) {
    auto c = THxECCryptographyF2m::Create();
    c->P = std::make_unique<TBigInteger>(Hex16("800000000000000000000000000000000000000C9"));
    // P alone is not enough: the choice of formulas depends on a, which is still unset.
    ExpectHxError([&] { c->PrepareCurve(); }, seECCryptographyNotInitialized);
    c->A = std::make_unique<TBigInteger>(Int(1));
    // P and A are sufficient for this step; B, N and G have not been set.
    c->PrepareCurve();
    // The D at the end sets bits 3, 2 and 0, which with the top bit makes four terms. A polynomial
    // with an even number of terms is divisible by x + 1, so it cannot define a field. The C9
    // above gives five.
    c->P = std::make_unique<TBigInteger>(Hex16("8000000000000000000000000000000000000000D")); // 4 terms
    ExpectHxError([&] { c->PrepareCurve(); }, seInvalidInputArgs);
    auto f = THxECCryptographyFp::Create();
    ExpectHxError([&] { f->PrepareCurve(); }, seECCryptographyNotInitialized);
    // A curve without parameters refuses to compute.
    THxECData data;
    ExpectHxError([&] { f->GenerateKey(data, nullptr); }, seECCryptographyNotInitialized);
}

TEST(HxECCryptography, AssignCopiesTheCurveOfTheSameClassOnly) {
    auto fp = CurveBI(secp256r1);
    auto f2m = CurveBI(sect163k1);
    try {
        // A class mismatch throws EConvertError, not EHxError, so ExpectHxError does not fit here.
        // The message names the source class first and the target second.
        f2m->Assign(fp.get());
        ADD_FAILURE() << "assigned";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a THxECCryptographyFp to a THxECCryptographyF2m");
    }
    auto empty = THxECCryptographyFp::Create();
    // Set before the copy and still true after it: Assign takes over the curve, not the signature
    // form that the target was set to use.
    empty->UseSSHSignatureFormat = true;
    empty->Assign(fp.get());
    EXPECT_TRUE(empty->IsSameCurve(fp.get()));
    EXPECT_TRUE(empty->IsNamedCurve);
    EXPECT_TRUE(empty->UseSSHSignatureFormat);
    EXPECT_FALSE(empty->IsSameCurve(f2m.get()));
    EXPECT_FALSE(fp->IsSameCurve(CurveBI(secp256k1).get()));
    // The copy computes on its own parameters.
    const TBigInteger k = Int(12345);
    EXPECT_TRUE(empty->MultiplyPoint(empty->G.get(), &k)->IsEqual(fp->MultiplyPoint(fp->G.get(), &k).get()));
    // A null source has to be accepted without an exception; reaching the next statement is the
    // check.
    empty->Assign(nullptr);
    // Points: the same class only.
    THxECPointBI p;
    THxECPointX25519 x;
    try {
        p.Assign(&x);
        ADD_FAILURE() << "assigned";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a THxECPointX25519 to a THxECPointBI");
    }
    // Comparing across classes simply answers false, where assigning across them throws.
    EXPECT_FALSE(p.IsEqual(&x));
}

TEST(HxECCryptography, OctetStringsAndBytesFields) {
    auto c = CurveBI(secp256r1);
    EXPECT_EQ(Hex(c->BigIntegerToOctetString(Int(1))), std::string(62, '0') + "01");
    EXPECT_EQ(Hex(c->BigIntegerToOctetString(Int(0xABC))), std::string(60, '0') + "0abc");
    // The curve's 32 bytes are a minimum width, not a limit: a longer value keeps all its bytes,
    // so a caller cannot rely on the length for unreduced numbers.
    const TBytes long66(66, 0x11);
    EXPECT_EQ(c->BigIntegerToOctetString(TBigInteger::CreateFromBytes(long66)).size(), 66u);

    ExpectHxError([] { T32BytesField::CreateFromBytes(TBytes(31, 7)); }, seInvalidInputArgs);
    TBytes forty(40);
    for (size_t i = 0; i < forty.size(); ++i)
        forty[i] = uint8_t(i);
    // At least 32 bytes are needed and the rest is ignored: of 40 bytes, 0 to 31 are kept, while
    // the 31 bytes above are refused.
    const auto f = T32BytesField::CreateFromBytes(forty);
    EXPECT_EQ(f->GetBytes(), TBytes(forty.begin(), forty.begin() + 32));
    const auto g = T32BytesField::Create();
    EXPECT_EQ(g->GetBytes(), TBytes(32, 0));
    EXPECT_FALSE(g->IsEqual(f.get()));
    g->Assign(f.get());
    EXPECT_TRUE(g->IsEqual(f.get()));
    EXPECT_THROW(g->Assign(c->P.get()), EConvertError);
}

// Scalars are uniform in [1, n-1]: out-of-range draws are thrown away, not bent into
// range, and a source that never gives one is an error rather than a hang.
TEST(HxECCryptography, RandomScalarsAreDrawnByRejection) {
    auto c = CurveBI(secp521r1);
    auto random = std::make_shared<TQueuedRandom>();
    const TBytes allOnes(66, 0xFF); // masked to 521 bits: 2^521 - 1 >= n
    random->Push(allOnes);
    random->Push(TBytes(66, 0)); // zero
    TBytes good(66, 0);
    // The order has 521 bits and 66 bytes hold 528, so 7 bits of the top byte are masked off: FE
    // becomes 00 and the draw turns into 0x42.
    good[0] = 0xFE; // the top byte keeps only its lowest bit
    good[65] = 0x42;
    random->Push(good);
    // Three draws are used up: the first is too large, the second is zero, the third fits. The
    // empty queue afterwards shows that both bad ones were discarded.
    const TBigInteger k = c->GenerateRandomScalar(random);
    EXPECT_EQ(random->Left(), 0u);
    good[0] = 0;
    EXPECT_TRUE(k.IsEqual(TBigInteger::CreateFromBytes(good)));

    // The generator has to give up within these 256 draws. The secp160r1 case below uses the same
    // queue and needs it to be empty again by then.
    for (int i = 0; i < 256; ++i)
        random->Push(allOnes);
    ExpectHxError([&] { c->GenerateRandomScalar(random); }, seInternalError);

    // The 161-bit order of secp160r1 is reached: 21 bytes are drawn, not 20.
    auto c160 = CurveBI(secp160r1);
    TBytes top(21, 0);
    // A 1 followed by 20 zero bytes is 2^160, just below the order of secp160r1, and has 161 bits.
    // A 20-byte draw could not produce it.
    top[0] = 1;
    random->Push(top);
    EXPECT_EQ(c160->GenerateRandomScalar(random).BitCount(), 161);
}

TEST(HxECCryptography, GeneratedKeysReplaceTheRecordsObjects) {
    // One curve of each class: prime, binary and Curve25519.
    for (THxECName name : {secp256r1, sect233k1, x25519}) {
        std::unique_ptr<THxCustomECCryptography> c = CreateNamedCurve(name);
        THxECData data;
        c->GenerateKey(data, nullptr);
        ASSERT_TRUE(data.PrivateKey && data.PublicPoint);
        const TBytes first = c->EncodePoint(data.PublicPoint.get());
        c->GenerateKey(data, nullptr); // the old objects are freed (the leak check sees it)
        EXPECT_NE(c->EncodePoint(data.PublicPoint.get()), first);
    }
}

// The argument 1 stands for SHA-1, and a value without a case of its own gives SHA-512.
TBytes Sha(const TBytes& data, int bits) {
    switch (bits) {
    case 1:
        return THash_SHA1::Create()->ComputeHash(data);
    case 256:
        return THash_SHA2_256::Create()->ComputeHash(data);
    case 384:
        return THash_SHA2_384::Create()->ComputeHash(data);
    default:
        return THash_SHA2_512::Create()->ComputeHash(data);
    }
}

TEST(HxECCryptography, SignaturesVerifyOnEveryCurve) {
    // Starts past x25519, which has a class of its own and is not one of the big-integer curves
    // that this test builds.
    for (int i = secp160r1; i < EllipticCurveCount; ++i) {
        const auto name = THxECName(i);
        SCOPED_TRACE(CurveParameters(name).OId);
        auto c = CurveBI(name);
        THxECData key;
        c->GenerateKey(key, nullptr);
        // 64 bytes are longer than many of these orders and shorter than a few, so signing meets
        // both a hash that is cut and one that is used whole.
        const TBytes hash = Sha(B({1, 2, 3}), 512);
        // The form changes nothing in the arithmetic: both on two curves of each kind.
        const bool both = name == secp256r1 || name == secp521r1 || name == sect163k1 || name == sect163r1;
        for (bool ssh : {false, true}) {
            if (ssh && !both)
                continue;
            c->UseSSHSignatureFormat = ssh;
            const TBytes sig = c->Sign(hash, key.PrivateKey.get(), nullptr);
            EXPECT_TRUE(c->Verify(hash, sig, key.PublicPoint.get()));
            if (both) {
                TBytes other = hash;
                // The first byte counts on every curve. A change near the end could fall into the
                // part that is cut off, and the signature would still verify.
                other[0] ^= 0x80;
                EXPECT_FALSE(c->Verify(other, sig, key.PublicPoint.get()));
            }
        }
    }
}

TEST(HxECCryptography, HashIsCutToTheOrdersLength) {
    auto c = CurveBI(secp256r1);
    THxECData key;
    c->GenerateKey(key, nullptr);
    TBytes h1 = Sha(B({9}), 512), h2 = h1;
    // The order has 256 bits, so bytes 0 to 31 of the hash are used. Byte 40 lies beyond them and
    // changes nothing, while byte 31, flipped below, is the last one that counts.
    h2[40] ^= 1;
    const TBytes sig = c->Sign(h1, key.PrivateKey.get(), nullptr);
    EXPECT_TRUE(c->Verify(h2, sig, key.PublicPoint.get()));
    h2[31] ^= 1;
    EXPECT_FALSE(c->Verify(h2, sig, key.PublicPoint.get()));
}

TEST(HxECCryptography, SignatureValuesOutOfRangeDoNotVerify) {
    auto c = CurveBI(secp256r1);
    THxECData key;
    c->GenerateKey(key, nullptr);
    const TBytes hash = Sha(B({5}), 256);
    const TBigInteger& n = *c->N;
    const TBigInteger one = Int(1);
    for (bool ssh : {false, true}) {
        c->UseSSHSignatureFormat = ssh;
        // r and s must both lie in 1 to n - 1. These pairs are encoded correctly, so Verify
        // answers false; it throws only when the encoding itself is broken.
        for (const auto& [r, s] : std::vector<std::pair<TBigInteger, TBigInteger>>{
                 {Int(0), one}, {one, Int(0)}, {n, one}, {one, n}, {n.AddInt64(1), one}}) {
            TBytes sig;
            if (ssh) {
                TSSH2DataStream out;
                out.WriteBigInteger(r);
                out.WriteBigInteger(s);
                sig = out.ToBytes();
            } else {
                const TBytes rb = r.GetBytes(), sb = s.GetBytes();
                // Writes a DER INTEGER, with a 00 in front when the top bit is set, as the value
                // would otherwise read as negative: 1 becomes 02 01 01, and n, which starts with
                // FF, takes length 33. The input needs at least one byte, since m[0] is read
                // first.
                auto integer = [](const TBytes& m) {
                    TBytes out{0x02};
                    const bool pad = m[0] >= 0x80;
                    out.push_back(uint8_t(m.size() + pad));
                    if (pad)
                        out.push_back(0);
                    out.insert(out.end(), m.begin(), m.end());
                    return out;
                };
                const TBytes body = Concat(integer(rb), integer(sb));
                // The largest body is 35 bytes for n and 3 for one, 38 in all. That is below 128,
                // so a single length byte is enough.
                sig = Concat(TBytes{0x30, uint8_t(body.size())}, body);
            }
            EXPECT_FALSE(c->Verify(hash, sig, key.PublicPoint.get()));
        }
    }
}

// The DER codec is strict: one encoding per signature.
TEST(HxECCryptography, DerSignaturesAreStrict) {
    auto c = CurveBI(secp256r1);
    THxECData key;
    c->GenerateKey(key, nullptr);
    const TBytes hash = Sha(B({6}), 256);
    // Sign until r starts with a byte of 80 or more, and check its 00.
    TBytes sig;
    // About half of all signatures have an r with its top bit set, so 64 attempts practically
    // always find one. Two of the rows below edit the 00 at index 4 and make sense only when it is
    // there.
    for (int i = 0; i < 64; ++i) {
        sig = c->Sign(hash, key.PrivateKey.get(), nullptr);
        // Index 3 holds the length of r: 33 is 32 bytes of value plus the 00.
        if (sig[3] == 33)
            break;
    }
    ASSERT_EQ(sig[3], 33);
    EXPECT_EQ(sig[4], 0);
    EXPECT_GE(sig[5], 0x80);
    ASSERT_TRUE(c->Verify(hash, sig, key.PublicPoint.get()));

    // The index just past r, where s begins: 4 + 33 = 37.
    const size_t rEnd = 4 + sig[3];
    // Works on a copy, so one row's damage does not carry over into the next.
    auto edit = [&](auto fn) {
        TBytes b = sig;
        fn(b);
        return b;
    };
    const struct {
        const char* what;
        TBytes data;
    } cases[] = {
        {"trailing byte", Concat(sig, TBytes{0})},
        {"length too long", edit([](TBytes& b) { b[1]++; })},
        {"long-form length", edit([](TBytes& b) { b.insert(b.begin() + 1, 0x81); })},
        {"indefinite length", edit([](TBytes& b) { b[1] = 0x80; })},
        {"not a SEQUENCE", edit([](TBytes& b) { b[0] = 0x31; })},
        {"r not an INTEGER", edit([](TBytes& b) { b[2] = 0x04; })},
        {"r without its 00", edit([&](TBytes& b) {
             // Both lengths are corrected along with the bytes, so the structure still adds up and
             // only the sign of r can be the reason for the refusal.
             b.erase(b.begin() + 4);
             b[3]--;
             b[1]--;
         })},
        {"r with an extra 00", edit([&](TBytes& b) {
             // The lengths are raised to match here too, which leaves the needless second 00 as
             // the only fault.
             b.insert(b.begin() + 4, 0);
             b[3]++;
             b[1]++;
         })},
        {"s missing",
         Concat(TBytes{0x30, uint8_t(rEnd - 2)}, TBytes(sig.begin() + 2, sig.begin() + long(rEnd)))},
        {"empty INTEGER", TBytes{0x30, 0x04, 0x02, 0x00, 0x02, 0x00}},
        {"empty", TBytes{}},
        {"truncated", TBytes(sig.begin(), sig.end() - 1)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A broken encoding throws, while a well-formed signature that does not match returns
        // false; callers have to handle both outcomes.
        ExpectHxError([&] { c->Verify(hash, tc.data, key.PublicPoint.get()); }, seWrongDataFormat);
    }
}

TEST(HxECCryptography, SignatureFormsAreNotInterchangeable) {
    auto c = CurveBI(secp384r1);
    THxECData key;
    c->GenerateKey(key, nullptr);
    const TBytes hash = Sha(B({7}), 384);
    const TBytes der = c->Sign(hash, key.PrivateKey.get(), nullptr);
    c->UseSSHSignatureFormat = true;
    const TBytes ssh = c->Sign(hash, key.PrivateKey.get(), nullptr);
    // Read as SSH data, the first four DER bytes become a length of more than 800 million (30 is
    // the top byte), so the reader runs out of input.
    ExpectHxError([&] { c->Verify(hash, der, key.PublicPoint.get()); }, seUnexpectedEOP);
    // A byte left over after the second integer is refused too, so the SSH form is as strict as
    // the DER one.
    ExpectHxError([&] { c->Verify(hash, Concat(ssh, TBytes{0}), key.PublicPoint.get()); }, seWrongDataFormat);
    c->UseSSHSignatureFormat = false;
    // An SSH signature starts with a four-byte length, whose first byte is 00 and not the 30 of a
    // SEQUENCE.
    ExpectHxError([&] { c->Verify(hash, ssh, key.PublicPoint.get()); }, seWrongDataFormat);
    // Wrong classes.
    ExpectHxError([&] { c->Sign(hash, nullptr, nullptr); }, seInvalidInputArgs);
    const auto bytesKey = T32BytesField::Create();
    ExpectHxError([&] { c->Sign(hash, bytesKey.get(), nullptr); }, seInvalidInputArgs);
    THxECPointX25519 x;
    // The signature matches the form now selected, so the refusal is due to the class of the point
    // alone.
    ExpectHxError([&] { c->Verify(hash, der, &x); }, seInvalidInputArgs);
    ExpectHxError([&] { c->EncodePoint(&x); }, seInvalidInputArgs);
}

// A curve class that leaves the operations to its base.
class TBareCurve : public THxCustomECCryptography {
public:
    static std::unique_ptr<TBareCurve> Create() { return Construct<TBareCurve>(); }
    friend class THxCustomECCryptography;
};

// The base operations throw at run time and are not pure virtual, so a class that lacks some can
// still be built and fails only when one of them is called.
TEST(HxECCryptography, UnimplementedOperationsAreAbstract) {
    auto c = TBareCurve::Create();
    try {
        c->Sign(TBytes{1}, nullptr, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const EAbstractError& e) {
        EXPECT_EQ(e.Message(), "Abstract method called");
    }
    EXPECT_THROW(c->GetKeySize(), EAbstractError);
    THxCustomECPoint p;
    EXPECT_THROW(p.IsEqual(&p), EAbstractError);
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// The table's class column builds each curve: prime rows the GF(p) class, binary rows
// the GF(2^m) class, x25519 its own; the object carries the row's size.
TEST(HxECCryptography, NamedCurveRowsBuildTheirClass) {
    for (int i = 0; i < EllipticCurveCount; ++i) {
        const auto name = THxECName(i);
        const THxECParameters& row = CurveParameters(name);
        const std::unique_ptr<THxCustomECCryptography> c = CreateNamedCurve(name);
        // Relies on the order of the enumeration: apart from x25519, the names before sect163r1
        // are prime curves and the others are binary.
        const char* expected = name == x25519     ? "THxECCryptographyX25519"
                               : name < sect163r1 ? "THxECCryptographyFp"
                                                  : "THxECCryptographyF2m";
        // The class is checked by three routes: the object from CreateNamedCurve, the class record
        // in the table row, and a new object made through that record.
        EXPECT_STREQ(c->ClassName(), expected);
        EXPECT_STREQ(row.CryptographyClass->ClassName, expected);
        EXPECT_EQ(c->Size, row.Size);
        EXPECT_EQ(c->IsNamedCurve, name != x25519);
        EXPECT_STREQ(row.CryptographyClass->Create()->ClassName(), expected);
    }
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// RFC 7748 section 6.1 and RFC 8032 section 7.1, test 1.
const char* const kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* const kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* const kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* const kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
const char* const kEdSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const kEdPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const kEdSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
    "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

std::string HexOf(const THxCustomECPoint& p) {
    const auto& x = dynamic_cast<const THxECPointX25519&>(p);
    return ToHex(x.Data, 32);
}

TEST(HxECCryptographyX25519, DerivesPublicPointsByItsRule) {
    auto c = THxECCryptographyX25519::Create();
    EXPECT_EQ(c->Size, 32);
    EXPECT_EQ(c->PreHashType, phPure);
    // The key size does not depend on the rule, not even for phCtx, which deriving a public point
    // refuses further down.
    for (auto type : {phPure, phHash, phCtx}) {
        c->PreHashType = type;
        EXPECT_EQ(c->GetKeySize(), 256);
    }
    // The loop left phCtx behind; the X25519 values that follow need phPure.
    c->PreHashType = phPure;
    const auto alice = T32BytesField::CreateFromBytes(FromHex(kAlicePrivate));
    const auto bob = T32BytesField::CreateFromBytes(FromHex(kBobPrivate));
    const auto alicePub = c->ComputePublicPoint(*alice);
    const auto bobPub = c->ComputePublicPoint(*bob);
    EXPECT_EQ(HexOf(*alicePub), kAlicePublic);
    EXPECT_EQ(HexOf(*bobPub), kBobPublic);
    // Each side multiplies the other's public point by its own private key, and both must reach
    // the same secret.
    EXPECT_EQ(HexOf(*c->MultiplyPoint(bobPub.get(), alice.get())), kShared);
    EXPECT_EQ(HexOf(*c->MultiplyPoint(alicePub.get(), bob.get())), kShared);

    // PreHashType selects how a public point comes from 32 private bytes: phPure gives an X25519
    // point, phHash an Ed25519 key.
    c->PreHashType = phHash;
    const auto seed = T32BytesField::CreateFromBytes(FromHex(kEdSeed));
    const auto edPub = c->ComputePublicPoint(*seed);
    EXPECT_EQ(HexOf(*edPub), kEdPublic);
    c->PreHashType = phCtx;
    ExpectHxError([&] { c->ComputePublicPoint(*seed); }, sePreHashTypeNotSupported);
    // GenerateKey stores the private key before the rule refuses.
    THxECData data;
    // After this error the record is half filled, with a private key and no point. A caller must
    // not take a set PrivateKey for a finished pair.
    ExpectHxError([&] { c->GenerateKey(data, nullptr); }, sePreHashTypeNotSupported);
    EXPECT_TRUE(data.PrivateKey);
    EXPECT_FALSE(data.PublicPoint);
}

TEST(HxECCryptographyX25519, SignsWithEd25519WhateverTheRule) {
    auto c = THxECCryptographyX25519::Create(); // phPure
    const auto seed = T32BytesField::CreateFromBytes(FromHex(kEdSeed));
    const TBytes pub = FromHex(kEdPublic);
    // The key is decoded from its bytes, because under phPure ComputePublicPoint would derive an
    // X25519 point that does not belong to this signature.
    const auto point = c->DecodePoint(pub, 0, 32);
    // The published case signs an empty message. The public point is passed because Ed25519 hashes
    // it into the signature, while the big-integer curves above sign with null in its place.
    const TBytes sig = c->Sign(TBytes{}, seed.get(), point.get());
    EXPECT_EQ(Hex(sig), kEdSignature);
    EXPECT_TRUE(c->Verify(TBytes{}, sig, point.get()));
    EXPECT_FALSE(c->Verify(TBytes{1}, sig, point.get()));
    // Wrong classes.
    THxECPointBI bi;
    const TBigInteger k = TBigInteger::CreateFromInt64(5);
    ExpectHxError([&] { c->Sign(TBytes{}, &k, point.get()); }, seInvalidInputArgs);
    ExpectHxError([&] { c->Sign(TBytes{}, seed.get(), &bi); }, seInvalidInputArgs);
    ExpectHxError([&] { c->Verify(TBytes{}, sig, &bi); }, seInvalidInputArgs);
    ExpectHxError([&] { c->EncodePoint(&bi); }, seInvalidInputArgs);
    ExpectHxError([&] { c->MultiplyPoint(&bi, seed.get()); }, seInvalidInputArgs);
}

TEST(HxECCryptographyX25519, DecodesAnyThirtyTwoBytes) {
    auto c = THxECCryptographyX25519::Create();
    TBytes bytes(40, 0xEE);
    // Marks the first byte of the window; among equal bytes a wrong offset would go unnoticed.
    bytes[3] = 1;
    const auto p = c->DecodePoint(bytes, 3, 32);
    // The bytes come back unchanged: decoding neither masks them nor checks that they form a
    // point.
    EXPECT_EQ(c->EncodePoint(p.get()), TBytes(bytes.begin() + 3, bytes.begin() + 35));
    for (int32_t count : {31, 33, 0})
        ExpectHxError([&] { c->DecodePoint(bytes, 0, count); }, seWrongECPointFormat);
    // 20 + 32 = 52 bytes would run past the 40 in the buffer.
    ExpectHxError([&] { c->DecodePoint(bytes, 20, 32); }, seWrongECPointFormat);
}

// Small-order peer points give the all-zero secret, which key exchanges must refuse.
TEST(HxECCryptographyX25519, RefusesTheAllZeroSecret) {
    auto c = THxECCryptographyX25519::Create();
    const auto key = T32BytesField::CreateFromBytes(FromHex(kAlicePrivate));
    // The points with u = 0 and u = 1 have orders that divide 8. X25519 makes each private scalar
    // a multiple of 8, so the product is zero whatever the key.
    for (int u : {0, 1}) {
        TBytes point(32, 0);
        point[0] = uint8_t(u);
        const auto p = c->DecodePoint(point, 0, 32);
        try {
            c->MultiplyPoint(p.get(), key.get());
            ADD_FAILURE() << "accepted u = " << u;
        } catch (const EHxError& e) {
            // The code is the one the other curves give for a product at infinity, so callers can
            // treat both alike.
            EXPECT_EQ(e.ErrorCode(), sePointInfinitive);
            EXPECT_EQ(e.Message(), "Point is Infinitive");
        }
    }
}

TEST(HxECCryptographyX25519, AssignKeepsTheRule) {
    auto source = THxECCryptographyX25519::Create();
    source->PreHashType = phHash;
    auto copy = THxECCryptographyX25519::Create();
    // The rule travels with the copy, unlike UseSSHSignatureFormat on the big-integer curves,
    // because it decides what kind of key the object makes.
    copy->Assign(source.get());
    EXPECT_EQ(copy->PreHashType, phHash);
    EXPECT_TRUE(copy->IsSameCurve(source.get()));
    EXPECT_FALSE(copy->IsSameCurve(CreateNamedCurve(secp256r1).get()));
    EXPECT_THROW(copy->Assign(CreateNamedCurve(secp256r1).get()), EConvertError);
    // A generated Ed25519 key signs and verifies.
    THxECData data;
    // The copied phHash matters here: under phPure the pair would hold an X25519 point, which does
    // not fit Ed25519 signing.
    copy->GenerateKey(data, nullptr);
    const TBytes sig = copy->Sign(B({1, 2}), data.PrivateKey.get(), data.PublicPoint.get());
    EXPECT_TRUE(copy->Verify(B({1, 2}), sig, data.PublicPoint.get()));
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// Products with the base point use a table of its multiples; a base point replaced
// afterwards (explicit parameters filled in by the key reader) must not use the old one.
TEST(HxECCryptography, ReplacedBasePointGetsItsOwnTable) {
    auto owner = CurveBI(secp256r1);
    auto& c = dynamic_cast<THxECCryptographyFp&>(*owner);
    const TBigInteger k = TBigInteger::CreateFromString("1234567890ABCDEF1234567890ABCDEF", 16);
    (void)c.MultiplyPointConstantTime(*c.G, k);
    // The new base is 2G, computed by wNAF. A table still holding multiples of the old G would
    // give kG below where 2kG is expected.
    c.G = c.MultiplyPointWNAF(*c.G, TBigInteger::CreateFromInt64(2));
    EXPECT_TRUE(SameAffine(*c.MultiplyPointConstantTime(*c.G, k), *c.MultiplyPointWNAF(*c.G, k)));
    // Signatures under the replaced base point verify against it, not the standard one.
    THxECData key;
    // Generated after the replacement, so the public point is a multiple of the new base; signing
    // and verifying have to use the same one.
    c.GenerateKey(key, nullptr);
    const TBytes hash(32, 0x42);
    const TBytes signature = c.Sign(hash, key.PrivateKey.get(), nullptr);
    EXPECT_TRUE(c.Verify(hash, signature, key.PublicPoint.get()));
    // The same signature has to verify with the flag cleared as well, so both settings must use
    // the replaced base.
    c.UseDedicatedField = false;
    EXPECT_TRUE(c.Verify(hash, signature, key.PublicPoint.get()));
}

// P-521's field keeps plain values and reduces by folding (p = 2^521 - 1): products
// against the big integers at the values where the folds and the final subtraction
// matter (0, 1, p - 1, p - 2, 2^520, 2^260 + 1, random), squares, the reduction of longer
// inputs on the way in, and the inverse.
TEST(HxECCryptography, P521FieldMatchesTheBigIntegers) {
    const TBigInteger p = Int(1).ShiftLeft(521).SubtractInt64(1);
    p.PrepareBarrett();
    const ECFixed::TMontField f(p);
    std::mt19937_64 rng(521);
    // As 2^521 counts as 1 modulo p, 2^520 times itself is 2^1040 and folds to 2^519, while p - 1
    // times itself gives 1.
    std::vector<TBigInteger> values = {Int(0),
                                       Int(1),
                                       p.SubtractInt64(1),
                                       p.SubtractInt64(2),
                                       Int(1).ShiftLeft(520),
                                       Int(1).ShiftLeft(260).AddInt64(1)};
    for (int i = 0; i < 6; ++i)
        values.push_back(RandomBelow(rng, 521).Modulo(p));
    for (const TBigInteger& a : values) {
        ECFixed::TFe am, r;
        f.ToMont(am, f.Load(a));
        for (const TBigInteger& b : values) {
            ECFixed::TFe bm;
            f.ToMont(bm, f.Load(b));
            f.Mul(r, am, bm);
            // The result is written over its own input, which FromMont has to allow.
            f.FromMont(r, r);
            EXPECT_TRUE(f.Store(r).IsEqual(a.ModMul(b, p)))
                << a.ToStringRadix(16) << " " << b.ToStringRadix(16);
        }
        // The same object serves as both operands; in the loop above equal values came from two
        // separate objects.
        f.Mul(r, am, am);
        f.FromMont(r, r);
        EXPECT_TRUE(f.Store(r).IsEqual(a.ModMul(a, p))) << "square " << a.ToStringRadix(16);
        // Zero has no inverse, so it is left out.
        if (a.BitCount() != 0) {
            // The inverse stays in the field's internal form, so one more product with a and one
            // conversion back must give 1.
            f.Inverse(r, am);
            f.Mul(r, r, am);
            f.FromMont(r, r);
            EXPECT_TRUE(f.Store(r).IsEqual(Int(1)));
        }
    }
    // These inputs are not reduced: 2^576 - 1 has to become 2^55 - 1, p and 2p become 0, and p + 1
    // becomes 1.
    for (const TBigInteger& wide :
         {Int(1).ShiftLeft(576).SubtractInt64(1), p, p.AddInt64(1), p.ShiftLeft(1)}) {
        ECFixed::TFe r;
        f.ToMont(r, f.Load(wide));
        f.FromMont(r, r);
        EXPECT_TRUE(f.Store(r).IsEqual(wide.Modulo(p))) << wide.ToStringRadix(16);
    }
}

} // namespace
} // namespace tessaly
