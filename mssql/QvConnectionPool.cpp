#include "mssql/QvConnectionPool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/RtlAssert.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

template <class T> bool SameOptions(const T* a, const T* b, bool& equal) {
    if (a == nullptr && b == nullptr)
        return true;
    if (a == nullptr || b == nullptr) {
        equal = false;
        return false;
    }
    equal = a->Equals(b);
    return equal;
}

[[noreturn]] void RaiseInvalidValue(const char* what, const std::string& value) {
    throw Exception(FormatArgs, QvAccessConsts::SInternalErrorInvalidValue,
                    std::string("TQvConnectionParameters.SetProp"), std::string(what), value);
}

uint8_t EnumValue(const Variant& value, int32_t count) {
    const int32_t v = value.AsInteger();
    if (v < 0 || v >= count)
        RaiseInvalidValue("Value", IntToStr(v));
    return static_cast<uint8_t>(v);
}

std::atomic<TPoolClock> GPoolClock{&GetTickCount};

TCriticalSection* PoolManagersLock = nullptr;
std::vector<TQvConnectionPoolManager*>* PoolManagers = nullptr;

TCriticalSection& ManagersLock() {
    Assert(PoolManagersLock != nullptr, "QvConnectionPool");
    return *PoolManagersLock;
}

} // namespace

std::function<void()> BeginBusyHook;
std::function<void()> EndBusyHook;
std::atomic<uint32_t> PoolWaitTimeout{30000};
std::atomic<uint32_t> PoolClearTimeout{5000};

TPoolClock SetPoolClock(TPoolClock clock) {
    return GPoolClock.exchange(clock != nullptr ? clock : &GetTickCount);
}

uint32_t PoolTickCount() {
    return GPoolClock.load()();
}

// ---------------------------------------------------------------------------
// TQvConnectionParameters

void TQvConnectionParameters::CreateOptions() {
    if (FSslOptions)
        return;
    FSslOptions = std::make_unique<TSSLOptions>();
    FHttpOptions = std::make_unique<THttpOptions>();
    FProxyOptions = std::make_unique<TProxyOptions>();
}

void TQvConnectionParameters::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<TQvConnectionParameters*>(dest);
    if (d == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->PoolId = PoolId;
    d->ConnectionString = ConnectionString;
    d->MinPoolSize = MinPoolSize;
    d->MaxPoolSize = MaxPoolSize;
    d->Username = Username;
    d->Password = Password;
    d->Server = Server;
    d->ConnectionLifeTime = ConnectionLifeTime;
    d->Validate = Validate;
    d->IOHandler = IOHandler;
    if (d->FSslOptions)
        d->FSslOptions->Assign(FSslOptions.get());
    if (d->FHttpOptions)
        d->FHttpOptions->Assign(FHttpOptions.get());
    if (d->FProxyOptions)
        d->FProxyOptions->Assign(FProxyOptions.get());
}

bool TQvConnectionParameters::IsEqual(const TQvConnectionParameters* other) const {
    if (other == nullptr)
        return false;
    bool equal = PoolId == other->PoolId && ConnectionString == other->ConnectionString &&
                 MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
                 ConnectionLifeTime == other->ConnectionLifeTime &&
                 SameTextAscii(Username, other->Username) && SameTextAscii(Server, other->Server) &&
                 Password == other->Password && Validate == other->Validate && IOHandler == other->IOHandler;
    if (!equal)
        return false;
    return SameOptions(FSslOptions.get(), other->FSslOptions.get(), equal) &&
           SameOptions(FHttpOptions.get(), other->FHttpOptions.get(), equal) &&
           SameOptions(FProxyOptions.get(), other->FProxyOptions.get(), equal) && equal;
}

void TQvConnectionParameters::ConnectionParamsToString(std::string& text) const {
    text = "Username=" + Username + "\rServer=" + Server + "\r";
}

void TQvConnectionParameters::PoolParamsToString(std::string& text) const {
    text = Format("PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=", PoolId,
                  MinPoolSize, MaxPoolSize, ConnectionLifeTime) +
           (Validate ? "True" : "False") + "\r";
}

void TQvConnectionParameters::AsString(std::string& text) const {
    std::string pool;
    ConnectionParamsToString(text);
    PoolParamsToString(pool);
    text += pool;
}

