// Keys against independent implementations: ssh-keygen for blobs, one-line keys and
// fingerprints; the openssl command (pkeyutl) for RSA signatures and encryption both
// ways; python3-cryptography (tests/pki/peers/key_peer.py) for the key numbers, DSA,
// ECDSA and Ed25519 both ways.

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
#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxBase64.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

// Checks key operations against other programs in both directions, so that a mistake made alike in
// signing and verifying cannot hide itself. The helpers below turn key numbers and byte arrays
// into shell arguments, run the peer and split its answer into words. TOpenSSLKey writes a private
// key to a scratch PEM file and runs pkeyutl over it, while the tests compare the outcome with
// what THxKey says. Tests that set PSS or OAEP parameters on the key from SharedRSA2048 set
// default ones again at their end.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The arguments reach the shell as they stand, so a value must hold no blanks or shell characters;
// hex text and plain paths satisfy that. The answer comes back with its line end, which is why
// callers compare with "OK\n".
std::string Peer(const std::string& args) {
    static const std::string script = VectorFile("../pki/peers", "key_peer.py").string();
    return Shell("/usr/bin/python3 " + script + " " + args);
}

// An empty array becomes a pair of quotes. Without them the shell would drop the argument and the
// ones behind it would move up one place.
std::string HexText(const TBytes& b) {
    return b.empty() ? std::string("\"\"") : ToHex(b.data(), b.size());
}

// The pointer is followed without a test, so the number must be there: a key without its private
// half cannot go through here for D, P or Q.
std::string HexOf(const std::unique_ptr<TBigInteger>& v) {
    return v->ToStringRadix(16);
}

TBytes Sha256(const TBytes& data) {
    return CipherFactory::CreateHash(haSHA2_256)->ComputeHash(data);
}

std::string OneLine(const TBytes& blob, const std::string& comment) {
    TMemoryStream out;
    THxKey::WriteOneLinePublicKey(&out, blob, comment);
    // The length comes from the stream, so the buffer needs no terminating zero.
    return std::string(static_cast<const char*>(out.Memory()), size_t(out.Size()));
}

// ---------------------------------------------------------------- ssh-keygen

// ssh-keygen -l prints "<bits> <hash>:<fingerprint> <comment> (<TYPE>)".
void ExpectFingerprints(THxKey& key, const std::string& pubFile) {
    const std::vector<std::string> md5 = Words(Shell("ssh-keygen -l -E md5 -f " + pubFile));
    const std::vector<std::string> sha = Words(Shell("ssh-keygen -l -E sha256 -f " + pubFile));
    // A fatal assertion leaves this function but not the calling test. It guards the two indexed
    // words below against an answer that is too short.
    ASSERT_GE(md5.size(), 2u);
    ASSERT_GE(sha.size(), 2u);
    EXPECT_EQ(md5[0], std::to_string(key.GetBitCount()));
    EXPECT_EQ(md5[1], "MD5:" + key.GetFingerprintText(haMD5));
    // ssh-keygen prints the SHA-256 fingerprint as base64 without padding. A 32-byte digest
    // encodes to 44 characters ending in one '=', so 43 are left to compare.
    TBytes b64 = TBase64::Encode(key.GetFingerprint(haSHA2_256));
    while (!b64.empty() && b64.back() == '=')
        b64.pop_back();
    EXPECT_EQ(sha[1], "SHA256:" + std::string(b64.begin(), b64.end()));
}

