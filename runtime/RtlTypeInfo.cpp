/*
 * Keeps run-time descriptions of types, classes and their properties, and uses them to read, write
 * and stream objects by property name. A lock-protected registry owns the class infos and named
 * types; a parent must be registered before its descendants, because sealing a class copies the
 * parent's property list. Property access starts at an object, finds its class info, then the
 * property, and ends in the accessor functions stored there. The filer at the end builds on this:
 * it turns an object into escaped "name=value" lines and applies such lines to an existing object.
 */
#include "runtime/RtlTypeInfo.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "runtime/RtlClasses.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnicode.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

// Only the first 255 bytes of a property name count, so two longer names that differ after that
// point are the same to SameName.
constexpr size_t MaxPropNameLength = 255;

TTypeInfo MakeOrdinal(TTypeKind kind, const char* name, TOrdType ord) {
    TTypeInfo t;
    t.Kind = kind;
    t.Name = name;
    t.OrdType = ord;
    return t;
}

TTypeInfo MakeSimple(TTypeKind kind, const char* name) {
    TTypeInfo t;
    t.Kind = kind;
    t.Name = name;
    return t;
}

TTypeInfo MakeFloat(const char* name, TFloatType ft) {
    TTypeInfo t = MakeSimple(tkFloat, name);
    t.FloatType = ft;
    return t;
}

TTypeInfo MakeBoolean(const char* name) {
    TTypeInfo t = MakeOrdinal(tkEnumeration, name, otUByte);
    // A name's place in the list is its ordinal value, so False must come first to be 0.
    t.EnumNames = {"False", "True"};
    return t;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() > MaxPropNameLength)
        a = a.substr(0, MaxPropNameLength);
    if (b.size() > MaxPropNameLength)
        b = b.substr(0, MaxPropNameLength);
    return SameText(a, b);
}

} // namespace

// The position in EnumNames is the ordinal value. Case is ignored for ASCII letters, the first
// match wins, and -1 reports an unknown name.
int32_t TTypeInfo::EnumValue(std::string_view name) const {
    for (size_t i = 0; i < EnumNames.size(); ++i)
        if (SameText(EnumNames[i], name))
            return static_cast<int32_t>(i);
    return -1;
}

// clang-format off
const TTypeInfo* TypeInfoShortInt() { static const TTypeInfo t = MakeOrdinal(tkInteger, "ShortInt", otSByte); return &t; }
// Each of these descriptors is a function-local static: built at the first call, with
// initialisation the language makes thread-safe, and returned at the same address from then on.
// They don't depend on the registry.
const TTypeInfo* TypeInfoByte() { static const TTypeInfo t = MakeOrdinal(tkInteger, "Byte", otUByte); return &t; }
const TTypeInfo* TypeInfoSmallInt() { static const TTypeInfo t = MakeOrdinal(tkInteger, "SmallInt", otSWord); return &t; }
const TTypeInfo* TypeInfoWord() { static const TTypeInfo t = MakeOrdinal(tkInteger, "Word", otUWord); return &t; }
const TTypeInfo* TypeInfoInteger() { static const TTypeInfo t = MakeOrdinal(tkInteger, "Integer", otSLong); return &t; }
const TTypeInfo* TypeInfoCardinal() { static const TTypeInfo t = MakeOrdinal(tkInteger, "Cardinal", otULong); return &t; }
const TTypeInfo* TypeInfoInt64() { static const TTypeInfo t = MakeSimple(tkInt64, "Int64"); return &t; }
const TTypeInfo* TypeInfoUInt64() { static const TTypeInfo t = MakeSimple(tkUInt64, "UInt64"); return &t; }
const TTypeInfo* TypeInfoSingle() { static const TTypeInfo t = MakeFloat("Single", ftSingle); return &t; }
const TTypeInfo* TypeInfoDouble() { static const TTypeInfo t = MakeFloat("Double", ftDouble); return &t; }
// Date and time types share the Double storage type and differ from it by name only.
const TTypeInfo* TypeInfoDateTime() { static const TTypeInfo t = MakeFloat("TDateTime", ftDouble); return &t; }
const TTypeInfo* TypeInfoDate() { static const TTypeInfo t = MakeFloat("TDate", ftDouble); return &t; }
const TTypeInfo* TypeInfoTime() { static const TTypeInfo t = MakeFloat("TTime", ftDouble); return &t; }
const TTypeInfo* TypeInfoBoolean() { static const TTypeInfo t = MakeBoolean("Boolean"); return &t; }
const TTypeInfo* TypeInfoByteBool() { static const TTypeInfo t = MakeBoolean("ByteBool"); return &t; }
const TTypeInfo* TypeInfoAnsiChar() { static const TTypeInfo t = MakeOrdinal(tkChar, "AnsiChar", otUByte); return &t; }
const TTypeInfo* TypeInfoWideChar() { static const TTypeInfo t = MakeOrdinal(tkWChar, "WideChar", otUWord); return &t; }
const TTypeInfo* TypeInfoAnsiString() { static const TTypeInfo t = MakeSimple(tkLString, "AnsiString"); return &t; }
const TTypeInfo* TypeInfoWideString() { static const TTypeInfo t = MakeSimple(tkWString, "WideString"); return &t; }
const TTypeInfo* TypeInfoUnicodeString() { static const TTypeInfo t = MakeSimple(tkUString, "UnicodeString"); return &t; }
const TTypeInfo* TypeInfoVariant() { static const TTypeInfo t = MakeSimple(tkVariant, "Variant"); return &t; }
// clang-format on

