#pragma once
// The driver-neutral transaction, command, connection and connector that the SQL
// Server and TDS classes build on.
//
// A command turns the caller's SQL into the text sent to the server: named (":a",
// ":@a") and positional ("?") markers become "?", one parameter descriptor per
// marker, with the position of each recorded. It classifies the statement and runs
// array-bound batches under a transaction or savepoint of its own. A connection owns
// its transport options, internal transaction, naming rules and one cached idle
// internal command, and handles connection loss: the error handler may ask for a
// reconnect, and the retries are bounded in count and time.
//
// Options go through the integer-keyed SetProp/GetProp of each class; a class
// answers its own ids and passes the others to its parent. Passwords are readable
// through GetProp and copied by Assign (reconnect and the pool need them) but never
// appear in an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/QvParamDesc.h"
#include "dataset/QvProps.h"
#include "dataset/QvSQLInfo.h"
#include "dataset/QvTransaction.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

namespace QvAccessConsts {
constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
constexpr const char* SOperationNotSupported = "Operation is not supported by the database";
constexpr const char* SInTransaction = "Can't perform operation on active transaction";
constexpr const char* SNotInTransaction = "Can't perform operation on inactive transaction";
constexpr const char* SInvalidBatchOperation = "The SQL statement is not allowable for a bulk operation";
constexpr const char* SInvalidBatchParameters = "Invalid batch parameters count";
constexpr const char* SBatchUndoFailed = "%s (the driver's rollback of the parameter sets failed: %s)";
constexpr const char* SBatchTransactionReplaced =
    "the transaction the parameter sets ran in ended at the server during the call and another began: the "
    "sets' work in that one was rolled back";
constexpr const char* SAbstractMethod = "Abstract method called";
} // namespace QvAccessConsts

class TQvConnection;
class TQvCommand;
class TQvTransaction;
class TQvRecordSet;
class TQvMetaData;
class TQvLoader;

// Class references of the metadata and loader classes of a driver.
using TQvMetaDataClass = std::unique_ptr<TQvMetaData> (*)();
using TQvLoaderClass = std::unique_ptr<TQvLoader> (*)();

// Class reference of a record-set class: a new record set of that class.
using TQvRecordSetFactory = std::unique_ptr<TQvRecordSet> (*)();
// Frees a record set where its class is known, so that holders need not see it.
struct TQvRecordSetDeleter {
    void operator()(TQvRecordSet* recordSet) const;
};

[[noreturn]] void RaiseInvalidProp(const char* operation, int32_t prop);
[[noreturn]] void RaiseAbstract();

// ---- transaction ------------------------------------------------------------------

enum TQvTransactionAction : uint8_t { taCommit = 0, taRollback = 1 };

// The connections that take part in a transaction; references only.
class TQvConnections {
public:
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TQvConnection* GetItem(int32_t index) const;
    int32_t IndexOf(const TQvConnection* connection) const;
    void Add(TQvConnection* connection) { FItems.push_back(connection); }
    void Delete(int32_t index) { FItems.erase(FItems.begin() + index); }

private:
    std::vector<TQvConnection*> FItems;
};

using TTransactionClass = std::unique_ptr<TQvTransaction> (*)();

class TQvTransaction : public TObject {
    TESSALY_CLASS(TQvTransaction, TObject)
public:
    TQvTransaction() = default;
    template <class T> static std::unique_ptr<TQvTransaction> New() { return std::make_unique<T>(); }
    static TTransactionClass ClassRef() { return &TQvTransaction::New<TQvTransaction>; }

