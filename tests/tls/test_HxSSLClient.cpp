// The TLS client component: its defaults and refusals, its component stream, the
// options it builds for each switch to TLS (one server name, the host check, the
// time-out), sessions carried from one client to the next, and real servers: openssl
// s_server (virtual hosting by server name, bad certificates, client certificates from
// a storage, tickets), gnutls-serv, a Python ssl server that speaks plain first,
// proxies in front, and revocation lists from a local python3 -m http.server and a
// Python https server (peers/https_list_server.py). Certificates come from
// peers/ssl_client_peers.py.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "pki/HxCRLCache.h"
#include "pki/HxCertificate.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/HxThread.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlTypeInfo.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSSLClient.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace ssl_client_test {

using namespace testutil;

// The certificates, made once for the program. CrlPort is where the list server of a
// test listens (the distribution points name it), HttpsListPort the same over https;
// DeadPort has nobody listening.
struct TClientPeers {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    std::string Python = FindProgram("python3");
    int CrlPort = 0;
    int DeadPort = 0;
    int HttpsListPort = 0;
    bool Ready = false;

    TClientPeers() {
        if (Openssl.empty() || Python.empty())
            return;
        CrlPort = LongLivedPort();
        DeadPort = LongLivedPort();
        HttpsListPort = LongLivedPort();
        const std::string script = VectorFile("../tls/peers", "ssl_client_peers.py").string();
        TPeerProcess make({Python, script, Dir.Path(), std::to_string(CrlPort), std::to_string(DeadPort),
                           std::to_string(HttpsListPort)});
        Ready = make.ReadLine(120000) == "ready" && make.Wait(60000) == 0;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
};

TClientPeers& Peers() {
    static TClientPeers peers;
    return peers;
}

#define REQUIRE_CLIENT_PEERS()                                                                               \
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
// stems (or as NAME=STEM), in order; one ending in "!" is stored without its key.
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
        const size_t equals = stem.find('=');
        if (equals == std::string::npos)
            add(stem, stem, withKey);
        else
            add(stem.substr(0, equals), stem.substr(equals + 1), withKey);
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

// A copy takes the settings, not the events, the session or the connection.
TEST(HxSSLClient, AssignCopiesTheSettings) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSLClient source(nullptr);
    source.SetHostName("copy.test");
    source.SetPort(8443);
    source.SetTimeout(7);
    source.SetProtocols(THxSSLProtocols{spTls12, spTls13});
    source.CipherSuites().Clear();
    source.CipherSuites().Add()->SetCipherAlgorithm(caAES_128_GCM_SHA256);
    source.SetEventsCallMode(ecDirectly);
    source.SetStorage(&storage);
    source.SetCertName("mine");
    source.ProxyOptions().SetHostname("proxy.test");
    source.SecurityOptions().ServerName = "name.test";
    source.SecurityOptions().SetUseSecureSessionResumption(true);
    source.AfterConnect = [](TObject*) {};
    THxSSLClient copy(nullptr);
    copy.Assign(&source);
    EXPECT_EQ(copy.HostName(), "copy.test");
    EXPECT_EQ(copy.Port(), 8443);
    EXPECT_EQ(copy.Timeout(), 7);
    EXPECT_EQ(copy.Protocols(), (THxSSLProtocols{spTls12, spTls13}));
    EXPECT_EQ(copy.CipherSuites().GetCipherAlgorithms(), THxSSLCipherAlgorithmArray{caAES_128_GCM_SHA256});
    EXPECT_EQ(copy.EventsCallMode(), ecDirectly);
    EXPECT_EQ(copy.Storage(), &storage);
    EXPECT_EQ(copy.CertName(), "mine");
    EXPECT_EQ(copy.ProxyOptions().Hostname(), "proxy.test");
    EXPECT_EQ(copy.SecurityOptions().ServerName, "name.test");
    EXPECT_NE(copy.ClientHelloExtensions().Find<TTLSSessionTicketExtension>(), nullptr);
    EXPECT_FALSE(copy.AfterConnect);
    // The storage going away leaves neither client holding it.
    {
        THxMemoryStorage shortLived(nullptr, TunnelInstance());
        copy.SetStorage(&shortLived);
    }
    EXPECT_EQ(copy.Storage(), nullptr);
}

