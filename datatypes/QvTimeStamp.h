#pragma once
// SQL date-time records as record buffers, the TDS reader and the converters hold
// them, with their tests, comparisons, moves by the zone offset, date-time numbers,
// text forms, and the two Variant kinds built on them.
//
// Fractions holds MICROSECONDS (0 .. 999999) everywhere: the TDS reader fills it so
// from the wire's 10^-scale units, the text readers keep at most six fraction digits,
// the formatter prints it as a six-digit fraction, and every move through TDateTime
// (which the run-time library counts in milliseconds) converts explicitly:
// DateTimeToSQLTimeStamp stores milliseconds x 1000 and SQLTimeStampToDateTime uses
// Fractions / 1000. A value's scale (0..7 fraction digits) belongs to its column or
// parameter, not to the record; digits beyond the sixth are not kept.
//
// Zone of an offset record: TimeZoneHour carries the sign of the whole offset and
// TimeZoneMinute (0..59) counts in its direction, so -05:30 is -5 and 30. An offset of
// -1 to -59 minutes has no hour to carry its sign: it is hour 0 with a negative
// minute (-00:30 is 0 and -30). Every writer, validator, move and renderer here keeps
// to this.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlVariant.h"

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
constexpr const char* SCouldNotParseTimestampOffset = "Could not parse SQL TimeStamp Offset string";
constexpr const char* SInvalidTime = "'%s' is not a valid time";
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* SSQLTimeStampKind = "SQLTimeStamp";
constexpr const char* SSQLTimeStampOffsetKind = "SQLTimeStampOffset";
} // namespace QvTimeStampConsts

// The seven date and time fields of an offset record.
inline TSQLTimeStamp SQLTimeStampPart(const TSQLTimeStampOffset& v) {
    return TSQLTimeStamp{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
}
inline TSQLTimeStampOffset SQLTimeStampWithZone(const TSQLTimeStamp& v, int16_t zoneHour,
                                                int16_t zoneMinute) {
    return TSQLTimeStampOffset{v.Year,   v.Month,     v.Day,    v.Hour,    v.Minute,
                               v.Second, v.Fractions, zoneHour, zoneMinute};
}

// ---- the zone

// The signed offset from UTC in minutes: hour x 60 + minute for an hour of 0 or more,
// hour x 60 - minute for a negative hour.
int32_t SQLTimeStampOffsetMinutes(int16_t zoneHour, int16_t zoneMinute);
inline int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& v) {
    return SQLTimeStampOffsetMinutes(v.TimeZoneHour, v.TimeZoneMinute);
}
// The zone fields of an offset in minutes: the hour cut toward zero, the remaining
// minutes 0..59, negative only when the hour is 0 (-30 gives 0 and -30).
void MinutesToTimeZone(int32_t minutes, int16_t& zoneHour, int16_t& zoneMinute);

// ---- tests and comparison

bool IsSQLTimeStampBlank(const TSQLTimeStamp& value);
bool IsSQLTimeStampOffsetBlank(const TSQLTimeStampOffset& value);
// Year, month, day, hour, minute, second, fractions as unsigned numbers: -1, 0 or 1.
int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// The instants: both are brought to UTC first, so 10:00 +02:00 equals 08:00 +00:00.
// Only the sign is meaningful. Never raises, whatever the fields hold.
int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);

// A real date-time: year 1..9999, month 1..12, day within the month, hour < 24,
// minute and second < 60, fractions below one second. The blank record is not one.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& value);
// As IsValidSQLTimeStamp, and a zone from -12:59 to +14:00.
bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& value);
// EConvertError "Invalid SQL date/time values" unless the record is blank, a valid
// date with a zero time, a valid time with a zero date, or both; fractions below one
// second.
void CheckSQLTimeStamp(const TSQLTimeStamp& value);
// As CheckSQLTimeStamp, and a zone from -14:59 to +14:00; a zone alone is a time part.
void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value);
// The rule of CheckSQLTimeStamp, answered instead of raised.
bool SQLTimeStampFieldsValid(const TSQLTimeStamp& value);

// ---- moves by the offset

// The date and time fields moved by plus the offset (UTC to the local time of the
// offset) or by minus it (to UTC); a zero zone returns the fields unchanged. An
// invalid date raises EConvertError.
TSQLTimeStamp SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& value);
TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& value);
// The date and time fields moved by any number of minutes (seconds and fractions
// stay); 0 returns the record unchanged. An invalid date, or one moved beyond years
// 1..9999, raises EConvertError.
TSQLTimeStamp MoveSQLTimeStamp(const TSQLTimeStamp& value, int32_t minutes);

// ---- date-time numbers

// Fractions from the value's milliseconds.
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);
// With the machine's current offset from UTC, or with the zone given.
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value);
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value, int16_t zoneHour, int16_t zoneMinute);
// 0 for the blank record; the microseconds are rounded to the nearest millisecond.
// EConvertError for a record that is not a valid date-time.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& value);
// The local date and time fields; the offset is not applied.
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& value);

// ---- text

