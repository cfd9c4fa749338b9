// The object deserializers: the setters both front ends share, JSON text read token by
// token, value trees, and single JSON values turned into Variants.

#include <cstdint>
#include <cstring>

#include "runtime/CLRClasses.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJsonSerializator.h"

namespace tessaly {

using namespace HxJsonSerializatorConsts;

namespace {

// Needs a node, since it takes the class name from it. JSONValueToVariant ends its varNull and
// varBoolean cases with this call and no break; [[noreturn]] tells the compiler that control can't
// run on into the next case.
[[noreturn]] void TokenTypeError(const TQvJSONValue* json, const char* expected) {
    throw InvalidDataException(FormatArgs, SUnexpectedJSONTokenType, json->ClassName(), expected);
}

// A Boolean has the same type kind as other enumerations, so the name is what tells them apart.
// Blanks and case are ignored: " Boolean" and "BOOLEAN" both match.
bool IsBooleanType(const TTypeInfo& type) {
    return type.Kind == tkEnumeration && LowerCase(TrimText(type.Name)) == "boolean";
}

// Null when the property has no type information or its type carries no class. Callers test for
// that before asking the class anything.
const TClassInfo* DeclaredClass(const TPropInfo& prop) {
    return prop.PropType ? prop.PropType->ClassType : nullptr;
}

// The families objects are created from, in the order they are tested.
bool HasFamily(const TClassInfo& info) {
    return info.InheritsFrom("TComponent") || info.InheritsFrom("TCollectionItem") ||
           info.InheritsFrom("TSerializedObject") || info.InheritsFrom("TNullable");
}

// The range of an ordinal of that width, so that a number out of it is refused rather
// than cut (an unsigned 32-bit property takes what the serializer writes for it).
bool OrdinalRange(TOrdType ord, int64_t v) {
    // The bounds are inclusive: for otUByte, 255 passes while 256 and -1 are refused; for otULong,
    // 4294967295 passes although it doesn't fit a signed 32-bit integer. A width not listed here
    // is refused for every value.
    switch (ord) {
    case otSByte:
        return v >= INT8_MIN && v <= INT8_MAX;
    case otUByte:
        return v >= 0 && v <= UINT8_MAX;
    case otSWord:
        return v >= INT16_MIN && v <= INT16_MAX;
    case otUWord:
        return v >= 0 && v <= UINT16_MAX;
    case otSLong:
        return v >= INT32_MIN && v <= INT32_MAX;
    case otULong:
        return v >= 0 && v <= UINT32_MAX;
    }
    return false;
}

// A property the setters can store into: one without a way to write its value is
// passed over like a name that matches none (every published property is written out,
// the read-only ones included, so reading what was written must not fail on them).
bool Writable(const TPropInfo& prop) {
    return prop.SetOrd || prop.SetFloat || prop.SetStr || prop.SetWStr || prop.SetObj || prop.Field;
}

// Copies exactly sizeof(T) bytes and checks nothing, so T has to match the slot. Callers establish
// that through ElementKind and name T explicitly, which keeps the argument's own type from
// deciding how much is written.
template <class T> void StoreElement(void* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

// ---- TCustomObjectDeserializer ------------------------------------------------------------

TCustomObjectDeserializer::TCustomObjectDeserializer() : FFormatSettings(DefaultFormatSettings()) {
    // The decimal separator is fixed to the one JSON uses, whatever the default settings say. With
    // a comma there, "1.5" would not convert.
    FFormatSettings.DecimalSeparator = '.';
    // Numbers in JSON carry no grouping; a separator that is also a number character
    // would refuse them.
    FFormatSettings.ThousandSeparator = ' ';
}

TCustomObjectDeserializer::TLevel::TLevel(TCustomObjectDeserializer& owner) : FOwner(owner) {
    // The limit is tested before the count is raised. A constructor that throws gets no destructor
    // call, so a refused level must leave FDepth as it was. With FMaxDepth at 2, two nested levels
    // open and the third throws.
    if (FOwner.FDepth >= FOwner.FMaxDepth)
        throw JSONException(FormatArgs, HxJsonWriterConsts::STooDeep, FOwner.FMaxDepth);
    ++FOwner.FDepth;
}

// Gate for classes named by the caller or by a list. A null class, one outside the families of
// HasFamily and one that can't be created are all refused here, so code after this call has a real
// object to fill.
std::unique_ptr<TObject> TCustomObjectDeserializer::CreateObject(const TClassInfo* aClass) {
    if (aClass == nullptr)
        throw ArgumentException(FormatArgs, SCannotDeserialize, "nil");
    if (!HasFamily(*aClass) || !aClass->CanCreate())
        throw JSONException(FormatArgs, SCannotDeserialize, aClass->ClassName());
    return aClass->Create();
}

int32_t TCustomObjectDeserializer::ToInt32(const std::string& text) const {
    int32_t v = 0;
    if (!TryStrToInt(text, v))
        throw EConvertError(FormatArgs, SInvalidInteger, text);
    return v;
}

int64_t TCustomObjectDeserializer::ToInt64(const std::string& text) const {
    int64_t v = 0;
    if (!TryStrToInt64(text, v))
        throw EConvertError(FormatArgs, SInvalidInteger, text);
    return v;
}

// Uses FFormatSettings rather than the default settings, so the separators set in the constructor
// apply.
double TCustomObjectDeserializer::ToDouble(const std::string& text) const {
    double v = 0;
    if (!TryStrToFloat(text, v, FFormatSettings))
        throw EConvertError(FormatArgs, SInvalidFloat, text);
    return v;
}

// Throws on every call. Callers depend on it: they go on after a failed check without a return,
// and some would use a null pointer if this came back. An instance of null is reported as "nil".
void TCustomObjectDeserializer::Mismatch(const TObject* instance, const std::string& propName) const {
    throw JSONException(FormatArgs, SDataMismatch, instance ? instance->ClassName() : "nil", propName);
}

// The wrapper a wrapper-typed property holds, created and stored when it holds none.
TObject* TCustomObjectDeserializer::Wrapper(TObject* instance, const TPropInfo& prop,
                                            const std::string& propName) {
    // A wrapper already held is reused, so pointers to it stay valid and only its value changes.
    if (TObject* held = GetObjectProp(instance, prop))
        return held;
    const TClassInfo* declared = DeclaredClass(prop);
    // Creating one is allowed only for an owning property. A property that merely refers to an
    // object would leave the new wrapper with no owner.
    if (!prop.OwnsObject || declared == nullptr || !declared->CanCreate())
        Mismatch(instance, propName);
    std::unique_ptr<TObject> made = declared->Create();
    // The raw pointer is taken before release() empties the unique_ptr. From SetObjectProp on, the
    // wrapper belongs to the property and the caller only borrows it.
    TObject* raw = made.get();
    SetObjectProp(instance, prop, made.release());
    return raw;
}

// Stores a JSON string by the kind of the property. An unknown or unwritable name is ignored,
// while a known property of an unsuitable kind, such as an integer, ends in Mismatch.
void TCustomObjectDeserializer::SetStringValue(TObject* instance, const std::string& propName,
                                               const std::string& value) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr || !Writable(*prop))
        return;
    const std::string& typeName = prop->TypeName();
    switch (prop->Kind()) {
    case tkString:
    case tkLString:
        SetStrProp(instance, *prop, value);
        return;
    case tkWString:
        // The value arrives as UTF-8, and wide properties hold UTF-16 units, so it is converted
        // rather than widened byte by byte.
        SetWideStrProp(instance, *prop, JSONUtf8ToUtf16(value));
        return;
    case tkFloat:
        // A date property has the float kind, so its type name has to decide. For another float
        // type a JSON string is a mismatch, even if its text looks like a number.
        if (typeName == "TDateTime") {
            SetFloatProp(instance, *prop, ParseISODateTime(value));
            return;
        }
        break;
    case tkClass:
        if (typeName == "StringNullable") {
            TObject* w = Wrapper(instance, *prop, propName);
            SetStrProp(w, FindPropInfo(w, "Value"), value);
            return;
        }
        if (typeName == "DateTimeNullable") {
            TObject* w = Wrapper(instance, *prop, propName);
            SetFloatProp(w, FindPropInfo(w, "Value"), ParseISODateTime(value));
            return;
        }
        break;
    default:
        break;
    }
    Mismatch(instance, propName);
}

// Takes the number as text so that each target converts it with its own rule. A 64-bit integer
// such as 9007199254740993 thus never passes through a double, which could not hold it exactly.
void TCustomObjectDeserializer::SetNumberValue(TObject* instance, const std::string& propName,
                                               const std::string& text) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr || !Writable(*prop))
        return;
    const std::string& typeName = prop->TypeName();
    switch (prop->Kind()) {
    case tkInteger:
    case tkEnumeration: {
        // A Boolean property takes true and false but not 0 and 1. Leaving the switch here leads
        // to Mismatch.
        if (IsBooleanType(*prop->PropType))
            break;
        // Parsed as 64 bits first and then checked against the property's width. For an unsigned
        // byte, "300" parses but fails OrdinalRange and throws; storing it directly could cut it
        // to 44.
        const int64_t v = ToInt64(text);
        if (!OrdinalRange(prop->PropType->OrdType, v))
            throw EConvertError(FormatArgs, SInvalidInteger, text);
        SetOrdProp(instance, *prop, v);
        return;
    }
    case tkFloat:
        SetFloatProp(instance, *prop, ToDouble(text));
        return;
    case tkInt64:
        SetOrdProp(instance, *prop, ToInt64(text));
        return;
    case tkClass:
        if (typeName == "IntegerNullable") {
            // The text is converted before the wrapper is fetched. If it is malformed, the
            // exception leaves the property as it was, with no new wrapper in it.
            const int64_t v = ToInt64(text);
            TObject* w = Wrapper(instance, *prop, propName);
            SetOrdProp(w, FindPropInfo(w, "Value"), v);
            return;
        }
        if (typeName == "DoubleNullable") {
            const double v = ToDouble(text);
            TObject* w = Wrapper(instance, *prop, propName);
            SetFloatProp(w, FindPropInfo(w, "Value"), v);
            return;
        }
        break;
    default:
        break;
    }
    Mismatch(instance, propName);
}

