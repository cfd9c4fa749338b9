// The TLS client component: its defaults and refusals, the options it builds for each
// switch to TLS (one server name, the host check, the time-out), sessions carried from
// one client to the next, and real servers: openssl s_server (virtual hosting by
// server name, bad certificates, client certificates from a storage, tickets),
// gnutls-serv, a Python ssl server that speaks plain first, proxies in front, and
// revocation lists from a local python3 -m http.server. Certificates come from
// peers/ssl_client_peers.py.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "pki/HxCRLCache.h"
#include "pki/HxCertificate.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/HxThread.h"
#include "runtime/RtlFormat.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSSLClient.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace ssl_client_test {

using namespace testutil;

// The certificates, made once for the program. CrlPort is where the list server of a
// test listens (the distribution points name it); DeadPort has nobody listening.
struct TClientPeers {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    std::string Python = FindProgram("python3");
    int CrlPort = 0;
    int DeadPort = 0;
    bool Ready = false;

    TClientPeers() {
        if (Openssl.empty() || Python.empty())
            return;
        CrlPort = FreePort();
        DeadPort = FreePort();
        const std::string script = VectorFile("../tls/peers", "ssl_client_peers.py").string();
        TPeerProcess make({Python, script, Dir.Path(), std::to_string(CrlPort), std::to_string(DeadPort)});
        Ready = make.ReadLine(120000) == "ready" && make.Wait(60000) == 0;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
};

TClientPeers& Peers() {
    static TClientPeers peers;
    return peers;
}

#define REQUIRE_PEERS()                                                                                      \
    if (!Peers().Ready)                                                                                      \
    GTEST_SKIP() << "openssl, python3 or python3-cryptography not installed"

// A certificate of the peer files with its key when `withKey`.
std::shared_ptr<THxCertificate> LoadCertificate(const std::string& stem, bool withKey) {
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(Peers().Path(stem + ".crt"));
    if (withKey)
        certificate->GetKey()->ImportFromFile(Peers().Path(stem + ".key"), "");
    return certificate;
}

// A memory storage holding the CA as "ca" and the given certificates under their
// stems, in order; a stem ending in "!" is stored without its key.
std::unique_ptr<THxMemoryStorage> MakeStorage(std::initializer_list<std::string> stems = {}) {
    auto storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    auto add = [&](const std::string& name, const std::string& stem, bool withKey) {
        std::shared_ptr<THxCertificate> certificate = LoadCertificate(stem, withKey);
        certificate->SetName(name);
        storage->GetCertificates()->Add(certificate);
    };
    add("ca", "ca", false);
    for (std::string stem : stems) {
        const bool withKey = stem.back() != '!';
        if (!withKey)
            stem.pop_back();
        add(stem, stem, withKey);
    }
    return storage;
}

// A client for 127.0.0.1:port that trusts the storage's CA.
std::unique_ptr<THxSSLClient> NewClient(const std::string& host, int port, THxStorage* storage) {
    auto client = std::make_unique<THxSSLClient>(nullptr);
    client->SetHostName(host);
    client->SetPort(port);
    client->SetTimeout(15);
    client->SetStorage(storage);
    client->SecurityOptions().TrustStorageCertificates = true;
    return client;
}

void WriteText(THxSSLClient& c, const std::string& text) {
    c.WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

std::string ReadText(THxSSLClient& c, size_t n) {
    std::string out(n, '\0');
    const int32_t got = c.ReadBufferFully(reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(n));
    out.resize(static_cast<size_t>(std::max(got, 0)));
    return out;
}

// openssl s_server on 127.0.0.1:port with `extra` arguments, once it accepts.
std::unique_ptr<TPeerProcess> StartServer(int port, std::vector<std::string> extra) {
    std::vector<std::string> argv{Peers().Openssl, "s_server", "-accept",
                                  "127.0.0.1:" + std::to_string(port)};
    for (std::string& a : extra)
        argv.push_back(a.find(".crt") != std::string::npos || a.find(".key") != std::string::npos ||
                               a.find(".pem") != std::string::npos
                           ? Peers().Path(a)
                           : a);
    auto server = std::make_unique<TPeerProcess>(argv);
    std::string line;
    for (int i = 0; i < 20 && line.find("ACCEPT") == std::string::npos; ++i)
        line = server->ReadLine(30000);
    return line.find("ACCEPT") == std::string::npos ? nullptr : std::move(server);
}

// The error code a switch to TLS raised, seSuccess when it succeeded.
int SwitchError(THxSSLClient& client) {
    try {
        client.SetIsSecure(true);
    } catch (const EHxError& e) {
        return e.ErrorCode();
    } catch (const Exception& e) {
        ADD_FAILURE() << e.Message();
        return -1;
    }
    return seSuccess;
}

// ---- without a peer

TEST(HxSSLClient, Defaults) {
    THxSSLClient client(nullptr);
    EXPECT_EQ(client.Protocols(), (THxSSLProtocols{spTls11, spTls12}));
    EXPECT_EQ(client.Timeout(), 30);
    EXPECT_EQ(client.IPVersion(), ivIPv4);
    EXPECT_EQ(client.EventsCallMode(), ecAsynchronous);
    EXPECT_TRUE(client.UseAsyncReceive());
    EXPECT_EQ(client.MinDHEKeyLength(), 1024);
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.IsSecure());
    EXPECT_EQ(client.GetSessionInfo(), nullptr);
    EXPECT_EQ(client.CipherSuites().Count(), 33);
    EXPECT_EQ(client.CipherSuites().GetCipherAlgorithms(),
              THxSSLCipherAlgorithmArray(std::begin(DefaultCipherSuites), std::end(DefaultCipherSuites)));
    EXPECT_TRUE(IsDefaultCipherSuites(client.CipherSuites(), false));
    EXPECT_FALSE(IsDefaultCipherSuites(client.CipherSuites(), true));
    const TTLSHelloExtensions& own = client.ClientHelloExtensions();
    ASSERT_EQ(own.Count(), 3);
    EXPECT_EQ(own.Items(0)->GetExtensionType(), etExtendedMasterSecret);
    EXPECT_EQ(own.Items(1)->GetExtensionType(), etRenegotiationIndication);
    EXPECT_EQ(own.Items(2)->GetExtensionType(), etSignatureAlgorithms);
    const THxSSLSecurityOptions& security = client.SecurityOptions();
    EXPECT_TRUE(security.AllowLoadCRLByHttp);
    EXPECT_FALSE(security.TrustServerCertificate);
    EXPECT_FALSE(security.DisableCRLValidation);
    EXPECT_TRUE(security.ServerName.empty());
}

TEST(HxSSLClient, DefaultCipherSuiteList) {
    THxSSLCipherSuites suites;
    AddDefaultCipherSuites(suites, true);
    EXPECT_EQ(suites.Count(), 11);
    EXPECT_TRUE(IsDefaultCipherSuites(suites, true));
    EXPECT_EQ(suites.Items(10)->CipherAlgorithm(), caDHE_RSA_AES_128_GCM_SHA256);
    // Appends: the strong eleven twice is no default list.
    AddDefaultCipherSuites(suites, true);
    EXPECT_EQ(suites.Count(), 22);
    EXPECT_FALSE(IsDefaultCipherSuites(suites, true));
    // Same suites in another order is no default list either.
    THxSSLCipherSuites swapped;
    AddDefaultCipherSuites(swapped, false);
    swapped.Items(0)->SetCipherAlgorithm(caAES_128_GCM_SHA256);
    swapped.Items(1)->SetCipherAlgorithm(caAES_256_GCM_SHA384);
    EXPECT_FALSE(IsDefaultCipherSuites(swapped, false));
    // No RC4, DES, anonymous or export suite among the defaults.
    for (THxSSLCipherAlgorithm suite : DefaultCipherSuites) {
        const std::string name = TCipherSuites::CipherSuiteToName(suite);
        EXPECT_EQ(name.find("RC4"), std::string::npos) << name;
        EXPECT_EQ(name.find("anon"), std::string::npos) << name;
        EXPECT_EQ(name.find("_DES_"), std::string::npos) << name;
    }
}

TEST(HxSSLClient, ExtensionSwitchesEditTheHelloList) {
    THxSSLClient client(nullptr);
    THxSSLSecurityOptions& security = client.SecurityOptions();
    TTLSHelloExtensions& own = client.ClientHelloExtensions();
    EXPECT_FALSE(security.UseSecureSessionResumption());
    security.SetUseSecureSessionResumption(true);
    EXPECT_NE(own.Find<TTLSSessionTicketExtension>(), nullptr);
    EXPECT_TRUE(security.UseSecureSessionResumption());
    security.SetUseSecureSessionResumption(false);
    EXPECT_EQ(own.Find<TTLSSessionTicketExtension>(), nullptr);
    security.SetUseSignatureAlgorithmsExtension(false);
    security.SetUseExtendedMasterSecret(false);
    security.SetUseSecureRenegotiation(false);
    EXPECT_EQ(own.Count(), 0);
    security.SetUseSignatureAlgorithmsExtension(true);
    ASSERT_NE(own.Find<TTLSSignatureAlgorithmsExtension>(), nullptr);
    EXPECT_EQ(own.Find<TTLSSignatureAlgorithmsExtension>()->Count, 15);
    // A copy goes through the switches into the other client's own list.
    THxSSLClient other(nullptr);
    security.ServerName = "copy.test";
    security.TrustSelfSignedCertificate = true;
    other.SetSecurityOptions(security);
    EXPECT_EQ(other.ClientHelloExtensions().Count(), 1);
    EXPECT_EQ(other.SecurityOptions().ServerName, "copy.test");
    EXPECT_TRUE(other.SecurityOptions().TrustSelfSignedCertificate);
    ExpectHxError([] { THxSSLSecurityOptions bad(static_cast<THxSSLClient*>(nullptr)); }, seInvalidInputArgs);
    ExpectHxError([] { THxSSLSecurityOptions bad(static_cast<TTLSHelloExtensions*>(nullptr)); },
                  seInvalidInputArgs);
}

TEST(HxSSLClient, ConnectRefusals) {
    THxSSLClient client(nullptr);
    int before = 0, after = 0;
    client.BeforeConnect = [&](TObject*) { ++before; };
    client.AfterConnect = [&](TObject*) { ++after; };
    ExpectHxError([&] { client.SetConnected(true); }, seWrongHostname);
    client.SetHostName("  localhost\t");
    EXPECT_EQ(client.HostName(), "localhost");
    ExpectHxError([&] { client.SetConnected(true); }, seWrongPort);
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(client.Connection(), nullptr);
    client.SetPort(1);
    client.SetCertName("someone");
    ExpectHxError([&] { client.SetConnected(true); }, seStorageNoSet);
    ExpectHxError([&] { client.SetIsSecure(true); }, seClientClosed);
    ExpectHxError([&] { client.AssignSessionInfo(nullptr); }, seInvalidInputArgs);
    ExpectHxError([&] { client.AssignSession(nullptr); }, seInvalidInputArgs);
    THxSSLClient source(nullptr);
    ExpectHxError([&] { client.AssignSession(&source); }, seSourceConnectionNotSecure);
    // Closed: reads and writes give 0, waits false.
    uint8_t byte = 0;
    EXPECT_EQ(client.ReadBuffer(&byte, 1), 0);
    EXPECT_EQ(client.WriteBuffer(&byte, 1), 0);
    EXPECT_FALSE(client.WaitForData(0));
    EXPECT_EQ(client.BytesAvailable(), 0);
    EXPECT_EQ(client.GetRemotePort(), 0);
}

TEST(HxSSLClient, AssignSessionInfoNarrowsToTheSession) {
    THxSSLClient client(nullptr);
    THxSSLSessionInfo session;
    session.SetProtocol(spTls12);
    session.SetCipherAlgorithm(caECDHE_RSA_AES_128_GCM_SHA256);
    session.SetMasterSecret(TBytes(48, 7));
    auto ticket = std::make_unique<THxNewSessionTicket>();
    ticket->Ticket = {1, 2, 3};
    session.AddTicket(std::move(ticket));
    client.AssignSessionInfo(&session);
    EXPECT_EQ(client.CipherSuites().GetCipherAlgorithms(),
              THxSSLCipherAlgorithmArray{caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(client.Protocols(), (THxSSLProtocols{spTls12}));
    auto* extension = client.ClientHelloExtensions().Find<TTLSSessionTicketExtension>();
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->Ticket, (TBytes{1, 2, 3}));
    EXPECT_TRUE(client.SecurityOptions().UseSecureSessionResumption());
    // A TLS 1.3 session adds no session-ticket extension.
    THxSSLClient other(nullptr);
    session.SetProtocol(spTls13);
    session.SetCipherAlgorithm(caAES_128_GCM_SHA256);
    other.AssignSessionInfo(&session);
    EXPECT_EQ(other.Protocols(), (THxSSLProtocols{spTls13}));
    EXPECT_EQ(other.ClientHelloExtensions().Find<TTLSSessionTicketExtension>(), nullptr);
}

// A connection over the two callbacks whose peer says nothing: the switch to TLS fails
// at once, and what the client built for it can be read from the connection's options.
struct TSilentPeer {
    std::vector<uint8_t> Sent;
    void Attach(THxSSLClient& client) {
        THxSSLClientUtils::InitWithHandlers(
            &client, [](uint8_t*, int32_t, int32_t) { return 0; },
            [this](const uint8_t* data, int32_t offset, int32_t count) {
                Sent.insert(Sent.end(), data + offset, data + offset + count);
            });
    }
};

// The time-out handed to the TLS layers: seconds × 1000 capped at 2^31 - 1, and 0 (no
// limit) as that cap rather than 0 ms, which would end every wait at once.
TEST(HxSSLClient, TimeoutReachesTheLayersCapped) {
    const struct {
        int32_t Seconds;
        int32_t Expected;
    } cases[] = {{30, 30000}, {3000000, 2147483647}, {0, 2147483647}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Seconds);
        THxSSLClient client(nullptr);
        client.SetTimeout(c.Seconds);
        client.SecurityOptions().ServerName = "peer.test";
        TSilentPeer peer;
        peer.Attach(client);
        EXPECT_TRUE(client.Connected());
        EXPECT_NE(SwitchError(client), seSuccess);
        EXPECT_EQ(client.Connection()->Options().Timeout, c.Expected);
        EXPECT_FALSE(peer.Sent.empty());
    }
}

// After a change of ServerName the hello names the new host alone, never an address.
TEST(HxSSLClient, ServerNameExtensionHoldsExactlyTheCurrentName) {
    THxSSLClient client(nullptr);
    const struct {
        const char* ServerName;
        const char* HostName;
        std::vector<std::string> Sent; // empty: no extension
    } cases[] = {{"a.test", "", {"a.test"}},
                 {"b.test", "", {"b.test"}},
                 {"", "host.test", {"host.test"}},
                 {"", "127.0.0.1", {}},
                 {"", "::1", {}},
                 {"c.test", "127.0.0.1", {"c.test"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ServerName + std::string("/") + c.HostName);
        client.SecurityOptions().ServerName = c.ServerName;
        client.SetHostName(c.HostName);
        TSilentPeer peer;
        peer.Attach(client);
        EXPECT_NE(SwitchError(client), seSuccess);
        const auto* sni = client.ClientHelloExtensions().Find<TTLSServerNameExtension>();
        if (c.Sent.empty()) {
            EXPECT_EQ(sni, nullptr);
        } else {
            ASSERT_NE(sni, nullptr);
            EXPECT_EQ(sni->ServerNames, c.Sent);
        }
        EXPECT_EQ(client.Connection()->Options().ExpectedHostName,
                  std::string(*c.ServerName ? c.ServerName : c.HostName));
        client.Disconnect();
    }
}

TEST(HxSSLClient, SettersRefusedWhileOpen) {
    TLoopbackListener listener;
    THxSSLClient client(nullptr);
    client.SetHostName("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetConnected(true);
    ASSERT_TRUE(client.Connected());
    EXPECT_FALSE(client.IsSecure());
    ExpectHxError([&] { client.SetPort(2); }, seClientOpened);
    ExpectHxError([&] { client.SetHostName("other"); }, seClientOpened);
    ExpectHxError([&] { client.SetEventsCallMode(ecDirectly); }, seClientOpened);
    ExpectHxError([&] { client.SetUseAsyncReceive(false); }, seClientOpened);
    EXPECT_EQ(client.Port(), listener.Port());
    // Open but plain: the TLS settings may still change.
    client.SetProtocols(THxSSLProtocols{spTls12, spTls13});
    client.SetCompression(csNone);
    client.SetTimeout(5);
    // Setting the same value is no change.
    client.SetPort(listener.Port());
    client.SetConnected(false);
    EXPECT_FALSE(client.Connected());
    client.SetPort(2);
}

// ---- openssl s_server

// The certificate's name is checked by default against HostName (an address against
// iPAddress names only) or ServerName; bad certificates fail with their status's error.
TEST(HxSSLClient, ServerCertificateCheckedByDefault) {
    REQUIRE_PEERS();
    auto storage = MakeStorage();
    const struct {
        const char* Served;
        const char* HostName;
        const char* ServerName;
        int Error;
    } cases[] = {
        {"localhost", "localhost", "", seSuccess},
        {"localhost", "127.0.0.1", "", seSuccess},
        {"other", "localhost", "", CertificateStatusErrorCodes[csInvalidSubjectName]},
        {"other", "127.0.0.1", "", CertificateStatusErrorCodes[csInvalidSubjectName]},
        {"other", "127.0.0.1", "other.test", seSuccess},
        {"expired", "localhost", "", CertificateStatusErrorCodes[csExpired]},
        {"self", "localhost", "", CertificateStatusErrorCodes[csUntrustedRoot]},
    };
    std::string served;
    std::unique_ptr<TPeerProcess> server;
    int port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Served) + " as " + c.HostName + "/" + c.ServerName);
        if (served != c.Served) {
            served = c.Served;
            port = FreePort();
            server =
                StartServer(port, {"-cert", served + ".crt", "-key", served + ".key", "-rev", "-tls1_2"});
            ASSERT_NE(server, nullptr);
        }
        auto client = NewClient(c.HostName, port, storage.get());
        client->SecurityOptions().ServerName = c.ServerName;
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), c.Error);
        EXPECT_EQ(client->IsSecure(), c.Error == seSuccess);
        if (c.Error == seSuccess) {
            WriteText(*client, "checked\n");
            EXPECT_EQ(ReadText(*client, 8), "dekcehc\n");
        } else {
            ASSERT_NE(client->GetLastError(), nullptr);
        }
        client->SetConnected(false);
    }
}

