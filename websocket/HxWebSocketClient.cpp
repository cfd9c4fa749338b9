#include "websocket/HxWebSocketClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "pki/HxStorage.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/QvFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"
#include "tls/HxSecureSocket.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"

namespace tessaly {

using namespace HxWebSocketClientConsts;

const uint8_t WebSocketFrameOpcodes[6] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
const uint16_t WebSocketCloseCodes[13] = {1000, 1001, 1002, 1003, 1005, 1006, 1007,
                                          1008, 1009, 1010, 1011, 1015, 0};

namespace {

constexpr const char* AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::mutex GRandomHookLock;
std::function<std::shared_ptr<IHxRandom>()> GRandomHook;

[[noreturn]] void InvalidArgument(const char* name) {
    throw WebSocketException(FormatArgs, SInvalidInputArgument, name);
}

std::string BytesText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Statuses that put no code on the wire: they name what happened locally, never a
// reason a peer may be given.
bool LocalOnlyStatus(THxWebSocketCloseStatus status) {
    return status == csEmpty || status == csAbnormalClosure || status == csTLSHandshakeError ||
           status == csUnknown;
}

// Control characters of the server's text as "?" in an error text.
std::string PrintableText(std::string text) {
    for (char& c : text)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// The reason cut to the bytes a close frame has room for, at a character boundary.
std::string CutReason(const std::string& reason) {
    if (reason.size() <= THxWebSocketClient::MaxCloseReason)
        return reason;
    size_t cut = THxWebSocketClient::MaxCloseReason;
    while (cut > 0 && (static_cast<uint8_t>(reason[cut]) & 0xC0) == 0x80)
        --cut;
    return reason.substr(0, cut);
}

// Feeds bytes to a UTF-8 check that carries a sequence across calls: need is the
// number of continuation bytes still due, [low, high] the range of the next one. The
// result is n when every byte fits, else the index of the first one that does not.
size_t FeedUtf8At(const uint8_t* p, size_t n, uint8_t& need, uint8_t& low, uint8_t& high) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (need > 0) {
            if (b < low || b > high)
                return i;
            --need;
            low = 0x80;
            high = 0xBF;
            continue;
        }
        if (b < 0x80)
            continue;
        low = 0x80;
        high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b == 0xE0) {
            need = 2;
            low = 0xA0;
        } else if (b == 0xED) {
            need = 2;
            high = 0x9F;
        } else if (b >= 0xE1 && b <= 0xEF)
            need = 2;
        else if (b == 0xF0) {
            need = 3;
            low = 0x90;
        } else if (b == 0xF4) {
            need = 3;
            high = 0x8F;
        } else if (b >= 0xF1 && b <= 0xF3)
            need = 3;
        else
            return i;
    }
    return n;
}

bool FeedUtf8(const uint8_t* p, size_t n, uint8_t& need, uint8_t& low, uint8_t& high) {
    return FeedUtf8At(p, n, need, low, high) == n;
}

bool ValidUtf8(const uint8_t* p, size_t n) {
    uint8_t need = 0, low = 0x80, high = 0xBF;
    return FeedUtf8(p, n, need, low, high) && need == 0;
}

// Raises when text to send is not UTF-8: `need` and the range carry a character over
// from the earlier part of the message; `ends` tells whether the message ends here.
void CheckUtf8ToSend(const uint8_t* p, size_t n, bool ends, uint8_t& need, uint8_t& low, uint8_t& high,
                     const char* badByte, const char* cut) {
    const size_t at = FeedUtf8At(p, n, need, low, high);
    if (at != n)
        throw WebSocketException(FormatArgs, badByte, static_cast<int32_t>(at));
    if (ends && need != 0)
        throw WebSocketException(cut);
}

int64_t NowMs() {
    return static_cast<int64_t>(GetMonotonicTickCount64());
}

// The clients whose connection handlers this thread is inside, innermost last.
thread_local std::vector<const THxWebSocketClient*> tlPasses;

// What is left of a deadline (-1: none) as a wait.
uint32_t MsLeft(int64_t deadline) {
    return deadline < 0 ? INFINITE : static_cast<uint32_t>(std::max<int64_t>(deadline - NowMs(), 0));
}

} // namespace

void SetWebSocketRandomSourceHook(std::function<std::shared_ptr<IHxRandom>()> hook) {
    std::lock_guard<std::mutex> guard(GRandomHookLock);
    GRandomHook = std::move(hook);
}

// ---- THxWebSocketOnMessageAsyncEvent

THxWebSocketOnMessageAsyncEvent::THxWebSocketOnMessageAsyncEvent(
    std::shared_ptr<THxWebSocketLiveness> liveness, std::shared_ptr<const TBytes> data,
    THxWebSocketMessageType messageType, bool endOfMessage, bool counted)
    : FLiveness(std::move(liveness)), FData(std::move(data)), FMessageType(messageType),
      FEndOfMessage(endOfMessage), FCounted(counted) {
    if (FCounted) {
        FLiveness->PendingCount.fetch_add(1, std::memory_order_acq_rel);
        FLiveness->PendingBytes.fetch_add(static_cast<int64_t>(FData->size()) +
                                              THxWebSocketClient::QueuedMessageOverhead,
                                          std::memory_order_acq_rel);
    }
}

THxWebSocketOnMessageAsyncEvent::~THxWebSocketOnMessageAsyncEvent() {
    if (!FCounted)
        return;
    FLiveness->PendingCount.fetch_sub(1, std::memory_order_acq_rel);
    FLiveness->PendingBytes.fetch_sub(static_cast<int64_t>(FData->size()) +
                                          THxWebSocketClient::QueuedMessageOverhead,
                                      std::memory_order_acq_rel);
    // A receive path held back by the bound reads on; what Connect's drain left for
    // want of room is read here, as no notification will come for it. Only after a
    // run, on the processor's thread: a delivery freed unrun (it could not be queued,
    // or the unit is ending) may be freed on the receive path itself.
    try {
        TLockGuard guard(FLiveness->Lock);
        if (THxWebSocketClient* client = FLiveness->Client) {
            client->WakeHeldReceive();
            if (FRan)
                client->ReadHeldAhead();
        }
    } catch (...) {
    }
}

void THxWebSocketOnMessageAsyncEvent::Execute() {
    FRan = true;
    TLockGuard guard(FLiveness->Lock);
    THxWebSocketClient* client = FLiveness->Client;
    if (client && client->OnMessage)
        client->OnMessage(client, *FData, FMessageType, FEndOfMessage);
}

// ---- option objects

THxWebSocketClientOptions::THxWebSocketClientOptions(THxWebSocketClient* owner)
    : FOwner(owner), FCredentials(std::make_unique<THxNetworkCredential>()),
      FRequestHeaders(std::make_unique<THxWebHeaderCollection>()) {
    Assert(owner != nullptr, SOwnerRequired);
}

THxWebSocketClientOptions::~THxWebSocketClientOptions() = default;

void THxWebSocketClientOptions::CheckInactive() const {
    FOwner->CheckInactive();
}

void THxWebSocketClientOptions::SetText(std::string& field, const std::string& v) {
    if (field == v)
        return;
    CheckInactive();
    field = v;
}

void THxWebSocketClientOptions::SetIPVersion(TIPVersion v) {
    if (FIPVersion == v)
        return;
    CheckInactive();
    FIPVersion = v;
}

void THxWebSocketClientOptions::SetReadWriteTimeout(int32_t v) {
    if (FReadWriteTimeout == v)
        return;
    FReadWriteTimeout = v;
    if (v < 0)
        FReadWriteTimeoutMs = -1;
    else if (int64_t{v} * 1000 < (int64_t{1} << 31))
        FReadWriteTimeoutMs = v * 1000;
    else
        FReadWriteTimeoutMs = 2147483647;
    TLockGuard guard(FOwner->FSendLock);
    if (FOwner->FConnection)
        FOwner->FConnection->SetTimeout(v);
}

void THxWebSocketClientOptions::SetCredentials(const THxNetworkCredential* v) {
    if (v == FCredentials.get())
        return;
    CheckInactive();
    FCredentials->Assign(v);
}

void THxWebSocketClientOptions::SetOrigin(const std::string& v) {
    SetText(FOrigin, v);
}

void THxWebSocketClientOptions::SetSubProtocols(const std::string& v) {
    SetText(FSubProtocols, v);
}

void THxWebSocketClientOptions::SetExtensions(const std::string& v) {
    SetText(FExtensions, v);
}

void THxWebSocketClientOptions::SetCookies(const std::string& v) {
    SetText(FCookies, v);
}

void THxWebSocketClientOptions::SetUserAgent(const std::string& v) {
    SetText(FUserAgent, v);
}

void THxWebSocketClientOptions::SetRequestHeaders(const THxWebHeaderCollection* v) {
    if (v == FRequestHeaders.get())
        return;
    CheckInactive();
    FRequestHeaders->Assign(v);
}

void THxWebSocketClientOptions::SetMaxMessageSize(int32_t v) {
    if (FMaxMessageSize == v)
        return;
    if (v < 1)
        InvalidArgument("MaxMessageSize");
    CheckInactive();
    FMaxMessageSize = v;
}

void THxWebSocketClientOptions::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxWebSocketClientOptions*>(dest);
    if (!d) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->SetIPVersion(FIPVersion);
    d->SetReadWriteTimeout(FReadWriteTimeout);
    d->SetOrigin(FOrigin);
    d->SetSubProtocols(FSubProtocols);
    d->SetExtensions(FExtensions);
    d->SetCookies(FCookies);
    d->SetUserAgent(FUserAgent);
    d->SetMaxMessageSize(FMaxMessageSize);
    d->FMaxFragmentSize = FMaxFragmentSize.load();
    d->FCredentials->Assign(FCredentials.get());
    d->FRequestHeaders->Assign(FRequestHeaders.get());
}

THxHeartBeatOptions::THxHeartBeatOptions(THxWebSocketClient* owner) : FOwner(owner) {
    Assert(owner != nullptr, SOwnerRequired);
}

void THxHeartBeatOptions::SetEnabled(bool v) {
    if (FEnabled == v)
        return;
    FOwner->CheckInactive();
    FEnabled = v;
}

void THxHeartBeatOptions::SetInterval(int32_t v) {
    if (FInterval == v)
        return;
    FOwner->CheckInactive();
    FInterval = v;
}

void THxHeartBeatOptions::SetTimeout(int32_t v) {
    if (FTimeout == v)
        return;
    FOwner->CheckInactive();
    FTimeout = v;
}

void THxHeartBeatOptions::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxHeartBeatOptions*>(dest);
    if (!d) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->SetEnabled(FEnabled);
    d->SetInterval(FInterval);
    d->SetTimeout(FTimeout);
}

THxWatchDogOptions::THxWatchDogOptions(THxWebSocketClient* owner) : FOwner(owner) {
    Assert(owner != nullptr, SOwnerRequired);
}

void THxWatchDogOptions::SetEnabled(bool v) {
    if (FEnabled == v)
        return;
    FOwner->CheckInactive();
    FEnabled = v;
}

void THxWatchDogOptions::SetAttempts(int32_t v) {
    if (FAttempts == v)
        return;
    FOwner->CheckInactive();
    FAttempts = v;
}

void THxWatchDogOptions::SetInterval(int32_t v) {
    if (FInterval == v)
        return;
    FOwner->CheckInactive();
    FInterval = v;
}

void THxWatchDogOptions::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxWatchDogOptions*>(dest);
    if (!d) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->SetEnabled(FEnabled);
    d->SetAttempts(FAttempts);
    d->SetInterval(FInterval);
}

// ---- the write watch

THxWSWriteWatch::THxWSWriteWatch(std::function<void()> onFire) : FOnFire(std::move(onFire)) {
    Start();
}

THxWSWriteWatch::~THxWSWriteWatch() {
    Terminate();
    WaitFor(INFINITE);
}

void THxWSWriteWatch::TerminatedSet() {
    { std::lock_guard<std::mutex> guard(FLock); }
    FCond.notify_all();
}

void THxWSWriteWatch::Arm(THxSecureConnection* connection, int64_t deadlineMs) {
    std::lock_guard<std::mutex> guard(FLock);
    FConnection = connection;
    FDeadline = deadlineMs;
    FFired = false;
    if (FIdle)
        FCond.notify_all();
}

bool THxWSWriteWatch::Disarm() {
    std::lock_guard<std::mutex> guard(FLock);
    FConnection = nullptr;
    const bool fired = FFired;
    FFired = false;
    return fired;
}

void THxWSWriteWatch::WaitIdle(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !FClosing; });
}

void THxWSWriteWatch::AbortConnection(THxSecureConnection* connection) {
    // The write being ended blocks in the socket: a shutdown beneath the TLS session
    // ends it. The TLS closing alert then waits for nothing (it goes only if it fits at
    // once), and the TLS client closes its socket whether or not the alert went out.
    try {
        TQvVio* vio = connection->Vio();
        if (IHxSSLClient* tls = connection->SSLClient())
            if (auto* client = dynamic_cast<THxSSLClient*>(tls->Component()))
                if (auto* socket = dynamic_cast<TSecureSocket*>(client->Connection()))
                    vio = socket->Vio();
        if (vio)
            vio->Shutdown();
    } catch (...) {
    }
    try {
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        connection->Release();
    } catch (...) {
    }
}

