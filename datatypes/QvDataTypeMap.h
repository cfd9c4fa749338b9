#pragma once
// Data-type codes, the conversion record and status every converter shares, the
// catalogue of database types, mapping rules and the mapping exceptions.
//
// Every value in a record or parameter buffer is tagged with a 16-bit data-type code.
// A converter turns a value of one code into another: it takes one TConvertInfo
// (source and target addresses, lengths, scale, error policy, formats) and returns a
// TConvertStatus. Converters report bad data as a status and leave the decision to
// the caller; a failed check never writes a partial or wrong value into the target
// unless IgnoreConvertErrors asks for its substitute (a clamp, a cut text, a zero
// value).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/QvTypes.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

class TStringHeap;
class TConverterManager;

// ---- data-type codes ----------------------------------------------------------------

// clang-format off
constexpr uint16_t dtUnknown            = 0;
constexpr uint16_t dtString             = 1;
constexpr uint16_t dtStringByRef        = 2;
constexpr uint16_t dtWideString         = 3;
constexpr uint16_t dtWideStringByRef    = 4;
constexpr uint16_t dtFixedString        = 5;
constexpr uint16_t dtFixedWideString    = 6;
constexpr uint16_t dtInt8               = 7;
constexpr uint16_t dtInt16              = 8;
constexpr uint16_t dtInt32              = 9;
constexpr uint16_t dtInt64              = 10;
constexpr uint16_t dtUInt8              = 11;
constexpr uint16_t dtUInt16             = 12;
constexpr uint16_t dtUInt32             = 13;
constexpr uint16_t dtUInt64             = 14;
constexpr uint16_t dtSingle             = 15;
constexpr uint16_t dtDouble             = 16;
constexpr uint16_t dtExtended           = 17;
constexpr uint16_t dtCurrency           = 18;
constexpr uint16_t dtDecimalCurrency    = 19;
constexpr uint16_t dtDecimalBCD         = 20;
constexpr uint16_t dtDate               = 21;
constexpr uint16_t dtTime               = 22;
constexpr uint16_t dtDateTime           = 23;
constexpr uint16_t dtSQLTimeStamp       = 24;
constexpr uint16_t dtSQLTimeStampOffset = 25;
constexpr uint16_t dtBoolean            = 26;
constexpr uint16_t dtFixedBinary        = 27;
constexpr uint16_t dtVarBinary          = 28;
constexpr uint16_t dtFixedBinaryByRef   = 29;
constexpr uint16_t dtVarBinaryByRef     = 30;
constexpr uint16_t dtBlob               = 31;
constexpr uint16_t dtMemo               = 32;
constexpr uint16_t dtWideMemo           = 33;
constexpr uint16_t dtVariant            = 34;
constexpr uint16_t dtObject             = 35;
constexpr uint16_t dtArray              = 37;
constexpr uint16_t dtTable              = 38;
constexpr uint16_t dtGuid               = 39;
constexpr uint16_t dtXml                = 41;
// Vectors (datatypes/QvVector): the slot holds the handle of a TQvVector.
constexpr uint16_t dtVector              = 42;
constexpr uint16_t dtVectorFloat16       = 43;
constexpr uint16_t dtVectorFloat32       = 44;
constexpr uint16_t dtVectorFloat64       = 45;
constexpr uint16_t dtVectorInt8          = 46;
constexpr uint16_t dtVectorUInt8         = 47;
constexpr uint16_t dtVectorBit           = 48;
constexpr uint16_t dtSparseVector        = 49;
constexpr uint16_t dtSparseVectorFloat16 = 50;
constexpr uint16_t dtSparseVectorFloat32 = 51;
constexpr uint16_t dtSparseVectorFloat64 = 52;
constexpr uint16_t dtSparseVectorInt8    = 53;
constexpr uint16_t dtSparseVectorUInt8   = 54;
// clang-format on
constexpr uint16_t dtLastDataType = dtSparseVectorUInt8;

