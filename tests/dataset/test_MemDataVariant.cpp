/*
 * Stores variants into record fields of many kinds and reads or compares them again, checking
 * conversions, refusals and ordering. TOneField keeps a one-row set whose current record takes Put
 * and gives Get, so a value passes through the record in both directions. The comparison tests
 * place two values in record buffers, or hand raw values straight to the set's compare methods,
 * and check the sign or the error. ErrorOf turns a raised exception into text, so that class and
 * message are checked in one step.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MemDataTestUtil.h"
#include "dataset/MemDataRaw.h"
#include "datatypes/QvDataConverters.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlVarBcd.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// One field of the given kind in a one-row set; the row is current.
struct TOneField {
    std::unique_ptr<TTestMemData> D;
    TOneField(uint16_t type, uint16_t length = 0, uint16_t scale = 0)
        : D(MakeMem({{"f", type, length, scale}})) {
        TRecBuf rec(*D);
        D->AppendRecord(rec);
    }
    void* Rec() const { return D->GetRecordPtr(D->GetCurrentItem()); }
    void Put(const Variant& v, bool noRounding = false) {
        D->PutFieldAsVariant(D->F(0), Rec(), v, noRounding);
    }
    Variant Get() const {
        Variant v;
        D->GetFieldAsVariant(D->F(0), Rec(), v);
        return v;
    }
};

// Gives the class name and message of a runtime Exception, or "no error" when f finishes.
// Exceptions outside that hierarchy pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "no error";
}

} // namespace

TEST(FieldVariants, EmptyGuidReadsAsTheNullGuid) {
    TOneField g(dtGuid, 38);
    g.Put(Variant(std::string()));
    EXPECT_EQ(g.Get().AsString(), "{00000000-0000-0000-0000-000000000000}");
}

TEST(FieldVariants, DoublesRoundHalfAwayFromZeroToTheScale) {
    struct Case {
        double In;
        uint16_t Scale;
        bool NoRounding;
        double Out;
    };
    // At scale 1 the value 1.25 lies halfway between 1.2 and 1.3 and goes to 1.3; rounding to even
    // would give 1.2. It is exact in binary, so it is a true half. NoRounding keeps the value as
    // it came.
    for (const Case& c : std::vector<Case>{{1.25, 1, false, 1.3},
                                           {-1.25, 1, false, -1.3},
                                           {0.004, 2, false, 0},
                                           {2.5, 1, false, 2.5},
                                           {1.25, 1, true, 1.25}}) {
        TOneField f(dtDouble, 0, c.Scale);
        f.Put(Variant(c.In), c.NoRounding);
        EXPECT_DOUBLE_EQ(f.Get().AsDouble(), c.Out) << c.In;
    }
}

TEST(FieldVariants, IntegersOutOfRangeAreRefusedAndNothingIsStored) {
    struct Case {
        uint16_t Type;
        Variant Value;
        const char* Error;
    };
    // 70000 is above 32767, 200 above 127, -1 below an unsigned zero, and the text 3000000000
    // above 2147483647. The currency value fails on its type and "12x" on its syntax, not on a
    // range.
    const std::vector<Case> cases = {
        {dtInt16, Variant(70000), "EConvertError: Value 70000 is out of range for a field of type dtInt16"},
        {dtUInt32, Variant(-1), "EConvertError: Value -1 is out of range for a field of type dtUInt32"},
        {dtInt8, Variant(200), "EConvertError: Value 200 is out of range for a field of type dtInt8"},
        {dtInt32, Variant(std::string("3000000000")),
         "EConvertError: Value 3000000000 is out of range for a field of type dtInt32"},
        {dtUInt64, Variant::FromCurrency(10000), "EConvertError: Cannot convert type"},
        {dtInt16, Variant(std::string("12x")), "EConvertError: '12x' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        TOneField f(c.Type);
        // A known 7 is stored first, so the read after the failure shows whether the refused value
        // touched the field.
        f.Put(Variant(7));
        EXPECT_EQ(ErrorOf([&] { f.Put(c.Value); }), c.Error);
        EXPECT_EQ(f.Get().AsInteger(), 7);
    }
}

TEST(FieldVariants, IntegersInRangeAndTextInTheFieldsOwnWidth) {
    TOneField big(dtInt64);
    big.Put(Variant(std::string("5000000000")));
    EXPECT_EQ(big.Get().AsInt64(), 5000000000LL);
    TOneField top(dtUInt64);
    top.Put(Variant(std::string("18446744073709551615")));
    EXPECT_EQ(top.Get().VType(), varQWord);
    EXPECT_EQ(top.Get().RawUInt(), UINT64_MAX);
    TOneField word(dtUInt32);
    // This value has its top bit set; read as a signed 32-bit number it would be -294967296.
    word.Put(Variant(uint32_t{4000000000u}));
    EXPECT_EQ(word.Get().RawInt(), 4000000000LL);
    TOneField flag(dtBoolean);
    // The 16-bit store keeps the 2 and does not fold it to 1, yet it reads as true.
    flag.Put(Variant(2));
    EXPECT_EQ(int{memraw::Read<uint16_t>(flag.Rec(), flag.D->F(0)->DataOffset())}, 2);
    EXPECT_TRUE(flag.Get().AsBoolean());
}

TEST(FieldVariants, BinaryKindsTakeByteArraysOnly) {
    const std::vector<uint8_t> bytes17(17, 0xAB);
    // The declared length of 16 bounds dtVarBinary, so 17 bytes are refused, while the
    // by-reference kind below takes the same bytes and gives them all back.
    TOneField small(dtVarBinary, 16);
    EXPECT_EQ(ErrorOf([&] { small.Put(Variant::FromBytes(bytes17)); }),
              "EAssertionFailed: Invalid data size");
    EXPECT_EQ(ErrorOf([&] { small.Put(Variant(1)); }), "EAssertionFailed: Invalid VType");
    TOneField byRef(dtVarBinaryByRef, 16);
    byRef.Put(Variant::FromBytes(bytes17));
    EXPECT_EQ(VarArrayToBytes(byRef.Get()), bytes17);
}

TEST(FieldVariants, UnknownCodesAreConversionErrors) {
    TOneField f(dtInt32);
    Variant v;
    EXPECT_EQ(ErrorOf([&] { f.D->GetDataAsVariant(f.Rec(), 0, 40, 0, false, false, v, false); }),
              "EConvertError: Cannot convert type 40");
}

TEST(FieldVariants, OffsetTimeStampsKeepTheirZone) {
    TOneField f(dtSQLTimeStampOffset);
    const TSQLTimeStampOffset value{2024, 3, 5, 10, 20, 30, 123456, -5, 30};
    Variant in;
    CreateSQLTimeStampOffsetVariant(in, value);
    f.Put(in);
    const Variant out = f.Get();
    ASSERT_TRUE(VarIsSQLTimeStampOffset(out));
    const TSQLTimeStampOffset back = VariantToSQLTimeStampOffset(out);
    EXPECT_EQ(back.TimeZoneHour, -5);
    EXPECT_EQ(back.TimeZoneMinute, 30);
    EXPECT_EQ(back.Fractions, 123456u);
    // A plain timestamp takes the machine's zone, not the bytes that were there.
    Variant plain;
    CreateSQLTimeStampVariant(plain, SQLTimeStampPart(value));
    f.Put(plain);
    // The expected zone comes from the converter and not from a constant, because it depends on
    // the machine running the test.
    TSQLTimeStampOffset expected;
    TDataConverters::SQLTimeStampToSQLTimeStampOffset(SQLTimeStampPart(value), expected);
    const TSQLTimeStampOffset stored = VariantToSQLTimeStampOffset(f.Get());
    EXPECT_EQ(stored.TimeZoneHour, expected.TimeZoneHour);
    EXPECT_EQ(stored.TimeZoneMinute, expected.TimeZoneMinute);
}

TEST(FieldVariants, TextAndDatesRoundTrip) {
    TOneField s(dtString, 4);
    s.Put(Variant(std::string("abcd")));
    EXPECT_EQ(s.Get().AsString(), "abcd");
    EXPECT_THROW(s.Put(Variant(std::string("abcdef"))), Exception); // stored whole or not at all
    EXPECT_EQ(s.Get().AsString(), "abcd");
    s.D->SetTrimVarChar(true);
    s.Put(Variant(std::string("ab  ")));
    EXPECT_EQ(s.Get().AsString(), "ab");
    TOneField w(dtWideStringByRef, 10);
    w.Put(Variant(std::u16string(u"żółw")));
    EXPECT_EQ(w.Get().AsWideString(), u"żółw");
    // 43831.5 counts days with the time as the fraction, so dtDate keeps 43831 and dtTime keeps
    // 0.5 of the same input.
    TOneField d(dtDate);
    d.Put(Variant::FromDate(43831.5)); // 2020-01-01 12:00
    EXPECT_DOUBLE_EQ(d.Get().AsDateTime(), 43831.0);
    TOneField t(dtTime);
    t.Put(Variant::FromDate(43831.5));
    EXPECT_DOUBLE_EQ(t.Get().AsDateTime(), 0.5);
    TOneField b(dtDecimalBCD);
    b.Put(Variant(std::string("-12.345")));
    EXPECT_EQ(BcdToStr(VarToFMTBcd(b.Get())), "-12.345");
    TOneField n(dtInt32);
    n.Put(Variant::Null());
    EXPECT_TRUE(n.Get().IsNull());
}

TEST(FieldVariants, BlobsReadAsNullBytesOrText) {
    TOneField blob(dtBlob);
    EXPECT_TRUE(blob.Get().IsNull());
    blob.Put(Variant(std::string("xyz")));
    // Text goes into a blob as its bytes and returns as a byte array, while the wide memo below
    // returns text.
    EXPECT_EQ(VarArrayToBytes(blob.Get()), (std::vector<uint8_t>{'x', 'y', 'z'}));
    TOneField memo(dtWideMemo);
    memo.Put(Variant(std::u16string(u"κείμενο")));
    EXPECT_EQ(memo.Get().AsWideString(), u"κείμενο");
}

// ---- comparison -----------------------------------------------------------------------

namespace {

// Puts both values through a one-field set and reduces the result to -1, 0 or 1, so that tests
// depend on the sign alone. The two buffers are not appended to the set, so what their fields hold
// by reference has to be released here.
int32_t CompareValues(uint16_t type, const Variant& a, const Variant& b, TCompareOptions options = {},
                      uint16_t length = 0) {
    auto d = MakeMem({{"f", type, length}});
    TRecBuf r1(*d), r2(*d);
    d->PutFieldAsVariant(d->F(0), r1, a);
    d->PutFieldAsVariant(d->F(0), r2, b);
    const int32_t c = d->CompareFields(r1, r2, d->F(0), options);
    d->FreeComplexFields(r1, true);
    d->FreeComplexFields(r2, true);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

TEST(FieldCompare, ValuesOrderByTheirKind) {
    // One millisecond as a fraction of a day. Date-times half a millisecond apart compare equal,
    // two milliseconds apart they do not.
    const double ms = 1.0 / 86400000.0;
    EXPECT_EQ(CompareValues(dtInt32, Variant(5), Variant(7)), -1);
    EXPECT_EQ(CompareValues(dtUInt32, Variant(uint32_t{4000000000u}), Variant(1)), 1);
    EXPECT_EQ(CompareValues(dtInt32, Variant(-1), Variant(1)), -1);
    // 2^63 is negative when read as signed, so this result needs an unsigned comparison.
    EXPECT_EQ(CompareValues(dtUInt64, Variant(uint64_t{1} << 63), Variant(1)), 1);
    EXPECT_EQ(CompareValues(dtDouble, Variant(0.1), Variant(0.1)), 0);
    EXPECT_EQ(CompareValues(dtSingle, Variant(1.5), Variant(2.5)), -1);
    EXPECT_EQ(CompareValues(dtDateTime, Variant::FromDate(1000.0), Variant::FromDate(1000.0 + 0.5 * ms)), 0);
    EXPECT_EQ(CompareValues(dtDateTime, Variant::FromDate(1000.0), Variant::FromDate(1000.0 + 2 * ms)), -1);
    EXPECT_EQ(CompareValues(dtBoolean, Variant(true), Variant(false)), 1);
    EXPECT_EQ(CompareValues(dtGuid, Variant(std::string("{AB}")), Variant(std::string("{ab}")), {}, 38), 0);
    EXPECT_EQ(CompareValues(dtString, Variant(std::string("b")), Variant(std::string("B")),
                            TCompareOptions{coCaseInsensitive}, 5),
              0);
    // The case option has no effect on a dtVariant field: "a" (97) still ranks above "A" (65),
    // unlike in the dtString case before it.
    EXPECT_EQ(CompareValues(dtVariant, Variant(std::string("a")), Variant(std::string("A")),
                            TCompareOptions{coCaseInsensitive}),
              1);
    // Null ranks below a value by default and above it with coInvertNullOrder.
    EXPECT_EQ(CompareValues(dtInt32, Variant::Null(), Variant(1)), -1);
    EXPECT_EQ(CompareValues(dtInt32, Variant::Null(), Variant(1), TCompareOptions{coInvertNullOrder}), 1);
}

TEST(FieldCompare, FixedBinaryIgnoresTrailingZerosOfTheLonger) {
    auto d = MakeMem({{"f", dtInt32}});
    const uint8_t a[] = {1, 2, 0, 0};
    const uint8_t b[] = {1, 2};
    const uint8_t c[] = {1, 2, 3};
    const uint8_t zeros[] = {0, 0, 0, 0};
    // The lengths are passed by hand, so one array serves for several values: a with length 3 is
    // {1, 2, 0}. Extra bytes of the longer side have to be zero to count as equal, and the 3 in c
    // makes it greater.
    EXPECT_EQ(d->InternalCompareFieldValue(a, 4, dtFixedBinary, b, 2, dtFixedBinary, false, false, {}), 0);
    EXPECT_EQ(d->InternalCompareFieldValue(a, 4, dtFixedBinary, a, 3, dtFixedBinary, false, false, {}), 0);
    EXPECT_EQ(
        d->InternalCompareFieldValue(zeros, 4, dtFixedBinary, zeros, 2, dtFixedBinary, false, false, {}), 0);
    EXPECT_GT(d->InternalCompareFieldValue(c, 3, dtFixedBinary, b, 2, dtFixedBinary, false, false, {}), 0);
}

TEST(FieldCompare, PartialKeyAndPartialCompare) {
    auto d = MakeMem({{"f", dtInt32}});
    const TCompareOptions key{coPartialKey};
    // A partial key matches when the first text is a prefix of the second, so argument order
    // matters: "ab" matches "abc" but not "a". An empty key depends on the width: the wide
    // comparison matches it to "x", the 8-bit one does not.
    EXPECT_EQ(d->CompareStrings("ab", "abc", key), 0);
    EXPECT_EQ(d->CompareStrings("ab", "a", key), 1);
    EXPECT_EQ(d->CompareStrings("", "", key), 0);
    EXPECT_NE(d->CompareStrings("", "x", key), 0);
    EXPECT_EQ(d->CompareWideStrings(u"", u"x", key), 0);
    // coPartialCompare looks for the first text anywhere within the second; case still counts
    // unless the other option is given.
    EXPECT_EQ(d->CompareStrings("B", "xxbxx", TCompareOptions{coPartialCompare, coCaseInsensitive}), 0);
    EXPECT_EQ(d->CompareStrings("B", "xxbxx", TCompareOptions{coPartialCompare}), 1);
}

TEST(FieldCompare, TrimmingDecidesTrailingBlanks) {
    auto d = MakeMem({{"f", dtString, 5}});
    TRecBuf r1(*d), r2(*d);
    // Both values are stored while trimming is off. Switching it on later changes the outcome
    // without a new store, so the comparison itself heeds the setting.
    d->PutFieldAsVariant(d->F(0), r1, Variant(std::string("a")));
    d->PutFieldAsVariant(d->F(0), r2, Variant(std::string("a  ")));
    EXPECT_LT(d->CompareFields(r1, r2, d->F(0), {}), 0);
    d->SetTrimVarChar(true);
    EXPECT_EQ(d->CompareFields(r1, r2, d->F(0), {}), 0);
}

TEST(FieldCompare, KindsWithoutARuleAreInternalErrors) {
    auto d = MakeMem({{"f", dtInt32}});
    const double x = 1;
    EXPECT_EQ(ErrorOf([&] {
                  d->InternalCompareFieldValue(&x, 0, dtExtended, &x, 0, dtExtended, false, false, {});
              }),
              "Exception: Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: 17");
    EXPECT_EQ(ErrorOf([&] { d->InternalCompareFieldValue(&x, 0, 40, &x, 0, 40, false, false, {}); }),
              "Exception: Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: 40");
    const int16_t flag = 1;
    // Text against a boolean pairs two known kinds, so it fails as a conversion error and not as
    // an internal one.
    EXPECT_EQ(ErrorOf([&] {
                  d->InternalCompareFieldValue("1", 1, dtString, &flag, 0, dtBoolean, false, false, {});
              }),
              "EConvertError: Cannot convert type");
}
