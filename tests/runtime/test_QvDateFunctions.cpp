/*
 * Tests reading and writing of Internet and HTTP date text and the zone names and offsets that go
 * with it. Expected values are built with Dt and compared within a fraction of a millisecond,
 * because a date is a double counting days. The reading tests take the zone text separately from
 * the time, and the writing tests feed their output back into the reader to show that both sides
 * agree.
 */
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

TEST(QvDateFunctions, NameIndexes) {
    EXPECT_EQ(DayNameIndex("sun"), 1);
    EXPECT_EQ(DayNameIndex("Sat"), 7);
    // Days are known by their three-letter form only, so the full name gives 0, the answer for no
    // match. Months also accept longer and foreign spellings.
    EXPECT_EQ(DayNameIndex("Sunday"), 0);
    EXPECT_EQ(MonthNameIndex("nov"), 11);
    EXPECT_EQ(MonthNameIndex("Sept"), 9);
    EXPECT_EQ(MonthNameIndex("Okt"), 10);
    EXPECT_EQ(MonthNameIndex("MAI"), 5);
    // The accented letters are single Latin-1 bytes, not UTF-8, and match regardless of case.
    EXPECT_EQ(MonthNameIndex("f\xE9v"), 2);
    EXPECT_EQ(MonthNameIndex("AO\xDBT"), 8);
    EXPECT_EQ(MonthNameIndex(""), 0);
    EXPECT_EQ(MonthNameIndex("Foo"), 0);
}

// A failed case expects the value 0, and its null Zone skips the zone check.
struct TParseCase {
    const char* Text;
    bool Ok;
    TDateTime Value;
    const char* Zone;
};

TEST(QvDateFunctions, ReadsInternetDates) {
    const TDateTime rfc = Dt(1994, 11, 6, 8, 49, 37);
    // The zone does not shift the time: the +0100 case yields the same value as GMT. Short years
    // are completed: 49 becomes 2049, 50 becomes 1950 and 101 is counted from 1900, giving 2001.
    // With AM and PM, 12 means hour 0 and hour 12.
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
        // The odd starting value shows that a failed parse resets the result to 0. The string is
        // changed as well: after success it holds just the zone text.
        TDateTime v = 123;
        EXPECT_EQ(TryInternetStrToDateTime(s, v), c.Ok) << c.Text;
        EXPECT_NEAR(v, c.Value, OneMs / 2) << c.Text;
        if (c.Zone) {
            EXPECT_EQ(s, c.Zone) << c.Text;
        }
        // This reader signals failure by returning 0 instead of raising.
        EXPECT_NEAR(RawStrInternetToDateTime(c.Text), c.Value, OneMs / 2) << c.Text;
    }
}

TEST(QvDateFunctions, ZoneOffsets) {
    const double hour = 1.0 / 24;
    struct TCase {
        const char* Zone;
        double Value;
    };
    // The sign covers hours and minutes together, so -0130 is minus one and a half hours. EST
    // stands for eleven hours ahead in this table. Unknown names, a bad digit and an hour of 25
    // all give 0, while text after a known name is ignored.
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
    // An unknown name gives -0000, which differs as text from the +0000 written for a real zero
    // offset.
    EXPECT_EQ(TimeZoneNameToOffset("XYZ"), "-0000");
}

TEST(QvDateFunctions, Writers) {
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(42), "42");
    // Minutes are split by size and the sign is put in front: 330 is 5 hours and 30 minutes,
    // giving -0530. The flag matters only for a zero offset, which it turns into GMT.
    EXPECT_EQ(FormatTimeZoneOffset(-330, false), "-0530");
    EXPECT_EQ(FormatTimeZoneOffset(60, false), "+0100");
    EXPECT_EQ(FormatTimeZoneOffset(-210, true), "-0330");
    EXPECT_EQ(FormatTimeZoneOffset(0, true), "GMT");
    EXPECT_EQ(FormatTimeZoneOffset(0, false), "+0000");
    // The added 0.4 milliseconds must vanish in rounding and not disturb the seconds.
    EXPECT_EQ(DateTimeToHttpStr(Dt(1994, 11, 6, 8, 49, 37) + 0.4 * OneMs), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(DateTimeToHttpStr(Dt(2024, 2, 29, 23, 0, 5)), "Thu, 29 Feb 2024 23:00:05 GMT");
    const std::string local = DateTimeToInternetStr(Dt(1994, 11, 6, 8, 49, 37), false);
    EXPECT_EQ(local.substr(0, 25), "Sun, 6 Nov 1994 08:49:37 ");
    // The local offset depends on the machine, so the tail is compared with a computed value. The
    // day is written without padding here, unlike in the HTTP form.
    EXPECT_EQ(local.substr(25), FormatTimeZoneOffset(GetTimeZoneOffsetMinutes(), false));
}

// The writers read name tables by the decoded day: a value that rounds out of years
// 1..9999 must be refused before any table is read.
TEST(QvDateFunctions, WritersRefuseValuesThatRoundOutOfTheYearRange) {
    // Each value is the double next to a whole day, just inside the range. Rounding to
    // milliseconds carries it onto that day, which lies before year 1 or after 9999.
    for (const double v : {std::nextafter(-693594.0, 0.0), std::nextafter(2958466.0, 0.0)}) {
        EXPECT_THROW(DateTimeToHttpStr(v), EConvertError) << v;
        EXPECT_THROW(DateTimeToInternetStr(v, true), EConvertError) << v;
    }
}

// A year below 1000 keeps four digits: "94" or "130" would read back in another century.
TEST(QvDateFunctions, WritersKeepFourYearDigits) {
    EXPECT_EQ(DateTimeToHttpStr(Dt(94, 11, 6, 8, 49, 37)), "Sat, 06 Nov 0094 08:49:37 GMT");
    EXPECT_EQ(DateTimeToInternetStr(Dt(130, 11, 15), true).substr(0, 16), "Wed, 15 Nov 0130");
    // Reading the text back confirms that four digits keep the century: 0094 must not be completed
    // to 1994.
    for (const int year : {1, 94, 130, 999}) {
        const TDateTime v = Dt(year, 11, 15, 1, 2, 3);
        EXPECT_NEAR(RawStrInternetToDateTime(DateTimeToHttpStr(v)), v, OneMs) << year;
    }
}

TEST(QvDateFunctions, HttpDateRoundTrips) {
    const TDateTime v = Dt(2031, 7, 4, 13, 2, 3);
    EXPECT_NEAR(RawStrInternetToDateTime(DateTimeToHttpStr(v)), v, OneMs / 2);
}

} // namespace
} // namespace tessaly
