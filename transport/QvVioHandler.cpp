/*
 * Forwards connection work to an external I/O handler, passing it the handle that the handler's
 * Connect returned. While that handle is null, reads and writes return 0 and the security calls do
 * nothing. A SocketException raised during a read or write becomes a last error and a count of 0.
 * The destructor still calls the handler when a handle exists, so the handler must outlive a
 * connected transport.
 */
#include "transport/QvVioHandler.h"

#include <cerrno>

#include "runtime/RtlAssert.h"

namespace tessaly {

using namespace QvVioConsts;

TQvVioHandler::TQvVioHandler(const std::string& hostname, int32_t port, TQvIOHandler* ioHandler,
                             const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                             const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                             TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(hostname), FPort(port), FIPVersion(ipVersion) {
    Assert(ioHandler != nullptr, "TQvVioHandler: no I/O handler");
    // A null option set leaves its member as constructed; Connect passes all four either way.
    if (httpOptions)
        FHttpOptions.Assign(httpOptions);
    if (proxyOptions)
        FProxyOptions.Assign(proxyOptions);
    if (sslOptions)
        FSSLOptions.Assign(sslOptions);
    if (sshOptions)
        FSSHOptions.Assign(sshOptions);
}

TQvVioHandler::~TQvVioHandler() {
    // Must run here, while Close still resolves to this class; from the base destructor the handle
    // would not be disconnected.
    CloseForDestruction();
    // This transport never runs the base close; the base destructor's must not fire
    // OnClose either.
    SetOnClose(nullptr);
}

int32_t TQvVioHandler::GetTimeout() {
    return FHandle ? FIOHandler->GetTimeout(FHandle.get()) : FStoredTimeout;
}

// SetTimeout(30) before Connect is stored and applied by Connect; SetTimeout(5) on a live handle
// leaves the stored 30 for the next Connect.
void TQvVioHandler::SetTimeout(int32_t value) {
    if (FHandle)
        FIOHandler->SetTimeout(FHandle.get(), value);
    else
        FStoredTimeout = value;
}

void TQvVioHandler::Connect() {
    TryConnect();
    // Dropped first, so a Connect that raises leaves no stale handle behind.
    FHandle.reset();
    FIOHandler->SetConnectTimeout(FStoredTimeout);
    FIOHandler->SetConnectDeadline(ConnectDeadline());
    FHandle = FIOHandler->Connect(FHostname, FPort, &FHttpOptions, &FProxyOptions, &FSSLOptions, &FSSHOptions,
                                  FIPVersion);
    if (FHandle && FStoredTimeout > 0)
        FIOHandler->SetTimeout(FHandle.get(), FStoredTimeout);
}

void TQvVioHandler::Close() {
    // A receive thread waiting on the handler would otherwise go on waiting on a
    // handle that no longer carries anything.
    TerminateAsyncThread();
    if (FHandle)
        FIOHandler->Disconnect(FHandle.get());
}

void TQvVioHandler::Shutdown() {
    if (FHandle)
        FIOHandler->Shutdown(FHandle.get());
}

int32_t TQvVioHandler::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FHandle)
        return 0;
    // Cleared first, because 0 bytes with LastError 0 means the stream ended.
    ClearLastError();
    try {
        return FIOHandler->ReadNoWait(FHandle.get(), buffer, offset, count);
    } catch (const SocketException& e) {
        KeepHandlerFailure(e);
        return 0;
    }
}

int32_t TQvVioHandler::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
    // Reverses the base's layering: calling TQvVio::Write from Write would recurse without end
    // through here.
    return Write(buffer, offset, count);
}

int32_t TQvVioHandler::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    // The base fills its read-ahead through ReadNoWait above: a 100-byte read may fetch 32768
    // bytes and keep the rest buffered.
    return FHandle ? TQvVio::Read(buffer, offset, count) : 0;
}

int32_t TQvVioHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FHandle)
        return 0;
    ClearLastError();
    try {
        return FIOHandler->Write(FHandle.get(), buffer, offset, count);
    } catch (const SocketException& e) {
        KeepHandlerFailure(e);
        return 0;
    }
}

// Code 0 becomes EIO, since 0 would read as no failure.
void TQvVioHandler::KeepHandlerFailure(const SocketException& e) {
    // As the socket transports leave theirs: a read that timed out keeps its EAGAIN,
    // so the layers above tell it from the end of the stream.
    SetLastError(e.ErrorCode() != 0 ? e.ErrorCode() : EIO, e.Message());
}

bool TQvVioHandler::GetConnected() {
    return !Closed() && (!FHandle || FIOHandler->GetConnected(FHandle.get()));
}

bool TQvVioHandler::WaitForData(int32_t timeoutMs) {
    return FHandle ? FIOHandler->WaitForData(FHandle.get(), timeoutMs) : false;
}

// Background receiving still works, as SetAsyncReceive arms the thread without BeginRead.
IHxAsyncResultPtr TQvVioHandler::BeginRead(TBytes&, int32_t, int32_t, AsyncCallback, TObject*) {
    throw Exception(SVioError);
}

int32_t TQvVioHandler::EndRead(const IHxAsyncResultPtr&) {
    throw Exception(SVioError);
}

void TQvVioHandler::Renegotiate() {
    if (FHandle)
        FIOHandler->Renegotiate(FHandle.get());
}

bool TQvVioHandler::GetIsSecure() {
    return FHandle ? FIOHandler->GetIsSecure(FHandle.get()) : false;
}

// Without a handle the value is dropped, not kept for Connect as the time-out is.
void TQvVioHandler::SetIsSecure(bool value) {
    if (FHandle)
        FIOHandler->SetIsSecure(FHandle.get(), value);
}

void TQvVioHandler::NotifyHandle() {
    if (FHandle)
        FIOHandler->NotifyHandle(FHandle.get());
}

} // namespace tessaly
