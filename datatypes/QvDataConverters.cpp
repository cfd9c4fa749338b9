/*
 * Converts field values between text, integers, floats, currency held as an int64 times 10^4, and
 * TBcd decimals, reading and writing them through untyped pointers. Conversions run in two stages:
 * the source is first brought to a wide form (a 64-bit integer, a double or a TBcd), then a
 * range-checked store writes it at the target's width. Problems are mostly reported as a
 * TConvertStatus. On the store paths, the ignore flag decides whether a truncated, clamped or zero
 * substitute is written along with that status or the destination stays untouched. Formatting
 * relies on the shared default format settings for the decimal separator.
 */
#include "datatypes/QvDataConverters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace QvDataConvertersConsts {
// Message of the exception thrown when a decimal's integer part does not fit 64 bits; %s receives
// the decimal's text.
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
} // namespace QvDataConvertersConsts

using namespace QvDataConvertersConsts;

namespace {

// Both powers of two are exact as float and as double, whereas the largest int64 and uint64 are
// not: converted to double they round up to these values. Range tests therefore use >= against the
// power instead of > against the integer maximum.
constexpr double CTwo63 = 9223372036854775808.0;
constexpr double CTwo64 = 18446744073709551616.0;
// Slightly below the largest finite float (about 3.4028E38), so a double clamped to it can be cast
// to float without overflowing.
constexpr double CMaxSingleText = 3.4E38;
// The whole part of the largest int64 divided by 10^4 (922337203685477.5807). Any double within
// this bound can be multiplied by 10^4 and still fit an int64.
constexpr double CMaxCurrencyDouble = 922337203685477.0;

// Looked up on every call, not cached. Formatting and the later checks on the text must see the
// same separator, so the settings must not change between the two.
char DecimalSeparator() {
    return DefaultFormatSettings().DecimalSeparator;
}

// A range-checked store: in range, the value with the target's width; otherwise
// csValueOutOfRange and, with the flag, the clamp chosen by the source's top bit.
template <class TDest, class TSource>
TConvertStatus FitStore(TSource value, void* dest, bool ignore, bool inRange, TDest clampTopClear,
                        TDest clampTopSet) {
    if (inRange) {
        TDataConverters::WriteValue<TDest>(dest, static_cast<TDest>(value));
        return csSuccess;
    }
    if (ignore) {
        // A signed source is tested by its sign. An unsigned one is shifted by its own width less
        // one, so the bit examined is the top bit of the source type and not of the 64-bit copy.
        const bool topSet = std::is_signed_v<TSource>
                                ? value < 0
                                : (static_cast<uint64_t>(value) >> (sizeof(TSource) * 8 - 1)) != 0;
        TDataConverters::WriteValue<TDest>(dest, topSet ? clampTopSet : clampTopClear);
    }
    return csValueOutOfRange;
}

// Avoids mixed-sign comparisons, where -1 would turn into a huge unsigned number. Negative values
// are settled first, as signed numbers, and fit only a signed target; the rest compare as uint64.
// For int8, -128 passes and -129 fails; an unsigned 200 fails because it exceeds 127.
template <class TDest, class TSource> bool InTargetRange(TSource v) {
    if constexpr (std::is_signed_v<TSource>) {
        if (v < 0)
            return std::is_signed_v<TDest> &&
                   static_cast<int64_t>(v) >= static_cast<int64_t>(std::numeric_limits<TDest>::min());
        return static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<TDest>::max());
    } else {
        return static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<TDest>::max());
    }
}

// Clamps: the target's maximum for a source with its top bit clear, its minimum (0
// for unsigned targets) for one with the top bit set.
template <class TDest, class TSource> TConvertStatus Narrow(TSource value, void* dest, bool ignore) {
    const TDest hi = std::numeric_limits<TDest>::max();
    // The target's minimum is used only when both types are signed: an int32 of -200 clamps to
    // -128 for int8, while -5 clamps to 0 for uint8.
    const TDest lo =
        std::is_signed_v<TDest> && std::is_signed_v<TSource> ? std::numeric_limits<TDest>::min() : TDest(0);
    return FitStore<TDest>(value, dest, ignore, InTargetRange<TDest>(value), hi, lo);
}

// Float to a signed 64-bit integer: NaN and anything outside [-2^63, 2^63) is out of
// range (2^63 itself does not fit); otherwise truncated toward zero.
template <class TFloat> TConvertStatus FloatToInt64(TFloat d, int64_t& value) {
    // Set before the range test so that a rejected input leaves 0 and not an indeterminate value.
    value = 0;
    // NaN needs its own test because each comparison with it is false. Without these guards the
    // cast below would be undefined behaviour. The lower bound is inclusive, as -2^63 itself fits.
    if (std::isnan(d) || d >= static_cast<TFloat>(CTwo63) || d < -static_cast<TFloat>(CTwo63))
        return csValueOutOfRange;
    const TFloat t = std::trunc(d);
    value = static_cast<int64_t>(t);
    // Comparing with the untruncated value tells whether a fraction was lost: -2.7 gives -2 and
    // csFractionTruncated, -2.0 gives -2 and csSuccess.
    return t == d ? csSuccess : csFractionTruncated;
}

