#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/QvDateFunctions.h"

namespace tessaly {
namespace {

// One millisecond as a fraction of a day, the resolution of every date here.
constexpr double OneMs = 1.0 / MSecsPerDay;

TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

TEST(QvDateFunctions, EncodesDaysFromTheEpoch) {
    struct TCase {
        int Y, M, D;
        double Days;
    };
    const TCase cases[] = {
        {1899, 12, 30, 0},  {1899, 12, 31, 1},       {1900, 1, 1, 2},
        {1899, 12, 29, -1}, {1970, 1, 1, 25569},     {2000, 2, 29, 36585},
        {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1994, 11, 6, 34644},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.Y, c.M, c.D), c.Days) << c.Y << "-" << c.M << "-" << c.D;
        int y, m, d;
        DecodeDate(c.Days, y, m, d);
        EXPECT_EQ(y, c.Y);
        EXPECT_EQ(m, c.M);
        EXPECT_EQ(d, c.D);
    }
}

TEST(QvDateFunctions, RefusesImpossibleDatesAndTimes) {
    TDateTime v;
    EXPECT_FALSE(TryEncodeDate(2001, 2, 29, v));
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
TEST(QvDateFunctions, RefusesValuesThatRoundOutOfTheYearRange) {
    const double belowFirstDay = std::nextafter(-693594.0, 0.0);
    const double afterLastDay = std::nextafter(2958466.0, 0.0);
    int y, m, d, dow;
    for (const double v : {belowFirstDay, afterLastDay}) {
        EXPECT_THROW(DateTimeToTimeStamp(v), EConvertError) << v;
        EXPECT_THROW(DecodeDateFully(v, y, m, d, dow), EConvertError) << v;
        EXPECT_THROW(DateTimeToHttpStr(v), EConvertError) << v;
        EXPECT_THROW(DateTimeToInternetStr(v, true), EConvertError) << v;
    }
    // The ends themselves still decode.
    DecodeDateFully(EncodeDate(1, 1, 1), y, m, d, dow);
    EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
    DecodeDateFully(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), y, m, d, dow);
    EXPECT_EQ(y * 10000 + m * 100 + d, 99991231);
    DecodeDateFully(MinDateTime, y, m, d, dow);
    EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
}

TEST(QvDateFunctions, NegativeValuesKeepThePositiveTimeOfDay) {
    const TDateTime v = Dt(1899, 12, 29, 6, 0, 0);
    EXPECT_DOUBLE_EQ(v, -1.25);
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(-1.25, y, mo, d, h, mi, s, ms);
    EXPECT_EQ(d, 29);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(DayOfWeek(0), 7); // 30 December 1899 was a Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(1994, 11, 6)), 1);
}

TEST(QvDateFunctions, TickIntervalSpansOneWrap) {
    EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(GetTickInterval(5, 5), 0u);
    EXPECT_EQ(GetTickInterval(100, 250), 150u);
    EXPECT_EQ(GetTickInterval64(1000, 400), -600);
}

TEST(QvDateFunctions, TicksComeFromTheMonotonicClock) {
    const uint64_t before = GetTickCount64();
    const uint32_t t = GetTickCount();
    const uint64_t after = GetTickCount64();
    EXPECT_LE(GetTickInterval(static_cast<uint32_t>(before), t), static_cast<uint32_t>(after - before));
}

TEST(QvDateFunctions, AddDateTimeKeepsTheTimeOfDayAcrossDayZero) {
    EXPECT_DOUBLE_EQ(AddDateTime(-1.25, 1.0), 0.25);
    EXPECT_DOUBLE_EQ(AddDateTime(0.25, -1.0), -1.25);
    EXPECT_DOUBLE_EQ(AddDateTime(1.75, 0.5), 2.25);
    EXPECT_DOUBLE_EQ(AddDateTime(-2.75, 0.5), -1.25);
    EXPECT_DOUBLE_EQ(AddDateTimeClamped(-693593.5, -10), MinDateTime);
}

TEST(QvDateFunctions, WeekdayInMonth) {
    // Second Sunday of March 2024 is the 10th; last Sunday of October 2024 the 27th.
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 3, 0, 2, 2, 0, 0, 0), Dt(2024, 3, 10, 2));
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 10, 0, 5, 3, 0, 0, 0), Dt(2024, 10, 27, 3));
    EXPECT_DOUBLE_EQ(EncodeWeekdayInMonth(2024, 9, 0, 1, 0, 0, 0, 0), Dt(2024, 9, 1));
}

TEST(QvDateFunctions, NameIndexes) {
    EXPECT_EQ(DayNameIndex("sun"), 1);
    EXPECT_EQ(DayNameIndex("Sat"), 7);
    EXPECT_EQ(DayNameIndex("Sunday"), 0);
    EXPECT_EQ(MonthNameIndex("nov"), 11);
    EXPECT_EQ(MonthNameIndex("Sept"), 9);
    EXPECT_EQ(MonthNameIndex("Okt"), 10);
    EXPECT_EQ(MonthNameIndex("MAI"), 5);
    EXPECT_EQ(MonthNameIndex("f\xE9v"), 2);
    EXPECT_EQ(MonthNameIndex("AO\xDBT"), 8);
    EXPECT_EQ(MonthNameIndex(""), 0);
    EXPECT_EQ(MonthNameIndex("Foo"), 0);
}

