#include "transport/QvVioHttp.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "runtime/CLRClasses.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "transport/HxHttpAuth.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpPool.h"
#include "transport/QvVioSocket.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace QvVioHttpConsts;

const char* const ScriptResponseFlags[2] = {"OK:", "ER:"};

namespace {

int64_t TickNow() {
    return static_cast<int64_t>(GetMonotonicTickCount64());
}

// Reads until count bytes or the end of the body: a chunked reply may end a read at
// a chunk boundary inside the flag or the tunnel lines.
int32_t ReadUpTo(THxHttpWebResponse& reply, uint8_t* buffer, int32_t count) {
    int32_t got = 0;
    while (got < count) {
        const int32_t n = reply.Read(buffer, got, count - got);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// What is left of a reply's body once its flag (or its bytes) are taken is drained
// before the connection goes back to the pool: a reply whose rest is at hand is kept
// for the next request, but a front that claims more than it sends would hold the
// dropping thread (the receive thread, then a close that waits for it) for the drain's
// bound of up to 15 s.
constexpr uint64_t DropDrainMs = 100;

void DropReply(std::unique_ptr<THxHttpWebResponse>& reply) {
    if (!reply)
        return;
    const uint64_t limit = GetMonotonicTickCount64() + DropDrainMs;
    if (reply->Deadline() == 0 || reply->Deadline() > limit)
        reply->SetDeadline(limit);
    reply.reset();
}

// The request's reply; an error status the script (or a front) answered reads with the
// URL and the status, not its reason phrase alone ("Bad Gateway" named neither). A
// failure with a text of its own (a login refused, a redirect not followed) keeps it.
std::unique_ptr<THxHttpWebResponse> ScriptResponse(THxHttpWebRequestBase& request) {
    try {
        return request.GetResponse();
    } catch (const HttpException& e) {
        const int32_t status = e.NumericStatusCode();
        if (status < 400 || e.Message() != request.LastStatusText())
            throw;
        std::string reason = e.Message();
        for (char& c : reason)
            if (static_cast<uint8_t>(c) < 32 || c == 127)
                c = '?';
        const std::string shown = reason.empty() ? std::to_string(status) : Format("%d %s", status, reason);
        throw HttpException(
            Format(SScriptErrorStatus, shown, THxHttpParser::UrlForMessage(request.Address())), status,
            e.ServerMessage());
    }
}

// Two numbers from 0 to 999999 joined by "_", from the instance's random source (the
// kernel's when none is registered): transports made in the same second must not
// share a tunnel.
std::string NewConnectionId(bool tunnels) {
    uint32_t draws[2] = {0, 0};
    auto* bytes = reinterpret_cast<uint8_t*>(draws);
    if (!HxInstanceRandom(tunnels, bytes, sizeof draws)) {
        size_t got = 0;
        while (got < sizeof draws) {
            const ssize_t n = ::getrandom(bytes + got, sizeof draws - got, 0);
            if (n > 0)
                got += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR)
                throw SocketException::CreateWithCode(SocketErrorText(errno), errno);
        }
    }
    return std::to_string(draws[0] % 1000000u) + "_" + std::to_string(draws[1] % 1000000u);
}

} // namespace

// ---- requests in flight

// A request of the tunnel's in flight, from before it is sent until its reply's flag was
// read: a Close or Shutdown aborts it, and one that begins after them fails at once.
class TLiveRequest {
public:
    TLiveRequest(TQvVioHttpBase& owner, THxHttpWebRequestBase* request) : FOwner(owner), FRequest(request) {
        std::lock_guard<std::mutex> guard(owner.FLiveLock);
        owner.FLiveRequests.push_back(request);
        if (owner.FAbortLive)
            request->Abort();
    }
    ~TLiveRequest() {
        std::lock_guard<std::mutex> guard(FOwner.FLiveLock);
        auto& live = FOwner.FLiveRequests;
        live.erase(std::find(live.begin(), live.end(), FRequest));
    }
    TLiveRequest(const TLiveRequest&) = delete;
    TLiveRequest& operator=(const TLiveRequest&) = delete;

private:
    TQvVioHttpBase& FOwner;
    THxHttpWebRequestBase* FRequest;
};

// A reply whose body is read while no request of it is live: a Close or Shutdown
// aborts it (its connection is closed), which ends a read that waits for bytes a
// front claimed and holds back.
class TLiveReply {
public:
    TLiveReply(TQvVioHttpBase& owner, THxHttpWebResponse* reply) : FOwner(owner), FReply(reply) {
        std::lock_guard<std::mutex> guard(owner.FLiveLock);
        owner.FLiveReplies.push_back(reply);
        if (owner.FAbortLive)
            reply->Abort();
    }
    ~TLiveReply() {
        std::lock_guard<std::mutex> guard(FOwner.FLiveLock);
        auto& live = FOwner.FLiveReplies;
        live.erase(std::find(live.begin(), live.end(), FReply));
    }
    TLiveReply(const TLiveReply&) = delete;
    TLiveReply& operator=(const TLiveReply&) = delete;

private:
    TQvVioHttpBase& FOwner;
    THxHttpWebResponse* FReply;
};

// ---- TTimerThread

TTimerThread::TTimerThread(uint32_t interval, std::function<void(TTimerThread*)> onTimer)
    : FInterval(std::max<uint32_t>(interval, 1)), FOnTimer(std::move(onTimer)),
      FLastTick(GetMonotonicTickCount64()) {
    Start();
}

TTimerThread::~TTimerThread() {
    Terminate();
    WaitFor(INFINITE);
}

void TTimerThread::Execute() {
    const uint64_t step = std::max<uint32_t>(FInterval / 10, 1);
    // Idle time so far; a Touch from the owner's thread may be newer than the clock
    // reading beside it.
    const auto idle = [this] {
        const uint64_t last = FLastTick.load(std::memory_order_acquire);
        const uint64_t now = GetMonotonicTickCount64();
        return now > last ? now - last : 0;
    };
    while (!Terminated()) {
        while (!Terminated() && step + idle() < FInterval)
            FWakeEvent.WaitFor(static_cast<uint32_t>(step));
        if (!Terminated() && FOnTimer)
            FOnTimer(this);
    }
}

// ---- THttpConnector

THttpConnector::THttpConnector(std::function<void()> onExecute, std::function<void()> onCancel)
    : FOnExecute(std::move(onExecute)), FOnCancel(std::move(onCancel)) {
    Start();
}

THttpConnector::~THttpConnector() {
    if (FOnCancel) {
        try {
            FOnCancel();
        } catch (...) {
        }
    }
    Terminate();
    WaitFor(INFINITE);
}

void THttpConnector::Execute() {
    try {
        if (FOnExecute)
            FOnExecute();
    } catch (...) {
    }
}

// ---- TQvVioHttpBase

TQvVioHttpBase::TQvVioHttpBase(TQvIOHandler* ioHandler, const THttpOptions* httpOptions,
                               const TProxyOptions* proxyOptions, const std::string& hostname, int32_t port,
                               TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(hostname), FPort(port), FIPVersion(ipVersion) {
    if (httpOptions != nullptr)
        FHttpOptions.Assign(httpOptions);
    if (proxyOptions != nullptr)
        FProxyOptions.Assign(proxyOptions);
    FConnectionId = NewConnectionId(false);
    std::string url(TrimText(FHttpOptions.Url()));
    // A URL naming the script file is used as it is; any other names the folder
    // whose default document is the script.
    if (url.empty() || (url.back() != '/' && (url.size() < 4 || url.compare(url.size() - 4, 4, ".php") != 0)))
        url += '/';
    FScriptUrl = url;
    BuildUrls();
}

TQvVioHttpBase::~TQvVioHttpBase() {
    CloseForDestruction();
    std::unique_ptr<TTimerThread> timer, retired;
    {
        std::lock_guard<std::mutex> guard(FTimerLock);
        timer = std::move(FTimerThread);
        retired = std::move(FRetiredTimer);
    }
}

void TQvVioHttpBase::BuildUrls() {
    // Host and id are percent-encoded: an "&" or "=" in a host name must not add
    // keys to the script's query.
    const std::string target =
        Format("s=%s&p=%d&id=%s", UrlEncode(FHostname), FPort, UrlEncode(FConnectionId));
    FConnectUrl = FScriptUrl + "?a=c&" + target;
    FTransferUrl = FScriptUrl + "?a=t&" + target;
}

void TQvVioHttpBase::SetConnectionId(const std::string& id) {
    FConnectionId = id;
    BuildUrls();
}

void TQvVioHttpBase::SetIPVersion(TIPVersion value) {
    if (!FTunnelClosed.load(std::memory_order_acquire)) {
        SetLastError(0, QvVioSocketConsts::SCannotChangeTcpVersion);
        throw SocketException(QvVioSocketConsts::SCannotChangeTcpVersion);
    }
    FIPVersion.store(value);
}

std::unique_ptr<THxHttpWebRequestBase> TQvVioHttpBase::CreateRequest(const std::string& url,
                                                                     TScriptAction action) {
    std::string full = url;
    if (action != saTransfer && action != saConnect) {
        full += "?a=";
        full += ScriptActionLetters[action];
    }
    // The connect request names no tunnel yet, also when a closed tunnel connects again.
    full += "&port=" + std::to_string(action == saConnect ? 0 : FTunnelPort.load());
    std::unique_ptr<THxHttpWebRequestBase> request = NewRequest(full);
    request->SetIPVersion(FIPVersion.load());
    request->SetReadWriteTimeout(FReceiveTimeout.load());
    request->SetContentType("application/octet-stream");
    request->CachePolicy()->Level = clNoCacheNoStore;
    // The tunnel repeats what may be repeated itself, within its own time-outs: a
    // request the HTTP client repeated after a 502, 503 or 504 would wait up to a
    // minute past them, and a repeated read could lose what the first one took.
    request->SetMaximumAutomaticReconnections(0);
    // Every request is the script's own: a redirect (a moved script, a rewrite rule in
    // a front) is the request's failure, named with where it pointed. Followed, a write
    // would go on as a GET without its body, which the script acknowledges as an empty
    // write.
    request->SetMaximumAutomaticRedirections(0);
    // Every request but the connect one (which the script holds for the tunnel's
    // life) takes a kept-alive connection from the pool: through an HTTP proxy a new
    // connection is a new CONNECT, which costs more than the request itself.
    if (action != saConnect && PoolsRequests())
        request->SetConnectionGroupName(ConnectionGroup());
    THxNetworkCredential* credentials = request->Credentials();
    credentials->SetUserName(FHttpOptions.Username());
    credentials->SetPassword(FHttpOptions.Password());
    credentials->SetToken(FHttpOptions.Token());
    credentials->SetAuthenticationType(FHttpOptions.AuthenticationType() == atBearerToken ? watBearerToken
                                                                                          : watBasic);
    THxWebProxy* proxy = request->Proxy();
    proxy->SetAddress(FProxyOptions.Hostname());
    proxy->SetPort(FProxyOptions.Port());
    proxy->Credentials()->SetUserName(FProxyOptions.Username());
    proxy->Credentials()->SetPassword(FProxyOptions.Password());
    proxy->SetUseSystemSettings(FProxyOptions.UseSystemSettings());
    return request;
}

std::unique_ptr<THxHttpWebResponse> TQvVioHttpBase::SendRequest(const std::string& url, TScriptAction action,
                                                                bool checkTimerError, int32_t timeout,
                                                                uint64_t deadline, int32_t deadlineSeconds) {
    if (checkTimerError)
        CheckTimerError();
    std::unique_ptr<THxHttpWebRequestBase> request = CreateRequest(url, action);
    if (timeout >= 0)
        request->SetReadWriteTimeout(timeout);
    // The reply as a whole, its flag and text included, within the request's bound: a
    // script (or a proxy on the way) sending a byte just inside each read's time-out
    // must not hold the tunnel for the length of the reply.
    if (deadline == 0 && request->ReadWriteTimeout() > 0) {
        deadline = GetMonotonicTickCount64() + static_cast<uint64_t>(request->ReadWriteTimeout()) * 1000u;
        deadlineSeconds = request->ReadWriteTimeout();
    }
    request->SetDeadline(deadline, deadlineSeconds);
    request->SetMethod(rmGET);
    // A transfer request waits for the tunnel the connect request brings up: a refusal
    // of that one ends it (DoConnectRequest).
    struct TTransferRegistration {
        TQvVioHttpBase* Owner;
        bool Registered = false;
        ~TTransferRegistration() {
            if (Registered) {
                std::lock_guard<std::mutex> guard(Owner->FConnectFailureLock);
                Owner->FTransferRequest = nullptr;
            }
        }
    } registration{this};
    if (action == saTransfer) {
        std::lock_guard<std::mutex> guard(FConnectFailureLock);
        if (FConnectRefused)
            throw HttpException(FConnectFailure);
        FTransferRequest = request.get();
        registration.Registered = true;
    }
    // The close request is the one sent after the others were aborted.
    std::optional<TLiveRequest> live;
    if (action != saClose)
        live.emplace(*this, request.get());
    std::unique_ptr<THxHttpWebResponse> reply = ScriptResponse(*request);
    CheckResponse(*reply);
    return reply;
}

void TQvVioHttpBase::CheckScriptStatus(const THxHttpWebResponse& reply) {
    const int32_t status = reply.NumericStatusCode();
    // A 204 carries no content: no flag of the script's can come with it.
    if (status >= 200 && status <= 299 && status != 204)
        return;
    std::string shown = SNoStatusCode;
    if (status != 0) {
        shown = reply.StatusDescription().empty() ? std::to_string(status)
                                                  : Format("%d %s", status, reply.StatusDescription());
        for (char& c : shown)
            if (static_cast<uint8_t>(c) < 32 || c == 127)
                c = '?';
    }
    throw HttpException(Format(SNotScriptReply, THxHttpParser::UrlForMessage(reply.ResponseUri()), shown),
                        status);
}

void TQvVioHttpBase::CheckResponse(THxHttpWebResponse& reply) {
    try {
        // Only a success carries the script's answer: the body of another reply (a front's
        // "OK:" under a 399) is no acknowledgement of what was sent.
        CheckScriptStatus(reply);
        uint8_t flag[3];
        if (ReadUpTo(reply, flag, 3) < 3)
            throw HttpException(SInvalidScriptResponse);
        const std::string text(reinterpret_cast<const char*>(flag), 3);
        if (text == ScriptResponseFlags[rfSuccess])
            return;
        std::string message;
        const bool known = text == ScriptResponseFlags[rfError];
        if (!known)
            message = Format(SUnknownError, text);
        uint8_t detail[1024];
        // Not the script's reply: a sample of it says what answered.
        const int32_t n = ReadUpTo(reply, detail, known ? sizeof detail : UnknownReplySample);
        message.append(reinterpret_cast<const char*>(detail), static_cast<size_t>(n));
        if (!known)
            for (char& c : message)
                if (static_cast<uint8_t>(c) < 32 || c == 127)
                    c = '?';
        // A body that goes on past the text (a stream, not the script) is not read to
        // its end: its connection is closed.
        if (reply.WaitForData(0))
            reply.Abort();
        throw HttpException(message.empty() ? std::string(SScriptReportedError) : message);
    } catch (...) {
        // Only an open tunnel is closed: before Connect succeeds there is none.
        if (!FTunnelClosed.load(std::memory_order_acquire)) {
            try {
                Close();
            } catch (...) {
            }
        }
        throw;
    }
}

void TQvVioHttpBase::ReadTunnelInfo(THxHttpWebResponse& reply) {
    uint8_t bytes[64];
    const int32_t n = ReadUpTo(reply, bytes, sizeof bytes);
    if (n < 4)
        throw HttpException(SInvalidHttpResponse);
    const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    const size_t first = text.find('\n', 1);
    if (first == std::string_view::npos)
        throw HttpException(SInvalidHttpResponse);
    int32_t tunnel = 0;
    if (!TryStrToInt(TrimText(text.substr(0, first)), tunnel))
        throw HttpException(SInvalidHttpResponse);
    FTunnelPort.store(tunnel);
    const size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos)
        throw HttpException(SInvalidHttpResponse);
    int32_t idle = 0;
    if (!TryStrToInt(TrimText(text.substr(first + 1, second - first - 1)), idle))
        throw HttpException(SInvalidHttpResponse);
    // The keep-alive must reach the script before its idle limit ends the tunnel,
    // with the time a request may take to spare; a short limit is halved.
    const int64_t t = FReceiveTimeout.load() > 0 ? FReceiveTimeout.load() : 7;
    int64_t period = idle > t ? idle - t : idle / 2;
    if (period < 1)
        period = 1;
    FPingInterval.store(static_cast<int32_t>(std::min<int64_t>(period * 1000, INT32_MAX)));
}

// ---- timer

void TQvVioHttpBase::CheckTimerError() {
    std::unique_ptr<Exception> error;
    {
        std::lock_guard<std::mutex> guard(FTimerErrorLock);
        error = std::move(FTimerError);
    }
    if (error)
        error->Raise();
}

void TQvVioHttpBase::ResetTimer() {
    std::lock_guard<std::mutex> guard(FTimerLock);
    if (FTimerThread)
        FTimerThread->Touch();
}

void TQvVioHttpBase::DoTimer(TTimerThread* timer) {
    if (FTunnelClosed.load(std::memory_order_acquire)) {
        timer->Terminate();
        return;
    }
    try {
        SendRequest(FScriptUrl, saKeepAlive, false, KeepAliveRequestTimeout);
    } catch (const std::exception& e) {
        std::unique_ptr<Exception> kept;
        if (dynamic_cast<const SocketException*>(&e) != nullptr ||
            dynamic_cast<const HttpException*>(&e) != nullptr)
            kept = static_cast<const Exception&>(e).Clone();
        else
            kept = std::make_unique<Exception>(e.what());
        std::lock_guard<std::mutex> guard(FTimerErrorLock);
        FTimerError = std::move(kept);
    }
    timer->Touch();
}

void TQvVioHttpBase::StopTimer() {
    std::unique_ptr<TTimerThread> timer;
    {
        std::lock_guard<std::mutex> guard(FTimerLock);
        if (FTimerThread && FTimerThread->ThreadID() == TThread::CurrentThreadID()) {
            // On the timer's own thread: it cannot wait for itself to end.
            FTimerThread->Terminate();
            FRetiredTimer = std::move(FTimerThread);
            return;
        }
        timer = std::move(FTimerThread);
    }
    timer.reset();
}

// ---- connecting

void TQvVioHttpBase::DoConnectRequest(THxHttpWebRequestBase* request) {
    struct TRelease {
        THxHttpWebRequestBase* Request;
        ~TRelease() {
            try {
                Request->Disconnect();
            } catch (...) {
            }
        }
    } release{request};
    if (FConnectionTimeout.load() > 0)
        request->SetReadWriteTimeout(FConnectionTimeout.load());
    else if (request->ReadWriteTimeout() == 0)
        request->SetReadWriteTimeout(30);
    request->SetMethod(rmGET);
    // The script holds this request open while it relays; only its end matters.
    try {
        ScriptResponse(*request).reset();
    } catch (const std::exception& e) {
        // Its text names the URL, the status and what was tried: the attempt's error.
        std::lock_guard<std::mutex> guard(FConnectFailureLock);
        FConnectFailure = e.what();
        const auto* socket = dynamic_cast<const SocketException*>(&e);
        FConnectTimedOut = socket != nullptr && socket->ErrorCode() == ETIMEDOUT;
        // A redirect (followed by no request) or a refusal that asking again does not
        // change: the request never reached the script, no tunnel comes up, and the
        // transfer request waiting for one would wait out the attempt.
        const auto* refusal = dynamic_cast<const HttpException*>(&e);
        const int32_t status = refusal != nullptr ? refusal->NumericStatusCode() : 0;
        if (status >= 300 && status < 500 && status != 408 && status != 429) {
            FConnectRefused = true;
            if (FTransferRequest != nullptr)
                FTransferRequest->Abort();
        }
        throw;
    }
}

bool TQvVioHttpBase::RunAttempt(int64_t limitMs) {
    FConnectedEvent.ResetEvent();
    const int64_t start = TickNow();
    // Every read of the attempt, the connect request's and the transfer replies' heads
    // and bodies, ends by the attempt's end.
    const uint64_t deadline = limitMs == 0 ? 0 : static_cast<uint64_t>(start + limitMs);
    // A connect request of its own: the abort that ended an earlier attempt stays
    // with that request.
    {
        std::lock_guard<std::mutex> guard(FConnectFailureLock);
        FConnectFailure.clear();
        FConnectRefused = false;
        FConnectTimedOut = false;
    }
    FAttemptTimedOutSeconds = 0;
    FConnectRequest = CreateRequest(FConnectUrl, saConnect);
    THxHttpWebRequestBase* request = FConnectRequest.get();
    // Its texts name the one time-out every attempt runs on.
    const int32_t bound = std::max<int32_t>(FConnectionTimeout.load(), 0);
    request->SetDeadline(deadline, bound);
    request->OnConnected = [this](TObject*) { FConnectedEvent.SetEvent(); };
    bool connected = false;
    {
        THttpConnector connector([this, request] { DoConnectRequest(request); },
                                 [request] { request->Abort(); });
        // The request signals once it has been written, or when it failed before.
        while (FConnectedEvent.WaitFor(100) != wrSignaled && !connector.Finished() &&
               (limitMs == 0 || TickNow() - start < limitMs)) {
        }
        // What the last transfer request met: the attempt's failure unless the script
        // refused the connect request.
        std::string transferFailure;
        // The last transfer request ended by its own read time-out.
        bool transferTimedOut = false;
        for (;;) {
            int32_t seconds = std::max<int32_t>(FConnectionTimeout.load(), 1);
            if (limitMs != 0) {
                const int64_t left = limitMs - (TickNow() - start);
                if (left <= 0) {
                    if (transferFailure.empty()) {
                        // The connect request ends by the same deadline with what held
                        // it (a proxy that did not answer, a script that trickled).
                        const int64_t graceEnd = TickNow() + ConnectFailureGraceMs;
                        while (!connector.Finished() && TickNow() < graceEnd)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        std::lock_guard<std::mutex> guard(FConnectFailureLock);
                        transferFailure = FConnectFailure;
                    }
                    SetLastErrorMessage(transferFailure);
                    break;
                }
                // The request waits only what is left of the attempt.
                seconds = static_cast<int32_t>(std::clamp<int64_t>((left + 999) / 1000, 1, seconds));
            }
            try {
                std::unique_ptr<THxHttpWebResponse> reply =
                    SendRequest(FTransferUrl, saTransfer, true, seconds, deadline, bound);
                ReadTunnelInfo(*reply);
                connected = true;
                break;
            } catch (const SocketException& e) {
                // A request the attempt's end cut short says less than what the script
                // answered before it.
                if (transferFailure.empty() || e.ErrorCode() != ETIMEDOUT || deadline == 0 ||
                    static_cast<uint64_t>(TickNow()) < deadline) {
                    transferFailure = e.what();
                    transferTimedOut = e.ErrorCode() == ETIMEDOUT;
                }
            } catch (const std::exception& e) {
                transferFailure = e.what();
                transferTimedOut = false;
            } catch (...) {
            }
            bool refused = false;
            {
                std::lock_guard<std::mutex> guard(FConnectFailureLock);
                refused = FConnectRefused;
                if (refused)
                    transferFailure = FConnectFailure;
            }
            if (refused) {
                SetLastErrorMessage(transferFailure);
                break;
            }
            if (connector.Finished()) {
                std::string failure;
                bool connectTimedOut = false;
                {
                    std::lock_guard<std::mutex> guard(FConnectFailureLock);
                    failure = FConnectFailure;
                    connectTimedOut = FConnectTimedOut;
                }
                // Without a limit of the caller's the connect request's read time-out
                // is what ended the attempt, not the transfer's second that its texts
                // name; a transfer answered with an error says more and stays.
                if (limitMs == 0 && connectTimedOut && (transferFailure.empty() || transferTimedOut)) {
                    FAttemptTimedOutSeconds = std::max<int32_t>(request->ReadWriteTimeout(), 1);
                    SetLastErrorMessage(Format(SConnectRequestTimedOut,
                                               THxHttpParser::UrlForMessage(FScriptUrl),
                                               FAttemptTimedOutSeconds));
                    break;
                }
                if (failure.empty())
                    failure = request->LastStatusText();
                // A status other than 200 is the script's refusal of the connect; a
                // connect request that ended otherwise (with 200, at its time-out, which
                // a held one meets) says less than the transfer's failure.
                const int32_t status = request->LastStatusCode();
                if (status == 200 || (status == 0 && !transferFailure.empty()))
                    failure = transferFailure;
                SetLastErrorMessage(failure);
                break;
            }
        }
    }
    return connected;
}

void TQvVioHttpBase::Connect() {
    TryConnect();
    ClearLastError();
    {
        // A timer a Close on its own thread stopped (that Close may still be ending).
        std::unique_ptr<TTimerThread> retired, stopped;
        {
            std::lock_guard<std::mutex> guard(FTimerLock);
            retired = std::move(FRetiredTimer);
            stopped = std::move(FTimerThread);
        }
    }
    FCloseEvent.ResetEvent();
    {
        std::lock_guard<std::mutex> guard(FLiveLock);
        FAbortLive = false;
    }
    {
        // A keep-alive of the last tunnel that failed after its close is no failure of
        // this one.
        std::lock_guard<std::mutex> guard(FTimerErrorLock);
        FTimerError.reset();
    }
    FEmptyPauseMs.store(0, std::memory_order_relaxed);
    FTunnelPort.store(0);
    bool connected = false;
    try {
        // The attempts share the one Connection Timeout: each runs on what is left. A
        // connect deadline that comes sooner ends them there.
        int64_t limit = std::min<int64_t>(static_cast<int64_t>(FConnectionTimeout.load()) * 1000, INT32_MAX);
        if (const int64_t left = ConnectDeadlineLeftMs(); left >= 0 && (limit <= 0 || left < limit))
            limit = std::max<int64_t>(left, 1);
        const int64_t start = TickNow();
        int32_t timedOutAttempts = 0;
        for (int32_t attempt = 0; attempt < ConnectAttempts && !connected; ++attempt) {
            int64_t left = 0;
            if (limit > 0) {
                left = limit - (TickNow() - start);
                if (left <= 0)
                    break;
            }
            connected = RunAttempt(left);
            if (!connected && FAttemptTimedOutSeconds > 0)
                ++timedOutAttempts;
        }
        // Every attempt ran out the same way: the bound that ended the connect is all of
        // them together.
        if (!connected && timedOutAttempts == ConnectAttempts)
            SetLastErrorMessage(Format(SConnectAttemptsTimedOut, THxHttpParser::UrlForMessage(FScriptUrl),
                                       ConnectAttempts * FAttemptTimedOutSeconds, ConnectAttempts,
                                       FAttemptTimedOutSeconds));
    } catch (const std::exception& e) {
        SetFailure(e);
        throw;
    }
    if (!connected) {
        const std::string detail = LastErrorMessage();
        const std::string message = detail.empty() ? std::string(SCannotEstablishConnection)
                                                   : Format(SCannotEstablishConnectionDetail, detail);
        SetLastError(EIO, message);
        throw HttpException(message);
    }
    // A transfer reply that failed its check ran the base's close.
    TryConnect();
    FTunnelClosed.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(FTimerLock);
        FTimerThread = std::make_unique<TTimerThread>(static_cast<uint32_t>(FPingInterval.load()),
                                                      [this](TTimerThread* timer) { DoTimer(timer); });
    }
    ResetTimer();
}

