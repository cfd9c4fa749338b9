#include "python/PythonApi.h"

#include "python/Python_Cursor.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "dataset/MemData.h"
#include "dataset/MemDataRecords.h"
#include "dataset/QvAccess.h"
#include "dataset/QvFieldDesc.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "mssql/MSConsts.h"
#include "mssql/SqlCommand.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_TypeCast.h"
#include "python/Python_Values.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {

using namespace PythonCursorConsts;

const char* const PythonCursorStateNames[8] = {"NEW",      "PREPARED", "PARAMETERS SET", "EXECUTED",
                                               "FETCHING", "FETCHED",  "CLOSING",        "CLOSED"};

namespace {

PyTypeObject* GConnectionType = nullptr;
TPythonCursorType* GCursorType = nullptr;
TPythonDescriptionType* GDescriptionType = nullptr;

TPyCursorObject* AsCursorObject(PyObject* self) {
    return reinterpret_cast<TPyCursorObject*>(self);
}

TPythonCursor* CursorOf(PyObject* self) {
    return static_cast<TPythonCursor*>(AsCursorObject(self)->Backing);
}

TPythonErrorHandler* ReporterOf(PyObject* self) {
    TPythonCursor* cursor = CursorOf(self);
    return cursor != nullptr ? cursor->ErrorHandler() : ModuleErrorHandler();
}

bool IsQueryType(TParsedSQLType type) {
    return type == qtSelect || type == qtCursor || type == qtSelectProc;
}

} // namespace

PyTypeObject* PythonConnectionTypeObject() {
    return GConnectionType;
}

void SetPythonConnectionTypeObject(PyTypeObject* type) {
    GConnectionType = type;
}

TPythonCursorHost* CursorHostOf(PyObject* connection) {
    if (connection == nullptr || GConnectionType == nullptr ||
        !PyObject_TypeCheck(connection, GConnectionType))
        return nullptr;
    return dynamic_cast<TPythonCursorHost*>(BackingObjectOf(connection));
}

TPythonCursorType* PythonCursorType() {
    return GCursorType;
}

TPythonDescriptionType* PythonDescriptionType() {
    return GDescriptionType;
}

void SetPythonCursorTypes(TPythonCursorType* cursorType, TPythonDescriptionType* descriptionType) {
    GCursorType = cursorType;
    GDescriptionType = descriptionType;
}

// ---- column readers

// How one visible column becomes a Python object, decided when the result opens.
struct TPythonColumnReader {
    enum TMode : uint8_t {
        rmInt32,
        rmInt64,
        rmInt16,
        rmUInt8,
        rmDouble,
        rmBool,
        rmWide,
        rmAnsi,
        rmVarBinary,
        rmWideRef,
        rmAnsiRef,
        rmVarBinaryRef,
        rmBcd,
        rmTimeStamp,
        rmVariant,
        rmGeneric
    };
    TFieldDesc* Field = nullptr;
    TMode Mode = rmGeneric;
    TPythonType Kind = ptUnknown;
    uint16_t DataType = 0;
    uint16_t SubType = 0;
    int32_t DataOffset = 0;
    int32_t LenOffset = 0;
    bool Mapped = false;
    TCastCheck Check = ccNone;
};

// ---- the backing object: life cycle

TPythonCursor::TPythonCursor() = default;

TPythonCursor::~TPythonCursor() {
    try {
        if (FRecordSet)
            Close();
    } catch (...) {
    }
}

void TPythonCursor::Init(TPythonCursorHost* host, PyObject* connectionObject, const std::string& name) {
    FName = name;
    FHost = host;
    FConnectionObject = connectionObject;
    CreateRecordSet();
    FRowCount = -1;
    FRowCountKnown = false;
    FRowNumber = 0;
    if (FHost != nullptr)
        FHost->ListCursor(this, true);
    FState = psNew;
}

void TPythonCursor::CreateRecordSet() {
    TQvConnection* connection = FHost != nullptr ? FHost->CursorConnection() : nullptr;
    if (connection == nullptr)
        throw Exception(SNoConnection);
    FRecordSet = connection->GetRecordSetClass()();
    FRecordSet->SetConnection(connection);
    SetupRecordSet();
}

void TPythonCursor::SetupRecordSet() {
    FRecordSet->SetTrimFixedChar(true);
    FRecordSet->SetProp(propInlineLongValues, Variant(false));
    FRecordSet->SetProp(propFetchAll, Variant(true));
    // Exact numbers come as decimal records, never as doubles.
    FRecordSet->GetCommand()->SetProp(propUseDecimalBCD, Variant(true));
}

void TPythonCursor::RequireRecordSet() const {
    if (!FRecordSet)
        throw Exception(SCursorClosed);
}

void TPythonCursor::CloseRecordSet() {
    FRecordSet->Close();
    FRecordSet->UnPrepare();
}

void TPythonCursor::Close() {
    if (FState >= psClosing || FCloseDeferred)
        return;
    // For its callers the cursor is closed from here on, whatever runs on it.
    FConnectionObject = nullptr;
    if (PyObject* object = GetPyObject())
        AsCursorObject(object)->Connection = nullptr;
    if (FCalls > 0) {
        FCloseDeferred = true;
        return;
    }
    Teardown();
}

void TPythonCursor::Teardown() {
    FState = psClosing;
    TPythonCursorHost* host = std::exchange(FHost, nullptr);
    // The host stays until the cursor is unlisted below: a connection that another
    // thread closes while the request waits is freed by its last use, which must not be
    // the request's own, and the listing still reads it. The use is let go after the
    // listing, which may free this object: nothing of the cursor is touched then.
    const TPythonCursorHost::TUse use(host);
    std::exception_ptr error;
    if (FRecordSet) {
        // As one of the connection's requests: the connection's requests of other
        // cursors end before this record set goes. While another thread's call runs,
        // that call frees it as it ends: a close waits for no one's call.
        auto recordSet = std::make_shared<std::unique_ptr<TQvRecordSet>>(std::move(FRecordSet));
        const auto teardown = [recordSet] {
            std::unique_ptr<TQvRecordSet> own = std::move(*recordSet);
            if (!own)
                return;
            // Freed whatever the server says: a failed close still lets go of the handle.
            std::exception_ptr failure;
            try {
                own->Close();
            } catch (...) {
                failure = std::current_exception();
            }
            try {
                own->UnPrepare();
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
            own.reset();
            if (failure)
                std::rethrow_exception(failure);
        };
        try {
            if (host != nullptr)
                host->RequestOrDefer(teardown);
            else
                teardown();
        } catch (...) {
            error = std::current_exception();
        }
    }
    FReaders.clear();
    FColumnNames.Reset();
    FDescription.Reset();
    FInputSizes.reset();
    FState = psClosed;
    // Last: the host may hold the last reference to the Python object.
    if (host != nullptr)
        host->ListCursor(this, false);
    if (error)
        std::rethrow_exception(error);
}

TPythonCursor::TCall::TCall(TPythonCursor* cursor, bool unit)
    : FCursor(cursor), FHost(cursor->FHost), FObject(cursor->GetPyObject()) {
    ++FCursor->FCalls;
    Py_XINCREF(FObject);
    if (FHost != nullptr) {
        FHost->AddUse();
        // Counted as running before the wait: a close meanwhile leaves the teardown to
        // this call's end.
        FUnit = unit;
        FEntered = !unit || FHost->EnterCall();
    }
}

TPythonCursor::TCall::~TCall() {
    if (--FCursor->FCalls == 0 && FCursor->FCloseDeferred) {
        // The close another caller asked for while this call ran. The call's own
        // outcome (its result or its pending error) is what its caller sees; the
        // teardown's failure has no one else to go to.
        FCursor->FCloseDeferred = false;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            FCursor->Teardown();
        } catch (...) {
        }
        PyErr_Restore(type, value, traceback);
    }
    if (FUnit && FEntered)
        FHost->LeaveCall();
    // The host and then the Python object may go with these: nothing follows them.
    if (FHost != nullptr)
        FHost->ReleaseUse();
    Py_XDECREF(FObject);
}

bool TPythonCursor::IsQuery() {
    if (!FRecordSet || FNoResultSet)
        return false;
    if (FRecordSet->IsQuery())
        return true;
    return IsQueryType(FRecordSet->GetCommand()->ParsedSQLType());
}

bool TPythonCursor::HasRows() {
    return FStatementRows || IsQuery();
}

bool TPythonCursor::OpenStatementResult() {
    return false;
}

bool TPythonCursor::RanWithoutResult() {
    return false;
}

bool TPythonCursor::CheckCursorState(TPythonCursorState wanted) {
    if (FState >= psClosing || FCloseDeferred || !FRecordSet) {
        ErrorHandler()->RaiseError("InterfaceError", SCursorClosed);
        return false;
    }
    if (wanted == psExecuted && !FName.empty() && FState >= psExecuted) {
        ErrorHandler()->RaiseError("ProgrammingError", SNamedCursorExecuted);
        return false;
    }
    if (wanted == psFetching) {
        if (FState < psExecuted) {
            ErrorHandler()->RaiseError("ProgrammingError", SNotExecuted);
            return false;
        }
        if (!HasRows()) {
            ErrorHandler()->RaiseError("ProgrammingError", SNoRows);
            return false;
        }
    }
    return true;
}