void TCustomObjectDeserializer::SetBooleanValue(TObject* instance, const std::string& propName, bool value) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr || !Writable(*prop))
        return;
    if (prop->Kind() == tkEnumeration) {
        // Stored by name, so the property's enumeration is asked for "True" or "False" instead of
        // being given a bare ordinal.
        SetEnumProp(instance, *prop, value ? "True" : "False");
        return;
    }
    if (prop->Kind() == tkClass && prop->TypeName() == "BooleanNullable") {
        TObject* w = Wrapper(instance, *prop, propName);
        SetEnumProp(w, FindPropInfo(w, "Value"), value ? "True" : "False");
        return;
    }
    Mismatch(instance, propName);
}

// Null has a meaning for two kinds of property. A class property is marked null, given a wrapper
// or cleared, and a dynamic array is emptied; integers, strings, floats and other kinds have no
// null and end in Mismatch.
void TCustomObjectDeserializer::SetNullValue(TObject* instance, const std::string& propName) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr || !Writable(*prop))
        return;
    if (prop->Kind() == tkClass) {
        const TClassInfo* declared = DeclaredClass(*prop);
        const bool nullable = declared != nullptr && declared->InheritsFrom("TNullable");
        // Three outcomes follow: an empty nullable property gets a wrapper, a held wrapper is
        // flagged null, and another held object is replaced by nullptr. An empty property of a
        // plain class is already null and needs nothing.
        TObject* held = GetObjectProp(instance, *prop);
        if (held == nullptr) {
            if (nullable)
                Wrapper(instance, *prop, propName);
        } else if (nullable) {
            // The wrapper stays in place and only its flag changes, so code that holds a pointer
            // to it isn't left with a freed object.
            SetOrdProp(held, FindPropInfo(held, "IsNull"), 1);
        } else {
            // An owning property frees the object; one that only refers to an object
            // owned elsewhere lets go of it.
            SetObjectProp(instance, *prop, nullptr);
        }
        return;
    }
    if (prop->Kind() == tkDynArray) {
        void* array = GetPropField(instance, *prop);
        if (array == nullptr)
            Mismatch(instance, propName);
        DynArraySetLength(*prop->PropType, array, 0);
        return;
    }
    Mismatch(instance, propName);
}

