#include "ssh/HxSSHClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pki/HxInstance.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHFlows.h"
#include "transport/HxHttpParser.h"
#include "transport/QvVioHttp.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

namespace {

// Leading and trailing characters of codes up to 32 removed.
std::string TrimBlanks(const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<uint8_t>(s[first]) <= 32)
        ++first;
    while (last > first && static_cast<uint8_t>(s[last - 1]) <= 32)
        --last;
    return s.substr(first, last - first);
}

void WipeText(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.capacity(); ++i)
        p[i] = 0;
    s.clear();
}

template <class TList> bool SameItems(const TList& a, const TList& b) {
    return a.GetAsString() == b.GetAsString();
}

// The transport's text of a failed TCP connect names the host alone; the SSH server's
// own is said to be the SSH server's port, else a refused connect reads as the
// database's. Other texts (a proxy's, the resolver's) stay.
std::string SshServerConnectText(const std::string& message, int32_t code, const std::string& host,
                                 int32_t port, int32_t timeout) {
    constexpr const char* SCannotConnectSshServer =
        "Cannot connect to the SSH server on host '%s' port %d:\r\n%s.\r\nSocket Error Code: %d($%X)";
    constexpr const char* SSshServerConnectTimedOut =
        "Cannot connect to the SSH server on host '%s' port %d: Connection timed out after %d seconds";
    if (code != 0 &&
        message == Format(QvVioTcpConsts::SCannotConnect, host, SocketErrorText(code), code, code))
        return Format(SCannotConnectSshServer, host, port, SocketErrorText(code), code, code);
    if (message == Format(QvVioTcpConsts::SConnectionTimeout, host, port, timeout))
        return Format(SSshServerConnectTimedOut, host, port, timeout);
    return message;
}

constexpr const char* SSshClosedBeforeVersion =
    "The connection to the SSH server on host '%s' port %d%s ended before the server's version line: %s";

// The local end of a connection the server forwards: its connect waits for the attempt
// in short slices and is abandoned as soon as the flow's set-up is stopped (a
// Disconnect), whatever is left of its time-out; the attempt's socket is closed then.
class TForwardTargetTcp : public TQvVioTcp {
    TESSALY_CLASS(TForwardTargetTcp, TQvVioTcp)
public:
    static constexpr int32_t StopSliceMs = 20;
    using TQvVioTcp::TQvVioTcp;
    void SetSetUp(const TFlowSetUpThread* setUp) { FSetUp = setUp; }
    bool WaitForConnector(TConnector& connector, int32_t timeoutMs, std::string& errorText) override {
        const uint64_t end = GetMonotonicTickCount64() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            const uint64_t now = GetMonotonicTickCount64();
            const auto slice =
                static_cast<int32_t>(now >= end ? 0 : std::min<uint64_t>(end - now, StopSliceMs));
            if (TQvVioTcp::WaitForConnector(connector, slice, errorText))
                return true;
            if (FSetUp != nullptr && FSetUp->Stopping()) {
                errorText = QvVioTcpConsts::SSocketAborted;
                return false;
            }
            if (GetMonotonicTickCount64() >= end)
                return false;
        }
    }

private:
    const TFlowSetUpThread* FSetUp = nullptr;
};

// A client without a time-out of its own leaves the attempt to the system's bound;
// it still runs on a connector, so that a stop can abandon it.
constexpr int32_t UnboundedForwardConnectSeconds = 24 * 3600;

bool HasControlCharacter(const std::string& s) {
    for (char c : s)
        if (static_cast<uint8_t>(c) < 32 || static_cast<uint8_t>(c) == 127)
            return true;
    return false;
}

} // namespace

// ---- THxSSHClientOptions

THxSSHClientOptions::THxSSHClientOptions(THxSSHClient* owner)
    : FOwner(owner), FClientVersion(TSshUtils::SSHClientVersionString()) {
    if (owner == nullptr)
        throw EHxError(seInvalidInputArgs);
}

void THxSSHClientOptions::SetRekeyLimit(const std::string& value) {
    if (value == FRekeyLimit)
        return;
    std::string text = UpperCase(TrimBlanks(value));
    ParseRekeyLimit(text); // cuts the text after the unit letter; raises when unreadable
    FOwner->CheckInactive();
    FRekeyLimit = text;
}

void THxSSHClientOptions::SetServerAliveCountMax(int32_t value) {
    if (value == FServerAliveCountMax)
        return;
    FOwner->CheckInactive();
    FServerAliveCountMax = value;
}

void THxSSHClientOptions::SetServerAliveInterval(int32_t value) {
    if (value == FServerAliveInterval)
        return;
    FOwner->CheckInactive();
    FServerAliveInterval = value;
}

void THxSSHClientOptions::SetBindAddress(const std::string& value) {
    if (value == FBindAddress)
        return;
    FOwner->CheckInactive();
    FBindAddress = TrimBlanks(value);
}

