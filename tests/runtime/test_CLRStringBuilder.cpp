/*
 * Pins down the buffer behaviour of the string builders and of MemoryStream, where length,
 * position and capacity are separate numbers. Capacity is checked after writes because growth
 * follows an exact rule, and several reads are bounded by capacity, not by length. The builder
 * tests go from growth through cutting, replacing and inserting; the stream tests then cover
 * writing, seeking, reading and closing. Steps inside a test build on the state left by earlier
 * ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/CLRStringBuilder.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;

TEST(CLRStringBuilder, GrowthRule) {
    AnsiStringBuilder sb(16);
    sb.Append(std::string(16, 'x'));
    // Filling the buffer exactly must not grow it. The next character does: the expected sizes fit
    // the shortfall plus one and a half times the old capacity, rounded down, so 1 + 24 = 25 here
    // and 1 + 7 = 8 for the builder that starts at zero.
    EXPECT_EQ(sb.Capacity(), 16);
    sb.AppendChar('y');
    EXPECT_EQ(sb.Capacity(), 25);
    EXPECT_EQ(sb.Length(), 17);

    AnsiStringBuilder zero(0);
    EXPECT_EQ(zero.ToString(), "");
    zero.Append("");
    EXPECT_EQ(zero.Capacity(), 0);
    zero.Append("abcde");
    EXPECT_EQ(zero.Capacity(), 5);
    zero.AppendChar('f');
    EXPECT_EQ(zero.Capacity(), 8);
    EXPECT_EQ(zero.ToString(), "abcdef");
}

TEST(CLRStringBuilder, LengthCutsAndReuses) {
    AnsiStringBuilder sb(100);
    sb.Append("a, b, ");
    sb.SetLength(sb.Length() - 2);
    EXPECT_EQ(sb.ToString(), "a, b");
    EXPECT_EQ(sb.Capacity(), 100);
    sb.Append("c");
    EXPECT_EQ(sb.ToString(), "a, bc");
    EXPECT_EQ(sb.Capacity(), 100);
    // Cutting to zero moves only the length. The buffer still holds "a, bc", which is why index 1
    // gives a comma below, while indexes outside the capacity give a zero character instead of an
    // exception.
    sb.SetLength(0);
    EXPECT_EQ(sb.ToString(), "");
    EXPECT_EQ(sb.Chars(1), ',') << "Chars reads the buffer up to the capacity, stale content included";
    EXPECT_EQ(sb.Chars(-1), '\0');
    EXPECT_EQ(sb.Chars(100), '\0');
    EXPECT_EQ(sb.Chars(50), '\0');
    sb.SetLength(250);
    // The same growth rule applies: 250 is 150 over the capacity of 100, and 150 + 150 = 300.
    EXPECT_EQ(sb.Capacity(), 300);
}

TEST(CLRStringBuilder, Replace) {
    struct TCase {
        const char* Text;
        const char* Old;
        const char* New;
        const char* Result;
    };
    // Matches are taken from left to right without overlap, so "aaa" gives "ba". Inserted text is
    // not searched again, or "a" to "aa" would not end, and an empty search text changes nothing.
    const TCase cases[] = {{"aaa", "aa", "b", "ba"},         {"aba", "a", "aa", "aabaa"},
                           {"xaxbx", "x", "", "ab"},         {"abc", "z", "y", "abc"},
                           {"abcabc", "bc", "XY", "aXYaXY"}, {"abc", "", "z", "abc"}};
    for (const auto& c : cases) {
        AnsiStringBuilder sb(4);
        sb.Append(c.Text);
        sb.Replace(c.Old, c.New);
        EXPECT_EQ(sb.ToString(), c.Result) << c.Text << " " << c.Old << "->" << c.New;
    }
    WideStringBuilder wb(0);
    wb.Append(u"\u00E9a\u00E9");
    wb.Replace(u"\u00E9", u"[\u00E9]");
    EXPECT_EQ(wb.ToString(), u"[\u00E9]a[\u00E9]");
}

TEST(CLRStringBuilder, InsertAppendPartsAndSelf) {
    AnsiStringBuilder sb(0);
    sb.Append("abc");
    sb.Insert(0, "x");
    EXPECT_EQ(sb.ToString(), "xabc");
    sb.Insert(sb.Length(), "!");
    EXPECT_EQ(sb.ToString(), "xabc!");
    EXPECT_THROW(sb.Insert(99, "?"), EArgumentOutOfRangeException);
    // Source and destination are the same object, so the length to copy has to be fixed before the
    // append changes it.
    sb.AppendBuilder(&sb);
    EXPECT_EQ(sb.ToString(), "xabc!xabc!");
    sb.AppendBuilder(nullptr);
    sb.SetLength(0);
    sb.AppendPart("hello", 1, 3);
    sb.AppendChars("0123", 2, 2);
    sb.AppendRepeated('-', 3);
    sb.AppendRepeated('-', -1);
    EXPECT_EQ(sb.ToString(), "ell23---");
    // Start 3 plus count 5 is 8, beyond the 5 characters of the text.
    EXPECT_THROW(sb.AppendPart("hello", 3, 5), EArgumentOutOfRangeException);
    const std::string withZero("a\0b", 3);
    // The initial text has 3 bytes and the requested capacity is 2, so the constructor must also
    // make room.
    AnsiStringBuilder bytes(withZero, 2);
    EXPECT_EQ(bytes.ToString(), withZero) << "bytes come out exactly as they went in";
    EXPECT_TRUE(bytes.InheritsFromClassName("AnsiStringBuilder"));
}

TEST(CLRStringBuilder, MemoryStreamWriteAndToArray) {
    MemoryStream ms(0);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ms.Write(data, 0, 5);
    EXPECT_EQ(ms.Capacity(), 5);
    EXPECT_EQ(ms.Length(), 5);
    EXPECT_EQ(ms.Position(), 5);
    EXPECT_EQ(ms.ToArray(), TBytes(data, data + 5));
    EXPECT_EQ(ms.Seek(0, 0), 0);
    // ToArray stops at the position, not at the length: after the seek to 0 it is empty though 5
    // bytes are stored.
    EXPECT_EQ(ms.ToArray(), TBytes{});
    ms.Write(TBytes{9, 9}, 1, 1);
    EXPECT_EQ(ms.Length(), 5) << "a write inside the data leaves the length";
    EXPECT_EQ(ms.GetBuffer()[0], 9);
}

TEST(CLRStringBuilder, MemoryStreamGrowthAndSeek) {
    MemoryStream ms(100);
    for (int i = 0; i < 100; ++i)
        ms.WriteByte(static_cast<uint8_t>(i));
    ms.WriteByte(0xFF);
    EXPECT_EQ(ms.Capacity(), 150);
    EXPECT_EQ(ms.Length(), 101);
    // Origin 2 counts back from the capacity of 150, not from the length of 101, so a positive
    // offset moves towards the start.
    EXPECT_EQ(ms.Seek(0, 2), 150);
    EXPECT_EQ(ms.Seek(-5, 0), 0);
    EXPECT_EQ(ms.Seek(1000, 0), 150);
    EXPECT_EQ(ms.Seek(-10, 1), 140);
    EXPECT_EQ(ms.Seek(3, 7), 140) << "an unknown origin leaves the position";
    // Extreme offsets clamp like any other; the sum must not overflow first.
    EXPECT_EQ(ms.Seek(INT32_MAX, 1), 150);
    EXPECT_EQ(ms.Seek(INT32_MIN, 2), 150);
    EXPECT_EQ(ms.Seek(INT32_MAX, 2), 0);
    EXPECT_EQ(ms.Seek(INT32_MIN, 1), 0);

    MemoryStream empty(0);
    // SetPosition extends length and capacity to reach its target, whereas Seek clamps to the
    // capacity.
    empty.SetPosition(10);
    EXPECT_EQ(empty.Length(), 10);
    EXPECT_EQ(empty.Capacity(), 10);
    empty.WriteByte(7);
    EXPECT_EQ(empty.Capacity(), 15);
    EXPECT_EQ(empty.GetBuffer()[10], 7);
}

TEST(CLRStringBuilder, MemoryStreamReads) {
    MemoryStream ms(8);
    ms.Write(TBytes{1, 2, 3, 4, 5, 6, 7, 8}, 0, 8);
    ms.Seek(6, 0);
    TBytes out(4, 0);
    EXPECT_EQ(ms.Read(out, 0, 0), 0);
    EXPECT_EQ(ms.Position(), 6);
    EXPECT_EQ(ms.Read(out, 0, 4), 2) << "a read near the end of the buffer returns fewer bytes";
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(ms.Read(out, 0, 4), 0);
    // At the end Read reports 0 bytes, but ReadByte has no such result to give and throws.
    EXPECT_THROW(ms.ReadByte(), EArgumentOutOfRangeException);
    ms.Seek(0, 0);
    EXPECT_EQ(ms.ReadByte(), 1);
    ms.Close();
    // Close drops the buffer, yet length and position keep their last values.
    EXPECT_EQ(ms.Capacity(), 0);
    EXPECT_EQ(ms.Length(), 8);
    EXPECT_EQ(ms.Position(), 1);
}

TEST(CLRStringBuilder, MemoryStreamReadsUpToTheCapacityNotTheLength) {
    // Deliberate: the read bound is the allocated buffer, so bytes between the length
    // and the capacity (zero here) are readable.
    MemoryStream ms(8);
    ms.Write(TBytes{1, 2, 3}, 0, 3);
    ms.Seek(0, 0);
    // The 0xEE filling shows that the zeros expected below were really copied from the stream.
    TBytes out(8, 0xEE);
    EXPECT_EQ(ms.Read(out, 0, 8), 8);
    EXPECT_EQ(out, (TBytes{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ms.Length(), 3);
}
