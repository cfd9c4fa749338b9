// The TDS 7 command: the type tables of parameters, the request an execution sends,
// the command state copied into the context before each request, its properties,
// and the rows of table-valued parameters.

#include <array>
#include <cctype>
#include <cerrno>

#include "dataset/QvFieldDesc.h"
#include "dataset/QvMetaData.h"
#include "mssql/MSConnection.h"
#include "mssql/MSConsts.h"
#include "mssql/MSDataTypeMap.h"
#include "mssql/MSParser.h"
#include "mssql/SqlClasses.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlCallBudget.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNumeric.h"
#include "tds/TdsRecordSet.h"
#include "tds/TdsTableType.h"

namespace tessaly {

using namespace TdsConsts;
using namespace TdsTypes;

// ---- type tables

namespace {

struct TTypeRow {
    uint8_t Below72;
    uint8_t At72;
    uint8_t From73;
    uint32_t UserType;
};

// Indexed by data-type code; 0 where a type cannot be sent.
constexpr std::array<TTypeRow, TdsDataTypeCount> DataTypeRows = {{
    {NULLTYPE, NULLTYPE, NULLTYPE, 0},                 // dtUnknown
    {BIGVARCHRTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0},  // dtString
    {BIGVARCHRTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0},  // dtStringByRef
    {NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},     // dtWideString
    {NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},     // dtWideStringByRef
    {0, 0, 0, 0},                                      // dtFixedString
    {0, 0, 0, 0},                                      // dtFixedWideString
    {INTNTYPE, INTNTYPE, INTNTYPE, 5},                 // dtInt8
    {INTNTYPE, INTNTYPE, INTNTYPE, 6},                 // dtInt16
    {INTNTYPE, INTNTYPE, INTNTYPE, 7},                 // dtInt32
    {INTNTYPE, INTNTYPE, INTNTYPE, 42},                // dtInt64
    {INTNTYPE, INTNTYPE, INTNTYPE, 5},                 // dtUInt8
    {INTNTYPE, INTNTYPE, INTNTYPE, 44},                // dtUInt16
    {INTNTYPE, INTNTYPE, INTNTYPE, 42},                // dtUInt32
    {INTNTYPE, INTNTYPE, INTNTYPE, 46},                // dtUInt64
    {FLTNTYPE, FLTNTYPE, FLTNTYPE, 23},                // dtSingle
    {FLTNTYPE, FLTNTYPE, FLTNTYPE, 8},                 // dtDouble
    {FLTNTYPE, FLTNTYPE, FLTNTYPE, 8},                 // dtExtended
    {MONEYNTYPE, MONEYNTYPE, MONEYNTYPE, 11},          // dtCurrency
    {FLTNTYPE, FLTNTYPE, FLTNTYPE, 26},                // dtDecimalCurrency
    {NUMERICNTYPE, NUMERICNTYPE, NUMERICNTYPE, 26},    // dtDecimalBCD
    {DATETIMNTYPE, DATETIMNTYPE, DATENTYPE, 37},       // dtDate
    {DATETIMNTYPE, DATETIMNTYPE, TIMENTYPE, 38},       // dtTime
    {DATETIMNTYPE, DATETIMNTYPE, DATETIMNTYPE, 12},    // dtDateTime
    {DATETIMNTYPE, DATETIME2NTYPE, DATETIME2NTYPE, 0}, // dtSQLTimeStamp
    {0, DATETIMEOFFSETNTYPE, DATETIMEOFFSETNTYPE, 0},  // dtSQLTimeStampOffset
    {BITNTYPE, BITNTYPE, BITNTYPE, 16},                // dtBoolean
    {BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},  // dtFixedBinary
    {BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},  // dtVarBinary
    {0, 0, 0, 0},                                      // dtFixedBinaryByRef
    {BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},  // dtVarBinaryByRef
    {IMAGETYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},      // dtBlob
    {TEXTTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0},       // dtMemo
    {NTEXTTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},        // dtWideMemo
    {NVARCHARTYPE, SSVARIANTTYPE, SSVARIANTTYPE, 0},   // dtVariant
    {0, 0, 0, 0},                                      // 35
    {0, 0, 0, 0},                                      // 36
    {BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},  // 37
    {TABLETYPE, TABLETYPE, TABLETYPE, 0},              // dtTable
    {GUIDTYPE, GUIDTYPE, GUIDTYPE, 0},                 // dtGuid
    {0, 0, 0, 0},                                      // 40
    {NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},     // dtXml
}};

constexpr std::array<uint16_t, 256> MakeTdsTypeToDataType() {
    std::array<uint16_t, 256> table{};
    const auto set = [&table](std::initializer_list<uint8_t> types, uint16_t dataType) {
        for (const uint8_t type : types)
            table[type] = dataType;
    };
    set({BIGVARCHRTYPE, BIGCHARTYPE, VARCHARTYPE, CHARTYPE}, dtString);
    set({NVARCHARTYPE, NCHARTYPE}, dtWideString);
    set({INT2TYPE}, dtInt16);
    set({INT4TYPE}, dtInt32);
    set({INT8TYPE, INTNTYPE}, dtInt64);
    set({INT1TYPE}, dtUInt8);
    set({FLT4TYPE}, dtSingle);
    set({FLT8TYPE, FLTNTYPE}, dtDouble);
    set({MONEYTYPE, MONEY4TYPE, MONEYNTYPE}, dtCurrency);
    set({DECIMALNTYPE, NUMERICNTYPE}, dtDecimalBCD);
    set({DATENTYPE}, dtDate);
    set({TIMENTYPE, DATETIME2NTYPE, DATETIM4TYPE, DATETIMETYPE, DATETIMNTYPE}, dtSQLTimeStamp);
    set({DATETIMEOFFSETNTYPE}, dtSQLTimeStampOffset);
    set({BITTYPE, BITNTYPE}, dtBoolean);
    set({BINARYTYPE, BIGBINARYTYPE}, dtFixedBinary);
    set({VARBINARYTYPE, BIGVARBINTYPE}, dtVarBinary);
    set({IMAGETYPE, UDTTYPE}, dtBlob);
    set({TEXTTYPE}, dtMemo);
    set({NTEXTTYPE}, dtWideMemo);
    set({SSVARIANTTYPE}, dtVariant);
    set({TABLETYPE}, dtTable);
    set({GUIDTYPE}, dtGuid);
    set({XMLTYPE}, dtXml);
    return table;
}

constexpr std::array<uint16_t, 256> TdsTypeToDataTypeTable = MakeTdsTypeToDataType();

// Writes a table-valued parameter (below, with the rest of that writer).
void WriteTableParam(TTDSCommand& command, int32_t idx, TTDSWriteMemoryStream& ws,
                     TTDS7CommandContext& context);
} // namespace

uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion) {
    if (dataType >= TdsDataTypeCount)
        return 0;
    const TTypeRow& row = DataTypeRows[dataType];
    if (tdsVersion < TdsVersions::Tds72)
        return row.Below72;
    if (tdsVersion < TdsVersions::Tds73A)
        return row.At72;
    return row.From73;
}

