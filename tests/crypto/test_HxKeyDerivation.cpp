// The password-based derivations: published vectors, the rules of each derivation,
// the refused counts, and random cases against independent implementations
// (hashlib, python3-bcrypt, the openssl command).

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;
using KDF = THxKeyDerivationProcessor;

std::vector<TVectorBlock> Vectors(const std::string& name) {
    return ReadVectorFile(VectorFile("kdf", name));
}

// Names other than these three become haNone, so a vector file that brings in another hash needs a
// branch here first.
THxHashAlgorithm HashByName(const std::string& name) {
    return name == "SHA1" ? haSHA1 : name == "SHA2_256" ? haSHA2_256 : name == "MD5" ? haMD5 : haNone;
}

// Copies byte for byte, zero bytes included, because the vectors hold passwords as hex while the
// derivations take a string.
std::string Text(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

TBytes Md5(const TBytes& data) {
    return THash_MD5::Create()->ComputeHash(data);
}

// Restores a ceiling when the test leaves.
struct TCeiling {
    // Refers to the live process-wide limit, so a lowered ceiling affects each derivation run
    // until the destructor puts it back.
    std::atomic<int32_t>& Limit;
    int32_t Saved;
    // Saved is read from the limit in the initialiser list, before the body overwrites it.
    TCeiling(std::atomic<int32_t>& limit, int32_t value) : Limit(limit), Saved(limit) { Limit = value; }
    // Runs on scope exit, also when a failed assertion returns early or an exception passes
    // through, so later tests see the former ceiling.
    ~TCeiling() { Limit = Saved; }
};

// Passes when fn throws EHxError with both the error code and the range text. The code alone would
// not show that the count was the reason, since it names unsupported key encryption in general. An
// exception of another type leaves this helper and fails the test through the framework.
void ExpectCostRefused(const std::function<void()>& fn, const std::string& what) {
    try {
        fn();
        ADD_FAILURE() << what << ": accepted";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnsupportedKeyEncryption) << what;
        EXPECT_NE(std::string(e.what()).find("outside 1.."), std::string::npos) << e.what();
    }
}

TEST(HxKeyDerivation, Pbkdf2PublishedVectors) {
    const auto blocks = Vectors("pbkdf2.vec");
    ASSERT_GE(blocks.size(), 7u);
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.at("Source") + " " + b.at("Iterations"));
        // The length of the expected key is also the length requested, so the vectors need no
        // separate length field.
        const TBytes expected = FromHex(b.at("Key"));
        TBytes key;
        KDF::PBKDF2(key, HashByName(b.at("Hash")), Text(FromHex(b.at("Password"))), FromHex(b.at("Salt")),
                    int32_t(expected.size()), std::stoi(b.at("Iterations")));
        EXPECT_EQ(Hex(key), Hex(expected));
    }
}

TEST(HxKeyDerivation, Pkcs12PublishedVectors) {
    const auto blocks = Vectors("pkcs12.vec");
    ASSERT_GE(blocks.size(), 6u);
    for (const auto& b : blocks) {
        const TBytes expected = FromHex(b.at("Key"));
        TBytes key;
        // Unlike the PBKDF2 vectors, the password stands in the file as plain text, and the
        // purpose as the number of its TKeyPurpose value.
        KDF::PKCS12KDF(key, haSHA1, b.at("Password"), FromHex(b.at("Salt")),
                       TKeyPurpose(std::stoi(b.at("Purpose"))), std::stoi(b.at("Iterations")),
                       int32_t(expected.size()));
        EXPECT_EQ(Hex(key), Hex(expected)) << b.at("Password") << " " << b.at("Purpose");
    }
}

// Without a named PRF the key length and count pick it: files written by this rule
// must keep reading.
TEST(HxKeyDerivation, Pbkdf2PicksItsPrfFromLengthAndCount) {
    const TBytes salt = Message(1, 16);
    // SHA2_256 takes a length of at least 32 and a count of at least 2048 together. The first row
    // meets both limits exactly, the next two miss one of them by 1, and 24/10000 shows that a
    // high count does not make up for a short key.
    const struct {
        int32_t Length, Iterations;
        THxHashAlgorithm Expected;
    } cases[] = {{32, 2048, haSHA2_256},
                 {32, 2047, haSHA1},
                 {31, 2048, haSHA1},
                 {24, 10000, haSHA1},
                 {48, 3000, haSHA2_256}};
    for (const auto& c : cases) {
        TBytes implicit, named;
        // This overload has no hash argument; the named call after it repeats the derivation with
        // the PRF the rule should have picked.
        KDF::PBKDF2(implicit, "pw", salt, c.Length, c.Iterations);
        KDF::PBKDF2(named, c.Expected, "pw", salt, c.Length, c.Iterations);
        EXPECT_EQ(Hex(implicit), Hex(named)) << c.Length << "/" << c.Iterations;
    }
}

