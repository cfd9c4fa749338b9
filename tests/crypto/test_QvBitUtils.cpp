/*
 * Checks the byte and word helpers against small inputs whose results can be worked out by hand.
 * The cases run from rotations, swaps and nibble reversal through buffer XOR and comparison to
 * endian readers, writers and the chained scrambler. The array overloads are also given ranges
 * that do not fit and must answer with ArgumentException, while some raw-pointer calls pass null
 * or a zero length and must do nothing.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "crypto/QvBitUtils.h"
#include "runtime/CLRClasses.h"

namespace tessaly {
namespace {

using testutil::B;

TEST(QvBitUtils, RotationsAndByteSwaps) {
    EXPECT_EQ(RotateLeft32(0x12345678, 8), 0x34567812u);
    EXPECT_EQ(RotateLeft32(0x12345678, 0), 0x12345678u);
    // A plain C++ shift of a 32-bit value by 32 is undefined, so a full turn is pinned on its own.
    EXPECT_EQ(RotateLeft32(0x12345678, 32), 0x12345678u);
    // The top bit wraps round to bit 0 and the old bit 0 moves to bit 1, which gives 3.
    EXPECT_EQ(RotateLeft32(0x80000001, 1), 3u);
    EXPECT_EQ(SwapBytes32(0x11223344), 0x44332211u);
    EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
    uint32_t words[2] = {0x11223344, 0xAABBCCDD};
    // Source and destination are the same array, so the swap must work in place.
    SwapBytes32Array(words, words, 2);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);
}

TEST(QvBitUtils, ReverseBits4UsesTheLowNibbleOnly) {
    // 3 is 0011 and reverses to 1100, or 12; 0x1F loses its high nibble and gives 15, and 0xF0
    // gives 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 8}, {2, 4}, {3, 12}, {0x1F, 15}, {0, 0}, {0xF0, 0}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ReverseBits4(in), out) << in;
}

TEST(QvBitUtils, XorBufferTouchesOnlyTheAddressedBytes) {
    TBytes dest(20, 0);
    const TBytes source = B({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The destination offset counts 32-bit words and the length counts bytes: offset 2 starts at
    // byte 8, and 7 bytes end at byte 14.
    XorBuffer(dest.data(), 2, source.data(), 7);
    for (size_t i = 0; i < dest.size(); ++i) {
        if (i >= 8 && i <= 14)
            EXPECT_EQ(dest[i], source[i - 8]) << i;
        else
            EXPECT_EQ(dest[i], 0) << i;
    }
    XorBuffer(nullptr, 0, source.data(), 7);
    // Misaligned destination and a word-sized remainder.
    TBytes odd(13, 0xFF);
    // Bytes 1 to 8 change: 0xFF ^ 1 is 0xFE and 0xFF ^ 8 is 0xF7. Bytes 0 and 9 are the untouched
    // neighbours.
    XorBuffer(odd.data() + 1, 0, source.data(), 8);
    EXPECT_EQ(odd[0], 0xFF);
    EXPECT_EQ(odd[1], 0xFE);
    EXPECT_EQ(odd[8], 0xF7);
    EXPECT_EQ(odd[9], 0xFF);
}

TEST(QvBitUtils, MemCompareReturnsBMinusAAtTheFirstDifference) {
    const TBytes a = B({1, 2, 3}), b = B({1, 5, 3});
    EXPECT_EQ(MemCompare(a.data(), b.data(), 3), 3);
    EXPECT_EQ(MemCompare(b.data(), a.data(), 3), -3);
    EXPECT_EQ(MemCompare(a.data(), b.data(), 0), 0);
    EXPECT_EQ(MemCompare(a.data(), b.data(), 1), 0);
    EXPECT_EQ(MemCompare(B({0x61, 0x62}), B({0x61, 0x64}), 2), 2);
    // Bytes compare as unsigned; signed ones would give -1 here.
    EXPECT_EQ(MemCompare(B({0}), B({255}), 1), 255);
    // The second array holds 2 bytes, so a count of 3 is refused rather than read past its end.
    EXPECT_THROW(MemCompare(a, B({1, 2}), 3), ArgumentException);
}

TEST(QvBitUtils, ConstantTimeCompareSeesTheLastByte) {
    const TBytes a = B({1, 2, 3, 4}), b = B({1, 2, 3, 5});
    EXPECT_NE(ConstantTimeCompare(a.data(), b.data(), 4), 0u);
    EXPECT_EQ(ConstantTimeCompare(a.data(), b.data(), 3), 0u);
    EXPECT_EQ(ConstantTimeCompare(a.data(), b.data(), 0), 0u);
}

TEST(QvBitUtils, ReverseBytesInPlace) {
    TBytes v = B({1, 2, 3, 4, 5});
    ReverseBytesInPlace(v, 1, 3);
    EXPECT_EQ(v, B({1, 4, 3, 2, 5}));
    ReverseBytesInPlace(v.data(), 0, 5);
    EXPECT_EQ(v, B({5, 2, 3, 4, 1}));
    ReverseBytesInPlace(v, 4, 1);
    // An empty range may start right at the end of the array.
    ReverseBytesInPlace(v, 5, 0);
    EXPECT_EQ(v, B({5, 2, 3, 4, 1}));
    EXPECT_THROW(ReverseBytesInPlace(v, 3, 3), ArgumentException);
    EXPECT_THROW(ReverseBytesInPlace(v, -1, 1), ArgumentException);
}

TEST(QvBitUtils, IntegerReadersAndWritersKeepTheirByteOrder) {
    TBytes v(5, 0);
    PutUInt32BE(0x11223344, v, 1);
    EXPECT_EQ(v, B({0, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(GetUInt32BE(v, 1), 0x11223344u);
    PutUInt32(0x11223344, v, 1);
    EXPECT_EQ(v, B({0, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(GetUInt32(v, 1), 0x11223344u);
    TBytes w(9, 0);
    PutUInt64BE(0x0102030405060708ull, w, 1);
    EXPECT_EQ(w, B({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(GetUInt64BE(w, 1), 0x0102030405060708ull);
    // Four bytes from index 2 would end at 6, past the 5 there are.
    EXPECT_THROW(GetUInt32(v, 2), ArgumentException);
    EXPECT_THROW(PutUInt64BE(1, w, 2), ArgumentException);
    EXPECT_THROW(GetUInt32BE(v, -1), ArgumentException);
}

TEST(QvBitUtils, ScrambleBytesChainsOverPieces) {
    TBytes whole = B({10, 20, 30, 40, 50, 60, 70});
    TBytes split = whole;
    const uint32_t end = ScrambleBytes(77, whole.data(), 7);
    const uint32_t mid = ScrambleBytes(77, split.data(), 3);
    // The value returned for the first 3 bytes is the state for the next 4, so cutting the data
    // changes neither bytes nor end state.
    EXPECT_EQ(ScrambleBytes(mid, split.data() + 3, 4), end);
    EXPECT_EQ(split, whole);
    EXPECT_NE(whole, B({10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(ScrambleBytes(77, nullptr, 5), 77u);
    EXPECT_EQ(ScrambleBytes(77, whole.data(), 0), 77u);
    // x := (77 XOR 10) * M + 1, the byte its top byte.
    TBytes one = B({10});
    // The arithmetic is unsigned and wraps modulo 2^32.
    const uint32_t x = (77u ^ 10u) * ScrambleMultiplier + 1;
    EXPECT_EQ(ScrambleBytes(77, one.data(), 1), x);
    EXPECT_EQ(one[0], x >> 24);
}

TEST(QvBitUtils, ByteRangeCheckNamesTheBadArgument) {
    const TBytes v(4);
    EXPECT_NO_THROW(CheckByteRange(v, 4, 0));
    EXPECT_NO_THROW(CheckByteRange(v, 0, 4));
    // Offset 4 is fine with count 0, but 5 is blamed on the offset even then. A range such as 3 +
    // 2 has a good offset, so the count is named.
    const std::tuple<int32_t, int32_t, const char*> bad[] = {
        {-1, 0, "Offset"}, {5, 0, "Offset"}, {0, 5, "Count"}, {2, -1, "Count"}, {3, 2, "Count"}};
    for (const auto& [offset, count, name] : bad) {
        try {
            CheckByteRange(v, offset, count);
            ADD_FAILURE() << offset << "," << count;
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), name);
        }
    }
}

} // namespace
} // namespace tessaly
