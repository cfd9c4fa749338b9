/*
 * Exercises the TCP transport over loopback sockets, from connect and echo through time-outs,
 * write limits and listening to closes from a second thread. Most tests create a transport, point
 * it at a small local server and compare socket state, error text or elapsed time afterwards. The
 * servers play fixed parts: one echoes, one has a full backlog so that connects hang, others stay
 * silent or hang up. Tests that close from a second thread sleep briefly first, so that the
 * blocking call is under way, and then bound the time it took. Failures are checked in two forms,
 * as a thrown SocketException and as LastError with LastErrorMessage.
 */
#include "transport/QvVioTcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestUtil.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

using namespace testutil;

// Turns a throwing action into its text, so that a test can compare it in one line. The marker
// returned at the end keeps a success apart from an exception with an empty message; exceptions of
// other types pass through and fail the test.
std::string SocketMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const SocketException& e) {
        return e.Message();
    }
    return "<no exception>";
}

// Asks the kernel directly instead of the transport. If getsockopt fails, value stays -1, which
// matches neither the 0 nor the 1 that the tests expect.
int IntOption(int64_t fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(static_cast<int>(fd), level, option, &value, &len);
    return value;
}

// Only whole seconds are returned, so 30.5 s would read as 30. A failed call leaves 0, which is
// also how the kernel reports that no time-out is set.
long ReceiveTimeoutSeconds(int64_t fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return tv.tv_sec;
}

// One Write and one Read of the same length, so Read is expected to gather the whole text even if
// it arrives in pieces.
std::string Echo(TQvVioTcp& vio, const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(vio.Write(p, 0, int32_t(text.size())), int32_t(text.size()));
    std::string back(text.size(), '\0');
    const int32_t n = vio.Read(reinterpret_cast<uint8_t*>(back.data()), 0, int32_t(back.size()));
    // A negative count becomes 0 before the cast, since as a size_t it would be enormous. A short
    // read gives a shorter string, and the caller's comparison fails.
    back.resize(size_t(n < 0 ? 0 : n));
    return back;
}

// Waits for the connector at most shortMs, so that a time-out needs no whole second.
class TShortWaitTcp : public TQvVioTcp {
public:
    using TQvVioTcp::TQvVioTcp;
    // Upper limit of the wait in milliseconds. Tests raise it when the connect is meant to succeed
    // or to be ended by something else.
    int32_t ShortMs = 100;
    // Runs on a thread of its own while the connector is awaited; left empty, no thread is
    // started.
    std::function<void(TShortWaitTcp&)> WhileWaiting;
    // Shortens only the wait. The caller still holds the full time-out, so its error text goes on
    // naming the seconds that were set.
    bool WaitForConnector(TConnector& connector, int32_t timeoutMs, std::string& text) override {
        std::thread side;
        if (WhileWaiting)
            side = std::thread([this] { WhileWaiting(*this); });
        // With 30000 ms asked for and ShortMs at 100 this waits 100 ms; with 50 asked for it waits
        // 50.
        const bool done = TQvVioTcp::WaitForConnector(connector, std::min(timeoutMs, ShortMs), text);
        // The side thread uses this object, so it must end before the wait returns. Destroying a
        // thread that is still joinable would also terminate the program.
        if (side.joinable())
            side.join();
        return done;
    }
};

