#pragma once
// Type information of published properties: the classes that take part register
// their published properties once (name, type, how the value is read and written),
// and code that maps objects to text (the JSON object serializer, the property filer)
// walks, finds, reads and writes them by name at run time.
//
// - A class reference (TClassInfo) gives the class name, its parent, its virtual
//   constructor and its properties in index order: the properties of the most distant
//   ancestor first, each class's in declaration order.
// - A type (TTypeInfo) gives the kind of a property's value and the name of its type
//   ("TDateTime", "Boolean", a wrapper class name), with the data of its kind: ordinal
//   width and signedness, enumeration names, the declared class of a class property,
//   the element type and size of a dynamic array.
// - Dynamic arrays are std::vector fields read in place: their length, resizing and
//   element address go through the array type's operations.
//
// Registration happens in a unit's initialisation or on first use; a class is
// registered once (a second registration of the same C++ class returns the first).
// After registration the records are never changed, so readers hold their pointers
// for as long as the registry lives.
//
//     RegisterClass<TPoint, TPersistent>("TPoint", [](TClassBuilder<TPoint>& b) {
//         b.Field("X", &TPoint::FX);
//         b.Property("Name", &TPoint::Name, &TPoint::SetName);
//     });

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlSets.h"

namespace tessaly {

namespace RtlTypeInfoConsts {
constexpr const char* SInvalidPropertyType = "Invalid property type: %s";
constexpr const char* SInvalidPropertyElement = "Invalid property element: %s";
constexpr const char* SUnknownProperty = "Unknown property: %s";
constexpr const char* SClassNotRegistered = "Class %s is not registered";
constexpr const char* SClassNotCreatable = "Class %s has no constructor";
constexpr const char* SPropertyReadOnly = "Property %s is read-only";
constexpr const char* SArrayIndex = "Dynamic array index %d out of range";
} // namespace RtlTypeInfoConsts

// A property that is missing, read or written as a kind it is not, or read-only.
TESSALY_DECLARE_EXCEPTION(EPropertyError, Exception)
// A value that does not fit a property (an enumeration name the type lacks).
TESSALY_DECLARE_EXCEPTION(EPropertyConvertError, Exception)

enum TTypeKind : uint8_t {
    tkUnknown,
    tkInteger,
    tkChar,
    tkEnumeration,
    tkFloat,
    tkString,
    tkSet,
    tkClass,
    tkMethod,
    tkWChar,
    tkLString,
    tkWString,
    tkVariant,
    tkArray,
    tkRecord,
    tkInterface,
    tkInt64,
    tkDynArray,
    tkUString,
    tkUInt64
};

// Width and signedness of an ordinal value.
enum TOrdType : uint8_t { otSByte, otUByte, otSWord, otUWord, otSLong, otULong };
enum TFloatType : uint8_t { ftSingle, ftDouble };

class TClassInfo;

// Length, resizing and element address of a dynamic array held in place.
struct TDynArrayOps {
    size_t (*Length)(const void* array);
    // Grown elements are zero (value-initialised).
    void (*SetLength)(void* array, size_t length);
    void* (*Element)(void* array, size_t index);
};

template <class T> const TDynArrayOps* DynArrayOpsOf() {
    static const TDynArrayOps ops{
        [](const void* a) { return static_cast<const std::vector<T>*>(a)->size(); },
        [](void* a, size_t n) { static_cast<std::vector<T>*>(a)->resize(n); },
        [](void* a, size_t i) -> void* { return static_cast<std::vector<T>*>(a)->data() + i; }};
    return &ops;
}

struct TTypeInfo {
    TTypeKind Kind = tkUnknown;
    std::string Name;
    // Integers, characters, enumerations, sets (of their element type).
    TOrdType OrdType = otSLong;
    TFloatType FloatType = ftDouble;
    // Enumerations: the value names by ordinal.
    std::vector<std::string> EnumNames;
    // Sets: the enumeration of their elements.
    const TTypeInfo* CompType = nullptr;
    // Classes: the declared class.
    const TClassInfo* ClassType = nullptr;
    // Dynamic arrays: the element type, its size in bytes and the array operations.
    const TTypeInfo* ElementType = nullptr;
    int32_t ElementSize = 0;
    const TDynArrayOps* ArrayOps = nullptr;