// A client streamed as a component: with its defaults it writes nothing; with every
// streamed setting changed it writes each once (the nested options as "Owner.Name"
// lines, the suites by name), no password or token, and a client the class registry
// makes reads it back equal, field for field.
TEST(HxSSLClient, AComponentStreamHoldsEveryChangedSetting) {
    THxSSLClient written(nullptr);
    EXPECT_EQ(WriteObjectProperties(&written), "");

    written.SetName("tls");
    written.SetTag(7);
    written.SetBindAddress("127.0.0.2");
    written.SetHostName("db.example.test");
    written.SetPort(1443);
    written.SetTimeout(45);
    written.SetIPVersion(ivIPBoth);
    THttpOptions& http = written.HttpOptions();
    http.SetEnabled(true);
    http.SetUrl("https://tunnel.example.test/t.php");
    http.SetUsername("tu");
    http.SetPassword("http-secret");
    http.SetToken("http-token");
    http.SetAuthenticationType(atBearerToken);
    http.SetTrustServerCertificate(true);
    TProxyOptions& proxy = written.ProxyOptions();
    proxy.SetHostname("proxy.example.test");
    proxy.SetPort(1080);
    proxy.SetUsername("pu");
    proxy.SetPassword("proxy-secret");
    proxy.SetSocksVersion(svSocks5);
    proxy.SetResolveDNS(false);
    proxy.SetUseSystemSettings(true);
    THxSSLSecurityOptions& security = written.SecurityOptions();
    security.AllowLoadCRLByHttp = false;
    security.DisableCRLValidation = true;
    security.IgnoreServerCertificateConstraints = true;
    security.IgnoreServerCertificateInsecurity = true;
    security.IgnoreServerCertificateValidity = true;
    security.TrustSelfSignedCertificate = true;
    security.TrustServerCertificate = true;
    security.TrustStorageCertificates = true;
    security.UseClientInitiatedRenegotiation = true;
    security.SetUseExtendedMasterSecret(false);
    security.SetUseSecureSessionResumption(true);
    security.SetUseSecureRenegotiation(false);
    security.SetUseSignatureAlgorithmsExtension(false);
    written.CipherSuites().Clear();
    written.CipherSuites().Add()->SetCipherAlgorithm(caECDHE_ECDSA_AES_128_GCM_SHA256);
    written.CipherSuites().Add()->SetCipherAlgorithm(caAES_128_GCM_SHA256);
    written.SetCompression(csAllowed);
    written.SetProtocols(THxSSLProtocols{spTls12, spTls13});
    written.SetDisableInsertEmptyFragment(true);
    written.SetDisableCloseSocketOnShutdownAlert(true);
    written.SetCertName("client");
    written.SetCACertName("root");
    written.SetEventsCallMode(ecDirectly);

    const std::string suites = TCipherSuites::CipherSuiteToName(caECDHE_ECDSA_AES_128_GCM_SHA256) + "," +
                               TCipherSuites::CipherSuiteToName(caAES_128_GCM_SHA256);
    const std::string text = WriteObjectProperties(&written);
    EXPECT_EQ(text,
              "Name=tls\r\nTag=7\r\nBindAddress=127.0.0.2\r\nHostName=db.example.test\r\nPort=1443\r\n"
              "Timeout=45\r\nIPVersion=ivIPBoth\r\nHttpOptions.Enabled=True\r\n"
              "HttpOptions.Url=https://tunnel.example.test/t.php\r\nHttpOptions.Username=tu\r\n"
              "HttpOptions.AuthenticationType=atBearerToken\r\nHttpOptions.TrustServerCertificate=True\r\n"
              "ProxyOptions.Hostname=proxy.example.test\r\nProxyOptions.Port=1080\r\n"
              "ProxyOptions.Username=pu\r\nProxyOptions.SocksVersion=svSocks5\r\n"
              "ProxyOptions.ResolveDNS=False\r\nProxyOptions.UseSystemSettings=True\r\n"
              "SecurityOptions.AllowLoadCRLByHttp=False\r\nSecurityOptions.DisableCRLValidation=True\r\n"
              "SecurityOptions.IgnoreServerCertificateConstraints=True\r\n"
              "SecurityOptions.IgnoreServerCertificateInsecurity=True\r\n"
              "SecurityOptions.IgnoreServerCertificateValidity=True\r\n"
              "SecurityOptions.TrustSelfSignedCertificate=True\r\n"
              "SecurityOptions.TrustServerCertificate=True\r\n"
              "SecurityOptions.TrustStorageCertificates=True\r\n"
              "SecurityOptions.UseClientInitiatedRenegotiation=True\r\n"
              "SecurityOptions.UseExtendedMasterSecret=False\r\n"
              "SecurityOptions.UseSecureSessionResumption=True\r\n"
              "SecurityOptions.UseSecureRenegotiation=False\r\n"
              "SecurityOptions.UseSignatureAlgorithmsExtension=False\r\n"
              "Compression=csAllowed\r\nProtocols=[spTls12,spTls13]\r\n"
              "DisableInsertEmptyFragment=True\r\nDisableCloseSocketOnShutdownAlert=True\r\n"
              "CertName=client\r\nCACertName=root\r\nEventsCallMode=ecDirectly\r\n"
              "CipherSuites=" +
                  suites + "\r\n");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("token"), std::string::npos);

    std::unique_ptr<TObject> made = FindClassInfo("THxSSLClient")->Create();
    auto* read = dynamic_cast<THxSSLClient*>(made.get());
    ASSERT_NE(read, nullptr);
    ReadObjectProperties(read, text);
    EXPECT_EQ(WriteObjectProperties(read), text);
    EXPECT_EQ(read->Name(), "tls");
    EXPECT_EQ(read->Tag(), 7);
    EXPECT_EQ(read->BindAddress(), written.BindAddress());
    EXPECT_EQ(read->HostName(), written.HostName());
    EXPECT_EQ(read->Port(), 1443);
    EXPECT_EQ(read->Timeout(), 45);
    EXPECT_EQ(read->IPVersion(), ivIPBoth);
    EXPECT_TRUE(read->HttpOptions().Enabled());
    EXPECT_EQ(read->HttpOptions().Url(), http.Url());
    EXPECT_EQ(read->HttpOptions().Username(), "tu");
    EXPECT_EQ(read->HttpOptions().Password(), "");
    EXPECT_EQ(read->HttpOptions().Token(), "");
    EXPECT_EQ(read->HttpOptions().AuthenticationType(), atBearerToken);
    EXPECT_TRUE(read->HttpOptions().TrustServerCertificate());
    EXPECT_EQ(read->HttpOptions().GetProxyOptions(), &read->ProxyOptions());
    EXPECT_EQ(read->ProxyOptions().Hostname(), proxy.Hostname());
    EXPECT_EQ(read->ProxyOptions().Port(), 1080);
    EXPECT_EQ(read->ProxyOptions().Username(), "pu");
    EXPECT_EQ(read->ProxyOptions().Password(), "");
    EXPECT_EQ(read->ProxyOptions().SocksVersion(), svSocks5);
    EXPECT_FALSE(read->ProxyOptions().ResolveDNS());
    EXPECT_TRUE(read->ProxyOptions().UseSystemSettings());
    const THxSSLSecurityOptions& back = read->SecurityOptions();
    EXPECT_FALSE(back.AllowLoadCRLByHttp);
    EXPECT_TRUE(back.DisableCRLValidation);
    EXPECT_TRUE(back.IgnoreServerCertificateConstraints);
    EXPECT_TRUE(back.IgnoreServerCertificateInsecurity);
    EXPECT_TRUE(back.IgnoreServerCertificateValidity);
    EXPECT_TRUE(back.TrustSelfSignedCertificate);
    EXPECT_TRUE(back.TrustServerCertificate);
    EXPECT_TRUE(back.TrustStorageCertificates);
    EXPECT_TRUE(back.UseClientInitiatedRenegotiation);
    EXPECT_FALSE(back.UseExtendedMasterSecret());
    EXPECT_TRUE(back.UseSecureSessionResumption());
    EXPECT_FALSE(back.UseSecureRenegotiation());
    EXPECT_FALSE(back.UseSignatureAlgorithmsExtension());
    EXPECT_EQ(read->ClientHelloExtensions().Count(), 1);
    EXPECT_EQ(read->CipherSuites().GetCipherAlgorithms(), written.CipherSuites().GetCipherAlgorithms());
    EXPECT_EQ(read->Compression(), csAllowed);
    EXPECT_EQ(read->Protocols(), (THxSSLProtocols{spTls12, spTls13}));
    EXPECT_TRUE(read->DisableInsertEmptyFragment());
    EXPECT_TRUE(read->DisableCloseSocketOnShutdownAlert());
    EXPECT_EQ(read->CertName(), "client");
    EXPECT_EQ(read->CACertName(), "root");
    EXPECT_EQ(read->EventsCallMode(), ecDirectly);
    EXPECT_FALSE(read->Connected());

    // The default suites in another order are no default list; an empty list is
    // written empty. A name that is no suite is refused and the list stays.
    THxSSLClient swapped(nullptr);
    swapped.CipherSuites().Items(0)->SetCipherAlgorithm(caAES_128_GCM_SHA256);
    swapped.CipherSuites().Items(1)->SetCipherAlgorithm(caAES_256_GCM_SHA384);
    THxSSLClient readSwapped(nullptr);
    ReadObjectProperties(&readSwapped, WriteObjectProperties(&swapped));
    EXPECT_EQ(readSwapped.CipherSuites().GetCipherAlgorithms(), swapped.CipherSuites().GetCipherAlgorithms());
    THxSSLClient none(nullptr);
    none.CipherSuites().Clear();
    EXPECT_EQ(WriteObjectProperties(&none), "CipherSuites=\r\n");
    ReadObjectProperties(&readSwapped, "CipherSuites=\r\n");
    EXPECT_EQ(readSwapped.CipherSuites().Count(), 0);
    EXPECT_THROW(ReadObjectProperties(read, "CipherSuites=" + suites + ",NO_SUCH_SUITE\r\n"), EHxError);
    EXPECT_EQ(read->CipherSuites().GetCipherAlgorithms(), written.CipherSuites().GetCipherAlgorithms());
}

