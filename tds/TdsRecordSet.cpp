#include "tds/TdsRecordSet.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dataset/MemDataBlob.h"
#include "dataset/MemDataRaw.h"
#include "dataset/MemDataSharedObject.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsRecordSetConsts;

namespace {

// Runs the protocol's lock for a scope.
class TProtocolLock {
public:
    explicit TProtocolLock(TTDSProtocol* protocol) : FProtocol(protocol) { FProtocol->Lock(); }
    ~TProtocolLock() { FProtocol->Unlock(); }
    TProtocolLock(const TProtocolLock&) = delete;
    TProtocolLock& operator=(const TProtocolLock&) = delete;

private:
    TTDSProtocol* FProtocol;
};

} // namespace

// ---------------------------------------------------------------- life cycle

void TTDSRecordSet::Init() {
    TSqlRecordSet::Init();
    FExecuteOnOpen = true;
    FFetchAll = true;
}

TTDSRecordSet::~TTDSRecordSet() {
    try {
        Close();
    } catch (...) {
    }
}

void TTDSRecordSet::SetCommand(TQvCommand* value) {
    TSqlRecordSet::SetCommand(value);
    FTDSCommand = dynamic_cast<TTDSCommand*>(value);
}

bool TTDSRecordSet::IsQuery() {
    if (FCommand->GetCommandType() == ctUnknown)
        return FTDSCommand != nullptr && FTDSCommand->HasResultSet();
    return TSqlRecordSet::IsQuery();
}

bool TTDSRecordSet::IsFetchFinished() {
    return TSqlRecordSet::IsFetchFinished() && !(FTDSCommand != nullptr && Context().EndOfResult());
}

bool TTDSRecordSet::IsEndOfResult() {
    return Context().EndOfResult();
}

bool TTDSRecordSet::OpenNextResult() {
    TTDSCommandContext& context = Context();
    context.ResetResultState();
    context.NextResult();
    if (!FTDSCommand->HasResultSet() || context.FieldInfos().empty())
        return false;
    FCommand->SetCursorState(csExecuted);
    return true;
}

void TTDSRecordSet::RaiseNotImplemented() {
    throw Exception(SNotImplementedYet);
}

void TTDSRecordSet::ForceUnPrepare() {
    SkipResults();
    if (Prepared())
        UnPrepare();
    const TCursorState state = FCommand->GetCursorState();
    if (state == csFetching || state == csFetchingAll)
        FCommand->SetCursorState(csFetched);
}

// ---------------------------------------------------------------- prepare and open

void TTDSRecordSet::InternalPrepare() {
    try {
        ApplyCursorType();
        TSqlRecordSet::InternalPrepare();
        if (FExecuteOnOpen)
            FCommand->SetCommandType(Context().FieldInfos().empty() ? ctStatement : ctCursor);
    } catch (...) {
        try {
            InternalUnPrepare();
        } catch (...) {
        }
        throw;
    }
}

void TTDSRecordSet::InternalUnPrepare() {
    struct TReset {
        TQvCommand* Command;
        ~TReset() {
            Command->SetCursorState(csInactive);
            Command->SetCommandType(ctUnknown);
        }
    } reset{FCommand};
    TSqlRecordSet::InternalUnPrepare();
}

void TTDSRecordSet::ExecCommand(int32_t iters, int32_t offset) {
    if (!FExecuteOnOpen)
        return;
    FLaterError = nullptr;
    try {
        if (!Prepared() && !FTDSCommand->HasResultSet())
            ApplyCursorType();
        TSqlRecordSet::ExecCommand(iters, offset);
        FCommand->SetCommandType(FTDSCommand->HasResultSet() ? ctCursor : ctStatement);
    } catch (...) {
        if (FCommand->GetCommandType() != ctCursor)
            FCommand->SetCursorState(csInactive);
        throw;
    }
    if (FCommand->GetCommandType() != ctCursor)
        FCommand->SetCursorState(csInactive);
}

void TTDSRecordSet::InternalOpen(bool disableInitFields) {
    FLaterError = nullptr;
    FOpenFoundNoResult = nrNone;
    try {
        TSqlRecordSet::InternalOpen(disableInitFields);
    } catch (...) {
        // A failed open leaves the connection free for the next command.
        try {
            SkipResults();
        } catch (...) {
        }
        throw;
    }
}