void THxWSWriteWatch::Execute() {
    std::unique_lock<std::mutex> lock(FLock);
    while (!Terminated()) {
        if (!FConnection) {
            FIdle = true;
            FCond.wait_for(lock, std::chrono::seconds(10));
            FIdle = false;
            continue;
        }
        const int64_t left = FDeadline - NowMs();
        if (left > 0) {
            // Writes armed meanwhile carry later deadlines: the wake-up finds them.
            FCond.wait_for(lock, std::chrono::milliseconds(left));
            continue;
        }
        THxSecureConnection* connection = FConnection;
        connection->AddRef();
        FConnection = nullptr;
        FFired = true;
        FClosing = true;
        lock.unlock();
        if (FOnFire)
            FOnFire();
        AbortConnection(connection);
        TQvWebHandler::Release(connection);
        lock.lock();
        FClosing = false;
        FCond.notify_all();
    }
}

// ---- the interval thread

std::atomic<uint32_t> THxWSConnectionIntervalThread::SecondMs{1000};
std::function<void(uint32_t)> THxWSConnectionIntervalThread::DelayHook;

THxWSConnectionIntervalThread::THxWSConnectionIntervalThread(THxWebSocketClient* client) : FClient(client) {
    Start();
}

THxWSConnectionIntervalThread::~THxWSConnectionIntervalThread() {
    Terminate();
    FWakeEvent.SetEvent();
    WaitFor(INFINITE);
}

bool THxWSConnectionIntervalThread::PingPending(uint32_t pingSentTick, uint32_t pongReceivedTick) {
    if (pongReceivedTick >= pingSentTick)
        return false;
    return !(pingSentTick > 0xF0000000u && pongReceivedTick != 0 && pongReceivedTick < 0x10000000u);
}

void THxWSConnectionIntervalThread::Execute() {
    try {
        Loop();
    } catch (...) {
    }
    FFinished.store(true, std::memory_order_release);
}

void THxWSConnectionIntervalThread::Loop() {
    THxWebSocketClient& c = *FClient;
    uint32_t waitTime = INFINITE;
    bool armed = false;
    int32_t attemptsLeft = -1; // -1: unlimited
    int32_t tickCount = 0;
    while (!Terminated()) {
        FWakeEvent.WaitFor(waitTime);
        FWakeEvent.ResetEvent();
        if (Terminated())
            return;
        const uint32_t second = SecondMs.load(std::memory_order_relaxed);
        if (c.FHeartBeatOptions->Enabled() && c.State() == sOpen) {
            armed = false;
            if (waitTime == INFINITE)
                tickCount = 0;
            waitTime = second;
            ++tickCount;
            const uint32_t sent = c.FPingSentTick.load();
            const bool pending = PingPending(sent, c.FPongReceivedTick.load());
            if (pending && GetTickInterval(sent, GetTickCount()) / second >
                               static_cast<uint32_t>(std::max(c.FHeartBeatOptions->Timeout(), 0))) {
                try {
                    c.FInternalAbort = true;
                    try {
                        c.SendCloseMessage(csAbnormalClosure, std::string());
                    } catch (...) {
                    }
                    c.ReleaseConnection(false);
                } catch (...) {
                }
                continue;
            }
            if (tickCount >= c.FHeartBeatOptions->Interval()) {
                if (!pending)
                    c.FPingSentTick = GetTickCount();
                tickCount = 0;
                try {
                    c.SendHeartBeatPing();
                } catch (const Exception& e) {
                    try {
                        c.DoAsyncError(e);
                    } catch (...) {
                    }
                }
            }
        } else if (c.FWatchDogOptions->Enabled()) {
            if (!armed) {
                c.FClosedEvent.WaitFor(INFINITE);
                if (Terminated())
                    return;
                const int32_t attempts = c.FWatchDogOptions->Attempts();
                attemptsLeft = attempts > 0 ? attempts : -1;
                const int32_t interval = c.FWatchDogOptions->Interval();
                if (interval >= 0) {
                    waitTime = static_cast<uint32_t>(interval) * second;
                } else {
                    uint8_t bytes[4];
                    c.FRandom->Random(bytes, 4);
                    uint32_t n = 0;
                    std::memcpy(&n, bytes, 4);
                    waitTime = n % (5 * second) + 1;
                }
                armed = true;
                if (DelayHook)
                    DelayHook(waitTime);
                continue;
            }
            if (attemptsLeft > 0)
                --attemptsLeft;
            try {
                if (c.State() != sOpen)
                    c.Connect(nullptr);
                waitTime = INFINITE;
                armed = false;
            } catch (const Exception& e) {
                if (c.State() == sOpen) {
                    waitTime = INFINITE;
                    armed = false;
                    continue;
                }
                // A Close or Abort ended this reconnection: nothing more is tried or told.
                if (Terminated())
                    return;
                try {
                    c.DoAsyncError(e);
                } catch (...) {
                }
                if (attemptsLeft == 0) {
                    try {
                        c.DoConnectFail();
                    } catch (...) {
                    }
                    return;
                }
                if (c.FWatchDogOptions->Interval() < 0 && waitTime < 120 * second)
                    waitTime += waitTime / 2;
                if (DelayHook)
                    DelayHook(waitTime);
            }
        } else {
            waitTime = INFINITE;
        }
    }
}

// ---- the client: construction and destruction

THxWebSocketClient::THxWebSocketClient(TComponent* owner) : TComponent(owner) {
    Init();
}

THxWebSocketClient::THxWebSocketClient(const std::string& requestUri) : THxWebSocketClient(nullptr) {
    FRequestUri = requestUri;
}

std::shared_ptr<IHxRandom> THxWebSocketClient::RandomSource() const {
    {
        std::lock_guard<std::mutex> guard(GRandomHookLock);
        if (GRandomHook)
            return GRandomHook();
    }
    try {
        return HxSharedRandom();
    } catch (const Exception&) {
        return nullptr;
    }
}

void THxWebSocketClient::Init() {
    FRandom = RandomSource();
    if (!FRandom)
        throw Exception(SInternalError);
    FSendBuffer.assign(1024, 0);
    FReceiveBuffer.assign(2048, 0);
    FSha1 = THash_SHA1::Create();
    FResponseHeaders = std::make_unique<THxWebHeaderCollection>();
    FOptions = std::make_unique<THxWebSocketClientOptions>(this);
    FProxy = std::make_unique<THxWebProxy>();
    FSSLOptions = std::make_unique<THxSSLClientOptions>(this);
    FHeartBeatOptions = std::make_unique<THxHeartBeatOptions>(this);
    FWatchDogOptions = std::make_unique<THxWatchDogOptions>(this);
    FLiveness = std::make_shared<THxWebSocketLiveness>();
    FLiveness->Client = this;
}

THxWebSocketClient::~THxWebSocketClient() {
    FDestroying = true;
    // Queued OnMessage deliveries hold the liveness record, not the client: once it is
    // cleared (after a running delivery has returned) none of them calls in.
    {
        TLockGuard guard(FLiveness->Lock);
        FLiveness->Client = nullptr;
    }
    if (FIntervalThread) {
        FIntervalThread->Terminate();
        FState = sClosed;
        FIntervalThread->Wake();
        // A watchdog waiting for a live link to end waits on ClosedEvent, which the
        // wake-up event does not reach.
        FClosedEvent.SetEvent();
        FIntervalThread->WaitFor(INFINITE);
    }
    FState = sClosed;
    FreeConnection();
    // Destroyed from a handler of a link's own delivery: the retired links go here all
    // the same.
    {
        std::vector<THxSecureConnection*> retired;
        {
            std::lock_guard<std::mutex> guard(FRetiredLock);
            retired.swap(FRetired);
        }
        for (THxSecureConnection* connection : retired)
            TQvWebHandler::Release(connection);
    }
    // After the connection's threads have been joined (they write under SendLock), and
    // before the members go: a close the watch started calls the client's close handler.
    std::unique_ptr<THxWSWriteWatch> watch;
    std::unique_ptr<THxWSWriteWatch> closeWatch;
    {
        TLockGuard guard(FSendLock);
        watch = std::move(FWriteWatch);
    }
    {
        std::lock_guard<std::mutex> guard(FCloseWatchLock);
        closeWatch = std::move(FCloseWatch);
    }
    watch.reset();
    closeWatch.reset();
    RemoveAsyncEvent(TMethod::Bind<&THxWebSocketClient::DoAfterDisconnect>(this));
    RemoveAsyncEvent(TMethod::Bind<&THxWebSocketClient::CallOnConnectFail>(this));
    RemoveAsyncEvent(TMethod::Bind<&THxWebSocketClient::CallOnAsyncError>(this));
    RemoveAsyncEvent(TMethod::Bind<&THxWebSocketClient::CallOnControlMessage>(this));
    FPendingAsyncError.reset();
    FIntervalThread.reset();
}

void THxWebSocketClient::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxWebSocketClient*>(dest);
    if (!d) {
        TComponent::AssignTo(dest);
        return;
    }
    d->SetRequestUri(FRequestUri);
    d->SetEventsCallMode(FEventsCallMode);
    d->SetOptions(FOptions.get());
    d->SetProxy(FProxy.get());
    d->SetSSLOptions(FSSLOptions.get());
    d->SetHeartBeatOptions(FHeartBeatOptions.get());
    d->SetWatchDogOptions(FWatchDogOptions.get());
}

void THxWebSocketClient::Notification(TComponent* component, TOperation operation) {
    // A storage freed under the TLS options must not be used by the next connect.
    if (operation == opRemove && FSSLOptions && component != nullptr &&
        static_cast<TComponent*>(FSSLOptions->Storage()) == component)
        FSSLOptions->SetStorage(nullptr);
    TComponent::Notification(component, operation);
}

// ---- properties

void THxWebSocketClient::SetRequestUri(const std::string& v) {
    if (FRequestUri == v)
        return;
    CheckInactive();
    FRequestUri = v;
}

void THxWebSocketClient::SetEventsCallMode(THxEventCallMode v) {
    if (FEventsCallMode == v)
        return;
    CheckInactive();
    FEventsCallMode = v;
}

void THxWebSocketClient::SetOptions(const THxWebSocketClientOptions* v) {
    if (v == FOptions.get())
        return;
    CheckInactive();
    FOptions->Assign(v);
}

void THxWebSocketClient::SetProxy(const THxWebProxy* v) {
    if (v == FProxy.get())
        return;
    CheckInactive();
    FProxy->Assign(v);
}

void THxWebSocketClient::SetSSLOptions(const THxSSLClientOptions* v) {
    if (v == FSSLOptions.get())
        return;
    CheckInactive();
    FSSLOptions->Assign(v);
}

void THxWebSocketClient::SetHeartBeatOptions(const THxHeartBeatOptions* v) {
    if (v == FHeartBeatOptions.get())
        return;
    CheckInactive();
    FHeartBeatOptions->Assign(v);
}

void THxWebSocketClient::SetWatchDogOptions(const THxWatchDogOptions* v) {
    if (v == FWatchDogOptions.get())
        return;
    CheckInactive();
    FWatchDogOptions->Assign(v);
}

uint32_t THxWebSocketClient::CloseStatusCode() const {
    TLockGuard guard(FStateLock);
    return FCloseStatusCode;
}

std::string THxWebSocketClient::CloseStatusDescription() const {
    TLockGuard guard(FStateLock);
    return FCloseStatusDescription;
}

std::string THxWebSocketClient::SecWebSocketKey() const {
    TLockGuard guard(FStateLock);
    return FSecWebSocketKey;
}

std::string THxWebSocketClient::ExpectedAccept() const {
    TLockGuard guard(FStateLock);
    return FExpectedAccept;
}

bool THxWebSocketClient::GetIsSecure() {
    TLockGuard guard(FSendLock);
    return FConnection && FConnection->GetIsSecure();
}

size_t THxWebSocketClient::PendingControlMessageCount() {
    TLockGuard guard(FReceiveLock);
    return FPendingControlMessages.size();
}

size_t THxWebSocketClient::ReceivedFrameCount() {
    TLockGuard guard(FReceiveLock);
    return FReceivedFrames.size();
}

// ---- guards and lookups

void THxWebSocketClient::CheckInactive() const {
    const THxWebSocketState s = State();
    if (s != sClosed && s != sAborted)
        throw WebSocketException(SChangingOptionClientOpened);
}

void THxWebSocketClient::CheckOpened() const {
    const THxWebSocketState s = State();
    if ((s != sOpen && s != sCloseReceived) || FConnection == nullptr)
        throw WebSocketException(SClientClosed);
}

THxWebSocketFrameType THxWebSocketClient::OpcodeToFrameType(uint8_t opcode) {
    for (uint8_t i = 0; i < 6; ++i)
        if (WebSocketFrameOpcodes[i] == opcode)
            return static_cast<THxWebSocketFrameType>(i);
    throw WebSocketException(SInvalidFrameType);
}

THxWebSocketCloseStatus THxWebSocketClient::CodeToCloseStatus(uint32_t code) {
    for (uint8_t i = 0; i < 13; ++i)
        if (WebSocketCloseCodes[i] == code)
            return static_cast<THxWebSocketCloseStatus>(i);
    return csUnknown;
}

