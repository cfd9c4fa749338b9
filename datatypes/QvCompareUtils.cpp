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

int CompareWide(std::u16string_view a, std::u16string_view b, bool noCase) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = NextCodePoint(a, i);
        char32_t y = NextCodePoint(b, j);
        if (noCase) {
            x = Upper(x);
            y = Upper(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return Sign(static_cast<int64_t>(a.size() - i) - static_cast<int64_t>(b.size() - j));
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
    return CompareWide(Utf8ToUtf16(a), Utf8ToUtf16(b), noCase);
}

// Days from 0001-01-01 of a civil date, for any field values (no validation).
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

} // namespace

int CompareAnsiStr(std::string_view a, std::string_view b) {
    return CompareAnsi(a, b, false);
}
int CompareAnsiStrNoCase(std::string_view a, std::string_view b) {
    return CompareAnsi(a, b, true);
}
int CompareAnsiBuf(const char* a, const char* b) {
    return CompareAnsi(a ? a : "", b ? b : "", false);
}
int CompareAnsiBufNoCase(const char* a, const char* b) {
    return CompareAnsi(a ? a : "", b ? b : "", true);
}
int CompareWideStr(std::u16string_view a, std::u16string_view b) {
    return CompareWide(a, b, false);
}
int CompareWideStrNoCase(std::u16string_view a, std::u16string_view b) {
    return CompareWide(a, b, true);
}

int CompareWideStrLen(std::u16string_view a, std::u16string_view b, size_t n) {
    return CompareWide(a.substr(0, std::min(n, a.size())), b.substr(0, std::min(n, b.size())), false);
}

int CompareWideStrLenNoCase(std::u16string_view a, std::u16string_view b, size_t n) {
    return CompareWide(a.substr(0, std::min(n, a.size())), b.substr(0, std::min(n, b.size())), true);
}

int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
    const int64_t fields[][2] = {{a.Year, b.Year},          {a.Month, b.Month},   {a.Day, b.Day},
                                 {a.Hour, b.Hour},          {a.Minute, b.Minute}, {a.Second, b.Second},
                                 {a.Fractions, b.Fractions}};
    for (const auto& f : fields)
        if (f[0] != f[1])
            return f[0] < f[1] ? -1 : 1;
    return 0;
}

int32_t SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
    auto utcMinutes = [](const TSQLTimeStampOffset& t) {
        const int64_t zoneMinute =
            t.TimeZoneHour < 0 ? -std::abs(static_cast<int>(t.TimeZoneMinute)) : t.TimeZoneMinute;
        const int64_t offset = static_cast<int64_t>(t.TimeZoneHour) * 60 + zoneMinute;
        return DayNumber(t.Year, t.Month, t.Day) * 1440 + t.Hour * 60 + t.Minute - offset;
    };
    const int64_t fields[][2] = {
        {utcMinutes(a), utcMinutes(b)}, {a.Second, b.Second}, {a.Fractions, b.Fractions}};
    for (const auto& f : fields)
        if (f[0] != f[1])
            return f[0] < f[1] ? -1 : 1;
    return 0;
}

} // namespace tessaly
