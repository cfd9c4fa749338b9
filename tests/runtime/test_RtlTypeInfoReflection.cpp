// Published-property reflection: class references, finding properties by name, reading
// and writing each kind, dynamic arrays in place, and the "name=value" property filer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/RtlComponents.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {
namespace {

// The ordinals 0, 1 and 2 double as positions in the name list of ColorType and as bit numbers in
// the sets built on it.
enum TColor : uint8_t { clRed, clGreen, clBlue };

// The names must stand in the order of the enumerators, since a value finds its name by position:
// clBlue is 2 and takes the third entry.
const TTypeInfo* ColorType() {
    return EnumTypeInfo("TColor", {"clRed", "clGreen", "clBlue"});
}

// Serves as the nested object of TSample; the filer writes its fields under the owner's property
// name, as in "Inner.Level=2".
class TInner : public TPersistent {
    TESSALY_CLASS(TInner, TPersistent)
public:
    int32_t FLevel = 0;
    std::string FLabel;
};

// Gives TSample inherited properties, which come before TSample's own in the property list and in
// the written text.
class TBase : public TPersistent {
    TESSALY_CLASS(TBase, TPersistent)
public:
    int32_t FId = 0;
    std::string FTitle;
};

// Carries one property for each storage form under test: plain fields, a set kept as bits, an
// array, owned and borrowed objects, accessor methods and a read-only value. The initial values
// matter, because a fresh object has to write no text at all.
class TSample : public TBase {
    TESSALY_CLASS(TSample, TBase)
public:
    uint32_t FCount = 0;
    int64_t FBig = 0;
    TColor FColor = clRed;
    bool FFlag = false;
    double FRatio = 0;
    std::u16string FWide;
    // Bit n stands for the TColor with ordinal n, so {clRed, clBlue} is 1 + 4 = 5.
    uint8_t FOptions = 0;
    std::vector<int64_t> FValues;
    std::unique_ptr<TInner> FInner = std::make_unique<TInner>();
    std::unique_ptr<TStringList> FLines = std::make_unique<TStringList>();
    // A raw pointer is published as borrowed, whereas the unique_ptr members above are published
    // as owning.
    TSample* FPeer = nullptr;
    // Must agree with the Default given at registration; otherwise an untouched object would write
    // a Timeout line.
    int32_t FTimeout = 30;
    std::string FHeaders;

