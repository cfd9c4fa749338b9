// The secure socket and the secure connection: plain and TLS byte connections that
// switch at run time, in both receive modes (reads on the caller's thread, and the
// controller reading the transport in the background). Peers: openssl s_server -rev,
// a server made with Python's ssl module (peers/secure_socket_peer.py) that also
// scripts the ends of a session (truncation, close_notify, bytes after it), and real
// SOCKS and HTTP CONNECT proxies in front of s_server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "LoopbackUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxSocketController.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVioHttp.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace secure_socket_test {

using namespace testutil;

// A key and certificate made once for the program, the Python peer started once.
struct TSocketPeers {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    std::string Python = FindProgram("python3");
    std::unique_ptr<TPeerProcess> Peer;
    int PeerPort = 0;
    bool Ready = false;

    TSocketPeers() {
        if (Openssl.empty() || Python.empty())
            return;
        TPeerProcess req({Openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          Path("rsa.key"), "-out", Path("rsa.crt"), "-subj", "/CN=localhost", "-days", "2"});
        if (req.Wait(120000) != 0)
            return;
        const std::string script = VectorFile("../tls/peers", "secure_socket_peer.py").string();
        Peer = std::make_unique<TPeerProcess>(
            std::vector<std::string>{Python, script, Path("rsa.crt"), Path("rsa.key")});
        const std::string line = Peer->ReadLine();
        if (line.rfind("PORT ", 0) != 0)
            return;
        PeerPort = std::stoi(line.substr(5));
        Ready = true;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
};

TSocketPeers& Peers() {
    static TSocketPeers peers;
    return peers;
}

#define REQUIRE_PEERS()                                                                                      \
    if (!Peers().Ready)                                                                                      \
    GTEST_SKIP() << "openssl or python3 not installed"

// TLS 1.2 client options; the extension lists live as long as the object.
struct TClientOptions {
    TTLSHelloExtensions Own;
    TTLSHelloExtensions Received;
    THxSecurityOptions Options;

    explicit TClientOptions(bool async) {
        Options.Protocols = THxSSLProtocols{spTls12};
        Options.SetCipherAlgorithms({caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_GCM_SHA384,
                                     caRSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA});
        Options.TrustServerCertificate = true;
        Options.Timeout = 15000;
        Options.UseAsyncReceive = async;
        Options.StartAsyncReceive = async;
        Own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
        Own.Add(new TTLSRenegotiationIndicationExtension());
        Own.Add(new TTLSExtendedMasterSecretExtension());
        Options.ClientHelloExtensions = &Own;
        Options.ServerHelloExtensions = &Received;
    }
};

std::unique_ptr<TSecureSocket> Connected(int port, bool async, const TProxyOptions* proxy = nullptr) {
    auto socket = TSecureSocket::Create(nullptr, proxy, "", "127.0.0.1", port, ivIPv4, async);
    socket->SetTimeout(15);
    socket->Connect(nullptr);
    return socket;
}

void WriteText(TCustomSecureConnection& c, const std::string& text) {
    c.Write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
}

std::string ReadText(TCustomSecureConnection& c, size_t n) {
    std::string out(n, '\0');
    const int32_t got = c.ReadAll(reinterpret_cast<uint8_t*>(out.data()), 0, static_cast<int32_t>(n));
    out.resize(static_cast<size_t>(std::max(got, 0)));
    return out;
}

// A connection to the Python peer in `mode`, switched to TLS after the mode line.
std::unique_ptr<TSecureSocket> PeerSession(const std::string& mode, TClientOptions& options) {
    auto socket = Connected(Peers().PeerPort, options.Options.UseAsyncReceive);
    WriteText(*socket, mode + "\n");
    socket->SetSecurityOptions(options.Options);
    socket->SetIsSecure(true);
    return socket;
}

std::string Payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// Reads until Receive returns 0 or raises; the text read and what was raised.
struct TDrained {
    std::string Text;
    std::vector<std::string> Errors;
    std::vector<int> Codes;
};

TDrained Drain(TCustomSecureConnection& c, int maxErrors = 1) {
    TDrained d;
    uint8_t buffer[4096];
    for (int i = 0; i < 10000; ++i) {
        try {
            const int32_t n = c.Receive(buffer, 0, sizeof buffer);
            if (n <= 0)
                break;
            d.Text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        } catch (const EHxError& e) {
            d.Errors.push_back(e.Message());
            d.Codes.push_back(e.ErrorCode());
            if (static_cast<int>(d.Errors.size()) > maxErrors)
                break;
        } catch (const Exception& e) {
            d.Errors.push_back(e.Message());
            d.Codes.push_back(-1);
            if (static_cast<int>(d.Errors.size()) > maxErrors)
                break;
        }
    }
    return d;
}

class SecureSocketModes : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ReceiveModes, SecureSocketModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Background") : std::string("Caller");
                         });

std::unique_ptr<TPeerProcess> StartReverseServer(int port, std::initializer_list<std::string> extra,
                                                 const std::string& protocol = "-tls1_2") {
    TSocketPeers& peers = Peers();
    std::vector<std::string> argv{peers.Openssl, "s_server",
                                  "-accept",     "127.0.0.1:" + std::to_string(port),
                                  "-cert",       peers.Path("rsa.crt"),
                                  "-key",        peers.Path("rsa.key"),
                                  "-rev",        protocol};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<TPeerProcess>(argv);
    std::string line;
    for (int i = 0; i < 20 && line.find("ACCEPT") == std::string::npos; ++i)
        line = server->ReadLine(30000);
    return line.find("ACCEPT") == std::string::npos ? nullptr : std::move(server);
}

