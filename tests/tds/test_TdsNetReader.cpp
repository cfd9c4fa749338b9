// The background reader over real sockets: replies finished in the background while
// the caller parses, errors of the reader thread raised in the caller, bounded waits,
// the thread's end with its protocol; and multi-packet replies of the TDS test server.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// A context that notes which threads received its packets.
class TWatchedContext : public TTestContext {
public:
    using TTestContext::TTestContext;
    ~TWatchedContext() override { AbandonReading(); }
    void ReceivePacket(int32_t& length, bool& last) override {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Threads.insert(TThread::CurrentThreadID());
        }
        TTestContext::ReceivePacket(length, last);
    }
    std::set<uint64_t> ReceivingThreads() {
        std::lock_guard<std::mutex> guard(Lock);
        return Threads;
    }
    static std::unique_ptr<TWatchedContext> New(TTDSProtocol* p) { return Create<TWatchedContext>(p); }

private:
    std::mutex Lock;
    std::set<uint64_t> Threads;
};

// A socket-error handler as the connector's: the error the caller sees.
class ETestSocketError : public Exception {
public:
    ETestSocketError(int32_t code, const std::string& msg) : Exception(msg), Code(code) {}
    TESSALY_EXCEPTION(ETestSocketError, Exception)
    int32_t Code;
};

struct TConnection {
    explicit TConnection(int32_t receiveTimeoutMs = 10000) : Protocol(TTestProtocol::New()) {
        Protocol->UseSocket(Pair.Ours, receiveTimeoutMs);
        Pair.Ours = -1;
        Protocol->SetPacketSize(4096);
        Protocol->SetOnSocketError(
            [](int32_t code, const std::string& msg, TObject*) { throw ETestSocketError(code, msg); });
        Context = TWatchedContext::New(Protocol.get());
    }
    ~TConnection() {
        Context.reset();
        Protocol.reset();
    }
    // What the packet exchange does once a request is out: the first packet here,
    // the rest of a longer reply in the background.
    void BeginReply() {
        Protocol->SetResponseComplete(false);
        Context->SetResponseComplete(false);
        TTDSReadMemoryStream& r = Context->ReadStream();
        r.Reset();
        r.ReadNextPacket();
        if (!Context->ResponseComplete())
            Protocol->Reader().StartReading(&r);
    }

    TSocketPair Pair;
    std::unique_ptr<TTestProtocol> Protocol;
    std::unique_ptr<TWatchedContext> Context;
};

std::string Filled(size_t n, char base) {
    std::string s(n, base);
    for (size_t i = 0; i < n; ++i)
        s[i] = char(base + i % 13);
    return s;
}

TEST(TTDSReader, ACallerParsesWhileTheThreadFinishesAThreePacketReply) {
    TConnection c;
    const std::string bodies[3] = {Filled(4000, 'a'), Filled(4000, 'n'), Filled(1234, 'A')};
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, bodies[0], 1));
    std::thread peer([&] {
        // The rest comes while the caller already parses the first packet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, bodies[1], 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 1, bodies[2], 3));
    });
    c.BeginReply();
    TTDSReadMemoryStream& r = c.Context->ReadStream();
    std::string got(9234, '\0');
    for (size_t i = 0; i < got.size(); ++i)
        got[i] = char(r.ReadByte());
    peer.join();
    EXPECT_EQ(got, bodies[0] + bodies[1] + bodies[2]);
    EXPECT_TRUE(c.Context->ResponseComplete());
    EXPECT_FALSE(r.HasData());
    EXPECT_THROW(r.ReadByte(), ETDSProtocolError);
    // The caller received the first packet, the thread the others; it is idle again.
    EXPECT_EQ(c.Context->ReceivingThreads().size(), 2u);
    EXPECT_TRUE(c.Protocol->Reader().HasThread());
    EXPECT_FALSE(c.Protocol->Reader().Busy());
    EXPECT_EQ(c.Context->ReceivedPacketType(), TdsPacketTypes::Reply);
}

TEST(TTDSReader, AOnePacketReplyNeverInvolvesTheThread) {
    TConnection c;
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 1, "done"));
    c.BeginReply();
    EXPECT_FALSE(c.Protocol->Reader().HasThread());
    std::string got(4, '\0');
    c.Context->ReadStream().ReadString(got, 4, true);
    EXPECT_EQ(got, "done");
}

TEST(TTDSReader, AFailureOnTheThreadIsRaisedInTheCaller) {
    TConnection c;
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "first"));
    c.BeginReply();
    c.Pair.CloseTheirs(); // the thread's next pass meets a closed connection
    TTDSReadMemoryStream& r = c.Context->ReadStream();
    std::string got;
    r.ReadString(got, 5, true);
    try {
        r.ReadByte();
        FAIL() << "no error";
    } catch (const ETestSocketError& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SConnectionGracefullyClosed);
        EXPECT_EQ(e.Code, -1);
    }
    EXPECT_EQ(c.Context->ReceivingThreads().size(), 2u);
    EXPECT_TRUE(c.Context->ResponseComplete()); // the connection is not left busy
}

TEST(TTDSReader, FinishReadingTakesOverTheRestOfAReply) {
    TConnection c;
    c.Protocol->Reader().FinishReading(); // no thread: nothing
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "one"));
    c.BeginReply();
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "two", 2) +
                WirePacket(TdsPacketTypes::Reply, 1, "three", 3));
    c.Protocol->Reader().FinishReading();
    EXPECT_TRUE(c.Context->ResponseComplete());
    EXPECT_FALSE(c.Protocol->Reader().Busy());
    EXPECT_EQ(c.Context->ReadStream().GetSize(), 11);
    c.Protocol->Reader().FinishReading(); // idle: nothing
}

