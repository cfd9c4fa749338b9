/*
 * Runs the handshake protocol objects of a client and a server against each other in memory, and
 * against digests, PRF output and signatures worked out separately. An object needs its suite, its
 * randoms or session hash and its transcript before ComputeMasterSecret, and the master secret
 * before it writes or verifies a Finished or builds a cipher suite. Message bodies go from one
 * end's writer to the other end's reader through a handshake message, or are put together octet by
 * octet to reach the refusals. TPair joins both ends over one TLayerFixture, so they share one
 * session, one set of options and one outgoing pipe. Refusals are checked by exception code alone,
 * or through ExpectAlert by exception code and alert octet.
 */
#include "tls/HxHandshakeProtocol.h"

#include <gtest/gtest.h>

#include <map>

#include "SignatureTestUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "tls/HxLayers.h"
#include "tls/HxSsl3RecordMac.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTlsSignature.h"

namespace tessaly {
namespace {

using namespace testutil;

// Works on a copy and leaves both arguments as they were, so calls can be nested to put a body
// together from its fields.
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
    // Declared before Records, which is given its address: the options are built first and
    // destroyed last. A test can therefore change a field after construction and the layers see
    // it, but a fixture must stay where it was built.
    THxSecurityOptions Options;
    std::unique_ptr<TRecordLayer> Records;

    explicit TLayerFixture(THxSSLProtocol protocol, THxSSLCipherAlgorithm suite) {
        Options.Protocols = {protocol};
        Options.CipherAlgorithms = {suite};
        Records =
            std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<THandshakeLayer>(), SharedRandom());
        // No hello messages are exchanged here, so the outcome of a negotiation is written
        // straight into the layer and its session. Protocol objects built on this layer are not
        // given a suite by the tests.
        Layer()->SetProtocol(protocol);
        Layer()->SessionInfo().SetCipherAlgorithm(suite);
    }
    THandshakeLayer* Layer() const { return Records->HandshakeLayer(); }
    // The description byte of the last alert record sent; -1 for none.
    int LastAlert() {
        THxReadResult result;
        TBytes out;
        // When nothing has been sent the read yields no buffer, out stays empty and the length
        // test below turns that into -1.
        if (Records->PipeReader()->TryRead(result) && result.Buffer) {
            THxSequencePosition position = result.Buffer->GetStart();
            THxMemoryRef memory;
            // The pending bytes may lie in several memory segments; they are joined first so that
            // the record can be indexed as one array.
            while (result.Buffer->TryGet(position, memory))
                out.insert(out.end(), memory.Data(), memory.Data() + memory.Count);
            // Consumes everything that was read. Without this the next call on the same fixture
            // would find the old alert again and a later check could pass on it.
            Records->PipeReader()->AdvanceTo(result.Buffer->GetEnd());
        }
        // Seven octets are a 5-octet record header, the level and the description; 21 is the alert
        // content type. The record 15 03 03 00 02 02 32 starts with 21 and ends in 0x32, so the
        // result is 50. The last octet is the description as long as the alert is the last record
        // pending.
        if (out.size() < 7 || out[0] != 21)
            return -1;
        return out[out.size() - 1];
    }
};

// Passes when the call throws EHxAlertError with this code and the alert is already in the pipe by
// then. A call that returns is a failure, and an exception of another type leaves the helper and
// fails the test itself. Reading the alert also empties the pipe, so several checks can follow on
// one fixture.
template <class F> void ExpectAlert(TLayerFixture& f, F&& call, int description, THxErrorCode code) {
    try {
        call();
        ADD_FAILURE() << "no alert, expected " << description;
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
        EXPECT_EQ(f.LastAlert(), description);
    }
}

// Builds an object for tests that need no alerts. With no layer there is no session to hold the
// suite, so it is set on the object itself, and errors show up as exceptions alone.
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
    // Empty means no octets at all, not the 32-octet SHA-256 digest of an empty input.
    EXPECT_TRUE(p->GetTranscriptHash().empty());
    const TBytes first(100, 0xA1), second(100, 0xB2);
    // Two pieces, 60 and 40 octets, and an append of length zero must hash like the 100 octets in
    // one go: how the transcript is cut up leaves no trace.
    p->AppendToTranscript(first, 0, 60);
    p->AppendToTranscript(first, 60, 40);
    p->AppendToTranscript(first, 0, 0);
    EXPECT_EQ(p->GetTranscriptHash(), Sha256(first));
    // Compares addresses, not contents: both calls hand out a reference to the same stored array.
    // Such a reference should not be kept across a change of the transcript.
    EXPECT_EQ(&p->GetTranscriptHash(), &p->GetTranscriptHash());
    p->ReleaseTranscript();
    EXPECT_EQ(p->TranscriptLength(), 0);
    EXPECT_TRUE(p->GetTranscriptHash().empty());
    p->AppendToTranscript(second, 0, 100);
    EXPECT_EQ(p->GetTranscriptHash(), Sha256(second));
    // Offset 90 plus 11 is 101, one past the end of the 100-octet array, so the range is refused.
    ExpectHxError([&] { p->AppendToTranscript(second, 90, 11); }, seInvalidInputArgs);

    // Growth past the first 16384 bytes keeps every byte, in order.
    TBytes big(40000);
    // As 7 is odd, the values run through all 256 octets before repeating, and two pieces 999
    // octets apart start on different values. A lost or swapped piece therefore changes the
    // digest.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    auto q = Make(spTls12, ceServer, caRSA_AES_256_GCM_SHA384);
    // Forty pieces of 999 octets make 39960 and a last one of 40 completes the 40000. The
    // seventeenth covers 15984 to 16982, so one append straddles the 16384 mark.
    for (size_t at = 0; at < big.size(); at += 999)
        q->AppendToTranscript(big, static_cast<int32_t>(at),
                              static_cast<int32_t>(std::min<size_t>(999, big.size() - at)));
    EXPECT_EQ(q->GetTranscriptHash(), THash_SHA2_384::Create()->ComputeHash(big));
    // The buffer may be larger than what has been written to it. Code that wants the messages has
    // to stop at TranscriptLength(), as the tests below do.
    EXPECT_GE(q->Transcript().size(), big.size());
}

