#include "tls/HxSecureSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "crypto/QvRNG.h"
#include "runtime/HxConsts.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxServerHandshakeLayer.h"
#include "transport/QvVioHttp.h"
#include "transport/QvVioSocket.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace HxSecureSocketConsts;
using QvVioSocketConsts::SSocketError;

namespace {

// An owned copy of a kept failure, of the same class.
std::unique_ptr<Exception> CopyKeptError(const std::exception_ptr& error) {
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return CaptureCurrentException();
    }
}

// The codes of a read that ended at its time-out: the transport's and the engine's.
bool IsReadTimeout(int32_t code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ||
           code == HxSecureControllerConsts::ReadTimeoutErrorCode;
}

// A failure that ends the session, as opposed to a transport's read time-out (a
// SocketException), after which the caller may read again.
bool EndsSession(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SocketException&) {
        return false;
    } catch (...) {
        return true;
    }
}

// The transport's failure; "would block" on a socket with a time-out means the time-out
// ran out, which its text alone does not say.
[[noreturn]] void RaiseTransportError(const std::string& message, int32_t code, const char* timeOutDetail,
                                      int32_t timeoutSeconds) {
    if ((code == EAGAIN || code == EWOULDBLOCK) && timeoutSeconds > 0)
        throw SocketException(message + Format(timeOutDetail, timeoutSeconds), code);
    throw SocketException(message, code);
}

void CheckSocketRange(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (count < 0 || offset < 0 || (count > 0 && buffer == nullptr))
        throw EHxError(seInvalidInputArgs);
}

} // namespace

// ---- TCustomSecureConnection

TCustomSecureConnection::TCustomSecureConnection() : FOptions(std::make_unique<THxSecurityOptions>()) {}

TCustomSecureConnection::~TCustomSecureConnection() {
    // Descendants free the controller in their own destructors, where their close
    // handler still exists; this is the last resort.
    try {
        FreeController();
    } catch (...) {
    }
    ClearError();
    FOptions.reset();
}

void TCustomSecureConnection::SetTimeout(int32_t value) {
    if (value == FTimeout)
        return;
    FTimeout = value == 0 ? MaxTimeoutSeconds : value;
    FOptions->Timeout = THxSecurityOptions::SecondsToTimeout(FTimeout);
}

void TCustomSecureConnection::CaptureError() {
    KeepError(CaptureCurrentException());
}

void TCustomSecureConnection::ClearError() {
    std::unique_ptr<Exception> old;
    TLockGuard guard(FErrorLock);
    old.swap(FLastError);
}

void TCustomSecureConnection::KeepError(std::unique_ptr<Exception> error) {
    TLockGuard guard(FErrorLock);
    FLastError = std::move(error);
}

const Exception* TCustomSecureConnection::ReturnError(std::unique_ptr<Exception> error) {
    {
        TLockGuard guard(FErrorLock);
        FLastError = error ? error->Clone() : nullptr;
    }
    FReturnedError = std::move(error);
    return FReturnedError.get();
}

std::shared_ptr<TSecureController> TCustomSecureConnection::CurrentController() const {
    std::lock_guard<std::mutex> guard(FControllerLock);
    return FController;
}

void TCustomSecureConnection::FreeController() {
    if (!FController)
        return;
    StopControllerReading();
    std::shared_ptr<TSecureController> old;
    {
        std::lock_guard<std::mutex> guard(FControllerLock);
        old.swap(FController);
    }
    old.reset();
}

void TCustomSecureConnection::CloseController() {
    const std::shared_ptr<TSecureController> controller = CurrentController();
    if (!controller)
        return;
    // CloseWithError calls the close handler once whichever thread closes first;
    // unlike Disconnect it never touches the handler field, which the background
    // reader may be calling at the same moment.
    controller->CloseWithError(nullptr);
    DoControllerClose(controller.get());
    StopControllerReading();
}