struct TParseCase {
    const char* Text;
    bool Ok;
    TDateTime Value;
    const char* Zone;
};

TEST(QvDateFunctions, ReadsInternetDates) {
    const TDateTime rfc = Dt(1994, 11, 6, 8, 49, 37);
    const TParseCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, rfc, "GMT"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, rfc, "GMT"},
        {"Sun Nov  6 08:49:37 1994", true, rfc, ""},
        {"  06 Nov 1994 08:49:37 +0100  ", true, rfc, "+0100"},
        {"Nov 6 1994 08:49:37", true, rfc, ""},
        {"Sun,06 Nov 1994", true, Dt(1994, 11, 6), ""},
        {"6 Nov 49", true, Dt(2049, 11, 6), ""},
        {"6 Nov 50", true, Dt(1950, 11, 6), ""},
        {"6 Nov 101", true, Dt(2001, 11, 6), ""},
        {"6 Nov 1994 8:49:37 PM", true, Dt(1994, 11, 6, 20, 49, 37), ""},
        {"6 Nov 1994 12:05:00 AM", true, Dt(1994, 11, 6, 0, 5, 0), ""},
        {"6 Nov 1994 12:05:00 PM", true, Dt(1994, 11, 6, 12, 5, 0), ""},
        {"6 Nov 1994 08.49.37 UTC", true, rfc, "UTC"},
        {"6 Foo 1994", false, 0, nullptr},
        {"", false, 0, nullptr},
        {"30 Feb 2001", false, 0, nullptr},
        {"6 Nov 1994 25:00:00", false, 0, nullptr},
        {"6 Nov", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string s = c.Text;
        TDateTime v = 123;
        EXPECT_EQ(TryInternetStrToDateTime(s, v), c.Ok) << c.Text;
        EXPECT_NEAR(v, c.Value, OneMs / 2) << c.Text;
        if (c.Zone) {
            EXPECT_EQ(s, c.Zone) << c.Text;
        }
        EXPECT_NEAR(RawStrInternetToDateTime(c.Text), c.Value, OneMs / 2) << c.Text;
    }
}

TEST(QvDateFunctions, ZoneOffsets) {
    const double hour = 1.0 / 24;
    struct TCase {
        const char* Zone;
        double Value;
    };
    const TCase cases[] = {
        {"+01:00", hour},
        {"+0100", hour},
        {"+01", hour},
        {"-0130", -1.5 * hour},
        {"EST", 11 * hour},
        {"est", 11 * hour},
        {"GMT", 0},
        {"XYZ", 0},
        {"+1x00", 0},
        {"", 0},
        {"+2500", 0},
        {" PST extra", -8 * hour},
        {"NPT", (5 + 45 / 60.0) * hour},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(TimeZoneToDateTime(c.Zone), c.Value, OneMs / 2) << c.Zone;
    EXPECT_EQ(TimeZoneNameToOffset("CST"), "+1030");
    EXPECT_EQ(TimeZoneNameToOffset("chst"), "+1000");
    EXPECT_EQ(TimeZoneNameToOffset("XYZ"), "-0000");
}

TEST(QvDateFunctions, Writers) {
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(42), "42");
    EXPECT_EQ(FormatTimeZoneOffset(-330, false), "-0530");
    EXPECT_EQ(FormatTimeZoneOffset(60, false), "+0100");
    EXPECT_EQ(FormatTimeZoneOffset(-210, true), "-0330");
    EXPECT_EQ(FormatTimeZoneOffset(0, true), "GMT");
    EXPECT_EQ(FormatTimeZoneOffset(0, false), "+0000");
    EXPECT_EQ(DateTimeToHttpStr(Dt(1994, 11, 6, 8, 49, 37) + 0.4 * OneMs), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(DateTimeToHttpStr(Dt(2024, 2, 29, 23, 0, 5)), "Thu, 29 Feb 2024 23:00:05 GMT");
    const std::string local = DateTimeToInternetStr(Dt(1994, 11, 6, 8, 49, 37), false);
    EXPECT_EQ(local.substr(0, 25), "Sun, 6 Nov 1994 08:49:37 ");
    EXPECT_EQ(local.substr(25), FormatTimeZoneOffset(GetTimeZoneOffsetMinutes(), false));
}

TEST(QvDateFunctions, HttpDateRoundTrips) {
    const TDateTime v = Dt(2031, 7, 4, 13, 2, 3);
    EXPECT_NEAR(RawStrInternetToDateTime(DateTimeToHttpStr(v)), v, OneMs / 2);
}

TEST(QvDateFunctions, NowAgreesWithUTCAndTheOffset) {
    const TDateTime utc = NowUTC();
    const TDateTime local = Now();
    EXPECT_NEAR(local - utc, GetTimeZoneOffsetSeconds() / 86400.0, 5.0 / SecsPerDay);
    EXPECT_GT(utc, EncodeDate(2020, 1, 1));
}

} // namespace
} // namespace tessaly
