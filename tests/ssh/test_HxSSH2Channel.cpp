// Channels, channel requests and the server's opens and global requests against a
// connection whose sends are recorded: messages from the server are handed to the
// channel or the connection as the receive thread would.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "ssh/HxSSH2Channel.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHFlows.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string Text(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

class THarness : public TSsh2Connection {
public:
    explicit THarness(const TSshConnectionParameters& p = TSshConnectionParameters())
        : TSsh2Connection(p), FPair(), FVio(FPair.Ours) {
        FSocket = std::make_unique<TPlainSocket>(&FVio, &PacketHandler());
        SetNotConnected(false);
    }
    ~THarness() override { Cleanup(); }
    void SendPayload(const TBytes& data, int32_t offset, int32_t count) override {
        if (HoldData && data[size_t(offset)] == HoldCode) {
            // A transport whose peer stopped reading: the send blocks (at most 10 s).
            ++Holding;
            for (int i = 0; i < 10000 && HoldData; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --Holding;
        }
        std::lock_guard<std::mutex> guard(Mutex);
        if (FailAfter == 0)
            throw EHxError(seSocketClosed);
        if (FailAfter > 0)
            --FailAfter;
        Sent.emplace_back(data.begin() + offset, data.begin() + offset + count);
    }
    std::vector<TBytes> Take() {
        std::lock_guard<std::mutex> guard(Mutex);
        std::vector<TBytes> out;
        out.swap(Sent);
        return out;
    }
    void StartExchange() { FKeyExchanger = MakeExchanger(); }
    void EndExchange() {
        FKeyExchanger.reset();
        AdjustChannelWindows();
    }
    std::mutex Mutex;
    std::vector<TBytes> Sent;
    int FailAfter = -1;
    std::atomic<bool> HoldData{false};
    // The message number a held send waits on.
    std::atomic<int> HoldCode{94};
    std::atomic<int> Holding{0};

private:
    TSocketPair FPair;
    TFdVio FVio;
};

// A server message to a channel, after its recipient number.
void Deliver(TSsh2Channel& channel, const TBytes& message) {
    TSSH2DataReader r(message);
    const uint8_t code = r.ReadByte();
    r.ReadUInt32();
    channel.ProcessMessage(code, r);
}

TBytes Msg(uint8_t code, const std::function<void(TSSHDataStream&)>& fields = nullptr) {
    TSSHDataStream s;
    s.WriteByte(code);
    s.WriteInt32(1);
    if (fields)
        fields(s);
    return s.ToBytes();
}

TBytes Data(int32_t n) {
    return Msg(94, [n](TSSHDataStream& s) { s.WriteAsString(TBytes(static_cast<size_t>(n), 0x5a)); });
}

TBytes Confirm(uint32_t window, uint32_t maxPacket) {
    return Msg(91, [&](TSSHDataStream& s) {
        s.WriteInt32(7);
        s.WriteInt32(window);
        s.WriteInt32(maxPacket);
    });
}

TBytes Request(const std::string& type, bool wantReply,
               const std::function<void(TSSHDataStream&)>& fields = nullptr) {
    return Msg(98, [&](TSSHDataStream& s) {
        s.WriteString(type);
        s.WriteBool(wantReply);
        if (fields)
            fields(s);
    });
}

// n bytes in data messages of at most the announced 131,072.
void DeliverBytes(TSsh2Channel& channel, int32_t n) {
    while (n > 0) {
        const int32_t part = std::min(n, 131072);
        Deliver(channel, Data(part));
        n -= part;
    }
}

std::vector<uint8_t> Codes(const std::vector<TBytes>& sent) {
    std::vector<uint8_t> out;
    for (const TBytes& b : sent)
        out.push_back(b[0]);
    return out;
}

uint32_t U32(const TBytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::unique_ptr<TSsh2Channel> OpenChannel(THarness& h, uint32_t window = 1048576, uint32_t maxPacket = 32768,
                                          bool session = false) {
    auto c = session ? h.OpenSessionChannel() : h.OpenDirectChannel("db", 1433, "localhost", 4000);
    Deliver(*c, Confirm(window, maxPacket));
    EXPECT_TRUE(c->Opened);
    h.Take();
    return c;
}

} // namespace

TEST(HxSSH2Channel, OpenMessagesAndRefusals) {
    THarness h;
    auto c = h.OpenDirectChannel("db.example", 1433, "localhost", 4000);
    std::vector<TBytes> sent = h.Take();
    ASSERT_EQ(sent.size(), 1u);
    TSSH2DataReader r(sent[0]);
    EXPECT_EQ(r.ReadByte(), 90);
    EXPECT_EQ(Text(r.ReadString()), "direct-tcpip");
    EXPECT_EQ(r.ReadInt32(), c->LocalId);
    EXPECT_EQ(r.ReadInt32(), 1048576);
    EXPECT_EQ(r.ReadInt32(), 131072);
    EXPECT_EQ(Text(r.ReadString()), "db.example");
    EXPECT_EQ(r.ReadInt32(), 1433);
    EXPECT_EQ(Text(r.ReadString()), "localhost");
    EXPECT_EQ(r.ReadInt32(), 4000);

    struct {
        TBytes Reply;
        std::string Text;
    } cases[] = {
        {Msg(92,
             [](TSSHDataStream& s) {
                 s.WriteInt32(2);
                 s.WriteString("");
             }),
         "Opening channel failed - connection failed"},
        {Msg(92,
             [](TSSHDataStream& s) {
                 s.WriteInt32(4);
                 s.WriteString("");
             }),
         "Opening channel failed with error code 4"},
        {Msg(92,
             [](TSSHDataStream& s) {
                 s.WriteInt32(1);
                 s.WriteString("no way");
             }),
         "no way"},
        {Msg(93, [](TSSHDataStream& s) { s.WriteInt32(5); }), "Opening channel failed; packet type = 93"},
        {Confirm(1000, 0), "Opening channel failed - the server's maximum packet size is 0"},
    };
    for (const auto& t : cases) {
        auto d = h.OpenDirectChannel("db", 1, "localhost", 4000);
        h.Take();
        Deliver(*d, t.Reply);
        EXPECT_TRUE(d->WaitForOpen(0));
        EXPECT_FALSE(d->Opened);
        EXPECT_EQ(d->OpenError, t.Text);
        EXPECT_TRUE(d->GetClosed());
        sent = h.Take();
        // A refused open sends nothing, except the close of a channel the server
        // confirmed with a zero packet size.
        if (t.Reply[0] == 91) {
            ASSERT_EQ(Codes(sent), std::vector<uint8_t>{97});
            EXPECT_EQ(U32(sent[0], 1), 7u);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    const int32_t before = h.ChannelCount();
    ExpectHxError([&] { h.OpenDirectChannel("", 1, "localhost", 4000); }, seWrongHostname);
    EXPECT_EQ(h.ChannelCount(), before);
}

TEST(HxSSH2Channel, WriteSplitsByPacketAndWindow) {
    THarness h;
    auto c = OpenChannel(h, 1048576, 32768);
    const TBytes data(100000, 1);
    EXPECT_EQ(c->WriteData(data, 0, 0), 0);
    EXPECT_TRUE(h.Take().empty());
    EXPECT_EQ(c->WriteData(data, 0, 100000), 100000);
    std::vector<size_t> sizes;
    for (const TBytes& m : h.Take()) {
        EXPECT_EQ(m[0], 94);
        EXPECT_EQ(U32(m, 1), 7u);
        sizes.push_back(U32(m, 5));
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(c->GetRemoteWindow(), 948576u);

    // Out of window: what fits goes, then the wait runs out.
    auto d = OpenChannel(h, 1000, 32768);
    d->Timeout = 100;
    ExpectHxError([&] { d->WriteData(data, 0, 3000); }, seTimeoutSession);
    std::vector<TBytes> sent = h.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(U32(sent[0], 5), 1000u);

    c->Close();
    EXPECT_EQ(c->WriteData(data, 0, 10), 0);
}

// A writer waiting for window returns what it sent when the channel closes; a transport
// that fails mid-write gives a short count, not lost bytes.
TEST(HxSSH2Channel, WriteEndsShortOnCloseOrTransportFailure) {
    THarness h;
    auto c = OpenChannel(h, 5000, 32768);
    c->Timeout = 20000;
    int32_t written = -1;
    std::thread writer([&] { written = c->WriteData(TBytes(9000, 2), 0, 9000); });
    for (int i = 0; i < 2000 && c->GetRemoteWindow() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Deliver(*c, Msg(97));
    writer.join();
    EXPECT_EQ(written, 5000);

    auto d = OpenChannel(h, 1048576, 1000);
    h.FailAfter = 3;
    EXPECT_EQ(d->WriteData(TBytes(10000, 3), 0, 10000), 3000);
    EXPECT_EQ(d->GetRemoteWindow(), 1048576u - 3000u);
}

// A connection freed while another thread's channel sends on it waits for that send to
// end: it went at once, and the writer (a forwarding flow) went on inside a freed
// connection. A channel that outlives its connection finds it gone.
TEST(HxSSH2Channel, AConnectionGoesOnlyAfterTheSendsOfOtherThreadsEnd) {
    auto* h = new THarness;
    auto c = OpenChannel(*h);
    h->HoldData = true;
    std::thread writer([&] {
        try {
            c->WriteData(TBytes(100, 1), 0, 100);
        } catch (const Exception&) {
        }
    });
    ASSERT_TRUE(WaitFor([&] { return h->Holding == 1; }, 10000));
    std::atomic<bool> gone{false};
    std::thread closer([&] {
        delete h;
        gone = true;
    });
    // The close has begun (the connection says so) and waits for the writer.
    const bool closing = WaitFor([&] { return h->NotConnected(); }, 10000);
    EXPECT_TRUE(closing);
    EXPECT_FALSE(gone);
    h->HoldData = false;
    writer.join();
    closer.join();
    EXPECT_TRUE(gone);
    int32_t later = -1;
    try {
        later = c->WriteData(TBytes(10, 1), 0, 10);
    } catch (const Exception&) {
        later = 0;
    }
    EXPECT_EQ(later, 0);
}

// The connection's own sends made on another thread (a flow's set-up opening its
// channel, a remote forwarding asked for or cancelled) hold the connection as a channel's
// send does: it went at once, and the sender went on inside a freed connection.
TEST(HxSSH2Channel, AConnectionGoesOnlyAfterItsOpensAndGlobalRequestsOnOtherThreadsEnd) {
    const std::vector<std::pair<std::string, std::function<void(THarness&)>>> cases = {
        {"direct open", [](THarness& h) { h.OpenDirectChannel("db", 1433, "localhost", 4000); }},
        {"session open", [](THarness& h) { h.OpenSessionChannel(); }},
        {"forward request", [](THarness& h) { h.SendGlobalForwardRequest("127.0.0.1", 8022); }},
        {"forward cancel", [](THarness& h) { h.CancelRemotePortForwarding("127.0.0.1", 8022); }}};
    for (const auto& [name, send] : cases) {
        SCOPED_TRACE(name);
        auto* h = new THarness;
        h->HoldCode = name.find("open") != std::string::npos ? 90 : 80;
        h->HoldData = true;
        std::thread sender([&, send = send] {
            try {
                send(*h);
            } catch (const Exception&) {
            }
        });
        ASSERT_TRUE(WaitFor([&] { return h->Holding == 1; }, 10000));
        std::atomic<bool> gone{false};
        std::thread closer([&] {
            delete h;
            gone = true;
        });
        EXPECT_TRUE(WaitFor([&] { return h->NotConnected(); }, 10000));
        EXPECT_FALSE(gone);
        h->HoldData = false;
        sender.join();
        closer.join();
        EXPECT_TRUE(gone);
    }
}

// A remote forwarding waiting for the server's answer while its connection goes ends at
// once (no answer comes from a session that is gone), and the connection waits for it:
// the waiter slept its whole time-out and then took a lock of the freed connection.
TEST(HxSSH2Channel, AForwardingRequestWaitingForItsAnswerEndsWhenTheConnectionGoes) {
    auto* h = new THarness;
    std::atomic<int> result{-1};
    std::atomic<int64_t> tookMs{0};
    std::thread requester([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            result = h->RequestRemotePortForwarding("127.0.0.1", 8022, "127.0.0.1", 1433, 20000) ? 1 : 0;
        } catch (const Exception&) {
            result = 2;
        }
        tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
    });
    ASSERT_TRUE(WaitFor([&] { return !h->Take().empty(); }, 10000));
    delete h;
    requester.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(tookMs, 10000);
}

// No data follows this side's CLOSE: the server frees the channel once both CLOSEs have
// passed and ends the whole session on data for a freed channel. A writer of many small
// packets is closed under from another thread, at a moment that moves from round to
// round (bounded: 200 rounds of at most 4,096 packets in memory).
TEST(HxSSH2Channel, NoDataAfterCloseFromAnotherThread) {
    THarness h;
    const TBytes data(65536, 4);
    int32_t closedMidway = 0;
    for (int round = 0; round < 200; ++round) {
        auto c = OpenChannel(h, 1048576, 16);
        std::atomic<bool> started{false};
        int32_t written = -1;
        std::thread writer([&] {
            started = true;
            written = c->WriteData(data, 0, 65536);
        });
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < round % 40; ++i)
            std::this_thread::yield();
        c->Close();
        writer.join();
        if (written < 65536)
            ++closedMidway;
        const std::vector<uint8_t> codes = Codes(h.Take());
        const auto close = std::find(codes.begin(), codes.end(), uint8_t(97));
        ASSERT_NE(close, codes.end()) << "round " << round;
        ASSERT_EQ(std::count(close, codes.end(), uint8_t(94)), 0) << "round " << round;
        ASSERT_EQ(std::count(codes.begin(), close, uint8_t(94)), written / 16) << "round " << round;
    }
    // The close landed while the writer was busy in some rounds at least.
    EXPECT_GT(closedMidway, 0);
}

// After this side's CLOSE no message of the channel goes out: data the server sent
// before it saw our CLOSE gives no window back, and a request wanting a reply gets none.
TEST(HxSSH2Channel, NoMessageAfterOurClose) {
    THarness h;
    auto c = OpenChannel(h);
    DeliverBytes(*c, 1000000);
    EXPECT_TRUE(h.Take().empty());
    c->Close();
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{97});
    DeliverBytes(*c, 48576);
    Deliver(*c, Request("keepalive@openssh.com", true));
    c->AdjustWindow();
    c->SendEof();
    EXPECT_TRUE(h.Take().empty());
}

// A writer blocked in its send (the peer stopped reading) holds the channel's send step;
// the receive thread still takes the server's window adjustment and its CLOSE at once,
// and the CLOSE owed in answer goes out after the writer's data, never before it.
TEST(HxSSH2Channel, TheReceiveThreadNeverWaitsForABlockedWriter) {
    THarness h;
    auto c = OpenChannel(h, 1048576, 32768);
    h.HoldData = true;
    int32_t written = -1;
    std::thread writer([&] { written = c->WriteData(TBytes(65536, 1), 0, 65536); });
    for (int i = 0; i < 5000 && h.Holding.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(h.Holding.load(), 1);
    std::atomic<bool> delivered{false};
    std::thread receiver([&] {
        Deliver(*c, Msg(93, [](TSSHDataStream& s) { s.WriteInt32(1000); }));
        DeliverBytes(*c, 1040000); // past the low mark: a window adjustment is owed
        Deliver(*c, Msg(97));
        delivered = true;
    });
    for (int i = 0; i < 2000 && !delivered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(delivered.load()) << "the receive thread waited for the blocked writer";
    h.HoldData = false;
    writer.join();
    receiver.join();
    EXPECT_EQ(written, 32768);
    // The data, then the CLOSE; the channel was closed, so no window goes back.
    EXPECT_EQ(Codes(h.Take()), (std::vector<uint8_t>{94, 97}));
}

// A reader that stops: window goes back while fewer than four windows wait unread, then
// is held back (it went back as the data came, so a reader that took nothing let the
// server fill memory without bound); it goes back once the reader has taken the unread
// bytes down to two windows, or at once for a reader waiting for more than waits.
TEST(HxSSH2Channel, WindowIsHeldBackWhileFourWindowsWaitUnread) {
    THarness h;
    auto c = OpenChannel(h);
    DeliverBytes(*c, 4 << 20);
    EXPECT_EQ(Codes(h.Take()), (std::vector<uint8_t>{93, 93, 93}));
    EXPECT_EQ(c->GetDataLength(), 4 << 20);
    EXPECT_EQ(c->GetLocalWindow(), 0);
    TBytes read(2 << 20);
    EXPECT_EQ(c->ReadData(read, 0, (2 << 20) - 1), (2 << 20) - 1);
    EXPECT_TRUE(h.Take().empty());
    EXPECT_EQ(c->ReadData(read, 0, 1), 1);
    EXPECT_EQ(Codes(h.Take()), (std::vector<uint8_t>{93}));
    EXPECT_EQ(c->GetLocalWindow(), 1 << 20);

    auto d = OpenChannel(h);
    DeliverBytes(*d, 4 << 20);
    h.Take();
    EXPECT_FALSE(d->WaitForData(5 << 20, 0));
    EXPECT_EQ(Codes(h.Take()), (std::vector<uint8_t>{93}));
}

TEST(HxSSH2Channel, ReceiveWindowAdjustments) {
    THarness h;
    auto c = OpenChannel(h);
    // 1,032,191 bytes: no adjustment yet; one more byte: exactly one of 1,048,576.
    DeliverBytes(*c, 1032191);
    EXPECT_TRUE(h.Take().empty());
    EXPECT_EQ(c->GetLocalWindow(), 16385);
    Deliver(*c, Data(16384));
    std::vector<TBytes> sent = h.Take();
    ASSERT_EQ(Codes(sent), std::vector<uint8_t>{93});
    EXPECT_EQ(U32(sent[0], 5), 1048576u);
    EXPECT_EQ(c->GetLocalWindow(), 1048577);

    // Extended data is dropped but counts against the window, and is given back.
    auto d = OpenChannel(h);
    DeliverBytes(*d, 1031691);
    const TBytes stderr500 = Msg(95, [](TSSHDataStream& s) {
        s.WriteInt32(1);
        s.WriteAsString(TBytes(500, 1));
    });
    Deliver(*d, stderr500);
    EXPECT_EQ(d->GetDataLength(), 1031691);
    EXPECT_EQ(d->GetLocalWindow(), 16385);
    EXPECT_TRUE(h.Take().empty());
    Deliver(*d, stderr500);
    EXPECT_EQ(d->GetDataLength(), 1031691);
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{93});
    // Held during a key re-exchange, sent when it ends.
    DeliverBytes(*d, 1048076);
    h.Take();
    h.StartExchange();
    Deliver(*d, Data(1));
    EXPECT_TRUE(h.Take().empty());
    h.EndExchange();
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{93});
}

// Data or extended data past the window granted is refused whole, as a violation that
// ends the session, with the sizes in its text; what fits exactly is taken.
TEST(HxSSH2Channel, DataPastTheWindowIsRefused) {
    const TBytes extended = Msg(95, [](TSSHDataStream& s) {
        s.WriteInt32(1);
        s.WriteAsString(TBytes(2, 1));
    });
    for (const TBytes& past : {Data(2), extended}) {
        THarness h;
        auto c = OpenChannel(h);
        // No window goes back meanwhile: one byte of it is left.
        h.StartExchange();
        DeliverBytes(*c, 1048575);
        try {
            Deliver(*c, past);
            ADD_FAILURE() << "data past the window was taken";
        } catch (const ESshChannelViolation& e) {
            EXPECT_EQ(e.ErrorCode(), seInvalidMessageLength);
            EXPECT_NE(std::string(e.Message())
                          .find("the server sent 2 bytes of data on channel 1 past the window it was given "
                                "(1 left)"),
                      std::string::npos)
                << e.Message();
        }
        EXPECT_EQ(c->GetDataLength(), 1048575);
        EXPECT_TRUE(h.Take().empty());
        Deliver(*c, Data(1));
        EXPECT_EQ(c->GetDataLength(), 1048576);
        EXPECT_EQ(c->GetLocalWindow(), 0);
        h.EndExchange();
        EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{93});
    }
}

TEST(HxSSH2Channel, MalformedAndOversizedData) {
    THarness h;
    auto c = OpenChannel(h);
    const TBytes beyond = Msg(94, [](TSSHDataStream& s) {
        s.WriteInt32(10);
        s.WriteBufPart(TBytes(9, 0), 0, 9);
    });
    const TBytes negative = Msg(94, [](TSSHDataStream& s) { s.WriteInt32(-1); });
    // Each a violation: the connection ends the session rather than leave a hole in
    // the stream.
    EXPECT_THROW(Deliver(*c, beyond), ESshChannelViolation);
    ExpectHxError([&] { Deliver(*c, beyond); }, seUnexpectedEOP);
    ExpectHxError([&] { Deliver(*c, negative); }, seUnexpectedEOP);
    // Larger than the packets we announced.
    EXPECT_THROW(Deliver(*c, Data(131073)), ESshChannelViolation);
    ExpectHxError([&] { Deliver(*c, Data(131073)); }, seInvalidMessageLength);
    EXPECT_EQ(c->GetDataLength(), 0);
    Deliver(*c, Data(131072));
    EXPECT_EQ(c->GetDataLength(), 131072);
}

TEST(HxSSH2Channel, ServerEofAndClose) {
    THarness h;
    auto c = OpenChannel(h);
    int closed = 0;
    c->OnClose = [&](TSsh2Channel*) { ++closed; };
    Deliver(*c, Data(10));
    Deliver(*c, Msg(96));
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{97});
    EXPECT_TRUE(c->Eof);
    // Buffered data stays readable.
    EXPECT_EQ(c->GetDataLength(), 10);
    auto d = OpenChannel(h);
    d->OnClose = [&](TSsh2Channel*) { ++closed; };
    Deliver(*d, Msg(97));
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{97});
    EXPECT_EQ(closed, 1);
    d->Close();
    EXPECT_TRUE(h.Take().empty());
    c.reset();
    EXPECT_EQ(closed, 2);
}

