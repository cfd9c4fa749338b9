/*
 * Stores vectors of numbers or bits, dense or sparse, as packed bytes and converts them to and
 * from arrays, text, Variants and raw bytes. TQvVector keeps the type, the dimensions and, for
 * sparse vectors, a list of indexes parallel to the values; a TQvVectorValue object picked from a
 * type table keeps the bytes and knows the element format. An access turns a checked index into a
 * position and hands that to the value object. Bulk sparse writes run between BeginUpdate and
 * EndUpdate, which restores the sorted, duplicate-free indexes that the binary search needs.
 */
#include "datatypes/QvVector.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <type_traits>

namespace tessaly {

using namespace QvVectorConsts;

// ---- half-precision floats ---------------------------------------------------------

uint16_t SingleToHalf(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    // The sign moves from bit 31 of the single to bit 15, where a half keeps it.
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    const uint32_t biased = (x >> 23) & 0xFF;
    const uint32_t fraction = x & 0x7FFFFF;
    if (biased == 0xFF) {
        if (fraction == 0)
            return sign | 0x7C00;
        // A NaN keeps its ten highest payload bits; one whose kept bits are all zero
        // becomes the quiet NaN instead of turning into an infinity.
        const uint16_t payload = static_cast<uint16_t>(fraction >> 13);
        return sign | 0x7C00 | (payload != 0 ? payload : 0x0200);
    }
    // Ties round away from zero, as stored vectors have always been written.
    int32_t e = static_cast<int32_t>(biased) - 112; // rebased to the half bias
    // The range of normal halves. Adding 0x1000, half the weight of the lowest kept bit, rounds
    // before the shift drops 13 bits. For 1.0 the biased exponent is 127, so e is 15 and the
    // result is 0x3C00.
    if (e >= 1) {
        uint32_t r = fraction + 0x1000;
        if (r >= 0x800000) { // the carry moves into the exponent
            r = 0;
            ++e;
        }
        // Tested after the carry, because rounding alone can leave the range: 65520 has e 30 and
        // fraction 0x7FF000, carries to e 31 and becomes an infinity, although the largest half is
        // 65504.
        if (e >= 31)
            return sign | 0x7C00;
        return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e) << 10) | (r >> 13));
    }
    // Below 2^-25 (single subnormals and both zeros included) the result is 0, and
    // carries no sign.
    if (e < -10)
        return 0;
    // A subnormal half, in units of 2^-24; a carry into 0x400 is the smallest normal.
    uint32_t r = (fraction | 0x800000) >> (1 - e);
    // 0x1000 is the highest of the dropped bits, so a set bit means at least half a unit. 2^-25
    // has e -10, shifts down to 0x1000, is raised to 0x3000 and gives 1, the smallest subnormal
    // half.
    if ((r & 0x1000) != 0)
        r += 0x2000;
    return static_cast<uint16_t>(sign | (r >> 13));
}

// Every half has an exact single, so nothing is rounded: the fraction moves up 13 bits and the
// exponent gains 112, the difference between the biases 127 and 15.
float HalfToSingle(uint16_t value) {
    const uint32_t sign = static_cast<uint32_t>(value & 0x8000) << 16;
    int32_t e = (value >> 10) & 0x1F;
    uint32_t f = value & 0x3FF;
    uint32_t bits;
    if (e == 0x1F) {
        bits = sign | 0x7F800000 | (f << 13);
    } else if (e == 0) {
        if (f == 0) {
            bits = sign;
        } else {
            // A subnormal half is a normal single, so its leading one is shifted up to 0x400 and
            // the exponent drops by one per step. 0x0001 takes ten shifts, ends with e -9 and
            // biased exponent 103, which is 2^-24.
            e = 1;
            while ((f & 0x400) == 0) {
                f <<= 1;
                --e;
            }
            bits = sign | (static_cast<uint32_t>(e + 112) << 23) | ((f & 0x3FF) << 13);
        }
    } else {
        bits = sign | (static_cast<uint32_t>(e + 112) << 23) | (f << 13);
    }
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

// Works on the bits without converting. Magnitudes above 0x7C00 are NaNs and are never greater or
// smaller; +0 and -0 are equal although their bits differ.
bool HalfGreaterThan(uint16_t a, uint16_t b) {
    const uint16_t ma = a & 0x7FFF;
    const uint16_t mb = b & 0x7FFF;
    if (ma > 0x7C00 || mb > 0x7C00)
        return false;
    if (ma == 0 && mb == 0)
        return false;
    const bool negA = (a & 0x8000) != 0;
    const bool negB = (b & 0x8000) != 0;
    if (!negA)
        return negB || a > b;
    // Of two negative values the one with the smaller magnitude is greater: -1 has 0x3C00 and -2
    // has 0x4000, so -1 > -2.
    return negB && ma < mb;
}

// ---- element text and Variant forms ------------------------------------------------

namespace {

// These tolerances are absolute, not relative: the singles 1e-8 and 2e-8 count as equal, while
// 1000 and its nearest neighbour, about 6e-5 away, do not.
constexpr double SingleTolerance = 1.19e-7;
constexpr double DoubleTolerance = 2.22e-16;

// A value object may have no owner; this helper and the next two then fall back on the class-wide
// defaults.
int32_t PrecisionOf(const TQvVector* owner) {
    return owner != nullptr ? owner->Precision() : 0;
}

char DecimalSeparatorOf(const TQvVector* owner) {
    return owner != nullptr ? owner->FormatSettings().DecimalSeparator : TQvVector::GetDecimalSeparator();
}

TFormatSettings SettingsOf(const TQvVector* owner) {
    if (owner != nullptr)
        return owner->FormatSettings();
    TFormatSettings fs = DefaultFormatSettings();
    fs.DecimalSeparator = TQvVector::GetDecimalSeparator();
    return fs;
}

// Fixed notation with `precision` decimals; with 0 decimals the shortest text that
// reads back as the same value, since a whole-number rendering would lose the
// fraction of every non-integral element.
template <class F> std::string FloatText(F value, const TQvVector* owner) {
    const int32_t precision = PrecisionOf(owner);
    // The largest double has 309 digits before the point in fixed notation, so 400 characters
    // leave room for them, the sign and the point; the decimals are counted on top.
    std::string buf(static_cast<size_t>(precision) + 400, '\0');
    std::to_chars_result r = precision > 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                                           std::chars_format::fixed, precision)
                                           : std::to_chars(buf.data(), buf.data() + buf.size(), value);
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    // to_chars writes a point whatever the locale, so the vector's own separator is put in
    // afterwards.
    const char dec = DecimalSeparatorOf(owner);
    if (dec != '.')
        std::replace(buf.begin(), buf.end(), '.', dec);
    return buf;
}

[[noreturn]] void RaiseInvalidFloat(std::string_view text) {
    throw EConvertError(FormatArgs, SInvalidFloat, text);
}

[[noreturn]] void RaiseInvalidInteger(std::string_view text) {
    throw EConvertError(FormatArgs, SInvalidInteger, text);
}

double ReadDouble(std::string_view text, const TQvVector* owner) {
    double d;
    if (!TryStrToFloat(TrimText(text), d, SettingsOf(owner)))
        RaiseInvalidFloat(text);
    return d;
}

// Read straight into a single (one rounding, not two through a double); a finite
// text beyond the single range is refused rather than stored as an infinity.
float ReadSingle(std::string_view text, const TQvVector* owner) {
    // This first parse decides whether the text is a number at all, and d later tells a text that
    // is too large from one that is too small.
    const double d = ReadDouble(text, owner);
    std::string s(TrimText(text));
    const char dec = DecimalSeparatorOf(owner);
    if (dec != '.')
        std::replace(s.begin(), s.end(), dec, '.');
    // from_chars takes no leading plus sign, so one is stepped over.
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    float f = 0;
    const auto r = std::from_chars(first, s.data() + s.size(), f, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size())
        return f;
    // Reached when from_chars reported a range error or stopped before the end. A text that is too
    // large is refused; one that is too small, such as 1e-60, is narrowed from d and becomes 0.
    if (std::fabs(d) > static_cast<double>(FLT_MAX))
        RaiseInvalidFloat(text);
    return static_cast<float>(d);
}

// Integers are range-checked for the element: a text beyond it is refused instead of
// being cut to its low bits.
int32_t ReadInteger(std::string_view text, int32_t low, int32_t high) {
    // Parsed as a full int32_t first, so that the bounds are compared with the real number.
    int32_t v;
    if (!TryStrToInt(TrimText(text), v) || v < low || v > high)
        RaiseInvalidInteger(text);
    return v;
}

// IEEE narrowing without the undefined conversion of an out-of-range double.
float NarrowToSingle(double d) {
    // Infinities and NaNs skip this branch, since the cast handles them; only a finite value
    // beyond FLT_MAX is replaced by the infinity of its sign.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
        return d < 0 ? -INFINITY : INFINITY;
    return static_cast<float>(d);
}

// Floats equal within an absolute tolerance; a NaN equals a NaN and orders after
// every number, so that sorting sees one consistent order.
template <class F> int32_t CompareFloats(F a, F b, double tolerance) {
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB)
        return nanA == nanB ? 0 : (nanA ? 1 : -1);
    // Two equal infinities must leave here: their difference would be a NaN, which fails the
    // tolerance test and would end as 1.
    if (a == b)
        return 0;
    const double d = static_cast<double>(a) - static_cast<double>(b);
    if (std::fabs(d) <= tolerance)
        return 0;
    return d < 0 ? -1 : 1;
}

