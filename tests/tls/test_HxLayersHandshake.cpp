// The handshake layer both ends share: reassembly and dispatch, ChangeCipherSpec,
// alerts, KeyUpdate, key installation and the messages both ends send, over a stand-in
// protocol service that records what the layer asks of it.

#include <gtest/gtest.h>

#include <sstream>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvCipher.h"
#include "crypto/QvRNG.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;
using tessaly::testutil::FromHex;

namespace {

// Keeps the transcript and counts what it is asked; cipher suites are AES-128-GCM
// under fixed keys.
class TRecordingProtocol : public THandshakeProtocolService {
public:
    TRecordingProtocol(THandshakeLayer* layer, THxSSLProtocol protocol)
        : THandshakeProtocolService(layer, layer->Options()->ConnectionEnd), Protocol(protocol) {}
    THxSSLProtocol GetProtocol() const override { return Protocol; }
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override { return nullptr; }
    void DeriveMasterSecret(const TBytes&, const TBytes&, const TBytes&) override {}
    void VerifyFinished(const uint8_t*, int32_t, int32_t) override {}
    TBytes Written() const { return TBytes(Transcript().begin(), Transcript().begin() + TranscriptLength()); }
    std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherSuiteInfo&, int32_t part) override {
        static const char* const names[] = {"local", "remote", "both"};
        Keys.push_back(names[part]);
        auto suite = std::make_unique<TCipherSuite>();
        auto make = [](uint8_t key) {
            std::shared_ptr<TSymmetricAlgorithm> aes = TCipher_Rijndael::Create();
            aes->SetKey(TBytes(16, key));
            aes->SetMode(cmGCM);
            return aes;
        };
        const size_t ivSize = Protocol == spTls13 ? 12 : 4;
        if (part != cpRemote) {
            suite->LocalCipher = make(1);
            suite->LocalIV = TBytes(ivSize, 2);
        }
        if (part != cpLocal) {
            suite->RemoteCipher = make(3);
            suite->RemoteIV = TBytes(ivSize, 4);
        }
        return suite;
    }
    void WriteCertificate(THandshakeMessage& message, const THxCertificateArray* certificates) override {
        message.WriteUInt24(certificates == nullptr ? 0 : static_cast<uint32_t>(certificates->size()));
    }
    void ReadCertificate(THandshakeMessage&, THxCertificateArray& certificates) override {
        certificates = ToRead;
    }
    void WriteCertificateVerify(THandshakeMessage& message, THxCertificate*) override {
        message.WriteBytes({0xCE, 0x17});
    }
    void VerifyCertificateVerify(THandshakeMessage&, THxCertificate* peer) override { Verified = peer; }
    void WriteFinished(THandshakeMessage& message) override { message.WriteBytes(TBytes(12, 0xF1)); }
    void UpdateClientTrafficSecret() override { Updates.push_back("client"); }
    void UpdateServerTrafficSecret() override { Updates.push_back("server"); }

    THxSSLProtocol Protocol;
    std::vector<std::string> Keys;
    std::vector<std::string> Updates;
    THxCertificateArray ToRead;
    THxCertificate* Verified = nullptr;
};

// A derived layer that takes every message, answers a KeyUpdate that asks for one, and
// lets the tests set the state a real handshake would have reached.
class TTestLayer : public THandshakeLayer {
    TESSALY_CLASS(TTestLayer, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;
    void ProcessMessage(THandshakeMessage& message) override {
        const uint8_t type = message.Data()[static_cast<size_t>(message.BodyOffset() - 4)];
        Messages.push_back(testutil::ToHex(&type, 1) + ":" + std::to_string(message.BodyLength()));
        if (message.MessageType() == htKeyUpdate)
            ProcessKeyUpdate(message);
        // As a TLS 1.3 client does once it has the server's share.
        if (message.MessageType() == htServerHello && GetProtocol() == spTls13)
            ApplyKeys(cpRemote);
    }
    void AfterMessage(THxHandshakeType type) override {
        if (type == htKeyUpdate && KeyUpdateRequested())
            SendKeyUpdate(kurUpdateNotRequested);
    }
    void RestartHandshake() override { ++Restarts; }
    void SetPeerCertificate(std::shared_ptr<THxCertificate> certificate) {
        FPeerCertificate = std::move(certificate);
    }
    std::unique_ptr<THandshakeProtocolService>
    CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) override {
        auto service = std::make_unique<TRecordingProtocol>(this, protocol);
        if (from != nullptr)
            service->TakeOver(*from);
        return service;
    }
    TRecordingProtocol& Recording() { return static_cast<TRecordingProtocol&>(*Protocol()); }

