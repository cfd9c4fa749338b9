// PuTTY key files: puttygen's version 2 and 3 files (every key kind, plain and under a
// passphrase, each Argon2 variant) read to the keys puttygen exports as OpenSSH
// files; forged files with a sound MAC show the Ed25519 checks, and the Argon2
// costs of a file obey the ceilings.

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
#include "crypto/HxKeyDerivation.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "pki/HxKeyFilePuTTY.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

// Checks the reading of PuTTY key files in two ways. Where puttygen is installed, it writes files
// that ReadPuTTYKeyFile must turn into the public blob puttygen states and, by way of PemBody and
// the OpenSSH reader, the private numbers it exports. The forged cases need no tool: PlainV2File
// builds a version 2 file in memory, MAC included, and the test changes one part at a time.
// PuTTYErrorOf reduces a read to its error code for both kinds. The cost test also lowers a
// process-wide Argon2 ceiling and has to put it back.
TBytes PemBody(const std::string& text) {
    std::string base64;
    bool inside = false;
    for (const std::string& line : Lines(text)) {
        // Only the first block counts: text ahead of BEGIN is passed over and the first END stops
        // the loop. Without a BEGIN line nothing is collected.
        if (line.rfind("-----BEGIN", 0) == 0)
            inside = true;
        else if (line.rfind("-----END", 0) == 0)
            break;
        else if (inside)
            base64 += line;
    }
    return TBase64::Decode(TBytes(base64.begin(), base64.end()));
}