    bool IsOrdinal() const {
        return Kind == tkInteger || Kind == tkChar || Kind == tkEnumeration || Kind == tkSet ||
               Kind == tkWChar;
    }
    // The enumeration value of that name (ASCII case ignored); -1 when none.
    int32_t EnumValue(std::string_view name) const;
};

// The built-in types, by the names their type information carries.
const TTypeInfo* TypeInfoShortInt(); // "ShortInt", 8-bit signed
const TTypeInfo* TypeInfoByte();     // "Byte"
const TTypeInfo* TypeInfoSmallInt(); // "SmallInt"
const TTypeInfo* TypeInfoWord();     // "Word"
const TTypeInfo* TypeInfoInteger();  // "Integer", 32-bit signed
const TTypeInfo* TypeInfoCardinal(); // "Cardinal", 32-bit unsigned
const TTypeInfo* TypeInfoInt64();
const TTypeInfo* TypeInfoUInt64();
const TTypeInfo* TypeInfoSingle();
const TTypeInfo* TypeInfoDouble();
const TTypeInfo* TypeInfoDateTime(); // "TDateTime": a double counting days
const TTypeInfo* TypeInfoDate();     // "TDate"
const TTypeInfo* TypeInfoTime();     // "TTime"
const TTypeInfo* TypeInfoBoolean();  // "Boolean": enumeration False, True
const TTypeInfo* TypeInfoByteBool(); // "ByteBool": a one-byte Boolean of another name
const TTypeInfo* TypeInfoAnsiChar(); // "AnsiChar"
const TTypeInfo* TypeInfoWideChar(); // "WideChar"
const TTypeInfo* TypeInfoAnsiString();
const TTypeInfo* TypeInfoWideString();
const TTypeInfo* TypeInfoUnicodeString(); // the reference-counted 16-bit string kind
const TTypeInfo* TypeInfoVariant();

// The type information of a C++ value type held by a property: the integer widths,
// double, float, bool, std::string (8-bit), std::u16string (wide string).
template <class T> const TTypeInfo* TypeInfoOf() {
    if constexpr (std::is_same_v<T, bool>)
        return TypeInfoBoolean();
    else if constexpr (std::is_same_v<T, int8_t>)
        return TypeInfoShortInt();
    else if constexpr (std::is_same_v<T, uint8_t>)
        return TypeInfoByte();
    else if constexpr (std::is_same_v<T, int16_t>)
        return TypeInfoSmallInt();
    else if constexpr (std::is_same_v<T, uint16_t>)
        return TypeInfoWord();
    else if constexpr (std::is_same_v<T, int32_t>)
        return TypeInfoInteger();
    else if constexpr (std::is_same_v<T, uint32_t>)
        return TypeInfoCardinal();
    else if constexpr (std::is_same_v<T, int64_t>)
        return TypeInfoInt64();
    else if constexpr (std::is_same_v<T, uint64_t>)
        return TypeInfoUInt64();
    else if constexpr (std::is_same_v<T, double>)
        return TypeInfoDouble();
    else if constexpr (std::is_same_v<T, float>)
        return TypeInfoSingle();
    else if constexpr (std::is_same_v<T, std::string>)
        return TypeInfoAnsiString();
    else if constexpr (std::is_same_v<T, std::u16string>)
        return TypeInfoWideString();
    else
        static_assert(sizeof(T) == 0, "give the type information of this type explicitly");
}

// Named types made by the program (enumerations, sets, dynamic arrays), kept by the
// registry for as long as it lives; the same name gives the same record.
const TTypeInfo* EnumTypeInfo(const std::string& name, std::initializer_list<const char*> names);
const TTypeInfo* SetTypeInfo(const std::string& name, const TTypeInfo* elementEnum);
const TTypeInfo* DynArrayTypeInfo(const std::string& name, const TTypeInfo* elementType, int32_t elementSize,
                                  const TDynArrayOps* ops);
template <class T>
const TTypeInfo* DynArrayTypeInfoOf(const std::string& name, const TTypeInfo* elementType) {
    return DynArrayTypeInfo(name, elementType, sizeof(T), DynArrayOpsOf<T>());
}

class TFiler;

// One published property. Exactly the accessors of its kind are set: ordinals (sets,
// characters and enumerations included) and 64-bit integers (unsigned as their bits)
// through GetOrd/SetOrd, floats through GetFloat/SetFloat, 8-bit strings
// GetStr/SetStr, wide strings GetWStr/SetWStr, objects GetObj/SetObj. A property that
// reads its field directly also gives the field's address (dynamic arrays need it).
struct TPropInfo {
    std::string Name;
    const TTypeInfo* PropType = nullptr;
    const TClassInfo* DeclaringClass = nullptr;
    // Index among all published properties of the declaring class, ancestors first.
    int32_t Index = 0;
    // The stream default of an ordinal, 64-bit or float property; strings default to
    // the empty text. Not stored properties are never written by the filer.
    int64_t Default = 0;
    bool Stored = true;
    // A class property whose object belongs to the instance: writing another object
    // frees the one it replaces.
    bool OwnsObject = false;

