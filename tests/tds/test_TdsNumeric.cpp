// The TDS decimal record against Python's decimal module (tests/vectors/tds), and the
// cases that pin the record's own rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestUtil.h"
#include "crypto/QvBigInteger.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlBcd.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNumeric.h"
#include "tds/TdsProtocol.h"

namespace tessaly {
namespace {

using testutil::FromHex;
using testutil::ToHex;

// Stores the magnitude low byte first: 12345 is 0x3039, so val starts 39 30. Nothing is checked
// against the precision, which lets tests build records whose magnitude is too long for it.
DB_NUMERIC Numeric(uint8_t precision, uint8_t scale, uint8_t sign, unsigned __int128 magnitude) {
    DB_NUMERIC n;
    n.precision = precision;
    n.scale = scale;
    n.sign = sign;
    for (int i = 0; i < 16; ++i)
        n.val[i] = uint8_t(magnitude >> (8 * i));
    return n;
}

std::string ValHex(const DB_NUMERIC& n) {
    return ToHex(n.val, sizeof(n.val));
}

// Gives the digits without sign or decimal point; Precision is the number of digits held.
std::string Digits(const TBcd& bcd) {
    std::string s;
    for (int i = 0; i < bcd.Precision; ++i)
        s += char('0' + bcd.Digit(i));
    return s;
}

TEST(TdsNumeric, TextOfTheRecord) {
    const struct {
        uint64_t Magnitude;
        uint8_t Scale;
        uint8_t Sign;
        const char* Text;
    } cases[] = {
        {12345, 2, 1, "123.45"}, {12345, 2, 0, "-123.45"}, {5, 3, 1, "0.005"}, {0, 2, 1, "0.00"},
        {0, 0, 1, "0"},          {100, 0, 1, "100"},       {0, 3, 0, "0.000"}, {7, 1, 2, "-0.7"},
    };
    // Sign 1 is positive, while both 0 and 2 give a minus. Zero never shows one but keeps the
    // zeros of its scale, so scale 3 gives 0.000.
    for (const auto& c : cases)
        EXPECT_EQ(DBNumericToStr(Numeric(10, c.Scale, c.Sign, c.Magnitude)), c.Text) << c.Text;
}

TEST(TdsNumeric, DoubleOfTheRecord) {
    EXPECT_EQ(DBNumericToDouble(Numeric(5, 2, 1, 12345)), 123.45);
    EXPECT_EQ(DBNumericToDouble(Numeric(5, 2, 0, 12345)), -123.45);
    // 10^19 * 10^19 - 1 is 38 nines, the largest 38-digit value. It is computed because C++ has no
    // 128-bit integer literals.
    const unsigned __int128 largest =
        (unsigned __int128)(10000000000000000000ull) * 10000000000000000000ull - 1;
    // Dividing by 1e38 first makes the tolerance relative; an absolute 1e-15 would mean nothing at
    // this size.
    EXPECT_NEAR(DBNumericToDouble(Numeric(38, 0, 1, largest)) / 1e38, 1.0, 1e-15);
    EXPECT_FALSE(std::signbit(DBNumericToDouble(Numeric(5, 2, 0, 0)))); // zero is never negative
}

TEST(TdsNumeric, BcdOfTheRecord) {
    // Two digits share a byte, high half first, so 123 becomes 12 30 with the last half unused.
    const TBcd bcd = DBNumericToBcd(Numeric(3, 0, 1, 123));
    EXPECT_EQ(bcd.Precision, 3);
    EXPECT_EQ(bcd.Fraction[0], 0x12);
    EXPECT_EQ(bcd.Fraction[1], 0x30);
    // Zero takes one fixed form, precision 8 with 2 places, whatever the record says: the 20, the
    // 5 and the negative sign are all dropped.
    const TBcd zero = DBNumericToBcd(Numeric(20, 5, 0, 0));
    EXPECT_EQ(zero.Precision, 8);
    EXPECT_EQ(zero.SignSpecialPlaces, 2);
    // A magnitude longer than its precision (no sound server sends one) keeps every
    // digit rather than lose the leading ones.
    EXPECT_EQ(BcdToStr(DBNumericToBcd(Numeric(2, 1, 1, 12345))), "1234.5");
    // A TBcd holds at most 64 digits, so precision 65 is refused even though the magnitude is just
    // 1.
    EXPECT_THROW(DBNumericToBcd(Numeric(65, 0, 1, 1)), ETDSProtocolError);
}

// A fetched value's bytes become the same record on the short route for magnitudes
// within 64 bits as on the general one (the decimal record, then normalised to the
// column's precision and scale), at the edges of that route too.
TEST(TdsNumeric, ValueBytesToBcdAsTheGeneralRoute) {
    // The complement is taken in 64 bits and then widened, giving 2^64 - 1 and not 128 one-bits.
    const unsigned __int128 max64 = ~uint64_t(0);
    struct Case {
        int32_t Precision, Scale;
        uint8_t Sign;
        unsigned __int128 Magnitude;
        // Counts the sign byte as well: 5, 9 and 17 mean 4, 8 and 16 magnitude bytes, and 1 means
        // none.
        int32_t Len;
        const char* Text;
    } cases[] = {
        {18, 4, 1, 12345678, 9, "1234.5678"},
        {18, 4, 0, 12345678, 9, "-1234.5678"},
        {18, 4, 0, 0, 9, "0"}, // zero is never negative
        {18, 0, 1, 999999999999999999ull, 9, "999999999999999999"},
        {5, 2, 1, 12345, 5, "123.45"},
        {3, 3, 0, 7, 5, "-0.007"},
        {1, 0, 1, 0, 1, "0"},                                 // the sign alone
        {20, 0, 1, max64, 9, "18446744073709551615"},         // the widest 64-bit magnitude
        {19, 0, 1, max64, 9, "18446744073709551615"},         // more digits than the column
        {38, 10, 0, max64 + 1, 17, "-1844674407.3709551616"}, // past 64 bits
        {2, 1, 1, 12345, 5, "1234.5"},                        // a magnitude longer than its precision
    };
    for (const Case& c : cases) {
        uint8_t bytes[17] = {c.Sign};
        // Magnitude byte i - 1 goes to position i, behind the sign. With Len 1 the loop does not
        // run and the magnitude is zero.
        for (int i = 1; i < c.Len; ++i)
            bytes[i] = uint8_t(c.Magnitude >> (8 * (i - 1)));
        const TBcd general =
            DBNumericToBcd(TTDSCommandContext::BytesToNumeric(c.Precision, c.Scale, bytes, c.Len));
        TBcd expected;
        // If the value cannot be normalised to the column's precision and scale, the general
        // record is expected unchanged.
        if (!NormalizeBcd(general, expected, c.Precision, c.Scale))
            expected = general;
        const TBcd got = TTDSCommandContext::NumericToBcd(c.Precision, c.Scale, bytes, c.Len);
        SCOPED_TRACE(c.Text);
        // Comparing the raw bytes also covers digit positions beyond Precision, where leftovers
        // would not show in the text.
        EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(&got), sizeof got),
                  ToHex(reinterpret_cast<const uint8_t*>(&expected), sizeof expected));
        // Checked against a fixed text as well, since the two routes could agree on a wrong value.
        EXPECT_EQ(BcdToStr(got), c.Text);
    }
}

