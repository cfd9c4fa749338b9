#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "tls/HxHKDF.h"
#include "tls/HxLayers.h"
#include "tls/HxTls13HandshakeProtocol.h"

namespace tessaly {
namespace {

using namespace testutil;

std::string Hex(const TBytes& b) {
    return ToHex(b.data(), b.size());
}

TBytes Ascii(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes r;
    for (const TBytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// No error raised.
constexpr int NoError = -1;

std::vector<TBytes> HexItems(const std::string& text) {
    std::vector<TBytes> r;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        r.push_back(FromHex(item));
    return r;
}

THashAlgorithmClass HashClassOf(const std::string& name) {
    return CipherFactory::GetHashClass(name == "SHA384" ? haSHA2_384 : haSHA2_256);
}

THxSSLCipherAlgorithm SuiteOf(const std::string& name) {
    static const std::map<std::string, THxSSLCipherAlgorithm> suites = {
        {"TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256},
        {"TLS_AES_256_GCM_SHA384", caAES_256_GCM_SHA384},
        {"TLS_CHACHA20_POLY1305_SHA256", caCHACHA20_POLY1305_SHA256}};
    return suites.at(name);
}

std::unique_ptr<TTls13HandshakeProtocol> Protocol(THxSSLCipherAlgorithm suite,
                                                  THxSSLConnectionEnd end = ceClient) {
    auto p = std::make_unique<TTls13HandshakeProtocol>(nullptr, end);
    p->SetCipherAlgorithm(suite);
    return p;
}

void Add(THandshakeProtocolService& p, const TBytes& message) {
    p.AppendToTranscript(message, 0, static_cast<int32_t>(message.size()));
}

// Opens a TLS 1.3 record (header and AEAD body) with a cipher and fixed IV at sequence
// 0; returns the inner plaintext, content type byte included.
TBytes OpenRecord(TSymmetricAlgorithm& cipher, const TBytes& iv, const TBytes& record) {
    TBytes header(record.begin(), record.begin() + 5);
    TBytes body(record.begin() + 5, record.end());
    cipher.SetIVRange(iv.data(), 0, 12);
    cipher.SetAdditionalData(header);
    const int32_t plain = static_cast<int32_t>(body.size()) - 16;
    cipher.SetExpectedTag(body.data(), plain, 16);
    cipher.DecryptData(body.data(), plain);
    body.resize(static_cast<size_t>(plain));
    return body;
}

template <class F> int ErrorOf(F f) {
    try {
        f();
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return NoError;
}

// RFC 5869's inputs and the longest output, under SHA-256 and SHA-384, against
// python3-cryptography's HKDF: in one read, in reads of 20 bytes and in reads of the
// hash length, which must all give the same stream.
TEST(HxHKDF, AgreesWithCryptography) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "tls13_hkdf.vec"));
    ASSERT_EQ(blocks.size(), 8u);
    for (const auto& b : blocks) {
        const THashAlgorithmClass hash = HashClassOf(b.at("Hash"));
        const std::string row = b.at("Case") + " " + b.at("Hash");
        const TBytes prk = HkdfExtract(hash, FromHex(b.at("Salt")), FromHex(b.at("IKM")));
        EXPECT_EQ(Hex(prk), b.at("PRK")) << row;
        const TBytes okm = FromHex(b.at("OKM"));
        const TBytes info = FromHex(b.at("Info"));
        const int32_t length = static_cast<int32_t>(okm.size());
        EXPECT_EQ(HkdfExpand(hash, prk, info, length), okm) << row;
        for (int32_t piece : {20, hash.GetDigestSize(), 7}) {
            THMACDeriveKeyBytes stream(hash, prk, info);
            TBytes joined;
            for (int32_t done = 0; done < length; done += piece) {
                const TBytes part = stream.GetBytes(std::min(piece, length - done));
                joined.insert(joined.end(), part.begin(), part.end());
            }
            EXPECT_EQ(joined, okm) << row << " in pieces of " << piece;
        }
    }
}

// The counter is one byte: 255 blocks are the end of the stream, and a read past them
// is refused, also when earlier reads brought the stream close to the end.
TEST(HxHKDF, RefusesMoreThan255Blocks) {
    for (THxHashAlgorithm h : {haSHA2_256, haSHA2_384}) {
        const THashAlgorithmClass hash = CipherFactory::GetHashClass(h);
        const int32_t most = 255 * hash.GetDigestSize();
        const TBytes prk(32, 7);
        EXPECT_EQ(HkdfExpand(hash, prk, TBytes(), most).size(), static_cast<size_t>(most));
        EXPECT_EQ(ErrorOf([&] { HkdfExpand(hash, prk, TBytes(), most + 1); }), seInvalidInputArgs);
        THMACDeriveKeyBytes stream(hash, prk, TBytes{1});
        const TBytes first = stream.GetBytes(most - 5);
        EXPECT_EQ(ErrorOf([&] { stream.GetBytes(6); }), seInvalidInputArgs);
        // The refused read took nothing: the last five bytes are still there.
        const TBytes whole = HkdfExpand(hash, prk, TBytes{1}, most);
        EXPECT_EQ(stream.GetBytes(5), TBytes(whole.end() - 5, whole.end()));
        EXPECT_EQ(first, TBytes(whole.begin(), whole.end() - 5));
        EXPECT_EQ(stream.Available(), 0);
        EXPECT_EQ(ErrorOf([&] { stream.GetBytes(1); }), seInvalidInputArgs);
    }
    const THashAlgorithmClass sha256 = CipherFactory::GetHashClass(haSHA2_256);
    EXPECT_EQ(ErrorOf([&] { THMACDeriveKeyBytes(sha256, TBytes(), TBytes()); }), seInvalidInputArgs);
    EXPECT_EQ(ErrorOf([&] { THMACDeriveKeyBytes(THashAlgorithmClass(), TBytes(3, 1), TBytes()); }),
              seInvalidInputArgs);
    THMACDeriveKeyBytes stream(sha256, TBytes(3, 1), TBytes());
    EXPECT_EQ(ErrorOf([&] { stream.GetBytes(-1); }), seInvalidInputArgs);
    EXPECT_TRUE(stream.GetBytes(0).empty());
}

TEST(HxTls13HandshakeProtocol, HkdfLabel) {
    auto p = Protocol(caAES_128_GCM_SHA256);
    EXPECT_EQ(p->HkdfLabel("key", TBytes(), 16),
              Cat({TBytes{0x00, 0x10, 0x09}, Ascii("tls13 key"), TBytes{0}}));
    const TBytes hash(32, 0xAB);
    const TBytes label = p->HkdfLabel("c hs traffic", hash, 32);
    ASSERT_EQ(label.size(), 54u);
    EXPECT_EQ(TBytes(label.begin(), label.begin() + 3), (TBytes{0x00, 0x20, 0x12}));
    EXPECT_EQ(label[21], 32);
    // The context's length is one byte: 255 is the most.
    EXPECT_EQ(p->HkdfExpandLabel(TBytes(32, 1), "derived", TBytes(255, 2), 32).size(), 32u);
    try {
        p->HkdfExpandLabel(TBytes(32, 1), "derived", TBytes(256, 2), 32);
        ADD_FAILURE() << "a 256-byte context was accepted";
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
    }
    // No secret, no key.
    EXPECT_EQ(ErrorOf([&] { p->DeriveSecret(TBytes(), "derived", p->GetEmptyHash()); }), seInvalidInputArgs);
}

// Hash and key sizes by suite; the empty hash once per object; a suite that is not an
// AEAD has no TLS 1.3 keys.
TEST(HxTls13HandshakeProtocol, SuiteSizes) {
    struct Row {
        THxSSLCipherAlgorithm suite;
        int32_t hashLen, keySize;
        const char* emptyHashStart;
    };
    for (const Row& r :
         {Row{caAES_128_GCM_SHA256, 32, 16, "e3b0c442"}, Row{caAES_256_GCM_SHA384, 48, 32, "38b060a7"},
          Row{caCHACHA20_POLY1305_SHA256, 32, 32, "e3b0c442"}}) {
        auto p = Protocol(r.suite);
        Add(*p, TBytes{1, 0, 0, 1, 7});
        EXPECT_EQ(p->GetHashSize(), r.hashLen);
        EXPECT_EQ(Hex(p->GetEmptyHash()).substr(0, 8), r.emptyHashStart);
        EXPECT_EQ(&p->GetEmptyHash(), &p->GetEmptyHash());
        p->DeriveEarlySecret(TBytes());
        EXPECT_EQ(p->Secret().size(), static_cast<size_t>(r.hashLen));
        EXPECT_TRUE(p->BinderKey().empty());
        const TBytes keyless = p->Secret();
        p->DeriveEarlySecret(TBytes(static_cast<size_t>(r.hashLen), 0));
        EXPECT_EQ(p->Secret(), keyless);
        p->DeriveHandshakeSecret(TBytes(32, 9));
        auto suite = p->CreateCipherSuite(TCipherSuites::Info(r.suite), cpBoth);
        EXPECT_EQ(suite->LocalIV.size(), 12u);
        EXPECT_EQ(suite->RemoteIV.size(), 12u);
        EXPECT_EQ(suite->LocalIV, p->HkdfExpandLabel(p->ClientTrafficSecret(), "iv", TBytes(), 12));
        EXPECT_EQ(suite->RemoteIV, p->HkdfExpandLabel(p->ServerTrafficSecret(), "iv", TBytes(), 12));
        EXPECT_EQ(p->HkdfExpandLabel(p->ClientTrafficSecret(), "key", TBytes(),
                                     TCipherSuites::Info(r.suite).KeySize)
                      .size(),
                  static_cast<size_t>(r.keySize));
        auto local = p->CreateCipherSuite(TCipherSuites::Info(r.suite), cpLocal);
        EXPECT_TRUE(local->LocalCipher && !local->RemoteCipher);
        auto remote = p->CreateCipherSuite(TCipherSuites::Info(r.suite), cpRemote);
        EXPECT_TRUE(!remote->LocalCipher && remote->RemoteCipher);
    }
    auto p = Protocol(caAES_128_GCM_SHA256);
    Add(*p, TBytes{1, 0, 0, 1, 7});
    p->DeriveEarlySecret(TBytes());
    p->DeriveHandshakeSecret(TBytes(32, 9));
    EXPECT_EQ(ErrorOf([&] { p->CreateCipherSuite(TCipherSuites::Info(caRSA_AES_128_CBC_SHA), cpBoth); }),
              seInvalidInputArgs);
}

// KeyUpdate: each update of one side takes the next secret of that side only, and
// the keys that follow come from it.
TEST(HxTls13HandshakeProtocol, KeyUpdate) {
    auto p = Protocol(caAES_128_GCM_SHA256);
    Add(*p, TBytes{1, 0, 0, 1, 7});
    p->DeriveEarlySecret(TBytes());
    p->DeriveHandshakeSecret(TBytes(32, 9));
    p->DeriveApplicationSecrets();
    const TBytes client0 = p->ClientApplicationTrafficSecret(), server0 = p->ServerApplicationTrafficSecret();
    // HkdfLabel of "traffic upd": length 32, "tls13 traffic upd", empty context.
    const TBytes info = Cat({TBytes{0x00, 0x20, 0x11}, Ascii("tls13 traffic upd"), TBytes{0}});
    const THashAlgorithmClass sha256 = CipherFactory::GetHashClass(haSHA2_256);
    const TBytes client1 = HkdfExpand(sha256, client0, info, 32),
                 client2 = HkdfExpand(sha256, client1, info, 32);
    p->UpdateClientTrafficSecret();
    p->UpdateClientTrafficSecret();
    EXPECT_EQ(p->ClientApplicationTrafficSecret(), client2);
    EXPECT_EQ(p->ClientTrafficSecret(), client2);
    EXPECT_EQ(p->ServerApplicationTrafficSecret(), server0);
    EXPECT_EQ(p->ServerTrafficSecret(), server0);
    auto suite = p->CreateCipherSuite(TCipherSuites::Info(caAES_128_GCM_SHA256), cpLocal);
    EXPECT_EQ(suite->LocalIV,
              HkdfExpand(sha256, client2, Cat({TBytes{0, 12, 8}, Ascii("tls13 iv"), TBytes{0}}), 12));
    p->UpdateServerTrafficSecret();
    EXPECT_EQ(p->ServerApplicationTrafficSecret(), HkdfExpand(sha256, server0, info, 32));
    EXPECT_EQ(p->ClientApplicationTrafficSecret(), client2);
}

// Real handshakes of openssl's server with a client whose key share is known: from the
// shared secret and the handshake messages our schedule gives every secret the server
// logged, opens the first record the server protected under its handshake and
// application keys and the client's Finished record, checks the server's Finished and
// writes the client's, and gives the resumption master secret and binder the client
// used for the resumed handshake that openssl accepted. After a HelloRetryRequest the
// transcript starts with the message_hash of the first ClientHello.
void CheckSessions(const std::vector<TVectorBlock>& blocks) {
    int retries = 0, resumed = 0;
    std::map<std::string, int> suites;
    for (const auto& b : blocks) {
        const std::string row = b.at("Case");
        const THxSSLCipherAlgorithm suiteCode = SuiteOf(b.at("Suite"));
        const TCipherSuiteInfo& info = TCipherSuites::Info(suiteCode);
        ++suites[b.at("Suite")];
        const std::vector<TBytes> messages = HexItems(b.at("Messages"));
        ASSERT_GE(messages.size(), 5u) << row;
        auto p = Protocol(suiteCode);
        const int32_t hashLen = p->GetHashSize();
        size_t next = 0;
        const TBytes& hello = messages[next++];
        if (b.contains("Binder")) {
            ++resumed;
            // The binder over the ClientHello up to its binders list, and WritePskBinder
            // filling a zeroed binder of the same ClientHello.
            const TBytes secret = FromHex(b.at("ResumedWithSecret")),
                         nonce = FromHex(b.at("ResumedWithNonce"));
            const int32_t covers = std::stoi(b.at("BinderCovers"));
            EXPECT_EQ(Hex(p->ComputePskBinder(hello, 0, covers, secret, nonce)), b.at("Binder")) << row;
            EXPECT_EQ(TBytes(hello.end() - hashLen, hello.end()), FromHex(b.at("Binder"))) << row;
            THandshakeMessage message;
            message.Init(htClientHello);
            message.WriteBuffer(hello, 4, static_cast<int32_t>(hello.size()) - 4 - hashLen);
            message.WriteBytes(TBytes(static_cast<size_t>(hashLen), 0));
            message.WriteHeader();
            p->WritePskBinder(message, secret, nonce);
            EXPECT_EQ(message.MessageBytes(), hello) << row;
            EXPECT_EQ(p->BinderKey().size(), static_cast<size_t>(hashLen));
            Add(*p, hello);
        } else {
            Add(*p, hello);
            p->SaveHelloHash();
            p->DeriveEarlySecret(TBytes());
        }
        if (b.at("HelloRetryRequest") == "yes") {
            ++retries;
            p->InsertMessageHash();
            ASSERT_EQ(p->TranscriptLength(), 4 + hashLen) << row;
            EXPECT_EQ(p->Transcript()[0], 254);
            Add(*p, messages[next++]); // HelloRetryRequest
            Add(*p, messages[next++]); // second ClientHello
        }
        Add(*p, messages[next++]); // ServerHello
        p->DeriveHandshakeSecret(FromHex(b.at("SharedSecret")));
        EXPECT_EQ(Hex(p->ClientHandshakeTrafficSecret()), b.at("ClientHandshakeTrafficSecret")) << row;
        EXPECT_EQ(Hex(p->ServerHandshakeTrafficSecret()), b.at("ServerHandshakeTrafficSecret")) << row;
        auto handshakeKeys = p->CreateCipherSuite(info, cpBoth);
        const TBytes first = OpenRecord(*handshakeKeys->RemoteCipher, handshakeKeys->RemoteIV,
                                        FromHex(b.at("ServerHandshakeRecord")));
        EXPECT_EQ(first.back(), 22) << row;
        EXPECT_EQ(TBytes(first.begin(), first.begin() + 4),
                  TBytes(messages[next].begin(), messages[next].begin() + 4))
            << row; // EncryptedExtensions
        // Up to the server's Finished, which is checked before it enters the transcript.
        while (messages[next][0] != 20)
            Add(*p, messages[next++]);
        const TBytes& serverFinished = messages[next++];
        EXPECT_EQ(Hex(TBytes(serverFinished.begin() + 4, serverFinished.end())), b.at("ServerFinished"))
            << row;
        p->VerifyFinished(serverFinished.data(), 4, static_cast<int32_t>(serverFinished.size()) - 4);
        EXPECT_TRUE(p->ServerHandshakeTrafficSecret().empty());
        Add(*p, serverFinished);
        p->DeriveApplicationSecrets();
        EXPECT_EQ(Hex(p->ClientApplicationTrafficSecret()), b.at("ClientTrafficSecret0")) << row;
        EXPECT_EQ(Hex(p->ServerApplicationTrafficSecret()), b.at("ServerTrafficSecret0")) << row;
        THandshakeMessage finished;
        finished.Init(htFinished);
        p->WriteFinished(finished);
        finished.WriteHeader();
        EXPECT_EQ(
            Hex(TBytes(finished.Data().begin() + 4, finished.Data().begin() + finished.WritePosition())),
            b.at("ClientFinished"))
            << row;
        EXPECT_TRUE(p->ClientHandshakeTrafficSecret().empty());
        const TBytes clientRecord = OpenRecord(*handshakeKeys->LocalCipher, handshakeKeys->LocalIV,
                                               FromHex(b.at("ClientHandshakeRecord")));
        EXPECT_EQ(TBytes(clientRecord.begin(), clientRecord.end() - 1), finished.MessageBytes()) << row;
        p->AddHandshakeMessage(finished);
        ASSERT_EQ(next + 1, messages.size()) << row;
        p->DeriveResumptionSecret();
        EXPECT_EQ(Hex(p->ResumptionMasterSecret()), b.at("ResumptionMasterSecret")) << row;
        EXPECT_TRUE(p->Secret().empty());
        // A second call (after post-handshake authentication) keeps the value.
        p->DeriveResumptionSecret();
        EXPECT_EQ(Hex(p->ResumptionMasterSecret()), b.at("ResumptionMasterSecret")) << row;
        auto applicationKeys = p->CreateCipherSuite(info, cpBoth);
        const TBytes ticket = OpenRecord(*applicationKeys->RemoteCipher, applicationKeys->RemoteIV,
                                         FromHex(b.at("ServerApplicationRecord")));
        EXPECT_EQ(ticket[0], 4) << row; // NewSessionTicket
        EXPECT_EQ(b.at("TicketNonce").size(), 16u) << row;
        EXPECT_EQ(b.at("Group").empty(), false);
    }
    EXPECT_EQ(suites.size(), 3u);
    EXPECT_GE(retries, 3);
    EXPECT_GE(resumed, 1);
}

TEST(HxTls13HandshakeProtocol, OpensslSessionsAgree) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "tls13_keylog.vec"));
    ASSERT_EQ(blocks.size(), 8u);
    CheckSessions(blocks);
}