const std::string& TPropInfo::TypeName() const {
    // The function returns a reference, so the answer for a property without a type needs a string
    // that outlives the call.
    static const std::string none;
    return PropType ? PropType->Name : none;
}

// ---- TClassInfo ---------------------------------------------------------------------

TClassInfo::TClassInfo(std::string name, const TClassInfo* parent, TObjectFactory create)
    : FName(std::move(name)), FParent(parent), FCreate(std::move(create)) {
    FTypeInfo.Kind = tkClass;
    FTypeInfo.Name = FName;
    // The type info points back at the class info that contains it, so a TClassInfo has to stay at
    // its address. The registry allocates each one on the heap for as long as it is listed.
    FTypeInfo.ClassType = this;
    // The parent's hook is copied at construction: a class that sets none of its own still streams
    // the inherited pseudo-properties, but a later change to the parent's hook does not arrive
    // here.
    if (FParent != nullptr)
        FDefineProperties = FParent->FDefineProperties;
}

// The walk starts at the class itself, so a class inherits from itself; a null ancestor gives
// false.
bool TClassInfo::InheritsFrom(const TClassInfo* ancestor) const {
    for (const TClassInfo* c = this; c != nullptr; c = c->FParent)
        if (c == ancestor)
            return true;
    return false;
}

bool TClassInfo::InheritsFrom(std::string_view ancestorName) const {
    // Class names are compared exactly here, case included, unlike property and enumeration names.
    for (const TClassInfo* c = this; c != nullptr; c = c->FParent)
        if (c->FName == ancestorName)
            return true;
    return false;
}

std::unique_ptr<TObject> TClassInfo::Create() const {
    // A class registered with a null factory, such as the abstract TStrings, can be described but
    // not created. For the others the caller owns the new object.
    if (!FCreate)
        throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SClassNotCreatable, FName);
    return std::unique_ptr<TObject>(FCreate());
}

const TPropInfo* TClassInfo::FindProp(std::string_view name) const {
    // Searches from the most derived class upwards, so a property declared again in a descendant
    // hides the inherited one of that name.
    for (const TClassInfo* c = this; c != nullptr; c = c->FParent)
        for (const auto& prop : c->FOwnProps)
            if (SameName(prop->Name, name))
                return prop.get();
    return nullptr;
}

// The property is found by FindProp at once but enters PropList only when Seal runs. Its heap
// address stays fixed while the vector grows, which the raw pointers handed out rely on.
void TClassInfo::AddProp(std::unique_ptr<TPropInfo> prop) {
    prop->DeclaringClass = this;
    FOwnProps.push_back(std::move(prop));
}

// Puts inherited properties first and numbers the own ones after them. TComponent has Name at 0
// and Tag at 1, so the first property a direct descendant adds gets index 2. The parent must be
// sealed already, and its property objects must live on, because only pointers are copied.
void TClassInfo::Seal() {
    FPropList.clear();
    if (FParent != nullptr)
        FPropList = FParent->FPropList;
    for (auto& prop : FOwnProps) {
        prop->Index = static_cast<int32_t>(FPropList.size());
        FPropList.push_back(prop.get());
    }
}

// ---- The registry ------------------------------------------------------------------

class TClassRegistry {
public:
    // The runtime classes go in during construction, so a lookup never meets a registry without
    // them.
    TClassRegistry() { RegisterRuntimeClasses(); }

