// Parameter descriptors: single and array-bound values, object-typed items with
// their counted references, encryption hand-over, name lookup, and the single
// ownership of an item array.

#include <gtest/gtest.h>

#include <string>

#include "dataset/QvParamDesc.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

// FAIL reports a call that returns normally; an exception of another type passes through and fails
// the calling test. The index is printed to tell the calls apart.
void ExpectRangeError(TParamDesc& p, int32_t index) {
    try {
        p.GetItemValue(index);
        FAIL() << index;
    } catch (const ERangeError& e) {
        EXPECT_EQ(e.Message(), "Array index out of range");
    }
}

TEST(QvParamDesc, NewDescriptorIsSingleValuedAndNull) {
    TParamDesc p;
    EXPECT_TRUE(p.GetNull());
    // A single value counts as an array of one: index 0 reads the value itself, while 1 and -1 are
    // out of range.
    EXPECT_EQ(p.GetArraySize(), 1);
    EXPECT_EQ(p.GetDataType(), 0);
    EXPECT_TRUE(p.GetRequestFlag());
    EXPECT_TRUE(p.GetItemValue(0).IsEmpty());
    ExpectRangeError(p, 1);
    ExpectRangeError(p, -1);
}

TEST(QvParamDesc, ArraySizeMakesEmptyItemsThatResizingRenews) {
    TParamDesc p;
    // From here the value is a reference to an array of three empty items, with valid indexes 0 to
    // 2.
    p.SetArraySize(3);
    EXPECT_EQ(p.GetValue().VType(), varVariantArrayRef);
    EXPECT_EQ(static_cast<TVariantArray*>(p.GetValue().RawRef())->size(), 3u);
    ExpectRangeError(p, 3);
    p.SetItemValue(1, Variant(42));
    // A new size makes new items, so the 42 stored before is gone.
    p.SetSize(10);
    EXPECT_TRUE(p.GetItemValue(1).IsEmpty());
    p.SetItemValue(1, Variant(42));
    p.SetSize(10);
    p.SetDataType(dtInt32);
    EXPECT_TRUE(p.GetItemValue(1).IsEmpty());
    p.SetItemValue(1, Variant(42));
    // Setting the type the descriptor already has keeps the items.
    p.SetDataType(dtInt32);
    EXPECT_EQ(p.GetItemValue(1).AsInteger(), 42);
    // Size 0 returns to a single value: index 0 is readable and empty again, and 1 is out of
    // range.
    p.SetArraySize(0);
    EXPECT_TRUE(p.GetItemValue(0).IsEmpty());
    ExpectRangeError(p, 1);
}

TEST(QvParamDesc, SingleValueNullRules) {
    TParamDesc p;
    p.SetValue(Variant::Null());
    EXPECT_TRUE(p.GetNull());
    p.SetValue(Variant(5));
    EXPECT_FALSE(p.GetNull());
    // Clearing the null flag also drops the 5. The value is then empty yet not null, whereas a new
    // descriptor is empty and null, so the flag cannot be derived from the value.
    p.SetNull(false);
    EXPECT_TRUE(p.GetValue().IsEmpty());
    EXPECT_FALSE(p.GetNull());
    p.SetNull(true);
    EXPECT_TRUE(p.GetValue().IsNull());
    p.SetValue(Variant(7));
    // Unlike SetNull(false) above, this leaves a value that is not null untouched.
    p.SetItemNull(0, false);
    EXPECT_EQ(p.GetValue().AsInteger(), 7);
}

