/*
 * Keeps idle HTTP connections for reuse, one pool for each distinct set of connection parameters,
 * under a manager made on the first take. A take picks the pool, holds it by its use count,
 * reserves a slot, then reuses the connection at the head of a ring or opens a new one. A return
 * goes through the link that pool and connection share, so a connection may outlive its pool. A
 * background thread passes over the pools and closes idle connections that are expired, unfit or
 * surplus. Locks nest as link or manager first, then FPooledLock, then FTakenLock. Closes are
 * mostly left until the locks others need are free.
 */
#include "transport/HxHttpPool.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "runtime/RtlAssert.h"
#include "runtime/RtlUnitObject.h"
#include "transport/HxHttpConnection.h"

namespace tessaly {

using namespace HxHttpPoolConsts;

namespace {

// PoolManagersLock guards both the list and the index. The index picks the manager that serves all
// takes; -1 means none has been made yet, and the next take makes one.
struct THxPoolManagerList {
    TCriticalSection PoolManagersLock;
    TQvObjectList PoolManagers;
    int32_t PoolManagerIndex = -1;
};

TUnitObject<THxPoolManagerList> GPoolManagers{"The HTTP connection pool managers", "HxHttpPool"};
std::atomic<uint32_t> GPassPeriod{DefaultPassPeriod};
// Null means the system's monotonic clock. A source set here moves connection lifetimes only: take
// deadlines and the validation thread read the monotonic clock directly.
std::atomic<uint64_t (*)()> GTickSource{nullptr};

// Milliseconds left until the deadline, 0 once it is reached: now 5000 and deadline 8000 give
// 3000. The cap at INFINITE - 1 keeps a very distant deadline from turning into a wait without
// end.
uint32_t WaitSpan(uint64_t now, uint64_t deadline) {
    return deadline <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INFINITE - 1));
}

} // namespace

uint64_t HxPoolTickCount() {
    uint64_t (*source)() = GTickSource.load(std::memory_order_acquire);
    return source ? source() : GetMonotonicTickCount64();
}

void SetHxPoolTickSource(uint64_t (*source)()) {
    GTickSource.store(source, std::memory_order_release);
}

// ---- link

bool THxPoolLink::PutConnection(THxSecureConnection* c) {
    // Filled under the lock and closed after it. It stays null when the pool keeps the connection.
    THxSecureConnection* dropped = nullptr;
    bool kept = false;
    {
        // Held through the whole return: the pool's destructor clears FPool under this same lock,
        // so the pool cannot go away while InternalPutConnection works on it.
        std::lock_guard<std::mutex> guard(FLock);
        if (FPool) {
            kept = FPool->InternalPutConnection(c, dropped);
        } else {
            // A connection that no longer carries this link was already handed back, or belongs to
            // another one. It is left untouched, so a second return after the pool's end does not
            // release it twice.
            if (c->FPool.get() != this)
                return false;
            // The pool is gone: the connection is closed and the pool's reference dropped.
            c->FPool.reset();
            c->FHandOut.store(0, std::memory_order_release);
            dropped = c;
        }
    }
    // Closed once the lock every return to the pool takes is left: the close may wait on
    // its peer, and another connection's return must not wait behind it.
    if (dropped != nullptr) {
        try {
            dropped->Release();
        } catch (...) {
        }
        TQvWebHandler::Release(dropped);
    }
    return kept;
}

// Runs under the link's lock for the same reason as a return: the pool cannot be destroyed during
// the call. Once the pool is gone this does nothing.
void THxPoolLink::Invalidate() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FPool)
        FPool->Invalidate();
}

// ---- pool

THxConnectionPool::THxConnectionPool(THxConnectionPoolManager* manager,
                                     const THxSecureConnectionParametersBase& parameters)
    : FManager(manager), FLink(std::make_shared<THxPoolLink>()) {
    // The pool keeps its own parameter object of the same kind as the caller's. FindPool compares
    // class names before values, so a pool built with the wrong kind would not be found again and
    // each take would add another.
    if (dynamic_cast<const TQvSecureConnectionParameters*>(&parameters))
        FParameters = std::make_unique<TQvSecureConnectionParameters>();
    else
        FParameters = std::make_unique<THxSecureConnectionParameters>();
    FParameters->Assign(&parameters);
    // A negative MaxPoolSize gives an empty ring instead of a huge allocation. GetConnection
    // refuses every take from such a pool before the ring is touched.
    const size_t size = static_cast<size_t>(std::max(FParameters->MaxPoolSize, 0));
    FPooledConnections.assign(size, nullptr);
    FReleaseStamps.assign(size, 0);
    FLink->FPool = this;
}

