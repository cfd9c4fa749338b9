// A cancel from another thread that meets the end of the statement it cancels, against
// the test server: the statement ends as it would have, or its reply ends in the
// cancel's acknowledgement, which its own execution reads. Nothing of it is left on the
// connection for the next request, and the connection is never read through after the
// execution has let it go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "mssql/MSConnection.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

class TdsCommandThreads : public testing::TestWithParam<bool> {};

TEST_P(TdsCommandThreads, ACancelAtTheStatementsEndCancelsItOrDoesNothing) {
    TTdsTestServer server;
    ASSERT_GT(server.Port(), 0);
    // Over TCP and over MARS, where the statement's own session carries the cancel.
    auto connection = TestServerConnection(server.Port(), server.User(), server.Password());
    connection->SetProp(propMultipleActiveResultSets, Variant(GetParam()));
    connection->CreateConnector();
    connection->Connector()->Connect();
    TTDSProtocol* protocol = static_cast<TTDSConnector*>(connection->Connector())->Protocol();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 3000);
    // Both ways a statement runs: on the caller's thread, where the cancel comes from a
    // second one, and on the command's worker (non-blocking), which the caller cancels.
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        auto command = LiveCommand(connection.get(), "SELECT 1");
        command->SetProp(propNonBlocking, Variant(nonBlocking));
        auto& tds = dynamic_cast<TTDSCommand&>(*command);
        // Bounded in count and in time: a round is a short reply and a wait of at most 3 ms.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        int rounds = 0;
        for (; rounds < 100 && std::chrono::steady_clock::now() < giveUp; ++rounds) {
            std::string error;
            const auto delay = std::chrono::microseconds(delayUs(random));
            try {
                if (nonBlocking) {
                    command->Execute();
                    std::this_thread::sleep_for(delay);
                    tds.BreakExec();
                    tds.WaitForExecution(30000);
                } else {
                    std::atomic<bool> started{false};
                    std::thread canceller([&] {
                        // Bounded: the caller sets it right before it executes.
                        while (!started.load())
                            std::this_thread::yield();
                        std::this_thread::sleep_for(delay);
                        try {
                            tds.BreakExec();
                        } catch (const Exception& e) {
                            error = "cancel: " + e.Message();
                        }
                    });
                    started = true;
                    try {
                        command->Execute();
                    } catch (...) {
                        canceller.join();
                        throw;
                    }
                    canceller.join();
                }
            } catch (const Exception& e) {
                error = e.Message();
            }
            ASSERT_EQ(error, "") << "round " << rounds;
            ASSERT_FALSE(tds.Executing()) << "round " << rounds;
            ASSERT_FALSE(tds.Context().AttentionSent())
                << "round " << rounds << ": the acknowledgement was not read";
            ASSERT_FALSE(protocol->Broken()) << "round " << rounds;
            ASSERT_TRUE(protocol->IsReady()) << "round " << rounds;
        }
        EXPECT_GT(rounds, 10);
    }
    // Whatever the last cancel did, the next request has the connection to itself.
    auto check = LiveCommand(connection.get(), "SELECT 7");
    auto& tds = dynamic_cast<TTDSCommand&>(*check);
    tds.SetOwnedByRecordSet(true);
    check->Execute();
    TTDSCellValues cells(tds.Context().FieldInfos().size());
    ASSERT_TRUE(tds.Context().FetchRow(cells, false));
    ASSERT_EQ(cells.size(), 1u);
    ASSERT_FALSE(cells[0].Data.empty());
    EXPECT_EQ(cells[0].Data[0], 7);
    tds.DrainReply();
    tds.SetCursorState(csInactive);
    tds.ClearResults();
    check.reset();
    connection->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Transports, TdsCommandThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "MARS" : "TCP";
                         });

} // namespace
} // namespace tessaly
