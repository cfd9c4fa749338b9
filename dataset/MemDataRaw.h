#pragma once
// Unaligned access to record buffers and heap headers, in the host's byte order.
// Records pack their fields without alignment, so every access goes through memcpy.
// Records live only in this process's memory, so host order is right here; bytes
// from the wire or a file are read with TByteCursor, which names the order.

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
