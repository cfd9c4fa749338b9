#include "crypto/QvPoly1305.h"

#include "crypto/QvBitUtils.h"
#include "crypto/QvCarry.h"
#include "crypto/QvCpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSALY_POLY1305_VECTORS 1
#define TESSALY_POLY_AVX2 __attribute__((target("avx2")))
#define TESSALY_POLY_AVX512 __attribute__((target("avx512f")))
#define TESSALY_POLY_IFMA __attribute__((target("avx512f,avx512ifma")))
#endif

namespace tessaly {

namespace {

using u128 = unsigned __int128;

inline uint64_t Lo(u128 v) {
    return static_cast<uint64_t>(v);
}

inline uint64_t Hi(u128 v) {
    return static_cast<uint64_t>(v >> 64);
}

void ScalarBlocks(TPoly1305Data& data, const uint8_t* message, size_t blocks, uint64_t hibit) {
    const uint64_t r0 = data.R[0], r1 = data.R[1];
    // r1 is a multiple of 4, so r1 * 2^128 = (r1 / 4) * 2^130 = 5 * (r1 / 4) (mod 2^130 - 5):
    // the products that reach 2^128 and above come back through s1.
    const uint64_t s1 = r1 + (r1 >> 2);
    ull h0 = data.H[0], h1 = data.H[1], h2 = data.H[2];
    for (size_t n = 0; n < blocks; ++n) {
        const uint8_t* m = message + 16 * n;
        // h += m (+ 2^128); h2 is at most 4 before and 6 after.
        unsigned char c = AddCarry(0, h0, GetUInt64(m, 0), &h0);
        c = AddCarry(c, h1, GetUInt64(m, 8), &h1);
        h2 += c + hibit;

        // h * r: every product below 2^126, each column's sum below 2^128. The column
        // sums run through add-with-carry: GCC makes 128-bit sums into longer code.
        const u128 a = u128(h0) * r0, b = u128(h1) * s1, e = u128(h0) * r1, f = u128(h1) * r0;
        ull d0, d0h, d1, d1h;
        c = AddCarry(0, Lo(a), Lo(b), &d0);
        AddCarry(c, Hi(a), Hi(b), &d0h);
        c = AddCarry(0, Lo(e), Lo(f), &d1);
        AddCarry(c, Hi(e), Hi(f), &d1h);
        c = AddCarry(0, d1, h2 * s1, &d1);
        d1h += c;
        c = AddCarry(0, d1, d0h, &d1);
        const uint64_t d2 = h2 * r0 + d1h + c;
        h0 = d0;
        h1 = d1;
        // What stands at 2^130 and above comes back times 5: (d2 & ~3) + (d2 >> 2).
        const uint64_t carry = (d2 & ~uint64_t{3}) + (d2 >> 2);
        h2 = d2 & 3;
        c = AddCarry(0, h0, carry, &h0);
        c = AddCarry(c, h1, 0, &h1);
        h2 += c;
    }
    data.H[0] = h0;
    data.H[1] = h1;
    data.H[2] = h2;
}

#if defined(TESSALY_POLY1305_VECTORS)

// ---- 26-bit limbs: x = x0 + x1 2^26 + x2 2^52 + x3 2^78 + x4 2^104

constexpr uint64_t Mask26 = (uint64_t{1} << 26) - 1;

// h (h2 at most 7) as five limbs; the top limb takes what stands above 2^130.
void SplitH(const uint64_t* h, uint64_t* l) {
    l[0] = h[0] & Mask26;
    l[1] = (h[0] >> 26) & Mask26;
    l[2] = ((h[0] >> 52) | (h[1] << 12)) & Mask26;
    l[3] = (h[1] >> 14) & Mask26;
    l[4] = (h[1] >> 40) | (h[2] << 24);
}

// Limbs of any size below 2^32 carried into h with every limb below 2^26 except the
// second (a few units above at most): h2 ends at 3 or less.
void JoinH(uint64_t* l, uint64_t* h) {
    uint64_t c;
    for (int k = 0; k < 4; ++k) {
        c = l[k] >> 26;
        l[k] &= Mask26;
        l[k + 1] += c;
    }
    c = l[4] >> 26;
    l[4] &= Mask26;
    l[0] += c * 5;
    c = l[0] >> 26;
    l[0] &= Mask26;
    l[1] += c;
    u128 t = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52);
    h[0] = Lo(t);
    t = (t >> 64) + (u128(l[3]) << 14) + (u128(l[4]) << 40);
    h[1] = Lo(t);
    h[2] = Hi(t);
}

// out := a * b mod 2^130 - 5, for limbs below 2^27, partially carried (each limb below
// 2^26 but the second, a few units above).
void MulLimbs(const uint32_t* a, const uint32_t* b, uint32_t* out) {
    uint64_t s[5];
    for (int k = 1; k < 5; ++k)
        s[k] = uint64_t{b[k]} * 5;
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
    uint64_t d[5];
    d[0] = a0 * b[0] + a1 * s[4] + a2 * s[3] + a3 * s[2] + a4 * s[1];
    d[1] = a0 * b[1] + a1 * b[0] + a2 * s[4] + a3 * s[3] + a4 * s[2];
    d[2] = a0 * b[2] + a1 * b[1] + a2 * b[0] + a3 * s[4] + a4 * s[3];
    d[3] = a0 * b[3] + a1 * b[2] + a2 * b[1] + a3 * b[0] + a4 * s[4];
    d[4] = a0 * b[4] + a1 * b[3] + a2 * b[2] + a3 * b[1] + a4 * b[0];
    uint64_t c;
    for (int k = 0; k < 4; ++k) {
        c = d[k] >> 26;
        d[k] &= Mask26;
        d[k + 1] += c;
    }
    c = d[4] >> 26;
    d[4] &= Mask26;
    d[0] += c * 5;
    c = d[0] >> 26;
    d[0] &= Mask26;
    d[1] += c;
    for (int k = 0; k < 5; ++k)
        out[k] = static_cast<uint32_t>(d[k]);
    SecureZero(d, sizeof d);
    SecureZero(s, sizeof s);
}

// Powers[j] := r^(j + 1).
void MakePowers(TPoly1305Data& data) {
    uint64_t r[5];
    const uint64_t h[3] = {data.R[0], data.R[1], 0};
    SplitH(h, r);
    for (int k = 0; k < 5; ++k)
        data.Powers[0][k] = static_cast<uint32_t>(r[k]);
    for (int j = 1; j < 8; ++j)
        MulLimbs(data.Powers[j - 1], data.Powers[0], data.Powers[j]);
    data.PowersReady = true;
    SecureZero(r, sizeof r);
}

// ---- four lanes in AVX2 registers: register k holds limb k of every lane

struct TVec256x5 {
    __m256i V[5];
};

// d := h * r (r's limbs in r, 5 r's in s) carried partially: every limb ends below
// 2^26 + 2^10. Inputs: h's limbs below 2^28, r's below 2^27.
TESSALY_POLY_AVX2 inline void MulCarry256(__m256i* h, const __m256i* r, const __m256i* s) {
    const __m256i h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    __m256i d0 = _mm256_mul_epu32(h0, r[0]);
    __m256i d1 = _mm256_mul_epu32(h0, r[1]);
    __m256i d2 = _mm256_mul_epu32(h0, r[2]);
    __m256i d3 = _mm256_mul_epu32(h0, r[3]);
    __m256i d4 = _mm256_mul_epu32(h0, r[4]);
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h1, s[4]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h1, r[0]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h1, r[1]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h1, r[2]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h1, r[3]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h2, s[3]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h2, s[4]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h2, r[0]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h2, r[1]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h2, r[2]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h3, s[2]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h3, s[3]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h3, s[4]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h3, r[0]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h3, r[1]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h4, s[1]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h4, s[2]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h4, s[3]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h4, s[4]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h4, r[0]));
    // Two carry chains side by side: 0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 (times 5) -> 1.
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(Mask26));
    __m256i c = _mm256_srli_epi64(d0, 26);
    __m256i e = _mm256_srli_epi64(d3, 26);
    d0 = _mm256_and_si256(d0, mask);
    d3 = _mm256_and_si256(d3, mask);
    d1 = _mm256_add_epi64(d1, c);
    d4 = _mm256_add_epi64(d4, e);
    c = _mm256_srli_epi64(d1, 26);
    e = _mm256_srli_epi64(d4, 26);
    d1 = _mm256_and_si256(d1, mask);
    d4 = _mm256_and_si256(d4, mask);
    d2 = _mm256_add_epi64(d2, c);
    d0 = _mm256_add_epi64(d0, _mm256_add_epi64(e, _mm256_slli_epi64(e, 2)));
    c = _mm256_srli_epi64(d2, 26);
    e = _mm256_srli_epi64(d0, 26);
    d2 = _mm256_and_si256(d2, mask);
    d0 = _mm256_and_si256(d0, mask);
    d3 = _mm256_add_epi64(d3, c);
    d1 = _mm256_add_epi64(d1, e);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = _mm256_add_epi64(d4, c);
    h[0] = d0;
    h[1] = d1;
    h[2] = d2;
    h[3] = d3;
    h[4] = d4;
}