// Works like the signed version, but every value below zero is out of range, including -0.5, whose
// integer part would be 0. Negative zero is not below zero and converts to 0.
template <class TFloat> TConvertStatus FloatToUInt64(TFloat d, uint64_t& value) {
    value = 0;
    if (std::isnan(d) || d >= static_cast<TFloat>(CTwo64) || d < 0)
        return csValueOutOfRange;
    const TFloat t = std::trunc(d);
    value = static_cast<uint64_t>(t);
    return t == d ? csSuccess : csFractionTruncated;
}

// Parses into a 64-bit value: integer text exactly, else a float truncated toward
// zero; S1 is the status of the parse.
// The run-time library's integer syntax: an optional sign, an optional base prefix
// ("$", "x", "X", "0x", "0X" hexadecimal, "%" binary, "&" octal) and digits of that
// base; a zero byte ends the digits, and a text of more than 255 characters is not
// read. False for anything else and for a magnitude beyond 64 bits.
bool ReadIntegerText(std::string_view text, bool& negative, uint64_t& magnitude) {
    if (text.size() > 255)
        return false;
    // The length limit above applies to the whole text, including whatever follows the zero byte.
    text = text.substr(0, text.find('\0'));
    size_t i = 0;
    negative = false;
    // The sign comes before the base prefix, so "-$1F" is read as -31 while "$-1F" fails at the
    // minus.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t base = 10;
    // The two-character prefix is tested first; otherwise the "0" would count as a decimal digit
    // and the "x" after it would fail the text.
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
        base = 16;
        i += 2;
    } else if (i < text.size()) {
        const char p = text[i];
        base = p == '$' || p == 'x' || p == 'X' ? 16 : p == '%' ? 2 : p == '&' ? 8 : 10;
        if (base != 10)
            ++i;
    }
    // Rejects empty text as well as a sign or prefix with no digits after it, such as "-" or "$".
    if (i == text.size())
        return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // 99 exceeds every base, so a character that is no digit fails the same test as a digit
        // too large for the base, such as "8" in an octal text.
        const uint64_t d = c >= '0' && c <= '9'   ? uint64_t(c - '0')
                           : c >= 'a' && c <= 'f' ? uint64_t(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? uint64_t(c - 'A' + 10)
                                                  : 99;
        // The limit is tested before multiplying, since unsigned arithmetic would wrap silently.
        // In base 10 with v = 1844674407370955161, d = 5 is accepted and yields 2^64 - 1; with d =
        // 6 the quotient drops to 1844674407370955160 and the text is refused.
        if (d >= base || v > (std::numeric_limits<uint64_t>::max() - d) / base)
            return false;
        v = v * base + d;
    }
    magnitude = v;
    return true;
}

// Leaves value untouched on failure. The limit applies to the magnitude in any base, so
// "$FFFFFFFFFFFFFFFF" is refused here and does not become -1.
bool TryReadInt64(std::string_view text, int64_t& value) {
    bool negative;
    uint64_t m;
    if (!ReadIntegerText(text, negative, m))
        return false;
    // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted
    // with a minus and refused without one.
    if (negative ? m > uint64_t(1) << 63 : m > uint64_t(std::numeric_limits<int64_t>::max()))
        return false;
    // Negating in unsigned arithmetic keeps the magnitude 2^63 from overflowing; it becomes the
    // int64 minimum.
    value = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
    return true;
}

bool TryReadUInt64(std::string_view text, uint64_t& value) {
    bool negative;
    uint64_t m;
    // "-0" is accepted because its value is still 0; any other negative text is refused.
    if (!ReadIntegerText(text, negative, m) || (negative && m != 0))
        return false;
    value = m;
    return true;
}

// Selects the parser by signedness. The result is passed on by reference, so TInt has to be
// int64_t or uint64_t itself.
template <class TInt> TConvertStatus ParseIntegerStage(const std::string& text, TInt& v) {
    if constexpr (std::is_signed_v<TInt>)
        return TDataConverters::InternalStrToInt64(text, v);
    else
        return TDataConverters::InternalStrToUInt64(text, v);
}

// Parses to int64 even for unsigned targets, then narrows. With ignore set and a uint8 target,
// "300" stores 255, "abc" stores 0 and "12.7" stores 12, each with a status other than csSuccess.
// Without it, a failed first stage returns before dest is touched, and that includes a lost
// fraction.
template <class TDest> TConvertStatus StrToNarrowInt(const std::string& text, void* dest, bool ignore) {
    int64_t v = 0;
    const TConvertStatus s1 = ParseIntegerStage(text, v);
    if (s1 != csSuccess && !ignore)
        return s1;
    // Both stages can have something to report, so the two statuses are merged instead of letting
    // the second hide the first.
    return TDataConverters::MaxStatus(s1, Narrow<TDest>(v, dest, ignore));
}

// The integer part and up to four fraction digits of a decimal's text as the value
// times 10^4; false when it leaves the int64 range.
bool BcdTimes10000(const TBcd& bcd, int64_t& out) {
    // Formatted with a fixed point, so the search below does not depend on the default decimal
    // separator.
    std::string text = BcdToStr(bcd, '.');
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.erase(0, 1);
    }
    std::string intPart = text, frac;
    const size_t dot = text.find('.');
    if (dot != std::string::npos) {
        intPart = text.substr(0, dot);
        frac = text.substr(dot + 1);
    }
    // Cutting the text drops surplus digits without rounding, and the padding that follows
    // guarantees exactly four. 1.23456 becomes "1" and "2345", hence 12345; -1.5 becomes "-1" and
    // "5000", hence -15000.
    if (frac.size() > 4)
        frac.resize(4);
    while (frac.size() < 4)
        frac += '0';
    // Joining the digits as text keeps the scaling exact, and the sign goes back in front so that
    // -0.5 stays negative although its integer part is 0. The parse then does the overflow check.
    std::string digits = (neg ? "-" : "") + intPart + frac;
    return TryStrToInt64(digits, out);
}

} // namespace

