/*
 * Checks the cipher suite tables and the lookups over them: suite codes and names, signature
 * schemes, named groups and curve identifiers. Fixed examples pin single values, loops over the
 * enum hold the tables against each other, and two tests compare them with suites.vec and
 * codes.vec. An enum value doubles as the index into CipherSuiteCodes, CipherSuiteNames and
 * CipherSuiteInfos, so a suite that is added or moved has to change in all of them together. The
 * last test is about who owns the cipher objects of a TCipherSuite.
 */
#include "tls/HxCipherSuites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxNamedCurves.h"

using namespace tessaly;
using tessaly::testutil::ExpectHxError;

TEST(HxCipherSuites, CodeLookups) {
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x1301), caAES_128_GCM_SHA256);
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0xC02F), caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0xCCAA), caDHE_RSA_CHACHA20_POLY1305_SHA256);
    // Codes without a row give caNone instead of an error.
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x00FF), caNone);
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x0000), caNone);
    // 0x2FC0 is 0xC02F with its bytes swapped, so a lookup that mixed up the byte order would find
    // a suite here.
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x2FC0), caNone) << "bytes compared in order";
    std::set<uint16_t> codes;
    for (int s = 1; s < HxSSLCipherAlgorithmCount; ++s) {
        EXPECT_EQ(TCipherSuites::CodeToCipherSuite(CipherSuiteCodes[s]), s);
        codes.insert(CipherSuiteCodes[s]);
    }
    // A set drops duplicates, so this pins the number of distinct codes. A new suite changes this
    // count and the two in PeersAgreeOnCodesAndNames.
    EXPECT_EQ(codes.size(), 46u);
}

TEST(HxCipherSuites, WriteCipherSuiteCodeStaysInsideTheBuffer) {
    TBytes buffer(4, 0xEE);
    TCipherSuites::WriteCipherSuiteCode(caECDHE_RSA_AES_128_GCM_SHA256, buffer, 2);
    EXPECT_EQ(buffer, TBytes({0xEE, 0xEE, 0xC0, 0x2F}));
    TCipherSuites::WriteCipherSuiteCode(caDHE_RSA_CHACHA20_POLY1305_SHA256, buffer, 0);
    EXPECT_EQ(buffer, TBytes({0xCC, 0xAA, 0xC0, 0x2F}));
    // A code takes two bytes, so 2 is the last offset that fits a buffer of 4. Offset 3 has room
    // for the first byte alone, and INT32_MAX would overflow a check that adds 2 to the offset.
    for (int32_t offset : {3, 4, -1, INT32_MAX})
        ExpectHxError([&] { TCipherSuites::WriteCipherSuiteCode(caRSA_AES_128_CBC_SHA, buffer, offset); },
                      seInvalidInputArgs);
    // A refused call must write nothing, not even the one byte that would still have fitted at
    // offset 3.
    EXPECT_EQ(buffer, TBytes({0xCC, 0xAA, 0xC0, 0x2F}));
}

TEST(HxCipherSuites, NamesAndTheirSpellings) {
    // The rows show what the lookup forgives: a missing or present TLS prefix, a left-out WITH,
    // letter case, and hyphens for underscores, even mixed within one name.
    struct {
        const char* Name;
        THxSSLCipherAlgorithm Suite;
    } accepted[] = {{"NONE", caNone},
                    {"TLS_NONE", caNone},
                    {"none", caNone},
                    {"RSA_WITH_AES_128_CBC_SHA", caRSA_AES_128_CBC_SHA},
                    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
                    {"tls-ecdhe-rsa-with-aes-128-gcm-sha256", caECDHE_RSA_AES_128_GCM_SHA256},
                    {"ecdhe-rsa-aes_128-gcm-sha256", caECDHE_RSA_AES_128_GCM_SHA256},
                    {"TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256},
                    {"ecdhe_rsa_rc4_128_cbc_sha", caECDHE_RSA_RC4_128_SHA}};
    for (const auto& c : accepted)
        EXPECT_EQ(TCipherSuites::NameToCipherSuite(c.Name), c.Suite) << c.Name;
    // A name that is not found throws, while caNone comes back just for the spellings of NONE. The
    // first three are names the table spells differently; the last two have nothing left to look
    // up.
    for (const char* name : {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
                             "ECDHE_RSA_RC4_128_SHA", "", "TLS_"})
        ExpectHxError([&] { TCipherSuites::NameToCipherSuite(name); }, seInvalidCipherAlgorithm);
    EXPECT_EQ(TCipherSuites::CipherSuiteToName(caECDHE_RSA_RC4_128_SHA), "ECDHE_RSA_RC4_128_CBC_SHA");
    for (int s = 0; s < HxSSLCipherAlgorithmCount; ++s) {
        const auto suite = static_cast<THxSSLCipherAlgorithm>(s);
        // Two suites sharing one name would fail here, since the lookup can give back just one of
        // them.
        EXPECT_EQ(TCipherSuites::NameToCipherSuite(TCipherSuites::CipherSuiteToName(suite)), suite);
    }
}

TEST(HxCipherSuites, SignatureSchemeAndGroupLookups) {
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0807), ssEd25519);
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0401), ssRSA_PKCS1_SHA256);
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0203), ssECDSA_SHA1);
    // An unknown scheme gives the value HxNoSignatureScheme, so a caller can skip it without
    // catching an error.
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0202), HxNoSignatureScheme);
    EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0808), HxNoSignatureScheme);
    EXPECT_EQ(TCipherSuites::CodeToECName(0x001D), x25519);
    EXPECT_EQ(TCipherSuites::CodeToECName(0x0017), secp256r1);
    EXPECT_EQ(TCipherSuites::CodeToECName(0x000D), sect571k1);
    // Unknown groups throw, unlike unknown schemes. 0x0100 belongs to a finite-field group: it has
    // a code in the table of groups but no curve name.
    for (uint16_t code : {0x0100, 0x0104, 0x001E, 0x0000})
        ExpectHxError([code] { TCipherSuites::CodeToECName(code); }, seInvalidEllipticCurveName);
    EXPECT_EQ(ECCurveTypeCodes[ecdtNamedCurve], 3);
}