template <class T> int32_t CompareOrdinals(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

// ---- TQvVectorValue ------------------------------------------------------------------

TQvVectorValue::TQvVectorValue(TQvVector* owner, int32_t elementSize)
    : FOwner(owner), FElementSize(elementSize) {}

// A negative count is taken as 0. Elements that remain keep their values, added ones are zero, and
// those cut off are lost.
void TQvVectorValue::SetCount(int32_t value) {
    value = std::max(value, 0);
    if (value == FCount)
        return;
    FCount = value;
    FData.resize(static_cast<size_t>(value) * static_cast<size_t>(FElementSize), 0);
}

// The base class knows the width of an element but not its format, so its text and Variant methods
// give an empty result or ignore the write; the kinds below supply the real ones.
void TQvVectorValue::GetItemAsString(std::string& text, int32_t) const {
    text.clear();
}

void TQvVectorValue::SetItemAsString(int32_t, std::string_view) {}

void TQvVectorValue::GetItemAsVariant(Variant& value, int32_t) const {
    value = Variant();
}

void TQvVectorValue::SetItemAsVariant(int32_t, const Variant&) {}

void TQvVectorValue::SetBytes(const void* buffer, int32_t size) {
    // The size must be a whole number of elements, and this is tested even when the buffer is
    // null, which otherwise just empties the values.
    if (size < 0 || size % FElementSize != 0)
        throw Exception(SInvalidVectorBytes);
    if (buffer == nullptr) {
        SetCount(0);
        return;
    }
    SetCount(size / FElementSize);
    if (FCount > 0)
        std::memmove(FData.data(), buffer, static_cast<size_t>(size));
}

void TQvVectorValue::EnsureCount(int32_t position) {
    if (FCount <= position)
        SetCount(position + 1);
}

// The way in for writes: a position past the end grows the values, with zeros in between. The
// pointer holds only until the count next changes, because growing may move FData.
uint8_t* TQvVectorValue::GetItemPointer(int32_t position) {
    EnsureCount(position);
    if (FCount == 0 || position < 0)
        return nullptr;
    return FData.data() + static_cast<size_t>(position) * static_cast<size_t>(FElementSize);
}

// The way in for reads: it never grows anything and gives null outside the stored range.
const uint8_t* TQvVectorValue::StoredItem(int32_t position) const {
    if (position < 0 || position >= FCount)
        return nullptr;
    return FData.data() + static_cast<size_t>(position) * static_cast<size_t>(FElementSize);
}

void TQvVectorValue::AssignTo(TQvVectorValue& target) const {
    if (&target == this)
        return;
    target.SetBytes(FData.data(), ByteSize());
}

// The first differing element decides. CompareItem casts other to its own kind, so both sides must
// be of one kind; TQvVector::Compare sees to that.
int32_t TQvVectorValue::CompareAll(const TQvVectorValue& other) const {
    for (int32_t i = 0; i < FCount; ++i)
        if (const int32_t c = CompareItem(other, i))
            return c;
    return 0;
}

int32_t TQvVectorValue::CompareValues(const TQvVectorValue& a, const TQvVectorValue& b) {
    // A different count decides before any value is looked at: [9] comes before [1,1].
    if (a.FCount != b.FCount)
        return a.FCount > b.FCount ? 1 : -1;
    return a.CompareAll(b);
}

// ---- fixed-width kinds --------------------------------------------------------------

template <class T> T TQvNumberVectorValue<T>::GetItem(int32_t position) const {
    T value{};
    // Copied with memcpy because FData is a plain byte buffer. A position outside it leaves the
    // zero, and an absent sparse element reads as 0 this way, since PositionOf gives -1 for it.
    if (const uint8_t* p = StoredItem(position))
        std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T> void TQvNumberVectorValue<T>::SetItem(int32_t position, T value) {
    if (uint8_t* p = GetItemPointer(position))
        std::memcpy(p, &value, sizeof(T));
}

template <class T> std::vector<T> TQvNumberVectorValue<T>::GetArray() const {
    std::vector<T> values(static_cast<size_t>(FCount));
    if (FCount > 0)
        std::memcpy(values.data(), FData.data(), values.size() * sizeof(T));
    return values;
}

template <class T> void TQvNumberVectorValue<T>::SetArray(const std::vector<T>& values) {
    // The byte count has to fit an int32_t. The array setters of TQvVector ensure this by passing
    // the size through SetDimensions first.
    if (values.empty())
        SetCount(0);
    else
        SetBytes(values.data(), static_cast<int32_t>(values.size() * sizeof(T)));
}

template <class T> void TQvNumberVectorValue<T>::Swap(int32_t a, int32_t b) {
    const T x = GetItem(a);
    SetItem(a, GetItem(b));
    SetItem(b, x);
}

template <class T> void TQvNumberVectorValue<T>::GetItemAsString(std::string& text, int32_t position) const {
    const T value = GetItem(position);
    // A uint16_t element holds the bits of a half, not a whole number, so its text is that of its
    // single. 0.1 is stored as 0x2E66 and, with precision 0, reads back as 0.099975586.
    if constexpr (std::is_same_v<T, uint16_t>)
        text = FloatText(HalfToSingle(value), FOwner);
    else if constexpr (std::is_floating_point_v<T>)
        text = FloatText(value, FOwner);
    else
        text = std::to_string(value);
}

template <class T> void TQvNumberVectorValue<T>::SetItemAsString(int32_t position, std::string_view text) {
    if constexpr (std::is_same_v<T, uint16_t>) {
        // As for singles, a finite text beyond the half range is refused, not stored
        // as an infinity that no text could give back.
        const uint16_t half = SingleToHalf(ReadSingle(text, FOwner));
        // The mask drops the sign, so both infinities are caught. "65520" rounds up to 0x7C00 and
        // is refused, while "65519" rounds down to 0x7BFF, which is 65504.
        if ((half & 0x7FFF) == 0x7C00)
            RaiseInvalidFloat(text);
        SetItem(position, half);
    } else if constexpr (std::is_same_v<T, float>) {
        SetItem(position, ReadSingle(text, FOwner));
    } else if constexpr (std::is_same_v<T, double>) {
        SetItem(position, ReadDouble(text, FOwner));
    } else {
        // The limits of T are the accepted range: for int8_t "127" is stored and "128" is refused.
        SetItem(position, static_cast<T>(ReadInteger(text, std::numeric_limits<T>::min(),
                                                     std::numeric_limits<T>::max())));
    }
}

template <class T> void TQvNumberVectorValue<T>::GetItemAsVariant(Variant& value, int32_t position) const {
    if constexpr (std::is_same_v<T, float>)
        value = Variant(static_cast<double>(GetItem(position)));
    else
        value = Variant(GetItem(position));
}

// Unlike text, a finite double too large for a single is not refused here: NarrowToSingle stores
// it as an infinity. For the integer kinds, a Variant made from T{} supplies the type code to
// convert to, so the target follows T without a table.
template <class T> void TQvNumberVectorValue<T>::SetItemAsVariant(int32_t position, const Variant& value) {
    if constexpr (std::is_same_v<T, float>)
        SetItem(position, NarrowToSingle(value.AsDouble()));
    else if constexpr (std::is_same_v<T, double>)
        SetItem(position, value.AsDouble());
    else
        SetItem(position, static_cast<T>(VarAsType(value, Variant(T{}).VType()).RawInt()));
}

template <class T>
int32_t TQvNumberVectorValue<T>::CompareItem(const TQvVectorValue& other, int32_t position) const {
    const T a = GetItem(position);
    // The cast is unchecked and relies on both vectors having passed SameKind.
    const T b = static_cast<const TQvNumberVectorValue<T>&>(other).GetItem(position);
    // Halves are compared exactly, with no tolerance, unlike singles and doubles.
    if constexpr (std::is_same_v<T, uint16_t>)
        return HalfGreaterThan(a, b) ? 1 : (HalfGreaterThan(b, a) ? -1 : 0);
    else if constexpr (std::is_same_v<T, float>)
        return CompareFloats(a, b, SingleTolerance);
    else if constexpr (std::is_same_v<T, double>)
        return CompareFloats(a, b, DoubleTolerance);
    else
        return CompareOrdinals(a, b);
}

// The template bodies are in this source file, so only the element types instantiated here can be
// linked from elsewhere; a new numeric kind needs its own line.
template class TQvNumberVectorValue<uint16_t>;
template class TQvNumberVectorValue<float>;
template class TQvNumberVectorValue<double>;
template class TQvNumberVectorValue<int8_t>;
template class TQvNumberVectorValue<uint8_t>;

// ---- bits ------------------------------------------------------------------------------

void TQvBitVectorValue::SetCount(int32_t value) {
    // Bits are stored in whole bytes, so a count such as 12 is refused, and a negative one throws
    // instead of being taken as 0. The test comes before any field changes.
    if (value < 0 || value % 8 != 0)
        throw Exception(SDimensionMismatch);
    FCount = value;
    FByteCount = value / 8;
    FData.resize(static_cast<size_t>(FByteCount), 0);
}

bool TQvBitVectorValue::GetItem(int32_t position) const {
    if (position < 0 || position >= FCount)
        return false;
    // The lowest bit of a byte comes first: position 10 is bit 2 of byte 1.
    return (FData[static_cast<size_t>(position / 8)] >> (position % 8) & 1) != 0;
}

void TQvBitVectorValue::SetItem(int32_t position, bool value) {
    if (position < 0)
        return;
    // Grows to the end of the byte that holds the position, since SetCount takes only multiples of
    // 8: position 10 gives a count of 16.
    if (position >= FCount)
        SetCount((position / 8 + 1) * 8);
    uint8_t& byte = FData[static_cast<size_t>(position / 8)];
    const uint8_t mask = static_cast<uint8_t>(1u << (position % 8));
    byte = value ? (byte | mask) : (byte & ~mask);
}

TByteVectorArray TQvBitVectorValue::GetArray() const {
    TByteVectorArray values(static_cast<size_t>(FCount));
    for (int32_t i = 0; i < FCount; ++i)
        values[static_cast<size_t>(i)] = GetItem(i) ? 1 : 0;
    return values;
}

void TQvBitVectorValue::SetArray(const TByteVectorArray& values) {
    SetCount(static_cast<int32_t>(values.size()));
    // SetCount keeps the old bits, so they are cleared first; the loop then needs to set only the
    // ones. Any nonzero entry counts as 1.
    std::fill(FData.begin(), FData.end(), 0);
    for (int32_t i = 0; i < FCount; ++i)
        if (values[static_cast<size_t>(i)] != 0)
            SetItem(i, true);
}

void TQvBitVectorValue::GetItemAsString(std::string& text, int32_t position) const {
    text = GetItem(position) ? "1" : "0";
}

// A bit reads only 0 or 1: any other number is refused, not reduced to its low bits.
void TQvBitVectorValue::SetItemAsString(int32_t position, std::string_view text) {
    SetItem(position, ReadInteger(text, 0, 1) == 1);
}

void TQvBitVectorValue::GetItemAsVariant(Variant& value, int32_t position) const {
    value = Variant(static_cast<uint8_t>(GetItem(position) ? 1 : 0));
}

void TQvBitVectorValue::SetItemAsVariant(int32_t position, const Variant& value) {
    // A Boolean is stored directly and does not pass through the number conversion, which accepts
    // only 0 and 1.
    if (value.VType() == varBoolean) {
        SetItem(position, value.RawBool());
        return;
    }
    const int64_t v = VarAsType(value, varByte).RawInt();
    if (v > 1)
        RaiseInvalidInteger(value.AsString());
    SetItem(position, v == 1);
}

void TQvBitVectorValue::SetBytes(const void* buffer, int32_t size) {
    // Each byte holds eight elements, so any size is a whole count, but size * 8 must still fit an
    // int32_t.
    if (size < 0 || size > INT32_MAX / 8)
        throw Exception(SInvalidVectorBytes);
    if (buffer == nullptr) {
        SetCount(0);
        return;
    }
    SetCount(size * 8);
    if (FByteCount > 0)
        std::memmove(FData.data(), buffer, static_cast<size_t>(FByteCount));
}

void TQvBitVectorValue::Swap(int32_t a, int32_t b) {
    const bool x = GetItem(a);
    SetItem(a, GetItem(b));
    SetItem(b, x);
}

// The position is ignored: a comparison of bits takes whole bytes at once through CompareAll.
int32_t TQvBitVectorValue::CompareItem(const TQvVectorValue& other, int32_t) const {
    return CompareAll(other);
}

int32_t TQvBitVectorValue::CompareAll(const TQvVectorValue& other) const {
    const auto& b = static_cast<const TQvBitVectorValue&>(other);
    const int32_t n = std::min(FByteCount, b.FByteCount);
    // Bytes are compared as unsigned numbers, so a later bit in a byte weighs more than an earlier
    // one: with only bit 0 set the byte is 1, with only bit 1 set it is 2 and compares greater.
    for (int32_t i = 0; i < n; ++i)
        if (const int32_t c = CompareOrdinals(FData[static_cast<size_t>(i)], b.FData[static_cast<size_t>(i)]))
            return c;
    return 0;
}

// ---- TQvVector ---------------------------------------------------------------------------

namespace {

// Gives each kind a factory with one common signature, so that a table can hold it as a plain
// function pointer.
template <class K> std::unique_ptr<TQvVectorValue> MakeKind(TQvVector* owner) {
    return std::make_unique<K>(owner);
}

// One vector type: its name and the factory of its value object. A null Kind marks a type that has
// a name but cannot be stored.
struct TVectorTypeEntry {
    const char* Name;
    TQvVectorValueClass Kind;
};

// Indexed by type code less dtVector, so the rows must stay in the order of the codes: the dense
// types up to Bit, then the sparse ones, which have no Bit. A dense and a sparse type with the
// same element share a factory, which SameKind relies on.
constexpr TVectorTypeEntry CVectorTypes[dtSparseVectorUInt8 - dtVector + 1] = {
    {"Variant", nullptr},
    {"Float16", MakeKind<TQvHalfVectorValue>},
    {"Float32", MakeKind<TQvSingleVectorValue>},
    {"Float64", MakeKind<TQvDoubleVectorValue>},
    {"Int8", MakeKind<TQvShortIntVectorValue>},
    {"UInt8", MakeKind<TQvByteVectorValue>},
    {"Bit", MakeKind<TQvBitVectorValue>},
    {"Variant", nullptr},
    {"Float16", MakeKind<TQvHalfVectorValue>},
    {"Float32", MakeKind<TQvSingleVectorValue>},
    {"Float64", MakeKind<TQvDoubleVectorValue>},
    {"Int8", MakeKind<TQvShortIntVectorValue>},
    {"UInt8", MakeKind<TQvByteVectorValue>},
};

const TVectorTypeEntry* VectorTypeEntry(uint16_t vectorType) {
    return IsVectorDataType(vectorType) ? &CVectorTypes[vectorType - dtVector] : nullptr;
}

} // namespace

TQvVector::TQvVector(uint16_t vectorType, int32_t dimensions)
    : FVectorType(vectorType), FIsSparse(IsSparseType(vectorType)), FPrecision(GetPrecision(vectorType)),
      FLowBound(GetLowBound()), FOpenBracket(GetOpenBracket()), FCloseBracket(GetCloseBracket()),
      FSeparator(GetSeparator()), FFormatSettings(DefaultFormatSettings()) {
    // The settings are filled in before the value object is made, because that object reads them
    // through its owner pointer. SetDimensions comes last, as it needs FValues.
    FFormatSettings.DecimalSeparator = GetDecimalSeparator();
    FValues = GetValueClass(vectorType)(this);
    SetDimensions(dimensions);
}

TQvVector::~TQvVector() = default;

// 0 decimals makes FloatText write the shortest text that reads back as the same value.
int32_t TQvVector::GetPrecision(uint16_t) {
    return 0;
}

// One limit for all types. Since a bit vector also needs a multiple of 8, its largest size is
// 65528.
int32_t TQvVector::GetMaxDimensions(uint16_t) {
    return 65535;
}

bool TQvVector::IsSparseType(uint16_t vectorType) {
    return vectorType >= dtSparseVector && vectorType <= dtSparseVectorUInt8;
}

void TQvVector::GetTypeName(std::string& text, uint16_t vectorType) {
    const TVectorTypeEntry* e = VectorTypeEntry(vectorType);
    text = e != nullptr ? e->Name : "";
}

TQvVectorValueClass TQvVector::GetValueClass(uint16_t vectorType) {
    const TVectorTypeEntry* e = VectorTypeEntry(vectorType);
    // Refuses both a code outside the table and a Variant type, so a constructed vector always has
    // a value object.
    if (e == nullptr || e->Kind == nullptr)
        throw Exception(SUnsupportedVectorType);
    return e->Kind;
}

int32_t TQvVector::GetCount() const {
    return FValues->GetCount();
}

// A dense vector keeps the values that still fit and gets zeros for new ones; a sparse vector
// loses all its elements, even when the count stays the same.
void TQvVector::SetDimensions(int32_t value) {
    if (value < 0 || value > GetMaxDimensions(FVectorType))
        throw Exception(FormatArgs, SInvalidVectorDimensions, GetMaxDimensions(FVectorType));
    // The kind refuses first (a bit count must be a multiple of 8), so a refused
    // count changes nothing.
    if (FIsSparse) {
        FValues->SetCount(0);
        FIndexes.clear();
    } else {
        FValues->SetCount(value);
    }
    FDimensions = value;
}

// The dimensions stay as they are, so a cleared vector still accepts the same indexes and its
// elements read as zero.
void TQvVector::Clear() {
    FValues->SetCount(0);
    FIndexes.clear();
}

void TQvVector::SetIsNull(bool) {
    Clear();
}

// A flag, not a counter: calls do not nest, and the first EndUpdate ends the bulk fill. It has to
// be reached on failure too, or the indexes stay unsorted.
void TQvVector::BeginUpdate() {
    FUpdating = true;
}

void TQvVector::EndUpdate() {
    // Without a BeginUpdate before it this does nothing, as the indexes are already in order.
    if (FUpdating && FIsSparse)
        SortIndexes();
    FUpdating = false;
}

void TQvVector::CheckType(std::initializer_list<uint16_t> accepted) const {
    if (std::find(accepted.begin(), accepted.end(), FVectorType) != accepted.end())
        return;
    std::string name;
    GetTypeName(name, FVectorType);
    throw Exception(FormatArgs, SInvalidAccessDataType, name);
}

// Both bounds always hold: an element beyond the dimensions would be stored where no
// reader of the vector looks for it.
void TQvVector::CheckIndex(int64_t index) const {
    // The index is 64 bits wide so that an unsigned 32-bit one arrives unchanged. With a low bound
    // of 1 and 3 dimensions 1 to 3 pass; with 0 dimensions nothing does.
    if (index < FLowBound || index > static_cast<int64_t>(FLowBound) + FDimensions - 1)
        throw Exception(FormatArgs, SInvalidVectorIndex, FLowBound, FLowBound + FDimensions - 1);
}

void TQvVector::CheckArraySetter(std::initializer_list<uint16_t> accepted) const {
    // Tested before the type, so a sparse vector gets the message about array access even when its
    // element type would fit.
    if (FIsSparse)
        throw Exception(SAccessSparseAsArray);
    CheckType(accepted);
}

// Gives the position of a stored index, or a negative number if there is none. Outside a bulk fill
// that number also tells where the index belongs: in 2, 5, 9 a search for 7 gives -3, meaning
// position 2. During a bulk fill it is just -1.
int32_t TQvVector::FindIndex(uint32_t index) const {
    if (FUpdating) {
        // A bulk fill leaves the indexes unsorted until it ends; the last write wins.
        for (size_t i = FIndexes.size(); i-- > 0;)
            if (FIndexes[i] == index)
                return static_cast<int32_t>(i);
        return -1;
    }
    const auto it = std::lower_bound(FIndexes.begin(), FIndexes.end(), index);
    const auto point = static_cast<int32_t>(it - FIndexes.begin());
    return it != FIndexes.end() && *it == index ? point : -(point + 1);
}

int32_t TQvVector::PositionOf(int32_t index) const {
    if (!FIsSparse)
        return index - FLowBound;
    const int32_t p = FindIndex(static_cast<uint32_t>(index));
    // The insertion point is of no use to readers, so every miss becomes -1, which the value
    // objects read as zero.
    return p >= 0 ? p : -1;
}

// For a sparse vector this already adds the element, with value zero, if its index is new. Callers
// must therefore finish their checks first, or undo the addition as WriteValue does.
int32_t TQvVector::WritePosition(uint32_t index) {
    if (!FIsSparse)
        return static_cast<int32_t>(index) - FLowBound;
    if (FUpdating) {
        // Appended; EndUpdate sorts and keeps the last value of a repeated index.
        FIndexes.push_back(index);
        // Keeps one value for each entry of FIndexes; the two lists must stay equally long.
        FValues->EnsureCount(static_cast<int32_t>(FIndexes.size()) - 1);
        return static_cast<int32_t>(FIndexes.size()) - 1;
    }
    const int32_t p = FindIndex(index);
    if (p >= 0)
        return p;
    // Appended as the last value, then moved with its index to its sorted place.
    const int32_t last = GetCount();
    FValues->EnsureCount(last);
    FIndexes.push_back(index);
    // Undoes the encoding of FindIndex: -3 becomes 2. With 2, 5, 9 stored, 7 is appended at
    // position 3 and a single swap brings it before the 9.
    const int32_t point = -p - 1;
    for (int32_t i = last; i > point; --i) {
        FValues->Swap(i, i - 1);
        std::swap(FIndexes[static_cast<size_t>(i)], FIndexes[static_cast<size_t>(i - 1)]);
    }
    return point;
}

void TQvVector::SortIndexes() {
    const size_t n = FIndexes.size();
    // Positions are sorted instead of the elements, so that one order can be applied to both the
    // indexes and the values.
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable: entries with the same index stay in the order they were written,
    // which lets the loop below pick the last one.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return FIndexes[static_cast<size_t>(a)] < FIndexes[static_cast<size_t>(b)];
    });
    // Of a repeated index the last write stays, so that each index is stored once.
    std::vector<int32_t> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // An entry followed by the same index is skipped. Indexes 5, 2, 5 sort to positions 1, 0,
        // 2; position 0 is dropped, leaving 2 and 5 with the value written last.
        if (i + 1 < n &&
            FIndexes[static_cast<size_t>(order[i])] == FIndexes[static_cast<size_t>(order[i + 1])])
            continue;
        kept.push_back(order[i]);
    }
    const int32_t size = FValues->ElementSize();
    // Built in new buffers, because the old values are still being read while the new order is
    // written.
    std::vector<uint8_t> bytes(kept.size() * static_cast<size_t>(size));
    TQvVectorIndexArray indexes(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        std::memcpy(bytes.data() + i * static_cast<size_t>(size),
                    FValues->Data() + static_cast<size_t>(kept[i]) * static_cast<size_t>(size),
                    static_cast<size_t>(size));
        indexes[i] = FIndexes[static_cast<size_t>(kept[i])];
    }
    // A null buffer empties the values, which is the right result when nothing was kept.
    FValues->SetBytes(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
    FIndexes = std::move(indexes);
}

