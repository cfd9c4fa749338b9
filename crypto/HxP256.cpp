/*
 * Computes on the P-256 curve with four-limb values: multiples of the base point and of other
 * points, the sum u1 G + u2 Q that signature verification compares, and inverses modulo the group
 * order. Big integers come in through Load, coordinates are moved to Montgomery form, Jacobian
 * formulas run over one of two field kernels, and Finish converts back to plain affine numbers.
 * Both kernels return fully reduced values in the same representation, so they can share one
 * base-point table, the one lasting state. Secret-scalar paths read whole tables and choose by
 * masks; paths for public points branch.
 */
#include "crypto/HxP256.h"

#include <array>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/QvBitUtils.h"
#include "crypto/QvCarry.h"
#include "crypto/QvCpuFeatures.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace P256 {

namespace {

using u128 = unsigned __int128;
using TFe = std::array<uint64_t, 4>;

// Limbs run from least to most significant throughout. p is 2^256 - 2^224 + 2^192 + 2^96 - 1: the
// low 96 bits are ones, the next 96 are zeros, and the top word is 2^64 - 2^32 + 1. ReduceStep and
// the chain in Inverse are written for exactly this shape.
constexpr TFe kP = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
constexpr TFe kOne = {0x0000000000000001ull, 0xffffffff00000000ull, 0xffffffffffffffffull,
                      0x00000000fffffffeull}; // R mod p, R = 2^256
constexpr TFe kR2 = {0x0000000000000003ull, 0xfffffffbffffffffull, 0xfffffffffffffffeull,
                     0x00000004fffffffdull}; // R^2 mod p
// The order of the base point, prime, and the modulus of the scalar routines. It is a little below
// p, which is why SumMatches has to consider r + n as well as r.
constexpr TFe kN = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull,
                    0xffffffff00000000ull};
// The curve's b as a plain number. IsCurve compares it; the addition and doubling formulas never
// use it.
constexpr TFe kB = {0x3bce3c3e27d2604bull, 0x651d06b0cc53b0f6ull, 0xb3ebbd55769886bcull,
                    0x5ac635d8aa3a93e7ull};
// The base point as plain numbers, so IsCurve and IsBasePoint can compare loaded input directly;
// BuildBaseTable converts it to Montgomery form before computing with it.
constexpr TFe kGx = {0xf4a13945d898c296ull, 0x77037d812deb33a0ull, 0xf8bce6e563a440f2ull,
                     0x6b17d1f2e12c4247ull};
constexpr TFe kGy = {0xcbb6406837bf51f5ull, 0x2bce33576b315eceull, 0x8ee7eb4a7c0f9e16ull,
                     0x4fe342e2fe1a7f9bull};

// All ones when a == b, without a branch.
inline uint64_t EqualMask(uint64_t a, uint64_t b) {
    // For d != 0 either d or its negative has the top bit set, so the shift gives 1 and the result
    // is 0; for d = 0 it gives 0, and 0 - 1 wraps to all ones. With d = 4, -4 is
    // 0xfffffffffffffffc and supplies the bit.
    const uint64_t d = a ^ b;
    return ((d | (0 - d)) >> 63) - 1;
}

// All ones when a is zero. As a test modulo p this relies on fully reduced values: p itself is
// zero in the field too but would read as nonzero here.
inline uint64_t ZeroMask(const TFe& a) {
    return EqualMask(a[0] | a[1] | a[2] | a[3], 0);
}

// Copies a into r where mask is all ones and leaves r as it was where mask is 0; the same reads
// and writes happen either way. Other masks would mix bits of both.
inline void Select(TFe& r, const TFe& a, uint64_t mask) {
    for (int i = 0; i < 4; ++i)
        r[i] ^= (r[i] ^ a[i]) & mask;
}

// r = (top : t) - m when that does not borrow, else t: for values below 2m. Both the
// field (p) and the scalars (n) end their Montgomery products with it.
inline void ReduceOnce(TFe& r, ull t0, ull t1, ull t2, ull t3, ull top, const TFe& m = kP) {
    ull d0, d1, d2, d3, x;
    unsigned char b = SubBorrow(0, t0, m[0], &d0);
    b = SubBorrow(b, t1, m[1], &d1);
    b = SubBorrow(b, t2, m[2], &d2);
    b = SubBorrow(b, t3, m[3], &d3);
    // top takes part in the borrow chain. For 2^256 + 3 the limbs hold 3 and borrow, top = 1
    // absorbs it, and the difference is kept; for plain 3 the borrow survives and t is kept.
    b = SubBorrow(b, top, 0, &x);
    const uint64_t keep = 0 - uint64_t(b);
    r[0] = (t0 & keep) | (d0 & ~keep);
    r[1] = (t1 & keep) | (d1 & ~keep);
    r[2] = (t2 & keep) | (d2 & ~keep);
    r[3] = (t3 & keep) | (d3 & ~keep);
}

// r = a + b mod p for a, b below p.
inline void Add(TFe& r, const TFe& a, const TFe& b) {
    // The sum of two values below p can pass 2^256, since p is close to it, so the carry travels
    // on as the fifth word. r is written last and may be a or b.
    ull t0, t1, t2, t3;
    unsigned char c = AddCarry(0, a[0], b[0], &t0);
    c = AddCarry(c, a[1], b[1], &t1);
    c = AddCarry(c, a[2], b[2], &t2);
    c = AddCarry(c, a[3], b[3], &t3);
    ReduceOnce(r, t0, t1, t2, t3, c);
}

// r = a - b mod p for a, b below p; negation is written as Sub from zero. r is assigned at the
// end, so it may alias an input.
inline void Sub(TFe& r, const TFe& a, const TFe& b) {
    ull t0, t1, t2, t3;
    unsigned char c = SubBorrow(0, a[0], b[0], &t0);
    c = SubBorrow(c, a[1], b[1], &t1);
    c = SubBorrow(c, a[2], b[2], &t2);
    c = SubBorrow(c, a[3], b[3], &t3);
    // A borrow means the limbs hold a - b + 2^256; adding p then produces a carry that is dropped
    // and takes the excess with it. For 2 - 5 the limbs hold 2^256 - 3 and end as p - 3.
    const uint64_t mask = 0 - uint64_t(c);
    c = AddCarry(0, t0, kP[0] & mask, &t0);
    c = AddCarry(c, t1, kP[1] & mask, &t1);
    c = AddCarry(c, t2, kP[2] & mask, &t2);
    AddCarry(c, t3, kP[3] & mask, &t3);
    r = TFe{t0, t1, t2, t3};
}

// (t0 .. t4) += a b, the carry out into t5.
inline void RowMulAdd(ull& t0, ull& t1, ull& t2, ull& t3, ull& t4, ull& t5, const TFe& a, ull b) {
    const u128 m0 = u128(a[0]) * b, m1 = u128(a[1]) * b, m2 = u128(a[2]) * b, m3 = u128(a[3]) * b;
    unsigned char c = AddCarry(0, t0, ull(m0), &t0);
    c = AddCarry(c, t1, ull(m1), &t1);
    c = AddCarry(c, t2, ull(m2), &t2);
    c = AddCarry(c, t3, ull(m3), &t3);
    c = AddCarry(c, t4, 0, &t4);
    // t5 is overwritten, not added to, so whatever it held is lost; RowMulAddAcc exists for that
    // reason. The total is below 2^321, so t5 ends as 0 or 1.
    t5 = c;
    c = AddCarry(0, t1, ull(m0 >> 64), &t1);
    c = AddCarry(c, t2, ull(m1 >> 64), &t2);
    c = AddCarry(c, t3, ull(m2 >> 64), &t3);
    c = AddCarry(c, t4, ull(m3 >> 64), &t4);
    t5 += c;
}

// (t0 .. t5) + t0 p, shifted down a word. The quotient digit of a Montgomery step is
// t0 itself (-p^-1 = 1 mod 2^64), and t0 + t0 p = t0 2^96 + t0 p3 2^192 with
// p3 = 2^64 - 2^32 + 1 (p's top word): one product per step.
inline void ReduceStep(ull t0, ull& t1, ull& t2, ull& t3, ull& t4, ull& t5) {
    // t0 is not cleared, because the step makes that word zero by construction and the caller
    // moves on to t1. For t0 = 1 the step adds 2^32 to t1, nothing to t2, and p3 to t3.
    const u128 m = u128(t0) * kP[3];
    unsigned char c = AddCarry(0, t1, t0 << 32, &t1);
    c = AddCarry(c, t2, t0 >> 32, &t2);
    c = AddCarry(c, t3, ull(m), &t3);
    c = AddCarry(c, t4, ull(m >> 64), &t4);
    t5 += c;
}