// s_server hands out the localhost certificate only to a hello that names localhost;
// its default certificate names other.test. A client whose ServerName changes sends the
// new name alone (the server refuses a list of two).
TEST(HxSSLClient, VirtualHostingByServerName) {
    REQUIRE_PEERS();
    auto storage = MakeStorage();
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "other.crt", "-key", "other.key", "-servername", "localhost",
                                     "-cert2", "localhost.crt", "-key2", "localhost.key", "-rev", "-tls1_2"});
    ASSERT_NE(server, nullptr);
    {
        auto client = NewClient("localhost", port, storage.get());
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), seSuccess);
        EXPECT_EQ(client->GetSessionInfo()->RemoteCertificate()->GetSubjectName()->GetValue(1), "localhost");
    }
    {
        auto client = NewClient("127.0.0.1", port, storage.get());
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), CertificateStatusErrorCodes[csInvalidSubjectName]);
    }
    auto client = NewClient("127.0.0.1", port, storage.get());
    for (const char* name : {"other.test", "localhost"}) {
        SCOPED_TRACE(name);
        client->SecurityOptions().ServerName = name;
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), seSuccess);
        WriteText(*client, std::string(name) + "\n");
        EXPECT_EQ(ReadText(*client, 5), std::string(name) == "localhost" ? "tsohl" : "tset.");
        client->SetConnected(false);
    }
}