bool TQvConnectionParameters::SetProp(int32_t prop, const Variant& value) {
    const bool http = prop >= propUseHttp && prop <= propHttpTrustServerCertificate;
    const bool proxy = prop >= propProxyHostName && prop <= propProxyUseSystemSettings;
    const bool ssl = (prop >= propSSLCA && prop <= propSSLCipher) || prop == propSSLKeyPassword;
    if (!http && !proxy && !ssl)
        RaiseInvalidValue("Prop", IntToStr(prop));
    // Writing needs the option objects; without them there is nowhere to keep it.
    if (!FSslOptions)
        RaiseInvalidValue("Options", "not created");
    switch (prop) {
    case propUseHttp:
        FHttpOptions->SetEnabled(value.AsBoolean());
        break;
    case propHttpUrl:
        FHttpOptions->SetUrl(value.AsString());
        break;
    case propHttpUserName:
        FHttpOptions->SetUsername(value.AsString());
        break;
    case propHttpPassword:
        FHttpOptions->SetPassword(value.AsString());
        break;
    case propHttpToken:
        FHttpOptions->SetToken(value.AsString());
        break;
    case propHttpAuthenticationType:
        FHttpOptions->SetAuthenticationType(static_cast<THttpAuthenticationType>(EnumValue(value, 2)));
        break;
    case propHttpTrustServerCertificate:
        FHttpOptions->SetTrustServerCertificate(value.AsBoolean());
        break;
    case propProxyHostName:
        FProxyOptions->SetHostname(value.AsString());
        break;
    case propProxyPort:
        FProxyOptions->SetPort(value.AsInteger());
        break;
    case propProxyUserName:
        FProxyOptions->SetUsername(value.AsString());
        break;
    case propProxyPassword:
        FProxyOptions->SetPassword(value.AsString());
        break;
    case propProxySocksVersion:
        FProxyOptions->SetSocksVersion(static_cast<TQvSocksVersion>(EnumValue(value, 3)));
        break;
    case propProxyResolveDNS:
        FProxyOptions->SetResolveDNS(value.AsBoolean());
        break;
    case propProxyUseSystemSettings:
        FProxyOptions->SetUseSystemSettings(value.AsBoolean());
        break;
    case propSSLCA:
        FSslOptions->SetCA(value.AsString());
        break;
    case propSSLCert:
        FSslOptions->SetCert(value.AsString());
        break;
    case propSSLKey:
        FSslOptions->SetKey(value.AsString());
        break;
    case propSSLCipher:
        FSslOptions->SetCipher(value.AsString());
        break;
    case propSSLKeyPassword:
        FSslOptions->SetKeyPassword(value.AsString());
        break;
    default:
        RaiseInvalidValue("Prop", IntToStr(prop));
    }
    return true;
}

// ---------------------------------------------------------------------------
// TQvConnectionPool

TQvConnectionPool::TQvConnectionPool(TQvConnectionPoolManager* manager,
                                     const TQvConnectionParameters& parameters)
    : FConnectionParameters(parameters.Create()), FManager(manager) {
    FConnectionParameters->Assign(&parameters);
    if (FConnectionParameters->MaxPoolSize <= 0)
        FNotFullEvent.ResetEvent();
}

TQvConnectionPool::~TQvConnectionPool() = default;

bool TQvConnectionPool::PutConnection(TQvConnection* connection) {
    if (TQvConnectionPoolManager* manager = Manager())
        connection = manager->ReturnedConnection(connection);
    return InternalPutConnection(connection);
}

int32_t TQvConnectionPool::GetTotalConnectionsCount() {
    return UsedCount();
}

int32_t TQvConnectionPool::UsedCount() {
    TLockGuard guard(FUsedLock);
    return FUsedCount;
}

int32_t TQvConnectionPool::RefCountLocked() {
    TLockGuard guard(FUsedLock);
    return FRefCount;
}

void TQvConnectionPool::IncUsedCountLocked() {
    ++FUsedCount;
    if (FUsedCount >= FConnectionParameters->MaxPoolSize && !FIsOverflow)
        FNotFullEvent.ResetEvent();
}

// The last touch of the pool: a detached pool may free itself here.
void TQvConnectionPool::ReleaseUsed() {
    bool done;
    {
        TLockGuard guard(FUsedLock);
        --FUsedCount;
        if (FIsOverflow || FUsedCount < FConnectionParameters->MaxPoolSize)
            FNotFullEvent.SetEvent();
        done = OrphanDoneLocked();
    }
    if (done)
        delete this;
}

void TQvConnectionPool::AddRef() {
    TLockGuard guard(FUsedLock);
    ++FRefCount;
}

void TQvConnectionPool::ReleaseRef() {
    bool done;
    {
        TLockGuard guard(FUsedLock);
        --FRefCount;
        done = OrphanDoneLocked();
    }
    if (done)
        delete this;
}

// The pool leaves its manager while connections or takes still hold it: idle
// connections go now, and every connection that comes back is freed.
void TQvConnectionPool::Detach() {
    {
        TLockGuard guard(FUsedLock);
        FDetached = true;
        FManager.store(nullptr, std::memory_order_release);
    }
    Clear();
    bool done;
    {
        TLockGuard guard(FUsedLock);
        done = OrphanDoneLocked();
    }
    if (done)
        delete this;
}

// ---------------------------------------------------------------------------
// TQvLocalConnectionPool

TQvLocalConnectionPool::TQvLocalConnectionPool(TQvConnectionPoolManager* manager,
                                               const TQvConnectionParameters& parameters)
    : TQvConnectionPool(manager, parameters) {
    const size_t size = static_cast<size_t>(std::max(FConnectionParameters->MaxPoolSize, 0));
    FConnections.assign(size, nullptr);
    FStamps.assign(size, 0);
}

TQvLocalConnectionPool::~TQvLocalConnectionPool() {
    Clear();
}

