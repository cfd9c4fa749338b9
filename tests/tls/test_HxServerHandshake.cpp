// The server handshake layer: whole handshakes against our own client in memory (the
// only peer for SSL 3.0 and single DES; TLS 1.3 with retry, tickets, client certificates
// and KeyUpdate), and scripted ClientHellos and client flights for what real clients will
// not send (the signalling suites, compression, a pre_shared_key not last, out-of-range DH
// values, bad RSA premaster blocks, TLS 1.3 hellos missing extensions or shares).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ClientHandshakeTestUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxClientHello.h"
#include "tls/HxServerHandshakeLayer.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// An RSA and a P-256 certificate with their keys, made once by openssl.
struct TServerFiles {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    bool Ready = false;
    std::shared_ptr<THxCertificate> RSA;
    std::shared_ptr<THxCertificate> EC;

    TServerFiles() {
        if (Openssl.empty())
            return;
        Ready =
            Run({Openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("rsa.key"), "-out",
                 Path("rsa.crt"), "-subj", "/CN=localhost", "-days", "2"}) &&
            Run({Openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", Path("ec.key"), "-out", Path("ec.crt"), "-subj", "/CN=localhost", "-days", "2"});
        if (!Ready)
            return;
        RSA = Load("rsa");
        EC = Load("ec");
    }
    std::shared_ptr<THxCertificate> Load(const std::string& name) {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->ImportFromFile(Path(name + ".crt"));
        certificate->GetKey()->ImportFromFile(Path(name + ".key"), "");
        return certificate;
    }
    std::string Path(const std::string& name) const { return Dir.Path() + "/" + name; }
    static bool Run(const std::vector<std::string>& argv) {
        TPeerProcess p(argv);
        return p.Wait(120000) == 0;
    }
};

TServerFiles& Files() {
    static TServerFiles files;
    return files;
}

#define REQUIRE_FILES()                                                                                      \
    if (!Files().Ready)                                                                                      \
    GTEST_SKIP() << "openssl is not available"

// One end's record layer with the bytes it was fed.
struct TEnd {
    std::unique_ptr<TRecordLayer> Records;
    TRecordMessage Incoming;
    TReceiveBuffer Application{65536};

    void Feed(const TBytes& bytes) {
        Incoming.EnsureSpace(static_cast<int32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), Incoming.Data->begin() + Incoming.WriteOffset);
        Incoming.WriteOffset += static_cast<int32_t>(bytes.size());
        int32_t missing = 0;
        Records->ProcessReceived(Incoming, Application, missing);
    }
};

// The alert descriptions in a run of records (plaintext alerts only).
std::vector<int> Alerts(const TBytes& sent) {
    std::vector<int> alerts;
    for (size_t i = 0; i + 5 <= sent.size(); i += 5 + (sent[i + 3] << 8 | sent[i + 4]))
        if (sent[i] == 21 && i + 7 <= sent.size())
            alerts.push_back(sent[i + 6]);
    return alerts;
}

struct TServerOptions {
    THxSecurityOptions Options;
    TTLSHelloExtensions Received;
    TTLSHelloExtensions Answer;
    std::shared_ptr<THxCertificate> Certificate;

    explicit TServerOptions(std::shared_ptr<THxCertificate> certificate)
        : Certificate(std::move(certificate)) {
        Options.ConnectionEnd = ceServer;
        Options.Protocols = THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12};
        THxSSLCipherAlgorithmArray all;
        for (int s = caAnon_RC4_128_MD5; s < caAES_128_GCM_SHA256; ++s)
            all.push_back(static_cast<THxSSLCipherAlgorithm>(s));
        Options.SetCipherAlgorithms(all);
        Options.ClientHelloExtensions = &Received;
        Options.ServerHelloExtensions = &Answer;
        auto held = Certificate;
        Options.OnCertificateRequest = [held](const THxDistinguishedNameList*, THxCertificateArray& list) {
            if (held)
                list.push_back(held);
        };
    }
};

// Our client and our server joined in memory.
struct TPair {
    TRoadOptions Client;
    TServerOptions Server;
    TEnd ClientEnd;
    TEnd ServerEnd;
    THxErrorCode ClientError = seSuccess;
    THxErrorCode ServerError = seSuccess;
    std::vector<int> ClientAlerts;
    std::vector<int> ServerAlerts;

    explicit TPair(std::shared_ptr<THxCertificate> certificate) : Server(std::move(certificate)) {
        Client.Options.TrustServerCertificate = true;
    }
    TServerHandshakeLayer& ServerLayer() {
        return static_cast<TServerHandshakeLayer&>(*ServerEnd.Records->HandshakeLayer());
    }
    void Make() {
        ClientEnd.Records = std::make_unique<TRecordLayer>(
            &Client.Options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
        ServerEnd.Records = std::make_unique<TRecordLayer>(
            &Server.Options, HandshakeLayerClass<TServerHandshakeLayer>(), THxRandom::Create());
    }
    // Runs the handshake until both ends are done or one fails; true when both are done.
    bool Run() {
        Make();
        ClientEnd.Records->StartHandshake();
        return Pump();
    }
    bool Pump() {
        for (int round = 0; round < 20; ++round) {
            const TBytes toServer = Drain(*ClientEnd.Records);
            if (!toServer.empty() && ServerError == seSuccess) {
                try {
                    ServerEnd.Feed(toServer);
                } catch (const EHxError& e) {
                    ServerError = e.ErrorCode();
                }
            }
            const TBytes toClient = Drain(*ServerEnd.Records);
            for (int a : Alerts(toClient))
                ServerAlerts.push_back(a);
            if (!toClient.empty() && ClientError == seSuccess) {
                try {
                    ClientEnd.Feed(toClient);
                } catch (const EHxError& e) {
                    ClientError = e.ErrorCode();
                }
            }
            if (ClientError != seSuccess || ServerError != seSuccess)
                break;
            if (!ClientEnd.Records->GetHandshaking() && !ServerEnd.Records->GetHandshaking())
                return true;
            if (toServer.empty() && toClient.empty())
                break;
        }
        return false;
    }
    // Application data from the client comes back from the server as sent.
    void ExpectData() {
        const std::string text = "across the records";
        ClientEnd.Records->SendMessage(reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<int32_t>(text.size()), ctApplicationData);
        ServerEnd.Feed(Drain(*ClientEnd.Records));
        uint8_t buffer[64] = {};
        const int32_t n = ServerEnd.Application.Read(buffer, 0, sizeof buffer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), text);
    }
};

// ---- whole handshakes

struct TLoopRow {
    THxSSLProtocol Version;
    THxSSLCipherAlgorithm Suite;
    bool EC;
};

TEST(HxServerHandshake, OwnClientHandshakesEveryKindAndVersion) {
    REQUIRE_FILES();
    const TLoopRow rows[] = {
        {spSsl3, caRSA_3DES_168_CBC_SHA, false},
        {spSsl3, caRSA_DES_56_CBC_SHA, false},
        {spSsl3, caDHE_RSA_DES_56_CBC_SHA, false},
        {spSsl3, caRSA_RC4_128_MD5, false},
        {spSsl3, caRSA_RC4_128_SHA, false},
        {spSsl3, caDHE_RSA_AES_128_CBC_SHA, false},
        {spTls1, caRSA_DES_56_CBC_SHA, false},
        {spTls1, caDHE_RSA_DES_56_CBC_SHA, false},
        {spTls1, caECDHE_RSA_3DES_168_CBC_SHA, false},
        {spTls1, caRSA_RC4_128_SHA, false},
        {spTls11, caDHE_RSA_3DES_168_CBC_SHA, false},
        {spTls11, caECDHE_ECDSA_AES_256_CBC_SHA, true},
        {spTls12, caRSA_AES_128_GCM_SHA256, false},
        {spTls12, caDHE_RSA_AES_256_GCM_SHA384, false},
        {spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256, false},
        {spTls12, caECDHE_ECDSA_AES_128_GCM_SHA256, true},
    };
    for (const TLoopRow& row : rows) {
        SCOPED_TRACE(TCipherSuites::CipherSuiteToName(row.Suite));
        TPair pair(row.EC ? Files().EC : Files().RSA);
        pair.Client.Options.Protocols = THxSSLProtocols{row.Version};
        pair.Client.Options.SetCipherAlgorithms({row.Suite});
        bool done = false;
        ASSERT_NO_THROW(done = pair.Run());
        ASSERT_TRUE(done) << pair.ClientError << " " << pair.ServerError;
        EXPECT_EQ(pair.ServerLayer().GetProtocol(), row.Version);
        EXPECT_EQ(pair.ServerLayer().SessionInfo().CipherAlgorithm(), row.Suite);
        pair.ExpectData();
    }
}

TEST(HxServerHandshake, ClientOrderWinsAndOnlySuitesTheKeyServes) {
    REQUIRE_FILES();
    {
        // The server lists GCM first; the client's first usable choice wins.
        TPair pair(Files().RSA);
        pair.Server.Options.SetCipherAlgorithms({caRSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA});
        pair.Client.Options.SetCipherAlgorithms(
            {caECDHE_ECDSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA, caRSA_AES_128_GCM_SHA256});
        ASSERT_TRUE(pair.Run());
        EXPECT_EQ(pair.ServerLayer().SessionInfo().CipherAlgorithm(), caRSA_AES_128_CBC_SHA);
    }
    {
        // An EC key serves no RSA suite; an anonymous suite is never served.
        TPair pair(Files().EC);
        pair.Client.Options.SetCipherAlgorithms(
            {caAnon_AES_128_CBC_SHA, caRSA_AES_128_CBC_SHA, caECDHE_RSA_AES_128_CBC_SHA});
        EXPECT_FALSE(pair.Run());
        EXPECT_EQ(pair.ServerError, seVerifyEncAlgFailed);
        EXPECT_EQ(pair.ServerAlerts, std::vector<int>{40});
    }
}

