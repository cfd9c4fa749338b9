#pragma once
// 64-bit add-with-carry and subtract-with-borrow for the fixed-width field code.
// GCC turns the 128-bit form into flag-setting sequences several times as long as the
// processor's own carry instructions, so x86-64 uses those.

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessaly {

using ull = unsigned long long;

inline unsigned char AddCarry(unsigned char c, ull a, ull b, ull* r) {
#if defined(__x86_64__)
    return _addcarry_u64(c, a, b, r);
#else
    const unsigned __int128 x = static_cast<unsigned __int128>(a) + b + c;
    *r = static_cast<ull>(x);
    return static_cast<unsigned char>(x >> 64);
#endif
}

inline unsigned char SubBorrow(unsigned char c, ull a, ull b, ull* r) {
#if defined(__x86_64__)
    return _subborrow_u64(c, a, b, r);
#else
    const unsigned __int128 x = static_cast<unsigned __int128>(a) - b - c;
    *r = static_cast<ull>(x);
    return static_cast<unsigned char>((x >> 64) & 1);
#endif
}

} // namespace tessaly
