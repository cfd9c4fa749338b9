#pragma once
// DES (TCipher_1DES) and triple DES in encrypt-decrypt-encrypt form (TCipher_3DES).
//
// Blocks are read big-endian. The parity bit of each key byte is ignored and no key is
// refused for being weak or semi-weak: the key files and field values these ciphers
// read were written with whatever key their writer chose.
//
// Key schedule: one subkey set of 128 bytes per direction, 8 bytes per round, each
// byte one 6-bit group of the round's 48-bit subkey (the group that meets S-box i
// at byte i). DES keeps its encryption set, then its decryption set (the same subkeys
// in reverse order); triple DES keeps six sets in the order they run: K1 encryption,
// K2 decryption, K3 encryption for enciphering, then K3 decryption, K2 encryption,
// K1 decryption for deciphering. The schedule is overwritten when the object is freed.

#include <cstdint>

#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_1DES : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_1DES, TSymmetricAlgorithm)
public:
    // 8-byte blocks; 8-byte keys only; 256 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

protected:
    TCipher_1DES() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

    // The subkey sets of one 8-byte key: encryption order into enc, reverse into dec
    // (each 128 bytes).
    static void MakeSubkeys(const uint8_t* key, uint8_t* enc, uint8_t* dec);
    // Runs the 8-byte block at p through the subkey sets named by `sets` (indexes into
    // the schedule, 128 bytes each), one full DES pass per set between one initial
    // and one final permutation.
    void Transform(uint8_t* p, const int32_t* sets, int32_t count) const;
};

class TCipher_3DES : public TCipher_1DES {
    TESSALY_CIPHER_CLASS(TCipher_3DES, TCipher_1DES)
public:
    // 8-byte blocks; 16-byte (K3 = K1) or 24-byte keys; 768 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

protected:
    TCipher_3DES() = default;

    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;
};

} // namespace tessaly
