// Montgomery products in 52-bit digits on the AVX-512 multiply-add instructions.
//
// One product runs digit by digit over b (D rounds). Each round adds b[i] a and q m to
// an accumulator of D 64-bit lanes, q chosen so that the lowest lane becomes a multiple
// of 2^52, then drops that lane, carrying its top bits into the next. The low halves of
// the 52 x 52-bit products land in the lane of their digit; the high halves are formed
// from copies of a and m moved up one lane, so they land one lane higher without a
// shift of their own. A lane takes at most four 52-bit terms and a small carry per
// round, which 64 bits hold for every size here (4 D 2^52 < 2^61), so the lanes are
// put back into 52-bit digits only once, at the end of the product. The registers hold
// at least one lane past the top digit, where the top digit's high halves land.

#include "crypto/QvBigIntegerIfma.h"

#include <algorithm>
#include <cstdint>

#include "crypto/QvBitUtils.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessaly {
namespace BigLimbs {

namespace {

constexpr TLimb DigitMask = (TLimb(1) << 52) - 1;

// The fewest digits with 4m < 2^(52 D) for every m below B^n: 52 D >= 64 n + 2.
constexpr size_t DigitsFor(size_t n) {
    return (64 * n + 2 + 51) / 52;
}

bool SizeSupported(size_t n) {
#if defined(__x86_64__)
    return n == 16 || n == 32 || n == 48 || n == 64;
#else
    (void)n;
    return false;
#endif
}

#if defined(__x86_64__)

#define TESSALY_IFMA __attribute__((target("avx512f,avx512ifma")))

__extension__ typedef unsigned __int128 TWide;

// GCC 12's AVX-512 shift and compare intrinsics pass an "undefined" vector as the
// merge source and then warn that it is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The lanes of acc (any values below 2^63) as normalised digits of the same number,
// which must be below 2^(52 D). First every lane's bits above 52 move up one lane,
// leaving lanes of at most 2^52 + 2^12; the carries these still make are 0 or 1, and
// are resolved for all lanes at once as an addition on bit masks: lanes above 2^52 - 1
// generate a carry, lanes equal to it pass one on.
template <size_t Z> TESSALY_IFMA inline void Normalise(__m512i* acc) {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(DigitMask));
    const __m512i zero = _mm512_setzero_si512();
    __m512i carry[Z];
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
        carry[z] = _mm512_srli_epi64(acc[z], 52);
        acc[z] = _mm512_and_si512(acc[z], mask);
    }
    acc[0] = _mm512_add_epi64(acc[0], _mm512_alignr_epi64(carry[0], zero, 7));
#pragma GCC unroll 16
    for (size_t z = 1; z < Z; ++z)
        acc[z] = _mm512_add_epi64(acc[z], _mm512_alignr_epi64(carry[z], carry[z - 1], 7));
    TWide generate = 0, pass = 0;
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
        generate |= static_cast<TWide>(_mm512_cmpgt_epu64_mask(acc[z], mask)) << (8 * z);
        pass |= static_cast<TWide>(_mm512_cmpeq_epu64_mask(acc[z], mask)) << (8 * z);
    }
    const TWide carried = ((generate << 1) + pass) ^ pass;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
        const __mmask8 k = static_cast<__mmask8>(carried >> (8 * z));
        acc[z] = _mm512_and_si512(_mm512_mask_add_epi64(acc[z], k, acc[z], one), mask);
    }
}

template <size_t D>
TESSALY_IFMA void MontMulDigits(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb k0) {
    constexpr size_t Z = D / 8 + 1;
    const __m512i zero = _mm512_setzero_si512();
    __m512i A[Z], A1[Z], M[Z], M1[Z], acc[Z];
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z) {
        A[z] = _mm512_loadu_si512(a + 8 * z);
        M[z] = _mm512_loadu_si512(m + 8 * z);
        acc[z] = zero;
    }
    A1[0] = _mm512_alignr_epi64(A[0], zero, 7);
    M1[0] = _mm512_alignr_epi64(M[0], zero, 7);
#pragma GCC unroll 16
    for (size_t z = 1; z < Z; ++z) {
        A1[z] = _mm512_alignr_epi64(A[z], A[z - 1], 7);
        M1[z] = _mm512_alignr_epi64(M[z], M[z - 1], 7);
    }
    const __m512i k = _mm512_set1_epi64(static_cast<long long>(k0));
    // a[0] times -1/m: the quotient digit is then found from the lane before b[i] a is
    // added, beside that addition rather than after it.
    const __m512i a0k = _mm512_madd52lo_epu64(zero, _mm512_permutexvar_epi64(zero, A[0]), k);
    for (size_t i = 0; i < D; ++i) {
        const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[i]));
        // q = (lane 0 + a[0] b[i]) times -1/m, in its low 52 bits, in every lane.
        const __m512i q = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, a0k, bi),
                                                _mm512_permutexvar_epi64(zero, acc[0]), k);
        __m512i high[Z];
#pragma GCC unroll 16
        for (size_t z = 0; z < Z; ++z) {
            acc[z] = _mm512_madd52lo_epu64(acc[z], A[z], bi);
            high[z] = _mm512_madd52hi_epu64(zero, A1[z], bi);
        }
