/*
 * Converts between calendar fields, TDateTime, time stamps and Unix milliseconds, and measures
 * ticks. Decoding goes through DateTimeToTimeStamp, which checks the range and rounds to the
 * millisecond, so date and time parts agree. Below day 0 the fraction still counts forward from
 * midnight, so code that joins a day and a time subtracts the time when the day is negative.
 */
#include "runtime/RtlDateTime.h"

#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "runtime/RtlThreads.h"

namespace tessaly {

namespace {

// The first row is for common years, the second for leap years; column 0 is filler so that months
// index from 1.
constexpr uint16_t MonthDays[2][13] = {{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                       {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

int LeapIndex(int year) {
    return IsLeapYear(year) ? 1 : 0;
}

} // namespace

// ---- Encoding and decoding -------------------------------------------------------

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInAMonth(int year, int month) {
    if (month < 1 || month > 12)
        return 0;
    return MonthDays[LeapIndex(year)][month];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
        return false;
    int days = day;
    for (int m = 1; m < month; ++m)
        days += MonthDays[LeapIndex(year)][m];
    // Days of the full years before this one, with their leap days. For 1 January 1970, y is 1969:
    // 718685 + 492 - 19 + 4 + 1 = 719163, less DateDelta gives 25569.
    const int y = year - 1;
    date = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + days - DateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime d;
    if (!TryEncodeDate(year, month, day, d))
        throw EConvertError(RtlDateTimeConsts::SDateEncodeError);
    return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
    if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 || msec >= 1000)
        return false;
    time = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime t;
    if (!TryEncodeTime(hour, min, sec, msec, t))
        throw EConvertError(RtlDateTimeConsts::STimeEncodeError);
    return t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& value) {
    TDateTime d, t;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t))
        return false;
    // For 29 December 1899, 06:00, d is -1 and t is 0.25: the result is -1.25, where adding would
    // give -0.75, a time on day 0.
    value = d < 0 ? d - t : d + t;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
    const TDateTime d = EncodeDate(year, month, day);
    const TDateTime t = EncodeTime(hour, min, sec, msec);
    return d < 0 ? d - t : d + t;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    // Years 1..9999 span days -693593 .. 2958465.
    if (!(value > -693594.0 && value < 2958466.0))
        throw EConvertError(FormatArgs, RtlDateTimeConsts::SInvalidDateTimeValue, value);
    const int64_t ms = std::llround(value * MSecsPerDay);
    // Rounding to the millisecond can still carry a value at either end of the range
    // into day 0 or into 1 January 10000; the day count is checked after it.
    const int64_t days = ms / MSecsPerDay;
    if (days < 1 - DateDelta || days > 2958465)
        throw EConvertError(FormatArgs, RtlDateTimeConsts::SInvalidDateTimeValue, value);
    TTimeStamp ts;
    ts.Date = static_cast<int32_t>(DateDelta + days);
    ts.Time = static_cast<int32_t>(std::llabs(ms) % MSecsPerDay);
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    const double d = static_cast<double>(ts.Date - DateDelta);
    const double t = static_cast<double>(ts.Time) / MSecsPerDay;
    return d < 0 ? d - t : d + t;
}

bool DecodeDateFully(TDateTime value, int& year, int& month, int& day, int& dow) {
    const TTimeStamp ts = DateTimeToTimeStamp(value);
    int t = ts.Date;
    if (t <= 0) {
        year = month = day = dow = 0;
        return false;
    }
    // Day 1, 1 January 0001, is a Monday: 1 % 7 + 1 = 2.
    dow = t % 7 + 1;
    // From here t counts from zero, so the divisions split it into whole cycles of 400, 100, 4 and
    // 1 years.
    --t;
    constexpr int D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
    int y = 1;
    y += (t / D400) * 400;
    t %= D400;
    int i = t / D100;
    int d = t % D100;
    // The last day of a 400-year cycle divides out as a fifth century; it belongs to the fourth.
    // For 31 December 400, t is 146096, so i is 4 and d is 0, corrected to 3 and 36524. The test
    // on single years below does the same for the last day of a leap year.
    if (i == 4) {
        --i;
        d += D100;
    }
    y += i * 100;
    y += (d / D4) * 4;
    d %= D4;
    i = d / D1;
    d %= D1;
    if (i == 4) {
        --i;
        d += D1;
    }
    y += i;
    const int leap = LeapIndex(y);
    int m = 1;
    while (d >= MonthDays[leap][m]) {
        d -= MonthDays[leap][m];
        ++m;
    }
    year = y;
    month = m;
    day = d + 1;
    return leap == 1;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    int dow;
    DecodeDateFully(value, year, month, day, dow);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
    int t = DateTimeToTimeStamp(value).Time;
    hour = t / 3600000;
    t %= 3600000;
    min = t / 60000;
    t %= 60000;
    sec = t / 1000;
    msec = t % 1000;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec) {
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
}

int DayOfWeek(TDateTime value) {
    return DateTimeToTimeStamp(value).Date % 7 + 1;
}

TDateTime DateOf(TDateTime value) {
    // Cuts without rounding, so a value just before midnight keeps its day here while DecodeDate
    // may give the next one.
    return std::trunc(value);
}

TDateTime TimeOf(TDateTime value) {
    return std::fabs(value - std::trunc(value));
}

namespace {
TDateTime FromUnixMs(int64_t ms) {
    // Rounds down rather than toward zero, so times before 1970 keep a positive time of day: -1 ms
    // is day -1 with 86399999 ms.
    const int64_t days = ms / MSecsPerDay - (ms % MSecsPerDay < 0 ? 1 : 0);
    const int64_t msOfDay = ms - days * MSecsPerDay;
    // 1 January 1970 is day 25569.
    const double d = static_cast<double>(days + 25569);
    const double t = static_cast<double>(msOfDay) / MSecsPerDay;
    return d < 0 ? d - t : d + t;
}

int64_t WallClockMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
} // namespace

TDateTime NowUTC() {
    return FromUnixMs(WallClockMs());
}

TDateTime Now() {
    const int64_t ms = WallClockMs();
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    // Shifting the Unix time by the local offset makes the UTC conversion yield local clock
    // fields.
    return FromUnixMs(ms + static_cast<int64_t>(local.tm_gmtoff) * 1000);
}

// ---- Ticks ----------------------------------------------------------------------

uint32_t GetTickCount() {
    return static_cast<uint32_t>(GetMonotonicTickCount64());
}

uint64_t GetTickCount64() {
    return GetMonotonicTickCount64();
}

uint32_t GetTickInterval(uint32_t start, uint32_t finish) {
    if (finish >= start)
        return finish - start;
    // From 0xFFFFFFF0 to 0x10 this gives 15 + 16 + 1 = 32 ms. A second wrap cannot be seen from
    // the two values.
    return (0xFFFFFFFFu - start) + finish + 1;
}

int64_t GetTickInterval64(int64_t start, int64_t finish) {
    return finish - start;
}

// ---- Local offset ----------------------------------------------------------------

int32_t GetTimeZoneOffsetSeconds(bool) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t GetTimeZoneOffsetMinutes() {
    return GetTimeZoneOffsetSeconds(false) / 60;
}

// ---- Date arithmetic --------------------------------------------------------------

TDateTime AddDateTime(TDateTime a, TDateTime b) {
    double ia = std::trunc(a);
    // The fraction of a is a time of day and made positive, while that of b keeps its sign, as b
    // is a span. So -1.25 plus 0.5 gives day -1 and 0.75, returned as -1.75: 18:00 on the same
    // day.
    const double fa = std::fabs(a - ia);
    const double ib = std::trunc(b);
    const double fb = b - ib;
    double i = ia + ib;
    double f = fa + fb;
    // The sum of the fractions lies between -1 and 2, so one borrow or one carry is enough. For
    // 1.25 plus -0.5, f is -0.25 and becomes 0.75 on day 0.
    if (f < 0) {
        i -= 1;
        f += 1;
    }
    if (f >= 1) {
        i += 1;
        f -= 1;
    }
    return i >= 0 ? i + f : i - f;
}

TDateTime AddDateTimeClamped(TDateTime a, TDateTime b) {
    const TDateTime r = AddDateTime(a, b);
    return r < MinDateTime ? MinDateTime : r;
}

TDateTime UniversalToLocal(bool, TDateTime value) {
    return AddDateTimeClamped(value, GetTimeZoneOffsetSeconds(false) / 86400.0);
}

TDateTime EncodeWeekdayInMonth(int year, int month, int weekday, int week, int hour, int min, int sec,
                               int msec) {
    TDateTime d;
    if (week <= 4) {
        d = EncodeDate(year, month, 1);
        const int dow = DayOfWeek(d) - 1;
        // Adding 7 before the second remainder keeps the step in 0..6, as % can be negative. For
        // the second Sunday of March 2024, the 1st is a Friday (5): 2 + 7 days lead to the 10th.
        d += ((weekday - dow) % 7 + 7) % 7 + (week - 1) * 7;
    } else {
        d = EncodeDate(year, month, DaysInAMonth(year, month));
        const int dow = DayOfWeek(d) - 1;
        // Steps back from the last day of the month: 31 October 2024 is a Thursday (4), so the
        // last Sunday is 4 days earlier, the 27th.
        d -= ((dow - weekday) % 7 + 7) % 7;
    }
    const TDateTime t = EncodeTime(hour, min, sec, msec);
    return d < 0 ? d - t : d + t;
}

} // namespace tessaly