// ---- execution

void TPythonCursor::ResetStatement(const std::string& statement) {
    // Releasing the prepared statement may talk to the server.
    Request([this] { CloseRecordSet(); });
    FDescription.Reset();
    FReaders.clear();
    FColumnNames.Reset();
    FStatementRows = false;
    FNoResultSet = false;
    FLaterError = nullptr;
    FSQL = statement;
    FHasSQL = true;
    FRecordSet->SetSQL(statement);
}

// A cursor closed while its call runs starts no further request of that call.
void TPythonCursor::Request(const std::function<void()>& work) {
    if (FHost == nullptr || FCloseDeferred)
        throw EPythonCursorClosed(SCursorClosed);
    FHost->Request(work);
}

void TPythonCursor::Prepare(const std::string& statement, TStatementTransaction& transaction) {
    const bool same = FHasSQL && statement == FSQL && !IsQuery();
    if (!same)
        ResetStatement(statement);
    // A statement without parameters goes as one SQL batch, as it stands: prepared,
    // it would cost a prepare and a release beside its execution, and the server would
    // end its session state (temporary tables, SET options) with the prepared scope.
    // One with parameters learns their types from the values bound next.
    const bool batch = FRecordSet->GetCommand()->Params().Count() == 0;
    TPythonCursorHost* host = FHost;
    Request([&] {
        // With autocommit off every statement runs in a transaction (queries, the same
        // text after a commit): a transaction begun here is this statement's, unless
        // another statement runs in it before this one's execution.
        if (host->BeginStatementTransaction(false))
            transaction.Began = true;
        if (!batch && !FRecordSet->Prepared())
            FRecordSet->Prepare();
    });
    FState = psPrepared;
}