    std::function<void*(TObject*)> Field;
    std::function<int64_t(const TObject*)> GetOrd;
    std::function<void(TObject*, int64_t)> SetOrd;
    std::function<double(const TObject*)> GetFloat;
    std::function<void(TObject*, double)> SetFloat;
    std::function<std::string(const TObject*)> GetStr;
    std::function<void(TObject*, const std::string&)> SetStr;
    std::function<std::u16string(const TObject*)> GetWStr;
    std::function<void(TObject*, const std::u16string&)> SetWStr;
    std::function<TObject*(const TObject*)> GetObj;
    std::function<void(TObject*, TObject*)> SetObj;

    TTypeKind Kind() const { return PropType ? PropType->Kind : tkUnknown; }
    const std::string& TypeName() const;
};

using TObjectFactory = std::function<TObject*()>;

// A class reference.
class TClassInfo {
public:
    TClassInfo(std::string name, const TClassInfo* parent, TObjectFactory create);
    TClassInfo(const TClassInfo&) = delete;
    TClassInfo& operator=(const TClassInfo&) = delete;

    const std::string& ClassName() const { return FName; }
    const TClassInfo* Parent() const { return FParent; }
    // The class itself or one of its ancestors is `ancestor`.
    bool InheritsFrom(const TClassInfo* ancestor) const;
    bool InheritsFrom(std::string_view ancestorName) const;
    // The type of a property that holds an object of this class.
    const TTypeInfo* TypeInfo() const { return &FTypeInfo; }

    bool CanCreate() const { return static_cast<bool>(FCreate); }
    // A new object of this class through its virtual constructor; the caller owns it.
    // Raises EPropertyError for a class without one (an abstract class).
    std::unique_ptr<TObject> Create() const;

    // This class's own published properties, in declaration order.
    const std::vector<std::unique_ptr<TPropInfo>>& OwnProps() const { return FOwnProps; }
    // Every published property in index order: ancestors' first.
    const std::vector<const TPropInfo*>& PropList() const { return FPropList; }
    // The property of that name in this class, then its ancestors, nearest first;
    // ASCII letter case ignored; names are compared on their first 255 characters.
    const TPropInfo* FindProp(std::string_view name) const;

