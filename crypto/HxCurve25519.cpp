/*
 * Implements X25519 key agreement and Ed25519 key derivation, signing and verification over one
 * shared field arithmetic modulo 2^255 - 19. X25519 runs a Montgomery ladder directly on field
 * elements and needs no tables. The Ed25519 functions hash with SHA-512, reduce scalars modulo L,
 * and compute points from base-point tables that are built on first use and then shared read-only.
 * Point formulas yield a completed form, which the callers convert to whichever form the next step
 * reads. Paths that handle a secret scalar select by masks, while verification handles public data
 * and may branch on it.
 */
#include "crypto/HxCurve25519.h"

#include <array>
#include <cstring>
#include <memory>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// ---- the field of p = 2^255 - 19: five 51-bit limbs, products in 128 bits.
//
// Add and Sub carry their result, so every operand of a product is below 2^52 and no
// formula has to count how many sums feed a multiplication.

constexpr u64 kMask51 = (u64(1) << 51) - 1;

// The value is v[0] + v[1] * 2^51 + ... + v[4] * 2^204. It is not unique: limbs may slightly
// exceed 51 bits, and 0 and p are the same element, so compare elements through ToBytes, never
// limb by limb.
struct Fe {
    u64 v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

// One pass from the lowest limb to the highest. What leaves limb 4 has weight 2^255, which is 19
// modulo p, so it returns to limb 0 times 19. Limb 0 is not carried again and may end a little
// above 2^51.
inline void Carry(Fe& h) {
    u64 c = h.v[0] >> 51;
    h.v[0] &= kMask51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= kMask51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= kMask51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= kMask51;
    h.v[4] += c;
    c = h.v[4] >> 51;
    h.v[4] &= kMask51;
    h.v[0] += 19 * c;
}

inline Fe Add(const Fe& f, const Fe& g) {
    Fe h;
    for (int i = 0; i < 5; ++i)
        h.v[i] = f.v[i] + g.v[i];
    Carry(h);
    return h;
}

// f + 4p - g: no limb goes below zero for g below 2^53.
inline Fe Sub(const Fe& f, const Fe& g) {
    Fe h;
    // The constants are the limbs of 4p: 4 * (2^51 - 19) for limb 0 and 4 * (2^51 - 1) for the
    // others. Adding a multiple of p leaves the element unchanged and keeps the unsigned
    // subtraction from wrapping.
    h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4ull - g.v[0];
    for (int i = 1; i < 5; ++i)
        h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFCull - g.v[i];
    Carry(h);
    return h;
}

inline Fe Neg(const Fe& f) {
    return Sub(kZero, f);
}

// Brings five column sums back to limbs below 2^52. With operands below 2^52 a column stays under
// 2^111, so each shifted carry fits 64 bits. The top column has no factor 19, which leaves room
// for 19 * c.
inline Fe CarryWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe h;
    r1 += static_cast<u64>(r0 >> 51);
    h.v[0] = static_cast<u64>(r0) & kMask51;
    r2 += static_cast<u64>(r1 >> 51);
    h.v[1] = static_cast<u64>(r1) & kMask51;
    r3 += static_cast<u64>(r2 >> 51);
    h.v[2] = static_cast<u64>(r2) & kMask51;
    r4 += static_cast<u64>(r3 >> 51);
    h.v[3] = static_cast<u64>(r3) & kMask51;
    const u64 c = static_cast<u64>(r4 >> 51);
    h.v[4] = static_cast<u64>(r4) & kMask51;
    h.v[0] += 19 * c;
    // The folded carry can be far larger than the one in Carry, so limb 0 is carried once more
    // into limb 1.
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kMask51;
    return h;
}

inline Fe Mul(const Fe& f, const Fe& g) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    // Limb products whose indices add up to 5 or more have weight 2^255 or higher and wrap to the
    // low columns times 19. For example, f1 * g4 has weight 2^255 and lands in r0 as 19 * f1 * g4.
    const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    const u128 r0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
    const u128 r1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
    const u128 r2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
    const u128 r3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
    const u128 r4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
    return CarryWide(r0, r1, r2, r3, r4);
}

// Mul with equal operands: each cross product occurs twice, so doubling one factor replaces the
// second multiplication.
inline Fe Sq(const Fe& f) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3;
    const u64 f3_19 = 19 * f3, f4_19 = 19 * f4;
    const u128 r0 = u128(f0) * f0 + u128(f1_2) * f4_19 + u128(f2_2) * f3_19;
    const u128 r1 = u128(f0_2) * f1 + u128(f2_2) * f4_19 + u128(f3) * f3_19;
    const u128 r2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(f3_2) * f4_19;
    const u128 r3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4) * f4_19;
    const u128 r4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
    return CarryWide(r0, r1, r2, r3, r4);
}

