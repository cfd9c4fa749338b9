#include "transport/HxHttpConnection.h"

#include "runtime/RtlAssert.h"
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
    if (FVio)
        throw Exception(SConnectionAlreadyCreated);
    FClosed = false;
    TLockGuard guard(FLock);
    FIsSecure = parameters.IsSecure;
    if (!FIsSecure) {
        FVio = TQvVioTcp::Create(parameters.ProxyOptions(), parameters.UserAgent, parameters.Hostname,
                                 parameters.Port, parameters.IPVersion);
    } else {
        const auto* qv = dynamic_cast<const TQvSecureConnectionParameters*>(&parameters);
        if (!qv || !qv->IOHandler)
            throw Exception(SConnectionNotAvailable);
        FVio = std::make_unique<TQvVioHandler>(qv->Hostname, qv->Port, qv->IOHandler, nullptr,
                                               qv->ProxyOptions(), qv->SSLOptions(), nullptr, qv->IPVersion);
    }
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
    if (FVio)
        throw Exception(SConnectionAlreadyCreated);
    // A secure connection would build a transport of its own and leave the supplied
    // one unused: refuse it (the unique_ptr frees it).
    if (parameters.IsSecure)
        throw Exception(SConnectionNotAvailable);
    FClosed = false;
    TLockGuard guard(FLock);
    FIsSecure = false;
    FVio = std::move(vio);
    SetTimeout(parameters.Timeout);
}

void THxSecureConnection::SetTimeout(int32_t seconds) {
    if (FVio)
        FVio->SetTimeout(seconds);
}

void THxSecureConnection::Connect(THxCancellationToken* token) {
    FOpenTick = HxPoolTickCount();
    if (FVio) {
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
    FValid = !FClosed && FVio && FVio->GetConnected();
    return FValid;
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
    if (FVio)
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
    auto* h = dynamic_cast<TQvVioHandler*>(FVio.get());
    return h && h->GetIsSecure();
}

void THxSecureConnection::SetIsSecure(bool value) {
    if (!FIsSecure)
        return;
    auto* h = dynamic_cast<TQvVioHandler*>(FVio.get());
    if (!h)
        throw Exception(SConnectionNotAvailable);
    h->SetIsSecure(value);
}

bool THxSecureConnection::GetConnected() {
    return !FClosed && FVio != nullptr;
}

bool THxSecureConnection::WaitForData(int32_t timeoutMs) {
    if (TQvWebHandler::WaitForData(timeoutMs))
        return true;
    return FVio && FVio->GetConnected() && FVio->WaitForData(timeoutMs);
}

void THxSecureConnection::RequireTransport() const {
    // Reading or writing a connection that was never built is the caller's fault;
    // it is reported, never a process abort.
    if (!FVio)
        throw Exception(SConnectionNotAvailable);
}

int32_t THxSecureConnection::InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
    RequireTransport();
    const int32_t n = FVio->Write(buffer, offset, count);
    if (FVio->LastError() != 0)
        throw SocketException(FVio->LastErrorMessage(), FVio->LastError());
    // A short write without an error code (a transport that took nothing three times,
    // or one never opened) would leave a request cut short on the wire.
    if (n < count)
        throw SocketException(QvVioConsts::SVioError);
    return n;
}

int32_t THxSecureConnection::InternalRead(uint8_t* buffer, int32_t offset, int32_t count) {
    RequireTransport();
    return FVio->ReadNoWait(buffer, offset, count);
}

void THxSecureConnection::RaiseLastError() {
    if (FVio && !FVio->LastErrorMessage().empty())
        throw SocketException(FVio->LastErrorMessage(), FVio->LastError());
    throw SocketException(SReadError);
}

bool THxSecureConnection::GetSystemProxyUsed() const {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp && tcp->ProxyOptions().SystemProxyFound();
}

void THxSecureConnection::SetOnAsyncReceive(TNotifyEvent event) {
    FOnAsyncReceive = event;
    if (!FVio)
        return;
    const bool on = static_cast<bool>(event);
    FVio->SetOnAsyncReceive(std::move(event));
    FVio->SetAsyncReceive(on);
}

TNotifyEvent THxSecureConnection::GetOnClose() const {
    return FVio ? FVio->OnClose() : TNotifyEvent();
}

void THxSecureConnection::SetOnClose(TNotifyEvent event) {
    if (FVio)
        FVio->SetOnClose(std::move(event));
}

void THxSecureConnection::SetSocketOption(int32_t level, int32_t option, int32_t value) {
    if (auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get()))
        tcp->SetSocketOption(level, option, value);
}

std::string THxSecureConnection::GetLocalAddress() const {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetLocalAddress() : std::string();
}

int32_t THxSecureConnection::GetLocalPort() const {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetLocalPort() : 0;
}

std::string THxSecureConnection::GetRemoteAddress() const {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    return tcp ? tcp->GetRemoteAddress() : std::string();
}

int32_t THxSecureConnection::GetRemotePort() const {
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
