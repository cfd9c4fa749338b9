#include "tls/HxTlsSignature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "SignatureTestUtil.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "tls/HxCipherSuites.h"

namespace tessaly {
namespace {

using namespace testutil;

TBytes Content(uint8_t seed, size_t n = 150) {
    TBytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

TBytes MD5SHA1(const TBytes& content) {
    return TMD5SHA1CryptoServiceProvider::Create()->ComputeHash(content);
}

// Which schemes fit which key: by kind, so that an Ed25519 key (aaEC like ECDSA) takes
// only ssEd25519 and an ECDSA key never it; the PSS-only schemes need a certificate
// itself signed with PSS, the RSAE ones one signed with PKCS#1.
TEST(HxTlsSignature, SchemesFitKeysByKind) {
    struct {
        const char* kind;
        const char* fitsKey;  // one letter per scheme in enumeration order
        const char* fitsCert; // the same for the certificate's own padding
    } rows[] = {
        // PKCS1 x3, ECDSA x3, PSS_RSAE x3, PSS_PSS x3, Ed25519, PKCS1_SHA1, ECDSA_SHA1
        {"rsa", "111000111111010", "111111111000111"},
        {"rsapss", "111000111111010", "111111000111111"},
        {"p256", "000111000000001", "111111111000111"},
        {"ed25519", "000000000000100", "111111111000111"},
    };
    for (const auto& row : rows) {
        const auto certificate = LoadSigner(row.kind);
        for (int s = 0; s < HxSSLSignatureSchemeCount; ++s) {
            const auto scheme = static_cast<THxSSLSignatureScheme>(s);
            EXPECT_EQ(SignatureSchemeFitsKey(scheme, *certificate->GetKey()), row.fitsKey[s] == '1')
                << row.kind << " " << s;
            EXPECT_EQ(SignatureSchemeFitsCertificate(scheme, *certificate), row.fitsCert[s] == '1')
                << row.kind << " " << s;
        }
    }
    EXPECT_TRUE(IsEd25519Key(*LoadSigner("ed25519")->GetKey()));
    EXPECT_FALSE(IsEd25519Key(*LoadSigner("p256")->GetKey()));
    EXPECT_EQ(std::size(AcceptedSignatureSchemes), 13u);
    EXPECT_FALSE(IsAcceptedSignatureScheme(ssRSA_PKCS1_SHA1));
    EXPECT_FALSE(IsAcceptedSignatureScheme(ssECDSA_SHA1));
    EXPECT_TRUE(IsAcceptedSignatureScheme(ssEd25519));
}

// What one end signs the other verifies, for every scheme of each kind; other content,
// another scheme's hash or a damaged signature does not verify.
TEST(HxTlsSignature, SignAndVerifyEveryScheme) {
    for (const char* kind : {"rsa", "p256", "p384", "ed25519"}) {
        const auto certificate = LoadSigner(kind);
        for (int s = 0; s < HxSSLSignatureSchemeCount; ++s) {
            const auto scheme = static_cast<THxSSLSignatureScheme>(s);
            if (!SignatureSchemeFitsKey(scheme, *certificate->GetKey()))
                continue;
            const TBytes content = Content(static_cast<uint8_t>(s));
            TBytes signature = SignWithScheme(*certificate, scheme, content);
            EXPECT_TRUE(VerifyWithScheme(*certificate, scheme, content, signature)) << kind << " " << s;
            EXPECT_FALSE(VerifyWithScheme(*certificate, scheme, Content(99), signature)) << kind << " " << s;
            signature[signature.size() / 2] ^= 1;
            EXPECT_FALSE(VerifyWithScheme(*certificate, scheme, content, signature)) << kind << " " << s;
            EXPECT_FALSE(VerifyWithScheme(*certificate, scheme, content, TBytes())) << kind << " " << s;
        }
    }
    const auto rsa = LoadSigner("rsa");
    const TBytes signature = SignWithScheme(*rsa, ssRSA_PSS_RSAE_SHA256, Content(1));
    EXPECT_FALSE(VerifyWithScheme(*rsa, ssRSA_PSS_RSAE_SHA384, Content(1), signature));
    EXPECT_FALSE(VerifyWithScheme(*rsa, ssRSA_PKCS1_SHA256, Content(1), signature));
    for (const char* kind : {"rsa", "p256"}) {
        const auto certificate = LoadSigner(kind);
        const TBytes digest = MD5SHA1(Content(7));
        const TBytes legacy = SignMD5SHA1Digest(*certificate, digest);
        EXPECT_TRUE(VerifyMD5SHA1Digest(*certificate, digest, legacy)) << kind;
        EXPECT_FALSE(VerifyMD5SHA1Digest(*certificate, MD5SHA1(Content(8)), legacy)) << kind;
        ExpectHxError([&] { SignMD5SHA1Digest(*certificate, TBytes(20, 1)); }, seInvalidInputArgs);
    }
}

// Against python3-cryptography and openssl pkeyutl: CTest runs
// tests/tls/peers/signature_peers.py sign first (TESSALY_TLS_SIGNATURE_PEERS names its
// folder), this test verifies the peer's signatures and writes ours, and the script's
// verify step checks ours there.
TEST(HxTlsSignaturePeers, TheirsVerifyHereAndOursAreWrittenForThem) {
    const char* dir = std::getenv("TESSALY_TLS_SIGNATURE_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_SIGNATURE_PEERS is not set (CTest runs this with the peer fixture)";
    const auto theirs = ReadVectorFile(std::filesystem::path(dir) / "theirs.vec");
    ASSERT_GE(theirs.size(), 20u);
    std::ofstream ours(std::filesystem::path(dir) / "ours.vec");
    ours << "# Written by HxTlsSignaturePeers\n\n";
    auto write = [&](const std::string& kind, const std::string& scheme, const TBytes& content,
                     const TBytes& signature, bool good) {
        ours << "Kind = " << kind << "\nScheme = " << scheme
             << "\nContent = " << ToHex(content.data(), content.size())
             << "\nSignature = " << ToHex(signature.data(), signature.size())
             << "\nExpect = " << (good ? "good" : "bad") << "\n\n";
    };
    for (const auto& b : theirs) {
        const std::string kind = b.at("Kind"), scheme = b.at("Scheme");
        const auto certificate = LoadSigner(kind);
        const TBytes content = FromHex(b.at("Content"));
        TBytes signature = FromHex(b.at("Signature"));
        TBytes ourSignature;
        if (scheme == "md5sha1") {
            const TBytes digest = MD5SHA1(content);
            EXPECT_TRUE(VerifyMD5SHA1Digest(*certificate, digest, signature)) << kind << " " << scheme;
            ourSignature = SignMD5SHA1Digest(*certificate, digest);
        } else {
            const uint8_t code =
                TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(std::stoi(scheme, nullptr, 16)));
            ASSERT_NE(code, HxNoSignatureScheme) << scheme;
            const auto s = static_cast<THxSSLSignatureScheme>(code);
            EXPECT_TRUE(VerifyWithScheme(*certificate, s, content, signature)) << kind << " " << scheme;
            signature.back() ^= 0x10;
            EXPECT_FALSE(VerifyWithScheme(*certificate, s, content, signature)) << kind << " " << scheme;
            ourSignature = SignWithScheme(*certificate, s, content);
        }
        write(kind, scheme, content, ourSignature, true);
        ourSignature[ourSignature.size() / 3] ^= 0x04;
        write(kind, scheme, content, ourSignature, false);
    }
}

} // namespace
} // namespace tessaly
