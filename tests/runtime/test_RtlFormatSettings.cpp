/*
 * Checks the conversions between text and numbers, booleans and dates, with default and changed
 * format settings. Readers report failure by returning false and hand the value back through a
 * reference, which the tests look at only after success. Dates are formatted and read back, and
 * values outside the calendar range have to fall back to one fixed day in every field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {
namespace {

TEST(RtlFormatSettings, FloatReaderIsStrict) {
    struct TCase {
        const char* Text;
        bool Ok;
        double Value;
    };
    // Underflow is accepted as 0 (1e-400) but overflow is refused (1e400). The words inf and nan
    // and hex text are refused as well, although the C library's strtod accepts them.
    const TCase cases[] = {
        {"12.5", true, 12.5}, {" -1e2 ", true, -100}, {"+.5", true, 0.5},  {"5.", true, 5},
        {"1e-400", true, 0},  {"1e400", false, 0},    {"inf", false, 0},   {"nan", false, 0},
        {"0x10", false, 0},   {"1,5", false, 0},      {"1 000", false, 0}, {"", false, 0},
        {"e5", false, 0},     {"1e", false, 0},       {"--1", false, 0},   {"1.2.3", false, 0},
    };
    for (const auto& c : cases) {
        double v = -7;
        EXPECT_EQ(TryStrToFloat(c.Text, v), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << c.Text;
        }
    }
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    comma.ThousandSeparator = '.';
    double v;
    EXPECT_TRUE(TryStrToFloat("1,5", v, comma));
    EXPECT_EQ(v, 1.5);
    // The point is the thousand separator in these settings. It is refused, so "1.5" can't turn
    // into 15.
    EXPECT_FALSE(TryStrToFloat("1.5", v, comma));
}

TEST(RtlFormatSettings, IntegerAndBooleanReaders) {
    int64_t i;
    EXPECT_TRUE(TryStrToInt64("  -9223372036854775808", i));
    EXPECT_EQ(i, INT64_MIN);
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", i));
    // Blanks are accepted before an integer but not after it, unlike the float reader, which takes
    // " -1e2 ".
    EXPECT_FALSE(TryStrToInt64("12 ", i));
    EXPECT_FALSE(TryStrToInt64("1.0", i));
    uint64_t u;
    EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
    // A minus sign is refused instead of wrapping round to the largest unsigned value.
    EXPECT_FALSE(TryStrToUInt64("-1", u));
    bool b;
    // Text that is not a boolean word is read as a number, and nonzero means true. 0.5 shows that
    // the number is not first cut to an integer.
    for (const char* t : {"TRUE", "true", "1", " -2 ", "0.5"}) {
        EXPECT_TRUE(TryStrToBool(t, b)) << t;
        EXPECT_TRUE(b) << t;
    }
    for (const char* t : {"False", "0", "0.0"}) {
        EXPECT_TRUE(TryStrToBool(t, b)) << t;
        EXPECT_FALSE(b) << t;
    }
    EXPECT_FALSE(TryStrToBool("yes", b));
}

TEST(RtlFormatSettings, GeneralFloatText) {
    const TFormatSettings& fs = DefaultFormatSettings();
    EXPECT_EQ(FloatToStr(12.5), "12.5");
    EXPECT_EQ(FloatToStr(0.1), "0.1");
    // The general form keeps 15 significant digits, so 1e14 with its 15 digits is written out and
    // 1e15 with 16 is not.
    EXPECT_EQ(FloatToStr(1.0 / 3), "0.333333333333333");
    // Exponent form once the integer part needs more digits than the precision.
    EXPECT_EQ(FloatToStr(1e14), "100000000000000");
    EXPECT_EQ(FloatToStr(1e15), "1E15");
    EXPECT_EQ(FloatToStr(-1.5e-7), "-1.5E-7");
    EXPECT_EQ(FloatToStr(0.0001), "0.0001");
    EXPECT_EQ(FloatToStr(0.0), "0");
    // Widened to double and written with 15 digits, 0.1f would read 0.100000001490116, so singles
    // need fewer digits.
    EXPECT_EQ(SingleToStr(0.1f, fs), "0.1");
    EXPECT_EQ(SingleToStr(3.4e38f, fs), "3.4E38");
    // This is 2 to the power 24. All eight digits must appear, without an exponent.
    EXPECT_EQ(SingleToStr(16777216.0f, fs), "16777216");
}

TEST(RtlFormatSettings, DateTimeTextRoundTrips) {
    double v;
    ASSERT_TRUE(TryEncodeDateTime(2024, 5, 6, 7, 8, 9, 250, v));
    // Minutes are nn, because mm normally means the month.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v), "2024-05-06 07:08:09.250");
    EXPECT_EQ(FormatDateTime("", v), "2024-05-06 07:08:09");
    // Directly after h, mm means minutes, which gives 7:08. The slash stands for the date
    // separator and comes out as a hyphen.
    EXPECT_EQ(FormatDateTime("d/m/yy h:mm am/pm dddd mmm", v), "6-5-24 7:08 AM Monday May");
    double back;
    ASSERT_TRUE(TryStrToDateTime("2024-05-06 07:08:09.250", back, DefaultFormatSettings()));
    // A tolerance of 1e-9 days is about 0.09 ms, less than the millisecond the text can hold.
    EXPECT_NEAR(back, v, 1e-9);
    ASSERT_TRUE(TryStrToDateTime("2024-05-06", back, DefaultFormatSettings()));
    EXPECT_EQ(back, std::floor(v));
    ASSERT_TRUE(TryStrToDateTime("7:08 PM", back, DefaultFormatSettings()));
    // A time without a date lies on day 0: 19:08 is minute 1148, and 1148 / 1440 is about 0.797.
    EXPECT_NEAR(back, (19 * 60 + 8) / 1440.0, 1e-12);
    for (const char* bad : {"2024-02-30", "2024-13-01", "25:00", "2024-05-06 7:60", "x", "2024-05"})
        EXPECT_FALSE(TryStrToDateTime(bad, back, DefaultFormatSettings())) << bad;
    ASSERT_TRUE(TryEncodeDateTime(1899, 12, 29, 12, 0, 0, 0, v));
    EXPECT_EQ(v, -1.5);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.5), "1899-12-29 12:00");
    // A value that rounds past 31 December 9999 is formatted like any other value
    // outside the range, not raised from inside the formatter.
    EXPECT_NO_THROW(FormatDateTime("yyyy-mm-dd", std::nextafter(2958466.0, 0.0)));
    TFormatSettings dmy;
    dmy.ShortDateFormat = "dd.mm.yyyy";
    dmy.DateSeparator = '.';
    // The order of the fields in ShortDateFormat decides that 06.05 is 6 May and not 5 June.
    ASSERT_TRUE(TryStrToDate("06.05.2024", back, dmy));
    EXPECT_EQ(FormatDateTime("yyyy/mm/dd", back), "2024-05-06");
}

TEST(RtlFormatSettings, DayNameFollowsTheSameFallbackAsTheOtherFields) {
    // Out of range and not-a-number values fall back to 1899-12-30, a Saturday; the
    // day name must neither read past its table nor disagree with the date printed.
    struct TCase {
        const char* format;
        double value;
        const char* expected;
    };
    // Both the date and the day name have to come from the same rounded value. 1e-10 days is under
    // 9 microseconds, so 45418 less that amount rounds up to day 45418, a Monday.
    const TCase cases[] = {
        {"ddd", 1e300, "Sat"},
        {"dddd", -1e300, "Saturday"},
        {"dddd", std::numeric_limits<double>::quiet_NaN(), "Saturday"},
        {"dddd", std::numeric_limits<double>::infinity(), "Saturday"},
        {"yyyy-mm-dd dddd", 3000000.0, "1899-12-30 Saturday"},
        {"yyyy-mm-dd dddd", 2958465.0, "9999-12-31 Friday"},
        {"yyyy-mm-dd dddd", -693593.0, "0001-01-01 Monday"},
        {"yyyy-mm-dd ddd", 45418.0, "2024-05-06 Mon"},
        // Rounds to the next midnight: the name is the printed date's.
        {"yyyy-mm-dd dddd", 45418.0 - 1e-10, "2024-05-06 Monday"},
    };
    for (const TCase& tc : cases)
        EXPECT_EQ(FormatDateTime(tc.format, tc.value), tc.expected) << tc.format << " " << tc.value;
}

} // namespace
} // namespace tessaly