TEST(TQvVioTcp, ConnectsOnTheCallingThreadAndThroughAConnector) {
    TLoopServer echo(EchoClient);
    // The two values cover both ways to connect: 0 sets no time-out and 5 sets one. The checks are
    // the same for both, since the caller should see no difference in the connected socket.
    for (const int32_t timeout : {0, 5}) {
        auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", echo.Port(), ivIPv4);
        vio->SetConnectionTimeout(timeout);
        vio->Connect();
        ASSERT_TRUE(vio->GetConnected());
        EXPECT_EQ(Echo(*vio, "hello"), "hello");
        // Settings reach the new socket whatever their history.
        EXPECT_EQ(IntOption(vio->GetSocket(), IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(IntOption(vio->GetSocket(), SOL_SOCKET, SO_KEEPALIVE), 1);
        // The test sets no receive time-out, so 30 s is the transport's default as the kernel sees
        // it.
        EXPECT_EQ(ReceiveTimeoutSeconds(vio->GetSocket()), 30);
        EXPECT_EQ(vio->GetRemoteAddress(), "127.0.0.1");
        EXPECT_EQ(vio->GetRemotePort(), echo.Port());
        EXPECT_EQ(vio->GetLocalAddress(), "127.0.0.1");
        // The system picks the client's port, so no exact number can be expected.
        EXPECT_GT(vio->GetLocalPort(), 0);
        vio->Close();
        EXPECT_FALSE(vio->GetConnected());
    }
}

TEST(TQvVioTcp, AnEmptyHostIsLocalhost) {
    TLoopServer echo(EchoClient);
    auto vio = TQvVioTcp::Create(nullptr, "", "", echo.Port(), ivIPv4);
    vio->Connect();
    EXPECT_EQ(vio->Hostname(), "localhost");
    EXPECT_EQ(Echo(*vio, "x"), "x");
}

TEST(TQvVioTcp, ReportsUnknownHostsAndRefusedConnections) {
    // The .invalid domain is reserved and has no hosts, so the lookup fails whatever network the
    // test runs on.
    auto vio = TQvVioTcp::Create(nullptr, "", "nosuch.invalid", 1433, ivIPv4);
    // The resolver's own words follow the host, then the socket's code.
    const std::string unknown = SocketMessage([&] { vio->Connect(); });
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with check. The tests use it where the rest of a text varies.
    EXPECT_EQ(unknown.rfind("Unknown host 'nosuch.invalid': ", 0), 0u) << unknown;
    EXPECT_EQ(unknown.find("no address"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find(".\r\nSocket Error Code: "), std::string::npos) << unknown;
    // Nothing listens on this port, so the loopback refuses at once and no time-out is involved.
    const int port = FreePort();
    auto refused = TQvVioTcp::Create(nullptr, "", "127.0.0.1", port, ivIPv4);
    try {
        refused->Connect();
        FAIL();
    } catch (const SocketException& e) {
        // The code appears in decimal and in hexadecimal: on Linux ECONNREFUSED is 111, which
        // gives "111($6F)".
        EXPECT_EQ(e.Message(),
                  Format("Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\n"
                         "Socket Error Code: %d($%X)",
                         ECONNREFUSED, ECONNREFUSED));
        EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    }
    EXPECT_EQ(refused->GetSocket(), InvalidSocketHandle);
}

TEST(TQvVioTcp, TimesOutAgainstAFullBacklogAndConnectsAgainAfterwards) {
    TFullListener full;
    // Created through the template so that the pointer has the test's own type and ShortMs can be
    // reached.
    auto vio = TQvVio::Create<TShortWaitTcp>(nullptr, "", "127.0.0.1", full.Port(), ivIPv4);
    // The wait really ends after the 100 ms of ShortMs, yet the expected text says 30 seconds: it
    // is built from this setting, not from the time measured.
    vio->SetConnectionTimeout(30);
    // TryConnect reports the failure by its result and leaves the text in LastErrorMessage;
    // Connect further down throws for the same condition.
    EXPECT_FALSE(vio->TryConnect());
    EXPECT_EQ(
        vio->LastErrorMessage(),
        Format("Cannot connect to server on host '127.0.0.1' port %d: Connection timed out after 30 seconds",
               full.Port()));
    // A connect that timed out carries code 0, unlike a refused one with ECONNREFUSED. Callers
    // have to recognise it by its text.
    EXPECT_EQ(vio->LastError(), 0);
    EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
    try {
        vio->Connect();
        FAIL();
    } catch (const SocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    // The abandoned connector is let go; a new attempt elsewhere works.
    TLoopServer echo(EchoClient);
    vio->SetPort(echo.Port());
    // Leaves a loaded machine enough time to connect; 100 ms might be too short for a connect that
    // should succeed.
    vio->ShortMs = 5000;
    vio->Connect();
    EXPECT_EQ(Echo(*vio, "again"), "again");
    vio->Close();
}

TEST(TQvVioTcp, AConnectDeadlineEndsTheConnectToTheMillisecond) {
    // A connect that is a step of a bounded whole gets what is left of it: 0.4 s is
    // neither a second nor, with no time-out of its own, no limit at all. A SOCKS proxy
    // that never answers is held to it too. The texts name the time-out that was set.
    TFullListener full;
    // The script sends nothing and only waits for the client to hang up, for 10 s at most. That is
    // far beyond the deadline, so the server does not end the connect first.
    TScriptedServer silentProxy([](int fd) { PollFd(fd, POLLRDHUP, 10000); });
    struct TCase {
        int32_t Timeout;
        bool ViaProxy;
        const char* Text;
    };
    // The full backlog keeps the first two cases waiting in the TCP connect, the silent proxy
    // keeps the third waiting in the handshake. With time-out 0 the expected text speaks of 1
    // second, although the wait itself lasts 400 ms.
    const TCase cases[] = {
        {5, false,
         "Cannot connect to server on host '127.0.0.1' port %d: Connection timed out after 5 seconds"},
        {0, false,
         "Cannot connect to server on host '127.0.0.1' port %d: Connection timed out after 1 seconds"},
        {5, true, "did not complete its answer"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Timeout) + (c.ViaProxy ? " via proxy" : ""));
        TProxyOptions proxy = LoopbackProxy(silentProxy.Port(), svSocks5);
        // Through the proxy the destination port is never reached, so any number does.
        auto vio = TQvVioTcp::Create(c.ViaProxy ? &proxy : nullptr, "", "127.0.0.1",
                                     c.ViaProxy ? 1 : full.Port(), ivIPv4);
        vio->SetConnectionTimeout(c.Timeout);
        vio->SetTimeout(c.Timeout);
        const auto start = std::chrono::steady_clock::now();
        // The deadline is an absolute tick in milliseconds, not a duration. It is taken after
        // start, so the measured time contains the whole 400 ms.
        vio->SetConnectDeadline(GetMonotonicTickCount64() + 400);
        const std::string text = SocketMessage([&] { vio->Connect(); });
        const auto took = std::chrono::steady_clock::now() - start;
        // Less than 350 ms would mean that the deadline was not waited for. A wait rounded up to a
        // full second would take 1000 ms and break the limit of 900 below.
        EXPECT_GE(took, std::chrono::milliseconds(350));
        EXPECT_LT(took, std::chrono::milliseconds(900));
        if (c.ViaProxy)
            EXPECT_NE(text.find(c.Text), std::string::npos) << text;
        else
            EXPECT_EQ(text, Format(c.Text, full.Port()));
    }
    // A deadline passed already fails the connect at once; none lets it through.
    TLoopServer echo(EchoClient);
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", echo.Port(), ivIPv4);
    vio->SetConnectionTimeout(5);
    vio->SetConnectDeadline(GetMonotonicTickCount64() - 1);
    EXPECT_NE(SocketMessage([&] { vio->Connect(); }).find("timed out"), std::string::npos);
    // 0 removes the deadline. The same transport then connects, so the failed attempt has left
    // nothing behind that blocks the next one.
    vio->SetConnectDeadline(0);
    vio->Connect();
    EXPECT_EQ(Echo(*vio, "open"), "open");
    vio->Close();
}

TEST(TQvVioTcp, CloseDuringATimedConnectAbortsIt) {
    TFullListener full;
    auto vio = TQvVio::Create<TShortWaitTcp>(nullptr, "", "127.0.0.1", full.Port(), ivIPv4);
    vio->SetConnectionTimeout(30);
    // As long as the time-out of 30 s, so the wait is not shortened and the close has to end it.
    vio->ShortMs = 30000;
    vio->WhileWaiting = [](TShortWaitTcp& self) {
        // Gives the connecting thread time to enter its wait, so that the close arrives in the
        // middle of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        self.Close();
    };
    const auto start = std::chrono::steady_clock::now();
    // An abort has a text of its own, so a close cannot be mistaken for a time-out.
    EXPECT_EQ(SocketMessage([&] { vio->Connect(); }), "Socket was aborted");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
}

TEST(TQvVioTcp, CloseStopsAConnectOnTheCallingThread) {
    TFullListener full;
    // No connection time-out is set here, so no connector thread stands between the close and the
    // blocked connect.
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", full.Port(), ivIPv4);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vio->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vio->TryConnect());
    // The closer holds vio by reference, so it has to end before the transport goes out of scope.
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
}

TEST(TQvVioTcp, OperationsWithoutASocket) {
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", 1, ivIPv4);
    const uint8_t b[1] = {0};
    // Write reports a missing socket by its count and the recorded error, while the operations in
    // the loop below throw.
    EXPECT_EQ(vio->Write(b, 0, 1), 0);
    EXPECT_EQ(vio->LastErrorMessage(), "Error on data writing to the connection: Invalid socket");
    EXPECT_EQ(vio->LastError(), 0);
    uint8_t r[1];
    // Each lambda has a type of its own; std::function gives the list one element type to loop
    // over.
    for (const std::function<void()>& action : std::initializer_list<std::function<void()>>{
             [&] { vio->WriteNoWait(b, 0, 1); }, [&] { vio->ReadNoWait(r, 0, 1); },
             [&] { vio->DataAvailable(); }, [&] { vio->GetLocalAddress(); }, [&] { vio->GetRemotePort(); },
             [&] { vio->Listen(1); }, [&] { vio->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE); }})
        EXPECT_EQ(SocketMessage(action), "Socket not connected");
}

TEST(TQvVioTcp, ReadNoWaitSeesTheEndOfTheStreamWithoutAnError) {
    TScriptedServer server([](int fd) { SendAll(fd, "bye"); });
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
    vio->Connect();
    uint8_t buf[16];
    std::string got;
    // The three bytes may arrive in several pieces, so they are collected until a read returns 0.
    // Ten rounds keep a stream that never ends from hanging the test.
    for (int i = 0; i < 10; ++i) {
        const int32_t n = vio->ReadNoWait(buf, 0, 16);
        if (n == 0)
            break;
        got.append(reinterpret_cast<char*>(buf), size_t(n));
    }
    EXPECT_EQ(got, "bye");
    // Reading again after the end gives 0 again, and the end is not recorded as an error.
    EXPECT_EQ(vio->ReadNoWait(buf, 0, 16), 0);
    EXPECT_EQ(vio->LastError(), 0);
    EXPECT_EQ(vio->LastErrorMessage(), "");
}

TEST(TQvVioTcp, CloseFromAnotherThreadEndsABlockedRead) {
    // The server holds the connection open for a minute (it sees the close as the end
    // of its read): only the close ends the read before that.
    TScriptedServer server([](int fd) { RecvExact(fd, 1, 60000); });
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
    vio->Connect();
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vio->Close();
    });
    uint8_t buf[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vio->ReadNoWait(buf, 0, 4), 0);
    // Below the server's minute and not above the default receive time-out of 30 s, so neither of
    // them can pass for the close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    closer.join();
}

