#pragma once
// Helpers for exact decimals shared by the data-type converters, the record storage
// and the TDS client: powers of ten, digit counts of a TBcd, re-scaling a TBcd to a
// column's precision and scale, and turning a Variant into a TBcd.

#include <cstdint>

#include "runtime/RtlBcd.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvBcdConsts {
constexpr const char* SCannotConvertType = "Cannot convert type";
} // namespace QvBcdConsts

// 10^n; exact up to 10^18, larger powers built from 10^18 steps.
double PowerOfTen(uint32_t n);
// Digits from the first non-zero digit to the last, decimal point ignored: 1200 gives
// 2, 0.0105 gives 3, zero gives 0.
int32_t GetBcdSignificantDigits(const TBcd& bcd);
// The same count under the name the converters use.
inline int32_t GetBcdPrecision(const TBcd& bcd) {
    return GetBcdSignificantDigits(bcd);
}
// Fraction digits up to the last non-zero one: 12.30 gives 1, 12.00 gives 0.
int32_t GetBcdScale(const TBcd& bcd);
bool IsBcdInteger(const TBcd& bcd);
bool IsBcdZero(const TBcd& bcd);
// Re-scales `source` to `precision` digits with `places` fraction digits by truncation,
// never rounding, keeping the sign. False when a non-zero digit was dropped (dest then
// holds the truncated value) or when precision is outside 1..64 or places outside
// 0..63 (dest untouched).
bool NormalizeBcd(const TBcd& source, TBcd& dest, int32_t precision, int32_t places);
// Integers exactly, Single/Double/Currency through their Double, text (also by
// reference: a std::string for varString, a std::u16string for the wide kinds)
// through the decimal reader (decimal point "."), decimal Variants as they are.
// Anything else raises EConvertError "Cannot convert type".
TBcd VariantToBcd(const Variant& value);
// Currency to a decimal of precision 32 with 4 places.
TBcd CurrencyToBcd(Currency value);
// Rounded half away from zero to 4 places; beyond the Currency range raises
// EBcdOverflowException.
Currency BcdToCurrency(const TBcd& bcd);

} // namespace tessaly
