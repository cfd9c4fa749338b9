/*
 * Supplies the string primitives of the runtime: splitting, hexadecimal and GUID text, UTF-8 and
 * UTF-16 conversion, code page lookup and hashing. The functions are free-standing and share only
 * constant tables; the code page lookups read the process environment afresh on each call. Both
 * directions of UTF conversion go one character at a time through a small set of helpers, and the
 * buffer versions add only the handling of a full destination. String positions taken or returned
 * by the search and character-index functions are 1-based, while list indexes and buffer offsets
 * are 0-based.
 */
#include "runtime/QvStrFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/RtlUnicode.h"

namespace tessaly {

using namespace QvFunctionsConsts;

// ---- lengths and repetition

void SetLengthA(std::string& s, int32_t newLength) {
    // A zero or negative length empties the string; growth fills the new tail with zero bytes, so
    // the added part has a defined content.
    s.resize(newLength > 0 ? static_cast<size_t>(newLength) : 0, '\0');
}

std::string StringOfCharA(char c, int32_t count) {
    return count > 0 ? std::string(static_cast<size_t>(count), c) : std::string();
}

std::u16string StringOfCharW(char16_t c, int32_t count) {
    return count > 0 ? std::u16string(static_cast<size_t>(count), c) : std::u16string();
}

// The set is a 256-bit map, one bit per byte value: the upper five bits of b pick the byte and the
// lower three the bit in it. For b = 65 that is bit 1 of set[8].
bool ByteInSet(uint8_t b, const uint8_t (&set)[32]) {
    return (set[b >> 3] >> (b & 7)) & 1;
}

bool ByteInBytes(uint8_t b, const TBytes& bytes) {
    for (uint8_t x : bytes)
        if (x == b)
            return true;
    return false;
}

std::string LeftStr(const std::string& s, int32_t count) {
    if (count <= 0)
        return std::string();
    return s.substr(0, static_cast<size_t>(count));
}

// Counts bytes, not characters, so a cut can fall inside a UTF-8 sequence. A count at or above the
// length returns the whole string, which also keeps the subtraction below from wrapping.
std::string RightStr(const std::string& s, int32_t count) {
    if (count <= 0)
        return std::string();
    const size_t n = static_cast<size_t>(count);
    return n >= s.size() ? s : s.substr(s.size() - n);
}

// ---- searching and splitting

int32_t PosEx(std::string_view sub, std::string_view s, int32_t offset) {
    // An offset past the end needs no test here: find then reports no match and the result is 0.
    if (sub.empty() || offset < 1)
        return 0;
    // The 1-based offset becomes 0-based for find and the match is turned back: "b" in "abcb" from
    // offset 3 is searched from index 2, found at 3 and returned as 4.
    const size_t p = s.find(sub, static_cast<size_t>(offset - 1));
    return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

// Without a match, or with an empty delimiter, the whole text is returned, so the result alone
// does not tell whether the delimiter was there.
std::string ExtractBefore(const std::string& s, std::string_view delimiter) {
    const size_t p = delimiter.empty() ? std::string::npos : s.find(delimiter);
    return p == std::string::npos ? s : s.substr(0, p);
}

// Cuts the text before the first delimiter off s and removes the delimiter with it, so repeated
// calls walk a list: "a,,b" gives "a", "" and "b". A loop that runs until s is empty sees no last
// empty item, because "a," leaves s just as empty as "a" does.
std::string FetchToken(std::string& s, std::string_view delimiter) {
    const size_t p = delimiter.empty() ? std::string::npos : s.find(delimiter);
    std::string token;
    if (p == std::string::npos) {
        // The last token takes over the whole string and leaves s empty, which is what ends a
        // caller's loop.
        token.swap(s);
    } else {
        token = s.substr(0, p);
        s.erase(0, p + delimiter.size());
    }
    return token;
}

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Accepts leading spaces, one sign, an optional "$", "x" or "0x" prefix and then digits up to the
// end of the text. Trailing spaces fail, as does any value beyond 64 bits. Only the verdict is
// returned, not the number.
bool IsNumericText(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    unsigned base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or a prefix with no digit after it, like blank text, is not a number.
    if (i >= s.size())
        return false;
    // Hexadecimal text is a bit pattern: any 64-bit value; decimal text is range-checked.
    const uint64_t limit =
        base == 16 ? UINT64_MAX : (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
    uint64_t value = 0;
    for (; i < s.size(); ++i) {
        const int d = HexDigitValue(s[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return false;
        // The test comes before the multiplication so that value cannot wrap. After
        // 922337203685477580 a digit 8 is refused for a positive number, since
        // (9223372036854775807 - 8) / 10 is 922337203685477579, but accepted after a minus sign,
        // where the limit is one higher.
        if (value > (limit - static_cast<uint64_t>(d)) / base)
            return false;
        value = value * base + static_cast<uint64_t>(d);
    }
    return true;
}

// Each character of delimiters separates on its own, and neighbouring ones give empty items:
// "a,;b" split at ",;" is "a", "" and "b". Empty input gives an empty list, whereas a lone
// delimiter gives two empty items.
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiters) {
    std::vector<std::string> result;
    if (s.empty())
        return result;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delimiters.find(s[i]) != std::string_view::npos) {
            result.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The piece after the last delimiter is added even when it is empty, so the list has one item
    // more than there were delimiters.
    result.emplace_back(s.substr(start));
    return result;
}

// Strips the opening quote, ends at the first single quote character and turns doubled ones into
// one: 'a''b' becomes a'b. Text that does not begin with the quote is returned as it is.
std::string UnquoteString(const std::string& s, char quote) {
    if (s.empty() || s[0] != quote)
        return s;
    std::string quoted;
    size_t i = 1;
    bool closed = false;
    while (i < s.size()) {
        if (s[i] == quote) {
            // A doubled quote has to be recognised before a closing one, otherwise the content
            // would end at its first half.
            if (i + 1 < s.size() && s[i + 1] == quote) {
                quoted += quote;
                i += 2;
                continue;
            }
            closed = true;
            ++i;
            break;
        }
        quoted += s[i++];
    }
    // Set when characters follow the closing quote, as in 'a'b; that text does not end in a quote
    // and is returned unchanged below.
    const bool trailing = closed && i < s.size();
    if (!quoted.empty() && !trailing)
        return quoted;
    // Reached with empty content or with trailing text. For '' the last character is the quote, so
    // the result is the empty content rather than the two quotes.
    return s.back() == quote ? quoted : s;
}

// Compares exactly, case included, and returns the 0-based index of the first match or -1.
int32_t IndexOfString(const std::vector<std::string>& list, std::string_view s) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == s)
            return static_cast<int32_t>(i);
    return -1;
}

// ---- hexadecimal text

namespace {

// Two lower-case digits for each byte value, filled in at compile time. Byte 0xAF has its digits
// at 350 and 351. The array has no terminating zero and must be read by index.
struct THexTable {
    char Pairs[512];
    constexpr THexTable() : Pairs() {
        constexpr char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            Pairs[2 * i] = kDigits[i >> 4];
            Pairs[2 * i + 1] = kDigits[i & 15];
        }
    }
};
constexpr THexTable kHex;

// Digit values of the accepted range '0'..'f': hexadecimal digits have their value,
// the other characters of the range count as 0; -1 marks a character outside it.
int LenientDigit(char c) {
    // A byte from 0x80 up fails one of the two tests whether char is signed or not, so non-ASCII
    // text is rejected on every platform.
    if (c < '0' || c > 'f')
        return -1;
    const int d = HexDigitValue(c);
    return d < 0 ? 0 : d;
}

} // namespace

std::string BytesToHex(const TBytes& bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHex.Pairs[2 * bytes[i]];
        out[2 * i + 1] = kHex.Pairs[2 * bytes[i] + 1];
    }
    return out;
}