TEST(HxServerHandshake, DowngradeSentinelsAndVersionChoice) {
    REQUIRE_FILES();
    {
        // TLS 1.1 chosen by a server that speaks 1.2: our client sees the sentinel.
        TPair pair(Files().RSA);
        pair.Client.Options.Protocols = THxSSLProtocols{spTls11, spTls12};
        pair.Make();
        // Our client checks the sentinel against its own offer: with 1.2 offered and 1.1
        // chosen it must refuse.
        pair.Server.Options.Protocols = THxSSLProtocols{spTls1, spTls11, spTls12};
        pair.ClientEnd.Records->StartHandshake();
        const TBytes hello = Drain(*pair.ClientEnd.Records);
        // Force the lower version by the hello's legacy version (3,2).
        TBytes lowered = hello;
        lowered[9] = 3;
        lowered[10] = 2;
        pair.ServerEnd.Feed(lowered);
        const TBytes flight = Drain(*pair.ServerEnd.Records);
        ASSERT_GT(flight.size(), 5u + 38u);
        // Record header 5, message header 4, version 2, random 32: its last 8 bytes.
        const TBytes tail(flight.begin() + 5 + 4 + 2 + 24, flight.begin() + 5 + 4 + 2 + 32);
        EXPECT_EQ(tail, TBytes({'D', 'O', 'W', 'N', 'G', 'R', 'D', 0}));
    }
    {
        // No common version: protocol_version.
        TPair pair(Files().RSA);
        pair.Server.Options.Protocols = THxSSLProtocols{spTls12};
        pair.Client.Options.Protocols = THxSSLProtocols{spTls1};
        EXPECT_FALSE(pair.Run());
        EXPECT_EQ(pair.ServerError, seNotAgreeOnProtocol);
        EXPECT_EQ(pair.ServerAlerts, std::vector<int>{70});
    }
}

TEST(HxServerHandshake, TicketsResumeOnlyWithExtendedMasterSecret) {
    REQUIRE_FILES();
    THxSSLSessionInfo stored;
    {
        TPair pair(Files().RSA);
        pair.Client.Own.Add(new TTLSSessionTicketExtension());
        pair.Server.Options.NewSessionTicketCount = 1;
        pair.Client.Options.SessionInfo = &stored;
        ASSERT_TRUE(pair.Run());
        EXPECT_FALSE(pair.ServerLayer().Abbreviated());
        stored.Assign(&pair.ClientEnd.Records->HandshakeLayer()->SessionInfo());
        ASSERT_EQ(stored.Tickets().Count(), 1);
    }
    stored.SetResumable(true);
    // A client bringing a ticket sends a session id of its own, which the server echoes
    // when it resumes.
    stored.SetSessionID(TBytes(32, 0x42));
    {
        TPair pair(Files().RSA);
        auto* ticket = new TTLSSessionTicketExtension();
        ticket->Ticket = stored.Tickets().Tickets(0)->Ticket;
        pair.Client.Own.Add(ticket);
        pair.Server.Options.NewSessionTicketCount = 1;
        pair.Client.Options.SessionInfo = &stored;
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_TRUE(pair.ServerLayer().Abbreviated());
        pair.ExpectData();
    }
    {
        // The same ticket without extended_master_secret: a full handshake.
        TPair pair(Files().RSA);
        pair.Client.Own.Remove<TTLSExtendedMasterSecretExtension>();
        auto* ticket = new TTLSSessionTicketExtension();
        ticket->Ticket = stored.Tickets().Tickets(0)->Ticket;
        pair.Client.Own.Add(ticket);
        pair.Server.Options.NewSessionTicketCount = 1;
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_FALSE(pair.ServerLayer().Abbreviated());
    }
}

TEST(HxServerHandshake, SessionIdAloneNeverResumes) {
    REQUIRE_FILES();
    THxSSLSessionInfo stored;
    {
        // A full handshake answers with an empty session id: there is nothing to return to.
        TPair pair(Files().RSA);
        ASSERT_TRUE(pair.Run());
        EXPECT_TRUE(pair.ServerLayer().SessionInfo().SessionID().empty());
        stored.Assign(&pair.ClientEnd.Records->HandshakeLayer()->SessionInfo());
    }
    stored.SetResumable(true);
    stored.SetSessionID(TBytes(32, 0x42));
    TPair pair(Files().RSA);
    pair.Client.Options.SessionInfo = &stored;
    ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
    EXPECT_FALSE(pair.ServerLayer().Abbreviated());
    EXPECT_TRUE(pair.ServerLayer().SessionInfo().SessionID().empty());
    pair.ExpectData();
}

TEST(HxServerHandshake, RenegotiatingHelloWithoutExtensionRefused) {
    REQUIRE_FILES();
    TPair pair(Files().RSA);
    pair.Server.Options.AllowRenegotiation = true;
    ASSERT_TRUE(pair.Run());
    // The client's renegotiating hello leaves renegotiation_info out.
    pair.Client.Own.Remove<TTLSRenegotiationIndicationExtension>();
    pair.ClientEnd.Records->Renegotiate();
    pair.Pump();
    EXPECT_EQ(pair.ServerError, seRenegotiationDenied);
}

TEST(HxServerHandshake, ExtendedMasterSecretRequired) {
    REQUIRE_FILES();
    TPair pair(Files().RSA);
    pair.Client.Own.Remove<TTLSExtendedMasterSecretExtension>();
    pair.Server.Options.ExtendedMasterSecretMode = emsmRequire;
    EXPECT_FALSE(pair.Run());
    EXPECT_EQ(pair.ServerError, seExtendedMasterSecretModeRequired);
    EXPECT_EQ(pair.ServerAlerts, std::vector<int>{40});
}

TEST(HxServerHandshake, ClientCertificateRequested) {
    REQUIRE_FILES();
    TPair pair(Files().RSA);
    pair.Server.Options.RequestClientCertificate = true;
    pair.Server.Options.TrustServerCertificate = true;
    auto client = Files().EC;
    pair.Client.Options.OnCertificateRequest =
        [client](const THxDistinguishedNameList*, THxCertificateArray& list) { list.push_back(client); };
    ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
    ASSERT_NE(pair.ServerLayer().PeerCertificate(), nullptr);
    pair.ExpectData();
}

TEST(HxServerHandshake, RenegotiationOnlyWhenAllowed) {
    REQUIRE_FILES();
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        TPair pair(Files().RSA);
        pair.Server.Options.AllowRenegotiation = allowed;
        ASSERT_TRUE(pair.Run());
        // Twice: a refused attempt is over once the refusal came, so the next one
        // sends a new hello instead of waiting on the first.
        for (size_t round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            pair.ClientEnd.Records->Renegotiate();
            pair.Pump();
            EXPECT_EQ(pair.ServerError, seSuccess);
            EXPECT_EQ(pair.ClientError, seSuccess);
            // Refused: one alert record (no_renegotiation under the session's keys; the
            // peer test reads its text from openssl), no handshake; the session goes on.
            EXPECT_EQ(pair.ServerAlerts.size(), allowed ? 0u : round);
            const THandshakeLayer& client = *pair.ClientEnd.Records->HandshakeLayer();
            EXPECT_EQ(client.LastMessageType(), htFinished);
            EXPECT_FALSE(client.RenegotiationRequested());
            EXPECT_FALSE(client.Handshaking());
            pair.ExpectData();
        }
    }
}

