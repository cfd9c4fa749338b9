// Converters from 8-bit and UTF-16 text and from memos.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "datatypes/QvConverterManager.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

using namespace testutil;

TEST(DataConvertersFromText, TextIntoNumbersAndBooleans) {
    struct TCase {
        const char* Text;
        TConvertProcedure Convert;
        bool Flag;
        TConvertStatus Status;
        int64_t Stored; // CMarker-filled bytes mean "not written"
        bool Written;
    };
    const TCase cases[] = {
        {" 42 ", DC::StringToInt16, false, csSuccess, 42, true},
        {"12.7", DC::StringToInt32, false, csFractionTruncated, 0, false},
        {"12.7", DC::StringToInt32, true, csFractionTruncated, 12, true},
        {"3000000000", DC::StringToInt32, false, csValueOutOfRange, 0, false},
        {"3000000000", DC::StringToInt32, true, csValueOutOfRange, 2147483647, true},
        {"1e3", DC::StringToInt32, false, csSuccess, 1000, true},
        {"0x1F", DC::StringToUInt8, false, csSuccess, 31, true},
        {"$FF", DC::StringToInt8, false, csValueOutOfRange, 0, false},
        {"abc", DC::StringToInt64, false, csInvalidIntegerValue, 0, false},
        {"", DC::StringToInt64, true, csInvalidIntegerValue, 0, true},
        {"yes", DC::StringToBoolean, false, csInvalidBooleanValue, 0, false},
        {"TRUE", DC::StringToBoolean, false, csSuccess, -1, true},
        {"2", DC::StringToBoolean, false, csSuccess, -1, true},
        {"false", DC::StringToBoolean, false, csSuccess, 0, true},
    };
    for (const TCase& c : cases) {
        uint8_t dest[8];
        std::memset(dest, CMarker, sizeof dest);
        TConvertInfo ci = Info(c.Text, int32_t(std::strlen(c.Text)), dest, 0, c.Flag);
        EXPECT_EQ(c.Convert(ci), c.Status) << c.Text;
        if (!c.Written) {
            EXPECT_EQ(dest[0], CMarker) << c.Text;
            continue;
        }
        int64_t stored = 0;
        if (c.Convert == TConvertProcedure(DC::StringToInt64))
            stored = DC::ReadValue<int64_t>(dest);
        else if (c.Convert == TConvertProcedure(DC::StringToInt32))
            stored = DC::ReadValue<int32_t>(dest);
        else if (c.Convert == TConvertProcedure(DC::StringToInt16) ||
                 c.Convert == TConvertProcedure(DC::StringToBoolean))
            stored = DC::ReadValue<int16_t>(dest);
        else
            stored = dest[0];
        EXPECT_EQ(stored, c.Stored) << c.Text;
    }

    // Two digit groups with a blank between: the default thousands separator is refused.
    double d = 5;
    TConvertInfo ci = Info("1 000", 5, &d, 0);
    EXPECT_EQ(DC::StringToDouble(ci), csInvalidNumericValue);
    EXPECT_EQ(d, 5);
    // The integer reader reads at most 255 characters.
    const std::string hex255 = "$" + std::string(253, '0') + "1", hex256 = "$0" + hex255.substr(1);
    int32_t i = 7;
    ci = Info(hex255.c_str(), 255, &i, 0);
    EXPECT_EQ(DC::StringToInt32(ci), csSuccess);
    EXPECT_EQ(i, 1);
    ci = Info(hex256.c_str(), 256, &i, 0);
    EXPECT_EQ(DC::StringToInt32(ci), csInvalidIntegerValue);
    // A SourceLen of -1 is an empty text for a parser.
    i = 7;
    ci = Info("42", -1, &i, 0);
    EXPECT_EQ(DC::StringToInt32(ci), csInvalidIntegerValue);
    EXPECT_EQ(i, 7);
}

