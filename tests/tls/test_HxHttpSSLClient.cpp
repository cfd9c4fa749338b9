// https on the tunnels' side: the HTTP client's secure connection driving the TLS
// client the TLS library registers. Against openssl s_server -www, whose status page
// tells the protocol and whether the session was "Reused", and nginx with a test
// certificate, directly and through tinyproxy's and squid's CONNECT. Certificates come from
// peers/ssl_client_peers.py.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlTypeInfo.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxHttpSSLClient.h"
#include "tls/HxSSLClient.h"
#include "tls/HxSSLTypes.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace http_ssl_client_test {

using namespace testutil;

struct THttpsPeers {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    std::string Python = FindProgram("python3");
    bool Ready = false;
    std::unique_ptr<THxMemoryStorage> Storage;

    THttpsPeers() {
        if (Openssl.empty() || Python.empty())
            return;
        const std::string script = VectorFile("../tls/peers", "ssl_client_peers.py").string();
        TPeerProcess make(
            {Python, script, Dir.Path(), std::to_string(FreePort()), std::to_string(FreePort())});
        Ready = make.ReadLine(120000) == "ready" && make.Wait(60000) == 0;
        if (!Ready)
            return;
        Storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
        auto ca = THxCertificate::Create(TunnelInstance());
        ca->ImportFromFile(Path("ca.crt"));
        ca->SetName("ca");
        Storage->GetCertificates()->Add(ca);
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
};

THttpsPeers& Peers() {
    static THttpsPeers peers;
    return peers;
}

#define REQUIRE_HTTPS_PEERS()                                                                                \
    if (!Peers().Ready)                                                                                      \
    GTEST_SKIP() << "openssl, python3 or python3-cryptography not installed"

THxSSLClientOptions& TlsOf(IHxSSLClientOptions* options) {
    auto* own = dynamic_cast<THxSSLClientOptions*>(options);
    if (own == nullptr)
        throw Exception("the TLS library registered no HTTP options");
    return *own;
}

// Trusts the test CA and allows the one version.
void Prepare(IHxSSLClientOptions* options, THxSSLProtocol protocol) {
    THxSSLClientOptions& tls = TlsOf(options);
    tls.SetStorage(Peers().Storage.get());
    tls.TrustStorageCertificates = true;
    tls.Protocols = THxSSLProtocols{protocol};
}

std::string ProtocolName(THxSSLProtocol p) {
    return p == spTls13 ? "TLSv1.3" : "TLSv1.2";
}

// openssl s_server -www on a free port, serving every connection.
class TStatusServer {
public:
    TStatusServer() {
        Port = FreePort();
        FProcess = std::make_unique<TPeerProcess>(std::vector<std::string>{
            Peers().Openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(Port), "-cert",
            Peers().Path("localhost.crt"), "-key", Peers().Path("localhost.key"), "-www", "-num_tickets",
            "2"});
        Ready = WaitForPort(Port, 30000);
    }
    int Port = 0;
    bool Ready = false;

private:
    std::unique_ptr<TPeerProcess> FProcess;
};

// The status page of one GET on a connection that is open and secure.
std::string StatusPage(THxSecureConnection* c, int port) {
    THxHttpWebRequest request("https://localhost:" + std::to_string(port) + "/");
    request.ParseAddress();
    request.CheckRequest();
    request.AttachConnection(c);
    request.SendRequest();
    THxHttpWebResponse response;
    response.AttachConnection(c);
    response.RetrieveHeaders();
    return response.ReadAsString();
}

THxSecureConnection* NewSecure(THxSSLProtocol protocol, int port) {
    THxSecureConnectionParameters p;
    p.Hostname = "localhost";
    p.Port = port;
    p.Timeout = 15;
    p.IsSecure = true;
    Prepare(p.SSLOptions(), protocol);
    p.SSLOptions()->SetTargetHost("localhost");
    auto* c = new THxSecureConnection();
    c->Init(p);
    return c;
}

// Plain Connect, then TLS; a second connection resumes the first's session taken by
// CopySessionFrom, a third by AssignSessionInfo. s_server's page says which.
// The request is a component: its owner frees it, and a certificate storage its TLS
// options name tells it when freed first, however the storage got there.
TEST(HxHttpSSLClient, TheRequestIsAComponentThatLetsGoOfAFreedStorage) {
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* request = new THxHttpWebRequest(owner.get());
    request->SetName("fetch");
    request->SetTag(5);
    EXPECT_EQ(request->Owner(), owner.get());
    EXPECT_EQ(owner->Components(0), request);
    EXPECT_EQ(request->RequestUri(), "");
    EXPECT_FALSE(request->WaitForTLSData());
    THxSSLClientOptions& tls = TlsOf(request->SSLOptions());

    const std::vector<std::pair<const char*, std::function<void(THxStorage*)>>> ways = {
        {"set on the options", [&](THxStorage* s) { tls.SetStorage(s); }},
        {"copied in with SetSSLOptions",
         [&](THxStorage* s) {
             THxHttpSSLClientOptions other;
             other.SetStorage(s);
             request->SetSSLOptions(&other);
         }},
    };
    for (const auto& [label, put] : ways) {
        SCOPED_TRACE(label);
        auto storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
        put(storage.get());
        EXPECT_EQ(tls.Storage(), storage.get());
        storage.reset();
        EXPECT_EQ(tls.Storage(), nullptr);
    }
    // A replaced storage no longer tells the request; one of its own components (a TLS
    // client it owns) freed first leaves its list.
    auto first = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    auto second = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    tls.SetStorage(first.get());
    tls.SetStorage(second.get());
    first.reset();
    EXPECT_EQ(tls.Storage(), second.get());
    delete new THxSSLClient(request);
    EXPECT_EQ(request->ComponentCount(), 0);
    new THxMemoryStorage(request, TunnelInstance());
    // Freed with its owner while `second` still names it: neither side keeps a
    // reference to the other (ASan would see the storage reach a freed request).
    owner.reset();
    second.reset();
}

// A request's TLS options stream as its nested "SSLOptions." lines: the published
// settings that differ from their defaults, the suites only when they are not the
// default list, never the storage; read back into a new request they are equal.
TEST(HxHttpSSLClient, TheRequestStreamsItsTlsOptions) {
    THxHttpWebRequest written(static_cast<TComponent*>(nullptr));
    EXPECT_EQ(WriteObjectProperties(&written), "");
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSLClientOptions& tls = TlsOf(written.SSLOptions());
    tls.SetStorage(&storage);
    tls.Protocols = THxSSLProtocols{spTls13};
    tls.ClientCertificateName = "client";
    tls.CACertificateName = "root";
    tls.AllowLoadCRLByHttp = false;
    tls.TrustStorageCertificates = true;
    tls.CipherSuites().Clear();
    tls.CipherSuites().Add()->SetCipherAlgorithm(caAES_256_GCM_SHA384);
    const std::string text = WriteObjectProperties(&written);
    EXPECT_EQ(text, "SSLOptions.Protocols=[spTls13]\r\nSSLOptions.ClientCertificateName=client\r\n"
                    "SSLOptions.CACertificateName=root\r\nSSLOptions.AllowLoadCRLByHttp=False\r\n"
                    "SSLOptions.TrustStorageCertificates=True\r\nSSLOptions.CipherSuites=" +
                        TCipherSuites::CipherSuiteToName(caAES_256_GCM_SHA384) + "\r\n");
    THxHttpWebRequest read(static_cast<TComponent*>(nullptr));
    ReadObjectProperties(&read, text);
    const THxSSLClientOptions& back = TlsOf(read.SSLOptions());
    EXPECT_EQ(back.Protocols, THxSSLProtocols{spTls13});
    EXPECT_EQ(back.ClientCertificateName, "client");
    EXPECT_EQ(back.CACertificateName, "root");
    EXPECT_FALSE(back.AllowLoadCRLByHttp);
    EXPECT_TRUE(back.TrustStorageCertificates);
    EXPECT_EQ(back.CipherSuites().GetCipherAlgorithms(), THxSSLCipherAlgorithmArray{caAES_256_GCM_SHA384});
    EXPECT_EQ(back.Storage(), nullptr);
    EXPECT_EQ(WriteObjectProperties(&read), text);
}

// WaitForTLSData reaches the TLS client: with it the background reader decrypts and a
// read waits on what it has; without it the reading thread takes the records off the
// socket itself (TLS 1.3 tickets that carry no data included). Either way the body
// is read to the server's close, and a server that answers nothing fails the send
// once the read time-out has passed.
TEST(HxHttpSSLClient, WaitForTLSDataChoosesWhoReadsTheRecords) {
    REQUIRE_HTTPS_PEERS();
    TStatusServer server;
    ASSERT_TRUE(server.Ready);
    // Completes each handshake, then reads and answers nothing.
    const int silentPort = FreePort();
    TPeerProcess silent({Peers().Python, "-c",
                         "import socket, ssl, sys, time\n"
                         "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                         "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                         "s = socket.create_server(('127.0.0.1', int(sys.argv[1])))\n"
                         "print('ready', flush=True)\n"
                         "held = []\n"
                         "for _ in range(2):\n"
                         "    held.append(ctx.wrap_socket(s.accept()[0], server_side=True))\n"
                         "time.sleep(60)\n",
                         std::to_string(silentPort), Peers().Path("localhost.crt"),
                         Peers().Path("localhost.key")});
    ASSERT_EQ(silent.ReadLine(30000), "ready");
    for (bool wait : {true, false}) {
        for (THxSSLProtocol protocol : {spTls12, spTls13}) {
            SCOPED_TRACE(ProtocolName(protocol) + (wait ? " waiting" : " reading"));
            THxHttpWebRequest request(nullptr);
            request.SetRequestUri("https://localhost:" + std::to_string(server.Port) + "/");
            request.SetWaitForTLSData(wait);
            request.SetReadWriteTimeout(15);
            Prepare(request.SSLOptions(), protocol);
            auto response = request.GetResponse();
            auto* connection = dynamic_cast<THxSecureConnection*>(request.CurrentConnection());
            ASSERT_NE(connection, nullptr);
            auto* client = dynamic_cast<THxSSLClient*>(connection->SSLClient()->Component());
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->UseAsyncReceive(), wait);
            const std::string page = response->ReadAsString();
            EXPECT_NE(page.find("New, " + ProtocolName(protocol)), std::string::npos);
            EXPECT_NE(page.find("</HTML>"), std::string::npos);
        }
        THxHttpWebRequest stalled(nullptr);
        stalled.SetRequestUri("https://localhost:" + std::to_string(silentPort) + "/");
        stalled.SetWaitForTLSData(wait);
        stalled.SetReadWriteTimeout(1);
        Prepare(stalled.SSLOptions(), spTls12);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(stalled.GetResponse(), Exception);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST(HxHttpSSLClient, SecureConnectionSwitchesToTlsAndResumes) {
    REQUIRE_HTTPS_PEERS();
    TStatusServer server;
    ASSERT_TRUE(server.Ready);
    for (THxSSLProtocol protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(ProtocolName(protocol));
        THxSecureConnection* first = NewSecure(protocol, server.Port);
        first->Connect();
        EXPECT_TRUE(first->IsValid());
        EXPECT_FALSE(first->GetIsSecure());
        EXPECT_EQ(first->GetSessionInfo(), nullptr);
        first->SetIsSecure(true);
        EXPECT_TRUE(first->GetIsSecure());
        EXPECT_GT(first->GetLocalPort(), 0);
        EXPECT_EQ(first->GetRemotePort(), server.Port);
        const std::string page = StatusPage(first, server.Port);
        EXPECT_NE(page.find("New, " + ProtocolName(protocol)), std::string::npos) << page;
        ASSERT_NE(first->GetSessionInfo(), nullptr);

        THxSecureConnection* second = NewSecure(protocol, server.Port);
        second->CopySessionFrom(first);
        second->Connect();
        second->SetIsSecure(true);
        EXPECT_NE(StatusPage(second, server.Port).find("Reused, " + ProtocolName(protocol)),
                  std::string::npos);

        THxSecureConnection* third = NewSecure(protocol, server.Port);
        third->AssignSessionInfo(second->GetSessionInfo());
        third->Connect();
        third->SetIsSecure(true);
        EXPECT_NE(StatusPage(third, server.Port).find("Reused, " + ProtocolName(protocol)),
                  std::string::npos);

        for (THxSecureConnection* c : {first, second, third}) {
            c->Release();
            EXPECT_FALSE(c->IsValid());
            TQvWebHandler::Release(c);
        }
    }
}

// Over a transport of the caller's, connected already: TLS runs over it.
TEST(HxHttpSSLClient, InitWithTransportCarriesTlsOverTheGivenTransport) {
    REQUIRE_HTTPS_PEERS();
    TStatusServer server;
    ASSERT_TRUE(server.Ready);
    auto vio = std::make_unique<TQvVioTcp>();
    vio->SetHostname("127.0.0.1");
    vio->SetPort(server.Port);
    vio->SetTimeout(15);
    vio->Connect();
    THxSecureConnectionParameters p;
    p.Hostname = "localhost";
    p.Port = server.Port;
    p.Timeout = 15;
    p.IsSecure = true;
    Prepare(p.SSLOptions(), spTls13);
    auto* c = new THxSecureConnection();
    c->InitWithTransport(p, std::move(vio));
    c->Connect();
    c->SetIsSecure(true);
    EXPECT_NE(StatusPage(c, server.Port).find("New, TLSv1.3"), std::string::npos);
    c->Release();
    TQvWebHandler::Release(c);
}

TEST(HxHttpSSLClient, SessionCallsRefuseWhatTheyCannotUse) {
    REQUIRE_HTTPS_PEERS();
    auto* secure = NewSecure(spTls12, 1);
    auto* plain = new THxSecureConnection();
    THxSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    plain->Init(p);
    const auto code = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const EHxError& e) {
            return static_cast<int>(e.ErrorCode());
        }
        return -1;
    };
    EXPECT_EQ(code([&] { secure->AssignSessionInfo(nullptr); }), seInvalidInputArgs);
    THxSSLSessionInfo session;
    EXPECT_EQ(code([&] { plain->AssignSessionInfo(&session); }), seConnectionNotSecure);
    EXPECT_EQ(code([&] { secure->CopySessionFrom(nullptr); }), seInvalidInputArgs);
    EXPECT_EQ(code([&] { plain->CopySessionFrom(secure); }), seConnectionNotSecure);
    EXPECT_EQ(code([&] { secure->CopySessionFrom(plain); }), seSourceConnectionNotSecure);
    // A source without a session gives nothing and raises nothing.
    auto* other = NewSecure(spTls12, 1);
    secure->CopySessionFrom(other);
    EXPECT_EQ(plain->GetSessionInfo(), nullptr);
    EXPECT_EQ(plain->SSLClient(), nullptr);
    ASSERT_NE(secure->SSLClient(), nullptr);
    EXPECT_NE(dynamic_cast<THxSSLClient*>(secure->SSLClient()->Component()), nullptr);
    // The database road's secure parameters still need their I/O handler.
    auto* qv = new THxSecureConnection();
    TQvSecureConnectionParameters q;
    q.IsSecure = true;
    try {
        qv->Init(q);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Secure connection is not available");
    }
    for (THxSecureConnection* c : {secure, plain, other, qv})
        TQvWebHandler::Release(c);
}

