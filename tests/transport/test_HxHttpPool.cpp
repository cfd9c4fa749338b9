// The HTTP client's connection pool: slots, the ring of idle connections, versions,
// the validation pass and its thread, and connections that outlive their pool.
// Connections open to a loopback listener that never accepts: the kernel completes
// the handshake, so they are open and valid without a server behind them. Passes run
// through ValidatePools with the thread's period set far away, and ages come from an
// injected clock, so nothing sleeps for a period.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/RtlAssert.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpPool.h"
#include "transport/QvIOHandler.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using testutil::TLoopbackListener;

class HxHttpPool : public testing::Test {
protected:
    static void SetUpTestSuite() { THxConnectionPoolManager::SetPassPeriod(3600000); }
    static void TearDownTestSuite() {
        THxConnectionPoolManager::SetPassPeriod(HxHttpPoolConsts::DefaultPassPeriod);
    }
    // Each test starts from a new pool: its passes and stamps begin at zero.
    void TearDown() override {
        SetHxPoolTickSource(nullptr);
        THxConnectionPoolManager::Clear();
    }

    // One pool per test: the group name keys it.
    TQvSecureConnectionParameters Params(int port = 0) const {
        TQvSecureConnectionParameters p;
        p.Hostname = "127.0.0.1";
        p.Port = port == 0 ? FListener.Port() : port;
        p.Timeout = 5;
        p.ConnectionGroupName = testing::UnitTest::GetInstance()->current_test_info()->name();
        return p;
    }
    static THxConnectionPool* Pool(const TQvSecureConnectionParameters& p) {
        THxConnectionPoolManager* m = THxConnectionPoolManager::Instance();
        return m ? m->FindPool(p) : nullptr;
    }
    static void Passes(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(THxConnectionPoolManager::Instance()->ValidatePools());
    }

    TLoopbackListener FListener{false, 512};
};

// As the sender does: a reference of its own, and a new connection opened.
THxSecureConnection* Take(const TQvSecureConnectionParameters& p, bool open = true) {
    THxSecureConnection* c = THxConnectionPoolManager::GetConnection(p);
    c->AddRef();
    if (open && !c->Valid())
        c->Connect();
    return c;
}

// As a finished response does: back to the pool, then its reference dropped.
void GiveBack(THxSecureConnection* c) {
    c->ReturnToPool();
    TQvWebHandler::Release(c);
}

std::atomic<uint64_t> GNow{1000000};
uint64_t FakeNow() {
    return GNow.load();
}

TEST_F(HxHttpPool, OnePoolPerParameterSetAndNewConnectionsUnopened) {
    const auto p = Params();
    THxSecureConnection* a = Take(p, false);
    EXPECT_EQ(THxConnectionPoolManager::GetPoolManagerIndex(), 0);
    EXPECT_FALSE(a->Valid());
    EXPECT_FALSE(a->Vio()->GetConnected());
    EXPECT_TRUE(a->Pooled());
    THxConnectionPool* pool = Pool(p);
    ASSERT_NE(pool, nullptr);
    auto q = Params();
    q.Timeout = 9; // not part of the key
    THxSecureConnection* b = Take(q, false);
    EXPECT_EQ(pool->TakenCount(), 2);
    auto r = Params();
    r.MaxPoolSize = 7;
    THxSecureConnection* c = Take(r, false);
    EXPECT_NE(Pool(r), pool);
    EXPECT_EQ(Pool(r)->TakenCount(), 1);
    // Never opened, so not valid: handed back, each is closed and its slot freed.
    for (THxSecureConnection* x : {a, b, c})
        GiveBack(x);
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);

    // A connection no pool handed out ignores ReturnToPool.
    auto* own = new THxSecureConnection();
    own->Init(p);
    own->ReturnToPool();
    EXPECT_FALSE(own->Pooled());
    TQvWebHandler::Release(own);
}