    const TClassInfo* Find(const std::type_info& type) {
        std::lock_guard<TCriticalSection> guard(FLock);
        auto it = FByType.find(std::type_index(type));
        return it == FByType.end() ? nullptr : it->second;
    }
    const TClassInfo* Find(std::string_view name) {
        std::lock_guard<TCriticalSection> guard(FLock);
        auto it = FByName.find(std::string(name));
        return it == FByName.end() ? nullptr : it->second;
    }

    // Registering is idempotent per C++ type: a repeated call returns the existing info and
    // ignores the name, factory and definition it was given.
    const TClassInfo* Register(const std::type_info& type, const char* name, const std::type_info* parent,
                               TObjectFactory create, const detail::TDefineClass& define) {
        // The lock stays held while define runs. It is recursive, so a definition may come back
        // for other classes or named types on the same thread, while other threads cannot see a
        // half-defined class.
        std::lock_guard<TCriticalSection> guard(FLock);
        auto it = FByType.find(std::type_index(type));
        if (it != FByType.end())
            return it->second;
        const TClassInfo* parentInfo = nullptr;
        // A class that names itself as its parent is a root and gets no parent info.
        if (parent != nullptr && *parent != type) {
            auto p = FByType.find(std::type_index(*parent));
            if (p == FByType.end())
                throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SClassNotRegistered, parent->name());
            parentInfo = p->second;
        }
        auto info = std::make_unique<TClassInfo>(name, parentInfo, std::move(create));
        TClassInfo* raw = info.get();
        // Listed before its properties are defined, so a property may hold an object of
        // its own class; taken back when the definition fails.
        FByType[std::type_index(type)] = raw;
        FByName[raw->ClassName()] = raw;
        try {
            if (define)
                define(*raw);
            raw->Seal();
        } catch (...) {
            // Both entries must go before the exception leaves, since unwinding then frees the
            // info they point to.
            FByType.erase(std::type_index(type));
            FByName.erase(raw->ClassName());
            throw;
        }
        // Ownership passes to the registry only after the definition succeeded.
        FClasses.push_back(std::move(info));
        return raw;
    }

    // Enumerations, sets and array types share one name space here. The first type stored under a
    // name wins: a later one with the same name is dropped and its caller receives the earlier
    // pointer, so different types need different names.
    const TTypeInfo* NamedType(TTypeInfo type) {
        std::lock_guard<TCriticalSection> guard(FLock);
        auto it = FTypes.find(type.Name);
        if (it != FTypes.end())
            return it->second.get();
        auto owned = std::make_unique<TTypeInfo>(std::move(type));
        const TTypeInfo* raw = owned.get();
        FTypes.emplace(raw->Name, std::move(owned));
        return raw;
    }

private:
    // Giving the same class as C and P marks the root, which is registered without a parent.
    template <class C, class P> void Add(TObjectFactory create) {
        Register(typeid(C), C::StaticClassName(), std::is_same_v<C, P> ? nullptr : &typeid(P),
                 std::move(create), nullptr);
    }
    // The order matters: Register raises when a parent is not yet listed, so each class follows
    // its ancestor.
    void RegisterRuntimeClasses() {
        Add<TObject, TObject>(DefaultFactory<TObject>());
        Add<TPersistent, TObject>(DefaultFactory<TPersistent>());
        Add<TList, TObject>(DefaultFactory<TList>());
        Add<TStrings, TPersistent>(nullptr);
        Add<TStringList, TStrings>(DefaultFactory<TStringList>());
        Add<TCollection, TPersistent>(nullptr);
        // This class needs a constructor argument, so it has a factory of its own that passes a
        // null one.
        Add<TCollectionItem, TPersistent>([]() -> TObject* { return new TCollectionItem(nullptr); });
        // A component streams its own Name and Tag ahead of its class's properties.
        Register(
            typeid(TComponent), TComponent::StaticClassName(), &typeid(TPersistent),
            []() -> TObject* { return new TComponent(nullptr); },
            [](TClassInfo& info) {
                TClassBuilder<TComponent> b(info);
                b.Property("Name", &TComponent::Name, &TComponent::SetName);
                b.Property("Tag", &TComponent::Tag, &TComponent::SetTag);
            });
    }

    TCriticalSection FLock;
    // Owns the infos, while the two maps below hold plain pointers to them.
    std::vector<std::unique_ptr<TClassInfo>> FClasses;
    std::unordered_map<std::type_index, const TClassInfo*> FByType;
    std::map<std::string, const TClassInfo*, std::less<>> FByName;
    std::map<std::string, std::unique_ptr<TTypeInfo>, std::less<>> FTypes;
};

