#include "tls/HxHandshakeProtocol.h"

#include <gtest/gtest.h>

#include <map>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {
namespace {

using namespace testutil;

TBytes Cat(const TBytes& a, const TBytes& b) {
    TBytes r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

TBytes Sha256(const TBytes& b) {
    return THash_SHA2_256::Create()->ComputeHash(b);
}

// A handshake layer over a record layer, so that the alerts the protocol objects send
// can be read back from the outgoing pipe (unprotected records: 15 03 0x 00 02 level
// description).
struct TLayerFixture {
    THxSecurityOptions Options;
    std::unique_ptr<TRecordLayer> Records;

    explicit TLayerFixture(THxSSLProtocol protocol, THxSSLCipherAlgorithm suite) {
        Options.Protocols = {protocol};
        Options.CipherAlgorithms = {suite};
        Records =
            std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<THandshakeLayer>(), SharedRandom());
        Layer()->SetProtocol(protocol);
        Layer()->SessionInfo().SetCipherAlgorithm(suite);
    }
    THandshakeLayer* Layer() const { return Records->HandshakeLayer(); }
    // The description byte of the last alert record sent; -1 for none.
    int LastAlert() {
        THxReadResult result;
        TBytes out;
        if (Records->PipeReader()->TryRead(result) && result.Buffer) {
            THxSequencePosition position = result.Buffer->GetStart();
            THxMemoryRef memory;
            while (result.Buffer->TryGet(position, memory))
                out.insert(out.end(), memory.Data(), memory.Data() + memory.Count);
            Records->PipeReader()->AdvanceTo(result.Buffer->GetEnd());
        }
        if (out.size() < 7 || out[0] != 21)
            return -1;
        return out[out.size() - 1];
    }
};

template <class F> void ExpectAlert(TLayerFixture& f, F&& call, int description, THxErrorCode code) {
    try {
        call();
        ADD_FAILURE() << "no alert, expected " << description;
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
        EXPECT_EQ(f.LastAlert(), description);
    }
}

std::unique_ptr<THandshakeProtocolService> Make(THxSSLProtocol protocol, THxSSLConnectionEnd end,
                                                THxSSLCipherAlgorithm suite,
                                                THandshakeLayer* layer = nullptr) {
    std::unique_ptr<THandshakeProtocolService> p = CreateHandshakeProtocol(protocol, layer, end);
    p->SetCipherAlgorithm(suite);
    return p;
}

// The transcript hash is of the transcript as it stands: computed once per change,
// empty before any message, and after a restart never the cached hash of an earlier
// transcript of the same length.
TEST(HxHandshakeProtocol, TranscriptHashFollowsTheTranscript) {
    auto p = Make(spTls12, ceClient, caRSA_AES_128_GCM_SHA256);
    EXPECT_TRUE(p->GetTranscriptHash().empty());
    const TBytes first(100, 0xA1), second(100, 0xB2);
    p->AppendToTranscript(first, 0, 60);
    p->AppendToTranscript(first, 60, 40);
    p->AppendToTranscript(first, 0, 0);
    EXPECT_EQ(p->GetTranscriptHash(), Sha256(first));
    EXPECT_EQ(&p->GetTranscriptHash(), &p->GetTranscriptHash());
    p->ReleaseTranscript();
    EXPECT_EQ(p->TranscriptLength(), 0);
    EXPECT_TRUE(p->GetTranscriptHash().empty());
    p->AppendToTranscript(second, 0, 100);
    EXPECT_EQ(p->GetTranscriptHash(), Sha256(second));
    ExpectHxError([&] { p->AppendToTranscript(second, 90, 11); }, seInvalidInputArgs);

    // Growth past the first 16384 bytes keeps every byte, in order.
    TBytes big(40000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    auto q = Make(spTls12, ceServer, caRSA_AES_256_GCM_SHA384);
    for (size_t at = 0; at < big.size(); at += 999)
        q->AppendToTranscript(big, static_cast<int32_t>(at),
                              static_cast<int32_t>(std::min<size_t>(999, big.size() - at)));
    EXPECT_EQ(q->GetTranscriptHash(), THash_SHA2_384::Create()->ComputeHash(big));
    EXPECT_GE(q->Transcript().size(), big.size());
}

// A message enters with its header; a version change hands the transcript and master
// secret to the new object, which hashes it with its own hash.
TEST(HxHandshakeProtocol, MessagesAndVersionChange) {
    auto tls10 = Make(spTls1, ceClient, caRSA_AES_128_CBC_SHA);
    THandshakeMessage m;
    m.Init(htClientHello);
    m.WriteUInt16(0x0303);
    m.WriteBytes(TBytes(32, 7));
    m.WriteHeader();
    tls10->AddHandshakeMessage(m);
    const TBytes wire = m.MessageBytes();
    EXPECT_EQ(tls10->GetTranscriptHash(), TMD5SHA1CryptoServiceProvider::Create()->ComputeHash(wire));
    tls10->SetMasterSecret(TBytes(48, 9));

    auto tls12 = CreateHandshakeProtocolFrom(spTls12, tls10.get(), ceClient);
    tls12->SetCipherAlgorithm(caRSA_AES_128_GCM_SHA256);
    EXPECT_EQ(tls12->GetProtocol(), spTls12);
    EXPECT_EQ(tls12->GetTranscriptHash(), Sha256(wire));
    EXPECT_EQ(tls12->MasterSecret(), TBytes(48, 9));
    EXPECT_EQ(tls10->TranscriptLength(), 0);
    EXPECT_TRUE(tls10->MasterSecret().empty());
    ExpectHxError([] { CreateHandshakeProtocolFrom(spTls12, nullptr, ceClient); }, seInvalidInputArgs);
    ExpectHxError([] { CreateHandshakeProtocol(spTls13, nullptr, ceClient); }, seInvalidInputArgs);
}

// Real sessions of openssl's client and server, as captured by the key-derivation
// tests: the protocol objects of both ends, fed the transcript and the decrypted
// pre-master secret, reach openssl's master secret, write its Finished values and
// accept each other's, and agree on the key block.
TEST(HxHandshakeProtocol, OpensslSessionsThroughBothEnds) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "keylog.vec"));
    ASSERT_EQ(blocks.size(), 10u);
    const std::map<std::string, THxSSLCipherAlgorithm> suites = {
        {"AES128-SHA", caRSA_AES_128_CBC_SHA},
        {"AES128-SHA256", caRSA_AES_128_CBC_SHA256},
        {"AES256-GCM-SHA384", caRSA_AES_256_GCM_SHA384}};
    for (const auto& b : blocks) {
        const std::string version = b.at("Version");
        const THxSSLProtocol protocol = version == "tls1" ? spTls1 : version == "tls1_1" ? spTls11 : spTls12;
        const THxSSLCipherAlgorithm suite = suites.at(b.at("Suite"));
        const std::string row = version + " " + b.at("Suite") + " " + b.at("ExtendedMasterSecret");
        const TBytes toCke = FromHex(b.at("ToClientKeyExchange"));
        auto client = Make(protocol, ceClient, suite);
        auto server = Make(protocol, ceServer, suite);
        for (auto* p : {client.get(), server.get()}) {
            p->SetRandoms(FromHex(b.at("Randoms")));
            p->SetExtendedMasterSecret(b.at("ExtendedMasterSecret") == "yes");
            p->AppendToTranscript(toCke, 0, static_cast<int32_t>(toCke.size()));
            p->ComputeMasterSecret(FromHex(b.at("PreMaster")));
            EXPECT_EQ(ToHex(p->MasterSecret().data(), 48), b.at("MasterSecret")) << row;
        }
        THandshakeMessage finished;
        finished.Init(htFinished);
        client->WriteFinished(finished);
        finished.WriteHeader();
        const TBytes clientFinished = FromHex(b.at("ClientFinished"));
        EXPECT_EQ(TBytes(finished.Data().begin() + 4, finished.Data().begin() + 16), clientFinished) << row;
        server->VerifyFinished(clientFinished.data(), 0, 12);
        client->AddHandshakeMessage(finished);
        server->AddHandshakeMessage(finished);
        finished.Init(htFinished);
        server->WriteFinished(finished);
        EXPECT_EQ(ToHex(finished.Data().data() + 4, 12), b.at("ServerFinished")) << row;
        client->VerifyFinished(finished.Data().data(), 4, 12);

        const TCipherSuiteInfo& info = TCipherSuites::Info(suite);
        std::unique_ptr<TCipherSuite> c = client->CreateCipherSuite(info, 0);
        std::unique_ptr<TCipherSuite> s = server->CreateCipherSuite(info, 0);
        EXPECT_EQ(c->LocalIV, s->RemoteIV) << row;
        EXPECT_EQ(c->LocalMAC == nullptr, info.CipherMode == cmGCM) << row;
    }
}

