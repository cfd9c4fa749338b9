// The DER structures of RSA and DSA keys: our reading and writing of PKCS#1, the DSA
// sequences and the algorithm-identifier forms, against the files the openssl command
// writes (genpkey, pkey -traditional, rsa -RSAPublicKey_out, pkey -pubout) and reads.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "pki/HxASN1.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

// A fresh key read with one reader; false when the bytes are not its structure.
std::shared_ptr<THxKey> Read(const std::function<bool(THxKey&)>& reader) {
    // Runs the given reader on a new key. A refusal comes back as null, so callers follow with
    // ASSERT_TRUE before they touch the key, while an exception from the reader passes straight
    // through to the test. A reader that reports success must also leave the key ready.
    auto key = NewKey();
    if (!reader(*key))
        return nullptr;
    EXPECT_TRUE(key->Ready());
    return key;
}

TEST(HxKeyDER, IntegersArePositiveDER) {
    // 65537 is 02 03 01 00 01; a 2048-bit modulus takes 257 content octets.
    const TBytes pub = SharedRSA2048()->EncodePKCS1Key(true);
    const std::string hex = ToHex(pub.data(), pub.size());
    // The outer length 0x010a is 266: the modulus takes 4 header octets and 257 of content, and
    // the exponent takes 5 octets in all.
    EXPECT_EQ(hex.substr(0, 16), "3082010a02820101");
    // A 2048-bit modulus has its top bit set, so DER needs this zero octet in front of the 256
    // octets of value; without it the integer would read as negative.
    EXPECT_EQ(hex.substr(16, 2), "00");
    EXPECT_EQ(hex.substr(hex.size() - 10), "0203010001");
}

TEST(HxKeyDER, RSAPrimesExchangedAndWrongExponentsAreMended) {
    const THxRSAData& g = SharedRSA1024()->RSAData();
    // A private key written with P and Q exchanged (U = P^-1 mod Q) and wrong DP, DQ.
    auto odd = NewKey();
    {
        // g refers into the shared key that other tests use too, so each number is copied before d
        // is moved into the new key. DP and DQ are left unset, and the byte comparison further
        // down holds only if they are derived by the time the key is encoded.
        THxRSAData d;
        d.N = std::make_unique<TBigInteger>(*g.N);
        d.E = std::make_unique<TBigInteger>(*g.E);
        d.D = std::make_unique<TBigInteger>(*g.D);
        d.P = std::make_unique<TBigInteger>(*g.P);
        d.Q = std::make_unique<TBigInteger>(*g.Q);
        d.InverseQ = std::make_unique<TBigInteger>(*g.InverseQ);
        odd->SetRSAKey(std::move(d));
    }
    TBytes der = odd->EncodePKCS1Key(false);
    // The same key with P and Q exchanged (U, still Q^-1 mod P, is now P^-1 mod Q of
    // the file's order) and DP = DQ = 1.
    THxASN1Compiler asn;
    // The encoding is parsed into named values, some are replaced, and Build writes the structure
    // again. Lengths are recomputed this way, which matters because DP and DQ shrink to a single
    // octet.
    ASSERT_TRUE(asn.Parse(asn1_RSA_PRIVATE_KEY_PKCS1_DESC, der));
    asn.GetValueByName("P")->SetAsBigInteger(g.Q->GetBytes());
    asn.GetValueByName("Q")->SetAsBigInteger(g.P->GetBytes());
    asn.GetValueByName("DP")->SetAsBigInteger(TBytes{1});
    asn.GetValueByName("DQ")->SetAsBigInteger(TBytes{1});
    const TBytes swapped = asn.Build();
    auto key = Read([&](THxKey& k) { return k.DecodePKCS1Key(swapped, aaRSA, false); });
    ASSERT_TRUE(key);
    // U tells which order the file uses. With P = 11, Q = 7 and U = 8, 7 * 8 = 56 is 1 mod 11.
    // Exchanged, the file says P = 7, Q = 11, and 11 * 8 = 88 is 4 mod 7, so U does not fit as
    // Q^-1 mod P, but it does fit as P^-1 mod Q. The reader has to restore the first order and
    // recompute DP, so encoding gives the original bytes again.
    EXPECT_TRUE(key->RSAData().P->IsEqual(*g.P));
    EXPECT_TRUE(key->RSAData().DP->IsEqual(*g.DP));
    EXPECT_EQ(key->EncodePKCS1Key(false), der);

    // asn still holds the exchanged primes. A U of 5 is meant to fit neither order, so nothing can
    // be mended; the structure itself is well formed, and the reader throws instead of returning
    // false.
    asn.GetValueByName("U")->SetAsBigInteger(TBytes{5});
    const TBytes broken = asn.Build();
    auto target = NewKey();
    EXPECT_THROW(target->DecodePKCS1Key(broken, aaRSA, false), EHxError);
}

