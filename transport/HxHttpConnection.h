#pragma once
// One client connection of the HTTP client: a TCP transport (through a proxy when
// the parameters name one); for TLS on the database road the I/O handler's
// transport; for TLS on the tunnels' side the TLS client the TLS library registers
// (IHxSSLClient), which makes its own connection. Either is opened plain and switched
// to TLS by SetIsSecure, so a proxy tunnel can be set up first. Built from its
// parameters, opened, used for one exchange after another, and closed exactly once.
// Without a registered TLS client, secure tunnel parameters are refused.
//
// Holders share it through the reference count of TQvWebHandler. Release and
// Disconnect may race with a blocked read on another thread: Lock makes the close
// happen once, and closing the transport makes the blocked call fail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpSettings.h"
#include "transport/QvVio.h"
#include "transport/QvWebHandler.h"

namespace tessaly {

class THxPoolLink;

namespace HxHttpConnectionConsts {
constexpr const char* SConnectionAlreadyCreated = "Secure connection is already created";
constexpr const char* SConnectionNotAvailable = "Secure connection is not available";
constexpr const char* SInvalidInputArgs = "Invalid input arguments";
constexpr const char* SStreamWithoutConnection = "HxSecureConnection: a stream needs a connection";
constexpr const char* SReadDeadlinePassed = "Time-out: the read did not complete within %d s";
// The stream ended where bytes were due, with no error of the transport's.
constexpr const char* SReadError = "Error on data reading from the connection: the peer closed it";
} // namespace HxHttpConnectionConsts

class THxSecureConnection : public TQvWebHandler {
    TESSALY_CLASS(THxSecureConnection, TQvWebHandler)
public:
    THxSecureConnection() = default;

    // Builds the transport without opening it. Database-road parameters with IsSecure
    // need their I/O handler; tunnel parameters with IsSecure need the registered TLS
    // client.
    void Init(const THxSecureConnectionParametersBase& parameters);
    // Over a connected transport of the caller's, which the connection owns from here
    // on. Secure tunnel parameters carry TLS over it; secure database-road parameters
    // cannot use it and refuse (freeing it).
    void InitWithTransport(const THxSecureConnectionParametersBase& parameters, std::unique_ptr<TQvVio> vio);
    void SetTimeout(int32_t seconds);

    // Opens the transport; a cancelled token closes it and the connect fails.
    // The plain transport's connect ends by this deadline when it is sooner than the
    // time-out (monotonic milliseconds; 0: none): an exchange with a deadline of its own
    // spends no more on its connect than what is left of it.
    void Connect(THxCancellationToken* token = nullptr, uint64_t deadlineMs = 0);
    bool IsValid();
    // Closes once; a second call (or one after Disconnect) does nothing. A handed-out
    // connection then goes back to its pool, which raises its version (so idle ones
    // are probed before reuse) and drops it.
    void Release();
    // Closes without telling the pool: the holder's later ReturnToPool hands it back
    // and the pool, finding it not valid, closes it.
    void Disconnect();
    // Hands the connection back to the pool that handed it out, which keeps it for
    // reuse or closes it; without a pool nothing. May drop the pool's reference, so
    // the caller must hold one of its own.
    void ReturnToPool();

    bool GetIsSecure();
    void SetIsSecure(bool value);
    bool IsSecureConnection() const { return FIsSecure; }

    // ---- TLS sessions (tunnels' side, through the TLS client)
    // The next handshake offers to resume the session. Null: EHxError
    // seInvalidInputArgs; no TLS client: seConnectionNotSecure.
    void AssignSessionInfo(const THxSSLSessionInfo* sessionInfo);
    // The negotiated session; null without a TLS client or before TLS.
    THxSSLSessionInfo* GetSessionInfo();
    // Takes the source's session when it can be resumed (a TLS 1.3 session with a
    // ticket; an older one with a session id or the ticket extension), else nothing.
    // Null source: seInvalidInputArgs; no TLS client here: seConnectionNotSecure;
    // none on the source: seSourceConnectionNotSecure.
    void CopySessionFrom(THxSecureConnection* source);
    void SetDisableCloseSocketOnShutdownAlert(bool value);
    // The TLS client of a secure tunnel connection; null otherwise.
    IHxSSLClient* SSLClient() const { return FSSLClient.get(); }

    bool GetConnected() override;
    bool WaitForData(int32_t timeoutMs) override;
    // The receive time-out in seconds when the last read of the plain transport ended
    // because it expired (the bound's length when a read deadline passed); 0 when it
    // ended otherwise (the peer closed, an error).
    int32_t LastReadTimedOut() const;
    // Whether the last read found the read deadline passed.
    bool ReadDeadlinePassed() const { return FDeadlinePassed; }
    // Whether an idle connection has ended: closed here, or readable (the peer closed
    // it, or sent what no request asked for). A request on it would fail or read the
    // wrong reply.
    bool IdleConnectionEnded();

