#include "runtime/QvBcdFunctions.h"

#include <cstring>

#include "runtime/RtlUnicode.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {

namespace {

constexpr double PowersOfTen[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// Digits held by the record: at most 64, whatever the precision byte says.
int DigitCount(const TBcd& bcd) {
    return bcd.Precision > TBcd::MaxDigits ? TBcd::MaxDigits : bcd.Precision;
}

// A digit of the record, 0 beyond its digits.
uint8_t DigitAt(const TBcd& bcd, int i) {
    return i >= 0 && i < DigitCount(bcd) ? bcd.Digit(i) : 0;
}

bool AnyNonZero(const TBcd& bcd, int from, int to) {
    for (int i = from < 0 ? 0 : from; i < to; ++i)
        if (DigitAt(bcd, i) != 0)
            return true;
    return false;
}

} // namespace

double PowerOfTen(uint32_t n) {
    if (n < 19)
        return PowersOfTen[n];
    double value = PowersOfTen[18];
    uint32_t m = n - 18;
    while (m > 18) {
        value *= PowersOfTen[18];
        m -= 18;
    }
    return value * PowersOfTen[m];
}

int32_t GetBcdSignificantDigits(const TBcd& bcd) {
    const int n = DigitCount(bcd);
    int first = 0;
    while (first < n && bcd.Digit(first) == 0)
        ++first;
    if (first == n)
        return 0;
    int last = n - 1;
    while (bcd.Digit(last) == 0)
        --last;
    return last - first + 1;
}

int32_t GetBcdScale(const TBcd& bcd) {
    const int n = DigitCount(bcd);
    const int f = n - bcd.Places();
    if (f < 0)
        return 0;
    for (int k = n - 1; k >= f; --k)
        if (bcd.Digit(k) != 0)
            return k - f + 1;
    return 0;
}

bool IsBcdInteger(const TBcd& bcd) {
    const int n = DigitCount(bcd);
    return !AnyNonZero(bcd, n - bcd.Places(), n);
}

bool IsBcdZero(const TBcd& bcd) {
    for (const uint8_t b : bcd.Fraction)
        if (b != 0)
            return false;
    return true;
}

bool NormalizeBcd(const TBcd& source, TBcd& dest, int32_t precision, int32_t places) {
    if (precision < 1 || precision > TBcd::MaxDigits || places < 0 || places > TBcd::MaxPlaces)
        return false;
    const int srcPrec = DigitCount(source);
    const int srcPlaces = source.Places();
    bool exact = true;
    TBcd d;
    std::memset(&d, 0, sizeof(d));
    if (srcPrec == precision && srcPlaces == places) {
        std::memcpy(d.Fraction, source.Fraction, sizeof(d.Fraction));
    } else {
        if (srcPlaces > places && AnyNonZero(source, srcPrec - (srcPlaces - places), srcPrec))
            exact = false;
        // Surplus of integer digits of the source over the target: positive drops
        // leading digits (an overflow when any is non-zero), negative adds zeros.
        const int surplus = (srcPrec - srcPlaces) - (precision - places);
        if (surplus > 0 && AnyNonZero(source, 0, surplus))
            exact = false;
        for (int j = 0; j < precision; ++j)
            d.SetDigit(j, DigitAt(source, surplus + j));
    }
    // Half-bytes after the last digit are zero in a well-formed record.
    for (int j = precision; j < TBcd::MaxDigits; ++j)
        d.SetDigit(j, 0);
    d.Precision = static_cast<uint8_t>(precision);
    d.SignSpecialPlaces = static_cast<uint8_t>(places | (source.SignSpecialPlaces & TBcd::SignBit));
    dest = d;
    return exact;
}

TBcd VariantToBcd(const Variant& value) {
    if (VarIsFMTBcd(value))
        return VarToFMTBcd(value);
    const TVarType t = value.VType();
    if (t & varByRef) {
        // Text by reference points at the caller's string: 8-bit for varString,
        // UTF-16 for the wide kinds.
        const void* ref = value.RawRef();
        if (ref != nullptr && t == (varString | varByRef))
            return StrToBcd(*static_cast<const std::string*>(ref));
        if (ref != nullptr && (t == (varOleStr | varByRef) || t == (varUString | varByRef)))
            return StrToBcd(Utf16ToUtf8(*static_cast<const std::u16string*>(ref)));
        throw EConvertError(QvBcdConsts::SCannotConvertType);
    }
    switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return Int64ToBcd(value.AsInt64());
    case varUInt64:
        return UInt64ToBcd(value.AsUInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
        return DoubleToBcd(value.AsDouble());
    case varOleStr:
    case varString:
    case varUString:
        return StrToBcd(value.AsString());
    default:
        throw EConvertError(QvBcdConsts::SCannotConvertType);
    }
}

TBcd CurrencyToBcd(Currency value) {
    TBcd bcd;
    // 32 digits with 4 places hold every 64-bit Currency value.
    CurrToBCD(value, bcd, 32, 4);
    return bcd;
}

Currency BcdToCurrency(const TBcd& bcd) {
    Currency c;
    if (!BCDToCurr(bcd, c))
        throw EBcdOverflowException(FormatArgs, RtlBcdConsts::SBcdCurrencyOverflow, BcdToStr(bcd));
    return c;
}

} // namespace tessaly