namespace {

// The count of a DONE is an unsigned 64 bits: a statement that changed more than 2^31 - 1
// rows succeeded all the same, and is never reported as failed (nor undone); a count
// above 2^63 - 1 comes as an unsigned value, and a negative one means none.
uint64_t RowsAffected(TQvCommand* command) {
    Variant value;
    try {
        if (!command->GetProp(propRowsAffected, value))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    if (value.IsEmpty() || value.IsNull())
        return 0;
    if (value.VType() == varUInt64)
        return value.AsUInt64();
    const int64_t rows = value.AsInt64();
    return rows < 0 ? 0 : uint64_t(rows);
}

} // namespace

namespace {

// Takes the interpreter lock back for its own lifetime, inside a request that gave it
// up. A thread that takes it once the interpreter has begun to end never runs Python
// again (the interpreter ends it there, with an unwinding no frame may stop): it waits
// until the process is gone, as a request's own return does.
class TInterpreterHold {
public:
    TInterpreterHold() {
        try {
            FState = PyGILState_Ensure();
        } catch (...) {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    ~TInterpreterHold() { PyGILState_Release(FState); }
    TInterpreterHold(const TInterpreterHold&) = delete;
    TInterpreterHold& operator=(const TInterpreterHold&) = delete;

private:
    PyGILState_STATE FState{};
};

} // namespace

void TPythonCursor::StatementRequest(TStatementTransaction& transaction, const std::function<void()>& work) {
    TPythonCursorHost* host = FHost;
    Request([&] {
        const bool first = host->BeginStatementTransaction(true);
        // The first execution decides: a statement that the call's Python code ran since
        // the preparation ran first in the transaction, and its work is not this
        // statement's to roll back. A later one began a transaction of its own when the
        // one before was ended (a COMMIT inside a set's batch).
        if (!std::exchange(transaction.Executed, true))
            transaction.Began = first;
        else if (first)
            transaction.Began = true;
        work();
    });
}

// Runs `body` (the sets, one execution each) as one unit when there are several: in a
// transaction of its own or behind a savepoint of the one that runs, ended by the
// host's own request, so that it ends also for a cursor closed meanwhile.
void TPythonCursor::InBatchUnit(int32_t sets, TStatementTransaction& transaction,
                                const std::function<void()>& body) {
    TQvCommand* command = FRecordSet->GetCommand();
    TPythonCursorHost* host = FHost;
    TQvCommand::TBatchUnit unit;
    struct TLevel {
        int64_t& Level;
        ~TLevel() { Level = 0; }
    } level{FBatchLevel};
    if (sets >= 2)
        StatementRequest(transaction, [&] {
            command->BeginBatchUnit(unit, true, true);
            unit.Level = command->BatchUnitLevel(unit);
            FBatchLevel = unit.Level;
        });
    const auto undo = [&] {
        if (unit.Transaction != nullptr && host != nullptr) {
            try {
                host->Request([&] { command->EndBatchUnit(unit, false); });
            } catch (...) {
            }
        }
    };
    try {
        body();
    } catch (const Exception& e) {
        undo();
        TQvCommand::RaiseWithUndoFailure(e, unit);
        throw;
    } catch (...) {
        undo();
        throw;
    }
    if (unit.Transaction != nullptr && host != nullptr)
        host->Request([&] { command->EndBatchUnit(unit, true); });
}

void TPythonCursor::CheckBatchLevel() {
    if (FBatchLevel <= 0)
        return;
    TQvCommand* command = FRecordSet->GetCommand();
    const int64_t level = FBatchLevel;
    Request([&] {
        if (!command->BatchLevelStands(level))
            throw Exception(MSConsts::SBatchTransactionEnded);
    });
}

void TPythonCursor::ExecuteBatch(TPythonParamInfoRec& batch, bool many, TStatementTransaction& transaction) {
    FColumnCount = 0;
    FRowCount = -1;
    FRowCountKnown = false;
    FRowNumber = 0;
    FStatementRows = false;
    FNoResultSet = false;
    FLaterError = nullptr;
    TQvCommand* command = FRecordSet->GetCommand();
    const int32_t n = batch.Count;
    bool query = IsQuery();
    uint64_t total = 0;
    if (n == 0) {
        // An empty sequence of parameter sets runs nothing.
    } else if (query) {
        // Every set runs, one execution each, as a lone execute would run it; only the
        // last set's rows stay, as for a statement that answers with rows unasked. A
        // statement read as a query may well write (a WITH before an INSERT, a SELECT
        // INTO, a batch that selects first): no set is ever skipped. Several sets take
        // effect together or not at all, as an array execution's do: in a transaction
        // of their own, or behind a savepoint of the one that runs.
        bool rows = false;
        InBatchUnit(n, transaction, [&] {
            for (int32_t row = 0; row < n; ++row) {
                const bool last = row == n - 1;
                if (!batch.Params.empty())
                    SetParamValues(command->Params(), batch.Count, batch.Params, row);
                // A statement read as a query that answers without a result set (SELECT ...
                // INTO, a SELECT that assigns variables) ran: it is a statement with its row
                // count, never a failure, or a caller would retry or undo work that was done.
                bool noResult = false;
                StatementRequest(transaction, [&] {
                    FRecordSet->Close();
                    try {
                        FRecordSet->Open();
                    } catch (const Exception&) {
                        if (!RanWithoutResult())
                            throw;
                        noResult = true;
                        const uint64_t counted = RowsAffected(command);
                        total = total + counted < total ? UINT64_MAX : total + counted;
                    }
                });
                rows = !noResult;
                if (noResult) {
                    CheckBatchLevel();
                    continue;
                }
                TakeLaterError(many || !last);
                if (!last)
                    Request([&] { FRecordSet->Close(); });
                CheckBatchLevel();
            }
        });
        if (n > 1 && total > uint64_t(INT64_MAX))
            total = uint64_t(INT64_MAX);
        if (!rows) {
            FNoResultSet = true;
            query = false;
        } else if (!FDescription) {
            BuildDescription();
        }
    } else if (n >= 2 && !batch.Params.empty() && command->CanExecuteBatch()) {
        // The types come from every set; a set's values are converted only as the
        // request that takes it is made up, and go once it is sent, so the call holds
        // one request's values at a time, not every set's (the sets may share one large
        // value, which each would copy). The conversion needs the interpreter, which
        // the request gave up.
        SetParamValues(command->Params(), batch.Count, batch.Params, -1, true);
        // A set is converted each time a request is made up with it (the one that did
        // not fit a request, twice): what a request sends is never a value let go.
        // The conversion may run the caller's Python code (a __str__ of a value's type),
        // in the middle of the call's requests: a call that code makes on the connection
        // would run on the session between them, inside the call's transaction.
        TPythonCursorHost* host = FHost;
        command->BatchSetValues = [&](int32_t index) {
            TInterpreterHold hold;
            struct TBar {
                TPythonCursorHost* Host;
                explicit TBar(TPythonCursorHost* h) : Host(h) { Host->BarNestedCalls(true); }
                ~TBar() { Host->BarNestedCalls(false); }
            } bar(host);
            SetBatchSetValues(command->Params(), batch.Params, index);
        };
        struct TUnset {
            TQvCommand* Command;
            ~TUnset() { Command->BatchSetValues = nullptr; }
        } unset{command};
        StatementRequest(transaction, [&] {
            FRecordSet->ExecCommand(n, 0);
            total = RowsAffected(command);
        });
    } else {
        // A statement without markers runs as its lone execute does, a batch of the
        // session's whose #temp tables and SET options outlast it (inside a call they
        // would end with it); several sets still take effect together or not at all.
        InBatchUnit(n, transaction, [&] {
            for (int32_t row = 0; row < n; ++row) {
                if (!batch.Params.empty())
                    SetParamValues(command->Params(), batch.Count, batch.Params, row);
                bool rows = false;
                bool opened = false;
                StatementRequest(transaction, [&] {
                    if (FRecordSet->Active())
                        FRecordSet->Close();
                    FRecordSet->ExecCommand(1, 0);
                    // Summed without wrapping; several sets together say 2^63 - 1 at most,
                    // as the array execution above does.
                    const uint64_t counted = RowsAffected(command);
                    total = total + counted < total ? UINT64_MAX : total + counted;
                    if (row > 0 && total > uint64_t(INT64_MAX))
                        total = uint64_t(INT64_MAX);
                    // A statement not read as a query may still answer with rows (a
                    // procedure's SELECT, a batch that ends in one): they are read as a
                    // query's, the error of a later statement (of the procedure too)
                    // included. Only the last execution's rows stay.
                    opened = FRecordSet->IsQuery() && OpenStatementResult();
                });
                if (opened) {
                    rows = row == n - 1;
                    TakeLaterError(many || !rows);
                    if (!rows)
                        Request([&] { FRecordSet->Close(); });
                }
                if (rows) {
                    FStatementRows = true;
                    BuildDescription();
                }
                CheckBatchLevel();
            }
        });
        query = FStatementRows;
    }
    if (!query) {
        FRowsAffected = total;
        FRowCount = total > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(total);
        FRowCountKnown = true;
    }
    FState = psExecuted;
}

void TPythonCursor::TakeLaterError(bool now) {
    // Every row of the result is in; an error of a later statement of the batch comes
    // after them, or at once when there are none. An executemany ends with any set's
    // error, the last set's too: no one fetches after a batch of writes, so a deferred
    // error would pass for success. A lone execute raises it from the fetch that
    // reaches the end of the rows.
    FLaterError = FRecordSet->TakeLaterError();
    if (FLaterError && (now || FRecordSet->GetRecordCount() == 0))
        std::rethrow_exception(std::exchange(FLaterError, nullptr));
}

PyObject* TPythonCursor::ExecuteCore(const std::string& statement, bool isProc, PyObject* parameters,
                                     bool many) {
    // One unit of the connection up to the end of the statement transaction's rule: no
    // request of another thread's call runs between the begin this statement counts on,
    // its execution and the rollback of its failure, nor changes what they rely on.
    TCall call(this, true);
    if (!call.Entered())
        return nullptr;
    TStatementTransaction transaction;
    bool succeeded = false;
    // Several sets ran behind the call's savepoint or in its own transaction, the levels
    // checked after the last of them: the read below would ask again what was just
    // answered, after the point where its failure could still undo the sets.
    bool setsGuarded = false;
    PyObject* result =
        PyGuard(ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
            try {
                RequireRecordSet();
                // Every wait of this statement for the server (the release of the one
                // before, the preparation, the execution, its rows) is bounded by the
                // connection's time-out as it stands now.
                FRecordSet->GetCommand()->SetProp(propCommandTimeout,
                                                  Variant(FHost != nullptr ? FHost->CommandTimeout() : 0));
                // A procedure's description is read inside the call's transaction.
                if (isProc)
                    Request([&] { transaction.Began = FHost->BeginStatementTransaction(false); });
                // A call's arguments may be bound twice (below): an iterator of them is
                // read once.
                TPyRef arguments;
                if (isProc && parameters != nullptr && PyIter_Check(parameters)) {
                    arguments.Reset(CheckPy(PySequence_Tuple(parameters)));
                    parameters = arguments.Get();
                }
                // What a procedure the server cannot describe is called with.
                int32_t argumentCount = 0;
                if (isProc && parameters != nullptr && PySequence_Check(parameters) &&
                    !PyUnicode_Check(parameters) && !PyBytes_Check(parameters)) {
                    const Py_ssize_t size = PySequence_Size(parameters);
                    if (size < 0)
                        PyErr_Clear();
                    argumentCount = size > 0 && size <= INT32_MAX ? int32_t(size) : 0;
                }
                const std::string text = isProc ? BuildProcCall(statement, argumentCount) : statement;
                Prepare(text, transaction);
                TPythonParamInfoRec batch;
                const auto bind = [&] {
                    if (parameters != nullptr) {
                        BindParams(batch, parameters, many);
                        return;
                    }
                    batch.Count = 1;
                    // A procedure's return status takes no argument, nor does a name
                    // repeated at a later marker.
                    TParamDescs& params = FRecordSet->GetCommand()->Params();
                    int32_t taken = 0;
                    for (int32_t i = 0; i < params.Count(); ++i)
                        if (params.GetItem(i)->GetParamType() != pdResult &&
                            params.IndexOfParam(params.GetItem(i)->GetName()) == i)
                            ++taken;
                    if (taken > 0)
                        throw EPythonParamFault(Format(SParamCountOf, taken, 1, 0));
                };
                try {
                    bind();
                } catch (const Exception& e) {
                    // Parameters the session kept of the procedure may be older than it
                    // (another session changed it): arguments they refuse are bound once
                    // more, to the server's answer of now.
                    if (!isProc || dynamic_cast<const EPythonErrorPending*>(&e) != nullptr ||
                        PyErr_Occurred() || !FRecordSet->GetCommand()->ForgetKeptProcParams())
                        throw;
                    batch = TPythonParamInfoRec{};
                    Prepare(BuildProcCall(statement, argumentCount), transaction);
                    bind();
                }
                ExecuteBatch(batch, many, transaction);
                setsGuarded = many && batch.Count >= 2;
                succeeded = true;
                return isProc ? GetProcResult() : PyNewRef(GetPyObject());
            } catch (const EPythonCursorClosed& e) {
                ErrorHandler()->RaiseError("InterfaceError", e.what());
                throw EPythonErrorPending(e.what());
            }
        });
    // A statement that succeeded may have ended the transaction at a server that announces
    // no such end (the caller's COMMIT): the host reads the level where that may be, once
    // the statement's reply is done (rows left to fetch: before the next statement). The
    // read is part of the call: its failure is the call's, and a transaction the statement
    // began goes with it, as for the statement's own failure (a commit() after the error
    // would otherwise make lasting the work of a call that raised).
    bool levelReadFailed = false;
    if (result != nullptr && succeeded && !FLaterError && !setsGuarded && FHost != nullptr) {
        TPythonCursorHost* host = FHost;
        const bool replyDone = !HasRows();
        PyGuard(ErrorHandler(), "OperationalError", 0, [&]() -> int {
            host->Request([&] { host->CheckStatementLevels(replyDone); });
            return 0;
        });
        if (PyErr_Occurred()) {
            Py_CLEAR(result);
            levelReadFailed = true;
        }
    }
    // A statement that failed in a transaction it did not begin may have ended it at a
    // server that announces no such end (a trigger's ROLLBACK): the server is asked, so
    // that the next statement runs in a transaction again (not after a level read that
    // failed: that was the question).
    const bool confirm = !transaction.Began && (!succeeded || FLaterError) && !levelReadFailed;
    if ((transaction.Began || confirm) && FHost != nullptr) {
        // The statement's own error stays the one raised when the rollback fails too.
        // The host's own request: the transaction ends also for a cursor closed
        // while the statement ran. A statement whose later error waits for the fetch
        // has failed all the same: its transaction goes now, so that nothing of it
        // can be committed before or after the fetch tells of the error.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        TPythonCursorHost* host = FHost;
        PyGuard(ErrorHandler(), "OperationalError", 0, [&]() -> int {
            host->Request([&] {
                if (confirm)
                    host->ConfirmStatementTransaction();
                else if (succeeded && !FLaterError && !levelReadFailed)
                    host->EndStatementTransaction();
                else
                    host->CancelStatementTransaction();
            });
            return 0;
        });
        if (type != nullptr) {
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        if (PyErr_Occurred() && result != nullptr)
            Py_CLEAR(result);
    }
    if (result != nullptr && HasRows()) {
        PyObject* self = GetPyObject();
        Py_XSETREF(AsCursorObject(self)->Description, GetDescription());
    }
    return result;
}

std::string TPythonCursor::BuildProcCall(const std::string& procName, int32_t argumentCount) {
    // The call replaces the cursor's statement: the command learns the procedure's
    // parameters from the server (a request, so without the interpreter lock); its
    // call text goes out as a call by name, outputs and return status coming back
    // into those parameters.
    ResetStatement("");
    TQvCommand* command = FRecordSet->GetCommand();
    command->SetProcArgumentCount(argumentCount);
    std::string text;
    Request([&] { command->CreateProcCall(text, procName, true); });
    FSQL = text;
    return text;
}

namespace {

// A sql_variant cell becomes the Python value of the kind it holds.
uint16_t VariantDataType(const Variant& value) {
    if (VarIsSQLTimeStampOffset(value))
        return dtSQLTimeStampOffset;
    if (VarIsSQLTimeStamp(value))
        return dtSQLTimeStamp;
    if (VarIsFMTBcd(value))
        return dtDecimalBCD;
    if (VarIsArray(value))
        return dtVarBinary;
    switch (value.VType()) {
    case varBoolean:
        return dtBoolean;
    case varUInt64:
        return dtUInt64;
    case varCurrency:
    case varDecimal:
        return dtDecimalBCD;
    case varDate:
        return dtDateTime;
    default:
        if (VarIsOrdinal(value))
            return dtInt64;
        // Text, and whatever else reads as text.
        return VarIsFloat(value) ? dtDouble : dtWideString;
    }
}

} // namespace

PyObject* TPythonCursor::GetProcResult() {
    // The arguments in their order with the outputs in their places; the procedure's
    // return status took no argument and is the cursor's return_value.
    TParamDescs& params = FRecordSet->GetCommand()->Params();
    std::vector<TParamDesc*> arguments;
    for (int i = 0; i < params.Count(); ++i)
        if (params.GetItem(i)->GetParamType() != pdResult)
            arguments.push_back(params.GetItem(i));
    if (arguments.empty())
        return PyNewRef(Py_None);
    TPyRef tuple(CheckPy(PyTuple_New(Py_ssize_t(arguments.size()))));
    for (size_t i = 0; i < arguments.size(); ++i) {
        TParamDesc* param = arguments[i];
        const Variant value = param->GetValue();
        // An output of sql_variant comes back as the kind of value it holds.
        const uint16_t dataType =
            param->GetDataType() == dtVariant ? VariantDataType(value) : param->GetDataType();
        PyObject* item = value.IsNull() || value.IsEmpty()
                             ? PyNewRef(Py_None)
                             : VariantToPython(value, dataType, param->GetSize());
        PyTuple_SET_ITEM(tuple.Get(), Py_ssize_t(i), CheckPy(item));
    }
    return tuple.Release();
}

// ---- description

void TPythonCursor::BuildDescription() {
    FColumnCount = 0;
    TFieldDescs& fields = FRecordSet->Fields();
    std::vector<TFieldDesc*> visible;
    for (int i = 0; i < fields.Count(); ++i)
        if (!fields[i]->Hidden() && fields[i]->ParentField() == nullptr)
            visible.push_back(fields[i]);
    TPyRef tuple(CheckPy(PyTuple_New(Py_ssize_t(visible.size()))));
    TPyRef names(CheckPy(PyTuple_New(Py_ssize_t(visible.size()))));
    for (size_t i = 0; i < visible.size(); ++i) {
        TFieldDesc* field = visible[i];
        PyObject* item = CheckPy(PyObject_CallNoArgs(GDescriptionType->TypeAsObject()));
        PyTuple_SET_ITEM(tuple.Get(), Py_ssize_t(i), item);
        auto* d = reinterpret_cast<TPyDescriptionObject*>(item);
        // A column the result left unnamed has no name, not the one the record set
        // made up to tell its fields apart.
        d->Name = field->GivenName().empty() ? nullptr : KeepCString(field->Name());
        const auto* qf = dynamic_cast<const TQvFieldDesc*>(field);
        d->TypeCode = qf != nullptr ? qf->DBType : 0;
        const uint16_t t = field->DataType();
        const auto setInt = [](PyObject*& slot, long value) {
            Py_XSETREF(slot, CheckPy(PyLong_FromLong(value)));
        };
        // Text shows the characters the column holds, not the bytes its record keeps
        // for them (a VARCHAR(10) is 10 wide whatever the client's encoding).
        if (t >= 1 && t <= 6)
            setInt(d->DisplaySize, qf != nullptr && qf->DBLength > 0 ? qf->DBLength : field->Length());
        else if (t == dtFixedBinary || t == dtFixedBinaryByRef || t == dtGuid)
            setInt(d->DisplaySize, field->Length());
        if (t == dtDecimalCurrency || t == dtDecimalBCD) {
            setInt(d->Precision, field->Length());
            setInt(d->Scale, field->Scale());
        }
        // The column's size as the server declares it (characters for text, bytes for
        // binary and GUID values, digits for decimals), not the bytes its record takes.
        if (t >= 1 && t <= 6)
            setInt(d->InternalSize, qf != nullptr && qf->DBLength > 0 ? qf->DBLength : field->Length());
        else if (t >= dtFixedBinary && t <= dtFixedBinary + 3)
            setInt(d->InternalSize, field->Length());
        else if (t == dtGuid)
            setInt(d->InternalSize, 16);
        else if (t == dtDecimalCurrency || t == dtDecimalBCD)
            setInt(d->InternalSize, field->Length());
        else
            setInt(d->InternalSize, field->Size());
        Py_XSETREF(d->NullOk, PyNewRef(field->Required() ? Py_False : Py_True));
        // Dict rows are keyed by the names the result gave: columns of one name share a
        // key (the later value stays) and an unnamed column's key is None.
        const std::string& key = field->GivenName();
        PyTuple_SET_ITEM(names.Get(), Py_ssize_t(i),
                         key.empty() ? PyNewRef(Py_None) : CheckPy(StringToPyUnicode(key)));
        ++FColumnCount;
    }
    FDescription = std::move(tuple);
    FColumnNames = std::move(names);
    BuildColumnReaders();
}

PyObject* TPythonCursor::GetDescription() const {
    return PyNewRef(FDescription ? FDescription.Get() : Py_None);
}

void TPythonCursor::BuildColumnReaders() {
    using R = TPythonColumnReader;
    FReaders.clear();
    TPythonModule* module = CurrentModule();
    TFieldDescs& fields = FRecordSet->Fields();
    for (int i = 0; i < fields.Count(); ++i) {
        TFieldDesc* field = fields[i];
        if (field->Hidden() || field->ParentField() != nullptr)
            continue;
        R reader;
        reader.Field = field;
        const auto* qf = dynamic_cast<const TQvFieldDesc*>(field);
        reader.Mapped = qf != nullptr && qf->OnDemandConverter != nullptr;
        reader.Check = CastCheckOf(field);
        const TTemporalCast temporal = TemporalCastOf(*FRecordSet, field);
        if (temporal.TextConverter != nullptr)
            static_cast<TQvFieldDesc*>(field)->OnDemandConverter = temporal.TextConverter;
        if (temporal.Own)
            reader.Mapped = false;
        if (temporal.Own || temporal.Check != ccNone)
            reader.Check = temporal.Check;
        reader.DataType = reader.Mapped ? field->GetDataType() : field->DataType();
        reader.SubType = field->SubDataType();
        reader.Kind = temporal.Own        ? temporal.Kind
                      : module != nullptr ? module->GetPythonTypeOf(reader.DataType, reader.SubType)
                                          : ptUnknown;
        reader.DataOffset = field->DataOffset();
        reader.LenOffset = field->Offset();
        reader.Mode = R::rmGeneric;
        if (!reader.Mapped) {
            switch (reader.DataType) {
            case 9:
                reader.Mode = R::rmInt32;
                break;
            case 10:
                reader.Mode = R::rmInt64;
                break;
            case 8:
                reader.Mode = R::rmInt16;
                break;
            case 11:
                reader.Mode = R::rmUInt8;
                break;
            case dtDouble:
                reader.Mode = R::rmDouble;
                break;
            case dtBoolean:
                reader.Mode = R::rmBool;
                break;
            case dtWideString:
                reader.Mode = field->HasValueLen() ? R::rmWide : R::rmGeneric;
                break;
            case dtString:
                reader.Mode = field->HasValueLen() ? R::rmAnsi : R::rmGeneric;
                break;
            case dtVarBinary:
                reader.Mode = field->HasValueLen() ? R::rmVarBinary : R::rmGeneric;
                break;
            // Values kept outside the record: the record holds their address.
            case dtWideStringByRef:
                reader.Mode = field->HasValueLen() ? R::rmWideRef : R::rmGeneric;
                break;
            case dtStringByRef:
                reader.Mode = field->HasValueLen() ? R::rmAnsiRef : R::rmGeneric;
                break;
            case dtVarBinaryByRef:
                reader.Mode = field->HasValueLen() ? R::rmVarBinaryRef : R::rmGeneric;
                break;
            case dtDecimalBCD:
                reader.Mode = R::rmBcd;
                break;
            case dtSQLTimeStamp:
                reader.Mode = reader.Kind == ptDateTime ? R::rmTimeStamp : R::rmGeneric;
                break;
            case dtVariant:
                reader.Mode = R::rmVariant;
                break;
            default:
                break;
            }
        }
        FReaders.push_back(reader);
    }
}

// ---- fetching

namespace {

template <class T> T ReadField(const uint8_t* record, int32_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

} // namespace

// One row of the current record in the cursor's row type; nullptr with the error
// pending when a value cannot be made.
PyObject* TPythonCursor::ReadRow() {
    using R = TPythonColumnReader;
    auto* recordSet = static_cast<TMemData*>(FRecordSet.get());
    const auto* record = static_cast<const uint8_t*>(recordSet->GetRecordPtr(recordSet->GetCurrentItem()));
    const Py_ssize_t count = Py_ssize_t(FReaders.size());
    TPyRef row(FRowType == rtList   ? PyList_New(count)
               : FRowType == rtDict ? PyDict_New()
                                    : PyTuple_New(count));
    CheckPy(row.Get());
    const bool isTuple = FRowType != rtList && FRowType != rtDict;
    // A tuple holding no tracked container can never be part of a cycle: the collector
    // may leave it alone, as the interpreter itself decides for such tuples. Without
    // this, every large fetch pays for collections that walk all the rows built so far.
    bool mayCycle = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const R& reader = FReaders[size_t(i)];
        PyObject* value;
        if (FRecordSet->GetNull(reader.Field, record)) {
            value = PyNewRef(Py_None);
        } else {
            if (reader.Check != ccNone)
                CheckCastValue(*recordSet, reader.Field, record, reader.Check);
            switch (reader.Mode) {
            case R::rmInt32:
                value = PyLong_FromLong(ReadField<int32_t>(record, reader.DataOffset));
                break;
            case R::rmInt64:
                value = PyLong_FromLongLong(ReadField<int64_t>(record, reader.DataOffset));
                break;
            case R::rmInt16:
                value = PyLong_FromLong(ReadField<int16_t>(record, reader.DataOffset));
                break;
            case R::rmUInt8:
                value = PyLong_FromLong(ReadField<uint8_t>(record, reader.DataOffset));
                break;
            case R::rmDouble:
                value = PyFloat_FromDouble(ReadField<double>(record, reader.DataOffset));
                break;
            case R::rmBool:
                value = PyNewRef(ReadField<uint16_t>(record, reader.DataOffset) != 0 ? Py_True : Py_False);
                break;
            case R::rmWide:
            case R::rmWideRef: {
                uint16_t len = ReadField<uint16_t>(record, reader.LenOffset);
                const auto* text = reader.Mode == R::rmWide
                                       ? reinterpret_cast<const char16_t*>(record + reader.DataOffset)
                                       : ReadField<const char16_t*>(record, reader.DataOffset);
                if (text == nullptr)
                    len = 0;
                // Fixed-length text is trimmed as the record set's own reads trim it.
                if (reader.Field->Fixed())
                    while (len > 0 && text[len - 1] == u' ')
                        --len;
                value = PyTextOfUTF16(text, len);
                break;
            }
            case R::rmAnsi:
            case R::rmAnsiRef: {
                uint16_t len = ReadField<uint16_t>(record, reader.LenOffset);
                const auto* text = reader.Mode == R::rmAnsi
                                       ? reinterpret_cast<const char*>(record + reader.DataOffset)
                                       : ReadField<const char*>(record, reader.DataOffset);
                if (text == nullptr)
                    len = 0;
                if (reader.Field->Fixed())
                    while (len > 0 && text[len - 1] == ' ')
                        --len;
                value = PyTextOfUTF8(text, len);
                break;
            }
            case R::rmVarBinary:
            case R::rmVarBinaryRef: {
                const uint16_t len = ReadField<uint16_t>(record, reader.LenOffset);
                const char* bytes = reader.Mode == R::rmVarBinary
                                        ? reinterpret_cast<const char*>(record + reader.DataOffset)
                                        : ReadField<const char*>(record, reader.DataOffset);
                value = PyBytes_FromStringAndSize(bytes, bytes == nullptr ? 0 : len);
                break;
            }
            case R::rmBcd:
                value = DecimalFromBcd(*reinterpret_cast<const TBcd*>(record + reader.DataOffset));
                break;
            case R::rmTimeStamp:
                value = PyDateTimeOf(ReadField<TSQLTimeStamp>(record, reader.DataOffset));
                break;
            case R::rmVariant: {
                Variant held;
                FRecordSet->GetFieldAsVariant(reader.Field, record, held);
                value = VariantToPython(held, VariantDataType(held), 0);
                break;
            }
            default: {
                uint16_t len = 0;
                uint16_t dataType = reader.DataType;
                bool hasParent = false;
                bool isFixed = false;
                bool isBlank = false;
                bool native = true;
                void* data = nullptr;
                try {
                    data = FRecordSet->GetMappedFieldData(record, reader.Field, len, dataType, hasParent,
                                                          isFixed, isBlank, native);
                } catch (const EConvertError&) {
                    if (!reader.Mapped)
                        throw;
                    RaiseCastOutOfRange(*recordSet, reader.Field, record);
                }
                TFieldDataRelease release{data, native};
                // A record keeps dates as date-time values, and so does the buffer of a
                // cast's converted value; the value readers take the field form (a day
                // number, milliseconds of the day, or both).
                double fieldForm = 0;
                if (data != nullptr && (dataType == dtDate || dataType == dtTime || dataType == dtDateTime)) {
                    TData::GetDateFromBuf(data, &fieldForm, reader.Field->HasParent(),
                                          dataType == dtDate   ? dfDate
                                          : dataType == dtTime ? dfTime
                                                               : dfMSecs);
                    data = &fieldForm;
                }
                value = FieldToPython(data, reader.Kind, dataType, reader.SubType, len);
                break;
            }
            }
        }
        if (value == nullptr)
            return nullptr;
        if (FRowType == rtDict) {
            const int rc = PyDict_SetItem(row.Get(), PyTuple_GET_ITEM(FColumnNames.Get(), i), value);
            Py_DECREF(value);
            if (rc < 0)
                return nullptr;
        } else if (FRowType == rtList) {
            PyList_SET_ITEM(row.Get(), i, value);
        } else {
            mayCycle = mayCycle || (PyObject_IS_GC(value) && PyObject_GC_IsTracked(value));
            PyTuple_SET_ITEM(row.Get(), i, value);
        }
    }
    if (isTuple && !mayCycle)
        PyObject_GC_UnTrack(row.Get());
    return row.Release();
}

PyObject* TPythonCursor::FetchRows(TPythonCursorFetchMode mode, int32_t count) {
    TPyRef list;
    if (mode != fmOne)
        list.Reset(CheckPy(PyList_New(0)));
    PyObject* single = nullptr;
    int32_t fetched = 0;
    while (!FRecordSet->GetEof() && (mode == fmAll || fetched < count)) {
        FRecordSet->GetNextRecord(nullptr);
        if (FRecordSet->GetEof())
            break;
        PyObject* row = ReadRow();
        if (row == nullptr)
            throw EPythonErrorPending("row");
        ++fetched;
        ++FRowNumber;
        if (mode == fmOne) {
            single = row;
            break;
        }
        const int rc = PyList_Append(list.Get(), row);
        Py_DECREF(row);
        CheckPy(rc);
    }
    FState = FRecordSet->GetEof() ? psFetched : psFetching;
    // The call that finds the end of the rows raises what a later statement of the
    // batch raised (fetchone's last row is returned, and the next call finds the end).
    if (FLaterError && FRecordSet->GetEof() && single == nullptr)
        std::rethrow_exception(std::exchange(FLaterError, nullptr));
    if (mode == fmOne) {
        // A row read as the last one leaves the end to the next call.
        if (single != nullptr && FState == psFetched)
            FState = psFetching;
        return single != nullptr ? single : PyNewRef(Py_None);
    }
    return list.Release();
}

PyObject* TPythonCursor::RowCountObject() {
    const int64_t rows = GetRowCount();
    if (FRowCountKnown && !HasRows())
        return PyLong_FromUnsignedLongLong(FRowsAffected);
    return PyLong_FromLongLong(rows);
}

int32_t TPythonCursor::GetRowNumber() const {
    return FState < psFetching ? 0 : FRowNumber;
}

int64_t TPythonCursor::GetRowCount() {
    if (HasRows() && !FRowCountKnown) {
        // Every row was read when the result opened.
        FRowCount = FState >= psExecuted ? FRecordSet->GetRecordCount() : -1;
    }
    return FRowCount;
}

bool TPythonCursor::Scroll(int32_t value, TPythonCursorScrollMode mode) {
    const int64_t target = mode == smRelative ? int64_t(FRowNumber) + value : int64_t(value);
    if (target < 0)
        return false;
    auto* data = static_cast<TMemData*>(FRecordSet.get());
    if (target == 0) {
        FRecordSet->SetToBegin();
        FRowNumber = 0;
        return true;
    }
    const int64_t rows = GetRowCount();
    if (rows >= 0 && target >= rows)
        return false;
    FRecordSet->SetToBegin();
    for (int64_t i = 0; i < target; ++i) {
        FRecordSet->GetNextRecord(nullptr);
        if (FRecordSet->GetEof()) {
            (void)data;
            return false;
        }
    }
    FRowNumber = int32_t(target);
    return true;
}

// ---- casts and rows

void TPythonCursor::AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength) {
    RequireRecordSet();
    FRecordSet->MapRules()->AddRule("", dbType, -1, -1, -1, -1, dataType, fieldLength, -1,
                                    CastIgnoresErrors(dataType), "");
}

void TPythonCursor::AddTypeCastByName(const char* name, uint16_t dataType, int32_t fieldLength) {
    RequireRecordSet();
    FRecordSet->MapRules()->AddRule(name != nullptr ? name : "", 0, -1, -1, -1, -1, dataType, fieldLength, -1,
                                    CastIgnoresErrors(dataType), "");
}

void TPythonCursor::ClearTypeCast() {
    RequireRecordSet();
    FRecordSet->MapRules()->Clear();
}

int TPythonCursor::SetRowTypeByName(const std::string& name) {
    if (name == "tuple")
        FRowType = rtTuple;
    else if (name == "list")
        FRowType = rtList;
    else if (name == "dict")
        FRowType = rtDict;
    else if (name == "object" && SupportsObjectRows())
        FRowType = rtObject;
    else
        return -1;
    return 0;
}

PyObject* TPythonCursor::GetLastRowId() {
    return PyNewRef(Py_None);
}

} // namespace tessaly

// ---- the Python cursor type

namespace tessaly {

namespace {

// The cursor of `self` when its state allows `wanted`; nullptr with the error raised.
TPythonCursor* Checked(PyObject* self, TPythonCursorState wanted, bool closing = false) {
    TPythonCursor* cursor = CursorOf(self);
    if (cursor == nullptr) {
        ModuleErrorHandler()->RaiseError("InterfaceError", SCursorClosed);
        return nullptr;
    }
    // A cursor shared by threads is the caller's mistake, but one that must give an
    // error: another thread's call works on the record set and the statement this one
    // would change under it. So does the Python code of the cursor's own call on its
    // thread (a generator of the values): a statement it ran on the cursor would stand in
    // for the call's own, which then reported success for what never ran. A close is
    // left to that call's end instead.
    if (!closing && cursor->Busy()) {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", SCursorBusy);
        return nullptr;
    }
    return cursor->CheckCursorState(wanted) ? cursor : nullptr;
}

// The statement text: the UTF-8 of a str (or the bytes of a bytes object when
// `allowBytes`), without the control characters and blanks around it.
bool StatementText(PyObject* object, bool allowBytes, std::string& text) {
    if (!PyUnicode_Check(object) && !(allowBytes && PyBytes_Check(object)))
        return false;
    PyObjectToString(text, object);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && uint8_t(text[begin]) <= 32)
        ++begin;
    while (end > begin && uint8_t(text[end - 1]) <= 32)
        --end;
    text = text.substr(begin, end - begin);
    return !text.empty();
}

PyObject* RunStatement(PyObject* self, PyObject* args, bool isProc) {
    TPythonCursor* cursor = Checked(self, psExecuted);
    if (cursor == nullptr)
        return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count == 0) {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", isProc ? SNoProcedure : SNoQuery);
        return nullptr;
    }
    std::string statement;
    if (!StatementText(PyTuple_GET_ITEM(args, 0), false, statement)) {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", isProc ? SInvalidProcedure : SInvalidQuery);
        return nullptr;
    }
    Py_CLEAR(AsCursorObject(self)->Description);
    AsCursorObject(self)->Description = PyNewRef(Py_None);
    TPyRef parameters;
    if (count == 2)
        parameters = TPyRef::Borrow(PyTuple_GET_ITEM(args, 1));
    else if (count > 2)
        parameters.Reset(PyTuple_GetSlice(args, 1, count));
    if (count > 2 && !parameters)
        return nullptr;
    // The procedure's name runs as given: calling the procedure it names is the job.
    return cursor->ExecuteCore(statement, isProc, parameters.Get(), false);
}

PyObject* CursorExecute(PyObject* self, PyObject* args) {
    return RunStatement(self, args, false);
}

PyObject* CursorCallProc(PyObject* self, PyObject* args) {
    return RunStatement(self, args, true);
}

PyObject* CursorExecuteMany(PyObject* self, PyObject* args) {
    TPythonCursor* cursor = Checked(self, psExecuted);
    if (cursor == nullptr)
        return nullptr;
    PyObject* operation = nullptr;
    PyObject* sets = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &operation, &sets))
        return nullptr;
    Py_XSETREF(AsCursorObject(self)->Description, PyNewRef(Py_None));
    std::string statement;
    if (!StatementText(operation, true, statement)) {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", SEmptyQuery);
        return nullptr;
    }
    return cursor->ExecuteCore(statement, false, sets, true);
}