TEST(HxKeyPeers, SSHKeygenKeysReadAndWriteBack) {
    TScratchDir dir;
    for (const char* type :
         {"rsa -b 2048", "dsa", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "ed25519"}) {
        SCOPED_TRACE(type);
        const std::string file = dir / "key";
        // The file name is the same for each type, and ssh-keygen asks before it overwrites an
        // existing key. Both files of the previous round must be gone, or the command would not
        // simply run through.
        fs::remove(file);
        fs::remove(file + ".pub");
        int status = 0;
        // The type text carries its own -b option where there is one. The comment holds a blank on
        // purpose: a parser that stopped at the next blank would return "peer" instead of "peer
        // key".
        Shell(std::string("ssh-keygen -q -N '' -C 'peer key' -t ") + type + " -f " + file, &status);
        ASSERT_EQ(status, 0);
        std::ifstream in(file + ".pub");
        // The whole file is read, line end included. The parser must keep the line end out of the
        // comment, and the line written back further down must end in the same way.
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TBytes blob;
        std::string comment;
        THxKey::ParseOneLinePublicKey(line, blob, comment);
        EXPECT_EQ(comment, "peer key");
        auto key = NewKey();
        key->ImportSSHPublicKeyBlob(blob);
        EXPECT_EQ(key->ExportSSHPublicKeyBlob(), blob);
        EXPECT_EQ(OneLine(blob, comment), line);
        ExpectFingerprints(*key, file + ".pub");
    }
}

TEST(HxKeyPeers, OurKeysReadBySSHKeygen) {
    TScratchDir dir;
    auto p256 = NewKey();
    p256->GenerateEC(secp256r1);
    auto p521 = NewKey();
    p521->GenerateEC(secp521r1);
    // The mix covers RSA, DSA, two curves and Ed25519. With P-521 the field size is no multiple of
    // 8 bits, and the Ed25519 key comes from a fixed seed of 32 bytes of 7.
    const std::vector<std::shared_ptr<THxKey>> keys = {SharedRSA2048(), SharedDSA1024(), p256, p521,
                                                       Ed25519Key(TBytes(32, 7))};
    for (const auto& key : keys) {
        const std::string file = dir / "ours.pub";
        const std::string line = OneLine(key->ExportSSHPublicKeyBlob(), "ours");
        WriteBytes(file, ToBytes(line));
        ExpectFingerprints(*key, file);
        // ssh-keygen writes it again as an RFC 4716 block and back: the same line.
        const std::string rfc = dir / "ours.rfc";
        WriteBytes(rfc, ToBytes(Shell("ssh-keygen -e -f " + file)));
        const std::string back = Shell("ssh-keygen -i -f " + rfc);
        // Both texts are cut at the last blank of our line, so "ssh-rsa AAAA... ours" is compared
        // as "ssh-rsa AAAA...". The comment stays out of it, since the way through the other
        // format need not keep it.
        EXPECT_EQ(back.substr(0, line.rfind(' ')), line.substr(0, line.rfind(' ')));
    }
}

// ---------------------------------------------------------------- openssl pkeyutl

struct TOpenSSLKey {
    // Dir must stay declared before Pem: members are initialised in the order of declaration, and
    // Pem's path is made from Dir.
    TScratchDir Dir;
    std::string Pem;
    explicit TOpenSSLKey(THxKey& key) : Pem(Dir / "key.pem") {
        const THxRSAData& d = key.RSAData();
        const std::string out =
            Peer("rsa_pem " + HexOf(d.N) + " " + HexOf(d.E) + " " + HexOf(d.D) + " " + HexOf(d.P) + " " +
                 HexOf(d.Q) + " " + HexOf(d.DP) + " " + HexOf(d.DQ) + " " + HexOf(d.InverseQ) + " " + Pem);
        // A fatal gtest assertion cannot stand in a constructor, so a refused key is recorded here
        // and the test goes on with it.
        EXPECT_EQ(out, "OK\n");
    }
    // pkeyutl with the options; input from a file, output to another.
    TBytes Util(const std::string& op, const std::string& opts, const TBytes& input, int* status,
                const TBytes* signature = nullptr) {
        // Input, signature and output have fixed names in the directory, so a later call
        // overwrites what an earlier one left.
        WriteBytes(Dir / "in.bin", input);
        std::string cmd =
            "openssl pkeyutl -" + op + " -inkey " + Pem + " -in " + (Dir / "in.bin") + " " + opts;
        // With a signature the command is a verification, which has no output file. The bytes
        // returned are then the text openssl printed, useful as a failure message.
        if (signature != nullptr) {
            WriteBytes(Dir / "sig.bin", *signature);
            cmd += " -sigfile " + (Dir / "sig.bin");
            const std::string out = Shell(cmd, status);
            return ToBytes(out);
        }
        // The previous output goes first, so that a failing command cannot leave an older result
        // behind to be read as its own.
        fs::remove(Dir / "out.bin");
        Shell(cmd + " -out " + (Dir / "out.bin"), status);
        return ReadBytes(Dir / "out.bin");
    }
};