void TCustomSecureConnection::Negotiate() {
    // A session that has ended cannot start again: a new one replaces it.
    if (FController && FController->Closed())
        FreeController();
    FCloseErrorRaised = false;
    if (FController) {
        StopControllerReading();
        FController->Reconnect();
        return;
    }
    ClearError();
    std::shared_ptr<TSecureController> created =
        CreateController(FOptions->ConnectionEnd == ceClient ? HandshakeLayerClass<TClientHandshakeLayer>()
                                                             : HandshakeLayerClass<TServerHandshakeLayer>());
    {
        std::lock_guard<std::mutex> guard(FControllerLock);
        FController = std::move(created);
    }
    try {
        FController->OnSendData = [this](const uint8_t* data, int32_t offset, int32_t count) {
            SendDataToTarget(data, offset, count);
        };
        FController->OnReceiveData = [this](uint8_t* data, int32_t offset, int32_t count) {
            return ReceiveDataFromSource(data, offset, count);
        };
        FController->OnClose = [this](TObject* sender) { DoControllerClose(sender); };
        FController->SetOnDataReceived(FOnAsyncReceive);
        FController->Connect();
    } catch (...) {
        CaptureError();
        FreeController();
        throw;
    }
}

void TCustomSecureConnection::SetOnAsyncReceive(TNotifyEvent handler) {
    FOnAsyncReceive = std::move(handler);
    if (FController)
        FController->SetOnDataReceived(FOnAsyncReceive);
}

int32_t TCustomSecureConnection::GetAvailable() {
    return FController ? FController->GetDataAvailable() : 0;
}

bool TCustomSecureConnection::HasData() {
    return FController && FController->GetDataAvailable() > 0;
}

bool TCustomSecureConnection::WaitForData(int32_t timeoutMs) {
    if (!FController)
        return false;
    const bool ready = FController->WaitForData(1, timeoutMs < 0 ? 0 : static_cast<uint32_t>(timeoutMs));
    // A peer that let a whole wait pass is not waited for again at the close, as after
    // a read that timed out (a bounded reader waits here instead of reading).
    if (!ready && timeoutMs > 0 && !FController->Closed())
        FReadTimedOut.store(true, std::memory_order_relaxed);
    return ready;
}

void TCustomSecureConnection::Shutdown() {
    if (!GetConnected() || !FController)
        return;
    try {
        FController->Shutdown();
    } catch (...) {
        // The owner closes next either way.
    }
}

const Exception* TCustomSecureConnection::GetError() {
    std::unique_ptr<Exception> copy;
    {
        TLockGuard guard(FErrorLock);
        if (!FLastError && FController)
            FLastError = CopyKeptError(FController->GetLastError());
        if (FLastError)
            copy = FLastError->Clone();
    }
    FReturnedError = std::move(copy);
    return FReturnedError.get();
}

int32_t TCustomSecureConnection::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FIsSecure) {
        CheckSocketRange(buffer, offset, count);
        SendDataToTarget(buffer, offset, count);
        return count;
    }
    ClearError();
    if (!GetConnected() || !FController)
        throw SocketException(SSocketError);
    try {
        return FController->Send(buffer, offset, count);
    } catch (...) {
        CaptureError();
        throw;
    }
}

int32_t TCustomSecureConnection::Receive(uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FIsSecure) {
        CheckSocketRange(buffer, offset, count);
        return ReceiveDataFromSource(buffer, offset, count);
    }
    if (!FController) {
        ClearError();
        return 0;
    }
    CheckSocketRange(buffer, offset, count);
    if (FController->Closed())
        return ReceiveAfterClose(buffer, offset, count);
    ClearError();
    const TReadingScope reading(FReading);
    try {
        const int32_t n = ReceiveSecure(buffer, offset, count);
        if (n > 0)
            FReadTimedOut.store(false, std::memory_order_relaxed);
        return n;
    } catch (const SocketException& e) {
        if (IsReadTimeout(e.ErrorCode()))
            FReadTimedOut.store(true, std::memory_order_relaxed);
        CaptureError();
        throw;
    } catch (...) {
        CaptureError();
        // A synchronous read that failed in the session (the end of the stream before
        // close_notify, a record that does not decrypt) ends it, as the background
        // reader does: the failure is raised this once, Write finds the session
        // closed, later reads return 0.
        const std::exception_ptr error = std::current_exception();
        if (!FOptions->UseAsyncReceive && !FController->Closed() && EndsSession(error)) {
            FCloseErrorRaised = true;
            FController->CloseWithError(error);
        }
        throw;
    }
}