PyObject* CursorClose(PyObject* self, PyObject*) {
    TPythonCursor* cursor = Checked(self, psClosed, true);
    if (cursor == nullptr)
        return nullptr;
    return PyGuard(cursor->ErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr), [&] {
        AsCursorObject(self)->Closed = 1;
        cursor->Close();
        return PyNewRef(Py_None);
    });
}

PyObject* Fetch(PyObject* self, TPythonCursorFetchMode mode, int32_t count) {
    TPythonCursor* cursor = Checked(self, psFetching);
    if (cursor == nullptr)
        return nullptr;
    // Building rows can run Python code (a collection, a cast) that lets another
    // thread in, which may close the cursor: the rows stay until the fetch ends.
    TPythonCursor::TCall call(cursor);
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&] { return cursor->FetchRows(mode, count); });
}

PyObject* CursorFetchOne(PyObject* self, PyObject*) {
    return Fetch(self, fmOne, 1);
}

PyObject* CursorFetchMany(PyObject* self, PyObject* args) {
    int size = 0;
    if (!PyArg_ParseTuple(args, "|i", &size))
        return nullptr;
    if (size == 0) {
        TPyCursorObject* object = AsCursorObject(self);
        if (object->ArraySize <= 0)
            object->ArraySize = 1;
        size = object->ArraySize;
    }
    return Fetch(self, fmMany, size <= 0 ? 1 : size);
}