void TQvVioHttpBase::AbortLiveRequests() {
    std::lock_guard<std::mutex> guard(FLiveLock);
    FAbortLive = true;
    for (THxHttpWebRequestBase* request : FLiveRequests)
        request->Abort();
    for (THxHttpWebResponse* reply : FLiveReplies)
        reply->Abort();
}

bool TQvVioHttpBase::ShutDown() {
    std::lock_guard<std::mutex> guard(FLiveLock);
    return FAbortLive;
}

void TQvVioHttpBase::Shutdown() {
    AbortLiveRequests();
    FCloseEvent.SetEvent();
}

void TQvVioHttpBase::PauseAfterEmpty(int64_t deadline) {
    const uint32_t pause = FEmptyPauseMs.load(std::memory_order_relaxed);
    FEmptyPauseMs.store(pause == 0 ? EmptyPauseFirstMs : std::min(pause * 2, EmptyPauseMaxMs),
                        std::memory_order_relaxed);
    if (pause == 0)
        return;
    int64_t wait = pause;
    if (deadline != 0)
        wait = std::clamp<int64_t>(deadline - TickNow(), 0, wait);
    if (wait > 0)
        FCloseEvent.WaitFor(static_cast<uint32_t>(wait));
}

void TQvVioHttpBase::Close() {
    if (FTunnelClosed.load(std::memory_order_acquire)) {
        TQvVio::Close();
        return;
    }
    {
        TLockGuard guard(Lock());
        if (FTunnelClosed.exchange(true, std::memory_order_acq_rel)) {
            TQvVio::Close();
            return;
        }
    }
    FCloseEvent.SetEvent();
    // A read, write, wait or keep-alive another thread has in flight ends now: the close
    // does not wait for a script that stopped answering it (nor does the receive thread's
    // stop, nor the timer's).
    AbortLiveRequests();
    try {
        // Its second, or what is left of the closing thread's limit on its writes when
        // that ends sooner (a close that ends a session over this tunnel).
        const uint64_t now = GetMonotonicTickCount64();
        uint64_t deadline = now + uint64_t(CloseRequestTimeout) * 1000u;
        if (const int64_t left = WriteDeadlineLeftMs(); left >= 0 && now + uint64_t(left) < deadline)
            deadline = std::max<uint64_t>(now + uint64_t(left), 1);
        SendRequest(FScriptUrl, saClose, false, CloseRequestTimeout, deadline, CloseRequestTimeout);
    } catch (...) {
    }
    TQvVio::Close();
    StopTimer();
    // After the timer's stop: a keep-alive the close cut short leaves no failure for the
    // next connect's first request to raise.
    {
        std::lock_guard<std::mutex> guard(FTimerErrorLock);
        FTimerError.reset();
    }
    std::unique_ptr<THxHttpWebResponse> pending = TakePending();
    DropReply(pending);
    ReleaseConnections();
}

