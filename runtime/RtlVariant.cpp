/*
 * Implements a dynamically typed value: a type code, a scalar and a heap part that holds a string,
 * a shared array or a custom payload. Conversions funnel through Int64Of and DoubleOf, around
 * which the As methods and VarAsType put range checks. Comparison and arithmetic try exact integer
 * or currency paths first and fall back to floating point. Copies share an array until
 * WritableArray splits it, but a locked array is copied at once. Custom kinds take their codes
 * from a mutex-guarded registry and are asked for a cast where the built-in rules run out.
 */
#include "runtime/RtlVariant.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlUnicode.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace RtlVariantConsts;

namespace {

constexpr int CMaxDims = 64;
// Bounds the products as well as the memory: a running count is at most 2^31 before the next
// 32-bit dimension multiplies it, so with a 64-bit size_t the product stays below 2^62 and can be
// tested after the multiplication.
constexpr size_t CMaxArrayElements = size_t(1) << 31;

// Packed size of a scalar element kind; 0 marks kinds stored as Variants, -1 kinds
// an array cannot hold.
int ElementSizeOf(TVarType t) {
    switch (t) {
    case varShortInt:
    case varByte:
        return 1;
    case varSmallint:
    case varWord:
    // Array Booleans take two bytes: WriteElement stores 0 or -1, and ReadElement takes a nonzero
    // value as True.
    case varBoolean:
        return 2;
    case varInteger:
    case varLongWord:
    case varSingle:
    case varError:
        return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
        return 8;
    case varVariant:
    case varOleStr:
    case varString:
    case varUString:
        return 0;
    default:
        return -1;
    }
}

struct TVarTypeName {
    TVarType Code;
    const char* Name;
};

// VarTypeAsText searches this with the array and by-reference bits masked off, so the entries are
// bare codes.
constexpr TVarTypeName CVarTypeNames[] = {
    {varEmpty, "Empty"},
    {varNull, "Null"},
    {varSmallint, "Smallint"},
    {varInteger, "Integer"},
    {varSingle, "Single"},
    {varDouble, "Double"},
    {varCurrency, "Currency"},
    {varDate, "Date"},
    {varOleStr, "OleStr"},
    {varDispatch, "Dispatch"},
    {varError, "Error"},
    {varBoolean, "Boolean"},
    {varVariant, "Variant"},
    {varUnknown, "Unknown"},
    {varDecimal, "Decimal"},
    {varShortInt, "ShortInt"},
    {varByte, "Byte"},
    {varWord, "Word"},
    {varLongWord, "LongWord"},
    {varInt64, "Int64"},
    {varUInt64, "UInt64"},
    {varString, "String"},
    {varUString, "UnicodeString"},
};

// Compares the whole code, so an array or by-reference form of an integer kind is not ordinal.
// varBoolean is left out too, and callers that accept it name it separately.
bool IsOrdinalCode(TVarType t) {
    switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
        return true;
    default:
        return false;
    }
}

// Currency counts as a float here although its scalar is an integer scaled by 10000; code that
// reads the raw scalar has to test varCurrency first.
bool IsFloatCode(TVarType t) {
    return t == varSingle || t == varDouble || t == varCurrency || t == varDate;
}

// Masks the flags off, unlike IsOrdinalCode, so a by-reference text code also counts. Callers
// about to read the string therefore test varByRef as well.
bool IsTextCode(TVarType t) {
    const TVarType base = t & varTypeMask;
    return base == varOleStr || base == varString || base == varUString;
}

[[noreturn]] void RaiseCastError(TVarType from, TVarType to) {
    throw EVariantTypeCastError(FormatArgs, SVarTypeCouldNotConvert, VarTypeAsText(from), VarTypeAsText(to));
}

[[noreturn]] void RaiseOverflow(TVarType from, TVarType to) {
    throw EVariantOverflowError(FormatArgs, SVarTypeConvertOverflow, VarTypeAsText(from), VarTypeAsText(to));
}

std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Refuses text with a fraction, which lets Int64Of and IntegralOperand tell "12" from "12.5".
bool ParseIntText(std::string_view s, int64_t& out) {
    return TryStrToInt64(TrimText(s), out);
}

bool ParseFloatText(std::string_view s, double& out) {
    return TryStrToFloat(s, out, DefaultFormatSettings());
}

// A date-time as the default settings show it; values outside years 1..9999 as a number.
std::string DateText(double dt) {
    // The upper bound is exclusive so that times within the last day still count: 2958465.75 is
    // shown as a date, 2958466 as a number.
    if (!std::isfinite(dt) || dt < MinDateTime || dt >= 2958466.0)
        return FloatToStr(dt);
    return FormatDateTime("", dt);
}

// Folds only the letters a to z; other bytes, including those of UTF-8 sequences, must match
// exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// Splits an amount scaled by 10000 into whole and fraction and drops trailing zeros: 12500 gives 1
// and 2500, shown as "1.25", and -5 gives "-0.0005". The separator is a point whatever the format
// settings say.
std::string CurrencyText(int64_t scaled) {
    const bool neg = scaled < 0;
    // Negating in unsigned arithmetic keeps the lowest int64 value defined, since its magnitude
    // 2^63 has no int64 form.
    const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
    std::string s = std::to_string(mag / 10000);
    uint64_t frac = mag % 10000;
    if (frac != 0) {
        char buf[8];
        // The padding to four digits keeps the leading zeros of the fraction: 5 has to read 0005,
        // or 0.0005 would turn into 0.5.
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f(buf);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        s += "." + f;
    }
    return neg ? "-" + s : s;
}

// Rounds half to even and checks the int64 range; false for NaN or out of range.
bool DoubleToInt64(double d, int64_t& out) {
    if (!std::isfinite(d))
        return false;
    const double r = std::nearbyint(d);
    // 2^63 itself is not representable; the bound must exclude it.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        return false;
    out = static_cast<int64_t>(r);
    return true;
}

// The unsigned counterpart of DoubleToInt64, for results from 0 up to but not including 2^64. The
// sign is tested after rounding, so -0.4 becomes 0 and is accepted while -0.6 is refused.
bool DoubleToUInt64(double d, uint64_t& out) {
    if (!std::isfinite(d))
        return false;
    const double r = std::nearbyint(d);
    if (r < 0.0 || r >= 18446744073709551616.0)
        return false;
    out = static_cast<uint64_t>(r);
    return true;
}

// Slot i holds the kind whose code is varFirstCustom + i, or null when the code is free. The
// registry does not own the kinds: each enters itself on construction and leaves on destruction,
// both under Lock.
struct TCustomRegistry {
    std::mutex Lock;
    std::array<const TCustomVariantType*, 0x0F00> Types{};
};

// Valid from first use: a custom kind registers itself in its unit's start-up.
TUnitObject<TCustomRegistry> GCustomRegistry{"The custom variant kinds", "RtlVariant"};

TCustomRegistry& CustomRegistry() {
    return GCustomRegistry.GetOrStart([] { return std::make_unique<TCustomRegistry>(); });
}