// Finished bodies: a wrong length is decode_error before anything is compared, a wrong
// byte decrypt_error, whichever byte it is; the alert goes out through the layer.
TEST(HxHandshakeProtocol, FinishedChecks) {
    for (THxSSLProtocol protocol : {spSsl3, spTls1, spTls12}) {
        TLayerFixture f(protocol, caRSA_AES_128_CBC_SHA);
        auto client = CreateHandshakeProtocol(protocol, f.Layer(), ceClient);
        auto server = CreateHandshakeProtocol(protocol, f.Layer(), ceServer);
        TBytes randoms(64);
        for (size_t i = 0; i < randoms.size(); ++i)
            randoms[i] = static_cast<uint8_t>(i);
        for (auto* p : {client.get(), server.get()}) {
            p->SetRandoms(randoms);
            p->AppendToTranscript(randoms, 0, 64);
            p->ComputeMasterSecret(TBytes(48, 3));
        }
        THandshakeMessage m;
        m.Init(htFinished);
        client->WriteFinished(m);
        const TBytes body(m.Data().begin() + 4, m.Data().begin() + m.WritePosition());
        const int32_t n = protocol == spSsl3 ? 36 : 12;
        ASSERT_EQ(static_cast<int32_t>(body.size()), n);
        server->VerifyFinished(body.data(), 0, n);
        TBytes longer = Cat(body, TBytes{0});
        for (int32_t count : {n - 1, n + 1})
            ExpectAlert(
                f, [&] { server->VerifyFinished(longer.data(), 0, count); }, 50, seInvalidMessage);
        for (int32_t at : {0, n / 2, n - 1}) {
            TBytes bad = body;
            bad[static_cast<size_t>(at)] ^= 0x80;
            ExpectAlert(
                f, [&] { server->VerifyFinished(bad.data(), 0, n); }, 51, seHashVerificationNotCorrespond);
        }
        // The client's own verify data is not what it expects from the server.
        ExpectAlert(
            f, [&] { client->VerifyFinished(body.data(), 0, n); }, 51, seHashVerificationNotCorrespond);
    }
}