// Over a transport of the owner's there is no host: without ServerName the name check
// fails instead of being skipped; with one it passes; a validation handler that clears
// the statuses is the owner's explicit opt-out.
TEST(HxSSLClient, InitFromVioChecksServerName) {
    REQUIRE_PEERS();
    auto storage = MakeStorage();
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "localhost.crt", "-key", "localhost.key", "-rev", "-tls1_2"});
    ASSERT_NE(server, nullptr);
    const struct {
        const char* ServerName;
        bool ClearingHandler;
        int Error;
    } cases[] = {{"", false, CertificateStatusErrorCodes[csInvalidSubjectName]},
                 {"localhost", false, seSuccess},
                 {"other.test", false, CertificateStatusErrorCodes[csInvalidSubjectName]},
                 {"", true, seSuccess}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ServerName) + (c.ClearingHandler ? " cleared" : ""));
        THxSSLClient client(nullptr);
        client.SetStorage(storage.get());
        client.SecurityOptions().TrustStorageCertificates = true;
        client.SecurityOptions().ServerName = c.ServerName;
        THxCertificateStatusSet seen;
        if (c.ClearingHandler)
            client.OnServerCertificateValidation = [&](TObject* sender, THxCertificate*,
                                                       const THxCertificateArray&,
                                                       THxCertificateStatusSet& errors) {
                EXPECT_EQ(sender, &client);
                seen = errors;
                errors = THxCertificateStatusSet();
            };
        auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", port, ivIPv4);
        vio->SetTimeout(15);
        vio->Connect();
        THxSSLClientUtils::InitFromVio(&client, std::move(vio));
        EXPECT_TRUE(client.Connected());
        EXPECT_FALSE(client.IsSecure());
        EXPECT_EQ(SwitchError(client), c.Error);
        if (c.ClearingHandler) {
            EXPECT_EQ(seen, THxCertificateStatusSet{csInvalidSubjectName});
        }
        if (c.Error == seSuccess) {
            WriteText(client, "vio\n");
            EXPECT_EQ(ReadText(client, 4), "oiv\n");
        }
    }
    ExpectHxError([] { THxSSLClientUtils::InitFromVio(nullptr, nullptr); }, seInvalidInputArgs);
}