// ---- elements by index ---------------------------------------------------------------

namespace {
constexpr uint16_t CHalfTypes[] = {dtVectorFloat16, dtSparseVectorFloat16};

bool IsHalfType(uint16_t t) {
    return std::find(std::begin(CHalfTypes), std::end(CHalfTypes), t) != std::end(CHalfTypes);
}
} // namespace

template <class K>
auto TQvVector::ReadElement(int32_t index, std::initializer_list<uint16_t> accepted) const {
    // The type check has to come before the cast below: it alone guarantees that FValues really is
    // a K.
    CheckType(accepted);
    CheckIndex(index);
    return static_cast<const K&>(*FValues).GetItem(PositionOf(index));
}

template <class K, class T>
void TQvVector::WriteElement(int32_t index, T value, std::initializer_list<uint16_t> accepted) {
    // Both checks run before WritePosition, which may add a sparse element; a later throw would
    // leave a stray zero behind.
    CheckType(accepted);
    CheckIndex(index);
    // A zero is stored like any other value, so writing 0 does not remove a sparse element.
    static_cast<K&>(*FValues).SetItem(WritePosition(static_cast<uint32_t>(index)), value);
}

// Gives the raw 16 bits of the half, not a number; AsSingle gives the value.
uint16_t TQvVector::AsHalf(int32_t index) const {
    return ReadElement<TQvHalfVectorValue>(index, {dtVectorFloat16, dtSparseVectorFloat16});
}

