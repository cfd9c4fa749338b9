// The read buffer over scripted packets: pages, values across packets and pages,
// peeking, token ends, texts, and the end of a message.

#include <gtest/gtest.h>

#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using testutil::TScriptedContext;

constexpr int32_t Page = TTDSReadMemoryStream::PageDataSize;

TBytes Pattern(size_t n) {
    TBytes b(n);
    // Adding i >> 8 makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 256 is 1.
    // Without it, data shifted by 256 bytes would compare equal.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + (i >> 8));
    return b;
}

TEST(TTDSReadMemoryStream, ThreePacketsOf30000BytesFillOnePageAndStartTheNext) {
    auto c = TScriptedContext::New();
    const TBytes message = Pattern(90000);
    // The sizes listed cut off the first packets and the remainder forms the last one, here
    // another 30000 bytes.
    c->Script(message, {30000, 30000});
    TTDSReadMemoryStream& r = c->ReadStream();
    // The result tells whether the message is complete, so it turns true with the third packet.
    EXPECT_FALSE(r.LoadPacket());
    EXPECT_FALSE(r.LoadPacket());
    EXPECT_TRUE(r.LoadPacket());
    EXPECT_EQ(r.PageCount(), 2);
    EXPECT_EQ(r.GetSize(), 90000);
    TBytes got(90000);
    r.ReadBuf(got.data(), 90000);
    EXPECT_EQ(got, message);
    EXPECT_FALSE(r.HasData());
}

TEST(TTDSReadMemoryStream, ReadsValuesThatSpanPackets) {
    auto c = TScriptedContext::New();
    // An int split 2/2 over two packets, then a double and a text split 1/7 and 3/3.
    c->Script({0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x02, 0x00, 'a', 0, 'b', 0}, {2, 5, 8});
    TTDSReadMemoryStream& r = c->ReadStream();
    EXPECT_EQ(r.ReadInt32(), 0x04030201);
    // The packets end at offsets 2, 7, 15 and 18, so the double at offsets 4 to 11 has three bytes
    // in the second packet and five in the third.
    EXPECT_EQ(r.ReadDouble(), 1.0);
    EXPECT_EQ(r.ReadUSVarChar(false), "ab");
    // Packets are fetched by the reads themselves; the text needs the fourth, which holds the last
    // 3 bytes.
    EXPECT_EQ(c->Received, 4);
}

