// Converters from BLOBs and the four binary kinds.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Runs `convert` from a BLOB of `hex` into an 8-byte target first filled with the
// marker; gives the target's bytes.
std::string FromBlob(TConvertProcedure convert, const char* hex, bool flag, TConvertStatus expected,
                     size_t width) {
    TBlobSlot blob;
    blob.Blob->SetAsBytes(FromHex(hex));
    // The room of 24 bytes covers the widest record read here, the 20 bytes of a timestamp with
    // zone, and leaves marker bytes behind it.
    uint8_t dest[24];
    std::memset(dest, CMarker, sizeof dest);
    // The source length can be 0 because a blob knows its own size. The flag is the last argument
    // and ends up in IgnoreConvertErrors.
    TConvertInfo ci = Info(blob.Slot, 0, dest, 0, flag);
    EXPECT_EQ(convert(ci), expected) << hex;
    return ToHex(dest, width);
}

// The same from a fixed binary of `hex`.
std::string FromBinary(TConvertProcedure convert, const char* hex, bool flag, TConvertStatus expected,
                       size_t width) {
    // The vector must outlive the call, since ci holds just a pointer into it.
    const std::vector<uint8_t> bytes = FromHex(hex);
    uint8_t dest[24];
    std::memset(dest, CMarker, sizeof dest);
    // A fixed binary carries no length of its own, so SourceLen has to supply it.
    TConvertInfo ci = Info(bytes.data(), int32_t(bytes.size()), dest, 0, flag);
    EXPECT_EQ(convert(ci), expected) << hex;
    return ToHex(dest, width);
}