void TQvVector::SetAsHalf(int32_t index, uint16_t value) {
    WriteElement<TQvHalfVectorValue>(index, value, {dtVectorFloat16, dtSparseVectorFloat16});
}

float TQvVector::AsSingle(int32_t index) const {
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
    CheckIndex(index);
    const int32_t p = PositionOf(index);
    // The vector may hold either of two kinds, so the type decides which one FValues is cast to.
    if (IsHalfType(FVectorType))
        return static_cast<const TQvHalfVectorValue&>(*FValues).GetSingle(p);
    return static_cast<const TQvSingleVectorValue&>(*FValues).GetItem(p);
}

void TQvVector::SetAsSingle(int32_t index, float value) {
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
    CheckIndex(index);
    const int32_t p = WritePosition(static_cast<uint32_t>(index));
    if (IsHalfType(FVectorType))
        static_cast<TQvHalfVectorValue&>(*FValues).SetSingle(p, value);
    else
        static_cast<TQvSingleVectorValue&>(*FValues).SetItem(p, value);
}

// Half and single elements are read and written through their single value.
double TQvVector::AsDouble(int32_t index) const {
    if (FVectorType == dtVectorFloat64 || FVectorType == dtSparseVectorFloat64)
        return ReadElement<TQvDoubleVectorValue>(index, {FVectorType});
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
    return AsSingle(index);
}

