/*
 * Checks the two message types the TLS code builds and parses with: a handshake message that is
 * either a growing writer or a read-only view into shared bytes, and a record buffer that such
 * views point into. The writer tests compare exact bytes, capacities and positions; the reader
 * tests check where a view stops and which error it raises. The rebuild test joins both: record
 * headers are walked by offset, each handshake message is viewed in place, copied through a writer
 * and compared with the bytes it came from. Expected values are mostly literal arrays, so a change
 * in layout or growth shows up here first.
 */
#include "tls/HxSSLMessages.h"

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "tls/HxCipherSuites.h"

using namespace tessaly;
using tessaly::testutil::ExpectHxError;
using tessaly::testutil::HexList;

namespace {

// Copies the bytes into a new shared buffer, so a test can go on changing its own array between
// calls without touching a view made earlier.
TSharedBytes Shared(const TBytes& bytes) {
    return std::make_shared<TBytes>(bytes);
}

// Bytes 1, 8, 15, 22 and so on, wrapping at 256. As 7 is odd, the sequence repeats only after 256
// bytes, so a copy that starts at the wrong offset nearby gives different content.
TBytes Pattern(size_t n) {
    TBytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

} // namespace

TEST(HxSSLMessages, FreshMessageHasAnEmptyBody) {
    THandshakeMessage m;
    // Four bytes are set aside for the header (type, then a 24-bit length), so an empty message
    // already stands at position 4.
    EXPECT_EQ(m.WritePosition(), 4);
    EXPECT_EQ(m.Capacity(), 18432);
    m.Init(htFinished);
    m.WriteHeader();
    EXPECT_EQ(m.MessageBytes(), TBytes({20, 0, 0, 0}));
    // Only the low three bytes fit: 0x01020304 is written as 2, 3, 4. The body then comes to 3 + 1
    // + 2 + 4 + 8 = 18 bytes, the length expected in the header below.
    m.WriteUInt24(0x01020304);
    m.WriteUInt8(0xAB);
    m.WriteUInt16(0xCDEF);
    m.WriteUInt32(0x11223344);
    m.WriteInt64(-2);
    // The length is taken from what has been written so far, so the header has to be written again
    // after the body. The earlier call did not move the write position, or the body would not
    // start at byte 4.
    m.WriteHeader();
    EXPECT_EQ(m.MessageBytes(), TBytes({20,   0,    0,    18,   2,    3,    4,    0xAB, 0xCD, 0xEF, 0x11,
                                        0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    // Init makes the message reusable: the 18 body bytes no longer count and the length is 0
    // again.
    m.Init(htClientHello);
    m.WriteHeader();
    EXPECT_EQ(m.MessageBytes(), TBytes({1, 0, 0, 0}));
    EXPECT_EQ(m.Capacity(), 18432);
}

TEST(HxSSLMessages, VectorWritersCutToThePrefixWidth) {
    THandshakeMessage m;
    // 300 does not fit an 8-bit prefix and is cut to 300 mod 256 = 44. The data is cut to the same
    // 44 bytes, so prefix and content still agree and the body is 45 long.
    m.WriteVector8(Pattern(300));
    TBytes expected{44};
    const TBytes head = Pattern(44);
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(m.BodyLength(), 45);
    EXPECT_EQ(TBytes(m.Data().begin() + 4, m.Data().begin() + 49), expected);

    m.Init(htCertificate);
    m.WriteVector8(TBytes());
    m.WriteVector16(TBytes());
    m.WriteVector24(TBytes{9});
    // 65539 mod 65536 = 3, so the prefix is 0, 3 and just the first three pattern bytes 1, 8, 15
    // follow.
    m.WriteVector16(Pattern(65536 + 3));
    EXPECT_EQ(m.BodyLength(), 1 + 2 + 4 + 2 + 3);
    EXPECT_EQ(TBytes(m.Data().begin() + 4, m.Data().begin() + 16),
              TBytes({0, 0, 0, 0, 0, 1, 9, 0, 3, 1, 8, 15}));

    // Writers of values of outside size refuse what their prefix cannot express.
    EXPECT_NO_THROW(CheckVectorLength(TBytes(255), 1));
    ExpectHxError([] { CheckVectorLength(TBytes(256), 1); }, seInvalidInputArgs);
    EXPECT_NO_THROW(CheckVectorLength(TBytes(65535), 2));
    ExpectHxError([] { CheckVectorLength(TBytes(65536), 2); }, seInvalidInputArgs);
    // The width itself is checked too: 4 is refused although one byte of data would fit.
    ExpectHxError([] { CheckVectorLength(TBytes(1), 4); }, seInvalidInputArgs);
}

TEST(HxSSLMessages, GrowthSteps) {
    // The four header bytes count: 4 + 18428 just fills 18432, one byte more adds a step of 8192
    // (26624). When a step is not enough the size becomes exactly what is needed, as with 4 +
    // 30000 = 30004, or 4 + 18433 + 20000 = 38437 after a first step to 26624.
    struct {
        std::vector<int32_t> Writes;
        int32_t Capacity;
    } cases[] = {{{18428}, 18432}, {{18429}, 26624},        {{20000}, 26624},
                 {{30000}, 30004}, {{18433, 20000}, 38437}, {{0, -5}, 18432}};
    for (const auto& c : cases) {
        THandshakeMessage m;
        int32_t written = 0;
        for (int32_t n : c.Writes) {
            m.Reserve(n);
            // Zero and negative reservations change neither position nor capacity, so they add
            // nothing to the expected sum.
            written += n > 0 ? n : 0;
        }
        EXPECT_EQ(m.Capacity(), c.Capacity) << c.Writes[0];
        EXPECT_EQ(m.WritePosition(), 4 + written);
        EXPECT_EQ(static_cast<int32_t>(m.Data().size()), c.Capacity);
    }
    THandshakeMessage m;
    m.WriteBytes(Pattern(20000));
    // Takes source bytes 2 to 4, which land at 4 + 20000 = 20004; the zero count after it adds
    // nothing, leaving a body of 20003.
    m.WriteBuffer(Pattern(10), 2, 3);
    m.WriteBuffer(Pattern(10), 2, 0);
    EXPECT_EQ(m.Data()[20004], Pattern(10)[2]);
    EXPECT_EQ(m.BodyLength(), 20003);
    // A negative start, a range ending at 11 of 10 bytes, and a count larger than the source.
    for (auto range : {std::pair{-1, 2}, std::pair{8, 3}, std::pair{0, 11}})
        ExpectHxError([&] { m.WriteBuffer(Pattern(10), range.first, range.second); }, seInvalidInputArgs);
}

TEST(HxSSLMessages, PutsStayInsideTheWrittenBytes) {
    THandshakeMessage m;
    m.WriteUInt32(0);
    const int32_t end = m.WritePosition();
    // The written bytes end at 8, so a two-byte put may start at 6 at the latest. INT32_MAX is
    // there because adding the width to it would overflow a 32-bit sum.
    for (int32_t position : {end, end - 1, -1, INT32_MAX})
        ExpectHxError([&] { m.PutUInt16(0xBEEF, position); }, seInvalidInputArgs);
    ExpectHxError([&] { m.PutUInt24(1, end - 2); }, seInvalidInputArgs);
    ExpectHxError([&] { m.PutUInt8(1, end); }, seInvalidInputArgs);
    // The puts overlap on purpose: BE EF goes to 6 and 7, then 0A 0B 0C to 4 to 6 replaces BE,
    // then 77 replaces 0A. The write position stays where it was.
    m.PutUInt16(0xBEEF, end - 2);
    m.PutUInt24(0x0A0B0C, end - 4);
    m.PutUInt8(0x77, 4);
    EXPECT_EQ(TBytes(m.Data().begin() + 4, m.Data().begin() + 8), TBytes({0x77, 0x0B, 0x0C, 0xEF}));
    EXPECT_EQ(m.WritePosition(), end);
}

TEST(HxSSLMessages, ReadersStopAtTheEnd) {
    // Two messages in one record: each view reads its own body only.
    const TSharedBytes record = Shared({2, 0, 0, 3, 3, 3, 0x7F, 14, 0, 0, 0, 99});
    auto first = THandshakeMessage::CreateFromBuffer(record, 0);
    EXPECT_EQ(first->MessageType(), htServerHello);
    EXPECT_EQ(first->Remaining(), 3);
    EXPECT_EQ(first->ReadUInt16(), 0x0303);
    const int32_t at = first->ReadPosition();
    // One byte is left and two are asked for. The failed read must leave the position alone, so
    // that the last byte can still be read below.
    ExpectHxError([&] { first->ReadUInt16(); }, seInvalidMessage);
    EXPECT_EQ(first->ReadPosition(), at);
    for (int32_t count : {-1, 2, INT32_MAX}) {
        ExpectHxError([&] { first->ReadBytes(count); }, seInvalidMessage);
        ExpectHxError([&] { first->Skip(count); }, seInvalidMessage);
    }
    EXPECT_EQ(first->ReadBytes(0), TBytes());
    TBytes dest(2);
    // A destination that is too small is the caller's error and gives seInvalidInputArgs; a count
    // the message cannot supply gives seInvalidMessage.
    ExpectHxError([&] { first->ReadBuffer(dest, 2, 1); }, seInvalidInputArgs);
    ExpectHxError([&] { first->ReadBuffer(dest, 0, -1); }, seInvalidMessage);
    first->ReadBuffer(dest, 1, 1);
    EXPECT_EQ(dest, TBytes({0, 0x7F}));
    EXPECT_EQ(first->Remaining(), 0);
    ExpectHxError([&] { first->ReadUInt8(); }, seInvalidMessage);

    auto second = THandshakeMessage::CreateFromBuffer(record, 7);
    EXPECT_EQ(second->MessageType(), htServerHelloDone);
    EXPECT_EQ(second->Remaining(), 0);
    // The view has no writable room of its own, hence capacity 0, while its write position still
    // marks the end of its body.
    EXPECT_EQ(second->Capacity(), 0);
    EXPECT_EQ(second->SharedData(), record) << "a view shares the record's bytes";
    // A view belongs to the record: no write reaches its bytes.
    ExpectHxError([&] { second->WriteUInt8(1); }, seInvalidInputArgs);
    ExpectHxError([&] { second->Reserve(1); }, seInvalidInputArgs);
    ExpectHxError([&] { second->WriteHeader(); }, seInvalidInputArgs);
    EXPECT_EQ(*record, TBytes({2, 0, 0, 3, 3, 3, 0x7F, 14, 0, 0, 0, 99}));
}

TEST(HxSSLMessages, ViewsRefuseHeadersAndBodiesOutsideTheBytes) {
    TBytes ten(10, 0);
    // Byte 3 is the low byte of the length: 4 + 7 = 11 passes the end of ten bytes, while 4 + 6
    // fits exactly.
    ten[3] = 7;
    ExpectHxError([&] { THandshakeMessage::CreateFromBuffer(Shared(ten), 0); }, seInvalidInputArgs);
    ten[3] = 6;
    auto ok = THandshakeMessage::CreateFromBuffer(Shared(ten), 0);
    EXPECT_EQ(ok->Remaining(), 6);
    EXPECT_EQ(ok->BodyOffset(), 4);
    for (int32_t offset : {7, 10, 11, -1, INT32_MAX})
        ExpectHxError([&] { THandshakeMessage::CreateFromBuffer(Shared(ten), offset); }, seInvalidInputArgs);
    ExpectHxError([] { THandshakeMessage::CreateFromBuffer(nullptr, 0); }, seInvalidInputArgs);
    // The largest 24-bit length with no body behind it must be refused from the header alone.
    const TBytes big{1, 0xFF, 0xFF, 0xFF};
    ExpectHxError([&] { THandshakeMessage::CreateFromBuffer(Shared(big), 0); }, seInvalidInputArgs);
    // An unknown type code is not an error at this level; it is reported as htNothing.
    const TBytes unknown{99, 0, 0, 0};
    EXPECT_EQ(THandshakeMessage::CreateFromBuffer(Shared(unknown), 0)->MessageType(), htNothing);
}

TEST(HxSSLMessages, NarrowedWindowBoundsTheReaders) {
    auto m = THandshakeMessage::CreateFromBuffer(Shared({8, 0, 0, 6, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}), 0);
    const int32_t end = m->WritePosition();
    // The length is read in its own statement because it moves the read position, and C++ does not
    // fix the order of the two operands in a sum.
    const uint16_t length = m->ReadUInt16();
    m->SetWritePosition(m->ReadPosition() + length);
    EXPECT_EQ(m->ReadBytes(2), TBytes({0xAA, 0xBB}));
    ExpectHxError([&] { m->ReadUInt8(); }, seInvalidMessage);
    m->SetWritePosition(end);
    EXPECT_EQ(m->ReadUInt16(), 0xCCDD);
    // Both are refused with the read position at the end: one step back would put the end before
    // the reader, one step on would pass the last byte.
    ExpectHxError([&] { m->SetWritePosition(end - 1); }, seInvalidInputArgs);
    ExpectHxError([&] { m->SetWritePosition(end + 1); }, seInvalidInputArgs);
}

TEST(HxSSLMessages, RecordBufferCompactsPastSixteenKiB) {
    TRecordMessage r;
    EXPECT_EQ(r.Data->size(), 55296u);
    // Unread bytes move to the front once the read offset reaches 16384: 16384..16394 becomes
    // 0..10, while 16383 stays put. An empty buffer returns to 0 at any offset, as 5, 5 shows.
    struct {
        int32_t ReadOffset, WriteOffset, NewRead, NewWrite;
    } cases[] = {{16383, 16393, 16383, 16393}, {100, 110, 100, 110}, {16384, 16394, 0, 10},
                 {20000, 20000, 0, 0},         {5, 5, 0, 0},         {40000, 55296, 0, 15296}};
    for (const auto& c : cases) {
        r.ReadOffset = c.ReadOffset;
        r.WriteOffset = c.WriteOffset;
        (*r.Data)[static_cast<size_t>(c.ReadOffset) % r.Data->size()] = 0x5C;
        r.Compact();
        EXPECT_EQ(r.ReadOffset, c.NewRead) << c.ReadOffset;
        EXPECT_EQ(r.WriteOffset, c.NewWrite) << c.ReadOffset;
        // The marker was set on the first unread byte and must be found at the new read offset; an
        // empty buffer has no such byte to follow.
        if (c.NewWrite > 0) {
            EXPECT_EQ((*r.Data)[static_cast<size_t>(r.ReadOffset)], 0x5C);
        }
    }
    TRecordMessage fresh;
    fresh.EnsureSpace(36864);
    EXPECT_EQ(fresh.Data->size(), 55296u);
    // Space is counted from the write offset: 20000 + 36864 = 56864 exceeds 55296, so the buffer
    // grows to exactly that. A negative request changes nothing.
    fresh.WriteOffset = 20000;
    fresh.EnsureSpace(36864);
    EXPECT_EQ(fresh.Data->size(), 56864u);
    fresh.EnsureSpace(-1);
    EXPECT_EQ(fresh.Data->size(), 56864u);
}

TEST(HxSSLMessages, RecordHeaders) {
    TRecordMessage r;
    r.ContentType = ctHandshake;
    r.MajorVersion = 3;
    r.MinorVersion = 3;
    r.ReadOffset = 7;
    r.WriteHeader(0x1234);
    EXPECT_EQ(TBytes(r.Data->begin() + 7, r.Data->begin() + 12), TBytes({22, 3, 3, 0x12, 0x34}));
    // Leaves four bytes for a five-byte header.
    r.ReadOffset = static_cast<int32_t>(r.Data->size()) - 4;
    ExpectHxError([&] { r.WriteHeader(1); }, seInvalidInputArgs);

    TRecordMessageInfo info;
    info.ContentType = ctApplicationData;
    info.MajorVersion = 3;
    info.MinorVersion = 1;
    TBytes out(6, 0);
    // 16401 is 0x4011, high byte first. Five bytes from offset 1 just fill the six; from offset 2
    // they would not fit.
    info.WriteHeader(out, 1, 16401);
    EXPECT_EQ(out, TBytes({0, 23, 3, 1, 0x40, 0x11}));
    ExpectHxError([&] { info.WriteHeader(out, 2, 1); }, seInvalidInputArgs);
}

// The first flights of openssl and GnuTLS clients and of an openssl server: every
// handshake message is read by the views, its fields by the readers, and rebuilt by
// the writers to the same bytes.
TEST(HxSSLMessages, PeerFlightsReadAndRebuild) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("tls", "handshakes.vec"));
    ASSERT_EQ(blocks.size(), 4u);
    for (const auto& b : blocks) {
        const TBytes bytes = testutil::FromHex(b.at("Records"));
        const std::vector<int> types = HexList(b.at("Types"));
        SCOPED_TRACE(b.at("Source"));
        TRecordMessage r;
        r.EnsureSpace(static_cast<int32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), r.Data->begin());
        r.WriteOffset = static_cast<int32_t>(bytes.size());
        std::vector<int> seen;
        while (r.Unconsumed() >= TRecordMessage::HeaderSize) {
            const uint8_t* h = r.Data->data() + r.ReadOffset;
            r.ContentType = THxLayersHelper::CodeToContentType(h[0]);
            r.FragmentLength = h[3] << 8 | h[4];
            ASSERT_GE(r.Unconsumed(), TRecordMessage::HeaderSize + r.FragmentLength);
            const int32_t end = r.ReadOffset + TRecordMessage::HeaderSize + r.FragmentLength;
            if (r.ContentType == ctHandshake) {
                // A record can hold several handshake messages, so the walk goes on until the
                // record's end.
                for (int32_t at = r.ReadOffset + TRecordMessage::HeaderSize; at < end;) {
                    auto m = THandshakeMessage::CreateFromBuffer(r.Data, at);
                    seen.push_back(THxLayersHelper::HandshakeTypeToCode(m->MessageType()));
                    THandshakeMessage again;
                    again.Init(m->MessageType());
                    // Reading the body moves only the read position; the write position still
                    // marks the message's end, which the comparison and the step to the next
                    // message rely on.
                    again.WriteBytes(m->ReadBytes(m->Remaining()));
                    again.WriteHeader();
                    EXPECT_EQ(again.MessageBytes(),
                              TBytes(r.Data->begin() + at, r.Data->begin() + m->WritePosition()));
                    at = m->WritePosition();
                }
            }
            r.ReadOffset = end;
            // The views of this record are gone by now, which matters because they share these
            // bytes and compacting may move them.
            r.Compact();
        }
        EXPECT_EQ(seen, types);
        EXPECT_EQ(r.Unconsumed(), 0);
        if (!b.contains("Suites"))
            continue;
        // A ClientHello field by field.
        auto m = THandshakeMessage::CreateFromBuffer(std::make_shared<TBytes>(bytes), 5);
        EXPECT_EQ(m->ReadUInt16(), 0x0303);
        // The 32-byte random, then the session id behind its one-byte length.
        m->Skip(32);
        m->Skip(m->ReadUInt8());
        std::vector<int> suites;
        // The length counts bytes, and a suite code takes two.
        for (int n = m->ReadUInt16() / 2; n > 0; --n) {
            const uint16_t code = m->ReadUInt16();
            suites.push_back(code);
            const THxSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherSuite(code);
            // Peers may offer codes that have no suite here; those are still compared as numbers
            // but have no code to map back to.
            if (suite != caNone) {
                EXPECT_EQ(CipherSuiteCodes[suite], code);
            }
        }
        EXPECT_EQ(suites, HexList(b.at("Suites")));
        EXPECT_EQ(m->ReadBytes(m->ReadUInt8()), TBytes{0});
        const int32_t outer = m->WritePosition();
        const uint16_t extensionsLength = m->ReadUInt16();
        // Narrows the window to the extension block, so Remaining() ends the loop. Inside, it is
        // narrowed again to one extension and set back to the block's end before the next test.
        m->SetWritePosition(m->ReadPosition() + extensionsLength);
        std::vector<int> extensions;
        while (m->Remaining() > 0) {
            extensions.push_back(m->ReadUInt16());
            const uint16_t length = m->ReadUInt16();
            const int32_t block = m->WritePosition();
            m->SetWritePosition(m->ReadPosition() + length);
            m->Skip(m->Remaining());
            m->SetWritePosition(block);
        }
        m->SetWritePosition(outer);
        EXPECT_EQ(extensions, HexList(b.at("Extensions")));
        EXPECT_EQ(m->Remaining(), 0);
    }
}
