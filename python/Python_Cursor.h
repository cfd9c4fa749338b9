#pragma once
// The cursor: the Python object through which a program runs statements and reads
// their results, the `description` objects of a result's columns, and the backing
// object that owns the record set a statement runs in.
//
// A cursor talks to its connection only through TPythonCursorHost: the connection
// lists its cursors (holding a reference to each listed cursor's Python object) and
// closes them when it closes or goes away, which also clears the cursor's link to
// the connection object, so `cursor.connection` never hands out a freed object.
//
// Statements run as the connection's requests, with the interpreter lock released
// (the preparation, the execution and the reading of the result, every request of
// an array execution); Python objects are only made with the lock held again. A call
// that talks to the server (execute, executemany, callproc) is one unit of the
// connection from its start to its end, the Python work between its requests included:
// no request of another thread's call runs between two of its requests.

#include "python/PythonApi.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "python/Python_Object.h"
#include "runtime/RtlException.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class TQvConnection;
class TQvRecordSet;
class TParamDesc;
class TParamDescs;
class TFieldDesc;
class TPythonCursor;

// A statement of a cursor that was closed while its call was running: the call ends
// with InterfaceError.
TESSALY_DECLARE_EXCEPTION(EPythonCursorClosed, Exception)
// A fault of the caller's parameters (their count, a value of a kind no parameter takes):
// raised as a programming error that is also the module's operational error.
TESSALY_DECLARE_EXCEPTION(EPythonParamFault, Exception)
// A value a parameter cannot take (beyond its type's range, NaN, a fraction an integer
// would lose, text that is no number of its kind): raised as a data error that is also
// the module's operational error.
TESSALY_DECLARE_EXCEPTION(EPythonValueFault, Exception)

namespace PythonCursorConsts {
constexpr const char* SCursorClosed = "the cursor already closed";
constexpr const char* SNamedCursorExecuted = "named cursor can not be executed more than once";
constexpr const char* SNotExecuted = "cannot fetch from a cursor which is not executed yet";
constexpr const char* SNoRows = "the cursor does not return rows";
constexpr const char* SInvalidRowType = "invalid row type";
constexpr const char* SNoQuery = "no query specified";
constexpr const char* SInvalidQuery = "invalid query specified";
constexpr const char* SNoProcedure = "no procedure specified";
constexpr const char* SInvalidProcedure = "invalid procedure specified";
constexpr const char* SEmptyQuery = "cannot execute a cursor with an empty query";
constexpr const char* SInvalidScrollMode = "invalid scroll mode";
constexpr const char* SCursorBusy = "cursor is busy";
constexpr const char* SInvalidScrollValue = "invalid scroll value";
constexpr const char* SIndexOutOfRange = "index out of range";
constexpr const char* SNoConnection = "the connection is closed";
// Parameters.
constexpr const char* SIncorrectInputSizes = "incorrect number of inputsizes, expected %d";
constexpr const char* SInvalidInputSize = "invalid inputsize, must be an `int` or Type Object";
constexpr const char* SInputSizeOutOfRange = "inputsize %s for parameter %d is out of range";
constexpr const char* SIncorrectParamCount = "incorrect number of parameter values";
constexpr const char* SParamNotFound = "parameter `%s` not found";
constexpr const char* SInvalidParamType = "invalid param type";
constexpr const char* SInvalidParamValue = "invalid parameter value";
// The parameter's place: its number, or `name` when the caller bound it by name.
constexpr const char* SParamValueAt = "%s %s for parameter %s of parameter set %d";
constexpr const char* SUnsupportedValueType = "unsupported value type";
constexpr const char* SParamCountOf =
    "incorrect number of parameter values: the statement takes %d, parameter set %d gives %d";
// Added when values are left over: a marker of another module's style is no marker here.
constexpr const char* SMarkerStyles = " (its markers are ? and :name; %s and %(name)s are no markers here)";
constexpr const char* SValueTypeAt = "unsupported value type %s for parameter %s of parameter set %d";
constexpr const char* SCannotCreateValue = "cannot create value from the %s object";
// Values.
constexpr const char* SCannotCreateFrom = "cannot create `%s` from the value";
} // namespace PythonCursorConsts

