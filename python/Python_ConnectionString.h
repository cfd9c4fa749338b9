#pragma once
// The connection-string keys the Python layer keeps for itself (Autocommit,
// DisablePooling, PoolId, TimeKind, Command Timeout), in front of every SQL Server key.
//
// The outer builder holds the Python keys; the SQL Server builder hangs under it
// as its extension, and both report to the same connection through its property
// callbacks. DB-API programs pass the keyword names dsn, host, port, user, password
// and database empty when they have no value: those pairs are dropped.

#include <cstdint>
#include <string>

#include "dataset/QvAccess.h"
#include "mssql/QvConnectionString.h"
#include "python/Python_Consts.h"

namespace tessaly {

// Property codes of the Python keys; the connection keeps them itself.
constexpr int32_t propAutocommit = 50002;
constexpr int32_t propDisablePooling = 50003;
constexpr int32_t propPoolId = 50004;
// Seconds a cursor's statement may wait for the server's reply; 0 waits without limit.
constexpr int32_t propPythonCommandTimeout = 50005;

constexpr bool DefaultAutocommit = true;

// The names of TTimeKind (dataset/QvAccess.h), read with or without their "tk" prefix.
const TEnumTypeInfo& TimeKindTypeInfo();

class TPythonConnectionStringBuilder : public TConnectionStringBuilder {
    TESSALY_CLASS(TPythonConnectionStringBuilder, TConnectionStringBuilder)
protected:
    friend class TConnectionStringBuilder;
    TPythonConnectionStringBuilder() = default;
    void InitParams() override;
    bool IsExtraParamName(const std::string& name, const std::string& value) override;
};

class TNorvaneConnectionStringBuilder : public TPythonConnectionStringBuilder {
    TESSALY_CLASS(TNorvaneConnectionStringBuilder, TPythonConnectionStringBuilder)
public:
    // The Python keys with every SQL Server key as the extension.
    template <class T>
    static std::unique_ptr<T> Create(TGetConnectionStringParamMethod getParam,
                                     TSetConnectionStringParamMethod setParam) {
        std::unique_ptr<T> builder =
            TConnectionStringBuilder::Create<T>(std::move(getParam), std::move(setParam));
        builder->AddSqlServerKeys();
        return builder;
    }

protected:
    friend class TConnectionStringBuilder;
    TNorvaneConnectionStringBuilder() = default;

private:
    void AddSqlServerKeys();
};

} // namespace tessaly
