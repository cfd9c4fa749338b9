/*
 * Exercises memory, byte array and file streams through one shared interface. Reads, writes and
 * seeks all move a single position, so most tests set it explicitly before the next step. Read and
 * Write return the count moved, while ReadBuffer and WriteBuffer raise unless the full count is
 * moved.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/RtlStreams.h"

using namespace tessaly;

namespace {

// The process id keeps parallel runs apart, and the two bytes C3 A9 put a non-ASCII character in
// the name.
std::string TempName(const char* tag) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "/tmp/tessaly_streams_%d_%s_\xC3\xA9.bin", static_cast<int>(::getpid()),
                  tag);
    return buf;
}

} // namespace

TEST(RtlStreams, MemoryStreamWritesReadsAndSeeks) {
    TMemoryStream s;
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(s.Write(data, 5), 5);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5);
    // Two back from the end of five bytes is position 3, so only the values 4 and 5 remain to be
    // read.
    EXPECT_EQ(s.Seek(int64_t(-2), soEnd), 3);
    uint8_t out[4] = {};
    EXPECT_EQ(s.Read(out, 4), 2) << "a read near the end moves only what is there";
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(s.Read(out, 4), 0);
    EXPECT_EQ(s.Seek(int32_t(1), soFromBeginning), 1);
    EXPECT_EQ(s.Read(out, 0), 0);
    EXPECT_EQ(s.Position(), 1);
}

TEST(RtlStreams, ReadBufferRaisesOnShortRead) {
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    s.SetPosition(0);
    char out[4];
    EXPECT_THROW(s.ReadBuffer(out, 4), EReadError);
    // Set again because the short read may already have moved the position.
    s.SetPosition(0);
    EXPECT_NO_THROW(s.ReadBuffer(out, 3));
    try {
        s.ReadBuffer(out, 1);
        FAIL();
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
}

TEST(RtlStreams, WritePastEndAfterSeekZeroFillsTheGap) {
    TMemoryStream s;
    s.WriteBuffer("ab", 2);
    // Seeking past the end does not grow the stream. The write at 5 makes the size 6 and fills
    // bytes 2 to 4 with zeros.
    s.SetPosition(5);
    s.WriteBuffer("z", 1);
    ASSERT_EQ(s.Size(), 6);
    const auto* m = static_cast<const uint8_t*>(s.Memory());
    EXPECT_EQ(m[2], 0);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 'z');
}

// Positions are the caller's numbers: a seek or a write whose end passes the 64-bit
// range is a stream error, not an overflow of the position.
TEST(RtlStreams, MemoryStreamRefusesPositionsBeyondTheRange) {
    TMemoryStream s;
    s.WriteBuffer("ab", 2);
    // The largest position can be set; only moving beyond it raises.
    s.Seek(INT64_MAX, soBeginning);
    EXPECT_THROW(s.Seek(int64_t(1), soCurrent), EStreamError);
    EXPECT_THROW(s.Seek(INT64_MAX, soEnd), EStreamError);
    EXPECT_EQ(s.Write("z", 1), 0) << "no room is made for a write that ends past the range";
    // Negative positions are accepted as well, so the lower end of the range is tested the same
    // way.
    s.Seek(INT64_MIN, soBeginning);
    EXPECT_THROW(s.Seek(int64_t(-1), soCurrent), EStreamError);
    EXPECT_EQ(s.Seek(int64_t(0), soBeginning), 0);
    EXPECT_EQ(s.Size(), 2);
}

TEST(RtlStreams, SetSizeTruncatesAndClampsPosition) {
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    s.SetSize(2);
    EXPECT_EQ(s.Size(), 2);
    EXPECT_EQ(s.Position(), 2);
    // Reuses the room left by the cut, where the old "cd" could otherwise show up again.
    s.SetSize(4);
    const auto* m = static_cast<const uint8_t*>(s.Memory());
    EXPECT_EQ(m[2], 0) << "growing the size exposes zeros, not the cut bytes";
}

TEST(RtlStreams, BytesStreamHandsBackItsStorage) {
    // A stream built from existing bytes starts at position 0, not at the end as after writing
    // them.
    TBytesStream s(TBytes{9, 8, 7});
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(s.Position(), 0);
    uint8_t b;
    s.ReadBuffer(&b, 1);
    EXPECT_EQ(b, 9);
    s.Seek(int64_t(0), soEnd);
    s.WriteBuffer("\x01\x02", 2);
    EXPECT_EQ(s.BytesCopy(), (TBytes{9, 8, 7, 1, 2}));
    // Bytes() may return more than the size because it can include spare capacity. BytesCopy() has
    // exactly the written bytes.
    EXPECT_GE(s.Bytes().size(), 5u);
}

TEST(RtlStreams, CopyFromWholeSourceStartsAtItsBeginning) {
    TMemoryStream src;
    src.WriteBuffer("hello", 5);
    TBytesStream dst;
    // A count of 0 means the whole source and rewinds it first; its position was 5 after the
    // write.
    EXPECT_EQ(dst.CopyFrom(src, 0), 5);
    EXPECT_EQ(dst.BytesCopy(), (TBytes{'h', 'e', 'l', 'l', 'o'}));
    src.SetPosition(3);
    // From position 3 only two bytes are left, so asking for three raises.
    EXPECT_THROW(dst.CopyFrom(src, 3), EReadError);
}

TEST(RtlStreams, FileStreamRoundTripWithUtf8Name) {
    const std::string name = TempName("rt");
    {
        // The block closes the file before it is opened again below with writing by others denied.
        TFileStream f(name, fmCreate);
        f.WriteBuffer("0123456789", 10);
        EXPECT_EQ(f.Size(), 10);
        f.SetSize(8);
        EXPECT_EQ(f.Size(), 8);
    }
    {
        TFileStream f(name, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(f.Size(), 8);
        f.Seek(int64_t(2), soBeginning);
        char out[6];
        f.ReadBuffer(out, 6);
        EXPECT_EQ(std::string(out, 6), "234567");
        EXPECT_THROW(f.ReadBuffer(out, 1), EReadError);
        EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError) << "a read-only file refuses writes";
    }
    TMemoryStream m;
    m.LoadFromFile(name);
    EXPECT_EQ(m.Size(), 8);
    ::unlink(name.c_str());
}

TEST(RtlStreams, FileStreamOpenErrorsNameTheFile) {
    // The missing directory makes both opening and creating fail.
    const std::string name = "/nonexistent-dir/x.bin";
    try {
        TFileStream f(name, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        // rfind with position 0 tests for a prefix, as the rest of the message is not fixed here.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"/nonexistent-dir/x.bin\". ", 0), 0u)
            << e.what();
    }
    EXPECT_THROW(TFileStream(name, fmCreate), EFCreateError);
}