TEST(HxServerHandshake, FragmentLimitsApplyToServerRecords) {
    REQUIRE_FILES();
    for (bool recordSize : {false, true}) {
        SCOPED_TRACE(recordSize);
        TPair pair(Files().RSA);
        if (recordSize) {
            auto* limit = new TTLSRecordSizeLimitExtension();
            limit->SetRecordSizeLimit(256);
            pair.Client.Own.Add(limit);
            pair.Server.Options.RecordSizeLimit = 1000;
        } else {
            pair.Client.Own.Add(new TTLSMaxFragmentLengthExtension()); // 512 bytes
        }
        pair.Make();
        pair.ClientEnd.Records->StartHandshake();
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        const TBytes flight = Drain(*pair.ServerEnd.Records);
        const size_t limit = recordSize ? 256 : 512;
        int records = 0;
        for (size_t i = 0; i + 5 <= flight.size(); i += 5 + (flight[i + 3] << 8 | flight[i + 4]), ++records) {
            EXPECT_LE(static_cast<size_t>(flight[i + 3] << 8 | flight[i + 4]), limit);
        }
        EXPECT_GT(records, 2); // the certificate alone needs several
        EXPECT_EQ(pair.Server.Answer.Find<TTLSMaxFragmentLengthExtension>() != nullptr, !recordSize);
        const auto* answered = pair.Server.Answer.Find<TTLSRecordSizeLimitExtension>();
        ASSERT_EQ(answered != nullptr, recordSize);
        if (answered != nullptr) {
            EXPECT_EQ(answered->RecordSizeLimit, 1000);
        }
        // The client keeps the agreed length, or the limit the server announced.
        pair.ClientEnd.Feed(flight);
        ASSERT_TRUE(pair.Pump());
        const std::string text(3000, 'x');
        pair.ClientEnd.Records->SendMessage(reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<int32_t>(text.size()), ctApplicationData);
        const TBytes sent = Drain(*pair.ClientEnd.Records);
        const size_t clientLimit = recordSize ? 1000 : 512;
        size_t dataRecords = 0;
        for (size_t i = 0; i + 5 <= sent.size(); i += 5 + (sent[i + 3] << 8 | sent[i + 4])) {
            // A protected record carries its nonce and tag beside the fragment.
            EXPECT_LE(static_cast<size_t>(sent[i + 3] << 8 | sent[i + 4]), clientLimit + 64);
            dataRecords += sent[i] == 23 ? 1 : 0; // application_data
        }
        EXPECT_GE(dataRecords, (text.size() + clientLimit - 1) / clientLimit);
        pair.ServerEnd.Feed(sent);
        std::string got(4000, '\0');
        got.resize(static_cast<size_t>(
            pair.ServerEnd.Application.Read(reinterpret_cast<uint8_t*>(got.data()), 0, 4000)));
        EXPECT_EQ(got, text);
    }
}

// ---- scripted hellos

// A ClientHello body: version, random, no session id, suites, methods, extensions.
TBytes Hello(const std::string& version, const std::string& suites, const std::string& methods,
             const std::string& extensions) {
    TBytes body = FromHex(version);
    body.insert(body.end(), 32, 0x11);
    body.push_back(0);
    const TBytes s = FromHex(suites);
    body.push_back(static_cast<uint8_t>(s.size() >> 8));
    body.push_back(static_cast<uint8_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
    const TBytes m = FromHex(methods);
    body.push_back(static_cast<uint8_t>(m.size()));
    body.insert(body.end(), m.begin(), m.end());
    const TBytes e = FromHex(extensions);
    if (!e.empty()) {
        body.push_back(static_cast<uint8_t>(e.size() >> 8));
        body.push_back(static_cast<uint8_t>(e.size()));
        body.insert(body.end(), e.begin(), e.end());
    }
    return Message(1, body);
}

struct TScripted {
    TServerOptions Server;
    TEnd End;
    THxErrorCode Error = seSuccess;
    std::string Text;
    TBytes Sent;

    explicit TScripted(std::shared_ptr<THxCertificate> certificate) : Server(std::move(certificate)) {}
    TServerHandshakeLayer& Layer() {
        return static_cast<TServerHandshakeLayer&>(*End.Records->HandshakeLayer());
    }
    void Make() {
        if (!End.Records)
            End.Records = std::make_unique<TRecordLayer>(
                &Server.Options, HandshakeLayerClass<TServerHandshakeLayer>(), THxRandom::Create());
    }
    THxErrorCode Feed(const TBytes& messages) {
        Make();
        Error = seSuccess;
        Text.clear();
        try {
            End.Feed(Record(22, messages, 1));
        } catch (const EHxError& e) {
            Error = e.ErrorCode();
            Text = e.Message();
        }
        Sent = Drain(*End.Records);
        return Error;
    }
    // The ServerHello's suite code (0 when none was sent).
    int ChosenSuite() const {
        if (Sent.size() < 5 + 4 + 35 || Sent[5] != 2)
            return 0;
        const size_t at = 5 + 4 + 2 + 32;
        const size_t id = Sent[at];
        return Sent[at + 1 + id] << 8 | Sent[at + 2 + id];
    }
};

constexpr const char* Renegotiation = "ff01000100";
constexpr const char* EMS = "00170000";
constexpr const char* Curves = "000a00040002001d"; // supported_groups: x25519

TEST(HxServerHandshake, ScriptedHellos) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        const char* Version;
        const char* Suites;
        const char* Methods;
        std::string Extensions;
        THxErrorCode Error;
        int Alert;
        int Suite;
    };
    const std::string base = std::string(Renegotiation) + EMS;
    const TRow rows[] = {
        {"plain", "0303", "002f", "00", base, seSuccess, -1, 0x002f},
        {"the empty renegotiation SCSV stands for the extension", "0303", "00ff002f", "00", EMS, seSuccess,
         -1, 0x002f},
        {"unknown and DEFLATE methods skipped", "0303", "002f", "0140ee00", base, seSuccess, -1, 0x002f},
        {"compression 1 only", "0303", "002f", "01", base, seVerifyCompressAlgFailed, 47, 0},
        {"no methods", "0303", "002f", "", base, seInvalidMessage, 50, 0},
        {"fallback SCSV below our highest", "0302", "002f5600", "00", base, seNotAgreeOnProtocol, 86, 0},
        {"fallback SCSV at our highest", "0303", "002f5600", "00", base, seSuccess, -1, 0x002f},
        {"signalling values never match", "0303", "00ff5600", "00", base, seVerifyEncAlgFailed, 40, 0},
        {"ECDHE taken without a curve list (P-256 then)", "0303", "c02f002f", "00", base, seSuccess, -1,
         0xc02f},
        {"ECDHE before DHE without a curve list", "0303", "c02f009e", "00", base, seSuccess, -1, 0xc02f},
        {"ECDHE with a curve", "0303", "c02f002f", "00", base + Curves, seSuccess, -1, 0xc02f},
        {"ECDHE skipped when no listed curve serves", "0303", "c02f002f", "00", base + "000a000400020100",
         seSuccess, -1, 0x002f},
        {"anonymous never", "0303", "0034", "00", base, seVerifyEncAlgFailed, 40, 0},
        // A SHA-2 MAC with CBC is a TLS 1.2 suite: skipped below it, never chosen alone.
        {"SHA-256 CBC skipped at TLS 1.1", "0302", "003c002f", "00", base, seSuccess, -1, 0x002f},
        {"only SHA-256 CBC at TLS 1.0", "0301", "003c", "00", base, seVerifyEncAlgFailed, 40, 0},
        {"only SHA-384 CBC at TLS 1.1", "0302", "c028", "00", base + Curves, seVerifyEncAlgFailed, 40, 0},
        {"SHA-256 CBC at TLS 1.2", "0303", "003c002f", "00", base, seSuccess, -1, 0x003c},
        {"major version 2", "0203", "002f", "00", base, seNotAgreeOnProtocol, 70, 0},
        {"no suites", "0303", "", "00", base, seInvalidMessage, 50, 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(Files().RSA);
        EXPECT_EQ(s.Feed(Hello(row.Version, row.Suites, row.Methods, row.Extensions)), row.Error);
        const std::vector<int> alerts = Alerts(s.Sent);
        if (row.Alert < 0)
            EXPECT_TRUE(alerts.empty());
        else
            EXPECT_EQ(alerts, std::vector<int>{row.Alert});
        EXPECT_EQ(s.ChosenSuite(), row.Suite);
    }
}

// The handshake messages of a run of plaintext records, as (type, body) pairs.
std::vector<std::pair<int, TBytes>> HandshakeMessages(const TBytes& sent) {
    TBytes joined;
    for (size_t i = 0; i + 5 <= sent.size(); i += 5 + (sent[i + 3] << 8 | sent[i + 4]))
        if (sent[i] == 22)
            joined.insert(joined.end(), sent.begin() + static_cast<long>(i) + 5,
                          sent.begin() + static_cast<long>(i) + 5 + (sent[i + 3] << 8 | sent[i + 4]));
    std::vector<std::pair<int, TBytes>> messages;
    for (size_t i = 0; i + 4 <= joined.size();) {
        const size_t length = static_cast<size_t>(joined[i + 1] << 16 | joined[i + 2] << 8 | joined[i + 3]);
        messages.emplace_back(joined[i], TBytes(joined.begin() + static_cast<long>(i) + 4,
                                                joined.begin() + static_cast<long>(i + 4 + length)));
        i += 4 + length;
    }
    return messages;
}

// The extension types of a ServerHello body.
std::vector<int> ServerHelloExtensions(const TBytes& body) {
    std::vector<int> types;
    size_t at = 2 + 32;
    at += 1 + body[at] + 2 + 1;
    if (at + 2 > body.size())
        return types;
    for (at += 2; at + 4 <= body.size(); at += 4 + (body[at + 2] << 8 | body[at + 3]))
        types.push_back(body[at] << 8 | body[at + 1]);
    return types;
}