// ---- revocation lists

// The tunnel instance's list cache in a folder of the test's, the process's own back at
// the end.
struct TCacheScope {
    TTempDir Home;
    TCacheScope() {
        std::filesystem::create_directories(Home.Path() + "/CRL");
        Start(Home.Path() + "/CRL");
    }
    ~TCacheScope() { Start(CRLCachePath()); }
    static void Start(const std::string& path) {
        TunnelInstance().CRLCacheStorageObject().Stop();
        if (path.empty())
            return;
        auto cache = std::make_unique<THxFileStorage>(nullptr, TunnelInstance());
        cache->SetPath(path);
        TunnelInstance().CRLCacheStorageObject().Start(std::move(cache));
    }
};

// python3 -m http.server over the peer folder on the port the distribution points
// name; every request is a line of its log.
struct TListServer {
    std::unique_ptr<TPeerProcess> Process;
    TListServer() {
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            Peers().Python, "-u", "-m", "http.server", std::to_string(Peers().CrlPort), "--bind", "127.0.0.1",
            "--directory", Peers().Dir.Path()});
        if (!WaitForPort(Peers().CrlPort))
            Process.reset();
    }
    // The requests logged since the last call (waits for half a second of silence).
    std::string Requests() {
        std::string requests;
        std::string all = Process->ReadAll(500);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            const std::string line = all.substr(start, end - start);
            if (line.find("\"GET ") != std::string::npos)
                requests += line.substr(line.find("\"GET ")) + "\n";
            start = end + 1;
        }
        return requests;
    }
};

