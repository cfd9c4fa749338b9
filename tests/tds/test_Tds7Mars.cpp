// MARS against the TDS test server: a real login that agrees on it, requests in
// sessions of their own read interleaved, sessions handed only to contexts with no
// reply pending, a transaction across sessions, a reply abandoned or timed out on one
// session while the others go on, record sets sharing one MARS connection, and the
// server's SMP faults. The server's request log says on which session each request
// arrived.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "dataset/MemDataRaw.h"
#include "mssql/MSConnection.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsConnector.h"
#include "tds/TdsRecordSet.h"
#include "tds/TdsSMPProtocol.h"

namespace tessaly {
namespace {

using namespace testutil;

class TMarsContext : public TTDS7CommandContext {
public:
    explicit TMarsContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    static std::unique_ptr<TMarsContext> New(TTDSProtocol* protocol) {
        return Create<TMarsContext>(protocol);
    }

    // Sends the batch and returns at its first row (or once its reply is read).
    void Run(const std::string& sql) {
        SetCommandText(sql);
        WriteExecute(false);
    }
    // The rest of the current result, one line per row.
    std::string Rows(int limit = 1000000) {
        std::string out;
        TTDSCellValues cells(FieldInfos().size());
        for (int i = 0; i < limit && FetchRow(cells, false); ++i) {
            for (size_t c = 0; c < cells.size(); ++c)
                out += (c ? " " : "") + CellText(*this, FieldInfos()[c], cells[c]);
            out += "\n";
        }
        return out;
    }
    // Everything left of the reply, read to its end.
    std::string Finish() {
        std::string out = Rows();
        return out + ReplyText(*this);
    }
};

struct TMarsServer : TLoggedTdsServer {
    explicit TMarsServer(std::vector<std::string> extra = {}) : TLoggedTdsServer("mars", std::move(extra)) {}
    // (kind, session, batch text or SMP event) of each logged request, once `count`
    // have been logged (each is written after its reply went out).
    std::vector<std::string> Log(size_t count) {
        std::vector<std::string> lines;
        // Bounded in time, generously: a loaded machine may delay the server's line.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            lines.clear();
            std::ifstream in(LogPath);
            for (std::string line; std::getline(in, line);)
                lines.push_back(Summary(line));
            if (lines.size() >= count || std::chrono::steady_clock::now() >= giveUp)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    static std::string Field(const std::string& json, const std::string& key) {
        const std::string tag = "\"" + key + "\": ";
        const size_t at = json.find(tag);
        if (at == std::string::npos)
            return "";
        size_t from = at + tag.size();
        if (json[from] == '"') {
            const size_t end = json.find('"', from + 1);
            return json.substr(from + 1, end - from - 1);
        }
        const size_t end = json.find_first_of(",}", from);
        return json.substr(from, end - from);
    }
    static std::string Summary(const std::string& json) {
        const std::string kind = Field(json, "kind");
        const std::string what = kind == "smp" ? Field(json, "smp") : Field(json, "text");
        return kind + " " + Field(json, "sid") + " " + what;
    }
};

std::unique_ptr<TTDS7Protocol> MarsLogIn(const TTdsTestServer& server, bool mars = true,
                                         int32_t timeout = 10) {
    auto protocol = TTDS7Protocol::New();
    protocol->CreateVio("127.0.0.1", server.Port());
    protocol->SetTimeout(timeout);
    TTDSConnectionSettings settings;
    settings.UserName = server.User();
    settings.Password = server.Password();
    settings.ServerName = "127.0.0.1";
    settings.ApplicationName = "tessaly-tests";
    settings.MultipleActiveResultSets = mars;
    protocol->Connect(
        settings, false,
        [](int32_t code, const std::string& msg, TObject*) {
            throw SocketException::CreateWithCode(msg, code);
        },
        [](const TTDSServerErrorContextArray& errors, TObject*) {
            throw Exception(errors.empty() ? "server error" : errors.front().MsgText);
        },
        nullptr);
    return protocol;
}

std::string Series(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += std::to_string(i) + "\n";
    return out;
}

TEST(Tds7Mars, RequestsTravelInSessionsAndTwoRepliesAreReadInterleaved) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    ASSERT_TRUE(protocol->IsMARS());
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    // Long enough for many packets and several windows in each session.
    a->Run("SELECT value FROM generate_series(1, 3000)");
    b->Run("SELECT value + 100000 FROM generate_series(1, 3000)");
    EXPECT_EQ(a->SessionID(), 0);
    EXPECT_EQ(b->SessionID(), 1);
    std::string fromA, fromB;
    for (int step = 0; step < 30; ++step) {
        fromA += a->Rows(100);
        fromB += b->Rows(100);
    }
    fromA += a->Finish();
    fromB += b->Finish();
    EXPECT_EQ(fromA, Series(1, 3000));
    EXPECT_EQ(fromB, Series(100001, 103000));
    EXPECT_TRUE(a->SMPSession()->Free);
    EXPECT_TRUE(b->SMPSession()->Free);
    std::vector<std::string> log = peer.Log(4);
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"batch 0 SELECT value FROM generate_series(1, 3000)",
                                             "batch 1 SELECT value + 100000 FROM generate_series(1, 3000)",
                                             "smp 0 SYN", "smp 1 SYN"}));
}