TEST(HxKeyPeers, RSASignaturesWithOpenSSL) {
    auto key = SharedRSA2048();
    TOpenSSLKey ossl(*key);
    // pkeyutl signs and verifies a finished digest, so both sides start from the hash and not from
    // the message.
    const TBytes hash = Sha256(ToBytes("peer message"));
    struct TCase {
        THxPaddingMode Mode;
        int32_t Salt;
        std::string Opts;
    };
    const std::string pss =
        "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_mgf1_md:sha256 -pkeyopt rsa_pss_saltlen:";
    // The last salt is the longest that fits: a 2048-bit modulus gives 256 encoded bytes, less 32
    // for the SHA-256 hash and 2 fixed bytes, which leaves 222. openssl works out the same length
    // from "max".
    for (const TCase& c :
         {TCase{THxPaddingMode::pmPKCS1, 0, ""}, TCase{THxPaddingMode::pmPSS, 0, pss + "0"},
          TCase{THxPaddingMode::pmPSS, 20, pss + "20"}, TCase{THxPaddingMode::pmPSS, 32, pss + "32"},
          TCase{THxPaddingMode::pmPSS, 256 - 32 - 2, pss + "max"}}) {
        SCOPED_TRACE(c.Opts);
        const std::string opts = "-pkeyopt digest:sha256 " + c.Opts;
        THxPSSParams params;
        params.SaltLength = c.Salt;
        params.MaskGenHashAlgorithm = haSHA2_256;
        key->SetPSSParams(params);
        // Ours, checked by openssl.
        const TBytes ours = key->SignHash(hash, haSHA2_256, c.Mode);
        int status = 0;
        const TBytes verdict = ossl.Util("verify", opts, hash, &status, &ours);
        EXPECT_EQ(status, 0) << std::string(verdict.begin(), verdict.end());
        // openssl's, checked here; a flipped bit fails.
        TBytes theirs = ossl.Util("sign", opts, hash, &status);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(key->VerifyHash(hash, theirs, haSHA2_256, c.Mode));
        // A 2048-bit signature has 256 bytes, so index 100 lies well inside it.
        theirs[100] ^= 1;
        EXPECT_FALSE(key->VerifyHash(hash, theirs, haSHA2_256, c.Mode));
    }
    key->SetPSSParams(THxPSSParams());
}