void THxSSHClientOptions::SetTCPKeepAlive(bool value) {
    if (value == FTCPKeepAlive)
        return;
    FOwner->CheckInactive();
    FTCPKeepAlive = value;
}

void THxSSHClientOptions::SetIPVersion(TIPVersion value) {
    if (value == FIPVersion)
        return;
    FOwner->CheckInactive();
    FIPVersion = value;
}

void THxSSHClientOptions::SetClientVersion(const std::string& value) {
    if (value == FClientVersion)
        return;
    FOwner->CheckInactive();
    FClientVersion = value;
}

bool THxSSHClientOptions::ClientVersionStored() const {
    return FClientVersion != TSshUtils::SSHClientVersionString();
}

void THxSSHClientOptions::SetMsgIgnoreRate(int32_t value) {
    if (value == FMsgIgnoreRate)
        return;
    FOwner->CheckInactive();
    const int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    FMsgIgnoreRate = static_cast<int32_t>(magnitude % 101);
}

void THxSSHClientOptions::ApplyBufferSize(int32_t option, int32_t value) {
    if (value <= 0 || !FOwner->Connected())
        return;
    if (auto* tcp = dynamic_cast<TQvVioTcp*>(FOwner->Vio()))
        tcp->SetSocketOption(SOL_SOCKET, option, value);
}

void THxSSHClientOptions::SetSocketReceiveBufferSize(int32_t value) {
    if (value == FSocketReceiveBufferSize)
        return;
    FSocketReceiveBufferSize = value;
    ApplyBufferSize(SO_RCVBUF, value);
}

void THxSSHClientOptions::SetSocketSendBufferSize(int32_t value) {
    if (value == FSocketSendBufferSize)
        return;
    FSocketSendBufferSize = value;
    ApplyBufferSize(SO_SNDBUF, value);
}

void THxSSHClientOptions::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxSSHClientOptions*>(dest);
    if (d == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->FRekeyLimit = FRekeyLimit;
    d->FServerAliveCountMax = FServerAliveCountMax;
    d->FServerAliveInterval = FServerAliveInterval;
    d->FBindAddress = FBindAddress;
    d->FTCPKeepAlive = FTCPKeepAlive;
    d->FIPVersion = FIPVersion;
    d->FClientVersion = FClientVersion;
    d->FMsgIgnoreRate = FMsgIgnoreRate;
    d->FSocketReceiveBufferSize = FSocketReceiveBufferSize;
    d->FSocketSendBufferSize = FSocketSendBufferSize;
}

// ---- THxSSHClient

THxSSHClient::THxSSHClient(TComponent* owner)
    : TComponent(owner), FCiphersClient(std::make_unique<THxSSHCiphers>()),
      FCiphersServer(std::make_unique<THxSSHCiphers>()),
      FHMACAlgorithms(std::make_unique<THxSSHHMacAlgorithms>()),
      FKeyExchangeAlgorithms(std::make_unique<THxSSHKeyExchangeAlgorithms>()),
      FHostKeyAlgorithms(std::make_unique<THxSSHHostKeyAlgorithms>()),
      FClientInfo(std::make_unique<THxSSHClientInfo>()), FForwardingFlows(std::make_unique<TListRWFlows>()) {
    FLink->Client = this;
    FOptions = std::make_unique<THxSSHClientOptions>(this);
    FHttpOptions = std::make_unique<THttpOptions>();
    FProxyOptions = std::make_unique<TProxyOptions>();
    FHttpOptions->SetProxyOptions(FProxyOptions.get());
    SetDefaultCiphers(*FCiphersClient);
    FCiphersServer->Assign(FCiphersClient.get());
    SetDefaultHMacAlgorithms(*FHMACAlgorithms);
    SetDefaultKeyExchangeAlgorithms(*FKeyExchangeAlgorithms);
    SetDefaultHostKeyAlgorithms(*FHostKeyAlgorithms);
    // An edit made through a list's reference is refused while connected, as a setter
    // is; the list undoes it.
    for (THxCollection* list : {static_cast<THxCollection*>(FCiphersClient.get()),
                                static_cast<THxCollection*>(FCiphersServer.get()),
                                static_cast<THxCollection*>(FHMACAlgorithms.get()),
                                static_cast<THxCollection*>(FKeyExchangeAlgorithms.get()),
                                static_cast<THxCollection*>(FHostKeyAlgorithms.get())})
        list->OnChanged = [this](TObject*) { CheckInactive(); };
}