TEST(TdsNumeric, RecordOfABcd) {
    // The digits without the point form the magnitude: 1.5 is 15, or 0x0f, with scale 1.
    const DB_NUMERIC n = BcdToDBNumeric(StrToBcd("1.5"));
    EXPECT_EQ(n.precision, 2);
    EXPECT_EQ(n.scale, 1);
    EXPECT_EQ(n.sign, 1);
    EXPECT_EQ(ValHex(n), "0f000000000000000000000000000000");
    EXPECT_EQ(BcdToDBNumeric(StrToBcd("-0.25")).sign, 0);

    const std::string digits38(38, '9');
    EXPECT_EQ(BcdToStr(DBNumericToBcd(BcdToDBNumeric(StrToBcd(digits38)))), digits38);
    try {
        BcdToDBNumeric(StrToBcd(std::string(40, '9')));
        FAIL() << "a 40-digit value fits no record";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Numeric overflow");
    }
    // The largest magnitude of 16 bytes, 39 digits, still fits.
    const DB_NUMERIC top = BcdToDBNumeric(StrToBcd("340282366920938463463374607431768211455"));
    EXPECT_EQ(ValHex(top), std::string(32, 'f'));
    EXPECT_THROW(BcdToDBNumeric(StrToBcd("340282366920938463463374607431768211456")), Exception);
}

TEST(TdsNumeric, RecordOfADouble) {
    // With a scale given, the value is scaled to it: 3.5 at scale 2 is 350 = 0x15E, stored as 5e
    // 01.
    const DB_NUMERIC n = DoubleToDBNumeric(3.5, 5, 2);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(ValHex(n), "5e010000000000000000000000000000"); // 350
    // The shortest text that reads back as the same double, whatever the locale.
    const DB_NUMERIC tenth = DoubleToDBNumeric(0.1, 0, 0);
    EXPECT_EQ(tenth.scale, 1);
    EXPECT_EQ(tenth.val[0], 1);
    // 1e39 is above 2^128 - 1, about 3.4e38, so the magnitude does not fit. NaN and infinity,
    // tried below, have no digits to store.
    EXPECT_THROW(DoubleToDBNumeric(1e39, 0, 0), Exception);
    EXPECT_THROW(DoubleToDBNumeric(std::nan(""), 0, 0), Exception);
    EXPECT_THROW(DoubleToDBNumeric(HUGE_VAL, 10, 2), Exception);
}

