// Converters from integers, floats and decimals: every numeric target against vectors
// from an independent model (tests/vectors/convert/make_vectors.py: Python's int,
// decimal with ROUND_DOWN, and struct), then the text, memo, binary, by-reference and
// Variant targets case by case.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "ConvertTestUtil.h"
#include "ConverterTestUtil.h"
#include "TestUtil.h"
#include "dataset/MemDataBlob.h"
#include "dataset/MemDataSharedObject.h"
#include "dataset/MemDataStringHeap.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/QvBcdFunctions.h"

namespace tessaly {
namespace {

using namespace testutil;

// Numeric converters are checked in two ways. The vector test looks up each case's converter by
// name in this table, runs it on a marked buffer, and compares the status name and the text that
// StoredValue makes of the result. The later tests call converters directly through TargetInfo for
// edge cases and for text, memo, binary, by-reference and Variant targets. Blobs, Variant objects
// and heap buffers are created and released by the test that uses them, with an object handle or a
// pointer in the target slot instead of the data.
const std::map<std::string, TConvertProcedure>& OracleConverters() {
// Key and function come from the same token, so a name in the table cannot point to a different
// converter. The macro is removed right after the table to keep so short a name from reaching
// later code.
#define C(Name)                                                                                              \
    { #Name, &DC::Name }
    // The table is built once, on the first call, and later calls share it. A name that occurs in
    // the vector file but not here stops the vector test, so a new converter in the vectors needs
    // its entry too. Conversions of a type to itself appear only for the two decimal kinds.
    static const std::map<std::string, TConvertProcedure> table = {C(CurrencyToDecimalCurrency),
                                                                   C(DecimalBCDToBoolean),
                                                                   C(DecimalBCDToDecimalBCD),
                                                                   C(DecimalBCDToDecimalCurrency),
                                                                   C(DecimalBCDToDouble),
                                                                   C(DecimalBCDToExtended),
                                                                   C(DecimalBCDToInt16),
                                                                   C(DecimalBCDToInt32),
                                                                   C(DecimalBCDToInt64),
                                                                   C(DecimalBCDToInt8),
                                                                   C(DecimalBCDToSingle),
                                                                   C(DecimalBCDToString),
                                                                   C(DecimalBCDToUInt16),
                                                                   C(DecimalBCDToUInt32),
                                                                   C(DecimalBCDToUInt64),
                                                                   C(DecimalBCDToUInt8),
                                                                   C(DecimalCurrencyToBoolean),
                                                                   C(DecimalCurrencyToDecimalBCD),
                                                                   C(DecimalCurrencyToDecimalCurrency),
                                                                   C(DecimalCurrencyToDouble),
                                                                   C(DecimalCurrencyToExtended),
                                                                   C(DecimalCurrencyToInt16),
                                                                   C(DecimalCurrencyToInt32),
                                                                   C(DecimalCurrencyToInt64),
                                                                   C(DecimalCurrencyToInt8),
                                                                   C(DecimalCurrencyToSingle),
                                                                   C(DecimalCurrencyToString),
                                                                   C(DecimalCurrencyToUInt16),
                                                                   C(DecimalCurrencyToUInt32),
                                                                   C(DecimalCurrencyToUInt64),
                                                                   C(DecimalCurrencyToUInt8),
                                                                   C(DoubleToBoolean),
                                                                   C(DoubleToDecimalBCD),
                                                                   C(DoubleToDecimalCurrency),
                                                                   C(DoubleToExtended),
                                                                   C(DoubleToInt16),
                                                                   C(DoubleToInt32),
                                                                   C(DoubleToInt64),
                                                                   C(DoubleToInt8),
                                                                   C(DoubleToSingle),
                                                                   C(DoubleToString),
                                                                   C(DoubleToUInt16),
                                                                   C(DoubleToUInt32),
                                                                   C(DoubleToUInt64),
                                                                   C(DoubleToUInt8),
                                                                   C(ExtendedToBoolean),
                                                                   C(ExtendedToDecimalBCD),
                                                                   C(ExtendedToDecimalCurrency),
                                                                   C(ExtendedToDouble),
                                                                   C(ExtendedToInt16),
                                                                   C(ExtendedToInt32),
                                                                   C(ExtendedToInt64),
                                                                   C(ExtendedToInt8),
                                                                   C(ExtendedToSingle),
                                                                   C(ExtendedToString),
                                                                   C(ExtendedToUInt16),
                                                                   C(ExtendedToUInt32),
                                                                   C(ExtendedToUInt64),
                                                                   C(ExtendedToUInt8),
                                                                   C(Int16ToBoolean),
                                                                   C(Int16ToDecimalBCD),
                                                                   C(Int16ToDecimalCurrency),
                                                                   C(Int16ToDouble),
                                                                   C(Int16ToExtended),
                                                                   C(Int16ToInt32),
                                                                   C(Int16ToInt64),
                                                                   C(Int16ToInt8),
                                                                   C(Int16ToSingle),
                                                                   C(Int16ToString),
                                                                   C(Int16ToUInt16),
                                                                   C(Int16ToUInt32),
                                                                   C(Int16ToUInt64),
                                                                   C(Int16ToUInt8),
                                                                   C(Int32ToBoolean),
                                                                   C(Int32ToDecimalBCD),
                                                                   C(Int32ToDecimalCurrency),
                                                                   C(Int32ToDouble),
                                                                   C(Int32ToExtended),
                                                                   C(Int32ToInt16),
                                                                   C(Int32ToInt64),
                                                                   C(Int32ToInt8),
                                                                   C(Int32ToSingle),
                                                                   C(Int32ToString),
                                                                   C(Int32ToUInt16),
                                                                   C(Int32ToUInt32),
                                                                   C(Int32ToUInt64),
                                                                   C(Int32ToUInt8),
                                                                   C(Int64ToBoolean),
                                                                   C(Int64ToDecimalBCD),
                                                                   C(Int64ToDecimalCurrency),
                                                                   C(Int64ToDouble),
                                                                   C(Int64ToExtended),
                                                                   C(Int64ToInt16),
                                                                   C(Int64ToInt32),
                                                                   C(Int64ToInt8),
                                                                   C(Int64ToSingle),
                                                                   C(Int64ToString),
                                                                   C(Int64ToUInt16),
                                                                   C(Int64ToUInt32),
                                                                   C(Int64ToUInt64),
                                                                   C(Int64ToUInt8),
                                                                   C(Int8ToBoolean),
                                                                   C(Int8ToDecimalBCD),
                                                                   C(Int8ToDecimalCurrency),
                                                                   C(Int8ToDouble),
                                                                   C(Int8ToExtended),
                                                                   C(Int8ToInt16),
                                                                   C(Int8ToInt32),
                                                                   C(Int8ToInt64),
                                                                   C(Int8ToSingle),
                                                                   C(Int8ToString),
                                                                   C(Int8ToUInt16),
                                                                   C(Int8ToUInt32),
                                                                   C(Int8ToUInt64),
                                                                   C(Int8ToUInt8),
                                                                   C(SingleToBoolean),
                                                                   C(SingleToDecimalBCD),
                                                                   C(SingleToDecimalCurrency),
                                                                   C(SingleToDouble),
                                                                   C(SingleToExtended),
                                                                   C(SingleToInt16),
                                                                   C(SingleToInt32),
                                                                   C(SingleToInt64),
                                                                   C(SingleToInt8),
                                                                   C(SingleToString),
                                                                   C(SingleToUInt16),
                                                                   C(SingleToUInt32),
                                                                   C(SingleToUInt64),
                                                                   C(SingleToUInt8),
                                                                   C(UInt16ToBoolean),
                                                                   C(UInt16ToDecimalBCD),
                                                                   C(UInt16ToDecimalCurrency),
                                                                   C(UInt16ToDouble),
                                                                   C(UInt16ToExtended),
                                                                   C(UInt16ToInt16),
                                                                   C(UInt16ToInt32),
                                                                   C(UInt16ToInt64),
                                                                   C(UInt16ToInt8),
                                                                   C(UInt16ToSingle),
                                                                   C(UInt16ToString),
                                                                   C(UInt16ToUInt32),
                                                                   C(UInt16ToUInt64),
                                                                   C(UInt16ToUInt8),
                                                                   C(UInt32ToBoolean),
                                                                   C(UInt32ToDecimalBCD),
                                                                   C(UInt32ToDecimalCurrency),
                                                                   C(UInt32ToDouble),
                                                                   C(UInt32ToExtended),
                                                                   C(UInt32ToInt16),
                                                                   C(UInt32ToInt32),
                                                                   C(UInt32ToInt64),
                                                                   C(UInt32ToInt8),
                                                                   C(UInt32ToSingle),
                                                                   C(UInt32ToString),
                                                                   C(UInt32ToUInt16),
                                                                   C(UInt32ToUInt64),
                                                                   C(UInt32ToUInt8),
                                                                   C(UInt64ToBoolean),
                                                                   C(UInt64ToDecimalBCD),
                                                                   C(UInt64ToDecimalCurrency),
                                                                   C(UInt64ToDouble),
                                                                   C(UInt64ToExtended),
                                                                   C(UInt64ToInt16),
                                                                   C(UInt64ToInt32),
                                                                   C(UInt64ToInt64),
                                                                   C(UInt64ToInt8),
                                                                   C(UInt64ToSingle),
                                                                   C(UInt64ToString),
                                                                   C(UInt64ToUInt16),
                                                                   C(UInt64ToUInt32),
                                                                   C(UInt64ToUInt8),
                                                                   C(UInt8ToBoolean),
                                                                   C(UInt8ToDecimalBCD),
                                                                   C(UInt8ToDecimalCurrency),
                                                                   C(UInt8ToDouble),
                                                                   C(UInt8ToExtended),
                                                                   C(UInt8ToInt16),
                                                                   C(UInt8ToInt32),
                                                                   C(UInt8ToInt64),
                                                                   C(UInt8ToInt8),
                                                                   C(UInt8ToSingle),
                                                                   C(UInt8ToString),
                                                                   C(UInt8ToUInt16),
                                                                   C(UInt8ToUInt32),
                                                                   C(UInt8ToUInt64)

    };
#undef C
    return table;
}

// The stored value in the vector's notation for the target the converter's name ends in.
std::string StoredValue(const std::string& op, const uint8_t* p) {
    // The last "To" separates source and target, so "UInt8ToInt16" gives "Int16". The name must
    // contain it, as each key of the table does. The target alone decides how many bytes are read
    // and how they are interpreted.
    const std::string target = op.substr(op.rfind("To") + 2);
    // The text is measured up to its terminator, so the converter must have written one; the
    // marker bytes behind it do not stop strlen. Hex keeps the comparison independent of how the
    // characters print.
    if (target == "String")
        return ToHex(p, std::strlen(reinterpret_cast<const char*>(p)));
    // Floats are compared as their raw bytes. That tells -0 from 0 and lets a NaN match, which a
    // comparison by value would not do.
    if (target == "Single")
        return ToHex(p, 4);
    // An Extended target is read as eight bytes, the same size as a Double.
    if (target == "Double" || target == "Extended")
        return ToHex(p, 8);
    // The decimal is compared by its text, so two different layouts of the same number do not
    // count as a mismatch.
    if (target == "DecimalBCD")
        return BcdToStr(DC::ReadValue<TBcd>(p));
    // A DecimalCurrency is the raw integer scaled by 10000: the amount 1 appears as 10000 in the
    // vectors.
    if (target == "DecimalCurrency" || target == "Int64")
        return std::to_string(DC::ReadValue<int64_t>(p));
    // Booleans are two bytes wide and read as signed, so a pattern of ff ff shows as -1 and not as
    // 65535.
    if (target == "Boolean" || target == "Int16")
        return std::to_string(DC::ReadValue<int16_t>(p));
    // std::to_string has no overload for one-byte integers; the value is promoted to int and
    // prints as a number, not as a character.
    if (target == "Int8")
        return std::to_string(DC::ReadValue<int8_t>(p));
    if (target == "UInt8")
        return std::to_string(DC::ReadValue<uint8_t>(p));
    if (target == "UInt16")
        return std::to_string(DC::ReadValue<uint16_t>(p));
    if (target == "Int32")
        return std::to_string(DC::ReadValue<int32_t>(p));
    // The unsigned read matters at the top of the range: the bytes ff ff ff ff must give
    // 4294967295 and not -1.
    if (target == "UInt32")
        return std::to_string(DC::ReadValue<uint32_t>(p));
    // What is left is UInt64. An unknown target name would also end here and be read as eight
    // bytes, so a new target with another layout needs its own branch above.
    return std::to_string(DC::ReadValue<uint64_t>(p));
}

TEST(DataConvertersNumbers, NumericTargetsMatchTheIndependentModel) {
    const auto cases = testutil::ReadVectorFile(testutil::VectorFile("convert", "from_numbers.vec"));
    // Without this bound an empty or cut-off vector file would let the loop run few or no cases
    // and the test would still pass.
    ASSERT_GT(cases.size(), 9000u);
    for (const auto& c : cases) {
        const std::string& op = c.at("Op");
        const auto found = OracleConverters().find(op);
        // The iterator is dereferenced further down, so an unknown name has to end the test here
        // and not merely record a failure.
        ASSERT_NE(found, OracleConverters().end()) << op;
        // Forty zero bytes hold the largest source used, the 34-byte TBcd, and a shorter source is
        // followed by zeros. A Source field must not decode to more than 40 bytes, because the
        // copy below does not check the size.
        std::vector<uint8_t> source(40, 0);
        std::string label = op + " ";
        // Decimal sources are given as text and built with StrToBcd, so the vectors need not know
        // the layout of a TBcd. Other sources come as the hex of their stored bytes.
        if (c.count("Decimal")) {
            const TBcd b = StrToBcd(c.at("Decimal"));
            std::memcpy(source.data(), &b, sizeof b);
            label += c.at("Decimal");
        } else {
            const std::vector<uint8_t> bytes = FromHex(c.at("Source"));
            std::copy(bytes.begin(), bytes.end(), source.begin());
            label += c.at("Source");
        }
        uint8_t dest[64];
        // The whole buffer is marked, not just the width of the target, so the check for an
        // unwritten target also notices a write beyond that width.
        std::memset(dest, CMarker, sizeof dest);
        TConvertInfo ci;
        ci.Source = source.data();
        ci.Dest = dest;
        ci.IgnoreConvertErrors = c.at("Flag") == "1";
        // Len and Precision both travel in DestLen: a character limit for text, the number of
        // digits for a decimal. If a case held both, Precision would win because it is set second.
        // With neither, the default of the TConvertInfo stays.
        if (c.count("Len"))
            ci.DestLen = std::stoi(c.at("Len"));
        if (c.count("Precision")) {
            ci.DestLen = std::stoi(c.at("Precision"));
            ci.DestScale = std::stoi(c.at("Scale"));
        }
        // The label names converter, source, flag, limit and scale, enough to find the failing
        // case among thousands of vectors.
        label += " flag " + c.at("Flag") + " len " + std::to_string(ci.DestLen) + "," +
                 std::to_string(ci.DestScale);
        // A case that raises has no status and no stored value to compare, so the loop moves on
        // once the exception has been seen.
        if (c.count("Raises")) {
            EXPECT_THROW(found->second(ci), EConvertError) << label;
            continue;
        }
        // This comparison makes the one call of the converter, so the checks of dest have to come
        // after it. Comparing the status by name keeps the vectors free of enum numbers.
        EXPECT_EQ(testutil::ConvertStatusName(found->second(ci)), c.at("Status")) << label;
        // A dash means that nothing may be stored, so all 64 bytes must still hold the marker.
        // ASSERT ends the test at the first changed byte and avoids a row of failures for the same
        // case.
        if (c.at("Value") == "-") {
            for (const uint8_t b : dest)
                ASSERT_EQ(b, CMarker) << label;
        } else {
            EXPECT_EQ(StoredValue(op, dest), c.at("Value")) << label;
        }
    }
}

// ---- targets outside the model

TConvertInfo TargetInfo(const void* source, void* dest, int32_t destLen, bool flag = false) {
    // Scale, offset and string heap keep their defaults and are set by the caller where a
    // converter needs them. Assigning a new result to ci therefore also drops the settings and the
    // written-back lengths of the step before.
    TConvertInfo ci;
    ci.Source = source;
    ci.Dest = dest;
    ci.DestLen = destLen;
    ci.IgnoreConvertErrors = flag;
    return ci;
}

// The TConvertInfo holds pointers to the locals, so changing u or d and calling again converts the
// new value without a new setup. Several blocks share c, d and bcd, and each sets what it depends
// on before its call.
TEST(DataConvertersNumbers, IssueAndEdgeCases) {
    // UInt64 2^63 to Int8 with the flag stores 0 (bit 63 set), 2^63 - 1 stores 127.
    uint64_t u = 1ull << 63;
    int8_t i8 = 5;
    TConvertInfo ci = TargetInfo(&u, &i8, 0, true);
    EXPECT_EQ(DC::UInt64ToInt8(ci), csValueOutOfRange);
    EXPECT_EQ(i8, 0);
    // Only the source changes here. One less than 2^63 has bit 63 clear, so the result is limited
    // to the Int8 maximum.
    u -= 1;
    EXPECT_EQ(DC::UInt64ToInt8(ci), csValueOutOfRange);
    EXPECT_EQ(i8, 127);

    // Int64 922337203685478 to DecimalCurrency is out of range.
    int64_t v = 922337203685478, c = 7;
    // Scaled by 10000 the value would be 9223372036854780000, above the Int64 maximum of
    // 9223372036854775807. Without the flag c has to keep its 7.
    ci = TargetInfo(&v, &c, 0);
    EXPECT_EQ(DC::Int64ToDecimalCurrency(ci), csValueOutOfRange);
    EXPECT_EQ(c, 7);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::Int64ToDecimalCurrency(ci), csValueOutOfRange);
    // The substitute is the largest whole amount that fits, 922337203685477 * 10000, and not the
    // Int64 maximum itself.
    EXPECT_EQ(c, 9223372036854770000);

    // DoubleToSingle(3.402E38) is out of range; 3.4E38 is not; a NaN passes.
    double d = 3.402e38;
    float f = 0;
    // The limit tested is 3.4E38, a little below the largest finite float of about 3.4028E38. So
    // 3.402E38 is refused although a float could hold it, and the flag stores the limit.
    ci = TargetInfo(&d, &f, 0, true);
    EXPECT_EQ(DC::DoubleToSingle(ci), csValueOutOfRange);
    EXPECT_EQ(f, 3.4e38f);
    d = std::nan("");
    EXPECT_EQ(DC::DoubleToSingle(ci), csSuccess);
    // A NaN is not equal even to itself, so the result can only be tested with isnan.
    EXPECT_TRUE(std::isnan(f));

    // CurrencyToDecimalCurrency(1.000001) stores 10000; the strict test refuses it.
    d = 1.000001;
    // 1.000001 * 10000 is 10000.01. The Currency converter drops the .01 silently; the Double
    // converter, called with the same ci and no flag, reports it.
    ci = TargetInfo(&d, &c, 0);
    EXPECT_EQ(DC::CurrencyToDecimalCurrency(ci), csSuccess);
    EXPECT_EQ(c, 10000);
    EXPECT_EQ(DC::DoubleToDecimalCurrency(ci), csFractionTruncated);

    // DoubleToDecimalBCD(1234.567, 5, 2): the scale first, then with the flag 999.99.
    d = 1234.567;
    uint8_t bcd[34];
    std::memset(bcd, CMarker, sizeof bcd);
    // Precision 5 with scale 2 leaves three integer digits. The third decimal of 1234.567 is
    // reported first. With the flag it is cut to 1234.56, which still has four integer digits, so
    // the status changes to csValueOutOfRange and the largest value that fits is stored.
    ci = TargetInfo(&d, bcd, 5);
    ci.DestScale = 2;
    EXPECT_EQ(DC::DoubleToDecimalBCD(ci), csInvalidValueScale);
    EXPECT_EQ(bcd[0], CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::DoubleToDecimalBCD(ci), csValueOutOfRange);
    EXPECT_EQ(BcdToStr(DC::ReadValue<TBcd>(bcd)), "999.99");

    // DecimalCurrencyToString of -5 gives "-0.0005"; 20000 gives "2".
    char text[16];
    c = -5;
    // The limit of 15 leaves the sixteenth byte of the buffer for the terminator. The raw value is
    // divided by 10000, -5 giving -0.0005, and trailing zeros are dropped, so 20000 has no decimal
    // point at all.
    ci = TargetInfo(&c, text, 15);
    EXPECT_EQ(DC::DecimalCurrencyToString(ci), csSuccess);
    EXPECT_STREQ(text, "-0.0005");
    c = 20000;
    ci = TargetInfo(&c, text, 15);
    EXPECT_EQ(DC::DecimalCurrencyToString(ci), csSuccess);
    EXPECT_STREQ(text, "2");

    // DecimalCurrencyToDecimalBCD keeps a value below 0.1 as that value, scale and all.
    c = 5;
    ci = TargetInfo(&c, bcd, 10);
    // The raw 5 means 0.0005 and needs four decimal places. Three would lose its only digit, which
    // without the flag is a scale error; with four it is stored exactly.
    ci.DestScale = 3;
    EXPECT_EQ(DC::DecimalCurrencyToDecimalBCD(ci), csInvalidValueScale);
    ci.DestScale = 4;
    EXPECT_EQ(DC::DecimalCurrencyToDecimalBCD(ci), csSuccess);
    EXPECT_EQ(BcdToStr(DC::ReadValue<TBcd>(bcd)), "0.0005");

    // A decimal beyond 64 bits raises the integer reader's error, naming it.
    const TBcd big = StrToBcd("1E20");
    int64_t out;
    // The flag is on to show that it does not turn this error into a status: the converter still
    // throws.
    ci = TargetInfo(&big, &out, 0, true);
    // A try block is used because the message is checked as well as the type. ADD_FAILURE is
    // reached only when nothing was thrown. The text spells 1E20 out as 21 digits.
    try {
        DC::DecimalBCDToInt64(ci);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'100000000000000000000' is not a valid integer value");
    }
    // -0.5 has the integer part 0: cut, not refused.
    const TBcd half = StrToBcd("-0.5");
    uint64_t u64 = 9;
    // An unsigned target refuses negative numbers, but the sign disappears with the fraction here.
    // The initial 9 shows that the 0 was really written.
    ci = TargetInfo(&half, &u64, 0, true);
    EXPECT_EQ(DC::DecimalBCDToUInt64(ci), csFractionTruncated);
    EXPECT_EQ(u64, 0u);
}

TEST(DataConvertersNumbers, TextTargets) {
    // Integers: a String kind too short is csValueOverflow, with the flag the leading
    // characters; a memo reports csStringTruncated, and stores everything without a limit.
    int16_t v = -5;
    char s[8];
    std::memset(s, CMarker, sizeof s);
    // "-5" needs two characters and the limit is 1. The marker shows that the first call writes
    // nothing, not even a terminator.
    TConvertInfo ci = TargetInfo(&v, s, 1);
    EXPECT_EQ(DC::Int16ToString(ci), csValueOverflow);
    EXPECT_EQ(uint8_t(s[0]), CMarker);
    ci = TargetInfo(&v, s, 1, true);
    EXPECT_EQ(DC::Int16ToString(ci), csValueOverflow);
    // The cut text is a lone minus sign followed by the terminator; the cut does not care whether
    // a number remains.
    EXPECT_STREQ(s, "-");

    // A memo target is a slot holding an object handle, and the text goes into the blob behind it.
    // The test keeps the pointer to read the result and frees the blob when the last call using
    // the slot is done.
    TBlob* blob = new TBlob();
    uint8_t slot[8];
    DC::WriteValue<TObjectHandle>(slot, AllocObjectHandle(blob, 0));
    ci = TargetInfo(&v, slot, 1);
    EXPECT_EQ(DC::Int16ToMemo(ci), csStringTruncated);
    // A limit of 0 means no limit for a memo. After the call DestLen holds the length of the
    // stored text, 2, in place of that 0.
    ci = TargetInfo(&v, slot, 0);
    EXPECT_EQ(DC::Int16ToMemo(ci), csSuccess);
    EXPECT_EQ(blob->GetAsAnsiString(), "-5");
    EXPECT_EQ(ci.DestLen, 2);

    // Floats: the number text rated against DestLen, then copied.
    double d = 123.456;
    // "123.456" cut to five characters loses only decimals, so the status is csFractionTruncated.
    // Cutting 123456 to three characters would lose integer digits and change its size, and that
    // is csValueOverflow.
    ci = TargetInfo(&d, s, 5);
    EXPECT_EQ(DC::DoubleToString(ci), csFractionTruncated);
    ci = TargetInfo(&d, s, 5, true);
    EXPECT_EQ(DC::DoubleToString(ci), csFractionTruncated);
    EXPECT_STREQ(s, "123.4");
    d = 123456.0;
    ci = TargetInfo(&d, s, 3);
    EXPECT_EQ(DC::DoubleToString(ci), csValueOverflow);
    d = 123.456;
    // Seven characters are an exact fit, and the eighth byte of s takes the terminator.
    ci = TargetInfo(&d, s, 7);
    EXPECT_EQ(DC::DoubleToString(ci), csSuccess);
    EXPECT_STREQ(s, "123.456");
    EXPECT_EQ(ci.DestLen, 7);
    // Fits DestLen but not the room after the offset: the copy's own cut.
    ci = TargetInfo(&d, s, 7);
    // The offset uses up part of the limit: 7 - 2 leaves five characters for a text of seven.
    ci.DestOffset = 2;
    EXPECT_EQ(DC::DoubleToString(ci), csStringTruncated);
    // A memo without a limit takes the whole text and reports nothing.
    ci = TargetInfo(&d, slot, 0);
    // The blob still held "-5" from the integer case; the new text replaces it and is not
    // appended.
    EXPECT_EQ(DC::DoubleToMemo(ci), csSuccess);
    EXPECT_EQ(blob->GetAsAnsiString(), "123.456");
    // Three characters keep the whole integer part, "123", so the loss is rated as a fraction for
    // a memo too.
    ci = TargetInfo(&d, slot, 3);
    EXPECT_EQ(DC::DoubleToMemo(ci), csFractionTruncated);
    TSharedObject::Free(blob);

    // The slot still holds the handle of the freed blob, so the new handle must be written before
    // the next conversion. A fresh blob also means that the Unicode state checked below comes from
    // this conversion.
    TBlob* wideBlob = new TBlob();
    DC::WriteValue<TObjectHandle>(slot, AllocObjectHandle(wideBlob, 0));
    // The trailing zero of the source text does not survive: the memo receives -12.5.
    const TBcd b = StrToBcd("-12.50");
    ci = TargetInfo(&b, slot, 0);
    EXPECT_EQ(DC::DecimalBCDToWideMemo(ci), csSuccess);
    EXPECT_TRUE(wideBlob->IsUnicode());
    EXPECT_EQ(wideBlob->GetAsWideString(), u"-12.5");
    TSharedObject::Free(wideBlob);

    char16_t w[24];
    // The largest UInt64 has bit 63 set and would come out as -1 if it passed through a signed
    // type. Its 20 digits fill the limit exactly.
    const uint64_t big = 18446744073709551615ull;
    ci = TargetInfo(&big, w, 20);
    EXPECT_EQ(DC::UInt64ToWideString(ci), csSuccess);
    EXPECT_EQ(std::u16string(w), u"18446744073709551615");
    // SourceLen counts characters, 20, and not the 40 bytes they take as UTF-16.
    EXPECT_EQ(ci.SourceLen, 20);

    TStringHeap heap;
    // For a by-reference target Dest points to this pointer, and the converter sets it to a buffer
    // from the heap given in ci. It starts as null because no buffer exists yet.
    void* ref = nullptr;
    // The smallest Int32 is written as a subtraction because the literal 2147483648 does not fit
    // an int. Its text has 11 characters, and a converter that negated the value first would
    // overflow.
    const int32_t i32 = -2147483647 - 1;
    ci = TargetInfo(&i32, &ref, 20);
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::Int32ToStringByRef(ci), csSuccess);
    EXPECT_STREQ(static_cast<char*>(ref), "-2147483648");
    // The wide text takes the place of the narrow one behind the same reference, so the narrow
    // text has to be checked before this call. The buffer that ref holds at the end is given back
    // to the heap.
    EXPECT_EQ(DC::Int32ToWideStringByRef(ci), csSuccess);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(ref)), u"-2147483648");
    heap.DisposeBuf(ref);
}

