#pragma once
// Unaligned little-endian access to record buffers and heap headers. Records pack
// their fields without alignment, so every access goes through memcpy.

#include <cstdint>
#include <cstring>

namespace tessaly::memraw {

template <class T> inline T Read(const void* p, intptr_t offset = 0) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof(T));
    return v;
}

template <class T> inline void Write(void* p, intptr_t offset, T v) {
    std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof(T));
}

inline void* ReadPtr(const void* p, intptr_t offset = 0) {
    return Read<void*>(p, offset);
}
inline void WritePtr(void* p, intptr_t offset, const void* v) {
    Write<const void*>(p, offset, v);
}

} // namespace tessaly::memraw
