// Limb kernels of the big integers: carries through 128-bit sums and products,
// schoolbook and Karatsuba products, and Knuth's long division on 64-bit digits.

#include "crypto/QvBigIntegerKernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "crypto/QvCarry.h"

namespace tessaly {

namespace BigLimbs {

namespace {

__extension__ typedef unsigned __int128 TWide;

// (hi:lo) / d with hi < d, so the quotient fits one limb.
inline TLimb Div2By1(TLimb hi, TLimb lo, TLimb d, TLimb& rem) {
#if defined(__x86_64__)
    TLimb q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    rem = r;
    return q;
#else
    const TWide n = (static_cast<TWide>(hi) << 64) | lo;
    const TLimb q = static_cast<TLimb>(n / d);
    rem = lo - q * d;
    return q;
#endif
}

// |x - y| into r (xn limbs), xn >= yn; true when x < y.
bool SubAbs(TLimb* r, const TLimb* x, size_t xn, const TLimb* y, size_t yn) {
    bool xGreater = Normalized(x + yn, xn - yn) != 0;
    const int cmp = xGreater ? 1 : Compare(x, y, yn);
    if (cmp >= 0) {
        const TLimb borrow = SubN(r, x, y, yn);
        if (xn > yn)
            Sub1(r + yn, x + yn, xn - yn, borrow);
        return false;
    }
    SubN(r, y, x, yn);
    std::fill(r + yn, r + xn, TLimb(0));
    return true;
}

// Adds the 2h + 1 limbs of t into r[h ..], r holding rn limbs in all; the product
// bounds the sum, so any limb of t beyond r is zero and no carry leaves r.
void AddMiddle(TLimb* r, size_t rn, size_t h, const TLimb* t, size_t tn) {
    const size_t room = rn - h;
    const size_t n = std::min(tn, room);
    const TLimb carry = AddN(r + h, r + h, t, n);
    if (room > n)
        Add1(r + h + n, r + h + n, room - n, carry);
}

size_t MulScratch(size_t an, size_t bn, size_t th) {
    if (bn < th)
        return 0;
    const size_t h = (an + 1) / 2;
    if (bn <= h) {
        const size_t last = an % bn;
        size_t deeper = MulScratch(bn, bn, th);
        if (last != 0)
            deeper = std::max(deeper, MulScratch(bn, last, th));
        return 2 * bn + deeper;
    }
    return 6 * h + 2 + std::max(MulScratch(h, h, th), MulScratch(an - h, bn - h, th));
}

size_t SqrScratch(size_t n, size_t th) {
    if (n < th)
        return 0;
    const size_t h = (n + 1) / 2;
    return 5 * h + 2 + std::max(SqrScratch(h, th), SqrScratch(n - h, th));
}

void MulRec(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn, size_t th, TLimb* scratch) {
    if (bn < th) {
        MulBasecase(r, a, an, b, bn);
        return;
    }
    const size_t h = (an + 1) / 2;
    if (bn <= h) {
        // Far from balanced: a in pieces of bn limbs, each product added in place.
        TLimb* tmp = scratch;
        TLimb* deeper = scratch + 2 * bn;
        MulRec(r, a, bn, b, bn, th, deeper);
        for (size_t off = bn; off < an;) {
            const size_t len = std::min(bn, an - off);
            MulRec(tmp, b, bn, a + off, len, th, deeper);
            const TLimb carry = AddN(r + off, r + off, tmp, bn);
            std::copy(tmp + bn, tmp + bn + len, r + off + bn);
            Add1(r + off + bn, r + off + bn, len, carry);
            off += len;
        }
        return;
    }
    // a = a1 B^h + a0, b = b1 B^h + b0; the middle term is z0 + z2 - (a0 - a1)(b0 - b1).
    TLimb* da = scratch;
    TLimb* db = da + h;
    TLimb* zm = db + h;
    TLimb* t = zm + 2 * h;
    TLimb* deeper = t + 2 * h + 2;
    const size_t rn = an + bn;
    MulRec(r, a, h, b, h, th, deeper);
    MulRec(r + 2 * h, a + h, an - h, b + h, bn - h, th, deeper);
    const bool aNeg = SubAbs(da, a, h, a + h, an - h);
    const bool bNeg = SubAbs(db, b, h, b + h, bn - h);
    MulRec(zm, da, h, db, h, th, deeper);
    std::copy(r, r + 2 * h, t);
    t[2 * h] = 0;
    const size_t z2n = rn - 2 * h;
    const TLimb carry = AddN(t, t, r + 2 * h, z2n);
    Add1(t + z2n, t + z2n, 2 * h + 1 - z2n, carry);
    if (aNeg == bNeg)
        t[2 * h] -= SubN(t, t, zm, 2 * h);
    else
        t[2 * h] += AddN(t, t, zm, 2 * h);
    AddMiddle(r, rn, h, t, 2 * h + 1);
}

void SqrRec(TLimb* r, const TLimb* a, size_t n, size_t th, TLimb* scratch) {
    if (n < th) {
        SqrBasecase(r, a, n);
        return;
    }
    const size_t h = (n + 1) / 2;
    TLimb* d = scratch;
    TLimb* zm = d + h;
    TLimb* t = zm + 2 * h;
    TLimb* deeper = t + 2 * h + 2;
    SqrRec(r, a, h, th, deeper);
    SqrRec(r + 2 * h, a + h, n - h, th, deeper);
    SubAbs(d, a, h, a + h, n - h);
    SqrRec(zm, d, h, th, deeper);
    std::copy(r, r + 2 * h, t);
    t[2 * h] = 0;
    const size_t z2n = 2 * n - 2 * h;
    const TLimb carry = AddN(t, t, r + 2 * h, z2n);
    Add1(t + z2n, t + z2n, 2 * h + 1 - z2n, carry);
    t[2 * h] -= SubN(t, t, zm, 2 * h);
    AddMiddle(r, 2 * n, h, t, 2 * h + 1);
}

// ---- Montgomery's product on MULX, ADCX and ADOX

#if defined(__x86_64__)

#define TESSALY_ROW_LIMBS_16 "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"
#define TESSALY_ROW_LIMBS_32                                                                                 \
    "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31"

// t[0 .. N + 2) += x b[0 .. N): CF carries the sums of t[j] and the low halves, OF the
// high halves moved one limb up; both end in t[N] and t[N + 1].
#define TESSALY_ADX_ROW(LIMBS)                                                                               \
    __asm__ volatile("xorl %%r11d, %%r11d\n\t"                                                               \
                     "xorl %%r10d, %%r10d\n\t"                                                               \
                     ".irp j," LIMBS "\n\t"                                                                  \
                     "mulxq 8*\\j(%[b]), %%r8, %%r9\n\t"                                                     \
                     "adcxq 8*\\j(%[t]), %%r8\n\t"                                                           \
                     "adoxq %%r10, %%r8\n\t"                                                                 \
                     "movq %%r8, 8*\\j(%[t])\n\t"                                                            \
                     "movq %%r9, %%r10\n\t"                                                                  \
                     ".endr\n\t"                                                                             \
                     "adcxq %c[top](%[t]), %%r10\n\t"                                                        \
                     "adoxq %%r11, %%r10\n\t"                                                                \
                     "movq %%r10, %c[top](%[t])\n\t"                                                         \
                     "movq %c[top]+8(%[t]), %%r8\n\t"                                                        \
                     "adcxq %%r11, %%r8\n\t"                                                                 \
                     "adoxq %%r11, %%r8\n\t"                                                                 \
                     "movq %%r8, %c[top]+8(%[t])\n\t"                                                        \
                     :                                                                                       \
                     : [t] "r"(t), [b] "r"(b), "d"(x), [top] "i"(8 * N)                                      \
                     : "r8", "r9", "r10", "r11", "cc", "memory")

template <size_t N> inline void AdxRow(TLimb* t, const TLimb* b, TLimb x);

template <> inline void AdxRow<16>(TLimb* t, const TLimb* b, TLimb x) {
    constexpr size_t N = 16;
    TESSALY_ADX_ROW(TESSALY_ROW_LIMBS_16);
}

template <> inline void AdxRow<32>(TLimb* t, const TLimb* b, TLimb x) {
    constexpr size_t N = 32;
    TESSALY_ADX_ROW(TESSALY_ROW_LIMBS_32);
}

// Row by row: t += a[i] b, then q = t[0] n0 and t += q m, which clears t[0]; the window
// then moves one limb up instead of shifting t. t stays below 2m, so the last window
// holds N limbs and a top bit, and one masked subtraction ends it.
template <size_t N> void MontMulAdxN(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb n0) {
    TLimb buffer[2 * N + 2] = {};
    for (size_t i = 0; i < N; ++i) {
        TLimb* t = buffer + i;
        AdxRow<N>(t, b, a[i]);
        AdxRow<N>(t, m, t[0] * n0);
    }
    TLimb* t = buffer + N;
    TLimb u[N];
    const TLimb borrow = SubN(u, t, m, N);
    const TLimb keepU = 0 - (t[N] | (borrow ^ 1));
    for (size_t j = 0; j < N; ++j)
        r[j] = (u[j] & keepU) | (t[j] & ~keepU);
    SecureZero(buffer, sizeof buffer);
    SecureZero(u, sizeof u);
}

inline unsigned char AddLimb(unsigned char c, TLimb a, TLimb b, TLimb* r) {
    ull sum;
    c = AddCarry(c, a, b, &sum);
    *r = sum;
    return c;
}

// t[0 .. L] += x b[0 .. L) for a t[L] that cannot overflow (the caller's sum stays below
// B^(L + 1) there); the rows of a square's cross products.
template <size_t L> inline void AdxShortRow(TLimb* t, const TLimb* b, TLimb x) {
    __asm__ volatile("xorl %%r10d, %%r10d\n\t"
                     ".set .Ltessaly_adx_j, 0\n\t"
                     ".rept %c[len]\n\t"
                     "mulxq .Ltessaly_adx_j(%[b]), %%r8, %%r9\n\t"
                     "adcxq .Ltessaly_adx_j(%[t]), %%r8\n\t"
                     "adoxq %%r10, %%r8\n\t"
                     "movq %%r8, .Ltessaly_adx_j(%[t])\n\t"
                     "movq %%r9, %%r10\n\t"
                     ".set .Ltessaly_adx_j, .Ltessaly_adx_j + 8\n\t"
                     ".endr\n\t"
                     "movl $0, %%r11d\n\t"
                     "adcxq %c[top](%[t]), %%r10\n\t"
                     "adoxq %%r11, %%r10\n\t"
                     "movq %%r10, %c[top](%[t])\n\t"
                     :
                     : [t] "r"(t), [b] "r"(b), "d"(x), [len] "i"(L), [top] "i"(8 * L)
                     : "r8", "r9", "r10", "r11", "cc", "memory");
}

// Cross products a[i] a[j], i < j, into t[0 .. 2N): row i adds a[i] a[i + 1 ..] at
// limb 2i + 1 and closes at limb i + N, which no earlier row reached.
template <size_t N, size_t... I>
inline void AdxCrossRows(TLimb* t, const TLimb* a, std::index_sequence<I...>) {
    (AdxShortRow<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]), ...);
}

// a^2 / R mod m: the cross products once, doubled, plus the squares of the limbs; then
// the reduction rows over the low half alone (the quotient limbs depend on it only),
// whose result, at most m, plus the high half (below m) is below 2m.
template <size_t N> void MontSqrAdxN(TLimb* r, const TLimb* a, const TLimb* m, TLimb n0) {
    TLimb square[2 * N] = {};
    AdxCrossRows<N>(square, a, std::make_index_sequence<N - 1>{});
    TLimb top = 0;
    for (size_t k = 0; k < 2 * N; ++k) {
        const TLimb next = square[k] >> 63;
        square[k] = (square[k] << 1) | top;
        top = next;
    }
    unsigned char c = 0;
    for (size_t i = 0; i < N; ++i) {
        const TWide d = static_cast<TWide>(a[i]) * a[i];
        c = AddLimb(c, square[2 * i], static_cast<TLimb>(d), &square[2 * i]);
        c = AddLimb(c, square[2 * i + 1], static_cast<TLimb>(d >> 64), &square[2 * i + 1]);
    }
    TLimb buffer[2 * N + 2] = {};
    std::memcpy(buffer, square, N * sizeof(TLimb));
    for (size_t i = 0; i < N; ++i) {
        TLimb* t = buffer + i;
        AdxRow<N>(t, m, t[0] * n0);
    }
    TLimb* t = buffer + N;
    c = 0;
    for (size_t j = 0; j < N; ++j)
        c = AddLimb(c, t[j], square[N + j], &t[j]);
    t[N] += c;
    TLimb u[N];
    const TLimb borrow = SubN(u, t, m, N);
    const TLimb keepU = 0 - (t[N] | (borrow ^ 1));
    for (size_t j = 0; j < N; ++j)
        r[j] = (u[j] & keepU) | (t[j] & ~keepU);
    SecureZero(square, sizeof square);
    SecureZero(buffer, sizeof buffer);
    SecureZero(u, sizeof u);
}

#endif

} // namespace

