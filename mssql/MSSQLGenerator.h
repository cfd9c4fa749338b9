#pragma once
// The SQL Server dialect of the SQL generator: a row count that rewrites the query
// itself (the Python cursor runs it to answer its row count), an INSERT without
// columns, the new identity value read back after an INSERT, row and table locks
// through table hints, a quick refresh by row version, three-part table names and
// TRUNCATE.
//
// It also holds the SET statements that configure a session (QUOTED_IDENTIFIER,
// LOCK_TIMEOUT, the isolation level), which the connection runs after login and
// whenever one of these settings changes on an open connection; they need no
// generator instance. No session text ends with a separator: the caller joins
// several statements itself.

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/QvTransaction.h"
#include "mssql/JmSQLGenerator.h"
#include "mssql/MSConsts.h"
#include "mssql/MSSQLInfo.h"

namespace tessaly {

namespace MSSQLGeneratorConsts {
constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
} // namespace MSSQLGeneratorConsts

enum TMSLockTypeI : uint8_t { iltUpdate = 0, iltExclusive = 1 };
enum TMSLockObjectI : uint8_t { iloRow = 0, iloTable = 1 };

class TCustomMSSQLGenerator : public TJmSQLGenerator {
    TESSALY_CLASS(TCustomMSSQLGenerator, TJmSQLGenerator)
public:
    explicit TCustomMSSQLGenerator(TSQLGeneratorServiceClass serviceClass) : TJmSQLGenerator(serviceClass) {}

    static void GenerateQuotedIdentifierSQL(std::string& sql, bool on);
    // `timeout` in milliseconds; -1 waits without limit, 0 not at all.
    static void GenerateLockTimeoutSQL(std::string& sql, int32_t timeout);
    // ilCustom, or any value outside the enumeration, raises and leaves `sql` alone.
    static void GenerateIsolationLevelSQL(std::string& sql, TQvIsolationLevel level);

    // The count of the rows the query returns, ended at the query's first top-level
    // ";" so that nothing behind it runs a second time; the empty text for an empty
    // query.
    std::string GenerateRecCountSQL(bool useUserSQL) override;
    // TRUNCATE TABLE with the name through the naming rules: a well-formed quoted
    // name stays as given, anything else is quoted where it needs to be.
    std::string GenerateEmptyTableSQL(const std::string& tableName) override;
    std::string GetFieldTableName(TFieldDesc* field) override;
    void GenerateInsertSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                           const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                           int32_t index) override;
    void GenerateLockSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                         const TFieldDescArray& dataFields, int32_t index) override;
    void GenerateRefreshSQLSelectPart(const TFieldDescArray& keyFields,
                                      const TFieldDescArray& dataFields) override;
    void GenerateRefreshSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                            const TFieldDescArray& dataFields) override;
    void GenerateConditions(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, _TStatementType statementType,
                            const TFieldDescArray& keyFields, const TFieldDescArray& dataFields,
                            int32_t index) override;
    // The FILESTREAM path and transaction context of one column of the current row.
    std::string GenerateFileStreamSQL(const std::string& fieldName, TJmParamsInfo& paramsInfo);

    bool IdentityReadBack = true;
    TMSLastIdentityValueFunction IdentityFunction = vfScopeIdentity;
    TMSLockTypeI LockType = iltUpdate;
    TMSLockObjectI LockObject = iloRow;

protected:
    std::unique_ptr<TJmSQLGenerator> NewInstance(TSQLGeneratorServiceClass serviceClass) const override;

    // What the generator reads from the record set and the connection. The record
    // set's cursor type is its property 1009, the provider and database are the
    // connection's properties.
    virtual int32_t GetCursorType() const;
    virtual int32_t GetProvider() const;
    virtual std::string GetCurrentDatabase() const;
    // The server's major version (0 before the first login); of a connection that
    // is no SQL Server connection, the number in front of its version text.
    virtual int32_t GetServerMajorVersion() const;
    // The updating table's rowversion column (the first one that is not hidden) and
    // the highest value fetched of its table.
    virtual TFieldDesc* GetTimestampField() const;
    virtual uint64_t GetMaxTimestamp(TQvTableInfo* table) const;
    // The catalog, schema and table the server reported for the field's column;
    // without a report, the parts of the field's table name.
    virtual void GetFieldBaseNames(TFieldDesc* field, std::string& catalog, std::string& schema,
                                   std::string& table) const;

    bool IsCompactServer() const;
};

} // namespace tessaly