TEST(HxKeyPeers, RSAEncryptionWithOpenSSL) {
    auto key = SharedRSA2048();
    TOpenSSLKey ossl(*key);
    struct TCase {
        THxPaddingMode Mode;
        THxHashAlgorithm Hash;
        std::string Label;
        std::string Opts;
    };
    // The text has 49 bytes. The tightest case, OAEP with SHA-256, takes up to 256 - 2 * 32 - 2 =
    // 190 bytes, so it fits in each of them.
    const TBytes message = ToBytes("the premaster secret, 48 bytes long, more or less");
    for (const TCase& c :
         {TCase{THxPaddingMode::pmPKCS2, haSHA1, "", "-pkeyopt rsa_padding_mode:pkcs1"},
          TCase{THxPaddingMode::pmOAEP, haSHA1, "", "-pkeyopt rsa_padding_mode:oaep"},
          TCase{THxPaddingMode::pmOAEP, haSHA2_256, "6c6162656c",
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 "
                "-pkeyopt rsa_oaep_label:6c6162656c"}}) {
        SCOPED_TRACE(c.Opts);
        THxOAEPParams params;
        params.SetHashAlgorithm(c.Hash);
        params.MaskGenHashAlgorithm = c.Hash;
        // openssl's label option takes hex, so the case holds the label in hex too and FromHex
        // gives both sides the same five bytes.
        params.SetLabel(FromHex(c.Label));
        key->SetOAEPParams(params);
        int status = 0;
        // Encryption pads with random bytes, so two ciphertexts of one message differ. The
        // comparison is therefore made on the opened text, in either direction.
        const TBytes opened = ossl.Util("decrypt", c.Opts, key->Encrypt(message, c.Mode), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(opened, message);
        const TBytes sealed = ossl.Util("encrypt", c.Opts, message, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(key->Decrypt(sealed, c.Mode), message);
    }
    key->SetOAEPParams(THxOAEPParams());
}

TEST(HxKeyPeers, GeneratedRSAKeysPassPeerChecks) {
    auto key3072 = NewKey();
    key3072->Generate(aaRSA, 3072);
    for (const auto& key : {SharedRSA1024(), SharedRSA2048(), key3072}) {
        const THxRSAData& d = key->RSAData();
        // A product of two primes can come out one bit short. 2047 % 1024 is 1023 and fails here,
        // while 1024, 2048 and 3072 leave 0.
        EXPECT_EQ(key->GetBitCount() % 1024, 0);
        EXPECT_EQ(d.N->BitCount(), key->GetBitCount());
        EXPECT_EQ(d.E->ToInt64(), 65537);
        TOpenSSLKey ossl(*key); // the peer library checks the numbers
        // openssl answers "is prime" or "is not prime"; the searched words do not occur in the
        // second answer.
        for (const auto* prime : {d.P.get(), d.Q.get()})
            EXPECT_NE(Shell("openssl prime -hex " + prime->ToStringRadix(16)).find("is prime"),
                      std::string::npos);
    }
    EXPECT_EQ(key3072->GetBitCount(), 3072);
}

TEST(HxKeyPeers, PSSWithA2049BitModulus) {
    const TBytes message = ToBytes("odd modulus length");
    const std::vector<std::string> out = Words(Peer("rsa_pss_2049 " + HexText(message)));
    ASSERT_EQ(out.size(), 3u);
    auto key = RSAPublicKey(out[0], out[1]);
    // With 2049 bits the modulus needs 257 bytes, but PSS encodes into one bit less, 2048 bits or
    // 256 bytes. The signature is thus one byte longer than the encoded message, which a verifier
    // must allow for.
    EXPECT_EQ(key->GetBitCount(), 2049);
    EXPECT_EQ(key->GetKeySize(), 257);
    THxPSSParams params;
    params.SaltLength = 32;
    params.MaskGenHashAlgorithm = haSHA2_256;
    key->SetPSSParams(params);
    TBytes sig = FromHex(out[2]);
    EXPECT_TRUE(key->VerifyData(message, sig, haSHA2_256, THxPaddingMode::pmPSS));
    sig[5] ^= 4;
    EXPECT_FALSE(key->VerifyData(message, sig, haSHA2_256, THxPaddingMode::pmPSS));
}

// ---------------------------------------------------------------- python3-cryptography

TEST(HxKeyPeers, DSAWithPythonCryptography) {
    const TBytes message = ToBytes("dsa peer message");
    const std::vector<std::string> out = Words(Peer("dsa_pair " + HexText(message)));
    ASSERT_EQ(out.size(), 6u);
    THxDSAData data;
    data.P = keytest::Hex(out[0]);
    data.Q = keytest::Hex(out[1]);
    data.G = keytest::Hex(out[2]);
    data.Y = keytest::Hex(out[3]);
    data.X = keytest::Hex(out[4]);
    auto key = NewKey();
    key->SetDSAKey(std::move(data));
    EXPECT_TRUE(key->VerifyData(message, FromHex(out[5]), haSHA2_256, THxPaddingMode::pmPKCS1));
    const TBytes ours = key->SignData(message, haSHA2_256, THxPaddingMode::pmPKCS1);
    // The signature is the two halves side by side, 32 bytes each for this Q.
    EXPECT_EQ(ours.size(), 64u);
    // The numbers come from the peer's words, since data has been moved into the key.
    const std::string keyArgs = out[0] + " " + out[1] + " " + out[2] + " " + out[3] + " ";
    EXPECT_EQ(Peer("dsa_verify " + keyArgs + HexText(message) + " " + HexText(ours) + " sha256"), "OK\n");
    // A SHA-1 hash, longer than nothing but shorter than Q: the halves widen to Q's 32 bytes.
    const TBytes sha1 = key->SignData(message, haSHA1, THxPaddingMode::pmPKCS1);
    EXPECT_EQ(sha1.size(), 64u);
    EXPECT_EQ(Peer("dsa_verify " + keyArgs + HexText(message) + " " + HexText(sha1) + " sha1"), "OK\n");
    // Our generated key (160-bit Q) with SHA-1.
    const THxDSAData& g = SharedDSA1024()->DSAData();
    const TBytes gen = SharedDSA1024()->SignData(message, haSHA1, THxPaddingMode::pmPKCS1);
    EXPECT_EQ(Peer("dsa_verify " + HexOf(g.P) + " " + HexOf(g.Q) + " " + HexOf(g.G) + " " + HexOf(g.Y) + " " +
                   HexText(message) + " " + HexText(gen) + " sha1"),
              "OK\n");
}

TEST(HxKeyPeers, ECDSAWithPythonCryptography) {
    struct TCase {
        THxECName Curve;
        const char* Name;
        THxHashAlgorithm Hash;
    };
    const TBytes message = ToBytes("ecdsa peer message");
    // Each curve goes with the hash nearest its size: 256 with 256, 384 with 384, 521 with 512
    // bits.
    for (const TCase c :
         {TCase{secp256r1, "secp256r1", haSHA2_256}, TCase{secp384r1, "secp384r1", haSHA2_384},
          TCase{secp521r1, "secp521r1", haSHA2_512}}) {
        SCOPED_TRACE(c.Name);
        auto key = NewKey();
        key->GenerateEC(c.Curve);
        const TBytes sig = key->SignData(message, c.Hash, THxPaddingMode::pmPKCS1);
        const TBytes point = key->ECData().Cryptography->EncodePoint(key->ECData().PublicPoint.get());
        EXPECT_EQ(Peer(std::string("ec_verify ") + c.Name + " " + HexText(point) + " " + HexText(message) +
                       " " + HexText(sig)),
                  "OK\n");
        const std::vector<std::string> out =
            Words(Peer(std::string("ec_pair ") + c.Name + " " + HexText(message)));
        ASSERT_EQ(out.size(), 2u);
        // This key is made from the public point alone, so verifying has to manage without a
        // private number.
        auto theirs = ECPublicKey(c.Curve, FromHex(out[0]));
        EXPECT_TRUE(theirs->VerifyData(message, FromHex(out[1]), c.Hash, THxPaddingMode::pmPKCS1));
        // The same signature over another text must fail, which shows that the success above
        // depends on the message.
        EXPECT_FALSE(theirs->VerifyData(ToBytes("other"), FromHex(out[1]), c.Hash, THxPaddingMode::pmPKCS1));
    }
}

TEST(HxKeyPeers, Ed25519WithPythonCryptography) {
    const TBytes seed = FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const TBytes message = ToBytes("ed25519 peer message");
    auto key = Ed25519Key(seed);
    const TBytes ours = key->SignData(message, haNone, THxPaddingMode::pmPKCS1);
    // Ed25519 signatures hold no randomness: one seed and one message give one signature. Both
    // sides can be compared byte for byte, which ECDSA with its random number per signature does
    // not allow.
    EXPECT_EQ(Peer("ed_sign " + HexText(seed) + " " + HexText(message)), HexText(ours) + "\n");
    const TBytes pub = key->ECData().Cryptography->EncodePoint(key->ECData().PublicPoint.get());
    EXPECT_EQ(Peer("ed_verify " + HexText(pub) + " " + HexText(message) + " " + HexText(ours)), "OK\n");
}

} // namespace
} // namespace tessaly
