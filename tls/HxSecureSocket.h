#pragma once
// Byte connections that run plain or under TLS and switch at run time.
//
// - TSecureSocket runs over a byte transport: a TCP connection of its own (directly or
//   through a SOCKS or HTTP CONNECT proxy) or any transport handed in (CreateForVio).
//   Its controller can read the transport in the background (the options'
//   StartAsyncReceive), so that a Receive only waits for decrypted data.
// - TSecureConnection has no transport: the raw TLS bytes leave and arrive through two
//   events that its owner serves.
//
//     auto socket = TSecureSocket::Create(nullptr, nullptr, "", "example.org", 443, ivIPv4, true);
//     socket->SetTimeout(15);
//     socket->Connect(nullptr);
//     socket->SetSecurityOptions(options);
//     socket->SetIsSecure(true);            // handshakes on this thread
//     socket->Write(data, 0, n);
//
// Errors: every failure of a secure Write, Receive, negotiation or Close leaves a copy
// that GetError returns. A session that ends without close_notify is a failure
// (EHxError seConnectionClosed): a Receive first hands out what was decrypted, then
// raises it once, then returns 0. After a close_notify the end is a plain 0.
//
// Threads: one owner thread calls the operations; with background reading the
// controller's completion, the close handler and OnAsyncReceive run on the
// transport's receive thread. A server end (the options' ConnectionEnd ceServer) that
// reads in the background runs its handshake there: negotiating returns at once, and
// the first Write waits for the handshake to end. Background reading is stopped, and a running completion
// waited for, before the controller is freed and before plain reads resume.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/CLRClasses.h"
#include "runtime/RtlException.h"
#include "tls/HxSecureController.h"
#include "tls/HxSocketController.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TQvVioTcp;

namespace HxSecureSocketConsts {
constexpr const char* SOnSendDataToTarget = "OnSendDataToTarget";
constexpr const char* SOnReceiveDataFromSource = "OnReceiveDataFromSource";
constexpr int32_t MaxTimeoutSeconds = 2147483647;
// Records a wait for data on the caller's thread takes at most.
constexpr int32_t MaxRecordsPerWait = 64;
// Records a close reads at most while it waits for the peer's end (about 1 MiB of
// application data at most, kept for a read after the close).
constexpr int32_t MaxRecordsAtClose = 64;
// Added to the transport's text when its receive or send time-out ran out.
constexpr const char* SReadTimeOutExpired = " (a time-out: nothing came within the read time-out of %d s)";
constexpr const char* SWriteTimeOutExpired =
    " (a time-out: the peer took nothing within the write time-out of %d s)";
} // namespace HxSecureSocketConsts

// Must pass all Count bytes to the peer.
using TSendDataToTargetEvent = std::function<void(const uint8_t* Data, int32_t Offset, int32_t Count)>;
// Stores up to Count bytes at Data + Offset and returns how many; 0 or less: the end.
using TReceiveDataFromSourceEvent = std::function<int32_t(uint8_t* Data, int32_t Offset, int32_t Count)>;

class TCustomSecureConnection : public TObject {
    TESSALY_CLASS(TCustomSecureConnection, TObject)
public:
    ~TCustomSecureConnection() override;
    TCustomSecureConnection(const TCustomSecureConnection&) = delete;
    TCustomSecureConnection& operator=(const TCustomSecureConnection&) = delete;

    // Seconds; 0 means no limit (stored as 2147483647). The options' Timeout gets the
    // milliseconds, capped at 2147483647.
    virtual void SetTimeout(int32_t value);
    int32_t Timeout() const { return FTimeout; }
    // A new controller and its handshake, or, with a controller, a new handshake.
    virtual void Negotiate();
    // Called on the thread that received data: the controller's receive buffer is the
    // sender while TLS is on, the transport before.
    virtual void SetOnAsyncReceive(TNotifyEvent handler);
    TNotifyEvent OnAsyncReceive() const { return FOnAsyncReceive; }
    virtual TNotifyEvent GetOnClose() = 0;
    virtual void SetOnClose(TNotifyEvent handler) = 0;
    virtual int32_t GetAvailable();
    virtual bool GetConnected() = 0;
    virtual bool HasData();
    // Raises OperationCanceledException when the token was cancelled meanwhile.
    virtual void Connect(THxCancellationToken* token) = 0;
    virtual bool WaitForData(int32_t timeoutMs);
    // Sends close_notify when secure and connected; errors are swallowed. A secure
    // socket over TCP also ends its side of the stream and waits (at most the time-out)
    // for the peer's close_notify or end, so that nothing it sent is lost at the close;
    // not while another thread reads, nor on another thread than the one that
    // negotiated (a close that aborts).
    virtual void Shutdown();
    virtual void Close() = 0;
    // The last failure (a copy, owned by the connection and valid until the next
    // GetError), or null.
    virtual const Exception* GetError();

