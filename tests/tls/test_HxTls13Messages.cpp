// The TLS 1.3 message bodies of the protocol object: CertificateRequest, Certificate
// with request contexts and per-certificate extensions, CertificateVerify (the scheme by
// the key, the 64-space context), EncryptedExtensions against the offer,
// NewSessionTicket, KeyUpdate, and the server's choice of a pre-shared key by its
// binder. Each is written by one end's object and read by the other's.

#include <gtest/gtest.h>

#include <functional>

#include "SignatureTestUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "pki/HxX509Names.h"
#include "tls/HxClientHello.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTls13HandshakeProtocol.h"
#include "tls/HxTlsSignature.h"

namespace tessaly {
namespace {

using testutil::ExpectHxError;
using testutil::FromHex;
using testutil::LoadSigner;

// A protocol object without a layer whose request contexts a test may set.
class TProtocol : public TTls13HandshakeProtocol {
public:
    TProtocol(THxSSLConnectionEnd end, THxSSLCipherAlgorithm suite = caAES_128_GCM_SHA256)
        : TTls13HandshakeProtocol(nullptr, end) {
        SetCipherAlgorithm(suite);
    }
    void SetSentContext(const TBytes& value) { FSentRequestContext = value; }
    void SetReceivedContext(const TBytes& value) { FReceivedRequestContext = value; }
    void Add(const TBytes& bytes) { AppendToTranscript(bytes, 0, static_cast<int32_t>(bytes.size())); }
    // A full schedule over a fixed transcript and shared secret, both ends alike.
    void RunSchedule() {
        Add(FromHex("0100000400010203"));
        DeriveEarlySecret({});
        DeriveHandshakeSecret(TBytes(32, 0x42));
        Add(FromHex("1400000401020304"));
        DeriveApplicationSecrets();
        DeriveResumptionSecret();
    }
};

// A message as received: a view over its bytes, header included.
std::unique_ptr<THandshakeMessage> Received(const THandshakeMessage& written) {
    auto bytes =
        std::make_shared<TBytes>(written.Data().begin(), written.Data().begin() + written.WritePosition());
    return THandshakeMessage::CreateFromBuffer(bytes, 0);
}

std::unique_ptr<THandshakeMessage> Received(THxHandshakeType type, const TBytes& body) {
    THandshakeMessage m;
    m.Init(type);
    m.WriteBytes(body);
    m.WriteHeader();
    return Received(m);
}

// A CertificateVerify signed by a client object over `transcript`, as the server reads it.
std::unique_ptr<THandshakeMessage> SignedVerify(THxCertificate& certificate, const TBytes& transcript,
                                                const std::vector<uint16_t>& requested = {}) {
    TProtocol client(ceClient);
    if (!requested.empty()) {
        THandshakeMessage request;
        request.Init(htCertificateRequest);
        request.WriteUInt8(0);
        request.WriteUInt16(static_cast<uint16_t>(6 + 2 * requested.size()));
        request.WriteUInt16(13);
        request.WriteUInt16(static_cast<uint16_t>(2 + 2 * requested.size()));
        request.WriteUInt16(static_cast<uint16_t>(2 * requested.size()));
        for (uint16_t code : requested)
            request.WriteUInt16(code);
        request.WriteHeader();
        client.ReadCertificateRequest(*Received(request));
    }
    client.Add(transcript);
    THandshakeMessage out;
    out.Init(htCertificateVerify);
    client.WriteCertificateVerify(out, &certificate);
    out.WriteHeader();
    return Received(out);
}

// The scheme a client signs with: by the key among the request's schemes, by the key
// alone without a request; both ends agree on the signature, which covers the context
// string and the transcript hash.
TEST(HxTls13Messages, CertificateVerifyByKey) {
    const TBytes transcript = FromHex("01000002aabb");
    const struct {
        const char* Kind;
        uint16_t Scheme;
    } rows[] = {{"rsa", 0x0804},  {"rsapss", 0x0809}, {"p256", 0x0403},
                {"p384", 0x0503}, {"p521", 0x0603},   {"ed25519", 0x0807}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Kind);
        auto certificate = LoadSigner(row.Kind);
        auto verify = SignedVerify(*certificate, transcript);
        EXPECT_EQ(verify->Data()[4] << 8 | verify->Data()[5], row.Scheme);
        TProtocol server(ceServer);
        server.Add(transcript);
        server.VerifyCertificateVerify(*verify, certificate.get());
        // The same signature over another transcript, or as the server's, fails.
        TProtocol other(ceServer);
        other.Add(FromHex("01000002aabc"));
        ExpectHxError(
            [&] {
                other.VerifyCertificateVerify(*SignedVerify(*certificate, transcript), certificate.get());
            },
            seHashVerificationNotCorrespond);
        TProtocol client(ceClient);
        client.Add(transcript);
        ExpectHxError(
            [&] {
                client.VerifyCertificateVerify(*SignedVerify(*certificate, transcript), certificate.get());
            },
            seHashVerificationNotCorrespond);
    }
}

// The request lists RSA-PSS, ECDSA SHA-1 and ECDSA P-384 in that order: a P-384 key takes
// the P-384 scheme, a P-256 key finds none and fails, an RSA key takes PSS.
TEST(HxTls13Messages, CertificateVerifySchemeFromRequest) {
    const std::vector<uint16_t> request = {0x0804, 0x0203, 0x0503};
    auto p384 = SignedVerify(*LoadSigner("p384"), {}, request);
    EXPECT_EQ(p384->Data()[4] << 8 | p384->Data()[5], 0x0503);
    auto rsa = SignedVerify(*LoadSigner("rsa"), {}, request);
    EXPECT_EQ(rsa->Data()[4] << 8 | rsa->Data()[5], 0x0804);
    ExpectHxError([&] { SignedVerify(*LoadSigner("p256"), {}, request); }, seCannotSignData);
    ExpectHxError([&] { SignedVerify(*LoadSigner("ed25519"), {}, {0x0403, 0x0201}); }, seCannotSignData);
}

// What a received CertificateVerify may not be.
TEST(HxTls13Messages, CertificateVerifyRefusals) {
    auto rsa = LoadSigner("rsa");
    auto p256 = LoadSigner("p256");
    auto verify = [](THxCertificate& peer, const TBytes& body) {
        TProtocol client(ceClient);
        client.VerifyCertificateVerify(*Received(htCertificateVerify, body), &peer);
    };
    ExpectHxError([&] { verify(*rsa, FromHex("02010002aabb")); }, seInvalidHashAlgorithm);
    ExpectHxError([&] { verify(*p256, FromHex("08040002aabb")); },
                  seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    ExpectHxError([&] { verify(*rsa, FromHex("0ace0002aabb")); }, seInvalidSignatureSchemeAlgorithm);
    ExpectHxError([&] { verify(*rsa, FromHex("08040000")); }, seInvalidMessage);
    ExpectHxError([&] { verify(*rsa, FromHex("08040003aabb")); }, seInvalidMessage);
    ExpectHxError([&] { verify(*rsa, FromHex("08040002aabb")); }, seHashVerificationNotCorrespond);
    ExpectHxError(
        [&] { TProtocol(ceClient).VerifyCertificateVerify(*Received(htCertificateVerify, {}), nullptr); },
        sePeerCertificateNotReceived);
}

// Certificate: the chain with its request context goes out and comes back named by
// place, per-certificate extensions skipped; the context must be the one sent.
TEST(HxTls13Messages, CertificateAndRequestContext) {
    THxCertificateArray chain = {LoadSigner("rsa"), nullptr, LoadSigner("p256")};
    TProtocol client(ceClient);
    client.SetReceivedContext(FromHex("00112233445566778899aabbccddeeff"));
    THandshakeMessage out;
    out.Init(htCertificate);
    client.WriteCertificate(out, &chain);
    out.WriteHeader();
    EXPECT_EQ(out.Data()[4], 16);

    TProtocol server(ceServer);
    server.SetSentContext(FromHex("00112233445566778899aabbccddeeff"));
    THxCertificateArray read;
    server.ReadCertificate(*Received(out), read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->GetRawData(), chain[0]->GetRawData());
    EXPECT_EQ(read[1]->Name(), "1");
    // The context is answered once: the same message again is refused.
    ExpectHxError([&] { server.ReadCertificate(*Received(out), read); }, seInvalidMessage);

    const TBytes der = chain[0]->GetRawData();
    auto body = [&](const TBytes& context, const TBytes& extensions) {
        THandshakeMessage m;
        m.Init(htCertificate);
        m.WriteVector8(context);
        m.WriteUInt24(static_cast<uint32_t>(3 + der.size() + extensions.size()));
        m.WriteVector24(der);
        m.WriteBytes(extensions);
        m.WriteHeader();
        return Received(m);
    };
    const auto readAt = [&](const TBytes& sent, const std::unique_ptr<THandshakeMessage>& m) {
        TProtocol end(ceClient);
        end.SetSentContext(sent);
        THxCertificateArray list;
        end.ReadCertificate(*m, list);
        return list.size();
    };
    // An OCSP status entry on the leaf is skipped.
    EXPECT_EQ(readAt({}, body({}, FromHex("0006000500020100"))), 1u);
    ExpectHxError([&] { readAt({}, body(FromHex("01"), FromHex("0000"))); }, seInvalidMessage);
    ExpectHxError([&] { readAt(FromHex("0102"), body(FromHex("0103"), FromHex("0000"))); }, seInvalidMessage);
    ExpectHxError([&] { readAt({}, body({}, FromHex("0005"))); }, seInvalidMessage);
    ExpectHxError([&] { readAt({}, Received(htCertificate, FromHex("00000004000001ff"))); },
                  seInvalidMessage);
}

// CertificateRequest during the handshake: an empty context and the accepted schemes,
// read back as the schemes a client must sign with.
TEST(HxTls13Messages, CertificateRequestBody) {
    TProtocol server(ceServer);
    THandshakeMessage out;
    out.Init(htCertificateRequest);
    server.WriteCertificateRequest(out, nullptr);
    out.WriteHeader();
    EXPECT_EQ(out.Data()[4], 0);
    EXPECT_TRUE(server.SentRequestContext().empty());
    TProtocol client(ceClient);
    EXPECT_EQ(client.ReadCertificateRequest(*Received(out))->Count(), 0);
    ASSERT_EQ(client.PeerSignatureSchemes().size(), std::size(AcceptedSignatureSchemes));
    EXPECT_EQ(client.PeerSignatureSchemes().back(), ssEd25519);
    // certificate_authorities (one empty name) gives the list the client chooses its
    // certificate by, and the signature schemes are still taken.
    TProtocol named(ceClient);
    EXPECT_EQ(named
                  .ReadCertificateRequest(
                      *Received(htCertificateRequest, FromHex("000012000d000400020403002f0006000400023000")))
                  ->Count(),
              1);
    EXPECT_EQ(named.PeerSignatureSchemes(), std::vector<THxSSLSignatureScheme>{ssECDSA_SECP256r1_SHA256});
    // Without signature_algorithms, with a broken block, or with an authority list that
    // does not fill its extension or comes twice, the request is refused.
    for (const char* body : {"000013000d000400020403002f000700040002300000",
                             "00001c000d000400020403002f0006000400023000002f0006000400023000"}) {
        ExpectHxError(
            [&] {
                TProtocol(ceClient).ReadCertificateRequest(*Received(htCertificateRequest, FromHex(body)));
            },
            seInvalidMessage);
    }
    ExpectHxError(
        [] {
            TProtocol(ceClient).ReadCertificateRequest(
                *Received(htCertificateRequest, FromHex("00000400000000")));
        },
        seInvalidMessage);
    ExpectHxError(
        [] {
            TProtocol(ceClient).ReadCertificateRequest(
                *Received(htCertificateRequest, FromHex("000005000d")));
        },
        seInvalidMessage);
}

// EncryptedExtensions: what was offered is taken, what was not, early data, or a kind
// that belongs in a ServerHello is refused; a broken block too.
TEST(HxTls13Messages, EncryptedExtensionsAgainstOffer) {
    TTLSHelloExtensions own;
    own.FindOrAdd<TTLSServerNameExtension>();
    own.FindOrAdd<TTLSSupportedGroupsExtension>();
    own.FindOrAdd<TTLSKeyShareExtension>();
    own.FindOrAdd<TTLSGreaseExtension>();
    auto read = [&](const char* hex, TTLSHelloExtensions& received) {
        TProtocol client(ceClient);
        client.ReadEncryptedExtensions(*Received(htEncryptedExtensions, FromHex(hex)), own, received);
    };
    TTLSHelloExtensions received;
    read("0000", received);
    read("000400000000", received);
    EXPECT_NE(received.Find<TTLSServerNameExtension>(), nullptr);
    TTLSHelloExtensions other;
    ExpectHxError([&] { read("0004002a0000", other); }, seUnsupportedExtension);
    ExpectHxError([&] { read("000400100000", other); }, seUnsupportedExtension);
    ExpectHxError([&] { read("0006002b00020304", other); }, seUnsupportedExtension);
    // A GREASE value answers nothing, though the client's own hello carried one.
    ExpectHxError([&] { read("00045a5a0000", other); }, seUnsupportedExtension);
    ExpectHxError([&] { read("0004fe010000", other); }, seUnknownExtensionClass);
    ExpectHxError([&] { read("000500000000", other); }, seWrongExtensionData);
    ExpectHxError([&] { read("", other); }, seWrongExtensionData);
}

// A server's NewSessionTicket read by a client; then the resumption ClientHello with
// its binder, which the server accepts, and the refusals of its choice.
TEST(HxTls13Messages, TicketResumption) {
    TProtocol server(ceServer);
    TProtocol client(ceClient);
    server.RunSchedule();
    client.RunSchedule();
    ASSERT_EQ(server.ResumptionMasterSecret(), client.ResumptionMasterSecret());
    THxSSLSessionInfo serverSession;
    serverSession.SetCipherAlgorithm(caAES_128_GCM_SHA256);
    THandshakeMessage out;
    out.Init(htNewSessionTicket);
    server.WriteNewSessionTicket(out, serverSession);
    out.WriteHeader();
    THxSSLSessionInfo session;
    client.ReadNewSessionTicket(*Received(out), session);
    ASSERT_EQ(session.Tickets().Count(), 1);
    const THxNewSessionTicket& ticket = *session.Tickets().Tickets(0);
    EXPECT_EQ(ticket.Nonce.size(), 8u);
    EXPECT_EQ(session.MasterSecret(), client.ResumptionMasterSecret());

    // The ClientHello offering it, identities in `tickets`; the binder of the real
    // ticket is computed over everything before the binders list.
    auto hello = [&](const std::vector<const THxNewSessionTicket*>& tickets, bool spoil) {
        TTLSHelloExtensions own;
        TClientHello::AddPreSharedKey(own, caAES_128_GCM_SHA256, *tickets[0]);
        auto* psk = own.Find<TTLSPreSharedKeyExtension>();
        for (size_t i = 1; i < tickets.size(); ++i)
            psk->AddTicket(*tickets[i]);
        TClientHelloOffer offer{{3, 3}, {}, {caAES_128_GCM_SHA256}, {0}};
        const TBytes random(32, 7);
        THandshakeMessage m;
        TClientHello::Write(m, offer, random.data(), own);
        const int32_t binders = 2 + 33 * static_cast<int32_t>(tickets.size());
        TProtocol binder(ceClient);
        const TBytes value = binder.ComputePskBinder(m.Data(), 0, m.WritePosition() - binders,
                                                     session.MasterSecret(), ticket.Nonce);
        const int32_t end = m.WritePosition();
        m.SetWritePosition(end - 32);
        m.WriteBytes(value);
        if (spoil)
            m.PutUInt8(static_cast<uint8_t>(value[0] ^ 1), end - 32);
        return Received(m);
    };
    auto select = [&](const std::unique_ptr<THandshakeMessage>& m, TProtocol& end, THxSSLSessionInfo& into) {
        m->Skip(2 + 32);
        m->Skip(m->ReadUInt8());
        m->Skip(m->ReadUInt16());
        m->Skip(m->ReadUInt8());
        TTLSHelloExtensions extensions;
        extensions.Decode(*m, ceServer);
        return end.SelectResumptionTicket(*m, *extensions.Find<TTLSPreSharedKeyExtension>(), into);
    };
    // The client's own writer fills the same binder.
    {
        TTLSHelloExtensions own;
        TClientHello::AddPreSharedKey(own, caAES_128_GCM_SHA256, ticket);
        TClientHelloOffer offer{{3, 3}, {}, {caAES_128_GCM_SHA256}, {0}};
        const TBytes random(32, 7);
        THandshakeMessage m;
        TClientHello::Write(m, offer, random.data(), own);
        TProtocol writer(ceClient);
        writer.WritePskBinder(m, session.MasterSecret(), ticket.Nonce);
        TProtocol end(ceServer);
        THxSSLSessionInfo into;
        EXPECT_EQ(select(Received(m), end, into), 0);
        EXPECT_EQ(end.BinderKey(), writer.BinderKey());
        EXPECT_EQ(end.Secret(), writer.Secret());
        EXPECT_EQ(into.MasterSecret(), session.MasterSecret());
        EXPECT_EQ(into.CipherAlgorithm(), caAES_128_GCM_SHA256);
    }
    THxNewSessionTicket junk;
    junk.ReceivedTime = ticket.ReceivedTime;
    junk.Lifetime = ticket.Lifetime;
    junk.Ticket.assign(ticket.Ticket.size(), 0x33);
    {
        TProtocol end(ceServer);
        THxSSLSessionInfo into;
        EXPECT_EQ(select(hello({&junk, &ticket}, false), end, into), 1);
    }
    {
        TProtocol end(ceServer, caCHACHA20_POLY1305_SHA256);
        THxSSLSessionInfo into;
        EXPECT_EQ(select(hello({&ticket}, true), end, into), -1);
        EXPECT_TRUE(end.Secret().empty());
        EXPECT_TRUE(into.MasterSecret().empty());
        EXPECT_EQ(end.GetCipherAlgorithm(), caCHACHA20_POLY1305_SHA256);
    }
}

// A ticket with an empty nonce and lifetime 0 is stored as received; broken ones are not.
TEST(HxTls13Messages, NewSessionTicketBody) {
    TProtocol client(ceClient);
    client.RunSchedule();
    THxSSLSessionInfo session;
    client.ReadNewSessionTicket(*Received(htNewSessionTicket, FromHex("0000000001020304"
                                                                      "00"
                                                                      "0002abcd"
                                                                      "0000")),
                                session);
    ASSERT_EQ(session.Tickets().Count(), 1);
    EXPECT_EQ(session.Tickets().Tickets(0)->Lifetime, 0u);
    EXPECT_EQ(session.Tickets().Tickets(0)->AgeAdd, 0x01020304u);
    EXPECT_TRUE(session.Tickets().Tickets(0)->Nonce.empty());
    // GREASE extensions of any length beside early_data (RFC 8701 4): skipped.
    for (const char* grease : {"0a0a0000", "1a1a000100", "2a2a00021122",
                               "fafa0010"
                               "00112233445566778899aabbccddeeff"}) {
        SCOPED_TRACE(grease);
        THxSSLSessionInfo s;
        const std::string extensions = std::string(grease) + "002a000400004000";
        const size_t length = extensions.size() / 2;
        const uint8_t prefix[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        client.ReadNewSessionTicket(
            *Received(htNewSessionTicket, FromHex("00001c200102030400"
                                                  "0002abcd" +
                                                  testutil::ToHex(prefix, 2) + extensions)),
            s);
        ASSERT_EQ(s.Tickets().Count(), 1);
        const auto* read = dynamic_cast<const THxNewSessionTicketExt*>(s.Tickets().Tickets(0));
        ASSERT_NE(read, nullptr);
        const auto* early = read->Extensions.Find<TTLSEarlyDataExtension>();
        ASSERT_NE(early, nullptr);
        EXPECT_EQ(early->MaxEarlyDataSize, 16384u);
    }
    for (const char* hex : {"000000000102030400000000000", "0000000001020304000002abcd",
                            "00000000010203040000000000", "0000000001020304000002abcd0000ff"}) {
        SCOPED_TRACE(hex);
        THxSSLSessionInfo s;
        ExpectHxError([&] { client.ReadNewSessionTicket(*Received(htNewSessionTicket, FromHex(hex)), s); },
                      seInvalidMessage);
    }
}

// More than 32 KeyUpdates with no application data between end the session; data
// resets the count. The body holds 0 or 1.
TEST(HxTls13Messages, KeyUpdatesInARow) {
    TProtocol p(ceClient);
    EXPECT_EQ(p.ReadKeyUpdate(*Received(htKeyUpdate, FromHex("01"))), kurUpdateRequested);
    ExpectHxError([&] { p.ReadKeyUpdate(*Received(htKeyUpdate, FromHex("02"))); }, seInvalidMessage);
    ExpectHxError([&] { p.ReadKeyUpdate(*Received(htKeyUpdate, FromHex("0000"))); }, seInvalidMessage);

    THxSecurityOptions options;
    options.Protocols = {spTls13};
    options.ConnectionEnd = ceClient;
    class TLayer : public THandshakeLayer {
    public:
        using THandshakeLayer::THandshakeLayer;
        std::unique_ptr<THandshakeProtocolService>
        CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService*) override {
            return CreateHandshakeProtocol(protocol, this, ceClient);
        }
    };
    TRecordLayer record(&options, HandshakeLayerClass<TLayer>(), THxRandom::Create());
    THandshakeLayer& layer = *record.HandshakeLayer();
    layer.SetProtocol(spTls13);
    layer.SessionInfo().SetCipherAlgorithm(caAES_128_GCM_SHA256);
    auto* protocol = static_cast<TTls13HandshakeProtocol*>(layer.Protocol());
    protocol->AppendToTranscript(FromHex("01000000"), 0, 4);
    protocol->DeriveEarlySecret({});
    protocol->DeriveHandshakeSecret(TBytes(32, 1));
    protocol->DeriveApplicationSecrets();
    auto update = [&] { layer.ProcessKeyUpdate(*Received(htKeyUpdate, FromHex("00"))); };
    for (int i = 0; i < 32; ++i)
        update();
    layer.ApplicationDataReceived();
    for (int i = 0; i < 32; ++i)
        update();
    ExpectHxError(update, seUnexpectedPacketType);
}

} // namespace
} // namespace tessaly
