// Modular kernels: preparing a modulus, Barrett reduction, Montgomery multiplication,
// the fixed-window ladder and the binary gcd.

#include "crypto/QvBigIntegerReduction.h"

#include <algorithm>
#include <bit>

#include "crypto/QvBigIntegerIfma.h"
#include "crypto/QvCpuFeatures.h"

namespace tessaly {
namespace BigLimbs {

namespace {

__extension__ typedef unsigned __int128 TWide;

// All ones when x is zero, else zero, without a branch.
inline TLimb ZeroMask(TLimb x) {
    return 0 - ((~x & (x - 1)) >> 63);
}

// r = mask ? a : b over n limbs; r may be a or b.
inline void Select(TLimb* r, const TLimb* a, const TLimb* b, size_t n, TLimb mask) {
    for (size_t i = 0; i < n; ++i)
        r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// r := r - m when r >= m, over n limbs; t is n limbs of scratch.
inline void SubtractIfNotBelow(TLimb* r, const TLimb* m, size_t n, TLimb* t) {
    const TLimb borrow = SubN(t, r, m, n);
    Select(r, t, r, n, borrow - 1);
}

// Montgomery's reduction: r = t / R mod m for t < m R (2N limbs, overwritten).
void Redc(TLimb* r, TLimb* t, const TModulusData& data) {
    const size_t n = data.N;
    const TLimb* m = data.M.data();
    TLimb high = 0;
    for (size_t i = 0; i < n; ++i) {
        const TLimb q = t[i] * data.N0;
        const TLimb carry = AddMul1(t + i, m, n, q);
        const TWide s = static_cast<TWide>(t[i + n]) + carry + high;
        t[i + n] = static_cast<TLimb>(s);
        high = static_cast<TLimb>(s >> 64);
    }
    // The value high B^N + t[N ..] lies below 2m: one masked subtraction ends it.
    const TLimb borrow = SubN(r, t + n, m, n);
    Select(r, r, t + n, n, 0 - (high | (borrow ^ 1)));
}

// ---- column-wise Montgomery products
//
// The ladder's products and squares go through these rather than a full product
// followed by Redc: each column of a b + q m is summed into a three-limb accumulator
// while the quotient limbs q are found, so no 2N-limb intermediate is written and
// read back, and a square sums each cross product once and doubles the column.
// Instances for the common sizes let the compiler unroll the loops.

// (c2:c1:c0) += x y.
inline void MulAcc(TLimb& c0, TLimb& c1, TLimb& c2, TLimb x, TLimb y) {
    const TWide p = static_cast<TWide>(x) * y;
#if defined(__x86_64__)
    // One add and two add-with-carry: the portable form below costs compares.
    __asm__("addq %[lo], %[c0]\n\tadcq %[hi], %[c1]\n\tadcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2)
            : [lo] "r"(static_cast<TLimb>(p)), [hi] "r"(static_cast<TLimb>(p >> 64))
            : "cc");
#else
    const TWide s = (static_cast<TWide>(c1) << 64 | c0) + p;
    c2 += s < p ? 1 : 0;
    c0 = static_cast<TLimb>(s);
    c1 = static_cast<TLimb>(s >> 64);
#endif
}

// (c2:c1:c0) += (d2:d1:d0).
inline void AddAcc(TLimb& c0, TLimb& c1, TLimb& c2, TLimb d0, TLimb d1, TLimb d2) {
    const TWide lo = static_cast<TWide>(c0) + d0;
    const TWide mid = static_cast<TWide>(c1) + d1 + static_cast<TLimb>(lo >> 64);
    c0 = static_cast<TLimb>(lo);
    c1 = static_cast<TLimb>(mid);
    c2 += d2 + static_cast<TLimb>(mid >> 64);
}

// The column's quotient limb: q[i] makes the low limb of the column zero, which is
// then shifted out.
inline void CloseLowColumn(TLimb& c0, TLimb& c1, TLimb& c2, TLimb* q, size_t i, const TLimb* m, TLimb n0) {
    q[i] = c0 * n0;
    MulAcc(c0, c1, c2, q[i], m[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
}

// r = t / R mod m from the high columns' limbs t[0 .. N) and the top carry: t + carry
// B^N lies below 2m, so one masked subtraction ends it. r may be t.
inline void FinalSubtract(TLimb* r, TLimb* t, TLimb carry, const TLimb* m, size_t n, TLimb* u) {
    const TLimb borrow = SubN(u, t, m, n);
    Select(r, u, t, n, 0 - (carry | (borrow ^ 1)));
}

// r = a b / R mod m for a, b < m; NT is N when known at compile time, else 0 and n
// holds it. w is 2N limbs of scratch; r may be a or b.
template <size_t NT>
void MontMulColumns(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb n0, size_t n, TLimb* w) {
    if (NT != 0)
        n = NT;
    TLimb* q = w;
    TLimb* t = w + n;
    TLimb c0 = 0, c1 = 0, c2 = 0;
    for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
        for (size_t j = 0; j < i; ++j) {
            MulAcc(c0, c1, c2, a[j], b[i - j]);
            MulAcc(c0, c1, c2, q[j], m[i - j]);
        }
        MulAcc(c0, c1, c2, a[i], b[0]);
        CloseLowColumn(c0, c1, c2, q, i, m, n0);
    }
    for (size_t i = n; i < 2 * n - 1; ++i) {
#pragma GCC unroll 4
        for (size_t j = i - n + 1; j < n; ++j) {
            MulAcc(c0, c1, c2, a[j], b[i - j]);
            MulAcc(c0, c1, c2, q[j], m[i - j]);
        }
        t[i - n] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    t[n - 1] = c0;
    FinalSubtract(r, t, c1, m, n, q);
}

// r = a^2 / R mod m for a < m; as MontMulColumns.
template <size_t NT>
void MontSqrColumns(TLimb* r, const TLimb* a, const TLimb* m, TLimb n0, size_t n, TLimb* w) {
    if (NT != 0)
        n = NT;
    TLimb* q = w;
    TLimb* t = w + n;
    TLimb c0 = 0, c1 = 0, c2 = 0;
    for (size_t i = 0; i < 2 * n - 1; ++i) {
        // The cross products a[j] a[i - j], j < i - j, once, then doubled.
        const size_t lo = i < n ? 0 : i - n + 1;
        TLimb d0 = 0, d1 = 0, d2 = 0;
#pragma GCC unroll 4
        for (size_t j = lo; j < i - j; ++j)
            MulAcc(d0, d1, d2, a[j], a[i - j]);
        d2 = (d2 << 1) | (d1 >> 63);
        d1 = (d1 << 1) | (d0 >> 63);
        d0 <<= 1;
        if (i % 2 == 0)
            MulAcc(d0, d1, d2, a[i / 2], a[i / 2]);
        AddAcc(c0, c1, c2, d0, d1, d2);
        if (i < n) {
#pragma GCC unroll 4
            for (size_t j = 0; j < i; ++j)
                MulAcc(c0, c1, c2, q[j], m[i - j]);
            CloseLowColumn(c0, c1, c2, q, i, m, n0);
        } else {
#pragma GCC unroll 4
            for (size_t j = i - n + 1; j < n; ++j)
                MulAcc(c0, c1, c2, q[j], m[i - j]);
            t[i - n] = c0;
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
    }
    t[n - 1] = c0;
    FinalSubtract(r, t, c1, m, n, q);
}

using TMontMulFn = void (*)(TLimb*, const TLimb*, const TLimb*, const TLimb*, TLimb, size_t, TLimb*);
using TMontSqrFn = void (*)(TLimb*, const TLimb*, const TLimb*, TLimb, size_t, TLimb*);

struct TMontKernels {
    TMontMulFn Mul;
    TMontSqrFn Sqr;
};

void MontMulAdxKernel(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb n0, size_t n, TLimb*) {
    MontMulAdx(r, a, b, m, n0, n);
}

void MontSqrAdxKernel(TLimb* r, const TLimb* a, const TLimb* m, TLimb n0, size_t n, TLimb*) {
    MontMulAdx(r, a, a, m, n0, n);
}

// The instance for a modulus of n limbs: the sizes of RSA and Diffie-Hellman moduli
// (1,024 to 4,096 bits, and halves of them for the CRT) are unrolled; 1,024 and 2,048
// bits go to the MULX/ADCX/ADOX rows where the processor-feature record allows them.
TMontKernels MontKernelsFor(size_t n) {
    if (MontMulAdxSupported(n) && CpuFeaturesIfStarted().Has(cfADX))
        return {&MontMulAdxKernel, &MontSqrAdxKernel};
    switch (n) {
    case 4:
        return {&MontMulColumns<4>, &MontSqrColumns<4>};
    case 8:
        return {&MontMulColumns<8>, &MontSqrColumns<8>};
    case 12:
        return {&MontMulColumns<12>, &MontSqrColumns<12>};
    case 16:
        return {&MontMulColumns<16>, &MontSqrColumns<16>};
    case 24:
        return {&MontMulColumns<24>, &MontSqrColumns<24>};
    case 32:
        return {&MontMulColumns<32>, &MontSqrColumns<32>};
    case 48:
        return {&MontMulColumns<48>, &MontSqrColumns<48>};
    case 64:
        return {&MontMulColumns<64>, &MontSqrColumns<64>};
    default:
        return {&MontMulColumns<0>, &MontSqrColumns<0>};
    }
}

// The exponent bits [pos, pos + count), count <= 6, as a number.
inline unsigned ExponentBits(const TLimb* e, size_t en, size_t pos, unsigned count) {
    const size_t limb = pos / 64;
    const unsigned offset = static_cast<unsigned>(pos % 64);
    TLimb v = e[limb] >> offset;
    if (offset + count > 64 && limb + 1 < en)
        v |= e[limb + 1] << (64 - offset);
    return static_cast<unsigned>(v & ((TLimb(1) << count) - 1));
}

// r = table[index] with every entry read, so the address pattern says nothing of
// the index.
void ScanTable(TLimb* r, const TLimb* table, size_t entries, size_t n, unsigned index) {
    std::fill(r, r + n, TLimb(0));
    for (size_t i = 0; i < entries; ++i) {
        const TLimb mask = ZeroMask(static_cast<TLimb>(i ^ index));
        const TLimb* entry = table + i * n;
        for (size_t j = 0; j < n; ++j)
            r[j] |= entry[j] & mask;
    }
}

// The products of the ladder in Montgomery form.
struct TMontgomeryOps {
    const TModulusData& Data;
    TLimb* T; // 2N
    TMontKernels Kernels = MontKernelsFor(Data.N);

    void Mul(TLimb* r, const TLimb* a, const TLimb* b) {
        if (a == b)
            Kernels.Sqr(r, a, Data.M.data(), Data.N0, Data.N, T);
        else
            Kernels.Mul(r, a, b, Data.M.data(), Data.N0, Data.N, T);
    }
    void Scan(TLimb* r, const TLimb* table, size_t entries, size_t n, unsigned index) {
        ScanTable(r, table, entries, n, index);
    }
};

// The products of the ladder as plain residues, reduced by Barrett.
struct TBarrettOps {
    const TModulusData& Data;
    TLimb* T;       // 2N
    TLimb* Scratch; // BarrettScratch(N)

    void Mul(TLimb* r, const TLimb* a, const TLimb* b) {
        const size_t n = Data.N;
        if (a == b)
            SqrBasecase(T, a, n);
        else
            MulBasecase(T, a, n, b, n);
        BarrettReduceN(r, T, Data, Scratch);
    }
    void Scan(TLimb* r, const TLimb* table, size_t entries, size_t n, unsigned index) {
        ScanTable(r, table, entries, n, index);
    }
};

// The products of the ladder in 52-bit digits, Montgomery form with R = 2^(52 D), on
// values kept below 2m (see QvBigIntegerIfma.h).
struct TIfmaOps {
    const TLimb* M; // the modulus in digits
    TLimb K0;       // -1/m mod 2^52
    size_t N;       // limbs of the modulus

    void Mul(TLimb* r, const TLimb* a, const TLimb* b) { IfmaMontMul(r, a, b, M, K0, N); }
    void Scan(TLimb* r, const TLimb* table, size_t entries, size_t, unsigned index) {
        IfmaScanTable(r, table, entries, index, N);
    }
};

// acc = x^e in the ops' form; table has 2^w entries of N limbs; one is 1 in that form.
template <class TOps>
void Ladder(TOps& ops, TLimb* acc, TLimb* tmp, TLimb* table, const TLimb* x, const TLimb* one, const TLimb* e,
            size_t en, size_t ebits, size_t n) {
    const unsigned w = WindowBits(ebits);
    const size_t entries = size_t(1) << w;
    std::copy(one, one + n, table);
    std::copy(x, x + n, table + n);
    for (size_t i = 2; i < entries; ++i) {
        if (i % 2 == 0)
            ops.Mul(table + i * n, table + (i / 2) * n, table + (i / 2) * n);
        else
            ops.Mul(table + i * n, table + (i - 1) * n, x);
    }
    size_t pos = (ebits - 1) / w * w;
    ops.Scan(acc, table, entries, n, ExponentBits(e, en, pos, static_cast<unsigned>(ebits - pos)));
    while (pos > 0) {
        pos -= w;
        for (unsigned s = 0; s < w; ++s)
            ops.Mul(acc, acc, acc);
        ops.Scan(tmp, table, entries, n, ExponentBits(e, en, pos, w));
        ops.Mul(acc, acc, tmp);
    }
}

// r = x^e mod m for x < m and an odd m on the 52-bit kernels; `words` is IfmaWords(N).
void ModPowIfma(TLimb* r, const TLimb* x, const TLimb* e, size_t en, size_t ebits, const TModulusData& data,
                size_t words) {
    const size_t n = data.N;
    const size_t entries = size_t(1) << WindowBits(ebits);
    // R^2 mod m for R = 2^(52 D): the remainder of 2^(104 D) by m (public values).
    const size_t bits = 104 * IfmaDigits(n);
    const size_t pn = bits / 64 + 1;
    TLimbs power(pn, 0);
    power[bits / 64] = TLimb(1) << (bits % 64);
    TLimbs quotient(pn - n + 1);
    TLimbs rr(n);
    DivRem(quotient.data(), rr.data(), power.data(), pn, data.M.data(), n);
    // One block for the rest: wiped when freed, since it holds powers of a secret.
    TLimbs work((entries + 7) * words + n);
    TLimb* table = work.data();
    TLimb* m = table + entries * words;
    TLimb* rrDigits = m + words;
    TLimb* one = rrDigits + words;
    TLimb* xm = one + words;
    TLimb* oneM = xm + words;
    TLimb* acc = oneM + words;
    TLimb* tmp = acc + words;
    TLimb* t = tmp + words; // n
    IfmaToDigits(m, data.M.data(), n);
    IfmaToDigits(rrDigits, rr.data(), n);
    IfmaToDigits(xm, x, n);
    one[0] = 1;
    TIfmaOps ops{m, data.N0 & ((TLimb(1) << 52) - 1), n};
    ops.Mul(xm, xm, rrDigits);
    ops.Mul(oneM, rrDigits, one);
    Ladder(ops, acc, tmp, table, xm, oneM, e, en, ebits, words);
    // Out of Montgomery form: acc / R is at most m, and m only when acc is 0 mod m.
    ops.Mul(acc, acc, one);
    IfmaFromDigits(r, acc, n);
    SubtractIfNotBelow(r, data.M.data(), n, t);
}

// r = x mod m for x of any length, as a Horner sum of N-limb chunks, each step one
// Barrett reduction of (acc B^N + chunk) < B^(2N).
void ReduceAny(TLimb* r, const TLimb* x, size_t xn, const TModulusData& data, TLimb* wide, TLimb* scratch) {
    const size_t n = data.N;
    std::fill(r, r + n, TLimb(0));
    size_t chunks = (xn + n - 1) / n;
    while (chunks-- > 0) {
        const size_t from = chunks * n;
        const size_t len = std::min(n, xn - from);
        std::fill(wide, wide + 2 * n, TLimb(0));
        std::copy(x + from, x + from + len, wide);
        std::copy(r, r + n, wide + n);
        BarrettReduceN(r, wide, data, scratch);
    }
}

// a := a >> count over its n limbs; returns the new used length.
size_t ShiftDown(TLimbs& a, size_t n, size_t count) {
    const size_t limbs = count / 64;
    const unsigned bits = static_cast<unsigned>(count % 64);
    if (limbs >= n)
        return 0;
    if (limbs != 0)
        std::copy(a.begin() + static_cast<ptrdiff_t>(limbs), a.begin() + static_cast<ptrdiff_t>(n),
                  a.begin());
    n -= limbs;
    if (bits != 0)
        RShift(a.data(), a.data(), n, bits);
    return Normalized(a.data(), n);
}

size_t TrailingZeros(const TLimbs& a, size_t n) {
    size_t i = 0;
    while (i < n && a[i] == 0)
        ++i;
    return i == n ? 0 : 64 * i + static_cast<size_t>(std::countr_zero(a[i]));
}

int CompareLengths(const TLimbs& a, size_t an, const TLimbs& b, size_t bn) {
    if (an != bn)
        return an > bn ? 1 : -1;
    return Compare(a.data(), b.data(), an);
}

} // namespace

void PrepareModulus(TModulusData& data, const TLimb* m, size_t n) {
    data.N = n;
    data.M.assign(m, m + n);
    data.M.push_back(0);
    // B^(2N) divided by m gives Barrett's constant, and its remainder is Montgomery's R^2.
    TLimbs power(2 * n + 1, 0);
    power[2 * n] = 1;
    TLimbs rr(n, 0);
    TLimbs mu;
    if (n == 1) {
        mu.assign(2 * n + 1, 0);
        rr[0] = DivRem1(mu.data(), power.data(), power.size(), m[0]);
    } else {
        mu.assign(n + 2, 0);
        DivRem(mu.data(), rr.data(), power.data(), power.size(), m, n);
    }
    mu.resize(n + 2, 0);
    data.Mu = std::move(mu);
    data.Odd = (m[0] & 1) != 0;
    if (!data.Odd)
        return;
    // Newton's iteration doubles the correct low bits of the inverse: 3 from the
    // start (an odd square is 1 mod 8), 96 after five steps.
    TLimb inv = m[0];
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m[0] * inv;
    data.N0 = 0 - inv;
    data.RR = std::move(rr);
    TLimbs t(2 * n);
    data.RRR.assign(n, 0);
    MontMul(data.RRR.data(), data.RR.data(), data.RR.data(), data, t.data());
    TLimbs unit(n, 0);
    unit[0] = 1;
    data.One.assign(n, 0);
    MontMul(data.One.data(), data.RR.data(), unit.data(), data, t.data());
}

size_t BarrettScratch(size_t n) {
    return (2 * n + 3) + (2 * n + 2) + 2 * (n + 1);
}

void BarrettReduceN(TLimb* r, const TLimb* x, const TModulusData& data, TLimb* scratch) {
    const size_t n = data.N;
    TLimb* q2 = scratch;        // 2N + 3
    TLimb* p = q2 + 2 * n + 3;  // 2N + 2
    TLimb* rem = p + 2 * n + 2; // N + 1
    TLimb* t = rem + n + 1;     // N + 1
    // q3 = floor(floor(x / B^(N-1)) mu / B^(N+1)) lies at most two below x div m.
    MulBasecase(q2, data.Mu.data(), n + 2, x + n - 1, n + 1);
    const TLimb* q3 = q2 + n + 1;
    MulBasecase(p, q3, n + 2, data.M.data(), n);
    // x - q3 m is below 3m < B^(N+1): the low N + 1 limbs of each side suffice.
    SubN(rem, x, p, n + 1);
    SubtractIfNotBelow(rem, data.M.data(), n + 1, t);
    SubtractIfNotBelow(rem, data.M.data(), n + 1, t);
    std::copy(rem, rem + n, r);
}

void MontMul(TLimb* r, const TLimb* a, const TLimb* b, const TModulusData& data, TLimb* t) {
    const size_t n = data.N;
    if (a == b)
        SqrBasecase(t, a, n);
    else
        MulBasecase(t, a, n, b, n);
    Redc(r, t, data);
}

unsigned WindowBits(size_t ebits) {
    // Six-bit windows save fewer products than their longer table scans cost below
    // this.
    if (ebits >= 3072)
        return 6;
    if (ebits >= 512)
        return 5;
    if (ebits >= 160)
        return 4;
    if (ebits >= 48)
        return 3;
    if (ebits >= 12)
        return 2;
    return 1;
}

void ModPowN(TLimb* r, const TLimb* base, size_t bn, const TLimb* e, size_t en, size_t ebits,
             const TModulusData& data) {
    const size_t n = data.N;
    const size_t entries = size_t(1) << WindowBits(ebits);
    // One block for everything: wiped when freed, since it holds powers of a secret.
    TLimbs work(entries * n + 6 * n + BarrettScratch(n));
    TLimb* table = work.data();
    TLimb* x = table + entries * n;
    TLimb* acc = x + n;
    TLimb* tmp = acc + n;
    TLimb* one = tmp + n;
    TLimb* t = one + n; // 2N
    TLimb* scratch = t + 2 * n;
    ReduceAny(x, base, bn, data, t, scratch);
    const size_t words = data.Odd ? IfmaWords(n) : 0;
    if (words != 0 && CpuFeaturesIfStarted().Has(cfAVX512IFMA)) {
        ModPowIfma(r, x, e, en, ebits, data, words);
        // What the products spilled lies below this frame; the other kernels wipe
        // their own buffers.
        IfmaScrubStack();
        return;
    }
    if (data.Odd) {
        TMontgomeryOps ops{data, t};
        ops.Mul(x, x, data.RR.data());
        Ladder(ops, acc, tmp, table, x, data.One.data(), e, en, ebits, n);
        // Out of Montgomery form: multiply by 1.
        one[0] = 1;
        ops.Mul(r, acc, one);
    } else {
        TBarrettOps ops{data, t, scratch};
        one[0] = 1;
        Ladder(ops, acc, tmp, table, x, one, e, en, ebits, n);
        std::copy(acc, acc + n, r);
    }
}

size_t BinaryGcd(TLimbs& a, TLimbs& b) {
    size_t an = Normalized(a.data(), a.size());
    size_t bn = Normalized(b.data(), b.size());
    if (an == 0) {
        a.swap(b);
        return bn;
    }
    if (bn == 0)
        return an;
    const size_t za = TrailingZeros(a, an);
    const size_t zb = TrailingZeros(b, bn);
    const size_t shift = std::min(za, zb);
    an = ShiftDown(a, an, za);
    bn = ShiftDown(b, bn, zb);
    // Both odd from here: the difference of two odd values is even and shrinks.
    for (;;) {
        const int cmp = CompareLengths(a, an, b, bn);
        if (cmp == 0)
            break;
        if (cmp < 0) {
            a.swap(b);
            std::swap(an, bn);
        }
        const TLimb borrow = SubN(a.data(), a.data(), b.data(), bn);
        if (an > bn)
            Sub1(a.data() + bn, a.data() + bn, an - bn, borrow);
        an = Normalized(a.data(), an);
        an = ShiftDown(a, an, TrailingZeros(a, an));
    }
    if (shift == 0)
        return an;
    const size_t limbs = shift / 64;
    const unsigned bits = static_cast<unsigned>(shift % 64);
    TLimbs r(an + limbs + 1, 0);
    if (bits != 0)
        r[an + limbs] = LShift(r.data() + limbs, a.data(), an, bits);
    else
        std::copy(a.begin(), a.begin() + static_cast<ptrdiff_t>(an),
                  r.begin() + static_cast<ptrdiff_t>(limbs));
    a.swap(r);
    return Normalized(a.data(), a.size());
}

} // namespace BigLimbs
} // namespace tessaly
