// The SOCKS server end of an accepted connection: request parsing against scripted
// clients, and a relay built on it serving curl and Python's socks module.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "transport/QvVioTcp.h"

namespace tessaly {
namespace {

using namespace testutil;

// A raw client connected to a listening transport, and the transport accepted for it.
struct TAccepted {
    std::unique_ptr<TQvVioTcp> Listener = TQvVio::Create<TQvVioTcp>();
    int Client = -1;
    std::unique_ptr<TQvVioTcp> Server;

    TAccepted() {
        Listener->Bind();
        Listener->Listen(4);
        Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Listener->GetLocalPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(Client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int64_t handle = InvalidSocketHandle;
        TSockAddrPtr addr;
        if (Listener->WaitForData(5000)) {
            Listener->Accept(handle, addr);
            Server = Listener->CreateForSocket(handle, std::move(addr));
            Server->SetReceiveTimeout(5);
        }
    }
    ~TAccepted() { ::close(Client); }

    // Sends the pieces from another thread, 20 ms apart, while the server reads.
    // With closeAfter the client ends its side after the last piece.
    std::string Request(const std::vector<std::string>& pieces, std::string& host, int32_t& port,
                        bool closeAfter = false) {
        std::thread sender([&] {
            for (const std::string& piece : pieces) {
                SendAll(Client, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (closeAfter)
                ::shutdown(Client, SHUT_WR);
        });
        std::string error;
        try {
            Server->ReadSocksRequest(host, port);
        } catch (const SocketException& e) {
            error = e.Message().empty() ? "<empty>" : e.Message();
        }
        sender.join();
        return error;
    }
};

TEST(SocksServer, ReadsASocks4RequestInPiecesAndGrants) {
    TAccepted pair;
    ASSERT_TRUE(pair.Server);
    std::string host;
    int32_t port = 0;
    EXPECT_EQ(
        pair.Request({Bytes({4, 1, 0x05}), Bytes({0x99, 10, 1, 2, 3}) + "us", "er", std::string(1, '\0')},
                     host, port),
        "");
    EXPECT_EQ(host, "10.1.2.3");
    EXPECT_EQ(port, 1433);
    EXPECT_EQ(pair.Server->PeerSocksVersion(), svSocks4);
    pair.Server->WriteSocksReply(host, port);
    EXPECT_EQ(RecvExact(pair.Client, 8), Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}));
}

TEST(SocksServer, ReadsASocks4aHostName) {
    TAccepted pair;
    std::string host;
    int32_t port = 0;
    EXPECT_EQ(
        pair.Request({Bytes({4, 1, 0, 80, 0, 0, 0, 7, 0}) + "db.example" + std::string(1, '\0')}, host, port),
        "");
    EXPECT_EQ(host, "db.example");
    EXPECT_EQ(port, 80);
}

TEST(SocksServer, AnswersAGreetingThatOffersNoAuthenticationWithIt) {
    TAccepted pair;
    std::string host;
    int32_t port = 0;
    std::thread client([&] {
        SendAll(pair.Client, Bytes({5, 2, 2, 0}));
        EXPECT_EQ(RecvExact(pair.Client, 2), Bytes({5, 0}));
        SendAll(pair.Client, Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}));
    });
    pair.Server->ReadSocksRequest(host, port);
    client.join();
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(port, 80);
    // The reply names the resolved address.
    pair.Server->WriteSocksReply(host, port);
    EXPECT_EQ(RecvExact(pair.Client, 10), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
}

TEST(SocksServer, KeepsWhatTheClientSendsAfterItsRequest) {
    TAccepted pair;
    std::string host;
    int32_t port = 0;
    SendAll(pair.Client, Bytes({5, 1, 0}));
    std::thread client([&] {
        RecvExact(pair.Client, 2);
        // Request and the first data in one send.
        SendAll(pair.Client, Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x05, 0x99}) + "DATA");
    });
    pair.Server->ReadSocksRequest(host, port);
    client.join();
    EXPECT_EQ(host, "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(port, 1433);
    uint8_t buf[4];
    ASSERT_EQ(pair.Server->Read(buf, 0, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "DATA");
}

// What is refused is refused in the client's protocol where it has one: a greeting
// without "no authentication" gets 05 FF (it got 05 00, a method it had not offered), a
// command other than CONNECT 07 (SOCKS 4: 91) and an unknown address type 08, each
// before the close (they got a bare close).
TEST(SocksServer, RefusesWhatItDoesNotServe) {
    struct Case {
        std::vector<std::string> Pieces;
        const char* Error;
        std::string Reply; // what the client gets back
    };
    const std::string greeting = Bytes({5, 1, 0});
    const std::string chosen = Bytes({5, 0});
    const auto refusal = [](uint8_t code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
    for (const Case& c : {
             Case{{Bytes({4, 2, 0, 80, 1, 2, 3, 4, 0})},
                  "Unsupported Socks command type",
                  Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})},
             Case{{Bytes({6, 1})}, "Unknown Socks version", ""},
             Case{{Bytes({5, 1, 1})}, "Unsupported Socks auth type", Bytes({5, 0xFF})},
             Case{{Bytes({5, 1, 2})}, "Unsupported Socks auth type", Bytes({5, 0xFF})},
             Case{{greeting, Bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80})}, "Unknown Socks version", chosen},
             Case{{greeting, Bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80})},
                  "Unsupported Socks command type",
                  chosen + refusal(7)},
             Case{{greeting, Bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80})},
                  "Unsupported Socks command type",
                  chosen + refusal(7)},
             // The type alone: nothing after it is waited for.
             Case{{greeting, Bytes({5, 1, 0, 9})}, "Unknown Socks address type", chosen + refusal(8)},
             Case{{Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(1100, 'u')},
                  "Socks request is too large",
                  ""},
             Case{
                 {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 1, 2})}, "<empty>", chosen}, // client gone mid-request
         }) {
        TAccepted pair;
        std::string host;
        int32_t port = 0;
        EXPECT_EQ(pair.Request(c.Pieces, host, port, c.Error != std::string("Unknown Socks address type")),
                  c.Error);
        pair.Server->Close();
        EXPECT_EQ(RecvExact(pair.Client, 64, 2000), c.Reply) << c.Error;
    }
    TAccepted fresh;
    try {
        fresh.Server->WriteSocksReply("127.0.0.1", 80);
        FAIL();
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "Unknown Socks version");
    }
}