THxSSHClient::~THxSSHClient() {
    // No channel joins and no session opens from here on (a forward's set-up on its own
    // thread would otherwise register a new channel, or connect again, behind us).
    FGoing = true;
    // The session first, as Disconnect does: every channel's reads, writes and opens end
    // at once, and the flows that copy over them stop on their own.
    try {
        InternalDisconnect();
    } catch (const Exception&) {
        // Closing is best effort here.
    }
    // Then each channel lets go of the client (a listening one stops its listener and
    // the set-ups that use the client). A channel freed meanwhile on another thread
    // waits in its own unregistering while it is the one being let go, and is not
    // seen here once it has unregistered; none is joined from its own thread.
    for (;;) {
        TObject* object = nullptr;
        {
            TLockGuard guard(FListLock);
            if (FRegisteredChannels.empty())
                break;
            object = FRegisteredChannels.back();
            FDetaching = object;
            FDetachingThread = std::this_thread::get_id();
        }
        if (auto* channel = dynamic_cast<THxSSHCustomChannel*>(object)) {
            try {
                channel->ClientGoing();
            } catch (const Exception&) {
                // A failing disconnect must not stop the destruction.
            }
        }
        TLockGuard guard(FListLock);
        FDetaching = nullptr;
        for (size_t i = 0; i < FRegisteredChannels.size(); ++i)
            if (FRegisteredChannels[i] == object) {
                FRegisteredChannels.erase(FRegisteredChannels.begin() + static_cast<std::ptrdiff_t>(i));
                FChannelEvents.erase(FChannelEvents.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    {
        // Waits for a listener's or a set-up's use of this client that began before.
        std::unique_lock<std::shared_mutex> hold(FLink->Lock);
        FLink->Client = nullptr;
    }
    if (FKeyStorage != nullptr)
        FKeyStorage->RemoveFreeNotification(this);
    WipeText(FPassword);
}

std::string THxSSHClient::ConnectHost() const {
    return FHostName.empty() ? std::string("localhost") : FHostName;
}

void THxSSHClient::CheckInactive() {
    if (Connected())
        throw EHxError(seClientOpened);
}

void THxSSHClient::Loaded() {
    FLoading = false;
    const bool connect = FStreamedConnected;
    FStreamedConnected = false;
    if (connect)
        SetConnected(true);
}

#define TESSALY_SSH_LIST_SETTER(Name, Type, Field)                                                           \
    void THxSSHClient::Set##Name(const Type& value) {                                                        \
        if (&value == Field.get() || SameItems(value, *Field))                                               \
            return;                                                                                          \
        CheckInactive();                                                                                     \
        Field->Assign(&value);                                                                               \
    }
TESSALY_SSH_LIST_SETTER(CiphersClient, THxSSHCiphers, FCiphersClient)
TESSALY_SSH_LIST_SETTER(CiphersServer, THxSSHCiphers, FCiphersServer)
TESSALY_SSH_LIST_SETTER(HMACAlgorithms, THxSSHHMacAlgorithms, FHMACAlgorithms)
TESSALY_SSH_LIST_SETTER(KeyExchangeAlgorithms, THxSSHKeyExchangeAlgorithms, FKeyExchangeAlgorithms)
TESSALY_SSH_LIST_SETTER(HostKeyAlgorithms, THxSSHHostKeyAlgorithms, FHostKeyAlgorithms)
#undef TESSALY_SSH_LIST_SETTER

bool THxSSHClient::CiphersClientStored() const {
    THxSSHCiphers d;
    SetDefaultCiphers(d);
    return !SameItems(d, *FCiphersClient);
}
bool THxSSHClient::CiphersServerStored() const {
    THxSSHCiphers d;
    SetDefaultCiphers(d);
    return !SameItems(d, *FCiphersServer);
}
bool THxSSHClient::HMACAlgorithmsStored() const {
    THxSSHHMacAlgorithms d;
    SetDefaultHMacAlgorithms(d);
    return !SameItems(d, *FHMACAlgorithms);
}
bool THxSSHClient::KeyExchangeAlgorithmsStored() const {
    THxSSHKeyExchangeAlgorithms d;
    SetDefaultKeyExchangeAlgorithms(d);
    return !SameItems(d, *FKeyExchangeAlgorithms);
}
bool THxSSHClient::HostKeyAlgorithmsStored() const {
    THxSSHHostKeyAlgorithms d;
    SetDefaultHostKeyAlgorithms(d);
    return !SameItems(d, *FHostKeyAlgorithms);
}

#define TESSALY_SSH_VALUE_SETTER(Name, Type, Field, Store)                                                   \
    void THxSSHClient::Set##Name(Type value) {                                                               \
        if (value == Field)                                                                                  \
            return;                                                                                          \
        CheckInactive();                                                                                     \
        Field = Store;                                                                                       \
    }
TESSALY_SSH_VALUE_SETTER(CompressionClient, THxCompression, FCompressionClient, value)
TESSALY_SSH_VALUE_SETTER(CompressionServer, THxCompression, FCompressionServer, value)
TESSALY_SSH_VALUE_SETTER(Authentication, THxSSHAuthentication, FAuthentication, value)
TESSALY_SSH_VALUE_SETTER(Port, int32_t, FPort, value)
TESSALY_SSH_VALUE_SETTER(Timeout, int32_t, FTimeout, value)
TESSALY_SSH_VALUE_SETTER(HostName, const std::string&, FHostName, TrimBlanks(value))
TESSALY_SSH_VALUE_SETTER(User, const std::string&, FUser, TrimBlanks(value))
TESSALY_SSH_VALUE_SETTER(PrivateKeyName, const std::string&, FPrivateKeyName, value)
TESSALY_SSH_VALUE_SETTER(HostKeyName, const std::string&, FHostKeyName, value)
#undef TESSALY_SSH_VALUE_SETTER

void THxSSHClient::SetPassword(const std::string& value) {
    if (value == FPassword)
        return;
    CheckInactive();
    WipeText(FPassword);
    FPassword = value;
}

void THxSSHClient::SetOptions(const THxSSHClientOptions& value) {
    if (&value == FOptions.get())
        return;
    CheckInactive();
    FOptions->Assign(&value);
}

void THxSSHClient::SetHttpOptions(const THttpOptions& value) {
    if (&value == FHttpOptions.get())
        return;
    CheckInactive();
    FHttpOptions->Assign(&value);
    FHttpOptions->SetEnabled(value.Enabled());
    FHttpOptions->SetProxyOptions(FProxyOptions.get());
}

void THxSSHClient::SetProxyOptions(const TProxyOptions& value) {
    if (&value == FProxyOptions.get())
        return;
    CheckInactive();
    FProxyOptions->Assign(&value);
}

void THxSSHClient::SetKeyStorage(THxStorage* value) {
    if (value == FKeyStorage)
        return;
    if (FKeyStorage != nullptr)
        FKeyStorage->RemoveFreeNotification(this);
    SetConnected(false);
    FKeyStorage = value;
    if (value != nullptr)
        value->FreeNotification(this);
}

void THxSSHClient::Notification(TComponent* component, TOperation operation) {
    if (operation == opRemove && component != nullptr && component == FKeyStorage) {
        // The storage is going: its own list of watchers is being torn down.
        FKeyStorage = nullptr;
        SetConnected(false);
    }
    TComponent::Notification(component, operation);
}

void THxSSHClient::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxSSHClient*>(dest);
    if (d == nullptr) {
        TComponent::AssignTo(dest);
        return;
    }
    d->SetCiphersClient(*FCiphersClient);
    d->SetCiphersServer(*FCiphersServer);
    d->SetHMACAlgorithms(*FHMACAlgorithms);
    d->SetKeyExchangeAlgorithms(*FKeyExchangeAlgorithms);
    d->SetHostKeyAlgorithms(*FHostKeyAlgorithms);
    d->SetAuthentication(FAuthentication);
    d->SetOptions(*FOptions);
    d->SetHttpOptions(*FHttpOptions);
    d->SetProxyOptions(*FProxyOptions);
    d->SetHostName(FHostName);
    d->SetPort(FPort);
    d->SetUser(FUser);
    d->SetPassword(FPassword);
    d->SetTimeout(FTimeout);
    d->SetKeyStorage(FKeyStorage);
    d->SetPrivateKeyName(FPrivateKeyName);
    d->SetHostKeyName(FHostKeyName);
}

