/*
 * Expands a key into a 128-byte table and runs 8-byte blocks through sixteen mixing rounds with
 * two mashing rounds among them. ExpandKey must run before either block method. The counter j
 * walks the 64 key words, upwards from 0 to encrypt and downwards from 63 to decrypt, so that
 * decryption undoes each step in reverse order.
 */
#include "crypto/QvCipherRC2.h"

#include <cstring>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherTables.h"

namespace tessaly {

namespace {

inline uint16_t Rol16(uint16_t v, int s) {
    return static_cast<uint16_t>((v << s) | (v >> (16 - s)));
}

inline uint16_t Ror16(uint16_t v, int s) {
    return static_cast<uint16_t>((v >> s) | (v << (16 - s)));
}

constexpr int MixShifts[4] = {1, 2, 3, 5};

struct TRc2Block {
    uint16_t R[4];
};

TRc2Block Load(const uint8_t* p) {
    TRc2Block b;
    for (int i = 0; i < 4; ++i)
        b.R[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return b;
}

void Store(const TRc2Block& b, uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        p[2 * i] = static_cast<uint8_t>(b.R[i]);
        p[2 * i + 1] = static_cast<uint8_t>(b.R[i] >> 8);
    }
}

inline uint16_t K(const uint8_t* l, int i) {
    return static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
}

// Indexes i + 3, i + 2 and i + 1 modulo 4 are the words one, two and three places back. The word
// just before acts as a bitwise selector between the other two. Words change in place, so each
// step uses the new values of earlier ones.
void Mix(uint16_t* r, const uint8_t* l, int& j) {
    for (int i = 0; i < 4; ++i) {
        const uint16_t sum = static_cast<uint16_t>(r[i] + K(l, j) + (r[(i + 3) & 3] & r[(i + 2) & 3]) +
                                                   (~r[(i + 3) & 3] & r[(i + 1) & 3]));
        r[i] = Rol16(sum, MixShifts[i]);
        ++j;
    }
}

// The low six bits of the preceding word choose one of the 64 key words.
void Mash(uint16_t* r, const uint8_t* l) {
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<uint16_t>(r[i] + K(l, r[(i + 3) & 3] & 63));
}

// Runs from word 3 down to 0 so that each word's neighbours again hold what they held when Mix
// changed it.
void RMix(uint16_t* r, const uint8_t* l, int& j) {
    for (int i = 3; i >= 0; --i) {
        const uint16_t v = Ror16(r[i], MixShifts[i]);
        r[i] = static_cast<uint16_t>(v - K(l, j) - (r[(i + 3) & 3] & r[(i + 2) & 3]) -
                                     (~r[(i + 3) & 3] & r[(i + 1) & 3]));
        --j;
    }
}

void RMash(uint16_t* r, const uint8_t* l) {
    for (int i = 3; i >= 0; --i)
        r[i] = static_cast<uint16_t>(r[i] - K(l, r[(i + 3) & 3] & 63));
}

} // namespace

void TCipher_RC2::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 8;
    scheduleSize = 128;
    keySizes = {1024, 8, 8};
}

void TCipher_RC2::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    const int32_t t = static_cast<int32_t>(key.size());
    if (FEffectiveKeyBits == 0)
        FEffectiveKeyBits = 8 * t;
    uint8_t* l = FKeySchedule;
    std::memcpy(l, key.data(), key.size());
    for (int32_t i = t; i < 128; ++i)
        l[i] = RC2PiTable[(l[i - 1] + l[i - t]) & 0xFF];
    // A first key of 5 bytes gives 40 bits, t8 = 5 and a mask of 255. L[123] is then remapped and
    // the loop below rewrites L[122] down to L[0]; with t8 = 128 that loop does nothing.
    const int32_t t8 = (FEffectiveKeyBits + 7) / 8;
    const uint8_t tm = static_cast<uint8_t>((1u << (8 + FEffectiveKeyBits - 8 * t8)) - 1);
    l[128 - t8] = RC2PiTable[l[128 - t8] & tm];
    for (int32_t i = 127 - t8; i >= 0; --i)
        l[i] = RC2PiTable[l[i + 1] ^ l[i + t8]];
    FinishKeySetup(iv);
}

void TCipher_RC2::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    TRc2Block b = Load(p);
    int j = 0;
    for (int round = 0; round < 16; ++round) {
        Mix(b.R, FKeySchedule, j);
        if (round == 4 || round == 10)
            Mash(b.R, FKeySchedule);
    }
    Store(b, p);
}

void TCipher_RC2::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordOffset);
    TRc2Block b = Load(p);
    int j = 63;
    // The mashes split the rounds 5, 6, 5, which reads the same backwards, so the round numbers
    // match those of encryption.
    for (int round = 0; round < 16; ++round) {
        RMix(b.R, FKeySchedule, j);
        if (round == 4 || round == 10)
            RMash(b.R, FKeySchedule);
    }
    Store(b, p);
}

} // namespace tessaly
