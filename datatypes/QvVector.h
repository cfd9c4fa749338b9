#pragma once
// Vector values: a number of dimensions whose elements are all of one kind (half,
// single or double float, signed or unsigned byte, bit), stored densely (one element
// per dimension) or sparsely (only the elements written, each with its index).
//
// TQvVector is the shared value a record slot of a vector code (dtVector ..
// dtSparseVectorUInt8) refers to by handle; its elements live in one element-kind
// object (TQvVectorValue and its kinds), a packed little-endian buffer that moves in
// and out as one block of bytes.
//
// Text forms. Dense: "[1,2.25,3]", every element in position order. Sparse:
// "[2:1.5,12:4]/20", the stored elements as index:value in index order, then the
// dimension count, so that the text reads back to the same vector. A sparse text may
// also list bare values ("[1.5,4]"), which go under LowBound, LowBound + 1, ...; without
// "/n" the dimensions rise to the largest index. Floats are written with Precision
// decimals, or with Precision 0 in the shortest text that reads back to the same value.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/QvSharedObject.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvVectorConsts {
constexpr const char* SUnsupportedVectorType = "Unsupported vector type";
constexpr const char* SInvalidVectorIndex = "Index out of range. The value must be in range %d - %d.";
constexpr const char* SInvalidVectorAssignType = "Invalid assign type";
constexpr const char* SInvalidVectorCompareType = "Invalid compare type";
constexpr const char* SInvalidVectorString = "Invalid vector string";
constexpr const char* SInvalidVectorArrayString = "Invalid array string";
constexpr const char* SInvalidVectorBytes = "Invalid bytes number";
constexpr const char* SVectorLimitReached = "The vector can hold maximum %d non-zero items";
constexpr const char* SInvalidVectorDimensions =
    "Invalid vector dimensions. The value must be in range 0 - %d.";
constexpr const char* SInvalidAccessDataType = "Cannot access a %s vector as desired type";
constexpr const char* SAccessSparseAsArray =
    "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.";
constexpr const char* SAccessAsSparseArray =
    "Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.";
constexpr const char* SDimensionMismatch = "Dimension mismatch. The value must be a multiple of 8.";
// The text readers' own conversion errors.
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
} // namespace QvVectorConsts

// ---- half-precision floats ---------------------------------------------------------

// IEEE binary16 from a single, rounded to nearest with ties away from zero (the
// rounding of the stored format); overflow gives an infinity; magnitudes below 2^-25
// and both zeros give 0 without a sign; a NaN stays a NaN (quiet when its kept
// payload bits would be zero).
uint16_t SingleToHalf(float value);
// Exact: every half is a single.
float HalfToSingle(uint16_t value);
// A strictly greater than B; false when either is a NaN or both are zeros.
bool HalfGreaterThan(uint16_t a, uint16_t b);

// ---- element kinds -----------------------------------------------------------------

using THalfVectorArray = std::vector<uint16_t>;
using TSingleVectorArray = std::vector<float>;
using TDoubleVectorArray = std::vector<double>;
using TShortIntVectorArray = std::vector<int8_t>;
// Also the bit kind's array: one byte 0 or 1 per bit.
using TByteVectorArray = std::vector<uint8_t>;

class TQvVector;

// A packed array of elements in one byte buffer. Positions count from 0; positional
// writes past the end grow the count (new elements are zero), reads past it give 0.
class TQvVectorValue : public TObject {
    TESSALY_CLASS(TQvVectorValue, TObject)
public:
    explicit TQvVectorValue(TQvVector* owner, int32_t elementSize = 1);
    ~TQvVectorValue() override = default;
    TQvVectorValue(const TQvVectorValue&) = delete;
    TQvVectorValue& operator=(const TQvVectorValue&) = delete;

