#pragma once
// Poly1305 (RFC 8439) in radix 2^64: r in two 64-bit words, the accumulator h in two
// words and a few bits above them, multiplied with 128-bit products and reduced
// partially after every block. Carries go through 128-bit sums, and the final
// reduction modulo 2^130 - 5 selects with a mask: no branch and no index depends on the
// key, the accumulator or the data.
//
// Long runs of blocks go to vector code where the path allows it: four (AVX2) or eight
// (AVX-512) accumulators in 26-bit limbs, one per lane, each absorbing every fourth
// (eighth) block and multiplying by r^4 (r^8) in between; at the end of the run lane j
// is multiplied by the power of r that its last block is still owed, and the lanes are
// summed back into h. The powers of r are made once per message, on the first vector run.
// Where the processor has the 52-bit multiply-add instructions, the eight lanes hold
// 44-bit limbs instead, three per lane.
// Every path gives the same tag.

#include <cstddef>
#include <cstdint>

namespace tessaly {

enum TPoly1305Path : uint8_t { ppPortable, ppAVX2, ppAVX512, ppAVX512IFMA };

// The widest path the processor-feature record in force allows.
TPoly1305Path Poly1305PathInForce();

// One message's state: the clamped r, the accumulator h, s (the key's second half),
// the path, and r^1 .. r^8 in 26-bit limbs for the vector paths.
struct TPoly1305Data {
    uint64_t R[2];
    uint64_t H[3];
    uint64_t S[2];
    TPoly1305Path Path;
    bool PowersReady;
    uint32_t Powers[8][5];
};

// r := key[0 .. 15] clamped, s := key[16 .. 31], h := 0, on `path` (narrowed to what the
// build has); the second form takes the path in force.
void Poly1305Init(TPoly1305Data& data, const uint8_t* key, TPoly1305Path path);
void Poly1305Init(TPoly1305Data& data, const uint8_t* key);
// Absorbs `blocks` 16-byte blocks. With `highBit` each block counts as block + 2^128
// (every whole block, and the zero-padded last block of the AEAD layout); without it
// the caller has already placed Poly1305's 0x01 after a short last block.
void Poly1305Blocks(TPoly1305Data& data, const uint8_t* message, size_t blocks, bool highBit);
// tag := (h mod (2^130 - 5) + s) mod 2^128, little-endian; then the state is wiped.
void Poly1305Finish(TPoly1305Data& data, uint8_t* tag);
void Poly1305Wipe(TPoly1305Data& data);

} // namespace tessaly
