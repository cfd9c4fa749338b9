#include "mssql/QvConnectionPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "runtime/RtlAssert.h"
#include "runtime/RtlDateTime.h"
#include "transport/SocketTestUtil.h"

using namespace tessaly;

namespace {

std::atomic<int> GLive{0};
std::atomic<int> GChecks{0};
std::atomic<bool> GCheckResult{true};
std::atomic<bool> GConnectFails{false};
std::atomic<int> GListenerPort{0};
// While set, a check waits (bounded) until the gate opens, as one waits on a server gone
// mute; GInCheck counts the checks waiting so.
std::atomic<bool> GHoldChecks{false};
std::atomic<int> GInCheck{0};
TEvent GGate{true, false};

void HoldCheck() {
    if (!GHoldChecks)
        return;
    ++GInCheck;
    GGate.WaitFor(10000);
    --GInCheck;
}

// Whether the count of held checks reaches `count` within ten seconds.
bool ChecksHeld(int count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (GInCheck.load() < count && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return GInCheck.load() >= count;
}

// The connect deadline each step saw (propConnectDeadline as the connection held it).
struct TDeadlinesSeen {
    uint64_t Look = 0;
    uint64_t Check = 0;
    uint64_t Connect = 0;
};

// A connector that only tells whether its session could carry a request.
class TFakeConnector : public TQvConnector {
    TESSALY_CLASS(TFakeConnector, TQvConnector)
public:
    using TQvConnector::TQvConnector;
    bool SessionBroken() override;
    bool Broken = false;
};

// A connection that needs no server; with a listener port set it holds a real socket
// from connect to disconnect.
class TFakeConnection : public TQvConnection {
    TESSALY_CLASS(TFakeConnection, TQvConnection)
public:
    TFakeConnection() { ++GLive; }
    TQvConnector* GetConnector() override { return &FConnector; }
    // The session broke (its stream ended, a reply put it out of step) while the
    // connection still counts as connected.
    void SetSessionBroken(bool value) { FConnector.Broken = value; }
    bool SessionBrokenSet() const { return FConnector.Broken; }
    ~TFakeConnection() override {
        CloseSocket();
        --GLive;
    }
    void Connect(const std::string& s) override {
        Seen.Connect = Deadline;
        if (GConnectFails)
            throw Exception("connect refused");
        TQvConnection::Connect(s);
        if (GListenerPort != 0) {
            FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(GListenerPort.load()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw Exception("listener unreachable");
        }
        SetConnectedFlag(true);
    }
    TTransactionClass GetTransactionClass() override { return TQvTransaction::ClassRef(); }
    void Disconnect() override {
        CloseSocket();
        SetConnectedFlag(false);
    }
    bool SetProp(int32_t prop, const Variant& value) override {
        if (prop != propConnectDeadline)
            return TQvConnection::SetProp(prop, value);
        Deadline = uint64_t(value.AsInt64());
        return true;
    }
    bool CheckIsValid() override {
        ++GChecks;
        Seen.Check = Deadline;
        HoldCheck();
        SetIsValid(GCheckResult);
        return GCheckResult;
    }

private:
    void CloseSocket() {
        if (FSocket >= 0)
            ::close(FSocket);
        FSocket = -1;
    }
    int FSocket = -1;
    TFakeConnector FConnector{this};

public:
    uint64_t Deadline = 0;
    TDeadlinesSeen Seen;
};

TFakeConnection* Fake(TQvConnection* connection) {
    return dynamic_cast<TFakeConnection*>(connection);
}

bool TFakeConnector::SessionBroken() {
    Fake(Owner())->Seen.Look = Fake(Owner())->Deadline;
    return Broken;
}

class TTestManager : public TQvOverflowConnectionPoolManager {
    TESSALY_CLASS(TTestManager, TQvOverflowConnectionPoolManager)
public:
    static int32_t GetPoolManagerIndex() { return FIndex; }
    static void SetPoolManagerIndex(int32_t value) { FIndex = value; }
    static inline int32_t FIndex = -1;
};

// A pool that opens its own connections and refuses takes beyond its size.
class TTestLocalPool : public TQvLocalConnectionPool {
    TESSALY_CLASS(TTestLocalPool, TQvLocalConnectionPool)
public:
    using TQvLocalConnectionPool::TQvLocalConnectionPool;
    TConnectorClass GetConnectorClass() override {
        return []() -> std::unique_ptr<TQvConnection> { return TQvConnection::Create<TFakeConnection>(); };
    }
};

class TLocalManager : public TQvConnectionPoolManager {
    TESSALY_CLASS(TLocalManager, TQvConnectionPoolManager)
public:
    static int32_t GetPoolManagerIndex() { return FIndex; }
    static void SetPoolManagerIndex(int32_t value) { FIndex = value; }
    static inline int32_t FIndex = -1;
    TQvConnectionPool* CreateConnectionPool(const TQvConnectionParameters& p) override {
        return new TTestLocalPool(this, p);
    }
};

class TNoIndexManager : public TQvOverflowConnectionPoolManager {
    TESSALY_CLASS(TNoIndexManager, TQvOverflowConnectionPoolManager)
};

// What the Python layer does: a take, and on null a connection of its own that then
// belongs to the pool.
TQvConnection* Take(TQvConnectionParameters& p) {
    TQvConnection* c = TQvConnectionPoolManager::GetConnection<TTestManager>(p);
    if (c != nullptr)
        return c;
    c = TQvConnection::Create<TFakeConnection>().release();
    c->SetPool(p.Pool);
    c->SetPoolVersion(p.PoolVersion);
    c->Connect("");
    return c;
}

TQvConnection* Get(TQvConnectionParameters& p) {
    return TQvConnectionPoolManager::GetConnection<TTestManager>(p);
}

TQvLocalConnectionPool* PoolOf(TQvConnectionParameters& p) {
    return dynamic_cast<TQvLocalConnectionPool*>(p.Pool);
}

uint32_t GClockOffset = 0;
uint32_t OffsetClock() {
    return GetTickCount() + GClockOffset;
}

class ConnectionPool : public ::testing::Test {
protected:
    void SetUp() override {
        GLive = 0;
        GChecks = 0;
        GCheckResult = true;
        GConnectFails = false;
        GListenerPort = 0;
        GClockOffset = 0;
        GHoldChecks = false;
        GInCheck = 0;
        GGate.ResetEvent();
        P.Username = "sa";
        P.Server = "db1";
    }
    void TearDown() override {
        GGate.SetEvent();
        SetPoolClock(nullptr);
        PoolWaitTimeout = 30000;
        FreePoolManager(TQvConnectionPoolManager::ClassOf<TTestManager>());
        FreePoolManager(TQvConnectionPoolManager::ClassOf<TLocalManager>());
        EXPECT_EQ(GLive.load(), 0);
    }
    TQvConnectionPoolManager* Manager() {
        return TQvConnectionPoolManager::Find(TQvConnectionPoolManager::ClassOf<TTestManager>());
    }
    TQvConnectionParameters P;
};

} // namespace

// ---- parameters

TEST(ConnectionParameters, KeyTextIsSevenLinesWithoutSecrets) {
    TQvConnectionParameters p;
    p.Username = "sa";
    p.Server = "db1";
    p.Password = "hunter2";
    p.ConnectionString = "Data Source=db1;Password=hunter2";
    EXPECT_EQ(p.AsString(), "Username=sa\rServer=db1\rPoolId=0\rMinPoolSize=0\rMaxPoolSize=100\r"
                            "ConnectionLifeTime=0\rValidate=False\r");
    p.Validate = true;
    std::string pool;
    p.PoolParamsToString(pool);
    EXPECT_NE(pool.find("Validate=True\r"), std::string::npos);
    EXPECT_EQ(p.AsString().find("hunter2"), std::string::npos);
}

TEST(ConnectionParameters, IdentityComparesFieldByField) {
    struct Case {
        const char* Name;
        std::function<void(TQvConnectionParameters&)> Change;
        bool Equal;
    };
    const Case cases[] = {
        {"user case", [](auto& p) { p.Username = "SA"; }, true},
        {"server case", [](auto& p) { p.Server = "DB1"; }, true},
        {"password case", [](auto& p) { p.Password = "Secret"; }, false},
        {"connection string case", [](auto& p) { p.ConnectionString = "SERVER=x"; }, false},
        {"non-ASCII user", [](auto& p) { p.Username = "\xc3\x89sa"; }, false},
        {"pool result", [](auto& p) { p.PoolVersion = 7; }, true},
        {"connect deadline", [](auto& p) { p.ConnectDeadline = 7; }, true},
        {"validate", [](auto& p) { p.Validate = true; }, false},
        {"pool id", [](auto& p) { p.PoolId = 1; }, false},
        {"lifetime", [](auto& p) { p.ConnectionLifeTime = 1; }, false},
        {"max size", [](auto& p) { p.MaxPoolSize = 5; }, false},
        {"options one side", [](auto& p) { p.CreateOptions(); }, false},
    };
    for (const Case& c : cases) {
        TQvConnectionParameters a, b;
        for (auto* p : {&a, &b}) {
            p->Username = "sa";
            p->Server = "db1";
            p->Password = "secret";
            p->ConnectionString = "Server=x";
        }
        if (std::string(c.Name) == "non-ASCII user")
            a.Username = "\xc3\xa9sa";
        c.Change(b);
        EXPECT_EQ(a.IsEqual(&b), c.Equal) << c.Name;
        EXPECT_EQ(b.IsEqual(&a), c.Equal) << c.Name;
    }
    TQvConnectionParameters a;
    EXPECT_FALSE(a.IsEqual(nullptr));
}

TEST(ConnectionParameters, OptionsCompareByTheirOwnEquality) {
    TQvConnectionParameters a, b;
    a.CreateOptions();
    b.CreateOptions();
    EXPECT_TRUE(a.IsEqual(&b));
    b.SetProp(propSSLKeyPassword, Variant(std::string("k")));
    EXPECT_FALSE(a.IsEqual(&b));
    a.SetProp(propSSLKeyPassword, Variant(std::string("k")));
    EXPECT_TRUE(a.IsEqual(&b));
    b.SetProp(propProxyPort, Variant(int32_t(1080)));
    EXPECT_EQ(b.ProxyOptions()->Port(), 1080);
    EXPECT_FALSE(a.IsEqual(&b));
}

TEST(ConnectionParameters, SetPropRefusesUnknownCodesAndStoresKnownOnes) {
    TQvConnectionParameters p;
    p.CreateOptions();
    for (int32_t code : {64, 69, 72, 49, 74}) {
        try {
            p.SetProp(code, Variant(std::string("x")));
            ADD_FAILURE() << code;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Internal error in TQvConnectionParameters.SetProp.\r\nInvalid Prop: " +
                                       std::to_string(code));
        }
    }
    EXPECT_TRUE(p.SetProp(propUseHttp, Variant(true)));
    EXPECT_TRUE(p.SetProp(propHttpUrl, Variant(std::string("https://t/"))));
    EXPECT_TRUE(p.SetProp(propProxySocksVersion, Variant(int32_t(svSocks5))));
    EXPECT_TRUE(p.SetProp(propSSLCipher, Variant(std::string("AES"))));
    EXPECT_TRUE(p.HttpOptions()->Enabled());
    EXPECT_EQ(p.HttpOptions()->Url(), "https://t/");
    EXPECT_EQ(p.ProxyOptions()->SocksVersion(), svSocks5);
    EXPECT_EQ(p.SslOptions()->Cipher(), "AES");
    EXPECT_THROW(p.SetProp(propProxySocksVersion, Variant(int32_t(9))), Exception);
    TQvConnectionParameters bare;
    EXPECT_THROW(bare.SetProp(propSSLCA, Variant(std::string("ca"))), Exception);
}

TEST(ConnectionParameters, CopyKeepsIdentityButNotTheResultFields) {
    TQvConnectionParameters a;
    a.Username = "u";
    a.Password = "p";
    a.MaxPoolSize = 3;
    a.PoolVersion = 5;
    a.Pool = reinterpret_cast<TQvConnectionPool*>(&a);
    a.ConnectDeadline = 9;
    std::unique_ptr<TQvConnectionParameters> b = a.Create();
    EXPECT_EQ(b->MaxPoolSize, 100);
    b->Assign(&a);
    EXPECT_TRUE(b->IsEqual(&a));
    EXPECT_EQ(b->Pool, nullptr);
    EXPECT_EQ(b->PoolVersion, 0);
    EXPECT_EQ(b->ConnectDeadline, 0u);
    EXPECT_EQ(b->Password, "p");
}

// ---- pools

TEST_F(ConnectionPool, OverflowPoolOfSizeZeroKeepsNothingAndNeverRefuses) {
    P.MaxPoolSize = 0;
    std::vector<TQvConnection*> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(Take(P));
    EXPECT_EQ(PoolOf(P)->UsedCount(), 3);
    for (TQvConnection* c : out)
        EXPECT_FALSE(c->Pool()->PutConnection(c));
    EXPECT_EQ(PoolOf(P)->GetTotalConnectionsCount(), 0);
}

TEST_F(ConnectionPool, OverflowPoolOfSizeOneKeepsOneIdle) {
    P.MaxPoolSize = 1;
    TQvConnection* a = Take(P);
    TQvConnection* b = Take(P);
    EXPECT_TRUE(a->Pool()->PutConnection(a));
    EXPECT_FALSE(b->Pool()->PutConnection(b));
    EXPECT_EQ(PoolOf(P)->IdleCount(), 1);
    EXPECT_EQ(GLive.load(), 1);
}

TEST_F(ConnectionPool, ConnectionReturnedFirstGoesOutFirst) {
    TQvConnection* a = Take(P);
    TQvConnection* b = Take(P);
    b->Pool()->PutConnection(b);
    a->Pool()->PutConnection(a);
    TQvConnection* first = Take(P);
    EXPECT_EQ(first, b);
    EXPECT_TRUE(first->TakenFromPool());
    EXPECT_EQ(Take(P), a);
    EXPECT_EQ(GChecks.load(), 0);
    a->Pool()->PutConnection(a);
    b->Pool()->PutConnection(b);
}

TEST_F(ConnectionPool, ValidateTestsEveryReuse) {
    P.Validate = true;
    TQvConnection* c = Take(P);
    for (int i = 0; i < 3; ++i) {
        c->Pool()->PutConnection(c);
        ASSERT_EQ(Take(P), c);
    }
    EXPECT_EQ(GChecks.load(), 3);
    GCheckResult = false;
    c->Pool()->PutConnection(c);
    EXPECT_EQ(Get(P), nullptr); // failed its test: freed, the caller connects anew
    EXPECT_EQ(GLive.load(), 0);
    EXPECT_EQ(PoolOf(P)->UsedCount(), 1);
    TQvConnection* own = TQvConnection::Create<TFakeConnection>().release();
    own->SetPool(P.Pool);
    EXPECT_FALSE(own->Pool()->PutConnection(own)); // never connected: freed, count given back
    EXPECT_EQ(PoolOf(P)->UsedCount(), 0);
}

TEST_F(ConnectionPool, TheIdleSessionsLookCheckAndALoginAfterThemEndByTheTakesOneDeadline) {
    // The check of the idle session a take judged had a bound of its own, and a login
    // after a failed one a whole time-out more: a pooled connect went past its own.
    P.Validate = true;
    TQvConnection* c = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Fake(c)->Seen.Connect, 0u); // no deadline given: none
    c->ReturnToPool();
    P.ConnectDeadline = GetMonotonicTickCount64() + 60000;
    ASSERT_EQ(TQvConnectionPoolManager::GetConnection<TLocalManager>(P), c);
    EXPECT_EQ(Fake(c)->Seen.Look, P.ConnectDeadline);
    EXPECT_EQ(Fake(c)->Seen.Check, P.ConnectDeadline);
    EXPECT_EQ(Fake(c)->Deadline, 0u); // handed out: the deadline was the take's only
    c->ReturnToPool();
    GCheckResult = false;
    TQvConnection* fresh = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GLive.load(), 1); // the session that failed its check went
    EXPECT_EQ(Fake(fresh)->Seen.Connect, P.ConnectDeadline);
    fresh->Pool()->PutConnection(fresh);
}