bool MontMulAdxSupported(size_t n) {
#if defined(__x86_64__)
    return n == 16 || n == 32;
#else
    (void)n;
    return false;
#endif
}

void MontMulAdx(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb n0, size_t n) {
#if defined(__x86_64__)
    if (a == b && n == 16)
        MontSqrAdxN<16>(r, a, m, n0);
    else if (a == b && n == 32)
        MontSqrAdxN<32>(r, a, m, n0);
    else if (n == 16)
        MontMulAdxN<16>(r, a, b, m, n0);
    else if (n == 32)
        MontMulAdxN<32>(r, a, b, m, n0);
#else
    (void)r, (void)a, (void)b, (void)m, (void)n0, (void)n;
#endif
}

size_t Normalized(const TLimb* a, size_t n) {
    while (n > 0 && a[n - 1] == 0)
        --n;
    return n;
}

int Compare(const TLimb* a, const TLimb* b, size_t n) {
    while (n-- > 0) {
        if (a[n] != b[n])
            return a[n] > b[n] ? 1 : -1;
    }
    return 0;
}

TLimb AddN(TLimb* r, const TLimb* a, const TLimb* b, size_t n) {
    TLimb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide t = static_cast<TWide>(a[i]) + b[i] + carry;
        r[i] = static_cast<TLimb>(t);
        carry = static_cast<TLimb>(t >> 64);
    }
    return carry;
}

