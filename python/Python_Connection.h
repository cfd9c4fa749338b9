#pragma once
// The Python `connection` type and the native connection behind it.
//
// TPythonConnection owns the data-access connection (for this module a SQL Server
// connection), the connection-string builder that turns the text given to connect
// into its properties, the pool parameters and the list of the connection's open
// cursors; it decides whether the server session comes from a pool, and keeps the
// DB-API transaction rules (autocommit, one implicit transaction per statement when
// it is off, rollback on close).
//
// The interpreter lock. Every public operation is called with the lock held; the
// ones that wait for the network (login, commit, rollback, close, a pool take or
// return) release it around that wait through Request, so another Python thread keeps
// running meanwhile. A call that releases the lock holds a TUse for its whole length:
// a connection closed by another thread meanwhile is freed by the last call that still
// used it, never under one.
//
// Calls. Threads may share a connection, and a call of one thread is one unit against
// the calls of the others: from its start to its end (the Python work between its
// requests included) no request of another thread's call runs, and nothing it relies
// on (autocommit, the transaction and whether a statement ran in it) changes under it.
// That covers the begin a commit() or rollback() carries for the next statement, the
// rollback after a failed first statement, executemany's savepoint and own transaction,
// a statement's prepare and the release of the one before, a take from a pool with the
// reset it asks for, and a close with its rollback. A call waits for the one running,
// with the interpreter lock given up (no thread waits for a C++ lock while holding it,
// and Ctrl-C ends a wait of the main thread), no longer than its command time-out; a thread inside a call
// enters again at once, as Python code run by the call (a parameter's conversion, a generator of values) may
// use the connection. A close never waits for another thread's call: what it must send (a cursor's release,
// the rollback, the end of the session) is sent by that call as it ends.

#include "python/PythonApi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataset/QvAccess.h"
#include "mssql/QvConnectionPool.h"
#include "mssql/QvConnectionString.h"
#include "python/Python_Cursor.h"
#include "python/Python_Object.h"
#include "runtime/RtlCallBudget.h"

namespace tessaly {

namespace PythonConnectionConsts {
constexpr const char* SConnectionClosed = "connection is closed";
constexpr const char* SNoArguments = "no arguments specified";
constexpr const char* SIncorrectArgumentCount = "incorrect number of arguments";
constexpr const char* SInvalidParamType = "invalid param type";
constexpr const char* SUninitialized = "<unintialized>";
constexpr const char* SAlreadyOpen = "the connection is open already";
constexpr const char* SCursorsNotAvailable = "cursors are not available in this build of the module";
constexpr const char* SNoConnectionClass = "The connection class must be given by a database binding";
constexpr const char* SInvalidCommandTimeout = "invalid command time-out %d: seconds, 0 (no limit) or more";
constexpr const char* SCallWaitTimedOut =
    "The connection is busy: another thread's call on it did not end within the command time-out of %d "
    "seconds, and nothing of this call was sent";
constexpr const char* SCallInSetConversion =
    "The connection is in the middle of executemany's requests: a parameter value's conversion cannot make a "
    "call on it (nothing of that call was sent)";
} // namespace PythonConnectionConsts

class TPythonConnection;

// connect()'s keyword arguments as (key, value) texts in the order given, each value
// as str() gives it; the connection string builder quotes them where they are shown.
void KwargsToPairs(TConnectionStringBuilder::TPairs& pairs, PyObject* kwargs);

enum TPythonListOperation : uint8_t { olAdd, olRemove };

// The layout of a connection object.
struct TPyConnectionObject {
    PyObject_HEAD char* ConnectString;
    TPythonConnection* Link;
};

using TQvConnectionClass = std::unique_ptr<TQvConnection> (*)();

class TPythonConnection : public TPythonDbObject, public TPythonCursorHost {
    TESSALY_CLASS(TPythonConnection, TPythonDbObject)
public:
    static std::unique_ptr<TPythonConnection> Create() {
        return Construct(std::unique_ptr<TPythonConnection>(new TPythonConnection()));
    }
    ~TPythonConnection() override;

