// Warm pooled take and return: an overflow pool holding one idle connection, then
// 1,000,000 GetConnection + PutConnection pairs, median of five runs, on one thread
// and on eight threads sharing the pool (ns per pair of one thread's work).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "mssql/MssqlUnits.h"
#include "mssql/QvConnectionPool.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

// Connects to nothing by its own code: Connect runs the base method and then raises the connected
// flag, so the figures mostly reflect pool work.
class TBenchConnection : public TQvConnection {
    TESSALY_CLASS(TBenchConnection, TQvConnection)
public:
    void Connect(const std::string& s) override {
        TQvConnection::Connect(s);
        SetConnectedFlag(true);
    }
    TTransactionClass GetTransactionClass() override { return TQvTransaction::ClassRef(); }
    void Disconnect() override { SetConnectedFlag(false); }
    bool CheckIsValid() override { return true; }
};

class TBenchManager : public TQvOverflowConnectionPoolManager {
    TESSALY_CLASS(TBenchManager, TQvOverflowConnectionPoolManager)
public:
    static int32_t GetPoolManagerIndex() { return FIndex; }
    static void SetPoolManagerIndex(int32_t value) { FIndex = value; }
    static inline int32_t FIndex = -1;
};

constexpr long kPairs = 1000000;

// Takes and returns one connection per turn, so a thread never holds two at once.
void Pairs(TQvConnectionParameters& p, long count) {
    for (long i = 0; i < count; ++i) {
        TQvConnection* c = TQvConnectionPoolManager::GetConnection<TBenchManager>(p);
        // Null means the pool had nothing to hand out. The new connection gets the pool and
        // version found in p after GetConnection ran, and it needs them before the PutConnection
        // below, which goes through c->Pool().
        if (c == nullptr) {
            c = TQvConnection::Create<TBenchConnection>().release();
            c->SetPool(p.Pool);
            c->SetPoolVersion(p.PoolVersion);
            c->Connect("");
        }
        c->Pool()->PutConnection(c);
    }
}

double Run(const TQvConnectionParameters& base, int threads) {
    using Clock = std::chrono::steady_clock;
    // With eight threads each one does 1,000,000 / 8 = 125,000 pairs.
    const long each = kPairs / threads;
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // Each thread works on its own copy, because GetConnection takes the parameters by
            // non-const reference and Pairs reads the pool back from them.
            TQvConnectionParameters p;
            p.Assign(&base);
            Pairs(p, each);
        });
    for (auto& w : workers)
        w.join();
    // Wall time, thread start and join included, over one thread's pairs: 50 ms with 125,000 pairs
    // each gives 400 ns.
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(each);
}

} // namespace

int main() {
    RegisterMssqlUnits();
    StartUnits();
    TQvConnectionParameters p;
    p.Username = "bench";
    p.Server = "db1";
    Pairs(p, 1); // warm: one idle connection in the pool
    for (int threads : {1, 8}) {
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r)
            runs.push_back(Run(p, threads));
        // Sorting puts the median of the five runs at index 2.
        std::sort(runs.begin(), runs.end());
        std::printf("warm pooled take+return: %.0f ns/pair (%d thread%s)\n", runs[2], threads,
                    threads == 1 ? "" : "s");
    }
    StopUnits();
    return 0;
}
