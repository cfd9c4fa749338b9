/*
 * Checks the conversions of DC between dates, times, SQL timestamps, GUIDs and their text or byte
 * forms. Dates are day numbers, times are milliseconds since midnight, and a combined value is a
 * double of milliseconds, day * 86400000 + time. When a text or record is invalid, the replacement
 * value is 1899-12-30 at midnight, day 693594; the text readers write it on request, while the
 * record routines put it in place by themselves. Tests that involve the local zone set it first
 * through TZoneScope, as their results depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "datatypes/QvDataConverters.h"

namespace tessaly {
namespace {

using namespace testutil;

// Day 1 is 0001-01-01 in this count, which puts 2021-02-03 at 693594 + 44230.
constexpr int32_t Day20210203 = 737824;

// FitDateTimeFormat shortens a format from its end until the rendered text fits the given number
// of characters.
TEST(DataConvertersDates, FitsFormatsToTheCapacity) {
    struct TCase {
        const char* Format;
        int32_t MaxLen;
        const char* Result;
    };
    // With 9 characters for "hh:nn:ss.zzz" a bare point would be left at the end, so it goes too;
    // with 10 a single z stays. AM/PM markers are dropped whole together with the blank before
    // them. A format that fits nothing becomes empty.
    const TCase cases[] = {
        {"hh:nn:ss.zzz", 8, "hh:nn:ss"},
        {"hh:nn:ss.zzz", 9, "hh:nn:ss"},
        {"hh:nn:ss.zzz", 10, "hh:nn:ss.z"},
        {"yyyy-mm-dd hh:nn:ss.zzz", 19, "yyyy-mm-dd hh:nn:ss"},
        {"hh:nn:ss AM/PM", 8, "hh:nn:ss"},
        {"h:n AMPM", 3, "h:n"},
        {"h:n A/P", 3, "h:n"},
        {"dd.mm.yyyy", 20, "dd.mm.yyyy"},
        {" hh ", 4, " hh "}, // fits: unchanged, blanks included
        {"", 0, ""},
        {"zzz", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DC::FitDateTimeFormat(c.Format, c.MaxLen), c.Result) << c.Format << " " << c.MaxLen;
}

// On failure the text is emptied, not left as it was; starting from "x" makes that visible.
TEST(DataConvertersDates, RendersDatesAndTimes) {
    std::string text = "x";
    // Day 0 lies just before the valid range and 3652060 just after it, so 3652059 (9999-12-31) is
    // the last valid day.
    int32_t day = 0;
    EXPECT_EQ(DC::DateToStr(&day, text, ""), csInvalidDateTimeValue);
    EXPECT_EQ(text, "");
    day = 3652060; // 10000-01-01
    EXPECT_EQ(DC::DateToStr(&day, text, ""), csInvalidDateTimeValue);
    day = 693594;
    EXPECT_EQ(DC::DateToStr(&day, text, "yyyy-mm-dd"), csSuccess);
    EXPECT_EQ(text, "1899-12-30");
    // An empty format falls back to year-month-day order.
    day = Day20240305;
    EXPECT_EQ(DC::DateToStr(&day, text, ""), csSuccess);
    EXPECT_EQ(text, "2024-03-05");

    // 10 * 3600000 + 11 * 60000 + 12 * 1000 = 36672000.
    int32_t msecs = 36672000;
    EXPECT_EQ(DC::TimeToStr(&msecs, text, ""), csSuccess);
    EXPECT_EQ(text, "10:11:12");
    msecs = -1;
    EXPECT_EQ(DC::TimeToStr(&msecs, text, ""), csInvalidDateTimeValue);

    struct TCase {
        double Value;
        const char* Format;
        TConvertStatus Status;
        const char* Text;
    };
    const double midnight = double(Day20240305) * 86400000.0;
    // With an empty format the time is shown when it has at least a full second. The invalid cases
    // lie on both sides of the range. NaN is a case of its own, because it compares false with
    // every bound and so slips through a test that looks for values outside them.
    const TCase cases[] = {
        {midnight, "", csSuccess, "2024-03-05"},
        {midnight + 36672000, "", csSuccess, "2024-03-05 10:11:12"},
        {midnight + 123, "", csSuccess, "2024-03-05"}, // milliseconds alone show no time
        {midnight + 36672123, "hh:nn:ss.zzz", csSuccess, "10:11:12.123"},
        {-1000.0, "", csInvalidDateTimeValue, ""},
        {std::nan(""), "", csInvalidDateTimeValue, ""},
        {1e300, "", csInvalidDateTimeValue, ""},
        {3652060.0 * 86400000.0, "", csInvalidDateTimeValue, ""},
    };
    for (const auto& c : cases) {
        text = "x";
        EXPECT_EQ(DC::DateTimeToStr(&c.Value, text, c.Format), c.Status) << c.Text;
        EXPECT_EQ(text, c.Text);
    }
}

// Fractions holds microseconds and Digits sets how many decimals are shown.
TEST(DataConvertersDates, RendersSQLTimeStamps) {
    const TFormatSettings& fs = DefaultFormatSettings();
    struct TCase {
        TSQLTimeStamp Value;
        int32_t Digits;
        const char* Format;
        const char* Text;
    };
    // Unlike DateTimeToStr, an empty format shows the time even at midnight. 1234 microseconds are
    // 0.001234 s, so three digits give ".001"; leading zeros are kept, as in ".000005". Asking for
    // 7 digits gives six, the finest the record can hold.
    const TCase cases[] = {
        {{2020, 5, 6, 0, 0, 0, 0}, 0, "", "2020-05-06 00:00:00"},
        {{2020, 5, 6, 0, 0, 0, 0}, 3, "", "2020-05-06 00:00:00.000"},
        {{2020, 5, 6, 0, 0, 0, 0}, 0, "yyyy-mm-dd hh:nn:ss", "2020-05-06 00:00:00"},
        {{2020, 5, 6, 10, 11, 12, 1234}, 3, "", "2020-05-06 10:11:12.001"},
        {{2020, 5, 6, 10, 11, 12, 5}, 6, "", "2020-05-06 10:11:12.000005"},
        {{2020, 5, 6, 10, 11, 12, 123456}, 7, "", "2020-05-06 10:11:12.123456"},
        {{2020, 5, 6, 0, 0, 0, 500000}, 1, "", "2020-05-06 00:00:00.5"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(DC::SQLTimeStampToStr(&c.Value, c.Digits, text, c.Format, fs), csSuccess);
        EXPECT_EQ(text, c.Text);
    }
    struct TZone {
        int16_t Hour, Minute;
        const char* Suffix;
    };
    // The hour carries the sign and the minute is its plain amount, so {-3, 30} means -03:30. With
    // hour 0 there is no sign to carry, and the minute holds it: {0, -30} means -00:30.
    const TZone zones[] = {{-3, 30, " -03:30"}, {0, 0, " +00:00"}, {0, -30, " -00:30"},
                           {-8, 0, " -08:00"},  {1, 0, " +01:00"}, {14, 0, " +14:00"}};
    for (const auto& z : zones) {
        const TSQLTimeStampOffset v{2024, 3, 5, 10, 11, 12, 0, z.Hour, z.Minute};
        std::string text;
        EXPECT_EQ(DC::SQLTimeStampOffsetToStr(&v, 0, text, ""), csSuccess);
        EXPECT_EQ(text, std::string("2024-03-05 10:11:12") + z.Suffix);
    }
}

TEST(DataConvertersDates, ReadsDatesAndTimesWithFormats) {
    int32_t day = -7;
    // The time in the text has no place in a day number. The status says so, yet the date is
    // stored even without the flag, unlike an invalid date.
    EXPECT_EQ(DC::StrToDate("2021-02-03 10:00", "yyyy-mm-dd", &day, false), csDataTruncated);
    EXPECT_EQ(day, Day20210203);
    EXPECT_EQ(DC::StrToDate("03.02.2021", "dd.mm.yyyy", &day, false), csSuccess);
    EXPECT_EQ(day, Day20210203);
    // February 30 has the right shape but is no date. The old -7 must survive, while the flagged
    // call below stores 693594.
    day = -7;
    EXPECT_EQ(DC::StrToDate("2021-02-30", "yyyy-mm-dd", &day, false), csInvalidDateTimeValue);
    EXPECT_EQ(day, -7);
    EXPECT_EQ(DC::StrToDate("nonsense", "", &day, true), csInvalidDateTimeValue);
    EXPECT_EQ(day, 693594);
    int32_t msecs = -7;
    // Blanks around the text are ignored, and the fraction is read although the format has no zzz:
    // .5 adds 500 to 36672000.
    EXPECT_EQ(DC::StrToTime(" 10:11:12.5 ", "hh:nn:ss", &msecs, false), csSuccess);
    EXPECT_EQ(msecs, 36672500);
    double dt = 0;
    EXPECT_EQ(DC::StrToDateTime("2024-03-05 10:11:12", "yyyy-mm-dd hh:nn:ss", &dt, false), csSuccess);
    EXPECT_EQ(dt, double(Day20240305) * 86400000.0 + 36672000);
}

TEST(DataConvertersDates, ReadsSQLTimeStampsWithFormats) {
    TSQLTimeStamp v{};
    // The digits after the point are scaled to microseconds, so .7 becomes 700000.
    EXPECT_EQ(DC::StrToSQLTimeStamp("2021-02-03 04:05:06.7", "yyyy-mm-dd hh:nn:ss", &v, false), csSuccess);
    EXPECT_EQ(v.Year, 2021);
    EXPECT_EQ(v.Second, 6);
    EXPECT_EQ(v.Fractions, 700000u);
    // The seventh digit is cut off, not rounded: rounding would give 123457.
    EXPECT_EQ(DC::StrToSQLTimeStamp("2021-02-03 04:05:06.1234567", "yyyy-mm-dd hh:nn:ss", &v, false),
              csSuccess);
    EXPECT_EQ(v.Fractions, 123456u);
    EXPECT_EQ(DC::StrToSQLTimeStamp("2021-02-03 04:05:06.25", "", &v, false), csSuccess);
    EXPECT_EQ(v.Fractions, 250000u);
    // A refused text leaves the target alone without the flag, even with a fraction split off.
    const TSQLTimeStamp marker{1, 2, 3, 4, 5, 6, 7};
    // The three texts fail at different places: nothing readable, an impossible date with a good
    // fraction, and a stray character after the fraction. Comparing the whole record shows that no
    // field was stored ahead of the failure.
    for (const char* bad : {"garbage", "2021-02-30 00:00:00.5", "2021-01-01 10:00:00.5x"}) {
        v = marker;
        EXPECT_EQ(DC::StrToSQLTimeStamp(bad, "yyyy-mm-dd hh:nn:ss", &v, false), csInvalidDateTimeValue)
            << bad;
        EXPECT_EQ(std::memcmp(&v, &marker, sizeof v), 0) << bad;
        EXPECT_EQ(DC::StrToSQLTimeStamp(bad, "yyyy-mm-dd hh:nn:ss", &v, true), csInvalidDateTimeValue) << bad;
        const TSQLTimeStamp zero{1899, 12, 30, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0) << bad;
    }
    // The record starts with zone 05:30, so the zeros show that a text without a zone sets the
    // zone fields rather than leaving them.
    TSQLTimeStampOffset o{1, 1, 1, 1, 1, 1, 1, 5, 30};
    EXPECT_EQ(DC::StrToSQLTimeStampOffset("2024-03-05 10:11:12", "", &o, false), csSuccess);
    EXPECT_EQ(o.Hour, 10);
    EXPECT_EQ(o.TimeZoneHour, 0);
    EXPECT_EQ(o.TimeZoneMinute, 0);
}

TEST(DataConvertersDates, ValidatesRecords) {
    struct TCase {
        TSQLTimeStamp Value;
        bool Valid;
    };
    // A date of all zeros is accepted as a bare time, but once any part of the date is set it must
    // be a real date, so {0, 1, 1} fails. The time is checked in either case, and the fraction
    // must stay below 1000000.
    const TCase cases[] = {
        {{2021, 2, 29, 0, 0, 0, 0}, false}, {{0, 0, 0, 25, 0, 0, 0}, false},
        {{0, 0, 0, 0, 0, 0, 0}, true},      {{0, 0, 0, 0, 0, 0, 5}, true},
        {{0, 0, 0, 12, 30, 0, 0}, true},    {{2024, 2, 29, 0, 0, 0, 0}, true},
        {{0, 1, 1, 0, 0, 0, 0}, false},     {{2024, 1, 1, 0, 0, 0, 1000000}, false},
    };
    for (const auto& c : cases) {
        TSQLTimeStamp v = c.Value;
        EXPECT_EQ(DC::ValidateSQLTimeStamp(v), c.Valid ? csSuccess : csInvalidSQLTimeStampValue);
        // A valid record passes unchanged; an invalid one is overwritten in place.
        const TSQLTimeStamp expected = c.Valid ? c.Value : TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
        EXPECT_EQ(CompareSQLTimeStamps(v, expected), 0);
    }
    struct TZone {
        int16_t Hour, Minute;
        bool Valid;
    };
    // A negative minute is allowed just under hour 0, where it holds the sign; {-5, -30} would
    // state the sign twice. The minute must stay below 60.
    for (const TZone& z :
         {TZone{0, -30, true}, TZone{-5, 30, true}, TZone{-5, -30, false}, TZone{3, 60, false}}) {
        TSQLTimeStampOffset v{2024, 1, 1, 0, 0, 0, 0, z.Hour, z.Minute};
        TSQLTimeStampOffset checked;
        EXPECT_EQ(DC::CheckSQLTimeStampOffset(v, checked), z.Valid ? csSuccess : csInvalidSQLTimeStampValue);
        // A bad minute is set to 0 while the hour is kept, so {3, 60} comes out as +03:00 together
        // with the error status.
        EXPECT_EQ(checked.TimeZoneHour, z.Hour);
        EXPECT_EQ(checked.TimeZoneMinute, z.Valid ? z.Minute : 0);
    }
}

TEST(DataConvertersDates, MovesBetweenRepresentations) {
    TTimeStamp ts;
    // There is no flag here: an invalid record stores the replacement date and time along with its
    // status.
    EXPECT_EQ(DC::SQLTimeStampToTimeStamp(TSQLTimeStamp{2021, 2, 29, 0, 0, 0, 0}, ts),
              csInvalidSQLTimeStampValue);
    EXPECT_EQ(ts.Date, 693594);
    EXPECT_EQ(ts.Time, 0);
    // The target holds milliseconds, so 123400 microseconds become 123, added to 36672000. The
    // lost 400 microseconds do not change the status.
    EXPECT_EQ(DC::SQLTimeStampToTimeStamp(TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 123400}, ts), csSuccess);
    EXPECT_EQ(ts.Date, Day20240305);
    EXPECT_EQ(ts.Time, 36672123);
    int32_t part;
    // Dropping a time that is not zero is reported as truncation, though the date is stored.
    EXPECT_EQ(DC::SQLTimeStampToDate(TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 0}, part), csDataTruncated);
    EXPECT_EQ(part, Day20240305);
    EXPECT_EQ(DC::SQLTimeStampToDate(TSQLTimeStamp{2024, 3, 5, 0, 0, 0, 0}, part), csSuccess);
    // In the other direction the date is what gets lost. 1899-12-30 stands for "no date", so
    // leaving it out below counts as success.
    EXPECT_EQ(DC::SQLTimeStampToTime(TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 0}, part), csDataTruncated);
    EXPECT_EQ(part, 36672000);
    EXPECT_EQ(DC::SQLTimeStampToTime(TSQLTimeStamp{1899, 12, 30, 10, 11, 12, 0}, part), csSuccess);

    TSQLTimeStamp r;
    // TTimeStamp lists the time first and the day second.
    DC::TimeStampToSQLTimeStamp(TTimeStamp{36672123, Day20240305}, r);
    EXPECT_EQ(CompareSQLTimeStamps(r, TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 123000}), 0);
    // Day 0 is no date, and this routine returns no status, so it throws.
    EXPECT_THROW(DC::TimeStampToSQLTimeStamp(TTimeStamp{0, 0}, r), EConvertError);

    // POSIX zone strings count the hours to add to local time to reach UTC, so the sign is
    // reversed: -1 lies east of Greenwich.
    TZoneScope zone("<+01>-1"); // UTC+01:00
    TSQLTimeStampOffset o;
    DC::SQLTimeStampToSQLTimeStampOffset(TSQLTimeStamp{2024, 3, 5, 10, 0, 0, 0}, o);
    EXPECT_EQ(o.TimeZoneHour, 1);
    EXPECT_EQ(o.TimeZoneMinute, 0);
    // 10:00 at +03:00 is 08:00 here; the microseconds move untouched, even next to a second.
    DC::SQLTimeStampOffsetToSQLTimeStamp(TSQLTimeStampOffset{2024, 3, 5, 10, 0, 59, 999700, 3, 0}, r);
    EXPECT_EQ(CompareSQLTimeStamps(r, TSQLTimeStamp{2024, 3, 5, 8, 0, 59, 999700}), 0);
    // -12:00 to +01:00 is 13 hours: across a day boundary.
    DC::SQLTimeStampOffsetToSQLTimeStamp(TSQLTimeStampOffset{1899, 12, 29, 20, 30, 0, 0, -12, 0}, r);
    // 20:30 at -12:00 is 08:30 UTC on the next day, and 09:30 at +01:00.
    EXPECT_EQ(CompareSQLTimeStamps(r, TSQLTimeStamp{1899, 12, 30, 9, 30, 0, 0}), 0);
    // The record's zone equals the local one, so the clock time stays 10:11:12.
    EXPECT_EQ(DC::SQLTimeStampOffsetToTimeStamp(TSQLTimeStampOffset{2024, 3, 5, 10, 11, 12, 0, 1, 0}, ts),
              csSuccess);
    EXPECT_EQ(ts.Time, 36672000);
    // Half an hour west of UTC has hour 0, so the sign must end up in the minute.
    TZoneScope west("<-0030>0:30");
    DC::TimeStampToSQLTimeStampOffset(TTimeStamp{0, Day20240305}, o);
    EXPECT_EQ(o.TimeZoneHour, 0);
    EXPECT_EQ(o.TimeZoneMinute, -30);
}

TEST(DataConvertersDates, GuidsAsTextAndBytes) {
    char dest[40];
    std::memset(dest, '#', sizeof dest);
    int32_t sourceLen = 0, destLen = 0;
    // The reader strips the blanks, adds the missing braces and keeps the case of the letters.
    // destLen goes in as 0 and comes back as 38, so it does not act as a capacity here: the target
    // must have room for 38 characters and the terminator.
    EXPECT_EQ(DC::StrToGuid(" 12345678-9abc-DEF0-1234-56789ABCDEF0 ", sourceLen, dest, destLen, false),
              csSuccess);
    EXPECT_STREQ(dest, "{12345678-9abc-DEF0-1234-56789ABCDEF0}");
    EXPECT_EQ(destLen, 38);
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(DC::StrToGuid("x", sourceLen, dest, destLen, false), csInvalidGUIDValue);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(DC::StrToGuid("x", sourceLen, dest, destLen, true), csInvalidGUIDValue);
    EXPECT_STREQ(dest, "{00000000-0000-0000-0000-000000000000}");

    const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    sourceLen = 16;
    // The bytes appear in the order of the text, with no swapping inside the first three groups as
    // the Windows GUID record has in memory.
    EXPECT_EQ(DC::BytesToGuid(bytes, sourceLen, dest, destLen, false), csSuccess);
    EXPECT_STREQ(dest, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    std::memset(dest, '#', sizeof dest);
    sourceLen = 15;
    EXPECT_EQ(DC::BytesToGuid(bytes, sourceLen, dest, destLen, false), csInvalidGUIDValue);
    EXPECT_EQ(dest[0], '#');

    // The bytes of Python's uuid.UUID(text).bytes.
    const struct {
        const char* Text;
        const char* Hex;
    } oracle[] = {{"{00112233-4455-6677-8899-AABBCCDDEEFF}", "00112233445566778899aabbccddeeff"},
                  {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"},
                  {"f81d4fae7dec11d0a76500a0c91e6bf6", "f81d4fae7dec11d0a76500a0c91e6bf6"},
                  {"", "00000000000000000000000000000000"}};
    // Braces and dashes may both be left out, and an empty text counts as the zero GUID with
    // success.
    for (const auto& o : oracle) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(DC::GuidToBytes(o.Text, int32_t(std::strlen(o.Text)), out, 16, false), csSuccess) << o.Text;
        EXPECT_EQ(ToHex(out, 16), o.Hex) << o.Text;
    }
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    const char* text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
    EXPECT_EQ(DC::GuidToBytes(text, 38, out, 8, false), csBinaryTruncated);
    EXPECT_EQ(out[0], 0xEE);
    // The cut form stores the first eight bytes, and the ninth keeps the filler.
    EXPECT_EQ(DC::GuidToBytes(text, 38, out, 8, true), csBinaryTruncated);
    EXPECT_EQ(ToHex(out, 9), "0011223344556677ee");
    // One text is too short, one ends in a letter that is no hex digit, and one has braces but no
    // dashes, though bare digits without either are accepted above. With the flag a bad text gives
    // sixteen zero bytes.
    for (const char* bad :
         {"{1234}", "00112233-4455-6677-8899-AABBCCDDEEFG", "{00112233445566778899AABBCCDDEEFF"}) {
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(DC::GuidToBytes(bad, int32_t(std::strlen(bad)), out, 16, false), csInvalidGUIDValue) << bad;
        EXPECT_EQ(out[0], 0xEE) << bad;
        EXPECT_EQ(DC::GuidToBytes(bad, int32_t(std::strlen(bad)), out, 16, true), csInvalidGUIDValue) << bad;
        EXPECT_EQ(ToHex(out, 16), "00000000000000000000000000000000") << bad;
    }
}

} // namespace
} // namespace tessaly