    virtual bool AddConnection(TQvConnection* connection);
    virtual bool RemoveConnection(TQvConnection* connection);
    virtual bool SetProp(int32_t prop, const Variant& value);
    virtual bool GetProp(int32_t prop, Variant& value);
    virtual bool GetInTransaction() { return FInTransaction; }
    virtual bool GetInTransaction(bool) { return GetInTransaction(); }
    // Whether the server session holds a transaction: this one, or one the session's own
    // SQL began beside it (which Rollback ends too).
    virtual bool SessionInTransaction() { return GetInTransaction(); }
    // As SessionInTransaction, asking the server where what was announced may not tell
    // (a transaction a server began without announcing it).
    virtual bool SessionHoldsTransaction() { return SessionInTransaction(); }
    // After a statement that failed in the transaction: whether the transaction is still
    // open at the server, which may have ended it without announcing it (a trigger's
    // ROLLBACK); one that ended is forgotten, so the next statement begins another.
    virtual bool ConfirmOpen() { return GetInTransaction(); }
    // Whether the session's server may end the transaction for a COMMIT or ROLLBACK
    // statement without announcing it (one not known to announce it is taken as one).
    virtual bool EndsMayGoUnannounced() { return false; }
    virtual void AssignState(TQvTransaction& source) { FInTransaction = source.FInTransaction; }
    virtual void StartTransaction();
    virtual void Commit();
    virtual void Rollback();
    // Ends the transaction by `action` and begins the next one at once; a driver whose
    // server takes both in one request overrides it.
    virtual void Restart(TQvTransactionAction action);
    // Ends every level the session holds, by `action`, whatever the server announced of
    // them: the switch to autocommit commits them. The base ends what it knows of.
    virtual void EndEveryLevel(TQvTransactionAction action) {
        if (SessionInTransaction())
            action == taCommit ? Commit() : Rollback();
    }
    // A session about to go back to its pool: no level of a transaction stays open and it
    // is in its login's database again, whatever its server announced or its reset does.
    virtual void EndForReturn() {
        if (SessionInTransaction())
            Rollback();
    }
    virtual void Savepoint(const std::string& name);
    virtual void ReleaseSavepoint(const std::string& name);
    virtual void RollbackToSavepoint(const std::string& name);
    virtual void Reset() { FInTransaction = false; }

    void Lock() { FLock.Enter(); }
    void Unlock() { FLock.Leave(); }
    void CheckActive();
    void CheckInactive();

    TQvConnections& Connections() { return FConnections; }
    TQvIsolationLevel IsolationLevel() const { return FIsolationLevel; }
    bool TransactionOption() const { return FTransactionOption; }
    // This transaction holds no statement's work yet (begun for a statement being
    // prepared, or by commit() or rollback()): its owner says so before each statement.
    bool HoldsNoWork() const { return FHoldsNoWork; }
    void SetHoldsNoWork(bool value) { FHoldsNoWork = value; }
    // The begin about to be made is of the transaction statements run in with autocommit
    // off, after which the level may be read (EndsMayGoUnannounced): a begin that can learn
    // the server's way with statement ends at no cost does so.
    bool LearnsStatementEnds() const { return FLearnsStatementEnds; }
    void SetLearnsStatementEnds(bool value) { FLearnsStatementEnds = value; }

protected:
    void SetInTransaction(bool value) { FInTransaction = value; }

private:
    TCriticalSection FLock;
    bool FInTransaction = false;
    bool FHoldsNoWork = false;
    bool FLearnsStatementEnds = false;
    TQvConnections FConnections;
    TQvIsolationLevel FIsolationLevel = ilReadCommitted;
    bool FTransactionOption = false;
};

// ---- command ------------------------------------------------------------------------

enum TCursorState : uint8_t {
    csInactive = 0,
    csOpen = 1,
    csParsed = 2,
    csPrepared = 3,
    csBound = 4,
    csExecuteFetchAll = 5,
    csExecuting = 6,
    csExecuted = 7,
    csFetching = 8,
    csFetchingAll = 9,
    csFetched = 10
};

enum TParsedSQLType : uint8_t {
    qtUnparsed = 0,
    qtUnknown = 1,
    qtSelect = 2,
    qtCursor = 3,
    qtInsert = 4,
    qtUpdate = 5,
    qtDelete = 6,
    qtInsertReturning = 7,
    qtUpdateReturning = 8,
    qtExecuteBlock = 9,
    qtCreate = 10,
    qtDrop = 11,
    qtCallProc = 12,
    qtSelectProc = 13,
    qtSelectInto = 14,
    qtDeleteReturning = 15,
    qtInsertOnConflict = 16,
    qtUpdateOrInsert = 17,
    qtInsertOnConflictReturning = 18,
    qtCopyIn = 19,
    qtCopyOut = 20,
    qtMerge = 21
};

enum TCommandType : uint8_t { ctUnknown, ctStatement, ctCursor };

using TBoolProc = std::function<void(bool value)>;
using TCommandClass = std::unique_ptr<TQvCommand> (*)();