int32_t TCustomSecureConnection::ReceiveSecure(uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FOptions->UseAsyncReceive) {
        // The peer's close_notify may have come with the handshake's last read: past
        // the data before it the session has ended.
        if (count > 0 && FController->GetDataAvailable() == 0) {
            const THxHandshakeType last = FController->RecordLayer().HandshakeLayer()->LastMessageType();
            if (last == htShuttdownRecv || last == htShuttedDown) {
                FController->CloseWithError(nullptr);
                return ReceiveAfterClose(buffer, offset, count);
            }
        }
        return FController->Receive(buffer, offset, count);
    }
    // The background reader fills the receive buffer; bytes it holds are handed out
    // before the failure that closed the session.
    TReceiveBuffer& received = FController->ReceiveBuffer();
    const uint32_t timeout = FOptions->Timeout > 0 ? static_cast<uint32_t>(FOptions->Timeout) : 0;
    THxErrorCode code = seSuccess;
    if (!received.WaitForData(1, timeout, code) && code == seConnectionTimeout)
        throw SocketException::CreateFmt(HxSecureControllerConsts::ReadTimeoutErrorCode,
                                         HxConsts::SReadingTimedOut, FOptions->Timeout);
    const int32_t n = received.Read(buffer, offset, count);
    if (n > 0 || count == 0)
        return n;
    if (FController->Closed())
        return ReceiveAfterClose(buffer, offset, count);
    return 0;
}

int32_t TCustomSecureConnection::ReceiveAfterClose(uint8_t* buffer, int32_t offset, int32_t count) {
    TReceiveBuffer& received = FController->ReceiveBuffer();
    int32_t n = received.Read(buffer, offset, count);
    if (n == 0 && count > 0 && !received.Closed()) {
        // The session is marked closed before its close handler runs (on the background
        // reader, that closes the transport); the buffer closes last. The end is reported
        // once that close is over, so a caller that sees it finds the transport closed,
        // as a read that was already waiting would.
        const uint32_t timeout = FOptions->Timeout > 0 ? static_cast<uint32_t>(FOptions->Timeout) : 0;
        received.WaitForData(1, timeout);
        n = received.Read(buffer, offset, count);
    }
    if (n > 0 || count == 0 || FCloseErrorRaised)
        return n;
    FCloseErrorRaised = true;
    std::unique_ptr<Exception> error = CopyKeptError(FController->GetLastError());
    if (!error)
        return 0;
    KeepError(error->Clone());
    error->Raise();
    return 0;
}

int32_t TCustomSecureConnection::ReadAll(uint8_t* buffer, int32_t offset, int32_t count) {
    const auto start = std::chrono::steady_clock::now();
    int32_t total = 0;
    while (count > 0) {
        const int32_t n = Receive(buffer, offset, count);
        if (n <= 0)
            break;
        offset += n;
        total += n;
        count -= n;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (FOptions->Timeout > 0 && elapsed.count() > FOptions->Timeout)
            break;
    }
    return total;
}

void TCustomSecureConnection::Renegotiate() {
    if (!GetConnected() || !FController)
        throw EHxError(seConnectionNotSecure);
    FController->Renegotiate();
}

THxSSLSessionInfo* TCustomSecureConnection::GetSessionInfo() {
    return FController ? &FController->GetSessionInfo() : nullptr;
}

