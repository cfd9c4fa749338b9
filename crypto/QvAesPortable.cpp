#include "crypto/QvAesPortable.h"

#include <cstring>

#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

// ---- the bitsliced state
//
// Four blocks in eight words: bit b of state byte (row r, column c) of block k sits in
// word b at bit 16 r + 4 c + k. A row is then one 16-bit lane, so ShiftRows rotates
// within lanes and MixColumns reaches the next row by rotating the word by 16.

struct TPackTable {
    uint8_t Source[64];
};

// Bit n of every word comes from byte Source[n] of the four blocks laid end to end
// (state byte (r, c) is byte 4 c + r of its block).
constexpr TPackTable MakePackTable() {
    TPackTable t{};
    for (int n = 0; n < 64; ++n) {
        const int r = n >> 4, c = (n >> 2) & 3, k = n & 3;
        t.Source[n] = static_cast<uint8_t>(16 * k + 4 * c + r);
    }
    return t;
}

constexpr TPackTable PackTable = MakePackTable();

// Transposes the 8x8 bit matrix whose row j is byte j: bit b of byte j becomes bit j of
// byte b.
inline uint64_t Transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

void Pack(const uint8_t* in, size_t blocks, uint64_t* q) {
    uint8_t ordered[64];
    for (int n = 0; n < 64; ++n)
        ordered[n] = static_cast<size_t>(n & 3) < blocks ? in[PackTable.Source[n]] : 0;
    uint64_t rows[8];
    for (int m = 0; m < 8; ++m)
        rows[m] = Transpose8x8(GetUInt64(ordered, 8 * m));
    for (int b = 0; b < 8; ++b) {
        uint64_t plane = 0;
        for (int m = 0; m < 8; ++m)
            plane |= ((rows[m] >> (8 * b)) & 0xFF) << (8 * m);
        q[b] = plane;
    }
    SecureZero(ordered, sizeof ordered);
    SecureZero(rows, sizeof rows);
}

void Unpack(const uint64_t* q, uint8_t* out, size_t blocks) {
    uint8_t ordered[64];
    for (int m = 0; m < 8; ++m) {
        uint64_t row = 0;
        for (int b = 0; b < 8; ++b)
            row |= ((q[b] >> (8 * m)) & 0xFF) << (8 * b);
        PutUInt64(Transpose8x8(row), ordered, 8 * m);
    }
    for (int n = 0; n < 64; ++n) {
        if (static_cast<size_t>(n & 3) < blocks)
            out[PackTable.Source[n]] = ordered[n];
    }
    SecureZero(ordered, sizeof ordered);
}