    std::vector<std::string> Messages;
    int Restarts = 0;
};

using testutil::Drain;

struct TSession {
    THxSecurityOptions Options;
    std::unique_ptr<TRecordLayer> Layer;
    TReceiveBuffer Received{16384};
    TRecordMessage Message;

    explicit TSession(THxSSLProtocol protocol, THxSSLConnectionEnd end = ceClient) {
        Options.Protocols = {protocol};
        Options.ConnectionEnd = end;
        Layer =
            std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<TTestLayer>(), THxRandom::Create());
        Handshake().SetProtocol(protocol);
        Handshake().SessionInfo().SetCipherAlgorithm(caECDHE_RSA_AES_128_GCM_SHA256);
    }
    TTestLayer& Handshake() { return static_cast<TTestLayer&>(*Layer->HandshakeLayer()); }
    THxSSLStatus Feed(const TBytes& bytes) {
        Message.EnsureSpace(static_cast<int32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), Message.Data->begin() + Message.WriteOffset);
        Message.WriteOffset += static_cast<int32_t>(bytes.size());
        int32_t missing = 0;
        return Layer->ProcessReceived(Message, Received, missing);
    }
};

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    if (text == "-" || text.empty())
        return parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part);
    return parts;
}

THxSSLProtocol ProtocolOf(const std::string& name) {
    return name == "tls13" ? spTls13 : name == "tls10" ? spTls1 : spTls12;
}

THxHandshakeType TypeOf(const std::string& hex) {
    return hex == "-"
               ? htNothing
               : THxLayersHelper::CodeToHandshakeType(static_cast<uint8_t>(std::stoi(hex, nullptr, 16)));
}

std::string StatusName(THxSSLStatus status) {
    switch (status) {
    case ssOK:
        return "ok";
    case ssMessageIncomplete:
        return "incomplete";
    case ssShuttedDown:
        return "shutdown";
    default:
        return "other";
    }
}

std::string ErrorName(THxErrorCode code) {
    switch (code) {
#define TESSALY_HX_ERROR(number, enumerator, constant, text)                                                 \
    case enumerator:                                                                                         \
        return #enumerator;
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
    default:
        return "?";
    }
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ",") + p;
    return out.empty() ? "-" : out;
}

} // namespace

// Records built by an independent framer: messages split over records and packed into
// one, the rule that a key change ends its record, the 256 KiB ceiling, ChangeCipherSpec
// in each state, alerts and KeyUpdate bodies, each with what enters the transcript, what
// stays pending, what is sent back and which keys change.
TEST(HxHandshakeLayer, ScriptedRecords) {
    const auto cases = testutil::ReadVectorFile(testutil::VectorFile("tls", "handshake_layer.vec"));
    ASSERT_GE(cases.size(), 40u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("Case"));
        TSession s(ProtocolOf(c.at("Protocol")), c.at("Side") == "server" ? ceServer : ceClient);
        TTestLayer& layer = s.Handshake();
        layer.SetLastMessageType(TypeOf(c.at("Start")));
        layer.SetAbbreviated(c.at("Abbreviated") == "1");
        if (c.at("PeerCert") == "1")
            layer.SetPeerCertificate(THxCertificate::Create(TunnelInstance()));
        std::string error = "-";
        THxSSLStatus status = ssOK;
        for (const std::string& record : Split(c.at("Records"))) {
            try {
                status = s.Feed(FromHex(record));
            } catch (const EHxError& e) {
                error = ErrorName(e.ErrorCode());
                break;
            }
        }
        EXPECT_EQ(error, c.at("Error"));
        EXPECT_EQ(Joined(layer.Messages), c.at("Messages"));
        const TBytes transcript = layer.Recording().Written();
        EXPECT_EQ(testutil::ToHex(transcript.data(), transcript.size()), c.at("Transcript"));
        if (error == "-") {
            EXPECT_EQ(StatusName(status), c.at("Status"));
            EXPECT_EQ(layer.ReassemblyLength(), std::stoi(c.at("Pending")));
        }
        EXPECT_EQ(THxLayersHelper::HandshakeTypeToCode(layer.LastMessageType()),
                  std::stoi(c.at("Last"), nullptr, 16));
        EXPECT_EQ(Joined(layer.Recording().Keys), c.at("Keys"));
        EXPECT_EQ(Joined(layer.Recording().Updates), c.at("Updates"));
        const TBytes sent = Drain(*s.Layer);
        EXPECT_EQ(testutil::ToHex(sent.data(), sent.size()), c.at("Sent"));
    }
}

