/*
 * Registers the connection-string keys that the Python layer handles itself, with their types and
 * defaults, and puts the SQL Server builder under them as the extension for the rest.
 */
#include "python/Python_ConnectionString.h"

#include "mssql/MSConnectionString.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

const TEnumTypeInfo& TimeKindTypeInfo() {
    // Static because InitParams hands its address to AddParam: the object has to outlive this
    // call.
    static const TEnumTypeInfo info{"TTimeKind", {"tkLocal", "tkUTC"}};
    return info;
}

void TPythonConnectionStringBuilder::InitParams() {
    AddParam(ppLow, "DisablePooling", {"disable_pooling"}, propDisablePooling, varBoolean,
             Variant(DefaultDisablePooling));
    AddParam(ppLow, "PoolId", {"pool_id"}, propPoolId, varInteger, Variant(DefaultPoolId));
    AddParam(ppNormal, "Autocommit", {}, propAutocommit, varBoolean, Variant(DefaultAutocommit));
    AddParam(ppNormal, "TimeKind", {}, propTimeKind, varEnumeration, Variant(int32_t(tkLocal)),
             &TimeKindTypeInfo(), "tk");
    // No limit unless asked for: a long query keeps working as it did. `timeout` is the
    // keyword form of connect().
    AddParam(ppNormal, "Command Timeout", {"CommandTimeout", "timeout"}, propPythonCommandTimeout, varInteger,
             Variant(int32_t(0)));
}

bool TPythonConnectionStringBuilder::IsExtraParamName(const std::string& name, const std::string& value) {
    // Emptiness is tested first, so host=db1 is never an extra name, while an empty Host is
    // upper-cased to HOST and matches the list.
    if (!value.empty())
        return false;
    static const char* const names[] = {"DSN", "HOST", "PORT", "USER", "PASSWORD", "DATABASE"};
    const std::string upper = UpperCase(name);
    for (const char* candidate : names)
        if (upper == candidate)
            return true;
    return false;
}

void TNorvaneConnectionStringBuilder::AddSqlServerKeys() {
    // Create calls this once the base Create has returned the builder.
    SetExtBuilderClass(TConnectionStringBuilderClass::Of<TMSConnectionStringBuilder>());
}

} // namespace tessaly