bool THxWebSocketClient::ValidReceivedCloseCode(uint32_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool THxWebSocketClient::CancelConnect() {
    {
        TLockGuard connectGuard(FConnectLock);
        if (!FConnectInFlight)
            return false;
        FConnectCancelled = true;
        TLockGuard stateGuard(FStateLock);
        // A link closed while it connects is not reconnected.
        if (FIntervalThread)
            FIntervalThread->Terminate();
        FCloseStatusCode = 1006;
        FCloseStatusDescription.clear();
        FState = sAborted;
        FClosedEvent.SetEvent();
        if (FIntervalThread)
            FIntervalThread->Wake();
    }
    // The abort shuts the request's connection under its blocked read, write or
    // handshake; over TLS the closing alert goes only if it fits at once.
    std::lock_guard<std::mutex> guard(FConnectingLock);
    if (FConnectingRequest) {
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        FConnectingRequest->Abort();
    }
    return true;
}

void THxWebSocketClient::FreeRetired() {
    // On a thread inside a delivery of this client the retired links' threads may be
    // its own, or still unwinding behind it: they wait for a later call.
    if (std::find(tlPasses.begin(), tlPasses.end(), this) != tlPasses.end())
        return;
    std::vector<THxSecureConnection*> retired;
    {
        std::lock_guard<std::mutex> guard(FRetiredLock);
        retired.swap(FRetired);
    }
    for (THxSecureConnection* connection : retired)
        TQvWebHandler::Release(connection);
}

void THxWebSocketClient::FreeConnection() {
    FreeRetired();
    if (!FConnection)
        return;
    DisarmCloseWatch();
    SetAllEvents();
    FReleasingOwn = true;
    try {
        // Nothing more of the server's is waited for (the destructor's, and Connect's
        // of a link that is over): over TLS the closing alert goes if it fits at once.
        // The wait for the server's answer to it held a destructor for the whole read
        // time-out against a server that neither read nor ended the connection.
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        FConnection->Release();
    } catch (...) {
    }
    FConnection->SetOnAsyncReceive(TNotifyEvent());
    // A delivery may still be reading the connection on the transport's thread: it is
    // let go once that read is over. Bounded, and not held: a handler called there may
    // wait for ConnectLock, which Connect holds around this.
    const int64_t readingEnd = NowMs() + WriteWatchCloseMs;
    bool readOver = FReadLock.try_lock();
    while (!readOver && NowMs() < readingEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readOver = FReadLock.try_lock();
    }
    if (readOver)
        FReadLock.unlock();
    // The old connection's readers leave the client before a new connection's start: a
    // close handler of theirs still running moved the new link's state (aborted, 1006)
    // and told its AfterDisconnect once the new link was open. Only the last reference
    // freed below joined them, and a Close or release of another thread may hold one.
    EndPasses();
    TLockGuard connectGuard(FConnectLock);
    // After a close that a delivery started: its close handler has run.
    TLockGuard releaseGuard(FReleaseLock);
    FConnection->SetOnClose(TNotifyEvent());
    TLockGuard sendGuard(FSendLock);
    // A handler of this link's own delivery (AfterDisconnect, OnMessage) that reconnects
    // runs inside the connection (its release, its receive thread): freed there, the
    // connection and its thread went under the code still running in them.
    if (std::find(tlPasses.begin(), tlPasses.end(), this) != tlPasses.end()) {
        std::lock_guard<std::mutex> guard(FRetiredLock);
        FRetired.push_back(FConnection);
    } else {
        TQvWebHandler::Release(FConnection);
    }
    FConnection = nullptr;
    // A close held back for the link let go of here is no news to anyone: the link
    // has ended already (a Connect frees only an inactive one).
    std::lock_guard<std::mutex> holdGuard(FCloseHoldLock);
    FHoldClose = false;
    FCloseHeld = false;
    FHandingOver = false;
}

void THxWebSocketClient::ReleaseConnection(bool fromDelivery) {
    std::unique_lock<TCriticalSection> releaseGuard(FReleaseLock, std::defer_lock);
    if (fromDelivery)
        releaseGuard.lock();
    THxSecureConnection* connection;
    {
        TLockGuard guard(FSendLock);
        connection = FConnection;
        if (!connection)
            return;
        // An application or interval thread takes a reference of its own: a
        // reconnection on another thread (the watchdog's) may free the client's
        // connection meanwhile. A delivery of the connection's own data takes none
        // (a last reference let go there would free the connection from inside its
        // own receive path): FreeConnection waits for it on ReleaseLock instead.
        if (!fromDelivery)
            connection->AddRef();
    }
    FReleasingOwn = true;
    // The transport's close that the release causes is held, and told below once the
    // release is done and ReleaseLock let go: told inside, its handlers (AfterDisconnect
    // on this thread, which may reconnect and so take ConnectLock) ran within the
    // release and behind ReleaseLock, which FreeConnection takes after ConnectLock.
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        FHoldClose = true;
        // Counted apart from FHoldClose, which a handover ending on another thread (a
        // reconnection from a handler) clears: the close stays held until this release
        // is over whatever that does.
        ++FReleaseHolds;
    }
    try {
        // The link is over (its close handshake is done, or it failed): over TLS the
        // closing alert goes if it fits at once, and nothing more of the server's is
        // waited for, wherever the release runs. On the thread that negotiated (a
        // Connect whose drain met the server's close frame, a Receive that read it) the
        // wait for the server's answer took a read time-out of its own.
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        connection->Release();
    } catch (...) {
    }
    if (releaseGuard.owns_lock())
        releaseGuard.unlock();
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        --FReleaseHolds;
    }
    TellHeldClose(true);
    if (!fromDelivery)
        TQvWebHandler::Release(connection);
}

// ---- delivery in the events call mode

template <void (THxWebSocketClient::*Method)()>
static void DeliverIn(THxWebSocketClient* c, THxEventCallMode mode) {
    const TMethod m = TMethod::Bind<Method>(c);
    switch (mode) {
    case ecAsynchronous:
        InitAsyncEventProcessor();
        AddAsyncEvent(m);
        break;
    case ecSynchronous:
        SynchronizeMethod(m);
        break;
    default:
        m();
        break;
    }
}

void THxWebSocketClient::DoAfterDisconnect() {
    if (AfterDisconnect)
        AfterDisconnect(this);
}

void THxWebSocketClient::CallOnConnectFail() {
    if (OnConnectFail)
        OnConnectFail(this);
}

void THxWebSocketClient::DoConnectFail() {
    if (OnConnectFail && !FDestroying)
        DeliverIn<&THxWebSocketClient::CallOnConnectFail>(this, FEventsCallMode);
}

void THxWebSocketClient::DoAsyncError(const Exception& e) {
    if (!OnAsyncError || FDestroying)
        return;
    {
        TLockGuard guard(FStateLock);
        FPendingAsyncError = CloneException(&e);
    }
    DeliverIn<&THxWebSocketClient::CallOnAsyncError>(this, FEventsCallMode);
}

void THxWebSocketClient::CallOnAsyncError() {
    std::unique_ptr<Exception> error;
    {
        TLockGuard guard(FStateLock);
        error = std::move(FPendingAsyncError);
    }
    if (OnAsyncError && error)
        OnAsyncError(this, *error);
}

void THxWebSocketClient::CallOnControlMessage() {
    if (!OnControlMessage)
        return;
    std::deque<THxWebSocketControlMessageType> copy;
    {
        TLockGuard guard(FReceiveLock);
        if (FPendingControlMessages.empty())
            return;
        copy.swap(FPendingControlMessages);
    }
    for (THxWebSocketControlMessageType t : copy)
        OnControlMessage(this, t);
}

void THxWebSocketClient::SetAllEvents() {
    FDataReceivedEvent.SetEvent();
    FPongEvent.SetEvent();
    FClosedEvent.SetEvent();
    Arrived();
    WakeHeldReceive();
}

void THxWebSocketClient::Arrived() {
    {
        std::lock_guard<std::mutex> guard(FArrivalLock);
        ++FArrivals;
    }
    FArrivalCond.notify_all();
}

int32_t THxWebSocketClient::WaitMs() const {
    return FOptions->ReadWriteTimeoutMs();
}

// ---- connecting

void THxWebSocketClient::GenerateSecWebSocketKey() {
    TBytes nonce(16);
    FRandom->RandomRange(nonce, 0, 16);
    std::string key = BytesText(TBase64::Encode(nonce));
    std::string accept = ComputeAccept(key);
    TLockGuard guard(FStateLock);
    FSecWebSocketKey = std::move(key);
    FExpectedAccept = std::move(accept);
}

std::string THxWebSocketClient::ComputeAccept(const std::string& key) {
    const std::string text = key + AcceptGuid;
    const TBytes digest = FSha1->ComputeHash(TBytes(text.begin(), text.end()));
    return BytesText(TBase64::Encode(digest));
}

void THxWebSocketClient::DoCheckRequestHeader(const std::string& name, const std::string& value) {
    (void)name;
    (void)value;
}

void THxWebSocketClient::Connect(const std::string& requestUri, THxCancellationToken* token) {
    SetRequestUri(requestUri);
    Connect(token);
}

void THxWebSocketClient::ResetConnectionValues() {
    FInternalAbort = false;
    FAheadHeld = false;
    FReleasingOwn = false;
    FWriteTimedOut = false;
    FWriteTimeoutThread = 0;
    FClosedEvent.ResetEvent();
    FDataReceivedEvent.ResetEvent();
    FPongEvent.ResetEvent();
    {
        TLockGuard guard(FReceiveLock);
        FReceivedFrames.clear();
        FPendingControlMessages.clear();
        FQueuedBytes = 0;
        FQueuedCount = 0;
        FQueueTailOpen = false;
        FDroppingCutMessage = false;
        FQueuedPeakBytes = 0;
        FQueuedPeakCount = 0;
    }
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        FReceiveReadPos = 0;
        FReceiveCount = 0;
        FReceivingMessage = false;
        FReceivedMessageSize = 0;
        FReceivedFragments = 0;
        FUtf8Need = 0;
        FRefuseCode = 0;
        FPeerEnded = false;
        FDroppingMessage = false;
        FCloseFrameReceived = false;
        FLinkFailed = false;
    }
    {
        TLockGuard guard(FSendLock);
        FLastSendFinal = true;
        FSendUtf8Need = 0;
    }
    FResponseHeaders->Clear();
    {
        TLockGuard guard(FStateLock);
        FCloseStatusCode = 0;
        FCloseStatusDescription.clear();
    }
    FNegotiatedExtensions.clear();
    FSubProtocol.clear();
}

void THxWebSocketClient::CheckAnswer(THxHttpWebResponse& response) {
    if (response.NumericStatusCode() != 101)
        throw WebSocketException(SServerNotUseWebSocket);
    const THxWebHeaderCollection& h = *response.Headers();
    std::string v;
    if (!h.TryGetValue("Upgrade", v))
        throw WebSocketException(FormatArgs, SHeaderFieldNotFound, "Upgrade");
    if (!SameText(v, "websocket"))
        throw WebSocketException(FormatArgs, SHeaderFieldIncorrect, "Upgrade");
    if (!h.TryGetValue("Connection", v))
        throw WebSocketException(FormatArgs, SHeaderFieldNotFound, "Connection");
    if (!THxHttpParser::ContainsItem("Upgrade", v))
        throw WebSocketException(FormatArgs, SHeaderFieldIncorrect, "Connection");
    if (!h.TryGetValue("Sec-WebSocket-Accept", v))
        throw WebSocketException(FormatArgs, SHeaderFieldNotFound, "Sec-WebSocket-Accept");
    // Base64 is case-sensitive: an accept value in other letters is another value.
    if (v != FExpectedAccept)
        throw WebSocketException(FormatArgs, SHeaderFieldIncorrect, "Sec-WebSocket-Accept");
    const auto offered = [](const std::string& value, const std::string& list) {
        std::vector<std::string> items;
        THxHttpParser::SplitList(items, list, ',');
        for (const std::string& item : items)
            if (SameText(item, value))
                return true;
        return false;
    };
    if (h.TryGetValue("Sec-WebSocket-Extensions", v)) {
        FNegotiatedExtensions = v;
        if (!offered(v, FOptions->Extensions()))
            throw WebSocketException(FormatArgs, SHeaderFieldIncorrect, "Sec-WebSocket-Extensions");
    }
    if (h.TryGetValue("Sec-WebSocket-Protocol", v)) {
        FSubProtocol = v;
        if (!offered(v, FOptions->SubProtocols()))
            throw WebSocketException(FormatArgs, SHeaderFieldIncorrect, "Sec-WebSocket-Protocol");
    }
}

