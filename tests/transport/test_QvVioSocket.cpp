#include "transport/QvVioSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "SocketTestUtil.h"
#include "transport/QvVioUdp.h"

namespace tessaly {
namespace {

using namespace testutil;

std::string AddrBytes(uint32_t a) {
    uint8_t b[4];
    std::memcpy(b, &a, 4);
    return Format("%d,%d,%d,%d", b[0], b[1], b[2], b[3]);
}

TEST(InetAddr, ReadsFourPartsOfZeroTo255InMemoryOrder) {
    EXPECT_EQ(AddrBytes(InetAddr("10.0.0.1")), "10,0,0,1");
    EXPECT_EQ(AddrBytes(InetAddr("0.0.0.0")), "0,0,0,0");
    EXPECT_EQ(AddrBytes(InetAddr("192.168.255.254")), "192,168,255,254");
    EXPECT_EQ(InAddrToStr(InetAddr("172.16.5.4")), "172.16.5.4");
}

TEST(InetAddr, RefusesTextThatIsNotADottedAddress) {
    // A part above 255 is refused rather than wrapped: "1.2.3.300" must not dial 1.2.3.44.
    for (const char* text : {"1..2.3", "10.0.0.1.5", "1.2.3.300", "256.1.2.3", "10.0.0", "", "a.b.c.d",
                             "1.2.3.-1", "1.2.3.4 ", " 1.2.3.4", "1.2.3.", "1.2.3.0004", "255.255.255.255"})
        EXPECT_EQ(InetAddr(text), InetAddrNone) << text;
}

TEST(IsIPv6Literal, NeedsAColonAndNoDot) {
    EXPECT_TRUE(IsIPv6Literal("fe80::1%en0"));
    EXPECT_TRUE(IsIPv6Literal("::1"));
    EXPECT_FALSE(IsIPv6Literal("::ffff:1.2.3.4"));
    EXPECT_FALSE(IsIPv6Literal("localhost"));
    EXPECT_FALSE(IsIPv6Literal(""));
}

TEST(GetAddrInfo, PrefersIPv6ForBothAndFallsBackToIPv4) {
    struct Case {
        const char* Host;
        TIPVersion Version;
        int Family; // 0: no address
    };
    for (const Case& c :
         {Case{"::1", ivIPBoth, AF_INET6}, Case{"127.0.0.1", ivIPBoth, AF_INET}, Case{"::1", ivIPv4, 0},
          Case{"127.0.0.1", ivIPv6, 0}, Case{"127.0.0.1", ivIPv4, AF_INET}, Case{"", ivIPBoth, 0},
          Case{"nosuch.invalid", ivIPBoth, 0}}) {
        TAddrInfoPtr info;
        const int32_t rc = GetAddrInfo(c.Host, c.Version, info);
        if (c.Family == 0) {
            EXPECT_EQ(rc, -1) << c.Host;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.Host;
        EXPECT_EQ(info->Family, c.Family) << c.Host;
        EXPECT_EQ(info->Addr.ss_family, c.Family);
        EXPECT_EQ(info->SocketType, SOCK_STREAM);
        const uint16_t port = c.Family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&info->Addr)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&info->Addr)->sin_port;
        EXPECT_EQ(port, 0);
    }
}

// The first IPv4 address of each name, as Python's resolver gives it.
TEST(GetAddrInfo, MatchesPythonResolution) {
    const char* names[] = {"localhost", "127.0.0.1", "127.1.2.3"};
    std::string script =
        "import socket\nfor n in ['localhost','127.0.0.1','127.1.2.3']:\n"
        "    print(socket.getaddrinfo(n, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0])\n";
    testutil::TPeerProcess python({"/usr/bin/python3", "-c", script});
    for (const char* name : names) {
        const std::string expected = python.ReadLine(30000);
        ASSERT_FALSE(expected.empty()) << name;
        TAddrInfoPtr info;
        ASSERT_EQ(GetAddrInfo(name, ivIPv4, info), 0) << name;
        EXPECT_EQ(InAddrToStr(reinterpret_cast<sockaddr_in*>(&info->Addr)->sin_addr.s_addr), expected)
            << name;
    }
}

TEST(WaitForSocketData, TimesOutWithCodeZeroAlsoAboveDescriptor1023) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int high = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1024);
    for (const int fd : {fds[0], high}) {
        int32_t code = -1;
        EXPECT_FALSE(WaitForSocketData(fd, 0, code));
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(WaitForSocketData(fd, 20, code));
        EXPECT_EQ(code, 0);
    }
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    int32_t code = -1;
    EXPECT_TRUE(WaitForSocketData(high, 1000, code));
    EXPECT_EQ(code, 0);
    ::close(high);
    EXPECT_FALSE(WaitForSocketData(high, 0, code));
    EXPECT_EQ(code, EBADF);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(SocketHelpers, SendToAGonePeerFailsWithoutASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(Send(fds[0], "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[0]);
}

TEST(SocketHelpers, OptionSettersFollowTheirRules) {
    const int64_t fd = CreateSocketHandle(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, InvalidSocketHandle);
    const auto timeValue = [&](int option) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ::getsockopt(static_cast<int>(fd), SOL_SOCKET, option, &tv, &len);
        return tv.tv_sec;
    };
    SetSocketReceiveTimeout(fd, 7);
    EXPECT_EQ(timeValue(SO_RCVTIMEO), 7);
    SetSocketReceiveTimeout(fd, 0);
    EXPECT_EQ(timeValue(SO_RCVTIMEO), 0);
    SetSocketSendTimeout(fd, 9);
    SetSocketSendTimeout(fd, 0); // ignored: 0 leaves the send time-out as it is
    EXPECT_EQ(timeValue(SO_SNDTIMEO), 9);
    EXPECT_EQ(SetSocketNoDelay(fd), 0);
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &value, &len);
    EXPECT_EQ(value, 1);
    // The guarded setters leave -1 alone.
    SetSocketReceiveTimeout(InvalidSocketHandle, 5);
    SetSocketSendBufferSize(InvalidSocketHandle, 5);
    CloseSocketHandle(InvalidSocketHandle);
    CloseSocketHandle(fd);
}

