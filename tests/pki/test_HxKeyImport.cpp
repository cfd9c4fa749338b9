// Key import through its front doors: the format found from the first line or the
// DER structure, what each kind of unusable input reports, the Microsoft key blob,
// and the files openssl, ssh-keygen and puttygen write, each read to the same key
// numbers and comment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxInstance.h"
#include "runtime/HxBase64.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

TFailure ImportFailure(const std::string& data, const std::string& password = "") {
    return FailureOf([&] { Imported(data, password); });
}

// The key openssl makes for a genpkey argument list, as a PKCS#8 PEM file.
std::string GenerateOpenSSLKey(const TScratchDir& dir, const std::string& name, const std::string& args) {
    const std::string file = dir / (name + ".pem");
    int status = 0;
    const std::string out = Shell("openssl genpkey " + args + " -out " + file, &status);
    EXPECT_EQ(status, 0) << out;
    return file;
}

std::string OneLineOf(THxKey& key) {
    return Exported(key, true, "", saAES256_cbc, kfDefault);
}

// ---------------------------------------------------------------- first-line detection

TEST(HxKeyImport, FirstLineDecidesTheFormat) {
    auto rsa = SharedRSA1024();
    const std::string pem = Exported(*rsa, false, "", saAES256_cbc, kfDefault);
    const std::string ssh2 = Exported(*rsa, true, "", saAES256_cbc, kfIETF, "c");
    const std::string oneLine = OneLineOf(*rsa);
    std::string comment;

    // Text before a BEGIN line is dropped, for PEM and SSH2 blocks alike.
    EXPECT_TRUE(Imported("notes about the key\r\nmore notes " + pem, "")->IsEqual(rsa.get()));
    EXPECT_TRUE(Imported("from the server:\n" + ssh2, "", &comment)->IsEqual(rsa.get()));
    EXPECT_EQ(comment, "c");

    // A one-line key is recognised whatever the letter case of its type.
    const std::string upper = "SSH-RSA " + BlobField(oneLine) + " my key\n";
    EXPECT_TRUE(Imported(upper, "", &comment)->IsEqual(rsa.get()));
    EXPECT_EQ(comment, "my key");

    // BEGIN lines are compared exactly: in small letters the text is no key.
    std::string lower = pem;
    lower.replace(0, 31, "-----begin rsa private key-----");
    const TFailure f = ImportFailure(lower);
    EXPECT_EQ(f.Code, seBrokenKey);
    EXPECT_EQ(f.Message, "Key is broken");
}

TEST(HxKeyImport, StreamEndsAndShortData) {
    auto key = NewKey();
    TBytesStream atEnd(ToBytes("whatever"));
    atEnd.SetPosition(8);
    TFailure f = FailureOf([&] { key->ImportFromStream(&atEnd, ""); });
    EXPECT_EQ(f.Code, seBrokenKey);
    EXPECT_EQ(f.Message, "Key is broken: Stream.Position = Stream.Size");

    TScratchDir dir;
    WriteText(dir / "empty", "");
    f = FailureOf([&] { key->ImportFromFile(dir / "empty", ""); });
    EXPECT_EQ(f.Message, "Key is broken: Stream.Position = Stream.Size");
    WriteText(dir / "three", "abc");
    f = FailureOf([&] { key->ImportFromFile(dir / "three", ""); });
    EXPECT_EQ(f.Code, seWrongDataFormat);
    EXPECT_EQ(f.Message, "Wrong data format");
    // Five bytes of no format: no key.
    EXPECT_EQ(ImportFailure("abcde").Code, seBrokenKey);
    EXPECT_THROW(key->ImportFromFile(dir / "missing", ""), EFOpenError);
}