void TCustomSecureConnection::SetIsSecure(bool value) {
    if (value == FIsSecure)
        return;
    if (value) {
        if (GetConnected())
            Negotiate();
    } else {
        // Plain reads take the transport from here: the background reader must not
        // race them for its bytes.
        StopControllerReading();
    }
    FIsSecure = value;
}

void TCustomSecureConnection::SetSecurityOptions(const THxSecurityOptions& options) {
    FOptions->Assign(&options);
}

// ---- TSecureSocket

std::unique_ptr<TSecureSocket> TSecureSocket::Create(const THttpOptions* httpOptions,
                                                     const TProxyOptions* proxyOptions,
                                                     const std::string& bindAddress,
                                                     const std::string& hostName, int32_t port,
                                                     TIPVersion ipVersion, bool async) {
    std::unique_ptr<TSecureSocket> socket(new TSecureSocket());
    socket->FOptions->UseAsyncReceive = async;
    socket->FOptions->StartAsyncReceive = async;
    if (httpOptions != nullptr && httpOptions->Enabled()) {
        // The tunnel keeps copies of both option sets; the proxy, if any, is the one
        // its requests to the script go through.
        socket->FVio =
            TQvVio::Create<THxVioHttp>(nullptr, httpOptions, proxyOptions, hostName, port, ipVersion)
                .release();
    } else {
        std::unique_ptr<TQvVioTcp> tcp = TQvVioTcp::Create(proxyOptions, "", hostName, port, ipVersion);
        if (!bindAddress.empty())
            tcp->SetBindAddress(bindAddress);
        socket->FVio = tcp.release();
    }
    socket->FOwnsVio = true;
    return socket;
}

std::unique_ptr<TSecureSocket> TSecureSocket::CreateForVio(TQvVio* vio, bool ownsVio) {
    if (vio == nullptr)
        throw EHxError(seInvalidInputArgs);
    std::unique_ptr<TSecureSocket> socket(new TSecureSocket());
    socket->FVio = vio;
    socket->FOwnsVio = ownsVio;
    return socket;
}

TSecureSocket::~TSecureSocket() {
    try {
        Close();
    } catch (...) {
    }
    // The transport is detached first, so that freeing the controller closes nothing.
    TQvVio* vio = FVio;
    try {
        StopControllerReading();
    } catch (...) {
    }
    FVio = nullptr;
    FController.reset();
    ClearError();
    if (FOwnsVio)
        delete vio;
}

TQvVioTcp* TSecureSocket::Tcp() const {
    return dynamic_cast<TQvVioTcp*>(FVio);
}

void TSecureSocket::StopControllerReading() {
    if (const std::shared_ptr<TSecureController> controller = CurrentController())
        static_cast<TSecureSocketController*>(controller.get())->StopBackgroundRead();
}

void TSecureSocket::SetTimeout(int32_t value) {
    if (value == FTimeout)
        return;
    TCustomSecureConnection::SetTimeout(value);
    if (FVio != nullptr) {
        FVio->SetTimeout(value);
        FVio->SetSendTimeout(value);
    }
}

void TSecureSocket::Negotiate() {
    FNegotiatingThread.store(std::this_thread::get_id());
    // From here only the controller reads the transport.
    if (FVio != nullptr)
        FVio->SetAsyncReceive(false);
    TCustomSecureConnection::Negotiate();
}

void TSecureSocket::SetOnAsyncReceive(TNotifyEvent handler) {
    FOnAsyncReceive = std::move(handler);
    if (FController) {
        FController->SetOnDataReceived(FOnAsyncReceive);
        return;
    }
    if (FVio != nullptr) {
        // A transport not connected yet starts receiving once Connect has connected it:
        // a receive thread watching no connection would end by closing the transport.
        FVio->SetOnAsyncReceive(FOnAsyncReceive);
        FVio->SetAsyncReceive(static_cast<bool>(FOnAsyncReceive) && GetConnected());
    }
}

