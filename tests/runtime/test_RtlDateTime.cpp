/*
 * Checks date values stored as a double that counts days from 30 December 1899, with the time of
 * day as the fraction. Encoding and decoding are run against each other on known days, at the ends
 * of years 1 to 9999 and below day zero, where the fraction still counts forward. The remaining
 * tests cover tick differences, weekday rules and the current time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/RtlDateTime.h"

namespace tessaly {
namespace {

TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

TEST(RtlDateTime, EncodesDaysFromTheEpoch) {
    struct TCase {
        int Y, M, D;
        double Days;
    };
    // Day 0 is 30 December 1899, so 1 January 1900 is 2 and the day before the epoch is -1.
    const TCase cases[] = {
        {1899, 12, 30, 0},  {1899, 12, 31, 1},       {1900, 1, 1, 2},
        {1899, 12, 29, -1}, {1970, 1, 1, 25569},     {2000, 2, 29, 36585},
        {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1994, 11, 6, 34644},
    };
    for (const auto& c : cases) {
        // Whole day numbers are exact in a double, so plain equality is enough.
        EXPECT_EQ(EncodeDate(c.Y, c.M, c.D), c.Days) << c.Y << "-" << c.M << "-" << c.D;
        int y, m, d;
        DecodeDate(c.Days, y, m, d);
        EXPECT_EQ(y, c.Y);
        EXPECT_EQ(m, c.M);
        EXPECT_EQ(d, c.D);
    }
}

TEST(RtlDateTime, RefusesImpossibleDatesAndTimes) {
    TDateTime v;
    EXPECT_FALSE(TryEncodeDate(2001, 2, 29, v));
    // 1900 is divisible by 100 but not by 400 and has no 29 February, while 2000 has one.
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(2000, 13, 1, v));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
    EXPECT_THROW(EncodeDate(2001, 2, 30), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    int y, m, d;
    EXPECT_THROW(DecodeDate(NAN, y, m, d), EConvertError);
    EXPECT_THROW(DecodeDate(3e6, y, m, d), EConvertError);
}

// Values within half a millisecond of the ends of the range round to a day outside
// years 1..9999: they must be refused like any other value out there, not decoded as
// day 0 (month 0, weekday 0) or as 1 January 10000.
TEST(RtlDateTime, RefusesValuesThatRoundOutOfTheYearRange) {
    // Day -693593 is 1 January of year 1, so rounding this value to -693594 lands one day too
    // early. Likewise 2958466 is one day past 31 December 9999.
    const double belowFirstDay = std::nextafter(-693594.0, 0.0);
    const double afterLastDay = std::nextafter(2958466.0, 0.0);
    int y, m, d, dow;
    for (const double v : {belowFirstDay, afterLastDay}) {
        EXPECT_THROW(DateTimeToTimeStamp(v), EConvertError) << v;
        EXPECT_THROW(DecodeDateFully(v, y, m, d, dow), EConvertError) << v;
    }
    // The ends themselves still decode.
    DecodeDateFully(EncodeDate(1, 1, 1), y, m, d, dow);
    // Packs the date into one number, so year 1, month 1, day 1 becomes 10101.
    EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
    DecodeDateFully(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), y, m, d, dow);
    EXPECT_EQ(y * 10000 + m * 100 + d, 99991231);
    DecodeDateFully(MinDateTime, y, m, d, dow);
    EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
}

TEST(RtlDateTime, NegativeValuesKeepThePositiveTimeOfDay) {
    const TDateTime v = Dt(1899, 12, 29, 6, 0, 0);
    // Day -1 is 29 December and .25 is 06:00 counted forward from its midnight. Read as a plain
    // number, -1.25 would mean 18:00 on the 28th.
    EXPECT_DOUBLE_EQ(v, -1.25);
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(-1.25, y, mo, d, h, mi, s, ms);
    EXPECT_EQ(d, 29);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(DayOfWeek(0), 7); // 30 December 1899 was a Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(1994, 11, 6)), 1);
}

TEST(RtlDateTime, TickIntervalSpansOneWrap) {
    // It takes 0x10 ticks to reach the wrap and 0x10 more after it, giving 0x20 in 32-bit unsigned
    // arithmetic.
    EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(GetTickInterval(5, 5), 0u);
    EXPECT_EQ(GetTickInterval(100, 250), 150u);
    // The 64-bit form is signed, so an end before the start gives a negative interval.
    EXPECT_EQ(GetTickInterval64(1000, 400), -600);
}

TEST(RtlDateTime, TicksComeFromTheMonotonicClock) {
    const uint64_t before = GetTickCount64();
    const uint32_t t = GetTickCount();
    const uint64_t after = GetTickCount64();
    // t is read between the other two, so its distance from before can't exceed the whole span.
    EXPECT_LE(GetTickInterval(static_cast<uint32_t>(before), t), static_cast<uint32_t>(after - before));
}

TEST(RtlDateTime, AddDateTimeKeepsTheTimeOfDayAcrossDayZero) {
    // 06:00 on day -1 plus one day is 06:00 on day 0, or 0.25. A plain sum would give -0.25.
    EXPECT_DOUBLE_EQ(AddDateTime(-1.25, 1.0), 0.25);
    EXPECT_DOUBLE_EQ(AddDateTime(0.25, -1.0), -1.25);
    EXPECT_DOUBLE_EQ(AddDateTime(1.75, 0.5), 2.25);
    // -2.75 is 18:00 on day -2, and twelve hours later it is 06:00 on day -1.
    EXPECT_DOUBLE_EQ(AddDateTime(-2.75, 0.5), -1.25);
    EXPECT_DOUBLE_EQ(AddDateTimeClamped(-693593.5, -10), MinDateTime);
}

TEST(RtlDateTime, WeekdayInMonth) {
    // Second Sunday of March 2024 is the 10th; last Sunday of October 2024 the 27th.
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 3, 0, 2, 2, 0, 0, 0), Dt(2024, 3, 10, 2));
    // Week 5 stands for the last one: this month has only four Sundays, the 6th, 13th, 20th and
    // 27th. Weekday 0 is Sunday here, whereas DayOfWeek returns 1 for it.
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 10, 0, 5, 3, 0, 0, 0), Dt(2024, 10, 27, 3));
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 9, 0, 1, 0, 0, 0, 0), Dt(2024, 9, 1));
}

TEST(RtlDateTime, NowAgreesWithUTCAndTheOffset) {
    const TDateTime utc = NowUTC();
    const TDateTime local = Now();
    // The clock is read twice, so five seconds of difference are tolerated.
    EXPECT_NEAR(local - utc, GetTimeZoneOffsetSeconds() / 86400.0, 5.0 / SecsPerDay);
    EXPECT_GT(utc, EncodeDate(2020, 1, 1));
}

} // namespace
} // namespace tessaly