// Refuses null as an array element for every property, unknown names included, because it looks
// nothing up before throwing.
void TCustomObjectDeserializer::SetNullItem(TObject* instance, const std::string& propName, int32_t) {
    Mismatch(instance, propName);
}

// Makes the object that a JSON object is read into. Unlike Wrapper it does not reuse what the
// property holds: each call stores a new object. A null result means the name is unknown, and
// callers then read the nested members with a null target, which discards them.
TObject* TCustomObjectDeserializer::CreatePropertyObject(TObject* instance, const std::string& propName) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr)
        return nullptr;
    if (prop->Kind() != tkClass || !prop->OwnsObject)
        Mismatch(instance, propName);
    const TClassInfo* declared = DeclaredClass(*prop);
    if (declared == nullptr || !HasFamily(*declared) || !declared->CanCreate())
        throw JSONException(SJSONInternalError);
    // The new object is stored before its members are read. If reading them fails later, it
    // already has an owner and nothing has to be cleaned up here.
    std::unique_ptr<TObject> made = declared->Create();
    TObject* raw = made.get();
    SetObjectProp(instance, *prop, made.release());
    return raw;
}

// Adds one item for a JSON object found inside an array. Items are appended and existing ones are
// not cleared, so a list that already held 2 items has 5 after an array of 3 objects. As with
// CreatePropertyObject, null means an unknown name.
TObject* TCustomObjectDeserializer::CreateListItem(TObject* instance, const std::string& propName) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop == nullptr)
        return nullptr;
    if (prop->Kind() != tkClass)
        Mismatch(instance, propName);
    const TClassInfo* declared = DeclaredClass(*prop);
    if (declared != nullptr && declared->InheritsFrom("TCollection")) {
        // The container itself is never created here, since the item has to go into an existing
        // one. A property still holding null throws SPropertyNotInitialized, so the owner's
        // constructor has to set it up.
        auto* collection = dynamic_cast<TCollection*>(GetObjectProp(instance, *prop));
        if (collection == nullptr)
            throw JSONException(FormatArgs, SPropertyNotInitialized, instance->ClassName(), propName);
        return collection->Add();
    }
    if (declared != nullptr && declared->InheritsFrom("TSerializedList")) {
        auto* list = dynamic_cast<TSerializedList*>(GetObjectProp(instance, *prop));
        if (list == nullptr)
            throw JSONException(FormatArgs, SPropertyNotInitialized, instance->ClassName(), propName);
        // The list names the class of its items, and CreateObject applies the same checks to it as
        // to a class given by the caller. The unique_ptr guards the item until the list takes it.
        std::unique_ptr<TObject> item = CreateObject(list->ItemClass());
        TObject* raw = item.get();
        list->Add(item.release());
        return raw;
    }
    throw JSONException(SJSONInternalError);
}