TQvLocalConnectionPool::TConnectorClass TQvLocalConnectionPool::GetConnectorClass() {
    throw Exception(FormatArgs, QvAccessConsts::SFunctionMustBeOverriden,
                    std::string("TQvLocalConnectionPool.GetConnectorClass"));
}

TQvConnection* TQvLocalConnectionPool::CreateNewConnector() {
    TConnectorClass cls = GetConnectorClass();
    std::unique_ptr<TQvConnection> connection = cls();
    InitConnection(connection.get());
    return connection.release();
}

void TQvLocalConnectionPool::InitConnection(TQvConnection* connection) {
    const TQvConnectionParameters& p = *FConnectionParameters;
    connection->SetServer(p.Server);
    connection->SetUsername(p.Username);
    connection->SetPassword(p.Password);
    SetConnectionProps(connection);
}

void TQvLocalConnectionPool::SetConnectionProps(TQvConnection* connection) {
    const TQvConnectionParameters& p = *FConnectionParameters;
    connection->SetIOHandler(p.IOHandler);
    const TSSLOptions* ssl = p.SslOptions();
    const THttpOptions* http = p.HttpOptions();
    const TProxyOptions* proxy = p.ProxyOptions();
    if (ssl == nullptr || http == nullptr || proxy == nullptr)
        return;
    connection->SetProp(propSSLCipher, Variant(ssl->Cipher()));
    connection->SetProp(propSSLCA, Variant(ssl->CA()));
    connection->SetProp(propSSLKey, Variant(ssl->Key()));
    connection->SetProp(propSSLKeyPassword, Variant(ssl->KeyPassword()));
    connection->SetProp(propSSLCert, Variant(ssl->Cert()));
    connection->SetProp(propUseHttp, Variant(http->Enabled()));
    connection->SetProp(propHttpUrl, Variant(http->Url()));
    connection->SetProp(propHttpUserName, Variant(http->Username()));
    connection->SetProp(propHttpPassword, Variant(http->Password()));
    connection->SetProp(propHttpToken, Variant(http->Token()));
    connection->SetProp(propHttpAuthenticationType,
                        Variant(static_cast<int32_t>(http->AuthenticationType())));
    connection->SetProp(propHttpTrustServerCertificate, Variant(http->TrustServerCertificate()));
    connection->SetProp(propProxyHostName, Variant(proxy->Hostname()));
    connection->SetProp(propProxyPort, Variant(proxy->Port()));
    connection->SetProp(propProxyUserName, Variant(proxy->Username()));
    connection->SetProp(propProxyPassword, Variant(proxy->Password()));
    connection->SetProp(propProxySocksVersion, Variant(static_cast<int32_t>(proxy->SocksVersion())));
    connection->SetProp(propProxyResolveDNS, Variant(proxy->ResolveDNS()));
    connection->SetProp(propProxyUseSystemSettings, Variant(proxy->UseSystemSettings()));
}

void TQvLocalConnectionPool::OpenConnection(TQvConnection* connection) {
    if (BeginBusyHook)
        BeginBusyHook();
    try {
        connection->Connect("");
    } catch (...) {
        FreeConnection(connection, false);
        if (EndBusyHook)
            EndBusyHook();
        throw;
    }
    if (EndBusyHook)
        EndBusyHook();
}

TQvConnection* TQvLocalConnectionPool::InternalGetConnection(uint64_t deadline) {
    TQvConnection* connection = nullptr;
    int32_t stamp = 0;
    bool idle;
    {
        // The take lock covers the place and the idle session only. Judging that session
        // and logging in anew wait on a server, and another take of this pool (another
        // idle session, perhaps another server's answer) must not wait behind them.
        // Where a take waits for a place under it, the others' wait for the lock is part
        // of their own bounded wait for a place: one limit from the take's start.
        const uint64_t start = GetMonotonicTickCount64();
        if (FTakeLock.WaitFor(FIsOverflow ? INFINITE : PoolWaitTimeout.load()) != wrSignaled)
            throw Exception(QvConnectionPoolConsts::SMaxConnectionsReached);
        struct TGiveBack {
            TEvent& Lock;
            ~TGiveBack() { Lock.SetEvent(); }
        } take{FTakeLock};
        ReservePlace(start);
        idle = TakeIdleConnection(connection, stamp, false);
    }
    if (idle) {
        const int32_t version = connection->PoolVersion();
        // A session known to be dead (its stream ended while it sat idle, a reply left
        // it out of step) is never handed out, whether or not the pool validates. The
        // look and the check end by the connect's deadline as well as by their own
        // bounds, so a session that fails them leaves the login what is left of it (or
        // nothing: that login then fails at once with the connect's time-out).
        if (deadline != 0)
            SetConnectDeadline(connection, deadline);
        const bool usable =
            version >= ResetVersion() && SessionUsable(connection) &&
            (!(FConnectionParameters->Validate || version < Version()) || CheckConnection(connection));
        if (deadline != 0)
            SetConnectDeadline(connection, 0);
        if (!usable)
            FreeConnection(connection, true);
    }
    if (connection == nullptr) {
        try {
            connection = CreateNewConnector();
        } catch (...) {
            ReleaseUsed();
            throw;
        }
        if (connection != nullptr) {
            if (deadline != 0)
                SetConnectDeadline(connection, deadline);
            OpenConnection(connection);
        }
    } else {
        connection->SetTakenFromPool(true);
    }
    if (connection != nullptr) {
        connection->SetPool(this);
        connection->SetPoolVersion(Version());
    }
    return connection;
}

