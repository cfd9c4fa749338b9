// The texts and row steps of statement description and procedure discovery.

#include "tds/Tds7Describe.h"

#include <cerrno>
#include <memory>

#include "mssql/MSConnection.h"
#include "mssql/MSConsts.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/SqlClasses.h"
#include "mssql/SqlCommand.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlVariant.h"
#include "tds/TdsClasses.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProcCall.h"

namespace tessaly {

using namespace TdsConsts;
using namespace TdsTypes;

namespace {

// Column flag bits as the TDS 7 record set reads them.
constexpr uint32_t FlagNullable = 0x0001;
constexpr uint32_t FlagUpdateable = 0x000C;
constexpr uint32_t FlagComputed = 0x0020;
constexpr uint32_t FlagHidden = 0x1000;
constexpr uint32_t FlagKey = 0x2000;
// Collations the client builds: ignore case, width and kana.
constexpr uint16_t DescribedCollationFlags = 0xD0;

std::string Bracketed(const std::string& name) {
    std::string out = "[";
    for (const char c : name) {
        out += c;
        if (c == ']')
            out += ']';
    }
    return out + "]";
}

// Each part of a dotted name unquoted, then bracketed again only where it needs it
// ("[dbo].[p]" is dbo.p, "dbo.[my proc]" keeps its brackets, "[a.b]" stays one part).
std::string NormalizeProcName(const std::string& name, const TSQLInfo& sqlInfo) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (quoted) {
            parts.back() += c;
            if (c == ']') {
                if (i + 1 < name.size() && name[i + 1] == ']')
                    parts.back() += name[++i];
                else
                    quoted = false;
            }
        } else if (c == '.') {
            parts.emplace_back();
        } else {
            quoted = c == '[';
            parts.back() += c;
        }
    }
    std::string out;
    for (const std::string& part : parts) {
        const std::string plain = sqlInfo.UnQuote(part);
        // A word of the language is no name where it stands bare: "EXEC print" is a
        // syntax error, "EXEC [print]" the call.
        const bool quote = sqlInfo.QuotesNeeded(plain) || IsStatementWord(UpperCase(plain));
        out += (out.empty() ? "" : ".") + (quote ? sqlInfo.QuoteWith(plain, '[', ']') : plain);
    }
    return out;
}

} // namespace

TTDSFieldInfo DescribedFieldInfo(const TDescribedColumn& column, int32_t n) {
    TTDSFieldInfo info;
    info.FieldDescKind = fdkData;
    info.ActualFieldNo = uint16_t(n);
    info.FieldNo = uint16_t(column.ColumnOrdinal);
    info.TdsType = column.TdsTypeId;
    const TTdsTypeDatails& details = CheckTdsType(column.TdsTypeId);
    info.TypeDetails = &details;
    info.Name = column.Name;
    info.BaseColumnName = column.Name;
    info.TableName = column.SourceTable;
    info.UserType = column.UserTypeId;
    info.Length = uint32_t(column.TdsLength);
    info.Precision = 0;
    info.Scale = 0;
    info.Flags = (column.IsNullable ? FlagNullable : 0) | (column.IsUpdateable ? FlagUpdateable : 0) |
                 (column.IsComputed ? FlagComputed : 0) | (column.IsHidden ? FlagHidden : 0) |
                 (column.IsIdentity ? FlagKey : 0);
    info.IsHidden = column.IsHidden;

    switch (details.LengthClass) {
    case 1:
        if (details.IsNullableFixed) {
            struct TMapping {
                uint8_t From;
                int32_t Length;
                uint8_t To;
                uint16_t Precision;
                uint16_t Scale;
            };
            static constexpr TMapping Mappings[] = {
                {INTNTYPE, 1, INT1TYPE, 0, 0},         {INTNTYPE, 2, INT2TYPE, 0, 0},
                {INTNTYPE, 4, INT4TYPE, 0, 0},         {INTNTYPE, 8, INT8TYPE, 0, 0},
                {BITNTYPE, 0, NULLTYPE, 0, 0},         {BITNTYPE, 1, BITTYPE, 0, 0},
                {FLTNTYPE, 4, FLT4TYPE, 7, 0},         {FLTNTYPE, 8, FLT8TYPE, 15, 0},
                {MONEYNTYPE, 4, MONEY4TYPE, 10, 4},    {MONEYNTYPE, 8, MONEYTYPE, 19, 4},
                {DATETIMNTYPE, 4, DATETIM4TYPE, 0, 0}, {DATETIMNTYPE, 8, DATETIMETYPE, 0, 0},
            };
            const TMapping* found = nullptr;
            for (const TMapping& m : Mappings)
                if (m.From == column.TdsTypeId && m.Length == column.TdsLength)
                    found = &m;
            if (found == nullptr)
                throw Exception(FormatArgs, SUnacceptableLength, column.TdsLength);
            info.TdsType = found->To;
            info.Precision = found->Precision;
            info.Scale = found->Scale;
        } else {
            switch (column.TdsTypeId) {
            case GUIDTYPE:
                info.Length = 16;
                break;
            case DATENTYPE:
                info.Length = uint32_t(details.Precision);
                break;
            case TIMENTYPE:
            case DATETIME2NTYPE:
            case DATETIMEOFFSETNTYPE:
                info.Scale = uint16_t(column.TdsLength & 0xFFFF);
                info.Length = uint32_t(details.Precision);
                break;
            default:
                break;
            }
        }
        break;
    case 0:
        if (column.TdsTypeId == UDTTYPE)
            info.UDTMetaData = column.UDT;
        else if (column.TdsTypeId == XMLTYPE)
            info.XMLMetaData = column.XML;
        break;
    case 2:
        // A (max) type is described with the length -1; its metadata carries 0xFFFF.
        if (column.TdsLength < 0 && details.MaxCapable)
            info.Length = 0xFFFF;
        break;
    default:
        break;
    }
    if (details.IsCharacter) {
        info.Collation.LcidLow = uint16_t(column.CollationId & 0xFFFF);
        info.Collation.LcidHighAndFlags =
            uint16_t(((column.CollationId >> 16) & 0x0F) | DescribedCollationFlags);
        info.Collation.SortId = 0;
    } else if (details.IsDecimal) {
        info.Precision = column.Precision;
        info.Scale = column.Scale;
    }
    // The framing the values of such a column have on the wire (the description is
    // only ever asked of TDS 7.4 servers).
    if (details.MaxCapable && (info.Length == 0xFFFF || details.IsUDT || details.IsXML))
        info.ValueForm = vfPLP;
    else if (details.HasTextPtr)
        info.ValueForm = vfTextPtr;
    else
        info.ValueForm = details.LengthClass == 1   ? vfByteLength
                         : details.LengthClass == 2 ? vfWordLength
                         : details.LengthClass == 3 ? vfLongLength
                                                    : vfFixed;
    return info;
}