    // Pseudo-properties for the property filer (the stored "name=value" form).
    using TDefineProperties = std::function<void(TObject* instance, TFiler& filer)>;
    const TDefineProperties& DefineProperties() const { return FDefineProperties; }

private:
    template <class C> friend class TClassBuilder;
    friend class TClassRegistry;
    void AddProp(std::unique_ptr<TPropInfo> prop);
    void Seal();

    std::string FName;
    const TClassInfo* FParent;
    TObjectFactory FCreate;
    TTypeInfo FTypeInfo;
    std::vector<std::unique_ptr<TPropInfo>> FOwnProps;
    std::vector<const TPropInfo*> FPropList;
    TDefineProperties FDefineProperties;
};

// The registry of class references, by C++ class and by name. A process-wide object
// of unit RtlTypeInfo, built on first use and freed by the unit's finalisation.
const TClassInfo* FindClassInfo(std::string_view name);
const TClassInfo* FindClassInfo(const std::type_info& type);
template <class C> const TClassInfo* ClassInfoOf() {
    return FindClassInfo(typeid(C));
}
// The class reference of an object's own class; an object of an unregistered class
// gives the nearest registered class by name (nullptr when none is).
const TClassInfo* ClassInfoOf(const TObject* obj);
// The registered class's type for a class property; raises EPropertyError when the
// class is not registered.
const TTypeInfo* ClassTypeInfo(const std::type_info& type, const char* name);
template <class C> const TTypeInfo* ClassTypeInfoOf() {
    return ClassTypeInfo(typeid(C), C::StaticClassName());
}

namespace detail {
using TDefineClass = std::function<void(TClassInfo& info)>;
const TClassInfo* RegisterClassInfo(const std::type_info& type, const char* name,
                                    const std::type_info* parent, TObjectFactory create,
                                    const TDefineClass& define);
[[noreturn]] void RaiseNoPropType(const char* name);
template <class C> C* Self(TObject* obj) {
    return static_cast<C*>(obj);
}
template <class C> const C* Self(const TObject* obj) {
    return static_cast<const C*>(obj);
}
template <class T> struct IsEnumSet : std::false_type {};
template <class E, size_t N> struct IsEnumSet<TEnumSet<E, N>> : std::true_type {
    using Element = E;
    static constexpr size_t Size = N;
};
// A set's ordinal: bit n for member n, as the filer writes and reads sets.
template <class S> int64_t EnumSetBits(const S& set) {
    using E = typename IsEnumSet<S>::Element;
    static_assert(IsEnumSet<S>::Size <= 64, "a set property holds at most 64 members");
    uint64_t bits = 0;
    for (size_t i = 0; i < IsEnumSet<S>::Size; ++i)
        if (set.Has(static_cast<E>(i)))
            bits |= uint64_t(1) << i;
    return static_cast<int64_t>(bits);
}
template <class S> S EnumSetFromBits(int64_t value) {
    using E = typename IsEnumSet<S>::Element;
    S set;
    for (size_t i = 0; i < IsEnumSet<S>::Size; ++i)
        if ((static_cast<uint64_t>(value) >> i) & 1u)
            set.Include(static_cast<E>(i));
    return set;
}
// The object a getter hands out, by pointer or by reference; a class that is not a
// TObject itself (an interface) reaches its object through a cross cast.
template <class R> TObject* AsObject(R&& value) {
    using T = std::remove_cv_t<std::remove_reference_t<R>>;
    if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        if (value == nullptr)
            return nullptr;
        if constexpr (std::is_base_of_v<TObject, P>)
            return const_cast<P*>(value);
        else
            return dynamic_cast<TObject*>(const_cast<P*>(value));
    } else {
        return AsObject(&value);
    }
}
} // namespace detail

