#pragma once
// The HTTP tunnel: a byte transport that carries a TCP stream to a server through a
// script on a web server, one HTTP request per operation. The script opens the TCP
// connection itself and relays the bytes; the client never opens a socket to the
// server.
//
// A tunnel is: the connect request ("c"), sent on a THttpConnector thread and held
// open by the script; transfer requests ("t") from the caller's thread until one
// names the tunnel number and the script's idle limit; then read ("r"), write ("w",
// POST, at most 2 MiB each), wait-for-data ("s") and keep-alive ("l", from a
// TTimerThread whenever the tunnel has been idle for its period) requests addressed
// by that number; close ("x") ends it. Every reply starts "OK:" or "ER:" and a text.
//
// TQvVioHttp is the database road's (its requests carry the connection's I/O
// handler); THxVioHttp the tunnels' (the SSH client and the secure socket), whose
// requests use the TLS client options of the TLS library. Both share one
// implementation, TQvVioHttpBase.
//
//     auto vio = TQvVio::Create<TQvVioHttp>(nullptr, &http, &proxy, "db1", 1433, ivIPv4);
//     vio->Connect();                 // HttpException "Cannot establish HTTP connection"
//
// Threads: the owner's thread connects, reads, writes and waits; the connector
// thread lives for one connect attempt, the timer thread from Connect to Close.
// Close may run on the timer thread (a keep-alive reply that fails its check);
// there it only stops the timer, which a later Close or the destructor frees.
// Keep-alive failures wait for the owner's next read, write or connect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TQvIOHandler;

namespace QvVioHttpConsts {
constexpr const char* SCannotEstablishConnection = "Cannot establish HTTP connection";
constexpr const char* SCannotEstablishConnectionDetail = "Cannot establish HTTP connection: %s";
// Without a Connection Timeout an attempt ends when its connect request's read time-out
// does, and the connect after ConnectAttempts of them.
constexpr const char* SConnectRequestTimedOut =
    "Time-out: the script %s opened no tunnel within the connect request's read time-out of %d s";
constexpr const char* SConnectAttemptsTimedOut = "Time-out: the script %s opened no tunnel within %d s (%d "
                                                 "attempts, each ended by the connect request's read "
                                                 "time-out of %d s)";
constexpr const char* SInvalidHttpResponse = "Invalid HTTP script response on connection";
constexpr const char* SInvalidScriptResponse = "Invalid script response. Failed to read success flag";
constexpr const char* SScriptReportedError = "HTTP script reported error";
constexpr const char* SUnknownError = "HTTP script unknown error: %s";
constexpr const char* SNotScriptReply = "Invalid script response: %s answered %s";
constexpr const char* SNoStatusCode = "a status line without a status code";
constexpr const char* SScriptErrorStatus = "HTTP error: %s from the tunnel script %s";
constexpr const char* SWriteBodyDropped =
    "The write to %s was not delivered: a redirect sent the request on without its body";
// The bytes of a reply without the script's flag its error text shows.
constexpr int32_t UnknownReplySample = 64;
// Every request names its action by one letter of this table, in TScriptAction order.
constexpr const char* ScriptActionLetters = "xrwslct";
constexpr int32_t MaxWriteRequestSize = 2097152;
// The connection group of the tunnel's requests: their pool key, shared by every
// tunnel to the same script through the same proxy.
constexpr const char* TunnelConnectionGroup = "HTTP tunnel";
constexpr int32_t WaitForDataRequestTimeout = 15;
constexpr int32_t KeepAliveRequestTimeout = 30;
constexpr int32_t CloseRequestTimeout = 1;
constexpr int32_t ConnectAttempts = 3;
// The pause after a wait-for-data request that could not be sent, so a script that
// is down is not hammered.
constexpr uint32_t WaitRetryPauseMs = 200;
// The back-off between answers that bring no data (a wait-for-data request answered
// "NO:" at once, a read with no bytes): doubled from the first to the last, so that
// neither the client nor the script spins while nothing comes.
constexpr uint32_t EmptyPauseFirstMs = 4;
constexpr uint32_t EmptyPauseMaxMs = 200;
// How long an attempt that ran out of time waits for its connect request, which shares
// its deadline, to say what held it.
constexpr uint32_t ConnectFailureGraceMs = 300;
} // namespace QvVioHttpConsts