enum TPythonCursorState : uint8_t {
    psNew,
    psPrepared,
    psParamsSet,
    psExecuted,
    psFetching,
    psFetched,
    psClosing,
    psClosed
};
extern const char* const PythonCursorStateNames[8];

enum TPythonCursorRowType : uint8_t { rtTuple, rtList, rtDict, rtObject };
enum TPythonCursorFetchMode : uint8_t { fmOne, fmMany, fmAll };
enum TPythonCursorScrollMode : uint8_t { smRelative, smAbsolute };
// What a cursor needs of its connection.
class TPythonCursorHost {
public:
    virtual ~TPythonCursorHost() = default;
    // The data-access connection; nullptr once the connection is closed.
    virtual TQvConnection* CursorConnection() = 0;
    // Lists the cursor (holding a reference to its Python object) or unlists it.
    virtual void ListCursor(TPythonCursor* cursor, bool add) = 0;
    // Runs `work` with the interpreter lock released, as the connection's one request
    // at a time; its exception passes on once the lock is back. `work` touches no
    // Python object.
    virtual void Request(const std::function<void()>& work) = 0;
    // A call's unit (interpreter lock held for both): EnterCall waits, with the
    // interpreter lock given up, for the call another thread runs on the connection, and
    // enters at once on a thread already inside one. False, with the interpreter's error
    // pending, when a signal's handler (Ctrl-C) raised while it waited, or when it waited
    // the whole command time-out.
    virtual bool EnterCall() { return true; }
    // Refuses (or lets in again) the calls the running call's own thread would make
    // from Python code the call runs between its requests.
    virtual void BarNestedCalls(bool) {}
    virtual void LeaveCall() {}
    // Request, when no call of another thread runs; else the request waits for the end
    // of that call, which runs it (its failure then has no one to go to). Never waits: a
    // close or a teardown started by the collector must not wait for another thread's
    // call, which may itself wait for this thread.
    virtual void RequestOrDefer(const std::function<void()>& work) { Request(work); }
    // Called inside a request before every statement's preparation (`execution` false)
    // and execution. True when the statement may be the first of its transaction
    // (autocommit off and none active, or one no statement ran in yet). Only an execution
    // counts as a statement run in it: a transaction begun for a preparation stays one
    // no statement ran in, so that a statement the call's Python code runs before the
    // execution (a generator of the values) is the first of it, not the call's.
    virtual bool BeginStatementTransaction(bool execution) = 0;
    virtual void EndStatementTransaction() = 0;
    virtual void CancelStatementTransaction() = 0;
    // A statement failed inside a transaction it did not begin: the server's word on
    // whether that transaction still runs.
    virtual void ConfirmStatementTransaction() = 0;
    // A statement succeeded in the transaction it did not end by an announcement: on a
    // session whose server may end it unannounced (a COMMIT of the caller's), the level is
    // read, at once when the statement's reply is done, else before the next statement.
    virtual void CheckStatementLevels(bool replyDone) = 0;
    // A cursor call that may give up the interpreter lock keeps its host alive from
    // its start to its end (interpreter lock held for both); the last release may
    // free a host that was closed meanwhile.
    virtual void AddUse() {}
    virtual void ReleaseUse() {}
    // Keeps a host alive across a call that releases the interpreter lock; made and
    // dropped with the lock held.
    class TUse {
    public:
        explicit TUse(TPythonCursorHost* host) : FHost(host) {
            if (FHost != nullptr)
                FHost->AddUse();
        }
        ~TUse() {
            if (FHost != nullptr)
                FHost->ReleaseUse();
        }
        TUse(const TUse&) = delete;
        TUse& operator=(const TUse&) = delete;

    private:
        TPythonCursorHost* FHost;
    };
    // Seconds each statement may wait for the server's reply, read as the statement
    // starts; 0 waits without limit.
    virtual int32_t CommandTimeout() { return 0; }
};

// The type of Python connection objects a cursor accepts; set by the connection's
// type when it is readied.
PyTypeObject* PythonConnectionTypeObject();
void SetPythonConnectionTypeObject(PyTypeObject* type);
// The cursor host behind a Python connection object, or nullptr.
TPythonCursorHost* CursorHostOf(PyObject* connection);

// ---- parameter binding records

