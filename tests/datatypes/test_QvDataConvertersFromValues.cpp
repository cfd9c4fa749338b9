// Converters from Booleans, GUID texts and Variants.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "runtime/QvBcdFunctions.h"

namespace tessaly {
namespace {

using namespace testutil;

// Converters that start from a Boolean, a GUID text or a Variant run here on small local buffers,
// and both the returned status and the stored bytes are checked. A TConvertInfo carries source,
// target, limit and error flag into the converter, which can write lengths back into it. Targets
// are filled with CMarker before a refusal is tested, so an untouched buffer can be told from a
// written one. A frequent pattern is a call without the flag, which must leave the target alone,
// followed by one with IgnoreConvertErrors, which reports the same error but stores a cut or
// substitute value.
TEST(DataConvertersFromValues, Booleans) {
    // 0x8000 has a zero low byte, so a converter that looked at one byte only would take it for
    // false. Each nonzero pattern must come out as 1, not as the stored value.
    for (const int16_t stored : {int16_t(-1), int16_t(1), int16_t(0x8000), int16_t(0)}) {
        int32_t i = 9;
        TConvertInfo ci = Info(&stored, 0, &i, 0);
        EXPECT_EQ(DC::BooleanToInt32(ci), csSuccess);
        EXPECT_EQ(i, stored != 0 ? 1 : 0);
    }
    const int16_t yes = -1, no = 0;
    uint8_t bin[4];
    std::memset(bin, CMarker, sizeof bin);
    // True becomes the number 1 in two little-endian bytes, 01 00, and not the stored pattern ff
    // ff. With room for one byte the second is lost, which counts as a cut although it is zero.
    TConvertInfo ci = Info(&yes, 0, bin, 2);
    EXPECT_EQ(DC::BooleanToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 2), "0100");
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(&yes, 0, bin, 1);
    EXPECT_EQ(DC::BooleanToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::BooleanToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 2), "01a5");

    // The result is 1 times 10^4 at each scale: DestScale does not change the factor of the stored
    // integer.
    for (int32_t scale = 0; scale <= 3; ++scale) {
        int64_t c = 0;
        ci = Info(&yes, 0, &c, 10);
        ci.DestScale = scale;
        EXPECT_EQ(DC::BooleanToDecimalCurrency(ci), csSuccess);
        EXPECT_EQ(c, 10000);
    }
    uint8_t bcd[sizeof(TBcd)];
    std::memset(bcd, CMarker, sizeof bcd);
    // Precision 0 leaves no digit for the 1, so true is out of range; with the flag a zero with
    // two decimal places replaces it. Precision 5 takes the 1, and false fits even precision 0.
    ci = Info(&yes, 0, bcd, 0);
    ci.DestScale = 2;
    EXPECT_EQ(DC::BooleanToDecimalBCD(ci), csValueOutOfRange);
    EXPECT_EQ(bcd[0], CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::BooleanToDecimalBCD(ci), csValueOutOfRange);
    EXPECT_EQ(BcdToStrPlaces(DC::ReadValue<TBcd>(bcd)), "0.00");
    ci = Info(&yes, 0, bcd, 5);
    ci.DestScale = 2;
    EXPECT_EQ(DC::BooleanToDecimalBCD(ci), csSuccess);
    EXPECT_EQ(BcdToStr(DC::ReadValue<TBcd>(bcd)), "1");
    ci = Info(&no, 0, bcd, 0);
    ci.DestScale = 2;
    EXPECT_EQ(DC::BooleanToDecimalBCD(ci), csSuccess);
    EXPECT_EQ(BcdToStr(DC::ReadValue<TBcd>(bcd)), "0");

    char text[8];
    std::memset(text, CMarker, sizeof text);
    // The limit counts characters without the terminator: "True" fits 4, and the fifth byte of the
    // buffer takes the zero.
    ci = Info(&yes, 0, text, 4);
    EXPECT_EQ(DC::BooleanToString(ci), csSuccess);
    EXPECT_STREQ(text, "True");
    std::memset(text, CMarker, sizeof text);
    ci = Info(&yes, 0, text, 3);
    EXPECT_EQ(DC::BooleanToString(ci), csValueOverflow);
    EXPECT_EQ(uint8_t(text[0]), CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::BooleanToString(ci), csValueOverflow);
    EXPECT_STREQ(text, "Tru");
    TBlobSlot memo;
    // "False" has five characters for a limit of 3. The memo target calls this csStringTruncated,
    // where the string target above reports csValueOverflow.
    ci = Info(&no, 0, memo.Slot, 3);
    EXPECT_EQ(DC::BooleanToMemo(ci), csStringTruncated);
    TVariantSlot v;
    ci = Info(&yes, 0, v.Slot, 0);
    EXPECT_EQ(DC::BooleanToVariant(ci), csSuccess);
    EXPECT_EQ(v.Value().VType(), varBoolean);
    EXPECT_TRUE(v.Value().AsBoolean());
}

