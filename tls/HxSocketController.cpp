#include "tls/HxSocketController.h"

#include <algorithm>
#include <string>

namespace tessaly {

using namespace HxSocketControllerConsts;

TSecureSocketController::~TSecureSocketController() {
    try {
        StopBackgroundRead();
    } catch (...) {
        // Freeing never fails.
    }
}

void TSecureSocketController::Connect() {
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        FStopped = false;
    }
    FReceiveBuffer.EndWriterPause(false);
    FReceiveBuffer.SetOnWriterResume([this] { ResumeRead(); });
    try {
        TSecureController::Connect();
        if (FOptions->StartAsyncReceive) {
            if (FVio == nullptr)
                throw EHxError(seInvalidInputArgs);
            // The handshake's last read may have brought the peer's first records,
            // close_notify among them, which the handshake processed already.
            AfterRecords(PeerCloseNotifySeen() ? ssShuttedDown : ssOK);
        }
    } catch (...) {
        CloseWithError(std::current_exception());
        throw;
    }
}

void TSecureSocketController::StartRead() {
    std::lock_guard<std::mutex> guard(FReadLock);
    FReading = false;
    if (FStopped || Closed())
        return;
    // The read lands in the record buffer itself, behind the bytes still unprocessed.
    FRecordMessage.EnsureSpace(BackgroundReadSize);
    FVio->BeginRead(
        *FRecordMessage.Data, FRecordMessage.WriteOffset, BackgroundReadSize,
        [this](const IHxAsyncResultPtr& result) { ReadCompleted(result); }, nullptr);
    FReading = true;
}

bool TSecureSocketController::CloseNotifySeen() const {
    switch (FRecordLayer->HandshakeLayer()->LastMessageType()) {
    case htShuttdownSent:
    case htShuttdownRecv:
    case htShuttedDown:
        return true;
    default:
        return false;
    }
}

void TSecureSocketController::TransportEnded() {
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        FReading = false;
    }
    // Without a close_notify the peer's last records may be missing: a cut connection
    // must not pass for a complete one.
    const bool closed = CloseNotifySeen() ? CloseWithError(nullptr)
                                          : CloseWithError(std::make_exception_ptr(EHxError::CreateFmt(
                                                SClosedWithoutCloseNotify, seConnectionClosed)));
    if (closed)
        TellOwnerOfEnd();
}

void TSecureSocketController::TellOwnerOfEnd() {
    // An owner may wait for OnDataReceived alone, as for data: the end the reader met
    // (recorded by now, with its failure if any) must wake it too, or it would sleep
    // until its own time-out. A handler's failure has nowhere to go: the session is over.
    try {
        FReceiveBuffer.NotifyEnd();
    } catch (...) {
    }
}

int32_t TSecureSocketController::ReadWaitingBytes() {
    {
        // A stop asked for meanwhile hands the transport to its owner: no more reads.
        std::lock_guard<std::mutex> guard(FReadLock);
        if (FStopped)
            return -1;
    }
    if (FVio->BufferedCount() > 0 || !FVio->WaitForData(0))
        return -1;
    FRecordMessage.EnsureSpace(BackgroundReadSize);
    const int32_t n =
        FVio->ReadNoWait(FRecordMessage.Data->data(), FRecordMessage.WriteOffset, BackgroundReadSize);
    if (n <= 0) {
        // Raised as the background read raises it: the transport's failure, or the end.
        const std::string message = FVio->LastErrorMessage();
        if (!message.empty() && !FVio->Closed())
            throw SocketException(message, FVio->LastError());
        return 0;
    }
    FRecordMessage.WriteOffset += std::min(n, BackgroundReadSize);
    return n;
}