class AnsiStringBuilder;

class TQvCommand : public TObject {
    TESSALY_CLASS(TQvCommand, TObject)
public:
    ~TQvCommand() override;
    TQvCommand(const TQvCommand&) = delete;
    TQvCommand& operator=(const TQvCommand&) = delete;

    // Builds through Init, so that a descendant's set-up takes part.
    template <class T> static std::unique_ptr<TQvCommand> Create() {
        std::unique_ptr<TQvCommand> command(new T());
        command->Init();
        return command;
    }
    template <class T> static TCommandClass ClassOf() { return &TQvCommand::Create<T>; }

    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    virtual void ParseParamSuffix(AnsiStringBuilder& builder, TSQLParser* parser, TParamDesc* param);
    // True when the marker (':' or '?') before the lexeme of `code`, read after a lexeme
    // of `prevCode`, is no parameter in the dialect: it is copied as it stands.
    virtual bool SkipParamMarker(int32_t code, int32_t prevCode, char marker);
    virtual void CreateBatchCommand();
    virtual void GetBatchSQL(std::string& text, int32_t iters, int32_t offset);
    virtual int32_t GetBatchIters(int32_t iters) { return iters; }
    // Whether the statement may run as one array execution of several sets.
    virtual bool CanExecuteBatch() { return IsDMLStatement(); }
    // What an array execution opened to take effect whole: its own transaction, or a
    // savepoint in the one that runs (which stays locked meanwhile).
    struct TBatchUnit {
        TQvTransaction* Transaction = nullptr;
        bool Locked = false;
        bool Began = false;
        // The open transaction was announced by the server (else the server was asked).
        bool Announced = false;
        std::string Savepoint;
        // What went wrong undoing the unit's work (its rollback failed, or the
        // transaction it ran in had been replaced): told beside the call's own error.
        std::string UndoFailure;
        // The levels the session held in the unit (BatchUnitLevel; 0: not told).
        int64_t Level = 0;
        TBatchUnit() = default;
        TBatchUnit(const TBatchUnit&) = delete;
        TBatchUnit& operator=(const TBatchUnit&) = delete;
        // A unit never ended (its end could not be sent) leaves the transaction unlocked.
        ~TBatchUnit();
    };
    // Opens the unit: a transaction of its own when none runs and needTransaction, a
    // savepoint when one runs and needSavepoint.
    void BeginBatchUnit(TBatchUnit& unit, bool needTransaction, bool needSavepoint);
    // Commits the unit's own transaction after success; after a failure rolls it back, or
    // back to the savepoint, raising nothing of its own. A commit that fails rolls the
    // unit's transaction back and raises its error. Ends the unit either way.
    void EndBatchUnit(TBatchUnit& unit, bool succeeded);
    // The rollback of a failed unit's work (EndBatchUnit's, inside RunUndo).
    void Undo(TBatchUnit& unit);
    // Runs Undo inside RunUndo; its failure, where it tells, goes to the unit's UndoFailure.
    void UndoTelling(TBatchUnit& unit);
    virtual bool NeedBatchTransaction() { return false; }
    virtual bool NeedBatchSavepoint() { return false; }
    // The count of transaction levels the session holds inside an open unit (the one
    // the unit began, or the caller's it keeps a savepoint in); 0 without a transaction
    // or where the count cannot be told. A set that ends the transaction, or commits one
    // of those levels, leaves fewer.
    virtual int64_t BatchUnitLevel(const TBatchUnit& unit) {
        (void)unit;
        return 0;
    }
    // Whether the session still holds at least `level` transaction levels (true for a
    // level of 0 or where the count cannot be told).
    virtual bool BatchLevelStands(int64_t level) {
        (void)level;
        return true;
    }
    // Raises `cause` with the unit's UndoFailure beside its text, when there is one.
    static void RaiseWithUndoFailure(const Exception& cause, const TBatchUnit& unit);
    static void RaiseWithUndoFailure(const Exception& cause, const std::string& undoFailure);
    // Whether the server began another transaction since the unit opened (the unit's
    // then ended: a set's COMMIT or ROLLBACK and BEGIN).
    virtual bool TransactionBeganAnew() { return false; }
    // Whether a failed undo of the unit is news beside the call's error: the session
    // still runs (a broken one ends its transaction by ending).
    virtual bool UndoFailureTells();
    // Runs the undo of a failed unit: the cleanup of the call's failure, as a cancel is,
    // it may keep a bound of its own rather than what the failure left of the call's.
    virtual void RunUndo(const std::function<void()>& undo) { undo(); }
    virtual void InternalExecuteBatch(int32_t iters, int32_t offset);
    virtual TTableInfoClass GetTableInfoClass() const { return TQvTableInfo::ClassRef(); }
    virtual TSQLInfoClass GetSQLInfoClass() const { return TSQLInfo::ClassRef(); }
    virtual TSQLParserClass GetParserClass() const;
    virtual TParamDescClass GetParamDescClass() const { return TParamDesc::ClassRef(); }
    virtual std::unique_ptr<TQvMapRules> CreateMapRules() const { return std::make_unique<TQvMapRules>(); }
    virtual void Prepare() { SetCursorState(csPrepared); }
    virtual void Unprepare();
    virtual bool GetPrepared() { RaiseAbstract(); }
    virtual void Execute() { RaiseAbstract(); }
    virtual void ExecuteBatch(int32_t iters, int32_t offset);
    virtual void ResetExecution() {}
    virtual void SetConnection(TQvConnection* value) { FConnection = value; }
    virtual void SetTransaction(TQvTransaction*) {}
    virtual TQvTransaction* GetTransaction() { return nullptr; }
    virtual TCursorState GetCursorState() { RaiseAbstract(); }
    virtual void SetCursorState(TCursorState) { RaiseAbstract(); }
    virtual void SetSQL(const std::string& value);
    virtual void ParseSQL(std::string& result, const std::string& sql, TParamDescs* params,
                          const std::string& prefix);
    // Whether ParseSQL also scans a text without markers, for its statement type.
    virtual bool ParsesTextWithoutMarkers() const { return false; }
    // The statement type a dialect's own keyword starts (MERGE); qtUnknown for others.
    virtual TParsedSQLType DialectStatementType(int32_t) const { return qtUnknown; }
    virtual void ParseSQLType();
    virtual void ParseSQLType(const std::string& text);
    virtual bool IsDMLStatement();
    // Makes the command call the stored procedure `name`: `sql` receives the call text
    // with ":" markers; with `needDescribe` the parameters come from the server.
    virtual void CreateProcCall(std::string& sql, const std::string& name, bool needDescribe) {
        (void)sql;
        (void)name;
        (void)needDescribe;
        RaiseAbstract();
    }
    // After CreateProcCall: drops the parameters it took from what the session kept of the
    // procedure, which may be older than the procedure, so that the next CreateProcCall asks
    // the server. False when they came from the server just now.
    virtual bool ForgetKeptProcParams() { return false; }
    // The number of arguments the next CreateProcCall's call binds: a procedure whose
    // parameters the server cannot describe is called with that many inputs.
    virtual void SetProcArgumentCount(int32_t count) { (void)count; }
    virtual bool GetFlagQuery() { return false; }
    virtual bool IsArrayTypeAllowed(uint16_t dataType) { return dataType < dtVariant; }
    virtual TParamDesc* AddParam(TParamDescs* params = nullptr);
    virtual TObject* GetObjectRef() { return nullptr; }
    [[noreturn]] virtual void UnsupportedOperation(const std::string& value);
    virtual bool SetProp(int32_t prop, const Variant& value);
    virtual bool GetProp(int32_t prop, Variant& value);
    virtual void ReleaseResult() {}

