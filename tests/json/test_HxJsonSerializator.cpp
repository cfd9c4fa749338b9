// Nullable wrappers, the date-time text both ways, and the object serializer: objects,
// lists and single Variants as JSON text, its refusals, and the faults it mends
// (milliseconds, unsigned 32-bit values, escaping, self-reference, NaN).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "JsonObjectsTestUtil.h"
#include "runtime/CLRClasses.h"
#include "runtime/RtlDateTime.h"
#include "json/HxJsonSerializator.h"

namespace tessaly {
namespace {

using namespace testutil;

// Pins down how property values become JSON, from nullable wrappers and date text up to whole
// objects, lists and Variants. The fixture registers the test classes before each of its tests,
// because properties are found through that registration, and gives each test a fresh serializer.
// A serializer keeps its writer from call to call, and ObjectToJSON clears it first; tests that
// check a lent writer or half-written output therefore bring a writer of their own. The wrapper
// and date tests need no serializer and run without the fixture.
class HxJsonSerializator : public testing::Test {
protected:
    void SetUp() override { RegisterTestClasses(); }
    TObjectSerializer FSerializer;
};

// ---- Wrappers

TEST(HxJsonNullable, NewWrappersAreNullWithTheDefault) {
    IntegerNullable i;
    EXPECT_TRUE(i.IsNull());
    EXPECT_EQ(0, i.Value());
    // The equal-value shortcut only applies to a non-null wrapper.
    i.SetValue(0);
    EXPECT_FALSE(i.IsNull());
    EXPECT_EQ(0, i.Value());

    DoubleNullable d;
    d.SetValue(2.5);
    // Going null keeps the stored 2.5, but leaving null through SetIsNull(false) resets the value
    // to the default 0.
    d.SetIsNull(true);
    EXPECT_EQ(2.5, d.Value());
    d.SetIsNull(false);
    EXPECT_EQ(0.0, d.Value());
    // A NaN never equals the stored value: it is always stored.
    d.SetValue(std::nan(""));
    EXPECT_TRUE(std::isnan(d.Value()));

    StringNullable s;
    s.SetValue("abc");
    s.SetIsNull(true);
    EXPECT_TRUE(s.IsNull());
    EXPECT_EQ("abc", s.Value());
    // The stored text is still "abc", yet setting it again has to end the null state. The next
    // call differs only in case and must be stored too, so the comparison is case-sensitive.
    s.SetValue("abc");
    EXPECT_FALSE(s.IsNull());
    s.SetValue("ABC");
    EXPECT_EQ("ABC", s.Value());

    // For the array wrapper SetIsNull changes nothing in either direction: it is still null after
    // false while no value was set, and still not null after true once {1, 2, 3} is stored.
    TIntArrNullable a;
    EXPECT_TRUE(a.IsNull());
    a.SetIsNull(false);
    EXPECT_TRUE(a.IsNull());
    a.SetValue({1, 2, 3});
    EXPECT_FALSE(a.IsNull());
    EXPECT_EQ(3, DynArrayLength(a.Value()));
    a.SetIsNull(true);
    EXPECT_FALSE(a.IsNull());
}

TEST(HxJsonNullable, AssignCopiesAndNilMakesNull) {
    StringNullable source;
    source.SetValue("x");
    StringNullable target;
    target.Assign(&source);
    EXPECT_FALSE(target.IsNull());
    EXPECT_EQ("x", target.Value());
    // Assigning nil sets only the null state and leaves the old value readable behind it; the
    // Boolean wrapper below does the same.
    target.Assign(nullptr);
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ("x", target.Value());

    TIntArrNullable arr;
    TIntArrNullable other;
    other.SetValue({4});
    arr.Assign(&other);
    EXPECT_EQ(TIntArr{4}, arr.Value());
    BooleanNullable b;
    b.SetValue(true);
    b.Assign(nullptr);
    EXPECT_TRUE(b.IsNull());
    EXPECT_TRUE(b.Value());
}

TEST(HxJsonNullable, WrappersAreReflected) {
    const TClassInfo* info = FindClassInfo("DateTimeNullable");
    ASSERT_NE(nullptr, info);
    EXPECT_TRUE(info->InheritsFrom("TNullable"));
    std::unique_ptr<TObject> made = info->Create();
    EXPECT_TRUE(static_cast<TNullable*>(made.get())->IsNull());
    // The lookup ignores case: "value" finds the property Value.
    EXPECT_EQ("TDateTime", FindPropInfo(made.get(), "value").TypeName());
    // Writing by reflection has to go through the setter, not straight into the field, or the
    // wrapper would still say it is null.
    SetFloatProp(made.get(), FindPropInfo(made.get(), "Value"), 1.5);
    EXPECT_EQ(0, GetOrdProp(made.get(), FindPropInfo(made.get(), "IsNull")));
    EXPECT_EQ(tkDynArray, FindPropInfo(FindClassInfo("TIntArrNullable")->Create().get(), "Value").Kind());
    EXPECT_FALSE(FindClassInfo("TNullable")->CanCreate());
}

// ---- Dates

TEST(HxJsonDates, ParseISODateTimeKeepsMilliseconds) {
    struct TCase {
        const char* Text;
        int Msec;
    };
    // The fraction is read as a decimal part, so ".1" is 100 ms and ".12" is 120 ms, and digits
    // past the third are cut, not rounded. A zone is accepted but shifts nothing: with "+02:00"
    // the expected time is still 07:08:09.
    const TCase cases[] = {
        {"2024-03-05T07:08:09.123Z", 123},
        {"2024-03-05 07:08:09.123", 123},
        {"2024-03-05T07:08:09", 0},
        {"2024-03-05T07:08:09.1", 100},
        {"2024-03-05T07:08:09.12", 120},
        {"2024-03-05T07:08:09.123456", 123},
        {"2024-03-05T07:08:09.999+02:00", 999},
        {"2024-03-05T07:08:09Z", 0},
        {"2024-03-05T07:08:09.", 0},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(EncodeDateTime(2024, 3, 5, 7, 8, 9, c.Msec), ParseISODateTime(c.Text)) << c.Text;
    // Empty text gives day 0 instead of an error.
    EXPECT_EQ(0, ParseISODateTime(""));
    // Before day 0 the fraction is still the time of day.
    EXPECT_EQ("1850-06-01T18:00:00.250", FormatISODateTime(ParseISODateTime("1850-06-01T18:00:00.250")));
    // A date without a time is refused, and parts out of range raise an error rather than roll
    // over: month 13 does not become January, nor 24:00:00 the next day.
    for (const char* bad : {"2024-03-05", "2024-13-05T07:08:09", "2024-03-32T07:08:09", "2024-03-05T24:00:00",
                            "2024-03-05T07:60:09", "2024-03-05T07:08:60", "2024-x3-05T07:08:09"})
        EXPECT_THROW(ParseISODateTime(bad), EConvertError) << bad;
}

TEST(HxJsonDates, FormatISODateTimeWritesMilliseconds) {
    // Day 0 is 30 December 1899. Years are padded to four digits, so year 1 is written as 0001.
    EXPECT_EQ("1899-12-30T00:00:00.000", FormatISODateTime(0));
    EXPECT_EQ("2024-03-05T07:08:09.456", FormatISODateTime(EncodeDateTime(2024, 3, 5, 7, 8, 9, 456)));
    EXPECT_EQ("0001-01-01T23:59:59.999", FormatISODateTime(EncodeDateTime(1, 1, 1, 23, 59, 59, 999)));
    EXPECT_THROW(FormatISODateTime(std::nan("")), EConvertError);
}

// ---- Objects

TEST_F(HxJsonSerializator, EmptyAndNilObjectsAndLists) {
    TSerializedObject bare;
    EXPECT_EQ("{}", FSerializer.ObjectToJSON(nullptr));
    EXPECT_EQ("{}", FSerializer.ObjectToJSON(&bare));
    TList list;
    EXPECT_EQ("[]", FSerializer.ListToJSON(&list));
    EXPECT_EQ("[]", FSerializer.ListToJSON(nullptr));
    TTestNode node;
    node.FLevel = 3;
    // The node lives on the stack, so this relies on a plain TList not freeing its items.
    list.Add(&node);
    list.Add(nullptr);
    // A nil item of a list is written as {}, while a nil object property, here Next, is written as
    // null.
    EXPECT_EQ("[{\"Level\":3,\"Next\":null},{}]", FSerializer.ListToJSON(&list));
}

TEST_F(HxJsonSerializator, EveryPropertyKind) {
    TTestRecord r;
    r.FId = 7;
    r.FName = "a\"b";
    r.FWide = u"\u00e9\U0001F600";
    r.FBig = 5;
    // Above the signed 32-bit maximum of 2147483647: read as signed, it would come out as
    // -1294967296.
    r.FCount = 3000000000u;
    r.FRatio = 0.5;
    r.FStamp = EncodeDateTime(2024, 3, 5, 7, 8, 9, 123);
    r.FDay = 2;
    r.FFlag = true;
    r.FShade = shDark;
    // Unlike FFlag, which is written as true, this one is expected as the number 1.
    r.FByteFlag = true;
    r.FInts = {1, 2, 3};
    r.FLongs = {-5000000000LL};
    // JSON has no infinity, so the second element is written as null and the array keeps its
    // length.
    r.FDoubles = {0.25, std::numeric_limits<double>::infinity()};
    r.FBools = {1, 0};
    r.FLines->Add("x\\y");
    r.FChild = std::make_unique<TTestRecord>();
    r.FChild->FId = 8;
    r.FChildren = std::make_unique<TSerializedList>(ClassInfoOf<TTestNode>());
    r.FChildren->Add(new TTestNode);
    r.FNInt = std::make_unique<IntegerNullable>();
    // A 64-bit value in a wrapper is written as a plain number, without the $numberLong form that
    // a 64-bit Variant gets.
    r.FNInt->SetValue(3000000000LL);
    // This wrapper exists but is never given a value; it must read null, just like the absent
    // wrappers of the child record.
    r.FNDouble = std::make_unique<DoubleNullable>();
    r.FNBool = std::make_unique<BooleanNullable>();
    r.FNBool->SetValue(false);
    r.FNStr = std::make_unique<StringNullable>();
    r.FNStr->SetValue("q\"");
    r.FNDate = std::make_unique<DateTimeNullable>();
    // 0 is a value that was set, so the text shows day 0 and not null.
    r.FNDate->SetValue(0);
    r.FNArr = std::make_unique<TIntArrNullable>();
    // The child shows the defaults: absent lists and empty arrays are [], while absent wrappers
    // and the absent child are null. Twice is Id doubled, 8 giving 16 here and 7 giving 14 in the
    // parent.
    const std::string child = "{\"Id\":8,\"Name\":\"\",\"Wide\":\"\",\"Big\":0,\"Count\":0,\"Ratio\":0,"
                              "\"Stamp\":\"1899-12-30T00:00:00.000\","
                              "\"Day\":0,\"Flag\":false,\"Shade\":0,\"ByteFlag\":0,\"Ints\":[],\"Longs\":[],"
                              "\"Doubles\":[],\"Bools\":[],"
                              "\"Lines\":[],\"Child\":null,\"Children\":[],\"NInt\":null,\"NDouble\":null,"
                              "\"NBool\":null,\"NStr\":null,"
                              "\"NDate\":null,\"NArr\":null,\"Twice\":16}";
    EXPECT_EQ(
        "{\"Id\":7,\"Name\":\"a\\\"b\",\"Wide\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"Big\":5,\"Count\":3000000000,"
        "\"Ratio\":0.5,\"Stamp\":\"2024-03-05T07:08:09.123\",\"Day\":2,\"Flag\":true,\"Shade\":1,"
        "\"ByteFlag\":1,\"Ints\":[1,2,3],\"Longs\":[-5000000000],\"Doubles\":[0.25,null],"
        "\"Bools\":[true,false],\"Lines\":[\"x\\\\y\"],\"Child\":" +
            child +
            ",\"Children\":[{\"Level\":0,\"Next\":null}],\"NInt\":3000000000,\"NDouble\":null,"
            "\"NBool\":false,\"NStr\":\"q\\\"\",\"NDate\":\"1899-12-30T00:00:00.000\",\"NArr\":null,"
            "\"Twice\":14}",
        FSerializer.ObjectToJSON(&r));

    r.FNArr->SetValue({4, -1});
    // A missing string list is written as [], the same as an empty one.
    r.FLines.reset();
    r.FNInt->SetIsNull(true);
    const std::string text = FSerializer.ObjectToJSON(&r);
    EXPECT_NE(std::string::npos, text.find("\"NArr\":[4,-1]"));
    EXPECT_NE(std::string::npos, text.find("\"Lines\":[]"));
    EXPECT_NE(std::string::npos, text.find("\"NInt\":null"));
}

TEST_F(HxJsonSerializator, NamesAreEscaped) {
    struct TQuoted : public TSerializedObject {
        TESSALY_CLASS(TQuoted, TSerializedObject)
    public:
        int32_t FValue = 1;
    };
    // Member names come from the registration, so a quote can get into one; written unescaped it
    // would end the name early and spoil the text.
    RegisterClass<TQuoted, TSerializedObject>(
        [](TClassBuilder<TQuoted>& b) { b.Field("a\"b", &TQuoted::FValue); });
    TQuoted q;
    EXPECT_EQ("{\"a\\\"b\":1}", FSerializer.ObjectToJSON(&q));
}

TEST_F(HxJsonSerializator, RefusedKindsNameClassAndProperty) {
    struct TCase {
        std::unique_ptr<TObject> Obj;
        const char* Message;
        const char* Partial;
    };
    auto shades = std::make_unique<TRefusedShadeArr>();
    shades->FValue = {1};
    auto stamps = std::make_unique<TRefusedDateArr>();
    stamps->FValue = {1.0};
    auto small = std::make_unique<TRefusedSmallArr>();
    small->FValue = {1};
    auto plain = std::make_unique<TRefusedPlain>();
    plain->FValue = std::make_unique<TPersistent>();
    // A refused property stops the text right after its name and colon. A refused array gets as
    // far as "[", because its first element is what is refused, and the message then names the
    // array type instead of the property: TRefusedSmallArr.TSmallArr, not Small.
    TCase cases[] = {
        {std::make_unique<TRefusedSet>(), "Can not serialize TRefusedSet.Set", "{\"Before\":1,\"Set\":"},
        {std::make_unique<TRefusedChar>(), "Can not serialize TRefusedChar.Char", "{\"Before\":1,\"Char\":"},
        {std::make_unique<TRefusedUnicode>(), "Can not serialize TRefusedUnicode.Unicode",
         "{\"Before\":1,\"Unicode\":"},
        {std::make_unique<TRefusedVariant>(), "Can not serialize TRefusedVariant.Variant",
         "{\"Before\":1,\"Variant\":"},
        {std::make_unique<TRefusedUInt64>(), "Can not serialize TRefusedUInt64.UInt64",
         "{\"Before\":1,\"UInt64\":"},
        {std::move(small), "Can not serialize TRefusedSmallArr.TSmallArr", "{\"Before\":1,\"Small\":["},
        {std::move(shades), "Can not serialize TRefusedShadeArr.TShadeArr", "{\"Before\":1,\"Shades\":["},
        {std::move(stamps), "Can not serialize TRefusedDateArr.TDateTimeArr", "{\"Before\":1,\"Stamps\":["},
        {std::move(plain), "Can not serialize TRefusedPlain.Plain", "{\"Before\":1,\"Plain\":"},
    };
    for (TCase& c : cases) {
        // The serializer remembers a lent writer: each case lends its own to its own.
        TJSONTextWriter writer;
        TObjectSerializer serializer;
        try {
            serializer.SerializeObject(&writer, c.Obj.get());
            ADD_FAILURE() << c.Message;
        } catch (const JSONException& e) {
            EXPECT_EQ(c.Message, e.Message());
        }
        // The refusal takes nothing back: whatever was written before it stays in the caller's
        // writer.
        EXPECT_EQ(c.Partial, writer.GetAsString()) << c.Message;
    }
    // Empty arrays of refused element kinds write nothing to refuse; a nil object is null.
    EXPECT_EQ("{\"Before\":1,\"Stamps\":[]}",
              FSerializer.ObjectToJSON(std::make_unique<TRefusedDateArr>().get()));
    EXPECT_EQ("{\"Before\":1,\"Plain\":null}",
              FSerializer.ObjectToJSON(std::make_unique<TRefusedPlain>().get()));
}

TEST_F(HxJsonSerializator, AnObjectThatReachesItselfIsRefused) {
    TTestNode node;
    // The shortest possible cycle. Without a bound on depth, writing it would recurse until the
    // stack ran out.
    node.FNext = &node;
    try {
        FSerializer.ObjectToJSON(&node);
        FAIL();
    } catch (const JSONException& e) {
        EXPECT_STREQ("Can not serialize TTestNode.Next", e.what());
    }
    // A chain within the bound is written whole; one level more is refused.
    std::vector<TTestNode> chain(DefaultJSONMaxDepth + 1);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].FNext = &chain[i + 1];
    // The vector holds one node more than the bound. Cutting the link here leaves exactly
    // DefaultJSONMaxDepth nodes in the chain, each writing one opening brace, so counting braces
    // counts levels. Restoring the link below adds the single level that is too many.
    chain[DefaultJSONMaxDepth - 1].FNext = nullptr;
    const std::string text = FSerializer.ObjectToJSON(&chain[0]);
    EXPECT_EQ(static_cast<size_t>(DefaultJSONMaxDepth), std::count(text.begin(), text.end(), '{'));
    chain[DefaultJSONMaxDepth - 1].FNext = &chain[DefaultJSONMaxDepth];
    EXPECT_THROW(FSerializer.ObjectToJSON(&chain[0]), JSONException);
    // The serializer is usable again after the refusal.
    EXPECT_EQ("{\"Level\":0,\"Next\":null}", FSerializer.ObjectToJSON(&chain[DefaultJSONMaxDepth]));
}

// ---- Variants

TEST_F(HxJsonSerializator, VariantsByTypeCode) {
    TTestNode node;
    node.FLevel = 2;
    struct TCase {
        Variant Value;
        const char* Json;
    };
    // Integers of up to 32 bits are plain numbers, while 64-bit ones take the $numberLong form
    // with their digits as a string. Currency counts ten-thousandths, so 12345 is 1.2345. NaN and
    // infinity become null, and a date's milliseconds are padded to three digits, 10 giving
    // ".010". An object reference holding nil is {}, not null.
    const TCase cases[] = {
        {Variant(), "null"},
        {Variant::Null(), "null"},
        {Variant(int16_t(-2)), "-2"},
        {Variant(int32_t(-3)), "-3"},
        {Variant(int8_t(-4)), "-4"},
        {Variant(uint8_t(200)), "200"},
        {Variant(uint16_t(65535)), "65535"},
        {Variant(uint32_t(4000000000u)), "4000000000"},
        {Variant(1.5f), "1.5"},
        {Variant(0.1), "0.1"},
        {Variant(std::nan("")), "null"},
        {Variant(-std::numeric_limits<double>::infinity()), "null"},
        {Variant::FromCurrency(12345), "1.2345"},
        {Variant::FromDate(EncodeDateTime(2024, 3, 5, 7, 8, 9, 10)), "\"2024-03-05T07:08:09.010\""},
        {Variant(true), "true"},
        {Variant(int64_t(5)), "{\"$numberLong\":\"5\"}"},
        {Variant(uint64_t(6)), "{\"$numberLong\":\"6\"}"},
        {Variant::FromRef(varEmpty, nullptr), "{}"},
        {Variant::FromRef(varEmpty, &node), "{\"Level\":2,\"Next\":null}"},
        {Variant("a\"b\\"), "\"a\\\"b\\\\\""},
        {Variant(u"\u00e9\""), "\"\xC3\xA9\\\"\""},
    };
    for (const TCase& c : cases) {
        // A new writer for each case, so that the text compared holds this one value.
        TJSONTextWriter writer;
        FSerializer.SerializeValue(&writer, c.Value);
        EXPECT_EQ(c.Json, writer.GetAsString()) << c.Json;
    }
    // A by-reference Variant with an empty base type is the form the serializer takes as an
    // object; the check below shows that another kind of object reference is refused.
    EXPECT_EQ(16384, Variant::FromRef(varEmpty, &node).VType());
    // The data side's object reference is not an object value here.
    TJSONTextWriter writer;
    EXPECT_THROW(FSerializer.SerializeValue(&writer, Variant::FromObjectRef(&node)), EVariantError);
}

TEST_F(HxJsonSerializator, WritersOwnedAndBorrowed) {
    TTestNode node;
    {
        TObjectSerializer serializer;
        EXPECT_EQ("{\"Level\":0,\"Next\":null}", serializer.ObjectToJSON(&node));
        EXPECT_TRUE(serializer.OwnsWriter());
        TCustomJSONWriter* own = serializer.Writer();
        // The same writer is cleared and kept for the next call.
        EXPECT_EQ("{}", serializer.ObjectToJSON(nullptr));
        EXPECT_EQ(own, serializer.Writer());
    }
    // Created outside the block, so that it outlives the serializer and can still be read once
    // that is gone.
    auto borrowed = std::make_unique<TJSONTextWriter>();
    {
        TObjectSerializer serializer;
        serializer.ObjectToJSON(&node);
        // The serializer already has a writer of its own from the call before; being lent another
        // must replace it and end the ownership.
        serializer.SerializeValue(borrowed.get(), Variant(int32_t(1)));
        EXPECT_FALSE(serializer.OwnsWriter());
        // A later ObjectToJSON clears and reuses the caller's writer, still borrowed.
        EXPECT_EQ("{}", serializer.ObjectToJSON(nullptr));
        EXPECT_EQ(borrowed.get(), serializer.Writer());
        EXPECT_FALSE(serializer.OwnsWriter());
    }
    // Still the caller's: the serializer freed nothing of it.
    EXPECT_EQ("{}", borrowed->GetAsString());
}

TEST_F(HxJsonSerializator, SerializedListOwnsItsItems) {
    TSerializedList list(ClassInfoOf<TTestNode>());
    EXPECT_EQ(ClassInfoOf<TTestNode>(), list.ItemClass());
    auto* kept = new TTestNode;
    list.Add(new TTestNode);
    list.Add(kept);
    list.Add(new TTestNode);
    // Delete frees the first node, whereas Extract hands back kept without freeing it, so the test
    // has to delete that one itself. Of three nodes one is left, and it is freed with the list.
    list.Delete(0);
    EXPECT_EQ(kept, list.Extract(kept));
    delete kept;
    EXPECT_EQ(1, list.Count());
}

} // namespace
} // namespace tessaly