void TQvVector::SetAsDouble(int32_t index, double value) {
    // For doubles the type test has already been made, so the vector's own type is the whole
    // accepted list.
    if (FVectorType == dtVectorFloat64 || FVectorType == dtSparseVectorFloat64)
        return WriteElement<TQvDoubleVectorValue>(index, value, {FVectorType});
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
    // A finite double beyond the single range is stored as an infinity here, whereas the same
    // number given as text is refused.
    SetAsSingle(index, NarrowToSingle(value));
}

int8_t TQvVector::AsShortInt(int32_t index) const {
    return ReadElement<TQvShortIntVectorValue>(index, {dtVectorInt8, dtSparseVectorInt8});
}

void TQvVector::SetAsShortInt(int32_t index, int8_t value) {
    WriteElement<TQvShortIntVectorValue>(index, value, {dtVectorInt8, dtSparseVectorInt8});
}

uint8_t TQvVector::AsByte(int32_t index) const {
    return ReadElement<TQvByteVectorValue>(index, {dtVectorUInt8, dtSparseVectorUInt8});
}

void TQvVector::SetAsByte(int32_t index, uint8_t value) {
    WriteElement<TQvByteVectorValue>(index, value, {dtVectorUInt8, dtSparseVectorUInt8});
}

bool TQvVector::AsBit(int32_t index) const {
    return ReadElement<TQvBitVectorValue>(index, {dtVectorBit});
}