TEST_F(ConnectionPool, LifetimeIsTestedAtReturnNotAtTake) {
    P.ConnectionLifeTime = 60000;
    TQvConnection* young = Take(P);
    TQvConnection* old = Take(P);
    young->Pool()->PutConnection(young);
    SetPoolClock(&OffsetClock);
    GClockOffset = 61000;
    EXPECT_EQ(Take(P), young); // idle and old: a take does not look at the age
    EXPECT_FALSE(old->Pool()->PutConnection(old));
    EXPECT_FALSE(young->Pool()->PutConnection(young));
    EXPECT_EQ(GLive.load(), 0);

    TQvConnectionParameters forever;
    forever.Username = "sa";
    TQvConnection* c = Take(forever);
    EXPECT_TRUE(c->Pool()->PutConnection(c));
}

TEST_F(ConnectionPool, ABrokenSessionIsNeitherKeptNorHandedOutWithoutValidation) {
    // Still counted as connected, a session whose stream had ended or whose replies were
    // out of step went back into the ring and out to every later caller.
    ASSERT_FALSE(P.Validate);
    TQvConnection* c = Take(P);
    Fake(c)->SetSessionBroken(true);
    EXPECT_TRUE(c->GetConnected());
    EXPECT_FALSE(c->Pool()->PutConnection(c));
    EXPECT_EQ(GLive.load(), 0);
    EXPECT_EQ(PoolOf(P)->GetTotalConnectionsCount(), 0);
    // Kept while it worked, then ended by its server while it sat idle: the take frees
    // it and the caller connects anew.
    c = Take(P);
    EXPECT_TRUE(c->Pool()->PutConnection(c));
    ASSERT_EQ(PoolOf(P)->IdleCount(), 1);
    Fake(c)->SetSessionBroken(true);
    c = Take(P);
    EXPECT_FALSE(Fake(c)->SessionBrokenSet());
    EXPECT_EQ(GLive.load(), 1);
    EXPECT_EQ(GChecks.load(), 0);
    EXPECT_TRUE(c->Pool()->PutConnection(c));
    // A sweep drops one that broke while idle too.
    Fake(c)->SetSessionBroken(true);
    PoolOf(P)->Validate();
    EXPECT_EQ(PoolOf(P)->IdleCount(), 0);
    EXPECT_EQ(GLive.load(), 0);
}

