#pragma once
// Plain UTF-8 <-> UTF-16 transcoding for the platform layer itself (messages, file
// names). Malformed input never fails here: each bad sequence or lone surrogate
// becomes U+FFFD, so a diagnostic can always be rendered. Code that must detect
// malformed text uses the encoding objects instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

// Appends one code point below 0x110000 that is not a surrogate: the encoders every
// codec of the libraries shares (they differ only in what they do with bad input).
inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The UTF-8 sequence at data[0] (lead byte 0x80 or above): its length when it is
// well-formed, else 0 with `subpart` the length of its maximal subpart (the longest
// start of a well-formed sequence there, at least 1), which one U+FFFD replaces, as
// the Unicode recommendation and Python's decode('utf-8', 'replace') have it.
inline size_t Utf8SequenceLength(const uint8_t* data, size_t left, size_t& subpart) {
    const uint8_t b = data[0];
    size_t n;
    uint8_t low = 0x80, high = 0xBF;
    subpart = 1;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < 2 || data[1] < low || data[1] > high)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (i >= left || data[i] < 0x80 || data[i] > 0xBF) {
            subpart = i;
            return 0;
        }
    return n;
}

inline void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (cp >> 10));
        out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
}

} // namespace tessaly