TEST(HxKeyImport, StreamReadFromItsPosition) {
    auto rsa = SharedRSA1024();
    const TBytes der = ToBytes(Exported(*rsa, false, "", saAES256_cbc, kfDER));
    TBytes data = ToBytes("a header of another record");
    data.insert(data.end(), der.begin(), der.end());
    TBytesStream in(data);
    in.SetPosition(26);
    auto key = NewKey();
    key->ImportFromStream(&in, "");
    EXPECT_TRUE(key->IsEqual(rsa.get()));
    EXPECT_TRUE(key->GetIsPrivate());
}

TEST(HxKeyImport, FailedImportLeavesNoKey) {
    auto key = NewKey();
    key->Assign(SharedRSA1024().get());
    ASSERT_EQ(key->GetKeySize(), 128);
    EXPECT_THROW(key->ImportFromFile("/nonexistent/dir/key", ""), EFOpenError);
    TBytesStream in(ToBytes("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"));
    EXPECT_THROW(key->ImportFromStream(&in, ""), EHxError);
    EXPECT_FALSE(key->Ready());
    EXPECT_EQ(key->GetKeySize(), 0);
    EXPECT_EQ(key->GetBitCount(), 0);
}

// The protected item form of a file storage is the last resort: here a public key's
// plain payload (marker 1, not private, the SSH blob) under its SHA-1 digest.
TEST(HxKeyImport, StoredItemDataIsTheLastResort) {
    auto rsa = SharedRSA1024();
    TBytes payload{1, 0};
    const TBytes blob = rsa->ExportSSHPublicKeyBlob();
    payload.insert(payload.end(), blob.begin(), blob.end());
    const TBytes digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(payload);
    payload.insert(payload.end(), digest.begin(), digest.end());
    auto key = Imported("VQP2" + Text(TBase64::Encode(payload)), "");
    EXPECT_FALSE(key->GetIsPrivate());
    EXPECT_TRUE(key->IsEqual(rsa.get()));
    EXPECT_FALSE(key->Loading());
}

// ---------------------------------------------------------------- binary DER

TEST(HxKeyImport, BinaryDERIsFoundByItsStructure) {
    auto rsa = SharedRSA1024();
    auto dsa = SharedDSA1024();
    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    struct TCase {
        const char* Name;
        TBytes Data;
        THxKey* Expected;
        bool IsPrivate;
        THxAsymmetricAlgorithm Algorithm;
    };
    const std::vector<TCase> cases = {
        {"PKCS#1 RSA private", rsa->EncodePKCS1Key(false), rsa.get(), true, aaRSA},
        {"PKCS#1 RSA public", rsa->EncodePKCS1Key(true), rsa.get(), false, aaRSA},
        {"DSA private", dsa->EncodePKCS1Key(false), dsa.get(), true, aaDSA},
        {"PKCS#8 RSA", rsa->EncodePKCS8Key(), rsa.get(), true, aaRSA},
        {"PKCS#8 DSA", dsa->EncodePKCS8Key(), dsa.get(), true, aaDSA},
        {"SEC 1 EC private", ec->EncodePKCS1Key(false), ec.get(), true, aaEC},
        {"EC public-key info", ec->EncodePKCS1Key(true), ec.get(), false, aaEC},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto key = Imported(Text(c.Data), "");
        EXPECT_TRUE(key->IsEqual(c.Expected));
        EXPECT_EQ(key->GetIsPrivate(), c.IsPrivate);
        THxAsymmetricAlgorithm algorithm = aaDSA;
        bool isPublic = true;
        if (c.Name != std::string("PKCS#8 RSA") && c.Name != std::string("PKCS#8 DSA")) {
            ASSERT_TRUE(THxKey::DetectDERKeyType(c.Data, algorithm, isPublic));
            EXPECT_EQ(algorithm, c.Algorithm);
            EXPECT_EQ(isPublic, !c.IsPrivate);
        }
    }
}