void TQvLocalConnectionPool::ReservePlace(uint64_t start) {
    const int32_t maxSize = FConnectionParameters->MaxPoolSize;
    if (FIsOverflow) {
        TLockGuard guard(FUsedLock);
        IncUsedCountLocked();
        return;
    }
    // A bounded wait for a place: returns signal the event, and the take lock keeps
    // other takes out meanwhile. Only other callers' returns are waited for here.
    const uint64_t timeout = PoolWaitTimeout.load();
    for (;;) {
        {
            TLockGuard guard(FUsedLock);
            if (FUsedCount < maxSize) {
                IncUsedCountLocked();
                return;
            }
        }
        const uint64_t waited = GetMonotonicTickCount64() - start;
        if (maxSize <= 0 || waited >= timeout)
            throw Exception(QvConnectionPoolConsts::SMaxConnectionsReached);
        FNotFullEvent.WaitFor(static_cast<uint32_t>(std::min<uint64_t>(timeout - waited, 1000)));
    }
}

bool TQvLocalConnectionPool::TakeIdleConnection(TQvConnection*& connection, int32_t& stamp, bool counted) {
    connection = nullptr;
    TLockGuard idle(FIdleLock);
    std::unique_lock<TCriticalSection> used(FUsedLock, std::defer_lock);
    if (counted) {
        used.lock();
        if (FUsedCount >= FConnectionParameters->MaxPoolSize)
            return false;
    }
    if (FIdleCount <= 0)
        return false;
    const int32_t size = static_cast<int32_t>(FConnections.size());
    connection = FConnections[FHead];
    FConnections[FHead] = nullptr;
    stamp = FStamps[FHead];
    FHead = FHead + 1 == size ? 0 : FHead + 1;
    --FIdleCount;
    if (counted)
        IncUsedCountLocked();
    return true;
}

// The capacity test and the append are one step under IdleLock, so a return and a
// sweep putting a connection back cannot both fill the last slot.
bool TQvLocalConnectionPool::AddIdleConnection(TQvConnection* connection, int32_t stamp) {
    TLockGuard idle(FIdleLock);
    const int32_t size = static_cast<int32_t>(FConnections.size());
    {
        TLockGuard used(FUsedLock);
        if (FIdleCount >= size || Detached())
            return false;
    }
    FConnections[FTail] = connection;
    FStamps[FTail] = stamp;
    FTail = FTail + 1 == size ? 0 : FTail + 1;
    ++FIdleCount;
    TLockGuard used(FUsedLock);
    --FUsedCount;
    FNotFullEvent.SetEvent();
    return true;
}

void TQvLocalConnectionPool::FreeConnection(TQvConnection*& connection, bool internal) {
    try {
        connection->Disconnect();
    } catch (...) {
    }
    try {
        delete connection;
    } catch (...) {
    }
    connection = nullptr;
    if (!internal)
        ReleaseUsed();
}

// A connection that cannot take it keeps the bounds of its own: a check's, a Connection
// Timeout from the login's start.
void TQvLocalConnectionPool::SetConnectDeadline(TQvConnection* connection, uint64_t deadline) noexcept {
    try {
        connection->SetProp(propConnectDeadline, Variant(int64_t(deadline)));
    } catch (...) {
    }
}

bool TQvLocalConnectionPool::IsWithinLifetime(const TQvConnection* connection) const {
    const int32_t lifetime = FConnectionParameters->ConnectionLifeTime;
    if (lifetime == 0)
        return true;
    const uint32_t age = PoolTickCount() - connection->ConnectTime();
    return age <= static_cast<uint32_t>(lifetime);
}

bool TQvLocalConnectionPool::CheckConnection(TQvConnection* connection) {
    bool ok = false;
    try {
        ok = connection->CheckIsValid();
    } catch (...) {
        ok = false;
    }
    connection->SetPoolVersion(Version());
    return ok;
}

int32_t TQvLocalConnectionPool::NextStamp() {
    TLockGuard guard(FCounterLock);
    return ++FPutCounter;
}

int32_t TQvLocalConnectionPool::PutCounter() {
    TLockGuard guard(FCounterLock);
    return FPutCounter;
}

int32_t TQvLocalConnectionPool::IdleCount() {
    TLockGuard guard(FIdleLock);
    return FIdleCount;
}

bool TQvLocalConnectionPool::HeadIsAt(int32_t slot) {
    TLockGuard guard(FIdleLock);
    return FHead == slot;
}

