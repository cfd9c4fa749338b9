// The two Variant kinds of the SQL timestamp records.

#include <memory>

#include "datatypes/QvTimeStamp.h"

namespace tessaly {

using namespace QvTimeStampConsts;

namespace QvTimeStampVariantConsts {
constexpr const char* SKindsNotRegistered = "The SQL timestamp variant kinds are not registered";
} // namespace QvTimeStampVariantConsts

namespace {

std::unique_ptr<TSQLTimeStampVariantType> GSQLTimeStampVariantType;
std::unique_ptr<TSQLTimeStampOffsetVariantType> GSQLTimeStampOffsetVariantType;

const TSQLTimeStampVariantType& TimeStampType() {
    if (!GSQLTimeStampVariantType)
        throw EVariantError(QvTimeStampVariantConsts::SKindsNotRegistered);
    return *GSQLTimeStampVariantType;
}

const TSQLTimeStampOffsetVariantType& OffsetType() {
    if (!GSQLTimeStampOffsetVariantType)
        throw EVariantError(QvTimeStampVariantConsts::SKindsNotRegistered);
    return *GSQLTimeStampOffsetVariantType;
}

const TSQLTimeStampData& TimeStampPayload(const Variant& v) {
    return static_cast<const TSQLTimeStampData&>(*v.CustomPayload());
}

const TSQLTimeStampOffsetData& OffsetPayload(const Variant& v) {
    return static_cast<const TSQLTimeStampOffsetData&>(*v.CustomPayload());
}

} // namespace

// ---- payloads ---------------------------------------------------------------------------

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& value) : Value(value) {
    CheckSQLTimeStamp(value);
}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(std::string_view text)
    : Value(StrToSQLTimeStampOffset(text, 3)) {}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& value) : Value(value) {
    CheckSQLTimeStampOffset(value);
}

// ---- kinds ------------------------------------------------------------------------------

std::unique_ptr<TObject> TSQLTimeStampVariantType::CopyPayload(const TObject& payload) const {
    return std::make_unique<TSQLTimeStampData>(static_cast<const TSQLTimeStampData&>(payload));
}

int TSQLTimeStampVariantType::Compare(const Variant& left, const Variant& right) const {
    return CompareSQLTimeStamps(TimeStampPayload(left).Value, TimeStampPayload(right).Value);
}

std::unique_ptr<TObject> TSQLTimeStampOffsetVariantType::CopyPayload(const TObject& payload) const {
    return std::make_unique<TSQLTimeStampOffsetData>(static_cast<const TSQLTimeStampOffsetData&>(payload));
}

int TSQLTimeStampOffsetVariantType::Compare(const Variant& left, const Variant& right) const {
    return CompareSQLTimeStampOffsets(OffsetPayload(left).Value, OffsetPayload(right).Value);
}

// ---- routines ---------------------------------------------------------------------------

TVarType VarSQLTimeStamp() {
    return TimeStampType().VarType();
}

TVarType VarSQLTimeStampOffset() {
    return OffsetType().VarType();
}

void CreateSQLTimeStampVariant(Variant& v, const TSQLTimeStamp& value) {
    v.Clear();
    const TSQLTimeStampVariantType& type = TimeStampType();
    v = Variant::FromCustom(type, std::make_unique<TSQLTimeStampData>(value));
}

void CreateSQLTimeStampVariant(Variant& v) {
    CreateSQLTimeStampVariant(v, NullSQLTimeStamp);
}

void CreateSQLTimeStampOffsetVariant(Variant& v, const TSQLTimeStampOffset& value) {
    v.Clear();
    const TSQLTimeStampOffsetVariantType& type = OffsetType();
    v = Variant::FromCustom(type, std::make_unique<TSQLTimeStampOffsetData>(value));
}

void CreateSQLTimeStampOffsetVariant(Variant& v) {
    CreateSQLTimeStampOffsetVariant(v, NullSQLTimeStampOffset);
}

bool VarIsSQLTimeStamp(const Variant& v) {
    return GSQLTimeStampVariantType && v.CustomType() == GSQLTimeStampVariantType.get();
}

bool VarIsSQLTimeStampOffset(const Variant& v) {
    return GSQLTimeStampOffsetVariantType && v.CustomType() == GSQLTimeStampOffsetVariantType.get();
}

TSQLTimeStamp VariantToSQLTimeStamp(const Variant& v) {
    switch (v.VType()) {
    case varEmpty:
    case varNull:
        return NullSQLTimeStamp;
    case varDouble:
    case varDate:
        return DateTimeToSQLTimeStamp(v.RawDouble());
    default:
        if (VarIsSQLTimeStamp(v))
            return TimeStampPayload(v).Value;
        throw EVariantError(RtlVariantConsts::SInvalidVarCast);
    }
}

TSQLTimeStampOffset VariantToSQLTimeStampOffset(const Variant& v) {
    switch (v.VType()) {
    case varEmpty:
    case varNull:
        return NullSQLTimeStampOffset;
    case varString:
    case varOleStr:
    case varUString:
        return TSQLTimeStampOffsetData(VarToStr(v)).Value;
    case varDouble:
    case varDate:
        return DateTimeToSQLTimeStampOffset(v.RawDouble());
    default:
        if (VarIsSQLTimeStampOffset(v))
            return OffsetPayload(v).Value;
        throw EVariantError(RtlVariantConsts::SInvalidVarCast);
    }
}

void QvTimeStampInitialize() {
    GSQLTimeStampVariantType = std::make_unique<TSQLTimeStampVariantType>();
    GSQLTimeStampOffsetVariantType = std::make_unique<TSQLTimeStampOffsetVariantType>();
}

void QvTimeStampFinalize() {
    GSQLTimeStampVariantType.reset();
    GSQLTimeStampOffsetVariantType.reset();
}

} // namespace tessaly