TEST(Tds7Mars, ASessionGoesOnlyToAContextWithoutAPendingReply) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    auto c = TMarsContext::New(protocol.get());
    a->Run("SELECT value FROM generate_series(1, 2000)");
    b->Run("SELECT 2");
    EXPECT_EQ(b->Finish(), "2\n");
    // a's reply is still pending on session 0, b's session 1 is free again.
    c->Run("SELECT 3");
    EXPECT_EQ(c->SessionID(), 1);
    EXPECT_EQ(c->Finish(), "3\n");
    // b sends again: its session went to c, which is done with it, so b takes it back
    // only because it is free; a third reply in flight would open session 2.
    b->Run("SELECT value FROM generate_series(1, 2000)");
    EXPECT_EQ(b->SessionID(), 1);
    c->Run("SELECT 4");
    EXPECT_EQ(c->SessionID(), 2);
    EXPECT_EQ(c->Finish(), "4\n");
    EXPECT_EQ(a->Finish(), Series(1, 2000));
    EXPECT_EQ(b->Finish(), Series(1, 2000));
    EXPECT_EQ(protocol->SMPSessionCount(), 3);
    // Every session is free now: the next context takes session 0.
    auto d = TMarsContext::New(protocol.get());
    d->Run("SELECT 5");
    EXPECT_EQ(d->SessionID(), 0);
    EXPECT_EQ(d->Finish(), "5\n");
}

TEST(Tds7Mars, ATransactionSpansTheSessions) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    a->Run("CREATE TABLE mars_t (id INT)");
    a->Finish();
    a->Run("SELECT value FROM generate_series(1, 2000)"); // keeps session 0 taken
    b->Run("BEGIN TRANSACTION");
    b->Finish();
    ASSERT_NE(protocol->TransactionDescriptor(), 0u);
    auto c = TMarsContext::New(protocol.get());
    c->Run("INSERT INTO mars_t VALUES (7)");
    c->Finish();
    b->Run("SELECT COUNT(*) FROM mars_t");
    EXPECT_EQ(b->Finish(), "1\n");
    c->Run("ROLLBACK TRANSACTION");
    c->Finish();
    EXPECT_EQ(protocol->TransactionDescriptor(), 0u);
    EXPECT_EQ(a->Finish(), Series(1, 2000));
    a->Run("SELECT COUNT(*) FROM mars_t");
    EXPECT_EQ(a->Finish(), "0\n");
    EXPECT_EQ(b->SessionID() == c->SessionID(), true) << "b's session was free when c sent";
}

TEST(Tds7Mars, AReplyDrainedEarlyLeavesTheOtherSessionsIntact) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    a->Run("SELECT value FROM generate_series(1, 5000)");
    b->Run("SELECT value FROM generate_series(1, 3000)");
    EXPECT_EQ(a->Rows(10), Series(1, 10));
    EXPECT_EQ(b->Rows(10), Series(1, 10));
    // Closing a early reads the rest of its reply away.
    a->DrainReply();
    EXPECT_TRUE(a->ResponseComplete());
    EXPECT_TRUE(a->SMPSession()->Free);
    EXPECT_EQ(b->Finish(), Series(11, 3000));
    a->Run("SELECT 6");
    EXPECT_EQ(a->SessionID(), 0);
    EXPECT_EQ(a->Finish(), "6\n");
}

