#pragma once
// DECIMAL and NUMERIC values as TDS carries them: a sign and an unsigned 16-byte
// little-endian magnitude (the value times 10^scale), with precision and scale from
// the type information; and their conversions to and from the runtime's BCD, double
// and decimal text.

#include <cstdint>
#include <string>

#include "runtime/RtlBcd.h"

namespace tessaly {

#pragma pack(push, 1)
struct DB_NUMERIC {
    uint8_t precision = 0;
    uint8_t scale = 0;
    uint8_t sign = 1; // 1 positive or zero; any other value negative
    uint8_t val[16] = {};
};
#pragma pack(pop)
static_assert(sizeof(DB_NUMERIC) == 19, "DB_NUMERIC is the 19-byte record");
using PDBNumeric = DB_NUMERIC*;

// "00" "01" ... "99": the two characters of n start at 2n.
extern const char DigitPairs[201];

// The 16 most significant digits exactly, the next two as a fraction, the rest
// dropped; scaled by 10^-scale.
double DBNumericToDouble(const DB_NUMERIC& value);
// Every digit of the magnitude, at the record's precision and scale; a magnitude with
// more digits than the precision widens the precision rather than lose digits. Zero
// is 0 with precision 8 and two places.
TBcd DBNumericToBcd(const DB_NUMERIC& value);
// "Numeric overflow" when the digits need more than 16 bytes.
DB_NUMERIC BcdToDBNumeric(const TBcd& value);
// Precision and scale 0: the shortest text that reads back as the same double;
// otherwise the value with `scale` decimals. Always "." as the separator.
DB_NUMERIC DoubleToDBNumeric(double value, int32_t precision, int32_t scale);
// Digits with the default decimal separator; "-" unless the value is zero or positive.
std::string DBNumericToStr(const DB_NUMERIC& value);

} // namespace tessaly
