#include "ssh/HxSSHSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

constexpr int32_t ReadReserve = 4096;
constexpr int32_t MaxMissing = 133120;

} // namespace

TPlainSocket::TPlainSocket(TQvVio* vio, TDataHandler* handler) : FVio(vio), FHandler(handler) {
    if (vio == nullptr)
        throw EHxError(seInvalidInputArgs);
    FSavedOnClose = vio->OnClose();
    vio->SetOnClose([this](TObject* sender) { DoVioClose(sender); });
}

TPlainSocket::~TPlainSocket() {
    try {
        Close();
    } catch (const Exception&) {
        // A destructor reports nothing; the transport's own error was its last word.
    }
    FHandler = nullptr;
}

void TPlainSocket::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (FVio->Write(buffer, offset, count) != count)
        throw SocketException(FVio->LastErrorMessage(), FVio->LastError());
}

void TPlainSocket::Write(const TBytes& buffer, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(buffer.size()))
        throw EHxError(seInvalidInputArgs);
    Write(buffer.data(), offset, count);
}

void TPlainSocket::RaiseReadFailure(bool streamEndIsClosed) {
    const std::string message = FVio->LastErrorMessage();
    if (streamEndIsClosed && message.empty())
        throw EHxError(seSocketClosed);
    throw SocketException(message, FVio->LastError());
}

void TPlainSocket::RaiseDeadlinePassed() {
    throw SocketException(SshSocketConsts::SReadDeadlinePassed, ETIMEDOUT);
}

void TPlainSocket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
    FReadDeadline = deadline;
    FHasReadDeadline = true;
}

bool TPlainSocket::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (FVio->BufferedCount() > 0)
        return true;
    // Rounded up: a wait of 0 ms would only poll, and the deadline would pass unseen.
    const int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0)
        return false;
    const int64_t ms = std::min<int64_t>((left + 999) / 1000, std::numeric_limits<int32_t>::max());
    if (FVio->WaitForData(static_cast<int32_t>(ms)))
        return true;
    // Closed by another thread meanwhile: the read reports the end.
    return FVio->Closed();
}

bool TPlainSocket::ReadExactly(int32_t needed, bool streamEndIsClosed,
                               const std::chrono::steady_clock::time_point* deadline) {
    FReceiveBuffer.Reserve(needed);
    while (needed > 0) {
        // The transport's own time-out is per read: a count read in pieces would restart it
        // with every byte. The deadline is the one bound of the whole count.
        if (deadline != nullptr && !WaitUntil(*deadline))
            return false;
        const int32_t n = FVio->ReadNoWait(FReceiveBuffer.Data().data(), FReceiveBuffer.WritePos(), needed);
        if (n < 1)
            RaiseReadFailure(streamEndIsClosed);
        FReceiveBuffer.SetWritePos(FReceiveBuffer.WritePos() + n);
        needed -= n;
    }
    return true;
}

TDataPacket& TPlainSocket::Read(int32_t needed) {
    const std::chrono::steady_clock::time_point* deadline = FHasReadDeadline ? &FReadDeadline : nullptr;
    if (needed >= 1) {
        if (!ReadExactly(needed, true, deadline))
            RaiseDeadlinePassed();
        return FReceiveBuffer;
    }
    if (FReceiveBuffer.HasData())
        return FReceiveBuffer;
    FReceiveBuffer.Reserve(ReadReserve);
    if (deadline != nullptr && !WaitUntil(*deadline))
        RaiseDeadlinePassed();
    const int32_t room = static_cast<int32_t>(FReceiveBuffer.Data().size()) - FReceiveBuffer.WritePos();
    const int32_t n = FVio->ReadNoWait(FReceiveBuffer.Data().data(), FReceiveBuffer.WritePos(), room);
    if (n < 1)
        RaiseReadFailure(true);
    FReceiveBuffer.SetWritePos(FReceiveBuffer.WritePos() + n);
    return FReceiveBuffer;
}

void TPlainSocket::BeginReceive() {
    FReceiveBuffer.Reserve(ReadReserve);
    const int32_t room = static_cast<int32_t>(FReceiveBuffer.Data().size()) - FReceiveBuffer.WritePos();
    FVio->BeginRead(
        FReceiveBuffer.Data(), FReceiveBuffer.WritePos(), room,
        [this](const IHxAsyncResultPtr& result) { ReceiveCompleted(result); }, nullptr);
}