enum TScriptAction : uint8_t { saClose, saRead, saWrite, saWaitForData, saKeepAlive, saConnect, saTransfer };
enum TScriptResponseFlag : uint8_t { rfSuccess, rfError };
// "OK:" and "ER:", by TScriptResponseFlag.
extern const char* const ScriptResponseFlags[2];

// ---- worker threads

// Calls OnTimer whenever Interval milliseconds have passed since the last Touch;
// the period starts again with every Touch. Destroying it stops and joins it.
class TTimerThread : public TThread {
    TESSALY_CLASS(TTimerThread, TThread)
public:
    TTimerThread(uint32_t interval, std::function<void(TTimerThread*)> onTimer);
    ~TTimerThread() override;

    uint32_t Interval() const { return FInterval; }
    // The last exchange with the script happened now.
    void Touch() { FLastTick.store(GetMonotonicTickCount64(), std::memory_order_release); }

protected:
    void Execute() override;
    void TerminatedSet() override { FWakeEvent.SetEvent(); }

private:
    uint32_t FInterval;
    std::function<void(TTimerThread*)> FOnTimer;
    std::atomic<uint64_t> FLastTick;
    TEvent FWakeEvent{true, false};
};

// Runs OnExecute once; its failure is swallowed (Finished tells the end). Destroying
// it calls OnCancel first, to cut the work short, then joins.
class THttpConnector : public TThread {
    TESSALY_CLASS(THttpConnector, TThread)
public:
    THttpConnector(std::function<void()> onExecute, std::function<void()> onCancel);
    ~THttpConnector() override;

protected:
    void Execute() override;

private:
    std::function<void()> FOnExecute;
    std::function<void()> FOnCancel;
};

// ---- the transport

class TQvVioHttpBase : public TQvVio {
    TESSALY_CLASS(TQvVioHttpBase, TQvVio)
public:
    ~TQvVioHttpBase() override;

    int32_t GetConnectionTimeout() override { return FConnectionTimeout.load(); }
    void SetConnectionTimeout(int32_t value) override { FConnectionTimeout.store(value); }
    // Stored only: no request has a separate send time-out.
    int32_t GetSendTimeout() override { return FSendTimeout.load(); }
    void SetSendTimeout(int32_t value) override { FSendTimeout.store(value); }
    int32_t GetReceiveTimeout() override { return FReceiveTimeout.load(); }
    void SetReceiveTimeout(int32_t value) override { FReceiveTimeout.store(value); }

    bool GetConnected() override { return !FTunnelClosed.load(std::memory_order_acquire); }
    // Opens the tunnel: at most three attempts, each with a connect request of its
    // own. HttpException "Cannot establish HTTP connection" (": " and the connect
    // request's failure when it failed) when none succeeds.
    void Connect() override;
    // Sends the close request once (failures ignored) and stops the timer.
    void Close() override;

    // Serves a kept reply, or sends a read request. An empty reply is waited out
    // with wait-for-data requests and read again within the receive time-out; 0
    // comes only after that time-out (a time-out error in LastError, as TCP gives
    // one), a failure (its message in LastError) or the end of the tunnel.
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
    // Between 1 and count bytes, waiting at most timeoutMs for the first: the bytes
    // read ahead at once, else a read request waited out (wait-for-data requests, then
    // read again) only until timeoutMs when that ends before the receive time-out, so a
    // read whose bytes are there costs one request. 0 with timedOut set when nothing
    // came in time (LastError left for the caller to word), 0 without it when the
    // tunnel ended or failed (see LastError).
    int32_t ReadWithin(uint8_t* buffer, int32_t offset, int32_t count, int32_t timeoutMs, bool& timedOut);
    // Sends the bytes as write requests of at most 2 MiB, each once; returns the
    // bytes of the chunks the script acknowledged.
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override {
        return WriteNoWait(buffer, offset, count);
    }
    // True at once for a kept reply; 0 only polls that. Otherwise wait-for-data
    // requests until one is acknowledged, the time-out passes (negative: none) or the
    // tunnel closes (then True, so the next read finds the end). A wait request the
    // script (or a front) answers with a redirect or a refusal (4xx but 408 and 429)
    // raises its HttpException, as a reply without the flag does; a failure that goes
    // away (the script down for a moment, a 5xx) is asked again.
    bool WaitForData(int32_t timeoutMs) override;
    // Ends every request in flight at once (a read, a write, a wait, a keep-alive) and
    // fails those that would begin after: a thread blocked on a script that stopped
    // answering is not waited for.
    void Shutdown() override;

