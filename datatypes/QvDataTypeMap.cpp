#include "datatypes/QvDataTypeMap.h"

#include <memory>

#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace QvDataTypeMapConsts;

namespace {

// Slot bytes per code: a fixed size, or (for the length-bearing codes) a function of
// the declared length.
enum TSlotKind : uint8_t { skFixed, skAnsiLen, skWideLen, skBinaryLen, skUnused };

struct TDataTypeEntry {
    const char* Name;
    TSlotKind Kind;
    int32_t Size;
};

constexpr TDataTypeEntry CDataTypes[dtLastDataType + 1] = {
    {"dtUnknown", skFixed, 8},
    {"dtString", skAnsiLen, 0},
    {"dtStringByRef", skFixed, 10},
    {"dtWideString", skWideLen, 0},
    {"dtWideStringByRef", skFixed, 10},
    {"dtFixedString", skFixed, 8},
    {"dtFixedWideString", skFixed, 8},
    {"dtInt8", skFixed, 2},
    {"dtInt16", skFixed, 2},
    {"dtInt32", skFixed, 4},
    {"dtInt64", skFixed, 8},
    {"dtUInt8", skFixed, 2},
    {"dtUInt16", skFixed, 2},
    {"dtUInt32", skFixed, 4},
    {"dtUInt64", skFixed, 8},
    {"dtSingle", skFixed, 4},
    {"dtDouble", skFixed, 8},
    {"dtExtended", skFixed, 8},
    {"dtCurrency", skFixed, 8},
    {"dtDecimalCurrency", skFixed, 8},
    {"dtDecimalBCD", skFixed, 34},
    {"dtDate", skFixed, 8},
    {"dtTime", skFixed, 8},
    {"dtDateTime", skFixed, 8},
    {"dtSQLTimeStamp", skFixed, 16},
    {"dtSQLTimeStampOffset", skFixed, 20},
    {"dtBoolean", skFixed, 2},
    {"dtFixedBinary", skBinaryLen, 0},
    {"dtVarBinary", skBinaryLen, 0},
    {"dtFixedBinaryByRef", skFixed, 8},
    {"dtVarBinaryByRef", skFixed, 10},
    {"dtBlob", skFixed, 8},
    {"dtMemo", skFixed, 8},
    {"dtWideMemo", skFixed, 8},
    {"dtVariant", skFixed, 8},
    {"dtObject", skFixed, 8},
    {"", skUnused, 0},
    {"dtArray", skFixed, 8},
    {"dtTable", skFixed, 8},
    {"dtGuid", skFixed, 41},
    {"", skUnused, 0},
    {"dtXml", skFixed, 8},
    {"dtVector", skFixed, 8},
    {"dtVectorFloat16", skFixed, 8},
    {"dtVectorFloat32", skFixed, 8},
    {"dtVectorFloat64", skFixed, 8},
    {"dtVectorInt8", skFixed, 8},
    {"dtVectorUInt8", skFixed, 8},
    {"dtVectorBit", skFixed, 8},
    {"dtSparseVector", skFixed, 8},
    {"dtSparseVectorFloat16", skFixed, 8},
    {"dtSparseVectorFloat32", skFixed, 8},
    {"dtSparseVectorFloat64", skFixed, 8},
    {"dtSparseVectorInt8", skFixed, 8},
    {"dtSparseVectorUInt8", skFixed, 8},
};

TUnitObject<TDBTypeInfos> GDBTypeInfos{"The database type list", "QvDataTypeMap"};
TUnitObject<TFormatSettings> GConverterFormatSettings{"The converter format settings", "QvDataTypeMap"};

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

bool InBounds(int32_t value, int32_t lo, int32_t hi) {
    return value == -1 || ((lo == -1 || lo <= value) && (hi == -1 || value <= hi));
}

} // namespace

const char* const ConvertStatusMessages[ConvertStatusCount] = {
    "",
    "Binary value is too long: %s",
    "String value is too long: %s",
    "Date or time value was truncated: %s",
    "Fractional part was truncated: %s",
    "Invalid binary value: %s",
    "Invalid blob value: %s",
    "Value can't be converted: %s",
    "%s has invalid scale",
    "Value is too long: %s",
    "Value is out of range: %s",
    "%s is an invalid boolean value",
    "%s is an invalid GUID value",
    "%s is an invalid Interval value",
    "%s is an invalid date or time value",
    "%s is an invalid SQLTimeStamp value",
    "%s is an invalid integer value",
    "%s is an invalid numeric value",
};