// Declares the published properties of class C while it is being registered.
template <class C> class TClassBuilder {
public:
    explicit TClassBuilder(TClassInfo& info) : FInfo(info) {}

    // A property that reads and writes the field `member` directly. T is a value type
    // of TypeInfoOf, or the type is given (enumerations, sets, TDateTime, dynamic
    // arrays); a TEnumSet is read and written as its members' bits (SetTypeInfo).
    // Members of an ancestor B of C serve too.
    template <class T, class B>
    TPropInfo& Field(const char* name, T B::*member, const TTypeInfo* type = nullptr) {
        static_assert(std::is_base_of_v<B, C>);
        auto prop = NewProp(name, type ? type : DefaultType<T>());
        prop->Field = [member](TObject* o) -> void* { return &(detail::Self<C>(o)->*member); };
        // Dynamic arrays, Variants and other values are reached through Field only.
        if constexpr (HasAccessors<T>())
            SetAccessors<T>(
                *prop, [member](const TObject* o) -> T { return detail::Self<C>(o)->*member; },
                [member](TObject* o, const T& v) { detail::Self<C>(o)->*member = v; });
        return Add(std::move(prop));
    }
    // An object held by the instance (freed with it, and when another replaces it).
    template <class T, class B>
    TPropInfo& Field(const char* name, std::unique_ptr<T> B::*member, const TTypeInfo* type = nullptr) {
        auto prop = NewProp(name, type ? type : ClassTypeInfoOf<T>());
        prop->OwnsObject = true;
        prop->Field = [member](TObject* o) -> void* { return &(detail::Self<C>(o)->*member); };
        prop->GetObj = [member](const TObject* o) -> TObject* { return (detail::Self<C>(o)->*member).get(); };
        prop->SetObj = [member](TObject* o, TObject* v) {
            (detail::Self<C>(o)->*member).reset(v ? &dynamic_cast<T&>(*v) : nullptr);
        };
        return Add(std::move(prop));
    }
    // An object the instance refers to without owning it.
    template <class T, class B>
    TPropInfo& Field(const char* name, T* B::*member, const TTypeInfo* type = nullptr) {
        auto prop = NewProp(name, type ? type : ClassTypeInfoOf<T>());
        prop->Field = [member](TObject* o) -> void* { return &(detail::Self<C>(o)->*member); };
        prop->GetObj = [member](const TObject* o) -> TObject* { return detail::Self<C>(o)->*member; };
        prop->SetObj = [member](TObject* o, TObject* v) {
            detail::Self<C>(o)->*member = v ? &dynamic_cast<T&>(*v) : nullptr;
        };
        return Add(std::move(prop));
    }
    // A property read and written through methods; no setter makes it read-only.
    template <class T, class B, class R, class A>
    TPropInfo& Property(const char* name, R (B::*getter)() const, void (B::*setter)(A),
                        const TTypeInfo* type = nullptr) {
        static_assert(std::is_base_of_v<B, C>);
        auto prop = NewProp(name, type ? type : DefaultType<T>());
        std::function<void(TObject*, const T&)> set;
        if (setter)
            set = [setter](TObject* o, const T& v) { (detail::Self<C>(o)->*setter)(v); };
        SetAccessors<T>(
            *prop, [getter](const TObject* o) -> T { return (detail::Self<C>(o)->*getter)(); }, set);
        return Add(std::move(prop));
    }
    template <class B, class R, class A>
    TPropInfo& Property(const char* name, R (B::*getter)() const, void (B::*setter)(A),
                        const TTypeInfo* type = nullptr) {
        using T = std::remove_cv_t<std::remove_reference_t<R>>;
        return Property<T, B, R, A>(name, getter, setter, type);
    }
    template <class B, class R>
    TPropInfo& ReadOnly(const char* name, R (B::*getter)() const, const TTypeInfo* type = nullptr) {
        using T = std::remove_cv_t<std::remove_reference_t<R>>;
        return Property<T, B, R, const T&>(name, getter, nullptr, type);
    }
    // An object the instance holds for its whole life and hands out through a getter
    // (by pointer or by reference; an interface pointer is cast across to its object).
    // Read-only: the filer writes and reads its properties in place.
    template <class B, class R>
    TPropInfo& Object(const char* name, R (B::*getter)() const, const TTypeInfo* type) {
        static_assert(std::is_base_of_v<B, C>);
        // An object handed out by value would be a temporary gone before the filer used it.
        static_assert(std::is_pointer_v<R> || std::is_lvalue_reference_v<R>,
                      "a published object is handed out by pointer or by reference");
        auto prop = NewProp(name, type);
        prop->GetObj = [getter](const TObject* o) -> TObject* {
            return detail::AsObject((detail::Self<C>(o)->*getter)());
        };
        return Add(std::move(prop));
    }
    // Pseudo-properties of the filer.
    void DefineProperties(TClassInfo::TDefineProperties define) {
        FInfo.FDefineProperties = std::move(define);
    }

private:
    template <class T> static constexpr bool HasAccessors() {
        return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
               std::is_same_v<T, std::u16string> || detail::IsEnumSet<T>::value;
    }
    // Types TypeInfoOf knows; any other (enumerations, dynamic arrays) must be given.
    template <class T> static const TTypeInfo* DefaultType() {
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::u16string>)
            return TypeInfoOf<T>();
        else
            return nullptr;
    }
    std::unique_ptr<TPropInfo> NewProp(const char* name, const TTypeInfo* type) {
        if (type == nullptr)
            detail::RaiseNoPropType(name);
        auto prop = std::make_unique<TPropInfo>();
        prop->Name = name;
        prop->PropType = type;
        return prop;
    }
    TPropInfo& Add(std::unique_ptr<TPropInfo> prop) {
        TPropInfo& ref = *prop;
        FInfo.AddProp(std::move(prop));
        return ref;
    }
    template <class T>
    static void SetAccessors(TPropInfo& prop, std::function<T(const TObject*)> get,
                             std::function<void(TObject*, const T&)> set) {
        if constexpr (std::is_same_v<T, std::string>) {
            prop.GetStr = get;
            if (set)
                prop.SetStr = set;
        } else if constexpr (std::is_same_v<T, std::u16string>) {
            prop.GetWStr = get;
            if (set)
                prop.SetWStr = set;
        } else if constexpr (std::is_floating_point_v<T>) {
            prop.GetFloat = [get](const TObject* o) { return static_cast<double>(get(o)); };
            if (set)
                prop.SetFloat = [set](TObject* o, double v) { set(o, static_cast<T>(v)); };
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            prop.GetOrd = [get](const TObject* o) { return static_cast<int64_t>(get(o)); };
            if (set)
                prop.SetOrd = [set](TObject* o, int64_t v) { set(o, static_cast<T>(v)); };
        } else if constexpr (detail::IsEnumSet<T>::value) {
            prop.GetOrd = [get](const TObject* o) { return detail::EnumSetBits(get(o)); };
            if (set)
                prop.SetOrd = [set](TObject* o, int64_t v) { set(o, detail::EnumSetFromBits<T>(v)); };
        } else {
            static_assert(sizeof(T) == 0, "no accessors for this type");
        }
    }
    TClassInfo& FInfo;
};

