#pragma once
// The SQL family's command, the base of the TDS commands.
//
// It scans the SQL text itself: ":name", ":@name" and "?" markers become "?", each
// occurrence is recorded with its position in the final text, OUT after a marker
// makes the parameter an input-output one, and the statement type is found also in
// text without markers (MERGE included). Array execution runs in batches within the
// server's bounds on a request: at most 2000 parameter values, at most 1000 rows in the
// one VALUES of an INSERT, and a text the server's batch size takes; split evenly
// where a small-prime divisor allows, each batch text prepared once per batch size. Execution may run on a
// worker thread (non-blocking mode); the flags the worker and the caller share are atomics.
//
// The TDS command supplies the abstract operations: RunExecute, BreakServer,
// DoExecException, the rows-affected counter, GetPrepared and the batch text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dataset/QvAccess.h"
#include "dataset/QvParamDesc.h"
#include "mssql/SqlClasses.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

// Property ids of the SQL family's command and record set.
constexpr int32_t propRowsAffected = 9;
constexpr int32_t propExecuted = 29;
constexpr int32_t propStoredProc = 31;
constexpr int32_t propDescribeParams = 40;
constexpr int32_t propOpenNext = 43;
constexpr int32_t propCheckDecimalPrecision = 44;
constexpr int32_t propCommandTimeout = 92;
constexpr int32_t propNonBlocking = 95;
// The command carries one of the driver's own requests (a level read, a levels batch,
// a pool's return): a reply the server ended before it acknowledged the cancel answered
// the request, and the request is done.
constexpr int32_t propOwnRequest = 98;

class AnsiStringBuilder;
class TSQLParser;

class TSqlCommand : public TQvCommand {
    TESSALY_CLASS(TSqlCommand, TQvCommand)
public:
    // Every batch holds at most this many parameter values: the server takes 2100 in a
    // request, the statement and its declarations among them.
    static constexpr int32_t MaxBatchParams = 2000;
    // The parameters the server takes in one request.
    static constexpr int32_t MaxRequestParams = 2100;
    // The server compiles no INSERT whose VALUES lists more rows than this.
    static constexpr int32_t MaxValuesRows = 1000;
    // The server's batch size with its default packet size of 4096 bytes: 65,536 packets.
    static constexpr int64_t DefaultMaxBatchTextBytes = int64_t(65536) * 4096;

    ~TSqlCommand() override;

    // ---- SQL text
    // Statement types are read also from a text without markers; MERGE is data
    // modification.
    bool ParsesTextWithoutMarkers() const override { return true; }
    TParsedSQLType DialectStatementType(int32_t code) const override;
    // Copies the blanks after a marker; "OUT" (or "OUTPUT") there makes the parameter
    // an input-output one. The word itself is read again by the scan.
    void ParseParamSuffix(AnsiStringBuilder& builder, TSQLParser* parser, TParamDesc* param) override {
        ScanParamSuffix(builder, parser, param);
    }
    virtual void ScanParamSuffix(AnsiStringBuilder& builder, TSQLParser* parser, TParamDesc* param);
    // A colon right after a name ends a label ("l8:", the target of GOTO l8): no
    // parameter, whatever follows it.
    bool SkipParamMarker(int32_t code, int32_t prevCode, char marker) override;
    bool IsDMLStatement() override;
    TTableInfoClass GetTableInfoClass() const override { return TSqlTableInfo::ClassRef(); }

    // ---- batches
    int32_t GetBatchIters(int32_t iters) override;
    // The batched array execution under the core's transaction handling.
    void InternalExecuteBatch(int32_t iters, int32_t offset) override;
    using TQvCommand::GetBatchSQL;
    // The text of one batch of `iters` rows; the TDS command builds it.
    virtual std::string GetBatchSQL(const std::string& sql, TParsedSQLType parsedType,
                                    TJmParamsInfo& paramsInfo, int32_t iters);
    virtual bool UsePreparedBatch() { return true; }
    // The most parameter sets one batch takes: 2000 divided by the number of marker
    // occurrences (2000 without markers), at most 1000 where the sets become the rows
    // of one VALUES, and no more than MaxBatchTextBytes of batch text.
    virtual int32_t GetMaxBatchSize();
    // Whether the transaction the sets run in still stands after a request of them.
    virtual bool BatchTransactionStands() { return true; }
    // The longest batch text the server takes, in bytes of its UTF-16 form.
    virtual int64_t MaxBatchTextBytes() { return DefaultMaxBatchTextBytes; }
    // The bytes set `index` takes in a request: its values at most as long as their
    // UTF-16 form, its call's text and declarations.
    virtual int64_t BatchSetBytes(int32_t index);
    // Of `count` sets from `first`, as many (one at least) as one request holds within
    // MaxBatchTextBytes, their values counted.
    int32_t FitBatchSets(int32_t first, int32_t count);

    // ---- state and properties
    TCursorState GetCursorState() override { return FCursorState.load(std::memory_order_acquire); }
    void SetCursorState(TCursorState value) override { FCursorState.store(value, std::memory_order_release); }
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;