void THxWebSocketClient::Connect(THxCancellationToken* token) {
    // One bound for the whole handshake: the connect, a proxy's tunnel, TLS, every
    // redirect and every retry of a 502, 503 or 504 the HTTP client makes.
    const int32_t timeoutSeconds = FOptions->ReadWriteTimeout();
    const uint64_t deadline =
        timeoutSeconds > 0 ? GetMonotonicTickCount64() + static_cast<uint64_t>(FOptions->ReadWriteTimeoutMs())
                           : 0;
    if (FRequestUri.empty())
        throw WebSocketException(SEmptyRequestUri);
    // An extension the server agreed to would give the frames a meaning the client
    // cannot read (compressed frames carry RSV1), so none is offered at all.
    if (!FOptions->Extensions().empty())
        throw WebSocketException(FormatArgs, SExtensionNotSupported, FOptions->Extensions());
    if (FEventsCallMode == ecAsynchronous)
        InitAsyncEventProcessor();
    {
        std::unique_lock<TCriticalSection> connectGuard(FConnectLock);
        {
            TLockGuard guard(FStateLock);
            const THxWebSocketState s = State();
            if (s != sClosed && s != sAborted)
                throw WebSocketException(SClientOpened);
            // A Connect a Close or Abort ended is still letting go of its request.
            if (FConnectInFlight)
                throw WebSocketException(SClientOpened);
            FPendingAsyncError.reset();
        }
        FreeConnection();
        FState = sConnecting;
        THxSecureConnection* connection = nullptr;
        try {
            ResetConnectionValues();
            if (BeforeConnect)
                BeforeConnect(this);
            // A fresh nonce for every attempt, the watchdog's reconnections included.
            GenerateSecWebSocketKey();
            if (FHeartBeatOptions->Enabled() || FWatchDogOptions->Enabled()) {
                if (FIntervalThread && FIntervalThread->IsFinished())
                    FIntervalThread.reset();
                if (!FIntervalThread)
                    FIntervalThread = std::make_unique<THxWSConnectionIntervalThread>(this);
                FPingSentTick = 0;
                FPongReceivedTick = 0;
            }
            auto request = std::make_unique<THxHttpWebRequest>(FRequestUri);
            request->SetReadWriteTimeout(FOptions->ReadWriteTimeout());
            if (deadline != 0)
                request->SetDeadline(deadline, timeoutSeconds);
            request->SetCredentials(FOptions->Credentials());
            request->SetProxy(FProxy.get());
            if (auto* tls = dynamic_cast<THxSSLClientOptions*>(request->SSLOptions()))
                tls->Assign(FSSLOptions.get());
            request->SetIPVersion(FOptions->IPVersion());
            if (!FOptions->Cookies().empty()) {
                std::vector<std::string> pieces;
                THxHttpParser::SplitList(pieces, FOptions->Cookies(), ';');
                for (const std::string& piece : pieces)
                    request->Cookies()->Add(piece);
            }
            request->SetUserAgent(FOptions->UserAgent());
            // Every header of RequestHeaders goes out as given; the request writer still
            // refuses line breaks and NUL in each name and value before a byte is sent.
            THxWebRequestHeaderCollection& headers = *request->Headers();
            headers.OnCheckHeader = [this](const std::string& name, const std::string& value) {
                DoCheckRequestHeader(name, value);
            };
            const THxWebHeaderCollection& extra = *FOptions->RequestHeaders();
            for (int32_t i = 0; i < extra.GetCount(); ++i)
                headers.Add(extra.GetKey(i), extra.GetValue(i));
            request->SetUpgrade("websocket");
            request->SetConnection("Upgrade");
            if (!FOptions->Origin().empty())
                headers.Add("Origin", FOptions->Origin());
            headers.Add("Sec-WebSocket-Key", FSecWebSocketKey);
            if (!FOptions->SubProtocols().empty())
                headers.Add("Sec-WebSocket-Protocol", FOptions->SubProtocols());
            headers.Add("Sec-WebSocket-Version", "13");
            if (!FOptions->Extensions().empty())
                headers.Add("Sec-WebSocket-Extensions", FOptions->Extensions());
            // The waits on the server (the connect, a proxy's tunnel, TLS, the answer, every
            // redirect and retry) run without ConnectLock: a Close or Abort of another
            // thread ends them by aborting the request, and returns at once.
            FConnectInFlight = true;
            FConnectCancelled = false;
            {
                std::lock_guard<std::mutex> guard(FConnectingLock);
                FConnectingRequest = request.get();
            }
            connectGuard.unlock();
            std::exception_ptr failure;
            try {
                std::unique_ptr<THxHttpWebResponse> response;
                try {
                    response = request->GetResponse(token);
                } catch (const HttpException& e) {
                    // The HTTP client's error for a status is that status's bare reason
                    // ("Refused"): the handshake's names the status and the URL that gave
                    // it.
                    if (e.NumericStatusCode() >= 300 && e.Message() == request->LastStatusText())
                        throw HttpException(Format(SHandshakeRefused,
                                                   THxHttpParser::UrlForMessage(request->Address()),
                                                   e.NumericStatusCode(), PrintableText(e.Message())),
                                            e.NumericStatusCode(), e.ServerMessage());
                    throw;
                }
                try {
                    CheckAnswer(*response);
                } catch (...) {
                    // A 101 the client refuses leaves nothing to wait for of its server:
                    // over TLS the closing alert goes if it fits at once, as for a
                    // connection a redirect leaves behind.
                    const TWriteDeadlineScope limit(GetMonotonicTickCount64());
                    response.reset();
                    throw;
                }
                FResponseHeaders->Assign(response->Headers());
                connection = static_cast<THxSecureConnection*>(
                    THxHttpWebResponseHelper::GetSecureConnection(response.get()));
                // Storing null takes the response's reference over.
                THxHttpWebResponseHelper::SetSecureConnection(response.get(), nullptr);
                response.reset();
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(FConnectingLock);
                FConnectingRequest = nullptr;
            }
            request.reset();
            connectGuard.lock();
            FConnectInFlight = false;
            if (FConnectCancelled) {
                // Whatever the aborted request raised (the cancellation, or the failure of
                // a read its abort shut), the connect ended because the link was closed.
                if (connection) {
                    FReleasingOwn = true;
                    try {
                        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
                        connection->Release();
                    } catch (...) {
                    }
                    TQvWebHandler::Release(connection);
                    connection = nullptr;
                }
                throw WebSocketException(SConnectCancelled);
            }
            if (failure)
                std::rethrow_exception(failure);
            if (!connection)
                throw WebSocketException(SClientClosed);
            {
                TLockGuard sendGuard(FSendLock);
                FConnection = connection;
            }
        } catch (...) {
            FConnectInFlight = false;
            FState = sAborted;
            throw;
        }
        // Open before the receive thread starts: what it reads may need an answer.
        FState = sOpen;
        HookConnection(FConnection);
        if (FHeartBeatOptions->Enabled() && FIntervalThread)
            FIntervalThread->Wake();
        // Frames the server sent right behind its answer may already sit in the
        // connection's read-ahead, where the transport's readiness never shows them.
        // Read under ConnectLock: a reconnection on another thread (the watchdog's,
        // when the link drops at once) must not free the connection under this read.
        if (BeforeDrainHook)
            BeforeDrainHook();
        DrainReceived();
    }
    // The server's end met before the link's handlers were in place, or during the
    // drain: told now, behind what came ahead of it, as the receive thread tells it.
    EndHandover();
    if (FReleasePending.exchange(false))
        ReleaseConnection(false);
    AfterWriteTimeout();
    if (AfterConnect)
        AfterConnect(this);
}

void THxWebSocketClient::TakeOver(THxSecureConnection* connection) {
    {
        TLockGuard connectGuard(FConnectLock);
        {
            TLockGuard guard(FStateLock);
            const THxWebSocketState s = State();
            if (s != sClosed && s != sAborted)
                throw WebSocketException(SClientOpened);
            if (FConnectInFlight)
                throw WebSocketException(SClientOpened);
        }
        FreeConnection();
        FState = sConnecting;
        ResetConnectionValues();
        {
            TLockGuard sendGuard(FSendLock);
            FConnection = connection;
        }
        FState = sOpen;
        HookConnection(connection);
        DrainReceived();
    }
    EndHandover();
    if (FReleasePending.exchange(false))
        ReleaseConnection(false);
}

void THxWebSocketClient::HookConnection(THxSecureConnection* connection) {
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        FHoldClose = true;
        FCloseHeld = false;
        FHandingOver = true;
    }
    // The connection's receive thread may be running already (a TLS client reads its
    // records in the background from the handshake on) and may have met the server's
    // end before this: the handover says so, and that close is held like one that
    // comes while Connect drains.
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(FPassLock);
        generation = FPassGeneration;
    }
    struct TPass {
        THxWebSocketClient* Client;
        bool Entered;
        TPass(THxWebSocketClient* client, uint64_t generation)
            : Client(client), Entered(client->EnterPass(generation)) {}
        ~TPass() {
            if (Entered)
                Client->LeavePass();
        }
    };
    if (connection->SetOnClose([this, generation](TObject* sender) {
            const TPass pass(this, generation);
            if (pass.Entered)
                TransportClosed(sender);
        })) {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        FCloseHeld = true;
    }
    connection->SetOnAsyncReceive([this, generation](TObject*) {
        const TPass pass(this, generation);
        if (pass.Entered)
            ReceiveNotification();
    });
}

bool THxWebSocketClient::EnterPass(uint64_t generation) {
    std::lock_guard<std::mutex> guard(FPassLock);
    if (generation != FPassGeneration)
        return false;
    ++FPasses;
    tlPasses.push_back(this);
    return true;
}

void THxWebSocketClient::LeavePass() {
    {
        std::lock_guard<std::mutex> guard(FPassLock);
        --FPasses;
        const auto mine = std::find(tlPasses.rbegin(), tlPasses.rend(), this);
        if (mine != tlPasses.rend())
            tlPasses.erase(std::next(mine).base());
    }
    FPassCond.notify_all();
}

void THxWebSocketClient::EndPasses() {
    std::unique_lock<std::mutex> lock(FPassLock);
    ++FPassGeneration;
    // A handler of this thread's own (a reconnection from OnMessage or AfterDisconnect)
    // is not waited for: it returns only after this.
    const auto own = static_cast<int32_t>(std::count(tlPasses.begin(), tlPasses.end(), this));
    FPassCond.wait_for(lock, std::chrono::milliseconds(WriteWatchCloseMs), [&] { return FPasses <= own; });
}

void THxWebSocketClient::TransportClosed(TObject* sender) {
    // A handler the receive loop runs on this thread (an Abort of its own) ends the
    // link at once: the loop reads on once the handler has returned.
    const bool onLoop = FReceiveLoopThread.load() == TThread::CurrentThreadID();
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        if (FHoldClose || FReleaseHolds > 0) {
            FCloseHeld = true;
            return;
        }
        // Over TLS the reader that met the end is not the reader of the frames: records
        // it decrypted before the end may still wait (a notification of theirs met the
        // receive path busy). The end waits behind them, as the end of a plain stream
        // is met only by the read that took the last byte before it.
        if (!onLoop) {
            FHoldClose = true;
            FCloseHeld = true;
        }
    }
    if (onLoop) {
        DoConnectionClosed(sender);
        return;
    }
    FAheadHeld = true;
    ReadHeldAhead();
}

void THxWebSocketClient::EndHandover() {
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        FHandingOver = false;
    }
    TellHeldClose(false);
}

void THxWebSocketClient::TellHeldClose(bool released) {
    {
        std::lock_guard<std::mutex> guard(FCloseHoldLock);
        // A release under way tells it once it is over, outside its locks.
        if (!released && FReleaseHolds > 0)
            return;
        if (!FHoldClose && !(released && FCloseHeld))
            return;
        // Connect (or TakeOver) tells the close once it has taken the connection over.
        if (!released && FHandingOver)
            return;
        // Frames that came ahead of the end still wait for room in the queue: the link
        // ends once they are read, as it does when the receive thread is held back.
        if (!released && FAheadHeld.load(std::memory_order_acquire))
            return;
        FHoldClose = false;
        if (!FCloseHeld)
            return;
        FCloseHeld = false;
    }
    DoConnectionClosed(nullptr);
}

// ---- the frame layer

void THxWebSocketClient::WriteFrame(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType,
                                    bool final) {
    const int32_t header = (count < 126 ? 2 : count < 65536 ? 4 : 10) + 4;
    const size_t size = static_cast<size_t>(FSendBufferCount) + static_cast<size_t>(header) + count;
    if (FSendBuffer.size() < size)
        FSendBuffer.resize(size);
    uint8_t* p = FSendBuffer.data() + FSendBufferCount;
    *p++ = static_cast<uint8_t>(WebSocketFrameOpcodes[frameType] | (final ? 0x80 : 0));
    const uint8_t mask = FMaskFrames ? 0x80 : 0;
    if (count < 126) {
        *p++ = static_cast<uint8_t>(mask | count);
    } else if (count < 65536) {
        *p++ = static_cast<uint8_t>(mask | 126);
        *p++ = static_cast<uint8_t>(count >> 8);
        *p++ = static_cast<uint8_t>(count);
    } else {
        *p++ = static_cast<uint8_t>(mask | 127);
        for (int i = 0; i < 4; ++i)
            *p++ = 0;
        *p++ = static_cast<uint8_t>(count >> 24);
        *p++ = static_cast<uint8_t>(count >> 16);
        *p++ = static_cast<uint8_t>(count >> 8);
        *p++ = static_cast<uint8_t>(count);
    }
    uint8_t key[4];
    FRandom->Random(key, 4);
    std::memcpy(p, key, 4);
    p += 4;
    for (int32_t i = 0; i < count; ++i)
        p[i] = static_cast<uint8_t>(data[i] ^ key[i & 3]);
    FSendBufferCount = static_cast<int32_t>(size);
}