    TQvConnection* GetConnection() const { return FConnection; }
    TSQLInfo* GetSQLInfo();
    TQvCommand* GetBatchCommand() const { return FBatchCommand.get(); }
    void AddParamInfo(const std::string& name, int32_t startPos, int32_t endPos, TParamDesc* param);
    void ParseSQLParam(AnsiStringBuilder& builder, TSQLParser* parser, TParamDescs* params, char leftQuote,
                       char rightQuote, const std::string& prefix, int32_t prevCode, int32_t markerIndex);
    void ReparseSQL();
    void ClearParams() { FParams.Clear(); }

    const std::string& SQL() const { return FSQL; }
    const std::string& UserSQL() const { return FUserSQL; }
    TParsedSQLType ParsedSQLType() const { return FParsedSQLType; }
    TParamDescs& Params() { return FParams; }
    TJmParamsInfo& ParamsInfo() { return FParamsInfo; }
    TQvCommand* ParentCommand() const { return FParentCommand; }
    TObject* Owner() const { return FOwner; }
    void SetOwner(TObject* value) { FOwner = value; }
    bool ParamCheck() const { return FParamCheck; }
    bool SkipSQLParsing() const { return FSkipSQLParsing; }
    bool CommandFlag5() const { return FCommandFlag5; }
    bool CommandFlag21() const { return FCommandFlag21; }
    bool CommandFlag31() const { return FCommandFlag31; }
    bool BatchFlag() const { return FBatchFlag; }
    // Whether the array execution under way runs in the transaction its unit opened or
    // found: only then may a set rely on one standing.
    bool BatchInTransaction() const { return FBatchInTransaction; }
    // The levels the array execution under way found its unit at (BatchUnitLevel); 0
    // outside one.
    int64_t BatchTranLevel() const { return FBatchTranLevel; }
    void SetBatchFlag(bool value) { FBatchFlag = value; }
    bool UseDecimalCurrency() const { return FUseDecimalCurrency; }
    bool UseDecimalBCD() const { return FUseDecimalBCD; }
    int32_t BatchIters() const { return FBatchIters; }
    int32_t BatchOffset() const { return FBatchOffset; }
    int32_t BatchChunk() const { return FBatchChunk; }
    void SetBatchChunk(int32_t value) { FBatchChunk = value; }
    int32_t BatchDone() const { return FBatchDone; }
    void SetBatchDone(int32_t value) { FBatchDone = value; }
    TBoolProc AfterExecuteBatch;
    // Puts set `index`'s values into the parameters just before a request takes it,
    // where the caller converts the sets a request at a time (so that a call's memory
    // is bounded by one request, not by its sets); unset when every set's values are
    // in before the call. ReadyBatchSet calls it; ReleaseBatchSets lets the values of
    // sets sent go again.
    std::function<void(int32_t index)> BatchSetValues;
    void ReadyBatchSet(int32_t index) {
        if (BatchSetValues)
            BatchSetValues(index);
    }
    void ReleaseBatchSets(int32_t first, int32_t count);
    // Whether the statement returns a result set; the driver's command sets it.
    TCommandType GetCommandType() const { return FCommandType; }
    void SetCommandType(TCommandType value) { FCommandType = value; }
    bool TrimFixedChar() const { return FTrimFixedChar; }
    void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }

protected:
    TQvCommand() = default;
    // The set-up the constructor cannot do (it may call virtuals).
    virtual void Init() {}
    void SetParsedSQLType(TParsedSQLType value) { FParsedSQLType = value; }

private:
    std::unique_ptr<TSQLInfo> FSQLInfo;
    TQvCommand* FParentCommand = nullptr;
    std::unique_ptr<TQvCommand> FBatchCommand;
    TObject* FOwner = nullptr;
    TQvConnection* FConnection = nullptr;
    std::string FSQL;
    std::string FUserSQL;
    TParsedSQLType FParsedSQLType = qtUnparsed;
    TParamDescs FParams;
    TJmParamsInfo FParamsInfo;
    bool FCommandFlag5 = false;
    bool FParamCheck = true;
    bool FSkipSQLParsing = false;
    bool FCommandFlag21 = false;
    bool FBatchFlag = false;
    bool FBatchInTransaction = false;
    int64_t FBatchTranLevel = 0;
    bool FUseDecimalCurrency = false;
    bool FUseDecimalBCD = false;
    int32_t FBatchIters = 1;
    int32_t FBatchOffset = 0;
    int32_t FBatchChunk = 0;
    int32_t FBatchDone = 0;
    bool FCommandFlag31 = false;
    TCommandType FCommandType = ctUnknown;
    bool FTrimFixedChar = false;
};

// ---- connection ------------------------------------------------------------------

enum TConnLostCause : uint8_t {
    clUnknown,
    clExecute,
    clOpen,
    clRefresh,
    clApply,
    clServiceQuery,
    clTransStart,
    clConnectionApply,
    clConnect
};
enum TTimeKind : uint8_t { tkLocal = 0, tkUTC = 1 };