// ---- data

void TQvVioHttpBase::SetFailure(const std::exception& e) {
    int32_t code = EIO;
    if (const auto* socket = dynamic_cast<const SocketException*>(&e);
        socket != nullptr && socket->ErrorCode() > 0)
        code = socket->ErrorCode();
    SetLastError(code, e.what());
}

std::unique_ptr<THxHttpWebResponse> TQvVioHttpBase::TakePending() {
    std::lock_guard<std::mutex> guard(FPendingLock);
    return std::move(FPendingResponse);
}

int32_t TQvVioHttpBase::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
    if (FTunnelClosed.load(std::memory_order_acquire) || count <= 0)
        return 0;
    ClearLastError();
    const int32_t receiveTimeout = FReceiveTimeout.load();
    int64_t deadline = receiveTimeout > 0 ? TickNow() + static_cast<int64_t>(receiveTimeout) * 1000 : 0;
    const int64_t limit = FReadLimit.load(std::memory_order_acquire);
    const bool limited = limit != 0 && (deadline == 0 || limit < deadline);
    if (limited)
        deadline = limit;
    const auto timedOut = [&] {
        if (limited)
            FReadLimitHit.store(true, std::memory_order_release);
        SetLastError(EAGAIN, Format(QvVioTcpConsts::SErrorOnDataReading, SocketErrorText(EAGAIN),
                                    static_cast<int32_t>(EAGAIN), static_cast<int32_t>(EAGAIN)));
        return 0;
    };
    try {
        for (;;) {
            std::unique_ptr<THxHttpWebResponse> reply = TakePending();
            const bool fresh = !reply;
            if (fresh) {
                // Its head and flag within the read time-out as a whole: a read request
                // cut earlier would lose the bytes the script took from the server for it.
                reply = SendRequest(FScriptUrl, saRead, true, -1);
                ResetTimer();
            }
            // The reply's bytes as they come, until the read's deadline: a reply sent a
            // byte at a time hands out what came, and what it still holds stays for the
            // next read.
            reply->SetDeadline(static_cast<uint64_t>(deadline));
            int32_t n = 0;
            bool keep = false;
            {
                const TLiveReply live(*this, reply.get());
                try {
                    n = reply->Read(buffer, offset, count);
                } catch (const SocketException&) {
                    if (deadline == 0 || TickNow() < deadline || reply->BodyFailed())
                        throw;
                    keep = true;
                }
            }
            if (keep) {
                std::lock_guard<std::mutex> guard(FPendingLock);
                FPendingResponse = std::move(reply);
                return timedOut();
            }
            if (n > 0) {
                FEmptyPauseMs.store(0, std::memory_order_relaxed);
                // Whatever the reply still holds (a longer body, later chunks) is
                // served by the next reads.
                if (reply->WaitForData(0)) {
                    std::lock_guard<std::mutex> guard(FPendingLock);
                    FPendingResponse = std::move(reply);
                }
                return n;
            }
            if (!fresh)
                continue; // a kept reply that had ended
            // A read with no bytes (after a wait that said some were there, too): the
            // next request waits the back-off first.
            DropReply(reply);
            PauseAfterEmpty(deadline);
            if (deadline != 0 && TickNow() >= deadline)
                return timedOut();
            // No bytes yet: wait for some within the receive time-out, as a socket does.
            bool closed = false;
            const int64_t left = deadline == 0 ? -1 : deadline - TickNow();
            if ((deadline != 0 && left <= 0) || !WaitForDataUntil(left, closed))
                return timedOut();
            if (closed || FTunnelClosed.load(std::memory_order_acquire))
                return 0;
        }
    } catch (const SocketException& e) {
        // A read request whose reply did not come by the read's deadline is the read's
        // time-out, as a socket's would be.
        if (deadline != 0 && TickNow() >= deadline && e.ErrorCode() == ETIMEDOUT)
            return timedOut();
        SetFailure(e);
    } catch (const std::exception& e) {
        SetFailure(e);
    }
    return 0;
}