// Only the first character of separator is used. An empty separator throws even when there are no
// bytes to write.
std::string BytesToHexSeparated(const TBytes& bytes, std::string_view separator) {
    if (separator.empty())
        throw Exception(SInvalidInputArguments);
    if (bytes.empty())
        return std::string();
    std::string out;
    // Two digits per byte plus one separator between neighbours. The return for empty input has to
    // come first, since 0 * 3 - 1 would wrap to a huge size.
    out.reserve(bytes.size() * 3 - 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += separator[0];
        out += kHex.Pairs[2 * bytes[i]];
        out += kHex.Pairs[2 * bytes[i] + 1];
    }
    return out;
}

// The result size depends on the text length alone, so decoding that stops early leaves zero bytes
// at the end rather than a shorter array. With an odd length the first digit stands alone: "abc"
// gives 0x0A, 0xBC.
TBytes HexToBytesLenient(std::string_view hex) {
    const size_t len = hex.size();
    TBytes out(len / 2 + (len & 1), 0);
    size_t pos = 0;
    size_t o = 0;
    if (len & 1) {
        // An odd first character outside the range leaves byte 0 as 0 and stops, as a bad pair does.
        const int d = LenientDigit(hex[0]);
        if (d < 0)
            return out;
        out[o++] = static_cast<uint8_t>(d);
        pos = 1;
    }
    for (; pos + 1 < len; pos += 2) {
        const int hi = LenientDigit(hex[pos]);
        const int lo = LenientDigit(hex[pos + 1]);
        if (hi < 0 || lo < 0)
            break;
        out[o++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

// ---- GUID text

std::string GuidToStr(const TGUID& g, bool withBraces) {
    // The text takes 32 digits and 4 hyphens, 36 characters plus the terminator. The braces are
    // added outside the buffer.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.D1), static_cast<unsigned>(g.D2), static_cast<unsigned>(g.D3),
                  g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
    return withBraces ? "{" + std::string(buf) + "}" : std::string(buf);
}

namespace {

// Does no bounds check: the caller must ensure that pos + digits lies within s. On failure value
// holds the digits read so far.
bool ParseHexField(std::string_view s, size_t pos, size_t digits, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = HexDigitValue(s[pos + i]);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

} // namespace

// Takes only the 38-character form with braces, so the output of GuidToStr without braces is
// refused; digits may be of either case. The length test comes first because the fixed positions
// read afterwards depend on it.
bool TryStrToGuid(std::string_view s, TGUID& guid) {
    if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
        s[24] != '-')
        return false;
    uint64_t d1, d2, d3, v;
    if (!ParseHexField(s, 1, 8, d1) || !ParseHexField(s, 10, 4, d2) || !ParseHexField(s, 15, 4, d3))
        return false;
    // Offsets of the digit pairs for D4; the step from 22 to 25 passes over the hyphen at 24.
    static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // Built in a local, so that guid keeps its old value when a later field turns out to be bad.
    TGUID g;
    for (int i = 0; i < 8; ++i) {
        if (!ParseHexField(s, kBytePos[i], 2, v))
            return false;
        g.D4[i] = static_cast<uint8_t>(v);
    }
    g.D1 = static_cast<uint32_t>(d1);
    g.D2 = static_cast<uint16_t>(d2);
    g.D3 = static_cast<uint16_t>(d3);
    guid = g;
    return true;
}

// ---- UTF-8 and UTF-16

namespace {

inline bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Length in units of the UTF-16 character that starts at w[i]: 2 for a surrogate
// pair, 1 otherwise (lone surrogates included).
inline size_t WideCharUnits(std::u16string_view w, size_t i) {
    return IsHighSurrogate(w[i]) && i + 1 < w.size() && IsLowSurrogate(w[i + 1]) ? 2 : 1;
}

// Appends the UTF-8 of the character at w[i] (nothing for a lone surrogate).
inline void PutWideChar(std::string& out, std::u16string_view w, size_t i, size_t units) {
    const char16_t u = w[i];
    if (units == 2) {
        // Each half of the pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(w[i + 1]) - 0xDC00));
    } else if (!IsHighSurrogate(u) && !IsLowSurrogate(u)) {
        AppendUtf8(out, u);
    }
}

// Decodes one UTF-8 sequence at s[i]. Returns the code point, or -1 for a rejected
// sequence; `used` is the bytes consumed (the maximal bad prefix for a rejection, so
// one "?" stands for one broken sequence).
int32_t DecodeOne(std::string_view s, size_t i, size_t& used) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    used = 1;
    if (b < 0x80)
        return b;
    int need;
    uint32_t cp;
    // Bounds for the next continuation byte. Some lead bytes narrow them, but for the first
    // continuation byte only, which is why the loop widens them again after each accepted byte.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0; // overlong
        else if (b == 0xED)
            hi = 0x9F; // encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90; // overlong
        else if (b == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return -1; // stray continuation byte, C0/C1 overlong leads, F5..FF
    }
    for (int k = 0; k < need; ++k) {
        if (i + used >= s.size())
            return -1;
        const uint8_t c = static_cast<uint8_t>(s[i + used]);
        // The offending byte is not counted in used, so decoding resumes with it: E2 82 41 is
        // rejected after two bytes and 41 is then read as "A".
        if (c < lo || c > hi)
            return -1;
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 and then to
        // 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        ++used;
    }
    return static_cast<int32_t>(cp);
}

} // namespace

// Lone surrogates disappear from the result instead of becoming a replacement character, unlike
// broken input in DecodeUtf8.
std::string EncodeUtf8(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size();) {
        const size_t units = WideCharUnits(w, i);
        PutWideChar(out, w, i, units);
        i += units;
    }
    return out;
}

std::u16string DecodeUtf8(std::string_view s) {
    std::u16string out;
    // UTF-16 needs no more units than the UTF-8 text has bytes, and a rejected sequence uses at
    // least one byte for its "?", so this is enough room for the whole result.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t used;
        const int32_t cp = DecodeOne(s, i, used);
        if (cp < 0)
            out += u'?';
        else
            AppendUtf16(out, static_cast<uint32_t>(cp));
        // DecodeOne consumes at least one byte even on rejection, so the loop is sure to end.
        i += used;
    }
    return out;
}