void THxWebSocketClient::Refuse(uint16_t closeCode, const std::string& message) {
    FRefuseCode = closeCode;
    throw WebSocketException(message);
}

bool THxWebSocketClient::ReadFrame(TBytes& data, THxWebSocketFrameType& frameType, bool& final) {
    const int32_t start = FReceiveReadPos;
    const auto need = [&](int32_t count) {
        if (EnsureReceived(count))
            return true;
        FReceiveReadPos = start;
        return false;
    };
    if (!need(2))
        return false;
    const uint8_t b0 = FReceiveBuffer[FReceiveReadPos];
    const uint8_t b1 = FReceiveBuffer[FReceiveReadPos + 1];
    final = (b0 & 0x80) != 0;
    try {
        frameType = OpcodeToFrameType(b0 & 0x0F);
    } catch (const WebSocketException& e) {
        Refuse(1002, e.Message());
    }
    if (b1 & 0x80)
        Refuse(1002, SMaskedFrameFromServer);
    // No extension is implemented, so none may have given the bits a meaning.
    if (b0 & 0x70)
        Refuse(1002, SReservedBitsSet);
    const bool control = frameType >= ftClose;
    if (control && !final)
        Refuse(1002, SControlFrameFragmented);
    const uint8_t code = b1 & 0x7F;
    FReceiveReadPos += 2;
    uint64_t length = code;
    if (code == 127) {
        if (!need(8))
            return false;
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | FReceiveBuffer[FReceiveReadPos + i];
        if (length >> 63)
            Refuse(1002, SInvalidFrameLength);
        FReceiveReadPos += 8;
    } else if (code == 126) {
        if (!need(2))
            return false;
        length = (uint64_t{FReceiveBuffer[FReceiveReadPos]} << 8) | FReceiveBuffer[FReceiveReadPos + 1];
        FReceiveReadPos += 2;
    }
    if (control && length > static_cast<uint64_t>(MaxControlPayload))
        Refuse(1002, SControlFrameTooLong);
    const int32_t limit = FOptions->MaxMessageSize();
    if (length > static_cast<uint64_t>(limit))
        Refuse(1009, Format(SMessageTooBig, limit));
    const int32_t n = static_cast<int32_t>(length);
    if (n > 0) {
        if (!need(n))
            return false;
        data.assign(FReceiveBuffer.begin() + FReceiveReadPos, FReceiveBuffer.begin() + FReceiveReadPos + n);
        FReceiveReadPos += n;
    } else {
        data.clear();
    }
    CompactReceiveBuffer();
    return true;
}

bool THxWebSocketClient::EnsureReceived(int32_t count) {
    const int64_t need = int64_t{FReceiveReadPos} + count;
    while (need > FReceiveCount) {
        if (!FConnection)
            return false;
        if (!FConnection->WaitForData(0))
            return false;
        if (FBufferedOnly && !BufferedAhead())
            return false;
        // The buffer grows with the bytes that came, never to what a frame's header
        // announces: a header alone (a length of 64 MiB and nothing behind it) must
        // cost no memory. Doubling keeps the copies linear in the frame's size.
        const int64_t size = static_cast<int64_t>(FReceiveBuffer.size());
        if (FReceiveCount == size)
            FReceiveBuffer.resize(static_cast<size_t>(std::min(need, std::max(size * 2, size + 2048))));
        int32_t room = static_cast<int32_t>(FReceiveBuffer.size()) - FReceiveCount;
        // Bytes the connection read ahead (with the handshake's answer) are taken
        // alone: asking for more would add a read of the socket that waits.
        const int32_t ahead = FConnection->ReceiveEnd() - FConnection->ReceivePos();
        if (ahead > 0)
            room = std::min(room, ahead);
        const int32_t n = FConnection->Read(FReceiveBuffer.data(), FReceiveCount, room);
        if (n <= 0) {
            TQvVio* vio = FConnection->Vio();
            if (vio && !vio->LastErrorMessage().empty())
                throw SocketException(vio->LastErrorMessage(), vio->LastError());
            // The server ended the stream without a close frame: the link is over, which
            // the close notification reports (sAborted, 1006); it is no error of ours.
            FPeerEnded = true;
            throw SocketException(HxHttpConnectionConsts::SReadError);
        }
        FReceiveCount += n;
    }
    return true;
}

void THxWebSocketClient::CompactReceiveBuffer() {
    if (FReceiveReadPos == FReceiveCount) {
        FReceiveReadPos = 0;
        FReceiveCount = 0;
        // One large frame does not keep its buffer for the rest of the link.
        if (FReceiveBuffer.size() > ReceiveBufferKeep) {
            FReceiveBuffer.assign(ReceiveBufferKeep, 0);
            FReceiveBuffer.shrink_to_fit();
        }
    } else if (FReceiveReadPos >= 2048) {
        std::memmove(FReceiveBuffer.data(), FReceiveBuffer.data() + FReceiveReadPos,
                     static_cast<size_t>(FReceiveCount - FReceiveReadPos));
        FReceiveCount -= FReceiveReadPos;
        FReceiveReadPos = 0;
    }
}

void THxWebSocketClient::ReportTlsFailure(THxSecureConnection* connection) {
    // Over TLS the layer's own reader meets the transport's failure (a reset, a fatal
    // alert) and closes the session before the receive path hears of it: the failure
    // went unreported, where over "ws:" the read itself raises it. The peer's end of
    // the stream without close_notify is an end, as over "ws:". Only one report: the
    // receive path's own failure (which gives the link up first) is the one told.
    IHxSSLClient* tls = connection ? connection->SSLClient() : nullptr;
    // The client letting go of the connection itself (a close that waited for the
    // server's close_notify in vain, a write that ran out of time) is no failure of
    // the link.
    if (!tls || FWriteTimedOut.load() || FReleasingOwn.load())
        return;
    const Exception* failure = tls->GetLastError();
    if (!failure)
        return;
    if (const auto* error = dynamic_cast<const EHxError*>(failure);
        error && error->ErrorCode() == seConnectionClosed)
        return;
    // A read the transport timed out (or found nothing to read) is no failure the
    // peer caused: the TLS layer can meet one while the link's writes stall, and the
    // write's own time-out is what the link reports then.
    if (const auto* error = dynamic_cast<const SocketException*>(failure);
        error && (error->ErrorCode() == EAGAIN || error->ErrorCode() == EWOULDBLOCK ||
                  error->ErrorCode() == ETIMEDOUT))
        return;
    if (FInternalAbort.exchange(true))
        return;
    DoAsyncError(*failure);
}

bool THxWebSocketClient::BufferedAhead() {
    if (FConnection->ReceiveEnd() > FConnection->ReceivePos())
        return true;
    // Over TLS, records decrypted behind what the HTTP client read are ready too, and
    // no readiness of the socket tells of them either.
    if (IHxSSLClient* tls = FConnection->SSLClient())
        if (auto* client = dynamic_cast<THxSSLClient*>(tls->Component()))
            return client->BytesAvailable() > 0;
    return false;
}

bool THxWebSocketClient::HasReceivedData() {
    if (FReceiveReadPos < FReceiveCount)
        return true;
    return FConnection && FConnection->WaitForData(0);
}

// ---- sending

void THxWebSocketClient::WriteSendBuffer() {
    if (FSendDeadline < 0) {
        FConnection->Write(FSendBuffer.data(), 0, FSendBufferCount);
        return;
    }
    if (!FWriteWatch)
        FWriteWatch = std::make_unique<THxWSWriteWatch>([this] { FWriteTimedOut = true; });
    FWriteWatch->Arm(FConnection, FSendDeadline);
    try {
        FConnection->Write(FSendBuffer.data(), 0, FSendBufferCount);
    } catch (...) {
        if (FWriteWatch->Disarm())
            RaiseWriteTimeout();
        throw;
    }
    if (FWriteWatch->Disarm())
        RaiseWriteTimeout();
}

void THxWebSocketClient::RaiseWriteTimeout() {
    FWriteTimeoutThread = TThread::CurrentThreadID();
    throw WebSocketException(FormatArgs, SWriteTimeout, std::max(FOptions->ReadWriteTimeout(), 1));
}

void THxWebSocketClient::AfterWriteTimeout() {
    // The watch's close records the link as aborted: the caller sees it so on return.
    if (FWriteTimedOut && FWriteWatch) {
        FWriteWatch->WaitIdle(WriteWatchCloseMs);
        TellHeldClose(true);
    }
}

void THxWebSocketClient::SendUnlocked(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType,
                                      bool endOfMessage) {
    try {
        InternalSend(data, count, frameType, endOfMessage);
    } catch (...) {
        AfterWriteTimeout();
        throw;
    }
}

void THxWebSocketClient::InternalSend(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType,
                                      bool endOfMessage) {
    TLockGuard guard(FSendLock);
    CheckOpened();
    if (count < 0)
        InvalidArgument("Count");
    // One deadline for the whole call, however many frames and writes it takes: a
    // server that reads a little now and then cannot stretch it. With a time-out of 0
    // (waits return at once) a write still gets one second: none is made without
    // waiting at all.
    const int32_t wait = WaitMs();
    FSendDeadline = wait < 0 ? -1 : NowMs() + std::max(wait, MinWriteTimeoutMs);
    if (data == nullptr && count > 0)
        InvalidArgument("Data");
    if (frameType >= ftClose) {
        if (count > MaxControlPayload)
            InvalidArgument("Data");
        FSendBufferCount = 0;
        WriteFrame(data, count, frameType, true);
        WriteSendBuffer();
        return;
    }
    if (frameType == ftContinue)
        InvalidArgument("FrameType");
    if (!FLastSendFinal && frameType != FSendMessageType)
        throw WebSocketException(SMessageTypeNotEqualPrev);
    if (frameType == ftText) {
        // A text message goes out UTF-8 or not at all: a server ends the link with 1007
        // at the first byte that is not. A character may straddle two sends.
        uint8_t need = FLastSendFinal ? 0 : FSendUtf8Need;
        uint8_t low = FSendUtf8Low, high = FSendUtf8High;
        CheckUtf8ToSend(data, static_cast<size_t>(count), endOfMessage, need, low, high, SSendTextNotUtf8,
                        SSendTextCut);
        FSendUtf8Need = need;
        FSendUtf8Low = low;
        FSendUtf8High = high;
    }
    THxWebSocketFrameType type = frameType;
    if (!FLastSendFinal) {
        type = ftContinue;
    } else {
        FSendMessageType = frameType;
    }
    FLastSendFinal = endOfMessage;
    const uint32_t fragment = FOptions->MaxFragmentSize();
    int32_t left = count;
    do {
        int32_t n = left;
        bool final = endOfMessage;
        if (fragment > 0 && fragment < static_cast<uint32_t>(left)) {
            n = static_cast<int32_t>(fragment);
            final = false;
        }
        FSendBufferCount = 0;
        WriteFrame(data, n, type, final);
        WriteSendBuffer();
        type = ftContinue;
        if (data)
            data += n;
        left -= n;
    } while (left > 0);
}

void THxWebSocketClient::Send(const TBytes& buffer, int32_t offset, int32_t count,
                              THxWebSocketMessageType messageType, bool endOfMessage) {
    if (offset < 0 || static_cast<size_t>(offset) > buffer.size())
        InvalidArgument("Offset");
    if (count < 0 || static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
        InvalidArgument("Count");
    Send(count > 0 ? buffer.data() + offset : nullptr, count, messageType, endOfMessage);
}

void THxWebSocketClient::Send(const uint8_t* data, int32_t count, THxWebSocketMessageType messageType,
                              bool endOfMessage) {
    THxWebSocketFrameType type;
    switch (messageType) {
    case mtBinary:
        type = ftBinary;
        break;
    case mtText:
        type = ftText;
        break;
    case mtClose:
        throw WebSocketException(SUseCloseMethod);
    default:
        InvalidArgument("MessageType");
    }
    SendUnlocked(data, count, type, endOfMessage);
}

void THxWebSocketClient::Send(const std::string& text) {
    if (text.size() > 0x7FFFFFFFu)
        InvalidArgument("Text");
    SendUnlocked(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), ftText,
                 true);
}

void THxWebSocketClient::Ping() {
    Ping(TBytes());
}

void THxWebSocketClient::Ping(const TBytes& data) {
    // The pong could only be read by the thread that would wait for it here.
    if (FReceiveLoopThread.load() == TThread::CurrentThreadID())
        throw WebSocketException(SPingOnReceiveThread);
    // One deadline for the ping's write and the wait for its pong.
    const int32_t wait = WaitMs();
    const int64_t deadline = wait < 0 ? -1 : NowMs() + wait;
    FPongEvent.ResetEvent();
    SendUnlocked(data.data(), static_cast<int32_t>(std::min<size_t>(data.size(), 0x7FFFFFFF)), ftPing, true);
    const bool answered = FPongEvent.WaitFor(MsLeft(deadline)) == wrSignaled;
    const THxWebSocketState s = State();
    if (!answered || s == sClosed || s == sAborted)
        throw WebSocketException(STimeoutExpired);
}

void THxWebSocketClient::SendPong() {
    SendUnlocked(nullptr, 0, ftPong, true);
}

