#include "transport/QvVioUdp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SocketTestUtil.h"
#include "TestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// A datagram socket bound to addr:0.
struct TUdpPeer {
    int Fd = -1;
    int Port = 0;
    explicit TUdpPeer(const char* addr = "127.0.0.1") {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(Fd);
            Fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~TUdpPeer() {
        if (Fd >= 0)
            ::close(Fd);
    }
    void SendTo(int port, const std::string& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram and the port it came from.
    std::string Receive(int& fromPort) const {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (!PollFd(Fd, POLLIN, 5000))
            return std::string();
        const ssize_t n = ::recvfrom(Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        fromPort = ntohs(from.sin_port);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

int LocalPort(TQvVioUdp& vio) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(static_cast<int>(vio.GetSocket()), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(TQvVioUdp, IsConnectionless) {
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", 1434, ivIPv4);
    for (int round = 0; round < 2; ++round) {
        try {
            vio->Connect();
            FAIL();
        } catch (const SocketException& e) {
            EXPECT_EQ(e.Message(), "A datagram socket is a type of connectionless network socket");
        }
        if (round == 0)
            vio->CreateSocket();
    }
    uint8_t b[1];
    try {
        vio->ReadNoWait(b, 0, 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The TQvVioUdp.ReadNoWait function must be overriden");
    }
}

TEST(TQvVioUdp, TellsWhetherAReplyCameFromTheHost) {
    TUdpPeer server;
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", server.Port, ivIPv4);
    vio->CreateSocket();
    vio->SetReceiveTimeout(5);
    const uint8_t request[] = {0x03};
    EXPECT_EQ(vio->Write(request, 0, 1), 1);
    int clientPort = 0;
    EXPECT_EQ(server.Receive(clientPort), "\x03");
    EXPECT_EQ(clientPort, LocalPort(*vio));

    uint8_t reply[16] = {};
    bool fromHost = false;
    server.SendTo(clientPort, "same");
    EXPECT_EQ(vio->ReadWithTimeout(reply, 0, 16, fromHost), 4);
    EXPECT_TRUE(fromHost);
    // The host's address on another port still counts as the host.
    TUdpPeer otherPort;
    otherPort.SendTo(clientPort, "port");
    EXPECT_EQ(vio->ReadWithTimeout(reply, 0, 16, fromHost), 4);
    EXPECT_TRUE(fromHost);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), "port");
    // Another loopback address does not.
    TUdpPeer otherAddress("127.0.0.2");
    if (otherAddress.Fd < 0)
        GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    otherAddress.SendTo(clientPort, "away!");
    EXPECT_EQ(vio->ReadWithTimeout(reply, 0, 16, fromHost), 5);
    EXPECT_FALSE(fromHost);
}

TEST(TQvVioUdp, ReadsOneDatagramAndNothingAfterTheTimeout) {
    TUdpPeer server;
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", server.Port, ivIPv4);
    vio->CreateSocket();
    vio->SetReceiveTimeout(0);
    uint8_t buf[8] = {};
    EXPECT_EQ(vio->Read(buf, 0, 8), 0);
    EXPECT_EQ(vio->LastError(), 0);
    vio->SetReceiveTimeout(5);
    const uint8_t hello[] = {1};
    ASSERT_EQ(vio->Write(hello, 0, 1), 1); // gives the socket its port
    server.SendTo(LocalPort(*vio), "0123456789");
    // A datagram longer than the buffer gives what fits; the rest is gone.
    EXPECT_EQ(vio->Read(buf, 2, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 2, 4), "0123");
    vio->SetReceiveTimeout(0);
    EXPECT_EQ(vio->Read(buf, 0, 8), 0);
}

TEST(TQvVioUdp, AnUnknownHostStillGivesASocketButNoWrite) {
    auto vio = TQvVio::Create<TQvVioUdp>("nosuch.invalid", 1434, ivIPv4);
    vio->CreateSocket();
    EXPECT_NE(vio->GetSocket(), InvalidSocketHandle);
    EXPECT_EQ(vio->LastErrorMessage().rfind("Unknown host 'nosuch.invalid'.\r\nSocket Error Code: ", 0), 0u);
    const uint8_t b[] = {1};
    EXPECT_EQ(vio->Write(b, 0, 1), -1);
    vio->Close();
    EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
}

// The instance lookup against our TDS test server's Browser responder.
TEST(TQvVioUdp, ReadsTheBrowserReply) {
    const auto servers = std::filesystem::path(__FILE__).parent_path().parent_path() / "servers";
    TPeerProcess server({"/usr/bin/python3", "-m", "tdsserver", "--port", "0", "--browser-port", "0"},
                        {"PYTHONPATH=" + servers.string()});
    int tcpPort = 0;
    int browserPort = 0;
    for (int i = 0; i < 4 && (tcpPort == 0 || browserPort == 0); ++i) {
        const std::string line = server.ReadLine();
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos)
            continue;
        if (line.rfind("listening on", 0) == 0)
            tcpPort = std::atoi(line.c_str() + colon + 1);
        else if (line.rfind("browser on", 0) == 0)
            browserPort = std::atoi(line.c_str() + colon + 1);
    }
    ASSERT_GT(browserPort, 0) << "the test server printed no Browser port";
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", browserPort, ivIPv4);
    vio->CreateSocket();
    vio->SetReceiveTimeout(5);
    const std::string request = std::string("\x04") + "TESSALY" + std::string(1, '\0');
    ASSERT_EQ(vio->Write(reinterpret_cast<const uint8_t*>(request.data()), 0, int32_t(request.size())),
              int32_t(request.size()));
    TBytes reply(8192);
    bool fromHost = false;
    const int32_t n = vio->ReadWithTimeout(reply.data(), 0, 8192, fromHost);
    ASSERT_GT(n, 3);
    EXPECT_TRUE(fromHost);
    EXPECT_EQ(reply[0], 0x05);
    EXPECT_EQ(reply[1] | (reply[2] << 8), n - 3);
    const std::string text(reinterpret_cast<char*>(reply.data()) + 3, size_t(n - 3));
    EXPECT_NE(text.find("InstanceName;TESSALY;"), std::string::npos) << text;
    EXPECT_NE(text.find("tcp;" + std::to_string(tcpPort) + ";"), std::string::npos) << text;
}

} // namespace
} // namespace tessaly