// Tells how many bytes at the end of a block belong to a character whose rest has not arrived, so
// that they can be held back for the next block. A block ending in E2 82 gives 2, since E2
// announces three bytes; with AC after them the result is 0. Only the bit pattern of the lead byte
// is checked, not whether the sequence is valid.
int32_t Utf8IncompleteTailLength(const uint8_t* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    // Six bytes cover the longest form recognised below, which includes the old five- and six-byte
    // leads that DecodeOne rejects.
    const int32_t window = count < 6 ? count : 6;
    for (int32_t k = 1; k <= window; ++k) {
        const uint8_t b = buffer[count - k];
        if (b < 0x80)
            return 0;
        if ((b & 0xC0) == 0x80)
            continue;
        int32_t len;
        if ((b & 0xE0) == 0xC0)
            len = 2;
        else if ((b & 0xF0) == 0xE0)
            len = 3;
        else if ((b & 0xF8) == 0xF0)
            len = 4;
        else if ((b & 0xFC) == 0xF8)
            len = 5;
        else if ((b & 0xFE) == 0xFC)
            len = 6;
        else
            return 0; // FE and FF start nothing
        return k < len ? k : 0;
    }
    // No lead byte within the window: the continuation bytes belong to no character that could
    // still be completed.
    return 0;
}

