// DB_NUMERIC conversions.

#include "tds/TdsNumeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "crypto/QvBigInteger.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

const char DigitPairs[201] = "00010203040506070809"
                             "10111213141516171819"
                             "20212223242526272829"
                             "30313233343536373839"
                             "40414243444546474849"
                             "50515253545556575859"
                             "60616263646566676869"
                             "70717273747576777879"
                             "80818283848586878889"
                             "90919293949596979899";

namespace {

// The base-100 digits of the magnitude, most significant first (none for zero): the
// 16 bytes as eight 16-bit words, divided by 100 from the top word down while any
// word is left.
std::vector<uint8_t> Base100Digits(const DB_NUMERIC& value) {
    uint16_t words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = static_cast<uint16_t>(value.val[2 * i] | (value.val[2 * i + 1] << 8));
    int count = 8;
    while (count > 0 && words[count - 1] == 0)
        --count;
    std::vector<uint8_t> digits;
    digits.reserve(20);
    while (count > 0) {
        uint32_t remainder = 0;
        for (int i = count - 1; i >= 0; --i) {
            const uint32_t current = (remainder << 16) | words[i];
            words[i] = static_cast<uint16_t>(current / 100);
            remainder = current % 100;
        }
        digits.push_back(static_cast<uint8_t>(remainder));
        while (count > 0 && words[count - 1] == 0)
            --count;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The decimal digits of the magnitude without leading zeros ("" for zero).
std::string DecimalDigits(const DB_NUMERIC& value) {
    std::string text;
    for (const uint8_t d : Base100Digits(value))
        text.append(DigitPairs + 2 * d, 2);
    if (!text.empty() && text[0] == '0')
        text.erase(0, 1);
    return text;
}

bool IsNegative(const DB_NUMERIC& value) {
    return value.sign != 1;
}

} // namespace

double DBNumericToDouble(const DB_NUMERIC& value) {
    const std::vector<uint8_t> digits = Base100Digits(value);
    size_t next = 0;
    int64_t hi = 0;
    for (; next < digits.size() && next < 4; ++next)
        hi = hi * 100 + digits[next];
    double result = static_cast<double>(hi);
    if (next < digits.size()) {
        int64_t lo = 0;
        int64_t scale = 1;
        for (int m = 0; next < digits.size() && m < 4; ++m, ++next) {
            lo = lo * 100 + digits[next];
            scale *= 100;
        }
        result = static_cast<double>(lo + hi * scale);
    }
    // Digits beyond the first sixteen: the next one as a fraction, the rest only
    // through the exponent. Counted from the digits themselves, so a magnitude longer
    // than its precision keeps its size.
    const size_t dropped = digits.size() - next;
    if (dropped > 0)
        result += digits[next] / 100.0;
    const int32_t exponent = static_cast<int32_t>(2 * dropped) - value.scale;
    if (exponent > 0)
        result *= PowerOfTen(static_cast<uint32_t>(exponent));
    else if (exponent < 0)
        result /= PowerOfTen(static_cast<uint32_t>(-exponent));
    // Zero is never negative.
    return IsNegative(value) && result != 0 ? -result : result;
}

TBcd DBNumericToBcd(const DB_NUMERIC& value) {
    if (value.precision > TBcd::MaxDigits || value.scale > TBcd::MaxPlaces)
        throw ETDSProtocolError(FormatArgs, SInvalidNumericPrecision, value.precision, value.scale);
    TBcd bcd{};
    const std::string digits = DecimalDigits(value);
    if (digits.empty()) {
        bcd.Precision = 8;
        bcd.SignSpecialPlaces = 2;
        return bcd;
    }
    const int32_t precision = std::max<int32_t>({value.precision, int32_t(digits.size()), value.scale});
    bcd.Precision = static_cast<uint8_t>(precision);
    bcd.SignSpecialPlaces = static_cast<uint8_t>(value.scale | (IsNegative(value) ? TBcd::SignBit : 0));
    const int32_t first = precision - int32_t(digits.size());
    for (size_t i = 0; i < digits.size(); ++i)
        bcd.SetDigit(first + int32_t(i), static_cast<uint8_t>(digits[i] - '0'));
    return bcd;
}

DB_NUMERIC BcdToDBNumeric(const TBcd& value) {
    const TBytes magnitude = TBigInteger::CreateFromBCD(value).GetBytesLE();
    if (magnitude.size() > sizeof(DB_NUMERIC::val))
        throw Exception(SNumericOverflow);
    DB_NUMERIC result;
    result.precision = value.Precision;
    result.scale = static_cast<uint8_t>(value.Places());
    result.sign = value.IsNegative() ? 0 : 1;
    const size_t count = std::min<size_t>((size_t(value.Precision) + 1) / 2, magnitude.size());
    std::copy_n(magnitude.begin(), count, result.val);
    return result;
}

DB_NUMERIC DoubleToDBNumeric(double value, int32_t precision, int32_t scale) {
    // A double's exact decimal expansion ends within 1074 places; more only adds zeros.
    const int32_t places = std::clamp(scale, 0, 1100);
    std::string text(350 + size_t(places), '\0');
    std::to_chars_result r;
    // The shortest digits that read back as the same double, in the scientific form:
    // the plain form would write a large integral double with every digit of its exact
    // binary value (688081588958001364992 rather than 6.880815889580014e+20).
    if (precision == 0 && scale == 0)
        r = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
    else
        r = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, places);
    text.resize(r.ec == std::errc() ? size_t(r.ptr - text.data()) : 0);
    return BcdToDBNumeric(StrToBcd(text, '.'));
}

std::string DBNumericToStr(const DB_NUMERIC& value) {
    const std::string digits = DecimalDigits(value);
    const char separator = DefaultFormatSettings().DecimalSeparator;
    const size_t scale = value.scale;
    if (digits.empty())
        return scale == 0 ? std::string("0") : "0" + std::string(1, separator) + std::string(scale, '0');
    std::string text;
    if (scale == 0)
        text = digits;
    else if (scale < digits.size())
        text = digits.substr(0, digits.size() - scale) + separator + digits.substr(digits.size() - scale);
    else
        text = "0" + std::string(1, separator) + std::string(scale - digits.size(), '0') + digits;
    return IsNegative(value) ? "-" + text : text;
}

} // namespace tessaly