void TTDSRecordSet::InternalInitFields() {
    if (!FExecuteOnOpen)
        FCommand->SetCommandType(ctCursor);
    const bool describe =
        FCommand->GetCommandType() == ctUnknown ||
        (FCommand->CommandFlag31() && FCommand->GetCursorState() < csExecuted && FExecuteOnOpen);
    if (!describe) {
        TSqlRecordSet::InternalInitFields();
        return;
    }
    // Run once only to describe the result.
    FTDSCommand->DescribeOnly = true;
    try {
        ExecCommand(1, 0);
    } catch (...) {
        FTDSCommand->DescribeOnly = false;
        throw;
    }
    FTDSCommand->DescribeOnly = false;
    FDescribing = true;
    try {
        TSqlRecordSet::InternalInitFields();
    } catch (...) {
        FDescribing = false;
        throw;
    }
    FDescribing = false;
    SkipResults();
    if (!Prepared())
        FCommand->SetCursorState(csInactive);
}

void TTDSRecordSet::InternalCreateFieldDescs() {
    TQvTablesInfo* tables = TablesInfo();
    TTDSCommandContext& context = Context();
    tables->BeginUpdate();
    try {
        const int32_t count = int32_t(context.FieldInfos().size());
        for (int32_t i = 0; i < count; ++i) {
            std::unique_ptr<TFieldDesc> fieldDesc = CreateFieldDesc();
            FillFieldDesc(fieldDesc, i);
            if (fieldDesc != nullptr)
                Fields().Add(fieldDesc.release());
        }
        if (Fields().Count() == 0) {
            SkipResults(&FNoResultRowsAffected);
            FOpenFoundNoResult = FDescribing ? nrDescribed : nrRan;
            DataAccessError(SNoRowsReturned);
        }
    } catch (...) {
        tables->EndUpdate();
        throw;
    }
    tables->EndUpdate();
    FFieldsShape = ShapeOf(context.FieldInfos());
    ParseTablesInfo();
}

std::vector<TTDSRecordSet::TColumnShape> TTDSRecordSet::ShapeOf(const TTDSFieldInfos& infos) {
    std::vector<TColumnShape> shape;
    shape.reserve(infos.size());
    for (const TTDSFieldInfo& info : infos)
        shape.push_back({info.TdsType, info.Length, info.Precision, info.Scale, info.IsHidden,
                         info.Collation.LcidLow, info.Collation.LcidHighAndFlags, info.Collation.SortId});
    return shape;
}

bool TTDSRecordSet::NeedInitFields() {
    if (TSqlRecordSet::NeedInitFields())
        return true;
    if (FTDSCommand == nullptr)
        return false;
    // A reply without a result leaves the fields as they are.
    const TTDSFieldInfos& infos = Context().FieldInfos();
    return !infos.empty() && ShapeOf(infos) != FFieldsShape;
}

void TTDSRecordSet::InternalClose() {
    // A background fetch reads the reply this close drains: it ends first.
    if (FTDSCommand != nullptr && FTDSCommand->NonBlocking() && BackgroundFetchRunning())
        BreakFetch();
    try {
        if (FTDSCommand != nullptr) {
            TTDSProtocol* protocol = Protocol();
            if (FTDSCommand->OpenNext()) {
                // Only this result's rows: what follows stays for OpenNextResult.
                FinishResult(true, false);
            } else if (protocol != nullptr && Context().PendingResults()) {
                // Bounded by the results of the reply: each round reads one to its end,
                // and the end of the data ends the drain whatever the reply announced.
                while (Context().PendingResults() && !protocol->Broken()) {
                    Context().ResumeResult();
                    FinishResult(true, true);
                    if (Context().PendingResults() && Context().ResponseComplete() &&
                        !Context().ReadStream().HasData()) {
                        protocol->MarkBroken();
                        throw ETDSProtocolError(TdsConsts::SMoreResultsAtReplyEnd);
                    }
                }
            } else {
                SkipResults();
            }
        }
    } catch (...) {
        if (FTDSCommand != nullptr) {
            FCommand->SetCursorState(csInactive);
            if (!Prepared())
                FCommand->SetCommandType(ctUnknown);
            FTDSCommand->ClearResults();
        }
        FFetchStarted = false;
        TSqlRecordSet::InternalClose();
        throw;
    }
    if (FTDSCommand != nullptr) {
        FCommand->SetCursorState(csInactive);
        if (!Prepared())
            FCommand->SetCommandType(ctUnknown);
        FTDSCommand->ClearResults();
    }
    FFetchStarted = false;
    TSqlRecordSet::InternalClose();
}