std::string ExtractTableName(const std::string& sql, TSQLParserClass parserClass) {
    if (sql.empty())
        throw EAssertionFailed("ExtractTableName of an empty statement");
    std::unique_ptr<TSQLParser> lexer = CreateTextLexer(parserClass, sql, true);
    std::string lexem;
    bool afterInsert = false;
    for (;;) {
        const int32_t code = lexer->GetNext(lexem);
        if (code == lcEnd)
            return "";
        const std::string upper = UpperCase(lexem);
        if (upper == "INSERT")
            afterInsert = true;
        if (upper == "FROM" || upper == "UPDATE" || (upper == "INTO" && afterInsert)) {
            if (lexer->GetNext(lexem) != lcIdent)
                return "";
            // A qualified name stays whole: "dbo.t" is the table t, not a table dbo.
            std::string name = lexem;
            while (lexer->GetNext(lexem) != lcEnd && lexem == ".") {
                if (lexer->GetNext(lexem) != lcIdent)
                    break;
                name += "." + lexem;
            }
            return name;
        }
    }
}

std::string DescribeProcCallSQL(int32_t handle, const std::vector<uint16_t>& dataTypes) {
    std::string sql = "set fmtonly on exec sp_execute " + std::to_string(handle);
    for (const uint16_t dataType : dataTypes)
        sql += "," + GetDefaultLiteral(dataType);
    // The handle served only this description: it goes with the same request.
    return sql + " set fmtonly off exec sp_unprepare " + std::to_string(handle);
}

std::string DescribeParamsSQL(const std::vector<std::string>& names, const std::string& table) {
    std::string columns;
    for (const std::string& name : names)
        columns += (columns.empty() ? "" : ",") + name;
    return "SET FMTONLY ON SELECT " + columns + " FROM " + table + " WHERE 1=2 SET FMTONLY OFF";
}

std::string ProcParamsProcedureText(uint32_t tdsVersion, bool azure, const std::string& catalog) {
    if (azure)
        return "sys.sp_procedure_params_managed";
    // Without a database name the procedure of the current database answers.
    if (catalog.empty())
        return tdsVersion < TdsVersions::Tds72    ? "sp_procedure_params_rowset"
               : tdsVersion < TdsVersions::Tds73A ? "[sys].[sp_procedure_params_rowset]"
                                                  : "[sys].[sp_procedure_params_100_rowset]";
    if (tdsVersion < TdsVersions::Tds72)
        return Bracketed(catalog) + "..sp_procedure_params_rowset";
    if (tdsVersion < TdsVersions::Tds73A)
        return Bracketed(catalog) + ".[sys].[sp_procedure_params_rowset]";
    return Bracketed(catalog) + ".[sys].[sp_procedure_params_100_rowset]";
}

TProcCallTexts BuildProcCallTexts(const std::string& name,
                                  const std::vector<std::pair<std::string, TParamDirection>>& params,
                                  const TSQLInfo& sqlInfo) {
    std::string procName = name;
    std::string overload;
    TSqlCommand::SplitProcNumber(procName, overload);
    procName = NormalizeProcName(procName, sqlInfo);
    if (!overload.empty())
        procName += ";" + overload;

    std::string serverList, clientList, serverResult, clientResult;
    int32_t unnamed = 0;
    for (const auto& [paramName, direction] : params) {
        const std::string shown = paramName.empty() ? "p" + std::to_string(++unnamed) : paramName;
        std::string& server = direction == pdResult ? serverResult : serverList;
        std::string& client = direction == pdResult ? clientResult : clientList;
        server += (server.empty() ? "@" : ", @") + shown;
        client += (client.empty() ? ":" : ", :") + shown;
    }
    TProcCallTexts texts;
    if (serverResult.empty()) {
        texts.StatementText = "EXEC " + procName + " " + serverList;
        texts.ClientText = "EXEC " + procName + " " + clientList;
    } else {
        texts.StatementText = "EXEC " + serverResult + " = " + procName + " " + serverList;
        texts.ClientText = "EXEC " + clientResult + " = " + procName + " " + clientList;
    }
    return texts;
}

