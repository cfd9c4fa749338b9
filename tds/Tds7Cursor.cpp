// Server cursors: the cursor procedures of the TDS 7 command (sp_cursoropen,
// sp_cursorfetch, sp_cursoroption, sp_cursor, sp_cursorclose) with their fixed
// parameters, and the TDS 7 record set's fetch and row changes through them.
// Each operation puts its fixed parameters in front of the command's own and takes
// them away again, also when the request fails, so the command's parameter list is
// as the caller left it.

#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnicode.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConsts.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

namespace CursorProcs {
constexpr int32_t Cursor = 1;
constexpr int32_t Open = 2;
constexpr int32_t Fetch = 7;
constexpr int32_t Option = 8;
constexpr int32_t Close = 9;
} // namespace CursorProcs

// RPC option: no column description before the rows of a fetch.
constexpr uint16_t NoMetaData = 0x02;
constexpr int32_t AllParams = -1;

namespace CursorOps {
constexpr int32_t Insert = 0x04;
constexpr int32_t UpdateAtPosition = 0x21;
constexpr int32_t DeleteAtPosition = 0x22;
constexpr int32_t RefreshAtPosition = 0x28;
} // namespace CursorOps

namespace FetchTypes {
constexpr int32_t Absolute = 0x10;
constexpr int32_t Relative = 0x20;
constexpr int32_t Refresh = 0x80;
constexpr int32_t Info = 0x100;
constexpr int32_t Prior = 0x200;
// Next, without the update-concurrency check.
constexpr int32_t NextNoCheck = 0x402;
} // namespace FetchTypes
constexpr int32_t FetchInfo = FetchTypes::Info;
// The row status of a fetched row that was deleted since the cursor was built.
constexpr int32_t RowStatusDeleted = 2;
constexpr int32_t ScrollKeyset = 0x0001;
constexpr int32_t ScrollDynamic = 0x0002;
constexpr int32_t ScrollStatic = 0x0008;

struct TCursorOptions {
    int32_t ScrollOpt;
    int32_t CcOpt;
};

// What sp_cursoropen asks for per cursor type, each with the types and concurrency
// options the server may fall back to (it reports what it granted).
TCursorOptions CursorOptionsOf(TMSCursorType type) {
    switch (type) {
    case ctStatic:
        return {0x88008, 0x18001};
    case ctKeyset:
        return {0x18001, 0x4C004};
    case ctDynamic:
    case ctBaseTable:
        return {0x38002, 0x48004};
    default:
        return {0, 0};
    }
}

// Parameters put in front of the command's own for one request (the fixed ones of a
// cursor procedure, the column values of a row change) and removed again, always the
// first as many times as were put, whatever happens.
class TFrontParams {
public:
    explicit TFrontParams(TTDS7Command& command) : FCommand(command) {}
    ~TFrontParams() {
        try {
            FCommand.DeleteParams(0, FCount);
        } catch (...) {
        }
    }
    TFrontParams(const TFrontParams&) = delete;
    TFrontParams& operator=(const TFrontParams&) = delete;

    TParamDesc* Add(const std::string& name, TParamDirection direction, const Variant& value,
                    uint16_t dataType = dtInt32) {
        TParamDesc* param = FCommand.InsertParam(FCount, name, direction, dataType, value);
        ++FCount;
        return param;
    }
    void AddHead(const TTDS7Command& command) {
        Add("RETURN_VALUE", pdResult, Variant());
        Add("CursorHandle", pdInput, Variant(command.CursorHandle));
    }
    int32_t Count() const { return FCount; }

private:
    TTDS7Command& FCommand;
    int32_t FCount = 0;
};

} // namespace

int32_t TTDS7Command::SendCursorRequest(int32_t procID, uint16_t optionFlags, int32_t fixedCount) {
    TTDS7CommandContext& context = Context7();
    if (context.Protocol() == nullptr)
        context.SetProtocol(GetProtocol());
    TTDSProtocol* protocol = context.Protocol();
    if (protocol == nullptr || protocol->Vio() == nullptr)
        throw Exception(SCommandNotConnected);
    // One request at a time on the connection: a fetch between two of another
    // command's packets would interleave the replies.
    TLockGuard guard(protocol->LockObject());
    if (!protocol->IsReady())
        throw Exception(SConnectionIsBusy);
    InitContext();
    return context.WriteCursorRequest(procID, optionFlags, fixedCount);
}

