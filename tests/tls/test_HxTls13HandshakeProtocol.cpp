#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "tls/HxClientHello.h"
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

// ---- the TLS working group's example handshake traces (tests/vectors/tls/tls13_traces.txt,
// an Internet-Draft copied whole): each section is a list of steps ("{client}  derive
// secret ...:"), each step a list of named byte strings ("expanded (32 octets):  6f 26
// ..."), the hex going on over the lines below, past the page breaks.

struct TTraceStep {
    std::string Actor; // "client" or "server"
    std::string Title;
    std::vector<std::pair<std::string, TBytes>> Fields;

    bool Has(const std::string& name) const {
        for (const auto& [n, v] : Fields)
            if (n == name)
                return true;
        return false;
    }
    const TBytes& Field(const std::string& name) const {
        for (const auto& [n, v] : Fields)
            if (n == name)
                return v;
        throw std::runtime_error("no field \"" + name + "\" in step " + Title);
    }
};

using TTraceSection = std::vector<TTraceStep>;

int Nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Hex pairs separated by single spaces, the whole text, appended to `out`.
bool ReadHexLine(std::string text, TBytes& out) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    TBytes bytes;
    for (size_t i = 0; i < text.size(); i += 3) {
        const int high = Nibble(text[i]);
        const int low = i + 1 < text.size() ? Nibble(text[i + 1]) : -1;
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ' '))
            return false;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return !bytes.empty();
}

std::map<int, TTraceSection> ReadTraces(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::map<int, TTraceSection> sections;
    TTraceSection* section = nullptr;
    TBytes* open = nullptr; // the field still short of its octet count
    size_t expected = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Page footers and headers, and the form feed between them.
        if (line.rfind("Thomson ", 0) == 0 || line.rfind("Internet-Draft ", 0) == 0 ||
            line.find('\f') != std::string::npos)
            continue;
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos)
            continue;
        const std::string text = line.substr(indent);
        if (indent == 0 && std::isdigit(static_cast<unsigned char>(text[0]))) {
            const size_t dot = text.find(".  ");
            section = dot != std::string::npos && text.find_first_not_of("0123456789") == dot
                          ? &sections[std::stoi(text.substr(0, dot))]
                          : nullptr;
            open = nullptr;
            continue;
        }
        if (section == nullptr)
            continue;
        if (open != nullptr && open->size() < expected) {
            if (!ReadHexLine(text, *open))
                throw std::runtime_error("broken hex after " + std::to_string(open->size()) +
                                         " octets: " + line);
            continue;
        }
        open = nullptr;
        if (text.rfind("{client}", 0) == 0 || text.rfind("{server}", 0) == 0) {
            TTraceStep step;
            step.Actor = text.substr(1, 6);
            step.Title = text.substr(text.find_first_not_of(' ', 8));
            if (step.Title.back() == ':')
                step.Title.pop_back();
            section->push_back(std::move(step));
            continue;
        }
        // name (N octets):  hex ...
        const size_t octets = text.find(" octets):");
        const size_t paren = text.rfind(" (", octets);
        if (section->empty() || octets == std::string::npos || paren == std::string::npos)
            continue;
        auto& fields = section->back().Fields;
        fields.emplace_back(text.substr(0, paren), TBytes());
        expected = static_cast<size_t>(std::stoul(text.substr(paren + 2, octets - paren - 2)));
        open = &fields.back().second;
        const size_t value = text.find_first_not_of(' ', octets + 9);
        if (expected > 0 && (value == std::string::npos || !ReadHexLine(text.substr(value), *open)))
            throw std::runtime_error("broken field: " + line);
    }
    if (open != nullptr && open->size() < expected)
        throw std::runtime_error("the file ends inside a field");
    return sections;
}

// The first step (of either end: one says "same as" the other) whose title starts
// with `title` and that has `field`.
const TBytes& TraceValue(const TTraceSection& section, const std::string& title, const std::string& field) {
    for (const TTraceStep& step : section)
        if (step.Title.rfind(title, 0) == 0 && step.Has(field))
            return step.Field(field);
    throw std::runtime_error("no step \"" + title + "\" with " + field);
}

