// The curve objects against independent implementations: python3-cryptography for
// the curves it has, the OpenSSL command line for the others. Key agreement both ways,
// and each side verifies the other's signature.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ECTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

// Scratch directory tied to scope: the destructor also runs when a failed ASSERT returns early
// from the test, so key files don't outlive it.
struct TTempDir {
    fs::path Path;
    TTempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tessaly_ec_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TTempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
};

void WriteFile(const fs::path& path, const TBytes& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // command started next reads the complete file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

TBytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- DER of a named-curve public key, for the OpenSSL command line.

TBytes DerTlv(uint8_t tag, const TBytes& content) {
    TBytes out{tag};
    // DER demands the shortest length form: 100 content bytes give the length 64, 130 give 81 82,
    // and 256 give 82 01 00. Two length bytes reach 65535, far more than a public key needs.
    if (content.size() < 0x80) {
        out.push_back(uint8_t(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(content.size() >> 8));
        out.push_back(uint8_t(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TBytes DerOid(const std::string& dotted) {
    std::vector<uint64_t> arcs;
    std::stringstream ss(dotted);
    for (std::string part; std::getline(ss, part, '.');)
        arcs.push_back(std::stoull(part));
    // The first two arcs share one byte: 1.2 becomes 1 * 40 + 2 = 42, or 2A.
    TBytes body{uint8_t(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        TBytes rev;
        uint64_t v = arcs[i];
        // Collects base-128 digits from the lowest up, then appends them reversed. The lowest
        // digit, pushed while rev is empty, is the last byte of the arc and has its top bit clear;
        // the others have it set. So 840 yields 48, then 86, and is written 86 48. The do-while
        // still emits one 00 byte for an arc of zero.
        do {
            rev.push_back(uint8_t(v & 0x7F) | (rev.empty() ? 0 : 0x80));
            v >>= 7;
        } while (v != 0);
        body.insert(body.end(), rev.rbegin(), rev.rend());
    }
    return DerTlv(0x06, body);
}

TBytes PublicKeyDer(THxECName name, const TBytes& point) {
    // The algorithm part pairs the general EC public key identifier with the curve's own OID, so
    // the reader learns the curve from the name alone.
    const TBytes alg = DerTlv(0x30, Concat(DerOid("1.2.840.10045.2.1"), DerOid(CurveParameters(name).OId)));
    // The zero in front of the point is the BIT STRING's count of unused bits, not part of the
    // point.
    return DerTlv(0x30, Concat(alg, DerTlv(0x03, Concat(TBytes{0}, point))));
}

// Owns its curve object, so it can be moved but not copied. MakeKey fills it by position, which
// ties that function to the order of these members.
struct TOurKey {
    std::unique_ptr<THxECCryptographyBI> Curve;
    THxECData Key;
    TBytes Point;
};

TOurKey MakeKey(THxECName name) {
    TOurKey k{CurveBI(name), {}, {}};
    k.Curve->GenerateKey(k.Key, nullptr);
    k.Point = k.Curve->EncodePoint(k.Key.PublicPoint.get());
    return k;
}

// Answers each input line of name, point, digest and signature with name, verdict, its own point,
// the shared secret and its own signature. Prehashed keeps the library from hashing the digest a
// second time. A bad signature becomes the word "bad" instead of an exception, so the remaining
// curves still get their answers.
constexpr const char* kPeerScript = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.exceptions import InvalidSignature
for line in sys.stdin:
    name, point, digest, sig = line.split()
    curve = getattr(ec, name.upper())()
    ours = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(point))
    algo = ec.ECDSA(utils.Prehashed(hashes.SHA256()))
    try:
        ours.verify(bytes.fromhex(sig), bytes.fromhex(digest), algo)
        ok = "ok"
    except InvalidSignature:
        ok = "bad"
    mine = ec.generate_private_key(curve)
    shared = mine.exchange(ec.ECDH(), ours)
    pub = mine.public_key().public_bytes(encoding=__import__("cryptography.hazmat.primitives.serialization",
        fromlist=["x"]).Encoding.X962, format=__import__("cryptography.hazmat.primitives.serialization",
        fromlist=["x"]).PublicFormat.UncompressedPoint)
    print(name, ok, pub.hex(), shared.hex(), mine.sign(bytes.fromhex(digest), algo).hex())
)PY";

TEST(HxECCryptographyPeers, AgreesWithPythonCryptography) {
    const std::pair<const char*, THxECName> curves[] = {
        {"secp192r1", secp192r1}, {"secp224r1", secp224r1}, {"secp256r1", secp256r1},
        {"secp384r1", secp384r1}, {"secp521r1", secp521r1}, {"secp256k1", secp256k1},
        {"sect163k1", sect163k1}, {"sect233r1", sect233r1}, {"sect283k1", sect283k1}};
    TTempDir dir;
    const TBytes digest = THash_SHA2_256::Create()->ComputeHash(B({'p', 'e', 'e', 'r'}));
    // The private keys have to survive until the script has answered, since one run of it serves
    // all curves. The curve name, echoed in each answer, leads back to the right key.
    std::map<std::string, TOurKey> keys;
    std::string input;
    for (const auto& [text, name] : curves) {
        TOurKey k = MakeKey(name);
        const TBytes sig = k.Curve->Sign(digest, k.Key.PrivateKey.get(), nullptr);
        input += std::string(text) + " " + Hex(k.Point) + " " + Hex(digest) + " " + Hex(sig) + "\n";
        keys.emplace(text, std::move(k));
    }
    std::ofstream(dir.Path / "peer.py") << kPeerScript;
    std::ofstream(dir.Path / "in.txt") << input;
    int status = 0;
    const std::string out = RunCommand("/usr/bin/python3 " + (dir.Path / "peer.py").string() + " < " +
                                           (dir.Path / "in.txt").string(),
                                       status);
    ASSERT_EQ(status, 0) << out;
    std::stringstream lines(out);
    size_t seen = 0;
    // Five fields are read per answer, and the loop ends at the first incomplete one.
    for (std::string name, ok, point, shared, sig; lines >> name >> ok >> point >> shared >> sig; ++seen) {
        SCOPED_TRACE(name);
        TOurKey& k = keys.at(name);
        EXPECT_EQ(ok, "ok");
        const TBytes p = FromHex(point);
        const auto theirs = k.Curve->DecodePoint(p, 0, int32_t(p.size()));
        const auto product = k.Curve->MultiplyPoint(theirs.get(), k.Key.PrivateKey.get());
        // The ECDH secret is the X coordinate alone, padded to the field width. Comparing hex text
        // therefore checks leading zeros too: on secp521r1 it must be 66 bytes, or 132 digits,
        // even for a small X.
        EXPECT_EQ(Hex(k.Curve->BigIntegerToOctetString(*dynamic_cast<THxECPointBI&>(*product).X)), shared);
        EXPECT_TRUE(k.Curve->Verify(digest, FromHex(sig), theirs.get()));
    }
    // Without this count, empty or shortened output would pass, because the loop would simply
    // check fewer curves.
    EXPECT_EQ(seen, std::size(curves));
}

// The curves python3-cryptography lacks, through `openssl pkeyutl`; the hash is
// longer than n on most of them, so the cut to n's bit length is checked too.
TEST(HxECCryptographyPeers, AgreesWithTheOpenSslCommandLine) {
    const std::pair<const char*, THxECName> curves[] = {
        {"secp160r1", secp160r1}, {"secp160r2", secp160r2}, {"secp160k1", secp160k1},
        {"secp192k1", secp192k1}, {"secp224k1", secp224k1}, {"sect163r1", sect163r1},
        {"sect193r1", sect193r1}, {"sect193r2", sect193r2}, {"sect239k1", sect239k1}};
    TTempDir dir;
    const fs::path& d = dir.Path;
    // On secp160r1, whose n has 161 bits, the low 95 bits of this 256-bit hash must be dropped,
    // which is not a whole number of bytes.
    const TBytes digest = THash_SHA2_256::Create()->ComputeHash(B({'o', 'p', 'e', 'n'}));
    // The hash file is written once and serves all curves; the files written inside the loop are
    // replaced on each pass.
    WriteFile(d / "h.bin", digest);
    for (const auto& [text, name] : curves) {
        SCOPED_TRACE(text);
        TOurKey k = MakeKey(name);
        int status = 0;
        // Joined with &&, so a failed key generation also shows up in the one status checked
        // below.
        std::string out = RunCommand("openssl ecparam -name " + std::string(text) + " -genkey -noout -out " +
                                         (d / "k.pem").string() + " && openssl ec -in " +
                                         (d / "k.pem").string() + " -text -noout",
                                     status);
        ASSERT_EQ(status, 0) << out;
        std::smatch m;
        // Captures the indented lines of colon-separated hex after "pub:" and stops at the first
        // line of another shape.
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(pub:\s*\n((?:\s+[0-9a-f:]+\n)+))"))) << out;
        // The match holds iterators into out, so the text must be copied before out is assigned
        // again further down.
        std::string hex = m[1];
        // Drops colons, blanks and line ends. The cast matters because isxdigit is undefined for
        // negative char values.
        hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return !std::isxdigit(uint8_t(c)); }),
                  hex.end());
        const TBytes theirPoint = FromHex(hex);
        const auto theirs = k.Curve->DecodePoint(theirPoint, 0, int32_t(theirPoint.size()));

        WriteFile(d / "our.der", PublicKeyDer(name, k.Point));
        out = RunCommand("openssl pkeyutl -derive -inkey " + (d / "k.pem").string() + " -peerkey " +
                             (d / "our.der").string() + " -peerform DER -out " + (d / "shared.bin").string(),
                         status);
        ASSERT_EQ(status, 0) << out;
        const auto product = k.Curve->MultiplyPoint(theirs.get(), k.Key.PrivateKey.get());
        // OpenSSL writes the raw X coordinate at full field width, so this comparison covers the
        // padding as well as the value.
        EXPECT_EQ(k.Curve->BigIntegerToOctetString(*dynamic_cast<THxECPointBI&>(*product).X),
                  ReadFile(d / "shared.bin"));

        WriteFile(d / "sig.der", k.Curve->Sign(digest, k.Key.PrivateKey.get(), nullptr));
        // pkeyutl takes the file given with -in as the finished hash, matching what Sign received.
        out = RunCommand("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (d / "our.der").string() +
                             " -in " + (d / "h.bin").string() + " -sigfile " + (d / "sig.der").string(),
                         status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

        // The opposite direction: OpenSSL signs with its private key, and our side verifies with
        // the point parsed from the text dump.
        out = RunCommand("openssl pkeyutl -sign -inkey " + (d / "k.pem").string() + " -in " +
                             (d / "h.bin").string() + " -out " + (d / "theirs.der").string(),
                         status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(k.Curve->Verify(digest, ReadFile(d / "theirs.der"), theirs.get()));
    }
}

} // namespace
} // namespace tessaly
