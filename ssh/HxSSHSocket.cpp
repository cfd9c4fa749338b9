#include "ssh/HxSSHSocket.h"

#include <cstring>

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

void TPlainSocket::ReadExactly(int32_t needed, bool streamEndIsClosed) {
    FReceiveBuffer.Reserve(needed);
    while (needed > 0) {
        const int32_t n = FVio->ReadNoWait(FReceiveBuffer.Data().data(), FReceiveBuffer.WritePos(), needed);
        if (n < 1)
            RaiseReadFailure(streamEndIsClosed);
        FReceiveBuffer.SetWritePos(FReceiveBuffer.WritePos() + n);
        needed -= n;
    }
}

TDataPacket& TPlainSocket::Read(int32_t needed) {
    if (needed >= 1) {
        ReadExactly(needed, true);
        return FReceiveBuffer;
    }
    if (FReceiveBuffer.HasData())
        return FReceiveBuffer;
    FReceiveBuffer.Reserve(ReadReserve);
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
        const int32_t n = FVio->EndRead(result);
        if (n < 1 || FHandler == nullptr) {
            Close();
            return;
        }
        FReceiveBuffer.SetWritePos(FReceiveBuffer.WritePos() + n);
        int32_t needed = 0;
        FHandler->OnData(FReceiveBuffer, needed);
        while (needed > 0 && !FClosed) {
            if (needed > MaxMissing)
                throw EHxError::CreateFmt(ErrorMessages[seInvalidPacketSize], seInvalidPacketSize, needed);
            ReadExactly(needed, false);
            FHandler->OnData(FReceiveBuffer, needed);
        }
        if (!FClosed && !GetClosed())
            BeginReceive();
        else
            Close();
    } catch (const Exception& e) {
        if (!FClosed && dynamic_cast<const SocketException*>(&e) == nullptr && FHandler != nullptr)
            FHandler->OnError(e);
        Close();
    }
}

bool TPlainSocket::GetClosed() {
    return !FVio->GetConnected();
}

void TPlainSocket::Close() {
    FVio->SetOnClose(nullptr);
    {
        TLockGuard guard(FLock);
        if (FClosed)
            return;
        FClosed = true;
    }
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