TLimb Add1(TLimb* r, const TLimb* a, size_t n, TLimb b) {
    size_t i = 0;
    for (; i < n && b != 0; ++i) {
        const TLimb s = a[i] + b;
        b = s < b ? 1 : 0;
        r[i] = s;
    }
    if (r != a)
        std::copy(a + i, a + n, r + i);
    return b;
}

TLimb SubN(TLimb* r, const TLimb* a, const TLimb* b, size_t n) {
    TLimb borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide t = static_cast<TWide>(a[i]) - b[i] - borrow;
        r[i] = static_cast<TLimb>(t);
        borrow = static_cast<TLimb>(t >> 64) & 1;
    }
    return borrow;
}

TLimb Sub1(TLimb* r, const TLimb* a, size_t n, TLimb b) {
    size_t i = 0;
    for (; i < n && b != 0; ++i) {
        const TLimb x = a[i];
        r[i] = x - b;
        b = x < b ? 1 : 0;
    }
    if (r != a)
        std::copy(a + i, a + n, r + i);
    return b;
}

TLimb Mul1(TLimb* r, const TLimb* a, size_t n, TLimb b) {
    TLimb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide t = static_cast<TWide>(a[i]) * b + carry;
        r[i] = static_cast<TLimb>(t);
        carry = static_cast<TLimb>(t >> 64);
    }
    return carry;
}

