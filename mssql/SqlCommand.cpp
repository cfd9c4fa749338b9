#include "mssql/SqlCommand.h"

#include <algorithm>
#include <limits>

#include "dataset/MemDataBlob.h"
#include "mssql/MSClasses.h"
#include "mssql/MSConsts.h"
#include "mssql/MSParser.h"
#include "runtime/CLRStringBuilder.h"
#include "runtime/QvFunctions.h"
#include "runtime/QvSQLParser.h"
#include "runtime/RtlAssert.h"

namespace tessaly {

namespace {

constexpr int32_t lxQuestion = 21;
// Words of the lexer that the server does not reserve.
constexpr int32_t lxLimit = 128;
constexpr int32_t lxLock = 129;
constexpr int32_t lxRelease = 143;
constexpr int32_t lxReturning = 144;
constexpr int32_t lxSavepoint = 147;
constexpr int32_t lxConflict = 163;

bool IsOutWord(const std::string& lexem) {
    std::string lower;
    for (const char c : lexem)
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lower == "out" || lower == "output";
}

void ConfigureScan(TSQLParser& parser) {
    parser.SetOmitBlank(false);
    parser.SetOmitComment(true);
    parser.SetQuotedString(true);
    parser.SetDecSeparator('.');
}

// The greater even split of `iters` not above `limit`, when one of at least a fifth
// of the limit exists; otherwise the limit itself.
int32_t EvenBatchSize(int32_t iters, int32_t limit) {
    if (limit > 1 && limit < iters) {
        const int32_t d = GetSmallPrimeDivisor(iters, limit);
        if (d > 1 && d >= limit / 5)
            return d;
    }
    return limit;
}

} // namespace

TSqlCommand::~TSqlCommand() {
    // The worker uses this command: it ends before anything of the command goes.
    FExecThread.reset();
}

// ---------------------------------------------------------------------------
// SQL text

TParsedSQLType TSqlCommand::DialectStatementType(int32_t code) const {
    return code == lxMerge ? qtMerge : qtUnknown;
}

void TSqlCommand::ScanParamSuffix(AnsiStringBuilder& builder, TSQLParser* parser, TParamDesc* param) {
    if (param == nullptr)
        return;
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    while (code == lcBlank) {
        builder.Append(lexem);
        code = parser->GetNext(lexem);
    }
    if (code != lcEnd && IsOutWord(lexem))
        param->SetParamType(pdInputOutput);
    parser->StepBack();
}

bool TSqlCommand::SkipParamMarker(int32_t code, int32_t prevCode, char marker) {
    (void)code;
    if (marker != ':')
        return false;
    // No parameter follows a name without a blank or an operator between them: the
    // colon ends the name as a label, and a statement may follow at once ("l8:SELECT
    // 2" is no parameter named SELECT). The words of the lexer that the server does not
    // reserve may name a label too; a reserved word (SELECT:a) may not, and a marker
    // after it stays one.
    switch (prevCode) {
    case lcIdent:
    case lxLimit:
    case lxLock:
    case lxMinus:
    case lxOffset:
    case lxRelease:
    case lxReturning:
    case lxSavepoint:
    case lxConflict:
    case lxFirst:
    case lxCall:
    case lxGo:
    case lxReplace:
        return true;
    default:
        return false;
    }
}

bool TSqlCommand::IsDMLStatement() {
    return TQvCommand::IsDMLStatement() || ParsedSQLType() == qtMerge;
}

// ---------------------------------------------------------------------------
// Batches

int32_t TSqlCommand::GetMaxBatchSize() {
    const TJmParamsInfo& info = ParamsInfo();
    const int32_t occurrences = info.Count();
    int64_t max = occurrences > 0 ? MaxBatchParams / occurrences : MaxBatchParams;
    bool valuesRow = false;
    int64_t length = 0;
    int32_t otherRows = 0;
    if (TMSSQLCommandHelper::RepeatedPart(SQL(), ParsedSQLType(), info, valuesRow, length, otherRows)) {
        // The rows the statement lists after the repeated one are in every batch too.
        if (valuesRow)
            max = std::min<int64_t>(max, std::max<int64_t>(MaxValuesRows - otherRows, 0));
        // The text goes out as UTF-16, two bytes at most for each byte of UTF-8, and
        // each marker as a parameter name of up to six characters ("@p1999").
        const int64_t perSet = 2 * (length + int64_t(occurrences) * 5);
        const int64_t limit = MaxBatchTextBytes();
        if (perSet > 0 && limit > 0)
            max = std::min<int64_t>(max, limit / perSet);
    }
    return int32_t(max);
}

int32_t TSqlCommand::GetBatchIters(int32_t iters) {
    const int32_t max = GetMaxBatchSize();
    if (max > iters)
        return iters;
    return EvenBatchSize(iters, max);
}

std::string TSqlCommand::GetBatchSQL(const std::string&, TParsedSQLType, TJmParamsInfo&, int32_t) {
    Assert(false, "TSqlCommand.GetBatchSQL");
    return std::string();
}

void TSqlCommand::ScanFinalSQLMarkers() {
    // The final text holds a "?" for each marker and no other "?" outside strings
    // and comments (a "?" that named no parameter was written as ":"), so each one
    // is an occurrence, bound to the parameter of its index. Scanning it with the
    // marker rules instead would drop a "?" before ";" or "=".
    ParamsInfo().Clear();
    const std::string& sql = SQL();
    std::unique_ptr<TSQLParser> parser = GetParserClass().Create(sql);
    ConfigureScan(*parser);
    std::string lexem;
    int32_t index = 0;
    for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        if (code != lxQuestion)
            continue;
        const auto start = static_cast<int32_t>(parser->GetPrevPos()) + 1;
        TParamDesc* param = index < Params().Count() ? Params().GetItem(index) : nullptr;
        AddParamInfo("p" + IntToStr(index), start, start + 1, param);
        ++index;
    }
}

