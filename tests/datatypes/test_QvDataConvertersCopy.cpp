/*
 * Checks how DC copies text, binaries, blobs, memos, variants and plain machine words against
 * results worked out by hand. A copy takes a source with its offset or length, writes into a
 * buffer, slot or string, and reports the outcome as a status. Lengths passed by reference go in
 * as limits and come back as counts, so the tests set them again between calls. Targets in a
 * TStringHeap or a blob are reached through a slot whose content carries over from one call to the
 * next, so the order of the calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "dataset/MemDataBlob.h"
#include "dataset/MemDataSharedObject.h"
#include "dataset/MemDataStringHeap.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

using namespace testutil;

// Without the last argument a text that is too long is refused and the target stays as it was;
// with it the text is cut to the capacity. The status is csStringTruncated both times, so it alone
// does not tell whether anything was written.
TEST(DataConvertersCopy, TextIntoTheRecord) {
    char dest[12];
    std::memset(dest, '#', sizeof dest);
    // A source length of -1 has the text measured up to its terminator. The capacity of 4 does not
    // count the terminator: the cut copy below needs five bytes of dest.
    int32_t sourceLen = -1, destLen = 4;
    EXPECT_EQ(DC::CopyPAnsiChar("abcdef", 0, sourceLen, dest, 0, destLen, false), csStringTruncated);
    EXPECT_EQ(dest[0], '#');
    sourceLen = -1, destLen = 4;
    EXPECT_EQ(DC::CopyPAnsiChar("abcdef", 0, sourceLen, dest, 0, destLen, true), csStringTruncated);
    EXPECT_STREQ(dest, "abcd");
    EXPECT_EQ(destLen, 4);
    // Skipping 2 of the 6 characters leaves "cdef", and destLen drops from the capacity 10 to the
    // 4 characters copied.
    sourceLen = -1, destLen = 10;
    EXPECT_EQ(DC::CopyPAnsiChar("abcdef", 2, sourceLen, dest, 0, destLen, false), csSuccess);
    EXPECT_STREQ(dest, "cdef");
    EXPECT_EQ(destLen, 4);
    char16_t wide[8];
    // The count that comes back includes the target offset: 2 skipped plus 3 written gives 5. The
    // two characters before the offset are not set here, which is why the comparison starts at
    // wide + 2.
    sourceLen = -1, destLen = 7;
    EXPECT_EQ(DC::CopyPWideChar(u"xyz", 0, sourceLen, wide, 2, destLen, false), csSuccess);
    EXPECT_EQ(std::u16string(wide + 2), u"xyz");
    EXPECT_EQ(destLen, 5);
}

TEST(DataConvertersCopy, TextByReferenceKeepsTheBytesBeforeTheOffset) {
    TStringHeap heap;
    TRefSlot slot(heap);
    int32_t sourceLen = 3, destLen = 10;
    ASSERT_EQ(DC::CopyPAnsiCharByRef(&heap, "xyz", 0, sourceLen, slot.Slot, 0, destLen, false), csSuccess);
    uint8_t* old = slot.Buffer();
    EXPECT_STREQ(reinterpret_cast<char*>(old), "xyz");
    // Offset 2 keeps "xy" of the earlier "xyz" and puts "ab" after it, so destLen becomes 2 + 2 =
    // 4.
    sourceLen = 2, destLen = 10;
    ASSERT_EQ(DC::CopyPAnsiCharByRef(&heap, "ab", 0, sourceLen, slot.Slot, 2, destLen, false), csSuccess);
    EXPECT_STREQ(reinterpret_cast<char*>(slot.Buffer()), "xyab");
    EXPECT_EQ(destLen, 4);
    // The joined text goes into a new buffer, and the old one is released once its first
    // characters have been carried over. A pointer taken from a slot is therefore stale after the
    // next copy into that slot.
    EXPECT_NE(slot.Buffer(), old);
    EXPECT_EQ(TStringHeap::BufMark(old), TStringHeap::MarkFree); // back in the heap

    // An offset beyond what the old buffer holds reads none of the heap around it.
    TRefSlot wide(heap);
    sourceLen = 1, destLen = 40;
    ASSERT_EQ(DC::CopyPWideCharByRef(&heap, u"q", 0, sourceLen, wide.Slot, 0, destLen, false), csSuccess);
    // The buffer holds a single character while the write starts at 300. What lies between is
    // filled with zeros, as chars[299] shows, and the count becomes 300 + 2 = 302.
    sourceLen = 2, destLen = 400;
    ASSERT_EQ(DC::CopyPWideCharByRef(&heap, u"st", 0, sourceLen, wide.Slot, 300, destLen, false), csSuccess);
    const auto* chars = reinterpret_cast<const char16_t*>(wide.Buffer());
    EXPECT_EQ(chars[0], u'q');
    EXPECT_EQ(chars[299], 0);
    EXPECT_EQ(std::u16string(chars + 300), u"st");
    EXPECT_EQ(destLen, 302);

    // A refused copy into a fresh slot leaves it null, so no buffer is attached on failure.
    TRefSlot cut(heap);
    sourceLen = -1, destLen = 2;
    EXPECT_EQ(DC::CopyPAnsiCharByRef(&heap, "long", 0, sourceLen, cut.Slot, 0, destLen, false),
              csStringTruncated);
    EXPECT_EQ(cut.Buffer(), nullptr);
    EXPECT_EQ(DC::BufByRefToAnsiString(slot.Slot, 4), "xyab");
}

// A fixed binary is bare bytes whose length travels separately; a variable one starts with a
// two-byte length, low byte first.
TEST(DataConvertersCopy, BinariesFixedAndVariable) {
    const uint8_t src[] = {1, 2, 3, 4, 5};
    uint8_t fixed[8];
    std::memset(fixed, 0xEE, sizeof fixed);
    EXPECT_EQ(DC::CopyToFixedBinary(src, 5, fixed, 3, false), csBinaryTruncated);
    EXPECT_EQ(fixed[0], 0xEE);
    EXPECT_EQ(DC::CopyToFixedBinary(src, 5, fixed, 3, true), csBinaryTruncated);
    // The fourth byte still holds the filler, so the cut copy stops exactly at the limit of 3.
    EXPECT_EQ(ToHex(fixed, 4), "010203ee");
    uint8_t var[10];
    EXPECT_EQ(DC::CopyToVarBinary(src, 3, var, 8, false), csSuccess);
    EXPECT_EQ(ToHex(var, 5), "0300010203");
    // Offsets count data bytes and leave the length prefix out. The source gives 5 - 3 = 2 bytes
    // (4 and 5), which land after the three bytes already in var, and the prefix grows from 3 to
    // 5.
    int32_t sourceLen = 5, destLen = 8;
    EXPECT_EQ(DC::CopyToVarBinaryAt(src, 3, sourceLen, var, 3, destLen, false), csSuccess);
    EXPECT_EQ(ToHex(var, 7), "05000102030405");
    EXPECT_EQ(destLen, 5);
    // An offset past the source copies nothing rather than a negative count.
    sourceLen = 2, destLen = 8;
    EXPECT_EQ(DC::CopyToFixedBinaryAt(src, 4, sourceLen, fixed, 0, destLen, false), csSuccess);
    EXPECT_EQ(destLen, 0);

    // Read as text, a fixed binary loses its trailing zeros as padding, and len comes back as the
    // characters left: 2 of 4 here, and an empty text when there is nothing but zeros.
    int32_t len = 4;
    EXPECT_EQ(DC::FixedBinaryToAnsiStr("AB\0\0", len), "AB");
    EXPECT_EQ(len, 2);
    len = 4;
    EXPECT_EQ(DC::FixedBinaryToAnsiStr("\0\0\0\0", len), "");
    // Three bytes are one and a half UTF-16 units. The odd last byte 'B' is completed with a zero
    // high byte, so it still counts as a character. With five bytes the odd zero at the end adds
    // nothing.
    len = 3;
    EXPECT_EQ(DC::FixedBinaryToWideStr("A\0B", len), u"AB");
    EXPECT_EQ(len, 2);
    len = 5;
    EXPECT_EQ(DC::FixedBinaryToWideStr("A\0B\0\0", len), u"AB");
    EXPECT_EQ(len, 2);
    // A variable binary states its own length, so its trailing zero is data and is kept. The
    // expected string needs the explicit 3 because the literal would otherwise end at that zero.
    EXPECT_EQ(DC::VarBinaryToAnsiStr("\x03\0ab\0", len), std::string("ab\0", 3));
    EXPECT_EQ(len, 3);
    EXPECT_EQ(DC::VarBinaryToWideStr("\x03\0a\0b", len), u"ab");
    EXPECT_EQ(len, 2);

    int32_t value = 0x11111111;
    EXPECT_EQ(DC::FixedBinaryToValue(src, 3, &value, 4, false), csInvalidBinaryValue);
    EXPECT_EQ(value, 0x11111111);
    // With the flag the three source bytes replace the three low bytes and the fourth keeps its
    // old 0x11, giving 0x11030201. The status still reports the wrong size.
    EXPECT_EQ(DC::FixedBinaryToValue(src, 3, &value, 4, true), csInvalidBinaryValue);
    EXPECT_EQ(value, 0x11030201);
    EXPECT_EQ(DC::VarBinaryToValue("\x04\0\x01\x02\x03\x04", &value, 4, false), csSuccess);
    EXPECT_EQ(value, 0x04030201);
}

TEST(DataConvertersCopy, BinariesByReferenceGrowPieceByPiece) {
    TStringHeap heap;
    TRefSlot slot(heap);
    int32_t sourceLen = 3, destLen = 100;
    ASSERT_EQ(DC::CopyToVarBinaryByRefAt(&heap, "abc", 0, sourceLen, slot.Slot, 0, destLen, false),
              csSuccess);
    // Offset 3 continues where "abc" ended. The prefix is written anew for the whole value, 3 + 2
    // = 5.
    sourceLen = 2, destLen = 100;
    ASSERT_EQ(DC::CopyToVarBinaryByRefAt(&heap, "de", 0, sourceLen, slot.Slot, 3, destLen, false), csSuccess);
    EXPECT_EQ(ToHex(slot.Buffer(), 7), "05006162636465");
    EXPECT_EQ(destLen, 5);
    TRefSlot fixed(heap);
    destLen = 2;
    EXPECT_EQ(DC::CopyToFixedBinaryByRef(&heap, "xyz", 3, fixed.Slot, destLen, false), csBinaryTruncated);
    EXPECT_EQ(fixed.Buffer(), nullptr);
    // destLen is set again because the refused call received it by reference too. This time the
    // slot gets a buffer with the first two bytes, 'x' and 'y'.
    destLen = 2;
    EXPECT_EQ(DC::CopyToFixedBinaryByRef(&heap, "xyz", 3, fixed.Slot, destLen, true), csBinaryTruncated);
    EXPECT_EQ(destLen, 2);
    EXPECT_EQ(ToHex(fixed.Buffer(), 2), "7879");
}

TEST(DataConvertersCopy, BlobsAndMemos) {
    TBlobSlot blob;
    EXPECT_EQ(DC::CopyToBlob("hello", 5, blob.Slot, 0, false), csSuccess); // 0: no limit
    EXPECT_EQ(blob.Bytes(), "hello");
    // A negative limit means no limit, just as 0 does. Without an offset the copy replaces the
    // whole content, so nothing of "hello" remains behind "hi".
    EXPECT_EQ(DC::CopyToBlob("hi", 2, blob.Slot, -3, false), csSuccess);
    EXPECT_EQ(blob.Bytes(), "hi");
    // A cut copy would have left "he"; finding "hi" shows that the refusal kept the former
    // content.
    EXPECT_EQ(DC::CopyToBlob("hello", 5, blob.Slot, 2, false), csBinaryTruncated);
    EXPECT_EQ(blob.Bytes(), "hi");
    // Offset 2 is the end of "hi", so the three bytes are appended and destLen reports the new
    // total of 5.
    int32_t sourceLen = 3, destLen = 0;
    EXPECT_EQ(DC::CopyToBlobAt("xyz", 0, sourceLen, blob.Slot, 2, destLen, false), csSuccess);
    EXPECT_EQ(blob.Bytes(), "hixyz");
    EXPECT_EQ(destLen, 5);

    TBlobSlot memo;
    destLen = 0;
    EXPECT_EQ(DC::AnsiStrToMemo("abcdefghij", 0, sourceLen, memo.Slot, 0, destLen, false), csSuccess);
    EXPECT_FALSE(memo.Blob->IsUnicode());
    int32_t offset = 0;
    std::string text;
    // The limit of 4 cuts the ten characters, and the cut text is delivered although the status
    // says truncated. These memo readers take no flag to refuse it.
    EXPECT_EQ(DC::MemoToAnsiStr(memo.Slot, offset, sourceLen, 0, 4, text), csStringTruncated);
    EXPECT_EQ(text, "abcd");
    offset = 2;
    EXPECT_EQ(DC::MemoToAnsiStr(memo.Slot, offset, sourceLen, 0, -1, text), csSuccess);
    EXPECT_EQ(text, "cdefghij");
    // The offset is used up by the call and comes back as 0, so a caller that wants to skip again
    // must set it again. sourceLen reports the 10 - 2 = 8 characters read.
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(sourceLen, 8);
    destLen = 0;
    // A memo filled with narrow text does not take wide text: the mismatch raises an assertion
    // instead of returning a status.
    EXPECT_THROW(DC::WideStrToMemo(u"x", 0, sourceLen, memo.Slot, 0, destLen, false, true), EAssertionFailed);

    TBlobSlot wide;
    destLen = 0;
    EXPECT_EQ(DC::WideStrToMemo(u"\u00e9t\u00e9", 0, sourceLen, wide.Slot, 0, destLen, false, true),
              csSuccess);
    EXPECT_TRUE(wide.Blob->IsUnicode());
    std::u16string w;
    // The offset counts characters, not bytes: 1 skips the whole accented letter.
    offset = 1;
    EXPECT_EQ(DC::WideMemoToWideStr(wide.Slot, offset, sourceLen, 0, -1, w, true), csSuccess);
    EXPECT_EQ(w, u"t\u00e9");
    // The offset is 0 again after the previous read. The limit of 2 counts characters, so three
    // UTF-8 bytes come out, while sourceLen still gives the full 3 characters of the source.
    EXPECT_EQ(DC::WideMemoToAnsiStr(wide.Slot, offset, sourceLen, 0, 2, text, true), csStringTruncated);
    EXPECT_EQ(text, "\xc3\xa9t");
    EXPECT_EQ(sourceLen, 3);
    EXPECT_THROW(DC::MemoToAnsiStr(wide.Slot, offset, sourceLen, 0, -1, text), EAssertionFailed);

    // Into UTF-16 through a byte limit: a character cut by it is left out whole.
    TBlobSlot utf8;
    destLen = 0;
    DC::AnsiStrToMemo("ab\xe2\x82\xac", 0, sourceLen, utf8.Slot, 0, destLen, false); // ab€
    offset = 0;
    // The text takes five bytes in UTF-8, three of them for the euro sign. Limit 1 still lets "ab"
    // through and limit 3 lets the whole text through, so the number is neither a count of UTF-16
    // units nor a plain count of stored bytes.
    EXPECT_EQ(DC::MemoToWideStr(utf8.Slot, offset, sourceLen, 0, 1, w), csStringTruncated);
    EXPECT_EQ(w, u"ab");
    EXPECT_EQ(DC::MemoToWideStr(utf8.Slot, offset, sourceLen, 0, 3, w), csSuccess);
    EXPECT_EQ(w, u"ab\u20ac");

    // A slot of zeros refers to no blob object, which is caught by an assertion rather than a
    // status.
    uint8_t none[8] = {};
    EXPECT_THROW(DC::CopyToBlob("x", 1, none, 0, false), EAssertionFailed);
}

TEST(DataConvertersCopy, BlobsIntoValuesAndBinaries) {
    TBlobSlot blob;
    // An empty blob reads as the value zero with success. Starting from all ones shows that each
    // of the eight bytes is overwritten.
    uint64_t value = ~0ull;
    EXPECT_EQ(DC::BlobToValue(blob.Slot, &value, 8, false), csSuccess);
    EXPECT_EQ(value, 0u);
    blob.Blob->SetAsBytes({1, 2, 3});
    uint32_t v32 = 0xEEEEEEEE;
    EXPECT_EQ(DC::BlobToValue(blob.Slot, &v32, 4, false), csInvalidBlobValue);
    EXPECT_EQ(v32, 0xEEEEEEEEu);
    // Three bytes fill the low part of the value and the top byte keeps its 0xEE.
    EXPECT_EQ(DC::BlobToValue(blob.Slot, &v32, 4, true), csInvalidBlobValue);
    EXPECT_EQ(v32, 0xEE030201u);

    uint8_t fixed[8];
    std::memset(fixed, 0xEE, sizeof fixed);
    int32_t sourceLen = 0, destLen = 2;
    EXPECT_EQ(DC::BlobToFixedBinary(blob.Slot, 0, sourceLen, fixed, 0, destLen, false), csBinaryTruncated);
    EXPECT_EQ(fixed[0], 0xEE);
    // Offset 1 leaves 2 of the 3 bytes, so the third byte of the target keeps the filler.
    destLen = 8;
    EXPECT_EQ(DC::BlobToFixedBinary(blob.Slot, 1, sourceLen, fixed, 0, destLen, false), csSuccess);
    EXPECT_EQ(ToHex(fixed, 3), "0203ee");
    EXPECT_EQ(destLen, 2);
    uint8_t var[8];
    destLen = 8;
    EXPECT_EQ(DC::BlobToVarBinary(blob.Slot, 0, sourceLen, var, 0, destLen, false), csSuccess);
    EXPECT_EQ(ToHex(var, 5), "0300010203");

    TStringHeap heap;
    TRefSlot ref(heap);
    destLen = 8;
    EXPECT_EQ(DC::BlobToVarBinaryByRef(&heap, blob.Slot, 0, sourceLen, ref.Slot, 0, destLen, false),
              csSuccess);
    EXPECT_EQ(ToHex(ref.Buffer(), 5), "0300010203");
    TRefSlot fixedRef(heap);
    destLen = 2;
    EXPECT_EQ(DC::BlobToFixedBinaryByRef(&heap, blob.Slot, 0, sourceLen, fixedRef.Slot, 0, destLen, true),
              csBinaryTruncated);
    EXPECT_EQ(ToHex(fixedRef.Buffer(), 2), "0102");
    EXPECT_EQ(destLen, 2);
}

// GetVariantBuffer gives a pointer to a variant's raw data and its size in bytes; empty and Null
// variants give null and 0 with success.
TEST(DataConvertersCopy, VariantBuffers) {
    struct TCase {
        Variant Value;
        int32_t Size;
        const char* Hex;
        TConvertStatus Status;
    };
    // Text sizes include the terminator: u"abc" takes (3 + 1) * 2 = 8 bytes, "ab" takes 3. Numbers
    // appear low byte first, so 258 (0x0102) reads "0201". A true boolean is a single ff byte.
    // Byte arrays are handed out as they are, while an array of variants and an error value are
    // refused.
    const TCase cases[] = {
        {Variant(), 0, "", csSuccess},
        {Variant::Null(), 0, "", csSuccess},
        {Variant(u"abc"), 8, "6100620063000000", csSuccess},
        {Variant::FromOleStr(u"a"), 4, "61000000", csSuccess},
        {Variant("ab"), 3, "616200", csSuccess},
        {Variant(int16_t(258)), 2, "0201", csSuccess},
        {Variant(int32_t(-2)), 4, "feffffff", csSuccess},
        {Variant(uint8_t(7)), 1, "07", csSuccess},
        {Variant(int64_t(1)), 8, "0100000000000000", csSuccess},
        {Variant(1.5), 8, "000000000000f83f", csSuccess},
        {Variant(1.5f), 4, "0000c03f", csSuccess},
        {Variant::FromCurrency(15000), 8, "983a000000000000", csSuccess},
        {Variant(true), 1, "ff", csSuccess},
        {Variant(false), 1, "00", csSuccess},
        {Variant::FromBytes({9, 8, 7}), 3, "090807", csSuccess},
        {VarArrayOf({Variant(1), Variant(2)}), 0, "", csInvalidDataMapping},
        {Variant::FromError(5), 0, "", csInvalidDataMapping},
    };
    for (const auto& c : cases) {
        // Both outputs start with values that no case expects, so a call that left them alone
        // would fail the checks.
        const void* buffer = &c;
        int32_t size = -1;
        EXPECT_EQ(DC::GetVariantBuffer(c.Value, buffer, size), c.Status) << c.Hex;
        EXPECT_EQ(size, c.Size) << c.Hex;
        if (c.Size == 0)
            EXPECT_EQ(buffer, nullptr) << c.Hex;
        else
            EXPECT_EQ(ToHex(static_cast<const uint8_t*>(buffer), static_cast<size_t>(size)), c.Hex);
    }
}

// Each converter moves just its own width. On a little-endian machine that is the low end of the
// source, so CopyWord gives 0x7788. The CopyPointer case expects eight bytes and so needs a 64-bit
// build.
TEST(DataConvertersCopy, PlainCopyConverters) {
    const uint64_t source = 0x1122334455667788ull;
    uint64_t dest = 0;
    TConvertInfo ci;
    ci.Source = &source;
    ci.Dest = &dest;
    const struct {
        TConvertProcedure Copy;
        uint64_t Expected;
    } cases[] = {{DC::CopyByte, 0x88},
                 {DC::CopyWord, 0x7788},
                 {DC::CopyLongWord, 0x55667788},
                 {DC::CopyInt64, source},
                 {DC::CopyPointer, source}};
    for (const auto& c : cases) {
        // Clearing the target makes bytes written beyond the width visible, and keeps the result
        // of one case out of the next.
        dest = 0;
        EXPECT_EQ(c.Copy(ci), csSuccess);
        EXPECT_EQ(dest, c.Expected);
    }
}

} // namespace
} // namespace tessaly
