/*
 * Produces the RC4 key stream and XORs it into the data. ExpandKey shuffles the permutation and
 * keeps a copy; after that, KeyStream alone advances the state, and the block and ECB methods all
 * go through it, so each call carries on where the last one ended. Reset goes back to the copy.
 */
#include "crypto/QvCipherRC4.h"

#include <cstring>

#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

constexpr int32_t EngineBlock = 32;

} // namespace

TCipher_RC4::~TCipher_RC4() {
    SecureZero(&FI, sizeof FI);
    SecureZero(&FJ, sizeof FJ);
    SecureZero(&FSavedI, sizeof FSavedI);
    SecureZero(&FSavedJ, sizeof FSavedJ);
}

void TCipher_RC4::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = EngineBlock;
    scheduleSize = 512;
    keySizes = {2048, 40, 8};
}

void TCipher_RC4::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    uint8_t* s = FKeySchedule;
    for (int32_t k = 0; k < 256; ++k)
        s[k] = static_cast<uint8_t>(k);
    uint8_t x = 0;
    for (int32_t k = 0; k < 256; ++k) {
        // The key repeats until all 256 places are mixed, and the sum wraps at 256. An empty key
        // would make the remainder undefined.
        x = static_cast<uint8_t>(x + s[k] + key[static_cast<size_t>(k) % key.size()]);
        const uint8_t t = s[k];
        s[k] = s[x];
        s[x] = t;
    }
    SecureZero(&x, sizeof x);
    // Must be taken before any key stream is produced, since KeyStream alters the first half as it
    // runs.
    std::memcpy(s + 256, s, 256);
    FI = FJ = FSavedI = FSavedJ = 0;
    FinishKeySetup(iv);
}

void TCipher_RC4::KeyStream(uint8_t* data, size_t count) {
    uint8_t* s = FKeySchedule;
    uint8_t i = FI, j = FJ;
    for (size_t n = 0; n < count; ++n) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t t = s[i];
        j = static_cast<uint8_t>(j + t);
        s[i] = s[j];
        s[j] = t;
        // After the swap s[i] holds the old s[j], so the index is the sum of the two exchanged
        // values modulo 256.
        data[n] ^= s[static_cast<uint8_t>(t + s[i])];
    }
    FI = i;
    FJ = j;
}

void TCipher_RC4::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) {
    KeyStream(data + 4 * static_cast<ptrdiff_t>(wordOffset),
              static_cast<size_t>(count == 0 ? EngineBlock : count));
}

void TCipher_RC4::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) {
    EncryptBlock(data, wordOffset, count);
}

void TCipher_RC4::EncryptECB(uint8_t* data, size_t blocks) {
    KeyStream(data, blocks * EngineBlock);
}

void TCipher_RC4::DecryptECB(uint8_t* data, size_t blocks) {
    KeyStream(data, blocks * EngineBlock);
}

void TCipher_RC4::Reset() {
    TSymmetricAlgorithm::Reset();
    // The saved half is only read, so a reset can be repeated.
    std::memcpy(FKeySchedule, FKeySchedule + 256, 256);
    FI = FSavedI;
    FJ = FSavedJ;
}

} // namespace tessaly