    virtual void SetCount(int32_t value);
    virtual void GetItemAsString(std::string& text, int32_t position) const;
    virtual void SetItemAsString(int32_t position, std::string_view text);
    virtual void GetItemAsVariant(Variant& value, int32_t position) const;
    virtual void SetItemAsVariant(int32_t position, const Variant& value);
    // Replaces every element by `size` raw bytes ("Invalid bytes number" when size is
    // not a whole number of elements); no buffer empties the object.
    virtual void SetBytes(const void* buffer, int32_t size);
    virtual void Swap(int32_t a, int32_t b) = 0;
    // This object's element at `position` against the same element of `other`, an
    // object of the same kind.
    virtual int32_t CompareItem(const TQvVectorValue& other, int32_t position) const = 0;
    // Bytes holding the elements.
    virtual int32_t ByteSize() const { return FCount * FElementSize; }

    int32_t GetCount() const { return FCount; }
    int32_t ElementSize() const { return FElementSize; }
    const uint8_t* Data() const { return FData.data(); }
    TQvVector* Owner() const { return FOwner; }
    void EnsureCount(int32_t position);
    // EnsureCount(position), then the element's address; nullptr when nothing is stored.
    uint8_t* GetItemPointer(int32_t position);
    // The target's SetBytes with this object's whole buffer.
    void AssignTo(TQvVectorValue& target) const;
    // More elements is greater; then the first differing element.
    static int32_t CompareValues(const TQvVectorValue& a, const TQvVectorValue& b);

protected:
    // Orders the whole objects; the bit kind compares its buffer once instead of once
    // per position.
    virtual int32_t CompareAll(const TQvVectorValue& other) const;
    // The element's address when it is stored, else nullptr (reads never grow).
    const uint8_t* StoredItem(int32_t position) const;

    TQvVector* FOwner;
    std::vector<uint8_t> FData;
    int32_t FCount = 0;
    int32_t FElementSize;
};

// Fixed-width kinds: one T per element. Floats are written with the owner's Precision
// and read with its format settings; half floats (T = uint16_t, their bit patterns)
// go through the single value for text, and their Variant form is the pattern itself
// (an unsigned 16-bit integer); byte kinds write decimal integers and refuse text
// outside their range.
template <class T> class TQvNumberVectorValue : public TQvVectorValue {
public:
    explicit TQvNumberVectorValue(TQvVector* owner) : TQvVectorValue(owner, sizeof(T)) {}
    T GetItem(int32_t position) const;
    void SetItem(int32_t position, T value);
    std::vector<T> GetArray() const;
    void SetArray(const std::vector<T>& values);

    void GetItemAsString(std::string& text, int32_t position) const override;
    void SetItemAsString(int32_t position, std::string_view text) override;
    void GetItemAsVariant(Variant& value, int32_t position) const override;
    void SetItemAsVariant(int32_t position, const Variant& value) override;
    void Swap(int32_t a, int32_t b) override;
    // Floats equal within an absolute tolerance (1.19e-7 single, 2.22e-16 double);
    // halves by HalfGreaterThan both ways; bytes signed or unsigned.
    int32_t CompareItem(const TQvVectorValue& other, int32_t position) const override;
};

extern template class TQvNumberVectorValue<uint16_t>;
extern template class TQvNumberVectorValue<float>;
extern template class TQvNumberVectorValue<double>;
extern template class TQvNumberVectorValue<int8_t>;
extern template class TQvNumberVectorValue<uint8_t>;

class TQvHalfVectorValue : public TQvNumberVectorValue<uint16_t> {
public:
    using TQvNumberVectorValue::TQvNumberVectorValue;
    float GetSingle(int32_t position) const { return HalfToSingle(GetItem(position)); }
    void SetSingle(int32_t position, float value) { SetItem(position, SingleToHalf(value)); }
};

class TQvSingleVectorValue : public TQvNumberVectorValue<float> {
public:
    using TQvNumberVectorValue::TQvNumberVectorValue;
};

class TQvDoubleVectorValue : public TQvNumberVectorValue<double> {
public:
    using TQvNumberVectorValue::TQvNumberVectorValue;
};

class TQvShortIntVectorValue : public TQvNumberVectorValue<int8_t> {
public:
    using TQvNumberVectorValue::TQvNumberVectorValue;
};

class TQvByteVectorValue : public TQvNumberVectorValue<uint8_t> {
public:
    using TQvNumberVectorValue::TQvNumberVectorValue;
};

