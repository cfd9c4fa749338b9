// The TLS I/O handler: its defaults, the clients it builds (certificates from files, a
// storage or a wallet, the options copied), the subject check, and connections through
// TQvVioHandler to openssl s_server with a test CA made by openssl req (CA file, client
// certificate with an encrypted key, another host's certificate, ServerCertDN, a
// SHA-1 chain), directly and over an internal I/O handler. Certificates come from
// peers/ssl_io_handler_peers.py.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "pki/SsoStorage.h"
#include "tls/HxSSLIOHandler.h"
#include "transport/QvVioHandler.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace ssl_io_handler_test {

using namespace testutil;

struct TIOHandlerPeers {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    bool Ready = false;

    TIOHandlerPeers() {
        const std::string python = FindProgram("python3");
        if (Openssl.empty() || python.empty())
            return;
        const std::string script = VectorFile("../tls/peers", "ssl_io_handler_peers.py").string();
        TPeerProcess make({python, script, Dir.Path()});
        Ready = make.ReadLine(120000) == "ready" && make.Wait(60000) == 0;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
};

TIOHandlerPeers& IOPeers() {
    static TIOHandlerPeers peers;
    return peers;
}

#define REQUIRE_IO_HANDLER_PEERS()                                                                           \
    if (!IOPeers().Ready)                                                                                    \
    GTEST_SKIP() << "openssl or python3 not installed"

// openssl s_server -rev on 127.0.0.1:port serving `stem`, with `extra` arguments.
std::unique_ptr<TPeerProcess> StartReverser(int port, const std::string& stem,
                                            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{IOPeers().Openssl,
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-cert",
                                  IOPeers().Path(stem + ".crt"),
                                  "-key",
                                  IOPeers().Path(stem + ".key"),
                                  "-rev",
                                  "-tls1_2"};
    for (std::string& a : extra)
        argv.push_back(a.find(".crt") != std::string::npos ? IOPeers().Path(a) : a);
    auto server = std::make_unique<TPeerProcess>(argv);
    std::string line;
    for (int i = 0; i < 20 && line.find("ACCEPT") == std::string::npos; ++i)
        line = server->ReadLine(30000);
    return line.find("ACCEPT") == std::string::npos ? nullptr : std::move(server);
}

// A line through the reverser: what came back, or the failure's text.
std::string Reverse(TQvVioHandler& vio, const std::string& line) {
    const std::string out = line + "\n";
    if (vio.Write(reinterpret_cast<const uint8_t*>(out.data()), 0, static_cast<int32_t>(out.size())) !=
        static_cast<int32_t>(out.size()))
        return "write: " + vio.LastErrorMessage();
    std::string in(out.size(), '\0');
    const int32_t n = vio.Read(reinterpret_cast<uint8_t*>(in.data()), 0, static_cast<int32_t>(in.size()));
    in.resize(static_cast<size_t>(std::max(n, 0)));
    return in;
}

// The connect's failure text, or "" when it connected.
std::string ConnectError(TQvVioHandler& vio) {
    try {
        vio.Connect();
    } catch (const Exception& e) {
        return e.Message().empty() ? "(empty message)" : e.Message();
    }
    return std::string();
}

std::unique_ptr<TQvVioHandler> NewVio(TQvIOHandler& handler, int port, const TSSLOptions& ssl,
                                      const std::string& host = "127.0.0.1") {
    auto vio = std::make_unique<TQvVioHandler>(host, port, &handler, nullptr, nullptr, &ssl, nullptr, ivIPv4);
    vio->SetTimeout(15);
    return vio;
}

// ---- without a peer

TEST(SSLIOHandler, Defaults) {
    TSSLIOHandler handler(nullptr);
    EXPECT_EQ(handler.GetProtocolName(), "ssl");
    EXPECT_TRUE(IsDefaultCipherSuites(handler.CipherSuites(), false));
    EXPECT_EQ(handler.Protocols(), (THxSSLProtocols{spTls1, spTls11, spTls12}));
    EXPECT_TRUE(handler.DisableInsertEmptyFragment());
    EXPECT_TRUE(handler.SecurityOptions().UseExtendedMasterSecret());
    EXPECT_TRUE(handler.SecurityOptions().UseSecureRenegotiation());
    EXPECT_EQ(handler.HelloExtensions().Count(), 3);
    EXPECT_EQ(handler.Storage(), nullptr);
    EXPECT_EQ(handler.InternalIOHandler(), nullptr);
    EXPECT_EQ(handler.CurrentClient(), nullptr);
    EXPECT_FALSE(handler.IsSecure());
    // A handle that is no client of the handler.
    TObject stranger;
    EXPECT_THROW(handler.ReadNoWait(&stranger, nullptr, 0, 0), EInvalidCast);
}

// The client takes the handler's suites, versions and hello extensions, and the TLS
// options' checks; CA and client certificate from files become cacert<n> and cert<n>
// of a memory storage of its own. The CA leaves IgnoreServerCertificateInsecurity off.
TEST(SSLIOHandler, ClientFromOptions) {
    REQUIRE_IO_HANDLER_PEERS();
    TSSLIOHandler handler(nullptr);
    handler.SecurityOptions().SetUseExtendedMasterSecret(false);
    handler.SetProtocols({spTls12});
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    ssl.SetCert(IOPeers().Path("client.crt"));
    ssl.SetKey(IOPeers().Path("client.key"));
    ssl.SetKeyPassword("client-secret");
    ssl.SetIgnoreServerCertificateValidity(true);
    ssl.SetServerName("db1.example");
    TProxyOptions proxy;
    proxy.SetHostname("proxy.example");
    auto client = handler.CreateClient("db1", 1433, nullptr, &proxy, &ssl, ivIPv6);
    EXPECT_EQ(client->HostName(), "db1");
    EXPECT_EQ(client->Port(), 1433);
    EXPECT_EQ(client->IPVersion(), ivIPv6);
    EXPECT_EQ(client->ProxyOptions().Hostname(), "proxy.example");
    EXPECT_EQ(client->Protocols(), (THxSSLProtocols{spTls12}));
    EXPECT_EQ(client->EventsCallMode(), ecDirectly);
    EXPECT_TRUE(client->DisableInsertEmptyFragment());
    EXPECT_TRUE(IsDefaultCipherSuites(client->CipherSuites(), false));
    EXPECT_FALSE(client->SecurityOptions().UseExtendedMasterSecret());
    EXPECT_EQ(client->ClientHelloExtensions().Count(), 2);
    EXPECT_TRUE(client->SecurityOptions().IgnoreServerCertificateValidity);
    EXPECT_FALSE(client->SecurityOptions().IgnoreServerCertificateInsecurity);
    EXPECT_EQ(client->SecurityOptions().ServerName, "db1.example");
    ASSERT_NE(client->Storage(), nullptr);
    EXPECT_NE(dynamic_cast<THxMemoryStorage*>(client->Storage()), nullptr);
    EXPECT_EQ(client->CACertName(), "cacert1");
    EXPECT_EQ(client->CertName(), "cert2");
    auto certificate = client->Storage()->GetCertificates()->FindCertificate("cert2");
    ASSERT_NE(certificate, nullptr);
    EXPECT_TRUE(certificate->GetKey()->GetIsPrivate());

    // Only a client certificate: cert1.
    TSSLOptions only;
    only.SetCert(IOPeers().Path("db1.crt"));
    auto second = handler.CreateClient("db1", 1433, nullptr, nullptr, &only, ivIPv4);
    EXPECT_EQ(second->CertName(), "cert1");
    EXPECT_TRUE(second->CACertName().empty());

    // A wrong key password fails the build.
    ssl.SetKeyPassword("wrong");
    EXPECT_ANY_THROW(handler.CreateClient("db1", 1433, nullptr, nullptr, &ssl, ivIPv4));
}

// The handler's storage and names go to the client as they are; the files fill in
// only the names it left empty.
TEST(SSLIOHandler, ClientFromStorage) {
    REQUIRE_IO_HANDLER_PEERS();
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto root = THxCertificate::Create(TunnelInstance());
    root->ImportFromFile(IOPeers().Path("ca.crt"));
    root->SetName("root");
    storage.GetCertificates()->Add(root);
    {
        TSSLIOHandler handler(nullptr);
        handler.SetStorage(&storage);
        handler.SetCACertName("root");
        TSSLOptions ssl;
        ssl.SetCA(IOPeers().Path("sha1ca.crt"));
        ssl.SetCert(IOPeers().Path("db1.crt"));
        auto client = handler.CreateClient("db1", 1433, nullptr, nullptr, &ssl, ivIPv4);
        EXPECT_EQ(client->Storage(), &storage);
        EXPECT_EQ(client->CACertName(), "root");
        EXPECT_EQ(client->CertName(), "cert2");
        storage.GetCertificates()->Remove(storage.GetCertificates()->FindCertificate("cert2"));
    }
    // A storage freed before the handler is let go of.
    auto handler = std::make_unique<TSSLIOHandler>(nullptr);
    {
        THxMemoryStorage shortLived(nullptr, TunnelInstance());
        handler->SetStorage(&shortLived);
    }
    EXPECT_EQ(handler->Storage(), nullptr);
}

// A wallet: a folder (with or without its trailing separator, or a last part without
// extension) holds cwallet.sso; a file name with an extension is the wallet itself.
TEST(SSLIOHandler, WalletLocation) {
    TSSLIOHandler handler(nullptr);
    const struct {
        const char* Path;
        const char* Folder;
        const char* File;
    } cases[] = {{"/opt/w/", "/opt/w/", "cwallet.sso"},
                 {"/opt/w", "/opt/w", "cwallet.sso"},
                 {"/opt/w/my.sso", "/opt/w/", "my.sso"},
                 {"/opt/w.", "/opt/w.", "cwallet.sso"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        TSSLOptions ssl;
        ssl.SetWalletPath(c.Path);
        auto client = handler.CreateClient("db1", 1433, nullptr, nullptr, &ssl, ivIPv4);
        auto* wallet = dynamic_cast<TSsoFileStorage*>(client->Storage());
        ASSERT_NE(wallet, nullptr);
        EXPECT_EQ(wallet->Path(), c.Folder);
        EXPECT_EQ(wallet->FileName(), c.File);
        EXPECT_TRUE(client->CACertName().empty());
        EXPECT_TRUE(client->CertName().empty());
    }
}

// ServerCertDN against the subject "CN=db1; O=Example Org; S=Nord".
TEST(SSLIOHandler, ServerCertificateSubject) {
    REQUIRE_IO_HANDLER_PEERS();
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(IOPeers().Path("db1.crt"));
    ASSERT_EQ(certificate->GetSubjectName()->GetText(), "CN=db1; O=Example Org; S=Nord");
    const THxCertificateArray list{certificate};
    const struct {
        const char* Expected;
        bool Matches;
    } cases[] = {
        {"", true},
        {"CN=db1, O=Example Org, ST=Nord", true},
        {"ST=Nord, CN=db1, O=Example Org", true},
        {" O=Example Org ,S=Nord,CN=db1 ", true},
        {"CN=DB1, O=Example Org, ST=Nord", false},
        {"CN=db1, O=Example Org", false},
        {"CN=db1, O=Example Org, ST=Nord, C=DE", false},
        {"CN=db1; O=Example Org; S=Nord", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        THxCertificateStatusSet errors;
        errors.Include(csExpired);
        TSSLIOHandler::CheckServerCertificateSubject(c.Expected, certificate.get(), list, errors);
        EXPECT_EQ(errors.Has(csInvalidSubjectName), !c.Matches);
        // Nothing is taken away.
        EXPECT_TRUE(errors.Has(csExpired));
    }
    THxCertificateStatusSet errors;
    TSSLIOHandler::CheckServerCertificateSubject("CN=db1", nullptr, {}, errors);
    EXPECT_TRUE(errors.Has(csInvalidSubjectName));
}

// ---- openssl s_server

// The CA from a file: the host connected to must be on the certificate (another
// host's certificate is refused unless TrustServerCertificate); ServerName replaces the
// host in the check. Time-outs pass unchanged, 0 included.
TEST(SSLIOHandler, ServerCertificateAndHost) {
    REQUIRE_IO_HANDLER_PEERS();
    const int db1Port = FreePort();
    auto db1 = StartReverser(db1Port, "db1");
    ASSERT_NE(db1, nullptr);
    const int otherPort = FreePort();
    auto other = StartReverser(otherPort, "other");
    ASSERT_NE(other, nullptr);
    const struct {
        int Port;
        const char* Host;
        const char* ServerName;
        bool Trust;
        bool Passes;
    } cases[] = {
        {db1Port, "127.0.0.1", "", false, true},    {db1Port, "localhost", "", false, true},
        {otherPort, "127.0.0.1", "", false, false}, {otherPort, "localhost", "", false, false},
        {otherPort, "127.0.0.1", "", true, true},   {otherPort, "127.0.0.1", "other.test", false, true},
    };
    TSSLIOHandler handler(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Host) + ":" + std::to_string(c.Port) + " " + c.ServerName);
        TSSLOptions ssl;
        ssl.SetCA(IOPeers().Path("ca.crt"));
        ssl.SetServerName(c.ServerName);
        ssl.SetTrustServerCertificate(c.Trust);
        auto vio = NewVio(handler, c.Port, ssl, c.Host);
        const std::string error = ConnectError(*vio);
        if (!c.Passes) {
            EXPECT_NE(error, "");
            EXPECT_EQ(vio->Handle(), nullptr);
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_TRUE(vio->GetIsSecure());
        EXPECT_EQ(handler.CurrentClient(), vio->Handle());
        EXPECT_TRUE(handler.IsSecure());
        EXPECT_EQ(vio->GetTimeout(), 15);
        EXPECT_EQ(Reverse(*vio, "handler"), "reldnah\n");
        vio->SetTimeout(0);
        EXPECT_EQ(vio->GetTimeout(), 0);
        vio->Close();
        EXPECT_EQ(handler.CurrentClient(), nullptr);
    }
    // Without the CA the test root is not trusted.
    TSSLOptions none;
    auto vio = NewVio(handler, db1Port, none);
    EXPECT_NE(ConnectError(*vio), "");
}

// ServerCertDN: a matching subject passes, another fails; the user's handler sees the
// TLS handler as sender and the status already added, and may clear it.
TEST(SSLIOHandler, ServerCertDN) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "db1");
    ASSERT_NE(server, nullptr);
    TSSLIOHandler handler(nullptr);
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    ssl.SetServerCertDN("O=Example Org, ST=Nord, CN=db1");
    auto vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    EXPECT_EQ(Reverse(*vio, "dn"), "nd\n");
    vio->Close();

