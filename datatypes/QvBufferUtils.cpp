#include "datatypes/QvBufferUtils.h"

namespace tessaly {

namespace {

template <class C> int32_t TrimmedLength(const C* buffer, int32_t len) {
    while (len > 0 && (buffer[len - 1] == C(' ') || buffer[len - 1] == C(0)))
        --len;
    return len;
}

template <class C> int32_t BufTrimRight(C* buffer, int32_t len) {
    if (buffer == nullptr || len < 0)
        return 0;
    len = TrimmedLength(buffer, len);
    buffer[len] = C(0);
    return len;
}

} // namespace

int32_t AnsiBufTrimRight(char* buffer, int32_t len) {
    return BufTrimRight(buffer, len);
}

int32_t WideBufTrimRight(char16_t* buffer, int32_t len) {
    return BufTrimRight(buffer, len);
}

std::string CopyAnsiStrTrimRight(const char* buffer, int32_t len) {
    if (buffer == nullptr)
        return std::string();
    if (len < 0)
        len = static_cast<int32_t>(std::strlen(buffer));
    return std::string(buffer, static_cast<size_t>(TrimmedLength(buffer, len)));
}

std::u16string CopyWideStrTrimRight(const char16_t* buffer, int32_t len) {
    if (buffer == nullptr)
        return std::u16string();
    if (len < 0)
        len = static_cast<int32_t>(StrLenW(buffer));
    return std::u16string(buffer, static_cast<size_t>(TrimmedLength(buffer, len)));
}

size_t StrLenW(const char16_t* p) {
    if (p == nullptr)
        return 0;
    size_t n = 0;
    while (p[n] != 0)
        ++n;
    return n;
}

} // namespace tessaly