bool THxSSHClient::GetConnected() {
    TLockGuard guard(FLock);
    return FConnection != nullptr && !FConnection->GetClosed();
}

void THxSSHClient::DoSetConnected(bool value) {
    if (FLoading && value) {
        FStreamedConnected = true;
        return;
    }
    TLockGuard guard(FLock);
    if (GetConnected() == value)
        return;
    if (!value) {
        if (BeforeDisconnect)
            BeforeDisconnect(this);
        NotifyChannels(false);
        InternalDisconnect();
        return;
    }
    if (FGoing)
        throw EHxError(seClientNotDefined);
    if (BeforeConnect)
        BeforeConnect(this);
    FServerKeyAccepted = false;
    using TClock = std::chrono::steady_clock;
    if (FConnectDeadline != TClock::time_point{})
        FAttemptDeadline = FConnectDeadline;
    else if (FTimeout > 0)
        FAttemptDeadline = TClock::now() + std::chrono::seconds(FTimeout);
    else
        FAttemptDeadline = TClock::time_point{};
    struct TAttemptScope {
        THxSSHClient* Client;
        ~TAttemptScope() { Client->FAttemptDeadline = std::chrono::steady_clock::time_point{}; }
    } attemptScope{this};
    try {
        InternalConnect();
    } catch (const EHxError& e) {
        // One more attempt after a key was accepted: it now expects that key, so the
        // login goes again only to the server that proved it holds it. The attempt
        // ends where the first had to; a time-out is not tried again.
        if (GetConnected() || !FServerKeyAccepted || e.ErrorCode() == seAuthenticationFailed ||
            e.ErrorCode() == seConnectionTimeout)
            throw;
        if (FAttemptDeadline != TClock::time_point{} && TClock::now() >= FAttemptDeadline)
            throw;
        // The first failure is the one reported: the retry's own says less.
        const std::exception_ptr first = std::current_exception();
        try {
            InternalConnect();
        } catch (...) {
            std::rethrow_exception(first);
        }
    }
    NotifyChannels(true);
    if (AfterConnect)
        AfterConnect(this);
}

