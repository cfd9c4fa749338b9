#include "datatypes/QvBufferUtils.h"

#include "runtime/RtlFormat.h"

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

constexpr char CHexDigits[] = "0123456789ABCDEF";

template <class C> void ToHex(const void* buffer, C* text, int32_t count) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) {
        text[2 * i] = static_cast<C>(CHexDigits[b[i] >> 4]);
        text[2 * i + 1] = static_cast<C>(CHexDigits[b[i] & 15]);
    }
}

// 0..15, or -1 for anything that is not a hexadecimal digit.
template <class C> int HexValue(C c) {
    if (c >= C('0') && c <= C('9'))
        return static_cast<int>(c - C('0'));
    if (c >= C('A') && c <= C('F'))
        return static_cast<int>(c - C('A')) + 10;
    if (c >= C('a') && c <= C('f'))
        return static_cast<int>(c - C('a')) + 10;
    return -1;
}

template <class C> int32_t FromHex(const C* text, void* buffer, int32_t count) {
    auto* b = static_cast<uint8_t*>(buffer);
    int32_t written = 0;
    for (int32_t j = 0; written < count; j += 2) {
        const int high = HexValue(text[j]);
        if (high < 0)
            break;
        const int low = HexValue(text[j + 1]);
        if (low < 0)
            break;
        b[written++] = static_cast<uint8_t>(high * 16 + low);
    }
    return written;
}

} // namespace

int32_t StrLenW(const char16_t* p) {
    if (p == nullptr)
        return 0;
    int32_t n = 0;
    while (p[n] != 0)
        ++n;
    return n;
}

int32_t TrimRightBuffer(char* buffer, int32_t len) {
    return BufTrimRight(buffer, len);
}

int32_t TrimRightBufferW(char16_t* buffer, int32_t len) {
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
        len = StrLenW(buffer);
    return std::u16string(buffer, static_cast<size_t>(TrimmedLength(buffer, len)));
}

void BufferToHexText(const void* buffer, char* text, int32_t count) {
    ToHex(buffer, text, count);
}

void BufferToHexTextW(const void* buffer, char16_t* text, int32_t count) {
    ToHex(buffer, text, count);
}

int32_t HexTextToBuffer(const char* text, void* buffer, int32_t count) {
    return FromHex(text, buffer, count);
}

int32_t HexTextToBufferW(const char16_t* text, void* buffer, int32_t count) {
    return FromHex(text, buffer, count);
}

TDateTime ConvertTimeStampToDateTime(const TTimeStamp& timeStamp) {
    if (timeStamp.Time < 0 || timeStamp.Date < 1)
        throw EConvertError(FormatArgs, QvBufferUtilsConsts::SInvalidTimestamp, timeStamp.Date,
                            timeStamp.Time);
    const double date = static_cast<double>(timeStamp.Date - DateDelta);
    const double time = static_cast<double>(timeStamp.Time) / MSecsPerDay;
    return date >= 0 ? date + time : date - time;
}

} // namespace tessaly