    ssl.SetServerCertDN("CN=DB1, O=Example Org, ST=Nord");
    vio = NewVio(handler, port, ssl);
    EXPECT_NE(ConnectError(*vio), "");

    TObject* sender = nullptr;
    bool sawSubject = false;
    handler.OnServerCertificateValidation = [&](TObject* s, THxCertificate*, const THxCertificateArray&,
                                                THxCertificateStatusSet& errors) {
        sender = s;
        sawSubject = errors.Has(csInvalidSubjectName);
        errors.Exclude(csInvalidSubjectName);
    };
    vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    EXPECT_EQ(sender, &handler);
    EXPECT_TRUE(sawSubject);
    EXPECT_EQ(Reverse(*vio, "cleared"), "deraelc\n");
}

// s_server -Verify 1 asks for a client certificate: the file with its encrypted key
// passes, none fails.
TEST(SSLIOHandler, ClientCertificateFromFiles) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "db1", {"-Verify", "1", "-CAfile", "ca.crt"});
    ASSERT_NE(server, nullptr);
    TSSLIOHandler handler(nullptr);
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    auto vio = NewVio(handler, port, ssl);
    const std::string refused = ConnectError(*vio);
    if (refused.empty()) {
        // The refusal can come after the client's last flight.
        EXPECT_NE(Reverse(*vio, "nocert"), "trecon\n");
    }
    ssl.SetCert(IOPeers().Path("client.crt"));
    ssl.SetKey(IOPeers().Path("client.key"));
    ssl.SetKeyPassword("client-secret");
    vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    EXPECT_EQ(Reverse(*vio, "cert"), "trec\n");
}