TEST_F(ConnectionPool, InvalidConnectionIsFreedOnReturn) {
    TQvConnection* c = Take(P);
    c->SetIsValid(false);
    EXPECT_FALSE(c->Pool()->PutConnection(c));
    EXPECT_EQ(PoolOf(P)->GetTotalConnectionsCount(), 0);
}

TEST_F(ConnectionPool, ResetDiscardsAndInvalidateTests) {
    TQvConnection* idle = Take(P);
    TQvConnection* out = Take(P);
    idle->Pool()->PutConnection(idle);
    TQvConnectionPoolManager::ResetPools(TQvConnectionPoolManager::ClassOf<TTestManager>());
    EXPECT_EQ(PoolOf(P)->Version(), 1);
    EXPECT_EQ(PoolOf(P)->ResetVersion(), 1);
    EXPECT_FALSE(out->Pool()->PutConnection(out));
    EXPECT_EQ(Get(P), nullptr); // the idle one was from before the reset
    EXPECT_EQ(GLive.load(), 0);
    EXPECT_EQ(GChecks.load(), 0);
    EXPECT_EQ(P.PoolVersion, 1);

    TQvConnection* c = TQvConnection::Create<TFakeConnection>().release();
    c->SetPool(P.Pool);
    c->SetPoolVersion(P.PoolVersion);
    c->Connect("");
    EXPECT_TRUE(c->Pool()->PutConnection(c));
    P.Pool->Invalidate();
    EXPECT_EQ(Take(P), c);
    EXPECT_EQ(GChecks.load(), 1);
    c->Pool()->PutConnection(c);
    EXPECT_EQ(Take(P), c);
    EXPECT_EQ(GChecks.load(), 1);
    c->Pool()->PutConnection(c);
}