    // Count bytes sent; returns Count. Secure without a connected session: SocketException
    // "Socket error".
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
    // Up to count bytes; 0 when nothing came within the time-out or the stream ended.
    int32_t Receive(uint8_t* buffer, int32_t offset, int32_t count);
    // Receives until count bytes, a 0 result, or the options' Timeout (milliseconds on
    // the monotonic clock); returns the total.
    int32_t ReadAll(uint8_t* buffer, int32_t offset, int32_t count);
    // Below TLS 1.3 a new handshake, in TLS 1.3 a key update.
    void Renegotiate();
    THxSSLSessionInfo* GetSessionInfo();
    // True: negotiates now when connected, else at Connect. False keeps the session (no
    // close_notify is sent: the owner decides) but stops background reading first.
    void SetIsSecure(bool value);
    bool IsSecure() const { return FIsSecure; }
    // Copies the options; a controller reads them at each operation.
    void SetSecurityOptions(const THxSecurityOptions& options);
    THxSecurityOptions& Options() { return *FOptions; }
    TSecureController* Controller() const { return FController.get(); }

protected:
    TCustomSecureConnection();

    virtual std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass handshakeLayerClass) = 0;
    virtual void SendDataToTarget(const uint8_t* data, int32_t offset, int32_t count) = 0;
    virtual void DoControllerClose(TObject* sender) = 0;
    virtual int32_t ReceiveDataFromSource(uint8_t* data, int32_t offset, int32_t count) = 0;
    // Stops the controller's background reading and waits for a running completion.
    virtual void StopControllerReading() {}
    // Ends the session and frees the controller; what reads in the background stops first.
    void FreeController();
    // Closes the controller's session without freeing it (its close handler runs once).
    void CloseController();
    // The kept failure, under its own lock: a writer and a reader thread each clear
    // and set it.
    void CaptureError();
    void ClearError();
    void KeepError(std::unique_ptr<Exception> error);
    // Keeps `error` and hands out a copy of it that only GetError replaces.
    const Exception* ReturnError(std::unique_ptr<Exception> error);

    std::unique_ptr<THxSecurityOptions> FOptions;
    bool FIsSecure = false;
    int32_t FTimeout = 0;
    TNotifyEvent FOnAsyncReceive;
    // Replaced and freed by the thread that negotiates, while a Close of another thread
    // (an HTTP request's abort during a handshake) may close it: the pointer changes
    // under ControllerLock (taken alone), and a closer holds a reference of its own.
    std::shared_ptr<TSecureController> FController;
    std::shared_ptr<TSecureController> CurrentController() const;

private:
    mutable std::mutex FControllerLock;
    int32_t ReceiveSecure(uint8_t* buffer, int32_t offset, int32_t count);
    // After the session closed: buffered bytes, then its failure once, then 0.
    int32_t ReceiveAfterClose(uint8_t* buffer, int32_t offset, int32_t count);

    // The closing failure of the current controller was raised by a Receive.
    bool FCloseErrorRaised = false;
    TCriticalSection FErrorLock;
    std::unique_ptr<Exception> FLastError;
    // What GetError returned last: a send or receive on another thread may replace
    // FLastError meanwhile, never this copy.
    std::unique_ptr<Exception> FReturnedError;

protected:
    // Reads and waits for data under way on some thread: a close from another thread
    // (an abort) must not take records beside them, nor wait for the peer.
    std::atomic<int32_t> FReading{0};
    // The last read ended at the read time-out: the peer is silent, and a close does
    // not wait for its end of the session (it would wait the time-out out once more).
    std::atomic<bool> FReadTimedOut{false};
    struct TReadingScope {
        std::atomic<int32_t>& Count;
        explicit TReadingScope(std::atomic<int32_t>& count) : Count(count) { ++Count; }
        ~TReadingScope() { --Count; }
        TReadingScope(const TReadingScope&) = delete;
        TReadingScope& operator=(const TReadingScope&) = delete;
    };
};

