// Two command threads on one MARS connection, as a C++ caller may run them (the Python
// module serialises per connection; a C++ caller need not): each thread opens its own
// record set over and over, reads its rows and closes it, with no lock of the caller's
// between the two. The end-of-reply state each record set reads when it closes is its
// own request's, never the other session's.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dataset/MemDataRaw.h"
#include "mssql/MSConnection.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsConnector.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {
namespace {

using namespace testutil;

TEST(Tds7MarsThreads, TwoRecordSetsOnTwoThreadsShareOneMarsConnection) {
    TTdsTestServer server;
    auto connection = TestServerConnection(server.Port(), server.User(), server.Password());
    connection->SetProp(propMultipleActiveResultSets, Variant(true));
    connection->CreateConnector();
    connection->Connector()->Connect();
    // Rows of a reply with a second result after the first, so that every reply has
    // a DONE announcing more; 8 rounds a thread, each a short reply. The record sets
    // are made here: the threads share only the connection's requests.
    const auto make = [&connection] {
        auto rs = TData::Create<TTDS7RecordSet>();
        rs->SetConnection(connection.get());
        rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(30)));
        rs->SetProp(propFetchAll, Variant(false));
        rs->SetProp(propFetchRows, Variant(int32_t(7)));
        rs->SetSQL("SELECT value FROM generate_series(1, 40); SELECT 2");
        return rs;
    };
    auto first = make();
    auto second = make();
    const auto run = [](TTDS7RecordSet* rs, int64_t& sum, std::string& error) {
        try {
            for (int round = 0; round < 8; ++round) {
                rs->Open();
                rs->SetToBegin();
                int rows = 0;
                // Bounded by the 40 rows.
                for (rs->GetNextRecord(nullptr); !rs->GetEof() && rows <= 40; rs->GetNextRecord(nullptr)) {
                    Variant value;
                    rs->GetFieldAsVariant(rs->Fields()[0], TBlockManager::GetRecordPtr(rs->GetCurrentItem()),
                                          value);
                    sum += value.AsInteger();
                    ++rows;
                }
                rs->Close();
            }
        } catch (const Exception& e) {
            error = e.Message();
        }
    };
    int64_t sumA = 0, sumB = 0;
    std::string errorA, errorB;
    std::thread a(run, first.get(), std::ref(sumA), std::ref(errorA));
    std::thread b(run, second.get(), std::ref(sumB), std::ref(errorB));
    a.join();
    b.join();
    EXPECT_EQ(errorA, "");
    EXPECT_EQ(errorB, "");
    EXPECT_EQ(sumA, 8 * 820);
    EXPECT_EQ(sumB, 8 * 820);
    first.reset();
    second.reset();
    connection->Disconnect();
}

} // namespace
} // namespace tessaly
