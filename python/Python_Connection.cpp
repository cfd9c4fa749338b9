#include "python/Python_Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "dataset/QvProps.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/SqlCommand.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_Consts.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Pool.h"
#include "python/Python_TypeCast.h"
#include "python/Python_Types.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

using namespace PythonConnectionConsts;

namespace {

const char* const ConnectionTypeDoc =
    "An open connection to the database server.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    Made by `connect`. Closing it closes its cursors, rolls back an open\r\n"
    "    transaction and hands the session back to its pool or ends it.";
const char* const CloseDoc = "Closes the connection; every later call raises InterfaceError.";
const char* const CursorDoc = "Returns a new cursor of this connection.";
const char* const CommitDoc = "Commits the open transaction.";
const char* const RollbackDoc = "Rolls back the open transaction.";
const char* const AddTypeCastDoc = "Adds a type-cast rule for every cursor of this connection.";
const char* const ClearTypeCastDoc = "Removes the type-cast rules of this connection.";
const char* const ConnectStringDoc = "The connection string, with secret values shown as ***.";
const char* const AutocommitDoc = "Whether every statement runs in its own transaction.";
const char* const TimeoutDoc =
    "Seconds a statement of this connection's cursors may wait for the server's reply (0: no limit);\r\n"
    "applies to the statements run after it is set.";
const char* const IdDoc = "A number identifying the server session in use.";
const char* const PooledDoc = "Whether the server session came from a pool.";
const char* const PoolIdDoc = "The pool id of the connection.";

TPyConnectionObject* AsConnection(PyObject* self) {
    return reinterpret_cast<TPyConnectionObject*>(self);
}

// The reporter of a connection, else the module's.
TPythonErrorHandler* HandlerOf(TPythonConnection* connection) {
    return connection != nullptr ? connection->ErrorHandler() : ModuleErrorHandler();
}

char* CopyText(const std::string& text) {
    if (text.empty())
        return nullptr;
    char* copy = static_cast<char*>(PyMem_Malloc(text.size() + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size() + 1);
    return copy;
}

void FreeText(char*& text) {
    PyMem_Free(text);
    text = nullptr;
}

// Closes the native connection of a connection object and lets the object go of
// it: it is freed now, or by the last call of another thread still using it.
void CloseLink(PyObject* self) {
    TPythonConnection* connection = AsConnection(self)->Link;
    TPythonConnection::TUse use(connection);
    connection->FreeWhenUnused();
    connection->Close();
}

// ---- slots

PyObject* ConnectionNew(PyTypeObject*, PyObject*, PyObject*) {
    return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       TPythonObject* backing = ModuleTypeSingleton()->ConnectionType()->CreateObject();
                       return backing != nullptr ? backing->GetPyObject() : nullptr;
                   });
}

int ConnectionInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    TPythonConnection* connection = AsConnection(self)->Link;
    TPythonConnection::TUse use(connection);
    return PyGuard(HandlerOf(connection), "OperationalError", -1, [&]() -> int {
        const Py_ssize_t argCount = args == nullptr || args == Py_None ? 0 : PyTuple_Size(args);
        const Py_ssize_t kwCount = kwargs == nullptr || kwargs == Py_None ? 0 : PyDict_Size(kwargs);
        if (argCount == 0 && kwCount == 0) {
            HandlerOf(connection)->RaiseError("ProgrammingError", SNoArguments);
            return -1;
        }
        if (argCount > 1) {
            HandlerOf(connection)->RaiseError("ProgrammingError", SIncorrectArgumentCount);
            return -1;
        }
        if (connection == nullptr) {
            HandlerOf(connection)->RaiseError("InterfaceError", SConnectionClosed);
            return -1;
        }
        // A second initialisation would swap the session under an open connection.
        if (connection->GetConnected()) {
            connection->ErrorHandler()->RaiseError("ProgrammingError", SAlreadyOpen);
            return -1;
        }
        std::string text;
        if (argCount == 1) {
            // A str only, taken as its UTF-8 bytes; the interpreter's TypeError otherwise.
            PyObject* given = nullptr;
            if (!PyArg_ParseTuple(args, "U", &given))
                return -1;
            Py_ssize_t length = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(given, &length);
            if (bytes == nullptr)
                return -1;
            text.assign(bytes, static_cast<size_t>(length));
        }
        // Keyword arguments reach the builder as pairs, not as text appended to the
        // string: an open quote or comment in the string could otherwise take them in
        // as part of its own last value (Encrypt=True swallowed by a password).
        TConnectionStringBuilder::TPairs pairs;
        if (kwCount > 0)
            KwargsToPairs(pairs, kwargs);
        // What the object shows of the text keeps its secrets out; the builder
        // keeps the real values for the login and the pool.
        std::string shown = connection->Builder()->MaskSecrets(text);
        for (const auto& [key, value] : pairs) {
            if (!shown.empty())
                shown += ';';
            shown += TConnectionStringBuilder::QuoteValue(key) + '=' +
                     (connection->Builder()->IsSecretKey(key) && !value.empty()
                          ? std::string(QvConnectionStringConsts::SSecretValueMask)
                          : TConnectionStringBuilder::QuoteValue(value));
        }
        FreeText(AsConnection(self)->ConnectString);
        AsConnection(self)->ConnectString = CopyText(shown);
        // The take from a pool, the reset it asks for and the login: one call.
        TPythonConnection::TCallUnit unit(connection, TPythonConnection::cwInterruptible);
        connection->SetConnectString(text, pairs);
        connection->Connect();
        return 0;
    });
}

