// Converters from dates, times, date-times and timestamp records.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Day 693594 times 86,400,000 ms per day gives 59926521600000, so this is midnight of 1899-12-30
// on the same millisecond scale that puts 2024-03-05 at 63845280000000.
constexpr double MSecs18991230 = 59926521600000.0;

// Each TConvertInfo holds pointers to the source and target variables, so assigning day, dt, msecs
// or ts changes what the next call reads without rebuilding ci. IgnoreConvertErrors also stays set
// until it is reset or Info returns a new record, so the order of the steps matters.
TEST(DataConvertersFromDates, BetweenTheDateTypes) {
    // dtDate into dtDateTime; day 0 is no date.
    int32_t day = Day20240305;
    // A start value other than any expected result, so the checks can tell a written target from
    // an untouched one.
    double dt = 1;
    TConvertInfo ci = Info(&day, 0, &dt, 0);
    EXPECT_EQ(DC::DateToDateTime(ci), csSuccess);
    EXPECT_EQ(dt, 63845280000000.0);
    day = 0;
    EXPECT_EQ(DC::DateToDateTime(ci), csInvalidDateTimeValue);
    EXPECT_EQ(dt, 63845280000000.0);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DateToDateTime(ci), csInvalidDateTimeValue);
    // With the flag the status is still the error, but a replacement is stored: the 1899-12-30
    // base date, not 0.
    EXPECT_EQ(dt, MSecs18991230);

    // dtTime into a timestamp: Fractions in microseconds.
    int32_t msecs = 36672123;
    TSQLTimeStamp ts{};
    // 36672123 ms is 10:11:12.123, and the 123 ms become 123000 microseconds. A time carries no
    // date, so the record gets the base date, hence the year 1899.
    ci = Info(&msecs, 0, &ts, 0);
    EXPECT_EQ(DC::TimeToSQLTimeStamp(ci), csSuccess);
    EXPECT_EQ(ts.Year, 1899);
    EXPECT_EQ(ts.Hour, 10);
    EXPECT_EQ(ts.Minute, 11);
    EXPECT_EQ(ts.Second, 12);
    EXPECT_EQ(ts.Fractions, 123000u);
    msecs = -1;
    EXPECT_EQ(DC::TimeToSQLTimeStamp(ci), csInvalidDateTimeValue);
    EXPECT_EQ(ts.Hour, 10);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::TimeToSQLTimeStamp(ci), csInvalidDateTimeValue);
    // The replacement for a bad time is midnight on the base date: the hour drops from 10 to 0
    // while the day reads 30.
    EXPECT_EQ(ts.Hour, 0);
    EXPECT_EQ(ts.Day, 30);

    // dtDateTime into dtDate and dtTime: a dropped part writes nothing without the flag.
    dt = 63845316672000.0; // 2024-03-05 10:11:12
    day = 5;
    ci = Info(&dt, 0, &day, 0);
    EXPECT_EQ(DC::DateTimeToDate(ci), csDataTruncated);
    EXPECT_EQ(day, 5);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DateTimeToDate(ci), csDataTruncated);
    EXPECT_EQ(day, Day20240305);
    // The flag has to be cleared here, since the next calls expect the strict behaviour from the
    // same record.
    ci.IgnoreConvertErrors = false;
    EXPECT_EQ(DC::DateTimeToTime(ci), csDataTruncated);
    dt = 63845280000000.0;
    EXPECT_EQ(DC::DateTimeToDate(ci), csSuccess);
    // A date part equal to the base date doesn't count as dropped, so one second past its midnight
    // converts to 1000 without truncation. The same holds below for a bare 1000, which lies on day
    // 0.
    dt = MSecs18991230 + 1000;
    EXPECT_EQ(DC::DateTimeToTime(ci), csSuccess);
    EXPECT_EQ(day, 1000);
    dt = 1000;
    EXPECT_EQ(DC::DateTimeToTime(ci), csSuccess);
    dt = -1000;
    EXPECT_EQ(DC::DateTimeToDate(ci), csInvalidDateTimeValue);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DateTimeToDate(ci), csInvalidDateTimeValue);
    // The replacement differs by target: an invalid date-time gives day 0 here, while an invalid
    // timestamp record further down gives 693594, the base date.
    EXPECT_EQ(day, 0);

    // Timestamp records into dates.
    ts = TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 0};
    day = 5;
    ci = Info(&ts, 0, &day, 0);
    EXPECT_EQ(DC::SQLTimeStampToDate(ci), csDataTruncated);
    EXPECT_EQ(day, 5);
    // An all-zero record is accepted as the base date and reports success, unlike month 13 below,
    // which is an error even though the flag then stores the same day 693594.
    ts = TSQLTimeStamp{};
    EXPECT_EQ(DC::SQLTimeStampToDate(ci), csSuccess);
    EXPECT_EQ(day, 693594);
    ts = TSQLTimeStamp{2024, 13, 5, 0, 0, 0, 0};
    day = 5;
    EXPECT_EQ(DC::SQLTimeStampToDate(ci), csInvalidSQLTimeStampValue);
    EXPECT_EQ(day, 5);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::SQLTimeStampToDate(ci), csInvalidSQLTimeStampValue);
    EXPECT_EQ(day, 693594);
    ts = TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 500000};
    dt = 0;
    ci = Info(&ts, 0, &dt, 0);
    EXPECT_EQ(DC::SQLTimeStampToDateTime(ci), csSuccess);
    // 500000 microseconds add 500 ms to 63845316672000, the value of 10:11:12 on that day.
    EXPECT_EQ(dt, 63845316672500.0);
}