    // TUse (the cursor host's) keeps the native connection alive across a call that
    // releases the interpreter lock.
    using TPythonCursorHost::TUse;

    // How a call waits for the one another thread runs.
    enum TCallWait : uint8_t {
        cwNever,        // enters only when no other thread's call runs
        cwWait,         // waits for it
        cwInterruptible // waits; a signal's handler that raises (Ctrl-C) ends the wait
    };
    // A call's unit for its scope (interpreter lock held at both ends). Entered() is
    // false when cwNever found another thread's call running; a cwInterruptible wait
    // that was interrupted raises EPythonErrorPending with the interpreter's error, and
    // so does a wait that lasted `seconds` (when above 0; the call's command time-out)
    // with the time-out's error.
    class TCallUnit {
    public:
        TCallUnit(TPythonConnection* connection, TCallWait wait, int32_t seconds = 0)
            : FConnection(connection), FEntered(connection->EnterCall(wait, seconds)) {}
        ~TCallUnit() {
            if (FEntered)
                FConnection->LeaveCall();
        }
        TCallUnit(const TCallUnit&) = delete;
        TCallUnit& operator=(const TCallUnit&) = delete;
        bool Entered() const { return FEntered; }

    private:
        TPythonConnection* FConnection;
        bool FEntered;
    };
    bool EnterCall(TCallWait wait, int32_t seconds = 0);
    // Inside a call's unit: InterfaceError (raised, with EPythonErrorPending thrown) when
    // the connection was closed while the call waited for it.
    void RequireOpen();
    // As commit() and rollback() check before they wait: a session that ended while the
    // call waited (the call ahead closed it) is a closed connection too.
    void RequireSession();
    void LeaveCall() override;
    // Hands `work` to the end of the call another thread runs now; the caller found
    // that call running (Interpreter lock held).
    void RunAtCallEnd(std::function<void()> work);

    // Runs `work` with the interpreter lock released, inside the calling thread's unit
    // (its own when the thread is in none), then takes the interpreter lock back; work's
    // C++ exception passes through after that. `work` touches no Python object.
    template <class F> auto Request(F&& work) -> decltype(work()) {
        TCallUnit unit(this, cwWait);
        TInterpreterRelease release;
        return work();
    }

    // -- what the cursors see of the connection (TPythonCursorHost)
    TQvConnection* CursorConnection() override { return GetConnection(); }
    void ListCursor(TPythonCursor* cursor, bool add) override;
    // Request with a TUse held for its length.
    void Request(const std::function<void()>& work) override;
    bool EnterCall() override;
    void BarNestedCalls(bool bar) override { FNestedCallsBarred = bar; }
    void RequestOrDefer(const std::function<void()>& work) override;
    // What a TUse counts; the last release frees a connection let go of meanwhile.
    void AddUse() override;
    void ReleaseUse() override;
    int32_t CommandTimeout() override { return FCommandTimeout.load(); }

    // -- type casts (the data-access connection's mapping rules)
    void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength) override;
    void AddTypeCastByName(const char* dbTypeName, uint16_t dataType, int32_t fieldLength) override;
    void ClearTypeCast() override;

    // -- properties: the builder's callbacks
    virtual Variant GetProp(int32_t prop);
    virtual void SetProp(int32_t prop, const Variant& value);
    // The builder's text: every key that differs from its default, secrets included.
    virtual std::string GetConnectString();
    virtual void ApplyConnectString(const std::string& text);
    // The text, then connect()'s keyword arguments as key/value pairs.
    void ApplyConnectString(const std::string& text, const TConnectionStringBuilder::TPairs& pairs);