int32_t TQvVioHttpBase::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (FTunnelClosed.load(std::memory_order_acquire))
        return 0;
    int32_t total = 0;
    try {
        while (count > 0) {
            const int32_t chunk = std::min(count, MaxWriteRequestSize);
            ClearLastError();
            CheckTimerError();
            std::unique_ptr<THxHttpWebRequestBase> request = CreateRequest(FScriptUrl, saWrite);
            request->SetMethod(rmPOST);
            request->SetContentLength(chunk);
            const TBytes body(buffer + offset, buffer + offset + chunk);
            request->WriteBuffer(body);
            // The whole write within the writer's limit when one is set (a statement's
            // command time-out, handed down through the layers above, an SSH session's
            // among them), else each POST within its read-write time-out. The writer's
            // limit is the operation's one deadline: a receive time-out set for another
            // purpose (an SSH session's packet time-out, from the Connection Timeout)
            // neither cuts it shorter, which a caller read as a closed connection, nor
            // stretches it.
            const uint64_t now = GetMonotonicTickCount64();
            uint64_t deadline = request->ReadWriteTimeout() > 0
                                    ? now + static_cast<uint64_t>(request->ReadWriteTimeout()) * 1000u
                                    : 0;
            if (const int64_t left = WriteDeadlineLeftMs(); left >= 0) {
                deadline = std::max<uint64_t>(now + uint64_t(left), 1);
                request->SetReadWriteTimeout(
                    static_cast<int32_t>(std::clamp<int64_t>((left + 999) / 1000, 1, INT32_MAX)));
            }
            if (deadline != 0)
                request->SetDeadline(deadline);
            // A POST is never sent twice by the HTTP client: no packet reaches the
            // server twice.
            const TLiveRequest live(*this, request.get());
            std::unique_ptr<THxHttpWebResponse> reply = ScriptResponse(*request);
            // Only a reply to the body counts it as delivered.
            if (request->BodyDropped())
                throw HttpException(
                    Format(SWriteBodyDropped, THxHttpParser::UrlForMessage(request->Address())));
            CheckResponse(*reply);
            ResetTimer();
            total += chunk;
            offset += chunk;
            count -= chunk;
        }
    } catch (const std::exception& e) {
        SetFailure(e);
    }
    return total;
}

