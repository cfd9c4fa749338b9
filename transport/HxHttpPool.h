#pragma once
// The pool of the HTTP client's connections: one pool per distinct parameter set,
// each holding at most MaxPoolSize connections (handed out, being created, or idle
// in a ring), and one manager per process with a thread that visits every pool on a
// period: it closes idle connections that came back eight passes ago or earlier,
// outlived their lifetime or no longer report themselves valid, closes about an
// eighth of the idle surplus above MinPoolSize, and frees pools left empty.
//
// A handed-out connection reaches its pool through a shared link, not a pointer:
// a pool freed while connections are out (the manager's teardown) cuts the link
// first, and those connections later hand back to nothing: they are closed and the
// pool's reference to them is dropped.
//
// Locks: the manager's Lock guards Pools and every UseCount (a pass holds its pools by
// their UseCount, not under it); a pool's Lock serialises its takers (also while one
// waits for a slot), taken only after the manager's Lock was left; inside a pool
// PooledLock comes before TakenLock, CounterLock is taken alone; a link's lock is held
// while a connection is handed back and before any of the pool's locks. No connection
// is closed under any of them: a close may wait on its peer (a TLS close alert to one
// that does not read).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpSettings.h"

namespace tessaly {

class THxSecureConnection;
class THxConnectionPool;
class THxConnectionPoolManager;

namespace HxHttpPoolConsts {
constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
constexpr const char* SForeignConnection = "The connection was not handed out by this pool";
// Passes a returned connection survives in the ring without being taken again.
constexpr int32_t PassStampCount = 8;
// Milliseconds from the start of one pass to the start of the next.
constexpr uint32_t DefaultPassPeriod = 30000;
// A taker's wait for a free slot when its parameters set no time-out, in seconds.
constexpr int32_t DefaultWaitTimeout = 30;
} // namespace HxHttpPoolConsts

// The wait for a free slot is bounded by the taker's Timeout (seconds); this is the
// event wait's "no limit" value, kept for callers that name it.
constexpr uint32_t PoolWaitTimeout = 0xFFFFFFFFu;

// Milliseconds of the clock that ages pooled connections (their OpenTick and the
// lifetime test): the monotonic clock unless a test installed a source of its own.
uint64_t HxPoolTickCount();
// Null restores the monotonic clock.
void SetHxPoolTickSource(uint64_t (*source)());

// What a handed-out connection holds of its pool: cut (Pool null) when the pool is
// freed, so a connection coming back later never reaches freed memory.
class THxPoolLink {
public:
    // Hands c back to the pool, or, with the pool gone, closes it and drops the
    // pool's reference (which may free c).
    bool PutConnection(THxSecureConnection* c);
    void Invalidate();

private:
    friend class THxConnectionPool;
    std::mutex FLock;
    THxConnectionPool* FPool = nullptr;
};

class THxConnectionPool : public TObject {
    TESSALY_CLASS(THxConnectionPool, TObject)
public:
    THxConnectionPool(THxConnectionPoolManager* manager, const THxSecureConnectionParametersBase& parameters);
    ~THxConnectionPool() override;
    THxConnectionPool(const THxConnectionPool&) = delete;
    THxConnectionPool& operator=(const THxConnectionPool&) = delete;

    // The idle connection that came back earliest (probed first when the version
    // moved since it was stamped), or a new one prepared but not opened. Waits for a
    // free slot until the deadline (monotonic milliseconds), then raises. An idle one
    // found unfit is handed out in dropped (null otherwise), for the caller to close
    // (CloseConnection, its slot kept) once it has left the pool's Lock, also when
    // this raises.
    THxSecureConnection* GetConnection(uint64_t deadline, THxSecureConnection*& dropped);
    // True when the connection went back to the ring, False when it was closed.
    bool PutConnection(THxSecureConnection* connection);
    void Invalidate() { FVersion.fetch_add(1, std::memory_order_relaxed); }
    // One pass of the validation thread; called with the pool held by its UseCount.
    void Validate();
    int32_t GetTotalConnectionsCount();
    // Closes every idle connection.
    void Clear();

    THxSecureConnectionParametersBase* Parameters() const { return FParameters.get(); }
    THxConnectionPoolManager* Manager() const { return FManager; }
    int32_t Version() const { return FVersion.load(std::memory_order_relaxed); }
    int32_t PooledCount();
    int32_t TakenCount();
    int32_t Surplus() const { return FSurplus; }
    // Callers between taking the pool and leaving it.
    int32_t UseCount() const { return FUseCount; }
    int64_t ReleaseCounter();

private:
    friend class THxConnectionPoolManager;
    friend class THxPoolLink;
    bool CheckConnectionLifetime(THxSecureConnection* connection) const;
    bool ValidateConnection(THxSecureConnection* connection);
    void ReserveConnection();
    void GiveBackSlot();
    bool DequeueConnection(THxSecureConnection*& connection, int64_t& stamp, bool reserve);
    void EnqueueConnection(THxSecureConnection* connection, int64_t stamp);
    void CloseConnection(THxSecureConnection*& connection, bool keepSlot);
    THxSecureConnection* CreateConnection();
    // Back to the ring, or false with the connection in dropped (its slot given back),
    // for the caller to close once it has left the link's lock.
    bool InternalPutConnection(THxSecureConnection* connection, THxSecureConnection*& dropped);