// A message enters with its header; a version change hands the transcript and master
// secret to the new object, which hashes it with its own hash.
TEST(HxHandshakeProtocol, MessagesAndVersionChange) {
    auto tls10 = Make(spTls1, ceClient, caRSA_AES_128_CBC_SHA);
    THandshakeMessage m;
    // Init starts the message, the body is written, and WriteHeader comes last because the header
    // holds the body length. Here the body is 2 + 32 = 34 octets and the whole message 38.
    m.Init(htClientHello);
    m.WriteUInt16(0x0303);
    m.WriteBytes(TBytes(32, 7));
    m.WriteHeader();
    tls10->AddHandshakeMessage(m);
    const TBytes wire = m.MessageBytes();
    // Before TLS 1.2 the transcript hash is MD5 followed by SHA-1, and it covers the 4-octet
    // message header as well as the body.
    EXPECT_EQ(tls10->GetTranscriptHash(), TMD5SHA1CryptoServiceProvider::Create()->ComputeHash(wire));
    // Set directly, without a key exchange, so that there is a known secret to follow through the
    // version change below.
    tls10->SetMasterSecret(TBytes(48, 9));
    // The same message received: a view in the middle of its record's bytes.
    auto record = std::make_shared<TBytes>(TBytes{0xEE, 0xEE, 0xEE});
    // The message starts at offset 3 and one more filler octet follows it, 42 octets in all. The
    // end has to come from the length in the message header: if the view ran on to the end of the
    // record, the last 0xEE would enter the transcript.
    record->insert(record->end(), wire.begin(), wire.end());
    record->push_back(0xEE);
    auto received = Make(spTls1, ceServer, caRSA_AES_128_CBC_SHA);
    received->AddHandshakeMessage(*THandshakeMessage::CreateFromBuffer(record, 3));
    EXPECT_EQ(
        TBytes(received->Transcript().begin(), received->Transcript().begin() + received->TranscriptLength()),
        wire);

    // The old object is passed as a plain pointer and stays with the caller, but its transcript
    // and master secret are moved out, as the checks on tls10 below show.
    auto tls12 = CreateHandshakeProtocolFrom(spTls12, tls10.get(), ceClient);
    tls12->SetCipherAlgorithm(caRSA_AES_128_GCM_SHA256);
    EXPECT_EQ(tls12->GetProtocol(), spTls12);
    // This works because the transcript is kept as raw messages. A running MD5 and SHA-1 state
    // could not be turned into SHA-256 once the version is known.
    EXPECT_EQ(tls12->GetTranscriptHash(), Sha256(wire));
    EXPECT_EQ(tls12->MasterSecret(), TBytes(48, 9));
    EXPECT_EQ(tls10->TranscriptLength(), 0);
    EXPECT_TRUE(tls10->MasterSecret().empty());
    // There is nothing to take over from a null predecessor, so it is an argument error and not a
    // fresh start.
    ExpectHxError([] { CreateHandshakeProtocolFrom(spTls12, nullptr, ceClient); }, seInvalidInputArgs);
    // TLS 1.3 is the highest protocol the factory accepts; the value one above it is refused.
    EXPECT_EQ(CreateHandshakeProtocol(spTls13, nullptr, ceClient)->GetProtocol(), spTls13);
    ExpectHxError(
        [] { CreateHandshakeProtocol(static_cast<THxSSLProtocol>(spTls13 + 1), nullptr, ceClient); },
        seInvalidInputArgs);
}

// Real sessions of openssl's client and server, as captured by the key-derivation
// tests: the protocol objects of both ends, fed the transcript and the decrypted
// pre-master secret, reach openssl's master secret, write its Finished values and
// accept each other's, and agree on the key block.
TEST(HxHandshakeProtocol, OpensslSessionsThroughBothEnds) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "keylog.vec"));
    // The count is asserted so that a truncated or badly parsed vector file cannot pass by giving
    // the loop fewer sessions to check.
    ASSERT_EQ(blocks.size(), 10u);
    const std::map<std::string, THxSSLCipherAlgorithm> suites = {
        {"AES128-SHA", caRSA_AES_128_CBC_SHA},
        {"AES128-SHA256", caRSA_AES_128_CBC_SHA256},
        {"AES256-GCM-SHA384", caRSA_AES_256_GCM_SHA384}};
    for (const auto& b : blocks) {
        const std::string version = b.at("Version");
        // Whatever is neither tls1 nor tls1_1 is taken as TLS 1.2. The suite lookup is strict
        // instead: at() throws for a name that is not in the map.
        const THxSSLProtocol protocol = version == "tls1" ? spTls1 : version == "tls1_1" ? spTls11 : spTls12;
        const THxSSLCipherAlgorithm suite = suites.at(b.at("Suite"));
        const std::string row = version + " " + b.at("Suite") + " " + b.at("ExtendedMasterSecret");
        const TBytes toCke = FromHex(b.at("ToClientKeyExchange"));
        auto client = Make(protocol, ceClient, suite);
        auto server = Make(protocol, ceServer, suite);
        for (auto* p : {client.get(), server.get()}) {
            // Both possible seeds, the randoms and the transcript up to the ClientKeyExchange, are
            // in place before ComputeMasterSecret, so the flag alone decides which is used.
            // Setting the flag or appending the message afterwards would come too late for the
            // secret.
            p->SetRandoms(FromHex(b.at("Randoms")));
            p->SetExtendedMasterSecret(b.at("ExtendedMasterSecret") == "yes");
            p->AppendToTranscript(toCke, 0, static_cast<int32_t>(toCke.size()));
            p->ComputeMasterSecret(FromHex(b.at("PreMaster")));
            EXPECT_EQ(ToHex(p->MasterSecret().data(), 48), b.at("MasterSecret")) << row;
        }
        THandshakeMessage finished;
        finished.Init(htFinished);
        // The client's verify data covers the transcript up to here, without its own Finished, so
        // it is written before the message is added.
        client->WriteFinished(finished);
        finished.WriteHeader();
        const TBytes clientFinished = FromHex(b.at("ClientFinished"));
        // The body starts after the 4-octet header, and TLS verify data is 12 octets long, hence
        // the range 4 to 16.
        EXPECT_EQ(TBytes(finished.Data().begin() + 4, finished.Data().begin() + 16), clientFinished) << row;
        // The server has to verify before it adds the message, because its expected value is
        // computed from the same transcript the client had when it wrote.
        server->VerifyFinished(clientFinished.data(), 0, 12);
        // Now the client's Finished enters both transcripts: the server's Finished covers it.
        // Leaving this out on one side would make the second exchange fail.
        client->AddHandshakeMessage(finished);
        server->AddHandshakeMessage(finished);
        // Init makes the message object ready for a new body, so the same one serves for the
        // server's Finished.
        finished.Init(htFinished);
        server->WriteFinished(finished);
        EXPECT_EQ(ToHex(finished.Data().data() + 4, 12), b.at("ServerFinished")) << row;
        // The same 12 octets are checked in place, at offset 4 within the message buffer, where
        // the client's were passed as a bare array at offset 0.
        client->VerifyFinished(finished.Data().data(), 4, 12);

        const TCipherSuiteInfo& info = TCipherSuites::Info(suite);
        std::unique_ptr<TCipherSuite> c = client->CreateCipherSuite(info, 0);
        std::unique_ptr<TCipherSuite> s = server->CreateCipherSuite(info, 0);
        // What one end uses for sending the other uses for receiving. If both ends cut the key
        // block in the same order without swapping roles, these would differ.
        EXPECT_EQ(c->LocalIV, s->RemoteIV) << row;
        // GCM authenticates the record itself, so such a suite has no separate MAC object; the CBC
        // suites must have one.
        EXPECT_EQ(c->LocalMAC == nullptr, info.CipherMode == cmGCM) << row;
    }
}

