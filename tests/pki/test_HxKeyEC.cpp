// EC keys in DER against the openssl command: SEC 1 private keys and SubjectPublicKeyInfo
// of named curves (prime and binary), explicit parameters, X25519 and Ed25519.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "pki/HxASN1.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
namespace fs = std::filesystem;

std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TTempDir {
    fs::path Path;
    TTempDir() {
        char tmpl[] = "/tmp/tessaly_ec_der_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TTempDir() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string operator/(const std::string& name) const { return (Path / name).string(); }
};

int HxErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EHxError& e) {
        return int(e.ErrorCode());
    }
    return -1;
}

TEST(HxKeyEC, NamedCurvesReadAndWriteBackAsOpenSSL) {
    TTempDir dir;
    struct TCase {
        const char* OpenSSLName;
        THxECName Curve;
    };
    for (const TCase c :
         {TCase{"prime256v1", secp256r1}, TCase{"secp384r1", secp384r1}, TCase{"secp521r1", secp521r1},
          TCase{"secp256k1", secp256k1}, TCase{"sect163k1", sect163k1}}) {
        SCOPED_TRACE(c.OpenSSLName);
        const std::string pem = dir / "k.pem";
        int status = 0;
        RunCommand(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.OpenSSLName +
                       " -out " + pem,
                   &status);
        ASSERT_EQ(status, 0);
        RunCommand("openssl pkey -in " + pem + " -traditional -outform DER -out " + (dir / "sec1.der"));
        RunCommand("openssl pkey -in " + pem + " -pubout -outform DER -out " + (dir / "spki.der"));
        RunCommand("openssl ec -in " + pem + " -param_enc explicit -outform DER -out " +
                   (dir / "explicit.der"));
        RunCommand("openssl ec -in " + pem + " -param_enc explicit -pubout -outform DER -out " +
                   (dir / "explicit_pub.der"));
        const TBytes sec1 = ReadFile(dir / "sec1.der"), spki = ReadFile(dir / "spki.der");
        auto priv = NewKey();
        ASSERT_TRUE(priv->DecodePKCS1Key(sec1, aaEC, false));
        EXPECT_EQ(priv->GetECName(), c.Curve);
        EXPECT_TRUE(priv->GetIsPrivate());
        EXPECT_EQ(priv->EncodePKCS1Key(false), sec1);
        EXPECT_EQ(priv->EncodePKCS1Key(true), spki);
        auto pub = NewKey();
        ASSERT_TRUE(pub->DecodePKCS1Key(spki, aaEC, true));
        EXPECT_TRUE(pub->IsEqual(priv.get()));
        // Explicit parameters of a table curve read as that curve.
        for (const char* file : {"explicit.der", "explicit_pub.der"}) {
            auto key = NewKey();
            ASSERT_TRUE(key->DecodePKCS1Key(ReadFile(dir / file), aaEC, file[8] == '_')) << file;
            EXPECT_EQ(key->GetECName(), c.Curve);
            EXPECT_TRUE(key->IsEqual(priv.get()));
        }
    }
}

TEST(HxKeyEC, ExplicitParametersOfNoTableCurveAreRefused) {
    TTempDir dir;
    RunCommand("openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out " + (dir / "p.der"));
    TBytes params = ReadFile(dir / "p.der");
    auto key = NewKey();
    key->DecodeECParameters(params);
    EXPECT_EQ(key->GetECName(), secp256r1);
    // Another order: the base point still decodes, but no row has this curve.
    const TBytes order = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    const auto at = std::search(params.begin(), params.end(), order.begin(), order.end());
    ASSERT_NE(at, params.end());
    *(at + 31) ^= 2;
    auto other = NewKey();
    EXPECT_EQ(HxErrorOf([&] { other->DecodeECParameters(params); }), int(seUnsupportedECParameters));
    EXPECT_EQ(HxErrorOf([&] { other->DecodeECParameters(TBytes()); }), int(seUnknownECParametersFormat));
    // A SEC 1 key without parameters, alone or with them beside it.
    auto gen = NewKey();
    gen->GenerateEC(secp256r1);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_EC_PRIVATE_KEY_DESC, gen->EncodePKCS1Key(false)));
    THxASN1Compiler bare;
    ASSERT_TRUE(bare.Prepare(asn1_EC_PRIVATE_KEY_DESC));
    bare.GetValueByName("Version")->SetAsInteger(1);
    bare.GetValueByName("PrivateKey")->SetAsBytes(asn.GetValueByName("PrivateKey")->GetAsBytes());
    const TBytes noParams = bare.Build();
    auto target = NewKey();
    EXPECT_EQ(HxErrorOf([&] { target->DecodeECPrivateKey(noParams, TBytes()); }),
              int(seUnknownECParametersFormat));
    auto withBeside = NewKey();
    ASSERT_TRUE(withBeside->DecodeECPrivateKey(noParams, ReadFile(dir / "p.der")));
    EXPECT_TRUE(withBeside->IsEqual(gen.get()));
}

TEST(HxKeyEC, X25519AndEd25519) {
    TTempDir dir;
    for (const char* algorithm : {"X25519", "ED25519"}) {
        SCOPED_TRACE(algorithm);
        const bool ed = algorithm[0] == 'E';
        const std::string pem = dir / "k.pem";
        RunCommand(std::string("openssl genpkey -algorithm ") + algorithm + " -out " + pem);
        RunCommand("openssl pkey -in " + pem + " -pubout -outform DER -out " + (dir / "spki.der"));
        RunCommand("openssl pkey -in " + pem + " -outform DER -out " + (dir / "p8.der"));
        const TBytes spki = ReadFile(dir / "spki.der"), p8 = ReadFile(dir / "p8.der");
        ASSERT_EQ(p8.size(), 48u);
        auto pub = NewKey();
        ASSERT_TRUE(pub->DecodePKCS1Key(spki, aaEC, true));
        // Written as openssl writes it: RFC 8410's identifier, no parameters.
        EXPECT_EQ(pub->EncodePKCS1Key(true), spki);
        // The private value of the PKCS#8 (its inner OCTET STRING) gives the same key.
        auto priv = NewKey();
        ASSERT_TRUE(priv->DecodeX25519PrivateKey(TBytes(p8.end() - 34, p8.end()), ed));
        EXPECT_TRUE(priv->IsEqual(pub.get()));
        EXPECT_EQ(priv->EncodePKCS1Key(true), spki);
        auto shortKey = NewKey();
        EXPECT_FALSE(shortKey->DecodeX25519PrivateKey(TBytes{0x04, 0x01, 0x00}, ed));
    }
    // The old identifier with ENUMERATED 2 still reads as Ed25519.
    auto key = NewKey();
    key->DecodeX25519Parameters(FromHex("0a0102"), false);
    EXPECT_EQ(dynamic_cast<const THxECCryptographyX25519&>(*key->ECData().Cryptography).PreHashType, phHash);
    EXPECT_EQ(HxErrorOf([&] { key->DecodeX25519Parameters(FromHex("0a0103"), false); }),
              int(seUnknownECParametersFormat));
}

} // namespace
} // namespace tessaly