void TTDSRecordSet::Reopen() {
    SkipResults();
    FFetchStarted = false;
    TSqlRecordSet::Reopen();
}

// ---------------------------------------------------------------- fetch

void TTDSRecordSet::ResizeRowCells() {
    FRowCells.resize(FTDSCommand != nullptr ? Context().FieldInfos().size() : 0);
}

bool TTDSRecordSet::CanFetch(bool fetchBack) {
    if (!FFetchStarted) {
        FFetchStarted = true;
        FCursorFetchStarted = false;
        FLastFetchBack = false;
        if (IsServerCursor()) {
            if (IsDynamicCursor()) {
                FRecordCount = -1;
            } else if (IsStaticOrKeysetCursor()) {
                FRecordCount = int32_t(Context().RowsAffected());
                FFetchPositioned = true;
            }
        }
        FFetchRow = 1;
        FFetchType = 8;
        for (int i = 0; i < Fields().Count(); ++i) {
            auto* field = dynamic_cast<TSqlFieldDesc*>(Fields()[i]);
            if (field == nullptr || !field->FIsTimestamp)
                continue;
            if (auto* table = dynamic_cast<TSqlTableInfo*>(field->TableInfo))
                table->FMaxTimestamp = 0;
        }
    }
    ResizeRowCells();
    if (NoRowsToFetch())
        return false;
    return ReadFirstRow(FFetchRows, fetchBack) != 0;
}

bool TTDSRecordSet::FetchResultRow() {
    TTDSCommandContext& context = Context();
    try {
        return context.FetchRow(FRowCells, false);
    } catch (const ETDSError& e) {
        // The error came with the tokens read after the row, which is whole in the
        // cells: the result ends at it (the statement stopped there). Only the server's
        // own messages; a failed read leaves nothing to keep.
        if (!FKeepRowsBeforeError || e.severity_class == 0 || IsServerCursor() || FTDSCommand->OpenNext())
            throw;
        if (!FLaterError)
            FLaterError = std::current_exception();
        return true;
    }
}

int32_t TTDSRecordSet::ReadFirstRow(int32_t count, bool fetchBack) {
    int32_t result = 0;
    try {
        result = Protocol() != nullptr && FetchResultRow() ? count : 0;
    } catch (const Exception& e) {
        // A block's first row that did not come within the time-out: cancelled and told
        // as the block's later rows are.
        bool closed = false;
        const bool cancelled = CancelTimedOutReply(e, closed);
        RaiseIfTimedOut(e, cancelled, closed);
        throw;
    }
    if (result == 0)
        FinishFetch(fetchBack);
    return result;
}

void TTDSRecordSet::FetchBlockRows(PBlockHeader block, bool fetchBack, int32_t& rowsFetched) {
    rowsFetched = 0;
    TTDSCommandContext& context = Context();
    TBlockManager& bm = BlockMan();
    try {
        // The first row was read by ReadFirstRow: a block costs FetchRows - 1 further
        // reads at most, and the end is seen on the last row read.
        for (int32_t i = 0; i < block->ItemCount; ++i) {
            if (i > 0)
                FetchResultRow();
            void* record = TBlockManager::GetRecordPtr(bm.Slot(block, i));
            InitRecord(record);
            CreateComplexFields(record, true);
            ++rowsFetched;
            ReadRowValues(record, 0);
            if (!context.RowToken() || context.EndOfResult()) {
                if (!IsServerCursor()) {
                    FinishFetch(fetchBack);
                    FinishResult(true, false);
                    FCommand->SetCursorState(csFetched);
                }
                return;
            }
        }
        if (FSmartFetchState == sfDataByKey) {
            // A fetch by keys reads exactly one block.
            FinishResult(false, false);
            FCommand->SetCursorState(csFetched);
        }
    } catch (const Exception& e) {
        // Rows that stopped coming within the time-out: the request is cancelled as the
        // execution's own wait would cancel it, and the caller hears of the time-out in
        // the execution's words.
        bool closed = false;
        const bool cancelled = CancelTimedOutReply(e, closed);
        if (!cancelled) {
            try {
                FinishResult(false, false);
            } catch (...) {
            }
        }
        RaiseIfTimedOut(e, cancelled, closed);
        throw;
    } catch (...) {
        try {
            FinishResult(false, false);
        } catch (...) {
        }
        throw;
    }
}