struct TPytonValueInfo {
    PyObject* Value = nullptr; // held by the set's Owned until the execution ends
    TPythonType Kind = ptUnknown;
    int64_t Size = 0;
};
using TPytonValueInfos = std::vector<TPytonValueInfo>;

struct TPythonParamInfo {
    TPythonType Kind = ptUnknown;
    uint16_t DataType = 0;
    int64_t Size = 0;
    TPytonValueInfos Values;
    // The name the caller bound the value by (a mapping's key); empty when by position.
    std::string BoundName;
};
using TPythonParamInfos = std::vector<TPythonParamInfo>;

struct TPythonParamInfoRec {
    int32_t Count = 0;
    TPythonParamInfos Params;
    // A reference to every value bound: a generator's rows, or the items a sequence
    // makes on each access, are freed by the interpreter as soon as the caller's
    // iteration moves on, and the values are read long after that.
    std::vector<TPyRef> Owned;
};

// How one result column becomes a Python object, chosen once per result.
struct TPythonColumnReader;

// ---- the backing object

class TPythonCursor : public TPythonDbObject {
    TESSALY_CLASS(TPythonCursor, TPythonDbObject)
protected:
    // The construction step of every object, beside the binding to a connection below.
    using TPythonDbObject::Init;

public:
    static std::unique_ptr<TPythonCursor> Create() {
        return Construct(std::unique_ptr<TPythonCursor>(new TPythonCursor()));
    }
    ~TPythonCursor() override;

    // Binds the cursor to its connection: the record set, its options, the listing.
    void Init(TPythonCursorHost* host, PyObject* connectionObject, const std::string& name);

    // -- the state machine
    TPythonCursorState State() const { return FState; }
    // False with the DB-API error raised when the state does not allow the call.
    bool CheckCursorState(TPythonCursorState wanted);
    bool IsQuery();
    // The statement run last answered with rows: a query, or a statement read as
    // none that returned a result all the same.
    bool HasRows();
    // Closes now, or, while a call of another thread (or an outer call of this one) is
    // in flight, marks the cursor closed and leaves the teardown to that call's end:
    // the record set is never freed under a running statement.
    virtual void Close();
    bool CloseDeferred() const { return FCloseDeferred; }
    // The close has begun and the record set is not freed yet: a call of another thread
    // still runs, or the teardown waits for its request. The session must outlive it.
    bool CloseUnfinished() const { return FCloseDeferred || FState == psClosing; }
    // A call is in flight: another thread's (the interpreter lock is given up while it
    // waits for the server), or this thread's, whose Python code (a generator of the
    // values, a conversion) runs now.
    bool Busy() const { return FCalls > 0; }

    // A call in flight: from its start to its end the record set and the host stay,
    // whoever closes the cursor or its connection meanwhile. Interpreter lock held.
    // `unit`: the call talks to the server and is one unit of the connection (Entered is
    // false, with the interpreter's error pending, when the wait for it was interrupted).
    class TCall {
    public:
        explicit TCall(TPythonCursor* cursor, bool unit = false);
        ~TCall();
        TCall(const TCall&) = delete;
        TCall& operator=(const TCall&) = delete;
        bool Entered() const { return FEntered; }

    private:
        TPythonCursor* FCursor;
        TPythonCursorHost* FHost;
        PyObject* FObject;
        bool FUnit = false;
        bool FEntered = true;
    };

    // -- execution
    PyObject* ExecuteCore(const std::string& statement, bool isProc, PyObject* parameters, bool many);
    // argumentCount: the arguments the call binds (a procedure the server cannot describe
    // takes that many inputs).
    virtual std::string BuildProcCall(const std::string& procName, int32_t argumentCount = 0);
    PyObject* GetProcResult();

    // -- fetching
    PyObject* FetchRows(TPythonCursorFetchMode mode, int32_t count);
    PyObject* GetDescription() const;
    // -1 while unknown; a count of affected rows above 2^63 - 1 stops there.
    int64_t GetRowCount();
    // `rowcount`: GetRowCount, or every affected row of the server's unsigned count.
    PyObject* RowCountObject();
    int32_t GetRowNumber() const;
    bool Scroll(int32_t value, TPythonCursorScrollMode mode);