// The HTTP clients' options object: its settings, and its hello extensions assigned to
// the client's own extension of the same class.
TEST(HxSSLClient, AssignClientOptionsTakesTheOptions) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSLClientOptions options(nullptr);
    options.Protocols = THxSSLProtocols{spTls13};
    options.SetStorage(&storage);
    options.ClientCertificateName = "client";
    options.CACertificateName = "root";
    options.TrustServerCertificate = true;
    options.DisableCRLValidation = true;
    options.ServerName = "options.test";
    options.UseSecureSessionResumption = true;
    auto* sni = new TTLSServerNameExtension();
    sni->ServerNames = {"ignored.test"};
    options.HelloExtensions().Add(sni);
    auto* algorithms = new TTLSSignatureAlgorithmsExtension();
    algorithms->Add(ssEd25519);
    options.HelloExtensions().Add(algorithms);
    THxSSLClientOptions copied(nullptr);
    copied.Assign(&options);
    EXPECT_EQ(copied.HelloExtensions().Count(), 2);
    EXPECT_EQ(copied.ServerName, "options.test");

    THxSSLClient client(nullptr);
    client.AssignClientOptions(copied);
    EXPECT_EQ(client.Protocols(), THxSSLProtocols{spTls13});
    EXPECT_EQ(client.Storage(), &storage);
    EXPECT_EQ(client.CertName(), "client");
    EXPECT_EQ(client.CACertName(), "root");
    EXPECT_TRUE(client.SecurityOptions().TrustServerCertificate);
    EXPECT_TRUE(client.SecurityOptions().DisableCRLValidation);
    EXPECT_EQ(client.SecurityOptions().ServerName, "options.test");
    EXPECT_TRUE(client.SecurityOptions().UseSecureSessionResumption());
    const auto* own = client.ClientHelloExtensions().Find<TTLSSignatureAlgorithmsExtension>();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Count, 1);
    EXPECT_EQ(client.ClientHelloExtensions().Count(), 5);
    client.SetStorage(nullptr);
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
    REQUIRE_CLIENT_PEERS();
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

// A server sending its certificate and the intermediate that issued it, checked
// against a trust file: the root and the intermediate in either order take the chain
// (the intermediate in the file is an anchor, and so is the root above it), over TLS
// 1.2 and 1.3; the root alone takes it too, another CA's file does not.
TEST(HxSSLClient, TrustFileOfRootAndIntermediateTakesTheChain) {
    REQUIRE_CLIENT_PEERS();
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "int_localhost.crt", "-key", "int_localhost.key", "-cert_chain",
                                     "intermediate.crt", "-rev"});
    ASSERT_NE(server, nullptr);
    const struct {
        const char* TrustFile;
        THxSSLProtocol Version;
        bool Accepted;
    } cases[] = {
        {"root_intermediate.pem", spTls12, true},
        {"intermediate_root.pem", spTls12, true},
        {"root_intermediate.pem", spTls13, true},
        {"intermediate_root.pem", spTls13, true},
        {"ca.crt", spTls13, true},
        {"other_ca.crt", spTls12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.TrustFile) + (c.Version == spTls13 ? " TLS 1.3" : " TLS 1.2"));
        THxMemoryStorage storage(nullptr, TunnelInstance());
        storage.ImportCertificates(Peers().Path(c.TrustFile), "trusted");
        auto client = NewClient("localhost", port, &storage);
        client->SetProtocols(THxSSLProtocols{c.Version});
        client->SetConnected(true);
        const int error = SwitchError(*client);
        if (c.Accepted) {
            EXPECT_EQ(error, seSuccess);
            ASSERT_NE(client->GetSessionInfo(), nullptr);
            EXPECT_EQ(client->GetSessionInfo()->Protocol(), c.Version);
            WriteText(*client, "chain\n");
            EXPECT_EQ(ReadText(*client, 6), "niahc\n");
        } else {
            EXPECT_EQ(error, CertificateStatusErrorCodes[csUntrustedRoot]);
        }
        client->SetConnected(false);
    }
}

// Connected comes first in a component stream, before the host and port it needs: the
// read records it and Loaded connects once every property is in.
TEST(HxSSLClient, AStreamedConnectedConnectsAfterLoading) {
    REQUIRE_CLIENT_PEERS();
    auto storage = MakeStorage();
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "localhost.crt", "-key", "localhost.key", "-rev", "-tls1_2"});
    ASSERT_NE(server, nullptr);
    std::string text;
    {
        auto written = NewClient("localhost", port, storage.get());
        written->SetConnected(true);
        text = WriteObjectProperties(written.get());
    }
    EXPECT_EQ(text, "Connected=True\r\nHostName=localhost\r\nPort=" + std::to_string(port) +
                        "\r\nTimeout=15\r\nSecurityOptions.TrustStorageCertificates=True\r\n");

    std::unique_ptr<TObject> made = FindClassInfo("THxSSLClient")->Create();
    auto& read = dynamic_cast<THxSSLClient&>(*made);
    read.SetStorage(storage.get());
    ReadObjectProperties(&read, text);
    EXPECT_TRUE(read.SecurityOptions().TrustStorageCertificates);
    EXPECT_TRUE(read.Connected());
    EXPECT_FALSE(read.Loading());
    ASSERT_EQ(SwitchError(read), seSuccess);
    WriteText(read, "loaded\n");
    EXPECT_EQ(ReadText(read, 7), "dedaol\n");
    read.SetConnected(false);

    // A connect that fails raises to the reader; the recorded value goes with it, so a
    // later read that completes the settings does not connect.
    THxSSLClient failed(nullptr);
    try {
        ReadObjectProperties(&failed, "Connected=True\r\nHostName=127.0.0.1\r\n");
        ADD_FAILURE() << "no port, yet connected";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongPort);
    }
    EXPECT_FALSE(failed.Loading());
    ReadObjectProperties(&failed, "Port=" + std::to_string(port) + "\r\n");
    EXPECT_FALSE(failed.Connected());
}