#if defined(__x86_64__)
constexpr uint64_t kP3 = 0xffffffff00000001ull;

// RowMulAdd and ReduceStep in one: (t0 .. t5) = ((t0 .. t4) + a b + q p) with q = the
// new t0, t5 fresh. Written out because GCC keeps the carries of the C form in
// registers it must save and restore; a product costs a fifth less so.
inline void MulStep(ull& t0, ull& t1, ull& t2, ull& t3, ull& t4, ull& t5, const uint64_t* a, ull b) {
    // c carries the high half of one column into the next. A column adds at most two words to a 64
    // by 64 bit product, and (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1, so the adcq into rdx never
    // overflows.
    ull c;
    // t5 and c are marked early-clobber since they are written while inputs are still to be read.
    // The unnamed memory operand tells the compiler that the four words behind a are read; the
    // address alone would not.
    __asm__("movq 0(%[a]), %%rax\n\t"
            "mulq %[b]\n\t"
            "addq %%rax, %[t0]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[b]\n\t"
            "addq %[c], %[t1]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t1]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[b]\n\t"
            "addq %[c], %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[b]\n\t"
            "addq %[c], %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "addq %%rdx, %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            // q = t0: add q 2^96 and q p3 2^192 (see ReduceStep).
            "movq %[t0], %%rax\n\t"
            "mulq %[p3]\n\t"
            "movq %[t0], %[c]\n\t"
            "shlq $32, %[c]\n\t"
            "shrq $32, %[t0]\n\t"
            "addq %[c], %[t1]\n\t"
            "adcq %[t0], %[t2]\n\t"
            "adcq %%rax, %[t3]\n\t"
            "adcq %%rdx, %[t4]\n\t"
            "adcq $0, %[t5]"
            : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "=&r"(t5),
              [c] "=&r"(c)
            : [a] "r"(a), [b] "r"(b), [p3] "m"(kP3), "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
            : "rax", "rdx", "cc");
}
#endif

// Montgomery product a b / 2^256 mod p for a, b below p; r may alias a or b. Each
// step's sum stays below p (2^65 + 2), inside six words.
inline void MulQ(TFe& r, const TFe& a, const TFe& b) {
    // The accumulator slides: step i works on words i to i + 5 and finishes with word i, so the
    // next step begins one word higher and nothing has to be moved.
    ull w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, w5 = 0, w6 = 0, w7 = 0, w8 = 0;
    const ull b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
#if defined(__x86_64__)
    MulStep(w0, w1, w2, w3, w4, w5, a.data(), b0);
    MulStep(w1, w2, w3, w4, w5, w6, a.data(), b1);
    MulStep(w2, w3, w4, w5, w6, w7, a.data(), b2);
    MulStep(w3, w4, w5, w6, w7, w8, a.data(), b3);
#else
    RowMulAdd(w0, w1, w2, w3, w4, w5, a, b0);
    ReduceStep(w0, w1, w2, w3, w4, w5);
    RowMulAdd(w1, w2, w3, w4, w5, w6, a, b1);
    ReduceStep(w1, w2, w3, w4, w5, w6);
    RowMulAdd(w2, w3, w4, w5, w6, w7, a, b2);
    ReduceStep(w2, w3, w4, w5, w6, w7);
    RowMulAdd(w3, w4, w5, w6, w7, w8, a, b3);
    ReduceStep(w3, w4, w5, w6, w7, w8);
#endif
    // The sum is a b / 2^256 plus less than p, therefore below 2p, which is the precondition of
    // ReduceOnce.
    ReduceOnce(r, w4, w5, w6, w7, w8);
}

// a^2 / 2^256 mod p: the six cross products once and doubled, the four squares, then
// the low half reduced by four steps and the high half (below p) added.
inline void SqrQ(TFe& r, const TFe& a) {
    // The products a[i] a[j] with i < j are summed by columns into w1 .. w6, h holding the carry
    // word. a[0] a[1] starts at word 1, a[2] a[3] ends in word 6.
    u128 m = u128(a[0]) * a[1];
    ull w1 = ull(m), h = ull(m >> 64);
    m = u128(a[0]) * a[2] + h;
    ull w2 = ull(m);
    h = ull(m >> 64);
    m = u128(a[0]) * a[3] + h;
    ull w3 = ull(m), w4 = ull(m >> 64);
    m = u128(a[1]) * a[2] + w3;
    w3 = ull(m);
    h = ull(m >> 64);
    m = u128(a[1]) * a[3] + w4 + h;
    w4 = ull(m);
    ull w5 = ull(m >> 64);
    m = u128(a[2]) * a[3] + w5;
    w5 = ull(m);
    ull w6 = ull(m >> 64);
    // The doubling goes from the top word down, so that each shift still takes its low bit from a
    // neighbour not yet doubled.
    const ull w7 = w6 >> 63;
    w6 = (w6 << 1) | (w5 >> 63);
    w5 = (w5 << 1) | (w4 >> 63);
    w4 = (w4 << 1) | (w3 >> 63);
    w3 = (w3 << 1) | (w2 >> 63);
    w2 = (w2 << 1) | (w1 >> 63);
    w1 <<= 1;
    // a[i]^2 covers words 2i and 2i + 1, so the four squares do not overlap and one carry chain
    // adds them. As a^2 < 2^512, no carry leaves the top word.
    const u128 s0 = u128(a[0]) * a[0], s1 = u128(a[1]) * a[1], s2 = u128(a[2]) * a[2], s3 = u128(a[3]) * a[3];
    ull w0 = ull(s0), w7s = w7;
    unsigned char c = AddCarry(0, w1, ull(s0 >> 64), &w1);
    c = AddCarry(c, w2, ull(s1), &w2);
    c = AddCarry(c, w3, ull(s1 >> 64), &w3);
    c = AddCarry(c, w4, ull(s2), &w4);
    c = AddCarry(c, w5, ull(s2 >> 64), &w5);
    c = AddCarry(c, w6, ull(s3), &w6);
    AddCarry(c, w7s, ull(s3 >> 64), &w7s);
    ull e4 = 0, e5 = 0, e6 = 0, e7 = 0, e8 = 0;
    ReduceStep(w0, w1, w2, w3, e4, e5);
    ReduceStep(w1, w2, w3, e4, e5, e6);
    ReduceStep(w2, w3, e4, e5, e6, e7);
    ReduceStep(w3, e4, e5, e6, e7, e8);
    // The reduced low half is at most p and the high half is less than p - 1, so their sum is
    // below 2p and one conditional subtraction finishes.
    c = AddCarry(0, e4, w4, &e4);
    c = AddCarry(c, e5, w5, &e5);
    c = AddCarry(c, e6, w6, &e6);
    c = AddCarry(c, e7, w7s, &e7);
    ReduceOnce(r, e4, e5, e6, e7, e8 + c);
}

// ---- the scalar field: modulo n, Montgomery form with the same R = 2^256

constexpr ull kN0 = 0xccd1c8aaee00bc4full; // -n^-1 mod 2^64

// (t0 .. t4) += a v with the carry out added to t5.
inline void RowMulAddAcc(ull& t0, ull& t1, ull& t2, ull& t3, ull& t4, ull& t5, const TFe& a, ull v) {
    // RowMulAdd overwrites its last word. In MulModN that word already holds the carry of the row
    // before, so the new carry is caught in c5 and added.
    ull c5 = 0;
    RowMulAdd(t0, t1, t2, t3, t4, c5, a, v);
    t5 += c5;
}