void THxSSHClient::NotifySessionFailed(const Exception& e) {
    TLockGuard guard(FListLock);
    for (size_t i = FRegisteredChannels.size(); i-- > 0;)
        if (auto* channel = dynamic_cast<THxSSHCustomChannel*>(FRegisteredChannels[i]))
            channel->SessionFailed(e);
}

void THxSSHClient::NotifyChannels(bool connecting) {
    TLockGuard guard(FListLock);
    for (size_t i = FRegisteredChannels.size(); i-- > 0;)
        if (i < FChannelEvents.size() && FChannelEvents[i])
            FChannelEvents[i](FRegisteredChannels[i], connecting);
}

void THxSSHClient::FreeSession() {
    std::unique_ptr<TSsh2Connection> connection;
    std::unique_ptr<TQvVio> vio;
    {
        TLockGuard guard(FLock);
        {
            std::unique_lock<std::shared_mutex> hold(FConnectionHold);
            FCurrentConnection.store(nullptr, std::memory_order_release);
        }
        connection = std::move(FConnection);
        vio = std::move(FVio);
    }
    connection.reset();
    FClientInfo->ClearTCPConnection();
    vio.reset();
    FSessionServerKey.reset();
    FSessionClientKey.reset();
}

void THxSSHClient::CreateVio() {
    const std::string host = ConnectHost();
    if (FHttpOptions->Enabled())
        FVio = TQvVio::Create<THxVioHttp>(nullptr, FHttpOptions.get(), FProxyOptions.get(), host, FPort,
                                          FOptions->IPVersion());
    else
        FVio = TQvVioTcp::Create(FProxyOptions.get(), "", host, FPort, FOptions->IPVersion());
}

std::string THxSSHClient::ConnectWay() const {
    if (FHttpOptions->Enabled())
        return Format(" through the HTTP tunnel %s",
                      THxHttpParser::UrlForMessage(std::string(TrimText(FHttpOptions->Url()))));
    if (!FProxyOptions->Hostname().empty())
        return Format(" through the proxy on host '%s' port %d", FProxyOptions->Hostname(),
                      FProxyOptions->Port());
    return std::string();
}

