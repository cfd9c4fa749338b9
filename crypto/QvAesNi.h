#pragma once
// AES on the processor's AES round instructions and GHASH on its carry-less multiply.
// Only called when the feature record holds cfAESNI (the AES routines) or
// cfPCLMULQDQ (the GHASH routines), and the fused GCM routines when it holds both;
// on other processors they are never reached.
//
// The round keys are the byte schedule of AesExpandKey: encryption keys in order,
// decryption keys of the equivalent inverse cipher used from the last to the first.
// Counter blocks are big-endian; `gcm` counts in the last 32 bits only, wrapping
// there as GCM does, and otherwise the whole block counts. GHASH blocks and the
// accumulator are in GCM's byte order; the key powers are kept in the instructions'
// order by GHashClmulInit.

#include <cstddef>
#include <cstdint>

namespace tessaly {

// H^1 .. H^8, 16 bytes each.
constexpr size_t GHashPowersSize = 8 * 16;

void AesNiEncrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* data, size_t blocks);
void AesNiDecrypt(const uint8_t* decKeys, int32_t rounds, uint8_t* data, size_t blocks);
// chain: the 16-byte chaining value in, the last ciphertext block out.
void AesNiEncryptCbc(const uint8_t* encKeys, int32_t rounds, uint8_t* data, size_t blocks, uint8_t* chain);
void AesNiDecryptCbc(const uint8_t* decKeys, int32_t rounds, uint8_t* data, size_t blocks, uint8_t* chain);
// XORs the key stream of counter, counter + 1, ... into data; counter ends one past the
// last value used.
void AesNiCtr(const uint8_t* encKeys, int32_t rounds, uint8_t* counter, bool gcm, uint8_t* data,
              size_t blocks);

// The powers of h (GCM byte order) that the routines below take.
void GHashClmulInit(const uint8_t* h, uint8_t* powers);
// acc := (acc XOR block) * H for every block in turn.
void GHashClmul(uint8_t* acc, const uint8_t* powers, const uint8_t* data, size_t blocks);

// GCM over whole blocks: for each block the counter steps (32 bits) and its key
// stream is XORed in; the ciphertext enters the accumulator.
void AesNiGcmEncrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* counter, uint8_t* acc,
                     const uint8_t* powers, uint8_t* data, size_t blocks);
void AesNiGcmDecrypt(const uint8_t* encKeys, int32_t rounds, uint8_t* counter, uint8_t* acc,
                     const uint8_t* powers, uint8_t* data, size_t blocks);

} // namespace tessaly
