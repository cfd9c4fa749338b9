#pragma once
// RC4 (TCipher_RC4): keys of 5 to 256 bytes, no key-stream bytes dropped after the key
// schedule.
//
// The engines see a cipher of 32-byte blocks whose EncryptBlock may stop short, while
// GetBlockSize reports 1: in cmECB every data byte takes exactly one key-stream byte,
// whatever the lengths of the calls, and decryption is the same as encryption. Reset
// restarts the key stream from its first byte.
//
// Key schedule: the permutation S as it runs (bytes 0 to 255), then S as the key
// schedule left it (bytes 256 to 511). Both, and the indexes, are overwritten when the
// object is freed.

#include <cstdint>

#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_RC4 : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_RC4, TSymmetricAlgorithm)
public:
    ~TCipher_RC4() override;

    // 32-byte engine blocks; keys of 5 to 256 bytes; 512 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    int32_t GetBlockSize() const override { return 1; }
    // The base's Reset, then S, i and j as they stood after the key schedule.
    void Reset() override;

protected:
    TCipher_RC4() = default;

    // XORs count key-stream bytes (32 when count is 0) into the data.
    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

    void EncryptECB(uint8_t* data, size_t blocks) override;
    void DecryptECB(uint8_t* data, size_t blocks) override;

private:
    void KeyStream(uint8_t* data, size_t count);

    uint8_t FI = 0;
    uint8_t FJ = 0;
    uint8_t FSavedI = 0;
    uint8_t FSavedJ = 0;
};

} // namespace tessaly