    // -- parameters
    void BindParams(TPythonParamInfoRec& info, PyObject* values, bool many);
    void BindParams(TPythonParamInfoRec& info, TParamDescs& params, PyObject* values, bool many);
    // The parameters' types and sizes from the values of set `row` (every set when
    // `row` is negative: an array execution), and those values; `deferred` (an array
    // execution only) leaves the values to SetBatchSetValues, set by set.
    void SetParamValues(TParamDescs& params, int32_t count, TPythonParamInfos& infos, int32_t row,
                        bool deferred = false);
    void SetBatchSetValues(TParamDescs& params, TPythonParamInfos& infos, int32_t index);
    void ConvertParamValues(TParamDesc* param, TPythonParamInfo& info, int32_t i, int32_t first, int32_t last,
                            int32_t arraySize);
    void SetInputSizes(PyObject* sizes);
    // setinputsizes' arguments: none clears the sizes; one sequence of sizes (a tuple,
    // a list, another sequence or an iterator) is the list; else the arguments are.
    void SetInputSizesFromArgs(PyObject* args);
    virtual void GetInputSizeInfo(TPythonParamInfo& info, int32_t index);
    virtual void SetValueInfo(TPytonValueInfo& item, PyObject* value);
    virtual void SetParamDataType(TParamDesc* param, uint16_t dataType, uint16_t subDataType);
    virtual void SetParamSize(TParamDesc* param, uint16_t dataType, int64_t size);
    // The value of one Python object for a parameter of `dataType`; the data type the
    // object binds as is `ValueDataType`.
    virtual Variant PythonToParamValue(PyObject* value, uint16_t dataType);
    static uint16_t ValueDataType(PyObject* value, int64_t size);
    void SetParamValue(TParamDesc* param, int32_t index, PyObject* value);

    // -- values
    virtual PyObject* FieldToPython(const void* value, TPythonType kind, uint16_t dataType,
                                    uint16_t subDataType, int32_t length);
    virtual PyObject* StringToPython(const char* value, int32_t length);
    virtual PyObject* MemoToPython(TObject* blob);
    PyObject* WideStringToPython(const char16_t* value, int32_t length);
    PyObject* WideMemoToPython(TObject* blob);
    PyObject* BytesToPython(const void* value, int32_t length);
    PyObject* BytesToBinary(const void* value, int32_t length);
    PyObject* BlobToPython(TObject* blob);
    PyObject* BlobToBinary(TObject* blob);
    PyObject* VariantToPython(const Variant& value, uint16_t dataType, int32_t size);

    // -- casts and rows
    void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength) override;
    void AddTypeCastByName(const char* dbTypeName, uint16_t dataType, int32_t fieldLength) override;
    void ClearTypeCast() override;
    static bool SupportsObjectRows() { return false; }
    virtual int SetRowTypeByName(const std::string& name);
    TPythonCursorRowType RowType() const { return FRowType; }
    virtual PyObject* GetLastRowId();

    TQvRecordSet* RecordSet() const { return FRecordSet.get(); }
    TPythonCursorHost* Host() const { return FHost; }
    PyObject* ConnectionObject() const { return FConnectionObject; }
    const std::string& Name() const { return FName; }
    int32_t ColumnCount() const { return FColumnCount; }

protected:
    TPythonCursor();
    virtual void CreateRecordSet();
    // Called inside a request after a statement not read as a query executed and left
    // a result: reads that result into the record set without running the statement
    // again. False when the binding cannot.
    virtual bool OpenStatementResult();
    // Called inside a request when opening a query failed: true when the failure was
    // only that the statement answered without a result set, the statement having run
    // (run here when the open only described it). Its row count is the command's.
    virtual bool RanWithoutResult();
    virtual void SetupRecordSet();

