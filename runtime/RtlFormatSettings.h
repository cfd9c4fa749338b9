#pragma once
// Format settings and the strict text readers and writers of numbers, Booleans and
// date-times that conversions use.
//
// The process-wide default settings are set once when the module loads (decimal
// separator ".", thousands separator " ", date separator "-", time separator ":",
// short date format "yyyy-mm-dd", long time format "hh:mm:ss") and only read
// afterwards. Code that needs other separators for one parse takes a copy of the
// settings and changes the copy: settings are plain values, so no parse ever sees
// another thread's half-written fields.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ' ';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "yyyy-mm-dd";
    std::string LongDateFormat = "yyyy-mm-dd";
    std::string ShortTimeFormat = "hh:mm";
    std::string LongTimeFormat = "hh:mm:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    // Years of two-digit year texts are placed within this many years after
    // (now - 100 + window); 0 takes them as 19yy/20yy around the year 2000 + 50.
    int TwoDigitYearCenturyWindow = 50;
};

// The process-wide defaults: read freely; SetDefaultFormatSettings only at start-up,
// before conversions run.
const TFormatSettings& DefaultFormatSettings();
void SetDefaultFormatSettings(const TFormatSettings& settings);

// Removes the characters with codes below 33 from both ends.
std::string_view TrimText(std::string_view s);

// Integers: optional blanks before the number, an optional sign, decimal digits, and
// nothing after them. No range wrap: a value out of the type's range is refused.
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToUInt64(std::string_view text, uint64_t& value);
bool TryStrToInt(std::string_view text, int32_t& value);

// Floats: refuses a text holding the thousands separator (when it differs from the
// decimal separator) or a "." (when the decimal separator is not "."); then, trimmed,
// an optional sign, digits with at most one decimal separator, an optional exponent.
// No infinities, NaN, hexadecimal forms, or values beyond the double range.
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings);
bool TryStrToFloat(std::string_view text, double& value);

// Booleans: a number (not 0 is true), or "True"/"False" in any letter case.
bool TryStrToBool(std::string_view text, bool& value, const TFormatSettings& settings);
bool TryStrToBool(std::string_view text, bool& value);

// General float text: at most `digits` significant digits, shortest form, the decimal
// separator of the settings, exponent form "1.5E20" / "1E-7" outside 1E-5 .. 1E15.
std::string FloatToStr(double value, const TFormatSettings& settings, int digits = 15);
std::string FloatToStr(double value);
// A single in its shortest text that reads back as the same single.
std::string SingleToStr(float value, const TFormatSettings& settings);

// ---- date and time (TDateTime: days since 1899-12-30 as a double)

// Date encoding and decoding are QvDateFunctions' (TryEncodeDateTime, DecodeDateTime).

// Renders with the format letters: y yy yyyy (year), m mm (month), mmm mmmm (month
// names, English), d dd (day), ddd dddd (day names), h hh (hour), n nn (minute),
// s ss (second), z zzz (milliseconds), am/pm and a/p (12-hour clock), "/" the date
// separator, ":" the time separator, "c" the short date plus, unless midnight, the
// long time, "t"/"tt" short/long time, text in quotes as is. "m" right after an "h"
// means minutes. An empty format is "c".
std::string FormatDateTime(std::string_view format, double value, const TFormatSettings& settings);
std::string FormatDateTime(std::string_view format, double value);

// Readers under the settings: a date in the order of the short date format's day,
// month and year letters with the date separator (a year of one or two digits is
// placed by the century window); a time as hours[:minutes[:seconds[.fraction]]]
// with the time separator and an optional AM/PM text; a date-time is split at the
// last blank before the first time separator. Trimmed; false for anything else.
bool TryStrToDate(std::string_view text, double& value, const TFormatSettings& settings);
bool TryStrToTime(std::string_view text, double& value, const TFormatSettings& settings);
bool TryStrToDateTime(std::string_view text, double& value, const TFormatSettings& settings);

} // namespace tessaly