// r = a b / 2^256 mod n for a, b below n, by the same sliding steps as MulQ. n lacks p's
// convenient shape, so each step multiplies to find its quotient digit and adds a full row of n.
inline void MulModN(TFe& r, const TFe& a, const TFe& b) {
    ull w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, w5 = 0, w6 = 0, w7 = 0, w8 = 0;
    const ull b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    RowMulAdd(w0, w1, w2, w3, w4, w5, a, b0);
    // w0 kN0 is -w0 / n mod 2^64, the multiple of n whose lowest word cancels w0. It has to be
    // taken after the row of b has gone into w0.
    RowMulAddAcc(w0, w1, w2, w3, w4, w5, kN, w0 * kN0);
    RowMulAdd(w1, w2, w3, w4, w5, w6, a, b1);
    RowMulAddAcc(w1, w2, w3, w4, w5, w6, kN, w1 * kN0);
    RowMulAdd(w2, w3, w4, w5, w6, w7, a, b2);
    RowMulAddAcc(w2, w3, w4, w5, w6, w7, kN, w2 * kN0);
    RowMulAdd(w3, w4, w5, w6, w7, w8, a, b3);
    RowMulAddAcc(w3, w4, w5, w6, w7, w8, kN, w3 * kN0);
    ReduceOnce(r, w4, w5, w6, w7, w8, kN);
}

// ---- the field on MULX, ADCX and ADOX (where the processor-feature record has "adx")
#if defined(__x86_64__)
constexpr uint64_t kP1 = 0x00000000ffffffffull;

// The end of both products below: Montgomery's reduction of the low half t0 .. t3
// (four steps, each with q the low word and one product, as ReduceStep), the high half
// t4 .. t7 added, and one subtraction of p kept where it does not borrow. The result
// is left in t3 .. t6.
#define TESSALY_P256_REDUCE                                                                                  \
    "movq %[t0], %%rdx\n\t"                                                                                  \
    "mulxq %[p3], %[x], %[y]\n\t"                                                                            \
    "shlq $32, %[t0]\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq %[t0], %[t1]\n\t"                                                                                  \
    "adcq %%rdx, %[t2]\n\t"                                                                                  \
    "adcq %[x], %[t3]\n\t"                                                                                   \
    "adcq $0, %[y]\n\t"                                                                                      \
    "movq %[t1], %%rdx\n\t"                                                                                  \
    "mulxq %[p3], %[x], %[t0]\n\t"                                                                           \
    "shlq $32, %[t1]\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq %[t1], %[t2]\n\t"                                                                                  \
    "adcq %%rdx, %[t3]\n\t"                                                                                  \
    "adcq %[x], %[y]\n\t"                                                                                    \
    "adcq $0, %[t0]\n\t"                                                                                     \
    "movq %[t2], %%rdx\n\t"                                                                                  \
    "mulxq %[p3], %[x], %[t1]\n\t"                                                                           \
    "shlq $32, %[t2]\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq %[t2], %[t3]\n\t"                                                                                  \
    "adcq %%rdx, %[y]\n\t"                                                                                   \
    "adcq %[x], %[t0]\n\t"                                                                                   \
    "adcq $0, %[t1]\n\t"                                                                                     \
    "movq %[t3], %%rdx\n\t"                                                                                  \
    "mulxq %[p3], %[x], %[t2]\n\t"                                                                           \
    "shlq $32, %[t3]\n\t"                                                                                    \
    "shrq $32, %%rdx\n\t"                                                                                    \
    "addq %[t3], %[y]\n\t"                                                                                   \
    "adcq %%rdx, %[t0]\n\t"                                                                                  \
    "adcq %[x], %[t1]\n\t"                                                                                   \
    "adcq $0, %[t2]\n\t"                                                                                     \
    "xorl %k[x], %k[x]\n\t"                                                                                  \
    "addq %[t4], %[y]\n\t"                                                                                   \
    "adcq %[t5], %[t0]\n\t"                                                                                  \
    "adcq %[t6], %[t1]\n\t"                                                                                  \
    "adcq %[t7], %[t2]\n\t"                                                                                  \
    "adcq $0, %[x]\n\t"                                                                                      \
    "movq %[y], %[t3]\n\t"                                                                                   \
    "movq %[t0], %[t4]\n\t"                                                                                  \
    "movq %[t1], %[t5]\n\t"                                                                                  \
    "movq %[t2], %[t6]\n\t"                                                                                  \
    "subq $-1, %[t3]\n\t"                                                                                    \
    "sbbq %[p1], %[t4]\n\t"                                                                                  \
    "sbbq $0, %[t5]\n\t"                                                                                     \
    "sbbq %[p3], %[t6]\n\t"                                                                                  \
    "sbbq $0, %[x]\n\t"                                                                                      \
    "cmovcq %[y], %[t3]\n\t"                                                                                 \
    "cmovcq %[t0], %[t4]\n\t"                                                                                \
    "cmovcq %[t1], %[t5]\n\t"                                                                                \
    "cmovcq %[t2], %[t6]\n\t"

// The whole product a b into t0 .. t7 on two carry chains: the low halves of the
// products on ADCX, the high halves on ADOX.
#define TESSALY_P256_PRODUCT                                                                                 \
    "movq 0(%[b]), %%rdx\n\t"                                                                                \
    "mulxq 0(%[a]), %[t0], %[t1]\n\t"                                                                        \
    "mulxq 8(%[a]), %[x], %[t2]\n\t"                                                                         \
    "addq %[x], %[t1]\n\t"                                                                                   \
    "mulxq 16(%[a]), %[x], %[t3]\n\t"                                                                        \
    "adcq %[x], %[t2]\n\t"                                                                                   \
    "mulxq 24(%[a]), %[x], %[t4]\n\t"                                                                        \
    "adcq %[x], %[t3]\n\t"                                                                                   \
    "adcq $0, %[t4]\n\t"                                                                                     \
    "movq 8(%[b]), %%rdx\n\t"                                                                                \
    "xorl %k[t5], %k[t5]\n\t"                                                                                \
    "mulxq 0(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t1]\n\t"                                                                                  \
    "adoxq %[y], %[t2]\n\t"                                                                                  \
    "mulxq 8(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "mulxq 16(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t4]\n\t"                                                                                  \
    "mulxq 24(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t4]\n\t"                                                                                  \
    "adoxq %[y], %[t5]\n\t"                                                                                  \
    "movl $0, %k[x]\n\t"                                                                                     \
    "adcxq %[x], %[t5]\n\t"                                                                                  \
    "movq 16(%[b]), %%rdx\n\t"                                                                               \
    "xorl %k[t6], %k[t6]\n\t"                                                                                \
    "mulxq 0(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "mulxq 8(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t4]\n\t"                                                                                  \
    "mulxq 16(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t4]\n\t"                                                                                  \
    "adoxq %[y], %[t5]\n\t"                                                                                  \
    "mulxq 24(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t5]\n\t"                                                                                  \
    "adoxq %[y], %[t6]\n\t"                                                                                  \
    "movl $0, %k[x]\n\t"                                                                                     \
    "adcxq %[x], %[t6]\n\t"                                                                                  \
    "movq 24(%[b]), %%rdx\n\t"                                                                               \
    "xorl %k[t7], %k[t7]\n\t"                                                                                \
    "mulxq 0(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t4]\n\t"                                                                                  \
    "mulxq 8(%[a]), %[x], %[y]\n\t"                                                                          \
    "adcxq %[x], %[t4]\n\t"                                                                                  \
    "adoxq %[y], %[t5]\n\t"                                                                                  \
    "mulxq 16(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t5]\n\t"                                                                                  \
    "adoxq %[y], %[t6]\n\t"                                                                                  \
    "mulxq 24(%[a]), %[x], %[y]\n\t"                                                                         \
    "adcxq %[x], %[t6]\n\t"                                                                                  \
    "adoxq %[y], %[t7]\n\t"                                                                                  \
    "movl $0, %k[x]\n\t"                                                                                     \
    "adcxq %[x], %[t7]\n\t"

// Montgomery product a b / 2^256 mod p for a, b below p: the whole product on two carry
// chains (low halves on ADCX, high halves on ADOX), then the reduction above.
inline void MulX(TFe& r, const TFe& a, const TFe& b) {
    // The macros refer to their operands by name. Within a product row the two carry chains stay
    // apart because ADCX uses just the carry flag, ADOX just the overflow flag, and MULX and MOV
    // neither. The xorl that clears a row's new top word also clears both flags for the row; at a
    // row's end zero is loaded with movl, since xorl would drop the pending carry.
    ull t0, t1, t2, t3, t4, t5, t6, t7, x, y;
    // In the reduction a cancelled word's register is reused for a later high half, so the live
    // words end up in y, t0, t1, t2. Subtracting p starts with subq $-1 because p's lowest word is
    // 2^64 - 1. The memory clobber stands for the words behind a and b, which are passed as
    // addresses.
    __asm__(TESSALY_P256_PRODUCT TESSALY_P256_REDUCE
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y)
            : [a] "r"(a.data()), [b] "r"(b.data()), [p1] "m"(kP1), [p3] "m"(kP3)
            : "rdx", "cc", "memory");
    r = TFe{t3, t4, t5, t6};
}