void TTDS7Command::OpenCursor() {
    const TCursorOptions options = CursorOptionsOf(CursorType);
    TFrontParams fixed(*this);
    fixed.Add("RETURN_VALUE", pdResult, Variant());
    TParamDesc* handle = fixed.Add("CursorHandle", pdOutput, Variant());
    fixed.Add("Statement", pdInput, Variant(Utf8ToUtf16(SQL())), dtWideString);
    TParamDesc* scrollOpt = fixed.Add("scrollopt", pdOutput, Variant(options.ScrollOpt));
    fixed.Add("ccopt", pdOutput, Variant(options.CcOpt));
    TParamDesc* rowCount = fixed.Add("rowcount", pdOutput, Variant());
    if (SendCursorRequest(CursorProcs::Open, 0, AllParams) != 0)
        return;
    CursorOpen = true;
    CursorHandle = handle->GetValue().AsInteger();
    // The server may grant another type than asked for (a static cursor over a keyed
    // table, a dynamic one over a view); the command follows what it granted.
    const int32_t granted = scrollOpt->GetValue().AsInteger();
    if ((granted & ScrollKeyset) != 0)
        CursorType = ctKeyset;
    else if ((granted & ScrollDynamic) != 0)
        CursorType = ctDynamic;
    else if ((granted & ScrollStatic) != 0)
        CursorType = ctStatic;
    else
        throw Exception(FormatArgs, SUnknownCursorType, granted);
    const Variant rows = rowCount->GetValue();
    SetRowsAffected(rows.IsEmpty() || rows.IsNull() ? 0 : int64_t(rows.AsInteger()));
}

void TTDS7Command::CloseCursor() {
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    SendCursorRequest(CursorProcs::Close, 0, AllParams);
    CursorOpen = false;
}

void TTDS7Command::SetCursorOption(int32_t option, int32_t value) {
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    fixed.Add("Code", pdInput, Variant(option));
    fixed.Add("Value", pdInput, Variant(value));
    SendCursorRequest(CursorProcs::Option, 0, AllParams);
}

int32_t TTDS7Command::FetchCursor(int32_t fetchType, int32_t& rowNum, int32_t& nRows) {
    const bool info = (fetchType & FetchInfo) != 0;
    const TParamDirection direction = info ? pdInputOutput : pdInput;
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    fixed.Add("FetchType", pdInput, Variant(fetchType));
    TParamDesc* row = fixed.Add("RowNum", direction, Variant(rowNum));
    TParamDesc* count = fixed.Add("NRows", direction, Variant(nRows));
    const int32_t status = SendCursorRequest(CursorProcs::Fetch, NoMetaData, AllParams);
    if (status == 0 && info) {
        rowNum = row->GetValue().AsInteger();
        nRows = count->GetValue().AsInteger();
    }
    if (status == 1)
        throw Exception(SCursorFetchFailed);
    return status;
}

void TTDS7Command::DeleteCursorRow() {
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    fixed.Add("optype", pdInput, Variant(CursorOps::DeleteAtPosition));
    fixed.Add("RowNum", pdInput, Variant(int32_t(1)));
    if (SendCursorRequest(CursorProcs::Cursor, NoMetaData, AllParams) == 1)
        throw Exception(SCursorChangeFailed);
}

void TTDS7Command::ChangeCursorRow(int32_t opType, int32_t rowNum, const std::string& tableName) {
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    fixed.Add("optype", pdInput, Variant(opType));
    fixed.Add("rownum", pdInput, Variant(rowNum));
    fixed.Add("tablename", pdInput, Variant(Utf8ToUtf16(tableName)), dtWideString);
    // The row's values follow the five fixed parameters, named after their columns.
    SendCursorRequest(CursorProcs::Cursor, NoMetaData, fixed.Count());
}

void TTDS7Command::InsertCursorRow(const std::string& tableName) {
    ChangeCursorRow(CursorOps::Insert, 0, tableName);
}

void TTDS7Command::UpdateCursorRow(const std::string& tableName) {
    ChangeCursorRow(CursorOps::UpdateAtPosition, 1, tableName);
}

void TTDS7Command::RefreshCursorRow() {
    TFrontParams fixed(*this);
    fixed.AddHead(*this);
    fixed.Add("optype", pdInput, Variant(CursorOps::RefreshAtPosition));
    fixed.Add("rownum", pdInput, Variant(int32_t(1)));
    SendCursorRequest(CursorProcs::Cursor, NoMetaData, fixed.Count());
}

// ---------------------------------------------------------------- the record set