// s_server hands out the localhost certificate only to a hello that names localhost;
// its default certificate names other.test. A client whose ServerName changes sends the
// new name alone (the server refuses a list of two).
TEST(HxSSLClient, VirtualHostingByServerName) {
    REQUIRE_CLIENT_PEERS();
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
    REQUIRE_CLIENT_PEERS();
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
    REQUIRE_CLIENT_PEERS();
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

// A list of the CA's name that another key signed, standing in the cache under the CA's
// point (put there by hand, or kept by a check that trusted another signer), is no
// list of the CA's: it is refused on its signature, dropped, and the CA's own is
// downloaded and kept in its place, which the next check reads without a request.
TEST(HxSSLClient, AListInTheCacheIsBelievedOnlyUnderTheChecksSigner) {
    REQUIRE_CLIENT_PEERS();
    TCacheScope cache;
    TListServer lists;
    ASSERT_NE(lists.Process, nullptr);
    lists.Requests();
    const std::string url = "http://127.0.0.1:" + std::to_string(Peers().CrlPort) + "/ca.crl";
    const std::string file = cache.Home.Path() + "/CRL/" + GetItemNameByUrl(url) + ".crl";
    std::filesystem::copy_file(Peers().Dir.Path() + "/forged_empty.crl", file);
    auto storage = MakeStorage();
    const struct {
        const char* Served;
        int Error;
        std::string Requests;
    } cases[] = {
        {"revoked", CertificateStatusErrorCodes[csCertificateIsRevoked], "\"GET /ca.crl HTTP/1.1\" 200 -\n"},
        {"listed", seSuccess, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Served);
        const int port = FreePort();
        auto server = StartServer(port, {"-cert", std::string(c.Served) + ".crt", "-key",
                                         std::string(c.Served) + ".key", "-rev", "-tls1_2"});
        ASSERT_NE(server, nullptr);
        auto client = NewClient("localhost", port, storage.get());
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), c.Error);
        EXPECT_EQ(lists.Requests(), c.Requests);
    }
    auto kept = THxCRL::Create(TunnelInstance());
    kept->LoadFromFile(file);
    auto own = THxCRL::Create(TunnelInstance());
    own->LoadFromFile(Peers().Dir.Path() + "/ca.crl");
    EXPECT_EQ(kept->GetRawData(), own->GetRawData());
}

// A server's own CA-issued certificate pinned (CACertName: the chain is the leaf alone),
// or an intermediate taken as the anchor: a list of theirs is believed only under a
// trusted certificate of the issuer's name. With none, the point has no list and is not
// asked for (csCRLNotFound, as when the list is missing; openssl refuses too); with
// the CA trusted beside, a list of its name signed by another key is refused on its
// signature after one fresh try, and nothing of it is read: the freshest-CRL point it
// names is never asked for. No CA the server sends below the anchor signs the anchor's
// list, not even one of the issuer's name that the anchor's own key made. The CA's own
// list still revokes a pinned leaf, and nothing a forger signed reaches the cache.
TEST(HxSSLClient, RevocationListsOfPinnedCertificatesAndAnchors) {
    REQUIRE_CLIENT_PEERS();
    TCacheScope cache;
    TListServer lists;
    ASSERT_NE(lists.Process, nullptr);
    lists.Requests();
    const std::string forgedEmpty = "\"GET /forged_empty.crl HTTP/1.1\" 200 -\n";
    const std::string forgedFresh = "\"GET /forged_fresh.crl HTTP/1.1\" 200 -\n";
    const std::string rootForged = "\"GET /root_forged.crl HTTP/1.1\" 200 -\n";
    const std::string shadowAnchor = "\"GET /shadow_anchor.crl HTTP/1.1\" 200 -\n";
    const struct {
        const char* Name;
        const char* Served;
        const char* Chain;      // what the server sends after its certificate (null: nothing)
        const char* CACertName; // the one trusted certificate; null: every one of the storage
        const char* Stored;     // beside the CA
        int Error;
        std::string Requests;
    } cases[] = {
        {"pinned, forged empty list", "pinned_forged", nullptr, "pinned_forged", "pinned_forged",
         CertificateStatusErrorCodes[csCRLNotFound], ""},
        {"pinned, forged list naming another point", "pinned_fresh", nullptr, "pinned_fresh", "pinned_fresh",
         CertificateStatusErrorCodes[csCRLNotFound], ""},
        {"pinned beside its CA, forged empty list", "pinned_forged", nullptr, nullptr, "pinned_forged",
         CertificateStatusErrorCodes[csInvalidSignature], forgedEmpty + forgedEmpty},
        {"pinned beside its CA, forged list naming another point", "pinned_fresh", nullptr, nullptr,
         "pinned_fresh", CertificateStatusErrorCodes[csInvalidSignature], forgedFresh + forgedFresh},
        {"pinned beside its CA, the CA's list", "revoked", nullptr, nullptr, "revoked",
         CertificateStatusErrorCodes[csCertificateIsRevoked], "\"GET /ca.crl HTTP/1.1\" 200 -\n"},
        {"intermediate anchor, forged list revoking it", "anchor_leaf", "anchor_inter.crt", "anchor_inter",
         "anchor_inter!", CertificateStatusErrorCodes[csCRLNotFound], ""},
        {"intermediate anchor beside its CA, forged list revoking it", "anchor_leaf", "anchor_inter.crt",
         nullptr, "anchor_inter!", CertificateStatusErrorCodes[csInvalidSignature], rootForged + rootForged},
        {"intermediate anchor, list signed by a CA of its issuer's name under it", "shadow_leaf",
         "shadow_chain.pem", "shadow_anchor", "shadow_anchor!", CertificateStatusErrorCodes[csCRLNotFound],
         ""},
        {"intermediate anchor beside its CA, list signed by a CA of its issuer's name under it",
         "shadow_leaf", "shadow_chain.pem", nullptr, "shadow_anchor!",
         CertificateStatusErrorCodes[csInvalidSignature], shadowAnchor + shadowAnchor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto storage = MakeStorage({c.Stored});
        const int port = FreePort();
        std::vector<std::string> args{"-cert", std::string(c.Served) + ".crt",
                                      "-key",  std::string(c.Served) + ".key",
                                      "-rev",  "-tls1_2"};
        if (c.Chain != nullptr)
            args.insert(args.end(), {"-cert_chain", c.Chain});
        auto server = StartServer(port, args);
        ASSERT_NE(server, nullptr);
        auto client = NewClient("localhost", port, storage.get());
        if (c.CACertName != nullptr) {
            client->SecurityOptions().TrustStorageCertificates = false;
            client->SetCACertName(c.CACertName);
        }
        client->SetConnected(true);
        EXPECT_EQ(SwitchError(*client), c.Error);
        EXPECT_EQ(lists.Requests(), c.Requests);
    }
    // The CA's own list is the one list kept.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(cache.Home.Path() + "/CRL"))
        kept.push_back(entry.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{
                        GetItemNameByUrl("http://127.0.0.1:" + std::to_string(Peers().CrlPort) + "/ca.crl") +
                        ".crl"});
}

// A list server that takes the request and never answers holds the handshake no
// longer than its time-out: the download inside the chain check ends with the
// handshake's time (2 s here), not its own 15 s, and the handshake ends with its
// time-out.
TEST(HxSSLClient, AStalledListDownloadEndsWithTheHandshake) {
    REQUIRE_CLIENT_PEERS();
    TCacheScope cache;
    // The dead point's port, listening but never accepting: the request is taken into
    // the backlog and never answered.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Peers().DeadPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    auto storage = MakeStorage();
    const int port = FreePort();
    auto server = StartServer(port, {"-cert", "dead_point.crt", "-key", "dead_point.key", "-rev", "-tls1_2"});
    ASSERT_NE(server, nullptr);
    auto client = NewClient("localhost", port, storage.get());
    client->SetTimeout(2);
    client->SetConnected(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SwitchError(*client), seConnectionTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 5));
    ::close(listener);
}