// After the peer's ChangeCipherSpec its records must be protected: a plaintext record
// no longer opens.
TEST(HxHandshakeLayer, ChangeCipherSpecProtectsWhatFollows) {
    TSession s(spTls12);
    s.Handshake().SetLastMessageType(htServerHelloDone);
    EXPECT_EQ(s.Feed(FromHex("140303000101")), ssMessageIncomplete);
    EXPECT_EQ(s.Handshake().LastMessageType(), htChangeCipherSpec);
    testutil::ExpectHxError([&] { s.Feed(FromHex("16030300041400000c")); }, seInvalidMessageLength);
}

// Our own ChangeCipherSpec: one record per handshake, then this end's records are
// protected with the same pending suite the peer's installs; Finished clears the flag
// for a renegotiation and keeps its verify data for renegotiation_info.
TEST(HxHandshakeLayer, ChangeCipherSpecAndFinished) {
    TSession s(spTls12);
    TTLSHelloExtensions clientHello;
    auto* renegotiation = clientHello.FindOrAdd<TTLSRenegotiationIndicationExtension>();
    s.Options.ClientHelloExtensions = &clientHello;
    TTestLayer& layer = s.Handshake();
    layer.SendChangeCipherSpec();
    layer.SendChangeCipherSpec();
    EXPECT_EQ(testutil::ToHex(Drain(*s.Layer).data(), 6), "140303000101");
    EXPECT_NE(s.Layer->WriteCipher(), nullptr);
    EXPECT_EQ(Joined(layer.Recording().Keys), "both");
    EXPECT_TRUE(layer.ChangeCipherSpecSent());

    layer.SendFinished();
    const TBytes finished = Drain(*s.Layer);
    // 5 header bytes, an 8-byte explicit nonce, the 16-byte message, a 16-byte tag.
    EXPECT_EQ(finished.size(), 5u + 8 + 16 + 16);
    EXPECT_TRUE(layer.OwnFinishedSent());
    EXPECT_FALSE(layer.ChangeCipherSpecSent());
    EXPECT_EQ(layer.Recording().Written(), FromHex("1400000cf1f1f1f1f1f1f1f1f1f1f1f1"));
    EXPECT_EQ(renegotiation->ClientVerifyData, TBytes(12, 0xF1));
}

// Certificate and CertificateVerify enter the transcript before they go out; KeyUpdate
// never does, and its sender's keys move on after it.
TEST(HxHandshakeLayer, SharedMessages) {
    TSession s(spTls13, ceServer);
    TTestLayer& layer = s.Handshake();
    layer.SendCertificate(nullptr);
    layer.SendCertificateVerify(nullptr);
    EXPECT_EQ(layer.Recording().Written(), FromHex("0b0000030000000f000002ce17"));
    EXPECT_EQ(Drain(*s.Layer), FromHex("16030300070b000003000000"
                                       "16030300060f000002ce17"));
    layer.SendKeyUpdate(kurUpdateRequested);
    EXPECT_EQ(layer.Recording().TranscriptLength(), 13);
    EXPECT_EQ(Joined(layer.Recording().Updates), "server");
    EXPECT_EQ(Joined(layer.Recording().Keys), "local");
    EXPECT_NE(s.Layer->WriteCipher(), nullptr);
}