namespace {

int32_t ReadInt32LE(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Columns a row change sends: the result's own data columns, not the ones the server
// adds to a cursor's rows (hidden from TDS 7.2 on; ROWSTAT still shows below) nor
// calculated ones.
bool IsCursorColumn(const TFieldDesc* field) {
    return field->FieldDescKind() == fdkData && !field->Hidden() && !field->HasParent() &&
           UpperCase(field->Name()) != "ROWSTAT";
}

} // namespace

bool TTDS7RecordSet::NoRowsToFetch() {
    if (IsServerCursor() && (FTDS7Command == nullptr || !FTDS7Command->CursorOpen))
        return true;
    return FCursorType == ctKeyset && !CursorUpdate() && FFetchRow == -1;
}

int32_t TTDS7RecordSet::ReadFirstRow(int32_t count, bool fetchBack) {
    if (!IsServerCursor())
        return TTDSRecordSet::ReadFirstRow(count, fetchBack);
    const TMSCursorType type = GetEffectiveCursorType();
    int32_t result = FetchCursorRows(type, count, fetchBack);
    // Each round moves the cursor one row on in the fetch direction, so the loop ends
    // at the cursor's end however many deleted rows lie in a row.
    while (result != 0 && FetchedRowDeleted())
        result = FetchCursorRows(type, 1, fetchBack);
    if (result == 0)
        EndCursorFetch(type, count, fetchBack);
    return result;
}

int32_t TTDS7RecordSet::FetchCursorRows(TMSCursorType type, int32_t count, bool fetchBack) {
    TTDS7Command& command = *FTDS7Command;
    bool sent = false;
    int32_t status = 0;
    int32_t rowNum = 0;
    int32_t nRows = count;
    switch (type) {
    case ctStatic:
    case ctKeyset:
        if (!FFetchPositioned) {
            CursorRowNo += fetchBack ? -1 : 1;
        } else if (FFetchType == 1) {
            if (FFetchRow == 1) {
                CursorRowNo = 1;
            } else if (FFetchRow == 2) {
                // The last row: its number is the cursor's row count.
                int32_t position = 0;
                int32_t total = 0;
                command.FetchCursor(FetchTypes::Info, position, total);
                CursorRowNo = total;
            }
        } else {
            CursorRowNo = int32_t(FFetchRow);
        }
        if (CursorRowNo >= 1) {
            rowNum = CursorRowNo;
            status = command.FetchCursor(FetchTypes::Absolute, rowNum, nRows);
            sent = true;
        }
        break;
    case ctDynamic: {
        int32_t fetchType = FetchTypes::Refresh;
        if (!FCursorFetchStarted) {
            FCursorFetchStarted = true;
            fetchType = FetchTypes::Relative;
            rowNum = 1;
        } else if (!FFetchPositioned) {
            fetchType = fetchBack ? FetchTypes::Prior : FetchTypes::NextNoCheck;
        }
        status = command.FetchCursor(fetchType, rowNum, nRows);
        sent = true;
        break;
    }
    default:
        throw Exception(FormatArgs, SNotAllowedCursorType, int32_t(command.CursorType));
    }
    FFetchPositioned = false;
    FLastFetchBack = fetchBack;
    if (!sent || status != 0 || !Context().RowsSeen())
        return 0;
    return Protocol() != nullptr && Context().FetchRow(RowCells(), false) ? count : 0;
}

bool TTDS7RecordSet::FetchedRowDeleted() {
    const TTDSFieldInfos& infos = Context().FieldInfos();
    TTDSCellValues& cells = RowCells();
    if (infos.empty() || cells.size() != infos.size() || UpperCase(infos.back().Name) != "ROWSTAT")
        return false;
    const TTDSCellValue& cell = cells.back();
    if (cell.IsNull)
        return false;
    Assert(cell.Data.size() >= 4, "TTDS7RecordSet.ReadFirstRow: ROWSTAT");
    return ReadInt32LE(cell.Data.data()) == RowStatusDeleted;
}

void TTDS7RecordSet::EndCursorFetch(TMSCursorType type, int32_t count, bool fetchBack) {
    if (type != ctDynamic) {
        FinishFetch(fetchBack);
        return;
    }
    // The server's position ran past the end: one step back leaves it on the last
    // (or first) row, where the next fetch in the other direction starts from.
    int32_t rowNum = 0;
    int32_t nRows = count;
    if (!fetchBack) {
        FEof = true;
        FTDS7Command->FetchCursor(FetchTypes::Prior, rowNum, nRows);
    } else {
        FBof = true;
        FTDS7Command->FetchCursor(FetchTypes::NextNoCheck, rowNum, nRows);
    }
    FCurrentItem = nullptr;
    FBof = true;
    FEof = true;
    FLastFetchBack = false;
}

void TTDS7RecordSet::FinishFetch(bool fetchBack) {
    if (FTDS7Command == nullptr || FTDS7Command->CursorType == ctDefaultResultSet)
        TTDSRecordSet::FinishFetch(fetchBack);
}

void TTDS7RecordSet::ProcessFetchedRows(PBlockHeader block, int32_t count, bool fetchBack) {
    const TMSCursorType type = FTDS7Command != nullptr ? FTDS7Command->CursorType : ctDefaultResultSet;
    switch (type) {
    case ctStatic:
    case ctKeyset:
        FFetchType = 4;
        FFetchRow = CursorRowNo;
        if (LastItem() != nullptr)
            LastItem()->Order = CursorRowNo;
        return;
    case ctDynamic:
        if (FCursorType == ctBaseTable) {
            TTDSRecordSet::ProcessFetchedRows(block, count, fetchBack);
        } else if (LastItem() != nullptr) {
            // A dynamic cursor has no row numbers: the position is unknown.
            LastItem()->Order = 0;
        }
        return;
    case ctBaseTable:
        return;
    default:
        TTDSRecordSet::ProcessFetchedRows(block, count, fetchBack);
    }
}

bool TTDS7RecordSet::ChangesThroughCursor() const {
    if (FTDS7Command == nullptr || !CursorUpdate())
        return false;
    const TMSCursorType type = FTDS7Command->CursorType;
    return type == ctStatic || type == ctKeyset || type == ctDynamic;
}

std::string TTDS7RecordSet::CursorTableName() const {
    Assert(Fields().Count() > 0, "TTDS7RecordSet: a change through the cursor without fields");
    const auto* field = dynamic_cast<const TQvFieldDesc*>(Fields()[0]);
    if (field == nullptr || field->TableInfo == nullptr || field->TableInfo->TableName().empty())
        throw Exception(FormatArgs, SCursorChangeNoTable, Fields()[0]->Name());
    return field->TableInfo->TableName();
}

void TTDS7RecordSet::InternalAppend(void* record) {
    if (ChangesThroughCursor()) {
        const std::string table = CursorTableName();
        TFrontParams params(*FTDS7Command);
        for (int32_t i = 0; i < Fields().Count(); ++i) {
            TFieldDesc* field = Fields()[i];
            if (!IsCursorColumn(field))
                continue;
            Variant value;
            GetFieldAsVariant(field, record, value);
            if (!(value.IsEmpty() || value.IsNull()) || field->IsBlob())
                params.Add(field->Name(), pdInput, value, field->DataType());
        }
        FTDS7Command->InsertCursorRow(table);
    } else {
        TTDSRecordSet::InternalAppend(record);
    }
    // A keyset does not take in the new row by itself; a dynamic cursor does.
    if (FTDS7Command != nullptr && FTDS7Command->CursorType == ctKeyset)
        ++FRecordCount;
}

void TTDS7RecordSet::InternalUpdate(void* record) {
    if (!ChangesThroughCursor()) {
        TTDSRecordSet::InternalUpdate(record);
        return;
    }
    const std::string table = CursorTableName();
    void* old = nullptr;
    AllocRecBuf(old);
    struct TFreeOld {
        void* Record;
        ~TFreeOld() { TData::FreeRecBuf(Record); }
    } freeOld{old};
    GetRecord(old);
    TTDSProtocol* protocol = Protocol();
    const TMSCursorType type = FTDS7Command->CursorType;
    // Before TDS 7.2 a dynamic cursor's positioned update needs the row in the fetch
    // buffer again.
    if (protocol != nullptr && protocol->TdsVersion() < TdsVersions::Tds72 &&
        (type == ctDynamic || type == ctBaseTable))
        FTDS7Command->RefreshCursorRow();
    TFrontParams params(*FTDS7Command);
    for (int32_t i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* field = Fields()[i];
        if (!IsCursorColumn(field) || !(field->IsBlob() || IsFieldChanged(field, old, record)))
            continue;
        Variant value;
        GetFieldAsVariant(field, record, value);
        params.Add(field->Name(), pdInput, value, field->DataType());
    }
    FTDS7Command->UpdateCursorRow(table);
}

void TTDS7RecordSet::InternalDelete() {
    if (!ChangesThroughCursor()) {
        TTDSRecordSet::InternalDelete();
        return;
    }
    TTDSProtocol* protocol = Protocol();
    const TMSCursorType type = FTDS7Command->CursorType;
    if (protocol != nullptr && protocol->TdsVersion() < TdsVersions::Tds72 &&
        (type == ctDynamic || type == ctBaseTable))
        FTDS7Command->RefreshCursorRow();
    FTDS7Command->DeleteCursorRow();
}

} // namespace tessaly