// peers/https_list_server.py over the peer folder on HttpsListPort, with the
// certificate whose distribution point is its own ca.crl; every request is a line.
struct THttpsListServer {
    std::unique_ptr<TPeerProcess> Process;
    THttpsListServer() {
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            Peers().Python, VectorFile("../tls/peers", "https_list_server.py").string(), Peers().Dir.Path(),
            Peers().Path("https_list.crt"), Peers().Path("https_list.key"),
            std::to_string(Peers().HttpsListPort)});
        if (Process->ReadLine(30000) != "ready")
            Process.reset();
    }
    // The requests made since the last call (waits for half a second of silence).
    std::string Requests() { return Process->ReadAll(500); }
};

// The tunnel instance's system roots are the test CA for one scope: an https download
// checks its server against the system roots, as any request does.
struct TSystemRootsScope {
    std::string Saved;
    explicit TSystemRootsScope(const std::string& bundle) {
        THxCryptoAPIStorage& roots = TunnelInstance().SystemRootStorage();
        Saved = roots.KeychainPath();
        roots.SetKeychainPath(bundle);
    }
    ~TSystemRootsScope() { TunnelInstance().SystemRootStorage().SetKeychainPath(Saved); }
};

// Lists behind https: a revoked server certificate whose list is served over https is
// refused after one download. The list server's own certificate names the list it
// serves, so checking that server with lists would ask for the same list again: the
// download checks it without, and a client of the list server itself ends, well within
// the download's time-out, with one request and its certificate accepted.
TEST(HxSSLClient, RevocationListsFromAnHttpsServer) {
    REQUIRE_CLIENT_PEERS();
    TSystemRootsScope roots(Peers().Path("ca.crt"));
    THttpsListServer lists;
    ASSERT_NE(lists.Process, nullptr);
    auto storage = MakeStorage();
    const struct {
        const char* Served; // null: the list server itself
        int Error;
    } cases[] = {{"https_revoked", CertificateStatusErrorCodes[csCertificateIsRevoked]},
                 {nullptr, seSuccess}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Served ? c.Served : "the list server");
        TCacheScope cache;
        std::unique_ptr<TPeerProcess> server;
        int port = Peers().HttpsListPort;
        if (c.Served != nullptr) {
            port = FreePort();
            server = StartServer(port, {"-cert", std::string(c.Served) + ".crt", "-key",
                                        std::string(c.Served) + ".key", "-rev", "-tls1_2"});
            ASSERT_NE(server, nullptr);
        }
        auto client = NewClient("localhost", port, storage.get());
        client->SetConnected(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SwitchError(*client), c.Error);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::seconds(HxCRLCacheConsts::DownloadTimeout));
        EXPECT_EQ(lists.Requests(), "GET /ca.crl\n");
        client->SetConnected(false);
    }
}

// The line printed by s_server -Verify for the client's certificate, or "".
std::string PeerCertificateLine(TPeerProcess& server) {
    for (int i = 0; i < 200; ++i) {
        const std::string line = server.ReadLine(15000);
        if (line.rfind("Peer certificate:", 0) == 0)
            return line;
        if (line.empty() || line.find("CONNECTION CLOSED") != std::string::npos)
            break;
    }
    return "";
}