// A renegotiation asked during a handshake, or while an earlier request is unanswered,
// does nothing; below TLS 1.3 it restarts the handshake, in TLS 1.3 it is a KeyUpdate
// that asks for the peer's, answered when the peer's arrives.
TEST(HxHandshakeLayer, Renegotiate) {
    TSession below(spTls12);
    below.Handshake().Renegotiate();
    EXPECT_EQ(below.Handshake().Restarts, 0);
    below.Handshake().SetHandshaking(false);
    below.Handshake().Renegotiate();
    below.Handshake().Renegotiate();
    EXPECT_EQ(below.Handshake().Restarts, 1);
    EXPECT_TRUE(below.Handshake().RenegotiationRequested());

    TSession tls13(spTls13);
    TTestLayer& layer = tls13.Handshake();
    layer.SetHandshaking(false);
    layer.SetLastMessageType(htFinished);
    layer.Renegotiate();
    layer.Renegotiate();
    EXPECT_EQ(testutil::ToHex(Drain(*tls13.Layer).data(), 10), "16030300051800000101");
    EXPECT_EQ(Joined(layer.Recording().Updates), "client");
    EXPECT_TRUE(layer.RenegotiationRequested());
    // The peer's KeyUpdate answers the request.
    EXPECT_EQ(tls13.Feed(FromHex("16030300051800000100")), ssOK);
    EXPECT_FALSE(layer.RenegotiationRequested());
    EXPECT_FALSE(layer.KeyUpdateRequested());
    EXPECT_TRUE(Drain(*tls13.Layer).empty());
}

// Alert levels: certificate complaints and no_renegotiation are warnings below TLS 1.3
// and fatal in it, where only user_canceled stays a warning; the error is raised
// whatever the level.
TEST(HxHandshakeLayer, AlertLevels) {
    struct TRow {
        THxSSLProtocol Protocol;
        THxAlertDescription Alert;
        const char* Bytes;
    };
    const TRow rows[] = {
        {spTls12, adBadCertificate, "022a"},    {spTls12, adHandshakeFailure, "0228"},
        {spTls12, adNoRenegotiation, "0164"},   {spTls12, adUserCanceled, "015a"},
        {spTls13, adBadCertificate, "022a"},    {spTls13, adCertificateExpired, "022d"},
        {spTls13, adNoRenegotiation, "0264"},   {spTls13, adUserCanceled, "015a"},
        {spTls1, adCertificateUnknown, "022e"}, {spTls1, adDecodeError, "0232"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Bytes);
        TSession s(row.Protocol);
        testutil::ExpectHxError([&] { s.Handshake().SendAlertAndFail(row.Alert, seCertNotTrusted); },
                                seCertNotTrusted);
        const TBytes sent = Drain(*s.Layer);
        ASSERT_EQ(sent.size(), 7u);
        EXPECT_EQ(testutil::ToHex(sent.data() + 5, 2), row.Bytes);
    }
    TSession s(spTls12);
    try {
        s.Handshake().SendAlertAndFail(adBadCertificate, seCertNotTrusted);
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.Message(), "The certificate is not trusted by the trust provider");
    }
}

// A second Shutdown after close_notify was answered sends nothing; one before the
// peer's sends close_notify, and the peer's answer then ends the exchange silently.
TEST(HxHandshakeLayer, CloseNotifyOnce) {
    TSession s(spTls12);
    EXPECT_EQ(s.Feed(FromHex("15030300020100")), ssShuttedDown);
    EXPECT_EQ(testutil::ToHex(Drain(*s.Layer).data(), 7), "15030300020100");
    s.Layer->Shutdown();
    EXPECT_TRUE(Drain(*s.Layer).empty());

    TSession first(spTls12);
    first.Layer->Shutdown();
    EXPECT_EQ(first.Handshake().LastMessageType(), htShuttdownSent);
    EXPECT_EQ(Drain(*first.Layer).size(), 7u);
    EXPECT_EQ(first.Feed(FromHex("15030300020100")), ssShuttedDown);
    EXPECT_TRUE(Drain(*first.Layer).empty());
    EXPECT_EQ(first.Handshake().LastMessageType(), htShuttedDown);
}

