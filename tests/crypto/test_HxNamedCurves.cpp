/*
 * Checks the built-in curve table from three sides. The Weierstrass rows are compared with what
 * the openssl command lists, and their base points are put into the curve equation; the x25519
 * row, which has another curve form, is checked against known constants. The lookups by OID and
 * SSH name are run in both directions, and the SSH key names and signature hashes are compared
 * with fixed expectations. OpenSslListing turns the command's text into hex fields, which Hex16
 * reads the same way as the table's strings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

#include "CryptoTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/QvBigInteger.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;

TBigInteger Hex16(const char* text) {
    return TBigInteger::CreateFromString(text, 16);
}

// Both a missing error and a wrong code are reported without stopping the test; an exception of
// another type is passed on.
template <class F> void ExpectCode(F&& f, THxErrorCode code) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code);
    }
}

// `openssl ecparam -param_enc explicit -text` of a curve: each labelled number as hex.
std::map<std::string, std::string> OpenSslListing(const std::string& name) {
    // Error output is discarded, so a missing command or an unknown curve yields an empty map,
    // which the caller asserts against.
    const std::string cmd = "openssl ecparam -name " + name + " -param_enc explicit -text -noout 2>/dev/null";
    std::map<std::string, std::string> fields;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return fields;
    const std::regex label(R"(^(Prime|Polynomial|A|B|Generator \(uncompressed\)|Order|Cofactor):\s*(.*)$)");
    // Small values are printed on the label line as decimal with hex in brackets, such as "7
    // (0x7)"; the hex part is the one kept.
    const std::regex small(R"(^(\d+) \(0x([0-9a-f]+)\)$)");
    // Longer numbers follow their label on indented lines of colon-separated bytes.
    const std::regex more(R"(^\s+([0-9a-f:]+)$)");
    std::string key;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        std::smatch m;
        if (std::regex_match(line, m, label)) {
            key = m[1];
            std::string rest = m[2];
            std::smatch s;
            // When the number starts on the next line, rest is empty and the field fills up from
            // the continuation lines.
            fields[key] = std::regex_match(rest, s, small) ? std::string(s[2]) : rest;
        } else if (!key.empty() && std::regex_match(line, m, more)) {
            fields[key] += m[1];
        } else {
            // Any other line ends the current number. Without this, the indented bytes of an
            // unlisted field would be added to the last known one.
            key.clear();
        }
    }
    pclose(p);
    for (auto& [k, v] : fields)
        v.erase(std::remove(v.begin(), v.end(), ':'), v.end());
    return fields;
}

// Each Weierstrass row equals OpenSSL's listing of the same curve, and its base point
// satisfies the curve equation, computed here with our own arithmetic.
TEST(HxNamedCurves, RowsMatchOpenSslAndBasePointsLieOnTheirCurves) {
    // Starts at 1 because row 0 is x25519, which is no Weierstrass curve and has its own test. The
    // names below follow the enum order, so a new curve must be added at the same position in
    // both.
    for (int i = 1; i < EllipticCurveCount; ++i) {
        const THxECParameters& row = EllipticCurvesParameters[i];
        static const char* const names[] = {
            "x25519",    "secp160r1",  "secp160r2", "secp160k1", "prime192v1", "secp192k1", "secp224r1",
            "secp224k1", "prime256v1", "secp256k1", "secp384r1", "secp521r1",  "sect163r1", "sect163r2",
            "sect163k1", "sect193r1",  "sect193r2", "sect233r1", "sect233k1",  "sect239k1", "sect283r1",
            "sect283k1", "sect409r1",  "sect409k1", "sect571r1", "sect571k1"};
        SCOPED_TRACE(names[i]);
        const auto listing = OpenSslListing(names[i]);
        ASSERT_FALSE(listing.empty()) << "openssl ecparam";
        const bool binary = listing.count("Polynomial") != 0;
        // Relies on the enum listing the prime curves first and the binary ones from sect163r1 on.
        EXPECT_EQ(binary, i >= sect163r1);
        const TBigInteger p = Hex16(row.P), a = Hex16(row.A), b = Hex16(row.B);
        const TBigInteger x = Hex16(row.Gx), y = Hex16(row.Gy), n = Hex16(row.N);
        EXPECT_TRUE(p.IsEqual(Hex16(listing.at(binary ? "Polynomial" : "Prime").c_str())));
        EXPECT_TRUE(a.IsEqual(Hex16(listing.at("A").c_str())));
        EXPECT_TRUE(b.IsEqual(Hex16(listing.at("B").c_str())));
        EXPECT_TRUE(n.IsEqual(Hex16(listing.at("Order").c_str())));
        const std::string g = listing.at("Generator (uncompressed)");
        // The point is the byte 04 and two coordinates of Size bytes, two hex digits to a byte: 2
        // + 4 * 32 = 130 digits for prime256v1.
        ASSERT_EQ(g.size(), size_t(2 + 4 * row.Size));
        EXPECT_EQ(g.substr(0, 2), "04");
        EXPECT_TRUE(x.IsEqual(Hex16(g.substr(2, 2 * row.Size).c_str())));
        EXPECT_TRUE(y.IsEqual(Hex16(g.substr(2 + 2 * row.Size).c_str())));
        // A reduction polynomial of degree m has m + 1 bits, so one is taken off. For sect163k1,
        // 164 bits give 163, and (163 + 7) / 8 = 21 bytes.
        const int32_t bits = binary ? p.BitCount() - 1 : p.BitCount();
        EXPECT_EQ(row.Size, (bits + 7) / 8);
        if (binary) {
            // y^2 + xy = x^3 + a x^2 + b over GF(2^m).
            p.BuildPolyExponents();
            const TBigInteger xx = x.PolySquareMod(p);
            // Addition in a binary field is XOR, which never raises the degree, so the sums need
            // no further reduction.
            const TBigInteger lhs = y.PolySquareMod(p).Xor(x.PolyMultiplyMod(y, p));
            const TBigInteger rhs = xx.PolyMultiplyMod(x, p).Xor(a.PolyMultiplyMod(xx, p)).Xor(b);
            EXPECT_TRUE(lhs.IsEqual(rhs));
        } else {
            // y^2 = x^3 + a x + b mod p.
            p.PrepareBarrett();
            const TBigInteger lhs = y.ModMul(y, p);
            // The plain additions can exceed p, so the sum is reduced once at the end to be
            // comparable with lhs.
            const TBigInteger rhs = x.ModMul(x, p).ModMul(x, p).Add(a.ModMul(x, p)).Add(b).Modulo(p);
            EXPECT_TRUE(lhs.IsEqual(rhs));
        }
    }
}

TEST(HxNamedCurves, X25519Row) {
    const THxECParameters& row = CurveParameters(x25519);
    EXPECT_EQ(row.Size, 32);
    // 0x76D06 is 486662, the A coefficient of Curve25519's Montgomery form.
    EXPECT_STREQ(row.A, "76D06");
    // y of the base point is 4/5 mod p, and N is the group order 2^252 + ...
    const TBigInteger p = Hex16(row.P);
    EXPECT_TRUE(
        p.IsEqual(TBigInteger::CreateFromInt64(1).ShiftLeft(255).Subtract(TBigInteger::CreateFromInt64(19))));
    p.PrepareBarrett();
    // Multiplying by 5 and expecting 4 tests y = 4/5 without a modular inverse.
    EXPECT_TRUE(
        Hex16(row.Gy).ModMul(TBigInteger::CreateFromInt64(5), p).IsEqual(TBigInteger::CreateFromInt64(4)));
    // The term added to 2^252 is smaller than 2^252, so the order has 253 bits.
    EXPECT_EQ(Hex16(row.N).BitCount(), 253);
}

TEST(HxNamedCurves, Lookups) {
    EXPECT_EQ(OIDToECName("1.2.840.10045.3.1.7"), secp256r1);
    EXPECT_EQ(OIDToECName("1.3.101.110"), x25519);
    ExpectCode([] { OIDToECName("1.3.101.112"); }, seUnknownEllipticCurveId); // the Ed25519 OID
    ExpectCode([] { OIDToECName(""); }, seUnknownEllipticCurveId);
    // SSH names match regardless of case. A curve may also have its dotted OID as its SSH name, as
    // secp256k1 does, but the SEC name is not accepted.
    EXPECT_EQ(SSHNameToECName("nistp256"), secp256r1);
    EXPECT_EQ(SSHNameToECName("NISTP256"), secp256r1);
    EXPECT_EQ(SSHNameToECName("1.3.132.0.10"), secp256k1);
    EXPECT_EQ(SSHNameToECName("nistt571"), sect571k1);
    EXPECT_EQ(SSHNameToECName("NistT571"), sect571k1);
    ExpectCode([] { SSHNameToECName("1.3.132.0.38"); }, seUnknownEllipticCurveId); // named by RFC 5656
    ExpectCode([] { SSHNameToECName("sect571k1"); }, seUnknownEllipticCurveId);
    // Every row both ways; no two rows share an OID or an SSH name.
    for (int i = 0; i < EllipticCurveCount; ++i) {
        const auto c = static_cast<THxECName>(i);
        EXPECT_EQ(OIDToECName(ECNameToOID(c)), c);
        EXPECT_EQ(SSHNameToECName(ECNameToSSHName(c)), c);
    }
    // The count itself is the first index past the table, so this catches a bound that is off by
    // one.
    ExpectCode([] { CurveParameters(static_cast<THxECName>(EllipticCurveCount)); }, seUnknownEllipticCurveId);
    // Sizes and the key-share rule (x25519: Size; others an uncompressed point).
    EXPECT_EQ(CurveParameters(secp521r1).Size, 66);
    // Sizes round up to whole bytes: 239 bits take 30, and 571 bits take 72.
    EXPECT_EQ(CurveParameters(sect239k1).Size, 30);
    EXPECT_EQ(CurveParameters(sect571r1).Size, 72);
    EXPECT_EQ(CurveParameters(sect571k1).Size, 72);
    EXPECT_EQ(2 * CurveParameters(secp256r1).Size + 1, 65);
    EXPECT_EQ(2 * CurveParameters(secp521r1).Size + 1, 133);
    // The reduction polynomial of sect163k1.
    const TIntArr exponents = Hex16(CurveParameters(sect163k1).P).GetPolyExponents();
    // Exponents run from high to low and include the constant term as 0: x^163 + x^7 + x^6 + x^3 +
    // 1.
    EXPECT_EQ(exponents, (TIntArr{163, 7, 6, 3, 0}));
}

TEST(HxNamedCurves, SshKeyNamesAndHashes) {
    EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(aaEC, x25519), "ssh-ed25519");
    EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(aaEC, secp256r1), "ecdsa-sha2-nistp256");
    EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(aaEC, secp256k1), "ecdsa-sha2-1.3.132.0.10");
    // For RSA and DSA the curve argument has no influence, so arbitrary curves are passed here.
    EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(aaRSA, x25519), "ssh-rsa");
    EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(aaDSA, secp384r1), "ssh-dss");
    struct TCase {
        THxAsymmetricAlgorithm Kind;
        THxECName Curve;
        THxHashAlgorithm Hash;
    };
    // For EC keys the hash grows with the curve: the 160- and 256-bit rows take SHA2_256, 283 and
    // 384 bits SHA2_384, 521 and 571 bits SHA2_512. x25519 has none, and RSA and DSA give SHA1
    // whatever the curve.
    for (const TCase& c :
         {TCase{aaEC, secp384r1, haSHA2_384}, TCase{aaEC, secp521r1, haSHA2_512},
          TCase{aaEC, sect571k1, haSHA2_512}, TCase{aaEC, sect283r1, haSHA2_384},
          TCase{aaEC, secp256r1, haSHA2_256}, TCase{aaEC, secp160r1, haSHA2_256}, TCase{aaEC, x25519, haNone},
          TCase{aaRSA, secp521r1, haSHA1}, TCase{aaDSA, x25519, haSHA1}})
        EXPECT_EQ(CipherFactory::GetSSHSignatureHashAlgorithm(c.Kind, c.Curve), c.Hash) << int(c.Curve);
    // One past aaEC stands for a kind the functions do not know; the curve is valid, so the error
    // must come from the kind.
    const auto bad = static_cast<THxAsymmetricAlgorithm>(aaEC + 1);
    ExpectCode([&] { CipherFactory::GetSSHKeyAlgorithmName(bad, secp256r1); }, seInvalidPublicKeyAlgorithm);
    ExpectCode([&] { CipherFactory::GetSSHSignatureHashAlgorithm(bad, secp256r1); },
               seInvalidPublicKeyAlgorithm);
}

} // namespace
} // namespace tessaly
