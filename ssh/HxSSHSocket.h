#pragma once
// The packet socket between an SSH connection and its byte transport: writes encoded
// packets, reads synchronously while the connection runs its handshake, and afterwards
// keeps one asynchronous read outstanding whose completion hands the received bytes to a
// data handler. A packet that arrives in pieces is completed by blocking reads of
// exactly the missing bytes inside the same completion, so data reaches the handler in
// arrival order and at most one asynchronous read is ever outstanding.
//
// Time: a packet's rest must come within the transport's read time-out as a whole (one
// deadline per packet, each read waiting only what is left of it), and while a read
// deadline is set (the login) every synchronous read waits only until it. A peer that
// sends one byte just inside each read's time-out thus holds nothing past its bound.
// Close never waits for a read in progress: it shuts the transport down first, which
// ends that read.

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/RtlThreads.h"
#include "ssh/HxDataHandler.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace SshSocketConsts {
constexpr const char* SReadDeadlinePassed = "the read's deadline passed";
constexpr const char* SPacketTimedOut =
    "Connection timeout expired: the SSH server did not complete a packet within the read time-out of %d s";
} // namespace SshSocketConsts

class TPlainSocket : public TObject {
    TESSALY_CLASS(TPlainSocket, TObject)
public:
    // Keeps both (neither owned) and takes over the transport's close event, keeping the
    // former handler to call once the socket has closed the transport.
    TPlainSocket(TQvVio* vio, TDataHandler* handler);
    ~TPlainSocket() override;
    TPlainSocket(const TPlainSocket&) = delete;
    TPlainSocket& operator=(const TPlainSocket&) = delete;

    TDataPacket& ReceiveBuffer() { return FReceiveBuffer; }

    // The whole range in one write; a short write raises SocketException with the
    // transport's error. Callers serialise writes themselves.
    void Write(const uint8_t* buffer, int32_t offset, int32_t count);
    void Write(const TBytes& buffer, int32_t offset, int32_t count);
    // needed < 1: one read of what is there when nothing is unread; otherwise reads
    // until `needed` more bytes have arrived. A read that ends the stream raises
    // seSocketClosed, a failing one SocketException; past the read deadline,
    // SocketException with ETIMEDOUT.
    TDataPacket& Read(int32_t needed);
    // While set, every read of Read waits only what is left until `deadline`, however
    // many reads a count takes. For the caller's thread only (not the receive thread).
    void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearReadDeadline() { FHasReadDeadline = false; }
    // One asynchronous read into the free space behind the write position.
    void BeginReceive();
    bool GetClosed();
    // Once: the handler's OnClose (its error swallowed), the transport closed, then the
    // transport's former close event.
    void Close();

private:
    void ReceiveCompleted(const IHxAsyncResultPtr& result);
    void DoVioClose(TObject* sender);
    // Reads exactly `needed` more bytes behind the write position; with a deadline
    // each read waits only until it, and false says it passed first.
    bool ReadExactly(int32_t needed, bool streamEndIsClosed,
                     const std::chrono::steady_clock::time_point* deadline);
    // True once bytes can be read (or the read will report the end or a failure);
    // false when the deadline passes first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void RaiseReadFailure(bool streamEndIsClosed);
    [[noreturn]] static void RaiseDeadlinePassed();

    TDataPacket FReceiveBuffer;
    TCriticalSection FLock;
    TQvVio* FVio;
    TNotifyEvent FSavedOnClose;
    TDataHandler* FHandler;
    bool FClosed = false;
    std::chrono::steady_clock::time_point FReadDeadline;
    bool FHasReadDeadline = false;
};

// A copy of one socket-address record as Linux lays it out (16-bit family, 16-bit port
// in network order, address): 28 bytes for AF_INET6 (10), else 16. Nothing creates
// one; the port is given as stored, in network byte order.
class TIPEndPoint : public TObject {
    TESSALY_CLASS(TIPEndPoint, TObject)
public:
    explicit TIPEndPoint(const void* address);
    std::string GetAddress() const;
    uint16_t GetPort() const;

private:
    TBytes FAddress;
};

} // namespace tessaly