uint32_t DataTypeToUserType(uint16_t dataType) {
    return dataType < TdsDataTypeCount ? DataTypeRows[dataType].UserType : 0;
}

uint16_t TdsTypeToDataType(uint8_t tdsType) {
    return TdsTypeToDataTypeTable[tdsType];
}

// ---- the command

TSQLParserClass TTDS7Command::GetParserClass() const {
    return TMSParser::ClassRef();
}

std::unique_ptr<TQvMapRules> TTDS7Command::CreateMapRules() const {
    return std::make_unique<TMSMapRules>();
}

std::unique_ptr<TTDSCommandContext> TTDS7Command::CreateContext() {
    return TTDSCommandContext::Create<TTDS7CommandContext>(nullptr);
}

bool TTDS7Command::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propNotification:
        Notification = value.AsBoolean();
        return true;
    case propNotificationMessage:
        NotificationMessage = value.AsString();
        return true;
    case propNotificationService:
        NotificationService = value.AsString();
        return true;
    case propNotificationTimeout:
        NotificationTimeout = value.AsInteger();
        return true;
    case propOutputStream:
        throw Exception(FormatArgs, MSConsts::SPropertyNotImplemented, "OutputStream");
    case propOwnRequest:
        SetOwnRequest(value.AsInteger());
        return true;
    default:
        return TTDSCommand::SetProp(prop, value);
    }
}