// The S-box as the 113-gate circuit of Boyar and Peralta: a linear layer, the
// inversion in GF(2^8) as a shared nonlinear core, and a linear layer with the affine
// constant. x0 is the most significant bit.
void SubBytes(uint64_t* q) {
    const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
    const uint64_t x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    const uint64_t y14 = x3 ^ x5;
    const uint64_t y13 = x0 ^ x6;
    const uint64_t y9 = x0 ^ x3;
    const uint64_t y8 = x0 ^ x5;
    const uint64_t t0 = x1 ^ x2;
    const uint64_t y1 = t0 ^ x7;
    const uint64_t y4 = y1 ^ x3;
    const uint64_t y12 = y13 ^ y14;
    const uint64_t y2 = y1 ^ x0;
    const uint64_t y5 = y1 ^ x6;
    const uint64_t y3 = y5 ^ y8;
    const uint64_t t1 = x4 ^ y12;
    const uint64_t y15 = t1 ^ x5;
    const uint64_t y20 = t1 ^ x1;
    const uint64_t y6 = y15 ^ x7;
    const uint64_t y10 = y15 ^ t0;
    const uint64_t y11 = y20 ^ y9;
    const uint64_t y7 = x7 ^ y11;
    const uint64_t y17 = y10 ^ y11;
    const uint64_t y19 = y10 ^ y8;
    const uint64_t y16 = t0 ^ y11;
    const uint64_t y21 = y13 ^ y16;
    const uint64_t y18 = x0 ^ y16;

    const uint64_t t2 = y12 & y15;
    const uint64_t t3 = y3 & y6;
    const uint64_t t4 = t3 ^ t2;
    const uint64_t t5 = y4 & x7;
    const uint64_t t6 = t5 ^ t2;
    const uint64_t t7 = y13 & y16;
    const uint64_t t8 = y5 & y1;
    const uint64_t t9 = t8 ^ t7;
    const uint64_t t10 = y2 & y7;
    const uint64_t t11 = t10 ^ t7;
    const uint64_t t12 = y9 & y11;
    const uint64_t t13 = y14 & y17;
    const uint64_t t14 = t13 ^ t12;
    const uint64_t t15 = y8 & y10;
    const uint64_t t16 = t15 ^ t12;
    const uint64_t t17 = t4 ^ t14;
    const uint64_t t18 = t6 ^ t16;
    const uint64_t t19 = t9 ^ t14;
    const uint64_t t20 = t11 ^ t16;
    const uint64_t t21 = t17 ^ y20;
    const uint64_t t22 = t18 ^ y19;
    const uint64_t t23 = t19 ^ y21;
    const uint64_t t24 = t20 ^ y18;

    const uint64_t t25 = t21 ^ t22;
    const uint64_t t26 = t21 & t23;
    const uint64_t t27 = t24 ^ t26;
    const uint64_t t28 = t25 & t27;
    const uint64_t t29 = t28 ^ t22;
    const uint64_t t30 = t23 ^ t24;
    const uint64_t t31 = t22 ^ t26;
    const uint64_t t32 = t31 & t30;
    const uint64_t t33 = t32 ^ t24;
    const uint64_t t34 = t23 ^ t33;
    const uint64_t t35 = t27 ^ t33;
    const uint64_t t36 = t24 & t35;
    const uint64_t t37 = t36 ^ t34;
    const uint64_t t38 = t27 ^ t36;
    const uint64_t t39 = t29 & t38;
    const uint64_t t40 = t25 ^ t39;

    const uint64_t t41 = t40 ^ t37;
    const uint64_t t42 = t29 ^ t33;
    const uint64_t t43 = t29 ^ t40;
    const uint64_t t44 = t33 ^ t37;
    const uint64_t t45 = t42 ^ t41;
    const uint64_t z0 = t44 & y15;
    const uint64_t z1 = t37 & y6;
    const uint64_t z2 = t33 & x7;
    const uint64_t z3 = t43 & y16;
    const uint64_t z4 = t40 & y1;
    const uint64_t z5 = t29 & y7;
    const uint64_t z6 = t42 & y11;
    const uint64_t z7 = t45 & y17;
    const uint64_t z8 = t41 & y10;
    const uint64_t z9 = t44 & y12;
    const uint64_t z10 = t37 & y3;
    const uint64_t z11 = t33 & y4;
    const uint64_t z12 = t43 & y13;
    const uint64_t z13 = t40 & y5;
    const uint64_t z14 = t29 & y2;
    const uint64_t z15 = t42 & y9;
    const uint64_t z16 = t45 & y14;
    const uint64_t z17 = t41 & y8;

    const uint64_t t46 = z15 ^ z16;
    const uint64_t t47 = z10 ^ z11;
    const uint64_t t48 = z5 ^ z13;
    const uint64_t t49 = z9 ^ z10;
    const uint64_t t50 = z2 ^ z12;
    const uint64_t t51 = z2 ^ z5;
    const uint64_t t52 = z7 ^ z8;
    const uint64_t t53 = z0 ^ z3;
    const uint64_t t54 = z6 ^ z7;
    const uint64_t t55 = z16 ^ z17;
    const uint64_t t56 = z12 ^ t48;
    const uint64_t t57 = t50 ^ t53;
    const uint64_t t58 = z4 ^ t46;
    const uint64_t t59 = z3 ^ t54;
    const uint64_t t60 = t46 ^ t57;
    const uint64_t t61 = z14 ^ t57;
    const uint64_t t62 = t52 ^ t58;
    const uint64_t t63 = t49 ^ t58;
    const uint64_t t64 = z4 ^ t59;
    const uint64_t t65 = t61 ^ t62;
    const uint64_t t66 = z1 ^ t63;
    const uint64_t s0 = t59 ^ t63;
    const uint64_t s6 = t56 ^ ~t62;
    const uint64_t s7 = t48 ^ ~t60;
    const uint64_t t67 = t64 ^ t65;
    const uint64_t s3 = t53 ^ t66;
    const uint64_t s4 = t51 ^ t66;
    const uint64_t s5 = t47 ^ t65;
    const uint64_t s1 = t64 ^ ~s3;
    const uint64_t s2 = t55 ^ ~t67;

    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

// x -> A^-1(x XOR 63): the inverse S-box is this map, then the S-box, then this map
// again, because the S-box is the affine map A after the field inversion.
void InverseAffine(uint64_t* q) {
    uint64_t r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7];
    r[0] = ~r[0];
    r[2] = ~r[2];
    std::memcpy(q, r, sizeof r);
}