// Four blocks as limbs, lanes in the order blocks 0, 2, 1, 3 (what the in-lane unpack
// gives), each plus 2^128 where hib holds 2^24.
TESSALY_POLY_AVX2 inline void Load256(const uint8_t* m, __m256i hib, __m256i* l) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    const __m256i lo = _mm256_unpacklo_epi64(a, b);
    const __m256i hi = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(Mask26));
    l[0] = _mm256_and_si256(lo, mask);
    l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), hib);
}

TESSALY_POLY_AVX2 inline uint64_t Sum256(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

// The run over blocks, a multiple of four.
TESSALY_POLY_AVX2 void Avx2Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks,
                                  uint64_t hibit) {
    const __m256i hib = _mm256_set1_epi64x(static_cast<long long>(hibit << 24));
    __m256i r[5], s[5], h[5], m[5];
    for (int k = 0; k < 5; ++k) {
        r[k] = _mm256_set1_epi64x(data.Powers[3][k]);
        s[k] = _mm256_add_epi64(r[k], _mm256_slli_epi64(r[k], 2));
    }
    uint64_t l[5];
    SplitH(data.H, l);
    Load256(message, hib, h);
    for (int k = 0; k < 5; ++k)
        h[k] = _mm256_add_epi64(h[k], _mm256_setr_epi64x(static_cast<long long>(l[k]), 0, 0, 0));
    for (size_t n = 4; n < blocks; n += 4) {
        MulCarry256(h, r, s);
        Load256(message + 16 * n, hib, m);
        for (int k = 0; k < 5; ++k)
            h[k] = _mm256_add_epi64(h[k], m[k]);
    }
    // Lanes hold blocks 0, 2, 1, 3 of the last four: they are owed r^4, r^2, r^3, r^1.
    const auto& p = data.Powers;
    for (int k = 0; k < 5; ++k) {
        r[k] = _mm256_setr_epi64x(p[3][k], p[1][k], p[2][k], p[0][k]);
        s[k] = _mm256_add_epi64(r[k], _mm256_slli_epi64(r[k], 2));
    }
    MulCarry256(h, r, s);
    for (int k = 0; k < 5; ++k)
        l[k] = Sum256(h[k]);
    JoinH(l, data.H);
    for (int k = 0; k < 5; ++k)
        r[k] = s[k] = h[k] = m[k] = _mm256_setzero_si256();
    SecureZero(l, sizeof l);
    _mm256_zeroupper();
}

