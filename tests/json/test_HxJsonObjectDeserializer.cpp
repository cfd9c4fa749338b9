// The object deserializers: JSON text read token by token and value trees walked into
// published properties through the same setters, single JSON values turned into
// Variants, and the faults they mend (escaped names, depth, leaks, array growth,
// conversions that overflow).

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <memory>
#include <string>

#include "JsonObjectsTestUtil.h"
#include "runtime/CLRClasses.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlDateTime.h"
#include "json/HxJsonSerializator.h"

namespace tessaly {
namespace {

using namespace testutil;

// Both front ends on the same text: the text one, and the tree one over
// TJSONDeserializer's tree. Each result is the filled object, or the error's class and
// message.
struct TBoth {
    // Each front end fills either its object or its error string. On success the error stays
    // empty, and on failure the pointer stays null, because the assignment that would set it is
    // skipped by the throw.
    std::unique_ptr<TObject> Text;
    std::unique_ptr<TObject> Tree;
    std::string TextError;
    std::string TreeError;
};

// The class name is part of the text, so two front ends that raise different exception classes
// with the same message still compare as different.
std::string Describe(const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
}

// Runs the two reads in separate try blocks, so a failure of the text front end does not keep the
// tree one from running, and both outcomes can be compared. Only Exception and its descendants are
// caught; anything else ends the calling test.
TBoth ReadBoth(const std::string& text, const TClassInfo* cls) {
    TBoth both;
    try {
        TTextToObjectDeserializer d;
        both.Text = d.ToObject(text, cls);
    } catch (const Exception& e) {
        both.TextError = Describe(e);
    }
    try {
        // Parsing happens inside the same try as the walk, so a syntax error found while building
        // the tree lands in TreeError too. The tree is destroyed at the end of this block while
        // the object lives on, so the filled object must not point into the tree.
        TJSONDeserializer reader;
        TQvJSONValuePtr tree = reader.FromText(text);
        TJSONToObjectDeserializer d;
        both.Tree = d.ToObject(tree.get(), cls);
    } catch (const Exception& e) {
        both.TreeError = Describe(e);
    }
    return both;
}

// The values of a target as text: the record's properties through the serializer (the
// record part is moved into a plain record for it and back), then the properties only
// the deserializers take.
std::string Dump(TTestTarget& t) {
    // The argument is non-const because its record part is empty between the two moves. The part
    // has to be moved back before the lines below read the target, and before the caller looks at
    // its fields again.
    TTestRecord record;
    static_cast<TTestRecord&>(record) = std::move(static_cast<TTestRecord&>(t));
    TObjectSerializer s;
    std::string out = s.ObjectToJSON(&record);
    static_cast<TTestRecord&>(t) = std::move(record);
    out += " Items:";
    for (int i = 0; i < t.FItems->Count(); ++i)
        out += static_cast<TTestItem*>(t.FItems->Items(i))->FLabel + ",";
    // Keeps three states of a slot apart: no wrapper at all, a wrapper that is null, and a wrapper
    // with a value. It prints the state, not the value; for NInts the loop after it adds the
    // values, so [1,3000000000] gives "v,v,1,3000000000,".
    auto wrappers = [&](const TNullableArr& arr) {
        for (const auto& w : arr)
            out += w == nullptr ? "nil," : w->IsNull() ? "null," : "v,";
    };
    out += " NInts:";
    wrappers(t.FNInts);
    for (const auto& w : t.FNInts)
        if (w)
            out += std::to_string(static_cast<IntegerNullable*>(w.get())->Value()) + ",";
    out += " NDoubles:";
    wrappers(t.FNDoubles);
    out += " NBools:";
    wrappers(t.FNBools);
    out += " Stamps:";
    // std::to_string writes six decimals, so the comparison of stamps is by that rounded text;
    // exact values are checked on the fields themselves in ValuesOfEachKind.
    for (double d : t.FStamps)
        out += std::to_string(d) + ",";
    // Pointers are written as 0 or 1, since the two front ends create separate objects whose
    // addresses differ even when the contents agree.
    out += " Peer:" + std::to_string(t.FPeer != nullptr) + " Small:" + std::to_string(t.FSmall) +
           " Byte:" + std::to_string(t.FByte) + " NoItems:" + std::to_string(t.FNoItems != nullptr) +
           " NoList:" + std::to_string(t.FNoList != nullptr);
    return out;
}

class HxJsonObjectDeserializer : public testing::Test {
protected:
    // Runs before each test of the fixture, so the registration is repeated within one process and
    // has to stand being called again.
    void SetUp() override { RegisterTestClasses(); }

