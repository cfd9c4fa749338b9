#pragma once
// The TDS commands: one SQL statement or procedure call of a SQL Server connection.
//
// TTDSCommand is the state machine every TDS command shares: it prepares a statement
// on the server and releases it again (a release that finds the connection busy is
// left with the protocol, which sends it before its next request), executes it at
// once or hands the wait for the reply to the SQL layer's asynchronous processor,
// refuses a connection whose previous reply is still being read (or borrows a second
// connection when the connection allows it), and cancels a running request with an
// attention. The wire work belongs to its command context.
//
// TTDS7Command chooses the request of an execution (SQL batch, sp_executesql, the
// prepared handle, a call by name), copies its parameters into the context before
// every request, and writes the rows of table-valued parameters.
//
// Every wait for the server is bounded by the command's time-out: it becomes the
// protocol's receive time-out before each request.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "mssql/MSClasses.h"
#include "mssql/MSConnection.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/SqlCommand.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsClasses.h"
#include "tds/TdsProcParamCache.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

class TProcedureRows;

// Command property codes of the TDS 7 command.
constexpr int32_t propNotification = 1034;
constexpr int32_t propNotificationMessage = 1035;
constexpr int32_t propNotificationService = 1036;
constexpr int32_t propNotificationTimeout = 1037;
constexpr int32_t propNoServerCursor = 1038;
constexpr int32_t propOutputStream = 1043;

// RPC procedure ids of the prepared-statement procedures.
constexpr int32_t TdsProcPrepare = 11;
constexpr int32_t TdsProcExecute = 12;
constexpr int32_t TdsProcUnprepare = 15;

// Reads a cancelled reply up to its acknowledgement; the first server error in it goes to
// `answer` (the reading goes on), a failure of the stream is raised.
void ReadToAcknowledgement(TTDSCommandContext& context, std::exception_ptr& answer);
// Rounds of server errors a cancelled reply may raise before its acknowledgement.
constexpr int32_t MaxAnsweredErrorRounds = 64;

// What the cancel of a reply whose wait ran out came to.
struct TReplyCancel {
    // Not acknowledged in time, or not sent: `close` ended the connection.
    bool Closed = false;
    // The server's error that came before the acknowledgement: the request's answer.
    std::exception_ptr Answer;
};
// Cancels the reply `context` was reading when its wait ran out, the one sequence of a
// statement, a description and a transaction request: back to the start of the token the
// wait cut, the reply marked open again (the context's own mark too under MARS), the
// attention sent (on the context's session under MARS) and the rest read to its
// acknowledgement within the time-out the attention has. Where any of it fails the
// session is in no known state: `close` ends the connection, told whether the attention
// was about to go (false: the reply could not be taken up again, nothing was sent).
// The caller judges beforehand whether the failure is a wait that may be cancelled, and
// afterwards what it raises.
TReplyCancel CancelReply(TTDSCommandContext& context, TTDSProtocol& protocol,
                         const std::function<void(bool tried)>& close);

class TTDSCommand : public TSqlCommand {
    TESSALY_CLASS(TTDSCommand, TSqlCommand)
public:
    // Stops a non-blocking execution's worker first (it reads this object), then
    // releases a prepared statement.
    ~TTDSCommand() override;

    // ---- the state machine
    void Prepare() override;
    void Unprepare() override;
    bool GetPrepared() override { return FPrepared; }
    // Runs the statement and leaves the reply at its first stop (a row or the end of
    // the reply); a record set's command keeps a described result open for fetching.
    void Execute() override;
    void SetConnection(TQvConnection* value) override;
    void EndExecute(const Exception* e) override;
    // The reply of a non-blocking execution, read on the processor's thread.
    void RunExecute() override;
    // A server error of that execution goes to the connection's error handler.
    void DoExecException(TObject* sender, Exception& e, bool& fail) override;
    // A non-blocking execution's worker waits inside a read from the server, which
    // stopping it cannot cut short, and stopped between packets it would leave the
    // rest of the reply on the connection: the server is asked to stop, and the
    // worker reads the reply to its acknowledgement and ends by itself (within
    // StopTimeoutMs), leaving the connection ready for the next request.
    void BreakExec() override;
    // Cancels the running request with one attention; safe from another thread.
    void BreakServer() override;
    int64_t GetRowsAffected() override;
    void SetRowsAffected(int64_t value) override;
    // 65,536 packets of the size the session agreed on.
    int64_t MaxBatchTextBytes() override;
    // Forgets the reply state; a record set calls it when it closes.
    virtual void ClearResults();
    // After a wait for the reply that timed out: asks the server to stop and reads the
    // rest to its acknowledgement within the same time-out, leaving the connection ready
    // for the next request, or closes the connection when that fails. False, doing
    // nothing, for any other failure.
    // closed, when given, tells whether the connection had to be closed.
    bool CancelAbandonedReply(TTDSProtocol* protocol, const Exception& failure, bool* closed = nullptr);
    // The error a wait that ran out of this command's time-out raises in place of the
    // transport's own (whose text is the socket's), saying so and what became of the
    // request: cancelled, or the connection closed. Null for any other failure, and for
    // a wait bounded by the session's deadline (the login's set-up), which the login
    // words itself.
    std::unique_ptr<ETDSError> TimedOutError(TTDSProtocol* protocol, const Exception& failure, bool cancelled,
                                             bool closed);
    // Reads the rest of the reply, rows skipped, so that errors after the first result
    // still raise and the connection is free afterwards.
    void DrainReply();

