#pragma once
// Raw buffer helpers of the record storage: byte copy and fill, trailing-blank
// trimming of 8-bit and UTF-16 text held in buffers, the UTF-16 length of a
// zero-terminated text, and object handles.
//
// Handles: a record slot of a shared value holds an 8-byte handle. In this system the
// handle is the object reference itself, so a handle is valid exactly as long as its
// object and freeing one does nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/RtlObject.h"

namespace tessaly {

using TGCHandle = intptr_t;

inline TGCHandle AllocGCHandle(TObject* obj) {
    return reinterpret_cast<TGCHandle>(obj);
}
inline TObject* HandleToObject(TGCHandle handle) {
    return reinterpret_cast<TObject*>(handle);
}
inline void FreeGCHandle(TGCHandle) {}

inline void CopyBuffer(const void* source, void* dest, size_t count) {
    if (count > 0)
        std::memmove(dest, source, count);
}
inline void FillBuffer(void* dest, size_t count, uint8_t value) {
    if (count > 0)
        std::memset(dest, value, count);
}

// Drop trailing blanks and zeros from `len` units in place, write a zero terminator
// after what remains (at index len when nothing was dropped, so the buffer must hold
// len + 1 units) and return the new length.
int32_t AnsiBufTrimRight(char* buffer, int32_t len);
int32_t WideBufTrimRight(char16_t* buffer, int32_t len);

// A copy of the text without its trailing blanks and zeros; len -1 reads up to the
// first zero unit.
std::string CopyAnsiStrTrimRight(const char* buffer, int32_t len);
std::u16string CopyWideStrTrimRight(const char16_t* buffer, int32_t len);

// Units before the first zero unit; 0 for a null pointer.
size_t StrLenW(const char16_t* p);

} // namespace tessaly