TEST(HxCipherSuites, CurveLookupsUseTheCurveTable) {
    EXPECT_EQ(TCipherSuites::OIDToECName("1.3.132.0.34"), secp384r1);
    EXPECT_EQ(TCipherSuites::OIDToECName("1.2.840.10045.3.1.7"), secp256r1);
    EXPECT_EQ(TCipherSuites::SSHNameToECName("NISTP256"), secp256r1);
    EXPECT_EQ(TCipherSuites::SSHNameToECName("nistp384"), secp384r1);
    // The SSH lookup also takes a dotted OID as the name, here the one of secp256k1.
    EXPECT_EQ(TCipherSuites::SSHNameToECName("1.3.132.0.10"), secp256k1);
    EXPECT_EQ(TCipherSuites::ECNameToOID(secp521r1), "1.3.132.0.35");
    EXPECT_EQ(TCipherSuites::ECNameToSSHName(sect571k1), "nistt571");
    ExpectHxError([] { TCipherSuites::SSHNameToECName("ssh-rsa"); }, seUnknownEllipticCurveId);
    ExpectHxError([] { TCipherSuites::OIDToECName("1.3.132.0.99"); }, seUnknownEllipticCurveId);
}

// Each row's cipher takes its key size, its IV is its block (CBC) or its nonce part
// (AEAD), and its versions fit its kind.
TEST(HxCipherSuites, RowsAreConsistent) {
    // caNone has neither a cipher nor a protocol version, which is why the loop below starts at 1.
    EXPECT_FALSE(CipherSuiteInfos[caNone].CipherClass().Assigned());
    EXPECT_TRUE(CipherSuiteInfos[caNone].Protocols().Empty());
    for (int s = 1; s < HxSSLCipherAlgorithmCount; ++s) {
        const TCipherSuiteInfo& info = TCipherSuites::Info(static_cast<THxSSLCipherAlgorithm>(s));
        // The expected values are worked out from the suite's name, so a row and its name are
        // checked against each other.
        const std::string name = CipherSuiteNames[s];
        SCOPED_TRACE(name);
        const TSymmetricAlgorithmClass cls = info.CipherClass();
        // This has to stop the test, because the calls below need a class to work on.
        ASSERT_TRUE(cls.Assigned());
        int32_t block = 0, schedule = 0;
        TKeySizes sizes;
        cls.GetAlgorithmParams(block, schedule, sizes);
        // KeySize is kept in bytes, while IsLegalKeySize takes bits: 16 becomes 128.
        EXPECT_TRUE(cls.Create()->IsLegalKeySize(info.KeySize * 8));
        const bool aead = name.find("GCM") != std::string::npos || name.find("CHACHA") != std::string::npos;
        // Holds as long as the TLS 1.3 suites are the last block of the enum. An older suite added
        // after them would be taken for a TLS 1.3 one.
        const bool tls13 = s >= caAES_128_GCM_SHA256;
        const bool chacha = name.find("CHACHA") != std::string::npos;
        // The expected size in bytes. An AES CBC suite gives 16, its block. TLS 1.3 and ChaCha20
        // suites derive the whole 12-byte nonce with the keys, while GCM in TLS 1.2 derives 4
        // bytes and sends the other 8 in the record.
        const int32_t iv = info.CipherMode == cmCBC   ? block
                           : info.CipherMode == cmECB ? 0
                           : (tls13 || chacha)        ? 12
                                                      : 4;
        EXPECT_EQ(info.IVSize, iv);
        // The ChaCha20 rows carry cmGCM as well: the mode stands for the AEAD suites as a group.
        EXPECT_EQ(info.CipherMode == cmGCM, aead);
        EXPECT_EQ(info.Protocols().Has(spTls13), tls13);
        // Checks just the AEAD suites below TLS 1.3, which exist in TLS 1.2 alone; for other rows
        // the condition is true from the start.
        EXPECT_TRUE(!aead || tls13 || info.Protocols() == THxSSLProtocols{spTls12});
        // The size test comes first because size() is unsigned: for a shorter name, size() - 6
        // would wrap to a huge position and compare would throw.
        const bool sha384 = name.size() > 6 && name.compare(name.size() - 6, 6, "SHA384") == 0;
        const bool sha256 = name.size() > 6 && name.compare(name.size() - 6, 6, "SHA256") == 0;
        // The order of the choices matters little, but the last one catches the rest: a name
        // ending in plain SHA has neither SHA-2 ending nor MD5 in it and so expects haSHA1.
        const THxHashAlgorithm hash = sha384                                  ? haSHA2_384
                                      : sha256                                ? haSHA2_256
                                      : name.find("MD5") != std::string::npos ? haMD5
                                                                              : haSHA1;
        EXPECT_EQ(info.HashAlgorithm, hash);
        // A SHA-2 MAC means the TLS 1.2 PRF: such a CBC suite exists in TLS 1.2 alone.
        if (!tls13 && (sha256 || sha384)) {
            EXPECT_EQ(info.Protocols(), THxSSLProtocols{spTls12});
        }
    }
    // Some rows are spelled out too, so that these do not depend on the name parsing above.
    for (const THxSSLCipherAlgorithm suite :
         {caAnon_AES_128_CBC_SHA256, caRSA_AES_256_CBC_SHA256, caDHE_RSA_AES_128_CBC_SHA256,
          caECDHE_RSA_AES_256_CBC_SHA384, caECDHE_ECDSA_AES_128_CBC_SHA256})
        EXPECT_EQ(CipherSuiteInfos[suite].Protocols(), THxSSLProtocols{spTls12}) << CipherSuiteNames[suite];
    EXPECT_EQ(CipherSuiteInfos[caRSA_AES_128_CBC_SHA].Protocols(),
              (THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12}));
    // A row's protocol set, not its presence in the table, tells which versions may use it: this
    // DES suite ends with TLS 1.1, the RC4 one below with TLS 1.0.
    EXPECT_EQ(CipherSuiteInfos[caRSA_DES_56_CBC_SHA].Protocols(), (THxSSLProtocols{spSsl3, spTls1, spTls11}));
    EXPECT_EQ(CipherSuiteInfos[caRSA_RC4_128_MD5].Protocols(), (THxSSLProtocols{spSsl3, spTls1}));
}