int64_t TSqlCommand::BatchCommandRowsAffected(TQvCommand* batch) {
    auto* sqlBatch = dynamic_cast<TSqlCommand*>(batch);
    Assert(sqlBatch != nullptr, "TSqlCommand.BatchCommandRowsAffected");
    // A count above 2^63 - 1 comes as an unsigned value: it is the most a sum can hold,
    // not the "no count" of a negative number.
    Variant value;
    int64_t rows = 0;
    if (sqlBatch->GetProp(propRowsAffected, value) && !value.IsEmpty() && !value.IsNull())
        rows = value.VType() == varUInt64 ? std::numeric_limits<int64_t>::max() : value.AsInt64();
    sqlBatch->SetRowsAffected(0);
    return rows > 0 ? rows : 0;
}

namespace {

// The rows of the chunks add up to at most 2^63 - 1: a sum past it stays there instead
// of wrapping into a negative "no count".
int64_t AddRows(int64_t sum, int64_t rows) {
    return sum > std::numeric_limits<int64_t>::max() - rows ? std::numeric_limits<int64_t>::max()
                                                            : sum + rows;
}

} // namespace

namespace {

int64_t ValueBytes(const Variant& value) {
    if (const std::string* text = value.AnsiPtr())
        return 2 * int64_t(text->size());
    if (const std::u16string* wide = value.WidePtr())
        return 2 * int64_t(wide->size());
    if (const TVarArray* array = value.ArrayPtr())
        return int64_t(array->ElementCount() * array->ElementSize());
    if (value.VType() == varObjectRef)
        if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value)))
            return 2 * int64_t(blob->GetSize());
    return 16;
}

} // namespace

int64_t TSqlCommand::BatchSetBytes(int32_t index) {
    // The call's statement and declarations, in UTF-16, with room for the names the
    // markers become and the guard around it.
    int64_t bytes = 2 * int64_t(SQL().size()) + 768;
    for (int32_t i = 0; i < Params().Count(); ++i) {
        TParamDesc* param = Params().GetItem(i);
        bytes += 3 * 48 * 2;
        if (index < param->GetArraySize())
            bytes += ValueBytes(*param->GetItemPtr(index));
    }
    return bytes;
}

int32_t TSqlCommand::FitBatchSets(int32_t first, int32_t count) {
    const int64_t limit = MaxBatchTextBytes();
    if (limit <= 0) {
        for (int32_t index = first; index < first + count; ++index)
            ReadyBatchSet(index);
        return count;
    }
    int64_t bytes = 0;
    int32_t fit = 0;
    while (fit < count) {
        // A set's values are in the parameters from here on (the one that does not fit
        // goes first in the next request).
        ReadyBatchSet(first + fit);
        const int64_t set = BatchSetBytes(first + fit);
        if (fit > 0 && bytes + set > limit)
            break;
        bytes += set;
        ++fit;
    }
    return std::max(fit, 1);
}

void TSqlCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
    TQvCommand* batch = GetBatchCommand();
    Assert(batch != nullptr, "TSqlCommand.ExecuteBatch");
    // The rows go out through the batch command: its waits are bounded as this one's.
    batch->SetProp(propCommandTimeout, Variant(FCommandTimeout));
    ScanFinalSQLMarkers();
    int32_t size = GetBatchIters(iters);
    if (size <= iters)
        size = EvenBatchSize(iters, size);
    SetRowsAffected(0);
    if (size < 2) {
        // One execution a row; each adds the rows it affected.
        for (int32_t i = 0; i < iters; ++i) {
            TQvCommand::InternalExecuteBatch(1, i + offset);
            ReleaseBatchSets(i + offset, 1);
            SetRowsAffected(AddRows(GetRowsAffected(), BatchCommandRowsAffected(batch)));
            // A set that goes alone carries no check of the levels: the server is asked.
            if (!BatchTransactionStands() || !BatchLevelStands(BatchTranLevel()))
                throw Exception(MSConsts::SBatchTransactionEnded);
        }
        return;
    }
    int32_t prev = batch->GetPrepared() ? BatchChunk() : 0;
    SetBatchDone(0);
    // The count of sets a request holds by its parameters and texts; their values
    // count too, so a request of long values holds fewer.
    const int32_t most = size;
    try {
        for (int32_t done = 0; done < iters; done += size) {
            size = FitBatchSets(done + offset, std::min(most, iters - done));
            batch->SetProp(propBatchIters, Variant(size));
            batch->SetProp(propBatchOffset, Variant(done + offset));
            if (size != prev) {
                if (batch->GetPrepared())
                    batch->Unprepare();
                batch->SetSQL(GetBatchSQL(SQL(), ParsedSQLType(), ParamsInfo(), size));
                batch->SetProp(propBatchIters, Variant(size));
                batch->SetProp(propBatchOffset, Variant(done + offset));
                SetBatchChunk(size);
            }
            if (UsePreparedBatch() && !batch->GetPrepared())
                batch->Prepare();
            try {
                batch->Execute();
            } catch (const Exception& e) {
                // The request's own check of the levels found them fallen: the error of
                // the call, whatever the server made of it.
                if (e.Message() == MSConsts::SBatchTransactionEnded)
                    throw Exception(MSConsts::SBatchTransactionEnded);
                throw;
            }
            ReleaseBatchSets(done + offset, size);
            SetRowsAffected(AddRows(GetRowsAffected(), BatchCommandRowsAffected(batch)));
            // A request's later calls ran only while the transaction stood; a request of
            // one set carries no check of the levels, so the server is asked, as after a
            // set that goes alone.
            if (!BatchTransactionStands() || (size == 1 && !BatchLevelStands(BatchTranLevel())))
                throw Exception(MSConsts::SBatchTransactionEnded);
            SetBatchDone(BatchDone() + size);
            prev = size;
        }
    } catch (...) {
        try {
            if (UsePreparedBatch() && !GetPrepared() && batch->GetPrepared())
                batch->Unprepare();
        } catch (...) {
        }
        throw;
    }
    if (UsePreparedBatch() && !GetPrepared() && batch->GetPrepared())
        batch->Unprepare();
}

// ---------------------------------------------------------------------------
// Properties

bool TSqlCommand::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propExecuted:
        SetExecuted(value.AsBoolean());
        return true;
    case propDescribeParams:
        FDescribeParams = value.AsBoolean();
        return true;
    case propCheckDecimalPrecision:
        FCheckDecimalPrecision = value.AsBoolean();
        return true;
    case propCommandTimeout:
        FCommandTimeout = value.AsInteger();
        return true;
    case propNonBlocking:
        FNonBlocking = value.AsBoolean();
        return true;
    default:
        return TQvCommand::SetProp(prop, value);
    }
}