void ConnectionDealloc(PyObject* self) {
    if (AsConnection(self)->Link != nullptr) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyGuard(ModuleErrorHandler(), "OperationalError", 0, [&]() -> int {
            CloseLink(self);
            return 0;
        });
        // A close that fails here (the server went away) has no caller to tell, and a
        // program that exits must not print about it: the connection is gone either way.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    FreeText(AsConnection(self)->ConnectString);
    Py_TYPE(self)->tp_free(self);
}

PyObject* ConnectionRepr(PyObject* self) {
    const char* text = AsConnection(self)->ConnectString;
    TPythonConnection* connection = AsConnection(self)->Link;
    const bool connected = connection != nullptr && connection->GetConnected();
    return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s>", self,
                                text != nullptr && *text != '\0' ? text : SUninitialized,
                                connected ? "True" : "False");
}

// ---- methods

PyObject* ConnectionClose(PyObject* self, PyObject*) {
    // A second close has nothing left to do.
    if (AsConnection(self)->Link == nullptr)
        Py_RETURN_NONE;
    return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       CloseLink(self);
                       Py_RETURN_NONE;
                   });
}

PyObject* ConnectionCursor(PyObject* self, PyObject* args, PyObject* kwargs) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (!CheckConnectionOpen(connection))
        return nullptr;
    static const char* keywords[] = {"name", nullptr};
    PyObject* name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &name))
        return nullptr;
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (moduleType == nullptr || moduleType->CursorType() == nullptr) {
        connection->ErrorHandler()->RaiseError("NotSupportedError", SCursorsNotAvailable);
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(moduleType->CursorType()->TypeAsObject(), self, name, nullptr);
}

template <void (TPythonConnection::*Operation)()> PyObject* ConnectionTransaction(PyObject* self, PyObject*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (!CheckConnectionOpen(connection))
        return nullptr;
    TPythonConnection::TUse use(connection);
    return PyGuard(connection->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       (connection->*Operation)();
                       Py_RETURN_NONE;
                   });
}

// The connection's casts are read by every statement's request as its result opens:
// they change between two calls, never under one.
PyObject* ConnectionAddTypeCast(PyObject* self, PyObject* args) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr) {
        ModuleErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
        return nullptr;
    }
    TPythonConnection::TUse use(connection);
    return PyGuard(connection->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       TPythonConnection::TCallUnit unit(connection, TPythonConnection::cwInterruptible);
                       connection->RequireOpen();
                       return ParseTypeCastArgs(connection, args);
                   });
}

PyObject* ConnectionClearTypeCast(PyObject* self, PyObject*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr) {
        ModuleErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
        return nullptr;
    }
    TPythonConnection::TUse use(connection);
    return PyGuard(connection->ErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       TPythonConnection::TCallUnit unit(connection, TPythonConnection::cwInterruptible);
                       connection->RequireOpen();
                       connection->ClearTypeCast();
                       Py_RETURN_NONE;
                   });
}

// ---- attributes

PyObject* GetAutocommit(PyObject* self, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr)
        Py_RETURN_NONE;
    return PyBool_FromLong(connection->Autocommit());
}

int SetAutocommit(PyObject* self, PyObject* value, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr) {
        ModuleErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
        return -1;
    }
    if (value == nullptr || GetPythonType(value) != ptBool) {
        connection->ErrorHandler()->RaiseError("ProgrammingError", SInvalidParamType);
        return -1;
    }
    TPythonConnection::TUse use(connection);
    return PyGuard(connection->ErrorHandler(), "OperationalError", -1, [&]() -> int {
        connection->SetAutocommit(value == Py_True);
        return 0;
    });
}

PyObject* GetTimeout(PyObject* self, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr)
        Py_RETURN_NONE;
    return PyLong_FromLong(connection->CommandTimeout());
}

int SetTimeout(PyObject* self, PyObject* value, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr) {
        ModuleErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
        return -1;
    }
    if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) {
        connection->ErrorHandler()->RaiseError("ProgrammingError", SInvalidParamType);
        return -1;
    }
    int overflow = 0;
    const long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || seconds > INT32_MAX || seconds < INT32_MIN) {
        connection->ErrorHandler()->RaiseError("ProgrammingError", SInvalidParamType);
        return -1;
    }
    return PyGuard(connection->ErrorHandler(), "ProgrammingError", -1, [&]() -> int {
        connection->SetCommandTimeout(int32_t(seconds));
        return 0;
    });
}

