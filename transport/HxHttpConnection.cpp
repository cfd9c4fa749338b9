#include "transport/HxHttpConnection.h"

#include <algorithm>
#include <cerrno>

#include "runtime/HxConsts.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlMethod.h"
#include "transport/HxHttpPool.h"
#include "transport/QvVioHandler.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace HxHttpConnectionConsts;

THxSecureConnection::~THxSecureConnection() {
    // The last reference is gone, so no pool holds this connection any more.
    FPool.reset();
    try {
        Release();
    } catch (...) {
    }
}

void THxSecureConnection::Init(const THxSecureConnectionParametersBase& parameters) {
    if (FVio || FSSLClient)
        throw Exception(SConnectionAlreadyCreated);
    FClosed = false;
    TLockGuard guard(FLock);
    FIsSecure = parameters.IsSecure;
    if (!FIsSecure) {
        FVio = TQvVioTcp::Create(parameters.ProxyOptions(), parameters.UserAgent, parameters.Hostname,
                                 parameters.Port, parameters.IPVersion);
    } else if (const auto* hx = dynamic_cast<const THxSecureConnectionParameters*>(&parameters)) {
        // The TLS client makes its own connection, bound as the parameters say.
        FSSLClient = CreateHxSSLClient(*hx, nullptr);
        if (!FSSLClient)
            throw Exception(SConnectionNotAvailable);
        FSSLClient->SetDisableCloseSocketOnShutdownAlert(FDisableCloseSocketOnShutdownAlert);
    } else {
        const auto* qv = dynamic_cast<const TQvSecureConnectionParameters*>(&parameters);
        if (!qv || !qv->IOHandler)
            throw Exception(SConnectionNotAvailable);
        FVio = std::make_unique<TQvVioHandler>(qv->Hostname, qv->Port, qv->IOHandler, nullptr,
                                               qv->ProxyOptions(), qv->SSLOptions(), nullptr, qv->IPVersion);
    }
    WatchTransportClose();
    SetTimeout(parameters.Timeout);
    if (!parameters.BindAddress.empty()) {
        if (auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get())) {
            tcp->SetBindAddress(parameters.BindAddress);
            tcp->Bind();
        }
    }
}

void THxSecureConnection::InitWithTransport(const THxSecureConnectionParametersBase& parameters,
                                            std::unique_ptr<TQvVio> vio) {
    if (!vio)
        throw Exception(SInvalidInputArgs);
    if (FVio || FSSLClient)
        throw Exception(SConnectionAlreadyCreated);
    const auto* hx = dynamic_cast<const THxSecureConnectionParameters*>(&parameters);
    // A secure database-road connection would build a transport of its own and leave
    // the supplied one unused: refuse it (the unique_ptr frees it).
    if (parameters.IsSecure && !hx)
        throw Exception(SConnectionNotAvailable);
    FClosed = false;
    TLockGuard guard(FLock);
    FIsSecure = parameters.IsSecure;
    if (FIsSecure) {
        FSSLClient = CreateHxSSLClient(*hx, std::move(vio));
        if (!FSSLClient)
            throw Exception(SConnectionNotAvailable);
        FSSLClient->SetDisableCloseSocketOnShutdownAlert(FDisableCloseSocketOnShutdownAlert);
    } else {
        FVio = std::move(vio);
    }
    WatchTransportClose();
    SetTimeout(parameters.Timeout);
}

void THxSecureConnection::SetTimeout(int32_t seconds) {
    if (FSSLClient)
        FSSLClient->SetTimeout(seconds);
    else if (FVio)
        FVio->SetTimeout(seconds);
}

