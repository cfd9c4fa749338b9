// TBigInteger: the 32-bit word model and canonical form, construction, conversions,
// errors and the edge cases of each operation. The differential cases against
// Python's int are in test_QvBigIntegerVectors.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BigIntTestUtil.h"
#include "crypto/QvBigInteger.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using testutil::B;
using testutil::BigHex;
using testutil::IsCanonical;
using testutil::SignedHex;

using TWords = std::vector<uint32_t>;

// Short form for building operands from a signed 64-bit number.
TBigInteger I(int64_t v) {
    return TBigInteger::CreateFromInt64(v);
}

// Used words, then whether the sign word is all ones.
void ExpectWords(const TBigInteger& v, const TWords& words, bool negative) {
    // The words alone do not fix the value: {ffffffff} is 2^32 - 1 when positive and -1 when
    // negative. For n used words, the negative value is the words read as unsigned, minus 2^(32
    // n). Words are listed lowest first.
    EXPECT_TRUE(IsCanonical(v));
    EXPECT_EQ(v.GetWords(), words);
    EXPECT_EQ(v.IsNegative(), negative);
}

// Compares the text as well as the type. An exception that is not an E passes through and fails
// the calling test.
template <class E> void ExpectError(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

// As ExpectError, with the error code added, so that two errors sharing a type stay
// distinguishable.
void ExpectHxError(const std::function<void()>& f, THxErrorCode code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(e.Message(), message);
    }
}

const char* const SInvalidArgs = "Invalid input arguments";
const char* const SUnderflow = "Value negative underflow";

TEST(QvBigInteger, Int64ConstructionGivesTheCanonicalWords) {
    // Zero has one used word, unlike a default-constructed value, which has none.
    ExpectWords(I(0), {0}, false);
    ExpectWords(I(-1), {0xFFFFFFFF}, true);
    ExpectWords(I(INT64_MIN), {0, 0x80000000}, true);
    ExpectWords(I(int64_t(1) << 32), {0, 1}, false);
    // A lone 0 word with a negative sign would also mean -2^32, but the canonical form keeps a
    // nonzero top word, so ffffffff stays on top.
    ExpectWords(I(-(int64_t(1) << 32)), {0, 0xFFFFFFFF}, true);
    ExpectWords(I(-(int64_t(1) << 31)), {0x80000000}, true);
    ExpectWords(I(int64_t(1) << 31), {0x80000000}, false);
    // With true the 64 bits are taken as unsigned, so -1 becomes 2^64 - 1 and needs both words;
    // with false the number keeps its sign.
    ExpectWords(TBigInteger::CreateFromInt64Ex(-1, true), {0xFFFFFFFF, 0xFFFFFFFF}, false);
    ExpectWords(TBigInteger::CreateFromInt64Ex(-5, false), {0xFFFFFFFB}, true);
    EXPECT_EQ(I(INT64_MIN).DataLength(), 2);
}

TEST(QvBigInteger, EmptyValueReadsAsZero) {
    const TBigInteger empty;
    EXPECT_EQ(empty.DataLength(), 0);
    EXPECT_FALSE(empty.IsNegative());
    EXPECT_TRUE(empty.IsZeroOrNegative());
    // Text is the exception to reading as zero: the empty value prints as nothing, while a real
    // zero prints "0". Its bytes are still a single 0.
    EXPECT_EQ(empty.ToString(), "");
    EXPECT_EQ(empty.GetBytes(), B({0}));
    EXPECT_EQ(empty.BitCount(), 0);
    EXPECT_EQ(empty.ToInt64(), 0);
    ExpectWords(empty.Add(I(5)), {5}, false);
    ExpectWords(I(5).Subtract(empty), {5}, false);
    // A product with the empty value is a real zero with one word, so the result is canonical even
    // when an operand has no words.
    ExpectWords(empty.Multiply(I(5)), {0}, false);
}

