#pragma once
// Catalogue requests of a SQL Server connection: the SQL Server kinds, the kinds a
// SQL Azure server lacks, the SQL Server result layouts, and the procedures,
// indexes and constraint-columns queries. The protocol's subclass supplies the
// other queries and may replace the procedures one.
//
// Restriction values reach the SQL only as quoted literals (AddWhere); a catalog
// name, which has to stand in a FROM clause, is written as one bracketed name, so
// whatever it holds it stays one name in one statement.

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/QvMetaData.h"
#include "mssql/MSConnection.h"

namespace tessaly {

enum TMSMetaDataType : uint8_t {
    _otDatabases = 0,
    _otTables = 1,
    _otTableConstraints = 2,
    _otColumns = 3,
    _otIndexes = 4,
    _otIndexColumns = 5,
    _otStoredProcs = 6,
    _otStoredProcParams = 7,
    _otColumnPrivileges = 8,
    _otForeignKeys = 9,
    _otPrimaryKeys = 10,
    _otLinkedServers = 11,
    _otServerTypes = 12,
    _otSchemata = 13,
    _otStatistics = 14,
    _otAliases = 15,
    _otSynonyms = 16,
    _otViews = 17,
    _otSystemTables = 18,
    _otGlobalTempTables = 19,
    _otLocalTempTables = 20,
    _otSystemViews = 21,
    _otAliasesInfo = 22,
    _otTablesInfo = 23,
    _otSynonymsInfo = 24,
    _otSystemTablesInfo = 25,
    _otViewsInfo = 26,
    _otGlobalTempTablesInfo = 27,
    _otLocalTempTablesInfo = 28,
    _otExternalTablesInfo = 29,
    _otSystemViewsInfo = 30,
    _otTablePrivileges = 31,
    _otAssemblies = 32,
    _otAssemblyDependencies = 33,
    _otUserTypes = 34,
    _otXMLCollections = 35,
    _otCheckConstraints = 36,
    _otCheckConstraintsByTable = 37,
    _otConstraintColumnUsage = 38,
    _otTableStatistics = 39,
    _otTableTypes = 40,
    _otTableTypePrimaryKeys = 41,
    _otTableTypeColumns = 42,
    _otUnknown = 43
};

// The kind a name selects, without regard to letter case; _otUnknown for any other.
TMSMetaDataType TMSMetaDataKind(const std::string& name);

class TMSSQLMetaData : public TQvMetaData {
    TESSALY_CLASS(TMSSQLMetaData, TQvMetaData)
public:
    // The connection of the metadata record set, or nil.
    TMSSQLConnection* GetConnection() const;
    // "user_name" before version 9, else "schema_name". Needs the record set's
    // connection: EAssertionFailed without it.
    std::string GetSchemaFunction() const;

protected:
    friend class TQvMetaData; // Create<T>
    TMSSQLMetaData() = default;

    std::unique_ptr<TQvRecordSet> CreateRecordSet() override;
    TData* InternalGetMetaData(const std::string& metaDataKind, const TRestrictions& restrictions) override;
    void InternalGetMetaDataKindsList(TStringList& list) override;
    void CreateTablesFields() override;
    void CreateColumnsFields() override;
    void CreateProceduresFields() override;
    TData* GetProcedures(const TRestrictions& restrictions) override;
    void CreateProcedureParametersFields() override;
    TData* GetIndexes(const TRestrictions& restrictions) override;
    void CreateIndexColumnsFields() override;
    void CreateConstraintsFields() override;
    TData* GetConstraintColumns(const TRestrictions& restrictions) override;
    void CreateDatabasesFields() override;
    // The SQL Server kinds beyond the common ones; none is answered here.
    virtual TData* GetServerMetaData(TMSMetaDataType kind, const TRestrictions& restrictions);

    // The restriction's value without blanks and control characters at either end.
    static std::string Restriction(const TRestrictions& restrictions, const char* name);
    // Runs the text on the metadata record set and answers it.
    TData* OpenQuery(const std::string& sql);
    // The result as last laid out, opened without rows.
    TData* EmptyResult();
    int32_t ServerMajorVersion() const;
    TMSProvider Provider() const;
};

} // namespace tessaly