TEST_F(HxHttpPool, IdleConnectionsAreReusedFirstInFirstOut) {
    const auto p = Params();
    std::vector<THxSecureConnection*> cs;
    for (int i = 0; i < 3; ++i)
        cs.push_back(Take(p));
    THxConnectionPool* pool = Pool(p);
    for (THxSecureConnection* c : cs)
        c->ReturnToPool();
    EXPECT_EQ(pool->PooledCount(), 3);
    EXPECT_EQ(pool->ReleaseCounter(), 3);
    for (int i = 0; i < 3; ++i) {
        THxSecureConnection* c = THxConnectionPoolManager::GetConnection(p);
        EXPECT_EQ(c, cs[static_cast<size_t>(i)]);
        EXPECT_TRUE(c->Valid());
    }
    for (THxSecureConnection* c : cs)
        GiveBack(c);
    EXPECT_EQ(pool->PooledCount(), 3);
    pool->Clear();
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
}

TEST_F(HxHttpPool, ReleaseRaisesTheVersionAndStaleIdleConnectionsAreProbed) {
    const auto p = Params();
    THxSecureConnection* a = Take(p);
    THxSecureConnection* b = Take(p);
    THxConnectionPool* pool = Pool(p);
    a->ReturnToPool();
    const int32_t version = pool->Version();
    // Given up as broken: closed at once, its slot freed, the version moved on.
    b->Release();
    EXPECT_EQ(pool->Version(), version + 1);
    EXPECT_FALSE(b->Pooled());
    EXPECT_FALSE(b->Vio()->GetConnected());
    EXPECT_EQ(pool->TakenCount(), 0);
    b->Release();
    TQvWebHandler::Release(b);

    // The idle one is stale now: probed, found valid, handed out restamped.
    EXPECT_EQ(THxConnectionPoolManager::GetConnection(p), a);
    EXPECT_EQ(a->PoolVersion(), pool->Version());
    a->ReturnToPool();
    pool->Invalidate();
    // Its socket closed while idle: the probe fails, it is closed, and a new one fills
    // the slot that was reserved.
    a->Vio()->Close();
    THxSecureConnection* c = Take(p, false);
    EXPECT_NE(c, a);
    EXPECT_FALSE(c->Valid());
    EXPECT_EQ(pool->TakenCount(), 1);
    EXPECT_EQ(pool->PooledCount(), 0);
    EXPECT_EQ(a->RefCount(), 1);
    TQvWebHandler::Release(a);
    GiveBack(c);
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
}

TEST_F(HxHttpPool, DisconnectedOrDeadConnectionsAreClosedWhenHandedBack) {
    const auto p = Params();
    THxSecureConnection* a = Take(p);
    THxConnectionPool* pool = Pool(p);
    // Disconnect leaves the pool alone; the later ReturnToPool gives it back closed.
    a->Disconnect();
    EXPECT_TRUE(a->Pooled());
    a->Release();
    EXPECT_TRUE(a->Pooled());
    a->ReturnToPool();
    EXPECT_FALSE(a->Pooled());
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
    TQvWebHandler::Release(a);

    // The socket went away under an open connection: IsValid notices.
    THxSecureConnection* b = Take(p);
    EXPECT_TRUE(b->IsValid());
    b->Vio()->Close();
    EXPECT_TRUE(b->GetConnected());
    EXPECT_FALSE(b->IsValid());
    GiveBack(b);
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
}