PyObject* GetId(PyObject* self, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr || connection->GetConnection() == nullptr)
        Py_RETURN_NONE;
    return PyLong_FromVoidPtr(connection->GetConnection());
}

PyObject* GetPooled(PyObject* self, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr)
        Py_RETURN_NONE;
    return PyBool_FromLong(connection->Pooled());
}

PyObject* GetPoolId(PyObject* self, void*) {
    TPythonConnection* connection = AsConnection(self)->Link;
    if (connection == nullptr)
        Py_RETURN_NONE;
    return PyLong_FromLong(connection->PoolId());
}

PyObject* GetExceptionClass(PyObject*, void* closure) {
    if (closure == nullptr)
        Py_RETURN_NONE;
    return PyNewRef(static_cast<PyObject*>(closure));
}

} // namespace

void KwargsToPairs(TConnectionStringBuilder::TPairs& pairs, PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        TPyRef valueText(CheckPy(PyObject_Str(value)));
        TPyRef valueBytes(CheckPy(PyObjectToUTF8(valueText.Get())));
        TPyRef keyBytes(CheckPy(PyObjectToUTF8(key)));
        std::string keyString, valueString;
        PyObjectToString(keyString, keyBytes.Get());
        PyObjectToString(valueString, valueBytes.Get());
        pairs.emplace_back(std::move(keyString), std::move(valueString));
    }
}

// ---- TPythonConnection ---------------------------------------------------------------

void TPythonConnection::AddUse() {
    ++FUsers;
}

void TPythonConnection::ReleaseUse() {
    if (--FUsers == 0 && FFreeWhenUnused)
        delete this;
}

void TPythonConnection::Init() {
    TPythonDbObject::Init();
    const TQvConnectionClass connectionClass = GetConnectionClass();
    if (connectionClass == nullptr)
        throw Exception(SNoConnectionClass);
    FConnection = connectionClass();
    FConnection->SetOwner(this);
    FBuilder = GetConnectionStringBuilderClass().Create(
        [this](int32_t prop) { return GetProp(prop); },
        [this](int32_t prop, const Variant& value) { SetProp(prop, value); });
    FPoolParameters = std::make_unique<TQvConnectionParameters>();
}

TPythonConnection::~TPythonConnection() {
    FBuilder.reset();
    FPoolParameters.reset();
    if (FConnection) {
        try {
            Close();
        } catch (...) {
            // Freed all the same: a destructor has no one to report to.
        }
    }
    FConnection.reset();
}

void TPythonConnection::FreeWhenUnused() {
    FFreeWhenUnused = true;
}

TQvConnection& TPythonConnection::Connection() {
    if (!FConnection)
        throw Exception(SConnectionClosed);
    return *FConnection;
}

// -- type casts

void TPythonConnection::AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength) {
    Connection().MapRules()->AddRule("", dbType, -1, -1, -1, -1, dataType, fieldLength, -1,
                                     CastIgnoresErrors(dataType), "");
}

void TPythonConnection::AddTypeCastByName(const char* dbTypeName, uint16_t dataType, int32_t fieldLength) {
    Connection().MapRules()->AddRule(dbTypeName != nullptr ? dbTypeName : "", 0, -1, -1, -1, -1, dataType,
                                     fieldLength, -1, CastIgnoresErrors(dataType), "");
}

void TPythonConnection::ClearTypeCast() {
    ResetTypeCasts();
}

void TPythonConnection::ClearTypeCastRules() {
    if (TQvMapRules* rules = Connection().MapRules())
        rules->Clear();
}

void TPythonConnection::ResetTypeCasts() {
    ClearTypeCastRules();
}

// -- properties