// The client certificate from a wallet folder: picked by its issuer, which the server
// names; the CA file joins the wallet's storage (in memory only). A wallet of the AES
// scheme stays refused, with its message.
TEST(SSLIOHandler, ClientCertificateFromAWallet) {
    REQUIRE_IO_HANDLER_PEERS();
    if (!std::filesystem::exists(IOPeers().Path("wallet/cwallet.sso")))
        GTEST_SKIP() << "no wallet: openssl's legacy provider (DES) is not installed";
    const int port = FreePort();
    auto server = StartReverser(port, "db1", {"-Verify", "1", "-CAfile", "ca.crt"});
    ASSERT_NE(server, nullptr);
    TSSLIOHandler handler(nullptr);
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    ssl.SetWalletPath(IOPeers().Path("wallet"));
    auto vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    auto* client = dynamic_cast<THxSSLClient*>(vio->Handle());
    ASSERT_NE(client, nullptr);
    EXPECT_NE(dynamic_cast<TSsoFileStorage*>(client->Storage()), nullptr);
    EXPECT_EQ(client->CACertName(), "cacert2");
    EXPECT_EQ(Reverse(*vio, "wallet"), "tellaw\n");
    vio->Close();

    ssl.SetWalletPath(IOPeers().Path("aeswallet/"));
    vio = NewVio(handler, port, ssl);
    const std::string refused = ConnectError(*vio);
    EXPECT_NE(refused.find("unsupported wallet scheme \"AES\""), std::string::npos) << refused;
}