inline Fe SqTimes(Fe f, int n) {
    for (int i = 0; i < n; ++i)
        f = Sq(f);
    return f;
}

inline Fe MulSmall(const Fe& f, u64 k) {
    return CarryWide(u128(f.v[0]) * k, u128(f.v[1]) * k, u128(f.v[2]) * k, u128(f.v[3]) * k,
                     u128(f.v[4]) * k);
}

inline u64 Load64(const uint8_t* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void Store64(uint8_t* p, u64 v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bit 255 is dropped; values from p to 2^255 - 1 are taken as they are.
Fe FromBytes(const uint8_t* s) {
    const u64 w0 = Load64(s), w1 = Load64(s + 8), w2 = Load64(s + 16), w3 = Load64(s + 24);
    // The limbs start at bits 0, 51, 102, 153 and 204. Limb 1, for instance, joins the top 13 bits
    // of w0 with the low 38 bits of w1.
    return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
               ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51}};
}

// The canonical encoding (value below p), bit 255 clear.
void ToBytes(uint8_t* s, const Fe& f) {
    // Works on a copy. The two carries bring the limbs into range before the comparison with p.
    Fe t = f;
    Carry(t);
    Carry(t);
    // q = 1 exactly when t >= p (t is below 2p here).
    u64 q = (t.v[0] + 19) >> 51;
    // The carry ripples through t + 19, which reaches 2^255 exactly when t >= p. For t = p every
    // step gives 1, so 19 is added, the sum becomes 2^255, and dropping that bit leaves 0.
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    t.v[0] += 19 * q;
    t.v[1] += t.v[0] >> 51;
    t.v[0] &= kMask51;
    t.v[2] += t.v[1] >> 51;
    t.v[1] &= kMask51;
    t.v[3] += t.v[2] >> 51;
    t.v[2] &= kMask51;
    t.v[4] += t.v[3] >> 51;
    t.v[3] &= kMask51;
    t.v[4] &= kMask51; // drops 2^255, completing the subtraction of p
    Store64(s, t.v[0] | (t.v[1] << 51));
    Store64(s + 8, (t.v[1] >> 13) | (t.v[2] << 38));
    Store64(s + 16, (t.v[2] >> 26) | (t.v[3] << 25));
    Store64(s + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

// The sign of an element is the lowest bit of its canonical value, so 1 counts as negative and p -
// 1 does not. For nonzero f exactly one of f and -f is negative, because p is odd.
inline bool IsNegative(const Fe& f) {
    uint8_t s[32];
    ToBytes(s, f);
    return (s[0] & 1) != 0;
}

inline bool IsZero(const Fe& f) {
    uint8_t s[32];
    ToBytes(s, f);
    static constexpr uint8_t kZeros[32] = {};
    return ConstantTimeCompare(s, kZeros, 32) == 0;
}

// Masked without a branch on b (0 or 1).
inline void CSwap(Fe& f, Fe& g, u64 b) {
    // b = 1 gives all ones and b = 0 gives zero. Any other b would mix bits of both operands.
    const u64 mask = 0 - b;
    for (int i = 0; i < 5; ++i) {
        const u64 x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

inline void CMove(Fe& f, const Fe& g, u64 b) {
    const u64 mask = 0 - b;
    for (int i = 0; i < 5; ++i)
        f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// z^(2^250 - 1) and z^11, the common part of the two fixed powers.
Fe Pow2250(const Fe& z, Fe& z11) {
    // The exponents are built by addition: squaring n times shifts the exponent left by n bits. So
    // z5, with five one bits, shifted by 5 and multiplied by z5 gives ten one bits. The sequence
    // is the same for every z.
    const Fe z2 = Sq(z);
    const Fe z9 = Mul(SqTimes(z2, 2), z);
    z11 = Mul(z9, z2);
    const Fe z5 = Mul(Sq(z11), z9);            // 2^5 - 1
    const Fe z10 = Mul(SqTimes(z5, 5), z5);    // 2^10 - 1
    const Fe z20 = Mul(SqTimes(z10, 10), z10); // 2^20 - 1
    const Fe z40 = Mul(SqTimes(z20, 20), z20); // 2^40 - 1
    const Fe z50 = Mul(SqTimes(z40, 10), z10); // 2^50 - 1
    const Fe z100 = Mul(SqTimes(z50, 50), z50);
    const Fe z200 = Mul(SqTimes(z100, 100), z100);
    return Mul(SqTimes(z200, 50), z50); // 2^250 - 1
}

// z^(p - 2) = 1/z (0 for 0).
Fe Invert(const Fe& z) {
    Fe z11;
    const Fe t = Pow2250(z, z11);
    // (2^250 - 1) * 32 + 11 = 2^255 - 21 = p - 2.
    return Mul(SqTimes(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), for square roots.
Fe Pow22523(const Fe& z) {
    Fe z11;
    const Fe t = Pow2250(z, z11);
    // (2^250 - 1) * 4 + 1 = 2^252 - 3.
    return Mul(SqTimes(t, 2), z);
}

// ---- edwards25519 points (-x^2 + y^2 = 1 + d x^2 y^2)

struct GeP2 { // x = X/Z, y = Y/Z
    Fe X, Y, Z;
};
// T is read by the additions but not by doubling, so a run of doublings can stay in GeP2 and save
// a multiplication per step.
struct GeP3 { // extended: x = X/Z, y = Y/Z, xy = T/Z
    Fe X, Y, Z, T;
};
struct GeP1P1 { // completed: x = X/Z, y = Y/T
    Fe X, Y, Z, T;
};
// Holds y + x, y - x and 2dxy. The negated point has the first two exchanged and the third
// negated, which SelectBase and the subtract flag of MixedAdd rely on.
struct GePrecomp { // affine, prepared for mixed additions
    Fe YplusX, YminusX, XY2d;
};
struct GeCached { // extended, prepared for additions
    Fe YplusX, YminusX, Z, T2d;
};

struct TCurveConstants {
    Fe D, D2, SqrtM1;
};

// Decode and ToPrecomp take the constants as arguments because BuildTables needs them while this
// object is still being filled. Calling Tables() there would re-enter the start.
struct TCurveTables {
    TCurveConstants C;
    GePrecomp Base[32][8]; // row i, entry j: (j + 1) * 256^i * B
    GePrecomp Odd[8];      // (2k + 1) * B
};

TUnitObject<TCurveTables> GTables{"The edwards25519 base-point tables", "HxCurve25519"};

const TCurveTables& Tables();

inline GeP3 P3Zero() {
    return {kZero, kOne, kOne, kZero};
}

// The neutral point (0, 1): y + x = 1, y - x = 1, 2dxy = 0.
inline GePrecomp PrecompZero() {
    return {kOne, kOne, kZero};
}

inline GeP2 ToP2(const GeP1P1& p) {
    return {Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T)};
}

// Puts both fractions over Z * T: x = XT / ZT and y = YZ / ZT, hence xy = XY / ZT.
inline GeP3 ToP3(const GeP1P1& p) {
    return {Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T), Mul(p.X, p.Y)};
}

inline GeCached ToCached(const GeP3& p, const Fe& d2) {
    return {Add(p.Y, p.X), Sub(p.Y, p.X), p.Z, Mul(p.T, d2)};
}

GeP1P1 Double(const GeP2& p) {
    GeP1P1 r;
    const Fe xx = Sq(p.X);
    r.Z = Sq(p.Y);
    const Fe zz = Sq(p.Z);
    r.T = Add(zz, zz);
    const Fe a = Sq(Add(p.X, p.Y));
    // r.Z still holds Y^2 here, so r.Y must be formed before the next line replaces it. The result
    // is X = 2XY, Y = Y^2 + X^2, Z = Y^2 - X^2 and T = 2Z^2 - Z, the last Z being the new one.
    r.Y = Add(r.Z, xx);
    r.Z = Sub(r.Z, xx);
    r.X = Sub(a, r.Y);
    r.T = Sub(r.T, r.Z);
    return r;
}

inline GeP1P1 Double(const GeP3& p) {
    return Double(GeP2{p.X, p.Y, p.Z});
}

// q is affine, so 2 * Z1 * Z2 is just Z + Z. The formulas hold for every pair of curve points,
// including equal points and the neutral one, so callers need no special cases. The branches on
// subtract require a flag that is not secret.
GeP1P1 MixedAdd(const GeP3& p, const GePrecomp& q, bool subtract) {
    GeP1P1 r;
    const Fe a = Add(p.Y, p.X), b = Sub(p.Y, p.X);
    r.Z = Mul(a, subtract ? q.YminusX : q.YplusX);
    r.Y = Mul(b, subtract ? q.YplusX : q.YminusX);
    r.T = Mul(q.XY2d, p.T);
    const Fe t0 = Add(p.Z, p.Z);
    r.X = Sub(r.Z, r.Y);
    r.Y = Add(r.Z, r.Y);
    r.Z = subtract ? Sub(t0, r.T) : Add(t0, r.T);
    r.T = subtract ? Add(t0, r.T) : Sub(t0, r.T);
    return r;
}

GeP1P1 AddCached(const GeP3& p, const GeCached& q, bool subtract) {
    GeP1P1 r;
    const Fe a = Add(p.Y, p.X), b = Sub(p.Y, p.X);
    r.Z = Mul(a, subtract ? q.YminusX : q.YplusX);
    r.Y = Mul(b, subtract ? q.YplusX : q.YminusX);
    r.T = Mul(q.T2d, p.T);
    const Fe zz = Mul(p.Z, q.Z);
    const Fe t0 = Add(zz, zz);
    r.X = Sub(r.Z, r.Y);
    r.Y = Add(r.Z, r.Y);
    r.Z = subtract ? Sub(t0, r.T) : Add(t0, r.T);
    r.T = subtract ? Add(t0, r.T) : Sub(t0, r.T);
    return r;
}

// Accepts GeP2 and GeP3 alike, since T is not needed. ToBytes leaves bit 255 clear, so the xor
// stores the sign of x there.
template <class P> void Encode(uint8_t* s, const P& p) {
    const Fe recip = Invert(p.Z);
    const Fe x = Mul(p.X, recip), y = Mul(p.Y, recip);
    ToBytes(s, y);
    s[31] ^= static_cast<uint8_t>(IsNegative(x) ? 0x80 : 0);
}

GePrecomp ToPrecomp(const GeP3& p, const Fe& d2) {
    const Fe recip = Invert(p.Z);
    const Fe x = Mul(p.X, recip), y = Mul(p.Y, recip);
    return {Add(y, x), Sub(y, x), Mul(Mul(x, y), d2)};
}

// Decodes an encoded point; false when y is not below p, when it encodes x = 0 with
// the sign bit set, or when no x satisfies the curve equation.
bool Decode(GeP3& h, const uint8_t* s, const TCurveConstants& c) {
    h.Y = FromBytes(s);
    uint8_t canonical[32];
    ToBytes(canonical, h.Y);
    // Copies the sign bit across so that the comparison judges y alone. An encoding of p, for
    // example, comes back as 0 and is refused.
    canonical[31] |= s[31] & 0x80;
    if (std::memcmp(canonical, s, 32) != 0)
        return false; // y >= p
    h.Z = kOne;
    const Fe yy = Sq(h.Y);
    // The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
    const Fe u = Sub(yy, kOne);
    const Fe v = Add(Mul(yy, c.D), kOne);
    const Fe v3 = Mul(Sq(v), v);
    Fe x = Mul(Mul(Sq(v3), v), u); // u v^7
    // One exponentiation does the work of both the division by v and the square root.
    x = Pow22523(x);
    x = Mul(Mul(x, v3), u); // u v^3 (u v^7)^((p - 5) / 8)
    const Fe vxx = Mul(v, Sq(x));
    // The candidate satisfies v x^2 = u or v x^2 = -u whenever a root exists. In the second case a
    // factor sqrt(-1) flips the sign; with neither, u / v is not a square.
    if (!IsZero(Sub(vxx, u))) {
        if (!IsZero(Add(vxx, u)))
            return false;
        x = Mul(x, c.SqrtM1);
    }
    const bool sign = (s[31] >> 7) != 0;
    if (IsZero(x) && sign)
        return false;
    if (IsNegative(x) != sign)
        x = Neg(x);
    h.X = x;
    h.T = Mul(x, h.Y);
    return true;
}

inline GeP3 Negate(const GeP3& p) {
    return {Neg(p.X), p.Y, p.Z, Neg(p.T)};
}

// 1 when b == c, from the sign of (b ^ c) - 1; no branch.
inline u64 Equal(int8_t b, int8_t c) {
    // Equal inputs give 0 - 1, which wraps to 0xFFFFFFFF with its top bit set. Unequal inputs give
    // 0 to 254, whose top bit is clear.
    const uint32_t x = static_cast<uint8_t>(b ^ c);
    return (x - 1) >> 31;
}

inline u64 IsNegativeDigit(int8_t b) {
    return static_cast<u64>(static_cast<uint8_t>(b)) >> 7;
}

void CMovePrecomp(GePrecomp& t, const GePrecomp& u, u64 b) {
    CMove(t.YplusX, u.YplusX, b);
    CMove(t.YminusX, u.YminusX, b);
    CMove(t.XY2d, u.XY2d, b);
}

// b * 256^row * B for b in -8..8; every entry of the row is read.
GePrecomp SelectBase(const GePrecomp (&row)[8], int8_t b) {
    const u64 negative = IsNegativeDigit(b);
    // Absolute value without a branch: for b = -3 the mask is -1, so -3 - (-3 * 2) = 3. A
    // non-negative b has mask 0 and is unchanged.
    const int8_t babs =
        static_cast<int8_t>(b - ((static_cast<int8_t>(-static_cast<int8_t>(negative)) & b) * 2));
    // For b = 0 no entry matches and the neutral point remains, so a zero digit still costs the
    // same addition.
    GePrecomp t = PrecompZero();
    for (int j = 0; j < 8; ++j)
        CMovePrecomp(t, row[j], Equal(babs, static_cast<int8_t>(j + 1)));
    const GePrecomp minus{t.YminusX, t.YplusX, Neg(t.XY2d)};
    CMovePrecomp(t, minus, negative);
    return t;
}

// a * B for a 32-byte scalar with a[31] <= 127, in constant time.
GeP3 ScalarMultBase(const uint8_t* a, const TCurveTables& tables) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
    }
    // Recodes the digits 0..15 to -8..7, so eight multiples per row suffice. A digit 13 becomes 13
    // - 16 = -3 and carries 1. The last digit only takes the carry: a[31] <= 127 keeps it at 7 + 1
    // = 8 or less, the largest one SelectBase can find.
    int8_t carry = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - carry * 16);
    }
    e[63] = static_cast<int8_t>(e[63] + carry);

    // Digit i has weight 16^i, but row k holds multiples of 256^k. The odd digits are therefore
    // summed first and multiplied by 16 with four doublings, after which the even digits are added
    // from the same rows.
    GeP3 h = P3Zero();
    for (int i = 1; i < 64; i += 2)
        h = ToP3(MixedAdd(h, SelectBase(tables.Base[i / 2], e[i]), false));
    GeP2 s = ToP2(Double(h));
    s = ToP2(Double(s));
    s = ToP2(Double(s));
    // The last doubling goes to GeP3 because the additions that follow read T.
    h = ToP3(Double(s));
    for (int i = 0; i < 64; i += 2)
        h = ToP3(MixedAdd(h, SelectBase(tables.Base[i / 2], e[i]), false));
    // The digits are the scalar in another form, so they are wiped as well.
    SecureZero(e, sizeof e);
    return h;
}

// Signed odd digits within -15..15 of a 256-bit scalar, for sliding windows.
void Slide(int8_t* r, const uint8_t* a) {
    for (int i = 0; i < 256; ++i)
        r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
    // Each nonzero digit absorbs the set bits up to six places above it while it stays within
    // -15..15. The scalar 31 becomes -1 at place 0 and 1 at place 5: the digit grows to 15, then
    // takes 15 - 16 = -1 and carries upwards.
    for (int i = 0; i < 256; ++i) {
        if (r[i] == 0)
            continue;
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (r[i + b] == 0)
                continue;
            if (r[i] + (r[i + b] << b) <= 15) {
                r[i] = static_cast<int8_t>(r[i] + (r[i + b] << b));
                r[i + b] = 0;
            } else if (r[i] - (r[i + b] << b) >= -15) {
                r[i] = static_cast<int8_t>(r[i] - (r[i + b] << b));
                // Subtracting where a bit called for adding leaves 2^(i + b + 1) owed, so 1 is
                // added one place higher by clearing set bits up to the first zero. Both scalars
                // passed in are below L, hence below 2^253, which leaves room for this carry.
                for (int k = i + b; k < 256; ++k) {
                    if (r[k] == 0) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// a * A + b * B on public data, variable time.
GeP2 DoubleScalarMultVartime(const uint8_t* a, const GeP3& A, const uint8_t* b, const TCurveTables& tables) {
    int8_t aslide[256], bslide[256];
    Slide(aslide, a);
    Slide(bslide, b);
    GeCached ai[8];
    // ai[k] holds (2k + 1) * A, that is A, 3A up to 15A, so digit 7 finds its multiple at index 7
    // / 2 = 3.
    ai[0] = ToCached(A, tables.C.D2);
    const GeP3 a2 = ToP3(Double(A));
    for (int k = 1; k < 8; ++k)
        ai[k] = ToCached(ToP3(AddCached(a2, ai[k - 1], false)), tables.C.D2);

    GeP2 r{kZero, kOne, kOne};
    int i = 255;
    // Skips the leading zeros, where doubling the neutral point would change nothing. If both
    // scalars are 0, the loop below does not run and the neutral point is returned.
    while (i >= 0 && aslide[i] == 0 && bslide[i] == 0)
        --i;
    for (; i >= 0; --i) {
        // Both scalars share one chain of doublings. The costlier GeP3 conversion is made only
        // where a digit calls for an addition.
        GeP1P1 t = Double(r);
        if (aslide[i] != 0) {
            const GeP3 u = ToP3(t);
            t = AddCached(u, ai[(aslide[i] > 0 ? aslide[i] : -aslide[i]) / 2], aslide[i] < 0);
        }
        if (bslide[i] != 0) {
            const GeP3 u = ToP3(t);
            t = MixedAdd(u, tables.Odd[(bslide[i] > 0 ? bslide[i] : -bslide[i]) / 2], bslide[i] < 0);
        }
        r = ToP2(t);
    }
    return r;
}

std::unique_ptr<TCurveTables> BuildTables() {
    auto t = std::make_unique<TCurveTables>();
    TCurveConstants& c = t->C;
    // d = -121665 / 121666; sqrt(-1) = 2^((p - 1) / 4) = (2^((p - 5) / 8))^2 * 2.
    const Fe k121666{{121666, 0, 0, 0, 0}};
    c.D = Neg(Mul(Fe{{121665, 0, 0, 0, 0}}, Invert(k121666)));
    c.D2 = Add(c.D, c.D);
    const Fe two{{2, 0, 0, 0, 0}};
    c.SqrtM1 = Mul(Sq(Pow22523(two)), two);

    // B: y = 4/5 with x even.
    uint8_t encoded[32];
    encoded[0] = 0x58;
    std::memset(encoded + 1, 0x66, 31);
    GeP3 base;
    // Needs D and SqrtM1, so those are computed first.
    if (!Decode(base, encoded, c))
        throw EHxError(seInternalError);

    GeP3 row = base;
    for (int i = 0; i < 32; ++i) {
        const GeCached rowCached = ToCached(row, c.D2);
        GeP3 multiple = row;
        for (int j = 0; j < 8; ++j) {
            t->Base[i][j] = ToPrecomp(multiple, c.D2);
            // For j = 0 this adds the point to itself, which the addition formulas allow.
            multiple = ToP3(AddCached(multiple, rowCached, false));
        }
        // Eight doublings multiply by 256 and give the first entry of the next row.
        for (int k = 0; k < 8; ++k)
            row = ToP3(Double(row));
    }
    const GeCached twoB = ToCached(ToP3(Double(base)), c.D2);
    GeP3 odd = base;
    for (int k = 0; k < 8; ++k) {
        t->Odd[k] = ToPrecomp(odd, c.D2);
        odd = ToP3(AddCached(odd, twoB, false));
    }
    return t;
}

const TCurveTables& Tables() {
    return GTables.GetOrStart([] { return BuildTables(); });
}

// ---- scalars modulo L = 2^252 + 27742317777372353535851937790883648493
//
// A value is eight 64-bit limbs, least significant first. Reduction subtracts L * 2^i
// for i from 259 down to 0 wherever that leaves no borrow, chosen by a mask: the same
// operations run whatever the value, and the result is below L.

constexpr u64 kL[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};

using TWide = std::array<u64, 8>;

void ReduceWide(TWide& x) {
    // m = L << 259: L has 253 bits, so m fits in 512.
    TWide m{};
    // A shift by 259 is four whole limbs and 3 bits, so m[0] to m[3] start at zero.
    m[4] = kL[0] << 3;
    m[5] = (kL[0] >> 61) | (kL[1] << 3);
    m[6] = (kL[1] >> 61) | (kL[2] << 3);
    m[7] = (kL[2] >> 61) | (kL[3] << 3);
    // Before each step x is below 2m. This holds at the start because m exceeds 2^511, so one
    // conditional subtraction brings x below m, and halving m restores the rule. At i = 0, m is L
    // itself.
    for (int i = 259; i >= 0; --i) {
        TWide d;
        u64 borrow = 0;
        for (int k = 0; k < 8; ++k) {
            // A negative difference wraps in 128 bits, so bit 64 is the borrow for the next limb.
            const u128 diff = u128(x[k]) - m[k] - borrow;
            d[k] = static_cast<u64>(diff);
            borrow = static_cast<u64>(diff >> 64) & 1;
        }
        const u64 keep = borrow - 1; // all ones when x >= m
        for (int k = 0; k < 8; ++k)
            x[k] ^= keep & (x[k] ^ d[k]);
        for (int k = 0; k < 7; ++k)
            m[k] = (m[k] >> 1) | (m[k + 1] << 63);
        m[7] >>= 1;
    }
}

TWide LoadWide(const uint8_t* s, int bytes) {
    TWide x{};
    for (int k = 0; k < bytes / 8; ++k)
        x[k] = Load64(s + 8 * k);
    return x;
}

// Writes only four limbs, so x must already be reduced: a value below L has its upper four limbs
// at zero.
void StoreScalar(uint8_t* out, const TWide& x) {
    for (int k = 0; k < 4; ++k)
        Store64(out + 8 * k, x[k]);
}

// A 64-byte digest, little-endian, reduced modulo L into 32 bytes.
void ScalarReduce(uint8_t* out, const uint8_t* digest) {
    TWide x = LoadWide(digest, 64);
    ReduceWide(x);
    StoreScalar(out, x);
    SecureZero(x.data(), sizeof x);
}

// (a * b + c) mod L.
void ScalarMulAdd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    const TWide aw = LoadWide(a, 32), bw = LoadWide(b, 32);
    TWide x = LoadWide(c, 32);
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1. The full a * b
            // + c likewise fits in 512 bits for any 32-byte inputs, so neither factor has to be
            // reduced beforehand.
            const u128 t = u128(aw[i]) * bw[j] + x[i + j] + carry;
            x[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        for (int k = i + 4; k < 8 && carry != 0; ++k) {
            const u128 t = u128(x[k]) + carry;
            x[k] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
    }
    ReduceWide(x);
    StoreScalar(out, x);
    SecureZero(x.data(), sizeof x);
}

// Public data only: S below L.
bool ScalarIsCanonical(const uint8_t* s) {
    // The highest limb that differs decides. S + L would give the same point as S, so accepting
    // only S below L leaves each signature a single valid S.
    for (int k = 3; k >= 0; --k) {
        const u64 w = Load64(s + 8 * k);
        if (w != kL[k])
            return w < kL[k];
    }
    return false; // equal to L
}

// Hashes the parts as if they were joined, without copying them together. A part of length 0
// causes no Update call, so its pointer is not used. out must have room for 64 bytes.
void Sha512(uint8_t* out, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    std::unique_ptr<THashAlgorithm> h = CipherFactory::CreateHash(haSHA2_512);
    for (const auto& [data, count] : parts) {
        // Messages enter the digest in pieces the 32-bit counts can hold.
        size_t done = 0;
        while (done < count) {
            const size_t piece = std::min<size_t>(count - done, size_t(1) << 30);
            h->Update(data + done, static_cast<int32_t>(piece));
            done += piece;
        }
    }
    TBytes digest = h->ComputeHash(nullptr, 0);
    std::memcpy(out, digest.data(), 64);
    SecureZero(digest);
}

// The destructor wipes both halves on every way out, including the exception in Ed25519Sign.
struct TExpandedKey {
    uint8_t Scalar[32];
    uint8_t Prefix[32];
    ~TExpandedKey() {
        SecureZero(Scalar, sizeof Scalar);
        SecureZero(Prefix, sizeof Prefix);
    }
};

void ExpandSeed(TExpandedKey& k, const uint8_t* seed) {
    uint8_t h[64];
    Sha512(h, {{seed, 32}});
    // Clearing the low three bits makes the scalar a multiple of 8, the cofactor. The next line
    // clears bit 255 and sets bit 254, so the top byte is 64 to 127, as ScalarMultBase requires.
    h[0] &= 248;
    h[31] = static_cast<uint8_t>((h[31] & 63) | 64);
    std::memcpy(k.Scalar, h, 32);
    std::memcpy(k.Prefix, h + 32, 32);
    SecureZero(h, sizeof h);
}

} // namespace

void X25519ScalarMult(uint8_t* Q, const uint8_t* N, const uint8_t* P) {
    uint8_t e[32];
    // The clamping below works on a copy, so N stays unchanged. Q is written only at the end, so
    // it may overlap N or P.
    std::memcpy(e, N, 32);
    e[0] &= 248;
    e[31] = static_cast<uint8_t>((e[31] & 127) | 64);
    const Fe x1 = FromBytes(P);
    // (x2 : z2) starts as the neutral element and (x3 : z3) as P. The two always differ by P,
    // which is what lets the addition below work from x-coordinates alone.
    Fe x2 = kOne, z2 = kZero, x3 = x1, z3 = kOne;
    u64 swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const u64 b = (e[pos >> 3] >> (pos & 7)) & 1;
        // Swaps only when this bit differs from the previous one, merging the swap back of one
        // step with the swap of the next.
        swap ^= b;
        CSwap(x2, x3, swap);
        CSwap(z2, z3, swap);
        swap = b;
        const Fe a = Add(x2, z2), aa = Sq(a);
        const Fe bb0 = Sub(x2, z2), bb = Sq(bb0);
        const Fe ee = Sub(aa, bb);
        const Fe c = Add(x3, z3), d = Sub(x3, z3);
        const Fe da = Mul(d, a), cb = Mul(c, bb0);
        x3 = Sq(Add(da, cb));
        z3 = Mul(x1, Sq(Sub(da, cb)));
        x2 = Mul(aa, bb);
        // 121665 is (486662 - 2) / 4, from the curve coefficient 486662. This line and the one
        // before double the first point; x3 and z3 received the sum.
        z2 = Mul(ee, Add(aa, MulSmall(ee, 121665)));
    }
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    // If z2 is 0, Invert returns 0 and Q becomes 32 zero bytes.
    ToBytes(Q, Mul(x2, Invert(z2)));
    SecureZero(e, sizeof e);
}

void Ed25519PublicKey(const uint8_t* Seed, uint8_t* PublicKey) {
    TExpandedKey k;
    ExpandSeed(k, Seed);
    Encode(PublicKey, ScalarMultBase(k.Scalar, Tables()));
}

TBytes Ed25519Sign(const TBytes& Message, const uint8_t* Seed, const uint8_t* PublicKey) {
    const TCurveTables& tables = Tables();
    TExpandedKey k;
    ExpandSeed(k, Seed);
    uint8_t own[32];
    Encode(own, ScalarMultBase(k.Scalar, tables));
    // r depends only on the seed and the message. Signing one message under two public keys would
    // give two S values for the same r, from which the scalar could be computed, so a key that
    // does not belong to the seed is refused.
    if (ConstantTimeCompare(own, PublicKey, 32) != 0)
        throw EHxError(seInvalidInputArgs);

    uint8_t digest[64], r[32], hram[32];
    // Taking r from the secret prefix and the message needs no random source and gives the same
    // signature each time.
    Sha512(digest, {{k.Prefix, 32}, {Message.data(), Message.size()}});
    ScalarReduce(r, digest);
    TBytes signature(64);
    Encode(signature.data(), ScalarMultBase(r, tables));
    // The encoded R must already be in the first half of the signature, because it is hashed here
    // with the key and the message.
    Sha512(digest, {{signature.data(), 32}, {own, 32}, {Message.data(), Message.size()}});
    ScalarReduce(hram, digest);
    // S = hram * scalar + r modulo L, so S * B equals R plus hram times the public key, the
    // relation that Ed25519Verify tests.
    ScalarMulAdd(signature.data() + 32, hram, k.Scalar, r);
    SecureZero(digest, sizeof digest);
    SecureZero(r, sizeof r);
    return signature;
}

bool Ed25519Verify(const TBytes& Message, const TBytes& Signature, const uint8_t* PublicKey) {
    // The length is tested first, because the scalar check reads bytes 32 to 63.
    if (Signature.size() != 64 || !ScalarIsCanonical(Signature.data() + 32))
        return false;
    const TCurveTables& tables = Tables();
    GeP3 a;
    if (!Decode(a, PublicKey, tables.C))
        return false;
    uint8_t digest[64], k[32], check[32];
    Sha512(digest, {{Signature.data(), 32}, {PublicKey, 32}, {Message.data(), Message.size()}});
    ScalarReduce(k, digest);
    // S B - k A, compared with R by its encoding.
    Encode(check, DoubleScalarMultVartime(k, Negate(a), Signature.data() + 32, tables));
    // R is never decoded. Encode yields only canonical bytes, so an R in any other encoding fails
    // here.
    return ConstantTimeCompare(check, Signature.data(), 32) == 0;
}

// Stop pairs with the GetOrStart in Tables(), which the Ed25519 functions go through.
// X25519ScalarMult does not use GTables.
void HxCurve25519Finalize() {
    GTables.Stop();
}

} // namespace tessaly