bool TQvLocalConnectionPool::InternalPutConnection(TQvConnection* connection) {
    Assert(connection->Pool() == this, "QvConnectionPool");
    connection->SetPool(nullptr);
    // A connection that never connected (the caller's own connect failed after an
    // overflow take) is freed, which also gives back the count of that take.
    const int32_t version = connection->PoolVersion();
    // A session whose stream failed or whose replies are out of step still counts as
    // connected until it is ended: it is freed here, never kept for another caller.
    const bool keep = connection->SessionUsable() && IsWithinLifetime(connection) && connection->IsValid() &&
                      version >= ResetVersion() && (version >= Version() || CheckConnection(connection));
    if (keep && AddIdleConnection(connection, NextStamp()))
        return true;
    FreeConnection(connection, false);
    return false;
}

int32_t TQvLocalConnectionPool::GetTotalConnectionsCount() {
    TLockGuard idle(FIdleLock);
    TLockGuard used(FUsedLock);
    return FIdleCount + FUsedCount;
}

void TQvLocalConnectionPool::Clear() {
    // Uncounted: an overflow pool with many connections out must still empty its ring.
    TQvConnection* connection = nullptr;
    int32_t stamp = 0;
    while (TakeIdleConnection(connection, stamp, false))
        FreeConnection(connection, true);
}

void TQvLocalConnectionPool::Reset() {
    ++FVersion;
    ++FResetVersion;
}

void TQvLocalConnectionPool::Invalidate() {
    ++FVersion;
}

namespace {

// An idle session a sweep took out: what the rules ask of it (nothing, so it stays; the
// session's own look at its stream; or that and a round trip), and the outcome.
struct TSwept {
    TQvConnection* Connection;
    int32_t Stamp;
    bool Look;
    bool RoundTrip;
    bool Stays;
};

} // namespace

void TQvConnectionPool::SweepInto(TSweepBatch&) {
    Validate();
}

void TQvLocalConnectionPool::Validate() {
    TSweepBatch batch;
    SweepInto(batch);
    batch.Run();
}

// One sweep of the pool. The idle sessions present when it begins are taken out first
// (counted, so a pool that is not an overflow pool never hands out more than its size
// meanwhile); the ones the rules say to test are tested by the batch, together with the
// other pools' and with no lock of the pool held: each test waits on a server for a bound
// of its own, and neither a take of this pool nor any other pool waits for them. Then they
// go back or are freed.
void TQvLocalConnectionPool::SweepInto(TSweepBatch& batch) {
    auto swept = std::make_shared<std::vector<TSwept>>();
    const int32_t v1 = FStatistics[0];
    const int32_t v8 = FStatistics[7];
    for (int k = 7; k >= 1; --k)
        FStatistics[k] = FStatistics[k - 1];
    FStatistics[0] = PutCounter();
    const int32_t n = (FSurplus + 6) / 8;
    const int32_t minSize = FConnectionParameters->MinPoolSize;
    int32_t stopAt;
    {
        TLockGuard guard(FIdleLock);
        FSurplus = FIdleCount - minSize - n;
        stopAt = FTail;
    }
    TQvConnection* connection = nullptr;
    int32_t stamp = 0;
    while (!HeadIsAt(stopAt) && TakeIdleConnection(connection, stamp, true)) {
        const int32_t version = connection->PoolVersion();
        TSwept item{connection, stamp, false, false, false};
        if (stamp > v8 && IsWithinLifetime(connection) && version >= ResetVersion()) {
            item.Look = true;
            item.RoundTrip = !(stamp > v1 && version >= Version());
        }
        try {
            swept->push_back(item);
        } catch (...) {
            // No room to keep it in mind: it goes, and the sweep works on what it has.
            FreeConnection(connection, false);
            break;
        }
    }
    auto check = [this, swept, &batch](size_t i) {
        TSwept& item = (*swept)[i];
        // A sweep stopped for its manager's end waits on no server: what goes back is
        // ended by the clear that follows.
        if (batch.Stopped())
            item.Stays = item.Look;
        else
            item.Stays = item.Look && SessionUsable(item.Connection) &&
                         (!item.RoundTrip || CheckConnection(item.Connection));
        // A session that goes is ended here too, beside the others' tests.
        if (!item.Stays)
            FreeConnection(item.Connection, false);
    };
    auto finish = [this, swept, minSize, n] {
        TQvConnection* connection = nullptr;
        int32_t stamp = 0;
        int32_t freed = 0;
        for (TSwept& item : *swept) {
            if (!item.Stays) {
                ++freed;
                continue;
            }
            stamp = item.Stamp;
            if (minSize > 0)
                stamp = NextStamp();
            if (AddIdleConnection(item.Connection, stamp))
                continue;
            FreeConnection(item.Connection, false);
            ++freed;
        }
        for (int32_t i = freed; i < n; ++i) {
            if (!TakeIdleConnection(connection, stamp, true))
                break;
            FreeConnection(connection, false);
        }
    };
    const size_t count = swept->size();
    try {
        batch.Add(count, check, finish);
    } catch (...) {
        // No room in the batch: this pool's checks run here, on their own.
        RunChecks(count, check);
        finish();
    }
}

bool TQvLocalConnectionPool::SessionUsable(TQvConnection* connection) noexcept {
    try {
        return connection->SessionUsable();
    } catch (...) {
        return false;
    }
}

