#pragma once
// Published properties of plain objects as JSON: the nullable value wrappers, the base
// classes of plain data objects and their lists, the date-time text both ways, and the
// object serializer that writes objects, lists and single Variants through a JSON
// writer. The wrappers and base classes are registered with the property reflection
// (runtime/RtlTypeInfo.h) by this unit's initialisation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlTypeInfo.h"
#include "runtime/RtlVariant.h"
#include "json/HxJson.h"
#include "json/HxJsonTape.h"

namespace tessaly {

namespace HxJsonSerializatorConsts {
constexpr const char* SCannotSerialize = "Can not serialize %s.%s";
constexpr const char* SCannotDeserialize = "Can not deserialize the %s class";
constexpr const char* SDataMismatch = "Data mismatch for property %s.%s";
constexpr const char* SPropertyNotInitialized = "Property %s.%s is not initialized";
constexpr const char* SJSONInternalError = "JSON deserializer internal error";
constexpr const char* SNotObject = "JSON is not an object declaration";
constexpr const char* SNotList = "JSON is not an object array declaration";
constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* SUnexpectedJSONTokenType = "Unexpected JSON token type '%s'. Expected a %s type";
} // namespace HxJsonSerializatorConsts

// ---- Dates and arrays ------------------------------------------------------------------

// "yyyy-mm-ddThh:nn:ss.zzz", the milliseconds included; EConvertError outside years
// 1..9999.
std::string FormatISODateTime(TDateTime value);
// The inverse: fields at fixed places (year 1-4, month 6-7, day 9-10, hours 12-13,
// minutes 15-16, seconds 18-19; the separators between them are not looked at), then
// an optional fraction of a second after position 19, of which the first three digits
// count. A zone designator after it is ignored: these date-times carry no zone. Empty
// text gives 0; a field that is no integer (every text shorter than 19 characters) and
// a date or time out of range raise EConvertError.
TDateTime ParseISODateTime(std::string_view text);

template <class T> int32_t DynArrayLength(const std::vector<T>& a) {
    return static_cast<int32_t>(a.size());
}

// ---- Nullable wrappers -----------------------------------------------------------------

// A property value that can also be null. A new wrapper is null and holds its type's
// default; leaving the null state starts again from the default, entering it keeps the
// stored value readable. Published: IsNull (Boolean) and, in each subclass, Value.
class TNullable : public TObject {
    TESSALY_CLASS(TNullable, TObject)
public:
    TNullable() = default;
    TNullable(const TNullable&) = delete;
    TNullable& operator=(const TNullable&) = delete;