// GetResponse over https, then a second request resuming the first one's session
// through SSLSessionInfo.
TEST(HxHttpSSLClient, HttpsRequestsAndTheirSession) {
    REQUIRE_HTTPS_PEERS();
    TStatusServer server;
    ASSERT_TRUE(server.Ready);
    const std::string url = "https://localhost:" + std::to_string(server.Port) + "/";
    for (THxSSLProtocol protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(ProtocolName(protocol));
        THxHttpWebRequest first(url);
        Prepare(first.SSLOptions(), protocol);
        first.SetReadWriteTimeout(15);
        THxHttpWebRequest early(url);
        try {
            early.GetSSLSessionInfo(&first);
            ADD_FAILURE();
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(), "The operation is not allowed when the request is not executed");
        }
        auto response = first.GetResponse();
        EXPECT_TRUE(response->IsSecure());
        EXPECT_NE(response->ReadAsString().find("New, " + ProtocolName(protocol)), std::string::npos);

        THxHttpWebRequest second(url);
        Prepare(second.SSLOptions(), protocol);
        second.SetReadWriteTimeout(15);
        second.GetSSLSessionInfo(&first);
        ASSERT_NE(second.SSLSessionInfo(), nullptr);
        EXPECT_EQ(second.SSLSessionInfo()->Protocol(), protocol);
        EXPECT_NE(second.GetResponse()->ReadAsString().find("Reused, " + ProtocolName(protocol)),
                  std::string::npos);
    }

    // The name is checked against the URL's host: 127.0.0.1 is in the certificate as
    // an address, "other.test" nowhere.
    THxHttpWebRequest byAddress("https://127.0.0.1:" + std::to_string(server.Port) + "/");
    Prepare(byAddress.SSLOptions(), spTls12);
    EXPECT_EQ(byAddress.GetResponse()->NumericStatusCode(), 200);
    THxHttpWebRequest wrongName("https://localhost:" + std::to_string(server.Port) + "/");
    Prepare(wrongName.SSLOptions(), spTls12);
    TlsOf(wrongName.SSLOptions()).ServerName = "other.test";
    EXPECT_THROW(wrongName.GetResponse(), Exception);
}