TEST(HxKeyDER, DSAPrivateKeyWhoseYIsNotItsXIsBroken) {
    auto dsa = SharedDSA1024();
    const TBytes der = dsa->EncodePKCS1Key(false);
    auto key = Read([&](THxKey& k) { return k.DecodePKCS1Key(der, aaDSA, false); });
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->IsEqual(dsa.get()));
    EXPECT_EQ(key->EncodePKCS1Key(false), der);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_DSA_PRIVATE_KEY_PKCS1_DESC, der));
    // Y + 1 is still a valid integer in a valid sequence, so parsing succeeds and only a check of
    // Y against X and the domain parameters can notice it.
    asn.GetValueByName("Y")->SetAsBigInteger(dsa->DSAData().Y->AddInt64(1).GetBytes());
    const TBytes wrongY = asn.Build();
    auto target = NewKey();
    try {
        target->DecodePKCS1Key(wrongY, aaDSA, false);
        ADD_FAILURE() << "a DSA key with a foreign Y was read";
    } catch (const EHxError& e) {
        // The error code is compared as well, so an exception raised for some other reason does
        // not pass. The target must stay without a key after the throw.
        EXPECT_EQ(e.ErrorCode(), seBrokenKey);
    }
    EXPECT_FALSE(target->Ready());
}

TEST(HxKeyDER, MismatchesAreNoKey) {
    const TBytes rsaPublic = SharedRSA1024()->EncodePKCS1Key(true);
    // One key object takes all the refused inputs in turn, so the Ready check after them shows
    // that none of them left key material behind.
    auto key = NewKey();
    // The RSA public form is a sequence of just two integers, modulus and exponent. It lacks the
    // numbers of a DSA key and of an RSA private key, and it has no algorithm identifier around it
    // as the form read by DecodeOpenSSLKey does.
    EXPECT_FALSE(key->DecodePKCS1Key(rsaPublic, aaDSA, true));
    EXPECT_FALSE(key->DecodePKCS1Key(rsaPublic, aaRSA, false));
    EXPECT_FALSE(key->DecodeOpenSSLKey(rsaPublic, true));
    // Cut short: the sequence announces 3 content octets but only 2 follow, and the integer inside
    // announces 1 octet that is absent.
    EXPECT_FALSE(key->DecodePKCS1Key(TBytes{0x30, 0x03, 0x02, 0x01}, aaRSA, true));
    EXPECT_FALSE(key->Ready());
    // Unlike the readers above, this one reports unusable input by throwing, not by returning
    // false.
    EXPECT_THROW(key->DecodeCertificateDSAKey(TBytes{0x02, 0x01, 0x05}, TBytes()), EHxError);
}

