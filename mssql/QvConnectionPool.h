#pragma once
// Pooled connections: the identity of a pool (TQvConnectionParameters), pools that
// keep idle connections in a FIFO ring, the managers that hold one pool per identity,
// and the thread that sweeps the pools.
//
// Ownership: an idle connection belongs to its pool; a handed-out connection belongs
// to its caller until it goes back through TQvConnection::ReturnToPool, after which
// the caller must not touch it. A pool never waits without a bound: a full pool that
// is not an overflow pool refuses a take after PoolWaitTimeout. A pool cleared away
// while connections it handed out are still in use is detached: it frees itself when
// the last of them comes back (freed, not kept).
//
// No lock another take needs is held while a pool waits on a server: a take holds its
// pool's take lock for the place and the idle session only, and judges that session
// (or logs in) after it; the sweep holds each pool by a reference, not under the pool
// list's lock, and tests the idle sessions outside every lock, all at once.
//
// The password and the connection string are part of the identity and are kept in
// memory to compare; AsString and every other text leave them out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/QvAccess.h"
#include "dataset/QvProps.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

namespace QvConnectionPoolConsts {
constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
} // namespace QvConnectionPoolConsts

// The option ids the shared list leaves out; the pool hands them to the connections
// it opens itself.
constexpr int32_t propProxySocksVersion = 61;
constexpr int32_t propProxyResolveDNS = 62;
constexpr int32_t propProxyUseSystemSettings = 63;
constexpr int32_t propSSLCA = 65;
constexpr int32_t propSSLCert = 66;
constexpr int32_t propSSLKey = 67;
constexpr int32_t propSSLCipher = 68;
constexpr int32_t propSSLKeyPassword = 73;
// A pooled connect's one deadline on a connection, as a monotonic tick in milliseconds
// (0: none): set on the idle session a take judges while it judges it, and on the
// connection that logs in after it. No connection string reaches it.
constexpr int32_t propConnectDeadline = 2000;

class TQvConnectionPool;
class TQvConnectionPoolManager;
class TSweepBatch;

// ---- parameters ----------------------------------------------------------------

class TQvConnectionParameters;
using TQvConnectionParametersClass = std::unique_ptr<TQvConnectionParameters> (*)();

class TQvConnectionParameters : public TPersistent {
    TESSALY_CLASS(TQvConnectionParameters, TPersistent)
public:
    TQvConnectionParameters() = default;
    ~TQvConnectionParameters() override = default;

    // A new object of this object's own class, so the pool's copy keeps a
    // descendant's class.
    virtual std::unique_ptr<TQvConnectionParameters> Create() const {
        return std::make_unique<TQvConnectionParameters>();
    }
    void CreateOptions();

    virtual void ConnectionParamsToString(std::string& text) const;
    virtual void PoolParamsToString(std::string& text) const;
    virtual bool IsEqual(const TQvConnectionParameters* other) const;
    virtual bool SetProp(int32_t prop, const Variant& value);
    // The key text: user, server and pool settings, one per CR-ended line. Never
    // the password or the connection string.
    virtual void AsString(std::string& text) const;
    std::string AsString() const {
        std::string text;
        AsString(text);
        return text;
    }

    TSSLOptions* SslOptions() const { return FSslOptions.get(); }
    THttpOptions* HttpOptions() const { return FHttpOptions.get(); }
    TProxyOptions* ProxyOptions() const { return FProxyOptions.get(); }

    int32_t PoolId = 0;
    std::string ConnectionString;
    int32_t MinPoolSize = 0;
    int32_t MaxPoolSize = 100;
    std::string Username;
    std::string Server;
    std::string Password;
    int32_t ConnectionLifeTime = 0;
    bool Validate = false;
    TQvIOHandler* IOHandler = nullptr;
    // The monotonic tick (milliseconds) by which the whole pooled connect ends, fixed as
    // it begins (0: none): the look at and the check of the idle session a take judges,
    // and a login after it, have what is left of it. The caller's connection that logs
    // in after an overflow take is given it too (propConnectDeadline). Never copied or
    // compared.
    uint64_t ConnectDeadline = 0;
    // Results of a take through the overflow manager; never copied or compared.
    TQvConnectionPool* Pool = nullptr;
    int32_t PoolVersion = 0;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    std::unique_ptr<TSSLOptions> FSslOptions;
    std::unique_ptr<THttpOptions> FHttpOptions;
    std::unique_ptr<TProxyOptions> FProxyOptions;
};

// ---- the pool clock and hooks ----------------------------------------------------

// The millisecond tick (32-bit, wrapping) the lifetime test reads; connections stamp
// their connect with GetTickCount. Tests replace it to age connections.
using TPoolClock = uint32_t (*)();
TPoolClock SetPoolClock(TPoolClock clock);
uint32_t PoolTickCount();