bool TTDSRecordSet::CancelTimedOutReply(const Exception& failure, bool& closed) {
    TTDSProtocol* protocol = Protocol();
    if (FTDSCommand == nullptr || protocol == nullptr || IsServerCursor())
        return false;
    TProtocolLock lock(protocol);
    if (!FTDSCommand->CancelAbandonedReply(protocol, failure, &closed))
        return false;
    // Read to its end, or the connection closed: nothing of the reply is left to read.
    Context().ResetState();
    return true;
}

void TTDSRecordSet::RaiseIfTimedOut(const Exception& failure, bool cancelled, bool closed) {
    if (FTDSCommand == nullptr)
        return;
    // The server's error that came before the cancel's acknowledgement is the outcome.
    if (const std::exception_ptr answer = FTDSCommand->TakeAnsweredError(); answer && cancelled && !closed)
        std::rethrow_exception(answer);
    if (const std::unique_ptr<ETDSError> timedOut =
            FTDSCommand->TimedOutError(Protocol(), failure, cancelled, closed))
        timedOut->Raise();
}

void TTDSRecordSet::FinishFetch(bool fetchBack) {
    (void)fetchBack;
    TTDSCommandContext& context = Context();
    if (context.RowToken() && !context.EndOfResult())
        return;
    FTDSCommand->SetExecuted(true);
    context.ResetResultState();
    FCommand->SetCursorState(csFetched);
    ReadLaterResults();
}

void TTDSRecordSet::ReadLaterResults() {
    TTDSProtocol* protocol = Protocol();
    if (FTDSCommand == nullptr || protocol == nullptr || FTDSCommand->OpenNext() || IsServerCursor())
        return;
    TTDSCommandContext& context = Context();
    TProtocolLock lock(protocol);
    TTDSCellValues cells;
    // The results after this one are read to the reply's end and dropped, so that the
    // connection is free and an error of a later statement is not lost: the first such
    // error is kept for the caller, after whom the rest of the reply is still read.
    // Bounded by the reply: every round reads on in it, and every wait is bounded by
    // the receive time-out.
    while (!context.ResponseComplete() || context.ReadStream().HasData()) {
        try {
            cells.resize(context.FieldInfos().size());
            if (!context.FetchRow(cells, true))
                context.NextResult();
        } catch (const ETDSError& e) {
            // Only the server's own messages: a failed read leaves nothing to go on with
            // (a time-out cancels the rest of the request first).
            if (e.severity_class == 0) {
                bool closed = false;
                const bool cancelled = CancelTimedOutReply(e, closed);
                RaiseIfTimedOut(e, cancelled, closed);
                throw;
            }
            if (!FLaterError)
                FLaterError = std::current_exception();
        }
    }
    context.ResetState();
}

void TTDSRecordSet::DoAfterFetch() {
    TSqlRecordSet::DoAfterFetch();
    if (FTDSCommand != nullptr)
        FTDSCommand->CheckAdditionalConnection();
}

// ---------------------------------------------------------------- finishing a reply