bool TTDS7Command::GetProp(int32_t prop, Variant& value) {
    if (prop == propNoServerCursor) {
        value = Variant(NoServerCursor);
        return true;
    }
    // A count of the server's above 2^63 - 1 (up to 2^64 - 1) is a count as it stands,
    // never the "no count" a negative number means elsewhere.
    if (prop == propRowsAffected && Context7().RowsCounted() && GetRowsAffected() < 0) {
        value = Variant(uint64_t(GetRowsAffected()));
        return true;
    }
    return TTDSCommand::GetProp(prop, value);
}

std::string TTDS7Command::GetBatchSQL(const std::string& sql, TParsedSQLType, TJmParamsInfo&, int32_t) {
    // Every set goes as a call of its own with the statement as written (DoExecute).
    return sql;
}

bool TTDS7Command::NeedBatchTransaction() {
    // The server runs every call of a request, those after a failing one too: the sets
    // take effect together or not at all, in a transaction of their own or behind a
    // savepoint of the one that runs.
    return true;
}

int32_t TTDS7Command::GetMaxBatchSize() {
    // One request holds at most 2,100 parameters, each call's statement and
    // declarations among them, and a call after the first also the two its guard passes
    // the statement and the declarations by (WriteExecuteSets); a set whose statement
    // has more markers than two calls hold goes alone, unguarded, and the server judges
    // it as a lone execute. Each call's text, twice over for its UTF-16 form with room
    // for the names the markers become, the declarations (twice: the guard's and the
    // statement's), the guard's arguments and its check of the transaction's levels
    // (the error text it raises), stays within the server's batch size.
    ScanFinalSQLMarkers();
    const int64_t markers = ParamsInfo().Count();
    const int64_t perSet = markers + 4;
    int64_t max = std::max<int64_t>(MaxRequestParams / perSet, 1);
    const int64_t textBytes = 2 * (int64_t(SQL().size()) + markers * 48 * 3) + 768;
    const int64_t limit = MaxBatchTextBytes();
    if (limit > 0)
        max = std::min<int64_t>(max, std::max<int64_t>(limit / textBytes, 1));
    return int32_t(std::min<int64_t>(max, INT32_MAX));
}

bool TTDS7Command::BatchTransactionStands() {
    // A set's own COMMIT or ROLLBACK ends the call's transaction without an error: the
    // request's own check of the levels raises then, and the server's announcement of
    // the end is heard as well (a set's ROLLBACK and BEGIN leave the count as it was).
    if (TransactionBeganAnew())
        return false;
    if (!BatchInTransaction() || GetConnection() == nullptr)
        return true;
    TQvTransaction* transaction = GetConnection()->GetInternalTransaction();
    if (transaction == nullptr || transaction->SessionInTransaction())
        return true;
    // Some servers announce the end for a COMMIT of one level of several (a set's own
    // BEGIN and COMMIT nested in the unit's): the server is asked before the call fails.
    return BatchTranLevel() > 0 && BatchLevelStands(BatchTranLevel());
}

TTDSProtocol* TTDS7Command::UnitProtocol() {
    auto* connection = GetConnection();
    auto* connector =
        connection != nullptr ? dynamic_cast<TTDSConnector*>(connection->GetConnector()) : nullptr;
    return connector != nullptr ? connector->Protocol() : nullptr;
}

bool TTDS7Command::TransactionBeganAnew() {
    TTDSProtocol* protocol = FBatchBeginsKnown ? UnitProtocol() : nullptr;
    return protocol != nullptr && protocol->TransactionBegins() != FBatchBegins;
}

bool TTDS7Command::UndoFailureTells() {
    TTDSProtocol* protocol = UnitProtocol();
    return protocol != nullptr && !protocol->Broken() && protocol->Vio() != nullptr &&
           TSqlCommand::UndoFailureTells();
}

void TTDS7Command::RunUndo(const std::function<void()>& undo) {
    TTDSProtocol* protocol = UnitProtocol();
    if (protocol == nullptr) {
        undo();
        return;
    }
    const TCallBudgetLift<TTDSProtocol> lift(*protocol);
    undo();
}

