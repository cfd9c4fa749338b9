// The connection base without a server: the identification line (accepted, refused and
// skipped lines, bytes after it kept, the preamble limits) and the channel table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ssh/HxSSH2Connection.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

class TBareConnection : public TSsh2Connection {
public:
    using TSsh2Connection::TSsh2Connection;
    void Open(TQvVio* vio) { FSocket = std::make_unique<TPlainSocket>(vio, &PacketHandler()); }
    void SetUp() { SetNotConnected(false); }
};

class TCountingChannel : public TSshChannel {
public:
    // On the table once made, as the connection's opens put theirs.
    TCountingChannel(TSshConnection* connection, THxChannelType type) : TSshChannel(connection, type) {
        Register();
    }
    ~TCountingChannel() override { Detach(); }
    int32_t WriteData(const TBytes&, int32_t, int32_t count) override { return count; }
    void Close() override { ++Closes; }
    void AdjustWindow() override { ++Adjusts; }
    void NotifyClosed() override { ++Notified; }
    int Closes = 0, Adjusts = 0, Notified = 0;
};

} // namespace

TEST(HxClient, CheckServerVersion) {
    const char* accepted[][2] = {{"SSH-2.0-x\r\n", "SSH-2.0-x"},
                                 {"ssh-2.0-x\r\n", "ssh-2.0-x"},
                                 {"SSH-1.99-x\r\n", "SSH-1.99-x"},
                                 {"SSH-2.0-x\n", "SSH-2.0-x"},
                                 {"SSH-2.0-\r\n", "SSH-2.0-"}};
    for (const auto& c : accepted) {
        std::string line = c[0];
        EXPECT_TRUE(TSshConnection::CheckServerVersion(line)) << c[0];
        EXPECT_EQ(line, c[1]);
    }
    for (const char* skipped : {"SSH-2.0\n", "SSH\n", "hello there, world\r\n"}) {
        std::string line = skipped;
        EXPECT_FALSE(TSshConnection::CheckServerVersion(line)) << skipped;
    }
    std::string line = "SSH-1.5-x\r\n";
    ExpectHxError([&] { TSshConnection::CheckServerVersion(line); }, seNotCompatibleServerVersion,
                  "The protocol version of server is not compatible for SSH2");
    line = "SSH-2.0\r\n";
    ExpectHxError([&] { TSshConnection::CheckServerVersion(line); }, seInvalidServerVersion,
                  "Format of server version is invalid (SSH-2.0)");
    line = "SSH-20-abc\r\n";
    ExpectHxError([&] { TSshConnection::CheckServerVersion(line); }, seInvalidServerVersion);
    line = "SSH-2.x-abc\r\n";
    EXPECT_THROW(TSshConnection::CheckServerVersion(line), EConvertError);
}

// Banner lines are skipped; the bytes of the first packet, arrived with the line, stay.
TEST(HxClient, ReceiveVersionKeepsFollowingBytes) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    TSshConnectionParameters p;
    TBareConnection connection(p);
    connection.Open(&vio);
    const char bytes[] = "Welcome\r\nSSH\nSSH-2.0-peer 1\r\n\x00\x00\x00\x0c\x0a";
    pair.Send(std::string(bytes, sizeof bytes - 1));
    std::string line;
    connection.ReceiveVersion(line);
    EXPECT_EQ(line, "SSH-2.0-peer 1");
    EXPECT_EQ(connection.Socket()->ReceiveBuffer().Unread(), 5);
}

// A server that never sends its identification line is given up on after 1024 lines
// or 64 KiB, not read for ever.
TEST(HxClient, ReceiveVersionPreambleLimits) {
    {
        TSocketPair pair;
        TFdVio vio(pair.Ours);
        TSshConnectionParameters p;
        TBareConnection connection(p);
        connection.Open(&vio);
        std::string lines;
        for (int i = 0; i < 1100; ++i)
            lines += "x\n";
        pair.Send(lines);
        std::string line;
        ExpectHxError([&] { connection.ReceiveVersion(line); }, seInvalidServerVersion);
    }
    {
        TSocketPair pair;
        TFdVio vio(pair.Ours);
        TSshConnectionParameters p;
        TBareConnection connection(p);
        connection.Open(&vio);
        std::thread writer([&] { pair.Send(std::string(70000, 'y')); });
        std::string line;
        ExpectHxError([&] { connection.ReceiveVersion(line); }, seInvalidServerVersion);
        writer.join();
    }
}

TEST(HxClient, ChannelTable) {
    TSshConnectionParameters p;
    TBareConnection connection(p);
    {
        TCountingChannel early(&connection, ctSession);
        EXPECT_EQ(early.LocalId, 0);
    }
    connection.SetUp();
    auto first = std::make_unique<TCountingChannel>(&connection, ctSession);
    auto second = std::make_unique<TCountingChannel>(&connection, ctSession);
    EXPECT_EQ(first->LocalId, 1);
    EXPECT_EQ(second->LocalId, 2);
    EXPECT_EQ(connection.FindChannel(7), nullptr);
    connection.ReleaseChannel();
    EXPECT_EQ(connection.FindChannel(2), second.get());
    connection.ReleaseChannel();
    connection.AdjustChannelWindows();
    EXPECT_EQ(first->Adjusts, 1);
    // Detach twice: removed and told once.
    first->Detach();
    first->Detach();
    EXPECT_EQ(first->Notified, 1);
    EXPECT_EQ(connection.ChannelCount(), 1);
    EXPECT_TRUE(first->GetClosed());
    connection.CloseChannels();
    EXPECT_EQ(second->Closes, 1);
    EXPECT_EQ(second->Notified, 1);
    EXPECT_EQ(connection.ChannelCount(), 0);
    // A new channel gets a new number; numbers are never reused.
    TCountingChannel third(&connection, ctSession);
    EXPECT_EQ(third.LocalId, 3);
}

// CloseChannels on one thread while another delivers to a channel it looked up: the
// close waits for the delivery to end instead of deadlocking, and the delivering thread
// may detach the channel itself without waiting on its own guard.
TEST(HxClient, CloseChannelsWaitsForDelivery) {
    TSshConnectionParameters p;
    TBareConnection connection(p);
    connection.SetUp();
    TCountingChannel channel(&connection, ctSession);
    TCountingChannel own(&connection, ctSession);
    TEvent found(true, false);
    std::atomic<bool> released{false};
    std::thread receiver([&] {
        ASSERT_EQ(connection.FindChannel(own.LocalId), &own);
        own.Detach();
        found.SetEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        connection.ReleaseChannel();
    });
    ASSERT_EQ(found.WaitFor(10000), wrSignaled);
    connection.CloseChannels();
    EXPECT_TRUE(released);
    EXPECT_EQ(channel.Closes, 1);
    EXPECT_EQ(connection.ChannelCount(), 0);
    receiver.join();
}