namespace {

bool ReadBoolean(const Variant& value, bool fallback) {
    try {
        if (VarIsStr(value)) {
            bool result = fallback;
            return TryStrToBool(value.AsString(), result) ? result : fallback;
        }
        return value.AsBoolean();
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

Variant TPythonConnection::GetProp(int32_t prop) {
    switch (prop) {
    case propAutocommit:
        return Variant(Autocommit());
    case propDisablePooling:
        return Variant(FDisablePooling);
    case propPoolId:
        return Variant(FPoolId);
    case propPythonCommandTimeout:
        return Variant(CommandTimeout());
    default: {
        Variant value;
        Connection().GetProp(prop, value);
        return value;
    }
    }
}

// A connection string is applied only before the connection opens, so switching
// autocommit here has no transaction to end.
void TPythonConnection::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propAutocommit:
        FAutocommit = ReadBoolean(value, true);
        break;
    case propDisablePooling:
        SetDisablePooling(ReadBoolean(value, false));
        break;
    case propPoolId:
        SetPoolId(value.AsInteger());
        break;
    case propPythonCommandTimeout:
        SetCommandTimeout(value.AsInteger());
        break;
    default:
        Connection().SetProp(prop, value);
        break;
    }
}

void TPythonConnection::SetCommandTimeout(int32_t seconds) {
    if (seconds < 0)
        throw Exception(FormatArgs, SInvalidCommandTimeout, seconds);
    FCommandTimeout = seconds;
}

std::string TPythonConnection::GetConnectString() {
    return FBuilder->GetConnectionString();
}

void TPythonConnection::ApplyConnectString(const std::string& text) {
    FBuilder->SetConnectionString(text);
}

void TPythonConnection::ApplyConnectString(const std::string& text,
                                           const TConnectionStringBuilder::TPairs& pairs) {
    if (pairs.empty())
        ApplyConnectString(text);
    else
        FBuilder->SetConnectionString(text, pairs);
}

TConnectionStringBuilderClass TPythonConnection::GetConnectionStringBuilderClass() const {
    return TConnectionStringBuilderClass::Of<TPythonConnectionStringBuilder>();
}

const TQvConnectionPoolManagerClass& TPythonConnection::GetPoolManagerClass() const {
    return TQvConnectionPoolManager::ClassOf<TPythonConnectionPoolManager>();
}

// -- transactions (inside Request)

bool TPythonConnection::InTransaction() {
    return Connection().GetInternalTransaction()->GetInTransaction();
}

// A transaction's requests wait for the server as a statement's do: no longer than the
// command time-out (the begin is part of the statement that needs it).
TQvTransaction& TPythonConnection::Transaction() {
    TQvTransaction* transaction = Connection().GetInternalTransaction();
    transaction->SetProp(propCommandTimeout, Variant(CommandTimeout()));
    return *transaction;
}

void TPythonConnection::StartTransaction() {
    Transaction().StartTransaction();
}

void TPythonConnection::CommitTransaction() {
    Transaction().Commit();
}

void TPythonConnection::RollbackTransaction() {
    Transaction().Rollback();
}

void TPythonConnection::RestartTransaction(TQvTransactionAction action) {
    Transaction().Restart(action);
}

// With autocommit off every statement runs in a transaction, queries too: no reading
// of a statement's text can tell one that changes nothing (statements need no
// separator, and any of them may write). Whether one is open is the server's word.
bool TPythonConnection::BeginStatementTransaction(bool execution) {
    const bool first = BeginOrTakeStatementTransaction(execution);
    // What the statement's preparation may ask the server (a procedure's description)
    // knows by it whether the transaction holds work that the server's end of it loses.
    if (!Autocommit())
        Transaction().SetHoldsNoWork(FUnusedTransaction);
    return first;
}

bool TPythonConnection::BeginOrTakeStatementTransaction(bool execution) {
    // The read the statement before left until its reply was done (see CheckStatementLevels).
    if (std::exchange(FLevelReadPending, false) && !Autocommit() && InTransaction())
        Transaction().ConfirmOpen();
    if (Autocommit())
        return false;
    if (InTransaction())
        return execution ? std::exchange(FUnusedTransaction, false) : FUnusedTransaction;
    FUnusedTransaction = false;
    // A transaction the session's own SQL began (BEGIN TRANSACTION before autocommit was
    // switched off) is taken over, not begun: it holds that SQL's work, which the
    // failure of this statement must not roll back with it.
    const bool open = Transaction().SessionInTransaction();
    struct TLearn {
        TQvTransaction& Transaction;
        ~TLearn() { Transaction.SetLearnsStatementEnds(false); }
    } learn{Transaction()};
    learn.Transaction.SetLearnsStatementEnds(true);
    StartTransaction();
    if (open)
        return false;
    // Begun for a preparation, it holds no statement until an execution runs in it.
    FUnusedTransaction = !execution;
    return true;
}

void TPythonConnection::CancelStatementTransaction() {
    // The rollback of a statement that failed (one that ran out of the call's time-out
    // among them) is its cleanup, as a cancel is: it keeps the command time-out of its own.
    const TCallBudgetLift<TPythonConnection> lift(*this);
    FUnusedTransaction = false;
    FLevelReadPending = false;
    if (!InTransaction()) {
        // The failed statement's COMMIT of one level of several, announced as the end,
        // leaves its work in the levels left: they are rolled back, as commit() would
        // otherwise commit them.
        if (!Autocommit())
            Transaction().EndEveryLevel(taRollback);
        return;
    }
    if (Autocommit()) {
        RollbackTransaction();
        return;
    }
    RestartTransaction(taRollback);
    FUnusedTransaction = InTransaction();
}

void TPythonConnection::ConfirmStatementTransaction() {
    FLevelReadPending = false;
    if (Autocommit() || !InTransaction())
        return;
    const TCallBudgetLift<TPythonConnection> lift(*this);
    Transaction().ConfirmOpen();
}

// A server may end the transaction for a COMMIT or ROLLBACK statement that raises no
// error (in the caller's batch, in a procedure) without announcing it: the statements after
// it would run, and be committed, outside any transaction. Where the session's server is
// not known to announce such ends, the level is read after each statement that succeeded
// in the transaction, as part of its call (its deadline, its time-out, its failure
// raised); one that ended is forgotten, and the next statement begins another. The read
// never goes in the middle of the statement's reply: with rows left to fetch it waits
// for the next statement, which begins the transaction again when it ended. commit(),
// rollback(), the switch to autocommit and the session's return end every level by the
// server's own count, and need no read. A statement whose reply announced the end left no
// transaction here to read for; a server known to announce every end is sent nothing more.
void TPythonConnection::CheckStatementLevels(bool replyDone) {
    FLevelReadPending = false;
    if (Autocommit() || !InTransaction() || !Transaction().EndsMayGoUnannounced())
        return;
    if (!replyDone) {
        FLevelReadPending = true;
        return;
    }
    Transaction().ConfirmOpen();
}

// A transaction no statement ran in holds nothing to end: commit() and rollback()
// send nothing for it. Otherwise, with autocommit off, the request that ends it
// begins the next one, so the next statement needs no request of its own for that.
void TPythonConnection::EndTransaction(TQvTransactionAction action) {
    TCallUnit unit(this, cwInterruptible, CommandTimeout());
    RequireOpen();
    RequireSession();
    Request([&] {
        // The levels batch below ends every level by the server's count: a read left
        // pending would tell it nothing.
        FLevelReadPending = false;
        if (!InTransaction()) {
            // A statement's COMMIT of one level of several is announced by some servers
            // as the end: the levels left hold the statement transaction's work, which
            // commit() would otherwise leave for close() to roll back. They end here
            // (nothing is sent unless a statement since may have left levels open).
            if (!Autocommit())
                Transaction().EndEveryLevel(action);
            return;
        }
        if (FUnusedTransaction)
            return;
        if (Autocommit()) {
            if (action == taCommit)
                CommitTransaction();
            else
                RollbackTransaction();
            return;
        }
        RestartTransaction(action);
        FUnusedTransaction = InTransaction();
    });
}

void TPythonConnection::Commit() {
    EndTransaction(taCommit);
}

void TPythonConnection::Rollback() {
    EndTransaction(taRollback);
}

// Inside the unit: a statement of another thread runs before the switch (in the
// transaction it commits) or after it, under autocommit; none begins a transaction
// between the commit and the switch. The commit ends every level: a BEGIN TRANSACTION
// of the caller's inside the statement transaction would otherwise keep every later
// "autocommit" statement in it.
void TPythonConnection::SetAutocommit(bool value) {
    TCallUnit unit(this, cwInterruptible, CommandTimeout());
    RequireOpen();
    if (value && !Autocommit()) {
        Request([&] {
            FUnusedTransaction = false;
            FLevelReadPending = false;
            Transaction().EndEveryLevel(taCommit);
        });
    }
    FAutocommit = value;
}

// -- opening and closing

void TPythonConnection::SetConnectString(const std::string& text,
                                         const TConnectionStringBuilder::TPairs& pairs) {
    ApplyConnectString(text, pairs);
    ConnectPooled();
}

void TPythonConnection::ConnectPooled() {
    TPythonConnectionPooling* pooling = CurrentPooling();
    if (pooling == nullptr || !pooling->Enabled() || FDisablePooling)
        return;
    // The settings are read here, with the interpreter lock; the manager gets copies.
    const TPythonConnectionPool& settings = *pooling->GetPool(FPoolId);
    FPoolParameters->ConnectionString = GetConnectString();
    FPoolParameters->PoolId = FPoolId;
    FPoolParameters->MinPoolSize = settings.MinPoolSize();
    FPoolParameters->MaxPoolSize = settings.MaxPoolSize();
    FPoolParameters->ConnectionLifeTime = settings.ConnectionLifeTime();
    FPoolParameters->Validate = settings.Validate();
    // One deadline for the whole connect, fixed as it begins: the check of an idle session
    // the pool hands it and a login after it have what is left of it.
    FPoolParameters->ConnectDeadline = PooledConnectDeadline(*FConnection);
    const TQvConnectionPoolManagerClass& managerClass = GetPoolManagerClass();
    TQvConnection* taken =
        Request([&] { return TQvConnectionPoolManager::GetConnection(managerClass, *FPoolParameters); });
    if (taken != nullptr) {
        std::unique_ptr<TQvConnection> own = std::move(FConnection);
        FConnection.reset(taken);
        FConnection->SetOwner(this);
        FPooled = true;
        SessionTaken(taken);
        Request([&] { own.reset(); });
        return;
    }
    FConnection->SetPool(FPoolParameters->Pool);
    FConnection->SetPoolVersion(FPoolParameters->PoolVersion);
    if (FPoolParameters->ConnectDeadline != 0)
        FConnection->SetProp(propConnectDeadline, Variant(int64_t(FPoolParameters->ConnectDeadline)));
}

void TPythonConnection::Connect() {
    TQvConnection& connection = Connection();
    Request([&] {
        connection.Connect("");
        ClearTypeCastRules();
    });
}

void TPythonConnection::Disconnect() {
    Connection().Disconnect();
}

bool TPythonConnection::GetConnected() const {
    return FConnection && FConnection->GetConnected();
}

void TPythonConnection::CloseCursors() {
    // The cursor list has no lock of its own: it is touched only with the
    // interpreter lock held, and no C++ lock is held across a cursor's close.
    std::vector<TPyRef> objects;
    for (TPythonObject* cursor : FCursors)
        objects.push_back(TPyRef::Borrow(cursor->GetPyObject()));
    for (const TPyRef& object : objects) {
        TPyRef result(PyObject_CallMethod(object.Get(), "close", nullptr));
        if (!result)
            PyErr_Clear();
    }
    // A cursor that failed to close is let go of all the same; one whose call is
    // still running, or whose teardown (begun by another thread) waits for its
    // request, stays listed until it unlists itself: the session ends after that.
    const std::vector<TPythonObject*> left = FCursors;
    for (TPythonObject* cursor : left) {
        const auto* own = dynamic_cast<const TPythonCursor*>(cursor);
        if (own == nullptr || !own->CloseUnfinished())
            RegisterCursor(cursor, olRemove);
    }
}

void TPythonConnection::Close() {
    if (FCloseDeferred)
        return;
    FClosed = true;
    if (PyObject* object = GetPyObject()) {
        AsConnection(object)->Link = nullptr;
        SetPyObject(nullptr);
    }
    // One unit when no other thread's call runs. Otherwise that call sends what the
    // close needs as it ends (each step below hands its request over): the close returns
    // now, and the running call meets its closed cursor at its next request.
    TCallUnit unit(this, cwNever);
    CloseCursors();
    if (!FCursors.empty()) {
        FCloseDeferred = true;
        return;
    }
    EndSession();
}

int32_t TPythonConnection::CloseLimitSeconds() {
    Variant value;
    int32_t seconds = 0;
    try {
        if (FConnection && FConnection->GetProp(propConnectionTimeout, value))
            seconds = value.AsInteger();
    } catch (const std::exception&) {
        seconds = 0;
    }
    return seconds > 0 ? seconds : DefaultCloseLimitSeconds;
}

void TPythonConnection::EndSession() {
    if (!FConnection)
        return;
    TCallUnit unit(this, cwNever);
    if (!unit.Entered()) {
        if (!std::exchange(FSessionEndQueued, true))
            RunAtCallEnd([this] {
                FSessionEndQueued = false;
                EndSession();
            });
        return;
    }
    // The record sets of cursors torn down while another call ran go first: they use
    // the session.
    RunCallEndWork();
    if (!FConnection)
        return;
    const int32_t limit = CloseLimitSeconds();
    // A close releases everything and returns, whatever state the session is in: a
    // session that died or broke (the server gone, a reply that could not be read)
    // has nothing to roll back, and an error here would hide the one that broke it
    // from a caller closing in a finally block. The server ends an open transaction
    // with the session.
    Request([&] {
        // Taken inside the request: a request of another thread that still reads the
        // session has ended.
        std::unique_ptr<TQvConnection> connection = std::move(FConnection);
        bool keep = connection->Pool() != nullptr;
        if (connection->GetConnected()) {
            TQvConnector* connector = connection->GetConnector();
            // The rollback (and the ending of a session it failed on) has one limit,
            // whatever the command time-out says: a server gone silent, with no reset
            // coming, would otherwise hold the close for ever.
            try {
                if (connector != nullptr)
                    connector->SetSessionDeadline(limit);
                // Also a transaction the caller's own SQL began under autocommit: a
                // pooled session would hold its locks until it is taken again, and the
                // next user gets it in its login's database.
                if (keep)
                    connection->GetInternalTransaction()->EndForReturn();
                else if (connection->GetInternalTransaction()->SessionInTransaction())
                    connection->GetInternalTransaction()->Rollback();
            } catch (...) {
                keep = false;
            }
            // A session whose rollback failed is in no known state, and one whose stream
            // failed or whose replies are out of step (left mid-reply, broken by a reply,
            // ended by the server) takes no further request: either is ended, never kept
            // by its pool for another caller, whatever the pool's validation says (the
            // pool frees a session that is not connected, and counts it out).
            if (keep && !connection->SessionUsable())
                keep = false;
            if (!keep) {
                try {
                    connection->Disconnect();
                } catch (...) {
                }
            }
            try {
                if (connector != nullptr)
                    connector->SetSessionDeadline(0);
            } catch (...) {
            }
        }
        if (connection->Pool() != nullptr)
            connection.release()->ReturnToPool();
        else
            connection.reset();
    });
}

void TPythonConnection::ListCursor(TPythonCursor* cursor, bool add) {
    RegisterCursor(cursor, add ? olAdd : olRemove);
}

void TPythonConnection::Request(const std::function<void()>& work) {
    TUse use(this);
    Request<const std::function<void()>&>(work);
}

void TPythonConnection::RequestOrDefer(const std::function<void()>& work) {
    TUse use(this);
    TCallUnit unit(this, cwNever);
    if (!unit.Entered()) {
        RunAtCallEnd(work);
        return;
    }
    Request<const std::function<void()>&>(work);
}

// -- calls

// Every entry and exit runs with the interpreter lock held, and the lock is given up
// only for the wait: so a thread that finds the unit taken (cwNever) and hands work to
// its holder does so before that holder, which needs the interpreter lock to leave,
// looks at the work left to it.
bool TPythonConnection::EnterCall(TCallWait wait, int32_t seconds) {
    const std::thread::id self = std::this_thread::get_id();
    if (FCallOwner.load() == self) {
        // A close or a teardown (cwNever) goes to the call's end, as from another thread.
        if (FNestedCallsBarred) {
            if (wait == cwNever)
                return false;
            ErrorHandler()->RaiseError("ProgrammingError", SCallInSetConversion);
            throw EPythonErrorPending("nested call");
        }
        ++FCallDepth;
        return true;
    }
    // One command time-out for the whole call, from its start: the wait for another
    // thread's call and every request of the call have what is left of it.
    using TClock = std::chrono::steady_clock;
    const TClock::time_point start = TClock::now();
    const TClock::time_point deadline = start + std::chrono::seconds(seconds);
    if (!FCallLock.try_lock()) {
        if (wait == cwNever)
            return false;
        // The wait for the call of another thread is part of this call's wait for the
        // server: a call with a command time-out gives up at it, having sent nothing.
        // In slices: between them the main thread runs the handlers of the signals
        // that came (Ctrl-C), whose exception ends the wait.
        for (;;) {
            std::chrono::milliseconds slice(50);
            if (seconds > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
                if (left.count() <= 0) {
                    RaiseCallWaitTimedOut(seconds);
                    throw EPythonErrorPending("timed out");
                }
                slice = std::min(slice, left);
            }
            bool taken = false;
            {
                TInterpreterRelease release;
                taken = FCallLock.try_lock_for(slice);
            }
            if (taken)
                break;
            if (wait == cwInterruptible && PyErr_CheckSignals() != 0)
                throw EPythonErrorPending("interrupted");
        }
    }
    FCallOwner.store(self);
    FCallDepth = 1;
    if (seconds > 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
        SetCallBudget(std::max<int64_t>(int64_t(seconds) * 1000 - waited.count(), 1));
    } else {
        SetCallBudget(-1);
    }
    return true;
}

bool TPythonConnection::EnterCall() {
    try {
        if (!EnterCall(cwInterruptible, CommandTimeout()))
            return false;
    } catch (const EPythonErrorPending&) {
        return false;
    }
    // A cursor's call sends transaction requests of its own too (executemany's savepoint
    // and its rollback, the begin of the statement transaction): they wait as the call's
    // statements do.
    if (TQvConnection* connection = GetConnection())
        connection->GetInternalTransaction()->SetProp(propCommandTimeout, Variant(CommandTimeout()));
    return true;
}

void TPythonConnection::RaiseCallWaitTimedOut(int32_t seconds) {
    ErrorHandler()->RaiseError("OperationalError", Format(SCallWaitTimedOut, seconds));
}

void TPythonConnection::LeaveCall() {
    if (FCallDepth > 1) {
        --FCallDepth;
        return;
    }
    // What another thread's close left to this call's end is no request of it.
    SetCallBudget(-1);
    RunCallEndWork();
    FCallDepth = 0;
    FCallOwner.store(std::thread::id());
    FCallLock.unlock();
}

void TPythonConnection::RunAtCallEnd(std::function<void()> work) {
    FCallEndWork.push_back(std::move(work));
}

void TPythonConnection::RunCallEndWork() {
    if (FCallEndWork.empty())
        return;
    // The call's own outcome (its result or its pending error) is what its caller sees;
    // what another thread's close left here has no one to report to.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    while (!FCallEndWork.empty()) {
        std::function<void()> work = std::move(FCallEndWork.front());
        FCallEndWork.erase(FCallEndWork.begin());
        try {
            work();
        } catch (...) {
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

void TPythonConnection::RequireOpen() {
    if (!FClosed && FConnection)
        return;
    ErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
    throw EPythonErrorPending(SConnectionClosed);
}

void TPythonConnection::RequireSession() {
    if (GetConnected())
        return;
    ErrorHandler()->RaiseError("InterfaceError", SConnectionClosed);
    throw EPythonErrorPending(SConnectionClosed);
}

void TPythonConnection::RegisterCursor(TPythonObject* cursor, TPythonListOperation operation) {
    if (cursor == nullptr)
        return;
    auto it = std::find(FCursors.begin(), FCursors.end(), cursor);
    if (operation == olAdd) {
        if (it != FCursors.end())
            return;
        FCursors.push_back(cursor);
        Py_XINCREF(cursor->GetPyObject());
    } else if (it != FCursors.end()) {
        FCursors.erase(it);
        Py_XDECREF(cursor->GetPyObject());
        if (FCloseDeferred && FCursors.empty()) {
            // The last cursor whose call outlived the close has gone: the session
            // ends now. The close returned long ago; its failure has no one to go to.
            FCloseDeferred = false;
            try {
                EndSession();
            } catch (...) {
            }
        }
    }
}

// ---- TPythonConnectionType -----------------------------------------------------------

bool TPythonConnectionType::InitType(TObject* context) {
    if (Ready())
        return true;
    AddMethod("close", ConnectionClose, METH_NOARGS, CloseDoc);
    AddMethod("cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ConnectionCursor)),
              METH_VARARGS | METH_KEYWORDS, CursorDoc);
    AddMethod("commit", ConnectionTransaction<&TPythonConnection::Commit>, METH_NOARGS, CommitDoc);
    AddMethod("rollback", ConnectionTransaction<&TPythonConnection::Rollback>, METH_NOARGS, RollbackDoc);
    AddMethod("addtypecast", ConnectionAddTypeCast, METH_VARARGS, AddTypeCastDoc);
    AddMethod("cleartypecast", ConnectionClearTypeCast, METH_NOARGS, ClearTypeCastDoc);
    AddMember("connectstring", T_STRING, offsetof(TPyConnectionObject, ConnectString), READONLY,
              ConnectStringDoc);
    AddGetSet("autocommit", GetAutocommit, SetAutocommit, AutocommitDoc);
    AddGetSet("timeout", GetTimeout, SetTimeout, TimeoutDoc);
    AddGetSet("id", GetId, nullptr, IdDoc);
    AddGetSet("pooled", GetPooled, nullptr, PooledDoc);
    AddGetSet("pool_id", GetPoolId, nullptr, PoolIdDoc);
    static const std::pair<const char*, const char* const*> exceptions[] = {
        {"Warning", &PythonDocs::WarningDoc},
        {"Error", &PythonDocs::ErrorDoc},
        {"InterfaceError", &PythonDocs::InterfaceErrorDoc},
        {"DatabaseError", &PythonDocs::DatabaseErrorDoc},
        {"DataError", &PythonDocs::DataErrorDoc},
        {"OperationalError", &PythonDocs::OperationalErrorDoc},
        {"IntegrityError", &PythonDocs::IntegrityErrorDoc},
        {"InternalError", &PythonDocs::InternalErrorDoc},
        {"ProgrammingError", &PythonDocs::ProgrammingErrorDoc},
        {"NotSupportedError", &PythonDocs::NotSupportedErrorDoc},
    };
    TPythonModuleType* moduleType = dynamic_cast<TPythonModuleType*>(Owner());
    TPythonErrorType* errorType = moduleType != nullptr ? moduleType->ErrorType() : nullptr;
    for (const auto& [name, doc] : exceptions)
        AddGetSet(name, GetExceptionClass, nullptr, *doc,
                  errorType != nullptr ? errorType->FindException(name) : nullptr);

    PyTypeObject* type = TypeObject();
    SetTypeName("connection");
    type->tp_basicsize = sizeof(TPyConnectionObject);
    type->tp_itemsize = 0;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc(ConnectionTypeDoc);
    type->tp_new = ConnectionNew;
    type->tp_init = ConnectionInit;
    type->tp_dealloc = ConnectionDealloc;
    type->tp_repr = ConnectionRepr;
    if (!TPythonObjectType::InitType(context))
        return false;
    // Cursors accept objects of this type as their connection.
    SetPythonConnectionTypeObject(type);
    return true;
}

TPythonObject* TPythonConnectionType::CreateObject() {
    TPythonObject* backing = TPythonObjectType::CreateObject();
    if (backing != nullptr) {
        TPyConnectionObject* object = AsConnection(backing->GetPyObject());
        object->ConnectString = nullptr;
        object->Link = static_cast<TPythonConnection*>(backing);
    }
    return backing;
}

// ---- helpers -------------------------------------------------------------------------

TPythonConnection* ConnectionOf(PyObject* object) {
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (object == nullptr || moduleType == nullptr || moduleType->ConnectionType() == nullptr ||
        !PyObject_TypeCheck(object, moduleType->ConnectionType()->TypeObject()))
        return nullptr;
    return AsConnection(object)->Link;
}

bool CheckConnectionOpen(TPythonConnection* connection) {
    if (connection != nullptr && connection->GetConnected())
        return true;
    HandlerOf(connection)->RaiseError("InterfaceError", SConnectionClosed);
    return false;
}

} // namespace tessaly