TNotifyEvent TSecureSocket::GetOnClose() {
    return FVio != nullptr ? FVio->OnClose() : TNotifyEvent();
}

void TSecureSocket::SetOnClose(TNotifyEvent handler) {
    TLockGuard guard(FCloseLock);
    if (FVio != nullptr)
        FVio->SetOnClose(std::move(handler));
}

int32_t TSecureSocket::GetAvailable() {
    if (FIsSecure)
        return TCustomSecureConnection::GetAvailable();
    return FVio != nullptr && GetConnected() && (FVio->BufferedCount() > 0 || FVio->WaitForData(0)) ? 1 : 0;
}

bool TSecureSocket::GetConnected() {
    return FVio != nullptr && FVio->GetConnected();
}

bool TSecureSocket::HasData() {
    if (!FController)
        return GetConnected();
    return TCustomSecureConnection::HasData();
}

void TSecureSocket::CancelConnect() {
    try {
        if (FVio != nullptr)
            FVio->Close();
    } catch (...) {
    }
}

void TSecureSocket::Connect(THxCancellationToken* token) {
    FreeController();
    ClearError();
    const TMethod cancel = TMethod::Bind<&TSecureSocket::CancelConnect>(this);
    if (token != nullptr)
        token->Register(cancel);
    try {
        FVio->Connect();
    } catch (...) {
        if (token != nullptr)
            token->Unregister(cancel);
        if (token != nullptr && token->IsCancellationRequested())
            token->ThrowIfCancellationRequested();
        throw;
    }
    if (token != nullptr) {
        token->Unregister(cancel);
        // Cancelled while the transport connected: it must not stay open.
        if (token->IsCancellationRequested()) {
            CancelConnect();
            token->ThrowIfCancellationRequested();
        }
    }
    if (FIsSecure)
        Negotiate();
    else if (FOnAsyncReceive)
        FVio->SetAsyncReceive(true);
}

bool TSecureSocket::WaitForData(int32_t timeoutMs) {
    if (FIsSecure) {
        const TReadingScope reading(FReading);
        if (FController && FVio != nullptr && !FOptions->UseAsyncReceive)
            return WaitForRecords(timeoutMs);
        return TCustomSecureConnection::WaitForData(timeoutMs);
    }
    if (FVio == nullptr || !GetConnected())
        return false;
    return FVio->BufferedCount() > 0 || FVio->WaitForData(timeoutMs < 0 ? 0 : timeoutMs);
}

bool TSecureSocket::WaitForRecords(int32_t timeoutMs) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    // Records that carry no data (tickets, key updates) end no wait by themselves; the
    // count bounds a peer that sends nothing else faster than the time runs out.
    for (int32_t round = 0; round < HxSecureSocketConsts::MaxRecordsPerWait; ++round) {
        if (FController->GetDataAvailable() > 0)
            return true;
        if (FController->Closed())
            return false;
        const int64_t left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (FVio->BufferedCount() == 0 &&
            !FVio->WaitForData(static_cast<int32_t>(std::max<int64_t>(left, 0)))) {
            // A peer that let a whole wait pass is not waited for again at the close, as
            // after a read that timed out.
            if (timeoutMs > 0 && steady_clock::now() >= deadline)
                FReadTimedOut.store(true, std::memory_order_relaxed);
            return false;
        }
        try {
            // The record as a whole within the wait: one sent a byte at a time ends it.
            struct TReadBound {
                TSecureController& Controller;
                ~TReadBound() { Controller.ClearReadDeadline(); }
            } bound{*FController};
            FController->SetReadDeadline(deadline);
            FController->ReceiveRecord();
        } catch (...) {
            // No failure of the session: the wait found no whole record in its time, and
            // the part read stays for the next read.
            if (FController->ReadDeadlinePassed()) {
                FReadTimedOut.store(true, std::memory_order_relaxed);
                return FController->GetDataAvailable() > 0;
            }
            CaptureError();
            const std::exception_ptr error = std::current_exception();
            // A time-out inside a record leaves the session as a read's would; anything
            // else ends it, and the next read hands out the bytes before it, then it.
            if (!EndsSession(error))
                throw;
            FController->CloseWithError(error);
            return FController->GetDataAvailable() > 0;
        }
        if (steady_clock::now() >= deadline)
            break;
    }
    return FController->GetDataAvailable() > 0;
}