TEST(Tds7Mars, ADrainPastItsTimeClosesTheSessionInstead) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    a->Run("SELECT value FROM generate_series(1, 100000)");
    b->Run("SELECT value FROM generate_series(1, 3000)");
    a->DrainReply(0);
    EXPECT_TRUE(a->ResponseComplete());
    EXPECT_EQ(a->SessionID(), TSMPSessionInfo::ClosedSessionId);
    EXPECT_EQ(b->Finish(), Series(1, 3000));
    a->Run("SELECT 7");
    EXPECT_EQ(a->Finish(), "7\n");
}

TEST(Tds7Mars, AContextGoneWithItsReplyPendingClosesOnlyItsSession) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server);
    auto b = TMarsContext::New(protocol.get());
    {
        auto a = TMarsContext::New(protocol.get());
        a->Run("SELECT value FROM generate_series(1, 5000)");
        b->Run("SELECT value FROM generate_series(1, 3000)");
    }
    EXPECT_EQ(protocol->SMPSessionCount(), 1);
    EXPECT_EQ(b->Finish(), Series(1, 3000));
    // Session 0 goes once the server's FIN arrives; until then it is not reused.
    auto c = TMarsContext::New(protocol.get());
    c->Run("SELECT 8");
    EXPECT_EQ(c->Finish(), "8\n");
    EXPECT_EQ(c->SessionID(), 1);
    const std::vector<std::string> log = peer.Log(5);
    EXPECT_NE(std::find(log.begin(), log.end(), "smp 0 FIN"), log.end());
}

// The cancel of a session's request past its time-out: the attention goes on that
// session, whose reply is read to the acknowledgement; the session then takes the next
// request (a session's close alone leaves the server running the request).
void CancelOnItsSession(TMarsContext& context) {
    context.SetResponseComplete(false);
    context.SendAttention();
    EXPECT_TRUE(context.AttentionSent());
    context.SetResponseComplete(false);
    context.ProcessToEnd();
    EXPECT_FALSE(context.AttentionSent());
    EXPECT_TRUE(context.ResponseComplete());
}

TEST(Tds7Mars, ATimeOutIsCancelledOnItsSessionAndTheOthersGoOn) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server, true, 1);
    auto a = TMarsContext::New(protocol.get());
    auto b = TMarsContext::New(protocol.get());
    b->Run("SELECT value FROM generate_series(1, 2000)");
    const auto start = std::chrono::steady_clock::now();
    try {
        a->Run("WAITFOR DELAY '00:00:30'; SELECT 1");
        ADD_FAILURE() << "no time-out";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "Timeout expired");
    }
    const int32_t session = a->SessionID();
    EXPECT_NE(session, TSMPSessionInfo::ClosedSessionId) << "kept for the cancel";
    // Not before the one-second time-out, and far below the server's delay however slow
    // the machine: the upper bound only catches a wait that outlasts its time-out.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The waits count whole milliseconds of the monotonic clock: a deadline
    // taken part-way through one ends up to a millisecond before a second has passed.
    EXPECT_GE(elapsed, std::chrono::milliseconds(999));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(b->Finish(), Series(1, 2000));
    CancelOnItsSession(*a);
    a->Run("SELECT 9");
    EXPECT_EQ(a->Finish(), "9\n");
    EXPECT_EQ(a->SessionID(), session);
    EXPECT_EQ(protocol->SMPSessionCount(), 2);
    // The attention reached the server on a's session (logged before the next reply).
    const std::string attention = "attention " + std::to_string(session);
    const std::vector<std::string> log = peer.Log(4);
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& line) { return line.rfind(attention, 0) == 0; }),
              log.end())
        << testing::PrintToString(log);
}

