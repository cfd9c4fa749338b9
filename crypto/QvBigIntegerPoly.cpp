// TBigInteger as a polynomial over GF(2): carry-less products (3-bit windows over
// 32-bit words, or the carry-less multiply instruction), squaring by bit spreading,
// reduction by a sparse field polynomial, inversion and division.
//
// The products work on the 64-bit limbs of the storage: one limb is a two-word block
// of the word algorithm, so the portable product of two limbs is PolyMul2x2.

#include <algorithm>
#include <array>
#include <bit>

#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerCache.h"
#include "crypto/QvCpuFeatures.h"
#include "runtime/HxConsts.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#include <wmmintrin.h>
#define TESSALY_HAVE_CLMUL 1
#else
#define TESSALY_HAVE_CLMUL 0
#endif

namespace tessaly {

using namespace BigLimbs;

namespace {

// Entry n: the four bits of n moved to bits 0, 2, 4 and 6.
constexpr uint8_t SpreadNibble[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

constexpr std::array<uint8_t, 256> MakeBitLengths() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 1; i < 256; ++i)
        t[i] = static_cast<uint8_t>(t[i / 2] + 1);
    return t;
}

constexpr std::array<uint8_t, 256> BitLengths = MakeBitLengths();

// The 16 bits of h spread to the even positions of a word.
inline uint32_t Spread16(uint32_t h) {
    uint32_t r = 0;
    for (unsigned j = 0; j < 4; ++j)
        r |= static_cast<uint32_t>(SpreadNibble[(h >> (4 * j)) & 15]) << (8 * j);
    return r;
}

inline void ClMul64Portable(TLimb a, TLimb b, TLimb& hi, TLimb& lo) {
    uint32_t r[4];
    TBigInteger::PolyMul2x2(r, static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a),
                            static_cast<uint32_t>(b >> 32), static_cast<uint32_t>(b));
    lo = r[0] | static_cast<TLimb>(r[1]) << 32;
    hi = r[2] | static_cast<TLimb>(r[3]) << 32;
}

// r[0 .. an + bn) = a b over GF(2), r zeroed by the caller.
void ClMulPortable(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn) {
    for (size_t i = 0; i < an; ++i) {
        for (size_t j = 0; j < bn; ++j) {
            TLimb hi, lo;
            ClMul64Portable(a[i], b[j], hi, lo);
            r[i + j] ^= lo;
            r[i + j + 1] ^= hi;
        }
    }
}

// r[0 .. 2n) = a^2 over GF(2): every bit i moves to bit 2i.
void ClSqrPortable(TLimb* r, const TLimb* a, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w0 = static_cast<uint32_t>(a[i]);
        const uint32_t w1 = static_cast<uint32_t>(a[i] >> 32);
        r[2 * i] = TBigInteger::PolySqrLow(w0) | static_cast<TLimb>(TBigInteger::PolySqrHigh(w0)) << 32;
        r[2 * i + 1] = TBigInteger::PolySqrLow(w1) | static_cast<TLimb>(TBigInteger::PolySqrHigh(w1)) << 32;
    }
}

#if TESSALY_HAVE_CLMUL
#define TESSALY_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

TESSALY_CLMUL_TARGET inline void ClMul64Hardware(TLimb a, TLimb b, TLimb& hi, TLimb& lo) {
    const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    lo = static_cast<TLimb>(_mm_cvtsi128_si64(p));
    hi = static_cast<TLimb>(_mm_cvtsi128_si64(_mm_srli_si128(p, 8)));
}

TESSALY_CLMUL_TARGET void ClMulHardware(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn) {
    for (size_t i = 0; i < an; ++i) {
        for (size_t j = 0; j < bn; ++j) {
            TLimb hi, lo;
            ClMul64Hardware(a[i], b[j], hi, lo);
            r[i + j] ^= lo;
            r[i + j + 1] ^= hi;
        }
    }
}

TESSALY_CLMUL_TARGET void ClSqrHardware(TLimb* r, const TLimb* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        ClMul64Hardware(a[i], a[i], r[2 * i + 1], r[2 * i]);
}
#endif

void ClMul(bool hardware, TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn) {
#if TESSALY_HAVE_CLMUL
    if (hardware) {
        ClMulHardware(r, a, an, b, bn);
        return;
    }
#endif
    (void)hardware;
    ClMulPortable(r, a, an, b, bn);
}

void ClSqr(bool hardware, TLimb* r, const TLimb* a, size_t n) {
#if TESSALY_HAVE_CLMUL
    if (hardware) {
        ClSqrHardware(r, a, n);
        return;
    }
#endif
    (void)hardware;
    ClSqrPortable(r, a, n);
}

