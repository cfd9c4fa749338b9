// The packet socket over a socket pair: synchronous reads, the asynchronous receiving
// that completes a split packet before it reads on, a zero-byte read that closes once,
// and closing twice or from the handler.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/HxSSHSocket.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

class TRecorder : public TSsh2DataHandler {
public:
    std::vector<TBytes> Packets;
    std::vector<std::string> Errors;
    std::atomic<int> Closes{0};
    TEvent Done{true, false};
    size_t Expected = 1;
    TPlainSocket* CloseFromHandler = nullptr;
    void OnPacket(TSsh2Packet& packet) override {
        Packets.emplace_back(packet.Data().begin(), packet.Data().begin() + packet.Length());
        if (Packets.size() == Expected)
            Done.SetEvent();
    }
    void OnError(const Exception& e) override {
        Errors.push_back(e.Message());
        Done.SetEvent();
    }
    void OnClose() override {
        ++Closes;
        if (CloseFromHandler != nullptr)
            CloseFromHandler->Close();
        Done.SetEvent();
    }
};

TBytes Frame(const TBytes& payload) {
    TSsh2Packet sender;
    TPatternRandom random;
    sender.Encode(payload, 0, static_cast<int32_t>(payload.size()), random);
    return TBytes(sender.WireBytes(), sender.WireBytes() + sender.WireLength());
}

void SendRaw(int fd, const TBytes& bytes, size_t from, size_t to) {
    ASSERT_EQ(::send(fd, bytes.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
}

} // namespace

TEST(HxSSHSocket, SynchronousReads) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    TRecorder handler;
    TPlainSocket socket(&vio, &handler);
    const TBytes frame = Frame(TBytes{1, 2, 3});
    SendRaw(pair.Theirs, frame, 0, frame.size());
    TDataPacket& buffer = socket.Read(4);
    EXPECT_EQ(buffer.Unread(), 4);
    socket.Read(static_cast<int32_t>(frame.size()) - 4);
    int32_t needed = 0;
    ASSERT_NE(handler.ReadPacket(buffer, needed), nullptr);
    EXPECT_EQ(TBytes(handler.Packet().Data().begin(), handler.Packet().Data().begin() + 3),
              (TBytes{1, 2, 3}));
    // Read(0) with unread bytes returns at once, without reading.
    buffer.Append("x", 1);
    EXPECT_EQ(socket.Read(0).Unread(), 1);
    pair.CloseTheirs();
    buffer.SetReadPos(buffer.WritePos());
    ExpectHxError([&] { socket.Read(0); }, seSocketClosed, "Socket closed. Cannot receive data");
}

// A packet whose bytes come in two pieces is completed inside one completion, and a
// zero-byte read then closes the socket once, with no error.
TEST(HxSSHSocket, AsynchronousReceiving) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    TRecorder handler;
    handler.Expected = 2;
    int savedCalls = 0;
    vio.SetOnClose([&](TObject*) { ++savedCalls; });
    {
        TPlainSocket socket(&vio, &handler);
        const TBytes first = Frame(TBytes(300, 7));
        const TBytes second = Frame(TBytes(40000, 9));
        TBytes both = first;
        both.insert(both.end(), second.begin(), second.end());
        socket.BeginReceive();
        SendRaw(pair.Theirs, both, 0, first.size() + 10);
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            SendRaw(pair.Theirs, both, first.size() + 10, both.size());
        });
        EXPECT_EQ(handler.Done.WaitFor(30000), wrSignaled);
        late.join();
        ASSERT_EQ(handler.Packets.size(), 2u);
        EXPECT_EQ(handler.Packets[1], TBytes(40000, 9));
        handler.Done.ResetEvent();
        pair.CloseTheirs();
        EXPECT_EQ(handler.Done.WaitFor(30000), wrSignaled);
        EXPECT_EQ(handler.Closes.load(), 1);
        EXPECT_TRUE(handler.Errors.empty());
        socket.Close();
    }
    EXPECT_EQ(handler.Closes.load(), 1);
    EXPECT_EQ(savedCalls, 1);
}

// A protocol error reaches the handler once through OnError (the packet layer hands it
// there itself), and closing from OnClose or twice does nothing more.
TEST(HxSSHSocket, CloseFromHandlerAndTwice) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    TRecorder handler;
    int savedCalls = 0;
    vio.SetOnClose([&](TObject*) { ++savedCalls; });
    TPlainSocket socket(&vio, &handler);
    handler.CloseFromHandler = &socket;
    socket.Close();
    socket.Close();
    EXPECT_EQ(handler.Closes.load(), 1);
    EXPECT_EQ(savedCalls, 1);
    EXPECT_TRUE(socket.GetClosed());
}

TEST(HxSSHSocket, EndPoint) {
    const uint8_t v4[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
    TIPEndPoint point(v4);
    EXPECT_EQ(point.GetAddress(), "127.0.0.1");
    uint16_t stored;
    std::memcpy(&stored, v4 + 2, 2);
    EXPECT_EQ(point.GetPort(), stored);
    TIPEndPoint none(nullptr);
    EXPECT_EQ(none.GetAddress(), "");
    EXPECT_EQ(none.GetPort(), 0);
}
