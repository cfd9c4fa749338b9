// The value tree: scalars, containers with their paths, the BSON kinds, copying,
// assignment, comparison and the text routines.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "json/HxJson.h"

namespace tessaly {
namespace {

// The parent is handed to T's constructor as a plain pointer and the result is not attached to it.
// Each caller still has to pass the returned value to a setter, AddElement or AddMember, which
// takes ownership.
template <class T, class... Args> std::unique_ptr<T> New(TQvJSONValue* parent, Args&&... args) {
    return std::make_unique<T>(parent, std::forward<Args>(args)...);
}

// The value goes into the pair before the pair goes into the object, so AddPair can path the value
// and all below it. With a null value there is nothing to path yet: a caller who sets the value
// later must also call SetPath on it. The returned pointer is only a view, as the object owns the
// pair.
TQvJSONPair* AddMember(TQvJSONObject& object, const std::string& name, TQvJSONValuePtr value) {
    TQvJSONPairPtr pair(new TQvJSONPair(&object, name, jsAnsiString));
    pair->SetValue(std::move(value));
    return object.AddPair(std::move(pair));
}

// The text is stored as given and the type is fixed to jtInt32, so tests that care about another
// number type build the number themselves.
std::unique_ptr<TQvJSONNumber> Num(TQvJSONValue* parent, const std::string& text) {
    return std::make_unique<TQvJSONNumber>(parent, text, jtInt32);
}

// {"a":[10,20],"b":{"c":true}}
std::unique_ptr<TQvJSONObject> SampleTree() {
    auto root = std::make_unique<TQvJSONObject>(nullptr);
    // The pair is added empty because the array needs it as its parent, and the pair must exist
    // before the array does.
    TQvJSONPair* a = AddMember(*root, "a", nullptr);
    auto array = std::make_unique<TQvJSONArray>(a);
    array->AddElement(Num(array.get(), "10"));
    array->AddElement(Num(array.get(), "20"));
    // The pair's value is set before AddPair in real use; re-adding paths it here.
    a->SetValue(std::move(array));
    a->Value()->SetPath("a");
    TQvJSONPair* b = AddMember(*root, "b", nullptr);
    auto inner = std::make_unique<TQvJSONObject>(b);
    AddMember(*inner, "c", New<TQvJSONBoolean>(inner.get(), true));
    b->SetValue(std::move(inner));
    // The member c was added while inner had no path of its own. Setting b here carries down and
    // turns it into b.c.
    b->Value()->SetPath("b");
    return root;
}

// Works only on the shape SampleTree builds: the first pair holds an array, the second an object
// with at least one pair. The casts are unchecked. The result lists the array, its elements, the
// object and then that object's first member.
std::vector<std::string> Paths(const TQvJSONObject& root) {
    const auto& a = static_cast<const TQvJSONArray&>(*root.Pairs()[0]->Value());
    std::vector<std::string> paths{a.Path()};
    for (const TQvJSONValue* e : a.Elements())
        paths.push_back(e->Path());
    const auto& b = static_cast<const TQvJSONObject&>(*root.Pairs()[1]->Value());
    paths.push_back(b.Path());
    paths.push_back(b.Pairs()[0]->Value()->Path());
    return paths;
}

TEST(HxJsonText, QuotesHexAndObjectIds) {
    // A lone quotation mark is both the first and the last character, so testing the two ends is
    // not enough; at least two characters are needed.
    EXPECT_FALSE(IsQuoted("\""));
    EXPECT_TRUE(IsQuoted("\"\""));
    EXPECT_EQ(UnquoteString("\"\""), "");
    // Text quoted at one end only comes back whole, with its opening mark still there.
    EXPECT_EQ(UnquoteString("\"ab"), "\"ab");
    // Text that already has its quotation marks is not wrapped a second time.
    EXPECT_EQ(QuoteString("\"x\""), "\"x\"");
    EXPECT_EQ(QuoteString(""), "\"\"");
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(BytesToHex(bytes, 3), "00ABFF");
    EXPECT_EQ(BytesToHex(bytes, 0), "");

    const TJSONOid expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF, 0x01};
    // Both forms give the same twelve bytes: the wrapper object with blanks around its parts, and
    // the bare 24 digits. Upper and lower case digits may be mixed.
    EXPECT_EQ(HexToObjectId("{ \"$oid\" : \"0123456789abcdefABCDEF01\" }"), expected);
    EXPECT_EQ(HexToObjectId("0123456789abcdefABCDEF01"), expected);
    // In order: a key in the wrong case, 23 digits, 25 digits, 24 characters ending in a letter
    // that is no hex digit, and 24 characters with a tab among them.
    for (const char* bad :
         {"{\"$OID\":\"0123456789abcdefABCDEF01\"}", "0123456789abcdefABCDEF0", "0123456789abcdefABCDEF012",
          "0123456789abcdefABCDEF0g", "0123456789abcdef\tBCDEF01"}) {
        try {
            HexToObjectId(bad);
            // Reached only when no exception came, and names the input that was accepted.
            ADD_FAILURE() << bad;
        } catch (const JSONException& e) {
            EXPECT_STREQ(e.what(), "Invalid ObjectId") << bad;
        }
    }
}

TEST(HxJsonScalars, InitialStateAndSizes) {
    TQvJSONNumber number(nullptr);
    EXPECT_EQ(number.GetValue(), "0");
    EXPECT_EQ(number.NumberType(), jtInt32);
    // Text sizes count the terminating character: "0" takes 1 + 1 = 2 bytes. Below, "abc" takes 3
    // + 1 = 4 as 8-bit text and (3 + 1) * 2 = 8 as wide text, while empty strings take 1 and 2.
    EXPECT_EQ(number.Size(), 2);
    EXPECT_EQ(number.StringType(), jsAnsiString);
    EXPECT_EQ(TQvJSONDecimal128(nullptr).GetValue(), "0");
    TQvJSONBoolean boolean(nullptr);
    EXPECT_FALSE(boolean.Value());
    EXPECT_EQ(boolean.Size(), 1);
    TQvJSONAnsiString ansi(nullptr);
    TQvJSONWideString wide(nullptr);
    EXPECT_EQ(ansi.Size(), 1);
    EXPECT_EQ(wide.Size(), 2);
    // An empty string has no buffer to point at, although its size still counts the terminator.
    EXPECT_EQ(ansi.GetValuePtr(), nullptr);
    EXPECT_EQ(wide.GetValuePtr(), nullptr);
    EXPECT_EQ(TQvJSONNull(nullptr).GetValuePtr(), nullptr);
    ansi.SetAsAnsiString("abc");
    wide.SetAsWideString(u"abc");
    EXPECT_EQ(ansi.Size(), 4);
    EXPECT_EQ(wide.Size(), 8);
    // The 8-bit form of a wide string is UTF-8: the two bytes C3 A9 become the single unit U+00E9,
    // and GetValue turns it back into the same two bytes.
    wide.SetValue("\xC3\xA9");
    EXPECT_EQ(wide.Value(), u"\u00e9");
    EXPECT_EQ(wide.GetValue(), "\xC3\xA9");
    TQvJSONAnsiString quoted(nullptr, "a\"b");
    EXPECT_EQ(quoted.GetAsString(), "a\"b");
}

// The pointer leads to the live value and not to a copy, so a write through it is seen by Value().
TEST(HxJsonScalars, BooleanValuePtrIsItsByte) {
    TQvJSONBoolean boolean(nullptr, false);
    *static_cast<bool*>(boolean.GetValuePtr()) = true;
    EXPECT_TRUE(boolean.Value());
}

TEST(HxJsonScalars, WideToWideKeepsLoneSurrogates) {
    TQvJSONWideString source(nullptr);
    const std::u16string text = {u'a', char16_t(0xD800), u'b'};
    source.SetAsWideString(text);
    TQvJSONWideString target(nullptr);
    // Wide to wide must copy the UTF-16 units directly. A detour through the 8-bit text would
    // replace the unpaired D800, which has no valid UTF-8 form.
    target.Assign(source);
    EXPECT_EQ(target.Value(), text);
    // Through the 8-bit form the lone surrogate becomes U+FFFD.
    EXPECT_EQ(source.GetValue(), "a\xEF\xBF\xBD"
                                 "b");
    auto copy = source.Clone(nullptr, nullptr);
    EXPECT_EQ(static_cast<TQvJSONWideString&>(*copy).Value(), text);
}

TEST(HxJsonScalars, CloneKeepsClassTextAndContext) {
    TQvJSONObject parent(nullptr);
    int context = 0;
    TQvJSONWideString wide(nullptr, "x");
    // Parent and context come from the arguments: the source has a null parent, yet the copy
    // reports the ones passed here.
    auto copy = wide.Clone(&parent, &context);
    ASSERT_TRUE(dynamic_cast<TQvJSONWideString*>(copy.get()));
    EXPECT_EQ(copy->Parent(), &parent);
    EXPECT_EQ(copy->Context(), &context);
    EXPECT_EQ(copy->GetAsString(), "x");
    // jtDouble differs from the default jtInt32, so a clone that forgot the number type would be
    // noticed.
    TQvJSONNumber number(nullptr, "1.5", jtDouble);
    auto numberCopy = number.Clone(nullptr, nullptr);
    EXPECT_EQ(static_cast<TQvJSONNumber&>(*numberCopy).NumberType(), jtDouble);
}

TEST(HxJsonScalars, AssignFromAnotherClassCopiesPathThenRaises) {
    TQvJSONInt32 target(nullptr);
    TQvJSONInt64 source(nullptr, 5);
    source.SetPath("p");
    EXPECT_THROW(target.Assign(source), EInvalidCast);
    // Path and size are taken before the class is found wrong.
    EXPECT_EQ(target.Path(), "p");
    // 8 is the size of the Int64 source. A failed Assign therefore leaves the target changed, and
    // a caller who catches the exception cannot count on its old path and size.
    EXPECT_EQ(target.Size(), 8);
    TQvJSONRegex regex(nullptr);
    EXPECT_THROW(regex.Assign(source), EInvalidCast);
    EXPECT_EQ(regex.Path(), "p");
    TQvJSONMinKey key(nullptr);
    TQvJSONInt32 other(nullptr);
    other.SetPath("q");
    // Unlike the classes above, a min key accepts an Int32 source without raising, and takes its
    // path and its size of 4.
    key.Assign(other);
    EXPECT_EQ(key.Path(), "q");
    EXPECT_EQ(key.Size(), 4);
    TQvJSONBoolean b(nullptr);
    EXPECT_THROW(b.Assign(other), EInvalidCast);
    EXPECT_FALSE(InheritsFromClassName(nullptr, "JSONException"));
}

TEST(HxJsonContainers, PathsFollowAddRemoveAndSetPath) {
    auto root = SampleTree();
    EXPECT_EQ(Paths(*root), (std::vector<std::string>{"a", "a.0", "a.1", "b", "b.c"}));
    // Paths are kept on the values; the pair that holds a value has an empty one.
    EXPECT_EQ(root->Pairs()[0]->Path(), "");
    root->SetPath("x");
    EXPECT_EQ(Paths(*root), (std::vector<std::string>{"x.a", "x.a.0", "x.a.1", "x.b", "x.b.c"}));
    // Setting the same path again must replace the prefix and not add to it, or the result would
    // be x.x.a.
    root->SetPath("x");
    EXPECT_EQ(Paths(*root), (std::vector<std::string>{"x.a", "x.a.0", "x.a.1", "x.b", "x.b.c"}));
    root->SetPath("");
    auto& a = static_cast<TQvJSONArray&>(*root->Pairs()[0]->Value());
    // Removing element 0 moves the later ones down, so their index paths must be renewed: the
    // element 20 goes from a.1 to a.0.
    a.RemoveElement(a.Elements()[0]);
    ASSERT_EQ(a.Elements().Count(), 1);
    EXPECT_EQ(a.Elements()[0]->Path(), "a.0");
    EXPECT_EQ(a.Elements()[0]->GetAsString(), "20");
    TQvJSONNumber stranger(nullptr);
    // A value that is not in the array is ignored without an exception.
    a.RemoveElement(&stranger);
    EXPECT_EQ(a.Elements().Count(), 1);
    EXPECT_THROW(a.AddElement(nullptr), JSONException);
    // With one element left, index 0 alone is valid; both 1 and -1 must raise.
    EXPECT_THROW(a.Elements().Items(1), EListError);
    EXPECT_THROW(a.Elements().Items(-1), EListError);
}

TEST(HxJsonContainers, FindPairAndFindValue) {
    auto root = SampleTree();
    EXPECT_EQ(root->FindPair("A"), root->Pairs()[0]);
    EXPECT_EQ(root->FindValue("a.1")->GetAsString(), "20");
    EXPECT_EQ(root->FindValue("B.C")->Tag(), jtBoolean);
    EXPECT_EQ(root->FindValue("nothing"), nullptr);

    TQvJSONObject names(nullptr);
    AddMember(names, "\xC3\xA9", Num(&names, "1"));
    AddMember(names, "k", Num(&names, "1"));
    AddMember(names, "k", Num(&names, "2"));
    // Case is ignored for ASCII letters only: the capital form of the accented letter does not
    // find the small one.
    EXPECT_EQ(names.FindPair("\xC3\x89"), nullptr);
    // K matches both members named k, and the first one wins. It sits at index 1, after the
    // accented name.
    EXPECT_EQ(names.FindPair("K"), names.Pairs()[1]);

    // {"a":{"c":1},"c":2}: depth first, the nested one comes first.
    TQvJSONObject nested(nullptr);
    TQvJSONPair* a = AddMember(nested, "a", nullptr);
    auto inner = std::make_unique<TQvJSONObject>(a);
    AddMember(*inner, "c", Num(inner.get(), "1"));
    a->SetValue(std::move(inner));
    a->Value()->SetPath("a");
    AddMember(nested, "c", Num(&nested, "2"));
    // A bare name also matches below the top level. The c inside a is met before the outer c, so
    // the answer is 1 and not 2.
    EXPECT_EQ(nested.FindValue("c")->GetAsString(), "1");

    TQvJSONObject regexes(nullptr);
    auto regex = std::make_unique<TQvJSONRegex>(nullptr);
    regex->SetPattern(New<TQvJSONAnsiString>(regex.get(), "p"));
    regex->SetOptions(New<TQvJSONAnsiString>(regex.get(), "i"));
    AddMember(regexes, "r", std::move(regex));
    EXPECT_EQ(regexes.FindValue("r.options")->GetAsString(), "i");
    // The parts of a regex are found by their full path, r.options, but not by the bare name as an
    // object's member would be.
    EXPECT_EQ(regexes.FindValue("options"), nullptr);
    EXPECT_EQ(regexes.FindValue("r.regex")->GetAsString(), "p");
}

TEST(HxJsonContainers, RemovePair) {
    auto root = SampleTree();
    TQvJSONPair* b = root->Pairs()[1];
    root->RemovePair(b);
    EXPECT_EQ(root->Pairs().Count(), 1);
    TQvJSONPair stranger(nullptr);
    // A pair that does not belong to the object leaves its list as it was.
    root->RemovePair(&stranger);
    EXPECT_EQ(root->Pairs().Count(), 1);
}

TEST(HxJsonContainers, AssignIsMemberWise) {
    TQvJSONObject target(nullptr);
    AddMember(target, "a", Num(&target, "1"));
    AddMember(target, "b", Num(&target, "2"));
    TQvJSONObject source(nullptr);
    AddMember(source, "b", Num(&source, "5"));
    AddMember(source, "c", Num(&source, "7"));
    // Only names present on both sides are copied: a keeps 1, b goes from 2 to 5, and c is not
    // added. Assign is thus no replacement for Clone.
    target.Assign(source);
    ASSERT_EQ(target.Pairs().Count(), 2);
    EXPECT_EQ(target.FindValue("a")->GetAsString(), "1");
    EXPECT_EQ(target.FindValue("b")->GetAsString(), "5");
    EXPECT_EQ(target.FindPair("c"), nullptr);
}

TEST(HxJsonContainers, CloneOutlivesItsSource) {
    auto root = SampleTree();
    root->SetPath("p");
    int context = 0;
    auto copy = root->Clone(nullptr, &context);
    EXPECT_TRUE(copy->IsEqual(root.get()));
    // The strings are copied out now, because root is gone by the time they are compared.
    const auto expected = Paths(*root);
    root.reset();
    auto& object = static_cast<TQvJSONObject&>(*copy);
    EXPECT_EQ(Paths(object), expected);
    // The root's own path p is part of the lookup path, and the context given to Clone has reached
    // the innermost value.
    EXPECT_EQ(object.FindValue("p.b.c")->Context(), &context);
}

TEST(HxJsonContainers, IsEqualComparesValuesAndOrder) {
    auto make = [](std::vector<std::pair<std::string, std::string>> members) {
        auto object = std::make_unique<TQvJSONObject>(nullptr);
        for (auto& [name, text] : members)
            AddMember(*object, name, Num(object.get(), text));
        return object;
    };
    EXPECT_FALSE(make({{"a", "1"}})->IsEqual(make({{"a", "2"}}).get()));
    // Equality respects the case of names, although FindPair ignores it.
    EXPECT_FALSE(make({{"a", "1"}})->IsEqual(make({{"A", "1"}}).get()));
    EXPECT_FALSE(make({{"a", "1"}, {"b", "2"}})->IsEqual(make({{"b", "2"}, {"a", "1"}}).get()));
    EXPECT_TRUE(make({{"a", "1"}, {"b", "2"}})->IsEqual(make({{"a", "1"}, {"b", "2"}}).get()));
    EXPECT_FALSE(make({{"a", "1"}})->IsEqual(make({{"a", "1"}, {"b", "2"}}).get()));

    TQvJSONNumber n(nullptr, "1", jtInt32);
    TQvJSONDecimal128 d(nullptr, "1");
    // Both hold the text 1, but a number and a decimal are different kinds and never compare equal
    // here.
    EXPECT_FALSE(n.IsEqual(&d));
    TQvJSONDouble nan1(nullptr, std::nan(""));
    TQvJSONDouble nan2(nullptr, std::nan(""));
    // The == operator would give the opposite answer in both double checks: NaN differs from
    // itself, and 0.0 equals -0.0. The results wanted here are those of comparing the stored bits.
    EXPECT_TRUE(nan1.IsEqual(&nan2));
    TQvJSONDouble zero(nullptr, 0.0);
    TQvJSONDouble minusZero(nullptr, -0.0);
    EXPECT_FALSE(zero.IsEqual(&minusZero));
    TQvJSONInt32 one(nullptr, 1);
    TQvJSONInt32 two(nullptr, 2);
    TQvJSONInt64 oneLong(nullptr, 1);
    EXPECT_FALSE(one.IsEqual(&two));
    EXPECT_FALSE(one.IsEqual(&oneLong));
    TQvJSONRegex r1(nullptr);
    r1.SetPattern(New<TQvJSONAnsiString>(&r1, "a"));
    r1.SetOptions(New<TQvJSONAnsiString>(&r1, ""));
    TQvJSONRegex r2(nullptr);
    r2.SetPattern(New<TQvJSONAnsiString>(&r2, "b"));
    r2.SetOptions(New<TQvJSONAnsiString>(&r2, ""));
    EXPECT_FALSE(r1.IsEqual(&r2));
    auto r3 = r1.Clone(nullptr, nullptr);
    // The clone has its own pattern and options objects, so the parts must be compared by content
    // and not by address.
    EXPECT_TRUE(r1.IsEqual(r3.get()));
    TQvJSONBoolean t(nullptr, true);
    TQvJSONBoolean f(nullptr, false);
    EXPECT_FALSE(t.IsEqual(&f));
    TQvJSONAnsiString ansi(nullptr, "\xC3\xA9");
    TQvJSONWideString wide(nullptr, "\xC3\xA9");
    // String classes are the exception to the rule that kinds must match: 8-bit and wide text are
    // equal when they spell the same characters.
    EXPECT_TRUE(ansi.IsEqual(&wide));
}

TEST(HxJsonBsonKinds, InitialSizesAndValuePtrs) {
    TQvJSONObjectId id(nullptr);
    // The size tells an id that was never set (0) from one that was (12); GetOid alone returns all
    // zeros for the unset one.
    EXPECT_EQ(id.Size(), 0);
    EXPECT_EQ(id.GetOid(), TJSONOid{});
    TJSONOid oid{};
    oid[11] = 7;
    id.SetOid(oid);
    EXPECT_EQ(id.Size(), 12);
    EXPECT_EQ(id.GetOid(), oid);
    EXPECT_EQ(TQvJSONInt32(nullptr).Size(), 4);
    EXPECT_EQ(TQvJSONInt64(nullptr).Size(), 8);
    EXPECT_EQ(TQvJSONDateTime(nullptr).Size(), 8);
    EXPECT_EQ(TQvJSONDouble(nullptr).Size(), 0);
    EXPECT_EQ(TQvJSONUndefined(nullptr).Size(), 4);
    EXPECT_EQ(TQvJSONMinKey(nullptr).Size(), 1);
    EXPECT_EQ(TQvJSONMaxKey(nullptr).Size(), 1);
    EXPECT_EQ(TQvJSONMaxKey(nullptr).GetValuePtr(), nullptr);
    EXPECT_EQ(TQvJSONBytes(nullptr).GetValuePtr(), nullptr);
    TQvJSONRegex regex(nullptr);
    // A try block is used instead of EXPECT_THROW because the message text is checked too.
    try {
        regex.GetValuePtr();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot access ValuePtr");
    }
    // BSON reserves binary subtype 0x80 for user-defined data, so the enumerator must keep the
    // value 128.
    EXPECT_EQ(static_cast<int>(bsUserDefined), 128);
    EXPECT_STREQ(JSONTagName(jtDecimal128), "jtDecimal128");
    EXPECT_STREQ(JSONTagName(jtNone), "jtNone");
}

TEST(HxJsonBsonKinds, CompositePaths) {
    TQvJSONObject root(nullptr);
    auto code = std::make_unique<TQvJSONJavaScopeCode>(nullptr);
    code->SetCode(New<TQvJSONAnsiString>(code.get(), "c"));
    auto scope = std::make_unique<TQvJSONObject>(code.get());
    AddMember(*scope, "x", Num(scope.get(), "1"));
    code->SetScope(std::move(scope));
    // The plain pointer is taken before the move. It stays valid afterwards because root then owns
    // the node.
    TQvJSONJavaScopeCode* f = code.get();
    // The code and scope were built with no path above them. Adding the whole to root renews every
    // level, down to f.scope.x.
    AddMember(root, "f", std::move(code));
    EXPECT_EQ(f->Code()->Path(), "f.code");
    EXPECT_EQ(f->Scope()->Path(), "f.scope");
    EXPECT_EQ(f->Scope()->Pairs()[0]->Value()->Path(), "f.scope.x");
    EXPECT_EQ(root.FindValue("f.scope.x")->GetAsString(), "1");

    auto binary = std::make_unique<TQvJSONBinary>(nullptr);
    binary->SetSubtype(New<TQvJSONInt32>(binary.get(), 0));
    binary->SetData(New<TQvJSONBytes>(binary.get()));
    TQvJSONBinary* b = binary.get();
    AddMember(root, "b", std::move(binary));
    EXPECT_EQ(b->Data()->Path(), "b.binary");
    EXPECT_EQ(b->Subtype()->Path(), "b.type");

    TQvJSONArray array(nullptr);
    // Three nulls fill indexes 0 to 2, so the timestamp lands at 3 and its parts get paths
    // starting with 3.
    for (int i = 0; i < 3; ++i)
        array.AddElement(New<TQvJSONNull>(&array));
    auto ts = std::make_unique<TQvJSONTimestamp>(&array);
    ts->SetTime(New<TQvJSONInt32>(ts.get(), 1));
    ts->SetIncrement(New<TQvJSONInt32>(ts.get(), 2));
    TQvJSONTimestamp* t = ts.get();
    array.AddElement(std::move(ts));
    EXPECT_EQ(t->Time()->Path(), "3.t");
    EXPECT_EQ(t->Increment()->Path(), "3.i");

    TQvJSONRegex regex(nullptr);
    regex.SetPattern(New<TQvJSONAnsiString>(&regex, "a"));
    regex.SetOptions(New<TQvJSONAnsiString>(&regex, "i"));
    // With an empty path the parts get their bare names, without a leading dot.
    regex.SetPath("");
    EXPECT_EQ(regex.Pattern()->Path(), "regex");
    EXPECT_EQ(regex.Options()->Path(), "options");
}

TEST(HxJsonBsonKinds, SettersHandBackTheReplacedMember) {
    TQvJSONRegex regex(nullptr);
    regex.SetPattern(New<TQvJSONAnsiString>(&regex, "a"));
    // The setter returns the former member as an owning pointer, so it lives on in old while the
    // regex already holds the new one.
    auto old = regex.SetPattern(New<TQvJSONAnsiString>(&regex, "b"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->GetValue(), "a");
    EXPECT_EQ(regex.Pattern()->GetValue(), "b");
}

TEST(HxJsonBsonKinds, BytesShareUntilResized) {
    TQvJSONBinary binary(nullptr);
    binary.SetSubtype(New<TQvJSONInt32>(&binary, 0));
    binary.SetData(New<TQvJSONBytes>(&binary));
    binary.Data()->SetValue(TBytes{1, 2, 3});
    // Cloning shares the byte buffer, so the 9 written through the copy below shows up in the
    // original as well.
    auto copy = binary.Clone(nullptr, nullptr);
    auto* data = static_cast<TQvJSONBinary&>(*copy).Data();
    static_cast<uint8_t*>(data->GetValuePtr())[0] = 9;
    EXPECT_EQ(binary.Data()->GetValue()[0], 9);
    // Resizing gives the copy a buffer of its own: the three old bytes are kept and the two new
    // ones are zero. From here on, writes to the copy no longer reach the original, whose second
    // byte stays 2.
    data->SetSize(5);
    EXPECT_EQ(data->GetValue(), (TBytes{9, 2, 3, 0, 0}));
    EXPECT_EQ(binary.Data()->GetValue(), (TBytes{9, 2, 3}));
    static_cast<uint8_t*>(data->GetValuePtr())[1] = 8;
    EXPECT_EQ(binary.Data()->GetValue()[1], 2);
    EXPECT_THROW(data->SetSize(-1), ERangeError);
    // Freeing the copy must leave the original's bytes in place.
    copy.reset();
    EXPECT_EQ(binary.Data()->Size(), 3);
}

TEST(HxJsonTree, DeepChainFreesWithoutRecursion) {
    auto root = std::make_unique<TQvJSONArray>(nullptr);
    TQvJSONArray* tip = root.get();
    // Entries go in without AddElement: paths 100,000 levels deep would take
    // quadratic memory, and the chain is about freeing.
    for (int i = 0; i < 100000; ++i) {
        auto next = std::make_unique<TQvJSONArray>(tip);
        TQvJSONArray* raw = next.get();
        // The list takes over the released pointer. The raw copy made above is what lets the loop
        // go on from the new node.
        tip->Elements().Add(next.release());
        tip = raw;
    }
    // FreeJSONTree takes ownership, hence release(). Freeing 100,000 levels with one nested call
    // per level could exhaust the stack.
    FreeJSONTree(root.release());
    auto object = std::make_unique<TQvJSONObject>(nullptr);
    TQvJSONObject* at = object.get();
    for (int i = 0; i < 100000; ++i) {
        auto next = std::make_unique<TQvJSONObject>(nullptr);
        TQvJSONObject* raw = next.get();
        TQvJSONPairPtr pair(new TQvJSONPair(at, "k", jsAnsiString));
        pair->SetValue(std::move(next));
        at->Pairs().Add(pair.release());
        at = raw;
    }
    // The object chain is freed by ordinary deletion and not through FreeJSONTree, so the
    // destructor too has to cope with this depth.
    object.reset();
}

// Nodes come from slabs: a slab goes back once its last node is freed, on whichever
// thread, and a node kept from a freed tree keeps only its own slab.
TEST(HxJsonTree, SlabsReturnWhenTheirNodesAreFreed) {
    // The thread is joined before the helper returns, so the steps run strictly one after another
    // and each slab count is taken when no other step is running.
    const auto onThread = [](auto&& op) { std::thread(op).join(); };
    // Counts are compared with this starting value, since nodes outside this test may already hold
    // slabs.
    const size_t base = JSONPoolSlabCount();
    TQvJSONValuePtr tree;
    onThread([&] {
        auto array = std::make_unique<TQvJSONArray>(nullptr);
        for (int i = 0; i < 20000; ++i)
            array->Elements().Add(new TQvJSONNumber(array.get(), std::to_string(i), jtInt32));
        tree = std::move(array);
    });
    EXPECT_GE(JSONPoolSlabCount(), base + 20);
    TQvJSONValuePtr kept;
    onThread([&] {
        auto* array = static_cast<TQvJSONArray*>(tree.get());
        // Extract takes the node out of the list without freeing it, so kept becomes its owner and
        // the reset of the tree passes it by. Both happen on a different thread from the one that
        // allocated the nodes.
        kept.reset(array->Elements().Extract(12345));
        tree.reset();
    });
    // One surviving node holds exactly one slab; all the others have gone back.
    EXPECT_EQ(JSONPoolSlabCount(), base + 1);
    EXPECT_EQ(kept->GetAsString(), "12345");
    kept.reset();
    EXPECT_EQ(JSONPoolSlabCount(), base);
}

} // namespace
} // namespace tessaly
