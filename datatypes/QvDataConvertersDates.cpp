// Date, time, timestamp and GUID helpers of the converters. The record routines of
// QvTimeStamp are called qualified: converters of the same names hide them inside the
// class.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/QvStrFunctions.h"

namespace tessaly {

namespace {

using DC = TDataConverters;

constexpr const char* CZeroGuid = "{00000000-0000-0000-0000-000000000000}";
// 32 digits, 4 dashes and 2 braces. The terminator is not counted.
constexpr int32_t CGuidTextLen = 38;
// 9999-12-31 as a day number.
constexpr int32_t CLastDay = DateDelta + 2958465;

// Counts all control characters as blank, as well as the space. The conversion to unsigned keeps
// UTF-8 bytes from 0x80 up out of it, which would be negative as a signed char.
bool Blank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// In a text of blanks alone the first loop already reaches the end, so the second does not run and
// the result is empty.
std::string Trimmed(std::string_view s) {
    size_t i = 0, j = s.size();
    while (i < j && Blank(s[i]))
        ++i;
    while (j > i && Blank(s[j - 1]))
        --j;
    return std::string(s.substr(i, j - i));
}

// The leading zeros carry the place value of a fraction: 1500 microseconds become "001500", whose
// first three digits are "001". Without them a cut to three digits would show "150".
std::string Digits6(uint32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.size() < 6)
        s.insert(0, 6 - s.size(), '0');
    return s;
}

std::string Pad2(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// The converter settings prepared for one parse with a format; a copy, so parses on
// several threads never see each other's fields.
enum TParseKind { pkDate, pkTime, pkDateTime };

TFormatSettings ParseSettings(const std::string& format, TParseKind kind) {
    TFormatSettings fs = ConverterFormatSettings();
    switch (kind) {
    case pkDate:
        fs.ShortDateFormat = format;
        break;
    case pkTime:
        fs.LongTimeFormat = format;
        break;
    case pkDateTime: {
        // The first blank separates the date part from the time part: "dd.mm.yyyy hh:nn" gives
        // "dd.mm.yyyy" and "hh:nn". Without a blank the whole format is the date format and the
        // time format stays empty.
        const size_t blank = format.find(' ');
        fs.ShortDateFormat = format.substr(0, blank);
        fs.LongTimeFormat = blank == std::string::npos ? std::string() : format.substr(blank + 1);
        break;
    }
    }
    // The separator follows from the format: a dash anywhere in it selects the dash, otherwise it
    // is the dot. Both separators set here override the converter settings, so the format alone
    // decides.
    fs.DateSeparator = format.find('-') != std::string::npos ? '-' : '.';
    fs.DecimalSeparator = '.';
    return fs;
}

bool ParseWithFormat(const std::string& text, const std::string& format, TParseKind kind, TDateTime& value) {
    // Without a format the default settings apply and `kind` has no influence. The text is trimmed
    // in both cases, so blanks around it do not make a parse fail.
    if (format.empty())
        return TryStrToDateTime(Trimmed(text), value, DefaultFormatSettings());
    return TryStrToDateTime(Trimmed(text), value, ParseSettings(format, kind));
}

// Parse, split into a time stamp, or the date-time 0 with the flag.
TConvertStatus ParseTimeStamp(const std::string& text, const std::string& format, TParseKind kind,
                              bool ignore, TTimeStamp& ts) {
    TDateTime value;
    TConvertStatus status = csSuccess;
    // When the parse fails without ignore, ts is left unset. The callers must therefore test the
    // status before they read it, and they do so with the same condition.
    if (!ParseWithFormat(text, format, kind, value)) {
        status = csInvalidDateTimeValue;
        if (!ignore)
            return status;
        // With ignore the value becomes the date-time 0, so there is always something valid to
        // store, while the status keeps reporting the error.
        value = 0;
    }
    ts = DateTimeToTimeStamp(value);
    return status;
}

// The fraction after the last "." of the text when a blank stands before it and no
// blank or time separator after it: its digits as microseconds (six kept), and the
// text before it. False when the fraction holds anything but digits.
bool SplitFractions(const std::string& text, char timeSeparator, std::string& dateTime, uint32_t& fractions) {
    // Set first, so that each early return for "no fraction" hands back the whole text and 0
    // microseconds.
    dateTime = text;
    fractions = 0;
    // Searches from the end and stops at index 1. A dot in first place could have no blank before
    // it, and p - 1 below stays valid.
    for (size_t p = text.size(); p-- > 1;) {
        const char c = text[p];
        if (c == ' ' || c == timeSeparator)
            return true;
        if (c != '.')
            continue;
        // Without a blank before the dot there is no time part, so the dot belongs to the date, as
        // in "31.12.2020".
        if (text.rfind(' ', p - 1) == std::string::npos)
            return true;
        const std::string digits = text.substr(p + 1);
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
            return false;
        // Always takes six digits, with zeros for missing ones. "2020-01-02 03:04:05.25" gives
        // 250000 microseconds and leaves the text up to the seconds; ".1234567" gives 123456, cut
        // and not rounded.
        for (size_t k = 0; k < 6; ++k)
            fractions = fractions * 10 + static_cast<uint32_t>(k < digits.size() ? digits[k] - '0' : 0);
        dateTime = text.substr(0, p);
        return true;
    }
    return true;
}

// The date-time 0 as a record. It is stored in place of values that cannot be read or are not
// valid.
TSQLTimeStamp ZeroTimeStamp() {
    return TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
}

// A GUID text reduced to its 32 hexadecimal digits: braces (both or none) and the
// dashes of the 8-4-4-4-12 form are optional. False for anything else.
bool GuidDigits(std::string_view text, std::string& digits) {
    // Braces come off only as a pair. A single one stays in the text, which then has 33 or 37
    // characters and fails the length check below.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    // 36 characters are taken as the form with dashes, 32 as bare digits. A dash in any other
    // place fails, either here or in the digit check.
    if (text.size() == 36) {
        for (const size_t dash : {8, 13, 18, 23})
            if (text[dash] != '-')
                return false;
    } else if (text.size() != 32) {
        return false;
    }
    digits.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes were checked above and are left out here, so 36 characters yield 32 digits.
        if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
        digits += text[i];
    }
    return digits.size() == 32;
}

} // namespace

