// The "openssh-key-v1" private key body: ssh-keygen's files (every key kind, plain and
// under each CTR and CBC cipher) read to the keys of their .pub files, ssh-keygen -y
// reads what we write, and the reader refuses bodies whose parts disagree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/QvRNG.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

bool HaveSSHKeygen() {
    return fs::exists("/usr/bin/ssh-keygen");
}

// The Base64 lines between the BEGIN and END lines.
TBytes PemBody(const std::string& text) {
    std::istringstream in(text);
    std::string line, base64;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("-----BEGIN", 0) == 0)
            inside = true;
        else if (line.rfind("-----END", 0) == 0)
            break;
        else if (inside)
            base64 += line;
    }
    return TBase64::Decode(TBytes(base64.begin(), base64.end()));
}

std::string Pem(const TBytes& body) {
    const TBytes b64 = TBase64::Encode(body);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 70)
        text += std::string(b64.begin() + i, b64.begin() + std::min(b64.size(), i + 70)) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

THxErrorCode OpenSSHErrorOf(THxKey& key, const TBytes& body, const std::string& passphrase) {
    try {
        DecodeOpenSSHPrivateKey(key, body, passphrase);
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

// ---- body assembly for the fault cases
void PutUInt32(TBytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}
void PutString(TBytes& out, const TBytes& b) {
    PutUInt32(out, uint32_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}
void PutString(TBytes& out, const std::string& s) {
    PutString(out, TBytes(s.begin(), s.end()));
}
void PutMPInt(TBytes& out, const TBigInteger& v) {
    TBytes m = v.GetBytes();
    if (!m.empty() && (m[0] & 0x80) != 0)
        m.insert(m.begin(), 0);
    PutString(out, m);
}

TBytes PlainBody(const TBytes& publicBlob, const TBytes& keyFields,
                 const std::string& magic = "openssh-key-v1", uint32_t count = 1) {
    TBytes section;
    PutUInt32(section, 0x01020304);
    PutUInt32(section, 0x01020304);
    section.insert(section.end(), keyFields.begin(), keyFields.end());
    PutString(section, std::string("c"));
    TBytes body(magic.begin(), magic.end());
    body.push_back(0);
    PutString(body, std::string("none"));
    PutString(body, std::string("none"));
    PutString(body, TBytes());
    PutUInt32(body, count);
    PutString(body, publicBlob);
    PutString(body, section);
    return body;
}

TBytes ECDSAFields(const std::string& type, const std::string& id, const TBytes& point,
                   const TBigInteger& d) {
    TBytes f;
    PutString(f, type);
    PutString(f, id);
    PutString(f, point);
    PutMPInt(f, d);
    return f;
}

TBytes Ed25519Fields(const TBytes& publicKey, const TBytes& privateKey) {
    TBytes f;
    PutString(f, std::string("ssh-ed25519"));
    PutString(f, publicKey);
    PutString(f, privateKey);
    return f;
}

TBytes Seed(uint8_t first) {
    TBytes seed(32);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = uint8_t(first + i);
    return seed;
}

TBytes PublicHalf(THxKey& key) {
    const TBytes blob = key.EncodeSSHPublicKeyBlob();
    return TBytes(blob.end() - 32, blob.end());
}

TEST(HxKeyFileOpenSSH, PeerFilesReadToTheirPublicKeys) {
    if (!HaveSSHKeygen())
        GTEST_SKIP() << "ssh-keygen not installed";
    struct Case {
        const char* Args;
        const char* Cipher; // empty: no passphrase
    };
    const Case cases[] = {
        {"-t rsa -b 2048", ""},
        {"-t rsa -b 2048", "aes256-ctr"},
        {"-t ecdsa -b 256", "aes128-ctr"},
        {"-t ecdsa -b 384", "aes192-ctr"},
        {"-t ecdsa -b 521", "aes256-cbc"},
        {"-t ed25519", ""},
        {"-t ed25519", "aes128-ctr"},
        {"-t ed25519", "aes192-ctr"},
        {"-t ed25519", "aes256-ctr"},
        {"-t ed25519", "aes256-cbc"},
    };
    TScratchDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Args) + " " + c.Cipher);
        const std::string file = dir / ("k" + std::to_string(n++));
        const std::string pass = *c.Cipher ? "pass word" : "";
        std::string command =
            "ssh-keygen -q " + std::string(c.Args) + " -C 'the comment' -N '" + pass + "' -f " + file;
        if (*c.Cipher)
            command += " -a 16 -Z " + std::string(c.Cipher);
        int status = 0;
        const std::string out = Shell(command, &status);
        ASSERT_EQ(status, 0) << out;
        const TBytes body = PemBody(ReadText(file));
        auto key = NewKey();
        std::string comment;
        DecodeOpenSSHPrivateKey(*key, body, pass, &comment);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(comment, "the comment");
        TBytes blob;
        std::string pubComment;
        THxKey::ParseOneLinePublicKey(ReadText(file + ".pub"), blob, pubComment);
        EXPECT_EQ(key->EncodeSSHPublicKeyBlob(), blob);
        if (std::string(c.Cipher) == "aes128-ctr") {
            // A wrong passphrase is said so (its check values differ).
            EXPECT_EQ(OpenSSHErrorOf(*NewKey(), body, "wrong"), seBrokenKey);
        }
    }
}