// The public-key info of RSA and DSA keys has the shape of an EC one: its algorithm
// OID, not the shape, says which key it holds.
TEST(HxKeyImport, RSAAndDSAPublicKeyInfoInDER) {
    if (!HavePeers())
        GTEST_SKIP() << "openssl not installed";
    TScratchDir dir;
    const std::string rsaFile =
        GenerateOpenSSLKey(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + (dir / "p.pem"));
    const std::string dsaFile = GenerateOpenSSLKey(dir, "dsa", "-paramfile " + (dir / "p.pem"));
    for (const auto& [file, algorithm] : {std::pair{rsaFile, aaRSA}, std::pair{dsaFile, aaDSA}}) {
        SCOPED_TRACE(file);
        auto expected = NewKey();
        expected->ImportFromFile(file, "");
        Shell("openssl pkey -in " + file + " -pubout -outform DER -out " + (dir / "spki.der"));
        const TBytes spki = ReadBytes(dir / "spki.der");
        THxAsymmetricAlgorithm found = aaEC;
        bool isPublic = false;
        ASSERT_TRUE(THxKey::DetectDERKeyType(spki, found, isPublic));
        EXPECT_EQ(found, algorithm);
        EXPECT_TRUE(isPublic);
        auto key = NewKey();
        key->ImportFromFile(dir / "spki.der", "");
        EXPECT_EQ(key->GetAlgorithm(), algorithm);
        EXPECT_FALSE(key->GetIsPrivate());
        EXPECT_TRUE(key->IsEqual(expected.get()));
    }
}

// ---------------------------------------------------------------- Microsoft key blob

TBytes LittleEndian(const TBigInteger& value, size_t length) {
    TBytes big = value.GetBytes();
    TBytes out(length, 0);
    for (size_t i = 0; i < big.size() && i < length; ++i)
        out[i] = big[big.size() - 1 - i];
    return out;
}