PyObject* CursorFetchAll(PyObject* self, PyObject*) {
    return Fetch(self, fmAll, 0);
}

PyObject* CursorIterNext(PyObject* self) {
    if (Checked(self, psFetching) == nullptr)
        return nullptr;
    PyObject* row = CursorFetchOne(self, nullptr);
    if (row == Py_None) {
        Py_DECREF(row);
        return nullptr;
    }
    return row;
}

PyObject* CursorIter(PyObject* self) {
    if (Checked(self, psFetching) == nullptr)
        return nullptr;
    return PyNewRef(self);
}

PyObject* CursorNext(PyObject* self, PyObject*) {
    PyObject* row = CursorIterNext(self);
    if (row == nullptr && !PyErr_Occurred())
        ReporterOf(self)->RaiseExceptionInstance(PyExc_StopIteration, self);
    return row;
}

PyObject* CursorScroll(PyObject* self, PyObject* args, PyObject* kwargs) {
    TPythonCursor* cursor = Checked(self, psFetching);
    if (cursor == nullptr)
        return nullptr;
    static const char* keywords[] = {"value", "mode", nullptr};
    int value = 0;
    const char* modeText = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|s", const_cast<char**>(keywords), &value, &modeText))
        return nullptr;
    const std::string mode = LowerCase(modeText != nullptr ? modeText : "");
    TPythonCursorScrollMode scrollMode;
    if (mode.empty() || mode == "relative") {
        scrollMode = smRelative;
    } else if (mode == "absolute") {
        scrollMode = smAbsolute;
    } else {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", SInvalidScrollMode);
        return nullptr;
    }
    TPythonCursor::TCall call(cursor);
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       if (!cursor->Scroll(value, scrollMode)) {
                           cursor->ErrorHandler()->RaiseErrorClass(PyExc_IndexError, SInvalidScrollValue);
                           return nullptr;
                       }
                       return PyNewRef(self);
                   });
}