int64_t TTDS7Command::BatchUnitLevel(const TBatchUnit& unit) {
    auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection());
    // A set's COMMIT and BEGIN (or ROLLBACK and BEGIN) leave the levels as they were:
    // the begin announced since the unit opened tells the transaction is another.
    TTDSProtocol* unitProtocol = UnitProtocol();
    FBatchBeginsKnown = unit.Transaction != nullptr && unitProtocol != nullptr;
    FBatchBegins = unitProtocol != nullptr ? unitProtocol->TransactionBegins() : 0;
    if (unit.Transaction == nullptr || connection == nullptr || (!unit.Began && unit.Savepoint.empty()))
        return 0;
    // The unit's own begin found no level open.
    if (unit.Began)
        return 1;
    // The driver's own transaction is one level; a statement of the session's may have
    // nested more (a BEGIN TRANSACTION, a procedure), and then the server is asked.
    auto* connector = dynamic_cast<TTDSConnector*>(connection->GetConnector());
    TTDSProtocol* protocol = connector != nullptr ? connector->Protocol() : nullptr;
    if (unit.Announced && protocol != nullptr && !protocol->LevelsInDoubt())
        return 1;
    return std::max<int64_t>(connection->SessionTranCount(CommandTimeout()), 0);
}

bool TTDS7Command::BatchLevelStands(int64_t level) {
    auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection());
    if (level <= 0 || connection == nullptr)
        return true;
    if (TransactionBeganAnew())
        return false;
    return connection->SessionTranCount(CommandTimeout()) >= level;
}

void TTDS7Command::ClearResults() {
    if (CursorOpen)
        CloseCursor();
    TTDSCommand::ClearResults();
}

void TTDS7Command::DoExecute() {
    TTDS7CommandContext& context = Context7();
    if (DescribeProcParams) {
        context.WriteDescribeProcParams(DescribeSchema, DescribeProcName, DescribeOverload);
        return;
    }
    // A statement that may create, change or drop a procedure leaves the session's
    // descriptions of procedures in doubt: the next call of each asks again.
    if (TTDSProtocol* protocol = context.Protocol(); protocol != nullptr &&
                                                     protocol->ProcParams().Count() > 0 &&
                                                     TTDSProcParamCache::NamesAProcedure(SQL()))
        protocol->ProcParams().Clear();
    if (CommandFlag31() && !ProcName.empty()) {
        // The return status comes back as the reply's own token, never as an argument
        // (a describe at prepare passes it, and the call by name must not).
        context.SetResultParamPassed(false);
        context.WriteStoredProcCall(ProcName);
        return;
    }
    if (Params().Count() > 0 && IsProcCall()) {
        std::string name;
        bool isPlainCall = false;
        ParseProcName(name, SQL(), isPlainCall);
        if (!isPlainCall) {
            context.SetResultParamPassed(true);
            context.WriteExecute(DescribeOnly);
            return;
        }
        if (name.empty())
            throw Exception(SSpNameIsEmpty);
        context.SetResultParamPassed(false);
        context.WriteStoredProcCall(name);
        return;
    }
    if (Prepared() && !IsProcCall() && StatementHandle() != -1) {
        int32_t handle = StatementHandle();
        context.WritePrepare(TdsProcExecute, handle);
        return;
    }
    if (CursorOpen)
        CloseCursor();
    context.SetCommandText(SQL());
    if (CursorType == ctDefaultResultSet) {
        // Described once per statement: a parameter the server typed keeps that type
        // for every later execution (each set of an executemany).
        bool untyped = false;
        for (int32_t i = 0; i < Params().Count() && !untyped; ++i) {
            TParamDesc* param = Params().GetItem(i);
            auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param);
            untyped = param->GetDataType() == dtUnknown && (tds7 == nullptr || !tds7->TypeDescribed) &&
                      !RepeatsAName(i);
        }
        if (untyped) {
            try {
                DescribeParams(false);
            } catch (const ETDSError& e) {
                // A description past its time-out was cancelled (or its connection closed)
                // on its own context, and spent the call's time: the statement's request
                // never went, and there is nothing of it to cancel.
                if (e.ErrorCode() != 0 || e.severity_class != 0 || e.TDS_error_code != ETIMEDOUT ||
                    dynamic_cast<const ETDSCallTimeSpent*>(&e) != nullptr)
                    throw;
                ETDSCallTimeSpent spent(0, e.Message());
                spent.TDS_error_code = ETIMEDOUT;
                spent.Raise();
            }
            InitContext();
        }
        context.WriteExecute(DescribeOnly);
        return;
    }
    OpenCursor();
    SetCursorOption(3, 0);
}