// Stands in for text that cannot be parsed and for values clamped to a precision of 0. The value
// initialisation clears the digits, which makes the number zero; the two fields set afterwards
// only describe its shape.
TBcd ZeroBcd() {
    TBcd b{};
    b.Precision = 8;
    b.SignSpecialPlaces = 2;
    return b;
}

// ---- formatting ---------------------------------------------------------------------

std::string TDataConverters::ScaledInt64ToStr(int64_t value) {
    // The remainder takes the sign of value, so it can be negative and is made positive before its
    // digits are formatted.
    const int64_t r = value % 10000;
    if (r == 0)
        return std::to_string(value / 10000);
    // Negated as unsigned because the int64 minimum has no positive counterpart in int64.
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Adding 10000 puts a 1 in front that preserves the leading zeros of the fraction. For 120500
    // the remainder 500 becomes "10500", is trimmed to "105", and without the first digit gives
    // "05", so the result is 12.05. The leading 1 also stops the trimming loop before the string
    // runs empty.
    std::string f = std::to_string((r < 0 ? -r : r) + 10000);
    while (f.back() == '0')
        f.pop_back();
    // The sign is written separately, since the integer part of -5000 is 0 and would lose it; the
    // result is -0.5 with a point as separator.
    std::string out = value < 0 ? "-" : "";
    out += std::to_string(mag / 10000);
    out += DecimalSeparator();
    out += f.substr(1);
    return out;
}

// std::to_string promotes the 8-bit value to int, so the number is printed and not a character. In
// this group the function called must match the width stored at s.
std::string TDataConverters::Int8ToStr(const void* s) {
    return std::to_string(ReadValue<int8_t>(s));
}
std::string TDataConverters::UInt8ToStr(const void* s) {
    return std::to_string(ReadValue<uint8_t>(s));
}
std::string TDataConverters::Int16ToStr(const void* s) {
    return std::to_string(ReadValue<int16_t>(s));
}
std::string TDataConverters::UInt16ToStr(const void* s) {
    return std::to_string(ReadValue<uint16_t>(s));
}
std::string TDataConverters::Int32ToStr(const void* s) {
    return std::to_string(ReadValue<int32_t>(s));
}
std::string TDataConverters::UInt32ToStr(const void* s) {
    return std::to_string(ReadValue<uint32_t>(s));
}
std::string TDataConverters::Int64ToStr(const void* s) {
    return std::to_string(ReadValue<int64_t>(s));
}
std::string TDataConverters::UInt64ToStr(const void* s) {
    return std::to_string(ReadValue<uint64_t>(s));
}
// A boolean occupies 16 bits and any nonzero value counts as true, so the -1 written by
// StrToBoolean reads back as "True".
std::string TDataConverters::BooleanToStr(const void* s) {
    return ReadValue<int16_t>(s) != 0 ? "True" : "False";
}

namespace {

std::string SingleText(const void* s) {
    return tessaly::SingleToStr(TDataConverters::ReadValue<float>(s), DefaultFormatSettings());
}
std::string DoubleText(const void* s) {
    return FloatToStr(TDataConverters::ReadValue<double>(s));
}
std::string CurrencyText(const void* s) {
    return TDataConverters::ScaledInt64ToStr(TDataConverters::ReadValue<int64_t>(s));
}
// Uses the default separator, the same one the length and precision checks search for; with a
// different one they would take the fraction for integer digits.
std::string BcdText(const void* s) {
    return BcdToStr(TDataConverters::ReadValue<TBcd>(s), DecimalSeparator());
}

} // namespace

// The text is assigned before the check and is not shortened here. After csFractionTruncated or
// csValueOverflow the caller therefore holds the full text, longer than len.
TConvertStatus TDataConverters::SingleToStr(const void* s, std::string& text, int32_t len) {
    text = SingleText(s);
    return CheckNumericStrLength(text, len);
}
TConvertStatus TDataConverters::DoubleToStr(const void* s, std::string& text, int32_t len) {
    text = DoubleText(s);
    return CheckNumericStrLength(text, len);
}
// Extended values are stored as doubles throughout these conversions, so the extended variants
// forward to the double ones.
TConvertStatus TDataConverters::ExtendedToStr(const void* s, std::string& text, int32_t len) {
    return DoubleToStr(s, text, len);
}
TConvertStatus TDataConverters::DecimalCurrencyToStr(const void* s, std::string& text, int32_t len) {
    text = CurrencyText(s);
    return CheckNumericStrLength(text, len);
}
TConvertStatus TDataConverters::DecimalBCDToStr(const void* s, std::string& text, int32_t len) {
    text = BcdText(s);
    return CheckNumericStrLength(text, len);
}
// The variants with a precision and scale produce the same text as those with a length but judge
// it by digits instead of characters.
TConvertStatus TDataConverters::SingleToStrPrec(const void* s, std::string& text, int32_t p, int32_t sc) {
    text = SingleText(s);
    return CheckNumericStrPrecision(text, p, sc);
}
TConvertStatus TDataConverters::DoubleToStrPrec(const void* s, std::string& text, int32_t p, int32_t sc) {
    text = DoubleText(s);
    return CheckNumericStrPrecision(text, p, sc);
}
TConvertStatus TDataConverters::ExtendedToStrPrec(const void* s, std::string& text, int32_t p, int32_t sc) {
    return DoubleToStrPrec(s, text, p, sc);
}
TConvertStatus TDataConverters::DecimalCurrencyToStrPrec(const void* s, std::string& text, int32_t p,
                                                         int32_t sc) {
    text = CurrencyText(s);
    return CheckNumericStrPrecision(text, p, sc);
}
TConvertStatus TDataConverters::DecimalBCDToStrPrec(const void* s, std::string& text, int32_t p, int32_t sc) {
    text = BcdText(s);
    return CheckNumericStrPrecision(text, p, sc);
}