TEST(HxSSH2Channel, OutgoingRequests) {
    THarness h;
    auto c = OpenChannel(h, 1048576, 32768, true);
    c->SendPtyRequest(THxTerminalInfo());
    c->SendExitStatus(3);
    c->SendExitStatus(5);
    EXPECT_EQ(c->ExitStatus, 3);
    std::vector<TBytes> sent = h.Take();
    ASSERT_EQ(sent.size(), 3u);
    TSSH2DataReader r(sent[0]);
    EXPECT_EQ(r.ReadByte(), 98);
    EXPECT_EQ(r.ReadInt32(), 7);
    EXPECT_EQ(Text(r.ReadString()), "pty-req");
    EXPECT_FALSE(r.ReadBool());
    EXPECT_EQ(Text(r.ReadString()), "vt100");
    EXPECT_EQ(r.ReadInt32(), 80);
    EXPECT_EQ(r.ReadInt32(), 25);
    EXPECT_EQ(r.ReadInt32(), 640);
    EXPECT_EQ(r.ReadInt32(), 480);
    EXPECT_EQ(r.ReadString().size(), 0u);
    EXPECT_EQ(r.GetRest(), 0);
    Deliver(*c, Request("exit-status", false, [](TSSHDataStream& s) { s.WriteInt32(7); }));
    EXPECT_EQ(c->ExitStatus, 7);
    EXPECT_TRUE(h.Take().empty());
}