// ---- formats and rendering -----------------------------------------------------------------

std::string TDataConverters::FitDateTimeFormat(const std::string& format, int32_t maxLen) {
    int64_t len = static_cast<int64_t>(format.size());
    // A format that fits is returned exactly as it is, without trimming.
    if (len <= maxLen)
        return format;
    // Compares against the current end `len`, not against the end of the original format.
    auto endsWith = [&](std::string_view suffix) {
        return len >= static_cast<int64_t>(suffix.size()) &&
               std::string_view(format).substr(static_cast<size_t>(len) - suffix.size(), suffix.size()) ==
                   suffix;
    };
    // The am/pm marker is removed first, and whole, since part of it would mean nothing. "hh:nn:ss
    // AM/PM" with maxLen 8 loses 5 characters, and the trim at the end removes the blank:
    // "hh:nn:ss".
    if (len > 5 && endsWith("AM/PM")) {
        len -= 5;
    } else if (len > 4 && endsWith("AMPM")) {
        len -= 4;
    } else if (len > 3 && endsWith("A/P")) {
        len -= 3;
    } else {
        // Without a marker, millisecond places go one by one: "hh:nn:ss.zzz" becomes "hh:nn:ss.z"
        // for maxLen 10. For maxLen 8 all three go, and the dot left at the end is dropped too.
        // Nothing more is removed, so the result can still be longer than maxLen.
        while (len > maxLen && len > 0 && format[static_cast<size_t>(len) - 1] == 'z')
            --len;
        if (len > 0 && format[static_cast<size_t>(len) - 1] == '.')
            --len;
    }
    return Trimmed(std::string_view(format).substr(0, static_cast<size_t>(len)));
}