// a^2 / 2^256 mod p: the six cross products once, doubled, the four squares added,
// then the reduction above.
inline void SqrX(TFe& r, const TFe& a) {
    ull t0, t1, t2, t3, t4, t5, t6, t7, x, y;
    // One carry runs through the additions of all four squares: the movq and mulxq between them
    // leave the flags as they are. An instruction that writes flags must not be put between those
    // adcq lines.
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[x], %[t3]\n\t"
            "addq %[x], %[t2]\n\t"
            "mulxq 24(%[a]), %[x], %[t4]\n\t"
            "adcq %[x], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "mulxq 16(%[a]), %[x], %[y]\n\t"
            "adcxq %[x], %[t3]\n\t"
            "adoxq %[y], %[t4]\n\t"
            "mulxq 24(%[a]), %[x], %[y]\n\t"
            "adcxq %[x], %[t4]\n\t"
            "adoxq %[y], %[t5]\n\t"
            "movl $0, %k[x]\n\t"
            "adcxq %[x], %[t5]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[x], %[t6]\n\t"
            "addq %[x], %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t"
            "adcq %[t2], %[t2]\n\t"
            "adcq %[t3], %[t3]\n\t"
            "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t"
            "adcq %[t6], %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[y]\n\t"
            "addq %[y], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[x], %[y]\n\t"
            "adcq %[x], %[t2]\n\t"
            "adcq %[y], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[x], %[y]\n\t"
            "adcq %[x], %[t4]\n\t"
            "adcq %[y], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[x], %[y]\n\t"
            "adcq %[x], %[t6]\n\t"
            "adcq %[y], %[t7]\n\t" TESSALY_P256_REDUCE
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y)
            : [a] "r"(a.data()), [p1] "m"(kP1), [p3] "m"(kP3)
            : "rdx", "cc", "memory");
    r = TFe{t3, t4, t5, t6};
}
// Montgomery's reduction modulo n of the product in t0 .. t7: four rows q m, q the low
// word times -1/n, each freeing the word it clears for the row's top word; then the high
// half added and one subtraction of n kept where it does not borrow. The result is
// left in t4 .. t7.
#define TESSALY_N_REDUCE                                                                                     \
    "movq %[t0], %%rdx\n\t"                                                                                  \
    "imulq %[n0], %%rdx\n\t"                                                                                 \
    "xorl %k[y], %k[y]\n\t"                                                                                  \
    "mulxq %[m0], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t0]\n\t"                                                                                  \
    "adoxq %[y], %[t1]\n\t"                                                                                  \
    "mulxq %[m1], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t1]\n\t"                                                                                  \
    "adoxq %[y], %[t2]\n\t"                                                                                  \
    "mulxq %[m2], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "mulxq %[m3], %[x], %[t0]\n\t"                                                                           \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "movl $0, %k[y]\n\t"                                                                                     \
    "adoxq %[y], %[t0]\n\t"                                                                                  \
    "adcxq %[y], %[t0]\n\t"                                                                                  \
    "movq %[t1], %%rdx\n\t"                                                                                  \
    "imulq %[n0], %%rdx\n\t"                                                                                 \
    "xorl %k[y], %k[y]\n\t"                                                                                  \
    "mulxq %[m0], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t1]\n\t"                                                                                  \
    "adoxq %[y], %[t2]\n\t"                                                                                  \
    "mulxq %[m1], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "mulxq %[m2], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t0]\n\t"                                                                                  \
    "mulxq %[m3], %[x], %[t1]\n\t"                                                                           \
    "adcxq %[x], %[t0]\n\t"                                                                                  \
    "movl $0, %k[y]\n\t"                                                                                     \
    "adoxq %[y], %[t1]\n\t"                                                                                  \
    "adcxq %[y], %[t1]\n\t"                                                                                  \
    "movq %[t2], %%rdx\n\t"                                                                                  \
    "imulq %[n0], %%rdx\n\t"                                                                                 \
    "xorl %k[y], %k[y]\n\t"                                                                                  \
    "mulxq %[m0], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "mulxq %[m1], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t0]\n\t"                                                                                  \
    "mulxq %[m2], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t0]\n\t"                                                                                  \
    "adoxq %[y], %[t1]\n\t"                                                                                  \
    "mulxq %[m3], %[x], %[t2]\n\t"                                                                           \
    "adcxq %[x], %[t1]\n\t"                                                                                  \
    "movl $0, %k[y]\n\t"                                                                                     \
    "adoxq %[y], %[t2]\n\t"                                                                                  \
    "adcxq %[y], %[t2]\n\t"                                                                                  \
    "movq %[t3], %%rdx\n\t"                                                                                  \
    "imulq %[n0], %%rdx\n\t"                                                                                 \
    "xorl %k[y], %k[y]\n\t"                                                                                  \
    "mulxq %[m0], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t3]\n\t"                                                                                  \
    "adoxq %[y], %[t0]\n\t"                                                                                  \
    "mulxq %[m1], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t0]\n\t"                                                                                  \
    "adoxq %[y], %[t1]\n\t"                                                                                  \
    "mulxq %[m2], %[x], %[y]\n\t"                                                                            \
    "adcxq %[x], %[t1]\n\t"                                                                                  \
    "adoxq %[y], %[t2]\n\t"                                                                                  \
    "mulxq %[m3], %[x], %[t3]\n\t"                                                                           \
    "adcxq %[x], %[t2]\n\t"                                                                                  \
    "movl $0, %k[y]\n\t"                                                                                     \
    "adoxq %[y], %[t3]\n\t"                                                                                  \
    "adcxq %[y], %[t3]\n\t"                                                                                  \
    "xorl %k[x], %k[x]\n\t"                                                                                  \
    "addq %[t4], %[t0]\n\t"                                                                                  \
    "adcq %[t5], %[t1]\n\t"                                                                                  \
    "adcq %[t6], %[t2]\n\t"                                                                                  \
    "adcq %[t7], %[t3]\n\t"                                                                                  \
    "adcq $0, %[x]\n\t"                                                                                      \
    "movq %[t0], %[t4]\n\t"                                                                                  \
    "movq %[t1], %[t5]\n\t"                                                                                  \
    "movq %[t2], %[t6]\n\t"                                                                                  \
    "movq %[t3], %[t7]\n\t"                                                                                  \
    "subq %[m0], %[t4]\n\t"                                                                                  \
    "sbbq %[m1], %[t5]\n\t"                                                                                  \
    "sbbq %[m2], %[t6]\n\t"                                                                                  \
    "sbbq %[m3], %[t7]\n\t"                                                                                  \
    "sbbq $0, %[x]\n\t"                                                                                      \
    "cmovcq %[t0], %[t4]\n\t"                                                                                \
    "cmovcq %[t1], %[t5]\n\t"                                                                                \
    "cmovcq %[t2], %[t6]\n\t"                                                                                \
    "cmovcq %[t3], %[t7]\n\t"

// Montgomery product a b / 2^256 mod n for a, b below n (as MulModN).
inline void MulModNX(TFe& r, const TFe& a, const TFe& b) {
    // In the reduction modulo n, adding q m[0] turns a row's lowest word into zero, so its
    // register is free before the row ends and takes the high half of q m[3]. Both pending carries
    // are then added to it, one per chain, with y zeroed by movl to keep the flags.
    ull t0, t1, t2, t3, t4, t5, t6, t7, x, y;
    __asm__(TESSALY_P256_PRODUCT TESSALY_N_REDUCE
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y)
            : [a] "r"(a.data()), [b] "r"(b.data()), [m0] "m"(kN[0]), [m1] "m"(kN[1]), [m2] "m"(kN[2]),
              [m3] "m"(kN[3]), [n0] "m"(kN0)
            : "rdx", "cc", "memory");
    r = TFe{t4, t5, t6, t7};
}
#endif