    // Reads `text` into a target with both front ends, expects them to agree (same
    // object text, or same error), and gives the text front end's object.
    std::unique_ptr<TTestTarget> Read(const std::string& text) {
        // The class passed here is what makes the static casts to TTestTarget further down valid;
        // the two must change together.
        TBoth both = ReadBoth(text, ClassInfoOf<TTestTarget>());
        EXPECT_EQ(both.TextError, both.TreeError) << text;
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // recorded by hand and null is returned. A caller that wants to stop cleanly checks the
        // result with ASSERT_NE.
        if (both.Text == nullptr || both.Tree == nullptr) {
            ADD_FAILURE() << text << ": " << both.TextError;
            return nullptr;
        }
        EXPECT_EQ(Dump(static_cast<TTestTarget&>(*both.Text)), Dump(static_cast<TTestTarget&>(*both.Tree)))
            << text;
        // A unique_ptr to the base does not convert to one of the derived class, so ownership is
        // released and taken up again at once. The tree front end's object is freed on return.
        return std::unique_ptr<TTestTarget>(static_cast<TTestTarget*>(both.Text.release()));
    }
    // The error both front ends raise.
    std::string Error(const std::string& text) {
        // Gives an empty string when the read succeeds, so comparing the result with an expected
        // message also catches input that was wrongly accepted.
        TBoth both = ReadBoth(text, ClassInfoOf<TTestTarget>());
        EXPECT_EQ(both.TextError, both.TreeError) << text;
        return both.TextError;
    }
};

TEST_F(HxJsonObjectDeserializer, FillsByNameAndSkipsUnknownMembers) {
    auto t = Read(R"({"Name":"a","unknown":{"x":[1,2,{"y":null}]},"iD":7,"wide":"\u00e9","Big":3000000000})");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("a", t->FName);
    EXPECT_EQ(7, t->FId);
    EXPECT_EQ(u"\u00e9", t->FWide);
    EXPECT_EQ(3000000000LL, t->FBig);
    // Names are decoded like strings: an escaped name finds its property.
    t = Read(R"({"N\u0061me":"b","\u0049d":2})");
    EXPECT_EQ("b", t->FName);
    EXPECT_EQ(2, t->FId);
    // An empty object leaves every initial value.
    t = Read("{}");
    // Read creates a new target for each call, so the 7 and the 2 from the earlier texts cannot
    // show up here.
    EXPECT_EQ(0, t->FId);
    EXPECT_EQ(0, t->FLines->Count());
}

TEST_F(HxJsonObjectDeserializer, EmptyNameEndsTheObjectInText) {
    TTextToObjectDeserializer d;
    // The empty name stops the walk without an error: Id is already set to 1, while Name comes
    // after the stop and keeps its initial value. The fixture's Read is not used, because this is
    // stated for the text front end alone.
    auto obj = d.ToObject(R"({"Id":1,"":2,"Name":"x"})", ClassInfoOf<TTestTarget>());
    auto* t = static_cast<TTestTarget*>(obj.get());
    EXPECT_EQ(1, t->FId);
    EXPECT_EQ("", t->FName);
}

TEST_F(HxJsonObjectDeserializer, ValuesOfEachKind) {
    // One text covers the property kinds, with values chosen at limits: Count is the largest
    // unsigned 32-bit number, Byte the largest 8-bit one, and the 3000000000 entries need 64 bits.
    // Flag takes a JSON boolean while ByteFlag takes the number 1, and Stamps mixes a date string
    // with a plain number.
    auto t = Read(R"({"Count":4294967295,"Ratio":1.5e3,"Stamp":"2024-03-05T07:08:09.123Z","Day":2,
        "Flag":true,"Shade":2,"ByteFlag":1,"Ints":[1,-2],"Longs":[3000000000],"Doubles":[0.5],
        "Bools":[true,false],"Lines":["a","b"],"Child":{"Id":9,"Child":{"Name":"deep"}},
        "Children":[{"Level":1},{"Level":2}],"Items":[{"Label":"p"},{"Label":"q"}],
        "NInt":3000000000,"NDouble":2.5,"NBool":false,"NStr":"s","NDate":"2000-01-01T00:00:00",
        "NArr":[4,5],"NInts":[1,3000000000],"NDoubles":[0.25],"NBools":[true],
        "Stamps":["2024-03-05T07:08:09.500",1.5],"Small":-5,"Byte":255,"Twice":99})");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(4294967295u, t->FCount);
    EXPECT_EQ(1500.0, t->FRatio);
    // The trailing Z does not shift the time: the clock fields are stored as written, milliseconds
    // included.
    EXPECT_EQ(EncodeDateTime(2024, 3, 5, 7, 8, 9, 123), t->FStamp);
    EXPECT_EQ(2.0, t->FDay);
    EXPECT_TRUE(t->FFlag);
    // A number selects the enumeration value by its ordinal, here 2.
    EXPECT_EQ(shTrue, t->FShade);
    EXPECT_TRUE(t->FByteFlag);
    EXPECT_EQ((TIntArr{1, -2}), t->FInts);
    EXPECT_EQ((std::vector<int64_t>{3000000000LL}), t->FLongs);
    EXPECT_EQ((std::vector<double>{0.5}), t->FDoubles);
    // The elements are bytes, so true and false are compared as 1 and 0.
    EXPECT_EQ((std::vector<uint8_t>{1, 0}), t->FBools);
    // Text ends each line with a CR LF pair, the last one included.
    EXPECT_EQ("a\r\nb\r\n", t->FLines->Text());
    ASSERT_NE(nullptr, t->FChild);
    EXPECT_EQ(9, t->FChild->FId);
    EXPECT_EQ("deep", t->FChild->FChild->FName);
    ASSERT_EQ(2, t->FChildren->Count());
    EXPECT_EQ(2, static_cast<TTestNode*>(t->FChildren->Item(1))->FLevel);
    ASSERT_EQ(2, t->FItems->Count());
    EXPECT_EQ("q", static_cast<TTestItem*>(t->FItems->Items(1))->FLabel);
    EXPECT_EQ(3000000000LL, t->FNInt->Value());
    EXPECT_EQ(2.5, t->FNDouble->Value());
    // Both checks are needed: a wrapper holding false must differ from a wrapper that is null.
    EXPECT_FALSE(t->FNBool->IsNull());
    EXPECT_FALSE(t->FNBool->Value());
    EXPECT_EQ("s", t->FNStr->Value());
    EXPECT_EQ(EncodeDate(2000, 1, 1), t->FNDate->Value());
    EXPECT_EQ((TIntArr{4, 5}), t->FNArr->Value());
    ASSERT_EQ(2u, t->FNInts.size());
    EXPECT_EQ(3000000000LL, static_cast<IntegerNullable*>(t->FNInts[1].get())->Value());
    EXPECT_EQ(0.25, static_cast<DoubleNullable*>(t->FNDoubles[0].get())->Value());
    EXPECT_TRUE(static_cast<BooleanNullable*>(t->FNBools[0].get())->Value());
    EXPECT_EQ((std::vector<double>{EncodeDateTime(2024, 3, 5, 7, 8, 9, 500), 1.5}), t->FStamps);
    EXPECT_EQ(-5, t->FSmall);
    EXPECT_EQ(255, t->FByte);
    // The read-only property is passed over.
    EXPECT_EQ(0, t->Twice());
}

TEST_F(HxJsonObjectDeserializer, ArraysListsAndNulls) {
    TTextToObjectDeserializer d;
    TTestTarget t;
    // Five old elements and only two writes show that writing index 0 starts the array afresh; if
    // the old length survived, the result would be 10, 11, 3, 4, 5.
    t.FInts = {1, 2, 3, 4, 5};
    t.FLines->Add("x");
    t.FLines->Add("y");
    t.FNArr = std::make_unique<TIntArrNullable>();
    t.FNArr->SetValue({7});
    // Kept only to compare addresses later: adding items must use the list already there instead
    // of replacing it.
    auto* oldItems = t.FItems.get();
    // Reading into an existing object goes through the same walk: use the setters.
    d.SetStringItem(&t, "Lines", 0, "z");
    d.SetStringItem(&t, "Lines", 1, "w");
    // A string list behaves differently from an array: the index does not replace a line, so two
    // existing lines plus two set items make four.
    EXPECT_EQ(4, t.FLines->Count());
    for (int i = 0; i < 2; ++i)
        d.SetNumberItem(&t, "Ints", i, std::to_string(i + 10));
    EXPECT_EQ((TIntArr{10, 11}), t.FInts);
    d.SetNullValue(&t, "NArr");
    // Null leaves an array wrapper that already exists untouched, value included. The string
    // wrapper at the end of this test does become null.
    EXPECT_FALSE(t.FNArr->IsNull());
    EXPECT_EQ(TIntArr{7}, t.FNArr->Value());
    d.CreateListItem(&t, "Items");
    d.CreateListItem(&t, "Items");
    EXPECT_EQ(oldItems, t.FItems.get());
    EXPECT_EQ(2, t.FItems->Count());

    // An empty JSON array keeps the array as it was; null empties it.
    auto r = Read(R"({"Ints":[]})");
    // No element means no setter call, so nothing clears or creates anything; the next text shows
    // the same rule with a filled array, where [1,2] survives a later [].
    EXPECT_TRUE(r->FInts.empty());
    r = Read(R"({"Ints":[1,2],"Ints":[]})");
    EXPECT_EQ((TIntArr{1, 2}), r->FInts);
    r = Read(R"({"Ints":[1,2,3],"Ints":[9]})");
    // With a repeated name the later array wins in full: 9 is written at index 0, and the 2 and 3
    // of the first array do not remain behind it.
    EXPECT_EQ((TIntArr{9}), r->FInts);
    r = Read(R"({"Ints":[1,2],"Ints":null})");
    EXPECT_TRUE(r->FInts.empty());
    // An array inside an array writes the same property again from index 0.
    r = Read(R"({"Ints":[[1,2,3],[4]]})");
    EXPECT_EQ((TIntArr{4}), r->FInts);
    // null creates a null wrapper, frees a plain object, and lets go of a reference.
    r = Read(R"({"NInt":null,"Child":{"Id":1},"Child":null,"Peer":null})");
    ASSERT_NE(nullptr, r->FNInt);
    EXPECT_TRUE(r->FNInt->IsNull());
    EXPECT_EQ(nullptr, r->FChild);
    r = Read(R"({"NStr":"x","NStr":null})");
    EXPECT_TRUE(r->FNStr->IsNull());
    // Becoming null only changes the state of the wrapper; the old string is still stored. Code
    // that reads Value therefore has to ask IsNull first.
    EXPECT_EQ("x", r->FNStr->Value());
}

TEST_F(HxJsonObjectDeserializer, MismatchesAndConversionErrors) {
    struct TCase {
        const char* Text;
        const char* Error;
    };
    // The kind of JSON value is judged first, and a wrong kind gives a data mismatch naming the
    // property as spelled in the text, hence "name" in lower case. A right kind whose text does
    // not convert gives EConvertError, as for 40000 in Small or 9223372036854775808, one above the
    // 64-bit maximum. A null standing directly in an array is refused even under the unknown name
    // "nothing". A Stamp without a time part fails on the empty text where the time is expected.
    const TCase cases[] = {
        {R"({"Ints":[1,null]})", "JSONException: Data mismatch for property TTestTarget.Ints"},
        {R"({"nothing":[null]})", "JSONException: Data mismatch for property TTestTarget.nothing"},
        {R"({"Id":"5"})", "JSONException: Data mismatch for property TTestTarget.Id"},
        {R"({"Shade":"shDark"})", "JSONException: Data mismatch for property TTestTarget.Shade"},
        {R"({"name":5})", "JSONException: Data mismatch for property TTestTarget.name"},
        {R"({"Flag":1})", "JSONException: Data mismatch for property TTestTarget.Flag"},
        {R"({"Id":true})", "JSONException: Data mismatch for property TTestTarget.Id"},
        {R"({"Id":null})", "JSONException: Data mismatch for property TTestTarget.Id"},
        {R"({"Id":{}})", "JSONException: Data mismatch for property TTestTarget.Id"},
        {R"({"Ints":["1"]})", "JSONException: Data mismatch for property TTestTarget.Ints"},
        {R"({"Bools":[1]})", "JSONException: Data mismatch for property TTestTarget.Bools"},
        {R"({"NInt":"1"})", "JSONException: Data mismatch for property TTestTarget.NInt"},
        {R"({"NStr":1})", "JSONException: Data mismatch for property TTestTarget.NStr"},
        {R"({"Peer":{}})", "JSONException: Data mismatch for property TTestTarget.Peer"},
        {R"({"Id":1.5})", "EConvertError: '1.5' is not a valid integer value"},
        {R"({"Id":3000000000})", "EConvertError: '3000000000' is not a valid integer value"},
        {R"({"Ints":[3000000000]})", "EConvertError: '3000000000' is not a valid integer value"},
        {R"({"Count":-1})", "EConvertError: '-1' is not a valid integer value"},
        {R"({"Small":40000})", "EConvertError: '40000' is not a valid integer value"},
        {R"({"Big":9223372036854775808})",
         "EConvertError: '9223372036854775808' is not a valid integer value"},
        {R"({"Ratio":1e999})", "EConvertError: '1e999' is not a valid floating point value"},
        {R"({"Stamp":"2024-03-05"})", "EConvertError: '' is not a valid integer value"},
        {R"({"Shade":true})", "EPropertyConvertError: Invalid property element: True"},
        {R"({"NoItems":[{}]})", "JSONException: Property TTestTarget.NoItems is not initialized"},
        {R"({"NoList":[{}]})", "JSONException: Property TTestTarget.NoList is not initialized"},
        {R"({"Lines":{}})", "JSONException: JSON deserializer internal error"},
        {R"({"Child":[{}]})", "JSONException: JSON deserializer internal error"},
    };
    // Error also compares the two front ends, so each row holds for the text and the tree alike.
    for (const TCase& c : cases)
        EXPECT_EQ(c.Error, Error(c.Text)) << c.Text;
    // An enumeration with a value named true takes it.
    auto t = Read(R"({"Shade":2})");
    EXPECT_EQ(shTrue, t->FShade);
}

TEST_F(HxJsonObjectDeserializer, TextFrontEndErrors) {
    // One deserializer serves all the calls below on purpose: each failure must leave it ready for
    // the next read.
    TTextToObjectDeserializer d;
    auto fails = [&](const std::string& text) -> std::string {
        try {
            d.ToObject(text, ClassInfoOf<TTestTarget>());
        } catch (const Exception& e) {
            return Describe(e);
        }
        // Reached only when nothing was thrown; the text matches no expected message, so an
        // accepted input shows up as a failed comparison.
        return "no error";
    };
    EXPECT_EQ("JSONException: JSON deserializer internal error",
              fails(R"({"Stamp":{"$date":"2024-01-01"}})"));
    // Braces alone do not make a root object: this text gets the same message as an array or an
    // empty text.
    EXPECT_EQ("JSONException: JSON is not an object declaration",
              fails(R"({"$oid":"000000000000000000000000"})"));
    EXPECT_EQ("JSONException: JSON is not an object declaration", fails("[]"));
    EXPECT_EQ("JSONException: JSON is not an object declaration", fails(""));
    EXPECT_EQ("JSONException: Invalid Number", fails(R"({"Id":-})"));
    // The lambda is called on the spot to turn the exception into a string. The missing class is
    // reported as an argument error and not as a fault in the JSON.
    EXPECT_EQ("ArgumentException: Can not deserialize the nil class", [&] {
        try {
            d.ToObject("{}", nullptr);
        } catch (const Exception& e) {
            return Describe(e);
        }
        return std::string();
    }());
    // The message names the class, so the lookup did find it; it is the deserializer that refuses
    // to build this class from an object.
    EXPECT_EQ("JSONException: Can not deserialize the TStringList class", [&] {
        try {
            d.ToObject("{}", FindClassInfo("TStringList"));
        } catch (const Exception& e) {
            return Describe(e);
        }
        return std::string();
    }());
    // The reader is kept and usable after every failure.
    auto ok = d.ToObject(R"({"Id":3} trailing words)", ClassInfoOf<TTestTarget>());
    EXPECT_EQ(3, static_cast<TTestTarget*>(ok.get())->FId);

    // The deserializers are made from class references too.
    std::unique_ptr<TObject> made = FindClassInfo("TJSONToObjectDeserializer")->Create();
    EXPECT_NE(nullptr, dynamic_cast<TJSONToObjectDeserializer*>(made.get()));
    EXPECT_TRUE(FindClassInfo("TTextToObjectDeserializer")->InheritsFrom("TCustomObjectDeserializer"));

    TJSONToObjectDeserializer tree;
    TQvJSONArray array(nullptr);
    // The tree front end treats a root that is not an object as a bad argument, whereas the text
    // one raises JSONException for "[]".
    EXPECT_THROW(tree.ToObject(&array, ClassInfoOf<TTestTarget>()), ArgumentException);
}

TEST_F(HxJsonObjectDeserializer, ToListOwnsItsItems) {
    TTextToObjectDeserializer d;
    auto list = d.ToList("[{},{\"Level\":4}]", ClassInfoOf<TTestNode>());
    ASSERT_EQ(2, list->Count());
    EXPECT_EQ(4, static_cast<TTestNode*>(list->Item(1))->FLevel);
    // The temporary list lives until the end of the statement, long enough for Count. An empty
    // array gives an empty list, not null.
    EXPECT_EQ(0, d.ToList("[]", ClassInfoOf<TTestNode>())->Count());
    // A failing element frees what was read before it (ASan checks).
    for (const char* bad : {"[{}, 1]", "[{},", "{}", "[{\"Level\":\"x\"}]", "[{}]]"}) {
        try {
            auto got = d.ToList(bad, ClassInfoOf<TTestNode>());
            // Only "[{}]]" may get here: the list is complete at the first closing bracket and the
            // extra one is not read. Any other text that is accepted fails this comparison.
            EXPECT_STREQ("[{}]]", bad);
        } catch (const JSONException& e) {
            // The element with a string for Level fails inside the object with a mismatch message
            // of its own; the other texts are wrong in the array structure and share one message.
            if (std::string(bad) != "[{\"Level\":\"x\"}]") {
                EXPECT_STREQ("JSON is not an object array declaration", e.what()) << bad;
            }
        }
    }
}

TEST_F(HxJsonObjectDeserializer, FailuresFreeEverythingCreated) {
    // Nested objects, list and collection items and wrappers created before a later
    // member fails all go with the root (ASan with leak checks judges).
    for (const char* text :
         {R"({"Child":{"Child":{"NInt":1,"Lines":["a"]}},"Children":[{}],"Items":[{}],"NArr":[1],"NInts":[1],
             "Id":"bad"})",
          R"({"Child":{"Children":[{"Level":1},{"Level":"x"}]}})", R"({"NInts":[1,2,null]})",
          R"({"Child":{"Child":{"Child":{"Id":1.5}}}})"}) {
        // Each text fails late, after objects have been created at different depths. In the
        // second, for instance, the first item is already in the Children collection of a Child
        // when the second item's Level is refused.
        TBoth both = ReadBoth(text, ClassInfoOf<TTestTarget>());
        EXPECT_EQ(nullptr, both.Text);
        EXPECT_EQ(nullptr, both.Tree);
        EXPECT_EQ(both.TextError, both.TreeError);
    }
}

