// SSH2 encrypted private key blobs: puttygen's RSA and DSA files, plain and under a
// passphrase, read to its public keys; puttygen reads ours; the blob's layout and the
// checks that make a wrong passphrase a broken key.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "crypto/HxReaderWriter.h"
#include "pki/HxKeyFilePEM.h"
#include "pki/HxKeyFileSSH2.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

// Checks the SSH2 private key blob in both directions against puttygen and then by its bytes. In
// the exchange a puttygen file loses its armour in ReadArmouredBody, is decoded to a key, is
// encoded again and goes back to puttygen, whose public line must not change. The layout and DSA
// tests need no outside tool: they generate a key, encode it and alter single bytes. The decoder
// refuses in two ways, by returning false or by throwing, and SSH2ErrorOf folds both into one
// error code.
constexpr const char* kEnd = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";

// Reads four bytes, high byte first. The bytes are widened before the shift so that a top byte of
// 0x80 or more does not run into the sign of an int. Nothing is checked here: the caller must have
// at + 4 bytes.
uint32_t UInt32At(const TBytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A false return is reported as seBrokenKey, the same as a thrown one. A test that has to tell the
// two apart must call DecodeSSH2PrivateKeyBlob itself.
THxErrorCode SSH2ErrorOf(const TBytes& blob, const std::string& passphrase) {
    auto key = NewKey();
    try {
        if (!DecodeSSH2PrivateKeyBlob(*key, blob, passphrase))
            return seBrokenKey;
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

TEST(HxKeyFileSSH2, PuttygenBothWays) {
    if (!fs::exists("/usr/bin/puttygen"))
        GTEST_SKIP() << "puttygen (putty-tools) not installed";
    TScratchDir dir;
    const std::string passFile = dir / "pass";
    std::ofstream(passFile) << "pass phrase\n";
    const std::string emptyFile = dir / "empty";
    std::ofstream(emptyFile) << "\n";
    int n = 0;
    for (const char* type : {"-t rsa -b 1024", "-t dsa -b 1024"}) {
        for (bool withPass : {false, true}) {
            SCOPED_TRACE(std::string(type) + (withPass ? " pass" : ""));
            const std::string pass = withPass ? passFile : emptyFile;
            const std::string passphrase = withPass ? "pass phrase" : "";
            const std::string file = dir / ("k" + std::to_string(n++));
            int status = 0;
            std::string out =
                Shell("puttygen -q " + std::string(type) + " -C 'some comment' --new-passphrase " + pass +
                          " -O private-sshcom -o " + file,
                      &status);
            ASSERT_EQ(status, 0) << out;
            const std::string publicLine =
                Shell("puttygen " + file + " --old-passphrase " + pass + " -L", &status);
            ASSERT_EQ(status, 0) << publicLine;
            TBytes publicBlob;
            std::string unused;
            THxKey::ParseOneLinePublicKey(publicLine, publicBlob, unused);

            std::string comment;
            const TBytes blob = ReadArmouredBody(Lines(ReadText(file)), kEnd, comment);
            // The quotes belong to the comment as it is handed back; they are not stripped.
            EXPECT_EQ(comment, "\"some comment\"");
            auto key = NewKey();
            ASSERT_TRUE(DecodeSSH2PrivateKeyBlob(*key, blob, passphrase));
            EXPECT_TRUE(key->GetIsPrivate());
            EXPECT_EQ(key->EncodeSSHPublicKeyBlob(), publicBlob);
            if (withPass) {
                const THxErrorCode wrong = SSH2ErrorOf(blob, "wrong");
                // A wrong passphrase deciphers to noise. Either a length in it runs past the data,
                // which is seUnexpectedEOP, or the numbers fail a check, which is seBrokenKey. The
                // key is new in each run, so both must be accepted.
                EXPECT_TRUE(wrong == seBrokenKey || wrong == seUnexpectedEOP) << int(wrong);
            }

            // Ours, read by puttygen.
            const TBytes ours = EncodeSSH2PrivateKeyBlob(*key, passphrase);
            const TBytes b64 = TBase64::Encode(ours);
            std::string text = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"ours\"\n";
            // Breaks the base64 into lines of 70; 150 characters give 70, 70 and 10. The minimum
            // keeps the last slice inside the buffer.
            for (size_t i = 0; i < b64.size(); i += 70)
                text += std::string(b64.begin() + i, b64.begin() + std::min(b64.size(), i + 70)) + "\n";
            text += std::string(kEnd) + "\n";
            const std::string oursFile = dir / "ours";
            // All four rounds write to this same name, so the previous text is cut away first.
            std::ofstream(oursFile, std::ios::trunc) << text;
            out = Shell("puttygen " + oursFile + " --old-passphrase " + pass + " -L", &status);
            ASSERT_EQ(status, 0) << out;
            TBytes back;
            THxKey::ParseOneLinePublicKey(out, back, unused);
            EXPECT_EQ(back, publicBlob);
            // Our own reader must take the blob as well, and here the private numbers are
            // compared, which puttygen's public line cannot show.
            auto again = NewKey();
            ASSERT_TRUE(DecodeSSH2PrivateKeyBlob(*again, ours, passphrase));
            EXPECT_TRUE(again->IsEqual(key.get()));
        }
    }
}

TEST(HxKeyFileSSH2, BlobLayout) {
    auto key = NewKey();
    key->Generate(aaRSA, 512);
    const TBytes plain = EncodeSSH2PrivateKeyBlob(*key, "");
    EXPECT_EQ(TBytes(plain.begin(), plain.begin() + 4), (TBytes{0x3F, 0x6F, 0xF9, 0xEB}));
    // The second word counts the whole blob, the magic and the word itself included.
    EXPECT_EQ(UInt32At(plain, 4), plain.size());
    const TBytes enciphered = EncodeSSH2PrivateKeyBlob(*key, "pw");
    TSSHDataReader in(enciphered);
    // The fields are read in order: magic, total length, key type, cipher name, key data. The
    // first three are passed over to reach the cipher.
    in.ReadUInt32();
    in.ReadUInt32();
    in.ReadString();
    EXPECT_EQ(in.ReadString(), (TBytes{'3', 'd', 'e', 's', '-', 'c', 'b', 'c'}));
    // Enciphered data must fill whole 3DES blocks of 8 bytes.
    EXPECT_EQ(in.ReadString().size() % 8, 0u);
    TSSHDataReader plainIn(plain);
    plainIn.ReadUInt32();
    plainIn.ReadUInt32();
    plainIn.ReadString();
    plainIn.ReadString();
    // Plain key data is not padded: its length word counts all that follows it.
    const TBytes data = plainIn.ReadString();
    // The length word does not count its own four bytes, hence the 4 added.
    EXPECT_EQ(UInt32At(data, 0) + 4, data.size());

    // A capitalised key type, another magic: not read, the key unchanged.
    TBytes upper = plain;
    // Offset 12 is the first letter of the key type: four bytes of magic, four of total length and
    // four of the string's own length come before it.
    upper[12] = 'I';
    upper[13] = 'F';
    auto other = NewKey();
    // A foreign blob returns false and does not throw. The decoder is called directly because
    // SSH2ErrorOf would hide the difference.
    EXPECT_FALSE(DecodeSSH2PrivateKeyBlob(*other, upper, ""));
    TBytes magic = plain;
    magic[0] = 0;
    EXPECT_FALSE(DecodeSSH2PrivateKeyBlob(*other, magic, ""));
    // The length words still state the full size, so with ten bytes gone the reader meets the end
    // of the data too early.
    EXPECT_EQ(SSH2ErrorOf(TBytes(plain.begin(), plain.end() - 10), ""), seUnexpectedEOP);

    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    try {
        EncodeSSH2PrivateKeyBlob(*ec, "");
        // Reached only if the encoder did not throw; without this line a silent success would pass
        // the test.
        ADD_FAILURE() << "an EC key was written";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seNotCompatibleFormatWithECKey);
    }
}

TEST(HxKeyFileSSH2, DSANumbersThatDoNotBelongTogether) {
    // A DSA key under a wrong passphrase can decipher to numbers that stay inside the
    // data; here a sound plain blob with X changed stands for that case.
    auto key = NewKey();
    key->Generate(aaDSA, 1024);
    TBytes blob = EncodeSSH2PrivateKeyBlob(*key, "");
    // Plain data has no padding, so the last byte of the blob is the last byte of X. Flipping its
    // lowest bit moves X by one and leaves the lengths right, so only a check of the numbers
    // against one another can refuse the key.
    blob.back() ^= 1;
    EXPECT_EQ(SSH2ErrorOf(blob, ""), seBrokenKey);
}

} // namespace
} // namespace tessaly