void InvSubBytes(uint64_t* q) {
    InverseAffine(q);
    SubBytes(q);
    InverseAffine(q);
}

// Rows are 16-bit lanes; row r turns left by r columns (4 bits a column).
void ShiftRows(uint64_t* q) {
    for (int b = 0; b < 8; ++b) {
        const uint64_t x = q[b];
        q[b] = (x & 0x000000000000FFFFull) | ((x >> 4) & 0x000000000FFF0000ull) |
               ((x << 12) & 0x00000000F0000000ull) | ((x >> 8) & 0x000000FF00000000ull) |
               ((x << 8) & 0x0000FF0000000000ull) | ((x >> 12) & 0x000F000000000000ull) |
               ((x << 4) & 0xFFF0000000000000ull);
    }
}

void InvShiftRows(uint64_t* q) {
    for (int b = 0; b < 8; ++b) {
        const uint64_t x = q[b];
        q[b] = (x & 0x000000000000FFFFull) | ((x << 4) & 0x00000000FFF00000ull) |
               ((x >> 12) & 0x00000000000F0000ull) | ((x >> 8) & 0x000000FF00000000ull) |
               ((x << 8) & 0x0000FF0000000000ull) | ((x << 12) & 0xF000000000000000ull) |
               ((x >> 4) & 0x0FFF000000000000ull);
    }
}

inline uint64_t RotateRows(uint64_t x, int rows) {
    return RotateRight64(x, 16 * rows);
}

// Multiplication by x in GF(2^8) across the planes (x^8 = x^4 + x^3 + x + 1).
void XTime(const uint64_t* a, uint64_t* out) {
    const uint64_t hi = a[7];
    out[7] = a[6];
    out[6] = a[5];
    out[5] = a[4];
    out[4] = a[3] ^ hi;
    out[3] = a[2] ^ hi;
    out[2] = a[1];
    out[1] = a[0] ^ hi;
    out[0] = hi;
}

// Row r becomes 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = 2 (a_r + a_(r+1)) + a_(r+1) +
// a_(r+2) + a_(r+3).
void MixColumns(uint64_t* q) {
    uint64_t t[8], doubled[8];
    for (int b = 0; b < 8; ++b)
        t[b] = q[b] ^ RotateRows(q[b], 1);
    XTime(t, doubled);
    for (int b = 0; b < 8; ++b)
        q[b] = doubled[b] ^ RotateRows(q[b], 1) ^ RotateRows(q[b], 2) ^ RotateRows(q[b], 3);
}

// InvMixColumns is MixColumns after adding 4 (a_r + a_(r+2)) to every row.
void InvMixColumns(uint64_t* q) {
    uint64_t t[8], twice[8], four[8];
    for (int b = 0; b < 8; ++b)
        t[b] = q[b] ^ RotateRows(q[b], 2);
    XTime(t, twice);
    XTime(twice, four);
    for (int b = 0; b < 8; ++b)
        q[b] ^= four[b];
    MixColumns(q);
}

inline void AddRoundKey(uint64_t* q, const uint64_t* key) {
    for (int b = 0; b < 8; ++b)
        q[b] ^= key[b];
}