// The master secret reaches the session only when the session can be resumed: it has
// an id, or a session ticket was negotiated.
TEST(HxHandshakeProtocol, MasterSecretKeptForResumableSessions) {
    TTLSHelloExtensions serverHello;
    for (int which = 0; which < 3; ++which) {
        TLayerFixture f(spTls12, caRSA_AES_128_GCM_SHA256);
        if (which == 1)
            f.Layer()->SessionInfo().SetSessionID(TBytes(32, 1));
        if (which == 2) {
            serverHello.FindOrAdd<TTLSSessionTicketExtension>();
            f.Options.ServerHelloExtensions = &serverHello;
        }
        auto p = CreateHandshakeProtocol(spTls12, f.Layer(), ceClient);
        p->SetRandoms(TBytes(64, 5));
        p->ComputeMasterSecret(TBytes(48, 6));
        EXPECT_EQ(f.Layer()->SessionInfo().MasterSecret(), which == 0 ? TBytes() : p->MasterSecret())
            << which;
    }
}

// With the extended master secret the seed is the session hash, the ClientKeyExchange
// included; without it the randoms, which must be both 32-byte halves.
TEST(HxHandshakeProtocol, MasterSecretSeeds) {
    const TBytes pre(48, 0x11), randoms(64, 0x22), transcript(300, 0x33);
    auto plain = Make(spTls12, ceClient, caRSA_AES_256_GCM_SHA384);
    plain->SetRandoms(randoms);
    plain->ComputeMasterSecret(pre);
    EXPECT_EQ(plain->MasterSecret(),
              TPseudoRandomDeriveBytes12::Create(pre, TlsLabel("master secret"), randoms, haSHA2_384)
                  ->GetBytes(48));
    auto ems = Make(spTls12, ceClient, caRSA_AES_256_GCM_SHA384);
    ems->SetExtendedMasterSecret(true);
    ems->AppendToTranscript(transcript, 0, 300);
    ems->ComputeMasterSecret(pre);
    EXPECT_EQ(ems->MasterSecret(), TPseudoRandomDeriveBytes12::Create(
                                       pre, TlsLabel("extended master secret"),
                                       THash_SHA2_384::Create()->ComputeHash(transcript), haSHA2_384)
                                       ->GetBytes(48));
    auto noRandoms = Make(spTls12, ceClient, caRSA_AES_256_GCM_SHA384);
    ExpectHxError([&] { noRandoms->ComputeMasterSecret(pre); }, seInvalidInputArgs);
    EXPECT_TRUE(noRandoms->MasterSecret().empty());
    // SSL 3.0 has no session hash: its transcript hash needs a master secret first.
    auto ssl3 = Make(spSsl3, ceClient, caRSA_AES_128_CBC_SHA);
    ssl3->SetExtendedMasterSecret(true);
    ssl3->AppendToTranscript(transcript, 0, 300);
    ExpectHxError([&] { ssl3->ComputeMasterSecret(pre); }, seInvalidInputArgs);
}