void THxSSHClient::InternalConnect() {
    if (FPort == 0)
        FPort = 22;
    const std::string host = ConnectHost();
    if (FKeyStorage == nullptr)
        throw EHxError(seStorageNoSet);
    if (FUser.empty())
        throw EHxError(seEmptyUsername);
    TLockGuard guard(FLock);
    FreeSession();
    CreateVio();
    // An attempt that is not the connect's first runs on what is left of its time-out:
    // the connect (TCP, a proxy's answer, the HTTP tunnel's set-up) and every read of the
    // login take only what is left, to the millisecond. The session's own read time-out,
    // and every text, stay the whole time-out's.
    const int32_t timeout = FTimeout;
    uint64_t connectDeadline = 0;
    if (FAttemptDeadline != std::chrono::steady_clock::time_point{}) {
        const int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   FAttemptDeadline - std::chrono::steady_clock::now())
                                   .count();
        if (leftMs <= 0)
            throw EHxError::CreateFmt(SshConnection::LoginTimedOutText, seConnectionTimeout, timeout);
        connectDeadline = GetMonotonicTickCount64() + static_cast<uint64_t>(leftMs);
    }
    try {
        FVio->SetTimeout(timeout);
        FVio->SetConnectionTimeout(timeout);
        FVio->SetConnectDeadline(connectDeadline);
        auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
        if (tcp != nullptr && !FOptions->BindAddress().empty()) {
            // The socket is bound first and then connected: the session leaves from
            // that address.
            tcp->SetBindAddress(FOptions->BindAddress());
            tcp->Bind();
        }
        try {
            FVio->Connect();
        } catch (const SocketException& e) {
            if (tcp == nullptr)
                throw;
            const std::string text = SshServerConnectText(e.Message(), e.ErrorCode(), host, FPort, timeout);
            if (text == e.Message())
                throw;
            throw SocketException::CreateWithCode(text, e.ErrorCode());
        }
        if (tcp != nullptr) {
            tcp->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, FOptions->TCPKeepAlive() ? 1 : 0);
            if (FOptions->SocketReceiveBufferSize() > 0)
                tcp->SetSocketOption(SOL_SOCKET, SO_RCVBUF, FOptions->SocketReceiveBufferSize());
            if (FOptions->SocketSendBufferSize() > 0)
                tcp->SetSocketOption(SOL_SOCKET, SO_SNDBUF, FOptions->SocketSendBufferSize());
        }
        TSshConnectionParameters p;
        FClientInfo->SetCiphersClient(*FCiphersClient);
        FClientInfo->SetCiphersServer(*FCiphersServer);
        FClientInfo->SetHMACAlgorithms(*FHMACAlgorithms);
        THxSSHConnectionInfoUtils::SetUser(*FClientInfo, FUser);
        if (tcp != nullptr)
            FClientInfo->SetTCPConnection(tcp);
        p.ConnectionInfo = FClientInfo.get();
        p.Random = TunnelInstance().Random();
        if (!p.Random)
            throw Exception("Internal Error");
        p.KeyExchangeAlgorithms = FKeyExchangeAlgorithms->GetAsString();
        p.CompressionClient = "none";
        p.CompressionServer = "none";
        p.Authentication = FAuthentication;
        p.User = FUser;
        p.SetPassword(FPassword);
        auto keys = FKeyStorage->GetKeys();
        if (FServerKeyAccepted && FAcceptedServerKey)
            FSessionServerKey = FAcceptedServerKey;
        else
            FSessionServerKey = keys->FindKey(FHostKeyName.empty() ? host : FHostKeyName);
        FSessionClientKey = keys->FindKey(FPrivateKeyName.empty() ? FUser : FPrivateKeyName);
        p.ServerKey = FSessionServerKey.get();
        // The known key's algorithms first: a server holding keys of several types signs
        // with the first of ours it has, and only the known one can pass.
        p.HostKeyAlgorithms = PreferHostKeyNames(FHostKeyAlgorithms->OfferedNames(),
                                                 FSessionServerKey ? HostKeyType(FSessionServerKey.get())
                                                                   : FPreferredHostKeyType);
        p.ClientKey = FSessionClientKey.get();
        std::string limit = FOptions->RekeyLimit();
        p.RekeyLimit = ParseRekeyLimit(limit);
        p.ServerAliveCountMax = FOptions->ServerAliveCountMax();
        p.ServerAliveInterval = FOptions->ServerAliveInterval();
        p.ClientVersion = FOptions->ClientVersion();
        p.MsgIgnoreRate = FOptions->MsgIgnoreRate();
        p.LoginTimeout = timeout;
        p.LoginDeadline = FAttemptDeadline;
        p.OnBanner = [this](TObject*, const std::string& banner) {
            if (OnBanner)
                OnBanner(this, banner);
        };
        p.OnServerKeyValidate = [this](TObject*, THxKey* key, bool& accept) {
            accept = false;
            if (OnServerKeyValidate)
                OnServerKeyValidate(this, key, accept);
            if (accept) {
                FServerKeyAccepted = true;
                if (!FAcceptedServerKey)
                    FAcceptedServerKey = THxKey::Create(TunnelInstance());
                FAcceptedServerKey->Assign(key);
            }
        };
        p.OnDisconnect = [this](TObject*) {
            if (AfterDisconnect)
                AfterDisconnect(this);
        };
        p.OnError = [this](TObject*, const Exception& e) { NotifySessionFailed(e); };
        p.OnEstablishPortForwarding = [this](const TChannelRequest& request) {
            EstablishPortForwarding(request);
        };
        if (OnAuthenticationPrompt)
            p.OnAuthenticationPrompt =
                [this](TObject* sender, const std::string& name, const std::string& instruction,
                       const std::vector<std::string>& prompts, std::vector<std::string>& responses) {
                    if (!OnAuthenticationPrompt)
                        return;
                    auto* asking = dynamic_cast<TSsh2Connection*>(sender);
                    FPromptEchoes = asking != nullptr ? asking->PromptEchoes() : std::vector<bool>();
                    try {
                        OnAuthenticationPrompt(this, name, instruction, prompts, responses);
                    } catch (...) {
                        FPromptEchoes.clear();
                        throw;
                    }
                    FPromptEchoes.clear();
                };
        auto connection = std::make_unique<TSsh2Connection>(p);
        FRefusedLoginMethods.clear();
        try {
            connection->Connect(FVio.get());
        } catch (const EHxError& e) {
            if (e.ErrorCode() == seAuthenticationFailed)
                FRefusedLoginMethods = connection->AuthFailureMethods;
            // Ended before the server's version line: what accepted the connection (a
            // proxy's or the tunnel's 200) closed it, and the text names the way it took.
            if (e.ErrorCode() == seSocketClosed && connection->Parameters().ServerVersion.empty())
                throw EHxError::CreateFmt(SSshClosedBeforeVersion, seSocketClosed, host, FPort, ConnectWay(),
                                          e.Message());
            throw;
        }
        FConnection = std::move(connection);
        FCurrentConnection.store(FConnection.get(), std::memory_order_release);
    } catch (...) {
        FConnection.reset();
        FClientInfo->ClearTCPConnection();
        FVio.reset();
        throw;
    }
}