TEST(TTDSReader, SkipToEndDropsTheRestOfAReply) {
    TConnection c;
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, Filled(3000, 'a')));
    c.BeginReply();
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, Filled(3000, 'b'), 2) +
                WirePacket(TdsPacketTypes::Reply, 1, "end", 3));
    c.Context->ReadStream().SkipToEnd();
    EXPECT_TRUE(c.Context->ResponseComplete());
    // The next reply starts clean.
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 1, "next"));
    c.BeginReply();
    std::string got;
    c.Context->ReadStream().ReadString(got, 4, true);
    EXPECT_EQ(got, "next");
}

TEST(TTDSReader, ACallerStopsWaitingForAPassThatNeverEnds) {
    TConnection c(60000); // the transport's own time-out lies far beyond the test
    c.Protocol->Reader().SetPassWaitLimitMs(100);
    c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "x"));
    c.BeginReply();
    // Half a header: the thread's pass waits for the rest.
    c.Pair.Send(std::string("\x04\x00\x00", 3));
    TTDSReadMemoryStream& r = c.Context->ReadStream();
    r.ReadByte();
    const auto start = std::chrono::steady_clock::now();
    try {
        r.ReadByte();
        FAIL() << "no error";
    } catch (const ETDSProtocolError& e) {
        EXPECT_EQ(e.Message(), "The background TDS reader received no packet within 0 seconds");
    }
    // Far below the transport's own time-out: holds on any machine and still catches a
    // wait that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(TTDSReader, TheThreadEndsWithItsProtocol) {
    const int32_t before = TTDSReadThread::RunningCount();
    {
        TConnection c(60000);
        c.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "x"));
        c.BeginReply();
        // Bounded in time, generously: on a loaded machine the thread may start late.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (TTDSReadThread::RunningCount() == before && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(TTDSReadThread::RunningCount(), before + 1);
        EXPECT_TRUE(c.Protocol->Reader().Busy()); // blocked in a receive nobody answers
        const auto start = std::chrono::steady_clock::now();
        c.Context.reset(); // its reply can no longer be read: the transport closes
        c.Protocol.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    EXPECT_EQ(TTDSReadThread::RunningCount(), before);
    {
        TConnection idle;
        idle.Pair.Send(WirePacket(TdsPacketTypes::Reply, 0, "a") +
                       WirePacket(TdsPacketTypes::Reply, 1, "b", 2));
        idle.BeginReply();
        idle.Context->ReadStream().ReadToEnd();
        EXPECT_TRUE(idle.Protocol->Reader().HasThread());
    }
    EXPECT_EQ(TTDSReadThread::RunningCount(), before);
}

// ---- real multi-packet replies of the TDS test server

// Reads a reply of `rows` INT rows (GENERATE_SERIES) token by token while the rest
// arrives: column metadata, one ROW token per value, the final DONE with the count.
void ExpectSeriesReply(TTDSReadMemoryStream& r, int32_t rows) {
    EXPECT_EQ(r.ReadByte(), 0x81); // COLMETADATA
    EXPECT_EQ(r.ReadWord(), 1);
    r.ReadUInt32();                // user type
    r.ReadWord();                  // flags
    EXPECT_EQ(r.ReadByte(), 0x38); // INT
    EXPECT_EQ(r.ReadBVarChar(false), "value");
    for (int32_t i = 1; i <= rows; ++i) {
        ASSERT_EQ(r.ReadByte(), 0xD1) << i; // ROW
        ASSERT_EQ(r.ReadInt32(), i);
    }
    EXPECT_EQ(r.ReadByte(), 0xFD); // DONE
    EXPECT_EQ(r.ReadWord() & 0x10, 0x10);
    r.ReadWord();
    EXPECT_EQ(r.ReadUInt64(), uint64_t(rows));
    EXPECT_FALSE(r.HasData());
}

class TServerReplyTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TServerReplyTest, ReadsAReplyOfManyPacketsWhileItArrives) {
    TTdsTestServer server(GetParam());
    ASSERT_GT(server.Port(), 0) << "the test server did not start";
    auto protocol = TTestProtocol::New();
    auto context = TWatchedContext::New(protocol.get());
    LoginToTestServer(*protocol, *context, server, 512);
    if (HasFatalFailure())
        return;
    constexpr int32_t Rows = 20000; // 100 kB: many packets, two pages
    TTDSWriteMemoryStream& s = context->WriteStream();
    s.Clear();
    s.Reserve(8);
    WriteSqlBatch(s, u"SELECT value FROM GENERATE_SERIES(1, " + std::u16string(u"20000") + u")");
    protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, s, -1);
    context->RequestSent();
    TTDSReadMemoryStream& r = context->ReadStream();
    r.Reset();
    r.ReadNextPacket();
    ASSERT_FALSE(context->ResponseComplete());
    protocol->Reader().StartReading(&r);
    ExpectSeriesReply(r, Rows);
    EXPECT_GT(r.GetSize(), TTDSReadMemoryStream::PageDataSize);
    EXPECT_TRUE(context->ResponseComplete());
    EXPECT_EQ(context->ReceivingThreads().size(), 2u);
    context.reset();
    protocol.reset();
}

INSTANTIATE_TEST_SUITE_P(Server, TServerReplyTest,
                         testing::Values(std::vector<std::string>{"--packet-size", "512"},
                                         std::vector<std::string>{"--packet-size", "512", "--straddle",
                                                                  "--fragment"}));

} // namespace
} // namespace tessaly