// Steps back over continuation bytes to the ASCII or lead byte before them and returns its 0-based
// offset, or -1 for an empty buffer. The character found may itself be incomplete.
int32_t Utf8LastCharStart(const uint8_t* buffer, int32_t count) {
    if (count <= 0)
        return -1;
    const int32_t window = count < 6 ? count : 6;
    for (int32_t k = 1; k <= window; ++k) {
        const uint8_t b = buffer[count - k];
        if (b < 0x80 || (b & 0xC0) == 0xC0)
            return count - k;
    }
    // Nothing but continuation bytes in the window, so the last byte is treated as a character of
    // its own.
    return count - 1;
}

// With a null dest it returns the number of bytes needed. Otherwise it writes whole characters
// only and returns the bytes written; no terminating zero is added.
int32_t WideToUtf8Buffer(const char16_t* source, int32_t sourceCount, uint8_t* dest, int32_t destCount) {
    if (sourceCount <= 0)
        return 0;
    const std::u16string_view w(source, static_cast<size_t>(sourceCount));
    if (dest == nullptr)
        return static_cast<int32_t>(EncodeUtf8(w).size());
    int32_t written = 0;
    std::string one;
    for (size_t i = 0; i < w.size();) {
        const size_t units = WideCharUnits(w, i);
        one.clear();
        PutWideChar(one, w, i, units);
        i += units;
        const int32_t n = static_cast<int32_t>(one.size());
        if (written + n > destCount) {
            // i has already moved past this character, so equality means it was the last one. With
            // "a€" and room for 3 bytes, "a" is written, the three bytes of "€" do not fit, and
            // "?" makes the result 2. When more characters follow, output just stops.
            if (i == w.size() && written < destCount)
                dest[written++] = '?';
            break;
        }
        std::memcpy(dest + written, one.data(), one.size());
        written += n;
    }
    return written;
}