// Tells whether cutting text to len characters would lose nothing, only fraction digits, or part
// of the number itself. The sign and the separator count as characters. "123.45" is truncated at
// length 3, since "123" survives, and overflows at length 2.
TConvertStatus TDataConverters::CheckNumericStrLength(const std::string& text, int32_t len) {
    if (static_cast<int64_t>(text.size()) <= len)
        return csSuccess;
    // Only a plain decimal loses just fraction digits when cut; cutting the exponent
    // of "1.5E20" would change the value.
    if (text.find_first_of("eE") != std::string::npos)
        return csValueOverflow;
    const size_t p = text.find(DecimalSeparator());
    if (p != std::string::npos && static_cast<int64_t>(p) <= len) // p is the 0-based position: P - 1
        return csFractionTruncated;
    return csValueOverflow;
}

// Judges text against a declared precision and scale. Text no longer than the precision passes at
// once; the scale matters only for longer text.
TConvertStatus TDataConverters::CheckNumericStrPrecision(const std::string& text, int32_t precision,
                                                         int32_t scale) {
    const int64_t l = static_cast<int64_t>(text.size());
    if (l <= precision)
        return csSuccess;
    // A minus sign and one leading zero do not use up precision. For "-0.12" both are skipped,
    // which leaves ".12".
    int64_t skip = !text.empty() && text[0] == '-' ? 1 : 0;
    if (static_cast<size_t>(skip) < text.size() && text[static_cast<size_t>(skip)] == '0')
        ++skip;
    const int64_t l2 = l - skip;
    if (l2 <= precision)
        return csSuccess;
    // An exponent form too long for the precision: a large value overflows, a tiny
    // one loses fraction digits.
    const size_t e = text.find_first_of("eE");
    if (e != std::string::npos)
        return e + 1 < text.size() && text[e + 1] == '-' ? csFractionTruncated : csValueOverflow;
    const size_t pos = text.find(DecimalSeparator());
    if (pos == std::string::npos)
        return csValueOverflow;
    // The 1-based position of the separator after the skipped characters, so p2 - 1 integer digits
    // precede it and l2 - p2 digits follow. "123.456" has 3 and 3: precision 5 with scale 2 leaves
    // room for 3 integer digits and reports a truncated fraction, while precision 4 with scale 2
    // leaves room for 2 and overflows.
    const int64_t p2 = static_cast<int64_t>(pos) + 1 - skip;
    if (static_cast<int64_t>(precision) - scale < p2 - 1)
        return csValueOverflow;
    return l2 - p2 <= scale ? csSuccess : csFractionTruncated;
}

// Fills the fraction with zeros up to scale, so at scale 2 "5" becomes "5.00" and "5.1" becomes
// "5.10". A longer fraction is left alone, and a scale of 0 or less adds nothing.
TConvertStatus TDataConverters::PadNumericStrScale(std::string& text, int32_t scale, int32_t len) {
    if (scale > 0) {
        const char dec = DecimalSeparator();
        const size_t p = text.find(dec);
        if (p == std::string::npos) {
            text += dec;
            text.append(static_cast<size_t>(scale), '0');
        } else {
            const size_t have = text.size() - p - 1;
            if (have < static_cast<size_t>(scale))
                text.append(static_cast<size_t>(scale) - have, '0');
        }
    }
    // Checked after padding, because the added zeros can themselves push the text past len.
    return CheckNumericStrLength(text, len);
}

// ---- parsing ---------------------------------------------------------------------------

TConvertStatus TDataConverters::InternalStrToInt64(const std::string& text, int64_t& value) {
    // Integer text is read exactly first. Going through a double would round beyond 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    if (TryReadInt64(TrimText(text), value))
        return csSuccess;
    double d;
    if (!TryStrToFloat(TrimText(text), d)) {
        value = 0;
        return csInvalidIntegerValue;
    }
    if (d >= CTwo63 || d < -CTwo63) {
        // The nearest value the 64-bit stage can hold, so a later narrowing clamps to
        // the right end of the target's range.
        value = d < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return csValueOutOfRange;
    }
    // NaN passes the comparisons above and is caught here, giving 0 and csValueOutOfRange.
    return FloatToInt64(d, value);
}