// The same checks over handshakes captured now, when the live run names a fresh
// capture (tests_tls13_live).
TEST(HxTls13HandshakeProtocol, LiveOpensslSessions) {
    const char* path = std::getenv("TESSALY_TLS13_CAPTURE");
    if (path == nullptr)
        GTEST_SKIP() << "no fresh capture named";
    const auto blocks = ReadVectorFile(path);
    ASSERT_EQ(blocks.size(), 8u);
    CheckSessions(blocks);
}

// A Finished one byte short is a decode error; one with its last byte changed a
// verification failure; the right one passes.
TEST(HxTls13HandshakeProtocol, FinishedFaults) {
    for (THxSSLConnectionEnd end : {ceClient, ceServer}) {
        auto writer = Protocol(caAES_256_GCM_SHA384, end == ceClient ? ceServer : ceClient);
        auto reader = Protocol(caAES_256_GCM_SHA384, end);
        for (auto* p : {writer.get(), reader.get()}) {
            Add(*p, TBytes{1, 0, 0, 1, 7});
            p->DeriveEarlySecret(TBytes());
            p->DeriveHandshakeSecret(TBytes(48, 3));
        }
        THandshakeMessage m;
        m.Init(htFinished);
        writer->WriteFinished(m);
        TBytes data(m.Data().begin() + m.BodyOffset(), m.Data().begin() + m.WritePosition());
        ASSERT_EQ(data.size(), 48u);
        TBytes bad = data;
        bad.back() ^= 1;
        EXPECT_EQ(ErrorOf([&] { reader->VerifyFinished(data.data(), 0, 47); }), seInvalidMessage);
        EXPECT_EQ(ErrorOf([&] { reader->VerifyFinished(bad.data(), 0, 48); }),
                  seHashVerificationNotCorrespond);
        EXPECT_EQ(ErrorOf([&] { reader->VerifyFinished(data.data(), 0, 48); }), NoError);
    }
}

} // namespace
} // namespace tessaly
