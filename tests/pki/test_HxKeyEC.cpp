// EC keys in DER against the openssl command: SEC 1 private keys and SubjectPublicKeyInfo
// of named curves (prime and binary), explicit parameters, X25519 and Ed25519.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "pki/HxASN1.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

int HxErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EHxError& e) {
        return int(e.ErrorCode());
    }
    return -1;
}

TEST(HxKeyEC, NamedCurvesReadAndWriteBackAsOpenSSL) {
    TScratchDir dir;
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
        Shell(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.OpenSSLName +
                  " -out " + pem,
              &status);
        ASSERT_EQ(status, 0);
        Shell("openssl pkey -in " + pem + " -traditional -outform DER -out " + (dir / "sec1.der"));
        Shell("openssl pkey -in " + pem + " -pubout -outform DER -out " + (dir / "spki.der"));
        Shell("openssl ec -in " + pem + " -param_enc explicit -outform DER -out " + (dir / "explicit.der"));
        Shell("openssl ec -in " + pem + " -param_enc explicit -pubout -outform DER -out " +
              (dir / "explicit_pub.der"));
        const TBytes sec1 = ReadBytes(dir / "sec1.der"), spki = ReadBytes(dir / "spki.der");
        auto priv = NewKey();
        ASSERT_TRUE(priv->DecodePKCS1Key(sec1, aaEC, false));
        EXPECT_EQ(priv->GetECName(), c.Curve);
        EXPECT_TRUE(priv->GetIsPrivate());
        EXPECT_EQ(priv->EncodePKCS1Key(false), sec1);
        EXPECT_EQ(priv->EncodePKCS1Key(true), spki);
        auto pub = NewKey();
        ASSERT_TRUE(pub->DecodePKCS1Key(spki, aaEC, true));
        EXPECT_TRUE(pub->IsEqual(priv.get()));
        // Explicit parameters of a table curve read as that curve and are written
        // explicit again. openssl pads A and B to the field size where we write their
        // shortest octets, so only curves whose A and B fill the field compare byte for
        // byte; openssl reads back every one of ours.
        const bool fullCoefficients = c.Curve == secp256r1 || c.Curve == secp384r1;
        for (const char* file : {"explicit.der", "explicit_pub.der"}) {
            SCOPED_TRACE(file);
            const bool isPublic = file[8] == '_';
            const TBytes theirs = ReadBytes(dir / file);
            auto key = NewKey();
            ASSERT_TRUE(key->DecodePKCS1Key(theirs, aaEC, isPublic));
            EXPECT_EQ(key->GetECName(), c.Curve);
            EXPECT_TRUE(key->IsEqual(priv.get()));
            const TBytes ours = key->EncodePKCS1Key(isPublic);
            if (fullCoefficients) {
                EXPECT_EQ(ours, theirs);
            }
            std::ofstream(dir / "ours.der", std::ios::binary)
                .write(reinterpret_cast<const char*>(ours.data()), long(ours.size()));
            const std::string out = Shell(std::string("openssl ec -inform DER -in ") + (dir / "ours.der") +
                                              (isPublic ? " -pubin -pubout" : "") +
                                              " -param_enc explicit -outform DER -out " + (dir / "back.der"),
                                          &status);
            ASSERT_EQ(status, 0) << out;
            auto back = NewKey();
            ASSERT_TRUE(back->DecodePKCS1Key(ReadBytes(dir / "back.der"), aaEC, isPublic));
            EXPECT_TRUE(back->IsEqual(priv.get()));
        }
    }
}

TEST(HxKeyEC, ExplicitParametersOfNoTableCurveAreRefused) {
    TScratchDir dir;
    Shell("openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out " + (dir / "p.der"));
    TBytes params = ReadBytes(dir / "p.der");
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
    ASSERT_TRUE(withBeside->DecodeECPrivateKey(noParams, ReadBytes(dir / "p.der")));
    EXPECT_TRUE(withBeside->IsEqual(gen.get()));
}

