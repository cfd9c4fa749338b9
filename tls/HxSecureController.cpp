#include "tls/HxSecureController.h"

#include <algorithm>

#include "runtime/HxConsts.h"
#include "transport/QvVio.h"

namespace tessaly {

using namespace HxSecureControllerConsts;

TSecureController::TSecureController(THxSecurityOptions* options, THandshakeLayerClass handshakeLayerClass,
                                     std::shared_ptr<IHxRandom> random)
    : FOptions(options), FRecordLayer(std::make_unique<TRecordLayer>(options, std::move(handshakeLayerClass),
                                                                     std::move(random))) {}

TSecureController::~TSecureController() {
    if (!FOptions->DisableCloseOnDestroy) {
        try {
            Disconnect();
        } catch (...) {
            // Freeing never fails: a close handler's error has nowhere to go.
        }
    }
}

bool TSecureController::Closed() const {
    return FClosed.load(std::memory_order_acquire);
}

std::exception_ptr TSecureController::GetLastError() const {
    TLockGuard guard(FLock);
    return FLastError;
}

void TSecureController::RaiseLastError() {
    std::exception_ptr error;
    {
        TLockGuard guard(FLock);
        error = FLastError;
        FLastError = nullptr;
    }
    if (error)
        std::rethrow_exception(error);
}

bool TSecureController::CloseWithError(std::exception_ptr error) {
    if (Closed())
        return false;
    {
        TLockGuard guard(FLock);
        if (Closed())
            return false;
        FClosed.store(true, std::memory_order_release);
        FLastError = std::move(error);
    }
    if (OnClose) {
        try {
            OnClose(this);
        } catch (...) {
            // The session is closed either way.
        }
    }
    FRecordLayer->SetHandshaking(false);
    FReceiveBuffer.Close();
    return true;
}

void TSecureController::Connect() {
    if (!OnSendData || !OnReceiveData)
        throw EHxError(seInvalidInputArgs);
    FOptions->CheckCanStart();
    if (FOptions->ConnectionEnd == ceClient || !FOptions->StartAsyncReceive) {
        DoHandshake();
        return;
    }
    // The background reader runs this handshake as the client's messages come: it too
    // ends within the time-out as a whole (the peer's chain check, each message, each
    // modular power), which its end clears.
    FRecordLayer->ClearHandshakeDeadline();
    FRecordLayer->StartHandshakeDeadline(FOptions->Timeout);
}

void TSecureController::Reconnect() {
    FRecordLayer->Reset();
    Connect();
}

void TSecureController::DoHandshake() {
    struct TDeadline {
        TRecordLayer& Records;
        ~TDeadline() { Records.ClearHandshakeDeadline(); }
    } deadline{*FRecordLayer};
    if (FOptions->Timeout > 0)
        FRecordLayer->SetHandshakeDeadline(std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(FOptions->Timeout),
                                           FOptions->Timeout);
    if (FOptions->ConnectionEnd == ceClient) {
        FRecordLayer->StartHandshake();
        Flush();
    }
    while (FRecordLayer->GetHandshaking()) {
        ReadFromTransport(0);
        ProcessAndFlush();
    }
}

bool TSecureController::WaitForTransport(int32_t) {
    return true;
}

void TSecureController::AwaitTransport() {
    const int64_t left = FRecordLayer->HandshakeTimeLeft();
    if (left < 0) {
        if (!FReadDeadlineSet)
            return;
        const int64_t readLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     FReadDeadline - std::chrono::steady_clock::now())
                                     .count();
        if (!WaitForTransport(static_cast<int32_t>(std::clamp<int64_t>(readLeft, 0, INT32_MAX)))) {
            FReadDeadlinePassed = true;
            throw SocketException::CreateFmt(HxSecureControllerConsts::ReadTimeoutErrorCode,
                                             HxConsts::SReadingTimedOut,
                                             static_cast<int32_t>(std::max<int64_t>(readLeft, 0)));
        }
        return;
    }
    if (!WaitForTransport(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX))))
        throw EHxError::CreateFmt(SHandshakeTimedOut, seConnectionTimeout, FOptions->Timeout);
}