void TTDS7Command::InitContext() {
    TTDSCommand::InitContext();
    TTDS7CommandContext& context = Context7();
    context.SetComponent(this);
    context.SetParserClass(GetParserClass());
    context.SetCommandText(SQL());
    // Any statement may leave a level open that its server does not announce: a BEGIN
    // TRANSACTION, a procedure called by EXEC or by its bare name, a text run by one. No
    // word of its text tells, so after each the levels are the server's to say.
    if (TTDSProtocol* protocol = context.Protocol())
        protocol->SetLevelsInDoubt(true);
    context.SetNonBlocking(NonBlocking());
    context.SetRecordSetCommand(OwnedByRecordSet());
    auto* connection = dynamic_cast<TMSSQLConnection*>(GetConnection());
    context.SetTranslateChars(connection != nullptr && connection->Options().AutoTranslate);
    if (TTDSProtocol* protocol = context.Protocol())
        protocol->SetReceiveTimeout(CommandTimeout());
    context.SetDeadline(CommandTimeout());
    context.NotificationRequest = Notification && !NoServerCursor;
    if (context.NotificationRequest) {
        context.NotifyId = NotificationMessage;
        context.SSBDeployment = "service=" + NotificationService;
        context.NotifyTimeout = NotificationTimeout;
    }
    context.SetDefaultCollation(connection != nullptr ? connection->Options().Charset : std::string());

    // The parameter references: one per marker of the text. A batch command repeats
    // its owner's markers once per iteration and binds the owner's values.
    TTDSCommand* owner = nullptr;
    if (BatchFlag() || ParentCommand() != nullptr)
        owner = dynamic_cast<TTDSCommand*>(ParentCommand());
    TTDSCommand* source = owner != nullptr ? owner : this;
    // One call per iteration: the rows they affect add up.
    context.SetSumRowCounts(owner != nullptr);
    TParamDescs& params = source->Params();
    TJmParamsInfo& positions = source->ParamsInfo();
    const uint32_t version =
        context.Protocol() != nullptr ? context.Protocol()->TdsVersion() : TdsVersions::Tds74;
    TSQLInfo* sqlInfo = GetSQLInfo();

    int32_t count = 0;
    int32_t perIteration = 0;
    if (owner != nullptr) {
        perIteration = positions.Count();
        count = perIteration * BatchIters();
    } else {
        count = params.Count();
        // More markers than parameters: a list the server's description made, with one
        // parameter for a name several markers carry. Each marker goes to the parameter
        // of its name.
        if (positions.Count() > count) {
            bool allFound = true;
            for (int32_t i = 0; i < positions.Count() && allFound; ++i) {
                const TJmParamInfo* info = positions.GetItem(i);
                allFound = info->ParamRef != nullptr || params.FindParam(info->ParamName) != nullptr;
            }
            if (allFound)
                count = positions.Count();
        }
    }
    // A unit's transaction guards every set after a request's first: by the levels the
    // unit found, which the request itself checks, announced by the server or not.
    const int64_t level = owner != nullptr ? owner->BatchTranLevel() : 0;
    context.SetRpcSets(owner != nullptr ? std::max(BatchIters(), 1) : 0, perIteration,
                       owner != nullptr && (owner->BatchInTransaction() || level > 0),
                       std::max<int64_t>(level, 1));
    TTDSParamRefs& refs = context.ParamRefs();
    refs.assign(size_t(count), TTDSParamRef());
    for (int32_t i = 0; i < count; ++i) {
        TTDSParamRef& ref = refs[size_t(i)];
        TParamDesc* param = nullptr;
        int32_t entry = i;
        if (owner != nullptr) {
            entry = i % perIteration;
            ref.ItemIdx = BatchOffset() + i / perIteration;
        }
        if (entry < positions.Count() && positions.GetItem(entry)->ParamRef != nullptr) {
            param = positions.GetItem(entry)->ParamRef;
        } else if (owner == nullptr && count > params.Count() && entry < positions.Count()) {
            param = params.FindParam(positions.GetItem(entry)->ParamName);
        } else if (owner == nullptr && entry < params.Count()) {
            param = params.GetItem(entry);
        }
        if (param == nullptr)
            throw Exception(FormatArgs, SParamIndexOutOfRange, entry);
        // The index into the parameter list, which the value callbacks take; a marker's
        // position in the text is not one when a name repeats.
        ref.Idx = params.IndexOf(param);
        ref.Name = sqlInfo->NormalizeName(param->GetName(), false, false);
        if (auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param); tds7 != nullptr && tds7->Positional)
            ref.Name.clear();
        ref.Direction = param->GetParamType();
        ref.HasValue = param->GetRequestFlag();
        ref.Size = param->GetSize();
        ref.Scale = param->GetScale();
        uint16_t dataType = param->GetDataType();
        if (auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param)) {
            ref.Omitted = tds7->Omitted;
            if (tds7->TypeDescribed)
                dataType = tds7->DescribedDataType;
        }
        // A value goes with a real type, a NULL too: the server refuses NULLTYPE in a
        // parameter ("Data type 0x1F is unknown"). NVARCHAR(1) converts implicitly
        // into every non-binary type.
        if (dataType == dtUnknown && ref.Direction != pdResult) {
            dataType = dtWideString;
            if (ref.Size < 1)
                ref.Size = 1;
        }
        ref.TdsType = DataTypeToTdsType(dataType, version);
        ref.UserType = DataTypeToUserType(dataType);
        if (ref.TdsType == DATETIMNTYPE) {
            auto* tds7 = dynamic_cast<TTDS7ParamDesc*>(param);
            ref.UserType = tds7 != nullptr ? tds7->DateTimeUserType : 0;
        }
        if (param->GetDataType() == dtTable) {
            auto* writer = dynamic_cast<TTDS7Command*>(source);
            if (writer != nullptr)
                ref.OnSetExtValue = [writer, &context](int32_t idx, TTDSWriteMemoryStream& ws) {
                    WriteTableParam(*writer, idx, ws, context);
                };
        }
    }

    // A name at several markers of one row is one variable of the statement.
    context.MarkRepeatedNames();

    context.OnParamSetNull = [source](int32_t idx, int32_t itemIdx, bool value) {
        source->ParamSetNull(idx, itemIdx, value);
    };
    context.OnParamSetValue = [source](int32_t idx, int32_t itemIdx, const Variant& value) {
        source->SetParamValue(idx, itemIdx, value);
    };
    context.OnParamGetValue = [source](int32_t idx, int32_t itemIdx) {
        return source->ParamGetValue(idx, itemIdx);
    };
    context.OnParamGetObject = [source](int32_t idx, int32_t itemIdx) {
        return source->ParamGetObject(idx, itemIdx);
    };
    context.OnParamIsObject = [source](int32_t idx, int32_t itemIdx) {
        return source->ParamIsObject(idx, itemIdx);
    };
}