    // ---- execution
    // Runs RunExecute on a new worker; the previous one is freed first. Raises
    // "Timeout expired" when the previous worker did not end in StopTimeoutMs.
    void ExecuteAsync();
    // The end of a non-blocking execution: EndExecute with the worker's exception
    // copy (null after success), which the command keeps for WaitForExecution.
    void DoExecTerminate(TObject* sender);
    // Waits up to timeoutMs for a non-blocking execution to end: false when it has
    // not. Once it has, the worker is freed and the execution's error, if any, is
    // raised here (once). Without a running execution it answers at once.
    bool WaitForExecution(uint32_t timeoutMs);
    // Stops and frees the worker of a non-blocking execution, waiting at most
    // StopTimeoutMs ("Timeout expired" otherwise). A descendant whose RunExecute uses
    // its own members calls it in its destructor.
    void FreeExecThread();
    TSqlThreadWrapper* ExecThread() const { return FExecThread.get(); }
    static constexpr uint32_t DefaultStopTimeoutMs = 30000;
    uint32_t StopTimeoutMs = DefaultStopTimeoutMs;
    // Stops a running execution: a blocking one by asking the server, a
    // non-blocking one by stopping its worker.
    virtual void BreakExec();
    // Asks the server to stop the running execution (BreakServer), one caller at a
    // time and under BreakLock; nothing when none runs.
    void BreakServerLocked();
    // The end of an execution, e null on success: the after-execute handler hears
    // the outcome, then the executing and break flags are cleared whatever it does.
    virtual void EndExecute(const Exception* e);
    virtual void DoExecException(TObject* sender, Exception& e, bool& fail);
    virtual void RunExecute();
    virtual void BreakServer();
    // Rows affected by the last execution; -1 when there is no count.
    virtual int64_t GetRowsAffected();
    virtual void SetRowsAffected(int64_t value);

    // The record set wraps each block fetch in these while non-blocking.
    void LockFetch() {
        if (FNonBlocking)
            FFetchLock.Enter();
    }
    void UnlockFetch() {
        if (FNonBlocking)
            FFetchLock.Leave();
    }

    // Decimal columns: the command's own flag or its connection's.
    bool UseDecimalCurrency() const;
    bool UseDecimalBCD() const;

    // "dbo.proc;2" gives "dbo.proc" and "2"; a name without ";digits" at its end
    // stays, with an empty number.
    static void SplitProcNumber(std::string& name, std::string& number);

    // Fields the TDS layer reads and writes. The flags are shared with the worker
    // of a non-blocking execution.
    bool Executed() const { return FExecuted.load(std::memory_order_acquire); }
    void SetExecuted(bool value) { FExecuted.store(value, std::memory_order_release); }
    bool Executing() const { return FExecuting.load(std::memory_order_acquire); }
    void SetExecuting(bool value) { FExecuting.store(value, std::memory_order_release); }
    bool BreakRequested() const { return FBreakRequested.load(std::memory_order_acquire); }
    void SetBreakRequested(bool value) { FBreakRequested.store(value, std::memory_order_release); }
    bool OpenNext() const { return FOpenNext; }
    void SetOpenNext(bool value) { FOpenNext = value; }
    bool DescribeParams() const { return FDescribeParams; }
    bool CheckDecimalPrecision() const { return FCheckDecimalPrecision; }
    int32_t CommandTimeout() const { return FCommandTimeout; }
    bool OwnedByRecordSet() const { return FOwnedByRecordSet; }
    void SetOwnedByRecordSet(bool value) { FOwnedByRecordSet = value; }
    bool NonBlocking() const { return FNonBlocking; }
    TCriticalSection& FetchLock() { return FFetchLock; }

protected:
    TSqlCommand() = default;
    // Held by BreakServerLocked for the whole of its check and send: an execution that
    // takes it before it lets go of what a cancel would send through knows that no
    // cancel is under way, and that none starts before it is done.
    TCriticalSection& BreakLock() { return FBreakLock; }
    // Rebuilds the occurrences of the final text, where every "?" is a marker.
    void ScanFinalSQLMarkers();

private:
    int64_t BatchCommandRowsAffected(TQvCommand* batch);

    bool FOpenNext = false;
    bool FDescribeParams = false;
    std::atomic<bool> FExecuted{false};
    bool FCheckDecimalPrecision = false;
    std::atomic<TCursorState> FCursorState{csInactive};
    int32_t FCommandTimeout = 0;
    bool FOwnedByRecordSet = false;
    bool FNonBlocking = false;
    TCriticalSection FFetchLock;
    TCriticalSection FBreakLock;
    std::atomic<bool> FBreakRequested{false};
    std::atomic<bool> FExecuting{false};
    std::unique_ptr<TSqlThreadWrapper> FExecThread;
    // The error of the last non-blocking execution, until WaitForExecution raises it.
    std::unique_ptr<Exception> FExecError;
    std::mutex FExecErrorLock;
};

} // namespace tessaly
