/*
 * Decodes input to code points here and leaves encoding to AppendUtf8 and AppendUtf16. Neither of
 * those checks its argument, so both loops swap in kReplacement for surrogates and out-of-range
 * values first. Each pass consumes at least one unit, so bad input cannot stall a loop.
 */
#include "runtime/RtlUnicode.h"

#include <cstdint>

namespace tessaly {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
} // namespace

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        int len;
        char32_t cp, min;
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        int n = 1;
        // Stops before the first non-continuation byte, which is then decoded afresh: E2 82 41
        // yields U+FFFD, then A.
        while (n < len && i + n < s.size() && (static_cast<uint8_t>(s[i + n]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<uint8_t>(s[i + n]) & 0x3F);
            ++n;
        }
        // min rejects overlong forms: C0 80 decodes to 0, below 0x80, and both bytes become one
        // U+FFFD.
        if (n < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            AppendUtf16(out, kReplacement);
            i += n;
            continue;
        }
        AppendUtf16(out, cp);
        i += n;
    }
    return out;
}

} // namespace tessaly