// ---- procedure rows

namespace {

class TProcedureRowsContext : public TTDS7CommandContext {
public:
    explicit TProcedureRowsContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
};

} // namespace

TProcedureRows::TProcedureRows(TTDSProtocol* protocol)
    : FContext(TTDSCommandContext::Create<TProcedureRowsContext>(protocol)) {
    FContext->OnParamGetValue = [this](int32_t idx, int32_t) { return &FValues[size_t(idx)]; };
}

TProcedureRows::~TProcedureRows() {
    // A reply cut short by an error is read to its end, so the connection stays usable.
    try {
        if (FContext->Protocol() != nullptr && !FContext->ResponseComplete())
            FContext->ProcessToEnd();
    } catch (...) {
    }
}

void TProcedureRows::SetDeadline(int32_t seconds) {
    FContext->SetDeadline(seconds);
}

void TProcedureRows::AddArgument(uint8_t tdsType, const Variant& value) {
    TTDSParamRef ref;
    ref.Idx = int32_t(FValues.size());
    ref.Direction = pdInput;
    ref.HasValue = true;
    ref.TdsType = tdsType;
    ref.UserType = tdsType == INTNTYPE ? 7 : 0;
    FContext->ParamRefs().push_back(ref);
    FValues.push_back(value);
}

void TProcedureRows::Run(const std::string& procedure) {
    try {
        FContext->ResetState();
        FContext->WriteStoredProcCall(procedure);
        Read();
    } catch (const Exception& failure) {
        CancelLateReply(failure);
        throw;
    }
}

void TProcedureRows::RunDescribeProcParams(const std::string& procedureText, const std::string& schema,
                                           const std::string& name, int32_t overload) {
    try {
        FContext->ResetState();
        FContext->ParamRefs().clear();
        FContext->SetCommandText(procedureText);
        FContext->WriteDescribeProcParams(schema, name, overload);
        Read();
    } catch (const Exception& failure) {
        CancelLateReply(failure);
        throw;
    }
}

void TProcedureRows::RunGuardedDescribeProcParams(const std::string& procedureText, const std::string& schema,
                                                  const std::string& name, int32_t overload) {
    FValues.clear();
    FContext->ParamRefs().clear();
    AddArgument(NVARCHARTYPE, Variant(DecodeUtf8("IF OBJECT_ID(@d) IS NOT NULL EXEC @d @n, @g, @s, NULL")));
    AddArgument(NVARCHARTYPE,
                Variant(DecodeUtf8("@d nvarchar(4000), @n nvarchar(4000), @g int, @s nvarchar(4000)")));
    AddArgument(NVARCHARTYPE, Variant(DecodeUtf8(procedureText)));
    AddArgument(NVARCHARTYPE, Variant(DecodeUtf8(name)));
    AddArgument(INTNTYPE, Variant(int32_t(overload)));
    AddArgument(NVARCHARTYPE, schema.empty() ? Variant::Null() : Variant(DecodeUtf8(schema)));
    Run("sp_executesql");
}

void TProcedureRows::RunBatch(const std::string& sql) {
    try {
        FContext->ResetState();
        FContext->ParamRefs().clear();
        FContext->SetCommandText(sql);
        FContext->WriteExecute(false);
        Read();
    } catch (const Exception& failure) {
        CancelLateReply(failure);
        throw;
    }
}

void TProcedureRows::Read() {
    FRows.clear();
    FColumns = FContext->FieldInfos();
    TTDSCellValues cells(FColumns.size());
    if (!cells.empty())
        while (FContext->FetchRow(cells, false))
            FRows.push_back(cells);
    FContext->ProcessToEnd();
}