// A TLS server that completes the handshake, takes the request head and answers nothing
// for 30 s: it prints its port, then the request line once it has it.
TPeerProcess SilentTlsServer() {
    const std::string script =
        "import socket, ssl, sys, time\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); l.settimeout(30)\n"
        "print(l.getsockname()[1], flush=True)\n"
        "s = c.wrap_socket(l.accept()[0], server_side=True); s.settimeout(30)\n"
        "print(s.recv(1000).split(b'\\r\\n')[0].decode(), flush=True)\n"
        "time.sleep(30)\n";
    return TPeerProcess(
        {Peers().Python, "-c", script, Peers().Path("localhost.crt"), Peers().Path("localhost.key")});
}

// Abort from another thread while the send waits for the head inside TLS.
TEST(HxHttpSSLClient, AbortEndsAnHttpsSendWaitingForTheHead) {
    REQUIRE_HTTPS_PEERS();
    TPeerProcess server = SilentTlsServer();
    const int port = std::atoi(server.ReadLine(30000).c_str());
    ASSERT_GT(port, 0);
    auto request = std::make_unique<THxHttpWebRequest>("https://localhost:" + std::to_string(port) + "/");
    Prepare(request->SSLOptions(), spTls13);
    request->SetReadWriteTimeout(30);
    std::atomic<int> outcome{0}; // 1: canceled, 2: anything else
    std::string other;
    std::thread sender([&] {
        try {
            request->GetResponse();
            outcome = 2;
        } catch (const OperationCanceledException&) {
            outcome = 1;
        } catch (const Exception& e) {
            other = e.ClassName() + std::string(": ") + e.Message();
            outcome = 2;
        }
    });
    EXPECT_EQ(server.ReadLine(30000), "GET / HTTP/1.1");
    const auto start = std::chrono::steady_clock::now();
    request->Abort();
    sender.join();
    EXPECT_EQ(outcome, 1) << other;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(request->CurrentConnection(), nullptr);
}

