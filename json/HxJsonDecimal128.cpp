// Decimal128 between its text and its 16-byte binary integer decimal form, exact
// both ways: a text that would need rounding is refused, never rounded.

#include <cstring>

#include "json/HxJson.h"

namespace tessaly {

namespace {

// Converts decimal numbers between text and the two 64-bit halves of a Decimal128, which hold a
// sign, a biased exponent and an integer coefficient of up to 34 digits. Parsing gathers the
// significant digits, moves the exponent into range by dropping or adding zeros, and builds the
// coefficient from two parts of at most 17 digits. Formatting unpacks the fields, peels off nine
// digits at a time and picks plain or scientific notation. The value 1.5 is coefficient 15 with
// exponent -1.
constexpr int32_t CExponentBias = 6176;
// The exponent belongs to the coefficient's last digit, not its first. Adding the bias gives 12287
// here and 0 for the smallest exponent.
constexpr int32_t CMaxExponent = 6111;
constexpr int32_t CMinExponent = -6176;
constexpr size_t CMaxDigits = 34;
// The five bits below the sign are 11110 for an infinity and 11111 for NaN, the 30 and 31 that
// Decimal128ToString looks for.
constexpr uint64_t CInfinityHigh = 0x7800000000000000ull;
constexpr uint64_t CNaNHigh = 0x7C00000000000000ull;
constexpr uint64_t CSignBit = 0x8000000000000000ull;
constexpr uint64_t CSplitFactor = 100000000000000000ull; // 10^17

inline char FoldAscii(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
}

// The word must take up the whole rest of the text, so "infx" does not pass. The start must not
// lie beyond the end, or the subtraction would wrap.
bool SameWord(const std::string& s, size_t from, const char* word) {
    const size_t n = std::strlen(word);
    if (s.size() - from != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(s[from + i]) != FoldAscii(word[i]))
            return false;
    return true;
}

// Takes the digits from "from" up to but not including "to". Callers pass at most 17, which fit 64
// bits with room to spare.
uint64_t DigitsValue(const std::string& digits, size_t from, size_t to) {
    uint64_t v = 0;
    for (size_t i = from; i < to; ++i)
        v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
    return v;
}

} // namespace

// Long division in base 2^32, with the most significant part at index 0. The remainder carried on
// stays below 10^9, so the shifted sum fits 64 bits and each quotient part fits 32. For 2^32 the
// last step gives quotient 4 and remainder 294967296.
void UInt128DivideBy1E9(const TUInt128Parts& value, TUInt128Parts& quotient, uint32_t& remainder) {
    uint64_t r = 0;
    for (size_t i = 0; i < 4; ++i) {
        r = (r << 32) + value[i];
        quotient[i] = static_cast<uint32_t>(r / 1000000000u);
        r %= 1000000000u;
    }
    remainder = static_cast<uint32_t>(r);
}

void Multiply64x64(uint64_t left, uint64_t right, TUInt128& product) {
    const uint64_t lh = left >> 32, ll = left & 0xFFFFFFFFu;
    const uint64_t rh = right >> 32, rl = right & 0xFFFFFFFFu;
    const uint64_t hh = lh * rh, hl = lh * rl, lhr = ll * rh, lowl = ll * rl;
    // Adds three values below 2^32, so it cannot overflow; what exceeds 32 bits is carried into
    // the high half.
    const uint64_t mid = (lowl >> 32) + (hl & 0xFFFFFFFFu) + (lhr & 0xFFFFFFFFu);
    product.Low = (mid << 32) | (lowl & 0xFFFFFFFFu);
    product.High = hh + (hl >> 32) + (lhr >> 32) + (mid >> 32);
}

std::string Decimal128ToString(const TBinaryDecimal128& value) {
    std::string out;
    const bool negative = (value.High & CSignBit) != 0;
    const uint32_t combination = static_cast<uint32_t>(value.High >> 58) & 0x1F;
    uint32_t biased;
    uint32_t topBits;
    if ((combination >> 3) == 3) {
        if (combination == 30)
            // The sign of an infinity is kept: -Infinity is not Infinity.
            return negative ? "-Infinity" : "Infinity";
        if (combination == 31)
            return "NaN";
        // When the two bits below the sign are both set, the exponent sits two bits lower and the
        // coefficient starts with an implied 8 or 9 in units of 2^110.
        biased = static_cast<uint32_t>(value.High >> 47) & 0x3FFF;
        topBits = 8 + (static_cast<uint32_t>(value.High >> 46) & 1);
    } else {
        biased = static_cast<uint32_t>(value.High >> 49) & 0x3FFF;
        topBits = static_cast<uint32_t>(value.High >> 46) & 7;
    }
    if (negative)
        out = "-";
    const int32_t exponent = static_cast<int32_t>(biased) - CExponentBias;
    TUInt128Parts parts = {static_cast<uint32_t>((value.High >> 32) & 0x3FFF) + topBits * 16384,
                           static_cast<uint32_t>(value.High), static_cast<uint32_t>(value.Low >> 32),
                           static_cast<uint32_t>(value.Low)};
    // Coefficients above 34 nines are not canonical and read as zero.
    bool zero = parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0;
    // The smallest coefficient in this layout is 2^113, about 1.04 * 10^34, so it is always above
    // 34 nines.
    if (!zero && (combination >> 3) == 3)
        zero = true;
    if (!zero) {
        const unsigned __int128 coefficient = (static_cast<unsigned __int128>(parts[0]) << 96) |
                                              (static_cast<unsigned __int128>(parts[1]) << 64) |
                                              (static_cast<unsigned __int128>(parts[2]) << 32) | parts[3];
        unsigned __int128 limit = 1;
        for (int i = 0; i < 34; ++i)
            limit *= 10;
        zero = coefficient >= limit;
    }
    std::string digits;
    if (zero) {
        // Only the coefficient is replaced; sign and exponent stay, so a zero with exponent -2
        // prints as "0.00".
        digits = "0";
    } else {
        char buffer[36];
        std::memset(buffer, '0', sizeof buffer);
        // Each round takes the lowest nine digits and fills its group from the right, which keeps
        // zeros inside the number. Four groups give 36 places, enough for 34 digits.
        for (int k = 3; k >= 0; --k) {
            TUInt128Parts quotient;
            uint32_t remainder;
            UInt128DivideBy1E9(parts, quotient, remainder);
            parts = quotient;
            for (int d = 8; d >= 0; --d) {
                buffer[9 * k + d] = static_cast<char>('0' + remainder % 10);
                remainder /= 10;
            }
        }
        size_t first = 0;
        // Stops at the last place so that at least one digit is left.
        while (first < 35 && buffer[first] == '0')
            ++first;
        digits.assign(buffer + first, buffer + 36);
    }
    const int32_t n = static_cast<int32_t>(digits.size());
    const int32_t scientific = exponent + n - 1;
    // A positive exponent is kept visible: coefficient 1 with exponent 3 prints as "1E+3", since
    // "1000" would read back with a different coefficient and exponent. Coefficient 12 with
    // exponent -8 prints as "1.2E-7".
    if (scientific < -6 || exponent > 0) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'E';
        if (scientific >= 0)
            out += '+';
        out += std::to_string(scientific);
    } else if (exponent == 0) {
        out += digits;
    } else {
        // The number of digits before the point. For 1234 with exponent -2 it is 2 and gives
        // "12.34"; for 5 with exponent -3 it is -2 and gives "0.005".
        const int32_t point = n + exponent;
        if (point > 0) {
            out.append(digits, 0, static_cast<size_t>(point));
            out += '.';
            out.append(digits, static_cast<size_t>(point), std::string::npos);
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        }
    }
    return out;
}