void TSecureSocketController::ReadCompleted(const IHxAsyncResultPtr& result) {
    std::exception_ptr failure;
    try {
        const int32_t n = FVio->EndRead(result);
        if (n <= 0) {
            TransportEnded();
            return;
        }
        FRecordMessage.WriteOffset += n;
        // The waiting reader wakes once for what the transport holds now, not once
        // per record or per read: while more bytes are already there, and the reader
        // has less than WakeUpBytes waiting, they are read and decrypted first. A
        // bulk transfer then costs a switch of threads per WakeUpBytes or so, and a
        // small message (nothing behind it) still wakes the reader as soon as it is
        // decrypted.
        THxSSLStatus status;
        bool ended = false;
        FReceiveBuffer.HoldWakeUps();
        try {
            status = ProcessAndFlush();
            for (int32_t reads = 1; reads < MaxReadsPerWakeUp && status == ssOK && !Closed() &&
                                    FReceiveBuffer.DataLength() < WakeUpBytes;
                 ++reads) {
                const int32_t more = ReadWaitingBytes();
                if (more < 0)
                    break;
                if (more == 0) {
                    ended = true;
                    break;
                }
                status = ProcessAndFlush();
            }
        } catch (...) {
            FReceiveBuffer.ReleaseWakeUps();
            throw;
        }
        FReceiveBuffer.ReleaseWakeUps();
        if (ended) {
            // As a background read that meets the end: the receive thread stops too.
            if (const TAsyncThreadPtr thread = FVio->AsyncThread())
                thread->Terminate();
            TransportEnded();
            return;
        }
        AfterRecords(status);
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        FReading = false;
    }
    // Kept only once the handler has ended: from then on this thread holds no other
    // reference to the exception, which the owner's thread takes over.
    if (CloseWithError(std::move(failure)))
        TellOwnerOfEnd();
}

void TSecureSocketController::BeforeWaitingForTransport() {
    if (!FReceiveBuffer.WakeUpsHeld() || FVio == nullptr || FVio->BufferedCount() > 0 || FVio->WaitForData(0))
        return;
    FReceiveBuffer.ReleaseWakeUps();
    FReceiveBuffer.HoldWakeUps();
}

bool TSecureSocketController::WaitForTransport(int32_t leftMs) {
    if (FVio == nullptr)
        return true;
    return leftMs > 0 && (FVio->BufferedCount() > 0 || FVio->WaitForData(leftMs));
}

bool TSecureSocketController::PeerCloseNotifySeen() const {
    const THxHandshakeType last = FRecordLayer->HandshakeLayer()->LastMessageType();
    return last == htShuttdownRecv || last == htShuttedDown;
}

void TSecureSocketController::AfterRecords(THxSSLStatus status) {
    const bool ended =
        status == ssShuttedDown && !FOptions->DisableCloseSocketOnShutdownAlert && CloseWithError(nullptr);
    if (Closed()) {
        {
            std::lock_guard<std::mutex> guard(FReadLock);
            FReading = false;
        }
        if (ended)
            TellOwnerOfEnd();
        return;
    }
    // Held back while enough waits for the owner, except in a handshake (the owner may
    // wait for its end before it reads).
    if (status != ssShuttedDown && !FRecordLayer->GetHandshaking() &&
        FReceiveBuffer.PauseWriter(ReadAheadBytes))
        return;
    if (status == ssShuttedDown) {
        if (FRecordMessage.Unconsumed() > 0)
            throw EHxError(seDataSentAfterShutdown);
        // The transport stays open for plain use: reading stops, and a waiting
        // Receive learns of the end at once.
        {
            std::lock_guard<std::mutex> guard(FReadLock);
            FReading = false;
        }
        FReceiveBuffer.Close();
        TellOwnerOfEnd();
        return;
    }
    StartRead();
}

void TSecureSocketController::ResumeRead() {
    try {
        StartRead();
    } catch (...) {
        CloseWithError(std::current_exception());
    }
}

void TSecureSocketController::HandshakeNeedsReading() {
    if (FReceiveBuffer.EndWriterPause(false))
        ResumeRead();
}

void TSecureSocketController::ReadToTheEnd() {
    if (FReceiveBuffer.EndWriterPause(true))
        ResumeRead();
}

void TSecureSocketController::StopBackgroundRead() {
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        FStopped = true;
    }
    // Outside the read lock: a running completion takes it to start its next read, and
    // Deactivate waits for that completion to return.
    if (FVio != nullptr) {
        if (const TAsyncThreadPtr thread = FVio->AsyncThread())
            thread->Deactivate();
    }
    std::lock_guard<std::mutex> guard(FReadLock);
    FReading = false;
}

bool TSecureSocketController::BackgroundReading() const {
    std::lock_guard<std::mutex> guard(FReadLock);
    return FReading;
}

} // namespace tessaly