TConvertStatus TDataConverters::InternalStrToUInt64(const std::string& text, uint64_t& value) {
    if (TryReadUInt64(TrimText(text), value))
        return csSuccess;
    double d;
    if (!TryStrToFloat(TrimText(text), d)) {
        value = 0;
        return csInvalidIntegerValue;
    }
    if (d >= CTwo64 || d < 0) {
        // Negative text clamps to 0 and text that is too large to the maximum, which StrToUInt64
        // stores when ignore is set.
        value = d < 0 ? 0 : std::numeric_limits<uint64_t>::max();
        return csValueOutOfRange;
    }
    return FloatToUInt64(d, value);
}

TConvertStatus TDataConverters::StrToInt8(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<int8_t>(t, d, i);
}
TConvertStatus TDataConverters::StrToUInt8(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<uint8_t>(t, d, i);
}
TConvertStatus TDataConverters::StrToInt16(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<int16_t>(t, d, i);
}
TConvertStatus TDataConverters::StrToUInt16(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<uint16_t>(t, d, i);
}
TConvertStatus TDataConverters::StrToInt32(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<int32_t>(t, d, i);
}
// The full uint32 range lies within int64, so the signed parse loses nothing here; of the unsigned
// targets, only uint64 needs a parse of its own.
TConvertStatus TDataConverters::StrToUInt32(const std::string& t, void* d, bool i) {
    return StrToNarrowInt<uint32_t>(t, d, i);
}

// No narrowing is needed, so v is stored as parsed. With ignore set, that is the truncated value,
// the nearest int64 limit or 0, according to the status.
TConvertStatus TDataConverters::StrToInt64(const std::string& text, void* dest, bool ignore) {
    int64_t v = 0;
    const TConvertStatus s = ParseIntegerStage(text, v);
    if (s != csSuccess && !ignore)
        return s;
    WriteValue<int64_t>(dest, v);
    return s;
}

TConvertStatus TDataConverters::StrToUInt64(const std::string& text, void* dest, bool ignore) {
    uint64_t v = 0;
    const TConvertStatus s = ParseIntegerStage(text, v);
    if (s != csSuccess && !ignore)
        return s;
    WriteValue<uint64_t>(dest, v);
    return s;
}

TConvertStatus TDataConverters::StrToSingle(const std::string& text, void* dest, bool ignore) {
    double d;
    TConvertStatus status = csSuccess;
    if (!TryStrToFloat(TrimText(text), d)) {
        status = csInvalidNumericValue;
        if (!ignore)
            return status;
        d = 0;
    } else if (d < -CMaxSingleText || d > CMaxSingleText) {
        // Infinity also lands here and clamps to the limit with its sign.
        status = csValueOutOfRange;
        if (!ignore)
            return status;
        d = d < 0 ? -CMaxSingleText : CMaxSingleText;
    }
    // Rounding to single precision is not reported: text with more digits than a float can hold
    // still returns csSuccess.
    WriteValue<float>(dest, static_cast<float>(d));
    return status;
}

TConvertStatus TDataConverters::StrToDouble(const std::string& text, void* dest, bool ignore) {
    double d;
    TConvertStatus status = csSuccess;
    if (!TryStrToFloat(TrimText(text), d)) {
        status = csInvalidNumericValue;
        if (!ignore)
            return status;
        d = 0;
    }
    WriteValue<double>(dest, d);
    return status;
}

// Writes a double, matching the extended readers, which read one.
TConvertStatus TDataConverters::StrToExtended(const std::string& text, void* dest, bool ignore) {
    return StrToDouble(text, dest, ignore);
}

TConvertStatus TDataConverters::StrToBoolean(const std::string& text, void* dest, bool ignore) {
    bool b;
    TConvertStatus status = csSuccess;
    if (!TryStrToBool(TrimText(text), b)) {
        status = csInvalidBooleanValue;
        if (!ignore)
            return status;
        b = false;
    }
    // True is stored as -1, all 16 bits set, and false as 0.
    WriteValue<int16_t>(dest, b ? int16_t(-1) : int16_t(0));
    return status;
}

TConvertStatus TDataConverters::StrToDecimalCurrency(const std::string& text, void* dest, int32_t precision,
                                                     int32_t scale, bool ignore) {
    TBcd b;
    if (!SafeStrToBcd(TrimText(text), b)) {
        if (!ignore)
            return csInvalidNumericValue;
        // Storing zero goes through the usual path, but its status is dropped: the caller must
        // learn that the text was invalid, not that the substitute was stored successfully.
        InternalBCDToDecimalCurrency(ZeroBcd(), dest, precision, scale, ignore);
        return csInvalidNumericValue;
    }
    return InternalBCDToDecimalCurrency(b, dest, precision, scale, ignore);
}

TConvertStatus TDataConverters::StrToDecimalBCD(const std::string& text, void* dest, int32_t precision,
                                                int32_t scale, bool ignore) {
    TBcd b;
    TConvertStatus s1 = csSuccess;
    if (!SafeStrToBcd(TrimText(text), b)) {
        s1 = csInvalidNumericValue;
        if (!ignore)
            return s1;
        // The zero then passes through the same precision and scale checks as a parsed value, and
        // the parse failure is merged with their result.
        b = ZeroBcd();
    }
    return MaxStatus(s1, InternalBCDToBCD(b, dest, precision, scale, ignore));
}

void TDataConverters::ReplaceDecimalSeparator(std::string& text) {
    ReplaceDecimalSeparator(text, DecimalSeparator());
}

