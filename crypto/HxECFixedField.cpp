#include "crypto/HxECFixedField.h"

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace ECFixed {

namespace {

using u128 = unsigned __int128;

// r = mask ? a : r, word by word.
inline void Select(TFe& r, const TFe& a, uint64_t mask) {
    for (int i = 0; i < kMaxLimbs; ++i)
        r[i] ^= (r[i] ^ a[i]) & mask;
}

inline void SelectPoint(TPoint& r, const TPoint& a, uint64_t mask) {
    Select(r.X, a.X, mask);
    Select(r.Y, a.Y, mask);
    Select(r.Z, a.Z, mask);
}

// All ones when a == b, without a branch.
inline uint64_t EqualMask(uint64_t a, uint64_t b) {
    const uint64_t d = a ^ b;
    return ((d | (0 - d)) >> 63) - 1;
}

// An affine point in Montgomery form with Z = 1.
TPoint MontPoint(const TMontField& f, const TFe& x, const TFe& y) {
    TPoint p;
    f.ToMont(p.X, x);
    f.ToMont(p.Y, y);
    p.Z = f.One();
    return p;
}

// The point at infinity of the complete formulas: (0 : 1 : 0).
TPoint Neutral(const TMontField& f) {
    TPoint p{};
    p.Y = f.One();
    return p;
}

// The scalar's limbs, enough for `windows` 4-bit digits (zeros above k), wiped when freed.
using TScalarLimbs = std::vector<uint64_t, TWipingAllocator<uint64_t>>;

TScalarLimbs ScalarLimbs(const TBigInteger& k, int windows) {
    TScalarLimbs kl(size_t(windows + 15) / 16 + 1, 0);
    const int n = k.ArrayLength() / 2;
    for (int i = 0; i < n && size_t(i) < kl.size(); ++i)
        kl[size_t(i)] = k.Limbs()[i];
    return kl;
}

// acc += row[digit w of k], the entry read by a pass over all 16, so that neither the
// memory touched nor the branches taken depend on the digit.
void AddWindow(const TFixedCurve& curve, TPoint& acc, TPoint& pick, const TPoint* row, const TScalarLimbs& kl,
               int w, const TPoint& neutral) {
    const int bit = 4 * w;
    const uint64_t digit = (kl[size_t(bit / 64)] >> (bit % 64)) & 15;
    pick = neutral;
    for (uint64_t i = 0; i < 16; ++i)
        SelectPoint(pick, row[i], EqualMask(i, digit));
    curve.Add(acc, acc, pick);
}

} // namespace

TMontField::TMontField(const TBigInteger& modulus) {
    if (modulus.IsNegative() || !modulus.IsOdd() || modulus.BitCount() < 2 ||
        modulus.BitCount() > 64 * kMaxLimbs)
        throw EHxError(seInvalidInputArgs);
    FBits = modulus.BitCount();
    FLimbs = (FBits + 63) / 64;
    FM = Load(modulus);
    // Newton's iteration doubles the correct low bits of m^-1 at each step.
    uint64_t inv = FM[0];
    for (int i = 0; i < 6; ++i)
        inv *= 2 - FM[0] * inv;
    FN0 = 0 - inv;
    FExpInverse = Load(modulus.SubtractInt64(2));
    // 2^521 - 1 (P-521's p) keeps plain values (R = 1) and reduces by folding.
    FMersenne521 =
        FBits == 521 && modulus.AddInt64(1).IsEqual(TBigInteger::CreateFromInt64(1).ShiftLeft(521));
    if (FMersenne521) {
        FOne = TFe{};
        FOne[0] = 1;
        FR2 = FOne;
        return;
    }
    const TBigInteger r = TBigInteger::CreateFromInt64(1).ShiftLeft(64 * FLimbs);
    FOne = Load(r.Modulo(modulus));
    FR2 = Load(r.Multiply(r).Modulo(modulus));
}

TFe TMontField::Load(const TBigInteger& value) const {
    if (value.IsNegative() || value.BitCount() > 64 * FLimbs)
        throw EHxError(seInvalidInputArgs);
    TFe r{};
    const int n = value.ArrayLength() / 2;
    for (int i = 0; i < FLimbs && i < n; ++i)
        r[i] = value.Limbs()[i];
    return r;
}

TBigInteger TMontField::Store(const TFe& value) const {
    return TBigInteger::CreateFromMagnitude(TBigInteger::TLimbs(value.begin(), value.begin() + FLimbs),
                                            false);
}

namespace {

// The product for a limb count known when compiling, so the loops unroll. The
// temporaries stay on the stack and are overwritten by the next product; the
// callers wipe the values that hold secrets.
template <int S> void MontMul(TFe& r, const TFe& a, const TFe& b, const TFe& m, uint64_t n0) {
    uint64_t t[S + 2] = {};
    for (int i = 0; i < S; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < S; ++j) {
            const u128 x = u128(a[j]) * b[i] + t[j] + carry;
            t[j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        u128 x = u128(t[S]) + carry;
        t[S] = uint64_t(x);
        t[S + 1] = uint64_t(x >> 64);
        const uint64_t q = t[0] * n0;
        x = u128(q) * m[0] + t[0];
        carry = uint64_t(x >> 64);
        for (int j = 1; j < S; ++j) {
            x = u128(q) * m[j] + t[j] + carry;
            t[j - 1] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        x = u128(t[S]) + carry;
        t[S - 1] = uint64_t(x);
        t[S] = t[S + 1] + uint64_t(x >> 64);
    }
    // t < 2m: subtract m once, keeping the difference when it did not borrow or the
    // sum ran past R.
    uint64_t d[S];
    uint64_t borrow = 0;
    for (int j = 0; j < S; ++j) {
        const u128 x = u128(t[j]) - m[j] - borrow;
        d[j] = uint64_t(x);
        borrow = uint64_t(x >> 64) & 1;
    }
    const uint64_t mask = 0 - ((t[S] | (borrow ^ 1)) & 1);
    for (int j = 0; j < S; ++j)
        r[j] = (d[j] & mask) | (t[j] & ~mask);
    for (int j = S; j < kMaxLimbs; ++j)
        r[j] = 0;
}

// The product t (18 limbs, below 2^1042, or below 2^576 when one factor is 1) modulo
// 2^521 - 1 for P-521: the bits from 521 up are added to the bits below (2^521 = 1),
// twice, and p is subtracted where the sum reaches it, all without a branch. Wipes t.
void MersenneReduce521(TFe& r, uint64_t* t) {
    constexpr uint64_t kTop = 0x1ff; // the 9 bits of the top limb
    uint64_t s[9];
    uint64_t carry = 0;
    for (int j = 0; j < 9; ++j) {
        const uint64_t high = (t[8 + j] >> 9) | (t[9 + j] << 55);
        const u128 x = u128(j < 8 ? t[j] : t[8] & kTop) + high + carry;
        s[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    // s < 2^522: fold its bit 521 once more, leaving s <= 2^521.
    carry = s[8] >> 9;
    s[8] &= kTop;
    for (int j = 0; j < 9; ++j) {
        const u128 x = u128(s[j]) + carry;
        s[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    // Now s <= 2^521: s >= p exactly when s + 1 reaches bit 521, and s - p is then
    // s + 1 without that bit.
    uint64_t u[9];
    carry = 1;
    for (int j = 0; j < 9; ++j) {
        const u128 x = u128(s[j]) + carry;
        u[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    const uint64_t reached = 0 - (u[8] >> 9);
    u[8] &= kTop;
    for (int j = 0; j < 9; ++j)
        r[j] = (u[j] & reached) | (s[j] & ~reached);
    SecureZero(t, 18 * sizeof(uint64_t));
}

// a b mod 2^521 - 1 for a, b below 2^521 (b may be 1 with a below 2^576).
void MersenneMul521(TFe& r, const TFe& a, const TFe& b) {
    uint64_t t[18] = {};
    for (int i = 0; i < 9; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 9; ++j) {
            const u128 x = u128(a[j]) * b[i] + t[i + j] + carry;
            t[i + j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        t[i + 9] = carry;
    }
    MersenneReduce521(r, t);
}

// a^2 mod 2^521 - 1 for a below 2^521: each cross product once, doubled, then the
// squares added.
void MersenneSqr521(TFe& r, const TFe& a) {
    uint64_t t[18] = {};
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = i + 1; j < 9; ++j) {
            const u128 x = u128(a[j]) * a[i] + t[i + j] + carry;
            t[i + j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        t[i + 9] = carry;
    }
    uint64_t top = 0;
    for (int j = 0; j < 18; ++j) {
        const uint64_t next = t[j] >> 63;
        t[j] = (t[j] << 1) | top;
        top = next;
    }
    uint64_t carry = 0;
    for (int i = 0; i < 9; ++i) {
        const u128 sq = u128(a[i]) * a[i];
        u128 x = u128(t[2 * i]) + uint64_t(sq) + carry;
        t[2 * i] = uint64_t(x);
        x = u128(t[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(x >> 64);
        t[2 * i + 1] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    MersenneReduce521(r, t);
}

} // namespace

void TMontField::Mul(TFe& r, const TFe& a, const TFe& b) const {
    if (FMersenne521) {
        // Squares (the same array twice: a question of addresses, not of values) take
        // the shorter product.
        if (&a == &b)
            return MersenneSqr521(r, a);
        return MersenneMul521(r, a, b);
    }
    switch (FLimbs) {
    case 1:
        return MontMul<1>(r, a, b, FM, FN0);
    case 2:
        return MontMul<2>(r, a, b, FM, FN0);
    case 3:
        return MontMul<3>(r, a, b, FM, FN0);
    case 4:
        return MontMul<4>(r, a, b, FM, FN0);
    case 5:
        return MontMul<5>(r, a, b, FM, FN0);
    case 6:
        return MontMul<6>(r, a, b, FM, FN0);
    case 7:
        return MontMul<7>(r, a, b, FM, FN0);
    case 8:
        return MontMul<8>(r, a, b, FM, FN0);
    default:
        return MontMul<9>(r, a, b, FM, FN0);
    }
}

void TMontField::Add(TFe& r, const TFe& a, const TFe& b) const {
    const int s = FLimbs;
    TFe t{}, d{};
    uint64_t carry = 0;
    for (int j = 0; j < s; ++j) {
        const u128 x = u128(a[j]) + b[j] + carry;
        t[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    uint64_t borrow = 0;
    for (int j = 0; j < s; ++j) {
        const u128 x = u128(t[j]) - FM[j] - borrow;
        d[j] = uint64_t(x);
        borrow = uint64_t(x >> 64) & 1;
    }
    const uint64_t mask = 0 - ((carry | (borrow ^ 1)) & 1);
    for (int j = 0; j < s; ++j)
        r[j] = (d[j] & mask) | (t[j] & ~mask);
}

void TMontField::Sub(TFe& r, const TFe& a, const TFe& b) const {
    const int s = FLimbs;
    TFe t{};
    uint64_t borrow = 0;
    for (int j = 0; j < s; ++j) {
        const u128 x = u128(a[j]) - b[j] - borrow;
        t[j] = uint64_t(x);
        borrow = uint64_t(x >> 64) & 1;
    }
    const uint64_t mask = 0 - borrow;
    uint64_t carry = 0;
    for (int j = 0; j < s; ++j) {
        const u128 x = u128(t[j]) + (FM[j] & mask) + carry;
        r[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
}

void TMontField::FromMont(TFe& r, const TFe& a) const {
    TFe one{};
    one[0] = 1;
    Mul(r, a, one);
}

void TMontField::Inverse(TFe& r, const TFe& a) const {
    // Fixed 4-bit windows over the public exponent m - 2: every base takes the same
    // squarings and products, and the table index is a digit of the exponent.
    TFe table[16];
    table[0] = FOne;
    for (int i = 1; i < 16; ++i)
        Mul(table[i], table[i - 1], a);
    TFe acc = FOne;
    for (int w = (FBits + 3) / 4 - 1; w >= 0; --w) {
        for (int i = 0; i < 4; ++i)
            Mul(acc, acc, acc);
        const int bit = 4 * w;
        const uint64_t digit = (FExpInverse[size_t(bit / 64)] >> (bit % 64)) & 15;
        if (digit != 0)
            Mul(acc, acc, table[digit]);
    }
    r = acc;
    SecureZero(table, sizeof table);
    SecureZero(acc.data(), sizeof acc);
}

uint64_t TMontField::ZeroMask(const TFe& a) const {
    uint64_t acc = 0;
    for (int j = 0; j < FLimbs; ++j)
        acc |= a[j];
    return EqualMask(acc, 0);
}

} // namespace ECFixed

using namespace ECFixed;

TFixedCurve::TFixedCurve(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b,
                         const TBigInteger& n)
    : Fp(p), Fn(n) {
    Fp.ToMont(Am, Fp.Load(a.Modulo(p)));
    Fp.ToMont(B3m, Fp.Load(b.MultiplyInt64(3).Modulo(p)));
}

// Complete addition for any a (projective y^2 z = x^3 + a x z^2 + b z^3), 12 products,
// 3 by a and 2 by 3b; the neutral element is (0 : 1 : 0).
void TFixedCurve::Add(TPoint& r, const TPoint& s, const TPoint& t) const {
    const TMontField& f = Fp;
    TFe t0, t1, t2, t3, t4, t5, x3, y3, z3;
    f.Mul(t0, s.X, t.X);
    f.Mul(t1, s.Y, t.Y);
    f.Mul(t2, s.Z, t.Z);
    f.Add(t3, s.X, s.Y);
    f.Add(t4, t.X, t.Y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Add(t4, s.X, s.Z);
    f.Add(t5, t.X, t.Z);
    f.Mul(t4, t4, t5);
    f.Add(t5, t0, t2);
    f.Sub(t4, t4, t5);
    f.Add(t5, s.Y, s.Z);
    f.Add(x3, t.Y, t.Z);
    f.Mul(t5, t5, x3);
    f.Add(x3, t1, t2);
    f.Sub(t5, t5, x3);
    f.Mul(z3, Am, t4);
    f.Mul(x3, B3m, t2);
    f.Add(z3, x3, z3);
    f.Sub(x3, t1, z3);
    f.Add(z3, t1, z3);
    f.Mul(y3, x3, z3);
    f.Add(t1, t0, t0);
    f.Add(t1, t1, t0);
    f.Mul(t2, Am, t2);
    f.Mul(t4, B3m, t4);
    f.Add(t1, t1, t2);
    f.Sub(t2, t0, t2);
    f.Mul(t2, Am, t2);
    f.Add(t4, t4, t2);
    f.Mul(t0, t1, t4);
    f.Add(y3, y3, t0);
    f.Mul(t0, t5, t4);
    f.Mul(x3, x3, t3);
    f.Sub(x3, x3, t0);
    f.Mul(t0, t3, t1);
    f.Mul(z3, z3, t5);
    f.Add(z3, z3, t0);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

// Complete doubling for any a: 8 products, 3 squares, 3 by a and 2 by 3b.
void TFixedCurve::Double(TPoint& r, const TPoint& s) const {
    const TMontField& f = Fp;
    TFe t0, t1, t2, t3, x3, y3, z3;
    f.Mul(t0, s.X, s.X);
    f.Mul(t1, s.Y, s.Y);
    f.Mul(t2, s.Z, s.Z);
    f.Mul(t3, s.X, s.Y);
    f.Add(t3, t3, t3);
    f.Mul(z3, s.X, s.Z);
    f.Add(z3, z3, z3);
    f.Mul(x3, Am, z3);
    f.Mul(y3, B3m, t2);
    f.Add(y3, x3, y3);
    f.Sub(x3, t1, y3);
    f.Add(y3, t1, y3);
    f.Mul(y3, x3, y3);
    f.Mul(x3, t3, x3);
    f.Mul(z3, B3m, z3);
    f.Mul(t2, Am, t2);
    f.Sub(t3, t0, t2);
    f.Mul(t3, Am, t3);
    f.Add(t3, t3, z3);
    f.Add(z3, t0, t0);
    f.Add(t0, z3, t0);
    f.Add(t0, t0, t2);
    f.Mul(t0, t0, t3);
    f.Add(y3, y3, t0);
    f.Mul(t2, s.Y, s.Z);
    f.Add(t2, t2, t2);
    f.Mul(t0, t2, t3);
    f.Sub(x3, x3, t0);
    f.Mul(z3, t2, t1);
    f.Add(z3, z3, z3);
    f.Add(z3, z3, z3);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

bool TFixedCurve::Multiply(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
                           TBigInteger& ry) const {
    if (k.IsNegative())
        throw EHxError(seInvalidInputArgs);
    // The window count follows n's length, not k's: only a scalar longer than n (not a
    // key or nonce of this curve) makes the loop longer.
    const int bits = std::max(Fn.Bits(), k.BitCount());
    const int windows = (bits + 3) / 4;
    const TScalarLimbs kl = ScalarLimbs(k, windows);
    TPoint table[16];
    TPoint acc, pick;
    struct TWipeAll {
        TPoint* t;
        TPoint* a;
        TPoint* p;
        ~TWipeAll() {
            SecureZero(t, 16 * sizeof(TPoint));
            SecureZero(a, sizeof(TPoint));
            SecureZero(p, sizeof(TPoint));
        }
    } wipe{table, &acc, &pick};

    const TPoint neutral = Neutral(Fp);
    table[0] = neutral;
    table[1] = MontPoint(Fp, Fp.Load(x), Fp.Load(y));
    Double(table[2], table[1]);
    for (int i = 3; i < 16; ++i)
        Add(table[i], table[i - 1], table[1]);

    acc = neutral;
    for (int w = windows - 1; w >= 0; --w) {
        for (int d = 0; d < 4; ++d)
            Double(acc, acc);
        AddWindow(*this, acc, pick, table, kl, w, neutral);
    }

    return Finish(acc, rx, ry);
}

bool TFixedCurve::Finish(const TPoint& acc, TBigInteger& rx, TBigInteger& ry) const {
    // Whether the result is at infinity is public (ECDH and signing refuse it).
    if (Fp.ZeroMask(acc.Z) != 0)
        return false;
    TFe zi, v;
    Fp.Inverse(zi, acc.Z);
    Fp.Mul(v, acc.X, zi);
    Fp.FromMont(v, v);
    rx = Fp.Store(v);
    Fp.Mul(v, acc.Y, zi);
    Fp.FromMont(v, v);
    ry = Fp.Store(v);
    SecureZero(zi.data(), sizeof zi);
    SecureZero(v.data(), sizeof v);
    return true;
}

bool TFixedCurve::MultiplyBase(const TBigInteger& gx, const TBigInteger& gy, const TBigInteger& k,
                               TBigInteger& rx, TBigInteger& ry) {
    const int windows = (Fn.Bits() + 3) / 4;
    if (k.IsNegative() || k.BitCount() > 4 * windows)
        return Multiply(gx, gy, k, rx, ry);
    const TPoint neutral = Neutral(Fp);
    const TFe bx = Fp.Load(gx), by = Fp.Load(gy);
    // A base point replaced after the table was built gets a table of its own.
    if (FBaseTable.empty() || bx != FBaseX || by != FBaseY) {
        std::vector<TPoint> table(size_t(16 * windows));
        TPoint step = MontPoint(Fp, bx, by);
        FBaseX = bx;
        FBaseY = by;
        for (int w = 0; w < windows; ++w) {
            TPoint* row = &table[size_t(16 * w)];
            row[0] = neutral;
            row[1] = step;
            for (int j = 2; j < 16; ++j)
                Add(row[j], row[j - 1], step);
            Add(step, row[15], step);
        }
        FBaseTable = std::move(table);
    }
    const TScalarLimbs kl = ScalarLimbs(k, windows);
    TPoint acc = neutral, pick;
    for (int w = 0; w < windows; ++w)
        AddWindow(*this, acc, pick, &FBaseTable[size_t(16 * w)], kl, w, neutral);
    const bool finite = Finish(acc, rx, ry);
    SecureZero(&acc, sizeof acc);
    SecureZero(&pick, sizeof pick);
    return finite;
}

namespace {

// Jacobian coordinates (x = X/Z^2, y = Y/Z^3) for verification, where the data are
// public: the exceptional cases of these formulas are tested and branched on, and the
// doubling costs 1 product and 8 squares against the complete formulas' 16.
struct TJacobian {
    const TMontField& F;
    const TFe& Am;

    bool IsInfinity(const TPoint& p) const { return F.ZeroMask(p.Z) != 0; }

    void Double(TPoint& r, const TPoint& p) const {
        if (IsInfinity(p) || F.ZeroMask(p.Y) != 0) {
            r = TPoint{};
            r.X = r.Y = F.One();
            return;
        }
        TFe xx, yy, yyyy, zz, s, m, t, u;
        F.Mul(xx, p.X, p.X);
        F.Mul(yy, p.Y, p.Y);
        F.Mul(yyyy, yy, yy);
        F.Mul(zz, p.Z, p.Z);
        F.Add(s, p.X, yy);
        F.Mul(s, s, s);
        F.Sub(s, s, xx);
        F.Sub(s, s, yyyy);
        F.Add(s, s, s);
        F.Mul(m, zz, zz);
        F.Mul(m, m, Am);
        F.Add(t, xx, xx);
        F.Add(t, t, xx);
        F.Add(m, m, t);
        F.Add(u, p.Y, p.Z); // Z3 first: r may be p
        F.Mul(u, u, u);
        F.Sub(u, u, yy);
        F.Sub(r.Z, u, zz);
        F.Mul(t, m, m);
        F.Sub(t, t, s);
        F.Sub(t, t, s);
        F.Sub(u, s, t);
        F.Mul(u, m, u);
        F.Add(yyyy, yyyy, yyyy);
        F.Add(yyyy, yyyy, yyyy);
        F.Add(yyyy, yyyy, yyyy);
        F.Sub(r.Y, u, yyyy);
        r.X = t;
    }

    void Add(TPoint& r, const TPoint& p, const TPoint& q) const {
        if (IsInfinity(p)) {
            r = q;
            return;
        }
        if (IsInfinity(q)) {
            r = p;
            return;
        }
        TFe z1z1, z2z2, u1, u2, s1, s2, h, rr, i, j, v, t;
        F.Mul(z1z1, p.Z, p.Z);
        F.Mul(z2z2, q.Z, q.Z);
        F.Mul(u1, p.X, z2z2);
        F.Mul(u2, q.X, z1z1);
        F.Mul(s1, p.Y, q.Z);
        F.Mul(s1, s1, z2z2);
        F.Mul(s2, q.Y, p.Z);
        F.Mul(s2, s2, z1z1);
        F.Sub(h, u2, u1);
        F.Sub(rr, s2, s1);
        if (F.ZeroMask(h) != 0) {
            if (F.ZeroMask(rr) != 0) {
                Double(r, p);
            } else {
                r = TPoint{};
                r.X = r.Y = F.One();
            }
            return;
        }
        F.Add(rr, rr, rr);
        F.Add(i, h, h);
        F.Mul(i, i, i);
        F.Mul(j, h, i);
        F.Mul(v, u1, i);
        F.Add(t, p.Z, q.Z);
        F.Mul(t, t, t);
        F.Sub(t, t, z1z1);
        F.Sub(t, t, z2z2);
        F.Mul(r.Z, t, h);
        F.Mul(t, rr, rr);
        F.Sub(t, t, j);
        F.Sub(t, t, v);
        F.Sub(t, t, v);
        F.Sub(v, v, t);
        F.Mul(v, rr, v);
        F.Mul(s1, s1, j);
        F.Add(s1, s1, s1);
        F.Sub(r.Y, v, s1);
        r.X = t;
    }
};

} // namespace

bool TFixedCurve::LinearCombination(const TBigInteger& x1, const TBigInteger& y1,
                                    const std::vector<int32_t>& d1, const TBigInteger& x2,
                                    const TBigInteger& y2, const std::vector<int32_t>& d2,
                                    TBigInteger& rx) const {
    const TJacobian jac{Fp, Am};
    // The odd multiples P, 3P, ..., 15P of each point.
    TPoint tables[2][8];
    const TBigInteger* coords[2][2] = {{&x1, &y1}, {&x2, &y2}};
    for (int t = 0; t < 2; ++t) {
        TPoint* table = tables[t];
        table[0] = MontPoint(Fp, Fp.Load(*coords[t][0]), Fp.Load(*coords[t][1]));
        TPoint twice;
        jac.Double(twice, table[0]);
        for (int i = 1; i < 8; ++i)
            jac.Add(table[i], table[i - 1], twice);
    }
    TPoint acc{};
    acc.X = acc.Y = Fp.One();
    const TFe zero{};
    const std::vector<int32_t>* digits[2] = {&d1, &d2};
    for (size_t i = std::max(d1.size(), d2.size()); i-- > 0;) {
        jac.Double(acc, acc);
        for (int t = 0; t < 2; ++t) {
            if (i >= digits[t]->size() || (*digits[t])[i] == 0)
                continue;
            const int32_t d = (*digits[t])[i];
            TPoint term = tables[t][(d < 0 ? -d : d) / 2];
            if (d < 0)
                Fp.Sub(term.Y, zero, term.Y);
            jac.Add(acc, acc, term);
        }
    }
    if (jac.IsInfinity(acc))
        return false;
    TFe zi, v;
    Fp.Inverse(zi, acc.Z);
    Fp.Mul(zi, zi, zi);
    Fp.Mul(v, acc.X, zi);
    Fp.FromMont(v, v);
    rx = Fp.Store(v);
    return true;
}

} // namespace tessaly
