#pragma once
// The dynamically typed value the data-access side hands field values, parameter
// values and options around in: a 16-bit type code in the OLE Automation numbering
// plus a payload.
//
// Kinds held:
//  - scalars: integers of 8 to 64 bits, Single, Double, Currency (int64 scaled by
//    10^4), Date (TDateTime days), Boolean, Error (HRESULT);
//  - text: varString (8-bit bytes, UTF-8 unless a code page says otherwise),
//    varOleStr and varUString (UTF-16);
//  - arrays (varArray | element code): byte arrays, variant arrays and arrays of the
//    other scalar kinds, any number of dimensions, each with its own low bound;
//  - by-reference values (varByRef | code) carrying an untyped pointer the Variant
//    does not own; 0x400D (varByRef | varUnknown) is the object reference form whose
//    pointer is a TObject (normally a shared object), 0x600C the reference to a
//    dynamic array of Variants owned elsewhere;
//  - custom kinds registered at run time (TCustomVariantType): the Variant owns a
//    payload object that the type copies and compares.
//
// Value semantics: copying a Variant copies its value. Arrays are shared between
// copies until one of them is written through VarArrayLock or VarArrayPut, which
// then detaches its own copy, so copying a large byte array costs nothing until it
// is changed.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

namespace tessaly {

using TVarType = uint16_t;

// clang-format off
constexpr TVarType varEmpty    = 0x0000;
constexpr TVarType varNull     = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger  = 0x0003;
constexpr TVarType varSingle   = 0x0004;
constexpr TVarType varDouble   = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate     = 0x0007;
constexpr TVarType varOleStr   = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError    = 0x000A;
constexpr TVarType varBoolean  = 0x000B;
constexpr TVarType varVariant  = 0x000C;
constexpr TVarType varUnknown  = 0x000D;
constexpr TVarType varDecimal  = 0x000E;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte     = 0x0011;
constexpr TVarType varWord     = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64    = 0x0014;
constexpr TVarType varUInt64   = 0x0015;
constexpr TVarType varQWord    = varUInt64;
constexpr TVarType varString   = 0x0100;
constexpr TVarType varUString  = 0x0102;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray    = 0x2000;
constexpr TVarType varByRef    = 0x4000;
// The first code handed to a custom kind at registration.
constexpr TVarType varFirstCustom = 0x010F;
// clang-format on

constexpr TVarType varObjectRef = varByRef | varUnknown;                  // 0x400D
constexpr TVarType varVariantArrayRef = varByRef | varArray | varVariant; // 0x600C
constexpr TVarType varByteArray = varArray | varByte;                     // 0x2011

namespace RtlVariantConsts {
constexpr const char* SInvalidVarCast = "Invalid variant type cast";
constexpr const char* SVarTypeCouldNotConvert = "Could not convert variant of type (%s) into type (%s)";
constexpr const char* SVarTypeConvertOverflow =
    "Overflow while converting variant of type (%s) into type (%s)";
constexpr const char* SInvalidVarOp = "Invalid variant operation";
constexpr const char* SVarArrayBounds = "Variant array bounds error";
constexpr const char* SVarArrayLocked = "Variant array locked";
constexpr const char* SVarNotArray = "Variant is not an array";
constexpr const char* SVarArrayCreate = "Error creating variant or safe array";
constexpr const char* SVarBadType = "Invalid variant type";
constexpr const char* SVarOverflow = "Variant overflow";
constexpr const char* SVarTooManyCustom = "Too many custom variant types have been registered";
} // namespace RtlVariantConsts

TESSALY_DECLARE_EXCEPTION(EVariantError, Exception)
TESSALY_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantArrayLockedError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantNotArrayError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantArrayCreateError, EVariantError)
TESSALY_DECLARE_EXCEPTION(EVariantBadVarTypeError, EVariantError)

class Variant;
class TCustomVariantType;

