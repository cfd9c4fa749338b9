/*
 * Exercises the conversion routines on raw target buffers: numbers to text, text to numbers,
 * narrowing stores, decimal targets and text copies. Most cases check three things together: the
 * returned status, whether the target was written, and the value stored. The flag passed to the
 * routines, IgnoreConvertErrors in TConvertInfo, decides what a failure does: without it the
 * target stays as it was, and with it a clamped, truncated or zero value is usually stored while
 * the status still reports the problem. TTarget makes the difference visible through its marker
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ConverterTestUtil.h"

#include "datatypes/QvDataConverters.h"
#include "runtime/QvBcdFunctions.h"

namespace tessaly {
namespace {

using namespace testutil;

// A target filled with a marker, so that "nothing written" is visible.
struct TTarget {
    // Must be large enough for the largest value stored by the tests, which includes a whole TBcd.
    uint8_t Bytes[40];
    TTarget() { std::memset(Bytes, 0xA5, sizeof Bytes); }
    // Meaningful only on a fresh target: once a conversion has written to it, later checks on the
    // same object fail. Tests therefore declare a new TTarget before each group of refusals.
    bool Untouched() const {
        for (uint8_t b : Bytes)
            if (b != 0xA5)
                return false;
        return true;
    }
    template <class T> T As() const { return DC::ReadValue<T>(Bytes); }
};

TEST(QvDataConverters, ScaledInt64ToStr) {
    // The integer carries four implied decimals, so 12345678 reads 1234.5678. Trailing zeros go,
    // and with them the point when no decimal is left: 125000 gives 12.5 and 120000 gives 12.
    // INT64_MIN is included because its magnitude does not fit a signed 64-bit integer.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},
        {10000, "1"},
        {-1, "-0.0001"},
        {12345678, "1234.5678"},
        {120000, "12"},
        {125000, "12.5"},
        {15000, "1.5"},
        {-5000, "-0.5"},
        {123456, "12.3456"},
        {INT64_MIN, "-922337203685477.5808"},
        {INT64_MAX, "922337203685477.5807"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(DC::ScaledInt64ToStr(v), text) << v;
}

TEST(QvDataConverters, NumericTextRating) {
    // What matters is whether the whole part fits. With room for 5, the 123 of 123.456 fits and
    // only decimals are lost; with room for 2 it does not, which is an overflow.
    EXPECT_EQ(DC::CheckNumericStrLength("123.456", 5), csFractionTruncated);
    EXPECT_EQ(DC::CheckNumericStrLength("123.456", 2), csValueOverflow);
    EXPECT_EQ(DC::CheckNumericStrLength("123456", 5), csValueOverflow);
    EXPECT_EQ(DC::CheckNumericStrLength("12.5", 4), csSuccess);
    // Neither the sign nor the leading zero uses up precision, so -0.25 fits precision 2 with
    // scale 2.
    EXPECT_EQ(DC::CheckNumericStrPrecision("-0.25", 2, 2), csSuccess);
    // Precision 4 with scale 2 leaves two integer digits, and 123 needs three. In the next case
    // the single integer digit fits and only the third decimal is too many.
    EXPECT_EQ(DC::CheckNumericStrPrecision("123.45", 4, 2), csValueOverflow);
    EXPECT_EQ(DC::CheckNumericStrPrecision("1.234", 3, 2), csFractionTruncated);
    // An exponent form is rated by its magnitude: a large one overflows, a tiny one only loses its
    // fraction.
    EXPECT_EQ(DC::CheckNumericStrPrecision("1.5E20", 3, 2), csValueOverflow);
    EXPECT_EQ(DC::CheckNumericStrPrecision("1.5E-7", 3, 2), csFractionTruncated);
    std::string t = "12";
    EXPECT_EQ(DC::PadNumericStrScale(t, 2, 10), csSuccess);
    EXPECT_EQ(t, "12.00");
    t = "1.5";
    DC::PadNumericStrScale(t, 3, 10);
    EXPECT_EQ(t, "1.500");
    t = "1.23456";
    // The text already has more decimals than the scale asks for and is longer than 4, so nothing
    // is padded and the text stays uncut; only the status tells that it does not fit.
    EXPECT_EQ(DC::PadNumericStrScale(t, 2, 4), csFractionTruncated);
    EXPECT_EQ(t, "1.23456");
    int16_t one = 1;
    // A stored 1 reads as true, although the text parser writes -1 for true.
    EXPECT_EQ(DC::BooleanToStr(&one), "True");
    double d = 0.1;
    EXPECT_EQ(DC::DoubleToStr(&d, t, 10), csSuccess);
    EXPECT_EQ(t, "0.1");
    float f = 3.4e38f;
    // Cutting an exponent form would change the value, not drop a fraction.
    EXPECT_EQ(DC::SingleToStr(&f, t, 4), csValueOverflow);
    // The full text is delivered even with an overflow status, and a limit of 6, its exact length,
    // is enough.
    EXPECT_EQ(t, "3.4E38");
    EXPECT_EQ(DC::SingleToStr(&f, t, 6), csSuccess);
    TBcd b = StrToBcd("-12.50");
    // The whole part -12 just fits the limit of 3. The text still comes back with its decimal, so
    // cutting it is left to the caller.
    EXPECT_EQ(DC::DecimalBCDToStr(&b, t, 3), csFractionTruncated);
    EXPECT_EQ(t, "-12.5");
}

TEST(QvDataConverters, TextToIntegers) {
    struct TCase {
        const char* Text;
        TConvertStatus (*Parse)(const std::string&, void*, bool);
        // True asks for a substitute value to be stored when the text does not convert cleanly.
        bool Flag;
        TConvertStatus Status;
        bool Written;
        int64_t Value;
    };
    // The flag also changes which problem is reported. For 300.5 into 8 bits, the lost fraction is
    // reported first and nothing is stored when the flag is off; with it on, the range error wins
    // and 127 is stored. Fractions are cut toward zero, so -12.7 becomes -12, and unreadable text
    // stores 0.
    const TCase cases[] = {
        {" 12 ", DC::StrToInt8, false, csSuccess, true, 12},
        {"12.7", DC::StrToInt8, true, csFractionTruncated, true, 12},
        {"12.7", DC::StrToInt8, false, csFractionTruncated, false, 0},
        {"-12.7", DC::StrToInt8, true, csFractionTruncated, true, -12},
        {"1e2", DC::StrToInt8, false, csSuccess, true, 100},
        {"abc", DC::StrToInt8, true, csInvalidIntegerValue, true, 0},
        {"abc", DC::StrToInt8, false, csInvalidIntegerValue, false, 0},
        {"300.5", DC::StrToInt8, true, csValueOutOfRange, true, 127},
        {"300.5", DC::StrToInt8, false, csFractionTruncated, false, 0},
        {"40000", DC::StrToInt16, true, csValueOutOfRange, true, 32767},
        {"-40000", DC::StrToInt16, true, csValueOutOfRange, true, -32768},
        {"40000", DC::StrToInt16, false, csValueOutOfRange, false, 0},
        {"-1", DC::StrToUInt32, true, csValueOutOfRange, true, 0},
        {"1e30", DC::StrToInt32, true, csValueOutOfRange, true, 2147483647},
        {"-1e30", DC::StrToUInt16, true, csValueOutOfRange, true, 0},
        {"9223372036854775807", DC::StrToInt64, false, csSuccess, true, INT64_MAX},
        // 2^63 as a float passes no range test: it does not fit.
        {"9223372036854775808.0", DC::StrToInt64, false, csValueOutOfRange, false, 0},
        {"9.223372036854775808e18", DC::StrToInt64, true, csValueOutOfRange, true, INT64_MAX},
        {"-9.223372036854775808e18", DC::StrToInt64, false, csSuccess, true, INT64_MIN},
    };
    for (const auto& c : cases) {
        TTarget t;
        EXPECT_EQ(c.Parse(c.Text, t.Bytes, c.Flag), c.Status) << c.Text;
        if (!c.Written) {
            EXPECT_TRUE(t.Untouched()) << c.Text;
            continue;
        }
        // The value is read at the width its parser writes, since a wider read would pick up
        // marker bytes. The last branch reads 64 bits, so a row with a further parser of another
        // width needs its own branch.
        int64_t got;
        if (c.Parse == DC::StrToInt8)
            got = t.As<int8_t>();
        else if (c.Parse == DC::StrToInt16)
            got = t.As<int16_t>();
        else if (c.Parse == DC::StrToUInt16)
            got = t.As<uint16_t>();
        else if (c.Parse == DC::StrToInt32)
            got = t.As<int32_t>();
        else if (c.Parse == DC::StrToUInt32)
            got = t.As<uint32_t>();
        else
            got = t.As<int64_t>();
        EXPECT_EQ(got, c.Value) << c.Text;
    }
    TTarget t;
    // Unsigned 64-bit cases stand apart because UINT64_MAX does not fit the table's int64_t value.
    // The text here is 2^64, one more than the maximum.
    EXPECT_EQ(DC::StrToUInt64("18446744073709551616", t.Bytes, false), csValueOutOfRange);
    EXPECT_TRUE(t.Untouched());
    EXPECT_EQ(DC::StrToUInt64("1.8446744073709551616e19", t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<uint64_t>(), UINT64_MAX);
    // A double cannot hold this value and would round it to 2^64, so the digits have to be parsed
    // as an integer.
    EXPECT_EQ(DC::StrToUInt64("18446744073709551615", t.Bytes, false), csSuccess);
    EXPECT_EQ(t.As<uint64_t>(), UINT64_MAX);
}

TEST(QvDataConverters, TextToFloatsAndBooleans) {
    TTarget t;
    EXPECT_EQ(DC::StrToSingle("1e39", t.Bytes, true), csValueOutOfRange);
    // The clamp is 3.4e38, slightly below the largest finite float.
    EXPECT_EQ(t.As<float>(), 3.4e38f);
    TTarget u;
    EXPECT_EQ(DC::StrToSingle("-1e39", u.Bytes, false), csValueOutOfRange);
    EXPECT_TRUE(u.Untouched());
    EXPECT_EQ(DC::StrToSingle("x", u.Bytes, false), csInvalidNumericValue);
    EXPECT_TRUE(u.Untouched());
    EXPECT_EQ(DC::StrToDouble(" 2.5 ", u.Bytes, false), csSuccess);
    EXPECT_EQ(u.As<double>(), 2.5);
    // The word nan is not accepted as a number; with the flag the target receives 0.
    EXPECT_EQ(DC::StrToDouble("nan", u.Bytes, true), csInvalidNumericValue);
    EXPECT_EQ(u.As<double>(), 0.0);
    struct TBool {
        const char* Text;
        TConvertStatus Status;
        int16_t Value;
    };
    // The words match in either case, and true is stored as -1, all bits set in the 16-bit value.
    for (const TBool c : {TBool{"TRUE", csSuccess, -1},
                          {"true", csSuccess, -1},
                          {"1", csSuccess, -1},
                          {"0", csSuccess, 0},
                          {"False", csSuccess, 0}}) {
        TTarget b;
        EXPECT_EQ(DC::StrToBoolean(c.Text, b.Bytes, false), c.Status) << c.Text;
        EXPECT_EQ(b.As<int16_t>(), c.Value) << c.Text;
    }
    TTarget b;
    EXPECT_EQ(DC::StrToBoolean("yes", b.Bytes, false), csInvalidBooleanValue);
    EXPECT_TRUE(b.Untouched());
    EXPECT_EQ(DC::StrToBoolean("yes", b.Bytes, true), csInvalidBooleanValue);
    EXPECT_EQ(b.As<int16_t>(), 0);
}

// Covers the integer stores that the wider conversions can end in. With the flag a value beyond
// the target goes to the nearest bound, so 128 becomes 127, -129 becomes -128 and -1 becomes 0 in
// an unsigned target.
TEST(QvDataConverters, NarrowingStores) {
    TTarget t;
    EXPECT_EQ(DC::InternalInt64ToInt8(128, t.Bytes, false), csValueOutOfRange);
    EXPECT_TRUE(t.Untouched());
    EXPECT_EQ(DC::InternalInt64ToInt8(128, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<int8_t>(), 127);
    EXPECT_EQ(DC::InternalInt64ToInt8(-129, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<int8_t>(), -128);
    EXPECT_EQ(DC::InternalInt32ToUInt32(-1, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<uint32_t>(), 0u);
    EXPECT_EQ(DC::InternalUInt64ToInt16(40000, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<int16_t>(), 32767);
    // An unsigned source of 2^63 stores 0 and not the target's maximum, unlike 40000 above, which
    // clamps to 32767.
    EXPECT_EQ(DC::InternalUInt64ToInt16(uint64_t(1) << 63, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<int16_t>(), 0);
    EXPECT_EQ(DC::InternalUInt64ToInt64(uint64_t(1) << 63, t.Bytes, true), csValueOutOfRange);
    EXPECT_EQ(t.As<int64_t>(), 0);
    EXPECT_EQ(DC::InternalInt64ToUInt32(4294967295LL, t.Bytes, false), csSuccess);
    EXPECT_EQ(t.As<uint32_t>(), 4294967295u);
}

TEST(QvDataConverters, FloatsToInt64) {
    struct TCase {
        double D;
        TConvertStatus Signed;
        int64_t SValue;
        TConvertStatus Unsigned;
        uint64_t UValue;
    };
    // The edges are powers of two that a double holds exactly: -2^63 fits the signed type, 2^63
    // fits only the unsigned one and 2^64 fits neither. For -2.5 the unsigned side reports the
    // range and not the fraction.
    const TCase cases[] = {
        {-2.5, csFractionTruncated, -2, csValueOutOfRange, 0},
        {1e19, csValueOutOfRange, 0, csSuccess, 10000000000000000000ull},
        {9223372036854775808.0, csValueOutOfRange, 0, csSuccess, 9223372036854775808ull},
        {-9223372036854775808.0, csSuccess, INT64_MIN, csValueOutOfRange, 0},
        {18446744073709551616.0, csValueOutOfRange, 0, csValueOutOfRange, 0},
        {std::nan(""), csValueOutOfRange, 0, csValueOutOfRange, 0},
        {INFINITY, csValueOutOfRange, 0, csValueOutOfRange, 0},
        {0.0, csSuccess, 0, csSuccess, 0},
    };
    for (const auto& c : cases) {
        // Starting from 7 shows that the routines set the result to 0 on failure and do not leave
        // it alone.
        int64_t s = 7;
        uint64_t u = 7;
        EXPECT_EQ(DC::InternalDoubleToInt64(&c.D, s), c.Signed) << c.D;
        EXPECT_EQ(s, c.SValue) << c.D;
        EXPECT_EQ(DC::InternalDoubleToUInt64(&c.D, u), c.Unsigned) << c.D;
        EXPECT_EQ(u, c.UValue) << c.D;
    }
    // INT64_MAX rounds up to 2^63 when converted to float, so a plain comparison with that limit
    // would let this value through.
    const float two63 = 9223372036854775808.0f;
    int64_t s;
    EXPECT_EQ(DC::InternalSingleToInt64(&two63, s), csValueOutOfRange);
    // Four implied decimals make this -1.5, which is cut toward zero to -1.
    const int64_t cur = -15000;
    EXPECT_EQ(DC::InternalDecimalCurrencyToInt64(&cur, s), csFractionTruncated);
    EXPECT_EQ(s, -1);
    uint64_t u;
    EXPECT_EQ(DC::InternalDecimalCurrencyToUInt64(&cur, u), csValueOutOfRange);
    EXPECT_EQ(u, 0u);
    const TBcd big = StrToBcd("12345678901234567890");
    // The BCD routines raise EConvertError when the value is out of range, where the float
    // routines return a status. This number lies between 2^63 and 2^64, so the unsigned version
    // accepts it.
    EXPECT_THROW(DC::InternalBCDToInt64(&big, s), EConvertError);
    EXPECT_EQ(DC::InternalBCDToUInt64(&big, u), csSuccess);
    const TBcd neg = StrToBcd("-5.5");
    EXPECT_EQ(DC::InternalBCDToInt64(&neg, s), csFractionTruncated);
    EXPECT_EQ(s, -5);
    EXPECT_THROW(DC::InternalBCDToUInt64(&neg, u), EConvertError);
}

// The target is an int64_t in ten-thousandths. Precision and scale of 0 set no limit of their own,
// as the 12345 case with 0, 0 shows.
TEST(QvDataConverters, DecimalCurrencyTargets) {
    TTarget t;
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(1.23456, t.Bytes, 10, 4, false), csFractionTruncated);
    EXPECT_TRUE(t.Untouched());
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(1.23456, t.Bytes, 10, 4, true), csFractionTruncated);
    // The value is cut and not rounded: 1.23456 is 12345.6 ten-thousandths, and rounding would
    // give 12346.
    EXPECT_EQ(t.As<int64_t>(), 12345);
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(0.1, t.Bytes, 10, 4, false), csSuccess);
    EXPECT_EQ(t.As<int64_t>(), 1000);
    TTarget n;
    // Not a number has no nearest bound, so nothing is stored even with the flag.
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(std::nan(""), n.Bytes, 0, 0, true), csValueOutOfRange);
    EXPECT_TRUE(n.Untouched());
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(1e300, n.Bytes, 0, 0, false), csValueOutOfRange);
    EXPECT_TRUE(n.Untouched());
    EXPECT_EQ(DC::InternalDoubleToDecimalCurrency(-1e300, n.Bytes, 0, 0, true), csValueOutOfRange);
    // The clamp from a double stops at whole units, -922337203685477.0000, and so differs from the
    // INT64_MIN that the BCD route stores below.
    EXPECT_EQ(n.As<int64_t>(), -9223372036854770000);
    // A money double's noise below the fourth decimal is no lost fraction.
    EXPECT_EQ(DC::InternalCurrencyToDecimalCurrency(1.000001, t.Bytes, 0, 0, false), csSuccess);
    EXPECT_EQ(t.As<int64_t>(), 10000);
    EXPECT_EQ(DC::InternalCurrencyToDecimalCurrency(1.00001, t.Bytes, 0, 0, false), csFractionTruncated);

    // The input is already in ten-thousandths: 12345 means 1.2345. Scale 2 keeps 1.23, stored as
    // 12300, and the negative value is cut toward zero in the same way.
    EXPECT_EQ(DC::InternalInt64ToDecimalCurrency(12345, t.Bytes, 10, 2, false), csInvalidValueScale);
    EXPECT_EQ(DC::InternalInt64ToDecimalCurrency(12345, t.Bytes, 10, 2, true), csInvalidValueScale);
    EXPECT_EQ(t.As<int64_t>(), 12300);
    EXPECT_EQ(DC::InternalInt64ToDecimalCurrency(-12345, t.Bytes, 10, 2, true), csInvalidValueScale);
    EXPECT_EQ(t.As<int64_t>(), -12300);
    EXPECT_EQ(DC::InternalInt64ToDecimalCurrency(12345, t.Bytes, 0, 0, false), csSuccess);
    EXPECT_EQ(t.As<int64_t>(), 12345);
    TTarget w;
    EXPECT_EQ(DC::InternalUInt64ToDecimalCurrency(UINT64_MAX, w.Bytes, 0, 0, false), csValueOutOfRange);
    EXPECT_TRUE(w.Untouched());

    // Zeros after the fourth decimal lose nothing, so this still counts as a success.
    EXPECT_EQ(DC::InternalBCDToDecimalCurrency(StrToBcd("1.23400"), t.Bytes, 0, 0, false), csSuccess);
    EXPECT_EQ(t.As<int64_t>(), 12340);
    EXPECT_EQ(DC::InternalBCDToDecimalCurrency(StrToBcd("1.0"), t.Bytes, 0, 0, false), csSuccess);
    EXPECT_EQ(t.As<int64_t>(), 10000);
    // Beyond the 64-bit range: nothing written without the flag.
    TTarget o;
    EXPECT_EQ(DC::InternalBCDToDecimalCurrency(StrToBcd("1e20"), o.Bytes, 0, 0, false), csValueOutOfRange);
    EXPECT_TRUE(o.Untouched());
    EXPECT_EQ(DC::InternalBCDToDecimalCurrency(StrToBcd("-1e20"), o.Bytes, 0, 0, true), csValueOutOfRange);
    EXPECT_EQ(o.As<int64_t>(), INT64_MIN);
    EXPECT_EQ(DC::StrToDecimalCurrency("x", o.Bytes, 0, 0, true), csInvalidNumericValue);
    EXPECT_EQ(o.As<int64_t>(), 0);
}

TEST(QvDataConverters, DecimalBcdTargets) {
    TTarget t;
    // Extra decimals are cut and reported as a scale problem, whereas too many integer digits
    // replace the value with the largest the target can hold: precision 4 with scale 1 gives
    // 999.9. The sign is kept.
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("123.456"), t.Bytes, 5, 2, true), csInvalidValueScale);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "123.45");
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("12345.6"), t.Bytes, 4, 1, true), csValueOutOfRange);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "999.9");
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("-12345.6"), t.Bytes, 5, 2, true), csValueOutOfRange);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "-999.99");
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("100"), t.Bytes, 3, 0, false), csSuccess);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "100");
    // The digits a target needs are its integer digits and its scale, not the value's
    // significant digits: 1200 has two of those but needs four places.
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("1200"), t.Bytes, 3, 0, true), csValueOutOfRange);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "999");
    // Three integer digits plus the scale of 2 need five places and only four exist, so the result
    // is 99.99 although the value itself has four digits.
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("123.4"), t.Bytes, 4, 2, true), csValueOutOfRange);
    EXPECT_EQ(BcdToStr(t.As<TBcd>()), "99.99");
    // A zero integer part needs no place, so four decimals fit precision 4. Zero fits even when
    // the scale exceeds the precision.
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("0.0105"), t.Bytes, 4, 4, false), csSuccess);
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("-0"), t.Bytes, 1, 5, false), csSuccess);
    TTarget u;
    EXPECT_EQ(DC::InternalBCDToBCD(StrToBcd("123.456"), u.Bytes, 5, 2, false), csInvalidValueScale);
    EXPECT_TRUE(u.Untouched());
    EXPECT_EQ(DC::StrToDecimalBCD("junk", u.Bytes, 10, 2, true), csInvalidNumericValue);
    EXPECT_EQ(BcdToStr(u.As<TBcd>()), "0");
}

TEST(QvDataConverters, DecimalTargetsBeyondADecimalAreRefusedWithAStatus) {
    // The clamp for precision 4 and scale 65 would need a decimal of 65 places.
    struct TCase {
        const char* Text;
        int32_t Precision, Scale;
        TConvertStatus Status;
    };
    // The largest precision is 64 and the largest scale is 63. A scale beyond its limit gives
    // csInvalidValueScale, and a precision beyond its limit gives csValueOutOfRange.
    const TCase cases[] = {
        {"30002", 4, 65, csInvalidValueScale},
        {"1.5", 0, 64, csInvalidValueScale},
        {"30002", 65, 0, csValueOutOfRange},
        {"30002", 4, 63, csValueOutOfRange}, // the largest scale there is: clamped with the flag
    };
    for (const auto& c : cases)
        for (const bool flag : {false, true}) {
            TTarget t;
            TConvertStatus status = csSuccess;
            EXPECT_NO_THROW(status = DC::StrToDecimalBCD(c.Text, t.Bytes, c.Precision, c.Scale, flag));
            EXPECT_EQ(status, c.Status) << c.Text << " " << c.Precision << "," << c.Scale;
            // Only targets beyond those limits must stay unwritten with either flag. The 4, 63 row
            // is a possible target, so with the flag it receives a clamped value.
            if (c.Precision <= 64 && c.Scale <= 63)
                continue;
            EXPECT_TRUE(t.Untouched()) << c.Text;
        }
}

// Calls the converters through TConvertInfo, as the converter table's routines are called, and
// checks that a failure reaches the target only when IgnoreConvertErrors is set.
TEST(QvDataConverters, DecimalSourceConvertersWriteNothingOnFailure) {
    struct TCase {
        const char* Text;
        TConvertStatus (*Convert)(TConvertInfo&);
        bool Flag;
        TConvertStatus Status;
        bool Written;
        double Value;
    };
    const TCase cases[] = {
        {"1E50", DC::DecimalBCDToSingle, false, csValueOutOfRange, false, 0},
        {"1E50", DC::DecimalBCDToSingle, true, csValueOutOfRange, true, 3.4e38f},
        {"-1E50", DC::DecimalBCDToSingle, true, csValueOutOfRange, true, -3.4e38f},
        {"12.5", DC::DecimalBCDToSingle, false, csSuccess, true, 12.5},
        {"1E20", DC::DecimalBCDToDecimalCurrency, false, csValueOutOfRange, false, 0},
        {"1E20", DC::DecimalBCDToDecimalCurrency, true, csValueOutOfRange, true, double(INT64_MAX)},
        {"1.23400", DC::DecimalBCDToDecimalCurrency, false, csSuccess, true, 12340},
    };
    for (const auto& c : cases) {
        const TBcd src = StrToBcd(c.Text);
        TTarget t;
        TConvertInfo ci;
        ci.Source = &src;
        ci.Dest = t.Bytes;
        ci.IgnoreConvertErrors = c.Flag;
        EXPECT_EQ(c.Convert(ci), c.Status) << c.Text;
        if (!c.Written) {
            EXPECT_TRUE(t.Untouched()) << c.Text;
        } else if (c.Convert == DC::DecimalBCDToSingle) {
            EXPECT_EQ(t.As<float>(), static_cast<float>(c.Value)) << c.Text;
        } else {
            // Both sides are compared as doubles, where INT64_MAX rounds to 2^63, so this checks
            // the upper clamp only to within that rounding.
            EXPECT_EQ(static_cast<double>(t.As<int64_t>()), c.Value) << c.Text;
        }
    }
}

TEST(QvDataConverters, CopyTextIntoRecordTargets) {
    char dest[8];
    std::memset(dest, 'z', sizeof dest);
    // Both lengths are passed by reference. On entry dl is the room in characters without the
    // terminator, so dl = 3 writes four bytes; after a copy it holds the resulting length.
    int32_t sl = 3, dl = 3;
    EXPECT_EQ(DC::CopyPAnsiChar("abc", 0, sl, dest, 0, dl, false), csSuccess);
    EXPECT_EQ(std::string(dest, 4), std::string("abc\0", 4));
    EXPECT_EQ(dl, 3);
    std::memset(dest, 'z', sizeof dest);
    sl = 3, dl = 2;
    EXPECT_EQ(DC::CopyPAnsiChar("abc", 0, sl, dest, 0, dl, false), csStringTruncated);
    // A refused copy leaves the buffer and both lengths as they were, so the caller can try again
    // with the flag set.
    EXPECT_EQ(dest[0], 'z');
    EXPECT_EQ(sl, 3);
    EXPECT_EQ(dl, 2);
    sl = 3, dl = 2;
    EXPECT_EQ(DC::CopyPAnsiChar("abc", 0, sl, dest, 0, dl, true), csStringTruncated);
    EXPECT_EQ(std::string(dest, 3), std::string("ab\0", 3));
    EXPECT_EQ(dl, 2);
    // A source length of -1 means up to the terminator. From offset 1, hello gives the four
    // characters ello; dl becomes 6 because it counts from the start of the buffer, including the
    // offset of 2.
    sl = -1, dl = 7;
    EXPECT_EQ(DC::CopyPAnsiChar("hello", 1, sl, dest, 2, dl, false), csSuccess);
    EXPECT_EQ(std::string(dest + 2, 5), std::string("ello\0", 5));
    EXPECT_EQ(dl, 6);
    char16_t w[4];
    sl = 2, dl = 3;
    EXPECT_EQ(DC::CopyPWideChar(u"xy", 0, sl, w, 0, dl, false), csSuccess);
    EXPECT_EQ(std::u16string(w, 3), std::u16string(u"xy\0", 3));
    // A negative length yields an empty text here, not a measured one as in the copy above.
    EXPECT_EQ(DC::BufToAnsiString("abc", -1), "");
    EXPECT_EQ(DC::CombineStatus(csFractionTruncated, csValueOutOfRange), csValueOutOfRange);
}

TEST(QvDataConverters, ParsesRunOnManyThreadsAtOnce) {
    // The converters share only read-only settings: parallel parses agree with a
    // serial run.
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements do not move, and each thread increments only
    // its own element. No lock is needed, since the counts are read after the joins.
    std::vector<int> failures(4, 0);
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([k, &failures] {
            for (int i = 0; i < 2000; ++i) {
                TTarget t;
                // A quarter is exact in binary and the whole part stays below 8000, so the parsed
                // value can be compared for exact equality.
                const std::string text = std::to_string(i * (k + 1)) + ".25";
                if (DC::StrToDouble(text, t.Bytes, false) != csSuccess ||
                    t.As<double>() != i * (k + 1) + 0.25)
                    ++failures[k];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
} // namespace tessaly
