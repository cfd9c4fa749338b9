/*
 * Checks SQL timestamps with and without a zone offset: conversion to and from day numbers, text
 * and variants, comparison, range tests and formatting. A vector file drives the broad conversion
 * test, and tables of hand-picked cases cover the edges. Most results are compared as the
 * seven-number text that StampText writes, the same layout that ParseStamp reads from the vectors.
 * Fractions are microseconds throughout, so 250 ms is 250000. Tests that depend on the machine's
 * zone set it first through a local TZoneScope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "datatypes/QvTimeStamp.h"

namespace tessaly {
namespace {

using namespace testutil;

// Expects seven numbers separated by blanks, from year down to microseconds. They are read as
// unsigned and then cast, because brace initialisation does not allow an implicit narrowing to 16
// bits.
TSQLTimeStamp ParseStamp(const std::string& text) {
    std::istringstream in(text);
    unsigned y, m, d, h, n, s, us;
    in >> y >> m >> d >> h >> n >> s >> us;
    return TSQLTimeStamp{uint16_t(y), uint16_t(m), uint16_t(d), uint16_t(h), uint16_t(n), uint16_t(s), us};
}

// Writes the numbers without padding, so 5 ms shows as 5000 and a blank record as seven zeros.
std::string StampText(const TSQLTimeStamp& v) {
    std::ostringstream out;
    out << v.Year << ' ' << v.Month << ' ' << v.Day << ' ' << v.Hour << ' ' << v.Minute << ' ' << v.Second
        << ' ' << v.Fractions;
    return out.str();
}

// Builds a record with its seconds at 0. The zone comes before the microseconds so that the latter
// can be left out.
TSQLTimeStampOffset Offset(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t n, int16_t zh,
                           int16_t zm, uint32_t us = 0) {
    return TSQLTimeStampOffset{y, mo, d, h, n, 0, us, zh, zm};
}

TEST(QvTimeStamp, RecordsMatchPythonDatetimeOverYearsOneTo9999) {
    const auto blocks = ReadVectorFile(VectorFile("timestamp", "timestamp.vec"));
    // Without this floor a file that was cut short would let the loop pass with little or nothing
    // checked.
    ASSERT_GT(blocks.size(), 800u);
    const TFormatSettings& fs = DefaultFormatSettings();
    for (const auto& b : blocks) {
        const std::string& op = b.at("Op");
        if (op == "Record") {
            const TSQLTimeStamp ts = ParseStamp(b.at("Stamp"));
            const double expected = std::strtod(b.at("DateTime").c_str(), nullptr);
            ASSERT_TRUE(IsValidSQLTimeStamp(ts)) << b.at("Stamp");
            // Compared for exact equality, not within a tolerance: the conversion has to give the
            // very same double as the vector.
            EXPECT_EQ(SQLTimeStampToDateTime(ts), expected) << b.at("Stamp");
            // The way back has its own expected field, since a double cannot hold each microsecond
            // of a far date. Day numbers near the year 9999 lie above 2^21, where neighbouring
            // doubles are about 40 microseconds apart.
            EXPECT_EQ(StampText(DateTimeToSQLTimeStamp(expected)), b.at("Rounded")) << b.at("Stamp");
            EXPECT_EQ(FormatSQLTimeStamp("dddd", ts, fs), b.at("Weekday")) << b.at("Stamp");
        } else if (op == "Offset") {
            const TSQLTimeStamp ts = ParseStamp(b.at("Stamp"));
            int16_t zh, zm;
            MinutesToTimeZone(std::stoi(b.at("Zone")), zh, zm);
            const TSQLTimeStampOffset v = SQLTimeStampWithZone(ts, zh, zm);
            EXPECT_EQ(SQLTimeStampOffsetMinutes(v), std::stoi(b.at("Zone")));
            // Both moves take and return the same types, so one loop serves them through function
            // pointers. The key names the vector field with the expected stamp, or "raises" where
            // the move has to throw.
            for (const auto& [key, move] : {std::pair{"UTC", &SQLTimeStampOffsetToUTC},
                                            std::pair{"Local", &SQLTimeStampOffsetToLocal}}) {
                if (b.at(key) == "raises")
                    EXPECT_THROW(move(v), EConvertError) << b.at("Stamp") << " " << key;
                else
                    EXPECT_EQ(StampText(move(v)), b.at(key))
                        << b.at("Stamp") << " " << b.at("Zone") << " " << key;
            }
            // Where the move to UTC throws, there is no stamp at offset 0 to compare with.
            if (b.at("UTC") != "raises") {
                // The same instant written at offset 0 compares equal; a microsecond later does not.
                TSQLTimeStampOffset utc = SQLTimeStampWithZone(ParseStamp(b.at("UTC")), 0, 0);
                EXPECT_EQ(CompareSQLTimeStampOffsets(v, utc), 0) << b.at("Stamp");
                utc.Fractions += 1;
                EXPECT_LT(CompareSQLTimeStampOffsets(v, utc), 0) << b.at("Stamp");
            }
        } else if (op == "MachineZone") {
            // The object needs a name: an unnamed temporary would be destroyed at the end of this
            // statement, before the checks that depend on the zone.
            TZoneScope zone(b.at("TZ").c_str());
            const int minutes = std::stoi(b.at("Minutes"));
            // Asserted first, so that a zone the system did not take up is reported here and not
            // as a conversion error below.
            ASSERT_EQ(GetTimeZoneOffsetMinutes(), minutes) << b.at("TZ");
            const TSQLTimeStampOffset v = DateTimeToSQLTimeStampOffset(EncodeDate(2024, 5, 6));
            EXPECT_EQ(SQLTimeStampOffsetMinutes(v), minutes) << b.at("TZ");
            EXPECT_TRUE(IsValidSQLTimeStampOffset(v)) << b.at("TZ");
        }
    }
}

TEST(QvTimeStamp, ZoneFieldsKeepTheSignOfTheWholeOffset) {
    struct TCase {
        int32_t Minutes;
        int16_t Hour, Minute;
    };
    // The hour carries the sign and the minute stays positive: -330 becomes -5 and 30, read back
    // as -(5 * 60 + 30). An hour of 0 cannot be negative, so -30 becomes 0 and -30, with the sign
    // on the minute.
    const TCase cases[] = {{-330, -5, 30}, {330, 5, 30}, {-30, 0, -30}, {-1, 0, -1},
                           {-59, 0, -59},  {-60, -1, 0}, {0, 0, 0},     {840, 14, 0}};
    for (const auto& c : cases) {
        int16_t h, m;
        MinutesToTimeZone(c.Minutes, h, m);
        EXPECT_EQ(h, c.Hour) << c.Minutes;
        EXPECT_EQ(m, c.Minute) << c.Minutes;
        EXPECT_EQ(SQLTimeStampOffsetMinutes(h, m), c.Minutes);
    }
    {
        TZoneScope zone("<-0530>5:30"); // 330 minutes behind UTC
        const TSQLTimeStampOffset v = DateTimeToSQLTimeStampOffset(0.5);
        EXPECT_EQ(v.TimeZoneHour, -5);
        EXPECT_EQ(v.TimeZoneMinute, 30);
    }
}

TEST(QvTimeStamp, ComparesFieldsAndInstants) {
    TSQLTimeStamp a{2024, 1, 1, 0, 0, 0, 123}, b = a;
    b.Fractions = 124;
    EXPECT_EQ(CompareSQLTimeStamps(a, b), -1);
    EXPECT_EQ(CompareSQLTimeStamps(b, a), 1);
    EXPECT_EQ(CompareSQLTimeStamps(NullSQLTimeStamp, NullSQLTimeStamp), 0);
    // Offset records are compared as instants: 10:00 at +02:00 is 08:00 UTC, equal to the second
    // record although the fields differ.
    EXPECT_EQ(CompareSQLTimeStampOffsets(Offset(2024, 1, 1, 10, 0, 2, 0), Offset(2024, 1, 1, 8, 0, 0, 0)), 0);
    // 00:30 at +01:00 is 23:30 UTC on the day before, half an hour after the second record,
    // although its own date falls in the next year.
    EXPECT_GT(CompareSQLTimeStampOffsets(Offset(2024, 1, 1, 0, 30, 1, 0), Offset(2023, 12, 31, 23, 0, 0, 0)),
              0);
    EXPECT_EQ(CompareSQLTimeStampOffsets(Offset(2024, 1, 1, 0, 0, 0, -30), Offset(2024, 1, 1, 0, 30, 0, 0)),
              0);
}

TEST(QvTimeStamp, MovesByTheOffset) {
    // The move to local time adds the zone to the fields and the move to UTC subtracts it. Here
    // 23:30 plus one hour crosses into 2 March.
    EXPECT_EQ(StampText(SQLTimeStampOffsetToLocal(Offset(2024, 3, 1, 23, 30, 1, 0))), "2024 3 2 0 30 0 0");
    // 00:15 less 5:30 is 18:45 on the day before, which is 29 February as 2024 is a leap year.
    EXPECT_EQ(StampText(SQLTimeStampOffsetToLocal(Offset(2024, 3, 1, 0, 15, -5, 30))), "2024 2 29 18 45 0 0");
    EXPECT_EQ(StampText(SQLTimeStampOffsetToLocal(Offset(2024, 3, 1, 0, 15, 0, -30))), "2024 2 29 23 45 0 0");
    EXPECT_EQ(StampText(SQLTimeStampOffsetToUTC(Offset(2024, 3, 1, 0, 15, 0, -30))), "2024 3 1 0 45 0 0");
    // A zero zone moves nothing, so not even a blank record is encoded.
    EXPECT_EQ(StampText(SQLTimeStampOffsetToUTC(NullSQLTimeStampOffset)), "0 0 0 0 0 0 0");
    // With a zone other than zero the date has to be encoded, and 29 February 2023 does not exist.
    EXPECT_THROW(SQLTimeStampOffsetToUTC(Offset(2023, 2, 29, 0, 0, 1, 0)), EConvertError);
}

TEST(QvTimeStamp, RangeTests) {
    const TSQLTimeStamp valid{2024, 2, 29, 23, 59, 59, 999999};
    EXPECT_TRUE(IsValidSQLTimeStamp(valid));
    // One field is out of range in each record but the last. The strict test also refuses the
    // blank record, which the raising test further down lets through.
    for (TSQLTimeStamp bad : {TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}, TSQLTimeStamp{2024, 13, 1, 0, 0, 0, 0},
                              TSQLTimeStamp{2024, 1, 1, 24, 0, 0, 0}, TSQLTimeStamp{2024, 1, 1, 0, 60, 0, 0},
                              TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 1000000}, TSQLTimeStamp{0, 1, 1, 0, 0, 0, 0},
                              NullSQLTimeStamp}) {
        EXPECT_FALSE(IsValidSQLTimeStamp(bad)) << StampText(bad);
    }
    // Valid is the answer expected from IsValidSQLTimeStampOffset, and Checked tells whether
    // CheckSQLTimeStampOffset passes; the two do not share a lower limit.
    struct TZone {
        int16_t Hour, Minute;
        bool Valid, Checked;
    };
    // Both stop at +14:00, but -13:00 and -14:59 pass the raising test alone. A minute of 60 fails
    // either way, and a negative minute is accepted with an hour of 0 but not with -5.
    const TZone zones[] = {{-13, 0, false, true},  {14, 30, false, false},  {14, 0, true, true},
                           {-12, 45, true, true},  {-14, 0, false, true},   {0, -30, true, true},
                           {0, -60, false, false}, {-5, -30, false, false}, {15, 0, false, false},
                           {-14, 59, false, true}, {1, 60, false, false}};
    for (const auto& z : zones) {
        const TSQLTimeStampOffset v = SQLTimeStampWithZone(valid, z.Hour, z.Minute);
        EXPECT_EQ(IsValidSQLTimeStampOffset(v), z.Valid) << z.Hour << ":" << z.Minute;
        if (z.Checked)
            EXPECT_NO_THROW(CheckSQLTimeStampOffset(v)) << z.Hour << ":" << z.Minute;
        else
            EXPECT_THROW(CheckSQLTimeStampOffset(v), EConvertError) << z.Hour << ":" << z.Minute;
    }
    // The raising test passes a blank record, a date alone and a time alone.
    for (TSQLTimeStamp ok : {NullSQLTimeStamp, TSQLTimeStamp{0, 0, 0, 12, 30, 0, 0},
                             TSQLTimeStamp{2024, 2, 29, 0, 0, 0, 0}, TSQLTimeStamp{0, 0, 0, 0, 0, 0, 5}})
        EXPECT_NO_THROW(CheckSQLTimeStamp(ok)) << StampText(ok);
    // A date part is checked as soon as one of its fields is set, so year 0 with month 1 fails.
    // With the date blank the time is still checked, as the last record shows.
    for (TSQLTimeStamp bad : {TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}, TSQLTimeStamp{2024, 13, 1, 0, 0, 0, 0},
                              TSQLTimeStamp{0, 1, 1, 0, 0, 0, 0}, TSQLTimeStamp{0, 0, 0, 0, 0, 0, 1000000}}) {
        try {
            CheckSQLTimeStamp(bad);
            ADD_FAILURE() << StampText(bad);
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid SQL date/time values");
        }
    }
}

TEST(QvTimeStamp, DateTimeNumbers) {
    EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
    // Day -1 at 06:00 is -1.25, not -0.75: before day 0 the time of day is subtracted from the
    // whole day number.
    EXPECT_EQ(SQLTimeStampToDateTime(TSQLTimeStamp{1899, 12, 29, 6, 0, 0, 0}), -1.25);
    EXPECT_THROW(SQLTimeStampToDateTime(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 1500000}), EConvertError);
    // The zone plays no part in this number: noon gives 0.5 even at -05:30.
    EXPECT_EQ(SQLTimeStampOffsetToDateTime(Offset(1899, 12, 30, 12, 0, -5, 30)), 0.5);
    double dt;
    ASSERT_TRUE(TryEncodeDateTime(2024, 5, 6, 7, 8, 9, 250, dt));
    EXPECT_EQ(DateTimeToSQLTimeStamp(dt).Fractions, 250000u);
}

TEST(QvTimeStamp, ReadsText) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Stamp;
    };
    // Fraction digits are scaled by their place, so ".5" is 500000 and ".0004" is 400. A seventh
    // digit is cut, not rounded: .1234567 gives 123456. A time alone gets day 0, 1899-12-30.
    const TCase cases[] = {
        {"2024-05-06 07:08:09.250", true, "2024 5 6 7 8 9 250000"},
        {"2024-05-06 07:08:09.5", true, "2024 5 6 7 8 9 500000"},
        {"2024-05-06 07:08:09.123456", true, "2024 5 6 7 8 9 123456"},
        {"2024-05-06 07:08:09.1234567", true, "2024 5 6 7 8 9 123456"},
        {"2024-05-06 07:08:00.0004", true, "2024 5 6 7 8 0 400"},
        {"2024-05-06 7:08:09.5 PM", true, "2024 5 6 19 8 9 500000"},
        {"2024-02-29", true, "2024 2 29 0 0 0 0"},
        {"10:11:12", true, "1899 12 30 10 11 12 0"},
        {"2024-02-30 00:00:00", false, ""},
        {"2024-01-01 24:00:00", false, ""},
        {"x", false, ""},
    };
    for (const auto& c : cases) {
        // Starts with ones so that the blanking of the record on a failed read can be seen.
        TSQLTimeStamp v{1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(TryStrToSQLTimeStamp(c.Text, v), c.Ok) << c.Text;
        EXPECT_EQ(StampText(v), c.Ok ? c.Stamp : "0 0 0 0 0 0 0") << c.Text;
    }
    // This call returns false as well but leaves the record as it was, unlike the failed rows
    // above.
    TSQLTimeStamp untouched{1, 1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(TryStrToSQLTimeStamp("", untouched));
    EXPECT_EQ(untouched.Fractions, 1u);
    try {
        StrToSQLTimeStamp("garbage");
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Could not parse SQL TimeStamp string");
    }
}

TEST(QvTimeStamp, ExtractsFractionDigits) {
    const TFormatSettings& fs = DefaultFormatSettings();
    // The digits are scaled to microseconds, with or without a PM marker behind them. A text with
    // no fraction, or one that is no date at all, gives 0 and does not throw.
    EXPECT_EQ(ExtractSQLTimeStampFractions("2024-05-06 07:08:09.5", fs, 3), 500000u);
    EXPECT_EQ(ExtractSQLTimeStampFractions("2024-05-06 07:08:00.25", fs, 3), 250000u);
    EXPECT_EQ(ExtractSQLTimeStampFractions("2024-05-06 07:08:09.1234", fs, 3), 123400u);
    EXPECT_EQ(ExtractSQLTimeStampFractions("2024-05-06 7:08:09.5 PM", fs, 3), 500000u);
    EXPECT_EQ(ExtractSQLTimeStampFractions("2024-05-06 07:08:09", fs, 3), 0u);
    EXPECT_EQ(ExtractSQLTimeStampFractions("nonsense", fs, 3), 0u);
}

TEST(QvTimeStamp, ReadsTextWithAZone) {
    struct TCase {
        const char* Text;
        int16_t Hour, Minute;
    };
    // The fields are kept as written and the zone is stored beside them. Several blanks may
    // precede the zone, a text without one gets offset 0, and -00:30 keeps its sign on the minute.
    const TCase cases[] = {{"2024-03-01 10:11:12 -05:30", -5, 30},
                           {"2024-03-01 10:11:12 +05:30", 5, 30},
                           {"2024-03-01 10:11:12   -00:30", 0, -30},
                           {"2024-03-01 10:11:12", 0, 0},
                           {"2024-03-01 10:11:12 +14:00", 14, 0}};
    for (const auto& c : cases) {
        TSQLTimeStampOffset v{};
        ASSERT_TRUE(TryStrToSQLTimeStampOffset(c.Text, v)) << c.Text;
        EXPECT_EQ(StampText(SQLTimeStampPart(v)), "2024 3 1 10 11 12 0") << c.Text;
        EXPECT_EQ(v.TimeZoneHour, c.Hour) << c.Text;
        EXPECT_EQ(v.TimeZoneMinute, c.Minute) << c.Text;
    }
    TSQLTimeStampOffset v = Offset(1, 1, 1, 1, 1, 1, 1);
    EXPECT_FALSE(TryStrToSQLTimeStampOffset("", v));
    EXPECT_EQ(v.TimeZoneMinute, 1);
    // A zone that can be read but is out of range gives false and blanks the record.
    EXPECT_FALSE(TryStrToSQLTimeStampOffset("2024-03-01 10:11:12 +14:30", v)); // beyond +14:00
    EXPECT_TRUE(IsSQLTimeStampOffsetBlank(v));
    // Despite its Try name this function can throw: callers must expect EConvertError for a zone
    // such as +25:00.
    EXPECT_THROW(TryStrToSQLTimeStampOffset("2024-03-01 10:11:12 +25:00", v), EConvertError);
    try {
        StrToSQLTimeStampOffset("2024-13-01 10:11:12 +01:00");
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Could not parse SQL TimeStamp Offset string");
    }
}

TEST(QvTimeStamp, Formats) {
    TFormatSettings fs;
    fs.ShortDateFormat = "yyyy-mm-dd";
    fs.LongTimeFormat = "hh:nn:ss";
    fs.ShortTimeFormat = "hh:nn";
    fs.LongDateFormat = "dddd d mmmm yyyy";
    const TSQLTimeStamp v{2024, 5, 6, 7, 8, 9, 123456};
    struct TCase {
        const char* Format;
        TSQLTimeStamp Value;
        const char* Text;
    };
    // "mm" right after the hour means minutes and elsewhere the month, hence 07:08:05 for
    // "hh:mm:mm". A 12-hour marker turns 0 into 12 and 13 into 1, but not when it is quoted. "C"
    // leaves out a midnight time, yet a single microsecond brings it back. More than six z still
    // print six digits, and an open quote runs to the end.
    const TCase cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", v, "2024-05-06 07:08:09.123"},
        {"yyyy-mm-dd hh:nn:ss.zzz", {2024, 5, 6, 7, 8, 9, 5000}, "2024-05-06 07:08:09.005"},
        {"hh:nn:ss.zzzzzzz", v, "07:08:09.123456"},
        {"h:nn AM/PM", {2024, 5, 6, 0, 5, 0, 0}, "12:05 AM"},
        {"h:nn AM/PM", {2024, 5, 6, 13, 5, 0, 0}, "1:05 PM"},
        {"h:nn am/pm", {2024, 5, 6, 13, 5, 0, 0}, "1:05 pm"},
        {"h:nn a/p", {2024, 5, 6, 13, 5, 0, 0}, "1:05 p"},
        {"hh:mm", v, "07:08"},
        {"hh:mm:mm", v, "07:08:05"},
        {"", v, "2024-05-06 07:08:09"},
        {"", {2024, 5, 6, 0, 0, 0, 0}, "2024-05-06"},
        {"C", {2024, 5, 6, 0, 0, 0, 1}, "2024-05-06 00:00:00"},
        {"d/m/yy", v, "6-5-24"},
        {"ddd dddd mmm mmmm", v, "Mon Monday May May"},
        {"aaa aaaa", v, "Mon Monday"},
        {"ddddd|dddddd", v, "2024-05-06|Monday 6 May 2024"},
        {"t|tt", v, "07:08|07:08:09"},
        {"\"yyyy\" 'mm' y", v, "yyyy mm 24"},
        {"yyyy 'open", v, "2024 open"},
        {"hh 'AM/PM' AMPM", {2024, 5, 6, 13, 0, 0, 0}, "01 AM/PM PM"},
        {"hh 'AM/PM'", {2024, 5, 6, 13, 0, 0, 0}, "13 AM/PM"},
        {"yyyy", {12345, 1, 1, 0, 0, 0, 0}, "12345"},
        {"yyyy", {5, 1, 1, 0, 0, 0, 0}, "0005"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSQLTimeStamp(c.Format, c.Value, fs), c.Text) << c.Format;
    // A format naming itself nests one level only.
    fs.ShortDateFormat = "yyyy c";
    EXPECT_EQ(FormatSQLTimeStamp("c", TSQLTimeStamp{2024, 5, 6, 0, 0, 0, 0}, fs), "2024 ");
    // A day name needs a date that exists, and the month name on the next line needs a month from
    // 1 to 12; both throw otherwise.
    EXPECT_THROW(FormatSQLTimeStamp("dddd", TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}, fs), EConvertError);
    EXPECT_THROW(FormatSQLTimeStamp("mmmm", TSQLTimeStamp{2023, 13, 1, 0, 0, 0, 0}, fs), EConvertError);
}

TEST(QvTimeStamp, MultiByteHelpersCountBytes) {
    int32_t chars, bytes;
    MbcsCountChars("abcde", 3, chars, bytes);
    EXPECT_EQ(chars, 3);
    EXPECT_EQ(bytes, 3);
    // A count beyond the end is cut to the text, so 5 gives 2.
    MbcsCountChars("ab", 5, chars, bytes);
    EXPECT_EQ(chars, 2);
    // Positions count from 1. One past the end gives 0, whereas a length past the end is cut to
    // the full 3.
    EXPECT_EQ(MbcsByteToCharIndex("abc", 2), 2);
    EXPECT_EQ(MbcsByteToCharIndex("abc", 4), 0);
    EXPECT_EQ(MbcsByteToCharLength("abc", 9), 3);
    EXPECT_EQ(MbcsCharToByteIndex("abc", 0), 0);
    EXPECT_EQ(MbcsCharToByteLength("abc", 2), 2);
    EXPECT_EQ(MbcsCharToByteLength("abc", 7), 3);
}

// ---- Variant kinds

TEST(QvTimeStampVariant, ReadsTimestampsBackFromVariants) {
    // Empty and Null variants both read as the blank record instead of raising.
    EXPECT_TRUE(IsSQLTimeStampBlank(VariantToSQLTimeStamp(Variant())));
    EXPECT_TRUE(IsSQLTimeStampBlank(VariantToSQLTimeStamp(Variant::Null())));
    double dt;
    ASSERT_TRUE(TryEncodeDateTime(2024, 5, 6, 7, 8, 9, 250, dt));
    EXPECT_EQ(StampText(VariantToSQLTimeStamp(Variant::FromDate(dt))), "2024 5 6 7 8 9 250000");
    // A plain double is taken as a day number, with the same result as a date variant.
    EXPECT_EQ(StampText(VariantToSQLTimeStamp(Variant(dt))), "2024 5 6 7 8 9 250000");
    Variant v;
    CreateSQLTimeStampVariant(v, TSQLTimeStamp{2024, 5, 6, 7, 8, 9, 123456});
    EXPECT_TRUE(VarIsSQLTimeStamp(v));
    EXPECT_FALSE(VarIsSQLTimeStampOffset(v));
    EXPECT_EQ(v.VType(), VarSQLTimeStamp());
    EXPECT_EQ(StampText(VariantToSQLTimeStamp(v)), "2024 5 6 7 8 9 123456");
    // Text, integers and booleans are refused here, though the reader for offset timestamps does
    // accept text.
    for (const Variant& other : {Variant("2024-05-06"), Variant(int32_t(5)), Variant(true)}) {
        try {
            VariantToSQLTimeStamp(other);
            ADD_FAILURE();
        } catch (const EVariantError& e) {
            EXPECT_STREQ(e.what(), "Invalid variant type cast");
        }
    }
    Variant offset;
    CreateSQLTimeStampOffsetVariant(offset, Offset(2024, 1, 1, 10, 0, -5, 30));
    // The two timestamp kinds do not convert into each other, in either direction.
    EXPECT_THROW(VariantToSQLTimeStamp(offset), EVariantError);
    EXPECT_FALSE(VarIsSQLTimeStamp(offset));
    EXPECT_TRUE(VarIsSQLTimeStampOffset(offset));
    EXPECT_THROW(VariantToSQLTimeStampOffset(v), EVariantError);
}

TEST(QvTimeStampVariant, OffsetVariantsReadTextAndNumbers) {
    const TSQLTimeStampOffset t = VariantToSQLTimeStampOffset(Variant("2024-03-01 10:11:12 -05:30"));
    EXPECT_EQ(t.TimeZoneHour, -5);
    EXPECT_EQ(t.TimeZoneMinute, 30);
    EXPECT_EQ(VariantToSQLTimeStampOffset(Variant(u"2024-03-01 10:11:12 -00:30")).TimeZoneMinute, -30);
    // Text that cannot be parsed raises EConvertError, not the EVariantError used for an
    // unsuitable variant kind.
    try {
        VariantToSQLTimeStampOffset(Variant("not a date"));
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Could not parse SQL TimeStamp Offset string");
    }
    // POSIX zone strings count hours west of UTC, so -5:30 means 330 minutes ahead, as the name in
    // brackets says.
    TZoneScope zone("<+0530>-5:30");
    const TSQLTimeStampOffset n = VariantToSQLTimeStampOffset(Variant::FromDate(0.5));
    // The day number is taken as local time: 0.5 stays noon of day 0, and the machine's zone is
    // attached without moving the fields.
    EXPECT_EQ(StampText(SQLTimeStampPart(n)), "1899 12 30 12 0 0 0");
    EXPECT_EQ(n.TimeZoneHour, 5);
    EXPECT_EQ(n.TimeZoneMinute, 30);
    EXPECT_TRUE(IsSQLTimeStampOffsetBlank(VariantToSQLTimeStampOffset(Variant::Null())));
}

TEST(QvTimeStampVariant, AnOutOfRangeRecordMakesNoVariant) {
    // Holds a value beforehand, so the check for empty proves that a failed creation also clears
    // what the variant held.
    Variant v(int32_t(7));
    try {
        CreateSQLTimeStampVariant(v, TSQLTimeStamp{2024, 13, 1, 0, 0, 0, 0});
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid SQL date/time values");
    }
    EXPECT_TRUE(v.IsEmpty());
    Variant o(int32_t(7));
    EXPECT_THROW(CreateSQLTimeStampOffsetVariant(o, Offset(2024, 1, 1, 0, 0, 15, 0)), EConvertError);
    EXPECT_TRUE(o.IsEmpty());
    CreateSQLTimeStampVariant(v);
    EXPECT_TRUE(IsSQLTimeStampBlank(VariantToSQLTimeStamp(v)));
}

TEST(QvTimeStampVariant, CopiesAreIndependentAndCompareByValue) {
    Variant a;
    CreateSQLTimeStampVariant(a, TSQLTimeStamp{2024, 5, 6, 7, 8, 9, 1});
    Variant b = a;
    // Clearing the copy must not touch the original's record, which the next line reads again.
    b.Clear();
    EXPECT_EQ(VariantToSQLTimeStamp(a).Fractions, 1u);
    CreateSQLTimeStampVariant(b, TSQLTimeStamp{2024, 5, 6, 7, 8, 9, 2});
    // A difference of one microsecond decides the order.
    EXPECT_EQ(VarCompareValue(a, b), vrLessThan);
    EXPECT_EQ(VarCompareValue(b, a), vrGreaterThan);
    Variant c = a;
    EXPECT_EQ(VarCompareValue(a, c), vrEqual);

    Variant x, y;
    CreateSQLTimeStampOffsetVariant(x, Offset(2024, 1, 1, 10, 0, 2, 0));
    CreateSQLTimeStampOffsetVariant(y, Offset(2024, 1, 1, 8, 0, 0, 0));
    // Offset variants follow the instant as well: 10:00 at +02:00 equals 08:00 UTC, and one minute
    // more in y makes x the lesser.
    EXPECT_EQ(VarCompareValue(x, y), vrEqual);
    CreateSQLTimeStampOffsetVariant(y, Offset(2024, 1, 1, 8, 1, 0, 0));
    EXPECT_EQ(VarCompareValue(x, y), vrLessThan);
}

} // namespace
} // namespace tessaly