// Finds the slot for one array element, resizing the array to reach it, and reports the element
// type through elementType. Null is returned only for an unknown name; a property that isn't a
// usable array throws instead.
void* TCustomObjectDeserializer::GetArrayElement(TObject* instance, const std::string& propName,
                                                 int32_t index, const TTypeInfo*& elementType) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    // Set before the early return, so a caller doesn't see a stale type along with a null slot.
    elementType = nullptr;
    if (prop == nullptr)
        return nullptr;
    TObject* owner = instance;
    const TPropInfo* arrayProp = prop;
    // This wrapper keeps its array in its own "Value" property, so both the owner and the property
    // are switched to that inner pair. The rest of the method then treats both forms alike.
    if (prop->Kind() == tkClass && prop->TypeName() == "TIntArrNullable") {
        owner = Wrapper(instance, *prop, propName);
        arrayProp = &FindPropInfo(owner, "Value");
    }
    void* array = arrayProp->Kind() == tkDynArray ? GetPropField(owner, *arrayProp) : nullptr;
    if (array == nullptr)
        Mismatch(instance, propName);
    const TTypeInfo& type = *arrayProp->PropType;
    // The index counts elements already read, so the array grows with the input
    // (std::vector grows its capacity geometrically).
    DynArraySetLength(type, array, static_cast<size_t>(index) + 1);
    elementType = type.ElementType;
    // The address is taken after the resize, because growing may move the elements. It must be
    // used at once: the next call for this array can invalidate it.
    return DynArrayElement(type, array, static_cast<size_t>(index));
}

namespace {

// A wrapper in an array slot, created in the slot when it is empty.
TObject* SlotWrapper(void* at, const TTypeInfo& element) {
    // The cast has no check of its own. It holds because callers get here only for kinds where
    // ElementKind has matched the slot size with a unique_ptr and found a class to create from.
    auto* slot = static_cast<std::unique_ptr<TNullable>*>(at);
    if (*slot == nullptr) {
        std::unique_ptr<TObject> made = element.ClassType->Create();
        slot->reset(&dynamic_cast<TNullable&>(*made.release()));
    }
    return slot->get();
}

// The element kinds the item setters store, by the element type and its width.
enum TElementKind : uint8_t {
    ekNone,
    ekInt32,
    ekInt64,
    ekDateTime,
    ekDouble,
    ekByte,
    ekIntNullable,
    ekDoubleNullable,
    ekBoolNullable
};

// Type and width must both fit, because the stores that follow are raw copies. An integer element
// of 2 bytes gives ekNone and so a mismatch, where a 4-byte store would run into its neighbour.
TElementKind ElementKind(const TTypeInfo* element, int32_t size) {
    if (element == nullptr)
        return ekNone;
    switch (element->Kind) {
    case tkInteger:
        return size == 4 ? ekInt32 : ekNone;
    case tkInt64:
        return size == 8 ? ekInt64 : ekNone;
    case tkFloat:
        if (size != 8)
            return ekNone;
        // Dates and plain floats share a representation but not their input: only ekDateTime
        // accepts a JSON string.
        return element->Name == "TDateTime" ? ekDateTime : ekDouble;
    case tkEnumeration:
        return size == 1 ? ekByte : ekNone;
    case tkClass:
        if (size != sizeof(std::unique_ptr<TNullable>) || element->ClassType == nullptr)
            return ekNone;
        if (element->Name == "IntegerNullable")
            return ekIntNullable;
        if (element->Name == "DoubleNullable")
            return ekDoubleNullable;
        if (element->Name == "BooleanNullable")
            return ekBoolNullable;
        return ekNone;
    default:
        return ekNone;
    }
}

// For the wrapper form the property's own type is a class and says nothing about the elements, so
// the width of its integers is given directly. Zero, for a missing type, matches no kind in
// ElementKind.
int32_t ElementSize(TObject* instance, const std::string& propName) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop != nullptr && prop->Kind() == tkClass && prop->TypeName() == "TIntArrNullable")
        return sizeof(int32_t);
    return prop != nullptr && prop->PropType ? prop->PropType->ElementSize : 0;
}

} // namespace

// String elements go one of two ways: lines appended to a TStrings property, or dates stored into
// an array. The TStrings case must come first, since GetArrayElement would reject its class kind
// as a mismatch.
void TCustomObjectDeserializer::SetStringItem(TObject* instance, const std::string& propName, int32_t index,
                                              const std::string& value) {
    const TPropInfo* prop = GetPropInfo(instance, propName);
    if (prop != nullptr && prop->Kind() == tkClass) {
        const TClassInfo* declared = DeclaredClass(*prop);
        if (declared != nullptr && declared->InheritsFrom("TStrings")) {
            auto* lines = dynamic_cast<TStrings*>(GetObjectProp(instance, *prop));
            if (lines == nullptr) {
                // A missing line list can be created only where the property will own it.
                if (!prop->OwnsObject)
                    Mismatch(instance, propName);
                auto made = std::make_unique<TStringList>();
                lines = made.get();
                SetObjectProp(instance, *prop, made.release());
            }
            // The index is not used here: lines follow the order of the array and come after lines
            // the list already had.
            lines->Add(value);
            return;
        }
    }
    const TTypeInfo* element = nullptr;
    void* at = GetArrayElement(instance, propName, index, element);
    if (at == nullptr)
        return;
    if (ElementKind(element, ElementSize(instance, propName)) != ekDateTime)
        Mismatch(instance, propName);
    StoreElement<double>(at, ParseISODateTime(value));
}