void TTDSRecordSet::FinishResult(bool atEnd, bool noAttention) {
    if (FTDSCommand == nullptr)
        return;
    TTDSProtocol* protocol = Protocol();
    if (protocol == nullptr)
        return;
    TTDSCommandContext& context = Context();
    bool attention = false;
    std::exception_ptr failure;
    {
        TProtocolLock lock(protocol);
        auto* sessionContext = dynamic_cast<TTDS7CommandContext*>(&context);
        if (!context.RowToken()) {
            if (!atEnd && !context.ResponseComplete())
                context.SkipReply();
        } else if (protocol->IsMARS() && sessionContext != nullptr &&
                   sessionContext->SessionID() == TSMPSessionInfo::ClosedSessionId) {
            // The session a time-out closed took the rest of its reply with it: the rows
            // already received are dropped, and the connection goes on.
            context.ResetState();
        } else {
            try {
                // Under MARS too the server is asked to stop, on the statement's own
                // session: reading the rest away would wait for every row of a large result.
                attention =
                    !noAttention && !context.ResponseComplete() && !atEnd && protocol->SupportsAttention();
                if (attention)
                    context.SendAttention();
                ResizeRowCells();
                // Bounded by the rows the server sends before the end (or the attention's
                // acknowledgement), within the command time-out that the attention has
                // again; each read waits at most the receive time-out.
                while (context.FetchRow(FRowCells, true)) {
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        // The rest of the reply did not come within the time-out: the connection
        // still carries it and would stay busy with it for good. It is closed, so
        // the next request says the connection is not open.
        try {
            protocol->Disconnect();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    if (!Prepared() && protocol->IsReady())
        FTDSCommand->ReleaseAdditionalConnection(attention);
}

void TTDSRecordSet::SkipResults(int64_t* rowsAffected) {
    if (rowsAffected != nullptr)
        *rowsAffected = -1;
    if (FTDSCommand == nullptr || Protocol() == nullptr)
        return;
    TTDSCommandContext& context = Context();
    // Bounded by the results of the reply: each round ends at least one, and a result
    // that stopped at its end with a row mark left is dropped with the rest.
    for (;;) {
        FinishResult(false, false);
        if (context.ResponseComplete())
            break;
        if (context.RowToken() && context.EndOfResult())
            context.SkipReply();
    }
    if (rowsAffected != nullptr && context.RowsCounted())
        *rowsAffected = context.RowsAffected();
    context.ResetState();
}

// ---------------------------------------------------------------- values

int32_t TTDSRecordSet::AnsiLength(const TFieldDesc* field, int32_t byteCount) const {
    return IsFlaggedLongText(field) ? byteCount / 2 : byteCount;
}

int32_t TTDSRecordSet::WideLength(const TFieldDesc* field, int32_t byteCount) const {
    return IsFlaggedLongText(field) ? byteCount : byteCount * 2;
}

void TTDSRecordSet::ReadRowValues(void* record, int32_t row) {
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* field = Fields()[i];
        if (field->FieldDescKind() == fdkData && field->ActualFieldNo() != -1)
            ReadFieldValue(field, record, row);
    }
}

void* TTDSRecordSet::StoreAnsi(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                               int32_t& len) {
    const int32_t chars = AnsiLength(field, len);
    // The value never takes more than the field holds: a UTF-16 column read as 8-bit
    // text may need three bytes a character, which a field sized in characters has
    // no room for.
    int32_t maxBytes = Context().GetClientEncoding()->GetMaxByteCount(chars);
    if (field->DataType() == dtString || field->DataType() == dtStringByRef)
        maxBytes = std::min<int32_t>(maxBytes, field->Length());
    return Context().StoreAnsiValue(info, data, len, maxBytes, GetTrimFlag(field->Fixed()), field->Fixed(),
                                    StringHeap());
}

int32_t TTDSRecordSet::WideMaxBytes(const TFieldDesc* field, int32_t byteCount) const {
    const int32_t maxBytes = WideLength(field, byteCount);
    if (field->DataType() == dtWideString || field->DataType() == dtWideStringByRef)
        return std::min<int32_t>(maxBytes, int32_t(field->Length()) * 2);
    return maxBytes;
}

void* TTDSRecordSet::StoreWide(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                               int32_t& len) {
    return Context().StoreWideValue(info, data, len, WideMaxBytes(field, len), GetTrimFlag(field->Fixed()),
                                    field->Fixed(), StringHeap());
}

void TTDSRecordSet::ReadAnsiString(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                   void* dest, int32_t& len) {
    void* buffer = StoreAnsi(field, info, data, len);
    std::memcpy(dest, buffer, size_t(len) + 1);
    StringHeap().DisposeBuf(buffer);
}

void TTDSRecordSet::ReadAnsiStringByRef(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                        void* dest, int32_t& len) {
    memraw::WritePtr(dest, 0, StoreAnsi(field, info, data, len));
}

void TTDSRecordSet::ReadWideString(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                   void* dest, int32_t& len) {
    if (data != nullptr && len >= 1 && (info.TypeDetails == nullptr || !info.TypeDetails->IsAnsi)) {
        // UTF-16 from the wire goes straight into the record, cut and trimmed as the
        // stored copy would be: no string and no heap buffer for every value fetched.
        int32_t bytes = len;
        TTDSCommandContext::ClipLength(bytes, WideMaxBytes(field, len), false, field->Fixed());
        auto* out = static_cast<char16_t*>(dest);
        int32_t units = bytes / 2;
        for (int32_t i = 0; i < units; ++i)
            out[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
        if (GetTrimFlag(field->Fixed()))
            while (units > 0 && (out[units - 1] == u' ' || out[units - 1] == u'\0'))
                --units;
        out[units] = 0;
        len = units;
        return;
    }
    void* buffer = StoreWide(field, info, data, len);
    std::memcpy(dest, buffer, (size_t(len) + 1) * 2);
    StringHeap().DisposeBuf(buffer);
}

void TTDSRecordSet::ReadWideStringByRef(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                        void* dest, int32_t& len) {
    memraw::WritePtr(dest, 0, StoreWide(field, info, data, len));
}

void TTDSRecordSet::ReadFieldValue(TFieldDesc* field, void* record, int32_t row) {
    (void)row;
    TTDSCommandContext& context = Context();
    const int32_t index = field->ActualFieldNo();
    if (index < 0 || size_t(index) >= context.FieldInfos().size() || size_t(index) >= FRowCells.size())
        throw Exception(SFieldIndexOutOfRange);
    TTDSCellValue& cell = FRowCells[size_t(index)];
    const TTDSFieldInfo& info = context.FieldInfos()[size_t(index)];
    const uint8_t* data = cell.Data.empty() ? nullptr : cell.Data.data();
    int32_t len = int32_t(cell.Data.size());
    SetNull(field, record, cell.IsNull);

    void* lenPtr = nullptr;
    void* dest = GetFieldDataPtr(record, field, lenPtr);
    auto setLen = [lenPtr](int32_t value) {
        if (lenPtr != nullptr)
            memraw::Write<uint16_t>(lenPtr, 0, uint16_t(value));
    };
    // Fixed widths are checked against what arrived: a short value is a broken
    // reply, never a read past the cell.
    auto need = [len](int32_t width) {
        if (len < width)
            throw ETDSProtocolError(FormatArgs, TdsConsts::SBrokenPacketLength, width, len);
    };
    const uint16_t type = field->DataType();
    if (cell.IsNull) {
        // Null by-reference values hold no address; blobs and variants keep the empty
        // objects CreateComplexFields gave the record.
        if (type == dtStringByRef || type == dtWideStringByRef || type == dtVarBinaryByRef)
            memraw::WritePtr(dest, 0, nullptr);
        return;
    }
    // Only a row-version column can be one: the cast stays off every other value.
    auto* sqlField = info.IsTimestamp ? dynamic_cast<TSqlFieldDesc*>(field) : nullptr;
    if (sqlField != nullptr && sqlField->FIsTimestamp) {
        if (auto* table = dynamic_cast<TSqlTableInfo*>(sqlField->TableInfo)) {
            if (len != 8)
                throw Exception(FormatArgs, STimestampLength, len);
            RaiseMaxTimestamp(*table, data);
        }
    }
    switch (type) {
    case dtString:
        ReadAnsiString(field, info, data, dest, len);
        setLen(len);
        break;
    case dtStringByRef:
        ReadAnsiStringByRef(field, info, data, dest, len);
        setLen(len);
        break;
    case dtWideString:
        ReadWideString(field, info, data, dest, len);
        setLen(len);
        break;
    case dtWideStringByRef:
        ReadWideStringByRef(field, info, data, dest, len);
        setLen(len);
        break;
    case dtInt8:
    case dtUInt8:
        // One byte: the SQL record set keeps 8-bit integers in a one-byte slot.
        need(1);
        memraw::Write<uint8_t>(dest, 0, data[0]);
        break;
    case dtInt16:
    case dtUInt16:
        need(2);
        std::memcpy(dest, data, 2);
        break;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
        need(4);
        std::memcpy(dest, data, 4);
        break;
    case dtInt64:
    case dtUInt64:
        need(8);
        std::memcpy(dest, data, 8);
        break;
    case dtDouble:
        if ((field->SubDataType() & SubTypeDecimal) != 0) {
            memraw::Write<double>(dest, 0,
                                  TTDSCommandContext::NumericToDouble(info.Precision, info.Scale, data, len));
        } else if (len == 4) {
            // A narrower column mapped to a double: a REAL as its value (a FLTN of 4
            // bytes is a REAL too, whatever width its column declared), an INT as its
            // number.
            double value = 0;
            if (info.TdsType == TdsTypes::FLT4TYPE || info.TdsType == TdsTypes::FLTNTYPE ||
                info.TdsType == TdsTypes::FLT8TYPE) {
                float f;
                std::memcpy(&f, data, 4);
                value = f;
            } else {
                int32_t n;
                std::memcpy(&n, data, 4);
                value = n;
            }
            memraw::Write<double>(dest, 0, value);
        } else {
            need(8);
            std::memcpy(dest, data, 8);
        }
        break;
    case dtCurrency:
        memraw::Write<double>(dest, 0, TTDSCommandContext::MoneyToDouble(data, len));
        break;
    case dtDecimalCurrency:
        memraw::Write<int64_t>(
            dest, 0,
            (field->SubDataType() & SubTypeDecimal) != 0
                ? TTDSCommandContext::NumericToCurrency(info.Precision, info.Scale, data, len)
                : TTDSCommandContext::MoneyToCurrency(data, len));
        break;
    case dtDecimalBCD: {
        const TBcd bcd = TTDSCommandContext::NumericToBcd(info.Precision, info.Scale, data, len);
        std::memcpy(dest, &bcd, sizeof(TBcd));
        break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
        memraw::Write<double>(dest, 0,
                              TTDS7CommandContext::BytesToDateTime(info.TdsType, info.Scale, data, len));
        break;
    case dtSQLTimeStamp: {
        TSQLTimeStamp stamp{};
        TTDS7CommandContext::BytesToSQLTimeStamp(info.TdsType, info.Scale, data, len, stamp);
        std::memcpy(dest, &stamp, sizeof(stamp));
        break;
    }
    case dtSQLTimeStampOffset: {
        TSQLTimeStampOffset stamp{};
        TTDS7CommandContext::BytesToSQLTimeStampOffset(info.Scale, len, data, stamp);
        // The clock time of the value's own offset; the offset stays beside it.
        const TSQLTimeStamp local = SQLTimeStampOffsetToLocal(stamp);
        std::memcpy(&stamp, &local, sizeof(local));
        std::memcpy(dest, &stamp, sizeof(stamp));
        break;
    }
    case dtBoolean:
        need(1);
        memraw::Write<int16_t>(dest, 0, int16_t(data[0] != 0 ? -1 : 0));
        break;
    case dtFixedBinary:
    case dtVarBinary:
        len = std::min<int32_t>(len, field->Length());
        if (len > 0)
            std::memcpy(dest, data, size_t(len));
        setLen(len);
        break;
    case dtVarBinaryByRef: {
        len = std::min<int32_t>(len, field->Length());
        void* buffer = StringHeap().NewBuf(std::max(len, 1));
        if (len > 0)
            std::memcpy(buffer, data, size_t(len));
        memraw::WritePtr(dest, 0, buffer);
        setLen(len);
        break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXml: {
        TBlob* blob = GetBlob(field, record);
        Assert(blob != nullptr, "TTDSRecordSet.ReadFieldValue: a BLOB field without its blob");
        const TStoreBlobType kind =
            type == dtMemo || type == dtWideMemo ? (IsFlaggedLongText(field) ? sbWide : sbAnsi) : sbImage;
        const bool rollback = blob->RollbackEnabled();
        blob->DisableRollback();
        try {
            context.WriteBlobValue(cell.Data, blob, info.Collation, kind);
        } catch (...) {
            if (rollback)
                blob->EnableRollback();
            throw;
        }
        if (rollback)
            blob->EnableRollback();
        break;
    }
    case dtVariant: {
        auto* object = dynamic_cast<TVariantObject*>(GetObjectFromBuf(dest));
        Assert(object != nullptr, "TTDSRecordSet.ReadFieldValue: a variant field without its object");
        const Variant value = context.ReadColumnValue(cell);
        if (value.IsEmpty() || value.IsNull())
            SetNull(field, record, true);
        else
            object->SetValue(value);
        break;
    }
    case dtGuid: {
        need(int32_t(sizeof(TGUID)));
        TGUID guid;
        std::memcpy(&guid, data, sizeof(guid));
        const std::string text = GuidToStr(guid, GetGuidWithBraces());
        std::memcpy(dest, text.data(), text.size());
        static_cast<uint8_t*>(dest)[text.size()] = 0;
        setLen(int32_t(text.size()));
        break;
    }
    default:
        break;
    }
}

bool TTDSRecordSet::IsFieldChanged(TFieldDesc* field, void* oldRecord, void* newRecord) {
    (void)oldRecord;
    if (field->IsBlob()) {
        TBlob* blob = GetBlob(field, newRecord);
        return blob != nullptr && blob->CanRollback();
    }
    return CompareFields(oldRecord, newRecord, field, TCompareOptions{coOrdinalCompare}) != 0;
}

} // namespace tessaly