// A chain signed with SHA-1 is refused although its CA is given, unless the user sets
// IgnoreServerCertificateInsecurity.
TEST(SSLIOHandler, Sha1ChainNeedsItsOwnFlag) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "sha1", {"-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_NE(server, nullptr);
    TSSLIOHandler handler(nullptr);
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("sha1ca.crt"));
    auto vio = NewVio(handler, port, ssl);
    const std::string error = ConnectError(*vio);
    EXPECT_NE(error, "");
    ssl.SetIgnoreServerCertificateInsecurity(true);
    vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    EXPECT_EQ(Reverse(*vio, "sha1"), "1ahs\n");
}

// A read that waits out its time-out reports it as the TCP transport does and keeps
// the session; a peer that goes away reads as the end of the stream.
TEST(SSLIOHandler, TimeOutAndClose) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "db1");
    ASSERT_NE(server, nullptr);
    TSSLIOHandler handler(nullptr);
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    auto vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    vio->SetTimeout(1);
    uint8_t byte = 0;
    EXPECT_FALSE(vio->WaitForData(100));
    EXPECT_EQ(vio->ReadNoWait(&byte, 0, 1), 0);
    EXPECT_EQ(vio->LastError(), EAGAIN);
    EXPECT_NE(vio->LastErrorMessage().find("Error on data reading"), std::string::npos);
    vio->SetTimeout(15);
    EXPECT_EQ(Reverse(*vio, "later"), "retal\n");
    // -1 waits until the reply is there.
    ASSERT_EQ(vio->Write(reinterpret_cast<const uint8_t*>("w\n"), 0, 2), 2);
    EXPECT_TRUE(vio->WaitForData(-1));
    uint8_t reply[2] = {};
    EXPECT_EQ(vio->Read(reply, 0, 2), 2);
    server.reset();
    EXPECT_EQ(vio->ReadNoWait(&byte, 0, 1), 0);
    EXPECT_NE(vio->LastError(), EAGAIN);
}