void TProcedureRows::CancelLateReply(const Exception& failure) {
    // Only a wait that ran out under the description's own time-out: a limit the
    // connection's owner set (a close's, a connect's) and every other failure go on.
    int32_t code = 0;
    if (const auto* error = dynamic_cast<const ETDSError*>(&failure)) {
        if (error->ErrorCode() != 0 || error->severity_class != 0 ||
            dynamic_cast<const ETDSCallTimeSpent*>(&failure) != nullptr)
            return;
        code = error->TDS_error_code;
    } else if (const auto* socket = dynamic_cast<const SocketException*>(&failure)) {
        code = socket->ErrorCode();
    }
    TTDSProtocol* protocol = FContext->Protocol();
    const int32_t seconds = FContext->DeadlineSeconds();
    if ((code != EAGAIN && code != EWOULDBLOCK && code != ETIMEDOUT) || seconds <= 0 || protocol == nullptr ||
        protocol->HasDeadline())
        return;
    // A multiplexed packet still cut after its second wait broke the connection before
    // any cancel: the statement's text says so, with the description's time-out (the
    // transport's wait is the Connection Timeout's).
    if (protocol->IsMARS() && protocol->Broken()) {
        try {
            protocol->Disconnect();
        } catch (...) {
        }
        ETDSError cut(0, Format(SCommandTimedOutCut, seconds));
        cut.TDS_error_code = ETIMEDOUT;
        cut.Raise();
    }
    if (protocol->Broken() || protocol->Vio() == nullptr || !protocol->SupportsAttention())
        return;
    // The description's reply is the connection's next bytes (its session's, under MARS):
    // left unread it would be taken for the next statement's answer. The server is asked
    // to stop and the rest is read up to its acknowledgement within the time-out again;
    // a connection where that fails is broken for every user and closed.
    const TReplyCancel cancel = CancelReply(*FContext, *protocol, [protocol](bool) {
        protocol->MarkBroken();
        protocol->Disconnect();
    });
    // The server's error that came before the acknowledgement is the description's answer.
    if (cancel.Answer && !cancel.Closed)
        std::rethrow_exception(cancel.Answer);
    ETDSError timedOut(0, Format(cancel.Closed ? SCommandTimedOutClosed : SCommandTimedOut, seconds));
    timedOut.TDS_error_code = ETIMEDOUT;
    timedOut.Raise();
}

const TTDSCellValue& TProcedureRows::Cell(size_t row, const std::string& column,
                                          const TTDSFieldInfo** info) const {
    for (size_t i = 0; i < FColumns.size(); ++i)
        if (SameText(FColumns[i].Name, column)) {
            *info = &FColumns[i];
            return FRows.at(row).at(i);
        }
    throw Exception(FormatArgs, SDescribeColumnMissing, column.c_str());
}

bool TProcedureRows::IsNull(size_t row, const std::string& column) const {
    const TTDSFieldInfo* info;
    return Cell(row, column, &info).IsNull;
}

int64_t TProcedureRows::Int(size_t row, const std::string& column) const {
    const TTDSFieldInfo* info;
    const TTDSCellValue& cell = Cell(row, column, &info);
    if (cell.IsNull)
        return 0;
    const size_t n = cell.Data.size();
    if (n == 0 || n > 8 || info->TypeDetails == nullptr || info->TypeDetails->IsCharacter)
        throw Exception(FormatArgs, SDescribeColumnType, column.c_str(), int32_t(info->TdsType));
    uint64_t value = 0;
    for (size_t i = n; i-- > 0;)
        value = value << 8 | cell.Data[i];
    // Sign-extended from the value's own width (a bit or tinyint is never negative).
    if (n < 8 && info->TdsType != INT1TYPE && info->TdsType != BITTYPE && (cell.Data[n - 1] & 0x80) != 0)
        value |= ~uint64_t(0) << (8 * n);
    return int64_t(value);
}

std::string TProcedureRows::Text(size_t row, const std::string& column) const {
    const TTDSFieldInfo* info;
    const TTDSCellValue& cell = Cell(row, column, &info);
    if (cell.IsNull)
        return "";
    if (info->TypeDetails == nullptr || !info->TypeDetails->IsCharacter)
        throw Exception(FormatArgs, SDescribeColumnType, column.c_str(), int32_t(info->TdsType));
    return FContext->BytesToStringVariant(*info, cell.Data.data(), int32_t(cell.Data.size())).AsString();
}

// ---- the TDS 7 command: description

namespace {

TTDSConnector* ConnectorOf(TQvConnection* connection) {
    return connection != nullptr ? dynamic_cast<TTDSConnector*>(connection->GetConnector()) : nullptr;
}

// The server's own error (it cannot describe the statement), as opposed to a wait that
// ran out, a spent call or a broken connection, which end the call.
bool ServersRefusal(const ETDSError& e) {
    return e.ErrorCode() != 0 || e.severity_class != 0;
}

// Azure SQL Database answers some descriptions through procedures of its own. When the
// edition cannot be read, the on-premises procedures are asked (a server without them
// says so in its error).
bool IsAzure(TQvConnection* connection) {
    auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
    if (ms == nullptr)
        return false;
    try {
        return ms->IsSqlAzure();
    } catch (const ETDSError&) {
        throw;
    } catch (const Exception&) {
        return false;
    }
}

} // namespace

