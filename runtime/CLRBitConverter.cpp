#include "runtime/CLRBitConverter.h"

#include <cstdlib>
#include <new>

namespace tessaly {

using namespace CLRBitConverterConsts;

void detail::CheckRange(size_t size, int64_t index, int64_t count, const char* name) {
    if (index < 0 || count < 0 || static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > size)
        throw ArgumentException(name);
}

// ---- Marshal

void* Marshal::AllocHGlobal(int64_t size) {
    if (size < 0)
        throw ArgumentException(SSize);
    void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* Marshal::ReAllocHGlobal(void* block, int64_t size) {
    if (size < 0)
        throw ArgumentException(SSize);
    void* p = std::realloc(block, size > 0 ? static_cast<size_t>(size) : 1);
    if (p == nullptr)
        throw std::bad_alloc(); // the old block stays valid
    return p;
}

void Marshal::FreeHGlobal(void* block) {
    std::free(block);
}

std::string Marshal::PtrToStringAnsi(const void* ptr) {
    if (ptr == nullptr)
        return std::string();
    return std::string(static_cast<const char*>(ptr));
}

std::string Marshal::PtrToStringAnsiLen(const void* ptr, int32_t length) {
    if (length <= 0 || ptr == nullptr)
        return std::string();
    std::string s;
    SetLengthA(s, length);
    std::memmove(s.data(), ptr, static_cast<size_t>(length));
    return s;
}

std::u16string Marshal::PtrToStringUni(const void* ptr) {
    if (ptr == nullptr)
        return std::u16string();
    std::u16string s;
    const auto* p = static_cast<const uint8_t*>(ptr);
    // Units are read byte by byte: the address need not be 2-aligned.
    for (size_t i = 0;; ++i) {
        const char16_t u = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (u == 0)
            break;
        s += u;
    }
    return s;
}

std::u16string Marshal::PtrToStringUniLen(const void* ptr, int32_t length) {
    if (length <= 0 || ptr == nullptr)
        return std::u16string();
    std::u16string s(static_cast<size_t>(length), u'\0');
    std::memmove(s.data(), ptr, static_cast<size_t>(length) * 2);
    return s;
}

const char* Marshal::StringToHGlobalAnsi(const std::string& s) {
    return s.c_str();
}

const char16_t* Marshal::StringToHGlobalUni(const std::u16string& s) {
    return s.c_str();
}

void Marshal::CopyFromArray(const TBytes& source, int32_t startIndex, void* destination, int32_t count) {
    if (count <= 0)
        return;
    detail::CheckRange(source.size(), startIndex, count, SStartIndex);
    std::memmove(destination, source.data() + startIndex, static_cast<size_t>(count));
}

void Marshal::CopyToArray(const void* source, TBytes& destination, int32_t startIndex, int32_t count) {
    if (count <= 0)
        return;
    detail::CheckRange(destination.size(), startIndex, count, SStartIndex);
    std::memmove(destination.data() + startIndex, source, static_cast<size_t>(count));
}

// ---- Buffer

void Buffer::Copy(const void* src, size_t srcSize, int32_t srcOffset, void* dst, size_t dstSize,
                  int32_t dstOffset, int32_t count) {
    if (count <= 0)
        return;
    detail::CheckRange(srcSize, srcOffset, count, SSrcOffset);
    detail::CheckRange(dstSize, dstOffset, count, SDstOffset);
    std::memmove(static_cast<uint8_t*>(dst) + dstOffset, static_cast<const uint8_t*>(src) + srcOffset,
                 static_cast<size_t>(count));
}

} // namespace tessaly