// Registers class C, whose direct published ancestor is P (P registered before), with
// the properties `define` declares. `create` is C's virtual constructor; without one
// the class is abstract.
template <class C, class P>
const TClassInfo* RegisterClass(const std::function<void(TClassBuilder<C>&)>& define = nullptr,
                                TObjectFactory create = nullptr) {
    static_assert(std::is_base_of_v<P, C> && std::is_base_of_v<TObject, C>);
    return detail::RegisterClassInfo(typeid(C), C::StaticClassName(), &typeid(P), std::move(create),
                                     [&define](TClassInfo& info) {
                                         if (define) {
                                             TClassBuilder<C> builder(info);
                                             define(builder);
                                         }
                                     });
}
template <class C> TObjectFactory DefaultFactory() {
    return []() -> TObject* { return new C(); };
}

// ---- Reading and writing properties -------------------------------------------------

// The published property of that name of the object's class (see FindProp); nullptr
// when there is none.
const TPropInfo* GetPropInfo(const TObject* obj, std::string_view name);
// As GetPropInfo, raising EPropertyError "Unknown property: %s" when there is none.
const TPropInfo& FindPropInfo(const TObject* obj, std::string_view name);

// Ordinals: integers, characters, enumerations, sets and 64-bit integers. Writing
// checks nothing beyond the kind: the value is cut to the property's width.
int64_t GetOrdProp(const TObject* obj, const TPropInfo& prop);
void SetOrdProp(TObject* obj, const TPropInfo& prop, int64_t value);
// The name of an enumeration property's value; "" for an ordinal past the names.
std::string GetEnumProp(const TObject* obj, const TPropInfo& prop);
// By value name, ASCII case ignored; a name the type lacks raises
// EPropertyConvertError "Invalid property element: %s".
void SetEnumProp(TObject* obj, const TPropInfo& prop, std::string_view name);
int64_t GetInt64Prop(const TObject* obj, const TPropInfo& prop);
void SetInt64Prop(TObject* obj, const TPropInfo& prop, int64_t value);
double GetFloatProp(const TObject* obj, const TPropInfo& prop);
void SetFloatProp(TObject* obj, const TPropInfo& prop, double value);
// 8-bit strings; a wide string property converts through UTF-8.
std::string GetStrProp(const TObject* obj, const TPropInfo& prop);
void SetStrProp(TObject* obj, const TPropInfo& prop, const std::string& value);
std::u16string GetWideStrProp(const TObject* obj, const TPropInfo& prop);
void SetWideStrProp(TObject* obj, const TPropInfo& prop, const std::u16string& value);
TObject* GetObjectProp(const TObject* obj, const TPropInfo& prop);
// Stores `value`; an owning property frees the object it held before.
void SetObjectProp(TObject* obj, const TPropInfo& prop, TObject* value);
// The field behind a property that reads it directly; nullptr for a method property.
void* GetPropField(TObject* obj, const TPropInfo& prop);