TConvertStatus TDataConverters::DateToStr(const void* source, std::string& text, const std::string& format) {
    // The text is cleared before any check, so a refused value gives an empty text and not that of
    // the previous call.
    text.clear();
    const int32_t day = ReadValue<int32_t>(source);
    // Beyond 9999-12-31 the formatter has no fields to show.
    if (day < 1 || day > CLastDay)
        return csInvalidDateTimeValue;
    const TFormatSettings& fs = DefaultFormatSettings();
    // The source holds a day number in the count of TTimeStamp, so it can be used directly as its
    // date with midnight as the time.
    const TDateTime value = ConvertTimeStampToDateTime(TTimeStamp{0, day});
    text = FormatDateTime(format.empty() ? fs.ShortDateFormat : format, value, fs);
    return csSuccess;
}

TConvertStatus TDataConverters::TimeToStr(const void* source, std::string& text, const std::string& format) {
    text.clear();
    const int32_t msecs = ReadValue<int32_t>(source);
    if (msecs < 0)
        return csInvalidDateTimeValue;
    const TFormatSettings& fs = DefaultFormatSettings();
    // The source has milliseconds since midnight and no date. DateDelta supplies the day of the
    // date-time 0, so the value handed to the formatter is the time alone.
    const TDateTime value = ConvertTimeStampToDateTime(TTimeStamp{msecs, DateDelta});
    text = FormatDateTime(format.empty() ? fs.LongTimeFormat : format, value, fs);
    return csSuccess;
}

