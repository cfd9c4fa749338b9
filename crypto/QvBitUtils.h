#pragma once
// Word rotation, byte order, buffer XOR, byte-run comparison and integer access
// inside byte buffers, for the hashes, ciphers and protocol code.
//
// The pointer forms trust the caller: they check no range and raise nothing, because
// they sit in the inner loops of the ciphers and hashes and every caller passes runs
// that lie inside its buffer. The byte-array forms check the range against the array
// and raise ArgumentException naming "Offset" or "Count".
//
// Words in memory are the host's order, which is little-endian on every processor
// this code is built for; the big-endian readers and writers say so in their names.

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/QvTypes.h"

namespace tessaly {

static_assert(std::endian::native == std::endian::little, "the hashes keep their state words little-endian");

inline uint32_t RotateLeft32(uint32_t value, int32_t shift) {
    return std::rotl(value, static_cast<int>(static_cast<uint32_t>(shift) & 31));
}

inline uint32_t RotateRight32(uint32_t value, int32_t shift) {
    return std::rotr(value, static_cast<int>(static_cast<uint32_t>(shift) & 31));
}

inline uint64_t RotateLeft64(uint64_t value, int32_t shift) {
    return std::rotl(value, static_cast<int>(static_cast<uint32_t>(shift) & 63));
}

inline uint64_t RotateRight64(uint64_t value, int32_t shift) {
    return std::rotr(value, static_cast<int>(static_cast<uint32_t>(shift) & 63));
}

// The low four bits of value in reverse order (bit 0 becomes bit 3); the rest of the
// argument is ignored. The 4-bit GHASH table is indexed with it.
inline uint32_t ReverseBits4(uint32_t value) {
    return ((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) | ((value & 8) >> 3);
}

inline uint32_t SwapBytes32(uint32_t value) {
    return __builtin_bswap32(value);
}

constexpr uint64_t SwapBytes64(uint64_t value) {
    return __builtin_bswap64(value);
}

// dest[i] := SwapBytes32(source[i]) for count words; source and dest may be the same.
void SwapBytes32Array(const uint32_t* source, uint32_t* dest, int32_t count);
void SwapBytes64Array(const uint64_t* source, uint64_t* dest, int32_t count);

// XORs count bytes of source (from its first byte) into dest from byte 4 * destIndex:
// whole 32-bit words first, then the last one to three bytes singly. A null dest does
// nothing. No alignment is needed.
void XorBuffer(void* dest, int32_t destIndex, const void* source, int32_t count);

// A multiply-and-add scramble: x starts at seed; for each byte in rising order
// x := (x XOR byte) * ScrambleMultiplier + 1 (mod 2^32) and the byte becomes x's top
// byte. Returns the final x, so that a caller can chain calls over the pieces of one
// buffer; a null buffer or a count of 0 or less returns seed.
constexpr uint32_t ScrambleMultiplier = 1664525;
uint32_t ScrambleBytes(uint32_t seed, uint8_t* buffer, int32_t count);

// 0 when the first count bytes are equal (also for count <= 0); otherwise b[i] - a[i]
// at the first differing index, both bytes unsigned. Stops at the first difference:
// never use it on secrets, tags or MACs (ConstantTimeCompare is for those).
int32_t MemCompare(const void* a, const void* b, int32_t count);
// The same over the starts of two byte arrays; a count beyond either raises "Count".
int32_t MemCompare(const TBytes& a, const TBytes& b, int32_t count);

// The OR of a[i] XOR b[i] over every i below count: 0 exactly when the runs are equal.
// Reads every pair and never branches on the data.
uint32_t ConstantTimeCompare(const void* a, const void* b, int32_t count);

// Reverses buffer[offset .. offset + count - 1] in place.
void ReverseBytesInPlace(uint8_t* buffer, int32_t offset, int32_t count);
void ReverseBytesInPlace(TBytes& buffer, int32_t offset, int32_t count);

inline uint32_t GetUInt32(const uint8_t* buffer, int32_t offset) {
    uint32_t v;
    std::memcpy(&v, buffer + offset, 4);
    return v;
}

inline void PutUInt32(uint32_t value, uint8_t* buffer, int32_t offset) {
    std::memcpy(buffer + offset, &value, 4);
}

inline uint32_t GetUInt32BE(const uint8_t* buffer, int32_t offset) {
    return SwapBytes32(GetUInt32(buffer, offset));
}

inline void PutUInt32BE(uint32_t value, uint8_t* buffer, int32_t offset) {
    PutUInt32(SwapBytes32(value), buffer, offset);
}

inline uint64_t GetUInt64(const uint8_t* buffer, int32_t offset) {
    uint64_t v;
    std::memcpy(&v, buffer + offset, 8);
    return v;
}

inline void PutUInt64(uint64_t value, uint8_t* buffer, int32_t offset) {
    std::memcpy(buffer + offset, &value, 8);
}

inline uint64_t GetUInt64BE(const uint8_t* buffer, int32_t offset) {
    return SwapBytes64(GetUInt64(buffer, offset));
}

inline void PutUInt64BE(uint64_t value, uint8_t* buffer, int32_t offset) {
    PutUInt64(SwapBytes64(value), buffer, offset);
}

// Byte-array forms: the four or eight bytes must lie inside the array ("Offset").
uint32_t GetUInt32(const TBytes& buffer, int32_t offset);
void PutUInt32(uint32_t value, TBytes& buffer, int32_t offset);
uint32_t GetUInt32BE(const TBytes& buffer, int32_t offset);
void PutUInt32BE(uint32_t value, TBytes& buffer, int32_t offset);
uint64_t GetUInt64BE(const TBytes& buffer, int32_t offset);
void PutUInt64BE(uint64_t value, TBytes& buffer, int32_t offset);

// Raises ArgumentException "Offset" unless 0 <= offset <= size, then "Count" unless
// count >= 0 and offset + count <= size: the check every byte-array form of the
// cryptography makes before it reads or writes a range.
void CheckByteRange(size_t size, int32_t offset, int32_t count);
inline void CheckByteRange(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer.size(), offset, count);
}

// Overwrites the bytes with zeros in a way the compiler may not drop as a dead store;
// key material and intermediate secrets go through it before their memory is freed.
void SecureZero(void* p, size_t n);
inline void SecureZero(TBytes& bytes) {
    SecureZero(bytes.data(), bytes.size());
}

} // namespace tessaly