// Around a pool's own connect: lets the layer above show that a connect is running.
extern std::function<void()> BeginBusyHook;
extern std::function<void()> EndBusyHook;

// How long a take waits for a place in a full pool that is not an overflow pool.
extern std::atomic<uint32_t> PoolWaitTimeout;
// How long clearing a manager waits for takes in progress before it detaches their
// pools.
extern std::atomic<uint32_t> PoolClearTimeout;

// ---- pools -------------------------------------------------------------------------

class TQvConnectionPool : public TQvConnectionPoolBase {
    TESSALY_CLASS(TQvConnectionPool, TQvConnectionPoolBase)
public:
    ~TQvConnectionPool() override;
    TQvConnectionPool(const TQvConnectionPool&) = delete;
    TQvConnectionPool& operator=(const TQvConnectionPool&) = delete;

    bool PutConnection(TQvConnection* connection) override;

    virtual void Validate() {}
    // This pool's part of a sweep of all pools: what waits on a server goes into the
    // batch, which runs every pool's checks together. By default the pool's own Validate.
    virtual void SweepInto(TSweepBatch& batch);
    virtual void Clear() {}
    virtual void Reset() {}
    virtual void Invalidate() {}
    virtual int32_t GetTotalConnectionsCount();
    // deadline: the take's ConnectDeadline (0: none).
    virtual TQvConnection* InternalGetConnection(uint64_t deadline) = 0;
    virtual bool InternalPutConnection(TQvConnection* connection) = 0;

    TQvConnectionPoolManager* Manager() const { return FManager.load(std::memory_order_acquire); }
    const TQvConnectionParameters& ConnectionParameters() const { return *FConnectionParameters; }
    TEvent& TakeLock() { return FTakeLock; }
    int32_t RefCount() const { return FRefCount; }
    bool IsOverflow() const { return FIsOverflow; }
    int32_t UsedCount();
    bool Detached() const { return FDetached; }

protected:
    TQvConnectionPool(TQvConnectionPoolManager* manager, const TQvConnectionParameters& parameters);
    // Lowers UsedCount by one, under UsedLock; frees a detached pool that nothing
    // refers to any more.
    void ReleaseUsed();
    // Caller holds UsedLock.
    void IncUsedCountLocked();
    int32_t RefCountLocked();

    std::unique_ptr<TQvConnectionParameters> FConnectionParameters;
    // Taken by a wait for the event, given back by setting it: a take waiting for a place
    // holds it, and the others' waits for it keep their bound.
    TEvent FTakeLock{false, true};
    TCriticalSection FUsedLock;
    int32_t FRefCount = 0;
    bool FIsOverflow = false;
    int32_t FUsedCount = 0;
    // Signalled while another connection may be handed out.
    TEvent FNotFullEvent{true, true};

private:
    friend class TQvConnectionPoolManager;
    // Under UsedLock: true once a detached pool has no reference, no connection out.
    bool OrphanDoneLocked() {
        if (!FDetached || FFreed || FRefCount != 0 || FUsedCount != 0)
            return false;
        FFreed = true;
        return true;
    }
    void AddRef();
    void ReleaseRef();
    void Detach();

    std::atomic<TQvConnectionPoolManager*> FManager;
    bool FDetached = false;
    bool FFreed = false;
};

class TQvLocalConnectionPool : public TQvConnectionPool {
    TESSALY_CLASS(TQvLocalConnectionPool, TQvConnectionPool)
public:
    TQvLocalConnectionPool(TQvConnectionPoolManager* manager, const TQvConnectionParameters& parameters);
    ~TQvLocalConnectionPool() override;

    // The connection class a pool opens itself; raises in this class.
    using TConnectorClass = std::unique_ptr<TQvConnection> (*)();
    virtual TConnectorClass GetConnectorClass();
    virtual TQvConnection* CreateNewConnector();
    virtual void OpenConnection(TQvConnection* connection);
    virtual void InitConnection(TQvConnection* connection);
    virtual void SetConnectionProps(TQvConnection* connection);
    // False when the ring is full; the caller then frees the connection.
    virtual bool AddIdleConnection(TQvConnection* connection, int32_t stamp);

    void Validate() override;
    void SweepInto(TSweepBatch& batch) override;
    void Clear() override;
    void Reset() override;
    void Invalidate() override;
    int32_t GetTotalConnectionsCount() override;
    TQvConnection* InternalGetConnection(uint64_t deadline) override;
    bool InternalPutConnection(TQvConnection* connection) override;