// Bits packed eight to a byte, element i in bit (i mod 8) of byte (i div 8); the
// count is always a multiple of 8.
class TQvBitVectorValue : public TQvVectorValue {
public:
    explicit TQvBitVectorValue(TQvVector* owner) : TQvVectorValue(owner, 1) {}
    int32_t ByteCount() const { return FByteCount; }
    bool GetItem(int32_t position) const;
    void SetItem(int32_t position, bool value);
    TByteVectorArray GetArray() const;
    void SetArray(const TByteVectorArray& values);

    void SetCount(int32_t value) override;
    void GetItemAsString(std::string& text, int32_t position) const override;
    void SetItemAsString(int32_t position, std::string_view text) override;
    void GetItemAsVariant(Variant& value, int32_t position) const override;
    void SetItemAsVariant(int32_t position, const Variant& value) override;
    void SetBytes(const void* buffer, int32_t size) override;
    void Swap(int32_t a, int32_t b) override;
    int32_t CompareItem(const TQvVectorValue& other, int32_t position) const override;
    int32_t ByteSize() const override { return FByteCount; }

protected:
    int32_t CompareAll(const TQvVectorValue& other) const override;

private:
    int32_t FByteCount = 0;
};

// Picks an element kind: a factory of the kind's objects.
using TQvVectorValueClass = std::unique_ptr<TQvVectorValue> (*)(TQvVector* owner);

// ---- vectors --------------------------------------------------------------------------

struct TSparseItem {
    uint32_t Index = 0;
    Variant Value;
};
using TSparseVectorArray = std::vector<TSparseItem>;
using TQvVectorIndexArray = std::vector<uint32_t>;

class TQvVector : public TQvSharedObject {
    TESSALY_CLASS(TQvVector, TQvSharedObject)
public:
    // "Unsupported vector type" for dtVector, dtSparseVector and non-vector codes; the
    // dimensions as SetDimensions checks them. Created with one reference.
    TQvVector(uint16_t vectorType, int32_t dimensions);
    ~TQvVector() override;

    bool GetIsNull() const override { return GetCount() == 0; }
    // Removes every stored value whatever the flag; Dimensions stay.
    void SetIsNull(bool value) override;
    void GetAsString(std::string& text) const override;
    void SetAsString(const std::string& text) override;
    // Copies another vector of this class (or a base of it) and of the same element
    // kind and storage: its values, indexes and dimensions.
    void Assign(const TQvSharedObject& source) override;

    // Per-type constants.
    static int32_t GetPrecision(uint16_t vectorType);
    static int32_t GetMaxDimensions(uint16_t vectorType);
    static int32_t GetLowBound() { return 1; }
    static char GetOpenBracket() { return '['; }
    static char GetCloseBracket() { return ']'; }
    static char GetSeparator() { return ','; }
    static char GetDecimalSeparator() { return '.'; }
    static bool IsSparseType(uint16_t vectorType);
    static void GetTypeName(std::string& text, uint16_t vectorType);
    static TQvVectorValueClass GetValueClass(uint16_t vectorType);

    // Stores the k-th piece (from 0) of a vector text.
    virtual void SetItemText(int32_t k, std::string_view text);
    // Item positions count characters from 1 (0: bracket missing); the count is the
    // number of separators, plus one when anything else stands between the brackets.
    virtual void ParseBounds(std::string_view text, int32_t& first, int32_t& last, int32_t& dimensions,
                             int32_t& count) const;
    // Replaces the stored values by raw element bytes. A dense vector takes the new
    // count as its dimensions; a sparse one keeps its indexes, so the size must match
    // the values it stores.
    virtual void SetBytes(const void* buffer, int32_t size);
    virtual void GetBytes(const void*& address, int32_t& size) const;
    // -1, 0, 1: more stored values is greater, then the first differing element;
    // "Invalid compare type" unless `other` is of this class (or derived) with the
    // same element kind.
    virtual int32_t Compare(const TQvVector& other) const;