TEST_F(ConnectionPool, ReturnToAnotherPoolIsAnAssertion) {
    TQvConnection* c = Take(P);
    TQvConnectionParameters other;
    other.PoolId = 9;
    TQvConnection* d = Take(other);
    EXPECT_THROW(d->Pool()->PutConnection(c), EAssertionFailed);
    c->Pool()->PutConnection(c);
    d->Pool()->PutConnection(d);
}

TEST_F(ConnectionPool, ReturnToPoolHandsTheConnectionBack) {
    TQvConnection* c = Take(P);
    c->ReturnToPool();
    EXPECT_EQ(PoolOf(P)->IdleCount(), 1);
    EXPECT_EQ(PoolOf(P)->UsedCount(), 0);
}

TEST_F(ConnectionPool, LocalPoolRefusesBeyondItsSizeAfterABoundedWait) {
    P.MaxPoolSize = 0;
    try {
        TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Maximum connections reached in pool");
    }
    P.MaxPoolSize = 1;
    PoolWaitTimeout = 30;
    TQvConnection* c = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->GetConnected());
    EXPECT_THROW(TQvConnectionPoolManager::GetConnection<TLocalManager>(P), Exception);
    // A return releases a waiting take.
    PoolWaitTimeout = 10000;
    std::thread returner([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c->Pool()->PutConnection(c);
    });
    TQvConnection* again = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    returner.join();
    EXPECT_EQ(again, c);
    again->Pool()->PutConnection(again);
}