void PutUInt32LE(TBytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// A PRIVATEKEYBLOB of an RSA key, its two CRT exponents written as zero.
TBytes RSAPrivateBlob(const THxKey& key, uint8_t type = 7, uint32_t magic = 0x32415352) {
    const THxRSAData& d = key.RSAData();
    const uint32_t bits = uint32_t(d.N->BitCount());
    TBytes blob{type, 2, 0, 0};
    PutUInt32LE(blob, 0xA400);
    PutUInt32LE(blob, magic);
    PutUInt32LE(blob, bits);
    PutUInt32LE(blob, uint32_t(d.E->ToInt64()));
    for (const auto& [value, length] :
         {std::pair{d.N.get(), bits / 8}, std::pair{d.P.get(), bits / 16}, std::pair{d.Q.get(), bits / 16},
          std::pair<TBigInteger*, uint32_t>{nullptr, bits / 16},
          std::pair<TBigInteger*, uint32_t>{nullptr, bits / 16}, std::pair{d.InverseQ.get(), bits / 16},
          std::pair{d.D.get(), bits / 8}}) {
        const TBytes field = value != nullptr ? LittleEndian(*value, length) : TBytes(length, 0);
        blob.insert(blob.end(), field.begin(), field.end());
    }
    return blob;
}

TEST(HxKeyImport, MSKeyBlobEdges) {
    auto rsa = SharedRSA1024();
    auto key = NewKey();
    key->ImportFromData(RSAPrivateBlob(*rsa), kefPVK, aaRSA, false);
    EXPECT_TRUE(key->GetIsPrivate());
    EXPECT_TRUE(key->IsEqual(rsa.get()));
    EXPECT_TRUE(key->RSAData().DP->IsEqual(*rsa->RSAData().DP));
    EXPECT_TRUE(key->RSAData().DQ->IsEqual(*rsa->RSAData().DQ));

    struct TCase {
        const char* Name;
        TBytes Blob;
        THxErrorCode Code;
    };
    TBytes cut = RSAPrivateBlob(*rsa);
    cut.resize(cut.size() - 1);
    TBytes unknownAlgorithm = RSAPrivateBlob(*rsa);
    unknownAlgorithm[5] = 0x66;
    const TCase cases[] = {
        {"type 8", RSAPrivateBlob(*rsa, 8), seWrongDataFormat},
        {"type 7, magic RSA1", RSAPrivateBlob(*rsa, 7, 0x31415352), seBrokenKey},
        {"15 bytes", TBytes(15, 7), seBrokenKey},
        {"field past the end", cut, seInvalidInputArgs},
        {"unknown algorithm", unknownAlgorithm, seWrongDataFormat},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        key->Assign(rsa.get());
        EXPECT_EQ(FailureOf([&] { key->ImportFromMSBlob(c.Blob); }).Code, c.Code);
        EXPECT_FALSE(key->Ready());
    }
    EXPECT_EQ(FailureOf([&] {
                  key->ImportFromData(TBytes{1, 2}, THxKeyExFormat(9), aaRSA, false);
              }).Code,
              seWrongDataFormat);
}

// ---------------------------------------------------------------- peer files

// Every label and DER form openssl writes for one key reads to that key.
TEST(HxKeyImport, OpenSSLFilesOfEveryForm) {
    if (!HavePeers())
        GTEST_SKIP() << "openssl not installed";
    TScratchDir dir;
    Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
          "dsa_paramgen_q_bits:160 "
          "-out " +
          (dir / "dsap.pem"));
    struct TAlgorithm {
        const char* Name;
        std::string Args;
        bool Traditional; // has a PKCS#1 / SEC 1 form
        bool SSH;         // ssh-keygen reads it
    };
    const TAlgorithm algorithms[] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", true, true},
        {"dsa", "-paramfile " + (dir / "dsap.pem"), true, true},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", true, true},
        {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", true, true},
        {"ed25519", "-algorithm ED25519", false, false},
        {"x25519", "-algorithm X25519", false, false},
    };
    const char* const ciphers[] = {"-aes128", "-aes192", "-aes256", "-des3"};
    for (const TAlgorithm& a : algorithms) {
        SCOPED_TRACE(a.Name);
        const std::string pkcs8 = GenerateOpenSSLKey(dir, a.Name, a.Args);
        auto expected = NewKey();
        expected->ImportFromFile(pkcs8, "");
        ASSERT_TRUE(expected->GetIsPrivate());

        // The numbers as the peers see them: ssh-keygen's public line, or openssl's
        // public-key info byte for byte.
        if (a.SSH) {
            const std::string line = Shell("ssh-keygen -y -f " + pkcs8);
            EXPECT_EQ(BlobField(line), BlobField(OneLineOf(*expected)));
        }
        if (std::string(a.Name) != "rsa" && std::string(a.Name) != "dsa") {
            Shell("openssl pkey -in " + pkcs8 + " -pubout -outform DER -out " + (dir / "spki.der"));
            EXPECT_EQ(expected->EncodePKCS1Key(true), ReadBytes(dir / "spki.der"));
        }

        struct TForm {
            std::string Label;
            std::string Command; // openssl arguments after "-in <pkcs8>"
            std::string Password;
            bool IsPrivate;
        };
        std::vector<TForm> forms = {
            {"pkcs8 der", "pkey -outform DER", "", true},
            {"encrypted pkcs8", "pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw", "pw", true},
            {"encrypted pkcs8 sha1 prf", "pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout pass:pw",
             "pw", true},
            {"public key", "pkey -pubout", "", false},
            {"public key der", "pkey -pubout -outform DER", "", false},
        };
        if (a.Traditional) {
            forms.push_back({"traditional", "pkey -traditional", "", true});
            forms.push_back({"traditional der", "pkey -traditional -outform DER", "", true});
            for (const char* cipher : ciphers)
                forms.push_back({std::string("traditional ") + cipher,
                                 std::string("pkey -traditional -passout pass:pw ") + cipher, "pw", true});
        }
        if (std::string(a.Name) == "rsa")
            forms.push_back({"rsa public key", "rsa -RSAPublicKey_out", "", false});
        if (std::string(a.Name) == "p256") {
            forms.push_back({"explicit parameters", "ec -param_enc explicit", "", true});
            forms.push_back({"explicit public", "ec -param_enc explicit -pubout", "", false});
        }
        int n = 0;
        for (const TForm& form : forms) {
            SCOPED_TRACE(form.Label);
            const std::string file = dir / ("form" + std::to_string(n++));
            int status = 0;
            const std::string out =
                Shell("openssl " + form.Command + " -in " + pkcs8 + " -out " + file, &status);
            ASSERT_EQ(status, 0) << out;
            auto key = NewKey();
            std::string comment = "left over";
            key->ImportFromFile(file, form.Password, comment);
            EXPECT_EQ(comment, "");
            EXPECT_EQ(key->GetIsPrivate(), form.IsPrivate);
            EXPECT_TRUE(key->IsEqual(expected.get()));
            if (!form.Password.empty() && std::string(a.Name) == "rsa") {
                EXPECT_NE(FailureOf([&] { key->ImportFromFile(file, "wrong"); }).Code, seSuccess);
            }
        }

        // Microsoft key blobs of RSA and DSA keys, private and public.
        if (std::string(a.Name) == "rsa" || std::string(a.Name) == "dsa") {
            for (const bool isPublic : {false, true}) {
                int status = 0;
                const std::string out =
                    Shell(std::string("openssl ") + a.Name + " -in " + pkcs8 + " -outform MSBLOB" +
                              (isPublic ? " -pubout" : "") + " -out " + (dir / "blob"),
                          &status);
                ASSERT_EQ(status, 0) << out;
                auto key = NewKey();
                key->ImportFromData(ReadBytes(dir / "blob"), kefPVK, aaRSA, false);
                EXPECT_EQ(key->GetIsPrivate(), !isPublic);
                EXPECT_TRUE(key->IsEqual(expected.get()));
            }
        }
    }
}