TEST(QvParamDesc, ObjectItemsHoldOneReferenceEach) {
    TParamDesc p;
    p.SetDataType(dtWideMemo);
    p.SetArraySize(2);
    p.CreateObjects();
    auto* b0 = dynamic_cast<TBlob*>(p.GetItemObject(0));
    auto* b1 = dynamic_cast<TBlob*>(p.GetItemObject(1));
    ASSERT_NE(b0, nullptr);
    ASSERT_NE(b1, nullptr);
    EXPECT_TRUE(b0->IsUnicode());
    // The one reference belongs to the array. b0 and b1 are borrowed pointers that add none.
    EXPECT_EQ(b0->RefCount(), 1);
    // A second call keeps the objects that exist, so pointers already handed out stay valid.
    p.CreateObjects();
    EXPECT_EQ(p.GetItemObject(0), b0);
    b1->SetAsWideString(u"text");
    EXPECT_FALSE(p.GetItemNull(1));
    // Setting an object item to null empties the object but keeps it in place, hence the same
    // pointer afterwards.
    p.SetItemNull(1, true);
    EXPECT_TRUE(p.GetItemNull(1));
    EXPECT_EQ(p.GetItemObject(1), b1);
    // Drops the array's references and sets the items to null; b0 and b1 must not be used after
    // this.
    p.FreeObjects();
    EXPECT_TRUE(p.GetItemValue(0).IsNull());
    EXPECT_TRUE(p.GetItemValue(1).IsNull());
}

TEST(QvParamDesc, SingleObjectValueBelongsToParamObject) {
    TParamDesc p;
    p.SetDataType(dtBlob);
    p.CreateObjects();
    ASSERT_NE(p.GetObject(), nullptr);
    EXPECT_EQ(p.GetObject(), p.ParamObject());
    p.FreeObjects();
    EXPECT_EQ(p.GetObject(), nullptr);
}

TEST(QvParamDesc, EncryptionCallbackSeesKindAndBytes) {
    TParamDesc p;
    p.SetDataType(dtString);
    int calls = 0;
    // The callback gets the raw bytes, the type and the length. Setting length to 0 tells the
    // descriptor to store the original value; otherwise the returned Variant is stored.
    p.SetEncryptMethod([&](const void* data, uint16_t kind, uint32_t& length) {
        ++calls;
        EXPECT_EQ(kind, dtString);
        const std::string text(static_cast<const char*>(data), length);
        if (text == "keep") {
            length = 0;
            return Variant();
        }
        return Variant(std::string("enc:") + text);
    });
    p.SetValue(Variant("abc"));
    EXPECT_EQ(p.GetValue().AsString(), "enc:abc");
    p.SetValue(Variant("keep"));
    EXPECT_EQ(p.GetValue().AsString(), "keep");
    // Null is stored without asking the callback, so the count stays at 2.
    p.SetValue(Variant::Null());
    EXPECT_EQ(calls, 2);

    TParamDesc i;
    i.SetDataType(dtInt32);
    i.SetEncryptMethod([](const void*, uint16_t, uint32_t&) { return Variant(); });
    // An integer parameter with an encryption method still accepts null. A real value raises,
    // naming the type by its number, and the null stored before remains.
    i.SetValue(Variant::Null());
    try {
        i.SetValue(Variant(1));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Data type can't be encrypted: 9");
    }
    EXPECT_TRUE(i.GetValue().IsNull());
}

TEST(QvParamDesc, EncryptedBlobIsAnIndependentCopy) {
    TParamDesc p;
    p.SetDataType(dtMemo);
    p.SetEncryptMethod([](const void* data, uint16_t kind, uint32_t& length) {
        EXPECT_EQ(kind, dtMemo);
        std::string s(static_cast<const char*>(data), length);
        // Flipping the lowest bit turns 'a' (0x61) into '`' (0x60) and 'b' (0x62) into 'c' (0x63),
        // hence "`c" below.
        for (char& c : s)
            c = static_cast<char>(c ^ 1);
        return Variant(s);
    });
    auto* source = new TBlob(false);
    source->SetAsAnsiString("ab");
    p.SetObject(source);
    auto* stored = dynamic_cast<TBlob*>(p.GetObject());
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, source);
    EXPECT_EQ(stored->GetAsAnsiString(), "`c");
    // The descriptor stored an encrypted blob of its own, so changing the source has no effect on
    // it. The test's own reference to source is released at the end.
    source->SetAsAnsiString("zz");
    EXPECT_EQ(stored->GetAsAnsiString(), "`c");
    TSharedObject::Release(source);
}

