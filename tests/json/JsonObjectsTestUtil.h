/*
 * Defines plain objects with public fields and binds each field to a property name and type
 * information, which is what lets code reach them by name. RegisterTestClasses does the binding
 * for all of them, parents before descendants, and has to run before a test uses their properties.
 * The C++ type of a field often does not settle its kind: several kinds share double or uint8_t,
 * and the type information passed at registration tells them apart.
 */
#pragma once
// The registered test classes of the object serializer and deserializers: one record
// class holding every property kind the mapping takes and each nullable wrapper, and
// small classes holding one kind the mapping refuses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/RtlCollections.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"
#include "runtime/RtlVariant.h"
#include "json/HxJsonSerializator.h"

namespace tessaly::testutil {

// One byte wide, with values 0, 1 and 2. The name lists given to EnumTypeInfo follow this order,
// so a new value must be added here and in both lists.
enum TShade : uint8_t { shLight, shDark, shTrue };

// A link to another node that it does not own: a chain, or a node that reaches itself.
class TTestNode : public TSerializedObject {
    TESSALY_CLASS(TTestNode, TSerializedObject)
public:
    int32_t FLevel = 0;
    // A raw pointer, so destroying a node that points to itself, or one node of a ring, deletes
    // nothing twice.
    TTestNode* FNext = nullptr;
};

class TTestRecord : public TSerializedObject {
    TESSALY_CLASS(TTestRecord, TSerializedObject)
public:
    int32_t FId = 0;
    std::string FName;
    std::u16string FWide;
    int64_t FBig = 0;
    uint32_t FCount = 0;
    double FRatio = 0;
    TDateTime FStamp = 0;
    // Stored as a plain double. It becomes a date only through TypeInfoDate at registration, as
    // FStamp becomes a date-time through its own type information.
    double FDay = 0;
    bool FFlag = false;
    TShade FShade = shLight;
    bool FByteFlag = false;
    TIntArr FInts;
    std::vector<int64_t> FLongs;
    std::vector<double> FDoubles;
    // Bytes instead of std::vector<bool>, which packs its bits and has no separate element objects
    // to point to.
    std::vector<uint8_t> FBools;
    std::unique_ptr<TStringList> FLines = std::make_unique<TStringList>();
    // Null until set, unlike FLines and FChildren, which exist from construction. Tests can thus
    // meet both an absent and an empty object. Creating a child by default here would recurse
    // without end.
    std::unique_ptr<TTestRecord> FChild;
    std::unique_ptr<TSerializedList> FChildren = std::make_unique<TSerializedList>(ClassInfoOf<TTestNode>());
    // The wrappers start as null pointers, a state distinct from a wrapper object that is present.
    std::unique_ptr<IntegerNullable> FNInt;
    std::unique_ptr<DoubleNullable> FNDouble;
    std::unique_ptr<BooleanNullable> FNBool;
    std::unique_ptr<StringNullable> FNStr;
    std::unique_ptr<DateTimeNullable> FNDate;
    std::unique_ptr<TIntArrNullable> FNArr;