// A field of the traffic keys `writer` protects `data` with: its own "write" step or
// the other end's "read" step, whichever carries the values.
const TBytes& TrafficKeyValue(const TTraceSection& section, const std::string& writer,
                              const std::string& data, const std::string& field) {
    for (const TTraceStep& step : section)
        if (step.Has(field) && step.Title.rfind((step.Actor == writer ? "derive write traffic keys for "
                                                                      : "derive read traffic keys for ") +
                                                    data,
                                                0) == 0)
            return step.Field(field);
    throw std::runtime_error("no traffic keys of " + writer + " for " + data);
}

// The handshake messages in the order the steps make them.
std::vector<TBytes> TraceMessages(const TTraceSection& section) {
    std::vector<TBytes> messages;
    for (const TTraceStep& step : section)
        if (step.Title.rfind("construct a", 0) == 0 && step.Fields.size() == 1)
            messages.push_back(step.Fields[0].second);
    return messages;
}

// The protected records `actor` sends (handshake or application data), in order, each
// with the plaintext it carries: the payload and the inner content type.
std::vector<std::pair<TBytes, TBytes>> ProtectedRecords(const TTraceSection& section,
                                                        const std::string& actor) {
    std::vector<std::pair<TBytes, TBytes>> records;
    for (const TTraceStep& step : section) {
        if (step.Actor != actor || step.Title.rfind("send ", 0) != 0 || !step.Has("complete record"))
            continue;
        const TBytes& record = step.Field("complete record");
        if (record.empty() || record[0] != 23)
            continue;
        TBytes plain = step.Field("payload");
        plain.push_back(step.Title.rfind("send handshake", 0) == 0 ? 22
                        : step.Title.rfind("send alert", 0) == 0   ? 21
                                                                   : 23);
        records.emplace_back(record, plain);
    }
    return records;
}

const std::map<int, TTraceSection>& Traces() {
    static const std::map<int, TTraceSection> traces = ReadTraces(VectorFile("tls", "tls13_traces.txt"));
    return traces;
}

