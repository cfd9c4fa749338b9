// Whole TLS sessions of the client handshake layer through the secure controller against
// openssl s_server -rev on 127.0.0.1, TLS 1.0 to 1.2: RSA, DHE (1024- and 2048-bit
// groups) and ECDHE (x25519, P-256, P-384, P-521) key exchange with RSA and ECDSA
// certificates, CBC, GCM and ChaCha20-Poly1305. Each row handshakes, sends a line, reads
// it back reversed and closes with close_notify.
//
// Each row asks openssl first whether it speaks the row's suite at the row's version on
// this host (`openssl ciphers -s`): a host's policy may take suites out of it (no
// finite-field DHE at all under a strict one). A DHE row openssl does not serve goes to
// botan tls_server (its own TLS code, under a policy of ours), which echoes the line
// instead; a row no peer here serves is left out, with the reason, in the test's skip.
// Every DHE row prints the peer that served it.

#include <functional>
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include "ClientHandshakeTestUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSecureController.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Keys, certificates and DH groups made once for the program by openssl.
struct TPeerFiles {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    std::string GnutlsServ = FindProgram("gnutls-serv");
    bool Ready = false;

    TPeerFiles() {
        if (Openssl.empty())
            return;
        Ready = Run({Openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("rsa.key"),
                     "-out", Path("rsa.crt"), "-subj", "/CN=localhost", "-days", "2"}) &&
                Run({Openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", Path("ec.key"), "-out", Path("ec.crt"), "-subj", "/CN=localhost",
                     "-days", "2"}) &&
                Run({Openssl, "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                     "-out", Path("dh2048.pem")}) &&
                Run({Openssl, "dhparam", "-dsaparam", "-out", Path("dh1024.pem"), "1024"}) &&
                Run({Openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("client.key"),
                     "-out", Path("client.crt"), "-subj", "/CN=tessaly client", "-days", "2"});
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
    static bool Run(const std::vector<std::string>& argv) {
        TPeerProcess p(argv);
        return p.Wait(120000) == 0;
    }
};

TPeerFiles& Files() {
    static TPeerFiles files;
    return files;
}

// A program's whole output, read within a bound; "" when it cannot be run.
std::string Output(const std::vector<std::string>& argv, int timeoutMs = 60000) {
    TPeerProcess p(argv);
    if (!p.Started())
        return "";
    std::string out = p.ReadAll(timeoutMs);
    return p.Wait(timeoutMs) == 0 ? out : "";
}

// Whether this host's openssl offers `cipher` (a cipher string) at `version`
// (s_server's flag): "" when it does, else the reason it cannot serve the row.
std::string OpensslLacks(const TPeerFiles& files, const std::string& version, const std::string& cipher) {
    if (Output({files.Openssl, "ciphers", "-s", version, cipher}).find_first_not_of(" \r\n") ==
        std::string::npos)
        return "openssl here offers no " + cipher + " at " + version;
    return "";
}

// The rows left out, in one skip message; an empty list skips nothing.
void SkipRowsNoPeerServes(const std::vector<std::string>& rows) {
    if (rows.empty())
        return;
    std::string text;
    for (const std::string& r : rows)
        text += (text.empty() ? "" : "; ") + r;
    GTEST_SKIP() << rows.size() << " rows no peer here serves (the others ran): " << text;
}

// A server process that listens on `port` once it printed `ready`.
std::unique_ptr<TPeerProcess> StartServer(const std::vector<std::string>& argv, const std::string& ready) {
    auto server = std::make_unique<TPeerProcess>(argv);
    std::string line;
    for (int i = 0; i < 20 && line.find(ready) == std::string::npos; ++i)
        line = server->ReadLine(30000);
    if (line.find(ready) == std::string::npos)
        return nullptr;
    return server;
}

int ConnectLoopback(int port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// One client session over a TCP socket: every read waits at most 15 s.
struct TClientSession {
    TTLSHelloExtensions Own;
    TTLSHelloExtensions Received;
    THxSecurityOptions Options;
    std::unique_ptr<TSecureController> Controller;
    int Fd = -1;
    TBytes Sent;

    // `resume`: a session to offer for resumption.
    explicit TClientSession(int port, THxSSLSessionInfo* resume = nullptr) {
        Options.Protocols = THxSSLProtocols{spTls1, spTls11, spTls12};
        THxSSLCipherAlgorithmArray suites;
        for (int s = caAnon_RC4_128_MD5; s < caAES_128_GCM_SHA256; ++s)
            suites.push_back(static_cast<THxSSLCipherAlgorithm>(s));
        Options.SetCipherAlgorithms(suites);
        Options.Timeout = 15000;
        Options.TrustServerCertificate = true;
        Own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
        Own.Add(new TTLSRenegotiationIndicationExtension());
        Own.Add(new TTLSExtendedMasterSecretExtension());
        Options.ClientHelloExtensions = &Own;
        Options.ServerHelloExtensions = &Received;
        Options.SessionInfo = resume;
        Fd = ConnectLoopback(port);
        Controller = std::make_unique<TSecureController>(
            &Options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
        Controller->OnSendData = [this](const uint8_t* data, int32_t offset, int32_t count) {
            Sent.insert(Sent.end(), data + offset, data + offset + count);
            SendAll(Fd,
                    std::string(reinterpret_cast<const char*>(data) + offset, static_cast<size_t>(count)));
        };
        Controller->OnReceiveData = [this](uint8_t* data, int32_t offset, int32_t count) -> int32_t {
            if (!PollFd(Fd, POLLIN, 15000))
                return 0;
            const ssize_t n = ::recv(Fd, data + offset, static_cast<size_t>(count), 0);
            return n > 0 ? static_cast<int32_t>(n) : 0;
        };
    }
    ~TClientSession() {
        Controller.reset();
        if (Fd >= 0)
            ::close(Fd);
    }
    // The application-data records sent so far.
    int DataRecordsSent() const {
        int count = 0;
        for (size_t i = 0; i + 5 <= Sent.size(); i += 5 + (Sent[i + 3] << 8 | Sent[i + 4]))
            count += Sent[i] == 0x17;
        return count;
    }
    // The handshake records sent so far.
    int HandshakeRecordsSent() const {
        int count = 0;
        for (size_t i = 0; i + 5 <= Sent.size(); i += 5 + (Sent[i + 3] << 8 | Sent[i + 4]))
            count += Sent[i] == 0x16;
        return count;
    }
    // Sends `text` and reads until `expected` came back whole.
    std::string Exchange(const std::string& text, size_t expected) {
        Controller->Send(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
        std::string reply;
        uint8_t buffer[4096];
        for (int i = 0; i < 100 && reply.size() < expected; ++i) {
            const int32_t n = Controller->Receive(buffer, 0, sizeof buffer);
            if (n <= 0)
                break;
            reply.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        return reply;
    }
};

// botan tls_server through botan_server.py, which keeps it to a loopback of its own,
// under a policy file of the row's: DHE with RSA signatures, TLS 1.0 to 1.2, on a named
// group.
struct TBotanPeer {
    std::string Botan = FindProgram("botan");
    std::string Python = FindProgram("python3");
    std::string Script = VectorFile("../tls/peers", "botan_server.py").string();

    // The policy file of a row: its version, cipher, MAC and group (Botan's names)
    // alone, so that botan can choose nothing else from our offer.
    std::string Policy(TPeerFiles& files, const std::string& version, const std::string& cipher,
                       const std::string& mac, const std::string& group) const {
        std::string name = version + "_" + cipher + "_" + mac + "_" + group;
        for (char& c : name)
            if (c == '/' || c == '.')
                c = '_';
        const std::string path = files.Path("botan_" + name + ".txt");
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr)
            return "";
        std::fprintf(f,
                     "allow_tls10 = %s\nallow_tls11 = %s\nallow_tls12 = %s\nciphers = %s\nmacs = %s\n"
                     "key_exchange_methods = DH\nsignature_methods = RSA\ndh_group = %s\n",
                     version == "tls1.0" ? "true" : "false", version == "tls1.1" ? "true" : "false",
                     version == "tls1.2" ? "true" : "false", cipher.c_str(), mac.c_str(), group.c_str());
        std::fclose(f);
        return path;
    }
    // "" when botan serves `suite` (its name, DHE_RSA_WITH_...) at `version` (tls1.0 ..
    // tls1.2) under `policy`, else the reason it does not.
    std::string Lacks(const std::string& policy, const std::string& version, const std::string& suite) const {
        if (Botan.empty() || Python.empty())
            return "botan (Debian's botan package) or python3 not installed";
        const std::string list = Output({Botan, "tls_ciphers", "--policy=" + policy, "--version=" + version});
        if (("\n" + list).find("\n" + suite + "\n") == std::string::npos)
            return "botan offers no " + suite + " at " + version;
        return "";
    }
};

struct TOpensslRow {
    const char* Version; // s_server's version flag
    const char* Cipher;  // s_server's cipher list
    const char* Certificate;
    const char* Extra; // -groups X or -dhparam FILE, or ""
    const char* ExtraValue;
    THxSSLProtocol Protocol;
    THxSSLCipherAlgorithm Suite;
    // For a DHE row: the suite, its cipher and MAC, and a group of the same size by
    // Botan's names, for botan tls_server to serve it where openssl here does not.
    const char* BotanSuite = nullptr;
    const char* BotanCipher = nullptr;
    const char* BotanMac = nullptr;
    const char* BotanGroup = nullptr;
};

const TOpensslRow OpensslRows[] = {
    {"-tls1_2", "AES128-GCM-SHA256", "rsa", "", "", spTls12, caRSA_AES_128_GCM_SHA256},
    {"-tls1_2", "AES256-GCM-SHA384", "rsa", "", "", spTls12, caRSA_AES_256_GCM_SHA384},
    {"-tls1_2", "AES128-SHA", "rsa", "", "", spTls12, caRSA_AES_128_CBC_SHA},
    {"-tls1_2", "AES256-SHA256", "rsa", "", "", spTls12, caRSA_AES_256_CBC_SHA256},
    {"-tls1_2", "DHE-RSA-AES128-GCM-SHA256", "rsa", "-dhparam", "dh2048.pem", spTls12,
     caDHE_RSA_AES_128_GCM_SHA256, "DHE_RSA_WITH_AES_128_GCM_SHA256", "AES-128/GCM", "AEAD",
     "ffdhe/ietf/2048"},
    {"-tls1_2", "DHE-RSA-AES256-SHA:@SECLEVEL=0", "rsa", "-dhparam", "dh1024.pem", spTls12,
     caDHE_RSA_AES_256_CBC_SHA, "DHE_RSA_WITH_AES_256_CBC_SHA", "AES-256", "SHA-1", "modp/ietf/1024"},
    {"-tls1_2", "DHE-RSA-CHACHA20-POLY1305", "rsa", "-dhparam", "dh2048.pem", spTls12,
     caDHE_RSA_CHACHA20_POLY1305_SHA256, "DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ChaCha20Poly1305", "AEAD",
     "ffdhe/ietf/2048"},
    {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", "rsa", "-groups", "X25519", spTls12,
     caECDHE_RSA_AES_128_GCM_SHA256},
    {"-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", "rsa", "-groups", "P-256", spTls12,
     caECDHE_RSA_AES_256_GCM_SHA384},
    {"-tls1_2", "ECDHE-RSA-AES256-SHA384", "rsa", "-groups", "P-384", spTls12,
     caECDHE_RSA_AES_256_CBC_SHA384},
    {"-tls1_2", "ECDHE-RSA-AES128-SHA", "rsa", "-groups", "P-521", spTls12, caECDHE_RSA_AES_128_CBC_SHA},
    {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", "rsa", "-groups", "X25519", spTls12,
     caECDHE_RSA_CHACHA20_POLY1305_SHA256},
    {"-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "ec", "-groups", "P-256", spTls12,
     caECDHE_ECDSA_AES_128_GCM_SHA256},
    {"-tls1_2", "ECDHE-ECDSA-AES256-SHA384", "ec", "-groups", "X25519", spTls12,
     caECDHE_ECDSA_AES_256_CBC_SHA384},
    {"-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", "ec", "-groups", "P-384", spTls12,
     caECDHE_ECDSA_CHACHA20_POLY1305_SHA256},
    {"-tls1_1", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0", "rsa", "-groups", "P-256", spTls11,
     caECDHE_RSA_AES_256_CBC_SHA},
    {"-tls1_1", "AES128-SHA:@SECLEVEL=0", "rsa", "", "", spTls11, caRSA_AES_128_CBC_SHA},
    {"-tls1", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", "ec", "-groups", "X25519", spTls1,
     caECDHE_ECDSA_AES_128_CBC_SHA},
    {"-tls1", "DHE-RSA-AES128-SHA:@SECLEVEL=0", "rsa", "-dhparam", "dh1024.pem", spTls1,
     caDHE_RSA_AES_128_CBC_SHA, "DHE_RSA_WITH_AES_128_CBC_SHA", "AES-128", "SHA-1", "modp/ietf/1024"},
    {"-tls1", "AES256-SHA:@SECLEVEL=0", "rsa", "", "", spTls1, caRSA_AES_256_CBC_SHA},
};

std::string BotanVersion(const std::string& opensslFlag) {
    return opensslFlag == "-tls1" ? "tls1.0" : opensslFlag == "-tls1_1" ? "tls1.1" : "tls1.2";
}

TEST(HxClientHandshakePeers, OpensslServerEverySuite) {
    TPeerFiles& files = Files();
    if (!files.Ready)
        GTEST_SKIP() << "openssl not installed";
    const TBotanPeer botan;
    std::vector<std::string> skipped;
    for (const TOpensslRow& row : OpensslRows) {
        const std::string label = std::string(row.Version) + " " + row.Cipher + " " + row.ExtraValue;
        SCOPED_TRACE(label);
        std::unique_ptr<TPeerProcess> server;
        std::function<std::string()> startBotan;
        int port = 0;
        std::string peer = "openssl s_server";
        const std::string opensslLacks = OpensslLacks(files, row.Version, row.Cipher);
        if (opensslLacks.empty()) {
            port = FreePort();
            std::vector<std::string> argv{files.Openssl, "s_server",
                                          "-accept",     "127.0.0.1:" + std::to_string(port),
                                          "-cert",       files.Path(std::string(row.Certificate) + ".crt"),
                                          "-key",        files.Path(std::string(row.Certificate) + ".key"),
                                          row.Version,   "-cipher",
                                          row.Cipher,    "-rev",
                                          "-naccept",    "1"};
            if (*row.Extra != 0) {
                argv.push_back(row.Extra);
                argv.push_back(std::string(row.Extra) == "-dhparam" ? files.Path(row.ExtraValue)
                                                                    : row.ExtraValue);
            }
            server = StartServer(argv, "ACCEPT");
            ASSERT_NE(server, nullptr);
        } else {
            std::string reason = opensslLacks;
            std::string policy;
            if (row.BotanSuite != nullptr) {
                policy = botan.Policy(files, BotanVersion(row.Version), row.BotanCipher, row.BotanMac,
                                      row.BotanGroup);
                const std::string botanLacks = botan.Lacks(policy, BotanVersion(row.Version), row.BotanSuite);
                reason = botanLacks.empty() ? "" : opensslLacks + ", " + botanLacks;
            }
            if (!reason.empty()) {
                skipped.push_back(label + ": " + reason);
                continue;
            }
            peer = std::string("botan tls_server (") + row.BotanGroup + ")";
            startBotan = [&, policy] {
                server = std::make_unique<TPeerProcess>(std::vector<std::string>{
                    botan.Python, botan.Script, files.Path(std::string(row.Certificate) + ".crt"),
                    files.Path(std::string(row.Certificate) + ".key"), policy});
                return server->ReadLine(90000);
            };
            const std::string line = startBotan();
            if (line.rfind("SKIP ", 0) == 0) {
                skipped.push_back(label + ": " + opensslLacks + ", and " + line.substr(5));
                continue;
            }
            ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
            port = std::stoi(line.substr(5));
        }
        if (row.BotanSuite != nullptr)
            std::printf("[  PEER    ] HxClientHandshakePeers.OpensslServerEverySuite %s: served by %s\n",
                        TCipherSuites::CipherSuiteToName(row.Suite).c_str(), peer.c_str());
        std::unique_ptr<TClientSession> owned = std::make_unique<TClientSession>(port);
        ASSERT_GE(owned->Fd, 0);
        std::string failure;
        try {
            owned->Controller->Connect();
        } catch (const Exception& e) {
            failure = e.Message();
        }
        // On a machine loaded by parallel tests the relayed botan peer now and then closes
        // a connection before it answers it (no byte of its own sent): about one in four on
        // two processors shared by four test programs, none on idle ones. Such a row gets up
        // to four fresh peers, and says so, before it counts as failed.
        for (int again = 0;
             again < 4 && !failure.empty() && startBotan && failure.find("closed") != std::string::npos;
             ++again) {
            std::printf("[  PEER    ] HxClientHandshakePeers.OpensslServerEverySuite %s: %s closed the "
                        "connection (%s); once more with a fresh peer\n",
                        TCipherSuites::CipherSuiteToName(row.Suite).c_str(), peer.c_str(), failure.c_str());
            owned.reset();
            const std::string line = startBotan();
            ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
            owned = std::make_unique<TClientSession>(std::stoi(line.substr(5)));
            ASSERT_GE(owned->Fd, 0);
            failure.clear();
            try {
                owned->Controller->Connect();
            } catch (const Exception& e) {
                failure = e.Message();
            }
        }
        if (!failure.empty()) {
            ADD_FAILURE() << "handshake with " << peer << ": " << failure << "\n" << server->ReadAll(500);
            continue;
        }
        TClientSession& session = *owned;
        EXPECT_EQ(session.Controller->GetSessionInfo().CipherAlgorithm(), row.Suite) << peer;
        EXPECT_EQ(session.Controller->RecordLayer().HandshakeLayer()->GetProtocol(), row.Protocol) << peer;
        // The empty record that starts a fresh CBC chain follows the Finished of a CBC
        // suite, and only then.
        EXPECT_EQ(session.DataRecordsSent(), TCipherSuites::Info(row.Suite).CipherMode == cmCBC ? 1 : 0);
        // s_server -rev answers the line reversed, botan tls_server echoes it.
        EXPECT_EQ(session.Exchange("tessaly over tls\n", 17),
                  peer == "openssl s_server" ? "slt revo ylasset\n" : "tessaly over tls\n")
            << peer;
        session.Controller->Shutdown();
    }
    SkipRowsNoPeerServes(skipped);
}

std::vector<std::string> ServerArgs(TPeerFiles& files, int port, const std::string& cipher,
                                    std::initializer_list<std::string> extra) {
    std::vector<std::string> argv{files.Openssl, "s_server",
                                  "-accept",     "127.0.0.1:" + std::to_string(port),
                                  "-cert",       files.Path("rsa.crt"),
                                  "-key",        files.Path("rsa.key"),
                                  "-cipher",     cipher,
                                  "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// A CertificateRequest: answered with the application's certificate and a
// CertificateVerify, or, without a handler, with an empty Certificate alone (which a
// server that only asks accepts and one that insists refuses).
TEST(HxClientHandshakePeers, OpensslServerAsksForAClientCertificate) {
    TPeerFiles& files = Files();
    if (!files.Ready)
        GTEST_SKIP() << "openssl not installed";
    auto certificate = THxCertificate::Create(DatabaseRoadInstance());
    certificate->ImportFromFile(files.Path("client.crt"));
    certificate->GetKey()->ImportFromFile(files.Path("client.key"), "");
    struct TCase {
        const char* Version;
        const char* Cipher;
        const char* Verify; // -Verify insists, -verify only asks
        bool Handler;
        bool Succeeds;
    };
    const TCase cases[] = {
        {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", "-Verify", true, true},
        {"-tls1_2", "AES256-SHA256", "-Verify", true, true},
        {"-tls1", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "-Verify", true, true},
        {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", "-verify", false, true},
        {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", "-Verify", false, false},
    };
    std::vector<std::string> skipped;
    for (const TCase& c : cases) {
        const std::string label =
            std::string(c.Version) + " " + c.Cipher + " " + c.Verify + (c.Handler ? " handler" : "");
        SCOPED_TRACE(label);
        const std::string lacks = OpensslLacks(files, c.Version, c.Cipher);
        if (!lacks.empty()) {
            skipped.push_back(label + ": " + lacks);
            continue;
        }
        const int port = FreePort();
        auto server = StartServer(
            ServerArgs(files, port, c.Cipher,
                       {c.Version, c.Verify, "1", "-CAfile", files.Path("client.crt"), "-naccept", "1"}),
            "ACCEPT");
        ASSERT_NE(server, nullptr);
        TClientSession session(port);
        int requests = 0;
        session.Options.OnCertificateRequest = [&](const THxDistinguishedNameList*,
                                                   THxCertificateArray& list) {
            ++requests;
            if (c.Handler)
                list.push_back(certificate);
        };
        try {
            session.Controller->Connect();
            // A server that refuses the empty Certificate says so after its Finished
            // at the latest: the first exchange meets the alert.
            EXPECT_EQ(session.Exchange("certificate\n", 12), "etacifitrec\n");
            EXPECT_TRUE(c.Succeeds);
        } catch (const Exception& e) {
            EXPECT_FALSE(c.Succeeds) << e.Message() << "\n" << server->ReadAll(500);
        }
        EXPECT_EQ(requests, 1);
        EXPECT_TRUE(session.Controller->RecordLayer().HandshakeLayer() != nullptr);
    }
    SkipRowsNoPeerServes(skipped);
}

// Renegotiation started by the client on an established TLS 1.2 session (the server
// confirmed RFC 5746 support in the first handshake), with data before and after; and a
// second connection that resumes the first one's session.
TEST(HxClientHandshakePeers, OpensslServerRenegotiatesAndResumes) {
    TPeerFiles& files = Files();
    if (!files.Ready)
        GTEST_SKIP() << "openssl not installed";
    std::vector<std::string> skipped;
    for (const char* cipher : {"ECDHE-RSA-AES128-GCM-SHA256", "AES128-SHA"}) {
        SCOPED_TRACE(cipher);
        const std::string lacks = OpensslLacks(files, "-tls1_2", cipher);
        if (!lacks.empty()) {
            skipped.push_back(std::string(cipher) + ": " + lacks);
            continue;
        }
        const int port = FreePort();
        auto server = StartServer(ServerArgs(files, port, cipher, {"-tls1_2", "-naccept", "2"}), "ACCEPT");
        ASSERT_NE(server, nullptr);
        THxSSLSessionInfo saved;
        {
            TClientSession session(port);
            session.Controller->Connect();
            EXPECT_EQ(session.Exchange("before\n", 7), "erofeb\n");
            session.Controller->Renegotiate();
            EXPECT_EQ(session.Exchange("after\n", 6), "retfa\n");
            EXPECT_FALSE(session.Controller->RecordLayer().GetHandshaking());
            EXPECT_TRUE(session.Own.Find<TTLSRenegotiationIndicationExtension>()->SecureRenegotiation);
            saved.Assign(&session.Controller->GetSessionInfo());
            saved.SetResumable(true);
            session.Controller->Shutdown();
        }
        ASSERT_FALSE(saved.SessionID().empty());
        ASSERT_FALSE(saved.MasterSecret().empty());
        TClientSession resumed(port, &saved);
        resumed.Controller->Connect();
        // The abbreviated handshake: the server finished first, no certificate came.
        EXPECT_EQ(resumed.Controller->RecordLayer().HandshakeLayer()->PeerCertificate(), nullptr);
        EXPECT_EQ(resumed.Controller->GetSessionInfo().SessionID(), saved.SessionID());
        EXPECT_EQ(resumed.Exchange("resumed\n", 8), "demuser\n");
        resumed.Controller->Shutdown();
    }
    SkipRowsNoPeerServes(skipped);
}

// The database road's offer (SSL 3.0 to TLS 1.2, its 28 suites, no empty record before
// CBC data) against a server made with Python's ssl module: a third opinion beside
// openssl s_server, the server reporting the version and suite it negotiated.
TEST(HxClientHandshakePeers, PythonServerTakesTheRoadsOffer) {
    TPeerFiles& files = Files();
    const std::string python = FindProgram("python3");
    if (!files.Ready || python.empty())
        GTEST_SKIP() << "openssl or python3 not installed";
    const std::string script = VectorFile("../tls/peers", "python_tls_server.py").string();
    struct TCase {
        const char* Min;
        const char* Max;
        const char* Ciphers;
        THxSSLCipherAlgorithm Suite;
        const char* Reply;
    };
    const TCase cases[] = {
        {"1.2", "1.2", "AES256-GCM-SHA384", caRSA_AES_256_GCM_SHA384,
         "echo road|TLSv1.2|AES256-GCM-SHA384\n"},
        {"1.2", "1.2", "ECDHE-RSA-AES256-SHA384", caECDHE_RSA_AES_256_CBC_SHA384,
         "echo road|TLSv1.2|ECDHE-RSA-AES256-SHA384\n"},
        {"1.2", "1.2", "ECDHE-RSA-AES128-GCM-SHA256", caECDHE_RSA_AES_128_GCM_SHA256,
         "echo road|TLSv1.2|ECDHE-RSA-AES128-GCM-SHA256\n"},
        {"1.0", "1.0", "AES128-SHA:@SECLEVEL=0", caRSA_AES_128_CBC_SHA, "echo road|TLSv1|AES128-SHA\n"},
        {"1.1", "1.1", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0", caECDHE_RSA_AES_256_CBC_SHA,
         "echo road|TLSv1.1|ECDHE-RSA-AES256-SHA\n"},
    };
    // Python's ssl is the host's OpenSSL: what `openssl ciphers -s` offers at a version
    // is what the module can serve there.
    std::vector<std::string> skipped;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Ciphers);
        const std::string version = std::string(c.Min) == "1.0"   ? "-tls1"
                                    : std::string(c.Min) == "1.1" ? "-tls1_1"
                                                                  : "-tls1_2";
        const std::string lacks = OpensslLacks(files, version, c.Ciphers);
        if (!lacks.empty()) {
            skipped.push_back(std::string(c.Ciphers) + ": " + lacks);
            continue;
        }
        TPeerProcess server(
            {python, script, files.Path("rsa.crt"), files.Path("rsa.key"), c.Min, c.Max, c.Ciphers});
        const std::string line = server.ReadLine(60000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        const int port = std::stoi(line.substr(5));
        TClientSession session(port);
        session.Options.Protocols = THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12};
        session.Options.SetCipherAlgorithms(RoadSuites());
        session.Options.DisableInsertEmptyFragment = true;
        session.Controller->Connect();
        EXPECT_EQ(session.Controller->GetSessionInfo().CipherAlgorithm(), c.Suite);
        EXPECT_EQ(session.DataRecordsSent(), 0);
        EXPECT_EQ(session.Exchange("road\n", strlen(c.Reply)), c.Reply);
        session.Controller->Shutdown();
    }
    SkipRowsNoPeerServes(skipped);
}

// A server that refuses renegotiation (Python's ssl, as OpenSSL servers do by default)
// answers our new hello with a no_renegotiation warning and carries on: the attempt
// ends there, data keeps flowing under the session's keys, and a later attempt sends a
// hello of its own again instead of waiting on the refused one.
TEST(HxClientHandshakePeers, ARefusedRenegotiationEndsAtTheRefusal) {
    TPeerFiles& files = Files();
    const std::string python = FindProgram("python3");
    if (!files.Ready || python.empty())
        GTEST_SKIP() << "openssl or python3 not installed";
    const std::string script = VectorFile("../tls/peers", "python_tls_server.py").string();
    const std::string lacks = OpensslLacks(files, "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256");
    if (!lacks.empty())
        GTEST_SKIP() << lacks << " (Python's ssl is the host's OpenSSL)";
    TPeerProcess server({python, script, files.Path("rsa.crt"), files.Path("rsa.key"), "1.2", "1.2",
                         "ECDHE-RSA-AES128-GCM-SHA256"});
    const std::string line = server.ReadLine(60000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    TClientSession session(std::stoi(line.substr(5)));
    session.Controller->Connect();
    const std::string reply = "echo %s|TLSv1.2|ECDHE-RSA-AES128-GCM-SHA256\n";
    const auto expected = [&](const char* text) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, reply.c_str(), text);
        return std::string(buffer);
    };
    EXPECT_EQ(session.Exchange("before\n", expected("before").size()), expected("before"));
    const THandshakeLayer& layer = *session.Controller->RecordLayer().HandshakeLayer();
    for (const char* text : {"first", "second"}) {
        SCOPED_TRACE(text);
        const int hellos = session.HandshakeRecordsSent();
        session.Controller->Renegotiate();
        EXPECT_EQ(session.HandshakeRecordsSent(), hellos + 1);
        EXPECT_EQ(session.Exchange(std::string(text) + "\n", expected(text).size()), expected(text));
        EXPECT_FALSE(layer.RenegotiationRequested());
        EXPECT_EQ(layer.LastMessageType(), htFinished);
        EXPECT_FALSE(session.Controller->RecordLayer().GetHandshaking());
    }
    session.Controller->Shutdown();
}

} // namespace
} // namespace tessaly