class TSecureSocket : public TCustomSecureConnection {
    TESSALY_CLASS(TSecureSocket, TCustomSecureConnection)
public:
    // A TCP transport (through the proxy when one is set), or the HTTP tunnel through
    // the script httpOptions names when given and enabled (its requests go through
    // the proxy). `async` switches background reading on.
    static std::unique_ptr<TSecureSocket> Create(const THttpOptions* httpOptions,
                                                 const TProxyOptions* proxyOptions,
                                                 const std::string& bindAddress, const std::string& hostName,
                                                 int32_t port, TIPVersion ipVersion, bool async);
    // Over a transport of the caller's (owned when ownsVio); null raises EHxError
    // seInvalidInputArgs.
    static std::unique_ptr<TSecureSocket> CreateForVio(TQvVio* vio, bool ownsVio);
    ~TSecureSocket() override;

    void SetTimeout(int32_t value) override;
    void Negotiate() override;
    void SetOnAsyncReceive(TNotifyEvent handler) override;
    TNotifyEvent GetOnClose() override;
    void SetOnClose(TNotifyEvent handler) override;
    int32_t GetAvailable() override;
    bool GetConnected() override;
    bool HasData() override;
    void Connect(THxCancellationToken* token) override;
    bool WaitForData(int32_t timeoutMs) override;
    void Shutdown() override;
    void Close() override;
    const Exception* GetError() override;

    // Binds the TCP transport to the address before it connects; empty: nothing.
    void Bind(const std::string& address);
    void SetSocketOption(int32_t level, int32_t option, int32_t value);
    std::string GetLocalAddress();
    int32_t GetLocalPort();
    std::string GetRemoteAddress();
    int32_t GetRemotePort();
    TQvVio* Vio() const { return FVio; }

protected:
    TSecureSocket() = default;
    std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass handshakeLayerClass) override;
    void SendDataToTarget(const uint8_t* data, int32_t offset, int32_t count) override;
    void DoControllerClose(TObject* sender) override;
    int32_t ReceiveDataFromSource(uint8_t* data, int32_t offset, int32_t count) override;
    void StopControllerReading() override;

private:
    TQvVioTcp* Tcp() const;
    // Reading on the caller's thread (no background reader): nobody else takes the
    // records off the transport, so the wait is on the transport and each record that
    // comes is processed here, until decrypted bytes are ready, the session ends or
    // the time is up.
    bool WaitForRecords(int32_t timeoutMs);
    // At a close, on the caller's thread: processes the records already waiting
    // (tickets, key updates), at most `limit` of them, without waiting for more.
    void ReadWaitingRecords(int32_t limit);
    // After our close_notify and the end of our side of the stream: takes the peer's
    // records until its close_notify or its end, at most until `deadline`. Bytes left
    // unread at the close would make the kernel reset the connection, and the peer
    // would drop what it had not read of ours yet.
    void AwaitPeerEnd(std::chrono::steady_clock::time_point deadline);
    // The cancellation callback of Connect.
    void CancelConnect();
    // The transport's close handler, taken out so that it runs once, by whichever
    // thread closes, after the close.
    TNotifyEvent TakeOnClose();

    TQvVio* FVio = nullptr;
    // The owner's thread, as far as a close can tell: the one that negotiated.
    std::atomic<std::thread::id> FNegotiatingThread{};
    // Held while bytes go to the transport, and by the close handler around closing
    // it: the background reader never closes the descriptor under a send in progress.
    TCriticalSection FWriteLock;
    // Makes taking the transport's close handler out one step.
    TCriticalSection FCloseLock;
    bool FOwnsVio = false;
};

class TSecureConnection : public TCustomSecureConnection {
    TESSALY_CLASS(TSecureConnection, TCustomSecureConnection)
public:
    TSecureConnection() = default;
    ~TSecureConnection() override;

    void Negotiate() override;
    TNotifyEvent GetOnClose() override { return OnClose; }
    void SetOnClose(TNotifyEvent handler) override { OnClose = std::move(handler); }
    bool GetConnected() override { return FConnected; }
    void Connect(THxCancellationToken* token) override;
    void Close() override;

    TNotifyEvent OnBeforeConnect;
    TNotifyEvent OnClose;
    TSendDataToTargetEvent OnSendDataToTarget;
    TReceiveDataFromSourceEvent OnReceiveDataFromSource;

protected:
    std::unique_ptr<TSecureController> CreateController(THandshakeLayerClass handshakeLayerClass) override;
    void SendDataToTarget(const uint8_t* data, int32_t offset, int32_t count) override;
    void DoControllerClose(TObject* sender) override;
    int32_t ReceiveDataFromSource(uint8_t* data, int32_t offset, int32_t count) override;

private:
    bool FConnected = false;
    // Set once the current controller's close reached OnClose.
    std::atomic<bool> FCloseReported{false};
};

} // namespace tessaly