TEST_F(ConnectionPool, TakesWaitingForAPlaceEachEndWithinTheirOwnBound) {
    // The take waiting for a place held the take lock, and the next take's wait for that
    // lock was not counted: four takes of a full pool gave up one bound after another.
    P.MaxPoolSize = 1;
    PoolWaitTimeout = 1000;
    TQvConnection* c = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    ASSERT_NE(c, nullptr);
    std::vector<std::thread> takers;
    std::atomic<int> refused{0};
    std::atomic<int64_t> longest{0};
    for (int i = 0; i < 4; ++i)
        takers.emplace_back([&] {
            TQvConnectionParameters p;
            p.Assign(&P);
            const auto start = std::chrono::steady_clock::now();
            try {
                TQvConnectionPoolManager::GetConnection<TLocalManager>(p);
            } catch (const Exception& e) {
                if (e.Message() == QvConnectionPoolConsts::SMaxConnectionsReached)
                    ++refused;
            }
            const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            int64_t seen = longest.load();
            while (took > seen && !longest.compare_exchange_weak(seen, took)) {
            }
        });
    for (auto& t : takers)
        t.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_LT(longest.load(), 2500);
    c->Pool()->PutConnection(c);
}

TEST_F(ConnectionPool, FailingConnectLeavesTheUsedCount) {
    GConnectFails = true;
    EXPECT_THROW(TQvConnectionPoolManager::GetConnection<TLocalManager>(P), Exception);
    auto* m = TQvConnectionPoolManager::Find(TQvConnectionPoolManager::ClassOf<TLocalManager>());
    ASSERT_EQ(m->PoolCount(), 1);
    EXPECT_EQ(m->PoolAt(0)->UsedCount(), 0);
    EXPECT_EQ(m->PoolAt(0)->RefCount(), 0);
    GConnectFails = false;

    // The overflow road: the caller's own connect fails and it gives the take back.
    EXPECT_EQ(TQvConnectionPoolManager::GetConnection<TTestManager>(P), nullptr);
    EXPECT_EQ(PoolOf(P)->UsedCount(), 1);
    TQvConnection* own = TQvConnection::Create<TFakeConnection>().release();
    own->SetPool(P.Pool);
    EXPECT_FALSE(own->Pool()->PutConnection(own));
    EXPECT_EQ(PoolOf(P)->UsedCount(), 0);
    EXPECT_EQ(PoolOf(P)->IdleCount(), 0);
}

TEST_F(ConnectionPool, MustBeOverridenMessages) {
    TQvConnectionParameters p;
    try {
        TQvConnectionPoolManager::GetConnection<TNoIndexManager>(p);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The TQvConnectionPoolManager.GetPoolManagerIndex function must be overriden");
    }
    TQvLocalConnectionPool pool(nullptr, p);
    try {
        pool.GetConnectorClass();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The TQvLocalConnectionPool.GetConnectorClass function must be overriden");
    }
}

TEST_F(ConnectionPool, ChangedSettingsGetANewPoolAndTheOldOneGoesWhenEmpty) {
    TQvConnection* c = Take(P);
    TQvConnectionPool* first = P.Pool;
    P.MaxPoolSize = 200;
    TQvConnection* d = Take(P);
    EXPECT_NE(P.Pool, first);
    EXPECT_EQ(Manager()->PoolCount(), 2);
    c->SetIsValid(false);
    EXPECT_FALSE(c->Pool()->PutConnection(c));
    d->Pool()->PutConnection(d);
    Manager()->Sweep();
    EXPECT_EQ(Manager()->PoolCount(), 1);
    EXPECT_EQ(Manager()->PoolAt(0), P.Pool);
}

// ---- the sweep

TEST_F(ConnectionPool, LoneIdleConnectionAgesOutAtTheNinthSweep) {
    TQvConnection* c = Take(P);
    c->Pool()->PutConnection(c);
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    EXPECT_EQ(GChecks.load(), 0);
    for (int sweep = 2; sweep <= 8; ++sweep) {
        m->Sweep();
        EXPECT_EQ(GChecks.load(), sweep - 1) << sweep;
        EXPECT_EQ(GLive.load(), 1) << sweep;
    }
    m->Sweep();
    EXPECT_EQ(GChecks.load(), 7);
    EXPECT_EQ(GLive.load(), 0);
    m->Sweep(); // empty and unreferenced: the pool goes
    EXPECT_EQ(m->PoolCount(), 0);
}