void TQvLocalConnectionPool::RunChecks(size_t count, const std::function<void(size_t)>& check) {
    if (count == 0)
        return;
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            check(i);
    };
    // The calling thread is one of the checkers; a thread that cannot be started leaves
    // its share to the others.
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    const size_t extra = std::min(count, MaxParallelChecks) - 1;
    for (size_t i = 0; i < extra; ++i) {
        try {
            threads.reserve(extra);
            auto thread =
                std::make_unique<TAnonymousThread>([&](TAnonymousThread&) { work(); }, CheckStackSize);
            thread->Start();
            threads.push_back(std::move(thread));
        } catch (...) {
            break;
        }
    }
    work();
    // Each check has its own bound, so these joins end.
    threads.clear();
}

// ---------------------------------------------------------------------------
// TSweepBatch

void TSweepBatch::Add(size_t count, std::function<void(size_t)> check, std::function<void()> finish) {
    FParts.reserve(FParts.size() + 1);
    auto part = std::make_unique<TPart>();
    part->First = FTotal;
    part->Count = count;
    part->Check = std::move(check);
    part->Finish = std::move(finish);
    part->Left = count;
    FParts.push_back(std::move(part));
    FTotal += count;
}

void TSweepBatch::Finish(TPart& part) noexcept {
    try {
        if (part.Finish)
            part.Finish();
    } catch (...) {
    }
    part.Finish = nullptr;
}

void TSweepBatch::Run() noexcept {
    std::vector<std::unique_ptr<TPart>> parts = std::move(FParts);
    FParts.clear();
    const size_t total = FTotal;
    FTotal = 0;
    for (auto& part : parts)
        if (part->Count == 0)
            Finish(*part);
    // The checks of all the pools as one list; the thread that ends a pool's last check
    // puts that pool's sessions back.
    TQvLocalConnectionPool::RunChecks(total, [&](size_t k) {
        const auto it = std::upper_bound(parts.begin(), parts.end(), k,
                                         [](size_t index, const auto& part) { return index < part->First; });
        TPart& part = **std::prev(it);
        part.Check(k - part.First);
        if (part.Left.fetch_sub(1) == 1)
            Finish(part);
    });
}

// ---------------------------------------------------------------------------
// TQvOverflowConnectionPool

TQvOverflowConnectionPool::TQvOverflowConnectionPool(TQvConnectionPoolManager* manager,
                                                     const TQvConnectionParameters& parameters)
    : TQvLocalConnectionPool(manager, parameters) {
    FIsOverflow = true;
    FNotFullEvent.SetEvent();
}

// ---------------------------------------------------------------------------
// TValidateThread

TValidateThread::TValidateThread(TQvConnectionPoolManager* manager) : TThread(StackSize), FManager(manager) {
    Start();
}

TValidateThread::~TValidateThread() {
    Terminate();
    WaitFor(INFINITE);
}

void TValidateThread::TriggerSweep() {
    FTriggered.store(true);
    FWake.SetEvent();
}

int64_t TValidateThread::RequestSweep() {
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(FDoneMutex);
        target = FSweepCount.load() + (FSweeping ? 2 : 1);
    }
    TriggerSweep();
    return target;
}

bool TValidateThread::WaitForSweeps(int64_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(FDoneMutex);
    return FDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return FSweepCount.load() >= count || Finished();
    }) && FSweepCount.load() >= count;
}

// Sleeps in steps so termination is noticed; a trigger or Terminate wakes it early.
// The time a sweep takes counts towards the next interval.
void TValidateThread::Execute() {
    uint32_t carried = 0;
    while (!Terminated()) {
        const uint32_t waitStart = GetTickCount();
        while (!FTriggered.load() && carried + GetTickInterval(waitStart, GetTickCount()) < Interval.load()) {
            FWake.WaitFor(StepMs);
            if (Terminated())
                return;
        }
        {
            // A request made before this point is served by the sweep that begins now.
            std::lock_guard<std::mutex> lock(FDoneMutex);
            FTriggered.store(false);
            FSweeping = true;
        }
        const uint32_t start = GetTickCount();
        try {
            FManager->Sweep([this] { return Terminated(); });
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(FDoneMutex);
            FSweeping = false;
            ++FSweepCount;
        }
        FDone.notify_all();
        carried = GetTickInterval(start, GetTickCount());
    }
}

// ---------------------------------------------------------------------------
// TQvConnectionPoolManager

int32_t TQvConnectionPoolManager::GetPoolManagerIndex() {
    throw Exception(FormatArgs, QvAccessConsts::SFunctionMustBeOverriden,
                    std::string("TQvConnectionPoolManager.GetPoolManagerIndex"));
}

void TQvConnectionPoolManager::SetPoolManagerIndex(int32_t) {
    throw Exception(FormatArgs, QvAccessConsts::SProcedureMustBeOverriden,
                    std::string("TQvConnectionPoolManager.SetPoolManagerIndex"));
}

void TQvConnectionPoolManager::Init(const TQvConnectionPoolManagerClass& cls) {
    FClass = &cls;
    FValidateThread = std::make_unique<TValidateThread>(this);
}