// Expected targets are hex in memory order, low byte first; a run of a5 means that nothing was
// written there. A blob must have exactly the size of the value, except that an empty one reads as
// zero.
TEST(DataConvertersFromBytes, FixedSizeValuesFromBlobs) {
    EXPECT_EQ(FromBlob(DC::BlobToInt32, "", false, csSuccess, 4), "00000000");
    EXPECT_EQ(FromBlob(DC::BlobToInt32, "01000000", false, csSuccess, 4), "01000000");
    EXPECT_EQ(FromBlob(DC::BlobToInt32, "010203", false, csInvalidBlobValue, 4), "a5a5a5a5");
    // With the flag a short blob fills what it can and leaves the last byte as the marker; a long
    // one, below, gives its first four bytes.
    EXPECT_EQ(FromBlob(DC::BlobToInt32, "010203", true, csInvalidBlobValue, 4), "010203a5");
    EXPECT_EQ(FromBlob(DC::BlobToInt32, "010203040506", true, csInvalidBlobValue, 4), "01020304");
    EXPECT_EQ(FromBlob(DC::BlobToBoolean, "", false, csSuccess, 2), "0000");
    // A boolean takes two bytes. Any bit in either of them makes it true, and true is stored as
    // ffff whatever the source held.
    EXPECT_EQ(FromBlob(DC::BlobToBoolean, "0001", false, csSuccess, 2), "ffff");
    EXPECT_EQ(FromBlob(DC::BlobToBoolean, "000100", false, csInvalidBlobValue, 2), "a5a5");
    // The empty blob gives day 0 with success, although day 0 is refused as a date when it is
    // rendered as text.
    EXPECT_EQ(FromBlob(DC::BlobToDate, "", false, csSuccess, 4), "00000000");
    // A value that is no date is checked before it is written.
    EXPECT_EQ(FromBlob(DC::BlobToDate, "ffffffff", false, csInvalidDateTimeValue, 4), "a5a5a5a5");
    // ffffffff is day -1. The flag replaces it with 0x000a955a, which is 693594 or 1899-12-30; for
    // a time the replacement is midnight, 0.
    EXPECT_EQ(FromBlob(DC::BlobToDate, "ffffffff", true, csInvalidDateTimeValue, 4), "5a950a00");
    EXPECT_EQ(FromBlob(DC::BlobToTime, "ffffffff", true, csInvalidDateTimeValue, 4), "00000000");
    // These eight bytes are the double -1.0, a moment before the first valid day.
    EXPECT_EQ(FromBlob(DC::BlobToDateTime, "000000000000f0bf", false, csInvalidDateTimeValue, 8),
              "a5a5a5a5a5a5a5a5");
    // Too few bytes for a double: unlike BlobToInt32, the partial bytes do not stay in the target
    // but give way to 1899-12-30 as milliseconds. The status still names the wrong size, not the
    // date.
    EXPECT_EQ(FromBlob(DC::BlobToDateTime, "0102", true, csInvalidBlobValue, 8), "00002c845d40cb42");
    // 2023-02-29 is no date; a date at midnight is.
    EXPECT_EQ(FromBlob(DC::BlobToSQLTimeStamp,
                       "e7070200"
                       "1d000000"
                       "00000000"
                       "00000000",
                       false, csInvalidSQLTimeStampValue, 16),
              "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
    // The record is six two-byte fields from year to second, then four bytes of fraction. The
    // replacement reads 076b = 1899, 0c = 12, 1e = 30.
    EXPECT_EQ(FromBlob(DC::BlobToSQLTimeStamp,
                       "e7070200"
                       "1d000000"
                       "00000000"
                       "00000000",
                       true, csInvalidSQLTimeStampValue, 16),
              "6b070c001e0000000000000000000000");
    // 07e8 is 2024, a leap year, so day 1d (29) of February is valid and the bytes pass unchanged.
    EXPECT_EQ(FromBlob(DC::BlobToSQLTimeStamp,
                       "e8070200"
                       "1d000000"
                       "00000000"
                       "00000000",
                       false, csSuccess, 16),
              "e80702001d0000000000000000000000");
    // The date is good but the hour is 18 hex, 24, one above the highest valid hour.
    EXPECT_EQ(FromBlob(DC::BlobToSQLTimeStamp,
                       "e8070200"
                       "1d001800"
                       "00000000"
                       "00000000",
                       false, csInvalidSQLTimeStampValue, 2),
              "a5a5");
    // A zone minute of -30 under hour 1: the minute is set to 0.
    EXPECT_EQ(FromBlob(DC::BlobToSQLTimeStampOffset,
                       "e8070300"
                       "05000a00"
                       "00000000"
                       "00000000"
                       "0100e2ff",
                       true, csInvalidSQLTimeStampValue, 20),
              "e807030005000a000000000000000000"
              "01000000");
}

// These converters get everything through a TConvertInfo and put the resulting lengths back into
// it, so ci is built anew before each call.
TEST(DataConvertersFromBytes, BlobsIntoBinariesAndVariants) {
    TBlobSlot blob;
    blob.Blob->SetAsBytes(FromHex("00010203040506070809"));
    uint8_t bin[16];
    std::memset(bin, CMarker, sizeof bin);
    TConvertInfo ci = Info(blob.Slot, 0, bin, 4);
    EXPECT_EQ(DC::BlobToVarBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    // Even a refused copy reports lengths: the 4 bytes that would fit and the 10 that the source
    // holds.
    EXPECT_EQ(ci.DestLen, 4);
    EXPECT_EQ(ci.SourceLen, 10);
    ci = Info(blob.Slot, 0, bin, 4, true);
    EXPECT_EQ(DC::BlobToVarBinary(ci), csBinaryTruncated);
    // The limit of 4 covers data bytes, not the prefix, so six bytes of the target are written.
    EXPECT_EQ(ToHex(bin, 6), "040000010203");
    EXPECT_EQ(ci.DestLen, 4);

    TVariantSlot v;
    ci = Info(blob.Slot, 0, v.Slot, 0);
    // Offset 7 leaves 3 of the 10 bytes. The array counts from 0, so its high bound is 2.
    ci.SourceOffset = 7;
    EXPECT_EQ(DC::BlobToVariant(ci), csSuccess);
    EXPECT_EQ(v.Value().VType(), varByteArray);
    EXPECT_EQ(VarArrayHighBound(v.Value(), 1), 2);
    EXPECT_EQ(ci.SourceLen, 3);
    // An empty blob gives an array with no elements, shown by the high bound -1, rather than a
    // Null variant.
    TBlobSlot empty;
    ci = Info(empty.Slot, 0, v.Slot, 0);
    EXPECT_EQ(DC::BlobToVariant(ci), csSuccess);
    EXPECT_EQ(VarArrayHighBound(v.Value(), 1), -1);

    TStringHeap heap;
    TRefSlot ref(heap);
    ci = Info(blob.Slot, 0, ref.Slot, 20);
    // A by-reference target needs a heap to take its buffer from. Info has no parameter for it, so
    // it is set afterwards.
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::BlobToFixedBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ToHex(ref.Buffer(), 10), "00010203040506070809");
}

// The rules match those for blobs, but a wrong size is reported as csInvalidBinaryValue.
TEST(DataConvertersFromBytes, FixedSizeValuesFromBinaries) {
    EXPECT_EQ(FromBinary(DC::FixedBinaryToInt32, "01000000", false, csSuccess, 4), "01000000");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToInt32, "010203", false, csInvalidBinaryValue, 4), "a5a5a5a5");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToInt32, "010203", true, csInvalidBinaryValue, 4), "010203a5");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToBoolean, "0000", false, csSuccess, 2), "0000");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToBoolean, "0001", false, csSuccess, 2), "ffff");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToBoolean, "01", false, csInvalidBinaryValue, 2), "a5a5");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToDate, "ffffffff", false, csInvalidDateTimeValue, 4), "a5a5a5a5");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToDate, "ffffffff", true, csInvalidDateTimeValue, 4), "5a950a00");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToTime, "ffffffff", false, csInvalidDateTimeValue, 4), "a5a5a5a5");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToDateTime, "000000000000f0bf", false, csInvalidDateTimeValue, 8),
              "a5a5a5a5a5a5a5a5");
    // Here the size is right and the value is wrong, so the status names the date and the target
    // receives the same replacement as from a blob.
    EXPECT_EQ(FromBinary(DC::FixedBinaryToDateTime, "000000000000f0bf", true, csInvalidDateTimeValue, 8),
              "00002c845d40cb42");
    EXPECT_EQ(FromBinary(DC::FixedBinaryToSQLTimeStamp,
                         "e7070200"
                         "1d000000"
                         "00000000"
                         "00000000",
                         false, csInvalidSQLTimeStampValue, 2),
              "a5a5");

    // The length-prefixed and by-reference kinds read their own lengths.
    const std::vector<uint8_t> var = FromHex("0400ffffffff");
    // The 7 is a value that no outcome below would store, so finding it again proves the refusal.
    int32_t day = 7;
    TConvertInfo ci = Info(var.data(), 0, &day, 0);
    EXPECT_EQ(DC::VarBinaryToDate(ci), csInvalidDateTimeValue);
    EXPECT_EQ(day, 7);
    // For a by-reference source, Source points at a variable that holds the address, hence
    // &address and not var.data().
    const uint8_t* address = var.data();
    ci = Info(&address, 0, &day, 0, true);
    EXPECT_EQ(DC::VarBinaryByRefToDate(ci), csInvalidDateTimeValue);
    EXPECT_EQ(day, 693594);
    // A null reference has no bytes to read. Although SourceLen claims 4, the result is an invalid
    // binary and not an invalid date.
    const void* none = nullptr;
    ci = Info(&none, 4, &day, 0);
    EXPECT_EQ(DC::FixedBinaryByRefToDate(ci), csInvalidBinaryValue);
}