TEST(QvBigInteger, TextConstructionAndItsErrors) {
    EXPECT_EQ(TBigInteger::CreateFromString("  ff  ", 16).ToInt64(), 255);
    EXPECT_EQ(TBigInteger::CreateFromString(" ff ", 16).ToInt64(), 255);
    EXPECT_EQ(TBigInteger::CreateFromString("FF", 16).ToInt64(), 255);
    // Control characters are trimmed at both ends along with blanks, here a tab, a line break and
    // \x01.
    EXPECT_EQ(TBigInteger::CreateFromString("\t\r\n12\x01", 10).ToInt64(), 12);
    ExpectWords(TBigInteger::CreateFromString("000", 10), {0}, false);
    EXPECT_EQ(TBigInteger::CreateFromString("z", 36).ToInt64(), 35);
    EXPECT_EQ(TBigInteger::CreateFromString("Z", 36).ToInt64(), 35);
    ExpectWords(TBigInteger::CreateFromString("-80000000", 16), {0x80000000}, true);
    ExpectWords(TBigInteger::CreateFromString("-0001", 10), {0xFFFFFFFF}, true);
    // Only the digit test bounds the radix.
    EXPECT_EQ(TBigInteger::CreateFromString("1Z", 100).ToInt64(), 135);
    EXPECT_EQ(TBigInteger::CreateFromString("00", 0).ToInt64(), 0);

    // A minus sign with no nonzero digit behind it is reported as underflow, even where no digit
    // follows at all.
    for (const char* text : {"-0", "-", "-000", " - "})
        ExpectHxError([&] { TBigInteger::CreateFromString(text, 10); }, seNegativeUnderflow, SUnderflow);
    // Includes a plus sign, a blank between digits, digits too large for the radix, and text that
    // is empty after trimming. Empty text is an error, whereas an empty byte array gives zero.
    const std::vector<std::pair<const char*, int>> invalid = {
        {"+5", 10},  {"12", 2}, {"1G", 16}, {"", 10},  {"   ", 16},      {"1 2", 10},
        {"--5", 10}, {"1", 1},  {"5", 0},   {"5", -3}, {"\xc3\xa9", 36}, {"-+1", 10},
    };
    for (const auto& [text, radix] : invalid)
        ExpectHxError([text = text, radix = radix] { TBigInteger::CreateFromString(text, radix); },
                      seInvalidInputArgs, SInvalidArgs);
}

TEST(QvBigInteger, ByteAndWordConstruction) {
    ExpectWords(TBigInteger::CreateFromBytes({}), {0}, false);
    ExpectWords(TBigInteger::CreateFromBytes(B({0, 0, 1})), {1}, false);
    // Bytes are an unsigned magnitude, highest first, so a set top bit does not make the value
    // negative.
    ExpectWords(TBigInteger::CreateFromBytes(B({0x80})), {0x80}, false);
    ExpectWords(TBigInteger::CreateFromBytes(B({0xFF, 0xFF, 0xFF, 0xFF})), {0xFFFFFFFF}, false);
    // Five bytes straddle a word boundary: the last four form the low word 02030405 and the
    // leading 1 starts the next.
    ExpectWords(TBigInteger::CreateFromBytes(B({1, 2, 3, 4, 5})), {0x02030405, 1}, false);
    ExpectWords(TBigInteger::CreateFromBytesRange(B({9, 1, 2, 3}), 1, 3), {0x010203}, false);
    ExpectWords(TBigInteger::CreateFromBytesRange(B({9, 1, 2, 3}), 4, 0), {0}, false);
    // An empty range may start right at the end of the array, as offset 4 above does, but not past
    // it, so {5, 0} is refused although it reads nothing.
    for (const auto& [offset, count] : std::vector<std::pair<int, int>>{{2, 3}, {-1, 2}, {0, -1}, {5, 0}})
        ExpectHxError(
            [offset = offset, count = count] {
                TBigInteger::CreateFromBytesRange(B({1, 2, 3, 4}), offset, count);
            },
            seInvalidInputArgs, SInvalidArgs);

    ExpectWords(TBigInteger::CreateFromWords({}), {0}, false);
    // The input here is highest word first, the reverse of what GetWords returns: {80000000, 0} is
    // 2^63.
    ExpectWords(TBigInteger::CreateFromWords({0, 0, 7}), {7}, false);
    ExpectWords(TBigInteger::CreateFromWords({0x80000000, 0}), {0, 0x80000000}, false);
}