void TSecureSocket::Shutdown() {
    if (FIsSecure) {
        if (!GetConnected() || !FController || FController->Closed())
            return;
        using namespace std::chrono;
        auto deadline =
            steady_clock::now() + milliseconds(FOptions->Timeout > 0 ? FOptions->Timeout : MaxTimeoutSeconds);
        // A close is part of its caller's exchange: under the caller's write limit the
        // alert's write ends there (TQvVioTcp), and so does the wait for the peer's answer.
        if (const int64_t left = WriteDeadlineLeftMs(); left >= 0)
            deadline = std::min(deadline, steady_clock::now() + milliseconds(left));
        const auto peerEnded = [this] {
            const THxHandshakeType last = FController->RecordLayer().HandshakeLayer()->LastMessageType();
            return last == htShuttdownRecv || last == htShuttedDown;
        };
        try {
            // A close from another thread than the one that negotiated, or while another
            // thread reads, aborts the session: close_notify only, and the close that
            // follows ends that read at once.
            if (FReading.load() > 0 || FNegotiatingThread.load() != std::this_thread::get_id()) {
                FController->Shutdown();
                return;
            }
            if (!FOptions->UseAsyncReceive)
                ReadWaitingRecords(MaxRecordsAtClose);
            if (FController->Closed())
                return;
            // The peer's close_notify came already: ours answered it, nothing more of
            // the peer's is to be waited for.
            const bool ended = peerEnded();
            FController->Shutdown();
            // An owner that keeps the transport for plain use after TLS decides itself
            // what happens to the stream.
            TQvVioTcp* tcp = Tcp();
            if (ended || tcp == nullptr || FOptions->DisableCloseSocketOnShutdownAlert)
                return;
            // A peer that let a read time out is not waited for again: the close
            // follows our close_notify at once.
            if (FReadTimedOut.load(std::memory_order_relaxed))
                return;
            tcp->ShutdownSocket(SHUT_WR);
            AwaitPeerEnd(deadline);
        } catch (...) {
            // The owner closes next either way.
        }
        return;
    }
    if (TQvVioTcp* tcp = Tcp(); tcp != nullptr && GetConnected()) {
        try {
            tcp->ShutdownSocket(2);
        } catch (...) {
        }
    }
}

void TSecureSocket::ReadWaitingRecords(int32_t limit) {
    for (int32_t i = 0; i < limit && !FController->Closed(); ++i) {
        if (FVio->BufferedCount() == 0 && !FVio->WaitForData(0))
            return;
        if (!FController->ReceiveRecord())
            return;
    }
}

void TSecureSocket::AwaitPeerEnd(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = [&] {
        return static_cast<int32_t>(std::clamp<int64_t>(
            duration_cast<milliseconds>(deadline - steady_clock::now()).count(), 0, MaxTimeoutSeconds));
    };
    if (FOptions->UseAsyncReceive) {
        // The background reader takes the records; it closes the receive buffer at the
        // peer's close_notify, at the end of the stream or at a failure. Data the owner
        // left unread no longer holds it back.
        static_cast<TSecureSocketController*>(FController.get())->ReadToTheEnd();
        TReceiveBuffer& received = FController->ReceiveBuffer();
        for (int32_t i = 0; i < MaxRecordsAtClose; ++i) {
            const int32_t ms = left();
            if (ms == 0 || FController->Closed() || received.Closed())
                return;
            THxErrorCode code = seSuccess;
            if (!received.WaitForData(received.DataLength() + 1, static_cast<uint32_t>(ms), code))
                return;
        }
        return;
    }
    for (int32_t i = 0; i < MaxRecordsAtClose && !FController->Closed(); ++i) {
        const int32_t ms = left();
        if (ms == 0 || (FVio->BufferedCount() == 0 && !FVio->WaitForData(ms)))
            return;
        // False at the peer's close_notify; the end of the stream raises, which after
        // our close_notify is the end we waited for.
        if (!FController->ReceiveRecord())
            return;
    }
}