// z mod f in place, for the exponents p of f (highest first, ending with 0). z holds
// at least m div 64 + 1 limbs.
void ReduceInPlace(TLimbs& z, const TIntArr& p) {
    const size_t m = static_cast<size_t>(p[0]);
    const size_t dN = m / 64;
    const unsigned d0 = static_cast<unsigned>(m % 64);
    // Each limb above the one holding x^m folds down by x^m = the other terms. Folded
    // bits may land in the same limb when two exponents lie close; it is read again.
    size_t j = z.size() - 1;
    while (j > dN) {
        const TLimb w = z[j];
        if (w == 0) {
            --j;
            continue;
        }
        z[j] = 0;
        for (size_t k = 1; k < p.size(); ++k) {
            const size_t n = m - static_cast<size_t>(p[k]);
            const size_t off = n / 64;
            const unsigned d = static_cast<unsigned>(n % 64);
            z[j - off] ^= w >> d;
            if (d != 0)
                z[j - off - 1] ^= w << (64 - d);
        }
    }
    // The bits of limb dN at degree m and above, until none is left.
    for (;;) {
        const TLimb w = z[dN] >> d0;
        if (w == 0)
            break;
        z[dN] = d0 != 0 ? z[dN] & ((TLimb(1) << d0) - 1) : 0;
        for (size_t k = 1; k < p.size(); ++k) {
            const size_t n = static_cast<size_t>(p[k]) / 64;
            const unsigned d = static_cast<unsigned>(p[k] % 64);
            z[n] ^= w << d;
            if (d != 0 && (w >> (64 - d)) != 0)
                z[n + 1] ^= w >> (64 - d);
        }
    }
}

// The field polynomial's data, or seInvalidInputArgs when its list was never built.
const TPolyData& FieldData(const TPolyData* data) {
    if (data == nullptr)
        throw EHxError(seInvalidInputArgs);
    return *data;
}

TBigInteger Reduced(TLimbs z, const TPolyData& field) {
    const size_t m = static_cast<size_t>(field.Exponents[0]);
    z.resize(std::max(z.size(), m / 64 + 1), 0);
    ReduceInPlace(z, field.Exponents);
    return TBigInteger::CreateFromMagnitude(std::move(z), false);
}

size_t BitLength(const TLimbs& a, size_t n) {
    size_t i = n;
    while (i > 0 && a[i - 1] == 0)
        --i;
    return i == 0 ? 0 : 64 * (i - 1) + static_cast<size_t>(std::bit_width(a[i - 1]));
}

} // namespace

// ---- word products

void TBigInteger::PolyMul1x1(uint32_t a, uint32_t b, uint32_t& hi, uint32_t& lo) {
    const uint32_t a1 = a & 0x3FFFFFFFu;
    const uint32_t a2 = a1 << 1;
    const uint32_t a4 = a1 << 2;
    const uint32_t t[8] = {0, a1, a2, a1 ^ a2, a4, a1 ^ a4, a2 ^ a4, a1 ^ a2 ^ a4};
    uint32_t l = t[b & 7];
    uint32_t h = 0;
    for (unsigned s = 3; s < 30; s += 3) {
        const uint32_t v = t[(b >> s) & 7];
        l ^= v << s;
        h ^= v >> (32 - s);
    }
    const uint32_t v = t[b >> 30];
    l ^= v << 30;
    h ^= v >> 2;
    // The two top bits of a, left out of the table so its entries fit a word; added
    // under masks rather than branches on the operand.
    const uint32_t m30 = 0 - ((a >> 30) & 1);
    const uint32_t m31 = 0 - (a >> 31);
    l ^= (b << 30) & m30;
    h ^= (b >> 2) & m30;
    l ^= (b << 31) & m31;
    h ^= (b >> 1) & m31;
    hi = h;
    lo = l;
}

void TBigInteger::PolyMul2x2(uint32_t (&r)[4], uint32_t a1, uint32_t a0, uint32_t b1, uint32_t b0) {
    uint32_t m1, m0;
    PolyMul1x1(a1, b1, r[3], r[2]);
    PolyMul1x1(a0, b0, r[1], r[0]);
    PolyMul1x1(a0 ^ a1, b0 ^ b1, m1, m0);
    r[2] ^= m1 ^ r[1] ^ r[3];
    r[1] = r[3] ^ r[2] ^ r[0] ^ m1 ^ m0;
}

uint32_t TBigInteger::PolySqrLow(uint32_t w) {
    return Spread16(w & 0xFFFFu);
}

uint32_t TBigInteger::PolySqrHigh(uint32_t w) {
    return Spread16(w >> 16);
}

int32_t TBigInteger::NumBitsWord(uint32_t w) {
    if (w > 0xFFFFFFu)
        return BitLengths[w >> 24] + 24;
    if (w > 0xFFFFu)
        return BitLengths[w >> 16] + 16;
    if ((w & 0xFF00u) != 0)
        return BitLengths[w >> 8] + 8;
    return BitLengths[w];
}

// ---- the field polynomial

