// The converters whose source is text: 8-bit and UTF-16 text held in the record or by
// reference, and memos (8-bit and UTF-16 text in a BLOB). Parsed targets get the text
// as UTF-8 through the parsers; text targets get it copied, converted between the two
// widths where they differ; binaries get its stored bytes.

#include <algorithm>
#include <string>

#include "datatypes/QvConverterRules.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

using namespace ConverterRules;

// tsBlob: a BLOB of any kind read as UTF-16 text.
enum TTextSource { tsString, tsStringByRef, tsWideString, tsWideStringByRef, tsMemo, tsWideMemo, tsBlob };

// Tells the templates below whether a source's characters are two-byte UTF-16 units. TextToText
// picks its pointer type by it and TextToBinary the factor from characters to bytes. A BLOB counts
// as wide because it is read as UTF-16.
constexpr bool IsWideSource(TTextSource k) {
    return k == tsWideString || k == tsWideStringByRef || k == tsWideMemo || k == tsBlob;
}

// The characters of a text held in the record or by reference. An empty slot holds
// no text, whatever SourceLen says.
template <TTextSource K> const void* TextAddress(TConvertInfo& ci) {
    // For the by-reference kinds the record holds a pointer in a slot and not the characters, so
    // the slot has to be read first.
    if constexpr (K == tsStringByRef || K == tsWideStringByRef) {
        const void* text = ReadSlot(ci.Source);
        // Clears the length in the caller's ci, so that code which reads SourceLen afterwards does
        // not take characters from a null pointer: an empty slot with a SourceLen of 12 ends up
        // with 0. Because of this side effect, callers fetch the address in a statement of its own
        // before they use the length.
        if (text == nullptr && ci.SourceLen > 0)
            ci.SourceLen = 0;
        return text;
    } else {
        // Text held in the record starts at the source address itself, and SourceLen stays as the
        // caller gave it.
        return ci.Source;
    }
}

// The whole source as UTF-8 for a parser: SourceLen characters, or a memo's text from
// SourceOffset on.
template <TTextSource K> std::string ParseText(TConvertInfo& ci) {
    // Filled by exactly one of the branches below, which are chosen at compile time from the
    // source kind.
    std::string text;
    // 8-bit text is taken over as it is, while UTF-16 text is converted, so one set of parsers
    // serves both widths. The memo branches read through the BLOB functions; their 0 and -1 stand
    // where MemoToText passes DestOffset and DestLen, since here the text goes to a parser and not
    // into a target of limited size.
    if constexpr (K == tsString || K == tsStringByRef)
        text = DC::BufToAnsiString(TextAddress<K>(ci), ci.SourceLen);
    else if constexpr (K == tsWideString || K == tsWideStringByRef)
        text = DC::Utf16ToAnsi(DC::BufToWideString(TextAddress<K>(ci), ci.SourceLen));
    else if constexpr (K == tsMemo)
        DC::MemoToAnsiStr(ci.Source, ci.SourceOffset, ci.SourceLen, 0, -1, text);
    else
        DC::WideMemoToAnsiStr(ci.Source, ci.SourceOffset, ci.SourceLen, 0, -1, text, true);
    return text;
}

// Joins a text source to a parser for targets that need nothing beyond the address: integers,
// floating-point numbers and booleans. The parser is a template argument, so each table entry gets
// its own function with the call fixed at compile time.
template <TTextSource K, auto Parse> TConvertStatus TextToValue(TConvertInfo& ci) {
    // The parser receives both Dest and the flag and does the writing itself, so there is no
    // status test here; what it returns is the converter's result.
    return Parse(ParseText<K>(ci), ci.Dest, ci.IgnoreConvertErrors);
}

// The decimal targets need more than an address: the parser also gets the length and scale of the
// target field. Apart from that it works as TextToValue does.
template <TTextSource K, auto Parse> TConvertStatus TextToDecimal(TConvertInfo& ci) {
    return Parse(ParseText<K>(ci), ci.Dest, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors);
}

// Serves date, time, date-time and offset timestamp targets, whose parsers take the call's Format
// ahead of the target. The plain timestamp has its own function below because its format depends
// on the source kind.
template <TTextSource K, auto Parse> TConvertStatus TextToDate(TConvertInfo& ci) {
    return Parse(ParseText<K>(ci), ci.Format, ci.Dest, ci.IgnoreConvertErrors);
}