void TPlainSocket::ReceiveCompleted(const IHxAsyncResultPtr& result) {
    TLockGuard guard(FLock);
    try {
        int32_t n = 0;
        try {
            n = FVio->EndRead(result);
        } catch (const SocketException& e) {
            // The transport's read time-out passed before a packet began: the session is
            // idle, not ended. Its liveness is the keep-alive's, and whoever waits for
            // data (a statement) waits by its own deadline, not by this one.
            if (e.ErrorCode() == EAGAIN && !FClosed && !GetClosed()) {
                BeginReceive();
                return;
            }
            throw;
        }
        if (n < 1 || FHandler == nullptr) {
            Close();
            return;
        }
        FReceiveBuffer.SetWritePos(FReceiveBuffer.WritePos() + n);
        int32_t needed = 0;
        int32_t unread = FReceiveBuffer.Unread();
        FHandler->OnData(FReceiveBuffer, needed);
        // A packet's rest comes within the read time-out as a whole: the deadline starts
        // with the packet's first bytes and again once the handler took a packet.
        const int32_t readTimeout = FVio->GetTimeout();
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(readTimeout);
        while (needed > 0 && !FClosed) {
            if (needed > MaxMissing)
                throw EHxError::CreateFmt(ErrorMessages[seInvalidPacketSize], seInvalidPacketSize, needed);
            if (FReceiveBuffer.Unread() < unread)
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readTimeout);
            if (!ReadExactly(needed, false, readTimeout > 0 ? &deadline : nullptr))
                throw EHxError::CreateFmt(SshSocketConsts::SPacketTimedOut, seConnectionTimeout, readTimeout);
            unread = FReceiveBuffer.Unread();
            FHandler->OnData(FReceiveBuffer, needed);
        }
        if (!FClosed && !GetClosed())
            BeginReceive();
        else
            Close();
    } catch (const Exception& e) {
        // A socket's own failure (a reset, our close) reads as the end of the stream; a
        // transport's refusal of another kind (EIO: an HTTP tunnel script's status or
        // error text) is the session's failure, and its readers raise its text.
        const auto* socket = dynamic_cast<const SocketException*>(&e);
        if (!FClosed && (socket == nullptr || socket->ErrorCode() == EIO) && FHandler != nullptr)
            FHandler->OnError(e);
        Close();
    }
}

bool TPlainSocket::GetClosed() {
    return !FVio->GetConnected();
}

void TPlainSocket::Close() {
    FVio->SetOnClose(nullptr);
    if (!FLock.TryEnter()) {
        // The receive thread holds the lock while it reads the rest of a packet, which a
        // trickling or silent peer can make last: the transport is shut down first, which
        // ends that read, so a close never waits for the peer.
        FVio->Shutdown();
        FLock.Enter();
    }
    const bool wasClosed = FClosed;
    FClosed = true;
    FLock.Leave();
    if (wasClosed)
        return;
    if (FHandler != nullptr) {
        try {
            FHandler->OnClose();
        } catch (const Exception&) {
            // The handler's trouble does not stop the close.
        }
    }
    try {
        FVio->Close();
    } catch (...) {
        if (FSavedOnClose)
            FSavedOnClose(FVio);
        throw;
    }
    if (FSavedOnClose)
        FSavedOnClose(FVio);
}

void TPlainSocket::DoVioClose(TObject*) {
    Close();
}

// ---- TIPEndPoint

TIPEndPoint::TIPEndPoint(const void* address) {
    if (address == nullptr)
        return;
    uint16_t family;
    std::memcpy(&family, address, sizeof family);
    const size_t size = family == 10 ? 28 : 16;
    const auto* bytes = static_cast<const uint8_t*>(address);
    FAddress.assign(bytes, bytes + size);
}

std::string TIPEndPoint::GetAddress() const {
    if (FAddress.empty())
        return std::string();
    return Format("%d.%d.%d.%d", FAddress[4], FAddress[5], FAddress[6], FAddress[7]);
}

uint16_t TIPEndPoint::GetPort() const {
    if (FAddress.empty())
        return 0;
    uint16_t port;
    std::memcpy(&port, FAddress.data() + 2, sizeof port);
    return port;
}

} // namespace tessaly