// s_server -Verify 1 asks for a certificate issued by the CA: by CertName the named one
// goes, else the first certificate in storage order whose issuer the server accepts
// and whose key is private (other-client's issuer is not accepted, client_b is stored
// without its key). The issuer rule reads the server's list of authorities: at the end
// of a TLS 1.2 request, in the certificate_authorities extension of a TLS 1.3 one.
TEST(HxSSLClient, ClientCertificateFromTheStorage) {
    REQUIRE_CLIENT_PEERS();
    // client_b again at the end, this time with its key, under another name.
    auto storage = MakeStorage({"other_client", "client_b!", "client", "client_b_key=client_b"});
    const struct {
        THxSSLProtocol Protocol;
        const char* CertName;
        const char* Expected;
    } cases[] = {{spTls12, "client", "CN = client"},
                 {spTls12, "", "CN = client"},
                 {spTls12, "client_b_key", "CN = client-b"},
                 {spTls13, "client_b_key", "CN = client-b"},
                 {spTls13, "", "CN = client"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Protocol == spTls13 ? "1.3 " : "1.2 ") + c.CertName);
        try {
            const int port = FreePort();
            auto server = StartServer(port, {"-cert", "localhost.crt", "-key", "localhost.key", "-Verify",
                                             "1", "-CAfile", "ca.crt", "-rev", "-naccept", "1",
                                             c.Protocol == spTls13 ? "-tls1_3" : "-tls1_2"});
            ASSERT_NE(server, nullptr);
            auto client = NewClient("localhost", port, storage.get());
            client->SetProtocols(THxSSLProtocols{c.Protocol});
            client->SetCertName(c.CertName);
            client->SetConnected(true);
            ASSERT_EQ(SwitchError(*client), seSuccess);
            WriteText(*client, "mine\n");
            EXPECT_EQ(ReadText(*client, 5), "enim\n");
            const std::string line = PeerCertificateLine(*server);
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), std::strlen(c.Expected))), c.Expected)
                << line;
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
        }
    }
    // A named certificate without its private key is refused before connecting.
    auto client = NewClient("localhost", 1, storage.get());
    client->SetCertName("client_b");
    ExpectHxError([&] { client->SetConnected(true); }, seCertificateMustBePrivate);
    EXPECT_EQ(client->Connection(), nullptr);
}

bool Resumed(THxSSLClient& client) {
    return client.Connection()->Controller()->RecordLayer().HandshakeLayer()->PeerCertificate() == nullptr;
}

// A session taken from another client resumes: a TLS 1.2 ticket and a TLS 1.3 ticket
// offered as a pre-shared key. A TLS 1.3 source without tickets cannot be resumed.
TEST(HxSSLClient, AssignSessionResumesOnASecondClient) {
    REQUIRE_CLIENT_PEERS();
    auto storage = MakeStorage();
    const struct {
        THxSSLProtocol Protocol;
        const char* Tickets;
        int Error;
    } cases[] = {
        {spTls12, "2", seSuccess}, {spTls13, "2", seSuccess}, {spTls13, "0", seSourceSessionTicketAbsent}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Protocol == spTls13 ? "1.3 tickets " : "1.2 tickets ") + c.Tickets);
        const int port = FreePort();
        auto server =
            StartServer(port, {"-cert", "localhost.crt", "-key", "localhost.key", "-num_tickets", c.Tickets,
                               "-rev", "-naccept", "2", c.Protocol == spTls13 ? "-tls1_3" : "-tls1_2"});
        ASSERT_NE(server, nullptr);
        auto first = NewClient("localhost", port, storage.get());
        first->SetProtocols(THxSSLProtocols{c.Protocol});
        first->SecurityOptions().SetUseSecureSessionResumption(true);
        first->SetConnected(true);
        ASSERT_EQ(SwitchError(*first), seSuccess);
        EXPECT_FALSE(Resumed(*first));
        // The TLS 1.3 tickets come after the handshake, before this reply.
        WriteText(*first, "one\n");
        EXPECT_EQ(ReadText(*first, 4), "eno\n");
        auto second = NewClient("localhost", port, storage.get());
        if (c.Error != seSuccess) {
            ExpectHxError([&] { second->AssignSession(first.get()); }, static_cast<THxErrorCode>(c.Error));
            continue;
        }
        second->AssignSession(first.get());
        first->SetConnected(false);
        EXPECT_EQ(second->Protocols(), THxSSLProtocols{c.Protocol});
        second->SetConnected(true);
        ASSERT_EQ(SwitchError(*second), seSuccess);
        EXPECT_TRUE(Resumed(*second));
        WriteText(*second, "two\n");
        EXPECT_EQ(ReadText(*second, 4), "owt\n");
    }
}

// Without session resumption switched on, a stored TLS 1.2 session is wiped before it
// could be offered; a TLS 1.3 session is offered as it is.
TEST(HxSSLClient, StoredSessionWipedUnlessResumptionIsOn) {
    for (THxSSLProtocol protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(protocol);
        THxSSLClient client(nullptr);
        client.SecurityOptions().ServerName = "peer.test";
        THxSSLSessionInfo session;
        session.SetProtocol(protocol);
        session.SetCipherAlgorithm(protocol == spTls13 ? caAES_128_GCM_SHA256
                                                       : caECDHE_RSA_AES_128_GCM_SHA256);
        session.SetMasterSecret(TBytes(48, 7));
        auto ticket = std::make_unique<THxNewSessionTicket>();
        ticket->Ticket = {9};
        ticket->Lifetime = 600;
        session.AddTicket(std::move(ticket));
        client.AssignSessionInfo(&session);
        client.SecurityOptions().SetUseSecureSessionResumption(false);
        TSilentPeer peer;
        peer.Attach(client);
        EXPECT_NE(SwitchError(client), seSuccess);
        const THxSSLSessionInfo* stored = client.Connection()->Options().SessionInfo;
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->MasterSecret().empty(), protocol == spTls12);
        EXPECT_EQ(stored->Tickets().Count(), protocol == spTls12 ? 0 : 1);
    }
}

// ---- a Python ssl server that speaks plain first

struct TStartTlsPeer {
    std::unique_ptr<TPeerProcess> Process;
    int Port = 0;
    TStartTlsPeer() {
        const std::string script = VectorFile("../tls/peers", "starttls_server.py").string();
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            Peers().Python, script, Peers().Path("localhost.crt"), Peers().Path("localhost.key")});
        const std::string line = Process->ReadLine();
        if (line.rfind("PORT ", 0) == 0)
            Port = std::stoi(line.substr(5));
    }
};

TStartTlsPeer& StartTls() {
    static TStartTlsPeer peer;
    return peer;
}

// A client at the STARTTLS server, switched to TLS after the plain exchange.
std::unique_ptr<THxSSLClient> StartTlsClient(THxStorage* storage, bool async) {
    auto client = NewClient("localhost", StartTls().Port, storage);
    client->SetProtocols(THxSSLProtocols{spTls12, spTls13});
    client->SetUseAsyncReceive(async);
    client->SetConnected(true);
    WriteText(*client, "STARTTLS\n");
    EXPECT_EQ(ReadText(*client, 3), "OK\n");
    return client;
}

class HxSSLClientModes : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ReceiveModes, HxSSLClientModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Background") : std::string("Caller");
                         });