TEST_F(ConnectionPool, SecondSweepFreesAnEighthOfTheSurplus) {
    P.MaxPoolSize = 100;
    P.MinPoolSize = 2;
    std::vector<TQvConnection*> out;
    for (int i = 0; i < 40; ++i)
        out.push_back(Take(P));
    for (TQvConnection* c : out)
        c->Pool()->PutConnection(c);
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    EXPECT_EQ(GLive.load(), 40); // the first sweep removes nothing
    EXPECT_EQ(PoolOf(P)->Surplus(), 38);
    m->Sweep();
    EXPECT_EQ(GLive.load(), 40 - (40 - 2 + 6) / 8);
    EXPECT_EQ(GChecks.load(), 0); // MinPoolSize above 0 restamps, so no tests
}

TEST_F(ConnectionPool, FullRingIsOnlyThinnedBySurplus) {
    P.MaxPoolSize = 16;
    std::vector<TQvConnection*> out;
    for (int i = 0; i < 16; ++i)
        out.push_back(Take(P));
    for (TQvConnection* c : out)
        c->Pool()->PutConnection(c);
    Manager()->Sweep();
    Manager()->Sweep();
    EXPECT_EQ(GChecks.load(), 0);
    EXPECT_EQ(GLive.load(), 16 - (16 + 6) / 8);
}

class TFailingPool : public TQvOverflowConnectionPool {
    TESSALY_CLASS(TFailingPool, TQvOverflowConnectionPool)
public:
    using TQvOverflowConnectionPool::TQvOverflowConnectionPool;
    void SweepInto(TSweepBatch&) override { throw Exception("sweep failed"); }
};

class TFailingManager : public TQvOverflowConnectionPoolManager {
    TESSALY_CLASS(TFailingManager, TQvOverflowConnectionPoolManager)
public:
    static int32_t GetPoolManagerIndex() { return FIndex; }
    static void SetPoolManagerIndex(int32_t value) { FIndex = value; }
    static inline int32_t FIndex = -1;
    TQvConnectionPool* CreateConnectionPool(const TQvConnectionParameters& p) override {
        if (p.PoolId == 1)
            return new TFailingPool(this, p);
        return TQvOverflowConnectionPoolManager::CreateConnectionPool(p);
    }
};

TEST_F(ConnectionPool, ThreadSweepsOnTriggerAndSurvivesAFailingPool) {
    const auto& cls = TQvConnectionPoolManager::ClassOf<TFailingManager>();
    TQvConnectionParameters good, bad;
    bad.PoolId = 1;
    EXPECT_EQ(TQvConnectionPoolManager::GetConnection(cls, good), nullptr);
    EXPECT_EQ(TQvConnectionPoolManager::GetConnection(cls, bad), nullptr);
    TQvConnectionPoolManager* m = TQvConnectionPoolManager::Find(cls);
    // The failing pool is swept first (last to first); the good one, empty, must
    // still go, sweep after sweep.
    for (TQvConnectionParameters* p : {&good, &bad}) {
        TQvConnection* own = TQvConnection::Create<TFakeConnection>().release();
        own->SetPool(p->Pool);
        own->Pool()->PutConnection(own);
    }
    TValidateThread* t = m->ValidateThread();
    for (int64_t n = 1; n <= 2; ++n) {
        t->TriggerSweep();
        ASSERT_TRUE(t->WaitForSweeps(n, 10000));
    }
    EXPECT_EQ(m->PoolCount(), 0);
    EXPECT_FALSE(t->Finished());
    const auto start = std::chrono::steady_clock::now();
    FreePoolManager(cls);
    // The free wakes the thread from its wait instead of waiting out the sweep interval:
    // a bound well below the interval, generous enough for any load, tells the two apart.
    static_assert(TValidateThread::SweepIntervalMs >= 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(TFailingManager::FIndex, -1);
}

// ---- waits on a server: no lock that other takes need is held across them

TEST_F(ConnectionPool, ATakeFromAnotherPoolDoesNotWaitForTheSweepsChecks) {
    // The sweep checked every idle session with the manager's pool list locked: a
    // pooled connect to another server waited for all of them.
    TQvConnection* c = Take(P);
    c->Pool()->PutConnection(c);
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    GHoldChecks = true;
    std::thread sweeper([m] { m->Sweep(); });
    ASSERT_TRUE(ChecksHeld(1));
    TQvConnectionParameters other;
    other.Assign(&P);
    other.Server = "db2";
    const auto start = std::chrono::steady_clock::now();
    TQvConnection* d = Take(other);
    d->Pool()->PutConnection(d);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GInCheck.load(), 1) << "the check was still waiting";
    GGate.SetEvent();
    sweeper.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(GLive.load(), 2);
}