void TTDS7Command::DescribeResultSet() {
    TTDSProtocol* protocol = GetProtocol();
    if (protocol == nullptr || protocol->TdsVersion() < TdsVersions::Tds74)
        return;
    InitContext();
    TProcedureRows rows(protocol);
    rows.AddArgument(NVARCHARTYPE, Variant(DecodeUtf8(Context7().ReplaceParamMarkers(SQL()))));
    rows.AddArgument(NVARCHARTYPE, Variant::Null());
    rows.AddArgument(INTNTYPE, Variant(int32_t(1)));
    // The description is a wait of the call as much as the statement's own.
    rows.SetDeadline(CommandTimeout());
    TTDSFieldInfos& infos = Context().FieldInfos();
    infos.clear();
    try {
        rows.Run("sys.sp_describe_first_result_set");
    } catch (const ETDSError& e) {
        // A statement the server will not describe ahead (a temporary table made in
        // the same batch, a parameter it cannot type) is described by its execution.
        if (!ServersRefusal(e))
            throw;
        return;
    }
    for (size_t n = 0; n < rows.Count(); ++n) {
        TDescribedColumn c;
        c.ColumnOrdinal = int32_t(rows.Int(n, "column_ordinal"));
        c.TdsTypeId = uint8_t(rows.Int(n, "tds_type_id"));
        c.TdsLength = int32_t(rows.Int(n, "tds_length"));
        c.CollationId = uint32_t(rows.Int(n, "tds_collation_id"));
        c.Name = rows.Text(n, "name");
        c.SourceTable = rows.Text(n, "source_table");
        c.UserTypeId = uint16_t(rows.Int(n, "user_type_id"));
        c.Precision = uint8_t(rows.Int(n, "precision"));
        c.Scale = uint8_t(rows.Int(n, "scale"));
        c.IsNullable = rows.Flag(n, "is_nullable");
        c.IsHidden = rows.Flag(n, "is_hidden");
        c.IsIdentity = rows.Flag(n, "is_identity_column");
        c.IsUpdateable = rows.Flag(n, "is_updateable");
        c.IsComputed = rows.Flag(n, "is_computed_column");
        c.UDT = {rows.Text(n, "user_type_database"), rows.Text(n, "user_type_schema"),
                 rows.Text(n, "user_type_name"), rows.Text(n, "assembly_qualified_type_name")};
        c.XML = {rows.Text(n, "xml_collection_database"), rows.Text(n, "xml_collection_schema"),
                 rows.Text(n, "xml_collection_name")};
        infos.push_back(DescribedFieldInfo(c, int32_t(n)));
    }
}

void TTDS7Command::DescribeProcCall() {
    const std::string& sql = SQL();
    if (sql.find_first_of("?@") != std::string::npos && ParamsInfo().Count() == 0)
        return;
    SetStatementHandle(GetUnpreparedHandle());
    InitContext();
    TTDS7CommandContext& context = Context7();
    context.SetResultParamPassed(true);
    int32_t handle = StatementHandle();
    context.WritePrepare(GetPrepareProcID(), handle);
    SetStatementHandle(handle);
    std::vector<uint16_t> dataTypes;
    for (int32_t i = 0; i < ParamsInfo().Count(); ++i)
        if (TParamDesc* param = ParamsInfo().GetItem(i)->ParamRef)
            dataTypes.push_back(param->GetDataType());
    InitContext();
    context.ParamRefs().clear();
    context.SetCommandText(DescribeProcCallSQL(handle, dataTypes));
    context.ResetState();
    context.WriteExecute(true);
    // The first result's columns stay: a procedure describes each of its results, and
    // the caller reads the first. The rest of the reply (no rows under FMTONLY) goes.
    TTDSFieldInfos described = context.FieldInfos();
    context.ProcessToEnd();
    SetStatementHandle(-1);
    if (!described.empty())
        context.FieldInfos() = std::move(described);
    context.SetCommandText(sql);
}

void TTDS7Command::DescribeParams(bool recreate) {
    if (Params().Count() == 0)
        return;
    TTDSProtocol* protocol = GetProtocol();
    if (protocol == nullptr)
        return;
    try {
        TProcedureRows rows(protocol);
        // The description is a wait of the call as much as the statement's own.
        rows.SetDeadline(CommandTimeout());
        if (protocol->TdsVersion() < TdsVersions::Tds74 && !IsAzure(GetConnection())) {
            std::vector<std::string> names;
            for (int32_t i = 0; i < Params().Count(); ++i)
                names.push_back(Params().GetItem(i)->GetName());
            rows.RunBatch(DescribeParamsSQL(names, ExtractTableName(SQL(), GetParserClass())));
            TakeParamTypesFromColumns(rows.Columns());
        } else {
            InitContext();
            rows.AddArgument(NVARCHARTYPE, Variant(DecodeUtf8(Context7().ReplaceParamMarkers(SQL()))));
            rows.Run("sys.sp_describe_undeclared_parameters");
            ReadUndeclaredParams(rows, recreate);
        }
    } catch (const ETDSError& e) {
        // A statement whose parameters the server cannot type (a lone "SELECT ?") still
        // runs: its untyped parameters go as NVARCHAR(1) NULL below.
        if (recreate || !ServersRefusal(e))
            throw;
    }
    // Untyped parameters the server gave no type: NVARCHAR(1) NULL converts implicitly
    // into every non-binary type, where a sql_variant would be refused by several.
    for (int32_t i = 0; i < Params().Count(); ++i) {
        auto* param = dynamic_cast<TTDS7ParamDesc*>(Params().GetItem(i));
        if (param == nullptr || param->GetDataType() != dtUnknown || param->TypeDescribed)
            continue;
        param->TypeDescribed = true;
        param->DescribedDataType = dtWideString;
        param->SetSize(1);
    }
}