// Finished bodies: a wrong length is decode_error before anything is compared, a wrong
// byte decrypt_error, whichever byte it is; the alert goes out through the layer.
TEST(HxHandshakeProtocol, FinishedChecks) {
    for (THxSSLProtocol protocol : {spSsl3, spTls1, spTls12}) {
        TLayerFixture f(protocol, caRSA_AES_128_CBC_SHA);
        // Client and server are built on the same layer, so the alert of either one lands in the
        // pipe that f reads.
        auto client = CreateHandshakeProtocol(protocol, f.Layer(), ceClient);
        auto server = CreateHandshakeProtocol(protocol, f.Layer(), ceServer);
        TBytes randoms(64);
        for (size_t i = 0; i < randoms.size(); ++i)
            randoms[i] = static_cast<uint8_t>(i);
        for (auto* p : {client.get(), server.get()}) {
            p->SetRandoms(randoms);
            // The randoms double as transcript content. Both ends just need equal input here, and
            // 64 octets of any kind would do.
            p->AppendToTranscript(randoms, 0, 64);
            p->ComputeMasterSecret(TBytes(48, 3));
        }
        THandshakeMessage m;
        m.Init(htFinished);
        client->WriteFinished(m);
        const TBytes body(m.Data().begin() + 4, m.Data().begin() + m.WritePosition());
        // SSL 3.0 sends an MD5 and a SHA-1 digest, 16 + 20 = 36 octets; TLS sends 12 octets of PRF
        // output.
        const int32_t n = protocol == spSsl3 ? 36 : 12;
        ASSERT_EQ(static_cast<int32_t>(body.size()), n);
        server->VerifyFinished(body.data(), 0, n);
        // The spare octet keeps the length n + 1 within the array. Its first n octets are the
        // valid value, so both refusals are due to the length alone.
        TBytes longer = Cat(body, TBytes{0});
        for (int32_t count : {n - 1, n + 1})
            ExpectAlert(
                f, [&] { server->VerifyFinished(longer.data(), 0, count); }, 50, seInvalidMessage);
        // First, middle and last octet: 0, 6 and 11 for TLS, 0, 18 and 35 for SSL 3.0. There the
        // first lies in the MD5 part and the other two in the SHA-1 part, so a comparison that
        // stopped early would be caught.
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
    // Lives outside the loop because the options merely point to it; it has to outlast the fixture
    // that uses it.
    TTLSHelloExtensions serverHello;
    for (int which = 0; which < 3; ++which) {
        TLayerFixture f(spTls12, caRSA_AES_128_GCM_SHA256);
        if (which == 1)
            f.Layer()->SessionInfo().SetSessionID(TBytes(32, 1));
        if (which == 2) {
            // The ticket extension in the server's hello is what marks the session as resumable
            // here. It must be in the options before ComputeMasterSecret, the step at which the
            // secret is passed on to the session.
            serverHello.FindOrAdd<TTLSSessionTicketExtension>();
            f.Options.ServerHelloExtensions = &serverHello;
        }
        auto p = CreateHandshakeProtocol(spTls12, f.Layer(), ceClient);
        p->SetRandoms(TBytes(64, 5));
        p->ComputeMasterSecret(TBytes(48, 6));
        // Case 0 has neither an id nor a ticket and its session stays without a secret; in cases 1
        // and 2 the session holds the same 48 octets as the protocol object.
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
    // The expected value comes from the PRF class directly. It runs over SHA-384 because the suite
    // is a SHA-384 one; with the default hash of TLS 1.2 the result would differ.
    EXPECT_EQ(plain->MasterSecret(),
              TPseudoRandomDeriveBytes12::Create(pre, TlsLabel("master secret"), randoms, haSHA2_384)
                  ->GetBytes(48));
    // No randoms are set on this object, and the derivation still succeeds: with the extended
    // master secret the session hash takes their place in the seed.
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
    // The refusal comes before anything is stored, so the object is left without a secret and not
    // with one derived from a wrong seed.
    EXPECT_TRUE(noRandoms->MasterSecret().empty());
    // SSL 3.0 has no session hash: its transcript hash needs a master secret first.
    auto ssl3 = Make(spSsl3, ceClient, caRSA_AES_128_CBC_SHA);
    // The sender and master secret go into SSL 3.0's transcript hash, so a secret derived from
    // that hash would depend on itself. The combination ends in an argument error.
    ssl3->SetExtendedMasterSecret(true);
    ssl3->AppendToTranscript(transcript, 0, 300);
    ExpectHxError([&] { ssl3->ComputeMasterSecret(pre); }, seInvalidInputArgs);
}

// TLS 1.0 and 1.1 compute alike; TLS 1.2 runs PRF and transcript over SHA-384 only
// for SHA-384 suites; SSL 3.0 cannot carry a SHA-256 MAC suite.
TEST(HxHandshakeProtocol, VersionsAndSuiteHashes) {
    const TBytes randoms(64, 0x44), pre(48, 0x55), transcript(80, 0x66);
    // Takes one object through the full key derivation and returns the master secret, the first 12
    // octets of verify data and the transcript hash size. The cipher suite is built for its side
    // effect: a key block that cannot be made throws and fails the test.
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
    // Compares the whole tuple at once, so secret, verify data and hash size must all agree
    // between the two versions.
    EXPECT_EQ(run(spTls1, caRSA_AES_128_CBC_SHA), run(spTls11, caRSA_AES_128_CBC_SHA));
    // The inputs are equal and the suite is too; the difference comes from the PRF, which is MD5
    // with SHA-1 in TLS 1.0 and SHA-256 in TLS 1.2.
    EXPECT_NE(std::get<0>(run(spTls1, caRSA_AES_128_CBC_SHA)),
              std::get<0>(run(spTls12, caRSA_AES_128_CBC_SHA)));
    // 16 octets of MD5 and 20 of SHA-1 make 36. The next two lines show TLS 1.2 with SHA-256, 32
    // octets, and with SHA-384, 48.
    EXPECT_EQ(std::get<2>(run(spTls1, caRSA_AES_128_CBC_SHA)), 36u);
    EXPECT_EQ(std::get<2>(run(spTls12, caRSA_AES_128_CBC_SHA)), 32u);
    EXPECT_EQ(std::get<2>(run(spTls12, caRSA_AES_256_GCM_SHA384)), 48u);
    // Both suites use the SHA-256 PRF, and neither the MAC nor the cipher mode enters the master
    // secret, so the two secrets are equal.
    EXPECT_EQ(std::get<0>(run(spTls12, caRSA_AES_128_CBC_SHA)),
              std::get<0>(run(spTls12, caRSA_AES_128_GCM_SHA256)));

    auto ssl3 = Make(spSsl3, ceClient, caRSA_AES_128_CBC_SHA256);
    ssl3->SetRandoms(randoms);
    // The master secret can still be derived with this suite. The conflict shows when the record
    // MAC is created, which happens inside CreateCipherSuite.
    ssl3->ComputeMasterSecret(pre);
    try {
        // The handlers go from special to general: an EHxError is a failure here, and the plain
        // Exception of an internal error is the expected outcome, compared with its full text.
        ssl3->CreateCipherSuite(TCipherSuites::Info(caRSA_AES_128_CBC_SHA256), 0);
        ADD_FAILURE() << "a SHA-256 suite ran over SSL 3.0";
    } catch (const EHxError&) {
        ADD_FAILURE() << "expected the internal error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TSsl3RecordMAC.Create.\r\nInvalid HashAlg: 2");
    }
}

// The SSL 3.0 record MAC of an empty fragment still covers the secret, pad 1, the
// sequence number, the type and the two length bytes.
TEST(HxHandshakeProtocol, Ssl3RecordMacOfAnEmptyFragment) {
    // The header is the 8-octet sequence number 7, the content type 23 for application data and a
    // length of 0, which makes 11 octets.
    const TBytes secret(20, 0x5A), header{0, 0, 0, 0, 0, 0, 0, 7, 23, 0, 0};
    std::unique_ptr<TSsl3RecordMAC> mac = TSsl3RecordMAC::Create(haSHA1, secret);
    mac->Initialize();
    mac->TransformFinalBlock(header.data(), static_cast<int32_t>(header.size()));
    // The SHA-1 pads are 40 octets long. The inner hash runs over 20 + 40 + 11 = 71 octets, the
    // outer one over the secret, 40 octets of 0x5C and the 20-octet inner digest.
    const TBytes inner = THash_SHA1::Create()->ComputeHash(Cat(Cat(secret, TBytes(40, 0x36)), header));
    EXPECT_EQ(mac->HashValue(), THash_SHA1::Create()->ComputeHash(Cat(Cat(secret, TBytes(40, 0x5C)), inner)));
    ExpectHxError([&] { TSsl3RecordMAC::Create(haMD5, TBytes()); }, seInvalidInputArgs);
}

// SSL 3.0 Finished: MD5(ms, pad2, MD5(messages, sender, ms, pad1)) || the same over
// SHA-1, sender "CLNT" or "SRVR"; a client never accepts its own.
TEST(HxHandshakeProtocol, Ssl3FinishedAgainstTheConstruction) {
    const TBytes randoms(64, 0x77), pre(48, 0x03), transcript(200, 0x88);
    auto client = Make(spSsl3, ceClient, caRSA_3DES_168_CBC_SHA);
    client->SetRandoms(randoms);
    client->AppendToTranscript(transcript, 0, 200);
    client->ComputeMasterSecret(pre);
    // A reference into the client, not a copy. It stays good because the client lives to the end
    // of the test and its secret is not replaced.
    const TBytes& ms = client->MasterSecret();
    // Computes one of the two digests independently of the protocol object. It takes a factory and
    // not a hash object because two hashes are needed, an inner and an outer one; the pad is 48
    // octets for MD5 and 40 for SHA-1.
    auto half = [&](auto create, size_t pad, const char* sender) {
        auto inner = create();
        inner->Update(transcript.data(), 200);
        inner->Update(sender, 4);
        inner->Update(ms.data(), 48);
        const TBytes pad1(pad, 0x36), pad2(pad, 0x5C);
        // The last input goes in through TransformFinalBlock, which closes the hash, and HashValue
        // is read after that.
        inner->TransformFinalBlock(pad1.data(), static_cast<int32_t>(pad));
        const TBytes d = inner->HashValue();
        return create()->ComputeHash(Cat(Cat(ms, pad2), d));
    };
    THandshakeMessage m;
    m.Init(htFinished);
    client->WriteFinished(m);
    // MD5 comes first and SHA-1 second, giving 16 + 20 = 36 octets. Swapping the halves would
    // leave the length right and the value wrong.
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
    // The server expects "CLNT" from its peer, so its own side's value is refused even though
    // secret and transcript match. This object has no layer, and the error is still raised.
    ExpectHxError([&] { server->VerifyFinished(serverSide.data(), 0, 36); }, seHashVerificationNotCorrespond);
    // The secret is also compared with a separate derivation, since client and server would agree
    // on a wrong one too.
    EXPECT_EQ(ms, Ssl3MasterSecret(pre, randoms));
}

// ---- message bodies and signatures

TBytes Body(const THandshakeMessage& m) {
    // Stops at the write position, not at the end of the buffer, so it can be used before
    // WriteHeader and without picking up unused space.
    return TBytes(m.Data().begin() + m.BodyOffset(), m.Data().begin() + m.WritePosition());
}

// A message whose body is `body`, read from its start.
std::unique_ptr<THandshakeMessage> Received(THxHandshakeType type, const TBytes& body) {
    auto m = std::make_unique<THandshakeMessage>();
    // The body is written like an outgoing one, and WriteHeader then records its length. The
    // caller owns the message; where a test dereferences the result directly, it lives until the
    // end of that statement.
    m->Init(type);
    m->WriteBytes(body);
    m->WriteHeader();
    return m;
}

// Both ends of one handshake with the same transcript and master secret.
struct TPair {
    // Comes first so that it is destroyed last: both protocol objects hold on to its layer. An
    // alert from either end is read from this one fixture.
    TLayerFixture Fixture;
    std::unique_ptr<THandshakeProtocolService> Client, Server;
    TPair(THxSSLProtocol protocol, THxSSLCipherAlgorithm suite) : Fixture(protocol, suite) {
        Client = CreateHandshakeProtocol(protocol, Fixture.Layer(), ceClient);
        Server = CreateHandshakeProtocol(protocol, Fixture.Layer(), ceServer);
        TBytes randoms(64);
        // Gives 1, 4, 7 up to 3 * 63 + 1 = 190, which fits an octet, with no value repeated.
        // Mixing up the two halves or shifting them would change the result. Two pairs get the
        // same randoms, so a signature made in one pair fits in another.
        for (size_t i = 0; i < randoms.size(); ++i)
            randoms[i] = static_cast<uint8_t>(3 * i + 1);
        for (auto* p : {Client.get(), Server.get()}) {
            p->SetRandoms(randoms);
            p->AppendToTranscript(randoms, 0, 64);
            p->ComputeMasterSecret(TBytes(48, 0x2A));
        }
    }
    // The list of peer schemes belongs to the TLS 1.2 class, not to the common interface. The cast
    // is to a reference, so calling this on a pair of another version throws.
    TTls12HandshakeProtocol& Client12() { return dynamic_cast<TTls12HandshakeProtocol&>(*Client); }
};

TBytes Codes(std::initializer_list<uint16_t> codes) {
    // The list starts with its length in octets, not in codes: one code 0x0804 gives 00 02 08 04.
    // The high length octet is fixed at 0, so up to 127 codes can be listed.
    TBytes b{0, static_cast<uint8_t>(2 * codes.size())};
    for (uint16_t c : codes) {
        b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(static_cast<uint8_t>(c));
    }
    return b;
}

// CertificateRequest: types rsa_sign and ecdsa_sign, TLS 1.2's thirteen schemes, the
// authorities; a request naming only types this end cannot answer gives no list.
TEST(HxHandshakeProtocol, CertificateRequestBodies) {
    TPair tls10(spTls1, caRSA_AES_128_CBC_SHA), tls12(spTls12, caRSA_AES_128_GCM_SHA256);
    THandshakeMessage m;
    m.Init(htCertificateRequest);
    tls10.Server->WriteCertificateRequest(m, nullptr);
    // Two types, 1 and 64, then an authorities length of 00 00. TLS 1.0 has no field for signature
    // schemes between them.
    EXPECT_EQ(Body(m), (TBytes{2, 1, 64, 0, 0}));
    m.Init(htCertificateRequest);
    tls12.Server->WriteCertificateRequest(m, nullptr);
    // After the types, 00 1a announces 26 octets, which are thirteen 2-octet codes, and the
    // closing 00 00 is the empty authorities list. The order matters, as the client takes the
    // first code that fits.
    EXPECT_EQ(ToHex(Body(m).data(), Body(m).size()), "020140001a040105010601040305030603080408050806080908"
                                                     "0a080b08070000");

    THxDistinguishedNameList names;
    // The name is cloned because the certificate is a temporary that is gone when the statement
    // ends; the list needs a name of its own.
    names.Add(LoadSigner("rsa")->GetSubjectName()->Clone());
    names.Add(LoadSigner("p256")->GetSubjectName()->Clone());
    m.Init(htCertificateRequest);
    tls12.Server->WriteCertificateRequest(m, &names);
    m.WriteHeader();
    std::unique_ptr<THxDistinguishedNameList> read = tls12.Client->ReadCertificateRequest(m);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->Count(), 2);
    EXPECT_TRUE(read->GetName(1)->IsEqual(names.GetName(1)));
    // Reading the request also has a lasting effect: the schemes stay with the client and decide
    // what a later CertificateVerify is signed with.
    EXPECT_EQ(tls12.Client12().PeerSignatureSchemes().size(), 13u);
    EXPECT_EQ(m.Remaining(), 0);

    const TBytes der = names.GetName(0)->Encode();
    auto name = [&](const TBytes& d) {
        TBytes b{static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
        return Cat(b, d);
    };
    // The list length counts the name and its 2-octet prefix. It is put into the low octet alone,
    // so the encoded name must be shorter than 254 octets.
    const TBytes oneName = Cat(TBytes{0, static_cast<uint8_t>(der.size() + 2)}, name(der));
    // dss_sign only: the names are read, the result is none.
    auto dss = Received(htCertificateRequest, Cat(TBytes{1, 2}, oneName));
    // Null and an empty list say different things: null means no certificate type this end can
    // answer, while an empty list means that no authorities were named.
    EXPECT_EQ(tls10.Client->ReadCertificateRequest(*dss), nullptr);
    EXPECT_EQ(dss->Remaining(), 0);
    // A body that ends before the names: an empty list, whatever the types.
    auto bare = tls10.Client->ReadCertificateRequest(*Received(htCertificateRequest, TBytes{1, 2}));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->Count(), 0);
    // A zero-length name ends the list; what follows stays unread.
    auto stop = Received(htCertificateRequest, Cat(TBytes{1, 1, 0, 4, 0, 0}, name(der)));
    auto stopped = tls10.Client->ReadCertificateRequest(*stop);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->Count(), 0);
    // What is left is the second entry, its 2-octet length prefix and the encoded name.
    EXPECT_EQ(stop->Remaining(), static_cast<int32_t>(der.size() + 2));

    TBytes garbage = der;
    // A distinguished name is encoded as a SEQUENCE, tag 0x30. With the tag of an OCTET STRING the
    // lengths still fit, so the refusal is due to the name itself.
    garbage[0] = 0x04;
    // Three ways to fail within the names: a name of 8 octets with 2 present, a name that does not
    // decode, and a list length followed by a single octet where a 2-octet name length is needed.
    for (const TBytes& body :
         {Cat(TBytes{1, 64, 0, 10, 0, 8}, TBytes{0x30, 0}),
          Cat(TBytes{1, 64}, Cat(TBytes{0, static_cast<uint8_t>(der.size() + 2)}, name(garbage))),
          TBytes{1, 64, 0, 4, 0}}) {
        auto bad = Received(htCertificateRequest, body);
        ExpectAlert(
            tls10.Fixture, [&] { tls10.Client->ReadCertificateRequest(*bad); }, 50, seInvalidMessage);
    }
    // A read past the end before the names is the message buffer's error, no alert.
    ExpectHxError(
        [&] {
            // Three types are announced and one octet follows.
            tls10.Client->ReadCertificateRequest(*Received(htCertificateRequest, TBytes{3, 1}));
        },
        seInvalidMessage);
}

