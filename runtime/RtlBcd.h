#pragma once
// The packed decimal record and its conversions.
//
// A TBcd is 34 bytes, stored as is in record buffers and on the wire paths that copy
// decimals: one byte of precision (number of digits held, 1..64), one byte whose top
// bit is the sign (1 = negative), next bit a special flag ("blank") and low six bits the
// number of places after the decimal point, then 32 bytes holding 64 four-bit digits,
// most significant first (digit i in byte i / 2, high half for even i). The last
// `places` digits are the fraction. Half-bytes after the last digit are zero.
//
// Conversions are exact: text, integers and currency convert digit for digit; a Double
// goes through its 15-significant-digit text, and back through a correctly rounded
// reading of the decimal text. A value that needs more than 64 digits or 63 places
// (after dropping trailing fraction zeros) is refused, never silently cut.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/RtlException.h"

namespace tessaly {

struct TBcd {
    uint8_t Precision;
    uint8_t SignSpecialPlaces;
    uint8_t Fraction[32];

    static constexpr uint8_t SignBit = 0x80;
    static constexpr uint8_t SpecialBit = 0x40;
    static constexpr uint8_t PlacesMask = 0x3F;
    static constexpr int MaxDigits = 64;
    static constexpr int MaxPlaces = 63;

    int Places() const { return SignSpecialPlaces & PlacesMask; }
    bool IsNegative() const { return (SignSpecialPlaces & SignBit) != 0; }
    // Digit i (0-based, most significant first); i must lie in 0..63.
    uint8_t Digit(int i) const {
        const uint8_t b = Fraction[i >> 1];
        return (i & 1) ? (b & 0x0F) : (b >> 4);
    }
    void SetDigit(int i, uint8_t d) {
        uint8_t& b = Fraction[i >> 1];
        b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (d & 0x0F))
                    : static_cast<uint8_t>((b & 0x0F) | ((d & 0x0F) << 4));
    }
};
static_assert(sizeof(TBcd) == 34, "TBcd is a 34-byte record");

using Currency = int64_t; // fixed point, the value times 10^4

// Raised by the raising conversions for text that is no decimal number, and for values
// that do not fit the record or the target type.
TESSALY_DECLARE_EXCEPTION(EBcdException, EConvertError)
TESSALY_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException)

namespace RtlBcdConsts {
constexpr const char* SInvalidBcdValue = "'%s' is not a valid BCD value";
constexpr const char* SBcdOverflow = "BCD overflow";
constexpr const char* SInvalidBcdFloat = "Floating point value %s cannot be converted to BCD";
constexpr const char* SBcdIntegerOverflow = "BCD value %s does not fit a 64-bit integer";
constexpr const char* SBcdCurrencyOverflow = "BCD value %s does not fit a Currency value";
} // namespace RtlBcdConsts

// The value 0 with precision 1 and no places.
TBcd NullBcd();

// Text: blanks around the number, an optional sign, digits with at most one decimal
// separator, an optional exponent (E or e, optional sign, digits). Leading zeros of the
// integer part are dropped; fraction digits are kept as written ("1.50" has 2 places);
// zero is never negative.
bool TryStrToBcd(std::string_view text, TBcd& bcd, char decimalSeparator = '.');
TBcd StrToBcd(std::string_view text, char decimalSeparator = '.');
// Sign, integer digits ("0" when there are none), and, when the fraction is not zero,
// the separator and the fraction without trailing zeros: "-12.5", "0.001", "100".
std::string BcdToStr(const TBcd& bcd, char decimalSeparator = '.');
// As BcdToStr but with exactly the record's places ("12.50" for 2 places).
std::string BcdToStrPlaces(const TBcd& bcd, char decimalSeparator = '.');

// Through the 15-significant-digit text of the Double; NaN and infinities raise
// EBcdException, values needing more than 64 digits EBcdOverflowException.
bool TryDoubleToBcd(double value, TBcd& bcd);
TBcd DoubleToBcd(double value);
// The nearest Double to the decimal value (correctly rounded).
double BcdToDouble(const TBcd& bcd);

TBcd Int64ToBcd(int64_t value);
TBcd UInt64ToBcd(uint64_t value);
// Integer part (fraction truncated toward zero); a value outside the type's range
// raises EBcdOverflowException (naming the value) or gives False.
bool TryBcdToInt64(const TBcd& bcd, int64_t& value);
int64_t BcdToInt64(const TBcd& bcd);
bool TryBcdToUInt64(const TBcd& bcd, uint64_t& value);
uint64_t BcdToUInt64(const TBcd& bcd);

// Currency to a decimal of the given precision and places; False when the value does
// not fit them (digits dropped from the fraction must be zero).
bool CurrToBCD(Currency value, TBcd& bcd, int precision = 32, int places = 4);
// Rounded half away from zero to four places; False when it leaves the 64-bit range.
bool BCDToCurr(const TBcd& bcd, Currency& value);

// -1, 0 or 1; compares values, not representations (1.50 equals 1.5, -0 equals 0).
int BcdCompare(const TBcd& a, const TBcd& b);

// Exact sum, difference and product. A result with more than 64 digits loses fraction
// digits (rounded half away from zero) until it fits; one whose integer part alone
// needs more than 64 digits raises EBcdOverflowException.
void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result);
void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result);
void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& result);
// Rounds half away from zero to `places` fraction places (0..63); a value that already
// has that many places or fewer is returned unchanged.
TBcd BcdRound(const TBcd& bcd, int places);
TBcd BcdNegate(const TBcd& bcd);

inline bool operator==(const TBcd& a, const TBcd& b) {
    return BcdCompare(a, b) == 0;
}

} // namespace tessaly
