#pragma once
// AES and GHASH without secret-dependent table look-ups or branches, for processors
// without the AES and carry-less multiplication instructions (and for the key
// schedule on every processor).
//
// The block function is bitsliced: four blocks at a time live in eight 64-bit words,
// word b holding bit b of every state byte, so SubBytes is a Boolean circuit over the
// words and ShiftRows and MixColumns are shifts and rotations. GHASH multiplies with
// integer products of operands whose bits are spread four apart, so that the carries
// of the integer multiplier never reach a bit that is kept.

#include <cstddef>
#include <cstdint>

namespace tessaly {

constexpr int32_t AesMaxRounds = 14;

// The round keys of one key in bitsliced form, replicated for the four lanes.
struct TAesBitslicedKey {
    uint64_t Planes[AesMaxRounds + 1][8];
    int32_t Rounds;
};

// FIPS-197 key expansion of a 16-, 24- or 32-byte key: encKeys receives the 4 * (rounds
// + 1) words of the cipher's round keys (bytes in state order), decKeys those of the
// equivalent inverse cipher (InvMixColumns on every round key but the first and the
// last), both at 16 bytes per round. Returns the round count.
int32_t AesExpandKey(const uint8_t* key, int32_t keyLength, uint8_t* encKeys, uint8_t* decKeys);

// The bitsliced form of the encryption round keys.
void AesBitsliceKey(const uint8_t* encKeys, int32_t rounds, TAesBitslicedKey& out);

// Enciphers or deciphers `blocks` (1 to 4) consecutive 16-byte blocks in place.
void AesBitslicedEncrypt(const TAesBitslicedKey& key, uint8_t* data, size_t blocks);
void AesBitslicedDecrypt(const TAesBitslicedKey& key, uint8_t* data, size_t blocks);

// The AES S-box of one byte, computed by the same circuit (for tests and the key
// schedule; not a table).
uint8_t AesSubByte(uint8_t value);
uint8_t AesInvSubByte(uint8_t value);

// x := x * h in GCM's field, both 16-byte blocks in GCM's bit order (the first byte's
// most significant bit is the coefficient of x^0).
void GHashMultiplyPortable(uint8_t* x, const uint8_t* h);

} // namespace tessaly
