#pragma once
// Low-level routines the record storage, the converters and the wire layers share:
// byte copy and fill, object handles and value pointers, trailing-blank trimming of
// 8-bit and UTF-16 text held in buffers, hexadecimal text, the run-time library's
// time stamps as date-time numbers, and a 64-bit byte swap.
//
// Handles: a record slot of a shared value holds an 8-byte handle. In this system the
// handle is the object reference itself, so a handle is valid exactly as long as its
// object and freeing one does nothing.
//
// The buffer routines trust their arguments: addresses and lengths must be valid.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/QvBitUtils.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace QvBufferUtilsConsts {
constexpr const char* SInvalidTimestamp = "'%d.%d' is not a valid timestamp";
} // namespace QvBufferUtilsConsts

// ---- memory

// Overlapping ranges are copied correctly; a count of 0 or less copies nothing.
inline void CopyBuffer(const void* source, void* dest, int64_t count) {
    if (count > 0)
        std::memmove(dest, source, static_cast<size_t>(count));
}
inline void FillBuffer(void* dest, int64_t count, uint8_t value) {
    if (count > 0)
        std::memset(dest, value, static_cast<size_t>(count));
}

// ---- object handles and value pointers

using TObjectHandle = intptr_t;

inline TObjectHandle AllocObjectHandle(TObject* obj, int = 0) {
    return reinterpret_cast<TObjectHandle>(obj);
}
inline TObject* HandleToObject(TObjectHandle handle) {
    return reinterpret_cast<TObject*>(handle);
}
inline void FreeObjectHandle(TObjectHandle) {}

// A routine that writes through an address is handed the variable's own address; the
// matching PtrTo* call ends that use and has nothing left to do.
inline void* IntegerToPtr(int32_t& v) {
    return &v;
}
inline void PtrToInteger(void*, int32_t&) {}
inline void* Int64ToPtr(int64_t& v) {
    return &v;
}
inline void PtrToInt64(void*, int64_t&) {}
inline void* DoubleToPtr(double& v) {
    return &v;
}
inline void PtrToDouble(void*, double&) {}
inline void ReleasePtr(const void*) {}

// ---- text buffers

// UTF-16 units before the first zero unit; 0 for a null pointer.
int32_t StrLenW(const char16_t* p);

// Drops trailing blanks and zero units from `len` units in place, writes a zero unit
// after what remains (at index len when nothing was dropped, so the buffer must hold
// len + 1 units) and returns the new length.
int32_t TrimRightBuffer(char* buffer, int32_t len);
int32_t TrimRightBufferW(char16_t* buffer, int32_t len);

// A copy of the text without its trailing blanks and zero units; len -1 reads up to
// the first zero unit.
std::string CopyAnsiStrTrimRight(const char* buffer, int32_t len);
std::u16string CopyWideStrTrimRight(const char16_t* buffer, int32_t len);

// ---- hexadecimal text

// Two upper-case digits per byte, high half first; no terminating zero; a count of 0
// or less writes nothing.
void BufferToHexText(const void* buffer, char* text, int32_t count);
void BufferToHexTextW(const void* buffer, char16_t* text, int32_t count);

// Decodes pairs of hexadecimal digits (either case) into at most `count` bytes and
// returns how many were written. Decoding stops at the first character that is not a
// hexadecimal digit, a zero terminator included, and the second character of a pair is
// read only after the first was a digit; an unpaired last digit is dropped. Decoding
// in place (buffer == text) works: every byte is written after both its characters
// were read.
int32_t HexTextToBuffer(const char* text, void* buffer, int32_t count);
int32_t HexTextToBufferW(const char16_t* text, void* buffer, int32_t count);

// ---- dates

// Days (0001-01-01 is day 1) and milliseconds of the day as a date-time number; the
// time is subtracted for days before 1899-12-30. EConvertError "'%d.%d' is not a valid
// timestamp" (the day first) for a negative time or a day below 1.
TDateTime ConvertTimeStampToDateTime(const TTimeStamp& timeStamp);

// ---- byte order: SwapBytes64 is the byte helpers' (crypto/QvBitUtils.h)

} // namespace tessaly