    // Wraps at 32 bits, as the property's type does.
    int32_t Twice() const { return static_cast<int32_t>(static_cast<int64_t>(FId) * 2); }
};

// An item of the target's collection.
class TTestItem : public TCollectionItem {
    TESSALY_CLASS(TTestItem, TCollectionItem)
public:
    explicit TTestItem(TCollection* collection) : TCollectionItem(collection) {}
    std::string FLabel;
};

// The deserializers' target: the record's properties and the array and list kinds only
// they take (collections, wrapper arrays, date-time arrays, a reference it does not own).
class TTestTarget : public TTestRecord {
    TESSALY_CLASS(TTestTarget, TTestRecord)
public:
    std::unique_ptr<TCollection> FItems = std::make_unique<TCollection>(CollectionItemClass<TTestItem>());
    // Left null on purpose beside FItems, so both a ready collection and a missing one can be
    // targeted. FNoList does the same for FChildren.
    std::unique_ptr<TCollection> FNoItems;
    std::unique_ptr<TSerializedList> FNoList;
    // The three arrays have the same C++ type. Which wrapper class their elements belong to is
    // known only from the element type given at registration.
    TNullableArr FNInts;
    TNullableArr FNDoubles;
    TNullableArr FNBools;
    std::vector<double> FStamps;
    TTestNode* FPeer = nullptr;
    int16_t FSmall = 0;
    uint8_t FByte = 0;
};

// One property of a kind the serializer refuses, after an integer.
template <class T> class TTestRefusedBase : public TSerializedObject {
public:
    // Comes before the refused property, so one accepted property has already been registered
    // ahead of the one that fails.
    int32_t FBefore = 1;
    // Value-initialized, so numbers start at 0 and pointers at null.
    T FValue{};
};
// The class information names TSerializedObject as the parent and skips the template base, which
// is not registered itself. The parent given in RegisterRefused must agree with this.
#define TESSALY_TEST_REFUSED(Name, Type)                                                                     \
    class Name : public TTestRefusedBase<Type> {                                                             \
        TESSALY_CLASS(Name, TSerializedObject)                                                               \
    };
// Set and char share uint8_t here; what makes them different kinds is the type information
// RegisterTestClasses passes for each.
TESSALY_TEST_REFUSED(TRefusedSet, uint8_t)
TESSALY_TEST_REFUSED(TRefusedChar, uint8_t)
TESSALY_TEST_REFUSED(TRefusedUnicode, std::u16string)
TESSALY_TEST_REFUSED(TRefusedVariant, Variant)
TESSALY_TEST_REFUSED(TRefusedUInt64, uint64_t)
TESSALY_TEST_REFUSED(TRefusedSmallArr, std::vector<int16_t>)
TESSALY_TEST_REFUSED(TRefusedShadeArr, std::vector<uint8_t>)
TESSALY_TEST_REFUSED(TRefusedDateArr, std::vector<double>)
TESSALY_TEST_REFUSED(TRefusedPlain, std::unique_ptr<TPersistent>)
#undef TESSALY_TEST_REFUSED

// The registered array type of that name (made by the serializer unit's registration).
inline const TTypeInfo* FindTypeInfoArray(const std::string& name) {
    // The element type is fixed to int32_t, so the name must be that of an array of 32-bit
    // integers.
    return DynArrayTypeInfoOf<int32_t>(name, TypeInfoInteger());
}

// Registers one refused class with its two properties. The lambda captures both pointers by value,
// so it stays valid if it runs after this function returns, but the name and type information they
// point to must live as long. The calls below pass string literals for the name.
template <class C> void RegisterRefused(const char* propName, const TTypeInfo* type) {
    RegisterClass<C, TSerializedObject>(
        [propName, type](TClassBuilder<C>& b) {
            b.Field("Before", &C::FBefore);
            b.Field(propName, &C::FValue, type);
        },
        DefaultFactory<C>());
}

inline void RegisterTestClasses() {
    RegisterClass<TTestRecord, TSerializedObject>(
        [](TClassBuilder<TTestRecord>& b) {
            b.Field("Id", &TTestRecord::FId);
            b.Field("Name", &TTestRecord::FName);
            b.Field("Wide", &TTestRecord::FWide);
            b.Field("Big", &TTestRecord::FBig);
            b.Field("Count", &TTestRecord::FCount);
            b.Field("Ratio", &TTestRecord::FRatio);
            // Without the explicit type information nothing here would mark this property as a
            // date-time. The same goes for Day and ByteFlag.
            b.Field("Stamp", &TTestRecord::FStamp, TypeInfoDateTime());
            b.Field("Day", &TTestRecord::FDay, TypeInfoDate());
            b.Field("Flag", &TTestRecord::FFlag);
            b.Field("Shade", &TTestRecord::FShade, EnumTypeInfo("TShade", {"shLight", "shDark", "shTrue"}));
            b.Field("ByteFlag", &TTestRecord::FByteFlag, TypeInfoByteBool());
            b.Field("Ints", &TTestRecord::FInts, FindTypeInfoArray("TIntArr"));
            b.Field("Longs", &TTestRecord::FLongs, DynArrayTypeInfoOf<int64_t>("TInt64Arr", TypeInfoInt64()));
            b.Field("Doubles", &TTestRecord::FDoubles,
                    DynArrayTypeInfoOf<double>("TDoubleArr", TypeInfoDouble()));
            b.Field("Bools", &TTestRecord::FBools,
                    DynArrayTypeInfoOf<uint8_t>("TBoolArr", TypeInfoBoolean()));
            // Declared as TStrings although the field owns a TStringList, so the property's class
            // is an ancestor of the object's class.
            b.Field("Lines", &TTestRecord::FLines, ClassTypeInfoOf<TStrings>());
            b.Field("Child", &TTestRecord::FChild);
            b.Field("Children", &TTestRecord::FChildren);
            b.Field("NInt", &TTestRecord::FNInt);
            b.Field("NDouble", &TTestRecord::FNDouble);
            b.Field("NBool", &TTestRecord::FNBool);
            b.Field("NStr", &TTestRecord::FNStr);
            b.Field("NDate", &TTestRecord::FNDate);
            b.Field("NArr", &TTestRecord::FNArr);
            // Computed from FId and without a setter: an Id of 5 gives 10, and 1073741824 wraps to
            // -2147483648.
            b.ReadOnly("Twice", &TTestRecord::Twice);
        },
        DefaultFactory<TTestRecord>());
    RegisterClass<TTestNode, TSerializedObject>(
        [](TClassBuilder<TTestNode>& b) {
            b.Field("Level", &TTestNode::FLevel);
            b.Field("Next", &TTestNode::FNext);
        },
        DefaultFactory<TTestNode>());
    RegisterClass<TTestItem, TCollectionItem>(
        [](TClassBuilder<TTestItem>& b) { b.Field("Label", &TTestItem::FLabel); },
        []() -> TObject* { return new TTestItem(nullptr); });
    // Names TTestRecord as the parent, which has been registered above, so only the added
    // properties are listed here.
    RegisterClass<TTestTarget, TTestRecord>(
        [](TClassBuilder<TTestTarget>& b) {
            b.Field("Items", &TTestTarget::FItems);
            b.Field("NoItems", &TTestTarget::FNoItems);
            b.Field("NoList", &TTestTarget::FNoList);
            // The elements are owning pointers to the base TNullable; IntegerNullable is named as
            // the class for those elements. The next two arrays differ only in this and in their
            // names.
            b.Field("NInts", &TTestTarget::FNInts,
                    DynArrayTypeInfoOf<std::unique_ptr<TNullable>>("TIntegerNullableArr",
                                                                   ClassTypeInfoOf<IntegerNullable>()));
            b.Field("NDoubles", &TTestTarget::FNDoubles,
                    DynArrayTypeInfoOf<std::unique_ptr<TNullable>>("TDoubleNullableArr",
                                                                   ClassTypeInfoOf<DoubleNullable>()));
            b.Field("NBools", &TTestTarget::FNBools,
                    DynArrayTypeInfoOf<std::unique_ptr<TNullable>>("TBooleanNullableArr",
                                                                   ClassTypeInfoOf<BooleanNullable>()));
            b.Field("Stamps", &TTestTarget::FStamps,
                    DynArrayTypeInfoOf<double>("TDateTimeArr", TypeInfoDateTime()));
            b.Field("Peer", &TTestTarget::FPeer);
            b.Field("Small", &TTestTarget::FSmall);
            b.Field("Byte", &TTestTarget::FByte);
        },
        DefaultFactory<TTestTarget>());
    // Used both as the base of the set and as the element type of the array below. It repeats the
    // name and value list given for the Shade property, and the two must stay alike.
    const TTypeInfo* shade = EnumTypeInfo("TShade", {"shLight", "shDark", "shTrue"});
    RegisterRefused<TRefusedSet>("Set", SetTypeInfo("TShades", shade));
    RegisterRefused<TRefusedChar>("Char", TypeInfoAnsiChar());
    RegisterRefused<TRefusedUnicode>("Unicode", TypeInfoUnicodeString());
    RegisterRefused<TRefusedVariant>("Variant", TypeInfoVariant());
    RegisterRefused<TRefusedUInt64>("UInt64", TypeInfoUInt64());
    RegisterRefused<TRefusedSmallArr>("Small", DynArrayTypeInfoOf<int16_t>("TSmallArr", TypeInfoSmallInt()));
    RegisterRefused<TRefusedShadeArr>("Shades", DynArrayTypeInfoOf<uint8_t>("TShadeArr", shade));
    // The same array kind is an ordinary property of TTestTarget, so this class covers a kind that
    // is taken when reading and refused when writing.
    RegisterRefused<TRefusedDateArr>("Stamps",
                                     DynArrayTypeInfoOf<double>("TDateTimeArr", TypeInfoDateTime()));
    RegisterRefused<TRefusedPlain>("Plain", ClassTypeInfoOf<TPersistent>());
}

} // namespace tessaly::testutil