void TTDS7Command::TakeParamTypesFromColumns(const TTDSFieldInfos& columns) {
    if (int32_t(columns.size()) < Params().Count())
        throw Exception(FormatArgs, SParamsFieldsCount, Params().Count(), int32_t(columns.size()));
    for (int32_t i = 0; i < Params().Count(); ++i) {
        TParamDesc* param = Params().GetItem(i);
        const TTDSFieldInfo& column = columns[size_t(i)];
        const uint16_t dataType = TdsTypeToDataType(column.TdsType);
        param->SetDataType(dataType);
        const bool keepsSize = (dataType >= 7 && dataType <= 14) || dataType == 26 ||
                               (dataType >= 31 && dataType <= 33) || dataType == 41;
        if (column.Precision != 0)
            param->SetSize(column.Precision);
        else if (!keepsSize)
            param->SetSize(int32_t(column.Length & 0xFFFF));
        param->SetScale(column.TdsType == DATETIMETYPE || column.TdsType == DATETIMNTYPE ? 3 : column.Scale);
        if (dataType == dtWideString || dataType == dtWideStringByRef)
            param->SetSize(param->GetSize() / 2);
    }
}

void TTDS7Command::ReadUndeclaredParams(const TProcedureRows& rows, bool recreate) {
    if (recreate)
        ClearParams();
    TTDSConnector* connector = ConnectorOf(GetConnection());
    const bool server9 = connector == nullptr || connector->IsServer9OrLater();
    for (size_t k = 0; k < rows.Count(); ++k) {
        const uint8_t tdsType = uint8_t(rows.Int(k, "suggested_tds_type_id"));
        const uint16_t dataType = TdsTypeToDataType(tdsType);
        const TParamDirection direction = rows.Flag(k, "suggested_is_output")  ? pdInputOutput
                                          : rows.Flag(k, "suggested_is_input") ? pdInput
                                                                               : pdUnknown;
        const int32_t length = int32_t(rows.Int(k, "suggested_tds_length"));
        std::vector<TTDS7ParamDesc*> described;
        if (recreate) {
            described.push_back(dynamic_cast<TTDS7ParamDesc*>(AddParam()));
        } else {
            // A name several markers carry is one variable, described once for all of
            // them; a row whose name no parameter has goes by its place.
            const std::string name = StripParamPrefix(rows.Text(k, "name"));
            for (int32_t i = 0; i < Params().Count(); ++i)
                if (SameText(Params().GetItem(i)->GetName(), name))
                    described.push_back(dynamic_cast<TTDS7ParamDesc*>(Params().GetItem(i)));
            if (described.empty()) {
                if (int32_t(k) >= Params().Count())
                    throw Exception(FormatArgs, SParamsFieldsCount, Params().Count(), int32_t(k));
                described.push_back(dynamic_cast<TTDS7ParamDesc*>(Params().GetItem(int32_t(k))));
            }
        }
        for (TTDS7ParamDesc* param : described) {
            if (param == nullptr || (!recreate && param->GetDataType() != dtUnknown))
                continue;
            param->SetParamType(direction);
            param->SetDataType(dataType);
            param->SetScale(int32_t(rows.Int(k, "suggested_scale")));
            param->DescribedDataType = dataType;
            param->TypeDescribed = true;
            if (tdsType == DATETIMNTYPE && length == 4)
                param->DateTimeUserType = 22;
            if (dataType == dtTable)
                param->TableTypeName = rows.Text(k, "suggested_system_type_name");
            if (!IsOutputBlobParam(param))
                // A (max) type is described with -1: no size of its own.
                param->SetSize(length < 0 ? 0 : length);
            else if (!server9)
                param->SetParamType(pdInput);
            if (recreate)
                param->SetName(StripParamPrefix(rows.Text(k, "name")));
        }
    }
    if (recreate)
        for (int32_t i = 0; i < ParamsInfo().Count(); ++i)
            ParamsInfo().GetItem(i)->ParamRef = nullptr;
}
// ---- the TDS 7 command: procedures called by name

void TTDS7Command::CreateProcCall(std::string& sql, const std::string& name, bool needDescribe) {
    TQvConnection* connection = GetConnection();
    if (connection == nullptr)
        DataAccessError(SConnectionNotDefined);
    ProcName = name;
    FDescribedCall.clear();
    FDescribedFromKept = false;
    if (!connection->GetConnected())
        connection->Connect("");
    if (needDescribe)
        DiscoverProcParams();
    std::vector<std::pair<std::string, TParamDirection>> params;
    for (int32_t i = 0; i < Params().Count(); ++i)
        params.emplace_back(Params().GetItem(i)->GetName(), Params().GetItem(i)->GetParamType());
    const TProcCallTexts texts = BuildProcCallTexts(name, params, *GetSQLInfo());
    Context().FieldInfos().clear();
    sql = texts.ClientText;
    // Setting the text makes one parameter per marker, in the discovered order; each
    // takes back what the server reported of its parameter.
    struct TDiscovered {
        std::string Name;
        TParamDirection Direction;
        uint16_t DataType;
        int32_t Size;
        std::string TableTypeName;
        bool Positional;
    };
    std::vector<TDiscovered> discovered;
    for (int32_t i = 0; i < Params().Count(); ++i) {
        auto* param = dynamic_cast<TTDS7ParamDesc*>(Params().GetItem(i));
        discovered.push_back({param->GetName(), param->GetParamType(), param->GetDataType(), param->GetSize(),
                              param->TableTypeName, param->Positional});
    }
    SetSQL(sql);
    if (needDescribe)
        FDescribedCall = SQL();
    if (Params().Count() != int32_t(discovered.size()))
        throw Exception(FormatArgs, SParamsFieldsCount, Params().Count(), int32_t(discovered.size()));
    for (int32_t i = 0; i < Params().Count(); ++i) {
        auto* param = dynamic_cast<TTDS7ParamDesc*>(Params().GetItem(i));
        const TDiscovered& d = discovered[size_t(i)];
        param->SetName(d.Name);
        param->SetParamType(d.Direction);
        param->SetDataType(d.DataType);
        param->SetSize(d.Size);
        param->TableTypeName = d.TableTypeName;
        param->Positional = d.Positional;
    }
}