// ---- eight lanes in AVX-512 registers

// GCC 12's AVX-512 shift and multiply intrinsics pass an "undefined" vector as the
// merge source and then warn that it is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The sum of the eight lanes.
TESSALY_POLY_AVX512 inline uint64_t Sum512(__m512i v) {
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, v);
    uint64_t sum = 0;
    for (const uint64_t lane : lanes)
        sum += lane;
    SecureZero(lanes, sizeof lanes);
    return sum;
}

TESSALY_POLY_AVX512 inline void MulCarry512(__m512i* h, const __m512i* r, const __m512i* s) {
    const __m512i h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    __m512i d0 = _mm512_mul_epu32(h0, r[0]);
    __m512i d1 = _mm512_mul_epu32(h0, r[1]);
    __m512i d2 = _mm512_mul_epu32(h0, r[2]);
    __m512i d3 = _mm512_mul_epu32(h0, r[3]);
    __m512i d4 = _mm512_mul_epu32(h0, r[4]);
    d0 = _mm512_add_epi64(d0, _mm512_mul_epu32(h1, s[4]));
    d1 = _mm512_add_epi64(d1, _mm512_mul_epu32(h1, r[0]));
    d2 = _mm512_add_epi64(d2, _mm512_mul_epu32(h1, r[1]));
    d3 = _mm512_add_epi64(d3, _mm512_mul_epu32(h1, r[2]));
    d4 = _mm512_add_epi64(d4, _mm512_mul_epu32(h1, r[3]));
    d0 = _mm512_add_epi64(d0, _mm512_mul_epu32(h2, s[3]));
    d1 = _mm512_add_epi64(d1, _mm512_mul_epu32(h2, s[4]));
    d2 = _mm512_add_epi64(d2, _mm512_mul_epu32(h2, r[0]));
    d3 = _mm512_add_epi64(d3, _mm512_mul_epu32(h2, r[1]));
    d4 = _mm512_add_epi64(d4, _mm512_mul_epu32(h2, r[2]));
    d0 = _mm512_add_epi64(d0, _mm512_mul_epu32(h3, s[2]));
    d1 = _mm512_add_epi64(d1, _mm512_mul_epu32(h3, s[3]));
    d2 = _mm512_add_epi64(d2, _mm512_mul_epu32(h3, s[4]));
    d3 = _mm512_add_epi64(d3, _mm512_mul_epu32(h3, r[0]));
    d4 = _mm512_add_epi64(d4, _mm512_mul_epu32(h3, r[1]));
    d0 = _mm512_add_epi64(d0, _mm512_mul_epu32(h4, s[1]));
    d1 = _mm512_add_epi64(d1, _mm512_mul_epu32(h4, s[2]));
    d2 = _mm512_add_epi64(d2, _mm512_mul_epu32(h4, s[3]));
    d3 = _mm512_add_epi64(d3, _mm512_mul_epu32(h4, s[4]));
    d4 = _mm512_add_epi64(d4, _mm512_mul_epu32(h4, r[0]));
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(Mask26));
    __m512i c = _mm512_srli_epi64(d0, 26);
    __m512i e = _mm512_srli_epi64(d3, 26);
    d0 = _mm512_and_si512(d0, mask);
    d3 = _mm512_and_si512(d3, mask);
    d1 = _mm512_add_epi64(d1, c);
    d4 = _mm512_add_epi64(d4, e);
    c = _mm512_srli_epi64(d1, 26);
    e = _mm512_srli_epi64(d4, 26);
    d1 = _mm512_and_si512(d1, mask);
    d4 = _mm512_and_si512(d4, mask);
    d2 = _mm512_add_epi64(d2, c);
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(e, _mm512_slli_epi64(e, 2)));
    c = _mm512_srli_epi64(d2, 26);
    e = _mm512_srli_epi64(d0, 26);
    d2 = _mm512_and_si512(d2, mask);
    d0 = _mm512_and_si512(d0, mask);
    d3 = _mm512_add_epi64(d3, c);
    d1 = _mm512_add_epi64(d1, e);
    c = _mm512_srli_epi64(d3, 26);
    d3 = _mm512_and_si512(d3, mask);
    d4 = _mm512_add_epi64(d4, c);
    h[0] = d0;
    h[1] = d1;
    h[2] = d2;
    h[3] = d3;
    h[4] = d4;
}

