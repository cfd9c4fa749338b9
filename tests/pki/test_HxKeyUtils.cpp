// The utility classes: keys as DER and key blobs against openssl's files, SSH blobs,
// RSA numbers, certificate handles and the tunnel-only storage utilities.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "pki/HxKeyUtils.h"
#include "pki/HxUser.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace keyfiletest;
namespace fs = std::filesystem;

// Sends files made by openssl, keys built in memory and a simple named client through the utility
// classes and checks the state they leave behind. Key files go through THxKeyUtils into a new
// THxKey and come out again as DER, which must match openssl's bytes. The storage tests expect the
// calls to work on the tunnel instance and to throw on the database road. This helper runs a chain
// of shell commands in parentheses, so that the redirection covers the whole chain; its fatal
// assertion ends the helper and not the test that called it.
void MustRun(const std::string& command) {
    ASSERT_EQ(system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
}

TEST(HxKeyUtils, KeysAsDERMatchOpensslFiles) {
    TScratchDir dir;
    const std::string d = dir.Path.string();
    // The RSA files below are all made from one rsa.pem. That lets a row import one file and
    // compare the export with another, and the && stops the chain at the first command that fails.
    MustRun("cd " + d +
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"
            " && openssl rsa -in rsa.pem -traditional -outform DER -out rsa.der"
            " && openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa_pub.der"
            " && openssl rsa -in rsa.pem -pubout -outform DER -out rsa_spki.der"
            " && openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa_p8.der"
            " && openssl rsa -in rsa.pem -outform MSBLOB -out rsa.blob"
            " && openssl rsa -in rsa.pem -pubout -outform MSBLOB -out rsa_pub.blob"
            " && openssl ecparam -name prime256v1 -genkey -noout -outform DER -out ec.der");
    // The export does not remember the format a key came in. A private RSA key comes out as
    // rsa.der whether it was read from that file, from PKCS #8 or from a blob, and a public one
    // comes out as rsa_pub.der.
    const struct {
        const char* File;
        THxKeyExFormat Format;
        THxAsymmetricAlgorithm Algorithm;
        bool PublicOnly;
        const char* Exported; // what ExportToBytes gives back
    } cases[] = {
        {"rsa.der", kefDefault, aaRSA, false, "rsa.der"},
        {"rsa_pub.der", kefDefault, aaRSA, true, "rsa_pub.der"},
        {"rsa_spki.der", kefOpenSSL, aaRSA, true, "rsa_pub.der"},
        {"rsa_p8.der", kefPKCS8, aaRSA, false, "rsa.der"},
        {"rsa.blob", kefPVK, aaRSA, false, "rsa.der"},
        {"rsa_pub.blob", kefPVK, aaRSA, true, "rsa_pub.der"},
        {"ec.der", kefDefault, aaEC, false, "ec.der"},
    };
    for (const auto& c : cases) {
        auto key = THxKey::Create(TunnelInstance());
        THxKeyUtils::ImportFromBytes(*key, ReadBytes(dir / c.File), c.Format, c.Algorithm, c.PublicOnly);
        EXPECT_TRUE(key->Ready()) << c.File;
        EXPECT_EQ(key->GetIsPrivate(), !c.PublicOnly) << c.File;
        EXPECT_EQ(THxKeyUtils::ExportToBytes(*key), ReadBytes(dir / c.Exported)) << c.File;
    }
    auto blob = THxKey::Create(TunnelInstance());
    // This call takes the blob without format, algorithm or public flag and must arrive at the
    // same key as the kefPVK row above.
    THxKeyUtils::ImportPVKData(*blob, ReadBytes(dir / "rsa.blob"));
    EXPECT_EQ(THxKeyUtils::ExportToBytes(*blob), ReadBytes(dir / "rsa.der"));
}

TEST(HxKeyUtils, DamagedDataLeavesABrokenKey) {
    TScratchDir dir;
    MustRun("cd " + dir.Path.string() +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out p8.der"
            " && openssl pkcs8 -topk8 -in p8.der -inform DER -passout pass:x -outform DER -out enc.der");
    TBytes damaged = ReadBytes(dir / "p8.der");
    // Five bytes fewer leave the outer DER length promising more than the data holds.
    damaged.resize(damaged.size() - 5);
    auto key = THxKey::Create(TunnelInstance());
    // The key starts out as a good one, so the test shows that a failed import also takes away
    // what was there before: Ready turns false instead of keeping the old key.
    key->GenerateEC(secp256r1);
    for (const TBytes& data : {damaged, ReadBytes(dir / "enc.der")}) {
        EXPECT_EQ(ErrorOf([&] { THxKeyUtils::ImportFromBytes(*key, data, kefPKCS8, aaEC, false); }),
                  "Key is broken");
        EXPECT_FALSE(key->Ready());
    }
    // An unknown format is told apart from bad data: the bytes are the same damaged ones as above,
    // but the message is about the format.
    EXPECT_EQ(ErrorOf([&] {
                  THxKeyUtils::ImportFromBytes(*key, damaged, static_cast<THxKeyExFormat>(9), aaEC, false);
              }),
              "Wrong data format");
    EXPECT_EQ(ErrorOf([&] { THxKeyUtils::ExportToBytes(*key); }), "Key is not ready");
}

TEST(HxKeyUtils, SSHBlobsAndRSANumbers) {
    auto ec = THxKey::Create(TunnelInstance());
    ec->GenerateEC(secp256r1);
    const TBytes blob = THxKeyUtils::GetSSHBlob(*ec);
    auto copy = THxKey::Create(TunnelInstance());
    THxKeyUtils::SetSSHBlob(*copy, blob);
    EXPECT_TRUE(copy->IsEqual(ec.get()));
    // The blob is a complete SSH string, a length of 1 and the letter x. The failure is therefore
    // about the algorithm name and not about a short read.
    EXPECT_EQ(ErrorOf([&] {
                  THxKeyUtils::SetSSHBlob(*copy, TBytes{0, 0, 0, 1, 'x'});
              }),
              "Invalid public key algorithm");

    // An EC key made an RSA public key from its two numbers: nothing of the curve stays.
    THxRSAData numbers;
    // The modulus starts with the hex digit C, so its top bit is set and the bit count below is
    // the full 1024.
    numbers.N = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(
        "C5062B58D8539C765E1E5DBAF14CF75DD56C2E13105FECFD1A930BBB5948FF328F126ABE779359CA59BCA752C308D281573B"
        "C6178B6C0FEF7DC445E4F826430437B9F9D790581DE5749C2CB9CB26D42B2FEE15B6B26F09C99670336423B86BC5BEC71113"
        "157BE2D944D7FF3EEBFFA28413181D7F4A0BBB9EF4B8A6A5C24D00CF",
        16));
    numbers.E = std::make_unique<TBigInteger>(TBigInteger::CreateFromString("010001", 16));
    // The structure carries N and E alone, so the key must end up public although it held a
    // private EC number a moment ago.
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
    // The callbacks hold a reference to the list of released handles. It is declared before the
    // certificate, so it still exists whenever the certificate lets go of a handle.
    THxCertificateUtils::SetHandle(*certificate, &first, [&](void* h) { released.push_back(h); });
    THxCertificateUtils::SetHandle(*certificate, &second, [&](void* h) { released.push_back(h); });
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], &first);
    EXPECT_EQ(certificate->GetHandle(), &second);
    // The second handle is released when the certificate goes, by the callback that came with it.
    certificate.reset();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1], &second);
}

