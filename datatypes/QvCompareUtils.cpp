#include "datatypes/QvCompareUtils.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

// A UTF-8 locale used for case mapping only; "C.UTF-8" ships with glibc. Without it
// only ASCII letters are mapped.
locale_t CaseLocale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t Upper(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 32 : c;
    const locale_t loc = CaseLocale();
    return loc != static_cast<locale_t>(nullptr)
               ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc))
               : c;
}

// Next code point of UTF-16 text; a lone surrogate stands for itself.
char32_t NextCodePoint(std::u16string_view s, size_t& i) {
    const char16_t u = s[i++];
    if (u >= 0xD800 && u < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000)
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i++] - 0xDC00);
    return u;
}

int Sign(int64_t v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Code point by code point; `next` reads one code point and answers false at a
// sequence it cannot read, which leaves `valid` false.
template <class S, class Next> int CompareCodePoints(S a, S b, bool noCase, Next next, bool& valid) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x, y;
        if (!next(a, i, x) || !next(b, j, y)) {
            valid = false;
            return 0;
        }
        if (noCase) {
            x = Upper(x);
            y = Upper(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return Sign(static_cast<int64_t>(a.size() - i) - static_cast<int64_t>(b.size() - j));
}

int CompareWide(std::u16string_view a, std::u16string_view b, bool noCase) {
    bool valid = true;
    return CompareCodePoints(
        a, b, noCase,
        [](std::u16string_view s, size_t& i, char32_t& cp) {
            cp = NextCodePoint(s, i);
            return true;
        },
        valid);
}

// The first `len` units of a zero-terminated text, or the whole text when shorter.
std::u16string_view Prefix(const char16_t* p, int32_t len) {
    size_t n = 0;
    if (p != nullptr)
        while (static_cast<int64_t>(n) < len && p[n] != 0)
            ++n;
    return std::u16string_view(p == nullptr ? u"" : p, n);
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The next code point of UTF-8 text; false at a sequence that is not valid UTF-8.
bool NextUtf8(std::string_view s, size_t& i, char32_t& cp) {
    const auto lead = static_cast<uint8_t>(s[i]);
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    }
    size_t extra;
    char32_t c;
    char32_t least;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return false;
    }
    if (i + extra >= s.size())
        return false;
    for (size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return false;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return false;
    i += extra + 1;
    cp = c;
    return true;
}

int CompareAnsi(std::string_view a, std::string_view b, bool noCase) {
    if (!noCase && IsAscii(a) && IsAscii(b))
        return Sign(a.compare(b));
    if (IsAscii(a) && IsAscii(b)) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t k = 0; k < n; ++k) {
            const char32_t x = Upper(static_cast<unsigned char>(a[k]));
            const char32_t y = Upper(static_cast<unsigned char>(b[k]));
            if (x != y)
                return x < y ? -1 : 1;
        }
        return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
    }
    // Valid UTF-8 is compared code point by code point in place (sorting compares
    // often); text with a bad sequence goes through the lenient decoder, which stands
    // U+FFFD for it.
    bool valid = true;
    const int result = CompareCodePoints(a, b, noCase, &NextUtf8, valid);
    return valid ? result : CompareWide(Utf8ToUtf16(a), Utf8ToUtf16(b), noCase);
}

} // namespace

int CompareStrA(std::string_view a, std::string_view b) {
    return CompareAnsi(a, b, false);
}
int CompareTextA(std::string_view a, std::string_view b) {
    return CompareAnsi(a, b, true);
}
int StrCompA(const char* a, const char* b) {
    return CompareAnsi(a ? a : "", b ? b : "", false);
}
int StrICompA(const char* a, const char* b) {
    return CompareAnsi(a ? a : "", b ? b : "", true);
}
int CompareStrW(std::u16string_view a, std::u16string_view b) {
    return CompareWide(a, b, false);
}
int CompareTextW(std::u16string_view a, std::u16string_view b) {
    return CompareWide(a, b, true);
}
int StrLCompW(const char16_t* a, const char16_t* b, int32_t len) {
    return CompareWide(Prefix(a, len), Prefix(b, len), false);
}
int StrLICompW(const char16_t* a, const char16_t* b, int32_t len) {
    return CompareWide(Prefix(a, len), Prefix(b, len), true);
}

std::u16string UpperTextW(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char32_t c = NextCodePoint(s, i);
        const char32_t u = Upper(c);
        // A lone surrogate stands for itself.
        if (u >= 0xD800 && u < 0xE000)
            out += static_cast<char16_t>(u);
        else
            AppendUtf16(out, u);
    }
    return out;
}

std::string UpperTextA(std::string_view s) {
    if (IsAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
        return out;
    }
    return Utf16ToUtf8(UpperTextW(Utf8ToUtf16(s)));
}

} // namespace tessaly
