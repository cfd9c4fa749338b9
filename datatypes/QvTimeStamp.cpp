#include "datatypes/QvTimeStamp.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/RtlException.h"

namespace tessaly {

using namespace QvTimeStampConsts;

namespace {

bool ValidDate(uint32_t year, uint32_t month, uint32_t day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= static_cast<uint32_t>(DaysInAMonth(static_cast<int>(year), static_cast<int>(month)));
}

bool ValidTime(uint32_t hour, uint32_t minute, uint32_t second) {
    return hour <= 23 && minute <= 59 && second <= 59;
}

// A zone whose hours lie within [-maxWest, 14]: minutes 0..59 in the hour's direction,
// -59..-1 only with hour 0, and nothing past +14:00.
bool ValidZone(int16_t hour, int16_t minute, int maxWest) {
    if (hour < -maxWest || hour > 14 || minute > 59)
        return false;
    if (minute < 0)
        return hour == 0 && minute >= -59;
    return hour != 14 || minute == 0;
}

// Days from 0001-01-01 of a civil date, for any field values (no validation).
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

} // namespace

// ---- the zone -----------------------------------------------------------------------

int32_t SQLTimeStampOffsetMinutes(int16_t zoneHour, int16_t zoneMinute) {
    return zoneHour >= 0 ? zoneHour * 60 + zoneMinute : zoneHour * 60 - zoneMinute;
}

void MinutesToTimeZone(int32_t minutes, int16_t& zoneHour, int16_t& zoneMinute) {
    zoneHour = static_cast<int16_t>(minutes / 60);
    const int32_t rest = std::abs(minutes) % 60;
    zoneMinute = static_cast<int16_t>(zoneHour == 0 && minutes < 0 ? -rest : rest);
}

// ---- tests and comparison -----------------------------------------------------------

bool IsSQLTimeStampBlank(const TSQLTimeStamp& v) {
    return v.Year == 0 && v.Month == 0 && v.Day == 0 && v.Hour == 0 && v.Minute == 0 && v.Second == 0 &&
           v.Fractions == 0;
}

bool IsSQLTimeStampOffsetBlank(const TSQLTimeStampOffset& v) {
    return IsSQLTimeStampBlank(SQLTimeStampPart(v)) && v.TimeZoneHour == 0 && v.TimeZoneMinute == 0;
}

int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
    const uint64_t ka[] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions};
    const uint64_t kb[] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions};
    for (size_t i = 0; i < 7; ++i)
        if (ka[i] != kb[i])
            return ka[i] < kb[i] ? -1 : 1;
    return 0;
}

int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
    // Minutes since 0001-01-01 in UTC: the same order as moving both records to UTC,
    // without a date encoding that could raise inside a sort.
    auto utcMinutes = [](const TSQLTimeStampOffset& t) {
        return DayNumber(t.Year, t.Month, t.Day) * MinsPerDay + t.Hour * 60 + t.Minute -
               SQLTimeStampOffsetMinutes(t);
    };
    const int64_t fields[][2] = {
        {utcMinutes(a), utcMinutes(b)}, {a.Second, b.Second}, {a.Fractions, b.Fractions}};
    for (const auto& f : fields)
        if (f[0] != f[1])
            return f[0] < f[1] ? -1 : 1;
    return 0;
}

bool IsValidSQLTimeStamp(const TSQLTimeStamp& v) {
    return ValidDate(v.Year, v.Month, v.Day) && ValidTime(v.Hour, v.Minute, v.Second) &&
           v.Fractions < SQLTimeStampFractionsPerSecond;
}

bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& v) {
    return IsValidSQLTimeStamp(SQLTimeStampPart(v)) && ValidZone(v.TimeZoneHour, v.TimeZoneMinute, 12);
}

namespace {

// A date part that is all zero or a valid date, and a time part that is all zero or
// a valid time (the zone counting as time when given).
bool CheckedFieldsValid(const TSQLTimeStamp& v, bool hasZone, int16_t zoneHour, int16_t zoneMinute) {
    if (v.Fractions >= SQLTimeStampFractionsPerSecond)
        return false;
    const bool anyDate = v.Year != 0 || v.Month != 0 || v.Day != 0;
    if (anyDate && !ValidDate(v.Year, v.Month, v.Day))
        return false;
    const bool anyTime =
        v.Hour != 0 || v.Minute != 0 || v.Second != 0 || (hasZone && (zoneHour != 0 || zoneMinute != 0));
    if (anyTime && !ValidTime(v.Hour, v.Minute, v.Second))
        return false;
    return !hasZone || ValidZone(zoneHour, zoneMinute, 14);
}

} // namespace