    THxConnectionPoolManager* FManager;
    std::unique_ptr<THxSecureConnectionParametersBase> FParameters;
    // Held by one taker at a time (also while it waits for a slot): an auto-reset
    // event that is set while free, so a taker queued behind gives up at its own
    // deadline too.
    TEvent FLock{false, true};
    int32_t FUseCount = 0;
    std::vector<THxSecureConnection*> FPooledConnections;
    int32_t FPooledCount = 0;
    int32_t FHead = 0;
    int32_t FTail = 0;
    std::vector<int64_t> FReleaseStamps;
    // 64 bits: a count of returns never wraps in a process's life.
    int64_t FReleaseCounter = 0;
    int64_t FPassStamps[HxHttpPoolConsts::PassStampCount] = {};
    int32_t FSurplus = 0;
    std::atomic<int32_t> FVersion{0};
    // Set exactly while TakenCount < MaxPoolSize.
    TEvent FReleaseEvent{true, true};
    TCriticalSection FPooledLock;
    TCriticalSection FTakenLock;
    TCriticalSection FCounterLock;
    int32_t FTakenCount = 0;
    std::shared_ptr<THxPoolLink> FLink;
};

class THxValidateThread : public TThread {
    TESSALY_CLASS(THxValidateThread, TThread)
public:
    explicit THxValidateThread(THxConnectionPoolManager* manager);
    ~THxValidateThread() override;
    // Wakes the thread to read the pass period again.
    void Wake() { FStopEvent.SetEvent(); }

protected:
    void Execute() override;
    void TerminatedSet() override { FStopEvent.SetEvent(); }

private:
    THxConnectionPoolManager* FManager;
    TEvent FStopEvent{true, false};
};

class THxConnectionPoolManager : public TObject {
    TESSALY_CLASS(THxConnectionPoolManager, TObject)
public:
    THxConnectionPoolManager();
    ~THxConnectionPoolManager() override;
    THxConnectionPoolManager(const THxConnectionPoolManager&) = delete;
    THxConnectionPoolManager& operator=(const THxConnectionPoolManager&) = delete;

    // A connection of the pool for these parameters (the caller keeps them): an
    // idle one that is open (Valid) or a new one the caller opens. Creates the
    // manager and its validation thread on first use.
    static THxSecureConnection* GetConnection(const THxSecureConnectionParametersBase& parameters);
    // Frees every pool no caller is using (their idle connections closed).
    static void Clear();
    // Frees the pools of one connection group (the group itself, or the group and a
    // "\n" suffix as a proxied origin adds), waiting for callers inside them to leave:
    // their idle connections are closed and freed now, and those handed out are
    // closed when they come back. For an owner whose connections must not outlive it.
    static void ReleaseGroup(const std::string& group);
    static int32_t GetPoolManagerIndex();
    static void SetPoolManagerIndex(int32_t value);
    // The manager, or null before the first GetConnection.
    static THxConnectionPoolManager* Instance();
    // Milliseconds between passes, read by the thread at every wait; a change wakes it.
    static void SetPassPeriod(uint32_t ms);
    static uint32_t GetPassPeriod();

    // One pass over every pool, last to first, freeing pools left empty and unused.
    // False when the thread was terminated before a pool.
    bool ValidatePools(THxValidateThread* thread = nullptr);
    void ClearPools();
    // The pool these parameters would use, or null.
    THxConnectionPool* FindPool(const THxSecureConnectionParametersBase& parameters);
    int32_t PoolCount();

private:
    THxConnectionPool* GetPool(const THxSecureConnectionParametersBase& parameters);
    void ReleasePool(THxConnectionPool* pool);
    THxSecureConnection* InternalGetConnection(THxConnectionPool* pool,
                                               const THxSecureConnectionParametersBase& parameters);
    THxConnectionPool* CreatePool(const THxSecureConnectionParametersBase& parameters);

    std::unique_ptr<TQvObjectList> FPools;
    std::unique_ptr<THxValidateThread> FValidateThread;
    std::unique_ptr<TCriticalSection> FLock;
};

void HxHttpPoolInitialize();
void HxHttpPoolFinalize();

} // namespace tessaly
