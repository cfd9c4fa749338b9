#include <gtest/gtest.h>

#include <cstring>

#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvCompareUtils.h"

using namespace tessaly;

TEST(BufferUtils, TrimRightDropsBlanksAndZeros) {
    char a[8] = {'a', 'b', ' ', 0, ' ', 'x', 'x', 'x'};
    EXPECT_EQ(AnsiBufTrimRight(a, 5), 2);
    EXPECT_EQ(a[2], 0);
    char16_t w[5] = {u'a', u' ', 0, u' ', u'z'};
    EXPECT_EQ(WideBufTrimRight(w, 4), 1);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(CopyAnsiStrTrimRight("ab  ", -1), "ab");
    EXPECT_EQ(CopyAnsiStrTrimRight("  ", 2), "");
    EXPECT_EQ(CopyWideStrTrimRight(u"xy \0", 4), u"xy");
    EXPECT_EQ(StrLenW(u"abc"), 3u);
    EXPECT_EQ(StrLenW(nullptr), 0u);
}

TEST(CompareUtils, TextsIgnoringCaseAndInOrder) {
    struct Case {
        const char* a;
        const char* b;
        int noCase;
        int withCase;
    };
    const Case cases[] = {
        {"ID", "id", 0, -1},   {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 0, 1}, // été / ÉTÉ
        {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareAnsiStrNoCase(c.a, c.b), c.noCase) << c.a << " " << c.b;
        EXPECT_EQ(CompareAnsiStr(c.a, c.b), c.withCase) << c.a << " " << c.b;
        EXPECT_EQ(CompareAnsiBufNoCase(c.a, c.b), c.noCase);
    }
    EXPECT_EQ(CompareWideStrNoCase(u"Stra\u00dfe", u"STRA\u00dfE"), 0);
    EXPECT_EQ(CompareWideStrLen(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(CompareWideStrLenNoCase(u"ABCx", u"abcY", 4), -1);
}

TEST(CompareUtils, TimeStamps) {
    const TSQLTimeStamp a{2024, 5, 1, 10, 0, 0, 5};
    TSQLTimeStamp b = a;
    EXPECT_EQ(SQLTimeStampCompare(a, b), 0);
    b.Fractions = 6;
    EXPECT_EQ(SQLTimeStampCompare(a, b), -1);
    b.Year = 2023;
    EXPECT_EQ(SQLTimeStampCompare(a, b), 1);

    // 12:00 at +02:00 is 10:00 UTC; 05:30 at -04:30 is 10:00 UTC.
    const TSQLTimeStampOffset x{2024, 5, 1, 12, 0, 0, 0, 2, 0};
    const TSQLTimeStampOffset y{2024, 5, 1, 5, 30, 0, 0, -4, 30};
    EXPECT_EQ(SQLTimeStampOffsetCompare(x, y), 0);
    const TSQLTimeStampOffset z{2024, 5, 1, 10, 0, 0, 1, 0, 0};
    EXPECT_LT(SQLTimeStampOffsetCompare(x, z), 0);
    const TSQLTimeStampOffset crossesDay{2024, 4, 30, 23, 0, 0, 0, -11, 0}; // 10:00 UTC on May 1st
    EXPECT_EQ(SQLTimeStampOffsetCompare(x, crossesDay), 0);
}