// Starts from a new key on each call, so a refused read cannot colour the next one. Only EHxError
// becomes a code; another exception type would leave the helper and fail the test.
THxErrorCode PuTTYErrorOf(const std::vector<std::string>& lines, const std::string& passphrase) {
    auto key = NewKey();
    std::string comment;
    try {
        ReadPuTTYKeyFile(*key, lines, passphrase, comment);
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

// ---- a version 2 file without encryption, MAC and all, for the forged cases
void PutString(TBytes& out, const TBytes& b) {
    // The length goes first as four bytes, high byte first, so the 11 letters of ssh-ed25519 are
    // preceded by 00 00 00 0B.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(b.size() >> s));
    out.insert(out.end(), b.begin(), b.end());
}
std::string Base64(const TBytes& b) {
    const TBytes t = TBase64::Encode(b);
    return std::string(t.begin(), t.end());
}

// The MAC takes the type, encryption, comment, public blob and private blob in this order, each
// with its length in front, and the text lines repeat the same values. Both blobs go out as one
// base64 line, hence the counts of 1. The forged cases edit the result by index (0 type, 2
// comment, 3 and 5 line counts, 7 MAC), so the order of the returned lines must stay.
std::vector<std::string> PlainV2File(const std::string& type, const TBytes& publicBlob,
                                     const TBytes& privateBlob, const std::string& comment) {
    TBytes macInput;
    PutString(macInput, ToBytes(type));
    PutString(macInput, ToBytes("none"));
    PutString(macInput, ToBytes(comment));
    PutString(macInput, publicBlob);
    PutString(macInput, privateBlob);
    // Version 2 without encryption: the MAC key is the SHA-1 of the fixed text alone.
    const TBytes macKey =
        CipherFactory::CreateHash(haSHA1)->ComputeHash(ToBytes("putty-private-key-file-mac-key"));
    const TBytes mac = CipherFactory::CreateHMAC(hmacSHA1, macKey)->ComputeHash(macInput);
    return {"PuTTY-User-Key-File-2: " + type,
            "Encryption: none",
            "Comment: " + comment,
            "Public-Lines: 1",
            Base64(publicBlob),
            "Private-Lines: 1",
            Base64(privateBlob),
            "Private-MAC: " + BytesToHex(mac)};
}

// Counts up from the given byte over the 32 bytes of an Ed25519 seed: Seed(1) is 1 to 32 and
// Seed(2) is 2 to 33, so the two differ in every position.
TBytes Seed(uint8_t first) {
    TBytes seed(32);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = uint8_t(first + i);
    return seed;
}

// Looks at one fixed path, while the commands below call puttygen by name; an installation
// elsewhere makes the tests skip.
bool HavePuttygen() {
    return fs::exists("/usr/bin/puttygen");
}

TEST(HxKeyFilePuTTY, PeerFilesReadToTheSameKeys) {
    if (!HavePuttygen())
        GTEST_SKIP() << "puttygen (putty-tools) not installed";
    struct Case {
        const char* Type;
        const char* Params; // --ppk-param
        bool Passphrase;
    };
    const Case cases[] = {
        {"-t rsa -b 2048", "version=2", false},
        {"-t rsa -b 2048", "version=2", true},
        {"-t dsa -b 1024", "version=3,kdf=argon2id,memory=256,passes=2,parallelism=1", true},
        {"-t ecdsa -b 256", "version=2", true},
        {"-t ecdsa -b 384", "version=3,kdf=argon2i,memory=512,passes=1,parallelism=2", true},
        {"-t ecdsa -b 521", "version=3", false},
        {"-t eddsa", "version=2", false},
        {"-t eddsa", "version=2", true},
        {"-t eddsa", "version=3,kdf=argon2d,memory=128,passes=3,parallelism=1", true},
        {"-t eddsa", "version=3,kdf=argon2id,memory=1024,passes=1,parallelism=4", true},
    };
    TScratchDir dir;
    const std::string passFile = dir / "pass";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before puttygen opens it. The newline ends the passphrase and is not part of it.
    std::ofstream(passFile) << "pass phrase\n";
    const std::string emptyFile = dir / "empty";
    // A lone newline stands for the empty passphrase, so puttygen gets a file in the plain cases
    // too and does not stop to ask.
    std::ofstream(emptyFile) << "\n";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Params + (c.Passphrase ? " pass" : ""));
        const std::string ppk = dir / ("k" + std::to_string(n++) + ".ppk");
        const std::string pass = c.Passphrase ? passFile : emptyFile;
        int status = 0;
        std::string out = Shell("puttygen -q " + std::string(c.Type) + " -C 'a comment' --new-passphrase " +
                                    pass + " --ppk-param " + c.Params + " -O private -o " + ppk,
                                &status);
        ASSERT_EQ(status, 0) << out;
        // Index 8 is the digit just after "version=", so the check shows that puttygen wrote the
        // version the case asked for and not its default.
        ASSERT_NE(ReadText(ppk).find(std::string("PuTTY-User-Key-File-") + c.Params[8]), std::string::npos);
        const std::string publicLine =
            Shell("puttygen " + ppk + " --old-passphrase " + pass + " -L", &status);
        ASSERT_EQ(status, 0) << publicLine;
        TBytes blob;
        std::string pubComment;
        // The one-line form gives the public blob as puttygen itself computes it, independent of
        // the reader under test.
        THxKey::ParseOneLinePublicKey(publicLine, blob, pubComment);

        auto key = NewKey();
        std::string comment;
        ReadPuTTYKeyFile(*key, Lines(ReadText(ppk)), c.Passphrase ? "pass phrase" : "", comment);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(comment, "a comment");
        EXPECT_EQ(key->EncodeSSHPublicKeyBlob(), blob);
        // The DSA case rests on the public blob compared above; the other kinds are compared
        // number by number as well.
        if (std::string(c.Type) != "-t dsa -b 1024") {
            // The private numbers: puttygen's OpenSSH export of the same key.
            const std::string ossh = ppk + ".openssh";
            // The export gets an empty new passphrase even when the PuTTY file has one, so the
            // OpenSSH reader below can take it with an empty string.
            out = Shell("puttygen " + ppk + " --old-passphrase " + pass + " -O private-openssh-new -o " +
                            ossh + " --new-passphrase " + emptyFile,
                        &status);
            ASSERT_EQ(status, 0) << out;
            auto expected = NewKey();
            DecodeOpenSSHPrivateKey(*expected, PemBody(ReadText(ossh)), "");
            EXPECT_TRUE(key->IsEqual(expected.get()));
        }
        if (c.Passphrase) {
            // A wrong passphrase and a missing one must give different codes: the first is a
            // broken key, the second says that the file needs a passphrase.
            EXPECT_EQ(PuTTYErrorOf(Lines(ReadText(ppk)), "wrong"), seBrokenKey);
            EXPECT_EQ(PuTTYErrorOf(Lines(ReadText(ppk)), ""), sePasswordNotSpecified);
        } else {
            // A plain file does not use the passphrase.
            EXPECT_EQ(PuTTYErrorOf(Lines(ReadText(ppk)), "anything"), seSuccess);
        }
    }
}

