#pragma once
// Table-valued parameters: how the server's description of a table type (one row of
// sp_table_type_columns_100 per column) becomes the column description a result set of
// that shape would carry, so the rows can be written with the ordinary TVP writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tds/TdsRecordSet.h"

namespace tessaly {

namespace TdsTableTypeConsts {
constexpr const char* SSizeByOctetLength = "Size should be provided by CHARACTER_OCTET_LENGTH";
constexpr const char* SNegativeSize = "pFieldInfo.Size < 0";
constexpr const char* SCannotConvertOleDbType = "Cannot convert OLEDB type %d to internal format";
constexpr const char* STypeNamePartTooLong = "Table type name part \"%s\" is longer than %d characters";
constexpr const char* SDecimalDoesNotFit = "Value %s does not fit DECIMAL(%d,%d)";
constexpr const char* SNoTableTypeName = "Parameter %d: the table holds no table type name";
} // namespace TdsTableTypeConsts

// The OLE DB type number of an ODBC SQL type code; 0 for codes without one.
uint16_t OdbcToOleDbType(int32_t odbcType);
// The size of a value of the data type when the server gives no length; raises for
// types whose size only the server can give.
int32_t GetTypeSize(uint16_t dataType);
// "[db].[sys].sp_table_type_columns_100" with every "]" of the database name doubled.
std::string TableTypeColumnsProcName(const std::string& database);

// A table type's name as a parameter names it: the database (which a table-valued
// parameter never sends), the schema ("dbo" when not given) and the name, unquoted.
void SplitTableTypeName(const std::string& typeName, std::string& database, std::string& schema,
                        std::string& name);

class TTDSTableTypeRecordSet;
// The rows of the table-valued parameter `idx`, whose value is `object`: the record set
// of a table object, ready to be written. Raises when the value holds no open table.
TTDSTableTypeRecordSet* TableParamRecordSet(TSharedObject* object, int32_t idx);
// "[schema].[name] READONLY", each part bracketed with "]" doubled: the declaration of
// the parameter in a statement's parameter list.
std::string TableParamDeclaration(TSharedObject* object, int32_t idx);

// One row of the procedure's result, the columns a description reads.
struct TTableTypeColumnRow {
    int32_t OrdinalPosition = 0;
    std::string ColumnName;
    int16_t DataType = 0;
    std::optional<int32_t> CharOctetLength;
    std::optional<int32_t> Length;
    std::optional<int32_t> Precision;
    std::optional<int32_t> Scale;
    bool Nullable = false;
    uint8_t SsDataType = 0;
};

// What the row gives for the column's metadata.
struct TTableTypeColumn {
    uint16_t FieldNo = 0;
    std::string Name;
    uint8_t TdsType = 0;
    int32_t Length = 0;
    uint16_t Precision = 0;
    uint16_t Scale = 0;
    bool Nullable = false;
    // TEXT, NTEXT or IMAGE.
    bool IsLong = false;
    // The data type the default size was taken from.
    uint16_t DataType = 0;
    // Updatable (0x000C), plus 0x0001 when nullable.
    uint16_t Flags = 0;
};

// Describes one column; the decimal options and the wide-memo option are the command's
// and the connection's.
TTableTypeColumn DescribeTableTypeColumn(const TTableTypeColumnRow& row, bool useDecimalCurrency,
                                         bool useDecimalBCD, bool wideMemos);

// The rows of a table-valued parameter. Opening asks the server for the table type's
// columns (sp_table_type_columns_100 in the type's database) and describes them as a
// result would be described; no row is ever fetched: the application appends them, and
// the TDS 7 command writes them when a statement with the parameter runs.
class TTDSTableTypeRecordSet : public TTDS7RecordSet {
    TESSALY_CLASS(TTDSTableTypeRecordSet, TTDS7RecordSet)
public:
    static std::unique_ptr<TQvRecordSet> New() { return TData::Create<TTDSTableTypeRecordSet>(); }

    // 1076: the table type's name, one to three parts; set before opening.
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;
    const std::string& TableTypeName() const { return FTableTypeName; }
    bool IsTableParamData() const override { return true; }

    // Puts the record set into the state in which a command reads its rows.
    void MarkAsParameter();
    TTDSTableTypeRecordSet* GetParameterRecordSet();
    void InitFields() override;

protected:
    TTDSTableTypeRecordSet() = default;
    friend class TData;

    void InternalPrepare() override {}
    void InternalOpen(bool disableInitFields) override;
    void InternalCreateFieldDescs() override;
    bool CanFetch(bool) override { return false; }

private:
    std::string FTableTypeName;
};

constexpr int32_t propTableTypeName = 1076;

} // namespace tessaly