TEST(DataConvertersFromDates, ZonesFollowTheMachine) {
    // POSIX zone strings count the hours to add to local time to reach UTC, so -1 means one hour
    // east.
    TZoneScope zone("<+01>-1"); // UTC+01:00
    TSQLTimeStamp ts{2024, 3, 5, 10, 0, 0, 250};
    TSQLTimeStampOffset tso{};
    TConvertInfo ci = Info(&ts, 0, &tso, 0);
    // The plain record has no zone, so the clock time is kept at 10 and the machine's offset is
    // attached to it.
    EXPECT_EQ(DC::SQLTimeStampToSQLTimeStampOffset(ci), csSuccess);
    EXPECT_EQ(tso.Hour, 10);
    EXPECT_EQ(tso.TimeZoneHour, 1);
    EXPECT_EQ(tso.TimeZoneMinute, 0);

    // 10:00 at +03:00 is 07:00 UTC, which is 08:00 on this machine. Only the hour shifts; the
    // fractions pass through.
    tso = TSQLTimeStampOffset{2024, 3, 5, 10, 0, 0, 250, 3, 0};
    ci = Info(&tso, 0, &ts, 0);
    EXPECT_EQ(DC::SQLTimeStampOffsetToSQLTimeStamp(ci), csSuccess);
    EXPECT_EQ(ts.Hour, 8);
    EXPECT_EQ(ts.Fractions, 250u);

    // The offset equals the machine's, so the time stays 10:11:12, or 36672000 ms. The date is
    // lost, which is why the status is truncation with or without the flag.
    tso = TSQLTimeStampOffset{2024, 3, 5, 10, 11, 12, 0, 1, 0};
    int32_t msecs = 7;
    ci = Info(&tso, 0, &msecs, 0);
    EXPECT_EQ(DC::SQLTimeStampOffsetToTime(ci), csDataTruncated);
    EXPECT_EQ(msecs, 7);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::SQLTimeStampOffsetToTime(ci), csDataTruncated);
    EXPECT_EQ(msecs, 36672000);

    // An offset record that is no date-time is a status, not an exception.
    tso = TSQLTimeStampOffset{2024, 2, 30, 0, 0, 0, 0, 1, 0};
    int32_t day = 5;
    ci = Info(&tso, 0, &day, 0);
    EXPECT_EQ(DC::SQLTimeStampOffsetToDate(ci), csInvalidSQLTimeStampValue);
    EXPECT_EQ(day, 5);
}