namespace {
TUnitObject<TClassRegistry> GClassRegistry{"The class registry", "RtlTypeInfo"};

TClassRegistry& Registry() {
    // Lookups and registrations both come through here, and the lambda supplies the registry when
    // there is none to return yet.
    return GClassRegistry.GetOrStart([] { return std::make_unique<TClassRegistry>(); });
}
} // namespace

void RtlTypeInfoInitialize() {
    Registry();
}

void RtlTypeInfoFinalize() {
    GClassRegistry.Stop();
}

const TClassInfo* FindClassInfo(std::string_view name) {
    return Registry().Find(name);
}

const TClassInfo* FindClassInfo(const std::type_info& type) {
    return Registry().Find(type);
}

const TClassInfo* ClassInfoOf(const TObject* obj) {
    if (obj == nullptr)
        return nullptr;
    // The exact C++ type is tried first. An object whose type is not registered is then looked up
    // by the name its ClassName reports, and null remains if that is unknown as well.
    if (const TClassInfo* info = Registry().Find(typeid(*obj)))
        return info;
    return Registry().Find(std::string_view(obj->ClassName()));
}

const TTypeInfo* ClassTypeInfo(const std::type_info& type, const char* name) {
    const TClassInfo* info = Registry().Find(type);
    // The name serves the error message only; the lookup goes by C++ type.
    if (info == nullptr)
        throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SClassNotRegistered, name);
    return info->TypeInfo();
}

namespace detail {
const TClassInfo* RegisterClassInfo(const std::type_info& type, const char* name,
                                    const std::type_info* parent, TObjectFactory create,
                                    const TDefineClass& define) {
    return Registry().Register(type, name, parent, std::move(create), define);
}

void RaiseNoPropType(const char* name) {
    throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SInvalidPropertyType, name);
}
} // namespace detail

const TTypeInfo* EnumTypeInfo(const std::string& name, std::initializer_list<const char*> names) {
    TTypeInfo t;
    t.Kind = tkEnumeration;
    t.Name = name;
    // 256 names have ordinals 0 to 255 and still fit a byte; the 257th needs a word.
    t.OrdType = names.size() <= 256 ? otUByte : otUWord;
    for (const char* n : names)
        t.EnumNames.emplace_back(n);
    return Registry().NamedType(std::move(t));
}

const TTypeInfo* SetTypeInfo(const std::string& name, const TTypeInfo* elementEnum) {
    TTypeInfo t;
    t.Kind = tkSet;
    t.Name = name;
    // The pointer is kept, not a copy, so the element type must live as long as the set type; the
    // filer takes the element names from it.
    t.CompType = elementEnum;
    return Registry().NamedType(std::move(t));
}

const TTypeInfo* DynArrayTypeInfo(const std::string& name, const TTypeInfo* elementType, int32_t elementSize,
                                  const TDynArrayOps* ops) {
    TTypeInfo t;
    t.Kind = tkDynArray;
    t.Name = name;
    // Element type and operations are stored as pointers and have to outlive the registered array
    // type.
    t.ElementType = elementType;
    t.ElementSize = elementSize;
    t.ArrayOps = ops;
    return Registry().NamedType(std::move(t));
}

// ---- Reading and writing ----------------------------------------------------------

namespace {

[[noreturn]] void InvalidType(const TPropInfo& prop) {
    throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SInvalidPropertyType, prop.Name);
}

template <class F> const F& Getter(const F& f, const TPropInfo& prop) {
    // An empty accessor means that the property does not have the kind of value asked for, so this
    // raises instead of calling an empty function.
    if (!f)
        InvalidType(prop);
    return f;
}

template <class F> const F& Setter(const F& f, const TPropInfo& prop, bool readable) {
    if (!f) {
        // The getter tells the two failures apart: a property that can be read but not set is
        // read-only, one with neither accessor is of the wrong type.
        if (readable)
            throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SPropertyReadOnly, prop.Name);
        InvalidType(prop);
    }
    return f;
}