TEST(DataConvertersFromText, TimestampTextReadsFormatOnlyByReference) {
    // Held in the record, the text is read with the settings' own formats (fractions
    // after the last "." as microseconds) whatever Format says; held by reference it
    // is read with Format.
    TFormatSettings fs = DefaultFormatSettings();
    const std::string text = "05.03.2024 10:11:12.5";
    TSQLTimeStamp ts{};
    TConvertInfo ci = Info(text.c_str(), int32_t(text.size()), &ts, 0);
    ci.Format = "dd.mm.yyyy hh:nn:ss";
    ci.FormatSettings = &fs;
    EXPECT_EQ(DC::StringToSQLTimeStamp(ci), csInvalidDateTimeValue);
    fs.ShortDateFormat = "dd.mm.yyyy";
    EXPECT_EQ(DC::StringToSQLTimeStamp(ci), csSuccess);
    EXPECT_EQ(ts.Year, 2024);
    EXPECT_EQ(ts.Fractions, 500000u);

    const char* address = text.c_str();
    fs = DefaultFormatSettings();
    ts = TSQLTimeStamp{};
    ci.Source = &address;
    EXPECT_EQ(DC::StringByRefToSQLTimeStamp(ci), csSuccess);
    EXPECT_EQ(ts.Day, 5);
    EXPECT_EQ(ts.Month, 3);
    ci.Format = "";
    EXPECT_EQ(DC::StringByRefToSQLTimeStamp(ci), csInvalidDateTimeValue);

    // A date with a time of day is stored and reported even without the flag.
    int32_t day = 0;
    ci = Info("2024-03-05 10:11:12", 19, &day, 0);
    EXPECT_EQ(DC::StringToDate(ci), csDataTruncated);
    EXPECT_EQ(day, 738950);
}

TEST(DataConvertersFromText, GuidsAndVariants) {
    char guid[40];
    int32_t len = 36;
    TConvertInfo ci = Info("00112233-4455-6677-8899-aabbccddeeff", len, guid, 38);
    EXPECT_EQ(DC::StringToGuid(ci), csSuccess);
    EXPECT_STREQ(guid, "{00112233-4455-6677-8899-aabbccddeeff}");
    EXPECT_EQ(ci.DestLen, 38);
    ci = Info("not a guid", 10, guid, 38);
    EXPECT_EQ(DC::StringToGuid(ci), csInvalidGUIDValue);
    EXPECT_STREQ(guid, "{00112233-4455-6677-8899-aabbccddeeff}");
    const std::u16string wide = u"{00000000-0000-0000-0000-00000000000G}";
    ci = Info(wide.c_str(), int32_t(wide.size()), guid, 38, true);
    EXPECT_EQ(DC::WideStringToGuid(ci), csInvalidGUIDValue);
    EXPECT_STREQ(guid, "{00000000-0000-0000-0000-000000000000}");

    TVariantSlot v;
    ci = Info("abc", 2, v.Slot, 0);
    EXPECT_EQ(DC::StringToVariant(ci), csSuccess);
    EXPECT_EQ(v.Value().VType(), varString);
    EXPECT_EQ(v.Value().AsString(), "ab");
    ci = Info(u"x\u00e9", 2, v.Slot, 0);
    EXPECT_EQ(DC::WideStringToVariant(ci), csSuccess);
    EXPECT_EQ(v.Value().AsWideString(), u"x\u00e9");
}