// Dense only: the bit kind's positions are the index less the first one.
void TQvVector::SetAsBit(int32_t index, bool value) {
    // Bits have no sparse form, so the position needs no lookup and nothing is inserted.
    CheckType({dtVectorBit});
    CheckIndex(index);
    static_cast<TQvBitVectorValue&>(*FValues).SetItem(index - FLowBound, value);
}

Variant TQvVector::AsVariant(int32_t index) const {
    CheckIndex(index);
    const int32_t p = PositionOf(index);
    // Only a sparse vector gets here with -1. The absent element reads as a small integer 0,
    // whatever the element type.
    if (p < 0)
        return Variant(static_cast<int8_t>(0));
    Variant v;
    FValues->GetItemAsVariant(v, p);
    return v;
}

void TQvVector::SetAsVariant(int32_t index, const Variant& value) {
    CheckIndex(index);
    WriteValue(static_cast<uint32_t>(index), [&](int32_t p) { FValues->SetItemAsVariant(p, value); });
}

// Serves writes whose conversion can fail after the position exists. An element added for such a
// write is taken out again, while an existing one stays, because the kinds convert before they
// store.
void TQvVector::WriteValue(uint32_t index, const std::function<void(int32_t)>& write) {
    // Has to be worked out before WritePosition, after which the index is always found. A bulk
    // fill appends on every write, so there each one counts as added.
    const bool added = FIsSparse && (FUpdating || FindIndex(index) < 0);
    const int32_t p = WritePosition(index);
    try {
        write(p);
    } catch (...) {
        // A refused value leaves no zero element behind under its index.
        if (added) {
            const int32_t last = GetCount() - 1;
            // Swaps the refused element step by step to the end, where it can be cut off, and so
            // keeps the others in order. In a bulk fill it is already last and the loop does not
            // run.
            for (int32_t i = p; i < last; ++i) {
                FValues->Swap(i, i + 1);
                std::swap(FIndexes[static_cast<size_t>(i)], FIndexes[static_cast<size_t>(i + 1)]);
            }
            FValues->SetCount(last);
            FIndexes.pop_back();
        }
        throw;
    }
}

// ---- whole arrays ----------------------------------------------------------------------

template <class T> std::vector<T> TQvVector::ReadArray(T (TQvVector::*getter)(int32_t) const) const {
    std::vector<T> values(static_cast<size_t>(FDimensions));
    for (int32_t i = 0; i < FDimensions; ++i)
        values[static_cast<size_t>(i)] = (this->*getter)(FLowBound + i);
    return values;
}

namespace {

// A dense vector of exactly the array's kind copies its values in one block; a dense
// vector cleared to fewer values than dimensions reads zeros beyond them.
template <class T, class K> std::vector<T> BlockArray(const TQvVectorValue& values, int32_t dimensions) {
    // The cast is unchecked: K must be the kind that the vector's type stands for, which the
    // callers test first.
    std::vector<T> out = static_cast<const K&>(values).GetArray();
    out.resize(static_cast<size_t>(dimensions));
    return out;
}

} // namespace

THalfVectorArray TQvVector::AsHalfArray() const {
    CheckType({dtVectorFloat16, dtSparseVectorFloat16});
    if (!FIsSparse)
        return BlockArray<uint16_t, TQvHalfVectorValue>(*FValues, FDimensions);
    return ReadArray<uint16_t>(&TQvVector::AsHalf);
}

TSingleVectorArray TQvVector::AsSingleArray() const {
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
    // Only a dense Float32 vector already has the layout of the result; halves need converting and
    // sparse values need spreading over their indexes.
    if (FVectorType == dtVectorFloat32)
        return BlockArray<float, TQvSingleVectorValue>(*FValues, FDimensions);
    return ReadArray<float>(&TQvVector::AsSingle);
}

TDoubleVectorArray TQvVector::AsDoubleArray() const {
    CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32,
               dtVectorFloat64, dtSparseVectorFloat64});
    if (FVectorType == dtVectorFloat64)
        return BlockArray<double, TQvDoubleVectorValue>(*FValues, FDimensions);
    return ReadArray<double>(&TQvVector::AsDouble);
}

TShortIntVectorArray TQvVector::AsShortIntArray() const {
    CheckType({dtVectorInt8, dtSparseVectorInt8});
    if (!FIsSparse)
        return BlockArray<int8_t, TQvShortIntVectorValue>(*FValues, FDimensions);
    return ReadArray<int8_t>(&TQvVector::AsShortInt);
}

