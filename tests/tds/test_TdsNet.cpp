// The write buffers: growth, the typed writers, NULL against empty, the limits, PLP.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestUtil.h"
#include "dataset/MemDataBlob.h"
#include "runtime/RtlAssert.h"
#include "tds/Tds7Net.h"
#include "tds/TdsNet.h"

namespace tessaly {
namespace {

using testutil::ToHex;

// The bytes written after the 8 header bytes a message reserves.
std::string Body(TTDSMemoryStream& s) {
    // Valid only for a stream that has already reserved its 8 bytes: with a smaller Size() the
    // difference is negative, and size_t turns it into a huge length.
    return ToHex(s.GetBuffer().data() + 8, size_t(s.Size() - 8));
}

// Both kinds come back through the base type, so a test calls the same writers on either. The
// stream starts at size 8, which is why the sizes expected below carry an 8.
std::unique_ptr<TTDSWriteMemoryStream> Message(bool tds7) {
    auto s = tds7 ? TTDS7WriteMemoryStream::Create() : TTDSWriteMemoryStream::Create();
    s->Clear();
    s->Reserve(8);
    return s;
}

// A large value holding the given bytes; released with the guard.
struct TBlobGuard {
    explicit TBlobGuard(const TBytes& bytes) : Blob(new TBlob(false)) {
        // Nothing is written for empty input, so the blob exists but holds no bytes. That is a
        // different case from a null blob pointer, and the table below tests both.
        if (!bytes.empty())
            Blob->Write(0, uint32_t(bytes.size()), bytes.data());
    }
    // Runs during unwinding too, so the cases whose writer throws on an over-long value still
    // release their blob.
    ~TBlobGuard() { TSharedObject::Release(Blob); }
    TBlob* Blob;
};

TEST(TTDSMemoryStream, GrowsByDoublingOrToTheRequestedSize) {
    auto s = Message(false);
    EXPECT_EQ(s->Size(), 8);
    EXPECT_EQ(s->Capacity(), 4096);
    // The size becomes 8 + 5000 = 5008, above 4096; one doubling to 8192 is enough.
    s->WriteBytes(TBytes(5000, 1));
    EXPECT_EQ(s->Capacity(), 8192);

    auto t = Message(false);
    // Here 20008 bytes are needed and doubling 4096 gives only 8192, so the capacity becomes
    // exactly the size asked for.
    t->WriteBytes(TBytes(20000, 2));
    EXPECT_EQ(t->Capacity(), 20008);
    EXPECT_EQ(t->Size(), 20008);
    EXPECT_EQ(t->GetBuffer()[20007], 2);
}

TEST(TTDSMemoryStream, RefusesSizesBeyondTheLimitBeforeGrowing) {
    TTDSWriteMemoryStream s;
    try {
        // This is 2^31, one more than a signed 32-bit size can hold. The capacity is still 4096
        // afterwards, so the check comes before any allocation.
        s.SetCapacity(2147483648LL);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Size 2147483648 exceeds limits");
    }
    EXPECT_EQ(s.Capacity(), 4096);
    // Reserve does not grow the buffer as WriteBytes does: one byte more than the capacity of 4096
    // fails the assertion, and the size stays 0.
    EXPECT_THROW(s.Reserve(4097), EAssertionFailed);
    EXPECT_EQ(s.Size(), 0);
}

TEST(TTDSMemoryStream, CompactsOnlyOnceEnoughIsConsumed) {
    TTDSWriteMemoryStream s;
    TBytes data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    s.WriteBytes(data);
    // One byte short of the threshold: Compact leaves the consumed bytes where they are.
    s.SkipRead(32767);
    s.Compact();
    EXPECT_EQ(s.Start(), 32767);
    EXPECT_EQ(s.Size(), 40000);
    // Now 32768 bytes are consumed, so Compact moves the remaining 40000 - 32768 = 7232 bytes to
    // the front. The first and the last of them are compared below to show that the whole block
    // moved.
    s.SkipRead(1);
    s.Compact();
    EXPECT_EQ(s.Start(), 0);
    EXPECT_EQ(s.Size(), 7232);
    EXPECT_EQ(s.GetBuffer()[0], data[32768]);
    EXPECT_EQ(s.GetBuffer()[7231], data[39999]);
}

TEST(TTDSMemoryStream, ClearAndShrinkReturnsToTheStartSizeAbove32768) {
    TTDSWriteMemoryStream a;
    // 32768 is the largest capacity that is kept; one byte more, as in b, brings the buffer back
    // to 4096.
    a.SetCapacity(32768);
    a.ClearAndShrink();
    EXPECT_EQ(a.Capacity(), 32768);
    TTDSWriteMemoryStream b;
    b.SetCapacity(32769);
    b.WriteByte(1);
    b.ClearAndShrink();
    EXPECT_EQ(b.Capacity(), 4096);
    // The storage itself shrinks, not just the capacity reported.
    EXPECT_EQ(b.GetBuffer().size(), 4096u);
    EXPECT_EQ(b.Size(), 0);
}

// What each writer appends, in the base buffer and in the TDS 7 buffer.
struct TWriterCase {
    const char* Name;
    std::function<void(TTDSWriteMemoryStream&)> Write;
    // Null skips the base run. It is used where a value breaks only the TDS 7 limit, such as 8001
    // bytes, which the base buffer accepts up to 65535.
    const char* Base; // expected hex, or an expected error text
    // Must not be null, since the TDS 7 run is made for every entry.
    const char* Tds7;
};

const std::u16string Ab = u"ab";
// Also passed with length 0: a non-null pointer to no bytes is an empty value under PLP, while a
// null pointer is NULL.
const uint8_t Three[] = {1, 2, 3};

// With PLP, the TDS 7 buffer writes an 8-byte total length, a 4-byte chunk length, the data and a
// 4-byte zero: 3 bytes give 0300000000000000 03000000 010203 00000000. An empty value has no
// chunk, just 8 + 4 zero bytes, and NULL is eight ff bytes. The base buffer ignores the PLP flag.
// Without PLP, TDS 7 writes binary data of length 0 as NULL (ffff), but empty text as length 0.
// For wide text the TDS 7 limit counts characters (4000), the base limit bytes (65535).
const TWriterCase kWriterCases[] = {
    {"integers", [](TTDSWriteMemoryStream& s) { s.WriteWord(0x0102), s.WriteInt32(-2), s.WriteUInt64(1); },
     "0201feffffff0100000000000000", "0201feffffff0100000000000000"},
    {"floats", [](TTDSWriteMemoryStream& s) { s.WriteSingle(1.0f), s.WriteDouble(-2.0); },
     "0000803f00000000000000c0", "0000803f00000000000000c0"},
    {"wide text", [](TTDSWriteMemoryStream& s) { s.WriteWideString(u"a\u00e9"); }, "6100e900", "6100e900"},
    {"US_VARBYTE of nothing", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(Three, 0, false); }, "0000",
     "ffff"},
    {"US_VARBYTE", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(Three, 3, false); }, "0300010203",
     "0300010203"},
    {"US_VARCHAR of nothing", [](TTDSWriteMemoryStream& s) { s.WriteUSVarChar(std::string(), false); },
     "0000", "0000"},
    {"US_VARCHAR wide", [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(Ab, false); }, "040061006200",
     "040061006200"},
    {"long byte of nothing", [](TTDSWriteMemoryStream& s) { s.WriteLongVarByte(Three, 0); }, "00000000",
     "ffffffff"},
    {"long char of nothing", [](TTDSWriteMemoryStream& s) { s.WriteLongVarChar(std::string()); }, "00000000",
     "00000000"},
    {"long wide char", [](TTDSWriteMemoryStream& s) { s.WriteLongVarWideChar(Ab); }, "0400000061006200",
     "0400000061006200"},
    {"B_VARBYTE", [](TTDSWriteMemoryStream& s) { s.WriteBVarByte(Three, 3); }, "03010203", "03010203"},
    {"B_VARBYTE of 256 bytes", [](TTDSWriteMemoryStream& s) { s.WriteBVarByte(TBytes(256).data(), 256); },
     "B_VARBYTE size 256 exceeds max length 255", "B_VARBYTE size 256 exceeds max length 255"},
    {"B_VARCHAR of 256 bytes", [](TTDSWriteMemoryStream& s) { s.WriteBVarChar(std::string(256, 'x')); },
     "B_VARBYTE size 256 exceeds max length 255", "B_VARBYTE size 256 exceeds max length 255"},
    {"US_VARBYTE of 8001 bytes",
     [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(TBytes(8001).data(), 8001, false); }, nullptr,
     "US_VARBYTE size 8001 exceeds max length 8000"},
    {"US_VARBYTE of 65536 bytes",
     [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(TBytes(65536).data(), 65536, false); },
     "US_VARBYTE size 65536 exceeds max length 65535", "US_VARBYTE size 65536 exceeds max length 8000"},
    {"US_VARCHAR of 8001 bytes",
     [](TTDSWriteMemoryStream& s) { s.WriteUSVarChar(std::string(8001, 'x'), false); }, nullptr,
     "US_VARBYTE size 8001 exceeds max length 8000"},
    {"US_VARCHAR of 4001 characters",
     [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(std::u16string(4001, u'x'), false); }, nullptr,
     "US_VARBYTE size 4001 exceeds max length 4000"},
    {"US_VARCHAR of 32768 characters",
     [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(std::u16string(32768, u'x'), false); },
     "US_VARBYTE size 65536 exceeds max length 65535", "US_VARBYTE size 32768 exceeds max length 4000"},
    {"PLP NULL", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(nullptr, 0, true); }, "0000",
     "ffffffffffffffff"},
    {"PLP empty", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(Three, 0, true); }, "0000",
     "000000000000000000000000"},
    {"PLP bytes", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByte(Three, 3, true); }, "0300010203",
     "03000000000000000300000001020300000000"},
    {"PLP empty text", [](TTDSWriteMemoryStream& s) { s.WriteUSVarChar(std::string(), true); }, "0000",
     "000000000000000000000000"},
    {"PLP wide text", [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(Ab, true); }, "040061006200",
     "04000000000000000400000061006200"
     "00000000"},
    {"PLP empty wide text", [](TTDSWriteMemoryStream& s) { s.WriteUSVarWideChar(std::u16string(), true); },
     "0000", "000000000000000000000000"},
    {"large value, PLP",
     [](TTDSWriteMemoryStream& s) {
         TBlobGuard b({1, 2, 3});
         s.WriteUSVarByteBlob(b.Blob, true);
     },
     "0300010203", "03000000000000000300000001020300000000"},
    {"large value missing, PLP", [](TTDSWriteMemoryStream& s) { s.WriteUSVarByteBlob(nullptr, true); },
     "0000", "ffffffffffffffff"},
    {"empty large value",
     [](TTDSWriteMemoryStream& s) {
         // An existing but empty blob is written like a zero-length US_VARBYTE, so without PLP the
         // TDS 7 buffer makes it NULL.
         TBlobGuard b({});
         s.WriteUSVarByteBlob(b.Blob, false);
     },
     "0000", "ffff"},
    {"large value of 8001 bytes",
     [](TTDSWriteMemoryStream& s) {
         TBlobGuard b(TBytes(8001, 7));
         s.WriteUSVarByteBlob(b.Blob, false);
     },
     nullptr, "US_VARBYTE size 8001 exceeds max length 8000"},
    {"large value, 4-byte length",
     [](TTDSWriteMemoryStream& s) {
         TBlobGuard b({9, 8});
         s.WriteLongVarByteBlob(b.Blob);
     },
     "020000000908", "020000000908"},
    {"large value, one length byte",
     [](TTDSWriteMemoryStream& s) {
         // The length has to fit in one byte, so 256 is refused by both buffers.
         TBlobGuard b(TBytes(256, 1));
         s.WriteBVarByteBlob(b.Blob);
     },
     "B_VARBYTE size 256 exceeds max length 255", "B_VARBYTE size 256 exceeds max length 255"},
};