TEST_F(HxJsonObjectDeserializer, DepthIsBounded) {
    TTextToObjectDeserializer d;
    // The root counts as the first level. Eight members around an innermost {} make nine levels
    // and are refused; the text after the loop has seven members and so exactly eight levels,
    // which is allowed.
    d.SetMaxDepth(8);
    // Skipped members and arrays in arrays count too.
    for (const std::string& text :
         {std::string(R"({"x":{"x":{"x":{"x":{"x":{"x":{"x":{"x":{}}}}}}}}})"),
          std::string(R"({"Ints":[[[[[[[[[1]]]]]]]]]})"),
          std::string(
              R"({"Child":{"Child":{"Child":{"Child":{"Child":{"Child":{"Child":{"Child":{}}}}}}}}})")}) {
        try {
            d.ToObject(text, ClassInfoOf<TTestTarget>());
            ADD_FAILURE() << text;
        } catch (const JSONException& e) {
            EXPECT_STREQ("JSON nesting is deeper than 8 levels", e.what());
        }
    }
    EXPECT_NO_THROW(
        d.ToObject(R"({"x":{"x":{"x":{"x":{"x":{"x":{"x":{}}}}}}}})", ClassInfoOf<TTestTarget>()));
    // The default bound on a deep text stops well before the stack does.
    TTextToObjectDeserializer deep;
    // Opens 100000 objects under an unknown name and closes none, so the depth check has to work
    // in the skipping code, with the bound left at its default.
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "{\"x\":";
    EXPECT_THROW(deep.ToObject(text, ClassInfoOf<TTestTarget>()), JSONException);
}