TEST(HxKeyDER, OpenSSLFilesReadAndWrittenBack) {
    TScratchDir dir;
    int status = 0;
    for (const char* algorithm : {"RSA -pkeyopt rsa_keygen_bits:1024", "DSA"}) {
        SCOPED_TRACE(algorithm);
        // The first letter selects the branch; the rest of the string serves only as the trace
        // label, since the commands are spelled out below.
        const bool rsa = algorithm[0] == 'R';
        std::string gen;
        if (rsa) {
            gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + (dir / "key.pem");
        } else {
            // DSA keys are made in two steps, because the domain parameters must exist before a
            // key can be drawn from them. If this step fails, the next command has no parameter
            // file and its status shows it.
            Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                  (dir / "param.pem"));
            gen = "openssl genpkey -paramfile " + (dir / "param.pem") + " -out " + (dir / "key.pem");
        }
        Shell(gen, &status);
        ASSERT_EQ(status, 0);
        const std::string key = dir / "key.pem";
        Shell("openssl pkey -in " + key + " -traditional -outform DER -out " + (dir / "trad.der"));
        Shell("openssl pkey -in " + key + " -pubout -outform DER -out " + (dir / "spki.der"));
        const THxAsymmetricAlgorithm a = rsa ? aaRSA : aaDSA;
        const TBytes trad = ReadBytes(dir / "trad.der");
        auto priv = Read([&](THxKey& k) { return k.DecodePKCS1Key(trad, a, false); });
        ASSERT_TRUE(priv);
        EXPECT_TRUE(priv->GetIsPrivate());
        // Written back byte for byte; the public half read by openssl.
        EXPECT_EQ(priv->EncodePKCS1Key(false), trad);
        auto spki = Read([&](THxKey& k) { return k.DecodeOpenSSLKey(ReadBytes(dir / "spki.der"), true); });
        ASSERT_TRUE(spki);
        EXPECT_EQ(spki->GetAlgorithm(), a);
        // A key holding only the public half counts as equal to the private key it belongs to.
        EXPECT_TRUE(spki->IsEqual(priv.get()));
        if (rsa) {
            Shell("openssl rsa -in " + key + " -RSAPublicKey_out -outform DER -out " +
                  (dir / "pkcs1pub.der"));
            EXPECT_EQ(priv->EncodePKCS1Key(true), ReadBytes(dir / "pkcs1pub.der"));
            auto pub = Read(
                [&](THxKey& k) { return k.DecodePKCS1Key(ReadBytes(dir / "pkcs1pub.der"), aaRSA, true); });
            ASSERT_TRUE(pub);
            EXPECT_TRUE(pub->IsEqual(priv.get()));
        } else {
            // A signature of ours checks with openssl.
            const TBytes data{1, 2, 3};
            WriteBytes(dir / "data.bin", data);
            // The signature is r followed by s in equal halves, with no DER around them, so the
            // midpoint separates the two numbers. openssl expects a sequence of two integers,
            // which is built below.
            const TBytes rs = priv->SignData(data, haSHA2_256, THxPaddingMode::pmPKCS1);
            const size_t half = rs.size() / 2;
            // DER of (r, s) for openssl.
            auto integer = [](TBytes v) {
                // Drops leading zeros that DER forbids but keeps one that guards a set top bit: 00
                // 00 7f becomes 7f, while 00 00 80 stops at 00 80. The size test leaves a lone
                // zero in place and keeps v[1] in range. The input needs at least one octet.
                while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
                    v.erase(v.begin());
                // Covers a value that arrives with its top bit set and no zero before it: 80
                // becomes 00 80.
                if (v[0] & 0x80)
                    v.insert(v.begin(), 0);
                // A single length octet is enough below 128. With r and s of 20 octets each, an
                // integer takes at most 2 + 21 = 23 octets and the body at most 46.
                TBytes out{0x02, uint8_t(v.size())};
                out.insert(out.end(), v.begin(), v.end());
                return out;
            };
            TBytes body = integer(TBytes(rs.begin(), rs.begin() + long(half)));
            const TBytes s = integer(TBytes(rs.begin() + long(half), rs.end()));
            body.insert(body.end(), s.begin(), s.end());
            TBytes sig{0x30, uint8_t(body.size())};
            sig.insert(sig.end(), body.begin(), body.end());
            WriteBytes(dir / "sig.bin", sig);
            const std::string out =
                Shell("openssl dgst -sha256 -verify " + (dir / "spki.der") + " -keyform DER -signature " +
                      (dir / "sig.bin") + " " + (dir / "data.bin"));
            EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
        }
        // Our public structure through openssl and back.
        WriteBytes(dir / "ours.der", priv->EncodePKCS1Key(false));
        // The file written above holds the private form, which the check needs in order to test
        // the primes and exponents against each other.
        const std::string text = Shell(std::string("openssl ") + (rsa ? "rsa" : "dsa") + " -inform DER -in " +
                                       (dir / "ours.der") + " -check -noout");
        if (rsa) {
            EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
        }
    }
}