// The kinds that CompareValues may compare as numbers; Empty then counts as 0 and True as -1.
bool IsNumberLike(TVarType t) {
    return IsOrdinalCode(t) || IsFloatCode(t) || t == varBoolean || t == varEmpty;
}

} // namespace

// ---- TVarArray ----------------------------------------------------------------

TVarArray::TVarArray(TVarType elementType, std::vector<TVarArrayBound> bounds)
    : FElementType(elementType), FBounds(std::move(bounds)) {
    // Scalar kinds are packed and zeroed in FBytes, text and Variant kinds are kept as Variants in
    // FItems, and an FElementSize of 0 marks the second layout. A dimension of zero elements is
    // legal and makes the array empty; a negative one, no dimension at all or more than CMaxDims
    // of them is refused.
    const int size = ElementSizeOf(elementType);
    if (size < 0 || FBounds.empty() || FBounds.size() > CMaxDims)
        throw EVariantArrayCreateError(SVarArrayCreate);
    size_t count = 1;
    for (const auto& b : FBounds) {
        if (b.ElementCount < 0)
            throw EVariantArrayCreateError(SVarArrayCreate);
        count *= static_cast<size_t>(b.ElementCount);
        if (count > CMaxArrayElements)
            throw EVariantArrayCreateError(SVarArrayCreate);
    }
    FCount = count;
    FElementSize = static_cast<size_t>(size);
    if (FElementSize == 0) {
        FItems.resize(count);
        if (elementType != varVariant) {
            const Variant blank =
                elementType == varString ? Variant(std::string()) : Variant::FromOleStr(std::u16string());
            for (auto& item : FItems)
                item = blank;
        }
    } else {
        FBytes.assign(count * FElementSize, 0);
    }
}

Variant* TVarArray::Items() {
    return FItems.data();
}
const Variant* TVarArray::Items() const {
    return FItems.data();
}

// Turns one index per dimension into a position in storage. For 3 by 4 elements with lower bounds
// 0 and 1, the indices 2 and 3 give 2 * 1 + 2 * 3 = 8.
size_t TVarArray::Offset(const int32_t* indices, size_t count) const {
    if (count != FBounds.size())
        throw EVariantBadIndexError(SVarArrayBounds);
    // The first dimension varies fastest, as in OLE arrays.
    size_t offset = 0;
    size_t stride = 1;
    for (size_t i = 0; i < count; ++i) {
        // Subtracted in 64 bits, because an index and a lower bound of opposite sign can lie
        // further apart than an int32 can express.
        const int64_t rel = static_cast<int64_t>(indices[i]) - FBounds[i].LowBound;
        if (rel < 0 || rel >= FBounds[i].ElementCount)
            throw EVariantBadIndexError(SVarArrayBounds);
        offset += static_cast<size_t>(rel) * stride;
        stride *= static_cast<size_t>(FBounds[i].ElementCount);
    }
    return offset;
}

// Resizes the last dimension only. It varies slowest, so the remaining elements keep their offsets
// and a plain resize of the storage preserves them. A high bound one below the low bound empties
// the array. A locked array is refused, since resizing could move the storage that a caller of
// VarArrayLock is pointing at.
void TVarArray::Redim(int32_t highBound) {
    if (FLockCount > 0)
        throw EVariantArrayLockedError(SVarArrayLocked);
    TVarArrayBound& last = FBounds.back();
    const int64_t newCount = static_cast<int64_t>(highBound) - last.LowBound + 1;
    if (newCount < 0)
        throw EVariantBadIndexError(SVarArrayBounds);
    // A count is 32-bit even where another dimension makes the product 0.
    if (newCount > INT32_MAX)
        throw EVariantArrayCreateError(SVarArrayCreate);
    // The constructor tested the running product after each dimension, so this product is already
    // known to be within the limit.
    size_t others = 1;
    for (size_t i = 0; i + 1 < FBounds.size(); ++i)
        others *= static_cast<size_t>(FBounds[i].ElementCount);
    const size_t total = others * static_cast<size_t>(newCount);
    if (total > CMaxArrayElements)
        throw EVariantArrayCreateError(SVarArrayCreate);
    // Nothing has been changed up to here, so a refused size leaves the array as it was.
    last.ElementCount = static_cast<int32_t>(newCount);
    FCount = total;
    if (FElementSize == 0)
        FItems.resize(total);
    else
        FBytes.resize(total * FElementSize, 0);
}

// ---- custom payloads --------------------------------------------------------------

TCustomVariantPayload::TCustomVariantPayload(const TCustomVariantPayload& other) : FType(other.FType) {
    // Copies do not share a custom object: the kind clones it. FType is a plain pointer to the
    // kind, which therefore has to outlive its values.
    if (other.FObject)
        FObject = FType->CopyPayload(*other.FObject);
}

// The clone is made before the target is touched, so an exception from CopyPayload leaves the old
// value in place.
TCustomVariantPayload& TCustomVariantPayload::operator=(const TCustomVariantPayload& other) {
    if (this != &other) {
        TCustomVariantPayload copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Takes the lowest free code from varFirstCustom upwards and keeps it for the object's lifetime. A
// code freed by the destructor is handed out again, so it must not be stored beyond the life of
// its kind. Raises when the slots or the codes within varTypeMask run out.
TCustomVariantType::TCustomVariantType() {
    auto& reg = CustomRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    for (size_t i = 0; i < reg.Types.size(); ++i) {
        const TVarType code = static_cast<TVarType>(varFirstCustom + i);
        if (code > varTypeMask)
            break;
        if (reg.Types[i] == nullptr) {
            reg.Types[i] = this;
            FVarType = code;
            return;
        }
    }
    throw EVariantError(SVarTooManyCustom);
}

TCustomVariantType::~TCustomVariantType() {
    auto& reg = CustomRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    const size_t i = static_cast<size_t>(FVarType - varFirstCustom);
    if (i < reg.Types.size() && reg.Types[i] == this)
        reg.Types[i] = nullptr;
}

// Gives null for built-in codes and free slots. The pointer is used after the lock is released, so
// the caller relies on the kind staying alive.
const TCustomVariantType* TCustomVariantType::FindByVarType(TVarType code) {
    if (code < varFirstCustom || code > varTypeMask)
        return nullptr;
    auto& reg = CustomRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    return reg.Types[code - varFirstCustom];
}

// The default for kinds without an order of their own: comparing two such values raises.
int TCustomVariantType::Compare(const Variant&, const Variant&) const {
    throw EVariantInvalidOpError(SInvalidVarOp);
}

// The last resort for a target that the kind does not support; the decimal kind calls it from its
// default case.
Variant TCustomVariantType::CastTo(const Variant& source, TVarType target) const {
    RaiseCastError(source.VType(), target);
}

// ---- Variant ------------------------------------------------------------------------

Variant::Variant(const Variant& other) : FVType(other.FVType), FScalar(other.FScalar), FHeap(other.FHeap) {
    // An unlocked array is shared now and split later by WritableArray. A locked one may be
    // written through a raw pointer that bypasses WritableArray, so the copy needs its own storage
    // at once. Its lock count starts at 0 because no VarArrayUnlock will come for it.
    if (auto* arr = std::get_if<std::shared_ptr<TVarArray>>(&FHeap); arr && *arr && (*arr)->LockCount() > 0) {
        auto copy = std::make_shared<TVarArray>(**arr);
        copy->FLockCount = 0;
        *arr = std::move(copy);
    }
}

Variant::Variant(Variant&& other) noexcept
    : FVType(other.FVType), FScalar(other.FScalar), FHeap(std::move(other.FHeap)) {
    // A moved-from std::variant keeps its alternative, so without this reset the source would
    // still carry its type code over an emptied payload.
    other.FVType = varEmpty;
    other.FScalar.I = 0;
    other.FHeap = std::monostate();
}

// Copies first and moves afterwards. An exception while copying leaves the target intact, and
// assigning an element of the target's own array works although that array may be released by the
// assignment.
Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        FVType = other.FVType;
        FScalar = other.FScalar;
        FHeap = std::move(other.FHeap);
        other.FVType = varEmpty;
        other.FScalar.I = 0;
        other.FHeap = std::monostate();
    }
    return *this;
}

