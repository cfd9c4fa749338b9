/*
 * Moves single field values between stored data types and holds the steps from which those moves
 * are built. A registered converter takes one TConvertInfo and returns one status, and
 * RegisterDefaultConverters enters such functions into a converter manager. The helpers work in
 * two stages: one turns the source into a common form (a 64-bit integer, text, a BCD, a time stamp
 * or raw bytes), another checks that form against the target and writes it. The class has no data
 * members, so results depend on the arguments, the process-wide format settings and, for zone
 * conversions, the machine's current offset.
 */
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

// A forward declaration is enough because SlotBlob only hands out a pointer. Code that looks
// inside the returned BLOB needs the full class definition.
class TBlob;

// A plain namespace of static members: no instance is needed and nothing is remembered between
// calls. Static members have ordinary function pointer types, which is what lets converters be
// entered in a table. Some names are overloaded, for example SQLTimeStampToDate and
// BlobToFixedBinary exist both as a converter taking TConvertInfo and as a helper with explicit
// arguments. The address of such a name resolves only where the wanted function type is known, so
// passing it to a template parameter needs a cast.
class TDataConverters {
public:
    // ---- unaligned little-endian access (the hosts are little-endian)
    template <class T> static T ReadValue(const void* p) {
        // Left uninitialized because the copy that follows fills it completely. T must be a
        // trivially copyable type with a default constructor, otherwise filling it byte by byte is
        // not defined.
        T v;
        // The byte copy makes an odd address and a foreign source type harmless, where
        // dereferencing a cast pointer could trap or break the aliasing rules. Exactly sizeof(T)
        // bytes are read, so the buffer must hold at least that many. No byte swap takes place.
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    // T is deduced from the argument and decides how many bytes are written. WriteValue(p, 0)
    // stores four bytes because the literal is an int, which would overrun a one-byte field; write
    // WriteValue<int8_t>(p, 0) or pass a variable of the target's own type. As with ReadValue, the
    // address may have any alignment.
    template <class T> static void WriteValue(void* p, T v) { std::memcpy(p, &v, sizeof(T)); }

    // ---- statuses
    static TConvertStatus MaxStatus(TConvertStatus a, TConvertStatus b) { return a > b ? a : b; }
    // The larger enumerator wins, so the order of the values in TConvertStatus works as a ranking:
    // moving or inserting an enumerator changes which of two outcomes the caller sees. Of a cut
    // fraction and a value out of range, for example, one is reported and the other is lost. The
    // order of the arguments does not matter.
    static TConvertStatus CombineStatus(TConvertStatus a, TConvertStatus b) { return MaxStatus(a, b); }

    // ---- formatting (value at `source` to 8-bit text)
    // Text of a dtDecimalCurrency value: 15000 -> "1.5", -5000 -> "-0.5".
    static std::string ScaledInt64ToStr(int64_t value);
    // The argument is the address of the stored value, so a caller with a computed number needs a
    // variable to point at. The longest text is "-128", four characters.
    static std::string Int8ToStr(const void* source);
    // Reads the byte as unsigned, so FF gives "255" and not "-1". Three characters always hold the
    // result.
    static std::string UInt8ToStr(const void* source);
    // Needs up to six characters, for "-32768".
    static std::string Int16ToStr(const void* source);
    // Needs up to five characters, for "65535".
    static std::string UInt16ToStr(const void* source);
    // Needs up to eleven characters, for "-2147483648".
    static std::string Int32ToStr(const void* source);
    // Needs up to ten characters, for "4294967295". A stored FFFFFFFF must come through here and
    // not through Int32ToStr, which would read it as -1.
    static std::string UInt32ToStr(const void* source);
    // Needs up to twenty characters, for "-9223372036854775808". That value has no positive
    // counterpart in 64 signed bits, so negating it before formatting would overflow.
    static std::string Int64ToStr(const void* source);
    // Needs up to twenty digits, for "18446744073709551615". Values from 2^63 up would turn
    // negative if they passed through the signed formatter.
    static std::string UInt64ToStr(const void* source);
    // Gives one of two words, so the longest result is the five characters of "False". A
    // four-character target can therefore take one Boolean value and not the other.
    static std::string BooleanToStr(const void* source);

    // Text of the value, rated against a target of `len` characters.
    static TConvertStatus SingleToStr(const void* source, std::string& text, int32_t len);
    // Unlike the integer formatters this one returns a status, because a float has no fixed
    // longest text: the fraction may be too long for the target while the integer part still fits.
    // The text comes back through the reference, so the status has to be looked at before the text
    // is copied into the target.
    static TConvertStatus DoubleToStr(const void* source, std::string& text, int32_t len);
    // Follows the pattern of DoubleToStr with an Extended source; `source` must point at a value
    // stored in that format, since the routine gets no type or size to check it by.
    static TConvertStatus ExtendedToStr(const void* source, std::string& text, int32_t len);
    // The stored integer is ten thousand times the value, so 12345 has to come out as "1.2345".
    // Formatting the same eight bytes with Int64ToStr would give a text 10000 times too large.
    static TConvertStatus DecimalCurrencyToStr(const void* source, std::string& text, int32_t len);
    // A packed decimal can hold more digits than a 64-bit integer or a double, so its text has to
    // be made from the decimal digits and not by way of one of those types.
    static TConvertStatus DecimalBCDToStr(const void* source, std::string& text, int32_t len);
    // The same text, rated against a decimal target of the given precision and scale.
    static TConvertStatus SingleToStrPrec(const void* source, std::string& text, int32_t precision,
                                          int32_t scale);
    // Precision counts all digits and scale those after the point. For precision 5 and scale 2
    // three integer digits remain: 999.99 fits, 1000 does not, and 1.234 has one fraction digit
    // too many.
    static TConvertStatus DoubleToStrPrec(const void* source, std::string& text, int32_t precision,
                                          int32_t scale);
    // The rating concerns the decimal digits of the text, not the binary value, so a float that
    // prints with many fraction digits is judged by what is printed.
    static TConvertStatus ExtendedToStrPrec(const void* source, std::string& text, int32_t precision,
                                            int32_t scale);
    // The source has at most four fraction digits, so a target scale of 4 or more can't lose a
    // fraction; below that, 1.2345 against scale 2 has two digits too many.
    static TConvertStatus DecimalCurrencyToStrPrec(const void* source, std::string& text, int32_t precision,
                                                   int32_t scale);
    // Source and target may differ in both precision and scale, so the text of a packed decimal is
    // judged against the target's pair, not against its own.
    static TConvertStatus DecimalBCDToStrPrec(const void* source, std::string& text, int32_t precision,
                                              int32_t scale);

    // Takes the text as const and so only judges it: a caller that goes on despite a bad status
    // still holds the uncut text and must shorten it before copying.
    static TConvertStatus CheckNumericStrLength(const std::string& text, int32_t len);
    // Judges integer and fraction digits separately, because they have different limits: precision
    // minus scale for the first, scale for the second. A text can be short enough overall and
    // still fail, as "1234" does for precision 5 and scale 2. Like CheckNumericStrLength it leaves
    // the text alone.
    static TConvertStatus CheckNumericStrPrecision(const std::string& text, int32_t precision, int32_t scale);
    // Takes the text by non-const reference and can change it, unlike the two checks above.
    // Trailing zeros don't alter the number: "1.5" for scale 3 reads "1.500". They do use up
    // characters, which is why the target length is passed as well.
    static TConvertStatus PadNumericStrScale(std::string& text, int32_t scale, int32_t len);

    // ---- parsing (8-bit text to the value at `dest`)
    //
    // Integer targets read the run-time library's integer syntax (a sign, a base prefix
    // "$", "x", "0x", "%" or "&", digits), then a float whose fraction is cut with
    // csFractionTruncated; other texts are the target's invalid-value status.
    static TConvertStatus InternalStrToInt64(const std::string& text, int64_t& value);
    // Separate from the signed parser because the texts from "9223372036854775808" to
    // "18446744073709551615" fit only here. Like its twin it fills a variable and never touches a
    // field, so it takes no IgnoreConvertErrors flag; the caller must look at the status before
    // using the value.
    static TConvertStatus InternalStrToUInt64(const std::string& text, uint64_t& value);
    // Accepts -128 to 127. "12.7" reads as 12 with csFractionTruncated, so a non-zero status
    // doesn't by itself mean that the text was no number. "$7F" gives 127 by way of the base
    // prefix.
    static TConvertStatus StrToInt8(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Accepts 0 to 255. A minus sign is valid syntax, so "-1" is a number below the range and not
    // a malformed text.
    static TConvertStatus StrToUInt8(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Accepts -32768 to 32767 and writes two bytes at `dest`, which may be at any alignment.
    static TConvertStatus StrToInt16(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Accepts 0 to 65535; "40000" is fine here and out of range for StrToInt16.
    static TConvertStatus StrToUInt16(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Accepts -2147483648 to 2147483647. A text such as "3000000000" fits the 64-bit parser, so
    // the narrower limit has to be tested after parsing.
    static TConvertStatus StrToInt32(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Accepts 0 to 4294967295, a range that also needs a 64-bit intermediate value to tell a
    // number too big from one that just fits.
    static TConvertStatus StrToUInt32(const std::string& text, void* dest, bool ignoreConvertErrors);
    // No narrowing follows the parse here, so a text beyond 64 bits has to be caught while it is
    // read; once the digits have wrapped, no later test could tell.
    static TConvertStatus StrToInt64(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Uses the full unsigned range, so the text has to go through InternalStrToUInt64: the signed
    // parser has no room for its upper half.
    static TConvertStatus StrToUInt64(const std::string& text, void* dest, bool ignoreConvertErrors);
    // A Single carries about seven significant decimal digits, so a text such as "0.1" is stored
    // as the nearest binary value and doesn't come back digit for digit when read at a higher
    // precision.
    static TConvertStatus StrToSingle(const std::string& text, void* dest, bool ignoreConvertErrors);
    // The wider format keeps 15 to 17 significant digits. A text with more digits than that is
    // rounded to the nearest double, which is inherent in the type and not a cut of the text.
    static TConvertStatus StrToDouble(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Writes the Extended format, whose size differs from that of a Double, so `dest` must be a
    // field of that very type.
    static TConvertStatus StrToExtended(const std::string& text, void* dest, bool ignoreConvertErrors);
    static TConvertStatus StrToBoolean(const std::string& text, void* dest, bool ignoreConvertErrors);
    // Stores the value times 10000 in eight bytes, so "1.5" becomes 15000. Two limits apply at
    // once: the target's precision and scale, and the eight bytes themselves, which end near
    // 922337203685477.58.
    static TConvertStatus StrToDecimalCurrency(const std::string& text, void* dest, int32_t precision,
                                               int32_t scale, bool ignoreConvertErrors);
    // Writes a packed decimal, which is not limited to the four fraction digits and the 64-bit
    // range of dtDecimalCurrency. Precision and scale belong to the target column, not to the
    // text.
    static TConvertStatus StrToDecimalBCD(const std::string& text, void* dest, int32_t precision,
                                          int32_t scale, bool ignoreConvertErrors);
    // Replaces the first "," or "." with the default (or the given) decimal separator.
    static void ReplaceDecimalSeparator(std::string& text);
    // Only the first of the two marks is replaced, whichever it is. With "." as separator "1,5"
    // becomes "1.5", but "1,234.5" becomes "1.234.5", which is no number; a text with thousands
    // separators has to lose them before this call.
    static void ReplaceDecimalSeparator(std::string& text, char separator);

    // ---- range-checked integer stores
    static TConvertStatus InternalInt32ToInt8(int32_t value, void* dest, bool ignoreConvertErrors);
    // Both bounds can fail: with the flag, -1 stores 0 and 300 stores 255. A plain cast would
    // store 255 and 44 instead, which is why narrowing goes through these routines.
    static TConvertStatus InternalInt32ToUInt8(int32_t value, void* dest, bool ignoreConvertErrors);
    // Checks against -32768 and 32767; with the flag, 40000 stores 32767 and keeps its sign, where
    // a cast would give -25536.
    static TConvertStatus InternalInt32ToInt16(int32_t value, void* dest, bool ignoreConvertErrors);
    // Checks against 0 and 65535. With the flag a negative value becomes 0 and a larger one 65535.
    static TConvertStatus InternalInt32ToUInt16(int32_t value, void* dest, bool ignoreConvertErrors);
    // Only a negative value can fail, since the largest Int32 is about half the largest UInt32.
    // The test must be made on the signed value: after conversion to unsigned, -1 is 4294967295
    // and looks valid.
    static TConvertStatus InternalInt32ToUInt32(int32_t value, void* dest, bool ignoreConvertErrors);
    // Again only negatives fail. With the flag -1 stores 0; an unchecked widening would store
    // 18446744073709551615.
    static TConvertStatus InternalInt32ToUInt64(int32_t value, void* dest, bool ignoreConvertErrors);
    // The comparison has to be made on the full 64 bits. Cutting the value to 32 bits first would
    // turn 4294967297 into 1 and let it pass.
    static TConvertStatus InternalInt64ToInt8(int64_t value, void* dest, bool ignoreConvertErrors);
    // Checks 0 to 255 on the 64-bit value; it also serves sources that were first reduced to
    // Int64, such as a float whose fraction was cut.
    static TConvertStatus InternalInt64ToUInt8(int64_t value, void* dest, bool ignoreConvertErrors);
    // Checks -32768 to 32767 and writes two bytes on success. Without the flag a failed check
    // leaves the old field content in place.
    static TConvertStatus InternalInt64ToInt16(int64_t value, void* dest, bool ignoreConvertErrors);
    // Checks 0 to 65535. Both bounds lie well inside Int64, so the comparison itself can't
    // overflow.
    static TConvertStatus InternalInt64ToUInt16(int64_t value, void* dest, bool ignoreConvertErrors);
    // Checks the Int32 limits: 2147483647 is stored as it is, and 2147483648 with the flag becomes
    // 2147483647.
    static TConvertStatus InternalInt64ToInt32(int64_t value, void* dest, bool ignoreConvertErrors);
    // Checks 0 to 4294967295. The upper bound must stay an unsigned or 64-bit constant; as an
    // Int32 it would be -1 and reject every valid value.
    static TConvertStatus InternalInt64ToUInt32(int64_t value, void* dest, bool ignoreConvertErrors);
    // Only the sign matters, as each non-negative Int64 fits. Values above 2^63 - 1 can't arrive
    // through this signed parameter and take the UInt64 route.
    static TConvertStatus InternalInt64ToUInt64(int64_t value, void* dest, bool ignoreConvertErrors);
    // With an unsigned source the lower bound can't fail, so 127 is the one limit. Comparing with
    // -128 in unsigned arithmetic would turn the bound into a huge number.
    static TConvertStatus InternalUInt64ToInt8(uint64_t value, void* dest, bool ignoreConvertErrors);
    // One limit, 255. The flag stores that bound for a larger value.
    static TConvertStatus InternalUInt64ToUInt8(uint64_t value, void* dest, bool ignoreConvertErrors);
    // One limit, 32767; a value of 65535 is out of range here and doesn't become -1.
    static TConvertStatus InternalUInt64ToInt16(uint64_t value, void* dest, bool ignoreConvertErrors);
    // One limit, 65535, tested before the value is cut to two bytes.
    static TConvertStatus InternalUInt64ToUInt16(uint64_t value, void* dest, bool ignoreConvertErrors);
    // One limit, 2147483647. A cast in place of the check would make 4294967295 into -1.
    static TConvertStatus InternalUInt64ToInt32(uint64_t value, void* dest, bool ignoreConvertErrors);
    // One limit, 4294967295; a value with any of its upper 32 bits set fails.
    static TConvertStatus InternalUInt64ToUInt32(uint64_t value, void* dest, bool ignoreConvertErrors);
    // Fails from 9223372036854775808 up. Both types have 64 bits, so without this check the bits
    // would be copied unchanged and the value would come out negative.
    static TConvertStatus InternalUInt64ToInt64(uint64_t value, void* dest, bool ignoreConvertErrors);

    // ---- to a 64-bit integer (no target written). Truncates toward zero and reports
    // csFractionTruncated for a lost fraction; csValueOutOfRange (value 0) for NaN and
    // for values that do not fit, 2^63 and 2^64 themselves included.
    static TConvertStatus InternalSingleToInt64(const void* source, int64_t& value);
    // A Single has 24 significant bits, so each one of magnitude 2^23 or more is a whole number
    // and a fraction can be lost only below that. The unsigned form exists because values from
    // 2^63 to just under 2^64 are valid here and not in the signed one.
    static TConvertStatus InternalSingleToUInt64(const void* source, uint64_t& value);
    // The limit has to be tested as "below 2^63". The largest Int64, 9223372036854775807, has no
    // double of its own and rounds up to 2^63, so a test with "not greater" would let 2^63
    // through, and converting that to int64_t is undefined in C++. NaN compares false with
    // everything and needs a test that rejects it as well.
    static TConvertStatus InternalDoubleToInt64(const void* source, int64_t& value);
    // The same trap sits at 2^64, to which 18446744073709551615 rounds as a double. A value that
    // passes is cut toward zero, so 2.9 gives 2 with csFractionTruncated.
    static TConvertStatus InternalDoubleToUInt64(const void* source, uint64_t& value);
    // The range is judged in the source's own precision. Going through a double first could round
    // a value just below 2^63 up to the limit and refuse it.
    static TConvertStatus InternalExtendedToInt64(const void* source, int64_t& value);
    // Same order as the other float forms: refuse NaN and out-of-range values first, convert
    // afterwards, since the conversion of a value that doesn't fit has no defined result.
    static TConvertStatus InternalExtendedToUInt64(const void* source, uint64_t& value);
    // Dividing the stored integer by 10000 gives the whole part, and a non-zero remainder is the
    // lost fraction: 15000 gives 1 and -15000 gives -1, both with csFractionTruncated. The
    // quotient is never beyond 922337203685477 in magnitude, so a range failure can't happen here.
    static TConvertStatus InternalDecimalCurrencyToInt64(const void* source, int64_t& value);
    // The source is signed, so a negative amount is the one thing that can fall outside the range:
    // -20000, which is -2, gives csValueOutOfRange and the value 0. The upper end of UInt64 is far
    // out of the source's reach.
    static TConvertStatus InternalDecimalCurrencyToUInt64(const void* source, uint64_t& value);
    // A value beyond the 64-bit range (or negative, unsigned) raises EConvertError.
    static TConvertStatus InternalBCDToInt64(const void* source, int64_t& value);
    // Accepts 2^63 to 2^64 - 1 as well, for which the signed form raises. Because overflow is an
    // exception here and not a status, a caller that has to honour IgnoreConvertErrors can't rely
    // on the returned value alone.
    static TConvertStatus InternalBCDToUInt64(const void* source, uint64_t& value);

    // ---- to dtDecimalCurrency (the 8-byte target written here)
    static TConvertStatus InternalDoubleToDecimalCurrency(double value, void* dest, int32_t precision,
                                                          int32_t scale, bool ignoreConvertErrors);
    // The amount arrives as a double, and most decimal amounts have no exact double: 4.35 times
    // 100 comes out as 434.99999999999994. A strict test for a fraction would report a loss for
    // such an amount, and cutting would store a value one unit too small, so amounts from a
    // Currency source must come through here and not through the Double form.
    static TConvertStatus InternalCurrencyToDecimalCurrency(double value, void* dest, int32_t precision,
                                                            int32_t scale, bool ignoreConvertErrors);
    // `value` already holds the value times 10000.
    static TConvertStatus InternalInt64ToDecimalCurrency(int64_t value, void* dest, int32_t precision,
                                                         int32_t scale, bool ignoreConvertErrors);
    // The target is a signed eight-byte integer, so an unsigned number above 9223372036854775807
    // can't be stored even when precision would allow it. That has to be tested before the value
    // is treated as signed.
    static TConvertStatus InternalUInt64ToDecimalCurrency(uint64_t value, void* dest, int32_t precision,
                                                          int32_t scale, bool ignoreConvertErrors);
    // The BCD is taken by value, so it can be re-scaled here without changing the caller's copy.
    // The target has four decimal places: 1.23456 can't be stored whole whatever scale is asked
    // for, and the integer part ends at 922337203685477.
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
    // Widening of a signed byte: each value fits, provided the byte is read as signed, so that FF
    // stays -1 and doesn't become 255.
    static TConvertStatus Int8ToInt16(TConvertInfo& convertInfo);
    // Signed to unsigned, so only negatives can fail; with the flag -1 becomes 0, not 65535.
    static TConvertStatus Int8ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToInt32(TConvertInfo& convertInfo);
    // The sign has to be checked before widening: once -1 is an unsigned 32-bit number, it is
    // 4294967295 and passes for valid.
    static TConvertStatus Int8ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToUInt64(TConvertInfo& convertInfo);
    // Exact for each Int8, as a Single holds whole numbers up to 2^24 without rounding.
    static TConvertStatus Int8ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToExtended(TConvertInfo& convertInfo);
    // -128 is stored as -1280000. The eight bytes always suffice, but a target of precision 2 has
    // no room for three digits, so the precision check still counts.
    static TConvertStatus Int8ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToBoolean(TConvertInfo& convertInfo);
    // "-128" needs four characters; for a shorter target the status is csValueOverflow and not a
    // string cut, since a number short of a digit would be a different number.
    static TConvertStatus Int8ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideString(TConvertInfo& convertInfo);
    // The target is not a character buffer but a slot with the address of one on the string heap,
    // so a write can allocate a buffer and release the old one.
    static TConvertStatus Int8ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToWideMemo(TConvertInfo& convertInfo);
    // The number's stored byte goes over, not its digits: 65 gives the one byte 41, not the text
    // "65". A reader must know the source type to get the number back.
    static TConvertStatus Int8ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToVarBinaryByRef(TConvertInfo& convertInfo);
    // The Variant keeps the integer kind, so a later conversion back needs no float step and loses
    // nothing.
    static TConvertStatus Int8ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int8ToBlob(TConvertInfo& convertInfo);
    // from UInt8
    static TConvertStatus UInt8ToInt8(TConvertInfo& convertInfo);
    // Each UInt8 fits in an Int16, so no check can fail; the byte must be read as unsigned, or 200
    // would arrive as -56.
    static TConvertStatus UInt8ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToExtended(TConvertInfo& convertInfo);
    // The largest value, 255, is stored as 2550000. Only the target's precision can stand in the
    // way.
    static TConvertStatus UInt8ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToBoolean(TConvertInfo& convertInfo);
    // Three characters hold the longest text, "255"; in a two-character target 99 fits and 100
    // gives csValueOverflow.
    static TConvertStatus UInt8ToString(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToWideMemo(TConvertInfo& convertInfo);
    // One byte goes over. The result can't be told from that of Int8ToFixedBinary: FF is 255 from
    // here and -1 from there.
    static TConvertStatus UInt8ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus UInt8ToBlob(TConvertInfo& convertInfo);
    // from Int16
    static TConvertStatus Int16ToInt8(TConvertInfo& convertInfo);
    // Both bounds matter: with the flag -1 stores 0 and 300 stores 255.
    static TConvertStatus Int16ToUInt8(TConvertInfo& convertInfo);
    // Source and target have the same width, so the bits would fit in each case; the check is what
    // keeps -1 from turning into 65535.
    static TConvertStatus Int16ToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToUInt64(TConvertInfo& convertInfo);
    // Still exact, since 32768 lies well below 2^24.
    static TConvertStatus Int16ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToBoolean(TConvertInfo& convertInfo);
    // Up to six characters, for "-32768"; the sign counts toward the target's length.
    static TConvertStatus Int16ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToWideMemo(TConvertInfo& convertInfo);
    // The two bytes go over in memory order, low byte first: 258 gives 02 01. Comparing such
    // binaries byte by byte therefore doesn't sort them by number.
    static TConvertStatus Int16ToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToVariant(TConvertInfo& convertInfo);
    static TConvertStatus Int16ToBlob(TConvertInfo& convertInfo);
    // from UInt16
    static TConvertStatus UInt16ToInt8(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt8(TConvertInfo& convertInfo);
    // Same width, other sign rule: 32768 and above fail, and with the flag 40000 becomes 32767
    // instead of -25536.
    static TConvertStatus UInt16ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToUInt64(TConvertInfo& convertInfo);
    // Exact for each UInt16, the largest being 65535.
    static TConvertStatus UInt16ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToExtended(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt16ToBoolean(TConvertInfo& convertInfo);
    // Five characters hold the longest text, "65535".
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
    // The check runs on all 32 bits, so 256 fails; a cut to one byte would make it 0.
    static TConvertStatus Int32ToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToInt16(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt16(TConvertInfo& convertInfo);
    // Negatives fail; everything else has the same bits in both types.
    static TConvertStatus Int32ToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToUInt64(TConvertInfo& convertInfo);
    // The first integer source here whose values don't all fit a Single exactly: above 2^24
    // neighbouring whole numbers share one float, so 16777217 is stored as 16777216.
    static TConvertStatus Int32ToSingle(TConvertInfo& convertInfo);
    // Always exact, since a Double holds whole numbers up to 2^53. This is the target to choose
    // when a 32-bit number must come back unchanged.
    static TConvertStatus Int32ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToExtended(TConvertInfo& convertInfo);
    // The product with 10000 has to be formed in 64 bits: 2147483647 becomes 21474836470000, far
    // beyond a 32-bit integer.
    static TConvertStatus Int32ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToBoolean(TConvertInfo& convertInfo);
    // Up to eleven characters with the sign.
    static TConvertStatus Int32ToString(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideString(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToMemo(TConvertInfo& convertInfo);
    static TConvertStatus Int32ToWideMemo(TConvertInfo& convertInfo);
    // Four bytes, low byte first: 1 gives 01 00 00 00.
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
    // From 2147483648 up the value fails; with the flag 3000000000 becomes 2147483647.
    static TConvertStatus UInt32ToInt32(TConvertInfo& convertInfo);
    // Each value fits, as long as the four bytes are widened without sign extension; read as
    // signed, 4294967295 would arrive as -1.
    static TConvertStatus UInt32ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToUInt64(TConvertInfo& convertInfo);
    // Rounds above 2^24, as any 32-bit integer does in a Single.
    static TConvertStatus UInt32ToSingle(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt32ToExtended(TConvertInfo& convertInfo);
    // 4294967295 becomes 42949672950000, which again calls for a 64-bit product.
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
    // The value has to be compared in 64 bits before it is cut: the low half of 4294967296 is 0
    // and would pass.
    static TConvertStatus Int64ToInt32(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToUInt32(TConvertInfo& convertInfo);
    // Fails only for negatives; with the flag these become 0.
    static TConvertStatus Int64ToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToSingle(TConvertInfo& convertInfo);
    // Exact only up to 2^53: 9007199254740993 is stored as 9007199254740992. Keys and other
    // identifiers sent through a Double can therefore merge with their neighbours.
    static TConvertStatus Int64ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToExtended(TConvertInfo& convertInfo);
    // Can overflow by the factor alone: 1000000000000000 times 10000 is 10^19, more than the 9.22
    // x 10^18 of a signed 64-bit integer. The limit must be tested before multiplying, since
    // signed overflow is undefined in C++.
    static TConvertStatus Int64ToDecimalCurrency(TConvertInfo& convertInfo);
    // A packed decimal takes the nineteen digits of an Int64 without the factor of 10000, so
    // amounts that overflow dtDecimalCurrency can still be stored here if the precision allows.
    static TConvertStatus Int64ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus Int64ToBoolean(TConvertInfo& convertInfo);
    // Twenty characters hold the smallest value with its sign.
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
    // Same width, so the check is the one thing that separates a value of 2^63 or more from a
    // negative number.
    static TConvertStatus UInt64ToInt64(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToSingle(TConvertInfo& convertInfo);
    // Rounds above 2^53. The largest value, 18446744073709551615, becomes 2^64 and would be out of
    // range on the way back.
    static TConvertStatus UInt64ToDouble(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToExtended(TConvertInfo& convertInfo);
    // Two limits lie close together here: the factor of 10000 and the signed target. The largest
    // whole number that fits is 922337203685477, although the source goes up to twenty digits.
    static TConvertStatus UInt64ToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus UInt64ToBoolean(TConvertInfo& convertInfo);
    // Up to twenty digits, and no sign; a target sized for nineteen-digit signed numbers is one
    // short.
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
    // Reduces the float to a 64-bit integer first and checks the narrow range afterwards, so two
    // statuses can arise, one for a lost fraction and one for the range.
    static TConvertStatus SingleToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt16(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt32(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus SingleToInt64(TConvertInfo& convertInfo);
    static TConvertStatus SingleToUInt64(TConvertInfo& convertInfo);
    // The widening is exact, which makes the rounding of the Single visible: a stored 0.1 shows up
    // as 0.10000000149011612.
    static TConvertStatus SingleToDouble(TConvertInfo& convertInfo);
    static TConvertStatus SingleToExtended(TConvertInfo& convertInfo);
    // The four decimal places of the target are finer than a large Single: with about seven
    // significant digits, 123456.78 is already rounded in the source.
    static TConvertStatus SingleToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus SingleToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus SingleToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus SingleToString(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideString(TConvertInfo& convertInfo);
    static TConvertStatus SingleToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToMemo(TConvertInfo& convertInfo);
    static TConvertStatus SingleToWideMemo(TConvertInfo& convertInfo);
    // The four bytes of the float go over unchanged: 1.0 gives 00 00 80 3F, not the text "1".
    static TConvertStatus SingleToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus SingleToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus SingleToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SingleToVarBinaryByRef(TConvertInfo& convertInfo);
    // The Variant holds a Double, so the type of the source isn't kept, though its value is.
    static TConvertStatus SingleToVariant(TConvertInfo& convertInfo);
    static TConvertStatus SingleToBlob(TConvertInfo& convertInfo);
    // from Double
    static TConvertStatus DoubleToInt8(TConvertInfo& convertInfo);
    // 255.9 is cut to 255 and fits, with the fraction reported; 256.0 has no fraction and is out
    // of range. The cut comes first, so the range is judged on the whole number.
    static TConvertStatus DoubleToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToUInt64(TConvertInfo& convertInfo);
    // Two things can happen: values beyond about 3.4 x 10^38 don't fit at all, and others are
    // rounded to seven or so digits.
    static TConvertStatus DoubleToSingle(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToExtended(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToDecimalCurrency(TConvertInfo& convertInfo);
    // The source is a money amount kept as a double, and the four decimal places of the target are
    // the natural resolution of such an amount. Using the general Double converter for these
    // fields would report a lost fraction where none exists.
    static TConvertStatus CurrencyToDecimalCurrency(TConvertInfo& convertInfo);
    // Decimal digits are made from a binary fraction here, so the target's scale decides how much
    // of the double's own rounding becomes visible.
    static TConvertStatus DoubleToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToString(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToWideMemo(TConvertInfo& convertInfo);
    // Eight bytes of the float, so 1.0 gives 00 00 00 00 00 00 F0 3F. A dtCurrency source served
    // by this converter gives the same layout, not a scaled integer.
    static TConvertStatus DoubleToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DoubleToBlob(TConvertInfo& convertInfo);
    // from Extended
    static TConvertStatus ExtendedToInt8(TConvertInfo& convertInfo);
    // Refuses NaN and values outside 64 bits before any cut; with the flag such a value becomes 0,
    // while one that only misses the UInt8 range becomes the nearer bound.
    static TConvertStatus ExtendedToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt16(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt32(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToInt64(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToSingle(TConvertInfo& convertInfo);
    // Rounds to the nearest double when the source has more bits, so a trip to Double and back
    // need not give the same Extended.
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
    // The Variant takes a Double, so precision beyond that of a Double is gone once the value is
    // in the Variant.
    static TConvertStatus ExtendedToVariant(TConvertInfo& convertInfo);
    static TConvertStatus ExtendedToBlob(TConvertInfo& convertInfo);
    // from DecimalCurrency
    static TConvertStatus DecimalCurrencyToInt8(TConvertInfo& convertInfo);
    // The stored integer is divided by 10000 before the range check: 2560000 is 256 and fails,
    // although a check of the raw integer would refuse 30000, which is only 3.
    static TConvertStatus DecimalCurrencyToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt32(TConvertInfo& convertInfo);
    // Can't fail on range, since the division leaves at most fifteen digits; a non-zero remainder
    // is still reported as a lost fraction.
    static TConvertStatus DecimalCurrencyToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToSingle(TConvertInfo& convertInfo);
    // The stored integer has to be divided by 10000, so 15000 gives 1.5. Amounts such as 0.1
    // become the nearest double, and large ones near the 64-bit limit lose their last digits.
    static TConvertStatus DecimalCurrencyToDouble(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToExtended(TConvertInfo& convertInfo);
    // Not a plain copy although both sides have the same format, since the target may have a
    // smaller scale. With scale 2 the divisor is 100: a stored 12345, which is 1.2345, leaves a
    // remainder of 45, and cutting it gives 12300, the stored form of 1.23. At scale 4 nothing is
    // cut.
    static TConvertStatus DecimalCurrencyToDecimalCurrency(TConvertInfo& convertInfo);
    // Moves from an implied four places to the target's scale; with precision 18 and scale 4 each
    // digit fits except in amounts with more than fourteen integer digits.
    static TConvertStatus DecimalCurrencyToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToBoolean(TConvertInfo& convertInfo);
    // The text carries no padding to four places by itself: 15000 reads "1.5".
    static TConvertStatus DecimalCurrencyToString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToWideMemo(TConvertInfo& convertInfo);
    // The scaled integer goes over as it is stored: 1.5 is 15000 and gives 98 3A followed by six
    // zero bytes. Whoever reads the binary has to know about the factor.
    static TConvertStatus DecimalCurrencyToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DecimalCurrencyToBlob(TConvertInfo& convertInfo);
    // from DecimalBCD
    static TConvertStatus DecimalBCDToInt8(TConvertInfo& convertInfo);
    // The integer part is found first and the narrow range checked afterwards, so a decimal of
    // moderate size ends in a status, where one beyond the 64-bit range meets a routine that
    // raises.
    static TConvertStatus DecimalBCDToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToInt32(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt32(TConvertInfo& convertInfo);
    // The fraction is cut, not rounded: 2.9 gives 2 with csFractionTruncated, and an integer part
    // that fits is never changed.
    static TConvertStatus DecimalBCDToInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToSingle(TConvertInfo& convertInfo);
    // Packed decimals can carry more digits than a Double, so this target may round where
    // DecimalBCDToString would show the digits themselves.
    static TConvertStatus DecimalBCDToDouble(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToExtended(TConvertInfo& convertInfo);
    // The target's four places and its 64-bit range apply on top of the column's precision and
    // scale, so a decimal valid in its own column may not fit here.
    static TConvertStatus DecimalBCDToDecimalCurrency(TConvertInfo& convertInfo);
    // Goes beyond a byte copy because the two columns can differ in precision and scale: 123.456
    // sent to precision 5 and scale 2 keeps three integer digits and loses the 6.
    static TConvertStatus DecimalBCDToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToWideMemo(TConvertInfo& convertInfo);
    // The packed form itself goes over, with the layout of TBcd and not the digits as characters,
    // so the result is of use only to a reader that knows this layout.
    static TConvertStatus DecimalBCDToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DecimalBCDToBlob(TConvertInfo& convertInfo);

    // ---- converters from text, Booleans, GUIDs, dates, BLOBs, binaries and Variants
    //
    // Text sources hand their text (UTF-16 converted to UTF-8 first) to the parsers
    // above or copy it; an 8-bit target cut with the flag set ends on a character
    // boundary of converted text. Boolean sources give 1/0, "True"/"False" and -1/0;
    // GUIDs are copied as text or decoded into their 16 bytes in text order. Date and
    // time sources render with the format shortened to the capacity (an invalid value
    // writes nothing unless the flag is set) and move through the time stamp. BLOB,
    // binary and Variant sources give their bytes to fixed-size targets (the size must
    // match; dates and timestamps are checked before anything is written) and their
    // text or bytes to the others. Variant sources convert by the Variant's own rules
    // and report a refusal as the target's invalid-value status; with the flag the
    // substitute of a date target is 1899-12-30 00:00.
    // from String
    static TConvertStatus StringToInt8(TConvertInfo& convertInfo);
    // The text is parsed, not copied: "255" gives the single byte FF. Compare FixedBinaryToUInt8,
    // where the bytes themselves are the value.
    static TConvertStatus StringToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus StringToInt16(TConvertInfo& convertInfo);
    static TConvertStatus StringToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus StringToInt32(TConvertInfo& convertInfo);
    static TConvertStatus StringToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus StringToInt64(TConvertInfo& convertInfo);
    static TConvertStatus StringToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus StringToSingle(TConvertInfo& convertInfo);
    // Takes a number with a decimal mark, so unlike the integer targets it can keep the whole of
    // "12.7".
    static TConvertStatus StringToDouble(TConvertInfo& convertInfo);
    static TConvertStatus StringToExtended(TConvertInfo& convertInfo);
    // "1.5" becomes 15000 without passing through a narrower type; scale decides whether the
    // digits after the point can be kept.
    static TConvertStatus StringToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus StringToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus StringToBoolean(TConvertInfo& convertInfo);
    // A text with a time of day loses it, and the status csDataTruncated tells so even though the
    // date was stored.
    static TConvertStatus StringToDate(TConvertInfo& convertInfo);
    static TConvertStatus StringToTime(TConvertInfo& convertInfo);
    static TConvertStatus StringToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus StringToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus StringToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // The target is a braced text of 38 characters, so a text without braces grows by two on the
    // way.
    static TConvertStatus StringToGuid(TConvertInfo& convertInfo);
    static TConvertStatus StringToString(TConvertInfo& convertInfo);
    static TConvertStatus StringToStringByRef(TConvertInfo& convertInfo);
    // The text changes its encoding, so byte count and character count differ: a letter such as
    // "é" takes two bytes in the source and one unit in the target. Lengths measured on the source
    // are no measure for the target.
    static TConvertStatus StringToWideString(TConvertInfo& convertInfo);
    static TConvertStatus StringToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringToMemo(TConvertInfo& convertInfo);
    static TConvertStatus StringToWideMemo(TConvertInfo& convertInfo);
    // The characters' bytes are copied without any parsing, so the text "65" gives 36 35, while
    // Int8ToFixedBinary gives 41 for the number 65.
    static TConvertStatus StringToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus StringToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus StringToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringToVariant(TConvertInfo& convertInfo);
    // from StringByRef
    static TConvertStatus StringByRefToInt8(TConvertInfo& convertInfo);
    // The source field holds the address of the text and not the text, so it must be followed once
    // before parsing; after that the rules are those of the String source.
    static TConvertStatus StringByRefToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToInt16(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToInt32(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToInt64(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToSingle(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToDouble(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToExtended(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToDate(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToTime(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToSQLTimeStampOffset(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToGuid(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToString(TConvertInfo& convertInfo);
    // Must give the target a buffer of its own. Copying the slot would leave two fields with one
    // address, and since a write to a by-reference target gives its old buffer back, the next
    // write to either would release the text of the other.
    static TConvertStatus StringByRefToStringByRef(TConvertInfo& convertInfo);
    // Joins an indirection on the source side with a change of encoding: the text is fetched
    // through the slot and stored as UTF-16 units in the record.
    static TConvertStatus StringByRefToWideString(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToMemo(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus StringByRefToVariant(TConvertInfo& convertInfo);
    // from WideString
    static TConvertStatus WideStringToInt8(TConvertInfo& convertInfo);
    // Numbers are made of ASCII characters, so the change to UTF-8 before parsing can't alter a
    // valid one; a stray surrogate becomes "?" and makes the text unreadable as a number.
    static TConvertStatus WideStringToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToSingle(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToDouble(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToExtended(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToDate(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToTime(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToSQLTimeStampOffset(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToGuid(TConvertInfo& convertInfo);
    // The text can grow in bytes: a euro sign is one unit in the source and three bytes in the
    // target, and a surrogate pair of two units becomes four bytes. A target with as many bytes as
    // the source has units is therefore large enough only for plain ASCII.
    static TConvertStatus WideStringToString(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToStringByRef(TConvertInfo& convertInfo);
    // Both sides are UTF-16, so no conversion takes place and unpaired surrogates aren't replaced
    // on the way.
    static TConvertStatus WideStringToWideString(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToMemo(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToBlob(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringToVariant(TConvertInfo& convertInfo);
    // from WideStringByRef
    static TConvertStatus WideStringByRefToInt8(TConvertInfo& convertInfo);
    // Follows the slot to a UTF-16 buffer, converts to UTF-8 and parses; the field itself is only
    // eight bytes, whatever the length of the text.
    static TConvertStatus WideStringByRefToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToSingle(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToDouble(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToExtended(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToDate(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToTime(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToSQLTimeStampOffset(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToGuid(TConvertInfo& convertInfo);
    // After the conversion the length must be counted anew in bytes, since the length kept for the
    // source counts UTF-16 units.
    static TConvertStatus WideStringByRefToString(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToWideString(TConvertInfo& convertInfo);
    // As with 8-bit text, the target needs its own heap buffer; the address in the source slot
    // stays the property of the source field.
    static TConvertStatus WideStringByRefToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToMemo(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToBlob(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus WideStringByRefToVariant(TConvertInfo& convertInfo);
    // from Boolean
    static TConvertStatus BooleanToInt8(TConvertInfo& convertInfo);
    // Gives 0 or 1, values that fit each numeric target, so no range check can fail.
    static TConvertStatus BooleanToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToInt16(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToInt32(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToInt64(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToSingle(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToDouble(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToExtended(TConvertInfo& convertInfo);
    // True is stored as 10000, the value 1 in the four-place form; a stored 1 would mean 0.0001.
    static TConvertStatus BooleanToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToDecimalBCD(TConvertInfo& convertInfo);
    // "False" is longer than "True", so a target of four characters accepts one value and is too
    // short for the other.
    static TConvertStatus BooleanToString(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToStringByRef(TConvertInfo& convertInfo);
    // Both words are plain ASCII, so they take as many UTF-16 units as they would take bytes.
    static TConvertStatus BooleanToWideString(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToMemo(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToVariant(TConvertInfo& convertInfo);
    static TConvertStatus BooleanToBlob(TConvertInfo& convertInfo);
    // from Guid
    static TConvertStatus GuidToString(TConvertInfo& convertInfo);
    // A GUID source is already text, so nothing is decoded: the 38 characters go into a heap
    // buffer and the slot gets its address.
    static TConvertStatus GuidToStringByRef(TConvertInfo& convertInfo);
    // The characters of a GUID text are ASCII, so the wide form has 38 units as well.
    static TConvertStatus GuidToWideString(TConvertInfo& convertInfo);
    static TConvertStatus GuidToWideStringByRef(TConvertInfo& convertInfo);
    // Sixteen bytes in the order in which the digits are written: a text that starts with
    // {00112233 gives 00 11 22 33. A GUID structure in memory on a little-endian machine starts
    // with 33 22 11 00, so the two forms must not be mixed.
    static TConvertStatus GuidToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus GuidToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus GuidToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus GuidToVarBinaryByRef(TConvertInfo& convertInfo);
    // from Date
    static TConvertStatus DateToDateTime(TConvertInfo& convertInfo);
    // The stored day number becomes year, month and day, so 730120 gives 2000-01-01; the time
    // fields have nothing to take from the source.
    static TConvertStatus DateToSQLTimeStamp(TConvertInfo& convertInfo);
    // The zone has to come from somewhere other than the source, as a bare day carries none; the
    // result can therefore differ between machines.
    static TConvertStatus DateToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // Formatting may shorten a time format to the capacity, but a date format has no such optional
    // tail, so a short target is more likely to end in a cut.
    static TConvertStatus DateToString(TConvertInfo& convertInfo);
    static TConvertStatus DateToStringByRef(TConvertInfo& convertInfo);
    // Formats as 8-bit text first and widens the result afterwards, so month names from the format
    // settings can change their length between the two forms.
    static TConvertStatus DateToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DateToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DateToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus DateToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DateToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DateToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DateToBlob(TConvertInfo& convertInfo);
    // from Time
    static TConvertStatus TimeToDateTime(TConvertInfo& convertInfo);
    // The source counts milliseconds of one day, 0 to 86399999, so a value outside that range is
    // no time and must be refused before it is split into hours, minutes and seconds.
    static TConvertStatus TimeToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus TimeToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // A format is cut until it fits, as far as it can be: for eight characters "hh:nn:ss.zzz"
    // first loses its z's, then the ".", and "hh:nn:ss" remains. The fraction is dropped before
    // the seconds are.
    static TConvertStatus TimeToString(TConvertInfo& convertInfo);
    static TConvertStatus TimeToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus TimeToWideString(TConvertInfo& convertInfo);
    static TConvertStatus TimeToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus TimeToMemo(TConvertInfo& convertInfo);
    static TConvertStatus TimeToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus TimeToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus TimeToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus TimeToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus TimeToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus TimeToVariant(TConvertInfo& convertInfo);
    static TConvertStatus TimeToBlob(TConvertInfo& convertInfo);
    // from DateTime
    static TConvertStatus DateTimeToDate(TConvertInfo& convertInfo);
    // Takes the milliseconds left after the whole days. For 63082389600000, which is 2000-01-01
    // 06:00, that is 21600000, and since the dropped date isn't 1899-12-30 the status is
    // csDataTruncated.
    static TConvertStatus DateTimeToTime(TConvertInfo& convertInfo);
    // The double is exact to the millisecond: even for 9999-12-31 the count stays near 3.2 x
    // 10^14, far below 2^53. A non-finite or far-off number has to be refused before it is cut
    // into days.
    static TConvertStatus DateTimeToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // At midnight the default form leaves the time out, so the length of the text depends on the
    // value and not just on the format.
    static TConvertStatus DateTimeToString(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToWideString(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToMemo(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToVariant(TConvertInfo& convertInfo);
    static TConvertStatus DateTimeToBlob(TConvertInfo& convertInfo);
    // from SQLTimeStamp
    static TConvertStatus SQLTimeStampToDate(TConvertInfo& convertInfo);
    // Drops the date and reports it, unless it is 1899-12-30, the date that stands for "no date"
    // here. Fractions finer than a millisecond have no place in the target.
    static TConvertStatus SQLTimeStampToTime(TConvertInfo& convertInfo);
    // The record is checked first; fields that form no date must not reach the day arithmetic,
    // where month 13 would give a plausible but wrong day.
    static TConvertStatus SQLTimeStampToDateTime(TConvertInfo& convertInfo);
    // The record has no zone, so the machine's current offset is attached. The digits of date and
    // time mean local time from then on.
    static TConvertStatus SQLTimeStampToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // The number of fraction digits is a property of the column, so the same record may print with
    // or without a fraction.
    static TConvertStatus SQLTimeStampToString(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToWideString(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToMemo(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampToBlob(TConvertInfo& convertInfo);
    // from SQLTimeStampOffset
    static TConvertStatus SQLTimeStampOffsetToDate(TConvertInfo& convertInfo);
    // The value is first brought to the machine's zone, so the result can differ from the hour
    // written in the record.
    static TConvertStatus SQLTimeStampOffsetToTime(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToDateTime(TConvertInfo& convertInfo);
    // Keeps the instant and not the digits: 01:00 at +02:00 read on a machine at +00:00 is 23:00
    // of the day before, so even the date can change.
    static TConvertStatus SQLTimeStampOffsetToSQLTimeStamp(TConvertInfo& convertInfo);
    // The zone is part of the text, a blank and six characters more than the plain timestamp,
    // which a target's capacity has to allow for.
    static TConvertStatus SQLTimeStampOffsetToString(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToWideString(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToMemo(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToWideMemo(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus SQLTimeStampOffsetToBlob(TConvertInfo& convertInfo);
    // from Blob
    static TConvertStatus BlobToInt8(TConvertInfo& convertInfo);
    // The BLOB must hold exactly the bytes of the target type, or be empty, which gives zero. A
    // BLOB with the text "1" has one byte and so passes the size test, but gives 49, the
    // character's code.
    static TConvertStatus BlobToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus BlobToInt16(TConvertInfo& convertInfo);
    static TConvertStatus BlobToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus BlobToInt32(TConvertInfo& convertInfo);
    static TConvertStatus BlobToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus BlobToInt64(TConvertInfo& convertInfo);
    static TConvertStatus BlobToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus BlobToSingle(TConvertInfo& convertInfo);
    static TConvertStatus BlobToDouble(TConvertInfo& convertInfo);
    static TConvertStatus BlobToExtended(TConvertInfo& convertInfo);
    static TConvertStatus BlobToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus BlobToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus BlobToBoolean(TConvertInfo& convertInfo);
    // Size alone is not enough for a date: four bytes always form an integer, but not always a day
    // in the calendar, so the value is checked before anything is stored.
    static TConvertStatus BlobToDate(TConvertInfo& convertInfo);
    static TConvertStatus BlobToTime(TConvertInfo& convertInfo);
    static TConvertStatus BlobToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus BlobToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus BlobToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // Shares its name with the helper that takes offsets and lengths; the argument list decides
    // which of the two is called. This one takes its data from the TConvertInfo.
    static TConvertStatus BlobToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus BlobToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus BlobToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus BlobToVarBinaryByRef(TConvertInfo& convertInfo);
    // The content is copied as bytes, as a BLOB carries no type that would tell a number from a
    // text.
    static TConvertStatus BlobToVariant(TConvertInfo& convertInfo);
    // Needs a whole number of UTF-16 units, two bytes each, so lengths in bytes and in characters
    // differ by a factor of two.
    static TConvertStatus BlobToWideString(TConvertInfo& convertInfo);
    static TConvertStatus BlobToWideStringByRef(TConvertInfo& convertInfo);
    // from Memo
    static TConvertStatus MemoToInt8(TConvertInfo& convertInfo);
    // Unlike BlobToUInt8 this reads the memo as text: a memo with "49" gives 49, while a BLOB with
    // these two bytes has the wrong size for the target.
    static TConvertStatus MemoToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus MemoToInt16(TConvertInfo& convertInfo);
    static TConvertStatus MemoToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus MemoToInt32(TConvertInfo& convertInfo);
    static TConvertStatus MemoToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus MemoToInt64(TConvertInfo& convertInfo);
    static TConvertStatus MemoToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus MemoToSingle(TConvertInfo& convertInfo);
    static TConvertStatus MemoToDouble(TConvertInfo& convertInfo);
    static TConvertStatus MemoToExtended(TConvertInfo& convertInfo);
    static TConvertStatus MemoToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus MemoToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus MemoToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus MemoToDate(TConvertInfo& convertInfo);
    // The memo's text goes through the same reading as a String source, so a text that is too long
    // for a time simply fails to parse.
    static TConvertStatus MemoToTime(TConvertInfo& convertInfo);
    static TConvertStatus MemoToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus MemoToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus MemoToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // A memo can be far longer than a string field, so a cut is the ordinary case here; without
    // IgnoreConvertErrors the target then keeps its old content.
    static TConvertStatus MemoToString(TConvertInfo& convertInfo);
    static TConvertStatus MemoToStringByRef(TConvertInfo& convertInfo);
    // The content is 8-bit and has to be widened, so a limit in target characters doesn't name a
    // byte position in the memo.
    static TConvertStatus MemoToWideString(TConvertInfo& convertInfo);
    static TConvertStatus MemoToWideStringByRef(TConvertInfo& convertInfo);
    // from WideMemo
    static TConvertStatus WideMemoToInt8(TConvertInfo& convertInfo);
    // The content is UTF-16, so the handle must name a memo of that kind; reading one as 8-bit
    // text would put a zero byte after each ASCII character.
    static TConvertStatus WideMemoToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToSingle(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToDouble(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToExtended(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToDate(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToTime(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // Converts to UTF-8 before the capacity is applied, and a cut ends on a character boundary, so
    // the result can be a byte or more shorter than the target allows.
    static TConvertStatus WideMemoToString(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToStringByRef(TConvertInfo& convertInfo);
    // No conversion, but a cut by units; the capacity counts a character beyond U+FFFF as two.
    static TConvertStatus WideMemoToWideString(TConvertInfo& convertInfo);
    static TConvertStatus WideMemoToWideStringByRef(TConvertInfo& convertInfo);
    // from FixedBinary
    static TConvertStatus FixedBinaryToInt8(TConvertInfo& convertInfo);
    // The bytes are taken as the stored value, not read as digits, and the field must be one byte
    // long. A longer fixed binary fails even if its extra bytes are zero.
    static TConvertStatus FixedBinaryToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToInt16(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToInt32(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToUInt32(TConvertInfo& convertInfo);
    // Needs exactly eight bytes, low byte first; each bit pattern is a valid Int64, so the length
    // is the one thing to check.
    static TConvertStatus FixedBinaryToInt64(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToSingle(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToDouble(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToExtended(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToBoolean(TConvertInfo& convertInfo);
    // The four bytes are tried out as a day number before the target is touched, so a refused
    // value leaves the old date in place.
    static TConvertStatus FixedBinaryToDate(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToTime(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // A fixed binary is always filled to its full length, so zero bytes at its end can't be told
    // from padding and are dropped; a text that really ended in zero bytes would lose them.
    static TConvertStatus FixedBinaryToString(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToWideString(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToFixedBinary(TConvertInfo& convertInfo);
    // The variable target records a length, and the whole fixed length goes over, padding
    // included, as nothing in the source says where the data ended.
    static TConvertStatus FixedBinaryToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToVariant(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryToBlob(TConvertInfo& convertInfo);
    // Turns sixteen raw bytes into the braced text, byte by byte from the left, the reverse of
    // GuidToFixedBinary. Bytes copied from a GUID structure would show their first three groups
    // reversed.
    static TConvertStatus FixedBinaryToGuid(TConvertInfo& convertInfo);
    // from VarBinary
    static TConvertStatus VarBinaryToInt8(TConvertInfo& convertInfo);
    // A var binary brings its own length, so the size test compares that stored length and not the
    // capacity of the field.
    static TConvertStatus VarBinaryToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToInt16(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToInt32(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToInt64(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToSingle(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToDouble(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToExtended(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToDate(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToTime(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // Zero bytes at the end stay, unlike in the fixed form, because the stored length says that
    // they belong to the data.
    static TConvertStatus VarBinaryToString(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToWideString(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToWideStringByRef(TConvertInfo& convertInfo);
    // The source can be shorter than the target, and the rest of a fixed field has no length to
    // mark it; from then on the original length is lost.
    static TConvertStatus VarBinaryToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToVariant(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryToBlob(TConvertInfo& convertInfo);
    // Sixteen bytes must be the actual length, not merely the capacity of the field.
    static TConvertStatus VarBinaryToGuid(TConvertInfo& convertInfo);
    // from FixedBinaryByRef
    static TConvertStatus FixedBinaryByRefToInt8(TConvertInfo& convertInfo);
    // The record holds an address; the length has to come with the field description, as for a
    // fixed binary in the record.
    static TConvertStatus FixedBinaryByRefToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToInt16(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToInt32(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToInt64(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToSingle(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToDouble(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToExtended(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToDate(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToTime(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToSQLTimeStampOffset(TConvertInfo& convertInfo);
    // Follows the slot and then treats the bytes as the in-record fixed form does, with trailing
    // zero bytes dropped.
    static TConvertStatus FixedBinaryByRefToString(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToWideString(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToWideStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToVarBinary(TConvertInfo& convertInfo);
    // Copies the bytes into a buffer that belongs to the target slot. Two slots with one address
    // would each give the same buffer back on their next write.
    static TConvertStatus FixedBinaryByRefToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToVariant(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToBlob(TConvertInfo& convertInfo);
    static TConvertStatus FixedBinaryByRefToGuid(TConvertInfo& convertInfo);
    // from VarBinaryByRef
    static TConvertStatus VarBinaryByRefToInt8(TConvertInfo& convertInfo);
    // Combines an indirection with a length that travels with the data, so the slot has to be
    // followed before the size can be compared.
    static TConvertStatus VarBinaryByRefToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToInt16(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToInt32(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToInt64(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToSingle(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToDouble(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToExtended(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToBoolean(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToDate(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToTime(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToDateTime(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToSQLTimeStamp(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToSQLTimeStampOffset(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToString(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToWideString(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToWideStringByRef(TConvertInfo& convertInfo);
    // The stored length disappears on this route, as the fixed target has no place for it; a
    // shorter source can't later be told from one that ended in zeros.
    static TConvertStatus VarBinaryByRefToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToFixedBinaryByRef(TConvertInfo& convertInfo);
    // Length and bytes are copied into a new buffer for the target, so later writes to the source
    // field don't show in the target.
    static TConvertStatus VarBinaryByRefToVarBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToVariant(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToBlob(TConvertInfo& convertInfo);
    static TConvertStatus VarBinaryByRefToGuid(TConvertInfo& convertInfo);
    // from Variant
    static TConvertStatus VariantToInt8(TConvertInfo& convertInfo);
    // The Variant is converted by its own rules first and the result is stored afterwards, so what
    // counts as a number, a text like "12" for example, isn't decided by the parsers above.
    static TConvertStatus VariantToUInt8(TConvertInfo& convertInfo);
    static TConvertStatus VariantToInt16(TConvertInfo& convertInfo);
    static TConvertStatus VariantToUInt16(TConvertInfo& convertInfo);
    static TConvertStatus VariantToInt32(TConvertInfo& convertInfo);
    static TConvertStatus VariantToUInt32(TConvertInfo& convertInfo);
    static TConvertStatus VariantToInt64(TConvertInfo& convertInfo);
    static TConvertStatus VariantToUInt64(TConvertInfo& convertInfo);
    static TConvertStatus VariantToSingle(TConvertInfo& convertInfo);
    // Numeric Variants convert directly; for text the Variant's rules decide, and a refusal comes
    // back as a status and not as an exception from the Variant code.
    static TConvertStatus VariantToDouble(TConvertInfo& convertInfo);
    static TConvertStatus VariantToExtended(TConvertInfo& convertInfo);
    // The scaled form is built from the converted value, so an amount held as a double brings its
    // binary rounding along.
    static TConvertStatus VariantToDecimalCurrency(TConvertInfo& convertInfo);
    static TConvertStatus VariantToDecimalBCD(TConvertInfo& convertInfo);
    static TConvertStatus VariantToBoolean(TConvertInfo& convertInfo);
    // A Variant date is a double counting days from 1899-12-30, while the stored form counts from
    // 0001-01-01; the two differ by 693594, so 36526 becomes 730120.
    static TConvertStatus VariantToDate(TConvertInfo& convertInfo);
    static TConvertStatus VariantToTime(TConvertInfo& convertInfo);
    static TConvertStatus VariantToDateTime(TConvertInfo& convertInfo);
    // Takes the text the Variant gives for its value, so numbers and dates arrive in the Variant's
    // own form and not in that of SingleToStr or DateToStr.
    static TConvertStatus VariantToString(TConvertInfo& convertInfo);
    static TConvertStatus VariantToStringByRef(TConvertInfo& convertInfo);
    static TConvertStatus VariantToWideString(TConvertInfo& convertInfo);
    static TConvertStatus VariantToWideStringByRef(TConvertInfo& convertInfo);
    // Takes the bytes held by the Variant, so its kind decides the length: eight for a Double, the
    // characters with their terminating zero for text. The same number held in two kinds gives two
    // different binaries.
    static TConvertStatus VariantToFixedBinary(TConvertInfo& convertInfo);
    static TConvertStatus VariantToVarBinary(TConvertInfo& convertInfo);
    static TConvertStatus VariantToFixedBinaryByRef(TConvertInfo& convertInfo);
    static TConvertStatus VariantToVarBinaryByRef(TConvertInfo& convertInfo);
    // The bytes belong to the Variant, so they have to be copied into the BLOB while the Variant
    // is still alive and unchanged.
    static TConvertStatus VariantToBlob(TConvertInfo& convertInfo);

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
    // The source counts milliseconds, so 21600000 is 06:00. A count below 0 or from 86400000 up
    // names no time within the day.
    static TConvertStatus TimeToStr(const void* source, std::string& text, const std::string& format);
    // Splits the double into day and milliseconds, and both parts must be valid. With an empty
    // format midnight prints as a bare date, so the text of such a value is no proof that the
    // field has no time part.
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
    // Returns false for a text that doesn't read, without raising and without a status; the
    // callers that store the value turn this into csInvalidDateTimeValue.
    static bool InternalStrToTime(const std::string& text, const std::string& format, TDateTime& value);
    // The format is divided at its first blank: in "yyyy-mm-dd hh:nn:ss" the part before it is the
    // date format and the rest the time format. A date format with a blank of its own, such as "dd
    // mmm yyyy", is therefore divided in the wrong place for this purpose.
    static bool InternalStrToDateTime(const std::string& text, const std::string& format, TDateTime& value);
    // Into the stored form; csInvalidDateTimeValue for a text that does not read (with
    // the flag, 1899-12-30 00:00 is stored); a date that drops a time of day is
    // csDataTruncated.
    static TConvertStatus StrToDate(const std::string& text, const std::string& format, void* dest,
                                    bool ignoreConvertErrors);
    // Writes 32-bit milliseconds of the day, so "06:00" is stored as 21600000. Finer fractions
    // have no place in the stored form.
    static TConvertStatus StrToTime(const std::string& text, const std::string& format, void* dest,
                                    bool ignoreConvertErrors);
    // Stores day number times 86400000 plus milliseconds as a double; 1899-12-30 00:00, the
    // substitute with the flag, is 59926521600000 and not 0.
    static TConvertStatus StrToDateTime(const std::string& text, const std::string& format, void* dest,
                                        bool ignoreConvertErrors);
    // With a format, up to six fraction digits after the last "." following a blank
    // are split off and read as microseconds.
    static bool InternalStrToSQLTimeStamp(const std::string& text, const std::string& format,
                                          TSQLTimeStamp& value);
    // Microseconds read from the text can be kept here, which is the difference from StrToDateTime
    // with its millisecond form. The check of the record comes before the write, so without the
    // flag a bad text leaves the field alone.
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
    // Keeps date and time as they are and adds the zone, so the reverse call on a machine with
    // another offset gives other digits.
    static void SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& value, TSQLTimeStampOffset& result);
    // The same instant in the machine's current zone.
    static void SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value, TSQLTimeStamp& result);
    // An invalid record gives 1899-12-30 00:00 and its status.
    static TConvertStatus SQLTimeStampToTimeStamp(const TSQLTimeStamp& value, TTimeStamp& result);
    // Validates first, then converts. The status must be looked at, because the substitute
    // 1899-12-30 00:00 is itself a valid time stamp.
    static TConvertStatus SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& value, TTimeStamp& result);
    // The day (csDataTruncated when a time of day is dropped) or the milliseconds
    // (csDataTruncated when a date other than 1899-12-30 is dropped).
    static TConvertStatus SQLTimeStampToDate(const TSQLTimeStamp& value, int32_t& date);
    // The result is milliseconds of the day, so the finer part of the record's fraction falls
    // away. A record on 1899-12-30 counts as a bare time and loses nothing by dropping its date.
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
    // The sign of a zone sits on its hour: -05:30 is hour -5 with minute 30, and only for -00:30,
    // where the hour can't show a sign, does the minute carry it. The record is changed in place,
    // so a caller that needs the original must use CheckSQLTimeStampOffset.
    static TConvertStatus ValidateSQLTimeStampOffset(TSQLTimeStampOffset& value);
    // Validate a copy.
    static TConvertStatus CheckSQLTimeStamp(const TSQLTimeStamp& value, TSQLTimeStamp& checked);
    // Leaves `value` alone and puts the corrected record into `checked`, which is the one to go on
    // with, even when the status is bad.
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
    // Lengths are in and out. With a source of 10 units, an offset of 4, a capacity of 20 and a
    // target offset of 8, 6 units are left to copy and 12 have room, so sourceLen returns 6 and
    // destLen ends as 14. A caller that copies in pieces must set both again before the next call,
    // or the capacity shrinks from call to call.
    static TConvertStatus CopyPWideChar(const char16_t* source, int32_t sourceOffset, int32_t& sourceLen,
                                        char16_t* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
    // `dest` is the slot, not the text. The old address is needed until the bytes before
    // destOffset have been taken over, so a new buffer must be filled before the old one is
    // released, and the heap passed in must be the one the old buffer came from.
    static TConvertStatus CopyPAnsiCharByRef(TStringHeap* stringHeap, const char* source,
                                             int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                             int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
    // Lengths count UTF-16 units, so the buffer needs twice as many bytes plus two for the
    // terminating zero. Mixing up the two counts would halve the text or overrun the buffer.
    static TConvertStatus CopyPWideCharByRef(TStringHeap* stringHeap, const char16_t* source,
                                             int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                             int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
    // A temporary string of `len` characters from a source held in the record, or from
    // the buffer whose address an 8-byte slot holds (a length of 0 or less gives an
    // empty string).
    static std::string BufToAnsiString(const void* source, int32_t len);
    // `len` counts units, so 2 x len bytes are read. The copy also gives properly aligned
    // characters when the record holds the text at an odd address.
    static std::u16string BufToWideString(const void* source, int32_t len);
    // Reads the address out of the slot first, so `bufRef` is the address of the field and not the
    // buffer. The returned string is a copy and stays valid when the slot's buffer is replaced.
    static std::string BufByRefToAnsiString(const void* bufRef, int32_t len);
    // Same indirection as the 8-bit form, with `len` in units of two bytes.
    static std::u16string BufByRefToWideString(const void* bufRef, int32_t len);
    // UTF-16 text as UTF-8 and back, as every converter between the two widths reads
    // it: an unpaired surrogate becomes one "?" byte (a high surrogate last ends the
    // text), and each malformed UTF-8 sequence one "?".
    static std::string Utf16ToAnsi(std::u16string_view text);
    // A character beyond U+FFFF takes four bytes in UTF-8 and two units here, so the result never
    // has more units than the text has bytes. Since malformed input is replaced by "?", converting
    // there and back restores only well-formed text.
    static std::u16string AnsiToUtf16(std::string_view text);

    // Bytes into the four binary kinds and a BLOB. The plain forms take both offsets
    // 0 and the lengths by value (the fixed by-reference form returns the length
    // written in destLen).
    static TConvertStatus CopyToFixedBinaryAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                              void* dest, int32_t destOffset, int32_t& destLen,
                                              bool ignoreConvertErrors);
    // The capacity limits the data bytes, and the length is kept with them in the field, so it has
    // to be brought up to date along with the bytes. For a piece of 6 bytes at offset 8 the new
    // length is 14, and the bytes before the offset are kept.
    static TConvertStatus CopyToVarBinaryAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                            void* dest, int32_t destOffset, int32_t& destLen,
                                            bool ignoreConvertErrors);
    // A write in pieces replaces the whole heap buffer each time, with the earlier bytes carried
    // over. The address in the slot can change with each call, so a pointer to the old buffer must
    // not be kept.
    static TConvertStatus CopyToFixedBinaryByRefAt(TStringHeap* stringHeap, const void* source,
                                                   int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                   int32_t destOffset, int32_t& destLen,
                                                   bool ignoreConvertErrors);
    // Differs from the fixed form in that a length has to travel with the bytes in the buffer,
    // since the slot itself holds nothing but an address.
    static TConvertStatus CopyToVarBinaryByRefAt(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                 int32_t destOffset, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    // Offset 0 starts anew and empties the BLOB, so the pieces of a long value must be written in
    // ascending order, the one at offset 0 first. Writing it last would throw the others away.
    static TConvertStatus CopyToBlobAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                       void* dest, int32_t destOffset, int32_t& destLen,
                                       bool ignoreConvertErrors);
    // For a value that fits in one go: the lengths are passed by value, so constants will do, and
    // the caller's variables keep their contents.
    static TConvertStatus CopyToFixedBinary(const void* source, int32_t sourceLen, void* dest,
                                            int32_t destLen, bool ignoreConvertErrors);
    // The number of bytes written isn't handed back through an argument; it is kept with the data
    // in the target field.
    static TConvertStatus CopyToVarBinary(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                          bool ignoreConvertErrors);
    // `destLen` is a reference here although the neighbours take it by value: it goes in as the
    // capacity and comes out as the length written, so a shared constant or a field descriptor's
    // size must not be passed directly.
    static TConvertStatus CopyToFixedBinaryByRef(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceLen, void* dest, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    // Takes destLen by value, unlike the fixed by-reference form; the length of the data is to be
    // read from the target afterwards.
    static TConvertStatus CopyToVarBinaryByRef(TStringHeap* stringHeap, const void* source, int32_t sourceLen,
                                               void* dest, int32_t destLen, bool ignoreConvertErrors);
    // With a destLen of 0 the BLOB takes any length. Because the write starts at offset 0, a
    // shorter value doesn't leave a tail of the old content behind.
    static TConvertStatus CopyToBlob(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                     bool ignoreConvertErrors);

    // A binary into a fixed-size value of `size` bytes: any other length is
    // csInvalidBinaryValue (with the flag, the bytes that fit are copied).
    static TConvertStatus FixedBinaryToValue(const void* source, int32_t sourceLen, void* dest, int32_t size,
                                             bool ignoreConvertErrors);
    // Takes no source length, as a var binary carries its own. `size` is the width of the target
    // type: 8 for a Double, so a binary of 4 bytes fails and isn't widened.
    static TConvertStatus VarBinaryToValue(const void* source, void* dest, int32_t size,
                                           bool ignoreConvertErrors);
    // A fixed binary as text, trailing zero bytes (zero units) dropped; len in, the
    // length of the result out.
    static std::string FixedBinaryToAnsiStr(const void* source, int32_t& len);
    // Drops whole zero units from the end, not single bytes: an ASCII character in UTF-16 has a
    // zero high byte, which must stay. `len` changes its meaning during the call, from the field's
    // size to the length of the result.
    static std::u16string FixedBinaryToWideStr(const void* source, int32_t& len);
    // A var binary as text, nothing dropped; len receives the length of the result.
    static std::string VarBinaryToAnsiStr(const void* source, int32_t& len);
    // `len` is output alone here; its value on entry isn't the source length, which is stored in
    // the binary itself.
    static std::u16string VarBinaryToWideStr(const void* source, int32_t& len);

    // Text into a memo: AnsiStrToMemo makes an empty BLOB 8-bit, WideStrToMemo with
    // makeUnicode makes an empty BLOB UTF-16 (without it the kind is left alone).
    static TConvertStatus AnsiStrToMemo(const std::string& text, int32_t sourceOffset, int32_t& sourceLen,
                                        void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
    // makeUnicode settles the kind of an empty BLOB, which otherwise has none of its own that the
    // text could contradict. A BLOB with 8-bit text in it isn't converted: that is the case of the
    // other text kind, which raises.
    static TConvertStatus WideStrToMemo(const std::u16string& text, int32_t sourceOffset, int32_t& sourceLen,
                                        void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors, bool makeUnicode);
    // The BLOB a slot names; EAssertionFailed for a slot without one.
    static TBlob* SlotBlob(const void* slot);
    // A BLOB into a fixed-size value: an empty BLOB gives zeros, another size than
    // `size` is csInvalidBlobValue.
    static TConvertStatus BlobToValue(const void* source, void* dest, int32_t size, bool ignoreConvertErrors);
    // Fetches the bytes through the handle in `source` and then follows the rules of
    // CopyToFixedBinaryAt. It takes offsets and in-out lengths, which sets it apart from the
    // converter of the same name.
    static TConvertStatus BlobToFixedBinary(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                            void* dest, int32_t destOffset, int32_t& destLen,
                                            bool ignoreConvertErrors);
    // As for a fixed target, but the length written is kept with the data, so a BLOB shorter than
    // the field can be told from one that fills it.
    static TConvertStatus BlobToVarBinary(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                          void* dest, int32_t destOffset, int32_t& destLen,
                                          bool ignoreConvertErrors);
    // Two indirections meet here: `source` is a slot with a BLOB handle, `dest` a slot with a
    // string-heap address. Swapping them compiles, as both are untyped pointers apart from const.
    static TConvertStatus BlobToFixedBinaryByRef(TStringHeap* stringHeap, const void* source,
                                                 int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                 int32_t destOffset, int32_t& destLen,
                                                 bool ignoreConvertErrors);
    // The BLOB can be much longer than the column allows, so the capacity in destLen decides
    // between a full copy and csBinaryTruncated; the buffer is then sized by what is really
    // copied.
    static TConvertStatus BlobToVarBinaryByRef(TStringHeap* stringHeap, const void* source,
                                               int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                               int32_t destOffset, int32_t& destLen,
                                               bool ignoreConvertErrors);
    // The text of a memo from sourceOffset, at most destLen - destOffset characters
    // (-1: all), cut with csStringTruncated; sourceOffset comes back 0 and sourceLen
    // as the length of the result.
    static TConvertStatus MemoToAnsiStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                        int32_t destOffset, int32_t destLen, std::string& result);
    // The 8-bit text is widened, and limits count characters of the result. With destOffset 5 and
    // destLen 20 at most 15 characters come back. The last parameter has no name in this
    // declaration and defaults to false, so calls may leave it out.
    static TConvertStatus MemoToWideStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                        int32_t destOffset, int32_t destLen, std::u16string& result,
                                        bool = false);
    // Needs a change to 8-bit text, so units in the memo and bytes in the result differ. Since
    // sourceOffset is set to 0 on return, it belongs to the memo on entry and to the returned
    // string afterwards; using it again on the memo would start from the beginning.
    static TConvertStatus WideMemoToAnsiStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                            int32_t destOffset, int32_t destLen, std::string& result,
                                            bool requireUnicode);
    // Units are copied as they are. requireUnicode makes the caller say whether a memo of another
    // kind is to be refused, where reading 8-bit bytes as UTF-16 would join two letters into one
    // unit.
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
    // Afterwards both slots name the same BLOB, so a change through one is seen through the other.
    // As no reference is counted, the copy doesn't keep the BLOB alive: when its owner frees it,
    // both handles are stale.
    static TConvertStatus CopyPointer(TConvertInfo& convertInfo);
    // Copies bits without looking at them, so it suits only pairs of types in which each bit
    // pattern means the same. Between Int8 and UInt8 it would turn -1 into 255 and skip the range
    // check of Int8ToUInt8.
    static TConvertStatus CopyByte(TConvertInfo& convertInfo);
    // Two bytes at a time, with the same condition: source and target must agree on the meaning of
    // each pattern.
    static TConvertStatus CopyWord(TConvertInfo& convertInfo);
    // Four bytes unchanged; a Single and an Int32 have the same width, but copying one into the
    // other gives 1065353216 for 1.0 and not 1.
    static TConvertStatus CopyLongWord(TConvertInfo& convertInfo);
};

// Declared without its definition, since the registration function takes the manager by reference.
// The definition is needed only where converters are really entered or looked up.
class TConverterManager;
// The default on-demand table (756 pairs); the data unit's start-up makes every
// converter manager begin with it.
void RegisterDefaultConverters(TConverterManager& manager);

// Divisors by target scale 0..3 of a dtDecimalCurrency value (the value times 10^4).
inline constexpr uint32_t CurrencyScaleDivisors[4] = {10000, 1000, 100, 10};
// 0 with precision 8 and two places.
TBcd ZeroBcd();

} // namespace tessaly