void THxWebSocketClient::SendPong(const TBytes& data) {
    SendUnlocked(data.data(), static_cast<int32_t>(std::min<size_t>(data.size(), 0x7FFFFFFF)), ftPong, true);
}

void THxWebSocketClient::SendHeartBeatPing() {
    SendUnlocked(nullptr, 0, ftPing, true);
}

void THxWebSocketClient::Close() {
    Close(csNormalClosure, std::string());
}

void THxWebSocketClient::Close(THxWebSocketCloseStatus status, const std::string& description) {
    {
        uint8_t need = 0, low = 0x80, high = 0xBF;
        CheckUtf8ToSend(reinterpret_cast<const uint8_t*>(description.data()), description.size(), true, need,
                        low, high, SSendReasonNotUtf8, SSendReasonCut);
    }
    THxSecureConnection* connection = nullptr;
    std::exception_ptr failure;
    bool answered = false;
    // One deadline for the close frame's write and the wait for the server's answer.
    const int32_t wait = WaitMs();
    const int64_t deadline = wait < 0 ? -1 : NowMs() + wait;
    // A handler the receive loop runs (OnMessage, OnAsyncError in ecDirectly mode)
    // holds up the only reader of the server's answer: the close frame is sent, as the
    // loop sends its own, and the loop completes the handshake and lets the connection
    // go once the handler returns. Waiting here let the wait run out and the link read
    // aborted (1006) however promptly the server answered; and ConnectLock, taken under
    // the loop's read lock, is the lock a Connect of another thread holds while it waits
    // for that read lock.
    if (FReceiveLoopThread.load() == TThread::CurrentThreadID()) {
        {
            TLockGuard guard(FSendLock);
            if (!FConnection)
                throw WebSocketException(SClientClosed);
        }
        const bool wasOpen = State() == sOpen;
        SendCloseMessage(status, description);
        // The wait for the answer keeps its bound here too: a server that neither
        // answers nor ends the connection had left the link closing for good. Past the
        // deadline the link is let go of, as a Close of another thread lets it go.
        // The bound is the one of the Close that sent the frame: a handler that closes
        // again at each message a server still sends pushed it out for as long as the
        // server kept sending.
        if (wasOpen && deadline >= 0 && State() == sCloseSent) {
            TLockGuard guard(FSendLock);
            std::lock_guard<std::mutex> watchGuard(FCloseWatchLock);
            if (FConnection) {
                if (!FCloseWatch)
                    FCloseWatch = std::make_unique<THxWSWriteWatch>([this] {
                        FReleasingOwn = true;
                        FInternalAbort = true;
                    });
                FCloseWatch->Arm(FConnection, deadline);
            }
        }
        return;
    }
    if (CancelConnect())
        return;
    {
        TLockGuard guard(FConnectLock);
        if (!FConnection)
            throw WebSocketException(SClientClosed);
        connection = FConnection;
        connection->AddRef();
    }
    // The close frame's write and the wait for the server's answer hold no lock of the
    // client's: an Abort of another thread (which takes ConnectLock) ends them at once,
    // where it waited for this Close's deadline. The reference keeps the connection; a
    // link a reconnection has replaced meanwhile is not this Close's to close.
    try {
        bool same;
        {
            TLockGuard guard(FSendLock);
            same = FConnection == connection;
        }
        if (same)
            SendCloseMessage(status, description);
        if (same && State() == sCloseSent)
            FClosedEvent.WaitFor(MsLeft(deadline));
    } catch (...) {
        failure = std::current_exception();
    }
    answered = State() == sClosed;
    // Releasing joins the receive thread, whose handler may itself be waiting to close.
    // Over TLS the closing alert and the wait for the server's answer to it get what is
    // left of the same deadline, and nothing once the server's close has come: the link
    // is over, as when the receive thread lets it go. A server that answered and kept
    // the connection held this Close for the rest of its time-out whenever this release
    // came before the receive thread's.
    FReleasingOwn = true;
    try {
        const TWriteDeadlineScope limit(answered       ? GetMonotonicTickCount64()
                                        : deadline < 0 ? 0
                                                       : uint64_t(std::max<int64_t>(deadline, 1)));
        connection->Release();
    } catch (...) {
    }
    TellHeldClose(true);
    TQvWebHandler::Release(connection);
    AfterWriteTimeout();
    // A write of another thread that ran out of time has aborted the link, and the
    // close frame met the shut socket: the link is over, as Close wants.
    if (failure && FWriteTimedOut && FWriteTimeoutThread != TThread::CurrentThreadID())
        return;
    if (failure)
        std::rethrow_exception(failure);
}

void THxWebSocketClient::SendCloseMessage(THxWebSocketCloseStatus status, const std::string& description) {
    const std::string reason = LocalOnlyStatus(status) ? std::string() : CutReason(description);
    SendCloseMessage(status, reason, LocalOnlyStatus(status) ? 0 : WebSocketCloseCodes[status]);
}

void THxWebSocketClient::SendCloseMessage(THxWebSocketCloseStatus status, const std::string& description,
                                          uint16_t wireCode) {
    TLockGuard guard(FStateLock);
    const THxWebSocketState s = State();
    if (s != sOpen && s != sCloseReceived)
        return;
    // Once the server's close frame is in, its code and reason are the link's: the
    // answer (the application's, or one sent on a failure) changes neither.
    if (s == sOpen) {
        FCloseStatusCode = WebSocketCloseCodes[status];
        FCloseStatusDescription = description;
    }
    TBytes payload;
    if (wireCode != 0) {
        payload.push_back(static_cast<uint8_t>(wireCode >> 8));
        payload.push_back(static_cast<uint8_t>(wireCode));
        const std::string reason = CutReason(description);
        payload.insert(payload.end(), reason.begin(), reason.end());
    }
    const auto after = [&] {
        if (FIntervalThread && !FInternalAbort)
            FIntervalThread->Terminate();
        FState = s == sCloseReceived ? sClosed : sCloseSent;
        // A receive thread held back by a full queue reads on: the server's close
        // frame is behind what it holds back.
        WakeHeldReceive();
    };
    try {
        InternalSend(payload.data(), static_cast<int32_t>(payload.size()), ftClose, true);
    } catch (...) {
        after();
        throw;
    }
    after();
}

void THxWebSocketClient::ProcessCloseMessage(const TBytes& payload,
                                             const std::function<void()>& beforeStateMoves) {
    TLockGuard guard(FStateLock);
    if (FIntervalThread && !FInternalAbort)
        FIntervalThread->Terminate();
    FCloseStatusCode = payload.size() < 2 ? 1005u : uint32_t{payload[0]} * 256 + payload[1];
    FCloseStatusDescription =
        payload.size() < 3 ? std::string() : std::string(payload.begin() + 2, payload.end());
    // The status is the server's before anything learns of its close, and the state
    // moves last, within the same hold of the lock (a close of the application's own
    // cannot come in between and record its status as the link's).
    if (beforeStateMoves)
        beforeStateMoves();
    const THxWebSocketState s = State();
    if (s == sCloseSent) {
        FState = sClosed;
        DisarmCloseWatch();
    } else if (s != sClosed) {
        FState = sCloseReceived;
    }
    FClosedEvent.SetEvent();
}

void THxWebSocketClient::DisarmCloseWatch() {
    std::lock_guard<std::mutex> guard(FCloseWatchLock);
    if (FCloseWatch)
        FCloseWatch->Disarm();
}

void THxWebSocketClient::Abort() {
    THxSecureConnection* connection = nullptr;
    if (FReceiveLoopThread.load() != TThread::CurrentThreadID() && CancelConnect())
        return;
    {
        // Not ConnectLock on the receive loop (a handler's Abort in ecDirectly mode):
        // taken under the loop's read lock, it is the lock a Connect of another thread
        // holds while it waits for that read lock.
        std::unique_lock<TCriticalSection> guard(FConnectLock, std::defer_lock);
        if (FReceiveLoopThread.load() != TThread::CurrentThreadID())
            guard.lock();
        {
            TLockGuard sendGuard(FSendLock);
            if (!FConnection)
                return;
            connection = FConnection;
            connection->AddRef();
        }
        TLockGuard stateGuard(FStateLock);
        if (FIntervalThread)
            FIntervalThread->Terminate();
        FState = sAborted;
    }
    // Releasing joins the receive thread, which must not stay held back. An abort
    // waits for nothing: over TLS the closing alert goes only if it fits at once.
    WakeHeldReceive();
    try {
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        connection->Release();
    } catch (...) {
        TellHeldClose(true);
        SetAllEvents();
        TQvWebHandler::Release(connection);
        throw;
    }
    TellHeldClose(true);
    SetAllEvents();
    TQvWebHandler::Release(connection);
}

void THxWebSocketClient::DoConnectionClosed(TObject* sender) {
    (void)sender;
    try {
        bool failed = false;
        {
            TLockGuard guard(FStateLock);
            if (FIntervalThread && !FWatchDogOptions->Enabled())
                FIntervalThread->Terminate();
            const THxWebSocketState s = State();
            if (s == sCloseReceived || s == sClosed) {
                FState = sClosed;
            } else {
                // Neither end closed the link, nor did the application abort it.
                failed = s == sOpen || s == sCloseSent;
                // No close came from the server: the link has no reason, not the one
                // the client's own close frame (or a write that ran out of time)
                // carried.
                FCloseStatusCode = 1006;
                FCloseStatusDescription.clear();
                FState = sAborted;
            }
        }
        DisarmCloseWatch();
        if (failed)
            ReportTlsFailure(FConnection);
        SetAllEvents();
        if (AfterDisconnect && !FDestroying)
            DeliverIn<&THxWebSocketClient::DoAfterDisconnect>(this, FEventsCallMode);
    } catch (...) {
    }
    if (FIntervalThread)
        FIntervalThread->Wake();
}

// ---- receiving

void THxWebSocketClient::DrainReceived() {
    // Not waited for: a delivery that holds the lock reads what is buffered itself,
    // and its handlers (called there in ecDirectly mode) may be waiting for ConnectLock,
    // which Connect holds around this.
    {
        std::unique_lock<std::mutex> guard(FReadLock, std::try_to_lock);
        if (!guard.owns_lock())
            return;
        ReceiveLoop(TReceiveRoad::Drain);
    }
    // A notification that came meanwhile found the receive path busy.
    ReadHeldAhead(false);
}

void THxWebSocketClient::ReadHeldAhead(bool tellClose) {
    // Each pass reads what came ahead until none is left or the queue is full; another
    // pass only when a notification came meanwhile. Bounded all the same.
    for (int pass = 0; pass < 1000 && FAheadHeld.load(std::memory_order_acquire) && !QueueFull(); ++pass) {
        {
            std::unique_lock<std::mutex> guard(FReadLock, std::try_to_lock);
            // The holder reads on, and looks here once it has let go.
            if (!guard.owns_lock())
                return;
            FAheadHeld = false;
            ReceiveLoop(TReceiveRoad::Drain);
        }
        if (FReleasePending.exchange(false))
            ReleaseConnection(false);
    }
    if (tellClose)
        TellHeldClose(false);
}

void THxWebSocketClient::DoAsyncReceive() {
    {
        std::lock_guard<std::mutex> guard(FReadLock);
        ReceiveLoop(TReceiveRoad::Poll);
    }
    if (FReleasePending.exchange(false))
        ReleaseConnection(false);
    // What a notification left meanwhile, and an end held behind it.
    ReadHeldAhead();
}