TQvConnectionPoolManager::~TQvConnectionPoolManager() {
    if (FClass != nullptr && PoolManagersLock != nullptr) {
        TLockGuard guard(*PoolManagersLock);
        UnlistLocked();
    }
    FValidateThread.reset();
    InternalClear();
}

void TQvConnectionPoolManager::UnlistLocked() {
    if (FClass == nullptr || PoolManagers == nullptr)
        return;
    // Only its own index: a manager made for the class since then keeps its place.
    const int32_t index = FClass->GetPoolManagerIndex();
    if (index >= 0 && index < static_cast<int32_t>(PoolManagers->size()) && (*PoolManagers)[index] == this)
        FClass->SetPoolManagerIndex(-1);
    for (auto& slot : *PoolManagers)
        if (slot == this)
            slot = nullptr;
}

TQvConnectionPoolManager* TQvConnectionPoolManager::Find(const TQvConnectionPoolManagerClass& cls) {
    TLockGuard guard(ManagersLock());
    const int32_t index = cls.GetPoolManagerIndex();
    if (index < 0 || PoolManagers == nullptr || index >= static_cast<int32_t>(PoolManagers->size()))
        return nullptr;
    return (*PoolManagers)[index];
}

TQvConnection* TQvConnectionPoolManager::GetConnection(const TQvConnectionPoolManagerClass& cls,
                                                       TQvConnectionParameters& parameters) {
    TQvConnectionPoolManager* manager;
    {
        TLockGuard guard(ManagersLock());
        const int32_t index = cls.GetPoolManagerIndex();
        if (PoolManagers == nullptr)
            PoolManagers = new std::vector<TQvConnectionPoolManager*>();
        if (index >= 0 && index < static_cast<int32_t>(PoolManagers->size()) &&
            (*PoolManagers)[index] != nullptr) {
            manager = (*PoolManagers)[index];
        } else {
            std::unique_ptr<TQvConnectionPoolManager> created(cls.Create());
            PoolManagers->push_back(created.get());
            cls.SetPoolManagerIndex(static_cast<int32_t>(PoolManagers->size()) - 1);
            manager = created.release();
        }
    }
    TQvConnectionPool* pool = manager->GetPool(parameters);
    TQvConnection* connection;
    try {
        connection = manager->TakeConnection(pool, parameters);
    } catch (...) {
        manager->ReleasePool(pool);
        throw;
    }
    manager->ReleasePool(pool);
    return connection;
}

void TQvConnectionPoolManager::ClearPools(const TQvConnectionPoolManagerClass& cls) {
    if (TQvConnectionPoolManager* manager = Find(cls))
        manager->InternalClear();
}

void TQvConnectionPoolManager::ResetPools(const TQvConnectionPoolManagerClass& cls) {
    if (TQvConnectionPoolManager* manager = Find(cls))
        manager->InternalReset();
}

TQvConnectionPool* TQvConnectionPoolManager::GetPool(const TQvConnectionParameters& parameters) {
    TLockGuard guard(FPoolsLock);
    TQvConnectionPool* pool = nullptr;
    for (auto& p : FPools)
        if (p->ConnectionParameters().IsEqual(&parameters)) {
            pool = p.get();
            break;
        }
    if (pool == nullptr) {
        FPools.emplace_back(CreateConnectionPool(parameters));
        pool = FPools.back().get();
    }
    pool->AddRef();
    return pool;
}

// Needs only the pool: a pool detached meanwhile frees itself here when this was
// its last reference.
void TQvConnectionPoolManager::ReleasePool(TQvConnectionPool* pool) {
    pool->ReleaseRef();
}

// The pool takes its own take lock, and only for as long as no server is waited for.
TQvConnection* TQvConnectionPoolManager::TakeConnection(TQvConnectionPool* pool,
                                                        TQvConnectionParameters& parameters) {
    return pool->InternalGetConnection(parameters.ConnectDeadline);
}