    // ---- hooks of the TDS 7 command and of later requests
    using TSqlCommand::DescribeParams;
    virtual void SetParamValue(int32_t idx, int32_t itemIdx, const Variant& value);
    virtual void BeforePrepare() {}
    virtual void DoExecute();
    // Describing a call's or a query's result ahead of its execution: nothing here, so
    // a record set learns the columns from the execution itself (as it does for every
    // procedure call; Prepare never describes one).
    virtual void DescribeProcCall() {}
    virtual void DescribeResultSet() {}
    virtual int32_t GetUnpreparedHandle() { return -1; }
    virtual void DescribeParams(bool flag) { (void)flag; }
    // The parameter repeats a name an earlier one has: the request declares and sends
    // only the first, so its own type and value are never used.
    bool RepeatsAName(int32_t index);
    virtual int32_t GetPrepareProcID();
    virtual int32_t GetUnprepareProcID();
    // Copies the command's state into the context before a request.
    virtual void InitContext();
    virtual std::unique_ptr<TTDSCommandContext> CreateContext();

    // ---- connection
    // The protocol of the connection the command runs on; null without one.
    TTDSProtocol* GetProtocol() const;
    // The reply described a result (columns arrived).
    bool HasResultSet() const;
    // Moves the command to a second connection when its own one is still reading
    // another command's reply, or finishes that reply, or refuses.
    void UseAdditionalConnection();
    // Gives a borrowed connection back; keep: it saw an attention and is not reused.
    void ReleaseAdditionalConnection(bool keep);
    // Drops the connector's spare connection once it is no longer needed.
    void CheckAdditionalConnection();
    TQvConnection* BaseConnection() const { return FBaseConnection; }

    // ---- procedure-call texts
    bool CheckProcCall(const std::string& text) const;
    void ParseProcName(std::string& name, const std::string& text, bool& isPlainCall);

    // ---- parameters
    TParamDesc* InsertParam(int32_t index, const std::string& name, TParamDirection direction,
                            uint16_t dataType, const Variant& value);
    void DeleteParams(int32_t index, int32_t count);
    static bool IsOutputBlobParam(TParamDesc* param);
    // Targets of the context's parameter callbacks.
    void ParamSetNull(int32_t idx, int32_t itemIdx, bool value);
    Variant* ParamGetValue(int32_t idx, int32_t itemIdx);
    TSharedObject* ParamGetObject(int32_t idx, int32_t itemIdx);
    bool ParamIsObject(int32_t idx, int32_t itemIdx);

    // ---- state
    TTDSCommandContext& Context() const { return *FContext; }
    int32_t OwnRequest() const { return FOwnRequest; }
    // The server's error a cancel read before its acknowledgement (once).
    std::exception_ptr TakeAnsweredError() { return std::exchange(FAnsweredError, nullptr); }
    void SetOwnRequest(int32_t kind) { FOwnRequest = kind; }
    bool Prepared() const { return FPrepared; }
    int32_t StatementHandle() const { return FStatementHandle; }
    bool IsProcCall() const { return FIsProcCall; }
    // Set by a record set while it only needs the result's description.
    bool DescribeOnly = false;
    // The procedure a call by name runs.
    std::string ProcName;
    // The next execution is a procedure's parameter description.
    bool DescribeProcParams = false;

protected:
    TTDSCommand() = default;
    void Init() override;
    // Locks the protocol of the connection in use (after UseAdditionalConnection) and
    // unlocks the original one; refuses a busy connection.
    TTDSProtocol* LockProtocol();
    void SetPrepared(bool value) { FPrepared = value; }
    void SetStatementHandle(int32_t value) { FStatementHandle = value; }
    void SetIsProcCall(bool value) { FIsProcCall = value; }

private:
    TQvConnection* FBaseConnection = nullptr;
    // The borrowed connection while the command runs on one.
    std::unique_ptr<TMSSQLConnection> FAdditionalConnection;
    TCriticalSection FConnectionLock;
    std::unique_ptr<TTDSCommandContext> FContext;
    // The error of the driver's own request past its time-out on a MARS session that
    // carried no cancel: a batch that may have changed the transaction closes the
    // connection, as its outcome is not known; nullptr for a read, whose statement's text
    // stands.
    std::unique_ptr<ETDSError> OwnRequestOutcomeUnknown(TTDSProtocol* protocol);
    // The server's error the last CancelAbandonedReply read before the acknowledgement.
    std::exception_ptr FAnsweredError;
    // The last CancelAbandonedReply closed the connection before any cancel went out.
    bool FClosedUncancelled = false;
    // The kind (TOwnRequestKind) of the driver's own request the command carries, or -1
    // for a caller's statement.
    int32_t FOwnRequest = -1;
    int32_t FStatementHandle = -1;
    bool FPrepared = false;
    bool FIsProcCall = false;
};