// Lines reversed by s_server, a client renegotiation in mid-stream, close_notify.
TEST_P(SecureSocketModes, OpensslReverseServerWithRenegotiation) {
    REQUIRE_PEERS();
    const int port = FreePort();
    auto server = StartReverseServer(port, {"-naccept", "1"});
    ASSERT_NE(server, nullptr);
    TClientOptions options(GetParam());
    auto socket = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", port, ivIPv4, GetParam());
    socket->SetTimeout(15);
    socket->SetSecurityOptions(options.Options);
    // Before Connect the wish is only recorded.
    socket->SetIsSecure(true);
    EXPECT_EQ(socket->Controller(), nullptr);
    socket->Connect(nullptr);
    ASSERT_NE(socket->Controller(), nullptr);
    EXPECT_EQ(socket->GetRemotePort(), port);
    EXPECT_EQ(socket->GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(socket->GetSessionInfo()->CipherAlgorithm(), caECDHE_RSA_AES_128_GCM_SHA256);
    WriteText(*socket, "before\n");
    EXPECT_EQ(ReadText(*socket, 7), "erofeb\n");
    socket->Renegotiate();
    WriteText(*socket, "after\n");
    EXPECT_EQ(ReadText(*socket, 6), "retfa\n");
    EXPECT_TRUE(options.Own.Find<TTLSRenegotiationIndicationExtension>()->SecureRenegotiation);
    socket->Shutdown();
    socket->Close();
    EXPECT_FALSE(socket->GetConnected());
    EXPECT_EQ(socket->GetError(), nullptr);
}

// TLS 1.3 client options (every suite, the server's certificate trusted).
void UseTls13(TClientOptions& options) {
    options.Options.Protocols = THxSSLProtocols{spTls13};
    options.Options.SetCipherAlgorithms(
        {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256});
}

// s_server reading its commands from a FIFO this test writes to: a line "k" or "K" makes
// it send a KeyUpdate (K asking for one back), any other line goes to the client. What
// the client sends comes out on its output.
struct TInteractiveServer {
    std::string Fifo;
    std::unique_ptr<TPeerProcess> Process;
    int Commands = -1;

    TInteractiveServer(int port, const std::string& protocol) {
        TSocketPeers& peers = Peers();
        Fifo = peers.Path("commands" + std::to_string(port));
        if (::mkfifo(Fifo.c_str(), 0600) != 0)
            return;
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec " + peers.Openssl + " s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                peers.Path("rsa.crt") + " -key " + peers.Path("rsa.key") + " -naccept 1 " + protocol + " < " +
                Fifo});
        // Opening blocks until the shell has opened the other end.
        Commands = ::open(Fifo.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~TInteractiveServer() {
        if (Commands >= 0)
            ::close(Commands);
        Process.reset();
        ::unlink(Fifo.c_str());
    }
    bool WaitFor(const std::string& text) {
        for (int i = 0; i < 5000; ++i) {
            const std::string line = Process->ReadLine(15000);
            if (line.find(text) != std::string::npos)
                return true;
            if (line.empty())
                return false;
        }
        return false;
    }
    // s_server takes what one read of its input brings as one command: lines typed
    // together would merge. Each line is written once the one before was read (the FIFO
    // empty), not after a pause that a busy server may outlast.
    void Type(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(Commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        int unread = 1;
        for (int i = 0; i < 3000 && ::ioctl(Commands, FIONREAD, &unread) == 0 && unread > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(unread, 0) << "s_server did not read \"" << line << "\"";
    }
};

// KeyUpdates in mid-stream under TLS 1.3: ours (asking the server for one back), the
// server's (k) and the server's asking for ours (K), each followed by data both ways
// under the new keys; then the server asks again while this end is writing.
TEST_P(SecureSocketModes, OpensslKeyUpdatesBothWays) {
    REQUIRE_PEERS();
    const int port = FreePort();
    TInteractiveServer server(port, "-tls1_3");
    ASSERT_GE(server.Commands, 0);
    ASSERT_TRUE(server.WaitFor("ACCEPT"));
    TClientOptions options(GetParam());
    UseTls13(options);
    auto socket = Connected(port, GetParam());
    socket->SetSecurityOptions(options.Options);
    socket->SetIsSecure(true);
    ASSERT_EQ(socket->Controller()->RecordLayer().HandshakeLayer()->GetProtocol(), spTls13);
    socket->Renegotiate();
    WriteText(*socket, "one\n");
    EXPECT_TRUE(server.WaitFor("one"));
    server.Type("k");
    server.Type("two");
    EXPECT_EQ(ReadText(*socket, 4), "two\n");
    server.Type("K");
    server.Type("three");
    EXPECT_EQ(ReadText(*socket, 6), "three\n");
    WriteText(*socket, "four\n");
    EXPECT_TRUE(server.WaitFor("four"));
    // The answer to a K goes out from whichever thread reads, between this end's records.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 4000 && writing; ++i)
            WriteText(*socket, "line " + std::to_string(i) + "\n");
        WriteText(*socket, "last\n");
    });
    for (int i = 0; i < 4; ++i)
        server.Type("K");
    writing = false;
    writer.join();
    EXPECT_TRUE(server.WaitFor("last"));
    server.Type("five");
    EXPECT_EQ(ReadText(*socket, 5), "five\n");
    socket->Shutdown();
    socket->Close();
    EXPECT_EQ(socket->GetError(), nullptr);
}

// gnutls-serv --echo, started in a network namespace of its own: it listens on every
// address and has no option to bind one, and there the only one is loopback. Sockets
// are opened in its namespace by a thread that enters it (a socket stays in the
// namespace it was made in).
struct TGnutlsEchoServer {
    std::unique_ptr<TPeerProcess> Process;
    int Namespace = -1;
    int Port = 0;
    std::string Reason;

    explicit TGnutlsEchoServer(const std::string& extra = "") {
        const std::string gnutls = FindProgram("gnutls-serv");
        const std::string unshare = FindProgram("unshare");
        const std::string ip = FindProgram("ip");
        if (gnutls.empty() || unshare.empty() || ip.empty()) {
            Reason = "gnutls-serv, unshare or ip not installed";
            return;
        }
        TSocketPeers& peers = Peers();
        Port = FreePort();
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            unshare, "-n", "/bin/sh", "-c",
            ip + " link set lo up && echo NETNS $$ && exec " + gnutls + " --echo -p " + std::to_string(Port) +
                " --x509certfile " + peers.Path("rsa.crt") + " --x509keyfile " + peers.Path("rsa.key") + " " +
                extra +
                // It logs every line it echoes: unread, its output would fill and stop it.
                " > /dev/null 2>&1"});
        const std::string first = Process->ReadLine(30000);
        if (first.rfind("NETNS ", 0) != 0) {
            Reason = "no network namespace of its own: " + first;
            return;
        }
        Namespace = ::open(("/proc/" + first.substr(6) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (Namespace < 0)
            Reason = "its namespace cannot be opened";
    }
    ~TGnutlsEchoServer() {
        if (Namespace >= 0)
            ::close(Namespace);
    }
    // A connected socket in the server's namespace; null if it cannot be entered.
    std::unique_ptr<TSecureSocket> Connect(bool async) {
        std::unique_ptr<TSecureSocket> socket;
        std::thread([&] {
            if (::setns(Namespace, CLONE_NEWNET) != 0)
                return;
            // The listener check: the first attempt may come before gnutls-serv accepts.
            for (int i = 0; i < 50 && !socket; ++i) {
                try {
                    socket = Connected(Port, async);
                } catch (const Exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }).join();
        return socket;
    }
};

// Echoed data under TLS 1.2 and TLS 1.3 with gnutls as the peer, a KeyUpdate in
// mid-stream under TLS 1.3, half a MiB compared whole. (gnutls-serv drops a client that
// renegotiates; s_server's test above covers renegotiation.)
TEST_P(SecureSocketModes, GnutlsEchoServer) {
    REQUIRE_PEERS();
    TGnutlsEchoServer server;
    if (!server.Reason.empty())
        GTEST_SKIP() << server.Reason;
    for (const bool tls13 : {false, true}) {
        SCOPED_TRACE(tls13 ? "TLS 1.3" : "TLS 1.2");
        TClientOptions options(GetParam());
        if (tls13)
            UseTls13(options);
        auto socket = server.Connect(GetParam());
        ASSERT_NE(socket, nullptr);
        socket->SetSecurityOptions(options.Options);
        socket->SetIsSecure(true);
        EXPECT_EQ(socket->Controller()->RecordLayer().HandshakeLayer()->GetProtocol(),
                  tls13 ? spTls13 : spTls12);
        WriteText(*socket, "before\n");
        EXPECT_EQ(ReadText(*socket, 7), "before\n");
        if (tls13)
            socket->Renegotiate();
        // gnutls-serv echoes text (a zero byte ends what it sends back): numbered lines,
        // 64 KiB at a time.
        for (int chunk = 0; chunk < 8; ++chunk) {
            std::string lines;
            for (int i = 0; i < 655; ++i)
                lines += Format("%099d\n", chunk * 1000 + i);
            WriteText(*socket, lines);
            ASSERT_TRUE(ReadText(*socket, lines.size()) == lines) << "chunk " << chunk;
        }
        socket->Shutdown();
        socket->Close();
        EXPECT_EQ(socket->GetError(), nullptr);
    }
}

// Lengths a server grants bound what this end sends: a max_fragment_length of 512
// agreed with s_server, and gnutls-serv's record_size_limit of 512, its floor (less the
// content-type byte under TLS 1.3). Both peers refuse a longer record with
// record_overflow, so a long write echoed whole shows the limit kept.
TEST_P(SecureSocketModes, RecordLengthsTheServerGrants) {
    REQUIRE_PEERS();
    // Short lines (s_server -rev answers one at a time), 3 KiB of them in one write.
    std::string line;
    std::string reversed;
    for (int i = 0; line.size() < 3000; ++i) {
        const std::string one = Format("line %03d of a write longer than any record allowed", i);
        line += one + "\n";
        reversed += std::string(one.rbegin(), one.rend()) + "\n";
    }
    TGnutlsEchoServer gnutls("--recordsize 512");
    for (const bool tls13 : {false, true}) {
        SCOPED_TRACE(tls13 ? "TLS 1.3" : "TLS 1.2");
        {
            SCOPED_TRACE("max_fragment_length with s_server");
            const int port = FreePort();
            auto server = StartReverseServer(port, {"-naccept", "1"}, tls13 ? "-tls1_3" : "-tls1_2");
            ASSERT_NE(server, nullptr);
            TClientOptions options(GetParam());
            if (tls13)
                UseTls13(options);
            options.Own.Add(new TTLSMaxFragmentLengthExtension()); // 512 bytes
            auto socket = Connected(port, GetParam());
            socket->SetSecurityOptions(options.Options);
            socket->SetIsSecure(true);
            WriteText(*socket, line);
            EXPECT_TRUE(ReadText(*socket, reversed.size()) == reversed);
            EXPECT_EQ(socket->GetError(), nullptr);
            socket->Close();
        }
        if (!gnutls.Reason.empty())
            continue;
        SCOPED_TRACE("record_size_limit with gnutls-serv");
        TClientOptions options(GetParam());
        if (tls13)
            UseTls13(options);
        options.Own.Add(new TTLSRecordSizeLimitExtension());
        auto socket = gnutls.Connect(GetParam());
        ASSERT_NE(socket, nullptr);
        socket->SetSecurityOptions(options.Options);
        socket->SetIsSecure(true);
        ASSERT_NE(options.Received.Find<TTLSRecordSizeLimitExtension>(), nullptr);
        EXPECT_EQ(options.Received.Find<TTLSRecordSizeLimitExtension>()->RecordSizeLimit, tls13 ? 513 : 512);
        WriteText(*socket, line);
        EXPECT_TRUE(ReadText(*socket, line.size()) == line);
        EXPECT_EQ(socket->GetError(), nullptr);
        socket->Close();
    }
    if (!gnutls.Reason.empty())
        GTEST_SKIP() << "record_size_limit: " << gnutls.Reason;
}

// 16 MiB each way through the Python echo server, compared whole.
TEST_P(SecureSocketModes, SixteenMiBEachWayThroughPythonEcho) {
    REQUIRE_PEERS();
    TClientOptions options(GetParam());
    auto socket = PeerSession("echo", options);
    constexpr int32_t Chunk = 65536;
    constexpr int Chunks = 256;
    std::vector<uint8_t> out(Chunk);
    std::vector<uint8_t> back(Chunk);
    uint64_t sentSum = 0;
    uint64_t backSum = 0;
    int64_t total = 0;
    for (int k = 0; k < Chunks; ++k) {
        for (int32_t i = 0; i < Chunk; ++i)
            out[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 31 + k * 7) ^ (i >> 8));
        ASSERT_EQ(socket->Write(out.data(), 0, Chunk), Chunk);
        const int32_t n = socket->ReadAll(back.data(), 0, Chunk);
        ASSERT_EQ(n, Chunk) << "chunk " << k;
        for (int32_t i = 0; i < Chunk; ++i) {
            sentSum = sentSum * 1099511628211ULL + out[static_cast<size_t>(i)];
            backSum = backSum * 1099511628211ULL + back[static_cast<size_t>(i)];
        }
        total += n;
    }
    EXPECT_EQ(total, int64_t(Chunk) * Chunks);
    EXPECT_EQ(backSum, sentSum);
    socket->Shutdown();
    EXPECT_EQ(Drain(*socket).Errors.size(), 0u);
    socket->Close();
}

// 8 MiB written and the socket closed at once: the peer receives all of it, TLS 1.3
// (whose two tickets wait unread on a client that only writes) and TLS 1.2. Closing
// with unread bytes would make the kernel reset the connection, and the peer would
// drop what it had not read yet.
TEST_P(SecureSocketModes, EverythingWrittenArrivesWhenClosedAtOnce) {
    REQUIRE_PEERS();
    const std::string data = Payload(8 << 20);
    for (const char* version : {"13", "12"}) {
        SCOPED_TRACE(version);
        TClientOptions options(GetParam());
        if (std::string(version) == "13")
            UseTls13(options);
        auto socket = PeerSession(std::string("sink ") + version, options);
        WriteText(*socket, data);
        const auto start = std::chrono::steady_clock::now();
        socket->Shutdown();
        socket->Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(Peers().Peer->ReadLine(20000), "SINK " + std::to_string(data.size()) + " ok");
    }
}

// The end of the stream before close_notify is a failure raised once after the data;
// after close_notify it is a plain end.
TEST_P(SecureSocketModes, TruncationIsAFailureAndCloseNotifyAnEnd) {
    REQUIRE_PEERS();
    {
        TClientOptions options(GetParam());
        auto socket = PeerSession("truncate 70000", options);
        const TDrained d = Drain(*socket);
        EXPECT_EQ(d.Text, Payload(70000));
        ASSERT_EQ(d.Codes.size(), 1u);
        EXPECT_EQ(d.Codes[0], seConnectionClosed) << d.Errors[0];
        uint8_t b[16];
        EXPECT_EQ(socket->Receive(b, 0, sizeof b), 0);
        const auto* kept = dynamic_cast<const EHxError*>(socket->GetError());
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->ErrorCode(), seConnectionClosed);
    }
    {
        TClientOptions options(GetParam());
        auto socket = PeerSession("clean 70000", options);
        const TDrained d = Drain(*socket);
        EXPECT_EQ(d.Text, Payload(70000));
        EXPECT_TRUE(d.Errors.empty()) << d.Errors[0];
        EXPECT_EQ(socket->GetError(), nullptr);
    }
}

// A failure in the session (a record that does not decrypt): Write finds the socket
// closed, the next Receive raises the failure, the one after returns 0.
// A record behind which the next one is cut short reaches the reader at once: the peer
// sends the rest of the second record only after the client has answered the first (in
// the background mode, the reader is woken before the rest of a partial record is
// awaited). Without that, the first Receive would wait out its time-out.
TEST_P(SecureSocketModes, RecordBeforeAPartialOneIsReadAtOnce) {
    REQUIRE_PEERS();
    TClientOptions options(GetParam());
    auto socket = PeerSession("split", options);
    WriteText(*socket, "go\n");
    EXPECT_EQ(ReadText(*socket, 6), "first\n");
    WriteText(*socket, "got\n");
    EXPECT_EQ(ReadText(*socket, 7), "second\n");
    socket->Close();
}

TEST_P(SecureSocketModes, FailureIsRaisedOnceThenTheEnd) {
    REQUIRE_PEERS();
    TClientOptions options(GetParam());
    auto socket = PeerSession("garbage", options);
    WriteText(*socket, "now\n");
    uint8_t b[16];
    std::string message;
    for (int i = 0; i < 2 && message.empty(); ++i) {
        try {
            socket->Receive(b, 0, sizeof b);
        } catch (const SocketException& e) {
            // A read time-out would be a fault here.
            FAIL() << e.Message();
        } catch (const Exception& e) {
            message = e.Message();
        }
    }
    EXPECT_FALSE(message.empty());
    ASSERT_NE(socket->GetError(), nullptr);
    EXPECT_EQ(socket->GetError()->Message(), message);
    try {
        WriteText(*socket, "more\n");
        ADD_FAILURE() << "Write on a failed session";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "Socket error");
    }
    EXPECT_EQ(socket->Receive(b, 0, sizeof b), 0);
}

