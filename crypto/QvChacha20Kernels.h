#pragma once
// The ChaCha20 block function (RFC 8439) on four paths: portable 32-bit code, four
// blocks at a time in SSE2 registers, eight at a time in AVX2 registers, sixteen at a
// time in AVX-512 registers (what is left of a run goes to the narrower paths). None has a
// branch or a table index that depends on the key or the data; every path gives the
// same bytes.

#include <cstddef>
#include <cstdint>

namespace tessaly {

enum TChacha20Path : uint8_t { cpPortable, cpSSE2, cpAVX2, cpAVX512 };

// The widest path the processor-feature record in force allows.
TChacha20Path Chacha20PathInForce();

// The twenty rounds on the sixteen words x in place, then x[k] += state[k].
void Chacha20Block(uint32_t* x, const uint32_t* state);

// XORs the key stream of `blocks` consecutive blocks into data (64 bytes per block; the
// data needs no alignment). The blocks use state[12], state[12] + 1, ... as counters
// (wrapping at 2^32 without touching the nonce); state itself is not changed.
void Chacha20XorBlocks(TChacha20Path path, const uint32_t* state, uint8_t* data, size_t blocks);

} // namespace tessaly