// The server's requests: reply sent (or not), what changes, what is raised.
TEST(HxSSH2Channel, IncomingRequests) {
    struct {
        const char* Name;
        bool Session;
        bool PeerRequests;
        bool OpenSession;
        TBytes Message;
        std::vector<uint8_t> Replies;
        THxErrorCode Error;
    } cases[] = {
        {"keep-alive", false, true, false, Request("keepalive@openssh.com", true), {99}, seSuccess},
        {"env",
         false,
         true,
         false,
         Request("env", true,
                 [](TSSHDataStream& s) {
                     s.WriteString("A");
                     s.WriteString("B");
                 }),
         {100},
         seSuccess},
        {"unknown on direct", false, true, false, Request("x-y", true), {100}, seSuccess},
        {"unknown on session", true, true, false, Request("x-y", true), {100}, seUnsupportedSessionType},
        {"shell without handler", true, true, false, Request("shell", true), {100, 97}, seSuccess},
        {"pty-req refused",
         false,
         false,
         false,
         Request("pty-req", true, [](TSSHDataStream& s) { s.WriteString("xterm"); }),
         {100},
         seUnsupportedRequestType},
        {"SFTP in capitals",
         true,
         true,
         true,
         Request("subsystem", true, [](TSSHDataStream& s) { s.WriteString("SFTP"); }),
         {100},
         seUnsupportedSessionType},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        TSshConnectionParameters p;
        p.PeerRequestsEnabled = t.PeerRequests;
        if (t.OpenSession)
            p.OnOpenSession = [](TObject*, THxTerminalInfo*, const std::string&, const std::string&) {};
        THarness h(p);
        auto c = OpenChannel(h, 1048576, 32768, t.Session);
        if (t.Error == seSuccess) {
            Deliver(*c, t.Message);
        } else {
            ExpectHxError([&] { Deliver(*c, t.Message); }, t.Error);
        }
        EXPECT_EQ(Codes(h.Take()), t.Replies);
    }

    // pty-req in capitals on a direct channel fills the terminal settings.
    THarness h;
    auto c = OpenChannel(h);
    Deliver(*c, Request("PTY-REQ", true, [](TSSHDataStream& s) {
        s.WriteString("xterm");
        s.WriteInt32(132);
        s.WriteInt32(50);
        s.WriteInt32(1000);
        s.WriteInt32(800);
        s.WriteString("");
    }));
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{99});
    EXPECT_EQ(c->TerminalInfo.TerminalType, "xterm");
    EXPECT_EQ(c->TerminalInfo.Cols, 132);
    EXPECT_EQ(c->TerminalInfo.Height, 800);

    // subsystem sftp with a handler.
    TSshConnectionParameters p;
    std::string seen;
    p.OnOpenSession = [&](TObject*, THxTerminalInfo*, const std::string& request,
                          const std::string& command) { seen = request + "|" + command; };
    THarness k(p);
    auto s = OpenChannel(k, 1048576, 32768, true);
    Deliver(*s, Request("subsystem", true, [](TSSHDataStream& m) { m.WriteString("sftp"); }));
    EXPECT_EQ(seen, "sftp|");
    EXPECT_EQ(Codes(k.Take()), std::vector<uint8_t>{99});
}