// Changes only the first comma or point, so "1,5" becomes "1.5" for a point. Text with grouping
// separators is not normalised by this.
void TDataConverters::ReplaceDecimalSeparator(std::string& text, char separator) {
    const size_t p = text.find_first_of(",.");
    if (p != std::string::npos)
        text[p] = separator;
}

// ---- range-checked stores ----------------------------------------------------------------

TConvertStatus TDataConverters::InternalInt32ToInt8(int32_t v, void* d, bool i) {
    // The signed and unsigned sources below share Narrow, which derives range and clamps from the
    // two types; with ignore clear, an out-of-range value leaves d untouched.
    return Narrow<int8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt32ToUInt8(int32_t v, void* d, bool i) {
    return Narrow<uint8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt32ToInt16(int32_t v, void* d, bool i) {
    return Narrow<int16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt32ToUInt16(int32_t v, void* d, bool i) {
    return Narrow<uint16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt32ToUInt32(int32_t v, void* d, bool i) {
    // Only a negative int32 can fail to fit uint32, so both clamps are 0. The same reasoning holds
    // for the signed conversions to uint64.
    return FitStore<uint32_t>(v, d, i, v >= 0, 0u, 0u);
}
TConvertStatus TDataConverters::InternalInt32ToUInt64(int32_t v, void* d, bool i) {
    return FitStore<uint64_t>(v, d, i, v >= 0, uint64_t(0), uint64_t(0));
}
TConvertStatus TDataConverters::InternalInt64ToInt8(int64_t v, void* d, bool i) {
    return Narrow<int8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToUInt8(int64_t v, void* d, bool i) {
    return Narrow<uint8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToInt16(int64_t v, void* d, bool i) {
    return Narrow<int16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToUInt16(int64_t v, void* d, bool i) {
    return Narrow<uint16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToInt32(int64_t v, void* d, bool i) {
    return Narrow<int32_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToUInt32(int64_t v, void* d, bool i) {
    return Narrow<uint32_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalInt64ToUInt64(int64_t v, void* d, bool i) {
    return FitStore<uint64_t>(v, d, i, v >= 0, uint64_t(0), uint64_t(0));
}
TConvertStatus TDataConverters::InternalUInt64ToInt8(uint64_t v, void* d, bool i) {
    return Narrow<int8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToUInt8(uint64_t v, void* d, bool i) {
    return Narrow<uint8_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToInt16(uint64_t v, void* d, bool i) {
    return Narrow<int16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToUInt16(uint64_t v, void* d, bool i) {
    return Narrow<uint16_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToInt32(uint64_t v, void* d, bool i) {
    return Narrow<int32_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToUInt32(uint64_t v, void* d, bool i) {
    return Narrow<uint32_t>(v, d, i);
}
TConvertStatus TDataConverters::InternalUInt64ToInt64(uint64_t v, void* d, bool i) {
    return Narrow<int64_t>(v, d, i);
}

// ---- to 64-bit integers ----------------------------------------------------------------

TConvertStatus TDataConverters::InternalSingleToInt64(const void* s, int64_t& v) {
    // Tested and truncated as a float, without widening; the 2^63 bound is exact at that width
    // too.
    return FloatToInt64(ReadValue<float>(s), v);
}
TConvertStatus TDataConverters::InternalSingleToUInt64(const void* s, uint64_t& v) {
    return FloatToUInt64(ReadValue<float>(s), v);
}
TConvertStatus TDataConverters::InternalDoubleToInt64(const void* s, int64_t& v) {
    return FloatToInt64(ReadValue<double>(s), v);
}
TConvertStatus TDataConverters::InternalDoubleToUInt64(const void* s, uint64_t& v) {
    return FloatToUInt64(ReadValue<double>(s), v);
}
TConvertStatus TDataConverters::InternalExtendedToInt64(const void* s, int64_t& v) {
    return InternalDoubleToInt64(s, v);
}
TConvertStatus TDataConverters::InternalExtendedToUInt64(const void* s, uint64_t& v) {
    return InternalDoubleToUInt64(s, v);
}

// Dividing by 10^4 always fits, so a lost fraction is the only possible report. 123456 stands for
// 12.3456 and gives 12; -15000 gives -1, truncated toward zero.
TConvertStatus TDataConverters::InternalDecimalCurrencyToInt64(const void* s, int64_t& value) {
    const int64_t v = ReadValue<int64_t>(s);
    value = v / 10000;
    return v % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::InternalDecimalCurrencyToUInt64(const void* s, uint64_t& value) {
    const int64_t v = ReadValue<int64_t>(s);
    // Any negative amount is out of range, even one such as -0.5 whose integer part is 0.
    if (v < 0) {
        value = 0;
        return csValueOutOfRange;
    }
    value = static_cast<uint64_t>(v / 10000);
    return v % 10000 != 0 ? csFractionTruncated : csSuccess;
}

// Unlike the float and currency sources, a decimal whose integer part does not fit int64 raises
// EConvertError instead of returning csValueOutOfRange, so callers have to expect an exception as
// well as a status.
TConvertStatus TDataConverters::InternalBCDToInt64(const void* s, int64_t& value) {
    const TBcd b = ReadValue<TBcd>(s);
    const TConvertStatus status = IsBcdInteger(b) ? csSuccess : csFractionTruncated;
    if (!TryBcdToInt64(b, value))
        throw EConvertError(FormatArgs, SInvalidInteger, BcdToStr(b));
    return status;
}

TConvertStatus TDataConverters::InternalBCDToUInt64(const void* s, uint64_t& value) {
    const TBcd b = ReadValue<TBcd>(s);
    const TConvertStatus status = IsBcdInteger(b) ? csSuccess : csFractionTruncated;
    if (TryBcdToUInt64(b, value))
        return status;
    // -0.5 is negative, but its integer part 0 fits: only the fraction is lost.
    int64_t whole;
    if (b.IsNegative() && TryBcdToInt64(b, whole) && whole == 0) {
        value = 0;
        return status;
    }
    throw EConvertError(FormatArgs, SInvalidInteger, BcdToStr(b));
}

// ---- to dtDecimalCurrency ------------------------------------------------------------------

namespace {

// Splits the value into whole and fraction and builds the scaled integer from both. 12.3456 gives
// whole 12 and n = 34560000, so q = 3456 and the result is 123456. 1.23456 gives q = 2345.6: the
// remaining 0.6 exceeds the tolerance, and with ignore set 12345 is stored. The tolerance is
// measured in units of the fourth decimal.
TConvertStatus FloatToDecimalCurrency(double d, void* dest, int32_t precision, int32_t scale, bool ignore,
                                      double fractionTolerance) {
    // NaN has no nearest value: it is out of range and nothing is stored.
    if (std::isnan(d))
        return csValueOutOfRange;
    TConvertStatus status = csSuccess;
    if (d < -CMaxCurrencyDouble || d > CMaxCurrencyDouble) {
        status = csValueOutOfRange;
        if (!ignore)
            return status;
        d = d < 0 ? -CMaxCurrencyDouble : CMaxCurrencyDouble;
    }
    const double whole = std::trunc(d);
    // The fraction in units of 10^-8, rounded half to even.
    const double n = std::nearbyint((d - whole) * 10000.0 * 10000.0);
    const double q = n / 10000.0;
    if (std::fabs(q - std::trunc(q)) > fractionTolerance) {
        status = csFractionTruncated;
        if (!ignore)
            return status;
    }
    // The whole part is scaled in int64, since products above 2^53 may not be exact in a double. A
    // fraction that rounds up to 10^8 adds 10000 and thereby carries into the whole part:
    // 0.999999999 is stored as 10000, that is 1.
    const int64_t c = static_cast<int64_t>(whole) * 10000 + static_cast<int64_t>(n) / 10000;
    const TConvertStatus s =
        TDataConverters::InternalInt64ToDecimalCurrency(c, dest, precision, scale, ignore);
    // A range or fraction problem found here takes precedence over a scale problem found by the
    // store.
    return status != csSuccess ? status : s;
}

} // namespace

TConvertStatus TDataConverters::InternalDoubleToDecimalCurrency(double value, void* dest, int32_t precision,
                                                                int32_t scale, bool ignore) {
    // With no tolerance, any nonzero digit in the fifth to eighth decimal counts as a lost
    // fraction: 1.00005 leaves q at 0.5.
    return FloatToDecimalCurrency(value, dest, precision, scale, ignore, 0.0);
}

TConvertStatus TDataConverters::InternalCurrencyToDecimalCurrency(double value, void* dest, int32_t precision,
                                                                  int32_t scale, bool ignore) {
    // A dtCurrency double carries binary noise below its four decimals.
    return FloatToDecimalCurrency(value, dest, precision, scale, ignore, 0.09);
}

// The value must already be in units of 10^-4; nothing is multiplied here. Precision does not
// limit the number of digits, it only helps decide whether the scale is checked.
TConvertStatus TDataConverters::InternalInt64ToDecimalCurrency(int64_t value, void* dest, int32_t precision,
                                                               int32_t scale, bool ignore) {
    TConvertStatus status = csSuccess;
    // A precision and scale of 0 together mean that no format was declared, so the check is
    // skipped. From scale 4 upwards the four stored decimals always fit, and the bounds also keep
    // the table index within 0 to 3.
    if ((precision > 0 || scale > 0) && scale >= 0 && scale < 4) {
        const int64_t d = CurrencyScaleDivisors[scale];
        if (value % d != 0) {
            status = csInvalidValueScale;
            if (!ignore)
                return status;
            // Integer division truncates toward zero: with a divisor of 100, 12345 becomes 12300
            // and -12345 becomes -12300.
            value = value / d * d;
        }
    }
    WriteValue<int64_t>(dest, value);
    return status;
}

TConvertStatus TDataConverters::InternalUInt64ToDecimalCurrency(uint64_t value, void* dest, int32_t precision,
                                                                int32_t scale, bool ignore) {
    TConvertStatus status = csSuccess;
    // The target is a signed 64-bit integer: larger values would come back negative.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        status = csValueOutOfRange;
        if (!ignore)
            return status;
        value = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    if ((precision > 0 || scale > 0) && scale >= 0 && scale < 4) {
        const uint64_t d = CurrencyScaleDivisors[scale];
        if (value % d != 0) {
            // The first problem is the one reported. A value clamped above may also fail the scale
            // test and be cut again, yet the status remains csValueOutOfRange.
            if (status == csSuccess)
                status = csInvalidValueScale;
            if (!ignore)
                return status;
            value = value / d * d;
        }
    }
    WriteValue<int64_t>(dest, static_cast<int64_t>(value));
    return status;
}

TConvertStatus TDataConverters::InternalBCDToDecimalCurrency(TBcd value, void* dest, int32_t precision,
                                                             int32_t scale, bool ignore) {
    TConvertStatus status = csSuccess;
    // Currency keeps four decimals, so a fifth is already a loss. It is settled before scaling
    // because BcdTimes10000 drops surplus digits without reporting them.
    if (GetBcdScale(value) >= 5) {
        status = csFractionTruncated;
        if (!ignore)
            return status;
        TBcd cut;
        NormalizeBcd(value, cut, TBcd::MaxDigits, 4);
        value = cut;
    }
    int64_t v;
    if (!BcdTimes10000(value, v)) {
        // Out of range writes nothing without the flag.
        if (!ignore)
            return csValueOutOfRange;
        if (status == csSuccess)
            status = csValueOutOfRange;
        // The limit still goes through the scale check below, so what is stored may be cut to a
        // multiple of the divisor.
        v = value.IsNegative() ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    // Applies the declared scale, which can be tighter than four decimals; an earlier status still
    // wins over its result.
    const TConvertStatus s = InternalInt64ToDecimalCurrency(v, dest, precision, scale, ignore);
    return status != csSuccess ? status : s;
}

// ---- to dtDecimalBCD -------------------------------------------------------------------

namespace {

// The precision a target needs to hold the value: its integer digits (leading zeros
// not counted) and the target's fraction digits, or the value's own when the target
// gives no scale. 1200 needs 4 digits at scale 0 and 123.4 needs 5 at scale 2, though
// both show fewer significant digits.
int32_t DigitsNeeded(const TBcd& value, int32_t scale) {
    // Zero needs no digits, so it fits even a precision of 0.
    if (IsBcdZero(value))
        return 0;
    // Capped so that a larger Precision field cannot lead the loop to read past the digits a TBcd
    // holds.
    const int32_t digits = std::min<int32_t>(value.Precision, TBcd::MaxDigits);
    const int32_t intEnd = digits - value.Places();
    int32_t first = 0;
    while (first < intEnd && value.Digit(first) == 0)
        ++first;
    // Leading zeros are stored digits but need no room: six integer digits 001200 count as 4. The
    // lower bound of 0 covers values with more places than digits.
    const int32_t intDigits = std::max(intEnd - first, 0);
    return intDigits + (scale >= 0 ? scale : GetBcdScale(value));
}

} // namespace

TConvertStatus TDataConverters::InternalBCDToBCD(TBcd value, void* dest, int32_t precision, int32_t scale,
                                                 bool ignore) {
    // A target no decimal can describe has no substitute to store either: refused
    // before any clamp would try to build one.
    if (scale > TBcd::MaxPlaces)
        return csInvalidValueScale;
    if (precision > TBcd::MaxDigits)
        return csValueOutOfRange;
    TConvertStatus status = csSuccess;
    // With neither precision nor scale above 0 the target sets no limits, and the value is stored
    // as it is.
    if (precision > 0 || scale > 0) {
        int32_t p = DigitsNeeded(value, scale);
        const int32_t s = GetBcdScale(value);
        if (scale >= 0 && scale < s) {
            status = csInvalidValueScale;
            if (!ignore)
                return status;
            // Integer digits plus the target scale hold every digit that is kept.
            const int32_t intDigits = std::max(value.Precision - value.Places(), 0);
            // Kept between 1 and the digit capacity, because the sum is 0 for a pure fraction cut
            // to scale 0. For 123.456 at scale 2 it is 3 + 2 = 5.
            const int32_t newPrecision =
                std::min<int32_t>(TBcd::MaxDigits, std::max<int32_t>(1, intDigits + scale));
            TBcd cut;
            NormalizeBcd(value, cut, newPrecision, scale);
            value = cut;
            // Counted again because the cut may have changed the value: 0.04 at scale 1 is left as
            // zero, which needs no digits at all.
            p = DigitsNeeded(value, scale);
        }
        // A negative precision means none was given and skips the test. A range failure here
        // replaces the scale status set above.
        if (precision >= 0 && precision < p) {
            status = csValueOutOfRange;
            if (!ignore)
                return status;
            // With no digits available, zero is the only value that fits.
            if (precision == 0) {
                value = ZeroBcd();
            } else {
                const char dec = DecimalSeparator();
                std::string text = value.IsNegative() ? "-" : "";
                // A scale of -1 (not given) counts as no places.
                const int32_t places = std::max(scale, 0);
                // Builds the largest number of the declared shape: precision 5 with scale 2 gives
                // "999.99", with a minus in front for a negative value. When the scale takes up
                // the whole precision, a single "0" stands for the integer part, as in "0.99" for
                // precision 2 and scale 2.
                text += precision - places < 1 ? std::string("0")
                                               : std::string(static_cast<size_t>(precision - places), '9');
                if (scale > 0) {
                    text += dec;
                    text.append(static_cast<size_t>(scale), '9');
                }
                // Parsed with the same separator the text was built with, so the default settings
                // cannot cause a mismatch.
                value = StrToBcd(text, dec);
            }
        }
    }
    WriteValue<TBcd>(dest, value);
    return status;
}

} // namespace tessaly