// Keeps the low bits and widens them again by the sign of the type, without a range error: 300
// becomes 44 as otUByte, 200 becomes -56 as otSByte, and -1 becomes 4294967295 as otULong.
int64_t CutToWidth(int64_t value, TOrdType ord) {
    switch (ord) {
    case otSByte:
        return static_cast<int8_t>(value);
    case otUByte:
        return static_cast<uint8_t>(value);
    case otSWord:
        return static_cast<int16_t>(value);
    case otUWord:
        return static_cast<uint16_t>(value);
    case otSLong:
        return static_cast<int32_t>(value);
    case otULong:
        return static_cast<uint32_t>(value);
    }
    return value;
}

} // namespace

const TPropInfo* GetPropInfo(const TObject* obj, std::string_view name) {
    const TClassInfo* info = ClassInfoOf(obj);
    return info ? info->FindProp(name) : nullptr;
}

// Never returns null: a null object, an unregistered class and an unknown name all end in the same
// exception.
const TPropInfo& FindPropInfo(const TObject* obj, std::string_view name) {
    const TPropInfo* prop = GetPropInfo(obj, name);
    if (prop == nullptr)
        throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SUnknownProperty, name);
    return *prop;
}

int64_t GetOrdProp(const TObject* obj, const TPropInfo& prop) {
    return Getter(prop.GetOrd, prop)(obj);
}

void SetOrdProp(TObject* obj, const TPropInfo& prop, int64_t value) {
    // Sets are exempt because their value is a bit mask, not a number of the ordinal type: cutting
    // to 32 bits would lose element 40.
    if (prop.PropType && prop.PropType->IsOrdinal() && prop.Kind() != tkSet)
        value = CutToWidth(value, prop.PropType->OrdType);
    Setter(prop.SetOrd, prop, static_cast<bool>(prop.GetOrd))(obj, value);
}

std::string GetEnumProp(const TObject* obj, const TPropInfo& prop) {
    if (prop.Kind() != tkEnumeration)
        InvalidType(prop);
    const int64_t v = GetOrdProp(obj, prop);
    const auto& names = prop.PropType->EnumNames;
    // An ordinal without a name gives an empty string here, whereas OrdinalText writes the number.
    return v >= 0 && static_cast<size_t>(v) < names.size() ? names[static_cast<size_t>(v)] : std::string();
}

void SetEnumProp(TObject* obj, const TPropInfo& prop, std::string_view name) {
    if (prop.Kind() != tkEnumeration)
        InvalidType(prop);
    const int32_t v = prop.PropType->EnumValue(name);
    if (v < 0)
        throw EPropertyConvertError(FormatArgs, RtlTypeInfoConsts::SInvalidPropertyElement, name);
    SetOrdProp(obj, prop, v);
}

int64_t GetInt64Prop(const TObject* obj, const TPropInfo& prop) {
    return GetOrdProp(obj, prop);
}

void SetInt64Prop(TObject* obj, const TPropInfo& prop, int64_t value) {
    SetOrdProp(obj, prop, value);
}

double GetFloatProp(const TObject* obj, const TPropInfo& prop) {
    return Getter(prop.GetFloat, prop)(obj);
}

void SetFloatProp(TObject* obj, const TPropInfo& prop, double value) {
    Setter(prop.SetFloat, prop, static_cast<bool>(prop.GetFloat))(obj, value);
}

std::string GetStrProp(const TObject* obj, const TPropInfo& prop) {
    // Conversion applies only when the wide accessor is the sole one. With both present the narrow
    // one is used, and with neither Getter raises.
    if (prop.GetWStr && !prop.GetStr)
        return Utf16ToUtf8(prop.GetWStr(obj));
    return Getter(prop.GetStr, prop)(obj);
}

void SetStrProp(TObject* obj, const TPropInfo& prop, const std::string& value) {
    if (prop.GetWStr && !prop.GetStr) {
        // The getter is known to exist on this path, so a missing setter is reported as read-only.
        Setter(prop.SetWStr, prop, true)(obj, Utf8ToUtf16(value));
        return;
    }
    Setter(prop.SetStr, prop, static_cast<bool>(prop.GetStr))(obj, value);
}

std::u16string GetWideStrProp(const TObject* obj, const TPropInfo& prop) {
    // Mirror of GetStrProp: a property with only UTF-8 accessors is converted on the way out.
    if (prop.GetStr && !prop.GetWStr)
        return Utf8ToUtf16(prop.GetStr(obj));
    return Getter(prop.GetWStr, prop)(obj);
}