// The client keeps the schemes it can name, in the server's order; an empty list
// changes nothing, a list of unknown codes empties it.
TEST(HxHandshakeProtocol, PeerSignatureSchemes) {
    TPair pair(spTls12, caRSA_AES_128_GCM_SHA256);
    // Each call sends a complete request with the type rsa_sign, the given codes and no
    // authorities, so the code list is all that varies between calls.
    auto read = [&](const TBytes& codes) {
        auto m = Received(htCertificateRequest, Cat(Cat(TBytes{1, 1}, codes), TBytes{0, 0}));
        return pair.Client->ReadCertificateRequest(*m);
    };
    read(Codes({}));
    EXPECT_TRUE(pair.Client12().PeerSignatureSchemes().empty());
    THandshakeMessage cv;
    // With no schemes known there is nothing the client may sign with, so writing a
    // CertificateVerify ends in alert 43 even with a usable RSA certificate.
    cv.Init(htCertificateVerify);
    ExpectAlert(
        pair.Fixture, [&] { pair.Client->WriteCertificateVerify(cv, LoadSigner("rsa").get()); }, 43,
        seCertificateNotCorrespondToCertificateRequest);
    // 0xFFFF has no name here and is dropped; the two around it keep their order, RSA-PSS before
    // ECDSA.
    read(Codes({0x0804, 0xFFFF, 0x0403}));
    EXPECT_EQ(pair.Client12().PeerSignatureSchemes(),
              (std::vector<THxSSLSignatureScheme>{ssRSA_PSS_RSAE_SHA256, ssECDSA_SECP256r1_SHA256}));
    read(Codes({}));
    // The two entries are those of the previous request: an empty list does not overwrite them.
    // The next request differs in that it does list codes, none of them known, and so replaces the
    // two by nothing.
    EXPECT_EQ(pair.Client12().PeerSignatureSchemes().size(), 2u);
    read(Codes({0xFFFF, 0x0102}));
    EXPECT_TRUE(pair.Client12().PeerSignatureSchemes().empty());
}