// An "EC PARAMETERS" block may come before the key block, as ecparam -genkey writes it.
TEST(HxKeyImport, ECParametersBlockBeforeTheKey) {
    if (!HavePeers())
        GTEST_SKIP() << "openssl not installed";
    TScratchDir dir;
    int status = 0;
    const std::string text = Shell("openssl ecparam -name secp384r1 -genkey", &status);
    ASSERT_EQ(status, 0) << text;
    ASSERT_EQ(text.rfind("-----BEGIN EC PARAMETERS-----", 0), 0u);
    auto key = Imported(text, "");
    EXPECT_EQ(key->GetECName(), secp384r1);
    EXPECT_TRUE(key->GetIsPrivate());
    WriteText(dir / "ec.pem", text);
    fs::permissions(dir / "ec.pem", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(BlobField(Shell("ssh-keygen -y -f " + (dir / "ec.pem"))), BlobField(OneLineOf(*key)));
    // A blank line between the blocks: the key block must follow at once.
    std::string gap = text;
    gap.insert(gap.find("-----BEGIN EC PRIVATE KEY"), "\n");
    EXPECT_EQ(ImportFailure(gap).Code, seBrokenKey);
}

// ssh-keygen's private files (every key kind, plain and under each cipher), their
// public lines and the RFC 4716 and PEM forms of those.
TEST(HxKeyImport, SSHKeygenFiles) {
    if (!HavePeers())
        GTEST_SKIP() << "ssh-keygen not installed";
    struct TCase {
        const char* Type;
        const char* Cipher; // nullptr: no passphrase
    };
    const TCase cases[] = {
        {"rsa -b 2048", "aes128-ctr"},  {"dsa", "aes192-ctr"},     {"ecdsa -b 256", "aes256-ctr"},
        {"ecdsa -b 384", "aes256-cbc"}, {"ecdsa -b 521", nullptr}, {"ed25519", "aes128-ctr"},
        {"ed25519", "aes192-ctr"},      {"rsa -b 2048", nullptr},
    };
    TScratchDir dir;
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + (c.Cipher != nullptr ? c.Cipher : "plain"));
        const std::string file = dir / ("k" + std::to_string(n++));
        const std::string pass = c.Cipher != nullptr ? "pass phrase" : "";
        int status = 0;
        std::string out =
            Shell("ssh-keygen -q -C 'peer key' -t " + std::string(c.Type) + " -N '" + pass + "'" +
                      (c.Cipher != nullptr ? std::string(" -a 16 -Z ") + c.Cipher : "") + " -f " + file,
                  &status);
        ASSERT_EQ(status, 0) << out;
        std::string comment;
        auto pub = NewKey();
        pub->ImportFromFile(file + ".pub", "", comment);
        EXPECT_EQ(comment, "peer key");
        EXPECT_FALSE(pub->GetIsPrivate());
        EXPECT_EQ(OneLineOf(*pub).substr(0, OneLineOf(*pub).size() - 1) + "peer key\n",
                  ReadText(file + ".pub"));

        auto key = NewKey();
        {
            // The OpenSSH private format is read for every key type ssh-keygen writes.
            key->ImportFromFile(file, pass, comment);
            EXPECT_EQ(comment, "peer key");
            EXPECT_TRUE(key->GetIsPrivate());
            EXPECT_TRUE(key->IsEqual(pub.get()));
        }
        if (n == 1) {
            EXPECT_NE(FailureOf([&] { NewKey()->ImportFromFile(file, "wrong"); }).Code, seSuccess);
        }

        // The public key as ssh-keygen exports it: RFC 4716 (its comment quoted) and,
        // for RSA, the PEM forms.
        Shell("ssh-keygen -e -m RFC4716 -f " + file + ".pub > " + file + ".rfc");
        auto rfc = NewKey();
        rfc->ImportFromFile(file + ".rfc", "", comment);
        EXPECT_TRUE(rfc->IsEqual(pub.get()));
        EXPECT_EQ(comment.front(), '"');
        if (std::string(c.Type).rfind("rsa", 0) == 0 || std::string(c.Type).rfind("ecdsa", 0) == 0) {
            for (const char* form : {"PKCS8", "PEM"}) {
                Shell("ssh-keygen -e -m " + std::string(form) + " -f " + file + ".pub > " + file + ".pem");
                auto pem = NewKey();
                pem->ImportFromFile(file + ".pem", "");
                EXPECT_TRUE(pem->IsEqual(pub.get())) << form;
            }
        }
    }
}