// A channel the server opened takes the server's data that follows its confirmation at
// once, while the accepting thread (a remote forward's set-up) is still inside the send:
// the data had been read as the answer to an open, which closed the channel (without a
// CLOSE, so the server's end stayed open) and lost the data.
TEST(HxSSH2Channel, AnAcceptedChannelTakesDataThatFollowsItsConfirmation) {
    THarness h;
    h.HoldCode = 91;
    h.HoldData = true;
    TChannelRequest request;
    request.ChannelType = ctForwardedRemoteToLocal;
    request.RemoteId = 33;
    request.RemoteWindow = 65536;
    request.RemoteMaxPacket = 32768;
    std::unique_ptr<TSsh2Channel> accepted;
    std::thread accepter([&] { accepted = h.AcceptChannel(request); });
    ASSERT_TRUE(WaitFor([&] { return h.Holding == 1; }, 10000));
    // As the receive thread delivers it: found by its number, the first one given.
    TSshChannel* found = h.FindChannel(1);
    bool delivered = false;
    if (found != nullptr) {
        const TBytes m = Data(5);
        TSSH2DataReader r(m);
        r.ReadByte();
        r.ReadUInt32();
        found->ProcessMessage(94, r);
        delivered = true;
    }
    h.ReleaseChannel();
    h.HoldData = false;
    accepter.join();
    ASSERT_TRUE(delivered);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->LocalId, 1);
    EXPECT_TRUE(accepted->Opened) << accepted->OpenError;
    EXPECT_FALSE(accepted->GetClosed());
    EXPECT_EQ(accepted->GetDataLength(), 5);
    EXPECT_EQ(Codes(h.Take()), std::vector<uint8_t>{91});
}