std::string THxSSHClient::HostKeyType(THxKey* key) {
    if (key == nullptr)
        return std::string();
    try {
        const TBytes blob = key->ExportSSHPublicKeyBlob();
        TSSH2DataReader r(blob);
        const TBytes type = r.ReadString();
        return std::string(type.begin(), type.end());
    } catch (const Exception&) {
        // A key that has no public blob yet (not loaded) prefers nothing.
        return std::string();
    }
}

void THxSSHClient::InternalDisconnect() {
    TLockGuard guard(FLock);
    FreeSession();
    FForwardingFlows->StopAll();
}

std::unique_ptr<THxSSHChannel> THxSSHClient::CreateChannel() {
    return std::make_unique<THxSSHChannel>(nullptr);
}

std::unique_ptr<THxSSHChannel> THxSSHClient::CreateForwardingChannel(const TChannelRequest& request) {
    std::unique_ptr<THxSSHChannel> channel = CreateChannel();
    channel->SetClient(this);
    channel->SetDirect(true);
    channel->SetTimeout(FTimeout);
    channel->SetDestHost(request.Host);
    channel->SetDestPort(request.Port);
    THxSSHChannelUtils::SetChannelRequest(channel.get(), request);
    return channel;
}

void THxSSHClient::EstablishPortForwarding(const TChannelRequest& request) {
    FForwardingFlows->RemoveFinished();
    // Accepted on the connection that asks (the receive thread never takes the lock).
    TSsh2Connection* connection = THxClientUtils::GetConnection(this);
    if (connection == nullptr)
        throw EHxError(seConnectionNotDefined);
    const std::shared_ptr<TSsh2SendGate> gate = connection->SendGate();
    auto channel = std::make_shared<std::unique_ptr<THxSSHChannel>>(CreateForwardingChannel(request));
    THxSSHChannelUtils::SetConnection(channel->get(), connection);
    std::unique_ptr<TForwardTargetTcp> vio =
        TQvVio::Create<TForwardTargetTcp>(nullptr, "", request.Host, request.Port, FOptions->IPVersion());
    vio->SetConnectionTimeout(FTimeout > 0 ? FTimeout : UnboundedForwardConnectSeconds);
    const int32_t remoteId = request.RemoteId;
    // The local connect runs on the flow's own thread and the open is answered from
    // there (SSH lets the answer follow the open later): a target that never answers
    // holds that thread alone, never the receive thread and the session's other
    // channels. The connection is reached only inside its gate: a Disconnect meanwhile
    // shuts it, and the set-up then ends without a word.
    auto setUp = [channel, gate, connection,
                  remoteId](TQvVioTcp& socket, TFlowSetUpThread& thread) -> std::unique_ptr<THxSSHChannel> {
        std::unique_ptr<THxSSHChannel> accepted = std::move(*channel);
        const auto refuse = [&](int32_t reason) {
            if (thread.Stopping())
                return;
            try {
                const TSsh2GatePass pass(*gate);
                connection->SendChannelOpenFailure(remoteId, reason);
            } catch (const Exception&) {
                // The session is going: no answer is owed any more.
            }
        };
        auto& target = static_cast<TForwardTargetTcp&>(socket);
        target.SetSetUp(&thread);
        try {
            target.Connect();
        } catch (const SocketException&) {
            refuse(SshChannel::ReasonConnectFailed);
            throw;
        } catch (const Exception&) {
            refuse(SshChannel::ReasonProhibited);
            throw;
        }
        try {
            const TSsh2GatePass pass(*gate);
            accepted->Connect();
        } catch (const Exception&) {
            // Refused before the confirmation left: the open is still owed an answer.
            if (!accepted->Connected())
                refuse(SshChannel::ReasonProhibited);
            throw;
        }
        return accepted;
    };
    // The server's opens are bounded as a listener's clients are, those still connecting
    // included: past the bound each is refused at once (the server hears of a shortage),
    // instead of two threads for every one.
    if (!FForwardingFlows->AddCountedSetUp(SshForwarding::MaxFlows.load(), std::move(vio), std::move(setUp),
                                           nullptr))
        throw ESshFlowsFull(Format(SshForwarding::SRemoteFlowsFull, SshForwarding::MaxFlows.load()));
}