// The final flag sets the order inside the chain: true hashes the password before the previous
// digest, false after it. MD5 yields 16 bytes, so a 24-byte key is the first digest plus 8 bytes
// of the second. The first digest is the same in both layouts, and just the last 8 bytes tell them
// apart.
TEST(HxKeyDerivation, Pbkdf1ChainLayouts) {
    const std::string pw = "pässword";
    const TBytes p(pw.begin(), pw.end());
    // With no salt and one iteration the first block is the plain digest of the password bytes,
    // which lets the expected chain be built by hand.
    const TBytes first = Md5(p);
    TBytes last, front;
    KDF::PBKDF1(last, haMD5, pw, TBytes(), 24, 1, true);
    KDF::PBKDF1(front, haMD5, pw, TBytes(), 24, 1, false);
    // The SSH2 key files: MD5(P) || MD5(P || MD5(P))[0..7].
    const TBytes tailLast = Md5(Concat(p, first)), tailFront = Md5(Concat(first, p));
    EXPECT_EQ(Hex(last), Hex(Concat(first, TBytes(tailLast.begin(), tailLast.begin() + 8))));
    EXPECT_EQ(Hex(front), Hex(Concat(first, TBytes(tailFront.begin(), tailFront.begin() + 8))));
    // A salt counts with its first 8 bytes only.
    const TBytes salt = Message(2, 16);
    TBytes a, b;
    // 40 bytes take two SHA-1 digests of 20, so the salt rule is checked in the chained block as
    // well as in the first.
    KDF::PBKDF1(a, haSHA1, pw, salt, 40, 3, false);
    KDF::PBKDF1(b, haSHA1, pw, TBytes(salt.begin(), salt.begin() + 8), 40, 3, false);
    EXPECT_EQ(Hex(a), Hex(b));
    EXPECT_EQ(a.size(), 40u);
}

// A derived block has 32 bytes, so 48 bytes need two blocks of which 24 bytes each are used. They
// are interleaved, not appended: key[0] is b1[0], key[1] is b2[0], key[2] is b1[1]. Joining the
// blocks end to end would give a key of the right length that opens no existing file.
TEST(HxKeyDerivation, BCryptSpreadsItsBlocksWithAStride) {
    const TBytes salt = Message(3, 16);
    TBytes key;
    // One round keeps the blocks as the first hash made them; further rounds would XOR more output
    // in, and the comparison below would no longer hold.
    KDF::BCryptPBKDF(key, "secret", salt, 1, 48);
    ASSERT_EQ(key.size(), 48u);
    // The block function takes the SHA-512 digest of the password, not the password, and its last
    // argument is the block number, counted from 1.
    const TBytes digest = THash_SHA2_512::Create()->ComputeHash(TBytes{'s', 'e', 'c', 'r', 'e', 't'});
    TBytes b1, b2;
    KDF::BCryptHashSalted(b1, digest, salt, 1);
    KDF::BCryptHashSalted(b2, digest, salt, 2);
    for (size_t k = 0; k < 24; ++k) {
        EXPECT_EQ(key[2 * k], b1[k]) << k;
        EXPECT_EQ(key[2 * k + 1], b2[k]) << k;
    }
}

TEST(HxKeyDerivation, Pkcs12Rules) {
    const TBytes salt = Message(4, 8);
    TBytes zero, one, empty, sha512;
    // Here a count of 0 behaves as 1, unlike the other derivations, which refuse it.
    KDF::PKCS12KDF(zero, haSHA1, "pw", salt, kpEncKey, 0, 24);
    KDF::PKCS12KDF(one, haSHA1, "pw", salt, kpEncKey, 1, 24);
    EXPECT_EQ(Hex(zero), Hex(one));
    // An empty password hashes no bytes at all: D || S only.
    KDF::PKCS12KDF(empty, haSHA1, "", salt, kpMacKey, 1, 20);
    // D is the purpose number 3 repeated over SHA-1's 64-byte block, and S is the 8-byte salt
    // repeated to the same length. The hash thus runs over 128 bytes, and since 20 bytes are one
    // whole digest, no second block is involved.
    TBytes input(64, 3);
    for (int i = 0; i < 64; ++i)
        input.push_back(salt[size_t(i) % 8]);
    EXPECT_EQ(Hex(empty), Hex(THash_SHA1::Create()->ComputeHash(input)));
    // 100 bytes exceed one 64-byte digest, so this length needs a second block, cut to 36 bytes.
    KDF::PKCS12KDF(sha512, haSHA2_512, "pw", salt, kpIV, 2, 100);
    EXPECT_EQ(sha512.size(), 100u);
    // The two refusals differ in type: an unknown purpose is an ArgumentException, a missing hash
    // an EHxError.
    EXPECT_THROW(KDF::PKCS12KDF(one, haSHA1, "pw", salt, TKeyPurpose(4), 1, 8), ArgumentException);
    EXPECT_THROW(KDF::PKCS12KDF(one, haNone, "pw", salt, kpIV, 1, 8), EHxError);
}