Variant Variant::Null() {
    Variant v;
    v.FVType = varNull;
    return v;
}

// `scaled` is the amount times 10000, so 1.25 is passed as 12500.
Variant Variant::FromCurrency(int64_t scaled) {
    Variant v;
    v.FVType = varCurrency;
    v.FScalar.I = scaled;
    return v;
}

Variant Variant::FromDate(double dateTime) {
    Variant v;
    v.FVType = varDate;
    v.FScalar.D = dateTime;
    return v;
}

Variant Variant::FromError(int32_t code) {
    Variant v;
    v.FVType = varError;
    v.FScalar.I = code;
    return v;
}

// Both wide kinds keep a std::u16string in the heap part, so relabelling the code is enough.
Variant Variant::FromOleStr(std::u16string s) {
    Variant v(std::move(s));
    v.FVType = varOleStr;
    return v;
}

// Stores the address as it is and does not take ownership; the caller has to keep the target
// alive. A type that already carries varByRef is refused.
Variant Variant::FromRef(TVarType type, void* ref) {
    if (type & varByRef)
        throw EVariantBadVarTypeError(SVarBadType);
    Variant v;
    v.FVType = static_cast<TVarType>(type | varByRef);
    v.FScalar.P = ref;
    return v;
}

// Copies the buffer into a one-dimensional byte array with lower bound 0. An empty buffer skips
// memcpy, which must not be given a null pointer even for zero bytes.
Variant Variant::FromBytes(const uint8_t* data, size_t count) {
    if (count > CMaxArrayElements)
        throw EVariantArrayCreateError(SVarArrayCreate);
    Variant v;
    v.FVType = varByteArray;
    auto arr =
        std::make_shared<TVarArray>(varByte, std::vector<TVarArrayBound>{{static_cast<int32_t>(count), 0}});
    if (count > 0)
        std::memcpy(arr->Data(), data, count);
    v.FHeap = std::move(arr);
    return v;
}

Variant Variant::FromCustom(const TCustomVariantType& type, std::unique_ptr<TObject> payload) {
    Variant v;
    v.FVType = type.VarType();
    v.FHeap = TCustomVariantPayload(&type, std::move(payload));
    return v;
}

void Variant::Clear() {
    FVType = varEmpty;
    FScalar.I = 0;
    FHeap = std::monostate();
}

// Null when no array is held. The array may be shared with other Variants, so writing elements
// through this pointer is right only for a sole owner, as in VarArrayOf.
TVarArray* Variant::ArrayPtr() const {
    auto* arr = std::get_if<std::shared_ptr<TVarArray>>(&FHeap);
    return arr ? arr->get() : nullptr;
}

TObject* Variant::CustomPayload() const {
    auto* p = std::get_if<TCustomVariantPayload>(&FHeap);
    return p ? p->FObject.get() : nullptr;
}

const TCustomVariantType* Variant::CustomType() const {
    auto* p = std::get_if<TCustomVariantPayload>(&FHeap);
    return p ? p->FType : nullptr;
}

// The copy-on-write step: if another Variant shares the array, this one switches to a private copy
// before the caller writes. Element pointers taken earlier may then belong to the other owner's
// array, so take them after this call.
TVarArray& Variant::WritableArray() {
    auto* arr = std::get_if<std::shared_ptr<TVarArray>>(&FHeap);
    if (arr == nullptr || !*arr || (FVType & varByRef))
        throw EVariantNotArrayError(SVarNotArray);
    if (arr->use_count() > 1) {
        auto copy = std::make_shared<TVarArray>(**arr);
        copy->FLockCount = 0;
        *arr = std::move(copy);
    }
    return **arr;
}