// A SOCKS relay on our server end: each client's request is read, the destination
// reached with a TQvVioTcp, the reply written and the bytes copied both ways.
class TSocksRelay {
public:
    TSocksRelay() {
        FListener->Bind();
        FListener->Listen(8);
        FThread = std::thread([this] { Run(); });
    }
    ~TSocksRelay() {
        FStop.store(true);
        FThread.join();
        for (auto& t : FClients)
            t.join();
    }
    int Port() { return FListener->GetLocalPort(); }

private:
    void Run() {
        while (!FStop.load()) {
            if (!FListener->WaitForData(50))
                continue;
            int64_t handle = InvalidSocketHandle;
            TSockAddrPtr addr;
            FListener->Accept(handle, addr);
            std::shared_ptr<TQvVioTcp> client(FListener->CreateForSocket(handle, std::move(addr)).release());
            FClients.emplace_back([client] { Serve(*client); });
        }
    }
    static void Serve(TQvVioTcp& client) {
        try {
            std::string host;
            int32_t port = 0;
            client.ReadSocksRequest(host, port);
            auto upstream = TQvVioTcp::Create(nullptr, "", host, port, ivIPv4);
            upstream->Connect();
            client.WriteSocksReply(host, port);
            Pump(client, *upstream);
        } catch (const Exception&) {
        }
    }
    static void Pump(TQvVioTcp& a, TQvVioTcp& b) {
        pollfd p[2] = {{int(a.GetSocket()), POLLIN, 0}, {int(b.GetSocket()), POLLIN, 0}};
        uint8_t buf[8192];
        while (::poll(p, 2, 5000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                TQvVioTcp& from = i == 0 ? a : b;
                TQvVioTcp& to = i == 0 ? b : a;
                const int32_t n = from.ReadNoWait(buf, 0, sizeof buf);
                if (n <= 0 || to.Write(buf, 0, n) != n)
                    return;
            }
        }
    }

    std::unique_ptr<TQvVioTcp> FListener = TQvVio::Create<TQvVioTcp>();
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::vector<std::thread> FClients;
};

TEST(SocksServer, ServesCurl) {
    const std::string curl = FindProgram("curl");
    if (curl.empty())
        GTEST_SKIP() << "curl is not installed (Debian package curl)";
    TLoopServer web(HttpOkClient);
    TSocksRelay relay;
    for (const char* option : {"--socks4", "--socks4a", "--socks5", "--socks5-hostname"}) {
        const std::string host =
            std::string(option).find("host") != std::string::npos || std::string(option) == "--socks4a"
                ? "localhost"
                : "127.0.0.1";
        TPeerProcess client({curl, "-s", "--max-time", "10", option,
                             "127.0.0.1:" + std::to_string(relay.Port()),
                             "http://" + host + ":" + std::to_string(web.Port()) + "/"});
        EXPECT_EQ(client.Wait(15000), 0) << option;
        EXPECT_EQ(client.ReadAll(1000), "ok") << option;
    }
}

TEST(SocksServer, ServesPythonSocks) {
    if (::system("/usr/bin/python3 -c 'import socks' 2>/dev/null") != 0)
        GTEST_SKIP() << "Python's socks module is not installed (Debian package python3-socks)";
    TLoopServer web(HttpOkClient);
    TSocksRelay relay;
    for (const char* version : {"SOCKS4", "SOCKS5"}) {
        const std::string script = Format("import socks\n"
                                          "s = socks.socksocket()\n"
                                          "s.settimeout(10)\n"
                                          "s.set_proxy(socks.%s, '127.0.0.1', %d)\n"
                                          "s.connect(('127.0.0.1', %d))\n"
                                          "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                                          "data = b''\n"
                                          "while True:\n"
                                          "    chunk = s.recv(100)\n"
                                          "    if not chunk: break\n"
                                          "    data += chunk\n"
                                          "print(data.split(b'\\r\\n\\r\\n', 1)[1].decode())\n",
                                          version, relay.Port(), web.Port());
        TPeerProcess client({"/usr/bin/python3", "-c", script});
        EXPECT_EQ(client.Wait(15000), 0) << version;
        EXPECT_EQ(client.ReadAll(1000), "ok\n") << version;
    }
}

} // namespace
} // namespace tessaly