constexpr bool IsVectorDataType(uint16_t dataType) {
    return dataType >= dtVector && dataType <= dtSparseVectorUInt8;
}

// The bytes a record or parameter buffer reserves for one value of `dataType` whose
// declared length is `length` (characters for text, bytes for binary); -1 for the
// unused codes 36 and 40, codes above dtLastDataType, and a length whose slot would not fit in
// 32 bits.
int32_t GetDataTypeSlotSize(uint16_t dataType, int32_t length);
// The data-type constant's own name ("dtInt8"); "" for unused codes.
const char* DataTypeName(uint16_t dataType);

// ---- conversion status -------------------------------------------------------------

// One byte; the order matters: where two findings combine, the larger code wins.
enum TConvertStatus : uint8_t {
    csSuccess,
    csBinaryTruncated,
    csStringTruncated,
    csDataTruncated,
    csFractionTruncated,
    csInvalidBinaryValue,
    csInvalidBlobValue,
    csInvalidDataMapping,
    csInvalidValueScale,
    csValueOverflow,
    csValueOutOfRange,
    csInvalidBooleanValue,
    csInvalidGUIDValue,
    csInvalidIntervalValue,
    csInvalidDateTimeValue,
    csInvalidSQLTimeStampValue,
    csInvalidIntegerValue,
    csInvalidNumericValue,
};
constexpr int ConvertStatusCount = csInvalidNumericValue + 1;

// One message format per status; each has exactly one "%s" for the offending value's
// text (none for csSuccess).
extern const char* const ConvertStatusMessages[ConvertStatusCount];

// The message of a failed mapped conversion: "Field: <name>\r\n" + the status message
// with the value's text.
std::string FormatConvertStatusMessage(std::string_view fieldName, TConvertStatus status,
                                       std::string_view valueText);

// ---- conversion record ----------------------------------------------------------

// One conversion. The caller fills every field (unused ones with 0, nullptr, "" or
// false), calls the converter, then reads the status and, for text, binary and
// decimal targets, DestLen.
struct TConvertInfo {
    // Heap of the buffers of by-reference text targets; a replaced buffer goes back to it.
    TStringHeap* StringHeap = nullptr;
    // The source value (for by-reference and handle types: the slot holding the address).
    const void* Source = nullptr;
    int32_t SourceOffset = 0;
    // Characters (text) or bytes (binary); -1 asks to measure a zero-terminated text.
    int32_t SourceLen = 0;
    int32_t SourceScale = 0;
    void* Dest = nullptr;
    int32_t DestOffset = 0;
    // In: capacity (characters/bytes) or, for a decimal target, the precision.
    // Out: the length written.
    int32_t DestLen = 0;
    int32_t DestScale = 0;
    bool IgnoreConvertErrors = false;
    // Date/time format for conversions between date-time types and text; "" = default.
    std::string Format;
    // Separators and patterns for text <-> dtSQLTimeStamp; nullptr = the defaults.
    const TFormatSettings* FormatSettings = nullptr;
};

using TConvertProcedure = TConvertStatus (*)(TConvertInfo& convertInfo);
using TCalcSizeFunc = int32_t (*)(int32_t value);

// Parses at most the first 255 characters of `text` as a decimal under the default
// format settings; false (and `bcd` untouched) instead of any exception.
bool SafeStrToBcd(std::string_view text, TBcd& bcd);

// ---- mapping exceptions ----------------------------------------------------------

namespace QvDataTypeMapConsts {
constexpr const char* SUnexpectedMappingError = "Unexpected data type mapping error";
constexpr const char* SListCapacityError = "List capacity out of bounds";
constexpr const char* SListDuplicateError = "List does not allow duplicates";
constexpr const char* SNotDefinedDBType = "Database type is not defined";
constexpr const char* SUnsupportedDBType = "Unsupported database type: %s";
constexpr const char* SInvalidDBLength = "Length can't be specified for the \"%s\" database type";
constexpr const char* SInvalidDBScale = "Scale can't be specified for the \"%s\" database type";
constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
constexpr const char* SFieldPrefix = "Field: ";
} // namespace QvDataTypeMapConsts