TConvertStatus TDataConverters::DateTimeToStr(const void* source, std::string& text,
                                              const std::string& format) {
    text.clear();
    TTimeStamp ts;
    const TConvertStatus status = DateTimeMSecsToTimeStamp(source, ts);
    if (status != csSuccess)
        return status;
    const TFormatSettings& fs = DefaultFormatSettings();
    const TDateTime value = ConvertTimeStampToDateTime(ts);
    // A given format decides by itself what is shown; the rule about midnight below applies to the
    // default form only.
    if (!format.empty()) {
        text = FormatDateTime(format, value, fs);
        return csSuccess;
    }
    // A value 500 ms after midnight gives 500 / 1000 = 0 and shows the date alone; from one full
    // second on the time is added.
    text = FormatDateTime(fs.ShortDateFormat, value, fs);
    // Milliseconds alone do not make a time worth showing.
    if (ts.Time / 1000 != 0)
        text += ' ' + FormatDateTime(fs.LongTimeFormat, value, fs);
    return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampToStr(const void* source, int32_t fractionDigits,
                                                  std::string& text, const std::string& format,
                                                  const TFormatSettings& settings) {
    const TSQLTimeStamp v = ReadValue<TSQLTimeStamp>(source);
    text = FormatSQLTimeStamp(format, v, settings);
    // The default form shows a midnight value's time too; a format says for itself
    // what it shows.
    if (format.empty() && v.Hour == 0 && v.Minute == 0 && v.Second == 0 && v.Fractions == 0)
        text += ' ' + FormatDateTime(settings.LongTimeFormat, 0.0, settings);
    // Cuts the six digits to the number wanted, without rounding: 1500 microseconds with 3 digits
    // show ".001". More than 6 digits cannot appear, as the field holds no finer value.
    if (fractionDigits > 0)
        text += '.' + Digits6(v.Fractions).substr(0, static_cast<size_t>(fractionDigits));
    return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToStr(const void* source, int32_t fractionDigits,
                                                        std::string& text, const std::string& format) {
    text.clear();
    const TSQLTimeStampOffset v = ReadValue<TSQLTimeStampOffset>(source);
    // The date and time are shown as stored, in the zone of the value. They are not moved to the
    // local zone, since the offset is printed next to them.
    const TSQLTimeStamp part = SQLTimeStampPart(v);
    const TConvertStatus status =
        SQLTimeStampToStr(&part, fractionDigits, text, format, DefaultFormatSettings());
    if (status != csSuccess)
        return status;
    // The sign belongs to the whole offset: -00:30 has it on its minutes.
    const int32_t minutes = SQLTimeStampOffsetMinutes(v);
    // The sign comes from the total offset, and both fields are printed without theirs. Hour 0
    // with minute -30 gives " -00:30", where the hour alone would have shown a plus.
    text += minutes < 0 ? " -" : " +";
    text += Pad2(std::abs(static_cast<int>(v.TimeZoneHour))) + ":" +
            Pad2(std::abs(static_cast<int>(v.TimeZoneMinute)));
    return csSuccess;
}

// ---- text to values ------------------------------------------------------------------------

bool TDataConverters::InternalStrToDate(const std::string& text, const std::string& format,
                                        TDateTime& value) {
    // `kind` just decides which part of the settings the format replaces. The result is a full
    // date-time value that can still contain a time, which StrToDate checks for.
    return ParseWithFormat(text, format, pkDate, value);
}

bool TDataConverters::InternalStrToTime(const std::string& text, const std::string& format,
                                        TDateTime& value) {
    return ParseWithFormat(text, format, pkTime, value);
}

bool TDataConverters::InternalStrToDateTime(const std::string& text, const std::string& format,
                                            TDateTime& value) {
    return ParseWithFormat(text, format, pkDateTime, value);
}

TConvertStatus TDataConverters::StrToDate(const std::string& text, const std::string& format, void* dest,
                                          bool ignore) {
    TTimeStamp ts;
    TConvertStatus status = ParseTimeStamp(text, format, pkDate, ignore, ts);
    if (status != csSuccess && !ignore)
        return status;
    WriteValue<int32_t>(dest, ts.Date);
    // A time in the text does not fit into a date. The date is stored all the same and the loss
    // reported, even without ignore. An earlier parse error keeps its own status.
    if (status == csSuccess && ts.Time != 0)
        status = csDataTruncated;
    return status;
}

TConvertStatus TDataConverters::StrToTime(const std::string& text, const std::string& format, void* dest,
                                          bool ignore) {
    TTimeStamp ts;
    const TConvertStatus status = ParseTimeStamp(text, format, pkTime, ignore, ts);
    if (status != csSuccess && !ignore)
        return status;
    // A date in the text is dropped without a status of its own, unlike the time in StrToDate.
    WriteValue<int32_t>(dest, ts.Time);
    return status;
}

TConvertStatus TDataConverters::StrToDateTime(const std::string& text, const std::string& format, void* dest,
                                              bool ignore) {
    TTimeStamp ts;
    const TConvertStatus status = ParseTimeStamp(text, format, pkDateTime, ignore, ts);
    if (status != csSuccess && !ignore)
        return status;
    // The value is stored as milliseconds in a double. The date is converted before the
    // multiplication because the product goes far beyond 32 bits: day 700000 is already about
    // 6.05e13 ms.
    WriteValue<double>(dest, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
    return status;
}

bool TDataConverters::InternalStrToSQLTimeStamp(const std::string& text, const std::string& format,
                                                TSQLTimeStamp& value) {
    // With the default settings the parser gets the whole text, fraction included. Only a given
    // format needs the fraction split off beforehand.
    if (format.empty())
        return TryStrToSQLTimeStamp(Trimmed(text), value, DefaultFormatSettings(), 3);
    const TFormatSettings fs = ParseSettings(format, pkDateTime);
    std::string dateTime;
    uint32_t fractions;
    // A fraction that is no number is a text that does not read, not an exception.
    if (!SplitFractions(text, fs.TimeSeparator, dateTime, fractions)) {
        value = NullSQLTimeStamp;
        return false;
    }
    const bool ok = TryStrToSQLTimeStamp(dateTime, value, fs, 3);
    // The parser saw the text without its fraction and fills the whole record, so the microseconds
    // must be put in afterwards. The callers use the value only when the result is true.
    value.Fractions = fractions;
    return ok;
}

TConvertStatus TDataConverters::StrToSQLTimeStamp(const std::string& text, const std::string& format,
                                                  void* dest, bool ignore) {
    TSQLTimeStamp value;
    if (InternalStrToSQLTimeStamp(text, format, value)) {
        WriteValue<TSQLTimeStamp>(dest, value);
        return csSuccess;
    }
    // With ignore the date-time 0 is stored, but the status still says that the text was not
    // valid. Without ignore dest is not touched.
    if (ignore)
        WriteValue<TSQLTimeStamp>(dest, ZeroTimeStamp());
    return csInvalidDateTimeValue;
}

TConvertStatus TDataConverters::StrToSQLTimeStampOffset(const std::string& text, const std::string& format,
                                                        void* dest, bool ignore) {
    TSQLTimeStamp value;
    TConvertStatus status = csSuccess;
    if (!InternalStrToSQLTimeStamp(text, format, value)) {
        status = csInvalidDateTimeValue;
        if (!ignore)
            return status;
        value = ZeroTimeStamp();
    }
    // The text is parsed without a zone, so the value is stored with offset 0 and not with that of
    // the local zone.
    WriteValue<TSQLTimeStampOffset>(dest, SQLTimeStampWithZone(value, 0, 0));
    return status;
}

// ---- between representations ---------------------------------------------------------------

void TDataConverters::TimeStampToSQLTimeStamp(const TTimeStamp& value, TSQLTimeStamp& result) {
    result = tessaly::DateTimeToSQLTimeStamp(ConvertTimeStampToDateTime(value));
}

void TDataConverters::TimeStampToSQLTimeStampOffset(const TTimeStamp& value, TSQLTimeStampOffset& result) {
    TSQLTimeStamp ts;
    // Goes through the plain record first, and the second step then adds the local offset.
    TimeStampToSQLTimeStamp(value, ts);
    SQLTimeStampToSQLTimeStampOffset(ts, result);
}

// Date and time stay as they are; the current offset of the local zone is attached to them. A
// local 10:00 remains 10:00, now with its zone.
void TDataConverters::SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& value,
                                                       TSQLTimeStampOffset& result) {
    int16_t hour, minute;
    MinutesToTimeZone(GetTimeZoneOffsetMinutes(), hour, minute);
    result = SQLTimeStampWithZone(value, hour, minute);
}

// Converts to local time by the difference of the two offsets. 10:00 at +02:00 with a local offset
// of +01:00 moves by 60 - 120 = -60 minutes to 09:00. A record that is neither blank nor valid
// throws EConvertError, as there is no status to return it in.
void TDataConverters::SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value,
                                                       TSQLTimeStamp& result) {
    TSQLTimeStamp part = SQLTimeStampPart(value);
    // The blank record stands for the date-time 0, 1899-12-30 00:00.
    if (IsSQLTimeStampBlank(part))
        part = ZeroTimeStamp();
    else if (!IsValidSQLTimeStamp(part))
        throw EConvertError(QvTimeStampConsts::SInvalidSQLTimeStamp);
    // Moved field by field: seconds and microseconds stay exactly as they were.
    result = MoveSQLTimeStamp(part, GetTimeZoneOffsetMinutes() - SQLTimeStampOffsetMinutes(value));
}

TConvertStatus TDataConverters::SQLTimeStampToTimeStamp(const TSQLTimeStamp& value, TTimeStamp& result) {
    TSQLTimeStamp checked;
    // The check works on a copy, because the value passed in is const and the check replaces an
    // invalid one.
    const TConvertStatus status = CheckSQLTimeStamp(value, checked);
    if (status != csSuccess) {
        // The result is filled on failure as well, with the day of the date-time 0 and midnight.
        // SQLTimeStampToDate and SQLTimeStampToTime read it without looking at the status first.
        result = TTimeStamp{0, DateDelta};
        return status;
    }
    result = DateTimeToTimeStamp(tessaly::SQLTimeStampToDateTime(checked));
    return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& value,
                                                              TTimeStamp& result) {
    TSQLTimeStampOffset checked;
    // Checked before the conversion, so that an invalid value comes back as a status with a usable
    // result.
    const TConvertStatus status = CheckSQLTimeStampOffset(value, checked);
    if (status != csSuccess) {
        result = TTimeStamp{0, DateDelta};
        return status;
    }
    TSQLTimeStamp local;
    // The time stamp has no zone, so the value is moved to local time before the offset is
    // dropped.
    SQLTimeStampOffsetToSQLTimeStamp(checked, local);
    result = DateTimeToTimeStamp(tessaly::SQLTimeStampToDateTime(local));
    return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampToDate(const TSQLTimeStamp& value, int32_t& date) {
    TTimeStamp ts;
    TConvertStatus status = SQLTimeStampToTimeStamp(value, ts);
    date = ts.Date;
    // The date is delivered in any case. csDataTruncated tells the caller that a time other than
    // midnight was lost, but it never hides an error.
    if (status == csSuccess && ts.Time != 0)
        status = csDataTruncated;
    return status;
}

TConvertStatus TDataConverters::SQLTimeStampToTime(const TSQLTimeStamp& value, int32_t& time) {
    TTimeStamp ts;
    TConvertStatus status = SQLTimeStampToTimeStamp(value, ts);
    time = ts.Time;
    // Date 0 and the day of the date-time 0 both count as "no date", so a pure time passes without
    // a warning. Any other date is lost and gets reported.
    if (status == csSuccess && ts.Date != 0 && ts.Date != DateDelta)
        status = csDataTruncated;
    return status;
}

TConvertStatus TDataConverters::DateTimeMSecsToTimeStamp(const void* source, TTimeStamp& result) {
    const double msecs = ReadValue<double>(source);
    // Beyond any day the value is no date at all (and no 64-bit count either).
    if (!std::isfinite(msecs) || std::fabs(msecs) >= 9.0e18) {
        result = TTimeStamp{0, DateDelta};
        return csInvalidDateTimeValue;
    }
    // Cuts a fraction of a millisecond off. The check above must come first, since converting a
    // double outside the 64-bit range is undefined.
    const int64_t m = static_cast<int64_t>(msecs);
    // 259205000 ms gives day 3 and 5000 ms. Division rounds toward zero, so a negative value
    // leaves a negative rest: -1 gives day 0 and time -1, which the test on the time catches.
    int64_t date = m / MSecsPerDay;
    int64_t time = m - date * MSecsPerDay;
    TConvertStatus status = csSuccess;
    // Date and time are corrected separately, so a wrong date still keeps the time of day. The
    // test runs on 64 bits, before the value is narrowed to 32.
    if (date < 0 || date > CLastDay) {
        date = DateDelta;
        status = csInvalidDateTimeValue;
    }
    if (time < 0) {
        time = 0;
        status = csInvalidDateTimeValue;
    }
    result = TTimeStamp{static_cast<int32_t>(time), static_cast<int32_t>(date)};
    return status;
}

// ---- checks ---------------------------------------------------------------------------------

TConvertStatus TDataConverters::ValidateSQLTimeStamp(TSQLTimeStamp& value) {
    if (SQLTimeStampFieldsValid(value))
        return csSuccess;
    // An invalid record is replaced in place. After the call the value can be used whatever the
    // status says.
    value = ZeroTimeStamp();
    return csInvalidSQLTimeStampValue;
}

TConvertStatus TDataConverters::ValidateSQLTimeStampOffset(TSQLTimeStampOffset& value) {
    TSQLTimeStamp part = SQLTimeStampPart(value);
    const TConvertStatus status = ValidateSQLTimeStamp(part);
    // The zone is saved because the record is built again from the checked part. An invalid date
    // is thus replaced while its offset stays.
    const int16_t zoneHour = value.TimeZoneHour, zoneMinute = value.TimeZoneMinute;
    value = SQLTimeStampWithZone(part, zoneHour, zoneMinute);
    if (status != csSuccess)
        return status;
    // Minutes count 0..59 in the hour's direction; only hour 0 carries a negative one.
    const bool minuteValid = zoneMinute >= 0 ? zoneMinute <= 59 : zoneHour == 0 && zoneMinute >= -59;
    // Hour 0 with minute -30 is accepted, hour -5 with minute -30 is not; that offset is written
    // as -5 and 30. Only the minute is reset, and the date, time and hour remain.
    if (!minuteValid) {
        value.TimeZoneMinute = 0;
        return csInvalidSQLTimeStampValue;
    }
    return csSuccess;
}

TConvertStatus TDataConverters::CheckSQLTimeStamp(const TSQLTimeStamp& value, TSQLTimeStamp& checked) {
    // Leaves the value of the caller alone; `checked` receives the original or its replacement.
    checked = value;
    return ValidateSQLTimeStamp(checked);
}

TConvertStatus TDataConverters::CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value,
                                                        TSQLTimeStampOffset& checked) {
    checked = value;
    return ValidateSQLTimeStampOffset(checked);
}

// ---- GUIDs ----------------------------------------------------------------------------------

TConvertStatus TDataConverters::StrToGuid(const std::string& text, int32_t& sourceLen, void* dest,
                                          int32_t& destLen, bool ignore) {
    std::string t = Trimmed(text);
    // A missing brace is added on either side, so the text is stored in its braced form even when
    // it came without. Shorter texts cannot be GUIDs and go to the parser unchanged.
    if (t.size() >= 2) {
        if (t.front() != '{')
            t.insert(0, 1, '{');
        if (t.back() != '}')
            t += '}';
    }
    TGUID guid;
    TConvertStatus status = csSuccess;
    // The parsed GUID serves as the check only. What gets stored is the text itself, so its upper
    // and lower case are kept.
    if (!TryStrToGuid(t, guid)) {
        status = csInvalidGUIDValue;
        if (!ignore)
            return status;
        t = CZeroGuid;
    }
    sourceLen = static_cast<int32_t>(t.size());
    // The capacity passed in by the caller is not used: dest must have room for 38 characters and
    // the terminator, 39 bytes in all.
    destLen = CGuidTextLen;
    const TConvertStatus copied =
        CopyPAnsiChar(t.c_str(), 0, sourceLen, static_cast<char*>(dest), 0, destLen, ignore);
    // An invalid GUID counts more than the result of copying its replacement, which would
    // otherwise report success.
    return status != csSuccess ? status : copied;
}

TConvertStatus TDataConverters::BytesToGuid(const void* source, int32_t& sourceLen, void* dest,
                                            int32_t& destLen, bool ignore) {
    // A GUID has exactly 16 bytes. With ignore the zero GUID is stored by way of StrToGuid, whose
    // success is dropped so that the caller still learns of the error.
    if (sourceLen != 16) {
        if (!ignore)
            return csInvalidGUIDValue;
        StrToGuid(CZeroGuid, sourceLen, dest, destLen, ignore);
        return csInvalidGUIDValue;
    }
    char hex[32];
    BufferToHexText(source, hex, 16);
    // The array has no terminating zero, so the view is given its length.
    const std::string_view h(hex, 32);
    std::string text = "{";
    // Groups the 32 digits as 8-4-4-4-12, in the order in which they came. The bytes of the first
    // three groups are not swapped, so GuidToBytes, which reads the digits in the same order,
    // gives the same bytes back.
    text.append(h.substr(0, 8)).append("-").append(h.substr(8, 4)).append("-").append(h.substr(12, 4));
    text.append("-").append(h.substr(16, 4)).append("-").append(h.substr(20, 12)).append("}");
    return StrToGuid(text, sourceLen, dest, destLen, ignore);
}

TConvertStatus TDataConverters::GuidToBytes(const void* source, int32_t sourceLen, void* dest,
                                            int32_t destLen, bool ignore) {
    // The zeros are a result in their own right: an empty text converts to 16 zero bytes and is a
    // success. They are also what an invalid text stores with ignore, since the buffer is then
    // never filled.
    uint8_t bytes[16] = {};
    TConvertStatus status = csSuccess;
    // Takes sourceLen characters as they are. Nothing is trimmed here, so blanks at the end make
    // the text invalid.
    const std::string text = BufToAnsiString(source, sourceLen);
    std::string digits;
    if (!text.empty()) {
        if (GuidDigits(text, digits))
            HexTextToBuffer(digits.c_str(), bytes, 16);
        else
            status = csInvalidGUIDValue;
    }
    // A target that is too short is reported only when the text itself was valid, so the first
    // error found is the one returned.
    if (status == csSuccess && destLen < 16)
        status = csBinaryTruncated;
    if (status != csSuccess && !ignore)
        return status;
    // With ignore a short target gets the leading bytes: for destLen 10 the first 10 of the 16. A
    // longer one is not filled up behind them.
    CopyBuffer(bytes, dest, std::min(destLen, 16));
    return status;
}

} // namespace tessaly