// One dimension of a variant array.
struct TVarArrayBound {
    int32_t ElementCount = 0;
    int32_t LowBound = 0;
};

// Storage of an array Variant. Scalar element kinds are stored packed (element
// size by kind, Boolean as 16 bits as in OLE), so VarArrayLock hands out the raw
// elements; varVariant and text elements are stored as Variants.
class TVarArray {
public:
    TVarArray(TVarType elementType, std::vector<TVarArrayBound> bounds);

    TVarType ElementType() const { return FElementType; }
    int DimCount() const { return static_cast<int>(FBounds.size()); }
    const TVarArrayBound& Bound(int dim) const { return FBounds[dim]; }
    size_t ElementCount() const { return FCount; }
    size_t ElementSize() const { return FElementSize; }
    bool HoldsVariants() const { return FElementSize == 0; }
    int LockCount() const { return FLockCount; }

    // Linear index of the element at `indices` (one per dimension), or
    // EVariantBadIndexError.
    size_t Offset(const int32_t* indices, size_t count) const;

    uint8_t* Data() { return FBytes.data(); }
    const uint8_t* Data() const { return FBytes.data(); }
    Variant* Items();
    const Variant* Items() const;

    // Resizes the last dimension to `highBound` (refused while locked).
    void Redim(int32_t highBound);

private:
    friend class Variant;
    friend void* VarArrayLock(Variant& v);
    friend void VarArrayUnlock(Variant& v);
    TVarType FElementType;
    std::vector<TVarArrayBound> FBounds;
    size_t FCount = 0;
    size_t FElementSize = 0;
    int FLockCount = 0;
    std::vector<uint8_t> FBytes;
    std::vector<Variant> FItems;
};

// A custom kind's payload owned by the Variant; the type copies it.
struct TCustomVariantPayload {
    const TCustomVariantType* FType = nullptr;
    std::unique_ptr<TObject> FObject;

    TCustomVariantPayload() = default;
    TCustomVariantPayload(const TCustomVariantType* type, std::unique_ptr<TObject> object)
        : FType(type), FObject(std::move(object)) {}
    TCustomVariantPayload(const TCustomVariantPayload& other);
    TCustomVariantPayload& operator=(const TCustomVariantPayload& other);
    TCustomVariantPayload(TCustomVariantPayload&&) noexcept = default;
    TCustomVariantPayload& operator=(TCustomVariantPayload&&) noexcept = default;
};

class Variant {
public:
    Variant() = default;
    // A copy of an array that is locked for writing gets its own elements at once:
    // the holder of the lock may still write through its pointer.
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() = default;

    // Typed construction; the kind follows the C++ type.
    Variant(int8_t v) { SetOrdinal(varShortInt, v); }
    Variant(uint8_t v) { SetOrdinal(varByte, v); }
    Variant(int16_t v) { SetOrdinal(varSmallint, v); }
    Variant(uint16_t v) { SetOrdinal(varWord, v); }
    Variant(int32_t v) { SetOrdinal(varInteger, v); }
    Variant(uint32_t v) { SetOrdinal(varLongWord, v); }
    Variant(int64_t v) { SetOrdinal(varInt64, v); }
    Variant(uint64_t v) : FVType(varUInt64) { FScalar.U = v; }
    Variant(long long v) { SetOrdinal(varInt64, static_cast<int64_t>(v)); }
    Variant(unsigned long long v) : FVType(varUInt64) { FScalar.U = v; }
    Variant(float v) : FVType(varSingle) { FScalar.S = v; }
    Variant(double v) : FVType(varDouble) { FScalar.D = v; }
    Variant(bool v) : FVType(varBoolean) { FScalar.B = v; }
    // 8-bit text (varString).
    Variant(std::string v) : FVType(varString), FHeap(std::move(v)) {}
    Variant(const char* v) : Variant(std::string(v ? v : "")) {}
    // UTF-16 text (varUString; VarAsType makes a varOleStr when one is needed).
    Variant(std::u16string v) : FVType(varUString), FHeap(std::move(v)) {}
    Variant(const char16_t* v) : Variant(std::u16string(v ? v : u"")) {}

