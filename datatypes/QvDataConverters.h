#pragma once
// The shared building blocks of the converters: rendering numbers and Booleans as
// text and parsing them back, range-checked narrowing of integers, float and decimal
// to 64-bit integers, scaling into the four-digit fixed point of dtDecimalCurrency and
// re-scaling packed decimals, combining statuses, and copying text into a target.
//
// Values are read and written little-endian at any alignment. Every routine reports
// through TConvertStatus and, unless IgnoreConvertErrors asks for the substitute (a
// clamp, a cut value, zero), writes nothing when a check fails.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class TDataConverters {
public:
    // ---- unaligned little-endian access (the hosts are little-endian)
    template <class T> static T ReadValue(const void* p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    template <class T> static void WriteValue(void* p, T v) { std::memcpy(p, &v, sizeof(T)); }

    // ---- statuses
    static TConvertStatus MaxStatus(TConvertStatus a, TConvertStatus b) { return a > b ? a : b; }
    static TConvertStatus CombineStatus(TConvertStatus a, TConvertStatus b) { return MaxStatus(a, b); }

    // ---- formatting (value at `source` to 8-bit text)
    // Text of a dtDecimalCurrency value: 15000 -> "1.5", -5000 -> "-0.5".
    static std::string ScaledInt64ToStr(int64_t value);
    static std::string Int8ToStr(const void* source);
    static std::string UInt8ToStr(const void* source);
    static std::string Int16ToStr(const void* source);
    static std::string UInt16ToStr(const void* source);
    static std::string Int32ToStr(const void* source);
    static std::string UInt32ToStr(const void* source);
    static std::string Int64ToStr(const void* source);
    static std::string UInt64ToStr(const void* source);
    static std::string BooleanToStr(const void* source);

    // Text of the value, rated against a target of `len` characters.
    static TConvertStatus SingleToStr(const void* source, std::string& text, int32_t len);
    static TConvertStatus DoubleToStr(const void* source, std::string& text, int32_t len);
    static TConvertStatus ExtendedToStr(const void* source, std::string& text, int32_t len);
    static TConvertStatus DecimalCurrencyToStr(const void* source, std::string& text, int32_t len);
    static TConvertStatus DecimalBCDToStr(const void* source, std::string& text, int32_t len);
    // The same text, rated against a decimal target of the given precision and scale.
    static TConvertStatus SingleToStrPrec(const void* source, std::string& text, int32_t precision,
                                          int32_t scale);
    static TConvertStatus DoubleToStrPrec(const void* source, std::string& text, int32_t precision,
                                          int32_t scale);
    static TConvertStatus ExtendedToStrPrec(const void* source, std::string& text, int32_t precision,
                                            int32_t scale);
    static TConvertStatus DecimalCurrencyToStrPrec(const void* source, std::string& text, int32_t precision,
                                                   int32_t scale);
    static TConvertStatus DecimalBCDToStrPrec(const void* source, std::string& text, int32_t precision,
                                              int32_t scale);

    static TConvertStatus CheckNumericStrLength(const std::string& text, int32_t len);
    static TConvertStatus CheckNumericStrPrecision(const std::string& text, int32_t precision, int32_t scale);
    static TConvertStatus PadNumericStrScale(std::string& text, int32_t scale, int32_t len);

    // ---- parsing (8-bit text to the value at `dest`)
    static TConvertStatus InternalStrToInt64(const std::string& text, int64_t& value);
    static TConvertStatus InternalStrToUInt64(const std::string& text, uint64_t& value);
    static TConvertStatus StrToInt8(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToUInt8(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToInt16(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToUInt16(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToInt32(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToUInt32(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToInt64(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToUInt64(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToSingle(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToDouble(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToExtended(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToBoolean(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToDecimalCurrency(const std::string& text, void* dest, int32_t precision,
                                               int32_t scale, bool ignoreConvertErrors);
    static TConvertStatus StrToDecimalBCD(const std::string& text, void* dest, int32_t precision,
                                          int32_t scale, bool ignoreConvertErrors);
    // Replaces the first "," or "." with the default (or the given) decimal separator.
    static void ReplaceDecimalSeparator(std::string& text);
    static void ReplaceDecimalSeparator(std::string& text, char separator);

    // ---- range-checked integer stores
    static TConvertStatus InternalInt32ToInt8(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt8(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt32ToInt16(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt16(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt32(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt64(int32_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToInt8(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt8(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToInt16(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt16(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToInt32(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt32(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt64(int64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt8(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt8(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt16(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt16(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt32(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt32(uint64_t value, void* dest, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt64(uint64_t value, void* dest, bool ignoreConvertErrors);

    // ---- to a 64-bit integer (no target written). Truncates toward zero and reports
    // csFractionTruncated for a lost fraction; csValueOutOfRange (value 0) for NaN and
    // for values that do not fit, 2^63 and 2^64 themselves included.
    static TConvertStatus InternalSingleToInt64(const void* source, int64_t& value);
    static TConvertStatus InternalSingleToUInt64(const void* source, uint64_t& value);
    static TConvertStatus InternalDoubleToInt64(const void* source, int64_t& value);
    static TConvertStatus InternalDoubleToUInt64(const void* source, uint64_t& value);
    static TConvertStatus InternalExtendedToInt64(const void* source, int64_t& value);
    static TConvertStatus InternalExtendedToUInt64(const void* source, uint64_t& value);
    static TConvertStatus InternalDecimalCurrencyToInt64(const void* source, int64_t& value);
    static TConvertStatus InternalDecimalCurrencyToUInt64(const void* source, uint64_t& value);
    // A value beyond the 64-bit range (or negative, unsigned) raises EConvertError.
    static TConvertStatus InternalBCDToInt64(const void* source, int64_t& value);
    static TConvertStatus InternalBCDToUInt64(const void* source, uint64_t& value);

    // ---- to dtDecimalCurrency (the 8-byte target written here)
    static TConvertStatus InternalDoubleToDecimalCurrency(double value, void* dest, int32_t precision,
                                                          int32_t scale, bool ignoreConvertErrors);
    static TConvertStatus InternalCurrencyToDecimalCurrency(double value, void* dest, int32_t precision,
                                                            int32_t scale, bool ignoreConvertErrors);
    // `value` already holds the value times 10000.
    static TConvertStatus InternalInt64ToDecimalCurrency(int64_t value, void* dest, int32_t precision,
                                                         int32_t scale, bool ignoreConvertErrors);
    static TConvertStatus InternalUInt64ToDecimalCurrency(uint64_t value, void* dest, int32_t precision,
                                                          int32_t scale, bool ignoreConvertErrors);
    static TConvertStatus InternalBCDToDecimalCurrency(TBcd value, void* dest, int32_t precision,
                                                       int32_t scale, bool ignoreConvertErrors);
    // ---- to dtDecimalBCD
    static TConvertStatus InternalBCDToBCD(TBcd value, void* dest, int32_t precision, int32_t scale,
                                           bool ignoreConvertErrors);

    // ---- converters from integer, floating-point and decimal sources
    //
    // TConvertProcedure members named <Source>To<Target>; the Double converters also
    // serve dtCurrency, and CurrencyToDecimalCurrency is the Currency source's own
    // (its fraction test tolerates the binary noise of a money double). A failed check
    // reports a status and, without IgnoreConvertErrors, writes nothing; with it the
    // target gets the documented substitute (the bound on the value's side, the value
    // cut, zero for a float beyond 64 bits). Text targets get plain decimal text; a
    // text too long for a String kind is csValueOverflow (integers) or the rating of
    // the number text (floats and decimals). Binary and BLOB targets get the stored
    // bytes, Variant targets a Variant of the source's kind (integers) or a Double.
    // A decimal whose integer part does not fit a 64-bit integer target raises
    // EConvertError naming it.
    // from Int8
    static TConvertStatus Int8ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToBlob(TConvertInfo& convertInfo);
    // from UInt8
    static TConvertStatus UInt8ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToString(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToBlob(TConvertInfo& convertInfo);
    // from Int16
    static TConvertStatus Int16ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToBlob(TConvertInfo& convertInfo);
    // from UInt16
    static TConvertStatus UInt16ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToString(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToBlob(TConvertInfo& convertInfo);
    // from Int32
    static TConvertStatus Int32ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToBlob(TConvertInfo& convertInfo);
    // from UInt32
    static TConvertStatus UInt32ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToString(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToBlob(TConvertInfo& convertInfo);
    // from Int64
    static TConvertStatus Int64ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToBlob(TConvertInfo& convertInfo);
    // from UInt64
    static TConvertStatus UInt64ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToString(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToBlob(TConvertInfo& convertInfo);
    // from Single
    static TConvertStatus SingleToInt8(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt16(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt32(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt64(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus SingleToDouble(TConvertInfo& convertInfo);
    static TConvertStatus SingleToExtended(TConvertInfo& convertInfo);
    static TConvertStatus SingleToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus SingleToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus SingleToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus SingleToString(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideString(TConvertInfo& convertInfo);
    static TConvertStatus SingleToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToMemo(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus SingleToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus SingleToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus SingleToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToVariant(TConvertInfo& convertInfo);
    static TConvertStatus SingleToBlob(TConvertInfo& convertInfo);
    // from Double
    static TConvertStatus DoubleToInt8(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToSingle(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToExtended(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus CurrencyToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToString(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToBlob(TConvertInfo& convertInfo);
    // from Extended
    static TConvertStatus ExtendedToInt8(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt16(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt32(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt64(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToSingle(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToDouble(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToString(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToWideString(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToMemo(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToVariant(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToBlob(TConvertInfo& convertInfo);
    // from DecimalCurrency
    static TConvertStatus DecimalCurrencyToInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToSingle(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToDouble(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToExtended(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToBlob(TConvertInfo& convertInfo);
    // from DecimalBCD
    static TConvertStatus DecimalBCDToInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToSingle(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToDouble(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToExtended(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToBlob(TConvertInfo& convertInfo);

    // ---- dates, times, timestamps and GUIDs
    //
    // Stored forms: dtDate a 32-bit day number (0001-01-01 is day 1, 1899-12-30 is day
    // 693594), dtTime 32-bit milliseconds of the day, dtDateTime a double holding day
    // number x 86400000 + milliseconds, dtGuid the 38-character braced text and a zero
    // byte. Texts are rendered with the process-wide default format settings unless
    // settings are given.

    // A date-time format shortened toward `maxLen` characters: a trailing "AM/PM",
    // "AMPM" or "A/P" goes first, else trailing "z" and then one "."; blanks at either
    // end are trimmed. The result may stay longer than maxLen.
    static std::string FitDateTimeFormat(const std::string& format, int32_t maxLen);
    // Value to text; an empty format means the default form (short date; long time;
    // short date and, unless midnight, long time). An invalid value gives "" and
    // csInvalidDateTimeValue.
    static TConvertStatus DateToStr(const void* source, std::string& text, const std::string& format);
    static TConvertStatus TimeToStr(const void* source, std::string& text, const std::string& format);
    static TConvertStatus DateTimeToStr(const void* source, std::string& text, const std::string& format);
    // The formatted record; with an empty format a midnight value gets the long time
    // of 00:00:00, and `fractionDigits` (above 0) digits of the six-digit fraction
    // follow after ".".
    static TConvertStatus SQLTimeStampToStr(const void* source, int32_t fractionDigits, std::string& text,
                                            const std::string& format, const TFormatSettings& settings);
    // As SQLTimeStampToStr, then a blank and the zone "+05:30", "-05:30", "-00:30".
    static TConvertStatus SQLTimeStampOffsetToStr(const void* source, int32_t fractionDigits,
                                                  std::string& text, const std::string& format);

    // Text to value with a format: the date format (and, for a date-time, the time
    // format after the format's first blank) of a copy of the converter settings, "-"
    // as date separator when the format holds one (else "."), "." as decimal
    // separator. An empty format reads with the default settings.
    static bool InternalStrToDate(const std::string& text, const std::string& format, TDateTime& value);
    static bool InternalStrToTime(const std::string& text, const std::string& format, TDateTime& value);
    static bool InternalStrToDateTime(const std::string& text, const std::string& format, TDateTime& value);
    // Into the stored form; csInvalidDateTimeValue for a text that does not read (with
    // the flag, 1899-12-30 00:00 is stored); a date that drops a time of day is
    // csDataTruncated.
    static TConvertStatus StrToDate(const std::string& text, const std::string& format, void* dest,
                                    bool ignoreConvertErrors);
    static TConvertStatus StrToTime(const std::string& text, const std::string& format, void* dest,
                                    bool ignoreConvertErrors);
    static TConvertStatus StrToDateTime(const std::string& text, const std::string& format, void* dest,
                                        bool ignoreConvertErrors);
    // With a format, up to six fraction digits after the last "." following a blank
    // are split off and read as microseconds.
    static bool InternalStrToSQLTimeStamp(const std::string& text, const std::string& format,
                                          TSQLTimeStamp& value);
    static TConvertStatus StrToSQLTimeStamp(const std::string& text, const std::string& format, void* dest,
                                            bool ignoreConvertErrors);
    // The zone of the result is 0: a zone in the text is not read.
    static TConvertStatus StrToSQLTimeStampOffset(const std::string& text, const std::string& format,
                                                  void* dest, bool ignoreConvertErrors);

    // Between the representations. EConvertError for a time stamp or record that has
    // no date-time.
    static void TimeStampToSQLTimeStamp(const TTimeStamp& value, TSQLTimeStamp& result);
    // With the machine's current offset.
    static void TimeStampToSQLTimeStampOffset(const TTimeStamp& value, TSQLTimeStampOffset& result);
    static void SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& value, TSQLTimeStampOffset& result);
    // The same instant in the machine's current zone.
    static void SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value, TSQLTimeStamp& result);
    // An invalid record gives 1899-12-30 00:00 and its status.
    static TConvertStatus SQLTimeStampToTimeStamp(const TSQLTimeStamp& value, TTimeStamp& result);
    static TConvertStatus SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& value, TTimeStamp& result);
    // The day (csDataTruncated when a time of day is dropped) or the milliseconds
    // (csDataTruncated when a date other than 1899-12-30 is dropped).
    static TConvertStatus SQLTimeStampToDate(const TSQLTimeStamp& value, int32_t& date);
    static TConvertStatus SQLTimeStampToTime(const TSQLTimeStamp& value, int32_t& time);
    // A dtDateTime value as a time stamp: a day outside 0001-01-01 .. 9999-12-31 (or a
    // value that is no number) becomes 693594 and a negative time 0, with
    // csInvalidDateTimeValue.
    static TConvertStatus DateTimeMSecsToTimeStamp(const void* source, TTimeStamp& result);

    // A record that is blank, or whose date part and time part are each zero or valid
    // (fractions below one second), passes; anything else becomes 1899-12-30 00:00
    // with csInvalidSQLTimeStampValue. The offset form also refuses a zone minute out
    // of range (only hour 0 carries a negative minute) and sets it to 0.
    static TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& value);
    static TConvertStatus ValidateSQLTimeStampOffset(TSQLTimeStampOffset& value);
    // Validate a copy.
    static TConvertStatus CheckSQLTimeStamp(const TSQLTimeStamp& value, TSQLTimeStamp& checked);
    static TConvertStatus CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value,
                                                  TSQLTimeStampOffset& checked);

    // A GUID text (braces optional) stored braced as written, 38 characters and a zero
    // byte; a malformed text is csInvalidGUIDValue (with the flag, the all-zero GUID).
    static TConvertStatus StrToGuid(const std::string& text, int32_t& sourceLen, void* dest, int32_t& destLen,
                                    bool ignoreConvertErrors);
    // 16 bytes as GUID text, in storage order (byte 1 gives digits 1-2).
    static TConvertStatus BytesToGuid(const void* source, int32_t& sourceLen, void* dest, int32_t& destLen,
                                      bool ignoreConvertErrors);
    // GUID text (braces and dashes optional) to its 16 bytes in text order; an empty
    // text gives 16 zero bytes. A malformed text is csInvalidGUIDValue (with the flag,
    // zero bytes); a capacity below 16 is csBinaryTruncated (with the flag, the bytes
    // that fit).
    static TConvertStatus GuidToBytes(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                      bool ignoreConvertErrors);

    // ---- copying text, binaries and BLOBs into targets
    //
    // Lengths and offsets count characters for text (UTF-16 code units for wide text)
    // and bytes for binaries. The full forms work piecewise: SourceLen and DestLen come
    // back as the lengths after the offsets, then DestLen as the target's total length.
    // A cut is a status (csStringTruncated for text, csBinaryTruncated for bytes) and,
    // without IgnoreConvertErrors, nothing is written. By-reference targets are 8-byte
    // slots holding the address of a string-heap buffer: a write replaces the buffer
    // (keeping the bytes before DestOffset) and gives the old one back. BLOB targets are
    // 8-byte slots holding a TBlob handle; a DestLen of 0 or less sets no limit, a write
    // at offset 0 empties the BLOB first. A slot without a BLOB, or a memo of the other
    // text kind, raises EAssertionFailed.

    // Text into the record (zero-terminated, capacity DestLen; a negative SourceLen
    // measures the zero-terminated source).
    static TConvertStatus CopyPAnsiChar(const char* source, int32_t sourceOffset, int32_t& sourceLen,
                                        char* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
    static TConvertStatus CopyPWideChar(const char16_t* source, int32_t sourceOffset, int32_t& sourceLen,
                                        char16_t* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
    static TConvertStatus CopyPAnsiCharByRef(TStringHeap* stringHeap, const char* source,
                                             int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                             int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
    static TConvertStatus CopyPWideCharByRef(TStringHeap* stringHeap, const char16_t* source,
                                             int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                             int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
    // A temporary string of `len` characters from a source held in the record, or from
    // the buffer whose address an 8-byte slot holds (a length of 0 or less gives an
    // empty string).
    static std::string BufToAnsiString(const void* source, int32_t len);
    static std::u16string BufToWideString(const void* source, int32_t len);
    static std::string BufByRefToAnsiString(const void* bufRef, int32_t len);
    static std::u16string BufByRefToWideString(const void* bufRef, int32_t len);

    // Bytes into the four binary kinds and a BLOB. The plain forms take both offsets
    // 0 and the lengths by value (the fixed by-reference form returns the length
    // written in destLen).
    static TConvertStatus CopyToFixedBinaryAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                              void* dest, int32_t destOffset, int32_t& destLen,
                                              bool ignoreConvertErrors);
    static TConvertStatus CopyToVarBinaryAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                            void* dest, int32_t destOffset, int32_t& destLen,
                                            bool ignoreConvertErrors);
    static TConvertStatus CopyToFixedBinaryByRefAt(TStringHeap* stringHeap, const void* source,
                                                   int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                   int32_t destOffset, int32_t& destLen,
                                                   bool ignoreConvertErrors);
    static TConvertStatus CopyToVarBinaryByRefAt(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                 int32_t destOffset, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    static TConvertStatus CopyToBlobAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                       void* dest, int32_t destOffset, int32_t& destLen,
                                       bool ignoreConvertErrors);
    static TConvertStatus CopyToFixedBinary(const void* source, int32_t sourceLen, void* dest,
                                            int32_t destLen, bool ignoreConvertErrors);
    static TConvertStatus CopyToVarBinary(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                          bool ignoreConvertErrors);
    static TConvertStatus CopyToFixedBinaryByRef(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceLen, void* dest, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    static TConvertStatus CopyToVarBinaryByRef(TStringHeap* stringHeap, const void* source, int32_t sourceLen,
                                               void* dest, int32_t destLen, bool ignoreConvertErrors);
    static TConvertStatus CopyToBlob(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                     bool ignoreConvertErrors);

    // A binary into a fixed-size value of `size` bytes: any other length is
    // csInvalidBinaryValue (with the flag, the bytes that fit are copied).
    static TConvertStatus FixedBinaryToValue(const void* source, int32_t sourceLen, void* dest, int32_t size,
                                             bool ignoreConvertErrors);
    static TConvertStatus VarBinaryToValue(const void* source, void* dest, int32_t size,
                                           bool ignoreConvertErrors);
    // A fixed binary as text, trailing zero bytes (zero units) dropped; len in, the
    // length of the result out.
    static std::string FixedBinaryToAnsiStr(const void* source, int32_t& len);
    static std::u16string FixedBinaryToWideStr(const void* source, int32_t& len);
    // A var binary as text, nothing dropped; len receives the length of the result.
    static std::string VarBinaryToAnsiStr(const void* source, int32_t& len);
    static std::u16string VarBinaryToWideStr(const void* source, int32_t& len);

    // Text into a memo: AnsiStrToMemo makes an empty BLOB 8-bit, WideStrToMemo with
    // makeUnicode makes an empty BLOB UTF-16 (without it the kind is left alone).
    static TConvertStatus AnsiStrToMemo(const std::string& text, int32_t sourceOffset, int32_t& sourceLen,
                                        void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
    static TConvertStatus WideStrToMemo(const std::u16string& text, int32_t sourceOffset, int32_t& sourceLen,
                                        void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors, bool makeUnicode);
    // A BLOB into a fixed-size value: an empty BLOB gives zeros, another size than
    // `size` is csInvalidBlobValue.
    static TConvertStatus BlobToValue(const void* source, void* dest, int32_t size, bool ignoreConvertErrors);
    static TConvertStatus BlobToFixedBinary(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                            void* dest, int32_t destOffset, int32_t& destLen,
                                            bool ignoreConvertErrors);
    static TConvertStatus BlobToVarBinary(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                          void* dest, int32_t destOffset, int32_t& destLen,
                                          bool ignoreConvertErrors);
    static TConvertStatus BlobToFixedBinaryByRef(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                 int32_t destOffset, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    static TConvertStatus BlobToVarBinaryByRef(TStringHeap* stringHeap, const void* source,
                                               int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                               int32_t destOffset, int32_t& destLen,
                                               bool ignoreConvertErrors);
    // The text of a memo from sourceOffset, at most destLen - destOffset characters
    // (-1: all), cut with csStringTruncated; sourceOffset comes back 0 and sourceLen
    // as the length of the result.
    static TConvertStatus MemoToAnsiStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                        int32_t destOffset, int32_t destLen, std::string& result);
    static TConvertStatus MemoToWideStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                        int32_t destOffset, int32_t destLen, std::u16string& result,
                                        bool = false);
    static TConvertStatus WideMemoToAnsiStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                            int32_t destOffset, int32_t destLen, std::string& result,
                                            bool requireUnicode);
    static TConvertStatus WideMemoToWideStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                            int32_t destOffset, int32_t destLen, std::u16string& result,
                                            bool requireUnicode);

    // The bytes a Variant holds, owned by the Variant: nothing for Empty and Null; the
    // value of a number, currency or date; one byte (00 or FF) for a Boolean; the
    // characters and their terminating zero for text; the elements of a packed array
    // (their count along the first dimension). Any other kind: nothing and
    // csInvalidDataMapping.
    static TConvertStatus GetVariantBuffer(const Variant& value, const void*& buffer, int32_t& size);

    // Plain copies registered as converters: 8 bytes between Currency and Double, the
    // BLOB handle between dtBlob, dtMemo and dtWideMemo (no reference is counted), and
    // 1, 2 and 4 bytes.
    static TConvertStatus CopyInt64(TConvertInfo& convertInfo);
    static TConvertStatus CopyPointer(TConvertInfo& convertInfo);
    static TConvertStatus CopyByte(TConvertInfo& convertInfo);
    static TConvertStatus CopyWord(TConvertInfo& convertInfo);
    static TConvertStatus CopyLongWord(TConvertInfo& convertInfo);
};

// Divisors by target scale 0..3 of a dtDecimalCurrency value (the value times 10^4).
inline constexpr uint32_t CurrencyScaleDivisors[4] = {10000, 1000, 100, 10};
// 0 with precision 8 and two places.
TBcd ZeroBcd();

} // namespace tessaly