bool SQLTimeStampFieldsValid(const TSQLTimeStamp& value) {
    return CheckedFieldsValid(value, false, 0, 0);
}

void CheckSQLTimeStamp(const TSQLTimeStamp& value) {
    if (!SQLTimeStampFieldsValid(value))
        throw EConvertError(SInvalidSQLTimeStamp);
}

void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value) {
    if (!CheckedFieldsValid(SQLTimeStampPart(value), true, value.TimeZoneHour, value.TimeZoneMinute))
        throw EConvertError(SInvalidSQLTimeStamp);
}

// ---- moves by the offset --------------------------------------------------------------

TSQLTimeStamp MoveSQLTimeStamp(const TSQLTimeStamp& value, int32_t minutes) {
    if (minutes == 0)
        return value;
    TSQLTimeStamp r = value;
    double date = EncodeDate(value.Year, value.Month, value.Day);
    int64_t m = value.Hour * 60 + value.Minute + static_cast<int64_t>(minutes);
    int64_t days = m / MinsPerDay;
    m %= MinsPerDay;
    if (m < 0) {
        m += MinsPerDay;
        --days;
    }
    int y, mo, d;
    DecodeDate(date + static_cast<double>(days), y, mo, d);
    r.Year = static_cast<uint16_t>(y);
    r.Month = static_cast<uint16_t>(mo);
    r.Day = static_cast<uint16_t>(d);
    r.Hour = static_cast<uint16_t>(m / 60);
    r.Minute = static_cast<uint16_t>(m % 60);
    return r;
}

TSQLTimeStamp SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& value) {
    return MoveSQLTimeStamp(SQLTimeStampPart(value), SQLTimeStampOffsetMinutes(value));
}

TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& value) {
    return MoveSQLTimeStamp(SQLTimeStampPart(value), -SQLTimeStampOffsetMinutes(value));
}

// ---- date-time numbers ----------------------------------------------------------------

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(value, y, m, d, h, n, s, ms);
    TSQLTimeStamp ts;
    ts.Year = static_cast<uint16_t>(y);
    ts.Month = static_cast<uint16_t>(m);
    ts.Day = static_cast<uint16_t>(d);
    ts.Hour = static_cast<uint16_t>(h);
    ts.Minute = static_cast<uint16_t>(n);
    ts.Second = static_cast<uint16_t>(s);
    ts.Fractions = static_cast<uint32_t>(ms) * SQLTimeStampFractionsPerMSec;
    return ts;
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value) {
    int16_t hour, minute;
    MinutesToTimeZone(GetTimeZoneOffsetMinutes(), hour, minute);
    return DateTimeToSQLTimeStampOffset(value, hour, minute);
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value, int16_t zoneHour, int16_t zoneMinute) {
    return SQLTimeStampWithZone(DateTimeToSQLTimeStamp(value), zoneHour, zoneMinute);
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& value) {
    if (IsSQLTimeStampBlank(value))
        return 0;
    if (!IsValidSQLTimeStamp(value))
        throw EConvertError(SInvalidSQLTimeStamp);
    const double date = EncodeDate(value.Year, value.Month, value.Day);
    // Microseconds to the nearest millisecond; 999.5 ms and above reach the next
    // second, but never the next day, which could lie beyond 9999-12-31.
    const int64_t msOfDay = std::min<int64_t>(
        ((value.Hour * 60LL + value.Minute) * 60 + value.Second) * 1000 +
            (value.Fractions + SQLTimeStampFractionsPerMSec / 2) / SQLTimeStampFractionsPerMSec,
        MSecsPerDay - 1);
    const double time = static_cast<double>(msOfDay) / MSecsPerDay;
    return date < 0 ? date - time : date + time;
}

TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& value) {
    return SQLTimeStampToDateTime(SQLTimeStampPart(value));
}

} // namespace tessaly
