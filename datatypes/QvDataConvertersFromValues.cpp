// The converters whose source is a Boolean, a GUID text or a Variant.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "datatypes/QvConverterRules.h"
#include "runtime/RtlDateTime.h"

namespace tessaly {

namespace {

using namespace ConverterRules;

// ---- Boolean: 1 or 0, "True" or "False"; any stored value but 0 is true

bool BooleanSource(const TConvertInfo& ci) {
    // All 16 bits are tested, so -1 (every bit set), 1 and 256 each read as true; a test of the
    // low byte alone would miss 256.
    return DC::ReadValue<int16_t>(ci.Source) != 0;
}

// Going through BooleanSource normalises the value: a stored -1 arrives as 1, or as 1.0 in the
// floating types, never as -1 or as the top of an unsigned range. The cast cannot overflow, so
// there is no error path and the flag is not consulted.
template <class T> TConvertStatus BooleanToNumber(TConvertInfo& ci) {
    DC::WriteValue<T>(ci.Dest, static_cast<T>(BooleanSource(ci) ? 1 : 0));
    return csSuccess;
}

// DC::BooleanToStr receives the raw source pointer and reads the slot itself, so BooleanSource is
// not used here. K alone tells the six registered text targets apart.
template <TTextTarget K> TConvertStatus BooleanToText(TConvertInfo& ci) {
    return WriteText<K>(ci, DC::BooleanToStr(ci.Source), csSuccess, true);
}

// 1 or 0 as a 16-bit value, whatever bits the source holds.
template <TBinaryTarget K> TConvertStatus BooleanToBinary(TConvertInfo& ci) {
    // The value is rebuilt instead of copying the source bytes, so a stored -1 gives the bytes of
    // 1 and two true Booleans compare equal as binary. The two bytes are in the machine's own
    // order.
    const int16_t value = BooleanSource(ci) ? 1 : 0;
    return WriteBytes<K>(ci, &value, 2);
}

// ---- Variant: the Variant's own conversions, a refusal being the target's status

const Variant& SourceVariant(const TConvertInfo& ci) {
    // The slot leads to an object that holds the Variant, so what comes back is a reference into
    // that object and is good only as long as the object lives.
    return VariantObjectOfSlot(ci.Source)->Value();
}

// Runs a Variant conversion; false for anything it refuses (a Null, a kind without the
// conversion, a text that does not read, an overflow).
template <class F> bool TryConvert(F&& convert) {
    // The callers assign their result inside the lambda, so when the conversion throws, the
    // assignment does not happen and the variable keeps the value it was given beforehand. An
    // exception of a type not derived from Exception passes through to the caller.
    try {
        convert();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// The status goes back unchanged with or without the flag; the flag only decides whether the
// target receives the substitute or stays untouched. T has to be the target's storage type,
// because it sets how many bytes are written.
template <class T> TConvertStatus Refused(TConvertInfo& ci, TConvertStatus status, T substitute) {
    if (ci.IgnoreConvertErrors)
        DC::WriteValue<T>(ci.Dest, substitute);
    return status;
}

// Picks the Variant conversion wide enough for D, then narrows with a range check where D is
// smaller. Targets up to 32 bits use AsInteger, except uint32_t, which goes through 64 bits
// because values above 2,147,483,647 do not fit an int32_t. uint64_t has a conversion of its own,
// since its upper half does not fit an int64_t.
template <class D> TConvertStatus VariantToInt(TConvertInfo& ci) {
    const Variant& v = SourceVariant(ci);
    const bool ignore = ci.IgnoreConvertErrors;
    if constexpr (sizeof(D) <= 4 && !std::is_same_v<D, uint32_t>) {
        int32_t value = 0;
        if (!TryConvert([&] { value = v.AsInteger(); }))
            return Refused<D>(ci, csInvalidIntegerValue, 0);
        // AsInteger has only proved that the value fits 32 bits. A Variant of 300 bound for
        // uint8_t gets this far as 300 and is judged by InternalInt32ToUInt8, whose status is
        // returned as it is.
        if constexpr (std::is_same_v<D, int8_t>)
            return DC::InternalInt32ToInt8(value, ci.Dest, ignore);
        else if constexpr (std::is_same_v<D, uint8_t>)
            return DC::InternalInt32ToUInt8(value, ci.Dest, ignore);
        else if constexpr (std::is_same_v<D, int16_t>)
            return DC::InternalInt32ToInt16(value, ci.Dest, ignore);
        else if constexpr (std::is_same_v<D, uint16_t>)
            return DC::InternalInt32ToUInt16(value, ci.Dest, ignore);
        // Reached for int32_t alone, the one type in this branch that needs no narrowing; the
        // smaller ones have returned above.
        DC::WriteValue<int32_t>(ci.Dest, value);
        return csSuccess;
    } else if constexpr (std::is_same_v<D, uint64_t>) {
        uint64_t value = 0;
        if (!TryConvert([&] { value = v.AsUInt64(); }))
            return Refused<D>(ci, csInvalidIntegerValue, 0);
        DC::WriteValue<uint64_t>(ci.Dest, value);
        return csSuccess;
    } else {
        int64_t value = 0;
        if (!TryConvert([&] { value = v.AsInt64(); }))
            return Refused<D>(ci, csInvalidIntegerValue, 0);
        // The 64-bit value still has to be checked against 0 to 4,294,967,295, so 3,000,000,000
        // can be stored while -1 is left to the narrowing helper to handle.
        if constexpr (std::is_same_v<D, uint32_t>)
            return DC::InternalInt64ToUInt32(value, ci.Dest, ignore);
        DC::WriteValue<int64_t>(ci.Dest, value);
        return csSuccess;
    }
}

// A Single gets the Double narrowed, without a range check.
template <class F> TConvertStatus VariantToFloat(TConvertInfo& ci) {
    double value = 0;
    if (!TryConvert([&] { value = SourceVariant(ci).AsDouble(); }))
        return Refused<F>(ci, csInvalidNumericValue, 0);
    // Rounding is not reported: 0.1 bound for a float becomes the nearest float and the status is
    // still csSuccess.
    DC::WriteValue<F>(ci.Dest, static_cast<F>(value));
    return csSuccess;
}

// The Variant as a Double for the decimal targets: a refusal is csInvalidNumericValue
// and, with the flag, 0 goes on to the target's own checks.
bool VariantDouble(const TConvertInfo& ci, double& value) {
    // Cleared before the attempt, so that a caller going on after a refusal works with 0 and not
    // with an uninitialised value.
    value = 0;
    return TryConvert([&] { value = SourceVariant(ci).AsDouble(); });
}

// The date-time split into a time stamp, or the status of its refusal.
TConvertStatus VariantTimeStamp(const TConvertInfo& ci, TTimeStamp& ts) {
    // Both the reading and the split run inside the guard, so a failure in either gives the same
    // status. After a refusal ts holds nothing usable, and callers must test the status before
    // reading it.
    return TryConvert([&] { ts = DateTimeToTimeStamp(SourceVariant(ci).AsDateTime()); })
               ? csSuccess
               : csInvalidDateTimeValue;
}

// 8-bit text (UTF-8) or UTF-16 text; a Null is the empty text. A refusal is
// csInvalidDataMapping and, with the flag, the empty text.
template <TTextTarget K> TConvertStatus VariantToText(TConvertInfo& ci) {
    const Variant& v = SourceVariant(ci);
    const bool ignore = ci.IgnoreConvertErrors;
    TConvertStatus refused = csSuccess;
    TConvertStatus copied;
    // Two text kinds take the 8-bit branch and every other K takes the UTF-16 one, whose last case
    // is the by-reference copy. A new kind needs a case of its own here before it is registered
    // below.
    if constexpr (K == ttString || K == ttStringByRef) {
        std::string text;
        // Null is tested first, so it never reaches AsString and counts as a success with an empty
        // text, not as a refusal.
        if (!v.IsNull() && !TryConvert([&] { text = v.AsString(); })) {
            if (!ignore)
                return csInvalidDataMapping;
            refused = csInvalidDataMapping;
            text.clear();
        }
        // The length counts bytes of UTF-8 here and 16-bit units in the other branch: a text of
        // the single letter é gives 2 here and 1 there. The terminator is not counted.
        ci.SourceLen = static_cast<int32_t>(text.size());
        if constexpr (K == ttString)
            copied = DC::CopyPAnsiChar(text.c_str(), ci.SourceOffset, ci.SourceLen,
                                       static_cast<char*>(ci.Dest), ci.DestOffset, ci.DestLen, ignore);
        else
            copied = DC::CopyPAnsiCharByRef(ci.StringHeap, text.c_str(), ci.SourceOffset, ci.SourceLen,
                                            ci.Dest, ci.DestOffset, ci.DestLen, ignore);
    } else {
        std::u16string text;
        if (!v.IsNull() && !TryConvert([&] { text = v.AsWideString(); })) {
            if (!ignore)
                return csInvalidDataMapping;
            refused = csInvalidDataMapping;
            text.clear();
        }
        ci.SourceLen = static_cast<int32_t>(text.size());
        if constexpr (K == ttWideString)
            copied = DC::CopyPWideChar(text.c_str(), ci.SourceOffset, ci.SourceLen,
                                       static_cast<char16_t*>(ci.Dest), ci.DestOffset, ci.DestLen, ignore);
        else
            copied = DC::CopyPWideCharByRef(ci.StringHeap, text.c_str(), ci.SourceOffset, ci.SourceLen,
                                            ci.Dest, ci.DestOffset, ci.DestLen, ignore);
    }
    // The refusal outranks the copy's status; otherwise the successful copy of the empty
    // substitute would hide that the Variant could not be read.
    return refused != csSuccess ? refused : copied;
}

// The bytes the Variant holds; a Variant without any writes nothing (an Empty or Null
// with csSuccess, another kind with csInvalidDataMapping) and leaves DestLen at
// DestOffset.
template <TBinaryTarget K> TConvertStatus VariantToBinary(TConvertInfo& ci) {
    const void* bytes;
    int32_t count;
    const TConvertStatus status = DC::GetVariantBuffer(SourceVariant(ci), bytes, count);
    ci.SourceLen = count;
    // Tested before the copy, so the pointer is not used when there are no bytes behind it. The
    // status of GetVariantBuffer is what tells an accepted empty value from a refused kind.
    if (count == 0) {
        ci.DestLen = ci.DestOffset;
        return status;
    }
    return CopyBytesAt<K>(ci, bytes);
}

} // namespace

// ---- from dtBoolean

TConvertStatus TDataConverters::BooleanToDecimalCurrency(TConvertInfo& ci) {
    // The helper takes a currency amount as an integer scaled by 10,000, so true is 10000, meaning
    // 1.0000. Passing a plain 1 would store 0.0001.
    return InternalInt64ToDecimalCurrency(BooleanSource(ci) ? 10000 : 0, ci.Dest, ci.DestLen, ci.DestScale,
                                          ci.IgnoreConvertErrors);
}

// Both texts are fixed and parse, so StrToBcd is called without the guarded SafeStrToBcd used for
// Variants. What can still fail is the fit into the target's precision and scale, which
// InternalBCDToBCD reports.
TConvertStatus TDataConverters::BooleanToDecimalBCD(TConvertInfo& ci) {
    return InternalBCDToBCD(StrToBcd(BooleanSource(ci) ? "1" : "0"), ci.Dest, ci.DestLen, ci.DestScale,
                            ci.IgnoreConvertErrors);
}

// The Variant is built from a bool, so it carries a Boolean and not the number 1 or 0 or the raw
// 16-bit value.
TConvertStatus TDataConverters::BooleanToVariant(TConvertInfo& ci) {
    return StoreVariant(ci, Variant(BooleanSource(ci)));
}

// ---- from dtGuid: the stored text copied, or decoded into 16 bytes in text order

TConvertStatus TDataConverters::GuidToString(TConvertInfo& ci) {
    // The characters are copied as stored and are not decoded here, so a text that is no valid
    // GUID is not noticed on this path, unlike on the binary ones.
    return CopyPAnsiChar(static_cast<const char*>(ci.Source), ci.SourceOffset, ci.SourceLen,
                         static_cast<char*>(ci.Dest), ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::GuidToStringByRef(TConvertInfo& ci) {
    return CopyPAnsiCharByRef(ci.StringHeap, static_cast<const char*>(ci.Source), ci.SourceOffset,
                              ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::GuidToWideString(TConvertInfo& ci) {
    // SourceLen is input first and output later: it gives the stored text's length here and is
    // then overwritten with the count of 16-bit units. The conversion must therefore come before
    // the assignment.
    const std::u16string text = AnsiToUtf16(BufToAnsiString(ci.Source, ci.SourceLen));
    ci.SourceLen = static_cast<int32_t>(text.size());
    return CopyPWideChar(text.c_str(), 0, ci.SourceLen, static_cast<char16_t*>(ci.Dest), ci.DestOffset,
                         ci.DestLen, ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::GuidToWideStringByRef(TConvertInfo& ci) {
    const std::u16string text = AnsiToUtf16(BufToAnsiString(ci.Source, ci.SourceLen));
    ci.SourceLen = static_cast<int32_t>(text.size());
    return CopyPWideCharByRef(ci.StringHeap, text.c_str(), 0, ci.SourceLen, ci.Dest, ci.DestOffset,
                              ci.DestLen, ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::GuidToFixedBinary(TConvertInfo& ci) {
    const TConvertStatus status =
        GuidToBytes(ci.Source, ci.SourceLen, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
    // Set only after GuidToBytes has used the field as the length of the text; from here on it is
    // the size of the decoded value.
    ci.SourceLen = 16;
    return status;
}

// A refused GUID leaves the target as it was; with the flag the length says how many
// bytes were written, never more than the capacity.
TConvertStatus TDataConverters::GuidToVarBinary(TConvertInfo& ci) {
    // The first two bytes of the target are the length prefix, so the data starts behind them and
    // DestLen is the room for data alone.
    auto* bytes = static_cast<uint8_t*>(ci.Dest) + 2;
    const TConvertStatus status =
        GuidToBytes(ci.Source, ci.SourceLen, bytes, ci.DestLen, ci.IgnoreConvertErrors);
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    // A DestLen of 10 gives 10, 40 gives 16 and a negative one gives 0. The prefix thus matches
    // the bytes in the target even when the status reports a problem.
    const int32_t written = std::clamp(ci.DestLen, 0, 16);
    WriteValue<uint16_t>(ci.Dest, static_cast<uint16_t>(written));
    ci.SourceLen = written;
    return status;
}

// Decodes into a local buffer of the full 16 bytes, so the target's size plays no part in decoding
// and is judged by the copy alone. With the flag, a refused text still goes on to the copy, which
// relies on GuidToBytes having filled the buffer.
TConvertStatus TDataConverters::GuidToFixedBinaryByRef(TConvertInfo& ci) {
    uint8_t bytes[16];
    const TConvertStatus decoded = GuidToBytes(ci.Source, ci.SourceLen, bytes, 16, ci.IgnoreConvertErrors);
    if (decoded != csSuccess && !ci.IgnoreConvertErrors)
        return decoded;
    ci.SourceLen = 16;
    const TConvertStatus copied = CopyToFixedBinaryByRefAt(ci.StringHeap, bytes, 0, ci.SourceLen, ci.Dest,
                                                           ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    // The decoding status comes first, because the copy of substitute bytes may well succeed and
    // would hide the refusal.
    return decoded != csSuccess ? decoded : copied;
}

// Same order as the fixed form: decode, set the length to 16, copy through the heap. Only the copy
// routine differs, as the target here is of variable length.
TConvertStatus TDataConverters::GuidToVarBinaryByRef(TConvertInfo& ci) {
    uint8_t bytes[16];
    const TConvertStatus decoded = GuidToBytes(ci.Source, ci.SourceLen, bytes, 16, ci.IgnoreConvertErrors);
    if (decoded != csSuccess && !ci.IgnoreConvertErrors)
        return decoded;
    ci.SourceLen = 16;
    const TConvertStatus copied = CopyToVarBinaryByRefAt(ci.StringHeap, bytes, 0, ci.SourceLen, ci.Dest,
                                                         ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    return decoded != csSuccess ? decoded : copied;
}

// ---- from dtVariant

TConvertStatus TDataConverters::VariantToDecimalCurrency(TConvertInfo& ci) {
    double value;
    const bool read = VariantDouble(ci, value);
    if (!read && !ci.IgnoreConvertErrors)
        return csInvalidNumericValue;
    const TConvertStatus stored =
        InternalDoubleToDecimalCurrency(value, ci.Dest, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors);
    // When the Variant was refused, the 0 stored in its place may have given csSuccess, so that
    // status is replaced.
    return read ? stored : csInvalidNumericValue;
}

// Through the general text of the Double, as the Double source converts.
TConvertStatus TDataConverters::VariantToDecimalBCD(TConvertInfo& ci) {
    double value;
    const bool read = VariantDouble(ci, value);
    if (!read && !ci.IgnoreConvertErrors)
        return csInvalidNumericValue;
    std::string text;
    DoubleToStr(&value, text, std::numeric_limits<int32_t>::max());
    TBcd bcd;
    // Remembers the earliest failure while the conversion goes on. A refused Variant has left 0 in
    // value, which is then formatted and parsed like any other number.
    TConvertStatus first = read ? csSuccess : csInvalidNumericValue;
    // A Double can have a text that no TBcd takes. Without the flag the target is not touched;
    // with it, zero goes on to the store and csValueOutOfRange is returned.
    if (!SafeStrToBcd(text, bcd)) {
        if (!ci.IgnoreConvertErrors)
            return csValueOutOfRange;
        first = csValueOutOfRange;
        bcd = ZeroBcd();
    }
    const TConvertStatus stored =
        InternalBCDToBCD(bcd, ci.Dest, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors);
    return first != csSuccess ? first : stored;
}

TConvertStatus TDataConverters::VariantToBoolean(TConvertInfo& ci) {
    bool value = false;
    if (!TryConvert([&] { value = SourceVariant(ci).AsBoolean(); }))
        return Refused<int16_t>(ci, csInvalidBooleanValue, 0);
    // True is written as -1, all 16 bits set, whereas the numeric targets of a Boolean get 1.
    // BooleanSource accepts either, as it only compares with 0.
    WriteValue<int16_t>(ci.Dest, value ? int16_t(-1) : int16_t(0));
    return csSuccess;
}

// A refused date-time gives 1899-12-30 00:00 with the flag, as everywhere else: day
// 0 is no date any later reader takes.
TConvertStatus TDataConverters::VariantToDate(TConvertInfo& ci) {
    TTimeStamp ts;
    if (VariantTimeStamp(ci, ts) != csSuccess)
        return Refused<int32_t>(ci, csInvalidDateTimeValue, DateDelta);
    // The date is handed on in any case; the status says whether a time of day was lost. Midnight
    // gives csSuccess, while 14:00 (50,400,000 ms) gives csDataTruncated.
    return StoreChecked(ci, ts.Time == 0 ? csSuccess : csDataTruncated, ts.Date);
}

TConvertStatus TDataConverters::VariantToTime(TConvertInfo& ci) {
    TTimeStamp ts;
    if (VariantTimeStamp(ci, ts) != csSuccess)
        return Refused<int32_t>(ci, csInvalidDateTimeValue, 0);
    // A pure time of day sits on day DateDelta, 1899-12-30, and day 0 is accepted as no date as
    // well. With any other day a date is being dropped, which is reported as csDataTruncated.
    const bool timeOnly = ts.Date == DateDelta || ts.Date == 0;
    return StoreChecked(ci, timeOnly ? csSuccess : csDataTruncated, ts.Time);
}

TConvertStatus TDataConverters::VariantToDateTime(TConvertInfo& ci) {
    TTimeStamp ts;
    if (VariantTimeStamp(ci, ts) != csSuccess)
        return Refused<double>(ci, csInvalidDateTimeValue, static_cast<double>(DateDelta) * MSecsPerDay);
    // The result counts milliseconds: day 2 at one second past midnight is 2 * 86,400,000 + 1,000
    // = 172,801,000. The cast comes before the product because a 32-bit product would overflow
    // from day 25 on.
    WriteValue<double>(ci.Dest, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
    return csSuccess;
}

// clang-format off
TESSALY_CONVERTER(BooleanToInt8, BooleanToNumber<int8_t>)
TESSALY_CONVERTER(BooleanToUInt8, BooleanToNumber<uint8_t>)
TESSALY_CONVERTER(BooleanToInt16, BooleanToNumber<int16_t>)
TESSALY_CONVERTER(BooleanToUInt16, BooleanToNumber<uint16_t>)
TESSALY_CONVERTER(BooleanToInt32, BooleanToNumber<int32_t>)
TESSALY_CONVERTER(BooleanToUInt32, BooleanToNumber<uint32_t>)
TESSALY_CONVERTER(BooleanToInt64, BooleanToNumber<int64_t>)
TESSALY_CONVERTER(BooleanToUInt64, BooleanToNumber<uint64_t>)
TESSALY_CONVERTER(BooleanToSingle, BooleanToNumber<float>)
TESSALY_CONVERTER(BooleanToDouble, BooleanToNumber<double>)
TESSALY_CONVERTER(BooleanToExtended, BooleanToNumber<double>)
TESSALY_CONVERTER(BooleanToString, BooleanToText<ttString>)
TESSALY_CONVERTER(BooleanToStringByRef, BooleanToText<ttStringByRef>)
TESSALY_CONVERTER(BooleanToWideString, BooleanToText<ttWideString>)
TESSALY_CONVERTER(BooleanToWideStringByRef, BooleanToText<ttWideStringByRef>)
TESSALY_CONVERTER(BooleanToMemo, BooleanToText<ttMemo>)
TESSALY_CONVERTER(BooleanToWideMemo, BooleanToText<ttWideMemo>)
TESSALY_CONVERTER(BooleanToFixedBinary, BooleanToBinary<btFixed>)
TESSALY_CONVERTER(BooleanToVarBinary, BooleanToBinary<btVar>)
TESSALY_CONVERTER(BooleanToFixedBinaryByRef, BooleanToBinary<btFixedByRef>)
TESSALY_CONVERTER(BooleanToVarBinaryByRef, BooleanToBinary<btVarByRef>)
TESSALY_CONVERTER(BooleanToBlob, BooleanToBinary<btBlob>)
TESSALY_CONVERTER(VariantToInt8, VariantToInt<int8_t>)
TESSALY_CONVERTER(VariantToUInt8, VariantToInt<uint8_t>)
TESSALY_CONVERTER(VariantToInt16, VariantToInt<int16_t>)
TESSALY_CONVERTER(VariantToUInt16, VariantToInt<uint16_t>)
TESSALY_CONVERTER(VariantToInt32, VariantToInt<int32_t>)
TESSALY_CONVERTER(VariantToUInt32, VariantToInt<uint32_t>)
TESSALY_CONVERTER(VariantToInt64, VariantToInt<int64_t>)
TESSALY_CONVERTER(VariantToUInt64, VariantToInt<uint64_t>)
TESSALY_CONVERTER(VariantToSingle, VariantToFloat<float>)
TESSALY_CONVERTER(VariantToDouble, VariantToFloat<double>)
TESSALY_CONVERTER(VariantToExtended, VariantToFloat<double>)
TESSALY_CONVERTER(VariantToString, VariantToText<ttString>)
TESSALY_CONVERTER(VariantToStringByRef, VariantToText<ttStringByRef>)
TESSALY_CONVERTER(VariantToWideString, VariantToText<ttWideString>)
TESSALY_CONVERTER(VariantToWideStringByRef, VariantToText<ttWideStringByRef>)
TESSALY_CONVERTER(VariantToFixedBinary, VariantToBinary<btFixed>)
TESSALY_CONVERTER(VariantToVarBinary, VariantToBinary<btVar>)
TESSALY_CONVERTER(VariantToFixedBinaryByRef, VariantToBinary<btFixedByRef>)
TESSALY_CONVERTER(VariantToVarBinaryByRef, VariantToBinary<btVarByRef>)
TESSALY_CONVERTER(VariantToBlob, VariantToBinary<btBlob>)
// clang-format on

} // namespace tessaly
