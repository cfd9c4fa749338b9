#include <gtest/gtest.h>

#include "runtime/RtlBcd.h"

namespace tessaly {
namespace {

TEST(RtlBcd, ReadsTextIntoThePackedLayout) {
    const TBcd b = StrToBcd("-123.450");
    EXPECT_EQ(b.Precision, 6);
    EXPECT_EQ(b.SignSpecialPlaces, 0x80 | 3);
    EXPECT_EQ(b.Fraction[0], 0x12);
    EXPECT_EQ(b.Fraction[1], 0x34);
    EXPECT_EQ(b.Fraction[2], 0x50);
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(b.Fraction[i], 0) << i;
    EXPECT_EQ(BcdToStr(b), "-123.45");
    EXPECT_EQ(BcdToStrPlaces(b), "-123.450");
}

TEST(RtlBcd, RefusesTextThatIsNoNumber) {
    for (const char* s : {"", " ", "-", "1.2.3", "abc", "1e", "12x", "--1", "1,5"}) {
        TBcd b;
        EXPECT_FALSE(TryStrToBcd(s, b)) << s;
    }
    EXPECT_THROW(StrToBcd("abc"), EBcdException);
    try {
        StrToBcd("abc");
    } catch (const EBcdException& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid BCD value");
    }
}

TEST(RtlBcd, CustomDecimalSeparator) {
    EXPECT_EQ(BcdToStr(StrToBcd("12,5", ','), ','), "12,5");
}

} // namespace
} // namespace tessaly
