// The converters whose source is a date, a time, a date-time or a timestamp record.
// Between the date types a value moves through the run-time library's time stamp and
// is written only when it converted cleanly or the flag asks for the substitute; text
// targets get the rendering, binaries the stored bytes.

#include <string>

#include "datatypes/QvConverterRules.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

using namespace ConverterRules;

// Each source type pairs the stored width of a value with the way it is rendered, and serves only
// as a template argument. DateToText calls Render for the text targets, while the binary entries
// in the converter table at the end use Width. A new date type needs both members to work with the
// two groups of entries.
struct TDateSource {
    static constexpr int32_t Width = 4;
    // The format that arrives here is the one DateToText has already fitted to the target's
    // capacity, which is why it is a parameter and not taken from ci.
    static TConvertStatus Render(const TConvertInfo& ci, std::string& text, const std::string& format) {
        return DC::DateToStr(ci.Source, text, format);
    }
};

// The stored value is a 32-bit count of milliseconds since midnight, the same four bytes that
// ReadTime reads.
struct TTimeSource {
    static constexpr int32_t Width = 4;
    static TConvertStatus Render(const TConvertInfo& ci, std::string& text, const std::string& format) {
        return DC::TimeToStr(ci.Source, text, format);
    }
};

// A date-time is one eight-byte number counting milliseconds, the day count and the time of day
// put together as DateTimeMSecs does it.
struct TDateTimeSource {
    static constexpr int32_t Width = 8;
    static TConvertStatus Render(const TConvertInfo& ci, std::string& text, const std::string& format) {
        return DC::DateTimeToStr(ci.Source, text, format);
    }
};

// The only rendering that takes the call's settings.
struct TSQLTimeStampSource {
    // The binary targets pass this many bytes of the record on, so it has to stay equal to the
    // stored size of a TSQLTimeStamp.
    static constexpr int32_t Width = 16;
    static TConvertStatus Render(const TConvertInfo& ci, std::string& text, const std::string& format) {
        // The call's settings are optional. A null pointer falls back to the library defaults, so
        // the pointer must not be dereferenced before this test.
        const TFormatSettings& fs =
            ci.FormatSettings != nullptr ? *ci.FormatSettings : DefaultFormatSettings();
        // SourceScale goes along for both timestamp records; the date, time and date-time
        // renderings take no scale.
        return DC::SQLTimeStampToStr(ci.Source, ci.SourceScale, text, format, fs);
    }
};

struct TSQLTimeStampOffsetSource {
    // Four bytes more than the plain timestamp record, so the two widths cannot be exchanged in
    // the table.
    static constexpr int32_t Width = 20;
    static TConvertStatus Render(const TConvertInfo& ci, std::string& text, const std::string& format) {
        return DC::SQLTimeStampOffsetToStr(ci.Source, ci.SourceScale, text, format);
    }
};

// The rendering with the format shortened to the capacity. A value that does not
// render leaves the target alone unless the flag asks for the empty text; a String
// kind too short is csValueOverflow.
template <class Src, TTextTarget T> TConvertStatus DateToText(TConvertInfo& ci) {
    // The rendering goes into a local string first, so that a failure can still return before
    // anything has reached ci.Dest.
    std::string text;
    // Fitting comes before rendering: the format is what gets shortened, not the finished text.
    const TConvertStatus rendered = Src::Render(ci, text, DC::FitDateTimeFormat(ci.Format, ci.DestLen));
    if (rendered != csSuccess && !ci.IgnoreConvertErrors)
        return rendered;
    // The rendering's status travels with the text, so a failure that the flag let through is
    // still known when the text is written.
    return WriteText<T>(ci, text, rendered, true, false);
}