namespace {

// A registry name in the table's own spelling: the table says ANON for DH_anon,
// 3DES_168 for 3DES_EDE, DES_56 for DES, and keeps "_CBC" in the name of 0xC011.
std::string TableSpelling(std::string name) {
    // Replaces the first match alone and leaves a name without a match unchanged, so the calls can
    // run on every name.
    auto replace = [&](const std::string& from, const std::string& to) {
        if (const size_t at = name.find(from); at != std::string::npos)
            name.replace(at, from.size(), to);
    };
    replace("DH_anon", "ANON");
    replace("3DES_EDE_CBC", "3DES_168_CBC");
    // TLS_RSA_WITH_DES_CBC_SHA becomes TLS_RSA_WITH_DES_56_CBC_SHA. A 3DES name does not match,
    // since its DES follows a 3 and not an underscore.
    replace("_DES_CBC", "_DES_56_CBC");
    // Compared as a whole, so that other names ending in RC4_128_SHA stay as they are.
    if (name == "TLS_ECDHE_RSA_WITH_RC4_128_SHA")
        name = "TLS_ECDHE_RSA_WITH_RC4_128_CBC_SHA";
    return name;
}

} // namespace

// Every suite of the table carries the code the peers (openssl, GnuTLS, the IANA
// registry for single DES) give its standard name.
TEST(HxCipherSuites, PeersAgreeOnCodesAndNames) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("tls", "suites.vec"));
    ASSERT_EQ(blocks.size(), 46u);
    std::set<THxSSLCipherAlgorithm> seen;
    for (const auto& b : blocks) {
        const std::string& stdName = b.at("StdName");
        const auto code = static_cast<uint16_t>(std::stoi(b.at("Code"), nullptr, 16));
        const THxSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherSuite(code);
        // Without this check a code missing from the table could pass as caNone and still be
        // counted in the set.
        EXPECT_NE(suite, caNone) << stdName;
        EXPECT_EQ(TCipherSuites::NameToCipherSuite(TableSpelling(stdName)), suite) << stdName;
        seen.insert(suite);
    }
    // With 46 blocks read, 46 different suites mean that none is listed twice and, by the count in
    // CodeLookups, that none of the table is left out.
    EXPECT_EQ(seen.size(), 46u);
}

