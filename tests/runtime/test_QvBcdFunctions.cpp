/*
 * Checks decimal records of up to 64 digits: how their digits are counted, how a value is fitted
 * to a given precision and number of places, and how variants and currency values convert to and
 * from them. Raw builds records digit by digit where leading or trailing zeros matter, while
 * StrToBcd serves where only the value does. Results are mostly compared as text through BcdToStr,
 * with the digits read directly where that text would hide zeros. A vector file supplies further
 * normalize cases beside the tables written here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "TestUtil.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {
namespace {

// A record with exactly the given digits and places (leading zeros kept).
TBcd Raw(const char* digits, int places, bool negative = false) {
    // Zeroing the record first leaves the unused digits at 0. Digits are then stored from the
    // front, at most 64 of them.
    TBcd b{};
    int n = 0;
    for (const char* p = digits; *p; ++p)
        b.SetDigit(n++, static_cast<uint8_t>(*p - '0'));
    b.Precision = static_cast<uint8_t>(n);
    // The places share this byte with the sign and special flags, so they must stay small enough
    // not to reach those bits. Raw("00105", 4) is 0.0105, with precision 5.
    b.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? TBcd::SignBit : 0));
    return b;
}

TEST(QvBcdFunctions, PowerOfTen) {
    EXPECT_EQ(PowerOfTen(0), 1.0);
    // Powers of ten up to 1e22 are exact in a double, so plain equality is right for 18 and 19.
    // Above that the result may depend on the order of multiplication, and the later checks allow
    // a few units in the last place.
    EXPECT_EQ(PowerOfTen(18), 1e18);
    EXPECT_EQ(PowerOfTen(19), 1e19);
    EXPECT_DOUBLE_EQ(PowerOfTen(36), 1e36);
    EXPECT_DOUBLE_EQ(PowerOfTen(37), 1e37);
    EXPECT_DOUBLE_EQ(PowerOfTen(60), 1e60);
}

TEST(QvBcdFunctions, DigitCounts) {
    struct TCase {
        const char* Digits;
        int Places;
        int Significant, Scale;
        bool Integer;
    };
    // Zeros at either end do not count as significant: "1200" with 0 places has two such digits,
    // "00105" with 4 places has three. Trailing zeros of the fraction do not count towards the
    // scale either, so "1200" with 2 places is 12.00, scale 0 and an integer. Zero itself has no
    // significant digits.
    const TCase cases[] = {
        {"1200", 0, 2, 0, true},  {"00105", 4, 3, 4, false}, {"0", 0, 0, 0, true},
        {"12", 1, 2, 1, false},   {"120", 2, 2, 1, false},   {"1234", 1, 4, 1, false},
        {"5", 0, 1, 0, true},     {"1230", 2, 3, 1, false},  {"1200", 2, 2, 0, true},
        {"0001", 3, 1, 3, false}, {"12345", 2, 5, 2, false}, {"100", 0, 1, 0, true},
    };
    for (const auto& c : cases) {
        const TBcd b = Raw(c.Digits, c.Places);
        EXPECT_EQ(GetBcdSignificantDigits(b), c.Significant) << c.Digits << "/" << c.Places;
        EXPECT_EQ(GetBcdPrecision(b), c.Significant) << c.Digits;
        EXPECT_EQ(GetBcdScale(b), c.Scale) << c.Digits << "/" << c.Places;
        EXPECT_EQ(IsBcdInteger(b), c.Integer) << c.Digits << "/" << c.Places;
    }
    EXPECT_TRUE(IsBcdZero(Raw("000", 2)));
    EXPECT_FALSE(IsBcdZero(Raw("001", 2)));
    // More places than digits: the fraction's first digits are implied zeros.
    EXPECT_EQ(GetBcdScale(Raw("5", 3)), 0);
    EXPECT_FALSE(IsBcdInteger(Raw("5", 3)));
}

TEST(QvBcdFunctions, NormalizeTruncatesAndReportsLoss) {
    struct TCase {
        const char* Source;
        int Precision, Places;
        const char* Expected;
        bool Exact;
    };
    // Digits are cut, not rounded: 99.99 at precision 3 and no places becomes 099. Cutting can
    // also hit the front: 123.456 at precision 4 with 2 places has room for two integer digits and
    // becomes 23.45. Padding with zeros, as in 123.4560, still counts as exact.
    const TCase cases[] = {
        {"123.456", 5, 2, "123.45", false}, {"123.456", 7, 4, "123.4560", true},
        {"123.456", 4, 2, "23.45", false},  {"123.456", 6, 3, "123.456", true},
        {"-0.5", 3, 2, "-0.50", true},      {"99.99", 3, 0, "099", false},
        {"1.5", 10, 5, "1.50000", true},    {"12345", 3, 0, "345", false},
        {"0.001", 2, 1, "0.0", false},      {"12", 30, 28, "12.0000000000000000000000000000", true},
    };
    for (const auto& c : cases) {
        TBcd d;
        EXPECT_EQ(NormalizeBcd(StrToBcd(c.Source), d, c.Precision, c.Places), c.Exact) << c.Source;
        EXPECT_EQ(d.Precision, c.Precision) << c.Source;
        EXPECT_EQ(d.Places(), c.Places) << c.Source;
        const std::string expected = c.Expected;
        // For 99.99 the text is "99" while the record holds 099, so one zero is put back before
        // comparing. An expected "0.0" is left as it is, since the zero before the point is
        // printed.
        std::string text = BcdToStrPlaces(d);
        // BcdToStrPlaces drops leading zeros of the integer part; the record keeps them.
        if (expected[0] == '0' && expected.size() > 1 && expected[1] != '.')
            text = std::string(expected.size() - text.size(), '0') + text;
        EXPECT_EQ(text, expected) << c.Source;
        // Digits beyond the precision must be zero, so that nothing of a longer source stays
        // behind in the record.
        for (int i = c.Precision; i < 64; ++i)
            ASSERT_EQ(d.Digit(i), 0) << c.Source << " nibble " << i;
    }
}

// The normalize cases of the decimal oracle (tests/vectors/bcd): truncated digits and
// whether the value stayed whole, against Python's decimal module.
TEST(QvBcdFunctions, NormalizeAgreesWithTheDecimalOracle) {
    int checked = 0;
    for (const auto& v : testutil::ReadVectorFile(testutil::VectorFile("bcd", "bcd.vec"))) {
        // The vector file holds cases for other operations as well; they are passed over here.
        if (v.at("Op") != "normalize")
            continue;
        const std::string& text = v.at("Input");
        const int precision = std::stoi(v.at("Precision")), places = std::stoi(v.at("Places"));
        TBcd d;
        EXPECT_EQ(NormalizeBcd(StrToBcd(text), d, precision, places), v.at("Exact") == "1") << text;
        std::string digits;
        // The digits are read from the record itself, so leading zeros take part in the
        // comparison.
        for (int i = 0; i < d.Precision; ++i)
            digits += static_cast<char>('0' + d.Digit(i));
        EXPECT_EQ(digits, v.at("Digits")) << text << " " << precision << "," << places;
        EXPECT_EQ(d.Places(), places) << text;
        ++checked;
    }
    // Without this a file that loads but holds no normalize case would let the test pass with
    // nothing checked.
    EXPECT_GT(checked, 20);
}

TEST(QvBcdFunctions, NormalizeRefusesPrecisionBeyondTheRecord) {
    const TBcd src = StrToBcd("123.456");
    TBcd d = StrToBcd("7");
    const TBcd before = d;
    // A precision of 65 exceeds the 64 digits of a record. False is also the answer for a lossy
    // fit, so the test compares the bytes as well to show that the target was not touched.
    EXPECT_FALSE(NormalizeBcd(src, d, 65, 2));
    EXPECT_EQ(std::memcmp(&d, &before, sizeof(d)), 0);
    TBcd e;
    // 64 is the largest precision accepted.
    EXPECT_TRUE(NormalizeBcd(src, e, 64, 3));
}

TEST(QvBcdFunctions, NormalizeClearsTheSpecialFlag) {
    TBcd src = StrToBcd("1.5");
    // The flag is set by hand on the source; the normalized record must not inherit it.
    src.SignSpecialPlaces |= TBcd::SpecialBit;
    TBcd d;
    EXPECT_TRUE(NormalizeBcd(src, d, 4, 2));
    EXPECT_EQ(d.SignSpecialPlaces & TBcd::SpecialBit, 0);
}

TEST(QvBcdFunctions, VariantToBcdByKind) {
    struct TCase {
        Variant Value;
        const char* Expected;
    };
    // The integer cases sit at the ends of their types: INT64_MIN cannot be negated within 64
    // signed bits, and UINT64_MAX does not fit a signed value at all. The float 1/3 widens to
    // 0.33333334326744079..., which 15 digits round to 0.333333343267441. Currency counts
    // ten-thousandths, so 123456 is 12.3456.
    const TCase cases[] = {
        {Variant(int16_t(-12)), "-12"},
        {Variant(int32_t(2147483647)), "2147483647"},
        {Variant(uint8_t(255)), "255"},
        {Variant(uint16_t(65535)), "65535"},
        {Variant(int8_t(-128)), "-128"},
        {Variant(uint32_t(4294967295u)), "4294967295"},
        {Variant(int64_t(INT64_MIN)), "-9223372036854775808"},
        {Variant(uint64_t(UINT64_MAX)), "18446744073709551615"},
        {Variant(0.1), "0.1"},
        {Variant(1.0f / 3), "0.333333343267441"},
        {Variant::FromCurrency(123456), "12.3456"},
        {Variant("12.5"), "12.5"},
        {Variant(u"-0.001"), "-0.001"},
        {Variant::FromOleStr(u"1e3"), "1000"},
        {VarFMTBcdCreate(StrToBcd("123456789012345678901234567890.5")), "123456789012345678901234567890.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BcdToStr(VariantToBcd(c.Value)), c.Expected) << c.Expected;
}

TEST(QvBcdFunctions, VariantToBcdReadsTextByReference) {
    std::string ansi = "-7.25";
    std::u16string wide = u"1e-2";
    // References to narrow and wide text are followed to the string they point at, whereas the
    // reference to an integer below is refused.
    EXPECT_EQ(BcdToStr(VariantToBcd(Variant::FromRef(varString, &ansi))), "-7.25");
    EXPECT_EQ(BcdToStr(VariantToBcd(Variant::FromRef(varUString, &wide))), "0.01");
    int32_t i = 5;
    EXPECT_THROW(VariantToBcd(Variant::FromRef(varInteger, &i)), EConvertError);
}

TEST(QvBcdFunctions, VariantToBcdRefusesOtherKinds) {
    const Variant refused[] = {Variant(true),         Variant(),
                               Variant::Null(),       Variant::FromDate(1.5),
                               Variant::FromError(1), VarArrayOf({Variant(1)})};
    for (const auto& v : refused) {
        try {
            VariantToBcd(v);
            ADD_FAILURE() << "accepted kind " << v.VType();
        } catch (const EConvertError& e) {
            // The handler would also catch a descendant, so the class name is compared to pin down
            // the exact type.
            EXPECT_STREQ(e.ClassName(), "EConvertError");
            EXPECT_EQ(e.Message(), "Cannot convert type");
        }
    }
    // Text is an accepted kind, so unreadable text fails later, in parsing, and with a different
    // exception than a refused kind.
    EXPECT_THROW(VariantToBcd(Variant("12,5")), EBcdException);
}

TEST(QvBcdFunctions, CurrencyRoundTrip) {
    const TBcd b = CurrencyToBcd(-1234567);
    // The record has a fixed precision of 32 with 4 places whatever the amount; BcdToStr drops the
    // leading zeros.
    EXPECT_EQ(b.Precision, 32);
    EXPECT_EQ(b.Places(), 4);
    EXPECT_EQ(BcdToStr(b), "-123.4567");
    EXPECT_EQ(BcdToCurrency(b), -1234567);
    EXPECT_EQ(BcdToCurrency(CurrencyToBcd(INT64_MIN)), INT64_MIN);
    // 0.00005 is half a ten-thousandth and rounds away from zero, to 1 or -1 by sign; 0.00004 is
    // below half and gives 0.
    EXPECT_EQ(BcdToCurrency(StrToBcd("0.00005")), 1);
    EXPECT_EQ(BcdToCurrency(StrToBcd("-0.00005")), -1);
    EXPECT_EQ(BcdToCurrency(StrToBcd("0.00004")), 0);
    // Times 10000 this is 9223372036854775808, one more than the largest signed 64-bit value.
    EXPECT_THROW(BcdToCurrency(StrToBcd("922337203685477.5808")), EBcdOverflowException);
}

TEST(QvBcdFunctions, DecimalVariantCastsAndCompares) {
    const Variant v = VarFMTBcdCreate(StrToBcd("-12.75"));
    EXPECT_TRUE(VarIsFMTBcd(v));
    EXPECT_EQ(v.AsDouble(), -12.75);
    EXPECT_EQ(v.AsString(), "-12.75");
    // Currency comes back in ten-thousandths, hence -127500. The integer cast below drops the
    // fraction towards zero, giving -12 and not -13.
    EXPECT_EQ(v.AsCurrency(), -127500);
    EXPECT_EQ(v.AsInt64(), -12);
    const Variant copy = v;
    EXPECT_EQ(BcdToStr(VarToFMTBcd(copy)), "-12.75");
    // Comparison goes by value, so the extra trailing zero makes no difference.
    EXPECT_TRUE(VarCompareValue(v, VarFMTBcdCreate(StrToBcd("-12.750"))) == vrEqual);
    EXPECT_TRUE(VarCompareValue(v, VarFMTBcdCreate(StrToBcd("1"))) == vrLessThan);
    // An integer variant is not converted on the way; only a variant that already holds a decimal
    // record is accepted.
    EXPECT_THROW(VarToFMTBcd(Variant(1)), EVariantTypeCastError);
}

} // namespace
} // namespace tessaly