TEST(HxKeyDER, PKCS8FromOpenSSLReadAndWrittenBack) {
    TScratchDir dir;
    struct TCase {
        const char* GenArgs;
        THxAsymmetricAlgorithm Algorithm;
    };
    for (const TCase c :
         {TCase{"-algorithm RSA -pkeyopt rsa_keygen_bits:1024", aaRSA},
          TCase{"-algorithm EC -pkeyopt ec_paramgen_curve:secp384r1", aaEC},
          TCase{"-algorithm EC -pkeyopt ec_paramgen_curve:sect163k1", aaEC}, TCase{"-algorithm X25519", aaEC},
          TCase{"-algorithm ED25519", aaEC}, TCase{"dsa", aaDSA}}) {
        SCOPED_TRACE(c.GenArgs);
        const std::string pem = dir / "k.pem";
        int status = 0;
        // The DSA case does not use GenArgs as arguments; its text is only a trace label, because
        // the key again comes from a parameter file.
        if (c.Algorithm == aaDSA) {
            Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                  (dir / "param.pem"));
            Shell("openssl genpkey -paramfile " + (dir / "param.pem") + " -out " + pem, &status);
        } else {
            Shell(std::string("openssl genpkey ") + c.GenArgs + " -out " + pem, &status);
        }
        ASSERT_EQ(status, 0);
        // Without encryption the output is the bare PKCS#8 structure in DER, the reference for the
        // byte comparisons below.
        Shell("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " + (dir / "p8.der"));
        const TBytes p8 = ReadBytes(dir / "p8.der");
        auto key = NewKey();
        ASSERT_TRUE(key->DecodePKCS8Key(p8));
        EXPECT_EQ(key->GetAlgorithm(), c.Algorithm);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(key->EncodePKCS8Key(), p8);
        // Encrypted by openssl under several schemes: the right password reads the same
        // key, a wrong one gives none.
        for (const char* scheme :
             {"-v2 aes-256-cbc -v2prf hmacWithSHA256", "-v2 aes-128-cbc -v2prf hmacWithSHA256",
              "-v2 des3 -v2prf hmacWithSHA1", "-v1 PBE-SHA1-3DES"}) {
            SCOPED_TRACE(scheme);
            // The decoder is not told the scheme and must find it in the file: the -v2 forms are
            // PBES2 with differing ciphers and PRFs, the -v1 form is the older password-based
            // kind. The low iteration count keeps the loop quick.
            Shell("openssl pkcs8 -topk8 -in " + pem + " -outform DER -passout pass:secret -iter 1000 " +
                      scheme + " -out " + (dir / "enc.der"),
                  &status);
            ASSERT_EQ(status, 0);
            const TBytes enc = ReadBytes(dir / "enc.der");
            auto decrypted = NewKey();
            ASSERT_TRUE(decrypted->DecodeEncryptedPKCS8Key(enc, "secret"));
            EXPECT_TRUE(decrypted->IsEqual(key.get()));
            auto wrong = NewKey();
            // The wrong password differs only in the case of one letter. The failure must carry
            // the passphrase message, so a caller can tell it from a damaged file.
            const TFailure f = FailureOf([&] { wrong->DecodeEncryptedPKCS8Key(enc, "Secret"); });
            EXPECT_EQ(f.Message, HxKeyConsts::SWrongPassphrase);
            EXPECT_FALSE(wrong->Ready());
        }
        // Ours, read by openssl with the password: the same PKCS#8 (every cipher for the
        // first key; 10,000 iterations each are the slow part).
        std::vector<THxSymmetricAlgorithm> ciphers = {saAES256_cbc};
        if (c.Algorithm == aaRSA)
            ciphers = {saAES256_cbc, saAES192_cbc, saAES128_cbc, saTripleDES_cbc};
        for (const THxSymmetricAlgorithm cipher : ciphers) {
            WriteBytes(dir / "ours.der", key->EncodeEncryptedPKCS8Key("pass word", cipher));
            // The password contains a blank, so the shell needs the quotes to pass it as one
            // argument.
            Shell("openssl pkcs8 -inform DER -in " + (dir / "ours.der") + " -passin 'pass:pass word' -out " +
                      (dir / "back.pem"),
                  &status);
            EXPECT_EQ(status, 0) << int(cipher);
            // Our encryption uses fresh random values, so the encrypted files cannot be compared.
            // The decrypted key is turned back into plain DER and compared with the reference
            // instead.
            Shell("openssl pkcs8 -topk8 -nocrypt -in " + (dir / "back.pem") + " -outform DER -out " +
                  (dir / "back.der"));
            EXPECT_EQ(ReadBytes(dir / "back.der"), p8) << int(cipher);
        }
    }
}