PyObject* CursorSetInputSizes(PyObject* self, PyObject* args) {
    TPythonCursor* cursor = Checked(self, psPrepared);
    if (cursor == nullptr)
        return nullptr;
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&] {
        cursor->SetInputSizesFromArgs(args);
        return PyNewRef(Py_None);
    });
}

PyObject* CursorSetOutputSize(PyObject* self, PyObject* args) {
    if (Checked(self, psPrepared) == nullptr)
        return nullptr;
    int size = 0;
    int column = 0;
    if (!PyArg_ParseTuple(args, "i|i", &size, &column))
        return nullptr;
    return PyNewRef(Py_None);
}

// On a closed cursor the casts raise as every other method does: the record set
// whose rules they change is gone.
PyObject* CursorAddTypeCast(PyObject* self, PyObject* args) {
    TPythonCursor* cursor = Checked(self, psClosed);
    if (cursor == nullptr)
        return nullptr;
    return ParseTypeCastArgs(cursor, args);
}

PyObject* CursorClearTypeCast(PyObject* self, PyObject*) {
    TPythonCursor* cursor = Checked(self, psClosed);
    if (cursor == nullptr)
        return nullptr;
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&] {
        cursor->ClearTypeCast();
        return PyNewRef(Py_None);
    });
}

// ---- attributes

