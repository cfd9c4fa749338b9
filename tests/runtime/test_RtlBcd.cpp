/*
 * Checks packed decimal numbers in two ways: by short cases written out here and by a table of
 * vectors with expected results. The table test reads the blocks and uses the Op field to choose a
 * check, which rebuilds the operands from text, runs the operation and compares the outcome with
 * the block. Where a conversion has a Try form and a throwing form, refusals are mostly tested on
 * both, so the two must agree.
 */
#include <gtest/gtest.h>

#include "runtime/RtlBcd.h"

namespace tessaly {
namespace {

TEST(RtlBcd, ReadsTextIntoThePackedLayout) {
    const TBcd b = StrToBcd("-123.450");
    EXPECT_EQ(b.Precision, 6);
    // Digits are packed two to a byte, the high half first, so 123450 fills 12h, 34h and 50h. The
    // last zero counts: six digits, three of them places. The top bit of this byte is the sign and
    // the places sit below it.
    EXPECT_EQ(b.SignSpecialPlaces, 0x80 | 3);
    EXPECT_EQ(b.Fraction[0], 0x12);
    EXPECT_EQ(b.Fraction[1], 0x34);
    EXPECT_EQ(b.Fraction[2], 0x50);
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(b.Fraction[i], 0) << i;
    // BcdToStr drops zeros at the end of the fraction, while BcdToStrPlaces writes as many places
    // as are stored.
    EXPECT_EQ(BcdToStr(b), "-123.45");
    EXPECT_EQ(BcdToStrPlaces(b), "-123.450");
}

TEST(RtlBcd, RefusesTextThatIsNoNumber) {
    // "1,5" is refused because a point is the separator unless another is passed, and "1e" because
    // its exponent has no digits.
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

// ---- Oracle table (tests/vectors/bcd/bcd.vec, written from Python's decimal) -------

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "TestUtil.h"

namespace tessaly {
namespace {

using testutil::ReadVectorFile;
using testutil::TVectorBlock;

std::string VectorPath() {
    return testutil::VectorFile("bcd", "bcd.vec").string();
}

std::string FromHex(const std::string& hex) {
    return testutil::FromHexText(hex);
}

double ParseDouble(const std::string& s) {
    if (s == "nan")
        return NAN;
    if (s == "inf")
        return INFINITY;
    if (s == "-inf")
        return -INFINITY;
    double v = 0;
    const char* b = s.data();
    // Added to the pointer as 0 or 1 to step over the minus sign. The magnitude is read without
    // regard to the locale and the sign is put back at the end.
    const bool neg = *b == '-';
    std::from_chars(b + neg, s.data() + s.size(), v);
    return neg ? -v : v;
}

// Spells out the stored digits without sign, point or trimming, so zeros that BcdToStr would drop
// stay visible.
std::string DigitsOf(const TBcd& b) {
    std::string d;
    for (int i = 0; i < b.Precision; ++i)
        d.push_back(static_cast<char>('0' + b.Digit(i)));
    return d;
}

void CheckParse(const TVectorBlock& v) {
    const std::string text = FromHex(v.at("Input"));
    TBcd b;
    const bool ok = TryStrToBcd(text, b);
    if (v.count("Error")) {
        EXPECT_FALSE(ok) << text;
        try {
            StrToBcd(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const EBcdException& e) {
            EXPECT_EQ(e.Message(), v.at("Error"));
        }
        // Leaves before the number fields are read, since at() throws when a block lacks the
        // field.
        return;
    }
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(b.Precision, std::stoi(v.at("Precision"))) << text;
    EXPECT_EQ(b.Places(), std::stoi(v.at("Places"))) << text;
    EXPECT_EQ(b.IsNegative(), v.at("Negative") == "1") << text;
    EXPECT_EQ(b.SignSpecialPlaces & TBcd::SpecialBit, 0) << text;
    EXPECT_EQ(DigitsOf(b), v.at("Digits")) << text;
    // Digits beyond the precision must be zero up to 64, the number that 32 bytes hold.
    for (int i = b.Precision; i < 64; ++i)
        ASSERT_EQ(b.Digit(i), 0) << text;
    EXPECT_EQ(BcdToStr(b), v.at("Str")) << text;
    EXPECT_EQ(BcdToStrPlaces(b), v.at("StrPlaces")) << text;
    // Compared exactly: a neighbouring double is a failure.
    EXPECT_EQ(BcdToDouble(b), ParseDouble(v.at("Double"))) << text;
    int64_t i64;
    if (v.at("Int64") == "overflow") {
        EXPECT_FALSE(TryBcdToInt64(b, i64)) << text;
        EXPECT_THROW(BcdToInt64(b), EBcdOverflowException) << text;
    } else {
        EXPECT_EQ(BcdToInt64(b), std::stoll(v.at("Int64"))) << text;
    }
    // An integer counting ten-thousandths, so 12.5 is 125000.
    Currency c;
    if (v.at("Currency") == "overflow") {
        EXPECT_FALSE(BCDToCurr(b, c)) << text;
    } else {
        ASSERT_TRUE(BCDToCurr(b, c)) << text;
        EXPECT_EQ(c, std::stoll(v.at("Currency"))) << text;
    }
    // What was read writes back to the same value.
    EXPECT_EQ(BcdCompare(StrToBcd(BcdToStr(b)), b), 0) << text;
}

void CheckFromDouble(const TVectorBlock& v) {
    const double d = ParseDouble(v.at("Input"));
    TBcd b;
    if (v.count("Error")) {
        EXPECT_FALSE(TryDoubleToBcd(d, b)) << v.at("Input");
        EXPECT_THROW(DoubleToBcd(d), EBcdException) << v.at("Input");
        return;
    }
    ASSERT_TRUE(TryDoubleToBcd(d, b)) << v.at("Input");
    EXPECT_EQ(BcdToStr(b), v.at("Str")) << v.at("Input");
}

void CheckArithmetic(const TVectorBlock& v) {
    const std::string& op = v.at("Op");
    const TBcd a = StrToBcd(v.at("A")), b = StrToBcd(v.at("B"));
    const std::string what = v.at("A") + " " + op + " " + v.at("B");
    if (op == "compare") {
        EXPECT_EQ(BcdCompare(a, b), std::stoi(v.at("Result"))) << what;
        return;
    }
    TBcd r;
    // Kept in a lambda so that the same call serves the overflow check and the value check.
    auto run = [&] {
        if (op == "add")
            BcdAdd(a, b, r);
        else if (op == "sub")
            BcdSubtract(a, b, r);
        else
            BcdMultiply(a, b, r);
    };
    if (v.at("Result") == "overflow") {
        EXPECT_THROW(run(), EBcdOverflowException) << what;
        return;
    }
    run();
    // Written with its places, so the scale of the result is compared along with its value.
    EXPECT_EQ(BcdToStrPlaces(r), v.at("Result")) << what;
}

TEST(RtlBcd, AgreesWithTheDecimalOracle) {
    const auto blocks = ReadVectorFile(VectorPath());
    // An empty or cut-off table would let the loop pass without testing much.
    ASSERT_GT(blocks.size(), 500u) << VectorPath();
    std::map<std::string, int> seen;
    for (const auto& v : blocks) {
        const std::string& op = v.at("Op");
        ++seen[op];
        if (op == "parse")
            CheckParse(v);
        else if (op == "fromdouble")
            CheckFromDouble(v);
        else if (op == "fromint64")
            EXPECT_EQ(BcdToStr(Int64ToBcd(std::stoll(v.at("Input")))), v.at("Str"));
        else if (op == "fromuint64")
            EXPECT_EQ(BcdToStr(UInt64ToBcd(std::stoull(v.at("Input")))), v.at("Str"));
        else if (op == "add" || op == "sub" || op == "mul" || op == "compare")
            CheckArithmetic(v);
    }
    for (const char* op : {"parse", "fromdouble", "fromint64", "add", "sub", "mul", "compare"})
        EXPECT_GT(seen[op], 0) << op;
}

TEST(RtlBcd, RoundsHalfAwayFromZero) {
    struct TCase {
        const char* Value;
        int Places;
        const char* Expected;
    };
    // Halves move away from zero for both signs. 9.99 at one place carries into a new digit, -0.04
    // loses its minus sign when it becomes zero, and 1.5 at three places is not padded.
    const TCase cases[] = {
        {"2.5", 0, "3"},     {"-2.5", 0, "-3"},   {"2.45", 1, "2.5"}, {"2.449", 1, "2.4"},
        {"9.99", 1, "10.0"}, {"-0.04", 1, "0.0"}, {"1.5", 3, "1.5"},  {"99.95", 1, "100.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BcdToStrPlaces(BcdRound(StrToBcd(c.Value), c.Places)), c.Expected) << c.Value;
}

TEST(RtlBcd, NegateAndCompareIgnoreRepresentation) {
    EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("1.5"))), "-1.5");
    EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("0"))), "0");
    EXPECT_TRUE(StrToBcd("1.50") == StrToBcd("1.5"));
    EXPECT_TRUE(StrToBcd("-0") == NullBcd());
    // Among negative numbers the larger magnitude is the smaller value, so -2 ranks above -10.
    EXPECT_EQ(BcdCompare(StrToBcd("-2"), StrToBcd("-10")), 1);
}

TEST(RtlBcd, CurrencyToADecimalOfGivenShape) {
    TBcd b;
    // The number takes the requested shape, 10 digits with 2 places, though 12.50 needs four. The
    // leading zeros count in Precision but are not written out.
    ASSERT_TRUE(CurrToBCD(125000, b, 10, 2));
    EXPECT_EQ(b.Precision, 10);
    EXPECT_EQ(b.Places(), 2);
    EXPECT_EQ(BcdToStrPlaces(b), "12.50");
    EXPECT_FALSE(CurrToBCD(125010, b, 10, 2));    // 12.501 loses a digit
    EXPECT_FALSE(CurrToBCD(1234560000, b, 4, 2)); // 123456 needs 8 digits
    // 65 digits is one more than the fraction holds.
    EXPECT_FALSE(CurrToBCD(1, b, 65, 4));
}

} // namespace
} // namespace tessaly