bool StringToDecimal128(const std::string& s, TBinaryDecimal128& value) {
    // Preset to NaN, so a refused text leaves NaN behind and the word "nan" needs no further work;
    // a sign before it has no effect.
    value = TBinaryDecimal128{0, CNaNHigh};
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size())
        return false;
    if (s[i] != '.' && (s[i] < '0' || s[i] > '9')) {
        if (SameWord(s, i, "inf") || SameWord(s, i, "infinity")) {
            value = TBinaryDecimal128{0, CInfinityHigh | (negative ? CSignBit : 0)};
            return true;
        }
        return SameWord(s, i, "nan");
    }
    // The significant digits (leading zeros dropped) and how many follow the point.
    std::string digits;
    bool point = false;
    bool anyDigit = false;
    int64_t afterPoint = 0;
    for (; i < s.size(); ++i) {
        const char ch = s[i];
        if (ch == '.') {
            if (point)
                return false;
            point = true;
            continue;
        }
        if (ch < '0' || ch > '9')
            break;
        // Tells "0", whose digits are all dropped as leading zeros, from ".", which has none and
        // is refused.
        anyDigit = true;
        if (point)
            ++afterPoint;
        // For "0.05" only the 5 is kept, but both places after the point are counted, giving
        // coefficient 5 with exponent -2.
        if (!digits.empty() || ch != '0')
            digits += ch;
    }
    if (!anyDigit)
        return false;
    int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            expNegative = s[i] == '-';
            ++i;
        }
        if (i >= s.size())
            return false;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            exponent = exponent * 10 + (s[i] - '0');
            // Checked after each digit, so a long exponent cannot overflow. 2147483648 gets
            // through only for a negative exponent; the test further down refuses it for a
            // positive one.
            if (exponent > 2147483648ll)
                return false;
        }
        if (expNegative)
            exponent = -exponent;
        if (exponent > 2147483647ll)
            return false;
    }
    if (i != s.size())
        return false;
    // Makes the coefficient an integer: "1.50e3" has digits 150 and exponent 3 - 2 = 1.
    exponent -= afterPoint;
    if (digits.empty()) {
        // Zero takes any exponent, clamped into the range.
        exponent = std::max<int64_t>(std::min<int64_t>(exponent, CMaxExponent), CMinExponent);
    } else {
        // Trailing zeros may go to fit 34 digits or the smallest exponent; any other
        // digit would have to be rounded away.
        while (digits.size() > CMaxDigits || exponent < CMinExponent) {
            // The first digit is not zero, so the loop returns before the digits run out.
            // "10E-6177" becomes 1 with exponent -6176, while "1E-6177" is refused.
            if (digits.back() != '0')
                return false;
            digits.pop_back();
            ++exponent;
        }
        // Zeros may be added to bring a large exponent down into the range.
        while (exponent > CMaxExponent) {
            // "1E6112" becomes 10 with exponent 6111. With 34 digits there is no room for another
            // zero, and the number is too large.
            if (digits.size() >= CMaxDigits)
                return false;
            digits += '0';
            --exponent;
        }
    }
    uint64_t high = 0;
    uint64_t low = 0;
    if (!digits.empty()) {
        const size_t n = digits.size();
        if (n <= 17) {
            low = DigitsValue(digits, 0, n);
        } else {
            TUInt128 product;
            // Shifts the leading digits 17 decimal places up so that the tail can be added below.
            // The tail's addition may wrap the low half; a sum smaller than the tail shows that it
            // did, and one is carried.
            Multiply64x64(DigitsValue(digits, 0, n - 17), CSplitFactor, product);
            const uint64_t tail = DigitsValue(digits, n - 17, n);
            low = product.Low + tail;
            high = product.High + (low < tail ? 1 : 0);
        }
    }
    // The exponent is in range by now, so this lies between 0 and 12287; for "1.5" it is 6175.
    const uint64_t biased = static_cast<uint64_t>(exponent + CExponentBias) & 0x3FFF;
    if ((high >> 49) & 1)
        value.High = 0x6000000000000000ull | (biased << 47) | (high & 0x7FFFFFFFFFFFull);
    else
        value.High = (biased << 49) | (high & 0x1FFFFFFFFFFFFull);
    value.Low = low;
    // Applied to zero as well, so "-0" keeps its sign.
    if (negative)
        value.High |= CSignBit;
    return true;
}

} // namespace tessaly