const TPolyData* TBigInteger::PolyData() const {
    const TBigIntegerCache* cache = FCache.load(std::memory_order_acquire);
    return cache != nullptr ? cache->Poly.load(std::memory_order_acquire) : nullptr;
}

TBigInteger::TLimbs TBigInteger::PolyMagnitude() const {
    if (IsNegative())
        throw EHxError(seInvalidInputArgs);
    return Magnitude();
}

void TBigInteger::BuildPolyExponents() const {
    if (PolyData() != nullptr)
        return;
    TBigIntegerCache& cache = Cache();
    TLockGuard guard(cache.Lock);
    if (cache.Poly.load(std::memory_order_acquire) != nullptr)
        return;
    const TLimbs f = PolyMagnitude();
    auto data = std::make_unique<TPolyData>();
    for (size_t i = f.size(); i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
            if (((f[i] >> bit) & 1) != 0 && data->Exponents.size() < 6)
                data->Exponents.push_back(static_cast<int32_t>(64 * i) + bit);
        }
    }
    // Three or five terms, and the constant term among them: the reduction ends its
    // walk of the list at that 0.
    const size_t count = data->Exponents.size();
    if ((count != 3 && count != 5) || data->Exponents.back() != 0)
        throw EHxError(seInvalidInputArgs);
    data->Clmul = TESSALY_HAVE_CLMUL && HasCpuFeature(cfPCLMULQDQ);
    cache.Poly.store(data.release(), std::memory_order_release);
}

TIntArr TBigInteger::GetPolyExponents() const {
    BuildPolyExponents();
    return PolyData()->Exponents;
}

// ---- arithmetic modulo the field polynomial

TBigInteger TBigInteger::PolyMod(const TBigInteger& poly) const {
    const TPolyData& field = FieldData(poly.PolyData());
    return Reduced(PolyMagnitude(), field);
}

TBigInteger TBigInteger::PolySquareMod(const TBigInteger& poly) const {
    const TPolyData& field = FieldData(poly.PolyData());
    const TLimbs a = PolyMagnitude();
    TLimbs s(2 * a.size(), 0);
    ClSqr(field.Clmul, s.data(), a.data(), a.size());
    return Reduced(std::move(s), field);
}

TBigInteger TBigInteger::PolyMultiplyMod(const TBigInteger& value, const TBigInteger& poly) const {
    if (&value == this)
        return PolySquareMod(poly);
    const TPolyData& field = FieldData(poly.PolyData());
    const TLimbs a = PolyMagnitude();
    const TLimbs b = value.PolyMagnitude();
    TLimbs s(a.size() + b.size(), 0);
    ClMul(field.Clmul, s.data(), a.data(), a.size(), b.data(), b.size());
    return Reduced(std::move(s), field);
}

TBigInteger TBigInteger::PolyInverseMod(const TBigInteger& poly) const {
    // Binary extended Euclid: b a = u and c a = v (mod f) throughout; u shrinks to 1.
    TLimbs u = PolyMod(poly).Magnitude();
    TLimbs v = poly.Magnitude();
    const size_t top = v.size();
    u.resize(top, 0);
    TLimbs b(top, 0);
    TLimbs c(top, 0);
    b[0] = 1;
    const TLimbs f = v;
    size_t ubits = BitLength(u, top);
    size_t vbits = BitLength(v, top);
    for (;;) {
        while (ubits > 0 && (u[0] & 1) == 0) {
            // u / x, and b / x after adding f when b is odd, so b a = u still holds.
            const TLimb mask = 0 - (b[0] & 1);
            for (size_t i = 0; i < top; ++i) {
                const TLimb next = i + 1 < top ? u[i + 1] : 0;
                u[i] = (u[i] >> 1) | (next << 63);
                const TLimb bi = b[i] ^ (f[i] & mask);
                const TLimb bnext = i + 1 < top ? b[i + 1] ^ (f[i + 1] & mask) : 0;
                b[i] = (bi >> 1) | (bnext << 63);
            }
            --ubits;
        }
        if (ubits <= 64) {
            // 0: Self is 0 modulo f, or shares a factor with a reducible f.
            if (u[0] == 0)
                throw EHxError(seInvalidInputArgs);
            if (u[0] == 1)
                break;
        }
        if (ubits < vbits) {
            u.swap(v);
            b.swap(c);
            std::swap(ubits, vbits);
        }
        for (size_t i = 0; i < top; ++i) {
            u[i] ^= v[i];
            b[i] ^= c[i];
        }
        if (ubits == vbits)
            ubits = BitLength(u, (ubits - 1) / 64 + 1);
    }
    return CreateFromMagnitude(std::move(b), false);
}

TBigInteger TBigInteger::PolyDivideMod(const TBigInteger& value, const TBigInteger& poly) const {
    const TBigInteger inverse = value.PolyInverseMod(poly);
    return PolyMultiplyMod(inverse, poly);
}

} // namespace tessaly