// A server that completes the handshake, takes the request and never answers: the read
// time-out raises once, and the connection dropped after it is closed without waiting
// for the silent peer (which took the time-out a second time).
TEST(HxHttpSSLClient, ASilentHttpsServerCostsOneReadTimeout) {
    REQUIRE_HTTPS_PEERS();
    TPeerProcess server = SilentTlsServer();
    const int port = std::atoi(server.ReadLine(30000).c_str());
    ASSERT_GT(port, 0);
    THxHttpWebRequest request("https://localhost:" + std::to_string(port) + "/silent");
    Prepare(request.SSLOptions(), spTls13);
    request.SetReadWriteTimeout(2);
    // Timed from the server's taking of the request: the handshake before it is not the
    // point, and takes long on a loaded machine.
    std::atomic<int64_t> taken{0};
    std::string line;
    std::thread watcher([&] {
        line = server.ReadLine(30000);
        taken = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    try {
        request.GetResponse();
        ADD_FAILURE() << "no time-out";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), Format("Time-out: no reply from https://localhost:%d/silent within the read "
                                      "time-out of 2 s",
                                      port));
    }
    const auto ended = std::chrono::steady_clock::now();
    watcher.join();
    EXPECT_EQ(line, "GET /silent HTTP/1.1");
    ASSERT_NE(taken.load(), 0);
    const auto waited =
        ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(taken));
    // One time-out; two before. The margin is for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(1800));
    EXPECT_LT(waited, std::chrono::milliseconds(3200));
}

