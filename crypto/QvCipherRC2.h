#pragma once
// RC2 (TCipher_RC2): keys of 1 to 128 bytes; blocks as four little-endian 16-bit words.
//
// The effective key length in bits is fixed by the first key an object is given (8
// times its length) and kept for every later key of that object, as the key files and
// field values written with it expect. Key schedule: the expanded key L of 128 bytes,
// read as 64 little-endian 16-bit words; overwritten when the object is freed.

#include <cstdint>

#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_RC2 : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_RC2, TSymmetricAlgorithm)
public:
    // 8-byte blocks; keys of 1 to 128 bytes; 128 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    // 0 until the first key.
    int32_t EffectiveKeyBits() const { return FEffectiveKeyBits; }

protected:
    TCipher_RC2() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

private:
    int32_t FEffectiveKeyBits = 0;
};

} // namespace tessaly