void TSecureController::ReadFromTransport(int32_t count) {
    if (count > 0) {
        FRecordMessage.EnsureSpace(count);
        while (count > 0) {
            if (Closed())
                throw EHxError(seConnectionClosed);
            AwaitTransport();
            const int32_t n = OnReceiveData(FRecordMessage.Data->data(), FRecordMessage.WriteOffset, count);
            if (n <= 0)
                throw EHxError(seConnectionClosed);
            if (n > count)
                throw EHxError(seInvalidInputArgs);
            FRecordMessage.WriteOffset += n;
            count -= n;
        }
        return;
    }
    if (FRecordMessage.WriteOffset > FRecordMessage.ReadOffset)
        return;
    if (Closed())
        throw EHxError(seConnectionClosed);
    AwaitTransport();
    FRecordMessage.EnsureSpace(HandshakeReadSize);
    const int32_t n =
        OnReceiveData(FRecordMessage.Data->data(), FRecordMessage.WriteOffset, HandshakeReadSize);
    if (n <= 0)
        throw EHxError(seConnectionClosed);
    if (n > HandshakeReadSize)
        throw EHxError(seInvalidInputArgs);
    FRecordMessage.WriteOffset += n;
}

THxSSLStatus TSecureController::ProcessRecords() {
    int32_t missing = 0;
    THxSSLStatus status = FRecordLayer->ProcessReceived(FRecordMessage, FReceiveBuffer, missing);
    while (missing > 0) {
        BeforeWaitingForTransport();
        ReadFromTransport(missing);
        status = FRecordLayer->ProcessReceived(FRecordMessage, FReceiveBuffer, missing);
    }
    return status;
}

THxSSLStatus TSecureController::ProcessAndFlush() {
    THxSSLStatus status;
    try {
        status = ProcessRecords();
    } catch (...) {
        // What the layers queued (an alert among it) still goes out before the error.
        if (!Closed())
            Flush();
        throw;
    }
    if (!Closed())
        Flush();
    return status;
}