    bool TakeIdleConnection(TQvConnection*& connection, int32_t& stamp, bool counted);
    // The session's own look at its stream (bounded by the connection); false also when
    // the look raises.
    static bool SessionUsable(TQvConnection* connection) noexcept;
    // check(0) .. check(count - 1), up to MaxParallelChecks of them at once, the calling
    // thread among the checkers; returns once all have ended. check must not raise.
    static void RunChecks(size_t count, const std::function<void(size_t)>& check);
    static constexpr size_t MaxParallelChecks = 32;
    static constexpr size_t CheckStackSize = 4194304;
    void FreeConnection(TQvConnection*& connection, bool internal);
    // Gives a connection the take's deadline (0 takes it away).
    static void SetConnectDeadline(TQvConnection* connection, uint64_t deadline) noexcept;
    bool IsWithinLifetime(const TQvConnection* connection) const;
    bool CheckConnection(TQvConnection* connection);

    int32_t IdleCount();
    int32_t Version() const { return FVersion.load(); }
    int32_t ResetVersion() const { return FResetVersion.load(); }
    int32_t PutCounter();
    int32_t Surplus() const { return FSurplus; }

private:
    // Counts a place for one take: at once in an overflow pool, else after a wait for a
    // place bounded from start, the take's beginning (the caller holds the take lock).
    void ReservePlace(uint64_t start);
    int32_t NextStamp();
    bool HeadIsAt(int32_t slot);

    std::vector<TQvConnection*> FConnections;
    std::vector<int32_t> FStamps;
    int32_t FIdleCount = 0;
    int32_t FHead = 0;
    int32_t FTail = 0;
    int32_t FPutCounter = 0;
    int32_t FStatistics[8] = {};
    int32_t FSurplus = 0;
    std::atomic<int32_t> FVersion{0};
    std::atomic<int32_t> FResetVersion{0};
    TCriticalSection FIdleLock;
    TCriticalSection FCounterLock;
};

// Never refuses a take and never opens a connection itself: with no usable idle
// connection a take returns null and the caller connects its own, which then
// belongs to the pool.
class TQvOverflowConnectionPool : public TQvLocalConnectionPool {
    TESSALY_CLASS(TQvOverflowConnectionPool, TQvLocalConnectionPool)
public:
    TQvOverflowConnectionPool(TQvConnectionPoolManager* manager, const TQvConnectionParameters& parameters);

    TQvConnection* CreateNewConnector() override { return nullptr; }
    void OpenConnection(TQvConnection*) override {}
    void InitConnection(TQvConnection*) override {}
};

// The checks of one sweep, gathered from every pool before any runs: they run together,
// up to TQvLocalConnectionPool::MaxParallelChecks at once across the pools, so the idle
// sessions of many pools whose servers hung cost the sweep about one bound of a check,
// not one per pool in turn. A pool's finish runs as soon as its own checks have ended
// (its sessions go back without waiting for another pool's server).
class TSweepBatch {
public:
    // stopped, when set, is asked before each check: once it answers true the checks not
    // yet begun are skipped (the check is told so through Stopped()).
    explicit TSweepBatch(std::function<bool()> stopped = nullptr) : FStopped(std::move(stopped)) {}
    TSweepBatch(const TSweepBatch&) = delete;
    TSweepBatch& operator=(const TSweepBatch&) = delete;
    // A batch left unrun still runs, so no session taken out for it is lost.
    ~TSweepBatch() { Run(); }

    // check(0) .. check(count - 1), none of which may raise, then finish (which may).
    // Raises only when there is no room to keep them; nothing has run then.
    void Add(size_t count, std::function<void(size_t)> check, std::function<void()> finish);
    // Runs every check and every finish, once; returns when all have ended.
    void Run() noexcept;
    bool Stopped() const { return FStopped && FStopped(); }

private:
    struct TPart {
        size_t First;
        size_t Count;
        std::function<void(size_t)> Check;
        std::function<void()> Finish;
        std::atomic<size_t> Left;
    };
    static void Finish(TPart& part) noexcept;

    std::function<bool()> FStopped;
    std::vector<std::unique_ptr<TPart>> FParts;
    size_t FTotal = 0;
};

// ---- managers ----------------------------------------------------------------------

class TValidateThread : public TThread {
    TESSALY_CLASS(TValidateThread, TThread)
public:
    static constexpr size_t StackSize = 4194304;
    static constexpr uint32_t SweepIntervalMs = 30000;
    static constexpr uint32_t StepMs = 200;

    explicit TValidateThread(TQvConnectionPoolManager* manager);
    ~TValidateThread() override;

    // Sweeps at once instead of at the end of the interval.
    void TriggerSweep();
    // TriggerSweep, answering the SweepCount at which a sweep begun after this call
    // has finished (a sweep already running counts only up to itself).
    int64_t RequestSweep();
    // Sweeps finished so far, and a wait (bounded) until more are.
    int64_t SweepCount() const { return FSweepCount.load(); }
    bool WaitForSweeps(int64_t count, uint32_t timeoutMs);

