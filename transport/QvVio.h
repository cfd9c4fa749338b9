#pragma once
// The byte transport every protocol reads and writes through (TDS, TLS, SSH, the
// HTTP client, WebSocket), its background receive thread and SocketException, the
// error of the whole transport layer.
//
// An implementation supplies two primitives, ReadNoWait (wait for at least one
// byte, deliver what is there) and WriteNoWait (take what the connection takes now);
// the base builds the exact-count Read over a 32768-byte read-ahead buffer and the
// retrying Write on them. Reads and writes raise nothing of their own: they return
// short and leave the reason in LastError (code) and LastErrorMessage (text).
//
// Threads: the owner's thread reads and writes; the receive thread calls
// WaitForData(-1) and the owner's callback; any thread may Close. A transport
// closes once: Shutdown, then the receive thread is stopped, then DoClose releases
// the connection, and OnClose fires last, outside every lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace QvVioConsts {
constexpr const char* SVioError = "Input/Output error";
constexpr const char* SReadNoWaitInternalError = "ReadNoWait internal error";
constexpr const char* SStringIsTooLarge = "Read string is too large to process";
constexpr const char* SBufferOffset = "Offset";
constexpr const char* SBufferCount = "Count";
constexpr const char* SWriteDeadlinePassed =
    "The peer did not take the data within the time allowed for the write";
} // namespace QvVioConsts

// ---- the calling thread's write limit

// A limit on every write the calling thread makes while the scope lives, through all
// the layers between it and the socket (TLS records, an SSH channel and its window, the
// HTTP tunnel's requests): a peer that stops reading cannot hold the writer past it.
// Scopes nest, and the nearer limit holds. A write that meets it returns short, as a
// failed one does (a socket's with ETIMEDOUT); what the writer tells its caller is the
// writer's to say.
class TWriteDeadlineScope {
public:
    // deadlineMs: monotonic milliseconds; 0 sets none.
    explicit TWriteDeadlineScope(uint64_t deadlineMs);
    ~TWriteDeadlineScope();
    TWriteDeadlineScope(const TWriteDeadlineScope&) = delete;
    TWriteDeadlineScope& operator=(const TWriteDeadlineScope&) = delete;

private:
    uint64_t FSaved;
};
// Milliseconds left of the calling thread's write limit (at least 0); -1 without one.
int64_t WriteDeadlineLeftMs();

// ---- SocketException

// ErrorCode is the socket or transport error code; 0 when created from a message
// alone, -1 from the TDS layer for a connection the peer closed.
class SocketException : public Exception {
public:
    explicit SocketException(std::string message, int32_t errorCode = 0)
        : Exception(std::move(message)), FErrorCode(errorCode) {}
    template <class... Args>
    SocketException(int32_t errorCode, FormatTag tag, std::string_view fmt, const Args&... args)
        : Exception(tag, fmt, args...), FErrorCode(errorCode) {}
    TESSALY_EXCEPTION(SocketException, Exception)

    static SocketException Create(std::string message) { return SocketException(std::move(message)); }
    static SocketException CreateWithCode(std::string message, int32_t code) {
        return SocketException(std::move(message), code);
    }
    // The code comes first so that the format's arguments can close the list.
    template <class... Args>
    static SocketException CreateFmt(int32_t code, std::string_view fmt, const Args&... args) {
        return SocketException(code, FormatArgs, fmt, args...);
    }

    int32_t ErrorCode() const { return FErrorCode; }

private:
    int32_t FErrorCode;
};

class TQvVio;

// ---- background receiving

// One watch of a transport: the callback to call when data can be read, and the
// caller's buffer range an asynchronous read fills. Armed while StartEvent is set.
class TAsyncThread : public TThread {
    TESSALY_CLASS(TAsyncThread, TThread)
public:
    static constexpr size_t AsyncThreadStackSize = 4194304;

    // Terminates, wakes and joins the thread (unless called on the thread itself).
    ~TAsyncThread() override;

    // Stores the watch, then signals StartEvent. The buffer is the caller's; it must
    // outlive the armed watch.
    void Activate(TQvVio* vio, AsyncCallback callback, TBytes* buffer, int32_t offset, int32_t count);
    // Resets StartEvent, waits for a running callback to return (unless called from
    // inside it) and clears the callback: none runs until the next Activate.
    void Deactivate();
    bool HasCallback() const;
    TEvent& StartEvent() { return FStartEvent; }

protected:
    TAsyncThread(TQvVio* vio, AsyncCallback callback, TBytes* buffer, int32_t offset, int32_t count);
    void TerminatedSet() override { FStartEvent.SetEvent(); }
    // Calls the armed callback under the callback lock; false when none was armed.
    bool RunCallback();
    void ClearCallback();
    // Under the state lock: Activate rewrites the field when a watch is armed again
    // (plain reading handed over to a TLS controller) while the thread starts.
    TQvVio* Vio() const {
        std::lock_guard<std::mutex> guard(FStateLock);
        return FVio;
    }

private:
    friend class TQvVio;
    // The registered range, read by EndRead.
    void GetReadRange(TBytes*& buffer, int32_t& offset, int32_t& count) const;