// The two field kernels the point routines are built on, chosen once per operation.
struct TFieldQ {
    static void Mul(TFe& r, const TFe& a, const TFe& b) { MulQ(r, a, b); }
    static void Sqr(TFe& r, const TFe& a) { SqrQ(r, a); }
};

#if defined(__x86_64__)
// The kernel on MULX, ADCX and ADOX. It has to stay behind UseMulx: a processor without these
// instructions faults on the first product.
struct TFieldX {
    static void Mul(TFe& r, const TFe& a, const TFe& b) { MulX(r, a, b); }
    static void Sqr(TFe& r, const TFe& a) { SqrX(r, a); }
};
#endif

// A value below 2^256; seInvalidInputArgs for a negative or longer one.
TFe Load(const TBigInteger& v) {
    // The test is on bit length, not against p or n, so a value such as p itself passes unreduced.
    if (v.IsNegative() || v.BitCount() > 256)
        throw EHxError(seInvalidInputArgs);
    TFe r{};
    // Limbs the integer does not have stay zero from the initializer, so a short value is padded
    // at the top; the number 5 becomes {5, 0, 0, 0}.
    const int n = v.ArrayLength() / 2;
    for (int i = 0; i < 4 && i < n; ++i)
        r[size_t(i)] = v.Limbs()[i];
    return r;
}

TBigInteger Store(const TFe& v) {
    return TBigInteger::CreateFromMagnitude(TBigInteger::TLimbs(v.begin(), v.end()), false);
}

// ---- points: Jacobian (x = X/Z^2, y = Y/Z^3), infinity where Z = 0.

struct TJac {
    // Coordinates are in Montgomery form and below p. One point has many triples, (X, Y, Z) and
    // (4X, 8Y, 2Z) for example, so AddCt and SumMatches cross-multiply by powers of Z instead of
    // comparing members.
    TFe X, Y, Z;
};

// A finite point with Z = 1 understood, in Montgomery form. It has no way to say infinity, so
// AddMixedCt takes that as a separate mask.
struct TAff {
    TFe X, Y;
};

inline void SelectJac(TJac& r, const TJac& a, uint64_t mask) {
    Select(r.X, a.X, mask);
    Select(r.Y, a.Y, mask);
    Select(r.Z, a.Z, mask);
}

TJac Infinity() {
    return TJac{kOne, kOne, TFe{}};
}

// ---- scalars: signed windows

// The scalar's limbs and a zero limb above, so a window may read past bit 255.
struct TScalar {
    // WindowBits reads W[4] for the topmost windows: with w = 6 and i = 42 the window begins at
    // bit 251 and runs to bit 257.
    uint64_t W[5] = {};
    ~TScalar() { SecureZero(W, sizeof W); }
};

// Load refuses a negative or overlong k with seInvalidInputArgs, but k below n is the caller's
// part; ScalarInRange tests it. W[4] keeps the zero it was made with.
void LoadScalar(const TBigInteger& k, TScalar& s) {
    const TFe v = Load(k);
    for (int i = 0; i < 4; ++i)
        s.W[i] = v[size_t(i)];
}

// The w + 1 bits from bit w i - 1 up (bit -1 reads as zero): the input of window i.
inline uint64_t WindowBits(const TScalar& k, int w, int i) {
    // Neighbouring windows share a bit, so w new bits need a mask of w + 1. With w = 6 window 0
    // gives bits 0 .. 5 above a zero, and window 1 gives bits 5 .. 11.
    const uint64_t mask = (uint64_t(1) << (w + 1)) - 1;
    const int pos = w * i - 1;
    if (pos < 0)
        return (k.W[0] << 1) & mask;
    // Window 10 of width 6 starts at bit 59: limb 0 supplies bits 59 .. 63 and limb 1 its lowest
    // two, shifted up by 5. off is above zero whenever the second limb is read, so the shift stays
    // below 64. The branch follows from w and i, not from the scalar.
    const int limb = pos / 64, off = pos % 64;
    uint64_t v = k.W[limb] >> off;
    if (off + w + 1 > 64)
        v |= k.W[limb + 1] << (64 - off);
    return v & mask;
}

// Booth's recoding of one window: a digit of magnitude up to 2^(w-1) and its sign,
// computed without a branch.
inline void Booth(uint64_t in, int w, uint64_t& sign, uint64_t& digit) {
    // s is all ones when the window's top bit is set, which makes the digit negative, and d is
    // then the complement of in. Halving d rounded up gives the magnitude. For w = 5: in = 3 gives
    // +2, in = 62 gives d = 1 and so -1, in = 32 gives -16. in = 63 gives digit 0 with the sign
    // set, which callers must treat as zero.
    const uint64_t s = ~((in >> w) - 1);
    uint64_t d = (uint64_t(1) << (w + 1)) - in - 1;
    d = (d & s) | (in & ~s);
    digit = (d >> 1) + (d & 1);
    sign = s;
}

// ---- the base point's table

constexpr int kBaseW = 6;
// A top window with its highest bit set would borrow from a next one; 43 windows of 6 bits reach
// up to bit 257, where the scalar reads as zero, so the last digit is never negative.
constexpr int kBaseWindows = (256 + kBaseW) / kBaseW; // 43: the recoding needs bit 256
constexpr int kBaseEntries = 1 << (kBaseW - 1);       // 32

// 1376 points of 64 bytes, in Montgomery form. Every entry is finite: j 2^(6 i) is no multiple of
// n, as n is a prime above 32.
struct TBaseTable {
    TAff E[kBaseWindows][kBaseEntries]; // row i: j 2^(6 i) G for j = 1 .. 32
};

TUnitObject<TBaseTable> GBaseTable{"The P-256 base-point table", "HxP256"};