namespace {

// The custom kind's cast of `v`, or nullptr-equivalent when `v` is not custom.
bool CustomCast(const Variant& v, TVarType target, Variant& out) {
    if (const TCustomVariantType* type = v.CustomType()) {
        out = type->CastTo(v, target);
        return true;
    }
    return false;
}

// The integer conversion that the others build on. `target` only serves the error text, and the
// range of narrower kinds is left to the caller. Empty is 0, True is -1, fractions round half to
// even, and Null ends in a cast error.
int64_t Int64Of(const Variant& v, TVarType target) {
    const TVarType t = v.VType();
    if (IsOrdinalCode(t)) {
        if (t == varUInt64 && v.RawUInt() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            RaiseOverflow(t, target);
        return v.RawInt();
    }
    switch (t) {
    case varEmpty:
        return 0;
    case varBoolean:
        return v.RawBool() ? -1 : 0;
    case varSingle:
    case varDouble:
    case varDate: {
        const double d = t == varSingle ? static_cast<double>(v.RawSingle()) : v.RawDouble();
        int64_t out;
        if (!DoubleToInt64(d, out))
            RaiseOverflow(t, target);
        return out;
    }
    case varCurrency: {
        // Round half to even on the scaled value.
        const int64_t s = v.RawInt();
        // Division truncates toward zero, so the remainder has the sign of the amount: 25000
        // splits into 2 and 5000 and stays 2, 35000 goes from 3 to 4, and -35000 from -3 to -4.
        int64_t q = s / 10000;
        const int64_t r = s % 10000;
        if (r > 5000 || (r == 5000 && (q & 1)))
            ++q;
        else if (r < -5000 || (r == -5000 && (q & 1)))
            --q;
        return q;
    }
    default:
        break;
    }
    if (IsTextCode(t) && !(t & varByRef)) {
        const std::string s = v.AsString();
        // Integer text is tried before float text because a double cannot hold every int64:
        // "9007199254740993" would come back as 9007199254740992.
        int64_t i;
        if (ParseIntText(s, i))
            return i;
        double d;
        if (ParseFloatText(s, d)) {
            if (!DoubleToInt64(d, i))
                RaiseOverflow(t, target);
            return i;
        }
    }
    // The kind is asked for Int64 whatever the target is, and its answer passes through this
    // function again, so the answer has to be of a kind handled above.
    Variant cast;
    if (CustomCast(v, varInt64, cast))
        return Int64Of(cast, target);
    RaiseCastError(t, target);
}

// The floating counterpart of Int64Of, with the same values for Empty and True. Integers beyond
// 2^53 in magnitude can lose low digits here, so comparison and arithmetic have to try their
// integer paths before calling it.
double DoubleOf(const Variant& v, TVarType target) {
    const TVarType t = v.VType();
    if (IsOrdinalCode(t))
        return t == varUInt64 ? static_cast<double>(v.RawUInt()) : static_cast<double>(v.RawInt());
    switch (t) {
    case varEmpty:
        return 0.0;
    case varBoolean:
        return v.RawBool() ? -1.0 : 0.0;
    case varSingle:
        return static_cast<double>(v.RawSingle());
    case varDouble:
    case varDate:
        return v.RawDouble();
    case varCurrency:
        return static_cast<double>(v.RawInt()) / 10000.0;
    default:
        break;
    }
    if (IsTextCode(t) && !(t & varByRef)) {
        double d;
        if (ParseFloatText(v.AsString(), d))
            return d;
    }
    Variant cast;
    if (CustomCast(v, varDouble, cast))
        return DoubleOf(cast, target);
    RaiseCastError(t, target);
}

} // namespace

int32_t Variant::AsInteger() const {
    // Converted at full width first, so 2147483648 raises an overflow instead of wrapping to a
    // negative number.
    const int64_t i = Int64Of(*this, varInteger);
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        RaiseOverflow(FVType, varInteger);
    return static_cast<int32_t>(i);
}

int64_t Variant::AsInt64() const {
    return Int64Of(*this, varInt64);
}

uint64_t Variant::AsUInt64() const {
    if (FVType == varUInt64)
        return FScalar.U;
    // Floats skip Int64Of, which would refuse the values from 2^63 up to 2^64 that still fit a
    // uint64.
    if (FVType == varSingle || FVType == varDouble || FVType == varDate) {
        uint64_t u;
        if (!DoubleToUInt64(FVType == varSingle ? double(FScalar.S) : FScalar.D, u))
            RaiseOverflow(FVType, varUInt64);
        return u;
    }
    const int64_t i = Int64Of(*this, varUInt64);
    if (i < 0)
        RaiseOverflow(FVType, varUInt64);
    return static_cast<uint64_t>(i);
}

double Variant::AsDouble() const {
    return DoubleOf(*this, varDouble);
}

double Variant::AsDateTime() const {
    return DoubleOf(*this, varDate);
}

// Returns the amount scaled by 10000. Whole numbers are scaled as integers after a range test:
// 922337203685477 is the largest that passes, since the next one times 10000 would exceed the
// int64 maximum.
int64_t Variant::AsCurrency() const {
    if (FVType == varCurrency)
        return FScalar.I;
    if (IsOrdinalCode(FVType) || FVType == varBoolean || FVType == varEmpty) {
        const int64_t i = Int64Of(*this, varCurrency);
        if (i > std::numeric_limits<int64_t>::max() / 10000 ||
            i < std::numeric_limits<int64_t>::min() / 10000)
            RaiseOverflow(FVType, varCurrency);
        return i * 10000;
    }
    // Other kinds are scaled as a double and rounded half to even, so the Double 1.25 gives 12500.
    const double d = DoubleOf(*this, varCurrency);
    int64_t out;
    if (!DoubleToInt64(d * 10000.0, out))
        RaiseOverflow(FVType, varCurrency);
    return out;
}

bool Variant::AsBoolean() const {
    if (FVType == varBoolean)
        return FScalar.B;
    if (FVType == varEmpty)
        return false;
    // Reading the scalar as signed serves UInt64 too, because only zero or nonzero matters.
    if (IsOrdinalCode(FVType))
        return FScalar.I != 0;
    if (IsFloatCode(FVType))
        return FVType == varCurrency ? FScalar.I != 0 : AsDouble() != 0.0;
    if (IsTextCode(FVType) && !(FVType & varByRef)) {
        // The words True and False match in either letter case. Other text counts if it parses as
        // a number, so "0" is False and "2" is True, while "yes" ends in a cast error.
        const std::string s(TrimSpaces(AsString()));
        if (SameTextAscii(s, "True"))
            return true;
        if (SameTextAscii(s, "False"))
            return false;
        double d;
        if (ParseFloatText(s, d))
            return d != 0.0;
    }
    Variant cast;
    if (CustomCast(*this, varBoolean, cast))
        return cast.AsBoolean();
    RaiseCastError(FVType, varBoolean);
}

// Null and Empty both give an empty string, so the text does not tell them apart. Arrays,
// by-reference values and error codes match none of the cases and end in a cast error.
std::string Variant::AsString() const {
    switch (FVType) {
    case varEmpty:
    case varNull:
        return std::string();
    case varString:
        return std::get<std::string>(FHeap);
    case varOleStr:
    case varUString:
        return Utf16ToUtf8(std::get<std::u16string>(FHeap));
    case varBoolean:
        return FScalar.B ? "True" : "False";
    case varSingle:
        return SingleToStr(FScalar.S, DefaultFormatSettings());
    case varDouble:
        return FloatToStr(FScalar.D);
    case varCurrency:
        return CurrencyText(FScalar.I);
    case varDate:
        return DateText(FScalar.D);
    case varUInt64:
        return std::to_string(FScalar.U);
    default:
        break;
    }
    if (IsOrdinalCode(FVType))
        return std::to_string(FScalar.I);
    Variant cast;
    if (CustomCast(*this, varString, cast))
        return cast.AsString();
    RaiseCastError(FVType, varString);
}

// Wide text is returned as stored, which saves a round trip through UTF-8.
std::u16string Variant::AsWideString() const {
    if (FVType == varOleStr || FVType == varUString)
        return std::get<std::u16string>(FHeap);
    return Utf8ToUtf16(AsString());
}

// ---- free functions -------------------------------------------------------------------

TVarType VarType(const Variant& v) {
    return v.VType();
}
bool VarIsEmpty(const Variant& v) {
    return v.VType() == varEmpty;
}
bool VarIsNull(const Variant& v) {
    return v.VType() == varNull;
}
bool VarIsClear(const Variant& v) {
    // A null object reference counts as clear; the Null value does not.
    return v.VType() == varEmpty || (v.VType() == varObjectRef && v.RawRef() == nullptr);
}
bool VarIsArray(const Variant& v) {
    return (v.VType() & varArray) != 0;
}
bool VarIsByRef(const Variant& v) {
    return (v.VType() & varByRef) != 0;
}
bool VarIsStr(const Variant& v) {
    return IsTextCode(v.VType());
}
// Boolean counts as ordinal here, while VarIsNumeric leaves it out.
bool VarIsOrdinal(const Variant& v) {
    return IsOrdinalCode(v.VType()) || v.VType() == varBoolean;
}
bool VarIsFloat(const Variant& v) {
    return IsFloatCode(v.VType());
}
bool VarIsNumeric(const Variant& v) {
    return IsOrdinalCode(v.VType()) || IsFloatCode(v.VType());
}
bool VarIsCustom(const Variant& v) {
    return v.CustomType() != nullptr;
}

// Builds names such as "ByRef Array Byte"; a code that is neither built in nor registered is shown
// as $ and its hex digits. Looking up a custom kind takes the registry mutex, so do not call this
// while holding it.
std::string VarTypeAsText(TVarType t) {
    std::string prefix;
    if (t & varByRef)
        prefix += "ByRef ";
    if (t & varArray)
        prefix += "Array ";
    const TVarType base = t & varTypeMask;
    for (const auto& n : CVarTypeNames)
        if (n.Code == base)
            return prefix + n.Name;
    if (const TCustomVariantType* type = TCustomVariantType::FindByVarType(base))
        return prefix + type->TypeName();
    return prefix + "$" + IntToHex(base, 4);
}

std::string VarToStr(const Variant& v) {
    return v.AsString();
}
std::u16string VarToWideStr(const Variant& v) {
    return v.AsWideString();
}

namespace {

// The cast to T selects the Variant constructor and with it the resulting kind. The i > 0 test
// keeps negative values out of the unsigned comparison, where -1 would look like 2^64 - 1. For
// varByte, 255 passes while 256 and -1 raise an overflow.
template <class T> Variant CheckedOrdinal(const Variant& v, TVarType t) {
    const int64_t i = Int64Of(v, t);
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        RaiseOverflow(v.VType(), t);
    return Variant(static_cast<T>(i));
}

} // namespace

// A value that already has the wanted kind is returned unchanged. Null otherwise converts only to
// text, where it becomes an empty string. The targets varEmpty and varNull discard the value.
Variant VarAsType(const Variant& v, TVarType t) {
    if (v.VType() == t)
        return v;
    if (v.VType() == varNull && t != varString && t != varOleStr && t != varUString && t != varNull)
        RaiseCastError(varNull, t);
    switch (t) {
    case varEmpty:
        return Variant();
    case varNull:
        return Variant::Null();
    case varShortInt:
        return CheckedOrdinal<int8_t>(v, t);
    case varByte:
        return CheckedOrdinal<uint8_t>(v, t);
    case varSmallint:
        return CheckedOrdinal<int16_t>(v, t);
    case varWord:
        return CheckedOrdinal<uint16_t>(v, t);
    case varInteger:
        return Variant(v.AsInteger());
    case varLongWord:
        return CheckedOrdinal<uint32_t>(v, t);
    case varInt64:
        return Variant(v.AsInt64());
    case varUInt64:
        return Variant(v.AsUInt64());
    case varSingle: {
        const double d = v.AsDouble();
        // Infinity and NaN have float forms and pass; a finite value beyond the float range has no
        // defined conversion and must be stopped here.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            RaiseOverflow(v.VType(), t);
        return Variant(static_cast<float>(d));
    }
    case varDouble:
        return Variant(v.AsDouble());
    case varDate:
        return Variant::FromDate(v.AsDateTime());
    case varCurrency:
        return Variant::FromCurrency(v.AsCurrency());
    case varBoolean:
        return Variant(v.AsBoolean());
    case varString:
        return Variant(v.AsString());
    case varUString:
        return Variant(v.AsWideString());
    case varOleStr:
        return Variant::FromOleStr(v.AsWideString());
    default:
        break;
    }
    // Targets not listed above, such as another custom kind, are left to the kind of the value
    // itself.
    Variant cast;
    if (CustomCast(v, t, cast))
        return cast;
    RaiseCastError(v.VType(), t);
}

namespace {

// Orders by UTF-16 code units, so letter case matters and the locale does not.
int CompareWide(const std::u16string& a, const std::u16string& b) {
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int Sign(long double d) {
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// Orders two non-null values; throws for kinds that have no order.
int CompareValues(const Variant& a, const Variant& b) {
    const TVarType ta = a.VType(), tb = b.VType();
    // Two values of one custom kind use its Compare. Otherwise the custom side, the left one if
    // both are custom, is cast to the kind of the other side and the comparison starts again.
    // Empty is no useful cast target, so Double stands in for it.
    if (a.CustomType() || b.CustomType()) {
        if (a.CustomType() == b.CustomType())
            return a.CustomType()->Compare(a, b);
        if (a.CustomType())
            return CompareValues(a.CustomType()->CastTo(a, tb == varEmpty ? varDouble : tb), b);
        return CompareValues(a, b.CustomType()->CastTo(b, ta == varEmpty ? varDouble : ta));
    }
    const bool sa = IsTextCode(ta), sb = IsTextCode(tb);
    if (sa && sb) {
        if (ta == varString && tb == varString) {
            const int c = a.AnsiPtr()->compare(*b.AnsiPtr());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        return CompareWide(a.AsWideString(), b.AsWideString());
    }
    if (sa || sb) {
        // Text against a number: numerically when the text is a number.
        double d;
        // "10" against the number 9 is compared numerically, so the text is greater. Text that is
        // not a number turns both sides into text, which makes "True" equal to the Boolean True.
        const Variant& text = sa ? a : b;
        if (ParseFloatText(text.AsString(), d)) {
            const int c = Sign(static_cast<long double>(sa ? d : a.AsDouble()) -
                               static_cast<long double>(sa ? b.AsDouble() : d));
            return c;
        }
        return CompareWide(a.AsWideString(), b.AsWideString());
    }
    if (IsNumberLike(ta) && IsNumberLike(tb)) {
        const bool ia = IsOrdinalCode(ta) || ta == varBoolean || ta == varEmpty;
        const bool ib = IsOrdinalCode(tb) || tb == varBoolean || tb == varEmpty;
        if (ia && ib) {
            // A UInt64 above the int64 maximum is larger than a value of the signed kinds, and
            // AsInt64 would raise for it, so it has to be settled before the signed comparison.
            const bool ua = ta == varUInt64 && a.RawUInt() > uint64_t(INT64_MAX);
            const bool ub = tb == varUInt64 && b.RawUInt() > uint64_t(INT64_MAX);
            if (ua || ub) {
                if (ua && ub)
                    return a.RawUInt() < b.RawUInt() ? -1 : (a.RawUInt() > b.RawUInt() ? 1 : 0);
                return ua ? 1 : -1;
            }
            // Booleans and Empty take part as -1, 0 and 0, so True equals the Integer -1.
            const int64_t x = a.AsInt64(), y = b.AsInt64();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (ta == varCurrency && tb == varCurrency)
            return a.RawInt() < b.RawInt() ? -1 : (a.RawInt() > b.RawInt() ? 1 : 0);
        // Integers go to long double straight from the raw scalar. Where long double has a 64-bit
        // mantissa this keeps all their digits, which a step through double would not.
        const long double x = ta == varUInt64     ? (long double)a.RawUInt()
                              : IsOrdinalCode(ta) ? (long double)a.RawInt()
                                                  : (long double)a.AsDouble();
        const long double y = tb == varUInt64     ? (long double)b.RawUInt()
                              : IsOrdinalCode(tb) ? (long double)b.RawInt()
                                                  : (long double)b.AsDouble();
        // NaN has no order, and without this test Sign would return 0 and report it as equal.
        if (std::isnan(x) || std::isnan(y))
            throw EVariantInvalidOpError(SInvalidVarOp);
        return Sign(x - y);
    }
    throw EVariantInvalidOpError(SInvalidVarOp);
}

} // namespace

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b) {
    // Null against 5 gives vrLessThan, 5 against Null vrGreaterThan, and Null against Empty
    // vrNotEqual. Empty against a real value goes on to CompareValues, where it acts as 0 beside a
    // number.
    const bool na = a.IsNull() || a.IsEmpty(), nb = b.IsNull() || b.IsEmpty();
    if (na || nb) {
        if (a.IsNull() && b.IsNull())
            return vrEqual;
        if (a.IsEmpty() && b.IsEmpty())
            return vrEqual;
        if (a.IsNull() || b.IsNull())
            return na && !nb ? vrLessThan : (!na && nb ? vrGreaterThan : vrNotEqual);
    }
    // Arrays and references have no order, so the answer is limited to equal or not equal.
    if (VarIsArray(a) || VarIsArray(b) || VarIsByRef(a) || VarIsByRef(b))
        return VarSameValue(a, b) ? vrEqual : vrNotEqual;
    const int c = CompareValues(a, b);
    return c < 0 ? vrLessThan : (c > 0 ? vrGreaterThan : vrEqual);
}

// Null equals only Null. References are equal when type code and address agree; what they point at
// is not read. Other scalars go through CompareValues, so this raises where that does.
bool VarSameValue(const Variant& a, const Variant& b) {
    if (a.IsNull() || b.IsNull())
        return a.IsNull() && b.IsNull();
    if (VarIsByRef(a) || VarIsByRef(b))
        return a.VType() == b.VType() && a.RawRef() == b.RawRef();
    if (VarIsArray(a) || VarIsArray(b)) {
        if (a.VType() != b.VType())
            return false;
        const TVarArray* x = a.ArrayPtr();
        const TVarArray* y = b.ArrayPtr();
        // Variants that still share one array are equal without a look at the elements.
        if (x == y)
            return true;
        if (x->DimCount() != y->DimCount())
            return false;
        for (int i = 0; i < x->DimCount(); ++i)
            if (x->Bound(i).ElementCount != y->Bound(i).ElementCount ||
                x->Bound(i).LowBound != y->Bound(i).LowBound)
                return false;
        // Packed elements are compared byte by byte, so in Double arrays 0.0 and -0.0 differ and
        // identical NaN patterns match, unlike in the scalar comparison.
        if (!x->HoldsVariants())
            return std::memcmp(x->Data(), y->Data(), x->ElementCount() * x->ElementSize()) == 0;
        for (size_t i = 0; i < x->ElementCount(); ++i)
            if (!VarSameValue(x->Items()[i], y->Items()[i]))
                return false;
        return true;
    }
    return CompareValues(a, b) == 0;
}

bool operator==(const Variant& a, const Variant& b) {
    return VarSameValue(a, b);
}
// A pair that compares as vrNotEqual, such as Null and Empty, is neither less nor greater, so code
// that sorts must not take "not less" to mean "greater or equal".
bool operator<(const Variant& a, const Variant& b) {
    return VarCompareValue(a, b) == vrLessThan;
}
bool operator>(const Variant& a, const Variant& b) {
    return VarCompareValue(a, b) == vrGreaterThan;
}

namespace {

enum TArithOp : uint8_t { aoAdd, aoSub, aoMul, aoDiv };

// Tells whether an operand can take the int64 path of Arith and VarNeg. A UInt64 above the int64
// maximum cannot and is computed as a double; text can if it spells an integer.
bool IntegralOperand(const Variant& v) {
    const TVarType t = v.VType();
    if (t == varUInt64)
        return v.RawUInt() <= uint64_t(INT64_MAX);
    if (IsOrdinalCode(t) || t == varBoolean || t == varEmpty)
        return true;
    if (IsTextCode(t)) {
        int64_t i;
        return ParseIntText(v.AsString(), i);
    }
    return false;
}

// The narrowest signed kind of the two operands that holds `r`, at least Integer.
Variant IntegerResult(int64_t r, TVarType ta, TVarType tb) {
    // An Int64, UInt64 or LongWord operand makes the result Int64 even when it is small. Integer 2
    // + 3 stays Integer, while Integer 2147483647 + 1 needs Int64.
    const bool wide = ta == varInt64 || tb == varInt64 || ta == varUInt64 || tb == varUInt64 ||
                      ta == varLongWord || tb == varLongWord;
    if (!wide && r >= INT32_MIN && r <= INT32_MAX)
        return Variant(static_cast<int32_t>(r));
    return Variant(r);
}

// Tries the exact ways first, text joining, int64 and Currency, and computes in double last. Null
// is tested before the array check, so Null with an array gives Null and not an error.
Variant Arith(const Variant& a, const Variant& b, TArithOp op) {
    if (a.IsNull() || b.IsNull())
        return Variant::Null();
    if (VarIsArray(a) || VarIsArray(b) || VarIsByRef(a) || VarIsByRef(b))
        throw EVariantInvalidOpError(SInvalidVarOp);
    // Two texts are joined even if both are digits: "1" + "2" is "12", whereas "1" + 2 goes on to
    // the integer path and gives 3.
    if (op == aoAdd && VarIsStr(a) && VarIsStr(b)) {
        if (a.VType() == varString && b.VType() == varString)
            return Variant(*a.AnsiPtr() + *b.AnsiPtr());
        return Variant(a.AsWideString() + b.AsWideString());
    }
    // Division stays out because an integer quotient would lose the fraction: 7 / 2 is 3.5. An
    // overflow raises instead of falling back to double, so integer results are exact.
    if (op != aoDiv && IntegralOperand(a) && IntegralOperand(b)) {
        const int64_t x = a.AsInt64(), y = b.AsInt64();
        int64_t r;
        bool overflow;
        switch (op) {
        case aoAdd:
            overflow = __builtin_add_overflow(x, y, &r);
            break;
        case aoSub:
            overflow = __builtin_sub_overflow(x, y, &r);
            break;
        default:
            overflow = __builtin_mul_overflow(x, y, &r);
            break;
        }
        if (overflow)
            throw EVariantOverflowError(SVarOverflow);
        return IntegerResult(r, a.VType(), b.VType());
    }
    // Sums of scaled amounts keep the scale, but a product would carry it twice: 1.5 * 2 would be
    // 15000 * 20000 = 300000000 where 30000 is meant. Products therefore go through double and
    // give a Double, as does Currency with an integer.
    if (op != aoDiv && a.VType() == varCurrency && b.VType() == varCurrency && op != aoMul) {
        int64_t r;
        const bool overflow = op == aoAdd ? __builtin_add_overflow(a.RawInt(), b.RawInt(), &r)
                                          : __builtin_sub_overflow(a.RawInt(), b.RawInt(), &r);
        if (overflow)
            throw EVariantOverflowError(SVarOverflow);
        return Variant::FromCurrency(r);
    }
    const double x = a.AsDouble(), y = b.AsDouble();
    double r;
    switch (op) {
    case aoAdd:
        r = x + y;
        break;
    case aoSub:
        r = x - y;
        break;
    case aoMul:
        r = x * y;
        break;
    default:
        r = x / y;
        break;
    }
    // A Date on either side makes the sum or difference a Date, so Date + 1 is the same time on
    // the next day. Products and quotients are plain Doubles.
    if ((op == aoAdd || op == aoSub) && (a.VType() == varDate || b.VType() == varDate))
        return Variant::FromDate(r);
    return Variant(r);
}

// A Boolean on either side makes this a logical operation. Two other kinds are combined bit by bit
// as int64, so 6 And 3 is 2 and 6 Or 3 is 7.
Variant Logic(const Variant& a, const Variant& b, bool isAnd) {
    if (a.VType() == varBoolean && b.VType() == varBoolean)
        return Variant(isAnd ? (a.RawBool() && b.RawBool()) : (a.RawBool() || b.RawBool()));
    if (a.IsNull() || b.IsNull()) {
        // Three-valued logic: False and Null is False, True or Null is True.
        const Variant& other = a.IsNull() ? b : a;
        // The known side is read as a truth value even when it is a number: Null And 0 gives
        // False, Null And 5 gives Null.
        if (!other.IsNull()) {
            const bool val = other.AsBoolean();
            if (isAnd && !val)
                return Variant(false);
            if (!isAnd && val)
                return Variant(true);
        }
        return Variant::Null();
    }
    if (a.VType() == varBoolean || b.VType() == varBoolean)
        return Variant(isAnd ? (a.AsBoolean() && b.AsBoolean()) : (a.AsBoolean() || b.AsBoolean()));
    const int64_t x = a.AsInt64(), y = b.AsInt64();
    return IntegerResult(isAnd ? (x & y) : (x | y), a.VType(), b.VType());
}

} // namespace

Variant VarAdd(const Variant& a, const Variant& b) {
    return Arith(a, b, aoAdd);
}
Variant VarSub(const Variant& a, const Variant& b) {
    return Arith(a, b, aoSub);
}
Variant VarMul(const Variant& a, const Variant& b) {
    return Arith(a, b, aoMul);
}
Variant VarDiv(const Variant& a, const Variant& b) {
    return Arith(a, b, aoDiv);
}
Variant VarAnd(const Variant& a, const Variant& b) {
    return Logic(a, b, true);
}
Variant VarOr(const Variant& a, const Variant& b) {
    return Logic(a, b, false);
}

// Integers are inverted bit by bit within their own kind: the casts cut the 64-bit complement back
// to the operand's width, so the Byte 15 gives 240.
Variant VarNot(const Variant& a) {
    switch (a.VType()) {
    case varNull:
        return Variant::Null();
    case varBoolean:
        return Variant(!a.RawBool());
    case varShortInt:
        return Variant(static_cast<int8_t>(~a.RawInt()));
    case varByte:
        return Variant(static_cast<uint8_t>(~a.RawInt()));
    case varSmallint:
        return Variant(static_cast<int16_t>(~a.RawInt()));
    case varWord:
        return Variant(static_cast<uint16_t>(~a.RawInt()));
    case varInteger:
        return Variant(static_cast<int32_t>(~a.RawInt()));
    case varLongWord:
        return Variant(static_cast<uint32_t>(~a.RawInt()));
    case varInt64:
        return Variant(static_cast<int64_t>(~a.RawInt()));
    case varUInt64:
        return Variant(static_cast<uint64_t>(~a.RawUInt()));
    default:
        break;
    }
    // Text with a character other than digits, signs, spaces and tabs is negated as a truth value,
    // so "True" gives False. "5" passes this test and gives -6 below.
    if (VarIsStr(a) && a.AsString().find_first_not_of(" \t+-0123456789") != std::string::npos)
        return Variant(!a.AsBoolean());
    // varInteger as the second kind does not widen the result, so the operand's kind and the size
    // of the value decide. Floats are rounded first: 2.5 becomes 2 and then -3.
    return IntegerResult(~a.AsInt64(), a.VType(), varInteger);
}

Variant VarNeg(const Variant& a) {
    if (a.IsNull())
        return Variant::Null();
    // True is -1 on this path, so its negation is 1.
    if (IntegralOperand(a)) {
        const int64_t x = a.AsInt64();
        // The lowest int64 has no positive counterpart, and negating it would be undefined.
        if (x == INT64_MIN)
            throw EVariantOverflowError(SVarOverflow);
        return IntegerResult(-x, a.VType(), varInteger);
    }
    if (a.VType() == varCurrency) {
        if (a.RawInt() == INT64_MIN)
            throw EVariantOverflowError(SVarOverflow);
        return Variant::FromCurrency(-a.RawInt());
    }
    // Floats, fractional text and a UInt64 above the int64 maximum arrive here. A Date does too,
    // and its negation is a Double, not a Date.
    return Variant(-a.AsDouble());
}

// ---- arrays ---------------------------------------------------------------------------

Variant VarArrayCreate(const int32_t* bounds, size_t boundCount, TVarType elementType) {
    // `bounds` holds a low and a high value for each dimension. The pair 1, 10 gives ten elements
    // and 0, -1 gives an empty dimension; a high value further below the low one is refused.
    if (boundCount == 0 || boundCount % 2 != 0)
        throw EVariantArrayCreateError(SVarArrayCreate);
    std::vector<TVarArrayBound> dims;
    for (size_t i = 0; i < boundCount; i += 2) {
        // Counted in 64 bits, since the widest possible pair spans 2^32 elements.
        const int64_t count = static_cast<int64_t>(bounds[i + 1]) - bounds[i] + 1;
        if (count < 0 || count > INT32_MAX)
            throw EVariantArrayCreateError(SVarArrayCreate);
        dims.push_back({static_cast<int32_t>(count), bounds[i]});
    }
    Variant v;
    v.FHeap = std::make_shared<TVarArray>(elementType, std::move(dims));
    v.FVType = static_cast<TVarType>(varArray | elementType);
    return v;
}

Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType) {
    return VarArrayCreate(bounds.begin(), bounds.size(), elementType);
}

Variant VarArrayOf(std::initializer_list<Variant> items) {
    // Without items the pair is 0, -1, which makes an empty array. The elements can be written
    // through ArrayPtr because the new array has a single owner.
    Variant v = VarArrayCreate({0, static_cast<int32_t>(items.size()) - 1}, varVariant);
    Variant* dst = v.ArrayPtr()->Items();
    for (const Variant& item : items)
        *dst++ = item;
    return v;
}

namespace {

// The entry check for reading. A by-reference array has only an address and no TVarArray of its
// own, so it is refused like a value that is not an array.
const TVarArray& ArrayOf(const Variant& v) {
    const TVarArray* arr = VarIsByRef(v) ? nullptr : v.ArrayPtr();
    if (arr == nullptr)
        throw EVariantNotArrayError(SVarNotArray);
    return *arr;
}

// Callers count dimensions from 1, TVarArray counts them from 0.
const TVarArrayBound& DimOf(const Variant& v, int dim) {
    const TVarArray& arr = ArrayOf(v);
    if (dim < 1 || dim > arr.DimCount())
        throw EVariantBadIndexError(SVarArrayBounds);
    return arr.Bound(dim - 1);
}

// The storage is a byte vector, so memcpy is used to keep within the alignment and aliasing rules.
// The widths here have to agree with ElementSizeOf, from which the offsets are computed.
Variant ReadElement(TVarType t, const uint8_t* p) {
    switch (t) {
    case varShortInt: {
        int8_t x;
        std::memcpy(&x, p, 1);
        return Variant(x);
    }
    case varByte:
        return Variant(*p);
    case varSmallint: {
        int16_t x;
        std::memcpy(&x, p, 2);
        return Variant(x);
    }
    case varWord: {
        uint16_t x;
        std::memcpy(&x, p, 2);
        return Variant(x);
    }
    case varBoolean: {
        int16_t x;
        std::memcpy(&x, p, 2);
        return Variant(x != 0);
    }
    case varInteger: {
        int32_t x;
        std::memcpy(&x, p, 4);
        return Variant(x);
    }
    case varError: {
        int32_t x;
        std::memcpy(&x, p, 4);
        return Variant::FromError(x);
    }
    case varLongWord: {
        uint32_t x;
        std::memcpy(&x, p, 4);
        return Variant(x);
    }
    case varSingle: {
        float x;
        std::memcpy(&x, p, 4);
        return Variant(x);
    }
    case varDouble:
    case varDate: {
        double x;
        std::memcpy(&x, p, 8);
        return t == varDate ? Variant::FromDate(x) : Variant(x);
    }
    case varCurrency:
    case varInt64: {
        int64_t x;
        std::memcpy(&x, p, 8);
        return t == varCurrency ? Variant::FromCurrency(x) : Variant(x);
    }
    case varUInt64: {
        uint64_t x;
        std::memcpy(&x, p, 8);
        return Variant(x);
    }
    default:
        throw EVariantBadVarTypeError(SVarBadType);
    }
}

void WriteElement(TVarType t, uint8_t* p, const Variant& value) {
    // Converting first means that a value that does not fit raises before a byte is written, and
    // that the raw reads below find the kind they expect.
    const Variant v = VarAsType(value, t);
    switch (t) {
    case varBoolean: {
        const int16_t x = v.RawBool() ? -1 : 0;
        std::memcpy(p, &x, 2);
        return;
    }
    case varSingle: {
        const float x = v.RawSingle();
        std::memcpy(p, &x, 4);
        return;
    }
    case varDouble:
    case varDate: {
        const double x = v.RawDouble();
        std::memcpy(p, &x, 8);
        return;
    }
    default: {
        // Ordinals are held sign- or zero-extended in 64 bits; little-endian
        // hosts keep their low bytes first.
        const uint64_t x = v.RawUInt();
        // A Smallint -2 is held as a 64-bit -2, whose first two bytes are FE FF; ReadElement turns
        // just those back into -2.
        std::memcpy(p, &x, ElementSizeOf(t));
        return;
    }
    }
}

} // namespace

// Answers 0 for values that are not arrays or are held by reference, where the bound functions
// raise.
int VarArrayDimCount(const Variant& v) {
    const TVarArray* arr = VarIsByRef(v) ? nullptr : v.ArrayPtr();
    return arr ? arr->DimCount() : 0;
}

int32_t VarArrayLowBound(const Variant& v, int dim) {
    return DimOf(v, dim).LowBound;
}

int32_t VarArrayHighBound(const Variant& v, int dim) {
    const TVarArrayBound& b = DimOf(v, dim);
    // An empty dimension ends one below its start: low bound 0 without elements gives -1. The sum
    // is formed in 64 bits because low bound plus count can pass the int32 maximum before 1 is
    // taken off.
    return static_cast<int32_t>(static_cast<int64_t>(b.LowBound) + b.ElementCount - 1);
}

// Splits a shared array first, so that writes through the returned pointer reach this Variant
// alone. Until the matching VarArrayUnlock, Redim refuses and copies of the Variant get their own
// storage. Locks nest by count. Clearing or reassigning the Variant still lets go of the array,
// and the pointer with it.
void* VarArrayLock(Variant& v) {
    if (!VarIsArray(v) || VarIsByRef(v))
        throw EVariantNotArrayError(SVarNotArray);
    TVarArray& arr = v.WritableArray();
    ++arr.FLockCount;
    return arr.HoldsVariants() ? static_cast<void*>(arr.Items()) : static_cast<void*>(arr.Data());
}

void VarArrayUnlock(Variant& v) {
    TVarArray* arr = VarIsByRef(v) ? nullptr : v.ArrayPtr();
    if (arr == nullptr)
        throw EVariantNotArrayError(SVarNotArray);
    // An unlock without a matching lock raises, so the count does not fall below 0.
    if (arr->FLockCount <= 0)
        throw EVariantInvalidOpError(SInvalidVarOp);
    --arr->FLockCount;
}

// Gives the element as a value of its own; reading leaves a shared array shared.
Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices) {
    const TVarArray& arr = ArrayOf(v);
    const size_t off = arr.Offset(indices.begin(), indices.size());
    if (arr.HoldsVariants())
        return arr.Items()[off];
    return ReadElement(arr.ElementType(), arr.Data() + off * arr.ElementSize());
}

// Splits a shared array before writing, so other Variants keep the old element. The value is
// converted to the element kind, except in Variant arrays, which store it with the kind it has.
void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices) {
    ArrayOf(v);
    TVarArray& arr = v.WritableArray();
    const size_t off = arr.Offset(indices.begin(), indices.size());
    if (arr.HoldsVariants()) {
        arr.Items()[off] = arr.ElementType() == varVariant ? value : VarAsType(value, arr.ElementType());
        return;
    }
    WriteElement(arr.ElementType(), arr.Data() + off * arr.ElementSize(), value);
}

void VarArrayRedim(Variant& v, int32_t highBound) {
    ArrayOf(v);
    // Going through WritableArray leaves the size unchanged for other Variants that shared the
    // array.
    v.WritableArray().Redim(highBound);
}

// Several dimensions come out in storage order, with the first one varying fastest.
std::vector<uint8_t> VarArrayToBytes(const Variant& v) {
    if (v.VType() != varByteArray)
        RaiseCastError(v.VType(), varByteArray);
    const TVarArray& arr = ArrayOf(v);
    return std::vector<uint8_t>(arr.Data(), arr.Data() + arr.ElementCount());
}

TObject* VarToObjectRef(const Variant& v) {
    if (v.IsEmpty() || v.IsNull())
        return nullptr;
    if (v.VType() != varObjectRef)
        RaiseCastError(v.VType(), varObjectRef);
    // Ownership stays where it was. The cast back from void* is right only if the address stored
    // was that of the TObject part of the object.
    return static_cast<TObject*>(v.RawRef());
}

} // namespace tessaly