    TCriticalSection FLock; // held while the callback runs
    mutable std::mutex FStateLock;
    TEvent FStartEvent{true, false};
    TQvVio* FVio;
    AsyncCallback FCallback;
    TBytes* FBuffer;
    int32_t FOffset;
    int32_t FCount;
};

using TAsyncThreadPtr = std::shared_ptr<TAsyncThread>;

class TAsyncReceiveThread : public TAsyncThread {
    TESSALY_CLASS(TAsyncReceiveThread, TAsyncThread)
public:
    // Creates the thread armed with the watch, stores it into `var` and only then
    // starts it. Call with the transport's lock held.
    static void Create(TAsyncThreadPtr& var, TQvVio* vio, AsyncCallback callback, TBytes* buffer,
                       int32_t offset, int32_t count);

protected:
    using TAsyncThread::TAsyncThread;
    void Execute() override;
};

// ---- the transport

class TQvVio : public TObject {
    TESSALY_CLASS(TQvVio, TObject)
public:
    static constexpr int32_t ReadBufferSize = 32768;
    // Reads below this size go through the read-ahead buffer.
    static constexpr int32_t DirectReadThreshold = 2048;
    static constexpr int32_t WriteTries = 3;
    static constexpr uint32_t WriteRetryPauseMs = 10;

    TQvVio();
    // Closes (errors swallowed) and frees the receive thread. A descendant that
    // overrides Close, Shutdown, DoClose or WaitForData calls CloseForDestruction()
    // first in its own destructor: by the time this one runs only the base's
    // operations are reached, and the receive thread must not call into a
    // half-destroyed object.
    ~TQvVio() override;
    TQvVio(const TQvVio&) = delete;
    TQvVio& operator=(const TQvVio&) = delete;

    // Builds a transport and then runs its virtual Init, so that descendants' own
    // set-up takes part in construction.
    template <class T, class... Args> static std::unique_ptr<T> Create(Args&&... args) {
        std::unique_ptr<T> vio(new T(std::forward<Args>(args)...));
        static_cast<TQvVio*>(vio.get())->Init(); // T may keep its override protected
        return vio;
    }

    // ---- time-outs (seconds; the base keeps none)
    virtual int32_t GetTimeout();
    // Sets the receive and then the connection time-out; the send time-out stays.
    virtual void SetTimeout(int32_t value);
    virtual int32_t GetConnectionTimeout() { return 0; }
    virtual void SetConnectionTimeout(int32_t) {}
    virtual int32_t GetSendTimeout() { return 0; }
    virtual void SetSendTimeout(int32_t) {}
    virtual int32_t GetReceiveTimeout() { return 0; }
    virtual void SetReceiveTimeout(int32_t) {}
    // The end of the connects made from now on (monotonic milliseconds; 0: none), for a
    // connect that is one step of a bounded whole (a routed login, a login tried again)
    // and may take only what is left of it, to the millisecond: the sooner of it and the
    // connection time-out ends the connect, whose texts still name the time-out's
    // seconds. Whole seconds would stretch 0.4 s left to a second, or to no limit.
    void SetConnectDeadline(uint64_t monotonicMs) { FConnectDeadline.store(monotonicMs); }
    uint64_t ConnectDeadline() const { return FConnectDeadline.load(); }
    // What is left of the connect deadline in milliseconds (0 once passed), or -1
    // when there is none.
    int64_t ConnectDeadlineLeftMs() const;

    // ---- connection
    virtual bool GetConnected() { return !Closed(); }
    // First step of Close. Besides ending the sending direction it must make a
    // WaitForData in progress on the receive thread return.
    virtual void Shutdown() {}
    // Releases the connection; runs after the receive thread has stopped, so a
    // descriptor is never reused under a thread that can still touch it.
    virtual void DoClose() {}
    virtual bool DataAvailable() { return WaitForData(0); }
    // Resets the transport for a new connection: not closed, an empty 32768-byte
    // read-ahead buffer. Returns false; implementations call it first.
    virtual bool TryConnect();
    virtual void Connect() = 0;
    virtual void Close();