// The field's and the points' routines over a field kernel F.
template <class F> struct TCurve {
    static void Mul(TFe& r, const TFe& a, const TFe& b) { F::Mul(r, a, b); }
    static void Sqr(TFe& r, const TFe& a) { F::Sqr(r, a); }

    // r = a^(2^n) for n of at least 1, since the first squaring is done unconditionally.
    static void SqrN(TFe& r, const TFe& a, int n) {
        Sqr(r, a);
        for (int i = 1; i < n; ++i)
            Sqr(r, r);
    }

    // z^(p-2) by a fixed chain (255 squarings, 12 products): the inverse of a nonzero z,
    // the same operations for every z.
    static void Inverse(TFe& r, const TFe& z) {
        // xk stands for z^(2^k - 1), an exponent of k ones. Squaring xa b times and multiplying by
        // xb joins the two runs: x6 is x3 squared three times, exponent 7 * 8 = 56, times x3,
        // exponent 63. By Fermat z^(p-2) inverts z; for z = 0 the result is 0.
        TFe x2, x3, x6, x12, x15, x30, x32, t;
        Sqr(x2, z);
        Mul(x2, x2, z); // z^(2^2 - 1)
        Sqr(x3, x2);
        Mul(x3, x3, z);
        SqrN(x6, x3, 3);
        Mul(x6, x6, x3);
        SqrN(x12, x6, 6);
        Mul(x12, x12, x6);
        SqrN(x15, x12, 3);
        Mul(x15, x15, x3);
        SqrN(x30, x15, 15);
        Mul(x30, x30, x15);
        SqrN(x32, x30, 2);
        Mul(x32, x32, x2); // z^(2^32 - 1)
        SqrN(t, x32, 32);
        Mul(t, t, z); // the top 64 bits of p - 2: ffffffff00000001
        SqrN(t, t, 96 + 32);
        Mul(t, t, x32);
        SqrN(t, t, 32);
        Mul(t, t, x32);
        // The last 32 bits of p - 2 are fffffffd, thirty ones and then 01: x30 covers the ones,
        // two more squarings and z the rest.
        SqrN(t, t, 30);
        Mul(t, t, x30);
        SqrN(t, t, 2);
        Mul(r, t, z); // the low 96 bits: 2^96 - 3
        for (TFe* v : {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &t})
            SecureZero(v->data(), sizeof(TFe));
    }

    // a R^2 / R = a R mod p. An a from p up to 2^256 - 1 is reduced on the way as well, because
    // the sum before the last subtraction still stays below 2p.
    static TFe ToMont(const TFe& a) {
        TFe r;
        Mul(r, a, kR2);
        return r;
    }

    static TFe FromMont(const TFe& a) {
        TFe r;
        Mul(r, a, TFe{1, 0, 0, 0});
        return r;
    }

    // r = 2 p for a = -3: 3 products and 5 squares, no exceptional case (infinity stays
    // at Z = 0, and P-256 has no point of order 2). r may alias p.
    static void Double(TJac& r, const TJac& p) {
        // delta = Z^2, gamma = Y^2, beta = X Y^2. With a = -3 the slope 3 X^2 + a Z^4 factors into
        // 3 (X - Z^2)(X + Z^2), which takes one product.
        TFe delta, gamma, beta, alpha, t, u;
        Sqr(delta, p.Z);
        Sqr(gamma, p.Y);
        Mul(beta, p.X, gamma);
        Sub(t, p.X, delta);
        Add(u, p.X, delta);
        Mul(alpha, t, u);
        Add(t, alpha, alpha);
        Add(alpha, t, alpha); // 3 (X - Z^2)(X + Z^2)
        // (Y + Z)^2 - Y^2 - Z^2 = 2 Y Z, a squaring in place of a product. At Z = 0 it comes out
        // as zero, so infinity doubles to infinity.
        Add(t, p.Y, p.Z);
        Sqr(t, t);
        Sub(t, t, gamma);
        // The first write to r comes after the last read of p. Moving it up would break the calls
        // that double in place.
        Sub(r.Z, t, delta);
        Add(beta, beta, beta);
        Add(beta, beta, beta); // 4 beta
        Sqr(t, alpha);
        Add(u, beta, beta);
        Sub(r.X, t, u);
        Sub(t, beta, r.X);
        Mul(t, alpha, t);
        Sqr(gamma, gamma);
        Add(gamma, gamma, gamma);
        Add(gamma, gamma, gamma);
        Add(gamma, gamma, gamma);
        Sub(r.Y, t, gamma);
    }

    // r = p + q with infinity on either side taken by masks. When p = q (both finite)
    // the formula gives infinity; complete adds the doubling and selects it then, which
    // the callers ask for only where that case can arise. r may alias p or q.
    static void AddCt(TJac& r, const TJac& p, const TJac& q, bool complete) {
        // u1, u2 are the two x coordinates and s1, s2 the two y coordinates over the common
        // denominators (Z1 Z2)^2 and (Z1 Z2)^3. h = 0 therefore means equal x, and rr = 0 equal y.
        TFe z1z1, z2z2, u1, u2, s1, s2, h, rr, i, j, v, t;
        TJac out;
        Sqr(z1z1, p.Z);
        Sqr(z2z2, q.Z);
        Mul(u1, p.X, z2z2);
        Mul(u2, q.X, z1z1);
        Mul(s1, p.Y, q.Z);
        Mul(s1, s1, z2z2);
        Mul(s2, q.Y, p.Z);
        Mul(s2, s2, z1z1);
        Sub(h, u2, u1);
        Sub(rr, s2, s1);
        const uint64_t same = ZeroMask(h) & ZeroMask(rr);
        // rr becomes 2 (s2 - s1), i = (2h)^2, j = h i and v = u1 i. Then X' = rr^2 - j - 2v and Y'
        // = rr (v - X') - 2 s1 j, with the factors of two matching the Z' below.
        Add(rr, rr, rr);
        Add(i, h, h);
        Sqr(i, i);
        Mul(j, h, i);
        Mul(v, u1, i);
        Sqr(out.X, rr);
        Sub(out.X, out.X, j);
        Sub(out.X, out.X, v);
        Sub(out.X, out.X, v);
        Sub(t, v, out.X);
        Mul(out.Y, rr, t);
        Mul(t, s1, j);
        Add(t, t, t);
        Sub(out.Y, out.Y, t);
        Add(t, p.Z, q.Z);
        Sqr(t, t);
        Sub(t, t, z1z1);
        Sub(t, t, z2z2);
        // Z' = 2 Z1 Z2 h, the product got from a square. With h = 0 and opposite y this is
        // infinity, the right sum, without a case of its own.
        Mul(out.Z, t, h);
        const uint64_t pInf = ZeroMask(p.Z), qInf = ZeroMask(q.Z);
        if (complete) {
            TJac d;
            Double(d, p);
            SelectJac(out, d, same & ~pInf & ~qInf);
        }
        SelectJac(out, q, pInf);
        SelectJac(out, p, qInf);
        r = out;
    }

    // r = p + (q.X, q.Y, 1), q at infinity where qInf is all ones. Not for p = q: the
    // callers' sums never meet that case (see MultiplyBase). r may alias p.
    static void AddMixedCt(TJac& r, const TJac& p, const TAff& q, uint64_t qInf) {
        // The same formulas as in AddCt with Z2 = 1: u1 and s1 are just p.X and p.Y, which saves
        // the work on q's denominator. i is 4 h^2.
        TFe z1z1, u2, s2, h, hh, i, j, rr, v, t;
        TJac out;
        Sqr(z1z1, p.Z);
        Mul(u2, q.X, z1z1);
        Mul(s2, q.Y, p.Z);
        Mul(s2, s2, z1z1);
        Sub(h, u2, p.X);
        Sqr(hh, h);
        Add(i, hh, hh);
        Add(i, i, i);
        Mul(j, h, i);
        Sub(rr, s2, p.Y);
        Add(rr, rr, rr);
        Mul(v, p.X, i);
        Sqr(out.X, rr);
        Sub(out.X, out.X, j);
        Sub(out.X, out.X, v);
        Sub(out.X, out.X, v);
        Sub(t, v, out.X);
        Mul(out.Y, rr, t);
        Mul(t, p.Y, j);
        Add(t, t, t);
        Sub(out.Y, out.Y, t);
        Add(t, p.Z, h);
        Sqr(t, t);
        Sub(t, t, z1z1);
        Sub(out.Z, t, hh);
        const uint64_t pInf = ZeroMask(p.Z);
        const TJac qj{q.X, q.Y, kOne};
        // q's mask has to go last: for a zero digit CombBase passes the limbs (0, 0), and with p
        // at infinity as well the first selection would yield (0, 0, 1), no point of the curve.
        // The second then puts p back.
        SelectJac(out, qj, pInf);
        SelectJac(out, p, qInf);
        r = out;
    }

    // Variable-time sum for public points: branches on infinity and on p = +-q.
    static void AddVar(TJac& r, const TJac& p, const TJac& q) {
        if (ZeroMask(p.Z) != 0) {
            r = q;
            return;
        }
        if (ZeroMask(q.Z) != 0) {
            r = p;
            return;
        }
        TFe z1z1, z2z2, u1, u2, s1, s2, h, rr;
        Sqr(z1z1, p.Z);
        Sqr(z2z2, q.Z);
        Mul(u1, p.X, z2z2);
        Mul(u2, q.X, z1z1);
        Mul(s1, p.Y, q.Z);
        Mul(s1, s1, z2z2);
        Mul(s2, q.Y, p.Z);
        Mul(s2, s2, z1z1);
        Sub(h, u2, u1);
        Sub(rr, s2, s1);
        // Equal x leaves two cases: with equal y, p = q and Double is used; otherwise q = -p and
        // the sum is infinity. AddCt can then run without its doubling case.
        if (ZeroMask(h) != 0) {
            if (ZeroMask(rr) != 0)
                Double(r, p);
            else
                r = Infinity();
            return;
        }
        AddCt(r, p, q, false);
    }

    // The affine coordinates (plain values) of a finite point.
    static void ToAffine(const TJac& p, TFe& x, TFe* y) {
        // Needs Z != 0: Inverse would return 0 for it and the outcome would be (0, 0) rather than
        // an error. Finish makes that test.
        TFe zi, zi2;
        Inverse(zi, p.Z);
        Sqr(zi2, zi);
        Mul(x, p.X, zi2);
        x = FromMont(x);
        if (y != nullptr) {
            Mul(zi2, zi2, zi);
            Mul(*y, p.Y, zi2);
            *y = FromMont(*y);
        }
        SecureZero(zi.data(), sizeof zi);
        SecureZero(zi2.data(), sizeof zi2);
    }

    // Turns the final sum into plain integers. False means infinity, with rx and ry untouched; a
    // null ry asks for x alone.
    static bool Finish(const TJac& acc, TBigInteger& rx, TBigInteger* ry) {
        // Whether the product is at infinity is public: the callers refuse it.
        if (ZeroMask(acc.Z) != 0)
            return false;
        TFe x, y;
        ToAffine(acc, x, ry != nullptr ? &y : nullptr);
        rx = Store(x);
        if (ry != nullptr)
            *ry = Store(y);
        SecureZero(x.data(), sizeof x);
        SecureZero(y.data(), sizeof y);
        return true;
    }

    // Multiples of G are public, so the build may branch freely. The points are collected in
    // Jacobian form and converted together, since an inversion costs far more than a few products
    // per point.
    static std::unique_ptr<TBaseTable> BuildBaseTable() {
        auto table = std::make_unique<TBaseTable>();
        std::vector<TJac> jac(size_t(kBaseWindows) * kBaseEntries);
        TJac base{ToMont(kGx), ToMont(kGy), kOne};
        for (int i = 0; i < kBaseWindows; ++i) {
            TJac* row = &jac[size_t(i) * kBaseEntries];
            row[0] = base;
            Double(row[1], base);
            for (int j = 2; j < kBaseEntries; ++j)
                AddVar(row[j], row[j - 1], base);
            Double(base, row[kBaseEntries - 1]); // 64 times the row's base
        }
        // One inversion for all the entries: the running products of the Z, inverted
        // once, then peeled off from the end.
        std::vector<TFe> prefix(jac.size());
        // prefix[k] is the product of the Z before k, one for the first. A single Z = 0 would turn
        // the whole product to zero, but the entries are finite.
        TFe acc = kOne;
        for (size_t k = 0; k < jac.size(); ++k) {
            prefix[k] = acc;
            Mul(acc, acc, jac[k].Z);
        }
        TFe inv;
        Inverse(inv, acc);
        // Here inv is 1 / (Z0 .. Zk). Times prefix[k] it is 1 / Zk; times Zk it is the inverse for
        // k - 1, so zi has to be taken before inv is updated. Testing k before decrementing ends
        // the loop without an unsigned wrap.
        for (size_t k = jac.size(); k-- > 0;) {
            TFe zi, zi2;
            Mul(zi, inv, prefix[k]);
            Mul(inv, inv, jac[k].Z);
            Sqr(zi2, zi);
            TAff& e = table->E[k / kBaseEntries][k % kBaseEntries];
            Mul(e.X, jac[k].X, zi2);
            Mul(zi2, zi2, zi);
            Mul(e.Y, jac[k].Y, zi2);
        }
        return table;
    }

    static const TBaseTable& BaseTable() {
        return GBaseTable.GetOrStart([] { return BuildBaseTable(); });
    }

    // k G in Jacobian form, k below n: one mixed addition per window, the row read whole.
    // The windows below i sum to at most 32/63 of 2^(6 i) in magnitude and the multiple
    // added is at least 2^(6 i); the top window's multiple stays below n + 2^251, so the
    // addends never coincide (nor cancel but at k = 0) and the mixed addition needs no
    // doubling case.
    static TJac CombBase(const TScalar& k) {
        // k is split into digits d_i with k = sum of d_i 2^(6 i), and the table already holds the
        // powers, so no doubling is needed. For k = 63 window 0 gives -1 and window 1 gives +1: 64
        // G - G.
        const TBaseTable& table = BaseTable();
        TJac acc = Infinity();
        TAff pick;
        for (int i = 0; i < kBaseWindows; ++i) {
            uint64_t sign, digit;
            Booth(WindowBits(k, kBaseW, i), kBaseW, sign, digit);
            pick.X = TFe{};
            pick.Y = TFe{};
            for (int j = 0; j < kBaseEntries; ++j) {
                // The 32 entries of the row are all read and at most one is kept, so the digit
                // does not show in the addresses. Digit 0 matches none.
                const uint64_t m = EqualMask(uint64_t(j + 1), digit);
                Select(pick.X, table.E[i][j].X, m);
                Select(pick.Y, table.E[i][j].Y, m);
            }
            TFe negY;
            Sub(negY, TFe{}, pick.Y);
            Select(pick.Y, negY, sign);
            AddMixedCt(acc, acc, pick, EqualMask(digit, 0));
        }
        SecureZero(&pick, sizeof pick);
        return acc;
    }

    // k G for k below n. False comes back for k = 0, the one such k whose product is infinity.
    static bool MultiplyBase(const TBigInteger& k, TBigInteger& rx, TBigInteger& ry) {
        TScalar s;
        LoadScalar(k, s);
        TJac acc = CombBase(s);
        const bool finite = Finish(acc, rx, &ry);
        // The Jacobian Z depends on the additions made along the way, so it can tell more about k
        // than the affine point does.
        SecureZero(&acc, sizeof acc);
        return finite;
    }

    static bool Multiply(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
                         TBigInteger& ry) {
        // Digits run from -16 to 16, and 52 windows hold 260 bits, enough for the recoding's bit
        // 256. These 16 multiples are computed anew for each call, unlike the base table.
        constexpr int w = 5, windows = (256 + w) / w, entries = 1 << (w - 1); // 52 windows, 16 entries
        TScalar s;
        LoadScalar(k, s);
        // j P for j = 1 .. 16: the point is public, its multiples are too.
        TJac table[entries];
        table[0] = TJac{ToMont(Load(x)), ToMont(Load(y)), kOne};
        Double(table[1], table[0]);
        for (int j = 2; j < entries; ++j)
            AddVar(table[j], table[j - 1], table[0]);
        TJac acc = Infinity(), pick;
        for (int i = windows - 1; i >= 0; --i) {
            // Five doublings make room for the next digit; before the first digit the sum is still
            // infinity and they are left out. For k = 31 the last two digits are 1 and -1: 32 P -
            // P.
            if (i != windows - 1) {
                for (int d = 0; d < w; ++d)
                    Double(acc, acc);
            }
            uint64_t sign, digit;
            Booth(WindowBits(s, w, i), w, sign, digit);
            // All zero, Z included, is infinity: a digit 0 selects nothing and the addition's own
            // masks then ignore pick, so no extra flag is needed as in CombBase.
            pick = TJac{};
            for (int j = 0; j < entries; ++j)
                SelectJac(pick, table[j], EqualMask(uint64_t(j + 1), digit));
            TFe negY;
            Sub(negY, TFe{}, pick.Y);
            Select(pick.Y, negY, sign);
            // Above the last window the sum so far is a multiple of P below n / 2 that is
            // 32 times an integer, so it meets the digit's multiple only where both are
            // zero; in the last window it can equal it (k = n - 2 |d|), and the addition
            // takes its doubling case.
            AddCt(acc, acc, pick, i == 0);
        }
        const bool finite = Finish(acc, rx, &ry);
        SecureZero(&acc, sizeof acc);
        SecureZero(&pick, sizeof pick);
        return finite;
    }

    // u1 G + u2 Q for Q = (x, y), where u2 is the sum of d2[i] 2^i. The digits must be zero or odd
    // with magnitude up to 15, as table holds nothing else. Branches follow the digits, so this is
    // for public numbers.
    static TJac SumForVerify(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                             const std::vector<int32_t>& d2) {
        TScalar s;
        LoadScalar(u1, s);
        const TJac first = CombBase(s);
        // The odd multiples Q, 3Q, .., 15Q.
        TJac table[8], twice;
        table[0] = TJac{ToMont(Load(x)), ToMont(Load(y)), kOne};
        // Steps of 2Q turn Q into 3Q, 5Q and so on, so table[i] is (2i + 1) Q.
        Double(twice, table[0]);
        for (int i = 1; i < 8; ++i)
            AddVar(table[i], table[i - 1], twice);
        TJac acc = Infinity();
        for (size_t i = d2.size(); i-- > 0;) {
            if (ZeroMask(acc.Z) == 0)
                Double(acc, acc);
            const int32_t d = d2[i];
            if (d == 0)
                continue;
            // Halving the odd magnitude gives the index: 5 goes to table[2], which is 5Q, and -5
            // to the same entry with Y negated. term is a copy so the table keeps its sign.
            TJac term = table[(d < 0 ? -d : d) / 2];
            if (d < 0)
                Sub(term.Y, TFe{}, term.Y);
            AddVar(acc, acc, term);
        }
        // The two halves may be equal, opposite or infinite; AddVar has a case for each. An empty
        // d2 leaves first alone.
        AddVar(acc, acc, first);
        return acc;
    }

    // Gives the sum's x coordinate as a number below p, not reduced modulo n. False where the sum
    // is infinity.
    static bool LinearCombination(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                                  const std::vector<int32_t>& d2, TBigInteger& rx) {
        return Finish(SumForVerify(u1, x, y, d2), rx, nullptr);
    }

    // Tells whether the sum's x, taken modulo n, equals r, for r below n. Infinity has no x and
    // never matches.
    static bool SumMatches(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                           const std::vector<int32_t>& d2, const TBigInteger& r) {
        const TJac acc = SumForVerify(u1, x, y, d2);
        if (ZeroMask(acc.Z) != 0)
            return false;
        // x = X / Z^2 is r or r + n (the x below p that reduce to r): compared as X against
        // r Z^2, which spares the inversion.
        TFe zz, t;
        Sqr(zz, acc.Z);
        TFe candidate = Load(r);
        for (int pass = 0; pass < 2; ++pass) {
            // Limb comparison is enough because both sides are fully reduced Montgomery values: t
            // is the candidate times Z^2, and X = x Z^2.
            Mul(t, ToMont(candidate), zz);
            if (t == acc.X)
                return true;
            // The second candidate is r + n. p - n is below 2^127, so it lies below p just for
            // small r; for the others the search ends after the first pass. c catches a sum beyond
            // 2^256.
            ull sum[4];
            unsigned char c = AddCarry(0, candidate[0], kN[0], &sum[0]);
            for (int i = 1; i < 4; ++i)
                c = AddCarry(c, candidate[size_t(i)], kN[size_t(i)], &sum[i]);
            const TFe next = {sum[0], sum[1], sum[2], sum[3]};
            ull d;
            unsigned char below = 0;
            for (int i = 0; i < 4; ++i)
                below = SubBorrow(below, next[size_t(i)], kP[size_t(i)], &d);
            if (c != 0 || below == 0)
                return false; // r + n is not below p
            candidate = next;
        }
        return false;
    }
};