    // -- the internal transaction; called inside Request
    virtual bool InTransaction();
    virtual void StartTransaction();
    virtual void CommitTransaction();
    virtual void RollbackTransaction();
    // Ends the transaction by `action` and begins the next in the same request.
    virtual void RestartTransaction(TQvTransactionAction action);
    // The connection's transaction, its requests bounded by the command time-out.
    TQvTransaction& Transaction();

    // -- opening and closing (interpreter lock held; they release it for the wait)
    virtual void Connect();
    virtual void Disconnect();
    virtual void ClearTypeCastRules();

    virtual TQvConnectionClass GetConnectionClass() const { return nullptr; }
    virtual TConnectionStringBuilderClass GetConnectionStringBuilderClass() const;
    virtual const TQvConnectionPoolManagerClass& GetPoolManagerClass() const;

    // ApplyConnectString, then ConnectPooled.
    void SetConnectString(const std::string& text, const TConnectionStringBuilder::TPairs& pairs = {});
    // Takes an idle session from the pool when pooling is on for this connection.
    void ConnectPooled();
    void ResetTypeCasts();
    bool GetConnected() const;
    // Closes the cursors, rolls back, and hands the session to its pool or ends it.
    // A cursor whose call another thread is running closes when that call ends, and
    // the session is ended then, after the last such cursor: nothing that a running
    // statement uses is freed under it.
    void Close();
    // commit() and rollback() of the Python object.
    void Commit();
    void Rollback();
    // Switching autocommit on commits an open transaction first, every level of it.
    void SetAutocommit(bool value);
    bool Autocommit() const { return FAutocommit.load(); }
    void SetDisablePooling(bool value) { FDisablePooling = value; }
    bool DisablePooling() const { return FDisablePooling; }
    void SetPoolId(int32_t value) { FPoolId = value; }
    int32_t PoolId() const { return FPoolId; }
    bool Pooled() const { return FPooled; }
    // Refuses a negative count of seconds; applies to the statements run after it.
    void SetCommandTimeout(int32_t seconds);

    // Cursors (interpreter lock only): olAdd takes one reference to the cursor's
    // Python object, olRemove gives it back.
    void RegisterCursor(TPythonObject* cursor, TPythonListOperation operation);
    int32_t CursorCount() const { return static_cast<int32_t>(FCursors.size()); }

    // The statement rules of a cursor; called inside Request.
    bool BeginStatementTransaction(bool execution) override;
    void EndStatementTransaction() override {}
    // BeginStatementTransaction's work, before the transaction is told whether it holds any.
    bool BeginOrTakeStatementTransaction(bool execution);
    void CancelStatementTransaction() override;
    void ConfirmStatementTransaction() override;
    void CheckStatementLevels(bool replyDone) override;