    // ---- data
    // Between 1 and count bytes at buffer + offset after waiting at most the receive
    // time-out; 0 when nothing came (LastError 0: the peer ended the stream).
    virtual int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) = 0;
    // Between 1 and count bytes taken; 0 with LastError 0 when nothing could be taken
    // for the moment, 0 with LastError set on failure.
    virtual int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
    // count bytes, or fewer when the stream ended or failed (see LastError).
    virtual int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
    // count bytes, or fewer when the connection failed or took nothing three times.
    virtual int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
    // True when data can be read within timeoutMs; negative waits without limit
    // (only the receive thread does that), 0 only polls.
    virtual bool WaitForData(int32_t timeoutMs);
    // Bytes received ahead and not read yet: WaitForData does not see them.
    int32_t BufferedCount() const { return FReadBufferLength - FReadBufferPos; }

    // ---- asynchronous reads and background receiving
    // Arms the receive thread (creating it on first use) to call `callback` once data
    // can be read; the callback calls EndRead to move it into buffer[offset ..
    // offset + count). Raises "Input/Output error" while a read is pending or
    // background receiving is on. The result is always null; `state` is not used.
    virtual IHxAsyncResultPtr BeginRead(TBytes& buffer, int32_t offset, int32_t count, AsyncCallback callback,
                                        TObject* state);
    // Completes the pending read: the bytes placed, 0 when the peer closed or the
    // transport is no longer connected (the receive thread then ends and closes the
    // transport). A failed read of an open transport raises SocketException; one that
    // only timed out (EAGAIN) keeps the receive thread for the next BeginRead.
    virtual int32_t EndRead(const IHxAsyncResultPtr& result);
    // Switches background receiving: the receive thread fires OnAsyncReceive each time
    // data can be read while it is on. Set OnAsyncReceive first.
    void SetAsyncReceive(bool value);
    bool AsyncReceive() const { return FAsyncReceive.load(std::memory_order_acquire); }
    void SetOnAsyncReceive(TNotifyEvent handler);
    TNotifyEvent OnAsyncReceive() const;
    void DoAsyncReceive(const IHxAsyncResultPtr& result);
    // Asks the receive thread to end without waiting for it.
    void TerminateAsyncThread();
    // Waits up to timeoutMs for a receive thread to leave its body; true when it has.
    bool WaitAsyncThreadStopped(uint32_t timeoutMs);
    TEvent& AsyncStopped() { return FAsyncStopped; }
    TAsyncThreadPtr AsyncThread() const;

    // ---- close event
    // Each assignment fires at most once: the handler is cleared just before it runs.
    void SetOnClose(TNotifyEvent handler);
    TNotifyEvent OnClose() const;
    void DoOnClose();

    // ---- last failure (written by whichever thread fails, so kept under a lock)
    int32_t LastError() const;
    std::string LastErrorMessage() const;
    void SetLastError(int32_t code);
    void SetLastErrorMessage(std::string message);
    void SetLastError(int32_t code, std::string message);
    void ClearLastError() { SetLastError(0, std::string()); }

    bool Closed() const { return FClosed.load(std::memory_order_acquire); }
    TCriticalSection& Lock() { return FLock; }

protected:
    virtual void Init() {}
    // Close with errors swallowed, then the receive thread stopped and freed; for the
    // destructors of descendants (see ~TQvVio).
    void CloseForDestruction();
    // The pause between two writes that took nothing.
    virtual void RetryPause();
    // Stops the receive thread unless called on it: takes it out under the lock,
    // terminates, wakes and joins it.
    void StopAsyncThread();

    int32_t ReadBufferLength() const { return FReadBufferLength; }
    int32_t ReadBufferPos() const { return FReadBufferPos; }

private:
    int32_t TakeFromReadBuffer(uint8_t*& buffer, int32_t& offset, int32_t& count);
    void ArmAsyncThread(AsyncCallback callback, TBytes* buffer, int32_t offset, int32_t count);

    std::atomic<bool> FClosed{false};
    std::atomic<uint64_t> FConnectDeadline{0};
    TNotifyEvent FOnClose;
    TAsyncThreadPtr FAsyncThread;
    std::atomic<bool> FAsyncReceive{false};
    TNotifyEvent FOnAsyncReceive;
    mutable std::mutex FEventLock;
    TEvent FAsyncStopped{true, false};
    mutable TCriticalSection FLock;
    mutable std::mutex FErrorLock;
    std::string FLastErrorMessage;
    int32_t FLastError = 0;
    TBytes FReadBuffer;
    int32_t FReadBufferLength = 0;
    int32_t FReadBufferPos = 0;
};

// A transport's text on one line, as a caller shows it: its "\r\nSocket Error Code:
// N($X)" ending becomes " (errno N)" (a code of 0 says nothing and is left out), and
// the other line breaks join their lines.
std::string OneLineErrorText(const std::string& text);

// Registers SocketException with the exception cloning of the runtime, so an error
// caught on a worker thread comes back with its ErrorCode.
void QvVioInitialize();
void QvVioFinalize();

} // namespace tessaly
