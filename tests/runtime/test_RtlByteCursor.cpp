/*
 * These tests read fixed byte lists through TByteCursor and check the value, the new position and
 * the exact error text. A read checks the bytes left before it moves, so a refused read leaves the
 * cursor where it was. Sub and SubPrefixed cut out child cursors that stop at the end of their
 * field, while offsets in messages still count from the outer buffer. A partial cursor run through
 * Attempt answers a short read with rsNeedMore and rewinds, so the caller can retry with more
 * data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "runtime/RtlByteCursor.h"

using namespace tessaly;
using tessaly::testutil::B;

namespace {

// The leading 0x81 makes signed big-endian reads negative, and the trailing 0x88 does the same for
// the 64-bit little-endian one. The shorter multi-byte little-endian reads end in 0x02, 0x03 or
// 0x04 and stay positive.
const std::vector<uint8_t> kEight = B({0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88});

// One row of the read table. Signed results are widened through int64_t before becoming uint64_t,
// so a single expected type serves all rows and sign extension is still tested: 0x8102 as a signed
// 16-bit value is -32510, stored as 0xFFFFFFFFFFFF8102.
struct TReadCase {
    const char* name;
    std::function<uint64_t(TByteCursor&)> read;
    // Serves twice: as the position expected after the read, and, less one, as the length of the
    // cursor that is too short for it.
    size_t width;
    uint64_t expected;
};

// Catches EByteCursorError alone, so an error raised through a caller's own raise function would
// not be turned into text here.
std::string CursorMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const EByteCursorError& e) {
        return e.Message();
    }
    return "(no error)";
}

// A separate exception type, so that a cursor which ignored the function it was given and raised
// EByteCursorError would fail the EXPECT_THROW checks.
TESSALY_DECLARE_EXCEPTION(ETestProtocolError, Exception)
[[noreturn]] void RaiseTestProtocolError(const std::string& message) {
    throw ETestProtocolError(message);
}

} // namespace

TEST(RtlByteCursor, ReadsEveryWidthInEitherOrder) {
    const std::vector<TReadCase> cases = {
        {"UInt8", [](TByteCursor& c) { return c.ReadUInt8(); }, 1, 0x81},
        {"Int8", [](TByteCursor& c) { return uint64_t(int64_t(c.ReadInt8())); }, 1, uint64_t(int64_t(-127))},
        {"UInt16LE", [](TByteCursor& c) { return c.ReadUInt16LE(); }, 2, 0x0281},
        {"UInt16BE", [](TByteCursor& c) { return c.ReadUInt16BE(); }, 2, 0x8102},
        {"Int16LE", [](TByteCursor& c) { return uint64_t(int64_t(c.ReadInt16LE())); }, 2, 0x0281},
        {"Int16BE", [](TByteCursor& c) { return uint64_t(int64_t(c.ReadInt16BE())); }, 2,
         uint64_t(int64_t(int16_t(0x8102)))},
        {"UInt24LE", [](TByteCursor& c) { return c.ReadUInt24LE(); }, 3, 0x030281},
        {"UInt24BE", [](TByteCursor& c) { return c.ReadUInt24BE(); }, 3, 0x810203},
        {"UInt32LE", [](TByteCursor& c) { return c.ReadUInt32LE(); }, 4, 0x04030281},
        {"UInt32BE", [](TByteCursor& c) { return c.ReadUInt32BE(); }, 4, 0x81020304},
        {"Int32LE", [](TByteCursor& c) { return uint64_t(int64_t(c.ReadInt32LE())); }, 4, 0x04030281},
        {"Int32BE", [](TByteCursor& c) { return uint64_t(int64_t(c.ReadInt32BE())); }, 4,
         uint64_t(int64_t(int32_t(0x81020304)))},
        {"UInt64LE", [](TByteCursor& c) { return c.ReadUInt64LE(); }, 8, 0x8807060504030281},
        {"UInt64BE", [](TByteCursor& c) { return c.ReadUInt64BE(); }, 8, 0x8102030405060788},
        {"Int64LE", [](TByteCursor& c) { return uint64_t(c.ReadInt64LE()); }, 8, 0x8807060504030281},
        {"Int64BE", [](TByteCursor& c) { return uint64_t(c.ReadInt64BE()); }, 8, 0x8102030405060788},
    };
    for (const TReadCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TByteCursor c(kEight);
        EXPECT_EQ(tc.read(c), tc.expected);
        EXPECT_EQ(c.Position(), tc.width);
        // One byte short: refused, and the cursor has not moved.
        TByteCursor shortCursor(kEight.data(), tc.width - 1);
        // For the one-byte reads this cursor has length 0, which covers the empty case too.
        EXPECT_THROW(tc.read(shortCursor), EByteCursorError);
        EXPECT_EQ(shortCursor.Position(), 0u);
    }
}

// Exact comparison is sound because 1.0 and -1.0 have exact binary forms. Both values come from
// one buffer, so the second read also shows that the 32-bit read moved by four bytes; the 64-bit
// value then starts at offset 4.
TEST(RtlByteCursor, ReadsFloatsBitForBit) {
    const std::vector<uint8_t> le = B({0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF});
    TByteCursor c(le);
    EXPECT_EQ(c.ReadFloat32LE(), 1.0f);
    EXPECT_EQ(c.ReadFloat64LE(), -1.0);
    const std::vector<uint8_t> be = B({0x3F, 0x80, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0});
    TByteCursor d(be);
    EXPECT_EQ(d.ReadFloat32BE(), 1.0f);
    EXPECT_EQ(d.ReadFloat64BE(), -1.0);
    EXPECT_TRUE(d.Empty());
}

TEST(RtlByteCursor, ShortReadNamesFieldOffsetAndCounts) {
    TByteCursor c(kEight);
    // Leaves two of the eight bytes. The two refused reads that follow both report offset 6, which
    // shows that neither moved the cursor.
    c.Skip(6);
    EXPECT_EQ(CursorMessage([&] { c.ReadUInt32BE("record length"); }),
              "Unexpected end of data in record length at offset 6: 4 bytes needed, 2 left");
    // With no field name passed, the message falls back to "data".
    EXPECT_EQ(CursorMessage([&] { c.ReadSpan(3); }),
              "Unexpected end of data in data at offset 6: 3 bytes needed, 2 left");
    EXPECT_EQ(c.ReadSpan(2).size(), 2u);
    // The cursor is at 8, and 8 plus this count wraps around to 7, so the count has to be compared
    // with the bytes left rather than added to the position. The number in the text is the largest
    // 64-bit size_t.
    EXPECT_EQ(CursorMessage([&] { c.Skip(size_t(-1), "skip"); }),
              "Unexpected end of data in skip at offset 8: 18446744073709551615 bytes needed, 0 left");
}

TEST(RtlByteCursor, RaisesTheUnitsOwnError) {
    // The third argument is the function the cursor calls to raise its errors, in place of its
    // default error type. One byte is too short for the 16-bit read, but as the refusal doesn't
    // move the cursor, Sub(1) can still take that byte.
    TByteCursor c(kEight.data(), 1, &RaiseTestProtocolError);
    EXPECT_THROW(c.ReadUInt16LE("status"), ETestProtocolError);
    // The child cursor takes over the raise function, for short reads and for ExpectEnd alike.
    TByteCursor sub = c.Sub(1, "token");
    EXPECT_THROW(sub.ReadUInt16LE(), ETestProtocolError);
    EXPECT_THROW(sub.ExpectEnd(), ETestProtocolError);
}

TEST(RtlByteCursor, ChildCursorHoldsTheFieldAndMustEndEmpty) {
    const std::vector<uint8_t> data = B({0xAA, 3, 1, 2, 3, 0xBB});
    TByteCursor c(data);
    c.Skip(1);
    // The 3 at offset 1 is the length, so the field covers offsets 2 to 4. After one byte is read,
    // two are left and the next offset is 3, as the messages below state. The child also keeps the
    // name "extension" for errors from reads that pass none.
    TByteCursor field = c.SubPrefixed(lpUInt8, "extension");
    EXPECT_EQ(c.ReadUInt8(), 0xBB); // the parent moved past the whole field
    EXPECT_EQ(field.ReadUInt8(), 1);
    EXPECT_EQ(CursorMessage([&] { field.ExpectEnd(); }), "2 unexpected bytes at the end of extension");
    // A read past the field's end is refused even though the parent holds more bytes;
    // the offset counts from the start of the outer buffer.
    EXPECT_EQ(CursorMessage([&] { field.ReadUInt32LE(); }),
              "Unexpected end of data in extension at offset 3: 4 bytes needed, 2 left");
    field.Skip(2);
    EXPECT_NO_THROW(field.ExpectEnd());
    // The scoped form checks the end for the caller.
    TByteCursor again(data);
    again.Skip(1);
    // The callback skips two of three bytes, and the leftover one raises after the callback
    // returns.
    EXPECT_EQ(
        CursorMessage([&] { again.SubPrefixed(lpUInt8, "extension", [](TByteCursor& f) { f.Skip(2); }); }),
        "1 unexpected bytes at the end of extension");
    TByteCursor whole(data);
    whole.Skip(1);
    whole.SubPrefixed(lpUInt8, "extension", [](TByteCursor& f) { EXPECT_EQ(f.ReadUInt24BE(), 0x010203u); });
    EXPECT_EQ(whole.Remaining(), 1u);
}

TEST(RtlByteCursor, LengthPrefixesOfEverySizeAndOrder) {
    struct TCase {
        TLengthPrefix prefix;
        std::vector<uint8_t> bytes;
    };
    const std::vector<TCase> cases = {
        {lpUInt8, B({2, 7, 8})},
        {lpUInt16LE, B({2, 0, 7, 8})},
        {lpUInt16BE, B({0, 2, 7, 8})},
        {lpUInt24LE, B({2, 0, 0, 7, 8})},
        {lpUInt24BE, B({0, 0, 2, 7, 8})},
        {lpUInt32LE, B({2, 0, 0, 0, 7, 8})},
        {lpUInt32BE, B({0, 0, 0, 2, 7, 8})},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(int(tc.prefix));
        TByteCursor c(tc.bytes);
        TByteCursor f = c.SubPrefixed(tc.prefix, "f");
        EXPECT_EQ(f.ReadUInt16BE(), 0x0708);
        EXPECT_TRUE(c.Empty());
        // The same prefix claiming one byte more than is there.
        std::vector<uint8_t> longer = tc.bytes;
        // Raises the length from 2 to 3 in its lowest byte, which is the last prefix byte in
        // big-endian order, index 2 for lpUInt24BE, and the first in little-endian order. The
        // one-byte prefix takes the index 0 branch.
        longer[tc.prefix == lpUInt16BE || tc.prefix == lpUInt24BE || tc.prefix == lpUInt32BE
                   ? LengthPrefixSize(tc.prefix) - 1
                   : 0] = 3;
        TByteCursor d(longer);
        EXPECT_THROW(d.SubPrefixed(tc.prefix, "f"), EByteCursorError);
    }
}

TEST(RtlByteCursor, PartialCursorAsksForMoreAndRewinds) {
    std::vector<uint8_t> stream = B({0x04, 0x00, 0x05, 0xAA});
    // Attempt may run this again from the first byte after a rewind, so a record's results should
    // be kept only once it returns. The caller's type is assigned after the whole record has been
    // parsed.
    auto parseRecord = [](TByteCursor& c) {
        const uint8_t type = c.ReadUInt8("type");
        c.SubPrefixed(lpUInt16BE, "record", [](TByteCursor& body) { body.Skip(body.Remaining()); });
        return type;
    };
    TByteCursor c(stream);
    c.SetPartial(true);
    uint8_t type = 0;
    // The prefix announces five bytes and one has arrived.
    EXPECT_EQ(c.Attempt([&](TByteCursor& r) { type = parseRecord(r); }), rsNeedMore);
    EXPECT_EQ(c.Position(), 0u);
    // Growing the vector may move its storage, so a new cursor is built over it and the old one is
    // not used again. The body is now AA 1 2 3 4, and the 0x09 is left over as the one remaining
    // byte.
    stream.insert(stream.end(), {1, 2, 3, 4, 0x09});
    TByteCursor more(stream);
    more.SetPartial(true);
    EXPECT_EQ(more.Attempt([&](TByteCursor& r) { type = parseRecord(r); }), rsDone);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(more.Remaining(), 1u);
    // Once a field has arrived whole, a read past its end is malformed, not "more".
    const std::vector<uint8_t> bad = B({0x00, 0x01, 0xFF, 0x00});
    TByteCursor b(bad);
    b.SetPartial(true);
    // The field holds just the 0xFF, although another byte follows it in the buffer. A child cut
    // from a partial cursor is thus complete in itself, and its short read must leave Attempt as
    // an error.
    EXPECT_THROW(b.Attempt([](TByteCursor& r) { r.SubPrefixed(lpUInt16BE, "record").ReadUInt16LE(); }),
                 EByteCursorError);
    // A complete cursor raises on a short read inside Attempt as anywhere else.
    TByteCursor whole(stream.data(), 2);
    // Two bytes hold the type and half of the 16-bit length. SetPartial was not called, so there
    // is no rsNeedMore.
    EXPECT_THROW(whole.Attempt([&](TByteCursor& r) { parseRecord(r); }), EByteCursorError);
}

// A copy has its own position over the same bytes, which makes it usable for looking ahead. The
// reads of 3 and 2 bytes then leave three in Rest().
TEST(RtlByteCursor, CopyPeeksWithoutMoving) {
    TByteCursor c(kEight);
    TByteCursor peek = c;
    EXPECT_EQ(peek.ReadUInt16BE(), 0x8102);
    EXPECT_EQ(c.Position(), 0u);
    EXPECT_EQ(c.ReadBytes(3), B({0x81, 0x02, 0x03}));
    uint8_t out[2];
    c.ReadInto(out, 2);
    EXPECT_EQ(out[1], 0x05);
    EXPECT_EQ(c.Rest().size(), 3u);
    TByteCursor empty;
    EXPECT_TRUE(empty.Empty());
    // Reading zero bytes is allowed even on a cursor without data; reading one is refused.
    EXPECT_EQ(empty.ReadSpan(0).size(), 0u);
    EXPECT_THROW(empty.ReadUInt8(), EByteCursorError);
}