// ECDHE below TLS 1.3 as the client's hello shapes it: the curve (P-256 when it lists
// none), the ServerKeyExchange signature (SHA-1 when it lists no signature algorithms)
// and ec_point_formats in the ServerHello (when it sent its own).
TEST(HxServerHandshake, EllipticCurveAnswers) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        std::string Extensions;
        int Curve, Scheme;
        bool PointFormats;
    };
    const std::string base = std::string(Renegotiation) + EMS;
    const std::string formats = "000b00020100";
    const std::string sha256 = "000d000400020401";
    const TRow rows[] = {
        {"nothing listed", base, 0x0017, 0x0201, false},
        {"point formats only", base + formats, 0x0017, 0x0201, true},
        {"a curve, no signature algorithms", base + Curves, 0x001d, 0x0201, false},
        {"everything", base + Curves + sha256 + formats, 0x001d, 0x0401, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(Files().RSA);
        ASSERT_EQ(s.Feed(Hello("0303", "c02f", "00", row.Extensions)), seSuccess);
        const auto messages = HandshakeMessages(s.Sent);
        ASSERT_GE(messages.size(), 3u);
        ASSERT_EQ(messages[0].first, 2);
        const std::vector<int> types = ServerHelloExtensions(messages[0].second);
        EXPECT_EQ(std::count(types.begin(), types.end(), 0x000b), row.PointFormats ? 1 : 0);
        ASSERT_EQ(messages[2].first, 12);
        const TBytes& ske = messages[2].second;
        ASSERT_GT(ske.size(), 4u);
        EXPECT_EQ(ske[1] << 8 | ske[2], row.Curve);
        const size_t scheme = 4 + ske[3];
        ASSERT_GT(ske.size(), scheme + 2);
        EXPECT_EQ(ske[scheme] << 8 | ske[scheme + 1], row.Scheme);
    }
}

// Records no client of ours sends: each is answered with an alert, none waits in silence.
TEST(HxServerHandshake, MalformedRecordsAreAnswered) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        std::string Hex;
        THxErrorCode Error;
        int Alert;
    };
    const TRow rows[] = {
        // A 46-byte SSL 2.0 CLIENT-HELLO header; its "length" would ask for 769 bytes.
        {"an SSL 2.0 hello", "802e0103010015", seUnknownMessageType, 10},
        {"two ChangeCipherSpec bytes in one record", "14030300020101", seInvalidMessage, 10},
        {"a ChangeCipherSpec of value 2", "140303000102", seInvalidMessage, 10},
        {"an unknown record type", "180303000101", seUnknownMessageType, 10},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(Files().RSA);
        s.Make();
        THxErrorCode error = seSuccess;
        try {
            s.End.Feed(FromHex(row.Hex));
        } catch (const EHxError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, row.Error);
        EXPECT_EQ(Alerts(Drain(*s.End.Records)), std::vector<int>{row.Alert});
    }
}

TEST(HxServerHandshake, PreSharedKeyNotLastIsIllegal) {
    REQUIRE_FILES();
    TScripted s(Files().RSA);
    // A well-formed pre_shared_key body: identities (7 bytes: one identity of 1 byte and
    // an age), binders (one of 32 bytes).
    const std::string psk = "0029002c"
                            "0007"
                            "0001aa00000000"
                            "0021"
                            "20" +
                            std::string(64, '0');
    EXPECT_EQ(s.Feed(Hello("0303", "002f", "00", std::string(Renegotiation) + psk + EMS)), seInvalidMessage);
    EXPECT_EQ(Alerts(s.Sent), std::vector<int>{47});
}

TEST(HxServerHandshake, RenegotiationWithoutExtensionAfterSecureStart) {
    REQUIRE_FILES();
    // A first hello without renegotiation_info (or SCSV) is accepted; the answer then
    // carries none.
    TScripted s(Files().RSA);
    EXPECT_EQ(s.Feed(Hello("0303", "002f", "00", EMS)), seSuccess);
    EXPECT_EQ(s.Server.Answer.Find<TTLSRenegotiationIndicationExtension>(), nullptr);
}

// ---- the client's key exchange

// Feeds a hello for `suite`, then a ClientKeyExchange body; returns the error and the
// alerts of the second step.
struct TKeyExchangeRun {
    THxErrorCode Error;
    std::vector<int> Alerts;
};

TKeyExchangeRun RunKeyExchange(TScripted& s, const std::string& suite, const TBytes& body,
                               const std::string& version = "0303") {
    EXPECT_EQ(s.Feed(Hello(version, suite, "00", std::string(Renegotiation) + EMS)), seSuccess);
    const THxErrorCode e = s.Feed(Message(16, body));
    return {e, Alerts(s.Sent)};
}

