#pragma once
// The constant tables of Blowfish, CAST-128 and RC2, shared by every object of those
// ciphers and never written.

#include <cstdint>

namespace tessaly {

// Blowfish's initial P-array and its four initial S-boxes.
extern const uint32_t BlowfishInitialP[18];
extern const uint32_t BlowfishInitialS[4][256];
// CAST-128's S-boxes S1 to S8 at indexes 0 to 7: S1-S4 serve the rounds, S5-S8 the key
// schedule.
extern const uint32_t Cast128S[8][256];
// RC2's permutation of the byte values, used by its key expansion.
extern const uint8_t RC2PiTable[256];

} // namespace tessaly