// Eight blocks as limbs, lane j holding block j.
TESSALY_POLY_AVX512 inline void Load512(const uint8_t* m, __m512i hib, __m512i* l) {
    const __m512i a = _mm512_loadu_si512(m);
    const __m512i b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(Mask26));
    l[0] = _mm512_and_si512(lo, mask);
    l[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask);
    l[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask);
    l[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask);
    l[4] = _mm512_or_si512(_mm512_srli_epi64(hi, 40), hib);
}

// The run over blocks, a multiple of eight.
TESSALY_POLY_AVX512 void Avx512Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks,
                                      uint64_t hibit) {
    const __m512i hib = _mm512_set1_epi64(static_cast<long long>(hibit << 24));
    const auto& p = data.Powers;
    __m512i r[5], s[5], h[5], m[5];
    for (int k = 0; k < 5; ++k) {
        r[k] = _mm512_set1_epi64(p[7][k]);
        s[k] = _mm512_add_epi64(r[k], _mm512_slli_epi64(r[k], 2));
    }
    uint64_t l[5];
    SplitH(data.H, l);
    Load512(message, hib, h);
    for (int k = 0; k < 5; ++k)
        h[k] = _mm512_add_epi64(h[k], _mm512_setr_epi64(static_cast<long long>(l[k]), 0, 0, 0, 0, 0, 0, 0));
    for (size_t n = 8; n < blocks; n += 8) {
        MulCarry512(h, r, s);
        Load512(message + 16 * n, hib, m);
        for (int k = 0; k < 5; ++k)
            h[k] = _mm512_add_epi64(h[k], m[k]);
    }
    // Lane j holds block j of the last eight: it is owed r^(8 - j).
    for (int k = 0; k < 5; ++k) {
        r[k] = _mm512_setr_epi64(p[7][k], p[6][k], p[5][k], p[4][k], p[3][k], p[2][k], p[1][k], p[0][k]);
        s[k] = _mm512_add_epi64(r[k], _mm512_slli_epi64(r[k], 2));
    }
    MulCarry512(h, r, s);
    for (int k = 0; k < 5; ++k)
        l[k] = Sum512(h[k]);
    JoinH(l, data.H);
    for (int k = 0; k < 5; ++k)
        r[k] = s[k] = h[k] = m[k] = _mm512_setzero_si512();
    SecureZero(l, sizeof l);
    _mm256_zeroupper();
}