// ---- table-valued parameters

namespace {

// How one field of the table goes out: its column TYPE_INFO and the writer of its cells.
struct TTvpColumn {
    uint16_t DataType = 0;
    uint8_t TdsType = 0;
    uint32_t UserType = 0;
    // A (max) column: TYPE_INFO length 0xFFFF and every value as PLP.
    bool IsMax = false;
    // Characters or bytes for sized text and binary; the precision of a decimal.
    int32_t Length = 0;
    // Fraction digits of a decimal, or of a time, datetime2 or datetimeoffset.
    int32_t Scale = 0;
    // The TYPE_INFO length byte of a one-byte length type.
    int32_t Size = 0;
    uint16_t Flags = 0;
    bool IsTimestamp = false;
};

constexpr int32_t MaxTypeNameUnits = 128;
constexpr uint16_t DecimalBytes = 17;

bool IsDateOrTime(uint8_t tdsType) {
    return tdsType == DATENTYPE || tdsType == TIMENTYPE || tdsType == DATETIME2NTYPE ||
           tdsType == DATETIMEOFFSETNTYPE;
}

// A B_VARCHAR: its length counts UTF-16 code units, not the bytes of the UTF-8 text.
void WriteTypeNamePart(TTDSWriteMemoryStream& ws, const std::string& part) {
    const std::u16string units = DecodeUtf8(part);
    if (int32_t(units.size()) > MaxTypeNameUnits)
        throw Exception(FormatArgs, TdsTableTypeConsts::STypeNamePartTooLong, part.c_str(), MaxTypeNameUnits);
    ws.WriteByte(uint8_t(units.size()));
    ws.WriteWideString(units);
}

TTvpColumn DescribeTvpColumn(TFieldDesc& field, TTDS7CommandContext& context, uint32_t version) {
    TTvpColumn column;
    auto* qv = dynamic_cast<TQvFieldDesc*>(&field);
    auto* sql = dynamic_cast<TSqlFieldDesc*>(&field);
    column.DataType = field.GetDataType();
    column.IsTimestamp = sql != nullptr && sql->FIsTimestamp;
    column.Flags = field.Required() ? 0x0004 : 0x8005;
    // The column as the server declared it: the record's own type may be wider (a
    // datetime2(7) kept to the microsecond, a varchar counted in UTF-8 bytes).
    const int32_t dbLength = qv != nullptr ? qv->DBLength : field.Length();
    const int32_t dbScale = qv != nullptr ? qv->DBScale : field.Scale();
    const uint16_t dbType = qv != nullptr ? qv->DBType : 0;
    const bool tds72 = version >= TdsVersions::Tds72;

    switch (column.DataType) {
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
        // A (max) column travels as PLP under its own type; TEXT, NTEXT and IMAGE
        // columns (and every large value before PLP existed) as the old large types.
        // The declared type decides, not the record's: an nvarchar(max) held as an
        // 8-bit memo (wide strings off) still goes out as UTF-16.
        if (tds72 && (dbType == msVarbinary || dbType == msVarchar || dbType == msNVarchar)) {
            column.TdsType = dbType == msVarbinary ? BIGVARBINTYPE
                             : dbType == msVarchar ? BIGVARCHRTYPE
                                                   : NVARCHARTYPE;
            column.IsMax = true;
        } else {
            column.TdsType = DataTypeToTdsType(column.DataType, TdsVersions::Tds71);
        }
        break;
    default:
        column.TdsType = DataTypeToTdsType(column.DataType, version);
        if (column.DataType == dtSQLTimeStamp && field.SubDataType() == SubTypeTime &&
            column.TdsType == DATETIME2NTYPE)
            column.TdsType = TIMENTYPE;
        break;
    }
    if (column.TdsType == 0)
        throw Exception(FormatArgs, SUnknownDataType, int32_t(column.DataType));
    column.UserType = DataTypeToUserType(column.DataType);
    const TTdsTypeDatails& entry = Tds7TypeTable()[column.TdsType];
    if (entry.TypeName.empty())
        throw EAssertionFailed(Format(STypeNotDefined, int32_t(column.TdsType)));

    switch (entry.LengthClass) {
    case 1:
        if (IsDateOrTime(column.TdsType)) {
            column.Scale = column.TdsType == DATENTYPE ? 0 : dbScale;
        } else if (entry.IsDecimal) {
            column.Length = field.Length();
            column.Scale = field.Scale();
            column.Size = DecimalBytes;
        } else {
            TTDSParamRef ref;
            ref.TdsType = column.TdsType;
            ref.UserType = column.UserType;
            column.Size = context.GetVarlenSize(ref, entry);
        }
        break;
    case 2:
        column.Length = column.IsMax ? 0 : dbLength;
        // A sized column without a length can only be declared as (max).
        if (column.Length <= 0) {
            column.Length = 0;
            column.IsMax = true;
        }
        break;
    default:
        break;
    }
    return column;
}

// A decimal cell at the column's own precision and scale: the server reads the digits
// with the scale the column declares, whatever the value's own was.
void WriteDecimalCell(TTDSWriteMemoryStream& ws, const TTvpColumn& column, const Variant& value) {
    if (value.IsEmpty() || value.IsNull()) {
        ws.WriteByte(0);
        return;
    }
    const TBcd rounded = BcdRound(VariantToBcd(value), column.Scale);
    TBcd fitted;
    if (!NormalizeBcd(rounded, fitted, column.Length, column.Scale))
        throw Exception(FormatArgs, TdsTableTypeConsts::SDecimalDoesNotFit, VarToStr(value).c_str(),
                        column.Length, column.Scale);
    const DB_NUMERIC numeric = BcdToDBNumeric(fitted);
    ws.WriteByte(uint8_t(DecimalBytes));
    ws.WriteByte(numeric.sign == 1 ? 1 : 0);
    ws.WriteBuf(numeric.val, 16);
}

void WriteTvpCell(TTDS7CommandContext& context, TTDSWriteMemoryStream& ws, const TTvpColumn& column,
                  const Variant& value) {
    const TTdsTypeDatails& entry = Tds7TypeTable()[column.TdsType];
    switch (entry.LengthClass) {
    case 1:
        if (entry.IsDecimal) {
            WriteDecimalCell(ws, column, value);
        } else if (IsDateOrTime(column.TdsType)) {
            // The value writer leaves the length byte to its caller for these types.
            if (!value.IsEmpty() && !value.IsNull()) {
                const int32_t datePart = column.TdsType == DATENTYPE        ? 3
                                         : column.TdsType == TIMENTYPE      ? 0
                                         : column.TdsType == DATETIME2NTYPE ? 3
                                                                            : 5;
                ws.WriteByte(uint8_t(column.TdsType == DATENTYPE
                                         ? 3
                                         : TTDS7CommandContext::TimeLength(column.Scale) + datePart));
            }
            context.WriteByteLenValue(column.TdsType, column.UserType, column.Scale, value);
        } else {
            context.WriteByteLenValue(column.TdsType, column.UserType, column.Scale, value);
        }
        return;
    case 2:
        context.WriteUShortLenValue(column.TdsType, column.IsMax, value);
        return;
    default:
        context.WriteLongLenValue(column.TdsType, false, value);
        return;
    }
}

// The parameter `idx` of `command` into the stream of `context`, the context writing
// the request: a batch's own when `command` is its owner.
void WriteTableParam(TTDSCommand& command, int32_t idx, TTDSWriteMemoryStream& ws,
                     TTDS7CommandContext& context) {
    TTDSTableTypeRecordSet* rows =
        TableParamRecordSet(command.ParamGetObject(idx, 0), idx)->GetParameterRecordSet();
    Assert(&ws == &context.WriteStream(), "WriteTableParamValue: the stream of another context");
    const uint32_t version =
        context.Protocol() != nullptr ? context.Protocol()->TdsVersion() : TdsVersions::Tds74;

    // The type name: no database (a parameter names none), then schema and name.
    std::string database, schema, name;
    SplitTableTypeName(rows->TableTypeName(), database, schema, name);
    ws.WriteByte(0);
    WriteTypeNamePart(ws, schema);
    WriteTypeNamePart(ws, name);

    std::vector<TTvpColumn> columns;
    TFieldDescs& fields = rows->Fields();
    for (int32_t i = 0; i < fields.Count(); ++i)
        columns.push_back(DescribeTvpColumn(*fields[i], context, version));
    ws.WriteWord(uint16_t(columns.size()));
    for (const TTvpColumn& column : columns) {
        const TTdsTypeDatails& entry = Tds7TypeTable()[column.TdsType];
        // Text columns carry the collation their values are encoded in.
        context.WriteTvpColumnMetadata(column.IsTimestamp, column.Flags, column.DataType, column.TdsType,
                                       entry, context.ParamCollation(entry.IsAnsi), std::string(),
                                       uint16_t(column.Length), uint16_t(column.Scale), column.Size);
    }
    ws.WriteByte(0); // no ordering tokens

    TRecBookmark mark;
    rows->GetBookmark(mark);
    struct TRestore {
        TTDSTableTypeRecordSet* Rows;
        TRecBookmark& Mark;
        ~TRestore() { Rows->SetToBookmark(&Mark); }
    } restore{rows, mark};
    TDataHelper reader(rows);
    reader.AllocBuffer();
    rows->SetToBegin();
    while (reader.NextRecord()) {
        ws.WriteByte(1);
        for (size_t i = 0; i < columns.size(); ++i)
            WriteTvpCell(context, ws, columns[i], reader.GetFieldValue(int32_t(i + 1)));
    }
    ws.WriteByte(0); // the end of the rows
}

} // namespace

void TTDS7Command::WriteTableParamValue(int32_t idx, TTDSWriteMemoryStream& ws) {
    WriteTableParam(*this, idx, ws, Context7());
}

} // namespace tessaly