    // Background receiving for a holder that takes the connection over (the
    // WebSocket client): the transport's receive thread calls the handler, with the
    // transport as sender, whenever data can be read; an empty handler stops it. A
    // connection without a transport only stores the handler.
    void SetOnAsyncReceive(TNotifyEvent event);
    TNotifyEvent GetOnAsyncReceive() const { return FOnAsyncReceive; }
    // The holder's close event, called once when the transport closes, by whichever
    // thread closes it (a TLS client's background reader included). Setting it is one
    // step with that call: true when the transport has closed already, before this
    // handler was set, which is then never called for it (a holder that takes the
    // connection over while its receive thread may meet the end learns of it so).
    TNotifyEvent GetOnClose() const;
    bool SetOnClose(TNotifyEvent event);
    // TLS renegotiation is the tunnels' TLS client's; over the I/O handler there is none.
    void Renegotiate();

    TQvVio* Vio() const { return FVio.get(); }
    // Milliseconds of the pool's clock at the start of the last Connect.
    uint64_t OpenTick() const { return FOpenTick; }
    // Set by Connect, cleared by closing, recomputed by IsValid.
    bool Valid() const { return FValid.load(std::memory_order_acquire); }
    int32_t PoolVersion() const { return FPoolVersion; }
    void SetPoolVersion(int32_t v) { FPoolVersion = v; }
    // Whether a pool handed the connection out and has not had it back.
    bool Pooled() const { return FPool != nullptr; }
    // A number unique to the current loan from a pool; 0 while idle or never pooled.
    uint64_t HandOut() const { return FHandOut.load(std::memory_order_acquire); }
    bool GetSystemProxyUsed() const;
    // The TCP transport's socket, or the TLS client's (a database-road secure
    // transport has none: the getters give "" and 0, the setter does nothing).
    void SetSocketOption(int32_t level, int32_t option, int32_t value);
    std::string GetLocalAddress() const;
    int32_t GetLocalPort() const;
    std::string GetRemoteAddress() const;
    int32_t GetRemotePort() const;

protected:
    ~THxSecureConnection() override;
    int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override;
    void RaiseLastError() override;
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override;

private:
    friend class THxConnectionPool;
    friend class THxPoolLink;
    bool CloseOnce();
    void CloseTransport();
    void RequireTransport() const;
    // The transport's own wait, past the bytes buffered here.
    bool WaitForTransport(int32_t timeoutMs);
    int32_t DeadlineSeconds() const;
    // Gives the new transport the one close handler it ever has (before any of its
    // threads runs): TransportClosed.
    void WatchTransportClose();
    void TransportClosed(TObject* sender);
    void CloseVio() {
        if (FVio)
            FVio->Close();
    }

    TCriticalSection FLock;
    // The transport's close as handed to the holder (see SetOnClose); ahead of the
    // transport, which may report its close while it is being freed.
    mutable std::mutex FCloseLock;
    TNotifyEvent FOnClose;
    bool FCloseSeen = false;
    std::unique_ptr<TQvVio> FVio;
    // The tunnels' TLS client; a secure tunnel connection has it instead of FVio.
    std::unique_ptr<IHxSSLClient> FSSLClient;
    bool FDisableCloseSocketOnShutdownAlert = false;
    bool FIsSecure = false;
    uint64_t FOpenTick = 0;
    int32_t FPoolVersion = 0;
    // The pool that handed the connection out; null while idle or never pooled.
    std::shared_ptr<THxPoolLink> FPool;
    std::atomic<uint64_t> FHandOut{0};
    // Atomic: Release and Disconnect set them under FLock on one thread (an abort)
    // while the reading thread tests them without it (GetConnected, IsValid).
    std::atomic<bool> FValid{false};
    std::atomic<bool> FClosed{false};
    bool FDeadlinePassed = false;
    // The length of the bound that passed, in seconds, for the texts raised after it.
    int32_t FDeadlinePassedSeconds = 0;
    TNotifyEvent FOnAsyncReceive;
};

// A connection as a stream, for users of the connection: reads take the buffered
// bytes and then at most one receive, writes go through the connection's buffered
// write. It has no position or size: Seek and the size give 0 and change nothing.
// The connection is not owned and no reference is taken.
class THxSecureConnectionStream : public TStream {
    TESSALY_CLASS(THxSecureConnectionStream, TStream)
public:
    // A null connection raises EAssertionFailed.
    explicit THxSecureConnectionStream(THxSecureConnection* connection);
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

protected:
    int64_t GetSize() override { return 0; }

private:
    THxSecureConnection* FConnection;
};

} // namespace tessaly