    TIPVersion IPVersion() const { return FIPVersion.load(); }
    // Refused with SocketException while the tunnel is open.
    void SetIPVersion(TIPVersion value);

    const std::string& ScriptUrl() const { return FScriptUrl; }
    const std::string& ConnectUrl() const { return FConnectUrl; }
    const std::string& TransferUrl() const { return FTransferUrl; }
    const std::string& ConnectionId() const { return FConnectionId; }
    int32_t TunnelPort() const { return FTunnelPort.load(); }
    // Milliseconds once a transfer reply was read.
    int32_t PingInterval() const { return FPingInterval.load(); }

    // ---- for tests
    // Replaces the connection id and the URLs made from it.
    void SetConnectionId(const std::string& id);
    // Reads a transfer reply (after its flag) as Connect does.
    void ReadTunnelInfo(THxHttpWebResponse& reply);
    // Reads a reply's flag: returns on "OK:", raises HttpException otherwise (and
    // closes an open tunnel). A reply of a status other than 2xx is not the script's
    // (CheckScriptStatus), whatever its body.
    void CheckResponse(THxHttpWebResponse& reply);
    // Raises HttpException, naming the URL and the status, for a reply the HTTP client
    // handed back whose status is no success (a 101, a 3xx it does not follow by
    // itself, a status line without a code): its body is no answer of the script's.
    static void CheckScriptStatus(const THxHttpWebResponse& reply);

protected:
    TQvVioHttpBase(TQvIOHandler* ioHandler, const THttpOptions* httpOptions,
                   const TProxyOptions* proxyOptions, const std::string& hostname, int32_t port,
                   TIPVersion ipVersion);
    // A request of the instance's class for the URL, its TLS part set from the
    // options (the certificate checks the trust setting switches off).
    virtual std::unique_ptr<THxHttpWebRequestBase> NewRequest(const std::string& url) = 0;
    // Whether the requests after the connect one take kept-alive connections from the
    // pool.
    virtual bool PoolsRequests() const { return true; }
    // The connection group those requests pool under.
    virtual std::string ConnectionGroup() const { return QvVioHttpConsts::TunnelConnectionGroup; }
    // Called at the end of every Close: what the tunnel's requests left behind goes.
    virtual void ReleaseConnections() {}

    TQvIOHandler* IOHandler() const { return FIOHandler; }
    const THttpOptions& HttpOptions() const { return FHttpOptions; }

private:
    std::unique_ptr<THxHttpWebRequestBase> CreateRequest(const std::string& url, TScriptAction action);
    // The request's reads (its head, and the reply's body while the caller reads it)
    // end by the deadline (monotonic milliseconds), by default the request's time-out
    // from now; `deadlineSeconds` is the bound a given deadline stands for (its texts
    // name it).
    std::unique_ptr<THxHttpWebResponse> SendRequest(const std::string& url, TScriptAction action,
                                                    bool checkTimerError, int32_t timeout,
                                                    uint64_t deadline = 0, int32_t deadlineSeconds = 0);
    void BuildUrls();
    bool RunAttempt(int64_t limitMs);
    void CheckTimerError();
    void ResetTimer();
    void DoConnectRequest(THxHttpWebRequestBase* request);
    void DoTimer(TTimerThread* timer);
    void StopTimer();
    // Failure of an operation that does not raise: its message with a code the TDS
    // layer takes for a failure (the socket's code when it has one).
    void SetFailure(const std::exception& e);
    bool WaitForDataUntil(int64_t timeoutMs, bool& closed);
    std::unique_ptr<THxHttpWebResponse> TakePending();