PyObject* CursorGetConnection(PyObject* self, void*) {
    PyObject* connection = AsCursorObject(self)->Connection;
    return PyNewRef(connection != nullptr ? connection : Py_None);
}

PyObject* CursorGetRowNumber(PyObject* self, void*) {
    TPythonCursor* cursor = CursorOf(self);
    if (AsCursorObject(self)->Closed || cursor == nullptr || cursor->State() == psNew ||
        cursor->State() >= psClosing)
        return PyNewRef(Py_None);
    return PyLong_FromLong(cursor->GetRowNumber());
}

PyObject* CursorGetRowCount(PyObject* self, void*) {
    TPythonCursor* cursor = CursorOf(self);
    if (AsCursorObject(self)->Closed || cursor == nullptr || cursor->State() >= psClosing)
        return PyLong_FromLong(-1);
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&] { return cursor->RowCountObject(); });
}

// An internal failure answers None: an attribute read never raises it.
PyObject* CursorGetLastRowId(PyObject* self, void*) {
    TPythonCursor* cursor = CursorOf(self);
    if (cursor == nullptr || cursor->State() == psNew || cursor->State() >= psClosing)
        return PyNewRef(Py_None);
    try {
        PyObject* result = cursor->GetLastRowId();
        if (result != nullptr)
            return result;
        PyErr_Clear();
    } catch (...) {
        PyErr_Clear();
    }
    return PyNewRef(Py_None);
}

PyObject* CursorGetRowType(PyObject* self, void*) {
    TPythonCursor* cursor = CursorOf(self);
    const TPythonCursorRowType type = cursor != nullptr ? cursor->RowType() : rtTuple;
    PyTypeObject* result = type == rtList ? &PyList_Type : type == rtDict ? &PyDict_Type : &PyTuple_Type;
    return PyNewRef(reinterpret_cast<PyObject*>(result));
}

int CursorSetRowType(PyObject* self, PyObject* value, void*) {
    TPythonCursor* cursor = Checked(self, psClosed);
    if (cursor == nullptr)
        return -1;
    std::string name;
    if (value != nullptr && PyType_Check(value)) {
        name = reinterpret_cast<PyTypeObject*>(value)->tp_name;
    } else if (value != nullptr && PyUnicode_Check(value)) {
        PyObjectToString(name, value);
        size_t begin = 0;
        size_t end = name.size();
        while (begin < end && uint8_t(name[begin]) <= 32)
            ++begin;
        while (end > begin && uint8_t(name[end - 1]) <= 32)
            --end;
        name = name.substr(begin, end - begin);
    }
    if (name.empty() || cursor->SetRowTypeByName(LowerCase(name)) != 0) {
        cursor->ErrorHandler()->RaiseError("ProgrammingError", SInvalidRowType);
        return -1;
    }
    return 0;
}

// ---- slots

PyObject* CursorNew(PyTypeObject*, PyObject*, PyObject*) {
    if (GCursorType == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the cursor type is not available");
        return nullptr;
    }
    return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       TPythonObject* backing = GCursorType->CreateObject();
                       return backing != nullptr ? backing->GetPyObject() : nullptr;
                   });
}

int CursorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"conn", "name", nullptr};
    PyObject* connection = nullptr;
    PyObject* name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(keywords), &connection, &name))
        return -1;
    TPythonCursorHost* host = CursorHostOf(connection);
    if (host == nullptr) {
        PyErr_SetString(PyExc_TypeError, "conn must be a connection object");
        return -1;
    }
    TPythonCursor* cursor = CursorOf(self);
    if (cursor == nullptr || cursor->State() != psNew || cursor->RecordSet() != nullptr) {
        PyErr_SetString(PyExc_TypeError, "the cursor is initialised already");
        return -1;
    }
    auto* backing = dynamic_cast<TPythonDbObject*>(BackingObjectOf(connection));
    TPythonErrorHandler* reporter = backing != nullptr ? backing->ErrorHandler() : ModuleErrorHandler();
    return PyGuard(reporter, "OperationalError", -1, [&] {
        TPyCursorObject* object = AsCursorObject(self);
        Py_XSETREF(object->Description, PyNewRef(Py_None));
        object->ArraySize = 1;
        object->Connection = connection;
        // A name that is not text leaves the cursor unnamed.
        cursor->Init(host, connection, PyUnicode_Check(name) ? PyObjectToString(name) : std::string());
        return 0;
    });
}

void CursorDealloc(PyObject* self) {
    TPyCursorObject* object = AsCursorObject(self);
    object->Connection = nullptr;
    if (TPythonCursor* cursor = CursorOf(self)) {
        object->Backing = nullptr;
        cursor->SetPyObject(nullptr);
        try {
            if (cursor->State() < psClosing)
                cursor->Close();
        } catch (...) {
        }
        delete cursor;
    }
    Py_CLEAR(object->Description);
    Py_TYPE(self)->tp_free(self);
}

PyObject* CursorRepr(PyObject* self) {
    TPythonCursor* cursor = CursorOf(self);
    const TPythonCursorState state = cursor != nullptr ? cursor->State() : psClosed;
    return PyUnicode_FromFormat("<cursor object at %p; cursor state: %s>", self,
                                PythonCursorStateNames[state]);
}

} // namespace

PyObject* PythonCursorReturnValue(PyObject* self, void*) {
    TPythonCursor* cursor = Checked(self, psPrepared);
    if (cursor == nullptr)
        return nullptr;
    return PyGuard(cursor->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr), [&] {
        TQvRecordSet* recordSet = cursor->RecordSet();
        TParamDescs& params = recordSet->GetCommand()->Params();
        for (int i = 0; i < params.Count(); ++i) {
            TParamDesc* param = params.GetItem(i);
            if (param->GetParamType() != pdResult || param->GetNull())
                continue;
            return cursor->VariantToPython(param->GetValue(), param->GetDataType(), param->GetSize());
        }
        return PyNewRef(Py_None);
    });
}

PyObject* PythonCursorCallProc(PyObject* self, PyObject* args) {
    return CursorCallProc(self, args);
}

// ---- TPythonCursorType

TPythonObjectClass TPythonCursorType::GetObjectClass() const {
    return TPythonObjectClass::Of<TPythonCursor>();
}