void SetWideStrProp(TObject* obj, const TPropInfo& prop, const std::u16string& value) {
    if (prop.GetStr && !prop.GetWStr) {
        Setter(prop.SetStr, prop, true)(obj, Utf16ToUtf8(value));
        return;
    }
    Setter(prop.SetWStr, prop, static_cast<bool>(prop.GetWStr))(obj, value);
}

TObject* GetObjectProp(const TObject* obj, const TPropInfo& prop) {
    return Getter(prop.GetObj, prop)(obj);
}

void SetObjectProp(TObject* obj, const TPropInfo& prop, TObject* value) {
    Setter(prop.SetObj, prop, static_cast<bool>(prop.GetObj))(obj, value);
}

void* GetPropField(TObject* obj, const TPropInfo& prop) {
    return prop.Field ? prop.Field(obj) : nullptr;
}

size_t DynArrayLength(const TTypeInfo& arrayType, const void* array) {
    // A null array or a type without operations counts as empty, so no operation is called on it.
    return array == nullptr || arrayType.ArrayOps == nullptr ? 0 : arrayType.ArrayOps->Length(array);
}

void DynArraySetLength(const TTypeInfo& arrayType, void* array, size_t length) {
    // Unlike DynArrayLength this has no fallback: the type must carry its operations.
    arrayType.ArrayOps->SetLength(array, length);
}

void* DynArrayElement(const TTypeInfo& arrayType, void* array, size_t index) {
    // The length is 0 for a null array or missing operations, so this one check also covers those
    // before the call below.
    if (index >= DynArrayLength(arrayType, array))
        throw ERangeError(FormatArgs, RtlTypeInfoConsts::SArrayIndex, static_cast<int64_t>(index));
    return arrayType.ArrayOps->Element(array, index);
}

// ---- The property filer --------------------------------------------------------------

namespace {

// The filer stores one property per line, so line breaks inside a value must not appear as such.
// The backslash is doubled as well; otherwise a value that holds a backslash followed by the
// letter n would come back as a line break.
std::string EscapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

std::string UnescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char ch = value[i];
        if (ch == '\\' && i + 1 < value.size()) {
            // Both characters are consumed together, so the second half of a doubled backslash
            // cannot start another escape. A character other than r or n stands for itself, and a
            // lone backslash at the end of the value is kept.
            const char next = value[++i];
            ch = next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        }
        out += ch;
    }
    return out;
}

std::string FloatText(double value) {
    TFormatSettings settings;
    // Fixed to a point, so that the text does not depend on regional settings; ReadLine sets the
    // same separator.
    settings.DecimalSeparator = '.';
    // Takes the shorter text if it reads back as the same number: 0.1 stays "0.1" at 15 digits
    // instead of showing its rounding error at 17. Seventeen significant digits are enough to
    // identify any finite double.
    for (int digits : {15, 17}) {
        std::string text = FloatToStr(value, settings, digits);
        double back = 0;
        if (TryStrToFloat(text, back, settings) && back == value)
            return text;
    }
    // Reached when neither text compares equal on reading, as with a NaN, which is unequal even to
    // itself.
    return FloatToStr(value, settings, 17);
}

std::string SetText(const TPropInfo& prop, int64_t bits) {
    std::string text = "[";
    const TTypeInfo* comp = prop.PropType->CompType;
    for (int i = 0; i < 64; ++i) {
        // The shift is done unsigned, so bit 63 is an element like the others and not a sign.
        if (((static_cast<uint64_t>(bits) >> i) & 1u) == 0)
            continue;
        // More than the opening bracket means an element is already there and a comma is due.
        if (text.size() > 1)
            text += ',';
        text +=
            comp && static_cast<size_t>(i) < comp->EnumNames.size() ? comp->EnumNames[i] : std::to_string(i);
    }
    return text + "]";
}

[[noreturn]] void BadValue(const TPropInfo& prop, std::string_view text) {
    (void)prop;
    throw EPropertyConvertError(FormatArgs, RtlTypeInfoConsts::SInvalidPropertyElement, text);
}