int32_t GetDataTypeSlotSize(uint16_t dataType, int32_t length) {
    if (dataType > dtLastDataType)
        return -1;
    const TDataTypeEntry& e = CDataTypes[dataType];
    int64_t size;
    switch (e.Kind) {
    case skFixed:
        return e.Size;
    case skAnsiLen:
        size = int64_t(length) + 3;
        break;
    case skWideLen:
        size = (int64_t(length) + 1) * 2 + 2;
        break;
    case skBinaryLen:
        size = int64_t(length) + 2;
        break;
    default:
        return -1;
    }
    // The length is the caller's (a column's declared size): a slot the 32-bit size
    // cannot hold is no slot.
    return size < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

const char* DataTypeName(uint16_t dataType) {
    return dataType > dtLastDataType ? "" : CDataTypes[dataType].Name;
}

std::string FormatConvertStatusMessage(std::string_view fieldName, TConvertStatus status,
                                       std::string_view valueText) {
    const int index = status < ConvertStatusCount ? status : csInvalidDataMapping;
    std::string message = SFieldPrefix;
    message.append(fieldName);
    message += "\r\n";
    if (index != csSuccess)
        message += Format(ConvertStatusMessages[index], valueText);
    return message;
}

bool SafeStrToBcd(std::string_view text, TBcd& bcd) {
    try {
        TBcd value;
        if (!TryStrToBcd(text.substr(0, 255), value, DefaultFormatSettings().DecimalSeparator))
            return false;
        bcd = value;
        return true;
    } catch (...) {
        return false;
    }
}

// ---- TDBTypeInfos ----------------------------------------------------------------

void TDBTypeInfos::Add(uint16_t dbType, const std::string& name, bool hasLength, bool hasScale) {
    if (FindTypeInfo(dbType) != nullptr)
        return;
    auto info = std::make_unique<TDBTypeInfo>(dbType, name, hasLength, hasScale);
    FList.Add(info.get());
    info.release();
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t dbType) const {
    for (int i = 0; i < Count(); ++i)
        if (Items(i)->DBType() == dbType)
            return Items(i);
    return nullptr;
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfoByName(std::string_view name, uint16_t dbProvider) const {
    const std::string key = UpperAscii(TrimText(name));
    for (int i = 0; i < Count(); ++i) {
        TDBTypeInfo* info = Items(i);
        if (dbProvider != 0 && info->GetDBProvider() != dbProvider)
            continue;
        if (UpperAscii(info->Name()) == key)
            return info;
    }
    return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckDBType(uint16_t dbType, int32_t dbLengthMin,
                                                                 int32_t dbLengthMax, int32_t dbScaleMin,
                                                                 int32_t dbScaleMax,
                                                                 bool dbTypeRequired) const {
    if (dbType == 0) {
        if (dbTypeRequired)
            return std::make_unique<EInvalidDBTypeMapping>(SNotDefinedDBType);
        return nullptr;
    }
    const TDBTypeInfo* info = FindTypeInfo(dbType);
    if (info == nullptr)
        return std::make_unique<EInvalidDBTypeMapping>(FormatArgs, SUnsupportedDBType, IntToStr(dbType));
    if (!info->HasLength() && (dbLengthMin != -1 || dbLengthMax != -1))
        return std::make_unique<EInvalidDBTypeMapping>(FormatArgs, SInvalidDBLength, info->Name());
    if (!info->HasScale() && (dbScaleMin != -1 || dbScaleMax != -1))
        return std::make_unique<EInvalidDBTypeMapping>(FormatArgs, SInvalidDBScale, info->Name());
    return nullptr;
}

TDBTypeInfos* DBTypeInfos() {
    return GDBTypeInfos.Find();
}

// ---- mapping rules ------------------------------------------------------------------

void TMapRule::AssignToRule(TMapRule& dest) const {
    dest.FieldName = FieldName;
    dest.DBType = DBType;
    dest.DBLengthMin = DBLengthMin;
    dest.DBLengthMax = DBLengthMax;
    dest.DBScaleMin = DBScaleMin;
    dest.DBScaleMax = DBScaleMax;
    dest.FieldLength = FieldLength;
    dest.FieldScale = FieldScale;
    dest.Format = Format;
    dest.IgnoreErrors = IgnoreErrors;
}

void TMapRule::AssignTo(TPersistent* dest) const {
    if (auto* rule = dynamic_cast<TMapRule*>(dest))
        AssignToRule(*rule);
}

void TQvMapRule::AssignTo(TPersistent* dest) const {
    if (auto* rule = dynamic_cast<TQvMapRule*>(dest)) {
        AssignToRule(*rule);
        rule->FieldType = FieldType;
        return;
    }
    TMapRule::AssignTo(dest);
}

TConverterManager* TQvMapRules::GetConverterManager() const {
    throw Exception(FormatArgs, SFunctionMustBeOverriden, "TQvMapRules.GetConverterManager");
}

std::string TQvMapRules::GetDefaultFormat(const TQvMapRule& rule, const std::string& format) const {
    return DefaultFormatFor(rule.FieldType, format);
}

TQvMapRule* TQvMapRules::AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin,
                                 int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax,
                                 uint16_t fieldType, int32_t fieldLength, int32_t fieldScale,
                                 bool ignoreErrors, const std::string& format) {
    std::unique_ptr<EInvalidDBTypeMapping> error;
    if (DBTypeInfos() != nullptr) {
        error = DBTypeInfos()->CheckDBType(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax,
                                           fieldName.empty());
    } else {
        // Without a catalogue no database type is known.
        TDBTypeInfos empty;
        error =
            empty.CheckDBType(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, fieldName.empty());
    }
    if (error) {
        if (IgnoreInvalidRules)
            return nullptr;
        error->Raise();
    }
    // The format is settled before the rule joins the collection, so a failure there
    // leaves no half-made rule behind.
    const std::string ruleFormat = DefaultFormatFor(fieldType, format);
    auto* rule = static_cast<TQvMapRule*>(GetMapRuleClass()(this));
    rule->FieldName = fieldName;
    rule->DBType = dbType;
    rule->DBLengthMin = dbLengthMin;
    rule->DBLengthMax = dbLengthMax;
    rule->DBScaleMin = dbScaleMin;
    rule->DBScaleMax = dbScaleMax;
    rule->FieldType = fieldType;
    rule->FieldLength = fieldLength;
    rule->FieldScale = fieldScale;
    rule->IgnoreErrors = ignoreErrors;
    rule->Format = ruleFormat;
    return rule;
}

bool TQvMapRules::RuleMatches(const TMapRule& rule, int32_t dbType, int32_t dbLength, int32_t dbScale) {
    return rule.DBType == dbType && InBounds(dbLength, rule.DBLengthMin, rule.DBLengthMax) &&
           InBounds(dbScale, rule.DBScaleMin, rule.DBScaleMax);
}

TQvMapRule* TQvMapRules::FindFieldRule(std::string_view fieldName, uint16_t dbType, int32_t dbLength,
                                       int32_t dbScale) const {
    const std::string key = UpperAscii(fieldName);
    for (int i = 0; i < Count(); ++i) {
        TQvMapRule* rule = Items(i);
        if (rule->FieldName.empty() || UpperAscii(rule->FieldName) != key)
            continue;
        if (rule->DBType == 0 || RuleMatches(*rule, dbType, dbLength, dbScale))
            return rule;
    }
    return nullptr;
}

TQvMapRule* TQvMapRules::FindDBTypeRule(uint16_t dbType, int32_t dbLength, int32_t dbScale) const {
    for (int i = 0; i < Count(); ++i) {
        TQvMapRule* rule = Items(i);
        if (rule->DBType != 0 && RuleMatches(*rule, dbType, dbLength, dbScale))
            return rule;
    }
    return nullptr;
}

TQvMapRule* FindMapRule(const TQvMapRules* own, const TQvMapRules* connection, std::string_view fieldName,
                        uint16_t dbType, int32_t dbLength, int32_t dbScale) {
    if (own != nullptr && !own->Enabled)
        return nullptr;
    if (own != nullptr)
        if (TQvMapRule* rule = own->FindFieldRule(fieldName, dbType, dbLength, dbScale))
            return rule;
    if (connection != nullptr)
        if (TQvMapRule* rule = connection->FindFieldRule(fieldName, dbType, dbLength, dbScale))
            return rule;
    if (own != nullptr)
        if (TQvMapRule* rule = own->FindDBTypeRule(dbType, dbLength, dbScale))
            return rule;
    if (connection != nullptr)
        return connection->FindDBTypeRule(dbType, dbLength, dbScale);
    return nullptr;
}

// ---- unit start-up ------------------------------------------------------------------

const TFormatSettings& ConverterFormatSettings() {
    const TFormatSettings* settings = GConverterFormatSettings.Find();
    return settings != nullptr ? *settings : DefaultFormatSettings();
}

void DataTypeMapInitialize() {
    GDBTypeInfos.Start(std::make_unique<TDBTypeInfos>());
    const TFormatSettings& defaults = DefaultFormatSettings();
    auto settings = std::make_unique<TFormatSettings>();
    settings->ShortDateFormat = defaults.ShortDateFormat;
    settings->LongTimeFormat = defaults.LongTimeFormat;
    settings->DateSeparator = defaults.DateSeparator;
    settings->TimeSeparator = defaults.TimeSeparator;
    settings->DecimalSeparator = defaults.DecimalSeparator;
    settings->TimeAMString = defaults.TimeAMString;
    settings->TimePMString = defaults.TimePMString;
    GConverterFormatSettings.Start(std::move(settings));
    TConverterManager::SetDefaultRegistration(&RegisterDefaultConverters);
}

void DataTypeMapFinalize() {
    TConverterManager::SetDefaultRegistration(nullptr);
    GConverterFormatSettings.Stop();
    GDBTypeInfos.Stop();
}

} // namespace tessaly