// Bit b of byte i of `bytes` in bit i of word b, and back: the S-box of up to eight
// single bytes without the block layout.
void PackBytes(const uint8_t* bytes, int count, uint64_t* q) {
    for (int b = 0; b < 8; ++b) {
        uint64_t plane = 0;
        for (int i = 0; i < count; ++i)
            plane |= static_cast<uint64_t>((bytes[i] >> b) & 1) << i;
        q[b] = plane;
    }
}

void UnpackBytes(const uint64_t* q, uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t v = 0;
        for (int b = 0; b < 8; ++b)
            v |= static_cast<uint32_t>((q[b] >> i) & 1) << b;
        bytes[i] = static_cast<uint8_t>(v);
    }
}

uint32_t SubWord(uint32_t word) {
    uint8_t bytes[4];
    PutUInt32(word, bytes, 0);
    uint64_t q[8];
    PackBytes(bytes, 4, q);
    SubBytes(q);
    UnpackBytes(q, bytes, 4);
    const uint32_t out = GetUInt32(bytes, 0);
    SecureZero(bytes, sizeof bytes);
    SecureZero(q, sizeof q);
    return out;
}

inline uint8_t XTimeByte(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ (0x1B & (0u - (a >> 7))));
}

// InvMixColumns of one column (bytes 0 to 3 are rows 0 to 3).
uint32_t InvMixColumnWord(uint32_t word) {
    uint8_t a[4], out[4];
    PutUInt32(word, a, 0);
    for (int r = 0; r < 4; ++r) {
        uint8_t m[4][4];
        for (int k = 0; k < 4; ++k) {
            const uint8_t x = a[(r + k) & 3];
            const uint8_t x2 = XTimeByte(x), x4 = XTimeByte(x2), x8 = XTimeByte(x4);
            m[k][0] = static_cast<uint8_t>(x8 ^ x4 ^ x2); // 14 x
            m[k][1] = static_cast<uint8_t>(x8 ^ x2 ^ x);  // 11 x
            m[k][2] = static_cast<uint8_t>(x8 ^ x4 ^ x);  // 13 x
            m[k][3] = static_cast<uint8_t>(x8 ^ x);       //  9 x
        }
        out[r] = static_cast<uint8_t>(m[0][0] ^ m[1][1] ^ m[2][2] ^ m[3][3]);
    }
    return GetUInt32(out, 0);
}

} // namespace