    // The data-access connection; nullptr after Close.
    TQvConnection* GetConnection() const { return FConnection.get(); }
    TConnectionStringBuilder* Builder() const { return FBuilder.get(); }
    // True once the Python side has begun closing this connection.
    bool Closed() const { return FClosed; }
    // Freed by the last TUse instead of at once (the Python object let go of it).
    void FreeWhenUnused();

protected:
    TPythonConnection() = default;
    void Init() override;
    // A session taken from a pool is about to serve this connection: the binding asks
    // the server to put it back to its state after login.
    virtual void SessionTaken(TQvConnection* connection) { (void)connection; }
    // Raises (as the interpreter's pending error) the OperationalError of a call that
    // waited its command time-out of `seconds` for another thread's call; the binding
    // gives it the codes of its own time-outs.
    virtual void RaiseCallWaitTimedOut(int32_t seconds);
    // What is left of the command time-out of the call running (ms; -1: none), which the
    // binding's requests keep to and spend as they wait for the server.
    virtual void SetCallBudget(int64_t ms) { FNoBindingCallBudget = ms; }
    virtual int64_t CallBudget() const { return FNoBindingCallBudget; }
    friend class TCallBudgetLift<TPythonConnection>;

private:
    // Gives up the interpreter lock for its own lifetime.
    class TInterpreterRelease {
    public:
        TInterpreterRelease() : FState(PyEval_SaveThread()) {}
        ~TInterpreterRelease() {
            // A thread that takes the lock back once the interpreter has begun to end (a
            // daemon thread whose request outlived the program) is ended by the
            // interpreter there, with an unwinding that no C++ frame may stop and that a
            // destructor cannot pass on: the process would abort. Such a thread never
            // runs Python again, so it waits here until the process is gone.
            try {
                PyEval_RestoreThread(FState);
            } catch (...) {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        TInterpreterRelease(const TInterpreterRelease&) = delete;
        TInterpreterRelease& operator=(const TInterpreterRelease&) = delete;

    private:
        PyThreadState* FState;
    };

    TQvConnection& Connection();
    // Runs what other threads handed to the end of this call (the call's unit held).
    void RunCallEndWork();
    // commit() and rollback().
    void EndTransaction(TQvTransactionAction action);
    void CloseCursors();
    void EndSession();
    // The limit of the rollback and ending of a session at close: the connection's
    // Connection Timeout, or the default when that is 0 (no limit on the login).
    int32_t CloseLimitSeconds();
    static constexpr int32_t DefaultCloseLimitSeconds = 15;

    std::unique_ptr<TConnectionStringBuilder> FBuilder;
    bool FPooled = false;
    bool FDisablePooling = false;
    int32_t FPoolId = 0;
    std::unique_ptr<TQvConnectionParameters> FPoolParameters;
    std::atomic<bool> FAutocommit{true};
    std::atomic<int32_t> FCommandTimeout{0};
    std::vector<TPythonObject*> FCursors;
    std::unique_ptr<TQvConnection> FConnection;
    // The call unit: held by one thread from its call's start to its end, entered again
    // by that thread (FCallDepth counts how deep; written by the owner only).
    std::timed_mutex FCallLock;
    std::atomic<std::thread::id> FCallOwner{};
    int32_t FCallDepth = 0;
    // Set while the call's own thread runs Python code in the middle of the call's
    // requests (executemany converting a set's values): a call that code makes is
    // refused, as it would run on the session between two of them (written by the
    // owner only).
    bool FNestedCallsBarred = false;
    // What other threads' closes handed to the end of the running call (interpreter
    // lock held to touch it).
    std::vector<std::function<void()>> FCallEndWork;
    bool FSessionEndQueued = false;
    int32_t FUsers = 0;
    // With autocommit off, commit() and rollback() begin the next transaction in their
    // own request, and a statement's preparation may begin one before its execution: it
    // stays "unused" until a statement's execution runs in it, which then counts as the
    // statement that began it (its failure rolls it back). Read and written inside
    // Request.
    bool FUnusedTransaction = false;
    // A statement's level read waits for the end of its reply (rows still to fetch).
    bool FLevelReadPending = false;
    bool FFreeWhenUnused = false;
    bool FClosed = false;
    bool FCloseDeferred = false;
    int64_t FNoBindingCallBudget = -1;
};

// ---- the connection type

class TPythonConnectionType : public TPythonObjectType {
    TESSALY_CLASS(TPythonConnectionType, TPythonObjectType)
public:
    using TPythonObjectType::TPythonObjectType;
    TPythonObjectClass GetObjectClass() const override { return TPythonObjectClass::Of<TPythonConnection>(); }
    bool InitType(TObject* context) override;
    TPythonObject* CreateObject() override;
};

// The native connection of a connection object, or nullptr when it is closed or
// the object is no connection of this module.
TPythonConnection* ConnectionOf(PyObject* object);

// True when the connection exists and is open; else raises InterfaceError
// "connection is closed" (through the connection's reporter, or the module's when
// there is none) and returns false.
bool CheckConnectionOpen(TPythonConnection* connection);

} // namespace tessaly