// ---- TDS 7

class TTDS7ParamDesc : public TMSParamDesc {
    TESSALY_CLASS(TTDS7ParamDesc, TMSParamDesc)
public:
    static TParamDescClass ClassRef() { return &TParamDesc::New<TTDS7ParamDesc>; }

    bool Omitted = false;
    // Sent without its name, by position: a parameter of a procedure the server could not
    // describe, whose names are not known.
    bool Positional = false;
    // The user type of a DATETIMN parameter (22: smalldatetime).
    uint32_t DateTimeUserType = 0;
    bool TypeDescribed = false;
    uint16_t DescribedDataType = 0;
};

class TTDS7Command : public TTDSCommand {
    TESSALY_CLASS(TTDS7Command, TTDSCommand)
public:
    static TCommandClass ClassRef() { return TQvCommand::ClassOf<TTDS7Command>(); }

    TSQLInfoClass GetSQLInfoClass() const override { return TMSSQLInfo::ClassRef(); }
    TSQLParserClass GetParserClass() const override;
    TParamDescClass GetParamDescClass() const override { return TTDS7ParamDesc::ClassRef(); }
    std::unique_ptr<TQvMapRules> CreateMapRules() const override;
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;
    // The statement as written: an array execution sends every set as a call of
    // sp_executesql of its own, several in one request (Tds7Requests.cpp).
    std::string GetBatchSQL(const std::string& sql, TParsedSQLType parsedType, TJmParamsInfo& paramsInfo,
                            int32_t iters) override;
    // Every statement runs once per set that way, whatever its words.
    bool CanExecuteBatch() override { return true; }
    // A request's calls are all run, whatever an earlier one raised: the sets of one
    // array execution take effect together or not at all (Tds7Command.cpp).
    bool NeedBatchTransaction() override;
    // The sets one request carries: 2,100 parameters in all, within the batch size.
    int32_t GetMaxBatchSize() override;
    bool BatchTransactionStands() override;
    // The levels the unit's transaction stands at: 1 for one the unit began, or for the
    // session's announced one while no statement since may have nested a level; the
    // server's @@TRANCOUNT otherwise.
    int64_t BatchUnitLevel(const TBatchUnit& unit) override;
    // The server's @@TRANCOUNT, asked.
    bool BatchLevelStands(int64_t level) override;
    // A transaction the server announced it began since the unit opened.
    bool TransactionBeganAnew() override;
    bool UndoFailureTells() override;
    // The undo has the command time-out of its own, not what is left of the call's: a
    // call whose time-out a request spent still rolls its work back.
    void RunUndo(const std::function<void()>& undo) override;
    // Array execution sends each request by sp_executesql: preparing first would cost
    // a round trip more than it saves.
    bool UsePreparedBatch() override { return false; }
    bool NeedBatchSavepoint() override { return NeedBatchTransaction(); }
    void ClearResults() override;
    void DoExecute() override;
    void InitContext() override;
    std::unique_ptr<TTDSCommandContext> CreateContext() override;
    int32_t GetPrepareProcID() override { return TdsProcPrepare; }
    // Description of results and parameters by the server (Tds7Describe.cpp).
    void DescribeProcCall() override;
    void DescribeResultSet() override;
    void DescribeParams(bool recreate) override;
    // Procedures called by name and their parameters as the server reports them, and
    // the description helpers (Tds7Describe.cpp).
    // The parameters come from the session's description of the procedure when it has
    // one; else the server describes it, and the session keeps that for later calls.
    void CreateProcCall(std::string& sql, const std::string& name, bool needDescribe) override;
    // The server's description of ProcName's parameters (the rows of its parameter
    // rowset): asked of the current database, of master when useMaster, of tempdb for a
    // temporary procedure; writtenDatabase receives the database the name gave.
    // `guarded`: asked in one request that calls the describing procedure only where
    // the server holds it, so that its absence costs no error (which a server may answer
    // by ending the transaction); `lacking` tells that it was absent.
    TTDSProcParamRows FetchProcParamRows(bool useMaster, std::string& writtenDatabase, bool guarded,
                                         bool& lacking);
    // Makes the command's parameters those the rows describe.
    void ReadProcParamRows(const TTDSProcParamRows& rows);
    void ReadUndeclaredParams(const TProcedureRows& rows, bool recreate);
    // The older servers' parameter types: column i of the describe-only select types
    // parameter i.
    void TakeParamTypesFromColumns(const TTDSFieldInfos& columns);
    int32_t GetUnprepareProcID() override { return TdsProcUnprepare; }
    // A failed call of a procedure the session's description was used for drops that
    // description: the procedure may have changed since, and the next call asks again.
    void EndExecute(const Exception* e) override;
    bool ForgetKeptProcParams() override;
    void SetProcArgumentCount(int32_t count) override { FProcArgumentCount = count; }