TEST(TdsNumeric, AgreesWithPythonDecimal) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("tds", "numeric.vec"));
    // Guards against a missing or cut-off vector file, with which the loop would pass after
    // checking little or nothing.
    ASSERT_GT(blocks.size(), 2000u);
    int numerics = 0;
    int doubles = 0;
    for (const auto& v : blocks) {
        if (v.at("Op") == "numeric") {
            ++numerics;
            const std::string text = v.at("Str");
            SCOPED_TRACE(text + " precision " + v.at("Precision"));
            DB_NUMERIC n;
            n.precision = uint8_t(std::stoi(v.at("Precision")));
            n.scale = uint8_t(std::stoi(v.at("Scale")));
            n.sign = uint8_t(std::stoi(v.at("Sign")));
            const TBytes val = FromHex(v.at("Val"));
            std::memcpy(n.val, val.data(), 16);
            // Zero is set apart because its BCD form is fixed and loses the record's precision,
            // scale and sign. For zero the checks on those are skipped, while the magnitude bytes
            // are still compared.
            const bool zero = v.at("Val") == std::string(32, '0');

            EXPECT_EQ(DBNumericToStr(n), text);
            const double expected = std::strtod(v.at("Double").c_str(), nullptr);
            // The tolerance is relative to the expected value, so for zero it is 0 and the result
            // must match exactly.
            EXPECT_NEAR(DBNumericToDouble(n), expected, std::fabs(expected) * 1e-15);

            const TBcd bcd = DBNumericToBcd(n);
            if (!zero) {
                EXPECT_EQ(Digits(bcd), v.at("BcdDigits"));
                EXPECT_EQ(bcd.Places(), n.scale);
                EXPECT_EQ(bcd.IsNegative(), n.sign == 0);
                EXPECT_EQ(BcdToStrPlaces(bcd), text);
            }
            // Record -> BCD -> record, and text -> BCD -> record, give the same bytes.
            const DB_NUMERIC back = BcdToDBNumeric(bcd);
            EXPECT_EQ(ValHex(back), v.at("Val"));
            const DB_NUMERIC fromText = BcdToDBNumeric(StrToBcd(text));
            EXPECT_EQ(ValHex(fromText), v.at("Val"));
            if (!zero) {
                EXPECT_EQ(back.precision, n.precision);
                EXPECT_EQ(back.scale, n.scale);
                EXPECT_EQ(back.sign, n.sign);
                EXPECT_EQ(fromText.scale, n.scale);
                EXPECT_EQ(fromText.sign, n.sign);
            }
        } else {
            // Each block whose Op is not "numeric" is taken as a double case, so a new kind of
            // block in the vector file needs its own branch.
            ++doubles;
            const double x = std::strtod(v.at("Double").c_str(), nullptr);
            SCOPED_TRACE(v.at("Double") + " scale " + v.at("Scale"));
            const DB_NUMERIC n = DoubleToDBNumeric(x, std::stoi(v.at("Precision")), std::stoi(v.at("Scale")));
            EXPECT_EQ(ValHex(n), v.at("ExpectVal"));
            EXPECT_EQ(n.scale, std::stoi(v.at("ExpectScale")));
            EXPECT_EQ(n.sign, std::stoi(v.at("ExpectSign")));
        }
    }
    // Both kinds must be well represented; the total checked at the start could be reached by one
    // kind alone.
    EXPECT_GT(numerics, 1500);
    EXPECT_GT(doubles, 500);
}

TEST(TdsNumeric, BigIntegerOfABcdIgnoresPointAndSign) {
    // The digits 1, 2 and 5 are read as one whole number.
    EXPECT_EQ(TBigInteger::CreateFromBCD(StrToBcd("-12.5")).ToString(), "125");
    // Zero-initialised, so Precision is 0 and there are no digits; the result is 0 and not an
    // error.
    TBcd none{};
    EXPECT_EQ(TBigInteger::CreateFromBCD(none).ToString(), "0");
    TBcd tooLong = StrToBcd("1");
    // Set by hand to one more than the 64 digits a TBcd can hold; the conversion has to refuse the
    // count instead of reading beyond the digits.
    tooLong.Precision = 65;
    EXPECT_THROW(TBigInteger::CreateFromBCD(tooLong), Exception);
}

} // namespace
} // namespace tessaly