TEST(DataConvertersFromBytes, BinariesIntoTextBinariesAndGuids) {
    const std::vector<uint8_t> abc = FromHex("6162630000");
    char text[8];
    // The two zeros at the end are taken as padding: "abc" is stored and SourceLen drops from 5 to
    // 3.
    TConvertInfo ci = Info(abc.data(), 5, text, 7);
    EXPECT_EQ(DC::FixedBinaryToString(ci), csSuccess);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(ci.SourceLen, 3);
    // The same five bytes behind a length prefix are data to the last one, so both lengths stay at
    // 5.
    const std::vector<uint8_t> varAbc = FromHex("05006162630000");
    ci = Info(varAbc.data(), 0, text, 7);
    EXPECT_EQ(DC::VarBinaryToString(ci), csSuccess);
    EXPECT_EQ(ci.DestLen, 5);
    EXPECT_EQ(ci.SourceLen, 5);
    char16_t wide[8];
    // The data is 41 00 42, an odd number of bytes. The last one is taken as a character with a
    // zero high byte, which makes "AB".
    const std::vector<uint8_t> ab = FromHex("03004100"
                                            "42");
    ci = Info(ab.data(), 0, wide, 7);
    EXPECT_EQ(DC::VarBinaryToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"AB");
    // Stepping over the two prefix bytes hands the same data to the fixed reader, now with its
    // length of 3 given from outside.
    ci = Info(ab.data() + 2, 3, wide, 7);
    EXPECT_EQ(DC::FixedBinaryToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"AB");

    char guid[40];
    const std::vector<uint8_t> bytes = FromHex("00112233445566778899aabbccddeeff");
    // 38 is the text length with braces and dashes; the terminator needs one byte more.
    ci = Info(bytes.data(), 16, guid, 38);
    EXPECT_EQ(DC::FixedBinaryToGuid(ci), csSuccess);
    EXPECT_STREQ(guid, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    std::memset(guid, CMarker, sizeof guid);
    ci = Info(bytes.data(), 15, guid, 38);
    EXPECT_EQ(DC::FixedBinaryToGuid(ci), csInvalidGUIDValue);
    EXPECT_EQ(uint8_t(guid[0]), CMarker);
    // Running the same ci again with the flag set turns the refusal into a stored zero GUID, while
    // the status stays the same.
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::FixedBinaryToGuid(ci), csInvalidGUIDValue);
    EXPECT_STREQ(guid, "{00000000-0000-0000-0000-000000000000}");

    uint8_t bin[16];
    std::memset(bin, CMarker, sizeof bin);
    ci = Info(bytes.data(), 10, bin, 8);
    EXPECT_EQ(DC::FixedBinaryToVarBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    // Ten bytes are cut to eight, and the prefix states the cut length: 0800 is 8, low byte first.
    ci = Info(bytes.data(), 10, bin, 8, true);
    EXPECT_EQ(DC::FixedBinaryToVarBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 2), "0800");
    EXPECT_EQ(ci.DestLen, 8);

    // A by-reference target keeps the old bytes before DestOffset.
    TStringHeap heap;
    TRefSlot ref(heap);
    const std::vector<uint8_t> old = FromHex("05000102030405");
    // This first copy just fills the slot with 01 to 05, so that the second one has old bytes to
    // keep.
    ci = Info(old.data(), 0, ref.Slot, 10);
    ci.StringHeap = &heap;
    ASSERT_EQ(DC::VarBinaryToVarBinaryByRef(ci), csSuccess);
    ci = Info(varAbc.data(), 0, ref.Slot, 10);
    ci.StringHeap = &heap;
    // The bytes 01 02 03 stay, 04 and 05 give way to the five new bytes, and the length becomes 3
    // + 5 = 8, within the limit of 10.
    ci.DestOffset = 3;
    EXPECT_EQ(DC::VarBinaryToVarBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ToHex(ref.Buffer(), 10), "08000102036162630000");

    TBlobSlot blob;
    blob.Blob->SetAsBytes(FromHex("ffffffff"));
    ci = Info(abc.data(), 2, blob.Slot, 0);
    // With an offset inside the blob the bytes are overwritten in place, and the last ff behind
    // them remains.
    ci.DestOffset = 1;
    EXPECT_EQ(DC::FixedBinaryToBlob(ci), csSuccess);
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(blob.Bytes().data()), 4), "ff6162ff");
    // At offset 0 the same copy replaces the content instead: the blob shrinks from 4 bytes to 2.
    // An offset of 0 is thus not just the first position to overwrite.
    ci = Info(abc.data(), 2, blob.Slot, 0);
    EXPECT_EQ(DC::FixedBinaryToBlob(ci), csSuccess);
    EXPECT_EQ(blob.Bytes(), "ab");

    TVariantSlot v;
    ci = Info(abc.data(), 5, v.Slot, 0);
    // Offset 1 leaves 4 of the 5 bytes. A byte array keeps the trailing zeros that the text
    // converters drop, so the high bound is 3.
    ci.SourceOffset = 1;
    EXPECT_EQ(DC::FixedBinaryToVariant(ci), csSuccess);
    EXPECT_EQ(VarArrayHighBound(v.Value(), 1), 3);
    EXPECT_EQ(ci.SourceLen, 4);
}

} // namespace
} // namespace tessaly