TBytes Vector16(const TBytes& value) {
    TBytes out{static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(HxServerHandshake, DheClientValueOutOfRange) {
    REQUIRE_FILES();
    const TBigInteger& p = FFDHE_PRIME(ffDHE2048);
    const TBigInteger values[] = {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                  p.SubtractInt64(1), p, p.AddInt64(1)};
    for (const TBigInteger& yc : values) {
        TScripted s(Files().RSA);
        const TKeyExchangeRun run = RunKeyExchange(s, "0033", Vector16(yc.GetBytesPadded(256)));
        EXPECT_EQ(run.Error, seIllegalKeyShareParameters);
        EXPECT_EQ(run.Alerts, std::vector<int>{47});
    }
}

TEST(HxServerHandshake, DheSharedSecretWithLeadingZeroIsMinimal) {
    REQUIRE_FILES();
    // With a fixed server exponent x, pick Yc = g^y so that Z = Yc^x has a leading zero
    // byte; the premaster must then be Z without it, as clients compute it.
    const TBigInteger& p = FFDHE_PRIME(ffDHE2048);
    const TBigInteger x = TBigInteger::CreateFromInt64(0x10001);
    const TBigInteger g = FFDHE_G();
    TBigInteger yc, z;
    int64_t y = 2;
    for (; y < 5000; ++y) {
        yc = g.ModPow(TBigInteger::CreateFromInt64(y), p);
        z = yc.ModPow(x, p);
        if ((z.BitCount() + 7) / 8 < 256)
            break;
    }
    ASSERT_LT(y, 5000);
    TScripted s(Files().RSA);
    s.Make();
    s.Layer().SetDHPrivateForTest(x);
    const TKeyExchangeRun run = RunKeyExchange(s, "0033", Vector16(yc.GetBytesPadded(256)));
    EXPECT_EQ(run.Error, seSuccess);
    EXPECT_TRUE(run.Alerts.empty());
    // The master secret came from the minimal Z: the same derivation by hand agrees, and
    // the zero-padded Z would give another.
    THandshakeProtocolService& service = *s.Layer().Protocol();
    const std::string label = "extended master secret";
    auto derive = [&](const TBytes& premaster) {
        auto check = CreateHandshakeProtocol(spTls12, nullptr, ceServer);
        check->SetCipherAlgorithm(caDHE_RSA_AES_128_CBC_SHA);
        check->DeriveMasterSecret(premaster, service.GetTranscriptHash(), TBytes(label.begin(), label.end()));
        return check->MasterSecret();
    };
    EXPECT_EQ(derive(z.GetBytes()), service.MasterSecret());
    EXPECT_NE(derive(z.GetBytesPadded(256)), service.MasterSecret());
}

TEST(HxServerHandshake, RsaPremasterSelectionHasNoEarlyFailure) {
    // Every bad kind of block gives the fallback bytes; a good one its own 48 bytes.
    const TBytes fallback(48, 0xAB);
    auto good = [] {
        TBytes b(256, 0x5A);
        b[0] = 0;
        b[1] = 2;
        b[256 - 49] = 0;
        b[256 - 48] = 3;
        b[256 - 47] = 3;
        return b;
    };
    const TBytes ok = good();
    EXPECT_EQ(SelectRSAPreMaster(ok, true, 3, 3, fallback), TBytes(ok.end() - 48, ok.end()));
    struct TBad {
        const char* Name;
        std::function<void(TBytes&)> Spoil;
        bool Valid = true;
    };
    const TBad bad[] = {
        {"first byte", [](TBytes& b) { b[0] = 1; }},
        {"block type 1", [](TBytes& b) { b[1] = 1; }},
        {"separator missing", [](TBytes& b) { b[256 - 49] = 7; }},
        {"separator in the first ten bytes", [](TBytes& b) { b[5] = 0; }},
        {"47 bytes", [](TBytes& b) { b[256 - 49] = 9, b[256 - 48] = 0; }},
        {"49 bytes", [](TBytes& b) { b[256 - 50] = 0; }},
        {"wrong version", [](TBytes& b) { b[256 - 47] = 1; }},
        {"wrong major", [](TBytes& b) { b[256 - 48] = 2; }},
        {"no output", [](TBytes&) {}, false},
    };
    for (const TBad& row : bad) {
        SCOPED_TRACE(row.Name);
        TBytes b = good();
        row.Spoil(b);
        EXPECT_EQ(SelectRSAPreMaster(b, row.Valid, 3, 3, fallback), fallback);
    }
}

TEST(HxServerHandshake, BadRsaBlocksGoOnToFinished) {
    REQUIRE_FILES();
    const std::shared_ptr<THxKey> key = Files().RSA->GetKey();
    const int32_t k = key->GetKeySize();
    auto block = [k](uint8_t type, int32_t messageLength, uint8_t major, uint8_t minor) {
        TBytes b(static_cast<size_t>(k), 0x77);
        b[0] = 0;
        b[1] = type;
        b[static_cast<size_t>(k - messageLength - 1)] = 0;
        b[static_cast<size_t>(k - messageLength)] = major;
        b[static_cast<size_t>(k - messageLength + 1)] = minor;
        return b;
    };
    const TBytes blocks[] = {block(2, 48, 3, 3), block(1, 48, 3, 3), block(2, 47, 3, 3),
                             block(2, 49, 3, 3), block(2, 48, 3, 1), block(2, 48, 3, 3)};
    for (size_t i = 0; i < std::size(blocks); ++i) {
        SCOPED_TRACE(i);
        TBytes raw = blocks[i];
        if (i == std::size(blocks) - 1)
            raw[9] = 0; // separator in the filler's first ten bytes
        TBytes encrypted;
        {
            TLockGuard guard(key->ItemLock());
            encrypted = key->RSAPublicOperation(raw);
        }
        TScripted s(Files().RSA);
        const TKeyExchangeRun run = RunKeyExchange(s, "002f", Vector16(encrypted));
        EXPECT_EQ(run.Error, seSuccess);
        EXPECT_TRUE(run.Alerts.empty());
    }
    // A ciphertext of the wrong length goes on the same way.
    TScripted s(Files().RSA);
    const TKeyExchangeRun run = RunKeyExchange(s, "002f", Vector16(TBytes(17, 1)));
    EXPECT_EQ(run.Error, seSuccess);
    EXPECT_TRUE(run.Alerts.empty());
}

TEST(HxServerHandshake, RsaVersionIsTheHelloLegacyVersion) {
    REQUIRE_FILES();
    // A client that offered up to TLS 1.2 to a TLS 1.1 server writes 3,3 into the
    // premaster (RFC 5246 7.4.7.1): the handshake must succeed.
    TPair pair(Files().RSA);
    pair.Server.Options.Protocols = THxSSLProtocols{spTls1, spTls11};
    pair.Client.Options.Protocols = THxSSLProtocols{spTls11, spTls12};
    pair.Client.Options.SetCipherAlgorithms({caRSA_AES_128_CBC_SHA});
    // Our client checks for the sentinel, which this server does not set (it speaks
    // no 1.2), so the handshake is plain TLS 1.1.
    ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
    EXPECT_EQ(pair.ServerLayer().GetProtocol(), spTls11);
}

// ---- TLS 1.3

const THxSSLCipherAlgorithmArray Tls13Suites = {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384,
                                                caCHACHA20_POLY1305_SHA256};

// Both ends speak TLS 1.2 and 1.3 with the TLS 1.3 suites and one ECDHE suite.
void MakeTls13(TPair& pair, THxSSLCipherAlgorithm suite = caAES_128_GCM_SHA256) {
    THxSSLCipherAlgorithmArray server = Tls13Suites;
    server.push_back(caECDHE_RSA_AES_128_GCM_SHA256);
    pair.Server.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
    pair.Server.Options.SetCipherAlgorithms(server);
    pair.Client.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
    pair.Client.Options.SetCipherAlgorithms({suite, caECDHE_RSA_AES_128_GCM_SHA256});
}

// The server random of the first ServerHello in `flight` (record 5, header 4, version 2).
TBytes ServerRandom(const TBytes& flight) {
    if (flight.size() < 5 + 4 + 2 + 32 || flight[5] != 2)
        return {};
    return TBytes(flight.begin() + 11, flight.begin() + 43);
}

TEST(HxServerHandshake, Tls13OwnClientSuitesAndKeys) {
    REQUIRE_FILES();
    struct TRow {
        THxSSLCipherAlgorithm Suite;
        bool EC;
    };
    for (const TRow& row : {TRow{caAES_128_GCM_SHA256, false}, TRow{caAES_256_GCM_SHA384, true},
                            TRow{caCHACHA20_POLY1305_SHA256, false}}) {
        SCOPED_TRACE(TCipherSuites::CipherSuiteToName(row.Suite));
        TPair pair(row.EC ? Files().EC : Files().RSA);
        MakeTls13(pair, row.Suite);
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_EQ(pair.ServerLayer().GetProtocol(), spTls13);
        EXPECT_EQ(pair.ServerLayer().SessionInfo().CipherAlgorithm(), row.Suite);
        EXPECT_FALSE(pair.ServerLayer().Abbreviated());
        // No ticket unless asked for.
        EXPECT_EQ(pair.ClientEnd.Records->HandshakeLayer()->SessionInfo().Tickets().Count(), 0);
        pair.ExpectData();
        // KeyUpdates both ways, each asking for the other's: data still flows.
        pair.ClientEnd.Records->Renegotiate();
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        pair.ClientEnd.Feed(Drain(*pair.ServerEnd.Records));
        pair.ServerEnd.Records->Renegotiate();
        pair.ClientEnd.Feed(Drain(*pair.ServerEnd.Records));
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        pair.ExpectData();
    }
}

TEST(HxServerHandshake, Tls13HelloRetryForAnAllowedGroup) {
    REQUIRE_FILES();
    // The client shares x25519 only; the server takes P-384 alone, which the client lists.
    TPair pair(Files().RSA);
    MakeTls13(pair);
    pair.Server.Options.KExNamedGroups = THxKExNamedGroupTypes{kex_secp384r1};
    pair.Make();
    pair.ClientEnd.Records->StartHandshake();
    pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
    EXPECT_TRUE(pair.ServerLayer().HelloRetrySent());
    const TBytes retry = Drain(*pair.ServerEnd.Records);
    const TBytes random = ServerRandom(retry);
    EXPECT_TRUE(std::equal(random.begin(), random.end(), HxClientHelloConsts::HelloRetryRequestRandom));
    // The retry's key_share names the group alone: 00 33, length 2, 00 18.
    const TBytes share = FromHex("003300020018");
    EXPECT_NE(std::search(retry.begin(), retry.end(), share.begin(), share.end()), retry.end());
    pair.ClientEnd.Feed(retry);
    ASSERT_TRUE(pair.Pump()) << pair.ClientError << " " << pair.ServerError;
    EXPECT_FALSE(pair.ServerLayer().HelloRetrySent());
    pair.ExpectData();
}

std::string Hex16(size_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return ToHex(bytes, 2);
}

// The x25519 base point as a client's share.
const std::string X25519Share = "001d0020" + std::string("09") + std::string(62, '0');

// A TLS 1.3 hello: supported_versions 1.3, and each of signature_algorithms,
// supported_groups (x25519, P-256, ffdhe2048) and a key_share (group code, length, value:
// the x25519 base point unless given) unless left out.
TBytes Tls13Hello(bool signatures, bool groups, bool share, const std::string& entry = X25519Share,
                  const std::string& version = "0303") {
    std::string e = "002b0003020304";
    if (signatures)
        e += "000d000400020804";
    if (groups)
        e += "000a00080006001d00170100";
    if (share)
        e += "0033" + Hex16(entry.size() / 2 + 2) + Hex16(entry.size() / 2) + entry;
    return Hello(version, "1301", "00", e);
}

TEST(HxServerHandshake, Tls13ScriptedHellos) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool Signatures, Groups, Share;
        THxErrorCode Error;
        int Alert;
    };
    const TRow rows[] = {
        {"whole", true, true, true, seSuccess, -1},
        {"no signature_algorithms", false, true, true, seMissingExtension, 109},
        {"no supported_groups", true, false, true, seMissingExtension, 109},
        {"no key_share", true, true, false, seMissingExtension, 109},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        EXPECT_EQ(s.Feed(Tls13Hello(row.Signatures, row.Groups, row.Share)), row.Error);
        const std::vector<int> alerts = Alerts(s.Sent);
        if (row.Alert < 0)
            EXPECT_EQ(s.ChosenSuite(), 0x1301);
        else
            EXPECT_EQ(alerts, std::vector<int>{row.Alert});
    }
    // Shares that would give a secret anyone can guess: illegal_parameter.
    const TBigInteger& p = FFDHE_PRIME(ffDHE2048);
    const std::vector<std::pair<std::string, THxErrorCode>> bad = {
        {"001d0020" + std::string(64, '0'), seIllegalKeyShareParameters},
        {"01000100" + ToHex(p.SubtractInt64(1).GetBytesPadded(256).data(), 256), seWrongExtensionData},
        {"01000100" + ToHex(TBigInteger::CreateFromInt64(1).GetBytesPadded(256).data(), 256),
         seWrongExtensionData},
        {"01000100" + ToHex(TBigInteger::CreateFromInt64(0).GetBytesPadded(256).data(), 256),
         seWrongExtensionData},
        {"01000100" + ToHex(p.GetBytesPadded(256).data(), 256), seWrongExtensionData},
        {"01000100" + ToHex(p.AddInt64(1).GetBytesPadded(256).data(), 256), seWrongExtensionData},
    };
    for (const auto& [entry, error] : bad) {
        SCOPED_TRACE(entry.substr(0, 12));
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        EXPECT_EQ(s.Feed(Tls13Hello(true, true, true, entry)), error);
        const std::vector<int> alerts = Alerts(s.Sent);
        ASSERT_FALSE(alerts.empty());
        EXPECT_EQ(alerts.back(), 47);
    }
    {
        // A second hello that still shares no allowed group: illegal_parameter.
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        s.Server.Options.KExNamedGroups = THxKExNamedGroupTypes{kex_secp256r1};
        EXPECT_EQ(s.Feed(Tls13Hello(true, true, true)), seSuccess);
        const TBytes random = ServerRandom(s.Sent);
        EXPECT_TRUE(std::equal(random.begin(), random.end(), HxClientHelloConsts::HelloRetryRequestRandom));
        EXPECT_EQ(s.Feed(Tls13Hello(true, true, true)), seVerifyKeyExAlgFailed);
        EXPECT_EQ(Alerts(s.Sent), std::vector<int>{47});
    }
    {
        // No allowed group listed at all: illegal_parameter at once.
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        s.Server.Options.KExNamedGroups = THxKExNamedGroupTypes{kex_secp521r1};
        EXPECT_EQ(s.Feed(Tls13Hello(true, true, true)), seVerifyKeyExAlgFailed);
        EXPECT_EQ(Alerts(s.Sent), std::vector<int>{47});
    }
    for (const char* version : {"0300", "0301"}) {
        // A TLS 1.3 hello with a legacy version of SSL 3.0 is refused; 3,1 is let through.
        SCOPED_TRACE(version);
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        const bool ssl3 = std::string(version) == "0300";
        EXPECT_EQ(s.Feed(Tls13Hello(true, true, true, X25519Share, version)),
                  ssl3 ? seNotAgreeOnProtocol : seSuccess);
        if (ssl3)
            EXPECT_EQ(Alerts(s.Sent), std::vector<int>{70});
        else
            EXPECT_EQ(s.ChosenSuite(), 0x1301);
    }
    {
        // The compatibility ChangeCipherSpec comes once: a second is unexpected.
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls13};
        s.Server.Options.SetCipherAlgorithms(Tls13Suites);
        ASSERT_EQ(s.Feed(Tls13Hello(true, true, true)), seSuccess);
        s.End.Feed(FromHex("140303000101"));
        try {
            s.End.Feed(FromHex("140303000101"));
            ADD_FAILURE() << "a second ChangeCipherSpec was taken";
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seUnexpectedPacketType);
        }
    }
    {
        // A legacy version of 3,4 without supported_versions is a TLS 1.2 hello.
        TScripted s(Files().RSA);
        s.Server.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
        EXPECT_EQ(s.Feed(Hello("0304", "002f", "00", std::string(Renegotiation) + EMS)), seSuccess);
        EXPECT_EQ(s.Layer().GetProtocol(), spTls12);
    }
}