using TErrorProc = std::function<void(Exception& e, bool& fail, bool& reconnect, bool& reexecute,
                                      int32_t reconnectAttempt, TConnLostCause& connLostCause)>;
using TInfoMessageProc = std::function<void(Exception& e)>;
using TReconnectProc = std::function<void()>;
using TConnectProc = std::function<void()>;
using TGetPooledConnection = std::function<TQvConnection*()>;
using TQvErrorProc = std::function<void(Exception& e, bool& fail)>;

// Raised by DoError after a successful reconnect when the handler asked for the
// failed operation to run again.
class EFailOver : public Exception {
public:
    explicit EFailOver(TConnLostCause cause) : Exception(std::string(1, '\0')), FConnLostCause(cause) {}
    TESSALY_EXCEPTION(EFailOver, Exception)
    TConnLostCause ConnLostCause() const { return FConnLostCause; }

private:
    TConnLostCause FConnLostCause;
};

// Where a connection goes back to; the connection pool implements it.
class TQvConnectionPoolBase : public TObject {
    TESSALY_CLASS(TQvConnectionPoolBase, TObject)
public:
    // True when the pool kept the connection.
    virtual bool PutConnection(TQvConnection* connection) = 0;
};

class TQvConnector;

class TQvConnection : public TObject {
    TESSALY_CLASS(TQvConnection, TObject)
public:
    // The bounds of the reconnect loop of DoError. A handler that keeps asking for
    // a reconnect is refused once either is spent.
    static constexpr int32_t DefaultMaxReconnectAttempts = 10;
    static constexpr uint32_t DefaultReconnectTimeLimitMs = 60000;

    ~TQvConnection() override;
    TQvConnection(const TQvConnection&) = delete;
    TQvConnection& operator=(const TQvConnection&) = delete;

    // Builds through Init, which calls the class factories.
    template <class T> static std::unique_ptr<T> Create() {
        std::unique_ptr<T> connection(new T());
        static_cast<TQvConnection*>(connection.get())->Init();
        return connection;
    }

    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    virtual std::unique_ptr<TQvMapRules> CreateMapRules();
    virtual TCommandClass GetInternalCommandClass() { return GetCommandClass(); }
    virtual bool CanReuseCommand(TQvCommand*) { return true; }
    virtual void InitCommand(TQvCommand*) {}
    virtual TCommandClass GetCommandClass() { RaiseAbstract(); }
    virtual bool CanReuseRecordSet(TQvRecordSet*) { return true; }
    // Fetch-all, no inline long values: the settings of the connection's own queries.
    virtual void InitRecordSet(TQvRecordSet* recordSet);
    virtual TQvRecordSetFactory GetRecordSetClass() { RaiseAbstract(); }
    virtual TTransactionClass GetTransactionClass() { RaiseAbstract(); }
    virtual TQvLoaderClass GetLoaderClass() { RaiseAbstract(); }
    virtual TQvMetaDataClass GetMetaDataClass() { RaiseAbstract(); }
    [[noreturn]] virtual void GetAlerterClass();
    virtual void DoError(Exception& e, bool& fail);
    virtual void Connect(const std::string& connectString);
    virtual void Disconnect() { RaiseAbstract(); }
    virtual void Ping() { RaiseAbstract(); }
    virtual void Assign(const TQvConnection& source);
    virtual void AssignConnect(TQvConnection*) { RaiseAbstract(); }
    virtual TQvTransaction* GetInternalTransaction() { return FInternalTransaction.get(); }
    // Frees the internal transaction, record set and command: a descendant calls it
    // before it frees what they talk to the server through.
    void FreeInternalObjects();
    virtual void SetIsolationLevel(TQvIsolationLevel value) { FIsolationLevel = value; }
    virtual void SetUsername(const std::string& value) { FUsername = value; }
    virtual void SetPassword(const std::string& value) { FPassword = value; }
    virtual void SetServer(const std::string& value) { FServer = value; }
    virtual bool CheckIsValid() { RaiseAbstract(); }
    virtual void ReturnToPool();
    virtual std::string GetServerVersion() { RaiseAbstract(); }
    virtual std::string GetServerVersionFull() { RaiseAbstract(); }
    virtual std::string GetProtocolVersion() { RaiseAbstract(); }
    virtual TQvConnector* GetConnector() { return nullptr; }
    virtual bool IsServerCapable() { return true; }
    virtual bool IsExtendedCapable() { return false; }
    virtual bool SetProp(int32_t prop, const Variant& value);
    virtual bool GetProp(int32_t prop, Variant& value);

