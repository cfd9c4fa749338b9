#pragma once
// Typed access to raw memory and byte arrays. Every multi-byte value is stored least
// significant byte first whatever the host, at any alignment: each byte is loaded and
// stored on its own. Addresses plus offsets use PtrOffset's signed 32-bit offsets, so
// a negative offset reaches memory before the address.
//
// The raw-address forms (Marshal) trust the caller completely. The forms that take a
// byte array check the range against the array and raise ArgumentException naming
// the argument, instead of reading or writing past its end.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/CLRClasses.h"
#include "runtime/QvFunctions.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/QvTypes.h"

namespace tessaly {

namespace CLRBitConverterConsts {
constexpr const char* SStartIndex = "StartIndex";
constexpr const char* SOffset = "Offset";
constexpr const char* SCount = "Count";
constexpr const char* SIndex = "Index";
constexpr const char* SSize = "Size";
constexpr const char* SSrcOffset = "SrcOffset";
constexpr const char* SDstOffset = "DstOffset";
} // namespace CLRBitConverterConsts

namespace detail {

template <class T> inline T LoadLE(const void* p) {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    const auto* b = static_cast<const uint8_t*>(p);
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
    T out;
    std::memcpy(&out, &v, sizeof(T));
    return out;
}

template <class T> inline void StoreLE(void* p, T value) {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    U v;
    std::memcpy(&v, &value, sizeof(T));
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Raises ArgumentException(name) unless [index, index + count) lies in a buffer of `size` bytes.
void CheckRange(size_t size, int64_t index, int64_t count, const char* name);

} // namespace detail

class BitConverter {
public:
    BitConverter() = delete;

    static TBytes GetBytes(int16_t value) { return Bytes(value); }
    static TBytes GetBytes(int32_t value) { return Bytes(value); }
    static TBytes GetBytes(int64_t value) { return Bytes(value); }
    static TBytes GetBytes(double value) { return Bytes(value); }
    static TBytes GetBytes(float value) { return Bytes(value); }

    static int16_t ToInt16(const TBytes& value, int32_t startIndex) {
        return Read<int16_t>(value, startIndex);
    }
    static uint16_t ToUInt16(const TBytes& value, int32_t startIndex) {
        return Read<uint16_t>(value, startIndex);
    }
    static int32_t ToInt32(const TBytes& value, int32_t startIndex) {
        return Read<int32_t>(value, startIndex);
    }
    static uint32_t ToUInt32(const TBytes& value, int32_t startIndex) {
        return Read<uint32_t>(value, startIndex);
    }
    static int64_t ToInt64(const TBytes& value, int32_t startIndex) {
        return Read<int64_t>(value, startIndex);
    }
    static uint64_t ToUInt64(const TBytes& value, int32_t startIndex) {
        return Read<uint64_t>(value, startIndex);
    }
    static float ToSingle(const TBytes& value, int32_t startIndex) { return Read<float>(value, startIndex); }
    static double ToDouble(const TBytes& value, int32_t startIndex) {
        return Read<double>(value, startIndex);
    }

    static int64_t DoubleToInt64Bits(double value) {
        int64_t r;
        std::memcpy(&r, &value, 8);
        return r;
    }
    static double Int64BitsToDouble(int64_t value) {
        double r;
        std::memcpy(&r, &value, 8);
        return r;
    }
    // The stored byte order is fixed, not the host's.
    static constexpr bool IsLittleEndian() { return true; }

private:
    template <class T> static TBytes Bytes(T value) {
        TBytes b(sizeof(T));
        detail::StoreLE(b.data(), value);
        return b;
    }
    template <class T> static T Read(const TBytes& value, int32_t startIndex) {
        detail::CheckRange(value.size(), startIndex, sizeof(T), CLRBitConverterConsts::SStartIndex);
        return detail::LoadLE<T>(value.data() + startIndex);
    }
};

#define TESSALY_MARSHAL_RW(T, Name)                                                                          \
    static T Read##Name(const void* ptr) {                                                                   \
        return detail::LoadLE<T>(ptr);                                                                       \
    }                                                                                                        \
    static T Read##Name##At(const void* ptr, int32_t ofs) {                                                  \
        return detail::LoadLE<T>(PtrOffset(ptr, ofs));                                                       \
    }                                                                                                        \
    static void Write##Name(void* ptr, T val) {                                                              \
        detail::StoreLE<T>(ptr, val);                                                                        \
    }                                                                                                        \
    static void Write##Name##At(void* ptr, int32_t ofs, T val) {                                             \
        detail::StoreLE<T>(PtrOffset(ptr, ofs), val);                                                        \
    }