void TTDS7Command::DiscoverProcParams() {
    TQvConnection* connection = GetConnection();
    TTDSProtocol* protocol = GetProtocol();
    if (connection == nullptr || protocol == nullptr)
        DataAccessError(SConnectionNotDefined);
    // A procedure's parameters are its own, not the call's: the session asks once, and
    // each call after takes them from what it kept (the call's reply describes the result).
    const std::string database = protocol->ProcParams().CurrentDatabase();
    TTDSProcParamRows rows;
    FDescribedFromKept = protocol->ProcParams().Find(database, ProcName, rows);
    if (FDescribedFromKept) {
        ReadProcParamRows(rows);
        FDescribedDatabase = database;
        return;
    }
    // A server without the procedure that describes parameters: the call goes by name,
    // its arguments as inputs in their order.
    const auto undescribed = [&] {
        ClearParams();
        for (int32_t i = 0; i < FProcArgumentCount; ++i) {
            auto* param = dynamic_cast<TTDS7ParamDesc*>(AddParam());
            param->SetParamType(pdInput);
            // Named for the call text's markers; sent by position.
            param->SetName("p" + std::to_string(i + 1));
            param->Positional = true;
        }
        FDescribedDatabase = database;
    };
    if (protocol->ProcParams().NoDescription()) {
        undescribed();
        return;
    }
    std::string written;
    TQvTransaction* transaction = connection->GetInternalTransaction();
    // A transaction that may hold work: a statement ran since the levels were last known
    // (a commit() leaves one that holds none), and the driver's own transaction was not
    // begun for this very call. One the session's SQL began under autocommit counts too.
    const bool own = transaction != nullptr && transaction->GetInTransaction();
    bool wasOpen = transaction != nullptr && protocol->LevelsInDoubt() && transaction->SessionInTransaction();
    // A BEGIN TRANSACTION of the session's SQL under autocommit that its server did not
    // announce: before the session's first description (which a server that cannot
    // describe answers with an error that may end the transaction) the levels are asked.
    if (!wasOpen && !own && transaction != nullptr && protocol->LevelsInDoubt() &&
        protocol->ProcParams().Count() == 0)
        wasOpen = transaction->SessionHoldsTransaction();
    const bool heldWork = wasOpen && !(own && transaction->HoldsNoWork());
    // Inside a transaction the ask cannot fail for a server that lacks the describing
    // procedure: such a server may end the transaction on that error, and with it the
    // caller's work. Outside one the plain call costs nothing and is what every server
    // takes.
    const bool guarded = transaction != nullptr && (transaction->SessionInTransaction() || wasOpen);
    bool lacking = false;
    try {
        rows = FetchProcParamRows(false, written, guarded, lacking);
        const std::string prefix = LowerCase(ProcName.substr(0, 3));
        // A system procedure the current database does not hold is master's.
        if (!lacking && rows.empty() && written.empty() && (prefix == "sp_" || prefix == "xp_") &&
            !SameText(database, "master"))
            rows = FetchProcParamRows(true, written, guarded, lacking);
    } catch (const ETDSError& e) {
        // A server's error that names the describing procedure: the server lacks it, under
        // whatever number it gives (2812, or one of its own). The session asks no more.
        if (e.ErrorCode() == 0 || LowerCase(e.what()).find("sp_procedure_params") == std::string::npos)
            throw;
        protocol->ProcParams().SetNoDescription(true);
        undescribed();
        // A server may end the transaction on that error: the caller's work in it is
        // gone, which the call must say rather than run on as if it stood. Whether it
        // still runs is the server's word: the driver's own transaction is confirmed
        // (one that ended is begun again for the call), and of one the session's SQL
        // began beside it the levels are asked.
        if (!wasOpen)
            return;
        bool open = false;
        if (transaction->GetInTransaction())
            open = transaction->ConfirmOpen();
        else if (!own) {
            auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
            open = ms == nullptr || ms->SessionTranCount(CommandTimeout()) > 0;
            if (auto* tds7 = dynamic_cast<TTDS7Protocol*>(protocol); tds7 != nullptr && !open) {
                tds7->ForgetTransactionDescriptor();
                tds7->SetLevelsInDoubt(false);
            }
        }
        if (!open && heldWork)
            throw Exception(FormatArgs, SDescribeEndedTransaction, ProcName);
        return;
    }
    if (lacking) {
        protocol->ProcParams().SetNoDescription(true);
        undescribed();
        return;
    }
    ReadProcParamRows(rows);
    FDescribedDatabase = database;
    // A procedure has at least its return status: no rows is no procedure (yet), asked
    // again at the next call.
    if (!rows.empty())
        protocol->ProcParams().Store(database, ProcName, std::move(rows));
}