// Under the calling thread's write limit a write to a peer that reads nothing returns
// short at the limit with ETIMEDOUT (without one it would block for as long as the peer
// holds the connection); past the limit what fits at once still goes out.
TEST(TQvVioTcp, AWriteEndsAtTheCallersWriteLimit) {
    // Declared before the server because its script refers to it. Setting it ends the script
    // early; otherwise that would sleep 200 times 50 ms, about 10 s.
    std::atomic<bool> done{false};
    TScriptedServer server([&](int) {
        for (int i = 0; i < 200 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
    vio->Connect();
    {
        // The limit is the current tick and so has been reached when the write starts. Sixteen
        // bytes fit into the empty send buffer, so they go out without waiting.
        const TWriteDeadlineScope passed(GetMonotonicTickCount64());
        const uint8_t small[16] = {};
        EXPECT_EQ(vio->Write(small, 0, 16), 16);
    }
    // 64 << 20 is 67108864 bytes: more than the socket buffers on both sides are expected to take,
    // and still within an int32_t.
    const std::vector<uint8_t> big(64 << 20, 0x41);
    const auto start = std::chrono::steady_clock::now();
    int32_t n = 0;
    {
        const TWriteDeadlineScope limit(GetMonotonicTickCount64() + 500);
        EXPECT_EQ(WriteDeadlineLeftMs() <= 500, true);
        n = vio->Write(big.data(), 0, int32_t(big.size()));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Outside the scope no limit applies, which is reported as -1. The limit must not leak into
    // later writes of this thread.
    EXPECT_EQ(WriteDeadlineLeftMs(), -1);
    EXPECT_LT(n, int32_t(big.size()));
    EXPECT_EQ(vio->LastError(), ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    done.store(true);
}

TEST(TQvVioTcp, ACloseDuringAUseShutsTheSocketDownAndTheUseClosesIt) {
    TScriptedServer server([](int fd) { RecvExact(fd, 1, 60000); });
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
    vio->Connect();
    int fd = -1;
    {
        // While this use lives, Close may shut the socket down but must not free its number.
        // Otherwise another open could be given the same number, and the use would work on a
        // stranger's file.
        const TQvVioSocket::TSocketUse use(*vio);
        fd = static_cast<int>(use.Handle());
        ASSERT_GE(fd, 0);
        vio->Close();
        EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
        // Still this socket's number, shut down: a read on it ends at once.
        ASSERT_NE(::fcntl(fd, F_GETFD), -1);
        char c;
        // The server has sent nothing and still holds its end, so the 0 comes from the local
        // shutdown.
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        // A use that starts now finds no socket.
        EXPECT_EQ(TQvVioSocket::TSocketUse(*vio).Handle(), InvalidSocketHandle);
    }
    // Cleared so that the EBADF below can only come from the fcntl call. That error proves that
    // the end of the use closed the descriptor.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(TQvVioTcp, WritesIPv6AddressesInFullGroups) {
    TLoopServer echo(EchoClient, true);
    auto vio = TQvVioTcp::Create(nullptr, "", "::1", echo.Port(), ivIPv6);
    vio->Connect();
    // The transport writes all eight groups of four digits, where inet_ntop would shorten the same
    // address to ::1.
    EXPECT_EQ(vio->GetRemoteAddress(), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(vio->GetLocalAddress(), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(Echo(*vio, "six"), "six");
}

TEST(TQvVioTcp, ListensOnLoopbackByDefaultAndAcceptsClients) {
    for (const TIPVersion version : {ivIPv4, ivIPv6}) {
        auto listener = TQvVio::Create<TQvVioTcp>();
        listener->SetIPVersion(version);
        // Neither address nor port was set: the address becomes the loopback of the chosen
        // version, and the system picks a free port.
        listener->Bind();
        EXPECT_EQ(listener->BindAddress(), version == ivIPv4 ? "127.0.0.1" : "::1");
        const int port = listener->GetLocalPort();
        EXPECT_GT(port, 0);
        // The second Bind is refused but leaves the first in force, as the steps that follow still
        // use the listener.
        EXPECT_EQ(SocketMessage([&] { listener->Bind(); }), "Socket error");
        // Switched off on the listener so that the check on the accepted socket means something:
        // that one must show 0, where a connecting transport shows 1.
        listener->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 0);
        listener->Listen(4);
        EXPECT_FALSE(listener->WaitForData(0));

        auto client = TQvVioTcp::Create(nullptr, "", version == ivIPv4 ? "127.0.0.1" : "::1", port, version);
        client->Connect();
        ASSERT_TRUE(listener->WaitForData(5000));
        int64_t handle = InvalidSocketHandle;
        TSockAddrPtr addr;
        // Fills in the handle and the peer's address, which the next line hands over to a new
        // transport for the connection.
        listener->Accept(handle, addr);
        std::unique_ptr<TQvVioTcp> accepted = listener->CreateForSocket(handle, std::move(addr));
        EXPECT_EQ(accepted->GetRemotePort(), client->GetLocalPort());
        EXPECT_EQ(accepted->GetLocalPort(), port);
        EXPECT_EQ(IntOption(accepted->GetSocket(), IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(IntOption(accepted->GetSocket(), SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(ReceiveTimeoutSeconds(accepted->GetSocket()), 30);
        const std::string text = "ping";
        client->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, 4);
        uint8_t buf[4];
        EXPECT_EQ(accepted->Read(buf, 0, 4), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
    }
}

TEST(TQvVioTcp, BindsEveryInterfaceOnlyWhenAskedByName) {
    auto listener = TQvVio::Create<TQvVioTcp>();
    listener->SetBindAddress("0.0.0.0");
    listener->Bind();
    EXPECT_EQ(listener->GetLocalAddress(), "0.0.0.0");
    auto bad = TQvVio::Create<TQvVioTcp>();
    bad->SetBindAddress("127.0.0.1");
    bad->SetBindPort(listener->GetLocalPort());
    listener->Listen(1);
    EXPECT_EQ(SocketMessage([&] { bad->Bind(); }).rfind("Cannot bind to address '127.0.0.1':\r\n", 0), 0u);
}

} // namespace
} // namespace tessaly