class TWriterTest : public testing::TestWithParam<TWriterCase> {};

// The outcome is either the bytes written or the error text, so one expected string serves both
// kinds of entry. After an error the bytes already in the buffer are not looked at.
void Check(const TWriterCase& c, bool tds7, const char* expected) {
    auto s = Message(tds7);
    std::string got;
    try {
        c.Write(*s);
        got = Body(*s);
    } catch (const Exception& e) {
        got = e.Message();
    }
    EXPECT_EQ(got, expected) << c.Name << (tds7 ? " (TDS 7)" : " (base)");
}

TEST_P(TWriterTest, AppendsTheGrammarsBytes) {
    const TWriterCase& c = GetParam();
    // A null text must not reach Check, which compares it with a std::string.
    if (c.Base != nullptr)
        Check(c, false, c.Base);
    Check(c, true, c.Tds7);
}

INSTANTIATE_TEST_SUITE_P(Writers, TWriterTest, testing::ValuesIn(kWriterCases));

TEST(TTDS7WriteMemoryStream, WritesTheLongestValuesTheLimitsAllow) {
    auto s = Message(true);
    // 4000 characters are exactly the limit, but the length field counts bytes: 8000 is 0x1F40,
    // stored low byte first as 40 1F.
    s->WriteUSVarWideChar(std::u16string(4000, u'z'), false);
    EXPECT_EQ(s->Size(), 8 + 2 + 8000);
    EXPECT_EQ(s->GetBuffer()[8], 0x40);
    EXPECT_EQ(s->GetBuffer()[9], 0x1F);
    auto t = Message(true);
    // One byte over the 8000 limit passes because PLP is on. After the 8 reserved bytes come the
    // total length (8), one chunk length (4), the data and the terminator (4).
    t->WriteUSVarByte(TBytes(8001, 5).data(), 8001, true);
    EXPECT_EQ(t->Size(), 8 + 8 + 4 + 8001 + 4);
}

