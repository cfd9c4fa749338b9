#include "crypto/QvPoly1305.h"

#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t Mask44 = 0xFFFFFFFFFFF;
constexpr uint64_t Mask42 = 0x3FFFFFFFFFF;

} // namespace

void Poly1305Init(TPoly1305Data& data, const uint8_t* key) {
    const uint64_t t0 = GetUInt64(key, 0);
    const uint64_t t1 = GetUInt64(key, 8);
    // The clamp of RFC 8439 (top four bits of every fourth byte and low two bits of
    // bytes 4, 8 and 12 cleared), laid onto the 44/44/42-bit limbs.
    data.R[0] = t0 & 0xFFC0FFFFFFF;
    data.R[1] = ((t0 >> 44) | (t1 << 20)) & 0xFFFFFC0FFFF;
    data.R[2] = (t1 >> 24) & 0x00FFFFFFC0F;
    data.H[0] = data.H[1] = data.H[2] = 0;
    data.S[0] = GetUInt64(key, 16);
    data.S[1] = GetUInt64(key, 24);
}

void Poly1305Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks, bool highBit) {
    const uint64_t hibit = highBit ? uint64_t{1} << 40 : 0;
    const uint64_t r0 = data.R[0], r1 = data.R[1], r2 = data.R[2];
    // 2^132 = 4 * 2^130 = 20 (mod 2^130 - 5): the limbs that overflow come back times 20.
    const uint64_t s1 = r1 * 20, s2 = r2 * 20;
    uint64_t h0 = data.H[0], h1 = data.H[1], h2 = data.H[2];
    for (size_t n = 0; n < blocks; ++n) {
        const uint8_t* m = message + 16 * n;
        const uint64_t t0 = GetUInt64(m, 0);
        const uint64_t t1 = GetUInt64(m, 8);
        h0 += t0 & Mask44;
        h1 += ((t0 >> 44) | (t1 << 20)) & Mask44;
        h2 += ((t1 >> 24) & Mask42) | hibit;

        const u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
        u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
        u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;

        uint64_t c = static_cast<uint64_t>(d0 >> 44);
        h0 = static_cast<uint64_t>(d0) & Mask44;
        d1 += c;
        c = static_cast<uint64_t>(d1 >> 44);
        h1 = static_cast<uint64_t>(d1) & Mask44;
        d2 += c;
        c = static_cast<uint64_t>(d2 >> 42);
        h2 = static_cast<uint64_t>(d2) & Mask42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= Mask44;
        h1 += c;
    }
    data.H[0] = h0;
    data.H[1] = h1;
    data.H[2] = h2;
}

void Poly1305Finish(TPoly1305Data& data, uint8_t* tag) {
    uint64_t h0 = data.H[0], h1 = data.H[1], h2 = data.H[2];
    // Full carry, twice round the top limb.
    uint64_t c = 0;
    for (int pass = 0; pass < 2; ++pass) {
        c = h1 >> 44;
        h1 &= Mask44;
        h2 += c;
        c = h2 >> 42;
        h2 &= Mask42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= Mask44;
        h1 += c;
    }

    // g := h + 5 - 2^130; keep g when it did not go below zero (h >= p), else h.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= Mask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= Mask44;
    uint64_t g2 = h2 + c - (uint64_t{1} << 42);
    const uint64_t keepG = (g2 >> 63) - 1;
    g0 &= keepG;
    g1 &= keepG;
    g2 &= keepG;
    const uint64_t keepH = ~keepG;
    h0 = (h0 & keepH) | g0;
    h1 = (h1 & keepH) | g1;
    h2 = (h2 & keepH) | g2;

    // h + s modulo 2^128.
    const uint64_t t0 = data.S[0], t1 = data.S[1];
    h0 += t0 & Mask44;
    c = h0 >> 44;
    h0 &= Mask44;
    h1 += (((t0 >> 44) | (t1 << 20)) & Mask44) + c;
    c = h1 >> 44;
    h1 &= Mask44;
    h2 += ((t1 >> 24) & Mask42) + c;
    h2 &= Mask42;
    PutUInt64(h0 | (h1 << 44), tag, 0);
    PutUInt64((h1 >> 20) | (h2 << 24), tag, 8);
    SecureZero(&h0, sizeof h0);
    SecureZero(&h1, sizeof h1);
    SecureZero(&h2, sizeof h2);
    SecureZero(&g0, sizeof g0);
    SecureZero(&g1, sizeof g1);
    SecureZero(&g2, sizeof g2);
    Poly1305Wipe(data);
}

void Poly1305Wipe(TPoly1305Data& data) {
    SecureZero(&data, sizeof data);
}

} // namespace tessaly