// TLS 1.2 CertificateVerify: the client signs with the first scheme of the server's
// list that fits its key and certificate; the server checks kind, acceptance, length
// and signature, in that order, each with its alert.
TEST(HxHandshakeProtocol, Tls12CertificateVerify) {
    // The codes follow from the order of the server's thirteen schemes. 0x0401 stands first and
    // also fits the key of the certificate signed with PSS; P-256 passes over three RSA codes to
    // reach 0x0403; Ed25519 finds its match in the last place.
    for (const auto& [kind, code] : std::vector<std::pair<std::string, uint16_t>>{
             {"rsa", 0x0401}, {"rsapss", 0x0401}, {"p256", 0x0403}, {"ed25519", 0x0807}}) {
        // The suite hashes with SHA-384, while the rsa and p256 schemes sign with SHA-256. The
        // signature therefore has to be made over the stored messages and cannot reuse the
        // transcript hash of the suite.
        TPair pair(spTls12, caECDHE_RSA_AES_256_GCM_SHA384);
        THandshakeMessage request;
        request.Init(htCertificateRequest);
        pair.Server->WriteCertificateRequest(request, nullptr);
        pair.Client->ReadCertificateRequest(request);
        const auto certificate = LoadSigner(kind);
        THandshakeMessage cv;
        cv.Init(htCertificateVerify);
        pair.Client->WriteCertificateVerify(cv, certificate.get());
        cv.WriteHeader();
        // The scheme code is the first field of the body, right after the 4-octet header. The
        // shift binds tighter than the bitwise or, so this joins the two octets.
        EXPECT_EQ(cv.Data()[4] << 8 | cv.Data()[5], code) << kind;
        pair.Server->VerifyCertificateVerify(cv, certificate.get());
        // The server's transcript holds one more byte: the signature no longer fits.
        pair.Server->AppendToTranscript(TBytes{1}, 0, 1);
        // Verifying moved the read position of cv to its end, so the same body is wrapped in a new
        // message for the second check.
        auto again = Received(htCertificateVerify, Body(cv));
        ExpectAlert(
            pair.Fixture, [&] { pair.Server->VerifyCertificateVerify(*again, certificate.get()); }, 51,
            seHashVerificationNotCorrespond);
    }
    // A PSS-only scheme needs a certificate signed with PSS.
    TPair pss(spTls12, caRSA_AES_128_GCM_SHA256);
    pss.Client->ReadCertificateRequest(
        *Received(htCertificateRequest, Cat(Cat(TBytes{1, 1}, Codes({0x0809})), TBytes{0, 0})));
    THandshakeMessage cv;
    cv.Init(htCertificateVerify);
    ExpectAlert(
        pss.Fixture, [&] { pss.Client->WriteCertificateVerify(cv, LoadSigner("rsa").get()); }, 43,
        seCertificateNotCorrespondToCertificateRequest);
    // cv is used again without another Init. That works because the refused attempt found no
    // scheme before writing to it, so the body starts empty.
    pss.Client->WriteCertificateVerify(cv, LoadSigner("rsapss").get());
    pss.Server->VerifyCertificateVerify(cv, LoadSigner("rsapss").get());

    TPair pair(spTls12, caRSA_AES_128_GCM_SHA256);
    const auto rsa = LoadSigner("rsa");
    // Copied up to TranscriptLength(), because the buffer behind Transcript() may be longer and
    // the signature has to cover exactly the messages.
    const TBytes transcript(pair.Client->Transcript().begin(),
                            pair.Client->Transcript().begin() + pair.Client->TranscriptLength());
    // The code announced in the body and the scheme really used are separate arguments, so a body
    // can claim one and be signed with another. The layout is the code, a 2-octet length and the
    // signature.
    auto signedWith = [&](uint16_t code, THxSSLSignatureScheme scheme) {
        const TBytes signature = SignWithScheme(*rsa, scheme, transcript);
        return Cat(TBytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                          static_cast<uint8_t>(signature.size() >> 8),
                          static_cast<uint8_t>(signature.size())},
                   signature);
    };
    // The client signs SHA-1 when the server lists it first; the server refuses it.
    pair.Client->ReadCertificateRequest(
        *Received(htCertificateRequest, Cat(Cat(TBytes{1, 1}, Codes({0x0201, 0x0401})), TBytes{0, 0})));
    THandshakeMessage sha1;
    sha1.Init(htCertificateVerify);
    pair.Client->WriteCertificateVerify(sha1, rsa.get());
    // The bodies can be compared octet by octet because PKCS#1 v1.5 signatures are deterministic;
    // a PSS signature is salted and would differ each time.
    EXPECT_EQ(Body(sha1), signedWith(0x0201, ssRSA_PKCS1_SHA1));
    // Each row passes the checks before the one it is meant for. The SHA-1 body fits the RSA key
    // and fails on acceptance, alert 71. The Ed25519 code shown with a P-256 certificate also has
    // an empty signature, and is refused for the kind, with 51 and not 50. The last row announces
    // PSS over a PKCS#1 signature: form and kind are right and the signature itself fails.
    struct {
        TBytes body;
        const char* peer;
        int alert;
        THxErrorCode code;
    } refused[] = {
        {Body(sha1), "rsa", 71, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
        {signedWith(0x0401, ssRSA_PKCS1_SHA256), "p256", 51,
         seCertificateNotCorrespondToRequiredSignatureAlgorithms},
        {signedWith(0x0401, ssRSA_PKCS1_SHA256), "ed25519", 51,
         seCertificateNotCorrespondToRequiredSignatureAlgorithms},
        {TBytes{0x08, 0x07, 0, 0}, "p256", 51, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
        {TBytes{0xFE, 0x01, 0, 1, 0}, "rsa", 51, seInvalidSignatureSchemeAlgorithm},
        {TBytes{0x04, 0x01, 0, 0}, "rsa", 50, seInvalidMessage},
        {signedWith(0x0804, ssRSA_PKCS1_SHA256), "rsa", 51, seHashVerificationNotCorrespond},
    };
    for (const auto& r : refused) {
        auto m = Received(htCertificateVerify, r.body);
        ExpectAlert(
            pair.Fixture, [&] { pair.Server->VerifyCertificateVerify(*m, LoadSigner(r.peer).get()); },
            r.alert, r.code);
    }
    ExpectHxError([&] { pair.Server->VerifyCertificateVerify(sha1, nullptr); }, sePeerCertificateNotReceived);
    ExpectHxError([&] { pair.Client->WriteCertificateVerify(sha1, nullptr); }, seInvalidInputArgs);
}

// TLS 1.2 ServerKeyExchange: the server takes the client's first non-SHA-1 scheme that
// fits its key, else the default of the key's kind, and SHA-1 of that kind when the
// client listed no signature algorithms at all; the client accepts any scheme of
// the key's kind, SHA-1 too, over the randoms and the parameters as read.
TEST(HxHandshakeProtocol, Tls12ServerKeyExchange) {
    // In the form of elliptic curve parameters: curve type 3, curve 23 and a 4-octet point. The
    // point is no real one; signing and verifying take these as eight octets to cover.
    const TBytes params{3, 0, 23, 4, 9, 8, 7, 6};
    struct {
        const char* kind;
        std::vector<THxSSLSignatureScheme> offered; // empty: no extension
        // The code expected in the message, or 0 where signing must be refused. In the first row
        // SHA-1 is passed over although the client prefers it, which leaves 0x0804.
        uint16_t code;
    } rows[] = {
        {"rsa", {ssRSA_PKCS1_SHA1, ssRSA_PSS_RSAE_SHA256}, 0x0804},
        {"rsa", {}, 0x0201},
        {"rsa", {ssECDSA_SECP384r1_SHA384, ssRSA_PKCS1_SHA512}, 0x0601},
        {"p384", {ssRSA_PKCS1_SHA256, ssECDSA_SHA1, ssEd25519, ssECDSA_SECP384r1_SHA384}, 0x0503},
        {"p256", {}, 0x0203},
        {"ed25519", {ssECDSA_SECP256r1_SHA256, ssEd25519}, 0x0807},
        // A list naming nothing the key signs with (rsa_pss_pss needs an RSA-PSS key, SHA-1
        // is never signed with): handshake_failure, no scheme the client did not offer.
        {"ed25519", {ssECDSA_SECP256r1_SHA256}, 0},
        {"rsa", {ssRSA_PSS_PSS_SHA256, ssRSA_PKCS1_SHA1}, 0},
        {"p256", {ssRSA_PKCS1_SHA256, ssECDSA_SHA1}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        // The suite is the same for every row, also for the ECDSA and Ed25519 keys: the scheme is
        // chosen by the key and the client's list.
        TPair pair(spTls12, caECDHE_RSA_AES_128_GCM_SHA256);
        TTLSHelloExtensions hello;
        // For an empty row the options keep their null pointer, which stands for a client that
        // sent no such extension. That case leads to SHA-1, unlike a list in which nothing fits.
        if (!row.offered.empty()) {
            auto* algorithms = hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
            for (THxSSLSignatureScheme s : row.offered)
                algorithms->Add(s);
            pair.Fixture.Options.ClientHelloExtensions = &hello;
        }
        const auto certificate = LoadSigner(row.kind);
        THandshakeMessage m;
        m.Init(htServerKeyExchange);
        m.WriteBytes(params);
        if (row.code == 0) {
            ExpectAlert(
                pair.Fixture, [&] { pair.Server->SignServerKeyExchange(m, certificate.get()); }, 40,
                seCertificateNotCorrespondToRequiredSignatureAlgorithms);
            // The hello is declared after the pair and is destroyed before it, so the pointer to
            // it is taken back before the iteration ends. The same is done at the end of the
            // normal path.
            pair.Fixture.Options.ClientHelloExtensions = nullptr;
            continue;
        }
        pair.Server->SignServerKeyExchange(m, certificate.get());
        // Written after signing, because signing appends the scheme, the length and the signature,
        // and the header must count them.
        m.WriteHeader();
        // The 8 parameter octets start at 4, so the scheme code is at 12 and 13.
        EXPECT_EQ(m.Data()[4 + params.size()] << 8 | m.Data()[5 + params.size()], row.code) << row.kind;
        // Stands in for the client reading the parameters. The read position marks where they end:
        // what lies before it in the body is covered by the signature, which starts there.
        m.Skip(static_cast<int32_t>(params.size()));
        pair.Client->VerifyServerKeyExchange(m, certificate.get());
        EXPECT_EQ(m.Remaining(), 0);
        pair.Fixture.Options.ClientHelloExtensions = nullptr;
    }

    TPair pair(spTls12, caECDHE_RSA_AES_128_GCM_SHA256);
    const auto rsa = LoadSigner("rsa");
    // The message carries params, while the signature is made over the randoms and signedParams.
    // Passing something else as signedParams gives the client a valid signature over other
    // parameters.
    auto received = [&](uint16_t code, THxSSLSignatureScheme scheme, const TBytes& signedParams) {
        const TBytes signature = SignWithScheme(*rsa, scheme, Cat(pair.Client->Randoms(), signedParams));
        auto m = Received(htServerKeyExchange,
                          Cat(Cat(params, TBytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                                                 static_cast<uint8_t>(signature.size() >> 8),
                                                 static_cast<uint8_t>(signature.size())}),
                              signature));
        m->Skip(static_cast<int32_t>(params.size()));
        return m;
    };
    pair.Client->VerifyServerKeyExchange(*received(0x0201, ssRSA_PKCS1_SHA1, params), rsa.get());
    TBytes other = params;
    // Turns the last octet from 6 into 7, so the signature is well formed and made with the right
    // key, but covers a key share that was not sent.
    other.back() ^= 1;
    auto tampered = received(0x0401, ssRSA_PKCS1_SHA256, other);
    ExpectAlert(
        pair.Fixture, [&] { pair.Client->VerifyServerKeyExchange(*tampered, rsa.get()); }, 51,
        seHashVerificationNotCorrespond);
    // Announces ECDSA for an RSA key. The client reports this with the same code as a failed
    // signature, where the server's CertificateVerify check above has a code of its own for the
    // wrong kind.
    auto wrongKind = received(0x0403, ssRSA_PKCS1_SHA256, params);
    ExpectAlert(
        pair.Fixture, [&] { pair.Client->VerifyServerKeyExchange(*wrongKind, rsa.get()); }, 51,
        seHashVerificationNotCorrespond);
    auto unknown = received(0x0999, ssRSA_PKCS1_SHA256, params);
    ExpectAlert(
        pair.Fixture, [&] { pair.Client->VerifyServerKeyExchange(*unknown, rsa.get()); }, 51,
        seInvalidSignatureSchemeAlgorithm);
    THandshakeMessage m;
    m.Init(htServerKeyExchange);
    ExpectHxError([&] { pair.Server->SignServerKeyExchange(m, nullptr); }, seServerCertificateNotSpecified);
    ExpectHxError([&] { pair.Client->VerifyServerKeyExchange(m, nullptr); }, seServerCertificateNotReceived);
}

// A ServerKeyExchange signature in the form of another version, or with octets after it,
// is a message that does not decode: decode_error, before any signature is checked.
TEST(HxHandshakeProtocol, ServerKeyExchangeSignatureOfAnotherFormIsDecodeError) {
    const TBytes params{3, 0, 23, 4, 1, 2, 3, 4};
    const auto rsa = LoadSigner("rsa");
    // Signs in a pair of its own. As the randoms of two pairs are equal, the signature would still
    // fit in the pair that reads it, so the refusals below come from the changed form.
    const auto signedBody = [&](THxSSLProtocol protocol, THxSSLCipherAlgorithm suite) {
        TPair pair(protocol, suite);
        THandshakeMessage ske;
        ske.Init(htServerKeyExchange);
        ske.WriteBytes(params);
        pair.Server->SignServerKeyExchange(ske, rsa.get());
        return Body(ske);
    };
    // The part of a body from the given offset to its end, used to put a signature field behind
    // something else or to cut its front off.
    const auto at = [&](const TBytes& body, size_t from) {
        return TBytes(body.begin() + static_cast<ptrdiff_t>(from), body.end());
    };
    // Eight parameter octets, a 2-octet length and the signature. The TLS 1.2 body has two octets
    // of algorithm in front of that length, which is the whole difference the cases play on.
    const TBytes old = signedBody(spTls1, caECDHE_RSA_AES_128_CBC_SHA);
    const TBytes tls12 = signedBody(spTls12, caECDHE_RSA_AES_128_GCM_SHA256);
    // In the older versions the added octets 4 and 1 are read as a signature length of 0x0401 =
    // 1025. In TLS 1.2 without the field, the length is taken for the algorithm and the first two
    // signature octets for the length. Either way the length does not match what is left of the
    // body.
    const struct {
        const char* Name;
        THxSSLProtocol Protocol;
        THxSSLCipherAlgorithm Suite;
        TBytes Body;
    } cases[] = {
        {"TLS 1.0 with an algorithm field", spTls1, caECDHE_RSA_AES_128_CBC_SHA,
         Cat(Cat(params, TBytes{4, 1}), at(old, params.size()))},
        {"TLS 1.1 with an algorithm field", spTls11, caECDHE_RSA_AES_128_CBC_SHA,
         Cat(Cat(params, TBytes{4, 1}), at(old, params.size()))},
        {"TLS 1.0 with an octet after the signature", spTls1, caECDHE_RSA_AES_128_CBC_SHA,
         Cat(old, TBytes{0})},
        {"TLS 1.0 without a signature", spTls1, caECDHE_RSA_AES_128_CBC_SHA, params},
        {"TLS 1.2 without its algorithm field", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
         Cat(params, at(tls12, params.size() + 2))},
        {"TLS 1.2 with an octet after the signature", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
         Cat(tls12, TBytes{0})},
        {"TLS 1.2 with its algorithm field alone", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
         TBytes(tls12.begin(), tls12.begin() + static_cast<ptrdiff_t>(params.size()) + 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPair pair(c.Protocol, c.Suite);
        auto m = Received(htServerKeyExchange, c.Body);
        m->Skip(static_cast<int32_t>(params.size()));
        // The expected alert is 50 even where the misread algorithm would not be one the client
        // knows: the form is judged before the algorithm.
        ExpectAlert(
            pair.Fixture, [&] { pair.Client->VerifyServerKeyExchange(*m, rsa.get()); }, 50, seInvalidMessage);
    }
}

// SSL 3.0, TLS 1.0 and 1.1 sign the 36-byte MD5 || SHA-1 digest (keyed with the master
// secret in SSL 3.0's CertificateVerify); a missing certificate is handshake_failure.
TEST(HxHandshakeProtocol, OlderVersionSignatures) {
    const TBytes params{3, 0, 23, 4, 1, 2, 3, 4};
    for (THxSSLProtocol protocol : {spSsl3, spTls1, spTls11}) {
        for (const char* kind : {"rsa", "p256"}) {
            TPair pair(protocol, caRSA_AES_128_CBC_SHA);
            const auto certificate = LoadSigner(kind);
            THandshakeMessage cv;
            cv.Init(htCertificateVerify);
            // No CertificateRequest is read first: before TLS 1.2 there is no scheme list to
            // choose from, and the key alone decides how to sign.
            pair.Client->WriteCertificateVerify(cv, certificate.get());
            pair.Server->VerifyCertificateVerify(cv, certificate.get());
            pair.Server->AppendToTranscript(TBytes{1}, 0, 1);
            auto again = Received(htCertificateVerify, Body(cv));
            ExpectAlert(
                pair.Fixture, [&] { pair.Server->VerifyCertificateVerify(*again, certificate.get()); }, 51,
                seHashVerificationNotCorrespond);

            THandshakeMessage ske;
            ske.Init(htServerKeyExchange);
            ske.WriteBytes(params);
            pair.Server->SignServerKeyExchange(ske, certificate.get());
            // Moves past the parameters so that the client starts at the signature length.
            ske.Skip(static_cast<int32_t>(params.size()));
            pair.Client->VerifyServerKeyExchange(ske, certificate.get());
            TBytes body = Body(ske);
            // Changes the third parameter octet from 23 to 22. The signature is left alone, so the
            // failure shows that the parameters are covered by it.
            body[2] ^= 1;
            auto tampered = Received(htServerKeyExchange, body);
            tampered->Skip(static_cast<int32_t>(params.size()));
            ExpectAlert(
                pair.Fixture, [&] { pair.Client->VerifyServerKeyExchange(*tampered, certificate.get()); }, 51,
                seHashVerificationNotCorrespond);
        }
        // The RSA form is the bare PKCS#1 block of the 36 bytes.
        TPair pair(protocol, caRSA_AES_128_CBC_SHA);
        const auto rsa = LoadSigner("rsa");
        THandshakeMessage ske;
        ske.Init(htServerKeyExchange);
        ske.WriteBytes(params);
        pair.Server->SignServerKeyExchange(ske, rsa.get());
        // The signed input is the 64 octets of randoms followed by the 8 parameter octets; its
        // digest is 16 + 20 = 36 octets.
        const TBytes digest =
            TMD5SHA1CryptoServiceProvider::Create()->ComputeHash(Cat(pair.Server->Randoms(), params));
        const TBytes body = Body(ske);
        // Skips 8 parameter octets and the 2-octet length to reach the signature. haNone says that
        // the block names no hash algorithm, as it would for a SHA-1 or SHA-256 signature.
        EXPECT_TRUE(rsa->VerifyHash(digest, TBytes(body.begin() + params.size() + 2, body.end()), haNone,
                                    THxPaddingMode::pmPKCS1));
        // Has no body, yet the expected alert is 40 and not 50: the certificate is looked at
        // before the message is read.
        THandshakeMessage cv;
        cv.Init(htCertificateVerify);
        ExpectAlert(
            pair.Fixture, [&] { pair.Server->VerifyCertificateVerify(cv, nullptr); }, 40,
            seServerCertificateNotReceived);
        ExpectAlert(
            pair.Fixture, [&] { pair.Server->SignServerKeyExchange(ske, nullptr); }, 40,
            seServerCertificateNotSpecified);
        // Here the certificate is the client's own and was left out by the caller, so it is an
        // argument error and not a fault of the peer.
        ExpectHxError([&] { pair.Client->WriteCertificateVerify(cv, nullptr); }, seInvalidInputArgs);
    }
}

// Certificate bodies: the chain with 24-bit lengths; entries read to the end of the
// body, named by their place; lengths beyond the body and entries that do not load are
// decode_error.
TEST(HxHandshakeProtocol, CertificateBodies) {
    TPair pair(spTls12, caRSA_AES_128_GCM_SHA256);
    THandshakeMessage m;
    m.Init(htCertificate);
    // Without a chain the body is still written, as a 3-octet list length of zero; a chain holding
    // just a null entry gives the same.
    pair.Server->WriteCertificate(m, nullptr);
    EXPECT_EQ(Body(m), (TBytes{0, 0, 0}));
    THxCertificateArray chain{nullptr};
    m.Init(htCertificate);
    pair.Server->WriteCertificate(m, &chain);
    EXPECT_EQ(Body(m), (TBytes{0, 0, 0}));

    // The null in the middle is passed over when writing, so chain[2] arrives as the second
    // certificate and is named "1" after its place in the message, not in this array.
    chain = {LoadSigner("rsa"), nullptr, LoadSigner("p256")};
    m.Init(htCertificate);
    pair.Server->WriteCertificate(m, &chain);
    m.WriteHeader();
    THxCertificateArray read;
    pair.Client->ReadCertificate(m, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->GetRawData(), chain[0]->GetRawData());
    EXPECT_EQ(read[1]->GetRawData(), chain[2]->GetRawData());
    // Compares addresses: without a call to SetInstance the certificates read are attached to the
    // TunnelInstance() object.
    EXPECT_EQ(&read[0]->Instance(), &TunnelInstance());
    EXPECT_EQ(read[0]->Name(), "0");
    EXPECT_EQ(read[1]->Name(), "1");

    // The instance is part of what a version change carries over: the object made from this one
    // attaches the certificates it reads to the same instance.
    pair.Client->SetInstance(&DatabaseRoadInstance());
    auto moved = CreateHandshakeProtocolFrom(spTls1, pair.Client.get(), ceClient);
    THxCertificateArray roads;
    m.Init(htCertificate);
    moved->WriteCertificate(m, &chain);
    moved->ReadCertificate(m, roads);
    ASSERT_EQ(roads.size(), 2u);
    EXPECT_EQ(&roads[1]->Instance(), &DatabaseRoadInstance());

    const TBytes der = chain[0]->GetRawData();
    // One entry as it stands on the wire. The top octet of the 24-bit length is fixed at 0, enough
    // for a certificate of up to 65535 octets.
    const TBytes entry =
        Cat(TBytes{0, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())}, der);
    // Emptied first so that the following check speaks of this call and not of the certificates
    // read earlier.
    read.clear();
    pair.Client->ReadCertificate(*Received(htCertificate, TBytes{0, 0, 0}), read);
    EXPECT_TRUE(read.empty());
    // A list length short of the entries: every entry up to the end of the body.
    pair.Client->ReadCertificate(*Received(htCertificate, Cat(Cat(TBytes{0, 0, 3}, entry), entry)), read);
    EXPECT_EQ(read.size(), 2u);
    TBytes broken = der;
    // Changes the outer tag from SEQUENCE to SET. The length still fits, so loading the
    // certificate is what fails.
    broken[0] = 0x31;
    // In order: a list length cut to two octets, a list length of 0x4000 beyond the body, an entry
    // of 9 octets with one present, an entry length of two octets where three are needed, and a
    // complete entry that is no certificate.
    for (const TBytes& body : {TBytes{0, 0}, Cat(TBytes{0, 0x40, 0}, entry),
                               Cat(TBytes{0, 0, 9}, TBytes{0, 0, 9, 1}), Cat(TBytes{0, 0, 3}, TBytes{0, 0}),
                               Cat(TBytes{0, 0, 0}, Cat(TBytes{0, static_cast<uint8_t>(der.size() >> 8),
                                                               static_cast<uint8_t>(der.size())},
                                                        broken))}) {
        auto bad = Received(htCertificate, body);
        ExpectAlert(
            pair.Fixture, [&] { pair.Client->ReadCertificate(*bad, read); }, 50, seInvalidMessage);
    }
    // The two certificates read before the loop are still there, so the refused bodies neither
    // added to the array nor cleared it.
    EXPECT_EQ(read.size(), 2u);
}

} // namespace
} // namespace tessaly
