#pragma once
// Fixed-width arithmetic for the secret-scalar paths of the prime curves: field
// elements modulo an odd modulus (p or n) in Montgomery form on 64-bit limbs (plain
// values for P-521's p = 2^521 - 1, whose reduction is a fold), every
// operation running the same instructions whatever the values; curve points in
// homogeneous projective coordinates with complete addition formulas valid for any a
// (no case for doubling, for infinity or for P = -Q), and a fixed 4-bit window whose
// table is read whole for each digit. The formulas are complete on curves of odd
// order, which holds for every named prime curve (cofactor 1). Verification, on
// public data, uses faster Jacobian formulas that branch on their exceptional cases.
//
// Internal to the curve classes (crypto/HxECCryptography.cpp); wipes its temporaries.

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/QvBigInteger.h"

namespace tessaly {

namespace ECFixed {

constexpr int kMaxLimbs = 9; // 521 bits
using TFe = std::array<uint64_t, kMaxLimbs>;

class TMontField {
public:
    // An odd modulus above 1 of at most kMaxLimbs limbs; seInvalidInputArgs otherwise.
    explicit TMontField(const TBigInteger& modulus);

    int Limbs() const { return FLimbs; }
    int Bits() const { return FBits; }
    const TFe& One() const { return FOne; }

    // Montgomery product a b / R mod m; a, b below m. r may alias a or b.
    void Mul(TFe& r, const TFe& a, const TFe& b) const;
    void Add(TFe& r, const TFe& a, const TFe& b) const;
    void Sub(TFe& r, const TFe& a, const TFe& b) const;
    // Montgomery form of a plain value below 2^(64 Limbs), reduced on the way.
    void ToMont(TFe& r, const TFe& a) const { Mul(r, a, FR2); }
    void FromMont(TFe& r, const TFe& a) const;
    // a^(m - 2): the inverse for a prime modulus (zero stays zero). The exponent is
    // public, the base is not: same operations for every base.
    void Inverse(TFe& r, const TFe& a) const;
    // All ones when a is zero, else zero.
    uint64_t ZeroMask(const TFe& a) const;

    // The limbs of a value below 2^(64 Limbs) (seInvalidInputArgs for a longer or
    // negative one) and back.
    TFe Load(const TBigInteger& value) const;
    TBigInteger Store(const TFe& value) const;

private:
    int FLimbs = 0;
    int FBits = 0;
    TFe FM{};
    uint64_t FN0 = 0; // -m^-1 mod 2^64
    TFe FR2{};        // R^2 mod m
    TFe FOne{};       // R mod m
    TFe FExpInverse{};
    // The modulus is 2^521 - 1: values are kept plain (R = 1) and products reduced by
    // folding the high bits onto the low ones.
    bool FMersenne521 = false;
};

struct TPoint {
    TFe X, Y, Z;
};

} // namespace ECFixed

// The fixed-width view of one prime curve: fields of p and n, a and 3b in
// Montgomery form.
struct TFixedCurve {
    TFixedCurve(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n);

    // r = s + t, complete; r may alias s or t.
    void Add(ECFixed::TPoint& r, const ECFixed::TPoint& s, const ECFixed::TPoint& t) const;
    // r = 2 s, complete; r may alias s.
    void Double(ECFixed::TPoint& r, const ECFixed::TPoint& s) const;
    // k * (x, y) for a non-negative k; false when the product is the point at infinity,
    // else the affine result in x, y (plain values below p).
    bool Multiply(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
                  TBigInteger& ry) const;

    // The same product for the base point (gx, gy), from a table of the multiples
    // j 2^(4w) G (j < 16) built at the first call: one addition per 4-bit digit and no
    // doubling, each row read whole. Scalars longer than n take Multiply.
    bool MultiplyBase(const TBigInteger& gx, const TBigInteger& gy, const TBigInteger& k, TBigInteger& rx,
                      TBigInteger& ry);

    // u1 (x1, y1) + u2 (x2, y2) from the width-5 NAF digits of u1 and u2, least
    // significant first: public values only, the time follows the digits. False when
    // the sum is the point at infinity, else its affine x in rx.
    bool LinearCombination(const TBigInteger& x1, const TBigInteger& y1, const std::vector<int32_t>& d1,
                           const TBigInteger& x2, const TBigInteger& y2, const std::vector<int32_t>& d2,
                           TBigInteger& rx) const;

    ECFixed::TMontField Fp, Fn;
    ECFixed::TFe Am{}, B3m{};

private:
    // The affine result of a projective point.
    bool Finish(const ECFixed::TPoint& acc, TBigInteger& rx, TBigInteger& ry) const;
    std::vector<ECFixed::TPoint> FBaseTable; // row w: j 2^(4w) G for j = 0 .. 15
    ECFixed::TFe FBaseX{}, FBaseY{};         // the point the table was built from
};

} // namespace tessaly