TEST(TTDSReadMemoryStream, DecodesTheSameAtEveryPacketBoundary) {
    TBytes message = {0x7F, 0xFF, 0x01, 0x00, 0x34, 0x12, 0x03, 'x',  'y',  'z',  0x02, 0x00,
                      0x41, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The first cut takes every position, so each value is split at each of its bytes. Zero-length
    // pieces occur too, when a is 0 or b equals a.
    for (size_t a = 0; a <= message.size(); ++a) {
        for (size_t b = a; b <= message.size(); b += 3) {
            auto c = TScriptedContext::New();
            c->Script(message, {a, b - a});
            TTDSReadMemoryStream& r = c->ReadStream();
            SCOPED_TRACE(testing::Message() << "cut at " << a << " and " << b);
            EXPECT_EQ(r.ReadByte(), 0x7F);
            EXPECT_EQ(r.ReadShortInt(), -1);
            EXPECT_EQ(r.ReadSmallInt(), 1);
            EXPECT_EQ(r.ReadWord(), 0x1234);
            EXPECT_EQ(r.ReadBVarChar(true), "xyz");
            // The length 2 counts characters, not bytes: 'A' and a NUL, four bytes in all. The
            // trailing NUL is dropped from the result.
            EXPECT_EQ(r.ReadUSVarChar(false), "A");
            EXPECT_EQ(r.ReadUInt64(), 0x8877665544332211ull);
            // 1 + 1 + 2 + 2 + 4 + 6 + 8 = 24, so the reads use up the message exactly.
            EXPECT_EQ(r.GetPosition(), int64_t(message.size()));
        }
    }
}

TEST(TTDSReadMemoryStream, ReleasesAPageOnlyOnceTheReadLeavesIt) {
    auto c = TScriptedContext::New();
    const TBytes message = Pattern(3 * size_t(Page));
    c->Script(message, {size_t(Page), size_t(Page)});
    TTDSReadMemoryStream& r = c->ReadStream();
    // Consumes exactly one page. The switch to the next page waits until another byte is wanted,
    // which is why the position is checked before and after the next read.
    r.Skip(Page);
    EXPECT_EQ(r.GetPosition(), Page); // still at the end of the first page
    EXPECT_EQ(r.ReadByte(), message[size_t(Page)]);
    EXPECT_EQ(r.GetPosition(), Page + 1);
    EXPECT_TRUE(r.PageHeld(0)); // the first page stays for the next message
    // The position goes from Page + 1 to 2 * Page, the end of the second page, which is still
    // held. Only the read below enters the third page and releases the second.
    r.Skip(Page - 1);
    EXPECT_TRUE(r.PageHeld(1));
    EXPECT_EQ(r.ReadByte(), message[2 * size_t(Page)]);
    EXPECT_FALSE(r.PageHeld(1));
    EXPECT_TRUE(r.PageHeld(2));
}

TEST(TTDSReadMemoryStream, PeeksAcrossAPageWithoutMovingOrReleasing) {
    auto c = TScriptedContext::New();
    const TBytes message = Pattern(3 * size_t(Page));
    c->Script(message, {size_t(Page), size_t(Page)});
    TTDSReadMemoryStream& r = c->ReadStream();
    r.Skip(Page + 10); // inside the second page
    const int64_t at = r.GetPosition();
    uint8_t four[4];
    // The offset counts from the read position: Page + 10 + Page - 12 = 2 * Page - 2, so two bytes
    // come from the second page and two from the third.
    r.Peek(four, 4, Page - 12); // crosses into the third page
    EXPECT_EQ(r.GetPosition(), at);
    EXPECT_TRUE(r.PageHeld(1));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(four[i], message[size_t(at + Page - 12 + i)]);
    EXPECT_EQ(r.PeekByte(), message[size_t(at)]);
    EXPECT_EQ(r.ReadByte(), message[size_t(at)]);
}

TEST(TTDSReadMemoryStream, SkipsToTheTokenEndOnlyForward) {
    auto c = TScriptedContext::New();
    c->Script(Pattern(100), {});
    TTDSReadMemoryStream& r = c->ReadStream();
    // No token end has been set, so nothing moves.
    r.SkipToTokenEnd();
    EXPECT_EQ(r.GetPosition(), 0);
    r.Skip(10);
    // Token ends are absolute positions. This one lies behind the read position 10, so the skip
    // does not go back, but it still uses up the mark and leaves -1.
    r.SetTokenEnd(5);
    r.SkipToTokenEnd();
    EXPECT_EQ(r.GetPosition(), 10);
    EXPECT_EQ(r.TokenEnd(), -1);
    r.SetTokenEnd(40);
    r.SkipToTokenEnd();
    EXPECT_EQ(r.GetPosition(), 40);
}

TEST(TTDSReadMemoryStream, ReadsTextsAndByteArrays) {
    auto c = TScriptedContext::New();
    // US_VARCHAR lengths count characters here: 04 00 is followed by eight bytes. The US_VARBYTE
    // length at the end counts bytes.
    c->Script({0x00, 0x00,                                       // empty US_VARCHAR
               0x04, 0x00, 'a',  0,    'b',  0,    0,   0, 0, 0, // "ab" padded with two NULs
               0x03, 0x00, 'a',  0,    0,    0,    'b', 0,       // a NUL inside the text stays
               0x02, 0x00, 0xAC, 0x20, 0x3D, 0xD8,               // U+20AC, then half a pair
               0x00,                                             // empty B_VARBYTE
               0x02, 0x00, 0x09, 0x08},                          // US_VARBYTE of two bytes
              {});
    TTDSReadMemoryStream& r = c->ReadStream();
    EXPECT_EQ(r.ReadUSVarChar(false), "");
    EXPECT_EQ(r.GetPosition(), 2);
    EXPECT_EQ(r.ReadUSVarChar(false), "ab");
    // Just trailing NULs are trimmed. The expected string needs its explicit length, since a plain
    // literal would stop at the inner NUL.
    EXPECT_EQ(r.ReadUSVarChar(false), std::string("a\0b", 3));
    const std::string euro = r.ReadUSVarChar(false);
    // Only the three UTF-8 bytes of U+20AC are compared; what the unpaired half turns into is left
    // open.
    EXPECT_EQ(euro.substr(0, 3), "\xE2\x82\xAC");
    EXPECT_TRUE(r.ReadBVarByte().empty());
    EXPECT_EQ(r.ReadUSVarByte(), (TBytes{9, 8}));
}

TEST(TTDSReadMemoryStream, ClearKeepsOneEmptyPage) {
    auto c = TScriptedContext::New();
    c->Script(Pattern(4 * size_t(Page) + 10), {});
    TTDSReadMemoryStream& r = c->ReadStream();
    // Loads every packet without consuming any data, so the skip below still starts at position 0.
    // Four full pages and 10 bytes make five pages.
    r.ReadToEnd();
    EXPECT_EQ(r.PageCount(), 5);
    r.Skip(2 * Page);
    r.Clear();
    EXPECT_EQ(r.PageCount(), 1);
    EXPECT_EQ(r.GetPosition(), 0);
    EXPECT_EQ(r.GetSize(), 0);
    EXPECT_FALSE(r.HasData());
}

TEST(TTDSReadMemoryStream, RefusesToReadPastTheEndOfAMessage) {
    auto c = TScriptedContext::New();
    c->Script({1, 2, 3}, {1});
    TTDSReadMemoryStream& r = c->ReadStream();
    // Takes one byte from each of the two packets, leaving a single byte for the next read, which
    // needs two.
    EXPECT_EQ(r.ReadWord(), 0x0201);
    try {
        r.ReadWord();
        FAIL() << "read past the end";
    } catch (const ETDSProtocolError& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SUnexpectedEndOfMessage);
    }
    uint8_t b[2];
    // Peeking follows the same rule as reading: one byte is left and two are asked for.
    EXPECT_THROW(r.Peek(b, 2, 0), ETDSProtocolError);
    EXPECT_TRUE(c->Packets.empty()); // nothing more was asked of the transport
}