TByteVectorArray TQvVector::AsByteArray() const {
    CheckType({dtVectorUInt8, dtSparseVectorUInt8});
    if (!FIsSparse)
        return BlockArray<uint8_t, TQvByteVectorValue>(*FValues, FDimensions);
    return ReadArray<uint8_t>(&TQvVector::AsByte);
}

TByteVectorArray TQvVector::AsBitArray() const {
    CheckType({dtVectorBit});
    TByteVectorArray out = static_cast<const TQvBitVectorValue&>(*FValues).GetArray();
    // After Clear there are fewer stored bits than dimensions, so the rest is filled with zeros.
    out.resize(static_cast<size_t>(FDimensions));
    return out;
}

namespace {

int32_t ArrayDimensions(size_t size) {
    // A plain cast could wrap a huge size to a small one: 4294967299 would become 3. Capped at
    // INT32_MAX, it is refused by SetDimensions.
    return size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

} // namespace

void TQvVector::SetAsHalfArray(const THalfVectorArray& values) {
    CheckArraySetter({dtVectorFloat16});
    // Checks the size against the limit before any value is replaced, and this holds for each
    // array setter here.
    SetDimensions(ArrayDimensions(values.size()));
    static_cast<TQvHalfVectorValue&>(*FValues).SetArray(values);
}

void TQvVector::SetAsSingleArray(const TSingleVectorArray& values) {
    CheckArraySetter({dtVectorFloat16, dtVectorFloat32});
    SetDimensions(ArrayDimensions(values.size()));
    if (FVectorType == dtVectorFloat32) {
        static_cast<TQvSingleVectorValue&>(*FValues).SetArray(values);
        return;
    }
    // Half elements are stored one by one, because each single has to be rounded to a half.
    for (int32_t i = 0; i < FDimensions; ++i)
        SetAsSingle(FLowBound + i, values[static_cast<size_t>(i)]);
}

void TQvVector::SetAsDoubleArray(const TDoubleVectorArray& values) {
    CheckArraySetter({dtVectorFloat16, dtVectorFloat32, dtVectorFloat64});
    SetDimensions(ArrayDimensions(values.size()));
    if (FVectorType == dtVectorFloat64) {
        static_cast<TQvDoubleVectorValue&>(*FValues).SetArray(values);
        return;
    }
    // Narrower elements go through SetAsDouble one by one, so a value too large for them becomes
    // an infinity.
    for (int32_t i = 0; i < FDimensions; ++i)
        SetAsDouble(FLowBound + i, values[static_cast<size_t>(i)]);
}

void TQvVector::SetAsShortIntArray(const TShortIntVectorArray& values) {
    CheckArraySetter({dtVectorInt8});
    SetDimensions(ArrayDimensions(values.size()));
    static_cast<TQvShortIntVectorValue&>(*FValues).SetArray(values);
}

void TQvVector::SetAsByteArray(const TByteVectorArray& values) {
    CheckArraySetter({dtVectorUInt8});
    SetDimensions(ArrayDimensions(values.size()));
    static_cast<TQvByteVectorValue&>(*FValues).SetArray(values);
}

void TQvVector::SetAsBitArray(const TByteVectorArray& values) {
    CheckArraySetter({dtVectorBit});
    // An array whose length is not a multiple of 8 is refused here, before the old bits are
    // touched.
    SetDimensions(ArrayDimensions(values.size()));
    static_cast<TQvBitVectorValue&>(*FValues).SetArray(values);
}

TSparseVectorArray TQvVector::AsSparseArray() const {
    TSparseVectorArray items;
    if (!FIsSparse) {
        // A dense vector returns an item for each dimension, zeros included, while a sparse one
        // returns only what it stores.
        items.resize(static_cast<size_t>(FDimensions));
        for (int32_t i = 0; i < FDimensions; ++i) {
            items[static_cast<size_t>(i)].Index = static_cast<uint32_t>(FLowBound + i);
            FValues->GetItemAsVariant(items[static_cast<size_t>(i)].Value, i);
        }
        return items;
    }
    items.resize(FIndexes.size());
    for (size_t i = 0; i < FIndexes.size(); ++i) {
        items[i].Index = FIndexes[i];
        FValues->GetItemAsVariant(items[i].Value, static_cast<int32_t>(i));
    }
    return items;
}

void TQvVector::SetAsSparseArray(const TSparseVectorArray& items) {
    if (!FIsSparse)
        throw Exception(SAccessAsSparseArray);
    // Every index is checked before anything changes: one below the first dimension
    // could never be read, one beyond the largest dimensions could not be held.
    uint32_t largest = 0;
    for (const TSparseItem& item : items) {
        // CheckIndex is called here only for its exception, since an index below the low bound
        // always fails it.
        if (item.Index < static_cast<uint32_t>(FLowBound))
            CheckIndex(item.Index);
        largest = std::max(largest, item.Index);
    }
    if (largest > static_cast<uint32_t>(GetMaxDimensions(FVectorType)))
        throw Exception(FormatArgs, SInvalidVectorDimensions, GetMaxDimensions(FVectorType));
    Clear();
    // The dimensions grow to hold the largest index but never shrink: with 10 dimensions a largest
    // index of 25 gives 25, and one of 4 leaves 10.
    FDimensions = std::max(FDimensions, static_cast<int32_t>(largest));
    // Appending and sorting once at the end avoids moving elements at every insertion; it also
    // lets the last of several items with the same index win.
    BeginUpdate();
    try {
        for (const TSparseItem& item : items)
            WriteValue(item.Index, [&](int32_t p) { FValues->SetItemAsVariant(p, item.Value); });
    } catch (...) {
        // The items written before the failure stay, so they must be sorted before the exception
        // leaves.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// ---- bytes, comparison, copies ----------------------------------------------------------

void TQvVector::GetBytes(const void*& address, int32_t& size) const {
    // Points into the vector's own storage, so the address holds only until the values next
    // change. For a sparse vector these are the stored values alone, without their indexes.
    address = GetCount() > 0 ? FValues->Data() : nullptr;
    size = FValues->ByteSize();
}

void TQvVector::SetBytes(const void* buffer, int32_t size) {
    if (FIsSparse) {
        // The bytes carry no indexes, so a sparse vector can only have its stored values replaced,
        // one for one, with the indexes unchanged.
        if (buffer == nullptr || size != FValues->ByteSize())
            throw Exception(SInvalidVectorBytes);
        FValues->SetBytes(buffer, size);
        return;
    }
    // Worked out first so that too many elements are refused before anything changes. The product
    // is 64 bits wide because eight bits per byte could overflow an int32_t; a negative size gives
    // a negative count and is left for the kind to refuse.
    const int64_t count =
        FVectorType == dtVectorBit ? int64_t(size) * 8 : (size >= 0 ? size / FValues->ElementSize() : -1);
    if (count > GetMaxDimensions(FVectorType))
        throw Exception(FormatArgs, SInvalidVectorDimensions, GetMaxDimensions(FVectorType));
    FValues->SetBytes(buffer, size);
    // Read back from the values, so a null buffer also sets the dimensions to 0.
    FDimensions = FValues->GetCount();
}

namespace {

// Compares factories, not type codes, so a dense and a sparse type with the same element are of
// one kind.
bool SameKind(uint16_t a, uint16_t b) {
    return TQvVector::GetValueClass(a) == TQvVector::GetValueClass(b);
}

} // namespace

int32_t TQvVector::Compare(const TQvVector& other) const {
    // Elements of another kind have another width: never read as this kind's.
    if (!other.InheritsFromClassName(ClassName()) || !SameKind(FVectorType, other.FVectorType))
        throw Exception(SInvalidVectorCompareType);
    return TQvVectorValue::CompareValues(*FValues, *other.FValues);
}

void TQvVector::Assign(const TQvSharedObject& source) {
    const auto* from = dynamic_cast<const TQvVector*>(&source);
    // With the same kind and the same form, dense or sparse, both vectors have the same element
    // type, so only values, indexes and dimensions need copying.
    if (from == nullptr || !InheritsFromClassName(from->ClassName()) || from->FIsSparse != FIsSparse ||
        !SameKind(FVectorType, from->FVectorType))
        throw Exception(SInvalidVectorAssignType);
    if (from == this)
        return;
    from->FValues->AssignTo(*FValues);
    FIndexes = from->FIndexes;
    FDimensions = from->FDimensions;
}

// ---- text ---------------------------------------------------------------------------

void TQvVector::GetAsString(std::string& text) const {
    // Counts stored elements, not dimensions, so a cleared dense vector gives just the two
    // brackets.
    const int32_t count = GetCount();
    text.clear();
    text.reserve(static_cast<size_t>(count) * 10 + 2);
    text += FOpenBracket;
    std::string item;
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0)
            text += FSeparator;
        // With square brackets and a comma, a sparse vector of 10 dimensions holding 1.5 at index
        // 2 and 4 at index 7 becomes [2:1.5,7:4]/10.
        if (FIsSparse) {
            text += std::to_string(FIndexes[static_cast<size_t>(i)]);
            text += ':';
        }
        FValues->GetItemAsString(item, i);
        text += item;
    }
    text += FCloseBracket;
    if (FIsSparse) {
        text += '/';
        text += std::to_string(FDimensions);
    }
}

void TQvVector::ParseBounds(std::string_view text, int32_t& first, int32_t& last, int32_t& dimensions,
                            int32_t& count) const {
    // 0 means not found: a found opening bracket gives at least 2 for first, and a closing one at
    // least 1 for last.
    first = last = dimensions = count = 0;
    const size_t open = text.find(FOpenBracket);
    if (open == std::string_view::npos)
        return;
    // Both bounds are 1-based positions of the text between the brackets. For [1,2] first is 2,
    // last is 4 and the count is 2; for [] first is 2, last is 1 and the count is 0.
    first = static_cast<int32_t>(open) + 2;
    int32_t separators = 0;
    bool other = false;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == FCloseBracket) {
            last = static_cast<int32_t>(i);
            // There is one more element than separators, unless there is nothing but spaces
            // between the brackets, which counts as empty.
            count = separators + (other ? 1 : 0);
            dimensions = count;
            return;
        }
        if (c == FSeparator)
            ++separators;
        else if (c != ' ')
            other = true;
    }
}

