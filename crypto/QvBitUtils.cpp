/*
 * Holds the out-of-line half of the byte and word helpers: array byte swaps, buffer XOR, the
 * scramble, comparison, reversal and checked integer access. The TBytes overloads check the range
 * and then hand over to the pointer forms, which do the work without checks. No state is kept
 * between calls; ScrambleBytes returns its running value so that the caller can carry it on.
 */
#include "crypto/QvBitUtils.h"

#include <utility>

#include "runtime/CLRBitConverter.h"

namespace tessaly {

void CheckByteRange(size_t size, int32_t offset, int32_t count) {
    // Testing the offset with a count of 0 first settles which name is reported. For size 10,
    // offset 11 fails here as Offset, while offset 8 with count 3 passes here and fails the next
    // call as Count.
    detail::CheckRange(size, offset, 0, CLRBitConverterConsts::SOffset);
    detail::CheckRange(size, offset, count, CLRBitConverterConsts::SCount);
}

void SecureZero(void* p, size_t n) {
    // An empty array may give a null data pointer, which memset must not receive even for zero
    // bytes.
    if (p == nullptr || n == 0)
        return;
    std::memset(p, 0, n);
    // The asm tells the compiler the zeroed memory is read afterwards, so the memset
    // survives even right before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void SwapBytes32Array(const uint32_t* source, uint32_t* dest, int32_t count) {
    // Element i is read before it is written and no other element is touched, so working in place
    // is fine; runs that overlap at a shift would read words already swapped.
    for (int32_t i = 0; i < count; ++i)
        dest[i] = SwapBytes32(source[i]);
}

void SwapBytes64Array(const uint64_t* source, uint64_t* dest, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        dest[i] = SwapBytes64(source[i]);
}

void XorBuffer(void* dest, int32_t destIndex, const void* source, int32_t count) {
    if (dest == nullptr || count <= 0)
        return;
    auto* d = static_cast<uint8_t*>(dest) + 4 * static_cast<ptrdiff_t>(destIndex);
    const auto* s = static_cast<const uint8_t*>(source);
    // For count 7 this gives one word, and the tail loop takes bytes 4, 5 and 6.
    const int32_t words = count / 4;
    for (int32_t k = 0; k < words; ++k) {
        uint32_t a, b;
        std::memcpy(&a, d + 4 * k, 4);
        std::memcpy(&b, s + 4 * k, 4);
        a ^= b;
        std::memcpy(d + 4 * k, &a, 4);
    }
    for (int32_t t = 4 * words; t < count; ++t)
        d[t] ^= s[t];
}

uint32_t ScrambleBytes(uint32_t seed, uint8_t* buffer, int32_t count) {
    if (buffer == nullptr || count <= 0)
        return seed;
    uint32_t x = seed;
    for (int32_t i = 0; i < count; ++i) {
        // The input byte enters x before it is overwritten. With seed 0 and byte 0xFF, x becomes
        // 0x194CA6F4 and the byte becomes 0x19.
        x = (x ^ buffer[i]) * ScrambleMultiplier + 1;
        buffer[i] = static_cast<uint8_t>(x >> 24);
    }
    return x;
}

int32_t MemCompare(const void* a, const void* b, int32_t count) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (int32_t i = 0; i < count; ++i) {
        // The sign is the reverse of memcmp's: a byte of 1 in a against 3 in b gives +2.
        if (pa[i] != pb[i])
            return static_cast<int32_t>(pb[i]) - static_cast<int32_t>(pa[i]);
    }
    return 0;
}

int32_t MemCompare(const TBytes& a, const TBytes& b, int32_t count) {
    // This comes before the range checks, so a negative count returns 0 here instead of raising
    // Count.
    if (count <= 0)
        return 0;
    CheckByteRange(a, 0, count);
    CheckByteRange(b, 0, count);
    return MemCompare(a.data(), b.data(), count);
}

uint32_t ConstantTimeCompare(const void* a, const void* b, int32_t count) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    uint32_t diff = 0;
    for (int32_t i = 0; i < count; ++i)
        diff |= static_cast<uint32_t>(pa[i] ^ pb[i]);
    return diff;
}

void ReverseBytesInPlace(uint8_t* buffer, int32_t offset, int32_t count) {
    uint8_t* lo = buffer + offset;
    uint8_t* hi = lo + count - 1;
    // For an odd count the middle byte stays put: 5 bytes need two swaps.
    for (int32_t i = 0; i < count / 2; ++i)
        std::swap(lo[i], hi[-i]);
}

void ReverseBytesInPlace(TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    if (count > 1)
        ReverseBytesInPlace(buffer.data(), offset, count);
}

namespace {

void CheckWord(const TBytes& buffer, int32_t offset, int32_t size) {
    // The sign test must come first: -1 widened to 64 bits plus 4 wraps to 3 and would pass the
    // size test. Widening also keeps a large offset plus size from overflowing 32 bits.
    if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > buffer.size())
        throw ArgumentException(CLRBitConverterConsts::SOffset);
}

} // namespace

uint32_t GetUInt32(const TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 4);
    return GetUInt32(buffer.data(), offset);
}

void PutUInt32(uint32_t value, TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 4);
    PutUInt32(value, buffer.data(), offset);
}

uint32_t GetUInt32BE(const TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 4);
    return GetUInt32BE(buffer.data(), offset);
}

void PutUInt32BE(uint32_t value, TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 4);
    PutUInt32BE(value, buffer.data(), offset);
}

uint64_t GetUInt64BE(const TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 8);
    return GetUInt64BE(buffer.data(), offset);
}

void PutUInt64BE(uint64_t value, TBytes& buffer, int32_t offset) {
    CheckWord(buffer, offset, 8);
    PutUInt64BE(value, buffer.data(), offset);
}

} // namespace tessaly