TEST_F(ConnectionPool, ASweepChecksItsIdleSessionsAtOnce) {
    // One after another, eight mute sessions cost eight bounds of a check.
    std::vector<TQvConnection*> out;
    for (int i = 0; i < 8; ++i)
        out.push_back(Take(P));
    for (TQvConnection* c : out)
        c->Pool()->PutConnection(c);
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    GHoldChecks = true;
    std::thread sweeper([m] { m->Sweep(); });
    EXPECT_TRUE(ChecksHeld(8));
    GGate.SetEvent();
    sweeper.join();
    EXPECT_EQ(GChecks.load(), 8);
    EXPECT_EQ(PoolOf(P)->IdleCount(), 8 - (8 + 6) / 8); // the surplus rule took one
    EXPECT_EQ(PoolOf(P)->UsedCount(), 0);
    GCheckResult = false;
    GHoldChecks = false;
    m->Sweep(); // each failed its check: ended and counted out, and the empty pool goes
    EXPECT_EQ(GLive.load(), 0);
    EXPECT_EQ(m->PoolCount(), 0);
}

TEST_F(ConnectionPool, ASweepChecksTheIdleSessionsOfAllItsPoolsAtOnce) {
    // Each pool's checks ran at once, but the pools one after another: sixty pools of one
    // mute session each cost the sweep sixty bounds of a check. A pool whose checks end
    // goes back at once, whatever the others' servers do.
    TQvConnectionParameters p[4];
    for (int i = 0; i < 4; ++i) {
        p[i].Assign(&P);
        p[i].PoolId = i;
        TQvConnection* c = Take(p[i]);
        c->Pool()->PutConnection(c);
    }
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    GHoldChecks = true;
    std::thread sweeper([m] { m->Sweep(); });
    EXPECT_TRUE(ChecksHeld(4));
    GGate.SetEvent();
    sweeper.join();
    EXPECT_EQ(GChecks.load(), 4);
    for (TQvConnectionParameters& q : p) {
        EXPECT_EQ(PoolOf(q)->IdleCount(), 1);
        EXPECT_EQ(PoolOf(q)->UsedCount(), 0);
    }
    EXPECT_EQ(GLive.load(), 4);
}

TEST_F(ConnectionPool, TakesOfOnePoolCheckTheirSessionsAtOnce) {
    // The take lock was held while the taken session was checked: four takes of four
    // idle sessions ended one check apart.
    P.Validate = true;
    std::vector<TQvConnection*> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(Take(P));
    for (TQvConnection* c : out)
        c->Pool()->PutConnection(c);
    GHoldChecks = true;
    std::vector<std::thread> takers;
    std::atomic<int> taken{0};
    for (int i = 0; i < 4; ++i)
        takers.emplace_back([&] {
            TQvConnectionParameters p;
            p.Assign(&P);
            TQvConnection* c = Take(p);
            ++taken;
            c->Pool()->PutConnection(c);
        });
    EXPECT_TRUE(ChecksHeld(4));
    EXPECT_EQ(taken.load(), 0);
    GGate.SetEvent();
    for (auto& t : takers)
        t.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(GLive.load(), 4);
}

TEST_F(ConnectionPool, FreeingAManagerHoldsUpNoPooledConnectOfAnother) {
    // The process-wide list's lock was held while a manager was freed: while its sweep
    // finished checking a mute session, every pooled connect of the process waited.
    TQvConnection* c = Take(P);
    c->Pool()->PutConnection(c);
    TQvConnectionPoolManager* m = Manager();
    m->Sweep();
    GHoldChecks = true;
    TValidateThread* sweeper = m->ValidateThread();
    sweeper->TriggerSweep();
    ASSERT_TRUE(ChecksHeld(1));
    std::thread freer([] { FreePoolManager(TQvConnectionPoolManager::ClassOf<TTestManager>()); });
    // The free has begun once it asked the sweeping thread to end (bounded).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sweeper->Terminated() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sweeper->Terminated());
    const auto start = std::chrono::steady_clock::now();
    TQvConnection* own = TQvConnectionPoolManager::GetConnection<TLocalManager>(P);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GInCheck.load(), 1) << "the check was still waiting";
    GGate.SetEvent();
    freer.join();
    own->Pool()->PutConnection(own);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ConnectionPool, ClearedPoolDetachesConnectionsStillOut) {
    TQvConnection* out = Take(P);
    TQvConnection* idle = Take(P);
    idle->Pool()->PutConnection(idle);
    FreePoolManager(TQvConnectionPoolManager::ClassOf<TTestManager>());
    EXPECT_EQ(GLive.load(), 1);
    ASSERT_NE(out->Pool(), nullptr);
    EXPECT_TRUE(static_cast<TQvConnectionPool*>(out->Pool())->Detached());
    EXPECT_FALSE(out->Pool()->PutConnection(out)); // freed; the pool frees itself
    EXPECT_EQ(GLive.load(), 0);
    TQvConnection* c = Take(P); // a fresh manager and pool
    EXPECT_EQ(c->Pool(), P.Pool);
    EXPECT_FALSE(static_cast<TQvConnectionPool*>(c->Pool())->Detached());
    c->Pool()->PutConnection(c);
}

// ---- stress: takes and returns on eight threads while sweeps run back to back