class EDataTypeMappingError : public Exception {
public:
    EDataTypeMappingError() : Exception(QvDataTypeMapConsts::SUnexpectedMappingError) {}
    using Exception::Exception;
    TESSALY_EXCEPTION(EDataTypeMappingError, Exception)
};
TESSALY_DECLARE_EXCEPTION(EInvalidMapRuleExpression, EDataTypeMappingError)
TESSALY_DECLARE_EXCEPTION(EUnsupportedDataTypeMapping, EDataTypeMappingError)
TESSALY_DECLARE_EXCEPTION(EInvalidDBTypeMapping, EDataTypeMappingError)
TESSALY_DECLARE_EXCEPTION(EInvalidFieldTypeMapping, EDataTypeMappingError)
TESSALY_DECLARE_EXCEPTION(EDataMappingError, EDataTypeMappingError)

// ---- database type information ------------------------------------------------------

// A server column type: code = provider base (a multiple of 100) + number.
class TDBTypeInfo : public TObject {
    TESSALY_CLASS(TDBTypeInfo, TObject)
public:
    TDBTypeInfo(uint16_t dbType, std::string name, bool hasLength, bool hasScale)
        : FDBType(dbType), FName(std::move(name)), FHasLength(hasLength), FHasScale(hasScale) {}

    uint16_t DBType() const { return FDBType; }
    const std::string& Name() const { return FName; }
    bool HasLength() const { return FHasLength; }
    bool HasScale() const { return FHasScale; }
    uint16_t GetDBProvider() const { return static_cast<uint16_t>(FDBType / 100 * 100); }

private:
    uint16_t FDBType;
    std::string FName;
    bool FHasLength;
    bool FHasScale;
};

// The catalogue of database types, in registration order; codes are unique.
class TDBTypeInfos : public TObject {
    TESSALY_CLASS(TDBTypeInfos, TObject)
public:
    TDBTypeInfos() = default;
    ~TDBTypeInfos() override { Clear(); }

    int Count() const { return FList.Count(); }
    TDBTypeInfo* Items(int index) const { return static_cast<TDBTypeInfo*>(FList.Items(index)); }
    // Ignores a code that is registered already (the entry is not changed).
    void Add(uint16_t dbType, const std::string& name, bool hasLength, bool hasScale);
    void Delete(int index) { FList.Delete(index); }
    void Clear() { FList.Clear(); }
    TDBTypeInfo* FindTypeInfo(uint16_t dbType) const;
    // Upper-cased, trimmed name; a non-zero provider limits the search to its codes.
    TDBTypeInfo* FindTypeInfoByName(std::string_view name, uint16_t dbProvider) const;
    // Validates the database side of a mapping rule; the error is returned, not raised.
    std::unique_ptr<EInvalidDBTypeMapping> CheckDBType(uint16_t dbType, int32_t dbLengthMin,
                                                       int32_t dbLengthMax, int32_t dbScaleMin,
                                                       int32_t dbScaleMax, bool dbTypeRequired) const;

private:
    TQvObjectList FList;
};

// The module's catalogue, created by the unit start-up; nullptr outside it.
TDBTypeInfos* DBTypeInfos();

// ---- mapping rules ------------------------------------------------------------------

// Presents the columns of a name, or of a database type within length and scale
// bounds, as fields of another type. -1 means "no bound" / "derived from the column".
class TMapRule : public TCollectionItem {
    TESSALY_CLASS(TMapRule, TCollectionItem)
public:
    explicit TMapRule(TCollection* collection) : TCollectionItem(collection) {}