TEST(QvBigInteger, BcdConstructionReadsEveryDigit) {
    TBcd bcd{};
    EXPECT_EQ(TBigInteger::CreateFromBCD(bcd).ToString(), "0");
    // -12.5: digits 1 2 5, sign bit and one place are ignored.
    bcd.Precision = 3;
    bcd.SignSpecialPlaces = TBcd::SignBit | 1;
    // Two digits per byte, the high half first; Precision 3 means the low half of the second byte
    // is not read.
    bcd.Fraction[0] = 0x12;
    bcd.Fraction[1] = 0x50;
    EXPECT_EQ(TBigInteger::CreateFromBCD(bcd).ToString(), "125");

    TBcd full{};
    full.Precision = 64;
    for (int i = 0; i < 64; ++i)
        full.SetDigit(i, static_cast<uint8_t>((i * 7 + 3) % 10));
    std::string digits;
    // The pattern begins with 3, so no leading zero is lost and the printed number can be compared
    // with all 64 digits.
    for (int i = 0; i < 64; ++i)
        digits += static_cast<char>('0' + full.Digit(i));
    EXPECT_EQ(TBigInteger::CreateFromBCD(full).ToString(),
              TBigInteger::CreateFromString(digits, 10).ToString());
    EXPECT_EQ(TBigInteger::CreateFromBCD(full).ToString(), digits);

    // One more digit than the structure has room for.
    full.Precision = 65;
    ExpectHxError([&] { TBigInteger::CreateFromBCD(full); }, seInvalidInputArgs, SInvalidArgs);
}

TEST(QvBigInteger, Comparisons) {
    const TBigInteger two32 = I(int64_t(1) << 32);
    EXPECT_TRUE(I(-1).GreaterThan(I(-2)));
    EXPECT_TRUE(two32.GreaterThan(I(5)));
    // The low word of 2^32 is 0 and that of the other operand is ffffffff, so the comparison must
    // let the higher word decide.
    EXPECT_TRUE(two32.GreaterThan(I(0xFFFFFFFF)));
    // Among negative values the one with more words is the smaller, the reverse of positive ones.
    EXPECT_TRUE(I(-(int64_t(1) << 32)).LessThan(I(-1)));
    EXPECT_TRUE(I(-1).LessThan(I(0)));
    EXPECT_TRUE(I(7).GreaterOrEqual(I(7)));
    EXPECT_TRUE(I(7).LessOrEqual(I(7)));
    EXPECT_FALSE(I(7).GreaterThan(I(7)));
    EXPECT_FALSE(I(7).IsEqual(nullptr));
    EXPECT_TRUE(I(255).IsEqual(TBigInteger::CreateFromString("ff", 16)));
    // The sum is -1 reached from a two-word operand; equality holds because the result is cut back
    // to the same single word.
    EXPECT_TRUE(I(-1).IsEqual(I(-(int64_t(1) << 32)).Add(I(0xFFFFFFFF))));
    EXPECT_TRUE(I(-3).NotEqual(I(3)));
    EXPECT_TRUE(I(0).IsZeroOrNegative());
    EXPECT_TRUE(I(-1).IsZeroOrNegative());
    EXPECT_FALSE(I(1).IsZeroOrNegative());
    EXPECT_TRUE(I(3).Max(I(-9)).IsEqual(I(3)));
    EXPECT_TRUE(I(3).Min(I(-9)).IsEqual(I(-9)));
}

TEST(QvBigInteger, SumsAndDifferencesStayCanonical) {
    ExpectWords(I(0xFFFFFFFF).Add(I(1)), {0, 1}, false);
    ExpectWords(I(-1).Add(I(1)), {0}, false);
    ExpectWords(I(-1).Add(I(-1)), {0xFFFFFFFE}, true);
    // -(2^32 - 1) is the single word 1 with a negative sign. Adding -1 leaves a low word of 0, so
    // a second word has to appear.
    ExpectWords(I(-0xFFFFFFFFll).Add(I(-1)), {0, 0xFFFFFFFF}, true);
    // Left longer than needed by the piece it came from, the result of -2^32 + (2^32 - 1)
    // is -1 as one word, so that it equals every other -1.
    ExpectWords(I(-(int64_t(1) << 32)).Add(I(0xFFFFFFFF)), {0xFFFFFFFF}, true);
    ExpectWords(I(0).Subtract(I(1)), {0xFFFFFFFF}, true);
    ExpectWords(I(int64_t(1) << 32).Subtract(I(1)), {0xFFFFFFFF}, false);
    // 1 - 2^32 comes out as the word 1 with a negative sign, following the rule of words minus
    // 2^32.
    ExpectWords(I(1).Subtract(I(int64_t(1) << 32)), {1}, true);
    ExpectWords(I(int64_t(1) << 32).Subtract(I(int64_t(1) << 33)), {0, 0xFFFFFFFF}, true);
    ExpectWords(I(5).AddInt64(-7), {0xFFFFFFFE}, true);
    // The operand's negation, 2^63, does not fit in int64_t, so the difference cannot be formed by
    // negating it first and adding.
    ExpectWords(I(5).SubtractInt64(INT64_MIN), {5, 0x80000000}, false);
}