TEST_F(HxHttpPool, ABlockedTakerIsWokenByAReturn) {
    const auto p = Params();
    std::vector<THxSecureConnection*> cs;
    for (int i = 0; i < 100; ++i)
        cs.push_back(Take(p, false));
    THxConnectionPool* pool = Pool(p);
    EXPECT_EQ(pool->TakenCount(), 100);
    std::atomic<THxSecureConnection*> got{nullptr};
    std::thread taker([&] { got = Take(p, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    // A broken one coming back frees its slot all the same.
    GiveBack(cs.back());
    cs.pop_back();
    taker.join();
    ASSERT_NE(got.load(), nullptr);
    cs.push_back(got.load());
    EXPECT_EQ(pool->TakenCount(), 100);
    for (THxSecureConnection* c : cs)
        GiveBack(c);
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
}

TEST_F(HxHttpPool, TheWaitForASlotEndsAtTheTimeout) {
    auto p = Params();
    p.MaxPoolSize = 2;
    p.Timeout = 1;
    THxSecureConnection* a = Take(p, false);
    THxSecureConnection* b = Take(p, false);
    // The waiter and a taker queued behind it both give up at their deadline.
    std::string queued;
    std::thread second([&] {
        try {
            Take(p, false);
        } catch (const Exception& e) {
            queued = e.what();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        Take(p, false);
        ADD_FAILURE() << "a third connection in a pool of two";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Maximum connections reached in pool");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    second.join();
    EXPECT_EQ(queued, "Maximum connections reached in pool");
    // Not before the time-out (less the clock's granularity). The upper bound only
    // catches a wait that ignores it (nothing frees a slot here), however slow the machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(30));
    GiveBack(a);
    GiveBack(b);
    EXPECT_EQ(Pool(p)->GetTotalConnectionsCount(), 0);
    EXPECT_EQ(Pool(p)->UseCount(), 0);
}

TEST_F(HxHttpPool, AFailedCreationGivesItsSlotBack) {
    // Secure parameters without their I/O handler cannot be built; the refusal must
    // not keep the slot, or a pool of two would hang on the third try.
    auto p = Params();
    p.IsSecure = true;
    p.MaxPoolSize = 2;
    p.Timeout = 1;
    for (int i = 0; i < 3; ++i) {
        try {
            Take(p, false);
            ADD_FAILURE() << "secure connection without an I/O handler";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Secure connection is not available");
        }
    }
    EXPECT_EQ(Pool(p)->TakenCount(), 0);
    auto none = Params();
    none.MaxPoolSize = 0;
    EXPECT_THROW(Take(none, false), Exception);
}

TEST_F(HxHttpPool, AnIdleConnectionIsClosedByTheNinthPassAfterItCameBack) {
    const auto p = Params();
    THxSecureConnection* c = Take(p);
    THxConnectionPool* pool = Pool(p);
    GiveBack(c);
    Passes(8);
    EXPECT_EQ(pool->PooledCount(), 1);
    // A lone idle connection above the minimum is never taken by the quota.
    EXPECT_EQ(pool->Surplus(), 1);
    Passes(1);
    // Closed, and the pool, empty and unused, freed in the same pass.
    EXPECT_EQ(Pool(p), nullptr);
}

TEST_F(HxHttpPool, EveryPassClosesItsQuotaOfTheEarliestIdleConnections) {
    const auto p = Params();
    std::vector<THxSecureConnection*> cs;
    for (int i = 0; i < 80; ++i)
        cs.push_back(Take(p));
    THxConnectionPool* pool = Pool(p);
    for (THxSecureConnection* c : cs)
        c->ReturnToPool();
    Passes(1);
    EXPECT_EQ(pool->PooledCount(), 80);
    EXPECT_EQ(pool->Surplus(), 80);
    Passes(1);
    EXPECT_EQ(pool->PooledCount(), 70);
    // The ten that came back first went; the eleventh is next in line.
    for (size_t i = 0; i < 10; ++i)
        EXPECT_FALSE(cs[i]->Vio()->GetConnected());
    THxSecureConnection* next = THxConnectionPoolManager::GetConnection(p);
    EXPECT_EQ(next, cs[10]);
    next->ReturnToPool();
    for (THxSecureConnection* c : cs)
        TQvWebHandler::Release(c);
    pool->Clear();
}

TEST_F(HxHttpPool, APassExaminesAFullRing) {
    auto p = Params();
    p.MaxPoolSize = 4;
    std::vector<THxSecureConnection*> cs;
    for (int i = 0; i < 4; ++i)
        cs.push_back(Take(p));
    THxConnectionPool* pool = Pool(p);
    for (THxSecureConnection* c : cs)
        c->ReturnToPool();
    EXPECT_EQ(pool->PooledCount(), 4);
    cs[2]->Vio()->Close();
    pool->Invalidate();
    // Every slot idle: head and tail coincide, and the dead one must still be found.
    Passes(1);
    EXPECT_EQ(pool->PooledCount(), 3);
    for (THxSecureConnection* c : cs)
        TQvWebHandler::Release(c);
    pool->Clear();
}

TEST_F(HxHttpPool, LifetimeIsMeasuredOnTheInjectedClock) {
    SetHxPoolTickSource(&FakeNow);
    auto p = Params();
    p.ConnectionLifetime = 1000;
    THxSecureConnection* c = Take(p);
    THxConnectionPool* pool = Pool(p);
    EXPECT_EQ(c->OpenTick(), GNow.load());
    GNow += 1000;
    c->ReturnToPool();
    EXPECT_EQ(pool->PooledCount(), 1);
    EXPECT_EQ(THxConnectionPoolManager::GetConnection(p), c);
    GNow += 1;
    // Outlived: closed when handed back.
    GiveBack(c);
    EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);

    // An idle one that outlives it between passes goes at the next pass.
    THxSecureConnection* d = Take(p);
    GiveBack(d);
    Passes(1);
    EXPECT_EQ(pool->PooledCount(), 1);
    GNow += 5000;
    Passes(1);
    EXPECT_EQ(Pool(p), nullptr);
    // Stamps count every return of a process's life without wrapping.
    static_assert(std::is_same_v<decltype(pool->ReleaseCounter()), int64_t>);
}

TEST_F(HxHttpPool, ConnectionsOutlivingTheirPoolHandBackToNothing) {
    const auto p = Params();
    THxSecureConnection* a = Take(p);
    THxSecureConnection* b = Take(p);
    THxSecureConnection* idle = Take(p);
    GiveBack(idle);
    // Frees every unused pool, this one with two connections out.
    THxConnectionPoolManager::Clear();
    EXPECT_EQ(Pool(p), nullptr);
    // The pool's references are dropped, each connection closed; ASan reports a touch
    // of the freed pool, and the leak check a reference left behind.
    a->ReturnToPool();
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_FALSE(a->IsValid());
    b->Release();
    EXPECT_EQ(b->RefCount(), 1);
    TQvWebHandler::Release(a);
    TQvWebHandler::Release(b);
}

TEST_F(HxHttpPool, APoolRefusesAConnectionItDidNotHandOut) {
    const auto p = Params();
    auto q = Params();
    q.MaxPoolSize = 3;
    THxSecureConnection* a = Take(p, false);
    THxSecureConnection* b = Take(q, false);
    // A programming error, raised, never a process abort; both pools stay intact.
    EXPECT_THROW(Pool(q)->PutConnection(a), EAssertionFailed);
    EXPECT_TRUE(a->Pooled());
    EXPECT_EQ(Pool(p)->TakenCount(), 1);
    EXPECT_EQ(Pool(q)->TakenCount(), 1);
    GiveBack(a);
    GiveBack(b);
}

// A transport whose close waits (bounded) until the gate opens, as a TLS close alert to a
// peer that does not read does; Closing counts the closes waiting so.
class TStallingCloseHandler : public TQvIOHandler {
public:
    TStallingCloseHandler() : TQvIOHandler(nullptr) {}
    std::unique_ptr<TObject> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                     const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
        return std::make_unique<TObject>();
    }
    void Disconnect(TObject*) override {
        ++Closing;
        Gate.WaitFor(10000);
    }
    int32_t GetTimeout(TObject*) override { return 5; }
    void SetTimeout(TObject*, int32_t) override {}
    std::atomic<int> Closing{0};
    TEvent Gate{true, false};
};

TEST_F(HxHttpPool, ClosingADroppedConnectionHoldsUpNoTakeOfAnotherPool) {
    // A pass (and a clear) closed the connections it dropped, and freed the pools, with
    // the manager's lock held: every take of every pool waited for the peer meanwhile.
    SetHxPoolTickSource(&FakeNow);
    const std::function<void()> drops[] = {
        [] { THxConnectionPoolManager::Instance()->ValidatePools(); },
        [] { THxConnectionPoolManager::Clear(); },
    };
    for (const auto& drop : drops) {
        TStallingCloseHandler handler;
        auto p = Params();
        p.IsSecure = true;
        p.IOHandler = &handler;
        p.ConnectionLifetime = 1000;
        THxSecureConnection* c = Take(p, false);
        c->Connect();
        GiveBack(c);
        GNow += 5000; // outlived: the pass drops it
        std::thread dropper(drop);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handler.Closing.load() == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(handler.Closing.load(), 1);
        auto q = Params();
        q.ConnectionGroupName += "-other";
        const auto start = std::chrono::steady_clock::now();
        THxSecureConnection* other = Take(q, false);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(handler.Closing.load(), 1) << "the close was still waiting";
        handler.Gate.SetEvent();
        dropper.join();
        GiveBack(other);
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(Pool(p), nullptr);
        THxConnectionPoolManager::Clear();
    }
}

// A stalling close whose transport shows bytes no request asked for once Ended is set: a
// take then finds the idle connection ended and drops it.
class TEndedStallingCloseHandler : public TStallingCloseHandler {
public:
    bool WaitForData(TObject*, int32_t) override { return Ended.load(); }
    std::atomic<bool> Ended{false};
};

TEST_F(HxHttpPool, ClosingAnEndedConnectionAtATakeHoldsUpNoOtherTakeOfThePool) {
    // A take closed the idle connection it found ended with the pool's own take lock
    // held: the other takes of that pool waited for the peer meanwhile.
    TEndedStallingCloseHandler handler;
    auto p = Params();
    p.IsSecure = true;
    p.IOHandler = &handler;
    THxSecureConnection* c = Take(p, false);
    c->Connect();
    GiveBack(c);
    handler.Ended = true;
    THxSecureConnection* first = nullptr;
    std::thread taker([&] { first = Take(p, false); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.Closing.load() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handler.Closing.load(), 1);
    const auto start = std::chrono::steady_clock::now();
    THxSecureConnection* second = nullptr;
    std::string refused;
    try {
        second = Take(p, false);
    } catch (const Exception& e) {
        refused = e.Message(); // gave up at its own time-out, still behind the close
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused, "");
    handler.Gate.SetEvent();
    taker.join();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, c);
    GiveBack(first);
    if (second != nullptr)
        GiveBack(second);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(Pool(p)->GetTotalConnectionsCount(), 0);
}

TEST_F(HxHttpPool, ClosingAConnectionHandedBackUnfitHoldsUpNoOtherReturnToThePool) {
    // A return closed the connection it found outlived with the lock every return to the
    // pool takes held: another connection's return waited for the peer meanwhile.
    SetHxPoolTickSource(&FakeNow);
    TStallingCloseHandler handler;
    auto p = Params();
    p.IsSecure = true;
    p.IOHandler = &handler;
    p.ConnectionLifetime = 1000;
    THxSecureConnection* old = Take(p, false);
    old->Connect();
    GNow += 5000; // outlived: its return closes it
    THxSecureConnection* young = Take(p, false);
    young->Connect();
    std::thread returner([old] { GiveBack(old); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.Closing.load() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handler.Closing.load(), 1);
    const auto start = std::chrono::steady_clock::now();
    GiveBack(young);
    const auto took = std::chrono::steady_clock::now() - start;
    handler.Gate.SetEvent();
    returner.join();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(Pool(p)->PooledCount(), 1);
    EXPECT_EQ(Pool(p)->TakenCount(), 0);
    THxConnectionPoolManager::Clear(); // while the handler its connection uses lives
}

TEST_F(HxHttpPool, AManagerGoingAwayEndsItsWaitingThreadAtOnce) {
    // The period is an hour: only Terminate's wake-up lets the destructor return.
    const auto start = std::chrono::steady_clock::now();
    { THxConnectionPoolManager manager; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HxHttpPool, TheThreadFreesEmptyPoolsOnItsPeriod) {
    const auto p = Params();
    GiveBack(Take(p, false));
    ASSERT_NE(Pool(p), nullptr);
    THxConnectionPoolManager::SetPassPeriod(20);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Pool(p) != nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    THxConnectionPoolManager::SetPassPeriod(3600000);
    EXPECT_EQ(Pool(p), nullptr);
}

} // namespace
} // namespace tessaly