TEST(DataConvertersFromValues, Guids) {
    uint8_t bin[24];
    TConvertInfo ci = Info(CGuid, 38, bin, 16);
    EXPECT_EQ(DC::GuidToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 16), "00112233445566778899aabbccddeeff");
    // The converter writes the decoded size back, so SourceLen goes from 38 characters to 16
    // bytes. A TConvertInfo used for a second call would carry the changed length.
    EXPECT_EQ(ci.SourceLen, 16);
    // Skipping the first character and passing 36 drops both braces; the bare form must decode to
    // the same 16 bytes.
    ci = Info(CGuid + 1, 36, bin, 16);
    EXPECT_EQ(DC::GuidToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 16), "00112233445566778899aabbccddeeff");
    // A capacity below 16 is a cut with or without the flag; with it the bytes that fit.
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(CGuid, 38, bin, 15);
    EXPECT_EQ(DC::GuidToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    ci = Info(CGuid, 38, bin, 15, true);
    EXPECT_EQ(DC::GuidToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 16), "00112233445566778899aabbccddeea5");
    // A malformed text is refused, not decoded in part.
    const char* bad = "{00112233-x455-6677-8899-AABBCCDDEEFF}";
    // The x stands where a hex digit belongs, while the length and the braces are right, so only a
    // check of the digits themselves can refuse this text.
    ci = Info(bad, 38, bin, 16);
    EXPECT_EQ(DC::GuidToFixedBinary(ci), csInvalidGUIDValue);

    // The length-prefixed target stays as it was when the GUID is refused.
    std::memset(bin, CMarker, sizeof bin);
    // The target starts with a two-byte little-endian length, 10 00 for 16, and the GUID bytes
    // follow it. The limit of 16 covers the data alone, so the buffer needs 18 bytes.
    ci = Info(CGuid, 38, bin, 16);
    EXPECT_EQ(DC::GuidToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 4), "10000011");
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(CGuid, 38, bin, 10);
    EXPECT_EQ(DC::GuidToVarBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 2), "a5a5");
    ci = Info(bad, 38, bin, 16);
    EXPECT_EQ(DC::GuidToVarBinary(ci), csInvalidGUIDValue);
    EXPECT_EQ(ToHex(bin, 2), "a5a5");
    // The prefix holds the number of bytes kept, 0a 00 for 10, and not the full 16, so a reader of
    // the buffer stays within what was stored.
    ci = Info(CGuid, 38, bin, 10, true);
    EXPECT_EQ(DC::GuidToVarBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 4), "0a000011");

    TStringHeap heap;
    TRefSlot ref(heap);
    // This first call puts "abcd" into the heap buffer that the GUID is then appended to. It is an
    // ASSERT because the later checks read through the reference.
    ci = Info("abcd", 4, ref.Slot, 10);
    ci.StringHeap = &heap;
    ASSERT_EQ(DC::StringToFixedBinaryByRef(ci), csSuccess);
    ci = Info(CGuid, 38, ref.Slot, 20);
    ci.StringHeap = &heap;
    // Offset 4 plus 16 GUID bytes gives exactly the limit of 20. The four earlier bytes, 61 to 64,
    // must survive the write behind them.
    ci.DestOffset = 4;
    EXPECT_EQ(DC::GuidToFixedBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ToHex(ref.Buffer(), 6), "616263640011");
    EXPECT_EQ(ci.DestLen, 20);

    char text[40];
    ci = Info(CGuid, 38, text, 38);
    EXPECT_EQ(DC::GuidToString(ci), csSuccess);
    EXPECT_STREQ(text, CGuid);
    // One character short is csStringTruncated for a GUID, unlike the csValueOverflow of a Boolean
    // text.
    ci = Info(CGuid, 38, text, 37);
    EXPECT_EQ(DC::GuidToString(ci), csStringTruncated);
    char16_t wide[40];
    ci = Info(CGuid, 38, wide, 38);
    EXPECT_EQ(DC::GuidToWideString(ci), csSuccess);
    EXPECT_EQ(DC::Utf16ToAnsi(wide), CGuid);
}

