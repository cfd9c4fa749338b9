#pragma once
// What the server says about a statement before it runs: the columns of its first
// result (sys.sp_describe_first_result_set), the types of its undeclared parameters
// (sys.sp_describe_undeclared_parameters), and on older servers the describe-only
// texts run under SET FMTONLY ON; and the call texts and parameter discovery of a
// procedure called by name. The texts and the row-to-description steps are free
// functions here; the TDS 7 command runs them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/QvParamDesc.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/QvSQLParser.h"
#include "tds/Tds7Protocol.h"

namespace tessaly {

// One row of sys.sp_describe_first_result_set, the columns the description reads.
struct TDescribedColumn {
    int32_t ColumnOrdinal = 0;
    uint8_t TdsTypeId = 0;
    int32_t TdsLength = 0;
    uint32_t CollationId = 0;
    std::string Name;
    std::string SourceTable;
    uint16_t UserTypeId = 0;
    uint8_t Precision = 0;
    uint8_t Scale = 0;
    bool IsNullable = false;
    bool IsHidden = false;
    bool IsIdentity = false;
    bool IsUpdateable = false;
    bool IsComputed = false;
    TUDTMetaData UDT;
    TXMLMetaData XML;
};

// The column description of row n, as the TDS 7 record set reads a COLMETADATA
// entry: a nullable fixed type becomes its fixed form by length ("Unacceptable length
// %d" when there is none), a time type takes its scale from the length, a character
// type the collation of the LCID with the ignore-case, -width and -kana flags.
TTDSFieldInfo DescribedFieldInfo(const TDescribedColumn& column, int32_t n);

// The first identifier after FROM, after UPDATE, or after INTO of an INSERT; empty when
// something else follows first.
std::string ExtractTableName(const std::string& sql, TSQLParserClass parserClass);

// "set fmtonly on exec sp_execute <handle>,<literal>... set fmtonly off exec sp_unprepare
// <handle>", one describe literal per parameter data type: the handle made for the
// description is released by the same request.
std::string DescribeProcCallSQL(int32_t handle, const std::vector<uint16_t>& dataTypes);
// The older servers' parameter description: the parameter names as the columns of the
// statement's table, no row read.
std::string DescribeParamsSQL(const std::vector<std::string>& names, const std::string& table);

// The procedure that lists a procedure's parameters, on the catalog the procedure lives
// in ("]" doubled inside the brackets).
std::string ProcParamsProcedureText(uint32_t tdsVersion, bool azure, const std::string& catalog);

// The two texts of a call by name: the statement text with "@" names and the client
// text with ":" markers ("EXEC @RETURN_VALUE = dbo.p;2 @a, @p1"). Unnamed parameters
// are p1, p2, ... in order; a pdResult parameter is the call's result.
struct TProcCallTexts {
    std::string StatementText;
    std::string ClientText;
};
TProcCallTexts BuildProcCallTexts(const std::string& name,
                                  const std::vector<std::pair<std::string, TParamDirection>>& params,
                                  const TSQLInfo& sqlInfo);

// The rows of the first result of one system procedure, run as an RPC by name on a
// connection's protocol in a context of its own (the caller's reply state stays as it
// is). Values are read by column name: integers of any width, bits, text.
class TProcedureRows {
public:
    explicit TProcedureRows(TTDSProtocol* protocol);
    ~TProcedureRows();
    TProcedureRows(const TProcedureRows&) = delete;
    TProcedureRows& operator=(const TProcedureRows&) = delete;

    // The limit of each reply's waits, as a command's time-out (0 seconds: none).
    void SetDeadline(int32_t seconds);
    // One argument of the call, unnamed, in order.
    void AddArgument(uint8_t tdsType, const Variant& value);
    void Run(const std::string& procedure);
    // The parameter-description procedure `procedureText` for one procedure.
    void RunDescribeProcParams(const std::string& procedureText, const std::string& schema,
                               const std::string& name, int32_t overload);
    // An SQL batch; its first result's columns are kept as well.
    void RunBatch(const std::string& sql);

    size_t Count() const { return FRows.size(); }
    const TTDSFieldInfos& Columns() const { return FColumns; }
    bool IsNull(size_t row, const std::string& column) const;
    // NULL reads as 0, false or "".
    int64_t Int(size_t row, const std::string& column) const;
    bool Flag(size_t row, const std::string& column) const { return Int(row, column) != 0; }
    std::string Text(size_t row, const std::string& column) const;

private:
    void Read();
    // A wait of the description that ran out: its request is cancelled as a statement's
    // (or its connection closed) and the command time-out's text raised.
    void CancelLateReply(const Exception& failure);
    const TTDSCellValue& Cell(size_t row, const std::string& column, const TTDSFieldInfo** info) const;

    std::unique_ptr<TTDS7CommandContext> FContext;
    std::vector<Variant> FValues;
    TTDSFieldInfos FColumns;
    std::vector<TTDSCellValues> FRows;
};

} // namespace tessaly