// The background reader with DisableCloseSocketOnShutdownAlert: bytes behind the peer's
// close_notify are a failure; a close_notify alone stops reading and leaves the
// transport to plain use. Without the option the trailing bytes are never read.
TEST(SecureSocket, BytesAfterCloseNotify) {
    REQUIRE_PEERS();
    {
        TClientOptions options(true);
        options.Options.DisableCloseSocketOnShutdownAlert = true;
        auto socket = PeerSession("trailing 3000", options);
        WriteText(*socket, "go\n");
        const TDrained d = Drain(*socket);
        EXPECT_EQ(d.Text, Payload(3000));
        ASSERT_EQ(d.Codes.size(), 1u);
        EXPECT_EQ(d.Codes[0], seDataSentAfterShutdown);
    }
    {
        TClientOptions options(true);
        options.Options.DisableCloseSocketOnShutdownAlert = true;
        auto socket = PeerSession("notify 3000", options);
        WriteText(*socket, "go\n");
        const TDrained d = Drain(*socket);
        EXPECT_EQ(d.Text, Payload(3000));
        EXPECT_TRUE(d.Errors.empty());
        EXPECT_TRUE(socket->GetConnected());
        socket->SetIsSecure(false);
        EXPECT_EQ(ReadText(*socket, 6), "PLAIN\n");
    }
    {
        TClientOptions options(true);
        auto socket = PeerSession("trailing 3000", options);
        WriteText(*socket, "go\n");
        const TDrained d = Drain(*socket);
        EXPECT_EQ(d.Text, Payload(3000));
        EXPECT_TRUE(d.Errors.empty());
        EXPECT_FALSE(socket->GetConnected());
    }
}

