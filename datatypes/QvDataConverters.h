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

    // ---- converters of the decimal source whose checks belong to the routines above
    // A decimal that overflows 64 bits writes nothing unless IgnoreConvertErrors asks
    // for the clamp.
    static TConvertStatus DecimalBCDToDecimalCurrency(TConvertInfo& convertInfo);
    // Beyond +-3.4E38: csValueOutOfRange; nothing written, or the bound with the flag.
    static TConvertStatus DecimalBCDToSingle(TConvertInfo& convertInfo);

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