TEST(HxSSH2Channel, ServerOpensAndGlobalRequests) {
    auto open = [](const std::string& type, const std::string& host, int32_t port) {
        TSSHDataStream s;
        s.WriteString(type);
        s.WriteInt32(33);
        s.WriteInt32(65536);
        s.WriteInt32(32768);
        if (type != "session") {
            s.WriteString(host);
            s.WriteInt32(port);
            s.WriteString("10.1.1.1");
            s.WriteInt32(5555);
        }
        return s.ToBytes();
    };
    auto reasonOf = [](const std::vector<TBytes>& sent) -> int {
        if (sent.size() != 1 || sent[0][0] != 92)
            return -1;
        TSSH2DataReader r(sent[0]);
        r.ReadByte();
        EXPECT_EQ(r.ReadInt32(), 33);
        const int reason = r.ReadInt32();
        EXPECT_EQ(r.ReadString().size(), 0u);
        EXPECT_EQ(r.ReadString().size(), 0u);
        return reason;
    };
    TSshConnectionParameters p;
    std::string fail;
    std::vector<std::unique_ptr<TSsh2Channel>> accepted;
    THarness* self = nullptr;
    p.OnEstablishPortForwarding = [&](const TChannelRequest& request) {
        if (!fail.empty())
            throw SocketException(fail);
        EXPECT_EQ(request.Host, "127.0.0.1");
        EXPECT_EQ(request.Port, 1433);
        accepted.push_back(self->AcceptChannel(request));
    };
    THarness h(p);
    self = &h;
    // Granted forwardings: 8022 on 127.0.0.1 (twice: the first wins), 9022 cancelled.
    std::thread replier([&] {
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 5000 && h.Take().empty(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            h.RequestSucceeded(81);
        }
    });
    EXPECT_TRUE(h.RequestRemotePortForwarding("127.0.0.1", 8022, "127.0.0.1", 1433, 10000));
    EXPECT_TRUE(h.RequestRemotePortForwarding("127.0.0.1", 8022, "other", 1, 10000));
    EXPECT_TRUE(h.RequestRemotePortForwarding("127.0.0.1", 9022, "127.0.0.1", 1433, 10000));
    replier.join();
    h.CancelRemotePortForwarding("127.0.0.1", 9022);
    h.Take();
    struct {
        std::string Type;
        std::string Host;
        int32_t Port;
        int Reason;
    } cases[] = {{"session", "", 0, 1},
                 {"direct-tcpip", "127.0.0.1", 8022, 1},
                 {"x11", "", 0, 3},
                 {"forwarded-tcpip", "127.0.0.1", 7000, 1},
                 {"forwarded-tcpip", "0.0.0.0", 8022, 1},
                 {"forwarded-tcpip", "127.0.0.1", 9022, 1},
                 {"forwarded-tcpip", "127.0.0.1", 0, 1}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Type + " " + t.Host + ":" + std::to_string(t.Port));
        const TBytes m = open(t.Type, t.Host, t.Port);
        TSSH2DataReader r(m);
        h.ProcessChannelOpen(r);
        EXPECT_EQ(reasonOf(h.Take()), t.Reason);
    }
    // A granted one: accepted by the handler; refused with 2 when its connection fails.
    {
        const TBytes m = open("forwarded-tcpip", "127.0.0.1", 8022);
        TSSH2DataReader r(m);
        h.ProcessChannelOpen(r);
        std::vector<TBytes> sent = h.Take();
        ASSERT_EQ(Codes(sent), std::vector<uint8_t>{91});
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_TRUE(accepted[0]->Opened);
        fail = "refused";
        TSSH2DataReader again(m);
        h.ProcessChannelOpen(again);
        EXPECT_EQ(reasonOf(h.Take()), 2);
    }
    // Without a handler it is refused, not left unanswered.
    {
        THarness bare;
        std::thread replier2([&] {
            for (int k = 0; k < 5000 && bare.Take().empty(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            bare.RequestSucceeded(81);
        });
        EXPECT_TRUE(bare.RequestRemotePortForwarding("127.0.0.1", 8022, "127.0.0.1", 1433, 10000));
        replier2.join();
        const TBytes m = open("forwarded-tcpip", "127.0.0.1", 8022);
        TSSH2DataReader r(m);
        bare.ProcessChannelOpen(r);
        EXPECT_EQ(reasonOf(bare.Take()), 1);
    }

    // Global requests of the server.
    auto global = [](const std::string& name, bool wantReply) {
        TSSHDataStream s;
        s.WriteString(name);
        s.WriteBool(wantReply);
        if (name.find("tcpip-forward") != std::string::npos) {
            s.WriteString("0.0.0.0");
            s.WriteInt32(2222);
        }
        return s.ToBytes();
    };
    for (const auto& [name, want, reply] : std::vector<std::tuple<std::string, bool, std::vector<uint8_t>>>{
             {"keepalive@openssh.com", true, {82}},
             {"keepalive@openssh.com", false, {}},
             {"tcpip-forward", true, {82}},
             {"cancel-tcpip-forward", true, {82}}}) {
        const TBytes m = global(name, want);
        TSSH2DataReader r(m);
        h.ProcessGlobalRequest(r);
        EXPECT_EQ(Codes(h.Take()), reply) << name;
    }
    TSshConnectionParameters q;
    std::vector<std::string> events;
    q.ConnectionInfo = nullptr;
    q.SetRemoteForwardingHandlers(
        [&](TObject*, THxSSHClientInfo*, const std::string& host, int32_t port, bool& allow) {
            events.push_back("ask " + host + ":" + std::to_string(port) + (allow ? " allowed" : ""));
        },
        [&](const std::string&, int32_t) { events.push_back("listen"); },
        [&](TObject*, THxSSHClientInfo*, const std::string&, int32_t) { events.push_back("ask cancel"); },
        [&](const std::string&, int32_t) { events.push_back("stop"); });
    THarness g(q);
    for (const char* name : {"tcpip-forward", "cancel-tcpip-forward"}) {
        const TBytes m = global(name, true);
        TSSH2DataReader r(m);
        g.ProcessGlobalRequest(r);
        EXPECT_EQ(Codes(g.Take()), std::vector<uint8_t>{81});
    }
    EXPECT_EQ(events, (std::vector<std::string>{"ask 0.0.0.0:2222 allowed", "listen", "ask cancel", "stop"}));
    // A question without the handler that carries out the answer is refused up front.
    ExpectHxError(
        [&] {
            q.SetRemoteForwardingHandlers(
                [](TObject*, THxSSHClientInfo*, const std::string&, int32_t, bool&) {}, nullptr, nullptr,
                nullptr);
        },
        seInvalidInputArgs);
}

// Replies are given in order; a reply that comes after its requester stopped waiting is
// not taken for the next request's.
TEST(HxSSH2Channel, LateForwardingReply) {
    THarness h;
    EXPECT_FALSE(h.RequestRemotePortForwarding("127.0.0.1", 8022, "127.0.0.1", 1, 50));
    EXPECT_TRUE(h.ForwardedPorts().empty());
    h.Take();
    std::thread replier([&] {
        for (int k = 0; k < 5000 && h.Take().empty(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        h.RequestSucceeded(81); // the late reply to the first request
        h.RequestFailed(82);    // the second request's own
    });
    EXPECT_FALSE(h.RequestRemotePortForwarding("127.0.0.1", 8023, "127.0.0.1", 1, 10000));
    replier.join();
    EXPECT_TRUE(h.ForwardedPorts().empty());
    ExpectHxError([&] { h.RequestRemotePortForwarding("", 1, "x", 1, 10); }, seWrongHostname);
}

namespace {

// A connection whose packets cross a socket pair in the clear, read by its own receive
// thread; the test plays the server on the other end.
class TWireHarness : public TSsh2Connection {
public:
    explicit TWireHarness(const TSshConnectionParameters& p) : TSsh2Connection(p), FWire(Pair.Ours, 5000) {
        FVio = &FWire;
        FSocket = std::make_unique<TPlainSocket>(&FWire, &PacketHandler());
        SetNotConnected(false);
        FSocket->BeginReceive();
    }
    ~TWireHarness() override { Cleanup(); }
    TSocketPair Pair;

private:
    TFdVio FWire;
};

TBytes ChannelMsg(uint8_t code, int32_t recipient, const std::function<void(TSSHDataStream&)>& fields) {
    TSSHDataStream s;
    s.WriteByte(code);
    s.WriteInt32(recipient);
    fields(s);
    return s.ToBytes();
}

// Server packets before any keys: length, padding length, payload, padding.
TBytes PlainPackets(const std::vector<TBytes>& payloads) {
    TSsh2Packet packet;
    TPatternRandom random;
    TBytes out;
    for (const TBytes& p : payloads) {
        packet.Encode(p, 0, static_cast<int32_t>(p.size()), random);
        out.insert(out.end(), packet.WireBytes(), packet.WireBytes() + packet.WireLength());
    }
    return out;
}

// Writes without blocking past the deadline; false when the reader stopped taking bytes.
bool SendWithin(int fd, const TBytes& bytes, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
    }
    return true;
}

// The client's packets (in the clear) as payloads.
std::vector<TBytes> ParsePlain(const TBytes& wire) {
    std::vector<TBytes> out;
    size_t at = 0;
    while (at + 5 <= wire.size()) {
        const uint32_t length = U32(wire, at);
        if (at + 4 + length > wire.size())
            break;
        const uint8_t padding = wire[at + 4];
        out.emplace_back(wire.begin() + static_cast<ptrdiff_t>(at + 5),
                         wire.begin() + static_cast<ptrdiff_t>(at + 4 + length - padding));
        at += 4 + length;
    }
    return out;
}

// Waits (bounded) until the client has more than `bytes` queued towards the server's
// end, i.e. a writer is blocked in the socket write.
void WaitUntilQueued(int server, int bytes) {
    WaitFor(
        [&] {
            int queued = 0;
            ::ioctl(server, FIONREAD, &queued);
            return queued > bytes;
        },
        5000);
}

// What the client sent, read until it closed its end, or until nothing is left to read
// once `done` holds; at most 10 s.
TBytes ReadUntil(int server, const std::function<bool()>& done) {
    TBytes wire;
    uint8_t chunk[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(server, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            wire.insert(wire.end(), chunk, chunk + n);
            continue;
        }
        if (n == 0 || done())
            break;
        pollfd pf{server, POLLIN, 0};
        ::poll(&pf, 1, 20);
    }
    return wire;
}

} // namespace

// A writer on one channel is blocked in the socket write (the server stopped reading)
// and holds the connection's send step; the receive thread must still deliver another
// channel's data past its window's low mark, owing the window adjustments instead of
// waiting, and those adjustments leave once the writer can write again, the ones its
// reader gives back by reading included.
TEST(HxSSH2Channel, TheReceiveThreadKeepsReadingWhileAWriterIsBlockedInTheSocket) {
    TSshConnectionParameters p;
    p.WindowSize = 65536;
    p.MaxPacketSize = 32768;
    TWireHarness h(p);
    const int server = h.Pair.Theirs;
    auto a = h.OpenDirectChannel("db", 1433, "localhost", 4000);
    auto b = h.OpenDirectChannel("db", 1434, "localhost", 4001);
    a->Timeout = b->Timeout = 10000;
    auto confirm = [](int32_t recipient, int32_t sender) {
        return ChannelMsg(91, recipient, [&](TSSHDataStream& s) {
            s.WriteInt32(sender);
            s.WriteInt32(64 << 20);
            s.WriteInt32(32768);
        });
    };
    ASSERT_TRUE(SendWithin(server, PlainPackets({confirm(a->LocalId, 100), confirm(b->LocalId, 200)}), 2000));
    ASSERT_TRUE(a->WaitForOpen(5000) && a->Opened);
    ASSERT_TRUE(b->WaitForOpen(5000) && b->Opened);

    // Far more than the socket pair holds: the writer blocks in the middle.
    const int32_t toWrite = 1 << 20;
    std::atomic<int32_t> written{-1};
    std::thread writer([&] { written = a->WriteData(TBytes(static_cast<size_t>(toWrite), 1), 0, toWrite); });
    WaitUntilQueued(server, 65536);

    // 256 KiB for the other channel, four times its window: three adjustments owed.
    const int32_t toReceive = 256 << 10;
    std::vector<TBytes> data;
    for (int32_t n = 0; n < toReceive; n += 32768)
        data.push_back(
            ChannelMsg(94, b->LocalId, [](TSSHDataStream& s) { s.WriteAsString(TBytes(32768, 7)); }));
    const bool taken = SendWithin(server, PlainPackets(data), 3000);
    EXPECT_TRUE(taken && WaitFor([&] { return b->GetDataLength() == toReceive; }, 3000))
        << "the receive thread stopped reading: " << b->GetDataLength() << " bytes delivered";
    EXPECT_EQ(written.load(), -1) << "the writer was not blocked";
    // Its reader takes it (window is held back while much waits unread): the window it
    // gives back is owed too, never waited for behind the blocked writer.
    TBytes read(static_cast<size_t>(toReceive));
    EXPECT_EQ(b->ReadData(read, 0, toReceive), toReceive);

    // The server reads again: the writer's data, then the adjustments it was owed.
    const TBytes wire = ReadUntil(server, [&] { return written.load() >= 0; });
    writer.join();
    EXPECT_EQ(written.load(), toWrite);
    int64_t dataToA = 0;
    int64_t windowForB = 65536;
    for (const TBytes& m : ParsePlain(wire)) {
        if (m[0] == 94 && U32(m, 1) == 100u)
            dataToA += U32(m, 5);
        if (m[0] == 93 && U32(m, 1) == 200u)
            windowForB += U32(m, 5);
    }
    EXPECT_EQ(dataToA, toWrite);
    EXPECT_GE(windowForB, toReceive) << "window adjustments owed by the receive thread were lost";
}

// The server sends a packet that cannot be decoded while a writer is blocked in the
// socket write holding the send step: the channel's reader learns at once, and the
// DISCONNECT (reason 2) is not lost but leaves right after the writer's packet, once the
// server reads again.
TEST(HxSSH2Channel, ADecodingErrorWhileAWriterIsBlockedStillTellsTheServer) {
    TSshConnectionParameters p;
    p.WindowSize = 65536;
    p.MaxPacketSize = 32768;
    TWireHarness h(p);
    const int server = h.Pair.Theirs;
    auto a = h.OpenDirectChannel("db", 1433, "localhost", 4000);
    a->Timeout = 10000;
    ASSERT_TRUE(SendWithin(server,
                           PlainPackets({ChannelMsg(91, a->LocalId,
                                                    [](TSSHDataStream& s) {
                                                        s.WriteInt32(100);
                                                        s.WriteInt32(64 << 20);
                                                        s.WriteInt32(32768);
                                                    })}),
                           2000));
    ASSERT_TRUE(a->WaitForOpen(5000) && a->Opened);

    const int32_t toWrite = 1 << 20;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        try {
            a->WriteData(TBytes(static_cast<size_t>(toWrite), 1), 0, toWrite);
        } catch (const Exception&) {
            // The session ends under it.
        }
        writerDone = true;
    });
    WaitUntilQueued(server, 65536);
    ASSERT_FALSE(writerDone.load()) << "the writer was not blocked";

    // A packet length no packet can have.
    const TBytes bad = {0x7f, 0xff, 0xff, 0xf0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(SendWithin(server, bad, 2000));
    EXPECT_TRUE(WaitFor([&] { return a->GetClosed(); }, 3000)) << "the reader was not woken";

    const TBytes wire = ReadUntil(server, [&] { return writerDone.load(); });
    writer.join();
    bool told = false;
    for (const TBytes& m : ParsePlain(wire))
        if (m[0] == 1)
            told = U32(m, 1) == 2u;
    EXPECT_TRUE(told) << "no DISCONNECT (reason 2) in " << wire.size() << " bytes";
}

// The close handler of a channel component's open is in place before the channel can be
// reached: a session that closes its channels on another thread while the open runs
// finds it set (the handler was assigned after the open returned, while the closer
// could be reading it), so each open that fails that way tells its close exactly once.
TEST(HxSSH2Channel, HandlersAreSetBeforeAClosingSessionReachesTheChannel) {
    THarness h;
    for (int round = 0; round < 50; ++round) {
        THxSSHChannel tunnel(nullptr);
        THxSSHChannelUtils::SetConnection(&tunnel, &h);
        tunnel.SetDirect(true);
        tunnel.SetDestHost("db");
        tunnel.SetDestPort(1433);
        tunnel.SetEventsCallMode(ecDirectly);
        std::atomic<int> closes{0};
        tunnel.OnDisconnect = [&](TObject*) { ++closes; };
        std::atomic<bool> done{false};
        tunnel.SetTimeout(5);
        std::thread closer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < end)
                h.CloseChannels();
        });
        EXPECT_THROW(tunnel.Connect(), EHxError);
        done = true;
        closer.join();
        EXPECT_EQ(closes.load(), 1) << "round " << round;
        h.Take();
    }
}

