/*
 * Checks the joined MD5 and SHA-1 digest, whose form SetProtocol selects. Under the TLS versions
 * it is the two plain hashes one after the other; under SSL 3.0 it also takes in a master secret
 * and a sender value handed over with the final call. Data goes in through Update, a final call
 * closes the digest, and HashValue returns it. The last test shows that the form is applied at the
 * final call, not while data is added.
 */
#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;

TEST(HxMD5SHA1CSP, PlainFormIsMd5ThenSha1ForEveryTlsVersion) {
    const TBytes msg = Message(11, 500);
    const TBytes want = Concat(THash_MD5::Create()->ComputeHash(msg), THash_SHA1::Create()->ComputeHash(msg));
    // 16 bytes of MD5 and 20 of SHA-1.
    EXPECT_EQ(TMD5SHA1CryptoServiceProvider::GetDigestSize(), 36);
    for (const THxSSLProtocol p : {spTls1, spTls11, spTls12, spTls13}) {
        auto h = TMD5SHA1CryptoServiceProvider::Create();
        EXPECT_EQ(h->Protocol(), spTls1);
        h->SetProtocol(p);
        EXPECT_EQ(h->GetHashSize(), 36);
        // 123 is not a multiple of the 64-byte block both hashes use, so the second call continues
        // in the middle of a block.
        h->Update(msg, 0, 123);
        h->Update(msg, 123, 377);
        h->TransformFinalBlock();
        EXPECT_EQ(h->HashValue(), want);
    }
    auto h = TMD5SHA1CryptoServiceProvider::Create();
    EXPECT_EQ(h->ComputeHash(TBytes()), Concat(THash_MD5::Create()->ComputeHash(TBytes()),
                                               THash_SHA1::Create()->ComputeHash(TBytes())));
}

// The SSL 3.0 Finished hash, against the RFC 6101 formula computed with hashlib.
TEST(HxMD5SHA1CSP, Ssl3FormMatchesTheFinishedFormula) {
    const auto blocks = ReadVectorFile(VectorFile("hash", "ssl3.vec"));
    ForEachCpuPath([&](const std::string&) {
        for (const auto& b : blocks) {
            auto h = TMD5SHA1CryptoServiceProvider::Create();
            h->SetProtocol(spSsl3);
            TBytes secret = FromHex(b.at("Secret"));
            h->SetMasterSecret(secret);
            // The caller's secret is cleared before the digest is finished, so the result is right
            // only if the object holds its own copy.
            secret.assign(secret.size(), 0);
            const TBytes handshake = MessageOf(b);
            h->Update(handshake, 0, static_cast<int32_t>(handshake.size()));
            const TBytes sender = FromHex(b.at("Sender"));
            // The sender is hashed after the handshake messages, so it goes in with the final call
            // once all Updates are done.
            h->TransformFinalBuffer(sender, static_cast<int32_t>(sender.size()));
            EXPECT_EQ(Hex(h->HashValue()), b.at("Digest"));
        }
    });
    EXPECT_GE(blocks.size(), 4u);
}

TEST(HxMD5SHA1CSP, Ssl3FormWithoutSecretFailsAndKeepsTheHashes) {
    auto h = TMD5SHA1CryptoServiceProvider::Create();
    h->SetProtocol(spSsl3);
    const TBytes msg = Message(12, 90);
    h->Update(msg, 0, 90);
    try {
        h->TransformFinalBlock();
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
        EXPECT_EQ(e.Message(), "Invalid input arguments");
    }
    // The failed finish must not have consumed or closed the running hashes: after the switch of
    // protocol, the same object yields the plain digest of the 90 bytes without being fed again.
    h->SetProtocol(spTls1);
    h->TransformFinalBlock();
    EXPECT_EQ(h->HashValue(),
              Concat(THash_MD5::Create()->ComputeHash(msg), THash_SHA1::Create()->ComputeHash(msg)));
}

} // namespace
} // namespace tessaly