TEST_F(HxJsonObjectDeserializer, ArraysGrowWithTheInput) {
    // A large array is read element by element without quadratic copying; its length
    // comes from the elements, never from a number in the text.
    std::string text = "{\"Longs\":[";
    // The first element goes without a comma, so the text is a valid array of 20000 sevens.
    for (int i = 0; i < 20000; ++i)
        text += (i ? ",7" : "7");
    text += "]}";
    auto t = Read(text);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(20000u, t->FLongs.size());
    EXPECT_EQ(7, t->FLongs.back());
}

TEST_F(HxJsonObjectDeserializer, CommaLocaleChangesNothing) {
    // Both sources of a decimal separator are switched, the runtime's format settings and the C
    // library's locale, because number parsing could depend on either.
    const TFormatSettings saved = DefaultFormatSettings();
    TFormatSettings comma = saved;
    comma.DecimalSeparator = ',';
    comma.ThousandSeparator = '.';
    SetDefaultFormatSettings(comma);
    const char* oldLocale = std::setlocale(LC_NUMERIC, nullptr);
    // The string setlocale returns may be overwritten by the next call, so the name is copied
    // before the locale is changed.
    const std::string keep = oldLocale ? oldLocale : "C";
    // When this locale is not installed, setlocale returns null and changes nothing; the comma
    // format settings above still apply.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    TTextToObjectDeserializer d;
    // A parser that followed the comma locale would stop at the point and read 1.25 as 1.
    auto obj = d.ToObject(R"({"Ratio":1.25,"NDouble":-0.5,"Doubles":[2.5]})", ClassInfoOf<TTestTarget>());
    // Both settings go back before the checks, so the comparisons and later tests run under the
    // original ones.
    std::setlocale(LC_NUMERIC, keep.c_str());
    SetDefaultFormatSettings(saved);
    auto* t = static_cast<TTestTarget*>(obj.get());
    EXPECT_EQ(1.25, t->FRatio);
    EXPECT_EQ(-0.5, t->FNDouble->Value());
    EXPECT_EQ(std::vector<double>{2.5}, t->FDoubles);
}

