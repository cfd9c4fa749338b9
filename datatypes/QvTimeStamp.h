#pragma once
// SQL date-time records as record buffers, the TDS reader and the converters hold them.
//
// Fractions holds MICROSECONDS (0 .. 999999) everywhere: the TDS reader fills it so
// from the wire's 10^-scale units, the text renderers print it as six digits, and
// every move through TDateTime (which the run-time library counts in milliseconds)
// converts explicitly: DateTimeToSQLTimeStamp stores milliseconds x 1000, and
// SQLTimeStampToDateTime uses Fractions / 1000. A value's scale (0..7 fraction
// digits) belongs to its column or parameter, not to the record; digits beyond the
// sixth are not kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/RtlFormatSettings.h"

namespace tessaly {

#pragma pack(push, 1)
struct TSQLTimeStamp {
    uint16_t Year;
    uint16_t Month;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fractions; // microseconds
};

struct TSQLTimeStampOffset {
    uint16_t Year;
    uint16_t Month;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fractions; // microseconds
    // Offset from UTC: TimeZoneHour carries the sign of the whole offset, and
    // TimeZoneMinute (0..59) counts in its direction (-05:30 is -5 and 30).
    int16_t TimeZoneHour;
    int16_t TimeZoneMinute;
};
#pragma pack(pop)
static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is a 16-byte record");
static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is a 20-byte record");

constexpr uint32_t SQLTimeStampFractionsPerSecond = 1000000;
constexpr uint32_t SQLTimeStampFractionsPerMSec = 1000;

inline constexpr TSQLTimeStamp NullSQLTimeStamp{0, 0, 0, 0, 0, 0, 0};
inline constexpr TSQLTimeStampOffset NullSQLTimeStampOffset{0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace QvTimeStampConsts {
constexpr const char* SInvalidSQLTimeStamp = "Invalid SQL date/time values";
constexpr const char* SCouldNotParseTimestamp = "Could not parse SQL TimeStamp string";
} // namespace QvTimeStampConsts

bool IsSQLTimeStampBlank(const TSQLTimeStamp& value);
// Month 1-12, day within the month, hour < 24, minute and second < 60, fractions
// below one second; the blank record is valid.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& value);
// Raises EConvertError "Invalid SQL date/time values".
void CheckSQLTimeStamp(const TSQLTimeStamp& value);
int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b);

// Fractions from the value's milliseconds.
TSQLTimeStamp DateTimeToSQLTimeStamp(double value);
// 0 for the blank record; the microseconds are rounded to the nearest millisecond of
// the run-time library's date-time. Raises EConvertError for an invalid record.
double SQLTimeStampToDateTime(const TSQLTimeStamp& value);

// "yyyy-mm-dd hh:nn:ss[.ffffff]" under the settings' separators (the date order of
// the short date format); `fractionDigits` (0..6) fraction digits are read from the
// text's fraction, shorter fractions are scaled, longer ones refused. Blank record and
// false on failure.
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings,
                          int fractionDigits = 6);
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, int fractionDigits = 6);
// The short date format, and unless the time is midnight with no fraction, a blank,
// the long time format and `fractionDigits` (0..6) digits of the fraction.
std::string SQLTimeStampToStr(const TSQLTimeStamp& value, int fractionDigits,
                              const TFormatSettings& settings);
std::string SQLTimeStampToStr(const TSQLTimeStamp& value, int fractionDigits);

} // namespace tessaly