TEST(QvBigInteger, Negation) {
    ExpectWords(I(0).Negate(), {0}, false);
    // Both 2^31 and -2^31 have the word 80000000, so negation changes just the sign here.
    ExpectWords(I(int64_t(1) << 31).Negate(), {0x80000000}, true);
    ExpectWords(I(-(int64_t(1) << 31)).Negate(), {0x80000000}, false);
    ExpectWords(I(0xFFFFFFFF).Negate(), {1}, true);
    // 2^64 - ffffffff00000001 is ffffffff, which gives the low words {ffffffff, 0}. The 0 may not
    // stay on top, so a third word of ones is kept.
    ExpectWords(TBigInteger::CreateFromInt64Ex(static_cast<int64_t>(0xFFFFFFFF00000001ull), true).Negate(),
                {0xFFFFFFFF, 0, 0xFFFFFFFF}, true);
    ExpectWords(I(-(int64_t(1) << 32)).Negate(), {0, 1}, false);
    EXPECT_TRUE(I(-123456789).Negate().Negate().IsEqual(I(-123456789)));
    ExpectWords(I(-5).Abs(), {5}, false);
}

TEST(QvBigInteger, Products) {
    ExpectWords(I(-3).Multiply(I(5)), {0xFFFFFFF1}, true);
    ExpectWords(I(-3).Multiply(I(-5)), {15}, false);
    ExpectWords(I(-3).Multiply(I(0)), {0}, false);
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, the largest product of two words, which fills the high word
    // without overflowing it.
    ExpectWords(I(0xFFFFFFFF).Multiply(I(0xFFFFFFFF)), {1, 0xFFFFFFFE}, false);
    const TBigInteger x = I(-0x123456789ll);
    // The square needs 65 bits, so a third word is in play, and the signs cancel.
    EXPECT_EQ(SignedHex(x.Multiply(x)), "014b66dc326fb98751");
    ExpectWords(I(7).MultiplyInt64(-2), {0xFFFFFFF2}, true);
}

TEST(QvBigInteger, Shifts) {
    ExpectWords(I(1).ShiftLeft(32), {0, 1}, false);
    ExpectWords(I(5).ShiftLeft(0), {5}, false);
    // A negative count means no shift; it does not turn into a shift to the right.
    ExpectWords(I(5).ShiftLeft(-3), {5}, false);
    ExpectWords(I(-3).ShiftLeft(33), {0, 0xFFFFFFFA}, true);
    ExpectWords(I(int64_t(1) << 32).ShiftRight(32), {1}, false);
    ExpectWords(I(1).ShiftRight(1), {0}, false);
    ExpectWords(I(5).ShiftRight(1), {2}, false);
    // Right shifts round toward minus infinity: -5 gives -3, whereas Divide by 2 truncates to -2.
    ExpectWords(I(-5).ShiftRight(1), {0xFFFFFFFD}, true);
    ExpectWords(I(-8).ShiftRight(1), {0xFFFFFFFC}, true);
    ExpectWords(I(-7).ShiftRight(1), {0xFFFFFFFC}, true);
    // Shifting out every significant bit leaves -1 for a negative value and not 0, because the
    // sign keeps filling in.
    ExpectWords(I(-1).ShiftRight(100), {0xFFFFFFFF}, true);
    ExpectWords(I(-5).ShiftRight(100), {0xFFFFFFFF}, true);
    ExpectWords(I(-(int64_t(1) << 40)).ShiftRight(8), {0, 0xFFFFFFFF}, true);

    TBigInteger v = I(-7);
    // The in-place variant must round the same way, and for 2^32 it must also drop the word that
    // becomes empty.
    v.ShiftRightOneInPlace();
    ExpectWords(v, {0xFFFFFFFC}, true);
    v = I(int64_t(1) << 32);
    v.ShiftRightOneInPlace();
    ExpectWords(v, {0x80000000}, false);
}

