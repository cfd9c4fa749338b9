// PEM block bodies: openssl's traditional encrypted RSA, DSA and EC files under each of
// the seven ciphers read to openssl's plain DER, openssl reads what we encipher, the
// padding, the header parsing and the armoured reader's comments and continuations.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxKeyFilePEM.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

std::string EndLine(const std::string& label) {
    return "-----END " + label + "-----";
}

TBytes PlainBody(const std::string& text, const std::string& label) {
    std::string comment;
    return ReadArmouredBody(Lines(text), EndLine(label), comment);
}

std::shared_ptr<IHxRandom> Random() {
    return TunnelInstance().Random();
}

// Our block: BEGIN, the enciphering headers, Base64 lines of 64, END.
std::string OurBlock(const std::string& label, TBytes body, const std::string& password,
                     THxSymmetricAlgorithm cipher) {
    TBytesStream headers;
    EncryptPEMBody(headers, password, cipher, body, Random());
    const TBytes h = headers.BytesCopy();
    const TBytes b64 = TBase64::Encode(body);
    std::string text = "-----BEGIN " + label + "-----\n" + std::string(h.begin(), h.end());
    for (size_t i = 0; i < b64.size(); i += 64)
        text += std::string(b64.begin() + i, b64.begin() + std::min(b64.size(), i + 64)) + "\n";
    return text + EndLine(label) + "\n";
}