// puttygen's files of ssh-keygen's keys: PuTTY v2 and v3, SSH2 encrypted private
// keys and SSH2 public blocks, each read to the OpenSSH file's key and comment.
TEST(HxKeyImport, PuttygenFiles) {
    if (!HavePeers())
        GTEST_SKIP() << "puttygen not installed";
    TScratchDir dir;
    WriteText(dir / "pass", "pass phrase\n");
    WriteText(dir / "empty", "\n");
    struct TCase {
        const char* Type;
        const char* Output; // puttygen -O
        const char* Params; // --ppk-param, or empty
        bool Passphrase;
        const char* Comment;
    };
    const TCase cases[] = {
        {"rsa -b 2048", "private", "version=2", true, "peer key"},
        {"rsa -b 2048", "private", "version=3,kdf=argon2id,memory=256,passes=2,parallelism=1", true,
         "peer key"},
        {"rsa -b 2048", "private-sshcom", "", true, "peer key"},
        {"rsa -b 2048", "private-sshcom", "", false, "peer key"},
        {"rsa -b 2048", "public", "", false, "\"peer key\""},
        {"dsa", "private-sshcom", "", true, "peer key"},
        {"dsa", "private", "version=3,kdf=argon2d,memory=128,passes=1,parallelism=2", true, "peer key"},
        {"ecdsa -b 384", "private", "version=2", false, "peer key"},
        {"ed25519", "private", "version=3,kdf=argon2i,memory=512,passes=1,parallelism=1", true, "peer key"},
        {"ed25519", "public", "", false, "\"peer key\""},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Output + " " + c.Params);
        const std::string file = dir / ("k" + std::to_string(n++));
        int status = 0;
        // DSA keys come as PEM: the OpenSSH private format of DSA is not read here.
        const std::string pem = std::string(c.Type) == "dsa" ? " -m PEM" : "";
        std::string out = Shell(
            "ssh-keygen -q -N '' -C 'peer key' -t " + std::string(c.Type) + pem + " -f " + file, &status);
        ASSERT_EQ(status, 0) << out;
        auto expected = NewKey();
        expected->ImportFromFile(file, "");
        const std::string params = *c.Params != 0 ? std::string(" --ppk-param ") + c.Params : "";
        out = Shell("puttygen " + file + " -C 'peer key' -O " + c.Output + params + " --new-passphrase " +
                        (c.Passphrase ? dir / "pass" : dir / "empty") + " -o " + file + ".out",
                    &status);
        ASSERT_EQ(status, 0) << out;
        auto key = NewKey();
        std::string comment;
        key->ImportFromFile(file + ".out", c.Passphrase ? "pass phrase" : "", comment);
        // The SSH2 private format carries its comment in a header puttygen fills.
        if (std::string(c.Output) != "private-sshcom") {
            EXPECT_EQ(comment, c.Comment);
        }
        EXPECT_EQ(key->GetIsPrivate(), std::string(c.Output) != "public");
        EXPECT_TRUE(key->IsEqual(expected.get()));
        if (c.Passphrase) {
            EXPECT_NE(FailureOf([&] { NewKey()->ImportFromFile(file + ".out", "wrong"); }).Code, seSuccess);
        }
    }
}