// ---- nginx with the test certificate

class TNginxTls : public TNginxPeer {
public:
    TNginxTls() {
        if (Binary.empty())
            return;
        Port = FreePort();
        PlainPort = FreePort();
        std::filesystem::create_directories(Dir() + "/www");
        std::ofstream(Dir() + "/www/small.txt") << "0123456789";
        const std::string plain = std::to_string(PlainPort);
        Ready = Start(
            "",
            "    listen 127.0.0.1:" + std::to_string(Port) + " ssl;\n    listen 127.0.0.1:" + plain +
                ";\n    ssl_certificate " + Peers().Path("localhost.crt") + ";\n    ssl_certificate_key " +
                Peers().Path("localhost.key") +
                ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
                "    location = /count { return 200 \"$connection $connection_requests $ssl_protocol\"; }\n"
                "    location = /headers { return 200 \"[$http_proxy_authorization][$http_proxy_connection]"
                "[$http_authorization]\"; }\n"
                "    location = /down { return 302 http://127.0.0.1:" +
                plain + "/count; }\n",
            {Port, PlainPort}, 30000);
    }
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(Port) + path;
    }
    int Port = 0;
    int PlainPort = 0;
    bool Ready = false;
};

class HxHttpsNginx : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Peers().Ready)
            FServer = new TNginxTls();
    }
    static void TearDownTestSuite() {
        THxConnectionPoolManager::Clear();
        delete FServer;
        FServer = nullptr;
    }
    void SetUp() override {
        if (!Peers().Ready)
            GTEST_SKIP() << "openssl, python3 or python3-cryptography not installed";
        if (FServer->Binary.empty())
            GTEST_SKIP()
                << "nginx is not installed (Debian package nginx-light; scripts/deps.sh installs it)";
        ASSERT_TRUE(FServer->Ready);
    }
    static std::string Get(const std::string& path, THxSSLProtocol protocol, const std::string& group = {},
                           THxWebProxy* proxy = nullptr) {
        THxHttpWebRequest r(FServer->Url(path));
        Prepare(r.SSLOptions(), protocol);
        r.SetReadWriteTimeout(15);
        r.SetConnectionGroupName(group);
        if (proxy)
            r.SetProxy(proxy);
        return r.GetResponse()->ReadAsString();
    }
    static TNginxTls* FServer;
};

