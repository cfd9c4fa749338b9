// TLS inside TDS against the test server's TLS mode (Python's ssl on the server side,
// certificates made for the run): the encryption decision table, the certificate
// checks and the keys that relax them, whole-session encryption carrying a megabyte
// and MARS, and the first ClientHello as the server receives it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dataset/QvProps.h"
#include "runtime/RtlUnicode.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

const std::string& PkiDir() {
    return TlsTestPkiDir();
}

std::string PkiFile(const std::string& name) {
    return PkiDir() + "/" + name;
}

// A test server with TLS over the leaf `stem` (leaf-rsa, leaf-expired, ...), its
// requests logged to a file of its own.
struct TTlsServer {
    explicit TTlsServer(const std::string& stem, std::vector<std::string> extra = {})
        : LogPath(PkiDir() + "/requests-" + std::to_string(++Count) + ".jsonl"), Server([&] {
              std::vector<std::string> args = {"--tls-cert",           PkiFile(stem + ".pem"), "--tls-key",
                                               PkiFile(stem + ".key"), "--request-log",        LogPath,
                                               "--log-logins"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {}

    // The TLS modes the server logged ("full", "login-only"), waiting a little for the
    // server's thread to write them.
    // A server the tests share: the modes after the first `skip`, which earlier
    // connections wrote.
    std::string Modes(size_t expected, size_t skip = 0) const {
        std::string modes;
        for (int i = 0; i < 200; ++i) {
            modes.clear();
            std::ifstream in(LogPath);
            std::string line;
            size_t n = 0;
            while (std::getline(in, line)) {
                for (const char* mode : {"full", "login-only"}) {
                    if (line.find(std::string("\"tls_mode\": \"") + mode + "\"") != std::string::npos) {
                        if (n >= skip)
                            modes += std::string(n > skip ? " " : "") + mode;
                        ++n;
                    }
                }
            }
            if (n >= skip + expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return modes;
    }
    // How many TLS modes the server has logged so far.
    size_t ModeCount() const {
        const std::string modes = Modes(0);
        return modes.empty() ? 0 : size_t(std::count(modes.begin(), modes.end(), ' ')) + 1;
    }
    // What the server logged after `before` (the log as it was).
    std::string LogSince(const std::string& before) const { return Log().substr(before.size()); }
    std::string Log() const {
        std::ifstream in(LogPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static inline int Count = 0;
    std::string LogPath;
    TTdsTestServer Server;
};

struct TKeys {
    bool Encrypt = false;
    bool TrustServerCertificate = false;
    bool TrustSelfSignedCertificate = false;
    std::string ServerCertificate;
    std::string HostNameInCertificate;
    std::string Host = "localhost";
    bool Mars = false;
    bool AllowLegacyTls = false;
};

struct TClient {
    std::unique_ptr<TMSSQLConnection> Connection;
    std::unique_ptr<TQvConnector> Connector;
    TTDS7Protocol& Protocol() { return static_cast<TTDS7Protocol&>(*Tds().Protocol()); }
    TTDS7Connector& Tds() { return static_cast<TTDS7Connector&>(*Connector); }

    // The reply body of one SQL batch over the login context (in a session of its own
    // under MARS).
    TBytes Batch(const std::u16string& sql) {
        TTDS7CommandContext& context = Protocol().LoginContext();
        TTDSWriteMemoryStream& s = context.WriteStream();
        s.Clear();
        s.Reserve(8);
        WriteSqlBatch(s, sql);
        context.SendPacket(TdsPacketTypes::SqlBatch, 0);
        TTDSReadMemoryStream& r = context.ReadStream();
        r.Reset();
        r.ReadToEnd();
        TBytes body(size_t(r.GetSize()));
        r.ReadBuf(body.data(), int32_t(body.size()));
        return body;
    }
};

TClient NewClientAt(int port, const std::string& user, const std::string& password, const TKeys& keys) {
    TClient client;
    client.Connection = TQvConnection::Create<TMSSQLConnection>();
    TMSSQLConnection& c = *client.Connection;
    c.SetServer(keys.Host + "," + std::to_string(port));
    c.SetProp(propConnectionTimeout, Variant(int32_t(10)));
    c.SetProp(propEncrypt, Variant(keys.Encrypt));
    c.SetProp(propTrustServerCertificate, Variant(keys.TrustServerCertificate));
    c.SetProp(propTrustSelfSignedCertificate, Variant(keys.TrustSelfSignedCertificate));
    c.SetProp(propServerCertificate, Variant(keys.ServerCertificate));
    c.SetProp(propHostNameInCertificate, Variant(keys.HostNameInCertificate));
    c.SetProp(propMultipleActiveResultSets, Variant(keys.Mars));
    c.SetProp(propAllowLegacyTls, Variant(keys.AllowLegacyTls));
    c.SetUsername(user);
    c.SetPassword(password);
    client.Connector = TTDS7Connector::New(client.Connection.get());
    return client;
}

TClient NewClient(const TTdsTestServer& server, const TKeys& keys) {
    return NewClientAt(server.Port(), server.User(), server.Password(), keys);
}

// The connect's error message; empty when it succeeded.
std::string ConnectError(TClient& client) {
    try {
        client.Connector->Connect();
        return "";
    } catch (const Exception& e) {
        return e.Message();
    }
}

bool Has(const TBytes& body, const std::string& text) {
    return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

std::string Utf16Bytes(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Servers are shared, one per leaf and switches, through the suite: a test that only
// connects and reads the part of the log its own connection wrote needs no server of its
// own (each start of the server costs the run most of a second).
class Tds7Tls : public ::testing::Test {
protected:
    static TTlsServer& Shared(const std::string& stem, const std::vector<std::string>& extra = {}) {
        auto& made = Servers[{stem, extra}];
        if (!made)
            made = std::make_unique<TTlsServer>(stem, extra);
        return *made;
    }
    static void TearDownTestSuite() { Servers.clear(); }

private:
    static inline std::map<std::pair<std::string, std::vector<std::string>>, std::unique_ptr<TTlsServer>>
        Servers;
};

TEST_F(Tds7Tls, TheDecisionTable) {
    ASSERT_FALSE(PkiDir().empty()) << "tdsserver.tlscerts made no certificates";
    struct TCase {
        const char* Forced; // the server's answer whatever the client asks; null: as asked
        bool Encrypt;
        const char* Mode;  // what the server logged; "" no TLS
        const char* Error; // "" connects
    };
    const TCase cases[] = {
        {nullptr, false, "login-only", ""}, // the client says off, the server off: LOGIN7 only
        {nullptr, true, "full", ""},
        {"on", false, "full", ""},
        {"req", false, "full", ""},
        {"req", true, "full", ""},
        {"off", true, "", TdsConsts::SServerNoEncryption},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Forced ? c.Forced : "as asked") + (c.Encrypt ? ", Encrypt" : ""));
        std::vector<std::string> extra;
        if (c.Forced != nullptr)
            extra = {"--prelogin-encryption", c.Forced};
        TTlsServer& server = Shared("leaf-rsa", extra);
        const std::string before = server.Log();
        const size_t modes = server.ModeCount();
        TKeys keys;
        keys.Encrypt = c.Encrypt;
        keys.ServerCertificate = PkiFile("ca.pem");
        TClient client = NewClient(server.Server, keys);
        EXPECT_EQ(ConnectError(client), c.Error);
        if (*c.Error != '\0') {
            EXPECT_EQ(server.LogSince(before).find("\"kind\": \"login\""), std::string::npos) << server.Log();
            continue;
        }
        const bool full = std::string(c.Mode) == "full";
        EXPECT_EQ(client.Protocol().SecuritySession(), full ? ssSSL : ssNone);
        EXPECT_EQ(client.Protocol().TlsSession() != nullptr, full);
        // Everything after the login works, in TLS or plain as agreed.
        EXPECT_TRUE(Has(client.Batch(u"SELECT N'tls-' + N'ok' AS v"), Utf16Bytes("tls-ok")));
        EXPECT_EQ(server.Modes(1, modes), c.Mode);
        client.Connector->Disconnect();
        EXPECT_EQ(client.Protocol().TlsSession(), nullptr);
    }
}

TEST_F(Tds7Tls, AServerWithoutTlsStaysPlainOrRefusesEncrypt) {
    TTdsTestServer server; // no certificate: every answer is "not supported"
    TClient plain = NewClient(server, TKeys());
    EXPECT_EQ(ConnectError(plain), "");
    EXPECT_EQ(plain.Protocol().SecuritySession(), ssNone);
    EXPECT_EQ(plain.Protocol().EncryptionAnswer(), eaNone);
    TKeys keys;
    keys.Encrypt = true;
    TClient encrypted = NewClient(server, keys);
    EXPECT_EQ(ConnectError(encrypted), TdsConsts::SServerNoEncryption);
}

TEST_F(Tds7Tls, CertificateChecks) {
    struct TCase {
        const char* Leaf;
        TKeys Keys;
        const char* Error; // "" connects
    };
    const std::string ca = PkiFile("ca.pem");
    const auto keys = [&](auto change) {
        TKeys k;
        k.Encrypt = true;
        k.ServerCertificate = ca;
        change(k);
        return k;
    };
    const char* untrusted = "The certificate is not trusted by the trust provider";
    const char* wrongName = "The certificate subject name is not complies the server DNS name";
    const TCase cases[] = {
        {"leaf-rsa", keys([](TKeys&) {}), ""},
        {"leaf-rsa", keys([](TKeys& k) { k.Host = "127.0.0.1"; }), ""},
        {"leaf-p256", keys([](TKeys&) {}), ""},
        // A certificate past 4096 bytes: the server's flight spans several packets.
        {"leaf-bulky", keys([](TKeys&) {}), ""},
        // No CA given: the system roots do not know the test CA.
        {"leaf-rsa", keys([](TKeys& k) { k.ServerCertificate.clear(); }), untrusted},
        {"leaf-rsa", keys([&](TKeys& k) { k.ServerCertificate = PkiFile("other-ca.pem"); }), untrusted},
        {"leaf-rsa", keys([](TKeys& k) { k.ServerCertificate.clear(), k.TrustServerCertificate = true; }),
         ""},
        // A certificate for another host: refused unless the name is given or trust is off.
        {"leaf-other-name", keys([](TKeys&) {}), wrongName},
        {"leaf-other-name", keys([](TKeys& k) { k.HostNameInCertificate = "db.other.invalid"; }), ""},
        {"leaf-other-name", keys([](TKeys& k) { k.TrustServerCertificate = true; }), ""},
        {"leaf-rsa", keys([](TKeys& k) { k.HostNameInCertificate = "db.other.invalid"; }), wrongName},
        {"leaf-expired", keys([](TKeys&) {}), "The certificate is not within its validity period"},
        {"leaf-self-signed", keys([](TKeys&) {}), untrusted},
        {"leaf-self-signed", keys([](TKeys& k) { k.TrustSelfSignedCertificate = true; }), ""},
        // The server's own certificate pinned.
        {"leaf-self-signed", keys([&](TKeys& k) { k.ServerCertificate = PkiFile("leaf-self-signed.pem"); }),
         ""},
        // A CA-issued certificate pinned alone is an anchor too; its name is still checked.
        {"leaf-rsa", keys([&](TKeys& k) { k.ServerCertificate = PkiFile("leaf-rsa.pem"); }), ""},
        {"leaf-other-name", keys([&](TKeys& k) { k.ServerCertificate = PkiFile("leaf-other-name.pem"); }),
         wrongName},
        // Trusting the server skips the chain, not the key: a short RSA key still fails.
        {"leaf-rsa-768", keys([](TKeys& k) { k.TrustServerCertificate = true; }), "at least 1024 bits"},
        // Login-only encryption validates nothing (the password is only as safe as the network).
        {"leaf-self-signed", keys([](TKeys& k) { k.Encrypt = false; }), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(
            std::string(c.Leaf) + " host " + c.Keys.Host + " CA " + c.Keys.ServerCertificate + " name " +
            c.Keys.HostNameInCertificate + (c.Keys.TrustServerCertificate ? " trust" : "") +
            (c.Keys.TrustSelfSignedCertificate ? " self" : "") + (c.Keys.Encrypt ? "" : " login-only"));
        TTlsServer& server = Shared(c.Leaf);
        const std::string before = server.Log();
        const size_t modes = server.ModeCount();
        TClient client = NewClient(server.Server, c.Keys);
        const std::string error = ConnectError(client);
        if (*c.Error == '\0') {
            EXPECT_EQ(error, "");
            EXPECT_NE(server.LogSince(before).find("\"kind\": \"login\""), std::string::npos) << server.Log();
            client.Connector->Disconnect();
            continue;
        }
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        // The password never left: the server saw no LOGIN7.
        server.Modes(modes + 1);
        EXPECT_EQ(server.LogSince(before).find("\"kind\": \"login\""), std::string::npos);
    }
}

TEST_F(Tds7Tls, AnUnreadableServerCertificateFileIsNamed) {
    TTlsServer& server = Shared("leaf-rsa");
    for (const std::string& path : {PkiDir() + "/no-such-file.pem", PkiDir() + "/leaf-rsa.key"}) {
        TKeys keys;
        keys.Encrypt = true;
        keys.ServerCertificate = path;
        TClient client = NewClient(server.Server, keys);
        const std::string error = ConnectError(client);
        EXPECT_NE(error.find("The server certificate file \"" + path + "\" cannot be used"),
                  std::string::npos)
            << error;
    }
}

TEST_F(Tds7Tls, VersionsAndSuitesTheServerOffers) {
    struct TCase {
        std::vector<std::string> Switches;
        const char* Leaf;
        const char* Version;
        const char* Suite;
        bool Legacy = false;
    };
    const TCase cases[] = {
        {{"--tls-max-version", "1.0", "--tls-ciphers", "AES128-SHA:@SECLEVEL=0"},
         "leaf-rsa",
         "TLSv1",
         "RSA_AES_128_CBC_SHA",
         true},
        {{"--tls-max-version", "1.1", "--tls-ciphers", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"},
         "leaf-rsa",
         "TLSv1.1",
         "ECDHE_RSA_AES_256_CBC_SHA",
         true},
        // The legacy key keeps TLS 1.2 where the server has it.
        {{}, "leaf-rsa", "TLSv1.2", "ECDHE_RSA_AES_256_GCM_SHA384", true},
        {{"--tls-ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"},
         "leaf-p256",
         "TLSv1.2",
         "ECDHE_ECDSA_AES_256_GCM_SHA384"},
        {{"--tls-ciphers", "AES256-GCM-SHA384"}, "leaf-rsa", "TLSv1.2", "RSA_AES_256_GCM_SHA384"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Suite) + (c.Legacy ? " legacy" : ""));
        TTlsServer& server = Shared(c.Leaf, c.Switches);
        TKeys keys;
        keys.Encrypt = true;
        keys.ServerCertificate = PkiFile("ca.pem");
        keys.AllowLegacyTls = c.Legacy;
        TClient client = NewClient(server.Server, keys);
        ASSERT_EQ(ConnectError(client), "");
        EXPECT_EQ(client.Protocol().TlsSession()->ProtocolName(), c.Version);
        EXPECT_EQ(client.Protocol().TlsSession()->CipherSuiteName(), c.Suite);
        EXPECT_TRUE(Has(client.Batch(u"SELECT 42"), std::string("\x2A\0\0\0", 4)));
    }
    // ChaCha20 is not offered: a server that insists on it fails the handshake.
    TTlsServer& chacha = Shared("leaf-rsa", {"--tls-ciphers", "ECDHE-RSA-CHACHA20-POLY1305"});
    TKeys keys;
    keys.Encrypt = true;
    keys.TrustServerCertificate = true;
    TClient client = NewClient(chacha.Server, keys);
    EXPECT_NE(ConnectError(client), "");
    // Nor is TLS 1.3: a server that speaks nothing older fails the handshake too.
    TTlsServer& tls13 = Shared("leaf-rsa", {"--tls-min-version", "1.3", "--tls-max-version", "1.3"});
    TClient client13 = NewClient(tls13.Server, keys);
    const std::string error = ConnectError(client13);
    EXPECT_NE(error, "");
    EXPECT_FALSE(client13.Protocol().TlsSession() &&
                 client13.Protocol().TlsSession()->ProtocolName() == "TLSv1.3")
        << error;
}

// DHE with the ffdhe2048 group the test server loads. The test server's TLS is Python's
// ssl over the host's OpenSSL, whose system policy may offer no DHE suite at all: the
// server then refuses the cipher list as it starts, and the row is skipped with its
// words (no other server here speaks TLS inside PRELOGIN). Any other failure to start
// fails the row with the server's exit and message.
TEST_F(Tds7Tls, ADheSuiteTheServerOffers) {
    TTlsServer* server = nullptr;
    try {
        server = &Shared("leaf-rsa", {"--tls-ciphers", "DHE-RSA-AES128-GCM-SHA256"});
    } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        const size_t refused = said.find("selects no cipher");
        if (refused == std::string::npos)
            throw;
        const size_t from = said.rfind('\n', refused);
        GTEST_SKIP() << "the TDS test server's TLS (Python's ssl over this host's OpenSSL) offers no "
                        "DHE-RSA-AES128-GCM-SHA256, and no other server here speaks TLS inside PRELOGIN: "
                     << said.substr(from == std::string::npos ? 0 : from + 1,
                                    said.find('\n', refused) - (from == std::string::npos ? 0 : from + 1));
    }
    TKeys keys;
    keys.Encrypt = true;
    keys.ServerCertificate = PkiFile("ca.pem");
    TClient client = NewClient(server->Server, keys);
    ASSERT_EQ(ConnectError(client), "");
    EXPECT_EQ(client.Protocol().TlsSession()->ProtocolName(), "TLSv1.2");
    EXPECT_EQ(client.Protocol().TlsSession()->CipherSuiteName(), "DHE_RSA_AES_128_GCM_SHA256");
    EXPECT_TRUE(Has(client.Batch(u"SELECT 42"), std::string("\x2A\0\0\0", 4)));
}

// A test server that exits before it serves shows up as that: its exit status and its
// message, not the error of a client connecting where nothing listens.
TEST_F(Tds7Tls, ATestServerThatCannotStartIsReportedAsThat) {
    try {
        TTlsServer server("leaf-rsa", {"--tls-ciphers", "NO-SUCH-CIPHER"});
        FAIL() << "the server started on port " << server.Server.Port();
    } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("exited with status 2 before serving"), std::string::npos) << said;
        EXPECT_NE(said.find("TLS cipher list 'NO-SUCH-CIPHER' selects no cipher"), std::string::npos) << said;
    }
}

TEST_F(Tds7Tls, AVersionTheClientDoesNotAllowIsRefusedNamingBothSides) {
    struct TCase {
        std::vector<std::string> Switches;
        bool Legacy;
        const char* Error;
        bool Hint; // names the key that allows TLS 1.0 and 1.1
    };
    const char* noAgreement = "The client and server could not agree on the protocol version to use: ";
    const TCase cases[] = {
        {{"--tls-max-version", "1.1", "--tls-ciphers", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"},
         false,
         "this client offered TLS 1.2, the server chose TLS 1.1",
         true},
        {{"--tls-max-version", "1.0", "--tls-ciphers", "AES128-SHA:@SECLEVEL=0"},
         false,
         "this client offered TLS 1.2, the server chose TLS 1.0",
         true},
        {{"--tls-min-version", "1.3", "--tls-max-version", "1.3"},
         false,
         "this client offered TLS 1.2, the server refused it with the alert protocol_version (70)",
         true},
        {{"--tls-min-version", "1.3", "--tls-max-version", "1.3"},
         true,
         "this client offered TLS 1.0 to 1.2, the server refused it with the alert protocol_version (70)",
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Error) + (c.Legacy ? " legacy" : ""));
        TTlsServer& server = Shared("leaf-rsa", c.Switches);
        const std::string before = server.Log();
        TKeys keys;
        keys.Encrypt = true;
        keys.ServerCertificate = PkiFile("ca.pem");
        keys.AllowLegacyTls = c.Legacy;
        TClient client = NewClient(server.Server, keys);
        const std::string error = ConnectError(client);
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        if (error.find("chose") != std::string::npos) {
            EXPECT_NE(error.find(noAgreement), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("AllowLegacyTLS=True") != std::string::npos, c.Hint) << error;
        EXPECT_EQ(server.LogSince(before).find("\"kind\": \"login\""), std::string::npos);
    }
}

TEST_F(Tds7Tls, AServerRequiringEncryptionSaysSoWhenItsCertificateFails) {
    struct TCase {
        const char* Leaf;
        const char* Answer;
        TKeys Keys;
        std::vector<std::string> Said; // "" connects
        std::vector<std::string> Unsaid;
    };
    const std::string required = "The server requires encryption, and its certificate did not pass the check";
    const std::string untrusted = "The certificate is not trusted by the trust provider";
    const std::string wrongName = "The certificate subject name is not complies the server DNS name";
    const auto keys = [](auto change) {
        TKeys k;
        change(k);
        return k;
    };
    const TCase cases[] = {
        // No key given: the certificate is checked against the system's roots.
        {"leaf-rsa",
         "req",
         TKeys(),
         {required, untrusted, "Add ServerCertificate=", "or TrustServerCertificate=True"},
         {}},
        {"leaf-rsa", "req", keys([](TKeys& k) { k.Encrypt = true; }), {required, untrusted}, {}},
        {"leaf-rsa",
         "req",
         keys([&](TKeys& k) { k.ServerCertificate = PkiFile("other-ca.pem"); }),
         {required, untrusted},
         {"Add ServerCertificate="}},
        {"leaf-other-name",
         "req",
         keys([&](TKeys& k) { k.ServerCertificate = PkiFile("ca.pem"); }),
         {required, wrongName, "Add HostNameInCertificate="},
         {}},
        // A server that only accepts encryption, asked for it: the engine's text alone.
        {"leaf-rsa", "on", keys([](TKeys& k) { k.Encrypt = true; }), {untrusted}, {required, "Add "}},
        {"leaf-rsa", "req", keys([](TKeys& k) { k.TrustServerCertificate = true; }), {}, {}},
        {"leaf-rsa", "req", keys([&](TKeys& k) { k.ServerCertificate = PkiFile("ca.pem"); }), {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Leaf) + " " + c.Answer + " CA " + c.Keys.ServerCertificate +
                     (c.Keys.TrustServerCertificate ? " trust" : "") + (c.Keys.Encrypt ? " encrypt" : ""));
        TTlsServer& server = Shared(c.Leaf, {"--prelogin-encryption", c.Answer});
        const std::string before = server.Log();
        TClient client = NewClient(server.Server, c.Keys);
        const std::string error = ConnectError(client);
        if (c.Said.empty()) {
            EXPECT_EQ(error, "");
            continue;
        }
        for (const std::string& text : c.Said)
            EXPECT_NE(error.find(text), std::string::npos) << text << " in: " << error;
        for (const std::string& text : c.Unsaid)
            EXPECT_EQ(error.find(text), std::string::npos) << text << " in: " << error;
        EXPECT_EQ(server.LogSince(before).find("\"kind\": \"login\""), std::string::npos);
    }
}

TEST_F(Tds7Tls, AMegabyteAndMarsInAnEncryptedSession) {
    TTlsServer& server = Shared("leaf-rsa");
    TKeys keys;
    keys.Encrypt = true;
    keys.ServerCertificate = PkiFile("ca.pem");
    TClient client = NewClient(server.Server, keys);
    ASSERT_EQ(ConnectError(client), "");
    const TBytes body = client.Batch(u"SELECT REPLICATE(CAST('x' AS varchar(max)), 1000000) AS v");
    EXPECT_GT(body.size(), 1000000u);
    EXPECT_EQ(std::count(body.begin(), body.end(), uint8_t('x')), 1000000);

    keys.Mars = true;
    TClient mars = NewClient(server.Server, keys);
    ASSERT_EQ(ConnectError(mars), "");
    EXPECT_TRUE(mars.Protocol().IsMARS());
    EXPECT_EQ(mars.Protocol().SecuritySession(), ssSSL);
    EXPECT_TRUE(Has(mars.Batch(u"SELECT N'over-mars' AS v"), Utf16Bytes("over-mars")));
    EXPECT_TRUE(Has(mars.Batch(u"SELECT N'again' AS v"), Utf16Bytes("again")));
}

TEST_F(Tds7Tls, AServerEndingTlsIsAGracefulClose) {
    // The server sends close_notify and closes after the login: the next receive ends.
    TTlsServer server("leaf-rsa", {"--drop-after-login"});
    TKeys keys;
    keys.Encrypt = true;
    keys.ServerCertificate = PkiFile("ca.pem");
    TClient client = NewClient(server.Server, keys);
    ASSERT_EQ(ConnectError(client), "");
    TTDS7CommandContext& context = client.Protocol().LoginContext();
    try {
        context.SetResponseComplete(false);
        context.ReadReply();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SConnectionGracefullyClosed);
        EXPECT_EQ(e.TDS_error_code, -1);
    }
}

TEST_F(Tds7Tls, NeedCertificateCheckFollowsTrustAndTheAnswer) {
    struct TProbe : TTDS7Protocol {
        TTDSConnectionSettings& MutableSettings() { return FSettings; }
        static std::unique_ptr<TProbe> New() { return Create<TProbe>(); }
    };
    for (const bool trust : {false, true}) {
        for (const uint8_t answer : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x03)}) {
            auto probe = TProbe::New();
            probe->MutableSettings().TrustServerCertificate = trust;
            probe->ProcessPreLoginReply(TBytes{0x01, 0x00, 0x06, 0x00, 0x01, 0xFF, answer});
            bool check = true;
            probe->NeedCertificateCheck(check);
            // Checked unless trust is off or only the login is encrypted.
            EXPECT_EQ(check, !trust && answer != 0x00) << trust << " " << int(answer);
        }
    }
}

TEST_F(Tds7Tls, RoutingToASecondEncryptedServerChecksTheRoutedName) {
    // The routed login goes to "127.0.0.1", which the certificate names by address;
    // the name given for the first server is not carried over.
    TTlsServer target("leaf-rsa");
    TTlsServer middle("leaf-rsa", {"--user", TTdsTestServer::User() + ":" + target.Server.Password(),
                                   "--route-to", "127.0.0.1:" + std::to_string(target.Server.Port())});
    TKeys keys;
    keys.Encrypt = true;
    keys.ServerCertificate = PkiFile("ca.pem");
    keys.HostNameInCertificate = "localhost";
    TClient client =
        NewClientAt(middle.Server.Port(), TTdsTestServer::User(), target.Server.Password(), keys);
    ASSERT_EQ(ConnectError(client), "");
    EXPECT_EQ(client.Protocol().SecuritySession(), ssSSL);
    EXPECT_EQ(client.Protocol().ExpectedHostName(), "127.0.0.1");
    EXPECT_TRUE(Has(client.Batch(u"SELECT N'routed' AS v"), Utf16Bytes("routed")));
    EXPECT_EQ(middle.Modes(1), "full");
    EXPECT_EQ(target.Modes(1), "full");
}

// A server that hangs up on the ClientHello without a word (as one with no cipher suite
// in common does): the close's text is kept and the likely reason follows it.
TEST_F(Tds7Tls, AServerHangingUpOnTheClientHelloIsExplained) {
    TScriptedServer peer([&](int fd) {
        std::string head = RecvExact(fd, 8);
        if (head.size() < 8)
            return;
        RecvExact(fd, size_t(uint8_t(head[2]) << 8 | uint8_t(head[3])) - 8);
        SendAll(fd, WirePacket(TdsPacketTypes::Reply, 1, FromHexText("0100060001FF01")));
        head = RecvExact(fd, 8);
        if (head.size() == 8)
            RecvExact(fd, size_t(uint8_t(head[2]) << 8 | uint8_t(head[3])) - 8);
    });
    TKeys keys;
    keys.Encrypt = true;
    keys.Host = "127.0.0.1";
    TClient client = NewClientAt(peer.Port(), "u", "p", keys);
    client.Connection->SetProp(propConnectionTimeout, Variant(int32_t(3)));
    const std::string error = ConnectError(client);
    peer.Join();
    EXPECT_EQ(error.rfind(TdsConsts::SConnectionGracefullyClosed, 0), 0u) << error;
    EXPECT_NE(error.find("the server ended the connection during the TLS handshake without an answer, as a "
                         "server does that has no cipher suite (or TLS version) in common with this client, "
                         "which offered TLS 1.2"),
              std::string::npos)
        << error;
}

// The first ClientHello, as a server that answers "on" receives it in a PRELOGIN
// message: 512 bytes of handshake whatever the random and GREASE values. TLS 1.2 with
// forward-secret AEAD suites first; 3DES (and TLS 1.0 and 1.1, which only the server's
// answer shows) only with the legacy key; never SSL 3.0.
TEST_F(Tds7Tls, TheFirstClientHello) {
    const std::string suites =
        "C02B C02F C02C C030 009E 009F C023 C027 C024 C028 C009 C013 C00A C014 0067 006B 0033 0039 009C 009D "
        "003C 003D 002F 0035";
    const struct {
        bool Legacy;
        std::string Suites; // with their length
        const char* ExtensionsLength;
        const char* PaddingLength;
    } cases[] = {
        {false, "0030 " + suites, "01A3", "014A"},
        {true, "0038 " + suites + " C008 C012 0016 000A", "019B", "0142"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Legacy ? "legacy" : "default");
        std::string hello;
        TScriptedServer peer([&](int fd) {
            std::string head = RecvExact(fd, 8);
            if (head.size() < 8)
                return;
            RecvExact(fd, size_t(uint8_t(head[2]) << 8 | uint8_t(head[3])) - 8);
            SendAll(fd, WirePacket(TdsPacketTypes::Reply, 1, FromHexText("0100060001FF01")));
            head = RecvExact(fd, 8);
            if (head.size() < 8)
                return;
            EXPECT_EQ(uint8_t(head[0]), TdsPacketTypes::PreLogin);
            hello = RecvExact(fd, size_t(uint8_t(head[2]) << 8 | uint8_t(head[3])) - 8);
        });
        TKeys keys;
        keys.Encrypt = true;
        keys.Host = "127.0.0.1";
        keys.AllowLegacyTls = c.Legacy;
        TClient client = NewClientAt(peer.Port(), "u", "p", keys);
        client.Connection->SetProp(propConnectionTimeout, Variant(int32_t(3)));
        EXPECT_NE(ConnectError(client), "");
        peer.Join();
        ASSERT_EQ(hello.size(), 5u + 512u);
        const std::string hex = ToHex(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
        // Record header (its version skipped), handshake header, version; the random (32
        // bytes) is skipped too.
        EXPECT_EQ(hex.substr(0, 2), "16");
        EXPECT_EQ(hex.substr(6, 16), SpacedHex("0200 01 0001FC 0303"));
        std::string rest = hex.substr(22 + 64);
        // GREASE values stand as ?? in the expected text.
        const std::string expected =
            SpacedHex("00 " + c.Suites + " 01 00 " + c.ExtensionsLength +
                      " ???? 0000 FF01 0001 00 0017 0000 000B "
                      "0002 0100 000A 001A 0018 ???? 001D 0018 0017 0019 000E 000D 000C 000B 000A 0009 0016 "
                      "000D 0020 001E "
                      "0401 0501 0601 0403 0503 0603 0804 0805 0806 0809 080A 080B 0201 0203 0807 0015 " +
                      c.PaddingLength);
        ASSERT_GE(rest.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] != '?') {
                ASSERT_EQ(rest[i], expected[i])
                    << "at hex digit " << i << ": " << rest.substr(0, expected.size());
            }
        }
        EXPECT_EQ(rest.substr(expected.size()), std::string(rest.size() - expected.size(), '0'));
        EXPECT_EQ(rest.size() - expected.size(), size_t(std::stoi(c.PaddingLength, nullptr, 16) * 2));
    }
}

} // namespace
} // namespace tessaly
