#pragma once
// Dates, times and millisecond ticks: the date core every other unit builds on.
//
// TDateTime counts days from 30 December 1899 as a double; the fraction is the time of
// day, and stays the (positive) time of day for negative values too: -1.25 is
// 29 December 1899, 06:00. Dates run from 1 January 0001 to 31 December 9999.
//
// Ticks: GetTickCount is a 32-bit millisecond count that wraps after about 49.7 days;
// GetTickInterval measures across one wrap. Both read a monotonic clock, so a time-out
// measured with them neither stretches nor collapses when the wall clock is set.

#include <cstdint>

#include "runtime/RtlException.h"

namespace tessaly {

using TDateTime = double;

namespace RtlDateTimeConsts {
constexpr const char* SDateEncodeError = "Invalid argument to date encode";
constexpr const char* STimeEncodeError = "Invalid argument to time encode";
constexpr const char* SInvalidDateTimeValue = "Invalid date-time value %g";
} // namespace RtlDateTimeConsts

constexpr int HoursPerDay = 24;
constexpr int MinsPerDay = 24 * 60;
constexpr int SecsPerDay = MinsPerDay * 60;
constexpr int MSecsPerDay = SecsPerDay * 1000;
// Days from 1 January 0001 to 30 December 1899 (day 0 of TDateTime), counting
// 1 January 0001 as day 1.
constexpr int DateDelta = 693594;
// The smallest date-time value that date arithmetic clamps to.
constexpr TDateTime MinDateTime = -693593.99999999;

// Date and time in days since 1 January 0001 (day 1) and milliseconds of the day.
struct TTimeStamp {
    int32_t Time;
    int32_t Date;
};

// ---- Encoding and decoding -------------------------------------------------------

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
// Hours 0-23, minutes and seconds 0-59, milliseconds 0-999; otherwise EConvertError
// "Invalid argument to time encode".
TDateTime EncodeTime(int hour, int min, int sec, int msec);
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);

// Rounds to the millisecond first, so 23:59:59.9996 decodes as the next day 00:00.
// A value outside years 1..9999 (or NaN) raises EConvertError.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
// As DecodeDate, also the day of the week (1 = Sunday .. 7 = Saturday); True in a leap
// year.
bool DecodeDateFully(TDateTime value, int& year, int& month, int& day, int& dow);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);
// Whole days and the time of day.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Local wall-clock time, UTC now.
TDateTime Now();
TDateTime NowUTC();

// ---- Ticks ----------------------------------------------------------------------

uint32_t GetTickCount();
// Milliseconds from the same monotonic clock, without the wrap.
uint64_t GetTickCount64();
// Finish - Start, measured across one wrap of the 32-bit count.
uint32_t GetTickInterval(uint32_t start, uint32_t finish);
// Finish - Start, no wrap handling.
int64_t GetTickInterval64(int64_t start, int64_t finish);

// ---- Local offset ----------------------------------------------------------------

// Current offset of local time from UTC, positive east of Greenwich.
int32_t GetTimeZoneOffsetMinutes();
int32_t GetTimeZoneOffsetSeconds(bool ignored = false);

// ---- Date arithmetic --------------------------------------------------------------

// Sum that keeps the fraction the time of day on both sides of day 0.
TDateTime AddDateTime(TDateTime a, TDateTime b);
// As AddDateTime, raising results below MinDateTime to it.
TDateTime AddDateTimeClamped(TDateTime a, TDateTime b);
TDateTime UniversalToLocal(bool ignored, TDateTime value);
// The weekday (0 = Sunday .. 6) of the given week (1-4: counting from the month's
// start; 5 or more: the last one of the month) at the given time.
TDateTime EncodeWeekdayInMonth(int year, int month, int weekday, int week, int hour, int min, int sec,
                               int msec);

} // namespace tessaly