// The outer SEQUENCE of explicit parameters without its last `cut` octets.
TBytes CutSequence(const TBytes& der, size_t cut) {
    const size_t header = (der[1] & 0x80) != 0 ? 2 + (der[1] & 0x7F) : 2;
    TBytes content(der.begin() + long(header), der.end() - long(cut));
    TBytes out{0x30};
    if (content.size() < 128) {
        out.push_back(uint8_t(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(uint8_t(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Explicit parameters keep their form: an absent cofactor stays absent (0 is no
// cofactor), a seed is written back, a cofactor other than the curve's is another curve.
TEST(HxKeyEC, ExplicitParametersWrittenAsRead) {
    TScratchDir dir;
    Shell("openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out " + (dir / "p.der"));
    const TBytes params = ReadBytes(dir / "p.der");
    ASSERT_EQ(TBytes(params.end() - 3, params.end()), FromHex("020101"));
    auto key = NewKey();
    key->DecodeECParameters(params);
    EXPECT_EQ(key->EncodeECParameters(), params);

    const TBytes noCofactor = CutSequence(params, 3);
    auto bare = NewKey();
    bare->DecodeECParameters(noCofactor);
    EXPECT_EQ(bare->GetECName(), secp256r1);
    EXPECT_EQ(bare->EncodeECParameters(), noCofactor);

    TBytes otherCofactor = params;
    otherCofactor.back() = 2;
    EXPECT_EQ(HxErrorOf([&] { NewKey()->DecodeECParameters(otherCofactor); }),
              int(seUnsupportedECParameters));

    // A binary curve's pentanomial, k1 < k2 < k3, with A = B = 1 as single octets.
    Shell("openssl ecparam -name sect163k1 -param_enc explicit -outform DER -out " + (dir / "b.der"));
    auto binary = NewKey();
    binary->DecodeECParameters(ReadBytes(dir / "b.der"));
    EXPECT_EQ(binary->GetECName(), sect163k1);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_EC_DOMAIN_PARAMS_DESC, binary->EncodeECParameters()));
    THxLexemInfo* specified = asn.GetRoot()->GetSelected();
    ASSERT_NE(specified, nullptr);
    THxLexemInfo* two = specified->FindByName("FieldID")->FindByName("Params")->GetSelected();
    EXPECT_EQ(two->FindByName("M")->GetAsInteger(), 163);
    EXPECT_EQ(two->FindByName("Basis")->GetAsOId(), "1.2.840.10045.1.2.3.3");
    THxLexemInfo* terms = two->FindByName("Params")->GetSelected();
    EXPECT_EQ(terms->FindByName("k1")->GetAsInteger(), 3);
    EXPECT_EQ(terms->FindByName("k2")->GetAsInteger(), 6);
    EXPECT_EQ(terms->FindByName("k3")->GetAsInteger(), 7);
    EXPECT_EQ(specified->FindByName("Curve")->FindByName("A")->GetAsBytes(), TBytes{1});
    EXPECT_EQ(specified->FindByName("Cofactor")->GetAsInteger(), 2);
    // Keys of a curve named by its OID keep the OID.
    auto named = NewKey();
    named->GenerateEC(secp256k1);
    EXPECT_EQ(named->EncodeECParameters(), FromHex("06052b8104000a"));
}

TEST(HxKeyEC, X25519AndEd25519) {
    TScratchDir dir;
    for (const char* algorithm : {"X25519", "ED25519"}) {
        SCOPED_TRACE(algorithm);
        const bool ed = algorithm[0] == 'E';
        const std::string pem = dir / "k.pem";
        Shell(std::string("openssl genpkey -algorithm ") + algorithm + " -out " + pem);
        Shell("openssl pkey -in " + pem + " -pubout -outform DER -out " + (dir / "spki.der"));
        Shell("openssl pkey -in " + pem + " -outform DER -out " + (dir / "p8.der"));
        const TBytes spki = ReadBytes(dir / "spki.der"), p8 = ReadBytes(dir / "p8.der");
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
    // The ENUMERATED variant, and the private form of the row: an OpenSSH body.
    EXPECT_EQ(Ed25519Key(TBytes(32, 1))->EncodeX25519Parameters(), FromHex("0a0102"));
    auto x = NewKey();
    TBytes value = FromHex("0420");
    value.resize(34, 5);
    ASSERT_TRUE(x->DecodeX25519PrivateKey(value, false));
    EXPECT_EQ(x->EncodeX25519Parameters(), FromHex("0a0101"));
    EXPECT_EQ(HxErrorOf([&] { SharedRSA1024()->EncodeX25519Parameters(); }), int(seUnsupportedECParameters));
    const TBytes body = Ed25519Key(TBytes(32, 1))->EncodePKCS1Key(false);
    auto fromBody = NewKey();
    DecodeOpenSSHPrivateKey(*fromBody, body, "");
    EXPECT_TRUE(fromBody->IsEqual(Ed25519Key(TBytes(32, 1)).get()));
    // The old identifier with ENUMERATED 2 still reads as Ed25519.
    auto key = NewKey();
    key->DecodeX25519Parameters(FromHex("0a0102"), false);
    EXPECT_EQ(dynamic_cast<const THxECCryptographyX25519&>(*key->ECData().Cryptography).PreHashType, phHash);
    EXPECT_EQ(HxErrorOf([&] { key->DecodeX25519Parameters(FromHex("0a0103"), false); }),
              int(seUnknownECParametersFormat));
}

} // namespace
} // namespace tessaly