TEST(TTDSWriteMemoryStream, BackPatchesAReservedField) {
    auto s = Message(false);
    // The position has to be taken before Reserve moves the end past the field.
    const int64_t at = s->Size();
    s->Reserve(4);
    s->WriteByte(0xAA);
    const uint8_t length[] = {5, 0, 0, 0};
    // Overwrites the four reserved bytes in place and leaves the end alone, so the 0xAA written
    // after them survives.
    s->WriteAt(length, 4, at);
    EXPECT_EQ(Body(*s), "05000000aa");
    EXPECT_THROW(s->WriteAt(length, 4, -1), EAssertionFailed);
    // Two bytes from index 2 would need four, and the array has three.
    EXPECT_THROW(s->WriteBytesPart(TBytes(3), 2, 2), Exception);
}

TEST(TdsNet, SwapsByteOrder) {
    EXPECT_EQ(Swap16(uint16_t(0x1234)), 0x3412);
    // -2 is 0xFFFE, so the swapped bytes are 0xFEFF; the signed overload returns them as a signed
    // value.
    EXPECT_EQ(Swap16(int16_t(-2)), int16_t(0xFEFF));
    EXPECT_EQ(Swap32(uint32_t(0x12345678)), 0x78563412u);
    EXPECT_EQ(Swap32(int32_t(1)), 0x01000000);
}

} // namespace
} // namespace tessaly