TEST(HxServerHandshake, Tls13DowngradeSentinel) {
    REQUIRE_FILES();
    struct TRow {
        THxSSLProtocols Client;
        uint8_t Last;
    };
    // 1.3 at the server and 1.2 chosen: DOWNGRD 1; 1.1 chosen: DOWNGRD 0.
    for (const TRow& row : {TRow{THxSSLProtocols{spTls12}, 1}, TRow{THxSSLProtocols{spTls11}, 0}}) {
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Server.Options.Protocols = THxSSLProtocols{spTls11, spTls12, spTls13};
        pair.Client.Options.Protocols = row.Client;
        pair.Client.Options.SetCipherAlgorithms({caECDHE_RSA_AES_128_CBC_SHA});
        pair.Server.Options.SetCipherAlgorithms({caECDHE_RSA_AES_128_CBC_SHA});
        pair.Make();
        pair.ClientEnd.Records->StartHandshake();
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        const TBytes random = ServerRandom(Drain(*pair.ServerEnd.Records));
        ASSERT_EQ(random.size(), 32u);
        EXPECT_EQ(TBytes(random.end() - 8, random.end()),
                  TBytes({'D', 'O', 'W', 'N', 'G', 'R', 'D', row.Last}));
    }
}

TEST(HxServerHandshake, Tls13TicketsResumeAndABadBinderDoesNot) {
    REQUIRE_FILES();
    THxSSLSessionInfo stored;
    {
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Server.Options.NewSessionTicketCount = 2;
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        stored.Assign(&pair.ClientEnd.Records->HandshakeLayer()->SessionInfo());
        ASSERT_EQ(stored.Tickets().Count(), 2);
    }
    stored.SetResumable(true);
    for (bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled);
        THxSSLSessionInfo offered;
        offered.Assign(&stored);
        offered.SetResumable(true);
        if (spoiled) {
            TBytes secret = offered.MasterSecret();
            secret[0] ^= 1;
            offered.SetMasterSecret(secret);
        }
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Server.Options.NewSessionTicketCount = 1;
        pair.Client.Options.SessionInfo = &offered;
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_EQ(pair.ServerLayer().Abbreviated(), !spoiled);
        // A resumed handshake carries no certificate.
        EXPECT_EQ(pair.ClientEnd.Records->HandshakeLayer()->PeerCertificate() == nullptr, !spoiled);
        EXPECT_EQ(pair.ClientEnd.Records->HandshakeLayer()->SessionInfo().Tickets().Count(), 1);
        pair.ExpectData();
    }
}

TEST(HxServerHandshake, Tls13PskOnlyClientIsNotResumed) {
    REQUIRE_FILES();
    THxSSLSessionInfo stored;
    {
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Server.Options.NewSessionTicketCount = 1;
        ASSERT_TRUE(pair.Run());
        stored.Assign(&pair.ClientEnd.Records->HandshakeLayer()->SessionInfo());
    }
    stored.SetResumable(true);
    // The server always makes a key share: a client that allows only psk_ke gets a full
    // handshake.
    TPair pair(Files().RSA);
    MakeTls13(pair);
    pair.Server.Options.NewSessionTicketCount = 1;
    pair.Client.Options.SessionInfo = &stored;
    pair.Client.Own.FindOrAdd<TTLSPskKeyExchangeModesExtension>()->Modes = THxPskKeyExchangeModes{kemPskOnly};
    ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
    EXPECT_FALSE(pair.ServerLayer().Abbreviated());
}

TEST(HxServerHandshake, Tls13HelloAfterTheHandshakeIsUnexpected) {
    REQUIRE_FILES();
    TPair pair(Files().RSA);
    MakeTls13(pair);
    ASSERT_TRUE(pair.Run());
    // A new hello under the application keys: TLS 1.3 has no renegotiation.
    TPair other(Files().RSA);
    MakeTls13(other);
    other.Make();
    other.ClientEnd.Records->StartHandshake();
    const TBytes hello = Drain(*other.ClientEnd.Records);
    ASSERT_GT(hello.size(), 5u);
    const TBytes message(hello.begin() + 5, hello.end());
    pair.ClientEnd.Records->SendMessage(message.data(), static_cast<int32_t>(message.size()), ctHandshake);
    try {
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        ADD_FAILURE() << "the hello was taken";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnexpectedPacketType);
    }
}

TEST(HxServerHandshake, Tls13ClientCertificate) {
    REQUIRE_FILES();
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate);
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Server.Options.RequestClientCertificate = true;
        pair.Server.Options.TrustServerCertificate = true;
        auto client = Files().EC;
        if (withCertificate)
            pair.Client.Options.OnCertificateRequest = [client](const THxDistinguishedNameList*,
                                                                THxCertificateArray& list) {
                list.push_back(client);
            };
        ASSERT_TRUE(pair.Run()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_EQ(pair.ServerLayer().PeerCertificate() != nullptr, withCertificate);
        pair.ExpectData();
    }
}

// ---- what independent peers send

// A TLS 1.3 hello (x25519, TLS_AES_128_GCM_SHA256) with `extensions` after
// supported_versions.
TBytes Tls13HelloOf(const std::string& extensions, const std::string& methods = "00") {
    return Hello("0303", "1301", methods, "002b0003020304" + extensions);
}

// The usual signature_algorithms (rsa_pss_rsae_sha256), supported_groups and key share.
const std::string Tls13Signatures = "000d000400020804";
const std::string Tls13Groups = "000a00080006001d00170100";
const std::string Tls13Share =
    "0033" + Hex16(X25519Share.size() / 2 + 2) + Hex16(X25519Share.size() / 2) + X25519Share;

// signature_algorithms listing the schemes of `codes` (hex, two bytes each).
std::string ClientSignatureAlgorithmsExtension(const std::string& codes) {
    return "000d" + Hex16(codes.size() / 2 + 2) + Hex16(codes.size() / 2) + codes;
}

void AllowTls13(TScripted& s) {
    s.Server.Options.Protocols = THxSSLProtocols{spTls12, spTls13};
    s.Server.Options.SetCipherAlgorithms(Tls13Suites);
}

// RFC 8701: GREASE extensions vary in length and content and are skipped like any
// unknown extension, in a TLS 1.2 hello and in a TLS 1.3 one.
TEST(HxServerHandshake, GreaseExtensionsOfAnyLength) {
    REQUIRE_FILES();
    for (size_t length : {0, 1, 2, 16}) {
        SCOPED_TRACE(length);
        const std::string grease = "2a2a" + Hex16(length) + std::string(2 * length, 'c');
        TScripted tls12(Files().RSA);
        EXPECT_EQ(tls12.Feed(Hello("0303", "002f", "00", grease + Renegotiation + EMS)), seSuccess)
            << tls12.Text;
        EXPECT_EQ(tls12.ChosenSuite(), 0x002f);
        TScripted tls13(Files().RSA);
        AllowTls13(tls13);
        EXPECT_EQ(tls13.Feed(Tls13HelloOf(grease + Tls13Signatures + Tls13Groups + Tls13Share)), seSuccess)
            << tls13.Text;
        EXPECT_EQ(tls13.ChosenSuite(), 0x1301);
    }
}