TEST(DataConvertersFromDates, TextTargets) {
    char text[48];
    // The marker fill means the returned string is right only if the converter wrote its own
    // terminator. Capacity 40 leaves spare bytes in the 48-byte buffer, and an empty format
    // selects the default layout.
    auto render = [&](TConvertProcedure convert, const void* source, const char* format, int32_t scale = 0) {
        std::memset(text, CMarker, sizeof text);
        TConvertInfo ci = Info(source, 0, text, 40);
        ci.Format = format;
        ci.SourceScale = scale;
        EXPECT_EQ(convert(ci), csSuccess) << format;
        return std::string(text);
    };
    const int32_t day = Day20240305, msecs = 36672000;
    const double dt = 63845316672000.0, midnight = 63845280000000.0;
    EXPECT_EQ(render(DC::DateToString, &day, ""), "2024-03-05");
    EXPECT_EQ(render(DC::TimeToString, &msecs, ""), "10:11:12");
    EXPECT_EQ(render(DC::DateTimeToString, &dt, ""), "2024-03-05 10:11:12");
    // At midnight a date-time drops its time part by default, whereas the timestamp record below
    // keeps 00:00:00.
    EXPECT_EQ(render(DC::DateTimeToString, &midnight, ""), "2024-03-05");
    EXPECT_EQ(render(DC::DateToString, &day, "dd.mm.yyyy"), "05.03.2024");

    TSQLTimeStamp ts{2024, 3, 5, 0, 0, 0, 0};
    EXPECT_EQ(render(DC::SQLTimeStampToString, &ts, ""), "2024-03-05 00:00:00");
    // SourceScale sets the number of fraction digits: 3 gives .000, and 6 shows 5 microseconds as
    // .000005.
    EXPECT_EQ(render(DC::SQLTimeStampToString, &ts, "", 3), "2024-03-05 00:00:00.000");
    // A format says for itself what it shows: a midnight value gets no second time.
    EXPECT_EQ(render(DC::SQLTimeStampToString, &ts, "yyyy-mm-dd hh:nn:ss"), "2024-03-05 00:00:00");
    ts = TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 5};
    EXPECT_EQ(render(DC::SQLTimeStampToString, &ts, "", 6), "2024-03-05 10:11:12.000005");
    // The minutes are stored without a sign and take that of the hour, so -5 and 30 print as
    // -05:30.
    TSQLTimeStampOffset tso{2024, 3, 5, 10, 11, 12, 0, -5, 30};
    EXPECT_EQ(render(DC::SQLTimeStampOffsetToString, &tso, ""), "2024-03-05 10:11:12 -05:30");
    tso.TimeZoneHour = 1;
    tso.TimeZoneMinute = 0;
    EXPECT_EQ(render(DC::SQLTimeStampOffsetToString, &tso, ""), "2024-03-05 10:11:12 +01:00");

    // 19 characters into capacity 10: a String kind overflows, a memo is cut.
    std::memset(text, CMarker, sizeof text);
    TConvertInfo ci = Info(&dt, 0, text, 10);
    EXPECT_EQ(DC::DateTimeToString(ci), csValueOverflow);
    EXPECT_EQ(uint8_t(text[0]), CMarker);
    // The flag doesn't change the status, but the first 10 characters are stored, which happen to
    // be the whole date.
    ci = Info(&dt, 0, text, 10, true);
    EXPECT_EQ(DC::DateTimeToString(ci), csValueOverflow);
    EXPECT_STREQ(text, "2024-03-05");
    TBlobSlot memo;
    ci = Info(&dt, 0, memo.Slot, 10);
    EXPECT_EQ(DC::DateTimeToMemo(ci), csStringTruncated);
    // A memo without a limit still shortens the format to its capacity 0.
    ci = Info(&msecs, 0, memo.Slot, 0);
    ci.Format = "hh:nn:ss.zzz";
    EXPECT_EQ(DC::TimeToMemo(ci), csSuccess);
    EXPECT_EQ(memo.Bytes(), "10:11:12");
    char16_t wide[24];
    ci = Info(&day, 0, wide, 20);
    EXPECT_EQ(DC::DateToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"2024-03-05");

    // An invalid value leaves the target alone; with the flag it writes the empty text.
    const int32_t zero = 0;
    std::memset(text, CMarker, sizeof text);
    ci = Info(&zero, 0, text, 20);
    EXPECT_EQ(DC::DateToString(ci), csInvalidDateTimeValue);
    EXPECT_EQ(uint8_t(text[0]), CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DateToString(ci), csInvalidDateTimeValue);
    EXPECT_STREQ(text, "");
    memo.Blob->SetAsAnsiString("kept");
    // Without the flag a failed conversion must leave the memo's earlier content in place.
    ci = Info(&zero, 0, memo.Slot, 0);
    EXPECT_EQ(DC::DateToMemo(ci), csInvalidDateTimeValue);
    EXPECT_EQ(memo.Bytes(), "kept");

    TStringHeap heap;
    TRefSlot ref(heap);
    ci = Info(&day, 0, ref.Slot, 20);
    // Info takes no heap, so it is set separately for the by-reference target, whose text is then
    // read through ref.Buffer() rather than from the slot.
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::DateToStringByRef(ci), csSuccess);
    EXPECT_STREQ(reinterpret_cast<char*>(ref.Buffer()), "2024-03-05");
}

