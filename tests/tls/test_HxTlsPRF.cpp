/*
 * Checks key derivation for SSL 3.0 and TLS 1.0 to 1.2, from the raw pseudo-random stream up to
 * working cipher suites. PrfOf fetches a version's PRF from its protocol object, and StreamOf
 * turns a vector block into a factory of fresh streams. On these rest the tests of stream bytes,
 * refused arguments, master secrets, the split of the key block, Finished values, the record
 * ciphers of both ends and captured openssl sessions. Expected values come from vector files or
 * are rebuilt from a lower layer. A stream remembers its position, so a comparison from the first
 * byte needs a new object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvHash.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxSsl3RecordMac.h"
#include "tls/HxTlsPRF.h"

namespace tessaly {
namespace {

using namespace testutil;

// The PRF class the protocol object of a version uses; a version without one (SSL 3.0,
// TLS 1.3) raises seInvalidInputArgs.
TPseudoRandomDeriveBytesClass PrfOf(THxSSLProtocol protocol) {
    // The service lives only until this function returns, so the class handed back has to be
    // usable without the protocol object it came from.
    std::unique_ptr<THandshakeProtocolService> service = CreateHandshakeProtocol(protocol, nullptr, ceClient);
    auto* tls = dynamic_cast<TTlsCustomHandshakeProtocol*>(service.get());
    if (tls == nullptr)
        throw EHxError(seInvalidInputArgs);
    return tls->GetPRFClass();
}

TBytes Ascii(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

std::string Hex(const TBytes& b) {
    return ToHex(b.data(), b.size());
}

TBytes Cat(const TBytes& a, const TBytes& b) {
    TBytes r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Needs n <= b.size(), since the iterator range is not checked; callers clamp n first or pass a
// longer buffer, such as 48 out of 64.
TBytes Head(const TBytes& b, size_t n) {
    return TBytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The stream of a vector block, made afresh for every drawing pattern.
std::function<std::function<TBytes(int32_t)>()> StreamOf(const TVectorBlock& b) {
    // Decoded into locals so that the returned lambdas, which capture by value, do not depend on
    // the vector block staying alive.
    const TBytes secret = FromHex(b.at("Secret")), seed = FromHex(b.at("Seed"));
    const std::string kind = b.at("Kind");
    if (kind == "ssl3") {
        // "keep" uses the seed in the order it is given. The tests below pass true as well and
        // swap the two randoms themselves where a swap is needed.
        const bool keep = b.at("Order") == "keep";
        return [=] {
            // The shared pointer lets the std::function be copied while its copies go on drawing
            // from one stream position.
            auto s = std::make_shared<TSsl3DeriveBytes>(secret, seed, keep);
            return std::function<TBytes(int32_t)>([s](int32_t n) { return s->GetBytes(n); });
        };
    }
    const TBytes label = Ascii(b.at("Label"));
    const std::string hash = b.at("Hash");
    // Names other than SHA384 and SHA256 end up as haMD5. For tls10 vectors the choice has no
    // effect, because that PRF ignores the hash.
    const THxHashAlgorithm h = hash == "SHA384" ? haSHA2_384 : hash == "SHA256" ? haSHA2_256 : haMD5;
    const TPseudoRandomDeriveBytesClass prf = kind == "tls10" ? PrfOf(spTls1) : PrfOf(spTls12);
    return [=] {
        // Created inside the factory, so each call of it starts again at the first byte of the
        // stream.
        std::shared_ptr<TPseudoRandomDeriveBytes> s = prf(secret, label, seed, h);
        return std::function<TBytes(int32_t)>([s](int32_t n) { return s->GetBytes(n); });
    };
}

// Every vector in one call and cut into pieces that fall inside blocks, end exactly on
// block boundaries (16, 20, 32, 48) and are empty: the pieces join into the same stream.
TEST(HxTlsPRF, VectorsWholeAndInPieces) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "prf.vec"));
    // Guards against a truncated or empty vector file, with which the loop below would pass
    // without comparing enough, or anything.
    ASSERT_GE(blocks.size(), 15u);
    // The second list, for example, stops at offsets 16, 17, 32, 32 and 48: on a block end, one
    // byte into the next block, on its end, an empty draw there, then a full block.
    const std::vector<std::vector<int32_t>> cuts = {{10, 38},        {16, 1, 15, 0, 16}, {20, 1, 19, 20},
                                                    {32, 1, 31, 32}, {48, 1, 47, 0, 48}, {1, 2, 3, 5, 7, 11}};
    for (const auto& b : blocks) {
        const std::string expected = b.at("Output");
        const auto make = StreamOf(b);
        // Output is hex, two digits to a byte, so half its length is the number of bytes to draw.
        EXPECT_EQ(Hex(make()(static_cast<int32_t>(expected.size() / 2))), expected) << b.at("Source");
        for (const auto& pieces : cuts) {
            auto stream = make();
            TBytes joined;
            for (int32_t n : pieces)
                joined = Cat(joined, stream(n));
            // The pieces may add up to more or less than the vector holds, so only the common
            // prefix is compared. The list starting with 48 draws 144 bytes; against a 48-byte
            // vector, 48 bytes or 96 hex digits are checked.
            const size_t n = std::min(joined.size(), expected.size() / 2);
            EXPECT_EQ(Hex(Head(joined, n)), expected.substr(0, n * 2)) << b.at("Kind") << " " << pieces[0];
        }
    }
}

// One SSL 3.0 object gives 416 bytes in any cutting, a request of 0 at the limit, and
// refuses the 417th byte.
TEST(HxTlsPRF, Ssl3StreamEndsAt416Bytes) {
    const TBytes randoms(64, 0x11), secret(48, 0x22);
    TSsl3DeriveBytes whole(secret, randoms, true);
    // 416 is 26 MD5 outputs of 16 bytes, so this single request uses up the stream and leaves the
    // object at its limit for the next two checks.
    EXPECT_EQ(whole.GetBytes(416).size(), 416u);
    EXPECT_TRUE(whole.GetBytes(0).empty());
    ExpectHxError([&] { whole.GetBytes(1); }, seSsl3PseudoRandomError);
    TSsl3DeriveBytes pieces(secret, randoms, true);
    // C++ leaves open which of the two calls runs first, but the sizes add up to 416 either way
    // and the object ends at the limit.
    EXPECT_EQ(pieces.GetBytes(400).size() + pieces.GetBytes(16).size(), 416u);
    ExpectHxError([&] { pieces.GetBytes(1); }, seSsl3PseudoRandomError);
}

// Each construction or draw spoils one argument and keeps the others valid, so that the error
// points at that argument.
TEST(HxTlsPRF, BadArgumentsAreRefused) {
    const TBytes seed(64, 1), secret(48, 2);
    ExpectHxError([&] { TExpansionDeriveBytes(THashAlgorithmClass(), secret, seed); }, seInvalidInputArgs);
    ExpectHxError([&] { TExpansionDeriveBytes(THash_SHA2_256::ClassRef(), secret, TBytes()); },
                  seInvalidInputArgs);
    ExpectHxError([&] { TExpansionDeriveBytes(THash_SHA2_256::ClassRef(), secret, seed).GetBytes(-1); },
                  seInvalidInputArgs);
    // An empty label is refused for both PRF constructions, the one of TLS 1.0 and the one of TLS
    // 1.2.
    for (THxSSLProtocol p : {spTls1, spTls12})
        ExpectHxError([&] { PrfOf(p)(secret, TBytes(), seed, haSHA2_256); }, seInvalidInputArgs);
    ExpectHxError([&] { PrfOf(spTls12)(secret, Ascii("x"), seed, haSHA2_256)->GetBytes(-1); },
                  seInvalidInputArgs);
    ExpectHxError([&] { PrfOf(spSsl3); }, seInvalidInputArgs);
    ExpectHxError([&] { PrfOf(spTls13); }, seInvalidInputArgs);
    // The seed must be two 32-byte randoms, so 63 bytes are refused at construction. The next
    // check uses 64 to get past that and fail on the negative count.
    ExpectHxError([&] { TSsl3DeriveBytes(secret, TBytes(63, 0), true); }, seInvalidInputArgs);
    ExpectHxError([&] { TSsl3DeriveBytes(secret, TBytes(64, 0), true).GetBytes(-1); }, seInvalidInputArgs);
    // The SSL 3.0 master secret takes the randoms buffer, never a transcript hash.
    ExpectHxError([&] { Ssl3MasterSecret(secret, TBytes(32, 0)); }, seInvalidInputArgs);
}

// TLS 1.2's PRF follows the suite: SHA-384 only for SHA-384 suites, SHA-256 for the
// SHA-1 and SHA-256 ones; TLS 1.0 and 1.1 share one PRF that ignores the hash.
TEST(HxTlsPRF, PrfFollowsVersionAndSuiteHash) {
    const TBytes secret(48, 3), seed(64, 4), label = TlsLabel("master secret");
    // Builds a new PRF object per call, so the results compared below all begin at offset 0.
    auto draw = [&](THxSSLProtocol p, THxHashAlgorithm h) {
        return PrfOf(p)(secret, label, seed, h)->GetBytes(64);
    };
    EXPECT_EQ(draw(spTls12, haSHA1), draw(spTls12, haSHA2_256));
    // For TLS 1.2 the PRF is a single expansion whose seed is the label followed directly by the
    // seed, with no separator.
    EXPECT_EQ(draw(spTls12, haSHA2_256),
              TExpansionDeriveBytes(THash_SHA2_256::ClassRef(), secret, Cat(label, seed)).GetBytes(64));
    EXPECT_EQ(draw(spTls12, haSHA2_384),
              TExpansionDeriveBytes(THash_SHA2_384::ClassRef(), secret, Cat(label, seed)).GetBytes(64));
    EXPECT_EQ(draw(spTls1, haSHA1), draw(spTls11, haSHA2_384));
    EXPECT_NE(draw(spTls1, haSHA1), draw(spTls12, haSHA1));
    // TlsMasterSecret takes the seed before the label, the reverse of the PRF's own argument
    // order. Both are plain byte arrays, so the compiler does not notice if they are exchanged.
    EXPECT_EQ(TlsMasterSecret(PrfOf(spTls12), secret, seed, label, haSHA2_384),
              Head(draw(spTls12, haSHA2_384), 48));
    // The seed here is 36 bytes, the size of an MD5 and a SHA-1 hash together (16 + 20), which
    // shows that the seed need not be the 64 bytes of randoms.
    const TBytes ems =
        TlsMasterSecret(PrfOf(spTls1), secret, TBytes(36, 5), TlsLabel("extended master secret"), haSHA1);
    EXPECT_EQ(ems,
              PrfOf(spTls1)(secret, Ascii("extended master secret"), TBytes(36, 5), haSHA1)->GetBytes(48));
    // 22 counts the characters alone: no terminating zero may enter the label, as it would change
    // the derived bytes.
    EXPECT_EQ(TlsLabel("extended master secret").size(), 22u);
}

// Key blocks take the randoms swapped and draw MAC keys (none for AEAD suites), keys
// and IVs in that order; SSL 3.0 sizes its IVs by the cipher, not the table.
TEST(HxTlsPRF, KeyBlockLayout) {
    TBytes randoms(64);
    // Each byte equals its own index, so a half that is left unswapped or shifted changes the
    // derived block.
    for (size_t i = 0; i < randoms.size(); ++i)
        randoms[i] = static_cast<uint8_t>(i);
    const TBytes master(48, 7);
    // Bytes 32 to 63 come first, then 0 to 31. The helpers under test receive the unswapped buffer
    // and must do this themselves, so callers must not swap beforehand.
    const TBytes swapped =
        Cat(TBytes(randoms.begin() + 32, randoms.end()), TBytes(randoms.begin(), randoms.begin() + 32));
    struct Row {
        THxSSLProtocol protocol;
        THxSSLCipherAlgorithm suite;
        size_t mac, key, iv, total;
    };
    // The total is twice mac + key + iv, as each end has its own set: 2 * (20 + 16 + 16) = 104 for
    // the first row and 2 * (0 + 32 + 4) = 72 for the GCM row.
    for (const Row& r : {Row{spTls1, caECDHE_RSA_AES_128_CBC_SHA, 20, 16, 16, 104},
                         Row{spTls11, caRSA_RC4_128_SHA, 20, 16, 0, 72},
                         Row{spTls12, caECDHE_ECDSA_AES_256_GCM_SHA384, 0, 32, 4, 72},
                         Row{spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256, 0, 32, 12, 88}}) {
        const TCipherSuiteInfo& info = TCipherSuites::Info(r.suite);
        TTlsKeyMaterial m;
        TlsKeyMaterial(PrfOf(r.protocol), master, randoms, info, m);
        EXPECT_EQ(m.Length(), static_cast<int32_t>(r.total)) << int(r.suite);
        EXPECT_EQ(m.ClientMAC.size(), r.mac);
        EXPECT_EQ(m.ServerKey.size(), r.key);
        EXPECT_EQ(m.ServerIV.size(), r.iv);
        const TBytes block = PrfOf(r.protocol)(master, Ascii("key expansion"), swapped, info.HashAlgorithm)
                                 ->GetBytes(m.Length());
        // Within each kind the client's part precedes the server's. Joining the six fields must
        // give back the whole stream, so a gap, an overlap or a changed order fails here.
        EXPECT_EQ(Cat(Cat(Cat(m.ClientMAC, m.ServerMAC), Cat(m.ClientKey, m.ServerKey)),
                      Cat(m.ClientIV, m.ServerIV)),
                  block);
    }
    // The same sum holds for SSL 3.0: 3DES needs 2 * (20 + 24 + 8) = 104 bytes and AES-256 needs 2
    // * (20 + 32 + 16) = 136.
    for (const Row& r :
         {Row{spSsl3, caRSA_RC4_128_SHA, 20, 16, 0, 72}, Row{spSsl3, caRSA_3DES_168_CBC_SHA, 20, 24, 8, 104},
          Row{spSsl3, caRSA_AES_256_CBC_SHA, 20, 32, 16, 136}}) {
        TTlsKeyMaterial m;
        Ssl3KeyMaterial(master, randoms, TCipherSuites::Info(r.suite), m);
        EXPECT_EQ(m.Length(), static_cast<int32_t>(r.total)) << int(r.suite);
        EXPECT_EQ(m.ClientIV.size(), r.iv);
        EXPECT_EQ(Cat(Cat(Cat(m.ClientMAC, m.ServerMAC), Cat(m.ClientKey, m.ServerKey)),
                      Cat(m.ClientIV, m.ServerIV)),
                  TSsl3DeriveBytes(master, swapped, true).GetBytes(m.Length()));
    }
    // The master secret takes them as given.
    EXPECT_EQ(Ssl3MasterSecret(master, randoms), TSsl3DeriveBytes(master, randoms, true).GetBytes(48));
}

TEST(HxTlsPRF, FinishedVerifyDataAndCheck) {
    const TBytes master(48, 9), hash(32, 10);
    const TBytes client =
        TlsFinishedVerifyData(PrfOf(spTls12), master, TlsLabel("client finished"), hash, haSHA2_256);
    EXPECT_EQ(client, PrfOf(spTls12)(master, Ascii("client finished"), hash, haSHA2_256)->GetBytes(12));
    EXPECT_NE(client,
              TlsFinishedVerifyData(PrfOf(spTls12), master, TlsLabel("server finished"), hash, haSHA2_256));
    // One spare byte makes the buffer 13 long, so the check with length 13 stays inside it.
    TBytes body = Cat(client, TBytes(1, 0));
    // A length other than that of the expected value is reported as BadLength, apart from
    // Mismatch, even where the leading bytes agree.
    EXPECT_EQ(CheckFinished(body.data(), 11, client), TFinishedCheck::BadLength);
    EXPECT_EQ(CheckFinished(body.data(), 13, client), TFinishedCheck::BadLength);
    EXPECT_EQ(CheckFinished(body.data(), 12, client), TFinishedCheck::Match);
    // Damages the first and the last byte in turn, so a comparison that skips either end is
    // caught.
    for (size_t i : {0u, 11u}) {
        TBytes bad = client;
        bad[i] ^= 0x80;
        EXPECT_EQ(CheckFinished(bad.data(), 12, client), TFinishedCheck::Mismatch) << i;
    }
}

// SSL 3.0 Finished: MD5 and SHA-1 of master || pad2 || H(transcript || sender ||
// master || pad1), built here from the plain hashes.
TEST(HxTlsPRF, Ssl3Finished) {
    const TBytes master(48, 0x5a),
        transcript = Ascii("a handshake transcript and bytes beyond its used length");
    // 22 is the length of "a handshake transcript"; the text after it must not influence the
    // result.
    const int32_t used = 22;
    auto ssl3mac = [&](std::unique_ptr<THashAlgorithm> h, size_t pad, const char* sender) {
        TBytes inner = Cat(Cat(TBytes(transcript.begin(), transcript.begin() + used), Ascii(sender)),
                           Cat(master, TBytes(pad, 0x36)));
        // The same hash object computes the inner and the outer hash, which relies on ComputeHash
        // starting afresh each time.
        const TBytes d = h->ComputeHash(inner);
        return h->ComputeHash(Cat(Cat(master, TBytes(pad, 0x5c)), d));
    };
    for (const char* sender : {"CLNT", "SRVR"}) {
        // The pad is 48 bytes for MD5 and 40 for SHA-1. The result is 16 + 20 = 36 bytes, which is
        // why a length of 12 is refused below.
        const TBytes expected =
            Cat(ssl3mac(THash_MD5::Create(), 48, sender), ssl3mac(THash_SHA1::Create(), 40, sender));
        const TBytes got = Ssl3FinishedVerifyData(master, transcript, used, sender);
        EXPECT_EQ(Hex(got), Hex(expected)) << sender;
        EXPECT_EQ(CheckFinished(got.data(), 12, expected), TFinishedCheck::BadLength);
    }
    EXPECT_NE(Ssl3FinishedVerifyData(master, transcript, used, "CLNT"),
              Ssl3FinishedVerifyData(master, transcript, used, "SRVR"));
    // A used length beyond the end of the transcript must raise an error instead of reading past
    // the buffer.
    ExpectHxError([&] { Ssl3FinishedVerifyData(master, transcript, 1000, "CLNT"); }, seInvalidInputArgs);
}

// Both ends' cipher suites from one key block: what the client sends the server
// opens, and the other way round; MACs carry the sending side's key, AEAD suites only
// fixed IVs. SSL 3.0 uses its record MAC and refuses a SHA-256 suite, freeing what it
// built.
TEST(HxTlsPRF, CipherSuitesOfBothEnds) {
    TBytes randoms(64);
    // The cast wraps modulo 256: index 37 gives 259, stored as 3. As 7 is odd, the 64 values are
    // still all different.
    for (size_t i = 0; i < randoms.size(); ++i)
        randoms[i] = static_cast<uint8_t>(i * 7);
    const TBytes master(48, 0x31);
    struct Row {
        THxSSLProtocol protocol;
        THxSSLCipherAlgorithm suite;
        size_t fixedIV;
    };
    // A fixedIV of 0 marks the suites with a separate MAC, even where the key block holds IVs for
    // them, as with AES-CBC. The loop uses the number to choose between the two sets of checks.
    for (const Row& r :
         {Row{spTls1, caECDHE_RSA_AES_128_CBC_SHA, 0}, Row{spTls11, caRSA_RC4_128_SHA, 0},
          Row{spTls12, caECDHE_ECDSA_AES_256_GCM_SHA384, 4},
          Row{spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256, 12}, Row{spSsl3, caRSA_RC4_128_SHA, 0},
          Row{spSsl3, caRSA_3DES_168_CBC_SHA, 0}, Row{spSsl3, caRSA_AES_256_CBC_SHA, 0}}) {
        const TCipherSuiteInfo& info = TCipherSuites::Info(r.suite);
        auto make = [&](THxSSLConnectionEnd end) {
            return r.protocol == spSsl3 ? CreateSsl3CipherSuite(master, randoms, info, end)
                                        : CreateTlsCipherSuite(PrfOf(r.protocol), master, randoms, info, end);
        };
        const auto client = make(ceClient), server = make(ceServer);
        // Derived separately from the two suites, so the keys are compared with the key block
        // itself and not just with each other; both ends sharing the same wrong key would
        // otherwise pass.
        TTlsKeyMaterial m;
        if (r.protocol == spSsl3)
            Ssl3KeyMaterial(master, randoms, info, m);
        else
            TlsKeyMaterial(PrfOf(r.protocol), master, randoms, info, m);
        const std::string row = std::to_string(int(r.protocol)) + " " + std::to_string(int(r.suite));
        EXPECT_EQ(client->LocalIV.size(), r.fixedIV) << row;
        EXPECT_EQ(client->LocalIV, server->RemoteIV) << row;
        EXPECT_EQ(client->RemoteIV, server->LocalIV) << row;
        if (r.fixedIV) {
            EXPECT_EQ(client->LocalIV, m.ClientIV);
            EXPECT_EQ(server->LocalIV, m.ServerIV);
            EXPECT_FALSE(client->LocalMAC || client->RemoteMAC || server->LocalMAC || server->RemoteMAC)
                << row;
            // AEAD rows stop here, since they have no MAC to inspect and the plain cipher round
            // trip below is meant for the other suites.
            continue;
        }
        // ASSERT instead of EXPECT, because the following lines dereference all four pointers.
        ASSERT_TRUE(client->LocalMAC && client->RemoteMAC && server->LocalMAC && server->RemoteMAC) << row;
        EXPECT_EQ(client->LocalMAC->KeyValue(), m.ClientMAC) << row;
        EXPECT_EQ(server->RemoteMAC->KeyValue(), m.ClientMAC) << row;
        EXPECT_EQ(server->LocalMAC->KeyValue(), m.ServerMAC) << row;
        EXPECT_EQ(client->RemoteMAC->KeyValue(), m.ServerMAC) << row;
        EXPECT_EQ(dynamic_cast<TSsl3RecordMAC*>(client->LocalMAC.get()) != nullptr, r.protocol == spSsl3)
            << row;
        // Runs client to server and then server to client, which uses both keys of the block.
        for (auto [from, to] :
             {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
            // The text is exactly 32 bytes, a multiple of the 8-byte 3DES and the 16-byte AES
            // block, so no padding is needed. Both calls work in place, on the same buffer.
            const TBytes plain = Ascii("thirty-two bytes of a record....");
            TBytes data = plain;
            from->LocalCipher->EncryptMemory(data.data(), data.data(), 32);
            EXPECT_NE(data, plain) << row;
            to->RemoteCipher->DecryptMemory(data.data(), data.data(), 32);
            EXPECT_EQ(data, plain) << row;
        }
    }
    EXPECT_ANY_THROW(
        CreateSsl3CipherSuite(master, randoms, TCipherSuites::Info(caRSA_AES_128_CBC_SHA256), ceClient));
}

// Real sessions of openssl's client and server (RSA key exchange, TLS 1.0 to 1.2, with
// and without the extended master secret): from the decrypted pre-master secret, the
// randoms and the captured transcript, our objects give the master secret openssl
// logged and both Finished values it sent.
TEST(HxTlsPRF, OpensslSessionsAgree) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "keylog.vec"));
    ASSERT_EQ(blocks.size(), 10u);
    // The number is the expected key block length: 2 * (20 + 16 + 16) = 104, 2 * (32 + 16 + 16) =
    // 128 and 2 * (32 + 4) = 72, the last without MAC keys.
    const std::map<std::string, std::pair<THxSSLCipherAlgorithm, int32_t>> suites = {
        {"AES128-SHA", {caRSA_AES_128_CBC_SHA, 104}},
        {"AES128-SHA256", {caRSA_AES_128_CBC_SHA256, 128}},
        {"AES256-GCM-SHA384", {caRSA_AES_256_GCM_SHA384, 72}}};
    int ems = 0;
    for (const auto& b : blocks) {
        const std::string version = b.at("Version");
        const THxSSLProtocol protocol = version == "tls1" ? spTls1 : version == "tls1_1" ? spTls11 : spTls12;
        const auto& [suite, keyBlock] = suites.at(b.at("Suite"));
        const TCipherSuiteInfo& info = TCipherSuites::Info(suite);
        // Before TLS 1.2 the transcript hash is MD5 and SHA-1 joined, whatever the suite. In TLS
        // 1.2 it is the PRF's hash, so AES128-SHA uses SHA-256 here, not SHA-1.
        auto transcriptHash = [&](const TBytes& transcript) -> TBytes {
            if (protocol != spTls12)
                return TMD5SHA1CryptoServiceProvider::Create()->ComputeHash(transcript);
            if (info.HashAlgorithm == haSHA2_384)
                return THash_SHA2_384::Create()->ComputeHash(transcript);
            return THash_SHA2_256::Create()->ComputeHash(transcript);
        };
        const TPseudoRandomDeriveBytesClass prf = PrfOf(protocol);
        const TBytes pre = FromHex(b.at("PreMaster")), randoms = FromHex(b.at("Randoms"));
        const TBytes toCke = FromHex(b.at("ToClientKeyExchange"));
        const bool extended = b.at("ExtendedMasterSecret") == "yes";
        ems += extended;
        // The extended form seeds the PRF with the hash of the transcript up to ClientKeyExchange,
        // the plain form with both randoms; the label changes along with the seed.
        const TBytes master =
            extended ? TlsMasterSecret(prf, pre, transcriptHash(toCke), TlsLabel("extended master secret"),
                                       info.HashAlgorithm)
                     : TlsMasterSecret(prf, pre, randoms, TlsLabel("master secret"), info.HashAlgorithm);
        const std::string row = version + " " + b.at("Suite") + (extended ? " ems" : "");
        EXPECT_EQ(Hex(master), b.at("MasterSecret")) << row;

        const TBytes clientFinished = FromHex(b.at("ClientFinished"));
        // The client's Finished covers the messages through ClientKeyExchange and not itself, so
        // the hash input is the same as for the extended master secret.
        const TBytes client = TlsFinishedVerifyData(prf, master, TlsLabel("client finished"),
                                                    transcriptHash(toCke), info.HashAlgorithm);
        EXPECT_EQ(CheckFinished(clientFinished.data(), 12, client), TFinishedCheck::Match) << row;
        // The server's Finished also covers the client's, including its handshake header: type 20
        // and the three-byte length 0, 0, 12. Without these four bytes the hash would differ.
        const TBytes withClient = Cat(Cat(toCke, TBytes{20, 0, 0, 12}), clientFinished);
        const TBytes server = TlsFinishedVerifyData(prf, master, TlsLabel("server finished"),
                                                    transcriptHash(withClient), info.HashAlgorithm);
        EXPECT_EQ(Hex(server), b.at("ServerFinished")) << row;

        TTlsKeyMaterial keys;
        TlsKeyMaterial(prf, master, randoms, info, keys);
        EXPECT_EQ(keys.Length(), keyBlock) << row;
    }
    // Five of the ten sessions are extended, so both ways of deriving the master secret have
    // really been run.
    EXPECT_EQ(ems, 5);
}

} // namespace
} // namespace tessaly