// A day number below 1 is no date; the flag puts 1899-12-30 in its place.
TConvertStatus ReadDay(const TConvertInfo& ci, int32_t& day) {
    day = DC::ReadValue<int32_t>(ci.Source);
    // Day 1 is the lowest that passes. A stored 0 or -5 ends below with DateDelta in `day` and
    // csInvalidDateTimeValue as the status.
    if (day >= 1)
        return csSuccess;
    // The output is set on failure too, because callers compute with it before the status is
    // looked at: DateToDateTime multiplies the day while it builds the arguments of StoreChecked.
    day = DateDelta;
    return csInvalidDateTimeValue;
}

// Negative milliseconds are no time of day; the flag puts midnight in their place.
TConvertStatus ReadTime(const TConvertInfo& ci, int32_t& msecs) {
    msecs = DC::ReadValue<int32_t>(ci.Source);
    // Zero is midnight and valid; -1 is the first value that fails.
    if (msecs >= 0)
        return csSuccess;
    // As in ReadDay, the output has to hold a usable value even on failure, since the callers put
    // it into a time stamp regardless of the status.
    msecs = 0;
    return csInvalidDateTimeValue;
}

// A time stamp as a timestamp record, with the machine's offset when `Offset`.
template <bool Offset>
TConvertStatus StoreTimeStamp(TConvertInfo& ci, TConvertStatus status, const TTimeStamp& ts) {
    // Without the flag a failed conversion stops here and the target keeps its bytes. With it,
    // `ts` is written as it stands, so the caller must have filled it with the substitute already.
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    // Offset is fixed at compile time and must match the target's type: the two records differ in
    // size, and the wrong choice would write too many or too few bytes.
    if constexpr (Offset) {
        TSQLTimeStampOffset value;
        DC::TimeStampToSQLTimeStampOffset(ts, value);
        // The record is built completely in a local and then written in one go, so an exception in
        // the conversion leaves the target as it was.
        DC::WriteValue(ci.Dest, value);
    } else {
        TSQLTimeStamp value;
        DC::TimeStampToSQLTimeStamp(ts, value);
        DC::WriteValue(ci.Dest, value);
    }
    // The incoming status is returned even after a write, so the caller can tell a stored
    // substitute from a clean value.
    return status;
}

// Joins the two halves of a time stamp into a date-time's millisecond count. Day 2 with a time of
// 1,000 gives 2 x 86,400,000 + 1,000 = 172,801,000. The cast must come before the multiplication,
// as the product of a present-day date is far beyond 32 bits; a double holds counts of this size
// exactly.
double DateTimeMSecs(const TTimeStamp& ts) {
    return static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
}

// A time of day dropped is csDataTruncated; so is a date other than 0 or 1899-12-30.
TConvertStatus DatePart(TConvertStatus status, const TTimeStamp& ts) {
    // Only a clean status is lowered to csDataTruncated; an earlier failure passes through
    // unchanged, so the first cause is what the caller sees.
    return status == csSuccess && ts.Time != 0 ? csDataTruncated : status;
}
// The mirror of DatePart for time targets. A time stamp on DateDelta at 1,000 ms stays csSuccess
// because that day only stands for "no date", while one on day 1 becomes csDataTruncated.
TConvertStatus TimePart(TConvertStatus status, const TTimeStamp& ts) {
    return status == csSuccess && ts.Date != 0 && ts.Date != DateDelta ? csDataTruncated : status;
}

} // namespace

// ---- from dtDate and dtTime

TConvertStatus TDataConverters::DateToDateTime(TConvertInfo& ci) {
    int32_t day;
    const TConvertStatus status = ReadDay(ci, day);
    // The cast makes the multiplication run in double, where 32-bit arithmetic would overflow for
    // ordinary dates. Day 1 becomes 86,400,000.
    return StoreChecked(ci, status, static_cast<double>(day) * MSecsPerDay);
}