TLimb AddMul1(TLimb* r, const TLimb* a, size_t n, TLimb b) {
    TLimb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide t = static_cast<TWide>(a[i]) * b + r[i] + carry;
        r[i] = static_cast<TLimb>(t);
        carry = static_cast<TLimb>(t >> 64);
    }
    return carry;
}

TLimb SubMul1(TLimb* r, const TLimb* a, size_t n, TLimb b) {
    TLimb borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide p = static_cast<TWide>(a[i]) * b + borrow;
        const TLimb lo = static_cast<TLimb>(p);
        borrow = static_cast<TLimb>(p >> 64) + (r[i] < lo ? 1 : 0);
        r[i] -= lo;
    }
    return borrow;
}

TLimb LShift(TLimb* r, const TLimb* a, size_t n, unsigned count) {
    if (n == 0)
        return 0;
    const TLimb out = a[n - 1] >> (64 - count);
    for (size_t i = n - 1; i > 0; --i)
        r[i] = (a[i] << count) | (a[i - 1] >> (64 - count));
    r[0] = a[0] << count;
    return out;
}

TLimb RShift(TLimb* r, const TLimb* a, size_t n, unsigned count) {
    if (n == 0)
        return 0;
    const TLimb out = a[0] << (64 - count);
    for (size_t i = 0; i + 1 < n; ++i)
        r[i] = (a[i] >> count) | (a[i + 1] << (64 - count));
    r[n - 1] = a[n - 1] >> count;
    return out;
}

void MulBasecase(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn) {
    r[an] = Mul1(r, a, an, b[0]);
    for (size_t j = 1; j < bn; ++j)
        r[an + j] = AddMul1(r + j, a, an, b[j]);
}