void TTDS7Command::EndExecute(const Exception* e) {
    if (e != nullptr && !FDescribedCall.empty() && SQL() == FDescribedCall) {
        if (TTDSProtocol* protocol = GetProtocol())
            protocol->ProcParams().Forget(FDescribedDatabase, ProcName);
    }
    TTDSCommand::EndExecute(e);
}

bool TTDS7Command::ForgetKeptProcParams() {
    TTDSProtocol* protocol = GetProtocol();
    if (!FDescribedFromKept || protocol == nullptr)
        return false;
    FDescribedFromKept = false;
    protocol->ProcParams().Forget(FDescribedDatabase, ProcName);
    return true;
}

TTDSProcParamRows TTDS7Command::FetchProcParamRows(bool useMaster, std::string& writtenDatabase, bool guarded,
                                                   bool& lacking) {
    TQvConnection* connection = GetConnection();
    TTDSProtocol* protocol = GetProtocol();
    if (connection == nullptr || protocol == nullptr)
        DataAccessError(SConnectionNotDefined);
    // The database the session is in now (a USE may have left the login's), as the
    // server announced it.
    std::string current = protocol->ProcParams().CurrentDatabase();
    if (current.empty())
        current = connection->Database();
    const TTDSProcInfo info = GetProcInfo(ProcName, useMaster, current, *GetSQLInfo());
    writtenDatabase = info.Catalog;
    // A temporary procedure lives in tempdb.
    const std::string catalog = info.Name.size() >= 2 && info.Name[0] == '#' ? "tempdb" : info.Database;
    TProcedureRows rows(protocol);
    // The description is a wait of the call as much as the call itself.
    rows.SetDeadline(CommandTimeout());
    const std::string describer =
        ProcParamsProcedureText(protocol->TdsVersion(), IsAzure(connection), catalog);
    // OBJECT_ID finds a system procedure by its sys schema; the names of servers that
    // lack one (below TDS 7.2) are asked for plainly.
    lacking = false;
    if (guarded && (describer.find("[sys].") != std::string::npos || describer.rfind("sys.", 0) == 0)) {
        rows.RunGuardedDescribeProcParams(describer, info.Schema, info.Name, info.OverloadNo);
        lacking = rows.Columns().empty();
    } else {
        rows.RunDescribeProcParams(describer, info.Schema, info.Name, info.OverloadNo);
    }
    TTDSProcParamRows described;
    described.reserve(rows.Count());
    for (size_t k = 0; k < rows.Count(); ++k) {
        TTDSProcParamRow row;
        row.Name = rows.Text(k, "PARAMETER_NAME");
        row.TypeName = rows.Text(k, "TYPE_NAME");
        row.DataType = uint16_t(rows.Int(k, "DATA_TYPE"));
        row.ParameterType = uint16_t(rows.Int(k, "PARAMETER_TYPE"));
        row.OctetLength = rows.Int(k, "CHARACTER_OCTET_LENGTH");
        row.MaxLength = rows.Int(k, "CHARACTER_MAXIMUM_LENGTH");
        described.push_back(std::move(row));
    }
    return described;
}

void TTDS7Command::ReadProcParamRows(const TTDSProcParamRows& rows) {
    ClearParams();
    auto* ms = dynamic_cast<TMSSQLConnection*>(GetConnection());
    const bool wideMemos = ms == nullptr || ms->Options().WideMemos;
    TTDSConnector* connector = ConnectorOf(GetConnection());
    const bool server9 = connector == nullptr || connector->IsServer9OrLater();
    for (const TTDSProcParamRow& row : rows) {
        const bool isLong = row.OctetLength == 0 || row.OctetLength >= 7999;
        uint16_t dataType = 0;
        if (!OLEDBTypeToDataType(row.DataType, isLong, row.TypeName != "varbinary", UseDecimalCurrency(),
                                 UseDecimalBCD(), false, 0, 0, true, wideMemos, dataType, prDirect))
            DataAccessError(Format(MSConsts::SBadFieldType, row.TypeName.c_str(), uint32_t(row.DataType)));
        auto* param = dynamic_cast<TTDS7ParamDesc*>(AddParam());
        param->SetParamType(OLEDBParamTypeToParamDirection(row.ParameterType));
        param->SetDataType(dataType);
        if (dataType == dtTable)
            param->TableTypeName = row.TypeName;
        param->SetName(StripParamPrefix(row.Name));
        if (IsOutputBlobParam(param) && !server9)
            param->SetParamType(pdInput);
        param->SetSize(int32_t(row.MaxLength));
    }
}

} // namespace tessaly