// 8-bit text held in the record and memos read a timestamp with the settings' own
// short date and long time formats, always on the format path (fractions after the
// last "." as microseconds); by-reference and UTF-16 text read it with Format.
template <TTextSource K> TConvertStatus TextToSQLTimeStamp(TConvertInfo& ci) {
    const std::string text = ParseText<K>(ci);
    if constexpr (K == tsString || K == tsMemo || K == tsWideMemo) {
        // A null settings pointer means the library defaults, as in the rendering of timestamps to
        // text.
        const TFormatSettings& fs =
            ci.FormatSettings != nullptr ? *ci.FormatSettings : DefaultFormatSettings();
        // The two formats are joined by one space, so the text must hold the date first and then
        // the time. A short date format of yyyy-mm-dd and a long time format of hh:nn:ss give the
        // pattern "yyyy-mm-dd hh:nn:ss". ci.Format plays no part on this path.
        return DC::StrToSQLTimeStamp(text, fs.ShortDateFormat + ' ' + fs.LongTimeFormat, ci.Dest,
                                     ci.IgnoreConvertErrors);
    } else {
        // Here ci.Format decides alone and the call's FormatSettings are not consulted.
        return DC::StrToSQLTimeStamp(text, ci.Format, ci.Dest, ci.IgnoreConvertErrors);
    }
}