void SqrBasecase(TLimb* r, const TLimb* a, size_t n) {
    std::fill(r, r + 2 * n, TLimb(0));
    // The cross products a[i] a[j], i < j, once each; then doubled; then the squares.
    for (size_t i = 0; i + 1 < n; ++i)
        r[i + n] = AddMul1(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
    LShift(r, r, 2 * n, 1);
    TLimb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TWide sq = static_cast<TWide>(a[i]) * a[i];
        const TWide lo = static_cast<TWide>(r[2 * i]) + static_cast<TLimb>(sq) + carry;
        r[2 * i] = static_cast<TLimb>(lo);
        const TWide hi =
            static_cast<TWide>(r[2 * i + 1]) + static_cast<TLimb>(sq >> 64) + static_cast<TLimb>(lo >> 64);
        r[2 * i + 1] = static_cast<TLimb>(hi);
        carry = static_cast<TLimb>(hi >> 64);
    }
}

void Mul(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn, size_t threshold) {
    threshold = std::max<size_t>(threshold, 2);
    if (bn < threshold) {
        MulBasecase(r, a, an, b, bn);
        return;
    }
    TLimbs scratch(MulScratch(an, bn, threshold));
    MulRec(r, a, an, b, bn, threshold, scratch.data());
}

void Sqr(TLimb* r, const TLimb* a, size_t n, size_t threshold) {
    threshold = std::max<size_t>(threshold, 2);
    if (n < threshold) {
        SqrBasecase(r, a, n);
        return;
    }
    TLimbs scratch(SqrScratch(n, threshold));
    SqrRec(r, a, n, threshold, scratch.data());
}

TLimb DivRem1(TLimb* q, const TLimb* a, size_t n, TLimb d) {
    TLimb rem = 0;
    for (size_t i = n; i-- > 0;)
        q[i] = Div2By1(rem, a[i], d, rem);
    return rem;
}

void DivRem(TLimb* q, TLimb* r, const TLimb* a, size_t an, const TLimb* d, size_t dn) {
    // Normalise so the divisor's top bit is set: each trial quotient from the top
    // two remainder limbs is then at most two too large, and the test against the
    // divisor's second limb leaves it at most one too large.
    TLimbs work(an + 1 + dn);
    TLimb* u = work.data();
    TLimb* v = u + an + 1;
    const unsigned s = static_cast<unsigned>(std::countl_zero(d[dn - 1]));
    if (s != 0) {
        LShift(v, d, dn, s);
        u[an] = LShift(u, a, an, s);
    } else {
        std::copy(d, d + dn, v);
        std::copy(a, a + an, u);
        u[an] = 0;
    }
    const TLimb d1 = v[dn - 1];
    const TLimb d0 = v[dn - 2];
    for (size_t j = an - dn + 1; j-- > 0;) {
        const TLimb u2 = u[j + dn];
        const TLimb u1 = u[j + dn - 1];
        const TLimb u0 = u[j + dn - 2];
        TLimb qhat, rhat;
        bool rhatOverflow = false;
        if (u2 >= d1) {
            // The remainder's top limb never exceeds d1, so this is u2 == d1: the
            // quotient limb is at most B - 1, and rhat = (u2 B + u1) - (B - 1) d1.
            qhat = ~TLimb(0);
            rhat = u1 + d1;
            rhatOverflow = rhat < u1;
        } else {
            qhat = Div2By1(u2, u1, d1, rhat);
        }
        while (!rhatOverflow) {
            const TWide p = static_cast<TWide>(qhat) * d0;
            const TLimb ph = static_cast<TLimb>(p >> 64);
            if (ph < rhat || (ph == rhat && static_cast<TLimb>(p) <= u0))
                break;
            --qhat;
            const TLimb old = rhat;
            rhat += d1;
            rhatOverflow = rhat < old;
        }
        const TLimb borrow = SubMul1(u + j, v, dn, qhat);
        const TLimb top = u[j + dn];
        u[j + dn] = top - borrow;
        if (top < borrow) {
            // Still one too large (probability about 2 / B): add the divisor back.
            --qhat;
            u[j + dn] += AddN(u + j, u + j, v, dn);
        }
        q[j] = qhat;
    }
    if (s != 0)
        RShift(r, u, dn, s);
    else
        std::copy(u, u + dn, r);
}

} // namespace BigLimbs
} // namespace tessaly