TEST(DataConvertersFromText, WideTextIntoEightBitTextIsUtf8) {
    char dest[16];
    // A high surrogate followed by A: "?" and A, for parsed and text targets alike.
    const char16_t lone[] = {0xD800, u'A', 0};
    TConvertInfo ci = Info(lone, 2, dest, 10);
    EXPECT_EQ(DC::WideStringToString(ci), csSuccess);
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(dest), 3), "3f4100");
    EXPECT_EQ(ci.DestLen, 2);
    // A surrogate pair is one 4-byte sequence.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    ci = Info(pair, 2, dest, 10);
    EXPECT_EQ(DC::WideStringToString(ci), csSuccess);
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(dest), 5), "f09f988000");
    // The same two units copied as UTF-16 stay as they are.
    char16_t wideDest[4];
    ci = Info(lone, 2, wideDest, 3);
    EXPECT_EQ(DC::WideStringToWideString(ci), csSuccess);
    EXPECT_EQ(wideDest[0], 0xD800);

    // U+00E9 is two bytes: capacity 1 is a cut, and with the flag the cut falls before
    // the character, never inside it.
    std::memset(dest, CMarker, sizeof dest);
    ci = Info(u"\u00e9", 1, dest, 1);
    EXPECT_EQ(DC::WideStringToString(ci), csStringTruncated);
    EXPECT_EQ(uint8_t(dest[0]), CMarker);
    ci = Info(u"\u00e9", 1, dest, 1, true);
    EXPECT_EQ(DC::WideStringToString(ci), csStringTruncated);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(ci.DestLen, 0);
    EXPECT_EQ(ci.SourceLen, 2);
    ci = Info(u"a\u00e9b", 3, dest, 2, true);
    EXPECT_EQ(DC::WideStringToString(ci), csStringTruncated);
    EXPECT_STREQ(dest, "a");
    ci = Info(u"\u00e9", 1, dest, 2);
    EXPECT_EQ(DC::WideStringToString(ci), csSuccess);
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(dest), 3), "c3a900");

    // The mapped length of (dtWideString, dtString) stays the character count, so a
    // text with a character beyond US-ASCII that fills its field is cut, and the cut
    // is always reported.
    TConverterManager manager;
    const TOnDemandConverter* pair8 = manager.FindOnDemandConverter(dtWideString, dtString);
    const std::u16string full = u"caf\u00e9";
    ci = Info(full.c_str(), 4, dest, pair8->CalcLength(4), true);
    EXPECT_EQ(pair8->GetDataConverter(ci), csStringTruncated);
    EXPECT_STREQ(dest, "caf");

    // By reference, into a by-reference target and a memo.
    TStringHeap heap;
    TRefSlot target(heap);
    const char16_t* address = u"a\u00e9";
    ci = Info(&address, 2, target.Slot, 2, true);
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::WideStringByRefToStringByRef(ci), csStringTruncated);
    EXPECT_STREQ(reinterpret_cast<char*>(target.Buffer()), "a");
    TBlobSlot memo;
    ci = Info(&address, 2, memo.Slot, 2, true);
    EXPECT_EQ(DC::WideStringByRefToMemo(ci), csStringTruncated);
    EXPECT_EQ(memo.Bytes(), "a");
    ci = Info(&address, 2, memo.Slot, 0);
    EXPECT_EQ(DC::WideStringByRefToMemo(ci), csSuccess);
    EXPECT_EQ(memo.Bytes(), "a\xc3\xa9");
    EXPECT_FALSE(memo.Blob->IsUnicode());
}

TEST(DataConvertersFromText, TextIntoBinariesAndBlobs) {
    uint8_t bin[8];
    std::memset(bin, CMarker, sizeof bin);
    TConvertInfo ci = Info(u"AB", 2, bin, 4);
    EXPECT_EQ(DC::WideStringToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 4), "41004200");
    EXPECT_EQ(ci.DestLen, 4);
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(u"AB", 2, bin, 3);
    EXPECT_EQ(DC::WideStringToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    ci = Info(u"AB", 2, bin, 3, true);
    EXPECT_EQ(DC::WideStringToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 4), "410042a5");
    ci = Info(u"AB", -1, bin, 8);
    EXPECT_EQ(DC::WideStringToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 2), "0000");
    ci = Info("abc", 3, bin, 8);
    EXPECT_EQ(DC::StringToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 5), "0300616263");

    // An empty by-reference slot is an empty text for every target.
    const void* empty = nullptr;
    ci = Info(&empty, 0, bin, 8);
    EXPECT_EQ(DC::WideStringByRefToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 2), "0000");
    char text[4] = "xyz";
    ci = Info(&empty, 0, text, 3);
    EXPECT_EQ(DC::StringByRefToString(ci), csSuccess);
    EXPECT_STREQ(text, "");

    // AB into dtBlob: UTF-16 bytes whatever the kind; into an empty wide memo the same
    // bytes and UTF-16 storage; into an empty memo 8-bit bytes.
    TBlobSlot blob;
    ci = Info(u"AB", 2, blob.Slot, 0);
    EXPECT_EQ(DC::WideStringToBlob(ci), csSuccess);
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(blob.Bytes().data()), 4), "41004200");
    EXPECT_FALSE(blob.Blob->IsUnicode());
    TBlobSlot wideMemo;
    ci = Info(u"AB", 2, wideMemo.Slot, 0);
    EXPECT_EQ(DC::WideStringToWideMemo(ci), csSuccess);
    EXPECT_TRUE(wideMemo.Blob->IsUnicode());
    EXPECT_EQ(wideMemo.Blob->GetAsWideString(), u"AB");
    TBlobSlot memo;
    ci = Info("ab\xc3\xa9", 4, memo.Slot, 0);
    EXPECT_EQ(DC::StringToWideMemo(ci), csSuccess);
    EXPECT_EQ(memo.Blob->GetAsWideString(), u"ab\u00e9");
}