void THxWebSocketClient::ReceiveNotification() {
    {
        std::unique_lock<std::mutex> guard(FReadLock, std::try_to_lock);
        if (!guard.owns_lock()) {
            // Connect (or a reader that made room) is draining what came ahead; it reads
            // on once it has let go. The socket's data stays ready.
            FAheadHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        ReceiveLoop(TReceiveRoad::Thread);
    }
    if (FReleasePending.exchange(false))
        ReleaseConnection(true);
    // The end of the transport that waited behind what this read (or what a
    // notification left meanwhile, read now) is told once that is read.
    ReadHeldAhead();
}

bool THxWebSocketClient::QueueFull() const {
    // The deliveries a slow OnMessage handler has not yet taken are held to the same
    // bound as the Receive road's queue.
    if (FLiveness->PendingCount.load(std::memory_order_acquire) >= MaxQueuedMessages ||
        FLiveness->PendingBytes.load(std::memory_order_acquire) >= MaxQueuedBytes)
        return true;
    return !FQueueTailOpen.load(std::memory_order_acquire) &&
           (FQueuedCount.load(std::memory_order_acquire) >= MaxQueuedMessages ||
            FQueuedBytes.load(std::memory_order_acquire) >= MaxQueuedBytes);
}

void THxWebSocketClient::WaitForQueueRoom() {
    std::unique_lock<std::mutex> lock(FRoomLock);
    FHeldBack = true;
    // Woken when Receive takes a message and whenever the link starts to end; the
    // slices only bound a wake-up that came between a test and the wait.
    while (QueueFull() && State() == sOpen && !FDestroying && !FInternalAbort)
        FRoomCond.wait_for(lock, std::chrono::milliseconds(100));
    FHeldBack = false;
}

void THxWebSocketClient::WakeHeldReceive() {
    { std::lock_guard<std::mutex> guard(FRoomLock); }
    FRoomCond.notify_all();
}

void THxWebSocketClient::CountQueued(int64_t bytes, int32_t messages) {
    const int64_t total = FQueuedBytes.load(std::memory_order_relaxed) + bytes;
    const int32_t count = FQueuedCount.load(std::memory_order_relaxed) + messages;
    FQueuedBytes.store(total, std::memory_order_release);
    FQueuedCount.store(count, std::memory_order_release);
    FQueueTailOpen.store(!FReceivedFrames.empty() && !FReceivedFrames.back()->EndOfMessage,
                         std::memory_order_release);
    if (total > FQueuedPeakBytes.load(std::memory_order_relaxed))
        FQueuedPeakBytes.store(total, std::memory_order_release);
    if (count > FQueuedPeakCount.load(std::memory_order_relaxed))
        FQueuedPeakCount.store(count, std::memory_order_release);
    if (bytes < 0 || messages < 0)
        WakeHeldReceive();
}

void THxWebSocketClient::ReceiveLoop(TReceiveRoad road) {
    // A link the client has failed reads nothing more of the server's: neither a
    // message behind the fault nor the close that answers the client's own (the link's
    // status stays 1006, with no close from the server).
    if (!FConnection || FLinkFailed)
        return;
    // A read on the caller's thread may come after the receive thread has ended the
    // link: it completed the close handshake (or met the link's end) and closed the
    // socket. Nothing is left to read then, and reading the closed socket would only
    // fail. The receive thread itself reads on, to meet the end of the stream.
    if (road != TReceiveRoad::Thread) {
        const THxWebSocketState s = State();
        if (s == sClosed || s == sAborted)
            return;
    }
    // Connect's drain reads only what the connection read ahead with the answer (the
    // receive thread never hears of those bytes); what the socket holds is the receive
    // thread's. Reading on while the server kept sending held Connect for as long as a
    // server flooded it. The deadline backs that up over TLS, whose reader may keep
    // decrypting behind the drain.
    const int64_t drainEnd = road == TReceiveRoad::Drain && WaitMs() >= 0 ? NowMs() + WaitMs() : -1;
    struct TLoopThread {
        std::atomic<uint64_t>& Id;
        const uint64_t Before;
        explicit TLoopThread(std::atomic<uint64_t>& id)
            : Id(id), Before(id.exchange(TThread::CurrentThreadID())) {}
        ~TLoopThread() { Id.store(Before); }
    } loopThread(FReceiveLoopThread);
    try {
        do {
            FBufferedOnly = road == TReceiveRoad::Drain;
            if (drainEnd >= 0 && NowMs() > drainEnd)
                break;
            if (QueueFull() && State() == sOpen) {
                if (road == TReceiveRoad::Poll)
                    break;
                // What came ahead waits for the reader that makes room: no readiness of
                // the socket will tell of it.
                if (road == TReceiveRoad::Drain) {
                    FAheadHeld = true;
                    break;
                }
                WaitForQueueRoom();
            }
            // Nothing may follow the server's close frame: what does is not read, so
            // it is never handed to the application.
            if (FCloseFrameReceived)
                break;
            TBytes data;
            THxWebSocketFrameType type = ftContinue;
            bool final = false;
            if (!ReadFrame(data, type, final))
                break;
            ProcessFrame(std::make_shared<const TBytes>(std::move(data)), type, final);
        } while (!FCloseFrameReceived && HasReceivedData());
        FBufferedOnly = false;
    } catch (const Exception& e) {
        FBufferedOnly = false;
        AbortOnError(&e);
    } catch (...) {
        FBufferedOnly = false;
        AbortOnError(nullptr);
    }
}

void THxWebSocketClient::AbortOnError(const Exception* e) {
    FLinkFailed = true;
    // Once the client has given the link up, a delivery that started meanwhile meets
    // the closing connection: that is no second failure to report.
    const bool givenUp = FInternalAbort.exchange(true);
    // A read that fails once the close handshake has completed meets a link that
    // ended cleanly (its socket may be closed already): no failure either.
    const bool closedCleanly = State() == sClosed;
    // A write that ran out of time shut the socket: the thread whose write it was
    // reports that, and a read the shut socket ended is no fault of its own.
    const bool otherTimedOut =
        FWriteTimedOut.load() && FWriteTimeoutThread.load() != TThread::CurrentThreadID();
    // The close that names the fault goes out before the handler hears of it: a handler
    // that closes the link itself (on the receive thread in ecDirectly mode) would send
    // its own code in its place.
    const uint16_t code = FRefuseCode != 0 ? FRefuseCode : 1011;
    try {
        SendCloseMessage(csAbnormalClosure, std::string(), code);
    } catch (...) {
    }
    try {
        if (e && !FPeerEnded && !givenUp && !closedCleanly && !otherTimedOut)
            DoAsyncError(*e);
    } catch (...) {
    }
    // What is left in the receive buffer belongs to a link that is over.
    FReceiveReadPos = FReceiveCount = 0;
    FReleasePending = true;
}

void THxWebSocketClient::ProcessFrame(std::shared_ptr<const TBytes> payload, THxWebSocketFrameType frameType,
                                      bool final) {
    switch (frameType) {
    case ftPing:
    case ftPong:
        ProcessControlMessage(*payload, frameType);
        return;
    case ftClose:
        FCloseFrameReceived = true;
        ProcessDataMessage(std::move(payload), frameType, final);
        return;
    case ftContinue:
        if (!FReceivingMessage)
            Refuse(1002, SContinuationWithoutMessage);
        break;
    default:
        // Two messages would run together in Receive.
        if (FReceivingMessage)
            Refuse(1002, SMessageInsideMessage);
        FReceivedMessageSize = 0;
        FReceivedFragments = 0;
        FUtf8Need = 0;
        FReceiveMessageType = frameType == ftText ? mtText : mtBinary;
        break;
    }
    FReceivedMessageSize += static_cast<int64_t>(payload->size());
    if (FReceivedMessageSize > FOptions->MaxMessageSize())
        Refuse(1009, Format(SMessageTooBig, FOptions->MaxMessageSize()));
    if (++FReceivedFragments > MaxMessageFragments)
        Refuse(1009, Format(STooManyFragments, MaxMessageFragments));
    if (FReceiveMessageType == mtText) {
        // A character may straddle two frames: the check carries its state across them.
        if (!FeedUtf8(payload->data(), payload->size(), FUtf8Need, FUtf8Low, FUtf8High) ||
            (final && FUtf8Need != 0))
            Refuse(1007, SInvalidUtf8Text);
    }
    FReceivingMessage = !final;
    ProcessDataMessage(std::move(payload), frameType, final);
}

void THxWebSocketDataFrame::Append(const TBytes& more) {
    if (!FJoined) {
        // The bytes already handed out are dropped with the first join.
        FJoined =
            Data ? std::make_shared<TBytes>(Data->begin() + Offset, Data->end()) : std::make_shared<TBytes>();
        Offset = 0;
        Data = FJoined;
    }
    FJoined->insert(FJoined->end(), more.begin(), more.end());
}

void THxWebSocketClient::QueueFrame(std::unique_ptr<THxWebSocketDataFrame> frame, bool continuation) {
    // Closing, the receive path reads on past a full queue to find the server's close
    // frame; the data it meets there has no room.
    if (continuation && FDroppingMessage) {
        FDroppingMessage = !frame->EndOfMessage;
        return;
    }
    if (!continuation && frame->MessageType != mtClose && State() != sOpen && QueueFull()) {
        FDroppingMessage = !frame->EndOfMessage;
        return;
    }
    {
        TLockGuard guard(FReceiveLock);
        if (FDroppingCutMessage) {
            if (continuation) {
                FDroppingCutMessage = !frame->EndOfMessage;
                return;
            }
            FDroppingCutMessage = false;
        }
        THxWebSocketDataFrame* last = FReceivedFrames.empty() ? nullptr : FReceivedFrames.back().get();
        if (continuation && last && !last->EndOfMessage && last->MessageType == frame->MessageType) {
            const int64_t before = last->Length();
            last->Append(*frame->Data);
            last->EndOfMessage = frame->EndOfMessage;
            CountQueued(last->Length() - before, 0);
        } else {
            const int64_t bytes = frame->Length() + QueuedMessageOverhead;
            FReceivedFrames.push_back(std::move(frame));
            CountQueued(bytes, 1);
        }
        FDataReceivedEvent.SetEvent();
    }
    Arrived();
}

void THxWebSocketClient::ProcessDataMessage(std::shared_ptr<const TBytes> payload,
                                            THxWebSocketFrameType frameType, bool final) {
    THxWebSocketMessageType type = FReceiveMessageType;
    uint16_t reply = 0;
    if (frameType == ftClose) {
        type = mtClose;
        const TBytes& p = *payload;
        if (p.size() == 1)
            Refuse(1002, SCloseBodyTooShort);
        if (p.size() >= 2) {
            reply = static_cast<uint16_t>(p[0] << 8 | p[1]);
            if (!ValidReceivedCloseCode(reply))
                Refuse(1002, Format(SInvalidCloseCode, static_cast<int32_t>(reply)));
            if (!ValidUtf8(p.data() + 2, p.size() - 2))
                Refuse(1007, SInvalidUtf8Reason);
        }
    }
    const bool queued = !OnMessage;
    // Closing, the receive path reads on past a full bound to find the server's close
    // frame: deliveries it meets there have no room, as on the Receive road.
    if (!queued && frameType != ftClose) {
        if (frameType == ftContinue && FDroppingMessage) {
            FDroppingMessage = !final;
            return;
        }
        if (frameType != ftContinue && FEventsCallMode == ecAsynchronous && State() != sOpen && QueueFull()) {
            FDroppingMessage = !final;
            return;
        }
    }
    std::unique_ptr<THxWebSocketDataFrame> frame;
    if (queued) {
        frame = std::make_unique<THxWebSocketDataFrame>();
        frame->Data = payload;
        frame->MessageType = type;
        frame->StartOfMessage = frameType != ftContinue;
        frame->EndOfMessage = final;
    }
    if (frameType == ftClose) {
        // Queued before the state moves: a reader that finds the link closing finds
        // the close message already there (with the state moved first, a reader could
        // find the queue still empty and give up on a message that was on its way).
        ProcessCloseMessage(*payload, [&] {
            if (frame)
                QueueFrame(std::move(frame), false);
        });
    } else if (frame) {
        QueueFrame(std::move(frame), frameType == ftContinue);
    }
    if (!queued)
        THxAsyncEvent::Notify(std::make_unique<THxWebSocketOnMessageAsyncEvent>(
                                  FLiveness, payload, type, final, FEventsCallMode == ecAsynchronous),
                              FEventsCallMode);
    if (frameType == ftClose) {
        // The answer echoes a valid code with its reason, and an empty body when the
        // server sent none; it never carries 1005 itself.
        try {
            TLockGuard guard(FStateLock);
            const THxWebSocketState s = State();
            if (s == sCloseReceived) {
                TBytes answer;
                if (reply != 0) {
                    answer.assign(payload->begin(), payload->begin() + 2);
                    const std::string reason = CutReason(std::string(payload->begin() + 2, payload->end()));
                    answer.insert(answer.end(), reason.begin(), reason.end());
                }
                try {
                    InternalSend(answer.data(), static_cast<int32_t>(answer.size()), ftClose, true);
                } catch (...) {
                }
                FState = sClosed;
            }
        } catch (...) {
        }
        FReleasePending = true;
    }
}

void THxWebSocketClient::ProcessControlMessage(const TBytes& payload, THxWebSocketFrameType frameType) {
    THxWebSocketControlMessageType type;
    if (frameType == ftPing) {
        type = cmtPing;
    } else if (frameType == ftPong) {
        type = cmtPong;
        FPongReceivedTick = GetTickCount();
        FPongEvent.SetEvent();
    } else {
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue,
                        "THxWebSocketClient.ProcessControlMessage", "FrameType",
                        std::to_string(static_cast<int>(frameType)));
    }
    if (FEventsCallMode == ecDirectly && OnControlMessage) {
        OnControlMessage(this, type);
    } else {
        {
            TLockGuard guard(FReceiveLock);
            // Only the most recent ones are kept: a flood of pings costs no memory.
            if (FPendingControlMessages.size() >= MaxPendingControlMessages)
                FPendingControlMessages.pop_front();
            FPendingControlMessages.push_back(type);
        }
        if (OnControlMessage)
            DeliverIn<&THxWebSocketClient::CallOnControlMessage>(this, FEventsCallMode);
    }
    if (frameType == ftPing) {
        // After the client's own close frame nothing else may follow it. The state is
        // read and the answer sent under the state lock, which a close takes to send
        // its frame: else a close sent in between made the answer fail as "client
        // closed", an error that ended the link before the server's close came back.
        TLockGuard guard(FStateLock);
        const THxWebSocketState s = State();
        // The receive thread answers each ping before it reads on, so pongs never
        // queue: a server that reads nothing holds the reader back, and the write's
        // time-out ends the link.
        if (s == sOpen || s == sCloseReceived)
            InternalSend(payload.data(), static_cast<int32_t>(payload.size()), ftPong, true);
    }
}