void TSecureController::Flush(std::exception_ptr* own) {
    FRecordLayer->LockFlush();
    std::exception_ptr failure;
    try {
        THxReadResult result;
        if (FRecordLayer->PipeReader()->TryRead(result) && result.Buffer) {
            try {
                THxSequencePosition position = result.Buffer->GetStart();
                THxMemoryRef memory;
                while (result.Buffer->TryGet(position, memory)) {
                    if (memory.Count > 0)
                        OnSendData(memory.Memory, memory.Offset, memory.Count);
                }
            } catch (...) {
                FRecordLayer->PipeReader()->AdvanceTo(result.Buffer->GetEnd());
                throw;
            }
            FRecordLayer->PipeReader()->AdvanceTo(result.Buffer->GetEnd());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && own != nullptr)
        *own = failure;
    FRecordLayer->UnlockFlush();
    // Kept once the handler has ended, so that a flush on a background thread leaves
    // no reference to the exception behind when another thread raises it; and closed
    // once the flush lock is free, because the close handler may take locks of the
    // owner's that the owner holds while it sends.
    if (failure)
        CloseWithError(std::move(failure));
}

int32_t TSecureController::Send(const uint8_t* buffer, int32_t offset, int32_t count) {
    const auto refuseClosed = [this] {
        // The failure that closed the session stays kept: a reader on another thread
        // has yet to report it, and taking it here would let that reader see a clean
        // end of a cut session. A sender is told the failure once.
        if (!FSendFailureRaised.exchange(true, std::memory_order_acq_rel))
            if (const std::exception_ptr kept = GetLastError())
                std::rethrow_exception(kept);
        throw EHxError(seConnectionClosed);
    };
    if (Closed())
        refuseClosed();
    if (count < 0 || (count > 0 && buffer == nullptr) || offset < 0)
        throw EHxError(seInvalidInputArgs);
    if (FRecordLayer->GetHandshaking()) {
        HandshakeNeedsReading();
        const uint32_t timeout = FOptions->Timeout > 0 ? static_cast<uint32_t>(FOptions->Timeout) : 0;
        if (FRecordLayer->HandshakeDoneEvent().WaitFor(timeout) != wrSignaled || Closed())
            throw EHxError(seTimeoutSession);
    }
    // Sealed and flushed a piece at a time: sealing a large buffer whole first held a
    // copy of all of it in records (megabytes of memory taken and touched) before the
    // first byte went out. A piece is whole records, so records stay full.
    const int32_t fragment = std::max(FRecordLayer->MaxSendFragmentLength(), 1);
    const int32_t piece = std::max(HxSecureControllerConsts::SendPieceSize / fragment, 1) * fragment;
    const uint8_t* data = buffer == nullptr ? nullptr : buffer + offset;
    int32_t left = count;
    do {
        const int32_t n = std::min(left, piece);
        FRecordLayer->SendMessage(data, n, ctApplicationData);
        // Only this send's own failure is raised here. One the background reader met
        // meanwhile (the peer's end after its answer to these very bytes) is the
        // reader's to report: raising it would fail a send that worked and use up the
        // error, so a truncated session would read as a clean end.
        std::exception_ptr failure;
        Flush(&failure);
        if (failure) {
            FSendFailureRaised.store(true, std::memory_order_release);
            std::rethrow_exception(failure);
        }
        if (data != nullptr)
            data += n;
        left -= n;
        // Closed by the background reader meanwhile: the rest has nowhere to go.
        if (left > 0 && Closed())
            refuseClosed();
    } while (left > 0);
    return count;
}

int32_t TSecureController::Receive(uint8_t* buffer, int32_t offset, int32_t count) {
    if (count < 0 || (count > 0 && buffer == nullptr) || offset < 0)
        throw EHxError(seInvalidInputArgs);
    if (FOptions->UseAsyncReceive) {
        RaiseLastError();
        const uint32_t timeout = FOptions->Timeout > 0 ? static_cast<uint32_t>(FOptions->Timeout) : 0;
        THxErrorCode code = seSuccess;
        if (!FReceiveBuffer.WaitForData(1, timeout, code) && code == seConnectionTimeout)
            // A socket-level failure, like the transports' own read time-outs: callers
            // above the engine catch socket errors and keep the session for a retry.
            throw SocketException::CreateFmt(HxSecureControllerConsts::ReadTimeoutErrorCode,
                                             HxConsts::SReadingTimedOut, FOptions->Timeout);
        const int32_t n = FReceiveBuffer.Read(buffer, offset, count);
        RaiseLastError();
        return n;
    }
    int32_t n = FReceiveBuffer.Read(buffer, offset, count);
    while (n == 0 && count > 0) {
        const bool open = ReceiveRecord();
        n = FReceiveBuffer.Read(buffer, offset, count);
        if (!open)
            return n;
    }
    return n;
}

bool TSecureController::ReceiveRecord() {
    // A record a bounded wait left part-read is completed first: a header's worth more
    // could wait for bytes past it that the peer does not send.
    if (FRecordMessage.WriteOffset <= FRecordMessage.ReadOffset)
        ReadFromTransport(TRecordMessage::HeaderSize);
    if (ProcessAndFlush() != ssShuttedDown)
        return true;
    CloseWithError(nullptr);
    return false;
}

bool TSecureController::WaitForData(int32_t count, uint32_t timeoutMs) {
    return FReceiveBuffer.WaitForData(count, timeoutMs);
}

void TSecureController::Renegotiate() {
    if (Closed() || FRecordLayer->GetHandshaking())
        throw EHxError(seInvalidOperation);
    FRecordLayer->Renegotiate();
    Flush();
    RaiseLastError();
    HandshakeNeedsReading();
}

void TSecureController::Shutdown() {
    RaiseLastError();
    if (Closed())
        return;
    if (FRecordLayer->GetHandshaking())
        throw EHxError(seInvalidOperation);
    FRecordLayer->Shutdown();
    Flush();
}

void TSecureController::Disconnect() {
    CloseWithError(nullptr);
    THxCloseEvent handler = std::move(OnClose);
    OnClose = nullptr;
    if (handler)
        handler(this);
}

} // namespace tessaly
