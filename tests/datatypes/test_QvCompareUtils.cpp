/*
 * Pins the order that the text comparison routines give to 8-bit and UTF-16 texts, with and
 * without regard to case. Fixed cases state the exact -1, 0 or 1 expected, and a randomized test
 * then holds the 8-bit routines to the UTF-16 ones by decoding the same bytes with Utf8ToUtf16.
 * The UTF-16 cases add length limits, null pointers and surrogate pairs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "datatypes/QvCompareUtils.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {
namespace {

TEST(QvCompareUtils, EightBitTextsByCodePoint) {
    struct TCase {
        const char* A;
        const char* B;
        int NoCase;
        int WithCase;
    };
    // With case, the code points decide: I (0x49) is below i (0x69), so ID against id gives -1,
    // while é (U+00E9) is above É (U+00C9) and gives 1.
    const TCase cases[] = {
        {"ID", "id", 0, -1},     {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1},   {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 0, 1}, // été / ÉTÉ
        {"\xc3\xa9", "f", 1, 1},                                                   // é after f
        {"", "", 0, 0},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(CompareTextA(c.A, c.B), c.NoCase) << c.A << " " << c.B;
        EXPECT_EQ(CompareStrA(c.A, c.B), c.WithCase) << c.A << " " << c.B;
        EXPECT_EQ(StrICompA(c.A, c.B), c.NoCase) << c.A << " " << c.B;
        EXPECT_EQ(StrCompA(c.A, c.B), c.WithCase) << c.A << " " << c.B;
    }
    // A null pointer compares as an empty text: equal to "" and below "a".
    EXPECT_EQ(StrCompA(nullptr, ""), 0);
    EXPECT_EQ(StrCompA(nullptr, "a"), -1);
}

// 8-bit texts compare as their UTF-16 decodings do, valid UTF-8 or not: random byte
// strings from pieces of valid and broken sequences against the UTF-16 comparison.
TEST(QvCompareUtils, EightBitTextsCompareAsTheirDecodings) {
    // The broken pieces are a lone lead byte, a lone continuation byte, an encoded surrogate, a
    // value above U+10FFFF, an overlong form and a byte UTF-8 never uses. Neighbours can also join
    // into valid text: C3 followed by 80 decodes to U+00C0.
    const char* pieces[] = {"a",
                            "A",
                            "z",
                            "\xC3\xA9",
                            "\xC3\x89",
                            "\xE2\x82\xAC",
                            "\xF0\x9F\x98\x80",
                            "\xC3",
                            "\x80",
                            "\xED\xA0\x80",
                            "\xF4\x90\x80\x80",
                            "\xC0\xAF",
                            "\xFF",
                            "\xD0\xB6"};
    // The fixed seed yields the same texts on each run, so a failure can be repeated.
    std::mt19937 random(99);
    auto text = [&] {
        std::string s;
        for (int n = static_cast<int>(random() % 5); n > 0; --n)
            s += pieces[random() % std::size(pieces)];
        return s;
    };
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (int k = 0; k < 20000; ++k) {
        const std::string a = text(), b = text();
        ASSERT_EQ(sign(CompareStrA(a, b)), sign(CompareStrW(Utf8ToUtf16(a), Utf8ToUtf16(b))))
            << a << " " << b;
        ASSERT_EQ(sign(CompareTextA(a, b)), sign(CompareTextW(Utf8ToUtf16(a), Utf8ToUtf16(b))))
            << a << " " << b;
    }
}

TEST(QvCompareUtils, Utf16TextsByCodePoint) {
    EXPECT_EQ(StrLCompW(u"\u00e9", u"f", 1), 1);
    EXPECT_EQ(StrLCompW(u"f", u"\u00e9", 1), -1);
    // A surrogate pair (U+1F600) orders above U+FFFD, though its first unit is lower.
    EXPECT_EQ(CompareStrW(u"\U0001F600", u"\uFFFD"), 1);
    // The limit of 3 ends the comparison before X and Y are reached; a limit of 4 includes them.
    EXPECT_EQ(StrLCompW(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(StrLCompW(u"abcX", u"abcY", 4), -1);
    EXPECT_EQ(StrLCompW(u"ab", u"abc", 10), -1); // the shorter text ends first
    EXPECT_EQ(StrLCompW(u"abc", u"xyz", 0), 0);
    EXPECT_EQ(StrLCompW(nullptr, u"", 5), 0);
    EXPECT_EQ(StrLICompW(u"ABCx", u"abcY", 4), -1);
    EXPECT_EQ(StrLICompW(u"ABCx", u"abcY", 3), 0);
    EXPECT_EQ(CompareTextW(u"Stra\u00dfe", u"STRA\u00dfE"), 0);
    EXPECT_EQ(CompareTextW(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
    // Code point order is not alphabetical order: a is 0x61 and B is 0x42.
    EXPECT_EQ(CompareStrW(u"a", u"B"), 1);
}

} // namespace
} // namespace tessaly