TEST_F(HxJsonObjectDeserializer, SerializedObjectsReadBackEqual) {
    TTestRecord r;
    // The values sit at the edges of what has to survive the trip: characters that need escaping,
    // a code point that takes two UTF-16 units, the extreme integers, 0.1 with no exact binary
    // form, and a date long before 1900 with a fraction of a second.
    r.FId = -7;
    r.FName = "q\"\\\n\u00e9";
    r.FWide = u"\U0001F600";
    r.FBig = INT64_MIN;
    r.FCount = 4294967295u;
    r.FRatio = 0.1;
    r.FStamp = EncodeDateTime(1850, 6, 1, 18, 0, 0, 250);
    r.FFlag = true;
    r.FShade = shDark;
    r.FInts = {1, INT32_MIN};
    r.FLongs = {INT64_MAX};
    r.FDoubles = {-0.0, 1e-300};
    r.FBools = {1};
    // A list with one empty line must not come back as a list without lines.
    r.FLines->Add("");
    r.FChild = std::make_unique<TTestRecord>();
    r.FChild->FName = "c";
    r.FChildren->Add(new TTestNode);
    // This wrapper is given no value, while the string wrapper below is set to an empty string, so
    // null and empty have to stay apart in the JSON.
    r.FNInt = std::make_unique<IntegerNullable>();
    r.FNStr = std::make_unique<StringNullable>();
    r.FNStr->SetValue("");
    r.FNDate = std::make_unique<DateTimeNullable>();
    r.FNDate->SetValue(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999));
    r.FNArr = std::make_unique<TIntArrNullable>();
    r.FNArr->SetValue({0});
    TObjectSerializer s;
    const std::string text = s.ObjectToJSON(&r);
    TBoth both = ReadBoth(text, ClassInfoOf<TTestRecord>());
    ASSERT_NE(nullptr, both.Text) << both.TextError;
    ASSERT_NE(nullptr, both.Tree) << both.TreeError;
    // Equality is judged by serializing again and comparing the text, which covers nested objects
    // and wrappers without comparing them field by field.
    EXPECT_EQ(text, s.ObjectToJSON(both.Text.get()));
    EXPECT_EQ(text, s.ObjectToJSON(both.Tree.get()));
}