// Counts below 1 gave an all-zero (bcrypt) or an unhashed (PBKDF1) key; counts above
// the ceiling would let a file hang the import.
TEST(HxKeyDerivation, RefusesCountsOutsideTheCeilings) {
    TBytes key;
    const TBytes salt = Message(5, 16);
    for (const int32_t bad : {0, -1, int32_t(INT32_MIN)}) {
        ExpectCostRefused([&] { KDF::PBKDF1(key, haMD5, "pw", salt, 16, bad, false); }, "PBKDF1");
        ExpectCostRefused([&] { KDF::PBKDF2(key, "pw", salt, 16, bad); }, "PBKDF2");
        ExpectCostRefused([&] { KDF::PBKDF2(key, haSHA2_256, "pw", salt, 16, bad); }, "PBKDF2 named");
        // Mind the argument order: BCryptPBKDF and PKCS12KDF take the count before the length,
        // PBKDF1 and PBKDF2 the length before the count. All are int32_t, so a swapped pair still
        // compiles.
        ExpectCostRefused([&] { KDF::BCryptPBKDF(key, "pw", salt, bad, 48); }, "bcrypt");
    }
    {
        // The braces around this object end the lowered ceiling before the next group starts.
        TCeiling limit(THxKdfCostLimits::MaxIterations, 100);
        // The ceiling is inclusive: 100 derives a key and 101 is refused.
        KDF::PBKDF2(key, "pw", salt, 16, 100);
        ExpectCostRefused([&] { KDF::PBKDF2(key, "pw", salt, 16, 101); }, "PBKDF2 ceiling");
        ExpectCostRefused([&] { KDF::PBKDF1(key, haMD5, "pw", salt, 16, 101, false); }, "PBKDF1 ceiling");
        ExpectCostRefused([&] { KDF::PKCS12KDF(key, haSHA1, "pw", salt, kpEncKey, 101, 16); },
                          "PKCS12 ceiling");
    }
    {
        TCeiling limit(THxKdfCostLimits::MaxBCryptRounds, 2);
        ExpectCostRefused([&] { KDF::BCryptPBKDF(key, "pw", salt, 3, 48); }, "bcrypt ceiling");
    }
    // Read after both scopes have closed, so these are the limits in force outside the lowered
    // sections. They must stay high enough for files with large counts.
    EXPECT_GE(THxKdfCostLimits::MaxIterations.load(), 1'000'000);
    EXPECT_GE(THxKdfCostLimits::MaxBCryptRounds.load(), 1000);
    // The count is valid here, so the negative length is what fails, and it does so with a
    // different exception type from a refused count.
    EXPECT_THROW(KDF::PBKDF2(key, "pw", salt, -1, 1), ArgumentException);
}

// One line per case: kind, password (hex), salt (hex), count, length; the script
// answers the peer's key in hex per line.
constexpr const char* kPeerScript = R"PY(
import sys, hashlib, bcrypt
for line in sys.stdin:
    kind, pw, salt, count, length = line.split()
    pw, salt, count, length = bytes.fromhex(pw), bytes.fromhex(salt), int(count), int(length)
    if kind == "bcrypt":
        print(bcrypt.kdf(password=pw, salt=salt, desired_key_bytes=length, rounds=count,
                         ignore_few_rounds=True).hex())
    else:
        print(hashlib.pbkdf2_hmac(kind, pw, salt, count, length).hex())
)PY";