TEST(HxKeyFilePuTTY, Argon2CostsObeyTheCeilings) {
    if (!HavePuttygen())
        GTEST_SKIP() << "puttygen (putty-tools) not installed";
    TScratchDir dir;
    const std::string passFile = dir / "pass";
    std::ofstream(passFile) << "pw\n";
    const std::string ppk = dir / "k.ppk";
    int status = 0;
    const std::string out = Shell("puttygen -q -t eddsa --new-passphrase " + passFile +
                                      " --ppk-param version=3,kdf=argon2id,memory=64,passes=1,parallelism=1"
                                      " -O private -o " +
                                      ppk,
                                  &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> lines = Lines(ReadText(ppk));
    // Returns a copy of the file with the value of one header replaced, leaving the original lines
    // for the next case. A name that matches no line would return the file unchanged, and the
    // expected refusal would then fail to appear.
    auto with = [&](const std::string& name, const std::string& value) {
        std::vector<std::string> changed = lines;
        for (std::string& line : changed)
            if (line.rfind(name + ":", 0) == 0)
                line = name + ": " + value;
        return changed;
    };
    // The untouched file must read first. The refusals below expect seUnsupportedKeyEncryption and
    // not the seBrokenKey of a failed MAC, so they show that the parameters are judged by
    // themselves.
    EXPECT_EQ(PuTTYErrorOf(lines, "pw"), seSuccess);
    // This is 2^32 + 64. Cut to 32 bits it would become 64, the file's real memory cost, and the
    // read would succeed.
    EXPECT_EQ(PuTTYErrorOf(with("Argon2-Memory", "4294967360"), "pw"), seUnsupportedKeyEncryption);
    // This value fits in 32 bits, so only the ceiling can refuse it.
    EXPECT_EQ(PuTTYErrorOf(with("Argon2-Memory", "2000000"), "pw"), seUnsupportedKeyEncryption);
    // 2^32 + 1 would wrap to 1, the number of passes the file was made with; the same number is
    // used for the parallelism below.
    EXPECT_EQ(PuTTYErrorOf(with("Argon2-Passes", "4294967297"), "pw"), seUnsupportedKeyEncryption);
    EXPECT_EQ(PuTTYErrorOf(with("Argon2-Passes", "100000"), "pw"), seUnsupportedKeyEncryption);
    EXPECT_EQ(PuTTYErrorOf(with("Argon2-Parallelism", "4294967297"), "pw"), seUnsupportedKeyEncryption);
    EXPECT_EQ(PuTTYErrorOf(with("Key-Derivation", "scrypt"), "pw"), seUnsupportedKeyEncryption);
    // The ceiling is static and shared by the whole program, so it is restored for later tests. A
    // failed EXPECT does not leave the function, and the restoring line still runs.
    const int32_t saved = THxKdfCostLimits::MaxArgon2Memory.load();
    // 32 lies below the 64 the file asks for, so the file that was read a moment ago is now
    // refused.
    THxKdfCostLimits::MaxArgon2Memory = 32;
    EXPECT_EQ(PuTTYErrorOf(lines, "pw"), seUnsupportedKeyEncryption);
    THxKdfCostLimits::MaxArgon2Memory = saved;
}

TEST(HxKeyFilePuTTY, ForgedFilesWithSoundMACs) {
    auto ed = Ed25519Key(Seed(1));
    const TBytes blob = ed->EncodeSSHPublicKeyBlob();
    // The private part of an Ed25519 file is a single string with its length in front, here the
    // seed.
    auto privateString = [](const TBytes& bytes) {
        TBytes out;
        PutString(out, bytes);
        return out;
    };
    // This baseline must read without error, or the refusals that follow would prove nothing about
    // the part they change.
    const auto sound = PlainV2File("ssh-ed25519", blob, privateString(Seed(1)), "c");
    EXPECT_EQ(PuTTYErrorOf(sound, ""), seSuccess);
    // A short private string would leave an all-zero seed.
    EXPECT_EQ(PuTTYErrorOf(PlainV2File("ssh-ed25519", blob, privateString(TBytes(16, 7)), "c"), ""),
              seBrokenKey);
    EXPECT_EQ(PuTTYErrorOf(PlainV2File("ssh-ed25519", blob, privateString(TBytes()), "c"), ""), seBrokenKey);
    // Another key's seed beside this public key.
    EXPECT_EQ(PuTTYErrorOf(PlainV2File("ssh-ed25519", blob, privateString(Seed(2)), "c"), ""), seBrokenKey);

    auto changed = sound;
    // The comment is covered by the MAC, so changing its text alone breaks the file.
    changed[2] = "Comment: d";
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seBrokenKey);
    changed = sound;
    // Picks a digit sure to differ: a final 0 becomes 1 and any other digit becomes 0.
    changed[7].back() = changed[7].back() == '0' ? '1' : '0';
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seBrokenKey);
    changed = sound;
    changed[3] = "Public-Lines: 0";
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seBrokenKey);
    changed = sound;
    // Only two lines follow this header, the base64 and the MAC, so a count of 3 runs past the
    // end. The small letters must still be recognised, or the file would pass as a public key.
    changed[5] = "private-lines: 3";
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seBrokenKey);
    changed = sound;
    changed[0] = "PuTTY-User-Key-File-2: ssh-foo";
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seUnknownAlgorithm);
    // Without private lines the file is a public key, its MAC unread.
    changed = {sound[0], sound[1], sound[2], sound[3], sound[4], "Private-MAC: 00"};
    auto key = NewKey();
    std::string comment;
    ReadPuTTYKeyFile(*key, changed, "", comment);
    EXPECT_FALSE(key->GetIsPrivate());
    EXPECT_EQ(comment, "c");
    // Names in any case, stray lines skipped.
    changed = sound;
    // Changed by index before the two insertions, which move this line from 1 to 3.
    changed[1] = "ENCRYPTION:   none  ";
    changed.insert(changed.begin() + 1, "no colon here");
    changed.insert(changed.begin() + 1, "X-Other: 1");
    EXPECT_EQ(PuTTYErrorOf(changed, ""), seSuccess);
}

} // namespace
} // namespace tessaly
