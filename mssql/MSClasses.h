#pragma once
// Small SQL Server classes the TDS layer instantiates: the parameter descriptor (how a
// value given for a binary, text or date parameter is shaped before it is bound), the
// multi-row batch text of an array execution, and the table value of a table-valued
// parameter.

#include <cstdint>
#include <string>

#include "dataset/MemData.h"
#include "dataset/MemDataSharedObject.h"
#include "dataset/QvAccess.h"
#include "dataset/QvParamDesc.h"
#include "mssql/SqlClasses.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class TBlob;

// The column description of the SQL Server record set. A CLR user-defined type and
// an XML column typed by a schema collection carry the names of what defines them;
// the TDS record set fills them from the column metadata.
class TMSFieldDesc : public TSqlFieldDesc {
    TESSALY_CLASS(TMSFieldDesc, TSqlFieldDesc)
public:
    using TSqlFieldDesc::TSqlFieldDesc;

    void Assign(const TFieldDesc& source) override;
    // The four names in the order the server sends them.
    void SetUDTNames(const std::string& dbName, const std::string& schemaName, const std::string& typeName,
                     const std::string& assemblyQualifiedName);
    void SetXmlSchemaNames(const std::string& dbName, const std::string& owningSchema,
                           const std::string& collectionName);

    std::string FUDTAssemblyQualifiedName;
    std::string FUDTSchemaName;
    std::string FUDTTypeName;
    std::string FUDTCatalogName;
    std::string FXmlSchemaCatalogName;
    std::string FXmlSchemaOwningSchema;
    std::string FXmlSchemaCollectionName;
};

// A column of the SQL Server loader. A wide source column loads its text as UTF-16.
class TMSLoaderColumn : public TSqlLoaderColumn {
    TESSALY_CLASS(TMSLoaderColumn, TSqlLoaderColumn)
public:
    TMSLoaderColumn() = default;

    void SetDataType(uint16_t value) override;

    bool IsWide = false;
};

// A parameter of a SQL Server command. A BLOB-like value is held as an object
// reference (0x400D) to a TBlob; reading the value gives the BLOB's text.
class TMSParamDesc : public TParamDesc {
    TESSALY_CLASS(TMSParamDesc, TParamDesc)
public:
    static TParamDescClass ClassRef() { return &TParamDesc::New<TMSParamDesc>; }

    Variant GetValue() const override;
    // Shapes the value by the parameter's data type (see the source) before the base
    // stores it.
    void SetValue(const Variant& value) override;
    bool GetNull() const override;
    void SetNull(bool value) override;
    // The object the value references; nil when the value is no object reference.
    TSharedObject* GetBlob() const;

    // The server's table-type name of a table-valued parameter.
    std::string TableTypeName;

private:
    // The value of a single parameter, or the first value of an array-bound one.
    Variant FirstValue() const;
    TBlob* FirstBlob() const;
};

class TMSSQLCommandHelper {
public:
    // The text that runs `sql` for `iters` parameter sets in one round trip. An INSERT
    // with one VALUES row repeats the row ("VALUES (?, ?),(?, ?)"); UPDATE, DELETE,
    // MERGE and an INSERT that cannot repeat its row repeat the whole statement, each
    // copy ended by ";". Every marker recorded in paramsInfo (positions in `sql`) is
    // written as "?", so the sets bind in order. Other statements give "".
    static void GetBatchSQL(std::string& result, const std::string& sql, TParsedSQLType sqlType,
                            const TJmParamsInfo& paramsInfo, int32_t iters);
    // True when that text repeats the whole statement: the server then runs each copy
    // whatever an earlier one raised. A repeated VALUES row stays one statement, which
    // takes effect whole or not at all.
    static bool RepeatsStatement(const std::string& sql, TParsedSQLType sqlType,
                                 const TJmParamsInfo& paramsInfo);
    // What that text repeats for each parameter set: the VALUES row of an INSERT
    // (valuesRow true; otherRows the rows its VALUES lists after that one, which the
    // text keeps once) or the whole statement, `length` its characters with the ";"
    // after a copy. False for a statement that has no batch text.
    static bool RepeatedPart(const std::string& sql, TParsedSQLType sqlType, const TJmParamsInfo& paramsInfo,
                             bool& valuesRow, int64_t& length, int32_t& otherRows);
};

// The value of a table-valued parameter: the rows live in a TData that the caller
// keeps; this object only references it.
class TMSSQLTableObject : public TSharedObject {
    TESSALY_CLASS(TMSSQLTableObject, TSharedObject)
public:
    TMSSQLTableObject() = default;

    bool GetIsNull() const { return FData == nullptr || !FData->Active(); }
    void SetData(TData* data) { FData = data; }
    TData* GetData() const { return FData; }

    std::string TableTypeName;

private:
    TData* FData = nullptr;
};

} // namespace tessaly