bool TPythonCursorType::InitType(TObject* context) {
    if (Ready())
        return true;
    const auto method = [](auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    AddMethod(
        "setinputsizes", CursorSetInputSizes, METH_VARARGS,
        "setinputsizes([sizes] or sizes...)\n\nSizes or types of the parameters of the next executions.");
    AddMethod("execute", CursorExecute, METH_VARARGS,
              "execute(operation[, parameters...])\n\nRuns a statement; returns the cursor.");
    AddMethod("executemany", CursorExecuteMany, METH_VARARGS,
              "executemany(operation, seq_of_parameters)\n\nRuns a statement for every parameter set.");
    AddMethod("close", CursorClose, METH_NOARGS, "close()\n\nCloses the cursor.");
    AddMethod("fetchone", CursorFetchOne, METH_NOARGS, "fetchone()\n\nThe next row, or None.");
    AddMethod("fetchmany", CursorFetchMany, METH_VARARGS, "fetchmany([size])\n\nUp to size rows.");
    AddMethod("fetchall", CursorFetchAll, METH_NOARGS, "fetchall()\n\nEvery remaining row.");
    AddMethod("next", CursorNext, METH_NOARGS, "next()\n\nThe next row; StopIteration at the end.");
    AddMethod("scroll", method(CursorScroll), METH_VARARGS | METH_KEYWORDS,
              "scroll(value[, mode])\n\nMoves in the result, relative or absolute.");
    AddMethod("setoutputsize", CursorSetOutputSize, METH_VARARGS,
              "setoutputsize(size[, column])\n\nAccepted.");
    AddMethod("addtypecast", CursorAddTypeCast, METH_VARARGS, "addtypecast(types[, python_type])");
    AddMethod("cleartypecast", CursorClearTypeCast, METH_NOARGS, "cleartypecast()");
    AddMember("arraysize", T_INT, offsetof(TPyCursorObject, ArraySize), 0,
              "Rows fetchmany reads by default.");
    AddMember("description", T_OBJECT, offsetof(TPyCursorObject, Description), READONLY,
              "The columns of the current result, or None.");
    AddGetSet("connection", CursorGetConnection, nullptr, "The connection of the cursor.");
    AddGetSet("rownumber", CursorGetRowNumber, nullptr, "Rows consumed from the current result.");
    AddGetSet("rowcount", CursorGetRowCount, nullptr, "Rows of the result or rows affected; -1 unknown.");
    AddGetSet("lastrowid", CursorGetLastRowId, nullptr,
              "Always None: SQL Server has no row id to give. The identity value an INSERT made is read "
              "with SELECT SCOPE_IDENTITY() after it, or with OUTPUT INSERTED.<column> in it.");
    AddGetSet("rowtype", CursorGetRowType, CursorSetRowType, "tuple, list or dict.");
    PyTypeObject* type = TypeObject();
    SetTypeName("cursor");
    type->tp_basicsize = sizeof(TPyCursorObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc("A cursor of a connection: runs statements and reads their results.");
    type->tp_new = CursorNew;
    type->tp_init = CursorInit;
    type->tp_dealloc = CursorDealloc;
    type->tp_repr = CursorRepr;
    type->tp_iter = CursorIter;
    type->tp_iternext = CursorIterNext;
    return TPythonObjectType::InitType(context);
}

TPythonObject* TPythonCursorType::CreateObject() {
    TPythonObject* backing = TPythonObjectType::CreateObject();
    if (backing != nullptr) {
        TPyCursorObject* object = AsCursorObject(backing->GetPyObject());
        object->Backing = backing;
        object->Description = PyNewRef(Py_None);
        object->ArraySize = 1;
    }
    return backing;
}

// ---- the description type

namespace {

TPyDescriptionObject* AsDescription(PyObject* self) {
    return reinterpret_cast<TPyDescriptionObject*>(self);
}

int DescriptionInit(PyObject* self, PyObject*, PyObject*) {
    TPyDescriptionObject* d = AsDescription(self);
    FreeCString(d->Name);
    d->Name = nullptr;
    d->TypeCode = 0;
    for (PyObject** slot : {&d->DisplaySize, &d->InternalSize, &d->Precision, &d->Scale, &d->NullOk})
        Py_XSETREF(*slot, PyNewRef(Py_None));
    return 0;
}

void DescriptionDealloc(PyObject* self) {
    TPyDescriptionObject* d = AsDescription(self);
    FreeCString(d->Name);
    d->Name = nullptr;
    for (PyObject** slot : {&d->DisplaySize, &d->InternalSize, &d->Precision, &d->Scale, &d->NullOk})
        Py_CLEAR(*slot);
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DescriptionLength(PyObject*) {
    return 7;
}

PyObject* DescriptionItem(PyObject* self, Py_ssize_t index) {
    TPyDescriptionObject* d = AsDescription(self);
    PyObject* none = Py_None;
    switch (index) {
    case 0:
        return d->Name != nullptr ? PyUnicode_FromString(d->Name) : PyNewRef(none);
    case 1:
        return PyLong_FromLong(d->TypeCode);
    case 2:
        return PyNewRef(d->DisplaySize != nullptr ? d->DisplaySize : none);
    case 3:
        return PyNewRef(d->InternalSize != nullptr ? d->InternalSize : none);
    case 4:
        return PyNewRef(d->Precision != nullptr ? d->Precision : none);
    case 5:
        return PyNewRef(d->Scale != nullptr ? d->Scale : none);
    case 6:
        return PyNewRef(d->NullOk != nullptr ? d->NullOk : none);
    default:
        ModuleErrorHandler()->RaiseErrorClass(PyExc_IndexError, SIndexOutOfRange);
        return nullptr;
    }
}

// The seven values as a tuple: what slicing, comparison and hashing work on.
PyObject* DescriptionTuple(PyObject* self) {
    TPyRef tuple(PyTuple_New(7));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < 7; ++i) {
        PyObject* item = DescriptionItem(self, i);
        if (item == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(tuple.Get(), i, item);
    }
    return tuple.Release();
}

PyObject* DescriptionSubscript(PyObject* self, PyObject* key) {
    if (!PySlice_Check(key)) {
        const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (index == -1 && PyErr_Occurred())
            return nullptr;
        return DescriptionItem(self, index < 0 ? index + 7 : index);
    }
    TPyRef tuple(DescriptionTuple(self));
    return tuple ? PyObject_GetItem(tuple.Get(), key) : nullptr;
}

PyObject* DescriptionRichCompare(PyObject* self, PyObject* other, int op) {
    const auto asTuple = [](PyObject* value) -> PyObject* {
        if (PyTuple_Check(value))
            return PyNewRef(value);
        if (GDescriptionType != nullptr && PyObject_TypeCheck(value, GDescriptionType->TypeObject()))
            return DescriptionTuple(value);
        return PyNewRef(Py_NotImplemented);
    };
    TPyRef left(asTuple(self));
    TPyRef right(asTuple(other));
    if (!left || !right)
        return nullptr;
    if (left.Get() == Py_NotImplemented || right.Get() == Py_NotImplemented)
        return PyNewRef(Py_NotImplemented);
    return PyObject_RichCompare(left.Get(), right.Get(), op);
}

Py_hash_t DescriptionHash(PyObject* self) {
    TPyRef tuple(DescriptionTuple(self));
    return tuple ? PyObject_Hash(tuple.Get()) : -1;
}

PyObject* DescriptionRepr(PyObject* self) {
    TPyDescriptionObject* d = AsDescription(self);
    std::string suffix;
    if (TPythonModule* module = CurrentModule())
        if (TDBTypeInfos* infos = module->GetDBTypeInfos())
            if (TDBTypeInfo* info = infos->FindTypeInfo(uint16_t(d->TypeCode)))
                suffix = " (" + UpperCase(info->Name()) + ")";
    const auto text = [](PyObject* value) -> std::string {
        if (value == nullptr || value == Py_None)
            return "None";
        return std::to_string(PyLong_AsLong(value));
    };
    const std::string internal = d->InternalSize != nullptr && d->InternalSize != Py_None
                                     ? std::to_string(PyLong_AsLong(d->InternalSize))
                                     : "0";
    const bool nullOk = d->NullOk != nullptr && PyObject_IsTrue(d->NullOk) == 1;
    PyErr_Clear();
    return PyUnicode_FromFormat(
        "<description object at %p; name=\"%s\", type_code=%d%s, display_size=%s, internal_size=%s, "
        "precision=%s, scale=%s, null_ok=%s>",
        self, d->Name != nullptr ? d->Name : "", d->TypeCode, suffix.c_str(), text(d->DisplaySize).c_str(),
        internal.c_str(), text(d->Precision).c_str(), text(d->Scale).c_str(), nullOk ? "True" : "False");
}

} // namespace

bool TPythonDescriptionType::InitType(TObject* context) {
    if (Ready())
        return true;
    AddMember("name", T_STRING, offsetof(TPyDescriptionObject, Name), READONLY, "The column name.");
    AddMember("type_code", T_INT, offsetof(TPyDescriptionObject, TypeCode), READONLY, "The database type.");
    AddMember("display_size", T_OBJECT, offsetof(TPyDescriptionObject, DisplaySize), READONLY, "Length.");
    AddMember("internal_size", T_OBJECT, offsetof(TPyDescriptionObject, InternalSize), READONLY, "Bytes.");
    AddMember("precision", T_OBJECT, offsetof(TPyDescriptionObject, Precision), READONLY, "Digits.");
    AddMember("scale", T_OBJECT, offsetof(TPyDescriptionObject, Scale), READONLY, "Fraction digits.");
    AddMember("null_ok", T_OBJECT, offsetof(TPyDescriptionObject, NullOk), READONLY, "Nullable.");
    PySequenceMethods* sequence = SequenceMethods();
    sequence->sq_length = DescriptionLength;
    sequence->sq_item = DescriptionItem;
    PyMappingMethods* mapping = MappingMethods();
    mapping->mp_length = DescriptionLength;
    mapping->mp_subscript = DescriptionSubscript;
    PyTypeObject* type = TypeObject();
    SetTypeName("description");
    type->tp_basicsize = sizeof(TPyDescriptionObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc("The description of one result column.");
    type->tp_new = PyType_GenericNew;
    type->tp_init = DescriptionInit;
    type->tp_dealloc = DescriptionDealloc;
    type->tp_repr = DescriptionRepr;
    type->tp_as_sequence = sequence;
    type->tp_as_mapping = mapping;
    type->tp_richcompare = DescriptionRichCompare;
    type->tp_hash = DescriptionHash;
    return TPythonObjectType::InitType(context);
}

} // namespace tessaly
