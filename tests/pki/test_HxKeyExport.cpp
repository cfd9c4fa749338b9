// Key export: the checks of each format and mode before anything is written, the
// layout of the blocks (widths, headers, continuation), every format read back by the
// import, and openssl, ssh-keygen and puttygen reading what we write.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "pki/HxInstance.h"
#include "runtime/HxBase64.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::shared_ptr<THxKey> PublicOf(THxKey& key) {
    auto pub = NewKey();
    pub->ImportSSHPublicKeyBlob(key.ExportSSHPublicKeyBlob());
    return pub;
}

std::shared_ptr<THxKey> SharedP256() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = NewKey();
        k->GenerateEC(secp256r1);
        return k;
    }();
    return key;
}

std::shared_ptr<THxKey> SharedEd25519() {
    static std::shared_ptr<THxKey> key =
        Ed25519Key(testutil::FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    return key;
}

// ---------------------------------------------------------------- checks

TEST(HxKeyExport, ChecksComeBeforeAnyOutput) {
    auto rsa = SharedRSA1024();
    auto pub = PublicOf(*rsa);
    struct TCase {
        const char* Name;
        THxKey* Key;
        bool PublicOnly;
        const char* Password;
        THxSymmetricAlgorithm Cipher;
        THxKeyFormat Format;
        const char* Comment;
        THxErrorCode Code;
        const char* Message;
    };
    auto empty = NewKey();
    auto ec = SharedP256();
    const TCase cases[] = {
        {"no data", empty.get(), true, "", saAES256_cbc, kfDefault, "", seKeyNotReady, "Key is not ready"},
        {"private of a public key", pub.get(), false, "", saAES256_cbc, kfDefault, "", seKeyNotPrivate,
         "Key not private"},
        {"public PKCS#8, password aside", rsa.get(), true, "pw", saAES256_cbc, kfPKCS8, "",
         seNotCompatibleFormatWithPublicKeyOnly, "KeyFormat is not compatible with the PublicKeyOnly mode"},
        {"public DER", rsa.get(), true, "", saAES256_cbc, kfDER, "", seNotCompatibleFormatWithPublicKeyOnly,
         nullptr},
        {"public encrypted PKCS#8", rsa.get(), true, "", saAES256_cbc, kfPKCS8enc, "",
         seNotCompatibleFormatWithPublicKeyOnly, nullptr},
        {"public with a password", rsa.get(), true, "pw", saAES256_cbc, kfDefault, "",
         seNotCompatibleFormatWithPassphrase, "KeyFormat does not support Passphrase"},
        {"DER with a password", rsa.get(), false, "pw", saAES256_cbc, kfDER, "",
         seNotCompatibleFormatWithPassphrase, nullptr},
        {"PKCS#8 with a password", rsa.get(), false, "pw", saAES256_cbc, kfPKCS8, "",
         seNotCompatibleFormatWithPassphrase, nullptr},
        {"private PKCS#8 with a comment", rsa.get(), false, "", saAES256_cbc, kfPKCS8, "c",
         seNotCompatibleFormatWithComment, "KeyFormat does not support Comments"},
        {"private PEM with a comment", rsa.get(), false, "", saAES256_cbc, kfDefault, "c",
         seNotCompatibleFormatWithComment, nullptr},
        {"private EC in SSH2", ec.get(), false, "", saTripleDES_cbc, kfIETF, "",
         seNotCompatibleFormatWithECKey, "Key format is not compatible with the Elliptic Curve key"},
        {"SSH2 under AES", rsa.get(), false, "pw", saAES256_cbc, kfIETF, "", seCipherNotSupported,
         "This cipher algorithm is not supported"},
        {"PEM under Blowfish", rsa.get(), false, "pw", saBlowfish_cbc, kfDefault, "", seCipherNotSupported,
         nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream out;
        const TFailure f = FailureOf(
            [&] { c.Key->ExportToStream(&out, c.PublicOnly, c.Password, c.Cipher, c.Format, c.Comment); });
        EXPECT_EQ(f.Code, c.Code);
        if (c.Message != nullptr) {
            EXPECT_EQ(f.Message, c.Message);
        }
        // Only a cipher the PEM encryption refuses comes after the BEGIN line.
        EXPECT_EQ(out.Size() == 0, std::string(c.Name) != "PEM under Blowfish");
    }
    EXPECT_EQ(FailureOf([&] { empty->ExportToData(); }).Code, seKeyNotReady);
}

// ---------------------------------------------------------------- layout

TEST(HxKeyExport, BlockLayout) {
    auto rsa = SharedRSA2048();
    const std::string blob = Text(TBase64::Encode(rsa->ExportSSHPublicKeyBlob()));
    EXPECT_EQ(Exported(*rsa, true, "", saAES256_cbc, kfDefault), "ssh-rsa " + blob + " \n");

    // PEM encryption headers come only with a password.
    std::vector<std::string> lines = LinesOf(Exported(*rsa, false, "pw", saAES128_cbc, kfDefault));
    EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
    EXPECT_EQ(lines[2].substr(0, 22), "DEK-Info: AES-128-CBC,");
    EXPECT_EQ(lines[2].size(), 22u + 32u);
    EXPECT_EQ(lines[3], "");
    lines = LinesOf(Exported(*rsa, false, "", saAES128_cbc, kfDefault));
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[1].find(':'), std::string::npos);

    // The Ed25519 body carries its own encryption: no PEM headers.
    const std::string ed = Exported(*SharedEd25519(), false, "pw", saAES256_ctr, kfDefault);
    lines = LinesOf(ed);
    EXPECT_EQ(lines[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(ed.find("Proc-Type"), std::string::npos);
    EXPECT_TRUE(Imported(ed, "pw")->IsEqual(SharedEd25519().get()));

    // Base64 lines of 64 characters, 70 in an SSH2 private block; the text ends with
    // the END line and one line feed.
    struct TWidth {
        std::string Text;
        size_t Width;
        const char* End;
    };
    const TWidth widths[] = {
        {Exported(*rsa, false, "", saAES256_cbc, kfPKCS8), 64, "-----END PRIVATE KEY-----\n"},
        {Exported(*rsa, false, "pw", saAES256_cbc, kfPKCS8enc), 64, "-----END ENCRYPTED PRIVATE KEY-----\n"},
        {Exported(*rsa, false, "", saAES256_cbc, kfIETF), 70, "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n"},
        {Exported(*rsa, true, "", saAES256_cbc, kfIETF), 64, "---- END SSH2 PUBLIC KEY ----\n"},
        {ed, 64, "-----END OPENSSH PRIVATE KEY-----\n"},
    };
    for (const TWidth& w : widths) {
        SCOPED_TRACE(w.End);
        ASSERT_GE(w.Text.size(), strlen(w.End));
        EXPECT_EQ(w.Text.substr(w.Text.size() - strlen(w.End)), w.End);
        EXPECT_EQ(w.Text.find('\r'), std::string::npos);
        lines = LinesOf(w.Text);
        ASSERT_GE(lines.size(), 4u);
        for (size_t i = 1; i + 2 < lines.size(); ++i)
            EXPECT_EQ(lines[i].size(), w.Width) << i;
        EXPECT_LE(lines[lines.size() - 2].size(), w.Width);
        EXPECT_GE(lines[lines.size() - 2].size(), 1u);
    }

    // A comment header wraps with backslashes; a header of exactly the width takes a
    // second line of one character.
    const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
    lines = LinesOf(Exported(*rsa, true, "", saAES256_cbc, kfIETF, hundred));
    EXPECT_EQ(lines[1], "Comment: " + hundred.substr(0, 54) + "\\");
    EXPECT_EQ(lines[2], hundred.substr(54));
    lines = LinesOf(Exported(*rsa, true, "", saAES256_cbc, kfIETF, std::string(55, 'c')));
    EXPECT_EQ(lines[1], "Comment: " + std::string(54, 'c') + "\\");
    EXPECT_EQ(lines[2], "c");
    std::string comment;
    Imported(Exported(*rsa, true, "", saAES256_cbc, kfIETF, hundred), "", &comment);
    EXPECT_EQ(comment, hundred);

    // The public PEM forms, a comment inside them, and the EC key's generic label.
    const std::string pkcs1 = Exported(*rsa, true, "", saAES256_cbc, kfPKCS1, "rsa key");
    lines = LinesOf(pkcs1);
    EXPECT_EQ(lines[0], "-----BEGIN RSA PUBLIC KEY-----");
    EXPECT_EQ(lines[1], "Comment: rsa key");
    EXPECT_TRUE(Imported(pkcs1, "", &comment)->IsEqual(rsa.get()));
    EXPECT_EQ(comment, "rsa key");
    EXPECT_EQ(LinesOf(Exported(*SharedDSA1024(), true, "", saAES256_cbc, kfPKCS1))[0],
              "-----BEGIN DSA PUBLIC KEY-----");
    EXPECT_EQ(LinesOf(Exported(*SharedP256(), true, "", saAES256_cbc, kfPKCS1))[0],
              "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(LinesOf(Exported(*SharedP256(), false, "", saAES256_cbc, kfPKCS1))[0],
              "-----BEGIN EC PRIVATE KEY-----");
    // The private SSH2 block is the one private form with a comment.
    lines = LinesOf(Exported(*rsa, false, "", saAES256_cbc, kfIETF, "mine"));
    EXPECT_EQ(lines[1], "Comment: mine");

    // The key's own DER: private when the key is, the OpenSSH body for Ed25519.
    EXPECT_EQ(rsa->ExportToData(), rsa->EncodePKCS1Key(false));
    EXPECT_EQ(PublicOf(*rsa)->ExportToData(), rsa->EncodePKCS1Key(true));
    const TBytes body = SharedEd25519()->ExportToData();
    ASSERT_GE(body.size(), 15u);
    EXPECT_EQ(Text(TBytes(body.begin(), body.begin() + 15)), std::string("openssh-key-v1\0", 15));
}

// ---------------------------------------------------------------- round trips

TEST(HxKeyExport, EveryFormatReadsBack) {
    struct TForm {
        const char* Name;
        bool PublicOnly;
        const char* Password;
        THxSymmetricAlgorithm Cipher;
        THxKeyFormat Format;
        const char* Comment;
        bool ECToo; // EC keys take it (the SSH2 private format is RSA and DSA only)
    };
    const TForm forms[] = {
        {"PEM", false, "", saAES256_cbc, kfDefault, "", true},
        {"PEM 3DES", false, "pass", saTripleDES_cbc, kfDefault, "", true},
        {"PEM AES-192-CTR", false, "pass", saAES192_ctr, kfPKCS1, "", true},
        {"DER", false, "", saAES256_cbc, kfDER, "", true},
        {"PKCS#8", false, "", saAES256_cbc, kfPKCS8, "", true},
        {"encrypted PKCS#8", false, "pass", saAES128_cbc, kfPKCS8enc, "", true},
        {"encrypted PKCS#8, empty password", false, "", saAES256_cbc, kfPKCS8enc, "", true},
        {"SSH2 private", false, "", saAES256_cbc, kfIETF, "a comment", false},
        {"SSH2 private 3DES", false, "pass", saTripleDES_cbc, kfIETF, "", false},
        {"one line", true, "", saAES256_cbc, kfDefault, "one line", true},
        {"public PEM", true, "", saAES256_cbc, kfPKCS1, "", true},
        {"SSH2 public", true, "", saAES256_cbc, kfIETF, "block comment", true},
    };
    auto p521 = NewKey();
    p521->GenerateEC(secp521r1);
    const std::vector<std::shared_ptr<THxKey>> keys = {SharedRSA1024(), SharedDSA1024(), SharedP256(), p521,
                                                       SharedEd25519()};
    for (const auto& key : keys) {
        SCOPED_TRACE(key->GetBitCount());
        for (const TForm& f : forms) {
            if (key->GetAlgorithm() == aaEC && !f.ECToo)
                continue;
            // The x25519 row has no PEM encryption of its own: its password goes into
            // the OpenSSH body, under an SSH cipher.
            const bool ed = key.get() == SharedEd25519().get();
            if (ed && f.Format == kfPKCS1 && !f.PublicOnly)
                continue;
            SCOPED_TRACE(f.Name);
            const std::string text = Exported(*key, f.PublicOnly, f.Password, f.Cipher, f.Format, f.Comment);
            std::string comment;
            auto back = Imported(text, f.Password, &comment);
            EXPECT_TRUE(back->IsEqual(key.get()));
            EXPECT_EQ(back->GetIsPrivate(), !f.PublicOnly);
            if (!ed || f.PublicOnly || f.Format != kfDefault) {
                EXPECT_EQ(comment, f.Comment);
            }
        }
    }
}

TEST(HxKeyExport, FilesOfPrivateKeysAreTheOwnersAlone) {
    TScratchDir dir;
    auto rsa = SharedRSA1024();
    rsa->ExportToFile(dir / "private", false, "", saAES256_cbc, kfPKCS8, "");
    rsa->ExportToFile(dir / "public", true, "", saAES256_cbc, kfDefault, "");
    struct stat st {};
    ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "public").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u);
    auto key = NewKey();
    key->ImportFromFile(dir / "private", "");
    EXPECT_TRUE(key->IsEqual(rsa.get()));
    // An existing file is emptied first.
    WriteText(dir / "public", std::string(5000, 'x'));
    rsa->ExportToFile(dir / "public", true, "", saAES256_cbc, kfDefault, "");
    EXPECT_EQ(ReadText(dir / "public"), Exported(*rsa, true, "", saAES256_cbc, kfDefault));
}

// ---------------------------------------------------------------- peers

// openssl reads every PEM, PKCS#8 and DER file we write; what it reads is written out
// again as plain PKCS#8 and read back here.
TEST(HxKeyExport, OpenSSLReadsOurFiles) {
    if (!HavePeers())
        GTEST_SKIP() << "openssl not installed";
    struct TForm {
        const char* Name;
        bool PublicOnly;
        const char* Password;
        THxSymmetricAlgorithm Cipher;
        THxKeyFormat Format;
        const char* Reader; // openssl arguments before -in
        bool ECToo;
    };
    const TForm forms[] = {
        {"PEM", false, "", saAES256_cbc, kfDefault, "pkey", true},
        {"PEM 3DES", false, "pw", saTripleDES_cbc, kfDefault, "pkey -passin pass:pw", true},
        {"PEM AES-128", false, "pw", saAES128_cbc, kfDefault, "pkey -passin pass:pw", true},
        {"PEM AES-192", false, "pw", saAES192_cbc, kfDefault, "pkey -passin pass:pw", true},
        {"PEM AES-256", false, "pw", saAES256_cbc, kfDefault, "pkey -passin pass:pw", true},
        {"PKCS#8", false, "", saAES256_cbc, kfPKCS8, "pkey", true},
        {"DER", false, "", saAES256_cbc, kfDER, "pkey -inform DER", true},
        {"encrypted PKCS#8 AES-256", false, "pw", saAES256_cbc, kfPKCS8enc, "pkey -passin pass:pw", true},
        {"encrypted PKCS#8 3DES", false, "pw", saTripleDES_cbc, kfPKCS8enc, "pkey -passin pass:pw", true},
        {"RSA public", true, "", saAES256_cbc, kfPKCS1, "rsa -RSAPublicKey_in -pubout", false},
        {"EC public", true, "", saAES256_cbc, kfPKCS1, "pkey -pubin -pubout", true},
    };
    auto p384 = NewKey();
    p384->GenerateEC(secp384r1);
    const std::vector<std::shared_ptr<THxKey>> keys = {SharedRSA2048(), SharedDSA1024(), SharedP256(), p384,
                                                       SharedEd25519()};
    TScratchDir dir;
    for (const auto& key : keys) {
        const bool ec = key->GetAlgorithm() == aaEC;
        const bool ed = key.get() == SharedEd25519().get();
        for (const TForm& f : forms) {
            if ((ec && !f.ECToo) || (!ec && std::string(f.Name) == "EC public") ||
                (key->GetAlgorithm() != aaRSA && std::string(f.Name) == "RSA public") ||
                (ed && f.Format == kfDefault))
                continue;
            SCOPED_TRACE(std::string(f.Name) + " " + std::to_string(key->GetBitCount()));
            key->ExportToFile(dir / "ours", f.PublicOnly, f.Password, f.Cipher, f.Format, "");
            int status = 0;
            const std::string out = Shell(std::string("openssl ") + f.Reader + " -in " + (dir / "ours") +
                                              " -outform DER -out " + (dir / "theirs.der"),
                                          &status);
            ASSERT_EQ(status, 0) << out;
            auto back = NewKey();
            back->ImportFromFile(dir / "theirs.der", "");
            EXPECT_TRUE(back->IsEqual(key.get()));
            EXPECT_EQ(back->GetIsPrivate(), !f.PublicOnly);
        }
    }
}

// ssh-keygen reads our OpenSSH files under each cipher and converts our RFC 4716
// blocks; puttygen reads our SSH2 private keys.
TEST(HxKeyExport, SSHKeygenAndPuttygenReadOurFiles) {
    if (!HavePeers())
        GTEST_SKIP() << "ssh-keygen or puttygen not installed";
    TScratchDir dir;
    auto ed = SharedEd25519();
    const std::string expected = BlobField(Exported(*ed, true, "", saAES256_cbc, kfDefault));
    for (const THxSymmetricAlgorithm cipher : {saAES256_ctr, saAES128_ctr, saAES256_cbc}) {
        SCOPED_TRACE(int(cipher));
        ed->ExportToFile(dir / "ed", false, "pass phrase", cipher, kfDefault, "");
        int status = 0;
        const std::string line = Shell("ssh-keygen -y -P 'pass phrase' -f " + (dir / "ed"), &status);
        ASSERT_EQ(status, 0) << line;
        EXPECT_EQ(BlobField(line), expected);
    }
    ed->ExportToFile(dir / "plain", false, "", saAES256_ctr, kfDefault, "");
    EXPECT_EQ(BlobField(Shell("ssh-keygen -y -f " + (dir / "plain"))), expected);

    auto p521 = NewKey();
    p521->GenerateEC(secp521r1);
    for (THxKey* key : {SharedRSA2048().get(), SharedDSA1024().get(), p521.get(), ed.get()}) {
        SCOPED_TRACE(key->GetBitCount());
        key->ExportToFile(dir / "rfc", true, "", saAES256_cbc, kfIETF, std::string(80, 'k'));
        int status = 0;
        const std::string line = Shell("ssh-keygen -i -f " + (dir / "rfc"), &status);
        ASSERT_EQ(status, 0) << line;
        EXPECT_EQ(BlobField(line), BlobField(Exported(*key, true, "", saAES256_cbc, kfDefault)));
    }

    WriteText(dir / "pass", "pass phrase\n");
    WriteText(dir / "empty", "\n");
    for (THxKey* key : {SharedRSA2048().get(), SharedDSA1024().get()}) {
        for (const bool protect : {false, true}) {
            SCOPED_TRACE(std::to_string(key->GetBitCount()) + (protect ? " protected" : ""));
            key->ExportToFile(dir / "ssh2", false, protect ? "pass phrase" : "", saTripleDES_cbc, kfIETF,
                              "ours");
            int status = 0;
            const std::string line =
                Shell("puttygen " + (dir / "ssh2") + " --old-passphrase " +
                          (protect ? dir / "pass" : dir / "empty") + " -O public-openssh",
                      &status);
            ASSERT_EQ(status, 0) << line;
            EXPECT_EQ(BlobField(line), BlobField(Exported(*key, true, "", saAES256_cbc, kfDefault)));
        }
    }
}

} // namespace
} // namespace tessaly