    TQvIOHandler* FIOHandler;
    THttpOptions FHttpOptions;
    TProxyOptions FProxyOptions;
    std::string FHostname;
    int32_t FPort;
    std::string FConnectionId;
    std::string FScriptUrl, FConnectUrl, FTransferUrl;
    std::atomic<int32_t> FTunnelPort{0};
    std::atomic<bool> FTunnelClosed{true};
    std::atomic<int32_t> FConnectionTimeout{30};
    std::atomic<int32_t> FSendTimeout{0};
    std::atomic<int32_t> FReceiveTimeout{30};
    // While a ReadWithin runs: the tick its wait ends at (0: none) and whether that
    // ended a read.
    std::atomic<int64_t> FReadLimit{0};
    std::atomic<bool> FReadLimitHit{false};
    std::atomic<int32_t> FPingInterval{0};
    std::atomic<TIPVersion> FIPVersion;
    // The connect request of the running attempt, its sent-or-failed signal.
    std::unique_ptr<THxHttpWebRequestBase> FConnectRequest;
    TEvent FConnectedEvent{true, false};
    // The text of the connect request's failure, set on the connector thread.
    std::mutex FConnectFailureLock;
    std::string FConnectFailure;
    // Guarded by FConnectFailureLock: whether the attempt's connect request was refused
    // (a redirect, or a 4xx but 408 and 429), so that no tunnel comes up, and the
    // transfer request waiting for it meanwhile, which the refusal ends.
    bool FConnectRefused = false;
    // Guarded by FConnectFailureLock: the connect request ended by its read time-out.
    bool FConnectTimedOut = false;
    // The read time-out (s) of the connect request that ended the last attempt, when
    // that ended it without a Connection Timeout; else 0.
    int32_t FAttemptTimedOutSeconds = 0;
    THxHttpWebRequestBase* FTransferRequest = nullptr;
    std::mutex FPendingLock;
    std::unique_ptr<THxHttpWebResponse> FPendingResponse;
    std::mutex FTimerErrorLock;
    std::unique_ptr<Exception> FTimerError;
    std::mutex FTimerLock;
    std::unique_ptr<TTimerThread> FTimerThread;
    // A timer stopped by a Close on its own thread, joined and freed later.
    std::unique_ptr<TTimerThread> FRetiredTimer;
    // Set by Close: ends the pauses of WaitForData at once.
    TEvent FCloseEvent{true, false};
    // The requests in flight (a Close or Shutdown aborts them) and whether new ones are
    // aborted as they begin; both under FLiveLock.
    friend class TLiveRequest;
    friend class TLiveReply;
    std::mutex FLiveLock;
    std::vector<THxHttpWebRequestBase*> FLiveRequests;
    // The replies whose bodies a thread reads past their request's life (a read's, a
    // wait's flag): a Close or Shutdown aborts them too.
    std::vector<THxHttpWebResponse*> FLiveReplies;
    bool FAbortLive = false;
    void AbortLiveRequests();
    // Shutdown (or Close) ran: requests fail at once until the next Connect.
    bool ShutDown();
    // The pause before the next request after an answer without data (0 before the
    // first): it grows up to EmptyPauseMaxMs while the script has nothing, and starts
    // again with the first bytes.
    std::atomic<uint32_t> FEmptyPauseMs{0};
    // Waits the back-off (ended by Close) within the deadline (monotonic ms, 0: none).
    void PauseAfterEmpty(int64_t deadline);
};

// The database road's tunnel: requests are TQvHttpWebRequest objects carrying the
// connection's I/O handler and TSSLOptions.
class TQvVioHttp final : public TQvVioHttpBase {
    TESSALY_CLASS(TQvVioHttp, TQvVioHttpBase)
public:
    TQvVioHttp(TQvIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
               const std::string& hostname, int32_t port, TIPVersion ipVersion);
    ~TQvVioHttp() override;

protected:
    std::unique_ptr<THxHttpWebRequestBase> NewRequest(const std::string& url) override;
    std::string ConnectionGroup() const override;
    void ReleaseConnections() override;

private:
    // An https tunnel's group of its own (empty for http); set once, at construction.
    std::string FOwnGroup;
};

// The tunnels' instance (SSH client, secure socket): THxHttpWebRequest objects whose
// TLS client options come from the TLS library; the I/O handler is stored only.
class THxVioHttp final : public TQvVioHttpBase {
    TESSALY_CLASS(THxVioHttp, TQvVioHttpBase)
public:
    THxVioHttp(TQvIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
               const std::string& hostname, int32_t port, TIPVersion ipVersion)
        : TQvVioHttpBase(ioHandler, httpOptions, proxyOptions, hostname, port, ipVersion) {}
    ~THxVioHttp() override;

protected:
    std::unique_ptr<THxHttpWebRequestBase> NewRequest(const std::string& url) override;
};

} // namespace tessaly