    bool IsNull() const { return GetIsNull(); }
    virtual bool GetIsNull() const { return FIsNull; }
    void SetIsNull(bool value);

protected:
    virtual void ClearValue() = 0;
    bool FIsNull = true;
};

// The scalar wrappers: writing a value makes the wrapper non-null; writing the value it
// already holds while non-null changes nothing.
template <class T> class TNullableValue : public TNullable {
public:
    const T& Value() const { return FValue; }
    void SetValue(const T& value) {
        if (!GetIsNull() && FValue == value)
            return;
        SetIsNull(false);
        FValue = value;
    }

protected:
    void ClearValue() override { FValue = T(); }
    void AssignFrom(const TNullableValue* source) {
        if (source == nullptr) {
            FIsNull = true;
            return;
        }
        FIsNull = source->FIsNull;
        FValue = source->FValue;
    }
    T FValue = T();
};

class IntegerNullable : public TNullableValue<int64_t> {
    TESSALY_CLASS(IntegerNullable, TNullable)
public:
    void Assign(const IntegerNullable* source) { AssignFrom(source); }
};

class DoubleNullable : public TNullableValue<double> {
    TESSALY_CLASS(DoubleNullable, TNullable)
public:
    void Assign(const DoubleNullable* source) { AssignFrom(source); }
};

class BooleanNullable : public TNullableValue<bool> {
    TESSALY_CLASS(BooleanNullable, TNullable)
public:
    void Assign(const BooleanNullable* source) { AssignFrom(source); }
};

class StringNullable : public TNullableValue<std::string> {
    TESSALY_CLASS(StringNullable, TNullable)
public:
    void Assign(const StringNullable* source) { AssignFrom(source); }
};

class DateTimeNullable : public TNullableValue<TDateTime> {
    TESSALY_CLASS(DateTimeNullable, TNullable)
public:
    void Assign(const DateTimeNullable* source) { AssignFrom(source); }
};

// Null exactly while its array is empty; Value is written in place.
class TIntArrNullable : public TNullable {
    TESSALY_CLASS(TIntArrNullable, TNullable)
public:
    bool GetIsNull() const override { return FValue.empty(); }
    const TIntArr& Value() const { return FValue; }
    TIntArr& Value() { return FValue; }
    void SetValue(const TIntArr& value) { FValue = value; }
    void Assign(const TIntArrNullable* source);

protected:
    void ClearValue() override { FValue.clear(); }

private:
    friend void RegisterJsonSerializatorClasses();
    TIntArr FValue;
};

// An array of wrappers (elements of the classes IntegerNullable, DoubleNullable or
// BooleanNullable): each slot owns its wrapper.
using TNullableArr = std::vector<std::unique_ptr<TNullable>>;

// ---- Plain data objects ----------------------------------------------------------------

// Base of the plain data classes whose published properties JSON fills and writes;
// registered classes derive from it with a constructor of no arguments.
class TSerializedObject : public TObject {
    TESSALY_CLASS(TSerializedObject, TObject)
public:
    TSerializedObject() = default;
};

// The class reference of a plain data class.
using TSerializedClass = const TClassInfo*;

// A list of plain data objects that owns them: an item deleted, cleared or left in the
// list when it is destroyed is freed; an extracted one is not.
class TSerializedList : public TList {
    TESSALY_CLASS(TSerializedList, TList)
public:
    explicit TSerializedList(TSerializedClass itemClass) : FItemClass(itemClass) {}
    ~TSerializedList() override;

    TSerializedClass ItemClass() const { return FItemClass; }
    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool value) { FOwnsObjects = value; }
    TObject* Item(int index) const { return static_cast<TObject*>(Items(index)); }

protected:
    void Notify(void* item, TListNotification action) override;

private:
    bool FOwnsObjects = true;
    TSerializedClass FItemClass;
};

// ---- The object serializer ----------------------------------------------------------------

// Writes objects by their published properties, lists of objects and single Variants
// as JSON text. Properties are written in index order, every published one: integers,
// 64-bit integers and floats as numbers (an unsigned 32-bit value exactly), the type
// "boolean" as true/false, other enumerations as their ordinal, "TDateTime" as
// FormatISODateTime text, strings and names escaped, plain data objects as nested
// objects, string lists, object lists and dynamic arrays as arrays, nullable wrappers
// as their value or null. Nested objects and arrays are bounded by MaxDepth, so an
// object that reaches itself raises instead of recursing without end. Failures raise
// JSONException "Can not serialize %s.%s"; the writer then holds the partial output.
//
// The writer is the serializer's own (ObjectToJSON, ListToJSON: a TJSONTextWriter kept
// between calls and cleared for each) or the caller's (SerializeValue, SerializeObject:
// borrowed, never freed; a later ObjectToJSON clears and reuses it, so a lent writer
// must live as long as the serializer or until another writer takes its place).
class TObjectSerializer : public TObject {
    TESSALY_CLASS(TObjectSerializer, TObject)
public:
    TObjectSerializer() = default;
    ~TObjectSerializer() override;
    TObjectSerializer(const TObjectSerializer&) = delete;
    TObjectSerializer& operator=(const TObjectSerializer&) = delete;

    int32_t MaxDepth() const { return FMaxDepth; }
    void SetMaxDepth(int32_t value) { FMaxDepth = CheckedJSONMaxDepth(value); }
    TCustomJSONWriter* Writer() const { return FWriter; }
    bool OwnsWriter() const { return FOwnsWriter; }