    static Variant Null();
    static Variant Empty() { return Variant(); }
    static Variant FromCurrency(int64_t scaled);
    static Variant FromDate(double dateTime);
    static Variant FromError(int32_t code);
    static Variant FromOleStr(std::u16string v);
    // By-reference value: `type` must not carry varByRef itself; the pointer is not owned.
    static Variant FromRef(TVarType type, void* ref);
    // The object reference form (0x400D); the object is not owned.
    static Variant FromObjectRef(TObject* obj) { return FromRef(varUnknown, obj); }
    static Variant FromBytes(const uint8_t* data, size_t count);
    static Variant FromBytes(const std::vector<uint8_t>& bytes) {
        return FromBytes(bytes.data(), bytes.size());
    }
    // A Variant of a custom kind owning `payload`.
    static Variant FromCustom(const TCustomVariantType& type, std::unique_ptr<TObject> payload);

    TVarType VType() const { return FVType; }
    bool IsEmpty() const { return FVType == varEmpty; }
    bool IsNull() const { return FVType == varNull; }
    void Clear();

    // Conversions by the platform's rules: Empty gives 0 / "" / False; Null gives
    // "" for text and raises EVariantTypeCastError otherwise; text is parsed
    // (invariant decimal point); floats become integers by rounding half to even;
    // out-of-range results raise EVariantOverflowError.
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    uint64_t AsUInt64() const;
    double AsDouble() const;
    int64_t AsCurrency() const; // value times 10^4
    double AsDateTime() const;
    bool AsBoolean() const;
    std::string AsString() const; // UTF-8 / 8-bit
    std::u16string AsWideString() const;

    // Direct access to the payload of a known kind (no conversion).
    int64_t RawInt() const { return FScalar.I; }
    uint64_t RawUInt() const { return FScalar.U; }
    double RawDouble() const { return FScalar.D; }
    float RawSingle() const { return FScalar.S; }
    bool RawBool() const { return FScalar.B; }
    void* RawRef() const { return FScalar.P; }
    // The payload of a scalar kind in place, little-endian from its first byte (a
    // Boolean is one byte, 0 or 1); valid while the Variant keeps its value.
    const void* RawData() const { return &FScalar; }
    const std::string* AnsiPtr() const { return std::get_if<std::string>(&FHeap); }
    const std::u16string* WidePtr() const { return std::get_if<std::u16string>(&FHeap); }
    TVarArray* ArrayPtr() const;
    TObject* CustomPayload() const;
    const TCustomVariantType* CustomType() const;

private:
    friend class TVarArray;
    friend void* VarArrayLock(Variant& v);
    friend void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices);
    friend Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType);
    friend Variant VarArrayCreate(const int32_t* bounds, size_t boundCount, TVarType elementType);
    friend void VarArrayRedim(Variant& v, int32_t highBound);
    template <class T> void SetOrdinal(TVarType t, T v) {
        FVType = t;
        FScalar.I = static_cast<int64_t>(v);
    }
    TVarArray& WritableArray();

    TVarType FVType = varEmpty;
    union {
        int64_t I;
        uint64_t U;
        double D;
        float S;
        bool B;
        void* P;
    } FScalar{0};
    std::variant<std::monostate, std::string, std::u16string, std::shared_ptr<TVarArray>,
                 TCustomVariantPayload>
        FHeap;
};

// A custom Variant kind. Creating an instance registers it and gives it the next
// free code from varFirstCustom on; destroying it unregisters it. Instances are
// process-wide objects created by unit initialisation.
class TCustomVariantType : public TObject {
    TESSALY_CLASS(TCustomVariantType, TObject)
public:
    TCustomVariantType();
    ~TCustomVariantType() override;
    TCustomVariantType(const TCustomVariantType&) = delete;
    TCustomVariantType& operator=(const TCustomVariantType&) = delete;