// Writes all cases as lines to one run of the peer script, then pairs its answers with the cases
// by position. Both sides must therefore keep the order, one answer for one case.
TEST(HxKeyDerivationPeers, AgreesWithHashlibAndBcrypt) {
    // A constant seed keeps the cases the same from run to run, so a reported case number can be
    // looked up again.
    std::mt19937 rng(20261214);
    struct TCase {
        std::string Kind;
        TBytes Password, Salt;
        int32_t Count, Length;
    };
    std::vector<TCase> cases;
    std::string input;
    const char* kinds[] = {"sha1", "sha256", "sha512", "bcrypt"};
    for (int i = 0; i < 16; ++i) {
        TCase c;
        c.Kind = kinds[i % 4];
        // At least one byte: an empty password would vanish from the line, and the script's split
        // would find four fields where it unpacks five.
        c.Password = Message(rng(), rng() % 40 + 1);
        // The remainder lies in 0 to 94, which maps each byte into 0x20 to 0x7e. Byte 0xff, for
        // example, leaves 65 and becomes 0x61, the letter a.
        for (uint8_t& ch : c.Password)
            ch = uint8_t(0x20 + ch % 0x5f); // text: the derivations take the password as UTF-8
        c.Salt = Message(rng(), rng() % 32 + 4);
        // A bcrypt round costs far more than a PBKDF2 iteration, hence 1 to 4 against 1 to 3000.
        c.Count = c.Kind == "bcrypt" ? int32_t(rng() % 4 + 1) : int32_t(rng() % 3000 + 1);
        // Lengths of 1 to 80 reach from part of a block to several: 80 bytes are four SHA-1
        // outputs, or three bcrypt blocks with the last one partly used.
        c.Length = int32_t(rng() % 80 + 1);
        input += c.Kind + " " + Hex(c.Password) + " " + Hex(c.Salt) + " " + std::to_string(c.Count) + " " +
                 std::to_string(c.Length) + "\n";
        cases.push_back(c);
    }
    int status = 0;
    const std::string out = RunPythonPeer(kPeerScript, input, "kdf", status);
    ASSERT_EQ(status, 0) << out;
    std::stringstream lines(out);
    size_t i = 0;
    // The index test keeps surplus output from reading past the cases.
    for (std::string theirs; lines >> theirs && i < cases.size(); ++i) {
        const TCase& c = cases[i];
        TBytes ours;
        if (c.Kind == "bcrypt")
            KDF::BCryptPBKDF(ours, Text(c.Password), c.Salt, c.Count, c.Length);
        else
            KDF::PBKDF2(ours,
                        c.Kind == "sha1"     ? haSHA1
                        : c.Kind == "sha256" ? haSHA2_256
                                             : haSHA2_512,
                        Text(c.Password), c.Salt, c.Length, c.Count);
        EXPECT_EQ(Hex(ours), theirs) << c.Kind << " case " << i;
    }
    // A peer that answers too few lines ends the loop early without a mismatch; this count reports
    // it.
    EXPECT_EQ(i, cases.size());
}