// One end's key schedule over a section of the traces: every secret the section gives
// (early, handshake, master, traffic, resumption), the traffic keys and IVs (the first
// record each side protects under its handshake keys and under its application keys
// opens with ours, and its plaintext is the trace's), both Finished, and for a hello
// with a pre-shared key the binder key and the binder. After a HelloRetryRequest the
// transcript restarts from the message_hash of the first hello. `resumption` and
// `nonce` are the ticket's of section 3, for section 4's binder.
void CheckTraceSection(int number, THxSSLConnectionEnd end, const TBytes& resumption, const TBytes& nonce) {
    SCOPED_TRACE("section " + std::to_string(number) + (end == ceClient ? ", client" : ", server"));
    const TTraceSection& s = Traces().at(number);
    const std::vector<TBytes> messages = TraceMessages(s);
    ASSERT_GE(messages.size(), 6u);
    const TCipherSuiteInfo& info = TCipherSuites::Info(caAES_128_GCM_SHA256);
    auto p = Protocol(caAES_128_GCM_SHA256, end);
    const bool client = end == ceClient;
    auto value = [&](const char* title, const char* field) { return Hex(TraceValue(s, title, field)); };
    auto key = [&](const char* writer, const char* data, const char* field) {
        return Hex(TrafficKeyValue(s, writer, data, field));
    };
    size_t next = 1;
    const bool psk = std::any_of(s.begin(), s.end(), [](const TTraceStep& t) {
        return t.Title.rfind("calculate PSK binder", 0) == 0 && t.Has("finished");
    });
    // A hello with a pre-shared key is shown without its binders; the record sent holds
    // it whole.
    const TBytes& hello = psk ? TraceValue(s, "send handshake record", "payload") : messages[0];
    ASSERT_EQ(hello[0], 1);
    if (psk) {
        ASSERT_EQ(Hex(TBytes(hello.begin(), hello.end() - 35)), Hex(messages[0]));
        // The binders list closes the hello: its length, one binder's length, the binder.
        const int32_t covers = static_cast<int32_t>(hello.size()) - 2 - 1 - 32;
        const TBytes binder = p->ComputePskBinder(hello, 0, covers, resumption, nonce);
        EXPECT_EQ(Hex(binder), Hex(TBytes(hello.end() - 32, hello.end())));
        EXPECT_EQ(Hex(binder), value("calculate PSK binder", "finished"));
        EXPECT_EQ(Hex(p->BinderKey()), value("calculate PSK binder", "PRK"));
        EXPECT_EQ(Hex(p->BinderFinishedKey()), value("calculate PSK binder", "expanded"));
        Add(*p, hello);
    } else {
        Add(*p, hello);
        p->SaveHelloHash();
        p->DeriveEarlySecret(TBytes());
    }
    EXPECT_EQ(Hex(p->Secret()), value("derive secret for handshake \"tls13 derived\"", "expanded"));
    const uint8_t* random = messages[next].data() + 6;
    if (std::equal(random, random + 32, HxClientHelloConsts::HelloRetryRequestRandom)) {
        p->InsertMessageHash();
        Add(*p, messages[next++]); // HelloRetryRequest
        ASSERT_EQ(messages[next][0], 1);
        Add(*p, messages[next++]); // second ClientHello
    }
    ASSERT_EQ(messages[next][0], 2);
    Add(*p, messages[next++]);
    p->DeriveHandshakeSecret(TraceValue(s, "extract secret \"handshake\"", "IKM"));
    EXPECT_EQ(Hex(p->ClientHandshakeTrafficSecret()),
              value("derive secret \"tls13 c hs traffic\"", "expanded"));
    EXPECT_EQ(Hex(p->ServerHandshakeTrafficSecret()),
              value("derive secret \"tls13 s hs traffic\"", "expanded"));
    EXPECT_EQ(Hex(p->Secret()), value("derive secret for master \"tls13 derived\"", "expanded"));
    EXPECT_EQ(Hex(p->HkdfExpandLabel(p->ServerHandshakeTrafficSecret(), "key", TBytes(), info.KeySize)),
              key("server", "handshake data", "key expanded"));
    EXPECT_EQ(Hex(p->HkdfExpandLabel(p->ClientHandshakeTrafficSecret(), "key", TBytes(), info.KeySize)),
              key("client", "handshake data", "key expanded"));
    auto handshake = p->CreateCipherSuite(info, cpBoth);
    TSymmetricAlgorithm& serverWrite = client ? *handshake->RemoteCipher : *handshake->LocalCipher;
    TSymmetricAlgorithm& clientWrite = client ? *handshake->LocalCipher : *handshake->RemoteCipher;
    const TBytes& serverIV = client ? handshake->RemoteIV : handshake->LocalIV;
    const TBytes& clientIV = client ? handshake->LocalIV : handshake->RemoteIV;
    EXPECT_EQ(Hex(serverIV), key("server", "handshake data", "iv expanded"));
    EXPECT_EQ(Hex(clientIV), key("client", "handshake data", "iv expanded"));
    const auto serverRecords = ProtectedRecords(s, "server");
    const auto clientRecords = ProtectedRecords(s, "client");
    ASSERT_GE(serverRecords.size(), 2u);
    ASSERT_GE(clientRecords.size(), 1u);
    // The server's first protected record: its flight under the handshake keys.
    EXPECT_EQ(Hex(OpenRecord(serverWrite, serverIV, serverRecords[0].first)), Hex(serverRecords[0].second));

    // The server's flight up to its Finished, which is checked (or written) before it
    // enters the transcript.
    while (next < messages.size() && messages[next][0] != 20)
        Add(*p, messages[next++]);
    ASSERT_LT(next, messages.size());
    const TBytes& serverFinished = messages[next++];
    if (client) {
        p->VerifyFinished(serverFinished.data(), 4, static_cast<int32_t>(serverFinished.size()) - 4);
    } else {
        THandshakeMessage finished;
        finished.Init(htFinished);
        p->WriteFinished(finished);
        finished.WriteHeader();
        EXPECT_EQ(Hex(finished.MessageBytes()), Hex(serverFinished));
    }
    Add(*p, serverFinished);
    p->DeriveApplicationSecrets();
    EXPECT_EQ(Hex(p->ClientApplicationTrafficSecret()),
              value("derive secret \"tls13 c ap traffic\"", "expanded"));
    EXPECT_EQ(Hex(p->ServerApplicationTrafficSecret()),
              value("derive secret \"tls13 s ap traffic\"", "expanded"));

    // The client's messages up to its Finished (EndOfEarlyData, its Certificate and
    // CertificateVerify), then the Finished.
    while (next < messages.size() && messages[next][0] != 20)
        Add(*p, messages[next++]);
    ASSERT_LT(next, messages.size());
    const TBytes& clientFinished = messages[next++];
    if (client) {
        THandshakeMessage finished;
        finished.Init(htFinished);
        p->WriteFinished(finished);
        finished.WriteHeader();
        EXPECT_EQ(Hex(finished.MessageBytes()), Hex(clientFinished));
    } else {
        p->VerifyFinished(clientFinished.data(), 4, static_cast<int32_t>(clientFinished.size()) - 4);
    }
    Add(*p, clientFinished);
    // The client's last record under its handshake keys carries its Finished.
    size_t clientFlight = 0;
    for (size_t i = 0; i < clientRecords.size(); ++i) {
        const TBytes& plain = clientRecords[i].second;
        if (plain.size() >= 37 && plain.back() == 22 && plain[plain.size() - 37] == 20)
            clientFlight = i;
    }
    EXPECT_EQ(Hex(OpenRecord(clientWrite, clientIV, clientRecords[clientFlight].first)),
              Hex(clientRecords[clientFlight].second));
    p->DeriveResumptionSecret();
    EXPECT_EQ(Hex(p->ResumptionMasterSecret()), value("derive secret \"tls13 res master\"", "expanded"));

    // Application keys: the first record each side protects with them.
    auto application = p->CreateCipherSuite(info, cpBoth);
    TSymmetricAlgorithm& serverData = client ? *application->RemoteCipher : *application->LocalCipher;
    TSymmetricAlgorithm& clientData = client ? *application->LocalCipher : *application->RemoteCipher;
    const TBytes& serverDataIV = client ? application->RemoteIV : application->LocalIV;
    const TBytes& clientDataIV = client ? application->LocalIV : application->RemoteIV;
    EXPECT_EQ(Hex(serverDataIV), key("server", "application data", "iv expanded"));
    EXPECT_EQ(Hex(clientDataIV), key("client", "application data", "iv expanded"));
    EXPECT_EQ(Hex(OpenRecord(serverData, serverDataIV, serverRecords[1].first)),
              Hex(serverRecords[1].second));
    ASSERT_GT(clientRecords.size(), clientFlight + 1);
    EXPECT_EQ(Hex(OpenRecord(clientData, clientDataIV, clientRecords[clientFlight + 1].first)),
              Hex(clientRecords[clientFlight + 1].second));
}

// Section 3 (1-RTT), 4 (resumption with the ticket of section 3, its binder), 5
// (HelloRetryRequest) and 6 (client authentication), at both ends.
TEST(HxTls13HandshakeProtocol, WorkingGroupTracesAgree) {
    const TTraceSection& first = Traces().at(3);
    const TBytes resumption = TraceValue(first, "derive secret \"tls13 res master\"", "expanded");
    const TBytes nonce = TraceValue(first, "generate resumption secret \"tls13 resumption\"", "hash");
    // The ticket's key, the pre-shared key of section 4's early secret.
    auto p = Protocol(caAES_128_GCM_SHA256);
    EXPECT_EQ(Hex(p->TicketPsk(resumption, nonce)),
              Hex(TraceValue(first, "generate resumption secret \"tls13 resumption\"", "expanded")));
    EXPECT_EQ(Hex(p->TicketPsk(resumption, nonce)),
              Hex(TraceValue(Traces().at(4), "extract secret \"early\"", "IKM")));
    for (int section : {3, 4, 5, 6})
        for (THxSSLConnectionEnd end : {ceClient, ceServer})
            CheckTraceSection(section, end, resumption, nonce);
}

} // namespace
} // namespace tessaly