    TSQLInfo* GetSQLInfo();
    bool GetConnected() const { return FConnected; }
    // Connected, and nothing known stops the next request (see TQvConnector::SessionBroken).
    bool SessionUsable();
    void SetConnected(bool value);
    const std::string& GetUsername() const { return FUsername; }
    const std::string& GetPassword() const { return FPassword; }
    const std::string& GetServer() const { return FServer; }
    std::unique_ptr<TQvCommand> GetInternalCommand();
    void ReleaseInternalCommand(std::unique_ptr<TQvCommand>& command);
    void ExecSQL(const std::string& text);
    // The record-set cache, with the command cache's discipline; giving a record set
    // back closes it first (outside the lock).
    std::unique_ptr<TQvRecordSet> GetInternalRecordSet();
    void ReleaseInternalRecordSet(std::unique_ptr<TQvRecordSet>& recordSet);
    // The open record set of a query, or nil when it returned no rows.
    std::unique_ptr<TQvRecordSet> OpenSQL(const std::string& text);

    TErrorProc OnError;
    TInfoMessageProc OnInfoMessage;
    TReconnectProc OnReconnectError;
    TReconnectProc OnReconnectSuccess;

    uint32_t ConnectTime() const { return FConnectTime; }
    TQvMapRules* MapRules() const { return FMapRules.get(); }
    bool NativeConnection() const { return FNativeConnection; }
    void SetNativeConnection(bool value) { FNativeConnection = value; }
    const std::string& Database() const { return FDatabase; }
    void SetDatabase(const std::string& value) { FDatabase = value; }
    bool AutoCommitFlag() const { return FAutoCommitFlag; }
    bool ConvertEOL() const { return FConvertEOL; }
    bool IsValid() const { return FIsValid; }
    void SetIsValid(bool value) { FIsValid = value; }
    TQvConnectionPoolBase* Pool() const { return FPool; }
    void SetPool(TQvConnectionPoolBase* value) { FPool = value; }
    int32_t PoolVersion() const { return FPoolVersion; }
    void SetPoolVersion(int32_t value) { FPoolVersion = value; }
    // Set by the pool when it handed this connection out of its idle list.
    bool TakenFromPool() const { return FTakenFromPool; }
    void SetTakenFromPool(bool value) { FTakenFromPool = value; }
    TObject* Owner() const { return FOwner; }
    void SetOwner(TObject* value) { FOwner = value; }
    bool DisconnectedMode() const { return FDisconnectedMode; }
    TQvIsolationLevel IsolationLevel() const { return FIsolationLevel; }
    bool UseDecimalCurrency() const { return FUseDecimalCurrency; }
    bool UseDecimalBCD() const { return FUseDecimalBCD; }
    bool GuidWithBraces() const { return FGuidWithBraces; }
    TTimeKind TimeKind() const { return FTimeKind; }
    bool Reconnected() const { return FReconnected; }
    uint8_t DefaultSortType() const { return FDefaultSortType; }
    TQvIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TQvIOHandler* value) { FIOHandler = value; }
    THttpOptions* HttpOptions() const { return FHttpOptions.get(); }
    TProxyOptions* ProxyOptions() const { return FProxyOptions.get(); }
    TSSHOptions* SSHOptions() const { return FSSHOptions.get(); }
    TSSLOptions* SSLOptions() const { return FSSLOptions.get(); }

    // Bounds of DoError's reconnect loop, and the clock it measures time with
    // (monotonic milliseconds; replaceable for tests).
    int32_t MaxReconnectAttempts = DefaultMaxReconnectAttempts;
    uint32_t ReconnectTimeLimitMs = DefaultReconnectTimeLimitMs;
    std::function<uint64_t()> Clock;

protected:
    TQvConnection() = default;
    virtual void Init();
    void SetConnectedFlag(bool value) { FConnected = value; }