// Element counterpart of SetNumberValue. The slot exists before the text is converted, and each
// kind picks the conversion that matches its width.
void TCustomObjectDeserializer::SetNumberItem(TObject* instance, const std::string& propName, int32_t index,
                                              const std::string& text) {
    const TTypeInfo* element = nullptr;
    void* at = GetArrayElement(instance, propName, index, element);
    if (at == nullptr)
        return;
    switch (ElementKind(element, ElementSize(instance, propName))) {
    case ekInt32:
        StoreElement<int32_t>(at, ToInt32(text));
        break;
    case ekInt64:
        StoreElement<int64_t>(at, ToInt64(text));
        break;
    // A number given for a date element is stored as it is, with no date parsing, just as
    // SetNumberValue treats a date property.
    case ekDateTime:
    case ekDouble:
        StoreElement<double>(at, ToDouble(text));
        break;
    case ekIntNullable: {
        // Converted first, so that text which isn't a number throws before a wrapper is created in
        // the slot.
        const int64_t v = ToInt64(text);
        TObject* w = SlotWrapper(at, *element);
        SetOrdProp(w, FindPropInfo(w, "Value"), v);
        break;
    }
    case ekDoubleNullable: {
        const double v = ToDouble(text);
        TObject* w = SlotWrapper(at, *element);
        SetFloatProp(w, FindPropInfo(w, "Value"), v);
        break;
    }
    default:
        Mismatch(instance, propName);
    }
}

// Accepts one-byte enumeration elements, stored as 1 or 0, and Boolean wrappers. Numeric elements
// are refused rather than given 1 or 0.
void TCustomObjectDeserializer::SetBooleanItem(TObject* instance, const std::string& propName, int32_t index,
                                               bool value) {
    const TTypeInfo* element = nullptr;
    void* at = GetArrayElement(instance, propName, index, element);
    if (at == nullptr)
        return;
    switch (ElementKind(element, ElementSize(instance, propName))) {
    case ekByte:
        StoreElement<uint8_t>(at, value ? 1 : 0);
        break;
    case ekBoolNullable: {
        TObject* w = SlotWrapper(at, *element);
        SetEnumProp(w, FindPropInfo(w, "Value"), value ? "True" : "False");
        break;
    }
    default:
        Mismatch(instance, propName);
    }
}

// ---- TTextToObjectDeserializer ---------------------------------------------------------------

TTextToObjectDeserializer::TTextToObjectDeserializer() = default;
TTextToObjectDeserializer::~TTextToObjectDeserializer() = default;

void TTextToObjectDeserializer::Start(const std::string& text) {
    // The reader is kept from call to call.
    if (FReader == nullptr)
        FReader = std::make_unique<TJSONTextReader>();
    // FDepth is reset as well, so each call starts with the full nesting allowance.
    FReader->SetText(text);
    FReader->BeginRead();
    FDepth = 0;
}

std::unique_ptr<TObject> TTextToObjectDeserializer::ToObject(const std::string& text,
                                                             const TClassInfo* aClass) {
    Start(text);
    // A guard object, so that EndRead runs on a normal return and also when a token, a conversion
    // or a setter throws. It refers to the reader, which is why Start has to come first.
    struct TEnd {
        TJSONTextReader& Reader;
        ~TEnd() { Reader.EndRead(); }
    } end{*FReader};
    // The top-level tag is checked before the object is created, so text that holds an array or a
    // bare value fails without creating anything.
    if (FReader->ReadTag() != jtObject)
        throw JSONException(SNotObject);
    std::unique_ptr<TObject> obj = CreateObject(aClass);
    TLevel level(*this);
    ReadObject(obj.get());
    return obj;
}

// Reads a top-level array whose elements must all be objects of one class: for [{"a":1}, 5] the
// first item is read, then the 5 throws SNotList. The list under construction is freed with the
// items it has received.
std::unique_ptr<TSerializedList> TTextToObjectDeserializer::ToList(const std::string& text,
                                                                   TSerializedClass itemClass) {
    Start(text);
    struct TEnd {
        TJSONTextReader& Reader;
        ~TEnd() { Reader.EndRead(); }
    } end{*FReader};
    if (FReader->ReadTag() != jtArray)
        throw JSONException(SNotList);
    auto list = std::make_unique<TSerializedList>(itemClass);
    TLevel level(*this);
    for (;;) {
        const TQvJSONTag tag = FReader->ReadTag();
        if (tag == jtComma)
            continue;
        if (tag == jtArrayEnd)
            break;
        if (tag != jtObject)
            throw JSONException(SNotList);
        std::unique_ptr<TObject> item = CreateObject(itemClass);
        // Each item takes a level of its own on top of the array's and gives it back at the end of
        // the pass, so the depth grows with nesting and not with the number of items.
        TLevel inner(*this);
        ReadObject(item.get());
        // Handed over only once it is fully read. If ReadObject throws, the unique_ptr still owns
        // the item and frees it.
        list->Add(item.release());
    }
    return list;
}