namespace {

// A response ends with `expected` when its first occurrence lies at the very end.
bool EndsWithFirst(const std::string& response, const std::string& expected) {
    const size_t at = response.find(expected);
    return at != std::string::npos && at + expected.size() == response.size();
}

// What the shell says, polled every 100 ms: the first text, then more until it goes
// quiet. With an expected prompt the reading goes on until the prompt has come (or the
// deadline): a program that starts slowly must not be taken for one that never asks.
std::string ReadResponse(THxSSHShell& shell, int32_t timeoutSeconds, const std::string& expected = "",
                         bool atEnd = true) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(SshChannelComponent::TimeoutMs(timeoutSeconds));
    const auto expired = [&] { return std::chrono::steady_clock::now() - start > limit; };
    const auto done = [&](const std::string& text) {
        if (expected.empty())
            return true;
        return atEnd ? EndsWithFirst(text, expected) : text.find(expected) != std::string::npos;
    };
    std::string response;
    while (response.empty()) {
        if (expired())
            throw EHxError(seInvalidMessage);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        response = shell.ReadString();
    }
    while (!expired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string piece = shell.ReadString();
        response += piece;
        if (piece.empty() && done(response))
            break;
    }
    return response;
}

} // namespace

bool THxSSHClient::ChangePassword(const std::string& newPassword) {
    if (HasControlCharacter(FPassword) || HasControlCharacter(newPassword))
        throw EHxError::CreateFmt(
            "%s: a password holds a control character, which the remote shell would run", seInvalidInputArgs,
            ErrorMessages[seInvalidInputArgs]);
    THxSSHShell shell(nullptr);
    shell.SetClient(this);
    shell.SetTimeout(FTimeout);
    shell.Connect();
    try {
        ReadResponse(shell, FTimeout);
        shell.WriteString("passwd\r");
        if (!EndsWithFirst(ReadResponse(shell, FTimeout, "Current password: "), "Current password: "))
            throw EHxError(sePasswdNotSupported);
        shell.WriteString(FPassword + "\r");
        if (!EndsWithFirst(ReadResponse(shell, FTimeout, "New password: "), "New password: "))
            throw EHxError(seInvalidMessage);
        shell.WriteString(newPassword + "\r");
        if (!EndsWithFirst(ReadResponse(shell, FTimeout, "Retype new password: "), "Retype new password: "))
            throw EHxError(seInvalidMessage);
        shell.WriteString(newPassword + "\r");
        const std::string success = "password updated successfully";
        const bool ok = ReadResponse(shell, FTimeout, success, false).find(success) != std::string::npos;
        shell.Disconnect();
        return ok;
    } catch (...) {
        try {
            shell.Disconnect();
        } catch (const Exception&) {
            // The failure that brought us here is the one to report.
        }
        throw;
    }
}

std::string THxSSHClient::ServerVersion() {
    TLockGuard guard(FLock);
    return FConnection != nullptr ? FConnection->Parameters().ServerVersion : std::string();
}

int32_t THxSSHClient::ChannelCount() {
    TLockGuard guard(FListLock);
    return static_cast<int32_t>(FRegisteredChannels.size());
}

// ---- THxClientUtils

void THxClientUtils::RegisterChannel(THxSSHClient* client, TObject* channel, THxConnectChangeEvent event) {
    TLockGuard guard(client->FListLock);
    if (client->FGoing)
        throw EHxError(seClientNotDefined);
    client->FRegisteredChannels.push_back(channel);
    client->FChannelEvents.push_back(std::move(event));
}

void THxClientUtils::UnregisterChannel(THxSSHClient* client, TObject* channel) {
    for (;;) {
        {
            TLockGuard guard(client->FListLock);
            // The destructor's own thread (a channel it lets go that unregisters
            // meanwhile) never waits on itself.
            if (client->FDetaching != channel || client->FDetachingThread == std::this_thread::get_id()) {
                for (size_t i = 0; i < client->FRegisteredChannels.size(); ++i)
                    if (client->FRegisteredChannels[i] == channel) {
                        client->FRegisteredChannels.erase(client->FRegisteredChannels.begin() +
                                                          static_cast<std::ptrdiff_t>(i));
                        client->FChannelEvents.erase(client->FChannelEvents.begin() +
                                                     static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                return;
            }
        }
        // The client is letting this channel go on another thread: briefly (the
        // session is gone by then, so nothing it does waits on a peer).
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TSsh2Connection* THxClientUtils::GetConnection(THxSSHClient* client) {
    return client != nullptr ? client->FCurrentConnection.load(std::memory_order_acquire) : nullptr;
}

TSsh2Connection* THxClientUtils::EnterConnection(THxSSHClient* client, std::shared_ptr<TSsh2SendGate>& gate) {
    gate.reset();
    if (client == nullptr)
        return nullptr;
    std::shared_lock<std::shared_mutex> hold(client->FConnectionHold);
    TSsh2Connection* connection = client->FCurrentConnection.load(std::memory_order_acquire);
    if (connection == nullptr)
        return nullptr;
    std::shared_ptr<TSsh2SendGate> entered = connection->SendGate();
    if (!entered->Enter())
        return nullptr;
    gate = std::move(entered);
    return connection;
}

} // namespace tessaly