// Unlike the other parsers, the one for GUIDs is given the length of the text as well as the text,
// so the length has to be brought into line first.
template <TTextSource K> TConvertStatus TextToGuid(TConvertInfo& ci) {
    const std::string text = ParseText<K>(ci);
    // SourceLen counted the source's characters, but the parser reads the UTF-8 text, whose byte
    // count can differ: a single UTF-16 unit for "é" becomes two bytes. The new value stays in the
    // caller's ci after the return.
    ci.SourceLen = static_cast<int32_t>(text.size());
    return DC::StrToGuid(text, ci.SourceLen, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
}

// Copies text between the kinds held in the record, held by reference or stored as a memo. The
// source width picks the outer branch and the target kind the inner one; where the widths agree
// the characters go through unchanged, otherwise the whole text is converted first. All the
// choices are made at compile time, so each table entry contains a single path.
template <TTextSource K, TTextTarget T> TConvertStatus TextToText(TConvertInfo& ci) {
    // This has to come first: for an empty slot it sets SourceLen to 0, and every path below reads
    // that length.
    const void* source = TextAddress<K>(ci);
    if constexpr (!IsWideSource(K)) {
        // For these sources SourceLen and SourceOffset count 8-bit units.
        const auto* text = static_cast<const char*>(source);
        if constexpr (T == ttString) {
            // The widths agree, so no intermediate string is built. The copy gets both offsets,
            // both lengths and the flag, and its status is the result.
            return DC::CopyPAnsiChar(text, ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                     ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else if constexpr (T == ttStringByRef) {
            // A by-reference target also needs the call's string heap. Dest is passed without a
            // cast to characters, as the record holds a slot there and not the text.
            return DC::CopyPAnsiCharByRef(ci.StringHeap, text, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                          ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else if constexpr (T == ttMemo) {
            // The string is built from the start of the text, not from SourceOffset, because the
            // offset is passed on and applied in the call. Skipping it here as well would skip it
            // twice.
            return DC::AnsiStrToMemo(DC::BufToAnsiString(text, ci.SourceLen), ci.SourceOffset, ci.SourceLen,
                                     ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            // SourceOffset counts characters of the decoded text.
            const std::u16string wide = DC::AnsiToUtf16(DC::BufToAnsiString(text, ci.SourceLen));
            // The length has to be measured again after decoding, as the counts differ: "café" is
            // five bytes in UTF-8 but four UTF-16 units. With the old length the calls below would
            // reach past the decoded text.
            ci.SourceLen = static_cast<int32_t>(wide.size());
            // The three wide targets work from the same decoded text and the new length. The
            // closing `true` in the memo call marks a target that is a wide memo, where TextToBlob
            // passes `false`.
            if constexpr (T == ttWideString)
                return DC::CopyPWideChar(wide.c_str(), ci.SourceOffset, ci.SourceLen,
                                         static_cast<char16_t*>(ci.Dest), ci.DestOffset, ci.DestLen,
                                         ci.IgnoreConvertErrors);
            else if constexpr (T == ttWideStringByRef)
                return DC::CopyPWideCharByRef(ci.StringHeap, wide.c_str(), ci.SourceOffset, ci.SourceLen,
                                              ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
            else
                return DC::WideStrToMemo(wide, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                         ci.DestLen, ci.IgnoreConvertErrors, true);
        }
    } else {
        // From here on SourceLen and SourceOffset count UTF-16 units, not bytes.
        const auto* text = static_cast<const char16_t*>(source);
        // Wide targets take the units without conversion. The last branch covers the three 8-bit
        // kinds of target: the text is converted in full and then handed to CopyConvertedText
        // together with ci, the helper that MemoToText also uses once a wide memo has become 8-bit
        // text.
        if constexpr (T == ttWideString)
            return DC::CopyPWideChar(text, ci.SourceOffset, ci.SourceLen, static_cast<char16_t*>(ci.Dest),
                                     ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        else if constexpr (T == ttWideStringByRef)
            return DC::CopyPWideCharByRef(ci.StringHeap, text, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                          ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        else if constexpr (T == ttWideMemo)
            return DC::WideStrToMemo(DC::BufToWideString(text, ci.SourceLen), ci.SourceOffset, ci.SourceLen,
                                     ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors, true);
        else
            return CopyConvertedText<T>(ci, DC::Utf16ToAnsi(DC::BufToWideString(text, ci.SourceLen)));
    }
}

// UTF-16 code units into a BLOB of whatever kind, as they are.
template <TTextSource K> TConvertStatus TextToBlob(TConvertInfo& ci) {
    // Fetched in its own statement so that an empty slot has already set SourceLen to 0 when the
    // length is read below.
    const void* text = TextAddress<K>(ci);
    // Differs from the wide memo path of TextToText only in the last argument: `false` lets the
    // target be a BLOB of any kind, `true` asks for a wide memo. The table uses this function only
    // for UTF-16 sources, since BufToWideString takes the source as UTF-16 units.
    return DC::WideStrToMemo(DC::BufToWideString(text, ci.SourceLen), ci.SourceOffset, ci.SourceLen, ci.Dest,
                             ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors, false);
}

// The stored bytes (UTF-16 little-endian for wide text), no terminating zero;
// SourceOffset counts bytes.
template <TTextSource K, TBinaryTarget B> TConvertStatus TextToBinary(TConvertInfo& ci) {
    // The address comes before the length here too, because reading an empty slot can change
    // SourceLen.
    const void* text = TextAddress<K>(ci);
    // A null address or a negative length counts as no text. The count is held in 64 bits so that
    // the doubling on the next line cannot overflow.
    const int64_t units = text == nullptr ? 0 : std::max(ci.SourceLen, 0);
    // Turns the character count into a byte count, so five UTF-16 units become 10 while five 8-bit
    // characters stay 5. The result is capped at the largest 32-bit value: 1,500,000,000 units
    // would need 3,000,000,000 bytes and are cut to 2,147,483,647.
    ci.SourceLen = static_cast<int32_t>(std::min<int64_t>(IsWideSource(K) ? units * 2 : units, INT32_MAX));
    // CopyBytesAt finds the length in ci and not in an argument, so SourceLen must already be in
    // bytes when it is called.
    return CopyBytesAt<B>(ci, text);
}

// Keeps the source's width in the variant: UTF-16 text is stored as an OLE string and 8-bit text
// as an 8-bit string, so neither is converted on the way.
template <TTextSource K> TConvertStatus TextToVariant(TConvertInfo& ci) {
    // Must precede the branches, which read the SourceLen that an empty slot sets to 0.
    const void* text = TextAddress<K>(ci);
    // Both branches put in the text from its start, SourceLen characters long; SourceOffset is not
    // used for variants.
    if constexpr (IsWideSource(K))
        return StoreVariant(ci, Variant::FromOleStr(DC::BufToWideString(text, ci.SourceLen)));
    else
        return StoreVariant(ci, Variant(DC::BufToAnsiString(text, ci.SourceLen)));
}

// A memo's text into a text target. The reading takes no more than the target can
// hold; a text that does not fit is csStringTruncated and, without the flag, nothing
// is written.
template <TTextSource K, TTextTarget T> TConvertStatus MemoToText(TConvertInfo& ci) {
    // The flag governs both steps below. It decides whether a failed reading may go on to the
    // copy, and it is passed to the copy as well.
    const bool ignore = ci.IgnoreConvertErrors;
    // There are three paths: an 8-bit memo to 8-bit text, a wide memo converted to 8-bit text, and
    // whatever ends in UTF-16. In the first and third, a target that is not the in-record kind is
    // handled as by reference, so a memo target must not be sent through here; the table sends the
    // four string kinds only.
    if constexpr (K == tsMemo && !IsWide(T)) {
        std::string text;
        // SourceOffset is used up by this reading, so `text` begins at the first wanted character.
        // That is why the copy below starts at 0; passing the offset again would skip characters
        // twice.
        const TConvertStatus read =
            DC::MemoToAnsiStr(ci.Source, ci.SourceOffset, ci.SourceLen, ci.DestOffset, ci.DestLen, text);
        // Leaving before the copy is what keeps the target untouched when the memo could not be
        // read or was cut.
        if (read != csSuccess && !ignore)
            return read;
        // SourceLen keeps the memo's whole length, so a cut shows in the copy too.
        const TConvertStatus copied =
            T == ttString ? DC::CopyPAnsiChar(text.c_str(), 0, ci.SourceLen, static_cast<char*>(ci.Dest),
                                              ci.DestOffset, ci.DestLen, ignore)
                          : DC::CopyPAnsiCharByRef(ci.StringHeap, text.c_str(), 0, ci.SourceLen, ci.Dest,
                                                   ci.DestOffset, ci.DestLen, ignore);
        // The reading's status takes precedence. If the flag let a cut text be copied, the caller
        // still gets csStringTruncated, even when the copy itself reports success.
        return read != csSuccess ? read : copied;
    } else if constexpr (K == tsWideMemo && !IsWide(T)) {
        // The conversion to 8 bits is part of the reading, so this string holds converted text and
        // its length need not match the number of UTF-16 units in the memo.
        std::string text;
        // The closing `true` requires the source to be a wide memo, in the same sense as in the
        // writing calls of TextToText.
        const TConvertStatus read = DC::WideMemoToAnsiStr(ci.Source, ci.SourceOffset, ci.SourceLen,
                                                          ci.DestOffset, ci.DestLen, text, true);
        // The same gate as for the 8-bit memo: without the flag, a failed or shortened reading
        // writes nothing.
        if (read != csSuccess && !ignore)
            return read;
        // SourceLen does not measure the converted text, so the copy goes through the helper for
        // converted text and not through CopyPAnsiChar with the memo's length.
        const TConvertStatus copied = CopyConvertedText<T>(ci, text);
        // An unclean reading outranks the copy's status here as well.
        return read != csSuccess ? read : copied;
    } else {
        // Everything on this path ends as UTF-16: an 8-bit memo is decoded while it is read, and a
        // wide memo or another BLOB is read as UTF-16 directly.
        std::u16string text;
        // Declared without a value because exactly one of the two compile-time branches below
        // assigns it.
        TConvertStatus read;
        // The last argument of the second call is true for tsWideMemo and false for tsBlob, so a
        // BLOB entry accepts a source of any kind while a wide memo entry insists on its own.
        if constexpr (K == tsMemo)
            read =
                DC::MemoToWideStr(ci.Source, ci.SourceOffset, ci.SourceLen, ci.DestOffset, ci.DestLen, text);
        else
            read = DC::WideMemoToWideStr(ci.Source, ci.SourceOffset, ci.SourceLen, ci.DestOffset, ci.DestLen,
                                         text, K == tsWideMemo);
        // As on the other two paths, the target is left alone unless the flag is set.
        if (read != csSuccess && !ignore)
            return read;
        // The copy starts at 0 because the reading has already skipped SourceOffset, while
        // SourceLen is still the length given for the source. Only the in-record target gets a
        // character pointer; the by-reference one gets the heap and the slot.
        const TConvertStatus copied =
            T == ttWideString
                ? DC::CopyPWideChar(text.c_str(), 0, ci.SourceLen, static_cast<char16_t*>(ci.Dest),
                                    ci.DestOffset, ci.DestLen, ignore)
                : DC::CopyPWideCharByRef(ci.StringHeap, text.c_str(), 0, ci.SourceLen, ci.Dest, ci.DestOffset,
                                         ci.DestLen, ignore);
        // All three paths end with the same rule, so a cut or failure in the reading is never
        // hidden by a copy that went well.
        return read != csSuccess ? read : copied;
    }
}

} // namespace

// clang-format off
TESSALY_CONVERTER(StringToInt8, TextToValue<tsString, &DC::StrToInt8>)
TESSALY_CONVERTER(StringToUInt8, TextToValue<tsString, &DC::StrToUInt8>)
TESSALY_CONVERTER(StringToInt16, TextToValue<tsString, &DC::StrToInt16>)
TESSALY_CONVERTER(StringToUInt16, TextToValue<tsString, &DC::StrToUInt16>)
TESSALY_CONVERTER(StringToInt32, TextToValue<tsString, &DC::StrToInt32>)
TESSALY_CONVERTER(StringToUInt32, TextToValue<tsString, &DC::StrToUInt32>)
TESSALY_CONVERTER(StringToInt64, TextToValue<tsString, &DC::StrToInt64>)
TESSALY_CONVERTER(StringToUInt64, TextToValue<tsString, &DC::StrToUInt64>)
TESSALY_CONVERTER(StringToSingle, TextToValue<tsString, &DC::StrToSingle>)
TESSALY_CONVERTER(StringToDouble, TextToValue<tsString, &DC::StrToDouble>)
TESSALY_CONVERTER(StringToExtended, TextToValue<tsString, &DC::StrToExtended>)
TESSALY_CONVERTER(StringToDecimalCurrency, TextToDecimal<tsString, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(StringToDecimalBCD, TextToDecimal<tsString, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(StringToBoolean, TextToValue<tsString, &DC::StrToBoolean>)
TESSALY_CONVERTER(StringToDate, TextToDate<tsString, &DC::StrToDate>)
TESSALY_CONVERTER(StringToTime, TextToDate<tsString, &DC::StrToTime>)
TESSALY_CONVERTER(StringToDateTime, TextToDate<tsString, &DC::StrToDateTime>)
TESSALY_CONVERTER(StringToSQLTimeStamp, TextToSQLTimeStamp<tsString>)
TESSALY_CONVERTER(StringToSQLTimeStampOffset, TextToDate<tsString, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(StringToGuid, TextToGuid<tsString>)
TESSALY_CONVERTER(StringToString, TextToText<tsString, ttString>)
TESSALY_CONVERTER(StringToStringByRef, TextToText<tsString, ttStringByRef>)
TESSALY_CONVERTER(StringToWideString, TextToText<tsString, ttWideString>)
TESSALY_CONVERTER(StringToWideStringByRef, TextToText<tsString, ttWideStringByRef>)
TESSALY_CONVERTER(StringToMemo, TextToText<tsString, ttMemo>)
TESSALY_CONVERTER(StringToWideMemo, TextToText<tsString, ttWideMemo>)
TESSALY_CONVERTER(StringToFixedBinary, TextToBinary<tsString, btFixed>)
TESSALY_CONVERTER(StringToVarBinary, TextToBinary<tsString, btVar>)
TESSALY_CONVERTER(StringToFixedBinaryByRef, TextToBinary<tsString, btFixedByRef>)
TESSALY_CONVERTER(StringToVarBinaryByRef, TextToBinary<tsString, btVarByRef>)
TESSALY_CONVERTER(StringToVariant, TextToVariant<tsString>)
TESSALY_CONVERTER(StringByRefToInt8, TextToValue<tsStringByRef, &DC::StrToInt8>)
TESSALY_CONVERTER(StringByRefToUInt8, TextToValue<tsStringByRef, &DC::StrToUInt8>)
TESSALY_CONVERTER(StringByRefToInt16, TextToValue<tsStringByRef, &DC::StrToInt16>)
TESSALY_CONVERTER(StringByRefToUInt16, TextToValue<tsStringByRef, &DC::StrToUInt16>)
TESSALY_CONVERTER(StringByRefToInt32, TextToValue<tsStringByRef, &DC::StrToInt32>)
TESSALY_CONVERTER(StringByRefToUInt32, TextToValue<tsStringByRef, &DC::StrToUInt32>)
TESSALY_CONVERTER(StringByRefToInt64, TextToValue<tsStringByRef, &DC::StrToInt64>)
TESSALY_CONVERTER(StringByRefToUInt64, TextToValue<tsStringByRef, &DC::StrToUInt64>)
TESSALY_CONVERTER(StringByRefToSingle, TextToValue<tsStringByRef, &DC::StrToSingle>)
TESSALY_CONVERTER(StringByRefToDouble, TextToValue<tsStringByRef, &DC::StrToDouble>)
TESSALY_CONVERTER(StringByRefToExtended, TextToValue<tsStringByRef, &DC::StrToExtended>)
TESSALY_CONVERTER(StringByRefToDecimalCurrency, TextToDecimal<tsStringByRef, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(StringByRefToDecimalBCD, TextToDecimal<tsStringByRef, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(StringByRefToBoolean, TextToValue<tsStringByRef, &DC::StrToBoolean>)
TESSALY_CONVERTER(StringByRefToDate, TextToDate<tsStringByRef, &DC::StrToDate>)
TESSALY_CONVERTER(StringByRefToTime, TextToDate<tsStringByRef, &DC::StrToTime>)
TESSALY_CONVERTER(StringByRefToDateTime, TextToDate<tsStringByRef, &DC::StrToDateTime>)
TESSALY_CONVERTER(StringByRefToSQLTimeStamp, TextToSQLTimeStamp<tsStringByRef>)
TESSALY_CONVERTER(StringByRefToSQLTimeStampOffset, TextToDate<tsStringByRef, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(StringByRefToGuid, TextToGuid<tsStringByRef>)
TESSALY_CONVERTER(StringByRefToString, TextToText<tsStringByRef, ttString>)
TESSALY_CONVERTER(StringByRefToStringByRef, TextToText<tsStringByRef, ttStringByRef>)
TESSALY_CONVERTER(StringByRefToWideString, TextToText<tsStringByRef, ttWideString>)
TESSALY_CONVERTER(StringByRefToWideStringByRef, TextToText<tsStringByRef, ttWideStringByRef>)
TESSALY_CONVERTER(StringByRefToMemo, TextToText<tsStringByRef, ttMemo>)
TESSALY_CONVERTER(StringByRefToWideMemo, TextToText<tsStringByRef, ttWideMemo>)
TESSALY_CONVERTER(StringByRefToFixedBinary, TextToBinary<tsStringByRef, btFixed>)
TESSALY_CONVERTER(StringByRefToVarBinary, TextToBinary<tsStringByRef, btVar>)
TESSALY_CONVERTER(StringByRefToFixedBinaryByRef, TextToBinary<tsStringByRef, btFixedByRef>)
TESSALY_CONVERTER(StringByRefToVarBinaryByRef, TextToBinary<tsStringByRef, btVarByRef>)
TESSALY_CONVERTER(StringByRefToVariant, TextToVariant<tsStringByRef>)
TESSALY_CONVERTER(WideStringToInt8, TextToValue<tsWideString, &DC::StrToInt8>)
TESSALY_CONVERTER(WideStringToUInt8, TextToValue<tsWideString, &DC::StrToUInt8>)
TESSALY_CONVERTER(WideStringToInt16, TextToValue<tsWideString, &DC::StrToInt16>)
TESSALY_CONVERTER(WideStringToUInt16, TextToValue<tsWideString, &DC::StrToUInt16>)
TESSALY_CONVERTER(WideStringToInt32, TextToValue<tsWideString, &DC::StrToInt32>)
TESSALY_CONVERTER(WideStringToUInt32, TextToValue<tsWideString, &DC::StrToUInt32>)
TESSALY_CONVERTER(WideStringToInt64, TextToValue<tsWideString, &DC::StrToInt64>)
TESSALY_CONVERTER(WideStringToUInt64, TextToValue<tsWideString, &DC::StrToUInt64>)
TESSALY_CONVERTER(WideStringToSingle, TextToValue<tsWideString, &DC::StrToSingle>)
TESSALY_CONVERTER(WideStringToDouble, TextToValue<tsWideString, &DC::StrToDouble>)
TESSALY_CONVERTER(WideStringToExtended, TextToValue<tsWideString, &DC::StrToExtended>)
TESSALY_CONVERTER(WideStringToDecimalCurrency, TextToDecimal<tsWideString, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(WideStringToDecimalBCD, TextToDecimal<tsWideString, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(WideStringToBoolean, TextToValue<tsWideString, &DC::StrToBoolean>)
TESSALY_CONVERTER(WideStringToDate, TextToDate<tsWideString, &DC::StrToDate>)
TESSALY_CONVERTER(WideStringToTime, TextToDate<tsWideString, &DC::StrToTime>)
TESSALY_CONVERTER(WideStringToDateTime, TextToDate<tsWideString, &DC::StrToDateTime>)
TESSALY_CONVERTER(WideStringToSQLTimeStamp, TextToSQLTimeStamp<tsWideString>)
TESSALY_CONVERTER(WideStringToSQLTimeStampOffset, TextToDate<tsWideString, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(WideStringToGuid, TextToGuid<tsWideString>)
TESSALY_CONVERTER(WideStringToString, TextToText<tsWideString, ttString>)
TESSALY_CONVERTER(WideStringToStringByRef, TextToText<tsWideString, ttStringByRef>)
TESSALY_CONVERTER(WideStringToWideString, TextToText<tsWideString, ttWideString>)
TESSALY_CONVERTER(WideStringToWideStringByRef, TextToText<tsWideString, ttWideStringByRef>)
TESSALY_CONVERTER(WideStringToMemo, TextToText<tsWideString, ttMemo>)
TESSALY_CONVERTER(WideStringToWideMemo, TextToText<tsWideString, ttWideMemo>)
TESSALY_CONVERTER(WideStringToBlob, TextToBlob<tsWideString>)
TESSALY_CONVERTER(WideStringToFixedBinary, TextToBinary<tsWideString, btFixed>)
TESSALY_CONVERTER(WideStringToVarBinary, TextToBinary<tsWideString, btVar>)
TESSALY_CONVERTER(WideStringToFixedBinaryByRef, TextToBinary<tsWideString, btFixedByRef>)
TESSALY_CONVERTER(WideStringToVarBinaryByRef, TextToBinary<tsWideString, btVarByRef>)
TESSALY_CONVERTER(WideStringToVariant, TextToVariant<tsWideString>)
TESSALY_CONVERTER(WideStringByRefToInt8, TextToValue<tsWideStringByRef, &DC::StrToInt8>)
TESSALY_CONVERTER(WideStringByRefToUInt8, TextToValue<tsWideStringByRef, &DC::StrToUInt8>)
TESSALY_CONVERTER(WideStringByRefToInt16, TextToValue<tsWideStringByRef, &DC::StrToInt16>)
TESSALY_CONVERTER(WideStringByRefToUInt16, TextToValue<tsWideStringByRef, &DC::StrToUInt16>)
TESSALY_CONVERTER(WideStringByRefToInt32, TextToValue<tsWideStringByRef, &DC::StrToInt32>)
TESSALY_CONVERTER(WideStringByRefToUInt32, TextToValue<tsWideStringByRef, &DC::StrToUInt32>)
TESSALY_CONVERTER(WideStringByRefToInt64, TextToValue<tsWideStringByRef, &DC::StrToInt64>)
TESSALY_CONVERTER(WideStringByRefToUInt64, TextToValue<tsWideStringByRef, &DC::StrToUInt64>)
TESSALY_CONVERTER(WideStringByRefToSingle, TextToValue<tsWideStringByRef, &DC::StrToSingle>)
TESSALY_CONVERTER(WideStringByRefToDouble, TextToValue<tsWideStringByRef, &DC::StrToDouble>)
TESSALY_CONVERTER(WideStringByRefToExtended, TextToValue<tsWideStringByRef, &DC::StrToExtended>)
TESSALY_CONVERTER(WideStringByRefToDecimalCurrency, TextToDecimal<tsWideStringByRef, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(WideStringByRefToDecimalBCD, TextToDecimal<tsWideStringByRef, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(WideStringByRefToBoolean, TextToValue<tsWideStringByRef, &DC::StrToBoolean>)
TESSALY_CONVERTER(WideStringByRefToDate, TextToDate<tsWideStringByRef, &DC::StrToDate>)
TESSALY_CONVERTER(WideStringByRefToTime, TextToDate<tsWideStringByRef, &DC::StrToTime>)
TESSALY_CONVERTER(WideStringByRefToDateTime, TextToDate<tsWideStringByRef, &DC::StrToDateTime>)
TESSALY_CONVERTER(WideStringByRefToSQLTimeStamp, TextToSQLTimeStamp<tsWideStringByRef>)
TESSALY_CONVERTER(WideStringByRefToSQLTimeStampOffset, TextToDate<tsWideStringByRef, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(WideStringByRefToGuid, TextToGuid<tsWideStringByRef>)
TESSALY_CONVERTER(WideStringByRefToString, TextToText<tsWideStringByRef, ttString>)
TESSALY_CONVERTER(WideStringByRefToStringByRef, TextToText<tsWideStringByRef, ttStringByRef>)
TESSALY_CONVERTER(WideStringByRefToWideString, TextToText<tsWideStringByRef, ttWideString>)
TESSALY_CONVERTER(WideStringByRefToWideStringByRef, TextToText<tsWideStringByRef, ttWideStringByRef>)
TESSALY_CONVERTER(WideStringByRefToMemo, TextToText<tsWideStringByRef, ttMemo>)
TESSALY_CONVERTER(WideStringByRefToWideMemo, TextToText<tsWideStringByRef, ttWideMemo>)
TESSALY_CONVERTER(WideStringByRefToBlob, TextToBlob<tsWideStringByRef>)
TESSALY_CONVERTER(WideStringByRefToFixedBinary, TextToBinary<tsWideStringByRef, btFixed>)
TESSALY_CONVERTER(WideStringByRefToVarBinary, TextToBinary<tsWideStringByRef, btVar>)
TESSALY_CONVERTER(WideStringByRefToFixedBinaryByRef, TextToBinary<tsWideStringByRef, btFixedByRef>)
TESSALY_CONVERTER(WideStringByRefToVarBinaryByRef, TextToBinary<tsWideStringByRef, btVarByRef>)
TESSALY_CONVERTER(WideStringByRefToVariant, TextToVariant<tsWideStringByRef>)
TESSALY_CONVERTER(MemoToInt8, TextToValue<tsMemo, &DC::StrToInt8>)
TESSALY_CONVERTER(MemoToUInt8, TextToValue<tsMemo, &DC::StrToUInt8>)
TESSALY_CONVERTER(MemoToInt16, TextToValue<tsMemo, &DC::StrToInt16>)
TESSALY_CONVERTER(MemoToUInt16, TextToValue<tsMemo, &DC::StrToUInt16>)
TESSALY_CONVERTER(MemoToInt32, TextToValue<tsMemo, &DC::StrToInt32>)
TESSALY_CONVERTER(MemoToUInt32, TextToValue<tsMemo, &DC::StrToUInt32>)
TESSALY_CONVERTER(MemoToInt64, TextToValue<tsMemo, &DC::StrToInt64>)
TESSALY_CONVERTER(MemoToUInt64, TextToValue<tsMemo, &DC::StrToUInt64>)
TESSALY_CONVERTER(MemoToSingle, TextToValue<tsMemo, &DC::StrToSingle>)
TESSALY_CONVERTER(MemoToDouble, TextToValue<tsMemo, &DC::StrToDouble>)
TESSALY_CONVERTER(MemoToExtended, TextToValue<tsMemo, &DC::StrToExtended>)
TESSALY_CONVERTER(MemoToDecimalCurrency, TextToDecimal<tsMemo, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(MemoToDecimalBCD, TextToDecimal<tsMemo, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(MemoToBoolean, TextToValue<tsMemo, &DC::StrToBoolean>)
TESSALY_CONVERTER(MemoToDate, TextToDate<tsMemo, &DC::StrToDate>)
TESSALY_CONVERTER(MemoToTime, TextToDate<tsMemo, &DC::StrToTime>)
TESSALY_CONVERTER(MemoToDateTime, TextToDate<tsMemo, &DC::StrToDateTime>)
TESSALY_CONVERTER(MemoToSQLTimeStamp, TextToSQLTimeStamp<tsMemo>)
TESSALY_CONVERTER(MemoToSQLTimeStampOffset, TextToDate<tsMemo, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(MemoToString, MemoToText<tsMemo, ttString>)
TESSALY_CONVERTER(MemoToStringByRef, MemoToText<tsMemo, ttStringByRef>)
TESSALY_CONVERTER(MemoToWideString, MemoToText<tsMemo, ttWideString>)
TESSALY_CONVERTER(MemoToWideStringByRef, MemoToText<tsMemo, ttWideStringByRef>)
TESSALY_CONVERTER(WideMemoToInt8, TextToValue<tsWideMemo, &DC::StrToInt8>)
TESSALY_CONVERTER(WideMemoToUInt8, TextToValue<tsWideMemo, &DC::StrToUInt8>)
TESSALY_CONVERTER(WideMemoToInt16, TextToValue<tsWideMemo, &DC::StrToInt16>)
TESSALY_CONVERTER(WideMemoToUInt16, TextToValue<tsWideMemo, &DC::StrToUInt16>)
TESSALY_CONVERTER(WideMemoToInt32, TextToValue<tsWideMemo, &DC::StrToInt32>)
TESSALY_CONVERTER(WideMemoToUInt32, TextToValue<tsWideMemo, &DC::StrToUInt32>)
TESSALY_CONVERTER(WideMemoToInt64, TextToValue<tsWideMemo, &DC::StrToInt64>)
TESSALY_CONVERTER(WideMemoToUInt64, TextToValue<tsWideMemo, &DC::StrToUInt64>)
TESSALY_CONVERTER(WideMemoToSingle, TextToValue<tsWideMemo, &DC::StrToSingle>)
TESSALY_CONVERTER(WideMemoToDouble, TextToValue<tsWideMemo, &DC::StrToDouble>)
TESSALY_CONVERTER(WideMemoToExtended, TextToValue<tsWideMemo, &DC::StrToExtended>)
TESSALY_CONVERTER(WideMemoToDecimalCurrency, TextToDecimal<tsWideMemo, &DC::StrToDecimalCurrency>)
TESSALY_CONVERTER(WideMemoToDecimalBCD, TextToDecimal<tsWideMemo, &DC::StrToDecimalBCD>)
TESSALY_CONVERTER(WideMemoToBoolean, TextToValue<tsWideMemo, &DC::StrToBoolean>)
TESSALY_CONVERTER(WideMemoToDate, TextToDate<tsWideMemo, &DC::StrToDate>)
TESSALY_CONVERTER(WideMemoToTime, TextToDate<tsWideMemo, &DC::StrToTime>)
TESSALY_CONVERTER(WideMemoToDateTime, TextToDate<tsWideMemo, &DC::StrToDateTime>)
TESSALY_CONVERTER(WideMemoToSQLTimeStamp, TextToSQLTimeStamp<tsWideMemo>)
TESSALY_CONVERTER(WideMemoToSQLTimeStampOffset, TextToDate<tsWideMemo, &DC::StrToSQLTimeStampOffset>)
TESSALY_CONVERTER(WideMemoToString, MemoToText<tsWideMemo, ttString>)
TESSALY_CONVERTER(WideMemoToStringByRef, MemoToText<tsWideMemo, ttStringByRef>)
TESSALY_CONVERTER(WideMemoToWideString, MemoToText<tsWideMemo, ttWideString>)
TESSALY_CONVERTER(WideMemoToWideStringByRef, MemoToText<tsWideMemo, ttWideStringByRef>)
TESSALY_CONVERTER(BlobToWideString, MemoToText<tsBlob, ttWideString>)
TESSALY_CONVERTER(BlobToWideStringByRef, MemoToText<tsBlob, ttWideStringByRef>)
// clang-format on

} // namespace tessaly
