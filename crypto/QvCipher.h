#pragma once
// The concrete ciphers on the base of QvSymmetricAlgorithm. AES is declared here; the
// other ciphers of the unit have a header each, included at the end, so that this
// header gives them all: DES and triple DES, Blowfish (both byte orders), CAST-128,
// RC2, RC4 and ChaCha20-Poly1305.
//
// TCipher_Rijndael: AES (FIPS-197) with 16-, 24- and 32-byte keys, and in mode cmGCM
// Galois/Counter Mode (SP 800-38D) with 16-byte tags.
//
// Paths: the AES round instructions (cfAESNI) and carry-less multiplication for GHASH
// (cfPCLMULQDQ) when the feature record holds them at creation, each on its own;
// otherwise a bitsliced AES and a GHASH of masked integer products, neither of which
// looks up a table with a secret index. Every path gives the same bytes.
//
// GCM nonces: 12 bytes give J0 = nonce || 00 00 00 01; other lengths from 1 to 16
// bytes derive J0 by GHASH as SP 800-38D prescribes (the key must be set first), and
// that J0 is used whole. Every message restarts from J0, so a caller that sets no new
// nonce (SetIVRange or IncrementNonceCounter) between messages reuses it. The counter
// steps in its last 32 bits in GCM, over the whole block in CTR. The lengths block
// carries 64-bit bit lengths.
//
// Key schedule (480 bytes: the encryption round keys, then those of the equivalent
// inverse cipher), GHASH key, powers and accumulator, and J0 are overwritten when the
// object is freed.

#include <cstdint>

#include "crypto/QvAesNi.h"
#include "crypto/QvAesPortable.h"
#include "crypto/QvSymmetricAlgorithm.h"

namespace tessaly {

class TCipher_Rijndael : public TSymmetricAlgorithm {
    TESSALY_CIPHER_CLASS(TCipher_Rijndael, TSymmetricAlgorithm)
public:
    ~TCipher_Rijndael() override;

    // 16-byte blocks; keys of 128 to 256 bits in steps of 64; 480 schedule bytes.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    // Count 0 or above 16 raises "Invalid Initialization Vector" in every mode. In
    // cmGCM the nonce gives J0 in the IV (the feedback register stays); in the other
    // modes this is the base's rule.
    void SetIVRange(const void* buffer, int32_t offset, int32_t count) override;
    using TSymmetricAlgorithm::SetIVRange;
    void ClearIV() override;
    void IncrementCounter() override;
    void IncrementNonceCounter() override;

    int32_t Rounds() const { return FRounds; }
    // The paths chosen at creation.
    bool UsesAesInstructions() const { return FAesNi; }
    bool UsesClmulInstructions() const { return FClmul; }

protected:
    TCipher_Rijndael();

    void PrepareAuthentication() override;
    void BeginAuthentication() override;
    void UpdateAuthentication(const uint8_t* data, int32_t count) override;
    void FinishAuthentication(int32_t dataCount) override;
    void EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t count) override;
    void ExpandKey(const TBytes& key, const uint8_t* iv) override;

    void EncryptECB(uint8_t* data, size_t blocks) override;
    void DecryptECB(uint8_t* data, size_t blocks) override;
    void EncryptCBC(uint8_t* data, size_t blocks) override;
    void DecryptCBC(uint8_t* data, size_t blocks) override;
    void CryptCTR(uint8_t* data, size_t blocks) override;
    void EncryptGCM(uint8_t* data, size_t blocks) override;
    void DecryptGCM(uint8_t* data, size_t blocks) override;

private:
    const uint8_t* EncryptionKeys() const { return FKeySchedule; }
    const uint8_t* DecryptionKeys() const { return FKeySchedule + 240; }
    // acc := (acc XOR block) * H for each whole block.
    void GHash(uint8_t* acc, const uint8_t* data, size_t blocks);
    // The GHASH key, derived on first need when GCM was not chosen before the key.
    void EnsureAuthentication();
    // XORs the key stream of `blocks` counter values into data, stepping the counter
    // by IncrementCounter, `stepFirst` before each block (GCM) or after it (CTR).
    void CounterKeyStream(uint8_t* data, size_t blocks, bool stepFirst);
    void WipeAuthentication();

    bool FAesNi;
    bool FClmul;
    int32_t FRounds = 0;
    // H and its powers belong to the current key.
    bool FAuthReady = false;
    // FJ0 holds the J0 derived from a nonce of other than 12 bytes.
    bool FDerivedJ0 = false;
    uint8_t FAccumulator[16] = {};
    uint8_t FHashKey[16] = {};
    uint8_t FHashPowers[GHashPowersSize] = {};
    uint8_t FJ0[16] = {};
    TAesBitslicedKey FBitsliced = {};
};

} // namespace tessaly

#include "crypto/QvCipherBlowfish.h"
#include "crypto/QvCipherCast128.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvCipherDES.h"
#include "crypto/QvCipherRC2.h"
#include "crypto/QvCipherRC4.h"