// Connected is plain: lines go as they are, and the settings of TLS may still change;
// IsSecure then wraps the same connection, after which they are refused. ReadBufferFully
// gives what came when the server falls silent for longer than the time-out.
TEST_P(HxSSLClientModes, PlainFirstThenTls) {
    REQUIRE_CLIENT_PEERS();
    ASSERT_GT(StartTls().Port, 0);
    auto storage = MakeStorage();
    auto client = NewClient("localhost", StartTls().Port, storage.get());
    client->SetUseAsyncReceive(GetParam());
    int disconnects = 0;
    client->AfterDisconnect = [&](TObject* sender) {
        EXPECT_EQ(sender, client.get());
        ++disconnects;
    };
    client->SetConnected(true);
    EXPECT_TRUE(client->Connected());
    EXPECT_FALSE(client->IsSecure());
    EXPECT_EQ(client->GetSessionInfo(), nullptr);
    WriteText(*client, "HELLO\n");
    EXPECT_EQ(ReadText(*client, 12), "HELLO plain\n");
    client->SetProtocols(THxSSLProtocols{spTls12, spTls13});
    ExpectHxError([&] { client->SetPort(1); }, seClientOpened);
    WriteText(*client, "STARTTLS\n");
    EXPECT_EQ(ReadText(*client, 3), "OK\n");
    client->SetIsSecure(true);
    EXPECT_TRUE(client->IsSecure());
    ASSERT_NE(client->GetSessionInfo(), nullptr);
    EXPECT_EQ(client->GetSessionInfo()->Protocol(), spTls13);
    ExpectHxError([&] { client->SetProtocols(THxSSLProtocols{spTls12}); }, seClientOpened);
    ExpectHxError([&] { client->SetPort(1); }, seClientOpened);
    ExpectHxError([&] { client->SetCertName("client"); }, seClientOpened);
    ExpectHxError([&] { client->AssignSessionInfo(client->GetSessionInfo()); }, seClientOpened);
    // The suite list itself refuses edits and stays as it was.
    THxSSLCipherSuites& suites = client->CipherSuites();
    const THxSSLCipherAlgorithmArray offered = suites.GetCipherAlgorithms();
    THxSSLCipherSuites other;
    other.Add()->SetCipherAlgorithm(caRSA_AES_128_CBC_SHA);
    ExpectHxError([&] { suites.Add(); }, seClientOpened);
    ExpectHxError([&] { suites.Insert(0); }, seClientOpened);
    ExpectHxError([&] { suites.Delete(0); }, seClientOpened);
    ExpectHxError([&] { suites.Clear(); }, seClientOpened);
    ExpectHxError([&] { suites.Assign(&other); }, seClientOpened);
    ExpectHxError([&] { suites.Items(0)->SetIndex(1); }, seClientOpened);
    EXPECT_EQ(suites.GetCipherAlgorithms(), offered);
    WriteText(*client, "secure line\n");
    EXPECT_EQ(ReadText(*client, 12), "secure line\n");
    client->SetTimeout(1);
    WriteText(*client, "SEND 100\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadText(*client, 200), std::string(100, 'x'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    client->SetConnected(false);
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(disconnects, 1);
    suites.Delete(0);
    EXPECT_EQ(suites.Count(), static_cast<int>(offered.size()) - 1);
    uint8_t byte = 0;
    EXPECT_EQ(client->ReadBuffer(&byte, 1), 0);
    EXPECT_EQ(client->WriteBuffer(&byte, 1), 0);
}

// The component's stream through the HTTP tunnel script (HttpOptions), then TLS to
// s_server over it with the certificate's name checked: the plain stream and the
// secure one both ride the tunnel's requests.
TEST(HxSSLClient, ThroughTheHttpTunnelScript) {
    REQUIRE_CLIENT_PEERS();
    const int port = FreePort();
    auto server = StartServer(
        port, {"-cert", "localhost.crt", "-key", "localhost.key", "-rev", "-tls1_2", "-naccept", "2"});
    ASSERT_NE(server, nullptr);
    TPeerProcess script({Peers().Python, "-m", "tunnelscript", "--port", "0", "--poll", "0.3"},
                        {"PYTHONPATH=" + VectorFile("..", "servers").string()});
    const std::string line = script.ReadLine();
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    auto storage = MakeStorage();
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "background" : "caller");
        auto client = NewClient("127.0.0.1", port, storage.get());
        client->SecurityOptions().ServerName = "localhost";
        client->SetUseAsyncReceive(async);
        client->HttpOptions().SetEnabled(true);
        client->HttpOptions().SetUrl("http://127.0.0.1:" + line.substr(colon + 1) + "/tunnel.php");
        client->SetConnected(true);
        ASSERT_TRUE(client->Connected());
        EXPECT_EQ(SwitchError(*client), seSuccess);
        WriteText(*client, "tunnelled\n");
        EXPECT_EQ(ReadText(*client, 10), "dellennut\n");
        client->SetConnected(false);
    }
}

// The server's end without close_notify is a failure even once the connection is gone:
// the bytes before it are read, then the read raises it once, then reads give 0. A
// clean close_notify ends with 0 alone.
TEST_P(HxSSLClientModes, EndWithoutCloseNotifyIsRaisedOnce) {
    REQUIRE_CLIENT_PEERS();
    ASSERT_GT(StartTls().Port, 0);
    auto storage = MakeStorage();
    for (const char* end : {"CUT", "QUIT"}) {
        SCOPED_TRACE(end);
        auto client = StartTlsClient(storage.get(), GetParam());
        client->SetIsSecure(true);
        WriteText(*client, "before\n");
        EXPECT_EQ(ReadText(*client, 7), "before\n");
        WriteText(*client, std::string(end) + "\n");
        // With background reading the session, and the connection, may end meanwhile.
        std::string text;
        int raised = 0;
        uint8_t buffer[16];
        for (int i = 0; i < 200; ++i) {
            try {
                const int32_t n = client->ReadBuffer(buffer, sizeof buffer);
                if (n <= 0 && (raised > 0 || std::string(end) == "QUIT"))
                    break;
                text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(std::max(n, 0)));
            } catch (const EHxError& e) {
                EXPECT_EQ(e.ErrorCode(), seConnectionClosed);
                ++raised;
            }
        }
        EXPECT_EQ(text, std::string(end) == "CUT" ? "last\n" : "");
        EXPECT_EQ(client->ReadBuffer(buffer, sizeof buffer), 0);
        EXPECT_EQ(raised, std::string(end) == "CUT" ? 1 : 0);
    }
}