    TVarType VarType() const { return FVarType; }
    // The name used in conversion messages.
    virtual std::string TypeName() const { return "Custom"; }
    // A copy of a payload of this kind (a Variant copy).
    virtual std::unique_ptr<TObject> CopyPayload(const TObject& payload) const = 0;
    // <0, 0, >0; the default refuses (EVariantInvalidOpError).
    virtual int Compare(const Variant& left, const Variant& right) const;
    // Casts a Variant of this kind to a built-in kind; the default refuses with
    // EVariantTypeCastError.
    virtual Variant CastTo(const Variant& source, TVarType target) const;

    static const TCustomVariantType* FindByVarType(TVarType code);

private:
    TVarType FVarType = 0;
};

TVarType VarType(const Variant& v);
bool VarIsEmpty(const Variant& v);
bool VarIsNull(const Variant& v);
bool VarIsClear(const Variant& v);
bool VarIsArray(const Variant& v);
bool VarIsByRef(const Variant& v);
// Text kinds: the code without its top four bits is varOleStr, varString or varUString.
bool VarIsStr(const Variant& v);
bool VarIsOrdinal(const Variant& v);
bool VarIsFloat(const Variant& v);
bool VarIsNumeric(const Variant& v);
bool VarIsCustom(const Variant& v);
// The name of a kind as conversion messages show it ("Integer", "Array Byte").
std::string VarTypeAsText(TVarType t);
// Text of a Variant; Null gives the empty text.
std::string VarToStr(const Variant& v);
std::u16string VarToWideStr(const Variant& v);
// The Variant converted to the built-in kind `t`.
Variant VarAsType(const Variant& v, TVarType t);

// Comparison: two Nulls are equal, Null equals no value; empty and Null order
// before every value; numbers compare by value across kinds, texts ordinally.
enum TVariantRelationship : uint8_t { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
bool VarSameValue(const Variant& a, const Variant& b);
bool operator==(const Variant& a, const Variant& b);
inline bool operator!=(const Variant& a, const Variant& b) {
    return !(a == b);
}
bool operator<(const Variant& a, const Variant& b);
bool operator>(const Variant& a, const Variant& b);

// Operators: Null propagates; integers stay integers (overflow widens to Int64,
// then raises EVariantOverflowError); any float makes a Double; "+" of two texts
// concatenates. `not` of an integer is its bitwise complement.
Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
Variant VarDiv(const Variant& a, const Variant& b);
Variant VarAnd(const Variant& a, const Variant& b);
Variant VarOr(const Variant& a, const Variant& b);
Variant VarNot(const Variant& a);
Variant VarNeg(const Variant& a);

// Arrays. `bounds` holds (low, high) pairs, one per dimension.
Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType);
Variant VarArrayCreate(const int32_t* bounds, size_t boundCount, TVarType elementType);
Variant VarArrayOf(std::initializer_list<Variant> items);
int VarArrayDimCount(const Variant& v);
int32_t VarArrayLowBound(const Variant& v, int dim);  // dim counts from 1
int32_t VarArrayHighBound(const Variant& v, int dim); // dim counts from 1
// Raw elements (Variant* for varVariant arrays) for writing; the array stays
// locked, and cannot be resized, until VarArrayUnlock.
void* VarArrayLock(Variant& v);
void VarArrayUnlock(Variant& v);
Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices);
void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices);
void VarArrayRedim(Variant& v, int32_t highBound);
// The bytes of a one-dimensional byte array.
std::vector<uint8_t> VarArrayToBytes(const Variant& v);

// The object of an object reference (0x400D); nullptr for Empty and Null. Any
// other kind raises EVariantTypeCastError.
TObject* VarToObjectRef(const Variant& v);

} // namespace tessaly