int32_t Utf8ToWideBuffer(const uint8_t* source, int32_t sourceCount, char16_t* dest, int32_t destCount) {
    if (sourceCount <= 0)
        return 0;
    const std::string_view s(reinterpret_cast<const char*>(source), static_cast<size_t>(sourceCount));
    // The whole source is decoded even if dest is small, so sourceCount should not split a
    // character: its cut-off start would become a "?".
    const std::u16string w = DecodeUtf8(s);
    if (dest == nullptr)
        return static_cast<int32_t>(w.size());
    // The last character may be a surrogate pair: it is written whole or, when only
    // one unit of room is left, as "?", never as half a pair past the buffer's end.
    int32_t written = 0;
    for (size_t i = 0; i < w.size();) {
        const size_t units = WideCharUnits(w, i);
        const bool last = i + units == w.size();
        if (written + static_cast<int32_t>(units) > destCount) {
            if (last && written < destCount)
                dest[written++] = u'?';
            break;
        }
        for (size_t k = 0; k < units; ++k)
            dest[written++] = w[i + k];
        i += units;
    }
    return written;
}

int32_t UnicodeToUtf8Buffer(const char16_t* source, int32_t sourceCount, uint8_t* dest, int32_t destCount) {
    return WideToUtf8Buffer(source, sourceCount, dest, destCount);
}

// Exchanges the two bytes of each 16-bit unit, turning little-endian text into big-endian or back.
// A single byte left over by an odd count stays as it is.
void SwapWordBytes(uint8_t* buffer, int32_t count) {
    for (int32_t i = 0; i + 1 < count; i += 2) {
        const uint8_t t = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = t;
    }
}

void SwapWordBytesTo(const uint8_t* source, uint8_t* dest, int32_t count) {
    for (int32_t i = 0; i + 1 < count; i += 2) {
        // Both bytes are read before either is written, so dest may be the same buffer as source.
        // An odd last byte is not copied.
        const uint8_t a = source[i];
        const uint8_t b = source[i + 1];
        dest[i] = b;
        dest[i + 1] = a;
    }
}

namespace {

[[noreturn]] void RaiseStringIndex(int32_t index, int32_t length) {
    throw EArgumentOutOfRangeException(FormatArgs, SArgumentOutOfRange_StringIndex, index, 1, length);
}

} // namespace

// Yields the value of the one byte at the 1-based index, 0 to 255, and a length of 1; bytes of a
// UTF-8 sequence are not combined. An index outside the string throws and leaves charLength
// untouched.
int32_t ConvertToUtf32(const std::string& s, int32_t index, int32_t& charLength) {
    const int32_t len = LengthA(s);
    if (index < 1 || index > len)
        RaiseStringIndex(index, len);
    charLength = 1;
    return static_cast<uint8_t>(s[static_cast<size_t>(index - 1)]);
}

// The step comes from the lead byte alone; the bytes after it are not examined. A stray
// continuation byte or an invalid lead moves on by 1, so a scan always advances.
int32_t NextCharIndex(const std::string& s, int32_t index) {
    const int32_t len = LengthA(s);
    if (index < 1 || index > len)
        RaiseStringIndex(index, len);
    const uint8_t b = static_cast<uint8_t>(s[static_cast<size_t>(index - 1)]);
    int32_t step = 1;
    if (b >= 0xC2 && b <= 0xDF)
        step = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        step = 3;
    else if (b >= 0xF0 && b <= 0xF4)
        step = 4;
    // A sequence cut off by the end of the string stops at len + 1, the position just past the
    // last byte, which is not itself a valid index for another call.
    return index + step > len + 1 ? len + 1 : index + step;
}