TEST(HxCipherSuites, RegistriesAgreeOnSchemeAndGroupCodes) {
    // Both arrays must keep the order of their enums: the position of a name is compared with the
    // enum value and used as the index into the code tables.
    const char* schemes[] = {"rsa_pkcs1_sha256",
                             "rsa_pkcs1_sha384",
                             "rsa_pkcs1_sha512",
                             "ecdsa_secp256r1_sha256",
                             "ecdsa_secp384r1_sha384",
                             "ecdsa_secp521r1_sha512",
                             "rsa_pss_rsae_sha256",
                             "rsa_pss_rsae_sha384",
                             "rsa_pss_rsae_sha512",
                             "rsa_pss_pss_sha256",
                             "rsa_pss_pss_sha384",
                             "rsa_pss_pss_sha512",
                             "ed25519",
                             "rsa_pkcs1_sha1",
                             "ecdsa_sha1"};
    const char* groups[] = {"x25519",    "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1",
                            "secp224r1", "secp224k1", "secp256r1", "secp256k1", "secp384r1", "secp521r1",
                            "sect163r1", "sect163r2", "sect163k1", "sect193r1", "sect193r2", "sect233r1",
                            "sect233k1", "sect239k1", "sect283r1", "sect283k1", "sect409r1", "sect409k1",
                            "sect571r1", "sect571k1", "ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144",
                            "ffdhe8192"};
    // Stops the build when an enum grows without its array. A changed order compiles and shows up
    // as a wrong code below.
    static_assert(std::size(schemes) == HxSSLSignatureSchemeCount &&
                  std::size(groups) == HxKExNamedGroupCount);
    int schemeRows = 0, groupRows = 0;
    for (const auto& b : testutil::ReadVectorFile(testutil::VectorFile("tls", "codes.vec"))) {
        const auto code = static_cast<uint16_t>(std::stoi(b.at("Code"), nullptr, 16));
        if (b.contains("SignatureScheme")) {
            const std::string& name = b.at("SignatureScheme");
            const auto it = std::find(std::begin(schemes), std::end(schemes), name);
            if (it == std::end(schemes)) {
                // A scheme that the vector file has and the table does not must be unknown to the
                // lookup too. It is not counted as a row.
                EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(code), HxNoSignatureScheme) << name;
                continue;
            }
            EXPECT_EQ(SignatureSchemeCodes[it - std::begin(schemes)], code) << name;
            EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(code), it - std::begin(schemes)) << name;
            ++schemeRows;
        } else {
            const std::string& name = b.at("NamedGroup");
            const auto it = std::find(std::begin(groups), std::end(groups), name);
            if (it == std::end(groups)) {
                ExpectHxError([&] { TCipherSuites::CodeToECName(code); }, seInvalidEllipticCurveName);
                continue;
            }
            const auto index = it - std::begin(groups);
            EXPECT_EQ(NamedGroupCodes[index], code) << name;
            // The curves come first and the finite-field groups last, so an index from
            // EllipticCurveCount on has a code but no curve name to look up.
            if (index < EllipticCurveCount) {
                EXPECT_EQ(TCipherSuites::CodeToECName(code), index) << name;
            }
            ++groupRows;
        }
    }
    // The loop sees just the rows that the file has; these counts make a missing row fail.
    EXPECT_EQ(schemeRows, HxSSLSignatureSchemeCount);
    EXPECT_EQ(groupRows, HxKExNamedGroupCount);
}

TEST(HxCipherSuites, CipherSuiteFreesWhatIsLeft) {
    auto suite = std::make_unique<TCipherSuite>();
    suite->LocalCipher = CipherSuiteInfos[caRSA_AES_128_CBC_SHA].CipherClass().Create();
    suite->RemoteCipher = CipherSuiteInfos[caRSA_AES_128_CBC_SHA].CipherClass().Create();
    suite->LocalIV = TBytes(4, 1);
    // One cipher is moved out before the suite is destroyed, while RemoteCipher and LocalIV stay
    // behind for the suite to free.
    std::shared_ptr<TSymmetricAlgorithm> taken = std::move(suite->LocalCipher);
    suite.reset();
    // A count of 1 means that the destroyed suite kept no share in the cipher it gave away.
    EXPECT_EQ(taken.use_count(), 1);
}