class Marshal {
public:
    Marshal() = delete;

    // Heap blocks; allocation failure raises std::bad_alloc.
    static void* AllocHGlobal(int64_t size);
    static void* ReAllocHGlobal(void* block, int64_t size);
    static void FreeHGlobal(void* block);
    // Pairs with StringToHGlobalAnsi/Uni, which allocate nothing.
    static void FreeCoTaskMem(void* ptr) { (void)ptr; }

    TESSALY_MARSHAL_RW(int8_t, SByte)
    TESSALY_MARSHAL_RW(uint8_t, Byte)
    TESSALY_MARSHAL_RW(int16_t, Int16)
    TESSALY_MARSHAL_RW(uint16_t, UInt16)
    TESSALY_MARSHAL_RW(int32_t, Int32)
    TESSALY_MARSHAL_RW(uint32_t, UInt32)
    TESSALY_MARSHAL_RW(int64_t, Int64)
    TESSALY_MARSHAL_RW(uint64_t, UInt64)
    TESSALY_MARSHAL_RW(double, Double)
    TESSALY_MARSHAL_RW(intptr_t, IntPtr)

    // Bytes up to the first zero byte; empty for a null address.
    static std::string PtrToStringAnsi(const void* ptr);
    // Exactly `length` bytes, zero bytes included; empty for length <= 0.
    static std::string PtrToStringAnsiLen(const void* ptr, int32_t length);
    static std::u16string PtrToStringUni(const void* ptr);
    static std::u16string PtrToStringUniLen(const void* ptr, int32_t length);
    // The string's own first character (a shared zero character for an empty string);
    // valid while the string lives unchanged. Nothing is copied.
    static const char* StringToHGlobalAnsi(const std::string& s);
    static const char16_t* StringToHGlobalUni(const std::u16string& s);

    // Count <= 0 copies nothing and checks nothing.
    static void CopyFromArray(const TBytes& source, int32_t startIndex, void* destination, int32_t count);
    static void CopyToArray(const void* source, TBytes& destination, int32_t startIndex, int32_t count);
};

#undef TESSALY_MARSHAL_RW

// Byte-range copies between arrays of any element type; offsets and counts are in
// bytes. Overlapping ranges (an array into itself) copy as through a temporary.
class Buffer {
public:
    Buffer() = delete;

    static void BlockCopy(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset,
                          int32_t count) {
        Copy(src.data(), src.size(), srcOffset, dst.data(), dst.size(), dstOffset, count);
    }
    template <class S, class D>
    static void BlockCopyWords(const std::vector<S>& src, int32_t srcOffset, std::vector<D>& dst,
                               int32_t dstOffset, int32_t count) {
        Copy(src.data(), src.size() * sizeof(S), srcOffset, dst.data(), dst.size() * sizeof(D), dstOffset,
             count);
    }
    template <class S, class D>
    static void BlockCopyFromOpenArray(std::span<const S> src, int32_t srcOffset, std::vector<D>& dst,
                                       int32_t dstOffset, int32_t count) {
        Copy(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size() * sizeof(D), dstOffset, count);
    }
    template <class S, class D>
    static void BlockCopyToOpenArray(const std::vector<S>& src, int32_t srcOffset, std::span<D> dst,
                                     int32_t dstOffset, int32_t count) {
        Copy(src.data(), src.size() * sizeof(S), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
    }
    template <class S, class D>
    static void BlockCopyOpenArrays(std::span<const S> src, int32_t srcOffset, std::span<D> dst,
                                    int32_t dstOffset, int32_t count) {
        Copy(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
    }

    template <class T> static uint8_t GetByte(const std::vector<T>& array, int32_t index) {
        detail::CheckRange(array.size() * sizeof(T), index, 1, CLRBitConverterConsts::SIndex);
        return reinterpret_cast<const uint8_t*>(array.data())[index];
    }
    template <class T> static void SetByte(std::vector<T>& array, int32_t index, uint8_t value) {
        detail::CheckRange(array.size() * sizeof(T), index, 1, CLRBitConverterConsts::SIndex);
        reinterpret_cast<uint8_t*>(array.data())[index] = value;
    }

private:
    static void Copy(const void* src, size_t srcSize, int32_t srcOffset, void* dst, size_t dstSize,
                     int32_t dstOffset, int32_t count);
};

} // namespace tessaly