// ---- the locale's code pages

namespace {

// The order is the POSIX precedence, and a variable set to an empty string counts as unset. The
// pointer refers to the environment itself, so callers use or copy it at once.
const char* LocaleVariable() {
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : kVariables) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0')
            return v;
    }
    return nullptr;
}

// Changes A to Z only and ignores the C locale, so table lookups do not vary with the user's
// language settings.
std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct TLocaleCodePage {
    const char* Key;
    int32_t CodePage;
};

// Keys compared with the identifier's text before the first "_", lower case.
constexpr TLocaleCodePage kLocaleCodePages[] = {
    {"ar", 1256},      {"az-cyrl", 1251}, {"az-latn", 1254}, {"be", 1251},      {"bg", 1251}, {"cs", 1250},
    {"el", 1253},      {"et", 1257},      {"fa", 1256},      {"he", 1255},      {"hr", 1250}, {"hu", 1250},
    {"ja", 932},       {"kk", 1251},      {"ko", 949},       {"lt", 1257},      {"lv", 1257}, {"mk", 1251},
    {"pa-arab", 1256}, {"pl", 1250},      {"ro", 1250},      {"ru", 1251},      {"sk", 1250}, {"sl", 1250},
    {"sq", 1250},      {"sr-cyrl", 1251}, {"sr-latn", 1250}, {"th", 874},       {"tr", 1254}, {"uk", 1251},
    {"ur", 1256},      {"uz-arab", 1256}, {"uz-cyrl", 1251}, {"uz-latn", 1254}, {"vi", 1258},
};

// Chinese identifiers are compared whole: the region decides the script.
constexpr TLocaleCodePage kChineseCodePages[] = {
    {"zh_cn", 936},      {"zh_hk", 950}, {"zh-hans_hk", 936}, {"zh_mo", 950},
    {"zh-hans_mo", 936}, {"zh_sg", 936}, {"zh_tw", 950},
};

struct TCodesetCodePage {
    const char* Codeset; // upper case, without "-" and "_"
    uint32_t CodePage;
};

// The keys are compared after normalising, so a new one must be upper case without "-" and "_".
// Names beginning with "WINDOWS" arrive here as "CP".
constexpr TCodesetCodePage kCodesets[] = {
    {"UTF8", 65001},     {"ASCII", 20127},     {"ANSIX3.41968", 20127}, {"USASCII", 20127},
    {"ISO88591", 28591}, {"ISO88592", 28592},  {"ISO88595", 28595},     {"ISO88597", 28597},
    {"ISO88599", 28599}, {"ISO885915", 28605}, {"KOI8R", 20866},        {"KOI8U", 21866},
    {"CP1250", 1250},    {"CP1251", 1251},     {"CP1252", 1252},        {"CP1253", 1253},
    {"CP1254", 1254},    {"CP1255", 1255},     {"CP1256", 1256},        {"CP1257", 1257},
    {"CP1258", 1258},    {"SJIS", 932},        {"SHIFTJIS", 932},       {"CP932", 932},
    {"EUCJP", 20932},    {"GBK", 936},         {"CP936", 936},          {"GB2312", 936},
    {"GB18030", 54936},  {"EUCKR", 51949},     {"CP949", 949},          {"BIG5", 950},
    {"BIG5HKSCS", 950},  {"CP950", 950},       {"TIS620", 874},         {"CP874", 874},
};

} // namespace

std::string GetLocaleIdentifier() {
    const char* v = LocaleVariable();
    if (v == nullptr)
        return std::string();
    std::string id(v);
    // Drops the charset and the modifier: "sr_RS.UTF-8@latin" becomes "sr_RS".
    const size_t cut = id.find_first_of(".@");
    if (cut != std::string::npos)
        id.resize(cut);
    return id;
}

