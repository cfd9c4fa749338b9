#pragma once
// CAST-128 (TCipher_Cast128): keys of 5 to 16 bytes, zero-padded to 16; keys of up to
// 10 bytes run 12 rounds, longer ones 16. Blocks are read big-endian.
//
// Key schedule: the 16 masking subkeys, then the 16 rotation subkeys (only their low
// five bits count), as 32-bit words; overwritten when the object is freed.

#include <cstdint>

#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_Cast128 : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_Cast128, TSymmetricAlgorithm)
public:
    // 8-byte blocks; keys of 5 to 16 bytes; 128 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    // 12 or 16 after a key, 0 before.
    int32_t Rounds() const { return FRounds; }

protected:
    TCipher_Cast128() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

private:
    uint8_t FRounds = 0;
};

} // namespace tessaly