TEST(DataConvertersFromText, MemosIntoTextAndValues) {
    TBlobSlot memo;
    memo.Blob->SetAsAnsiString("abcdefghij");
    char dest[12];
    std::memset(dest, CMarker, sizeof dest);
    TConvertInfo ci = Info(memo.Slot, 0, dest, 4);
    EXPECT_EQ(DC::MemoToString(ci), csStringTruncated);
    EXPECT_EQ(uint8_t(dest[0]), CMarker);
    ci = Info(memo.Slot, 0, dest, 4, true);
    EXPECT_EQ(DC::MemoToString(ci), csStringTruncated);
    EXPECT_STREQ(dest, "abcd");
    EXPECT_EQ(ci.DestLen, 4);
    EXPECT_EQ(ci.SourceLen, 10);
    EXPECT_EQ(ci.SourceOffset, 0);

    // A memo read as UTF-16 text: without the flag a text that does not fit writes
    // nothing.
    char16_t wide[12];
    std::memset(wide, CMarker, sizeof wide);
    memo.Blob->SetAsAnsiString("\xc3\xa9\xc3\xa9\xc3\xa9");
    ci = Info(memo.Slot, 0, wide, 2);
    EXPECT_EQ(DC::MemoToWideString(ci), csStringTruncated);
    EXPECT_EQ(uint8_t(wide[0] & 0xFF), CMarker);
    ci = Info(memo.Slot, 0, wide, 3);
    EXPECT_EQ(DC::MemoToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"\u00e9\u00e9\u00e9");

    // A wide memo of one non-ASCII character into capacity 1: cut before it.
    TBlobSlot wideMemo(true);
    wideMemo.Blob->SetAsWideString(u"\u00e9");
    std::memset(dest, CMarker, sizeof dest);
    ci = Info(wideMemo.Slot, 0, dest, 1, true);
    EXPECT_EQ(DC::WideMemoToString(ci), csStringTruncated);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(ci.DestLen, 0);

    // A dtBlob of 5 bytes as UTF-16: two characters, the fifth byte ignored.
    TBlobSlot blob;
    blob.Blob->SetAsBytes(TBytes{'a', 0, 'b', 0, 'c'});
    ci = Info(blob.Slot, 0, wide, 10);
    EXPECT_EQ(DC::BlobToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"ab");

    // Parsed targets read the whole memo; a timestamp with the settings' formats.
    memo.Blob->SetAsAnsiString(" 42 ");
    int32_t i = 0;
    ci = Info(memo.Slot, 0, &i, 0);
    EXPECT_EQ(DC::MemoToInt32(ci), csSuccess);
    EXPECT_EQ(i, 42);
    memo.Blob->SetAsAnsiString("2024-03-05 10:11:12.25");
    TSQLTimeStamp ts{};
    ci = Info(memo.Slot, 0, &ts, 0);
    ci.Format = "dd.mm.yyyy";
    EXPECT_EQ(DC::MemoToSQLTimeStamp(ci), csSuccess);
    EXPECT_EQ(ts.Fractions, 250000u);
    wideMemo.Blob->SetAsWideString(u"-7");
    ci = Info(wideMemo.Slot, 0, &i, 0);
    EXPECT_EQ(DC::WideMemoToInt32(ci), csSuccess);
    EXPECT_EQ(i, -7);

    // A memo of the other kind is a broken record, not a conversion problem.
    ci = Info(wideMemo.Slot, 0, &i, 0);
    EXPECT_THROW(DC::MemoToInt32(ci), EAssertionFailed);
}

} // namespace
} // namespace tessaly