TEST(HxKeyFilePEM, OpenSSLFilesBothWays) {
    if (!fs::exists("/usr/bin/openssl"))
        GTEST_SKIP() << "openssl not installed";
    TScratchDir dir;
    struct Kind {
        const char* Label;
        const char* Generate;
        const char* Tool;
    };
    const Kind kinds[] = {
        {"RSA PRIVATE KEY", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024",
         "rsa -traditional"},
        {"EC PRIVATE KEY", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ec"},
        {"DSA PRIVATE KEY", "openssl genpkey -paramfile DSAPARAMS", "dsa"},
    };
    const std::pair<const char*, THxSymmetricAlgorithm> ciphers[] = {
        {"des3", saTripleDES_cbc},     {"aes-128-cbc", saAES128_cbc}, {"aes-192-cbc", saAES192_cbc},
        {"aes-256-cbc", saAES256_cbc}, {"aes-128-ctr", saAES128_ctr}, {"aes-192-ctr", saAES192_ctr},
        {"aes-256-ctr", saAES256_ctr},
    };
    int status = 0;
    std::string out =
        ShellStdout("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                        (dir / "dsaparams"),
                    &status);
    ASSERT_EQ(status, 0) << out;
    for (const Kind& kind : kinds) {
        std::string generate = kind.Generate;
        if (const size_t at = generate.find("DSAPARAMS"); at != std::string::npos)
            generate.replace(at, 9, dir / "dsaparams");
        const std::string file = dir / "key.pem";
        out = ShellStdout(generate + " -out " + file, &status);
        ASSERT_EQ(status, 0) << out;
        const std::string plainText =
            ShellStdout("openssl " + std::string(kind.Tool) + " -in " + file + "", &status);
        ASSERT_EQ(status, 0) << plainText;
        const TBytes plain = PlainBody(plainText, kind.Label);
        for (const auto& [name, cipher] : ciphers) {
            SCOPED_TRACE(std::string(kind.Label) + " " + name);
            // Theirs, read here: the DER and its padding.
            const std::string theirs = ShellStdout("openssl " + std::string(kind.Tool) + " -in " + file +
                                                       " -" + name + " -passout pass:pass",
                                                   &status);
            ASSERT_EQ(status, 0) << theirs;
            ASSERT_NE(theirs.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
            std::string comment;
            const TBytes body = ReadEncryptedPEMBody(Lines(theirs), "pass", EndLine(kind.Label), comment);
            ASSERT_GE(body.size(), plain.size());
            EXPECT_EQ(TBytes(body.begin(), body.begin() + plain.size()), plain);
            EXPECT_NE(ReadEncryptedPEMBody(Lines(theirs), "Pass", EndLine(kind.Label), comment), body);
            // Ours, read by openssl.
            const std::string ours = dir / "ours.pem";
            std::ofstream(ours, std::ios::binary | std::ios::trunc)
                << OurBlock(kind.Label, plain, "pass", cipher);
            const std::string back = ShellStdout(
                "openssl " + std::string(kind.Tool) + " -in " + ours + " -passin pass:pass", &status);
            ASSERT_EQ(status, 0) << back;
            EXPECT_EQ(PlainBody(back, kind.Label), plain);
        }
    }
}

TEST(HxKeyFilePEM, PaddingAndDerivationVectors) {
    // 1191 bytes under AES-128-CBC get 9 bytes of 9; 1184 bytes a whole block of 16.
    for (const auto& [size, pad] : {std::pair<size_t, uint8_t>{1191, 9}, {1184, 16}}) {
        TBytes body(size, 0x30);
        TBytesStream headers;
        EncryptPEMBody(headers, "pw", saAES128_cbc, body, Random());
        ASSERT_EQ(body.size(), 1200u);
        const TBytes h = headers.BytesCopy();
        std::vector<std::string> lines = Lines(std::string(h.begin(), h.end()));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Proc-Type: 4,ENCRYPTED");
        EXPECT_EQ(lines[1].substr(0, 22), "DEK-Info: AES-128-CBC,");
        EXPECT_EQ(lines[1].size(), 22u + 32u);
        EXPECT_EQ(lines[2], "");
        lines.insert(lines.begin(), "-----BEGIN X-----");
        const TBytes b64 = TBase64::Encode(body);
        lines.emplace_back(b64.begin(), b64.end());
        lines.push_back("-----END X-----");
        std::string comment;
        const TBytes back = ReadEncryptedPEMBody(lines, "pw", "-----END X-----", comment);
        EXPECT_EQ(TBytes(back.begin() + size, back.end()), TBytes(pad, pad));
        EXPECT_EQ(TBytes(back.begin(), back.begin() + size), TBytes(size, 0x30));
    }
    // DES-EDE3-CBC: the 24-byte key is MD5(P || S) and 8 bytes of MD5(MD5(P || S) || P || S),
    // S the first 8 IV bytes; openssl enc -md md5 -S derives the same (EVP_BytesToKey).
    if (!fs::exists("/usr/bin/openssl"))
        GTEST_SKIP() << "openssl not installed";
    int status = 0;
    const std::string iv = "0123456789AbCdEf";
    const std::string cipherHex = ShellStdout(
        "printf 'sixteen byte msg' | openssl enc -des-ede3-cbc -md md5 -nopad -S " + iv.substr(0, 16) +
            " -iv " + iv + " -pass pass:pw | tail -c 16 | od -An -tx1 | tr -d ' \\n'",
        &status);
    ASSERT_EQ(status, 0) << cipherHex;
    ASSERT_EQ(cipherHex.size(), 32u) << cipherHex;
    TBytes enciphered;
    for (size_t i = 0; i < 32; i += 2)
        enciphered.push_back(uint8_t(std::stoi(cipherHex.substr(i, 2), nullptr, 16)));
    const TBytes b64 = TBase64::Encode(enciphered);
    const std::vector<std::string> lines = {"-----BEGIN X-----",
                                            "Proc-Type: 4,ENCRYPTED",
                                            "DEK-Info: DES-EDE3-CBC," + iv,
                                            "",
                                            std::string(b64.begin(), b64.end()),
                                            "-----END X-----"};
    std::string comment;
    const TBytes plain = ReadEncryptedPEMBody(lines, "pw", "-----END X-----", comment);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "sixteen byte msg");
}

TEST(HxKeyFilePEM, HeaderParsing) {
    const std::string end = "-----END X-----";
    const TBytes payload = TBase64::Encode(TBytes(32, 0x41));
    const std::string body(payload.begin(), payload.end());
    auto errorOf = [&](const std::vector<std::string>& lines) {
        std::string comment;
        try {
            ReadEncryptedPEMBody(lines, "pw", end, comment);
        } catch (const EHxError& e) {
            return e.ErrorCode();
        }
        return seSuccess;
    };
    const std::string iv = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + iv, body, end}), seSuccess);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED and more", "DEK-Info: AES-128-CBC," + iv, body, end}),
              seSuccess);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "dek-info: AES-128-CBC," + iv, body, end}),
              seCipherNotSupported);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: aes-128-cbc," + iv, body, end}),
              seCipherNotSupported);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-GCM," + iv, body, end}),
              seCipherNotSupported);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC " + iv, body, end}),
              seBrokenKey);
    EXPECT_EQ(errorOf({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + iv, body}), seBrokenKey);
    std::string comment;
    EXPECT_THROW(ReadEncryptedPEMBody({"B", "Proc-Type: 4,ENCRYPTED",
                                       "DEK-Info: AES-128-CBC," + iv.substr(0, 30) + "zz", body, end},
                                      "pw", end, comment),
                 EConvertError);
    // An odd last digit is ignored.
    EXPECT_EQ(
        ReadEncryptedPEMBody({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + iv + "7", body, end},
                             "pw", end, comment),
        ReadEncryptedPEMBody({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + iv, body, end}, "pw",
                             end, comment));
    // Fewer than four lines: not enciphered, whatever line 1 says.
    EXPECT_EQ(ReadEncryptedPEMBody({"B", "Proc-Type: 4,ENCRYPTED", end}, "pw", end, comment), TBytes());
    // A CBC body of a partial block keeps only whole blocks.
    const TBytes odd = TBase64::Encode(TBytes(20, 1));
    EXPECT_EQ(ReadEncryptedPEMBody({"B", "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + iv,
                                    std::string(odd.begin(), odd.end()), end},
                                   "pw", end, comment)
                  .size(),
              16u);
    // Writers refuse ciphers outside the seven before writing anything.
    TBytesStream stream;
    TBytes data(10, 1);
    EXPECT_THROW(EncryptPEMBody(stream, "pw", saAES256_gcm, data, Random()), EHxError);
    EXPECT_THROW(EncryptPEMBody(stream, "pw", saTripleDES_ctr, data, Random()), EHxError);
    EXPECT_EQ(stream.BytesCopy().size(), 0u);
}