// ---- over an internal I/O handler

// A plain TCP handler standing in for the SSH one: its handle is the TCP transport.
class TTcpIOHandler : public TQvIOHandler {
public:
    TTcpIOHandler() : TQvIOHandler(nullptr) {}
    bool FailConnect = false;
    int Connects = 0;

    std::unique_ptr<TObject> Connect(const std::string& host, int32_t port, const THttpOptions*,
                                     const TProxyOptions*, const TSSLOptions*, const TSSHOptions*,
                                     TIPVersion ipVersion) override {
        ++Connects;
        if (FailConnect)
            throw SocketException("internal connect refused", ECONNREFUSED);
        std::unique_ptr<TQvVioTcp> tcp = TQvVioTcp::Create(nullptr, "", host, port, ipVersion);
        tcp->SetTimeout(15);
        tcp->Connect();
        return tcp;
    }
    void Disconnect(TObject* handle) override { Tcp(handle)->Close(); }
    int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override {
        TQvVioTcp* tcp = Tcp(handle);
        const int32_t n = tcp->ReadNoWait(buffer, offset, count);
        if (n <= 0 && tcp->LastError() != 0)
            throw SocketException(tcp->LastErrorMessage(), tcp->LastError());
        return n;
    }
    int32_t Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) override {
        return Tcp(handle)->Write(buffer, offset, count);
    }
    bool WaitForData(TObject* handle, int32_t timeoutMs) override {
        return Tcp(handle)->WaitForData(timeoutMs);
    }
    int32_t GetTimeout(TObject* handle) override { return Tcp(handle)->GetTimeout(); }
    void SetTimeout(TObject* handle, int32_t value) override { Tcp(handle)->SetTimeout(value); }
    void Shutdown(TObject* handle) override { Tcp(handle)->Shutdown(); }

private:
    static TQvVioTcp* Tcp(TObject* handle) { return static_cast<TQvVioTcp*>(handle); }
};