int32_t AesExpandKey(const uint8_t* key, int32_t keyLength, uint8_t* encKeys, uint8_t* decKeys) {
    const int32_t nk = keyLength / 4;
    const int32_t rounds = nk + 6;
    const int32_t total = 4 * (rounds + 1);
    uint32_t w[4 * (AesMaxRounds + 1)];
    for (int32_t i = 0; i < nk; ++i)
        w[i] = GetUInt32(key, 4 * i);
    uint8_t rcon = 1;
    for (int32_t i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // RotWord: the word's bytes turn by one, which is a right rotation of the
            // little-endian word.
            temp = SubWord(RotateRight32(temp, 8)) ^ rcon;
            rcon = XTimeByte(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    for (int32_t i = 0; i < total; ++i) {
        PutUInt32(w[i], encKeys, 4 * i);
        const bool firstOrLast = i < 4 || i >= 4 * rounds;
        PutUInt32(firstOrLast ? w[i] : InvMixColumnWord(w[i]), decKeys, 4 * i);
    }
    SecureZero(w, sizeof w);
    return rounds;
}

void AesBitsliceKey(const uint8_t* encKeys, int32_t rounds, TAesBitslicedKey& out) {
    out.Rounds = rounds;
    uint8_t lanes[64];
    for (int32_t r = 0; r <= rounds; ++r) {
        for (int k = 0; k < 4; ++k)
            std::memcpy(lanes + 16 * k, encKeys + 16 * r, 16);
        Pack(lanes, 4, out.Planes[r]);
    }
    SecureZero(lanes, sizeof lanes);
}

void AesBitslicedEncrypt(const TAesBitslicedKey& key, uint8_t* data, size_t blocks) {
    uint64_t q[8];
    Pack(data, blocks, q);
    AddRoundKey(q, key.Planes[0]);
    for (int32_t r = 1; r < key.Rounds; ++r) {
        SubBytes(q);
        ShiftRows(q);
        MixColumns(q);
        AddRoundKey(q, key.Planes[r]);
    }
    SubBytes(q);
    ShiftRows(q);
    AddRoundKey(q, key.Planes[key.Rounds]);
    Unpack(q, data, blocks);
    SecureZero(q, sizeof q);
}

void AesBitslicedDecrypt(const TAesBitslicedKey& key, uint8_t* data, size_t blocks) {
    uint64_t q[8];
    Pack(data, blocks, q);
    AddRoundKey(q, key.Planes[key.Rounds]);
    for (int32_t r = key.Rounds - 1; r > 0; --r) {
        InvShiftRows(q);
        InvSubBytes(q);
        AddRoundKey(q, key.Planes[r]);
        InvMixColumns(q);
    }
    InvShiftRows(q);
    InvSubBytes(q);
    AddRoundKey(q, key.Planes[0]);
    Unpack(q, data, blocks);
    SecureZero(q, sizeof q);
}

uint8_t AesSubByte(uint8_t value) {
    uint64_t q[8];
    PackBytes(&value, 1, q);
    SubBytes(q);
    UnpackBytes(q, &value, 1);
    return value;
}

uint8_t AesInvSubByte(uint8_t value) {
    uint64_t q[8];
    PackBytes(&value, 1, q);
    InvSubBytes(q);
    UnpackBytes(q, &value, 1);
    return value;
}

// ---- GHASH

namespace {

using u128 = unsigned __int128;

// The carry-less product of two 32-bit values. Each operand is split into four parts
// whose bits lie four apart; an integer product of two parts then adds at most eight
// terms at any bit, so its carries stay within the three bits above, which belong to
// other parts and are masked away.
inline uint64_t ClMul32(uint32_t x, uint32_t y) {
    constexpr uint64_t m0 = 0x1111111111111111ull, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
    const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

// Karatsuba over the 32-bit halves.
inline u128 ClMul64(uint64_t a, uint64_t b) {
    const auto a0 = static_cast<uint32_t>(a), a1 = static_cast<uint32_t>(a >> 32);
    const auto b0 = static_cast<uint32_t>(b), b1 = static_cast<uint32_t>(b >> 32);
    const uint64_t lo = ClMul32(a0, b0);
    const uint64_t hi = ClMul32(a1, b1);
    const uint64_t mid = ClMul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
    return (static_cast<u128>(hi) << 64) ^ (static_cast<u128>(mid) << 32) ^ lo;
}

inline u128 LoadBE128(const uint8_t* p) {
    return (static_cast<u128>(GetUInt64BE(p, 0)) << 64) | GetUInt64BE(p, 8);
}

inline void StoreBE128(u128 v, uint8_t* p) {
    PutUInt64BE(static_cast<uint64_t>(v >> 64), p, 0);
    PutUInt64BE(static_cast<uint64_t>(v), p, 8);
}

} // namespace

// Read big-endian, a block is its polynomial with the bits reversed (x^k at bit 127 -
// k). The product of two such values is the reversed product shifted right by one, so
// after a shift left by one the high half holds x^0 .. x^127 and the low half x^128 ..
// x^255, which x^128 = x^7 + x^2 + x + 1 folds back in two steps.
void GHashMultiplyPortable(uint8_t* x, const uint8_t* h) {
    const u128 a = LoadBE128(x), b = LoadBE128(h);
    const auto ah = static_cast<uint64_t>(a >> 64), al = static_cast<uint64_t>(a);
    const auto bh = static_cast<uint64_t>(b >> 64), bl = static_cast<uint64_t>(b);
    const u128 lo = ClMul64(al, bl);
    const u128 hi = ClMul64(ah, bh);
    const u128 mid = ClMul64(al ^ ah, bl ^ bh) ^ lo ^ hi;
    u128 high = hi ^ (mid >> 64);
    u128 low = lo ^ (mid << 64);
    high = (high << 1) | (low >> 127);
    low <<= 1;
    // The terms folding pushes past x^127 come back once more.
    low ^= (low << 127) ^ (low << 126) ^ (low << 121);
    high ^= low ^ (low >> 1) ^ (low >> 2) ^ (low >> 7);
    StoreBE128(high, x);
}

} // namespace tessaly