TNginxTls* HxHttpsNginx::FServer = nullptr;

// Pooled https requests share one TLS connection, counted by nginx.
TEST_F(HxHttpsNginx, PooledRequestsReuseOneSecureConnection) {
    for (THxSSLProtocol protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(ProtocolName(protocol));
        const std::string group = "https-" + ProtocolName(protocol);
        int connection = 0, n = 0;
        char version[16] = {};
        ASSERT_EQ(std::sscanf(Get("/count", protocol, group).c_str(), "%d %d %15s", &connection, &n, version),
                  3);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(std::string(version), ProtocolName(protocol));
        for (int i = 2; i <= 4; ++i) {
            int c = 0, k = 0;
            std::sscanf(Get("/count", protocol, group).c_str(), "%d %d", &c, &k);
            EXPECT_EQ(c, connection);
            EXPECT_EQ(k, i);
        }
        EXPECT_EQ(Get("/small.txt", protocol, group), "0123456789");
    }
    THxConnectionPoolManager::Clear();
}

TEST_F(HxHttpsNginx, ARedirectFromHttpsToHttpIsRefused) {
    THxHttpWebRequest r(FServer->Url("/down"));
    Prepare(r.SSLOptions(), spTls12);
    try {
        r.GetResponse();
        ADD_FAILURE() << "followed";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.NumericStatusCode(), 302);
    }
}

// Through tinyproxy's and squid's CONNECT with a login: the proxy's lines go on the
// CONNECT only; nginx, the origin, echoes the headers it got inside the tunnel. A wrong
// login ends in the proxy's refusal (tinyproxy answers it with 401, squid with 407).
TEST_F(HxHttpsNginx, ThroughTinyproxyAndSquidTheOriginSeesNoProxyLines) {
    for (const auto& [name, refusal] : {std::pair{"tinyproxy", 401}, std::pair{"squid", 407}}) {
        SCOPED_TRACE(name);
        TLoginProxyPeer peer(name);
        if (peer.Binary.empty()) {
            std::fprintf(stderr, "%s is not installed (scripts/deps.sh installs it)\n", name);
            continue;
        }
        ASSERT_TRUE(peer.Ready);
        THxWebProxy proxy;
        proxy.SetAddress("127.0.0.1");
        proxy.SetPort(peer.Port);
        proxy.Credentials()->SetUserName("pu");
        proxy.Credentials()->SetPassword("pp");
        for (THxSSLProtocol protocol : {spTls12, spTls13}) {
            SCOPED_TRACE(ProtocolName(protocol));
            EXPECT_EQ(Get("/headers", protocol, {}, &proxy), "[][][]");
            int c = 0, n = 0;
            char version[16] = {};
            std::sscanf(Get("/count", protocol, {}, &proxy).c_str(), "%d %d %15s", &c, &n, version);
            EXPECT_EQ(std::string(version), ProtocolName(protocol));
        }
        proxy.Credentials()->SetPassword("bad");
        try {
            Get("/headers", spTls12, {}, &proxy);
            ADD_FAILURE() << "a wrong login went through";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.NumericStatusCode(), refusal);
        }
    }
}

} // namespace http_ssl_client_test
} // namespace tessaly
