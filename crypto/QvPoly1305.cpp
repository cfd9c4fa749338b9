#include "crypto/QvPoly1305.h"

#include "crypto/QvBitUtils.h"
#include "crypto/QvCarry.h"

#if defined(__x86_64__)
#include <immintrin.h>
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

} // namespace

void Poly1305Init(TPoly1305Data& data, const uint8_t* key) {
    // The clamp of RFC 8439: the top four bits of bytes 3, 7, 11 and 15 and the low two
    // bits of bytes 4, 8 and 12 cleared.
    data.R[0] = GetUInt64(key, 0) & 0x0FFFFFFC0FFFFFFF;
    data.R[1] = GetUInt64(key, 8) & 0x0FFFFFFC0FFFFFFC;
    data.H[0] = data.H[1] = data.H[2] = 0;
    data.S[0] = GetUInt64(key, 16);
    data.S[1] = GetUInt64(key, 24);
}

void Poly1305Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks, bool highBit) {
    const uint64_t hibit = highBit ? 1 : 0;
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
