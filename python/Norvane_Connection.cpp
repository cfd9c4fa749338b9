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
    if (TQvConnection* connection = GetConnection())
        connection->SetProp(propProvider, Variant(int32_t(prDirect)));
    TPythonConnection::Connect();
}

// The next request of the session carries the reset bit: the server drops what the
// previous user left (temporary tables, SET options, the current database, an open
// transaction) before it runs the request.
void TNorvaneConnection::SessionTaken(TQvConnection* connection) {
    auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
    auto* connector = ms != nullptr ? dynamic_cast<TTDSConnector*>(ms->Connector()) : nullptr;
    if (connector != nullptr && connector->Protocol() != nullptr)
        connector->Protocol()->RequestSessionReset();
}

void TNorvaneConnection::SetCallDeadline(uint64_t tickMs) {
    TTDSProtocol::SetCallDeadline(tickMs);
}

uint64_t TNorvaneConnection::CallDeadline() const {
    return TTDSProtocol::CallDeadline();
}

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