TEST(QvBigInteger, Bits) {
    TBigInteger v = I(0);
    v.SetBit(64);
    ExpectWords(v, {0, 0, 1}, false);
    EXPECT_EQ(v.DataLength(), 3);
    v = I(0);
    v.SetBit(70);
    EXPECT_EQ(v.DataLength(), 3);
    // The storage may be longer than the used words: bit 70 lies in the third word, yet four are
    // allocated. Comparisons and output must go by DataLength.
    EXPECT_EQ(v.ArrayLength(), 4);
    v.SetBit(3);
    EXPECT_EQ(SignedHex(v), "400000000000000008");
    TBigInteger empty;
    empty.SetBit(0);
    ExpectWords(empty, {1}, false);
    // A negative value: its two's complement, then the canonical form again.
    v = I(-(int64_t(1) << 32));
    // Setting bit 0 of -2^32 gives 1 - 2^32, whose top word of ones is no longer needed.
    v.SetBit(0);
    ExpectWords(v, {1}, true);
    // In two's complement, bit 100 of a negative value is already set, so nothing changes.
    v.SetBit(100);
    ExpectWords(v, {1}, true);

    // TestBit looks at the stored words without extending the sign: -1 has one word, so bit 31 is
    // set and bit 40 reads as clear. This differs from SetBit's view of a negative value.
    EXPECT_FALSE(I(-1).TestBit(40));
    EXPECT_TRUE(I(-1).TestBit(31));
    EXPECT_TRUE(I(5).TestBit(2));
    EXPECT_FALSE(I(5).TestBit(1));
    // An index far beyond the words answers false instead of reading out of range.
    EXPECT_FALSE(I(5).TestBit(0xFFFFFFFF));

    EXPECT_EQ(I(0).BitCount(), 0);
    EXPECT_EQ(I(1).BitCount(), 1);
    // Counts the significant bits, so the position of the highest set bit plus one: 2^32 gives 33.
    EXPECT_EQ(I(int64_t(1) << 32).BitCount(), 33);
    ExpectHxError([] { I(-1).BitCount(); }, seNegativeUnderflow, SUnderflow);
}

TEST(QvBigInteger, TextOutput) {
    EXPECT_EQ(I(255).ToStringRadix(16), "FF");
    EXPECT_EQ(I(-255).ToStringRadix(16), "-FF");
    EXPECT_EQ(I(0).ToStringRadix(2), "0");
    EXPECT_EQ(I(0).ToStringRadix(36), "0");
    // The magnitude 2^63 does not fit in int64_t, so the digits have to come from the big value.
    EXPECT_EQ(I(INT64_MIN).ToString(), "-9223372036854775808");
    EXPECT_EQ(I(35).ToStringRadix(36), "Z");
    EXPECT_EQ(TBigInteger::CreateFromString("1" + std::string(40, '0'), 10).ToString(),
              "1" + std::string(40, '0'));
    for (int radix : {1, 37, 0, -2})
        ExpectHxError([&] { I(5).ToStringRadix(radix); }, seInvalidBigIntegerRadix,
                      "Radix must be in following range: [2..36]");
    // The radix is checked before the early answer for an empty value, which would otherwise
    // return "".
    ExpectHxError([] { TBigInteger().ToStringRadix(1); }, seInvalidBigIntegerRadix,
                  "Radix must be in following range: [2..36]");
}

TEST(QvBigInteger, ScalarOutput) {
    EXPECT_EQ(I((int64_t(1) << 40) + 5).ToInt64(), (int64_t(1) << 40) + 5);
    // ToInteger keeps the low 32 bits without reporting overflow: 2^32 + 7 gives 7.
    EXPECT_EQ(I((int64_t(1) << 32) + 7).ToInteger(), 7);
    EXPECT_EQ(I(-2).ToInt64(), -2);
    EXPECT_EQ(I(INT64_MIN).ToInt64(), INT64_MIN);
    EXPECT_EQ(I(-2).ToInteger(), -2);
}