private:
    // What a call knows of the statement transaction its statement runs in.
    struct TStatementTransaction {
        // The call's statement is the first of the transaction: its failure rolls it back.
        bool Began = false;
        // The call has sent an execution: the first one said whether it was first.
        bool Executed = false;
    };
    void Prepare(const std::string& statement, TStatementTransaction& transaction);
    void ResetStatement(const std::string& statement);
    // Several sets run one execution each as one unit (see the source).
    void InBatchUnit(int32_t sets, TStatementTransaction& transaction, const std::function<void()>& body);
    // After a set of InBatchUnit's: the call fails when the session holds fewer
    // transaction levels than its unit found (a set's own COMMIT or ROLLBACK), asked of
    // the server, whatever it announced.
    void CheckBatchLevel();
    // many: the sets of an executemany, whose every error is the call's own.
    void ExecuteBatch(TPythonParamInfoRec& batch, bool many, TStatementTransaction& transaction);
    // A request that sends a statement: the statement transaction is begun first when
    // none is open (Python code run since the last request may have ended it).
    void StatementRequest(TStatementTransaction& transaction, const std::function<void()>& work);
    // Takes the error of a statement after the result just read; raises it now when
    // asked, or when the result has no rows for a fetch to reach the end of.
    void TakeLaterError(bool now);
    void BuildDescription();
    void BuildColumnReaders();
    PyObject* ReadRow();
    void Request(const std::function<void()>& work);
    void CloseRecordSet();
    void RequireRecordSet() const;
    void Teardown();

    TPythonCursorHost* FHost = nullptr;
    PyObject* FConnectionObject = nullptr; // a link, cleared by Close
    TPyRef FDescription;
    std::unique_ptr<TPythonSequence> FInputSizes;
    std::string FName;
    TPythonCursorState FState = psNew;
    std::string FSQL;
    bool FHasSQL = false;
    int32_t FColumnCount = 0;
    int64_t FRowCount = -1;
    bool FRowCountKnown = false;
    uint64_t FRowsAffected = 0; // of the last statement without rows
    int32_t FRowNumber = 0;
    std::unique_ptr<TQvRecordSet> FRecordSet;
    TPythonCursorRowType FRowType = rtTuple;
    std::vector<TPythonColumnReader> FReaders;
    TPyRef FColumnNames; // a tuple of str, for dict rows
    bool FStatementRows = false;
    // The statement read as a query answered without a result set.
    bool FNoResultSet = false;
    // A later statement's error of the batch whose first result is being fetched: the
    // fetch that reaches the end of the rows raises it; a new statement drops it.
    std::exception_ptr FLaterError;
    // The levels InBatchUnit's unit found (0: none, or no unit).
    int64_t FBatchLevel = 0;
    int32_t FCalls = 0;
    bool FCloseDeferred = false;
};

// ---- the Python types

// The cursor object's layout: the member `description` in the word the backed
// layout leaves to the type.
struct TPyCursorObject {
    PyObject_HEAD PyObject* Description;
    TPythonObject* Backing;
    PyObject* Connection;
    int ArraySize;
    char Closed;
};

class TPythonCursorType : public TPythonObjectType {
    TESSALY_CLASS(TPythonCursorType, TPythonObjectType)
public:
    explicit TPythonCursorType(TObject* owner) : TPythonObjectType(owner) {}
    TPythonObjectClass GetObjectClass() const override;
    bool InitType(TObject* context) override;
    TPythonObject* CreateObject() override;
};

// A description item behaves as the tuple of its seven values (indexing, slicing,
// comparison and hashing), keeping its own type and attribute names.
class TPythonDescriptionType : public TPythonMappingType {
    TESSALY_CLASS(TPythonDescriptionType, TPythonMappingType)
public:
    explicit TPythonDescriptionType(TObject* owner) : TPythonMappingType(owner) {}
    bool InitType(TObject* context) override;
};

struct TPyDescriptionObject {
    PyObject_HEAD char* Name;
    int TypeCode;
    PyObject* DisplaySize;
    PyObject* InternalSize;
    PyObject* Precision;
    PyObject* Scale;
    PyObject* NullOk;
};

// The body of `callproc`, for the SQL Server cursor type that registers it.
PyObject* PythonCursorCallProc(PyObject* self, PyObject* args);
// The return status of the procedure the last callproc ran; None without one.
PyObject* PythonCursorReturnValue(PyObject* self, void* closure);

// The cursor and description types of the running module; nullptr before import.
TPythonCursorType* PythonCursorType();
TPythonDescriptionType* PythonDescriptionType();
void SetPythonCursorTypes(TPythonCursorType* cursorType, TPythonDescriptionType* descriptionType);

} // namespace tessaly