    // {} for nil.
    std::string ObjectToJSON(const TObject* obj);
    // An array of the list's items as objects ({} for a nil item).
    std::string ListToJSON(const TList* list);
    // One value into the caller's writer. An object travels in a Variant of type
    // exactly 0x4000 (Variant::FromRef(varEmpty, obj)).
    void SerializeValue(TCustomJSONWriter* writer, const Variant& value);
    void SerializeObject(TCustomJSONWriter* writer, const TObject* obj);

private:
    void CheckWriter();
    void FreeWriter();
    void Borrow(TCustomJSONWriter* writer);
    std::string TextOfWriter();
    void WriteVariant(const Variant& value);
    void WriteObject(const TObject* obj);
    void WriteProperty(const TObject* obj, const TPropInfo& prop);
    void WriteNullable(const TObject* owner, const TPropInfo& prop, const TObject* wrapper);
    void WriteArray(const TObject* obj, const TPropInfo& prop);
    void WriteDynArray(const TObject* obj, const TPropInfo& prop);
    void WritePropertyName(const std::string& name, bool escape);
    void EnterLevel(const TObject* obj, const std::string& propName);
    [[noreturn]] void CannotSerialize(const TObject* obj, const std::string& name) const;

    TCustomJSONWriter* FWriter = nullptr;
    bool FOwnsWriter = false;
    int32_t FMaxDepth = DefaultJSONMaxDepth;
    int32_t FDepth = 0;
};

// ---- The object deserializers ----------------------------------------------------------------

// What both front ends share: creating objects by family (TComponent, TCollectionItem,
// TSerializedObject, TNullable, tested in that order, through the class's virtual
// constructor) and the setters that store one JSON value into one published property,
// by name or as element Index of an array property. A member name that matches no
// property is passed over; a value that does not fit its property raises JSONException
// "Data mismatch for property %s.%s" (class of the instance, the name as written).
// Number texts are converted with "." as the decimal separator whatever the process's
// settings; a text that is no number of the kind, or out of its range, raises
// EConvertError.
//
// Objects are only created into properties that own them: a property that refers to an
// object it does not own cannot be given a new one (data mismatch), and null sets it to
// nil without freeing what it referred to.
class TCustomObjectDeserializer : public TObject {
    TESSALY_CLASS(TCustomObjectDeserializer, TObject)
public:
    TCustomObjectDeserializer();

    // Nested objects and arrays, skipped ones included, beyond this many levels raise
    // JSONException "JSON nesting is deeper than %d levels".
    int32_t MaxDepth() const { return FMaxDepth; }
    void SetMaxDepth(int32_t value) { FMaxDepth = CheckedJSONMaxDepth(value); }

    // The root object of a call. No class: ArgumentException; a class of no family
    // (or one without a constructor): JSONException "Can not deserialize the %s class".
    std::unique_ptr<TObject> CreateObject(const TClassInfo* aClass);

    void SetStringValue(TObject* instance, const std::string& propName, const std::string& value);
    void SetStringItem(TObject* instance, const std::string& propName, int32_t index,
                       const std::string& value);
    void SetNumberValue(TObject* instance, const std::string& propName, const std::string& text);
    void SetNumberItem(TObject* instance, const std::string& propName, int32_t index,
                       const std::string& text);
    void SetBooleanValue(TObject* instance, const std::string& propName, bool value);
    void SetBooleanItem(TObject* instance, const std::string& propName, int32_t index, bool value);
    void SetNullValue(TObject* instance, const std::string& propName);
    // Always a data mismatch: an array property cannot hold a null element.
    [[noreturn]] void SetNullItem(TObject* instance, const std::string& propName, int32_t index);
    // The new object of an object member, stored through the property; nullptr when no
    // property has the name.
    TObject* CreatePropertyObject(TObject* instance, const std::string& propName);
    // A new item appended to the collection or object list the property holds; nullptr
    // when no property has the name.
    TObject* CreateListItem(TObject* instance, const std::string& propName);
    // Element `index` of an array property, the array set to index + 1 elements first
    // (so an array read in order ends as long as its JSON array); nullptr when no
    // property has the name.
    void* GetArrayElement(TObject* instance, const std::string& propName, int32_t index,
                          const TTypeInfo*& elementType);

protected:
    // One level deeper for the walk of a nested object or array.
    class TLevel {
    public:
        explicit TLevel(TCustomObjectDeserializer& owner);
        ~TLevel() { --FOwner.FDepth; }
        TLevel(const TLevel&) = delete;
        TLevel& operator=(const TLevel&) = delete;

