#pragma once
// The object through which everything outside the TLS engine drives one session. It
// owns the record layer (which owns the handshake layer), the buffer of raw incoming
// bytes and the buffer of decrypted application data, and meets the outside world only
// through three handlers: OnSendData moves protected bytes out, OnReceiveData brings
// raw bytes in, OnClose reports that the session closed. It never touches a socket.
//
// Errors: a failure while flushing closes the session and is kept (LastError), to be
// raised once by the next Send or Receive; later calls find the session closed.
// Synchronous mode: Receive reads the transport itself, exactly one record at a time,
// and a transport that ends without close_notify raises seConnectionClosed. Waiting
// mode (UseAsyncReceive): Receive waits at most the options' Timeout for bytes that a
// background reader puts into the receive buffer.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "tls/HxLayers.h"

namespace tessaly {

using THxSendDataEvent = std::function<void(const uint8_t* Data, int32_t Offset, int32_t Count)>;
// Stores up to Count received bytes at Data + Offset and returns how many; 0 or less
// means the peer's stream ended.
using THxReceiveDataEvent = std::function<int32_t(uint8_t* Data, int32_t Offset, int32_t Count)>;
using THxCloseEvent = std::function<void(TObject* Sender)>;

namespace HxSecureControllerConsts {
constexpr int32_t HandshakeReadSize = 36864;
constexpr int32_t ReceiveBlockSize = 16384;
// Application bytes sealed per flush of a Send: a large Send goes out this much at a
// time (in whole records) instead of being sealed whole before its first byte leaves.
constexpr int32_t SendPieceSize = 65536;
// The error code of the time-out a waiting Receive raises.
constexpr int32_t ReadTimeoutErrorCode = 503;
constexpr const char* SHandshakeTimedOut = HxLayersConsts::SHandshakeTimedOut;
} // namespace HxSecureControllerConsts

class TSecureController : public TObject {
    TESSALY_CLASS(TSecureController, TObject)
public:
    // The options must outlive the controller.
    TSecureController(THxSecurityOptions* options, THandshakeLayerClass handshakeLayerClass,
                      std::shared_ptr<IHxRandom> random);
    ~TSecureController() override;
    TSecureController(const TSecureController&) = delete;
    TSecureController& operator=(const TSecureController&) = delete;

    THxSendDataEvent OnSendData;
    THxReceiveDataEvent OnReceiveData;
    THxCloseEvent OnClose;

    // Checks the handlers and the options, then (a client, or a server that does not
    // read in the background) runs the whole handshake.
    virtual void Connect();
    void Reconnect();
    // Waits at most Timeout for a running handshake (seTimeoutSession), then sends.
    int32_t Send(const uint8_t* buffer, int32_t offset, int32_t count);
    int32_t Receive(uint8_t* buffer, int32_t offset, int32_t count);
    // Reading on the caller's thread: reads the next record from the transport and
    // processes it. False when it ended the session (the peer's close_notify).
    bool ReceiveRecord();
    bool WaitForData(int32_t count, uint32_t timeoutMs);
    int32_t GetDataAvailable() const { return FReceiveBuffer.DataLength(); }
    // Part of a record came and a bounded wait ended before the rest.
    bool RecordPartlyRead() const { return FRecordMessage.WriteOffset > FRecordMessage.ReadOffset; }
    // A bound for the records read on the caller's thread after the handshake (a wait
    // for data within a time): every read of the transport waits only what is left, so
    // a record sent a byte at a time cannot stretch the wait. Past it the read raises a
    // time-out and ReadDeadlinePassed() tells; the part of the record read stays for
    // the next read. Cleared by ClearReadDeadline.
    void SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
        FReadDeadline = deadline;
        FReadDeadlineSet = true;
        FReadDeadlinePassed = false;
    }
    void ClearReadDeadline() { FReadDeadlineSet = false; }
    bool ReadDeadlinePassed() const { return FReadDeadlinePassed; }
    void Renegotiate();
    void Shutdown();
    void Disconnect();
    bool Closed() const;
    // The error that closed the session, left in place; null when none.
    std::exception_ptr GetLastError() const;
    THxSSLSessionInfo& GetSessionInfo() { return FRecordLayer->HandshakeLayer()->SessionInfo(); }
    void SetOnDataReceived(std::function<void(TObject* Sender)> handler) {
        FReceiveBuffer.SetOnDataReceived(std::move(handler));
    }
    TRecordLayer& RecordLayer() { return *FRecordLayer; }
    TReceiveBuffer& ReceiveBuffer() { return FReceiveBuffer; }

    // Closes the session once: keeps `error` (null for a clean close), calls OnClose
    // (its exceptions swallowed), ends the handshaking state and closes the receive
    // buffer so that waiters wake. True when this call closed it (false: closed before).
    bool CloseWithError(std::exception_ptr error);
    // Hands every queued record to OnSendData; a failure closes the session with it.
    // `own`, when given, receives that failure too.
    void Flush(std::exception_ptr* own = nullptr);
    // Processes the buffered records, reading exactly the missing bytes of a partial one.
    THxSSLStatus ProcessAndFlush();

protected:
    void RaiseLastError();
    void DoHandshake();
    void ReadFromTransport(int32_t count);
    THxSSLStatus ProcessRecords();
    // Before the rest of a partial record is read from the transport.
    virtual void BeforeWaitingForTransport() {}
    // A handshake this end waits for (a Send during one) or started (Renegotiate) must
    // have the peer's records read, whatever waits unread before them.
    virtual void HandshakeNeedsReading() {}
    // Before each read of the transport while a handshake deadline is in force (`leftMs`
    // is what is left of it, 0 when it passed): a controller that can wait on its
    // transport waits at most that long for bytes and answers false when none came or
    // the time is up. One that cannot (its owner's events read) answers true.
    virtual bool WaitForTransport(int32_t leftMs);
    // Raises the handshake's time-out when its deadline passed or nothing came before it;
    // outside a handshake likewise the read deadline's. The handshake's deadline (the
    // record layer's) is set by the handshake when the options set a time-out: whatever
    // the server sends (a byte at a time, endless warnings, a group that is costly to
    // compute with), Connect ends within it.
    void AwaitTransport();
    bool FReadDeadlineSet = false;
    bool FReadDeadlinePassed = false;
    std::chrono::steady_clock::time_point FReadDeadline;

    THxSecurityOptions* FOptions;
    TRecordMessage FRecordMessage;
    std::unique_ptr<TRecordLayer> FRecordLayer;
    TReceiveBuffer FReceiveBuffer{HxSecureControllerConsts::ReceiveBlockSize};
    mutable TCriticalSection FLock;
    std::atomic<bool> FClosed{false};
    std::exception_ptr FLastError;
    // Set once a sender has been told why the session closed; later sends are told
    // only that it is closed.
    std::atomic<bool> FSendFailureRaised{false};
};

} // namespace tessaly