int32_t TQvVioHttpBase::ReadWithin(uint8_t* buffer, int32_t offset, int32_t count, int32_t timeoutMs,
                                   bool& timedOut) {
    timedOut = false;
    if (count <= 0)
        return 0;
    if (const int32_t buffered = BufferedCount(); buffered > 0)
        return Read(buffer, offset, std::min(count, buffered));
    if (timeoutMs <= 0) {
        timedOut = true;
        return 0;
    }
    FReadLimitHit.store(false, std::memory_order_relaxed);
    FReadLimit.store(TickNow() + timeoutMs, std::memory_order_release);
    // One byte asked for: the read request's bytes go to the read-ahead, one to the caller.
    const int32_t n = Read(buffer, offset, 1);
    FReadLimit.store(0, std::memory_order_release);
    if (n == 0 && FReadLimitHit.load(std::memory_order_acquire)) {
        // The caller's limit, not the receive time-out, ended the wait: the caller says so.
        timedOut = true;
        ClearLastError();
    }
    return n;
}

bool TQvVioHttpBase::WaitForData(int32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(FPendingLock);
        if (FPendingResponse)
            return true;
    }
    if (timeoutMs == 0)
        return false;
    bool closed = false;
    const bool result = WaitForDataUntil(timeoutMs < 0 ? -1 : timeoutMs, closed);
    return closed || result;
}