TConvertStatus TDataConverters::DateToSQLTimeStamp(TConvertInfo& ci) {
    int32_t day;
    const TConvertStatus status = ReadDay(ci, day);
    // The time stamp's members are initialised with the time first and the date second. Both are
    // integers, so swapping them would still compile and give a wrong moment. The zero is
    // midnight.
    return StoreTimeStamp<false>(ci, status, TTimeStamp{0, day});
}

TConvertStatus TDataConverters::DateToSQLTimeStampOffset(TConvertInfo& ci) {
    int32_t day;
    const TConvertStatus status = ReadDay(ci, day);
    return StoreTimeStamp<true>(ci, status, TTimeStamp{0, day});
}

// A day below 1 raises the time stamp's EConvertError.
TConvertStatus TDataConverters::DateToVariant(TConvertInfo& ci) {
    // ReadDay is not used here, so IgnoreConvertErrors has no say: a bad day leaves through the
    // exception before StoreVariant is reached.
    const TDateTime value = ConvertTimeStampToDateTime(TTimeStamp{0, ReadValue<int32_t>(ci.Source)});
    return StoreVariant(ci, Variant::FromDate(value));
}

TConvertStatus TDataConverters::TimeToDateTime(TConvertInfo& ci) {
    int32_t msecs;
    const TConvertStatus status = ReadTime(ci, msecs);
    // A time alone is placed on the base day, so 1,000 ms becomes DateDelta x 86,400,000 + 1,000.
    // TimePart accepts that same day as no date, so DateTimeToTime can turn the value back without
    // csDataTruncated.
    return StoreChecked(ci, status, static_cast<double>(DateDelta) * MSecsPerDay + msecs);
}

TConvertStatus TDataConverters::TimeToSQLTimeStamp(TConvertInfo& ci) {
    int32_t msecs;
    const TConvertStatus status = ReadTime(ci, msecs);
    return StoreTimeStamp<false>(ci, status, TTimeStamp{msecs, DateDelta});
}

TConvertStatus TDataConverters::TimeToSQLTimeStampOffset(TConvertInfo& ci) {
    int32_t msecs;
    const TConvertStatus status = ReadTime(ci, msecs);
    return StoreTimeStamp<true>(ci, status, TTimeStamp{msecs, DateDelta});
}

// Negative milliseconds raise the time stamp's EConvertError.
TConvertStatus TDataConverters::TimeToVariant(TConvertInfo& ci) {
    // The milliseconds come first and the base day second, as in the other time stamps built here.
    const TDateTime value = ConvertTimeStampToDateTime(TTimeStamp{ReadValue<int32_t>(ci.Source), DateDelta});
    return StoreVariant(ci, Variant::FromDate(value));
}

// ---- from dtDateTime

TConvertStatus TDataConverters::DateTimeToDate(TConvertInfo& ci) {
    TTimeStamp ts;
    // `ts` is filled by the inner call and read only inside DatePart, which takes it by reference.
    // Passed by value, it could be copied before the inner call has set it.
    const TConvertStatus status = DatePart(DateTimeMSecsToTimeStamp(ci.Source, ts), ts);
    return StoreChecked(ci, status, ts.Date);
}

TConvertStatus TDataConverters::DateTimeToTime(TConvertInfo& ci) {
    TTimeStamp ts;
    // TimePart also has to take `ts` by reference, for the same reason as in DateTimeToDate.
    const TConvertStatus status = TimePart(DateTimeMSecsToTimeStamp(ci.Source, ts), ts);
    return StoreChecked(ci, status, ts.Time);
}

TConvertStatus TDataConverters::DateTimeToSQLTimeStamp(TConvertInfo& ci) {
    TTimeStamp ts;
    // A timestamp record holds both halves, so neither DatePart nor TimePart is needed and the
    // conversion's own status counts.
    const TConvertStatus status = DateTimeMSecsToTimeStamp(ci.Source, ts);
    return StoreTimeStamp<false>(ci, status, ts);
}