int64_t ReadOrdinal(const TPropInfo& prop, std::string_view text) {
    int64_t v = 0;
    switch (prop.Kind()) {
    case tkEnumeration: {
        const int32_t e = prop.PropType->EnumValue(text);
        if (e < 0)
            BadValue(prop, text);
        return e;
    }
    case tkSet: {
        if (text.size() < 2 || text.front() != '[' || text.back() != ']')
            BadValue(prop, text);
        std::string_view inner = text.substr(1, text.size() - 2);
        uint64_t bits = 0;
        // Takes one item per round. With elements a, b, c the text "[a, c]" sets bit 0, then trims
        // " c" and sets bit 2, giving 5; "[]" gives 0.
        while (!inner.empty()) {
            const size_t comma = inner.find(',');
            std::string_view item = TrimText(inner.substr(0, comma));
            const TTypeInfo* comp = prop.PropType->CompType;
            const int32_t e = comp ? comp->EnumValue(item) : -1;
            // The mask has 64 bits, and shifting by more than 63 would be undefined.
            if (e < 0 || e >= 64)
                BadValue(prop, item);
            bits |= uint64_t(1) << e;
            inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
        }
        return static_cast<int64_t>(bits);
    }
    case tkUInt64: {
        uint64_t u = 0;
        if (!TryStrToUInt64(text, u))
            BadValue(prop, text);
        // Unsigned values travel through the signed accessors with their bits unchanged:
        // 18446744073709551615 is carried as -1, and OrdinalText casts it back before printing.
        return static_cast<int64_t>(u);
    }
    default:
        if (!TryStrToInt64(text, v))
            BadValue(prop, text);
        return v;
    }
}

std::string OrdinalText(const TPropInfo& prop, int64_t v) {
    switch (prop.Kind()) {
    case tkEnumeration: {
        const auto& names = prop.PropType->EnumNames;
        return v >= 0 && static_cast<size_t>(v) < names.size() ? names[static_cast<size_t>(v)]
                                                               : std::to_string(v);
    }
    case tkSet:
        return SetText(prop, v);
    case tkUInt64:
        return std::to_string(static_cast<uint64_t>(v));
    default:
        return std::to_string(v);
    }
}

// One recorded DefineProperty call: a value the class streams through callbacks, without a
// property in its list.
struct TPseudoProperty {
    std::string Name;
    std::function<void(const std::string&)> Read;
    std::function<std::string()> Write;
    bool HasData;
};

// Does no input or output itself. It only records what a class defines, so the writer can go
// through all entries and the reader can pick the one that matches a line.
class TCollectingFiler : public TFiler {
public:
    void DefineProperty(const std::string& name, const std::function<void(const std::string&)>& read,
                        const std::function<std::string()>& write, bool hasData) override {
        FProps.push_back({name, read, write, hasData});
    }
    std::vector<TPseudoProperty> FProps;
};

std::vector<TPseudoProperty> PseudoProperties(TObject* obj, const TClassInfo& info) {
    TCollectingFiler filer;
    // The hook gets the live object, and the callbacks it hands over may refer to it, so the
    // result should be used only while the object exists.
    if (info.DefineProperties())
        info.DefineProperties()(obj, filer);
    // A member is not moved implicitly on return; without the explicit move the list and its
    // callbacks would be copied.
    return std::move(filer.FProps);
}

void WriteLines(TObject* obj, const std::string& prefix, std::string& out, int depth) {
    const TClassInfo* info = ClassInfoOf(obj);
    // The depth limit ends the recursion when persistent objects refer to each other in a circle.
    // Levels 0 to 32 are written, and anything deeper is left out without an error.
    if (info == nullptr || depth > 32)
        return;
    auto line = [&](const std::string& name, const std::string& value) {
        out += prefix;
        out += name;
        out += '=';
        out += EscapeValue(value);
        out += "\r\n";
    };
    for (const TPropInfo* prop : info->PropList()) {
        if (!prop->Stored)
            continue;
        switch (prop->Kind()) {
        case tkInteger:
        case tkChar:
        case tkWChar:
        case tkEnumeration:
        case tkSet:
        case tkInt64:
        case tkUInt64: {
            if (!prop->GetOrd)
                break;
            const int64_t v = prop->GetOrd(obj);
            // Default values are left out and reading does not reset them, so the text restores an
            // object fully only if the target starts with its defaults. The same goes for empty
            // strings and empty string lists.
            if (v != prop->Default)
                line(prop->Name, OrdinalText(*prop, v));
            break;
        }
        case tkFloat: {
            const double v = prop->GetFloat(obj);
            if (v != static_cast<double>(prop->Default))
                line(prop->Name, FloatText(v));
            break;
        }
        case tkString:
        case tkLString:
        case tkWString:
        case tkUString: {
            const std::string v = GetStrProp(obj, *prop);
            if (!v.empty())
                line(prop->Name, v);
            break;
        }
        case tkClass: {
            TObject* child = prop->GetObj ? prop->GetObj(obj) : nullptr;
            if (child == nullptr)
                break;
            // Tested before the general case, because a string list is a TPersistent too. Its
            // lines become one value whose breaks are escaped by the line helper.
            if (auto* strings = dynamic_cast<TStrings*>(child)) {
                if (strings->Count() > 0)
                    line(prop->Name, strings->Text());
            } else if (dynamic_cast<TPersistent*>(child) != nullptr &&
                       dynamic_cast<TComponent*>(child) == nullptr) {
                // The child's properties carry the path as a prefix, such as "Outer.Inner=5".
                // Components are excluded above, so a property that refers to one is neither
                // written nor followed.
                WriteLines(child, prefix + prop->Name + ".", out, depth + 1);
            }
            break;
        }
        default:
            break;
        }
    }
    for (const TPseudoProperty& pseudo : PseudoProperties(obj, *info))
        if (pseudo.HasData && pseudo.Write)
            line(pseudo.Name, pseudo.Write());
}