// Chooses by language, not by charset: "pl_PL" is reduced to "pl" and gives 1250. Anything without
// a row, such as "C" or an empty identifier, falls back to 1252.
int32_t AnsiCodePageOfLocale(std::string_view identifier) {
    const std::string id = LowerAscii(identifier);
    if (id.empty())
        return 1252;
    if (id[0] == 'z') {
        const std::string whole = id.substr(0, id.find('@'));
        for (const auto& row : kChineseCodePages)
            if (whole == row.Key)
                return row.CodePage;
        // Other Chinese identifiers get 936; the second letter keeps languages such as "zu" out of
        // this and leaves them with 1252.
        return whole.size() >= 2 && whole[1] == 'h' ? 936 : 1252;
    }
    const std::string key = id.substr(0, id.find('_'));
    for (const auto& row : kLocaleCodePages)
        if (key == row.Key)
            return row.CodePage;
    return 1252;
}

int32_t GetSystemAnsiCodePage() {
    return AnsiCodePageOfLocale(GetLocaleIdentifier());
}

// Goes by the charset after the dot and ignores the language, so it can differ from
// GetSystemAnsiCodePage: "ru_RU.UTF-8" gives 65001 here and 1251 there. A missing or unknown
// charset counts as UTF-8.
uint32_t DefaultSystemCodePage() {
    const char* v = LocaleVariable();
    if (v == nullptr)
        return 65001;
    std::string_view s(v);
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos)
        return 65001;
    s.remove_prefix(dot + 1);
    s = s.substr(0, s.find('@'));
    std::string norm;
    // Spellings are brought to one form: "koi8-r" becomes "KOI8R", and "windows-1251" becomes
    // "WINDOWS1251" and then "CP1251".
    for (char c : s) {
        if (c == '-' || c == '_')
            continue;
        norm += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (norm.rfind("WINDOWS", 0) == 0)
        norm = "CP" + norm.substr(7);
    for (const auto& row : kCodesets)
        if (norm == row.Codeset)
            return row.CodePage;
    return 65001;
}

// ---- hashing

namespace {

// k must lie between 1 and 31, since a shift by 32 bits is undefined; the constants used here all
// do.
inline uint32_t Rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// Stirs one full 12-byte block into the state. The order of the steps and the rotation counts
// determine the hash, so changing any of them changes the results.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Little-endian word of up to 4 bytes; missing high bytes count as 0.
inline uint32_t WordLE(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

} // namespace

// The lookup3 hash, read byte by byte, so it needs no alignment and gives the same value on any
// byte order. Only the low 32 bits of length enter the starting state.
uint32_t HashLittle(const void* data, size_t length, uint32_t seed) {
    const auto* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + seed;
    // Strictly greater, so that the last 1 to 12 bytes are left for Final: 24 bytes take one round
    // of Mix and then Final over the other 12.
    while (length > 12) {
        a += WordLE(k, 4);
        b += WordLE(k + 4, 4);
        c += WordLE(k + 8, 4);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only empty input gets here with nothing left; its hash is the starting state, without Final.
    if (length == 0)
        return c;
    // WordLE reads at most 4 bytes and never more than remain, so a short tail is not overrun: 6
    // bytes fill a and add two bytes to b.
    a += WordLE(k, length);
    if (length > 4)
        b += WordLE(k + 4, length - 4);
    if (length > 8)
        c += WordLE(k + 8, length - 8);
    Final(a, b, c);
    return c;
}

uint32_t HashString(const std::string& s, uint32_t seed) {
    return HashLittle(s.data(), s.size(), seed);
}

uint32_t HashWideString(const std::u16string& s, uint32_t seed) {
    // Hashes the little-endian bytes of the units, whatever the host's byte order.
    std::string bytes(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        bytes[2 * i] = static_cast<char>(s[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
    return HashLittle(bytes.data(), bytes.size(), seed);
}

std::string CacheMetadataToStr(TCacheMetadata value) {
    // Indexed by the enum value, so the names must stay in the order of the enumerators with
    // cmTrue last. A value above cmTrue reads as "False".
    static constexpr const char* kNames[] = {"False", "Hour", "Day", "Month", "True"};
    return value <= cmTrue ? kNames[value] : "False";
}

} // namespace tessaly
