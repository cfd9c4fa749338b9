#include "crypto/QvCipherCast128.h"

#include <cstring>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherTables.h"

namespace tessaly {

namespace {

const uint32_t* const S1 = Cast128S[0];
const uint32_t* const S2 = Cast128S[1];
const uint32_t* const S3 = Cast128S[2];
const uint32_t* const S4 = Cast128S[3];
const uint32_t* const S5 = Cast128S[4];
const uint32_t* const S6 = Cast128S[5];
const uint32_t* const S7 = Cast128S[6];
const uint32_t* const S8 = Cast128S[7];

// Byte n (0 = most significant of word 0) of a four-word value.
inline uint8_t B(const uint32_t* w, int n) {
    return static_cast<uint8_t>(w[n >> 2] >> (24 - 8 * (n & 3)));
}

// z from x, and x from z, as the definition lists them (bytes named 0x0 .. 0xF).
void ZFromX(const uint32_t* x, uint32_t* z) {
    z[0] = x[0] ^ S5[B(x, 0xD)] ^ S6[B(x, 0xF)] ^ S7[B(x, 0xC)] ^ S8[B(x, 0xE)] ^ S7[B(x, 0x8)];
    z[1] = x[2] ^ S5[B(z, 0x0)] ^ S6[B(z, 0x2)] ^ S7[B(z, 0x1)] ^ S8[B(z, 0x3)] ^ S8[B(x, 0xA)];
    z[2] = x[3] ^ S5[B(z, 0x7)] ^ S6[B(z, 0x6)] ^ S7[B(z, 0x5)] ^ S8[B(z, 0x4)] ^ S5[B(x, 0x9)];
    z[3] = x[1] ^ S5[B(z, 0xA)] ^ S6[B(z, 0x9)] ^ S7[B(z, 0xB)] ^ S8[B(z, 0x8)] ^ S6[B(x, 0xB)];
}

void XFromZ(const uint32_t* z, uint32_t* x) {
    x[0] = z[2] ^ S5[B(z, 0x5)] ^ S6[B(z, 0x7)] ^ S7[B(z, 0x4)] ^ S8[B(z, 0x6)] ^ S7[B(z, 0x0)];
    x[1] = z[0] ^ S5[B(x, 0x0)] ^ S6[B(x, 0x2)] ^ S7[B(x, 0x1)] ^ S8[B(x, 0x3)] ^ S8[B(z, 0x2)];
    x[2] = z[1] ^ S5[B(x, 0x7)] ^ S6[B(x, 0x6)] ^ S7[B(x, 0x5)] ^ S8[B(x, 0x4)] ^ S5[B(z, 0x1)];
    x[3] = z[3] ^ S5[B(x, 0xA)] ^ S6[B(x, 0x9)] ^ S7[B(x, 0xB)] ^ S8[B(x, 0x8)] ^ S6[B(z, 0x3)];
}

// Four subkeys from the words w: the four S5..S8 look-ups of each subkey's shape
// (`bytes`, four per subkey), then the fifth look-up in S5, S6, S7 and S8 in turn at
// the byte `last` names.
void FourKeys(const uint32_t* w, const uint8_t (&bytes)[16], const uint8_t (&last)[4], uint32_t* k) {
    const uint32_t* fifth[4] = {S5, S6, S7, S8};
    for (int i = 0; i < 4; ++i) {
        k[i] = S5[B(w, bytes[4 * i])] ^ S6[B(w, bytes[4 * i + 1])] ^ S7[B(w, bytes[4 * i + 2])] ^
               S8[B(w, bytes[4 * i + 3])] ^ fifth[i][B(w, last[i])];
    }
}

// The two shapes of subkey the schedule alternates between.
constexpr uint8_t ShapeA[16] = {0x8, 0x9, 0x7, 0x6, 0xA, 0xB, 0x5, 0x4,
                                0xC, 0xD, 0x3, 0x2, 0xE, 0xF, 0x1, 0x0};
constexpr uint8_t ShapeB[16] = {0x3, 0x2, 0xC, 0xD, 0x1, 0x0, 0xE, 0xF,
                                0x7, 0x6, 0x8, 0x9, 0x5, 0x4, 0xA, 0xB};

// Sixteen subkeys: from z, x, z and x in turn, four each.
void SixteenKeys(uint32_t* x, uint32_t* z, uint32_t* k) {
    ZFromX(x, z);
    FourKeys(z, ShapeA, {0x2, 0x6, 0x9, 0xC}, k);
    XFromZ(z, x);
    FourKeys(x, ShapeB, {0x8, 0xD, 0x3, 0x7}, k + 4);
    ZFromX(x, z);
    FourKeys(z, ShapeB, {0x9, 0xC, 0x2, 0x6}, k + 8);
    XFromZ(z, x);
    FourKeys(x, ShapeA, {0x3, 0x7, 0x8, 0xD}, k + 12);
}

// The three round functions, chosen by the round number modulo 3.
inline uint32_t RoundF(int round, uint32_t d, uint32_t km, uint32_t kr) {
    uint32_t i;
    switch (round % 3) {
    case 0:
        i = RotateLeft32(km + d, static_cast<int32_t>(kr));
        return ((S1[i >> 24] ^ S2[(i >> 16) & 0xFF]) - S3[(i >> 8) & 0xFF]) + S4[i & 0xFF];
    case 1:
        i = RotateLeft32(km ^ d, static_cast<int32_t>(kr));
        return ((S1[i >> 24] - S2[(i >> 16) & 0xFF]) + S3[(i >> 8) & 0xFF]) ^ S4[i & 0xFF];
    default:
        i = RotateLeft32(km - d, static_cast<int32_t>(kr));
        return ((S1[i >> 24] + S2[(i >> 16) & 0xFF]) ^ S3[(i >> 8) & 0xFF]) - S4[i & 0xFF];
    }
}

} // namespace

void TCipher_Cast128::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 8;
    scheduleSize = 128;
    keySizes = {128, 40, 8};
}