    // The rest of a table-valued parameter's TYPE_INFO and its rows.
    void WriteTableParamValue(int32_t idx, TTDSWriteMemoryStream& ws);

    // ---- server cursors (sp_cursoropen and its companions)
    // Each operation puts its fixed parameters in front of the command's own and
    // removes them again, also when the request fails.
    // Opens a cursor of CursorType over the SQL text; CursorType then follows what
    // the server granted, and the rows affected become the cursor's row count.
    virtual void OpenCursor();
    // CursorOpen stays set when the request fails, so a later close tries again.
    virtual void CloseCursor();
    virtual void SetCursorOption(int32_t option, int32_t value);
    // The reply stops at its first row, which the context's FetchRow reads. The
    // information fetch (0x100) answers the position and row count in rowNum and
    // nRows; other fetch types leave them unchanged. Status 1 raises.
    virtual int32_t FetchCursor(int32_t fetchType, int32_t& rowNum, int32_t& nRows);
    // Row 1 of the fetch buffer (the row fetched last); status 1 raises.
    virtual void DeleteCursorRow();
    // The command's own parameters after the fixed ones carry the row's columns, by
    // name.
    virtual void InsertCursorRow(const std::string& tableName);
    virtual void UpdateCursorRow(const std::string& tableName);
    // Positions the cursor on row 1 of its fetch buffer again.
    virtual void RefreshCursorRow();

    TTDS7CommandContext& Context7() const { return static_cast<TTDS7CommandContext&>(Context()); }

    std::string DescribeSchema;
    std::string DescribeProcName;
    int32_t DescribeOverload = 0;
    bool NoServerCursor = false;
    bool Notification = false;
    std::string NotificationMessage;
    std::string NotificationService;
    int32_t NotificationTimeout = 0;
    TMSCursorType CursorType = ctDefaultResultSet;
    int32_t CursorHandle = 0;
    bool CursorOpen = false;

protected:
    friend class TQvCommand; // Create<T>
    TTDS7Command() = default;

private:
    TTDSProtocol* UnitProtocol();
    // The server's count of begun transactions when the batch unit opened.
    uint64_t FBatchBegins = 0;
    bool FBatchBeginsKnown = false;
    int32_t SendCursorRequest(int32_t procID, uint16_t optionFlags, int32_t fixedCount);
    // The parameters of ProcName: the session's description or the server's.
    void DiscoverProcParams();
    // The call text and database of the last CreateProcCall with a description, whose
    // failure drops it.
    std::string FDescribedCall;
    std::string FDescribedDatabase;
    // The parameters of the last CreateProcCall came from what the session kept.
    bool FDescribedFromKept = false;
    int32_t FProcArgumentCount = 0;
    void ChangeCursorRow(int32_t opType, int32_t rowNum, const std::string& tableName);
};

// ---- type mapping of parameters and columns

constexpr uint16_t TdsDataTypeCount = 42;
// The TDS type byte a parameter of the data type goes out as at the TDS version; 0
// when the type cannot be sent (also for codes beyond the table).
uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion);
// The user type sent with it.
uint32_t DataTypeToUserType(uint16_t dataType);
// The data type of a received TDS type byte (dtUnknown for types without one).
uint16_t TdsTypeToDataType(uint8_t tdsType);

} // namespace tessaly
