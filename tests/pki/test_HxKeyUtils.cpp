// The utility classes: SSH blobs, RSA numbers, certificate handles and the
// tunnel-only storage utilities.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "pki/HxKeyUtils.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no error";
}

TEST(HxKeyUtils, SSHBlobsAndRSANumbers) {
    auto ec = THxKey::Create(TunnelInstance());
    ec->GenerateEC(secp256r1);
    const TBytes blob = THxKeyUtils::GetSSHBlob(*ec);
    auto copy = THxKey::Create(TunnelInstance());
    THxKeyUtils::SetSSHBlob(*copy, blob);
    EXPECT_TRUE(copy->IsEqual(ec.get()));
    EXPECT_EQ(ErrorOf([&] {
                  THxKeyUtils::SetSSHBlob(*copy, TBytes{0, 0, 0, 1, 'x'});
              }),
              "Invalid public key algorithm");

    // An EC key made an RSA public key from its two numbers: nothing of the curve stays.
    THxRSAData numbers;
    numbers.N = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(
        "C5062B58D8539C765E1E5DBAF14CF75DD56C2E13105FECFD1A930BBB5948FF328F126ABE779359CA59BCA752C308D281573B"
        "C6178B6C0FEF7DC445E4F826430437B9F9D790581DE5749C2CB9CB26D42B2FEE15B6B26F09C99670336423B86BC5BEC71113"
        "157BE2D944D7FF3EEBFFA28413181D7F4A0BBB9EF4B8A6A5C24D00CF",
        16));
    numbers.E = std::make_unique<TBigInteger>(TBigInteger::CreateFromString("010001", 16));
    THxKeyUtils::SetRSAData(*ec, std::move(numbers));
    EXPECT_EQ(ec->GetAlgorithm(), aaRSA);
    EXPECT_TRUE(ec->Ready());
    EXPECT_FALSE(ec->GetIsPrivate());
    EXPECT_EQ(ec->GetBitCount(), 1024);
    EXPECT_EQ(ec->ECData().Cryptography, nullptr);
    EXPECT_EQ(ec->ECData().PrivateKey, nullptr);
}

TEST(HxKeyUtils, SetHandleTwiceReleasesTheFirstHandleOnce) {
    int first = 1, second = 2;
    std::vector<void*> released;
    auto certificate = THxCertificate::Create(TunnelInstance());
    THxCertificateUtils::SetHandle(*certificate, &first, [&](void* h) { released.push_back(h); });
    THxCertificateUtils::SetHandle(*certificate, &second, [&](void* h) { released.push_back(h); });
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], &first);
    EXPECT_EQ(certificate->GetHandle(), &second);
    certificate.reset();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1], &second);
}

TEST(HxKeyUtils, StorageUtilsBelongToTheTunnelInstance) {
    THxMemoryStorage tunnel(nullptr, TunnelInstance());
    auto keys = tunnel.GetKeys();
    THxStorageUtils::Invalidate(tunnel);
    EXPECT_NE(tunnel.GetKeys(), keys);
    THxMemoryStorage road(nullptr, DatabaseRoadInstance());
    EXPECT_EQ(ErrorOf([&] { THxStorageUtils::Invalidate(road); }),
              "THxStorageUtils is not available on the database road instance");
}

} // namespace
} // namespace tessaly