// Pools nobody holds go; those with connections still out are detached. Takes in
// progress are waited for a bounded time, never while holding PoolsLock; after that
// their pools are detached too.
void TQvConnectionPoolManager::InternalClear() {
    const uint64_t start = GetMonotonicTickCount64();
    for (;;) {
        // Taken out of the list under the lock, ended after it: ending an idle session
        // may still talk to its server.
        std::vector<std::unique_ptr<TQvConnectionPool>> gone;
        std::vector<TQvConnectionPool*> detached;
        bool empty;
        {
            TLockGuard guard(FPoolsLock);
            gone.reserve(FPools.size());
            detached.reserve(FPools.size());
            const bool giveUp = GetMonotonicTickCount64() - start >= PoolClearTimeout.load();
            for (size_t i = FPools.size(); i-- > 0;) {
                TQvConnectionPool* pool = FPools[i].get();
                const int32_t refs = pool->RefCountLocked();
                if (refs != 0 && !giveUp)
                    continue;
                if (refs == 0 && pool->UsedCount() == 0)
                    gone.push_back(std::move(FPools[i]));
                else
                    detached.push_back(FPools[i].release());
                FPools.erase(FPools.begin() + static_cast<ptrdiff_t>(i));
            }
            empty = FPools.empty();
        }
        gone.clear();
        for (TQvConnectionPool* pool : detached)
            pool->Detach();
        if (empty)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TQvConnectionPoolManager::InternalReset() {
    TLockGuard guard(FPoolsLock);
    for (auto& pool : FPools)
        pool->Reset();
}

// The pools are held by a reference each while they are swept, not under PoolsLock:
// every pooled connect needs that lock, and a pool's sweep waits on its servers.
void TQvConnectionPoolManager::Sweep(const std::function<bool()>& terminated) {
    std::vector<TQvConnectionPool*> pools;
    std::vector<std::unique_ptr<TQvConnectionPool>> gone;
    std::vector<TQvConnectionPool*> detached;
    {
        TLockGuard guard(FPoolsLock);
        // Room for every outcome first: nothing below may fail with a reference held.
        pools.reserve(FPools.size());
        gone.reserve(FPools.size());
        detached.reserve(FPools.size());
        for (size_t i = FPools.size(); i-- > 0;) {
            pools.push_back(FPools[i].get());
            pools.back()->AddRef();
        }
    }
    TSweepBatch batch(terminated);
    size_t swept = 0;
    for (; swept < pools.size(); ++swept) {
        if (terminated && terminated())
            break;
        // One pool's failure must not stop the sweeps of the others.
        try {
            pools[swept]->SweepInto(batch);
        } catch (...) {
        }
    }
    // Every pool's checks at once: a pool whose server hung holds up no other's.
    batch.Run();
    {
        TLockGuard guard(FPoolsLock);
        for (size_t k = 0; k < pools.size(); ++k) {
            TQvConnectionPool* pool = pools[k];
            const auto it = std::find_if(FPools.begin(), FPools.end(),
                                         [pool](const auto& listed) { return listed.get() == pool; });
            // Cleared away meanwhile: the last reference frees it.
            if (it == FPools.end()) {
                detached.push_back(pool);
                continue;
            }
            pool->ReleaseRef();
            if (k < swept && pool->RefCountLocked() == 0 && pool->GetTotalConnectionsCount() == 0) {
                gone.push_back(std::move(*it));
                FPools.erase(it);
            }
        }
    }
    for (TQvConnectionPool* pool : detached)
        pool->ReleaseRef();
}

int32_t TQvConnectionPoolManager::PoolCount() {
    TLockGuard guard(FPoolsLock);
    return static_cast<int32_t>(FPools.size());
}

TQvConnectionPool* TQvConnectionPoolManager::PoolAt(int32_t index) {
    TLockGuard guard(FPoolsLock);
    return FPools.at(static_cast<size_t>(index)).get();
}

// ---------------------------------------------------------------------------
// TQvOverflowConnectionPoolManager

TQvConnection* TQvOverflowConnectionPoolManager::TakeConnection(TQvConnectionPool* pool,
                                                                TQvConnectionParameters& parameters) {
    TQvConnection* connection = TQvConnectionPoolManager::TakeConnection(pool, parameters);
    parameters.Pool = pool;
    auto* local = dynamic_cast<TQvLocalConnectionPool*>(pool);
    parameters.PoolVersion = local != nullptr ? local->Version() : 0;
    return connection;
}

TQvConnectionPool*
TQvOverflowConnectionPoolManager::CreateConnectionPool(const TQvConnectionParameters& parameters) {
    return new TQvOverflowConnectionPool(this, parameters);
}

// ---------------------------------------------------------------------------
// the manager list

void InitPoolManagers() {
    TLockGuard guard(ManagersLock());
    if (PoolManagers == nullptr)
        PoolManagers = new std::vector<TQvConnectionPoolManager*>();
}

// The managers leave the list under its lock and are freed after it: freeing one waits
// for its sweep and ends its idle sessions, which may talk to their servers, while every
// pooled connect needs the lock.
void FreePoolManagers() {
    std::unique_ptr<std::vector<TQvConnectionPoolManager*>> managers;
    {
        TLockGuard guard(ManagersLock());
        if (PoolManagers == nullptr)
            return;
        for (TQvConnectionPoolManager* manager : *PoolManagers)
            if (manager != nullptr)
                manager->UnlistLocked();
        managers.reset(PoolManagers);
        PoolManagers = nullptr;
    }
    for (TQvConnectionPoolManager* manager : *managers)
        delete manager;
}

void FreePoolManager(const TQvConnectionPoolManagerClass& cls) {
    TQvConnectionPoolManager* manager;
    {
        TLockGuard guard(ManagersLock());
        manager = TQvConnectionPoolManager::Find(cls);
        if (manager != nullptr)
            manager->UnlistLocked();
    }
    delete manager;
}

void QvConnectionPoolInitialize() {
    if (PoolManagersLock == nullptr)
        PoolManagersLock = new TCriticalSection();
}

void QvConnectionPoolFinalize() {
    if (PoolManagersLock == nullptr)
        return;
    FreePoolManagers();
    delete PoolManagersLock;
    PoolManagersLock = nullptr;
}

} // namespace tessaly