// RFC 5246 7.4.1.4.1: a ServerKeyExchange is signed with a scheme the client lists. A
// suite that needs a signature no listed scheme gives is passed over; none left is
// handshake_failure, before any ServerHello.
TEST(HxServerHandshake, Tls12SuitesNeedASchemeTheClientLists) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool EC;
        const char* Suites;
        const char* Schemes;
        int Suite; // 0: refused
        int Scheme;
    };
    const TRow rows[] = {
        {"RSA key, rsa_pss_pss only", false, "c02f", "0809", 0, 0},
        {"RSA key, RSA with SHA-224 only", false, "c02f", "0301", 0, 0},
        {"RSA key, SHA-1 only", false, "c02f", "0201", 0, 0},
        {"RSA key, DHE with rsa_pss_pss only", false, "009e", "0809", 0, 0},
        {"RSA key, RSA key transport signs nothing", false, "c02f002f", "0809", 0x002f, 0},
        {"RSA key, rsa_pss_pss then rsa_pss_rsae", false, "c02f", "08090804", 0xc02f, 0x0804},
        {"P-256 key, RSA schemes only", true, "c02b", "04010804", 0, 0},
        {"P-256 key, ECDSA P-256", true, "c02b", "04010403", 0xc02b, 0x0403},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(row.EC ? Files().EC : Files().RSA);
        const std::string extensions =
            std::string(Renegotiation) + EMS + Curves + ClientSignatureAlgorithmsExtension(row.Schemes);
        const THxErrorCode error = s.Feed(Hello("0303", row.Suites, "00", extensions));
        const auto messages = HandshakeMessages(s.Sent);
        if (row.Suite == 0) {
            EXPECT_EQ(error, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
            EXPECT_EQ(s.Text, HxServerHandshakeLayerConsts::SNoClientSignatureScheme);
            EXPECT_EQ(Alerts(s.Sent), std::vector<int>{40});
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(error, seSuccess) << s.Text;
        EXPECT_EQ(s.ChosenSuite(), row.Suite);
        if (row.Scheme != 0) {
            ASSERT_GE(messages.size(), 3u);
            ASSERT_EQ(messages[2].first, 12);
            const TBytes& ske = messages[2].second;
            const size_t at = 4 + ske[3];
            ASSERT_GT(ske.size(), at + 2);
            EXPECT_EQ(ske[at] << 8 | ske[at + 1], row.Scheme);
        }
    }
}

// A TLS 1.3 hello the server cannot answer is refused on its own: the alert is all that
// is sent, no ServerHello before it, and the text says what the client sent.
TEST(HxServerHandshake, Tls13RefusalsComeBeforeTheServerHello) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool EC;
        std::string Extensions;
        THxErrorCode Error;
        int Alert;
        const char* Text;
    };
    const std::string share0 = "001d0020" + std::string(64, '0');
    // A point of order 8 on Curve25519: every clamped scalar takes it to zero.
    const std::string share8 = "001d0020e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800";
    const auto withShare = [](const std::string& entry) {
        return Tls13Signatures + Tls13Groups + "0033" + Hex16(entry.size() / 2 + 2) +
               Hex16(entry.size() / 2) + entry;
    };
    const TRow rows[] = {
        {"rsaEncryption key, rsa_pss_pss only", false,
         ClientSignatureAlgorithmsExtension("0809") + Tls13Groups + Tls13Share,
         seCertificateNotCorrespondToRequiredSignatureAlgorithms, 40,
         HxServerHandshakeLayerConsts::SNoClientSignatureScheme},
        {"RSA key, schemes unknown here only", false,
         ClientSignatureAlgorithmsExtension("0808") + Tls13Groups + Tls13Share,
         seCertificateNotCorrespondToRequiredSignatureAlgorithms, 40,
         HxServerHandshakeLayerConsts::SNoClientSignatureScheme},
        {"P-256 key, ECDSA P-384 only", true,
         ClientSignatureAlgorithmsExtension("0503") + Tls13Groups + Tls13Share,
         seCertificateNotCorrespondToRequiredSignatureAlgorithms, 40,
         HxServerHandshakeLayerConsts::SNoClientSignatureScheme},
        {"all-zero x25519 share", false, withShare(share0), seIllegalKeyShareParameters, 47,
         HxServerHandshakeLayerConsts::SIllegalClientKeyShare},
        {"x25519 share of order 8", false, withShare(share8), seIllegalKeyShareParameters, 47,
         HxServerHandshakeLayerConsts::SIllegalClientKeyShare},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(row.EC ? Files().EC : Files().RSA);
        AllowTls13(s);
        EXPECT_EQ(s.Feed(Tls13HelloOf(row.Extensions)), row.Error);
        EXPECT_EQ(s.Text, row.Text);
        EXPECT_TRUE(HandshakeMessages(s.Sent).empty());
        EXPECT_EQ(Alerts(s.Sent), std::vector<int>{row.Alert});
    }
    // The same schemes with a key they fit: the handshake goes on.
    TScripted s(Files().EC);
    AllowTls13(s);
    EXPECT_EQ(s.Feed(Tls13HelloOf(ClientSignatureAlgorithmsExtension("05030403") + Tls13Groups + Tls13Share)),
              seSuccess)
        << s.Text;
}

// Extensions whose bodies break their own rules get decode_error, values of no use
// illegal_parameter; a second name type in server_name is no fault.
TEST(HxServerHandshake, MalformedExtensionAlerts) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool Tls13;
        std::string Extensions;
        const char* Methods;
        THxErrorCode Error;
        int Alert;
    };
    const std::string usual = Tls13Signatures + Tls13Groups + Tls13Share;
    const std::string base = std::string(Renegotiation) + EMS + Curves;
    const TRow rows[] = {
        {"key_share with an empty body", true, Tls13Signatures + Tls13Groups + "00330000", "00",
         seInvalidMessage, 50},
        // An empty key_exchange is an invalid share, as a bad point is (RFC 8446 4.2.8).
        {"an empty x25519 share", true, Tls13Signatures + Tls13Groups + "003300060004001d0000", "00",
         seWrongECPointFormat, 47},
        {"an empty ffdhe2048 share", true, Tls13Signatures + Tls13Groups + "00330006000401000000", "00",
         seWrongExtensionData, 47},
        {"ec_point_formats with an empty body", true, usual + "000b0000", "00", seInvalidMessage, 50},
        {"ec_point_formats with an empty list", false, base + "000b000100", "00", seInvalidMessage, 50},
        // TLS 1.3 has no point formats: the list is not looked at.
        {"ec_point_formats without uncompressed", true, usual + "000b00020102", "00", seSuccess, -1},
        {"ec_point_formats without uncompressed, TLS 1.2", false, base + "000b00020101", "00",
         seWrongECPointFormat, 47},
        {"server_name with an empty body", true, usual + "00000000", "00", seInvalidMessage, 50},
        {"server_name with an empty list", false, base + "000000020000", "00", seInvalidMessage, 50},
        {"server_name with a name past its list", true, usual + "00000006000400000364", "00",
         seInvalidMessage, 50},
        {"server_name with an empty host name", true, usual + "000000050003000000", "00", seInvalidMessage,
         50},
        {"server_name with host_name and another type", true,
         usual + "00000010000e0000056c6f63616c010003616263", "00", seSuccess, -1},
        {"extended_master_secret with a body", false, std::string(Renegotiation) + "0017000100", "00",
         seInvalidMessage, 50},
        {"methods without null", true, usual, "01", seVerifyCompressAlgFailed, 47},
        {"null and another method under TLS 1.3", true, usual, "0001", seVerifyCompressAlgFailed, 47},
        {"null and another method under TLS 1.2", false, base, "4000", seSuccess, -1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(Files().RSA);
        AllowTls13(s);
        s.Server.Options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
        const TBytes hello = row.Tls13 ? Tls13HelloOf(row.Extensions, row.Methods)
                                       : Hello("0303", "c02f", row.Methods, row.Extensions);
        EXPECT_EQ(s.Feed(hello), row.Error) << s.Text;
        if (row.Alert < 0) {
            EXPECT_EQ(s.ChosenSuite(), row.Tls13 ? 0x1301 : 0xc02f);
        } else {
            EXPECT_TRUE(HandshakeMessages(s.Sent).empty());
            EXPECT_EQ(Alerts(s.Sent), std::vector<int>{row.Alert});
        }
    }
}

// ec_point_formats bind only where points are sent: a TLS 1.2 elliptic-curve suite
// (ECDHE, or an ECDSA certificate). A list without uncompressed is refused there with
// illegal_parameter, before any ServerHello; under TLS 1.3 (x25519 or secp256r1) and
// with an RSA suite it is no fault.
TEST(HxServerHandshake, PointFormatsBindOnlyWhereAPointIsSent) {
    REQUIRE_FILES();
    // The base point of P-256, uncompressed.
    const std::string p256 = "0017004104"
                             "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                             "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    const std::string p256Share = "0033" + Hex16(p256.size() / 2 + 2) + Hex16(p256.size() / 2) + p256;
    const std::string noUncompressed = "000b00020102";
    const std::string base = std::string(Renegotiation) + EMS + Curves + noUncompressed;
    struct TRow {
        const char* Name;
        bool EC;
        bool Tls13;
        const char* Suites;
        std::string Extensions;
        int Suite; // 0: refused with illegal_parameter
    };
    const TRow rows[] = {
        {"TLS 1.3, x25519", false, true, "1301", Tls13Signatures + Tls13Groups + Tls13Share + noUncompressed,
         0x1301},
        {"TLS 1.3, secp256r1", false, true, "1301",
         Tls13Signatures + Tls13Groups + p256Share + noUncompressed, 0x1301},
        {"TLS 1.2, RSA key transport", false, false, "002f", base, 0x002f},
        {"TLS 1.2, ECDHE_RSA", false, false, "c02f002f", base, 0},
        {"TLS 1.2, ECDHE_ECDSA", true, false, "c02b", base, 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TScripted s(row.EC ? Files().EC : Files().RSA);
        AllowTls13(s);
        s.Server.Options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256,
                                              caECDHE_ECDSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA});
        const TBytes hello = row.Tls13 ? Hello("0303", row.Suites, "00", "002b0003020304" + row.Extensions)
                                       : Hello("0303", row.Suites, "00", row.Extensions);
        const THxErrorCode error = s.Feed(hello);
        if (row.Suite != 0) {
            EXPECT_EQ(error, seSuccess) << s.Text;
            EXPECT_EQ(s.ChosenSuite(), row.Suite);
            EXPECT_TRUE(Alerts(s.Sent).empty());
            continue;
        }
        EXPECT_EQ(error, seWrongECPointFormat);
        EXPECT_EQ(s.Text, HxServerHandshakeLayerConsts::SNoUncompressedPointFormat);
        EXPECT_TRUE(HandshakeMessages(s.Sent).empty());
        EXPECT_EQ(Alerts(s.Sent), std::vector<int>{47});
    }
}