TEST(HxKeyFileOpenSSH, TaggedCiphersAreRefused) {
    if (!HaveSSHKeygen())
        GTEST_SKIP() << "ssh-keygen not installed";
    TScratchDir dir;
    for (const char* cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(cipher);
        const std::string file = dir / "k";
        fs::remove(file);
        fs::remove(file + ".pub");
        int status = 0;
        const std::string out =
            Shell(std::string("ssh-keygen -q -t ed25519 -N pass -a 1 -Z ") + cipher + " -f " + file, &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(OpenSSHErrorOf(*NewKey(), PemBody(ReadText(file)), "pass"), seUnsupportedKeyEncryption);
    }
}

TEST(HxKeyFileOpenSSH, PeerReadsWhatWeWrite) {
    if (!HaveSSHKeygen())
        GTEST_SKIP() << "ssh-keygen not installed";
    TScratchDir dir;
    auto key = Ed25519Key(Seed(7));
    const TBytes blob = key->EncodeSSHPublicKeyBlob();
    const TBytes b64 = TBase64::Encode(blob);
    const std::string expected = "ssh-ed25519 " + std::string(b64.begin(), b64.end());
    struct Case {
        THxSymmetricAlgorithm Cipher;
        std::string Passphrase;
    };
    const Case cases[] = {{saAES256_ctr, ""},
                          {saAES256_ctr, "secret"},
                          {saAES128_ctr, "secret"},
                          {saAES192_ctr, "secret"},
                          {saAES256_cbc, "secret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.Cipher)) + " '" + c.Passphrase + "'");
        const TBytes body = EncodeOpenSSHPrivateKey(*key, c.Passphrase, c.Cipher);
        const std::string file = dir / "ours";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << Pem(body);
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        int status = 0;
        const std::string out = Shell("ssh-keygen -y -P '" + c.Passphrase + "' -f " + file, &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        auto back = NewKey();
        std::string comment;
        DecodeOpenSSHPrivateKey(*back, body, c.Passphrase, &comment);
        EXPECT_TRUE(back->IsEqual(key.get()));
        EXPECT_EQ(comment, "eddsa-key");
    }
}

TEST(HxKeyFileOpenSSH, PythonCryptographyBothWays) {
    int status = 0;
    Shell("/usr/bin/python3 -c 'import cryptography'", &status);
    if (status != 0)
        GTEST_SKIP() << "python3-cryptography not installed";
    TScratchDir dir;
    // Theirs: an Ed25519 key under aes256-ctr (their writer's choice) with its public line.
    const std::string script = dir / "peer.py";
    std::ofstream(script)
        << "import sys\n"
           "from cryptography.hazmat.primitives import serialization as s\n"
           "from cryptography.hazmat.primitives.asymmetric import ed25519\n"
           "if sys.argv[1] == 'write':\n"
           "    k = ed25519.Ed25519PrivateKey.generate()\n"
           "    open(sys.argv[2], 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.OpenSSH,\n"
           "        s.BestAvailableEncryption(b'pw')))\n"
           "    k = k.public_key()\n"
           "else:\n"
           "    k = s.load_ssh_private_key(open(sys.argv[2], 'rb').read(), sys.argv[3].encode() or None)\n"
           "    k = k.public_key()\n"
           "print(k.public_bytes(s.Encoding.OpenSSH, s.PublicFormat.OpenSSH).decode())\n";
    const std::string theirs = dir / "theirs";
    const std::string line = Shell("/usr/bin/python3 " + script + " write " + theirs, &status);
    ASSERT_EQ(status, 0) << line;
    TBytes blob;
    std::string comment;
    THxKey::ParseOneLinePublicKey(line, blob, comment);
    auto key = NewKey();
    DecodeOpenSSHPrivateKey(*key, PemBody(ReadText(theirs)), "pw");
    EXPECT_EQ(key->EncodeSSHPublicKeyBlob(), blob);
    // Ours, plain and enciphered, read by them.
    for (const std::string pass : {"", "secret"}) {
        const std::string ours = dir / "ours";
        std::ofstream(ours, std::ios::trunc) << Pem(EncodeOpenSSHPrivateKey(*key, pass, saAES256_ctr));
        const std::string back =
            Shell("/usr/bin/python3 " + script + " read " + ours + " '" + pass + "'", &status);
        ASSERT_EQ(status, 0) << back;
        EXPECT_EQ(back.substr(0, line.find('\n')), line.substr(0, line.find('\n')));
    }
}

TEST(HxKeyFileOpenSSH, Ed25519SectionIs140BytesAndFourPaddingBytes) {
    auto key = Ed25519Key(Seed(1));
    const TBytes body = EncodeOpenSSHPrivateKey(*key, "", saAES256_ctr);
    // magic 15, "none" 8 twice, empty options 4, count 4, blob 4 + 51, section length 4.
    const size_t sectionAt = 15 + 8 + 8 + 4 + 4 + 55 + 4;
    ASSERT_EQ(body.size(), sectionAt + 144);
    EXPECT_EQ(TBytes(body.end() - 4, body.end()), (TBytes{1, 2, 3, 4}));
    EXPECT_EQ(TBytes(body.begin() + sectionAt - 4, body.begin() + sectionAt), (TBytes{0, 0, 0, 144}));
}

TEST(HxKeyFileOpenSSH, BodiesWhosePartsDisagree) {
    auto ed = Ed25519Key(Seed(1));
    auto other = Ed25519Key(Seed(2));
    const TBytes edPublic = PublicHalf(*ed);
    TBytes edPrivate = Seed(1);
    edPrivate.insert(edPrivate.end(), edPublic.begin(), edPublic.end());
    TBytes foreignHalf = Seed(1);
    const TBytes otherPublic = PublicHalf(*other);
    foreignHalf.insert(foreignHalf.end(), otherPublic.begin(), otherPublic.end());

    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    const TBigInteger& d = dynamic_cast<const TBigInteger&>(*ec->ECData().PrivateKey);
    const TBytes point = ec->ECData().Cryptography->EncodePoint(ec->ECData().PublicPoint.get());
    const TBigInteger dPlusOne = d.Add(TBigInteger::CreateFromInt64(1));

    TBytes dss;
    PutString(dss, std::string("ssh-dss"));

    struct Case {
        const char* Name;
        TBytes Body;
        std::string Passphrase;
        THxErrorCode Expected;
    };
    const Case cases[] = {
        {"sound Ed25519", PlainBody(ed->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, edPrivate)), "",
         seSuccess},
        {"magic in capitals",
         PlainBody(ed->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, edPrivate), "OPENSSH-KEY-V1"), "",
         seSuccess},
        {"key count 2",
         PlainBody(ed->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, edPrivate), "openssh-key-v1", 2), "",
         seWrongDataFormat},
        {"public string of another key",
         PlainBody(other->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, edPrivate)), "", seBrokenKey},
        {"Ed25519 public field not the seed's",
         PlainBody(other->EncodeSSHPublicKeyBlob(), Ed25519Fields(otherPublic, edPrivate)), "", seBrokenKey},
        {"Ed25519 private half not the seed's",
         PlainBody(ed->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, foreignHalf)), "", seBrokenKey},
        {"Ed25519 private of 32 bytes",
         PlainBody(ed->EncodeSSHPublicKeyBlob(), Ed25519Fields(edPublic, Seed(1))), "", seWrongDataFormat},
        {"sound ECDSA",
         PlainBody(ec->EncodeSSHPublicKeyBlob(), ECDSAFields("ecdsa-sha2-nistp256", "nistp256", point, d)),
         "", seSuccess},
        {"ECDSA type naming another curve",
         PlainBody(ec->EncodeSSHPublicKeyBlob(), ECDSAFields("ecdsa-sha2-nistp384", "nistp256", point, d)),
         "", seBrokenKey},
        {"ECDSA private value not the point's",
         PlainBody(ec->EncodeSSHPublicKeyBlob(),
                   ECDSAFields("ecdsa-sha2-nistp256", "nistp256", point, dPlusOne)),
         "", seBrokenKey},
        // DSA keys are read: a section cut after the type name is cut short.
        {"ssh-dss", PlainBody(ed->EncodeSSHPublicKeyBlob(), dss), "", seUnexpectedEOP},
        {"cut short", TBytes{'o', 'p', 'e', 'n'}, "", seUnexpectedEOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto key = Ed25519Key(Seed(9));
        const TBytes before = key->EncodeSSHPublicKeyBlob();
        EXPECT_EQ(OpenSSHErrorOf(*key, c.Body, c.Passphrase), c.Expected);
        if (c.Expected != seSuccess) {
            EXPECT_EQ(key->EncodeSSHPublicKeyBlob(), before) << "a refused body changed the key";
        }
    }
}