TEST(HxKeyDER, EncryptedPKCS8Layout) {
    auto key = SharedRSA1024();
    const TBytes enc = key->EncodeEncryptedPKCS8Key("pw", saAES256_cbc);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, enc));
    // Salt and IV are 16 octets for AES; the IV has to match the cipher's block size. KeyLength is
    // counted in octets, so 256 bits give 32.
    EXPECT_EQ(asn.GetValueByName("Salt")->GetAsBytes().size(), 16u);
    EXPECT_EQ(asn.GetValueByName("IV")->GetAsBytes().size(), 16u);
    EXPECT_EQ(asn.GetValueByName("Iters")->GetAsInteger(), 10000);
    EXPECT_EQ(asn.GetValueByName("KeyLength")->GetAsInteger(), 32);
    EXPECT_EQ(asn.GetValueByName("PrfAlgorithm")->GetAsOId(), "1.2.840.113549.2.9");
    EXPECT_EQ(asn.GetValueByName("Algo")->GetAsOId(), "2.16.840.1.101.3.4.1.42");
    EXPECT_NE(key->EncodeEncryptedPKCS8Key("pw", saAES256_cbc), enc); // fresh salt and IV
    auto back = NewKey();
    ASSERT_TRUE(back->DecodeEncryptedPKCS8Key(enc, "pw"));
    EXPECT_TRUE(back->IsEqual(key.get()));
    const TBytes des = key->EncodeEncryptedPKCS8Key("pw", saTripleDES_cbc);
    // The same compiler object is parsed again, so the values read from here on are those of the
    // triple DES file. The salt is shorter here and the cipher identifier follows the argument.
    ASSERT_TRUE(asn.Parse(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, des));
    EXPECT_EQ(asn.GetValueByName("Salt")->GetAsBytes().size(), 8u);
    EXPECT_EQ(asn.GetValueByName("Algo")->GetAsOId(), "1.2.840.113549.3.7");
    try {
        // A counter-mode cipher is refused with an exception before any encoding is returned.
        key->EncodeEncryptedPKCS8Key("pw", saAES128_ctr);
        ADD_FAILURE() << "a cipher without PBES2 identifier was taken";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seCipherNotSupported);
    }
}

// The two PBES2 templates carry RFC 8018's optional key length and PRF after the salt
// and iteration count; the rest of each text is the catalogue's as it stands.
TEST(HxKeyDER, PBES2TemplatesNameKeyLengthAndPRF) {
    // The comparison is exact, down to the two blanks after KeyDerivationFunc. The quoted names
    // are the ones GetValueByName looks up in the layout test, so renaming one breaks those
    // lookups. OPTIONAL lets files that omit the key length or the PRF still match.
    EXPECT_STREQ(
        ASN1Templates[asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC],
        "SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.5.13),\"Parameters\" SEQ "
        "{\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, "
        "\"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID, \"PrfParameters\" "
        "OPTIONAL ANY}}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}},\"EncryptedData\" "
        "OCTSTR}");
    // This is the inner Parameters sequence of the template above on its own, without the scheme
    // identifier and the encrypted data, so a change to one text has to be made in the other too.
    EXPECT_STREQ(
        ASN1Templates[asn1_PBES2_PARAMS_DESC],
        "SEQ {\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, "
        "\"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID, \"PrfParameters\" "
        "OPTIONAL ANY}}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}");
}

} // namespace
} // namespace tessaly