bool TQvVioHttpBase::WaitForDataUntil(int64_t timeoutMs, bool& closed) {
    const int64_t deadline = timeoutMs < 0 ? 0 : TickNow() + timeoutMs;
    bool result = false;
    // A Shutdown ends the wait as a close does: every request it would send fails at
    // once, and asking again until the deadline would only spin.
    while (!FTunnelClosed.load(std::memory_order_acquire) && !ShutDown()) {
        int64_t left = 0;
        if (deadline != 0) {
            left = deadline - TickNow();
            if (left <= 0)
                break;
        }
        std::unique_ptr<THxHttpWebRequestBase> request = CreateRequest(FScriptUrl, saWaitForData);
        // A wait request carries no data: cutting it at the caller's time-out loses
        // nothing.
        int32_t seconds = WaitForDataRequestTimeout;
        if (deadline != 0)
            seconds =
                static_cast<int32_t>(std::clamp<int64_t>((left + 999) / 1000, 1, WaitForDataRequestTimeout));
        request->SetReadWriteTimeout(seconds);
        // The reply's flag too within the wait: a trickled one ends it.
        request->SetDeadline(deadline != 0
                                 ? static_cast<uint64_t>(deadline)
                                 : GetMonotonicTickCount64() + static_cast<uint64_t>(seconds) * 1000u);
        request->SetMethod(rmGET);
        std::unique_ptr<THxHttpWebResponse> reply;
        std::exception_ptr refused;
        try {
            const TLiveRequest live(*this, request.get());
            reply = ScriptResponse(*request);
        } catch (const HttpException& e) {
            // A status that asking again does not change (a redirect, which the tunnel
            // follows none of, a refusal) ends the wait with it; anything else (the script
            // down for a moment, a gateway's 5xx, a 408 or 429 that asks for another try)
            // is asked again after a pause.
            const int32_t status = e.NumericStatusCode();
            if (status >= 300 && status < 500 && status != 408 && status != 429)
                refused = std::current_exception();
        } catch (...) {
        }
        if (refused)
            std::rethrow_exception(refused);
        // A reply of another status than a success is no answer of the script's: like a
        // refusal, asking again does not change it.
        if (reply)
            CheckScriptStatus(*reply);
        if (!reply) {
            const uint32_t pause =
                deadline == 0
                    ? WaitRetryPauseMs
                    : static_cast<uint32_t>(std::clamp<int64_t>(deadline - TickNow(), 0, WaitRetryPauseMs));
            FCloseEvent.WaitFor(pause);
            continue;
        }
        uint8_t flag[3];
        int32_t got = 0;
        try {
            const TLiveReply readingFlag(*this, reply.get());
            got = ReadUpTo(*reply, flag, 3);
        } catch (const SocketException&) {
            // The flag did not come in time: the wait found nothing.
            continue;
        }
        if (got < 3)
            throw HttpException(SInvalidScriptResponse);
        if (std::memcmp(flag, ScriptResponseFlags[rfSuccess], 3) == 0) {
            DropReply(reply);
            result = true;
            break;
        }
        // Nothing waits yet: the next request after a pause that grows while nothing
        // comes, so a script (or a front) that answers at once is not asked again at once.
        DropReply(reply);
        request.reset();
        PauseAfterEmpty(deadline);
    }
    if (FTunnelClosed.load(std::memory_order_acquire) || ShutDown()) {
        closed = true;
        return true;
    }
    ResetTimer();
    return result;
}