// Dynamic arrays, by their type and the address of the array (GetPropField).
size_t DynArrayLength(const TTypeInfo& arrayType, const void* array);
void DynArraySetLength(const TTypeInfo& arrayType, void* array, size_t length);
void* DynArrayElement(const TTypeInfo& arrayType, void* array, size_t index);

// ---- The property filer ----------------------------------------------------------------

// The least stored form of an object's settings: one "name=value" line per published
// property whose value differs from its stream default, then the pseudo-properties the
// class defines. Values are text: integers in decimal, enumerations and Booleans by
// name, sets as "[a,b]", floats in the shortest text that reads back, strings as they
// are, nested persistent objects as "Owner.Name=value" lines, string lists by their
// text. A backslash, carriage return and line feed in a value are written "\\", "\r"
// and "\n", so every value stays on its line.
class TFiler {
public:
    virtual ~TFiler() = default;
    // A stored value of the class's own, under `name`: `write` gives its text and is
    // asked only when `hasData`; `read` takes the text read back.
    virtual void DefineProperty(const std::string& name, const std::function<void(const std::string&)>& read,
                                const std::function<std::string()>& write, bool hasData) = 0;
};

// The "name=value" lines of `obj`, each ended by "\r\n".
std::string WriteObjectProperties(TObject* obj);
// Sets every property named in `text` (lines as written by WriteObjectProperties);
// an unknown name raises EPropertyError "Unknown property: %s". A component is read in
// its loading state and then told Loaded (TComponent::ReadState).
void ReadObjectProperties(TObject* obj, std::string_view text);

// The registry's unit.
void RtlTypeInfoInitialize();
void RtlTypeInfoFinalize();

} // namespace tessaly