    std::string FieldName;
    uint16_t DBType = 0;
    int32_t DBLengthMin = -1;
    int32_t DBLengthMax = -1;
    int32_t DBScaleMin = -1;
    int32_t DBScaleMax = -1;
    int32_t FieldLength = -1;
    int32_t FieldScale = -1;
    std::string Format;
    bool IgnoreErrors = false;

    uint16_t GetDBProvider() const { return static_cast<uint16_t>(DBType / 100 * 100); }

protected:
    // Copies the ten rule fields into another TMapRule; any other target is ignored.
    void AssignTo(TPersistent* dest) const override;
    void AssignToRule(TMapRule& dest) const;
};

class TQvMapRule : public TMapRule {
    TESSALY_CLASS(TQvMapRule, TMapRule)
public:
    explicit TQvMapRule(TCollection* collection) : TMapRule(collection) {}

    uint16_t FieldType = 0;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TMapRules : public TCollection {
    TESSALY_CLASS(TMapRules, TCollection)
public:
    explicit TMapRules(TCollectionItemClass itemClass) : TCollection(itemClass) {}
    TMapRule* Items(int index) const { return static_cast<TMapRule*>(TCollection::Items(index)); }
};

class TQvMapRules : public TMapRules {
    TESSALY_CLASS(TQvMapRules, TMapRules)
public:
    TQvMapRules() : TQvMapRules(CollectionItemClass<TQvMapRule>()) {}

    bool Enabled = true;
    bool IgnoreInvalidRules = false;

    TQvMapRule* Items(int index) const { return static_cast<TQvMapRule*>(TCollection::Items(index)); }
    virtual TCollectionItemClass GetMapRuleClass() const { return CollectionItemClass<TQvMapRule>(); }
    // The converter manager of this database kind; this class has none and raises
    // "The TQvMapRules.GetConverterManager function must be overriden".
    virtual TConverterManager* GetConverterManager() const;

    // Validates the database side against DBTypeInfos (a database type is required
    // when the field name is empty), then appends a rule. An invalid rule raises
    // EInvalidDBTypeMapping, or returns nullptr when IgnoreInvalidRules is set.
    TQvMapRule* AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin,
                        int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType,
                        int32_t fieldLength, int32_t fieldScale, bool ignoreErrors,
                        const std::string& format);
    // `format` when not empty, else the converter manager's format for the rule's
    // date, time or date-time field type, else "".
    std::string GetDefaultFormat(const TQvMapRule& rule, const std::string& format) const;

    static bool RuleMatches(const TMapRule& rule, int32_t dbType, int32_t dbLength, int32_t dbScale);
    // First rule naming the column (case-insensitive, untrimmed) whose type is 0 or matches.
    TQvMapRule* FindFieldRule(std::string_view fieldName, uint16_t dbType, int32_t dbLength,
                              int32_t dbScale) const;
    // First rule with a database type that matches the column.
    TQvMapRule* FindDBTypeRule(uint16_t dbType, int32_t dbLength, int32_t dbScale) const;

protected:
    explicit TQvMapRules(TCollectionItemClass itemClass) : TMapRules(itemClass) {}

private:
    std::string DefaultFormatFor(uint16_t fieldType, const std::string& format) const;
};

// The rule for a column: by name before by type, the record set's own rules before
// its connection's (either collection may be null; a disabled own collection skips
// both).
TQvMapRule* FindMapRule(const TQvMapRules* own, const TQvMapRules* connection, std::string_view fieldName,
                        uint16_t dbType, int32_t dbLength, int32_t dbScale);

// ---- converter format settings and unit start-up --------------------------------------

// The converters' own copy of the default format settings, taken at start-up. Never
// written afterwards: a parser that needs other fields (a format, separators) works
// on a copy of its own, so parses on several threads cannot disturb each other.
const TFormatSettings& ConverterFormatSettings();

void DataTypeMapInitialize();
void DataTypeMapFinalize();

} // namespace tessaly