bool TSqlCommand::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propRowsAffected: {
        const int64_t rows = GetRowsAffected();
        value = Variant(rows == -1 ? static_cast<int64_t>(0) : rows);
        return true;
    }
    case propExecuted:
        value = Variant(Executed());
        return true;
    case propDescribeParams:
        value = Variant(FDescribeParams);
        return true;
    case propCheckDecimalPrecision:
        value = Variant(FCheckDecimalPrecision);
        return true;
    case propCommandTimeout:
        value = Variant(FCommandTimeout);
        return true;
    case propNonBlocking:
        value = Variant(FNonBlocking);
        return true;
    default:
        return TQvCommand::GetProp(prop, value);
    }
}

// ---------------------------------------------------------------------------
// Execution

void TSqlCommand::ExecuteAsync() {
    FreeExecThread();
    {
        std::lock_guard<std::mutex> guard(FExecErrorLock);
        FExecError.reset();
    }
    auto thread = std::make_unique<TSqlThreadWrapper>(this, [this] { RunExecute(); });
    thread->OnException = [this](TObject* sender, Exception& e, bool& fail) {
        DoExecException(sender, e, fail);
    };
    thread->OnTerminate = [this](TObject* sender) { DoExecTerminate(sender); };
    FExecThread = std::move(thread);
    FExecThread->Start();
}

void TSqlCommand::DoExecTerminate(TObject* sender) {
    auto* thread = static_cast<TQvThreadWrapper*>(sender);
    // Kept before the end handler runs: the caller waiting for the end must hear
    // the failure, and EndExecute may raise one of its own.
    if (const Exception* e = thread->PendingException()) {
        std::lock_guard<std::mutex> guard(FExecErrorLock);
        FExecError = e->Clone();
    }
    try {
        EndExecute(thread->PendingException());
    } catch (const Exception& e) {
        std::lock_guard<std::mutex> guard(FExecErrorLock);
        if (!FExecError)
            FExecError = e.Clone();
    }
}

bool TSqlCommand::WaitForExecution(uint32_t timeoutMs) {
    if (FExecThread) {
        if (!FExecThread->WaitForFinish(timeoutMs))
            return false;
        FreeExecThread();
    }
    std::unique_ptr<Exception> error;
    {
        std::lock_guard<std::mutex> guard(FExecErrorLock);
        error = std::move(FExecError);
    }
    if (error)
        error->Raise();
    return true;
}

void TSqlCommand::FreeExecThread() {
    if (!TQvThreadWrapper::Release(FExecThread, StopTimeoutMs))
        throw Exception(QvThreadConsts::STimeoutExpired);
}

void TSqlCommand::BreakExec() {
    if (FNonBlocking && FExecThread) {
        FreeExecThread();
        return;
    }
    BreakServerLocked();
}

void TSqlCommand::BreakServerLocked() {
    TLockGuard guard(FBreakLock);
    SetBreakRequested(true);
    if (Executing())
        BreakServer();
}

void TSqlCommand::EndExecute(const Exception* e) {
    struct TClearFlags {
        TSqlCommand* Command;
        ~TClearFlags() {
            Command->SetExecuting(false);
            Command->SetBreakRequested(false);
        }
    } clearFlags{this};
    // The core's one after-execute handler hears every execution's outcome.
    if (AfterExecuteBatch)
        AfterExecuteBatch(e == nullptr);
}

void TSqlCommand::DoExecException(TObject*, Exception&, bool&) {
    RaiseAbstract();
}

void TSqlCommand::RunExecute() {
    RaiseAbstract();
}

void TSqlCommand::BreakServer() {
    RaiseAbstract();
}

int64_t TSqlCommand::GetRowsAffected() {
    RaiseAbstract();
}

void TSqlCommand::SetRowsAffected(int64_t) {
    RaiseAbstract();
}

bool TSqlCommand::UseDecimalCurrency() const {
    return TQvCommand::UseDecimalCurrency() ||
           (GetConnection() != nullptr && GetConnection()->UseDecimalCurrency());
}

bool TSqlCommand::UseDecimalBCD() const {
    const bool bcd =
        TQvCommand::UseDecimalBCD() || (GetConnection() != nullptr && GetConnection()->UseDecimalBCD());
    if (FCheckDecimalPrecision)
        return bcd;
    return bcd && !TQvCommand::UseDecimalCurrency();
}

void TSqlCommand::SplitProcNumber(std::string& name, std::string& number) {
    number.clear();
    if (name.find(';') == std::string::npos)
        return;
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9')
        --i;
    if (i > 0 && name[i - 1] == ';') {
        number = name.substr(i);
        name.erase(i - 1);
    }
}

} // namespace tessaly