// The EVP_BytesToKey chain of `openssl enc -P` (MD5, one round, digest first) and the
// PKCS #12 derivation of `openssl kdf`.
TEST(HxKeyDerivationPeers, AgreesWithTheOpenSslCommand) {
    const struct {
        const char* Cipher;
        int32_t KeyLength, IVLength;
    } ciphers[] = {{"aes-256-cbc", 32, 16}, {"des-ede3-cbc", 24, 8}, {"aes-128-cbc", 16, 16}};
    for (const auto& c : ciphers) {
        const TBytes salt = Message(uint32_t(c.KeyLength), 8);
        int status = 0;
        const std::string out = RunCommand(std::string("openssl enc -") + c.Cipher + " -P -md md5 -S " +
                                               Hex(salt) + " -pass pass:Kdf-peer-1",
                                           status);
        ASSERT_EQ(status, 0) << out;
        TBytes dk;
        // Key and IV come from one derivation, the IV directly after the key. For aes-256-cbc that
        // is 32 + 16 = 48 bytes, three chained MD5 digests.
        KDF::PBKDF1(dk, haMD5, "Kdf-peer-1", salt, c.KeyLength + c.IVLength, 1, false);
        // Follows the layout openssl prints, including the space in "iv =", so the key and IV
        // lines are matched as one piece.
        std::string expected = "key=" + Hex(TBytes(dk.begin(), dk.begin() + c.KeyLength)) +
                               "\niv =" + Hex(TBytes(dk.begin() + c.KeyLength, dk.end()));
        // openssl prints these values in upper case while Hex gives lower case. The text is
        // searched, not compared whole, because the output also holds a salt line.
        std::string lower = out;
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(lower.find(expected), std::string::npos) << c.Cipher << "\n" << out;
    }
    // Each length exceeds its digest (24 over 20, 70 over 32, 150 over 64), so the step that
    // carries the state from one block to the next is compared too, and each purpose appears once.
    const struct {
        const char* Digest;
        THxHashAlgorithm Hash;
        int32_t Iterations, Length;
        TKeyPurpose Purpose;
    } p12[] = {{"SHA1", haSHA1, 2048, 24, kpEncKey},
               {"SHA256", haSHA2_256, 7, 70, kpIV},
               {"SHA512", haSHA2_512, 3, 150, kpMacKey}};
    const std::string pw = "p12-peer";
    // PKCS #12 hashes the password as big-endian 16-bit characters with a two-byte terminator. The
    // letter p becomes 0070, and the 8 characters here make 18 bytes. openssl needs this spelled
    // out as hexpass, while PKCS12KDF gets the plain text and converts it itself.
    std::string bmp;
    for (const char ch : pw)
        bmp += "00" + Hex(TBytes{uint8_t(ch)});
    bmp += "0000";
    for (const auto& c : p12) {
        const TBytes salt = Message(uint32_t(c.Length), 20);
        int status = 0;
        std::string out =
            RunCommand(std::string("openssl kdf -keylen ") + std::to_string(c.Length) +
                           " -kdfopt digest:" + c.Digest + " -kdfopt hexpass:" + bmp +
                           " -kdfopt hexsalt:" + Hex(salt) + " -kdfopt iter:" + std::to_string(c.Iterations) +
                           " -kdfopt id:" + std::to_string(c.Purpose) + " PKCS12KDF",
                       status);
        ASSERT_EQ(status, 0) << out;
        std::string hex;
        // openssl kdf separates the bytes with colons, so just the hex digits are kept, in lower
        // case to suit Hex.
        for (const char ch : out)
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                hex += char(std::tolower(static_cast<unsigned char>(ch)));
        TBytes ours;
        KDF::PKCS12KDF(ours, c.Hash, pw, salt, c.Purpose, c.Iterations, c.Length);
        EXPECT_EQ(Hex(ours), hex) << c.Digest;
    }
}

// Two kinds of refusal are kept apart. An unknown OID or parameters that do not parse give
// nullptr, so a caller has to test the result; a well-formed count outside the limits throws. In
// the malformed list, 02028000 is an INTEGER whose top bit is set, which DER reads as -32768.
TEST(HxKeyDerivation, PbeCipherRefusesWhatItDoesNotKnow) {
    // SEQUENCE { salt 01..08, iterations 2048 }
    const TBytes params = FromHex("300e0408010203040506070802020800");
    EXPECT_EQ(KDF::CreatePBECipher("1.2.840.113549.1.5.99", params, "pw"), nullptr);
    EXPECT_EQ(KDF::CreatePBECipher("1.2.840.113549.1.12.1.7", params, "pw"), nullptr);
    EXPECT_EQ(KDF::CreatePBECipher("1.2.3.4", params, "pw"), nullptr);
    // The same parameters succeed under a known OID, which shows that the refusals above come from
    // the OID.
    EXPECT_NE(KDF::CreatePBECipher("1.2.840.113549.1.12.1.3", params, "pw"), nullptr);
    EXPECT_NE(KDF::CreatePBECipher("1.2.840.113549.1.5.10", params, "pw"), nullptr);
    // Cut short, trailing bytes, a negative count.
    for (const char* bad : {"300e040801020304050607080202", "300e040801020304050607080202080000",
                            "300e0408010203040506070802028000", ""})
        EXPECT_EQ(KDF::CreatePBECipher("1.2.840.113549.1.12.1.3", FromHex(bad), "pw"), nullptr) << bad;
    // PBES2 with a derivation other than PBKDF2 (the OID's last arc 12 made 13).
    const std::string pbes2 = "3033301b06092a864886f70d01050c300e04080102030405060708020208003014"
                              "06082a864886f70d030704080001020304050607";
    // The unchanged structure has to be accepted first; otherwise the refusal of the altered copy
    // would prove nothing.
    ASSERT_NE(KDF::CreatePBECipher("1.2.840.113549.1.5.13", FromHex(pbes2), "pw"), nullptr);
    std::string other = pbes2;
    // Swaps one arc for another of equal length, so the DER lengths around it stay right and the
    // OID is the sole difference.
    other.replace(other.find("0d01050c"), 8, "0d01050d");
    EXPECT_EQ(KDF::CreatePBECipher("1.2.840.113549.1.5.13", FromHex(other), "pw"), nullptr);
    // An IV that does not fit the cipher (4 bytes for 3DES).
    const std::string shortIv = "302f301b06092a864886f70d01050c300e04080102030405060708020208003010"
                                "06082a864886f70d0307040400010203";
    // The enclosing lengths were shortened along with the IV (33 to 2f, 14 to 10, 08 to 04), so
    // the structure parses and the IV size is the reason for the refusal.
    EXPECT_EQ(KDF::CreatePBECipher("1.2.840.113549.1.5.13", FromHex(shortIv), "pw"), nullptr);
    // A zero count in a file is refused, not run unhashed.
    try {
        // The INTEGER 020100 is well-formed DER for zero, so the parameters parse and the count
        // check is what raises the error.
        KDF::CreatePBECipher("1.2.840.113549.1.5.3", FromHex("300d04080102030405060708020100"), "pw");
        ADD_FAILURE() << "zero count accepted";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnsupportedKeyEncryption);
    }
}