// Reads pairs until jtObjectEnd follows one or ReadPair reports that there is none. For
// {"a":1,"b":2} the tag after 1 is not jtObjectEnd, so a second pair is read; the tag after 2 ends
// the loop. The instance may be null, and the members are then read and dropped.
void TTextToObjectDeserializer::ReadObject(TObject* instance) {
    while (ReadPair(instance))
        if (FReader->ReadTag() == jtObjectEnd)
            break;
}

bool TTextToObjectDeserializer::ReadPair(TObject* instance) {
    std::string name;
    int32_t size = 0;
    // Names are decoded like every string, so a name another producer escaped still
    // finds its property.
    FReader->ReadString(name, false, true, size);
    if (name.empty() || !FReader->ReadValueSeparator())
        return false;
    const TQvJSONTag tag = FReader->ReadTag();
    if (tag == jtNone)
        return false;
    // The index -1 marks the value of a pair. An array passes positions from 0 up, and the sign is
    // what later selects the property setters or the item setters.
    ReadValue(tag, instance, name, -1);
    return true;
}

// Sends one value to its setter by tag. A null instance means that the value belongs to an unknown
// property: it still has to be read, but is not stored.
void TTextToObjectDeserializer::ReadValue(TQvJSONTag tag, TObject* instance, const std::string& propName,
                                          int32_t index) {
    switch (tag) {
    case jtObject:
        ReadObjectValue(instance, propName, index);
        break;
    case jtArray:
        ReadArrayValue(instance, propName);
        break;
    case jtString: {
        std::string value;
        int32_t size = 0;
        // Read before the null test on purpose. Without it the reader would stay in front of the
        // skipped value, and the next tag would be taken from the wrong place. Numbers and
        // Booleans follow the same order.
        FReader->ReadString(value, false, true, size);
        if (instance == nullptr)
            break;
        if (index < 0)
            SetStringValue(instance, propName, value);
        else
            SetStringItem(instance, propName, index, value);
        break;
    }
    case jtNumber: {
        std::string text;
        TQvJSONTag kind = jtNone;
        FReader->ReadNumber(text, kind);
        if (instance == nullptr)
            break;
        if (index < 0)
            SetNumberValue(instance, propName, text);
        else
            SetNumberItem(instance, propName, index, text);
        break;
    }
    case jtBoolean: {
        const bool value = FReader->ReadBoolean();
        if (instance == nullptr)
            break;
        if (index < 0)
            SetBooleanValue(instance, propName, value);
        else
            SetBooleanItem(instance, propName, index, value);
        break;
    }
    case jtNull:
        if (instance == nullptr)
            break;
        if (index >= 0)
            SetNullItem(instance, propName, index);
        SetNullValue(instance, propName);
        break;
    default:
        throw JSONException(SJSONInternalError);
    }
}

void TTextToObjectDeserializer::ReadObjectValue(TObject* instance, const std::string& propName,
                                                int32_t index) {
    // Taken even when the object is being skipped, so unknown properties can't nest deeper than
    // known ones.
    TLevel level(*this);
    TObject* child = nullptr;
    if (instance != nullptr)
        child = index < 0 ? CreatePropertyObject(instance, propName) : CreateListItem(instance, propName);
    // A null child, from an unknown name or from a parent already being skipped, makes ReadObject
    // consume the whole nested object without storing it.
    ReadObject(child);
}

// Passes the elements on under the array's own property name, with their positions. Only elements
// advance the index, not commas: in [7,8] the 7 has index 0 and the 8 has index 1.
void TTextToObjectDeserializer::ReadArrayValue(TObject* instance, const std::string& propName) {
    TLevel level(*this);
    int32_t index = 0;
    for (;;) {
        const TQvJSONTag tag = FReader->ReadTag();
        if (tag == jtNone || tag == jtArrayEnd)
            break;
        if (tag == jtComma)
            continue;
        ReadValue(tag, instance, propName, index);
        ++index;
    }
}

// ---- TJSONToObjectDeserializer --------------------------------------------------------------------

std::unique_ptr<TObject> TJSONToObjectDeserializer::ToObject(const TQvJSONValue* json,
                                                             const TClassInfo* objClass) {
    // The cast also yields null for a null json, so a missing tree and a tree of another kind are
    // refused by the same test.
    const auto* object = dynamic_cast<const TQvJSONObject*>(json);
    if (object == nullptr)
        throw ArgumentException(SNotObject);
    std::unique_ptr<TObject> obj = CreateObject(objClass);
    // Reset before the first TLevel. A TLevel raises the count, so doing this later would lose the
    // outermost level.
    FDepth = 0;
    TLevel level(*this);
    ReadObject(obj.get(), object);
    return obj;
}