void THxSecureConnection::Connect(THxCancellationToken* token, uint64_t deadlineMs) {
    FOpenTick = HxPoolTickCount();
    if (FSSLClient) {
        FSSLClient->Connect(token);
    } else if (FVio) {
        FVio->SetConnectDeadline(deadlineMs);
        const TMethod close = TMethod::Bind<&THxSecureConnection::CloseVio>(this);
        if (token)
            token->Register(close);
        try {
            FVio->Connect();
        } catch (...) {
            if (token)
                token->Unregister(close);
            throw;
        }
        if (token)
            token->Unregister(close);
    }
    FClosed = false;
    FValid = true;
}

bool THxSecureConnection::IsValid() {
    const bool valid = !FClosed && (FSSLClient ? FSSLClient->GetConnected() : FVio && FVio->GetConnected());
    FValid = valid;
    return valid;
}

bool THxSecureConnection::CloseOnce() {
    TLockGuard guard(FLock);
    if (FClosed)
        return false;
    FClosed = true;
    FValid = false;
    return true;
}

void THxSecureConnection::CloseTransport() {
    // The TLS closing alert and the wait for the server's answer to it get what is left
    // of the exchange's bound, not a time-out of their own: past it, the alert goes only
    // if it fits at once, and the socket is closed.
    const TWriteDeadlineScope limit(ReadDeadline());
    if (FSSLClient)
        FSSLClient->Disconnect();
    else if (FVio)
        FVio->Close();
}

void THxSecureConnection::Release() {
    if (!CloseOnce())
        return;
    // Closed at once, also when a pool takes it back: the pool would close it anyway,
    // and the socket should not wait for the last holder to let go.
    CloseTransport();
    // A local copy: handing back may drop the last reference to this object.
    const std::shared_ptr<THxPoolLink> link = FPool;
    if (link) {
        link->Invalidate();
        link->PutConnection(this);
    }
}

void THxSecureConnection::ReturnToPool() {
    const std::shared_ptr<THxPoolLink> link = FPool;
    if (link)
        link->PutConnection(this);
}

void THxSecureConnection::Disconnect() {
    if (CloseOnce())
        CloseTransport();
}

bool THxSecureConnection::GetIsSecure() {
    if (!FIsSecure)
        return false;
    if (FSSLClient)
        return FSSLClient->GetIsSecure();
    auto* h = dynamic_cast<TQvVioHandler*>(FVio.get());
    return h && h->GetIsSecure();
}

void THxSecureConnection::SetIsSecure(bool value) {
    if (!FIsSecure)
        return;
    if (FSSLClient) {
        FSSLClient->SetIsSecure(value);
        return;
    }
    auto* h = dynamic_cast<TQvVioHandler*>(FVio.get());
    if (!h)
        throw Exception(SConnectionNotAvailable);
    h->SetIsSecure(value);
}

void THxSecureConnection::Renegotiate() {
    if (FSSLClient)
        FSSLClient->Renegotiate();
}

void THxSecureConnection::AssignSessionInfo(const THxSSLSessionInfo* sessionInfo) {
    if (!sessionInfo)
        throw EHxError(seInvalidInputArgs);
    if (!FSSLClient)
        throw EHxError(seConnectionNotSecure);
    FSSLClient->AssignSessionInfo(sessionInfo);
}

THxSSLSessionInfo* THxSecureConnection::GetSessionInfo() {
    return FSSLClient ? FSSLClient->GetSessionInfo() : nullptr;
}

void THxSecureConnection::CopySessionFrom(THxSecureConnection* source) {
    if (!source)
        throw EHxError(seInvalidInputArgs);
    if (!FSSLClient)
        throw EHxError(seConnectionNotSecure);
    if (!source->FSSLClient)
        throw EHxError(seSourceConnectionNotSecure);
    FSSLClient->CopySessionFrom(*source->FSSLClient);
}

void THxSecureConnection::SetDisableCloseSocketOnShutdownAlert(bool value) {
    if (value == FDisableCloseSocketOnShutdownAlert)
        return;
    FDisableCloseSocketOnShutdownAlert = value;
    if (FSSLClient)
        FSSLClient->SetDisableCloseSocketOnShutdownAlert(value);
}

