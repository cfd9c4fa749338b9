/*
 * Checks the Variant type: the kind it takes from a C++ value, its conversions, comparisons and
 * operators, and its array, object and custom contents. Conversions either give a value or raise
 * an error that tells a wrong type from an overflow. Arrays behave as values: a copy is
 * independent of its source even if it is taken while the source is locked. Object references are
 * borrowed, while a custom kind owns its payload and copies it through its TCustomVariantType.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/RtlVariant.h"

namespace tessaly {
namespace {

TEST(RtlVariant, KindsFollowTheCppType) {
    struct TCase {
        Variant V;
        TVarType Expected;
    };
    // The kinds written as numbers combine a flag with an element kind: both arrays carry 0x2000,
    // and the object reference carries 0x4000.
    const TCase cases[] = {
        {Variant(), varEmpty},
        {Variant::Null(), varNull},
        {Variant(int8_t(1)), varShortInt},
        {Variant(uint8_t(1)), varByte},
        {Variant(int16_t(1)), varSmallint},
        {Variant(uint16_t(1)), varWord},
        {Variant(int32_t(1)), varInteger},
        {Variant(uint32_t(1)), varLongWord},
        {Variant(int64_t(1)), varInt64},
        {Variant(uint64_t(1)), varUInt64},
        {Variant(1.5f), varSingle},
        {Variant(1.5), varDouble},
        {Variant(true), varBoolean},
        {Variant("abc"), varString},
        {Variant(u"abc"), varUString},
        {Variant::FromOleStr(u"abc"), varOleStr},
        {Variant::FromCurrency(12345), varCurrency},
        {Variant::FromDate(1.0), varDate},
        {Variant::FromBytes({1, 2, 3}), 0x2011},
        {Variant::FromObjectRef(nullptr), 0x400D},
        {VarArrayCreate({0, 1}, varVariant), 0x200C},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarType(c.V), c.Expected) << VarTypeAsText(c.Expected);
}

TEST(RtlVariant, ConvertsBetweenScalarKinds) {
    // Blanks around a number are ignored, but other trailing characters, as in "12x" below, are
    // refused.
    EXPECT_EQ(Variant("  42 ").AsInteger(), 42);
    // Ties go to the even neighbour: 2.5 gives 2, while 3.5 in the next line gives 4.
    EXPECT_EQ(Variant("2.5").AsInteger(), 2); // half to even
    EXPECT_EQ(Variant(3.5).AsInteger(), 4);
    // True becomes -1, the integer with all bits set, and not 1.
    EXPECT_EQ(Variant(true).AsInteger(), -1);
    EXPECT_EQ(Variant().AsInteger(), 0);
    // Currency is an integer count of ten-thousandths: 125000 / 10000 = 12.5. The smallest
    // negative step, -1, is therefore "-0.0001".
    EXPECT_EQ(Variant::FromCurrency(125000).AsDouble(), 12.5);
    EXPECT_EQ(Variant::FromCurrency(-1).AsString(), "-0.0001");
    EXPECT_EQ(Variant(12.5).AsCurrency(), 125000);
    // An integer is scaled by 10000 on the way in: 7 becomes 70000.
    EXPECT_EQ(Variant(int64_t(7)).AsCurrency(), 70000);
    EXPECT_EQ(Variant("12.5").AsDouble(), 12.5);
    EXPECT_EQ(Variant(12.5).AsString(), "12.5");
    EXPECT_EQ(Variant(1e20).AsString(), "1E20");
    EXPECT_EQ(Variant(true).AsString(), "True");
    EXPECT_TRUE(Variant("true").AsBoolean());
    EXPECT_FALSE(Variant("0").AsBoolean());
    EXPECT_EQ(Variant::Null().AsString(), "");
    EXPECT_EQ(Variant(u"h\u00e9").AsString(), "h\xc3\xa9");
    EXPECT_EQ(Variant("h\xc3\xa9").AsWideString(), u"h\u00e9");
    // The largest unsigned value must reach the text without passing through a signed integer,
    // where it would be -1, or a double, which would round it.
    EXPECT_EQ(Variant(uint64_t(18446744073709551615ull)).AsString(), "18446744073709551615");
    // The whole part counts days and the fraction is the time of day, so .5 is noon. With a zero
    // fraction, as in the next line, the text holds the date alone.
    EXPECT_EQ(Variant::FromDate(45418.5).AsString(), "2024-05-06 12:00:00");
    EXPECT_EQ(Variant::FromDate(45418.0).AsString(), "2024-05-06");
}

TEST(RtlVariant, RefusesBadConversionsWithNamedKinds) {
    try {
        (void)Variant::Null().AsBoolean();
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (Boolean)");
    }
    EXPECT_THROW((void)Variant("yes").AsBoolean(), EVariantTypeCastError);
    EXPECT_THROW((void)Variant("12x").AsInteger(), EVariantTypeCastError);
    EXPECT_THROW((void)Variant(3e9).AsInteger(), EVariantOverflowError);
    // This is 2^63, one more than INT64_MAX. Converted to double, INT64_MAX rounds to this same
    // number, so a plain "greater than" test would let it through.
    EXPECT_THROW((void)Variant(9223372036854775808.0).AsInt64(), EVariantOverflowError);
    // NaN compares false with both limits, so a range check written as two comparisons would miss
    // it.
    EXPECT_THROW((void)Variant(std::nan("")).AsInt64(), EVariantOverflowError);
    EXPECT_THROW((void)Variant(-1).AsUInt64(), EVariantOverflowError);
    EXPECT_THROW((void)VarAsType(Variant(300), varByte), EVariantOverflowError);
    // Fits a double but exceeds the largest float, about 3.4e38.
    EXPECT_THROW((void)VarAsType(Variant(1e39), varSingle), EVariantOverflowError);
    // Refused as text, although the C library's number parsing accepts "inf".
    EXPECT_THROW((void)Variant("inf").AsDouble(), EVariantTypeCastError);
}

TEST(RtlVariant, ComparesWithNullRules) {
    EXPECT_TRUE(Variant::Null() == Variant::Null());
    EXPECT_FALSE(Variant::Null() == Variant(0));
    EXPECT_FALSE(Variant(0) == Variant::Null());
    EXPECT_TRUE(Variant(int8_t(5)) == Variant(5.0));
    // As 64-bit patterns the two are identical, so the comparison has to take the signs into
    // account.
    EXPECT_TRUE(Variant(uint64_t(18446744073709551615ull)) > Variant(int64_t(-1)));
    // 2^53 + 1 against 2^53: as doubles both would be equal, so integers are compared as integers.
    EXPECT_TRUE(Variant(int64_t(9007199254740993)) > Variant(int64_t(9007199254740992)));
    EXPECT_TRUE(Variant("abc") < Variant(u"abd"));
    EXPECT_FALSE(Variant("abc") == Variant("ABC"));
    // A string against a number compares by value; as text, "10" would sort before "9".
    EXPECT_TRUE(Variant("10") > Variant(9));
    // Null is unequal to other values under ==, yet has a fixed place below them when ordered.
    EXPECT_EQ(VarCompareValue(Variant::Null(), Variant(1)), vrLessThan);
    EXPECT_TRUE(Variant::FromBytes({1, 2}) == Variant::FromBytes({1, 2}));
    EXPECT_FALSE(Variant::FromBytes({1, 2}) == Variant::FromBytes({1, 3}));
}

TEST(RtlVariant, Operators) {
    EXPECT_EQ(VarAdd(Variant(2), Variant(3)).AsInteger(), 5);
    EXPECT_EQ(VarType(VarAdd(Variant(2), Variant(3))), varInteger);
    EXPECT_EQ(VarType(VarAdd(Variant(2), Variant(0.5))), varDouble);
    EXPECT_EQ(VarAdd(Variant("a"), Variant("b")).AsString(), "ab");
    EXPECT_TRUE(VarIsNull(VarMul(Variant::Null(), Variant(2))));
    // On integers this is the bitwise complement, ~5 = -6; on a Boolean, as in the next line, it
    // is logical negation.
    EXPECT_EQ(VarNot(Variant(5)).AsInteger(), -6);
    EXPECT_FALSE(VarNot(Variant(true)).AsBoolean());
    EXPECT_EQ(VarDiv(Variant(1), Variant(4)).AsDouble(), 0.25);
    // Integer overflow raises; the sum neither wraps around nor turns into a double.
    EXPECT_THROW(VarAdd(Variant(INT64_MAX), Variant(int64_t(1))), EVariantOverflowError);
    // False decides the result whatever the other side is. With True the result depends on the
    // unknown side and stays Null.
    EXPECT_EQ(VarAnd(Variant(false), Variant::Null()).AsBoolean(), false);
    EXPECT_TRUE(VarIsNull(VarAnd(Variant(true), Variant::Null())));
}

TEST(RtlVariant, ByteArraysLockCopyOnWrite) {
    // The bounds come as inclusive low and high pairs, so {0, 3} makes four elements.
    Variant a = VarArrayCreate({0, 3}, varByte);
    EXPECT_EQ(VarArrayLowBound(a, 1), 0);
    EXPECT_EQ(VarArrayHighBound(a, 1), 3);
    EXPECT_EQ(VarArrayDimCount(a), 1);
    uint8_t* p = static_cast<uint8_t*>(VarArrayLock(a));
    std::memcpy(p, "\x01\x02\x03\x04", 4);
    // The copy must get its own bytes now: the write through p afterwards changes a alone, and the
    // copy keeps 1 as its first byte.
    Variant copyWhileLocked = a;
    p[0] = 9;
    VarArrayUnlock(a);
    EXPECT_EQ(VarArrayToBytes(a), (std::vector<uint8_t>{9, 2, 3, 4}));
    EXPECT_EQ(VarArrayToBytes(copyWhileLocked), (std::vector<uint8_t>{1, 2, 3, 4}));
    Variant b = a;
    // Writing to b separates it from a, whose element 1 stays 2.
    VarArrayPut(b, Variant(7), {1});
    EXPECT_EQ(VarArrayGet(a, {1}).AsInteger(), 2);
    EXPECT_EQ(VarArrayGet(b, {1}).AsInteger(), 7);
    EXPECT_THROW(VarArrayGet(a, {4}), EVariantBadIndexError);
    EXPECT_THROW(VarArrayLowBound(a, 2), EVariantBadIndexError);
    EXPECT_THROW(VarArrayLock(b = Variant(1)), EVariantNotArrayError);
    // A high bound one below the low bound is the empty array; anything lower, such as {0, -2}, is
    // refused.
    Variant empty = VarArrayCreate({0, -1}, varByte);
    EXPECT_EQ(VarArrayHighBound(empty, 1), -1);
    EXPECT_TRUE(VarArrayToBytes(empty).empty());
    EXPECT_THROW(VarArrayCreate({0, -2}, varByte), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreate({0, 1}, varNull), EVariantArrayCreateError);
    VarArrayLock(a);
    // Resizing could move the elements while a caller still holds the pointer from VarArrayLock,
    // so it is refused until the unlock.
    EXPECT_THROW(VarArrayRedim(a, 10), EVariantArrayLockedError);
    VarArrayUnlock(a);
    // The argument is the new high bound, not a count: 5 gives six elements, the old four followed
    // by two zeros.
    VarArrayRedim(a, 5);
    EXPECT_EQ(VarArrayToBytes(a), (std::vector<uint8_t>{9, 2, 3, 4, 0, 0}));
}

// A dimension holds at most 2^31 - 1 elements, also when another dimension is empty
// and the product stays 0: the count must not wrap into a negative or zero bound.
TEST(RtlVariant, RedimRefusesADimensionBeyondTheCountRange) {
    Variant m = VarArrayCreate({0, -1, 0, 0}, varByte);
    // Redim changes the last dimension: 0 to 2147483647 would be 2^31 elements, one over the
    // limit.
    EXPECT_THROW(VarArrayRedim(m, INT32_MAX), EVariantArrayCreateError);
    Variant w = VarArrayCreate({0, -1, INT32_MIN, INT32_MIN}, varByte);
    // From INT32_MIN to INT32_MAX there are 2^32 elements, a count that wraps to 0 in 32 bits and
    // would then look like an empty dimension.
    EXPECT_THROW(VarArrayRedim(w, INT32_MAX), EVariantArrayCreateError);
    // The refused call leaves the old bounds in place.
    EXPECT_EQ(VarArrayHighBound(w, 2), INT32_MIN);
    VarArrayRedim(m, 10);
    EXPECT_EQ(VarArrayHighBound(m, 2), 10);
}

TEST(RtlVariant, MultiDimensionalAndVariantArrays) {
    // Two dimensions, 1 to 2 and -1 to 1, so six elements that start at 0.
    Variant m = VarArrayCreate({1, 2, -1, 1}, varInteger);
    VarArrayPut(m, Variant(5), {2, 0});
    EXPECT_EQ(VarArrayGet(m, {2, 0}).AsInteger(), 5);
    EXPECT_EQ(VarArrayGet(m, {1, 0}).AsInteger(), 0);
    EXPECT_EQ(VarArrayLowBound(m, 2), -1);
    Variant v = VarArrayOf({Variant(1), Variant("x"), Variant::Null()});
    EXPECT_EQ(VarArrayHighBound(v, 1), 2);
    EXPECT_EQ(VarArrayGet(v, {1}).AsString(), "x");
    // For an array of variants the lock gives access to real Variant objects, so an element can be
    // assigned a value of another kind.
    Variant* items = static_cast<Variant*>(VarArrayLock(v));
    items[2] = Variant(2.5);
    VarArrayUnlock(v);
    EXPECT_EQ(VarArrayGet(v, {2}).AsDouble(), 2.5);
}

TEST(RtlVariant, ObjectReferencesAreNotOwned) {
    // Lives on the stack, so neither v nor its copy may free it; both just carry the same address.
    TObject obj;
    Variant v = Variant::FromObjectRef(&obj);
    EXPECT_EQ(VarType(v), 0x400D);
    EXPECT_EQ(VarToObjectRef(v), &obj);
    Variant copy = v;
    EXPECT_EQ(VarToObjectRef(copy), &obj);
    EXPECT_EQ(VarToObjectRef(Variant::Null()), nullptr);
    EXPECT_THROW(VarToObjectRef(Variant(1)), EVariantTypeCastError);
}

class TBoxPayload : public TObject {
    TESSALY_CLASS(TBoxPayload, TObject)
public:
    explicit TBoxPayload(int v) : Value(v) {}
    int Value;
};

// Defines the custom kind "Box". Creating an instance gives it a kind number of its own, and the
// two overrides below supply copying and ordering for variants of that kind.
class TBoxVariantType : public TCustomVariantType {
public:
    std::string TypeName() const override { return "Box"; }
    // Called when a variant is copied; the new payload belongs to the copy.
    std::unique_ptr<TObject> CopyPayload(const TObject& p) const override {
        return std::make_unique<TBoxPayload>(static_cast<const TBoxPayload&>(p).Value);
    }
    // Only the sign of the result matters: payloads 3 and 4 give -1, so the first is less.
    int Compare(const Variant& l, const Variant& r) const override {
        return static_cast<TBoxPayload*>(l.CustomPayload())->Value -
               static_cast<TBoxPayload*>(r.CustomPayload())->Value;
    }
};

TEST(RtlVariant, CustomKindsOwnAndCopyTheirPayload) {
    // Declared before the variants so that it is destroyed after them, as they need it for their
    // payloads.
    TBoxVariantType type;
    EXPECT_GE(type.VarType(), varFirstCustom);
    Variant a = Variant::FromCustom(type, std::make_unique<TBoxPayload>(3));
    Variant b = a;
    EXPECT_NE(a.CustomPayload(), b.CustomPayload());
    static_cast<TBoxPayload*>(b.CustomPayload())->Value = 4;
    EXPECT_TRUE(a < b);
    // Frees b's payload alone; a must still read 3.
    b.Clear();
    EXPECT_EQ(static_cast<TBoxPayload*>(a.CustomPayload())->Value, 3);
    try {
        (void)a.AsInteger();
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        // The message names Int64 although AsInteger was called, and it takes the source name from
        // TypeName.
        EXPECT_EQ(e.Message(), "Could not convert variant of type (Box) into type (Int64)");
    }
    {
        TBoxVariantType second;
        // Two kinds that exist at the same time must not share a number, even if they come from
        // the same class.
        EXPECT_NE(second.VarType(), type.VarType());
    }
}

} // namespace
} // namespace tessaly