void TQvVector::SetAsString(const std::string& text) {
    int32_t first, last, dimensions, count;
    ParseBounds(text, first, last, dimensions, count);
    if (first == 0 || last == 0)
        throw Exception(SInvalidVectorString);
    // Both fields carry state from here to SetItemText, so they are reset for each text.
    FTextHasDims = false;
    FLargestIndex = 0;
    if (FIsSparse) {
        // "/n" after the closing bracket gives the dimensions.
        const std::string_view tail = TrimText(std::string_view(text).substr(static_cast<size_t>(last) + 1));
        int32_t given = 0;
        if (!tail.empty() && tail[0] == '/') {
            if (!TryStrToInt(tail.substr(1), given))
                throw Exception(SInvalidVectorString);
            FTextHasDims = true;
        }
        // Without a given number this is 0, and the dimensions are set from the largest index once
        // all elements are read.
        dimensions = given;
    }
    // Also drops the old elements of a sparse vector. For a dense one the number of elements in
    // the text becomes the dimensions, so a bit text needs a multiple of 8.
    SetDimensions(dimensions);
    if (count != 0) {
        BeginUpdate();
        try {
            const std::string_view body = std::string_view(text).substr(
                static_cast<size_t>(first) - 1, static_cast<size_t>(last - first + 1));
            int32_t k = 0;
            size_t start = 0;
            while (true) {
                const size_t end = body.find(FSeparator, start);
                const std::string_view piece =
                    body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                // k counts the pieces of the text, including those that carry an index of their
                // own.
                SetItemText(k++, TrimText(piece));
                if (end == std::string_view::npos)
                    break;
                start = end + 1;
            }
        } catch (...) {
            EndUpdate();
            throw;
        }
        EndUpdate();
    }
    // Without "/n" the largest index read sets the size: [2:1.5,7:4] gives 7 dimensions.
    if (FIsSparse && !FTextHasDims)
        FDimensions = std::max(FDimensions, static_cast<int32_t>(FLargestIndex));
    // Reached only when the whole text was accepted, so the base class never gets a refused one.
    TQvSharedObject::SetAsString(text);
}

void TQvVector::SetItemText(int32_t k, std::string_view text) {
    if (!FIsSparse) {
        // The dimensions come from the count that ParseBounds made, so a piece beyond it means
        // that the text does not fit that count.
        if (k >= FDimensions)
            throw Exception(SInvalidVectorString);
        FValues->SetItemAsString(k, text);
        return;
    }
    // "index:value", or a bare value under the k-th index from LowBound.
    int64_t index = static_cast<int64_t>(FLowBound) + k;
    // With a low bound of 1, the pieces 4, 7:2 and 9 store 4 under index 1, 2 under 7 and 9 under
    // 3, since the bare ones go by their place in the text.
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        // Read as 64 bits so that an index like 4294967297 is refused by the range checks below
        // and not cut to 1.
        if (!TryStrToInt64(TrimText(text.substr(0, colon)), index))
            throw Exception(SInvalidVectorString);
        text = TrimText(text.substr(colon + 1));
    }
    // Only a given size can bound the index here. Without one the dimensions are still 0, so the
    // low bound and the general limit are tested instead.
    if (FTextHasDims) {
        CheckIndex(index);
    } else {
        if (index < FLowBound)
            CheckIndex(index);
        if (index > GetMaxDimensions(FVectorType))
            throw Exception(FormatArgs, SInvalidVectorDimensions, GetMaxDimensions(FVectorType));
    }
    WriteValue(static_cast<uint32_t>(index), [&](int32_t p) { FValues->SetItemAsString(p, text); });
    // Updated after the write, so a refused element does not count towards the size.
    FLargestIndex = std::max(FLargestIndex, static_cast<uint32_t>(index));
}

} // namespace tessaly