bool THxSecureConnection::GetConnected() {
    return !FClosed && (FVio != nullptr || FSSLClient != nullptr);
}

bool THxSecureConnection::WaitForData(int32_t timeoutMs) {
    if (TQvWebHandler::WaitForData(timeoutMs))
        return true;
    if (FSSLClient)
        return FSSLClient->WaitForData(timeoutMs);
    return FVio && FVio->GetConnected() && FVio->WaitForData(timeoutMs);
}

int32_t THxSecureConnection::DeadlineSeconds() const {
    return static_cast<int32_t>(std::clamp<int64_t>((ReadDeadlineSpanMs() + 999) / 1000, 1, INT32_MAX));
}

int32_t THxSecureConnection::LastReadTimedOut() const {
    if (FDeadlinePassed)
        return FDeadlinePassedSeconds;
    if (!FVio)
        return 0;
    const int32_t code = FVio->LastError();
    if (code != EAGAIN && code != EWOULDBLOCK && code != ETIMEDOUT)
        return 0;
    return std::max<int32_t>(FVio->GetReceiveTimeout(), 1);
}

bool THxSecureConnection::IdleConnectionEnded() {
    if (!GetConnected() || ReceiveEnd() > ReceivePos())
        return true;
    // A TLS session whose socket the server closed while it waited has no byte to wait
    // for, yet is over: its transport says so.
    if (FSSLClient ? !FSSLClient->GetConnected() : FVio != nullptr && !FVio->GetConnected())
        return true;
    try {
        return WaitForData(0);
    } catch (...) {
        return true;
    }
}

void THxSecureConnection::RequireTransport() const {
    // Reading or writing a connection that was never built is the caller's fault;
    // it is reported, never a process abort.
    if (!FVio && !FSSLClient)
        throw Exception(SConnectionNotAvailable);
}

int32_t THxSecureConnection::InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
    RequireTransport();
    if (FSSLClient) {
        // A closed client writes nothing and raises nothing: the request would be cut.
        if (FSSLClient->WriteBuffer(buffer + offset, count) < count) {
            if (const Exception* e = FSSLClient->GetLastError())
                CloneException(e)->Raise();
            throw SocketException(QvVioConsts::SVioError);
        }
        return count;
    }
    const int32_t n = FVio->Write(buffer, offset, count);
    if (FVio->LastError() != 0)
        throw SocketException(FVio->LastErrorMessage(), FVio->LastError());
    // A short write without an error code (a transport that took nothing three times,
    // or one never opened) would leave a request cut short on the wire.
    if (n < count)
        throw SocketException(QvVioConsts::SVioError);
    return n;
}

bool THxSecureConnection::WaitForTransport(int32_t timeoutMs) {
    if (FSSLClient)
        return FSSLClient->WaitForData(timeoutMs);
    return FVio && FVio->GetConnected() && FVio->WaitForData(timeoutMs);
}

int32_t THxSecureConnection::InternalRead(uint8_t* buffer, int32_t offset, int32_t count) {
    RequireTransport();
    FDeadlinePassed = false;
    if (const uint64_t deadline = ReadDeadline(); deadline != 0) {
        // The read below waits its own time-out once bytes are there; until then only
        // what is left of the operation's bound is waited.
        const uint64_t now = GetMonotonicTickCount64();
        const bool ready =
            now < deadline &&
            WaitForTransport(static_cast<int32_t>(std::min<uint64_t>(deadline - now, INT32_MAX)));
        if (!ready && GetMonotonicTickCount64() >= deadline) {
            FDeadlinePassed = true;
            FDeadlinePassedSeconds = DeadlineSeconds();
            return 0;
        }
    }
    if (FSSLClient)
        return FSSLClient->ReadBuffer(buffer + offset, count);
    return FVio->ReadNoWait(buffer, offset, count);
}

