/*
 * Writes objects as JSON by walking their published properties through reflection, and also holds
 * the date-time text conversions, the null wrappers, the owning list and the class registration.
 * Each public entry of the serializer first settles which writer to use and sets the depth to 0.
 * WriteObject then hands each property to WriteProperty, which picks the output by type kind and
 * comes back to WriteObject through nested objects and lists. The current writer and the depth
 * counter are shared by all these steps. Wrappers are read by property name, so the registration
 * has to run before one is serialized.
 */
#include "json/HxJsonSerializator.h"

#include <cstring>

#include "runtime/CLRClasses.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

using namespace HxJsonSerializatorConsts;

// ---- Dates ---------------------------------------------------------------------------

std::string FormatISODateTime(TDateTime value) {
    int year, month, day, hour, min, sec, msec;
    DecodeDateTime(value, year, month, day, hour, min, sec, msec);
    // Zero padding keeps each field at the fixed place where ParseISODateTime looks for it: year 5
    // gives "0005-03-07T09:04:02.050", so the month still starts at index 5.
    return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", year, month, day, hour, min, sec, msec);
}

namespace {

int IsoField(std::string_view text, size_t start, size_t count) {
    // substr throws std::out_of_range for a start beyond the end, so a missing field becomes empty
    // text and is left to TryStrToInt to judge.
    const std::string_view field = start < text.size() ? text.substr(start, count) : std::string_view();
    int32_t value = 0;
    if (!TryStrToInt(field, value))
        throw EConvertError(FormatArgs, SInvalidInteger, field);
    return value;
}

// Milliseconds of a fraction ".d", ".dd", ".ddd" (more digits are cut); 0 without one.
int IsoMilliseconds(std::string_view text) {
    // 21 is the 19 characters up to the seconds, the point and at least one more character.
    if (text.size() < 21 || text[19] != '.')
        return 0;
    int msec = 0;
    int digits = 0;
    // Stops at the third digit or at the first other character, so ".1239" gives 123 and the "Z"
    // in ".5Z" ends the number.
    for (size_t i = 20; i < text.size() && digits < 3 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        msec = msec * 10 + (text[i] - '0');
    // Scales a short fraction to thousandths: ".5" is read as 5 with one digit and becomes 500,
    // ".05" is read as 5 with two digits and becomes 50. With no digit at all the loop is skipped
    // and the result stays 0.
    for (; digits > 0 && digits < 3; ++digits)
        msec *= 10;
    return msec;
}

} // namespace

TDateTime ParseISODateTime(std::string_view text) {
    // The same 0 results from the text of day 0 at midnight, so a caller that must tell the two
    // apart has to test for empty text itself.
    if (text.empty())
        return 0;
    const int year = IsoField(text, 0, 4);
    const int month = IsoField(text, 5, 2);
    const int day = IsoField(text, 8, 2);
    const int hour = IsoField(text, 11, 2);
    const int min = IsoField(text, 14, 2);
    const int sec = IsoField(text, 17, 2);
    const TDateTime date = EncodeDate(year, month, day);
    // Before day 0 the time is subtracted: day -1 at 06:00 is -1 - 0.25 = -1.25, while adding
    // would give -0.75, a time on day 0.
    const TDateTime time = EncodeTime(hour, min, sec, IsoMilliseconds(text));
    // The fraction stays the time of day on both sides of day 0.
    return date >= 0 ? date + time : date - time;
}

// ---- Wrappers ----------------------------------------------------------------------------

void TNullable::SetIsNull(bool value) {
    // An unchanged state must return here: setting IsNull to false on a non-null IntegerNullable
    // holding 5 would otherwise reach ClearValue and reset it to 0.
    if (value == FIsNull)
        return;
    FIsNull = value;
    if (!value)
        ClearValue();
}

void TIntArrNullable::Assign(const TIntArrNullable* source) {
    if (source == nullptr) {
        FIsNull = true;
        return;
    }
    FIsNull = source->FIsNull;
    FValue = source->FValue;
}

// ---- Lists ------------------------------------------------------------------------------

TSerializedList::~TSerializedList() {
    // The base destructor cannot reach Notify: free the items here.
    Clear();
}

// Frees an item only on lnDeleted and only while the list owns its objects; after any other action
// the item lives on. Items must be stored as TObject pointers, since the cast from void* cannot
// adjust an address.
void TSerializedList::Notify(void* item, TListNotification action) {
    if (action == lnDeleted && FOwnsObjects)
        delete static_cast<TObject*>(item);
}

// ---- Registration ----------------------------------------------------------------------------

void RegisterJsonSerializatorClasses() {
    // No factory is given because ClearValue is pure virtual and TNullable cannot be created.
    // IsNull is bound to the accessor, which calls the virtual GetIsNull, so a subclass's own rule
    // for null is what reflection reports.
    RegisterClass<TNullable, TObject>(
        [](TClassBuilder<TNullable>& b) { b.Property("IsNull", &TNullable::IsNull, &TNullable::SetIsNull); });
    // WriteNullable finds "IsNull" and "Value" by these exact texts, here and in the wrappers
    // below, so a rename must be made in both places.
    RegisterClass<IntegerNullable, TNullable>(
        [](TClassBuilder<IntegerNullable>& b) {
            b.Property("Value", &IntegerNullable::Value, &IntegerNullable::SetValue);
        },
        DefaultFactory<IntegerNullable>());
    RegisterClass<DoubleNullable, TNullable>(
        [](TClassBuilder<DoubleNullable>& b) {
            b.Property("Value", &DoubleNullable::Value, &DoubleNullable::SetValue);
        },
        DefaultFactory<DoubleNullable>());
    RegisterClass<BooleanNullable, TNullable>(
        [](TClassBuilder<BooleanNullable>& b) {
            b.Property("Value", &BooleanNullable::Value, &BooleanNullable::SetValue);
        },
        DefaultFactory<BooleanNullable>());
    RegisterClass<StringNullable, TNullable>(
        [](TClassBuilder<StringNullable>& b) {
            b.Property("Value", &StringNullable::Value, &StringNullable::SetValue);
        },
        DefaultFactory<StringNullable>());
    RegisterClass<DateTimeNullable, TNullable>(
        [](TClassBuilder<DateTimeNullable>& b) {
            b.Property("Value", &DateTimeNullable::Value, &DateTimeNullable::SetValue, TypeInfoDateTime());
        },
        DefaultFactory<DateTimeNullable>());
    // WriteDynArray reaches an array through GetPropField, so Value is published as a field and
    // not through accessors. The field is private; the class names this function as a friend for
    // that purpose.
    const TTypeInfo* intArr = DynArrayTypeInfoOf<int32_t>("TIntArr", TypeInfoInteger());
    RegisterClass<TIntArrNullable, TNullable>(
        [intArr](TClassBuilder<TIntArrNullable>& b) { b.Field("Value", &TIntArrNullable::FValue, intArr); },
        DefaultFactory<TIntArrNullable>());
    RegisterClass<TSerializedObject, TObject>(nullptr, DefaultFactory<TSerializedObject>());
    // Has no default factory, because the constructor needs the item class.
    RegisterClass<TSerializedList, TList>();
    // Callers create the deserializers from a class reference too.
    RegisterClass<TCustomObjectDeserializer, TObject>(nullptr, DefaultFactory<TCustomObjectDeserializer>());
    RegisterClass<TTextToObjectDeserializer, TCustomObjectDeserializer>(
        nullptr, DefaultFactory<TTextToObjectDeserializer>());
    RegisterClass<TJSONToObjectDeserializer, TCustomObjectDeserializer>(
        nullptr, DefaultFactory<TJSONToObjectDeserializer>());
}

void HxJsonSerializatorInitialize() {
    RegisterJsonSerializatorClasses();
}

void HxJsonSerializatorFinalize() {}

// ---- The object serializer ------------------------------------------------------------------

namespace {

// Ignores case and surrounding blanks, so "Boolean" and " boolean " both count.
bool IsBooleanTypeName(const std::string& name) {
    return LowerCase(TrimText(name)) == "boolean";
}

bool NameToBoolean(const std::string& name) {
    bool value = false;
    if (!TryStrToBool(name, value))
        throw EConvertError(FormatArgs, SInvalidBoolean, name);
    return value;
}

// Keep this list in step with the branches of WriteNullable: a name accepted here but not handled
// there would leave a property name and separator with no value after them, which is invalid JSON.
bool IsNullableTypeName(const std::string& name) {
    return name == "IntegerNullable" || name == "DoubleNullable" || name == "StringNullable" ||
           name == "DateTimeNullable" || name == "BooleanNullable" || name == "TIntArrNullable";
}

const TClassInfo* DeclaredClass(const TPropInfo& prop) {
    return prop.PropType ? prop.PropType->ClassType : nullptr;
}

// Lets an error message be built for a null object too.
const char* ClassNameOf(const TObject* obj) {
    return obj ? obj->ClassName() : "nil";
}

// The reflection reads fields through a writable address; the serializer only reads.
TObject* Mutable(const TObject* obj) {
    return const_cast<TObject*>(obj);
}

// Copies the bytes, so the address needs no particular alignment. T must be exactly as wide as the
// array's element.
template <class T> T ReadElement(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

TObjectSerializer::~TObjectSerializer() {
    FreeWriter();
}

// Deletes only an owned writer; a borrowed one is just forgotten. Clearing both fields makes a
// repeated call harmless.
void TObjectSerializer::FreeWriter() {
    if (FOwnsWriter)
        delete FWriter;
    FWriter = nullptr;
    FOwnsWriter = false;
}

void TObjectSerializer::CheckWriter() {
    // Compares the exact class name, so a writer of a derived class is replaced as well. A
    // borrowed TJSONTextWriter passes the test and loses its earlier content. Either way FWriter
    // ends up as a TJSONTextWriter, which the cast in TextOfWriter depends on.
    if (FWriter != nullptr && std::strcmp(FWriter->ClassName(), TJSONTextWriter::StaticClassName()) == 0) {
        FWriter->Clear();
    } else {
        // Leaves FWriter null and not owned before the allocation, so if that throws, the
        // destructor has no stale pointer to delete.
        FreeWriter();
        FWriter = new TJSONTextWriter();
        FOwnsWriter = true;
    }
    // An exception skips the matching decrements, so a failed call can leave the depth raised;
    // without this reset the next call would start with fewer levels.
    FDepth = 0;
}

void TObjectSerializer::Borrow(TCustomJSONWriter* writer) {
    // When the writer passed in is the one already held, ownership stays as it is; calling
    // FreeWriter then could delete the very writer about to be used. A borrowed writer is not
    // cleared, so output continues after what it already holds.
    if (writer != FWriter) {
        FreeWriter();
        FWriter = writer;
        FOwnsWriter = false;
    }
    FDepth = 0;
}

std::string TObjectSerializer::TextOfWriter() {
    return static_cast<TJSONTextWriter*>(FWriter)->GetAsString();
}

std::string TObjectSerializer::ObjectToJSON(const TObject* obj) {
    CheckWriter();
    WriteObject(obj);
    return TextOfWriter();
}

std::string TObjectSerializer::ListToJSON(const TList* list) {
    CheckWriter();
    FWriter->WriteArrayBegin(0);
    // The outer array takes a level of its own: the items' properties are written at depth 2, not
    // at depth 1 as after ObjectToJSON.
    ++FDepth;
    // A null list is written as an empty array.
    const int count = list ? list->Count() : 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            FWriter->WriteValueSeparator();
        // The list holds untyped pointers, so each one must have been stored as a TObject.
        WriteObject(static_cast<const TObject*>(list->Items(i)));
    }
    --FDepth;
    FWriter->WriteArrayEnd();
    return TextOfWriter();
}

void TObjectSerializer::SerializeValue(TCustomJSONWriter* writer, const Variant& value) {
    Borrow(writer);
    WriteVariant(value);
}

void TObjectSerializer::SerializeObject(TCustomJSONWriter* writer, const TObject* obj) {
    Borrow(writer);
    WriteObject(obj);
}

void TObjectSerializer::WritePropertyName(const std::string& name, bool escape) {
    FWriter->WriteString(name, false, escape);
}

void TObjectSerializer::CannotSerialize(const TObject* obj, const std::string& name) const {
    throw JSONException(FormatArgs, SCannotSerialize, ClassNameOf(obj), name);
}

// Opening a nested object or array below `obj`'s property: beyond MaxDepth levels (an
// object that reaches itself gets there) the property cannot be written.
void TObjectSerializer::EnterLevel(const TObject* obj, const std::string& propName) {
    // Only checks; WriteObject and WriteArray do the counting. With a limit of 2, the root raises
    // the depth to 1 and a nested object passes and raises it to 2, but anything nested in that
    // one is refused. The property name is already in the output by then.
    if (FDepth >= FMaxDepth)
        CannotSerialize(obj, propName);
}

void TObjectSerializer::WriteVariant(const Variant& value) {
    const TVarType type = value.VType();
    switch (type) {
    case varEmpty:
    case varNull:
        FWriter->WriteNull();
        break;
    case varSmallint:
    case varInteger:
    case varShortInt:
        FWriter->WriteInt32(value.AsInteger());
        break;
    case varByte:
    case varWord:
    case varLongWord:
        // Exact through 64 bits: an unsigned 32-bit value above 2^31 - 1 stays positive.
        FWriter->WriteInt64(value.AsInt64(), false);
        break;
    // Currency goes through a double, so an amount with more significant digits than a double
    // holds is rounded.
    case varSingle:
    case varDouble:
    case varCurrency:
        FWriter->WriteDouble(value.AsDouble());
        break;
    case varDate:
        FWriter->WriteString(FormatISODateTime(value.AsDateTime()), false, true);
        break;
    case varBoolean:
        FWriter->WriteBoolean(value.AsBoolean());
        break;
    case varInt64:
    case varUInt64:
        FWriter->WriteInt64(value.AsInt64(), true);
        break;
    // Matches only the bare flag: a reference combined with an element type is a different value
    // and falls to the default branch. The pointer is taken as a TObject without a check.
    case varByRef:
        WriteObject(static_cast<const TObject*>(value.RawRef()));
        break;
    default:
        // Texts and every other kind as escaped text: an argument holding a quotation
        // mark must not end its string (in a hub record it could add members).
        FWriter->WriteString(value.AsString(), false, true);
        break;
    }
}

void TObjectSerializer::WriteObject(const TObject* obj) {
    FWriter->WriteObjectBegin(0);
    ++FDepth;
    if (const TClassInfo* info = ClassInfoOf(obj)) {
        bool first = true;
        for (const TPropInfo* prop : info->PropList()) {
            // The separator can go out ahead of the property because WriteProperty either writes a
            // value or throws; it never skips one silently.
            if (!first)
                FWriter->WriteValueSeparator();
            first = false;
            WriteProperty(obj, *prop);
        }
    }
    --FDepth;
    FWriter->WriteObjectEnd();
}

void TObjectSerializer::WriteProperty(const TObject* obj, const TPropInfo& prop) {
    // Names are escaped like every string: a name is the program's, but one holding a
    // quotation mark must still give valid JSON.
    WritePropertyName(prop.Name, true);
    FWriter->WriteNameSeparator();
    const TTypeInfo& type = *prop.PropType;
    switch (type.Kind) {
    case tkInteger:
        // Unsigned values need the 64-bit call: 4294967295 cast to int32_t would come out as -1.
        if (type.OrdType == otULong)
            FWriter->WriteInt64(GetOrdProp(obj, prop), false);
        else
            FWriter->WriteInt32(static_cast<int32_t>(GetOrdProp(obj, prop)));
        break;
    case tkEnumeration:
        // Booleans are recognised by type name and read as the name of their enumeration value,
        // which NameToBoolean turns back into a bool.
        if (IsBooleanTypeName(type.Name))
            FWriter->WriteBoolean(NameToBoolean(GetEnumProp(obj, prop)));
        else
            FWriter->WriteInt32(static_cast<int32_t>(GetOrdProp(obj, prop)));
        break;
    case tkFloat:
        // Only this exact type name selects date text; a float type of another name is written as
        // a number.
        if (type.Name == "TDateTime")
            FWriter->WriteString(FormatISODateTime(GetFloatProp(obj, prop)), false, true);
        else
            FWriter->WriteDouble(GetFloatProp(obj, prop));
        break;
    case tkString:
    case tkLString:
        FWriter->WriteString(GetStrProp(obj, prop), false, true);
        break;
    case tkWString:
        FWriter->WriteWideString(GetWideStrProp(obj, prop), false, true);
        break;
    case tkInt64:
        FWriter->WriteInt64(GetOrdProp(obj, prop), false);
        break;
    case tkDynArray:
        WriteArray(obj, prop);
        break;
    case tkClass: {
        const TClassInfo* declared = DeclaredClass(prop);
        // Decided from the declared class before the value is read, so a null string list or
        // object list becomes [] while a null object property below becomes null.
        if (declared && (declared->InheritsFrom("TStrings") || declared->InheritsFrom("TSerializedList"))) {
            WriteArray(obj, prop);
            break;
        }
        const TObject* value = GetObjectProp(obj, prop);
        if (value == nullptr) {
            FWriter->WriteNull();
        } else if (IsClass<TSerializedObject>(value)) {
            EnterLevel(obj, prop.Name);
            WriteObject(value);
        } else if (IsNullableTypeName(type.Name)) {
            WriteNullable(obj, prop, value);
        } else {
            CannotSerialize(obj, prop.Name);
        }
        break;
    }
    default:
        CannotSerialize(obj, prop.Name);
    }
}

void TObjectSerializer::WriteNullable(const TObject* owner, const TPropInfo& prop, const TObject* wrapper) {
    // Goes through the published getter, so a TIntArrNullable with no elements is written as null,
    // not as [].
    if (GetOrdProp(wrapper, FindPropInfo(wrapper, "IsNull")) != 0) {
        FWriter->WriteNull();
        return;
    }
    const TPropInfo& value = FindPropInfo(wrapper, "Value");
    const std::string& name = prop.TypeName();
    if (name == "IntegerNullable")
        FWriter->WriteInt64(GetOrdProp(wrapper, value), false);
    else if (name == "DoubleNullable")
        FWriter->WriteDouble(GetFloatProp(wrapper, value));
    else if (name == "StringNullable")
        FWriter->WriteString(GetStrProp(wrapper, value), false, true);
    else if (name == "DateTimeNullable")
        FWriter->WriteString(FormatISODateTime(GetFloatProp(wrapper, value)), false, true);
    else if (name == "BooleanNullable")
        FWriter->WriteBoolean(NameToBoolean(GetEnumProp(wrapper, value)));
    else if (name == "TIntArrNullable") {
        // WriteArray repeats this check at the same depth, but would blame the wrapper's "Value";
        // checking here first puts the owner and its property in the message.
        EnterLevel(owner, prop.Name);
        WriteArray(wrapper, value);
    }
}

void TObjectSerializer::WriteArray(const TObject* obj, const TPropInfo& prop) {
    // Runs before the opening bracket, so an array that is too deep leaves no bracket behind.
    EnterLevel(obj, prop.Name);
    FWriter->WriteArrayBegin(0);
    ++FDepth;
    if (prop.Kind() == tkDynArray) {
        WriteDynArray(obj, prop);
    } else {
        const TClassInfo* declared = DeclaredClass(prop);
        const TObject* value = GetObjectProp(obj, prop);
        // Follows the declared class, as WriteProperty did. A dynamic_cast of a null pointer gives
        // null, so a null list skips its loop and leaves the brackets empty.
        if (declared && declared->InheritsFrom("TStrings")) {
            if (const auto* strings = dynamic_cast<const TStrings*>(value))
                for (int32_t i = 0; i < strings->Count(); ++i) {
                    if (i > 0)
                        FWriter->WriteValueSeparator();
                    FWriter->WriteString(strings->Strings(i), false, true);
                }
        } else if (const auto* list = dynamic_cast<const TList*>(value)) {
            // A nil object list writes nothing between the brackets, like a nil string list.
            for (int i = 0; i < list->Count(); ++i) {
                if (i > 0)
                    FWriter->WriteValueSeparator();
                // An item is one level below its array. With a limit of 2, a list directly under
                // the root may be written empty (root 1, array 2), but its first item is refused.
                EnterLevel(obj, prop.Name);
                WriteObject(static_cast<const TObject*>(list->Items(i)));
            }
        }
    }
    --FDepth;
    FWriter->WriteArrayEnd();
}

void TObjectSerializer::WriteDynArray(const TObject* obj, const TPropInfo& prop) {
    const TTypeInfo& arrayType = *prop.PropType;
    void* array = GetPropField(Mutable(obj), prop);
    if (array == nullptr)
        CannotSerialize(obj, arrayType.Name);
    // The element type is tested inside the loop, so an empty array is written as [] even when its
    // element type is not supported.
    const TTypeInfo* element = arrayType.ElementType;
    const size_t size = static_cast<size_t>(arrayType.ElementSize);
    const size_t count = DynArrayLength(arrayType, array);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            FWriter->WriteValueSeparator();
        const void* at = DynArrayElement(arrayType, array, i);
        // A missing element type counts as tkUnknown and ends in the default branch, which raises.
        switch (element ? element->Kind : tkUnknown) {
        case tkInteger:
            // Elements are read at 32 bits; narrower integers would be misread.
            if (size == 4 && element->OrdType == otSLong)
                FWriter->WriteInt32(ReadElement<int32_t>(at));
            else if (size == 4 && element->OrdType == otULong)
                FWriter->WriteInt64(ReadElement<uint32_t>(at), false);
            else
                CannotSerialize(obj, arrayType.Name);
            break;
        case tkEnumeration:
            // ReadElement takes a single byte here, so a boolean type of another width is refused;
            // any non-zero byte is written as true.
            if (size == 1 && IsBooleanTypeName(element->Name))
                FWriter->WriteBoolean(ReadElement<uint8_t>(at) != 0);
            else
                CannotSerialize(obj, arrayType.Name);
            break;
        case tkFloat:
            // Dates inside arrays are refused, although a single TDateTime property is written as
            // text. The test comes before the size tests so that a date is not written as a plain
            // number.
            if (element->Name == "TDateTime")
                CannotSerialize(obj, arrayType.Name);
            else if (size == 8)
                FWriter->WriteDouble(ReadElement<double>(at));
            else if (size == 4)
                FWriter->WriteDouble(ReadElement<float>(at));
            else
                CannotSerialize(obj, arrayType.Name);
            break;
        case tkInt64:
            FWriter->WriteInt64(ReadElement<int64_t>(at), false);
            break;
        default:
            CannotSerialize(obj, arrayType.Name);
        }
    }
}

} // namespace tessaly