// ---- eight lanes of 44-bit limbs with the 52-bit multiply-add instructions:
// x = x0 + x1 2^44 + x2 2^88. A product's low 52 bits stay in its column; its high
// part stands 8 bits above the next column, and above the third column it comes back
// times 20 (2^132 = 4 * 2^130, which is 4 * 5 modulo 2^130 - 5).

constexpr uint64_t Mask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t Mask42 = (uint64_t{1} << 42) - 1;

// 26-bit limbs (below 2^27) as 44-bit ones: the first two below 2^44, the third below 2^43.
void To44(const uint32_t* x, uint64_t* l) {
    u128 t = u128(x[0]) + (u128(x[1]) << 26) + (u128(x[2]) << 52);
    l[0] = Lo(t) & Mask44;
    t = (t >> 44) + (u128(x[3]) << 34) + (u128(x[4]) << 60);
    l[1] = Lo(t) & Mask44;
    l[2] = Lo(t >> 44);
}

// h := h * r, carried once in all three columns side by side: limbs end below
// 2^44 + 2^24 (the third below 2^42 + 2^24). Inputs below 2^52; s1 = 20 r1, s2 = 20 r2.
TESSALY_POLY_IFMA inline void MulCarryIfma(__m512i* h, const __m512i* r, const __m512i* s1,
                                           const __m512i* s2) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i h0 = h[0], h1 = h[1], h2 = h[2];
    __m512i lo0 = _mm512_madd52lo_epu64(zero, h0, r[0]);
    __m512i lo1 = _mm512_madd52lo_epu64(zero, h0, r[1]);
    __m512i lo2 = _mm512_madd52lo_epu64(zero, h0, r[2]);
    __m512i hi0 = _mm512_madd52hi_epu64(zero, h0, r[0]);
    __m512i hi1 = _mm512_madd52hi_epu64(zero, h0, r[1]);
    __m512i hi2 = _mm512_madd52hi_epu64(zero, h0, r[2]);
    lo0 = _mm512_madd52lo_epu64(lo0, h1, *s2);
    lo1 = _mm512_madd52lo_epu64(lo1, h1, r[0]);
    lo2 = _mm512_madd52lo_epu64(lo2, h1, r[1]);
    hi0 = _mm512_madd52hi_epu64(hi0, h1, *s2);
    hi1 = _mm512_madd52hi_epu64(hi1, h1, r[0]);
    hi2 = _mm512_madd52hi_epu64(hi2, h1, r[1]);
    lo0 = _mm512_madd52lo_epu64(lo0, h2, *s1);
    lo1 = _mm512_madd52lo_epu64(lo1, h2, *s2);
    lo2 = _mm512_madd52lo_epu64(lo2, h2, r[0]);
    hi0 = _mm512_madd52hi_epu64(hi0, h2, *s1);
    hi1 = _mm512_madd52hi_epu64(hi1, h2, *s2);
    hi2 = _mm512_madd52hi_epu64(hi2, h2, r[0]);
    // The high parts one column up, 8 bits over; the third column's times 20 into the first.
    const __m512i d0 =
        _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(hi2, 12), _mm512_slli_epi64(hi2, 10)));
    const __m512i d1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
    const __m512i d2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(Mask44));
    const __m512i c0 = _mm512_srli_epi64(d0, 44);
    const __m512i c1 = _mm512_srli_epi64(d1, 44);
    const __m512i c2 = _mm512_srli_epi64(d2, 42);
    h[0] = _mm512_add_epi64(_mm512_and_si512(d0, m44), _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));
    h[1] = _mm512_add_epi64(_mm512_and_si512(d1, m44), c0);
    h[2] = _mm512_add_epi64(_mm512_and_si512(d2, _mm512_set1_epi64(static_cast<long long>(Mask42))), c1);
}