TEST(DataConvertersFromValues, VariantsIntoNumbersAndDates) {
    // One row is one call: the Variant to convert, the converter, the error flag, and the status
    // and stored number expected from it.
    struct TCase {
        Variant Value;
        TConvertProcedure Convert;
        bool Flag;
        TConvertStatus Status;
        int64_t Stored; // the marker when nothing is written
    };
    constexpr int64_t M = 0x5A5A5A5A;
    // Dates count days with 1899-12-30 as 693594, so 36527.5 gives 36527 + 693594 = 730121 and
    // loses its half day. Times are milliseconds, 0.5 * 86400000 = 43200000. Currency is scaled by
    // 10000, so 1.23456 becomes 12345 with the rest cut. An empty Variant() reads as 0, while Null
    // is refused.
    const TCase cases[] = {
        {Variant::Null(), DC::VariantToInt32, false, csInvalidIntegerValue, M},
        {Variant::Null(), DC::VariantToInt32, true, csInvalidIntegerValue, 0},
        {Variant(), DC::VariantToInt32, false, csSuccess, 0},
        {Variant(int32_t(300)), DC::VariantToInt8, false, csValueOutOfRange, M},
        {Variant(int32_t(300)), DC::VariantToInt8, true, csValueOutOfRange, 127},
        {Variant(int32_t(-300)), DC::VariantToInt8, true, csValueOutOfRange, -128},
        {Variant(int64_t(5000000000)), DC::VariantToUInt32, false, csValueOutOfRange, M},
        {Variant(int64_t(5000000000)), DC::VariantToUInt32, true, csValueOutOfRange, 4294967295},
        {Variant(int32_t(-1)), DC::VariantToUInt32, true, csValueOutOfRange, 0},
        {Variant("12"), DC::VariantToInt16, false, csSuccess, 12},
        {Variant("abc"), DC::VariantToInt16, false, csInvalidIntegerValue, M},
        {Variant::FromDate(36527.5), DC::VariantToDate, false, csDataTruncated, M},
        {Variant::FromDate(36527.5), DC::VariantToDate, true, csDataTruncated, 730121},
        {Variant::FromDate(36527.5), DC::VariantToTime, false, csDataTruncated, M},
        {Variant(0.5), DC::VariantToTime, false, csSuccess, 43200000},
        // A refused date-time gives 1899-12-30, not day 0.
        {Variant::Null(), DC::VariantToDate, true, csInvalidDateTimeValue, 693594},
        {Variant("no date"), DC::VariantToTime, true, csInvalidDateTimeValue, 0},
        {Variant(1.23456), DC::VariantToDecimalCurrency, false, csFractionTruncated, M},
        {Variant(1.23456), DC::VariantToDecimalCurrency, true, csFractionTruncated, 12345},
        {Variant("x"), DC::VariantToDecimalCurrency, true, csInvalidNumericValue, 0},
        {Variant(true), DC::VariantToBoolean, false, csSuccess, -1},
        {Variant::Null(), DC::VariantToBoolean, true, csInvalidBooleanValue, 0},
    };
    for (const TCase& c : cases) {
        TVariantSlot v(c.Value);
        // The targets have different widths but share this eight-byte variable. A narrow converter
        // replaces only the low bytes and leaves marker bytes above them, so the value has to be
        // narrowed before it is compared.
        int64_t dest = M;
        TConvertInfo ci = Info(v.Slot, 0, &dest, 19, c.Flag);
        ci.DestScale = 4;
        EXPECT_EQ(c.Convert(ci), c.Status) << c.Value.AsString();
        int64_t stored = dest;
        if (dest != M) {
            if (c.Convert == TConvertProcedure(DC::VariantToInt8))
                stored = int8_t(dest);
            else if (c.Convert == TConvertProcedure(DC::VariantToInt16) ||
                     c.Convert == TConvertProcedure(DC::VariantToBoolean))
                stored = int16_t(dest);
            else if (c.Convert != TConvertProcedure(DC::VariantToDecimalCurrency))
                stored = int32_t(dest);
        }
        // The last branch above also catches UInt32 and reads it as signed, which would turn
        // 4294967295 into -1. This line must come after the chain to put the unsigned reading in
        // place.
        if (c.Convert == TConvertProcedure(DC::VariantToUInt32) && dest != M)
            stored = uint32_t(dest);
        EXPECT_EQ(stored, c.Stored) << c.Value.AsString();
    }

    TVariantSlot v(Variant(1.5));
    double dt = 0;
    TConvertInfo ci = Info(v.Slot, 0, &dt, 0);
    EXPECT_EQ(DC::VariantToDateTime(ci), csSuccess);
    // Date-times are milliseconds on the same day count: (693594 + 1.5) * 86400000 =
    // 59926651200000. The refused Null below gives the same sum without the 1.5.
    EXPECT_EQ(dt, 59926651200000.0);
    // The slot keeps pointing to the same object, so changing its value is enough for ci to be
    // used again.
    v.Object->SetValue(Variant::Null());
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::VariantToDateTime(ci), csInvalidDateTimeValue);
    EXPECT_EQ(dt, 59926521600000.0);

    uint8_t bcd[sizeof(TBcd)];
    v.Object->SetValue(Variant(-12.5));
    ci = Info(v.Slot, 0, bcd, 10);
    ci.DestScale = 2;
    EXPECT_EQ(DC::VariantToDecimalBCD(ci), csSuccess);
    EXPECT_EQ(BcdToStr(DC::ReadValue<TBcd>(bcd)), "-12.5");
}