TEST(QvBigInteger, ByteOutput) {
    EXPECT_EQ(I(0).GetBytes(), B({0}));
    EXPECT_EQ(I(int64_t(1) << 32).GetBytes(), B({1, 0, 0, 0, 0}));
    EXPECT_EQ(I(0).GetBytesPadded(4), B({0, 0, 0, 0}));
    // Zeros are added in front, since the highest byte comes first.
    EXPECT_EQ(I(0x1234).GetBytesPadded(4), B({0, 0, 0x12, 0x34}));
    EXPECT_EQ(I(255).GetBytesPadded(4), B({0, 0, 0, 0xFF}));
    EXPECT_EQ(I(0x1234).GetBytesPadded(2), B({0x12, 0x34}));
    // 123456 needs three bytes and is refused for two instead of being cut. A length of zero or
    // less is refused too.
    for (const auto& [value, len] : std::vector<std::pair<int64_t, int>>{{0x123456, 2}, {5, 0}, {5, -2}})
        ExpectHxError([value = value, len = len] { I(value).GetBytesPadded(len); }, seInvalidInputArgs,
                      SInvalidArgs);
    ExpectHxError([] { I(-1).GetBytes(); }, seNegativeUnderflow, SUnderflow);
    ExpectHxError([] { I(-1).GetBytesLE(); }, seNegativeUnderflow, SUnderflow);

    EXPECT_EQ(I(0x0102).GetBytesLE(), B({2, 1}));
    EXPECT_EQ(I(0).GetBytesLE(), B({0}));
    EXPECT_EQ(I(int64_t(1) << 32).GetBytesLE(), B({0, 0, 0, 0, 1}));

    TBytes buffer(6, 0xEE);
    // Writes at offset 3 and returns the number of bytes written; the ee bytes around them must
    // survive.
    EXPECT_EQ(TBigInteger::ToLittleEndian(I(0x0102), buffer, 3), 2);
    EXPECT_EQ(buffer, B({0xEE, 0xEE, 0xEE, 2, 1, 0xEE}));
    // Three bytes from offset 4 would end at 7 in a buffer of 6.
    ExpectHxError([&] { TBigInteger::ToLittleEndian(I(0x010203), buffer, 4); }, seInvalidInputArgs,
                  SInvalidArgs);
    ExpectHxError([&] { TBigInteger::ToLittleEndian(I(1), buffer, -1); }, seInvalidInputArgs, SInvalidArgs);

    // High zero bytes, which stand at the end of little-endian input, are dropped. One is kept for
    // a zero value, while empty input stays empty.
    EXPECT_EQ(TBigInteger::LittleToBigEndian(B({1, 2, 0, 0})), B({2, 1}));
    EXPECT_EQ(TBigInteger::LittleToBigEndian(B({0, 0})), B({0}));
    EXPECT_EQ(TBigInteger::LittleToBigEndian(TBytes{}), TBytes{});
    EXPECT_EQ(TBigInteger::LittleToBigEndian(B({9, 1, 2, 0, 9}), 1, 3), B({2, 1}));
    EXPECT_EQ(TBigInteger::LittleToBigEndian(B({9}), 1, 0), TBytes{});
    for (const auto& [offset, count] : std::vector<std::pair<int, int>>{{2, 4}, {-1, 1}, {0, -1}})
        ExpectHxError(
            [offset = offset, count = count] {
                TBigInteger::LittleToBigEndian(B({1, 2, 3, 4}), offset, count);
            },
            seInvalidInputArgs, SInvalidArgs);

    EXPECT_EQ(I(-(int64_t(1) << 32)).GetWords(), TWords({0, 0xFFFFFFFF}));
}

TEST(QvBigInteger, DivisionTruncatesAndModuloIsNonNegative) {
    const std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> cases = {
        // a, b, a div b, a mod b
        {7, 2, 3, 1},  {-7, 2, -3, 1}, {7, -2, -3, 1}, {-7, -2, 3, 1},        {1, 5, 0, 1},
        {5, 7, 0, 5},  {-5, 7, 0, 2},  {-7, 3, -2, 2}, {7, -3, -2, 1},        {-7, -3, 2, 2},
        {-2, 5, 0, 3}, {-5, 5, -1, 0}, {0, 5, 0, 0},   {INT64_MIN, -1, 0, 0},
    };
    for (const auto& [a, b, q, r] : cases) {
        SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(b));
        const TBigInteger quotient = I(a).Divide(I(b));
        EXPECT_TRUE(IsCanonical(quotient));
        // 2^63 does not fit in int64_t, so this quotient is compared as hex and the table's q is
        // not used for it.
        if (a == INT64_MIN)
            EXPECT_EQ(SignedHex(quotient), "8000000000000000");
        else
            EXPECT_EQ(quotient.ToInt64(), q);
        // The remainder lies between 0 and |b| - 1 whatever the signs, so for negative a the pair
        // need not recombine: -7 and 2 give -3 and 1, yet -3 * 2 + 1 is -5.
        EXPECT_EQ(I(a).Modulo(I(b)).ToInt64(), r);
        EXPECT_EQ(I(a).ModuloInt64(b).ToInt64(), r);
    }
    EXPECT_EQ(BigHex("010000000000000000").Modulo(I(3)).ToInt64(), 1);
    ExpectError<EDivByZero>([] { I(7).Divide(I(0)); }, "Division by zero");
    ExpectError<EDivByZero>([] { I(0).Divide(I(0)); }, "Division by zero");
    ExpectError<EDivByZero>([] { I(-7).Modulo(I(0)); }, "Division by zero");
    ExpectError<EDivByZero>([] { I(7).ModuloInt64(0); }, "Division by zero");
    // An empty divisor counts as zero and raises the same error.
    ExpectError<EDivByZero>([] { I(7).Modulo(TBigInteger()); }, "Division by zero");
}

