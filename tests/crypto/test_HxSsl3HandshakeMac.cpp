/*
 * Checks the SSL 3.0 handshake MAC, a wrapper that finishes a hash already fed with handshake
 * messages by mixing in the master secret and padding. One test covers the arguments it refuses,
 * the other recomputes the result by hand and then reuses the wrapped hash.
 */
#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "crypto/HxSsl3HandshakeMac.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;

TEST(HxSsl3HandshakeMac, HandshakeMacRefusesOtherHashes) {
    auto sha256 = THash_SHA2_256::Create();
    const TBytes secret(48, 7);
    try {
        TSsl3HandshakeMac::Create(haSHA2_256, sha256.get(), secret);
        FAIL();
    } catch (const EHxError&) {
        // An unsupported algorithm must raise the general Exception, so EHxError is caught first
        // and counted as a failure.
        FAIL() << "not an EHxError";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TSsl3HandshakeMac.Create.\r\nInvalid HashAlg: 2");
    }
    EXPECT_THROW(TSsl3HandshakeMac::Create(haMD5, sha256.get(), TBytes()), EHxError);
    EXPECT_THROW(TSsl3HandshakeMac::Create(haMD5, nullptr, secret), EHxError);
}

TEST(HxSsl3HandshakeMac, HandshakeMacWrapsWithoutOwningOrResetting) {
    auto md5 = THash_MD5::Create();
    const TBytes msg = Message(13, 70), secret = Message(14, 48);
    // The first 30 bytes go in before the MAC exists; they must still count in its result.
    md5->Update(msg, 0, 30);
    {
        auto mac = TSsl3HandshakeMac::Create(haMD5, md5.get(), secret);
        EXPECT_EQ(mac->GetHashSize(), 16);
        mac->TransformFinalBlock(msg, 30, 40);
        auto ref = THash_MD5::Create();
        // The two passes written out for MD5: H(secret, 48 bytes of 5c, H(messages, secret, 48
        // bytes of 36)).
        const TBytes inner = ref->ComputeHash(Concat(Concat(msg, secret), TBytes(48, 0x36)));
        const TBytes want = ref->ComputeHash(Concat(Concat(secret, TBytes(48, 0x5C)), inner));
        EXPECT_EQ(mac->HashValue(), want);
        EXPECT_EQ(mac->KeyValue(), secret);
    }
    // The MAC is gone at this point, and the caller's hash must still be alive and work after
    // Initialize.
    md5->Initialize();
    EXPECT_EQ(md5->ComputeHash(msg), THash_MD5::Create()->ComputeHash(msg));
}

} // namespace
} // namespace tessaly