THxConnectionPool::~THxConnectionPool() {
    {
        // Connections still handed out hand back to nothing from here on.
        std::lock_guard<std::mutex> guard(FLink->FLock);
        FLink->FPool = nullptr;
    }
    // Comes after the link is cut: a connection returned from now on is closed by the link, so
    // none can enter the ring behind this clearing.
    Clear();
}

// Reserves a slot first, waiting until the deadline if all are taken, and then fills it from the
// ring or with a new connection. The caller must hold the pool's take lock and close `dropped`
// after leaving it, also when this throws.
THxSecureConnection* THxConnectionPool::GetConnection(uint64_t deadline, THxSecureConnection*& dropped) {
    dropped = nullptr;
    const int32_t max = FParameters->MaxPoolSize;
    if (max < 1)
        throw Exception(SMaxConnectionsReached);
    for (;;) {
        {
            TLockGuard guard(FTakenLock);
            if (FTakenCount < max) {
                ReserveConnection();
                break;
            }
            // Reset while FTakenLock is held. A slot is given back under the same lock, so its
            // SetEvent comes either before the count was read or after this reset, and the wait
            // below cannot miss it.
            FReleaseEvent.ResetEvent();
        }
        const uint64_t now = GetMonotonicTickCount64();
        if (now >= deadline)
            throw Exception(SMaxConnectionsReached);
        FReleaseEvent.WaitFor(WaitSpan(now, deadline));
    }
    // The slot is reserved by now, so the ring is read with reserve = false; passing true would
    // count this take twice.
    THxSecureConnection* c = nullptr;
    try {
        int64_t stamp = 0;
        // An idle connection that is no longer fit is closed by the caller once it has left
        // the take lock: the close may wait on its peer (a TLS close alert to one that does
        // not read), and the pool's other takes must not wait behind it. Its slot is this
        // take's.
        if (DequeueConnection(c, stamp, false) &&
            ((c->PoolVersion() < Version() && !ValidateConnection(c)) || c->IdleConnectionEnded()))
            std::swap(dropped, c);
        if (!c)
            c = CreateConnection();
    } catch (...) {
        // A failed creation would otherwise keep its slot for good (the dropped
        // connection, if any, is the caller's to close all the same).
        GiveBackSlot();
        throw;
    }
    c->FPool = FLink;
    // Gives each loan its own number, counted across all pools from 1. Zero is left to mean "not
    // handed out", which is what a return stores.
    static std::atomic<uint64_t> loans{0};
    c->FHandOut.store(loans.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
    // A connection leaves with the pool's current version, so its return skips the version check
    // unless the pool's version has risen in the meantime.
    c->SetPoolVersion(Version());
    return c;
}

bool THxConnectionPool::PutConnection(THxSecureConnection* connection) {
    THxSecureConnection* dropped = nullptr;
    const bool kept = InternalPutConnection(connection, dropped);
    if (dropped != nullptr)
        CloseConnection(dropped, true);
    return kept;
}

// Takes the connection back and returns true if it went into the ring. Otherwise it comes out in
// `dropped` with its slot already given back, and the caller closes it without touching the count
// again. That lets a waiting take go on while the old connection is still closing.
bool THxConnectionPool::InternalPutConnection(THxSecureConnection* c, THxSecureConnection*& dropped) {
    dropped = nullptr;
    Assert(c && c->FPool.get() == FLink.get(), SForeignConnection);
    c->FPool.reset();
    c->FHandOut.store(0, std::memory_order_release);
    if (!CheckConnectionLifetime(c) || !c->Valid() ||
        (c->PoolVersion() < Version() && !ValidateConnection(c))) {
        GiveBackSlot();
        dropped = c;
        return false;
    }
    int64_t stamp;
    {
        TLockGuard guard(FCounterLock);
        // Stamps grow with each kept return, the first being 1. Validate compares them with the
        // counter values of earlier passes to tell how long a connection has been idle, without
        // using a clock.
        stamp = ++FReleaseCounter;
    }
    EnqueueConnection(c, stamp);
    return true;
}

// Lifetime is in ticks of HxPoolTickCount, and 0 means no limit. With a lifetime of 60000 and an
// opening at 10000, a connection is good up to and including 70000. A clock that reads earlier
// than the opening counts as expired, which also keeps the unsigned subtraction from wrapping.
bool THxConnectionPool::CheckConnectionLifetime(THxSecureConnection* c) const {
    const int32_t lifetime = FParameters->ConnectionLifetime;
    if (lifetime == 0)
        return true;
    const uint64_t now = HxPoolTickCount();
    const uint64_t open = c->OpenTick();
    return now >= open && now - open <= static_cast<uint32_t>(lifetime);
}

// Stores the current version whatever the result, so one rise of the pool's version costs a
// connection one check: at pool version 3 a connection with version 2 is checked once and then
// carries 3.
bool THxConnectionPool::ValidateConnection(THxSecureConnection* c) {
    const bool valid = c->IsValid();
    c->SetPoolVersion(Version());
    return valid;
}

// The caller must hold FTakenLock. Taking the last slot resets the event, so that later takes wait
// instead of spinning.
void THxConnectionPool::ReserveConnection() {
    ++FTakenCount;
    if (FTakenCount >= FParameters->MaxPoolSize)
        FReleaseEvent.ResetEvent();
}

void THxConnectionPool::GiveBackSlot() {
    TLockGuard guard(FTakenLock);
    --FTakenCount;
    FReleaseEvent.SetEvent();
}

// Takes the connection at the ring's head, the one queued longest. With `reserve` it counts as
// taken while the caller works on it, to be balanced by EnqueueConnection or by CloseConnection
// without keepSlot. Returns false with a null connection, and `stamp` unchanged, if the ring is
// empty or, with `reserve`, no slot is free.
bool THxConnectionPool::DequeueConnection(THxSecureConnection*& connection, int64_t& stamp, bool reserve) {
    TLockGuard pooled(FPooledLock);
    // FTakenLock comes after FPooledLock here, in EnqueueConnection and in
    // GetTotalConnectionsCount. Taking them the other way round anywhere could deadlock.
    std::unique_lock<TCriticalSection> taken(FTakenLock, std::defer_lock);
    if (reserve)
        taken.lock();
    connection = nullptr;
    if (reserve && FTakenCount >= FParameters->MaxPoolSize)
        return false;
    if (FPooledCount <= 0)
        return false;
    const size_t head = static_cast<size_t>(FHead);
    connection = FPooledConnections[head];
    FPooledConnections[head] = nullptr;
    stamp = FReleaseStamps[head];
    // The head wraps at the ring's size: with MaxPoolSize 3 it goes 0, 1, 2, 0. The tail moves the
    // same way, so head equal to tail can mean empty or full, and FPooledCount tells which.
    if (++FHead == FParameters->MaxPoolSize)
        FHead = 0;
    --FPooledCount;
    if (reserve)
        ReserveConnection();
    return true;
}

// Puts the connection at the tail and frees the slot it held, so it must have been counted as
// taken. Both counts change under FPooledLock, and GetTotalConnectionsCount does not see the
// connection twice or not at all.
void THxConnectionPool::EnqueueConnection(THxSecureConnection* connection, int64_t stamp) {
    TLockGuard pooled(FPooledLock);
    const size_t tail = static_cast<size_t>(FTail);
    FPooledConnections[tail] = connection;
    FReleaseStamps[tail] = stamp;
    if (++FTail == FParameters->MaxPoolSize)
        FTail = 0;
    ++FPooledCount;
    TLockGuard taken(FTakenLock);
    --FTakenCount;
    FReleaseEvent.SetEvent();
}

// Closes the connection, then drops the pool's reference. Errors of either step are swallowed, so
// the slot is still given back. Pass keepSlot = true when the slot belongs to a running take or
// was already given back; a second decrement would let the pool exceed its maximum.
void THxConnectionPool::CloseConnection(THxSecureConnection*& connection, bool keepSlot) {
    try {
        connection->Release();
    } catch (...) {
    }
    try {
        TQvWebHandler::Release(connection);
    } catch (...) {
    }
    connection = nullptr;
    if (!keepSlot)
        GiveBackSlot();
}

// The new object is released if Init fails. The reserved slot is not touched here: GetConnection
// gives it back in its own handler.
THxSecureConnection* THxConnectionPool::CreateConnection() {
    auto* c = new THxSecureConnection();
    try {
        c->Init(*FParameters);
    } catch (...) {
        TQvWebHandler::Release(c);
        throw;
    }
    return c;
}

int32_t THxConnectionPool::GetTotalConnectionsCount() {
    TLockGuard pooled(FPooledLock);
    TLockGuard taken(FTakenLock);
    return FPooledCount + FTakenCount;
}

int32_t THxConnectionPool::PooledCount() {
    TLockGuard guard(FPooledLock);
    return FPooledCount;
}

int32_t THxConnectionPool::TakenCount() {
    TLockGuard guard(FTakenLock);
    return FTakenCount;
}

int64_t THxConnectionPool::ReleaseCounter() {
    TLockGuard guard(FCounterLock);
    return FReleaseCounter;
}

// Each connection is reserved when dequeued and its slot given back when closed, so the taken
// count ends where it began. Connections in callers' hands are not affected.
void THxConnectionPool::Clear() {
    THxSecureConnection* c = nullptr;
    int64_t stamp = 0;
    while (DequeueConnection(c, stamp, true))
        CloseConnection(c, false);
}

// One pass over the idle connections. It closes those idle since the oldest remembered pass, past
// their lifetime or failing their check, puts the others back with their old stamp so that their
// idle age keeps growing, and then trims part of the surplus.
void THxConnectionPool::Validate() {
    const int64_t recent = FPassStamps[0];
    const int64_t expired = FPassStamps[PassStampCount - 1];
    // Shifts the stamps by one pass and drops the oldest. With three stamps 9, 7, 4 and a counter
    // of 12 they become 12, 9, 7, while this pass uses recent 9 and expired 4: stamp 4 is closed,
    // 6 is checked, and 11 is kept unchecked if its version is current.
    std::move_backward(FPassStamps, FPassStamps + PassStampCount - 1, FPassStamps + PassStampCount);
    FPassStamps[0] = ReleaseCounter();
    // About an eighth of the surplus seen by the previous pass is closed, so a pool shrinks
    // gradually after a peak. With 12 idle, a minimum of 2 and a quota of 0, FSurplus becomes 10,
    // and the next pass has a quota of (10 + 6) / 8 = 2. A surplus of 1 gives 0.
    const int32_t quota = (FSurplus + 6) / 8;
    FSurplus = PooledCount() - FParameters->MinPoolSize - quota;
    // Counted rather than run up to the tail seen at the start: with every slot
    // idle the head equals the tail, and such a ring must be examined too.
    const int32_t count = PooledCount();
    int32_t closed = 0;
    THxSecureConnection* c = nullptr;
    int64_t stamp = 0;
    for (int32_t i = 0; i < count && DequeueConnection(c, stamp, true); ++i) {
        if (stamp > expired && CheckConnectionLifetime(c) &&
            ((stamp > recent && c->PoolVersion() >= Version()) || ValidateConnection(c))) {
            EnqueueConnection(c, stamp);
        } else {
            CloseConnection(c, false);
            ++closed;
        }
    }
    // Connections already closed above count towards the quota; the rest is taken from the head of
    // the ring.
    for (int32_t i = closed; i < quota && DequeueConnection(c, stamp, true); ++i)
        CloseConnection(c, false);
}

// ---- validation thread

THxValidateThread::THxValidateThread(THxConnectionPoolManager* manager) : FManager(manager) {}

THxValidateThread::~THxValidateThread() {
    // Execute uses StopEvent, a member of this class: the thread must end before it goes.
    if (Started()) {
        Terminate();
        WaitFor(INFINITE);
    }
}

// Runs a pass each time the period has gone by since the last one began. With last at 1000, a
// period of 30000 and now at 11000 it waits 20000 ms. A signal makes it read the period again
// without starting a pass early.
void THxValidateThread::Execute() {
    try {
        uint64_t last = GetMonotonicTickCount64();
        while (!Terminated()) {
            const uint64_t period = THxConnectionPoolManager::GetPassPeriod();
            const uint64_t now = GetMonotonicTickCount64();
            if (now - last < period) {
                const TWaitResult r = FStopEvent.WaitFor(WaitSpan(now, last + period));
                if (Terminated())
                    return;
                // Set by a change of period: read it again.
                if (r == wrSignaled)
                    FStopEvent.ResetEvent();
                continue;
            }
            last = now;
            if (!FManager->ValidatePools(this))
                return;
        }
    } catch (...) {
        // The pools go on serving; they are just no longer trimmed.
    }
}

// ---- manager

THxConnectionPoolManager::THxConnectionPoolManager()
    : FPools(std::make_unique<TQvObjectList>()), FLock(std::make_unique<TCriticalSection>()) {
    FValidateThread = std::make_unique<THxValidateThread>(this);
    FValidateThread->Start();
}

THxConnectionPoolManager::~THxConnectionPoolManager() {
    // The thread is ended first, since its pass uses the pools and the lock that are torn down
    // next.
    FValidateThread.reset();
    if (FPools && FLock)
        ClearPools();
}

THxSecureConnection*
THxConnectionPoolManager::GetConnection(const THxSecureConnectionParametersBase& parameters) {
    THxPoolManagerList& list = GPoolManagers.Get();
    THxConnectionPoolManager* manager;
    {
        // Held while the manager is looked up and made, so that two first takes at the same time
        // share one manager.
        TLockGuard guard(list.PoolManagersLock);
        if (list.PoolManagerIndex == -1) {
            manager = new THxConnectionPoolManager();
            list.PoolManagerIndex = list.PoolManagers.Add(manager);
        } else {
            manager = static_cast<THxConnectionPoolManager*>(list.PoolManagers.Items(list.PoolManagerIndex));
        }
    }
    // GetPool raises the pool's use count, and both ways out below lower it. In between the pool
    // cannot be freed, even while this caller waits for a slot.
    THxConnectionPool* pool = manager->GetPool(parameters);
    THxSecureConnection* c;
    try {
        c = manager->InternalGetConnection(pool, parameters);
    } catch (...) {
        manager->ReleasePool(pool);
        throw;
    }
    manager->ReleasePool(pool);
    return c;
}

void THxConnectionPoolManager::Clear() {
    if (THxConnectionPoolManager* m = Instance())
        m->ClearPools();
}

// Frees the pools of a group and waits for those in use. Their idle connections are closed; one
// still in a caller's hands is closed by its link when it comes back.
void THxConnectionPoolManager::ReleaseGroup(const std::string& group) {
    THxConnectionPoolManager* m = Instance();
    if (m == nullptr)
        return;
    // A group also covers names that continue it after a line feed: "a" matches "a" and "a\nb",
    // but not "ab".
    const auto inGroup = [&group](const THxConnectionPool* pool) {
        const std::string& name = pool->Parameters()->ConnectionGroupName;
        return name == group || (name.size() > group.size() && name.compare(0, group.size(), group) == 0 &&
                                 name[group.size()] == '\n');
    };
    for (;;) {
        std::vector<std::unique_ptr<THxConnectionPool>> freed;
        bool busy = false;
        {
            TLockGuard guard(*m->FLock);
            // Counts down because Extract removes the entry and moves the later ones forward;
            // counting up would skip a pool.
            for (int i = m->FPools->Count() - 1; i >= 0; --i) {
                auto* pool = static_cast<THxConnectionPool*>(m->FPools->Items(i));
                if (!inGroup(pool))
                    continue;
                if (pool->FUseCount != 0) {
                    busy = true;
                    continue;
                }
                freed.emplace_back(static_cast<THxConnectionPool*>(m->FPools->Extract(pool)));
            }
        }
        // Freed outside the manager's lock: closing a connection may write to its peer.
        freed.clear();
        if (!busy)
            return;
        // A caller is between taking and leaving a pool; its wait is bounded.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int32_t THxConnectionPoolManager::GetPoolManagerIndex() {
    THxPoolManagerList* list = GPoolManagers.Find();
    if (!list)
        return -1;
    TLockGuard guard(list->PoolManagersLock);
    return list->PoolManagerIndex;
}

void THxConnectionPoolManager::SetPoolManagerIndex(int32_t value) {
    THxPoolManagerList& list = GPoolManagers.Get();
    TLockGuard guard(list.PoolManagersLock);
    list.PoolManagerIndex = value;
}

// Returns null if there is no list or no manager yet, and does not make one, so Clear,
// ReleaseGroup and SetPassPeriod have no effect on a manager that was never needed.
THxConnectionPoolManager* THxConnectionPoolManager::Instance() {
    THxPoolManagerList* list = GPoolManagers.Find();
    if (!list)
        return nullptr;
    TLockGuard guard(list->PoolManagersLock);
    if (list->PoolManagerIndex < 0 || list->PoolManagerIndex >= list->PoolManagers.Count())
        return nullptr;
    return static_cast<THxConnectionPoolManager*>(list->PoolManagers.Items(list->PoolManagerIndex));
}

void THxConnectionPoolManager::SetPassPeriod(uint32_t ms) {
    GPassPeriod.store(ms, std::memory_order_release);
    // Wakes the thread so that a shorter period applies at once instead of after the wait already
    // running.
    if (THxConnectionPoolManager* m = Instance())
        m->FValidateThread->Wake();
}

uint32_t THxConnectionPoolManager::GetPassPeriod() {
    return GPassPeriod.load(std::memory_order_acquire);
}

THxConnectionPool* THxConnectionPoolManager::GetPool(const THxSecureConnectionParametersBase& parameters) {
    // Search, creation and the raised use count form one step under the lock: no second pool
    // arises for the same parameters, and a new pool is not freed before it is used. FindPool
    // enters FLock again, so the lock must allow re-entry by its owner.
    TLockGuard guard(*FLock);
    THxConnectionPool* pool = FindPool(parameters);
    if (!pool)
        pool = CreatePool(parameters);
    ++pool->FUseCount;
    return pool;
}

void THxConnectionPoolManager::ReleasePool(THxConnectionPool* pool) {
    TLockGuard guard(*FLock);
    --pool->FUseCount;
}

THxSecureConnection*
THxConnectionPoolManager::InternalGetConnection(THxConnectionPool* pool,
                                                const THxSecureConnectionParametersBase& parameters) {
    // One deadline covers both the wait for the take lock and the wait for a slot, so a caller
    // does not wait the timeout twice. Timeout is in seconds; zero or less means
    // DefaultWaitTimeout.
    const int32_t seconds = parameters.Timeout > 0 ? parameters.Timeout : DefaultWaitTimeout;
    const uint64_t deadline = GetMonotonicTickCount64() + static_cast<uint64_t>(seconds) * 1000u;
    // One take at a time works on a pool; the others queue here, each with its own deadline. Every
    // way out after this must set the event again, or later takes would run into their timeout.
    if (pool->FLock.WaitFor(WaitSpan(GetMonotonicTickCount64(), deadline)) != wrSignaled)
        throw Exception(SMaxConnectionsReached);
    THxSecureConnection* dropped = nullptr;
    // After the take lock is given back, whether the take succeeded or not.
    struct TCloseDropped {
        THxConnectionPool* Pool;
        THxSecureConnection*& Dropped;
        ~TCloseDropped() {
            if (Dropped != nullptr)
                Pool->CloseConnection(Dropped, true);
        }
    } close{pool, dropped};
    try {
        THxSecureConnection* c = pool->GetConnection(deadline, dropped);
        pool->FLock.SetEvent();
        return c;
    } catch (...) {
        pool->FLock.SetEvent();
        throw;
    }
}

THxConnectionPool* THxConnectionPoolManager::CreatePool(const THxSecureConnectionParametersBase& parameters) {
    auto* pool = new THxConnectionPool(this, parameters);
    FPools->Add(pool);
    return pool;
}

// The pools are held by their use count while a pass validates them, not under the
// manager's lock, which every take needs: closing a connection the pass drops may wait on
// its peer (a TLS close alert to one that does not read). Emptied pools are freed after
// the lock is left, for the same reason.
bool THxConnectionPoolManager::ValidatePools(THxValidateThread* thread) {
    std::vector<THxConnectionPool*> pools;
    {
        TLockGuard guard(*FLock);
        pools.reserve(static_cast<size_t>(FPools->Count()));
        for (int i = FPools->Count() - 1; i >= 0; --i) {
            auto* pool = static_cast<THxConnectionPool*>(FPools->Items(i));
            ++pool->FUseCount;
            pools.push_back(pool);
        }
    }
    size_t validated = 0;
    std::vector<std::unique_ptr<THxConnectionPool>> freed;
    // Room first: the references must be given back whatever happens.
    freed.reserve(pools.size());
    // Lowers every use count raised above, also for pools the pass did not reach. A pool is freed
    // only if its validation finished, nobody else uses it and it has no idle or handed-out
    // connections.
    const auto release = [&] {
        TLockGuard guard(*FLock);
        for (size_t k = 0; k < pools.size(); ++k) {
            THxConnectionPool* pool = pools[k];
            --pool->FUseCount;
            if (k < validated && pool->FUseCount == 0 && pool->GetTotalConnectionsCount() == 0)
                freed.emplace_back(static_cast<THxConnectionPool*>(FPools->Extract(pool)));
        }
    };
    try {
        for (; validated < pools.size(); ++validated) {
            if (thread && thread->Terminated())
                break;
            pools[validated]->Validate();
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    freed.clear();
    // False when the thread was told to end before the last pool, which makes Execute stop as
    // well.
    return validated == pools.size();
}

// Repeats until the list is empty, so it also waits for pools that callers or a validation pass
// still hold. Connections handed out do not delay it, as they are not part of the use count.
void THxConnectionPoolManager::ClearPools() {
    for (;;) {
        std::vector<std::unique_ptr<THxConnectionPool>> freed;
        bool empty;
        {
            TLockGuard guard(*FLock);
            freed.reserve(static_cast<size_t>(FPools->Count()));
            for (int i = FPools->Count() - 1; i >= 0; --i) {
                auto* pool = static_cast<THxConnectionPool*>(FPools->Items(i));
                if (pool->FUseCount == 0)
                    freed.emplace_back(static_cast<THxConnectionPool*>(FPools->Extract(pool)));
            }
            empty = FPools->Count() == 0;
        }
        // Freed outside the manager's lock: closing a connection may write to its peer.
        freed.clear();
        if (empty)
            return;
        // A caller is between taking and leaving a pool; its wait is bounded.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

THxConnectionPool* THxConnectionPoolManager::FindPool(const THxSecureConnectionParametersBase& parameters) {
    TLockGuard guard(*FLock);
    for (int i = 0; i < FPools->Count(); ++i) {
        auto* p = static_cast<THxConnectionPool*>(FPools->Items(i));
        // The two instances' parameters never share a pool.
        if (std::string_view(p->FParameters->ClassName()) == parameters.ClassName() &&
            p->FParameters->Equals(&parameters))
            return p;
    }
    return nullptr;
}

int32_t THxConnectionPoolManager::PoolCount() {
    TLockGuard guard(*FLock);
    return FPools->Count();
}

// ---- unit

void HxHttpPoolInitialize() {
    GPoolManagers.Start(std::make_unique<THxPoolManagerList>());
}

void HxHttpPoolFinalize() {
    THxPoolManagerList* list = GPoolManagers.Find();
    if (!list)
        return;
    std::vector<THxConnectionPoolManager*> managers;
    {
        TLockGuard guard(list->PoolManagersLock);
        // The managers leave the list and the index goes back to -1 in one locked step, so
        // Instance cannot return one that is about to be deleted.
        while (list->PoolManagers.Count() > 0)
            managers.push_back(static_cast<THxConnectionPoolManager*>(
                list->PoolManagers.Extract(list->PoolManagers.Last())));
        list->PoolManagerIndex = -1;
    }
    // Outside the list's lock: a manager's teardown waits for its thread and callers.
    for (THxConnectionPoolManager* m : managers)
        delete m;
    GPoolManagers.Stop();
}

} // namespace tessaly
