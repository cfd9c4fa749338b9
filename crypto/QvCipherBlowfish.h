#pragma once
// Blowfish with big-endian block halves (TCipher_Blowfish, the published cipher) and
// with little-endian halves (TCipher_BlowfishLE), whose two further steps make up the
// expensive key schedule of bcrypt.
//
// Key schedule, the same for both classes and the same key: the four S-boxes of 256
// words (words 0 to 1023), then the 18-word P-array (words 1024 to 1041), as numbers.
// The schedule is overwritten when the object is freed.

#include <cstdint>

#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_Blowfish : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_Blowfish, TSymmetricAlgorithm)
public:
    // 8-byte blocks; keys of 4 to 56 bytes; 4168 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

protected:
    TCipher_Blowfish() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;
};

class TCipher_BlowfishLE : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_BlowfishLE, TSymmetricAlgorithm)
public:
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    // bcrypt's salted expansion. The salt must be a non-empty multiple of 4 bytes
    // ("Invalid Initialization Vector", nothing changed). An object without a key
    // first loads the initial tables, and afterwards counts as keyed (its IV is then
    // the enciphered zero block, as after any key set without an IV). Then the key is
    // XORed into the P-array as big-endian words taken cyclically from its bytes, and
    // a running block, XORed before each encipherment with the next two salt words
    // (big-endian, cyclic, the position running on from the P-array into the S-boxes),
    // replaces P and the S-boxes pair by pair.
    void ExpandStateSalted(const TBytes& key, const TBytes& salt);
    // The same without salt, on the tables as they stand: no reload, no change to the
    // keyed state.
    void ExpandState(const TBytes& key);

protected:
    TCipher_BlowfishLE() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

private:
    // An empty key would leave the cyclic key stream without bytes.
    void CheckStateKey(const TBytes& key) const;
};

} // namespace tessaly