TEST(QvBigInteger, LongDivisionCorrectsItsTrialQuotients) {
    // (2^96 - 1) div (2^64 - 1) = 2^32 rem 2^32 - 1.
    TBigInteger q, r;
    TBigInteger::DivModWords(BigHex("ffffffffffffffffffffffff"), BigHex("ffffffffffffffff"), q, r);
    EXPECT_EQ(SignedHex(q), "0100000000");
    EXPECT_EQ(SignedHex(r), "ffffffff");
    // (2^95 + 2^64 - 2^33) div (2^63 + 2^32 - 1) = 2^32 - 1 rem 2^63 - 1.
    const TBigInteger a = I(1).ShiftLeft(95).Add(I(1).ShiftLeft(64)).Subtract(I(1).ShiftLeft(33));
    const TBigInteger b = I(1).ShiftLeft(63).Add(I(0xFFFFFFFF));
    // The top two words of a divided by the top word of b give 2^32 + 1, two above the true digit
    // ffffffff, so a quotient estimated that way has to be corrected down.
    EXPECT_EQ(SignedHex(a.Divide(b)), "ffffffff");
    EXPECT_EQ(SignedHex(a.Modulo(b)), "7fffffffffffffff");
    TBigInteger::DivModWords(a, b, q, r);
    EXPECT_TRUE(IsCanonical(q));
    EXPECT_TRUE(IsCanonical(r));
    EXPECT_EQ(SignedHex(q), "ffffffff");
}

TEST(QvBigInteger, DivisionRoutinesFillTheirResults) {
    TBigInteger q, r;
    TBigInteger::DivModSingleWord(BigHex("010000000000000000"), I(3), q, r);
    EXPECT_EQ(SignedHex(q), "5555555555555555");
    ExpectWords(r, {1}, false);
    // q and r still hold the previous results, so this also checks that both are overwritten when
    // the dividend is smaller than the divisor.
    TBigInteger::DivModSingleWord(I(5), I(7), q, r);
    ExpectWords(q, {0}, false);
    ExpectWords(r, {5}, false);
    TBigInteger::DivModWords(I(5), I(int64_t(1) << 40), q, r);
    ExpectWords(q, {0}, false);
    ExpectWords(r, {5}, false);
    ExpectError<EDivByZero>([&] { TBigInteger::DivModSingleWord(I(5), I(0), q, r); }, "Division by zero");
    // The word routines work on magnitudes and leave signs to their callers, so a negative
    // dividend is refused.
    ExpectHxError([&] { TBigInteger::DivModSingleWord(I(-5), I(3), q, r); }, seInvalidInputArgs,
                  SInvalidArgs);
    // The two routines split the work by divisor length: this one refuses two words, and
    // DivModWords below refuses a single one. A caller has to choose before calling.
    ExpectHxError([&] { TBigInteger::DivModSingleWord(I(5), I(int64_t(1) << 32), q, r); }, seInvalidInputArgs,
                  SInvalidArgs);
    ExpectHxError([&] { TBigInteger::DivModWords(I(5), I(3), q, r); }, seInvalidInputArgs, SInvalidArgs);
}