    TQvConnectionPoolManager* Manager() const { return FManager; }
    std::atomic<uint32_t> Interval{SweepIntervalMs};

protected:
    void Execute() override;
    void TerminatedSet() override { FWake.SetEvent(); }

private:
    TQvConnectionPoolManager* FManager;
    TEvent FWake{false, false};
    std::atomic<bool> FTriggered{false};
    std::atomic<int64_t> FSweepCount{0};
    // Under FDoneMutex: a sweep has begun and not yet finished.
    bool FSweeping = false;
    std::mutex FDoneMutex;
    std::condition_variable FDone;
};

// A manager class: the class-level index of its manager in PoolManagers and how to
// make one. TQvConnectionPoolManager::ClassOf<M>() builds it from M's statics.
struct TQvConnectionPoolManagerClass {
    const char* Name;
    int32_t (*GetPoolManagerIndex)();
    void (*SetPoolManagerIndex)(int32_t);
    TQvConnectionPoolManager* (*Create)();
};

class TQvConnectionPoolManager : public TObject {
    TESSALY_CLASS(TQvConnectionPoolManager, TObject)
public:
    ~TQvConnectionPoolManager() override;
    TQvConnectionPoolManager(const TQvConnectionPoolManager&) = delete;
    TQvConnectionPoolManager& operator=(const TQvConnectionPoolManager&) = delete;

    // The base class keeps no index: these raise until a manager class hides them.
    static int32_t GetPoolManagerIndex();
    static void SetPoolManagerIndex(int32_t index);

    template <class M> static const TQvConnectionPoolManagerClass& ClassOf() {
        static const TQvConnectionPoolManagerClass cls{M::StaticClassName(), &M::GetPoolManagerIndex,
                                                       &M::SetPoolManagerIndex,
                                                       []() -> TQvConnectionPoolManager* {
                                                           auto* m = new M();
                                                           m->Init(ClassOf<M>());
                                                           return m;
                                                       }};
        return cls;
    }

    static TQvConnection* GetConnection(const TQvConnectionPoolManagerClass& cls,
                                        TQvConnectionParameters& parameters);
    template <class M> static TQvConnection* GetConnection(TQvConnectionParameters& parameters) {
        return GetConnection(ClassOf<M>(), parameters);
    }
    static void ClearPools(const TQvConnectionPoolManagerClass& cls);
    static void ResetPools(const TQvConnectionPoolManagerClass& cls);
    // The class's manager, null when it has none.
    static TQvConnectionPoolManager* Find(const TQvConnectionPoolManagerClass& cls);

    TQvConnectionPool* GetPool(const TQvConnectionParameters& parameters);
    void ReleasePool(TQvConnectionPool* pool);
    virtual TQvConnection* TakeConnection(TQvConnectionPool* pool, TQvConnectionParameters& parameters);
    virtual TQvConnectionPool* CreateConnectionPool(const TQvConnectionParameters& parameters) = 0;
    // A returned connection passes through here on its way into its pool.
    virtual TQvConnection* ReturnedConnection(TQvConnection* connection) { return connection; }
    void InternalClear();
    void InternalReset();
    // One sweep of every pool: what the validation thread runs each interval.
    void Sweep(const std::function<bool()>& terminated = nullptr);

    int32_t PoolCount();
    TQvConnectionPool* PoolAt(int32_t index);
    // Leaves the process-wide list: its slot emptied and, while it still points here, its
    // class's index -1. The caller holds the list's lock.
    void UnlistLocked();
    TValidateThread* ValidateThread() const { return FValidateThread.get(); }

protected:
    TQvConnectionPoolManager() = default;

private:
    void Init(const TQvConnectionPoolManagerClass& cls);

    const TQvConnectionPoolManagerClass* FClass = nullptr;
    std::vector<std::unique_ptr<TQvConnectionPool>> FPools;
    std::unique_ptr<TValidateThread> FValidateThread;
    TCriticalSection FPoolsLock;
};

class TQvOverflowConnectionPoolManager : public TQvConnectionPoolManager {
    TESSALY_CLASS(TQvOverflowConnectionPoolManager, TQvConnectionPoolManager)
public:
    TQvConnection* TakeConnection(TQvConnectionPool* pool, TQvConnectionParameters& parameters) override;
    TQvConnectionPool* CreateConnectionPool(const TQvConnectionParameters& parameters) override;
};

// The process-wide list of managers, one slot per manager class. Slots never shift:
// a manager that goes leaves its slot empty, so other classes' indexes stay right.
void InitPoolManagers();
void FreePoolManagers();
// Frees the manager of one class, if it has one.
void FreePoolManager(const TQvConnectionPoolManagerClass& cls);

void QvConnectionPoolInitialize();
void QvConnectionPoolFinalize();

} // namespace tessaly