#pragma GCC unroll 16
        for (size_t z = 0; z < Z; ++z) {
            acc[z] = _mm512_madd52lo_epu64(acc[z], M[z], q);
            high[z] = _mm512_madd52hi_epu64(high[z], M1[z], q);
        }
        const __m512i carry = _mm512_maskz_srli_epi64(1, acc[0], 52);
#pragma GCC unroll 16
        for (size_t z = 0; z < Z; ++z)
            acc[z] = _mm512_add_epi64(acc[z], high[z]);
#pragma GCC unroll 16
        for (size_t z = 0; z + 1 < Z; ++z)
            acc[z] = _mm512_alignr_epi64(acc[z + 1], acc[z], 1);
        acc[Z - 1] = _mm512_alignr_epi64(zero, acc[Z - 1], 1);
        acc[0] = _mm512_add_epi64(acc[0], carry);
    }
    Normalise<Z>(acc);
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z)
        _mm512_storeu_si512(r + 8 * z, acc[z]);
}

template <size_t Z>
TESSALY_IFMA void ScanDigits(TLimb* r, const TLimb* table, size_t entries, unsigned index) {
    __m512i acc[Z];
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z)
        acc[z] = _mm512_setzero_si512();
    const __m512i wanted = _mm512_set1_epi64(index);
    for (size_t i = 0; i < entries; ++i) {
        const __mmask8 k = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(static_cast<long long>(i)), wanted);
#pragma GCC unroll 16
        for (size_t z = 0; z < Z; ++z)
            acc[z] = _mm512_mask_or_epi64(acc[z], k, acc[z], _mm512_loadu_si512(table + (i * Z + z) * 8));
    }
#pragma GCC unroll 16
    for (size_t z = 0; z < Z; ++z)
        _mm512_storeu_si512(r + 8 * z, acc[z]);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

} // namespace

size_t IfmaWords(size_t n) {
    return SizeSupported(n) ? (DigitsFor(n) / 8 + 1) * 8 : 0;
}

size_t IfmaDigits(size_t n) {
    return DigitsFor(n);
}

void IfmaToDigits(TLimb* d, const TLimb* a, size_t n) {
    const size_t words = IfmaWords(n);
    for (size_t i = 0; i < words; ++i) {
        const size_t bit = 52 * i;
        const size_t limb = bit / 64;
        const unsigned offset = static_cast<unsigned>(bit % 64);
        TLimb v = limb < n ? a[limb] >> offset : 0;
        if (offset > 12 && limb + 1 < n)
            v |= a[limb + 1] << (64 - offset);
        d[i] = v & DigitMask;
    }
}

void IfmaFromDigits(TLimb* a, const TLimb* d, size_t n) {
    std::fill(a, a + n, TLimb(0));
    const size_t digits = DigitsFor(n);
    for (size_t i = 0; i < digits; ++i) {
        const size_t bit = 52 * i;
        const size_t limb = bit / 64;
        const unsigned offset = static_cast<unsigned>(bit % 64);
        if (limb < n)
            a[limb] |= d[i] << offset;
        if (offset > 12 && limb + 1 < n)
            a[limb + 1] |= d[i] >> (64 - offset);
    }
}

void IfmaMontMul(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb k0, size_t n) {
#if defined(__x86_64__)
    switch (n) {
    case 16:
        MontMulDigits<DigitsFor(16)>(r, a, b, m, k0);
        break;
    case 32:
        MontMulDigits<DigitsFor(32)>(r, a, b, m, k0);
        break;
    case 48:
        MontMulDigits<DigitsFor(48)>(r, a, b, m, k0);
        break;
    case 64:
        MontMulDigits<DigitsFor(64)>(r, a, b, m, k0);
        break;
    default:
        break;
    }
#else
    (void)r, (void)a, (void)b, (void)m, (void)k0, (void)n;
#endif
}

void IfmaScanTable(TLimb* r, const TLimb* table, size_t entries, unsigned index, size_t n) {
#if defined(__x86_64__)
    switch (IfmaWords(n) / 8) {
    case 3:
        ScanDigits<3>(r, table, entries, index);
        break;
    case 6:
        ScanDigits<6>(r, table, entries, index);
        break;
    case 8:
        ScanDigits<8>(r, table, entries, index);
        break;
    case 10:
        ScanDigits<10>(r, table, entries, index);
        break;
    default:
        break;
    }
#else
    (void)r, (void)table, (void)entries, (void)index, (void)n;
#endif
}

// The exponentiation's frames, the ladder's and a product's together stay well within
// this. An unoptimised build keeps a stack slot for every vector of every inlined
// intrinsic, and with AddressSanitizer's red zones Clang's frames reached 42 KiB at
// 4,096 bits: such builds scrub more, so that the digits spilled deepest go too.
#if defined(__OPTIMIZE__)
constexpr size_t IfmaScrubBytes = 32 * 1024;
#else
constexpr size_t IfmaScrubBytes = 128 * 1024;
#endif

__attribute__((noinline)) void IfmaScrubStack() {
    uint8_t area[IfmaScrubBytes];
    SecureZero(area, sizeof area);
}

} // namespace BigLimbs
} // namespace tessaly
