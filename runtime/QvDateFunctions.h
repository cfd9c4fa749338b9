#pragma once
// Internet dates (RFC 822/1123, RFC 850, asctime) and the zone table, over the date
// core of RtlDateTime.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/RtlDateTime.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace QvDateConsts {
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
} // namespace QvDateConsts

// ---- Internet dates ---------------------------------------------------------------

// 1..7 for "Sun".."Sat" (case-insensitive), 0 otherwise.
int DayNameIndex(std::string_view text);
// 1..12 for a month name in English, Spanish, German, Dutch, Slovenian, French (the
// accented names in ISO 8859-1) and a few long forms; 0 otherwise.
int MonthNameIndex(std::string_view text);
// Reads RFC 822/1123, RFC 850 and asctime dates (also without a day name and with the
// month before the day). Consumes `text`: on success it holds what follows the time,
// the zone. Never raises: a failure gives False and a zero date-time.
bool TryInternetStrToDateTime(std::string& text, TDateTime& value);
// The parse of TryInternetStrToDateTime on a copy; 0 when it fails. No zone applied.
TDateTime RawStrInternetToDateTime(std::string_view text);
// The parse converted to local time through the zone text; 0 when it fails.
TDateTime StrInternetToDateTime(std::string_view text);
// "+0100", "+01:00", "+01", "-0130" or a zone name; the signed offset as a date-time
// fraction; 0 for anything malformed.
TDateTime TimeZoneToDateTime(std::string_view zone);
// First row of the zone table with that abbreviation (case-insensitive), "-0000" when
// none.
std::string TimeZoneNameToOffset(std::string_view name);
std::string TwoDigits(int value);
// "+0100", "-0530"; 0 with useGMT gives "GMT".
std::string FormatTimeZoneOffset(int minutes, bool useGMT);
// 'Sun, 6 Nov 1994 08:49:37 +0100' for a local date-time.
std::string DateTimeToInternetStr(TDateTime value, bool useGMT);
// 'Sun, 06 Nov 1994 08:49:37 GMT' for a UTC date-time.
std::string DateTimeToHttpStr(TDateTime value);

} // namespace tessaly