#if defined(__x86_64__)
// Whether the MULX field runs: the processor has the instructions and the record keeps
// them (TESSALY_CPU_FEATURES=none runs the portable field).
bool UseMulx() {
    return CpuFeaturesIfStarted().Has(cfADX);
}

// Expands to the whole rest of a function, both returns included, and the caller writes the last
// semicolon. The call text lands behind TCurve and its kernel, so it names the member and does not
// recurse.
#define TESSALY_P256_DISPATCH(call)                                                                          \
    if (UseMulx())                                                                                           \
        return TCurve<TFieldX>::call;                                                                        \
    return TCurve<TFieldQ>::call
#else
#define TESSALY_P256_DISPATCH(call) return TCurve<TFieldQ>::call
#endif
} // namespace

// True only for exactly P-256's parameters, as plain numbers. A value that is equal modulo p but
// written differently, a = -3 instead of p - 3 for instance, does not match.
bool IsCurve(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
             const TBigInteger& gx, const TBigInteger& gy) {
    const TBigInteger* values[] = {&p, &a, &b, &n, &gx, &gy};
    for (const TBigInteger* v : values) {
        if (v->IsNegative() || v->BitCount() > 256)
            return false;
    }
    TFe am3;
    Sub(am3, TFe{}, TFe{3, 0, 0, 0});
    return Load(p) == kP && Load(a) == am3 && Load(b) == kB && Load(n) == kN && Load(gx) == kGx &&
           Load(gy) == kGy;
}

