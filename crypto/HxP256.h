#pragma once
// The curve P-256 (secp256r1) on a field of its own: elements modulo
// p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on four 64-bit limbs in Montgomery form, whose
// reduction needs no multiplier (-p^-1 mod 2^64 = 1), Jacobian points with the
// a = -3 doubling, and inversion by a fixed addition chain. The field and scalar
// products run on MULX, ADCX and ADOX where the processor-feature record has "adx",
// else on portable code; each operation picks one when it starts. The prime-curve objects
// take these routines whenever their parameters are P-256's; the generic fixed-width
// curve (HxECFixedField.h) stays the path of every other curve and the oracle of the
// tests.
//
// Secrets and time: both scalar products read their tables whole for each digit of a
// signed (Booth) recoding and branch on nothing that follows the scalar; the point at
// infinity and a zero digit are taken by masks. The base point's product sums one
// affine multiple per 6-bit window from a table built once per process (about 88
// KiB); another point's product takes five doublings and one addition per 5-bit
// window. LinearCombination, for verification, handles public values only and runs
// in variable time.
//
// Scalars must be below n; the callers send longer or negative ones to the generic
// path. The routines are re-entrant; the base table is built on first use (by
// whichever thread comes first) and freed when the unit stops.

#include <cstdint>
#include <vector>

#include "crypto/QvBigInteger.h"

namespace tessaly {

namespace P256 {

// Whether the parameters are those of P-256 (p, a, b, n and the base point).
bool IsCurve(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
             const TBigInteger& gx, const TBigInteger& gy);

// r = a^-1 mod n for 0 < a < n, both in Montgomery form with R = 2^256 (the form
// of the generic fixed-width field of n), the same operations for every a.
void ScalarInverse(uint64_t* r, const uint64_t* a);

// Whether (x, y) is the standard base point G.
bool IsBasePoint(const TBigInteger& x, const TBigInteger& y);

// Whether 0 <= k < n, read without a branch on k's value.
bool ScalarInRange(const TBigInteger& k);

// k G for 0 <= k < n; false when the product is the point at infinity (k = 0), else
// the affine result (plain values below p).
bool MultiplyBase(const TBigInteger& k, TBigInteger& rx, TBigInteger& ry);

// k (x, y) for a point of the curve and 0 <= k < n; as MultiplyBase.
bool Multiply(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
              TBigInteger& ry);

// u1 G + u2 (x, y) with u1, u2 below n and d2 the width-5 NAF digits of u2, least
// significant first: public values only. False at infinity, else the affine x in rx.
bool LinearCombination(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                       const std::vector<int32_t>& d2, TBigInteger& rx);

// Whether u1 G + u2 (x, y) is finite with an x of r modulo n, for r below n; as
// LinearCombination, without the inversion.
bool SumMatches(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                const std::vector<int32_t>& d2, const TBigInteger& r);

} // namespace P256

// Frees the base-point table (the unit's finalisation).
void HxP256Finalize();

} // namespace tessaly