void TJSONToObjectDeserializer::ReadObject(TObject* obj, const TQvJSONObject* json) {
    const auto& pairs = json->Pairs();
    // Members not yet built are read straight from the tape. The empty name passed along is not
    // needed, because the entries of an object bring their own names.
    if (const TJSONTape* tape = pairs.CompactTape()) {
        ReadCompactMembers(obj, *tape, tape->Members(pairs), std::string());
        return;
    }
    for (int32_t i = 0; i < pairs.Count(); ++i) {
        const TQvJSONPair* pair = pairs[i];
        // A pair without a value node is skipped, leaving its property as it was; an explicit JSON
        // null has a node and reaches SetNullValue.
        if (pair->Value() != nullptr)
            ReadValue(obj, pair->NameText(), pair->Value(), -1);
    }
}

void TJSONToObjectDeserializer::ReadValue(TObject* obj, const std::string& name, const TQvJSONValue* json,
                                          int32_t index) {
    // The order of these tests matters. A number node also passes the string test, which
    // JSONValueToVariant makes use of, so numbers must be tried before strings or they would reach
    // the string setters.
    if (const auto* object = dynamic_cast<const TQvJSONObject*>(json)) {
        TLevel level(*this);
        TObject* target = nullptr;
        if (obj != nullptr)
            target = index < 0 ? CreatePropertyObject(obj, name) : CreateListItem(obj, name);
        ReadObject(target, object);
    } else if (const auto* array = dynamic_cast<const TQvJSONArray*>(json)) {
        TLevel level(*this);
        const auto& elements = array->Elements();
        if (const TJSONTape* tape = elements.CompactTape()) {
            // The array's name goes along because its entries have none; each element is stored
            // under this name with a counted index.
            ReadCompactMembers(obj, *tape, tape->Members(elements), name);
            return;
        }
        for (int32_t i = 0; i < elements.Count(); ++i)
            ReadValue(obj, name, elements[i], i);
    } else if (const auto* number = dynamic_cast<const TQvJSONNumber*>(json)) {
        if (obj == nullptr)
            return;
        if (index < 0)
            SetNumberValue(obj, name, number->GetValue());
        else
            SetNumberItem(obj, name, index, number->GetValue());
    } else if (const auto* string = dynamic_cast<const TQvJSONString*>(json)) {
        if (obj == nullptr)
            return;
        if (index < 0)
            SetStringValue(obj, name, string->GetValue());
        else
            SetStringItem(obj, name, index, string->GetValue());
    } else if (const auto* boolean = dynamic_cast<const TQvJSONBoolean*>(json)) {
        if (obj == nullptr)
            return;
        if (index < 0)
            SetBooleanValue(obj, name, boolean->Value());
        else
            SetBooleanItem(obj, name, index, boolean->Value());
    } else if (dynamic_cast<const TQvJSONNull*>(json) != nullptr) {
        if (obj == nullptr)
            return;
        if (index < 0)
            SetNullValue(obj, name);
        else
            SetNullItem(obj, name, index);
    } else if (obj != nullptr) {
        // The other BSON kinds go as their text.
        if (index < 0)
            SetStringValue(obj, name, json->GetAsString());
        else
            SetStringItem(obj, name, index, json->GetAsString());
    }
}

// What ReadObject and ReadValue do with nodes, done on the entries of members not yet
// built: a tree read from text fills objects without ever building its nodes.
void TJSONToObjectDeserializer::ReadCompactMembers(TObject* obj, const TJSONTape& tape,
                                                   TJSONTapeCursor cursor, const std::string& arrayName) {
    std::string_view name;
    TJSONTapeValue value;
    int32_t index = 0;
    while (tape.Next(cursor, name, value)) {
        // The cursor tells whether it walks an object or an array. Object members use their own
        // name and index -1, array elements share arrayName and count up from 0.
        if (cursor.Pairs)
            ReadCompactValue(obj, tape, tape.TextOf(name), value, -1);
        else
            ReadCompactValue(obj, tape, arrayName, value, index++);
    }
}

// Handles containers and built nodes first and plain values in a second switch. Containers are
// walked even with a null target, so the depth limit covers ignored parts too.
void TJSONToObjectDeserializer::ReadCompactValue(TObject* obj, const TJSONTape& tape, const std::string& name,
                                                 const TJSONTapeValue& value, int32_t index) {
    switch (value.Tag) {
    case jtObject: {
        TLevel level(*this);
        TObject* target = nullptr;
        if (obj != nullptr)
            target = index < 0 ? CreatePropertyObject(obj, name) : CreateListItem(obj, name);
        ReadCompactMembers(target, tape, tape.Members(value), std::string());
        return;
    }
    case jtArray: {
        TLevel level(*this);
        ReadCompactMembers(obj, tape, tape.Members(value), name);
        return;
    }
    // This entry refers to a node that has already been built, so the node route takes over with
    // the same name and index.
    case jtNone:
        ReadValue(obj, name, value.Node, index);
        return;
    default:
        break;
    }
    if (obj == nullptr)
        return;
    switch (value.Tag) {
    // Number text is handed on as it stands, while names and strings go through tape.TextOf to get
    // their actual text.
    case jtNumber:
        if (index < 0)
            SetNumberValue(obj, name, std::string(value.Text));
        else
            SetNumberItem(obj, name, index, std::string(value.Text));
        break;
    case jtString:
        if (index < 0)
            SetStringValue(obj, name, tape.TextOf(value.Text));
        else
            SetStringItem(obj, name, index, tape.TextOf(value.Text));
        break;
    case jtBoolean:
        if (index < 0)
            SetBooleanValue(obj, name, value.Boolean);
        else
            SetBooleanItem(obj, name, index, value.Boolean);
        break;
    // Objects, arrays and built nodes returned earlier, so an entry still left here is stored as
    // null.
    default:
        if (index < 0)
            SetNullValue(obj, name);
        else
            SetNullItem(obj, name, index);
        break;
    }
}