TEST(QvParamDesc, AnotherDescriptorsArrayIsCopiedNotShared) {
    auto a = std::make_unique<TParamDesc>();
    a->SetDataType(dtBlob);
    a->SetArraySize(2);
    a->CreateObjects();
    TSharedObject* shared = a->GetItemObject(0);
    TParamDesc b;
    b.SetDataType(dtBlob);
    // The copy makes a new array, but its items point to the same blobs with one more reference
    // each: shared goes from 1 to 2, and back to 1 once a is gone.
    b.SetValue(a->GetValue());
    EXPECT_EQ(b.GetArraySize(), 2);
    EXPECT_FALSE(b.GetNull());
    EXPECT_NE(b.GetValue().RawRef(), a->GetValue().RawRef());
    EXPECT_EQ(b.GetItemObject(0), shared);
    EXPECT_EQ(shared->RefCount(), 2);
    a.reset(); // frees its own array only
    EXPECT_EQ(shared->RefCount(), 1);
    EXPECT_EQ(b.GetItemObject(0), shared);
}

TEST(QvParamDescs, NameLookupFoldsAsciiCaseOnly) {
    TParamDescs list;
    // "id" and "Id" differ only in case, so a lookup returns the first of them. The last name is
    // UTF-8 text whose accented letters lie outside ASCII.
    for (const char* name : {"id", "Id", "idx", "\xC3\xA9t\xC3\xA9"}) {
        auto* p = new TParamDesc();
        p->SetName(name);
        list.Add(p);
    }
    EXPECT_EQ(list.IndexOfParam("ID"), 0);
    EXPECT_EQ(list.IndexOfParam("i"), -1);
    // The first letter is the upper-case accented form, other bytes than in the list, so it does
    // not match; the next lookup differs only in an ASCII "T" and does.
    EXPECT_EQ(list.IndexOfParam("\xC3\x89t\xC3\xA9"), -1);
    EXPECT_EQ(list.IndexOfParam("\xC3\xA9T\xC3\xA9"), 3);
    // FindParam answers a missing name with null, ParamByName with an assertion.
    EXPECT_EQ(list.FindParam("nope"), nullptr);
    EXPECT_THROW(list.ParamByName("nope"), EAssertionFailed);
}

TEST(QvParamDesc, AssignCopiesTheDescriptionButNotScaleOrValue) {
    TParamDesc source;
    source.SetName("x");
    source.SetDataType(dtInt32);
    source.SetScale(4);
    source.SetValue(Variant(3));
    source.SetParamType(pdInputOutput);
    TParamDesc target;
    target.Assign(source);
    EXPECT_EQ(target.GetName(), "x");
    EXPECT_EQ(target.GetDataType(), dtInt32);
    EXPECT_EQ(target.GetParamType(), pdInputOutput);
    EXPECT_EQ(target.GetScale(), 0);
    EXPECT_TRUE(target.GetValue().IsEmpty());
}

TEST(JmParamsInfo, ItemsCopyEveryField) {
    TJmParamsInfo infos;
    TJmParamInfo* a = infos.AddInfo();
    a->ParamName = "a";
    a->StartPosition = 3;
    a->EndPosition = 4;
    a->Old = true;
    TJmParamInfo* b = infos.AddInfo();
    // The fields are copied into the item already at index 1, so b stays valid and shows the
    // values of a.
    infos.SetItem(1, a);
    EXPECT_EQ(b->ParamName, "a");
    EXPECT_EQ(b->StartPosition, 3);
    EXPECT_EQ(b->EndPosition, 4);
    EXPECT_TRUE(b->Old);
    EXPECT_THROW(infos.GetItem(2), EListError);
}

} // namespace
} // namespace tessaly