void TCipher_Cast128::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    FRounds = key.size() <= 10 ? 12 : 16;
    uint8_t padded[16] = {};
    std::memcpy(padded, key.data(), key.size());
    uint32_t x[4], z[4], k[32];
    for (int i = 0; i < 4; ++i)
        x[i] = GetUInt32BE(padded, 4 * i);
    // K1..K16 are the masking subkeys; the schedule runs on for K17..K32, the rotations.
    SixteenKeys(x, z, k);
    SixteenKeys(x, z, k + 16);
    auto* words = reinterpret_cast<uint32_t*>(FKeySchedule);
    for (int i = 0; i < 16; ++i) {
        words[i] = k[i];
        words[16 + i] = k[16 + i] & 31;
    }
    SecureZero(padded, sizeof padded);
    SecureZero(x, sizeof x);
    SecureZero(z, sizeof z);
    SecureZero(k, sizeof k);
    FinishKeySetup(iv);
}

void TCipher_Cast128::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    const auto* words = reinterpret_cast<const uint32_t*>(FKeySchedule);
    uint32_t l = GetUInt32BE(p, 0), r = GetUInt32BE(p, 4);
    for (int i = 0; i < FRounds; ++i) {
        const uint32_t t = l ^ RoundF(i, r, words[i], words[16 + i]);
        l = r;
        r = t;
    }
    PutUInt32BE(r, p, 0);
    PutUInt32BE(l, p, 4);
}

void TCipher_Cast128::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    const auto* words = reinterpret_cast<const uint32_t*>(FKeySchedule);
    uint32_t l = GetUInt32BE(p, 0), r = GetUInt32BE(p, 4);
    for (int i = FRounds - 1; i >= 0; --i) {
        const uint32_t t = l ^ RoundF(i, r, words[i], words[16 + i]);
        l = r;
        r = t;
    }
    PutUInt32BE(r, p, 0);
    PutUInt32BE(l, p, 4);
}

} // namespace tessaly