void TSecureSocket::Close() {
    ClearError();
    try {
        if (!CurrentController()) {
            if (FVio != nullptr)
                FVio->Close();
        } else {
            CloseController();
        }
    } catch (...) {
        CaptureError();
        throw;
    }
}

const Exception* TSecureSocket::GetError() {
    const Exception* error = TCustomSecureConnection::GetError();
    if (error != nullptr || FIsSecure || FVio == nullptr)
        return error;
    const std::string message = FVio->LastErrorMessage();
    if (message.empty())
        return nullptr;
    return ReturnError(std::make_unique<SocketException>(message, FVio->LastError()));
}

void TSecureSocket::Bind(const std::string& address) {
    TQvVioTcp* tcp = Tcp();
    if (address.empty() || tcp == nullptr)
        return;
    tcp->SetBindAddress(address);
    tcp->Bind();
}

void TSecureSocket::SetSocketOption(int32_t level, int32_t option, int32_t value) {
    if (TQvVioTcp* tcp = Tcp())
        tcp->SetSocketOption(level, option, value);
}

std::string TSecureSocket::GetLocalAddress() {
    TQvVioTcp* tcp = Tcp();
    return tcp != nullptr ? tcp->GetLocalAddress() : std::string();
}

int32_t TSecureSocket::GetLocalPort() {
    TQvVioTcp* tcp = Tcp();
    return tcp != nullptr ? tcp->GetLocalPort() : 0;
}

std::string TSecureSocket::GetRemoteAddress() {
    TQvVioTcp* tcp = Tcp();
    return tcp != nullptr ? tcp->GetRemoteAddress() : std::string();
}

int32_t TSecureSocket::GetRemotePort() {
    TQvVioTcp* tcp = Tcp();
    return tcp != nullptr ? tcp->GetRemotePort() : 0;
}

std::unique_ptr<TSecureController> TSecureSocket::CreateController(THandshakeLayerClass handshakeLayerClass) {
    auto controller = std::make_unique<TSecureSocketController>(
        FOptions.get(), std::move(handshakeLayerClass), THxRandom::Create());
    controller->SetVio(FVio);
    return controller;
}

void TSecureSocket::SendDataToTarget(const uint8_t* data, int32_t offset, int32_t count) {
    TLockGuard guard(FWriteLock);
    if (FVio == nullptr)
        throw SocketException(SSocketError);
    while (count > 0) {
        const int32_t n = FVio->Write(data, offset, count);
        if (n <= 0) {
            const std::string message = FVio->LastErrorMessage();
            if (!message.empty())
                RaiseTransportError(message, FVio->LastError(), SWriteTimeOutExpired, FVio->GetSendTimeout());
            throw EHxError(seCannotWriteSocketData);
        }
        offset += n;
        count -= n;
    }
}

int32_t TSecureSocket::ReceiveDataFromSource(uint8_t* data, int32_t offset, int32_t count) {
    if (FVio == nullptr)
        return 0;
    const int32_t n = FVio->ReadNoWait(data, offset, count);
    if (n <= 0) {
        const std::string message = FVio->LastErrorMessage();
        if (!message.empty())
            RaiseTransportError(message, FVio->LastError(), SReadTimeOutExpired, FVio->GetReceiveTimeout());
    }
    return n;
}