void ReadLine(TObject* obj, std::string_view name, const std::string& value) {
    const TClassInfo* info = ClassInfoOf(obj);
    if (info == nullptr)
        throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SUnknownProperty, name);
    // Pseudo-properties are tried first and against the whole name, so they take precedence over a
    // listed property and may have a dot in their name.
    for (TPseudoProperty& pseudo : PseudoProperties(obj, *info))
        if (SameText(pseudo.Name, name) && pseudo.Read) {
            pseudo.Read(value);
            return;
        }
    const size_t dot = name.find('.');
    // Without a dot, substr with npos takes the whole name, so plain and nested names share this
    // lookup.
    const TPropInfo& prop = FindPropInfo(obj, name.substr(0, dot));
    if (dot != std::string_view::npos) {
        TObject* child = prop.Kind() == tkClass ? GetObjectProp(obj, prop) : nullptr;
        // A nested object must already exist, since reading creates none.
        if (child == nullptr)
            throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SUnknownProperty, name);
        // Each level strips one part: for "A.B.C" this object resolves A, and its child is asked
        // for "B.C".
        ReadLine(child, name.substr(dot + 1), value);
        return;
    }
    switch (prop.Kind()) {
    case tkInteger:
    case tkChar:
    case tkWChar:
    case tkEnumeration:
    case tkSet:
    case tkInt64:
    case tkUInt64:
        // The text is parsed completely before the setter runs, so an invalid value leaves the
        // property as it was.
        SetOrdProp(obj, prop, ReadOrdinal(prop, value));
        break;
    case tkFloat: {
        TFormatSettings settings;
        settings.DecimalSeparator = '.';
        double d = 0;
        if (!TryStrToFloat(value, d, settings))
            BadValue(prop, value);
        SetFloatProp(obj, prop, d);
        break;
    }
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
        SetStrProp(obj, prop, value);
        break;
    case tkClass: {
        auto* strings = dynamic_cast<TStrings*>(GetObjectProp(obj, prop));
        if (strings == nullptr)
            InvalidType(prop);
        // Replaces the whole content of the existing list; the list object itself stays in place.
        strings->SetText(value);
        break;
    }
    default:
        InvalidType(prop);
    }
}

} // namespace

// A null object or one of an unregistered class gives an empty text.
std::string WriteObjectProperties(TObject* obj) {
    std::string out;
    WriteLines(obj, std::string(), out, 0);
    return out;
}

namespace {
// Applies the lines in order. If one raises, those before it have already taken effect.
void ReadLines(TObject* obj, std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos)
            text = std::string_view();
        else {
            // Consumes "\r\n" as one break; a lone "\r" or "\n" also ends a line.
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
                ++end;
            text.remove_prefix(end + 1);
        }
        if (line.empty())
            continue;
        // Splits at the first equals sign and unescapes only the part after it, so "Title=a=b"
        // sets Title to "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            throw EPropertyError(FormatArgs, RtlTypeInfoConsts::SUnknownProperty, line);
        ReadLine(obj, line.substr(0, eq), UnescapeValue(line.substr(eq + 1)));
    }
}
} // namespace

void ReadObjectProperties(TObject* obj, std::string_view text) {
    if (auto* component = dynamic_cast<TComponent*>(obj))
        component->ReadState([&] { ReadLines(obj, text); });
    else
        ReadLines(obj, text);
}

} // namespace tessaly