// The older password schemes of encrypted PKCS#8 (PBES1 and those of PKCS #12) as
// openssl writes them, its legacy provider giving the DES, RC2 and RC4 ones.
TEST(HxKeyImport, OlderPasswordSchemesFromOpenSSL) {
    if (!HavePeers())
        GTEST_SKIP() << "openssl not installed";
    TScratchDir dir;
    const std::string pkcs8 = GenerateOpenSSLKey(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    auto expected = NewKey();
    expected->ImportFromFile(pkcs8, "");
    int read = 0;
    for (const char* scheme : {"PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-MD5-DES", "PBE-SHA1-DES",
                               "PBE-MD5-RC2-64", "PBE-SHA1-RC2-40", "PBE-SHA1-RC2-128", "PBE-SHA1-RC4-128"}) {
        SCOPED_TRACE(scheme);
        const std::string file = dir / scheme;
        int status = 0;
        Shell("openssl pkcs8 -topk8 -in " + pkcs8 + " -v1 " + scheme + " -passout pass:pw -out " + file +
                  " -provider legacy -provider default",
              &status);
        if (status != 0)
            continue; // no legacy provider on this machine
        ++read;
        auto key = NewKey();
        key->ImportFromFile(file, "pw");
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_TRUE(key->IsEqual(expected.get()));
        EXPECT_EQ(FailureOf([&] { key->ImportFromFile(file, "wrong"); }).Code, seBrokenKey);
    }
    EXPECT_GE(read, 2);
}

// python3-cryptography's serialisations of every key kind read to the key of its plain
// PKCS#8 file, and it reads every form we write.
TEST(HxKeyImport, PythonCryptographyBothWays) {
    TScratchDir dir;
    const std::string script = testutil::VectorFile("../pki/peers", "key_serial_peer.py").string();
    int status = 0;
    const std::string listing = Shell("/usr/bin/python3 " + script + " write " + dir.Path.string(), &status);
    ASSERT_EQ(status, 0) << listing;
    std::istringstream lines(listing);
    int files = 0;
    for (std::string name, password, kind, reference; lines >> name >> password >> kind >> reference;) {
        SCOPED_TRACE(name);
        ++files;
        auto expected = NewKey();
        expected->ImportFromFile(dir / reference, "");
        auto key = NewKey();
        if (name.size() > 10 && name.substr(name.size() - 10) == ".p8enc.der") {
            // An enciphered PKCS#8 in DER is read by the import and by the PKCS#8 reader.
            EXPECT_EQ(FailureOf([&] { key->ImportFromFile(dir / name, password); }).Code, seSuccess);
            EXPECT_TRUE(key->IsEqual(expected.get()));
            key = NewKey();
            ASSERT_TRUE(key->DecodeEncryptedPKCS8Key(ReadBytes(dir / name), password));
            EXPECT_TRUE(key->IsEqual(expected.get()));
            continue;
        }
        const TFailure f =
            FailureOf([&] { key->ImportFromFile(dir / name, password == "-" ? "" : password); });
        ASSERT_EQ(f.Code, seSuccess) << f.Message;
        EXPECT_EQ(key->GetIsPrivate(), kind == "private");
        EXPECT_TRUE(key->IsEqual(expected.get()));
    }
    EXPECT_EQ(files, 70);

    struct TForm {
        const char* Name;
        bool PublicOnly;
        const char* Password;
        THxSymmetricAlgorithm Cipher;
        THxKeyFormat Format;
    };
    const TForm forms[] = {
        {"own PEM", false, "", saAES256_cbc, kfDefault},
        {"own PEM enciphered", false, "pw", saAES256_cbc, kfDefault},
        {"PKCS#8", false, "", saAES256_cbc, kfPKCS8},
        {"PKCS#8 DER", false, "", saAES256_cbc, kfDER},
        {"encrypted PKCS#8", false, "pw", saAES128_cbc, kfPKCS8enc},
        {"public PEM", true, "", saAES256_cbc, kfPKCS1},
        {"one line", true, "", saAES256_cbc, kfDefault},
    };
    auto p384 = NewKey();
    p384->GenerateEC(secp384r1);
    const std::vector<std::shared_ptr<THxKey>> keys = {SharedRSA1024(), SharedDSA1024(), p384,
                                                       Ed25519Key(TBytes(32, 3))};
    std::string args;
    std::vector<std::pair<std::shared_ptr<THxKey>, bool>> written;
    for (const auto& key : keys) {
        for (const TForm& f : forms) {
            const bool ed = key->GetECName() == x25519 && key->GetAlgorithm() == aaEC;
            // No public PEM form of DSA there; the x25519 row's private PEM is OpenSSH.
            if (key->GetAlgorithm() == aaDSA && f.Format == kfPKCS1)
                continue;
            if (ed && f.Format == kfDefault && !f.PublicOnly && *f.Password != 0)
                continue;
            const std::string file = dir / ("ours" + std::to_string(written.size()));
            key->ExportToFile(file, f.PublicOnly, f.Password, f.Cipher, f.Format, "");
            args += " '" + file + ":" + (*f.Password != 0 ? f.Password : "-") + "'";
            written.emplace_back(key, !f.PublicOnly);
        }
    }
    std::istringstream out(Shell("/usr/bin/python3 " + script + " read" + args, &status));
    ASSERT_EQ(status, 0);
    for (const auto& [key, isPrivate] : written) {
        std::string hex;
        ASSERT_TRUE(bool(std::getline(out, hex)));
        SCOPED_TRACE(hex);
        ASSERT_NE(hex.rfind("ERROR", 0), 0u);
        auto back = Imported(Text(testutil::FromHex(hex)), "");
        EXPECT_EQ(back->GetIsPrivate(), isPrivate);
        EXPECT_TRUE(back->IsEqual(key.get()));
    }
}

} // namespace
} // namespace tessaly