    uint16_t VectorType() const { return FVectorType; }
    bool IsSparse() const { return FIsSparse; }
    int32_t Dimensions() const { return FDimensions; }
    int32_t Precision() const { return FPrecision; }
    void SetPrecision(int32_t value) { FPrecision = value < 0 ? 0 : value; }
    int32_t LowBound() const { return FLowBound; }
    const TFormatSettings& FormatSettings() const { return FFormatSettings; }
    const TQvVectorValue& Values() const { return *FValues; }
    const TQvVectorIndexArray& Indexes() const { return FIndexes; }

    int32_t GetCount() const;
    // 0 .. 65535 ("Invalid vector dimensions ..."); a dense vector keeps its first
    // values (new ones 0), a sparse one loses all of them.
    void SetDimensions(int32_t value);
    void Clear();
    void BeginUpdate();
    void EndUpdate();

    // Elements by index (LowBound .. LowBound + Dimensions - 1).
    uint16_t AsHalf(int32_t index) const;
    void SetAsHalf(int32_t index, uint16_t value);
    float AsSingle(int32_t index) const;
    void SetAsSingle(int32_t index, float value);
    double AsDouble(int32_t index) const;
    void SetAsDouble(int32_t index, double value);
    int8_t AsShortInt(int32_t index) const;
    void SetAsShortInt(int32_t index, int8_t value);
    uint8_t AsByte(int32_t index) const;
    void SetAsByte(int32_t index, uint8_t value);
    bool AsBit(int32_t index) const;
    void SetAsBit(int32_t index, bool value);
    Variant AsVariant(int32_t index) const;
    void SetAsVariant(int32_t index, const Variant& value);

    // Whole vectors: getters give every dimension (0 where a sparse vector stores
    // nothing); setters take the array length as the dimensions (dense only).
    THalfVectorArray AsHalfArray() const;
    void SetAsHalfArray(const THalfVectorArray& values);
    TSingleVectorArray AsSingleArray() const;
    void SetAsSingleArray(const TSingleVectorArray& values);
    TDoubleVectorArray AsDoubleArray() const;
    void SetAsDoubleArray(const TDoubleVectorArray& values);
    TShortIntVectorArray AsShortIntArray() const;
    void SetAsShortIntArray(const TShortIntVectorArray& values);
    TByteVectorArray AsByteArray() const;
    void SetAsByteArray(const TByteVectorArray& values);
    TByteVectorArray AsBitArray() const;
    void SetAsBitArray(const TByteVectorArray& values);
    TSparseVectorArray AsSparseArray() const;
    void SetAsSparseArray(const TSparseVectorArray& items);

private:
    void CheckType(std::initializer_list<uint16_t> accepted) const;
    void CheckIndex(int64_t index) const;
    void CheckArraySetter(std::initializer_list<uint16_t> accepted) const;
    // The value position of an index: dense directly, sparse by search (-1: absent).
    int32_t PositionOf(int32_t index) const;
    // The position to write an index at; a sparse vector appends an absent one.
    int32_t WritePosition(uint32_t index);
    int32_t FindIndex(uint32_t index) const;
    // Orders the indexes (values follow them); of repeated indexes the last written
    // value stays.
    void SortIndexes();
    // Writes one value through `write` at the index's position; a sparse slot made for
    // it is removed again when the write fails.
    void WriteValue(uint32_t index, const std::function<void(int32_t)>& write);
    template <class T> std::vector<T> ReadArray(T (TQvVector::*getter)(int32_t) const) const;
    // Typed access to an element of a kind K, after the type and index checks.
    template <class K> auto ReadElement(int32_t index, std::initializer_list<uint16_t> accepted) const;
    template <class K, class T>
    void WriteElement(int32_t index, T value, std::initializer_list<uint16_t> accepted);

    uint16_t FVectorType;
    bool FIsSparse;
    int32_t FDimensions = 0;
    int32_t FPrecision;
    int32_t FLowBound;
    char FOpenBracket;
    char FCloseBracket;
    char FSeparator;
    bool FUpdating = false;
    TFormatSettings FFormatSettings;
    std::unique_ptr<TQvVectorValue> FValues;
    TQvVectorIndexArray FIndexes;
    // While a sparse text is read: whether it gave its dimensions, the largest index.
    bool FTextHasDims = false;
    uint32_t FLargestIndex = 0;
};

} // namespace tessaly