TEST(QvBigInteger, ModularInverse) {
    EXPECT_EQ(I(3).ModInverse(I(7)).ToInt64(), 5);
    EXPECT_EQ(I(5).ModInverse(I(13)).ToInt64(), 8);
    EXPECT_EQ(I(1).ModInverse(I(1000)).ToInt64(), 1);
    // Self longer than the modulus, or negative, is reduced first.
    EXPECT_EQ(BigHex("0100000000000000000000000003").ModInverse(I(11)).ToInt64(), 7);
    // -3 is 4 modulo 7 and 4 * 2 = 8, so the inverse is 2. A negative modulus in the next case
    // gives the same result as its absolute value.
    EXPECT_EQ(I(-3).ModInverse(I(7)).ToInt64(), 2);
    EXPECT_EQ(I(3).ModInverse(I(-7)).ToInt64(), 5);
    // An inverse needs operands without a common factor. 0 and 7 both reduce to 0 modulo 7 and
    // fail for that reason.
    for (const auto& [a, m] :
         std::vector<std::pair<int64_t, int64_t>>{{4, 6}, {5, 10}, {0, 7}, {2, 4}, {6, 9}, {7, 7}})
        ExpectHxError([a = a, m = m] { I(a).ModInverse(I(m)); }, seValueHasNoInverse,
                      "The BigInteger value has no inverse");
    ExpectError<EDivByZero>([] { I(3).ModInverse(I(0)); }, "Division by zero");
}

TEST(QvBigInteger, BitwiseExtendsTheShorterWithZeros) {
    ExpectWords(I(1).Or(I(2)), {3}, false);
    ExpectWords(I(6).And(I(3)), {2}, false);
    ExpectWords(I(5).Xor(I(1)), {4}, false);
    ExpectWords(I(5).Xor(I(5)), {0}, false);
    ExpectWords(I(0xFFFFFFFF).Or(I(int64_t(1) << 32)), {0xFFFFFFFF, 1}, false);
    // The operands have no set bit in common, and the two-word zero that results must shrink to a
    // single word.
    ExpectWords(I(0xFFFFFFFF).And(I(int64_t(1) << 32)), {0}, false);
    // A negative operand takes part with its used words only; the result is not negative.
    ExpectWords(I(-1).Or(I(int64_t(1) << 32)), {0xFFFFFFFF, 1}, false);
    // -1 contributes its single word ffffffff, so the result is the other operand's low word.
    ExpectWords(I(-1).And(I(0x0F)), {0x0F}, false);

    TBigInteger v = I(1);
    // The left side has to grow a word here, and the second pass must bring it back to one.
    v.XorInPlace(I(int64_t(1) << 32));
    ExpectWords(v, {1, 1}, false);
    v.XorInPlace(I(int64_t(1) << 32));
    ExpectWords(v, {1}, false);
}

TEST(QvBigInteger, CopiesAndAssignment) {
    const TBigInteger a = I(-(int64_t(1) << 40));
    TBigInteger b = TBigInteger::CreateCopy(a);
    EXPECT_TRUE(b.IsEqual(a));
    TBigInteger c = I(9);
    c.Assign(&a);
    // Assign replaces the old value, sign included.
    EXPECT_TRUE(c.IsEqual(a));
    c.SetZero();
    ExpectWords(c, {0}, false);
    TPersistent other;
    // Assign accepts the base type, so a wrong class or a null pointer shows up at run time, as a
    // conversion error naming the source.
    ExpectError<EConvertError>([&] { c.Assign(&other); }, "Cannot assign a TPersistent to a TBigInteger");
    ExpectError<EConvertError>([&] { c.Assign(nullptr); }, "Cannot assign a nil to a TBigInteger");
    TBigInteger moved = std::move(b);
    // The value is checked on the new owner; the moved-from object is not read again.
    EXPECT_TRUE(moved.IsEqual(a));
}

TEST(QvBigInteger, WordArrayShifts) {
    TLongWordArr words = {0x80000001, 0};
    // Takes the words lowest first and the number of words in use, and returns the new number:
    // 80000001 shifted by one leaves 2 and carries 1 into the spare word.
    EXPECT_EQ(TBigInteger::ShiftLeftWords(words, 2, 1), 2);
    EXPECT_EQ(words, TLongWordArr({2, 1}));
    words = {1};
    // Two whole words of shift with no room for them, so the array itself has to be lengthened.
    EXPECT_EQ(TBigInteger::ShiftLeftWords(words, 1, 64), 3);
    EXPECT_EQ(words, TLongWordArr({0, 0, 1}));
    // 2^64 shifted by 63 is 2. The returned length falls to 1, but the array keeps its three
    // elements, with the vacated ones cleared.
    EXPECT_EQ(TBigInteger::ShiftRightWords(words, 63), 1);
    EXPECT_EQ(words, TLongWordArr({2, 0, 0}));
    words = {0, 0};
    // A zero result still reports one used word, in line with the canonical zero.
    EXPECT_EQ(TBigInteger::ShiftLeftWords(words, 2, 5), 1);
}

} // namespace
} // namespace tessaly