    const std::string& Name() const { return FName; }
    // The prefix shows that a write went through the setter: writing "x" must read back as
    // "set:x".
    void SetName(const std::string& value) { FName = "set:" + value; }
    int32_t Computed() const { return FId * 2; }

private:
    std::string FName;
};

// Registers the ancestors before TSample, whose property list starts with theirs. It can be called
// repeatedly: a later call returns the same class reference, which lets each test's SetUp call it.
const TClassInfo* RegisterSample() {
    RegisterClass<TInner, TPersistent>(
        [](TClassBuilder<TInner>& b) {
            b.Field("Level", &TInner::FLevel);
            b.Field("Label", &TInner::FLabel);
        },
        DefaultFactory<TInner>());
    RegisterClass<TBase, TPersistent>(
        [](TClassBuilder<TBase>& b) {
            b.Field("Id", &TBase::FId);
            b.Field("Title", &TBase::FTitle);
        },
        DefaultFactory<TBase>());
    return RegisterClass<TSample, TBase>(
        [](TClassBuilder<TSample>& b) {
            b.Field("Count", &TSample::FCount);
            b.Field("Big", &TSample::FBig);
            b.Field("Color", &TSample::FColor, ColorType());
            b.Field("Flag", &TSample::FFlag);
            b.Field("Ratio", &TSample::FRatio);
            b.Field("Wide", &TSample::FWide);
            b.Field("Options", &TSample::FOptions, SetTypeInfo("TColors", ColorType()));
            b.Field("Values", &TSample::FValues, DynArrayTypeInfoOf<int64_t>("TInt64Arr", TypeInfoInt64()));
            b.Field("Inner", &TSample::FInner);
            // Published under the ancestor type TStrings although the member holds a TStringList;
            // the filer writes the whole list as one text value.
            b.Field("Lines", &TSample::FLines, ClassTypeInfoOf<TStrings>());
            b.Field("Peer", &TSample::FPeer);
            // The filer compares with this value instead of 0, so 30 is left out and 0 is written.
            b.Field("Timeout", &TSample::FTimeout).Default = 30;
            // Reached through methods, so there is no field address to hand out and GetPropField
            // returns null for it.
            b.Property("Name", &TSample::Name, &TSample::SetName);
            b.ReadOnly("Computed", &TSample::Computed);
            // Adds a pseudo-property that takes part in filing but not in PropList. The filer gets
            // a reader, a writer and a flag telling whether there is data; with empty headers the
            // flag is false and no line appears.
            b.DefineProperties([](TObject* instance, TFiler& filer) {
                auto* self = static_cast<TSample*>(instance);
                filer.DefineProperty(
                    "RequestHeadersText", [self](const std::string& text) { self->FHeaders = text; },
                    [self] { return self->FHeaders; }, !self->FHeaders.empty());
            });
        },
        DefaultFactory<TSample>());
}

// Redeclares its ancestor's Title (in other letters): the nearest class wins.
class TShadow : public TBase {
    TESSALY_CLASS(TShadow, TBase)
public:
    std::string FOther;
};

// SetUp runs before each test, so every test finds the classes registered and FClass set, whatever
// order the tests run in.
class RtlTypeInfoReflection : public testing::Test {
protected:
    void SetUp() override { FClass = RegisterSample(); }
    const TClassInfo* FClass = nullptr;
};

TEST_F(RtlTypeInfoReflection, ClassReferencesByNameParentAndConstructor) {
    EXPECT_EQ(FClass, RegisterSample()); // registered once
    EXPECT_EQ(FClass, FindClassInfo("TSample"));
    EXPECT_EQ(FClass, ClassInfoOf<TSample>());
    EXPECT_EQ("TBase", FClass->Parent()->ClassName());
    EXPECT_TRUE(FClass->InheritsFrom(FindClassInfo("TPersistent")));
    EXPECT_TRUE(FClass->InheritsFrom("TObject"));
    EXPECT_FALSE(FClass->InheritsFrom(FindClassInfo("TComponent")));
    EXPECT_EQ(nullptr, FindClassInfo("TNoSuchClass"));

    std::unique_ptr<TObject> made = FClass->Create();
    ASSERT_NE(nullptr, dynamic_cast<TSample*>(made.get()));
    // The class comes from the object itself, not from the static type TObject of the pointer.
    EXPECT_EQ(FClass, ClassInfoOf(made.get()));
    std::unique_ptr<TObject> component = FindClassInfo("TComponent")->Create();
    EXPECT_EQ(nullptr, static_cast<TComponent*>(component.get())->Owner());
    // TStrings is registered but cannot be instantiated, so callers can ask CanCreate first;
    // calling Create anyway raises instead of returning null.
    EXPECT_FALSE(FindClassInfo("TStrings")->CanCreate());
    EXPECT_THROW(FindClassInfo("TStrings")->Create(), EPropertyError);
}

TEST_F(RtlTypeInfoReflection, PropertiesInIndexOrderAndFoundNearestFirst) {
    const auto& list = FClass->PropList();
    // Two properties from TBase plus fourteen from TSample. The pseudo-property RequestHeadersText
    // is not counted.
    ASSERT_EQ(16u, list.size());
    EXPECT_EQ("Id", list[0]->Name);
    EXPECT_EQ("Title", list[1]->Name);
    EXPECT_EQ("Count", list[2]->Name);
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(static_cast<int32_t>(i), list[i]->Index);

    // Registered without a factory, which is why CanCreate is false further down.
    const TClassInfo* shadow = RegisterClass<TShadow, TBase>(
        [](TClassBuilder<TShadow>& b) { b.Field("TITLE", &TShadow::FOther).Stored = false; });
    TShadow sh;
    EXPECT_EQ("TITLE", GetPropInfo(&sh, "title")->Name);
    EXPECT_EQ(shadow, GetPropInfo(&sh, "title")->DeclaringClass);
    // Id, Title and TITLE: the redeclared property does not remove the inherited one from the
    // list, it just wins the lookup by name.
    EXPECT_EQ(3u, shadow->PropList().size());
    EXPECT_FALSE(shadow->CanCreate());

    TSample s;
    EXPECT_EQ("Title", GetPropInfo(&s, "title")->Name);
    EXPECT_EQ("Id", GetPropInfo(&s, "iD")->Name);
    EXPECT_EQ(nullptr, GetPropInfo(&s, "Missing"));
    // FindPropInfo raises where GetPropInfo returns null, so its result can be used as a reference
    // without a check.
    EXPECT_THROW(FindPropInfo(&s, "Missing"), EPropertyError);
    EXPECT_EQ("Int64", GetPropInfo(&s, "Big")->TypeName());
    EXPECT_EQ(tkDynArray, GetPropInfo(&s, "Values")->Kind());
    EXPECT_EQ("TInner", GetPropInfo(&s, "Inner")->PropType->ClassType->ClassName());
    // A null instance counts as "not found" and does not raise.
    EXPECT_EQ(nullptr, GetPropInfo(nullptr, "Id"));
}

TEST_F(RtlTypeInfoReflection, NamesCompareOnTheirFirst255Characters) {
    struct TLong : public TPersistent {
        TESSALY_CLASS(TLong, TPersistent)
    public:
        int32_t FValue = 0;
    };
    // Static, so that the characters behind c_str() outlive this test, and so that the lambda
    // below can use the name without a capture.
    static const std::string name = std::string(255, 'a') + "Tail";
    RegisterClass<TLong, TPersistent>([](TClassBuilder<TLong>& b) { b.Field(name.c_str(), &TLong::FValue); });
    TLong obj;
    // The registered name has 259 characters. Cut to 255 and compared without regard to case, it
    // equals 255 times "A".
    EXPECT_NE(nullptr, GetPropInfo(&obj, std::string(255, 'A')));
    // "Tail" and "Other" differ just beyond the cut, so they do not tell the names apart.
    EXPECT_NE(nullptr, GetPropInfo(&obj, std::string(255, 'a') + "Other"));
    // One character short of the cut is a different name: the comparison is not a prefix match.
    EXPECT_EQ(nullptr, GetPropInfo(&obj, std::string(254, 'a')));
}

TEST_F(RtlTypeInfoReflection, ReadsAndWritesEachKind) {
    TSample s;
    SetOrdProp(&s, FindPropInfo(&s, "Id"), 7);
    // Above the signed 32-bit maximum of 2147483647, so the value has to travel as 64 bits and
    // come back without turning negative.
    SetOrdProp(&s, FindPropInfo(&s, "Count"), 3000000000LL);
    SetInt64Prop(&s, FindPropInfo(&s, "Big"), INT64_MIN);
    SetFloatProp(&s, FindPropInfo(&s, "Ratio"), 0.25);
    SetStrProp(&s, FindPropInfo(&s, "Title"), "caf\xC3\xA9");
    // The accessors exchange UTF-8 whatever the property stores: the bytes C3 A9 become the single
    // UTF-16 unit 00E9 in FWide and turn back into two bytes when read.
    SetStrProp(&s, FindPropInfo(&s, "Wide"), "caf\xC3\xA9");
    SetStrProp(&s, FindPropInfo(&s, "Name"), "x");
    EXPECT_EQ(7, s.FId);
    EXPECT_EQ(3000000000u, s.FCount);
    EXPECT_EQ(3000000000LL, GetOrdProp(&s, FindPropInfo(&s, "Count")));
    EXPECT_EQ(INT64_MIN, s.FBig);
    EXPECT_EQ(0.25, GetFloatProp(&s, FindPropInfo(&s, "Ratio")));
    EXPECT_EQ(u"caf\u00e9", s.FWide);
    EXPECT_EQ("caf\xC3\xA9", GetStrProp(&s, FindPropInfo(&s, "Wide")));
    EXPECT_EQ(u"caf\u00e9", GetWideStrProp(&s, FindPropInfo(&s, "Title")));
    EXPECT_EQ("set:x", GetStrProp(&s, FindPropInfo(&s, "Name")));
    // Calculated from the Id written above: 7 * 2.
    EXPECT_EQ(14, GetOrdProp(&s, FindPropInfo(&s, "Computed")));

    // Enumerations by value and by name, letter case ignored; Booleans are enumerations.
    SetEnumProp(&s, FindPropInfo(&s, "Color"), "CLBLUE");
    EXPECT_EQ(clBlue, s.FColor);
    EXPECT_EQ("clBlue", GetEnumProp(&s, FindPropInfo(&s, "Color")));
    EXPECT_THROW(SetEnumProp(&s, FindPropInfo(&s, "Color"), "clPink"), EPropertyConvertError);
    SetEnumProp(&s, FindPropInfo(&s, "Flag"), "true");
    EXPECT_TRUE(s.FFlag);
    EXPECT_EQ("Boolean", FindPropInfo(&s, "Flag").TypeName());

    // Wrong kinds and read-only properties raise.
    EXPECT_THROW(GetFloatProp(&s, FindPropInfo(&s, "Id")), EPropertyError);
    // The string accessor does not parse numbers: even "1" is refused for an integer property.
    EXPECT_THROW(SetStrProp(&s, FindPropInfo(&s, "Id"), "1"), EPropertyError);
    EXPECT_THROW(SetOrdProp(&s, FindPropInfo(&s, "Computed"), 1), EPropertyError);
    EXPECT_THROW(GetEnumProp(&s, FindPropInfo(&s, "Id")), EPropertyError);
}

TEST_F(RtlTypeInfoReflection, ObjectPropertiesOwnedAndBorrowed) {
    TSample s;
    TSample peer;
    const TPropInfo& inner = FindPropInfo(&s, "Inner");
    // Follows from the registered member being a unique_ptr.
    EXPECT_TRUE(inner.OwnsObject);
    EXPECT_EQ(s.FInner.get(), GetObjectProp(&s, inner));
    // The owning property frees the object it replaces (ASan reports a leak otherwise).
    auto* fresh = new TInner;
    // Ownership of fresh passes to s here, so the test must not delete it.
    SetObjectProp(&s, inner, fresh);
    EXPECT_EQ(fresh, s.FInner.get());
    // Null is accepted as well: it frees the current object and leaves the property empty.
    SetObjectProp(&s, inner, nullptr);
    EXPECT_EQ(nullptr, s.FInner);

    const TPropInfo& peerProp = FindPropInfo(&s, "Peer");
    EXPECT_FALSE(peerProp.OwnsObject);
    // peer lives on the stack, so the property must store the bare pointer and never free it.
    SetObjectProp(&s, peerProp, &peer);
    EXPECT_EQ(&peer, s.FPeer);
    // A self-reference is allowed: the class was listed before its properties.
    EXPECT_EQ(FClass, peerProp.PropType->ClassType);
}

TEST_F(RtlTypeInfoReflection, DynamicArraysInPlace) {
    TSample s;
    const TPropInfo& prop = FindPropInfo(&s, "Values");
    const TTypeInfo& type = *prop.PropType;
    EXPECT_EQ(8, type.ElementSize);
    EXPECT_EQ(tkInt64, type.ElementType->Kind);
    void* array = GetPropField(&s, prop);
    // The address is that of the vector itself, so the DynArray calls below change FValues
    // directly and nothing has to be written back.
    ASSERT_EQ(&s.FValues, array);
    EXPECT_EQ(0u, DynArrayLength(type, array));
    // New elements start at zero, which the comparison with {0, 0, 5000000000} relies on.
    DynArraySetLength(type, array, 3);
    *static_cast<int64_t*>(DynArrayElement(type, array, 2)) = 5000000000LL;
    EXPECT_EQ((std::vector<int64_t>{0, 0, 5000000000LL}), s.FValues);
    DynArraySetLength(type, array, 1);
    EXPECT_EQ(1u, DynArrayLength(type, array));
    // After shrinking to one element, index 1 is the first invalid one and raises instead of
    // reaching past the end.
    EXPECT_THROW(DynArrayElement(type, array, 1), ERangeError);
    EXPECT_EQ(nullptr, GetPropField(&s, FindPropInfo(&s, "Name")));
}

TEST_F(RtlTypeInfoReflection, FilerWritesOnlyChangedValuesAndReadsThemBack) {
    TSample s;
    // Defaults (0, empty, clRed, False, Timeout 30, empty lists) write nothing.
    EXPECT_EQ("", WriteObjectProperties(&s));

    s.FId = -4;
    s.FCount = 4000000000u;
    s.FColor = clGreen;
    s.FFlag = true;
    s.FRatio = 0.1;
    s.FTitle = "a=b\\c";
    // 1 + 4 = 5, written by name in ordinal order as "[clRed,clBlue]".
    s.FOptions = (1u << clRed) | (1u << clBlue);
    s.FInner->FLevel = 2;
    s.FInner->FLabel = "two\nlines";
    s.FLines->Add("x");
    s.FLines->Add("y");
    // Differs from the default of 30, so this zero has to be written, unlike the zeros of the
    // other numbers.
    s.FTimeout = 0;
    s.SetName("n");
    s.FHeaders = "Accept=*/*\r\nX-Id=1";
    const std::string text = WriteObjectProperties(&s);
    // TBase's properties come first, then TSample's, then the pseudo-property. Backslash, CR and
    // LF inside values are escaped, so each property stays on one line; "=" needs no escape,
    // because the first one ends the name. Big, Wide, Values and Peer still hold their defaults
    // and are missing. Computed is written although it has no setter: -4 * 2 = -8.
    EXPECT_EQ("Id=-4\r\nTitle=a=b\\\\c\r\nCount=4000000000\r\nColor=clGreen\r\nFlag=True\r\nRatio=0.1\r\n"
              "Options=[clRed,clBlue]\r\nInner.Level=2\r\nInner.Label=two\\nlines\r\nLines=x\\r\\ny\\r\\n\r\n"
              "Timeout=0\r\nName=set:n\r\nComputed=-8\r\nRequestHeadersText=Accept=*/*\\r\\nX-Id=1\r\n",
              text);

    TSample back;
    // The read-only line cannot be read back; the rest can.
    std::string readable = text;
    // 13 is the eleven characters of "Computed=-8" plus the line break.
    readable.erase(readable.find("Computed=-8\r\n"), 13);
    // Name has a setter, but reading this line would pass "set:n" through SetName and store
    // "set:set:n".
    readable.erase(readable.find("Name=set:n\r\n"), 12);
    ReadObjectProperties(&back, readable);
    EXPECT_EQ(-4, back.FId);
    EXPECT_EQ(4000000000u, back.FCount);
    EXPECT_EQ(clGreen, back.FColor);
    EXPECT_TRUE(back.FFlag);
    EXPECT_EQ(0.1, back.FRatio);
    EXPECT_EQ("a=b\\c", back.FTitle);
    EXPECT_EQ(s.FOptions, back.FOptions);
    EXPECT_EQ(2, back.FInner->FLevel);
    EXPECT_EQ("two\nlines", back.FInner->FLabel);
    EXPECT_EQ("x\r\ny\r\n", back.FLines->Text());
    EXPECT_EQ(0, back.FTimeout);
    // The pseudo-property carries its lines through one value.
    EXPECT_EQ("Accept=*/*\r\nX-Id=1", back.FHeaders);
    std::string again = text;
    // Just the Name line is taken out of the full text: back never received a name, while its
    // Computed line returns by itself, derived from the Id that was read.
    again.replace(again.find("Name=set:n\r\n"), 12, "");
    EXPECT_EQ(again, WriteObjectProperties(&back));

    EXPECT_THROW(ReadObjectProperties(&back, "Nothing=1"), EPropertyError);
    EXPECT_THROW(ReadObjectProperties(&back, "Color=clPink"), EPropertyConvertError);
    // The whole value must be a number; the leading "12" is not accepted on its own.
    EXPECT_THROW(ReadObjectProperties(&back, "Id=12x"), EPropertyConvertError);
    EXPECT_THROW(ReadObjectProperties(&back, "Computed=1"), EPropertyError);
}

// A TEnumSet published as its members' bits, through a field and through methods, and
// objects handed out by getters: by reference, and by an interface pointer whose
// object the filer reaches by a cross cast.
class IReflectPart {
public:
    // Makes the interface polymorphic, which dynamic_cast to TReflectPart needs, and lets a
    // unique_ptr to the interface destroy the full object.
    virtual ~IReflectPart() = default;
};

// The two bases are unrelated, so getting from an IReflectPart pointer to the TPersistent side
// takes a run-time cast.
class TReflectPart : public TPersistent, public IReflectPart {
    TESSALY_CLASS(TReflectPart, TPersistent)
public:
    int32_t FLevel = 0;
};

// Publishes one set as a field and one through methods, and hands out two objects it keeps owning:
// callers can change them but have no setter to replace them.
class TReflectSetHolder : public TPersistent {
    TESSALY_CLASS(TReflectSetHolder, TPersistent)
public:
    using TColors = TEnumSet<TColor>;
    // Starts as {clGreen}, matching the registered default of 1 << clGreen = 2, so a new holder
    // writes no Field line.
    TColors FField{clGreen};
    const TColors& Colors() const { return FColors; }
    void SetColors(const TColors& value) { FColors = value; }
    TReflectPart& Part() const { return *FPart; }
    IReflectPart* Interface() const { return FInterface.get(); }

private:
    TColors FColors;
    std::unique_ptr<TReflectPart> FPart = std::make_unique<TReflectPart>();
    std::unique_ptr<IReflectPart> FInterface = std::make_unique<TReflectPart>();
};

TEST(RtlTypeInfoReflectionSets, SetsAndObjectsFromGettersStreamInPlace) {
    RegisterClass<TReflectPart, TPersistent>(
        [](TClassBuilder<TReflectPart>& b) { b.Field("Level", &TReflectPart::FLevel); },
        DefaultFactory<TReflectPart>());
    const TTypeInfo* colors = SetTypeInfo("TColors", ColorType());
    // No factory is passed: the test constructs its holders itself.
    RegisterClass<TReflectSetHolder, TPersistent>([colors](TClassBuilder<TReflectSetHolder>& b) {
        b.Field("Field", &TReflectSetHolder::FField, colors).Default = 1 << clGreen;
        b.Property("Colors", &TReflectSetHolder::Colors, &TReflectSetHolder::SetColors, colors);
        b.Object("Part", &TReflectSetHolder::Part, ClassTypeInfoOf<TReflectPart>());
        b.Object("Interface", &TReflectSetHolder::Interface, ClassTypeInfoOf<TReflectPart>());
    });
    TReflectSetHolder holder;
    EXPECT_EQ(WriteObjectProperties(&holder), "");
    // The empty set differs from the default {clGreen} and must appear as "Field=[]"; if it were
    // skipped, reading would leave clGreen in the new holder.
    holder.FField = TReflectSetHolder::TColors{};
    holder.SetColors(TReflectSetHolder::TColors{clRed, clBlue});
    holder.Part().FLevel = 3;
    dynamic_cast<TReflectPart*>(holder.Interface())->FLevel = 4;
    const std::string text = WriteObjectProperties(&holder);
    EXPECT_EQ(text, "Field=[]\r\nColors=[clRed,clBlue]\r\nPart.Level=3\r\nInterface.Level=4\r\n");
    TReflectSetHolder back;
    // back already has its own two parts. The dotted names are resolved through the getters, and
    // the values are stored in those existing objects.
    ReadObjectProperties(&back, text);
    EXPECT_EQ(back.FField, TReflectSetHolder::TColors{});
    EXPECT_EQ(back.Colors(), (TReflectSetHolder::TColors{clRed, clBlue}));
    EXPECT_EQ(back.Part().FLevel, 3);
    EXPECT_EQ(dynamic_cast<TReflectPart*>(back.Interface())->FLevel, 4);
    // One unknown member name makes the whole set value a conversion error.
    EXPECT_THROW(ReadObjectProperties(&back, "Colors=[clPink]"), EPropertyConvertError);
}

} // namespace
} // namespace tessaly