// Turns one JSON value into a Variant of the requested type. Each case tries the node class that
// matches exactly, then falls back to parsing text where it can, and otherwise throws an error
// naming the class it expected.
void TJSONToObjectDeserializer::JSONValueToVariant(Variant& value, const TQvJSONValue* json, TVarType varType,
                                                   const TClassInfo* objClass) {
    // Tested before the type is looked at, so a JSON null gives a null Variant for every varType,
    // varString and varByRef included.
    if (dynamic_cast<const TQvJSONNull*>(json) != nullptr) {
        value = Variant::Null();
        return;
    }
    const char* expected = nullptr;
    // Captures expected by reference, so the message names whatever the current case assigned. It
    // has to be assigned before fail is called.
    auto fail = [&]() { TokenTypeError(json, expected); };
    const auto* string = dynamic_cast<const TQvJSONString*>(json);
    // Tells real numbers from quoted ones: the string "12" is refused where an integer is asked
    // for. It also guards the calls to string->GetValue() below, which rely on these nodes being
    // readable as strings.
    const bool numberText = dynamic_cast<const TQvJSONNumber*>(json) != nullptr ||
                            dynamic_cast<const TQvJSONDecimal128*>(json) != nullptr;
    switch (varType) {
    case varNull:
        TokenTypeError(json, "TQvJSONNull");
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord: {
        expected = "TQvJSONInt32";
        if (const auto* i = dynamic_cast<const TQvJSONInt32*>(json)) {
            value = Variant(i->Value());
            return;
        }
        // A number held in another node class is accepted if its text is a 32-bit integer: 12
        // passes, 1.5 and 3000000000 fail.
        int32_t v = 0;
        if (!numberText || !TryStrToInt(string->GetValue(), v))
            fail();
        value = Variant(v);
        return;
    }
    case varSingle:
    case varDouble:
    case varCurrency: {
        expected = "TQvJSONDouble";
        if (const auto* d = dynamic_cast<const TQvJSONDouble*>(json)) {
            value = Variant(d->Value());
            return;
        }
        // Parsed with FFormatSettings, so the decimal point is read the same way as for
        // properties.
        double v = 0;
        if (!numberText || !TryStrToFloat(string->GetValue(), v, FFormatSettings))
            fail();
        value = Variant(v);
        return;
    }
    case varDate: {
        expected = "TQvJSONDateTime";
        if (const auto* d = dynamic_cast<const TQvJSONDateTime*>(json)) {
            value = Variant::FromDate(d->Value());
            return;
        }
        if (string == nullptr)
            fail();
        const std::string text = string->GetValue();
        double v = 0;
        // ISO text is tried first. Only a conversion error leads to the second attempt, which uses
        // the default settings; other exceptions pass through. If both fail, the error names
        // TQvJSONDateTime.
        try {
            v = ParseISODateTime(text);
        } catch (const EConvertError&) {
            if (!TryStrToDateTime(text, v, DefaultFormatSettings()))
                fail();
        }
        value = Variant::FromDate(v);
        return;
    }
    case varBoolean:
        expected = "TQvJSONBoolean";
        if (const auto* b = dynamic_cast<const TQvJSONBoolean*>(json)) {
            value = Variant(b->Value());
            return;
        }
        TokenTypeError(json, expected);
    case varInt64:
    case varUInt64: {
        expected = "TQvJSONInt64";
        // Integer nodes of either size are taken directly, without going through text. Other
        // numbers must have text that parses as a signed 64-bit integer.
        if (const auto* i = dynamic_cast<const TQvJSONInt32*>(json)) {
            value = Variant(i->Value());
            return;
        }
        if (const auto* i = dynamic_cast<const TQvJSONInt64*>(json)) {
            value = Variant(i->Value());
            return;
        }
        int64_t v = 0;
        if (!numberText || !TryStrToInt64(string->GetValue(), v))
            fail();
        value = Variant(v);
        return;
    }
    case varString:
        // The one case that accepts every kind of node: strings give their value, the rest their
        // text form.
        value = Variant(string != nullptr ? string->GetValue() : json->GetAsString());
        return;
    case varByRef: {
        expected = "TQvJSONObject";
        if (dynamic_cast<const TQvJSONObject*>(json) == nullptr)
            fail();
        // The object is built completely before it is released into the Variant, so a failure
        // while reading frees it and leaves value untouched. Afterwards the Variant carries a bare
        // pointer that this method no longer frees.
        std::unique_ptr<TObject> obj = ToObject(json, objClass);
        value = Variant::FromRef(varEmpty, obj.release());
        return;
    }
    default:
        expected = "TQvJSONString";
        if (string == nullptr)
            fail();
        value = Variant(string->GetValue());
        return;
    }
}

} // namespace tessaly