// OnAsyncReceive raising in each call mode: OnAsyncError hears of it every time; an
// EAbort is dropped silently; only ecDirectly lets it go on to the receive thread, which
// ends the session with it. In the other modes the connection goes on.
TEST(HxSSLClient, RaisingReceiveHandlerInEachCallMode) {
    REQUIRE_CLIENT_PEERS();
    ASSERT_GT(StartTls().Port, 0);
    auto storage = MakeStorage();
    const struct {
        THxEventCallMode Mode;
        bool Abort;
        bool Survives;
    } cases[] = {{ecAsynchronous, false, true},
                 {ecSynchronous, false, true},
                 {ecDirectly, false, false},
                 {ecAsynchronous, true, true},
                 {ecDirectly, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Mode) + (c.Abort ? " abort" : ""));
        auto client = NewClient("localhost", StartTls().Port, storage.get());
        client->SetProtocols(THxSSLProtocols{spTls12, spTls13});
        client->SetEventsCallMode(c.Mode);
        std::mutex lock;
        std::condition_variable changed;
        int calls = 0;
        int errors = 0;
        std::string message;
        client->OnAsyncError = [&](TObject* sender, const Exception& e) {
            EXPECT_EQ(sender, client.get());
            std::lock_guard<std::mutex> guard(lock);
            ++errors;
            message = e.Message();
            changed.notify_all();
        };
        client->SetConnected(true);
        WriteText(*client, "STARTTLS\n");
        EXPECT_EQ(ReadText(*client, 3), "OK\n");
        client->SetIsSecure(true);
        // Set on the open connection, the handler takes effect at once.
        client->SetOnAsyncReceive([&](TObject* sender) {
            EXPECT_EQ(sender, client.get());
            {
                std::lock_guard<std::mutex> guard(lock);
                ++calls;
                changed.notify_all();
            }
            if (c.Abort)
                throw EAbort("quietly");
            throw Exception("receive handler failed");
        });
        WriteText(*client, "ping\n");
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(15),
                                     [&] { return c.Abort ? calls > 0 : errors > 0; }));
        EXPECT_EQ(errors, c.Abort ? 0 : 1);
        if (!c.Abort) {
            EXPECT_EQ(message, "receive handler failed");
        }
        guard.unlock();
        if (c.Survives) {
            EXPECT_EQ(ReadText(*client, 5), "ping\n");
            EXPECT_TRUE(client->Connected());
        } else {
            for (int i = 0; i < 1500 && client->Connected(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(client->Connected());
            ASSERT_NE(client->GetLastError(), nullptr);
            EXPECT_EQ(client->GetLastError()->Message(), "receive handler failed");
        }
        client.reset();
    }
}

// ---- our own server over the two callbacks

// One direction of an in-memory connection; reads wait at most 15 s.
struct TByteQueue {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<uint8_t> Bytes;

    void Push(const uint8_t* data, int32_t count) {
        std::lock_guard<std::mutex> guard(Lock);
        Bytes.insert(Bytes.end(), data, data + count);
        Changed.notify_all();
    }
    int32_t Pop(uint8_t* data, int32_t count) {
        std::unique_lock<std::mutex> guard(Lock);
        Changed.wait_for(guard, std::chrono::seconds(15), [&] { return !Bytes.empty(); });
        const int32_t n = std::min(count, static_cast<int32_t>(Bytes.size()));
        for (int32_t i = 0; i < n; ++i) {
            data[i] = Bytes.front();
            Bytes.pop_front();
        }
        return n;
    }
};

// The client over InitWithHandlers meets our server end (joined in memory): the
// server's certificate is checked against ServerName and the storage's CA.
TEST(HxSSLClient, InitWithHandlersToOurServer) {
    REQUIRE_CLIENT_PEERS();
    auto storage = MakeStorage();
    TByteQueue toServer;
    TByteQueue toClient;
    TSecureConnection server;
    server.OnSendDataToTarget = [&](const uint8_t* data, int32_t offset, int32_t count) {
        toClient.Push(data + offset, count);
    };
    server.OnReceiveDataFromSource = [&](uint8_t* data, int32_t offset, int32_t count) {
        return toServer.Pop(data + offset, count);
    };
    TTLSHelloExtensions heard;
    TTLSHelloExtensions answer;
    THxSecurityOptions options;
    options.ConnectionEnd = ceServer;
    options.Protocols = THxSSLProtocols{spTls12, spTls13};
    options.SetCipherAlgorithms(
        THxSSLCipherAlgorithmArray(std::begin(DefaultCipherSuites), std::end(DefaultCipherSuites)));
    options.Timeout = 15000;
    options.ClientHelloExtensions = &heard;
    options.ServerHelloExtensions = &answer;
    std::shared_ptr<THxCertificate> certificate = LoadCertificate("localhost", true);
    options.OnCertificateRequest = [certificate](const THxDistinguishedNameList*, THxCertificateArray& list) {
        list.push_back(certificate);
    };
    server.SetSecurityOptions(options);
    server.Connect(nullptr);
    std::string serverError;
    std::thread serverSide([&] {
        try {
            server.SetIsSecure(true);
            uint8_t buffer[6];
            EXPECT_EQ(server.ReadAll(buffer, 0, 6), 6);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "hello\n");
            const std::string reply(50000, 'r');
            server.Write(reinterpret_cast<const uint8_t*>(reply.data()), 0,
                         static_cast<int32_t>(reply.size()));
        } catch (const Exception& e) {
            serverError = e.Message();
        }
    });
    THxSSLClient client(nullptr);
    client.SetStorage(storage.get());
    client.SecurityOptions().TrustStorageCertificates = true;
    client.SecurityOptions().ServerName = "localhost";
    client.SetProtocols(THxSSLProtocols{spTls12, spTls13});
    client.SetUseAsyncReceive(false);
    THxSSLClientUtils::InitWithHandlers(
        &client,
        [&](uint8_t* data, int32_t offset, int32_t count) { return toClient.Pop(data + offset, count); },
        [&](const uint8_t* data, int32_t offset, int32_t count) { toServer.Push(data + offset, count); });
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.GetRemotePort(), 0);
    client.SetIsSecure(true);
    EXPECT_EQ(client.GetSessionInfo()->Protocol(), spTls13);
    WriteText(client, "hello\n");
    EXPECT_EQ(ReadText(client, 50000), std::string(50000, 'r'));
    serverSide.join();
    EXPECT_EQ(serverError, "");
    client.SetConnected(false);
    server.Close();
}

} // namespace ssl_client_test
} // namespace tessaly
