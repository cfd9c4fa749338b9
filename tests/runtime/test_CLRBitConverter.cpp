/*
 * Pins the bytes that BitConverter, Marshal and Buffer produce and accept. Expected values are
 * written out as literal byte arrays, mostly built with B, so byte order, sign handling and
 * offsets are checked against fixed data and not only by round trips. The tests run from single
 * values, through raw memory at odd addresses, to strings, heap blocks and array copies. Each test
 * builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "TestUtil.h"
#include "runtime/CLRBitConverter.h"

using namespace tessaly;

using tessaly::testutil::B;

TEST(CLRBitConverter, GetBytesIsLeastSignificantFirst) {
    EXPECT_EQ(BitConverter::GetBytes(int16_t(-2)), B({0xFE, 0xFF}));
    EXPECT_EQ(BitConverter::GetBytes(int32_t(0x01020304)), B({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(BitConverter::GetBytes(int64_t(0x0102030405060708)), B({8, 7, 6, 5, 4, 3, 2, 1}));
    // The bit pattern of 1.0 is 0x3FF0000000000000, so the two bytes that are not zero come last,
    // F0 before 3F.
    EXPECT_EQ(BitConverter::GetBytes(1.0), B({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(BitConverter::GetBytes(1.0f), B({0, 0, 0x80, 0x3F}));
    EXPECT_TRUE(BitConverter::IsLittleEndian());
}

TEST(CLRBitConverter, ReadersComposeAndSignExtend) {
    const TBytes ff = B({0xFF, 0xFF});
    EXPECT_EQ(BitConverter::ToInt16(ff, 0), -1);
    EXPECT_EQ(BitConverter::ToUInt16(ff, 0), 65535);
    // The 0x99 at index 0 must be skipped by every read at index 1. The next four bytes give
    // 0x81020304, whose top bit is set. The 64-bit read then takes 0, 0, 0, 0x80 as its upper
    // half, so sign-extending the lower half would show up as FFFFFFFF there.
    const TBytes b = B({0x99, 0x04, 0x03, 0x02, 0x81, 0, 0, 0, 0x80});
    EXPECT_EQ(BitConverter::ToInt32(b, 1), int32_t(0x81020304));
    EXPECT_EQ(BitConverter::ToUInt32(b, 1), 0x81020304u);
    EXPECT_EQ(BitConverter::ToUInt64(b, 1), 0x8000000081020304ull);
    EXPECT_EQ(BitConverter::ToDouble(BitConverter::GetBytes(-2.5), 0), -2.5);
    EXPECT_EQ(BitConverter::ToSingle(BitConverter::GetBytes(0.25f), 0), 0.25f);
}

TEST(CLRBitConverter, ReadersRefuseRangesPastTheArray) {
    const TBytes b = B({1, 2, 3});
    EXPECT_THROW(BitConverter::ToInt32(b, 0), ArgumentException);
    EXPECT_THROW(BitConverter::ToInt16(b, -1), ArgumentException);
    // A two-byte read at index 2 needs bytes 2 and 3, and the array ends at 2. Index 1 is the last
    // start that fits, giving 0x0302.
    EXPECT_THROW(BitConverter::ToInt16(b, 2), ArgumentException);
    EXPECT_EQ(BitConverter::ToInt16(b, 1), 0x0302);
}

TEST(CLRBitConverter, DoubleBitsAreCopiedNotRounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(BitConverter::DoubleToInt64Bits(1.0), 0x3FF0000000000000LL);
    EXPECT_EQ(BitConverter::Int64BitsToDouble(0x3FF0000000000000LL), 1.0);
    // This NaN carries the payload 0x123. It is compared as an integer, because a NaN is unequal
    // even to itself and a comparison of doubles could not show that the payload survived.
    EXPECT_EQ(BitConverter::DoubleToInt64Bits(BitConverter::Int64BitsToDouble(0x7FF8000000000123LL)),
              0x7FF8000000000123LL);
    EXPECT_TRUE(std::isnan(BitConverter::Int64BitsToDouble(BitConverter::DoubleToInt64Bits(nan))));
    // -0.0 == 0.0 holds for doubles, so only the bits can show that the sign was kept.
    EXPECT_EQ(BitConverter::DoubleToInt64Bits(-0.0), int64_t(0x8000000000000000ULL));
}

TEST(CLRBitConverter, MarshalReadsAndWritesAtAnyAlignment) {
    uint8_t mem[16] = {};
    uint8_t* a = mem + 4;
    // The address is mem + 4 + 3, so the value fills mem[7] to mem[10], lowest byte first: 0x44 at
    // 7 and 0x11 at 10.
    Marshal::WriteInt32At(a, 3, 0x11223344);
    EXPECT_EQ(Marshal::ReadInt32At(a, 3), 0x11223344);
    EXPECT_EQ(mem[7], 0x44);
    EXPECT_EQ(mem[10], 0x11);
    Marshal::WriteInt16(mem, -3);
    EXPECT_EQ(Marshal::ReadInt16At(mem + 2, -2), -3) << "a negative offset reads before the address";
    mem[12] = 0x80;
    EXPECT_EQ(Marshal::ReadSByte(mem + 12), -128);
    EXPECT_EQ(Marshal::ReadByte(mem + 12), 128);
    // Offset 1 puts the eight bytes at mem[1] to mem[8], so the top byte 0x3F of 1.0 lands in
    // mem[8].
    Marshal::WriteDoubleAt(mem, 1, 1.0);
    EXPECT_EQ(mem[8], 0x3F);
    EXPECT_EQ(Marshal::ReadDoubleAt(mem, 1), 1.0);
    Marshal::WriteUInt64(mem + 3, 0xF1F2F3F4F5F6F7F8ull);
    EXPECT_EQ(Marshal::ReadUInt64(mem + 3), 0xF1F2F3F4F5F6F7F8ull);
    EXPECT_EQ(Marshal::ReadInt64(mem + 3), int64_t(0xF1F2F3F4F5F6F7F8ull));
    int dummy = 0;
    Marshal::WriteIntPtrAt(mem, 5, reinterpret_cast<intptr_t>(&dummy));
    EXPECT_EQ(Marshal::ReadIntPtrAt(mem, 5), reinterpret_cast<intptr_t>(&dummy));
    Marshal::WriteUInt16At(mem, 1, 0xBEEF);
    EXPECT_EQ(Marshal::ReadUInt16At(mem, 1), 0xBEEF);
}

TEST(CLRBitConverter, MarshalStrings) {
    EXPECT_EQ(Marshal::PtrToStringAnsi(nullptr), "");
    const char zero[] = "\0abc";
    EXPECT_EQ(Marshal::PtrToStringAnsi(zero), "");
    EXPECT_EQ(Marshal::PtrToStringAnsi("abc"), "abc");
    const uint8_t ab[] = {0x41, 0, 0x42, 0};
    // The form with a length takes exactly that many bytes and does not stop at a zero, unlike
    // PtrToStringAnsi above.
    EXPECT_EQ(Marshal::PtrToStringAnsiLen(ab, 4), std::string("A\0B\0", 4));
    EXPECT_EQ(Marshal::PtrToStringAnsiLen(ab, 0), "");
    // The length counts UTF-16 units, not bytes: 2 covers all four bytes of ab.
    EXPECT_EQ(Marshal::PtrToStringUniLen(ab, 2), u"AB");
    const uint8_t odd[] = {0xFF, 0x41, 0, 0x42, 0, 0, 0};
    EXPECT_EQ(Marshal::PtrToStringUni(odd + 1), u"AB") << "no 2-byte alignment needed";
    const std::u16string empty;
    const char16_t* p = Marshal::StringToHGlobalUni(empty);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Marshal::ReadUInt16(p), 0);
    const std::string s = "xyz";
    EXPECT_EQ(Marshal::StringToHGlobalAnsi(s), s.c_str()) << "nothing is copied";
    // The pointer still belongs to s, so this call must leave the memory alone; really freeing it
    // would corrupt the string's own storage.
    Marshal::FreeCoTaskMem(const_cast<char*>(Marshal::StringToHGlobalAnsi(s)));
}

TEST(CLRBitConverter, MarshalBlocksAndArrayCopies) {
    void* p = Marshal::AllocHGlobal(8);
    Marshal::WriteInt64(p, 42);
    // The block may move when it grows, so the returned pointer replaces the old one.
    p = Marshal::ReAllocHGlobal(p, 64);
    EXPECT_EQ(Marshal::ReadInt64(p), 42) << "contents survive a resize";
    Marshal::FreeHGlobal(p);
    Marshal::FreeHGlobal(nullptr);

    TBytes src = B({1, 2, 3, 4});
    uint8_t raw[4] = {};
    Marshal::CopyFromArray(src, 1, raw, 3);
    EXPECT_EQ(raw[0], 2);
    EXPECT_EQ(raw[2], 4);
    TBytes dst(2, 0);
    Marshal::CopyToArray(raw, dst, 100, 0);
    EXPECT_EQ(dst, B({0, 0})) << "count 0 leaves the array untouched, even past its end";
    Marshal::CopyToArray(raw, dst, 0, 2);
    EXPECT_EQ(dst, B({2, 3}));
    // Start 1 with count 2 would need dst[2], one past the end of the two-byte array.
    EXPECT_THROW(Marshal::CopyToArray(raw, dst, 1, 2), ArgumentException);
}

TEST(CLRBitConverter, BufferCopiesOverlapLikeATemporary) {
    TBytes a = B({1, 2, 3, 4, 5, 6});
    // Source bytes 0 to 3 overlap destination bytes 2 to 5. A plain forward byte loop would read
    // bytes it had already overwritten and give 1 2 1 2 1 2.
    Buffer::BlockCopy(a, 0, a, 2, 4);
    EXPECT_EQ(a, B({1, 2, 1, 2, 3, 4}));
    Buffer::BlockCopy(a, 0, a, 2, 0);
    Buffer::BlockCopy(a, 0, a, 2, -3);
    EXPECT_EQ(a, B({1, 2, 1, 2, 3, 4}));
    EXPECT_THROW(Buffer::BlockCopy(a, 4, a, 0, 3), ArgumentException);

    std::vector<uint32_t> words = {0x11223344, 0};
    std::vector<uint16_t> halves(4, 0);
    // Offsets and counts are in bytes whatever the element type. The first word lies in memory as
    // 44 33 22 11, and byte offset 2 is halves[1], so that element becomes 0x3344 and the next
    // 0x1122.
    Buffer::BlockCopyWords(words, 0, halves, 2, 4);
    EXPECT_EQ(halves[1], 0x3344);
    EXPECT_EQ(halves[2], 0x1122);
    const uint8_t fixed[] = {9, 8, 7};
    TBytes out(3, 0);
    Buffer::BlockCopyFromOpenArray(std::span<const uint8_t>(fixed), 1, out, 0, 2);
    EXPECT_EQ(out, B({8, 7, 0}));
    uint8_t fixedOut[2] = {};
    Buffer::BlockCopyToOpenArray(out, 0, std::span<uint8_t>(fixedOut), 0, 2);
    EXPECT_EQ(fixedOut[1], 7);
    Buffer::BlockCopyOpenArrays(std::span<const uint8_t>(fixed), 0, std::span<uint8_t>(fixedOut), 1, 1);
    EXPECT_EQ(fixedOut[1], 9);
    // Byte 3 is the top byte of words[0]; byte 4 below is the lowest byte of words[1].
    EXPECT_EQ(Buffer::GetByte(words, 3), 0x11);
    Buffer::SetByte(words, 4, 0xAA);
    EXPECT_EQ(words[1], 0xAAu);
}