// Every scheme a client lists counts, however many repeats come before it: 15 copies
// of rsa_pkcs1_sha1 (which signs nothing here) and then rsa_pss_rsae_sha256 is served
// under TLS 1.3 and by a TLS 1.2 ECDHE suite, which signs with it. The same for the
// groups: as many repeats of secp160r1 (which no suite here uses) as there are groups,
// then x25519.
TEST(HxServerHandshake, EntriesAfterRepeatsAreKept) {
    REQUIRE_FILES();
    std::string sha1Run;
    std::string groupRun;
    for (int i = 0; i < 15; ++i)
        sha1Run += "0201";
    for (int i = 0; i < HxKExNamedGroupCount; ++i)
        groupRun += "0010";
    const std::string schemes = ClientSignatureAlgorithmsExtension(sha1Run + "0804");
    const std::string groups =
        "000a" + Hex16(groupRun.size() / 2 + 4) + Hex16(groupRun.size() / 2 + 2) + groupRun + "001d";
    {
        TScripted s(Files().RSA);
        AllowTls13(s);
        EXPECT_EQ(s.Feed(Tls13HelloOf(schemes + Tls13Groups + Tls13Share)), seSuccess) << s.Text;
        EXPECT_EQ(s.ChosenSuite(), 0x1301);
    }
    for (const std::string& curves : {std::string(Curves), groups}) {
        TScripted s(Files().RSA);
        s.Server.Options.SetCipherAlgorithms({caECDHE_RSA_AES_128_GCM_SHA256});
        ASSERT_EQ(s.Feed(Hello("0303", "c02f", "00", std::string(Renegotiation) + EMS + curves + schemes)),
                  seSuccess)
            << s.Text;
        EXPECT_EQ(s.ChosenSuite(), 0xc02f);
        const auto messages = HandshakeMessages(s.Sent);
        ASSERT_GE(messages.size(), 3u);
        ASSERT_EQ(messages[2].first, 12);
        const TBytes& ske = messages[2].second;
        // curve_type, the named curve (x25519), the point, then the scheme.
        EXPECT_EQ(ske[1] << 8 | ske[2], 0x001d);
        const size_t at = 4 + ske[3];
        ASSERT_GT(ske.size(), at + 2);
        EXPECT_EQ(ske[at] << 8 | ske[at + 1], 0x0804);
    }
}

// An empty point in a TLS 1.2 ClientKeyExchange is a malformed message (the point has
// at least one byte): decode_error, for x25519 as for P-256 (no curve list).
TEST(HxServerHandshake, EmptyClientPointIsADecodeError) {
    REQUIRE_FILES();
    for (const std::string& curves : {std::string(Curves), std::string()}) {
        SCOPED_TRACE(curves);
        TScripted s(Files().RSA);
        s.Server.Options.SetCipherAlgorithms({caECDHE_RSA_AES_128_GCM_SHA256});
        ASSERT_EQ(s.Feed(Hello("0303", "c02f", "00", std::string(Renegotiation) + EMS + curves)), seSuccess)
            << s.Text;
        EXPECT_EQ(s.Feed(Message(16, TBytes{0})), seInvalidMessage);
        EXPECT_EQ(Alerts(s.Sent), std::vector<int>{50});
    }
}

// The alert the server sent last, as our client reads it (under TLS 1.3 the server's
// records are protected); "" when the client read none.
std::string AlertReadByClient(TPair& pair) {
    try {
        pair.ClientEnd.Feed(Drain(*pair.ServerEnd.Records));
    } catch (const EHxError& e) {
        return e.Message();
    }
    return "";
}

std::string FailureAlertText(int description) {
    return Format(HxConsts::SFailureAlert, description);
}

// Records out of place in a TLS 1.3 session, during the handshake (the client's Finished
// held back) and after it: each is unexpected_message (RFC 8446 5, 6).
TEST(HxServerHandshake, Tls13RecordsOutOfPlace) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool Established;
        std::string Hex; // empty: an empty alert under the client's keys
        THxErrorCode Error;
    };
    const TRow rows[] = {
        {"two ChangeCipherSpec bytes", false, "14030300020101", seInvalidMessage},
        {"a ChangeCipherSpec of value 2", false, "140303000102", seInvalidMessage},
        {"an unprotected alert in the handshake", false, "15030300020228", seUnexpectedPacketType},
        {"a ChangeCipherSpec after the Finished", true, "140303000101", seUnexpectedPacketType},
        {"an unprotected alert after the Finished", true, "15030300020100", seUnexpectedPacketType},
        {"a protected alert without its bytes", true, "", seInvalidMessage},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TPair pair(Files().RSA);
        MakeTls13(pair);
        pair.Make();
        pair.ClientEnd.Records->StartHandshake();
        pair.ServerEnd.Feed(Drain(*pair.ClientEnd.Records));
        pair.ClientEnd.Feed(Drain(*pair.ServerEnd.Records));
        const TBytes finished = Drain(*pair.ClientEnd.Records);
        if (row.Established) {
            pair.ServerEnd.Feed(finished);
            ASSERT_FALSE(pair.ServerEnd.Records->GetHandshaking());
        }
        TBytes bad = FromHex(row.Hex);
        if (row.Hex.empty()) {
            pair.ClientEnd.Records->SendMessage(nullptr, 0, ctAlert);
            bad = Drain(*pair.ClientEnd.Records);
        }
        THxErrorCode error = seSuccess;
        try {
            pair.ServerEnd.Feed(bad);
        } catch (const EHxError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, row.Error);
        EXPECT_EQ(AlertReadByClient(pair), FailureAlertText(10));
    }
}

// RFC 8446 4.2.10: a server that does not take the client's early data skips the records
// it cannot open, up to a bound, and completes a 1-RTT handshake; after a
// HelloRetryRequest it skips them unopened until the second hello.
TEST(HxServerHandshake, Tls13DeclinedEarlyDataIsSkipped) {
    REQUIRE_FILES();
    struct TRow {
        const char* Name;
        bool Offered;
        bool Retry;
        int Records;
        size_t Size;
        THxErrorCode Error; // seSuccess: the handshake completes
        int Alert;
    };
    const TRow rows[] = {
        {"three early records", true, false, 3, 600, seSuccess, -1},
        {"early records before a retry", true, true, 3, 600, seSuccess, -1},
        {"as much as the bound allows", true, false, 16, 1024, seSuccess, -1},
        {"more than the bound allows", true, false, 17, 1024, seUnexpectedPacketType, 10},
        {"no early data offered: a record that does not open", false, false, 1, 600, seCorruptMessage, 20},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TPair pair(Files().RSA);
        MakeTls13(pair);
        if (row.Offered)
            pair.Client.Own.Add(new TTLSEarlyDataExtension());
        if (row.Retry)
            pair.Server.Options.KExNamedGroups = THxKExNamedGroupTypes{kex_secp256r1};
        pair.Make();
        pair.ClientEnd.Records->StartHandshake();
        // The first flight as a client sending early data writes it: the hello, then
        // records under keys the server has not got (their tags cannot match).
        TBytes flight = Drain(*pair.ClientEnd.Records);
        for (int i = 0; i < row.Records; ++i) {
            TBytes body(row.Size + 17, static_cast<uint8_t>(0x40 + i));
            const TBytes record = Record(23, body);
            flight.insert(flight.end(), record.begin(), record.end());
        }
        THxErrorCode error = seSuccess;
        try {
            pair.ServerEnd.Feed(flight);
        } catch (const EHxError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(pair.ServerLayer().HelloRetrySent(), row.Retry);
        if (row.Error != seSuccess) {
            EXPECT_EQ(error, row.Error);
            EXPECT_EQ(AlertReadByClient(pair), FailureAlertText(row.Alert));
            continue;
        }
        ASSERT_EQ(error, seSuccess);
        ASSERT_TRUE(pair.Pump()) << pair.ClientError << " " << pair.ServerError;
        EXPECT_FALSE(pair.ServerEnd.Records->SkippingEarlyData());
        pair.ExpectData();
    }
}

} // namespace
} // namespace tessaly