// A command's limit bounds all its waits together, ahead of the receive time-out (10 s
// here), which alone would let the wait go on: with or without MARS the wait fails with
// ETIMEDOUT, and through a MARS session the cancel goes on that session.
TEST(Tds7Mars, ACommandsLimitEndsItsWaitBeforeTheReceiveTimeOutWithOrWithoutMars) {
    TMarsServer peer;
    for (const bool mars : {true, false}) {
        SCOPED_TRACE(mars ? "MARS" : "plain");
        auto protocol = MarsLogIn(peer.Server, mars);
        protocol->SetReceiveTimeout(10);
        auto a = TMarsContext::New(protocol.get());
        // Measured from before the limit is set: nothing of the wait falls outside.
        const auto start = std::chrono::steady_clock::now();
        a->SetDeadline(1);
        try {
            a->Run("WAITFOR DELAY '00:00:30'; SELECT 1");
            ADD_FAILURE() << "no time-out";
        } catch (const SocketException& e) {
            EXPECT_EQ(e.ErrorCode(), ETIMEDOUT) << e.Message();
        }
        // The upper bound only catches a wait that outlasts the limit, however slow the
        // machine: the receive time-out would end it at 10 s.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The waits count whole milliseconds of the monotonic clock: a deadline
        // taken part-way through one ends up to a millisecond before a second has passed.
        EXPECT_GE(elapsed, std::chrono::milliseconds(999));
        EXPECT_LT(elapsed, std::chrono::seconds(6));
        if (mars) {
            EXPECT_NE(a->SessionID(), TSMPSessionInfo::ClosedSessionId);
            CancelOnItsSession(*a);
            // The next request's reply has the whole limit again.
            a->Run("SELECT 9");
            EXPECT_EQ(a->Finish(), "9\n");
        }
    }
}

// Only waits for the server count against the limit: a caller that takes its time
// between fetches of a long reply is not stopped by it.
TEST(Tds7Mars, TimeTheCallerSpendsBetweenFetchesDoesNotCountAgainstTheLimit) {
    TMarsServer peer;
    auto protocol = MarsLogIn(peer.Server, false);
    auto a = TMarsContext::New(protocol.get());
    a->SetDeadline(1);
    a->Run("SELECT value FROM generate_series(1, 20000)");
    std::string rows = a->Rows(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    rows += a->Finish();
    EXPECT_EQ(rows, Series(1, 20000));
}

TEST(Tds7Mars, TheConnectionsSwitchReachesPreloginAndTheProtocol) {
    TMarsServer peer;
    for (const bool mars : {true, false}) {
        auto connection = TQvConnection::Create<TMSSQLConnection>();
        connection->SetServer("127.0.0.1");
        connection->SetProp(propPort, Variant(int32_t(peer.Server.Port())));
        connection->SetProp(propConnectionTimeout, Variant(int32_t(10)));
        connection->SetProp(propMultipleActiveResultSets, Variant(mars));
        connection->SetUsername(peer.Server.User());
        connection->SetPassword(peer.Server.Password());
        connection->CreateConnector();
        connection->Connector()->Connect();
        TTDSProtocol* protocol = static_cast<TTDSConnector*>(connection->Connector())->Protocol();
        EXPECT_EQ(protocol->IsMARS(), mars);
        auto a = TMarsContext::New(protocol);
        a->Run("SELECT 11");
        EXPECT_EQ(a->SessionID(), mars ? 0 : -1);
        EXPECT_EQ(a->Finish(), "11\n");
        a.reset();
        connection->Connector()->Disconnect();
    }
}

TEST(Tds7Mars, AServerWithoutMarsGetsPlainPackets) {
    TMarsServer peer({"--no-mars"});
    auto protocol = MarsLogIn(peer.Server);
    EXPECT_FALSE(protocol->IsMARS());
    auto a = TMarsContext::New(protocol.get());
    a->Run("SELECT 10");
    EXPECT_EQ(a->SessionID(), -1);
    EXPECT_EQ(a->Finish(), "10\n");
    EXPECT_EQ(peer.Log(1), std::vector<std::string>{"batch  SELECT 10"});
}

TEST(Tds7Mars, EachSMPFaultOfTheServerGivesItsErrorAndTheConnectionClosesCleanly) {
    // The server acknowledges only a request of several packets; an ACK from it
    // before its first DATA would hide the unknown session's.
    const std::string longRequest = "SELECT value FROM generate_series(1, 3000) -- " + std::string(5000, 'x');
    const std::string shortRequest = "SELECT value FROM generate_series(1, 3000)";
    const struct {
        const char* Fault;
        const char* Message;
        const std::string& Request;
    } cases[] = {
        {"repeat-seqnum", "Sequence number is not valid", shortRequest},
        {"ack-length", "Length is not valid", longRequest},
        {"shrink-window", "HighWaterForSend is not valid", shortRequest},
        {"unknown-sid", "Session ID is not found", shortRequest},
        {"server-syn", "Session ID is not found", shortRequest},
    };
    for (const auto& c : cases) {
        TTdsTestServer server({"--smp-fault", c.Fault});
        auto protocol = MarsLogIn(server);
        auto a = TMarsContext::New(protocol.get());
        std::string error;
        try {
            a->Run(c.Request);
            a->Finish();
        } catch (const SocketException& e) {
            error = e.Message();
        }
        EXPECT_NE(error.find(c.Message), std::string::npos) << c.Fault << ": " << error;
        protocol->Disconnect();
        EXPECT_EQ(protocol->SMPProtocol(), nullptr);
    }
}

TEST(Tds7Mars, ARecordSetClosedEarlyCancelsItsReplyAndAnotherReadsAllItsRows) {
    // Over MARS the close read the rest of the result away (every row of a large one)
    // instead of asking the server to stop, as it does over TCP.
    for (const bool mars : {false, true}) {
        TMarsServer peer;
        auto connection =
            TestServerConnection(peer.Server.Port(), peer.Server.User(), peer.Server.Password());
        connection->SetProp(propMultipleActiveResultSets, Variant(mars));
        connection->CreateConnector();
        connection->Connector()->Connect();
        auto query = [&](const std::string& sql) {
            auto rs = TData::Create<TTDS7RecordSet>();
            rs->SetConnection(connection.get());
            rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(30)));
            rs->SetProp(propFetchAll, Variant(false));
            rs->SetProp(propFetchRows, Variant(int32_t(25)));
            rs->SetSQL(sql);
            return rs;
        };
        auto first = query("SELECT value FROM generate_series(1, 100000000)");
        first->Open();
        EXPECT_EQ(first->RowsFetched(), 25);
        auto second = mars ? query("SELECT value FROM generate_series(1, 3000)") : nullptr;
        if (second) {
            second->Open();
            EXPECT_EQ(second->RowsFetched(), 25);
        }
        const auto start = std::chrono::steady_clock::now();
        first->Close();
        // Generous for a loaded machine: the rest of the rows take the server far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << mars;
        if (second) {
            int32_t expected = 1;
            second->SetToBegin();
            // Bounded by the 3000 rows.
            for (second->GetNextRecord(nullptr); !second->GetEof() && expected <= 3001;
                 second->GetNextRecord(nullptr)) {
                Variant value;
                second->GetFieldAsVariant(second->Fields()[0],
                                          TBlockManager::GetRecordPtr(second->GetCurrentItem()), value);
                ASSERT_EQ(value.AsInteger(), expected);
                ++expected;
            }
            EXPECT_EQ(expected, 3001);
            second->Close();
        }
        // The cancelled session takes the next statement.
        auto third = query("SELECT 5");
        third->Open();
        third->GetNextRecord(nullptr);
        Variant value;
        third->GetFieldAsVariant(third->Fields()[0], TBlockManager::GetRecordPtr(third->GetCurrentItem()),
                                 value);
        EXPECT_EQ(value.AsInteger(), 5);
        third->Close();
        const std::vector<std::string> log = peer.Log(mars ? 4 : 3);
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) { return line.rfind("attention", 0) == 0; }),
                  1)
            << mars;
    }
}

