#include <gtest/gtest.h>

#include "datatypes/QvCompareUtils.h"

namespace tessaly {
namespace {

TEST(QvCompareUtils, EightBitTextsByCodePoint) {
    struct TCase {
        const char* A;
        const char* B;
        int NoCase;
        int WithCase;
    };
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
    EXPECT_EQ(StrCompA(nullptr, ""), 0);
    EXPECT_EQ(StrCompA(nullptr, "a"), -1);
}

TEST(QvCompareUtils, Utf16TextsByCodePoint) {
    EXPECT_EQ(StrLCompW(u"\u00e9", u"f", 1), 1);
    EXPECT_EQ(StrLCompW(u"f", u"\u00e9", 1), -1);
    // A surrogate pair (U+1F600) orders above U+FFFD, though its first unit is lower.
    EXPECT_EQ(CompareStrW(u"\U0001F600", u"\uFFFD"), 1);
    EXPECT_EQ(StrLCompW(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(StrLCompW(u"abcX", u"abcY", 4), -1);
    EXPECT_EQ(StrLCompW(u"ab", u"abc", 10), -1); // the shorter text ends first
    EXPECT_EQ(StrLCompW(u"abc", u"xyz", 0), 0);
    EXPECT_EQ(StrLCompW(nullptr, u"", 5), 0);
    EXPECT_EQ(StrLICompW(u"ABCx", u"abcY", 4), -1);
    EXPECT_EQ(StrLICompW(u"ABCx", u"abcY", 3), 0);
    EXPECT_EQ(CompareTextW(u"Stra\u00dfe", u"STRA\u00dfE"), 0);
    EXPECT_EQ(CompareTextW(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
    EXPECT_EQ(CompareStrW(u"a", u"B"), 1);
}

} // namespace
} // namespace tessaly