// ---- Single values to Variants

TEST_F(HxJsonObjectDeserializer, JSONValueToVariant) {
    TJSONToObjectDeserializer d;
    TJSONDeserializer reader;
    // The parsed value is freed when the lambda returns, so the Variant must hold its own data.
    // The class is handed over in every call but matters for the object case; the integer calls
    // further down pass null.
    auto convert = [&](const std::string& text, TVarType type) -> Variant {
        TQvJSONValuePtr json = reader.FromText(text);
        Variant v;
        d.JSONValueToVariant(v, json.get(), type, ClassInfoOf<TTestNode>());
        return v;
    };
    // Catches only InvalidDataException, the error for a value of the wrong kind. Other exceptions
    // pass through and fail the test.
    auto error = [&](const std::string& text, TVarType type) -> std::string {
        try {
            convert(text, type);
        } catch (const InvalidDataException& e) {
            return e.Message();
        }
        return "no error";
    };
    Variant v = convert("42", varInt64);
    EXPECT_EQ(varInt64, v.VType());
    EXPECT_EQ(42, v.AsInt64());
    v = convert("3000000000", varInt64);
    EXPECT_EQ(3000000000LL, v.AsInt64());
    EXPECT_EQ(varInteger, convert("42", varInteger).VType());
    // A single-precision request still yields a double Variant.
    EXPECT_EQ(varDouble, convert("1.5", varSingle).VType());
    EXPECT_EQ(1.5, convert("1.5", varDouble).AsDouble());
    EXPECT_TRUE(convert("true", varBoolean).AsBoolean());
    // Null is accepted for each of these types and gives a null Variant instead of a zero or an
    // empty string.
    for (TVarType type : {varNull, varInteger, varDate, varByRef, varInt64, varString, varOleStr})
        EXPECT_EQ(varNull, convert("null", type).VType()) << type;
    EXPECT_EQ(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0),
              convert("\"2024-03-05T07:08:09\"", varDate).AsDateTime());
    // A date without a time is accepted here, unlike in the Stamp property, and an empty string
    // gives 0.
    EXPECT_EQ(EncodeDate(2024, 3, 5), convert("\"2024-03-05\"", varDate).AsDateTime());
    EXPECT_EQ(0, convert("\"\"", varDate).AsDateTime());
    EXPECT_EQ(EncodeDate(2024, 3, 5), convert("\"2024-03-05\"", varDate).AsDateTime());
    // Asking for a string does not require a JSON string: an object or a number is given back as
    // its JSON text.
    EXPECT_EQ("{\"a\":[1,\"x\"]}", convert("{\"a\":[1,\"x\"]}", varString).AsString());
    EXPECT_EQ(varString, convert("\"s\"", varString).VType());
    EXPECT_EQ("12", convert("12", varOleStr).AsString());
    EXPECT_EQ("12", convert("12", varUString).AsString());

    // The message names the class of the value found and the class wanted. A number parsed from
    // text is refused when it has a fraction or exceeds 32 bits, and a quoted "1" is not converted
    // at all.
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONNumber'. Expected a TQvJSONInt32 type",
              error("1.5", varInteger));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONNumber'. Expected a TQvJSONInt32 type",
              error("3000000000", varInteger));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONAnsiString'. Expected a TQvJSONInt32 type",
              error("\"1\"", varInteger));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONBoolean'. Expected a TQvJSONNull type",
              error("true", varNull));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONNumber'. Expected a TQvJSONDouble type",
              error("1e999", varDouble));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONAnsiString'. Expected a TQvJSONDateTime type",
              error("\"soon\"", varDate));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONNumber'. Expected a TQvJSONBoolean type",
              error("1", varBoolean));
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONArray'. Expected a TQvJSONObject type",
              error("[]", varByRef));
    // The empty type is handled as a request for a string, as the expected class in the message
    // shows, and a boolean does not qualify.
    EXPECT_EQ("Unexpected JSON token type 'TQvJSONBoolean'. Expected a TQvJSONString type",
              error("true", varEmpty));

    // BSON kinds: a 32-bit integer stays 32-bit for a 64-bit parameter; a 64-bit one
    // is refused for a 32-bit parameter.
    TQvJSONInt32 i32(nullptr, 42);
    TQvJSONInt64 i64(nullptr, 42);
    // The node's own class decides here: the result is a 32-bit Variant although 64 bits were
    // asked for, whereas the parsed text "42" above gave a 64-bit one.
    d.JSONValueToVariant(v, &i32, varInt64, nullptr);
    EXPECT_EQ(varInteger, v.VType());
    d.JSONValueToVariant(v, &i64, varInt64, nullptr);
    EXPECT_EQ(varInt64, v.VType());
    // The refusal goes by kind and not by size, since 42 would fit in 32 bits.
    EXPECT_THROW(d.JSONValueToVariant(v, &i64, varInteger, nullptr), InvalidDataException);

    // An object: a new object in a Variant of type 0x4000, owned by the caller.
    v = convert("{\"Level\":5}", varByRef);
    EXPECT_EQ(0x4000, v.VType());
    // The Variant carries a bare pointer and does not free it, so it is wrapped at once. Only one
    // owner may do this, or the object would be freed twice.
    std::unique_ptr<TObject> obj(static_cast<TObject*>(v.RawRef()));
    EXPECT_EQ(5, static_cast<TTestNode*>(obj.get())->FLevel);
    // A bad member inside the object is reported by the object walk as a JSONException, not as the
    // InvalidDataException used for a wrong kind of value.
    EXPECT_THROW(convert("{\"Level\":\"x\"}", varByRef), JSONException);
}

} // namespace
} // namespace tessaly