private:
    bool ReconnectBudgetSpent(int32_t attempt, uint64_t start) const;

    uint32_t FConnectTime = 0;
    std::once_flag FSQLInfoOnce;
    std::unique_ptr<TSQLInfo> FSQLInfo;
    std::unique_ptr<TQvMapRules> FMapRules;
    std::unique_ptr<TQvCommand> FInternalCommand;
    std::unique_ptr<TQvRecordSet, TQvRecordSetDeleter> FInternalRecordSet;
    TCriticalSection FLock;
    std::unique_ptr<TQvTransaction> FInternalTransaction;
    bool FConnected = false;
    bool FNativeConnection = true;
    std::string FUsername;
    std::string FPassword;
    std::string FServer;
    std::string FDatabase;
    bool FAutoCommitFlag = false;
    bool FConvertEOL = false;
    bool FIsValid = true;
    TQvConnectionPoolBase* FPool = nullptr;
    int32_t FPoolVersion = 0;
    bool FTakenFromPool = false;
    TObject* FOwner = nullptr;
    bool FDisconnectedMode = false;
    TQvIsolationLevel FIsolationLevel = ilReadCommitted;
    bool FUseDecimalCurrency = false;
    bool FUseDecimalBCD = false;
    bool FGuidWithBraces = true;
    TTimeKind FTimeKind = tkLocal;
    bool FInProcessError = false;
    bool FReconnected = false;
    uint8_t FDefaultSortType = 0;
    TQvIOHandler* FIOHandler = nullptr;
    std::unique_ptr<TSSLOptions> FSSLOptions;
    std::unique_ptr<TSSHOptions> FSSHOptions;
    std::unique_ptr<THttpOptions> FHttpOptions;
    std::unique_ptr<TProxyOptions> FProxyOptions;
};

// ---- connector ----------------------------------------------------------------------

class TQvConnector : public TObject {
    TESSALY_CLASS(TQvConnector, TObject)
public:
    explicit TQvConnector(TQvConnection* owner) : FOwner(owner) {}

    // A plain copy of the error; the TDS connector keeps the server error's class.
    virtual std::unique_ptr<Exception> CloneException(const Exception& e) const {
        return std::make_unique<Exception>(e.Message());
    }
    virtual void Connect() { RaiseAbstract(); }
    virtual void Disconnect() { RaiseAbstract(); }
    virtual void SetDatabase(const std::string&) { RaiseAbstract(); }
    virtual std::string GetVersionExtra() { return ""; }
    virtual std::string GetProtocolVersionText() { RaiseAbstract(); }
    virtual int32_t GetProtocolVersionNumber() { RaiseAbstract(); }
    // Reads the owner's settings again before a reconnect.
    virtual void PrepareConnectInfo() {}
    // One limit, in seconds, for the connect and the session's set-up after it (0 ends
    // it): a connector whose waits can be bounded as a whole bounds them by it.
    virtual void SetSessionDeadline(int32_t seconds) { (void)seconds; }
    virtual std::string GetClientVersion() { return ""; }
    virtual std::string GetClientVersionFull() { return ""; }
    // True when the session can carry no further request, whatever the owner's
    // connected flag says: its stream failed or ended, or its replies are out of step.
    // Asked while no request runs (a session being closed or kept by a pool).
    virtual bool SessionBroken() { return false; }

    void SetTransportOptions(THttpOptions* http, TProxyOptions* proxy, TSSLOptions* ssl, TSSHOptions* ssh);

    TQvConnection* Owner() const { return FOwner; }
    THttpOptions* HttpOptions() const { return FHttpOptions; }
    TProxyOptions* ProxyOptions() const { return FProxyOptions; }
    TSSLOptions* SSLOptions() const { return FSSLOptions; }
    TSSHOptions* SSHOptions() const { return FSSHOptions; }
    std::string ServerName;
    std::string ServerVersion;
    int32_t ServerMajorVersion = 0;

private:
    TQvConnection* FOwner;
    THttpOptions* FHttpOptions = nullptr;
    TProxyOptions* FProxyOptions = nullptr;
    TSSLOptions* FSSLOptions = nullptr;
    TSSHOptions* FSSHOptions = nullptr;
};

// The text from `position` (1-based) up to the next ";" or the end, without the
// characters below 33 at either end; `position` moves past that ";".
std::string ExtractNextItem(const std::string& text, int32_t& position);

} // namespace tessaly