void THxSecureConnection::RaiseLastError() {
    if (FDeadlinePassed)
        throw SocketException(Format(SReadDeadlinePassed, FDeadlinePassedSeconds), ETIMEDOUT);
    if (FSSLClient) {
        if (const Exception* e = FSSLClient->GetLastError())
            CloneException(e)->Raise();
        throw SocketException(SReadError);
    }
    if (FVio && !FVio->LastErrorMessage().empty())
        throw SocketException(FVio->LastErrorMessage(), FVio->LastError());
    throw SocketException(SReadError);
}

bool THxSecureConnection::GetSystemProxyUsed() const {
    if (FSSLClient)
        return FSSLClient->GetSystemProxyUsed();
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp && tcp->ProxyOptions().SystemProxyFound();
}

void THxSecureConnection::SetOnAsyncReceive(TNotifyEvent event) {
    FOnAsyncReceive = event;
    if (FSSLClient) {
        FSSLClient->SetOnAsyncReceive(std::move(event));
        return;
    }
    if (!FVio)
        return;
    const bool on = static_cast<bool>(event);
    FVio->SetOnAsyncReceive(std::move(event));
    FVio->SetAsyncReceive(on);
}

TNotifyEvent THxSecureConnection::GetOnClose() const {
    std::lock_guard<std::mutex> guard(FCloseLock);
    return FOnClose;
}

bool THxSecureConnection::SetOnClose(TNotifyEvent event) {
    std::lock_guard<std::mutex> guard(FCloseLock);
    FOnClose = std::move(event);
    return FCloseSeen;
}

void THxSecureConnection::WatchTransportClose() {
    {
        std::lock_guard<std::mutex> guard(FCloseLock);
        FCloseSeen = false;
    }
    const TNotifyEvent closed = [this](TObject* sender) { TransportClosed(sender); };
    if (FSSLClient)
        FSSLClient->SetOnClose(closed);
    else if (FVio)
        FVio->SetOnClose(closed);
}

void THxSecureConnection::TransportClosed(TObject* sender) {
    TNotifyEvent handler;
    {
        std::lock_guard<std::mutex> guard(FCloseLock);
        if (FCloseSeen)
            return;
        FCloseSeen = true;
        handler = FOnClose;
    }
    // Outside the lock: the holder's handler takes locks of its own, which it may hold
    // while it sets the handler.
    if (handler)
        handler(sender);
}

void THxSecureConnection::SetSocketOption(int32_t level, int32_t option, int32_t value) {
    if (FSSLClient)
        FSSLClient->SetSocketOption(level, option, value);
    else if (auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get()))
        tcp->SetSocketOption(level, option, value);
}

std::string THxSecureConnection::GetLocalAddress() const {
    if (FSSLClient)
        return FSSLClient->GetLocalAddress();
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetLocalAddress() : std::string();
}

int32_t THxSecureConnection::GetLocalPort() const {
    if (FSSLClient)
        return FSSLClient->GetLocalPort();
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetLocalPort() : 0;
}

std::string THxSecureConnection::GetRemoteAddress() const {
    if (FSSLClient)
        return FSSLClient->GetRemoteAddress();
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetRemoteAddress() : std::string();
}

int32_t THxSecureConnection::GetRemotePort() const {
    if (FSSLClient)
        return FSSLClient->GetRemotePort();
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetRemotePort() : 0;
}

// ---- stream

THxSecureConnectionStream::THxSecureConnectionStream(THxSecureConnection* connection)
    : FConnection(connection) {
    Assert(connection != nullptr, SStreamWithoutConnection);
}

int32_t THxSecureConnectionStream::Read(void* buffer, int32_t count) {
    return FConnection->Read(static_cast<uint8_t*>(buffer), 0, count);
}

int32_t THxSecureConnectionStream::Write(const void* buffer, int32_t count) {
    FConnection->Write(static_cast<const uint8_t*>(buffer), 0, count);
    return count;
}

} // namespace tessaly