TEST(DataConvertersNumbers, BinaryAndVariantTargets) {
    const int16_t v = 4660; // 0x1234
    uint8_t bin[40];
    // Two length bytes come first, 02 00, then the value with its low byte first, 34 12.
    TConvertInfo ci = TargetInfo(&v, bin, 8);
    EXPECT_EQ(DC::Int16ToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 4), "02003412");
    const int32_t i = 0x01020304;
    std::memset(bin, CMarker, sizeof bin);
    // The integer is stored as 04 03 02 01, so a cut to two bytes keeps the low half. The third
    // byte must still be the marker after the call with the flag.
    ci = TargetInfo(&i, bin, 2);
    EXPECT_EQ(DC::Int32ToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(bin[0], CMarker);
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(DC::Int32ToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 3), "0403a5");
    const float f = 1.0f;
    // 1.0f is 00 00 80 3f in memory. The first two bytes are zero, so the cut result no longer
    // shows anything of the number.
    ci = TargetInfo(&f, bin, 2, true);
    EXPECT_EQ(DC::SingleToFixedBinary(ci), csBinaryTruncated);
    EXPECT_EQ(ToHex(bin, 2), "0000");
    const TBcd b = StrToBcd("12.5");
    // The limit of 34 is the size of the decimal without its prefix, 22 00 in hex. The record is
    // copied byte for byte, and with the prefix it takes 36 of the 40 bytes in bin.
    ci = TargetInfo(&b, bin, 34);
    EXPECT_EQ(DC::DecimalBCDToVarBinary(ci), csSuccess);
    EXPECT_EQ(ToHex(bin, 2), "2200");
    EXPECT_EQ(std::memcmp(bin + 2, &b, 34), 0);

    TStringHeap heap;
    void* ref = nullptr;
    const int64_t i64 = -1;
    // The limit is exactly the eight bytes of the integer, and the second call uses the same ci.
    // It adds the prefix 08 00 in front of the data, so the limit does not count those two bytes.
    ci = TargetInfo(&i64, &ref, 8);
    ci.StringHeap = &heap;
    EXPECT_EQ(DC::Int64ToFixedBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ci.DestLen, 8);
    EXPECT_EQ(ToHex(static_cast<uint8_t*>(ref), 8), "ffffffffffffffff");
    EXPECT_EQ(DC::Int64ToVarBinaryByRef(ci), csSuccess);
    EXPECT_EQ(ToHex(static_cast<uint8_t*>(ref), 4), "0800ffff");
    heap.DisposeBuf(ref);

    TBlob* blob = new TBlob();
    uint8_t slot[8];
    DC::WriteValue<TObjectHandle>(slot, AllocObjectHandle(blob, 0));
    const double d = 1.5;
    ci = TargetInfo(&d, slot, 0);
    EXPECT_EQ(DC::DoubleToBlob(ci), csSuccess);
    // 1.5 is 3ff8000000000000 as an IEEE 754 double, and the blob holds it with the low byte
    // first.
    EXPECT_EQ(ToHex(blob->GetAsBytes().data(), 8), "000000000000f83f");
    TSharedObject::Free(blob);

    // The target slot holds the handle of this object, and the converters below replace the value
    // inside it. It must stay alive until the last read and is freed at the end of the test.
    auto* obj = new TVariantObject();
    DC::WriteValue<TObjectHandle>(slot, AllocObjectHandle(obj, 0));
    // The first row reads the int16_t v as unsigned, which gives the same number because 4660 is
    // positive. Single and DecimalBCD both arrive as varDouble, so the type of the source is not
    // kept.
    const struct {
        TConvertProcedure Convert;
        const void* Source;
        TVarType Type;
    } cases[] = {{DC::UInt16ToVariant, &v, varWord},
                 {DC::Int64ToVariant, &i64, varInt64},
                 {DC::Int32ToVariant, &i, varInteger},
                 {DC::SingleToVariant, &f, varDouble},
                 {DC::DecimalBCDToVariant, &b, varDouble}};
    for (const auto& c : cases) {
        ci = TargetInfo(c.Source, slot, 0);
        EXPECT_EQ(c.Convert(ci), csSuccess);
        EXPECT_EQ(obj->Value().VType(), c.Type);
    }
    // This reads what the last row of the table left behind, the decimal 12.5, so that row has to
    // stay last.
    EXPECT_EQ(obj->Value().AsDouble(), 12.5);
    const int64_t cur = 12345;
    ci = TargetInfo(&cur, slot, 0);
    EXPECT_EQ(DC::DecimalCurrencyToVariant(ci), csSuccess);
    // The Variant receives the amount and not the raw integer: 12345 / 10000 = 1.2345.
    EXPECT_EQ(obj->Value().AsDouble(), 1.2345);
    TSharedObject::Free(obj);
}

} // namespace
} // namespace tessaly
