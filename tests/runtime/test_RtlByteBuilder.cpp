/*
 * These tests compare the bytes a TByteBuilder produces with lists written out by hand, so byte
 * order, width and sign are all pinned down. Plain writes append; length fields are opened first
 * and get their value once the body is finished, through either a callback or a scope object. The
 * remaining tests cover the rules around that: a length must fit its field, open fields close from
 * the inside out, and Patch may touch written bytes only. Error texts are compared word for word
 * through BuilderMessage.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "runtime/RtlByteBuilder.h"

using namespace tessaly;
using tessaly::testutil::B;

namespace {

// Turns an EByteBuilderError into its text for an exact comparison. A run that raises nothing
// yields "(no error)", which then shows up in the failed comparison; an exception of another type
// passes through to the test framework.
std::string BuilderMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const EByteBuilderError& e) {
        return e.Message();
    }
    return "(no error)";
}

} // namespace

// Multi-byte integer inputs have distinct bytes or a sign to extend, so a swapped order or a
// missing sign fill changes the result: -2 as 16 bits is 0xFFFE, written FE FF in little-endian
// order. WriteUInt24BE(0xFF010203) gives 1, 2, 3: the top byte is dropped without an error. The
// float rows spell out the IEEE 754 patterns, 0x3F800000 for 1.0f and 0xBFF0000000000000 for -1.0.
TEST(RtlByteBuilder, WritesEveryWidthInEitherOrder) {
    struct TCase {
        const char* name;
        std::function<void(TByteBuilder&)> write;
        std::vector<uint8_t> expected;
    };
    const std::vector<TCase> cases = {
        {"UInt8", [](TByteBuilder& b) { b.WriteUInt8(0x81); }, B({0x81})},
        {"Int8", [](TByteBuilder& b) { b.WriteInt8(-2); }, B({0xFE})},
        {"UInt16LE", [](TByteBuilder& b) { b.WriteUInt16LE(0x0102); }, B({2, 1})},
        {"UInt16BE", [](TByteBuilder& b) { b.WriteUInt16BE(0x0102); }, B({1, 2})},
        {"Int16LE", [](TByteBuilder& b) { b.WriteInt16LE(-2); }, B({0xFE, 0xFF})},
        {"Int16BE", [](TByteBuilder& b) { b.WriteInt16BE(-2); }, B({0xFF, 0xFE})},
        {"UInt24LE", [](TByteBuilder& b) { b.WriteUInt24LE(0x010203); }, B({3, 2, 1})},
        {"UInt24BE", [](TByteBuilder& b) { b.WriteUInt24BE(0xFF010203); }, B({1, 2, 3})},
        {"UInt32LE", [](TByteBuilder& b) { b.WriteUInt32LE(0x01020304); }, B({4, 3, 2, 1})},
        {"UInt32BE", [](TByteBuilder& b) { b.WriteUInt32BE(0x01020304); }, B({1, 2, 3, 4})},
        {"Int32LE", [](TByteBuilder& b) { b.WriteInt32LE(-2); }, B({0xFE, 0xFF, 0xFF, 0xFF})},
        {"Int32BE", [](TByteBuilder& b) { b.WriteInt32BE(-2); }, B({0xFF, 0xFF, 0xFF, 0xFE})},
        {"UInt64LE", [](TByteBuilder& b) { b.WriteUInt64LE(0x0102030405060708); },
         B({8, 7, 6, 5, 4, 3, 2, 1})},
        {"UInt64BE", [](TByteBuilder& b) { b.WriteUInt64BE(0x0102030405060708); },
         B({1, 2, 3, 4, 5, 6, 7, 8})},
        {"Int64LE", [](TByteBuilder& b) { b.WriteInt64LE(-2); },
         B({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"Int64BE", [](TByteBuilder& b) { b.WriteInt64BE(-2); },
         B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"Float32LE", [](TByteBuilder& b) { b.WriteFloat32LE(1.0f); }, B({0, 0, 0x80, 0x3F})},
        {"Float32BE", [](TByteBuilder& b) { b.WriteFloat32BE(1.0f); }, B({0x3F, 0x80, 0, 0})},
        {"Float64LE", [](TByteBuilder& b) { b.WriteFloat64LE(-1.0); }, B({0, 0, 0, 0, 0, 0, 0xF0, 0xBF})},
        {"Float64BE", [](TByteBuilder& b) { b.WriteFloat64BE(-1.0); }, B({0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TByteBuilder b;
        tc.write(b);
        EXPECT_EQ(b.Bytes(), tc.expected);
    }
}

// The body is two bytes, 7 and 8, so each prefix must hold 2: the count leaves out the prefix's
// own bytes. The callback form and the scope object have to give the same output.
TEST(RtlByteBuilder, PrefixOfEverySizeIsFilledWhenItsScopeCloses) {
    struct TCase {
        TLengthPrefix prefix;
        std::vector<uint8_t> expected;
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
        TByteBuilder b;
        b.Prefixed(tc.prefix, [&] { b.WriteUInt16BE(0x0708); });
        EXPECT_EQ(b.Bytes(), tc.expected);
        TByteBuilder s;
        {
            TByteBuilder::TPrefixScope scope = s.OpenPrefix(tc.prefix, "f");
            s.WriteUInt16BE(0x0708);
        } // closed by the end of the scope
        EXPECT_EQ(s.Bytes(), tc.expected);
        // What the builder writes, the cursor reads back as one field.
        TByteCursor c(s.Bytes());
        // This form of SubPrefixed also checks that the field was used up, so a prefix that
        // counted too few or too many bytes would fail here as well.
        c.SubPrefixed(tc.prefix, "f", [](TByteCursor& f) { EXPECT_EQ(f.ReadUInt16BE(), 0x0708); });
    }
}

TEST(RtlByteBuilder, NestedPrefixesAndBiasCountTheRightBytes) {
    // The builder appends to the caller's vector and keeps what is already there. The 0xEE shifts
    // later positions by one, so a length stored at an offset that ignored it would land on the
    // wrong bytes.
    std::vector<uint8_t> out = B({0xEE});
    TByteBuilder b(out);
    b.WriteUInt8(0x16);
    // The outer length is 8: two bytes for 0x0303, four for the inner prefix with "abc", and two
    // for the empty field, whose length stays 0. Inner prefixes therefore count towards the outer
    // field.
    b.Prefixed(lpUInt24BE, "handshake", [&] {
        b.WriteUInt16BE(0x0303);
        b.Prefixed(lpUInt8, "session id", [&] { b.WriteText("abc"); });
        b.Prefixed(lpUInt16BE, "empty", [] {});
    });
    EXPECT_EQ(out, B({0xEE, 0x16, 0, 0, 8, 3, 3, 3, 'a', 'b', 'c', 0, 0}));
    // A packet length that counts its whole header: type, status, then the length.
    TByteBuilder p;
    p.WriteUInt8(0x12);
    p.WriteUInt8(0x01);
    // The last argument is added to the measured body length. Seven zeros plus 4 make 11, and
    // since the prefix is big-endian its low byte is the one at index 3, after the two header
    // bytes and a zero.
    p.Prefixed(
        lpUInt16BE, "packet", [&] { p.WriteZeros(4 + 3); }, 4);
    EXPECT_EQ(p.Bytes()[3], 4 + 4 + 3);
}

TEST(RtlByteBuilder, FieldLongerThanItsPrefixIsRefused) {
    TByteBuilder b;
    // The size is known only once the callback has written its 256 bytes, so the refusal comes
    // when the field closes; 255 is the last length that fits one byte.
    EXPECT_EQ(BuilderMessage([&] { b.Prefixed(lpUInt8, "host name", [&] { b.WriteZeros(256); }); }),
              "host name is 256 bytes long; its length field holds at most 255");
    TByteBuilder fits;
    fits.Prefixed(lpUInt8, "host name", [&] { fits.WriteZeros(255); });
    EXPECT_EQ(fits.Bytes()[0], 255);
    TByteBuilder w;
    // 65536 is one more than 16 bits can hold. WriteLength refuses it before writing, which is why
    // the size is still 0.
    EXPECT_THROW(w.WriteLength(lpUInt16LE, 65536, "count"), EByteBuilderError);
    EXPECT_EQ(w.Size(), 0u);
    w.WriteLength(lpUInt24LE, 0xFFFFFF);
    EXPECT_EQ(w.Bytes(), B({0xFF, 0xFF, 0xFF}));
}

// The outer length includes the inner field, so it can't be settled while the inner one is open.
// Scope objects left to their destructors keep this order by themselves, because C++ destroys
// locals in reverse order of declaration.
TEST(RtlByteBuilder, ScopesCloseInnermostFirst) {
    TByteBuilder b;
    TByteBuilder::TPrefixScope outer = b.OpenPrefix(lpUInt8, "outer");
    TByteBuilder::TPrefixScope inner = b.OpenPrefix(lpUInt8, "inner");
    EXPECT_EQ(BuilderMessage([&] { outer.Close(); }),
              "Length field of outer closed while an inner field is open");
    inner.Close();
}

// Unwinding has to drop field "f" from the open ones, or "g" would count as nested in it. Just the
// last byte is compared, so whatever the abandoned field left in the buffer is not pinned down.
TEST(RtlByteBuilder, ExceptionInsideAFieldLeavesTheBuilderUsable) {
    TByteBuilder b;
    EXPECT_THROW(b.Prefixed(lpUInt8, "f", [] { throw EByteBuilderError("stop"); }), EByteBuilderError);
    b.Prefixed(lpUInt8, "g", [&] { b.WriteUInt8(1); });
    EXPECT_EQ(b.Bytes().back(), 1);
}

// Patch overwrites and doesn't extend. Two bytes at offset 2 end exactly at 4 and fit; at offset 3
// they would end at 5 and are refused.
TEST(RtlByteBuilder, PatchStaysInsideWrittenBytes) {
    TByteBuilder b;
    b.WriteZeros(4);
    b.Patch(2, B({7, 8}));
    EXPECT_EQ(b.Bytes(), B({0, 0, 7, 8}));
    EXPECT_EQ(BuilderMessage([&] {
                  b.Patch(3, B({1, 2}));
              }),
              "Cannot write 2 bytes at offset 3 of 4 written bytes");
    // Offset plus count wraps around to 0 here, so a bounds check that simply added the two would
    // let this through.
    EXPECT_THROW(b.Patch(size_t(-1), B({1})), EByteBuilderError);
    EXPECT_EQ(b.TakeBytes().size(), 4u);
}