// TLS 1.0 and 1.1 compute alike; TLS 1.2 runs PRF and transcript over SHA-384 only
// for SHA-384 suites; SSL 3.0 cannot carry a SHA-256 MAC suite.
TEST(HxHandshakeProtocol, VersionsAndSuiteHashes) {
    const TBytes randoms(64, 0x44), pre(48, 0x55), transcript(80, 0x66);
    auto run = [&](THxSSLProtocol protocol, THxSSLCipherAlgorithm suite) {
        auto p = Make(protocol, ceClient, suite);
        p->SetRandoms(randoms);
        p->AppendToTranscript(transcript, 0, 80);
        p->ComputeMasterSecret(pre);
        THandshakeMessage m;
        m.Init(htFinished);
        p->WriteFinished(m);
        const std::unique_ptr<TCipherSuite> keys = p->CreateCipherSuite(TCipherSuites::Info(suite), 0);
        return std::make_tuple(p->MasterSecret(), TBytes(m.Data().begin() + 4, m.Data().begin() + 16),
                               p->GetTranscriptHash().size());
    };
    EXPECT_EQ(run(spTls1, caRSA_AES_128_CBC_SHA), run(spTls11, caRSA_AES_128_CBC_SHA));
    EXPECT_NE(std::get<0>(run(spTls1, caRSA_AES_128_CBC_SHA)),
              std::get<0>(run(spTls12, caRSA_AES_128_CBC_SHA)));
    EXPECT_EQ(std::get<2>(run(spTls1, caRSA_AES_128_CBC_SHA)), 36u);
    EXPECT_EQ(std::get<2>(run(spTls12, caRSA_AES_128_CBC_SHA)), 32u);
    EXPECT_EQ(std::get<2>(run(spTls12, caRSA_AES_256_GCM_SHA384)), 48u);
    EXPECT_EQ(std::get<0>(run(spTls12, caRSA_AES_128_CBC_SHA)),
              std::get<0>(run(spTls12, caRSA_AES_128_GCM_SHA256)));

    auto ssl3 = Make(spSsl3, ceClient, caRSA_AES_128_CBC_SHA256);
    ssl3->SetRandoms(randoms);
    ssl3->ComputeMasterSecret(pre);
    EXPECT_ANY_THROW(ssl3->CreateCipherSuite(TCipherSuites::Info(caRSA_AES_128_CBC_SHA256), 0));
}

// SSL 3.0 Finished: MD5(ms, pad2, MD5(messages, sender, ms, pad1)) || the same over
// SHA-1, sender "CLNT" or "SRVR"; a client never accepts its own.
TEST(HxHandshakeProtocol, Ssl3FinishedAgainstTheConstruction) {
    const TBytes randoms(64, 0x77), pre(48, 0x03), transcript(200, 0x88);
    auto client = Make(spSsl3, ceClient, caRSA_3DES_168_CBC_SHA);
    client->SetRandoms(randoms);
    client->AppendToTranscript(transcript, 0, 200);
    client->ComputeMasterSecret(pre);
    const TBytes& ms = client->MasterSecret();
    auto half = [&](auto create, size_t pad, const char* sender) {
        auto inner = create();
        inner->Update(transcript.data(), 200);
        inner->Update(sender, 4);
        inner->Update(ms.data(), 48);
        const TBytes pad1(pad, 0x36), pad2(pad, 0x5C);
        inner->TransformFinalBlock(pad1.data(), static_cast<int32_t>(pad));
        const TBytes d = inner->HashValue();
        return create()->ComputeHash(Cat(Cat(ms, pad2), d));
    };
    THandshakeMessage m;
    m.Init(htFinished);
    client->WriteFinished(m);
    const TBytes expected = Cat(half([] { return THash_MD5::Create(); }, 48, "CLNT"),
                                half([] { return THash_SHA1::Create(); }, 40, "CLNT"));
    EXPECT_EQ(TBytes(m.Data().begin() + 4, m.Data().begin() + m.WritePosition()), expected);
    auto server = Make(spSsl3, ceServer, caRSA_3DES_168_CBC_SHA);
    server->SetRandoms(randoms);
    server->AppendToTranscript(transcript, 0, 200);
    server->ComputeMasterSecret(pre);
    server->VerifyFinished(expected.data(), 0, 36);
    const TBytes serverSide = Cat(half([] { return THash_MD5::Create(); }, 48, "SRVR"),
                                  half([] { return THash_SHA1::Create(); }, 40, "SRVR"));
    client->VerifyFinished(serverSide.data(), 0, 36);
    ExpectHxError([&] { server->VerifyFinished(serverSide.data(), 0, 36); }, seHashVerificationNotCorrespond);
    EXPECT_EQ(ms, Ssl3MasterSecret(pre, randoms));
}

} // namespace
} // namespace tessaly