// An "EC PRIVATE KEY" block holds the SEC 1 structure. Bytes that start with an OCTET
// STRING of 32 (04 20) are no such key: a wrong passphrase deciphers to that once in
// about 65,536 tries, and such bytes must not be taken for a 25519 key. The body here is
// what that wrong passphrase leaves: the bare value and garbage behind it.
TEST(HxKeyFilePEM, AnECPrivateKeyBlockHoldsSEC1Only) {
    TBytes body = {0x04, 0x20};
    body.resize(2 + 32, 0x07);
    body.resize(121, 0x9C);
    const std::string sealed = OurBlock("EC PRIVATE KEY", body, "pw", saAES128_cbc);
    const TFailure wrong = FailureOf([&] { Imported(sealed, "pw"); });
    EXPECT_EQ(wrong.Code, seBrokenKey);
    EXPECT_EQ(wrong.Message, HxKeyConsts::SWrongPassphrase);
    const TBytes b64 = TBase64::Encode(body);
    const std::string plain = "-----BEGIN EC PRIVATE KEY-----\n" + std::string(b64.begin(), b64.end()) +
                              "\n" + EndLine("EC PRIVATE KEY") + "\n";
    EXPECT_EQ(FailureOf([&] { Imported(plain, ""); }).Code, seBrokenKey);
    // The SEC 1 structure reads, plain and enciphered.
    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    EXPECT_TRUE(Imported(OurBlock("EC PRIVATE KEY", ec->EncodePKCS1Key(false), "pw", saAES128_cbc), "pw")
                    ->IsEqual(ec.get()));
}

TEST(HxKeyFilePEM, ArmouredBodyCommentsAndContinuations) {
    const TBytes payload = TBase64::Encode(TBytes{1, 2, 3, 4, 5, 6});
    const std::string b64(payload.begin(), payload.end());
    std::string comment;
    const std::vector<std::string> lines = {
        "---- BEGIN SSH2 PUBLIC KEY ----",
        "Subject: someone\\",
        "continued: here",
        "Comment: \"a long \\",
        "comment\"  ",
        "  " + b64.substr(0, 4),
        b64.substr(4),
        "---- end ssh2 public key ----",
        "after",
    };
    EXPECT_EQ(ReadArmouredBody(lines, "---- END SSH2 PUBLIC KEY ----", comment), (TBytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(comment, "\"a long comment\"");
    EXPECT_THROW(ReadArmouredBody({lines.begin(), lines.end() - 2}, "---- END SSH2 PUBLIC KEY ----", comment),
                 EHxError);
}

TEST(HxKeyFilePEM, SSHKeygenRFC4716PublicBlocks) {
    if (!fs::exists("/usr/bin/ssh-keygen"))
        GTEST_SKIP() << "ssh-keygen not installed";
    TScratchDir dir;
    int status = 0;
    const std::string file = dir / "k";
    std::string out = ShellStdout("ssh-keygen -q -t ecdsa -b 384 -N '' -f " + file, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string block = ShellStdout("ssh-keygen -e -m RFC4716 -f " + file + ".pub", &status);
    ASSERT_EQ(status, 0) << block;
    std::string comment;
    const TBytes blob = ReadArmouredBody(Lines(block), "---- END SSH2 PUBLIC KEY ----", comment);
    std::ifstream pub(file + ".pub");
    std::stringstream text;
    text << pub.rdbuf();
    TBytes expected;
    std::string oneLineComment;
    THxKey::ParseOneLinePublicKey(text.str(), expected, oneLineComment);
    EXPECT_EQ(blob, expected);
    // ssh-keygen writes a comment of its own, quoted.
    EXPECT_EQ(comment.rfind("\"384-bit ECDSA, converted by ", 0), 0u) << comment;
}

} // namespace
} // namespace tessaly