TEST(TQvVioSocket, StartsWithTheDefaults) {
    auto vio = TQvVio::Create<TQvVioUdp>();
    EXPECT_EQ(vio->GetReceiveTimeout(), 30);
    EXPECT_EQ(vio->GetSendTimeout(), 0);
    EXPECT_EQ(vio->GetConnectionTimeout(), 0);
    EXPECT_EQ(vio->SendBufferSize(), 8192);
    EXPECT_EQ(vio->ReceiveBufferSize(), 8192);
    EXPECT_EQ(vio->IPVersion(), ivIPv4);
    EXPECT_EQ(vio->BindPort(), 0);
    EXPECT_EQ(vio->BindAddress(), "");
    EXPECT_EQ(vio->GetSocket(), InvalidSocketHandle);
    EXPECT_FALSE(vio->GetConnected());
    EXPECT_FALSE(vio->Aborted());
}

TEST(TQvVioSocket, RefusesEndpointChangesWhileOpen) {
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", 1434, ivIPv4);
    vio->CreateSocket();
    const std::function<void()> setters[] = {
        [&] { vio->SetHostname("other"); }, [&] { vio->SetBindAddress("1.2.3.4"); }, [&] { vio->SetPort(1); },
        [&] { vio->SetBindPort(2); },       [&] { vio->SetIPVersion(ivIPv6); },
    };
    const char* messages[] = {
        "Cannot change host for the active connection", "Cannot change host for the active connection",
        "Cannot change port for the active connection", "Cannot change port for the active connection",
        "Cannot change TCP/IP version for the active connection"};
    for (size_t i = 0; i < 5; ++i) {
        try {
            setters[i]();
            ADD_FAILURE() << "no exception for setter " << i;
        } catch (const SocketException& e) {
            EXPECT_EQ(e.Message(), messages[i]);
            EXPECT_EQ(e.ErrorCode(), 0);
            EXPECT_EQ(vio->LastErrorMessage(), messages[i]);
        }
    }
    EXPECT_EQ(vio->Hostname(), "127.0.0.1");
    EXPECT_EQ(vio->Port(), 1434);
    vio->Close();
    EXPECT_TRUE(vio->Aborted());
    vio->SetHostname("other");
    vio->SetIPVersion(ivIPv6);
    EXPECT_EQ(vio->Hostname(), "other");
}

TEST(TQvVioSocket, AppliesChangedTimeoutsToTheOpenSocket) {
    auto vio = TQvVio::Create<TQvVioUdp>("127.0.0.1", 1434, ivIPv4);
    vio->CreateSocket();
    const auto rcv = [&] {
        timeval tv{};
        socklen_t len = sizeof tv;
        ::getsockopt(static_cast<int>(vio->GetSocket()), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        return tv.tv_sec;
    };
    vio->SetReceiveTimeout(12);
    EXPECT_EQ(rcv(), 12);
    vio->SetReceiveTimeout(0);
    EXPECT_EQ(rcv(), 0);
    EXPECT_EQ(vio->GetReceiveTimeout(), 0);
}

TEST(TQvVioSocket, WaitForDataNeedsASocket) {
    auto vio = TQvVio::Create<TQvVioUdp>();
    try {
        vio->WaitForData(0);
        FAIL();
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "Socket not connected");
    }
    vio->CreateSocket();
    EXPECT_FALSE(vio->WaitForData(0));
    EXPECT_EQ(vio->LastError(), 0);
}

} // namespace
} // namespace tessaly