TEST(HxKeyFileOpenSSH, KdfAndPassphraseErrors) {
    auto key = Ed25519Key(Seed(3));
    const TBytes encrypted = EncodeOpenSSHPrivateKey(*key, "pw", saAES128_ctr);
    EXPECT_EQ(OpenSSHErrorOf(*NewKey(), encrypted, ""), sePasswordNotSpecified);
    EXPECT_EQ(OpenSSHErrorOf(*NewKey(), encrypted, "pW"), seBrokenKey);
    EXPECT_EQ(OpenSSHErrorOf(*NewKey(), encrypted, "pw"), seSuccess);
    // Any passphrase reads a plain body.
    EXPECT_EQ(OpenSSHErrorOf(*NewKey(), EncodeOpenSSHPrivateKey(*key, "", saAES128_ctr), "x"), seSuccess);
    // "scrypt" in place of "bcrypt" (same length, so the rest stays aligned).
    TBytes other = encrypted;
    const std::string name = "bcrypt";
    auto at = std::search(other.begin(), other.end(), name.begin(), name.end());
    ASSERT_NE(at, other.end());
    std::copy_n("scrypt", 6, at);
    EXPECT_EQ(OpenSSHErrorOf(*NewKey(), other, "pw"), seUnsupportedKeyEncryption);
    // A writer asked for a tagged cipher refuses.
    EXPECT_THROW(EncodeOpenSSHPrivateKey(*key, "pw", saAES256_gcm), EHxError);
    // Not an Ed25519 key.
    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    EXPECT_THROW(EncodeOpenSSHPrivateKey(*ec, "", saAES128_ctr), Exception);
}

} // namespace
} // namespace tessaly