TEST(DataConvertersFromDates, BinaryAndVariantTargets) {
    const int32_t day = Day20240305;
    uint8_t bin[24];
    std::memset(bin, CMarker, sizeof bin);
    TConvertInfo ci = Info(&day, 0, bin, 4);
    EXPECT_EQ(DC::DateToFixedBinary(ci), csSuccess);
    // 738950 is 0x000B4686, stored with the lowest byte first.
    EXPECT_EQ(ToHex(bin, 4), "86460b00");
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(&day, 0, bin, 3);
    EXPECT_EQ(DC::DateToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DateToFixedBinary(ci), csBinaryTruncated);
    // Three bytes are stored and the fourth still holds the marker a5, so nothing is written past
    // the capacity.
    EXPECT_EQ(ToHex(bin, 4), "86460ba5");
    ci = Info(&day, 0, bin, 10);
    EXPECT_EQ(DC::DateToFixedBinary(ci), csSuccess);
    // A fixed binary held in the record reports its full capacity of 10, while the by-reference
    // one below reports the 4 bytes of the value.
    EXPECT_EQ(ci.DestLen, 10);
    TStringHeap heap;
    TRefSlot ref(heap);
    ci = Info(&day, 0, ref.Slot, 10);
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::DateToFixedBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ci.DestLen, 4);
    const TSQLTimeStampOffset tso{2024, 3, 5, 10, 11, 12, 0, -5, 30};
    TBlobSlot blob;
    ci = Info(&tso, 0, blob.Slot, 0);
    EXPECT_EQ(DC::SQLTimeStampOffsetToBlob(ci), csSuccess);
    EXPECT_EQ(blob.Bytes().size(), 20u);

    TVariantSlot v;
    ci = Info(&day, 0, v.Slot, 0);
    EXPECT_EQ(DC::DateToVariant(ci), csSuccess);
    EXPECT_EQ(v.Value().VType(), varDate);
    // Variant dates count days from 1899-12-30: 738950 - 693594 = 45356.
    EXPECT_EQ(v.Value().AsDateTime(), 45356.0);
    const int32_t zero = 0;
    ci = Info(&zero, 0, v.Slot, 0);
    try {
        // Day 0 into a variant raises an exception instead of returning a status, so a normal
        // return is the failure here. The negative date-time below does return a status and leaves
        // the variant at 45356.
        DC::DateToVariant(ci);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'0.0' is not a valid timestamp");
    }
    const double bad = -5;
    ci = Info(&bad, 0, v.Slot, 0);
    EXPECT_EQ(DC::DateTimeToVariant(ci), csInvalidDateTimeValue);
    EXPECT_EQ(v.Value().AsDateTime(), 45356.0);
}

} // namespace
} // namespace tessaly