    private:
        TCustomObjectDeserializer& FOwner;
    };

    int32_t ToInt32(const std::string& text) const;
    int64_t ToInt64(const std::string& text) const;
    double ToDouble(const std::string& text) const;
    [[noreturn]] void Mismatch(const TObject* instance, const std::string& propName) const;
    TObject* Wrapper(TObject* instance, const TPropInfo& prop, const std::string& propName);

    TFormatSettings FFormatSettings;
    int32_t FMaxDepth = DefaultJSONMaxDepth;
    int32_t FDepth = 0;
};

// Fills objects from JSON text read token by token. Member names are decoded like
// every string, compared on their first 255 characters without regard to ASCII case.
class TTextToObjectDeserializer : public TCustomObjectDeserializer {
    TESSALY_CLASS(TTextToObjectDeserializer, TCustomObjectDeserializer)
public:
    TTextToObjectDeserializer();
    ~TTextToObjectDeserializer() override;

    // A new object of the class filled from the JSON object in `text`; the text after
    // its closing brace is not looked at. JSONException "JSON is not an object
    // declaration" when the text starts with anything else.
    std::unique_ptr<TObject> ToObject(const std::string& text, const TClassInfo* aClass);
    // A new list of items of the class from a JSON array of objects; JSONException
    // "JSON is not an object array declaration" for anything else. Nothing created
    // survives a failure.
    std::unique_ptr<TSerializedList> ToList(const std::string& text, TSerializedClass itemClass);

private:
    void Start(const std::string& text);
    void ReadObject(TObject* instance);
    bool ReadPair(TObject* instance);
    void ReadValue(TQvJSONTag tag, TObject* instance, const std::string& propName, int32_t index);
    void ReadObjectValue(TObject* instance, const std::string& propName, int32_t index);
    void ReadArrayValue(TObject* instance, const std::string& propName);

    std::unique_ptr<TJSONTextReader> FReader;
};

// Fills objects from a value tree, and turns one JSON value into a Variant of a given
// type (the hub protocol binds invocation arguments, results and stream items with it).
class TJSONToObjectDeserializer : public TCustomObjectDeserializer {
    TESSALY_CLASS(TJSONToObjectDeserializer, TCustomObjectDeserializer)
public:
    // ArgumentException "JSON is not an object declaration" when `json` is no object.
    std::unique_ptr<TObject> ToObject(const TQvJSONValue* json, const TClassInfo* objClass);
    // Null gives Null for any type; otherwise the value converted to `varType` by its
    // class, InvalidDataException "Unexpected JSON token type '%s'. Expected a %s type"
    // when the class or its text does not fit. For 0x4000 `value` holds the new object
    // (Variant::FromRef(varEmpty, obj)), which then belongs to the caller.
    void JSONValueToVariant(Variant& value, const TQvJSONValue* json, TVarType varType,
                            const TClassInfo* objClass);

private:
    void ReadObject(TObject* obj, const TQvJSONObject* json);
    void ReadValue(TObject* obj, const std::string& name, const TQvJSONValue* json, int32_t index);
    // The same from the compact members of a tree read from text, building no nodes.
    void ReadCompactMembers(TObject* obj, const TJSONTape& tape, TJSONTapeCursor cursor,
                            const std::string& arrayName);
    void ReadCompactValue(TObject* obj, const TJSONTape& tape, const std::string& name,
                          const TJSONTapeValue& value, int32_t index);
};

// Registers the wrappers, TSerializedObject, TSerializedList, the deserializers and the
// "TIntArr" type with the property reflection (the unit's initialisation calls it; calling it again does
// nothing).
void RegisterJsonSerializatorClasses();
void HxJsonSerializatorInitialize();
void HxJsonSerializatorFinalize();

} // namespace tessaly