namespace {

// r = a^(n-2) mod n, the inverse by Fermat since n is prime. Both sides are in Montgomery form: a
// R goes in and a^-1 R comes out, four limbs each. a must be below n; a = 0 gives 0.
template <void (*MulN)(TFe&, const TFe&, const TFe&)> void ScalarInverseWith(uint64_t* r, const uint64_t* a) {
    // Fixed 4-bit windows over the public exponent n - 2: every value takes the same
    // squarings and products, and the table index is a digit of the exponent.
    constexpr TFe exponent = {kN[0] - 2, kN[1], kN[2], kN[3]};
    const TFe base = {a[0], a[1], a[2], a[3]};
    TFe table[16], acc;
    table[0] = TFe{0x0c46353d039cdaafull, 0x4319055258e8617bull, 0, 0x00000000ffffffffull}; // R mod n
    for (int i = 1; i < 16; ++i)
        MulN(table[i], table[i - 1], base);
    acc = table[0];
    for (int w = 63; w >= 0; --w) {
        for (int i = 0; i < 4; ++i)
            MulN(acc, acc, acc);
        // There are 16 digits to a limb, taken from the top: w = 63 is the highest digit of limb
        // 3, w = 17 the second lowest of limb 1.
        const uint64_t digit = (exponent[size_t(w / 16)] >> (4 * (w % 16))) & 15;
        // Skipping the product for a zero digit depends on n - 2 alone; n's top limb has eight
        // such digits.
        if (digit != 0)
            MulN(acc, acc, table[digit]);
    }
    for (int i = 0; i < 4; ++i)
        r[i] = acc[size_t(i)];
    SecureZero(table, sizeof table);
    SecureZero(acc.data(), sizeof acc);
}

} // namespace

void ScalarInverse(uint64_t* r, const uint64_t* a) {
#if defined(__x86_64__)
    if (UseMulx()) {
        ScalarInverseWith<MulModNX>(r, a);
        return;
    }
#endif
    ScalarInverseWith<MulModN>(r, a);
}

// True for 0 <= k < n. Zero passes, so a caller that must exclude it has to test for it;
// MultiplyBase and Multiply answer false for it.
bool ScalarInRange(const TBigInteger& k) {
    if (k.IsNegative())
        return false;
    // Limb by limb and without a branch on the value: the scalar is a secret.
    const int n = k.ArrayLength() / 2;
    // above collects any bits beyond 256, which alone make k too large. borrow follows the
    // subtraction k - n.
    uint64_t above = 0, borrow = 0;
    for (int i = 4; i < n; ++i)
        above |= k.Limbs()[i];
    for (int i = 0; i < 4; ++i) {
        // A negative difference wraps in 128 bits and sets the upper half to ones, so its lowest
        // bit is the borrow: 5 - 7 becomes 2^128 - 2. Limbs k does not have count as zero.
        const u128 x = u128(i < n ? k.Limbs()[i] : 0) - kN[size_t(i)] - borrow;
        borrow = uint64_t(x >> 64) & 1;
    }
    return (EqualMask(above, 0) & (0 - borrow)) != 0;
}

bool IsBasePoint(const TBigInteger& x, const TBigInteger& y) {
    return !x.IsNegative() && !y.IsNegative() && x.BitCount() <= 256 && y.BitCount() <= 256 &&
           Load(x) == kGx && Load(y) == kGy;
}

// k has to be below n: CombBase's argument that no addition meets equal points rests on it.
bool MultiplyBase(const TBigInteger& k, TBigInteger& rx, TBigInteger& ry) {
    TESSALY_P256_DISPATCH(MultiplyBase(k, rx, ry));
}

bool Multiply(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
              TBigInteger& ry) {
    TESSALY_P256_DISPATCH(Multiply(x, y, k, rx, ry));
}

bool LinearCombination(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                       const std::vector<int32_t>& d2, TBigInteger& rx) {
    TESSALY_P256_DISPATCH(LinearCombination(u1, x, y, d2, rx));
}

bool SumMatches(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                const std::vector<int32_t>& d2, const TBigInteger& r) {
    TESSALY_P256_DISPATCH(SumMatches(u1, x, y, d2, r));
}

} // namespace P256

// CombBase works on a plain reference into the table, so this belongs after the last point
// multiplication has returned.
void HxP256Finalize() {
    P256::GBaseTable.Stop();
}

} // namespace tessaly
