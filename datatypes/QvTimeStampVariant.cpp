// The two Variant kinds of the SQL timestamp records.

#include <memory>

#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace QvTimeStampConsts;

namespace {

// Both kind objects are put in place by QvTimeStampInitialize, so the routines that reach them
// through Get need that call to have run first.
TUnitObject<TSQLTimeStampVariantType> GSQLTimeStampVariantType{"The SQLTimeStamp variant kind",
                                                               "QvTimeStamp"};
TUnitObject<TSQLTimeStampOffsetVariantType> GSQLTimeStampOffsetVariantType{
    "The SQLTimeStampOffset variant kind", "QvTimeStamp"};

const TSQLTimeStampVariantType& TimeStampType() {
    return GSQLTimeStampVariantType.Get();
}

const TSQLTimeStampOffsetVariantType& OffsetType() {
    return GSQLTimeStampOffsetVariantType.Get();
}

// The cast is unchecked: callers must already know that v holds this kind's payload, as
// VariantToSQLTimeStamp does by asking VarIsSQLTimeStamp first.
const TSQLTimeStampData& TimeStampPayload(const Variant& v) {
    return static_cast<const TSQLTimeStampData&>(*v.CustomPayload());
}

const TSQLTimeStampOffsetData& OffsetPayload(const Variant& v) {
    return static_cast<const TSQLTimeStampOffsetData&>(*v.CustomPayload());
}

} // namespace

// ---- payloads ---------------------------------------------------------------------------

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& value) : Value(value) {
    // Runs for each value wrapped from outside, NullSQLTimeStamp included; CopyPayload goes
    // through the copy constructor and does not repeat it.
    CheckSQLTimeStamp(value);
}

// A payload built from text takes what the parser returns, with no second check in the body.
TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(std::string_view text)
    : Value(StrToSQLTimeStampOffset(text, 3)) {}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& value) : Value(value) {
    CheckSQLTimeStampOffset(value);
}

// ---- kinds ------------------------------------------------------------------------------

std::unique_ptr<TObject> TSQLTimeStampVariantType::CopyPayload(const TObject& payload) const {
    // The copy is a separate object with its own value, so changing or freeing one payload leaves
    // the other alone.
    return std::make_unique<TSQLTimeStampData>(static_cast<const TSQLTimeStampData&>(payload));
}

int TSQLTimeStampVariantType::Compare(const Variant& left, const Variant& right) const {
    // Both operands are read as this kind's payload, so an operand of another kind must be
    // converted before it gets here.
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
    // v is emptied before the payload is built, so if the constructor's check throws, v stays
    // cleared and does not keep its former value.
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
    // Find may give null, which answers false, so the question can be asked even when the kind
    // object is not there. The kinds are told apart by the address of that object, not by a type
    // code.
    const TSQLTimeStampVariantType* type = GSQLTimeStampVariantType.Find();
    return type != nullptr && v.CustomType() == type;
}

bool VarIsSQLTimeStampOffset(const Variant& v) {
    const TSQLTimeStampOffsetVariantType* type = GSQLTimeStampOffsetVariantType.Find();
    return type != nullptr && v.CustomType() == type;
}

TSQLTimeStamp VariantToSQLTimeStamp(const Variant& v) {
    // Strings are not accepted here, unlike in VariantToSQLTimeStampOffset: they reach the default
    // branch and throw.
    switch (v.VType()) {
    case varEmpty:
    case varNull:
        return NullSQLTimeStamp;
    case varDouble:
    case varDate:
        return DateTimeToSQLTimeStamp(v.RawDouble());
    default:
        // The kind belongs to an object registered at run time, so it cannot be a case label and
        // is tested here instead.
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
        // Parsing goes through a temporary payload, so text in a Variant follows the same rules as
        // a payload built from text.
        return TSQLTimeStampOffsetData(VarToStr(v)).Value;
    case varDouble:
    case varDate:
        return DateTimeToSQLTimeStampOffset(v.RawDouble());
    default:
        // A Variant of the SQLTimeStamp kind fails this test and throws; the two kinds are not
        // converted into each other here.
        if (VarIsSQLTimeStampOffset(v))
            return OffsetPayload(v).Value;
        throw EVariantError(RtlVariantConsts::SInvalidVarCast);
    }
}

void QvTimeStampInitialize() {
    GSQLTimeStampVariantType.Start(std::make_unique<TSQLTimeStampVariantType>());
    GSQLTimeStampOffsetVariantType.Start(std::make_unique<TSQLTimeStampOffsetVariantType>());
}

void QvTimeStampFinalize() {
    GSQLTimeStampVariantType.Stop();
    GSQLTimeStampOffsetVariantType.Stop();
}

} // namespace tessaly