// ---- the two instances

TQvVioHttp::TQvVioHttp(TQvIOHandler* ioHandler, const THttpOptions* httpOptions,
                       const TProxyOptions* proxyOptions, const std::string& hostname, int32_t port,
                       TIPVersion ipVersion)
    : TQvVioHttpBase(ioHandler, httpOptions, proxyOptions, hostname, port, ipVersion) {
    // An https connection runs TLS through this tunnel's I/O handler, which goes with
    // the database connection: its kept-alive connections pool under a group of the
    // tunnel's own, which the tunnel frees when it closes, before the handler goes.
    // Plain http ones are shared by every tunnel to the same script.
    const std::string url(TrimText(HttpOptions().Url()));
    if (SameText(url.substr(0, 6), "https:")) {
        static std::atomic<uint64_t> serial{0};
        FOwnGroup = std::string(TunnelConnectionGroup) + " #" + std::to_string(serial.fetch_add(1) + 1);
    }
}

TQvVioHttp::~TQvVioHttp() {
    CloseForDestruction();
    // Also when the tunnel never opened: a failed connect's requests pooled too.
    ReleaseConnections();
}

std::string TQvVioHttp::ConnectionGroup() const {
    return FOwnGroup.empty() ? std::string(TunnelConnectionGroup) : FOwnGroup;
}

void TQvVioHttp::ReleaseConnections() {
    if (!FOwnGroup.empty())
        THxConnectionPoolManager::ReleaseGroup(FOwnGroup);
}

std::unique_ptr<THxHttpWebRequestBase> TQvVioHttp::NewRequest(const std::string& url) {
    auto request = std::make_unique<TQvHttpWebRequest>(url);
    request->SetIOHandler(IOHandler());
    const bool trust = HttpOptions().TrustServerCertificate();
    TSSLOptions* ssl = request->SSLOptions();
    ssl->SetIgnoreServerCertificateValidity(trust);
    ssl->SetIgnoreServerCertificateConstraints(trust);
    ssl->SetTrustServerCertificate(trust);
    return request;
}

THxVioHttp::~THxVioHttp() {
    CloseForDestruction();
}

std::unique_ptr<THxHttpWebRequestBase> THxVioHttp::NewRequest(const std::string& url) {
    auto request = std::make_unique<THxHttpWebRequest>(url);
    const bool trust = HttpOptions().TrustServerCertificate();
    if (IHxSSLClientOptions* ssl = request->SSLOptions())
        ssl->SetCertificateChecks(trust, trust, trust);
    return request;
}

} // namespace tessaly