TESSALY_POLY_IFMA inline void LoadIfma(const uint8_t* m, __m512i hib, __m512i* l) {
    const __m512i a = _mm512_loadu_si512(m);
    const __m512i b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(Mask44));
    l[0] = _mm512_and_si512(lo, m44);
    l[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
    l[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), hib);
}

TESSALY_POLY_IFMA inline void Twenty(const __m512i* r, __m512i* s1, __m512i* s2) {
    *s1 = _mm512_add_epi64(_mm512_slli_epi64(r[1], 4), _mm512_slli_epi64(r[1], 2));
    *s2 = _mm512_add_epi64(_mm512_slli_epi64(r[2], 4), _mm512_slli_epi64(r[2], 2));
}

// The run over blocks, a multiple of eight.
TESSALY_POLY_IFMA void IfmaBlocks(TPoly1305Data& data, const uint8_t* message, size_t blocks,
                                  uint64_t hibit) {
    // 2^128 is bit 40 of the third limb.
    const __m512i hib = _mm512_set1_epi64(static_cast<long long>(hibit << 40));
    uint64_t p[8][3];
    for (int j = 0; j < 8; ++j)
        To44(data.Powers[j], p[j]);
    __m512i r[3], s1, s2, h[3], m[3];
    for (int k = 0; k < 3; ++k)
        r[k] = _mm512_set1_epi64(static_cast<long long>(p[7][k]));
    Twenty(r, &s1, &s2);
    // h (h2 at most 7) in 44-bit limbs, the third below 2^43.
    const uint64_t l0 = data.H[0] & Mask44, l1 = ((data.H[0] >> 44) | (data.H[1] << 20)) & Mask44,
                   l2 = (data.H[1] >> 24) | (data.H[2] << 40);
    LoadIfma(message, hib, h);
    h[0] = _mm512_add_epi64(h[0], _mm512_setr_epi64(static_cast<long long>(l0), 0, 0, 0, 0, 0, 0, 0));
    h[1] = _mm512_add_epi64(h[1], _mm512_setr_epi64(static_cast<long long>(l1), 0, 0, 0, 0, 0, 0, 0));
    h[2] = _mm512_add_epi64(h[2], _mm512_setr_epi64(static_cast<long long>(l2), 0, 0, 0, 0, 0, 0, 0));
    for (size_t n = 8; n < blocks; n += 8) {
        MulCarryIfma(h, r, &s1, &s2);
        LoadIfma(message + 16 * n, hib, m);
        for (int k = 0; k < 3; ++k)
            h[k] = _mm512_add_epi64(h[k], m[k]);
    }
    for (int k = 0; k < 3; ++k) {
        r[k] = _mm512_setr_epi64(static_cast<long long>(p[7][k]), static_cast<long long>(p[6][k]),
                                 static_cast<long long>(p[5][k]), static_cast<long long>(p[4][k]),
                                 static_cast<long long>(p[3][k]), static_cast<long long>(p[2][k]),
                                 static_cast<long long>(p[1][k]), static_cast<long long>(p[0][k]));
    }
    Twenty(r, &s1, &s2);
    MulCarryIfma(h, r, &s1, &s2);
    // Eight lanes of limbs below 2^45: sums below 2^48.
    const uint64_t t0 = Sum512(h[0]);
    const uint64_t t1 = Sum512(h[1]);
    const uint64_t t2 = Sum512(h[2]);
    // Everything at 2^130 and above comes back times 5, leaving h below 2^130 + 2^89.
    const uint64_t top = t2 >> 42;
    u128 t = u128(t0) + (u128(t1) << 44) + u128(top) * 5;
    data.H[0] = Lo(t);
    t = (t >> 64) + (u128(t2 & Mask42) << 24);
    data.H[1] = Lo(t);
    data.H[2] = Hi(t);
    for (int k = 0; k < 3; ++k)
        r[k] = h[k] = m[k] = _mm512_setzero_si512();
    s1 = s2 = _mm512_setzero_si512();
    SecureZero(p, sizeof p);
    _mm256_zeroupper();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

} // namespace