bool THxWebSocketClient::WaitForArrival(uint64_t seen, int64_t deadline) {
    std::unique_lock<std::mutex> lock(FArrivalLock);
    const auto arrived = [&] { return FArrivals != seen; };
    if (deadline < 0) {
        FArrivalCond.wait(lock, arrived);
        return true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0)
        return arrived();
    return FArrivalCond.wait_for(lock, std::chrono::milliseconds(left), arrived);
}

int32_t THxWebSocketClient::Receive(TBytes& buffer, int32_t offset, int32_t count,
                                    THxWebSocketMessageType& messageType, bool& endOfMessage) {
    if (offset < 0 || static_cast<size_t>(offset) > buffer.size())
        InvalidArgument("Offset");
    if (count < 0 || static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
        InvalidArgument("Count");
    return Receive(count > 0 ? buffer.data() + offset : nullptr, count, messageType, endOfMessage);
}

bool THxWebSocketClient::MayReceive() const {
    const THxWebSocketState s = State();
    return s == sOpen || s == sCloseSent;
}

void THxWebSocketClient::DropQueued(size_t count) {
    for (size_t i = 0; i < count && !FReceivedFrames.empty(); ++i) {
        const int64_t bytes = FReceivedFrames.front()->Length() + QueuedMessageOverhead;
        FReceivedFrames.pop_front();
        CountQueued(-bytes, -1);
    }
    if (FReceivedFrames.empty())
        FDataReceivedEvent.ResetEvent();
}

void THxWebSocketClient::AfterCloseMessage(THxWebSocketMessageType messageType) {
    // The receive path queues the close frame under StateLock and moves the state
    // before it lets go: once the lock is had, State() tells what the message did.
    if (messageType == mtClose) {
        TLockGuard guard(FStateLock);
    }
}

int32_t THxWebSocketClient::Receive(uint8_t* data, int32_t count, THxWebSocketMessageType& messageType,
                                    bool& endOfMessage) {
    if (!FConnection)
        throw WebSocketException(SClientClosed);
    if (OnMessage)
        throw WebSocketException(SCallingReceiveProhibited);
    if (count < 0)
        InvalidArgument("Count");
    if (data == nullptr && count > 0)
        InvalidArgument("Data");
    endOfMessage = false;
    int32_t result = 0;
    if (MayReceive()) {
        const int32_t wait = WaitMs();
        if (FDataReceivedEvent.WaitFor(wait < 0 ? INFINITE : static_cast<uint32_t>(wait)) != wrSignaled)
            return 0;
    }
    {
        TLockGuard guard(FReceiveLock);
        if (FReceivedFrames.empty())
            throw WebSocketException(SNoMessage);
        if (count == 0) {
            messageType = FReceivedFrames.front()->MessageType;
            return 0;
        }
        bool took = false;
        while (count > 0 && !endOfMessage && !FReceivedFrames.empty()) {
            THxWebSocketDataFrame& f = *FReceivedFrames.front();
            // The message taken so far ended with the link (a close frame came before
            // its last fragment): what follows is another message.
            if (took && f.StartOfMessage)
                break;
            messageType = f.MessageType;
            const int32_t left = f.Length() - f.Offset;
            int32_t n;
            if (count < left) {
                n = count;
                std::memcpy(data, f.Data->data() + f.Offset, static_cast<size_t>(n));
                f.Offset += n;
                f.PartlyRead = true;
            } else {
                n = left;
                endOfMessage = f.EndOfMessage;
                if (n > 0)
                    std::memcpy(data, f.Data->data() + f.Offset, static_cast<size_t>(n));
                DropQueued(1);
                took = true;
            }
            result += n;
            data += n;
            count -= n;
        }
    }
    if (endOfMessage)
        AfterCloseMessage(messageType);
    if (result > 0)
        ReadHeldAhead();
    return result;
}

size_t THxWebSocketClient::TakeWholeMessage(std::unique_lock<TCriticalSection>& lock, int32_t timeoutMs,
                                            int64_t& total) {
    if (!FConnection)
        throw WebSocketException(SClientClosed);
    if (OnMessage)
        throw WebSocketException(SCallingReceiveProhibited);
    // One deadline for the whole message: a server that sends its frames one by one,
    // each just inside the time-out, cannot stretch the wait.
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    if (MayReceive() && FDataReceivedEvent.WaitFor(MsLeft(deadline)) != wrSignaled)
        throw WebSocketException(FormatArgs, SNotEnoughData, timeoutMs);
    lock.lock();
    for (;;) {
        // The state is read before the queue: a frame queued after the read is seen by
        // the scan or wakes the wait below.
        const bool mayReceive = MayReceive();
        uint64_t seen;
        {
            std::lock_guard<std::mutex> arrivalGuard(FArrivalLock);
            seen = FArrivals;
        }
        if (FReceivedFrames.empty() && !mayReceive)
            throw WebSocketException(SNoMessage);
        // A message Receive has begun to hand out is never passed off as whole: its rest
        // is the rest, which only Receive can say. Nothing is taken, so the caller can.
        if (!FReceivedFrames.empty() &&
            (!FReceivedFrames.front()->StartOfMessage || FReceivedFrames.front()->PartlyRead))
            throw WebSocketException(SMessagePartlyRead);
        size_t cut = FReceivedFrames.size();
        total = 0;
        for (size_t i = 0; i < FReceivedFrames.size(); ++i) {
            const THxWebSocketDataFrame& f = *FReceivedFrames[i];
            if (i > 0 && f.StartOfMessage) {
                cut = i;
                break;
            }
            total += f.Length() - f.Offset;
            if (f.EndOfMessage)
                return i;
        }
        // Frames of an unfinished message, then another message (the server's close
        // frame) or the end of the link: the rest never comes. Handing the part out as
        // a whole message would pass off a fragment as the message; it is dropped, so
        // the next call reads what follows.
        const bool endedByLink = cut == FReceivedFrames.size() && !mayReceive;
        if (cut < FReceivedFrames.size() || endedByLink) {
            DropQueued(cut);
            // Fragments still on their way (the receive thread may be inside one when
            // the application aborts the link) go the same way.
            FDroppingCutMessage = endedByLink;
            throw WebSocketException(FormatArgs, SMessageCut, static_cast<int32_t>(total));
        }
        // Nothing or only part of the message yet: wait for the next frame (queued
        // frames keep DataReceivedEvent set, so it cannot tell).
        lock.unlock();
        const bool arrived = WaitForArrival(seen, deadline);
        lock.lock();
        if (!arrived)
            throw WebSocketException(FormatArgs, SNotEnoughData, timeoutMs);
    }
}

void THxWebSocketClient::ReceiveMessage(TStream* stream, THxWebSocketMessageType& messageType) {
    ReceiveMessage(stream, WaitMs(), messageType);
}

void THxWebSocketClient::ReceiveMessage(TStream* stream, int32_t timeoutMs,
                                        THxWebSocketMessageType& messageType) {
    {
        std::unique_lock<TCriticalSection> lock(FReceiveLock, std::defer_lock);
        int64_t total = 0;
        const size_t last = TakeWholeMessage(lock, timeoutMs, total);
        // Written before anything is taken off the queue: a stream that fails keeps
        // the message queued for the next call.
        for (size_t i = 0; i <= last; ++i) {
            const THxWebSocketDataFrame& f = *FReceivedFrames[i];
            const int32_t left = f.Length() - f.Offset;
            if (left > 0)
                stream->WriteBuffer(f.Data->data() + f.Offset, left);
        }
        messageType = FReceivedFrames[last]->MessageType;
        DropQueued(last + 1);
    }
    AfterCloseMessage(messageType);
    ReadHeldAhead();
}

void THxWebSocketClient::ReceiveMessage(TBytes& data, THxWebSocketMessageType& messageType) {
    ReceiveMessage(data, WaitMs(), messageType);
}

void THxWebSocketClient::ReceiveMessage(TBytes& data, int32_t timeoutMs,
                                        THxWebSocketMessageType& messageType) {
    data.clear();
    {
        std::unique_lock<TCriticalSection> lock(FReceiveLock, std::defer_lock);
        int64_t total = 0;
        const size_t last = TakeWholeMessage(lock, timeoutMs, total);
        data.resize(static_cast<size_t>(total));
        size_t at = 0;
        for (size_t i = 0; i <= last; ++i) {
            const THxWebSocketDataFrame& f = *FReceivedFrames[i];
            const int32_t left = f.Length() - f.Offset;
            if (left > 0)
                std::memcpy(data.data() + at, f.Data->data() + f.Offset, static_cast<size_t>(left));
            at += static_cast<size_t>(left);
        }
        messageType = FReceivedFrames[last]->MessageType;
        DropQueued(last + 1);
    }
    AfterCloseMessage(messageType);
    ReadHeldAhead();
}

// ---- utils

THxWebSocketClient* THxWebSocketClientUtils::GetOwnerClient(const TObject* obj) {
    if (auto* o = dynamic_cast<const THxWebSocketClientOptions*>(obj))
        return o->Owner();
    if (auto* o = dynamic_cast<const THxHeartBeatOptions*>(obj))
        return o->Owner();
    if (auto* o = dynamic_cast<const THxWatchDogOptions*>(obj))
        return o->Owner();
    return nullptr;
}

// ---- unit

void THxWebSocketClient::RegisterProperties() {
    const TTypeInfo* ipVersion = EnumTypeInfo("TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"});
    const TTypeInfo* callMode =
        EnumTypeInfo("THxEventCallMode", {"ecAsynchronous", "ecSynchronous", "ecDirectly"});
    using TOptions = THxWebSocketClientOptions;
    RegisterClass<TOptions, TPersistent>([ipVersion](TClassBuilder<TOptions>& b) {
        b.Property("IPVersion", &TOptions::IPVersion, &TOptions::SetIPVersion, ipVersion).Default = ivIPv4;
        b.Property("ReadWriteTimeout", &TOptions::ReadWriteTimeout, &TOptions::SetReadWriteTimeout).Default =
            30;
        b.Property("Origin", &TOptions::Origin, &TOptions::SetOrigin);
        b.Property("SubProtocols", &TOptions::SubProtocols, &TOptions::SetSubProtocols);
        b.Property("Extensions", &TOptions::Extensions, &TOptions::SetExtensions);
        b.Property("Cookies", &TOptions::Cookies, &TOptions::SetCookies);
        b.Property("UserAgent", &TOptions::UserAgent, &TOptions::SetUserAgent);
        b.Property("MaxFragmentSize", &TOptions::MaxFragmentSize, &TOptions::SetMaxFragmentSize).Default = 0;
        b.Property("MaxMessageSize", &TOptions::MaxMessageSize, &TOptions::SetMaxMessageSize).Default =
            TOptions::DefaultMaxMessageSize;
        b.DefineProperties([](TObject* instance, TFiler& filer) {
            auto* self = static_cast<TOptions*>(instance);
            filer.DefineProperty(
                "RequestHeadersText", [self](const std::string& text) { self->SetRequestHeadersText(text); },
                [self] { return self->RequestHeadersText(); }, self->RequestHeaders()->GetCount() > 0);
        });
    });
    RegisterClass<THxHeartBeatOptions, TPersistent>([](TClassBuilder<THxHeartBeatOptions>& b) {
        b.Property("Enabled", &THxHeartBeatOptions::Enabled, &THxHeartBeatOptions::SetEnabled).Default = 0;
        b.Property("Interval", &THxHeartBeatOptions::Interval, &THxHeartBeatOptions::SetInterval).Default =
            15;
        b.Property("Timeout", &THxHeartBeatOptions::Timeout, &THxHeartBeatOptions::SetTimeout).Default = 120;
    });
    RegisterClass<THxWatchDogOptions, TPersistent>([](TClassBuilder<THxWatchDogOptions>& b) {
        b.Property("Enabled", &THxWatchDogOptions::Enabled, &THxWatchDogOptions::SetEnabled).Default = 0;
        b.Property("Attempts", &THxWatchDogOptions::Attempts, &THxWatchDogOptions::SetAttempts).Default = 0;
        b.Property("Interval", &THxWatchDogOptions::Interval, &THxWatchDogOptions::SetInterval).Default = -1;
    });
    RegisterClass<THxWebSocketClient, TComponent>([callMode](TClassBuilder<THxWebSocketClient>& b) {
        b.Property("RequestUri", &THxWebSocketClient::RequestUri, &THxWebSocketClient::SetRequestUri);
        b.Field("Options", &THxWebSocketClient::FOptions);
        b.Field("HeartBeatOptions", &THxWebSocketClient::FHeartBeatOptions);
        b.Field("WatchDogOptions", &THxWebSocketClient::FWatchDogOptions);
        b.Property("EventsCallMode", &THxWebSocketClient::EventsCallMode,
                   &THxWebSocketClient::SetEventsCallMode, callMode)
            .Default = ecAsynchronous;
    });
}

void HxWebSocketClientInitialize() {
    RegisterExceptionCloner(WebSocketException::StaticClassName(), [](const Exception& e) {
        return std::unique_ptr<Exception>(std::make_unique<WebSocketException>(e.Message()));
    });
    THxWebSocketClient::RegisterProperties();
}

void HxWebSocketClientFinalize() {
    UnregisterExceptionCloner(WebSocketException::StaticClassName());
}

} // namespace tessaly