TEST_F(ConnectionPool, EightThreadsAndSweepsKeepTheRingBounded) {
    P.MaxPoolSize = 4;
    P.Validate = true;
    // Held out for the whole run, so the sweep never finds the pool empty and frees it.
    TQvConnection* held = Take(P);
    auto* pool = PoolOf(P);
    TQvConnectionPoolManager* m = Manager();
    std::atomic<bool> stop{false};
    std::atomic<int> overfull{0};
    std::atomic<int64_t> pairs{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            TQvConnectionParameters p;
            p.Assign(&P);
            for (int i = 0; i < 20000 && !stop; ++i) {
                TQvConnection* c = TQvConnectionPoolManager::GetConnection<TTestManager>(p);
                if (c == nullptr) {
                    c = TQvConnection::Create<TFakeConnection>().release();
                    c->SetPool(p.Pool);
                    c->SetPoolVersion(p.PoolVersion);
                    if (i % 7 != 0) // now and then the caller's connect "fails"
                        c->Connect("");
                }
                c->Pool()->PutConnection(c);
                ++pairs;
            }
        });
    std::thread sweeper([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            m->Sweep();
            if (pool->IdleCount() > 4)
                ++overfull;
        }
    });
    // Watched for 400 ms, and on a loaded machine further until some worker has made its
    // first round trip (bounded: the workers' loops are bounded in count).
    const auto start = std::chrono::steady_clock::now();
    const auto giveUp = start + std::chrono::seconds(60);
    while ((std::chrono::steady_clock::now() < start + std::chrono::milliseconds(400) || pairs == 0) &&
           std::chrono::steady_clock::now() < giveUp) {
        if (pool->IdleCount() > 4)
            ++overfull;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& w : workers)
        w.join();
    sweeper.join();
    EXPECT_EQ(overfull.load(), 0);
    EXPECT_GT(pairs.load(), 0);
    EXPECT_EQ(pool->UsedCount(), 1);
    held->Pool()->PutConnection(held);
    EXPECT_EQ(GLive.load(), pool->IdleCount());
}

// ---- oracle: a Python listener counts the sockets our pool keeps and frees

namespace {

class TListener {
public:
    TListener() {
        const auto script =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "servers" / "count_listener.py";
        FProcess = std::make_unique<testutil::TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", script.string()});
        std::sscanf(FProcess->ReadLine(60000).c_str(), "%d %d", &FDataPort, &FControlPort);
    }
    ~TListener() {
        if (FControlPort != 0)
            Send('Q');
        // Ends by itself on Q; killed with the object when it does not within a bound.
        FProcess->Wait(10000);
    }
    int DataPort() const { return FDataPort; }
    // Accepted and closed counts once the listener has seen `accepted` sockets and
    // `closed` of them closed, or whatever it has after twenty seconds (generous: on a
    // loaded machine the listener may see a close late; a wrong count fails either way).
    std::pair<int, int> Counts(int accepted, int closed) {
        std::pair<int, int> r{-1, -1};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            r = Query();
            if (r.first == accepted && r.second == closed)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }

private:
    std::pair<int, int> Query() { return Send('?'); }
    std::pair<int, int> Send(char command) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(FControlPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::pair<int, int> r{-1, -1};
        char buf[64] = {};
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(s, &command, 1, 0) == 1) {
            size_t got = 0;
            while (got < sizeof buf - 1) {
                const ssize_t n = ::recv(s, buf + got, sizeof buf - 1 - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            std::sscanf(buf, "%d %d", &r.first, &r.second);
        }
        ::close(s);
        return r;
    }
    std::unique_ptr<testutil::TPeerProcess> FProcess;
    int FDataPort = 0;
    int FControlPort = 0;
};

} // namespace

TEST_F(ConnectionPool, ListenerCountsMatchThePoolsDecisions) {
    TListener listener;
    ASSERT_GT(listener.DataPort(), 0);
    GListenerPort = listener.DataPort();

    // FIFO reuse: two sockets, reused without new connects.
    TQvConnection* a = Take(P);
    TQvConnection* b = Take(P);
    a->Pool()->PutConnection(a);
    b->Pool()->PutConnection(b);
    EXPECT_EQ(Take(P), a);
    EXPECT_EQ(Take(P), b);
    EXPECT_EQ(listener.Counts(2, 0), std::make_pair(2, 0));

    // Lifetime: both too old at their return.
    P.ConnectionLifeTime = 60000;
    a->Pool()->PutConnection(a); // the first pool has no lifetime: kept
    SetPoolClock(&OffsetClock);
    GClockOffset = 61000;
    TQvConnection* c = Take(P); // new pool (lifetime differs): a new socket
    EXPECT_FALSE(c->Pool()->PutConnection(c));
    EXPECT_EQ(listener.Counts(3, 1), std::make_pair(3, 1));
    GClockOffset = 0;

    // MaxPoolSize 0: nothing kept.
    TQvConnectionParameters none;
    none.MaxPoolSize = 0;
    TQvConnection* d = Take(none);
    EXPECT_FALSE(d->Pool()->PutConnection(d));
    EXPECT_EQ(listener.Counts(4, 2), std::make_pair(4, 2));

    // The sweep: b goes back idle and ages out with a after nine sweeps.
    b->Pool()->PutConnection(b);
    for (int i = 0; i < 9; ++i)
        Manager()->Sweep();
    EXPECT_EQ(listener.Counts(4, 4), std::make_pair(4, 4));
    EXPECT_EQ(GLive.load(), 0);
}