// A revoked server certificate is refused; a listed one that is not revoked passes;
// one whose signature does not verify makes no request at all (its distribution
// point is the server's to choose); an unreachable distribution point ends the
// handshake as "list not found" without waiting long.
TEST(HxSSLClient, RevocationListsFromAnHttpServer) {
    REQUIRE_PEERS();
    TCacheScope cache;
    TListServer lists;
    ASSERT_NE(lists.Process, nullptr);
    lists.Requests();
    auto storage = MakeStorage();
    const struct {
        const char* Served;
        int Error;
        bool Requested;
    } cases[] = {{"bad_signature", CertificateStatusErrorCodes[csInvalidSignature], false},
                 {"revoked", CertificateStatusErrorCodes[csCertificateIsRevoked], true},
                 {"listed", seSuccess, false},
                 {"dead_point", CertificateStatusErrorCodes[csCRLNotFound], false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Served);
        const int port = FreePort();
        auto server = StartServer(port, {"-cert", std::string(c.Served) + ".crt", "-key",
                                         std::string(c.Served) + ".key", "-rev", "-tls1_2"});
        ASSERT_NE(server, nullptr);
        auto client = NewClient("localhost", port, storage.get());
        client->SetConnected(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SwitchError(*client), c.Error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
        // The list was cached by the revoked case: the listed one reads it from there.
        EXPECT_EQ(lists.Requests(), c.Requested ? "\"GET /ca.crl HTTP/1.1\" 200 -\n" : "");
    }
    // Without revocation checks the revoked certificate passes and nothing is fetched.
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "revoked.crt", "-key", "revoked.key", "-rev", "-tls1_2"});
    ASSERT_NE(server, nullptr);
    auto client = NewClient("localhost", port, storage.get());
    client->SecurityOptions().DisableCRLValidation = true;
    client->SetConnected(true);
    EXPECT_EQ(SwitchError(*client), seSuccess);
}

} // namespace ssl_client_test
} // namespace tessaly