TEST(HxKeyUtils, StorageUtilsBelongToTheTunnelInstance) {
    THxMemoryStorage tunnel(nullptr, TunnelInstance());
    // The list is fetched before the call, so that the comparison can tell a new list from the old
    // one.
    auto keys = tunnel.GetKeys();
    THxStorageUtils::Invalidate(tunnel);
    EXPECT_NE(tunnel.GetKeys(), keys);
    THxMemoryStorage road(nullptr, DatabaseRoadInstance());
    EXPECT_EQ(ErrorOf([&] { THxStorageUtils::Invalidate(road); }),
              "THxStorageUtils is not available on the database road instance");
}

// A client that only has a name; the checks' settings go nowhere.
class TNamedClient : public IHxSSHClientInfo {
public:
    explicit TNamedClient(std::string user) : FUser(std::move(user)) {}
    std::string GetUserName() const override { return FUser; }
    void SetDomain(const std::string&) override {}
    void SetOSAuthentication(bool) override {}
    void SetHomePath(const std::string&) override {}
    void SetChannelPermissions(THxSSHChannelPermissions) override {}
    void SetExtData(const std::string&) override {}

private:
    std::string FUser;
};

TEST(HxKeyUtils, StorageUtilsReachTheUserChecks) {
    THxMemoryStorage tunnel(nullptr, TunnelInstance());
    auto user = THxUser::Create(TunnelInstance());
    user->SetName("carol");
    user->SetAuthentications({uaPassword, uaPublicKey});
    user->SetPassword("pw");
    // The key comes from a fixed seed, so a seed of other bytes further down gives a key that is
    // surely different.
    auto key = keytest::Ed25519Key(TBytes(32, 5));
    user->SetKey(key.get());
    tunnel.GetUsers()->Add(user);
    TNamedClient carol("carol");
    // Accept comes in true: false would leave the decision to the storage's event.
    bool accept = true;
    THxStorageUtils::CheckUserPass(tunnel, &carol, "pw", accept);
    EXPECT_TRUE(accept);
    // Accept is still true from the check before, so the false can come from this call alone.
    // After a refusal it has to be set to true again before the next check.
    THxStorageUtils::CheckUserPass(tunnel, &carol, "px", accept);
    EXPECT_FALSE(accept);
    accept = true;
    THxStorageUtils::CheckUserKey(tunnel, &carol, key.get(), accept);
    EXPECT_TRUE(accept);
    accept = true;
    THxStorageUtils::CheckUserKey(tunnel, &carol, keytest::Ed25519Key(TBytes(32, 6)).get(), accept);
    EXPECT_FALSE(accept);

    THxMemoryStorage road(nullptr, DatabaseRoadInstance());
    EXPECT_EQ(ErrorOf([&] { THxStorageUtils::CheckUserPass(road, &carol, "pw", accept); }),
              "THxStorageUtils is not available on the database road instance");
    EXPECT_EQ(ErrorOf([&] { THxStorageUtils::CheckUserKey(road, &carol, key.get(), accept); }),
              "THxStorageUtils is not available on the database road instance");
}

} // namespace
} // namespace tessaly
