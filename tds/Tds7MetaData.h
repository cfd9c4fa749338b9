#pragma once
// Catalogue requests of a TDS connection: the server's own catalogue procedures run on
// the metadata record set, their rows copied into the standard result columns.
// TTDS7MetaData serves servers of version 9 and later (procedures in "sys"),
// TTDS7MetaData2000 older ones (procedures in "dbo", the ODBC forms for tables,
// procedures and their parameters).
//
// Every value a caller gives reaches the procedure call as one string literal with its
// single quotes doubled (or the word NULL), never as text of the call itself: a
// restriction can name any object, quotes and all, and cannot end the statement.

#include <cstdint>
#include <string>
#include <vector>

#include "mssql/MSMetaData.h"

namespace tessaly {

namespace Tds7MetaDataConsts {
constexpr const char* SRestrictionMustBeSet = "%s restriction must be set";
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
} // namespace Tds7MetaDataConsts

class TTDS7MetaData : public TMSSQLMetaData {
    TESSALY_CLASS(TTDS7MetaData, TMSSQLMetaData)
public:
    // The value trimmed: NULL when nothing is left, else one single-quoted literal
    // with every inner single quote doubled.
    static std::string QuoteRestriction(const std::string& value);

    const std::string& SystemSchema() const { return FSystemSchema; }

protected:
    friend class TQvMetaData; // Create<T>
    TTDS7MetaData() : FSystemSchema("sys") {}
    explicit TTDS7MetaData(std::string systemSchema) : FSystemSchema(std::move(systemSchema)) {}

    // The SQL Server layout with a PROCEDURE_TYPE wide enough for the "PROCEDURE"
    // this class writes into it (the layout that hands the query itself out has none).
    void CreateProceduresFields() override;
    TData* GetTables(const TRestrictions& restrictions) override;
    TData* GetColumns(const TRestrictions& restrictions) override;
    TData* GetProcedures(const TRestrictions& restrictions) override;
    TData* GetProcedureParameters(const TRestrictions& restrictions) override;
    TData* GetIndexColumns(const TRestrictions& restrictions) override;
    TData* GetConstraints(const TRestrictions& restrictions) override;
    TData* GetDatabases(const TRestrictions& restrictions) override;

    // The current source row of a tables query into the destination record.
    virtual void CopyTableRow();

    // One tables query per listed type (all types when none is named), rows in list
    // order. `typeText` wraps the base text and one type: "%s" then "%s".
    TData* GetTablesByType(const TRestrictions& restrictions, const char* baseText, const char* typeText,
                           bool typeInDoubleQuotes);
    // Runs the text, then appends every source row to the result through CopyTableRow.
    void CopyTableRows(const std::string& sql);
    // The procedures query `text` (formatted with the quoted schema) and the source
    // columns of catalog, schema, name, created and modified (0 for none).
    TData* GetProceduresFrom(const TRestrictions& restrictions, const char* text, int32_t catalogCol,
                             int32_t schemaCol, int32_t nameCol, int32_t createdCol, int32_t modifiedCol);
    // Runs the text and copies the nine source columns into the parameter columns
    // (all but DIRECTION, which stays empty); rows without a parameter name are left out.
    TData* CopyProcedureParameters(const std::string& sql, const std::vector<int32_t>& sourceCols);

    // The base copy, with the server's timestamps turned into the date-times of the
    // result columns.
    void CopyColumns(const std::vector<int32_t>& sourceFieldNos, const std::vector<int32_t>& destFieldNos);
    // The query's rows are read from its first; the result is laid out and open.
    void BeginCopy(const std::string& sql);
    // The result positioned before its first row, the query closed.
    TData* EndCopy();

private:
    std::string FSystemSchema;
};

class TTDS7MetaData2000 : public TTDS7MetaData {
    TESSALY_CLASS(TTDS7MetaData2000, TTDS7MetaData)
protected:
    friend class TQvMetaData; // Create<T>
    TTDS7MetaData2000() : TTDS7MetaData("dbo") {}

    TData* GetTables(const TRestrictions& restrictions) override;
    TData* GetProcedures(const TRestrictions& restrictions) override;
    TData* GetProcedureParameters(const TRestrictions& restrictions) override;
    void CopyTableRow() override;
};

// Registers the metadata classes and the table loader with the SQL Server connection
// (unit "Tds7MetaData"); Finalize puts back what was registered before.
void Tds7MetaDataInitialize();
void Tds7MetaDataFinalize();

} // namespace tessaly
