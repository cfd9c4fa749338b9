/*
 * Supplies the SQL Server side of the hooks that TPythonConnection calls: which native connection
 * and string builder to create, and how a call's time budget reaches the wire. The budget and
 * session-reset hooks go down from the connection through its connector to the TDS protocol
 * object, and do nothing when a link is absent.
 */
#include "python/Norvane_Connection.h"

#include <cerrno>

#include "mssql/MSConnection.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_Error.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConnector.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

void TNorvaneConnection::Connect() {
    // Must precede the base Connect, which opens the session; it replaces a provider set earlier
    // through the connection string.
    if (TQvConnection* connection = GetConnection())
        connection->SetProp(propProvider, Variant(int32_t(prDirect)));
    TPythonConnection::Connect();
}

// The next request of the session carries the reset bit: the server drops what the
// previous user left (temporary tables, SET options, the current database, an open
// transaction) before it runs the request.
void TNorvaneConnection::SessionTaken(TQvConnection* connection) {
    auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
    // A null at either step carries through, since dynamic_cast of a null pointer gives null.
    auto* connector = ms != nullptr ? dynamic_cast<TTDSConnector*>(ms->Connector()) : nullptr;
    if (connector != nullptr && connector->Protocol() != nullptr)
        connector->Protocol()->RequestSessionReset();
}

namespace {

// Borrowed pointer, looked up afresh on each use because ConnectPooled and EndSession replace or
// remove the native connection.
TTDSProtocol* ProtocolOf(TQvConnection* connection) {
    auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
    auto* connector = ms != nullptr ? dynamic_cast<TTDSConnector*>(ms->Connector()) : nullptr;
    return connector != nullptr ? connector->Protocol() : nullptr;
}

} // namespace

// EnterCall passes the milliseconds left: a 30 s time-out after a 1200 ms wait gives 28800.
// Without a protocol the value is dropped.
void TNorvaneConnection::SetCallBudget(int64_t ms) {
    if (TTDSProtocol* protocol = ProtocolOf(GetConnection()))
        protocol->SetCallBudget(ms);
}

int64_t TNorvaneConnection::CallBudget() const {
    TTDSProtocol* protocol = ProtocolOf(GetConnection());
    return protocol != nullptr ? protocol->CallBudget() : -1;
}

// EnterCall throws EPythonErrorPending right after this, so a Python error must be set on return.
void TNorvaneConnection::RaiseCallWaitTimedOut(int32_t seconds) {
    ETDSError error(0, Format(PythonConnectionConsts::SCallWaitTimedOut, seconds));
    error.TDS_error_code = ETIMEDOUT;
    ErrorHandler()->RaiseException("OperationalError", error);
}

TQvConnectionClass TNorvaneConnection::GetConnectionClass() const {
    return []() -> std::unique_ptr<TQvConnection> { return TQvConnection::Create<TMSSQLConnection>(); };
}

TConnectionStringBuilderClass TNorvaneConnection::GetConnectionStringBuilderClass() const {
    return TConnectionStringBuilderClass::Of<TNorvaneConnectionStringBuilder>();
}

} // namespace tessaly