TPoly1305Path Poly1305PathInForce() {
#if defined(TESSALY_POLY1305_VECTORS)
    const TCpuFeatures features = CpuFeatures();
    if (features.Has(cfAVX512) && features.Has(cfAVX512IFMA))
        return ppAVX512IFMA;
    if (features.Has(cfAVX512))
        return ppAVX512;
    if (features.Has(cfAVX2))
        return ppAVX2;
#endif
    return ppPortable;
}

void Poly1305Init(TPoly1305Data& data, const uint8_t* key, TPoly1305Path path) {
    Poly1305Wipe(data);
    // The clamp of RFC 8439: the top four bits of bytes 3, 7, 11 and 15 and the low two
    // bits of bytes 4, 8 and 12 cleared.
    data.R[0] = GetUInt64(key, 0) & 0x0FFFFFFC0FFFFFFF;
    data.R[1] = GetUInt64(key, 8) & 0x0FFFFFFC0FFFFFFC;
    data.S[0] = GetUInt64(key, 16);
    data.S[1] = GetUInt64(key, 24);
#if defined(TESSALY_POLY1305_VECTORS)
    data.Path = path;
#else
    (void)path;
    data.Path = ppPortable;
#endif
}

void Poly1305Init(TPoly1305Data& data, const uint8_t* key) {
    Poly1305Init(data, key, Poly1305PathInForce());
}

void Poly1305Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks, bool highBit) {
    const uint64_t hibit = highBit ? 1 : 0;
#if defined(TESSALY_POLY1305_VECTORS)
    // Shorter runs stay scalar: the lanes' set-up and final products would cost more
    // than they save.
    size_t run = 0;
    bool wide = false;
    if (data.Path >= ppAVX512 && blocks >= 16) {
        run = blocks & ~size_t{7};
        wide = true;
    } else if (data.Path != ppPortable && blocks >= 8) {
        run = blocks & ~size_t{3};
    }
    if (run != 0) {
        if (!data.PowersReady)
            MakePowers(data);
        if (wide && data.Path == ppAVX512IFMA)
            IfmaBlocks(data, message, run, hibit);
        else if (wide)
            Avx512Blocks(data, message, run, hibit);
        else
            Avx2Blocks(data, message, run, hibit);
        message += 16 * run;
        blocks -= run;
    }
#endif
    ScalarBlocks(data, message, blocks, hibit);
}

void Poly1305Finish(TPoly1305Data& data, uint8_t* tag) {
    uint64_t h0 = data.H[0], h1 = data.H[1], h2 = data.H[2];
    // h2 <= 4, so h < 5 * 2^128 < 2 (2^130 - 5): one subtraction of p at most. g := h + 5
    // reaches 2^130 exactly when h >= p, and then h - p is g less 2^130.
    u128 t = u128(h0) + 5;
    uint64_t g0 = Lo(t);
    t = u128(h1) + Hi(t);
    uint64_t g1 = Lo(t);
    const uint64_t g2 = h2 + Hi(t);
    const uint64_t keepG = 0 - (g2 >> 2);
    const uint64_t keepH = ~keepG;
    h0 = (h0 & keepH) | (g0 & keepG);
    h1 = (h1 & keepH) | (g1 & keepG);

    // h + s modulo 2^128.
    t = u128(h0) + data.S[0];
    h0 = Lo(t);
    h1 = h1 + data.S[1] + Hi(t);
    PutUInt64(h0, tag, 0);
    PutUInt64(h1, tag, 8);
    SecureZero(&h0, sizeof h0);
    SecureZero(&h1, sizeof h1);
    SecureZero(&h2, sizeof h2);
    SecureZero(&g0, sizeof g0);
    SecureZero(&g1, sizeof g1);
    Poly1305Wipe(data);
}

void Poly1305Wipe(TPoly1305Data& data) {
    SecureZero(&data, sizeof data);
}

} // namespace tessaly