TConvertStatus TDataConverters::DateTimeToSQLTimeStampOffset(TConvertInfo& ci) {
    TTimeStamp ts;
    const TConvertStatus status = DateTimeMSecsToTimeStamp(ci.Source, ts);
    return StoreTimeStamp<true>(ci, status, ts);
}

TConvertStatus TDataConverters::DateTimeToVariant(TConvertInfo& ci) {
    TTimeStamp ts;
    const TConvertStatus status = DateTimeMSecsToTimeStamp(ci.Source, ts);
    // This test comes before the step to TDateTime, so a bad source yields a status where
    // DateToVariant and TimeToVariant raise. With the flag, the substitute in `ts` is what gets
    // stored.
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    StoreVariant(ci, Variant::FromDate(ConvertTimeStampToDateTime(ts)));
    return status;
}

// ---- from dtSQLTimeStamp and dtSQLTimeStampOffset

TConvertStatus TDataConverters::SQLTimeStampToDate(TConvertInfo& ci) {
    int32_t day;
    // This calls the overload that takes a record and an output day, not the method itself. Its
    // status is used as it comes, without DatePart.
    const TConvertStatus status = SQLTimeStampToDate(ReadValue<TSQLTimeStamp>(ci.Source), day);
    return StoreChecked(ci, status, day);
}

TConvertStatus TDataConverters::SQLTimeStampToTime(TConvertInfo& ci) {
    int32_t msecs;
    const TConvertStatus status = SQLTimeStampToTime(ReadValue<TSQLTimeStamp>(ci.Source), msecs);
    return StoreChecked(ci, status, msecs);
}

TConvertStatus TDataConverters::SQLTimeStampToDateTime(TConvertInfo& ci) {
    TTimeStamp ts;
    const TConvertStatus status = SQLTimeStampToTimeStamp(ReadValue<TSQLTimeStamp>(ci.Source), ts);
    // DateTimeMSecs runs before StoreChecked can look at the status, so `ts` is read on failure as
    // well.
    return StoreChecked(ci, status, DateTimeMSecs(ts));
}

TConvertStatus TDataConverters::SQLTimeStampToSQLTimeStampOffset(TConvertInfo& ci) {
    TSQLTimeStamp checked;
    // The conversion below works on `checked`, not on the raw record, so when the flag lets a
    // failure through it is the checked copy that gets converted.
    const TConvertStatus status = CheckSQLTimeStamp(ReadValue<TSQLTimeStamp>(ci.Source), checked);
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    TSQLTimeStampOffset value;
    SQLTimeStampToSQLTimeStampOffset(checked, value);
    WriteValue(ci.Dest, value);
    return status;
}

