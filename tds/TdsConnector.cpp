// The TDS connector: login settings, connect with one routing hop, error delivery,
// current database and the spare connection.

#include "tds/TdsConnector.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "mssql/MSConsts.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConsts.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {

namespace TdsConnectorConsts {
constexpr const char* SWindowsAuthentication =
    "Windows Authentication is not supported under non Windows enviroinment";
constexpr const char* SBrowserFallback =
    "The SQL Server Browser at %s did not give the port of instance %s, so the default port 1433 was tried";
constexpr const char* SLoginTimedOut =
    "The connection to %s:%d timed out after %d seconds without the server's reply to the login";
constexpr const char* SLoginAckData = "The login acknowledgement carries %d values instead of 4";
} // namespace TdsConnectorConsts

using namespace TdsConnectorConsts;

namespace {

constexpr int32_t DefaultPort = 1433;

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

// ---- TTDSConnector

void TTDSConnector::Init() {
    // PrepareConnectInfo may ask the Browser for a port and throws on a refused setting, so
    // building a connector can already fail, before any protocol exists.
    PrepareConnectInfo();
    FProtocol = CreateProtocol();
}

// Members are destroyed in reverse order of declaration, which would end FLock first. The resets
// let the spare connection and the protocol go while the lock and the settings still exist.
TTDSConnector::~TTDSConnector() {
    FSpareConnection.reset();
    FProtocol.reset();
}

TMSSQLConnection* TTDSConnector::Connection() const {
    return dynamic_cast<TMSSQLConnection*>(Owner());
}

std::unique_ptr<Exception> TTDSConnector::CloneException(const Exception& e) const {
    if (const auto* tds = dynamic_cast<const ETDSError*>(&e)) {
        auto copy = std::make_unique<ETDSError>(tds->error_source, tds->Message());
        copy->Assign(*tds);
        return copy;
    }
    return std::make_unique<Exception>(e.Message());
}

std::string TTDSConnector::GetProtocolVersionText() {
    const uint16_t code = FProtocol->GetProtocolVersion();
    // The high byte is the major number and the low four bits are the minor one: 0x0704 gives
    // "7.4". Bits 4 to 7 do not show.
    return Format("%d.%d", int32_t(code >> 8), int32_t(code & 0x0F));
}

// Has to run again for each new address, since CreateVio takes the server and port from FSettings
// at that moment. The handler may capture this because the connector owns the protocol that holds
// it.
void TTDSConnector::SetupProtocol() {
    FProtocol->SetIPVersion(GetIPVersion());
    FProtocol->SetOptions(HttpOptions(), ProxyOptions(), SSLOptions(), SSHOptions());
    FProtocol->CreateVio(FSettings.ServerName, FSettings.Port);
    FProtocol->OnLoginAck = [this](const std::vector<Variant>& data) { DoLoginAck(data); };
}

// The handlers raise from inside the login: a non-zero socket code or a non-empty list of server
// errors ends it by exception, while information messages go to OnInfoMessage and raise nothing
// themselves.
void TTDSConnector::ConnectProtocol() {
    FProtocol->Connect(
        FSettings, GetEncrypt(),
        [this](int32_t code, const std::string& msg, TObject* component) {
            DoSocketError(code, msg, component);
        },
        [this](const TTDSServerErrorContextArray& errors, TObject* component) {
            DoServerError(errors, component);
        },
        [this](const TTDSServerErrorContext& info, TObject* component) { DoServerInfo(info, component); });
}

void TTDSConnector::SetSessionDeadline(int32_t seconds) {
    TLockGuard guard(FLock);
    if (seconds > 0)
        FProtocol->SetDeadline(seconds);
    else
        FProtocol->ClearDeadline();
}

void TTDSConnector::SetSessionDeadlineAt(uint64_t tickMs, int32_t seconds) {
    TLockGuard guard(FLock);
    if (tickMs != 0)
        FProtocol->SetDeadlineAt(tickMs, seconds);
    else
        FProtocol->ClearDeadline();
}

bool TTDSConnector::SessionBroken() {
    return FProtocol == nullptr || FProtocol->Unusable();
}

void TTDSConnector::Connect() {
    TLockGuard guard(FLock);
    // The first login and a routed one share one limit; a deadline the owner set for
    // the session's set-up as well stays.
    struct TDeadline {
        TTDSProtocol* Protocol;
        // True only if no deadline was running on entry. The struct stands outside the try block,
        // so the handlers below still run under the deadline, and the destructor clears an own one
        // on every way out, a rethrow included.
        bool Own;
        ~TDeadline() {
            if (Own)
                Protocol->ClearDeadline();
        }
    } deadline{FProtocol.get(), !FProtocol->HasDeadline()};
    try {
        // Set-up has to come before the deadline starts, because TTDS7Connector::SetupProtocol
        // sets the time-out that GetTimeout returns below. A transport that already exists is
        // kept.
        if (FProtocol->Vio() == nullptr)
            SetupProtocol();
        if (deadline.Own)
            FProtocol->SetDeadline(FProtocol->GetTimeout());
        // A limit the owner fixed before (a pooled connect's, whose check of an idle
        // session took it all) that has passed: the connect has timed out, and no login
        // is begun.
        else if (FProtocol->DeadlineLeftMs() == 0)
            DoSocketError(ETIMEDOUT, Format(TdsConsts::SDeadlinePassed, FProtocol->DeadlineSeconds()),
                          nullptr);
        ConnectProtocol();
        // One hop only: a server that routes the routed login elsewhere again is not
        // followed, so a client can never be sent round a chain of hosts.
        if (FProtocol->RoutingRequested()) {
            const std::string server = FProtocol->RoutingServer();
            const int32_t port = int32_t(FProtocol->RoutingPort());
            FProtocol->Disconnect();
            FSettings.ServerName = server;
            FSettings.Port = port;
            // The name given for the certificate is the first server's: the routed
            // server proves its own name.
            FSettings.HostNameInCertificate.clear();
            FPortNote.clear();
            // Unconditional, unlike the first call: the old transport was made for the first host
            // and port. The deadline is not restarted, so of 15 seconds with 10 used, 5 are left
            // for this login.
            SetupProtocol();
            ConnectProtocol();
        }
    } catch (const ETDSError& e) {
        const int32_t seconds = FProtocol->GetTimeout();
        FProtocol->Disconnect();
        RaiseIfConnectTimedOut(e, seconds);
        throw;
    } catch (const Exception& e) {
        // The message is copied and a failing Disconnect is swallowed, because the caller must
        // hear of the failure that ended the connect and not of one from the clean-up.
        std::string msg = e.Message();
        try {
            FProtocol->Disconnect();
        } catch (...) {
        }
        if (!FPortNote.empty())
            msg += "\r\n" + FPortNote;
        DoSocketError(-1, msg, nullptr);
        // DoSocketError raises for every non-zero code.
        throw;
    }
}

// Returns for a failure of another kind, which the caller then passes on itself. The time-out is
// thrown directly and not through DeliverError, so OnError is not called for the new text.
void TTDSConnector::RaiseIfConnectTimedOut(const ETDSError& e, int32_t seconds) {
    // A wait for the server's reply that ran out says so, with the time and where to,
    // not only the socket's "temporarily unavailable".
    const int32_t code = e.TDS_error_code;
    // A non-zero severity class marks an error reported by the server, whose number might equal
    // one of these errno values by chance.
    if (e.severity_class != 0 || (code != EAGAIN && code != EWOULDBLOCK && code != ETIMEDOUT))
        return;
    ETDSError timedOut(e.ErrorCode(), "");
    timedOut.Assign(e);
    // The wait's own text adds only when it says more than that it ran out.
    const std::string_view deadline(TdsConsts::SDeadlinePassed);
    // The fixed words before the first placeholder, "The server did not answer within the time-out
    // of ", identify the text whatever number was filled in. A message that begins so is left out
    // as a repetition; a different one is added on a line of its own.
    const std::string_view ranOut = deadline.substr(0, deadline.find('%'));
    std::string message = Format(SLoginTimedOut, FSettings.ServerName, FSettings.Port, seconds);
    if (!e.Message().empty() && e.Message().rfind(ranOut, 0) != 0)
        message += "\r\n" + e.Message();
    timedOut.SetMessage(message);
    throw timedOut;
}

// Coming back without throwing means the error is no connect time-out and stays the caller's to
// pass on. A remainder of up to TdsEarlyWakeMarginMs already counts as run out, so a wait that
// ended slightly before its deadline is still recognised.
void TTDSConnector::SetUpFailed(const Exception& e) {
    const auto* tds = dynamic_cast<const ETDSError*>(&e);
    // Only a wait that ran out under the connect's own limit: a statement's error, or a
    // broken stream, passes as it is.
    if (tds == nullptr || !FProtocol || !FProtocol->HasDeadline() ||
        FProtocol->DeadlineLeftMs() > TdsEarlyWakeMarginMs)
        return;
    TLockGuard guard(FLock);
    // The limit the connection set for the connect and its set-up together.
    const int32_t seconds = FProtocol->DeadlineSeconds();
    try {
        FProtocol->Disconnect();
    } catch (...) {
    }
    RaiseIfConnectTimedOut(*tds, seconds);
}

void TTDSConnector::Disconnect() {
    TLockGuard guard(FLock);
    FProtocol->Disconnect();
    DropIdleSpareConnection();
}

// ---- errors and messages

void TTDSConnector::DeliverError(std::unique_ptr<ETDSError> error) {
    TQvConnection* connection = Owner();
    if (connection != nullptr && connection->OnError) {
        // A handler that sets fail to false does not let the work go on: EAbort is thrown in place
        // of the error. Otherwise the ETDSError itself is thrown, so this method never returns.
        bool fail = true;
        connection->DoError(*error, fail);
        if (!fail)
            throw EAbort("Operation aborted");
    }
    throw ETDSError(*error);
}

void TTDSConnector::DeliverMessage(std::unique_ptr<ETDSError> message) {
    TQvConnection* connection = Owner();
    if (connection != nullptr && connection->OnInfoMessage)
        connection->OnInfoMessage(*message);
}

void TTDSConnector::DoSocketError(int32_t errorCode, const std::string& msg, TObject*) {
    auto error = std::make_unique<ETDSError>(0, msg);
    error->TDS_error_code = errorCode;
    if (errorCode == 0)
        DeliverMessage(std::move(error));
    else
        DeliverError(std::move(error));
}

void TTDSConnector::DoServerError(const TTDSServerErrorContextArray& errors, TObject*) {
    if (!errors.empty())
        DeliverError(CreateServerError(errors));
}

void TTDSConnector::DoServerInfo(const TTDSServerErrorContext& info, TObject*) {
    DeliverMessage(CreateServerError(info));
}

void TTDSConnector::DoLoginAck(const std::vector<Variant>& data) {
    if (data.size() < 4)
        throw EAssertionFailed(Format(SLoginAckData, int32_t(data.size())));
    ServerProgramName = data[0].AsString();
    ServerName = ServerProgramName;
    ServerVersion = data[1].AsString();
    ServerMajorVersion = data[2].AsInteger();
    ServerMinorVersion = data[3].AsInteger();
}

void TTDSConnector::DoCollationChanged(const std::vector<Variant>& data) {
    if (data.empty())
        return;
    // The step through uint32_t prevents sign extension when the top bit is set, and the mask
    // keeps the low 24 bits: 0x12D00409 becomes 0xD00409.
    if (TMSSQLConnection* connection = Connection())
        connection->SetProp(propLocaleIdentifier, Variant(int64_t(uint32_t(data[0].AsInteger()) & 0xFFFFFF)));
}

// ---- spare connection

std::unique_ptr<TMSSQLConnection> TTDSConnector::AcquireSpareConnection() {
    TLockGuard guard(FLock);
    // Moving out empties the slot, so a spare connection has one user at a time and a second
    // request makes a new one. The caller owns the result.
    if (FSpareConnection)
        return std::move(FSpareConnection);
    auto connection = TQvConnection::Create<TMSSQLConnection>();
    if (TMSSQLConnection* owner = Connection()) {
        connection->Assign(*owner);
        connection->OnError = owner->OnError;
        connection->OnInfoMessage = owner->OnInfoMessage;
    }
    return connection;
}

void TTDSConnector::ReleaseSpareConnection(std::unique_ptr<TMSSQLConnection> connection) {
    TLockGuard guard(FLock);
    if (!connection)
        return;
    // Only one spare is kept. A connection that is not valid, or comes back while the slot is
    // taken, is destroyed by the reset below.
    if (connection->IsValid() && !FSpareConnection)
        FSpareConnection = std::move(connection);
    connection.reset();
    // If this connection has gone idle meanwhile, even the spare just stored is dropped. The lock
    // is taken again inside, so FLock has to allow re-entry by its own thread.
    DropIdleSpareConnection();
}

void TTDSConnector::DropIdleSpareConnection() {
    TLockGuard guard(FLock);
    if (!FProtocol || FProtocol->Vio() == nullptr || !FProtocol->Vio()->GetConnected() ||
        FProtocol->IsReady())
        FSpareConnection.reset();
}

// ---- TTDS7Connector

std::unique_ptr<TQvConnector> TTDS7Connector::New(TMSSQLConnection* owner) {
    // Built in two steps because Init calls virtual methods: from the base class constructor they
    // would not reach the overrides of this class.
    std::unique_ptr<TTDS7Connector> connector(new TTDS7Connector(owner));
    connector->Init();
    return connector;
}

TIPVersion TTDS7Connector::GetIPVersion() {
    TMSSQLConnection* connection = Connection();
    return connection != nullptr ? connection->IPVersion() : ivIPv4;
}

bool TTDS7Connector::GetEncrypt() {
    TMSSQLConnection* connection = Connection();
    return connection != nullptr && connection->Options().Encrypt;
}

bool TTDS7Connector::GetMultipleConnections() {
    TMSSQLConnection* connection = Connection();
    return connection != nullptr && connection->Options().MultipleConnections;
}

int32_t TTDS7Connector::ResolveServer(const std::string& server, const std::string& instance) {
    TBrowserLookup lookup;
    lookup.Server = server;
    lookup.Instance = instance;
    lookup.IPVersion = GetIPVersion();
    lookup.BrowserPort = BrowserPort;
    if (TMSSQLConnection* connection = Connection())
        lookup.TimeLimitMs = int64_t(connection->Options().ConnectionTimeout) * 1000;
    return tessaly::ResolveServer(lookup);
}

void TTDS7Connector::PrepareConnectInfo() {
    TMSSQLConnection* connection = Connection();
    if (connection == nullptr)
        return;
    const TMSSQLConnectionOptions& options = connection->Options();
    const std::string domain = EnvironmentValue("USERDOMAIN");
    if (options.Authentication == auWindows)
        throw Exception(SWindowsAuthentication);
    std::string host = connection->HostName();
    int32_t port = connection->Port();
    std::string instance = connection->InstanceName();
    int32_t extraPort = 0;
    TSqlConnector::ParseTcpServerName(host, extraPort);
    TSqlConnector::SplitServerPort(instance, extraPort);
    // A port found in the server or instance name wins over Port: with Port 1500 and 1600 found
    // there, 1600 is used.
    if (extraPort != 0)
        port = extraPort;
    if (port < 0 || port > 65535)
        throw Exception(FormatArgs, MSConsts::SPortOutOfRange, port);
    FPortNote.clear();
    // A port other than 0 and 1433 is used without asking. Otherwise, with an instance named, the
    // Browser decides: an answer of 52011 is taken, while no answer gives 0, which ends as 1433
    // with the note set.
    if ((port == 0 || port == DefaultPort) && !instance.empty()) {
        port = ResolveServer(host, instance);
        // Kept as the fallback it always was, but said in a following connect
        // failure: the instance may simply not listen on 1433.
        if (port == 0)
            FPortNote = Format(SBrowserFallback, BrowserHost(host), instance);
    }
    if (port == 0)
        port = DefaultPort;
    host = BrowserHost(host);

    FSettings = TTDSConnectionSettings();
    FSettings.UserName = connection->GetUsername();
    FSettings.Password = connection->GetPassword();
    FSettings.ApplicationName = options.ApplicationName;
    FSettings.InstanceName = instance;
    FSettings.ServerName = host;
    FSettings.Database = connection->Database();
    FSettings.IntegratedSecurity = false;
    FSettings.Domain = domain;
    FSettings.Port = port;
    FSettings.TrustServerCertificate = options.TrustServerCertificate;
    FSettings.TrustSelfSignedCertificate = options.TrustSelfSignedCertificate;
    FSettings.HostNameInCertificate = options.HostNameInCertificate;
    FSettings.ServerCertificate = options.ServerCertificate;
    FSettings.AllowLegacyTls = options.AllowLegacyTls;
    FSettings.MultipleActiveResultSets = options.MultipleActiveResultSets;
    FSettings.ReadOnlyIntent = options.ApplicationIntent == aiReadOnly;
    FSettings.Charset = options.Charset;
}

void TTDS7Connector::SetupProtocol() {
    TTDSConnector::SetupProtocol();
    TMSSQLConnection* connection = Connection();
    TTDSProtocol* protocol = Protocol();
    // Without a connection 4096 is used. The clamp has to come before the cast: 20000 becomes
    // 16384, whereas a bare cast would turn 100000 into 34464.
    const int32_t packetSize = connection != nullptr ? connection->Options().PacketSize : 4096;
    // Sizes the packet layer could not use are brought into its range.
    protocol->SetPacketSize(uint16_t(std::clamp(packetSize, TTDSProtocol::MinPacketSize, MaxPacketSize)));
    protocol->OnCollationChanged = [this](const std::vector<Variant>& data) { DoCollationChanged(data); };
    protocol->SetTimeout(connection != nullptr ? connection->Options().ConnectionTimeout : 15);
    if (auto* tds7 = dynamic_cast<TTDS7Protocol*>(protocol))
        tds7->SetClientInterfaceName(ClientInterfaceName);
    protocol->SetGuidWithBraces(connection == nullptr || connection->GuidWithBraces());
}

void TTDS7Connector::SetDatabase(const std::string& name) {
    // Stored first, so that the next login opens this database even when there is no transport yet
    // and nothing more happens here.
    FSettings.Database = name;
    if (Protocol()->Vio() == nullptr)
        return;
    TMSSQLConnection* connection = Connection();
    if (connection == nullptr)
        return;
    if (!connection->IsSqlAzure()) {
        // Bracketed with "]" doubled: no name can end the statement early.
        connection->ExecSQL(TMSSQLConnection::UseDatabaseSQL(name));
        return;
    }
    // SQL Azure takes no USE: a new login to the database instead.
    Disconnect();
    Connect();
    // The new login is a new server session, so what was set up in the old one is gone and has to
    // be set up again.
    connection->InitSession();
}

// ---- registration

namespace {
// The saved classes go one level deep, so the two functions below are called in pairs: a second
// initialization in a row would save this unit's own classes as the previous ones.
TMSConnectorClass GPreviousConnector = nullptr;
TCommandClass GPreviousCommand = nullptr;
TQvRecordSetFactory GPreviousRecordSet = nullptr;
} // namespace

void TdsConnectorInitialize() {
    TMSConnectionClasses classes = MSConnectionClasses();
    GPreviousConnector = classes.Connector;
    GPreviousCommand = classes.Command;
    GPreviousRecordSet = classes.RecordSet;
    classes.Connector = &TTDS7Connector::New;
    classes.Command = TTDS7Command::ClassRef();
    classes.RecordSet = &TTDS7RecordSet::New;
    SetMSConnectionClasses(classes);
}

// Puts the saved classes back even if others were registered since, so units that replace them
// have to finish in the reverse order of their start.
void TdsConnectorFinalize() {
    TMSConnectionClasses classes = MSConnectionClasses();
    classes.Connector = GPreviousConnector;
    classes.Command = GPreviousCommand;
    classes.RecordSet = GPreviousRecordSet;
    SetMSConnectionClasses(classes);
}

} // namespace tessaly