// Creation: the lowest allowed protocol, the ticket lifetime capped at seven days, a
// resumable session copied, and the handshake flag set; null arguments are refused.
TEST(HxHandshakeLayer, Creation) {
    struct TRow {
        THxSSLProtocols Protocols;
        THxSSLProtocol Expected;
    };
    const TRow rows[] = {{{}, spSsl3}, {{spTls1, spTls11, spTls12, spTls13}, spTls1}, {{spTls12}, spTls12}};
    for (const TRow& row : rows) {
        THxSecurityOptions options;
        options.Protocols = row.Protocols;
        options.SessionTicketLifetime = 700000;
        TRecordLayer layer(&options, HandshakeLayerClass<THandshakeLayer>(), THxRandom::Create());
        EXPECT_EQ(layer.HandshakeLayer()->GetProtocol(), row.Expected);
        ASSERT_NE(layer.HandshakeLayer()->Protocol(), nullptr);
        EXPECT_EQ(layer.HandshakeLayer()->Protocol()->GetProtocol(), row.Expected);
        EXPECT_EQ(layer.HandshakeLayer()->SessionInfo().Protocol(), row.Expected);
        EXPECT_EQ(options.SessionTicketLifetime, 604800);
        EXPECT_TRUE(layer.HandshakeLayer()->Handshaking());
        EXPECT_EQ(layer.HandshakeLayer()->LastMessageType(), htNothing);
        EXPECT_EQ(layer.HandshakeLayer()->Randoms().size(), 64u);
    }
    THxSecurityOptions options;
    options.Protocols = {spTls12};
    THxSSLSessionInfo resumable;
    resumable.SetResumable(true);
    resumable.SetSessionID({1, 2, 3});
    options.SessionInfo = &resumable;
    TRecordLayer layer(&options, HandshakeLayerClass<THandshakeLayer>(), THxRandom::Create());
    EXPECT_EQ(layer.HandshakeLayer()->SessionInfo().SessionID(), TBytes({1, 2, 3}));
    // The real objects hand the transcript on when the version changes.
    options.Protocols = {spTls1, spTls12};
    THandshakeLayer& real = *layer.HandshakeLayer();
    real.Protocol()->AppendToTranscript(TBytes{7, 8}, 0, 2);
    real.SetProtocolVersion(spTls1);
    EXPECT_NE(dynamic_cast<TTls10HandshakeProtocol*>(real.Protocol()), nullptr);
    EXPECT_EQ(real.Protocol()->TranscriptLength(), 2);
    testutil::ExpectHxError([&] { THandshakeLayer bad(nullptr, &options); }, seInvalidInputArgs);
    testutil::ExpectHxError([&] { THandshakeLayer bad(&layer, nullptr); }, seInvalidInputArgs);
}

// The negotiated version: refused outside the allowed set and, once fixed, when it
// differs; a new version gets a new service that keeps the transcript.
TEST(HxHandshakeLayer, ProtocolVersion) {
    TSession s(spTls12);
    s.Options.Protocols = {spTls1, spTls12};
    TTestLayer& layer = s.Handshake();
    layer.Recording().AppendToTranscript(TBytes{1, 2, 3}, 0, 3);
    layer.SetProtocolVersion(spTls1);
    EXPECT_EQ(layer.GetProtocol(), spTls1);
    EXPECT_EQ(layer.SessionInfo().Protocol(), spTls1);
    EXPECT_EQ(layer.Recording().Written(), TBytes({1, 2, 3}));
    testutil::ExpectHxError([&] { layer.SetProtocolVersion(spTls11); }, seNotAgreeOnProtocol);
    EXPECT_EQ(testutil::ToHex(Drain(*s.Layer).data(), 7), "15030100020246");
    layer.SetParametersFixed(true);
    testutil::ExpectHxError([&] { layer.SetProtocolVersion(spTls12); }, seNotAgreeOnProtocol);
    layer.SetProtocolVersion(spTls1);
}

// The server name the chain check compares: the last name of the client hello's
// server_name extension; none without the extension or a name in it.
TEST(HxHandshakeLayer, ServerNameAndTime) {
    TSession s(spTls12);
    EXPECT_EQ(s.Handshake().GetServerName(), "");
    TTLSHelloExtensions clientHello;
    s.Options.ClientHelloExtensions = &clientHello;
    auto* names = clientHello.FindOrAdd<TTLSServerNameExtension>();
    EXPECT_EQ(s.Handshake().GetServerName(), "");
    names->ServerNames = {"a.example", "db.example"};
    EXPECT_EQ(s.Handshake().GetServerName(), "db.example");
    EXPECT_FALSE(s.Handshake().PostHandshakeAuthOffered());

    TBytes random(32, 0xAA);
    const uint32_t before = GetLocalUnixTime();
    THandshakeLayer::GetTimeBytes(random);
    const uint32_t stamp = uint32_t(random[0]) << 24 | random[1] << 16 | random[2] << 8 | random[3];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 5);
    EXPECT_EQ(random[4], 0xAA);
}