// The offset record is checked first and then moved into the machine's zone, so a
// record that is no date-time is a status, not an exception.
TConvertStatus TDataConverters::SQLTimeStampOffsetToDate(TConvertInfo& ci) {
    TTimeStamp ts;
    // DatePart judges the time stamp after the move into the machine's zone. Midnight at +02:00 on
    // a machine at +00:00 is 22:00 of the day before, so the result is that earlier day with
    // csDataTruncated.
    const TConvertStatus status =
        DatePart(SQLTimeStampOffsetToTimeStamp(ReadValue<TSQLTimeStampOffset>(ci.Source), ts), ts);
    return StoreChecked(ci, status, ts.Date);
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToTime(TConvertInfo& ci) {
    TTimeStamp ts;
    // The date that TimePart tests is the local one too, so the zone move can decide whether it
    // still counts as the base day.
    const TConvertStatus status =
        TimePart(SQLTimeStampOffsetToTimeStamp(ReadValue<TSQLTimeStampOffset>(ci.Source), ts), ts);
    return StoreChecked(ci, status, ts.Time);
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToDateTime(TConvertInfo& ci) {
    TTimeStamp ts;
    const TConvertStatus status =
        SQLTimeStampOffsetToTimeStamp(ReadValue<TSQLTimeStampOffset>(ci.Source), ts);
    return StoreChecked(ci, status, DateTimeMSecs(ts));
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToSQLTimeStamp(TConvertInfo& ci) {
    TSQLTimeStampOffset checked;
    // As in the opposite direction, the check must come first and the conversion must use its
    // output.
    const TConvertStatus status = CheckSQLTimeStampOffset(ReadValue<TSQLTimeStampOffset>(ci.Source), checked);
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    TSQLTimeStamp value;
    SQLTimeStampOffsetToSQLTimeStamp(checked, value);
    WriteValue(ci.Dest, value);
    return status;
}

// ---- text and binary targets

// clang-format off
TESSALY_CONVERTER(DateToString, DateToText<TDateSource, ttString>)
TESSALY_CONVERTER(DateToStringByRef, DateToText<TDateSource, ttStringByRef>)
TESSALY_CONVERTER(DateToWideString, DateToText<TDateSource, ttWideString>)
TESSALY_CONVERTER(DateToWideStringByRef, DateToText<TDateSource, ttWideStringByRef>)
TESSALY_CONVERTER(DateToMemo, DateToText<TDateSource, ttMemo>)
TESSALY_CONVERTER(DateToWideMemo, DateToText<TDateSource, ttWideMemo>)
TESSALY_CONVERTER(DateToFixedBinary, ToBinary<btFixed, TDateSource::Width>)
TESSALY_CONVERTER(DateToVarBinary, ToBinary<btVar, TDateSource::Width>)
TESSALY_CONVERTER(DateToFixedBinaryByRef, ToBinary<btFixedByRef, TDateSource::Width>)
TESSALY_CONVERTER(DateToVarBinaryByRef, ToBinary<btVarByRef, TDateSource::Width>)
TESSALY_CONVERTER(DateToBlob, ToBinary<btBlob, TDateSource::Width>)
TESSALY_CONVERTER(TimeToString, DateToText<TTimeSource, ttString>)
TESSALY_CONVERTER(TimeToStringByRef, DateToText<TTimeSource, ttStringByRef>)
TESSALY_CONVERTER(TimeToWideString, DateToText<TTimeSource, ttWideString>)
TESSALY_CONVERTER(TimeToWideStringByRef, DateToText<TTimeSource, ttWideStringByRef>)
TESSALY_CONVERTER(TimeToMemo, DateToText<TTimeSource, ttMemo>)
TESSALY_CONVERTER(TimeToWideMemo, DateToText<TTimeSource, ttWideMemo>)
TESSALY_CONVERTER(TimeToFixedBinary, ToBinary<btFixed, TTimeSource::Width>)
TESSALY_CONVERTER(TimeToVarBinary, ToBinary<btVar, TTimeSource::Width>)
TESSALY_CONVERTER(TimeToFixedBinaryByRef, ToBinary<btFixedByRef, TTimeSource::Width>)
TESSALY_CONVERTER(TimeToVarBinaryByRef, ToBinary<btVarByRef, TTimeSource::Width>)
TESSALY_CONVERTER(TimeToBlob, ToBinary<btBlob, TTimeSource::Width>)
TESSALY_CONVERTER(DateTimeToString, DateToText<TDateTimeSource, ttString>)
TESSALY_CONVERTER(DateTimeToStringByRef, DateToText<TDateTimeSource, ttStringByRef>)
TESSALY_CONVERTER(DateTimeToWideString, DateToText<TDateTimeSource, ttWideString>)
TESSALY_CONVERTER(DateTimeToWideStringByRef, DateToText<TDateTimeSource, ttWideStringByRef>)
TESSALY_CONVERTER(DateTimeToMemo, DateToText<TDateTimeSource, ttMemo>)
TESSALY_CONVERTER(DateTimeToWideMemo, DateToText<TDateTimeSource, ttWideMemo>)
TESSALY_CONVERTER(DateTimeToFixedBinary, ToBinary<btFixed, TDateTimeSource::Width>)
TESSALY_CONVERTER(DateTimeToVarBinary, ToBinary<btVar, TDateTimeSource::Width>)
TESSALY_CONVERTER(DateTimeToFixedBinaryByRef, ToBinary<btFixedByRef, TDateTimeSource::Width>)
TESSALY_CONVERTER(DateTimeToVarBinaryByRef, ToBinary<btVarByRef, TDateTimeSource::Width>)
TESSALY_CONVERTER(DateTimeToBlob, ToBinary<btBlob, TDateTimeSource::Width>)
TESSALY_CONVERTER(SQLTimeStampToString, DateToText<TSQLTimeStampSource, ttString>)
TESSALY_CONVERTER(SQLTimeStampToStringByRef, DateToText<TSQLTimeStampSource, ttStringByRef>)
TESSALY_CONVERTER(SQLTimeStampToWideString, DateToText<TSQLTimeStampSource, ttWideString>)
TESSALY_CONVERTER(SQLTimeStampToWideStringByRef, DateToText<TSQLTimeStampSource, ttWideStringByRef>)
TESSALY_CONVERTER(SQLTimeStampToMemo, DateToText<TSQLTimeStampSource, ttMemo>)
TESSALY_CONVERTER(SQLTimeStampToWideMemo, DateToText<TSQLTimeStampSource, ttWideMemo>)
TESSALY_CONVERTER(SQLTimeStampToFixedBinary, ToBinary<btFixed, TSQLTimeStampSource::Width>)
TESSALY_CONVERTER(SQLTimeStampToVarBinary, ToBinary<btVar, TSQLTimeStampSource::Width>)
TESSALY_CONVERTER(SQLTimeStampToFixedBinaryByRef, ToBinary<btFixedByRef, TSQLTimeStampSource::Width>)
TESSALY_CONVERTER(SQLTimeStampToVarBinaryByRef, ToBinary<btVarByRef, TSQLTimeStampSource::Width>)
TESSALY_CONVERTER(SQLTimeStampToBlob, ToBinary<btBlob, TSQLTimeStampSource::Width>)
TESSALY_CONVERTER(SQLTimeStampOffsetToString, DateToText<TSQLTimeStampOffsetSource, ttString>)
TESSALY_CONVERTER(SQLTimeStampOffsetToStringByRef, DateToText<TSQLTimeStampOffsetSource, ttStringByRef>)
TESSALY_CONVERTER(SQLTimeStampOffsetToWideString, DateToText<TSQLTimeStampOffsetSource, ttWideString>)
TESSALY_CONVERTER(SQLTimeStampOffsetToWideStringByRef, DateToText<TSQLTimeStampOffsetSource, ttWideStringByRef>)
TESSALY_CONVERTER(SQLTimeStampOffsetToMemo, DateToText<TSQLTimeStampOffsetSource, ttMemo>)
TESSALY_CONVERTER(SQLTimeStampOffsetToWideMemo, DateToText<TSQLTimeStampOffsetSource, ttWideMemo>)
TESSALY_CONVERTER(SQLTimeStampOffsetToFixedBinary, ToBinary<btFixed, TSQLTimeStampOffsetSource::Width>)
TESSALY_CONVERTER(SQLTimeStampOffsetToVarBinary, ToBinary<btVar, TSQLTimeStampOffsetSource::Width>)
TESSALY_CONVERTER(SQLTimeStampOffsetToFixedBinaryByRef, ToBinary<btFixedByRef, TSQLTimeStampOffsetSource::Width>)
TESSALY_CONVERTER(SQLTimeStampOffsetToVarBinaryByRef, ToBinary<btVarByRef, TSQLTimeStampOffsetSource::Width>)
TESSALY_CONVERTER(SQLTimeStampOffsetToBlob, ToBinary<btBlob, TSQLTimeStampOffsetSource::Width>)
// clang-format on

} // namespace tessaly