TNotifyEvent TSecureSocket::TakeOnClose() {
    TLockGuard guard(FCloseLock);
    TNotifyEvent handler = FVio->OnClose();
    if (handler)
        FVio->SetOnClose(TNotifyEvent());
    return handler;
}

void TSecureSocket::DoControllerClose(TObject*) {
    TQvVio* vio = FVio;
    if (vio == nullptr)
        return;
    // The transport's close handler runs once the transport is closed and no lock of
    // this socket is held: the owner's handler may take its own locks, which the owner
    // also holds while it writes here (and its writes take the write lock).
    TNotifyEvent handler;
    try {
        handler = TakeOnClose();
        const TAsyncThreadPtr reader = vio->AsyncThread();
        if (reader && reader->ThreadID() == TThread::CurrentThreadID()) {
            // The background reader closes beside the owner, who may be sending:
            // shutting down first ends a send that waits on the peer, and the
            // descriptor is closed once no send uses it.
            vio->Shutdown();
            TLockGuard guard(FWriteLock);
            vio->Close();
        } else {
            // The owner's own close, which waits for the reader to end: it must not
            // hold what the reader may be waiting for.
            vio->Close();
        }
    } catch (...) {
        // The session is closed either way.
    }
    if (handler) {
        try {
            handler(vio);
        } catch (...) {
        }
    }
}

// ---- TSecureConnection

TSecureConnection::~TSecureConnection() {
    try {
        Close();
    } catch (...) {
    }
    FController.reset();
}

void TSecureConnection::Negotiate() {
    if (!OnSendDataToTarget)
        throw EHxError::CreateFmt(HxConsts::SEventHandlerNotDefined, seEventHandlerNotDefined,
                                  SOnSendDataToTarget);
    if (!OnReceiveDataFromSource)
        throw EHxError::CreateFmt(HxConsts::SEventHandlerNotDefined, seEventHandlerNotDefined,
                                  SOnReceiveDataFromSource);
    if (!FController || FController->Closed())
        FCloseReported = false;
    TCustomSecureConnection::Negotiate();
}

void TSecureConnection::Connect(THxCancellationToken* token) {
    FreeController();
    ClearError();
    if (OnBeforeConnect)
        OnBeforeConnect(this);
    FConnected = true;
    if (token != nullptr)
        token->ThrowIfCancellationRequested();
    if (FIsSecure)
        Negotiate();
}

void TSecureConnection::Close() {
    ClearError();
    FConnected = false;
    try {
        if (!FController) {
            if (OnClose)
                OnClose(this);
        } else {
            CloseController();
        }
    } catch (...) {
        CaptureError();
        throw;
    }
}

std::unique_ptr<TSecureController>
TSecureConnection::CreateController(THandshakeLayerClass handshakeLayerClass) {
    FCloseReported = false;
    return std::make_unique<TSecureController>(FOptions.get(), std::move(handshakeLayerClass),
                                               THxRandom::Create());
}

void TSecureConnection::SendDataToTarget(const uint8_t* data, int32_t offset, int32_t count) {
    if (!OnSendDataToTarget)
        throw EHxError::CreateFmt(HxConsts::SEventHandlerNotDefined, seEventHandlerNotDefined,
                                  SOnSendDataToTarget);
    OnSendDataToTarget(data, offset, count);
}

int32_t TSecureConnection::ReceiveDataFromSource(uint8_t* data, int32_t offset, int32_t count) {
    if (!OnReceiveDataFromSource)
        throw EHxError::CreateFmt(HxConsts::SEventHandlerNotDefined, seEventHandlerNotDefined,
                                  SOnReceiveDataFromSource);
    return OnReceiveDataFromSource(data, offset, count);
}

void TSecureConnection::DoControllerClose(TObject*) {
    // The controller may report its close twice (its own close and Disconnect): the
    // owner hears of it once.
    if (FCloseReported.exchange(true))
        return;
    if (OnClose)
        OnClose(this);
}

} // namespace tessaly