TEST(TTDSReadMemoryStream, DiscardsTheRestOfAMessage) {
    auto c = TScriptedContext::New();
    c->Script(Pattern(5000), {1000, 1000});
    TTDSReadMemoryStream& r = c->ReadStream();
    EXPECT_FALSE(r.LoadPacket());
    r.SkipToEnd();
    EXPECT_TRUE(c->ResponseComplete());
    // The later packets of 1000 and 3000 bytes are received but not added, so the size stays that
    // of the first one.
    EXPECT_EQ(r.GetSize(), 1000);
    EXPECT_TRUE(r.LoadPacket()); // a complete message receives nothing more
}

TEST(TTDSReadMemoryStream, AReceiveFailurePassesOnAndEndsTheMessage) {
    auto c = TScriptedContext::New();
    // The packet is not marked as the last and none follows it, so the third read goes to the
    // transport and fails there.
    c->Packets.push_back({{1, 2}, false});
    TTDSReadMemoryStream& r = c->ReadStream();
    EXPECT_EQ(r.ReadByte(), 1);
    EXPECT_EQ(r.ReadByte(), 2);
    EXPECT_THROW(r.ReadByte(), SocketException); // no protocol: no event to hand it to
    // The failure also ends the response; otherwise the context would go on waiting for a reply
    // that cannot come.
    EXPECT_TRUE(c->ResponseComplete());
}

} // namespace
} // namespace tessaly