TEST(Tds7Mars, ARecordSetClosedEarlyOnAServerThatStreamsPastTheAttentionEndsByTheTimeOut) {
    // The server ignores the attention and sends on every row of its result: each read
    // found rows waiting and never ran out, and the close read them on far past the
    // command time-out (15 s of a 2-second one) before the connection went.
    TMarsServer peer({"--ignore-attention"});
    auto connection = TestServerConnection(peer.Server.Port(), peer.Server.User(), peer.Server.Password());
    connection->SetProp(propMultipleActiveResultSets, Variant(true));
    connection->CreateConnector();
    connection->Connector()->Connect();
    auto rs = TData::Create<TTDS7RecordSet>();
    rs->SetConnection(connection.get());
    rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(1)));
    rs->SetProp(propFetchAll, Variant(false));
    rs->SetProp(propFetchRows, Variant(int32_t(25)));
    rs->SetSQL("SELECT value FROM generate_series(1, 100000000)");
    rs->Open();
    EXPECT_EQ(rs->RowsFetched(), 25);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(rs->Close(), Exception);
    // Generous for a loaded machine: the rows go on far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    auto next = connection->GetCommandClass()();
    next->SetConnection(connection.get());
    next->SetSQL("SELECT 1");
    EXPECT_THROW(next->Execute(), Exception);
}

} // namespace
} // namespace tessaly