// The background reader stops reading the transport while ReadAheadBytes of decrypted
// data wait for the owner (the rest stays in the socket), reads on once the owner takes
// them, and reads to the end when the owner closes with data left unread.
TEST(SecureSocket, BackgroundReaderWaitsForItsOwner) {
    REQUIRE_PEERS();
    constexpr size_t Size = 4 << 20;
    for (bool readAll : {true, false}) {
        SCOPED_TRACE(readAll);
        TClientOptions options(true);
        auto socket = PeerSession("clean " + std::to_string(Size), options);
        TReceiveBuffer& received = socket->Controller()->ReceiveBuffer();
        for (int i = 0; i < 1000 && !received.WriterPaused(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(received.WriterPaused());
        const int32_t waiting = received.DataLength();
        EXPECT_GE(waiting, HxSocketControllerConsts::ReadAheadBytes);
        EXPECT_LE(waiting, HxSocketControllerConsts::ReadAheadBytes + HxSocketControllerConsts::WakeUpBytes +
                               HxSocketControllerConsts::BackgroundReadSize);
        if (readAll) {
            const TDrained d = Drain(*socket);
            EXPECT_EQ(d.Text, Payload(Size));
            EXPECT_TRUE(d.Errors.empty()) << d.Errors[0];
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        socket->Shutdown();
        socket->Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// Switching TLS off hands the transport to plain reads: the background reader stops
// first, so the peer's clear bytes reach the caller and not the record layer.
TEST(SecureSocket, SwitchingOffStopsTheBackgroundReader) {
    REQUIRE_PEERS();
    for (int round = 0; round < 3; ++round) {
        TClientOptions options(true);
        auto socket = PeerSession("plain", options);
        WriteText(*socket, "secure\n");
        EXPECT_EQ(ReadText(*socket, 7), "secure\n");
        socket->SetIsSecure(false);
        WriteText(*socket, "go\n");
        EXPECT_EQ(ReadText(*socket, 6), "PLAIN\n");
        EXPECT_EQ(socket->GetError(), nullptr);
    }
}

// Freeing a socket while records keep arriving on the background reader (ASan watches
// the controller and the transport).
TEST(SecureSocket, FreedWhileDataArrives) {
    REQUIRE_PEERS();
    for (int round = 0; round < 8; ++round) {
        TClientOptions options(true);
        std::unique_ptr<TQvVioTcp> kept;
        std::unique_ptr<TSecureSocket> socket;
        if (round % 2 == 0) {
            socket = PeerSession("flood", options);
        } else {
            kept = TQvVioTcp::Create(nullptr, "", "127.0.0.1", Peers().PeerPort, ivIPv4);
            kept->SetReceiveTimeout(15);
            socket = TSecureSocket::CreateForVio(kept.get(), false);
            socket->Connect(nullptr);
            WriteText(*socket, "flood\n");
            socket->SetSecurityOptions(options.Options);
            socket->SetIsSecure(true);
        }
        std::atomic<int> arrivals{0};
        socket->SetOnAsyncReceive([&](TObject*) { ++arrivals; });
        ASSERT_EQ(ReadText(*socket, 20000).size(), 20000u);
        for (int i = 0; i < 500 && arrivals.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(arrivals.load(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        socket.reset();
    }
}

// Through SOCKS 5 (microsocks, dante) and HTTP CONNECT (tinyproxy) to s_server.
TEST(SecureSocket, ThroughProxies) {
    REQUIRE_PEERS();
    const int port = FreePort();
    auto server = StartReverseServer(port, {"-naccept", "3"});
    ASSERT_NE(server, nullptr);
    TTempDir dir;
    int ran = 0;
    const auto exchange = [&](int proxyPort, TQvSocksVersion version, bool async) {
        ASSERT_TRUE(WaitForPort(proxyPort));
        const TProxyOptions proxy = LoopbackProxy(proxyPort, version);
        TClientOptions options(async);
        auto socket = TSecureSocket::Create(nullptr, &proxy, "", "127.0.0.1", port, ivIPv4, async);
        socket->SetTimeout(15);
        socket->Connect(nullptr);
        socket->SetSecurityOptions(options.Options);
        socket->SetIsSecure(true);
        WriteText(*socket, "proxied\n");
        EXPECT_EQ(ReadText(*socket, 8), "deixorp\n");
        socket->Shutdown();
        socket->Close();
        ++ran;
    };
    if (const std::string microsocks = FindProgram("microsocks"); !microsocks.empty()) {
        const int p = FreePort();
        TPeerProcess proxy({microsocks, "-i", "127.0.0.1", "-p", std::to_string(p)});
        exchange(p, svSocks5, false);
    }
    if (const std::string danted = FindProgram("danted"); !danted.empty()) {
        const int p = FreePort();
        const std::string conf =
            dir.Write("danted.conf", Format("logoutput: stderr\ninternal: 127.0.0.1 port = %d\n"
                                            "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                            "user.privileged: root\nuser.unprivileged: nobody\n"
                                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n",
                                            p));
        TPeerProcess proxy({danted, "-f", conf, "-N", "1", "-p", dir.Path() + "/danted.pid"});
        exchange(p, svSocks5, true);
    }
    if (const std::string tinyproxy = FindProgram("tinyproxy"); !tinyproxy.empty()) {
        const int p = FreePort();
        const std::string conf =
            dir.Write("tinyproxy.conf", Format("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\n"
                                               "Timeout 30\nMaxClients 4\nAllow 127.0.0.1\n",
                                               p));
        TPeerProcess proxy({tinyproxy, "-d", "-c", conf});
        exchange(p, svNoSocks, true);
    }
    if (ran == 0)
        GTEST_SKIP() << "no proxy installed (microsocks, dante-server, tinyproxy; scripts/deps.sh)";
}

// TLS to s_server through the HTTP tunnel script: the secure socket's transport is
// the tunnel, whose requests carry the records.
TEST(SecureSocket, ThroughTheHttpTunnelScript) {
    REQUIRE_PEERS();
    const int port = FreePort();
    auto server = StartReverseServer(port, {"-naccept", "2"});
    ASSERT_NE(server, nullptr);
    const std::string servers = VectorFile("..", "servers").string();
    TPeerProcess script({Peers().Python, "-m", "tunnelscript", "--port", "0", "--poll", "0.3"},
                        {"PYTHONPATH=" + servers});
    const std::string line = script.ReadLine();
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    THttpOptions http;
    http.SetEnabled(true);
    http.SetUrl("http://127.0.0.1:" + line.substr(colon + 1) + "/tunnel.php");
    for (const bool async : {false, true}) {
        TClientOptions options(async);
        auto socket = TSecureSocket::Create(&http, nullptr, "", "127.0.0.1", port, ivIPv4, async);
        ASSERT_NE(dynamic_cast<THxVioHttp*>(socket->Vio()), nullptr);
        socket->SetTimeout(15);
        socket->Connect(nullptr);
        socket->SetSecurityOptions(options.Options);
        socket->SetIsSecure(true);
        WriteText(*socket, "tunnelled\n");
        EXPECT_EQ(ReadText(*socket, 10), "dellennut\n") << (async ? "background" : "caller");
        socket->Shutdown();
        socket->Close();
    }
}

// ---- without a peer

TEST(SecureSocket, TimeoutInSecondsAndMilliseconds) {
    struct TCase {
        int32_t First;
        int32_t Value;
        int32_t Stored;
        int32_t OptionsMs;
        int32_t Transport;
    };
    const TCase cases[] = {
        {0, 15, 15, 15000, 15},
        {5, 0, 2147483647, 2147483647, 0},
        {0, 3000000, 3000000, 2147483647, 3000000},
    };
    for (const TCase& c : cases) {
        auto socket = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", 1, ivIPv4, false);
        if (c.First != 0)
            socket->SetTimeout(c.First);
        socket->SetTimeout(c.Value);
        EXPECT_EQ(socket->Timeout(), c.Stored) << c.Value;
        EXPECT_EQ(socket->Options().Timeout, c.OptionsMs) << c.Value;
        EXPECT_EQ(socket->Vio()->GetReceiveTimeout(), c.Transport) << c.Value;
        EXPECT_EQ(socket->Vio()->GetSendTimeout(), c.Transport) << c.Value;
    }
}

// A read on the caller's thread that meets the transport's time-out says it is one, with
// the limit, after the transport's own text.
TEST(SecureSocket, AReadThatTimesOutSaysSo) {
    REQUIRE_PEERS();
    TClientOptions options(false);
    auto socket = PeerSession("echo", options);
    socket->SetTimeout(1);
    uint8_t buffer[16];
    try {
        socket->Receive(buffer, 0, sizeof buffer);
        ADD_FAILURE() << "no time-out";
    } catch (const SocketException& e) {
        EXPECT_NE(e.Message().find("a time-out: nothing came within the read time-out of 1 s"),
                  std::string::npos)
            << e.Message();
    }
    // The session stays usable after a time-out.
    WriteText(*socket, "again\n");
    EXPECT_EQ(ReadText(*socket, 6), "again\n");
    socket->Close();
}

// ---- a scripted server: what it sends, and the client's answer

// One TLS record read off the wire (header and body), empty when none came in time.
std::string RecvRecord(int fd, int timeoutMs) {
    const std::string header = RecvExact(fd, 5, timeoutMs);
    if (header.size() < 5)
        return {};
    const size_t length = static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]);
    return header + RecvExact(fd, length, timeoutMs);
}

// A handshake record holding a ServerHello with the version bytes, suite and extensions.
std::string ServerHelloRecord(int major, int minor, int suite, const std::string& extensions) {
    std::string body =
        Bytes({major, minor}) + std::string(32, '\x11') + Bytes({0, suite >> 8, suite & 0xFF, 0});
    if (!extensions.empty())
        body +=
            Bytes({static_cast<int>(extensions.size() >> 8), static_cast<int>(extensions.size() & 0xFF)}) +
            extensions;
    const std::string message =
        Bytes({2, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
    return Bytes(
               {0x16, 3, 3, static_cast<int>(message.size() >> 8), static_cast<int>(message.size() & 0xFF)}) +
           message;
}

std::string WarningAlert(int description) {
    return Bytes({0x15, 3, 3, 0, 2, 1, description});
}

struct THandshakeOutcome {
    int Code = 0; // the EHxError's code, -1 for another exception, 0 for none
    std::string Message;
    std::chrono::milliseconds Took{0};
    int Alert = -1; // the description of the client's alert, -1 when none came
};

// The client's handshake (TLS 1.2 and 1.3 offered, `timeoutMs` for it) against `script`,
// which gets the connection after the ClientHello was read; afterwards the first alert
// the client sent is looked for, for at most 3 s.
THandshakeOutcome HandshakeAgainst(int32_t timeoutMs, const std::function<void(int fd)>& script) {
    THandshakeOutcome outcome;
    TScriptedServer server([&](int fd) {
        if (RecvRecord(fd, 5000).empty())
            return;
        script(fd);
        for (int i = 0; i < 64; ++i) {
            const std::string record = RecvRecord(fd, 3000);
            if (record.size() < 7)
                return;
            if (record[0] == 0x15) {
                outcome.Alert = static_cast<uint8_t>(record[6]);
                return;
            }
        }
    });
    TClientOptions options(false);
    options.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
    options.Options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    options.Options.Timeout = timeoutMs;
    auto socket = Connected(server.Port(), false);
    socket->SetSecurityOptions(options.Options);
    const auto start = std::chrono::steady_clock::now();
    try {
        socket->SetIsSecure(true);
    } catch (const EHxError& e) {
        outcome.Code = e.ErrorCode();
        outcome.Message = e.Message();
    } catch (const Exception& e) {
        outcome.Code = -1;
        outcome.Message = e.Message();
    }
    outcome.Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    server.Join();
    socket->Close();
    return outcome;
}

// A ServerHello naming a version the client never offered is refused at once, with the
// alert for it: no Certificate is waited for.
TEST(SecureSocket, AServerHelloWithAVersionNeverOfferedIsRefusedAtOnce) {
    struct TCase {
        const char* Name;
        std::string Hello;
        int Code;
        int Alert;
        const char* Message;
    };
    const std::string renegotiationInfo = Bytes({0xFF, 1, 0, 1, 0});
    const TCase cases[] = {
        {"3.5", ServerHelloRecord(3, 5, 0xC02F, ""), seNotAgreeOnProtocol, 70, ""},
        {"3.4 without supported_versions", ServerHelloRecord(3, 4, 0xC02F, ""), seNotAgreeOnProtocol, 70, ""},
        {"4.1", ServerHelloRecord(4, 1, 0xC02F, ""), seNotAgreeOnProtocol, 70, ""},
        {"supported_versions naming 3.5", ServerHelloRecord(3, 3, 0x1301, Bytes({0, 0x2B, 0, 2, 3, 5})),
         seWrongExtensionData, 47, ""},
        // Not a version, but refused the same way: the text names the extension.
        {"an extension twice", ServerHelloRecord(3, 3, 0xC02F, renegotiationInfo + renegotiationInfo),
         seExtensionClassDuplicated, 47,
         "Extension class is duplicated: TTLSRenegotiationIndicationExtension"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const THandshakeOutcome o = HandshakeAgainst(5000, [&](int fd) { SendAll(fd, c.Hello); });
        EXPECT_EQ(o.Code, c.Code) << o.Message;
        if (*c.Message != '\0') {
            EXPECT_EQ(o.Message, c.Message);
        }
        EXPECT_EQ(o.Alert, c.Alert);
        EXPECT_LT(o.Took, std::chrono::milliseconds(2500));
    }
}

// One deadline for the whole handshake, whatever the server sends meanwhile; warnings
// in a row end the handshake with unexpected_message.
TEST(SecureSocket, TheHandshakeEndsWithinItsTimeOut) {
    const std::string hello = ServerHelloRecord(3, 3, 0xC02F, "");
    const auto dribble = [&](int fd) {
        // A byte every 150 ms: each read comes well within the transport's time-out.
        for (size_t i = 0; i < hello.size() && i < 40; ++i) {
            if (::send(fd, hello.data() + i, 1, MSG_NOSIGNAL) != 1 || PollFd(fd, POLLIN, 150))
                return;
        }
    };
    const auto slowWarnings = [&](int fd) {
        for (int i = 0; i < 40; ++i) {
            if (::send(fd, WarningAlert(0xFF).data(), 7, MSG_NOSIGNAL) != 7 || PollFd(fd, POLLIN, 150))
                return;
        }
    };
    const auto burst = [&](int fd) {
        std::string all;
        for (int i = 0; i < 20000; ++i)
            all += WarningAlert(i % 2 == 0 ? 0xFF : 90);
        SendAll(fd, all);
    };
    struct TCase {
        const char* Name;
        std::function<void(int)> Script;
        int Code;
        int Alert;
    };
    const TCase cases[] = {
        {"a byte at a time", dribble, seConnectionTimeout, -1},
        {"a warning at a time", slowWarnings, seConnectionTimeout, -1},
        {"20000 warnings at once", burst, seInvalidMessage, 10},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const THandshakeOutcome o = HandshakeAgainst(1000, c.Script);
        EXPECT_EQ(o.Code, c.Code) << o.Message;
        if (c.Code == seConnectionTimeout) {
            EXPECT_NE(o.Message.find("time-out of 1000 milliseconds"), std::string::npos) << o.Message;
        }
        EXPECT_EQ(o.Alert, c.Alert);
        EXPECT_LT(o.Took, std::chrono::milliseconds(2500));
    }
}

TEST(SecureSocket, RefusalsWithoutATransport) {
    ExpectHxError([] { TSecureSocket::CreateForVio(nullptr, true); }, seInvalidInputArgs);
    auto plain = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", 1, ivIPv4, false);
    ExpectHxError([&] { plain->Renegotiate(); }, seConnectionNotSecure);
    plain->SetIsSecure(true);
    try {
        WriteText(*plain, "x");
        ADD_FAILURE() << "secure Write without a session";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "Socket error");
    }
}

// A plain socket against a local echo server: the available-bytes query, HasData, and
// the token's cancellation checked after connecting.
TEST(SecureSocket, PlainSocketQueries) {
    TLoopServer echo(EchoClient);
    auto socket = Connected(echo.Port(), false);
    EXPECT_EQ(socket->GetAvailable(), 0);
    EXPECT_TRUE(socket->HasData());
    WriteText(*socket, "abc");
    EXPECT_TRUE(socket->WaitForData(5000));
    EXPECT_EQ(socket->GetAvailable(), 1);
    EXPECT_EQ(ReadText(*socket, 3), "abc");
    socket->Close();
    EXPECT_FALSE(socket->HasData());

    THxCancellationToken token;
    token.Cancel();
    auto cancelled = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", echo.Port(), ivIPv4, false);
    EXPECT_THROW(cancelled->Connect(&token), OperationCanceledException);
    EXPECT_FALSE(cancelled->GetConnected());
}

// ReadAll stops when the options' time-out passes between pieces, and at a 0 result.
TEST(SecureConnection, ReadAllStopsAtTheTimeoutAndAtTheEnd) {
    TSecureConnection c;
    int pieces = 0;
    c.OnSendDataToTarget = [](const uint8_t*, int32_t, int32_t) {};
    c.OnReceiveDataFromSource = [&](uint8_t* data, int32_t offset, int32_t) -> int32_t {
        if (++pieces > 4)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        data[offset] = static_cast<uint8_t>('a' + pieces);
        return 1;
    };
    c.Connect(nullptr);
    c.Options().Timeout = 60;
    uint8_t buffer[10];
    const int32_t early = c.ReadAll(buffer, 0, 10);
    EXPECT_GE(early, 1);
    EXPECT_LT(early, 4);
    c.Options().Timeout = 0;
    pieces = 0;
    EXPECT_EQ(c.ReadAll(buffer, 0, 10), 4);
}

TEST(SecureConnection, NegotiationNeedsBothEvents) {
    TSecureConnection c;
    c.OnSendDataToTarget = [](const uint8_t*, int32_t, int32_t) {};
    c.Connect(nullptr);
    try {
        c.SetIsSecure(true);
        ADD_FAILURE() << "negotiated without a source";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seEventHandlerNotDefined);
        EXPECT_EQ(e.Message(), "The OnReceiveDataFromSource event handler is not defined");
    }
    EXPECT_FALSE(c.IsSecure());
    EXPECT_EQ(c.Controller(), nullptr);
}

// Our client through the two events to s_server: a failed negotiation leaves no
// controller, a second SetIsSecure(true) starts afresh and succeeds, and closing calls
// OnClose exactly once.
TEST(SecureConnection, EventsCarryASessionToOpenssl) {
    REQUIRE_PEERS();
    const int port = FreePort();
    auto server = StartReverseServer(port, {"-naccept", "1"});
    ASSERT_NE(server, nullptr);
    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; ++i) {
        fd = ConnectLoopback(port);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0);
    TSecureConnection c;
    int closes = 0;
    bool failSource = true;
    c.OnClose = [&](TObject* sender) {
        EXPECT_EQ(sender, &c);
        ++closes;
    };
    c.OnSendDataToTarget = [&](const uint8_t* data, int32_t offset, int32_t count) {
        SendAll(fd, std::string(reinterpret_cast<const char*>(data) + offset, static_cast<size_t>(count)));
    };
    c.OnReceiveDataFromSource = [&](uint8_t* data, int32_t offset, int32_t count) -> int32_t {
        if (failSource)
            return 0;
        if (!PollFd(fd, POLLIN, 15000))
            return 0;
        const ssize_t n = ::recv(fd, data + offset, static_cast<size_t>(count), 0);
        return n > 0 ? static_cast<int32_t>(n) : 0;
    };
    TClientOptions options(false);
    c.Connect(nullptr);
    c.SetSecurityOptions(options.Options);
    // The source ends before the server's answer: the negotiation fails. The
    // ClientHello already went out, so the server's flight waits in the socket.
    EXPECT_THROW(c.SetIsSecure(true), EHxError);
    EXPECT_FALSE(c.IsSecure());
    EXPECT_EQ(c.Controller(), nullptr);
    ASSERT_NE(c.GetError(), nullptr);
    const int closesAfterFailure = closes;
    // s_server got one ClientHello already: a second one on the same connection is not
    // a fresh start for it, so the second attempt goes to a fresh connection.
    ::close(fd);
    fd = -1;
    server.reset();
    server = StartReverseServer(port, {"-naccept", "1"});
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 50 && fd < 0; ++i) {
        fd = ConnectLoopback(port);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0);
    failSource = false;
    c.SetIsSecure(true);
    EXPECT_TRUE(c.IsSecure());
    ASSERT_NE(c.Controller(), nullptr);
    EXPECT_EQ(c.GetError(), nullptr);
    WriteText(c, "joined\n");
    EXPECT_EQ(ReadText(c, 7), "denioj\n");
    c.Shutdown();
    c.Close();
    EXPECT_EQ(closes - closesAfterFailure, 1);
    EXPECT_FALSE(c.GetConnected());
    ::close(fd);
}

// ---- the server end

// Server options with the test certificate; the extension lists live as long as the
// object.
struct TServerOptions {
    TTLSHelloExtensions ClientHello;
    TTLSHelloExtensions Answer;
    THxSecurityOptions Options;
    std::shared_ptr<THxCertificate> Certificate;

    explicit TServerOptions(bool async) {
        Options.ConnectionEnd = ceServer;
        Options.Protocols = THxSSLProtocols{spTls12};
        Options.SetCipherAlgorithms(
            {caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_GCM_SHA384, caRSA_AES_128_GCM_SHA256});
        Options.Timeout = 15000;
        Options.UseAsyncReceive = async;
        Options.StartAsyncReceive = async;
        Options.ClientHelloExtensions = &ClientHello;
        Options.ServerHelloExtensions = &Answer;
        Certificate = THxCertificate::Create(TunnelInstance());
        Certificate->ImportFromFile(Peers().Path("rsa.crt"));
        Certificate->GetKey()->ImportFromFile(Peers().Path("rsa.key"), "");
        std::shared_ptr<THxCertificate> certificate = Certificate;
        Options.OnCertificateRequest = [certificate](const THxDistinguishedNameList*,
                                                     THxCertificateArray& list) {
            list.push_back(certificate);
        };
    }
};

// One direction of an in-memory connection; reads wait at most 15 s.
struct TByteQueue {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<uint8_t> Bytes;
    bool Ended = false;

    void Push(const uint8_t* data, int32_t count) {
        std::lock_guard<std::mutex> guard(Lock);
        Bytes.insert(Bytes.end(), data, data + count);
        Changed.notify_all();
    }
    int32_t Pop(uint8_t* data, int32_t count) {
        std::unique_lock<std::mutex> guard(Lock);
        Changed.wait_for(guard, std::chrono::seconds(15), [&] { return !Bytes.empty() || Ended; });
        const int32_t n = std::min(count, static_cast<int32_t>(Bytes.size()));
        for (int32_t i = 0; i < n; ++i) {
            data[i] = Bytes.front();
            Bytes.pop_front();
        }
        return n;
    }
    void End() {
        std::lock_guard<std::mutex> guard(Lock);
        Ended = true;
        Changed.notify_all();
    }
};

void Join(TSecureConnection& c, TByteQueue& out, TByteQueue& in) {
    c.OnSendDataToTarget = [&out](const uint8_t* data, int32_t offset, int32_t count) {
        out.Push(data + offset, count);
    };
    c.OnReceiveDataFromSource = [&in](uint8_t* data, int32_t offset, int32_t count) {
        return in.Pop(data + offset, count);
    };
}

// Our client and our server joined through the two events, both connected, neither
// secure yet.
struct TJoinedEnds {
    TByteQueue ToServer;
    TByteQueue ToClient;
    TSecureConnection Client;
    TSecureConnection Server;
    TClientOptions ClientOptions{false};
    TServerOptions ServerOptions{false};

    TJoinedEnds() {
        Join(Client, ToServer, ToClient);
        Join(Server, ToClient, ToServer);
        Client.SetSecurityOptions(ClientOptions.Options);
        Server.SetSecurityOptions(ServerOptions.Options);
        Client.Connect(nullptr);
        Server.Connect(nullptr);
    }
};

// Our client and our server joined in one process through the two events: each end
// handshakes on its own thread, then data crosses both ways and the client's
// close_notify ends the server's reading cleanly.
TEST(SecureConnection, OurClientMeetsOurServer) {
    REQUIRE_PEERS();
    TJoinedEnds ends;
    TSecureConnection& client = ends.Client;
    TSecureConnection& server = ends.Server;
    std::string serverError;
    std::thread serverSide([&] {
        try {
            server.SetIsSecure(true);
            EXPECT_EQ(ReadText(server, 6), "hello\n");
            WriteText(server, std::string(100000, 's'));
            EXPECT_EQ(Drain(server).Text, "");
            EXPECT_EQ(server.GetError(), nullptr);
        } catch (const Exception& e) {
            serverError = e.Message();
        }
    });
    client.SetIsSecure(true);
    EXPECT_EQ(client.GetSessionInfo()->CipherAlgorithm(), caECDHE_RSA_AES_128_GCM_SHA256);
    WriteText(client, "hello\n");
    EXPECT_EQ(ReadText(client, 100000), std::string(100000, 's'));
    client.Shutdown();
    serverSide.join();
    EXPECT_EQ(serverError, "");
    client.Close();
    server.Close();
}

// A large write leaves a few records at a time: the first records reach the transport
// before the rest is sealed (a write of megabytes was sealed whole first, every record
// of it held in memory before the first byte left), and every byte arrives in order.
TEST(SecureConnection, LargeWriteLeavesAFewRecordsAtATime) {
    REQUIRE_PEERS();
    TJoinedEnds ends;
    TSecureConnection& client = ends.Client;
    TSecureConnection& server = ends.Server;
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i * 7 % 26);
    std::string received;
    std::string serverError;
    std::thread serverSide([&] {
        try {
            server.SetIsSecure(true);
            received = ReadText(server, text.size());
        } catch (const Exception& e) {
            serverError = e.Message();
        }
    });
    client.SetIsSecure(true);
    const uint64_t start = client.Controller()->RecordLayer().WriteSequence();
    int64_t sealedAtFirstSend = -1;
    client.OnSendDataToTarget = [&](const uint8_t* data, int32_t offset, int32_t count) {
        if (sealedAtFirstSend < 0)
            sealedAtFirstSend =
                static_cast<int64_t>(client.Controller()->RecordLayer().WriteSequence() - start);
        ends.ToServer.Push(data + offset, count);
    };
    WriteText(client, text);
    serverSide.join();
    EXPECT_EQ(serverError, "");
    EXPECT_TRUE(received == text) << received.size();
    EXPECT_GE(sealedAtFirstSend, 1);
    EXPECT_LE(sealedAtFirstSend, HxSecureControllerConsts::SendPieceSize / 16384);
    client.Close();
    server.Close();
}

// A server end over an accepted connection with background reading: Negotiate returns
// at once, the handshake runs on the reader's thread, and the first Write waits for it.
// Peers: openssl s_client and gnutls-cli, each sending one line and printing our answer.
TEST(SecureSocket, ServerEndForRealClients) {
    REQUIRE_PEERS();
    struct TClient {
        const char* Program;
        std::vector<std::string> Arguments;
    };
    const std::string gnutls = FindProgram("gnutls-cli");
    std::vector<TClient> clients{{"openssl", {"s_client", "-connect", "127.0.0.1:%d", "-tls1_2", "-quiet"}}};
    if (!gnutls.empty())
        clients.push_back({"gnutls-cli", {"--insecure", "-p", "%d", "127.0.0.1"}});
    for (const TClient& c : clients) {
        SCOPED_TRACE(c.Program);
        auto listener = TQvVioTcp::Create(nullptr, "", "", 0, ivIPv4);
        listener->SetBindPort(0);
        listener->Bind();
        listener->Listen(1);
        const int port = listener->GetLocalPort();
        std::string command = "(echo ping; sleep 5) | " + FindProgram(c.Program);
        for (std::string a : c.Arguments) {
            if (a.find("%d") != std::string::npos)
                a = Format(a, port);
            command += " " + a;
        }
        TPeerProcess client({"/bin/sh", "-c", command});
        ASSERT_TRUE(listener->WaitForData(30000));
        int64_t handle = -1;
        TSockAddrPtr address;
        listener->Accept(handle, address);
        TServerOptions options(true);
        auto socket = TSecureSocket::CreateForVio(
            listener->CreateForSocket(handle, std::move(address)).release(), true);
        socket->SetTimeout(15);
        socket->SetSecurityOptions(options.Options);
        socket->SetIsSecure(true);
        ASSERT_NE(socket->Controller(), nullptr);
        WriteText(*socket, "pong\n");
        EXPECT_FALSE(socket->Controller()->RecordLayer().GetHandshaking());
        EXPECT_EQ(ReadText(*socket, 5), "ping\n");
        std::string line;
        for (int i = 0; i < 40 && line.find("pong") == std::string::npos; ++i)
            line = client.ReadLine(15000);
        EXPECT_NE(line.find("pong"), std::string::npos);
        socket->Shutdown();
        socket->Close();
    }
}

} // namespace secure_socket_test
} // namespace tessaly