// TLS over the internal handler's stream: records go through it both ways, its
// time-out is the read's, and the internal transport goes with the disconnect.
TEST(SSLIOHandler, OverInternalHandler) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "db1");
    ASSERT_NE(server, nullptr);
    auto internal = std::make_unique<TTcpIOHandler>();
    TSSLIOHandler handler(nullptr);
    handler.SetInternalIOHandler(internal.get());
    TSSLOptions ssl;
    ssl.SetCA(IOPeers().Path("ca.crt"));
    auto vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    ASSERT_NE(handler.InternalVio(), nullptr);
    EXPECT_EQ(internal->Connects, 1);
    EXPECT_TRUE(vio->GetIsSecure());
    EXPECT_EQ(Reverse(*vio, "inside"), "edisni\n");
    EXPECT_EQ(handler.InternalVio()->GetTimeout(), 15);

    vio->SetTimeout(1);
    EXPECT_EQ(handler.InternalVio()->GetTimeout(), 1);
    EXPECT_FALSE(vio->WaitForData(100));
    uint8_t byte = 0;
    EXPECT_EQ(vio->ReadNoWait(&byte, 0, 1), 0);
    EXPECT_EQ(vio->LastError(), EAGAIN);
    vio->SetTimeout(15);
    const std::string line = "waited\n";
    ASSERT_EQ(vio->Write(reinterpret_cast<const uint8_t*>(line.data()), 0, 7), 7);
    EXPECT_TRUE(vio->WaitForData(10000));
    std::string in(7, '\0');
    EXPECT_EQ(vio->Read(reinterpret_cast<uint8_t*>(in.data()), 0, 7), 7);
    EXPECT_EQ(in, "detiaw\n");

    vio->Close();
    EXPECT_EQ(handler.InternalVio(), nullptr);
    EXPECT_EQ(handler.InternalIOHandler(), internal.get());

    // The internal handler freed first: the TLS handler lets go of it.
    vio = NewVio(handler, port, ssl);
    ASSERT_EQ(ConnectError(*vio), "");
    vio.reset();
    internal.reset();
    EXPECT_EQ(handler.InternalIOHandler(), nullptr);
    EXPECT_EQ(handler.InternalVio(), nullptr);
}

// A failed internal connect frees only the handler's transport over it: the internal
// handler stays set and stays its owner's to free (under ASan a second free of it
// would end the program).
TEST(SSLIOHandler, FailedInternalConnectLeavesTheInternalHandler) {
    auto internal = std::make_unique<TTcpIOHandler>();
    internal->FailConnect = true;
    TSSLIOHandler handler(nullptr);
    handler.SetInternalIOHandler(internal.get());
    TSSLOptions ssl;
    TQvVioHandler vio("127.0.0.1", 1, &handler, nullptr, nullptr, &ssl, nullptr, ivIPv4);
    EXPECT_THROW(vio.Connect(), SocketException);
    EXPECT_EQ(internal->Connects, 1);
    EXPECT_EQ(handler.InternalIOHandler(), internal.get());
    EXPECT_EQ(handler.InternalVio(), nullptr);
    EXPECT_EQ(vio.Handle(), nullptr);
    EXPECT_THROW(vio.Connect(), SocketException);
    EXPECT_EQ(internal->Connects, 2);
    internal.reset();
    EXPECT_EQ(handler.InternalIOHandler(), nullptr);
}

// A reader waiting on the handle wakes when another thread shuts the handle down (the
// TDS layer ends its background reader so), over the handler's own transport and over
// the internal handler's; the read then reports the end of the stream, not a time-out.
// The read's own time-out is a minute: the bound only guards against a hang.
TEST(SSLIOHandler, ShutdownWakesAWaitingReader) {
    REQUIRE_IO_HANDLER_PEERS();
    const int port = FreePort();
    auto server = StartReverser(port, "db1");
    ASSERT_NE(server, nullptr);
    TTcpIOHandler internal;
    for (const bool overInternal : {false, true}) {
        SCOPED_TRACE(overInternal ? "over the internal handler" : "over its own transport");
        TSSLIOHandler handler(nullptr);
        if (overInternal)
            handler.SetInternalIOHandler(&internal);
        TSSLOptions ssl;
        ssl.SetCA(IOPeers().Path("ca.crt"));
        auto vio = NewVio(handler, port, ssl);
        ASSERT_EQ(ConnectError(*vio), "");
        EXPECT_EQ(Reverse(*vio, "awake"), "ekawa\n");
        vio->SetTimeout(60);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            vio->Shutdown();
        });
        const auto start = std::chrono::steady_clock::now();
        uint8_t byte = 0;
        EXPECT_EQ(vio->ReadNoWait(&byte, 0, 1), 0);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_NE(vio->LastError(), EAGAIN) << vio->LastErrorMessage();
        vio->Close();
    }
}

} // namespace ssl_io_handler_test
} // namespace tessaly