// The run-time library's date-time reader under the settings (a date in the order of
// the short date format, optionally a time with seconds and a fraction, or a time
// alone on 1899-12-30); Fractions keeps up to six fraction digits of the text. The
// scale is accepted for its callers: Fractions being microseconds, it changes nothing.
// False and the blank record when the text is refused or out of range; the form
// without settings uses the default settings and leaves the value alone for an empty
// text.
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings,
                          int scale = 3);
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, int scale = 3);
// EConvertError "Could not parse SQL TimeStamp string".
TSQLTimeStamp StrToSQLTimeStamp(std::string_view text, int scale = 3);
// A date-time, blanks, then a signed zone written as a time ("-05:30"); without a
// blank after the time the zone is 0. A zone that is not a valid time raises
// EConvertError; an empty text gives false and leaves the value alone.
bool TryStrToSQLTimeStampOffset(std::string_view text, TSQLTimeStampOffset& value, int scale = 3);
// EConvertError "Could not parse SQL TimeStamp Offset string".
TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view text, int scale = 3);
// The fraction digits after the seconds of a date-time text as microseconds (at most
// six digits kept), found by searching the hour, minute and second the reader gives
// back; 0 when there are none.
uint32_t ExtractSQLTimeStampFractions(std::string_view text, const TFormatSettings& settings, int scale = 3);
// Formats with the date-time format letters (y m d h n s z t c, am/pm, a/p, ampm, aaa,
// aaaa, "/" ":" and quoted text); "z" runs print the leading digits of the six-digit
// fraction. An empty format is "C". A weekday of an invalid date raises EConvertError.
std::string FormatSQLTimeStamp(std::string_view format, const TSQLTimeStamp& value,
                               const TFormatSettings& settings);

// Multi-byte helpers. No lead bytes are defined in this system, so every character is
// one byte and these come down to counts and indexes clipped to the text's length.
void MbcsCountChars(std::string_view text, int32_t count, int32_t& chars, int32_t& bytes);
int32_t MbcsByteToCharIndex(std::string_view text, int32_t byteIndex);
int32_t MbcsByteToCharLength(std::string_view text, int32_t count);
int32_t MbcsCharToByteIndex(std::string_view text, int32_t charIndex);
int32_t MbcsCharToByteLength(std::string_view text, int32_t count);

// ---- Variant kinds
//
// A timestamp Variant owns a payload object holding the record; copying the Variant
// copies the payload, clearing it frees the payload. Casts to other kinds and
// arithmetic are refused; comparison compares the records (offset records by instant).

class TSQLTimeStampData : public TPersistent {
    TESSALY_CLASS(TSQLTimeStampData, TPersistent)
public:
    // CheckSQLTimeStamp first: an out-of-range record makes no object.
    explicit TSQLTimeStampData(const TSQLTimeStamp& value);
    explicit TSQLTimeStampData(const TSQLTimeStampData& source) : TSQLTimeStampData(source.Value) {}

    TSQLTimeStamp Value;
};

class TSQLTimeStampOffsetData : public TPersistent {
    TESSALY_CLASS(TSQLTimeStampOffsetData, TPersistent)
public:
    // StrToSQLTimeStampOffset with scale 3.
    explicit TSQLTimeStampOffsetData(std::string_view text);
    // CheckSQLTimeStampOffset first.
    explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& value);
    explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& source)
        : TSQLTimeStampOffsetData(source.Value) {}

    TSQLTimeStampOffset Value;
};

class TSQLTimeStampVariantType : public TCustomVariantType {
    TESSALY_CLASS(TSQLTimeStampVariantType, TCustomVariantType)
public:
    std::string TypeName() const override { return QvTimeStampConsts::SSQLTimeStampKind; }
    std::unique_ptr<TObject> CopyPayload(const TObject& payload) const override;
    int Compare(const Variant& left, const Variant& right) const override;
};

class TSQLTimeStampOffsetVariantType : public TCustomVariantType {
    TESSALY_CLASS(TSQLTimeStampOffsetVariantType, TCustomVariantType)
public:
    std::string TypeName() const override { return QvTimeStampConsts::SSQLTimeStampOffsetKind; }
    std::unique_ptr<TObject> CopyPayload(const TObject& payload) const override;
    int Compare(const Variant& left, const Variant& right) const override;
};

// The codes the Variant machinery gave the two kinds at start-up.
TVarType VarSQLTimeStamp();
TVarType VarSQLTimeStampOffset();
// V is cleared first; when the payload cannot be made (an out-of-range record raises
// "Invalid SQL date/time values") V stays empty. Without a value: the blank record.
void CreateSQLTimeStampVariant(Variant& v, const TSQLTimeStamp& value);
void CreateSQLTimeStampVariant(Variant& v);
void CreateSQLTimeStampOffsetVariant(Variant& v, const TSQLTimeStampOffset& value);
void CreateSQLTimeStampOffsetVariant(Variant& v);
bool VarIsSQLTimeStamp(const Variant& v);
bool VarIsSQLTimeStampOffset(const Variant& v);
// Empty and Null give the blank record, Double and Date values their date-time, a
// timestamp Variant its record; anything else raises EVariantError "Invalid variant
// type cast".
TSQLTimeStamp VariantToSQLTimeStamp(const Variant& v);
// As VariantToSQLTimeStamp for offset records; also reads text (StrToSQLTimeStampOffset
// with scale 3), and a date-time number gets the machine's current offset.
TSQLTimeStampOffset VariantToSQLTimeStampOffset(const Variant& v);

void QvTimeStampInitialize();
void QvTimeStampFinalize();

} // namespace tessaly