// Encrypted PKCS#8 files from `openssl pkcs8 -topk8`, split by python3-asn1crypto into
// identifier, parameters and ciphertext; each decrypts to the plain PKCS#8 key.
constexpr const char* kPkcs8Script = R"PY(
import subprocess, sys, os
from asn1crypto import keys
d = sys.argv[1]
key = os.path.join(d, "k.pem")
subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
               check=True, capture_output=True)
plain = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER"],
                       check=True, capture_output=True).stdout
cases = [["-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA256", "-iter", "1000"],
         ["-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA1", "-iter", "2048"],
         ["-v2", "aes-192-cbc", "-v2prf", "hmacWithSHA512", "-iter", "10"],
         ["-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-iter", "10000"],
         ["-v2", "des3", "-v2prf", "hmacWithSHA1", "-iter", "7"],
         ["-v1", "PBE-SHA1-3DES", "-iter", "100"],
         ["-v1", "PBE-SHA1-2DES", "-iter", "1"]]
for c in cases:
    out = subprocess.run(["openssl", "pkcs8", "-topk8", "-in", key, "-outform", "DER", "-passout", "pass:Kdf peer 8"] + c,
                         check=True, capture_output=True).stdout
    e = keys.EncryptedPrivateKeyInfo.load(out)
    a = e["encryption_algorithm"]
    print("_".join(c), a["algorithm"].dotted, a["parameters"].dump().hex(), e["encrypted_data"].native.hex(),
          plain.hex())
)PY";

TEST(HxKeyDerivationPeers, PbeCipherReadsOpenSslPkcs8) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char dir[] = "/tmp/tessaly_pbe_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/peer.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << kPkcs8Script;
    int status = 0;
    const std::string out = RunCommand("/usr/bin/python3 " + script + " " + dir, status);
    // Removed before the checks, so a failed assertion leaves no key file behind. The call also
    // overwrites status; a script that failed shows up in the row count at the end.
    RunCommand(std::string("rm -rf ") + dir, status);
    std::stringstream lines(out);
    size_t seen = 0;
    // The script joins its options with underscores, so the label has no spaces and each row reads
    // as exactly five fields.
    for (std::string label, oid, params, data, plain; lines >> label >> oid >> params >> data >> plain;
         ++seen) {
        SCOPED_TRACE(label);
        const auto cipher = KDF::CreatePBECipher(oid, FromHex(params), "Kdf peer 8");
        ASSERT_NE(cipher, nullptr);
        TBytes buffer = FromHex(data);
        ASSERT_GT(buffer.size(), 0u);
        // Decrypts in place and leaves the padding in the buffer, which is why it is stripped by
        // hand below.
        cipher->CreateDecryptor()->TransformBlock(buffer, 0, int32_t(buffer.size()));
        // The last plaintext byte gives the padding length: a 144-byte buffer ending in 06 shrinks
        // to 138.
        const size_t pad = buffer.back();
        // The bound 16 covers AES; the 3DES rows pad to 8 at most. The test against the size keeps
        // the subtraction below from wrapping around.
        ASSERT_TRUE(pad >= 1 && pad <= 16 && pad <= buffer.size());
        buffer.resize(buffer.size() - pad);
        EXPECT_EQ(Hex(buffer), plain);
    }
    EXPECT_EQ(seen, 7u) << out;
}

} // namespace
} // namespace tessaly