TEST(DataConvertersFromValues, VariantsIntoTextAndBytes) {
    char text[8];
    std::memset(text, CMarker, sizeof text);
    // Null is an empty text here and no error, although the numeric converters refuse it.
    TVariantSlot v(Variant::Null());
    TConvertInfo ci = Info(v.Slot, 0, text, 7);
    EXPECT_EQ(DC::VariantToString(ci), csSuccess);
    EXPECT_STREQ(text, "");
    v.Object->SetValue(Variant::FromBytes({1, 2}));
    std::memset(text, CMarker, sizeof text);
    EXPECT_EQ(DC::VariantToString(ci), csInvalidDataMapping);
    EXPECT_EQ(uint8_t(text[0]), CMarker);
    // Even with the flag, bytes have no text form; the target becomes an empty string instead of
    // keeping the marker.
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::VariantToString(ci), csInvalidDataMapping);
    EXPECT_STREQ(text, "");
    v.Object->SetValue(Variant(int32_t(-42)));
    char16_t wide[8];
    ci = Info(v.Slot, 0, wide, 7);
    EXPECT_EQ(DC::VariantToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"-42");

    uint8_t bin[8];
    // 258 is 0x0102, stored as a four-byte little-endian integer: 02 01 00 00.
    v.Object->SetValue(Variant(int32_t(258)));
    ci = Info(v.Slot, 0, bin, 4);
    EXPECT_EQ(DC::VariantToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 4), "02010000");
    // The length prefix is 3 for a text of two characters because the terminating zero is stored
    // and counted.
    v.Object->SetValue(Variant("ab"));
    ci = Info(v.Slot, 0, bin, 8);
    EXPECT_EQ(DC::VariantToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 5), "0300616200");
    v.Object->SetValue(Variant(true));
    ci = Info(v.Slot, 0, bin, 8);
    EXPECT_EQ(DC::VariantToFixedBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 1), "ff");
    EXPECT_EQ(ci.DestLen, 1);
    v.Object->SetValue(Variant::Null());
    std::memset(bin, CMarker, sizeof bin);
    // Null adds no bytes and no length prefix, so the first byte keeps the marker and DestLen ends
    // at the offset, 1.
    ci = Info(v.Slot, 0, bin, 8);
    ci.DestOffset = 1;
    EXPECT_EQ(DC::VariantToVarBinary(ci), csSuccess);
    EXPECT_EQ(bin[0], CMarker);
    EXPECT_EQ(ci.DestLen, 1);
    v.Object->SetValue(Variant::FromError(5));
    ci = Info(v.Slot, 0, bin, 8, true);
    EXPECT_EQ(DC::VariantToFixedBinary(ci), csInvalidDataMapping);
    TBlobSlot blob;
    v.Object->SetValue(Variant::FromBytes({7, 8, 9}));
    // A limit of 0 does not cut a blob; the three bytes arrive whole.
    ci = Info(v.Slot, 0, blob.Slot, 0);
    EXPECT_EQ(DC::VariantToBlob(ci), csSuccess);
    EXPECT_EQ(blob.Bytes(), "\x07\x08\x09");
}

} // namespace
} // namespace tessaly