// A flow's own handler that stops its list (a client disconnected from a flow's error
// event stops the client's flows) stops that flow without waiting for itself: the wait
// for its own thread ended the process. The flow ends once the handler returns and
// goes with the list's next stop.
TEST(HxSSH2Channel, AFlowThatStopsItsOwnListDoesNotWaitForItself) {
    THarness h;
    TListRWFlows flows;
    auto tunnel = std::make_unique<THxSSHChannel>(nullptr);
    THxSSHChannelUtils::SetConnection(tunnel.get(), &h);
    TChannelRequest request;
    request.RemoteId = 7;
    request.RemoteWindow = 1 << 20;
    request.RemoteMaxPacket = 32768;
    THxSSHChannelUtils::SetChannelRequest(tunnel.get(), request);
    tunnel->SetDirect(true);
    tunnel->SetDestHost("db");
    tunnel->SetDestPort(1433);
    tunnel->SetEventsCallMode(ecDirectly);
    std::atomic<int> stops{0};
    THxSSHChannelUtils::SetAfterReadData(tunnel.get(),
                                         [&](TObject*, THxSSHChannelInfo*, const TBytes*, int64_t, int32_t) {
                                             if (stops == 0) {
                                                 flows.StopAll();
                                                 ++stops;
                                             }
                                         });
    ASSERT_NO_THROW(tunnel->Connect());
    TSsh2Channel* channel = THxSSHChannelUtils::GetChannel(tunnel.get());
    flows.AddReader(std::move(tunnel));
    Deliver(*channel, Data(10));
    EXPECT_TRUE(WaitFor([&] { return stops.load() == 1; }, 10000));
    flows.StopAll();
    EXPECT_EQ(flows.ReaderCount(), 0);
}
